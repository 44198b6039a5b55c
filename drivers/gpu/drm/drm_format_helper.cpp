// Software conversion and copying of framebuffer rectangles.
#include <drm/drm_format_helper.h>

#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_rect.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Copies or converts a clip rectangle of a mapped framebuffer into a destination buffer, one line
// at a time. The clip selects source pixels only: its top left pixel lands at the very start of
// dst. Conversions share fmt_convert_lines, which walks both sides with their own pitches and
// calls a per-line function, while plain copies use memcpy directly. The blit functions pick a
// copy or a conversion from the two formats. Only the first plane is read, and the clip must lie
// inside the framebuffer.
u32 fmt_cpp(const drm_kms_framebuffer* fb) { return fb->format->block_bytes[0]; }

// Address of the clip's first pixel. With a pitch of 100, 4 bytes per pixel, y1 = 2 and x1 = 3, it
// is vaddr + 200 + 12. The casts to usize require that x1 and y1 are not negative.
const u8* fmt_src_start(const void* vaddr, const drm_kms_framebuffer* fb, const drm_kms_rect* clip)
{
    return static_cast<const u8*>(vaddr) + static_cast<usize>(clip->y1) * fb->pitches[0] +
           static_cast<usize>(clip->x1) * fmt_cpp(fb);
}

// Runs convert(dst line, source line, pixels) for each line of the clip;
// the source line goes through a buffer first unless direct.
template <typename Convert>
int fmt_convert_lines(u8* dst, u32 dst_pitch, const void* vaddr, const drm_kms_framebuffer* fb,
                      const drm_kms_rect* clip, bool direct, Convert convert)
{
    const u32 pixels = static_cast<u32>(drm_rect_width(clip));
    const usize line_bytes = static_cast<usize>(pixels) * fmt_cpp(fb);
    const u8* src = fmt_src_start(vaddr, fb, clip);
    void* line = nullptr;
    // The copy reads each source line once, in one go, and gives convert an aligned line whatever
    // the alignment of vaddr. The allocation may sleep, so callers that do not pass direct must be
    // able to.
    if (!direct) {
        line = kmalloc(line_bytes, ALLOC_KERNEL);
        if (!line)
            return -ENOMEM;
    }
    for (int y = clip->y1; y < clip->y2; y++) {
        const void* from = src;
        if (line) {
            memcpy(line, src, line_bytes);
            from = line;
        }
        convert(dst, from, pixels);
        // The pitches advance separately, as the source steps over whole framebuffer lines and the
        // destination may hold just the clip.
        src += fb->pitches[0];
        dst += dst_pitch;
    }
    kfree(line);
    return 0;
}

// Goes through memcpy because p may have any alignment, which a plain u32 read does not allow.
u32 fmt_load32(const void* p)
{
    u32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

void fmt_store16(void* p, u16 v) { memcpy(p, &v, sizeof(v)); }

// Writes 3 bytes per pixel and drops the top byte: 0x00112233 becomes 0x33, 0x22, 0x11 in memory.
void fmt_line_to_rgb888(u8* dst, const void* src, u32 pixels)
{
    const u8* s = static_cast<const u8*>(src);
    for (u32 x = 0; x < pixels; x++) {
        u32 px = fmt_load32(s + 4 * x);
        dst[3 * x + 0] = static_cast<u8>(px);        // blue
        dst[3 * x + 1] = static_cast<u8>(px >> 8);   // green
        dst[3 * x + 2] = static_cast<u8>(px >> 16);  // red
    }
}

void fmt_line_to_gray8(u8* dst, const void* src, u32 pixels)
{
    const u8* s = static_cast<const u8*>(src);
    for (u32 x = 0; x < pixels; x++) {
        u32 px = fmt_load32(s + 4 * x);
        u32 r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
        // The weights add up to 10, so white gives 2550 / 10 = 255 and the result fits a byte.
        // Pure red gives 765 / 10 = 76.
        dst[x] = static_cast<u8>((3 * r + 6 * g + b) / 10);
    }
}

// Treats ARGB8888 as XRGB8888, since both have the same layout apart from the meaning of the top
// byte. Any other format matches only itself.
bool fmt_same_kind(u32 a, u32 b)
{
    auto kind = [](u32 f) { return f == DRM_FORMAT_ARGB8888 ? DRM_FORMAT_XRGB8888 : f; };
    return kind(a) == kind(b);
}

}  // namespace

// Copies without converting or allocating, so it cannot fail. The top byte of an ARGB8888 or
// XRGB8888 pixel arrives as it was.
void drm_fmt_copy_clip_to_dst(void* dst, u32 dst_pitch, const void* vaddr, const drm_kms_framebuffer* fb,
                              const drm_kms_rect* clip)
{
    const usize line_bytes = static_cast<usize>(drm_rect_width(clip)) * fmt_cpp(fb);
    const u8* src = fmt_src_start(vaddr, fb, clip);
    u8* out = static_cast<u8*>(dst);
    for (int y = clip->y1; y < clip->y2; y++) {
        memcpy(out, src, line_bytes);
        src += fb->pitches[0];
        out += dst_pitch;
    }
}

// Packs the lines with no gap: the destination pitch is the clip width in bytes.
void drm_fmt_copy_clip(void* dst, const void* vaddr, const drm_kms_framebuffer* fb, const drm_kms_rect* clip)
{
    drm_fmt_copy_clip_to_dst(dst, static_cast<u32>(drm_rect_width(clip)) * fmt_cpp(fb), vaddr, fb, clip);
}

// Reverses the bytes within each pixel and packs the lines tightly. When cached is set the source
// is read in place, otherwise through the line buffer; pixel sizes other than 2 and 4 bytes give
// -EINVAL.
int drm_fmt_swap_bytes(void* dst, const void* vaddr, const drm_kms_framebuffer* fb, const drm_kms_rect* clip,
                       bool cached)
{
    const u32 cpp = fmt_cpp(fb);
    if (WARN_ONCE(cpp != 2 && cpp != 4, "Unsupported pixel size: %u\n", cpp))
        return -EINVAL;
    const u32 dst_pitch = static_cast<u32>(drm_rect_width(clip)) * cpp;
    return fmt_convert_lines(static_cast<u8*>(dst), dst_pitch, vaddr, fb, clip, cached,
                             [cpp](u8* out, const void* src, u32 pixels) {
                                 const u8* s = static_cast<const u8*>(src);
                                 for (u32 x = 0; x < pixels; x++) {
                                     if (cpp == 4) {
                                         // 0x11223344 becomes 0x44332211; in the 2-byte branch
                                         // 0x1234 becomes 0x3412.
                                         u32 v = __builtin_bswap32(fmt_load32(s + 4 * x));
                                         memcpy(out + 4 * x, &v, 4);
                                     } else {
                                         u16 v;
                                         memcpy(&v, s + 2 * x, 2);
                                         fmt_store16(out + 2 * x, __builtin_bswap16(v));
                                     }
                                 }
                             });
}

// Accesses both lines through typed pointers, so src must be aligned for u32 and dst for u16.
// Callers with other buffers have to go through aligned copies, as
// drm_fmt_xrgb8888_to_rgb565_to_dst does.
void drm_fmt_xrgb8888_line_to_rgb565(u16* dst, const u32* src, u32 pixels, bool swap)
{
    for (u32 x = 0; x < pixels; x++) {
        u32 px = src[x];
        // Keeps the top 5, 6 and 5 bits of red, green and blue. 0x00ff8040 gives 31, 32 and 8,
        // packed as 0xfc08, or 0x08fc when swapped.
        u16 v = static_cast<u16>(((px >> 19) & 0x1f) << 11 | ((px >> 10) & 0x3f) << 5 | ((px >> 3) & 0x1f));
        dst[x] = swap ? __builtin_bswap16(v) : v;
    }
}

int drm_fmt_xrgb8888_to_rgb565_to_dst(void* dst, u32 dst_pitch, const void* vaddr, const drm_kms_framebuffer* fb,
                                      const drm_kms_rect* clip, bool swap)
{
    const u32 pixels = static_cast<u32>(drm_rect_width(clip));
    // The destination line may sit at any alignment: convert into a
    // buffer of its own, then copy.
    auto* out_line = static_cast<u16*>(kmalloc(static_cast<usize>(pixels) * 2, ALLOC_KERNEL));
    if (!out_line)
        return -ENOMEM;
    // Passing false for direct keeps the source aligned for the u32 reads. A failed line buffer
    // comes back in ret, so out_line is freed on that path too.
    int ret = fmt_convert_lines(static_cast<u8*>(dst), dst_pitch, vaddr, fb, clip, false,
                                [out_line, swap](u8* out, const void* src, u32 n) {
                                    drm_fmt_xrgb8888_line_to_rgb565(out_line, static_cast<const u32*>(src), n, swap);
                                    memcpy(out, out_line, static_cast<usize>(n) * 2);
                                });
    kfree(out_line);
    return ret;
}

int drm_fmt_xrgb8888_to_rgb565(void* dst, const void* vaddr, const drm_kms_framebuffer* fb,
                               const drm_kms_rect* clip, bool swap)
{
    return drm_fmt_xrgb8888_to_rgb565_to_dst(dst, static_cast<u32>(drm_rect_width(clip)) * 2, vaddr, fb, clip, swap);
}

int drm_fmt_xrgb8888_to_rgb888_to_dst(void* dst, u32 dst_pitch, const void* vaddr, const drm_kms_framebuffer* fb,
                                      const drm_kms_rect* clip)
{
    return fmt_convert_lines(static_cast<u8*>(dst), dst_pitch, vaddr, fb, clip, false, fmt_line_to_rgb888);
}

int drm_fmt_xrgb8888_to_gray8(void* dst, const void* vaddr, const drm_kms_framebuffer* fb, const drm_kms_rect* clip)
{
    // Checks the exact format: ARGB8888 is refused as well, although the blit functions treat it
    // like XRGB8888 for copies.
    if (WARN_ON(fb->format->fourcc != DRM_FORMAT_XRGB8888))
        return -EINVAL;
    return fmt_convert_lines(static_cast<u8*>(dst), static_cast<u32>(drm_rect_width(clip)), vaddr, fb, clip, false,
                             fmt_line_to_gray8);
}

// Picks the work from the two formats: the same kind is copied, XRGB8888 can become RGB565 or
// RGB888, and any other pair gives -EINVAL with dst untouched. An ARGB8888 source is therefore
// only ever copied.
int drm_fmt_blit_rect_to_dst(void* dst, u32 dst_pitch, u32 dst_format, const void* vaddr,
                             const drm_kms_framebuffer* fb, const drm_kms_rect* clip)
{
    const u32 src_format = fb->format->fourcc;
    if (fmt_same_kind(src_format, dst_format)) {
        drm_fmt_copy_clip_to_dst(dst, dst_pitch, vaddr, fb, clip);
        return 0;
    }
    if (src_format == DRM_FORMAT_XRGB8888 && dst_format == DRM_FORMAT_RGB565)
        return drm_fmt_xrgb8888_to_rgb565_to_dst(dst, dst_pitch, vaddr, fb, clip, false);
    if (src_format == DRM_FORMAT_XRGB8888 && dst_format == DRM_FORMAT_RGB888)
        return drm_fmt_xrgb8888_to_rgb888_to_dst(dst, dst_pitch, vaddr, fb, clip);
    return -EINVAL;
}

int drm_fmt_blit_to_dst(void* dst, u32 dst_pitch, u32 dst_format, const void* vaddr, const drm_kms_framebuffer* fb)
{
    const drm_kms_rect all = {0, 0, static_cast<int>(fb->width), static_cast<int>(fb->height)};
    return drm_fmt_blit_rect_to_dst(dst, dst_pitch, dst_format, vaddr, fb, &all);
}

}  // namespace vmod
