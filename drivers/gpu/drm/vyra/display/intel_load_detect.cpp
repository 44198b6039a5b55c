// Load detection: a temporary commit lights 640x480 on a free (or the
// connector's own) CRTC with every plane off; a copy of what it replaced is
// committed back on release.
#include "drivers/gpu/drm/vyra/display/intel_load_detect.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_enable.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>

namespace vmod {

namespace {

// 640x480 at 60 Hz, the mode every analog monitor accepts.
drm_kms_mode load_detect_mode()
{
    drm_kms_mode m{};
    // In kHz: 31500000 / (832 x 520) comes to about 72.8 frames a second.
    m.clock = 31500;
    m.hdisplay = 640;
    m.hsync_start = 664;
    m.hsync_end = 704;
    m.htotal = 832;
    m.vdisplay = 480;
    m.vsync_start = 489;
    m.vsync_end = 491;
    m.vtotal = 520;
    m.flags = DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_NVSYNC;
    drm_mode_make_name(&m);  // "640x480"
    return m;
}

// Called at the start of both acquire and release. A connector without an encoder is logged with
// id 0 and an empty name.
void load_detect_debug(drm_kms_connector* connector)
{
    intel_encoder* encoder = to_driver_connector(connector)->encoder;
    drm_device_debug(connector->dev, DRM_DBG_CAT_KMS, "[CONNECTOR:%d:%s], [ENCODER:%d:%s]\n", connector->base.id,
                     connector->name, encoder ? encoder->base.base.id : 0, encoder ? encoder->base.name : "");
}

// The connector's own CRTC, else the first idle one the encoder can feed;
// null when none is free. Candidates that turn out busy are unlocked again.
int load_detect_pick_crtc(drm_kms_connector* connector, drm_kms_acquire_ctx* ctx, drm_kms_crtc** out)
{
    *out = nullptr;
    // The connector's own CRTC is taken even when it is running, since the restore copy brings its
    // mode back. Reading connector->state relies on the connection mutex that the acquire function
    // checks for.
    if (drm_kms_crtc* crtc = connector->state->crtc) {
        if (int ret = drm_modeset_take_lock(&crtc->mutex, ctx))
            return ret;
        *out = crtc;
        return 0;
    }
    intel_encoder* encoder = to_driver_connector(connector)->encoder;
    // Without an encoder the mask is 0, so every CRTC is passed over and none is found.
    u32 possible = encoder ? encoder->base.possible_crtcs : 0;
    for (drm_kms_crtc* crtc : drm_list_entries(&connector->dev->mode_config.crtc_list, &drm_kms_crtc::head)) {
        if (!(possible & drm_crtc_mask(crtc)))
            continue;
        // The lock comes before the look at the CRTC's state, which could otherwise change between
        // the test and its use. A failed lock ends the search, so that -EDEADLK reaches the
        // caller.
        if (int ret = drm_modeset_take_lock(&crtc->mutex, ctx))
            return ret;
        if (crtc->state->enable) {
            drm_modeset_release_lock(&crtc->mutex);
            continue;
        }
        *out = crtc;
        return 0;
    }
    // Finding nothing is not an error: the caller must test *out as well as the return value.
    return 0;
}

// The update that lights the load-detect mode on crtc for the connector.
int load_detect_build_change(drm_kms_atomic_state* state, drm_kms_connector* connector, drm_kms_crtc* crtc)
{
    drm_kms_connector_state* conn = drm_atomic_fetch_connector_state(state, connector);
    if (IS_ERR(conn))
        return PTR_ERR(conn);
    if (int ret = drm_atomic_connector_state_link_crtc(conn, crtc))
        return ret;
    crtc_state* cs = intel_atomic_crtc_state_get(to_display_atomic_state(state), to_intel_crtc(crtc));
    if (IS_ERR(cs))
        return PTR_ERR(cs);
    cs->uapi.active = true;
    const drm_kms_mode mode = load_detect_mode();
    // Setting the mode also marks the CRTC state enabled, which the atomic check requires of an
    // active CRTC.
    if (int ret = drm_atomic_set_mode_for_crtc(&cs->uapi, &mode))
        return ret;
    // Pulls the planes now on this CRTC into the update; the loop below can only turn off planes
    // that are part of it.
    if (int ret = drm_atomic_add_crtc_planes(state, crtc))
        return ret;
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(state)) {
        if (e->new_state->crtc != crtc)
            continue;
        // CRTC and framebuffer are cleared as a pair, because the atomic check rejects a plane
        // that has one without the other.
        if (int ret = drm_atomic_plane_state_link_crtc(e->new_state, nullptr))
            return ret;
        drm_atomic_plane_state_set_fb(e->new_state, nullptr);
    }
    return 0;
}

// A copy of what the change replaces.
int load_detect_build_restore(drm_kms_atomic_state* state, drm_kms_connector* connector, drm_kms_crtc* crtc)
{
    // Fetching an object into a fresh atomic state duplicates its current state, so these three
    // fetches are the whole copy. They cover what load_detect_build_change alters: connector, CRTC
    // and planes; anything added there has to be added here.
    drm_kms_connector_state* conn = drm_atomic_fetch_connector_state(state, connector);
    if (IS_ERR(conn))
        return PTR_ERR(conn);
    drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(state, crtc);
    if (IS_ERR(cs))
        return PTR_ERR(cs);
    return drm_atomic_add_crtc_planes(state, crtc);
}

}  // namespace

// Returns 1 with the mode lit and old->restore_state set, 0 when no pipe could be had, and
// -EDEADLK when the caller must back off its locks and try again. The connection mutex must be
// held. After a 1 the caller owes an intel_load_detect_pipe_release.
int intel_load_detect_pipe_acquire(drm_kms_connector* connector, intel_load_detect_pipe* old,
                                   drm_kms_acquire_ctx* ctx)
{
    drm_dev* drm = connector->dev;
    load_detect_debug(connector);
    // Cleared before anything can fail, so that a release after an unsuccessful acquire finds
    // nothing to do.
    old->restore_state = nullptr;
    vyra_warn_on(to_vyra_device(drm), !drm_modeset_is_locked(&drm->mode_config.connection_mutex),
                 "drm_WARN_ON(!drm_modeset_is_locked(&config->connection_mutex))");

    drm_kms_crtc* crtc = nullptr;
    if (int ret = load_detect_pick_crtc(connector, ctx, &crtc))
        return ret;
    if (!crtc) {
        drm_device_debug(drm, DRM_DBG_CAT_KMS, "no pipe available for load-detect\n");
        return 0;
    }

    // Preset for the two allocations below. One may succeed without the other, so the failure path
    // tests each pointer by itself.
    int ret = -ENOMEM;
    drm_kms_atomic_state* change = drm_atomic_state_create(drm);
    drm_kms_atomic_state* restore = drm_atomic_state_create(drm);
    if (!change || !restore)
        goto fail;
    // Both updates use the caller's acquire context, so the locks they take join those already
    // held under it, the CRTC's among them.
    change->acquire_ctx = ctx;
    restore->acquire_ctx = ctx;

    ret = load_detect_build_change(change, connector, crtc);
    if (ret)
        goto fail;
    // This has to come before the commit: afterwards the current state would be the load-detect
    // mode, and the copy would restore that.
    ret = load_detect_build_restore(restore, connector, crtc);
    if (ret) {
        drm_device_debug(drm, DRM_DBG_CAT_KMS, "Failed to create a copy of old state to restore: %i\n", ret);
        goto fail;
    }
    ret = drm_atomic_commit_blocking(change);
    if (ret) {
        drm_device_debug(drm, DRM_DBG_CAT_KMS, "failed to set mode on load-detect pipe\n");
        goto fail;
    }
    // The reference to the restore copy passes to old and is dropped at release; the change has
    // done its work and is put at once.
    old->restore_state = to_display_atomic_state(restore);
    drm_atomic_state_put(change);
    // Lets the new mode reach a vertical blank before the caller starts to probe the connector.
    intel_pipe_wait_for_vblank(to_vyra_device(drm), to_intel_crtc(crtc)->pipe);
    return 1;

fail:
    if (change)
        drm_atomic_state_put(change);
    if (restore)
        drm_atomic_state_put(restore);
    // Lock contention goes back to the caller to back off; anything else
    // means no pipe.
    return ret == -EDEADLK ? ret : 0;
}

void intel_load_detect_pipe_release(drm_kms_connector* connector, intel_load_detect_pipe* old,
                                    drm_kms_acquire_ctx* ctx)
{
    load_detect_debug(connector);
    display_atomic_state* state = old->restore_state;
    if (!state)
        return;
    // Cleared before the commit, so a second release returns early and does not put the state
    // twice.
    old->restore_state = nullptr;
    // A failed restore is logged and not reported, as the function returns nothing; the reference
    // taken over from the acquire is dropped either way.
    if (int ret = drm_atomic_helper_recommit_saved_state(&state->base, ctx))
        drm_device_debug(connector->dev, DRM_DBG_CAT_KMS, "Couldn't release load detect pipe: %i\n", ret);
    drm_atomic_state_put(&state->base);
}

}  // namespace vmod
