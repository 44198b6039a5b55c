// Temporary stand-ins for parts of the display core that are not built
// yet: frame-buffer compression, the video overlay, refresh-rate switching.
// Each is replaced by its real implementation.
#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_color.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_fbc.h"
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/display/intel_fifo_underrun.h"
#include "drivers/gpu/drm/vyra/display/intel_overlay.h"
#include "drivers/gpu/drm/vyra/display/intel_drrs.h"
#include "drivers/gpu/drm/vyra/display/stand_ins_display.h"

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

// Frame-buffer compression stays off.
void intel_fbc_choose_crtc(vyra_device*, display_atomic_state*) {}
void intel_fbc_disable(intel_crtc*) {}
void intel_fbc_enable(display_atomic_state*, intel_crtc*) {}
// Compression is never on, so an underrun has nothing to back off; the
// calls are counted.
intel_fbc_stand_in_record intel_fbc_stand_in;
void intel_fbc_handle_underrun(vyra_device*) { intel_fbc_stand_in.underruns++; }
bool intel_fbc_pre_update(display_atomic_state*, intel_crtc*) { return false; }
void intel_fbc_post_update(display_atomic_state*, intel_crtc*) {}
bool intel_fbc_is_active(const vyra_device*) { return false; }
void intel_fbc_global_disable(vyra_device*) {}

// No overlay is ever set up, so none is switched off.
int intel_overlay_switch_off(intel_overlay*) { return 0; }

// Frontbuffer notifications: DRRS and FBC stay off, so nothing reacts;
// the calls that reach them are counted.
intel_frontbuffer_stand_in_record intel_frontbuffer_stand_in;
void intel_drrs_frontbuffer_invalidate(vyra_device*, u32 bits)
{
    intel_frontbuffer_stand_in.invalidates++;
    intel_frontbuffer_stand_in.last_invalidate_bits = bits;
}
void intel_fbc_frontbuffer_invalidate(vyra_device*, u32, u32) {}
void intel_drrs_frontbuffer_flush(vyra_device*, u32 bits)
{
    intel_frontbuffer_stand_in.flushes++;
    intel_frontbuffer_stand_in.last_flush_bits = bits;
}
void intel_fbc_frontbuffer_flush(vyra_device*, u32, u32 origin) { intel_frontbuffer_stand_in.last_flush_origin = origin; }

// DRRS of an output: nothing is switched until its code lands.
void intel_drrs_output_enable(const crtc_state*) {}
void intel_drrs_output_update(const crtc_state*) {}
void intel_drrs_output_disable(const crtc_state*) {}

}  // namespace vmod
