// Connectors: output ports with the modes and the description of whatever
// is attached.
//
// Connectors are counted objects: the device holds one reference from
// set-up to the configuration's teardown, iterators and states hold others,
// and the last one frees the connector through its destroy slot, at once or
// (from an iterator) in the free work.
#pragma once

#include <drm/drm_mode_object.h>
#include <drm/drm_modes.h>
#include <vantu/kref.h>
#include <vantu/list.h>
#include <vantu/llist.h>
#include <vantu/mutex.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_kms_connector;
struct drm_kms_connector_state;
struct drm_kms_connector_helper_ops;
struct drm_kms_atomic_state;
struct work_item;
struct drm_kms_blob;
struct drm_kms_crtc;
struct drm_kms_encoder;
struct drm_file_priv;
struct drm_print_sink;
struct i2c_bus_adapter;
struct zuv_device;

enum drm_connector_status : int {
    connector_status_connected = 1,
    connector_status_disconnected = 2,
    connector_status_unknown = 3,
};

// Subpixel orders of a display.
inline constexpr u32 DRM_SUBPIXEL_UNKNOWN = 0;
inline constexpr u32 DRM_SUBPIXEL_HORIZONTAL_RGB = 1;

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

// Colour formats of a sink.
inline constexpr u32 DRM_COLOR_FORMAT_RGB444 = 0x1;
inline constexpr u32 DRM_COLOR_FORMAT_YCBCR444 = 0x2;
inline constexpr u32 DRM_COLOR_FORMAT_YCBCR422 = 0x4;
inline constexpr u32 DRM_COLOR_FORMAT_YCBCR420 = 0x8;

// What the attached sink takes, filled from its EDID.
struct drm_kms_display_info {
    u32 width_mm;
    u32 height_mm;
    u32 bits_per_colour;  // 0: unknown
    u32 colour_formats;
    u8 cea_revision;
    int max_tmds_khz;
    bool dvi_dual_link;
    bool is_hdmi_sink;                        // an HDMI vendor block was seen
    bool hdmi_infoframes_ok;                  // the sink takes HDMI vendor infoframes
    bool quant_range_selectable;              // RGB range selectable (video capability block)
    u8 rgb_deep_colour;                       // DRM_EDID_HDMI_DC_*
    u8 ycbcr444_deep_colour;
    // HDMI 2.x status and control.
    bool scdc_present;
    bool scdc_read_request;
    bool scrambling_supported;
    bool scrambling_low_rates;                // also at 340 MHz and below
    u32 ycbcr420_only[drm_vic_bitmap_words];  // formats allowed only in 4:2:0
    u32 ycbcr420_also[drm_vic_bitmap_words];  // formats allowed also in 4:2:0
    u64 ycbcr420_capability_map;              // bit i: the i-th short video descriptor also in 4:2:0
    u32 subpixel_order;  // DRM_SUBPIXEL_*
    int panel_orientation;  // -1 unknown, else 0 to 3
    u32* bus_formats;       // media-bus format codes, allocated
    u32 num_bus_formats;
    u32 bus_flags;
    bool non_desktop;
    u8 ycbcr420_deep_colour;                  // DRM_EDID_YCBCR420_DC_*
    // Fixed-rate link and compression.
    u8 frl_max_lanes;
    u8 frl_gbps_per_lane;
    bool dsc_1p2;
    bool dsc_native_420;
    bool dsc_all_bpp;
    u8 dsc_bpc;
    u8 dsc_frl_max_lanes;
    u8 dsc_frl_gbps_per_lane;
    u8 dsc_max_slices;
    u8 dsc_total_chunk_kbytes;
    int dsc_clk_per_slice_mhz;
    u16 min_refresh_hz;  // EDID 1.4 range offsets reach 510
    u16 max_refresh_hz;
};

// Deep-colour bits of the display information.
inline constexpr u8 DRM_EDID_HDMI_DC_30 = 0x10;
inline constexpr u8 DRM_EDID_HDMI_DC_36 = 0x20;
inline constexpr u8 DRM_EDID_HDMI_DC_48 = 0x40;
inline constexpr u8 DRM_EDID_YCBCR420_DC_30 = 0x1;
inline constexpr u8 DRM_EDID_YCBCR420_DC_36 = 0x2;
inline constexpr u8 DRM_EDID_YCBCR420_DC_48 = 0x4;

// Connectors driving the tiles of one monitor share a group, known by the
// monitor's 9-byte topology identifier.
struct drm_kms_tile_group {
    kref refcount;
    drm_dev* dev;
    int id;  // from 1
    u8 topology[8 + 1];
};

inline constexpr usize DRM_ELD_SIZE = 128;

// Per-type connector number allocators: made empty by the core's init
// call and torn down with the core.
void drm_connector_types_setup();
void drm_connector_types_teardown();
// "DP", "HDMI-A", ...; null above the last type.
const char* drm_connector_type_name(u32 type);

// The device's standard connector properties ("EDID", "DPMS", "PATH",
// "TILE", "link-status", "non-desktop", "HDR_OUTPUT_METADATA"); -ENOMEM
// at the first that cannot be made.
[[nodiscard]] int drm_connector_new_standard_props(drm_dev* dev);

// "connected", "disconnected", else "unknown".
const char* drm_connector_status_text(drm_connector_status status);
// "unspecified", "off", "on", "digital", else "unknown".
const char* drm_connector_force_text(int force);
// "On", "Standby", "Suspend", "Off", else "(unknown)".
const char* drm_dpms_mode_text(int mode);

// Link states.
inline constexpr int DRM_MODE_LINK_STATUS_GOOD = 0;
inline constexpr int DRM_MODE_LINK_STATUS_BAD = 1;

// Registration states.
inline constexpr int DRM_CONNECTOR_INITIALIZING = 0;
inline constexpr int DRM_CONNECTOR_REGISTERED = 1;
inline constexpr int DRM_CONNECTOR_UNREGISTERED = 2;

// Polling flags.
inline constexpr u8 DRM_CONNECTOR_POLL_HPD = 0x1;
inline constexpr u8 DRM_CONNECTOR_POLL_CONNECT = 0x2;
inline constexpr u8 DRM_CONNECTOR_POLL_DISCONNECT = 0x4;


struct drm_kms_connector {
    drm_dev* dev;
    list_head head;    // in the mode configuration's connector list
    zuv_device* kdev;  // the device record under the primary minor's
    drm_kms_object base;
    char* name;
    vmod::mutex mutex;  // registration
    u32 index;
    int connector_type;
    int connector_type_id;  // from 1, per type
    int registration_state;
    list_head modes;         // validated modes, kept across probes
    list_head probed_modes;  // modes of the current probe
    drm_connector_status status;
    drm_kms_display_info display_info;
    const drm_kms_connector_funcs* funcs;
    const drm_kms_connector_helper_ops* helper_private;
    drm_kms_blob* edid_blob_ptr;
    drm_kms_object_props properties;
    bool ycbcr_420_allowed;  // the output can send 4:2:0
    bool interlace_allowed;
    bool doublescan_allowed;
    bool stereo_allowed;
    drm_kms_cmdline_mode cmdline_mode;
    int force;  // DRM_FORCE_*
    int dpms;
    u8 polled;  // DRM_CONNECTOR_POLL_*
    u64 epoch_counter;  // raised when the EDID changes
    u32 possible_encoders;
    drm_kms_encoder* encoder;  // bound (legacy)
    i2c_bus_adapter* ddc;
    drm_kms_connector_state* state;
    drm_kms_blob* path_blob_ptr;
    drm_kms_blob* tile_blob_ptr;
    llist_link free_node;  // on the device's free list

    // EDID reading.
    bool edid_damaged;       // the last base block needed repair or failed
    int empty_edid_reads;    // base blocks that read back all zero
    int bad_edid_reports;
    u8 last_block_checksum;  // the right checksum of the last block reported bad

    u8 eld[DRM_ELD_SIZE];

    // Sink data from EDID and the EDID, path and tile blobs with the
    // per-connector properties.
    bool latency_present[2];  // progressive, interlaced
    int video_latency[2];
    int audio_latency[2];
    u8 hdr_sink_eotfs;  // bit n: transfer function n
    u8 hdr_sink_metadata_types;
    u16 hdr_max_cll;
    u16 hdr_max_fall;
    u16 hdr_min_cll;
    bool edid_override;  // the EDID blob is pinned
    drm_kms_property* scaling_mode_property;
    drm_kms_property* vrr_capable_property;
    drm_kms_property* colorspace_property;
    drm_kms_property* max_bpc_property;

    // The tile of a tiled monitor this output drives.
    bool tiled;
    bool tile_single_monitor;
    u8 tiles_across;
    u8 tiles_down;
    u8 tile_column;
    u8 tile_row;
    u16 tile_width;
    u16 tile_height;
    drm_kms_tile_group* tile_group;
};

inline u32 drm_connector_mask(const drm_kms_connector* connector) { return 1u << connector->index; }

// Adds the connector (reserved, counted, with the device's reference),
// names it "<type>-<number>", links it and attaches its properties. 0 or
// the error of the step that failed, nothing left behind.
[[nodiscard]] int drm_connector_setup(drm_dev* dev, drm_kms_connector* connector,
                                      const drm_kms_connector_funcs* funcs, int connector_type);
[[nodiscard]] int drm_connector_setup_with_ddc(drm_dev* dev, drm_kms_connector* connector,
                                               const drm_kms_connector_funcs* funcs, int connector_type,
                                               i2c_bus_adapter* ddc);
// Undoes set-up and clears the record; the destroy slot calls it.
void drm_connector_teardown(drm_kms_connector* connector);

// Registration with the device: a connector made after the device is
// registered publishes itself.
[[nodiscard]] int drm_connector_publish(drm_kms_connector* connector);
void drm_connector_unpublish(drm_kms_connector* connector);
[[nodiscard]] int drm_connector_publish_all(drm_dev* dev);
void drm_connector_unpublish_all(drm_dev* dev);

// Drops a reference from a context that must not free: the last one
// queues the connector for the free work.
void drm_connector_unref_deferred(drm_kms_connector* connector);
// The free work of the device's configuration.
void drm_connector_free_work_fn(work_item* work);

// Walks the device's connectors, holding a reference on the current one so
// that it may be removed meanwhile; every walk outside set-up uses it.
struct drm_connector_iter {
    drm_dev* dev;
    drm_kms_connector* conn;
};
void drm_connector_iter_start(drm_dev* dev, drm_connector_iter* iter);
drm_kms_connector* drm_connector_iter_advance(drm_connector_iter* iter);
void drm_connector_iter_finish(drm_connector_iter* iter);

// -EINVAL with a warning once the connector has a bound encoder.
[[nodiscard]] int drm_connector_add_possible_encoder(drm_kms_connector* connector, drm_kms_encoder* encoder);
bool drm_connector_encoder_is_possible(const drm_kms_connector* connector, const drm_kms_encoder* encoder);

// The legacy property set of a connector object.
[[nodiscard]] int drm_connector_set_property_legacy(drm_kms_object* obj, drm_kms_property* property, u64 value);
// Stores DRM_MODE_LINK_STATUS_* in the current state under connection_mutex.
void drm_connector_store_link_status(drm_kms_connector* connector, int link_status);
// Replaces the bus formats (a copy; none with formats null and count 0).
[[nodiscard]] int drm_display_info_store_bus_formats(drm_kms_display_info* info, const u32* formats, u32 count);
bool drm_connector_hdr_metadata_equal(const drm_kms_connector_state* old_state,
                                      const drm_kms_connector_state* new_state);

// Tile groups: a new reference to the group of a topology, or null.
drm_kms_tile_group* drm_tile_group_find(drm_dev* dev, const u8* topology);
drm_kms_tile_group* drm_tile_group_new(drm_dev* dev, const u8* topology);
void drm_tile_group_unref(drm_dev* dev, drm_kms_tile_group* group);

// Request records; pointers are the client's, as 64-bit numbers.
struct drm_mode_get_connector_arg {
    u64 encoders_ptr;
    u64 modes_ptr;
    u64 props_ptr;
    u64 prop_values_ptr;
    u32 count_modes;
    u32 count_props;
    u32 count_encoders;
    u32 encoder_id;
    u32 connector_id;
    u32 connector_type;
    u32 connector_type_id;
    u32 connection;
    u32 mm_width;
    u32 mm_height;
    u32 subpixel;
    u32 pad;
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(drm_mode_get_connector_arg, count_modes, 32);
VMOD_CHECK_OFFSET(drm_mode_get_connector_arg, connector_id, 48);
VMOD_CHECK_SIZE(drm_mode_get_connector_arg, 80);
#endif

struct drm_mode_connector_set_property_arg {
    u64 value;
    u32 prop_id;
    u32 connector_id;
};
VMOD_CHECK_SIZE(drm_mode_connector_set_property_arg, 16);

// Request handlers (device, copied argument record, file).
int drm_ioctl_mode_getconnector(drm_dev* dev, void* data, drm_file_priv* file);
// OBJ_SETPROPERTY on a connector.
int drm_ioctl_mode_setproperty(drm_dev* dev, void* data, drm_file_priv* file);

struct drm_edid;
// Updates what the connector shows of its EDID (null: none): the display
// information, the tile description and the EDID property.
int drm_connector_set_edid_blob(drm_kms_connector* connector, const drm_edid* edid);

}  // namespace vmod
