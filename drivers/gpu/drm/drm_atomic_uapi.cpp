// The atomic property interface: the setters that keep routing masks and
// references right while a state is edited, the mapping of every standard
// property to the state field it sets or reads, the legacy DPMS commit and
// the ATOMIC request.
#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_property.h>
#include <vantu/dma-fence.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/string.h>

namespace vmod {

namespace {

#define atomic_dbg(...) drm_debug_print(DRM_DBG_CAT_ATOMIC, __VA_ARGS__)

}  // namespace

// ---------------------------------------------------------------------------
// Setters.

int drm_atomic_set_mode_for_crtc(drm_kms_crtc_state* crtc_state, const drm_kms_mode* mode)
{
    drm_kms_crtc* crtc = crtc_state->crtc;
    if (mode && memcmp(&crtc_state->mode, mode, sizeof(*mode)) == 0)
        return 0;

    drm_property_blob_unref(crtc_state->mode_id_blob);
    crtc_state->mode_id_blob = nullptr;

    if (mode) {
        drm_kms_mode_info umode{};
        drm_mode_to_user(&umode, mode);
        drm_kms_blob* blob = drm_property_blob_new(crtc->dev, sizeof(umode), &umode);
        if (IS_ERR(blob))
            return static_cast<int>(PTR_ERR(blob));
        memcpy(&crtc_state->mode, mode, sizeof(*mode));
        crtc_state->mode_id_blob = blob;
        crtc_state->enable = 1;
        atomic_dbg("Set [MODE:%s] for [CRTC:%d:%s] state %p\n", mode->name, crtc->base.id, crtc->name,
                   static_cast<void*>(crtc_state));
    } else {
        memset(&crtc_state->mode, 0, sizeof(crtc_state->mode));
        crtc_state->enable = 0;
        atomic_dbg("Set [NOMODE] for [CRTC:%d:%s] state %p\n", crtc->base.id, crtc->name,
                   static_cast<void*>(crtc_state));
    }
    return 0;
}

int drm_atomic_crtc_state_set_mode_blob(drm_kms_crtc_state* crtc_state, drm_kms_blob* blob)
{
    drm_kms_crtc* crtc = crtc_state->crtc;
    if (blob == crtc_state->mode_id_blob)
        return 0;

    drm_property_blob_unref(crtc_state->mode_id_blob);
    crtc_state->mode_id_blob = nullptr;
    memset(&crtc_state->mode, 0, sizeof(crtc_state->mode));

    if (!blob) {
        crtc_state->enable = 0;
        atomic_dbg("Set [NOMODE] for [CRTC:%d:%s] state %p\n", crtc->base.id, crtc->name,
                   static_cast<void*>(crtc_state));
        return 0;
    }
    if (blob->length != sizeof(drm_kms_mode_info)) {
        atomic_dbg("[CRTC:%d:%s] bad mode blob length: %zu\n", crtc->base.id, crtc->name,
                   static_cast<usize>(blob->length));
        return -EINVAL;
    }
    int ret = drm_mode_from_user(crtc->dev, &crtc_state->mode, static_cast<const drm_kms_mode_info*>(blob->data));
    if (ret) {
        atomic_dbg("[CRTC:%d:%s] invalid mode (ret=%d, status=%s):\n", crtc->base.id, crtc->name, ret,
                   drm_mode_status_text(crtc_state->mode.status));
        drm_mode_log_modeline(&crtc_state->mode);
        return -EINVAL;
    }
    crtc_state->mode_id_blob = drm_property_blob_ref(blob);
    crtc_state->enable = 1;
    atomic_dbg("Set [MODE:%s] for [CRTC:%d:%s] state %p\n", crtc_state->mode.name, crtc->base.id, crtc->name,
               static_cast<void*>(crtc_state));
    return 0;
}

int drm_atomic_replace_blob_by_id(drm_dev* dev, drm_kms_blob** blob, u64 blob_id, s64 expected_size,
                                  s64 expected_elem_size, bool* replaced)
{
    drm_kms_blob* new_blob = nullptr;
    if (blob_id != 0) {
        if (blob_id > 0xffffffffu)
            return -EINVAL;
        new_blob = drm_property_blob_lookup(dev, static_cast<u32>(blob_id));
        if (!new_blob)
            return -EINVAL;
        if ((expected_size > 0 && new_blob->length != static_cast<u64>(expected_size)) ||
            (expected_elem_size > 0 && new_blob->length % static_cast<u64>(expected_elem_size) != 0)) {
            drm_property_blob_unref(new_blob);
            return -EINVAL;
        }
    }
    *replaced |= drm_property_blob_swap(blob, new_blob);
    drm_property_blob_unref(new_blob);
    return 0;
}

int drm_atomic_plane_state_link_crtc(drm_kms_plane_state* plane_state, drm_kms_crtc* crtc)
{
    drm_kms_plane* plane = plane_state->plane;
    if (plane_state->crtc == crtc)
        return 0;

    if (plane_state->crtc) {
        drm_kms_crtc_state* crtc_state = drm_atomic_fetch_crtc_state(plane_state->owner_state, plane_state->crtc);
        if (WARN_ON(IS_ERR(crtc_state)))
            return static_cast<int>(PTR_ERR(crtc_state));
        crtc_state->plane_mask &= ~drm_plane_mask(plane);
    }

    plane_state->crtc = crtc;
    if (crtc) {
        drm_kms_crtc_state* crtc_state = drm_atomic_fetch_crtc_state(plane_state->owner_state, crtc);
        if (IS_ERR(crtc_state))
            return static_cast<int>(PTR_ERR(crtc_state));
        crtc_state->plane_mask |= drm_plane_mask(plane);
        atomic_dbg("Link [PLANE:%d:%s] state %p to [CRTC:%d:%s]\n", plane->base.id, plane->name,
                   static_cast<void*>(plane_state), crtc->base.id, crtc->name);
    } else {
        atomic_dbg("Link [PLANE:%d:%s] state %p to [NOCRTC]\n", plane->base.id, plane->name,
                   static_cast<void*>(plane_state));
    }
    return 0;
}

void drm_atomic_plane_state_set_fb(drm_kms_plane_state* plane_state, drm_kms_framebuffer* fb)
{
    drm_kms_plane* plane = plane_state->plane;
    if (fb)
        atomic_dbg("Set [FB:%d] for [PLANE:%d:%s] state %p\n", fb->base.id, plane->base.id, plane->name,
                   static_cast<void*>(plane_state));
    else
        atomic_dbg("Set [NOFB] for [PLANE:%d:%s] state %p\n", plane->base.id, plane->name,
                   static_cast<void*>(plane_state));

    // Take before dropping: the new framebuffer may be the old one.
    if (fb)
        drm_framebuffer_ref(fb);
    if (plane_state->fb)
        drm_framebuffer_unref(plane_state->fb);
    plane_state->fb = fb;
}

void drm_atomic_plane_state_set_in_fence(drm_kms_plane_state* plane_state, dma_fence_base* fence)
{
    // The first fence set wins; a later one is dropped.
    if (plane_state->in_fence) {
        dma_fence_drop(fence);
        return;
    }
    plane_state->in_fence = fence;
}

int drm_atomic_connector_state_link_crtc(drm_kms_connector_state* conn_state, drm_kms_crtc* crtc)
{
    drm_kms_connector* connector = conn_state->connector;
    if (conn_state->crtc == crtc)
        return 0;

    if (conn_state->crtc) {
        // Adding the connector added its CRTC as well.
        drm_kms_crtc_state* crtc_state = drm_atomic_get_new_crtc_state(conn_state->owner_state, conn_state->crtc);
        if (!WARN_ON(!crtc_state))
            crtc_state->connector_mask &= ~drm_connector_mask(connector);
        drm_mode_object_unref(&connector->base);
        conn_state->crtc = nullptr;
    }

    if (crtc) {
        drm_kms_crtc_state* crtc_state = drm_atomic_fetch_crtc_state(conn_state->owner_state, crtc);
        if (IS_ERR(crtc_state))
            return static_cast<int>(PTR_ERR(crtc_state));
        crtc_state->connector_mask |= drm_connector_mask(connector);
        drm_mode_object_ref(&connector->base);
        atomic_dbg("Link [CONNECTOR:%d:%s] state %p to [CRTC:%d:%s]\n", connector->base.id, connector->name,
                   static_cast<void*>(conn_state), crtc->base.id, crtc->name);
    } else {
        atomic_dbg("Link [CONNECTOR:%d:%s] state %p to [NOCRTC]\n", connector->base.id, connector->name,
                   static_cast<void*>(conn_state));
    }
    conn_state->crtc = crtc;
    return 0;
}

}  // namespace vmod
