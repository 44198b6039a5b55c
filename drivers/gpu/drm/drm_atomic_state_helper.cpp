// Default reset, duplicate and destroy of CRTC, plane, connector, private
// and bridge states, and the pieces drivers call from their own hooks when
// their state records embed the core ones.
#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_blend.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_plane.h>
#include <drm/drm_property.h>
#include <drm/drm_vblank.h>
#include <drm/drm_writeback.h>
#include <vantu/dma-fence.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

void unref_blob(drm_kms_blob* blob)
{
    if (blob)
        drm_property_blob_unref(blob);
}

}  // namespace

// ---------------------------------------------------------------------------
// CRTC states.

void drm_atomic_helper_crtc_state_init(drm_kms_crtc_state* state, drm_kms_crtc* crtc) { state->crtc = crtc; }

// Does not free the state attached before, so a caller replacing one must destroy it first. A null
// state is accepted and leaves crtc->state null, which suits a reset whose allocation failed.
void drm_atomic_helper_crtc_state_attach(drm_kms_crtc* crtc, drm_kms_crtc_state* state)
{
    if (state)
        drm_atomic_helper_crtc_state_init(state, crtc);
    if (drm_dev_has_vblank(crtc->dev))
        drm_crtc_vblank_reset_state(crtc);
    crtc->state = state;
}

// Fills only the core part of the record; a driver that embeds it copies its own fields itself.
// crtc->state must not be null, and the target need not be zeroed because the memcpy overwrites
// the whole core record.
void drm_atomic_helper_crtc_state_copy(drm_kms_crtc* crtc, drm_kms_crtc_state* state)
{
    memcpy(state, crtc->state, sizeof(*state));
    // After the memcpy both states point at the same four blobs. Teardown drops one reference per
    // blob for each state, so the copy needs its own.
    drm_kms_blob* blobs[] = {state->mode_id_blob, state->degamma_lut_blob, state->ctm_blob, state->gamma_lut_blob};
    for (drm_kms_blob* blob : blobs)
        if (blob)
            drm_property_blob_ref(blob);
    // The mask keeps this one bit and clears the others, so a colour change flagged by the last
    // update is not reported again by the next one.
    state->changed &= DRM_CRTC_SKIP_VBLANK_EVENT;
    // The memcpy brought over the old state's commit and event without taking a reference on
    // either. Left in place, teardown of the copy would release things it never owned.
    state->commit = nullptr;
    state->pending_vblank_event = nullptr;
    state->flip_async = 0;
    // A new update leaves self refresh: the CRTC counts as active again.
    state->active = crtc->state->active || crtc->state->self_refresh_active;
    state->self_refresh_active = 0;
}

// Releases what the record holds but not the record itself, so the caller frees the memory
// afterwards.
void drm_atomic_helper_crtc_state_teardown(drm_kms_crtc_state* state)
{
    if (drm_kms_crtc_commit* commit = state->commit) {
        // A nonblocking commit interrupted before its tail was queued still
        // has the event's reference on the record.
        if (state->pending_vblank_event && commit->abort_completion)
            drm_crtc_commit_put(commit);
        // The commit can outlive this state through other references, so its event is freed and
        // the pointer cleared before this state's own reference goes.
        kfree(commit->event);
        commit->event = nullptr;
        drm_crtc_commit_put(commit);
    }
    unref_blob(state->mode_id_blob);
    unref_blob(state->degamma_lut_blob);
    unref_blob(state->ctm_blob);
    unref_blob(state->gamma_lut_blob);
}

// ---------------------------------------------------------------------------
// Plane states.

void drm_atomic_helper_plane_state_init(drm_kms_plane_state* state, drm_kms_plane* plane)
{
    state->plane = plane;
    // A zeroed record is not a usable default here: a rotation of 0 names no angle, and an alpha
    // of 0 would make the plane fully transparent.
    state->rotation = DRM_MODE_ROTATE_0;
    state->alpha = DRM_BLEND_ALPHA_OPAQUE;
    state->pixel_blend_mode = DRM_MODE_BLEND_PREMULTI;
}

void drm_atomic_helper_plane_state_attach(drm_kms_plane* plane, drm_kms_plane_state* state)
{
    if (state)
        drm_atomic_helper_plane_state_init(state, plane);
    plane->state = state;
}

// plane->state must not be null. The copy gets its own framebuffer reference, matching the one
// teardown drops.
void drm_atomic_helper_plane_state_copy(drm_kms_plane* plane, drm_kms_plane_state* state)
{
    memcpy(state, plane->state, sizeof(*state));
    if (state->fb)
        drm_framebuffer_ref(state->fb);
    // Fence, commit and damage clips belong to a single update. No references were taken for them,
    // so the pointers must be cleared before teardown can see them.
    state->in_fence = nullptr;
    state->commit = nullptr;
    state->damage_clips_blob = nullptr;
}

void drm_atomic_helper_plane_state_teardown(drm_kms_plane_state* state)
{
    if (state->fb)
        drm_framebuffer_unref(state->fb);
    dma_fence_drop(state->in_fence);
    if (state->commit)
        drm_crtc_commit_put(state->commit);
    unref_blob(state->damage_clips_blob);
}

// ---------------------------------------------------------------------------
// Connector states.

void drm_atomic_helper_connector_state_init(drm_kms_connector_state* state, drm_kms_connector* connector)
{
    state->connector = connector;
}

void drm_atomic_helper_connector_state_attach(drm_kms_connector* connector, drm_kms_connector_state* state)
{
    if (state)
        drm_atomic_helper_connector_state_init(state, connector);
    connector->state = state;
}

// connector->state must not be null. References are taken here for exactly the shared pointers
// that stay set, and teardown gives them back.
void drm_atomic_helper_connector_state_copy(drm_kms_connector* connector, drm_kms_connector_state* state)
{
    memcpy(state, connector->state, sizeof(*state));
    // A state linked to a CRTC holds its connector.
    if (state->crtc)
        drm_mode_object_ref(&connector->base);
    state->commit = nullptr;
    if (state->hdr_metadata_blob)
        drm_property_blob_ref(state->hdr_metadata_blob);
    // A writeback job is used once.
    state->wb_job = nullptr;
}

// Reaches the connector through state->connector, so the state must have been through init or copy
// first.
void drm_atomic_helper_connector_state_teardown(drm_kms_connector_state* state)
{
    if (state->crtc)
        drm_mode_object_unref(&state->connector->base);
    if (state->commit)
        drm_crtc_commit_put(state->commit);
    if (state->wb_job)
        drm_writeback_job_release(state->wb_job);
    unref_blob(state->hdr_metadata_blob);
}

// Writes into connector->state, so a state must already be attached, for instance by the reset
// hook.
void drm_atomic_helper_connector_tv_margins_reset(drm_kms_connector* connector)
{
    const drm_kms_cmdline_mode* cmdline = &connector->cmdline_mode;
    drm_kms_tv_margins* margins = &connector->state->tv.margins;
    margins->left = cmdline->margin_left;
    margins->right = cmdline->margin_right;
    margins->top = cmdline->margin_top;
    margins->bottom = cmdline->margin_bottom;
}

// The old state is destroyed even when the new allocation fails. connector->state is then null,
// which the duplicate hook tests for.
void drm_atomic_helper_connector_reset_hook(drm_kms_connector* connector)
{
    auto* state = static_cast<drm_kms_connector_state*>(kzalloc(sizeof(drm_kms_connector_state), ALLOC_KERNEL));
    if (connector->state)
        drm_atomic_helper_connector_destroy_hook(connector, connector->state);
    drm_atomic_helper_connector_state_attach(connector, state);
}

// Allocates just the core record, so a driver with a larger embedding state needs its own hook
// built on the copy helper. Returns null on failure.
drm_kms_connector_state* drm_atomic_helper_connector_duplicate_hook(drm_kms_connector* connector)
{
    if (WARN_ON(!connector->state))
        return nullptr;
    auto* state = static_cast<drm_kms_connector_state*>(kmalloc(sizeof(drm_kms_connector_state), ALLOC_KERNEL));
    if (state)
        drm_atomic_helper_connector_state_copy(connector, state);
    return state;
}

void drm_atomic_helper_connector_destroy_hook(drm_kms_connector*, drm_kms_connector_state* state)
{
    drm_atomic_helper_connector_state_teardown(state);
    kfree(state);
}

// ---------------------------------------------------------------------------
// Private and bridge states.

void drm_atomic_helper_private_state_copy(drm_kms_private_obj* obj, drm_kms_private_state* state)
{
    memcpy(state, obj->state, sizeof(*state));
}

// Sets only the base and the back pointer; other fields keep what the caller's allocation put
// there.
void drm_atomic_helper_bridge_state_copy(drm_kms_bridge* bridge, drm_kms_bridge_state* state)
{
    drm_atomic_helper_private_state_copy(&bridge->base, &state->base);
    state->bridge = bridge;
}

void drm_atomic_helper_bridge_state_init(drm_kms_bridge_state* state, drm_kms_bridge* bridge)
{
    memset(state, 0, sizeof(*state));
    state->bridge = bridge;
}

// Returns the new state without attaching it. Failure is an ERR_PTR here, whereas the duplicate
// hook returns null.
drm_kms_bridge_state* drm_atomic_helper_bridge_reset_hook(drm_kms_bridge* bridge)
{
    auto* state = static_cast<drm_kms_bridge_state*>(kzalloc(sizeof(drm_kms_bridge_state), ALLOC_KERNEL));
    if (!state)
        return ERR_PTR<drm_kms_bridge_state>(-ENOMEM);
    drm_atomic_helper_bridge_state_init(state, bridge);
    return state;
}

drm_kms_bridge_state* drm_atomic_helper_bridge_duplicate_hook(drm_kms_bridge* bridge)
{
    if (WARN_ON(!bridge->base.state))
        return nullptr;
    // Zeroed memory is needed because the copy helper does not write the whole record.
    auto* state = static_cast<drm_kms_bridge_state*>(kzalloc(sizeof(drm_kms_bridge_state), ALLOC_KERNEL));
    if (state)
        drm_atomic_helper_bridge_state_copy(bridge, state);
    return state;
}

void drm_atomic_helper_bridge_destroy_hook(drm_kms_bridge*, drm_kms_bridge_state* state) { kfree(state); }

// For a bridge that does not convert formats: the one possible input format is the requested
// output format. The array is allocated for the caller, and on failure the count is 0 along with
// the null result.
u32* drm_atomic_helper_bridge_pass_bus_format(drm_kms_bridge*, drm_kms_bridge_state*, drm_kms_crtc_state*,
                                              drm_kms_connector_state*, u32 output_fmt, u32* num_input_fmts)
{
    auto* fmts = static_cast<u32*>(kmalloc(sizeof(u32), ALLOC_KERNEL));
    if (!fmts) {
        *num_input_fmts = 0;
        return nullptr;
    }
    fmts[0] = output_fmt;
    *num_input_fmts = 1;
    return fmts;
}

}  // namespace vmod
