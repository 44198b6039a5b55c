// DP-to-HDMI 2.1 protocol converters on a DP output: the converter's HDMI
// mode and colour conversions, the training of the Fixed Rate Link between
// converter and sink (TMDS when it fails), and the converter's DSC encoder
// for a compressed HDMI stream. Nothing here fails the enable: errors are
// logged and the output goes on.
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_connector.h>
#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>

namespace vmod {

namespace {

// VSC colorimetry codes that ask the converter for a YCbCr conversion.
constexpr u8 pcon_dpcd_rev_13 = 0x13;  // converter control registers from DPCD 1.3
// Codes not named here, plain RGB included, take the default branch of pcon_rgb_conversion and get
// BT.601.
constexpr u32 vsc_bt709_ycc = 1;
constexpr u32 vsc_xvycc_709 = 3;
constexpr u32 vsc_bt2020_cycc = 6;
constexpr u32 vsc_bt2020_ycc = 7;
// Converter RGB->YCbCr conversion bits (DPCD 0x3052).
constexpr u8 pcon_conv_bt601 = 0x10;
// Used only when the converter's port capabilities report this conversion; otherwise
// pcon_rgb_conversion falls back to the BT.601 bit.
constexpr u8 pcon_conv_bt709 = 0x20;
constexpr u8 pcon_conv_bt2020 = 0x40;

constexpr u64 pcon_frl_ready_timeout_ns = 500'000'000;
constexpr u64 pcon_link_up_timeout_ns = 1'000'000'000;
// With these two values the pauses run 10, 20, 40 and so on up to 640, then 1280 us, and stay at
// 1280 because that is no longer below 1000.
constexpr u32 pcon_poll_first_us = 10;
constexpr u32 pcon_poll_double_below_us = 1000;

// The FRL bandwidths in Gbps; bit n of an FRL mask stands for entry n.
constexpr int pcon_frl_rates[] = {9, 18, 24, 32, 40, 48};

// Only an exact table value gives a bit: 40 is entry 4 and yields 0x10, while a rate such as 30
// yields 0.
u8 pcon_frl_mask(int gbps)
{
    for (u32 i = 0; i < array_count(pcon_frl_rates); i++)
        if (pcon_frl_rates[i] == gbps)
            return static_cast<u8>(1u << i);
    return 0;
}

// The rate of the highest bit set among bits 5..0 (0: none).
int pcon_frl_rate_of_mask(u8 mask)
{
    // Searching from the top makes the fastest rate win: a mask of 0x05 has bits 0 and 2 set and
    // returns 24, not 9.
    for (int i = static_cast<int>(array_count(pcon_frl_rates)) - 1; i >= 0; i--)
        if (mask & (1u << i))
            return pcon_frl_rates[i];
    return 0;
}

vyra_device* pcon_dev(intel_dp* dp) { return dp_to_device(dp); }

bool pcon_is_branch(intel_dp* dp) { return dp->dpcd[DP_DOWNSTREAMPORT_PRESENT] & DP_DWN_STRM_PORT_PRESENT; }

const char* pcon_on_off(bool on) { return on ? "enable" : "disable"; }

// Each round reads the clock, then tests: a true condition ends the wait
// first, a passed deadline next; the pause doubles up to the first value
// of 1000 us or more.
template <typename Cond>
bool pcon_wait(u64 timeout_ns, Cond&& cond)
{
    u64 deadline = zuv_clock_monotonic_ns() + timeout_ns;
    u32 pause = pcon_poll_first_us;
    for (;;) {
        // The clock is sampled before the condition so that a caller delayed past the deadline
        // still gets one test made after it. Sampling afterwards could report a timeout although
        // the condition had become true in the meantime.
        bool expired = zuv_clock_monotonic_ns() > deadline;
        if (cond())
            return true;
        if (expired)
            return false;
        zuv_delay_us(pause, pause);
        if (pause < pcon_poll_double_below_us)
            pause *= 2;
    }
}

// The sink's FRL bandwidth in Gbps from its display information.
int pcon_sink_frl_bw(const drm_kms_connector* connector)
{
    const drm_kms_display_info* info = &connector->display_info;
    // A sink that reports no FRL lanes gives 0 here, which callers take as no FRL support.
    int bw = info->frl_max_lanes * info->frl_gbps_per_lane;
    // Both DSC figures must be nonzero, or their product of 0 would wipe out the plain bandwidth.
    // The DSC limit can only lower the result: 4 lanes at 12 Gbps give 48, and a DSC limit of 4
    // lanes at 10 brings it to 40.
    if (info->dsc_1p2 && info->dsc_frl_max_lanes && info->dsc_frl_gbps_per_lane) {
        int dsc_bw = info->dsc_frl_max_lanes * info->dsc_frl_gbps_per_lane;
        if (dsc_bw < bw)
            bw = dsc_bw;
    }
    return bw;
}

// 0 when the link came up in FRL, else a negative error.
int pcon_frl_try(intel_dp* dp)
{
    vyra_device* dev = pcon_dev(dp);
    dp_aux_channel* aux = &dp->aux;
    // Training starts from cleared FRL settings, so nothing left from an earlier attempt mixes
    // with the values written below.
    int ret = drm_dp_pcon_frl_clear(aux);
    if (ret < 0)
        return ret;
    const int sink_bw = pcon_sink_frl_bw(&dp->connector->base);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "PCON max rate = %d Gbps\n", dp->downstream_limits.frl_bw_max);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Sink max rate from EDID = %d Gbps\n", sink_bw);
    // The slower side decides: a 48 Gbps sink behind a 40 Gbps converter trains for 40. If either
    // side reports 0, the attempt ends before FRL is armed.
    const int bw = sink_bw < dp->downstream_limits.frl_bw_max ? sink_bw : dp->downstream_limits.frl_bw_max;
    if (bw <= 0)
        return -EINVAL;
    ret = drm_dp_pcon_frl_arm(aux, false);
    if (ret < 0)
        return ret;
    // The converter has to report ready after being armed before the rate and mask are written and
    // training is started.
    if (!pcon_wait(pcon_frl_ready_timeout_ns, [aux] { return drm_dp_pcon_frl_ready(aux); }))
        return -ETIMEDOUT;
    // The mask holds just the bit of the chosen rate, for example 0x10 for 40 Gbps.
    const u8 mask = pcon_frl_mask(bw);
    ret = drm_dp_pcon_frl_set_rate(aux, bw, DP_PCON_FRL_MODE_SEQUENTIAL);
    if (ret < 0)
        return ret;
    ret = drm_dp_pcon_frl_set_mask(aux, mask, DP_PCON_FRL_TRAINING_NORMAL);
    if (ret < 0)
        return ret;
    ret = drm_dp_pcon_frl_start(aux);
    if (ret < 0)
        return ret;
    if (!pcon_wait(pcon_link_up_timeout_ns, [aux] { return drm_dp_pcon_hdmi_tx_link_up(aux); }))
        return -ETIMEDOUT;
    // An active HDMI link alone does not prove FRL, so the mode is read as well; 1 means FRL, and
    // the call also fills in the mask of trained rates.
    u8 trained = 0;
    if (drm_dp_pcon_hdmi_link_state(aux, &trained) != 1) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "HDMI couldn't be trained in FRL Mode\n");
        return -EINVAL;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "MAX_FRL_MASK = %u, FRL_TRAINED_MASK = %u\n", mask, trained);
    // The rate recorded is the one the converter reports as trained, not the one requested.
    // Setting is_trained makes later calls of intel_dp_pcon_frl_train return early while it stays
    // set.
    dp->pcon_frl.trained_rate_gbps = pcon_frl_rate_of_mask(trained);
    dp->pcon_frl.is_trained = true;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "FRL trained with : %d Gbps\n", dp->pcon_frl.trained_rate_gbps);
    return 0;
}

u8 pcon_rgb_conversion(intel_dp* dp, const crtc_state* cs)
{
    // The caller still writes this 0, which switches off a conversion set for an earlier mode.
    if (!dp->downstream_limits.can_rgb_to_ycbcr)
        return 0;
    switch (cs->infoframes.vsc.colorimetry) {
    case vsc_bt709_ycc:
    case vsc_xvycc_709:
        return drm_dp_dfp_can_convert_rgb_to_ycbcr(dp->dpcd, dp->branch_port_caps, DP_DS_HDMI_BT709_RGB_YCBCR_CONV)
                   ? pcon_conv_bt709
                   : pcon_conv_bt601;
    case vsc_bt2020_cycc:
    case vsc_bt2020_ycc:
        return drm_dp_dfp_can_convert_rgb_to_ycbcr(dp->dpcd, dp->branch_port_caps, DP_DS_HDMI_BT2020_RGB_YCBCR_CONV)
                   ? pcon_conv_bt2020
                   : pcon_conv_bt601;
    default:
        return pcon_conv_bt601;
    }
}

}  // namespace

// The connector test must come first, since pcon_sink_frl_bw reads through the pointer. A sink
// counts as HDMI 2.1 here when its usable FRL bandwidth is above zero.
bool intel_dp_sink_is_hdmi21(intel_dp* dp) { return dp->connector && pcon_sink_frl_bw(&dp->connector->base) > 0; }

void intel_dp_pcon_mode_setup(intel_dp* dp, const crtc_state* cs)
{
    vyra_device* dev = pcon_dev(dp);
    if (dp->dpcd[DP_DPCD_REV] < pcon_dpcd_rev_13 || !pcon_is_branch(dp))
        return;
    // The write returns the number of bytes transferred, so 1 is success. A failure is only logged
    // and the remaining controls are still written.
    if (drm_dp_aux_write_dpcd_byte(&dp->aux, DP_PROTOCOL_CONVERTER_CONTROL_0, dp->sink_is_hdmi ? 1 : 0) != 1)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Failed to %s protocol converter HDMI mode\n",
                         pcon_on_off(dp->sink_is_hdmi));
    // The converter subsamples only when the source sends 4:4:4 and the converter is able to; in
    // other cases 0 is written to turn the conversion off.
    const bool to_420 = cs->output_format == INTEL_OUTPUT_FORMAT_YCBCR444 && dp->downstream_limits.can_444_to_420;
    if (drm_dp_aux_write_dpcd_byte(&dp->aux, DP_PROTOCOL_CONVERTER_CONTROL_1, to_420 ? 1 : 0) != 1)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Failed to %s protocol converter YCbCr 4:2:0 conversion mode\n",
                         pcon_on_off(dp->downstream_limits.can_444_to_420));
    const u8 conversion = pcon_rgb_conversion(dp, cs);
    if (drm_dp_pcon_colour_convert_set(&dp->aux, conversion) < 0)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Failed to %s protocol converter RGB->YCbCr conversion mode\n",
                         pcon_on_off(conversion != 0));
}

void intel_dp_pcon_frl_train(intel_dp* dp, const crtc_state*)
{
    vyra_device* dev = pcon_dev(dp);
    // The intel_dp_sink_is_hdmi21 test also guarantees a non-null connector, which pcon_frl_try
    // dereferences without checking.
    if (!(dp->branch_port_caps[2] & DP_DS_HDMI_SRC_CTL_FRL) || !pcon_is_branch(dp) || !dp->sink_is_hdmi ||
        !intel_dp_sink_is_hdmi21(dp) || dp->pcon_frl.is_trained)
        return;
    if (pcon_frl_try(dp) == 0) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "FRL training Completed\n");
        return;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Couldn't set FRL mode, continuing with TMDS mode\n");
    // The attempt may have stopped at any step, so the FRL settings are cleared before the mode is
    // read back. Mode 0 is TMDS; a negative read error also ends in the message below.
    int cleared = drm_dp_pcon_frl_clear(&dp->aux);
    int mode = drm_dp_pcon_hdmi_link_state(&dp->aux, nullptr);
    if (cleared < 0 || mode != 0)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Issue with PCON, cannot set TMDS mode\n");
}

void intel_dp_pcon_dsc_setup(intel_dp* dp, const crtc_state* cs)
{
    vyra_device* dev = pcon_dev(dp);
    if (!pcon_is_branch(dp) || !dp->sink_is_hdmi || !dp->connector || !intel_dp_sink_is_hdmi21(dp))
        return;
    const drm_kms_display_info* info = &dp->connector->base.display_info;
    // Both ends need DSC 1.2: the sink to decode the stream and the converter to encode it.
    if (!info->dsc_1p2 || !drm_dp_pcon_dsc_v12(dp->pcon_dsc_caps))
        return;
    const drm_kms_mode* mode = &cs->hw.adjusted_mode;
    // The parameters build on each other: height, then slice count, then the width from that
    // count, then bits per pixel from both. A 0 from any pick leaves without loading parameters.
    const int slice_height = intel_hdmi_dsc_pick_slice_height(mode->vdisplay);
    if (!slice_height)
        return;
    const int slices = intel_hdmi_dsc_pick_slice_count(cs, drm_dp_pcon_dsc_slice_limit(dp->pcon_dsc_caps),
                                                       drm_dp_pcon_dsc_slice_width_limit(dp->pcon_dsc_caps),
                                                       info->dsc_max_slices, info->dsc_clk_per_slice_mhz);
    if (!slices)
        return;
    // Rounded up so that the slices cover the whole line: 1366 pixels in 4 slices give 342 each,
    // 1368 in total, where rounding down would leave 2 pixels uncovered.
    const int slice_width = (mode->hdisplay + slices - 1) / slices;
    const int bpp = intel_hdmi_dsc_pick_bpp(drm_dp_pcon_dsc_bpp_step(dp->pcon_dsc_caps), slice_width, slices,
                                            cs->output_format, info->dsc_all_bpp,
                                            info->dsc_total_chunk_kbytes * 1024);
    if (!bpp)
        return;
    // Each value is stored low byte first: a slice width of 480 (0x1e0) becomes 0xe0, 0x01. Bits
    // per pixel is a 10-bit value, so only its top two bits go into the last byte.
    const u8 params[6] = {
        static_cast<u8>(slice_height & 0xff), static_cast<u8>(slice_height >> 8),
        static_cast<u8>(slice_width & 0xff),  static_cast<u8>(slice_width >> 8),
        static_cast<u8>(bpp & 0xff),          static_cast<u8>((bpp >> 8) & 0x3),
    };
    if (drm_dp_pcon_pps_params_load(&dp->aux, params) < 0)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Failed to set pcon DSC\n");
}

}  // namespace vmod
