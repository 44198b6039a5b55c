// Temporary stand-ins for the parts of atomic updates that blending and
// colour management call, until the atomic code is in place.
#include <drm/drm_atomic.h>
#include <drm/drm_device.h>
#include <drm/drm_mode_config.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

namespace vmod {

// Builds and tears down the container of an atomic update and fills it on demand with private
// copies of CRTC and plane states. A fetch locks the object, duplicates its current state and
// records it under the object's index, so a later fetch returns the same copy and edits add up.
// The locks go through the state's acquire_ctx, which creation leaves null and the caller has to
// set before fetching. Commit hands the whole state to the driver, and the last put destroys the
// copies.
drm_kms_atomic_state* drm_atomic_state_create(drm_dev* dev)
{
    auto* state = static_cast<drm_kms_atomic_state*>(kzalloc(sizeof(drm_kms_atomic_state), ALLOC_KERNEL));
    if (!state)
        return nullptr;
    state->ref = 1;
    state->dev = dev;
    state->flags = DRM_ATOMIC_MODESET_ALLOWED;
    state->crtcs = static_cast<drm_kms_crtc_entry*>(
        kzalloc(sizeof(drm_kms_crtc_entry) * static_cast<usize>(dev->mode_config.num_crtc + 1), ALLOC_KERNEL));
    state->planes = static_cast<drm_kms_plane_entry*>(kzalloc(
        sizeof(drm_kms_plane_entry) * static_cast<usize>(dev->mode_config.num_total_plane + 1), ALLOC_KERNEL));
    return state;
}

void drm_atomic_state_put(drm_kms_atomic_state* state)
{
    // Entries with a null ptr were not fetched and have no copy to destroy. The copies go before
    // the arrays, since the arrays are what names them.
    if (--state->ref)
        return;
    drm_dev* dev = state->dev;
    for (int i = 0; i < dev->mode_config.num_crtc; i++)
        if (state->crtcs[i].ptr)
            state->crtcs[i].ptr->funcs->atomic_destroy_state(state->crtcs[i].ptr, state->crtcs[i].state);
    for (int i = 0; i < dev->mode_config.num_total_plane; i++)
        if (state->planes[i].ptr)
            state->planes[i].ptr->funcs->atomic_destroy_state(state->planes[i].ptr, state->planes[i].state);
    kfree(state->crtcs);
    kfree(state->planes);
    kfree(state);
}

drm_kms_crtc_state* drm_atomic_fetch_crtc_state(drm_kms_atomic_state* state, drm_kms_crtc* crtc)
{
    drm_kms_crtc_entry* e = &state->crtcs[crtc->index];
    if (e->ptr)
        return e->state;
    // On a lock error the entry stays empty, so a fetch repeated after backing off starts afresh.
    int ret = drm_modeset_take_lock(&crtc->mutex, state->acquire_ctx);
    if (ret)
        return ERR_PTR<drm_kms_crtc_state>(ret);
    drm_kms_crtc_state* s = crtc->funcs->atomic_duplicate_state(crtc);
    if (!s)
        return ERR_PTR<drm_kms_crtc_state>(-ENOMEM);
    *e = {crtc, s, crtc->state, s, nullptr, 0, 0};
    s->owner_state = state;
    return s;
}

drm_kms_plane_state* drm_atomic_fetch_plane_state(drm_kms_atomic_state* state, drm_kms_plane* plane)
{
    drm_kms_plane_entry* e = &state->planes[plane->index];
    if (e->ptr)
        return e->state;
    int ret = drm_modeset_take_lock(&plane->mutex, state->acquire_ctx);
    if (ret)
        return ERR_PTR<drm_kms_plane_state>(ret);
    drm_kms_plane_state* s = plane->funcs->atomic_duplicate_state(plane);
    if (!s)
        return ERR_PTR<drm_kms_plane_state>(-ENOMEM);
    *e = {plane, s, plane->state, s};
    s->owner_state = state;
    // A plane that is on a CRTC brings that CRTC's state in as well. If this fails, the plane's
    // copy is already recorded and is freed with the state.
    if (s->crtc) {
        drm_kms_crtc_state* c = drm_atomic_fetch_crtc_state(state, s->crtc);
        if (IS_ERR(c))
            return ERR_PTR<drm_kms_plane_state>(PTR_ERR(c));
    }
    return s;
}

int drm_atomic_commit_blocking(drm_kms_atomic_state* state)
{
    return state->dev->mode_config.funcs->atomic_commit(state->dev, state, false);
}

}  // namespace vmod
