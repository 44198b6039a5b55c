// Temporary stand-ins for parts of the display core that are not built
// yet: the pipe enable, disable and readout routines per platform family,
// the commit enables, the planes, colour management, panel self-refresh,
// FIFO underrun reporting and variable refresh. Each is replaced by its
// real implementation.
//
// The plane creators make plain planes of the right kind, id and pipe with
// one format and core-only states, so that CRTCs can be created on them.
#include "drivers/gpu/drm/vyra/display/i9xx_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_color.h"
#include "drivers/gpu/drm/vyra/display/intel_cursor.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_fifo_underrun.h"
#include "drivers/gpu/drm/vyra/display/intel_psr.h"
#include "drivers/gpu/drm/vyra/display/intel_sprite.h"
#include "drivers/gpu/drm/vyra/display/intel_vrr.h"
#include "drivers/gpu/drm/vyra/display/skl_universal_plane.h"
#include "drivers/gpu/drm/vyra/display/stand_ins_display.h"

#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_plane.h>
#include <vantu/errno.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

drm_kms_plane_state* stand_in_plane_state_dup(drm_kms_plane* plane)
{
    auto* state = static_cast<drm_kms_plane_state*>(kzalloc(sizeof(drm_kms_plane_state), ALLOC_KERNEL));
    if (state)
        drm_atomic_helper_plane_state_copy(plane, state);
    return state;
}

void stand_in_plane_state_release(drm_kms_plane*, drm_kms_plane_state* state)
{
    drm_atomic_helper_plane_state_teardown(state);
    kfree(state);
}

const drm_kms_plane_funcs stand_in_plane_funcs = [] {
    drm_kms_plane_funcs f{};
    f.destroy = intel_plane_destroy_common;
    f.atomic_duplicate_state = stand_in_plane_state_dup;
    f.atomic_destroy_state = stand_in_plane_state_release;
    return f;
}();

const u32 stand_in_plane_formats[] = {DRM_FORMAT_XRGB8888};

intel_plane* stand_in_plane_new(vyra_device* dev, pipe p, plane_id id, drm_plane_type type, const char* kind)
{
    auto* plane = static_cast<intel_plane*>(kzalloc(sizeof(intel_plane), ALLOC_KERNEL));
    auto* state = static_cast<drm_kms_plane_state*>(kzalloc(sizeof(drm_kms_plane_state), ALLOC_KERNEL));
    if (!plane || !state) {
        kfree(plane);
        kfree(state);
        return ERR_PTR<intel_plane>(-ENOMEM);
    }
    plane->pipe = p;
    plane->id = id;
    plane->legacy_plane = static_cast<legacy_plane_id>(p);
    plane->frontbuffer_mask = 1u << (p * 8 + id);
    int err = drm_plane_setup_universal(&dev->drm, &plane->base, 1u << p, &stand_in_plane_funcs,
                                        stand_in_plane_formats, 1, nullptr, type, "%s %d%c", kind,
                                        static_cast<int>(id), pipe_name(p));
    if (err) {
        kfree(state);
        kfree(plane);
        return ERR_PTR<intel_plane>(err);
    }
    drm_atomic_helper_plane_state_attach(&plane->base, state);
    return plane;
}

}  // namespace

intel_plane* skl_universal_plane_new(vyra_device* dev, pipe pipe, plane_id id)
{
    return stand_in_plane_new(dev, pipe, id, id == PLANE_PRIMARY ? DRM_PLANE_TYPE_PRIMARY : DRM_PLANE_TYPE_OVERLAY,
                              "plane");
}

intel_plane* i9xx_primary_plane_new(vyra_device* dev, pipe pipe)
{
    return stand_in_plane_new(dev, pipe, PLANE_PRIMARY, DRM_PLANE_TYPE_PRIMARY, "primary");
}

intel_plane* intel_sprite_plane_new(vyra_device* dev, pipe pipe, int sprite)
{
    return stand_in_plane_new(dev, pipe, static_cast<plane_id>(PLANE_SPRITE0 + sprite), DRM_PLANE_TYPE_OVERLAY,
                              "sprite");
}

intel_plane* intel_cursor_plane_new(vyra_device* dev, pipe pipe)
{
    return stand_in_plane_new(dev, pipe, PLANE_CURSOR, DRM_PLANE_TYPE_CURSOR, "cursor");
}

// Nothing reads the firmware's planes back yet.
void skl_read_initial_plane_config(intel_crtc*, initial_plane_config*) {}
void i9xx_read_initial_plane_config(intel_crtc*, initial_plane_config*) {}

// No pipe is enabled, disabled or read back by the driver yet.
void hsw_crtc_enable_hook(display_atomic_state*, intel_crtc*) {}
void ilk_crtc_enable_hook(display_atomic_state*, intel_crtc*) {}
void vlv_crtc_enable_hook(display_atomic_state*, intel_crtc*) {}
void i9xx_crtc_enable_hook(display_atomic_state*, intel_crtc*) {}
void hsw_crtc_disable_hook(display_atomic_state*, intel_crtc*) {}
void ilk_crtc_disable_hook(display_atomic_state*, intel_crtc*) {}
void i9xx_crtc_disable_hook(display_atomic_state*, intel_crtc*) {}
bool hsw_pipe_config_read(intel_crtc*, crtc_state*) { return false; }
bool ilk_pipe_config_read(intel_crtc*, crtc_state*) { return false; }
bool i9xx_pipe_config_read(intel_crtc*, crtc_state*) { return false; }
void intel_commit_enables_plain(display_atomic_state*) {}
void skl_commit_enables_ordered(display_atomic_state*) {}

// No colour management yet: no colour hooks and no colour properties.
void intel_color_init(intel_crtc*) {}

// No panel self-refresh yet: it is never active. No encoder exists either:
// the ones with self-refresh are what a test sets up, each standing for
// itself by the address of its slot, and their interrupts are recorded.
void intel_psr_wait_for_idle(const crtc_state*) {}

intel_psr_stand_in_record intel_psr_stand_in;

intel_dp* intel_psr_dp_at(vyra_device*, int n)
{
    if (n < 0 || n >= intel_psr_stand_in.encoders || n >= VYRA_MAX_PIPES)
        return nullptr;
    return reinterpret_cast<intel_dp*>(&intel_psr_stand_in.irqs[n]);
}

namespace {

int psr_stand_in_index(const intel_dp* intel_dp)
{
    return static_cast<int>(reinterpret_cast<const u32*>(intel_dp) - intel_psr_stand_in.irqs);
}

}  // namespace

transcoder intel_psr_dp_transcoder(const intel_dp* intel_dp)
{
    return intel_psr_stand_in.trans[psr_stand_in_index(intel_dp)];
}

void intel_psr_irq_handler(intel_dp* intel_dp, u32 psr_iir)
{
    int n = psr_stand_in_index(intel_dp);
    intel_psr_stand_in.irqs[n]++;
    intel_psr_stand_in.last_iir[n] = psr_iir;
}

// No FIFO underrun reporting yet: the interrupts are counted.
intel_underrun_stand_in_record intel_underrun_stand_in;

void intel_cpu_fifo_underrun_interrupt(vyra_device*, pipe pipe) { intel_underrun_stand_in.cpu[pipe]++; }
void intel_pch_fifo_underrun_interrupt(vyra_device*, pipe pch_transcoder)
{
    intel_underrun_stand_in.pch[pch_transcoder]++;
}

// No variable refresh yet: its vblank starts follow the timings alone.
int intel_vrr_vmin_vblank_start(const crtc_state* state) { return state->vrr.vmin + 1 - (state->vrr.pipeline_full + 1); }
int intel_vrr_vmax_vblank_start(const crtc_state* state) { return state->vrr.vmax - (state->vrr.pipeline_full + 1); }
void intel_vrr_push(const crtc_state*) {}

}  // namespace vmod
