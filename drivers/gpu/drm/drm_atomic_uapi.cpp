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
#include <drm/drm_vblank.h>
#include <drm/drm_writeback.h>
#include <vantu/bitops.h>
#include <vantu/dma-fence.h>
#include <vantu/errno.h>
#include <vantu/file_layer.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>
#include <vantu/sync_file.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

#define atomic_dbg(...) drm_debug_print(DRM_DBG_CAT_ATOMIC, __VA_ARGS__)

// A rotation names exactly one angle; the bits above are reflections.
constexpr u64 rotation_angle_bits = 0xf;

// Sizes of the blobs the properties take.
constexpr s64 lut_entry_size = 8;       // {red, green, blue, reserved}, 16 bits each
// This size and hdr_metadata_size are matched exactly, while the LUT and damage clip sizes are
// element sizes that the blob length must divide by. A colour matrix must be 72 bytes; a LUT of
// 256 entries is 2048 bytes and passes, 2050 bytes does not.
constexpr s64 ctm_size = 9 * 8;         // nine S31.32 coefficients
constexpr s64 damage_clip_size = 16;    // {x1, y1, x2, y2}, signed 32 bits each
constexpr s64 hdr_metadata_size = 32;

// Out-fence descriptors are closed on exec.
constexpr u32 out_fence_fd_cloexec = 0x80000;

// 0 stands for no blob, the same convention drm_atomic_replace_blob_by_id follows when it is given
// an id of 0.
u64 blob_id_of(const drm_kms_blob* blob) { return blob ? blob->base.id : 0; }

// The CRTC of that id as the client sees it; null for 0. A non-zero id
// the client cannot see is -EACCES.
int crtc_from_value(drm_dev* dev, drm_file_priv* file, u64 value, drm_kms_crtc** crtc)
{
    *crtc = nullptr;
    if (!value)
        return 0;
    // Object ids are 32 bits wide. Without the range test a value such as 0x100000005 would be cut
    // down to 5 and name a different object.
    drm_kms_object* obj = value > 0xffffffffu ? nullptr
                                              : drm_mode_object_lookup(dev, file, static_cast<u32>(value),
                                                                       DRM_MODE_OBJECT_CRTC);
    if (!obj)
        return -EACCES;
    *crtc = container_of(obj, &drm_kms_crtc::base);
    return 0;
}

// The framebuffer of that id as the client sees it, with a reference; null
// for 0 or an unknown id.
drm_kms_framebuffer* fb_from_value(drm_dev* dev, drm_file_priv* file, u64 value)
{
    // Wider values are refused before the cast for the same reason as in crtc_from_value. The
    // caller must drop the reference it gets back.
    if (!value || value > 0xffffffffu)
        return nullptr;
    return drm_framebuffer_find_by_id(dev, file, static_cast<u32>(value));
}

}  // namespace

// ---------------------------------------------------------------------------
// Setters.

int drm_atomic_set_mode_for_crtc(drm_kms_crtc_state* crtc_state, const drm_kms_mode* mode)
{
    drm_kms_crtc* crtc = crtc_state->crtc;
    // Setting the mode already present is a no-op that keeps the existing blob. A null mode skips
    // this test and always clears.
    if (mode && memcmp(&crtc_state->mode, mode, sizeof(*mode)) == 0)
        return 0;

    drm_property_blob_unref(crtc_state->mode_id_blob);
    crtc_state->mode_id_blob = nullptr;

    if (mode) {
        drm_kms_mode_info umode{};
        drm_mode_to_user(&umode, mode);
        // The state keeps the mode twice: as the kernel record and as a blob in the user layout,
        // whose id is what a client reads back. The creation reference of the new blob passes to
        // the state, so no further one is taken.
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

// Counterpart of drm_atomic_set_mode_for_crtc for a blob supplied by the client. The state takes
// its own reference and the caller keeps the one it came with. A rejected blob returns -EINVAL
// after the old mode has already been dropped from the state.
int drm_atomic_crtc_state_set_mode_blob(drm_kms_crtc_state* crtc_state, drm_kms_blob* blob)
{
    drm_kms_crtc* crtc = crtc_state->crtc;
    // Also covers null on null, so disabling a CRTC that has no mode changes nothing.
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
    // The data is read as a drm_kms_mode_info below, so the length has to match before the pointer
    // is used that way.
    if (blob->length != sizeof(drm_kms_mode_info)) {
        atomic_dbg("[CRTC:%d:%s] bad mode blob length: %zu\n", crtc->base.id, crtc->name,
                   static_cast<usize>(blob->length));
        return -EINVAL;
    }
    // Converts and validates in one step. The blob is referenced only once this succeeds, so the
    // error path has nothing to give back.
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

// Points *blob at the blob with this id, or clears it for id 0. A size of zero or less switches
// that check off, so callers pass -1 for the one they do not need. *replaced is only ever raised,
// never lowered, so the caller must initialise it. On error *blob is left as it was.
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
            // The lookup took a reference, which has to go back on the rejecting path too.
            drm_property_blob_unref(new_blob);
            return -EINVAL;
        }
    }
    *replaced |= drm_property_blob_swap(blob, new_blob);
    // Drops the lookup's reference once the swap is done, whether or not the slot changed.
    drm_property_blob_unref(new_blob);
    return 0;
}

// Keeps plane_state->crtc and the plane_mask of both CRTC states in step. With a plane at index 2,
// moving from a CRTC whose mask is 0b0110 leaves 0b0010 there and sets 0b0100 in the new one. A
// null crtc only unlinks.
int drm_atomic_plane_state_link_crtc(drm_kms_plane_state* plane_state, drm_kms_crtc* crtc)
{
    drm_kms_plane* plane = plane_state->plane;
    if (plane_state->crtc == crtc)
        return 0;

    if (plane_state->crtc) {
        // The old CRTC is expected to be part of the update already, so failing to get its state
        // raises a warning, unlike the fetch for the new CRTC below.
        drm_kms_crtc_state* crtc_state = drm_atomic_fetch_crtc_state(plane_state->owner_state, plane_state->crtc);
        if (WARN_ON(IS_ERR(crtc_state)))
            return static_cast<int>(PTR_ERR(crtc_state));
        crtc_state->plane_mask &= ~drm_plane_mask(plane);
    }

    plane_state->crtc = crtc;
    if (crtc) {
        // This can bring a new CRTC into the update and may fail, for example with -EDEADLK on
        // lock contention. The pointer is already set while the mask is not, so after an error the
        // update must be emptied or dropped, as the ATOMIC request does.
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

// The state takes its own reference; the caller still owns the one it passed in. A null fb clears
// the plane.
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

// Takes over the caller's fence reference in both outcomes, so the caller must not drop it
// afterwards.
void drm_atomic_plane_state_set_in_fence(drm_kms_plane_state* plane_state, dma_fence_base* fence)
{
    // The first fence set wins; a later one is dropped.
    if (plane_state->in_fence) {
        dma_fence_drop(fence);
        return;
    }
    plane_state->in_fence = fence;
}

// A connector state with a CRTC holds one reference on its connector; the helpers that copy and
// tear down connector states rely on this. Linking and unlinking therefore move the pointer, the
// reference and the connector_mask bit together.
int drm_atomic_connector_state_link_crtc(drm_kms_connector_state* conn_state, drm_kms_crtc* crtc)
{
    drm_kms_connector* connector = conn_state->connector;
    if (conn_state->crtc == crtc)
        return 0;

    if (conn_state->crtc) {
        // Adding the connector added its CRTC as well.
        drm_kms_crtc_state* crtc_state = drm_atomic_get_new_crtc_state(conn_state->owner_state, conn_state->crtc);
        // A missing CRTC state costs only the mask update. The reference still has to be dropped,
        // so the code carries on after the warning.
        if (!WARN_ON(!crtc_state))
            crtc_state->connector_mask &= ~drm_connector_mask(connector);
        drm_mode_object_unref(&connector->base);
        // Cleared at once because the fetch below can fail. Teardown drops a connector reference
        // whenever crtc is set, and a stale pointer would make it drop one that is already gone.
        conn_state->crtc = nullptr;
    }

    if (crtc) {
        drm_kms_crtc_state* crtc_state = drm_atomic_fetch_crtc_state(conn_state->owner_state, crtc);
        if (IS_ERR(crtc_state))
            return static_cast<int>(PTR_ERR(crtc_state));
        crtc_state->connector_mask |= drm_connector_mask(connector);
        // Taken only after the fetch succeeded, so the error return leaves neither a reference nor
        // a CRTC pointer behind.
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

// ---------------------------------------------------------------------------
// CRTC properties.

namespace {

// Compares the property with the device's standard ones by pointer, then with the CRTC's own, and
// offers it to the driver hook last. A driver therefore does not see the properties handled here.
// Changes go into the state passed in, not into the current one.
int crtc_set_property(drm_kms_crtc* crtc, drm_kms_crtc_state* state, drm_kms_property* property, u64 val)
{
    drm_dev* dev = crtc->dev;
    mode_config* config = &dev->mode_config;
    bool replaced = false;
    int ret;

    if (property == config->prop_active) {
        state->active = val != 0;
    } else if (property == config->prop_mode_id) {
        // The lookup reference is dropped right after the call because the state takes its own
        // when it accepts the blob. A value of 0 gives a null blob, which turns the CRTC off.
        drm_kms_blob* mode = val ? drm_property_blob_lookup(dev, static_cast<u32>(val)) : nullptr;
        ret = drm_atomic_crtc_state_set_mode_blob(state, mode);
        drm_property_blob_unref(mode);
        return ret;
    } else if (property == config->prop_vrr_enabled) {
        state->vrr_requested = val != 0;
    } else if (property == config->degamma_lut_property) {
        // Any whole number of entries is accepted here. Setting the blob that is already in place
        // leaves replaced false, so no colour change is flagged for the driver.
        ret = drm_atomic_replace_blob_by_id(dev, &state->degamma_lut_blob, val, -1, lut_entry_size, &replaced);
        if (replaced)
            state->changed |= DRM_CRTC_COLOR_MGMT_CHANGED;
        return ret;
    } else if (property == config->ctm_property) {
        // The matrix has a fixed size, so the total length is checked and the element check is
        // off, the reverse of the two LUTs.
        ret = drm_atomic_replace_blob_by_id(dev, &state->ctm_blob, val, ctm_size, -1, &replaced);
        if (replaced)
            state->changed |= DRM_CRTC_COLOR_MGMT_CHANGED;
        return ret;
    } else if (property == config->gamma_lut_property) {
        ret = drm_atomic_replace_blob_by_id(dev, &state->gamma_lut_blob, val, -1, lut_entry_size, &replaced);
        if (replaced)
            state->changed |= DRM_CRTC_COLOR_MGMT_CHANGED;
        return ret;
    } else if (property == config->prop_out_fence_ptr) {
        // A null pointer means that no fence is wanted and is not an error.
        if (!val)
            return 0;
        // The word reads -1 until a descriptor is written there.
        s32 none = -1;
        // Writing now also makes a bad address fail while properties are being applied, before
        // anything is committed.
        if (copy_to_user_checked(user_ptr_from_u64(val), &none, sizeof(none)))
            return -EFAULT;
        // Kept in the update's per-CRTC entry rather than in the CRTC state, so duplicating a
        // state does not repeat the request. prepare_signalling picks it up and clears it.
        state->owner_state->crtcs[crtc->index].out_fence_ptr = val;
    } else if (property == crtc->scaling_filter_property) {
        state->scaling_filter_value = static_cast<u32>(val);
    } else if (crtc->funcs->atomic_set_property) {
        return crtc->funcs->atomic_set_property(crtc, state, property, val);
    } else {
        atomic_dbg("[CRTC:%d:%s] unknown property [PROP:%d:%s]]\n", crtc->base.id, crtc->name,
                   property->base.id, property->name);
        return -EINVAL;
    }
    return 0;
}

int crtc_get_property(drm_kms_crtc* crtc, const drm_kms_crtc_state* state, drm_kms_property* property, u64* val)
{
    mode_config* config = &crtc->dev->mode_config;

    // A CRTC in self refresh is reported as active, so the client does not see it as switched off.
    // The out-fence pointer belongs to one request and reads as 0.
    if (property == config->prop_active)
        *val = state->active ? 1 : state->self_refresh_active;
    else if (property == config->prop_mode_id)
        *val = blob_id_of(state->mode_id_blob);
    else if (property == config->prop_vrr_enabled)
        *val = state->vrr_requested;
    else if (property == config->degamma_lut_property)
        *val = blob_id_of(state->degamma_lut_blob);
    else if (property == config->ctm_property)
        *val = blob_id_of(state->ctm_blob);
    else if (property == config->gamma_lut_property)
        *val = blob_id_of(state->gamma_lut_blob);
    else if (property == config->prop_out_fence_ptr)
        *val = 0;
    else if (property == crtc->scaling_filter_property)
        *val = state->scaling_filter_value;
    else if (crtc->funcs->atomic_get_property)
        return crtc->funcs->atomic_get_property(crtc, state, property, val);
    else
        return -EINVAL;
    return 0;
}

// ---------------------------------------------------------------------------
// Plane properties.

int plane_set_property(drm_kms_plane* plane, drm_kms_plane_state* state, drm_file_priv* file,
                       drm_kms_property* property, u64 val)
{
    drm_dev* dev = plane->dev;
    mode_config* config = &dev->mode_config;
    bool replaced = false;

    if (property == config->prop_fb_id) {
        drm_kms_framebuffer* fb = fb_from_value(dev, file, val);
        // The state takes its own reference, so the one from the lookup is dropped next. An id
        // that finds no framebuffer clears the plane just as 0 does.
        drm_atomic_plane_state_set_fb(state, fb);
        if (fb)
            drm_framebuffer_unref(fb);
    } else if (property == config->prop_in_fence_fd) {
        // One state takes one fence. Refusing here, before the descriptor is resolved, means a
        // second fence is reported to the client instead of being dropped silently by the setter.
        if (state->in_fence)
            return -EINVAL;
        // -1 means no fence, and it is also what the property reads as, so a client can write back
        // what it read.
        if (static_cast<s64>(val) == -1)
            return 0;
        dma_fence_base* fence = sync_file_fence_from_fd(static_cast<s32>(val));
        if (!fence)
            return -EINVAL;
        // The reference obtained from the descriptor passes to the state here, which is why no
        // drop follows.
        drm_atomic_plane_state_set_in_fence(state, fence);
    } else if (property == config->prop_crtc_id) {
        drm_kms_crtc* crtc;
        int ret = crtc_from_value(dev, file, val, &crtc);
        // An id that does not resolve returns before the link is touched; id 0 arrives as a null
        // CRTC and unlinks the plane.
        return ret ? ret : drm_atomic_plane_state_link_crtc(state, crtc);
    } else if (property == config->prop_crtc_x) {
        // Positions are signed and arrive sign-extended to 64 bits: 0xfffffffffffffff0 becomes
        // -16, a plane starting 16 pixels left of the CRTC.
        state->crtc_x = static_cast<s32>(val);
    } else if (property == config->prop_crtc_y) {
        state->crtc_y = static_cast<s32>(val);
    } else if (property == config->prop_crtc_w) {
        state->crtc_w = static_cast<u32>(val);
    } else if (property == config->prop_crtc_h) {
        state->crtc_h = static_cast<u32>(val);
    } else if (property == config->prop_src_x) {
        // Source coordinates are 16.16 fixed point, unlike the whole-pixel CRTC ones: 0x18000 is
        // 1.5 pixels.
        state->src_x = static_cast<u32>(val);
    } else if (property == config->prop_src_y) {
        state->src_y = static_cast<u32>(val);
    } else if (property == config->prop_src_w) {
        state->src_w = static_cast<u32>(val);
    } else if (property == config->prop_src_h) {
        state->src_h = static_cast<u32>(val);
    } else if (property == plane->alpha_property) {
        state->alpha = static_cast<u16>(val);
    } else if (property == plane->blend_mode_property) {
        state->pixel_blend_mode = static_cast<u16>(val);
    } else if (property == plane->rotation_property) {
        // Only the angle bits are counted. 0x11, one angle plus a reflection, passes; 0x3 names
        // two angles and 0x10 none, so both are refused.
        if (popcount64(val & rotation_angle_bits) != 1) {
            atomic_dbg("[PLANE:%d:%s] bad rotation bitmask: 0x%llx\n", plane->base.id, plane->name,
                       static_cast<unsigned long long>(val));
            return -EINVAL;
        }
        state->rotation = static_cast<u32>(val);
    } else if (property == plane->zpos_property) {
        state->zpos = static_cast<u32>(val);
    } else if (property == plane->color_encoding_property) {
        state->yuv_encoding = static_cast<u32>(val);
    } else if (property == plane->color_range_property) {
        state->yuv_range = static_cast<u32>(val);
    } else if (property == config->prop_fb_damage_clips) {
        // The list may hold any number of rectangles as long as they are whole: 48 bytes is three,
        // 40 bytes is refused. The replaced result is required by the call but not used for
        // planes.
        return drm_atomic_replace_blob_by_id(dev, &state->damage_clips_blob, val, -1, damage_clip_size, &replaced);
    } else if (property == plane->scaling_filter_property) {
        state->scaling_filter_value = static_cast<u32>(val);
    } else if (plane->funcs->atomic_set_property) {
        // Reached only when nothing above matched, so a driver hook cannot override a standard
        // property.
        return plane->funcs->atomic_set_property(plane, state, property, val);
    } else {
        atomic_dbg("[PLANE:%d:%s] unknown property [PROP:%d:%s]]\n", plane->base.id, plane->name,
                   property->base.id, property->name);
        return -EINVAL;
    }
    return 0;
}

int plane_get_property(drm_kms_plane* plane, const drm_kms_plane_state* state, drm_kms_property* property,
                       u64* val)
{
    mode_config* config = &plane->dev->mode_config;

    // Mirrors plane_set_property, giving object and blob ids in place of pointers and 0 where
    // nothing is set. Signed positions are widened with their sign, so -16 reads back as the same
    // 64-bit value a client would write. The in-fence reads as -1, not as the fence held.
    if (property == config->prop_fb_id)
        *val = state->fb ? state->fb->base.id : 0;
    else if (property == config->prop_in_fence_fd)
        *val = ~0ull;
    else if (property == config->prop_crtc_id)
        *val = state->crtc ? state->crtc->base.id : 0;
    else if (property == config->prop_crtc_x)
        *val = static_cast<u64>(static_cast<s64>(state->crtc_x));
    else if (property == config->prop_crtc_y)
        *val = static_cast<u64>(static_cast<s64>(state->crtc_y));
    else if (property == config->prop_crtc_w)
        *val = state->crtc_w;
    else if (property == config->prop_crtc_h)
        *val = state->crtc_h;
    else if (property == config->prop_src_x)
        *val = state->src_x;
    else if (property == config->prop_src_y)
        *val = state->src_y;
    else if (property == config->prop_src_w)
        *val = state->src_w;
    else if (property == config->prop_src_h)
        *val = state->src_h;
    else if (property == plane->alpha_property)
        *val = state->alpha;
    else if (property == plane->blend_mode_property)
        *val = state->pixel_blend_mode;
    else if (property == plane->rotation_property)
        *val = state->rotation;
    else if (property == plane->zpos_property)
        *val = state->zpos;
    else if (property == plane->color_encoding_property)
        *val = state->yuv_encoding;
    else if (property == plane->color_range_property)
        *val = state->yuv_range;
    else if (property == config->prop_fb_damage_clips)
        *val = blob_id_of(state->damage_clips_blob);
    else if (property == plane->scaling_filter_property)
        *val = state->scaling_filter_value;
    else if (plane->funcs->atomic_get_property)
        return plane->funcs->atomic_get_property(plane, state, property, val);
    else
        return -EINVAL;
    return 0;
}

// ---------------------------------------------------------------------------
// Connector properties.

// The TV setting a property names, for set and get alike; null for others.
template <typename TvState>
auto* connector_tv_field(const mode_config* config, TvState* tv, const drm_kms_property* property)
{
    using field = decltype(&tv->hue);
    // TvState is deduced, so a const state yields a pointer to const and the getter cannot write
    // through it. Keeping one table for both directions means a new setting has to be added only
    // here.
    if (property == config->tv_left_margin_property)
        return &tv->margins.left;
    if (property == config->tv_right_margin_property)
        return &tv->margins.right;
    if (property == config->tv_top_margin_property)
        return &tv->margins.top;
    if (property == config->tv_bottom_margin_property)
        return &tv->margins.bottom;
    if (property == config->tv_mode_property)
        return &tv->mode;
    if (property == config->tv_brightness_property)
        return &tv->brightness;
    if (property == config->tv_contrast_property)
        return &tv->contrast;
    if (property == config->tv_flicker_reduction_property)
        return &tv->flicker_reduction;
    if (property == config->tv_overscan_property)
        return &tv->overscan;
    if (property == config->tv_saturation_property)
        return &tv->saturation;
    if (property == config->tv_hue_property)
        return &tv->hue;
    // The cast is needed because the return type is deduced: every return has to give the same
    // pointer type, and a bare nullptr would not.
    return static_cast<field>(nullptr);
}

int connector_set_property(drm_kms_connector* connector, drm_kms_connector_state* state, drm_file_priv* file,
                           drm_kms_property* property, u64 val)
{
    drm_dev* dev = connector->dev;
    mode_config* config = &dev->mode_config;
    bool replaced = false;

    if (property == config->prop_crtc_id) {
        drm_kms_crtc* crtc;
        int ret = crtc_from_value(dev, file, val, &crtc);
        // Linking fetches the new CRTC's state and can fail, so its result goes straight back to
        // the caller.
        return ret ? ret : drm_atomic_connector_state_link_crtc(state, crtc);
    }
    // Reading the property still works. In an atomic update the CRTC's active property decides
    // whether the output is on.
    if (property == config->dpms_property)
        return -EINVAL;  // only through the legacy path
    if (property == config->tv_select_subconnector_property) {
        // Stored as an int, unlike the u32 settings that connector_tv_field can point at, so it
        // needs its own branch.
        state->tv.subconnector = static_cast<int>(val);
    } else if (u32* tv = connector_tv_field(config, &state->tv, property)) {
        *tv = static_cast<u32>(val);
    } else if (property == config->link_status_property) {
        // A client may restore a good link, never declare one bad.
        if (state->link_health != DRM_MODE_LINK_STATUS_GOOD)
            state->link_health = static_cast<int>(val);
    } else if (property == config->hdr_output_metadata_property) {
        // The blob has to be exactly 32 bytes, and id 0 removes the metadata.
        return drm_atomic_replace_blob_by_id(dev, &state->hdr_metadata_blob, val, hdr_metadata_size, -1,
                                             &replaced);
    } else if (property == config->aspect_ratio_property) {
        state->aspect_ratio_value = static_cast<u32>(val);
    } else if (property == config->content_type_property) {
        state->content_type_value = static_cast<u32>(val);
    } else if (property == connector->scaling_mode_property) {
        state->scaling_mode = static_cast<u32>(val);
    } else if (property == connector->colorspace_property) {
        state->colorspace = static_cast<u32>(val);
    } else if (property == config->writeback_fb_id_property) {
        drm_kms_framebuffer* fb = fb_from_value(dev, file, val);
        // The result is kept until the lookup reference has been dropped, so the reference goes
        // back on failure as well. fb is used in the message below, hence the unref comes last.
        int ret = drm_writeback_attach_fb(state, fb);
        if (fb) {
            atomic_dbg("Set [FB:%d] for connector state %p\n", fb->base.id, static_cast<void*>(state));
            drm_framebuffer_unref(fb);
        } else {
            atomic_dbg("Set [NOFB] for connector state %p\n", static_cast<void*>(state));
        }
        return ret;
    } else if (property == config->writeback_out_fence_ptr_property) {
        state->owner_state->connectors[connector->index].out_fence_ptr = val;
    } else if (property == connector->max_bpc_property) {
        state->max_requested_bpc = static_cast<u8>(val);
    } else if (connector->funcs->atomic_set_property) {
        return connector->funcs->atomic_set_property(connector, state, property, val);
    } else {
        atomic_dbg("[CONNECTOR:%d:%s] unknown property [PROP:%d:%s]]\n", connector->base.id, connector->name,
                   property->base.id, property->name);
        return -EINVAL;
    }
    return 0;
}

int connector_get_property(drm_kms_connector* connector, const drm_kms_connector_state* state,
                           drm_kms_property* property, u64* val)
{
    mode_config* config = &connector->dev->mode_config;

    if (property == config->prop_crtc_id) {
        *val = state->crtc ? state->crtc->base.id : 0;
    } else if (property == config->dpms_property) {
        // Looks at the CRTC's current state rather than one being built in an update. While that
        // CRTC is in self refresh the connector reads as on, whatever connector->dpms holds.
        const drm_kms_crtc_state* crtc_state = state->crtc ? state->crtc->state : nullptr;
        *val = crtc_state && crtc_state->self_refresh_active ? DRM_MODE_DPMS_ON : connector->dpms;
    } else if (property == config->tv_select_subconnector_property) {
        *val = static_cast<u64>(state->tv.subconnector);
    } else if (const u32* tv = connector_tv_field(config, &state->tv, property)) {
        *val = *tv;
    } else if (property == config->link_status_property) {
        *val = static_cast<u64>(state->link_health);
    } else if (property == config->hdr_output_metadata_property) {
        *val = blob_id_of(state->hdr_metadata_blob);
    } else if (property == config->aspect_ratio_property) {
        *val = state->aspect_ratio_value;
    } else if (property == config->content_type_property) {
        *val = state->content_type_value;
    } else if (property == connector->scaling_mode_property) {
        *val = state->scaling_mode;
    } else if (property == connector->colorspace_property) {
        *val = state->colorspace;
    } else if (property == config->writeback_fb_id_property ||
               property == config->writeback_out_fence_ptr_property) {
        *val = 0;
    } else if (property == connector->max_bpc_property) {
        *val = state->max_requested_bpc;
    } else if (connector->funcs->atomic_get_property) {
        return connector->funcs->atomic_get_property(connector, state, property, val);
    } else {
        return -EINVAL;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set and get by object.

int drm_atomic_set_property_value(drm_kms_atomic_state* state, drm_file_priv* file, drm_kms_object* obj,
                                  drm_kms_property* property, u64 value)
{
    drm_kms_object* ref;
    // Besides validating the value, this can take a reference on the object the value names, so
    // that object cannot vanish while the setter runs. A rejected value returns at once, before
    // any state is fetched.
    if (!drm_property_value_check_and_ref(property, value, &ref))
        return -EINVAL;

    int ret;
    switch (obj->type) {
    case DRM_MODE_OBJECT_CONNECTOR: {
        drm_kms_connector* connector = container_of(obj, &drm_kms_connector::base);
        // Fetching adds the connector to the update if it is not there yet and takes the locks
        // that needs. An error, -EDEADLK included, is passed up unchanged because the ATOMIC
        // request acts on that code.
        drm_kms_connector_state* conn_state = drm_atomic_fetch_connector_state(state, connector);
        ret = IS_ERR(conn_state) ? static_cast<int>(PTR_ERR(conn_state))
                                 : connector_set_property(connector, conn_state, file, property, value);
        break;
    }
    case DRM_MODE_OBJECT_CRTC: {
        drm_kms_crtc* crtc = container_of(obj, &drm_kms_crtc::base);
        drm_kms_crtc_state* crtc_state = drm_atomic_fetch_crtc_state(state, crtc);
        ret = IS_ERR(crtc_state) ? static_cast<int>(PTR_ERR(crtc_state))
                                 : crtc_set_property(crtc, crtc_state, property, value);
        break;
    }
    case DRM_MODE_OBJECT_PLANE: {
        drm_kms_plane* plane = container_of(obj, &drm_kms_plane::base);
        drm_kms_plane_state* plane_state = drm_atomic_fetch_plane_state(state, plane);
        ret = IS_ERR(plane_state) ? static_cast<int>(PTR_ERR(plane_state))
                                  : plane_set_property(plane, plane_state, file, property, value);
        break;
    }
    default:
        // Other object types have no atomic state to set a property in. The code falls out of the
        // switch instead of returning so that the reference below is still released.
        ret = -EINVAL;
        break;
    }
    // Reached on success and on failure alike; a return added inside the switch would leak the
    // reference.
    drm_property_value_unref(property, ref);
    return ret;
}

// Reads the object's current state, not one being prepared, so the lock guarding that state must
// be held. A missing lock is only warned about, while a missing state fails with -EINVAL.
int drm_atomic_get_property_value(drm_kms_object* obj, drm_kms_property* property, u64* val)
{
    switch (obj->type) {
    case DRM_MODE_OBJECT_CONNECTOR: {
        drm_kms_connector* connector = container_of(obj, &drm_kms_connector::base);
        WARN_ON(!drm_modeset_is_locked(&connector->dev->mode_config.connection_mutex));
        if (WARN_ON(!connector->state))
            return -EINVAL;
        return connector_get_property(connector, connector->state, property, val);
    }
    case DRM_MODE_OBJECT_CRTC: {
        drm_kms_crtc* crtc = container_of(obj, &drm_kms_crtc::base);
        WARN_ON(!drm_modeset_is_locked(&crtc->mutex));
        if (WARN_ON(!crtc->state))
            return -EINVAL;
        return crtc_get_property(crtc, crtc->state, property, val);
    }
    case DRM_MODE_OBJECT_PLANE: {
        drm_kms_plane* plane = container_of(obj, &drm_kms_plane::base);
        WARN_ON(!drm_modeset_is_locked(&plane->mutex));
        if (WARN_ON(!plane->state))
            return -EINVAL;
        return plane_get_property(plane, plane->state, property, val);
    }
    default:
        return -EINVAL;
    }
}

// ---------------------------------------------------------------------------
// Legacy DPMS.

int drm_atomic_connector_apply_dpms(drm_kms_atomic_state* state, drm_kms_connector* connector, int mode)
{
    mode_config* config = &connector->dev->mode_config;
    // Guards both connector->dpms and the connector's routing, which are read next. The lock
    // belongs to the update's acquire context, so it is not released here, and an error such as
    // -EDEADLK goes to the caller.
    int ret = drm_modeset_take_lock(&config->connection_mutex, state->acquire_ctx);
    if (ret)
        return ret;

    // Atomic drivers know only on and off, so standby (1) and suspend (2) are treated as off (3).
    if (mode != DRM_MODE_DPMS_ON)
        mode = DRM_MODE_DPMS_OFF;
    if (connector->dpms == mode)
        return 0;
    int old_mode = connector->dpms;
    // Set before the commit because the loop below reads the dpms value of each connector, this
    // one included. The old value is kept for the error path.
    connector->dpms = mode;

    drm_kms_crtc* crtc = connector->state->crtc;
    // With no CRTC there is nothing to switch; the new value is simply remembered.
    if (!crtc)
        return 0;

    // Declared ahead of the gotos because C++ does not allow a jump past an initialised variable.
    drm_kms_crtc_state* crtc_state;
    // Brings in the other connectors on this CRTC; without them the loop could miss one that is
    // still on and switch the CRTC off under it.
    ret = drm_atomic_add_crtc_connectors(state, crtc);
    if (ret)
        goto out;
    crtc_state = drm_atomic_fetch_crtc_state(state, crtc);
    if (IS_ERR(crtc_state)) {
        ret = static_cast<int>(PTR_ERR(crtc_state));
        goto out;
    }
    // The CRTC stays on while any connector it drives is on.
    crtc_state->active = 0;
    // With two connectors on the CRTC, turning one off leaves active at 1 while the other is on.
    // When the last one goes off nothing sets it again and the CRTC stops.
    for (int i = 0; i < state->num_connector; i++) {
        const drm_kms_connector_entry* entry = &state->connectors[i];
        if (entry->ptr && entry->new_state->crtc == crtc && entry->ptr->dpms == DRM_MODE_DPMS_ON)
            crtc_state->active = 1;
    }
    ret = drm_atomic_commit_blocking(state);
out:
    // Besides keeping the value truthful, this lets a caller retry after -EDEADLK: with the new
    // value left in place, the equality test above would return success without committing.
    if (ret)
        connector->dpms = old_mode;
    return ret;
}

// ---------------------------------------------------------------------------
// The ATOMIC request.

namespace {

// A descriptor promised to the client for an out-fence: installed when the
// commit succeeds, released (and the client's word set to -1) when not.
struct out_fence_entry {
    void* user_ptr;
    // Null until the fence is wrapped. Together with fd this tells out_fences_complete how far the
    // setup got.
    sync_file* file;
    // -1 until a descriptor has been reserved.
    int fd;
};

// A null array with a count of 0 is a valid empty list; growing starts from it and completing
// returns to it.
struct out_fence_list {
    out_fence_entry* entries;
    u32 count;
};

// The entry is counted as soon as it exists, before its setup, so a setup that fails halfway is
// still cleaned up by out_fences_complete. The returned pointer holds only until the next call,
// since krealloc may move the array.
[[nodiscard]] int out_fence_list_grow(out_fence_list* list, void* user_ptr, out_fence_entry** entry)
{
    usize bytes;
    if (__builtin_mul_overflow(static_cast<usize>(list->count) + 1, sizeof(out_fence_entry), &bytes))
        return -ENOMEM;
    // The result goes into a separate variable because a failed krealloc leaves the old block
    // valid, and the list must still be able to free it and undo its entries.
    auto* grown = static_cast<out_fence_entry*>(krealloc(list->entries, bytes, ALLOC_KERNEL));
    if (!grown)
        return -ENOMEM;
    list->entries = grown;
    *entry = &grown[list->count++];
    **entry = {user_ptr, nullptr, -1};
    return 0;
}

// Reserves a descriptor for fence, writes it to the client's word and
// wraps the fence in a sync file.
[[nodiscard]] int out_fence_setup(out_fence_entry* entry, dma_fence_base* fence)
{
    int fd = zuv_files->fd_reserve(out_fence_fd_cloexec);
    if (fd < 0)
        return fd;
    // Recorded before the steps that can fail, so the reserved descriptor is released if one of
    // them does.
    entry->fd = fd;
    s32 word = fd;
    // The client may see the number early, but it refers to no open file until out_fences_complete
    // installs it.
    if (copy_to_user_checked(entry->user_ptr, &word, sizeof(word)))
        return -EFAULT;
    entry->file = sync_file_wrap_fence(fence);
    return entry->file ? 0 : -ENOMEM;
}

// Must run once for every pass of the request, whether it succeeded or not. It leaves the list
// empty, so a retry starts from nothing.
void out_fences_complete(out_fence_list* list, bool installed)
{
    for (u32 i = 0; i < list->count; i++) {
        out_fence_entry* entry = &list->entries[i];
        if (installed) {
            // Installing cannot be taken back, since the client can use the descriptor from then
            // on, so it waits until the commit has succeeded. By then each entry has been through
            // its whole setup and has both a descriptor and a file.
            zuv_files->fd_install(static_cast<u32>(entry->fd), entry->file->file);
            continue;
        }
        // Setup can stop after any step, so file and descriptor are tested separately: a failed
        // write to the client's word, for example, leaves a descriptor without a file.
        if (entry->file)
            zuv_files->file_put(entry->file->file);
        if (entry->fd >= 0)
            zuv_files->fd_release(static_cast<u32>(entry->fd));
        s32 none = -1;
        // The client may have unmapped the word meanwhile; nothing more to tell it then.
        (void)copy_to_user_checked(entry->user_ptr, &none, sizeof(none));
    }
    kfree(list->entries);
    list->entries = nullptr;
    list->count = 0;
}

// Returns null when out of memory. The new event is tied to no file and no fence yet, so until
// prepare_signalling adds one of them a plain kfree is the way to release it.
drm_kms_vblank_event* new_flip_event(drm_kms_crtc* crtc, u64 user_data)
{
    auto* e = static_cast<drm_kms_vblank_event*>(kzalloc(sizeof(drm_kms_vblank_event), ALLOC_KERNEL));
    if (!e)
        return nullptr;
    e->event.base.type = DRM_EVENT_FLIP_COMPLETE;
    e->event.base.length = sizeof(e->event);
    e->event.user_data = user_data;
    e->event.crtc_id = crtc->base.id;
    // Points into the same allocation, so freeing the event frees its payload too.
    e->base.event = &e->event.base;
    return e;
}

// Events and out-fences of every CRTC in the update, then the writeback
// out-fences.
[[nodiscard]] int prepare_signalling(drm_dev* dev, drm_kms_atomic_state* state, drm_file_priv* file,
                                     const drm_mode_atomic_arg* arg, out_fence_list* fences)
{
    // Counts the CRTCs that were set up, for the final check on a requested event.
    int handled = 0;
    for (int i = 0; i < dev->mode_config.num_crtc; i++) {
        drm_kms_crtc_entry* entry = &state->crtcs[i];
        drm_kms_crtc* crtc = entry->ptr;
        if (!crtc)
            continue;
        drm_kms_crtc_state* crtc_state = entry->new_state;
        void* fence_ptr = entry->out_fence_ptr ? user_ptr_from_u64(entry->out_fence_ptr) : nullptr;
        bool fence_wanted = entry->out_fence_ptr != 0;
        // The request is consumed here, so the same client pointer does not lead to a second
        // descriptor.
        entry->out_fence_ptr = 0;

        // A fence needs an event even when the client asked for none, because the event is what
        // signals it.
        if ((arg->flags & DRM_MODE_PAGE_FLIP_EVENT) || fence_wanted) {
            drm_kms_vblank_event* e = new_flip_event(crtc, arg->user_data);
            if (!e)
                return -ENOMEM;
            crtc_state->pending_vblank_event = e;
        }
        // Used below only under conditions that made the event just above, so it is not null
        // there.
        drm_kms_vblank_event* e = crtc_state->pending_vblank_event;

        if ((arg->flags & DRM_MODE_PAGE_FLIP_EVENT) && file) {
            int ret = drm_event_reserve(dev, file, &e->base, &e->event.base);
            // The failed event has no file and may have no fence, which abandon_signalling takes
            // to mean it is not its own, so it has to be freed and cleared here.
            if (ret) {
                kfree(e);
                crtc_state->pending_vblank_event = nullptr;
                return ret;
            }
        }

        if (fence_wanted) {
            dma_fence_base* fence = drm_crtc_new_out_fence(crtc);
            if (!fence) {
                // An event with neither fence nor file is not undone later.
                if (!e->base.file) {
                    kfree(e);
                    crtc_state->pending_vblank_event = nullptr;
                }
                return -ENOMEM;
            }
            // The event signals the fence when the flip is done.
            e->base.fence = fence;
            out_fence_entry* fence_entry;
            // From here on the event carries the fence, so errors can simply return:
            // abandon_signalling recognises the event and out_fences_complete undoes the entry.
            int ret = out_fence_list_grow(fences, fence_ptr, &fence_entry);
            if (!ret)
                ret = out_fence_setup(fence_entry, fence);
            if (ret)
                return ret;
        }
        handled++;
    }

    for (int i = 0; i < state->num_connector; i++) {
        drm_kms_connector_entry* entry = &state->connectors[i];
        drm_kms_connector_state* conn_state = entry->new_state;
        // The connector pointer is tested first because an unused slot may have no state to look
        // into. Without a writeback job there is nothing to signal, so the requested pointer is
        // passed over.
        if (!entry->ptr || !conn_state->wb_job || !entry->out_fence_ptr)
            continue;
        out_fence_entry* fence_entry;
        // The entry is made before the fence, so running out of memory here leaves no fence to
        // give back.
        int ret = out_fence_list_grow(fences, user_ptr_from_u64(entry->out_fence_ptr), &fence_entry);
        if (ret)
            return ret;
        dma_fence_base* fence = drm_writeback_new_out_fence(drm_connector_to_writeback(entry->ptr));
        if (!fence)
            return -ENOMEM;
        // The job holds the fence before the setup can fail, so the error return below does not
        // drop it.
        conn_state->wb_job->out_fence = fence;
        ret = out_fence_setup(fence_entry, fence);
        if (ret)
            return ret;
    }

    // An event asked for with nothing to send it for.
    if ((arg->flags & DRM_MODE_PAGE_FLIP_EVENT) && !handled)
        return -EINVAL;
    return 0;
}

// After a failed commit: the events that were prepared go, and so do the
// descriptors.
void abandon_signalling(drm_dev* dev, drm_kms_atomic_state* state)
{
    // Runs after any failure, including one partway through prepare_signalling or before it, so
    // CRTCs without an event are expected and skipped.
    for (int i = 0; i < dev->mode_config.num_crtc; i++) {
        drm_kms_crtc_entry* entry = &state->crtcs[i];
        if (!entry->ptr)
            continue;
        drm_kms_crtc_state* crtc_state = entry->new_state;
        drm_kms_vblank_event* e = crtc_state->pending_vblank_event;
        if (!e)
            continue;
        // An event with neither a fence nor a file was not completed by prepare_signalling and is
        // left for its owner to release.
        if (e->base.fence || e->base.file) {
            // CRTC state teardown drops this extra commit reference only while the event is still
            // on the state. As the event is cleared just below, the reference has to be dropped
            // here, and exactly once.
            if (crtc_state->commit && crtc_state->commit->abort_completion)
                drm_crtc_commit_put(crtc_state->commit);
            drm_event_cancel_and_free(dev, &e->base);
            crtc_state->pending_vblank_event = nullptr;
        }
    }
}

// Runs before anything is allocated or locked, so a refusal needs no cleanup. The client gets
// -EINVAL for each fault, and the debug message says which one came first.
[[nodiscard]] int check_request(drm_file_priv* file, const drm_mode_atomic_arg* arg)
{
    const char* fault = nullptr;
    if (!file->atomic)
        fault = "atomic cap not enabled";
    else if (arg->flags & ~DRM_MODE_ATOMIC_FLAGS)
        fault = "invalid flag";
    else if (arg->reserved)
        fault = "reserved field set";
    else if (arg->flags & DRM_MODE_PAGE_FLIP_ASYNC)
        fault = "invalid flag DRM_MODE_PAGE_FLIP_ASYNC";
    else if ((arg->flags & DRM_MODE_ATOMIC_TEST_ONLY) && (arg->flags & DRM_MODE_PAGE_FLIP_EVENT))
        fault = "page-flip event requested with test-only commit";
    if (!fault)
        return 0;
    atomic_dbg("commit failed: %s\n", fault);
    return -EINVAL;
}

// Applies every (object, property, value) triple of the request. The
// client's arrays are read one checked element at a time.
[[nodiscard]] int apply_request_properties(drm_dev* dev, drm_kms_atomic_state* state, drm_file_priv* file,
                                           const drm_mode_atomic_arg* arg)
{
    const void* objs = user_ptr_from_u64(arg->objs_ptr);
    const void* counts = user_ptr_from_u64(arg->count_props_ptr);
    const void* props = user_ptr_from_u64(arg->props_ptr);
    const void* values = user_ptr_from_u64(arg->prop_values_ptr);
    // Runs on across objects and is never reset. With count_props {2, 1}, the first object takes
    // entries 0 and 1 of both arrays and the second takes entry 2.
    usize index = 0;  // into the property-id and value arrays

    for (u32 i = 0; i < arg->count_objs; i++) {
        u32 obj_id;
        if (copy_from_user_element(&obj_id, objs, i, sizeof(obj_id)))
            return -EFAULT;
        // Type 0 accepts an object of any type; drm_atomic_set_property_value later refuses the
        // types without atomic state.
        drm_kms_object* obj = drm_mode_object_lookup(dev, file, obj_id, 0);
        if (!obj)
            return -ENOENT;
        // From here errors are collected in ret instead of returned, because the object's
        // reference has to be dropped first.
        int ret = 0;
        u32 count_props;
        usize end;
        if (!obj->properties)
            ret = -ENOENT;
        else if (copy_from_user_element(&count_props, counts, i, sizeof(count_props)))
            ret = -EFAULT;
        else if (__builtin_add_overflow(index, static_cast<usize>(count_props), &end))
            ret = -EINVAL;
        // end is set only if the chain above found no fault, so ret must be tested before it. A
        // count of 0 gives end equal to index, and the object is passed over.
        for (; !ret && index < end; index++) {
            u32 prop_id;
            u64 value;
            drm_kms_property* property;
            if (copy_from_user_element(&prop_id, props, index, sizeof(prop_id))) {
                ret = -EFAULT;
            } else if (!(property = drm_object_find_attached_property(obj, prop_id))) {
                ret = -ENOENT;
            } else if (copy_from_user_element(&value, values, index, sizeof(value))) {
                ret = -EFAULT;
            } else {
                ret = drm_atomic_set_property_value(state, file, obj, property, value);
            }
        }
        drm_mode_object_unref(obj);
        if (ret)
            return ret;
    }
    return 0;
}

}  // namespace

// Builds one update from the client's arrays, then checks or commits it. The update, the lock
// context and the fence list are set up once, and the loop repeats the work whenever a lock
// conflict forces a restart. Errors before the update exists return directly; later ones leave
// through the common release at the end.
int drm_ioctl_mode_atomic(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* arg = static_cast<drm_mode_atomic_arg*>(data);
    if (!drm_drv_uses_atomic_modeset(dev))
        return -EOPNOTSUPP;
    int ret = check_request(file, arg);
    if (ret)
        return ret;

    drm_kms_atomic_state* state = drm_atomic_state_create(dev);
    if (!state)
        return -ENOMEM;
    drm_kms_acquire_ctx ctx;
    // Interruptible, so a signal can end a wait for a lock and the request then fails instead of
    // hanging.
    drm_modeset_acquire_ctx_init(&ctx, DRM_MODESET_ACQUIRE_INTERRUPTIBLE);
    state->acquire_ctx = &ctx;
    // Without the client's permission the flag is cleared explicitly, so an update needing a full
    // modeset can be refused.
    if (arg->flags & DRM_MODE_ATOMIC_ALLOW_MODESET)
        state->flags |= DRM_ATOMIC_MODESET_ALLOWED;
    else
        state->flags &= static_cast<u8>(~DRM_ATOMIC_MODESET_ALLOWED);

    out_fence_list fences = {nullptr, 0};
    for (;;) {
        // Applied in full on each pass, since a restart empties the update. This reads the
        // client's arrays again, so a later pass sees whatever they hold by then.
        ret = apply_request_properties(dev, state, file, arg);
        if (!ret && !(arg->flags & DRM_MODE_ATOMIC_TEST_ONLY))
            ret = prepare_signalling(dev, state, file, arg, &fences);
        if (!ret) {
            if (arg->flags & DRM_MODE_ATOMIC_TEST_ONLY) {
                // Only validates. No events or descriptors were prepared, so the fence list is
                // empty when it is completed below.
                ret = drm_atomic_state_check(state);
            } else if (arg->flags & DRM_MODE_ATOMIC_NONBLOCK) {
                ret = drm_atomic_commit_nonblocking(state);
            } else {
                if (drm_debug_enabled(DRM_DBG_CAT_STATE)) {
                    drm_print_sink p = drm_info_print_sink(dev->dev);
                    drm_atomic_state_print_new(state, &p);
                }
                ret = drm_atomic_commit_blocking(state);
            }
        }

        // Comes before the list is completed and also covers -EDEADLK, so the next pass prepares
        // new events instead of finding old ones.
        if (ret)
            abandon_signalling(dev, state);
        out_fences_complete(&fences, ret == 0);

        // Another thread holds a lock this request needs. Any other result, success included, is
        // final.
        if (ret != -EDEADLK)
            break;
        // The states collected so far were read under locks that are about to be dropped, so they
        // cannot be kept.
        drm_atomic_state_empty(state);
        // Releases the held locks and waits for the contended one. If a signal interrupts the
        // wait, that error becomes the result of the request.
        ret = drm_modeset_acquire_backoff(&ctx);
        if (ret)
            break;
    }

    // The update points at ctx, which lives in this stack frame, so its reference is dropped
    // first, then the locks, and the context is closed last.
    drm_atomic_state_put(state);
    drm_modeset_unlock_ctx_locks(&ctx);
    drm_modeset_acquire_ctx_fini(&ctx);
    return ret;
}

}  // namespace vmod

#undef atomic_dbg
