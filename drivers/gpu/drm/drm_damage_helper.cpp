// Plane damage.
#include <drm/drm_damage_helper.h>

#include <drm/drm_atomic.h>
#include <drm/drm_device.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_plane.h>
#include <drm/drm_property.h>
#include <vantu/errno.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Turns frame buffer damage into plane updates and plane updates back into rectangles. The dirty
// call packs the caller's clips into one property blob, hangs it on the planes that show the frame
// buffer and commits. On the other side, a driver sets up an iterator from the old and new plane
// state and draws rectangles from it until it returns false, or asks for their bounding box in one
// call. The iterator falls back to the whole visible source whenever the clips cannot be relied
// on.
bool damage_src_equal(const drm_kms_rect& a, const drm_kms_rect& b)
{
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

// A 16.16 coordinate to whole pixels, rounding the fraction up.
int damage_round_up(int fixed) { return (fixed >> 16) + ((fixed & 0xffff) ? 1 : 0); }

// Replaces the damage of every plane that shows fb by blob, and commits.
int damage_commit_planes(drm_kms_atomic_state* state, drm_kms_framebuffer* fb, drm_kms_blob* blob)
{
    // An error from taking a lock, fetching a state or committing goes back unchanged, so the
    // backoff helper that called this can tell a lock conflict from other failures.
    drm_dev* dev = fb->dev;
    for (drm_kms_plane* plane : drm_list_entries(&dev->mode_config.plane_list, &drm_kms_plane::head)) {
        // plane->state may only be looked at under the plane's lock. A plane showing something
        // else is unlocked at once, so it is not held through the commit.
        int ret = drm_modeset_take_lock(&plane->mutex, state->acquire_ctx);
        if (ret)
            return ret;
        if (plane->state->fb != fb) {
            drm_modeset_release_lock(&plane->mutex);
            continue;
        }
        drm_kms_plane_state* plane_state = drm_atomic_fetch_plane_state(state, plane);
        if (IS_ERR(plane_state))
            return static_cast<int>(PTR_ERR(plane_state));
        (void)drm_property_blob_swap(&plane_state->damage_clips_blob, blob);
    }
    return drm_atomic_commit_blocking(state);
}

}  // namespace

void drm_damage_iter_setup(drm_damage_iter* iter, const drm_kms_plane_state* old_state,
                           const drm_kms_plane_state* new_state)
{
    memset(iter, 0, sizeof(*iter));
    // The iterator is already zeroed here, so a plane that shows nothing yields no rectangles at
    // all, not even a full update.
    if (!new_state || !new_state->crtc || !new_state->fb || !new_state->visible)
        return;
    // The checked accessor warns for planes without the property: only ask
    // it when damage is there.
    iter->clips = new_state->damage_clips_blob ? drm_plane_damage_clips(new_state) : nullptr;
    iter->num_clips = drm_plane_damage_clip_count(new_state);
    // Source coordinates are 16.16 fixed point. The start is rounded down and the end up, so
    // partly covered pixels count: 1.5 to 2.25 becomes 1 to 3.
    iter->plane_src.x1 = new_state->src.x1 >> 16;
    iter->plane_src.y1 = new_state->src.y1 >> 16;
    iter->plane_src.x2 = damage_round_up(new_state->src.x2);
    iter->plane_src.y2 = damage_round_up(new_state->src.y2);
    // Without a previous state there is nothing the clips are relative to.
    if (!iter->clips || !old_state || !damage_src_equal(new_state->src, old_state->src)) {
        iter->clips = nullptr;
        iter->num_clips = 0;
        iter->full_update = true;
    }
}

bool drm_damage_iter_next_rect(drm_damage_iter* iter, drm_kms_rect* rect)
{
    // A full update is handed out once. Clearing the flag, with num_clips at zero, makes the next
    // call return false.
    if (iter->full_update) {
        *rect = iter->plane_src;
        iter->full_update = false;
        return true;
    }
    while (iter->curr_clip < iter->num_clips) {
        const drm_mode_rect& clip = iter->clips[iter->curr_clip++];
        *rect = {clip.x1, clip.y1, clip.x2, clip.y2};
        // Clips are cut to the visible source, and one lying wholly outside is skipped rather than
        // returned empty.
        if (drm_rect_intersect_with(rect, &iter->plane_src))
            return true;
    }
    return false;
}

bool drm_damage_merge(const drm_kms_plane_state* old_state, const drm_kms_plane_state* new_state,
                      drm_kms_rect* rect)
{
    // Starting from an inverted box lets the first clip replace all four edges. If nothing is
    // damaged the box stays inverted, so rect is only meaningful when the result is true.
    rect->x1 = 0x7fffffff;
    rect->y1 = 0x7fffffff;
    rect->x2 = 0;
    rect->y2 = 0;
    drm_damage_iter iter;
    drm_damage_iter_setup(&iter, old_state, new_state);
    drm_kms_rect clip;
    bool any = false;
    while (drm_damage_iter_next_rect(&iter, &clip)) {
        rect->x1 = clip.x1 < rect->x1 ? clip.x1 : rect->x1;
        rect->y1 = clip.y1 < rect->y1 ? clip.y1 : rect->y1;
        rect->x2 = clip.x2 > rect->x2 ? clip.x2 : rect->x2;
        rect->y2 = clip.y2 > rect->y2 ? clip.y2 : rect->y2;
        any = true;
    }
    return any;
}

int drm_atomic_helper_fb_dirty(drm_kms_framebuffer* fb, drm_file_priv* file, u32 flags, u32, drm_clip_rect* clips,
                               u32 num_clips)
{
    drm_kms_blob* blob = nullptr;
    drm_mode_rect* rects = nullptr;
    if (clips && num_clips) {
        u32 step = 1;
        // Annotated clips come in pairs and the first of each pair is kept: six clips give three
        // rectangles, from entries 0, 2 and 4.
        if (flags & DRM_MODE_FB_DIRTY_ANNOTATE_COPY) {
            num_clips /= 2;
            step = 2;
        }
        usize bytes;
        if (__builtin_mul_overflow(static_cast<usize>(num_clips), sizeof(drm_mode_rect), &bytes))
            return -EINVAL;
        rects = static_cast<drm_mode_rect*>(kmalloc(bytes, ALLOC_KERNEL));
        if (!rects)
            return -ENOMEM;
        for (u32 i = 0; i < num_clips; i++) {
            const drm_clip_rect& c = clips[i * step];
            rects[i] = {c.x1, c.y1, c.x2, c.y2};
        }
        // Halving a single annotated clip leaves none. The blob then stays null, which the
        // iterator treats as damage to the whole plane.
        if (num_clips) {
            blob = drm_property_blob_new(fb->dev, bytes, rects);
            if (IS_ERR(blob)) {
                kfree(rects);
                return static_cast<int>(PTR_ERR(blob));
            }
        }
    }

    // With a file the lock waits can be interrupted by a signal; callers without one wait
    // uninterruptibly.
    const u32 ctx_flags = file ? DRM_MODESET_ACQUIRE_INTERRUPTIBLE : 0;
    int ret = drm_atomic_run_with_backoff(fb->dev, ctx_flags, [&](drm_kms_atomic_state* state) {
        return damage_commit_planes(state, fb, blob);
    });
    // Drops the reference held since creation, after the last attempt to commit has finished with
    // the blob.
    if (blob)
        drm_property_blob_unref(blob);
    kfree(rects);
    return ret;
}

}  // namespace vmod
