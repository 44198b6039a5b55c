// HDMI output state: TMDS clock limits, bits per colour, the 4:2:0
// fallback, quantisation range, scrambling, and the infoframes of a state;
// the sink's SCDC set-up and DP dual-mode adaptors.
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/display/intel_panel.h"
#include "drivers/gpu/drm/vyra/display/intel_snps_phy.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_dp_dual_mode_helper.h>
#include <drm/drm_edid_caps.h>
#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <drm/drm_scdc_helper.h>
#include <vantu/errno.h>
#include <vantu/hdmi.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// Works out the HDMI part of a crtc_state for a mode and passes the sink-side settings over DDC.
// intel_hdmi_compute_output_state settles sink type, audio and output format, has
// intel_hdmi_pick_bpc_and_clock choose the depth and TMDS clock, may retry in 4:2:0, then derives
// colour range, scrambling and infoframes from the result. That order matters, since each step
// reads fields of the crtc_state written by earlier ones. Mode filtering and state computation
// share intel_hdmi_tmds_clock_check, which takes the clock in kHz after any scaling for depth and
// 4:2:0.
constexpr int hdmi_tmds_min_khz = 25000;
constexpr int hdmi_dvi_max_khz = 165000;
constexpr int hdmi_scrambling_above_khz = 340000;

// Clocks the PHYs cannot lock on, bounds inclusive.
struct tmds_window {
    int low, high;
};

// Steps outwards from the embedded member to its digital_port, so hdmi must be the one inside a
// digital_port and not a copy.
vyra_device* hdmi_dev(intel_hdmi_port* hdmi)
{
    return encoder_device(&container_of(hdmi, &digital_port::hdmi)->encoder);
}

// The tests run from newest to oldest and the first match wins. Haswell is named because its
// display version is below 8; without that it would drop to 225000.
int hdmi_platform_max_khz(vyra_device* dev)
{
    if (DISPLAY_VER(dev) >= 10)
        return 594000;
    if (DISPLAY_VER(dev) >= 8 || IS_PLATFORM(dev, INTEL_HASWELL))
        return 300000;
    if (DISPLAY_VER(dev) >= 5)
        return 225000;
    return 165000;
}

bool in_window(int clock, tmds_window w) { return clock >= w.low && clock <= w.high; }

bool hdmi_clock_in_phy_gap(vyra_device* dev, port port, int clock)
{
    constexpr tmds_window glk_windows[] = {{446667, 479999}, {223334, 239999}};
    if (IS_PLATFORM(dev, INTEL_GEMINILAKE))
        return in_window(clock, glk_windows[0]) || in_window(clock, glk_windows[1]);
    if (IS_PLATFORM(dev, INTEL_BROXTON))
        return in_window(clock, {223334, 239999});
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        return in_window(clock, {216001, 239999});
    // The named platforms have to be handled before this line, because their display versions are
    // below 11 and they would be reported as having no gap.
    if (DISPLAY_VER(dev) < 11)
        return false;
    phy p = intel_phy_of_port(dev, port);
    // The two upper bounds differ: 533000 kHz is refused on a combo PHY but accepted on a Type-C
    // one.
    if (intel_phy_uses_combo(dev, p))
        return in_window(clock, {500001, 533199});
    if (intel_phy_is_tc(dev, p))
        return in_window(clock, {500001, 532799});
    return false;
}

digital_connector_state* hdmi_conn_state(drm_kms_connector_state* s) { return container_of(s, &digital_connector_state::base); }

bool hdmi_is_dblclk(const drm_kms_mode* mode) { return mode->flags & DRM_MODE_FLAG_DBLCLK; }

// Returns 0 for depths without pixel groups, such as 24 bpp. The caller must test for that before
// using the result as a divisor.
int hdmi_pixels_per_group(int pipe_bpp)
{
    switch (pipe_bpp) {
    case 30: return 4;
    case 36: return 2;
    case 48: return 1;
    default: return 0;
    }
}

// The default phase holds when every horizontal timing is a whole number
// of pixel groups.
bool hdmi_default_phase(const crtc_state* cs)
{
    const drm_kms_mode* m = &cs->hw.adjusted_mode;
    int n = hdmi_pixels_per_group(cs->pipe_bpp);
    if (!n)
        return false;
    int values[] = {m->crtc_hdisplay,    m->crtc_htotal,      m->crtc_hblank_start,
                    m->crtc_hblank_end,  m->crtc_hsync_start, m->crtc_hsync_end};
    for (int v : values)
        if (v % n)
            return false;
    // An interlaced mode also needs half a line to be a whole number of groups. At 30 bpp (groups
    // of 4) an htotal of 2204 passes the loop, but its half, 1102, leaves 2 and fails.
    if ((m->flags & DRM_MODE_FLAG_INTERLACE) && (m->crtc_htotal / 2) % n)
        return false;
    return true;
}

// Returns true on failure, so callers can write it as the condition for -EINVAL. It warns because
// the callers use it for validating frames that this code has already filled in.
bool hdmi_bad_frame(vyra_device* dev, int ret, const char* what)
{
    if (!ret)
        return false;
    vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s\n", "drm_WARN_ON(ret)");
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s", what);
    return true;
}

// A frame the mode or connector cannot give: a debug message, no warning.
bool hdmi_unbuilt_frame(vyra_device* dev, int ret, const char* what)
{
    if (!ret)
        return false;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s", what);
    return true;
}

}  // namespace

// Reads output_format and limited_color_range, so both must be final before the call. Only RGB
// carries a selectable range; the YCbCr formats get fixed values.
void intel_hdmi_avi_set_ranges(vyra_device* dev, hdmi_avi_frame* avi, const crtc_state* cs,
                               const drm_kms_connector_state* conn_state)
{
    drm_avi_infoframe_set_colorimetry(avi, conn_state);
    if (cs->output_format == INTEL_OUTPUT_FORMAT_RGB) {
        drm_avi_infoframe_set_quant_range(avi, conn_state->connector, &cs->hw.adjusted_mode,
                                          cs->limited_color_range ? HDMI_QUANTIZATION_RANGE_LIMITED
                                                                  : HDMI_QUANTIZATION_RANGE_FULL);
    } else {
        // intel_hdmi_wants_limited_range returns false for anything but RGB, so a set flag here
        // means the state is inconsistent. The frame is still filled with the YCbCr values.
        if (cs->limited_color_range)
            vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s\n",
                          "drm_WARN_ON(crtc_state->limited_color_range && crtc_state->output_format != "
                          "INTEL_OUTPUT_FORMAT_RGB)");
        avi->quantization_range = HDMI_QUANTIZATION_RANGE_DEFAULT;
        avi->ycc_quantization_range = HDMI_YCC_QUANTIZATION_RANGE_LIMITED;
    }
    drm_avi_infoframe_set_content_type(avi, conn_state);
}

namespace {

// Fills the frames and marks them in infoframes.enable. Bits are only OR-ed into enable and gcp,
// so those set before the call survive. Each enable bit is set before its frame is built, so after
// -EINVAL the bits may name unfinished frames and the state must be dropped.
int hdmi_compute_infoframes(intel_encoder* encoder, crtc_state* cs, drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    drm_kms_connector* connector = conn_state->connector;
    const drm_kms_mode* mode = &cs->hw.adjusted_mode;
    if (!cs->has_infoframe)
        return 0;

    if (!IS_G4X(dev)) {
        cs->infoframes.enable |= intel_hdmi_infoframe_type_bit(HDMI_PACKET_TYPE_GCP);
        // Uses the pipe_bpp left by intel_hdmi_pick_bpc_and_clock: 30 or 36 sets the colour
        // indication, 24 does not.
        if (cs->pipe_bpp > 24)
            cs->infoframes.gcp |= GCP_COLOR_INDICATION;
        if (hdmi_default_phase(cs))
            cs->infoframes.gcp |= GCP_DEFAULT_PHASE_ENABLE;
    }

    hdmi_avi_frame* avi = &cs->infoframes.avi.avi;
    cs->infoframes.enable |= intel_hdmi_infoframe_type_bit(HDMI_INFOFRAME_TYPE_AVI);
    if (hdmi_unbuilt_frame(dev, drm_avi_infoframe_from_mode(avi, connector, mode), "bad AVI infoframe\n"))
        return -EINVAL;
    // Colorspace and ranges are written after the frame is built from the mode and before it is
    // validated, so validation sees the final contents.
    if (cs->output_format == INTEL_OUTPUT_FORMAT_YCBCR420)
        avi->colorspace = HDMI_COLORSPACE_YUV420;
    else if (cs->output_format == INTEL_OUTPUT_FORMAT_YCBCR444)
        avi->colorspace = HDMI_COLORSPACE_YUV444;
    else
        avi->colorspace = HDMI_COLORSPACE_RGB;
    intel_hdmi_avi_set_ranges(dev, avi, cs, conn_state);
    if (hdmi_bad_frame(dev, hdmi_avi_infoframe_validate(avi), "bad AVI infoframe\n"))
        return -EINVAL;

    hdmi_spd_frame* spd = &cs->infoframes.spd.spd;
    cs->infoframes.enable |= intel_hdmi_infoframe_type_bit(HDMI_INFOFRAME_TYPE_SPD);
    (void)hdmi_spd_frame_init(spd, "Intel", "Integrated gfx");
    spd->source_device = HDMI_SPD_SDI_PC;
    if (hdmi_bad_frame(dev, hdmi_spd_frame_validate(spd), "bad SPD infoframe\n"))
        return -EINVAL;

    if (connector->display_info.hdmi_infoframes_ok) {
        hdmi_vendor_frame* vendor = &cs->infoframes.hdmi.vendor;
        cs->infoframes.enable |= intel_hdmi_infoframe_type_bit(HDMI_INFOFRAME_TYPE_VENDOR);
        // The short-circuit matters: a vendor frame that could not be built is rejected with a
        // debug message and never reaches validation, which would warn.
        if (hdmi_unbuilt_frame(dev, drm_vendor_infoframe_from_mode(vendor, connector, mode), "bad HDMI infoframe\n") ||
            hdmi_bad_frame(dev, hdmi_vendor_frame_validate(vendor), "bad HDMI infoframe\n"))
            return -EINVAL;
    }

    if (DISPLAY_VER(dev) >= 10 && conn_state->hdr_metadata_blob) {
        hdmi_drm_frame* drm = &cs->infoframes.drm.drm;
        cs->infoframes.enable |= intel_hdmi_infoframe_type_bit(HDMI_INFOFRAME_TYPE_DRM);
        if (drm_hdr_infoframe_from_conn_state(drm, conn_state)) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "couldn't set HDR metadata in infoframe\n");
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "bad DRM infoframe\n");
            return -EINVAL;
        }
        if (hdmi_bad_frame(dev, hdmi_drm_frame_validate(drm), "bad DRM infoframe\n"))
            return -EINVAL;
    }
    return 0;
}

// Tries 12 then 10 bpc and settles for 8 if neither passes, storing the clock in port_clock and
// lowering pipe_bpp to match. A 594000 kHz mode in 4:2:0 starts from 297000, giving 445500 at 12
// bpc, 371250 at 10 and 297000 at 8.
int intel_hdmi_pick_bpc_and_clock(intel_encoder* encoder, crtc_state* cs, bool has_hdmi_sink)
{
    vyra_device* dev = encoder_device(encoder);
    intel_hdmi_port* hdmi = &intel_encoder_to_dig_port(encoder)->hdmi;
    const drm_kms_mode* mode = &cs->hw.adjusted_mode;
    bool ycbcr420 = cs->output_format == INTEL_OUTPUT_FORMAT_YCBCR420;
    int clock = mode->crtc_clock;
    if (hdmi_is_dblclk(mode))
        clock *= 2;
    if (ycbcr420)
        clock /= 2;
    int bpc = 8;
    int tmds = clock;
    constexpr int deep[] = {12, 10};
    for (int b : deep) {
        // output_types is a bit mask, so equality means HDMI is the sole output type on this pipe.
        // With any other type present the depth stays at 8.
        if (cs->output_types != (1u << INTEL_OUTPUT_HDMI))
            break;
        // On display version 11, 10 bpc 4:2:0 is skipped for some blanking widths: 3840 to 4402 is
        // 562 pixels, which leaves 2 modulo 8, while 560 leaves 0 and is allowed.
        if (b == 10 && ycbcr420 && DISPLAY_VER(dev) == 11 &&
            (mode->crtc_hblank_end - mode->crtc_hblank_start) % 8 == 2)
            continue;
        if (!intel_hdmi_bpc_usable(cs, b, has_hdmi_sink, ycbcr420))
            continue;
        if (intel_hdmi_tmds_clock_check(hdmi, clock * b / 8, true, has_hdmi_sink) != MODE_OK)
            continue;
        bpc = b;
        tmds = clock * b / 8;
        break;
    }
    cs->port_clock = tmds;
    // Only ever lowers pipe_bpp. It is never raised, as intel_hdmi_bpc_usable has already refused
    // depths needing more than the pipe has.
    if (cs->pipe_bpp > 3 * bpc)
        cs->pipe_bpp = 3 * bpc;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "picking %d bpc for HDMI output (pipe bpp: %d)\n", bpc, cs->pipe_bpp);
    // 8 bpc has not been checked until here. Sink and adaptor limits are left out on purpose of
    // the false argument, so an 8 bpc mode beyond them still passes if the platform, the VBT limit
    // and the PHY allow it.
    if (intel_hdmi_tmds_clock_check(hdmi, tmds, false, has_hdmi_sink) != MODE_OK) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "unsupported HDMI clock (%d kHz), rejecting mode\n", tmds);
        return -EINVAL;
    }
    return 0;
}

// Null when the port's DDC pin is not valid, so callers must check before using the adapter.
i2c_bus_adapter* hdmi_ddc(intel_encoder* encoder)
{
    digital_port* port = intel_encoder_to_dig_port(encoder);
    return intel_gmbus_adapter_for_pin(encoder_device(encoder), port->hdmi.ddc_pin);
}

}  // namespace

// Returns MODE_OK or the reason for refusal. The maximum starts at the platform's and each known
// limit can only lower it; a limit of 0 means none is known.
int intel_hdmi_tmds_clock_check(intel_hdmi_port* hdmi, int clock, bool respect_downstream_limits, bool has_hdmi_sink)
{
    vyra_device* dev = hdmi_dev(hdmi);
    digital_port* port = container_of(hdmi, &digital_port::hdmi);
    if (clock < hdmi_tmds_min_khz)
        return MODE_CLOCK_LOW;
    int max = hdmi_platform_max_khz(dev);
    int vbt_max = intel_bios_hdmi_max_tmds_khz(dev, port->encoder.port);
    if (vbt_max && vbt_max < max)
        max = vbt_max;
    if (respect_downstream_limits) {
        if (hdmi->adaptor_max_tmds_khz && hdmi->adaptor_max_tmds_khz < max)
            max = hdmi->adaptor_max_tmds_khz;
        // The connector may be null, which counts as a sink that states no limit.
        int sink_max = hdmi->connector ? hdmi->connector->base.display_info.max_tmds_khz : 0;
        if (sink_max) {
            // A limit stated by the sink replaces the DVI default instead of combining with it. A
            // DVI sink stating 300000 may go up to that, while one stating nothing is held to
            // 165000.
            if (sink_max < max)
                max = sink_max;
        } else if (!has_hdmi_sink && hdmi_dvi_max_khz < max) {
            max = hdmi_dvi_max_khz;
        }
    }
    if (clock > max)
        return MODE_CLOCK_HIGH;
    if (hdmi_clock_in_phy_gap(dev, port->encoder.port, clock))
        return MODE_CLOCK_RANGE;
    // The Synopsys PHY runs only the HDMI rates of its table.
    if (IS_PLATFORM(dev, INTEL_DG2))
        return intel_snps_hdmi_rate_ok(clock);
    return MODE_OK;
}

// Combines what the platform can send with what the sink declares for the chosen format. 8 bpc is
// accepted for every sink; deeper colour needs an HDMI sink, plus display version 11 for 10 bpc or
// a platform without GMCH for 12.
bool intel_hdmi_sink_bpc_ok(const drm_kms_connector* connector, int bpc, bool has_hdmi_sink, bool ycbcr420)
{
    vyra_device* dev = to_vyra_device(connector->dev);
    const drm_kms_display_info* info = &connector->display_info;
    switch (bpc) {
    case 8:
        return true;
    case 10:
        if (DISPLAY_VER(dev) < 11 || !has_hdmi_sink)
            return false;
        return ycbcr420 ? (info->ycbcr420_deep_colour & DRM_EDID_YCBCR420_DC_30)
                        : (info->rgb_deep_colour & DRM_EDID_HDMI_DC_30);
    case 12:
        if (INTEL_INFO(dev)->display.has_gmch || !has_hdmi_sink)
            return false;
        return ycbcr420 ? (info->ycbcr420_deep_colour & DRM_EDID_YCBCR420_DC_36)
                        : (info->rgb_deep_colour & DRM_EDID_HDMI_DC_36);
    default:
        VYRA_MISSING_CASE("bpc", bpc);
        return false;
    }
}

bool intel_hdmi_bpc_usable(const crtc_state* cs, int bpc, bool has_hdmi_sink, bool ycbcr420)
{
    if (cs->pipe_bpp < 3 * bpc)
        return false;
    drm_kms_atomic_state* state = cs->uapi.owner_state;
    // With no atomic state there are no connectors to consult, so the pipe_bpp test alone decides.
    if (!state)
        return true;
    for (int i = 0; i < state->num_connector; i++) {
        const drm_kms_connector_entry* e = &state->connectors[i];
        // Entries without a connector or new state, or on another CRTC, are skipped. Every
        // remaining connector must accept the depth, so one refusal rules it out.
        if (!e->ptr || !e->new_state || e->new_state->crtc != cs->uapi.crtc)
            continue;
        if (!intel_hdmi_sink_bpc_ok(e->ptr, bpc, has_hdmi_sink, ycbcr420))
            return false;
    }
    return true;
}

int intel_hdmi_mode_clock_ok(drm_kms_connector* connector, int clock, bool has_hdmi_sink, bool ycbcr420)
{
    driver_connector* dc = to_driver_connector(connector);
    intel_hdmi_port* hdmi = &intel_encoder_to_dig_port(dc->encoder)->hdmi;
    if (ycbcr420)
        clock /= 2;
    int status = intel_hdmi_tmds_clock_check(hdmi, clock, true, has_hdmi_sink);
    // A deeper colour can rescue a clock that fails at 8 bpc, because it raises the TMDS clock:
    // 20000 kHz is below the minimum, but 12 bpc makes it 30000. If all fail, the status is that
    // of the last depth tried.
    if (status != MODE_OK && intel_hdmi_sink_bpc_ok(connector, 12, has_hdmi_sink, ycbcr420))
        status = intel_hdmi_tmds_clock_check(hdmi, clock * 12 / 8, true, has_hdmi_sink);
    if (status != MODE_OK && intel_hdmi_sink_bpc_ok(connector, 10, has_hdmi_sink, ycbcr420))
        status = intel_hdmi_tmds_clock_check(hdmi, clock * 10 / 8, true, has_hdmi_sink);
    return status;
}

// An explicit broadcast RGB setting wins over the automatic choice, which limits the range only
// for an HDMI sink whose mode defaults to it.
bool intel_hdmi_wants_limited_range(const crtc_state* cs, const drm_kms_connector_state* conn_state)
{
    if (cs->output_format != INTEL_OUTPUT_FORMAT_RGB)
        return false;
    const digital_connector_state* s = container_of(conn_state, &digital_connector_state::base);
    if (s->broadcast_rgb != INTEL_BROADCAST_RGB_AUTO)
        return s->broadcast_rgb == INTEL_BROADCAST_RGB_LIMITED;
    return cs->has_hdmi_sink && drm_mode_default_rgb_range(&cs->hw.adjusted_mode) == HDMI_QUANTIZATION_RANGE_LIMITED;
}

int intel_hdmi_compute_output_state(intel_encoder* encoder, crtc_state* cs, drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    digital_port* port = intel_encoder_to_dig_port(encoder);
    drm_kms_connector* connector = conn_state->connector;
    digital_connector_state* dcs = hdmi_conn_state(conn_state);
    drm_kms_mode* mode = &cs->hw.adjusted_mode;

    if (mode->flags & DRM_MODE_FLAG_DBLSCAN)
        return -EINVAL;
    cs->output_format = INTEL_OUTPUT_FORMAT_RGB;
    // HDMI_AUDIO_OFF_DVI makes an HDMI sink count as DVI, which also rules out audio and deep
    // colour and leaves has_infoframe unset here.
    cs->has_hdmi_sink = port->hdmi.sink_is_hdmi && dcs->force_audio != HDMI_AUDIO_OFF_DVI;
    if (cs->has_hdmi_sink)
        cs->has_infoframe = true;
    if (hdmi_is_dblclk(mode))
        cs->pixel_multiplier = 2;
    if (dev->pch_type > PCH_NONE && !INTEL_INFO(dev)->display.has_ddi)
        cs->has_pch_encoder = true;
    if (!cs->has_hdmi_sink)
        cs->has_audio = false;
    else if (dcs->force_audio == HDMI_AUDIO_AUTO)
        cs->has_audio = port->hdmi.sink_has_audio;
    else
        cs->has_audio = dcs->force_audio == HDMI_AUDIO_ON;

    const drm_kms_display_info* info = &connector->display_info;
    if (drm_mode_ycbcr420_only(info, mode)) {
        if (connector->ycbcr_420_allowed)
            cs->output_format = INTEL_OUTPUT_FORMAT_YCBCR420;
        else
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                             "YCbCr 4:2:0 mode but YCbCr 4:2:0 output not possible. Falling back to RGB.\n");
    }
    int ret = intel_hdmi_pick_bpc_and_clock(encoder, cs, cs->has_hdmi_sink);
    // Modes the sink also takes in 4:2:0 get a second try at half the clock: 594000 kHz fails on a
    // 300000 platform, 297000 fits. The failed RGB attempt has already cut pipe_bpp to at most 24,
    // so the retry can only give 8 bpc.
    if (ret && cs->output_format == INTEL_OUTPUT_FORMAT_RGB && connector->ycbcr_420_allowed &&
        drm_mode_ycbcr420_also(info, mode)) {
        cs->output_format = INTEL_OUTPUT_FORMAT_YCBCR420;
        ret = intel_hdmi_pick_bpc_and_clock(encoder, cs, cs->has_hdmi_sink);
    }
    if (ret)
        return ret;
    // Tested after the retry, so it covers both ways of arriving at 4:2:0.
    if (cs->output_format == INTEL_OUTPUT_FORMAT_YCBCR420) {
        ret = intel_panel_pch_pfit_compute(cs, conn_state);
        if (ret)
            return ret;
    }
    cs->limited_color_range = intel_hdmi_wants_limited_range(cs, conn_state);
    // Zero keeps the mode's own aspect ratio. The override has to come before the infoframes,
    // which are built from this mode.
    if (conn_state->aspect_ratio_value)
        mode->picture_aspect = static_cast<int>(conn_state->aspect_ratio_value);
    cs->lane_count = 4;
    if (DISPLAY_VER(dev) >= 10 && info->scrambling_supported) {
        if (info->scrambling_low_rates)
            cs->hdmi_scrambling = true;
        // port_clock already includes the colour depth, so 297000 kHz at 10 bpc counts as 371250
        // and needs both settings. Exactly 340000 does not; there scrambling depends on the sink's
        // low-rate support.
        if (cs->port_clock > hdmi_scrambling_above_khz) {
            cs->hdmi_scrambling = true;
            cs->hdmi_high_tmds_clock_ratio = true;
        }
    }
    return hdmi_compute_infoframes(encoder, cs, conn_state);
}

// True means success or nothing to do, as for a sink without scrambling. A missing DDC adapter or
// a failed SCDC write gives false.
bool intel_hdmi_set_sink_scrambling(intel_encoder* encoder, drm_kms_connector* connector, bool high_tmds_clock_ratio,
                                    bool scrambling)
{
    vyra_device* dev = encoder_device(encoder);
    if (!connector->display_info.scrambling_supported)
        return true;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[CONNECTOR:%d:%s] scrambling=%s, TMDS bit clock ratio=1/%d\n",
                     connector->base.id, connector->name, scrambling ? "yes" : "no", high_tmds_clock_ratio ? 40 : 10);
    i2c_bus_adapter* ddc = hdmi_ddc(encoder);
    if (!ddc)
        return false;
    // The clock ratio is written first, and if that fails scrambling is not attempted.
    return drm_scdc_set_tmds_clock_ratio(ddc, high_tmds_clock_ratio) && drm_scdc_set_scrambling_enable(ddc, scrambling);
}

void intel_hdmi_dual_mode_tmds_switch(intel_hdmi_port* hdmi, bool enable)
{
    // Relies on the order of the adaptor type values: those below the type 2 DVI one are left
    // alone.
    if (hdmi->adaptor_type < DRM_DP_DUAL_MODE_TYPE2_DVI)
        return;
    digital_port* port = container_of(hdmi, &digital_port::hdmi);
    vyra_device* dev = hdmi_dev(hdmi);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s DP dual mode adaptor TMDS output\n",
                     enable ? "Enabling" : "Disabling");
    i2c_bus_adapter* ddc = hdmi_ddc(&port->encoder);
    // The result is dropped and a missing adapter is skipped, so callers do not learn whether the
    // switch took effect.
    if (ddc)
        (void)drm_dp_dual_mode_tmds_enable(&dev->drm, static_cast<drm_dp_dual_mode_type>(hdmi->adaptor_type), ddc,
                                           enable);
}

void intel_hdmi_output_shutdown(intel_encoder* encoder)
{
    // Passes true, so shutdown leaves the adaptor's TMDS output enabled, not disabled.
    intel_hdmi_dual_mode_tmds_switch(&intel_encoder_to_dig_port(encoder)->hdmi, true);
}

}  // namespace vmod
