// Small arithmetic and plane lookups the watermark families share.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <drm/drm_framebuffer.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_rect.h>
#include <vantu/math64.h>
#include <vantu/mutex.h>
#include <vantu/types.h>

namespace vmod {

inline u32 wm_min(u32 a, u32 b) { return a < b ? a : b; }
inline u32 wm_max(u32 a, u32 b) { return a > b ? a : b; }
inline u32 wm_div_round_up(u32 a, u32 b) { return b ? (a + b - 1) / b : 0; }
inline u64 wm_div_round_up64(u64 a, u64 b) { return b ? u64_div(a + b - 1, b) : 0; }

// The CRTC's plane with the id, or null.
inline intel_plane* wm_crtc_plane(intel_crtc* crtc, plane_id id)
{
    drm_dev* drm = crtc->base.dev;
    for (drm_kms_plane* p : drm_list_entries(&drm->mode_config.plane_list, &drm_kms_plane::head)) {
        intel_plane* plane = to_intel_plane(p);
        if (plane->pipe == crtc->pipe && plane->id == id)
            return plane;
    }
    return nullptr;
}

// Bytes per pixel of the plane's framebuffer (0 without one).
inline u32 wm_plane_cpp(const plane_state* ps)
{
    const drm_kms_framebuffer* fb = ps->hw.fb;
    return fb && fb->format ? fb->format->block_bytes[0] : 0;
}

inline u32 wm_plane_dst_width(const plane_state* ps) { return static_cast<u32>(drm_rect_width(&ps->uapi.dst)); }

// Puts a CRTC's watermark state into effect and programs the device's
// merge of all CRTCs, under the watermark mutex.
template <typename State>
void wm_state_apply(vyra_device* dev, State* in_effect, const State& next, void (*program)(vyra_device* dev))
{
    mutex_guard guard(&dev->wm.wm_mutex);
    *in_effect = next;
    program(dev);
}

}  // namespace vmod
