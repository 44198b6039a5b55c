// Rectangle clipping, scaling, rotation and printing.
#include <drm/drm_print.h>
#include <drm/drm_rect.h>
#include <vantu/errno.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// Clips, scales, rotates and prints display rectangles held as x1, y1, x2 and y2 edges. Clipping a
// destination trims its source by the same share, so the pair keeps its ratio up to rounding. The
// scale limits of the helpers fit a source in 16.16 fixed point and a destination in whole pixels,
// which is why sources are compared with the destination shifted left by 16. Rotating and undoing
// it run the same two steps in opposite order. Rectangles are changed in place, and nothing is
// kept between calls.
constexpr const char* rect_label = "drivers/gpu/drm/drm_rect";

// The source size left when clip of the destination's d is cut off. Upscaling
// rounds up so that a clip never turns it into downscaling.
int clip_scaled(s64 src, s64 dst, s64 clip)
{
    if (dst == 0)
        return 0;
    // For a positive dst this keeps dst - clip from going below zero, so a cut larger than the
    // whole size leaves a source of 0 instead of wrapping in the unsigned product.
    if (clip > dst)
        clip = dst;
    u64 num = static_cast<u64>(src) * static_cast<u64>(dst - clip);
    u64 den = static_cast<u64>(dst);
    // Both roundings move the ratio toward 1:1. With src 100, dst 3 and clip 1 the product is 200,
    // and as 100 is below 3 << 16 the result is (200 + 2) / 3 = 67, not 66.
    if (src < (dst << 16))
        return static_cast<int>((num + den - 1) / den);
    return static_cast<int>(num / den);
}

int calc_scale(int src, int dst)
{
    if (src < 0 || dst < 0)
        return -EINVAL;
    if (dst == 0)
        return 0;
    // Downscaling rounds up so that a ratio just over a limit is not truncated to the limit: src
    // 196609 over dst 2 gives 98305, where plain division gives 98304. The 64-bit shift cannot
    // overflow.
    if (src > (static_cast<s64>(dst) << 16))
        return static_cast<int>((static_cast<s64>(src) + dst - 1) / dst);
    return src / dst;
}

int checked_scale(int src, int dst, int min, int max)
{
    if (src < 0 || dst < 0) {
        zuv_warn(rect_label, 138, taint_warn, nullptr);
        return -EINVAL;
    }
    int scale = calc_scale(src, dst);
    // An empty destination yields 0 without the range test, so it is accepted even when min is
    // above 0.
    if (dst == 0)
        return scale;
    if (scale < min || scale > max)
        return -ERANGE;
    return scale;
}

void reflect(drm_kms_rect* r, int width, int height, u32 rotation)
{
    if (rotation & DRM_MODE_REFLECT_X) {
        // The old x1 is saved because the next line overwrites it. With width 100 the span 10..30
        // becomes 70..90, so x1 stays below x2.
        int x1 = r->x1;
        r->x1 = width - r->x2;
        r->x2 = width - x1;
    }
    if (rotation & DRM_MODE_REFLECT_Y) {
        int y1 = r->y1;
        r->y1 = height - r->y2;
        r->y2 = height - y1;
    }
}

constexpr u32 rotate_mask = DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_180 | DRM_MODE_ROTATE_270;

}  // namespace

bool drm_rect_intersect_with(drm_kms_rect* r, const drm_kms_rect* clip)
{
    // Rectangles that do not meet leave r inverted: 0..10 against 20..30 gives x1 20 and x2 10. r
    // is overwritten in that case too.
    r->x1 = r->x1 > clip->x1 ? r->x1 : clip->x1;
    r->y1 = r->y1 > clip->y1 ? r->y1 : clip->y1;
    r->x2 = r->x2 < clip->x2 ? r->x2 : clip->x2;
    r->y2 = r->y2 < clip->y2 ? r->y2 : clip->y2;
    return drm_rect_visible(r);
}

bool drm_rect_clip_src_dst(drm_kms_rect* src, drm_kms_rect* dst, const drm_kms_rect* clip)
{
    // Each side works on the sizes the earlier sides left. Within a side the source must change
    // before the destination, because the ratio needs the destination size from before this cut.
    int diff = clip->x1 - dst->x1;
    if (diff > 0) {
        src->x1 = src->x2 - clip_scaled(drm_rect_width(src), drm_rect_width(dst), diff);
        dst->x1 += diff;
    }
    diff = clip->y1 - dst->y1;
    if (diff > 0) {
        src->y1 = src->y2 - clip_scaled(drm_rect_height(src), drm_rect_height(dst), diff);
        dst->y1 += diff;
    }
    diff = dst->x2 - clip->x2;
    if (diff > 0) {
        src->x2 = src->x1 + clip_scaled(drm_rect_width(src), drm_rect_width(dst), diff);
        dst->x2 -= diff;
    }
    diff = dst->y2 - clip->y2;
    if (diff > 0) {
        src->y2 = src->y1 + clip_scaled(drm_rect_height(src), drm_rect_height(dst), diff);
        dst->y2 -= diff;
    }
    return drm_rect_visible(dst);
}

int drm_rect_hscale_checked(const drm_kms_rect* src, const drm_kms_rect* dst, int min_hscale, int max_hscale)
{
    return checked_scale(drm_rect_width(src), drm_rect_width(dst), min_hscale, max_hscale);
}

int drm_rect_vscale_checked(const drm_kms_rect* src, const drm_kms_rect* dst, int min_vscale, int max_vscale)
{
    return checked_scale(drm_rect_height(src), drm_rect_height(dst), min_vscale, max_vscale);
}

void drm_rect_apply_rotation(drm_kms_rect* r, int width, int height, u32 rotation)
{
    // Reflection happens in the unrotated width by height space, so it comes before the turn, and
    // t must be copied after it.
    reflect(r, width, height, rotation);
    drm_kms_rect t = *r;
    switch (rotation & rotate_mask) {
    // In a 100 by 50 space, x 10..30 and y 5..15 become x 5..15 and y 70..90, now inside a 50 by
    // 100 space.
    case DRM_MODE_ROTATE_90:
        r->x1 = t.y1;
        r->x2 = t.y2;
        r->y1 = width - t.x2;
        r->y2 = width - t.x1;
        break;
    case DRM_MODE_ROTATE_180:
        reflect(r, width, height, DRM_MODE_REFLECT_X | DRM_MODE_REFLECT_Y);
        break;
    case DRM_MODE_ROTATE_270:
        r->x1 = height - t.y2;
        r->x2 = height - t.y1;
        r->y1 = t.x1;
        r->y2 = t.x2;
        break;
    default:
        break;
    }
}

void drm_rect_undo_rotation(drm_kms_rect* r, int width, int height, u32 rotation)
{
    drm_kms_rect t = *r;
    switch (rotation & rotate_mask) {
    // Takes the same unrotated width and height as the forward call. With 100 by 50, x 5..15 and y
    // 70..90 return to x 10..30 and y 5..15.
    case DRM_MODE_ROTATE_90:
        r->x1 = width - t.y2;
        r->x2 = width - t.y1;
        r->y1 = t.x1;
        r->y2 = t.x2;
        break;
    case DRM_MODE_ROTATE_180:
        reflect(r, width, height, DRM_MODE_REFLECT_X | DRM_MODE_REFLECT_Y);
        break;
    case DRM_MODE_ROTATE_270:
        r->x1 = t.y1;
        r->x2 = t.y2;
        r->y1 = height - t.x2;
        r->y2 = height - t.x1;
        break;
    default:
        break;
    }
    // Applied last because the forward call applied it first; a reflection is its own inverse.
    reflect(r, width, height, rotation);
}

void drm_rect_log(const char* prefix, const drm_kms_rect* r, bool fixed_point)
{
    if (!fixed_point) {
        drm_debug_print(DRM_DBG_CAT_KMS, "%s%dx%d%+d%+d\n", prefix, drm_rect_width(r), drm_rect_height(r), r->x1,
                        r->y1);
        return;
    }
    auto whole = [](int v) { return v >> 16; };
    // Turns the low 16 bits into millionths, as 15625 / 1024 equals 1000000 / 65536. A half,
    // 0x8000, gives 500000, and the largest product still fits 32 bits.
    auto frac = [](int v) { return ((static_cast<u32>(v) & 0xffff) * 15625) >> 10; };
    int w = drm_rect_width(r);
    int h = drm_rect_height(r);
    drm_debug_print(DRM_DBG_CAT_KMS, "%s%d.%06ux%d.%06u%+d.%06u%+d.%06u\n", prefix, whole(w), frac(w), whole(h),
                    frac(h), whole(r->x1), frac(r->x1), whole(r->y1), frac(r->y1));
}

}  // namespace vmod
