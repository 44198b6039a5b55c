// Modeset locks: one wound-wait mutex per CRTC, plane and private object,
// plus the device's connection lock, taken one by one under an acquire
// context. When two contexts contend, the younger one that already holds a
// lock gets -EDEADLK, drops everything with drm_modeset_acquire_backoff
// (which then waits for the lock it lost on) and starts again.
//
// Every user follows the same pattern: drm_modeset_acquire_ctx_init, take
// locks, back off and retry on -EDEADLK, then drm_modeset_unlock_ctx_locks
// and drm_modeset_acquire_ctx_fini.
#pragma once

#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/types.h>
#include <vantu/ww_mutex.h>

namespace vmod {

struct drm_dev;

// Every modeset lock and context is of this class.
extern ww_class crtc_ww_class;

struct drm_kms_lock {
    ww_mutex mutex;
    list_head head;  // on the holding context's list; empty when not held through one
};

struct drm_kms_acquire_ctx {
    ww_acquire_ctx ww_ctx;
    drm_kms_lock* contended;  // the lock the last -EDEADLK was for
    list_head locked;         // held locks, most recent first
    u8 interruptible;
};

// Creation flag: take locks by the interruptible wait.
inline constexpr u32 DRM_MODESET_ACQUIRE_INTERRUPTIBLE = 0x1;

void drm_kms_lock_setup(drm_kms_lock* lock);
inline bool drm_modeset_is_locked(const drm_kms_lock* lock) { return ww_mutex_is_locked(&lock->mutex); }

void drm_modeset_acquire_ctx_init(drm_kms_acquire_ctx* ctx, u32 flags);
// The caller has dropped the context's locks; nothing is left to release.
void drm_modeset_acquire_ctx_fini(drm_kms_acquire_ctx* ctx);

// 0 (also when ctx holds the lock already) or -EDEADLK: back off. A null ctx
// takes the lock as a plain mutex, on no list.
[[nodiscard]] int drm_modeset_take_lock(drm_kms_lock* lock, drm_kms_acquire_ctx* ctx);
[[nodiscard]] int drm_modeset_take_lock_interruptible(drm_kms_lock* lock);
void drm_modeset_release_lock(drm_kms_lock* lock);
void drm_modeset_unlock_ctx_locks(drm_kms_acquire_ctx* ctx);
// Drops every lock of ctx and waits for the contended one, which is then
// the only lock ctx holds.
int drm_modeset_acquire_backoff(drm_kms_acquire_ctx* ctx);

// connection_mutex, then every CRTC, plane and private object in list order;
// the first non-zero result is returned with what was taken still held.
[[nodiscard]] int drm_modeset_lock_every_object(drm_dev* dev, drm_kms_acquire_ctx* ctx);

// Runs body(ctx) under a new context until it ends in anything but
// -EDEADLK, backing off in between; then drops the context's locks.
template <typename F>
int drm_modeset_run_with_backoff(u32 flags, F&& body)
{
    drm_kms_acquire_ctx ctx;
    drm_modeset_acquire_ctx_init(&ctx, flags);
    int ret;
    for (;;) {
        ret = body(&ctx);
        if (ret != -EDEADLK)
            break;
        ret = drm_modeset_acquire_backoff(&ctx);
        if (ret)
            break;
    }
    drm_modeset_unlock_ctx_locks(&ctx);
    drm_modeset_acquire_ctx_fini(&ctx);
    return ret;
}
// For legacy paths with no context to pass around: mode_config.mutex and
// every modeset lock under a context kept in the mode configuration.
void drm_modeset_lock_everything(drm_dev* dev);
void drm_modeset_unlock_everything(drm_dev* dev);
// Warns for each CRTC lock, then connection_mutex, then mode_config.mutex
// that no task holds.
void drm_modeset_assert_all_locked(drm_dev* dev);

}  // namespace vmod
