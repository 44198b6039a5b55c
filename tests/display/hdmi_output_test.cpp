// HDMI on the Tiger Lake laptop's port B (an HDMI 2.0 sink with SCDC): the
// TMDS clock limits, the output state of 4K modes with scrambling and the
// 4:2:0 fallback, the sink's SCDC set-up, and infoframes written to the
// transcoder's DIP buffers and parsed back.
#include "link_training_support.h"

#include "devices/ddc_sink_devices.h"

#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"

#include <drm/drm_edid.h>
#include <drm/drm_edid_caps.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_modes.h>
#include <vantu/hdmi.h>
#include <vantu/errno.h>
#include <vantu/i2c.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace link_test;

constexpr u32 hdmi_ddi_b_pin = 2;
constexpr u8 hdmi_vic_2160p60 = 97;  // 594000 kHz
constexpr u8 hdmi_vic_1080p60 = 16;  // 148500 kHz
constexpr u8 hdmi_vic_640x480 = 1;
constexpr u8 hdmi_vic_2160p120 = 118;  // 1188000 kHz
// Transcoder A's DIP control and AVI buffer on display version 12.
constexpr u32 hdmi_dip_ctl_a = 0x60200;
constexpr u32 hdmi_avi_data_a = 0x60220;

class HdmiOutput : public SinkTest {
protected:
    sim::machine_config config() override
    {
        return tgl_with_output("B", [](sim::gpu::output_config& o) { o.scdc = true; });
    }

    struct hdmi_setup {
        vmod::digital_port* port;
        vmod::driver_connector* connector;
        vmod::digital_connector_state* conn_state;
    };

    // Port B as HDMI, its connector with what the EDID would have said.
    hdmi_setup new_hdmi_port(vmod::vyra_device* dev, bool hdmi_sink = true)
    {
        vmod::digital_port* port = new_port(dev, vmod::INTEL_OUTPUT_HDMI, vmod::PORT_B, vmod::AUX_CH_B);
        auto* c = static_cast<vmod::driver_connector*>(vmod::kzalloc(sizeof(vmod::driver_connector), vmod::ALLOC_KERNEL));
        EXPECT_EQ(vmod::drm_connector_setup(&dev->drm, &c->base, &display_test::test_connector_funcs,
                                            vmod::DRM_MODE_CONNECTOR_HDMIA),
                  0);
        auto* cs = static_cast<vmod::digital_connector_state*>(
            vmod::kzalloc(sizeof(vmod::digital_connector_state), vmod::ALLOC_KERNEL));
        vmod::drm_atomic_helper_connector_state_attach(&c->base, &cs->base);
        c->encoder = &port->encoder;
        c->base.ycbcr_420_allowed = true;
        vmod::drm_kms_display_info* info = &c->base.display_info;
        info->is_hdmi_sink = hdmi_sink;
        info->hdmi_infoframes_ok = hdmi_sink;
        info->scrambling_supported = hdmi_sink;
        info->scdc_present = hdmi_sink;
        port->hdmi.connector = c;
        port->hdmi.sink_is_hdmi = hdmi_sink;
        port->hdmi.ddc_pin = hdmi_ddi_b_pin;
        vmod::intel_hdmi_pick_infoframe_hooks(dev, port);
        return {port, c, cs};
    }

    // A state of transcoder A for a CEA mode.
    static void fill_state(vmod::vyra_device* dev, vmod::crtc_state* cs, u8 vic)
    {
        vmod::drm_kms_mode* m = vmod::drm_cea_mode_duplicate(&dev->drm, vic);
        ASSERT_NE(m, nullptr);
        vmod::drm_mode_compute_crtc_timings(m, 0);
        cs->hw.adjusted_mode = *m;
        // The source is the mode's size, as the pipe's check leaves it.
        cs->pipe_src_w = m->hdisplay;
        cs->pipe_src_h = m->vdisplay;
        vmod::drm_mode_free(&dev->drm, m);
        cs->pipe_bpp = 24;
        cs->cpu_transcoder = vmod::TRANSCODER_A;
        cs->output_types = 1u << vmod::INTEL_OUTPUT_HDMI;
    }
};

struct hdmi_tmds_case {
    const char* name;
    int clock;
    bool respect_downstream;
    bool hdmi_sink;
    int sink_max_khz;
    int expected;
};

TEST_F(HdmiOutput, TmdsClockLimitsOfTheComboPort)
{
    const hdmi_tmds_case cases[] = {
        {"below 25 MHz", 24999, true, true, 0, vmod::MODE_CLOCK_LOW},
        {"25 MHz", 25000, true, true, 0, vmod::MODE_OK},
        {"HDMI 2.0 top rate", 594000, true, true, 0, vmod::MODE_OK},
        {"above the platform", 594001, true, true, 0, vmod::MODE_CLOCK_HIGH},
        {"combo PHY gap", 500001, true, true, 0, vmod::MODE_CLOCK_RANGE},
        {"combo PHY gap end", 533199, true, true, 0, vmod::MODE_CLOCK_RANGE},
        {"DVI sink without its own maximum", 165001, true, false, 0, vmod::MODE_CLOCK_HIGH},
        {"DVI sink at 165 MHz", 165000, true, false, 0, vmod::MODE_OK},
        {"DVI sink, downstream ignored", 300000, false, false, 0, vmod::MODE_OK},
        {"sink maximum", 340001, true, true, 340000, vmod::MODE_CLOCK_HIGH},
        {"DVI sink with its own maximum", 225000, true, false, 225000, vmod::MODE_OK},
    };
    run_sinks([&](vmod::vyra_device* dev) {
        hdmi_setup s = new_hdmi_port(dev);
        for (const hdmi_tmds_case& c : cases) {
            s.connector->base.display_info.max_tmds_khz = c.sink_max_khz;
            EXPECT_EQ(vmod::intel_hdmi_tmds_clock_check(&s.port->hdmi, c.clock, c.respect_downstream, c.hdmi_sink),
                      c.expected)
                << c.name;
        }
        release_port(s.port);
    });
}

// DG2's Synopsys PHY runs only the HDMI rates it has a setting for: 25200
// kHz (a row of its table) passes, 25100 kHz (none) is a range error. No
// machine of the list has a DG2: the platform bit of this one stands in.
TEST_F(HdmiOutput, Dg2TakesOnlyTheTmdsClocksOfItsPhysTable)
{
    run_sinks([&](vmod::vyra_device* dev) {
        hdmi_setup s = new_hdmi_port(dev);
        EXPECT_EQ(vmod::intel_hdmi_tmds_clock_check(&s.port->hdmi, 25100, true, true), vmod::MODE_OK)
            << "any clock in the limits on the combo PHY";
        vmod::runtime_info_record& rt = dev->__runtime;
        const vmod::u32 saved[2] = {rt.platform_mask[0], rt.platform_mask[1]};
        rt.platform_mask[0] = rt.platform_mask[1] = 0;
        rt.platform_mask[vmod::intel_platform_mask_word(vmod::INTEL_DG2)] =
            vmod::intel_platform_mask_bit(vmod::INTEL_DG2);
        EXPECT_EQ(vmod::intel_hdmi_tmds_clock_check(&s.port->hdmi, 25200, true, true), vmod::MODE_OK);
        EXPECT_EQ(vmod::intel_hdmi_tmds_clock_check(&s.port->hdmi, 25100, true, true), vmod::MODE_CLOCK_RANGE);
        EXPECT_EQ(vmod::intel_hdmi_tmds_clock_check(&s.port->hdmi, 24999, true, true), vmod::MODE_CLOCK_LOW)
            << "the low bound comes first";
        rt.platform_mask[0] = saved[0];
        rt.platform_mask[1] = saved[1];
        release_port(s.port);
    });
}

TEST_F(HdmiOutput, FourKAt60ScramblesAtTheHighRatioThroughScdc)
{
    run_sinks([&](vmod::vyra_device* dev) {
        ASSERT_EQ(vmod::i2c_subsystem_init(), 0);
        ASSERT_EQ(vmod::intel_gmbus_create_adapters(dev), 0);
        hdmi_setup s = new_hdmi_port(dev);
        vmod::crtc_state cs{};
        fill_state(dev, &cs, hdmi_vic_2160p60);
        s.conn_state->base.connector = &s.connector->base;
        ASSERT_EQ(vmod::intel_hdmi_compute_output_state(&s.port->encoder, &cs, &s.conn_state->base), 0);
        EXPECT_EQ(cs.port_clock, 594000);
        EXPECT_EQ(cs.pipe_bpp, 24);  // the sink takes no deep colour
        EXPECT_EQ(cs.output_format, vmod::INTEL_OUTPUT_FORMAT_RGB);
        EXPECT_TRUE(cs.hdmi_scrambling);
        EXPECT_TRUE(cs.hdmi_high_tmds_clock_ratio);
        EXPECT_EQ(cs.lane_count, 4);
        EXPECT_TRUE(cs.has_hdmi_sink);

        EXPECT_TRUE(vmod::intel_hdmi_set_sink_scrambling(&s.port->encoder, &s.connector->base, true, true));
        sim::scdc_sink* scdc = gpu().outputs().scdc(1);
        ASSERT_NE(scdc, nullptr);
        EXPECT_EQ(scdc->reg(sim::scdc_sink::tmds_config), 0x03);  // 1/40 ratio, scrambling on
        vmod::intel_gmbus_remove_adapters(dev);
        release_port(s.port);
    });
}

TEST_F(HdmiOutput, DviSinkGetsNoFramesAndNoFourK)
{
    run_sinks([&](vmod::vyra_device* dev) {
        hdmi_setup s = new_hdmi_port(dev, false);
        vmod::crtc_state cs{};
        fill_state(dev, &cs, hdmi_vic_1080p60);
        s.conn_state->base.connector = &s.connector->base;
        ASSERT_EQ(vmod::intel_hdmi_compute_output_state(&s.port->encoder, &cs, &s.conn_state->base), 0);
        EXPECT_FALSE(cs.has_hdmi_sink);
        EXPECT_EQ(cs.infoframes.enable, 0u);
        EXPECT_FALSE(cs.hdmi_scrambling);
        // A mode validation above 165 MHz fails for the DVI sink.
        EXPECT_EQ(vmod::intel_hdmi_mode_clock_ok(&s.connector->base, 165001, false, false), vmod::MODE_CLOCK_HIGH);
        release_port(s.port);
    });
}

// A frame the mode or the connector state cannot give fails the state with
// debug messages only; a warning is for a built frame that fails its check.
TEST_F(HdmiOutput, FramesThatCannotBeBuiltFailTheStateWithoutAWarning)
{
    run_sinks([&](vmod::vyra_device* dev) {
        hdmi_setup s = new_hdmi_port(dev);
        s.conn_state->base.connector = &s.connector->base;

        // 640x480 has no format at 256:135.
        vmod::crtc_state wide{};
        fill_state(dev, &wide, hdmi_vic_640x480);
        wide.hw.adjusted_mode.picture_aspect = vmod::DRM_MODE_PICTURE_ASPECT_256_135;
        EXPECT_EQ(vmod::intel_hdmi_compute_output_state(&s.port->encoder, &wide, &s.conn_state->base), -EINVAL);
        EXPECT_TRUE(board_has("bad AVI infoframe\n")) << board();

        // A client's HDR blob one byte short of the record.
        std::vector<u8> metadata(vmod::DRM_HDR_OUTPUT_METADATA_SIZE - 1, 0);
        vmod::drm_kms_blob blob{};
        blob.length = static_cast<u32>(metadata.size());
        blob.data = metadata.data();
        s.conn_state->base.hdr_metadata_blob = &blob;
        vmod::crtc_state hdr{};
        fill_state(dev, &hdr, hdmi_vic_1080p60);
        EXPECT_EQ(vmod::intel_hdmi_compute_output_state(&s.port->encoder, &hdr, &s.conn_state->base), -EINVAL);
        EXPECT_TRUE(board_has("couldn't set HDR metadata in infoframe\n")) << board();
        EXPECT_TRUE(board_has("bad DRM infoframe\n")) << board();
        s.conn_state->base.hdr_metadata_blob = nullptr;

        EXPECT_FALSE(board_has("drm_WARN_ON(ret)")) << board();
        release_port(s.port);
    }, vmod::DRM_DBG_CAT_KMS);
}

// 3840x2160 at 120 Hz needs 1188000 kHz: above the platform's 594000 as
// RGB, within it as 4:2:0 when sink and connector take that.
TEST_F(HdmiOutput, AModeTooFastForRgbFallsBackToYcbcr420)
{
    run_sinks([&](vmod::vyra_device* dev) {
        hdmi_setup s = new_hdmi_port(dev);
        vmod::drm_kms_display_info* info = &s.connector->base.display_info;
        info->ycbcr420_also[hdmi_vic_2160p120 / 32] |= 1u << (hdmi_vic_2160p120 % 32);
        s.conn_state->base.connector = &s.connector->base;
        vmod::crtc_state cs{};
        fill_state(dev, &cs, hdmi_vic_2160p120);
        ASSERT_EQ(vmod::intel_hdmi_compute_output_state(&s.port->encoder, &cs, &s.conn_state->base), 0);
        EXPECT_EQ(cs.output_format, vmod::INTEL_OUTPUT_FORMAT_YCBCR420);
        EXPECT_EQ(cs.port_clock, 594000);
        EXPECT_TRUE(cs.hdmi_high_tmds_clock_ratio);
        EXPECT_EQ(cs.infoframes.avi.avi.colorspace, vmod::HDMI_COLORSPACE_YUV420);
        // 4:2:0 goes through the panel fitter even at the native size.
        EXPECT_TRUE(cs.pch_pfit.enabled);
        EXPECT_EQ(cs.pch_pfit.dst.x2, 3840);

        // Without 4:2:0 on the connector the mode is refused.
        s.connector->base.ycbcr_420_allowed = false;
        vmod::crtc_state rgb{};
        fill_state(dev, &rgb, hdmi_vic_2160p120);
        EXPECT_EQ(vmod::intel_hdmi_compute_output_state(&s.port->encoder, &rgb, &s.conn_state->base), -EINVAL);
        EXPECT_TRUE(board_has("unsupported HDMI clock (1188000 kHz), rejecting mode\n"));
        release_port(s.port);
    }, vmod::DRM_DBG_CAT_KMS);
}

// Packs a frame as the DIP buffers hold it, for comparisons.
std::vector<u8> hdmi_packed(const vmod::hdmi_infoframe_data& f)
{
    std::vector<u8> b(32, 0);
    int len = vmod::hdmi_infoframe_pack_unchecked(&f, b.data(), b.size());
    b.resize(len > 0 ? static_cast<size_t>(len) : 0);
    return b;
}

TEST_F(HdmiOutput, FramesWrittenToTheDipBuffersParseBackEqual)
{
    run_sinks([&](vmod::vyra_device* dev) {
        hdmi_setup s = new_hdmi_port(dev);
        vmod::crtc_state cs{};
        fill_state(dev, &cs, hdmi_vic_1080p60);
        s.conn_state->base.connector = &s.connector->base;
        ASSERT_EQ(vmod::intel_hdmi_compute_output_state(&s.port->encoder, &cs, &s.conn_state->base), 0);
        const u32 avi = vmod::intel_hdmi_infoframe_type_bit(vmod::HDMI_INFOFRAME_TYPE_AVI);
        const u32 spd = vmod::intel_hdmi_infoframe_type_bit(vmod::HDMI_INFOFRAME_TYPE_SPD);
        const u32 vs = vmod::intel_hdmi_infoframe_type_bit(vmod::HDMI_INFOFRAME_TYPE_VENDOR);
        const u32 gcp = vmod::intel_hdmi_infoframe_type_bit(vmod::HDMI_PACKET_TYPE_GCP);
        EXPECT_EQ(cs.infoframes.enable, avi | spd | vs | gcp);
        // 8 bpc: neither colour indication nor default phase.
        EXPECT_EQ(cs.infoframes.gcp, 0u);

        s.port->infoframes_program(&s.port->encoder, true, &cs, &s.conn_state->base);
        // AVI, vendor, SPD and GCP enables of the transcoder's unit.
        EXPECT_EQ(reg(hdmi_dip_ctl_a) & 0x11111111u, 0x00011101u);
        EXPECT_EQ(vmod::intel_hdmi_read_enabled_infoframes(&s.port->encoder, &cs), avi | spd | vs | gcp);

        struct {
            u32 type;
            const vmod::hdmi_infoframe_data* sent;
        } frames[] = {
            {vmod::HDMI_INFOFRAME_TYPE_AVI, &cs.infoframes.avi},
            {vmod::HDMI_INFOFRAME_TYPE_SPD, &cs.infoframes.spd},
            {vmod::HDMI_INFOFRAME_TYPE_VENDOR, &cs.infoframes.hdmi},
        };
        for (const auto& f : frames) {
            vmod::hdmi_infoframe_data back{};
            vmod::intel_hdmi_readback_infoframe(&s.port->encoder, &cs, f.type, &back);
            EXPECT_EQ(back.any.type, f.type);
            EXPECT_EQ(hdmi_packed(back), hdmi_packed(*f.sent)) << std::hex << f.type;
        }
        // The AVI buffer: the header in the first dword, the checksum and
        // payload from the second on.
        std::vector<u8> p = hdmi_packed(cs.infoframes.avi);
        EXPECT_EQ(reg(hdmi_avi_data_a), static_cast<u32>(p[0] | p[1] << 8 | p[2] << 16));
        EXPECT_EQ(reg(hdmi_avi_data_a + 4), static_cast<u32>(p[3] | p[4] << 8 | p[5] << 16 | p[6] << 24));

        s.port->infoframes_program(&s.port->encoder, false, &cs, &s.conn_state->base);
        EXPECT_EQ(vmod::intel_hdmi_read_enabled_infoframes(&s.port->encoder, &cs), 0u);
        release_port(s.port);
    });
}

TEST_F(HdmiOutput, AFrameLongerThanItsBufferIsCutAtTheBuffer)
{
    warnings_expected = true;
    run_sinks([&](vmod::vyra_device* dev) {
        hdmi_setup s = new_hdmi_port(dev);
        vmod::crtc_state cs{};
        cs.cpu_transcoder = vmod::TRANSCODER_A;
        // The vendor buffer lies right after the AVI one.
        const u32 after_avi = hdmi_avi_data_a + 32;
        gpu().regs().set(after_avi, 0x5a5a5a5a);
        u8 frame[40];
        std::memset(frame, 0xee, sizeof(frame));
        s.port->infoframe_write(&s.port->encoder, &cs, vmod::HDMI_INFOFRAME_TYPE_AVI, frame, sizeof(frame));
        EXPECT_TRUE(board_has("drm_WARN_ON(len > data_size)"));
        EXPECT_EQ(reg(after_avi), 0x5a5a5a5au);
        EXPECT_EQ(reg(hdmi_avi_data_a + 28), 0xeeeeeeeeu);
        release_port(s.port);
    });
}

}  // namespace
