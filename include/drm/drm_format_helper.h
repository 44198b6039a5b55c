// Software conversion and copying of framebuffer rectangles: for drivers
// whose scan-out buffer differs from what clients draw into. Clips are in
// framebuffer pixels; source lines advance by the framebuffer's pitch 0.
// The converting forms read each source line once, into a line buffer,
// before they convert it (reads from write-combined memory are slow); they
// return 0 or -ENOMEM when that buffer cannot be had.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_kms_framebuffer;
struct drm_kms_rect;

// Copies the clip, packed (destination pitch: clip width times bytes per
// pixel) or with the given destination pitch.
void drm_fmt_copy_clip(void* dst, const void* vaddr, const drm_kms_framebuffer* fb, const drm_kms_rect* clip);
void drm_fmt_copy_clip_to_dst(void* dst, u32 dst_pitch, const void* vaddr, const drm_kms_framebuffer* fb,
                              const drm_kms_rect* clip);
// Byte-swaps 2- and 4-byte pixels (others warn once and copy nothing); a
// cached source skips the line buffer.
[[nodiscard]] int drm_fmt_swap_bytes(void* dst, const void* vaddr, const drm_kms_framebuffer* fb,
                                     const drm_kms_rect* clip, bool cached);
// XRGB8888 to RGB565, optionally byte-swapped.
void drm_fmt_xrgb8888_line_to_rgb565(u16* dst, const u32* src, u32 pixels, bool swap);
[[nodiscard]] int drm_fmt_xrgb8888_to_rgb565(void* dst, const void* vaddr, const drm_kms_framebuffer* fb,
                                             const drm_kms_rect* clip, bool swap);
[[nodiscard]] int drm_fmt_xrgb8888_to_rgb565_to_dst(void* dst, u32 dst_pitch, const void* vaddr,
                                                    const drm_kms_framebuffer* fb, const drm_kms_rect* clip,
                                                    bool swap);
// XRGB8888 to RGB888 (blue, green, red bytes).
[[nodiscard]] int drm_fmt_xrgb8888_to_rgb888_to_dst(void* dst, u32 dst_pitch, const void* vaddr,
                                                    const drm_kms_framebuffer* fb, const drm_kms_rect* clip);
// XRGB8888 to 8-bit grey, (3 red + 6 green + blue) / 10, packed; another
// source format warns and converts nothing.
[[nodiscard]] int drm_fmt_xrgb8888_to_gray8(void* dst, const void* vaddr, const drm_kms_framebuffer* fb,
                                            const drm_kms_rect* clip);
// The clip into a destination of dst_format: a copy for the same format
// (ARGB8888 and XRGB8888 count as one), a conversion from XRGB8888 into
// RGB565 or RGB888; -EINVAL for anything else.
[[nodiscard]] int drm_fmt_blit_rect_to_dst(void* dst, u32 dst_pitch, u32 dst_format, const void* vaddr,
                                           const drm_kms_framebuffer* fb, const drm_kms_rect* clip);
// The whole framebuffer.
[[nodiscard]] int drm_fmt_blit_to_dst(void* dst, u32 dst_pitch, u32 dst_format, const void* vaddr,
                                      const drm_kms_framebuffer* fb);

}  // namespace vmod
