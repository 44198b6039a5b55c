// DisplayPort mode validation and the link configuration of a mode set:
// output format, bpp, link rate and lanes, compression (slices and
// compressed bpp within what link, line buffers and sink allow), FEC, the
// eDP multi-SST split, M/N and the secondary data packets.
#include "drivers/gpu/drm/vyra/display/intel_dp_modes.h"

#include "drivers/gpu/drm/vyra/display/g4x_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_drrs.h"
#include "drivers/gpu/drm/vyra/display/intel_psr.h"
#include "drivers/gpu/drm/vyra/display/intel_vrr.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_sdp.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"
#include "drivers/gpu/drm/vyra/display/intel_link_m_n.h"
#include "drivers/gpu/drm/vyra/display/intel_panel.h"
#include "drivers/gpu/drm/vyra/display/intel_vdsc.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_dsc.h>
#include <drm/drm_edid_caps.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// Two jobs share the helpers here: filtering the modes a connector offers, and filling in a crtc
// state for a mode set. The mode set picks the output format and panel timings, then searches bpp,
// rate and lanes within a set of limits, and falls back to compression when nothing fits. Colour
// range, splitter, M/N and packet choices follow, because they read the bpp, clock and lanes
// settled before them. The filter applies similar joiner, compression and bandwidth tests without
// a crtc state, so a rule changed on one path usually needs the same change on the other.
constexpr int dp_bigjoiner_min_width = 5121;  // wider modes need two pipes
// Used by intel_dp_connector_check_mode as the lowest accepted mode clock in kHz, for compressed
// and uncompressed modes alike.
constexpr int dp_dsc_min_clock = 10000;
constexpr int dp_dsc_rc_model_size = 8192;
// Up to this clock intel_dp_dsc_slice_count reckons with 340000 kHz per slice, above it with
// 400000. The switch point is exactly eight slices at the lower figure.
constexpr int dp_dsc_max_small_slice_clock = 2720000;
constexpr int dp_dsc_slice_clock_low = 340000;
constexpr int dp_dsc_slice_clock_high = 400000;
constexpr int dp_dsc_min_sink_slice_width = 2560;
constexpr int dp_dsc_slice_width_unit = 320;
// Must stay in ascending order: intel_dp_dsc_output_bpp keeps the last entry that fits, so that
// entry has to be the largest.
constexpr u16 dp_dsc_valid_bpp[] = {6, 8, 10, 12, 15};
constexpr int dp_dsc_min_bpp = 6;

// Line buffer depths by the sink's code; 0 is invalid.
constexpr u8 dp_dsc_line_buf_depth[] = {9, 10, 11, 12, 13, 14, 15, 16, 8};

// Returns null while the connector has no encoder. intel_dp_connector_check_mode turns that into
// MODE_ERROR, and intel_dp_pick_output_format just skips its converter cases.
intel_dp* dp_of_connector(drm_kms_connector* connector)
{
    intel_encoder* encoder = to_driver_connector(connector)->encoder;
    digital_port* port = encoder ? intel_encoder_to_dig_port(encoder) : nullptr;
    return port ? &port->dp : nullptr;
}

intel_dp* dp_of_encoder(intel_encoder* encoder) { return &intel_encoder_to_dig_port(encoder)->dp; }

bool dp_bigjoiner_possible(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    // A multi-SST panel already has its picture split over several links, so joining pipes is
    // ruled out whatever the display version.
    if (dp->mso_links)
        return false;
    return DISPLAY_VER(dev) >= 12 || (DISPLAY_VER(dev) == 11 && dp_to_dig_port(dp)->encoder.port != PORT_A);
}

bool dp_needs_bigjoiner(intel_dp* dp, int width, int clock)
{
    if (!dp_bigjoiner_possible(dp))
        return false;
    // Either reason is enough: a dot clock above what one pipe can do, or a line of 5121 pixels or
    // more. A width of 5120 still fits one pipe, which matches the "> 5120" test in
    // intel_dp_connector_check_mode.
    return clock > static_cast<int>(dp_to_device(dp)->max_dotclock_khz) || width >= dp_bigjoiner_min_width;
}

bool dp_sink_supports_dsc(intel_dp* dp) { return dp->dsc_caps[0] & DP_DSC_DECOMPRESSION_IS_SUPPORTED; }
bool dp_sink_supports_fec(intel_dp* dp) { return dp->fec_caps & DP_FEC_CAPABLE; }

// The eDP sink's highest compressed bpp (whole bits), 0 when none.
int dp_edp_dsc_max_bpp(intel_dp* dp) { return dp->dsc_caps[DP_DSC_MAX_BITS_PER_PIXEL_LOW] >> 4; }

// Bits per pixel on the link at the lowest colour depth: 6 bits x 3 = 18 for RGB, 8 x 3 = 24 for
// 4:4:4, and half of that, 12, for 4:2:0. The 4:2:0 saving is already in the result, so it must
// not go through dp_link_bpp as well.
int dp_lowest_mode_bpp(intel_output_format format)
{
    switch (format) {
    case INTEL_OUTPUT_FORMAT_YCBCR444:
        return 24;
    case INTEL_OUTPUT_FORMAT_YCBCR420:
        return 12;
    default:
        return 18;
    }
}

int dp_link_bpp(int bpp, intel_output_format format)
{
    // The pipe bpp counts three full components, but 4:2:0 carries half as much data: a pipe bpp
    // of 24 takes 12 on the link.
    return format == INTEL_OUTPUT_FORMAT_YCBCR420 ? bpp / 2 : bpp;
}

// The downstream converter's limits for a mode.
drm_mode_status dp_downstream_mode_check(intel_dp* dp, const drm_kms_mode* mode, int target_clock,
                                         intel_output_format format, bool ycbcr420_only)
{
    const auto& lim = dp->downstream_limits;
    if (lim.frl_bw_max) {
        // kHz times bits per pixel gives kbit/s, hence the factor of 1000000 on a limit held in
        // Gbit/s. For example 594000 x 24 = 14256000, which fits a limit of 40 (40000000). The
        // product is taken in 64 bits because it can exceed an int. A converter with this limit
        // skips the dot clock and TMDS checks below.
        const u64 need = static_cast<u64>(target_clock) * static_cast<u64>(dp_lowest_mode_bpp(format));
        return need > static_cast<u64>(lim.frl_bw_max) * 1000000u ? MODE_CLOCK_HIGH : MODE_OK;
    }
    // For this limit and the TMDS ones below, zero means the converter reported none, so the check
    // is skipped.
    if (lim.dot_clock_max && target_clock > lim.dot_clock_max)
        return MODE_CLOCK_HIGH;
    // 4:2:0 halves the TMDS clock, so a 594000 kHz mode is measured against the limits as 297000.
    const int tmds_clock = ycbcr420_only ? target_clock / 2 : target_clock;
    if (lim.tmds_clock_min && tmds_clock < lim.tmds_clock_min)
        return MODE_CLOCK_LOW;
    if (lim.tmds_clock_max && tmds_clock > lim.tmds_clock_max)
        return MODE_CLOCK_HIGH;
    return MODE_OK;
}

// Whether the converter makes 4:2:0 of 4:4:4 for this state.
bool dp_downstream_makes_420(intel_dp* dp, const crtc_state* cs)
{
    return cs->output_format == INTEL_OUTPUT_FORMAT_YCBCR444 && dp->downstream_limits.can_444_to_420;
}

// The highest bpp for the state, from the pipe bpp and the downstream
// limits.
int dp_max_bpp(intel_dp* dp, crtc_state* cs)
{
    vyra_device* dev = dp_to_device(dp);
    int bpc = cs->pipe_bpp / 3;
    const auto& lim = dp->downstream_limits;
    if (lim.bpc_max && lim.bpc_max < bpc)
        bpc = lim.bpc_max;

    if (lim.tmds_clock_min) {
        const bool ycbcr420 = cs->output_format == INTEL_OUTPUT_FORMAT_YCBCR420 || dp_downstream_makes_420(dp, cs);
        const int clock = cs->hw.adjusted_mode.crtc_clock;
        // 8 is the floor: it stands when no deeper colour passes the loop, and also when the
        // starting bpc is below 10 and the loop never runs.
        int pick = 8;
        for (int b = bpc; b >= 10; b -= 2) {
            if (!intel_hdmi_bpc_usable(cs, b, dp->sink_is_hdmi, ycbcr420))
                continue;
            // The TMDS clock grows with colour depth relative to 8 bpc. At 297000 kHz, 12 bpc
            // needs 445500 and 10 bpc needs 371250, so a converter limited to 300000 ends up with
            // 8. Going downwards makes the first hit the deepest usable depth.
            int tmds = clock * b / 8;
            if (ycbcr420)
                tmds /= 2;
            if (tmds < lim.tmds_clock_min || (lim.tmds_clock_max && tmds > lim.tmds_clock_max))
                continue;
            pick = b;
            break;
        }
        bpc = pick;
    }

    int bpp = bpc * 3;
    if (intel_dp_is_edp(dp)) {
        const int vbt_bpp = dev->vbt.edp.bpp;
        // The BIOS value counts only when the display info gives no colour depth of its own, and
        // it can only lower the result.
        if (dp->connector && dp->connector->base.display_info.bits_per_colour == 0 && vbt_bpp && vbt_bpp < bpp) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "clamping bpp for eDP panel to BIOS-provided %i\n", vbt_bpp);
            bpp = vbt_bpp;
        }
    }
    return bpp;
}

// The uncompressed search: highest bpp first, then lowest rate, then
// fewest lanes. 0 with lane count, port clock and pipe bpp set, or -EINVAL.
int dp_search_link_config(intel_dp* dp, crtc_state* cs, const link_config_limits* limits)
{
    const int clock = cs->hw.adjusted_mode.crtc_clock;
    // A step of 6 is two bits less for each of three components, so limits of 30 and 18 try 30, 24
    // and 18. Colour depth is given up last: every rate and lane count is tried before bpp drops.
    for (int bpp = limits->max_bpp; bpp >= limits->min_bpp; bpp -= 6) {
        const int need = intel_dp_bandwidth_needed(clock, dp_link_bpp(bpp, cs->output_format));
        for (int i = limits->min_rate_index; i <= limits->max_rate_index; i++) {
            // Doubling visits 1, 2 and 4, the lane counts DisplayPort allows.
            for (int lanes = limits->min_lanes; lanes <= limits->max_lanes; lanes <<= 1) {
                if (need > intel_dp_link_capacity(dp->common_rates[i], lanes))
                    continue;
                // The crtc state is written only on success. After -EINVAL the earlier pipe bpp,
                // clock and lanes are still in place.
                cs->pipe_bpp = bpp;
                cs->port_clock = dp->common_rates[i];
                cs->lane_count = static_cast<u8>(lanes);
                return 0;
            }
        }
    }
    return -EINVAL;
}

int dp_dsc_sink_line_buf_depth(intel_dp* dp)
{
    // The low four bits index the table, so code 0 means 9 bits and code 8 means 8 bits. Codes 9
    // to 15 lie past its end and give 0, which dp_dsc_compute_params rejects.
    const u8 code = dp->dsc_caps[DP_DSC_LINE_BUF_BIT_DEPTH] & 0xf;
    return code < array_count(dp_dsc_line_buf_depth) ? dp_dsc_line_buf_depth[code] : 0;
}

// The sink-dependent part of the stream configuration and its rate
// control.
int dp_dsc_compute_params(intel_encoder* encoder, crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dp* dp = dp_of_encoder(encoder);
    dsc_stream_config* c = &cs->dsc.config;
    const int height = cs->hw.adjusted_mode.crtc_vdisplay;

    c->rc_model_size = dp_dsc_rc_model_size;
    c->slice_count = cs->dsc.slice_count;
    // Takes the tallest of 8, 4 or 2 lines that divides the picture height, with 2 as the
    // fallback: 1080 lines give 8, 1050 lines give 2.
    c->slice_height = static_cast<u16>(height % 8 == 0 ? 8 : height % 4 == 0 ? 4 : 2);

    int ret = intel_vdsc_compute_rc_params(encoder, cs);
    if (ret)
        return ret;

    const u8 rev = dp->dsc_caps[DP_DSC_REV];
    c->dsc_version_major = rev & 0xf;
    c->dsc_version_minor = (rev >> 4) ? 1 : 0;
    c->convert_rgb = dp->dsc_caps[DP_DSC_DEC_COLOR_FORMAT_CAP] & DP_DSC_RGB;

    int depth = dp_dsc_sink_line_buf_depth(dp);
    if (!depth) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "DSC Sink Line Buffer Depth invalid\n");
        return -EINVAL;
    }
    if (c->dsc_version_minor == 2)
        c->line_buf_depth = depth == 16 ? 0 : static_cast<u8>(depth);
    else
        c->line_buf_depth = static_cast<u8>(depth > 13 ? 13 : depth);
    c->block_pred_enable = dp->dsc_caps[DP_DSC_BLK_PREDICTION_SUPPORT] & DP_DSC_BLK_PREDICTION_IS_SUPPORTED;
    // Has to come last, since it derives the remaining rate control values from the fields filled
    // in above.
    return drm_dsc_calc_rc_params(c);
}

int dp_dsc_compute_config(intel_dp* dp, crtc_state* cs, drm_kms_connector_state* conn_state,
                          const link_config_limits* limits)
{
    vyra_device* dev = dp_to_device(dp);
    digital_port* port = dp_to_dig_port(dp);
    const drm_kms_mode* mode = &cs->hw.adjusted_mode;
    const bool edp = intel_dp_is_edp(dp);

    // Compression on an external link is allowed only together with FEC, so FEC is decided first
    // and its absence ends the attempt. eDP is exempt. On version 11, transcoder A does not get
    // FEC here.
    if (!edp && (DISPLAY_VER(dev) >= 12 || (DISPLAY_VER(dev) == 11 && cs->cpu_transcoder != TRANSCODER_A)))
        cs->fec_enable = dp_sink_supports_fec(dp);
    if (!edp && !cs->fec_enable)
        return -EINVAL;
    if (!intel_vdsc_usable_on_crtc(cs) || !dp_sink_supports_dsc(dp))
        return -EINVAL;

    const int input_bpp = intel_dp_dsc_input_bpp(dp, conn_state->max_requested_bpc);
    // 24 is 8 bits for each of three components. This also catches the 0 that
    // intel_dp_dsc_input_bpp returns when the sink lists no depth within the limit.
    if (input_bpp < 24) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "No DSC support for less than 8bpc\n");
        return -EINVAL;
    }
    cs->pipe_bpp = input_bpp;
    // No search is done for compressed modes: the highest rate and lane count in the limits are
    // taken, which leaves the most room for compressed bpp. This replaces whatever
    // dp_search_link_config stored.
    cs->port_clock = dp->common_rates[limits->max_rate_index];
    cs->lane_count = static_cast<u8>(limits->max_lanes);

    if (edp) {
        const int sink_bpp = dp_edp_dsc_max_bpp(dp);
        cs->dsc.compressed_bpp = static_cast<u16>(input_bpp < sink_bpp ? input_bpp : sink_bpp);
        cs->dsc.slice_count = drm_dp_dsc_max_slices_supported(dp->dsc_caps, true);
        if (!cs->dsc.slice_count) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Unsupported Slice Count %d\n", cs->dsc.slice_count);
            return -EINVAL;
        }
    } else {
        // The result comes in sixteenths of a bit, so it is divided back to whole bits: 240
        // becomes 15. A result of 0 means no compressed bpp fits and is refused below.
        const int out = intel_dp_dsc_output_bpp(dev, cs->port_clock, cs->lane_count, mode->crtc_clock,
                                                mode->crtc_hdisplay, cs->bigjoiner, input_bpp) / 16;
        const u8 slices = intel_dp_dsc_slice_count(dp, mode->crtc_clock, mode->crtc_hdisplay, cs->bigjoiner);
        if (!out || !slices) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Compressed BPP/Slice Count not supported\n");
            return -EINVAL;
        }
        cs->dsc.compressed_bpp = static_cast<u16>(input_bpp < out ? input_bpp : out);
        cs->dsc.slice_count = slices;
    }

    // An override applies only from 8 up to just below the input bpp. Zero means no override, and
    // another value such as 5 is logged while the computed bpp stays.
    if (dp->dsc_force_bpp >= 8 && dp->dsc_force_bpp < input_bpp) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "DSC BPP forced to %d", dp->dsc_force_bpp);
        cs->dsc.compressed_bpp = static_cast<u16>(dp->dsc_force_bpp);
    } else if (dp->dsc_force_bpp) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Invalid DSC BPP %d", dp->dsc_force_bpp);
    }

    // One engine cannot compress faster than the CD clock.
    if (mode->crtc_clock > static_cast<int>(dev->max_cdclk_khz) || cs->bigjoiner) {
        // Each of the two engines needs at least one slice of its own, so a single-slice stream
        // cannot be split.
        if (cs->dsc.slice_count < 2) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Cannot split stream to use 2 VDSC instances\n");
            return -EINVAL;
        }
        cs->dsc.dsc_split = true;
    }

    int ret = dp_dsc_compute_params(&port->encoder, cs);
    if (ret) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                         "Cannot compute valid DSC parameters for Input Bpp = %d Compressed BPP = %d\n",
                         cs->pipe_bpp, cs->dsc.compressed_bpp);
        return ret;
    }
    // Set only after all checks have passed. Later steps use this flag to choose between
    // compressed and plain bpp, so it must not be set on a path that fails.
    cs->dsc.compression_enable = true;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                     "DP DSC computed with Input Bpp = %d Compressed Bpp = %d Slice Count = %d\n", cs->pipe_bpp,
                     cs->dsc.compressed_bpp, cs->dsc.slice_count);
    return 0;
}

// Step 6 onwards of the computation: limits, search, compression.
int dp_compute_link_config(intel_encoder* encoder, crtc_state* cs, drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dp* dp = dp_of_encoder(encoder);
    const drm_kms_mode* mode = &cs->hw.adjusted_mode;
    link_config_limits limits;

    // Drops common rates above the current limit from the top of the list, which relies on
    // ascending order. With 162000, 270000 and 540000 and a limit of 270000, last becomes 1. It
    // ends at -1 when no rate is left, and that case is refused before the search.
    int last = dp->num_common_rates - 1;
    while (last >= 0 && dp->common_rates[last] > dp->rate_limit)
        last--;
    vyra_warn_on(dev, last + 1 <= 0, "drm_WARN_ON(common_len <= 0)");
    limits.min_rate_index = 0;
    limits.max_rate_index = last;
    limits.min_lanes = 1;
    limits.max_lanes = intel_dp_max_lanes_allowed(dp);
    limits.min_bpp = intel_dp_lowest_bpp(cs->output_format);
    limits.max_bpp = dp_max_bpp(dp, cs);

    // Pins the link to its highest rate and lane count by raising the minimums, so the search can
    // then vary only the bpp.
    if (dp->edp_max_params) {
        limits.min_rate_index = limits.max_rate_index;
        limits.min_lanes = limits.max_lanes;
    }
    // Runs after the normal limits are complete because a test request overwrites them.
    intel_dp_apply_test_limits(dp, cs, &limits);

    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                     "DP link computation with max lane count %i max rate %d max bpp %d pixel clock %iKHz\n",
                     limits.max_lanes, limits.max_rate_index >= 0 ? dp->common_rates[limits.max_rate_index] : 0,
                     limits.max_bpp, mode->crtc_clock);

    // Must be decided before compression is computed: the compressed bpp, the slice count and the
    // engine split all read this flag.
    if (dp_needs_bigjoiner(dp, mode->crtc_hdisplay, mode->crtc_clock))
        cs->bigjoiner = true;

    // Without a usable rate nothing fits; compression needs one too.
    if (limits.max_rate_index < 0)
        return -EINVAL;

    int ret = dp_search_link_config(dp, cs, &limits);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Force DSC en = %d\n", dp->dsc_force);
    // Compression is tried when nothing fits uncompressed, when it is forced, or when pipes are
    // joined on version 12 and older. In the last two cases it replaces a search result that was
    // usable, and its failure fails the whole mode set.
    if (ret || dp->dsc_force || (DISPLAY_VER(dev) <= 12 && cs->bigjoiner)) {
        ret = dp_dsc_compute_config(dp, cs, conn_state, &limits);
        if (ret < 0)
            return ret;
    }

    if (cs->dsc.compression_enable)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                         "DP lane count %d clock %d Input bpp %d Compressed bpp %d\n", cs->lane_count,
                         cs->port_clock, cs->pipe_bpp, cs->dsc.compressed_bpp);
    else
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "DP lane count %d clock %d bpp %d\n", cs->lane_count,
                         cs->port_clock, cs->pipe_bpp);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "DP link rate required %i available %i\n",
                     intel_dp_bandwidth_needed(mode->crtc_clock, dp_link_bpp(cs->pipe_bpp, cs->output_format)),
                     intel_dp_link_capacity(cs->port_clock, cs->lane_count));
    return 0;
}

// Turns the full timings into those of one link segment. With two links and no overlap, a width of
// 3840 becomes 1920 and a clock of 600000 becomes 300000. It changes the adjusted mode in place,
// so it must run once, after the link search has used the full width and clock. A link count of
// zero leaves everything untouched.
void dp_compute_splitter(intel_dp* dp, crtc_state* cs)
{
    vyra_device* dev = dp_to_device(dp);
    drm_kms_mode* m = &cs->hw.adjusted_mode;
    const int n = dp->mso_links;
    const int overlap = dp->mso_overlap;
    if (!n)
        return;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "MSO link count %d, pixel overlap %d\n", n, overlap);
    cs->splitter.enable = true;
    cs->splitter.link_count = static_cast<u8>(n);
    cs->splitter.pixel_overlap = static_cast<u8>(overlap);
    m->crtc_hdisplay = static_cast<u16>(m->crtc_hdisplay / n + overlap);
    m->crtc_hblank_start = static_cast<u16>(m->crtc_hblank_start / n + overlap);
    m->crtc_hblank_end = static_cast<u16>(m->crtc_hblank_end / n + overlap);
    m->crtc_hsync_start = static_cast<u16>(m->crtc_hsync_start / n + overlap);
    m->crtc_hsync_end = static_cast<u16>(m->crtc_hsync_end / n + overlap);
    m->crtc_htotal = static_cast<u16>(m->crtc_htotal / n + overlap);
    m->crtc_clock /= n;
}

}  // namespace

// RGB is the answer unless the mode can only be shown as 4:2:0 and the connector allows that. Even
// then conversion is left to the downstream device where possible: it gets RGB if it can do both
// steps, or 4:4:4 if it can only reduce to 4:2:0. Only without such a converter does the source
// send 4:2:0 itself.
intel_output_format intel_dp_pick_output_format(drm_kms_connector* connector, const drm_kms_mode* mode)
{
    intel_dp* dp = dp_of_connector(connector);
    if (!connector->ycbcr_420_allowed || !drm_mode_ycbcr420_only(&connector->display_info, mode))
        return INTEL_OUTPUT_FORMAT_RGB;
    if (dp && dp->downstream_limits.can_rgb_to_ycbcr && dp->downstream_limits.can_444_to_420)
        return INTEL_OUTPUT_FORMAT_RGB;
    if (dp && dp->downstream_limits.can_444_to_420)
        return INTEL_OUTPUT_FORMAT_YCBCR444;
    return INTEL_OUTPUT_FORMAT_YCBCR420;
}

int intel_dp_dsc_input_bpp(intel_dp* dp, int max_req_bpc)
{
    vyra_device* dev = dp_to_device(dp);
    // The source side is capped at 12 bpc from version 12 on and at 10 before. With a sink list of
    // 12, 10, 8 and a request of 10, the first entry within the limit is 10 and the result is 30.
    const int cap = DISPLAY_VER(dev) >= 12 ? 12 : 10;
    const int limit = max_req_bpc < cap ? max_req_bpc : cap;
    u8 list[3];
    const int n = drm_dp_dsc_input_bpc_list(dp->dsc_caps, list);
    for (int i = 0; i < n; i++)
        if (list[i] <= limit)
            return 3 * list[i];
    return 0;
}

// Gives the highest compressed bpp in sixteenths, or 0 when none is usable. Take rate 810000, 4
// lanes, an FEC-adjusted clock of 600000, width 3840 and pipe bpp 30: the link allows 25920000 /
// 600000 = 43, and the joiner allows 61440 / 3840 = 16 from version 11 on. Version 13 then returns
// 16 x 16 = 256, while version 12 drops to the listed value 15 and returns 240.
u16 intel_dp_dsc_output_bpp(vyra_device* dev, int link_rate, int lanes, int mode_clock, int mode_width,
                            bool bigjoiner, int pipe_bpp)
{
    // The FEC overhead is charged to the pixel clock rather than taken off the link rate. The zero
    // test also protects the divisions below.
    const u32 fec_clock = static_cast<u32>(intel_dp_fec_adjusted_clock(mode_clock));
    if (!fec_clock || mode_width <= 0)
        return 0;
    u32 bpp = static_cast<u32>(static_cast<u64>(link_rate) * static_cast<u64>(lanes) * 8u / fec_clock);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Max link bpp: %u\n", bpp);

    u32 small_joiner = (DISPLAY_VER(dev) >= 11 ? 61440u : 49152u) / static_cast<u32>(mode_width);
    if (bigjoiner) {
        // With joined pipes each one handles half of the line, so the width-based limit doubles:
        // 7680 pixels give 8, then 16. The CD clock adds a second limit that applies only in this
        // case.
        small_joiner *= 2;
        const u32 big = static_cast<u32>(static_cast<u64>(dev->max_cdclk_khz) * 48u / fec_clock);
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Max big joiner bpp: %u\n", big);
        bpp = bpp < big ? bpp : big;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Max small joiner bpp: %u\n", small_joiner);
    bpp = bpp < small_joiner ? bpp : small_joiner;

    if (bpp < static_cast<u32>(dp_dsc_min_bpp)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Unsupported BPP %u, min %u\n", bpp, dp_dsc_min_bpp);
        return 0;
    }
    if (DISPLAY_VER(dev) >= 13) {
        // Keeps the result at least one bit below the pipe bpp, so the stream really shrinks. A
        // pipe bpp of 0 or 1 gives 0, which callers read as unsupported.
        const u32 below_pipe = pipe_bpp > 1 ? static_cast<u32>(pipe_bpp - 1) : 0;
        return static_cast<u16>((bpp < below_pipe ? bpp : below_pipe) * 16);
    }
    u16 pick = 0;
    for (u16 valid : dp_dsc_valid_bpp)
        if (valid <= bpp)
            pick = valid;
    return static_cast<u16>(pick * 16);
}

// The slice count must satisfy both the clock and the sink's widest slice. For 594000 kHz and 3840
// pixels with a sink limit of 2560, the clock needs 2 and the width needs 2, so 2 is returned if
// the sink supports it. A result of 0 means no count works.
u8 intel_dp_dsc_slice_count(intel_dp* dp, int mode_clock, int mode_width, bool bigjoiner)
{
    vyra_device* dev = dp_to_device(dp);
    int min_slices = mode_clock <= dp_dsc_max_small_slice_clock
                         ? (mode_clock + dp_dsc_slice_clock_low - 1) / dp_dsc_slice_clock_low
                         : (mode_clock + dp_dsc_slice_clock_high - 1) / dp_dsc_slice_clock_high;

    const int max_width = dp->dsc_caps[DP_DSC_MAX_SLICE_WIDTH] * dp_dsc_slice_width_unit;
    if (max_width < dp_dsc_min_sink_slice_width) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Unsupported slice width %d by DP DSC Sink device\n",
                         max_width);
        return 0;
    }
    const int by_width = (mode_width + max_width - 1) / max_width;
    if (by_width > min_slices)
        min_slices = by_width;

    const int sink_max = drm_dp_dsc_max_slices_supported(dp->dsc_caps, false);
    constexpr int slice_steps[] = {1, 2, 4};
    for (int base : slice_steps) {
        const int count = bigjoiner ? base * 2 : base;
        // Counts only grow from here, so once one exceeds the sink's maximum no later one can fit.
        if (count > sink_max)
            break;
        // The count covers both joined pipes, and dp_dsc_compute_config splits the stream over two
        // engines whenever pipes are joined. Four slices give each of the four engines one, so a
        // count of 2 is passed over.
        if (bigjoiner && count < 4)
            continue;
        if (count >= min_slices)
            return static_cast<u8>(count);
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Unsupported Slice Count %d\n", min_slices);
    return 0;
}

void intel_dp_sink_dsc_switch(intel_dp* dp, const crtc_state* cstate, bool enable)
{
    // A state without compression causes no AUX traffic, for enable and disable alike. A failed
    // write is only logged, so callers get no sign of it.
    if (!cstate->dsc.compression_enable)
        return;
    if (drm_dp_aux_write_dpcd_byte(&dp->aux, DP_DSC_ENABLE, enable ? 1 : 0) < 0)
        drm_device_debug(&dp_to_device(dp)->drm, DRM_DBG_CAT_KMS, "Failed to %s sink decompression state\n",
                         enable ? "enable" : "disable");
}

drm_mode_status intel_dp_connector_check_mode(drm_kms_connector* connector, drm_kms_mode* mode)
{
    intel_dp* dp = dp_of_connector(connector);
    if (!dp)
        return MODE_ERROR;
    vyra_device* dev = dp_to_device(dp);

    if (mode->flags & DRM_MODE_FLAG_DBLSCAN)
        return MODE_NO_DBLESCAN;
    if (mode->flags & DRM_MODE_FLAG_DBLCLK)
        return MODE_H_ILLEGAL;

    // For a panel with a fixed mode, the later clock and bandwidth checks use the panel's own
    // clock, since compute replaces the requested timings with the fixed ones. The resolution has
    // to match that mode exactly.
    int target_clock = mode->clock;
    const drm_kms_mode* fixed = intel_dp_is_edp(dp) ? intel_connector_panel_fixed_mode(connector) : nullptr;
    if (fixed) {
        if (mode->hdisplay != fixed->hdisplay || mode->vdisplay != fixed->vdisplay)
            return MODE_PANEL;
        target_clock = fixed->clock;
    }
    if (mode->clock < dp_dsc_min_clock)
        return MODE_CLOCK_LOW;

    int max_dotclk = static_cast<int>(dev->max_dotclock_khz);
    bool bigjoiner = false;
    // Joining two pipes doubles the dot clock limit. If joining is impossible the limit stays, so
    // a mode with too high a clock is refused here, while one that is only wide goes on to the
    // later checks.
    if (target_clock > max_dotclk || mode->hdisplay > 5120) {
        bigjoiner = dp_bigjoiner_possible(dp);
        if (bigjoiner)
            max_dotclk *= 2;
        if (target_clock > max_dotclk)
            return MODE_CLOCK_HIGH;
    }

    const int max_rate = intel_dp_highest_usable_rate(dp);
    const int max_lanes = intel_dp_max_lanes_allowed(dp);
    const intel_output_format format = intel_dp_pick_output_format(connector, mode);

    if (mode->hdisplay == 4096 && !INTEL_INFO(dev)->display.has_ddi)
        return MODE_H_ILLEGAL;

    bool dsc = false;
    if (DISPLAY_VER(dev) >= 10 && dp_sink_supports_dsc(dp)) {
        // 0xff lifts any limit from the user's requested depth, because the question is only
        // whether the sink can do the mode at all.
        const int input_bpp = intel_dp_dsc_input_bpp(dp, 0xff);
        int out_bpp = 0;
        int slices = 0;
        if (intel_dp_is_edp(dp)) {
            out_bpp = dp_edp_dsc_max_bpp(dp);
            slices = drm_dp_dsc_max_slices_supported(dp->dsc_caps, true);
        } else if (dp_sink_supports_fec(dp)) {
            out_bpp = intel_dp_dsc_output_bpp(dev, max_rate, max_lanes, target_clock, mode->hdisplay, bigjoiner,
                                              input_bpp) / 16;
            slices = intel_dp_dsc_slice_count(dp, target_clock, mode->hdisplay, bigjoiner);
        }
        // Both a compressed bpp and a slice count are needed. They stay 0 for an external sink
        // without FEC, so such a sink is judged on uncompressed bandwidth alone.
        dsc = out_bpp && slices;
    }

    // Mirrors dp_compute_link_config, which insists on compression for joined pipes up to version
    // 12. Without this check a mode could be offered and then fail at mode set.
    if (DISPLAY_VER(dev) <= 12 && bigjoiner && !dsc)
        return MODE_CLOCK_HIGH;
    // Measured at the lowest bpp of the format, because a mode is worth offering if it fits at any
    // depth; the mode set later looks for the best one.
    if (!dsc && intel_dp_bandwidth_needed(target_clock, dp_lowest_mode_bpp(format)) >
                    intel_dp_link_capacity(max_rate, max_lanes))
        return MODE_CLOCK_HIGH;

    const drm_mode_status status = dp_downstream_mode_check(dp, mode, target_clock, format,
                                                            drm_mode_ycbcr420_only(&connector->display_info, mode));
    if (status != MODE_OK)
        return status;
    return intel_mode_check_plane_size_limit(dev, mode, bigjoiner ? 1 : 0);
}

void intel_dp_apply_test_limits(intel_dp* dp, crtc_state* cstate, link_config_limits* limits)
{
    vyra_device* dev = dp_to_device(dp);
    const dp_test_request* req = &dp->test_request;
    if (!req->test_active)
        return;
    // Minimum and maximum are set to the same value, leaving the search one depth to try: a
    // request for 6 bpc gives 18. Dithering is turned off at that depth.
    if (req->bpc) {
        const int bpp = req->bpc * 3;
        limits->min_bpp = limits->max_bpp = bpp;
        cstate->pipe_bpp = bpp;
        if (bpp == 18)
            cstate->dithering_off = true;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Setting pipe_bpp to %d\n", bpp);
    }
    // Rate and lanes are honoured only within the present link limits, and a lane count of 0 is
    // ignored. If the requested rate is not among the common ones, the lanes are still pinned but
    // the rate range stays as it was.
    if (req->test_type == DP_TEST_TYPE_LINK_TRAINING && req->test_link_rate <= dp->rate_limit &&
        req->test_lane_count && req->test_lane_count <= dp->lane_limit) {
        limits->min_lanes = limits->max_lanes = req->test_lane_count;
        for (int i = 0; i < dp->num_common_rates; i++) {
            if (dp->common_rates[i] == req->test_link_rate) {
                limits->min_rate_index = limits->max_rate_index = i;
                break;
            }
        }
    }
}

// The automatic setting reads the pipe bpp, so this must be called after the link configuration
// has fixed it. At 18 bpp automatic means full range; otherwise the mode's default decides. An
// explicit user choice overrides both, but formats other than RGB always give false here.
bool intel_dp_wants_limited_range(const crtc_state* cstate, const drm_kms_connector_state* conn_state)
{
    if (cstate->output_format != INTEL_OUTPUT_FORMAT_RGB)
        return false;
    const digital_connector_state* dcs = to_digital_connector_state(conn_state);
    if (dcs->broadcast_rgb == INTEL_BROADCAST_RGB_AUTO)
        return cstate->pipe_bpp != 18 &&
               drm_mode_default_rgb_range(&cstate->hw.adjusted_mode) == HDMI_QUANTIZATION_RANGE_LIMITED;
    return dcs->broadcast_rgb == INTEL_BROADCAST_RGB_LIMITED;
}

int intel_dp_compute_output_state(intel_encoder* encoder, crtc_state* cs, drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dp* dp = dp_of_encoder(encoder);
    drm_kms_mode* adjusted = &cs->hw.adjusted_mode;
    drm_kms_connector* connector = conn_state->connector;
    const digital_connector_state* dcs = to_digital_connector_state(conn_state);
    const drm_kms_mode* fixed = intel_dp_is_edp(dp) ? intel_connector_panel_fixed_mode(connector) : nullptr;
    int ret;

    if (dev->pch_type > PCH_NONE && !INTEL_INFO(dev)->display.has_ddi && encoder->port != PORT_A)
        cs->has_pch_encoder = true;

    cs->output_format = intel_dp_pick_output_format(connector, adjusted);
    // 4:2:0 output needs the panel fitter even when the picture is not scaled, so it is set up
    // here without a fixed mode being involved.
    if (cs->output_format == INTEL_OUTPUT_FORMAT_YCBCR420) {
        ret = intel_panel_pch_pfit_compute(cs, conn_state);
        if (ret)
            return ret;
    }

    if (IS_PLATFORM(dev, INTEL_G45) || IS_PLATFORM(dev, INTEL_GM45) ||
        (encoder->port == PORT_A && DISPLAY_VER(dev) < 12))
        cs->has_audio = false;
    else if (dcs->force_audio == HDMI_AUDIO_AUTO)
        cs->has_audio = dp->sink_has_audio;
    else
        cs->has_audio = dcs->force_audio == HDMI_AUDIO_ON;

    if (fixed) {
        // The fixed timings replace the requested ones before the fitter is computed and before
        // the flag and width checks below, so those judge what will really be sent to the panel.
        intel_panel_apply_fixed_mode(fixed, adjusted);
        ret = INTEL_INFO(dev)->display.has_gmch ? intel_panel_gmch_pfit_compute(cs, conn_state)
                                                : intel_panel_pch_pfit_compute(cs, conn_state);
        if (ret)
            return ret;
    }

    if (adjusted->flags & DRM_MODE_FLAG_DBLSCAN)
        return -EINVAL;
    if (INTEL_INFO(dev)->display.has_gmch && (adjusted->flags & DRM_MODE_FLAG_INTERLACE))
        return -EINVAL;
    if (adjusted->flags & DRM_MODE_FLAG_DBLCLK)
        return -EINVAL;
    if (!INTEL_INFO(dev)->display.has_ddi && adjusted->crtc_hdisplay == 4096)
        return -EINVAL;

    ret = dp_compute_link_config(encoder, cs, conn_state);
    if (ret < 0)
        return ret;

    cs->limited_color_range = intel_dp_wants_limited_range(cs, conn_state);

    // The bits each pixel takes on the link: the compressed figure as it is, or the pipe bpp
    // halved for 4:2:0. M/N and DRRS both use it.
    const int link_bpp = cs->dsc.compression_enable ? cs->dsc.compressed_bpp
                                                    : dp_link_bpp(cs->pipe_bpp, cs->output_format);
    // The order matters: the link search above needs the full timings, while M/N below is computed
    // from the divided clock.
    dp_compute_splitter(dp, cs);
    intel_compute_link_m_n_values(static_cast<u32>(link_bpp), cs->lane_count, static_cast<u32>(adjusted->crtc_clock),
                                  static_cast<u32>(cs->port_clock), &cs->dp_m_n,
                                  dp->sink_identity.quirks & DPCD_QUIRK_FIXED_N_VALUE, cs->fec_enable);
    // M was computed from one segment's clock, but the main link carries the data of all segments.
    // With two links the clock was halved, so M is doubled to match the full stream.
    if (cs->splitter.enable)
        cs->dp_m_n.gmch_m *= cs->splitter.link_count;

    if (!INTEL_INFO(dev)->display.has_ddi)
        g4x_dp_pick_fixed_dpll(encoder, cs);

    intel_vrr_compute(cs, conn_state);
    intel_psr_compute_config(dp, cs);
    intel_drrs_compute_config(dp, cs, link_bpp, dp->sink_identity.quirks & DPCD_QUIRK_FIXED_N_VALUE);
    // Reads has_psr, so the PSR configuration has to be computed first. The VSC packet for
    // colorimetry is added only when PSR is not in use.
    if (!cs->has_psr && intel_dp_needs_vsc_colorimetry(cs, conn_state)) {
        cs->infoframes.enable |= intel_hdmi_infoframe_type_bit(DP_SDP_VSC);
        intel_dp_vsc_colorimetry_compute(cs, conn_state->colorspace, &cs->infoframes.vsc);
    }

    if (conn_state->hdr_metadata_blob) {
        // A nonzero return means the metadata could not be packed. The mode set then goes on
        // without the HDR packet instead of failing.
        if (drm_hdr_infoframe_from_conn_state(&cs->infoframes.drm.drm, conn_state))
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "couldn't set HDR metadata in infoframe\n");
        else
            cs->infoframes.enable |= intel_hdmi_infoframe_type_bit(HDMI_INFOFRAME_TYPE_DRM);
    }
    return 0;
}

void intel_dp_sync_link_state(intel_encoder* encoder, const crtc_state* cstate)
{
    if (!cstate)
        return;
    intel_dp* dp = dp_of_encoder(encoder);
    // A revision of 0 means the sink's capabilities have not been read yet, so they are fetched
    // once here. The link limits are reset in either case, but a null state leaves everything
    // alone.
    if (dp->dpcd[DP_DPCD_REV] == 0)
        (void)intel_dp_read_sink_caps(dp);
    intel_dp_reset_link_limits(dp);
}

// Returns true when the state left by the boot firmware can be kept without a full mode set. Each
// refusal also marks the state as changed, since that mark is what makes the atomic code do the
// full mode set.
bool intel_dp_boot_state_fastset_check(intel_encoder* encoder, crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dp* dp = dp_of_encoder(encoder);

    bool source_rate = false;
    // The port clock must equal one of the source's rates exactly. With an empty rate list nothing
    // matches, and a full mode set is forced.
    for (int i = 0; i < dp->num_source_rates; i++)
        source_rate |= dp->source_rates[i] == cstate->port_clock;
    if (!source_rate) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Forcing full modeset due to unsupported link rate\n");
        cstate->uapi.changed |= DRM_CRTC_CONNECTORS_CHANGED;
        return false;
    }
    if (cstate->dsc.compression_enable) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Forcing full modeset due to DSC being enabled\n");
        cstate->uapi.changed |= DRM_CRTC_MODE_CHANGED;
        return false;
    }
    // The PSR state of a boot state is not known; compute it afresh.
    if (dp->psr.sink_support && dp->psr.source_support) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Forcing full modeset to compute PSR state\n");
        cstate->uapi.changed |= DRM_CRTC_MODE_CHANGED;
        return false;
    }
    return true;
}

}  // namespace vmod
