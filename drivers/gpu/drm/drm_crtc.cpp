// CRTCs: set-up with their planes, naming, teardown, registration hooks,
// the out-fence timeline, the legacy configuration path and the CRTC
// requests.
#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_lease.h>
#include <drm/drm_managed.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_property.h>
#include <drm/drm_rect.h>
#include <vantu/dma-fence.h>
#include <vantu/errno.h>
#include <vantu/kasprintf.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

// Brings CRTCs into a device's mode configuration, removes them, and serves the legacy calls that
// read or set one. Setup gives a CRTC its ID, name, fence timeline, list position and index, and
// teardown undoes this. Out-fences borrow the CRTC's own lock, which is how a fence finds its way
// back to the CRTC. A SETCRTC request is checked and resolved with all modeset locks held, then
// goes to the driver directly or, on non-atomic drivers, through a wrapper that balances
// framebuffer references.
#define crtc_dbg(...) drm_debug_print(DRM_DBG_CAT_KMS, __VA_ARGS__)

// Declared early to break a cycle: the name callbacks need this function, the ops table needs the
// callbacks, and the function's own check needs the table.
drm_kms_crtc* fence_crtc(dma_fence_base* fence);

const char* crtc_fence_driver_name(dma_fence_base* fence)
{
    return fence_crtc(fence)->dev->driver->name;
}

// Returns a pointer into the CRTC itself, not a copy, so the CRTC must outlive any use of its
// fences.
const char* crtc_fence_timeline_name(dma_fence_base* fence) { return fence_crtc(fence)->timeline_name; }

const dma_fence_funcs crtc_fence_ops = {
    .use_64bit_seqno = 0,
    .get_driver_name = crtc_fence_driver_name,
    .get_timeline_name = crtc_fence_timeline_name,
    .enable_signaling = nullptr,
    .signaled = nullptr,
    .wait = nullptr,
    .release = nullptr,
    .fence_value_str = nullptr,
    .timeline_value_str = nullptr,
};

// A CRTC fence's lock is its CRTC's fence lock.
drm_kms_crtc* fence_crtc(dma_fence_base* fence)
{
    // The container_of() step is valid only when the lock is embedded in a CRTC. Matching ops
    // prove that, because drm_crtc_new_out_fence() sets both together.
    BUG_ON(fence->ops != &crtc_fence_ops);
    return container_of(fence->lock, &drm_kms_crtc::fence_lock);
}

// Adapts drm_crtc_teardown() to the signature of a managed action, which passes an untyped
// pointer.
void drmm_crtc_alloc_with_planes_cleanup(drm_dev*, void* ptr) { drm_crtc_teardown(static_cast<drm_kms_crtc*>(ptr)); }

// The primary plane's current framebuffer: its state's, else the legacy one.
drm_kms_framebuffer* primary_fb(const drm_kms_crtc* crtc)
{
    const drm_kms_plane* primary = crtc->primary;
    if (!primary)
        return nullptr;
    // Once the plane has a state, that state decides alone: a state without a framebuffer gives
    // null even if the legacy field is set.
    return primary->state ? primary->state->fb : primary->fb;
}

}  // namespace

// Shared by the plain and the managed setup. Steps that can fail come first, and the CRTC is
// linked into the device after the last of them, so an error leaves no trace on the list or in the
// count. Planes of the wrong type cause a warning but do not stop setup.
int drm_crtc_setup_core(drm_dev* dev, drm_kms_crtc* crtc, drm_kms_plane* primary, drm_kms_plane* cursor,
                        const drm_kms_crtc_funcs* funcs, const char* name_fmt, va_list ap)
{
    mode_config* config = &dev->mode_config;
    WARN_ON(primary && primary->type != DRM_PLANE_TYPE_PRIMARY);
    WARN_ON(cursor && cursor->type != DRM_PLANE_TYPE_CURSOR);
    // The index becomes a bit in the planes' possible_crtcs masks, so the number of CRTCs has to
    // stay within what such a mask can hold.
    if (WARN_ON(static_cast<u32>(config->num_crtc) >= DRM_MAX_CRTCS))
        return -EINVAL;
    WARN_ON(drm_drv_uses_atomic_modeset(dev) && (!funcs->atomic_duplicate_state || !funcs->atomic_destroy_state));

    crtc->dev = dev;
    crtc->funcs = funcs;
    list_init(&crtc->commit_list);
    spin_lock_setup(&crtc->commit_lock);
    drm_kms_lock_setup(&crtc->mutex);
    // The ID is needed early because the timeline name contains it.
    int ret = drm_mode_object_new(dev, &crtc->base, DRM_MODE_OBJECT_CRTC);
    if (ret)
        return ret;

    // The default uses the count before it is raised, so the first CRTC is "crtc-0" and the number
    // agrees with the index assigned below.
    crtc->name = name_fmt ? alloc_vprintf(ALLOC_KERNEL, name_fmt, ap)
                          : alloc_printf(ALLOC_KERNEL, "crtc-%d", config->num_crtc);
    if (!crtc->name) {
        // The object ID is the one thing acquired so far that needs undoing.
        drm_mode_object_retire(dev, &crtc->base);
        return -ENOMEM;
    }

    // A context of its own makes this CRTC's fences a separate timeline, ordered among themselves
    // by fence_seqno.
    crtc->fence_context = dma_fence_alloc_contexts(1);
    spin_lock_setup(&crtc->fence_lock);
    // Needs both ID and name, so it follows them. ID 42 with the default name gives
    // "CRTC:42-crtc-0".
    str_printf_clamped(crtc->timeline_name, sizeof crtc->timeline_name, "CRTC:%d-%s", crtc->base.id, crtc->name);

    crtc->base.properties = &crtc->properties;
    list_add_tail(&crtc->head, &config->crtc_list);
    // Takes the old count as index and then raises it, so indexes follow the order of setup,
    // starting at 0.
    crtc->index = static_cast<u32>(config->num_crtc++);

    crtc->primary = primary;
    crtc->cursor = cursor;
    // Fills in the mask only where the driver left it empty, tying the plane to this CRTC. It must
    // follow the index assignment: index 2 gives mask 0x4.
    if (primary && !primary->possible_crtcs)
        primary->possible_crtcs = drm_crtc_mask(crtc);
    if (cursor && !cursor->possible_crtcs)
        cursor->possible_crtcs = drm_crtc_mask(crtc);

    // Atomic drivers expose these to user space. Zero means inactive, no mode blob, no fence
    // pointer and variable refresh off.
    if (drm_core_check_feature(dev, DRIVER_ATOMIC)) {
        drm_object_add_property(&crtc->base, config->prop_active, 0);
        drm_object_add_property(&crtc->base, config->prop_mode_id, 0);
        drm_object_add_property(&crtc->base, config->prop_out_fence_ptr, 0);
        drm_object_add_property(&crtc->base, config->prop_vrr_enabled, 0);
    }
    return 0;
}

// For CRTCs whose memory the driver manages, which is why a destroy hook is expected here, in
// contrast to the managed variant below.
int drm_crtc_setup_with_planes(drm_dev* dev, drm_kms_crtc* crtc, drm_kms_plane* primary, drm_kms_plane* cursor,
                               const drm_kms_crtc_funcs* funcs, const char* name_fmt, ...)
{
    WARN_ON(!funcs->destroy);
    va_list ap;
    va_start(ap, name_fmt);
    int ret = drm_crtc_setup_core(dev, crtc, primary, cursor, funcs, name_fmt, ap);
    va_end(ap);
    return ret;
}

// Allocates a driver structure of size bytes with the CRTC embedded at offset, and returns the
// structure, not the CRTC. Failures come back as error pointers, so callers must test with
// IS_ERR() and not for null.
void* drmm_crtc_new_with_planes(drm_dev* dev, usize size, usize offset, drm_kms_plane* primary,
                                drm_kms_plane* cursor, const drm_kms_crtc_funcs* funcs, const char* name_fmt, ...)
{
    // Teardown is registered with the device here, so a destroy hook would be a second owner and
    // is refused.
    if (WARN_ON(!funcs || funcs->destroy))
        return ERR_PTR(-EINVAL);
    void* container = drm_managed_zalloc(dev, size, ALLOC_KERNEL);
    if (!container)
        return ERR_PTR(-ENOMEM);
    auto* crtc = reinterpret_cast<drm_kms_crtc*>(static_cast<u8*>(container) + offset);
    va_list ap;
    va_start(ap, name_fmt);
    int ret = drm_crtc_setup_core(dev, crtc, primary, cursor, funcs, name_fmt, ap);
    va_end(ap);
    // The container is not freed on this path, because it already belongs to the device's managed
    // memory.
    if (ret)
        return ERR_PTR(ret);
    // If the action cannot be registered it is run at once, so the CRTC is already torn down when
    // the error is returned.
    ret = drm_managed_add_action_or_run(dev, drmm_crtc_alloc_with_planes_cleanup, crtc,
                                        "drmm_crtc_alloc_with_planes_cleanup");
    if (ret)
        return ERR_PTR(ret);
    return container;
}

// Frees what the CRTC owns and takes it off the device, but not the memory of the structure
// itself, which stays with the caller or the managed allocation.
void drm_crtc_teardown(drm_kms_crtc* crtc)
{
    drm_dev* dev = crtc->dev;
    kfree(crtc->gamma_store);
    crtc->gamma_store = nullptr;
    // A lock still on a list means some acquire context holds it, and that context would be left
    // pointing into a cleared CRTC.
    WARN_ON(!list_empty(&crtc->mutex.head));
    drm_mode_object_retire(dev, &crtc->base);
    list_del(&crtc->head);
    dev->mode_config.num_crtc--;
    if (crtc->state) {
        if (!WARN_ON(!crtc->funcs->atomic_destroy_state))
            crtc->funcs->atomic_destroy_state(crtc, crtc->state);
    }
    kfree(crtc->name);
    // Has to be last, since the steps above read the hooks, state and name from this structure.
    memset(crtc, 0, sizeof(*crtc));
}

// Stops at the first hook that fails and returns its error. CRTCs handled before it stay
// registered; undoing them is left to the caller.
int drm_crtc_publish_all(drm_dev* dev)
{
    for (drm_kms_crtc* crtc : drm_list_entries(&dev->mode_config.crtc_list, &drm_kms_crtc::head)) {
        if (crtc->funcs->late_register) {
            int ret = crtc->funcs->late_register(crtc);
            if (ret)
                return ret;
        }
    }
    return 0;
}

void drm_crtc_unpublish_all(drm_dev* dev)
{
    for (drm_kms_crtc* crtc : drm_list_entries(&dev->mode_config.crtc_list, &drm_kms_crtc::head))
        if (crtc->funcs->early_unregister)
            crtc->funcs->early_unregister(crtc);
}

drm_kms_crtc* drm_crtc_find_by_index(drm_dev* dev, u32 index)
{
    for (drm_kms_crtc* crtc : drm_list_entries(&dev->mode_config.crtc_list, &drm_kms_crtc::head))
        if (crtc->index == index)
            return crtc;
    return nullptr;
}

// Returns a new fence on this CRTC's timeline, or null when memory is short. Passing the embedded
// fence_lock is essential, as fence_crtc() recovers the CRTC from its address.
dma_fence_base* drm_crtc_new_out_fence(drm_kms_crtc* crtc)
{
    auto* fence = static_cast<dma_fence_base*>(kzalloc(sizeof(dma_fence_base), ALLOC_KERNEL));
    if (!fence)
        return nullptr;
    // Raises the counter before use, so a counter at 0 gives the first fence number 1 and each
    // later fence a higher one.
    dma_fence_setup(fence, &crtc_fence_ops, &crtc->fence_lock, crtc->fence_context, ++crtc->fence_seqno);
    return fence;
}

int drm_crtc_apply_set_config(drm_kms_mode_set* set)
{
    WARN_ON(drm_drv_uses_atomic_modeset(set->crtc->dev));
    return drm_crtc_apply_set_config_ctx(set, nullptr);
}

// Runs a legacy configuration and keeps framebuffer references right around it. The planes of all
// CRTCs are covered, not just the target's, because the driver may change others while moving
// connectors.
int drm_crtc_apply_set_config_ctx(drm_kms_mode_set* set, drm_kms_acquire_ctx* ctx)
{
    drm_dev* dev = set->crtc->dev;
    mode_config* config = &dev->mode_config;
    WARN_ON(drm_drv_uses_atomic_modeset(dev));

    // Records the framebuffers from before the driver call, which may overwrite the fb fields.
    for (drm_kms_crtc* crtc : drm_list_entries(&config->crtc_list, &drm_kms_crtc::head))
        if (crtc->primary)
            crtc->primary->old_fb = crtc->primary->fb;

    int ret = set->crtc->funcs->set_config(set, ctx);
    // On failure the target plane's fields are left as the driver left them. On success without a
    // framebuffer, the plane is detached from the CRTC.
    if (ret == 0 && set->crtc->primary) {
        set->crtc->primary->crtc = set->fb ? set->crtc : nullptr;
        set->crtc->primary->fb = set->fb;
    }

    for (drm_kms_crtc* crtc : drm_list_entries(&config->crtc_list, &drm_kms_crtc::head)) {
        drm_kms_plane* plane = crtc->primary;
        if (!plane)
            continue;
        // The new framebuffer is referenced before the old one is released. If both are the same
        // and hold one reference, the count goes 1, 2, 1 and never reaches 0. This also runs after
        // a failed call, where unchanged planes come out even.
        if (plane->fb)
            drm_framebuffer_ref(plane->fb);
        if (plane->old_fb)
            drm_framebuffer_unref(plane->old_fb);
        plane->old_fb = nullptr;
    }
    return ret;
}

int drm_crtc_disable_legacy(drm_kms_crtc* crtc)
{
    WARN_ON(drm_drv_uses_atomic_modeset(crtc->dev));
    // A set with no mode, framebuffer or connectors is the request to switch the CRTC off.
    drm_kms_mode_set set{};
    set.crtc = crtc;
    return drm_crtc_apply_set_config(&set);
}

// Tests that the area scanned out from x, y fits in the framebuffer for the given mode.
int drm_crtc_check_scanout_viewport(const drm_kms_crtc* crtc, int x, int y, const drm_kms_mode* mode,
                                    const drm_kms_framebuffer* fb)
{
    int hdisplay;
    int vdisplay;
    drm_mode_active_size(mode, &hdisplay, &vdisplay);
    const drm_kms_plane* primary = crtc->primary;
    // With a quarter turn the plane reads the buffer sideways, so a 1920x1080 mode needs a source
    // area of 1080 wide and 1920 high.
    if (crtc->state && primary && primary->state &&
        (primary->state->rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270))) {
        int width = hdisplay;
        hdisplay = vdisplay;
        vdisplay = width;
    }
    // Source rectangles are in 16.16 fixed point, hence the shifts. drm_ioctl_mode_setcrtc()
    // limits x and y to 16 bits, so they fit after shifting.
    return drm_framebuffer_check_source_rect(static_cast<u32>(x) << 16, static_cast<u32>(y) << 16,
                                             static_cast<u32>(hdisplay) << 16, static_cast<u32>(vdisplay) << 16, fb);
}

int drm_crtc_set_property_legacy(drm_kms_object* obj, drm_kms_property* property, u64 value)
{
    drm_kms_crtc* crtc = container_of(obj, &drm_kms_crtc::base);
    if (!crtc->funcs->set_property)
        return -EINVAL;
    // The driver goes first; if it refuses, the stored value stays as it was and still matches the
    // hardware setting.
    int ret = crtc->funcs->set_property(crtc, property, value);
    if (ret)
        return ret;
    return drm_object_store_property_value(obj, property, value);
}

int drm_crtc_add_scaling_filter_prop(drm_kms_crtc* crtc, u32 supported_filters)
{
    // Failure is reported as an error pointer, not null, and is turned back into a plain error
    // code.
    drm_kms_property* prop = drm_scaling_filter_prop_new(crtc->dev, supported_filters);
    if (IS_ERR(prop))
        return static_cast<int>(PTR_ERR(prop));
    drm_object_add_property(&crtc->base, prop, 0);
    crtc->scaling_filter_property = prop;
    return 0;
}

// Fills the request from the atomic state where there is one, and otherwise from the legacy
// fields. Plane and CRTC are read under their own locks, one after the other, so the two halves
// are not a single snapshot.
int drm_ioctl_mode_getcrtc(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* req = static_cast<drm_mode_crtc_arg*>(data);
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    drm_kms_object* obj = drm_mode_object_lookup(dev, file, req->crtc_id, DRM_MODE_OBJECT_CRTC);
    if (!obj)
        return -ENOENT;
    drm_kms_crtc* crtc = container_of(obj, &drm_kms_crtc::base);
    req->gamma_size = crtc->gamma_size;

    drm_kms_plane* primary = crtc->primary;
    // Preset so that a CRTC without a primary plane, or whose plane lock could not be taken,
    // reports no framebuffer.
    req->fb_id = 0;
    if (primary && drm_modeset_take_lock(&primary->mutex, nullptr) == 0) {
        drm_kms_framebuffer* fb = primary_fb(crtc);
        req->fb_id = fb ? fb->base.id : 0;
        if (primary->state) {
            // Drops the fraction of the 16.16 source position: 0x640000 is reported as 100.
            req->x = primary->state->src_x >> 16;
            req->y = primary->state->src_y >> 16;
        }
        drm_modeset_release_lock(&primary->mutex);
    }

    if (drm_modeset_take_lock(&crtc->mutex, nullptr) == 0) {
        // Cleared first so that a disabled CRTC returns an empty mode and not whatever the caller
        // sent in.
        memset(&req->mode, 0, sizeof(req->mode));
        if (crtc->state) {
            req->mode_valid = crtc->state->enable ? 1 : 0;
            if (crtc->state->enable)
                drm_mode_to_user(&req->mode, &crtc->state->mode);
        } else {
            req->x = static_cast<u32>(crtc->x);
            req->y = static_cast<u32>(crtc->y);
            req->mode_valid = crtc->enabled ? 1 : 0;
            if (crtc->enabled)
                drm_mode_to_user(&req->mode, &crtc->mode);
        }
        drm_modeset_release_lock(&crtc->mutex);
    }
    // Clients that have not asked for aspect ratio information must not see these flag bits.
    // SETCRTC likewise rejects them from such clients.
    if (!file->aspect_ratio_allowed)
        req->mode.flags &= ~DRM_MODE_FLAG_PIC_AR_MASK;
    return 0;
}

namespace {

// One pass of SETCRTC with every lock held; what it took is dropped by the
// caller through the pointers.
int setcrtc_locked(drm_dev* dev, drm_mode_crtc_arg* req, drm_file_priv* file, drm_kms_crtc* crtc,
                   drm_kms_acquire_ctx* ctx, drm_kms_framebuffer** fb_out, drm_kms_mode** mode_out,
                   drm_kms_connector*** connectors_out, u32* num_out)
{
    drm_kms_framebuffer* fb = nullptr;
    drm_kms_mode* mode = nullptr;
    // Without a valid mode the request means "disable": fb and mode stay null, and the checks
    // below then insist on zero connectors.
    if (req->mode_valid) {
        // An ID of -1 keeps the current framebuffer. It takes a reference of its own because the
        // caller drops one for either branch.
        if (req->fb_id == static_cast<u32>(-1)) {
            fb = primary_fb(crtc);
            if (!fb) {
                crtc_dbg("CRTC doesn't have current FB\n");
                return -EINVAL;
            }
            drm_framebuffer_ref(fb);
        } else {
            fb = drm_framebuffer_find_by_id(dev, file, req->fb_id);
            if (!fb) {
                crtc_dbg("Unknown FB ID%d\n", req->fb_id);
                return -ENOENT;
            }
        }
        *fb_out = fb;

        mode = drm_mode_alloc(dev);
        if (!mode)
            return -ENOMEM;
        *mode_out = mode;
        if (!file->aspect_ratio_allowed && (req->mode.flags & DRM_MODE_FLAG_PIC_AR_MASK)) {
            crtc_dbg("Unexpected aspect-ratio flag bits\n");
            return -EINVAL;
        }
        int ret = drm_mode_from_user(dev, mode, &req->mode);
        if (ret) {
            crtc_dbg("Invalid mode (ret=%d, status=%s)\n", ret, drm_mode_status_text(mode->status));
            drm_mode_log_modeline(mode);
            return ret;
        }
        if (crtc->primary && !crtc->primary->format_default) {
            ret = drm_plane_check_format(crtc->primary, fb->format->fourcc, fb->modifier);
            if (ret) {
                crtc_dbg("Invalid pixel format %p4cc, modifier 0x%llx\n", &fb->format->fourcc,
                         static_cast<unsigned long long>(fb->modifier));
                return ret;
            }
        }
        ret = drm_crtc_check_scanout_viewport(crtc, static_cast<int>(req->x), static_cast<int>(req->y), mode, fb);
        if (ret)
            return ret;
    }

    // Mode and connectors must come together. One without the other is refused here and in the
    // next test, leaving either a full configuration or a complete switch-off.
    if (req->count_connectors == 0 && mode) {
        crtc_dbg("Count connectors is 0 but mode set\n");
        return -EINVAL;
    }
    if (req->count_connectors > 0 && (!mode || !fb)) {
        crtc_dbg("Count connectors is %d but no mode or fb set\n", req->count_connectors);
        return -EINVAL;
    }

    drm_kms_connector** connectors = nullptr;
    if (req->count_connectors > 0) {
        // Bounds the count supplied by user space before it sizes an allocation.
        if (req->count_connectors > static_cast<u32>(dev->mode_config.num_connector))
            return -EINVAL;
        connectors = static_cast<drm_kms_connector**>(
            kzalloc(req->count_connectors * sizeof(drm_kms_connector*), ALLOC_KERNEL));
        if (!connectors)
            return -ENOMEM;
        *connectors_out = connectors;
        void* ids = user_ptr_from_u64(req->set_connectors_ptr);
        for (u32 i = 0; i < req->count_connectors; i++) {
            u32 id;
            // IDs are packed 32-bit values in user memory, so entry 3 is read at byte offset 12.
            if (copy_from_user_checked(&id, static_cast<u8*>(ids) + i * sizeof(u32), sizeof id))
                return -EFAULT;
            drm_kms_object* obj = drm_mode_object_lookup(dev, file, id, DRM_MODE_OBJECT_CONNECTOR);
            if (!obj) {
                crtc_dbg("Connector id %d unknown\n", id);
                return -ENOENT;
            }
            // The count handed back grows with each successful lookup. If the third ID is unknown
            // it stands at 2, and the caller releases exactly those two references.
            connectors[i] = container_of(obj, &drm_kms_connector::base);
            *num_out = i + 1;
            crtc_dbg("[CONNECTOR:%d:%s]\n", connectors[i]->base.id, connectors[i]->name);
        }
    }

    drm_kms_mode_set set{};
    set.crtc = crtc;
    set.x = req->x;
    set.y = req->y;
    set.mode = mode;
    set.connectors = connectors;
    set.num_connectors = req->count_connectors;
    set.fb = fb;
    // Atomic drivers go straight to their hook, since the wrapper below does legacy reference
    // keeping and warns when used with them.
    if (drm_drv_uses_atomic_modeset(dev))
        return crtc->funcs->set_config(&set, ctx);
    return drm_crtc_apply_set_config_ctx(&set, ctx);
}

}  // namespace

// Checks the request, resolves the CRTC and then runs setcrtc_locked() under the modeset locks,
// repeating it whenever lock contention demands a back-off.
int drm_ioctl_mode_setcrtc(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* req = static_cast<drm_mode_crtc_arg*>(data);
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    if (req->x > 0xffff || req->y > 0xffff)
        return -ERANGE;
    drm_kms_object* obj = drm_mode_object_lookup(dev, file, req->crtc_id, DRM_MODE_OBJECT_CRTC);
    if (!obj) {
        crtc_dbg("Unknown CRTC ID %d\n", req->crtc_id);
        return -ENOENT;
    }
    drm_kms_crtc* crtc = container_of(obj, &drm_kms_crtc::base);
    crtc_dbg("[CRTC:%d:%s]\n", crtc->base.id, crtc->name);
    // Enabling also uses the primary plane, so the client must hold it as well as the CRTC.
    // Disabling does not need this.
    if (req->mode_valid && (!crtc->primary || !drm_lease_object_held(file, crtc->primary->base.id)))
        return -EACCES;

    bool atomic = drm_drv_uses_atomic_modeset(dev);
    // Taken outside the back-off loop, so it stays held across repeated passes.
    if (!atomic)
        zuv_mutex_acquire(&dev->mode_config.mutex);
    // Each pass drops what it took; a back-off runs the whole pass again.
    int ret = drm_modeset_run_with_backoff(DRM_MODESET_ACQUIRE_INTERRUPTIBLE, [&](drm_kms_acquire_ctx* ctx) {
        // Declared inside the pass so each retry starts from null pointers and a zero count, and
        // nothing is released twice.
        drm_kms_framebuffer* fb = nullptr;
        drm_kms_mode* mode = nullptr;
        drm_kms_connector** connectors = nullptr;
        u32 num = 0;
        int err = drm_modeset_lock_every_object(dev, ctx);
        if (!err)
            err = setcrtc_locked(dev, req, file, crtc, ctx, &fb, &mode, &connectors, &num);
        // Clean-up runs on success too, so whatever the driver keeps needs its own reference or
        // copy. The legacy wrapper takes one for the plane's framebuffer.
        if (fb)
            drm_framebuffer_unref(fb);
        // Goes by the count of resolved connectors, not the requested one, and must precede
        // freeing the array that holds the pointers.
        for (u32 i = 0; i < num; i++)
            drm_mode_object_unref(&connectors[i]->base);
        kfree(connectors);
        if (mode)
            drm_mode_free(dev, mode);
        return err;
    });
    if (!atomic)
        zuv_mutex_release(&dev->mode_config.mutex);
    return ret;
}

}  // namespace vmod

#undef crtc_dbg
