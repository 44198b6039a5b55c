// Wound-wait mutexes: the modeset locks and the buffer reservations. A set
// of them is taken under one acquire context; when two contexts contend, the
// younger one that already holds a lock backs off with -EDEADLK, releases
// everything, takes the contended lock first and starts again.
#pragma once

#include <vantu/errno.h>
#include <vantu/mutex.h>
#include <vantu/types.h>

namespace vmod {

// The class of a family of locks: the ticket counter of its contexts.
struct ww_class {
    u32 stamp;
    const char* acquire_name;
    const char* mutex_name;
    u32 is_wait_die;  // recorded; every class acquires the same way
};

struct ww_acquire_ctx {
    zuv_task* task;
    u32 stamp;     // smaller is older
    u32 acquired;  // locks held now
    u16 reserved;
    u16 is_wait_die;
};

struct ww_mutex {
    mutex base;
    ww_acquire_ctx* ctx;  // null when free or taken without a context
};

void ww_mutex_setup(ww_mutex* lock, ww_class* cls);
inline bool ww_mutex_is_locked(const ww_mutex* lock) { return mutex_is_locked(&lock->base); }

// Starts a context with the next ticket of the class, holding nothing.
void ww_acquire_start(ww_acquire_ctx* ctx, ww_class* cls);
// Ends a context; every lock it took must be released by now.
void ww_acquire_finish(ww_acquire_ctx* ctx);

// 0 with the lock held; -EALREADY when this context holds it already;
// -EDEADLK when the holder's context is older and this one holds other
// locks (back off). A context that holds nothing, or a lock held without a
// context, is waited for. With ctx null it is a plain mutex acquire.
[[nodiscard]] int ww_mutex_acquire(ww_mutex* lock, ww_acquire_ctx* ctx);
[[nodiscard]] int ww_mutex_acquire_intr(ww_mutex* lock, ww_acquire_ctx* ctx);
// The contended lock after a back-off: the context holds nothing, so this
// waits and cannot fail with -EDEADLK.
void ww_mutex_acquire_slow(ww_mutex* lock, ww_acquire_ctx* ctx);
void ww_mutex_release(ww_mutex* lock);
// The base mutex's try-lock; the context is not recorded.
[[nodiscard]] inline int ww_mutex_try_acquire(ww_mutex* lock) { return zuv_mutex_try_acquire(&lock->base); }

}  // namespace vmod
