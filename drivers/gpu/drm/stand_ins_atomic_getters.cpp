// Temporary stand-in for the atomic state code's CRTC getter, which the
// setters call; it goes when that code is in place.
#include <drm/drm_atomic.h>
#include <drm/drm_crtc.h>
#include <vantu/errno.h>

namespace vmod {

drm_kms_crtc_state* drm_atomic_fetch_crtc_state(drm_kms_atomic_state* state, drm_kms_crtc* crtc)
{
    drm_kms_crtc_entry* entry = &state->crtcs[crtc->index];
    if (entry->state)
        return entry->state;
    int ret = drm_modeset_take_lock(&crtc->mutex, state->acquire_ctx);
    if (ret)
        return ERR_PTR<drm_kms_crtc_state>(ret);
    drm_kms_crtc_state* crtc_state = crtc->funcs->atomic_duplicate_state(crtc);
    if (!crtc_state)
        return ERR_PTR<drm_kms_crtc_state>(-ENOMEM);
    entry->ptr = crtc;
    entry->state = crtc_state;
    entry->old_state = crtc->state;
    entry->new_state = crtc_state;
    crtc_state->owner_state = state;
    return crtc_state;
}

}  // namespace vmod
