// Plane damage: the framebuffer dirty hook that turns clip rectangles into
// plane damage, and the iterator that yields what changed of a plane's
// source, in whole framebuffer pixels.
#pragma once

#include <drm/drm_rect.h>
#include <vantu/types.h>

namespace vmod {

struct drm_clip_rect;
struct drm_file_priv;
struct drm_kms_framebuffer;
struct drm_kms_plane_state;
struct drm_mode_rect;

struct drm_damage_iter {
    drm_kms_rect plane_src;  // whole pixels: start rounded down, end up
    const drm_mode_rect* clips;
    u32 num_clips;
    u32 curr_clip;
    bool full_update;
};

// Nothing to yield without a new state, or when it has no CRTC, no
// framebuffer or is not visible. Without clips, or when the source moved
// since old_state, the whole source once.
void drm_damage_iter_setup(drm_damage_iter* iter, const drm_kms_plane_state* old_state,
                           const drm_kms_plane_state* new_state);
// The next damaged rectangle inside the source; false when done.
bool drm_damage_iter_next_rect(drm_damage_iter* iter, drm_kms_rect* rect);
// The bounding box of all damage; false when there is none.
bool drm_damage_merge(const drm_kms_plane_state* old_state, const drm_kms_plane_state* new_state,
                      drm_kms_rect* rect);

// The dirty hook: the clips (every second one with the annotate-copy flag)
// become the damage of every plane that shows fb, committed blocking.
[[nodiscard]] int drm_atomic_helper_fb_dirty(drm_kms_framebuffer* fb, drm_file_priv* file, u32 flags, u32 color,
                                             drm_clip_rect* clips, u32 num_clips);

}  // namespace vmod
