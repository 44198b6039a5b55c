// Planes: set-up with their formats and the "IN_FORMATS" blob, teardown,
// format and update checks, legacy updates, the damage-clip and
// scaling-filter properties, and the plane and cursor requests.
#include <drm/drm_atomic.h>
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
#include <drm/drm_vblank.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/kasprintf.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

// Sets up and tears down the planes on a device's plane_list and carries out plane, cursor and
// page-flip requests on them. Setup copies the driver's formats and modifiers into the plane, and
// updates are checked against these copies before a driver hook runs. Requests look up their
// objects by id, take the modeset locks and then follow an atomic or a legacy path. With atomic
// drivers the plane's state holds the current framebuffer and CRTC; otherwise plane->fb and
// plane->crtc do, and old_fb keeps the outgoing framebuffer while the hook runs.
#define plane_dbg(...) drm_debug_print(DRM_DBG_CAT_KMS, __VA_ARGS__)

// A new plane's index is the number of planes before it, so it lies in 0 to 31 and fits a bit of a
// u32 mask.
constexpr u32 max_planes = 32;
// Signed and 64 bits wide, so that subtracting a u32 size from it in drm_plane_check_update cannot
// wrap.
constexpr s64 plane_s32_max = 0x7fffffff;

// The modifier list ends at the invalid modifier.
u32 count_modifiers(const u64* modifiers)
{
    u32 n = 0;
    // A null list counts as empty. Any other list must carry the end marker, or the loop reads
    // past it.
    while (modifiers && modifiers[n] != DRM_FORMAT_MOD_INVALID)
        n++;
    return n;
}

void warn_config(drm_dev* dev, int line, const char* what)
{
    // The line comes from the caller, so the warning points at the check that failed and not at
    // this helper.
    zuv_warn(VMOD_FILE_LABEL, line, taint_warn, "%s %s: %s\n", device_driver_label(dev->dev), device_name(dev->dev),
             what);
}

// The layout clients parse: header, format codes, then the modifier
// entries at the next multiple of 8.
void attach_in_formats(drm_kms_plane* plane)
{
    drm_dev* dev = plane->dev;
    if (plane->format_count == 0) {
        WARN_ON(true);
        return;
    }
    usize formats_size = plane->format_count * sizeof(u32);
    // Rounding up keeps the u64 fields of the modifier entries aligned. With the 24-byte header
    // and three formats, 24 + 12 = 36 becomes 40; two entries of 24 bytes then make a length of
    // 88.
    usize modifiers_offset = (sizeof(drm_format_modifier_blob) + formats_size + 7) & ~static_cast<usize>(7);
    usize length = modifiers_offset + plane->modifier_count * sizeof(drm_format_modifier);
    // The null source means the data is filled in below. If this fails the plane goes without the
    // property, and setup still succeeds.
    drm_kms_blob* blob = drm_property_blob_new(dev, length, nullptr);
    if (IS_ERR(blob))
        return;

    auto* bytes = static_cast<u8*>(blob->data);
    // Clients can read the whole blob, so the padding must not carry old memory. Without a
    // format_mod_supported hook the modifier entries also stay zero.
    memset(bytes, 0, length);
    drm_format_modifier_blob head{};
    head.version = 1;
    head.count_formats = plane->format_count;
    head.formats_offset = sizeof(drm_format_modifier_blob);
    head.count_modifiers = plane->modifier_count;
    head.modifiers_offset = static_cast<u32>(modifiers_offset);
    memcpy(bytes, &head, sizeof head);
    memcpy(bytes + head.formats_offset, plane->format_types, formats_size);
    if (plane->funcs->format_mod_supported) {
        for (u32 i = 0; i < plane->modifier_count; i++) {
            drm_format_modifier entry{};
            // Bit j stands for format_types[j]: if formats 0 and 2 work with this modifier, the
            // mask is 0b101 = 5. The entry's offset stays 0, so bit 0 is the first format.
            for (u32 j = 0; j < plane->format_count; j++)
                if (plane->funcs->format_mod_supported(plane, plane->format_types[j], plane->modifiers[i]))
                    entry.formats |= 1ull << j;
            entry.modifier = plane->modifiers[i];
            memcpy(bytes + modifiers_offset + i * sizeof entry, &entry, sizeof entry);
        }
    }
    // The property's value is the id of the blob, through which clients fetch the data.
    drm_object_add_property(&plane->base, dev->mode_config.modifiers_property, blob->base.id);
}

void drmm_universal_plane_alloc_release(drm_dev*, void* ptr)
{
    auto* plane = static_cast<drm_kms_plane*>(ptr);
    // drm_plane_teardown zeroes the plane, so a null dev means it has been torn down before and
    // must not be again.
    if (WARN_ON(!plane->dev))
        return;
    drm_plane_teardown(plane);
}

// The plane's current framebuffer: its state's, else the legacy one.
drm_kms_framebuffer* plane_current_fb(const drm_kms_plane* plane) { return plane->state ? plane->state->fb : plane->fb; }
// A state decides even when its crtc is null; the legacy field counts only for a plane without a
// state.
drm_kms_crtc* plane_current_crtc(const drm_kms_plane* plane) { return plane->state ? plane->state->crtc : plane->crtc; }

}  // namespace

// Registers the plane object, then allocates the arrays and the name, and links the plane into
// plane_list only when nothing can fail any more, so the error labels have nothing to unlink. The
// formats and modifiers are copied, but funcs is kept as a pointer and must outlive the plane. The
// memory of plane and the va_list stay the caller's. Returns 0, -EINVAL for too many planes or
// formats, -ENOMEM, or the error of drm_mode_object_new.
int drm_plane_setup_core(drm_dev* dev, drm_kms_plane* plane, u32 possible_crtcs, const drm_kms_plane_funcs* funcs,
                         const u32* formats, u32 format_count, const u64* modifiers, drm_plane_type type,
                         const char* name_fmt, va_list ap)
{
    mode_config* config = &dev->mode_config;
    if (WARN_ON(static_cast<u32>(config->num_total_plane) >= max_planes))
        return -EINVAL;
    if (WARN_ON(format_count > DRM_PLANE_MAX_FORMATS))
        return -EINVAL;
    // Only a warning, setup goes on. Without atomic_destroy_state, drm_plane_teardown cannot free
    // the plane's state.
    WARN_ON(drm_drv_uses_atomic_modeset(dev) && (!funcs->atomic_duplicate_state || !funcs->atomic_destroy_state));

    int ret = drm_mode_object_new(dev, &plane->base, DRM_MODE_OBJECT_PLANE);
    if (ret)
        return ret;
    drm_kms_lock_setup(&plane->mutex);
    // The base object reaches its property list through this pointer, so it is set before any
    // property is added below.
    plane->base.properties = &plane->properties;
    plane->dev = dev;
    plane->funcs = funcs;

    u32 modifier_count = count_modifiers(modifiers);
    // At least one element is allocated, so an empty format list still gets a real buffer and a
    // null result means out of memory.
    plane->format_types = static_cast<u32*>(kmalloc((format_count ? format_count : 1) * sizeof(u32), ALLOC_KERNEL));
    if (!plane->format_types)
        goto err_oom;
    // allow_fb_modifiers is one flag for the whole device, so planes should agree on having
    // modifiers. The first plane may switch it on quietly; a later plane that differs from those
    // before it gets a warning but is still set up.
    if (modifier_count) {
        if (!config->allow_fb_modifiers && !list_empty(&config->plane_list))
            warn_config(dev, __LINE__, "drm_WARN_ON(!config->allow_fb_modifiers && !list_empty(&config->plane_list))");
        config->allow_fb_modifiers = true;
    } else if (config->allow_fb_modifiers) {
        warn_config(dev, __LINE__, "drm_WARN_ON(config->allow_fb_modifiers)");
    }
    plane->modifiers = static_cast<u64*>(kmalloc((modifier_count ? modifier_count : 1) * sizeof(u64), ALLOC_KERNEL));
    if (!plane->modifiers)
        goto err_formats;

    // Without a format string the name uses the number that becomes the index below, so the first
    // plane is "plane-0". In that case ap is not read.
    plane->name = name_fmt ? alloc_vprintf(ALLOC_KERNEL, name_fmt, ap)
                           : alloc_printf(ALLOC_KERNEL, "plane-%d", config->num_total_plane);
    if (!plane->name)
        goto err_modifiers;

    memcpy(plane->format_types, formats, format_count * sizeof(u32));
    plane->format_count = format_count;
    // Without a list the count is 0 and the buffer serves as its own source, so memcpy is not
    // handed a null pointer for it.
    memcpy(plane->modifiers, modifiers ? modifiers : plane->modifiers, modifier_count * sizeof(u64));
    plane->modifier_count = modifier_count;
    plane->possible_crtcs = possible_crtcs;
    plane->type = type;
    list_add_tail(&plane->head, &config->plane_list);
    // The index is the count before this plane, which equals its place in plane_list as long as no
    // plane has been removed.
    plane->index = static_cast<u32>(config->num_total_plane++);

    drm_object_add_property(&plane->base, config->plane_type_property, type);
    if (drm_core_check_feature(dev, DRIVER_ATOMIC)) {
        drm_object_add_property(&plane->base, config->prop_fb_id, 0);
        // The value -1 stands for no fence, since 0 is a valid file descriptor.
        drm_object_add_property(&plane->base, config->prop_in_fence_fd, static_cast<u64>(-1));
        drm_object_add_property(&plane->base, config->prop_crtc_id, 0);
        drm_object_add_property(&plane->base, config->prop_crtc_x, 0);
        drm_object_add_property(&plane->base, config->prop_crtc_y, 0);
        drm_object_add_property(&plane->base, config->prop_crtc_w, 0);
        drm_object_add_property(&plane->base, config->prop_crtc_h, 0);
        drm_object_add_property(&plane->base, config->prop_src_x, 0);
        drm_object_add_property(&plane->base, config->prop_src_y, 0);
        drm_object_add_property(&plane->base, config->prop_src_w, 0);
        drm_object_add_property(&plane->base, config->prop_src_h, 0);
    }
    // Comes last because the blob is built from the formats and modifiers stored above. A plane
    // without modifiers of its own also gets the property once another plane has switched the flag
    // on.
    if (config->allow_fb_modifiers)
        attach_in_formats(plane);
    return 0;

// The labels fall through and undo the steps in reverse order. The pointers are cleared so the
// caller's plane keeps none to freed memory.
err_modifiers:
    kfree(plane->modifiers);
    plane->modifiers = nullptr;
err_formats:
    kfree(plane->format_types);
    plane->format_types = nullptr;
err_oom:
    plane_dbg("out of memory when allocating plane\n");
    drm_mode_object_retire(dev, &plane->base);
    return -ENOMEM;
}

int drm_plane_setup_universal(drm_dev* dev, drm_kms_plane* plane, u32 possible_crtcs,
                              const drm_kms_plane_funcs* funcs, const u32* formats, u32 format_count,
                              const u64* modifiers, drm_plane_type type, const char* name_fmt, ...)
{
    // Nothing here ties the plane to the device's managed resources, so the driver has to bring a
    // destroy hook. drmm_plane_new_universal demands the opposite.
    WARN_ON(!funcs->destroy);
    va_list ap;
    va_start(ap, name_fmt);
    int ret = drm_plane_setup_core(dev, plane, possible_crtcs, funcs, formats, format_count, modifiers, type,
                                   name_fmt, ap);
    va_end(ap);
    return ret;
}

// Passes no modifiers and no name, so the plane gets the default one. The type can only be primary
// or overlay; a cursor plane has to go through drm_plane_setup_universal.
int drm_plane_setup_legacy(drm_dev* dev, drm_kms_plane* plane, u32 possible_crtcs, const drm_kms_plane_funcs* funcs,
                           const u32* formats, u32 format_count, bool is_primary)
{
    return drm_plane_setup_universal(dev, plane, possible_crtcs, funcs, formats, format_count, nullptr,
                                     is_primary ? DRM_PLANE_TYPE_PRIMARY : DRM_PLANE_TYPE_OVERLAY, nullptr);
}

// The plane lies offset bytes inside a zeroed structure of size bytes, and the result is that
// outer structure, not the plane. Failures come back as an ERR_PTR and not as null, so callers
// must test with IS_ERR. The memory belongs to the device, which is why no error path frees it
// here.
void* drmm_plane_new_universal(drm_dev* dev, usize size, usize offset, u32 possible_crtcs,
                               const drm_kms_plane_funcs* funcs, const u32* formats, u32 format_count,
                               const u64* modifiers, drm_plane_type type, const char* name_fmt, ...)
{
    // The managed release already tears the plane down, and a destroy hook would compete with it.
    if (WARN_ON(!funcs || funcs->destroy))
        return ERR_PTR(-EINVAL);
    void* container = drm_managed_zalloc(dev, size, ALLOC_KERNEL);
    if (!container)
        return ERR_PTR(-ENOMEM);
    auto* plane = reinterpret_cast<drm_kms_plane*>(static_cast<u8*>(container) + offset);
    va_list ap;
    va_start(ap, name_fmt);
    int ret = drm_plane_setup_core(dev, plane, possible_crtcs, funcs, formats, format_count, modifiers, type,
                                   name_fmt, ap);
    va_end(ap);
    if (ret)
        return ERR_PTR(ret);
    // If the action cannot be recorded it is run at once, so the plane is torn down already when
    // the error is returned.
    ret = drm_managed_add_action_or_run(dev, drmm_universal_plane_alloc_release, plane,
                                        "drmm_universal_plane_alloc_release");
    if (ret)
        return ERR_PTR(ret);
    return container;
}

// Frees what setup allocated, takes the plane off the list and zeroes it; the memory of the plane
// itself is left to the caller. The plane's lock must not be on a context's list any more. The
// remaining planes keep the index they have.
void drm_plane_teardown(drm_kms_plane* plane)
{
    drm_dev* dev = plane->dev;
    WARN_ON(!list_empty(&plane->mutex.head));
    kfree(plane->format_types);
    kfree(plane->modifiers);
    drm_mode_object_retire(dev, &plane->base);

    // Unlinking a plane that is not on the list would corrupt memory, so the list is searched
    // first and a plane that is missing stops the kernel.
    bool listed = false;
    for (drm_kms_plane* p : drm_list_entries(&dev->mode_config.plane_list, &drm_kms_plane::head))
        listed |= p == plane;
    BUG_ON(!listed);
    list_del(&plane->head);
    dev->mode_config.num_total_plane--;

    // A plane without a state, as with legacy drivers, has nothing to destroy here.
    if (plane->state) {
        if (!WARN_ON(!plane->funcs->atomic_destroy_state))
            plane->funcs->atomic_destroy_state(plane, plane->state);
    }
    kfree(plane->name);
    memset(plane, 0, sizeof(*plane));
}

// Stops at the first late_register hook that fails and returns its error; the planes before it
// stay registered.
int drm_plane_publish_all(drm_dev* dev)
{
    u32 planes = 0;
    u32 with_zpos = 0;
    for (drm_kms_plane* plane : drm_list_entries(&dev->mode_config.plane_list, &drm_kms_plane::head)) {
        planes++;
        if (plane->zpos_property)
            with_zpos++;
        if (plane->funcs->late_register) {
            int ret = plane->funcs->late_register(plane);
            if (ret)
                return ret;
        }
    }
    // Stacking positions can be compared only if every plane has one. Two of three planes with the
    // property cause the warning, none or all three do not. The result is 0 either way.
    if (with_zpos && with_zpos != planes)
        warn_config(dev, __LINE__, "Mixing planes with and without zpos property is invalid");
    return 0;
}

void drm_plane_unpublish_all(drm_dev* dev)
{
    for (drm_kms_plane* plane : drm_list_entries(&dev->mode_config.plane_list, &drm_kms_plane::head))
        if (plane->funcs->early_unregister)
            plane->funcs->early_unregister(plane);
}

// Compares the stored index and does not count list positions, so it still finds the right plane
// after another was removed. Returns null if none matches.
drm_kms_plane* drm_plane_find_by_index(drm_dev* dev, u32 index)
{
    for (drm_kms_plane* plane : drm_list_entries(&dev->mode_config.plane_list, &drm_kms_plane::head))
        if (plane->index == index)
            return plane;
    return nullptr;
}

// The format must be in the plane's own list in every case. After that the format_mod_supported
// hook decides if there is one; without it the modifier is looked up in the plane's list. Returns
// 0 or -EINVAL.
int drm_plane_check_format(drm_kms_plane* plane, u32 format, u64 modifier)
{
    bool listed = false;
    for (u32 i = 0; i < plane->format_count && !listed; i++)
        listed = plane->format_types[i] == format;
    if (!listed)
        return -EINVAL;
    if (plane->funcs->format_mod_supported)
        return plane->funcs->format_mod_supported(plane, format, modifier) ? 0 : -EINVAL;
    // With no hook and no modifier list there is nothing to compare with, so every modifier
    // passes.
    if (!plane->modifier_count)
        return 0;
    for (u32 i = 0; i < plane->modifier_count; i++)
        if (plane->modifiers[i] == modifier)
            return 0;
    return -EINVAL;
}

// One plane has to accept the pair as a whole; a format from one plane and a modifier from another
// do not add up.
bool drm_any_plane_supports_format(drm_dev* dev, u32 format, u64 modifier)
{
    for (drm_kms_plane* plane : drm_list_entries(&dev->mode_config.plane_list, &drm_kms_plane::head))
        if (drm_plane_check_format(plane, format, modifier) == 0)
            return true;
    return false;
}

// The checks both update paths make before they call the driver. Needs a crtc and an fb that are
// not null, so the paths call it only when there is a framebuffer to show. The crtc values are
// whole pixels, the src values 16.16 fixed point.
int drm_plane_check_update(drm_kms_plane* plane, drm_kms_crtc* crtc, drm_kms_framebuffer* fb, int crtc_x, int crtc_y,
                           u32 crtc_w, u32 crtc_h, u32 src_x, u32 src_y, u32 src_w, u32 src_h)
{
    if (!(plane->possible_crtcs & drm_crtc_mask(crtc))) {
        plane_dbg("Invalid crtc for plane\n");
        return -EINVAL;
    }
    int ret = drm_plane_check_format(plane, fb->format->fourcc, fb->modifier);
    if (ret) {
        plane_dbg("Invalid pixel format %p4cc, modifier 0x%llx\n", &fb->format->fourcc,
                  static_cast<unsigned long long>(fb->modifier));
        return ret;
    }
    // The right and bottom edges must fit a signed 32-bit value, so a driver can add position and
    // size without overflow. At a width of 100 the largest x that passes is 2147483547. Negative
    // positions pass, so a plane may hang over the left or top edge.
    if (crtc_w > plane_s32_max || crtc_x > plane_s32_max - static_cast<s64>(crtc_w) || crtc_h > plane_s32_max ||
        crtc_y > plane_s32_max - static_cast<s64>(crtc_h)) {
        plane_dbg("Invalid CRTC coordinates %ux%u+%d+%d\n", crtc_w, crtc_h, crtc_x, crtc_y);
        return -ERANGE;
    }
    return drm_framebuffer_check_source_rect(src_x, src_y, src_w, src_h, fb);
}

// A null fb means switching the plane off, and the crtc and the coordinates are then ignored. This
// path leaves plane->fb, plane->crtc and the reference counts alone, as the current values live in
// the plane's state.
int drm_plane_update_atomic_path(drm_kms_plane* plane, drm_kms_crtc* crtc, drm_kms_framebuffer* fb, int crtc_x,
                                 int crtc_y, u32 crtc_w, u32 crtc_h, u32 src_x, u32 src_y, u32 src_w, u32 src_h,
                                 drm_kms_acquire_ctx* ctx)
{
    WARN_ON(!drm_drv_uses_atomic_modeset(plane->dev));
    if (!fb)
        return plane->funcs->disable_plane(plane, ctx);
    int ret = drm_plane_check_update(plane, crtc, fb, crtc_x, crtc_y, crtc_w, crtc_h, src_x, src_y, src_w, src_h);
    if (ret)
        return ret;
    return plane->funcs->update_plane(plane, crtc, fb, crtc_x, crtc_y, crtc_w, crtc_h, src_x, src_y, src_w, src_h,
                                      ctx);
}

// Here the plane's legacy fields are the record of what is shown, so they change only after the
// driver hook has succeeded. The plane holds one reference on plane->fb; this method takes it for
// the new framebuffer and drops it for the old one. A null fb switches the plane off.
int drm_plane_update_legacy_path(drm_kms_plane* plane, drm_kms_crtc* crtc, drm_kms_framebuffer* fb, int crtc_x,
                                 int crtc_y, u32 crtc_w, u32 crtc_h, u32 src_x, u32 src_y, u32 src_w, u32 src_h,
                                 drm_kms_acquire_ctx* ctx)
{
    WARN_ON(drm_drv_uses_atomic_modeset(plane->dev));
    int ret;
    if (!fb) {
        plane->old_fb = plane->fb;
        ret = plane->funcs->disable_plane(plane, ctx);
        if (ret) {
            // The plane still shows the old framebuffer, so plane->fb and its reference stay as
            // they were.
            plane->old_fb = nullptr;
            return ret;
        }
        plane->crtc = nullptr;
        plane->fb = nullptr;
    } else {
        ret = drm_plane_check_update(plane, crtc, fb, crtc_x, crtc_y, crtc_w, crtc_h, src_x, src_y, src_w, src_h);
        if (ret)
            return ret;
        plane->old_fb = plane->fb;
        ret = plane->funcs->update_plane(plane, crtc, fb, crtc_x, crtc_y, crtc_w, crtc_h, src_x, src_y, src_w, src_h,
                                         ctx);
        if (ret) {
            plane->old_fb = nullptr;
            return ret;
        }
        plane->crtc = crtc;
        plane->fb = fb;
        // The plane's own reference, separate from the caller's. Taking it before the old one is
        // dropped matters when both are the same framebuffer, whose count could otherwise reach
        // zero.
        drm_framebuffer_ref(fb);
    }
    // Null if the plane showed nothing before this update.
    if (plane->old_fb)
        drm_framebuffer_unref(plane->old_fb);
    plane->old_fb = nullptr;
    return 0;
}

// Switches the plane off without an acquire context. A plane without a framebuffer counts as off
// already. If the hook fails, plane->fb and its reference are kept, because the hardware may still
// be reading from it.
void drm_plane_disable_legacy(drm_kms_plane* plane)
{
    if (!plane->fb)
        return;
    WARN_ON(drm_drv_uses_atomic_modeset(plane->dev));
    plane->old_fb = plane->fb;
    int ret = plane->funcs->disable_plane(plane, nullptr);
    if (ret) {
        drm_error_print("failed to disable plane with busy fb\n");
        plane->old_fb = nullptr;
        return;
    }
    drm_framebuffer_unref(plane->old_fb);
    plane->old_fb = nullptr;
    plane->fb = nullptr;
    plane->crtc = nullptr;
}

int drm_plane_set_property_legacy(drm_kms_plane* plane, drm_kms_property* property, u64 value)
{
    if (!plane->funcs->set_property)
        return -EINVAL;
    // The driver goes first, so a value it refuses is not recorded as the current one.
    int ret = plane->funcs->set_property(plane, property, value);
    if (ret)
        return ret;
    return drm_object_store_property_value(&plane->base, property, value);
}

void drm_plane_enable_fb_damage_clips(drm_kms_plane* plane)
{
    // The initial 0 is no blob, which means that no damaged areas were given.
    drm_object_add_property(&plane->base, plane->dev->mode_config.prop_fb_damage_clips, 0);
}

u32 drm_plane_damage_clip_count(const drm_kms_plane_state* state)
{
    // A null state or a missing blob gives 0. The division counts whole rectangles of 16 bytes, so
    // a blob of 48 bytes holds 3.
    return state && state->damage_clips_blob ? state->damage_clips_blob->length / sizeof(drm_mode_rect) : 0;
}

// The pointer leads into the blob, so it is good only as long as the blob is kept alive. It is
// null exactly where drm_plane_damage_clip_count finds no blob.
drm_mode_rect* drm_plane_damage_clips_raw(const drm_kms_plane_state* state)
{
    return state && state->damage_clips_blob ? static_cast<drm_mode_rect*>(state->damage_clips_blob->data) : nullptr;
}

drm_mode_rect* drm_plane_damage_clips(const drm_kms_plane_state* state)
{
    // The state must not be null here, although the two helpers above accept that.
    drm_kms_plane* plane = state->plane;
    bool attached = false;
    for (s32 i = 0; i < plane->properties.count; i++)
        if (plane->properties.properties[i] == plane->dev->mode_config.prop_fb_damage_clips)
            attached = true;
    // Shared by all planes, so after the first warning later ones stay silent. The clips are
    // returned whether or not the property is attached.
    static bool warned;
    if (!attached && !warned) {
        warned = true;
        warn_config(plane->dev, __LINE__, "[drm] drm_plane_enable_fb_damage_clips() not called");
    }
    return drm_plane_damage_clips_raw(state);
}

// Takes a mask in which bit n offers filter n, and returns an enum property or an ERR_PTR. The
// caller owns the new property until it is attached.
drm_kms_property* drm_scaling_filter_prop_new(drm_dev* dev, u32 supported_filters)
{
    static const char* const names[] = {"Default", "Nearest Neighbor"};
    constexpr u32 valid = (1u << DRM_SCALING_FILTER_DEFAULT) | (1u << DRM_SCALING_FILTER_NEAREST_NEIGHBOR);
    // The default filter has to be offered, since drm_plane_add_scaling_filter_prop starts the
    // property at 0. The masks 0b01 and 0b11 pass; 0, 0b10 and 0b101 are refused.
    if (WARN_ON(!(supported_filters & 1u) || (supported_filters & ~valid)))
        return ERR_PTR<drm_kms_property>(-EINVAL);
    u32 count = __builtin_popcount(supported_filters);
    drm_kms_property* prop = drm_property_new(dev, DRM_MODE_PROP_ENUM, "SCALING_FILTER", count);
    if (!prop)
        return ERR_PTR<drm_kms_property>(-ENOMEM);
    for (u32 bit = 0; bit < 2; bit++) {
        if (!(supported_filters & (1u << bit)))
            continue;
        // The bit number serves as enum value and as index into names, so names must keep the
        // order of the filter constants.
        int ret = drm_property_add_enum_value(prop, bit, names[bit]);
        if (ret) {
            // A property with only part of its values must not get out, so it is freed whole.
            drm_property_free(dev, prop);
            return ERR_PTR<drm_kms_property>(ret);
        }
    }
    return prop;
}

int drm_plane_add_scaling_filter_prop(drm_kms_plane* plane, u32 supported_filters)
{
    drm_kms_property* prop = drm_scaling_filter_prop_new(plane->dev, supported_filters);
    if (IS_ERR(prop))
        return static_cast<int>(PTR_ERR(prop));
    drm_object_add_property(&plane->base, prop, 0);
    plane->scaling_filter_property = prop;
    return 0;
}

namespace {

// The cursor update through the CRTC's cursor plane; both locks held.
int cursor_universal(drm_kms_crtc* crtc, drm_mode_cursor2_arg* req, drm_file_priv* file, drm_kms_acquire_ctx* ctx)
{
    drm_dev* dev = crtc->dev;
    drm_kms_plane* plane = crtc->cursor;
    BUG_ON(!plane);
    WARN_ON(plane->crtc && plane->crtc != crtc);

    // From here fb is either null, which hides the cursor, or carries one reference that this
    // function drops after the update.
    drm_kms_framebuffer* fb = nullptr;
    if (req->flags & DRM_MODE_CURSOR_BO) {
        if (req->handle) {
            drm_kms_fb_cmd r{};
            r.width = req->width;
            r.height = req->height;
            r.pixel_format = DRM_FORMAT_ARGB8888;
            // ARGB8888 takes 4 bytes per pixel and the rows have no padding, so a cursor 64 pixels
            // wide has a pitch of 256.
            r.pitches[0] = req->width * 4;
            r.handles[0] = req->handle;
            // Wrapping the buffer in a framebuffer lets the cursor use the same update paths as
            // any other plane.
            fb = drm_framebuffer_create_checked(dev, &r, file);
            if (IS_ERR(fb)) {
                plane_dbg("failed to wrap cursor buffer in drm framebuffer\n");
                return static_cast<int>(PTR_ERR(fb));
            }
            fb->hot_x = req->hot_x;
            fb->hot_y = req->hot_y;
        }
    } else {
        // A move alone shows the current image again. The extra reference makes this case match
        // the new framebuffer above, so one unref below serves both.
        fb = plane_current_fb(plane);
        if (fb)
            drm_framebuffer_ref(fb);
    }

    // A new image without a move goes to the position last stored on the CRTC.
    int crtc_x = (req->flags & DRM_MODE_CURSOR_MOVE) ? req->x : crtc->cursor_x;
    int crtc_y = (req->flags & DRM_MODE_CURSOR_MOVE) ? req->y : crtc->cursor_y;
    u32 crtc_w = fb ? fb->width : 0;
    u32 crtc_h = fb ? fb->height : 0;
    // Source sizes are 16.16 fixed point, so 64 pixels become 64 << 16 = 4194304. Source and
    // target have the same size, so the cursor is not scaled.
    u32 src_w = crtc_w << 16;
    u32 src_h = crtc_h << 16;

    int ret = drm_drv_uses_atomic_modeset(dev)
                  ? drm_plane_update_atomic_path(plane, crtc, fb, crtc_x, crtc_y, crtc_w, crtc_h, 0, 0, src_w,
                                                 src_h, ctx)
                  : drm_plane_update_legacy_path(plane, crtc, fb, crtc_x, crtc_y, crtc_w, crtc_h, 0, 0, src_w,
                                                 src_h, ctx);
    if (fb)
        drm_framebuffer_unref(fb);
    // Stored only after success, so a later change of image does not jump to a position that was
    // refused.
    if (ret == 0 && (req->flags & DRM_MODE_CURSOR_MOVE)) {
        crtc->cursor_x = req->x;
        crtc->cursor_y = req->y;
    }
    return ret;
}

// The CRTC's own cursor hooks, for CRTCs without a cursor plane.
int cursor_hooks(drm_kms_crtc* crtc, drm_mode_cursor2_arg* req, drm_file_priv* file)
{
    int ret = 0;
    if (req->flags & DRM_MODE_CURSOR_BO) {
        if (!crtc->funcs->cursor_set && !crtc->funcs->cursor_set2)
            return -ENXIO;
        // cursor_set2 comes first because it is the one that receives the hot spot.
        if (crtc->funcs->cursor_set2)
            ret = crtc->funcs->cursor_set2(crtc, file, req->handle, req->width, req->height, req->hot_x,
                                           req->hot_y);
        else
            ret = crtc->funcs->cursor_set(crtc, file, req->handle, req->width, req->height);
    }
    if (req->flags & DRM_MODE_CURSOR_MOVE)
        ret = crtc->funcs->cursor_move ? crtc->funcs->cursor_move(crtc, req->x, req->y) : -EFAULT;
    return ret;
}

}  // namespace

// Both cursor requests end up here. The CRTC's cursor plane is used if it has one, otherwise the
// CRTC's own hooks.
int drm_crtc_cursor_request(drm_dev* dev, drm_mode_cursor2_arg* req, drm_file_priv* file)
{
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    if (!req->flags || (req->flags & ~(DRM_MODE_CURSOR_BO | DRM_MODE_CURSOR_MOVE)))
        return -EINVAL;
    drm_kms_object* obj = drm_mode_object_lookup(dev, file, req->crtc_id, DRM_MODE_OBJECT_CRTC);
    if (!obj) {
        plane_dbg("Unknown CRTC ID %d\n", req->crtc_id);
        return -ENOENT;
    }
    drm_kms_crtc* crtc = container_of(obj, &drm_kms_crtc::base);

    // On -EDEADLK the function body can run again from the start, so what it does before all locks
    // are held must be repeatable. The cursor position is stored only on success, which fits this
    // rule.
    return drm_modeset_run_with_backoff(DRM_MODESET_ACQUIRE_INTERRUPTIBLE, [&](drm_kms_acquire_ctx* ctx) {
        int ret = drm_modeset_take_lock(&crtc->mutex, ctx);
        if (ret)
            return ret;
        if (!crtc->cursor)
            return cursor_hooks(crtc, req, file);
        // Taken under the same context as the CRTC's lock, so a clash with another order of
        // locking comes back as -EDEADLK.
        ret = drm_modeset_take_lock(&crtc->cursor->mutex, ctx);
        if (ret)
            return ret;
        // The caller named only the CRTC, so its right to the cursor plane is checked on its own.
        if (!drm_lease_object_held(file, crtc->cursor->base.id))
            return -EACCES;
        return cursor_universal(crtc, req, file, ctx);
    });
}

int drm_ioctl_mode_cursor2(drm_dev* dev, void* data, drm_file_priv* file)
{
    return drm_crtc_cursor_request(dev, static_cast<drm_mode_cursor2_arg*>(data), file);
}

int drm_ioctl_mode_cursor(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* req = static_cast<drm_mode_cursor_arg*>(data);
    drm_mode_cursor2_arg full{};
    // The smaller request has the same leading fields as the larger one. The hot spot that follows
    // them stays zero.
    memcpy(&full, req, sizeof(*req));
    return drm_crtc_cursor_request(dev, &full, file);
}

int drm_ioctl_mode_setplane(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* req = static_cast<drm_mode_set_plane_arg*>(data);
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    drm_kms_object* obj = drm_mode_object_lookup(dev, file, req->plane_id, DRM_MODE_OBJECT_PLANE);
    if (!obj) {
        plane_dbg("Unknown plane ID %d\n", req->plane_id);
        return -ENOENT;
    }
    drm_kms_plane* plane = container_of(obj, &drm_kms_plane::base);
    drm_kms_framebuffer* fb = nullptr;
    drm_kms_crtc* crtc = nullptr;
    // An fb_id of 0 asks to switch the plane off. The CRTC id is then not looked at and crtc stays
    // null.
    if (req->fb_id) {
        fb = drm_framebuffer_find_by_id(dev, file, req->fb_id);
        if (!fb) {
            plane_dbg("Unknown framebuffer ID %d\n", req->fb_id);
            return -ENOENT;
        }
        obj = drm_mode_object_lookup(dev, file, req->crtc_id, DRM_MODE_OBJECT_CRTC);
        if (!obj) {
            plane_dbg("Unknown crtc ID %d\n", req->crtc_id);
            // The lookup of the framebuffer took a reference, which has to be dropped on this way
            // out too.
            drm_framebuffer_unref(fb);
            return -ENOENT;
        }
        crtc = container_of(obj, &drm_kms_crtc::base);
    }

    bool atomic = drm_drv_uses_atomic_modeset(dev);
    // Legacy drivers also need the mode config mutex. It is taken outside the retries and before
    // the modeset locks, the same order as in drm_modeset_lock_everything.
    if (!atomic)
        zuv_mutex_acquire(&dev->mode_config.mutex);
    int ret = drm_modeset_run_with_backoff(DRM_MODESET_ACQUIRE_INTERRUPTIBLE, [&](drm_kms_acquire_ctx* ctx) {
        int err = drm_modeset_lock_every_object(dev, ctx);
        if (err)
            return err;
        // Both paths have the same signature, and each warns if it is called for the wrong kind of
        // driver.
        auto update = atomic ? drm_plane_update_atomic_path : drm_plane_update_legacy_path;
        return update(plane, crtc, fb, req->crtc_x, req->crtc_y, req->crtc_w, req->crtc_h, req->src_x, req->src_y,
                      req->src_w, req->src_h, ctx);
    });
    if (!atomic)
        zuv_mutex_release(&dev->mode_config.mutex);
    // Drops the reference from the lookup; a plane that now shows the framebuffer has its own.
    if (fb)
        drm_framebuffer_unref(fb);
    return ret;
}

int drm_ioctl_mode_getplane_res(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* req = static_cast<drm_mode_get_plane_res_arg*>(data);
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    void* ids = user_ptr_from_u64(req->plane_id_ptr);
    u32 n = 0;
    for (drm_kms_plane* plane : drm_list_entries(&dev->mode_config.plane_list, &drm_kms_plane::head)) {
        // A client that has not asked for universal planes sees only the overlay planes.
        if (plane->type != DRM_PLANE_TYPE_OVERLAY && !file->universal_planes)
            continue;
        if (!drm_lease_object_held(file, plane->base.id))
            continue;
        // Counting goes on when the client's array is full, so a first call with room for 0 tells
        // the size needed. With 5 planes and room for 2, two ids are written and 5 is reported.
        if (n < req->count_planes && copy_to_user_element(ids, n, &plane->base.id, sizeof(u32)))
            return -EFAULT;
        n++;
    }
    req->count_planes = n;
    return 0;
}

int drm_ioctl_mode_getplane(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* req = static_cast<drm_mode_get_plane_arg*>(data);
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    drm_kms_object* obj = drm_mode_object_lookup(dev, file, req->plane_id, DRM_MODE_OBJECT_PLANE);
    if (!obj)
        return -ENOENT;
    drm_kms_plane* plane = container_of(obj, &drm_kms_plane::base);

    // A single lock needs no context. It keeps the CRTC and the framebuffer from changing between
    // the two reads.
    if (drm_modeset_take_lock(&plane->mutex, nullptr) == 0) {
        drm_kms_crtc* crtc = plane_current_crtc(plane);
        drm_kms_framebuffer* fb = plane_current_fb(plane);
        // A CRTC outside the caller's lease is reported as 0, just like no CRTC.
        req->crtc_id = crtc && drm_lease_object_held(file, crtc->base.id) ? crtc->base.id : 0;
        req->fb_id = fb ? fb->base.id : 0;
        drm_modeset_release_lock(&plane->mutex);
    }

    // The mask in the numbering of the CRTCs the caller's lease holds.
    req->possible_crtcs = drm_lease_mask_crtcs(file, plane->possible_crtcs);
    req->gamma_size = 0;

    // Unlike the plane ids, the formats are copied all or not at all: with 10 formats and room for
    // 8 the client gets just the count and has to ask again.
    if (plane->format_count && req->count_format_types >= plane->format_count &&
        copy_to_user_checked(user_ptr_from_u64(req->format_type_ptr), plane->format_types,
                             plane->format_count * sizeof(u32)))
        return -EFAULT;
    req->count_format_types = plane->format_count;
    return 0;
}

namespace {

// One flip attempt with the CRTC and its primary plane locked.
int page_flip_locked(drm_dev* dev, drm_mode_crtc_page_flip_target_arg* req, drm_file_priv* file, drm_kms_crtc* crtc,
                     u32 target, drm_kms_acquire_ctx* ctx)
{
    drm_kms_plane* plane = crtc->primary;
    drm_kms_framebuffer* old_fb = plane_current_fb(plane);
    // A flip swaps the picture of a plane that is showing one, so there must be a current
    // framebuffer.
    if (!old_fb)
        return -EBUSY;
    drm_kms_framebuffer* fb = drm_framebuffer_find_by_id(dev, file, req->fb_id);
    if (!fb)
        return -ENOENT;

    drm_kms_vblank_event* e = nullptr;
    const drm_kms_plane_state* plane_state = plane->state;
    // A flip keeps position and size, so the new framebuffer must cover the area shown now. That
    // area comes from the plane's state if it has one, else from the CRTC's position and mode.
    int ret = plane_state ? drm_framebuffer_check_source_rect(plane_state->src_x, plane_state->src_y,
                                                              plane_state->src_w, plane_state->src_h, fb)
                          : drm_crtc_check_scanout_viewport(crtc, crtc->x, crtc->y, &crtc->mode, fb);
    if (ret)
        goto out;
    // Only the format code is compared, so a flip between framebuffers with different modifiers
    // gets past this check.
    if (old_fb->format->fourcc != fb->format->fourcc) {
        plane_dbg("Page flip is not allowed to change frame buffer format.\n");
        ret = -EINVAL;
        goto out;
    }
    // The event is allocated and reserved before the hook is called, so a shortage shows up while
    // the flip can still be refused.
    if (req->flags & DRM_MODE_PAGE_FLIP_EVENT) {
        e = static_cast<drm_kms_vblank_event*>(kzalloc(sizeof(*e), ALLOC_KERNEL));
        if (!e) {
            ret = -ENOMEM;
            goto out;
        }
        e->event.base.type = DRM_EVENT_FLIP_COMPLETE;
        e->event.base.length = sizeof(e->event);
        e->event.user_data = req->user_data;
        e->event.crtc_id = crtc->base.id;
        ret = drm_event_reserve(dev, file, &e->base, &e->event.base);
        if (ret) {
            // The reservation failed, so the event is simply freed. Once reserved it has to go
            // through drm_event_cancel_and_free instead.
            kfree(e);
            goto out;
        }
    }

    plane->old_fb = plane->fb;
    // After success the event is left to the driver; after an error it is still ours and is
    // cancelled below.
    ret = crtc->funcs->page_flip_target
              ? crtc->funcs->page_flip_target(crtc, fb, e, req->flags, target, ctx)
              : crtc->funcs->page_flip(crtc, fb, e, req->flags, ctx);
    if (ret) {
        if (e)
            drm_event_cancel_and_free(dev, &e->base);
        // The old framebuffer stays on screen, and a null old_fb keeps the code below from
        // dropping its reference.
        plane->old_fb = nullptr;
    } else if (!plane->state) {
        // With a state the current framebuffer is recorded there, so only a plane without one
        // needs the legacy field and its reference updated.
        plane->fb = fb;
        drm_framebuffer_ref(fb);
    }
out:
    // Reached on success and on failure: the reference from the lookup always ends here.
    drm_framebuffer_unref(fb);
    if (plane->old_fb)
        drm_framebuffer_unref(plane->old_fb);
    plane->old_fb = nullptr;
    return ret;
}

}  // namespace

int drm_ioctl_mode_page_flip(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* req = static_cast<drm_mode_crtc_page_flip_target_arg*>(data);
    constexpr u32 targets = DRM_MODE_PAGE_FLIP_TARGET_ABSOLUTE | DRM_MODE_PAGE_FLIP_TARGET_RELATIVE;
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    // A sequence makes sense only with a target flag, the two target flags exclude each other, and
    // an async flip needs a device that offers it.
    if ((req->flags & ~DRM_MODE_PAGE_FLIP_FLAGS) || (req->sequence && !(req->flags & targets)) ||
        (req->flags & targets) == targets ||
        ((req->flags & DRM_MODE_PAGE_FLIP_ASYNC) && !dev->mode_config.async_page_flip))
        return -EINVAL;
    drm_kms_object* obj = drm_mode_object_lookup(dev, file, req->crtc_id, DRM_MODE_OBJECT_CRTC);
    if (!obj)
        return -ENOENT;
    drm_kms_crtc* crtc = container_of(obj, &drm_kms_crtc::base);
    if (!crtc->primary || !drm_lease_object_held(file, crtc->primary->base.id))
        return -EACCES;

    u32 target = 0;
    if (crtc->funcs->page_flip_target) {
        // The reference keeps the vblank counter running while the target is worked out and the
        // flip is queued. The error paths below drop it; after success it is still held when this
        // method returns.
        int ret = drm_crtc_vblank_get(crtc);
        if (ret)
            return ret;
        u32 current = static_cast<u32>(drm_crtc_vblank_read_count(crtc));
        switch (req->flags & targets) {
        case DRM_MODE_PAGE_FLIP_TARGET_ABSOLUTE:
            // The signed difference copes with the counter wrapping: current 0xffffffff and
            // sequence 0 give 1 and pass. Targets in the past give negative values and pass too,
            // while two frames ahead is refused.
            if (static_cast<s32>(req->sequence - current) > 1) {
                plane_dbg("Invalid absolute flip target %u, must be <= %u\n", req->sequence, current + 1);
                drm_crtc_vblank_unref(crtc);
                return -EINVAL;
            }
            target = req->sequence;
            break;
        case DRM_MODE_PAGE_FLIP_TARGET_RELATIVE:
            if (req->sequence > 1) {
                plane_dbg("Invalid relative flip target %u, must be 0 or 1\n", req->sequence);
                drm_crtc_vblank_unref(crtc);
                return -EINVAL;
            }
            // The u32 sum may wrap in the same way as the counter does.
            target = current + req->sequence;
            break;
        default:
            // Without a target flag the flip is meant for the next vblank, or for the current one
            // if it is async.
            target = current + ((req->flags & DRM_MODE_PAGE_FLIP_ASYNC) ? 0 : 1);
            break;
        }
    } else if (!crtc->funcs->page_flip || (req->flags & targets)) {
        // The plain page_flip hook has no target parameter, so a request that names a target
        // cannot be met.
        return -EINVAL;
    }

    int ret = drm_modeset_run_with_backoff(DRM_MODESET_ACQUIRE_INTERRUPTIBLE, [&](drm_kms_acquire_ctx* ctx) {
        int err = drm_modeset_take_lock(&crtc->mutex, ctx);
        if (!err)
            err = drm_modeset_take_lock(&crtc->primary->mutex, ctx);
        return err ? err : page_flip_locked(dev, req, file, crtc, target, ctx);
    });
    // Only the page_flip_target branch took a vblank reference, so only then is there one to give
    // back.
    if (ret && crtc->funcs->page_flip_target)
        drm_crtc_vblank_unref(crtc);
    return ret;
}

}  // namespace vmod
