// Framebuffers: request checks, registration, per-client lists, removal
// and the framebuffer requests.
#include <drm/drm_atomic.h>
#include <drm/drm_auth.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_gem.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/string.h>
#include <vantu/uaccess.h>
#include <vantu/workqueue.h>

namespace vmod {

namespace {

// Checks framebuffer requests, has the driver create the framebuffers, tracks them and takes them
// out of use. Each one sits on the device list under fb_lock, and one made by a client also sits
// on that file's list under fbs_lock, which holds the creation reference. Lookups by id add a
// reference that the caller drops. Removal unlinks the framebuffer from the file list first; a
// count still above 1 then means something else uses it, so a worker turns off the planes showing
// it before dropping the list's reference.
constexpr u32 u32_limit = 0xffffffffu;

#define fb_dbg(...) drm_debug_print(DRM_DBG_CAT_KMS, __VA_ARGS__)

// The per-plane checks of step 7; 0 or the error.
int check_format_plane(const drm_kms_fb_cmd* r, const drm_kms_format_info* info, int i)
{
    u32 width = r->width;
    u32 height = r->height;
    // Later planes are subsampled and round up: a width of 1921 with h_subsample 2 gives 961, so
    // the odd last column keeps its chroma.
    if (i > 0) {
        width = (width + info->h_subsample - 1) / info->h_subsample;
        height = (height + info->v_subsample - 1) / info->v_subsample;
    }
    u64 min_pitch = drm_format_min_pitch(info, i, width);

    // Formats with 0 bytes per block have no linear layout. DRM_FORMAT_MOD_LINEAR is 0, so a
    // request that leaves the modifier unset is refused here too.
    if (!info->block_bytes[i] && r->modifier[i] == DRM_FORMAT_MOD_LINEAR) {
        fb_dbg("Format requires non-linear modifier for plane %d\n", i);
        return -EINVAL;
    }
    if (!r->handles[i]) {
        fb_dbg("no buffer object handle for plane %d\n", i);
        return -EINVAL;
    }
    // Pitches are 32-bit, so no pitch could satisfy a larger minimum.
    if (min_pitch > u32_limit)
        return -ERANGE;
    // The end of the plane must fit in 32 bits. The 64-bit sum cannot wrap: 65536 lines of 65536
    // bytes give 2^32 and fail, while 1080 lines of 7680 give 8294400 and pass.
    if (static_cast<u64>(height) * r->pitches[i] + r->offsets[i] > u32_limit)
        return -ERANGE;
    if (info->block_bytes[i] && r->pitches[i] < min_pitch) {
        fb_dbg("bad pitch %u for plane %d\n", r->pitches[i], i);
        return -EINVAL;
    }
    if (r->modifier[i] && !(r->flags & DRM_MODE_FB_MODIFIERS)) {
        fb_dbg("bad fb modifier %llu for plane %d\n", static_cast<unsigned long long>(r->modifier[i]), i);
        return -EINVAL;
    }
    // All planes must share the modifier of plane 0, since a framebuffer stores a single one.
    if ((r->flags & DRM_MODE_FB_MODIFIERS) && r->modifier[i] != r->modifier[0]) {
        fb_dbg("bad fb modifier %llu for plane %d\n", static_cast<unsigned long long>(r->modifier[i]), i);
        return -EINVAL;
    }
    // The sizes tested are those of this plane. With 2 by 2 subsampling the second plane is half
    // as large, so the whole width must be a multiple of 256 and the height of 64: width 1920
    // passes for plane 0 but fails for plane 1, where 960 % 128 is 64.
    if (r->modifier[i] == DRM_FORMAT_MOD_TILE_64X32 &&
        (r->pixel_format != DRM_FORMAT_NV12 || width % 128 || height % 32 || r->pitches[i] % 128)) {
        fb_dbg("bad modifier data for plane %d\n", i);
        return -EINVAL;
    }
    return 0;
}

// Returns 0 or the error of the first check that fails. Flags, size and format come before the
// plane checks, which depend on a known format.
int check_fb_cmd(drm_dev* dev, const drm_kms_fb_cmd* r)
{
    mode_config* config = &dev->mode_config;
    if (r->flags & ~(DRM_MODE_FB_INTERLACED | DRM_MODE_FB_MODIFIERS)) {
        fb_dbg("bad framebuffer flags 0x%08x\n", r->flags);
        return -EINVAL;
    }
    // Compared as the client's signed view, so a huge width fails too.
    if (static_cast<s64>(r->width) < config->min_width || static_cast<s64>(r->width) > config->max_width) {
        fb_dbg("bad framebuffer width %d, should be >= %d && <= %d\n", static_cast<int>(r->width),
               config->min_width, config->max_width);
        return -EINVAL;
    }
    if (static_cast<s64>(r->height) < config->min_height || static_cast<s64>(r->height) > config->max_height) {
        fb_dbg("bad framebuffer height %d, should be >= %d && <= %d\n", static_cast<int>(r->height),
               config->min_height, config->max_height);
        return -EINVAL;
    }
    if ((r->flags & DRM_MODE_FB_MODIFIERS) && !config->allow_fb_modifiers) {
        fb_dbg("driver does not support fb modifiers\n");
        return -EINVAL;
    }
    // Looks the code up quietly first, because drm_fb_cmd_format_info below can warn and a client
    // must not be able to trigger that with a made-up code. A code missing from the table is
    // refused even if the driver would describe it.
    if (!drm_fourcc_lookup(r->pixel_format)) {
        fb_dbg("bad framebuffer format %p4cc\n", &r->pixel_format);
        return -EINVAL;
    }
    // The range check above lets 0 through when the device's minimum is 0.
    if (r->width == 0) {
        fb_dbg("bad framebuffer width %u\n", r->width);
        return -EINVAL;
    }
    if (r->height == 0) {
        fb_dbg("bad framebuffer height %u\n", r->height);
        return -EINVAL;
    }
    const drm_kms_format_info* info = drm_fb_cmd_format_info(dev, r);
    if (!info)
        return -EINVAL;
    for (int i = 0; i < info->plane_count; i++) {
        int ret = check_format_plane(r, info, i);
        if (ret)
            return ret;
    }
    // The request has four plane slots. A modifier in an unused slot is always refused; handles,
    // pitches and offsets there are checked only when the client sets DRM_MODE_FB_MODIFIERS, and
    // are otherwise ignored.
    for (int i = info->plane_count; i < 4; i++) {
        if (r->modifier[i]) {
            fb_dbg("non-zero modifier for unused plane %d\n", i);
            return -EINVAL;
        }
        if (!(r->flags & DRM_MODE_FB_MODIFIERS))
            continue;
        if (r->handles[i]) {
            fb_dbg("buffer object handle for unused plane %d\n", i);
            return -EINVAL;
        }
        if (r->pitches[i]) {
            fb_dbg("non-zero pitch for unused plane %d\n", i);
            return -EINVAL;
        }
        if (r->offsets[i]) {
            fb_dbg("non-zero offset for unused plane %d\n", i);
            return -EINVAL;
        }
    }
    return 0;
}

// Release function that drm_framebuffer_setup registers for the object's reference count. The id
// is retired before the driver's destroy runs, so no lookup can reach an object being torn down;
// fb must not be used after destroy.
void framebuffer_free(drm_kms_object* obj)
{
    drm_kms_framebuffer* fb = container_of(obj, &drm_kms_framebuffer::base);
    drm_mode_object_retire(fb->dev, obj);
    fb->funcs->destroy(fb);
}

// Takes every framebuffer on the list out of use; runs on the system
// queue, so a client's own locks are not held while it takes them all.
struct fb_remove_work {
    // Lives on the stack of remove_fbs_and_wait.
    work_item work;
    list_head fbs;
};

void remove_fbs_work(work_item* w)
{
    auto* arg = container_of(w, &fb_remove_work::work);
    while (!list_empty(&arg->fbs)) {
        drm_kms_framebuffer* fb = list_entry(arg->fbs.next, &drm_kms_framebuffer::filp_head);
        // Unlinked before the withdrawal, which warns if fb is still on a list and may free it.
        // The reference the file list held passes to drm_framebuffer_withdraw.
        list_del_init(&fb->filp_head);
        fb_dbg("Removing [FB:%d] from all active usage due to RMFB ioctl\n", fb->base.id);
        drm_framebuffer_withdraw(fb);
    }
}

// Empties the caller's list and returns once the worker has withdrawn each entry. The worker takes
// the modeset locks, so the caller must not hold them, or the wait would never end.
void remove_fbs_and_wait(list_head* fbs)
{
    fb_remove_work arg;
    list_init(&arg.fbs);
    list_splice_init(fbs, &arg.fbs);
    work_item_setup(&arg.work, remove_fbs_work);
    queue_work_item(-1, system_wq, &arg.work);
    // Needed before returning: arg is on this stack and the worker reads it until it finishes.
    flush_work(&arg.work);
}

// The framebuffer a query names, with a reference.
int lookup_for_request(drm_dev* dev, drm_file_priv* file, u32 id, drm_kms_framebuffer** fb)
{
    // On 0 the caller must drop the reference with drm_framebuffer_unref; on an error there is
    // nothing to drop.
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    *fb = drm_framebuffer_find_by_id(dev, file, id);
    return *fb ? 0 : -ENOENT;
}

// Prints a 16.16 fixed-point value with six decimals. The fraction times 1000000 / 65536 is
// reduced to 15625 / 1024, which keeps the product within 32 bits: 0x18000 gives 1 and 32768 *
// 15625 >> 10 = 500000, printed as 1.500000.
void print_fraction(char* buf, usize size, u32 v)
{
    str_printf(buf, size, "%u.%06u", v >> 16, ((v & 0xffff) * 15625) >> 10);
}

}  // namespace

// Checks the request before the driver sees it. Failures come back as error pointers, so callers
// test with IS_ERR and not for null; a device without fb_create gives -EOPNOTSUPP.
drm_kms_framebuffer* drm_framebuffer_create_checked(drm_dev* dev, const drm_kms_fb_cmd* cmd, drm_file_priv* file)
{
    int ret = check_fb_cmd(dev, cmd);
    if (ret)
        return ERR_PTR<drm_kms_framebuffer>(ret);
    const drm_kms_config_funcs* funcs = dev->mode_config.funcs;
    drm_kms_framebuffer* fb = funcs && funcs->fb_create ? funcs->fb_create(dev, file, cmd)
                                                        : ERR_PTR<drm_kms_framebuffer>(-EOPNOTSUPP);
    if (IS_ERR(fb))
        fb_dbg("could not create framebuffer\n");
    return fb;
}

int drm_framebuffer_add_for_file(drm_dev* dev, drm_kms_fb_cmd* cmd, drm_file_priv* file)
{
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    drm_kms_framebuffer* fb = drm_framebuffer_create_checked(dev, cmd, file);
    if (IS_ERR(fb))
        return static_cast<int>(PTR_ERR(fb));
    fb_dbg("[FB:%d]\n", fb->base.id);
    // The id is read before fb goes on the list. From then on the list owns the reference, and
    // another thread of the client may remove fb and free it.
    cmd->fb_id = fb->base.id;
    mutex_guard guard(&file->fbs_lock);
    list_add(&fb->filp_head, &file->fbs);
    return 0;
}

int drm_framebuffer_add_legacy(drm_dev* dev, drm_kms_fb_legacy_cmd* legacy, drm_file_priv* file)
{
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    // Starts all zero, so the request has no flags, no modifiers and nothing in the unused planes,
    // as check_fb_cmd expects. The legacy formats have a single plane.
    drm_kms_fb_cmd r{};
    r.pixel_format = drm_device_legacy_fourcc(dev, legacy->bpp, legacy->depth);
    if (!r.pixel_format) {
        fb_dbg("bad {bpp:%d, depth:%d}\n", legacy->bpp, legacy->depth);
        return -EINVAL;
    }
    r.width = legacy->width;
    r.height = legacy->height;
    r.pitches[0] = legacy->pitch;
    r.handles[0] = legacy->handle;
    int ret = drm_framebuffer_add_for_file(dev, &r, file);
    if (ret)
        return ret;
    legacy->fb_id = r.fb_id;
    return 0;
}

// Called by a driver on a framebuffer whose dev and format it has already filled in. After success
// the framebuffer is counted, listed on the device and can be found by id; after an error it is on
// no device list.
int drm_framebuffer_setup(drm_dev* dev, drm_kms_framebuffer* fb, const drm_kms_framebuffer_funcs* funcs)
{
    if (WARN_ON_ONCE(fb->dev != dev || !fb->format))
        return -EINVAL;
    list_init(&fb->filp_head);
    fb->funcs = funcs;
    // Keeps the name of the creating task for drm_framebuffer_describe.
    str_printf(fb->comm, sizeof fb->comm, "%s", zuv_current_task()->comm);
    int ret = drm_mode_object_new_counted(dev, &fb->base, DRM_MODE_OBJECT_FB, false, framebuffer_free);
    if (ret)
        return ret;
    {
        mutex_guard guard(&dev->mode_config.fb_lock);
        dev->mode_config.num_fb++;
        list_add(&fb->head, &dev->mode_config.fb_list);
    }
    // Published last, when funcs, the count and the device list are in place, so a lookup by id
    // meets a complete framebuffer.
    drm_mode_object_publish(dev, &fb->base);
    return 0;
}

// Returns the framebuffer with a reference the caller must drop, or nullptr when the id names
// none.
drm_kms_framebuffer* drm_framebuffer_find_by_id(drm_dev* dev, drm_file_priv* file, u32 id)
{
    drm_kms_object* obj = drm_mode_object_lookup(dev, file, id, DRM_MODE_OBJECT_FB);
    return obj ? container_of(obj, &drm_kms_framebuffer::base) : nullptr;
}

// Reverses the listing done by drm_framebuffer_setup. It must run once per framebuffer, because
// the count drops even if fb is no longer linked.
void drm_framebuffer_unlink(drm_kms_framebuffer* fb)
{
    mutex_guard guard(&fb->dev->mode_config.fb_lock);
    list_del_init(&fb->head);
    fb->dev->mode_config.num_fb--;
}

void drm_framebuffer_retire_id(drm_kms_framebuffer* fb)
{
    if (fb)
        drm_mode_object_retire(fb->dev, &fb->base);
}

namespace {

// One pass of the atomic removal with every object locked: each plane
// showing fb is turned off (with its CRTC when disable_crtcs), and the
// update committed when any plane was.
int atomic_remove_fb_locked(drm_kms_framebuffer* fb, drm_kms_atomic_state* state, bool disable_crtcs)
{
    drm_dev* dev = fb->dev;
    // The locks keep the plane states read below from changing until the update is committed. An
    // error here ends the pass and goes to the caller of atomic_remove_fb_locked.
    int ret = drm_modeset_lock_every_object(dev, state->acquire_ctx);
    if (ret)
        return ret;
    u32 plane_mask = 0;
    for (drm_kms_plane* plane : drm_list_entries(&dev->mode_config.plane_list, &drm_kms_plane::head)) {
        if (!plane->state || plane->state->fb != fb)
            continue;
        fb_dbg("Disabling [PLANE:%d:%s] because [FB:%d] is removed\n", plane->base.id, plane->name, fb->base.id);
        drm_kms_plane_state* plane_state = drm_atomic_fetch_plane_state(state, plane);
        if (IS_ERR(plane_state))
            return static_cast<int>(PTR_ERR(plane_state));
        // Read now because unlinking the plane further down clears it.
        drm_kms_crtc* crtc = plane_state->crtc;
        // Only the primary plane takes its CRTC down; for other planes just the plane is turned
        // off.
        if (disable_crtcs && crtc && crtc->primary == plane) {
            fb_dbg("Disabling [CRTC:%d:%s] because [FB:%d] is removed\n", crtc->base.id, crtc->name, fb->base.id);
            // Brings the connectors of this CRTC into the update, so the loop after the planes can
            // unlink them from it.
            ret = drm_atomic_add_crtc_connectors(state, crtc);
            if (ret)
                return ret;
            drm_kms_crtc_state* crtc_state = drm_atomic_get_new_crtc_state(state, crtc);
            crtc_state->active = false;
            ret = drm_atomic_set_mode_for_crtc(crtc_state, nullptr);
            if (ret)
                return ret;
        }
        drm_atomic_plane_state_set_fb(plane_state, nullptr);
        ret = drm_atomic_plane_state_link_crtc(plane_state, nullptr);
        if (ret)
            return ret;
        // Records that something changed; the mask is only tested against 0 at the end.
        plane_mask |= drm_plane_mask(plane);
    }
    // Unlinks every connector in the update, so that none stays tied to a CRTC being turned off.
    // Slots without a connector are skipped.
    for (int i = 0; i < state->num_connector; i++) {
        drm_kms_connector_state* conn_state = state->connectors[i].new_state;
        if (!state->connectors[i].ptr)
            continue;
        ret = drm_atomic_connector_state_link_crtc(conn_state, nullptr);
        if (ret)
            return ret;
    }
    // When no plane shows fb there is nothing to commit, and the reference above 1 belongs to some
    // other user.
    return plane_mask ? drm_atomic_commit_blocking(state) : 0;
}

// Removes fb in one update that changes either all the affected planes or, on an error, none.
int atomic_remove_fb(drm_kms_framebuffer* fb, bool disable_crtcs)
{
    return drm_atomic_run_with_backoff(fb->dev, 0, [&](drm_kms_atomic_state* state) {
        return atomic_remove_fb_locked(fb, state, disable_crtcs);
    });
}

// For drivers without atomic updates. CRTCs whose primary plane shows fb are reset first, then
// each plane still showing it is disabled, all under the full modeset lock. A failed reset is only
// logged and the rest continues.
void legacy_remove_fb(drm_kms_framebuffer* fb)
{
    drm_dev* dev = fb->dev;
    mode_config* config = &dev->mode_config;
    drm_modeset_lock_everything(dev);
    for (drm_kms_crtc* crtc : drm_list_entries(&config->crtc_list, &drm_kms_crtc::head)) {
        if (!crtc->primary || crtc->primary->fb != fb)
            continue;
        fb_dbg("Disabling [CRTC:%d:%s] because [FB:%d] is removed\n", crtc->base.id, crtc->name, fb->base.id);
        // Only the CRTC is filled in: a set with no mode, no framebuffer and no connectors turns
        // it off.
        drm_kms_mode_set set{};
        set.crtc = crtc;
        if (crtc->funcs->set_config && drm_crtc_apply_set_config_ctx(&set, config->acquire_ctx))
            drm_error_print("failed to reset crtc %p when fb was deleted\n", static_cast<void*>(crtc));
    }
    for (drm_kms_plane* plane : drm_list_entries(&config->plane_list, &drm_kms_plane::head)) {
        if (plane->fb != fb)
            continue;
        fb_dbg("Disabling [PLANE:%d:%s] because [FB:%d] is removed\n", plane->base.id, plane->name, fb->base.id);
        drm_plane_disable_legacy(plane);
    }
    drm_modeset_unlock_everything(dev);
}

}  // namespace

// Takes fb out of use and consumes the caller's reference, so the caller must not touch fb
// afterwards. Null is ignored. It takes the modeset locks itself when fb is in use.
void drm_framebuffer_withdraw(drm_kms_framebuffer* fb)
{
    if (!fb)
        return;
    WARN_ON(!list_empty(&fb->filp_head));
    // A count of 1 is the caller's own reference, so no plane can be showing fb and the costly
    // removal is skipped.
    if (drm_framebuffer_refcount(fb) > 1) {
        if (drm_drv_uses_atomic_modeset(fb->dev)) {
            // Planes alone first; a driver that cannot scan out a CRTC
            // without its primary plane refuses, and the CRTC goes too.
            int ret = atomic_remove_fb(fb, false);
            if (ret == -EINVAL)
                ret = atomic_remove_fb(fb, true);
            WARN(ret, "atomic remove_fb failed with %i\n", ret);
        } else {
            legacy_remove_fb(fb);
        }
    }
    drm_framebuffer_unref(fb);
}

// Removes a framebuffer from its client. An id that exists but is not on this file's list gives
// -ENOENT, so one client cannot remove another's framebuffer.
int drm_framebuffer_remove_for_file(drm_dev* dev, u32 id, drm_file_priv* file)
{
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    drm_kms_framebuffer* fb = drm_framebuffer_find_by_id(dev, file, id);
    if (!fb)
        return -ENOENT;

    bool found = false;
    {
        // Finding and unlinking happen under one hold of the lock. Of two removals racing on the
        // same id just one finds the entry, and so only one takes over the list's reference.
        mutex_guard guard(&file->fbs_lock);
        for (drm_kms_framebuffer* own : drm_list_entries(&file->fbs, &drm_kms_framebuffer::filp_head)) {
            if (own == fb) {
                found = true;
                break;
            }
        }
        if (found)
            list_del_init(&fb->filp_head);
    }
    // Drops the lookup reference. If fb was found, the reference taken over from the list keeps it
    // alive; if not, fb must not be touched from here on.
    drm_framebuffer_unref(fb);
    if (!found)
        return -ENOENT;

    // The lookup reference is gone: what is left above 1 is someone else's.
    if (drm_framebuffer_refcount(fb) > 1) {
        list_head one;
        list_init(&one);
        // The file list no longer uses filp_head, so it can link fb to this one-entry list for the
        // worker.
        list_add(&fb->filp_head, &one);
        remove_fbs_and_wait(&one);
    } else {
        drm_framebuffer_unref(fb);
    }
    return 0;
}

// Drops all framebuffers of a closing file. Those with no other user are released at once, and the
// rest are gathered on busy so that one worker run, and one wait, handles them all.
void drm_framebuffer_release_file(drm_file_priv* file)
{
    list_head busy;
    list_init(&busy);
    list_head* pos;
    list_head* next;
    // The file is going: nobody else walks its list any more.
    list_for_each_safe(pos, next, &file->fbs)
    {
        drm_kms_framebuffer* fb = list_entry(pos, &drm_kms_framebuffer::filp_head);
        // Unlinking and possibly freeing the entry is why the walk saves the next one in advance.
        list_del_init(&fb->filp_head);
        if (drm_framebuffer_refcount(fb) > 1)
            list_add_tail(&fb->filp_head, &busy);
        else
            drm_framebuffer_unref(fb);
    }
    if (!list_empty(&busy))
        remove_fbs_and_wait(&busy);
}

// Checks a source rectangle in 16.16 fixed point against the framebuffer size; 0 if it fits,
// -ENOSPC if not.
int drm_framebuffer_check_source_rect(u32 src_x, u32 src_y, u32 src_w, u32 src_h, const drm_kms_framebuffer* fb)
{
    u64 fb_w = static_cast<u64>(fb->width) << 16;
    u64 fb_h = static_cast<u64>(fb->height) << 16;
    // The size is tested before the position, so the subtraction cannot wrap, and no sum of x and
    // width is formed that could overflow. With a width of 1920 and src_w of 1280 pixels, src_x
    // may be at most 640 pixels.
    if (src_w <= fb_w && src_x <= fb_w - src_w && src_h <= fb_h && src_y <= fb_h - src_h)
        return 0;
    char w[24], h[24], x[24], y[24];
    print_fraction(w, sizeof w, src_w);
    print_fraction(h, sizeof h, src_h);
    print_fraction(x, sizeof x, src_x);
    print_fraction(y, sizeof y, src_y);
    fb_dbg("Invalid source coordinates %sx%s+%s+%s (fb %ux%u)\n", w, h, x, y, fb->width, fb->height);
    return -ENOSPC;
}

// Width of one plane in its own samples, rounded up like in check_format_plane: 5 pixels with
// h_subsample 2 give 3. Planes the format does not have give 0.
u32 drm_framebuffer_layer_width(u32 width, const drm_kms_framebuffer* fb, int plane)
{
    if (plane >= fb->format->plane_count)
        return 0;
    if (plane == 0)
        return width;
    return (width + fb->format->h_subsample - 1) / fb->format->h_subsample;
}

u32 drm_framebuffer_layer_height(u32 height, const drm_kms_framebuffer* fb, int plane)
{
    if (plane >= fb->format->plane_count)
        return 0;
    if (plane == 0)
        return height;
    return (height + fb->format->v_subsample - 1) / fb->format->v_subsample;
}

void drm_framebuffer_describe(drm_print_sink* p, u32 indent, const drm_kms_framebuffer* fb)
{
    char tabs[16];
    // Limits the indent to 13, so that the n + 1 tabs and the ending zero fit in 16 bytes. An
    // indent of 2 stores 3 tabs: in skips one and shows 2, in1 shows all 3.
    u32 n = indent < sizeof tabs - 3 ? indent : sizeof tabs - 3;
    memset(tabs, '\t', n + 1);
    tabs[n + 1] = '\0';
    const char* in = tabs + 1;  // indent tabs
    const char* in1 = tabs;     // one more

    drm_printer_printf(p, "%sallocated by = %s\n", in, fb->comm);
    drm_printer_printf(p, "%srefcount=%u\n", in, drm_framebuffer_refcount(fb));
    // Without a format the plane count is unknown, so only the owner and the reference count are
    // printed.
    if (!fb->format)
        return;
    drm_printer_printf(p, "%sformat=%p4cc\n", in, &fb->format->fourcc);
    drm_printer_printf(p, "%smodifier=0x%llx\n", in, static_cast<unsigned long long>(fb->modifier));
    drm_printer_printf(p, "%ssize=%ux%u\n", in, fb->width, fb->height);
    drm_printer_printf(p, "%slayers:\n", in);
    for (int i = 0; i < fb->format->plane_count; i++) {
        drm_printer_printf(p, "%ssize[%u]=%dx%d\n", in1, i, drm_framebuffer_layer_width(fb->width, fb, i),
                           drm_framebuffer_layer_height(fb->height, fb, i));
        drm_printer_printf(p, "%spitch[%u]=%u\n", in1, i, fb->pitches[i]);
        drm_printer_printf(p, "%soffset[%u]=%u\n", in1, i, fb->offsets[i]);
        drm_printer_printf(p, "%sobj[%u]:%s\n", in1, i, fb->obj[i] ? "" : "(null)");
        if (fb->obj[i])
            drm_gem_print_object(p, indent + 2, fb->obj[i]);
    }
}

int drm_ioctl_mode_addfb(drm_dev* dev, void* data, drm_file_priv* file)
{
    return drm_framebuffer_add_legacy(dev, static_cast<drm_kms_fb_legacy_cmd*>(data), file);
}

int drm_ioctl_mode_addfb2(drm_dev* dev, void* data, drm_file_priv* file)
{
    return drm_framebuffer_add_for_file(dev, static_cast<drm_kms_fb_cmd*>(data), file);
}

// The request data is just the framebuffer id.
int drm_ioctl_mode_rmfb(drm_dev* dev, void* data, drm_file_priv* file)
{
    return drm_framebuffer_remove_for_file(dev, *static_cast<u32*>(data), file);
}

int drm_ioctl_mode_getfb(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* r = static_cast<drm_kms_fb_legacy_cmd*>(data);
    drm_kms_framebuffer* fb;
    int ret = lookup_for_request(dev, file, r->fb_id, &fb);
    if (ret)
        return ret;
    // The legacy reply has room for one pitch and one handle, so formats with several planes are
    // refused.
    if (fb->format->plane_count != 1) {
        ret = -EINVAL;
    } else if (!fb->funcs->create_handle) {
        ret = -ENODEV;
    } else {
        r->height = fb->height;
        r->width = fb->width;
        r->depth = fb->format->depth;
        r->bpp = fb->format->block_bytes[0] * 8u;
        r->pitch = fb->pitches[0];
        r->handle = 0;
        // A handle gives access to the buffer's contents, so only the current master gets one.
        // Others still succeed and see handle 0 with the sizes filled in.
        if (drm_file_is_current_master(file))
            ret = fb->funcs->create_handle(fb, file, &r->handle);
    }
    drm_framebuffer_unref(fb);
    return ret;
}

int drm_ioctl_mode_getfb2(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* r = static_cast<drm_kms_fb_cmd*>(data);
    drm_kms_framebuffer* fb;
    int ret = lookup_for_request(dev, file, r->fb_id, &fb);
    if (ret)
        return ret;
    // Handles come from the plane objects, or from create_handle when a single-plane framebuffer
    // has no object. With neither source the request ends before the reply is filled.
    if (!fb->obj[0] && (fb->format->plane_count != 1 || !fb->funcs->create_handle)) {
        ret = -ENODEV;
        goto out;
    }
    r->height = fb->height;
    r->width = fb->width;
    r->pixel_format = fb->format->fourcc;
    r->flags = dev->mode_config.allow_fb_modifiers ? DRM_MODE_FB_MODIFIERS : 0;
    // Fills all four slots and zeroes the unused ones, so nothing the client passed in them is
    // mistaken for an answer.
    for (int i = 0; i < 4; i++) {
        bool used = i < fb->format->plane_count;
        r->pitches[i] = used ? fb->pitches[i] : 0;
        r->offsets[i] = used ? fb->offsets[i] : 0;
        r->modifier[i] = used && dev->mode_config.allow_fb_modifiers ? fb->modifier : 0;
        r->handles[i] = 0;
    }
    // A client that is not master gets the layout with all handles 0, and ret is still 0.
    if (!drm_file_is_current_master(file))
        goto out;
    for (int i = 0; i < fb->format->plane_count; i++) {
        int j;
        // Planes in the same object share one handle. For NV12 with both planes in one buffer,
        // plane 1 finds j = 0 and copies that handle instead of making a second.
        for (j = 0; j < i; j++)
            if (fb->obj[i] == fb->obj[j])
                break;
        if (j < i) {
            r->handles[i] = r->handles[j];
            continue;
        }
        if (fb->obj[i]) {
            ret = drm_gem_handle_new(file, fb->obj[i], &r->handles[i]);
        } else {
            WARN_ON(i > 0);
            ret = fb->funcs->create_handle(fb, file, &r->handles[i]);
        }
        if (ret)
            break;
    }
    if (ret) {
        // Handles shared by several planes are deleted once.
        for (int i = 0; i < fb->format->plane_count; i++) {
            bool first = r->handles[i] != 0;
            for (int j = 0; first && j < i; j++)
                first = r->handles[j] != r->handles[i];
            if (first)
                (void)drm_gem_handle_remove(file, r->handles[i]);
            r->handles[i] = 0;
        }
    }
out:
    drm_framebuffer_unref(fb);
    return ret;
}

int drm_ioctl_mode_dirtyfb(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* r = static_cast<drm_mode_fb_dirty_cmd*>(data);
    drm_kms_framebuffer* fb;
    int ret = lookup_for_request(dev, file, r->fb_id, &fb);
    if (ret)
        return ret;
    // Keeps the two lowest flag bits; others are dropped without an error.
    u32 flags = r->flags & 3;
    drm_clip_rect* clips = nullptr;
    // The count and the pointer must both be set or both be 0. Copy annotations use clips in
    // pairs, so 3 clips with that flag fail.
    if ((r->num_clips == 0) != (r->clips_ptr == 0) ||
        ((flags & DRM_MODE_FB_DIRTY_ANNOTATE_COPY) && r->num_clips % 2) ||
        r->num_clips > DRM_MODE_FB_DIRTY_MAX_CLIPS) {
        ret = -EINVAL;
        goto out;
    }
    if (r->num_clips) {
        // At most 256 clips: the size cannot overflow.
        usize bytes = r->num_clips * sizeof(drm_clip_rect);
        clips = static_cast<drm_clip_rect*>(kzalloc(bytes, ALLOC_KERNEL));
        if (!clips) {
            ret = -ENOMEM;
            goto out;
        }
        if (copy_from_user_checked(clips, user_ptr_from_u64(r->clips_ptr), bytes)) {
            ret = -EFAULT;
            goto out;
        }
    }
    // Without clips the driver gets a null pointer and a count of 0. The array is freed right
    // after this call, so the driver must not keep the pointer.
    ret = fb->funcs->dirty ? fb->funcs->dirty(fb, file, flags, r->color, clips, r->num_clips) : -ENOSYS;
out:
    // Each exit after the lookup comes through here; clips is still null when the request failed
    // before the allocation, and kfree accepts that.
    kfree(clips);
    drm_framebuffer_unref(fb);
    return ret;
}

}  // namespace vmod

#undef fb_dbg
