// Pixel formats: the table of every four-character format code the core
// knows (planes, bytes per pixel or per block, block sizes, chroma
// subsampling, alpha and YUV), with the lookups and the pitch arithmetic
// that framebuffer and plane checks use.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_kms_fb_cmd;

// Four ASCII characters, little-endian; short codes are padded with spaces.
constexpr u32 drm_fourcc_code(char a, char b, char c, char d)
{
    return static_cast<u32>(static_cast<u8>(a)) | static_cast<u32>(static_cast<u8>(b)) << 8 |
           static_cast<u32>(static_cast<u8>(c)) << 16 | static_cast<u32>(static_cast<u8>(d)) << 24;
}

inline constexpr u32 DRM_FORMAT_C8 = drm_fourcc_code('C', '8', ' ', ' ');
inline constexpr u32 DRM_FORMAT_XRGB1555 = drm_fourcc_code('X', 'R', '1', '5');
inline constexpr u32 DRM_FORMAT_RGB565 = drm_fourcc_code('R', 'G', '1', '6');
inline constexpr u32 DRM_FORMAT_RGB888 = drm_fourcc_code('R', 'G', '2', '4');
inline constexpr u32 DRM_FORMAT_XRGB8888 = drm_fourcc_code('X', 'R', '2', '4');
inline constexpr u32 DRM_FORMAT_XBGR8888 = drm_fourcc_code('X', 'B', '2', '4');
inline constexpr u32 DRM_FORMAT_ARGB8888 = drm_fourcc_code('A', 'R', '2', '4');
inline constexpr u32 DRM_FORMAT_XRGB2101010 = drm_fourcc_code('X', 'R', '3', '0');
inline constexpr u32 DRM_FORMAT_XBGR2101010 = drm_fourcc_code('X', 'B', '3', '0');
inline constexpr u32 DRM_FORMAT_NV12 = drm_fourcc_code('N', 'V', '1', '2');
inline constexpr u32 DRM_FORMAT_YUV420 = drm_fourcc_code('Y', 'U', '1', '2');
inline constexpr u32 DRM_FORMAT_VUY101010 = drm_fourcc_code('V', 'U', '3', '0');

// Format modifiers: linear, the end of a modifier list, and the 64x32
// tiling of NV12 that needs aligned planes.
inline constexpr u64 DRM_FORMAT_MOD_LINEAR = 0;
inline constexpr u64 DRM_FORMAT_MOD_INVALID = 0x00ffffffffffffffull;
inline constexpr u64 DRM_FORMAT_MOD_TILE_64X32 = 0x0400000000000001ull;

struct drm_kms_format_info {
    u32 fourcc;
    u8 depth;  // 0: no legacy depth
    u8 plane_count;
    u8 block_bytes[4];  // per pixel, or per block when blocks are given
    u8 block_width[4];  // 0 reads as 1
    u8 block_height[4];
    u8 h_subsample;
    u8 v_subsample;
    bool alpha;
    bool yuv;
};

// The row of the code, or null; silent.
const drm_kms_format_info* drm_fourcc_lookup(u32 fourcc);
// As the lookup, but an unknown code warns.
const drm_kms_format_info* drm_fourcc_to_format_info(u32 fourcc);
// The configuration's format hook first, then the table.
const drm_kms_format_info* drm_fb_cmd_format_info(drm_dev* dev, const drm_kms_fb_cmd* cmd);
// The code of a legacy bits-per-pixel and depth pair, or 0.
u32 drm_legacy_bpp_depth_to_fourcc(u32 bpp, u32 depth);
// As above, honouring the device's XBGR-30 preference.
u32 drm_device_legacy_fourcc(const drm_dev* dev, u32 bpp, u32 depth);

// 0 for a null row or a plane the format does not have.
u32 drm_format_block_width(const drm_kms_format_info* info, int plane);
u32 drm_format_block_height(const drm_kms_format_info* info, int plane);
// Bytes a line of width pixels needs in the plane, rounded up to whole
// blocks' share; 0 for a null row or a bad plane.
u64 drm_format_min_pitch(const drm_kms_format_info* info, int plane, u32 width);

}  // namespace vmod
