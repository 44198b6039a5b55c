// Connector properties beyond the standard ones: the device-wide optional
// properties (made on first use and kept in the mode configuration), the
// per-connector ones, the EDID, PATH and TILE blobs, the panel orientation,
// and the names of their values.
//
// Creators run while the output code initialises; blob updates run in
// probe paths under mode_config.mutex.
#pragma once

#include <vantu/hdmi.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_edid;
struct drm_kms_connector;
struct drm_kms_connector_state;

// Subconnector values (DVI-I, TV, DisplayPort).
inline constexpr int DRM_MODE_SUBCONNECTOR_Automatic = 0;
inline constexpr int DRM_MODE_SUBCONNECTOR_Unknown = 0;
inline constexpr int DRM_MODE_SUBCONNECTOR_VGA = 1;
inline constexpr int DRM_MODE_SUBCONNECTOR_DVID = 3;
inline constexpr int DRM_MODE_SUBCONNECTOR_DVIA = 4;
inline constexpr int DRM_MODE_SUBCONNECTOR_Composite = 5;
inline constexpr int DRM_MODE_SUBCONNECTOR_SVIDEO = 6;
inline constexpr int DRM_MODE_SUBCONNECTOR_Component = 8;
inline constexpr int DRM_MODE_SUBCONNECTOR_SCART = 9;
inline constexpr int DRM_MODE_SUBCONNECTOR_DisplayPort = 10;
inline constexpr int DRM_MODE_SUBCONNECTOR_HDMIA = 11;
inline constexpr int DRM_MODE_SUBCONNECTOR_Native = 15;
inline constexpr int DRM_MODE_SUBCONNECTOR_Wireless = 18;

// Scaling modes; bit n of a supported mask is mode n.
inline constexpr int DRM_MODE_SCALE_NONE = 0;
inline constexpr int DRM_MODE_SCALE_FULLSCREEN = 1;
inline constexpr int DRM_MODE_SCALE_CENTER = 2;
inline constexpr int DRM_MODE_SCALE_ASPECT = 3;

// Content types.
inline constexpr u32 DRM_MODE_CONTENT_TYPE_NO_DATA = 0;
inline constexpr u32 DRM_MODE_CONTENT_TYPE_GRAPHICS = 1;
inline constexpr u32 DRM_MODE_CONTENT_TYPE_PHOTO = 2;
inline constexpr u32 DRM_MODE_CONTENT_TYPE_CINEMA = 3;
inline constexpr u32 DRM_MODE_CONTENT_TYPE_GAME = 4;

// Colorspace property values.
inline constexpr u32 DRM_MODE_COLORIMETRY_DEFAULT = 0;
inline constexpr u32 DRM_MODE_COLORIMETRY_SMPTE_170M_YCC = 1;
inline constexpr u32 DRM_MODE_COLORIMETRY_BT709_YCC = 2;
inline constexpr u32 DRM_MODE_COLORIMETRY_XVYCC_601 = 3;
inline constexpr u32 DRM_MODE_COLORIMETRY_XVYCC_709 = 4;
inline constexpr u32 DRM_MODE_COLORIMETRY_SYCC_601 = 5;
inline constexpr u32 DRM_MODE_COLORIMETRY_OPYCC_601 = 6;
inline constexpr u32 DRM_MODE_COLORIMETRY_OPRGB = 7;
inline constexpr u32 DRM_MODE_COLORIMETRY_BT2020_CYCC = 8;
inline constexpr u32 DRM_MODE_COLORIMETRY_BT2020_RGB = 9;
inline constexpr u32 DRM_MODE_COLORIMETRY_BT2020_YCC = 10;
inline constexpr u32 DRM_MODE_COLORIMETRY_DCI_P3_RGB_D65 = 11;
inline constexpr u32 DRM_MODE_COLORIMETRY_DCI_P3_RGB_THEATER = 12;
inline constexpr u32 DRM_MODE_COLORIMETRY_RGB_WIDE_FIXED = 13;
inline constexpr u32 DRM_MODE_COLORIMETRY_RGB_WIDE_FLOAT = 14;
inline constexpr u32 DRM_MODE_COLORIMETRY_BT601_YCC = 15;

// Device-wide properties. Each maker is a no-op once its property exists.
[[nodiscard]] int drm_connector_new_dvi_i_props(drm_dev* dev);           // 0
[[nodiscard]] int drm_connector_new_tv_margin_props(drm_dev* dev);       // -ENOMEM
[[nodiscard]] int drm_connector_new_tv_props(drm_dev* dev, u32 mode_count, const char* const* mode_names);
[[nodiscard]] int drm_connector_new_scaling_mode_prop(drm_dev* dev);     // 0
[[nodiscard]] int drm_connector_new_aspect_ratio_prop(drm_dev* dev);     // -ENOMEM
[[nodiscard]] int drm_connector_new_content_type_prop(drm_dev* dev);     // -ENOMEM
[[nodiscard]] int drm_connector_new_suggested_offset_props(drm_dev* dev);  // -ENOMEM

// Attached to one connector with their initial values.
void drm_connector_add_edid_prop(drm_kms_connector* connector);
void drm_connector_add_dp_subconnector_prop(drm_kms_connector* connector);
void drm_connector_add_tv_margin_props(drm_kms_connector* connector);
// The supported mask needs two bits or more, none above 3: else -EINVAL.
[[nodiscard]] int drm_connector_add_scaling_mode_prop(drm_kms_connector* connector, u32 supported);
int drm_connector_add_content_type_prop(drm_kms_connector* connector);  // 0, attached or not
int drm_connector_add_hdr_metadata_prop(drm_kms_connector* connector);  // 0

// Per-connector properties.
[[nodiscard]] int drm_connector_new_hdmi_colorspace_prop(drm_kms_connector* connector);
[[nodiscard]] int drm_connector_new_dp_colorspace_prop(drm_kms_connector* connector);
int drm_connector_add_colorspace_prop(drm_kms_connector* connector);  // 0
[[nodiscard]] int drm_connector_add_vrr_capable_prop(drm_kms_connector* connector);
void drm_connector_set_vrr_capable(drm_kms_connector* connector, bool capable);
// The connector's current state must exist: its requested and effective
// maximum become max.
[[nodiscard]] int drm_connector_add_max_bpc_prop(drm_kms_connector* connector, u8 min, u8 max);

// The first known orientation (0 to 3) wins; -1 attaches nothing.
[[nodiscard]] int drm_connector_apply_panel_orientation(drm_kms_connector* connector, int orientation);
// A quirk known for a panel of this size replaces the given orientation.
[[nodiscard]] int drm_connector_set_orientation_quirked(drm_kms_connector* connector, int orientation, int width,
                                                        int height);

// Blobs: the path text (terminated) and the tile description.
[[nodiscard]] int drm_connector_set_path_prop(drm_kms_connector* connector, const char* path);
[[nodiscard]] int drm_connector_set_tile_prop(drm_kms_connector* connector);

// Value names, "(unknown)" for values not in their list.
const char* drm_dvi_i_select_text(int value);
const char* drm_dvi_i_subconnector_text(int value);
const char* drm_tv_select_text(int value);
const char* drm_tv_subconnector_text(int value);
const char* drm_dp_subconnector_text(int value);
// order 0 to 5.
const char* drm_subpixel_order_text(int order);

// The state's content type into the AVI frame, with its IT-content flag.
void drm_avi_infoframe_set_content_type(hdmi_avi_frame* frame, const drm_kms_connector_state* state);

}  // namespace vmod
