// Stand-ins for the atomic state code's convenience edits until it has
// them: turning a plane state off and the legacy set-config translation.
#include <drm/drm_atomic.h>
#include <drm/drm_device.h>
#include <drm/drm_mode_config.h>
#include <vantu/printk.h>

namespace vmod {

// Records changes in an atomic state without committing them: one function takes a plane off its
// CRTC and framebuffer, the other turns a legacy mode-set request into CRTC, primary plane and
// connector changes. The second settles the mode and plane first, then unlinks the CRTC's present
// connectors, links the requested ones, and last turns off CRTCs that ended up with none. An error
// stops the work at once and leaves the edits already made in the state.
int drm_atomic_plane_state_disable(drm_kms_plane_state* plane_state)
{
    int ret = drm_atomic_plane_state_link_crtc(plane_state, nullptr);
    if (ret)
        return ret;
    drm_atomic_plane_state_set_fb(plane_state, nullptr);
    plane_state->crtc_x = plane_state->crtc_y = 0;
    plane_state->crtc_w = plane_state->crtc_h = 0;
    plane_state->src_x = plane_state->src_y = 0;
    plane_state->src_w = plane_state->src_h = 0;
    return 0;
}

int drm_atomic_state_apply_set_config(drm_kms_mode_set* set, drm_kms_atomic_state* state)
{
    drm_kms_crtc* crtc = set->crtc;
    drm_kms_crtc_state* crtc_state = drm_atomic_fetch_crtc_state(state, crtc);
    if (IS_ERR(crtc_state))
        return PTR_ERR(crtc_state);
    drm_kms_plane_state* primary = drm_atomic_fetch_plane_state(state, crtc->primary);
    if (IS_ERR(primary))
        return PTR_ERR(primary);

    int ret;
    // A request without a mode turns the CRTC off and should name no framebuffer or connectors;
    // one with a mode should name both. A mismatch only warns, and the edit goes on.
    if (!set->mode) {
        WARN_ON(set->fb || set->num_connectors);
        ret = drm_atomic_set_mode_for_crtc(crtc_state, nullptr);
        if (ret)
            return ret;
        crtc_state->active = 0;
        ret = drm_atomic_plane_state_link_crtc(primary, nullptr);
        if (ret)
            return ret;
        drm_atomic_plane_state_set_fb(primary, nullptr);
    } else {
        WARN_ON(!set->fb || !set->num_connectors);
        ret = drm_atomic_set_mode_for_crtc(crtc_state, set->mode);
        if (ret)
            return ret;
        crtc_state->active = 1;
        ret = drm_atomic_plane_state_link_crtc(primary, crtc);
        if (ret)
            return ret;
        int w, h;
        drm_mode_active_size(set->mode, &w, &h);
        drm_atomic_plane_state_set_fb(primary, set->fb);
        primary->crtc_x = primary->crtc_y = 0;
        primary->crtc_w = w;
        primary->crtc_h = h;
        // Source coordinates are 16.16 fixed point, while the CRTC rectangle is in whole pixels:
        // an x of 100 is stored as 100 << 16 = 6553600.
        primary->src_x = set->x << 16;
        primary->src_y = set->y << 16;
        // The source rectangle is measured before rotation, so a quarter turn swaps its sides: a
        // 1920x1080 mode reads 1080 wide and 1920 high.
        if (primary->rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270)) {
            primary->src_w = h << 16;
            primary->src_h = w << 16;
        } else {
            primary->src_w = w << 16;
            primary->src_h = h << 16;
        }
    }

    mode_config* config = &state->dev->mode_config;
    ret = drm_modeset_take_lock(&config->connection_mutex, state->acquire_ctx);
    if (!ret)
        ret = drm_atomic_add_crtc_connectors(state, crtc);
    if (ret)
        return ret;
    // Unlinks connectors the request names again too; the next loop links those back, so just the
    // ones it leaves out stay without a CRTC.
    for (int i = 0; i < state->num_connector; i++) {
        drm_kms_connector_entry* e = &state->connectors[i];
        if (!e->ptr || e->new_state->crtc != crtc)
            continue;
        ret = drm_atomic_connector_state_link_crtc(e->new_state, nullptr);
        if (ret)
            return ret;
        e->new_state->link_health = 0;
    }
    for (usize i = 0; i < set->num_connectors; i++) {
        drm_kms_connector_state* st = drm_atomic_fetch_connector_state(state, set->connectors[i]);
        if (IS_ERR(st))
            return PTR_ERR(st);
        ret = drm_atomic_connector_state_link_crtc(st, crtc);
        if (ret)
            return ret;
    }
    // Has to follow both connector loops, because a connector taken over by this CRTC may have
    // been the last one of another.
    for (int i = 0; i < config->num_crtc; i++) {
        drm_kms_crtc_entry* e = &state->crtcs[i];
        if (!e->ptr || e->ptr == crtc || e->new_state->connector_mask)
            continue;
        ret = drm_atomic_set_mode_for_crtc(e->new_state, nullptr);
        if (ret)
            return ret;
        e->new_state->active = 0;
    }
    return 0;
}

}  // namespace vmod
