// What a sink can take, from its EDID: the display information beside the
// modes, the ELD for the audio side, the small questions outputs ask, and
// the AVI, vendor and HDR infoframes of an output set up from a mode and a
// connector state.
//
// Every read of a data block stays inside the block's own payload: a byte
// the payload does not reach counts as 0.
#pragma once

#include <drm/drm_edid.h>
#include <vantu/hdmi.h>
#include <vantu/types.h>

namespace vmod {

struct drm_kms_connector;
struct drm_kms_connector_state;
struct drm_kms_mode;

// ELD byte layout.
inline constexpr u32 DRM_ELD_VER = 0;
inline constexpr u32 DRM_ELD_BASELINE_ELD_LEN = 2;
inline constexpr u32 DRM_ELD_CEA_EDID_VER_MNL = 4;
inline constexpr u32 DRM_ELD_SAD_COUNT_CONN_TYPE = 5;
inline constexpr u32 DRM_ELD_SPEAKER = 7;
inline constexpr u32 DRM_ELD_MANUFACTURER_NAME = 16;
inline constexpr u32 DRM_ELD_PRODUCT_CODE = 18;
inline constexpr u32 DRM_ELD_MONITOR_NAME_STRING = 20;
inline constexpr u8 DRM_ELD_VER_CEA861D = 2 << 3;
inline constexpr u8 DRM_ELD_CONN_TYPE_DP = 1 << 2;
inline constexpr u8 DRM_ELD_SUPPORTS_AI = 1 << 1;
inline constexpr u32 DRM_ELD_MAX_SADS = 15;
inline constexpr u32 DRM_ELD_MONITOR_NAME_MAX = 13;

// The ELD's size in bytes, from its baseline length.
inline u32 drm_eld_size(const u8* eld) { return eld[DRM_ELD_BASELINE_ELD_LEN] * 4u + 4u; }

// Clears the display information and the connector's HDR sink fields.
void drm_display_info_reset(drm_kms_connector* connector);

bool drm_edid_is_hdmi_sink(const drm_edid* edid);
bool drm_edid_has_audio(const drm_edid* edid);

// A short audio descriptor.
struct drm_cea_sad {
    u8 format;
    u8 channels;  // maximum channels - 1
    u8 freq;      // sample-rate bits
    u8 byte2;     // sizes, bit rate or format-specific
};
// The SADs of the first audio block in a new array (kfree it): the
// count, 0 when there are none, or a negative error.
[[nodiscard]] int drm_edid_short_audio_descriptors(const drm_edid* edid, drm_cea_sad** sads);
// The 3 bytes of the first speaker block in a new array (kfree it): 3, 0
// or a negative error.
[[nodiscard]] int drm_edid_speaker_allocation(const drm_edid* edid, u8** bytes);

// Audio delay needed to keep sound with the picture, in milliseconds.
int drm_hdmi_av_sync_delay_ms(const drm_kms_connector* connector, const drm_kms_mode* mode);
// HDMI_QUANTIZATION_RANGE_LIMITED for CEA formats above VIC 1, else FULL.
hdmi_quantization_range drm_mode_default_rgb_range(const drm_kms_mode* mode);

// The monitor name, unterminated, into 13 bytes; its length.
int drm_edid_monitor_name(const drm_edid* edid, char* name);
// At most size - 1 characters of it, terminated; nothing when size < 1.
void drm_edid_monitor_name_copy(const drm_edid* edid, char* buf, int size);

// Lanes and gigabits per lane of a fixed-rate link code; 0, 0 when unknown.
void drm_hdmi_frl_limits(u8 code, u8* lanes, u8* gbps_per_lane);

// Infoframes from a mode and a connector state (the connector may be null
// for the AVI frame: an HDMI 2.x sink is assumed).
[[nodiscard]] int drm_avi_infoframe_from_mode(hdmi_avi_frame* frame, const drm_kms_connector* connector,
                                              const drm_kms_mode* mode);
void drm_avi_infoframe_set_colorimetry(hdmi_avi_frame* frame, const drm_kms_connector_state* state);
void drm_avi_infoframe_set_quant_range(hdmi_avi_frame* frame, const drm_kms_connector* connector,
                                       const drm_kms_mode* mode, hdmi_quantization_range range);
void drm_avi_infoframe_set_bars(hdmi_avi_frame* frame, const drm_kms_connector_state* state);
[[nodiscard]] int drm_vendor_infoframe_from_mode(hdmi_vendor_frame* frame, const drm_kms_connector* connector,
                                                 const drm_kms_mode* mode);
[[nodiscard]] int drm_hdr_infoframe_from_conn_state(hdmi_drm_frame* frame, const drm_kms_connector_state* state);

// The HDR output metadata blob a client sets: a 32-bit kind, then the
// static metadata of type 1.
inline constexpr u32 DRM_HDR_OUTPUT_METADATA_SIZE = 30;

}  // namespace vmod
