// The DP sink's side data and power on the Tiger Lake laptop's port B: VSC
// and HDR metadata packets through the transcoder's DIP unit and back, the
// sink's power state, and the source OUI with its settle time.
#include "link_training_support.h"

#include "drivers/gpu/drm/vyra/display/intel_dp_sdp.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_sink_power.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"

#include <drm/drm_connector_props.h>
#include <drm/drm_dp_helper.h>
#include <vantu/hdmi.h>
#include <vantu/jiffies.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace link_test;

// Registers of transcoder A, which sdp_state() selects; another transcoder would need other
// addresses.
constexpr u32 sdp_dip_ctl_a = 0x60200;
constexpr u32 sdp_vsc_data_a = 0x60320;
constexpr u32 sdp_vsc_enable = 1u << 20;
constexpr u32 sdp_drm_enable = 1u << 28;

class DpSinkSide : public LinkTrainingTest {
protected:
    // Adds the infoframe hooks to a plain DP port, since the packets go out through the same DIP
    // unit as HDMI infoframes. A null port is passed on for the caller's ASSERT to report.
    vmod::digital_port* new_sdp_port(vmod::vyra_device* dev)
    {
        vmod::digital_port* port = new_dp_port(dev);
        if (port)
            vmod::intel_hdmi_pick_infoframe_hooks(dev, port);
        return port;
    }
    static vmod::crtc_state sdp_state(vmod::intel_output_format format, int pipe_bpp, bool limited)
    {
        // Value-initialised, so PSR is off, no packet is enabled and the packet structs start at
        // zero. The byte comparisons after a readback depend on that.
        vmod::crtc_state cs{};
        cs.cpu_transcoder = vmod::TRANSCODER_A;
        cs.output_format = format;
        cs.pipe_bpp = pipe_bpp;
        cs.limited_color_range = limited;
        return cs;
    }
};

struct sdp_vsc_case {
    const char* name;
    vmod::intel_output_format format;
    u32 colorspace;
    int pipe_bpp;
    bool limited;
    // DB16 holds the pixel format in its high nibble and the colorimetry in its low one; DB17 has
    // the limited-range flag in bit 7 and the depth code in the low bits (1, 2, 3 for 8, 10, 12
    // bpc).
    u8 db16, db17;
};

TEST_F(DpSinkSide, VscColorimetryPacketsCarryFormatDepthAndRange)
{
    // The YCbCr rows expect bit 7 of DB17 although limited is false: these formats are sent as
    // limited range regardless of the flag. For 4:2:0, format 3 and colorimetry 1 give 0x31. The
    // depth comes from pipe_bpp / 3, so 30 is 10 bpc and code 2.
    const sdp_vsc_case cases[] = {
        {"4:2:0, default colorspace", vmod::INTEL_OUTPUT_FORMAT_YCBCR420, 0, 24, false, 0x31, 0x81},
        {"10 bpc RGB, limited range", vmod::INTEL_OUTPUT_FORMAT_RGB, 0, 30, true, 0x00, 0x82},
        {"8 bpc RGB, full range", vmod::INTEL_OUTPUT_FORMAT_RGB, 0, 24, false, 0x00, 0x01},
        {"BT.2020 RGB 12 bpc", vmod::INTEL_OUTPUT_FORMAT_RGB, vmod::DRM_MODE_COLORIMETRY_BT2020_RGB, 36, false, 0x06,
         0x03},
        {"4:4:4 BT.2020 YCC", vmod::INTEL_OUTPUT_FORMAT_YCBCR444, vmod::DRM_MODE_COLORIMETRY_BT2020_YCC, 24, false, 0x17,
         0x81},
        {"DCI-P3", vmod::INTEL_OUTPUT_FORMAT_RGB, vmod::DRM_MODE_COLORIMETRY_DCI_P3_RGB_D65, 24, false, 0x04, 0x01},
    };
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* port = new_sdp_port(dev);
        ASSERT_NE(port, nullptr);
        for (const sdp_vsc_case& c : cases) {
            SCOPED_TRACE(c.name);
            vmod::crtc_state cs = sdp_state(c.format, c.pipe_bpp, c.limited);
            vmod::intel_dp_vsc_colorimetry_compute(&cs, c.colorspace, &cs.infoframes.vsc);
            // Filling in the packet is not enough; its type bit has to be set as well for the
            // packet to be sent.
            cs.infoframes.enable = vmod::intel_hdmi_infoframe_type_bit(vmod::DP_SDP_VSC);
            vmod::intel_dp_program_sdps(&port->encoder, true, &cs, nullptr);
            EXPECT_TRUE(reg(sdp_dip_ctl_a) & sdp_vsc_enable);
            // HB0..HB3, then DB16..DB18 in the fifth dword.
            EXPECT_EQ(reg(sdp_vsc_data_a), 0x13050700u);
            // Bytes are packed lowest first. The header 0x13050700 is type 7, revision 5, length
            // 0x13 = 19. DB16 follows 4 header and 16 data bytes, so the first case reads 0x8131
            // here.
            EXPECT_EQ(reg(sdp_vsc_data_a + 4 + 16), static_cast<u32>(c.db16 | c.db17 << 8));
            // The second state gets the inputs and the enable bits but not the packet, so matching
            // bytes must have come from the registers.
            vmod::crtc_state back = sdp_state(c.format, c.pipe_bpp, c.limited);
            back.infoframes.enable = cs.infoframes.enable;
            vmod::intel_dp_readback_sdp(&port->encoder, &back, vmod::DP_SDP_VSC);
            EXPECT_EQ(std::memcmp(&back.infoframes.vsc, &cs.infoframes.vsc, sizeof(cs.infoframes.vsc)), 0);
        }
        release_dp_port(port);
    });
}

TEST_F(DpSinkSide, HdrMetadataRoundTripsAndPsrKeepsItsVscPacket)
{
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* port = new_sdp_port(dev);
        ASSERT_NE(port, nullptr);
        vmod::crtc_state cs = sdp_state(vmod::INTEL_OUTPUT_FORMAT_RGB, 30, false);
        vmod::hdmi_drm_frame* drm = &cs.infoframes.drm.drm;
        ASSERT_EQ(vmod::hdmi_drm_frame_init(drm), 0);
        drm->eotf = vmod::HDMI_EOTF_SMPTE_ST2084;
        // Chromaticities are in steps of 0.00002: 35400 is 0.708, and the white point is 0.3127,
        // 0.3290.
        drm->display_primaries[0] = {35400, 14600};
        drm->white_point = {15635, 16450};
        drm->max_display_mastering_luminance = 1000;
        drm->max_cll = 800;
        cs.infoframes.enable = vmod::intel_hdmi_infoframe_type_bit(vmod::HDMI_INFOFRAME_TYPE_DRM) |
                               vmod::intel_hdmi_infoframe_type_bit(vmod::DP_SDP_VSC);
        // PSR owns the VSC packet: its enable and data stay as they are.
        cs.has_psr = true;
        // Stands in for a packet that PSR has already set up. The data value is arbitrary and easy
        // to recognise if anything overwrites it.
        gpu().regs().set(sdp_dip_ctl_a, sdp_vsc_enable);
        gpu().regs().set(sdp_vsc_data_a, 0xabcdef01);
        // Both type bits are set, but just the HDR packet may be written. Its header, checked
        // below as 0x4c1d8700, has 0x87 as type: 0x80 plus infoframe type 7.
        vmod::intel_dp_program_sdps(&port->encoder, true, &cs, nullptr);
        EXPECT_EQ(reg(sdp_dip_ctl_a) & (sdp_vsc_enable | sdp_drm_enable), sdp_vsc_enable | sdp_drm_enable);
        EXPECT_EQ(reg(sdp_vsc_data_a), 0xabcdef01u);
        // HB0..HB3 of the HDR packet.
        EXPECT_EQ(reg(0x60440), 0x4c1d8700u);

        vmod::crtc_state back = sdp_state(vmod::INTEL_OUTPUT_FORMAT_RGB, 30, false);
        back.infoframes.enable = cs.infoframes.enable;
        back.has_psr = true;
        vmod::intel_dp_readback_sdp(&port->encoder, &back, vmod::HDMI_INFOFRAME_TYPE_DRM);
        EXPECT_EQ(std::memcmp(&back.infoframes.drm.drm, drm, sizeof(*drm)), 0);

        // Disabling drops the HDR enable bit and must leave the VSC one set, because PSR still
        // uses that packet.
        vmod::intel_dp_program_sdps(&port->encoder, false, &cs, nullptr);
        EXPECT_EQ(reg(sdp_dip_ctl_a) & (sdp_vsc_enable | sdp_drm_enable), sdp_vsc_enable);
        release_dp_port(port);
    });
}

TEST_F(DpSinkSide, AVscPacketWithAForeignLengthIsRefused)
{
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* port = new_sdp_port(dev);
        ASSERT_NE(port, nullptr);
        vmod::crtc_state cs = sdp_state(vmod::INTEL_OUTPUT_FORMAT_RGB, 24, false);
        cs.infoframes.enable = vmod::intel_hdmi_infoframe_type_bit(vmod::DP_SDP_VSC);
        // The accepted header in the colorimetry test has revision 5 with length 19. This one is
        // planted in the register directly, as the driver's own path would not produce it.
        gpu().regs().set(sdp_vsc_data_a, 0x09020700);  // revision 2, length 9
        vmod::intel_dp_readback_sdp(&port->encoder, &cs, vmod::DP_SDP_VSC);
        EXPECT_TRUE(board_has("Failed to unpack DP VSC SDP\n"));
        release_dp_port(port);
    }, vmod::DRM_DBG_CAT_KMS);
}

struct sdp_power_case {
    const char* name;
    u8 revision;
    bool hpd_aware_branch;
    u8 mode;
    u8 expected_state;  // the sink's SET_POWER afterwards (it starts in D0)
    // Tells a skipped write from one that changes nothing: the last case and the DPCD 1.0 case
    // both end in state 1, but only the last one writes.
    bool written;
};

TEST_F(DpSinkSide, SinkPowerStateFollowsTheSinksRevisionAndKind)
{
    // Power control needs DPCD 1.1 or later, so the 1.0 sink is left alone. A 1.1 branch device
    // that reports hot-plug must stay awake to go on reporting it; from 1.2 on it may sleep.
    const sdp_power_case cases[] = {
        {"DPCD 1.2 sink to D3", 0x12, false, vmod::DP_SET_POWER_D3, 2, true},
        {"DPCD 1.0 sink has no power control", 0x10, false, vmod::DP_SET_POWER_D3, 1, false},
        {"DPCD 1.1 branch with hot-plug stays up", 0x11, true, vmod::DP_SET_POWER_D3, 1, false},
        {"DPCD 1.2 branch with hot-plug sleeps", 0x12, true, vmod::DP_SET_POWER_D3, 2, true},
        {"back to D0", 0x12, false, vmod::DP_SET_POWER_D0, 1, true},
    };
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* port = new_dp_port(dev);
        ASSERT_NE(port, nullptr);
        vmod::intel_dp* dp = &port->dp;
        for (const sdp_power_case& c : cases) {
            SCOPED_TRACE(c.name);
            // Overrides what was read from the sink: byte 0 is the DPCD revision, bit 0 of byte 5
            // marks a branch device, and bit 3 of the port caps says that its port is hot-plug
            // aware.
            dp->dpcd[0] = c.revision;
            dp->dpcd[5] = c.hpd_aware_branch ? 0x01 : 0x00;
            dp->branch_port_caps[0] = c.hpd_aware_branch ? 0x08 : 0x00;
            u8 d0 = 1;
            // Puts the sink back in D0, since an earlier case may have left it in D3. The log is
            // cleared after this write, otherwise it would be counted as the driver's.
            ASSERT_EQ(vmod::drm_dp_aux_write_dpcd_byte(&dp->aux, 0x600, d0), 1);
            gpu().traffic().clear();
            vmod::intel_dp_sink_power_state_write(dp, c.mode);
            EXPECT_EQ(sink()->power_state(), c.expected_state);
            bool wrote = false;
            // Looks for a native write (command nibble 8) to address 0x600, whose middle and low
            // address bytes are 0x06 and 0x00.
            for (const auto& e : gpu().traffic().entries())
                if (e.request.size() >= 3 && (e.request[0] >> 4) == 0x8 && e.request[1] == 0x06 && e.request[2] == 0)
                    wrote = true;
            EXPECT_EQ(wrote, c.written);
        }
        release_dp_port(port);
    });
}

TEST_F(DpSinkSide, ASinkThatNeverAnswersIsAskedThreeTimesForD0)
{
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* port = new_dp_port(dev);
        ASSERT_NE(port, nullptr);
        // A revision with power control; with an older one the request could be dropped before
        // reaching the AUX channel.
        port->dp.dpcd[0] = 0x12;
        sink()->set_faults({{sim::aux_fault::kind::timeout, 0}});
        gpu().traffic().clear();
        vmod::intel_dp_sink_power_state_write(&port->dp, vmod::DP_SET_POWER_D0);
        EXPECT_TRUE(board_has("Set power to D0 failed\n"));
        // Lift the fault before the port is released. The sink is still in the D0 it started in,
        // as no request got through.
        sink()->set_faults({});
        EXPECT_EQ(sink()->power_state(), 1);
        release_dp_port(port);
    }, vmod::DRM_DBG_CAT_KMS);
}

TEST_F(DpSinkSide, SourceOuiIsWrittenOnceAndGivenItsSettleTime)
{
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* port = new_dp_port(dev);
        ASSERT_NE(port, nullptr);
        vmod::intel_dp* dp = &port->dp;
        vmod::intel_dp_source_oui_write(dp, true);
        EXPECT_EQ(sink_byte(0x300), 0x00);
        EXPECT_EQ(sink_byte(0x301), 0xaa);
        EXPECT_EQ(sink_byte(0x302), 0x01);
        // The write leaves its tick count in oui_written_at, and the settle wait below measures
        // from there.
        u32 written_at = dp->oui_written_at;
        EXPECT_EQ(written_at, vmod::zuv_jiffies);

        vmod::intel_dp_oui_settle_wait(dp);
        // time_before() copes with a wrapping counter. At least four ticks must have passed since
        // the write.
        EXPECT_FALSE(vmod::time_before(vmod::zuv_jiffies, written_at + 4));

        // The sink holds it now: no second write, the time stays.
        gpu().traffic().clear();
        // With true the driver first compares with what the sink holds and writes only on a
        // difference; false, used in the long uptime test, writes without asking. Reads may
        // therefore show up in the log, but no native write.
        vmod::intel_dp_source_oui_write(dp, true);
        EXPECT_EQ(dp->oui_written_at, written_at);
        for (const auto& e : gpu().traffic().entries())
            EXPECT_NE(e.request[0] >> 4, 0x8) << "a write after the compare";
        release_dp_port(port);
    });
}

// The host started its tick counter more than 2^31 ticks ago and the OUI
// was never written (the sink held it already): the settle time has long
// passed, so the wait returns at once instead of sleeping until the
// counter wraps.
class DpSinkSideLongUptime : public DpSinkSide {
protected:
    sim::machine_config config() override
    {
        sim::machine_config cfg = DpSinkSide::config();
        // Just past half the 32-bit range: 2^31 + 4096. Seen as a signed difference from a stamp
        // of 0 this is negative, so a signed comparison would take the stamp for a time in the
        // future.
        cfg.start_ticks = 0x80001000u;
        return cfg;
    }
};

TEST_F(DpSinkSideLongUptime, OuiSettleWaitCountsTheElapsedTicksAcrossHalfTheCounter)
{
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* port = new_dp_port(dev);
        ASSERT_NE(port, nullptr);
        vmod::intel_dp* dp = &port->dp;
        // The case depends on a stamp of 0, meaning that setting up the port wrote no OUI.
        ASSERT_EQ(dp->oui_written_at, 0u);
        const u32 before = vmod::zuv_jiffies;
        vmod::intel_dp_oui_settle_wait(dp);
        // Unsigned subtraction gives the elapsed ticks even across a wrap. One tick is allowed, as
        // the clock may advance during the call.
        EXPECT_LT(vmod::zuv_jiffies - before, 2u);

        // A write just now still gets its full four ticks.
        vmod::intel_dp_source_oui_write(dp, false);
        const u32 written_at = dp->oui_written_at;
        vmod::intel_dp_oui_settle_wait(dp);
        // Together the two bounds accept 4 or 5 ticks: the full settle time, with one tick of
        // rounding.
        EXPECT_GE(vmod::zuv_jiffies - written_at, 4u);
        EXPECT_LT(vmod::zuv_jiffies - written_at, 6u);
        release_dp_port(port);
    });
}

}  // namespace
