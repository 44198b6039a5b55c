// Colour management: the degamma, colour-matrix and gamma properties of
// CRTCs, the legacy gamma table with its requests, checks of client
// look-up tables, and the YUV encoding and range properties of planes.
//
// Properties are made while the device is set up. The legacy gamma table
// is changed under every modeset lock and read under the CRTC's lock.
#pragma once

#include <drm/drm_mode_object.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_kms_crtc;
struct drm_kms_plane;

// One entry of a look-up table blob.
struct drm_color_lut {
    u16 red;
    u16 green;
    u16 blue;
    u16 reserved;
};
VMOD_CHECK_SIZE(drm_color_lut, 8);

// The colour-matrix blob: row-major coefficients in sign-magnitude S31.32
// (bit 63 the sign).
struct drm_color_ctm {
    u64 matrix[9];
};
VMOD_CHECK_SIZE(drm_color_ctm, 72);

enum drm_color_encoding : u32 {
    DRM_COLOR_YCBCR_BT601 = 0,
    DRM_COLOR_YCBCR_BT709 = 1,
    DRM_COLOR_YCBCR_BT2020 = 2,
};
inline constexpr u32 DRM_COLOR_ENCODING_COUNT = 3;

enum drm_color_range : u32 {
    DRM_COLOR_YCBCR_LIMITED_RANGE = 0,
    DRM_COLOR_YCBCR_FULL_RANGE = 1,
};
inline constexpr u32 DRM_COLOR_RANGE_COUNT = 2;

// The names the properties list and state prints show; "unknown" (with a
// warning) past the last.
const char* drm_color_encoding_name(u32 encoding);
const char* drm_color_range_name(u32 range);

// "COLOR_ENCODING" and "COLOR_RANGE" with the supported values (bit i for
// value i) and their defaults; -EINVAL with a warning for an empty set, a
// value past the last or a default outside the set; -ENOMEM.
[[nodiscard]] int drm_plane_add_color_props(drm_kms_plane* plane, u32 supported_encodings, u32 supported_ranges,
                                            drm_color_encoding default_encoding, drm_color_range default_range);

// Attaches "DEGAMMA_LUT" with "DEGAMMA_LUT_SIZE" when degamma_lut_size is
// non-zero, "CTM" with has_ctm, "GAMMA_LUT" with "GAMMA_LUT_SIZE" when
// gamma_lut_size is non-zero.
void drm_crtc_add_color_mgmt_props(drm_kms_crtc* crtc, u32 degamma_lut_size, bool has_ctm, u32 gamma_lut_size);

// Entries of a look-up table blob; a trailing partial entry does not count.
inline u32 drm_color_lut_size(const drm_kms_blob* blob) { return blob->length / sizeof(drm_color_lut); }

// Tests of drm_color_lut_validate.
inline constexpr u32 DRM_COLOR_LUT_EQUAL_CHANNELS = 0x1;
inline constexpr u32 DRM_COLOR_LUT_NON_DECREASING = 0x2;
// 0, or -EINVAL when an entry fails one of the tests; a null blob passes.
[[nodiscard]] int drm_color_lut_validate(const drm_kms_blob* lut, u32 tests);

// One colour-matrix coefficient as two's-complement Qm.n, saturated.
u64 drm_color_ctm_to_fixed(u64 user_input, u32 m, u32 n);

// The legacy gamma table: size entries per channel, each channel an
// identity ramp. -ENOMEM (and a size of 0) when it cannot be made.
[[nodiscard]] int drm_crtc_set_gamma_size(drm_kms_crtc* crtc, u32 gamma_size);

// The legacy gamma request record (GETGAMMA and SETGAMMA); the arrays are
// the client's, gamma_size 16-bit values each.
struct drm_mode_crtc_lut_arg {
    u32 crtc_id;
    u32 gamma_size;
    u64 red;
    u64 green;
    u64 blue;
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(drm_mode_crtc_lut_arg, red, 8);
VMOD_CHECK_SIZE(drm_mode_crtc_lut_arg, 32);
#endif

// Request handlers (device, copied argument record, file).
int drm_ioctl_mode_getgamma(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_mode_setgamma(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
