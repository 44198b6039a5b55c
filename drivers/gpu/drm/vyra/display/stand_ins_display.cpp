// Temporary stand-ins for parts of the display core that are not built
// yet. Each is replaced by its real implementation.
#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_color.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/display/intel_fifo_underrun.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_crtc.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <vantu/errno.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

// The encoder of the update's connector routed to the CRTC.
intel_encoder* intel_crtc_new_encoder(display_atomic_state* state, const crtc_state* cstate)
{
    const drm_kms_atomic_state* base = &state->base;
    for (int i = 0; i < base->num_connector; i++) {
        const drm_kms_connector_state* conn = base->connectors[i].new_state;
        if (base->connectors[i].ptr && conn && conn->crtc == cstate->uapi.crtc && conn->routed_encoder)
            return to_intel_encoder(conn->routed_encoder);
    }
    return nullptr;
}

// The planes of display version 11 and later.
bool icl_plane_is_hdr(const vyra_device* dev, plane_id id) { return DISPLAY_VER(dev) >= 11 && id <= PLANE_SPRITE1; }

bool icl_plane_is_planar_y(const vyra_device* dev, plane_id id)
{
    if (DISPLAY_VER(dev) < 11)
        return false;
    if (DISPLAY_VER(dev) >= 13 || IS_PLATFORM(dev, INTEL_ROCKETLAKE) || IS_PLATFORM(dev, INTEL_ALDERLAKE_S))
        return id == PLANE_SPRITE2 || id == PLANE_SPRITE3;
    return id == PLANE_SPRITE4 || id == PLANE_SPRITE5;
}

}  // namespace vmod
