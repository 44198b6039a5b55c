// Display audio on the Kaby Lake laptop (the HASWELL-style codec): the ELD
// in the transcoder's ELD buffer between the valid-bit changes, Maud/Naud
// for DP and N with the pixel clock code for HDMI, the disable, the pipe
// map the component operations read, and ELDs whose length byte claims
// more than the buffer.
#include "sink_support.h"

#include "gpu/audio_codec.h"

#include "drivers/gpu/drm/vyra/display/intel_audio.h"
#include "drivers/gpu/drm/vyra/display/intel_lpe_audio.h"

#include <vantu/device.h>

#include <memory>
#include <vector>

namespace {

using namespace sink_test;

constexpr u32 aud_cfg_a = 0x65000;
constexpr u32 aud_m_cts_a = 0x65028;
constexpr u32 aud_eld_data_a = 0x65050;
constexpr u32 aud_pin_eld_vld = 0x650c0;
constexpr u32 eld_valid_a = 1u << 0;
constexpr u32 output_enable_a = 1u << 2;
constexpr u32 n_value_index = 1u << 29;
constexpr u32 n_prog_enable = 1u << 28;

// An output on port B playing on pipe A through transcoder A.
struct audio_rig {
    vmod::digital_port* port = nullptr;
    vmod::intel_crtc crtc{};
    vmod::crtc_state cstate{};
    vmod::drm_kms_connector_state conn_state{};
    std::unique_ptr<vmod::driver_connector> connector = std::make_unique<vmod::driver_connector>();
    char name[8] = "DP-1";

    audio_rig(vmod::vyra_device* dev, bool dp)
    {
        port = new_port(dev, dp ? vmod::INTEL_OUTPUT_DP : vmod::INTEL_OUTPUT_HDMI, vmod::PORT_B, vmod::AUX_CH_B);
        crtc.pipe = vmod::PIPE_A;
        cstate.uapi.crtc = &crtc.base;
        cstate.cpu_transcoder = vmod::TRANSCODER_A;
        cstate.output_types = 1u << (dp ? vmod::INTEL_OUTPUT_DP : vmod::INTEL_OUTPUT_HDMI);
        cstate.port_clock = 270000;
        cstate.pipe_bpp = 24;
        cstate.hw.adjusted_mode.crtc_clock = 148500;
        cstate.hw.adjusted_mode.clock = 148500;
        connector->base.dev = &dev->drm;
        connector->base.name = name;
        conn_state.connector = &connector->base;
        conn_state.crtc = &crtc.base;
    }
    ~audio_rig()
    {
        if (port)
            release_port(port);
    }
    // A plain ELD of `words` baseline words (byte 2), bytes counting up.
    void set_eld(u8 words)
    {
        u8* eld = connector->base.eld;
        for (size_t i = 0; i < vmod::DRM_ELD_SIZE; i++)
            eld[i] = static_cast<u8>(i + 1);
        eld[0] = 0x10;
        eld[2] = words;
        eld[6] = 0;  // the AV sync delay the enable writes
    }
};

// What the LPE audio driver was told: one call per notification.
int lpe_notifies = 0;
void lpe_notified(vmod::platform_device*, int) { lpe_notifies++; }

class AudioTest : public SinkTest {
protected:
    vmod::vyra_audio_component acomp{};
    // An LPE audio device as a host that can create one would give it, so
    // that the audio hooks' notifications show in its data.
    vmod::intel_hdmi_lpe_audio_pdata lpe_pdata{};
    vmod::platform_device lpe_dev{};

    void run_audio(bool dp, std::function<void(vmod::vyra_device*, audio_rig&)> body)
    {
        run_sinks([&](vmod::vyra_device* dev) {
            vmod::intel_audio_init(dev);
            vmod::intel_audio_select_codec_hooks(dev);
            ASSERT_NE(dev->display.audio_enable_codec, nullptr);
            audio_rig rig(dev, dp);
            ASSERT_NE(rig.port, nullptr);
            // The pipe's power, as a mode set holds it.
            vmod::intel_wakeref_t ref = vmod::intel_display_power_acquire(dev, vmod::power_domain::AUDIO_MMIO);
            lpe_pdata.notify_audio_lpe = lpe_notified;
            lpe_dev.platform_data = &lpe_pdata;
            dev->audio.lpe_audio_device = &lpe_dev;
            body(dev, rig);
            dev->audio.lpe_audio_device = nullptr;
            vmod::intel_display_power_release(dev, vmod::power_domain::AUDIO_MMIO, ref);
            dev->audio.acomp = nullptr;
        });
    }

    sim::gpu::audio_codec& codec() { return *gpu().audio(); }

    // Indices of the register writes to an offset, in trace order.
    std::vector<size_t> writes_to(u32 offset)
    {
        std::vector<size_t> at;
        const auto& t = gpu().regs().trace();
        for (size_t i = 0; i < t.size(); i++)
            if (t[i].write && t[i].offset == offset)
                at.push_back(i);
        return at;
    }
};

// DP at 270000 kHz with a 48 kHz stream the audio driver set: Maud 512,
// Naud 5625 with both programming bits; the ELD goes in between clearing
// and setting its valid bit, with the output enabled first.
TEST_F(AudioTest, DpEnableWritesEldAndMaudNaud)
{
    run_audio(true, [&](vmod::vyra_device* dev, audio_rig& rig) {
        acomp.aud_sample_rate[vmod::PORT_B] = 48000;
        dev->audio.acomp = &acomp;
        rig.set_eld(4);  // 20 bytes
        int lpe_before = lpe_notifies;
        gpu().regs().record_trace(true, true);
        vmod::intel_audio_output_enable(&rig.port->encoder, &rig.cstate, &rig.conn_state);

        u32 cfg = reg(aud_cfg_a);
        EXPECT_EQ(cfg & (n_value_index | n_prog_enable), n_value_index | n_prog_enable);
        EXPECT_EQ((cfg >> 20 & 0xff) << 12 | (cfg >> 4 & 0xfff), 5625u);
        EXPECT_EQ(cfg >> 16 & 0xf, 0u);
        EXPECT_EQ(reg(aud_m_cts_a), 512u | 1u << 21 | 1u << 20);
        EXPECT_EQ(reg(aud_pin_eld_vld) & (eld_valid_a | output_enable_a), eld_valid_a | output_enable_a);
        EXPECT_TRUE(board_has("using Maud 512, Naud 5625")) << board();

        EXPECT_EQ(codec().eld_writes(0), 5u);
        std::vector<u8> want(rig.connector->base.eld, rig.connector->base.eld + 20);
        EXPECT_EQ(codec().eld_bytes(0), want);

        std::vector<size_t> vld = writes_to(aud_pin_eld_vld);
        std::vector<size_t> data = writes_to(aud_eld_data_a);
        ASSERT_EQ(vld.size(), 2u);
        ASSERT_FALSE(data.empty());
        const auto& t = gpu().regs().trace();
        EXPECT_EQ(t[vld[0]].value & (eld_valid_a | output_enable_a), output_enable_a);
        EXPECT_LT(vld[0], data.front());
        EXPECT_GT(vld[1], data.back());
        EXPECT_EQ(t[vld[1]].value & eld_valid_a, eld_valid_a);

        EXPECT_EQ(dev->audio.av_enc_map[vmod::PIPE_A], &rig.port->encoder);
        EXPECT_EQ(rig.port->encoder.audio_connector, rig.connector.get());
        EXPECT_EQ(lpe_notifies, lpe_before + 1);
        EXPECT_EQ(lpe_pdata.port[0].ls_clock, 270000);
        EXPECT_TRUE(lpe_pdata.port[0].dp_output);
    });
}

// ELDs whose length byte claims more than the 128-byte ELD buffer (200
// words) or more than the hardware takes (29 words, 120 bytes): 84 bytes go
// to the hardware, and the component's ELD copy stops at the buffer.
TEST_F(AudioTest, OversizedEldIsClamped)
{
    run_audio(true, [&](vmod::vyra_device* dev, audio_rig& rig) {
        for (u8 words : {u8{29}, u8{200}}) {
            rig.set_eld(words);
            vmod::intel_audio_output_enable(&rig.port->encoder, &rig.cstate, &rig.conn_state);
            EXPECT_EQ(codec().eld_writes(0), 21u) << int(words);
        }
        EXPECT_TRUE(board_has("Enable audio codec on transcoder A, 128 bytes ELD")) << board();

        std::vector<u8> buf(1024, 0xaa);
        bool enabled = false;
        int n = vmod::intel_audio_component_get_eld(dev, vmod::PORT_B, -1, &enabled, buf.data(),
                                                    static_cast<int>(buf.size()));
        EXPECT_TRUE(enabled);
        EXPECT_EQ(n, 128);
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 128, rig.connector->base.eld));
        EXPECT_EQ(buf[128], 0xaa);
        EXPECT_EQ(vmod::intel_audio_component_get_eld(dev, vmod::PORT_C, -1, &enabled, buf.data(), 16), -EINVAL);
    });
}

// HDMI: N from the table of the pipe's bpp, port clock and rate, the pixel
// clock code (above 148500 kHz the default before display version 12), and
// automatic N without an entry.
TEST_F(AudioTest, HdmiNAndPixelClockCode)
{
    struct row {
        int bpp;
        int port_clock;
        int crtc_clock;
        int rate;
        u32 n;     // 0: automatic
        u32 code;  // bits 19:16
    };
    const row rows[] = {
        {36, 445500, 148500, 44100, 4704, 9},
        {24, 297000, 594000, 48000, 5120, 1},
        {30, 371250, 74250, 192000, 20480, 7},
        {24, 148500, 148500, 48000, 0, 9},
        {24, 297000, 25175, 0, 0, 0},
    };
    run_audio(false, [&](vmod::vyra_device* dev, audio_rig& rig) {
        dev->audio.acomp = &acomp;
        rig.set_eld(4);
        for (const row& r : rows) {
            rig.cstate.pipe_bpp = r.bpp;
            rig.cstate.port_clock = r.port_clock;
            rig.cstate.hw.adjusted_mode.crtc_clock = r.crtc_clock;
            acomp.aud_sample_rate[vmod::PORT_B] = r.rate;
            gpu().regs().set(aud_m_cts_a, 1u << 21 | 1u << 20 | 0x123);
            vmod::intel_audio_output_enable(&rig.port->encoder, &rig.cstate, &rig.conn_state);
            u32 cfg = reg(aud_cfg_a);
            SCOPED_TRACE(testing::Message() << r.bpp << " bpp, " << r.port_clock << " kHz, " << r.rate << " Hz");
            EXPECT_EQ(cfg >> 16 & 0xf, r.code);
            EXPECT_EQ(cfg & n_value_index, 0u);
            if (r.n) {
                EXPECT_EQ(cfg & n_prog_enable, n_prog_enable);
                EXPECT_EQ((cfg >> 20 & 0xff) << 12 | (cfg >> 4 & 0xfff), r.n);
            } else {
                EXPECT_EQ(cfg & n_prog_enable, 0u);
            }
            EXPECT_EQ(reg(aud_m_cts_a), 0x123u);
        }
        EXPECT_TRUE(board_has("HDMI audio pixel clock setting for 594000 not found, falling back to defaults"))
            << board();
    });
}

// Disable: the N fields cleared with programming on (and the DP index kept),
// both bits of the transcoder cleared, the pipe map emptied, and LPE audio
// told the ELD is gone. The component registration saves AUD_FREQ_CNTRL.
TEST_F(AudioTest, DisableClearsValidBitsAndPipeMap)
{
    run_audio(true, [&](vmod::vyra_device* dev, audio_rig& rig) {
        acomp.aud_sample_rate[vmod::PORT_B] = 48000;
        dev->audio.acomp = &acomp;
        rig.set_eld(4);
        vmod::intel_audio_output_enable(&rig.port->encoder, &rig.cstate, &rig.conn_state);
        vmod::intel_audio_output_disable(&rig.port->encoder, &rig.cstate, &rig.conn_state);
        u32 cfg = reg(aud_cfg_a);
        EXPECT_EQ(cfg & (n_value_index | n_prog_enable), n_value_index | n_prog_enable);
        EXPECT_EQ(cfg & 0x0ff0fff0, 0u);
        EXPECT_EQ(reg(aud_pin_eld_vld) & (eld_valid_a | output_enable_a), 0u);
        EXPECT_EQ(dev->audio.av_enc_map[vmod::PIPE_A], nullptr);
        EXPECT_EQ(rig.port->encoder.audio_connector, nullptr);
        EXPECT_EQ(lpe_pdata.port[0].pipe, -1);
        EXPECT_EQ(lpe_pdata.port[0].eld[0], 0u);
        EXPECT_EQ(lpe_pdata.port[0].ls_clock, 0);

        bool enabled = true;
        u8 buf[8];
        EXPECT_EQ(vmod::intel_audio_component_get_eld(dev, vmod::PORT_B, -1, &enabled, buf, 8), -EINVAL);

        gpu().regs().set(0x65900, 0x1234);
        vmod::intel_audio_component_setup(dev);
        EXPECT_TRUE(dev->audio.component_registered);
        EXPECT_EQ(dev->audio.freq_cntrl, 0x1234u);
        vmod::intel_audio_component_teardown(dev);
        EXPECT_FALSE(dev->audio.component_registered);
    });
}

}  // namespace
