// A DisplayPort sink, branch or converter as the DP helpers meet it over
// the AUX channel: every transaction's reply comes from the input (an
// error, a reply code, a short count, the data of a read), so the helpers
// see what a broken or hostile device can answer. On top of that reply
// stream: the receiver capabilities with the extended block, the
// downstream ports, the descriptors and their quirks, sink count, lane
// status of the sink and of each repeater, repeater capabilities, the DSC
// decoder, PSR, compliance-test requests, a protocol converter's FRL and
// DSC encoder with their set-up writes, the eDP backlight over DPCD, and an
// EDID over I2C-over-AUX handed to the downstream-port helpers.
#include "fuzz/support/fuzz_machine.h"

#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_dsc.h>
#include <drm/drm_edid.h>
#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/i2c.h>
#include <vantu/runtime.h>
#include <vantu/string.h>

using namespace vmod;

namespace {

fuzz::input_reader* replies;
dp_aux_channel dp_aux;

// The control byte of a reply: 0xf0 and up an error of the hook; else bit
// 4 a reply code other than ACK (bits 3:0), bit 5 a short count (the next
// byte, modulo the length plus one). A read's data follow.
int answer_from_input(dp_aux_channel*, dp_aux_message* msg)
{
    fuzz::input_reader& in = *replies;
    // An AUX transaction takes about half a millisecond at worst.
    zuv_busy_wait_ns(20'000);
    u8 c = in.byte();
    if (c >= 0xf0) {
        constexpr int errors[] = {-ETIMEDOUT, -EIO, -EBUSY, -E2BIG};
        return errors[c & 3];
    }
    msg->rep = c & 0x10 ? c & 0x0f : 0;
    usize count = msg->len;
    if (c & 0x20)
        count = in.byte() % (msg->len + 1);
    bool read = msg->req == DP_AUX_NATIVE_READ || (!(msg->req & 0x8) && (msg->req & 0x3) == DP_AUX_I2C_READ);
    if (read && msg->data) {
        size_t got;
        const u8* data = in.take(count, &got);
        vmod::memcpy(msg->data, data, got);
        vmod::memset(static_cast<u8*>(msg->data) + got, 0, count - got);
    }
    return static_cast<int>(count);
}

void dp_setup()
{
    fuzz::debug_on(DRM_DBG_CAT_KMS | DRM_DBG_CAT_DP);
    if (i2c_subsystem_init())
        fuzz::finding("the I2C core did not start");
    dp_aux.label = "AUX A/fuzz";
    dp_aux.xfer_hook = answer_from_input;
    drm_dp_aux_setup(&dp_aux);
}

// An EDID's base block over I2C-over-AUX, as the DDC read does it.
bool read_edid_over_aux(u8* block)
{
    u8 offset = 0;
    i2c_xfer_msg msgs[] = {
        {0x50, 0, 1, &offset},
        {0x50, I2C_M_RD, EDID_BLOCK_SIZE, block},
    };
    return drm_dp_aux_i2c_transfer(&dp_aux.ddc_adapter, msgs, 2) == 2;
}

void downstream_port(const u8* caps, const u8* dfp, const drm_edid* edid)
{
    for (u8 type = 0; type < 8; type++)
        (void)drm_dp_dfp_type_is(caps, dfp, type);
    (void)drm_dp_dfp_carries_tmds(caps, dfp, edid);
    (void)drm_dp_dfp_dotclock_limit(caps, dfp);
    (void)drm_dp_dfp_tmds_clock_max(caps, dfp, edid);
    (void)drm_dp_dfp_tmds_clock_min(caps, dfp, edid);
    (void)drm_dp_dfp_bpc_limit(caps, dfp, edid);
    (void)drm_dp_dfp_passes_ycbcr420(caps, dfp);
    (void)drm_dp_dfp_converts_444_to_420(caps, dfp);
    for (u8 colorimetry : {u8{0x1}, u8{0x2}, u8{0x4}})
        (void)drm_dp_dfp_can_convert_rgb_to_ycbcr(caps, dfp, colorimetry);
    (void)drm_dp_dfp_subconnector(caps, dfp);
    (void)drm_dp_pcon_frl_bw_limit(caps, dfp);
    drm_print_sink p = drm_debug_print_sink("dfp: ");
    drm_dp_dfp_describe(&p, caps, dfp, edid, &dp_aux);
}

void link_status(const u8* caps)
{
    u8 status[DP_LINK_STATUS_SIZE];
    if (drm_dp_read_lane_status(&dp_aux, 0, status) == 0) {
        int lanes = caps[DP_MAX_LANE_COUNT] & 0x1f;
        lanes = lanes > 4 ? 4 : lanes;
        (void)drm_dp_link_eq_done(status, lanes);
        (void)drm_dp_link_cr_done(status, lanes);
        for (int l = 0; l < lanes; l++) {
            (void)drm_dp_lane_swing_request(status, l);
            (void)drm_dp_lane_preemph_request(status, l);
        }
    }
    u8 full[12];
    if (drm_dp_aux_read_dpcd(&dp_aux, DP_LANE0_1_STATUS, full, sizeof full) == sizeof full)
        for (int l = 0; l < 4; l++)
            (void)drm_dp_lane_post_cursor_request(full, l);
    (void)drm_dp_read_sink_lane_status(&dp_aux, status);

    u8 shared[DP_LTTPR_COMMON_CAP_SIZE];
    if (drm_dp_read_lttpr_shared_caps(&dp_aux, shared) == 0) {
        int repeaters = drm_dp_phy_repeater_count(shared);
        (void)drm_dp_lttpr_rate_limit(shared);
        (void)drm_dp_lttpr_lane_limit(shared);
        for (int n = 1; n <= repeaters; n++) {
            u8 phy[DP_LTTPR_PHY_CAP_SIZE];
            if (drm_dp_read_lttpr_repeater_caps(&dp_aux, n, phy) == 0) {
                (void)drm_dp_lttpr_swing3_ok(phy);
                (void)drm_dp_lttpr_preemph3_ok(phy);
                drm_dp_lttpr_eq_phase_wait(&dp_aux, phy);
            }
            (void)drm_dp_read_lane_status(&dp_aux, n, status);
        }
    }
    drm_dp_cr_phase_wait(&dp_aux, caps);
    drm_dp_eq_phase_wait(&dp_aux, caps);
}

// A protocol converter's FRL training and DSC encoder set-up, as the HDMI
// output over a converter runs them, whatever the converter answered.
void converter_set_up(const u8* caps, const u8* dfp)
{
    (void)drm_dp_pcon_frl_arm(&dp_aux, true);
    (void)drm_dp_pcon_frl_set_rate(&dp_aux, drm_dp_pcon_frl_bw_limit(caps, dfp), DP_PCON_FRL_MODE_CONCURRENT);
    (void)drm_dp_pcon_frl_set_mask(&dp_aux, 0xf, DP_PCON_FRL_TRAINING_NORMAL);
    (void)drm_dp_pcon_frl_start(&dp_aux);
    (void)drm_dp_pcon_frl_clear(&dp_aux);
    (void)drm_dp_pcon_dsc_encoder_set(&dp_aux, 0);
    (void)drm_dp_pcon_pps_builtin(&dp_aux);
    const u8 params[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    (void)drm_dp_pcon_pps_params_load(&dp_aux, params);
    (void)drm_dp_pcon_colour_convert_set(&dp_aux, 0);
}

void sink_features(const u8* caps, const u8* dfp)
{
    u8 dsc[DP_DSC_RECEIVER_CAP_SIZE];
    if (drm_dp_aux_read_dpcd(&dp_aux, DP_DSC_SUPPORT, dsc, sizeof dsc) == sizeof dsc) {
        (void)drm_dp_dsc_max_slices_supported(dsc, false);
        (void)drm_dp_dsc_max_slices_supported(dsc, true);
        (void)drm_dp_dsc_line_buffer_bits(dsc);
        u8 bpc[3];
        (void)drm_dp_dsc_input_bpc_list(dsc, bpc);
    }
    u8 psr[2];
    if (drm_dp_aux_read_dpcd(&dp_aux, DP_PSR_SUPPORT, psr, sizeof psr) == sizeof psr)
        (void)drm_dp_psr_setup_us(psr);
    dp_phy_test_request test = {};
    if (drm_dp_read_phy_test_request(&dp_aux, &test) == 0)
        (void)drm_dp_write_phy_test_pattern(&dp_aux, &test, 0x12);

    u8 pcon[DP_PCON_DSC_ENCODER_CAP_SIZE];
    if (drm_dp_aux_read_dpcd(&dp_aux, DP_PCON_DSC_ENCODER, pcon, sizeof pcon) == sizeof pcon) {
        (void)drm_dp_pcon_dsc_v12(pcon);
        (void)drm_dp_pcon_dsc_slice_limit(pcon);
        (void)drm_dp_pcon_dsc_slice_width_limit(pcon);
        (void)drm_dp_pcon_dsc_bpp_step(pcon);
        converter_set_up(caps, dfp);
    }
    (void)drm_dp_pcon_frl_ready(&dp_aux);
    (void)drm_dp_pcon_hdmi_tx_link_up(&dp_aux);
    u8 trained = 0;
    (void)drm_dp_pcon_hdmi_link_state(&dp_aux, &trained);

    u8 edp[EDP_DISPLAY_CTL_CAP_SIZE];
    if (drm_dp_aux_read_dpcd(&dp_aux, DP_EDP_DPCD_REV, edp, sizeof edp) == sizeof edp) {
        edp_aux_backlight_info info = {};
        u16 level = 0;
        u8 mode = 0;
        if (drm_edp_aux_backlight_probe(&dp_aux, &info, 200, edp, &level, &mode) == 0) {
            (void)drm_edp_aux_backlight_on(&dp_aux, &info, level);
            (void)drm_edp_aux_backlight_level(&dp_aux, &info, info.level_max);
            (void)drm_edp_aux_backlight_off(&dp_aux, &info);
        }
        (void)drm_edp_display_ctl_backlight(&dp_aux, true);
    }
}

void talk_to_sink()
{
    u8 caps[DP_RECEIVER_CAP_SIZE];
    if (drm_dp_read_receiver_caps(&dp_aux, caps) != 0)
        return;
    u8 dfp[16];
    (void)drm_dp_read_dfp_caps(&dp_aux, caps, dfp);
    dp_sink_descriptor desc = {};
    (void)drm_dp_read_device_descriptor(&dp_aux, &desc, false);
    (void)drm_dp_read_device_descriptor(&dp_aux, &desc, true);
    (void)drm_dp_read_sink_count_value(&dp_aux);
    u8 id[6];
    (void)drm_dp_read_branch_id(&dp_aux, id);

    drm_edid_block block = {};
    drm_edid edid = {EDID_BLOCK_SIZE, &block};
    bool have_edid = read_edid_over_aux(block.bytes);
    downstream_port(caps, dfp, nullptr);
    if (have_edid)
        downstream_port(caps, dfp, &edid);
    link_status(caps);
    sink_features(caps, dfp);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::machine_start(fuzz::small_pc(), dp_setup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::input_reader in(data, size);
    replies = &in;
    fuzz::serve(talk_to_sink);
    replies = nullptr;
    return 0;
}
