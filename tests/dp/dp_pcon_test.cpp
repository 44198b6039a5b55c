// DP-to-HDMI protocol converters, as DPCD registers of a converter: FRL
// rate, lanes, arming and start, link state and lane errors, the DSC
// encoder's capabilities and its PPS sources, colour conversion; and the
// VSC packet dump.
#include "tests/dp/dp_aux_fixture.h"

#include <drm/drm_connector.h>
#include <vantu/device.h>
#include <vantu/printk.h>

#include <string>
#include <vector>

using namespace vmod;

namespace {

// Exercises the DP-to-HDMI converter helpers against a simulated register file on an AUX channel.
// A test seeds registers through pcon.regs, calls a helper with the link's aux, and reads the
// outcome back with pcon.at(). with_pcon joins the register file to the link and sets the channel
// up before the body runs; a body that later clears the link's device sees its transfers time out.
// Register contents carry over from step to step within a body, so the order of calls matters. The
// capability decoding needs no channel and works on byte arrays, and the VSC dump is checked by
// its messages on the debug board.
class Pcon : public DpAuxTest {
protected:
    // A converter on the channel, set up, for the body.
    void with_pcon(const std::function<void(aux_link&)>& body)
    {
        link.device = &pcon;
        run_dp([&] {
            drm_dp_aux_setup(&link.aux);
            body(link);
        });
    }

    dpcd_register_file pcon;
    aux_link link;
};

}  // namespace

// The bandwidth code is ORed into what the register holds; the concurrent
// bit follows the mode; an unknown rate writes nothing.
TEST_F(Pcon, TheFrlRateIsOredIntoTheLinkConfiguration)
{
    // Because the code is ORed in, an old code is not replaced: 18 Gbps is code 2, and over an
    // existing 1 it leaves 3. 48 Gbps is code 6, which with the concurrent bit 0x10 gives 0x16. A
    // rate of 0 is accepted and adds no bits, while 20 has no code and is refused.
    struct {
        const char* what;
        u8 before;
        int gbps;
        u8 mode;
        int result;
        u8 after;
    } cases[] = {
        {"18 Gbps over code 1", 0x01, 18, DP_PCON_FRL_MODE_SEQUENTIAL, 0, 0x03},
        {"48 Gbps, concurrent", 0x00, 48, DP_PCON_FRL_MODE_CONCURRENT, 0, 0x16},
        {"9 Gbps, sequential clears concurrent", 0x10, 9, DP_PCON_FRL_MODE_SEQUENTIAL, 0, 0x01},
        {"no FRL", 0x28, 0, DP_PCON_FRL_MODE_SEQUENTIAL, 0, 0x28},
        {"20 Gbps", 0x28, 20, DP_PCON_FRL_MODE_SEQUENTIAL, -EINVAL, 0x28},
    };
    with_pcon([&](aux_link& l) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            pcon.regs[DP_PCON_HDMI_LINK_CONFIG_1] = c.before;
            l.forget();
            EXPECT_EQ(drm_dp_pcon_frl_set_rate(&l.aux, c.gbps, c.mode), c.result);
            EXPECT_EQ(pcon.at(DP_PCON_HDMI_LINK_CONFIG_1), c.after);
            // A refused rate still reads the register, but that read is the last transaction, so
            // no write followed it.
            if (c.result)
                EXPECT_EQ(l.lines().back().rfind("native read", 0), 0u);
        }
    });
}

TEST_F(Pcon, FrlTrainingIsArmedMaskedAndStartedUnderSourceControl)
{
    with_pcon([&](aux_link& l) {
        debug_on(DRM_DBG_CAT_KMS);
        // Success is 1 here, while the mask, start and clear calls return 0, so a caller must not
        // take nonzero for failure. The flag only moves bit 0x40; the 0x28 stays set when it is
        // false, and the start further down builds on it.
        EXPECT_EQ(drm_dp_pcon_frl_arm(&l.aux, true), 1);
        EXPECT_EQ(pcon.at(DP_PCON_HDMI_LINK_CONFIG_1), 0x68);
        EXPECT_EQ(drm_dp_pcon_frl_arm(&l.aux, false), 1);
        EXPECT_EQ(pcon.at(DP_PCON_HDMI_LINK_CONFIG_1), 0x28);

        // The training type alone decides bit 0x40: normal drops it from a mask of 0x4f, and
        // extended adds it to a mask of 0x0f.
        EXPECT_EQ(drm_dp_pcon_frl_set_mask(&l.aux, 0x4f, DP_PCON_FRL_TRAINING_NORMAL), 0);
        EXPECT_EQ(pcon.at(DP_PCON_HDMI_LINK_CONFIG_2), 0x0f);
        EXPECT_EQ(drm_dp_pcon_frl_set_mask(&l.aux, 0x0f, DP_PCON_FRL_TRAINING_EXTENDED), 0);
        EXPECT_EQ(pcon.at(DP_PCON_HDMI_LINK_CONFIG_2), 0x4f);

        // Start adds 0x80 to the 0x28 left by arming. Clear then zeroes the whole register, source
        // control included, which is why the second start is refused and writes nothing.
        EXPECT_EQ(drm_dp_pcon_frl_start(&l.aux), 0);
        EXPECT_EQ(pcon.at(DP_PCON_HDMI_LINK_CONFIG_1), 0xa8);
        EXPECT_EQ(drm_dp_pcon_frl_clear(&l.aux), 0);
        EXPECT_EQ(pcon.at(DP_PCON_HDMI_LINK_CONFIG_1), 0x00);
        // Autonomous: the converter trains on its own.
        EXPECT_EQ(drm_dp_pcon_frl_start(&l.aux), -EINVAL);
        EXPECT_EQ(pcon.at(DP_PCON_HDMI_LINK_CONFIG_1), 0x00);
    });
    EXPECT_TRUE(board_has("AUX A/test: PCON in Autonomous mode, can't enable FRL\n")) << board();
}

TEST_F(Pcon, TheHdmiLinkStateAndLaneErrorsAreReported)
{
    with_pcon([&](aux_link& l) {
        // Readiness hangs on bit 0x02: with 0x01 alone the converter no longer counts as ready.
        pcon.regs[DP_PCON_HDMI_TX_LINK_STATUS] = 0x03;
        EXPECT_TRUE(drm_dp_pcon_frl_ready(&l.aux));
        EXPECT_TRUE(drm_dp_pcon_hdmi_tx_link_up(&l.aux));
        pcon.regs[DP_PCON_HDMI_TX_LINK_STATUS] = 0x01;
        EXPECT_FALSE(drm_dp_pcon_frl_ready(&l.aux));

        // The 0xee is a marker that shows whether the helper wrote the mask. The lane bits sit
        // above the mode bit, so 0x1f gives mode 1 and lanes 0x1f >> 1 = 0x0f. A null pointer is
        // accepted by a caller that wants the mode only.
        u8 trained = 0xee;
        pcon.regs[DP_PCON_HDMI_POST_FRL_STATUS] = 0x1f;  // FRL, lanes 0-3 trained
        EXPECT_EQ(drm_dp_pcon_hdmi_link_state(&l.aux, &trained), 1);
        EXPECT_EQ(trained, 0x0f);
        EXPECT_EQ(drm_dp_pcon_hdmi_link_state(&l.aux, nullptr), 1);
        // In TMDS mode the lane bits are ignored even though 0x1e has them set, and the caller's
        // variable keeps its old value.
        trained = 0xee;
        pcon.regs[DP_PCON_HDMI_POST_FRL_STATUS] = 0x1e;  // TMDS
        EXPECT_EQ(drm_dp_pcon_hdmi_link_state(&l.aux, &trained), 0);
        EXPECT_EQ(trained, 0xee);

        drm_kms_connector connector = {};
        connector.display_info.frl_max_lanes = 4;
        // Codes 1, 2 and 4 stand for more than 3, 10 and 100 errors. The 3 on the last lane
        // matches none of them, yet the lane is still reported, with a count of 0.
        const u8 codes[] = {0x01, 0x02, 0x04, 0x03};
        for (u32 lane = 0; lane < 4; lane++)
            pcon.regs[DP_PCON_HDMI_ERROR_STATUS_LN0 + lane] = codes[lane];
        drm_dp_pcon_report_lane_errors(&l.aux, &connector);

        // With nothing answering, the link state passes the error on, but the readiness check can
        // only say false, so its caller cannot tell a timeout from a converter that is not ready.
        l.device = nullptr;
        EXPECT_FALSE(drm_dp_pcon_frl_ready(&l.aux));
        EXPECT_EQ(drm_dp_pcon_hdmi_link_state(&l.aux, &trained), -ETIMEDOUT);
    });
    const char* lines[] = {
        "[drm] *ERROR* AUX A/test: More than 3 errors since the last read for lane 0",
        "[drm] *ERROR* AUX A/test: More than 10 errors since the last read for lane 1",
        "[drm] *ERROR* AUX A/test: More than 100 errors since the last read for lane 2",
        "[drm] *ERROR* AUX A/test: More than 0 errors since the last read for lane 3",
    };
    for (const char* line : lines)
        EXPECT_TRUE(board_has(line)) << line << "\n" << board();
}

TEST(PconDsc, TheEncodersCapabilitiesDecode)
{
    // The highest slice bit set wins: 0x0b has the bits for 1, 2 and 4 slices and gives 4, and any
    // larger count in the second byte beats the first. The width is in units of 320 pixels, so 12
    // gives 3840. The step halves from 16 with each code, so code 3 gives 2 and code 4 gives 1;
    // the codes above that tried here give 0.
    struct {
        const char* what;
        u8 version, slice_cap_1, max_width, slice_cap_2, bpp_incr;
        bool v12;
        int slices, width, step;
    } cases[] = {
        {"DSC 1.2, 24 slices", 0x21, 0xff, 12, 0x07, 0, true, 24, 3840, 16},
        {"DSC 1.1, 12 slices", 0x11, 0x80, 8, 0x00, 3, false, 12, 2560, 2},
        {"4 slices", 0x21, 0x0b, 1, 0x00, 4, true, 4, 320, 1},
        {"one slice, reserved step", 0x21, 0x01, 0, 0x00, 5, true, 1, 0, 0},
        {"no slices", 0x21, 0x00, 0, 0x00, 7, true, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        u8 caps[DP_PCON_DSC_ENCODER_CAP_SIZE] = {};
        caps[DP_PCON_DSC_VERSION] = c.version;
        caps[DP_PCON_DSC_SLICE_CAP_1] = c.slice_cap_1;
        caps[DP_PCON_DSC_MAX_SLICE_WIDTH] = c.max_width;
        caps[DP_PCON_DSC_SLICE_CAP_2] = c.slice_cap_2;
        caps[DP_PCON_DSC_BPP_INCR] = c.bpp_incr;
        EXPECT_EQ(drm_dp_pcon_dsc_v12(caps), c.v12);
        EXPECT_EQ(drm_dp_pcon_dsc_slice_limit(caps), c.slices);
        EXPECT_EQ(drm_dp_pcon_dsc_slice_width_limit(caps), c.width);
        EXPECT_EQ(drm_dp_pcon_dsc_bpp_step(caps), c.step);
    }
    struct {
        u8 code;
        int gbps;
    } frl[] = {{0, 0}, {1, 9}, {2, 18}, {3, 24}, {4, 32}, {5, 40}, {6, 48}, {7, 0}};
    for (const auto& f : frl) {
        // The rate code sits in bits 4:2 of the third byte. The two low bits are set on purpose to
        // show they are masked off: code 3 makes 0x0f and must still decode to 24.
        u8 dfp[4] = {DP_DS_PORT_TYPE_HDMI, 0, static_cast<u8>(f.code << 2 | 0x3), 0};
        EXPECT_EQ(drm_dp_pcon_frl_bw_limit(nullptr, dfp), f.gbps) << static_cast<int>(f.code);
    }
}

// The encoder's PPS source in bits 3:2 with the encoder on; modes above 2
// only switch it on.
TEST_F(Pcon, TheDscEncoderTakesItsPpsFromWhereItIsTold)
{
    // Bits outside the source field and the enable bit 0x02 are kept: mode 1 over 0x70 gives 0x70
    // | 1 << 2 | 0x02 = 0x76. Mode 3 leaves the old source in place, so 0x0c only gains the enable
    // bit.
    struct {
        const char* what;
        u8 before, mode, after;
    } cases[] = {
        {"built-in over everything", 0xff, 0, 0xf3},
        {"override buffer", 0x00, 2, 0x0a},
        {"override parameters", 0x70, 1, 0x76},
        {"mode 3 only switches it on", 0x0c, 3, 0x0e},
    };
    with_pcon([&](aux_link& l) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            pcon.regs[DP_PROTOCOL_CONVERTER_CONTROL_2] = c.before;
            EXPECT_EQ(drm_dp_pcon_dsc_encoder_set(&l.aux, c.mode), 0);
            EXPECT_EQ(pcon.at(DP_PROTOCOL_CONVERTER_CONTROL_2), c.after);
        }
        pcon.regs[DP_PROTOCOL_CONVERTER_CONTROL_2] = 0x0c;
        EXPECT_EQ(drm_dp_pcon_pps_builtin(&l.aux), 0);
        EXPECT_EQ(pcon.at(DP_PROTOCOL_CONVERTER_CONTROL_2), 0x02);

        // Loading the parameters also selects the override source: the control register goes from
        // 0x02 to 0x0a, the same value as mode 2, without a separate call.
        const u8 params[6] = {0x00, 0x6c, 0x07, 0x80, 0x00, 0x80};
        EXPECT_EQ(drm_dp_pcon_pps_params_load(&l.aux, params), 0);
        for (u32 i = 0; i < 6; i++)
            EXPECT_EQ(pcon.at(DP_PCON_HDMI_PPS_OVRD_SLICE_H + i), params[i]) << i;
        EXPECT_EQ(pcon.at(DP_PROTOCOL_CONVERTER_CONTROL_2), 0x0a);

        pcon.regs[DP_PCON_HDMI_LINK_CONFIG_1] = 0;
        pcon.regs[DP_PROTOCOL_CONVERTER_CONTROL_2] = 0x02;
        // The conversion flag is shifted down by 2 to reach its place in this register, where it
        // shows up as 0x10. Setting 0 removes it again, and the encoder's enable bit survives both
        // calls.
        EXPECT_EQ(drm_dp_pcon_colour_convert_set(&l.aux, DP_DS_HDMI_BT709_RGB_YCBCR_CONV >> 2), 0);
        EXPECT_EQ(pcon.at(DP_PROTOCOL_CONVERTER_CONTROL_2), 0x12);
        EXPECT_EQ(drm_dp_pcon_colour_convert_set(&l.aux, 0), 0);
        EXPECT_EQ(pcon.at(DP_PROTOCOL_CONVERTER_CONTROL_2), 0x02);
    });
}

// The 128-byte PPS reaches the override buffer whole, in pieces an AUX
// transaction carries, before the encoder is told to use it.
TEST_F(Pcon, APpsIsLoadedWholeIntoTheOverrideBuffer)
{
    // Steps of 7 modulo 256 give 128 different bytes, so a piece that is dropped, repeated or
    // written at the wrong offset shows up in the comparison.
    std::vector<u8> pps(128);
    for (u32 i = 0; i < pps.size(); i++)
        pps[i] = static_cast<u8>(i * 7 + 1);
    with_pcon([&](aux_link& l) {
        EXPECT_EQ(drm_dp_pcon_pps_load(&l.aux, pps.data()), 0);
        for (u32 i = 0; i < pps.size(); i++)
            EXPECT_EQ(pcon.at(DP_PCON_HDMI_PPS_OVERRIDE_BASE + i), pps[i]) << i;
        EXPECT_EQ(pcon.at(DP_PROTOCOL_CONVERTER_CONTROL_2), 0x0a);
        for (const aux_seen& s : l.seen)
            EXPECT_LE(s.len, DP_AUX_MAX_PAYLOAD_BYTES);

        l.device = nullptr;
        EXPECT_EQ(drm_dp_pcon_pps_load(&l.aux, pps.data()), -ETIMEDOUT);
    });
}

// ---------------------------------------------------------------------------
// The VSC packet dump.

TEST_F(Pcon, VscPacketsArePrintedFieldByField)
{
    // The colorimetry code is read together with the pixel format: 0 is sRGB for RGB but DICOM
    // PS3.14 for Y_ONLY. Codes without a meaning print Reserved or Invalid. Each case lists only
    // the lines it cares about, so other output does not fail it.
    struct {
        dp_vsc_sdp vsc;
        std::vector<std::string> lines;
    } cases[] = {
        {{7, 5, 19, 0, 0, 8, 0, 1},
         {"DP SDP: VSC, revision 5, length 19\n", "    pixelformat: RGB\n", "    colorimetry: sRGB\n",
          "    bpc: 8\n", "    dynamic range: VESA range\n", "    content type: Graphics\n"}},
        {{7, 5, 19, 3, 6, 10, 1, 4},
         {"    pixelformat: YUV420\n", "    colorimetry: BT.2020 CYCC\n", "    dynamic range: CTA range\n",
          "    content type: Game\n"}},
        {{7, 5, 19, 0, 4, 8, 2, 5},
         {"    colorimetry: DCI-P3\n", "    dynamic range: Invalid\n", "    content type: Reserved\n"}},
        {{7, 5, 19, 2, 7, 8, 0, 0}, {"    pixelformat: YUV422\n", "    colorimetry: BT.2020 YCC\n"}},
        {{7, 5, 19, 4, 0, 8, 0, 0}, {"    pixelformat: Y_ONLY\n", "    colorimetry: DICOM PS3.14\n"}},
        {{7, 5, 19, 5, 3, 8, 0, 0}, {"    pixelformat: RAW\n", "    colorimetry: Reserved\n"}},
        {{7, 5, 19, 6, 0, 8, 0, 0}, {"    pixelformat: Reserved\n", "    colorimetry: Reserved\n"}},
        {{7, 5, 19, 9, 0, 8, 0, 0}, {"    pixelformat: Invalid\n", "    colorimetry: Invalid\n"}},
        {{7, 5, 19, 1, 8, 8, 0, 0}, {"    pixelformat: YUV444\n", "    colorimetry: Invalid\n"}},
    };
    zuv_device dev = {};
    run([&] {
        device_init_record(&dev);
        ASSERT_EQ(device_name_set(&dev, "0000:00:02.0"), 0);
        for (const auto& c : cases) {
            // Cleared for each case, since neighbouring cases expect some of the same lines: the
            // colorimetry "Reserved" of format 5 would otherwise satisfy the check for format 6.
            machine().debug_board().clear();
            drm_dp_vsc_sdp_dump(KERN_ERR, &dev, &c.vsc);
            for (const std::string& line : c.lines)
                EXPECT_TRUE(board_has(line)) << line << board();
        }
    });
}
