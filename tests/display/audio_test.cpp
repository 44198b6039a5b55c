// Display audio on the Kaby Lake laptop (the HASWELL-style codec): the ELD
// in the transcoder's ELD buffer between the valid-bit changes, Maud/Naud
// for DP and N with the pixel clock code for HDMI, the disable, the pipe
// map the component operations read, and ELDs whose length byte claims
// more than the buffer. Then the older codecs: G45's one ELD buffer with
// its read-back, and the per-pipe buffers of the PCH platforms.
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

    void run_audio(bool dp, std::function<void(vmod::vyra_device*, audio_rig&)> body,
                   u32 debug = vmod::DRM_DBG_CAT_KMS)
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
        }, debug);
    }

    sim::gpu::audio_codec& codec() { return *gpu().audio(); }

    // Indices of the register writes to an offset, in trace order.
    std::vector<size_t> writes_to(u32 offset, size_t from = 0)
    {
        std::vector<size_t> at;
        const auto& t = gpu().regs().trace();
        for (size_t i = from; i < t.size(); i++)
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

// The audio component's operations on the Kaby Lake laptop. A bind cannot
// link the devices (the host keeps no device links) and one over a bound
// component is refused; power taken from 0 restores AUD_FREQ_CNTRL once;
// the codec wake override drops the wake signal for 1 ms and raises it
// again for 1 ms; the sample rate the audio driver sets reprograms the
// playing transcoder; an unbind with power still held is reported.
TEST_F(AudioTest, ComponentOperations)
{
    constexpr u32 aud_freq_cntrl = 0x65900;
    constexpr u32 aud_chicken = 0x65f10;
    constexpr u32 codec_wake = 1u << 15;
    constexpr u32 pin_buf_ctl = 0x48414;
    warnings_expected = true;
    run_audio(
        true,
        [&](vmod::vyra_device* dev, audio_rig& rig) {
            vmod::zuv_device hda{};
            vmod::vyra_audio_component other{};
            // A component another device has bound is refused before any
            // link is tried.
            vmod::zuv_device elsewhere{};
            vmod::vyra_audio_component bound_elsewhere{};
            bound_elsewhere.base.dev = &elsewhere;
            EXPECT_EQ(vmod::intel_audio_component_bind(dev, &hda, &bound_elsewhere), -EEXIST);
            EXPECT_EQ(dev->audio.acomp, nullptr);
            EXPECT_EQ(bound_elsewhere.base.dev, &elsewhere);
            EXPECT_TRUE(board_has("drm_WARN_ON(acomp->base.ops || acomp->base.dev)")) << board();
            EXPECT_FALSE(board_has("device_link_add")) << board();
            EXPECT_EQ(vmod::intel_audio_component_bind(dev, &hda, &other), -ENOMEM);
            EXPECT_EQ(dev->audio.acomp, nullptr);
            EXPECT_TRUE(board_has("drm_WARN_ON(!device_link_add(hda_kdev, vyra_kdev, ((((1UL))) << (0))))"))
                << board();
            acomp.base.dev = &dev->pdev->dev;
            dev->audio.acomp = &acomp;
            EXPECT_EQ(vmod::intel_audio_component_bind(dev, &hda, &other), -EEXIST);
            EXPECT_EQ(dev->audio.acomp, &acomp);
            EXPECT_TRUE(board_has("drm_WARN_ON(acomp->base.ops || acomp->base.dev)")) << board();

            dev->audio.freq_cntrl = 0x8010;
            gpu().regs().record_trace(true, true);
            size_t from = gpu().regs().trace().size();
            vmod::intel_wakeref_t a = vmod::intel_audio_component_get_power(dev);
            vmod::intel_wakeref_t b = vmod::intel_audio_component_get_power(dev);
            EXPECT_EQ(writes_to(aud_freq_cntrl, from).size(), 1u) << "only the first reference restores it";
            EXPECT_EQ(reg(aud_freq_cntrl), 0x8010u);
            EXPECT_TRUE(board_has("restored AUD_FREQ_CNTRL to 0x8010")) << board();
            EXPECT_TRUE(writes_to(pin_buf_ctl, from).empty()) << "display version 9 has no pin buffer control";
            vmod::intel_audio_component_put_power(dev, b);
            vmod::intel_audio_component_put_power(dev, a);
            EXPECT_EQ(dev->audio.power_refcount, 0);

            for (bool enable : {true, false}) {
                SCOPED_TRACE(enable ? "wake override on" : "off");
                gpu().regs().set(aud_chicken, codec_wake | 0x5);
                from = gpu().regs().trace().size();
                vmod::intel_audio_component_codec_wake_override(dev, enable);
                std::vector<size_t> w = writes_to(aud_chicken, from);
                const auto& t = gpu().regs().trace();
                ASSERT_EQ(w.size(), enable ? 2u : 1u);
                EXPECT_EQ(t[w[0]].value, 0x5u);
                if (enable) {
                    EXPECT_EQ(t[w[1]].value, codec_wake | 0x5);
                    EXPECT_GE(t[w[1]].time_ns - t[w[0]].time_ns, 1'000'000u);
                }
                EXPECT_EQ(dev->audio.power_refcount, 0);
            }

            int cdclk = vmod::intel_audio_component_get_cdclk_freq(dev);
            EXPECT_GT(cdclk, 0);
            EXPECT_EQ(cdclk, static_cast<int>(dev->cdclk.hw.cdclk));

            // The output plays DP at 270000 kHz on pipe A; the rates come
            // from the audio driver.
            rig.set_eld(4);
            rig.crtc.current_state = &rig.cstate;
            rig.port->encoder.base.crtc = &rig.crtc.base;
            vmod::intel_audio_output_enable(&rig.port->encoder, &rig.cstate, &rig.conn_state);
            struct {
                int rate;
                u32 maud, naud;
            } rates[] = {{48000, 512, 5625}, {44100, 784, 9375}, {32000, 1024, 16875}};
            for (const auto& r : rates) {
                SCOPED_TRACE(r.rate);
                EXPECT_EQ(vmod::intel_audio_component_sync_audio_rate(dev, vmod::PORT_B, -1, r.rate), 0);
                EXPECT_EQ(acomp.aud_sample_rate[vmod::PORT_B], r.rate);
                u32 cfg = reg(aud_cfg_a);
                EXPECT_EQ(cfg & (n_value_index | n_prog_enable), n_value_index | n_prog_enable);
                EXPECT_EQ((cfg >> 20 & 0xff) << 12 | (cfg >> 4 & 0xfff), r.naud);
                EXPECT_EQ(reg(aud_m_cts_a), r.maud | 1u << 21 | 1u << 20);
            }
            EXPECT_EQ(dev->audio.power_refcount, 0);
            EXPECT_EQ(vmod::intel_audio_component_sync_audio_rate(dev, vmod::PORT_C, -1, 48000), -ENODEV);
            EXPECT_TRUE(board_has("Not valid for port C")) << board();
            EXPECT_EQ(vmod::intel_audio_component_sync_audio_rate(dev, vmod::PORT_B, 4, 48000), -ENODEV);
            EXPECT_TRUE(board_has("array index 4 out of bounds for av_enc_map")) << board();
            EXPECT_EQ(dev->audio.power_refcount, 0);
            vmod::intel_audio_output_disable(&rig.port->encoder, &rig.cstate, &rig.conn_state);
            rig.port->encoder.base.crtc = nullptr;

            vmod::intel_wakeref_t held = vmod::intel_audio_component_get_power(dev);
            vmod::intel_audio_component_unbind(dev);
            EXPECT_EQ(dev->audio.acomp, nullptr);
            EXPECT_EQ(acomp.base.dev, nullptr);
            EXPECT_TRUE(board_has("[drm] *ERROR* audio power refcount 1 after unbind")) << board();
            vmod::intel_audio_component_put_power(dev, held);
        },
        vmod::DRM_DBG_CAT_KMS | vmod::DRM_DBG_CAT_DRIVER);
}

// ---------------------------------------------------------------------------
// G45: one ELD buffer behind the audio control register, whose valid bit
// for this codec (not one of the two early ids) is bit 14.

constexpr u32 g4x_aud_cntl = 0x620b4;
constexpr u32 g4x_eld_data = 0x6210c;
constexpr u32 g4x_eld_valid = 1u << 14;
constexpr u32 g4x_eld_address = 0xfu << 5;

class G4xAudioTest : public AudioTest {
protected:
    sim::machine_config config() override { return irq_test::named("g45"); }
};

// The first enable writes the ELD with its valid bit off; the same ELD
// again is only read back (the address reset is the one write); another
// ELD is written anew; no more words go than the hardware buffer holds.
// The disable takes only the valid bit away.
TEST_F(G4xAudioTest, EldIsWrittenOnceAndItsValidBitFollowsTheOutput)
{
    run_audio(
        false,
        [&](vmod::vyra_device* dev, audio_rig& rig) {
            dev->audio.lpe_audio_device = nullptr;  // none beside this GPU
            rig.set_eld(4);  // 20 bytes
            gpu().regs().record_trace(true, true);
            vmod::intel_audio_output_enable(&rig.port->encoder, &rig.cstate, &rig.conn_state);
            EXPECT_EQ(codec().eld_writes(0), 5u);
            EXPECT_EQ(codec().eld_bytes(0), std::vector<u8>(rig.connector->base.eld, rig.connector->base.eld + 20));
            EXPECT_EQ(reg(g4x_aud_cntl) & g4x_eld_valid, g4x_eld_valid);
            EXPECT_EQ(reg(g4x_aud_cntl) >> 9 & 0x1f, 16u) << "the buffer size stays";
            EXPECT_TRUE(board_has("Enable audio codec, 20 bytes ELD")) << board();
            EXPECT_TRUE(board_has("ELD size 5")) << board();
            {
                const auto& t = gpu().regs().trace();
                std::vector<size_t> cntl = writes_to(g4x_aud_cntl), data = writes_to(g4x_eld_data);
                ASSERT_EQ(data.size(), 5u);
                ASSERT_GE(cntl.size(), 2u);
                EXPECT_LT(cntl[cntl.size() - 2], data.front());
                EXPECT_EQ(t[cntl[cntl.size() - 2]].value & (g4x_eld_valid | g4x_eld_address), 0u)
                    << "valid off, address 0 before the words";
                EXPECT_GT(cntl.back(), data.back());
                EXPECT_EQ(t[cntl.back()].value & g4x_eld_valid, g4x_eld_valid);
            }

            size_t from = gpu().regs().trace().size();
            vmod::intel_audio_output_enable(&rig.port->encoder, &rig.cstate, &rig.conn_state);
            std::vector<size_t> cntl = writes_to(g4x_aud_cntl, from);
            ASSERT_EQ(cntl.size(), 1u) << "the same ELD: nothing but the address reset";
            EXPECT_EQ(gpu().regs().trace()[cntl[0]].value & (g4x_eld_valid | g4x_eld_address), g4x_eld_valid);
            EXPECT_TRUE(writes_to(g4x_eld_data, from).empty());

            rig.connector->base.eld[8] ^= 0xff;
            vmod::intel_audio_output_enable(&rig.port->encoder, &rig.cstate, &rig.conn_state);
            EXPECT_EQ(codec().eld_writes(0), 5u);
            EXPECT_EQ(codec().eld_bytes(0), std::vector<u8>(rig.connector->base.eld, rig.connector->base.eld + 20));

            rig.set_eld(29);  // 120 bytes: 30 words for a buffer of 16
            from = gpu().regs().trace().size();
            vmod::intel_audio_output_enable(&rig.port->encoder, &rig.cstate, &rig.conn_state);
            EXPECT_EQ(writes_to(g4x_eld_data, from).size(), 16u);
            EXPECT_EQ(codec().eld_bytes(0), std::vector<u8>(rig.connector->base.eld, rig.connector->base.eld + 64));
            EXPECT_TRUE(board_has("ELD size 16")) << board();

            u32 before = reg(g4x_aud_cntl);
            vmod::intel_audio_output_disable(&rig.port->encoder, &rig.cstate, &rig.conn_state);
            EXPECT_EQ(reg(g4x_aud_cntl), before & ~g4x_eld_valid);
            EXPECT_TRUE(board_has("Disable audio codec\n")) << board();
        },
        vmod::DRM_DBG_CAT_KMS | vmod::DRM_DBG_CAT_DRIVER);
}

// Without DDI the component has no CD clock to give (a warning, once, and
// -ENODEV), takes no sample rate and has no codec wake signal: none of
// them writes a register.
TEST_F(G4xAudioTest, ComponentHasNoClockRateOrWakeWithoutDdi)
{
    warnings_expected = true;
    run_audio(false, [&](vmod::vyra_device* dev, audio_rig&) {
        dev->audio.lpe_audio_device = nullptr;
        gpu().regs().record_trace(true, true);
        size_t from = gpu().regs().trace().size();
        EXPECT_EQ(vmod::intel_audio_component_get_cdclk_freq(dev), -ENODEV);
        EXPECT_EQ(vmod::intel_audio_component_get_cdclk_freq(dev), -ENODEV);
        EXPECT_EQ(vmod::intel_audio_component_sync_audio_rate(dev, vmod::PORT_B, -1, 48000), 0);
        vmod::intel_audio_component_codec_wake_override(dev, true);
        EXPECT_EQ(gpu().regs().trace().size(), from);
        EXPECT_EQ(dev->audio.power_refcount, 0);
        size_t warnings = 0;
        for (size_t at = board().find("display.has_ddi"); at != std::string::npos;
             at = board().find("display.has_ddi", at + 1))
            warnings++;
        EXPECT_LE(warnings, 1u) << board();
    });
}

// TIGERLAKE: AUD_FREQ_CNTRL as the firmware left it is kept unless it is
// the broken 0x9010, which becomes 0x8010; the first power reference
// restores it and enables the pin buffer.
class TglAudioTest : public AudioTest {
protected:
    sim::machine_config config() override { return irq_test::named("laptop-tgl"); }
};

TEST_F(TglAudioTest, FreqControlIsKeptUnlessBrokenAndRestoredWithPower)
{
    constexpr u32 aud_freq_cntrl = 0x65900;
    constexpr u32 pin_buf_ctl = 0x48414;
    run_audio(true, [&](vmod::vyra_device* dev, audio_rig&) {
        struct {
            u32 found, used;
        } cases[] = {{0x1234, 0x1234}, {0x9010, 0x8010}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.found);
            gpu().regs().set(aud_freq_cntrl, c.found);
            gpu().regs().set(pin_buf_ctl, 0);
            vmod::intel_audio_component_setup(dev);
            EXPECT_EQ(reg(aud_freq_cntrl), c.found) << "the set-up only reads it";
            vmod::intel_wakeref_t ref = vmod::intel_audio_component_get_power(dev);
            EXPECT_EQ(reg(aud_freq_cntrl), c.used);
            EXPECT_EQ(reg(pin_buf_ctl) & 1u << 31, 1u << 31);
            vmod::intel_audio_component_put_power(dev, ref);
            vmod::intel_audio_component_teardown(dev);
        }
    });
}

// ---------------------------------------------------------------------------
// The PCH platforms before HASWELL: per pipe an audio configuration and an
// ELD buffer from the PCH's base, one control 2 register with a valid bit
// per port (4 x (port - 1)).

struct pch_audio_machine {
    const char* name;
    const char* machine;
    u32 base;
};

const pch_audio_machine pch_audio_machines[] = {
    {"IronlakeIbexPeak", "laptop-ilk", 0xe2000},
    {"IvyBridgePantherPoint", "desktop-ivb", 0xe5000},
};

class PchAudioTest : public AudioTest, public testing::WithParamInterface<size_t> {
protected:
    const pch_audio_machine& m() { return pch_audio_machines[GetParam()]; }
    sim::machine_config config() override { return irq_test::named(m().machine); }
    u32 cfg_b() { return m().base + 0x100; }
    u32 eld_data_b() { return m().base + 0x150; }
    u32 control2() { return m().base + 0xc0; }
};

// HDMI and DP on port D, pipe B: the port's valid bit (8) goes off, the
// ELD goes into pipe B's buffer from address 0, the bit comes back; the
// configuration keeps its N fields and takes the pixel clock code (HDMI)
// or the DP index. The disable sets N programming (and the DP index) with
// the N fields cleared and drops the valid bit; other ports' bits stay.
TEST_P(PchAudioTest, EldGoesToThePipesBufferBetweenThePortsValidBitChanges)
{
    constexpr u32 port_d_valid = 1u << 8, port_b_valid = 1u << 0;
    constexpr u32 n_fields = 0x0ff0fff0;
    constexpr u32 n_kept = 0x0ab00cd0;  // N fields a codec left: the enable keeps them
    struct {
        bool dp;
        int crtc_clock;
        u32 enabled;   // configuration bits 29, 28, 19:16 after the enable
        u32 disabled;  // bits 29, 28 after the disable
    } cases[] = {
        {false, 148500, 9u << 16, n_prog_enable},
        {false, 594000, 1u << 16, n_prog_enable},  // above 148500: the default code
        {true, 270000, n_value_index, n_value_index | n_prog_enable},
    };
    warnings_expected = true;  // port A's
    run_audio(false, [&](vmod::vyra_device* dev, audio_rig& rig) {
        dev->audio.lpe_audio_device = nullptr;  // none beside this GPU
        rig.crtc.pipe = vmod::PIPE_B;
        rig.port->encoder.port = vmod::PORT_D;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << (c.dp ? "DP" : "HDMI") << " " << c.crtc_clock);
            rig.cstate.output_types = 1u << (c.dp ? vmod::INTEL_OUTPUT_DP : vmod::INTEL_OUTPUT_HDMI);
            rig.cstate.hw.adjusted_mode.crtc_clock = c.crtc_clock;
            rig.set_eld(4);
            gpu().regs().set(cfg_b(), n_kept | n_value_index | n_prog_enable | 0xfu << 16);
            gpu().regs().set(control2(), port_b_valid | port_d_valid);
            gpu().regs().record_trace(true, true);
            size_t from = gpu().regs().trace().size();
            vmod::intel_audio_output_enable(&rig.port->encoder, &rig.cstate, &rig.conn_state);

            EXPECT_EQ(reg(cfg_b()), n_kept | c.enabled);
            EXPECT_EQ(reg(control2()), port_b_valid | port_d_valid);
            EXPECT_EQ(codec().eld_writes(vmod::PIPE_B), 5u);
            EXPECT_EQ(codec().eld_bytes(vmod::PIPE_B),
                      std::vector<u8>(rig.connector->base.eld, rig.connector->base.eld + 20));
            EXPECT_EQ(codec().eld_writes(vmod::PIPE_A), 0u);
            const auto& t = gpu().regs().trace();
            std::vector<size_t> valid = writes_to(control2(), from), data = writes_to(eld_data_b(), from);
            ASSERT_EQ(valid.size(), 2u);
            ASSERT_EQ(data.size(), 5u);
            EXPECT_EQ(t[valid[0]].value, port_b_valid);
            EXPECT_LT(valid[0], data.front());
            EXPECT_GT(valid[1], data.back());

            vmod::intel_audio_output_disable(&rig.port->encoder, &rig.cstate, &rig.conn_state);
            u32 cfg = reg(cfg_b());
            EXPECT_EQ(cfg & n_fields, 0u);
            EXPECT_EQ(cfg & (n_value_index | n_prog_enable), c.disabled);
            EXPECT_EQ(reg(control2()), port_b_valid);
        }
        EXPECT_TRUE(board_has("Enable audio codec on [ENCODER:")) << board();
        EXPECT_TRUE(board_has("], pipe B, 20 bytes ELD")) << board();
        EXPECT_TRUE(board_has("], pipe B\n")) << board();

        // 120 bytes of ELD: 84 go to the hardware.
        rig.set_eld(29);
        vmod::intel_audio_output_enable(&rig.port->encoder, &rig.cstate, &rig.conn_state);
        EXPECT_EQ(codec().eld_writes(vmod::PIPE_B), 21u);

        // Port A has no audio: a warning, and the registers stay as they are.
        rig.port->encoder.port = vmod::PORT_A;
        size_t from = gpu().regs().trace().size();
        vmod::intel_audio_output_enable(&rig.port->encoder, &rig.cstate, &rig.conn_state);
        vmod::intel_audio_output_disable(&rig.port->encoder, &rig.cstate, &rig.conn_state);
        const auto& trace = gpu().regs().trace();
        for (size_t i = from; i < trace.size(); i++)
            if (const auto& a = trace[i]; true)
                EXPECT_FALSE(a.write && a.offset >= m().base && a.offset < m().base + 0x400) << std::hex << a.offset;
        EXPECT_TRUE(board_has("drm_WARN_ON(port == PORT_A)")) << board();
    });
}

INSTANTIATE_TEST_SUITE_P(Pch, PchAudioTest, testing::Range<size_t>(0, std::size(pch_audio_machines)),
                         [](const auto& info) { return std::string(pch_audio_machines[info.param].name); });

// ---------------------------------------------------------------------------
// Compressed DP streams of 3840 x 2160 and more on display versions 11 and
// 12: the enable programs the early horizontal blank of the pipe and, for
// such streams, the blank start count and the samples per line in the
// back-end configuration. Values below are worked out by hand from the
// line timing, the link and a 652800 kHz CD clock.

struct dsc_audio_machine {
    const char* name;
    const char* machine;
    u32 early_enable_pipe_b;
};

const dsc_audio_machine dsc_audio_machines[] = {
    {"IceLake", "laptop-icl", 1u << 19},    // bit 20 - pipe
    {"TigerLake", "laptop-tgl", 1u << 25},  // bit 24 + pipe
};

class DscAudioTest : public AudioTest, public testing::WithParamInterface<size_t> {
protected:
    const dsc_audio_machine& m() { return dsc_audio_machines[GetParam()]; }
    sim::machine_config config() override { return irq_test::named(m().machine); }
};

TEST_P(DscAudioTest, CompressedLargeModesSetTheBlankStartAndSamplesPerLine)
{
    constexpr u32 aud_config_be = 0x65ef0;
    // Pipe B's fields: blank start count bits 11..9, samples bits 7..6.
    constexpr u32 count_b_shift = 9, samples_b_shift = 6;
    constexpr u32 pipe_b_fields = 7u << count_b_shift | 3u << samples_b_shift;
    constexpr u32 others = 0x3fu | 0x3fu << 12;  // pipes A and C, left alone
    struct {
        const char* what;
        u16 htotal;
        int clock, link;
        u8 lanes;
        u16 bpp;
        bool dsc;
        u32 count, samples;
    } cases[] = {
        // available 12 < required 52: delta 14; prog 21.
        {"narrow blank, two lanes", 3920, 533250, 270000, 2, 12, true, 2, 1},
        {"narrow blank, 10 bpp", 3920, 533250, 270000, 2, 10, true, 3, 1},
        {"one lane at 540000", 3960, 533250, 540000, 1, 10, true, 2, 2},
        {"594 MHz at 270000", 4000, 594000, 270000, 2, 10, true, 3, 2},
        // available 215 > required 28: delta 32; prog 103; 16 samples
        // are too many and give 0.
        {"wide blank at 810000", 4000, 533250, 810000, 4, 12, true, 5, 0},
        {"no compressed bpp", 4000, 533250, 810000, 4, 0, true, 2, 0},
    };
    warnings_expected = true;
    run_audio(true, [&](vmod::vyra_device* dev, audio_rig& rig) {
        u32 cdclk_was = dev->cdclk.hw.cdclk;
        dev->cdclk.hw.cdclk = 652800;
        rig.crtc.pipe = vmod::PIPE_B;
        rig.cstate.cpu_transcoder = vmod::TRANSCODER_B;
        rig.set_eld(4);
        vmod::drm_kms_mode& mode = rig.cstate.hw.adjusted_mode;
        mode.hdisplay = mode.crtc_hdisplay = 3840;
        mode.vdisplay = mode.crtc_vdisplay = 2160;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            mode.htotal = mode.crtc_htotal = c.htotal;
            mode.clock = mode.crtc_clock = c.clock;
            rig.cstate.port_clock = c.link;
            rig.cstate.lane_count = c.lanes;
            rig.cstate.dsc.compression_enable = c.dsc;
            rig.cstate.dsc.compressed_bpp = c.bpp;
            gpu().regs().set(aud_config_be, others | pipe_b_fields);
            vmod::intel_audio_output_enable(&rig.port->encoder, &rig.cstate, &rig.conn_state);
            EXPECT_EQ(reg(aud_config_be),
                      others | m().early_enable_pipe_b | c.count << count_b_shift | c.samples << samples_b_shift);
            vmod::intel_audio_output_disable(&rig.port->encoder, &rig.cstate, &rig.conn_state);
        }
        EXPECT_TRUE(board_has("h_active = 3840 link_clk = 270000 :lanes = 2 vdsc_bpp = 12 cdclk = 652800"))
            << board();
        EXPECT_TRUE(board_has("WARN_ON(!link_clk || !pixel_clk || !lanes || !vdsc_bpp || !cdclk)")) << board();

        // Uncompressed, or compressed below 3840 x 2160: only the early
        // blank bit.
        for (bool small : {false, true}) {
            SCOPED_TRACE(small ? "compressed 2560 wide" : "uncompressed");
            rig.cstate.dsc.compression_enable = small;
            rig.cstate.dsc.compressed_bpp = 12;
            mode.hdisplay = mode.crtc_hdisplay = small ? 2560 : 3840;
            gpu().regs().set(aud_config_be, others | pipe_b_fields);
            vmod::intel_audio_output_enable(&rig.port->encoder, &rig.cstate, &rig.conn_state);
            EXPECT_EQ(reg(aud_config_be), others | pipe_b_fields | m().early_enable_pipe_b);
            vmod::intel_audio_output_disable(&rig.port->encoder, &rig.cstate, &rig.conn_state);
        }
        dev->cdclk.hw.cdclk = cdclk_was;
    });
}

INSTANTIATE_TEST_SUITE_P(Dsc, DscAudioTest, testing::Range<size_t>(0, std::size(dsc_audio_machines)),
                         [](const auto& info) { return std::string(dsc_audio_machines[info.param].name); });

}  // namespace
