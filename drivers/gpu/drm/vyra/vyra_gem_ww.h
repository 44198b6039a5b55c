// Locking buffer objects. An object's lock is the wound-wait mutex of its
// reservation object. Code that needs several objects locks them inside a
// vyra_gem_ww_ctx; when two contexts collide the younger one gets
// -EDEADLK, backs off (vyra_gem_ww_relock_contended drops every lock it
// holds and sleeps on the contended one) and runs its sequence again:
//
//     vyra_gem_ww_begin(&ww, true);
//  retry:
//     err = vyra_gem_object_lock(a, &ww);
//     if (!err) err = vyra_gem_object_lock(b, &ww);
//     ... work ...
//     if (err == -EDEADLK && !(err = vyra_gem_ww_relock_contended(&ww)))
//         goto retry;
//     vyra_gem_ww_end(&ww);
//
// A context belongs to one thread; each object on its list holds a
// reference until it is unlocked.
#pragma once

#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/ww_mutex.h>

namespace vmod {

struct drm_vyra_gem_object;

struct vyra_gem_ww_ctx {
    ww_acquire_ctx ctx;
    list_head obj_list;  // locked objects through their ww_link
    drm_vyra_gem_object* contended;  // the object that gave -EDEADLK, with a reference
    bool intr;  // locks are taken interruptibly
};

void vyra_gem_ww_begin(vyra_gem_ww_ctx* ww, bool intr);
// Unlocks everything; warns when a contended object was never relocked
// (and lets go of it).
void vyra_gem_ww_end(vyra_gem_ww_ctx* ww);
void vyra_gem_ww_unlock_single(drm_vyra_gem_object* obj);
void vyra_gem_ww_unlock_all(vyra_gem_ww_ctx* ww);
// The back-off: unlocks all, then waits for the contended object and holds
// it. 0, the wait's error (nothing held then), or -EINVAL without a
// contended object.
[[nodiscard]] int vyra_gem_ww_relock_contended(vyra_gem_ww_ctx* ww);

// The sequence above in an interruptible context of its own: step(ww)
// runs again after each back-off. Its result, or the back-off's error.
template <typename Step>
[[nodiscard]] int vyra_gem_ww_retry(Step step)
{
    vyra_gem_ww_ctx ww;
    vyra_gem_ww_begin(&ww, true);
    int err;
    for (;;) {
        err = step(&ww);
        if (err != -EDEADLK)
            break;
        err = vyra_gem_ww_relock_contended(&ww);
        if (err)
            break;
    }
    vyra_gem_ww_end(&ww);
    return err;
}

// 0 with the object locked (and listed in ww); -EALREADY from the mutex
// counts as 0. With ww: -EDEADLK records the object as contended. Without
// ww the plain form waits uninterruptibly. Other errors as the mutex gives
// them.
[[nodiscard]] int vyra_gem_object_lock(drm_vyra_gem_object* obj, vyra_gem_ww_ctx* ww);
[[nodiscard]] int vyra_gem_object_lock_interruptible(drm_vyra_gem_object* obj, vyra_gem_ww_ctx* ww);
// Takes the lock only when it is free.
[[nodiscard]] bool vyra_gem_object_trylock(drm_vyra_gem_object* obj);
// Runs the store's LRU hook with the lock still held, then unlocks.
void vyra_gem_object_unlock(drm_vyra_gem_object* obj);
bool vyra_gem_object_is_locked(const drm_vyra_gem_object* obj);

}  // namespace vmod
