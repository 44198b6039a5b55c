// Connectors: types and names, set-up and teardown, registration, the
// connector list with its reference-holding iterator and deferred free,
// tile groups and the get-connector request.
#include <drm/drm_atomic.h>
#include <drm/drm_auth.h>
#include <drm/drm_connector.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_encoder.h>
#include <drm/drm_file.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <drm/drm_property.h>
#include <drm/drm_sysfs.h>
#include <vantu/errno.h>
#include <vantu/idr.h>
#include <vantu/kasprintf.h>
#include <vantu/printk.h>
#include <vantu/runtime.h>
#include <vantu/slab.h>
#include <vantu/spinlock.h>
#include <vantu/string.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

// Indexed by connector type, and the first part of each connector's name. The assertion ties the
// length to the last type, but the order has to be kept by hand.
constexpr const char* connector_type_names[] = {
    "Unknown", "VGA", "DVI-I", "DVI-D", "DVI-A", "Composite", "SVIDEO", "LVDS", "Component", "DIN", "DP",
    "HDMI-A",  "HDMI-B", "TV", "eDP", "Virtual", "DSI", "DPI", "Writeback", "SPI", "USB",
};
constexpr u32 connector_type_count = sizeof(connector_type_names) / sizeof(connector_type_names[0]);
static_assert(connector_type_count == DRM_MODE_CONNECTOR_USB + 1);

// Per-type numbers, from 1; shared by every device.
ida_pool connector_type_ids[connector_type_count];

// Connector indices therefore run from 0 to 31, and a 33rd connector on a device fails to set up.
constexpr u32 max_connectors = 32;
constexpr usize tile_topology_size = sizeof(drm_kms_tile_group::topology);

drm_kms_connector* to_connector(drm_kms_object* obj) { return container_of(obj, &drm_kms_connector::base); }

// The header's free callback: the last reference went outside an iterator.
void connector_free(drm_kms_object* obj)
{
    // The id is retired before destroy runs, because destroy may free the memory that holds the
    // object. References dropped by an iterator take the other route, through
    // drm_connector_unref_deferred and its worker, which does the same two steps.
    drm_kms_connector* connector = to_connector(obj);
    drm_mode_object_retire(connector->dev, obj);
    connector->funcs->destroy(connector);
}

}  // namespace

// Has to run before the first drm_connector_setup, which draws a number from these pools.
void drm_connector_types_setup()
{
    for (ida_pool& ids : connector_type_ids)
        ids = ida_pool_initial();
}

// Belongs after the last connector's teardown, since that still returns its number to a pool.
void drm_connector_types_teardown()
{
    for (ida_pool& ids : connector_type_ids)
        ida_teardown(&ids);
}

// Returns null for an unknown type, whereas the status and force texts fall back to a printable
// word.
const char* drm_connector_type_name(u32 type)
{
    return type < connector_type_count ? connector_type_names[type] : nullptr;
}

const char* drm_connector_status_text(drm_connector_status status)
{
    switch (status) {
    case connector_status_connected:
        return "connected";
    case connector_status_disconnected:
        return "disconnected";
    default:
        return "unknown";
    }
}

const char* drm_connector_force_text(int force)
{
    static const char* const names[] = {"unspecified", "off", "on", "digital"};
    // The names follow the force values 0 to 3, so 2 gives "on"; a negative or larger value gives
    // "unknown".
    return force >= 0 && force < 4 ? names[force] : "unknown";
}

// A command-line video option for the connector's name forces its state
// and orientation and gives its command-line mode.
static void connector_cmdline_mode(drm_kms_connector* connector)
{
    drm_kms_cmdline_mode* mode = &connector->cmdline_mode;
    const char* option = nullptr;
    // A nonzero result or a missing option leaves the connector as it was set up.
    if (video_option_lookup(connector->name, &option) || !option)
        return;
    if (!drm_cmdline_mode_parse(option, connector, mode))
        return;
    // A zero force_state means the option forces nothing, so connector->force keeps its value.
    if (mode->force_state) {
        zuv_printk(KERN_INFO "[drm] forcing %s connector %s\n", connector->name,
                   drm_connector_force_text(mode->force_state));
        connector->force = mode->force_state;
    }
    if (mode->orientation != DRM_MODE_PANEL_ORIENTATION_UNKNOWN) {
        zuv_printk(KERN_INFO "[drm] cmdline forces connector %s panel_orientation to %d\n", connector->name,
                   mode->orientation);
        // Sets the property too; without memory the connector goes on
        // without it, as it would without the option.
        (void)drm_connector_apply_panel_orientation(connector, mode->orientation);
    }
    // The 60 Hz appears only in this message when the option names no rate; the parsed mode is not
    // changed.
    drm_device_debug(connector->dev, DRM_DBG_CAT_KMS, "cmdline mode for connector %s %s %dx%d@%dHz%s%s%s\n",
                     connector->name, mode->name, mode->width, mode->height,
                     mode->refresh_specified ? mode->refresh_hz : 60,
                     mode->reduced_blanking ? " reduced blanking" : "", mode->with_margins ? " with margins" : "",
                     mode->interlaced ? " interlaced" : "");
}

// Claims the object id, the index and the per-type number in turn, then the name, and unwinds them
// in reverse on failure. Nothing after the name can fail the set-up. Fields such as
// registration_state, state and possible_encoders are not assigned here, so the caller's memory
// must already hold their starting values.
int drm_connector_setup(drm_dev* dev, drm_kms_connector* connector, const drm_kms_connector_funcs* funcs,
                        int connector_type)
{
    mode_config* config = &dev->mode_config;
    // A missing state callback only warns; set-up goes on.
    if (drm_drv_uses_atomic_modeset(dev))
        WARN_ON(!funcs->atomic_duplicate_state || !funcs->atomic_destroy_state);
    // The type indexes the number pools.
    if (WARN_ON(connector_type < 0 || static_cast<u32>(connector_type) >= connector_type_count))
        return -EINVAL;

    // The false keeps the object out of reach of id look-ups until drm_connector_publish calls
    // drm_mode_object_publish. connector_free runs when an ordinary unref drops the last
    // reference.
    int ret = drm_mode_object_new_counted(dev, &connector->base, DRM_MODE_OBJECT_CONNECTOR, false, connector_free);
    if (ret)
        return ret;
    connector->base.properties = &connector->properties;
    connector->dev = dev;
    connector->funcs = funcs;

    ret = ida_alloc_in_range(&config->connector_ida, 0, max_connectors - 1, ALLOC_KERNEL);
    if (ret < 0) {
        drm_device_debug(dev, DRM_DBG_CAT_KMS, "Failed to allocate %s connector index: %d\n",
                         connector_type_names[connector_type], ret);
        goto err_retire;
    }
    connector->index = static_cast<u32>(ret);

    connector->connector_type = connector_type;
    // Numbers start at 1, so the first HDMI-A connector is named HDMI-A-1. The pool is not per
    // device: with that one in use, the next is HDMI-A-2 even on another device.
    ret = ida_alloc_in_range(&connector_type_ids[connector_type], 1, 0x7fffffff, ALLOC_KERNEL);
    if (ret < 0)
        goto err_index;
    connector->connector_type_id = ret;

    connector->name = alloc_printf(ALLOC_KERNEL, "%s-%d", connector_type_names[connector_type],
                                   connector->connector_type_id);
    if (!connector->name) {
        ret = -ENOMEM;
        goto err_type_id;
    }

    list_init(&connector->probed_modes);
    list_init(&connector->modes);
    mutex_setup(&connector->mutex, "&connector->mutex", nullptr);
    connector->edid_blob_ptr = nullptr;
    connector->epoch_counter = 0;
    connector->tile_blob_ptr = nullptr;
    connector->status = connector_status_unknown;
    connector->display_info.panel_orientation = DRM_MODE_PANEL_ORIENTATION_UNKNOWN;

    // Needs the name for the look-up, and comes after the defaults so that resetting
    // panel_orientation cannot wipe out an orientation given on the command line.
    connector_cmdline_mode(connector);

    {
        // From here iterators can find the connector, so its lists, mutex and name have to be
        // ready. The count changes under the same lock as the list to stay in step with it.
        irq_lock_guard guard(&config->connector_list_lock);
        list_add_tail(&connector->head, &config->connector_list);
        config->num_connector++;
    }

    // Virtual and writeback connectors get no EDID property.
    if (connector_type != DRM_MODE_CONNECTOR_VIRTUAL && connector_type != DRM_MODE_CONNECTOR_WRITEBACK)
        drm_object_add_property(&connector->base, config->edid_property, 0);
    drm_object_add_property(&connector->base, config->dpms_property, 0);
    drm_object_add_property(&connector->base, config->link_status_property, 0);
    drm_object_add_property(&connector->base, config->non_desktop_property, 0);
    drm_object_add_property(&connector->base, config->tile_property, 0);
    if (drm_core_check_feature(dev, DRIVER_ATOMIC))
        drm_object_add_property(&connector->base, config->prop_crtc_id, 0);
    return 0;

// Each label undoes its own step and falls through to the earlier ones, so a jump goes to the
// label of the last step that succeeded.
err_type_id:
    ida_free(&connector_type_ids[connector_type], static_cast<u32>(connector->connector_type_id));
err_index:
    ida_free(&config->connector_ida, connector->index);
err_retire:
    drm_mode_object_retire(dev, &connector->base);
    return ret;
}

int drm_connector_setup_with_ddc(drm_dev* dev, drm_kms_connector* connector, const drm_kms_connector_funcs* funcs,
                                 int connector_type, i2c_bus_adapter* ddc)
{
    int ret = drm_connector_setup(dev, connector, funcs, connector_type);
    if (ret)
        return ret;
    // Stored only after set-up has succeeded. Teardown merely clears the pointer, so the adapter
    // stays the caller's to release.
    connector->ddc = ddc;
    return 0;
}

static void free_mode_list(drm_dev* dev, list_head* list)
{
    list_head* pos;
    list_head* next;
    // The next link is saved beforehand because the loop body frees the entry it stands on.
    list_for_each_safe(pos, next, list)
    {
        list_del(pos);
        drm_mode_free(dev, list_entry(pos, &drm_kms_mode::head));
    }
}

// Gives back what set-up and later calls attached to the connector, but not the connector's own
// memory, which is left zeroed for its owner to free.
void drm_connector_teardown(drm_kms_connector* connector)
{
    drm_dev* dev = connector->dev;
    mode_config* config = &dev->mode_config;

    // The connector should have been unpublished already. If not, this warns and does it now,
    // while the callbacks, the name and the mutex are still usable.
    if (WARN_ON(connector->registration_state == DRM_CONNECTOR_REGISTERED))
        drm_connector_unpublish(connector);

    if (connector->tile_group) {
        drm_tile_group_unref(dev, connector->tile_group);
        connector->tile_group = nullptr;
    }

    free_mode_list(dev, &connector->probed_modes);
    free_mode_list(dev, &connector->modes);

    // After this another connector may receive the same index or type number, so the sysfs entry
    // carrying the name has to be gone by now.
    ida_free(&connector_type_ids[connector->connector_type], static_cast<u32>(connector->connector_type_id));
    ida_free(&config->connector_ida, connector->index);

    kfree(connector->display_info.bus_formats);
    drm_mode_object_retire(dev, &connector->base);
    kfree(connector->name);
    connector->name = nullptr;

    {
        // Until this point an iterator may still walk across the connector's link; it passes over
        // a connector whose count is 0.
        irq_lock_guard guard(&config->connector_list_lock);
        list_del(&connector->head);
        config->num_connector--;
    }

    // A state can only be freed through the driver's callback, so one without that callback draws
    // a warning.
    if (connector->state) {
        if (connector->funcs->atomic_destroy_state)
            connector->funcs->atomic_destroy_state(connector, connector->state);
        else
            WARN_ON(true);
    }

    // Comes last because it also wipes funcs, state and the list link used above. The hotplug
    // event afterwards relies on dev having been saved in a local.
    memset(connector, 0, sizeof(*connector));
    if (dev->registered)
        drm_sysfs_send_hotplug(dev);
}

// Before the device is registered this succeeds without doing anything, leaving the connector for
// drm_connector_publish_all. Only a connector in the initializing state is published: a repeated
// call is harmless, and one that was unpublished does not come back.
int drm_connector_publish(drm_kms_connector* connector)
{
    drm_dev* dev = connector->dev;
    if (!dev->registered)
        return 0;

    mutex_guard guard(&connector->mutex);
    if (connector->registration_state != DRM_CONNECTOR_INITIALIZING)
        return 0;
    int ret = drm_sysfs_add_connector(connector);
    if (ret)
        return ret;
    if (connector->funcs->late_register) {
        ret = connector->funcs->late_register(connector);
        if (ret) {
            // Undoing the sysfs entry leaves the connector in the initializing state, so
            // publishing can be tried again.
            drm_sysfs_remove_connector(connector);
            return ret;
        }
    }
    // The id becomes visible only after sysfs and the driver are ready, and the hotplug event goes
    // out last, so a client that reacts to it finds a complete connector.
    drm_mode_object_publish(dev, &connector->base);
    connector->registration_state = DRM_CONNECTOR_REGISTERED;
    drm_sysfs_send_hotplug(dev);
    return 0;
}

// Undoes publishing in reverse, the driver's part before the sysfs entry. The state check turns a
// call on an unpublished connector into a no-op. The object id is not withdrawn here; that happens
// when the object is retired.
void drm_connector_unpublish(drm_kms_connector* connector)
{
    mutex_guard guard(&connector->mutex);
    if (connector->registration_state != DRM_CONNECTOR_REGISTERED)
        return;
    if (connector->funcs->early_unregister)
        connector->funcs->early_unregister(connector);
    drm_sysfs_remove_connector(connector);
    connector->registration_state = DRM_CONNECTOR_UNREGISTERED;
}

int drm_connector_publish_all(drm_dev* dev)
{
    drm_connector_iter iter;
    drm_connector_iter_start(dev, &iter);
    int ret = 0;
    while (drm_kms_connector* connector = drm_connector_iter_advance(&iter)) {
        ret = drm_connector_publish(connector);
        if (ret)
            break;
    }
    // A break leaves the iterator holding a reference, which has to be dropped before the error is
    // handled. Unpublishing them all then affects only those that had got as far as registered.
    drm_connector_iter_finish(&iter);
    if (ret)
        drm_connector_unpublish_all(dev);
    return ret;
}

void drm_connector_unpublish_all(drm_dev* dev)
{
    drm_connector_iter iter;
    drm_connector_iter_start(dev, &iter);
    while (drm_kms_connector* connector = drm_connector_iter_advance(&iter))
        drm_connector_unpublish(connector);
    drm_connector_iter_finish(&iter);
}

// Drops a reference without ever running destroy in the caller. At zero the connector goes on a
// lock-free list and the worker destroys it, so this suits callers holding locks that teardown
// needs.
void drm_connector_unref_deferred(drm_kms_connector* connector)
{
    mode_config* config = &connector->dev->mode_config;
    if (refcount_release_test(&connector->base.refcount)) {
        llist_push(&connector->free_node, &config->connector_free_list);
        queue_work_item(WORK_CPU_ANY, system_wq, &config->connector_free_work);
    }
}

void drm_connector_free_work_fn(work_item* work)
{
    mode_config* config = container_of(work, &mode_config::connector_free_work);
    drm_dev* dev = container_of(config, &drm_dev::mode_config);
    llist_link* pos;
    llist_link* next;
    // The whole list is detached in one step; a connector pushed later queues the work again. The
    // next link is read first because destroy may free the connector that contains it.
    llist_for_each_safe(pos, next, llist_take_all(&config->connector_free_list))
    {
        drm_kms_connector* connector = llist_entry(pos, &drm_kms_connector::free_node);
        drm_mode_object_retire(dev, &connector->base);
        connector->funcs->destroy(connector);
    }
}

// Takes no lock and no reference, but each start needs a matching drm_connector_iter_finish in
// case the loop stops early.
void drm_connector_iter_start(drm_dev* dev, drm_connector_iter* iter)
{
    iter->dev = dev;
    iter->conn = nullptr;
}

// Returns the next live connector with a reference held by the iterator, valid until the next
// call; a caller that keeps it longer needs its own reference. The new reference is taken before
// the old one is dropped, since the old link leads to the next. After the final null the iterator
// has no position, so another call would start from the head again.
drm_kms_connector* drm_connector_iter_advance(drm_connector_iter* iter)
{
    mode_config* config = &iter->dev->mode_config;
    drm_kms_connector* old = iter->conn;
    drm_kms_connector* found = nullptr;
    {
        irq_lock_guard guard(&config->connector_list_lock);
        // The current connector stays linked: our reference keeps its
        // teardown away.
        list_head* pos = old ? old->head.next : config->connector_list.next;
        for (; pos != &config->connector_list; pos = pos->next) {
            drm_kms_connector* connector = list_entry(pos, &drm_kms_connector::head);
            // A count of 0: its free is pending.
            if (refcount_acquire_unless_zero(&connector->base.refcount)) {
                found = connector;
                break;
            }
        }
    }
    // Dropped outside the list lock because reaching zero queues work.
    if (old)
        drm_connector_unref_deferred(old);
    iter->conn = found;
    return found;
}

void drm_connector_iter_finish(drm_connector_iter* iter)
{
    // A loop that ran to its end holds nothing, so this matters after a break.
    if (!iter->conn)
        return;
    // The drop itself is atomic and queues the free work, which may wake a
    // worker: it stays outside the interrupt-off section.
    drm_connector_unref_deferred(iter->conn);
    iter->conn = nullptr;
}

int drm_connector_add_possible_encoder(drm_kms_connector* connector, drm_kms_encoder* encoder)
{
    // Possible encoders must be declared before one is attached. Adding the same encoder twice
    // only sets the same bit again.
    if (WARN_ON(connector->encoder))
        return -EINVAL;
    connector->possible_encoders |= drm_encoder_mask(encoder);
    return 0;
}

bool drm_connector_encoder_is_possible(const drm_kms_connector* connector, const drm_kms_encoder* encoder)
{
    return (connector->possible_encoders & drm_encoder_mask(encoder)) != 0;
}

// DPMS goes to its own callback and counts as accepted when the driver has none; any other
// property needs set_property. The value is stored only after success, so a later read does not
// report one the driver refused.
int drm_connector_set_property_legacy(drm_kms_object* obj, drm_kms_property* property, u64 value)
{
    drm_kms_connector* connector = to_connector(obj);
    int ret;
    if (property == connector->dev->mode_config.dpms_property)
        ret = connector->funcs->dpms ? connector->funcs->dpms(connector, static_cast<int>(value)) : 0;
    else if (connector->funcs->set_property)
        ret = connector->funcs->set_property(connector, property, value);
    else
        ret = -EINVAL;
    if (!ret)
        ret = drm_object_store_property_value(obj, property, value);
    return ret;
}

int drm_ioctl_mode_setproperty(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* arg = static_cast<drm_mode_connector_set_property_arg*>(data);
    // Repacks the older request as a general object request. The fixed object type keeps the id
    // from matching anything but a connector.
    drm_mode_obj_set_prop_arg obj_arg = {arg->value, arg->prop_id, arg->connector_id, DRM_MODE_OBJECT_CONNECTOR};
    return drm_ioctl_mode_obj_setproperty(dev, &obj_arg, file);
}

void drm_connector_store_link_status(drm_kms_connector* connector, int link_status)
{
    drm_kms_lock* lock = &connector->dev->mode_config.connection_mutex;
    // Without a context the take cannot back off.
    (void)drm_modeset_take_lock(lock, nullptr);
    // A connector without a state has nowhere to keep the value, so the call leaves it unchanged.
    if (connector->state)
        connector->state->link_health = link_status;
    drm_modeset_release_lock(lock);
}

// Replaces the list with a private copy, so the caller keeps its own array. A count of 0 clears
// the list, while a null array with a nonzero count is refused.
int drm_display_info_store_bus_formats(drm_kms_display_info* info, const u32* formats, u32 count)
{
    if (!formats && count)
        return -EINVAL;
    u32* copy = nullptr;
    if (formats && count) {
        usize bytes;
        if (__builtin_mul_overflow(usize{count}, sizeof(u32), &bytes))
            return -ENOMEM;
        copy = static_cast<u32*>(kmalloc(bytes, ALLOC_KERNEL));
        if (!copy)
            return -ENOMEM;
        memcpy(copy, formats, bytes);
    }
    // The old list is freed only once the copy exists: a failed allocation leaves it in place, and
    // the old list itself may be passed as the source.
    kfree(info->bus_formats);
    info->bus_formats = copy;
    info->num_bus_formats = copy ? count : 0;
    return 0;
}

bool drm_connector_hdr_metadata_equal(const drm_kms_connector_state* old_state,
                                      const drm_kms_connector_state* new_state)
{
    const drm_kms_blob* a = old_state->hdr_metadata_blob;
    const drm_kms_blob* b = new_state->hdr_metadata_blob;
    // Two absent blobs are equal, and an absent one differs from a present one even if that is
    // empty.
    if (!a || !b)
        return a == b;
    // The lengths are compared first so that memcmp never reads past the shorter blob.
    return a->length == b->length && memcmp(a->data, b->data, a->length) == 0;
}

// ---------------------------------------------------------------------------
// Tile groups.

namespace {

struct tile_match {
    const u8* topology;
    drm_kms_tile_group* group;
};

// Called for each group by drm_tile_group_find under idr_mutex; a nonzero return ends the walk.
int tile_group_match(int, void* ptr, void* data)
{
    auto* match = static_cast<tile_match*>(data);
    auto* group = static_cast<drm_kms_tile_group*>(ptr);
    if (memcmp(group->topology, match->topology, tile_topology_size) != 0)
        return 0;
    // A count of 0 means the group's release has begun and is waiting for idr_mutex. Its memory is
    // still there to compare, but it cannot be revived, so the search ends without a group.
    if (kref_get_unless_zero(&group->refcount))
        match->group = group;
    return 1;
}

}  // namespace

// On success the caller owns a reference and gives it back with drm_tile_group_unref. The topology
// must supply tile_topology_size bytes, as the comparison is not a string one.
drm_kms_tile_group* drm_tile_group_find(drm_dev* dev, const u8* topology)
{
    mode_config* config = &dev->mode_config;
    tile_match match = {topology, nullptr};
    mutex_guard guard(&config->idr_mutex);
    (void)idr_iterate(&config->tile_idr, tile_group_match, &match);
    return match.group;
}

// The caller receives the first reference. No search is made for an equal topology, so
// drm_tile_group_find should be tried first.
drm_kms_tile_group* drm_tile_group_new(drm_dev* dev, const u8* topology)
{
    mode_config* config = &dev->mode_config;
    auto* group = static_cast<drm_kms_tile_group*>(kzalloc(sizeof(drm_kms_tile_group), ALLOC_KERNEL));
    if (!group)
        return nullptr;
    kref_init(&group->refcount);
    group->dev = dev;
    memcpy(group->topology, topology, tile_topology_size);
    int ret;
    {
        mutex_guard guard(&config->idr_mutex);
        // Ids start at 1, and the end of 0 means no upper limit.
        ret = idr_alloc_in_range(&config->tile_idr, group, 1, 0, ALLOC_KERNEL);
    }
    if (ret < 0) {
        kfree(group);
        return nullptr;
    }
    group->id = ret;
    return group;
}

static void tile_group_release(kref* ref)
{
    drm_kms_tile_group* group = container_of(ref, &drm_kms_tile_group::refcount);
    mode_config* config = &group->dev->mode_config;
    {
        // The group leaves the table under the mutex before it is freed, so a search cannot reach
        // freed memory. For the same reason whoever drops the last reference must not hold
        // idr_mutex.
        mutex_guard guard(&config->idr_mutex);
        idr_remove_id(&config->tile_idr, static_cast<u32>(group->id));
    }
    kfree(group);
}

void drm_tile_group_unref(drm_dev*, drm_kms_tile_group* group)
{
    if (group)
        kref_put(&group->refcount, tile_group_release);
}

// ---------------------------------------------------------------------------
// The get-connector request.

namespace {

// The validated modes this client may see, marked; how many.
u32 mark_exposed_modes(drm_kms_connector* connector, const drm_file_priv* file)
{
    u32 count = 0;
    for (drm_kms_mode* mode : drm_list_entries(&connector->modes, &drm_kms_mode::head)) {
        // The marks live in the shared modes and last for one request, so one found here means an
        // earlier request did not clear it.
        WARN_ON(mode->user_visible);
        if ((mode->flags & DRM_MODE_FLAG_3D_MASK) && !file->stereo_allowed)
            continue;
        // A client unaware of aspect ratios would see modes that differ only in that as repeats.
        // Two entries with the same timings, one 16:9 and one 4:3, count once: the first is marked
        // and the second is skipped.
        if (!file->aspect_ratio_allowed) {
            bool duplicate = false;
            for (drm_kms_mode* seen : drm_list_entries(&connector->modes, &drm_kms_mode::head)) {
                if (seen == mode)
                    break;
                if (seen->user_visible &&
                    drm_mode_equal_by_flags(seen, mode,
                                            DRM_MODE_MATCH_TIMINGS | DRM_MODE_MATCH_CLOCK | DRM_MODE_MATCH_FLAGS |
                                                DRM_MODE_MATCH_3D_FLAGS)) {
                    duplicate = true;
                    break;
                }
            }
            if (duplicate)
                continue;
        }
        mode->user_visible = true;
        count++;
    }
    return count;
}

// Writes the marked modes in list order to consecutive elements. The caller has checked that the
// client's array holds as many as mark_exposed_modes counted.
int copy_exposed_modes(drm_kms_connector* connector, const drm_file_priv* file, void* user_modes)
{
    u32 n = 0;
    for (drm_kms_mode* mode : drm_list_entries(&connector->modes, &drm_kms_mode::head)) {
        if (!mode->user_visible)
            continue;
        drm_kms_mode_info info;
        drm_mode_to_user(&info, mode);
        // The client did not ask for aspect ratios, so the bits are removed from the copy and not
        // from the mode.
        if (!file->aspect_ratio_allowed)
            info.flags &= ~DRM_MODE_FLAG_PIC_AR_MASK;
        if (copy_to_user_element(user_modes, n, &info, sizeof(info)))
            return -EFAULT;
        n++;
    }
    return 0;
}

void clear_exposed_modes(drm_kms_connector* connector)
{
    for (drm_kms_mode* mode : drm_list_entries(&connector->modes, &drm_kms_mode::head))
        mode->user_visible = false;
}

// Takes the locks it needs itself: config->mutex for the probe and the modes, then
// connection_mutex for the encoder and the properties. Encoders and modes are copied only if the
// client's array can hold them all, but the true count is returned either way, so a client can ask
// for sizes first and come back with buffers.
int getconnector_locked(drm_dev* dev, drm_kms_connector* connector, drm_mode_get_connector_arg* arg,
                        drm_file_priv* file)
{
    mode_config* config = &dev->mode_config;

    u32 encoders = static_cast<u32>(__builtin_popcount(connector->possible_encoders));
    // With 2 possible encoders and room for 1, nothing is copied and the client learns that it
    // needs 2.
    if (arg->count_encoders >= encoders && encoders) {
        void* user_ids = user_ptr_from_u64(arg->encoders_ptr);
        u32 n = 0;
        for (drm_kms_encoder* encoder : drm_list_entries(&config->encoder_list, &drm_kms_encoder::head)) {
            if (!drm_connector_encoder_is_possible(connector, encoder))
                continue;
            if (copy_to_user_element(user_ids, n++, &encoder->base.id, sizeof(u32)))
                return -EFAULT;
        }
    }
    arg->count_encoders = encoders;

    arg->connector_id = connector->base.id;
    arg->connector_type = static_cast<u32>(connector->connector_type);
    arg->connector_type_id = static_cast<u32>(connector->connector_type_id);

    {
        mutex_guard guard(&config->mutex);
        // A mode count of 0 is a request to probe, so the first call of a pair probes and the
        // second, with its buffer size, reads the resulting list. Only the current master may
        // start a probe; others get the list as it stands.
        if (arg->count_modes == 0) {
            if (drm_file_is_current_master(file)) {
                // The callback's result is ignored because the modes are counted from the list
                // below.
                if (connector->funcs->fill_modes)
                    (void)connector->funcs->fill_modes(connector, static_cast<u32>(config->max_width),
                                                       static_cast<u32>(config->max_height));
            } else {
                drm_device_debug(dev, DRM_DBG_CAT_KMS,
                                 "User-space requested a forced probe on [CONNECTOR:%d:%s] but is not the DRM "
                                 "master, demoting to read-only probe\n",
                                 connector->base.id, connector->name);
            }
        }
        arg->mm_width = connector->display_info.width_mm;
        arg->mm_height = connector->display_info.height_mm;
        arg->subpixel = connector->display_info.subpixel_order;
        arg->connection = static_cast<u32>(connector->status);

        u32 modes = mark_exposed_modes(connector, file);
        int ret = 0;
        if (arg->count_modes >= modes && modes)
            ret = copy_exposed_modes(connector, file, user_ptr_from_u64(arg->modes_ptr));
        // Clears the marks before the error check and while the mutex is held, so that a failed
        // copy cannot leave them for the next request.
        clear_exposed_modes(connector);
        if (ret)
            return ret;
        arg->count_modes = modes;
    }

    drm_kms_lock* lock = &config->connection_mutex;
    (void)drm_modeset_take_lock(lock, nullptr);
    // With a state the routing is read from it; otherwise the connector's own encoder pointer is
    // used. An id of 0 tells the client that there is none.
    drm_kms_encoder* encoder = connector->state ? connector->state->routed_encoder : connector->encoder;
    arg->encoder_id = encoder ? encoder->base.id : 0;
    // count_props goes in as the room in the client's arrays and comes back as the number of
    // properties.
    int ret = drm_object_list_properties(&connector->base, file->atomic != 0,
                                         static_cast<u32*>(user_ptr_from_u64(arg->props_ptr)),
                                         static_cast<u64*>(user_ptr_from_u64(arg->prop_values_ptr)),
                                         &arg->count_props);
    drm_modeset_release_lock(lock);
    return ret;
}

}  // namespace

int drm_ioctl_mode_getconnector(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* arg = static_cast<drm_mode_get_connector_arg*>(data);
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    // The look-up takes a reference that keeps the connector alive through the probe and the
    // copies; it is dropped once the answer is complete, whatever the result.
    drm_kms_object* obj = drm_mode_object_lookup(dev, file, arg->connector_id, DRM_MODE_OBJECT_CONNECTOR);
    if (!obj)
        return -ENOENT;
    int ret = getconnector_locked(dev, to_connector(obj), arg, file);
    drm_mode_object_unref(obj);
    return ret;
}

}  // namespace vmod
