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
    // What the driver set (bus formats, orientation) stays.
    info->bits_per_colour = 0;
    info->hdmi_infoframes_ok = false;
    memset(info->ycbcr420_only, 0, sizeof(info->ycbcr420_only));
    memset(info->ycbcr420_also, 0, sizeof(info->ycbcr420_also));
    info->ycbcr420_capability_map = 0;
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



// No in-kernel client exists yet.
void drm_device_clients_release(drm_dev*) {}
void drm_kms_clients_restore(drm_dev*) {}

}  // namespace vmod
