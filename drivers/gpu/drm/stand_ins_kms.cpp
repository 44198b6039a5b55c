// Temporary stand-ins for parts of the mode-setting core that are not built
// yet. Each is replaced by its real implementation.
#include <drm/drm_client.h>
#include <drm/drm_connector.h>
#include <drm/drm_displayid.h>
#include <drm/drm_edid.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_mode_object.h>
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

drm_kms_property* drm_object_find_attached_property(drm_kms_object* obj, u32 property_id)
{
    drm_kms_object_props* props = obj->properties;
    if (!props)
        return nullptr;
    for (s32 i = 0; i < props->count; i++)
        if (props->properties[i]->base.id == property_id)
            return props->properties[i];
    return nullptr;
}

// No mode objects exist yet: nothing to check, publish or withdraw.
void drm_mode_config_check(drm_dev*) {}
int drm_mode_config_publish_all(drm_dev*) { return 0; }
void drm_mode_config_unpublish_all(drm_dev*) {}

// No client can make framebuffers or blobs yet.
void drm_framebuffer_release_file(drm_file_priv*) {}
void drm_property_blobs_drop_for_file(drm_dev*, drm_file_priv*) {}

// No in-kernel client exists yet.
void drm_device_clients_release(drm_dev*) {}
void drm_kms_clients_restore(drm_dev*) {}

}  // namespace vmod
