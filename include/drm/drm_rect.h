// Rectangles: clipping a destination against a clip rectangle while the
// matching source (16.16 fixed point) shrinks with it, scale factors with
// limits, rotation and reflection, and printing.
#pragma once

#include <drm/drm_modes.h>
#include <vantu/types.h>

namespace vmod {

struct drm_kms_rect {
    int x1, y1, x2, y2;
};

inline int drm_rect_width(const drm_kms_rect* r) { return r->x2 - r->x1; }
inline int drm_rect_height(const drm_kms_rect* r) { return r->y2 - r->y1; }
inline bool drm_rect_visible(const drm_kms_rect* r) { return drm_rect_width(r) > 0 && drm_rect_height(r) > 0; }

// r becomes its intersection with clip; true when that is not empty.
bool drm_rect_intersect_with(drm_kms_rect* r, const drm_kms_rect* clip);
// Clips dst to clip, cutting src by the same share; true when dst stays
// visible.
bool drm_rect_clip_src_dst(drm_kms_rect* src, drm_kms_rect* dst, const drm_kms_rect* clip);
// src / dst in 16.16, or -EINVAL (negative size) or -ERANGE (outside
// [min, max]).
int drm_rect_hscale_checked(const drm_kms_rect* src, const drm_kms_rect* dst, int min_hscale, int max_hscale);
int drm_rect_vscale_checked(const drm_kms_rect* src, const drm_kms_rect* dst, int min_vscale, int max_vscale);
// Into and out of the rotated frame (DRM_MODE_ROTATE_* and
// DRM_MODE_REFLECT_* bits) of a width x height area.
void drm_rect_apply_rotation(drm_kms_rect* r, int width, int height, u32 rotation);
void drm_rect_undo_rotation(drm_kms_rect* r, int width, int height, u32 rotation);
// A mode-setting debug line: size and origin, in 16.16 when fixed_point.
void drm_rect_log(const char* prefix, const drm_kms_rect* r, bool fixed_point);

}  // namespace vmod
