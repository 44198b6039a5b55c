// HDMI infoframes: the AVI, SPD, audio, HDMI vendor and dynamic range and
// mastering (DRM) frames as records, their checks, packing into the CTA-861
// byte layout with its checksum, parsing packed bytes back and the log.
//
// Packed frames are a 4-byte header (type, version, length, checksum) and
// `length` payload bytes; all packed bytes sum to 0 modulo 256. Packers
// return the packed size or a negative error, checks and parsers 0 or
// -EINVAL.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct zuv_device;

enum hdmi_infoframe_type : u8 {
    HDMI_INFOFRAME_TYPE_VENDOR = 0x81,
    HDMI_INFOFRAME_TYPE_AVI = 0x82,
    HDMI_INFOFRAME_TYPE_SPD = 0x83,
    HDMI_INFOFRAME_TYPE_AUDIO = 0x84,
    HDMI_INFOFRAME_TYPE_DRM = 0x87,
};

inline constexpr u8 HDMI_INFOFRAME_HEADER_SIZE = 4;
inline constexpr u8 HDMI_AVI_INFOFRAME_SIZE = 13;
inline constexpr u8 HDMI_SPD_INFOFRAME_SIZE = 25;
inline constexpr u8 HDMI_AUDIO_INFOFRAME_SIZE = 10;
inline constexpr u8 HDMI_DRM_INFOFRAME_SIZE = 26;
// The largest packed frame of the five kinds.
inline constexpr u8 HDMI_INFOFRAME_SIZE_MAX = HDMI_INFOFRAME_HEADER_SIZE + HDMI_DRM_INFOFRAME_SIZE;

// The IEEE OUI of HDMI Licensing, in the vendor frame.
inline constexpr u32 HDMI_IEEE_OUI = 0x000c03;

// The header every frame record starts with.
struct hdmi_any_frame {
    hdmi_infoframe_type type;
    u8 version;
    u8 length;
};

// ---------------------------------------------------------------------------
// AVI.

enum hdmi_colorspace : u8 {
    HDMI_COLORSPACE_RGB,
    HDMI_COLORSPACE_YUV422,
    HDMI_COLORSPACE_YUV444,
    HDMI_COLORSPACE_YUV420,
    HDMI_COLORSPACE_RESERVED4,
    HDMI_COLORSPACE_RESERVED5,
    HDMI_COLORSPACE_RESERVED6,
    HDMI_COLORSPACE_IDO_DEFINED,
};

enum hdmi_scan_mode : u8 {
    HDMI_SCAN_MODE_NONE,
    HDMI_SCAN_MODE_OVERSCAN,
    HDMI_SCAN_MODE_UNDERSCAN,
    HDMI_SCAN_MODE_RESERVED,
};

enum hdmi_colorimetry : u8 {
    HDMI_COLORIMETRY_NONE,
    HDMI_COLORIMETRY_ITU_601,
    HDMI_COLORIMETRY_ITU_709,
    HDMI_COLORIMETRY_EXTENDED,
};

enum hdmi_picture_aspect : u8 {
    HDMI_PICTURE_ASPECT_NONE,
    HDMI_PICTURE_ASPECT_4_3,
    HDMI_PICTURE_ASPECT_16_9,
    HDMI_PICTURE_ASPECT_64_27,
    HDMI_PICTURE_ASPECT_256_135,
    HDMI_PICTURE_ASPECT_RESERVED,
};

enum hdmi_active_aspect : u8 {
    HDMI_ACTIVE_ASPECT_16_9_TOP = 2,
    HDMI_ACTIVE_ASPECT_14_9_TOP = 3,
    HDMI_ACTIVE_ASPECT_16_9_CENTER = 4,
    HDMI_ACTIVE_ASPECT_PICTURE = 8,
    HDMI_ACTIVE_ASPECT_4_3 = 9,
    HDMI_ACTIVE_ASPECT_16_9 = 10,
    HDMI_ACTIVE_ASPECT_14_9 = 11,
    HDMI_ACTIVE_ASPECT_4_3_SP_14_9 = 13,
    HDMI_ACTIVE_ASPECT_16_9_SP_14_9 = 14,
    HDMI_ACTIVE_ASPECT_16_9_SP_4_3 = 15,
};

enum hdmi_extended_colorimetry : u8 {
    HDMI_EXTENDED_COLORIMETRY_XV_YCC_601,
    HDMI_EXTENDED_COLORIMETRY_XV_YCC_709,
    HDMI_EXTENDED_COLORIMETRY_S_YCC_601,
    HDMI_EXTENDED_COLORIMETRY_OPYCC_601,
    HDMI_EXTENDED_COLORIMETRY_OPRGB,
    HDMI_EXTENDED_COLORIMETRY_BT2020_CONST_LUM,
    HDMI_EXTENDED_COLORIMETRY_BT2020,
    HDMI_EXTENDED_COLORIMETRY_RESERVED,
};

enum hdmi_quantization_range : u8 {
    HDMI_QUANTIZATION_RANGE_DEFAULT,
    HDMI_QUANTIZATION_RANGE_LIMITED,
    HDMI_QUANTIZATION_RANGE_FULL,
    HDMI_QUANTIZATION_RANGE_RESERVED,
};

enum hdmi_nups : u8 {
    HDMI_NUPS_UNKNOWN,
    HDMI_NUPS_HORIZONTAL,
    HDMI_NUPS_VERTICAL,
    HDMI_NUPS_BOTH,
};

enum hdmi_ycc_quantization_range : u8 {
    HDMI_YCC_QUANTIZATION_RANGE_LIMITED,
    HDMI_YCC_QUANTIZATION_RANGE_FULL,
};

enum hdmi_content_type : u8 {
    HDMI_CONTENT_TYPE_GRAPHICS,
    HDMI_CONTENT_TYPE_PHOTO,
    HDMI_CONTENT_TYPE_CINEMA,
    HDMI_CONTENT_TYPE_GAME,
};

struct hdmi_avi_frame {
    hdmi_infoframe_type type;
    u8 version;
    u8 length;
    hdmi_colorspace colorspace;
    hdmi_scan_mode scan_mode;
    hdmi_colorimetry colorimetry;
    hdmi_picture_aspect picture_aspect;
    u8 active_aspect;  // hdmi_active_aspect, 4 bits
    bool itc;
    hdmi_extended_colorimetry extended_colorimetry;
    hdmi_quantization_range quantization_range;
    hdmi_nups nups;
    u8 video_code;
    hdmi_ycc_quantization_range ycc_quantization_range;
    hdmi_content_type content_type;
    u8 pixel_repeat;
    u16 top_bar;
    u16 bottom_bar;
    u16 left_bar;
    u16 right_bar;
};

// ---------------------------------------------------------------------------
// SPD.

enum hdmi_spd_sdi : u8 {
    HDMI_SPD_SDI_UNKNOWN,
    HDMI_SPD_SDI_DSTB,
    HDMI_SPD_SDI_DVDP,
    HDMI_SPD_SDI_DVHS,
    HDMI_SPD_SDI_HDDVR,
    HDMI_SPD_SDI_DVC,
    HDMI_SPD_SDI_DSC,
    HDMI_SPD_SDI_VCD,
    HDMI_SPD_SDI_GAME,
    HDMI_SPD_SDI_PC,
    HDMI_SPD_SDI_BD,
    HDMI_SPD_SDI_SACD,
    HDMI_SPD_SDI_HDDVD,
    HDMI_SPD_SDI_PMP,
};

inline constexpr u32 HDMI_SPD_VENDOR_SIZE = 8;
inline constexpr u32 HDMI_SPD_PRODUCT_SIZE = 16;

// The texts keep no terminator when they fill their fields.
struct hdmi_spd_frame {
    hdmi_infoframe_type type;
    u8 version;
    u8 length;
    char vendor[HDMI_SPD_VENDOR_SIZE];
    char product[HDMI_SPD_PRODUCT_SIZE];
    hdmi_spd_sdi source_device;
};

// ---------------------------------------------------------------------------
// Audio.

enum hdmi_audio_coding_type : u8 {
    HDMI_AUDIO_CODING_TYPE_STREAM,
    HDMI_AUDIO_CODING_TYPE_PCM,
    HDMI_AUDIO_CODING_TYPE_AC3,
    HDMI_AUDIO_CODING_TYPE_MPEG1,
    HDMI_AUDIO_CODING_TYPE_MP3,
    HDMI_AUDIO_CODING_TYPE_MPEG2,
    HDMI_AUDIO_CODING_TYPE_AAC_LC,
    HDMI_AUDIO_CODING_TYPE_DTS,
    HDMI_AUDIO_CODING_TYPE_ATRAC,
    HDMI_AUDIO_CODING_TYPE_DSD,
    HDMI_AUDIO_CODING_TYPE_EAC3,
    HDMI_AUDIO_CODING_TYPE_DTS_HD,
    HDMI_AUDIO_CODING_TYPE_MLP,
    HDMI_AUDIO_CODING_TYPE_DST,
    HDMI_AUDIO_CODING_TYPE_WMA_PRO,
    HDMI_AUDIO_CODING_TYPE_CXT,
};

enum hdmi_audio_sample_size : u8 {
    HDMI_AUDIO_SAMPLE_SIZE_STREAM,
    HDMI_AUDIO_SAMPLE_SIZE_16,
    HDMI_AUDIO_SAMPLE_SIZE_20,
    HDMI_AUDIO_SAMPLE_SIZE_24,
};

enum hdmi_audio_sample_frequency : u8 {
    HDMI_AUDIO_SAMPLE_FREQUENCY_STREAM,
    HDMI_AUDIO_SAMPLE_FREQUENCY_32000,
    HDMI_AUDIO_SAMPLE_FREQUENCY_44100,
    HDMI_AUDIO_SAMPLE_FREQUENCY_48000,
    HDMI_AUDIO_SAMPLE_FREQUENCY_88200,
    HDMI_AUDIO_SAMPLE_FREQUENCY_96000,
    HDMI_AUDIO_SAMPLE_FREQUENCY_176400,
    HDMI_AUDIO_SAMPLE_FREQUENCY_192000,
};

enum hdmi_audio_coding_type_ext : u8 {
    HDMI_AUDIO_CODING_TYPE_EXT_CT,
    HDMI_AUDIO_CODING_TYPE_EXT_HE_AAC,
    HDMI_AUDIO_CODING_TYPE_EXT_HE_AAC_V2,
    HDMI_AUDIO_CODING_TYPE_EXT_MPEG_SURROUND,
    HDMI_AUDIO_CODING_TYPE_EXT_MPEG4_HE_AAC,
    HDMI_AUDIO_CODING_TYPE_EXT_MPEG4_HE_AAC_V2,
    HDMI_AUDIO_CODING_TYPE_EXT_MPEG4_AAC_LC,
    HDMI_AUDIO_CODING_TYPE_EXT_DRA,
    HDMI_AUDIO_CODING_TYPE_EXT_MPEG4_HE_AAC_SURROUND,
    HDMI_AUDIO_CODING_TYPE_EXT_MPEG4_AAC_LC_SURROUND = 10,
};

struct hdmi_audio_frame {
    hdmi_infoframe_type type;
    u8 version;
    u8 length;
    u8 channels;  // 0: as the stream header says
    hdmi_audio_coding_type coding_type;
    hdmi_audio_sample_size sample_size;
    hdmi_audio_sample_frequency sample_frequency;
    hdmi_audio_coding_type_ext coding_type_ext;
    u8 channel_allocation;
    u8 level_shift_value;  // dB
    bool downmix_inhibit;
};

// ---------------------------------------------------------------------------
// HDMI vendor.

enum hdmi_3d_structure : s8 {
    HDMI_3D_STRUCTURE_INVALID = -1,  // no stereo structure
    HDMI_3D_STRUCTURE_FRAME_PACKING = 0,
    HDMI_3D_STRUCTURE_FIELD_ALTERNATIVE,
    HDMI_3D_STRUCTURE_LINE_ALTERNATIVE,
    HDMI_3D_STRUCTURE_SIDE_BY_SIDE_FULL,
    HDMI_3D_STRUCTURE_L_DEPTH,
    HDMI_3D_STRUCTURE_L_DEPTH_GFX_GFX_DEPTH,
    HDMI_3D_STRUCTURE_TOP_AND_BOTTOM,
    HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF = 8,
};

// A VIC and a stereo structure exclude each other.
struct hdmi_vendor_frame {
    hdmi_infoframe_type type;
    u8 version;
    u8 length;
    u32 oui;
    u8 vic;
    hdmi_3d_structure s3d_struct;
    u32 s3d_ext_data;  // with side-by-side (half) and later structures
};

// ---------------------------------------------------------------------------
// Dynamic range and mastering.

enum hdmi_eotf : u8 {
    HDMI_EOTF_TRADITIONAL_GAMMA_SDR,
    HDMI_EOTF_TRADITIONAL_GAMMA_HDR,
    HDMI_EOTF_SMPTE_ST2084,
    HDMI_EOTF_BT_2100_HLG,
};

enum hdmi_metadata_type : u8 {
    HDMI_STATIC_METADATA_TYPE1,
};

struct hdmi_chromaticity {
    u16 x;
    u16 y;
};

struct hdmi_drm_frame {
    hdmi_infoframe_type type;
    u8 version;
    u8 length;
    hdmi_eotf eotf;
    hdmi_metadata_type metadata_type;
    hdmi_chromaticity display_primaries[3];
    hdmi_chromaticity white_point;
    u16 max_display_mastering_luminance;
    u16 min_display_mastering_luminance;
    u16 max_cll;
    u16 max_fall;
};

// ---------------------------------------------------------------------------
// Any frame: the header's type tells which record it is.

union hdmi_infoframe_data {
    hdmi_any_frame any;
    hdmi_avi_frame avi;
    hdmi_spd_frame spd;
    hdmi_audio_frame audio;
    hdmi_vendor_frame vendor;
    hdmi_drm_frame drm;
};

// Initialisers zero the record and set its header (the vendor frame also its
// OUI and no stereo structure); they return 0.
int hdmi_avi_frame_init(hdmi_avi_frame* frame);
// Copies at most 8 and 16 characters of the terminated texts.
int hdmi_spd_frame_init(hdmi_spd_frame* frame, const char* vendor, const char* product);
int hdmi_audio_frame_init(hdmi_audio_frame* frame);
int hdmi_vendor_frame_init(hdmi_vendor_frame* frame);
int hdmi_drm_frame_init(hdmi_drm_frame* frame);

// Header checks; the AVI one also refuses picture aspects beyond 16:9, which
// travel as aspect "none" with the VIC that implies them.
[[nodiscard]] int hdmi_avi_infoframe_validate(const hdmi_avi_frame* frame);
[[nodiscard]] int hdmi_spd_frame_validate(const hdmi_spd_frame* frame);
[[nodiscard]] int hdmi_audio_frame_validate(const hdmi_audio_frame* frame);
// The length must be the one its VIC and stereo structure call for.
[[nodiscard]] int hdmi_vendor_frame_validate(const hdmi_vendor_frame* frame);
// Sets that length, then validates.
[[nodiscard]] int hdmi_vendor_frame_fix_length(hdmi_vendor_frame* frame);
[[nodiscard]] int hdmi_drm_frame_validate(const hdmi_drm_frame* frame);

// Check, then pack into buf (zeroed whole first): the packed size,
// -ENOSPC when size is below length + 4, or -EINVAL from the check.
[[nodiscard]] int hdmi_avi_frame_pack(const hdmi_avi_frame* frame, void* buf, usize size);
[[nodiscard]] int hdmi_spd_frame_pack(const hdmi_spd_frame* frame, void* buf, usize size);
[[nodiscard]] int hdmi_audio_frame_pack(const hdmi_audio_frame* frame, void* buf, usize size);
[[nodiscard]] int hdmi_vendor_frame_pack(const hdmi_vendor_frame* frame, void* buf, usize size);
[[nodiscard]] int hdmi_drm_frame_pack(const hdmi_drm_frame* frame, void* buf, usize size);

// By type; the vendor length is set first. An unknown type warns.
[[nodiscard]] int hdmi_infoframe_pack_checked(hdmi_infoframe_data* frame, void* buf, usize size);
// By type, the frame left as it is. An unknown type warns.
[[nodiscard]] int hdmi_infoframe_pack_unchecked(const hdmi_infoframe_data* frame, void* buf, usize size);
// Vendor (length set first), AVI, SPD and audio; any other type warns.
[[nodiscard]] int hdmi_infoframe_validate(hdmi_infoframe_data* frame);

// A packed frame of any kind, checked against size, its header and its
// checksum.
[[nodiscard]] int hdmi_infoframe_parse(hdmi_infoframe_data* frame, const void* buf, usize size);
// The 26 payload bytes of a DRM frame, without header.
[[nodiscard]] int hdmi_drm_frame_parse(hdmi_drm_frame* frame, const void* payload, usize size);

// The frame field by field as device messages at level (a KERN_ marker).
void hdmi_infoframe_dump(const char* level, const zuv_device* dev, const hdmi_infoframe_data* frame);

}  // namespace vmod
