// Temporary stand-ins for parts of the mode-setting core that are not built
// yet. Each is replaced by its real implementation.
#include <drm/drm_atomic.h>
#include <drm/drm_client.h>
#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_displayid.h>
#include <drm/drm_encoder.h>
#include <drm/drm_edid.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_mode_object.h>
#include <vantu/errno.h>
#include <vantu/idr.h>
#include <vantu/slab.h>
#include <vantu/spinlock.h>
#include <vantu/string.h>

namespace vmod {

// Tile groups: a small table of the live groups instead of the device's
// identifier map.
namespace {

constexpr int tile_group_slots = 32;
constexpr usize tile_topology_size = sizeof(drm_kms_tile_group::topology);
drm_kms_tile_group* tile_groups[tile_group_slots];
spinlock tile_groups_lock;

void tile_group_release(kref* ref)
{
    drm_kms_tile_group* group = container_of(ref, &drm_kms_tile_group::refcount);
    spin_lock(&tile_groups_lock);
    tile_groups[group->id - 1] = nullptr;
    spin_unlock(&tile_groups_lock);
    kfree(group);
}

}  // namespace

drm_kms_tile_group* drm_tile_group_find(drm_dev* dev, const u8* topology)
{
    drm_kms_tile_group* found = nullptr;
    spin_lock(&tile_groups_lock);
    for (drm_kms_tile_group* group : tile_groups) {
        if (group && group->dev == dev && memcmp(group->topology, topology, tile_topology_size) == 0 &&
            kref_get_unless_zero(&group->refcount)) {
            found = group;
            break;
        }
    }
    spin_unlock(&tile_groups_lock);
    return found;
}

drm_kms_tile_group* drm_tile_group_new(drm_dev* dev, const u8* topology)
{
    auto* group = static_cast<drm_kms_tile_group*>(kzalloc(sizeof(drm_kms_tile_group), ALLOC_KERNEL));
    if (!group)
        return nullptr;
    kref_init(&group->refcount);
    group->dev = dev;
    memcpy(group->topology, topology, tile_topology_size);
    spin_lock(&tile_groups_lock);
    for (int i = 0; i < tile_group_slots; i++) {
        if (!tile_groups[i]) {
            tile_groups[i] = group;
            group->id = i + 1;
            break;
        }
    }
    spin_unlock(&tile_groups_lock);
    if (!group->id) {
        kfree(group);
        return nullptr;
    }
    return group;
}

void drm_tile_group_unref(drm_dev*, drm_kms_tile_group* group)
{
    if (group)
        kref_put(&group->refcount, tile_group_release);
}

// The EDID property update without properties: the display information
// and the tile description only.
int drm_connector_set_edid_blob(drm_kms_connector* connector, const drm_edid* edid)
{
    if (edid)
        drm_display_info_from_edid(connector, edid);
    drm_connector_update_tile_info(connector, edid);
    return 0;
}

// The sink description from EDID: only what the modes read (the 4:2:0
// capability map) and the quirks.
u32 drm_display_info_from_edid(drm_kms_connector* connector, const drm_edid* edid)
{
    drm_kms_display_info* info = &connector->display_info;
    memset(info, 0, sizeof(*info));
    info->colour_formats = DRM_COLOR_FORMAT_RGB444;
    drm_cea_data cea = drm_edid_cea_data(edid);
    u32 at = cea.start;
    u32 len;
    while (const u8* db = drm_cea_data_block(&cea, &at, &len)) {
        if (db[0] >> 5 != CEA_TAG_EXTENDED || len < 1 || db[1] != CEA_EXT_TAG_Y420_CAPABILITY_MAP)
            continue;
        if (len == 1) {
            info->ycbcr420_capability_map = ~0ull;
            continue;
        }
        for (u32 k = 0; k < len - 1 && k < 8; k++)
            info->ycbcr420_capability_map |= static_cast<u64>(db[2 + k]) << (8 * k);
    }
    return drm_edid_quirks_of(edid);
}

// No ELD yet: it stays empty.
void drm_eld_from_edid(drm_kms_connector* connector, const drm_edid*)
{
    memset(connector->eld, 0, sizeof(connector->eld));
}

// The per-type connector number allocators, one per connector type.
namespace {
constexpr u32 connector_type_count = 21;
ida_pool connector_type_ids[connector_type_count];
}  // namespace

void drm_connector_types_setup()
{
    for (ida_pool& ids : connector_type_ids)
        ids = ida_pool_initial();
}

void drm_connector_types_teardown()
{
    for (ida_pool& ids : connector_type_ids)
        ida_teardown(&ids);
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

const char* drm_dpms_mode_text(int mode)
{
    static const char* const names[] = {"On", "Standby", "Suspend", "Off"};
    return mode >= 0 && mode < 4 ? names[mode] : "(unknown)";
}

// No atomic states yet: the value kept on the object.
int drm_atomic_get_property_value(drm_kms_object* obj, drm_kms_property* property, u64* val)
{
    drm_kms_object_props* props = obj->properties;
    for (s32 i = 0; props && i < props->count; i++) {
        if (props->properties[i] == property) {
            *val = props->values[i];
            return 0;
        }
    }
    return -EINVAL;
}

// Registration of encoders and connectors: only their late register and
// early unregister hooks, in list order; a failure unregisters
// the ones done.
namespace {

template <typename T>
int publish_list(list_head* list, list_head T::*member)
{
    for (T* obj : drm_list_entries(list, member)) {
        int ret = obj->funcs->late_register ? obj->funcs->late_register(obj) : 0;
        if (ret) {
            for (T* done : drm_list_entries(list, member)) {
                if (done == obj)
                    break;
                if (done->funcs->early_unregister)
                    done->funcs->early_unregister(done);
            }
            return ret;
        }
    }
    return 0;
}

template <typename T>
void unpublish_list(list_head* list, list_head T::*member)
{
    for (T* obj : drm_list_entries(list, member))
        if (obj->funcs->early_unregister)
            obj->funcs->early_unregister(obj);
}

}  // namespace

int drm_encoder_publish_all(drm_dev* dev)
{
    return publish_list(&dev->mode_config.encoder_list, &drm_kms_encoder::head);
}
void drm_encoder_unpublish_all(drm_dev* dev)
{
    unpublish_list(&dev->mode_config.encoder_list, &drm_kms_encoder::head);
}

int drm_connector_publish_all(drm_dev* dev)
{
    int ret = publish_list(&dev->mode_config.connector_list, &drm_kms_connector::head);
    if (ret)
        return ret;
    for (drm_kms_connector* connector : drm_list_entries(&dev->mode_config.connector_list, &drm_kms_connector::head))
        connector->registration_state = DRM_CONNECTOR_REGISTERED;
    return 0;
}

void drm_connector_unpublish_all(drm_dev* dev)
{
    unpublish_list(&dev->mode_config.connector_list, &drm_kms_connector::head);
    for (drm_kms_connector* connector : drm_list_entries(&dev->mode_config.connector_list, &drm_kms_connector::head))
        connector->registration_state = DRM_CONNECTOR_UNREGISTERED;
}

// No in-kernel client exists yet.
void drm_device_clients_release(drm_dev*) {}
void drm_kms_clients_restore(drm_dev*) {}

}  // namespace vmod
