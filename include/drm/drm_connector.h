// Connectors: output ports with the modes and the description of whatever
// is attached.
//
// So far only what display modes use: the device, the type, the two mode
// lists, the sink's 4:2:0 formats and the command-line mode. The object
// header, properties, registration and the rest of the sink description
// join it with the connector code.
#pragma once

#include <drm/drm_modes.h>
#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;

// Connector types.
enum drm_connector_type : int {
    DRM_MODE_CONNECTOR_Unknown = 0,
    DRM_MODE_CONNECTOR_VGA = 1,
    DRM_MODE_CONNECTOR_DVII = 2,
    DRM_MODE_CONNECTOR_DVID = 3,
    DRM_MODE_CONNECTOR_DVIA = 4,
    DRM_MODE_CONNECTOR_Composite = 5,
    DRM_MODE_CONNECTOR_SVIDEO = 6,
    DRM_MODE_CONNECTOR_LVDS = 7,
    DRM_MODE_CONNECTOR_Component = 8,
    DRM_MODE_CONNECTOR_9PinDIN = 9,
    DRM_MODE_CONNECTOR_DisplayPort = 10,
    DRM_MODE_CONNECTOR_HDMIA = 11,
    DRM_MODE_CONNECTOR_HDMIB = 12,
    DRM_MODE_CONNECTOR_TV = 13,
    DRM_MODE_CONNECTOR_eDP = 14,
    DRM_MODE_CONNECTOR_VIRTUAL = 15,
    DRM_MODE_CONNECTOR_DSI = 16,
    DRM_MODE_CONNECTOR_DPI = 17,
    DRM_MODE_CONNECTOR_WRITEBACK = 18,
    DRM_MODE_CONNECTOR_SPI = 19,
    DRM_MODE_CONNECTOR_USB = 20,
};

// Bitmaps of CEA video format codes (VIC 0-255).
inline constexpr u32 drm_vic_bitmap_words = 256 / 32;

// What the attached sink takes, filled from its EDID.
struct drm_kms_display_info {
    u32 ycbcr420_only[drm_vic_bitmap_words];  // formats allowed only in 4:2:0
    u32 ycbcr420_also[drm_vic_bitmap_words];  // formats allowed also in 4:2:0
};

struct drm_kms_connector {
    drm_dev* dev;
    int connector_type;
    list_head modes;         // validated modes, kept across probes
    list_head probed_modes;  // modes of the current probe
    drm_kms_display_info display_info;
    bool ycbcr_420_allowed;  // the output can send 4:2:0
    drm_kms_cmdline_mode cmdline_mode;
};

}  // namespace vmod
