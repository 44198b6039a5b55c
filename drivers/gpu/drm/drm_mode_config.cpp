// The mode configuration: set-up with the standard properties, reset,
// publication, the consistency check and teardown.
#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_encoder.h>
#include <drm/drm_file.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_lease.h>
#include <drm/drm_managed.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_property.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

// Builds a device's mode configuration, exposes its objects and takes it all down again. Set-up
// readies locks, lists and id maps before it creates properties, so one teardown serves both a
// failed set-up and the managed release. Publication goes through planes, CRTCs, encoders and
// connectors in turn and is undone in reverse. The resource ioctl reports object ids and size
// limits to a client, and the consistency check fills in empty clone masks, then warns about bad
// masks and plane assignments without refusing anything. Apart from the leak report, connectors
// are walked through a reference-holding iterator, the other objects straight off their lists.
constexpr drm_prop_enum_item plane_type_list[] = {
    {DRM_PLANE_TYPE_OVERLAY, "Overlay"},
    {DRM_PLANE_TYPE_PRIMARY, "Primary"},
    {DRM_PLANE_TYPE_CURSOR, "Cursor"},
};

constexpr u32 atomic_range = DRM_MODE_PROP_RANGE | DRM_MODE_PROP_ATOMIC;
constexpr u32 atomic_signed = DRM_MODE_PROP_SIGNED_RANGE | DRM_MODE_PROP_ATOMIC;
// For object properties the table's lower limit holds the type of object accepted, as FB_ID does
// with DRM_MODE_OBJECT_FB.
constexpr u32 atomic_object = DRM_MODE_PROP_OBJECT | DRM_MODE_PROP_ATOMIC;
constexpr u32 atomic_blob = DRM_MODE_PROP_BLOB | DRM_MODE_PROP_ATOMIC;
constexpr u32 immutable_range = DRM_MODE_PROP_RANGE | DRM_MODE_PROP_IMMUTABLE;
constexpr u64 config_u32_max = 0xffffffffu;
constexpr u64 config_s32_max = 0x7fffffff;
// Limits are kept as u64, so a negative one is stored as its two's complement pattern, here
// 0xffffffff80000000. It makes sense only together with the signed range flag.
constexpr u64 s32_min = static_cast<u64>(-2147483648ll);

// Made after the connector's standard properties, in this order.
constexpr drm_standard_prop config_standard_props[] = {
    {"type", DRM_MODE_PROP_ENUM | DRM_MODE_PROP_IMMUTABLE, 0, 0, plane_type_list, 3, &mode_config::plane_type_property},
    {"SRC_X", atomic_range, 0, config_u32_max, nullptr, 0, &mode_config::prop_src_x},
    {"SRC_Y", atomic_range, 0, config_u32_max, nullptr, 0, &mode_config::prop_src_y},
    {"SRC_W", atomic_range, 0, config_u32_max, nullptr, 0, &mode_config::prop_src_w},
    {"SRC_H", atomic_range, 0, config_u32_max, nullptr, 0, &mode_config::prop_src_h},
    {"CRTC_X", atomic_signed, s32_min, config_s32_max, nullptr, 0, &mode_config::prop_crtc_x},
    {"CRTC_Y", atomic_signed, s32_min, config_s32_max, nullptr, 0, &mode_config::prop_crtc_y},
    {"CRTC_W", atomic_range, 0, config_s32_max, nullptr, 0, &mode_config::prop_crtc_w},
    {"CRTC_H", atomic_range, 0, config_s32_max, nullptr, 0, &mode_config::prop_crtc_h},
    {"FB_ID", atomic_object, DRM_MODE_OBJECT_FB, 0, nullptr, 0, &mode_config::prop_fb_id},
    {"IN_FENCE_FD", atomic_signed, static_cast<u64>(-1ll), config_s32_max, nullptr, 0, &mode_config::prop_in_fence_fd},
    {"OUT_FENCE_PTR", atomic_range, 0, ~0ull, nullptr, 0, &mode_config::prop_out_fence_ptr},
    {"CRTC_ID", atomic_object, DRM_MODE_OBJECT_CRTC, 0, nullptr, 0, &mode_config::prop_crtc_id},
    {"FB_DAMAGE_CLIPS", atomic_blob, 0, 0, nullptr, 0, &mode_config::prop_fb_damage_clips},
    {"ACTIVE", atomic_range, 0, 1, nullptr, 0, &mode_config::prop_active},
    {"MODE_ID", atomic_blob, 0, 0, nullptr, 0, &mode_config::prop_mode_id},
    {"VRR_ENABLED", DRM_MODE_PROP_RANGE, 0, 1, nullptr, 0, &mode_config::prop_vrr_enabled},
    {"DEGAMMA_LUT", DRM_MODE_PROP_BLOB, 0, 0, nullptr, 0, &mode_config::degamma_lut_property},
    {"DEGAMMA_LUT_SIZE", immutable_range, 0, config_u32_max, nullptr, 0, &mode_config::degamma_lut_size_property},
    {"CTM", DRM_MODE_PROP_BLOB, 0, 0, nullptr, 0, &mode_config::ctm_property},
    {"GAMMA_LUT", DRM_MODE_PROP_BLOB, 0, 0, nullptr, 0, &mode_config::gamma_lut_property},
    {"GAMMA_LUT_SIZE", immutable_range, 0, config_u32_max, nullptr, 0, &mode_config::gamma_lut_size_property},
    {"IN_FORMATS", DRM_MODE_PROP_BLOB | DRM_MODE_PROP_IMMUTABLE, 0, 0, nullptr, 0, &mode_config::modifiers_property},
};

// Fits teardown to the signature of a managed action; set-up registers it with a null data
// pointer.
void drm_mode_config_init_release(drm_dev* dev, void*) { drm_mode_config_teardown(dev); }

// One bit per plane in a u32, so index must stay below 32 for the shift to be defined.
u32 plane_mask(const drm_kms_plane* plane) { return 1u << plane->index; }

}  // namespace

bool drm_drv_uses_atomic_modeset(const drm_dev* dev)
{
    // Either the feature flag or an atomic_commit hook is enough. While funcs is null the flag
    // alone decides.
    return drm_core_check_feature(dev, DRIVER_ATOMIC) ||
           (dev->mode_config.funcs && dev->mode_config.funcs->atomic_commit);
}

int drm_mode_config_setup(drm_dev* dev)
{
    mode_config* config = &dev->mode_config;
    // Everything teardown walks or destroys is made valid here, ahead of the first step that can
    // fail. A list head not yet initialised would send its loops through stray pointers.
    mutex_setup(&config->mutex, "&dev->mode_config.mutex", nullptr);
    drm_kms_lock_setup(&config->connection_mutex);
    mutex_setup(&config->idr_mutex, "&dev->mode_config.idr_mutex", nullptr);
    mutex_setup(&config->fb_lock, "&dev->mode_config.fb_lock", nullptr);
    mutex_setup(&config->blob_lock, "&dev->mode_config.blob_lock", nullptr);
    spin_lock_setup(&config->connector_list_lock);
    list_init(&config->fb_list);
    list_init(&config->crtc_list);
    list_init(&config->connector_list);
    list_init(&config->encoder_list);
    list_init(&config->property_list);
    list_init(&config->property_blob_list);
    list_init(&config->plane_list);
    list_init(&config->privobj_list);
    config->object_idr = idr_map_initial(1);
    config->tile_idr = idr_map_initial(1);
    config->connector_ida = ida_pool_initial();
    llist_init(&config->connector_free_list);
    work_item_setup(&config->connector_free_work, drm_connector_free_work_fn);

    int ret = drm_connector_new_standard_props(dev);
    if (!ret)
        ret = drm_property_new_table(dev, config_standard_props, sizeof(config_standard_props) / sizeof(config_standard_props[0]));
    // Some properties may already exist when a step fails. Teardown frees whatever is on
    // property_list, so the caller has nothing to undo.
    if (ret) {
        drm_mode_config_teardown(dev);
        return ret;
    }

    config->num_fb = 0;
    config->num_connector = 0;
    config->num_crtc = 0;
    config->num_encoder = 0;
    config->num_total_plane = 0;
    // Once this is registered the managed release runs the teardown, and a driver needs no call of
    // its own.
    return drm_managed_add_action_or_run(dev, drm_mode_config_init_release, nullptr, "drm_mode_config_init_release");
}

void drm_mode_config_teardown(drm_dev* dev)
{
    mode_config* config = &dev->mode_config;
    list_head* pos;
    list_head* next;

    list_for_each_safe(pos, next, &config->encoder_list)
    {
        // destroy may free the encoder together with its list link, which is why the loop has
        // already read next. The plane and CRTC loops below rely on the same.
        drm_kms_encoder* encoder = list_entry(pos, &drm_kms_encoder::head);
        encoder->funcs->destroy(encoder);
    }

    // The device's reference; a connector someone else still holds stays.
    // The iterator's own reference keeps the current one alive meanwhile.
    drm_connector_iter iter;
    drm_connector_iter_start(dev, &iter);
    while (drm_kms_connector* connector = drm_connector_iter_advance(&iter))
        drm_mode_object_unref(&connector->base);
    drm_connector_iter_finish(&iter);
    // Dropping a last reference can leave a connector to the deferred free work. Draining that
    // work first keeps a connector that is merely waiting to be freed from being reported as
    // leaked.
    flush_work(&config->connector_free_work);
    // Leaked connectors are named but not freed, since another holder may still use them.
    if (WARN_ON(!list_empty(&config->connector_list))) {
        for (drm_kms_connector* connector : drm_list_entries(&config->connector_list, &drm_kms_connector::head))
            drm_error_print("connector %s leaked!\n", connector->name);
    }

    list_for_each_safe(pos, next, &config->property_list)
    {
        drm_property_free(dev, list_entry(pos, &drm_kms_property::head));
    }

    list_for_each_safe(pos, next, &config->plane_list)
    {
        drm_kms_plane* plane = list_entry(pos, &drm_kms_plane::head);
        plane->funcs->destroy(plane);
    }
    list_for_each_safe(pos, next, &config->crtc_list)
    {
        drm_kms_crtc* crtc = list_entry(pos, &drm_kms_crtc::head);
        crtc->funcs->destroy(crtc);
    }

    list_for_each_safe(pos, next, &config->property_blob_list)
    {
        // Drops one reference for each blob still listed; a blob with a further holder outlives
        // this loop.
        drm_property_blob_unref(list_entry(pos, &drm_kms_blob::head_global));
    }

    // Nothing else runs now, so fb_lock is not taken.
    if (WARN_ON(!list_empty(&config->fb_list))) {
        drm_print_sink p = drm_debug_print_sink("[leaked fb]");
        list_for_each_safe(pos, next, &config->fb_list)
        {
            drm_kms_framebuffer* fb = list_entry(pos, &drm_kms_framebuffer::head);
            drm_printer_printf(&p, "framebuffer[%u]:\n", fb->base.id);
            drm_framebuffer_describe(&p, 1, fb);
            // The release callback is called directly, whatever the reference count says, so a
            // leaked framebuffer is reported and then released.
            fb->base.free_cb(&fb->base);
        }
    }

    // The id maps go last, so that they are still valid while the objects above are being
    // destroyed.
    ida_teardown(&config->connector_ida);
    idr_teardown(&config->tile_idr);
    idr_teardown(&config->object_idr);
    WARN_ON(!list_empty(&config->connection_mutex.head));
}

void drm_mode_config_reset_all(drm_dev* dev)
{
    mode_config* config = &dev->mode_config;
    // The reset hook is optional for every kind of object. The order is fixed: planes, CRTCs,
    // encoders, then connectors.
    for (drm_kms_plane* plane : drm_list_entries(&config->plane_list, &drm_kms_plane::head))
        if (plane->funcs->reset)
            plane->funcs->reset(plane);
    for (drm_kms_crtc* crtc : drm_list_entries(&config->crtc_list, &drm_kms_crtc::head))
        if (crtc->funcs->reset)
            crtc->funcs->reset(crtc);
    for (drm_kms_encoder* encoder : drm_list_entries(&config->encoder_list, &drm_kms_encoder::head))
        if (encoder->funcs->reset)
            encoder->funcs->reset(encoder);
    drm_connector_iter iter;
    // Connectors can appear or vanish at run time, so they need the iterator where the other kinds
    // use a plain list walk.
    drm_connector_iter_start(dev, &iter);
    while (drm_kms_connector* connector = drm_connector_iter_advance(&iter))
        if (connector->funcs->reset)
            connector->funcs->reset(connector);
    drm_connector_iter_finish(&iter);
}

int drm_mode_config_publish_all(drm_dev* dev)
{
    int ret = drm_plane_publish_all(dev);
    if (ret)
        return ret;
    ret = drm_crtc_publish_all(dev);
    // The labels below fall through, so a failure withdraws just the kinds published before it: if
    // encoders fail, CRTCs and then planes are undone. Whatever the failing call had done itself
    // is not undone here.
    if (ret)
        goto err_planes;
    ret = drm_encoder_publish_all(dev);
    if (ret)
        goto err_crtcs;
    ret = drm_connector_publish_all(dev);
    if (ret)
        goto err_encoders;
    return 0;

err_encoders:
    drm_encoder_unpublish_all(dev);
err_crtcs:
    drm_crtc_unpublish_all(dev);
err_planes:
    drm_plane_unpublish_all(dev);
    return ret;
}

void drm_mode_config_unpublish_all(drm_dev* dev)
{
    // The reverse of the publishing order, as on the error path above.
    drm_connector_unpublish_all(dev);
    drm_encoder_unpublish_all(dev);
    drm_crtc_unpublish_all(dev);
    drm_plane_unpublish_all(dev);
}

namespace {

// Writes id at position *n of the client's array while its count allows,
// and counts it either way.
int put_id(void* user_ids, u32 capacity, u32* n, u32 id)
{
    // With room for 2 ids and 3 to report, two are copied and the count ends at 3, so the client
    // learns the size it needs and can ask again. With a capacity of 0 the pointer is never used,
    // which allows a first call for the counts alone.
    if (*n < capacity && copy_to_user_element(user_ids, *n, &id, sizeof(id)))
        return -EFAULT;
    (*n)++;
    return 0;
}

}  // namespace

int drm_ioctl_mode_getresources(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* arg = static_cast<drm_mode_card_res_arg*>(data);
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    mode_config* config = &dev->mode_config;

    u32 n = 0;
    void* ids = user_ptr_from_u64(arg->fb_id_ptr);
    {
        // Only framebuffers of this open file are listed. The lock keeps the list steady until the
        // last id has been copied out.
        mutex_guard guard(&file->fbs_lock);
        for (drm_kms_framebuffer* fb : drm_list_entries(&file->fbs, &drm_kms_framebuffer::filp_head))
            if (put_id(ids, arg->count_fbs, &n, fb->base.id))
                return -EFAULT;
    }
    // Until the loop is done count_fbs holds the client's capacity, so the total may replace it
    // only now. The other three counts work the same way.
    arg->count_fbs = n;

    arg->min_width = static_cast<u32>(config->min_width);
    arg->max_width = static_cast<u32>(config->max_width);
    arg->min_height = static_cast<u32>(config->min_height);
    arg->max_height = static_cast<u32>(config->max_height);

    n = 0;
    ids = user_ptr_from_u64(arg->crtc_id_ptr);
    // A CRTC outside the client's lease is neither copied nor counted, so the total does not
    // reveal it.
    for (drm_kms_crtc* crtc : drm_list_entries(&config->crtc_list, &drm_kms_crtc::head))
        if (drm_lease_object_held(file, crtc->base.id) && put_id(ids, arg->count_crtcs, &n, crtc->base.id))
            return -EFAULT;
    arg->count_crtcs = n;

    n = 0;
    ids = user_ptr_from_u64(arg->encoder_id_ptr);
    // Encoders are listed without a lease test, unlike CRTCs and connectors.
    for (drm_kms_encoder* encoder : drm_list_entries(&config->encoder_list, &drm_kms_encoder::head))
        if (put_id(ids, arg->count_encoders, &n, encoder->base.id))
            return -EFAULT;
    arg->count_encoders = n;

    // Connectors come and go (MST): the iterator keeps the current one
    // alive and skips those whose free is pending.
    n = 0;
    ids = user_ptr_from_u64(arg->connector_id_ptr);
    int ret = 0;
    drm_connector_iter iter;
    drm_connector_iter_start(dev, &iter);
    while (drm_kms_connector* connector = drm_connector_iter_advance(&iter)) {
        // Writeback connectors are left out, of the count too, unless writeback_connectors is set
        // for this open file.
        if (connector->connector_type == DRM_MODE_CONNECTOR_WRITEBACK && !file->writeback_connectors)
            continue;
        if (drm_lease_object_held(file, connector->base.id)) {
            ret = put_id(ids, arg->count_connectors, &n, connector->base.id);
            // Leaves by break instead of return so that the iterator is finished, and its
            // reference dropped, on the failing path as well.
            if (ret)
                break;
        }
    }
    drm_connector_iter_finish(&iter);
    if (ret)
        return ret;
    arg->count_connectors = n;
    return 0;
}

// Clone masks must agree both ways, include the encoder itself and name
// only existing encoders.
static void check_encoder_clones(mode_config* config, drm_kms_encoder* encoder, u32 encoder_mask)
{
    for (drm_kms_encoder* other : drm_list_entries(&config->encoder_list, &drm_kms_encoder::head)) {
        // If encoder 0 has the mask 0x3 and encoder 1 has 0x2, the first lists the second but not
        // the other way round, and this warns. The caller checks every encoder against all others,
        // so such a pair is reported twice, once from each side.
        bool lists_other = (encoder->possible_clones & drm_encoder_mask(other)) != 0;
        bool listed_by_other = (other->possible_clones & drm_encoder_mask(encoder)) != 0;
        WARN(lists_other != listed_by_other,
             "possible_clones mismatch: [ENCODER:%d:%s] mask=0x%x possible_clones=0x%x vs. [ENCODER:%d:%s] "
             "mask=0x%x possible_clones=0x%x\n",
             encoder->base.id, encoder->name, drm_encoder_mask(encoder), encoder->possible_clones, other->base.id,
             other->name, drm_encoder_mask(other), other->possible_clones);
    }
    // With encoders 0 and 1 the full mask is 0x3. For encoder 0 a mask of 0x2 fails because its
    // own bit is absent, and 0x5 fails because bit 2 names no encoder.
    WARN((encoder->possible_clones & drm_encoder_mask(encoder)) == 0 ||
             (encoder->possible_clones & ~encoder_mask) != 0,
         "Bogus possible_clones: [ENCODER:%d:%s] possible_clones=0x%x (full encoder mask=0x%x)\n",
         encoder->base.id, encoder->name, encoder->possible_clones, encoder_mask);
}

// A primary or cursor plane must be able to drive its CRTC and belong to
// one CRTC only.
static void check_crtc_plane(drm_kms_crtc* crtc, drm_kms_plane* plane, u32* used)
{
    bool usable = plane->possible_crtcs & drm_crtc_mask(crtc);
    // Has to be read before the plane's own bit is added below, or every plane would look shared
    // on its first use.
    bool shared = *used & plane_mask(plane);
    *used |= plane_mask(plane);
    if (plane == crtc->primary) {
        WARN(!usable, "Bogus primary plane possible_crtcs: [PLANE:%d:%s] must be compatible with [CRTC:%d:%s]\n",
             plane->base.id, plane->name, crtc->base.id, crtc->name);
        WARN(shared, "Primary plane [PLANE:%d:%s] used for multiple CRTCs", plane->base.id, plane->name);
    } else {
        WARN(!usable, "Bogus cursor plane possible_crtcs: [PLANE:%d:%s] must be compatible with [CRTC:%d:%s]\n",
             plane->base.id, plane->name, crtc->base.id, crtc->name);
        WARN(shared, "Cursor plane [PLANE:%d:%s] used for multiple CRTCs", plane->base.id, plane->name);
    }
}

void drm_mode_config_check(drm_dev* dev)
{
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return;
    mode_config* config = &dev->mode_config;

    u32 encoder_mask = 0;
    for (drm_kms_encoder* encoder : drm_list_entries(&config->encoder_list, &drm_kms_encoder::head)) {
        // This pass must finish before any clone check: the check compares masks in both
        // directions and needs the full encoder_mask. An empty mask is taken as no cloning, so the
        // encoder with index 1 gets 0x2.
        encoder_mask |= drm_encoder_mask(encoder);
        if (!encoder->possible_clones)
            encoder->possible_clones = drm_encoder_mask(encoder);
    }
    for (drm_kms_encoder* encoder : drm_list_entries(&config->encoder_list, &drm_kms_encoder::head))
        check_encoder_clones(config, encoder, encoder_mask);

    // Collected over all CRTCs first, since an encoder's possible_crtcs is judged against the
    // complete set.
    u32 crtc_mask = 0;
    for (drm_kms_crtc* crtc : drm_list_entries(&config->crtc_list, &drm_kms_crtc::head))
        crtc_mask |= drm_crtc_mask(crtc);
    // Each encoder must name at least one existing CRTC and no others. With two CRTCs the full
    // mask is 0x3: a mask of 0 fails the first test, 0x5 the second and 0x4 both.
    for (drm_kms_encoder* encoder : drm_list_entries(&config->encoder_list, &drm_kms_encoder::head))
        WARN((encoder->possible_crtcs & crtc_mask) == 0 || (encoder->possible_crtcs & ~crtc_mask) != 0,
             "Bogus possible_crtcs: [ENCODER:%d:%s] possible_crtcs=0x%x (full crtc mask=0x%x)\n",
             encoder->base.id, encoder->name, encoder->possible_crtcs, crtc_mask);

    // Primary and cursor use are tracked apart, so sharing is noticed only between CRTCs that use
    // a plane in the same role.
    u32 primaries_used = 0;
    u32 cursors_used = 0;
    for (drm_kms_crtc* crtc : drm_list_entries(&config->crtc_list, &drm_kms_crtc::head)) {
        // A missing primary plane is only reported, so the plane check further down still has to
        // test for null.
        WARN(!crtc->primary, "Missing primary plane on [CRTC:%d:%s]\n", crtc->base.id, crtc->name);
        // A cursor plane and the cursor hooks are two routes to the same cursor; a CRTC may offer
        // one of them, and each of the three hooks is tested separately so that the message names
        // it.
        WARN(crtc->cursor && crtc->funcs->cursor_set,
             "[CRTC:%d:%s] must not have both a cursor plane and a cursor_set func", crtc->base.id, crtc->name);
        WARN(crtc->cursor && crtc->funcs->cursor_set2,
             "[CRTC:%d:%s] must not have both a cursor plane and a cursor_set2 func", crtc->base.id, crtc->name);
        WARN(crtc->cursor && crtc->funcs->cursor_move,
             "[CRTC:%d:%s] must not have both a cursor plane and a cursor_move func", crtc->base.id, crtc->name);
        if (crtc->primary)
            check_crtc_plane(crtc, crtc->primary, &primaries_used);
        if (crtc->cursor)
            check_crtc_plane(crtc, crtc->cursor, &cursors_used);
    }

    // Counts planes by their type, whether or not a CRTC points to them. A spare primary plane
    // therefore shows up here even when every CRTC passed the checks above: three such planes with
    // two CRTCs trigger the warning.
    u32 primaries = 0;
    for (drm_kms_plane* plane : drm_list_entries(&config->plane_list, &drm_kms_plane::head))
        if (plane->type == DRM_PLANE_TYPE_PRIMARY)
            primaries++;
    WARN(primaries != static_cast<u32>(config->num_crtc),
         "Must have as many primary planes as there are CRTCs, but have %u primary planes and %u CRTCs", primaries,
         static_cast<u32>(config->num_crtc));
}

}  // namespace vmod
