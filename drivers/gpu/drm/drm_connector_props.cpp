// Connector properties: the standard ones every connector carries.
#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_property.h>

namespace vmod {

namespace {

constexpr drm_prop_enum_item dpms_list[] = {
    {DRM_MODE_DPMS_ON, "On"},
    {DRM_MODE_DPMS_STANDBY, "Standby"},
    {DRM_MODE_DPMS_SUSPEND, "Suspend"},
    {DRM_MODE_DPMS_OFF, "Off"},
};

constexpr drm_prop_enum_item link_status_list[] = {
    {DRM_MODE_LINK_STATUS_GOOD, "Good"},
    {DRM_MODE_LINK_STATUS_BAD, "Bad"},
};

constexpr u32 blob_immutable = DRM_MODE_PROP_BLOB | DRM_MODE_PROP_IMMUTABLE;

constexpr drm_standard_prop standard_props[] = {
    {"EDID", blob_immutable, 0, 0, nullptr, 0, &mode_config::edid_property},
    {"DPMS", DRM_MODE_PROP_ENUM, 0, 0, dpms_list, 4, &mode_config::dpms_property},
    {"PATH", blob_immutable, 0, 0, nullptr, 0, &mode_config::path_property},
    {"TILE", blob_immutable, 0, 0, nullptr, 0, &mode_config::tile_property},
    {"link-status", DRM_MODE_PROP_ENUM, 0, 0, link_status_list, 2, &mode_config::link_status_property},
    {"non-desktop", DRM_MODE_PROP_RANGE | DRM_MODE_PROP_IMMUTABLE, 0, 1, nullptr, 0,
     &mode_config::non_desktop_property},
    {"HDR_OUTPUT_METADATA", DRM_MODE_PROP_BLOB, 0, 0, nullptr, 0, &mode_config::hdr_output_metadata_property},
};

}  // namespace

int drm_connector_new_standard_props(drm_dev* dev)
{
    return drm_property_new_table(dev, standard_props, sizeof(standard_props) / sizeof(standard_props[0]));
}

}  // namespace vmod
