// The video overlay of the older GMCH displays: a scaler that shows a YUV
// image over one pipe, programmed through a register page that the render
// ring's overlay-flip commands load.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_active.h"

#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_vyra_gem_object;
struct frontbuffer_tracker;
struct intel_context;
struct intel_crtc;
struct vyra_device;
struct vyra_vma;

// VYRA_OVERLAY_PUT_IMAGE (written by the client).
struct drm_vyra_overlay_put_image {
    u32 flags;
    u32 bo_handle;
    u16 stride_y;
    u16 stride_uv;
    u32 offset_y;
    u32 offset_u;
    u32 offset_v;
    u16 src_width;
    u16 src_height;
    u16 src_scan_width;
    u16 src_scan_height;
    u32 crtc_id;
    u16 dst_x;
    u16 dst_y;
    u16 dst_width;
    u16 dst_height;
};
static_assert(__builtin_offsetof(drm_vyra_overlay_put_image, offset_y) == 12);
static_assert(__builtin_offsetof(drm_vyra_overlay_put_image, src_width) == 24);
static_assert(__builtin_offsetof(drm_vyra_overlay_put_image, crtc_id) == 32);
static_assert(__builtin_offsetof(drm_vyra_overlay_put_image, dst_x) == 36);
static_assert(sizeof(drm_vyra_overlay_put_image) == 44);

// Put-image flags.
inline constexpr u32 VYRA_OVERLAY_TYPE_MASK = 0xff;
inline constexpr u32 VYRA_OVERLAY_YUV_PLANAR = 0x01;
inline constexpr u32 VYRA_OVERLAY_YUV_PACKED = 0x02;
inline constexpr u32 VYRA_OVERLAY_RGB = 0x03;
inline constexpr u32 VYRA_OVERLAY_DEPTH_MASK = 0xff00;
inline constexpr u32 VYRA_OVERLAY_YUV422 = 0x0100;
inline constexpr u32 VYRA_OVERLAY_YUV411 = 0x0200;
inline constexpr u32 VYRA_OVERLAY_YUV420 = 0x0300;
inline constexpr u32 VYRA_OVERLAY_YUV410 = 0x0400;
inline constexpr u32 VYRA_OVERLAY_SWAP_MASK = 0xff0000;
inline constexpr u32 VYRA_OVERLAY_NO_SWAP = 0x000000;
inline constexpr u32 VYRA_OVERLAY_UV_SWAP = 0x010000;
inline constexpr u32 VYRA_OVERLAY_Y_SWAP = 0x020000;
inline constexpr u32 VYRA_OVERLAY_Y_AND_UV_SWAP = 0x030000;
inline constexpr u32 VYRA_OVERLAY_ENABLE = 0x01000000;

// VYRA_OVERLAY_ATTRS (read and written).
struct drm_vyra_overlay_attrs {
    u32 flags;
    u32 color_key;
    s32 brightness;
    u32 contrast;
    u32 saturation;
    u32 gamma0, gamma1, gamma2, gamma3, gamma4, gamma5;
};
static_assert(__builtin_offsetof(drm_vyra_overlay_attrs, gamma0) == 20);
static_assert(sizeof(drm_vyra_overlay_attrs) == 44);

inline constexpr u32 VYRA_OVERLAY_UPDATE_ATTRS = 1u << 0;
inline constexpr u32 VYRA_OVERLAY_UPDATE_GAMMA = 1u << 1;
inline constexpr u32 VYRA_OVERLAY_DISABLE_DEST_COLORKEY = 1u << 2;

// The device's overlay (at most one).
struct video_overlay {
    vyra_device* device;
    intel_context* context;    // the render engine's kernel context
    intel_crtc* crtc;          // attached pipe, or null
    vyra_vma* vma;             // the shown image, with a reference
    vyra_vma* old_vma;         // the previous one until its flip completed
    frontbuffer_tracker* frontbuffer;
    bool active;
    bool pfit_active;
    u32 pfit_vscale_ratio;     // 12-bit fixed point
    u32 color_key : 24;
    u32 color_key_enabled : 1;
    s32 brightness;
    u32 contrast;
    u32 saturation;
    u32 old_xscale;
    u32 old_yscale;
    drm_vyra_gem_object* reg_object;
    u8* regs;                  // the register page, mapped
    u32 flip_addr;             // where the engine loads the page from
    vyra_active last_flip;
    void (*flip_complete)(video_overlay* overlay);
};

// At the end of display initialisation and at unload.
void intel_overlay_setup(vyra_device* dev);
void intel_overlay_cleanup(vyra_device* dev);
// The record's defaults over a register page that is mapped at regs and
// loaded from flip_addr, published in the device (set-up's last step):
// the page cleared, the filter coefficients and colour controls written.
void intel_overlay_publish(vyra_device* dev, video_overlay* overlay, intel_context* context, u8* regs,
                           u32 flip_addr);
// After a GPU reset: the overlay counts as off, the hardware is left alone.
void intel_overlay_reset(vyra_device* dev);

// Switches the overlay off (it also moves between CRTCs this way): 0 or a
// negative error.
[[nodiscard]] int intel_overlay_switch_off(video_overlay* overlay);

// VYRA_OVERLAY_PUT_IMAGE and VYRA_OVERLAY_ATTRS: the records are the
// ioctl layer's checked copies of the client's.
int intel_overlay_put_image_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int intel_overlay_attrs_ioctl(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
