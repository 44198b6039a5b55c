// Variable refresh rate: the transcoder stretches the vertical blank
// between vmin and vmax lines, and a push ends the frame early.
#include "drivers/gpu/drm/vyra/display/intel_vrr.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_vrr_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_dp_dpcd.h>
#include <drm/drm_modes.h>

namespace vmod {

namespace {

// A range this narrow gains nothing over a fixed refresh.
constexpr u32 vrr_min_range_hz = 10;
// Also keeps the cast to the u8 pipeline_full lossless.
constexpr u32 vrr_pipeline_full_max = 255;
// Lines taken off the blank before pipeline_full is set, on display versions below 13.
constexpr int vrr_pipeline_full_margin = 5;

// An MST connector answers with its primary port's DP state. Null when no encoder is attached or
// the encoder has no digital port, which callers must check.
const intel_dp* vrr_sink_dp(drm_kms_connector* connector)
{
    driver_connector* conn = to_driver_connector(connector);
    if (conn->mst_primary)
        return conn->mst_primary;
    if (!conn->encoder)
        return nullptr;
    const digital_port* dig_port = intel_encoder_to_dig_port(conn->encoder);
    return dig_port ? &dig_port->dp : nullptr;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

vyra_device* vrr_device(const crtc_state* state) { return crtc_device(crtc_of_state(state)); }

// Lines of the vertical blank after the frame may end.
int vrr_vblank_exit_length(const crtc_state* state)
{
    vyra_device* dev = vrr_device(state);
    // intel_vrr_compute fills only one of these two, by the same version test, so the choices must
    // stay in step.
    int extra = DISPLAY_VER(dev) >= 13 ? state->vrr.guardband : state->vrr.pipeline_full;
    return extra + dev->display_core.framestart_delay + 1;
}

}  // namespace

bool intel_vrr_capable(drm_kms_connector* connector)
{
    if (connector->connector_type != DRM_MODE_CONNECTOR_DisplayPort &&
        connector->connector_type != DRM_MODE_CONNECTOR_eDP)
        return false;
    const drm_kms_display_info* info = &connector->display_info;
    // Zero rates would later be divisors in intel_vrr_compute, and an inverted range would turn
    // into a huge unsigned difference in the last test here.
    if (!info->min_refresh_hz || !info->max_refresh_hz || info->min_refresh_hz > info->max_refresh_hz)
        return false;
    if (GRAPHICS_VER(to_vyra_device(connector->dev)) < 12)
        return false;
    const intel_dp* dp = vrr_sink_dp(connector);
    if (!dp || !(dp->dpcd[DP_DOWN_STREAM_PORT_COUNT] & DP_MSA_TIMING_PAR_IGNORED))
        return false;
    // Strictly greater: 48 to 60 Hz passes with 12, 50 to 60 Hz fails with 10.
    return static_cast<u32>(info->max_refresh_hz - info->min_refresh_hz) > vrr_min_range_hz;
}

// Forces a mode change on a CRTC whose VRR request differs between old and new state; other CRTCs
// keep their flags.
void intel_vrr_modeset_on_toggle(display_atomic_state* state)
{
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base))
        if (e->old_state->vrr_requested != e->new_state->vrr_requested)
            e->new_state->changed |= DRM_CRTC_MODE_CHANGED;
}

// Each early return leaves state->vrr untouched, so enable keeps the value it came in with.
// Example: 594000 kHz, htotal 4400, vtotal 2250, vdisplay 2160 and 48 to 60 Hz give vmin 2250 and
// vmax 2812 lines.
void intel_vrr_compute(crtc_state* state, drm_kms_connector_state* conn_state)
{
    const drm_kms_mode* mode = &state->hw.adjusted_mode;
    drm_kms_connector* connector = conn_state->connector;
    if (!intel_vrr_capable(connector) || (mode->flags & DRM_MODE_FLAG_INTERLACE) || !state->uapi.vrr_requested)
        return;

    const drm_kms_display_info* info = &connector->display_info;
    // The pixel clock in Hz overflows 32 bits above 4.29 GHz.
    const u64 clock_hz = static_cast<u64>(mode->crtc_clock) * 1000;
    const u64 htotal = mode->crtc_htotal;
    if (!htotal || mode->crtc_clock <= 0)
        return;
    const u64 fastest = htotal * info->max_refresh_hz;
    // Rounded up, so the shortest frame never exceeds the sink's maximum refresh; vmax is rounded
    // down, so the longest never drops below its minimum.
    u64 vmin = (clock_hz + fastest - 1) / fastest;
    u64 vmax = clock_hz / (htotal * info->min_refresh_hz);
    // Neither limit may be shorter than the mode's own frame. If both end up at vtotal, no range
    // is left and the check below gives up.
    if (vmin < mode->crtc_vtotal)
        vmin = mode->crtc_vtotal;
    if (vmax < mode->crtc_vtotal)
        vmax = mode->crtc_vtotal;
    // The line counts are 16-bit fields.
    if (vmin >= vmax || vmax > 0xffff)
        return;

    // Stored one below the computed count, while flipline keeps the full count: 2249 and 2250 in
    // the example. intel_vrr_vmin_vblank_start adds the one back.
    state->vrr.vmin = static_cast<u16>(vmin - 1);
    state->vrr.vmax = static_cast<u16>(vmax);
    state->vrr.enable = true;
    state->vrr.flipline = static_cast<u16>(vmin);
    // A blank too short for the margins leaves none rather than wrapping.
    const int slack = state->vrr.vmin - mode->crtc_vdisplay;
    vyra_device* dev = vrr_device(state);
    // With a slack of 2249 - 2160 = 89, older versions get a pipeline_full of 84; version 13 and
    // up subtract the window2 delay instead.
    if (DISPLAY_VER(dev) >= 13) {
        state->vrr.guardband = static_cast<u16>(clamp(slack - dev->display_core.window2_delay, 0, 0xffff));
    } else {
        state->vrr.pipeline_full =
            static_cast<u8>(clamp(slack - vrr_pipeline_full_margin, 0, static_cast<int>(vrr_pipeline_full_max)));
    }
    state->pipe_mode_flags |= INTEL_MODE_FLAG_VRR;
}

// In the example, with a pipeline_full of 84 and a framestart delay of 1, the exit length is 86
// and the result is 2250 - 86 = 2164.
int intel_vrr_vmin_vblank_start(const crtc_state* state)
{
    return state->vrr.vmin + 1 - vrr_vblank_exit_length(state);
}

// No one is added here, since vmax is stored unreduced: 2812 - 86 = 2726.
int intel_vrr_vmax_vblank_start(const crtc_state* state) { return state->vrr.vmax - vrr_vblank_exit_length(state); }

void intel_vrr_enable(intel_encoder*, const crtc_state* state)
{
    if (!state->vrr.enable)
        return;
    vyra_device* dev = vrr_device(state);
    const device_info_record& info = *INTEL_INFO(dev);
    const transcoder t = state->cpu_transcoder;
    u32 ctl = VRR_CTL_VRR_ENABLE | VRR_CTL_IGN_MAX_SHIFT | VRR_CTL_FLIP_LINE_EN;
    if (DISPLAY_VER(dev) >= 13)
        ctl |= field_prep(XELPD_VRR_CTL_VRR_GUARDBAND, state->vrr.guardband);
    else
        ctl |= field_prep(VRR_CTL_PIPELINE_FULL, state->vrr.pipeline_full) | VRR_CTL_PIPELINE_FULL_OVERRIDE;

    // The line registers hold counts minus one, so a vmin of 2249 is written as 2248;
    // intel_vrr_read_config adds the one back.
    intel_de_write(dev, TRANS_VRR_VMIN(info, t), state->vrr.vmin - 1u);
    intel_de_write(dev, TRANS_VRR_VMAX(info, t), state->vrr.vmax - 1u);
    intel_de_write(dev, TRANS_VRR_CTL(info, t), ctl);
    intel_de_write(dev, TRANS_VRR_FLIPLINE(info, t), state->vrr.flipline - 1u);
    // Arms pushing without sending one; intel_vrr_push later writes the same bit together with the
    // send bit.
    intel_de_write(dev, TRANS_PUSH(info, t), TRANS_PUSH_EN);
}

void intel_vrr_push(const crtc_state* state)
{
    if (!state->vrr.enable)
        return;
    vyra_device* dev = vrr_device(state);
    intel_de_write(dev, TRANS_PUSH(*INTEL_INFO(dev), state->cpu_transcoder), TRANS_PUSH_EN | TRANS_PUSH_SEND);
}

// Works from the old state, because that names the transcoder that was running and whether VRR was
// on there.
void intel_vrr_disable(const crtc_state* old_state)
{
    if (!old_state->vrr.enable)
        return;
    vyra_device* dev = vrr_device(old_state);
    const device_info_record& info = *INTEL_INFO(dev);
    intel_de_write(dev, TRANS_VRR_CTL(info, old_state->cpu_transcoder), 0);
    intel_de_write(dev, TRANS_PUSH(info, old_state->cpu_transcoder), 0);
}

void intel_vrr_read_config(intel_crtc* crtc, crtc_state* state)
{
    vyra_device* dev = crtc_device(crtc);
    const device_info_record& info = *INTEL_INFO(dev);
    const transcoder t = state->cpu_transcoder;
    const u32 ctl = intel_de_read(dev, TRANS_VRR_CTL(info, t));
    // With VRR off, the remaining fields are left as the caller passed them.
    state->vrr.enable = ctl & VRR_CTL_VRR_ENABLE;
    if (!state->vrr.enable)
        return;
    // Below version 13 the field is taken only when the override bit says it is in use, which
    // intel_vrr_enable sets.
    if (DISPLAY_VER(dev) >= 13)
        state->vrr.guardband = static_cast<u16>(field_get(XELPD_VRR_CTL_VRR_GUARDBAND, ctl));
    else if (ctl & VRR_CTL_PIPELINE_FULL_OVERRIDE)
        state->vrr.pipeline_full = static_cast<u8>(field_get(VRR_CTL_PIPELINE_FULL, ctl));
    if (ctl & VRR_CTL_FLIP_LINE_EN)
        state->vrr.flipline = static_cast<u16>(intel_de_read(dev, TRANS_VRR_FLIPLINE(info, t)) + 1);
    state->vrr.vmax = static_cast<u16>(intel_de_read(dev, TRANS_VRR_VMAX(info, t)) + 1);
    state->vrr.vmin = static_cast<u16>(intel_de_read(dev, TRANS_VRR_VMIN(info, t)) + 1);
    state->pipe_mode_flags |= INTEL_MODE_FLAG_VRR;
}

}  // namespace vmod
