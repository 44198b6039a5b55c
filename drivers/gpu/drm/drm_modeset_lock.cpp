// Modeset locks and acquire contexts on the wound-wait mutexes.
#include <drm/drm_atomic.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_plane.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

// Takes and releases the modeset locks of a device, either one by one or all together under an
// acquire context. Every lock belongs to the wound-wait class defined here, so a clash between two
// contexts ends in -EDEADLK instead of a hang. The context lists the locks it holds and remembers
// the contended one; the caller must then back off, which drops everything and waits for that
// lock, and start over. The context used for locking everything is parked in the mode config until
// the matching unlock.
ww_class crtc_ww_class = {0, "crtc_ww_class_acquire", "crtc_ww_class_mutex", 0};

void drm_kms_lock_setup(drm_kms_lock* lock)
{
    ww_mutex_setup(&lock->mutex, &crtc_ww_class);
    list_init(&lock->head);
}

void drm_modeset_acquire_ctx_init(drm_kms_acquire_ctx* ctx, u32 flags)
{
    memset(ctx, 0, sizeof(*ctx));
    ww_acquire_start(&ctx->ww_ctx, &crtc_ww_class);
    list_init(&ctx->locked);
    ctx->interruptible = (flags & DRM_MODESET_ACQUIRE_INTERRUPTIBLE) ? 1 : 0;
}

void drm_modeset_acquire_ctx_fini(drm_kms_acquire_ctx*) {}

// Puts a lock just taken on the context's list.
static void track_lock(drm_kms_lock* lock, drm_kms_acquire_ctx* ctx)
{
    // A linked head means the lock is on some context's list already, and adding it again would
    // corrupt that list.
    WARN_ON(!list_empty(&lock->head));
    list_add(&lock->head, &ctx->locked);
}

// The result of one acquisition under ctx: -EALREADY counts as taken,
// -EDEADLK records the lock to back off for.
static int finish_take(drm_kms_lock* lock, drm_kms_acquire_ctx* ctx, int ret)
{
    if (ret == 0) {
        track_lock(lock, ctx);
        return 0;
    }
    // The context took this lock earlier, so it is listed already and must not be added twice.
    if (ret == -EALREADY)
        return 0;
    if (ret == -EDEADLK)
        ctx->contended = lock;
    return ret;
}

int drm_modeset_take_lock(drm_kms_lock* lock, drm_kms_acquire_ctx* ctx)
{
    // Without a context nothing is listed, so the caller has to release this lock itself.
    if (!ctx) {
        ww_mutex_acquire_slow(&lock->mutex, nullptr);
        return 0;
    }
    // After -EDEADLK the context must go through drm_modeset_acquire_backoff before it takes
    // anything else.
    WARN_ON(ctx->contended);
    int ret = ctx->interruptible ? ww_mutex_acquire_intr(&lock->mutex, &ctx->ww_ctx)
                                 : ww_mutex_acquire(&lock->mutex, &ctx->ww_ctx);
    return finish_take(lock, ctx, ret);
}

int drm_modeset_take_lock_interruptible(drm_kms_lock* lock) { return ww_mutex_acquire_intr(&lock->mutex, nullptr); }

void drm_modeset_release_lock(drm_kms_lock* lock)
{
    // Unlinked while the lock is still held, since the next owner may link the same head into its
    // own list at once.
    list_del_init(&lock->head);
    ww_mutex_release(&lock->mutex);
}

void drm_modeset_unlock_ctx_locks(drm_kms_acquire_ctx* ctx)
{
    WARN_ON(ctx->contended);
    while (!list_empty(&ctx->locked))
        drm_modeset_release_lock(list_first_entry(&ctx->locked, &drm_kms_lock::head));
}

int drm_modeset_acquire_backoff(drm_kms_acquire_ctx* ctx)
{
    drm_kms_lock* contended = ctx->contended;
    // Cleared first, because drm_modeset_unlock_ctx_locks warns about a context with a contended
    // lock.
    ctx->contended = nullptr;
    if (WARN_ON(!contended))
        return 0;

    drm_modeset_unlock_ctx_locks(ctx);
    if (ctx->interruptible)
        return finish_take(contended, ctx, ww_mutex_acquire_intr(&contended->mutex, &ctx->ww_ctx));
    // Holding nothing, the context waits its turn; the slow path cannot fail.
    ww_mutex_acquire_slow(&contended->mutex, &ctx->ww_ctx);
    track_lock(contended, ctx);
    return 0;
}

// Stops at the first error and keeps the locks taken so far; the caller must back off or unlock
// the context.
int drm_modeset_lock_every_object(drm_dev* dev, drm_kms_acquire_ctx* ctx)
{
    mode_config* config = &dev->mode_config;
    int ret = drm_modeset_take_lock(&config->connection_mutex, ctx);
    if (ret)
        return ret;
    for (drm_kms_crtc* crtc : drm_list_entries(&config->crtc_list, &drm_kms_crtc::head)) {
        ret = drm_modeset_take_lock(&crtc->mutex, ctx);
        if (ret)
            return ret;
    }
    for (drm_kms_plane* plane : drm_list_entries(&config->plane_list, &drm_kms_plane::head)) {
        ret = drm_modeset_take_lock(&plane->mutex, ctx);
        if (ret)
            return ret;
    }
    for (drm_kms_private_obj* obj : drm_list_entries(&config->privobj_list, &drm_kms_private_obj::head)) {
        ret = drm_modeset_take_lock(&obj->lock, ctx);
        if (ret)
            return ret;
    }
    return 0;
}

void drm_modeset_lock_everything(drm_dev* dev)
{
    mode_config* config = &dev->mode_config;
    auto* ctx = static_cast<drm_kms_acquire_ctx*>(kzalloc(sizeof(drm_kms_acquire_ctx), ALLOC_KERNEL));
    if (WARN_ON(!ctx))
        return;

    // A plain mutex outside the wound-wait scheme, so it is taken before the other locks and stays
    // held across retries.
    zuv_mutex_acquire(&config->mutex);
    drm_modeset_acquire_ctx_init(ctx, 0);
    for (;;) {
        int ret = drm_modeset_lock_every_object(dev, ctx);
        if (ret == 0)
            break;
        if (ret != -EDEADLK) {
            drm_modeset_unlock_ctx_locks(ctx);
            kfree(ctx);
            zuv_mutex_release(&config->mutex);
            return;
        }
        // The context now holds just the contended lock; the next pass meets it again as -EALREADY
        // and goes on.
        drm_modeset_acquire_backoff(ctx);
    }

    WARN_ON(config->acquire_ctx);
    config->acquire_ctx = ctx;
    drm_modeset_assert_all_locked(dev);
}

void drm_modeset_unlock_everything(drm_dev* dev)
{
    mode_config* config = &dev->mode_config;
    drm_kms_acquire_ctx* ctx = config->acquire_ctx;
    if (WARN_ON(!ctx))
        return;
    // Cleared while config->mutex is still held, so the next drm_modeset_lock_everything finds no
    // context in place.
    config->acquire_ctx = nullptr;
    drm_modeset_unlock_ctx_locks(ctx);
    drm_modeset_acquire_ctx_fini(ctx);
    kfree(ctx);
    zuv_mutex_release(&config->mutex);
}

void drm_modeset_assert_all_locked(drm_dev* dev)
{
    mode_config* config = &dev->mode_config;
    for (drm_kms_crtc* crtc : drm_list_entries(&config->crtc_list, &drm_kms_crtc::head))
        WARN_ON(!drm_modeset_is_locked(&crtc->mutex));
    WARN_ON(!drm_modeset_is_locked(&config->connection_mutex));
    WARN_ON(!mutex_is_locked(&config->mutex));
}

}  // namespace vmod
