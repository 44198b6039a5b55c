// Connectors: output ports with the modes and the description of whatever
// is attached.
//
// So far only what display modes and the connector's device record use: the
// device, the object header, the name, the type, the two mode lists, the
// status, the forced and power states, the EDID blob, the operations, the
// sink's 4:2:0 formats and the command-line mode. Registration and the rest
// of the sink description join it with the connector code.
#pragma once

#include <drm/drm_mode_object.h>
#include <drm/drm_modes.h>
#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_kms_connector;
struct drm_kms_connector_state;
struct drm_kms_atomic_state;
struct drm_print_sink;
struct zuv_device;

enum drm_connector_status : int {
    connector_status_connected = 1,
    connector_status_disconnected = 2,
    connector_status_unknown = 3,
};

// Power states.
inline constexpr int DRM_MODE_DPMS_ON = 0;
inline constexpr int DRM_MODE_DPMS_STANDBY = 1;
inline constexpr int DRM_MODE_DPMS_SUSPEND = 2;
inline constexpr int DRM_MODE_DPMS_OFF = 3;

// The connector's operations, in their fixed slot order.
struct drm_kms_connector_funcs {
    int (*dpms)(drm_kms_connector* connector, int mode);
    void (*reset)(drm_kms_connector* connector);
    drm_connector_status (*detect)(drm_kms_connector* connector, bool force);
    void (*force)(drm_kms_connector* connector);
    int (*fill_modes)(drm_kms_connector* connector, u32 max_width, u32 max_height);
    int (*set_property)(drm_kms_connector* connector, drm_kms_property* property, u64 value);
    int (*late_register)(drm_kms_connector* connector);
    void (*early_unregister)(drm_kms_connector* connector);
    void (*destroy)(drm_kms_connector* connector);
    drm_kms_connector_state* (*atomic_duplicate_state)(drm_kms_connector* connector);
    void (*atomic_destroy_state)(drm_kms_connector* connector, drm_kms_connector_state* state);
    int (*atomic_set_property)(drm_kms_connector* connector, drm_kms_connector_state* state,
                               drm_kms_property* property, u64 value);
    int (*atomic_get_property)(drm_kms_connector* connector, const drm_kms_connector_state* state,
                               drm_kms_property* property, u64* value);
    void (*atomic_print_state)(drm_print_sink* p, const drm_kms_connector_state* state);
};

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

// Per-type connector number allocators: made empty by the core's init
// call and torn down with the core.
void drm_connector_types_setup();
void drm_connector_types_teardown();

// "connected", "disconnected", else "unknown".
const char* drm_connector_status_text(drm_connector_status status);
// "On", "Standby", "Suspend", "Off", else "(unknown)".
const char* drm_dpms_mode_text(int mode);

struct drm_kms_connector {
    drm_dev* dev;
    zuv_device* kdev;  // the device record under the primary minor's
    drm_kms_object base;
    char* name;
    int connector_type;
    list_head modes;         // validated modes, kept across probes
    list_head probed_modes;  // modes of the current probe
    drm_connector_status status;
    drm_kms_display_info display_info;
    const drm_kms_connector_funcs* funcs;
    drm_kms_blob* edid_blob_ptr;
    drm_kms_object_props properties;
    bool ycbcr_420_allowed;  // the output can send 4:2:0
    drm_kms_cmdline_mode cmdline_mode;
    int force;  // DRM_FORCE_*
    int dpms;
};

}  // namespace vmod
