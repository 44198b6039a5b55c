// Object locks through the reservation's wound-wait mutex, and the acquire
// context that holds several of them with its back-off.
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"

#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// Turns the outcome of each lock attempt into context state: success links the object into
// obj_list, -EDEADLK parks it in contended, and either way one reference is taken. A context goes
// through begin, a round of locks, perhaps a relock and another round, then end. Without a context
// only the mutex is touched, so the caller must keep the object alive.
constexpr const char* gem_ww_label = "drivers/gpu/drm/vyra/vyra_gem_ww";
constexpr int gem_ww_line_end_contended = 38;
constexpr int gem_ww_line_relock_uncontended = 46;

ww_mutex* object_ww_mutex(const drm_vyra_gem_object* obj) { return &obj->base.resv->lock; }

int lock_object(drm_vyra_gem_object* obj, vyra_gem_ww_ctx* ww, bool intr)
{
    ww_acquire_ctx* ctx = ww ? &ww->ctx : nullptr;
    int ret = intr ? ww_mutex_acquire_intr(object_ww_mutex(obj), ctx) : ww_mutex_acquire(object_ww_mutex(obj), ctx);
    if (!ww)
        return ret;
    if (ret == 0) {
        vyra_gem_object_get(obj);
        list_add_tail(&obj->ww_link, &ww->obj_list);
    } else if (ret == -EALREADY) {
        // The context already holds this mutex and the object is already linked. Linking ww_link a
        // second time would corrupt the list.
        ret = 0;
    } else if (ret == -EDEADLK) {
        vyra_gem_object_get(obj);
        ww->contended = obj;
    }
    return ret;
}

}  // namespace

void vyra_gem_ww_begin(vyra_gem_ww_ctx* ww, bool intr)
{
    ww_acquire_start(&ww->ctx, &reservation_ww_class);
    list_init(&ww->obj_list);
    ww->contended = nullptr;
    ww->intr = intr;
}

int vyra_gem_object_lock(drm_vyra_gem_object* obj, vyra_gem_ww_ctx* ww)
{
    return lock_object(obj, ww, ww && ww->intr);
}

int vyra_gem_object_lock_interruptible(drm_vyra_gem_object* obj, vyra_gem_ww_ctx* ww)
{
    return lock_object(obj, ww, true);
}

bool vyra_gem_object_trylock(drm_vyra_gem_object* obj) { return ww_mutex_try_acquire(object_ww_mutex(obj)); }

bool vyra_gem_object_is_locked(const drm_vyra_gem_object* obj) { return ww_mutex_is_locked(object_ww_mutex(obj)); }

void vyra_gem_object_unlock(drm_vyra_gem_object* obj)
{
    if (obj->ops && obj->ops->adjust_lru)
        obj->ops->adjust_lru(obj);
    ww_mutex_release(object_ww_mutex(obj));
}

void vyra_gem_ww_unlock_single(drm_vyra_gem_object* obj)
{
    // Unlink while the lock is still held: once it is free, another context may lock the object
    // and reuse ww_link. The put comes last because it may drop the final reference.
    list_del(&obj->ww_link);
    vyra_gem_object_unlock(obj);
    vyra_gem_object_put(obj);
}

void vyra_gem_ww_unlock_all(vyra_gem_ww_ctx* ww)
{
    while (auto* obj = list_first_entry_or_null(&ww->obj_list, &drm_vyra_gem_object::ww_link))
        vyra_gem_ww_unlock_single(obj);
}

void vyra_gem_ww_end(vyra_gem_ww_ctx* ww)
{
    vyra_gem_ww_unlock_all(ww);
    if (ww->contended) {
        zuv_warn(gem_ww_label, gem_ww_line_end_contended, taint_warn, "WARN_ON(ww->contended)\n");
        // The reference taken with the -EDEADLK would otherwise keep the
        // object for ever.
        vyra_gem_object_put(ww->contended);
        ww->contended = nullptr;
    }
    ww_acquire_finish(&ww->ctx);
}

// Example: with A held, B gives -EDEADLK. This unlocks A, sleeps on B and leaves only B listed; in
// the rerun A is locked afresh and B's -EALREADY becomes 0.
int vyra_gem_ww_relock_contended(vyra_gem_ww_ctx* ww)
{
    drm_vyra_gem_object* obj = ww->contended;
    if (!obj) {
        zuv_warn(gem_ww_label, gem_ww_line_relock_uncontended, taint_warn, "WARN_ON(!ww->contended)\n");
        return -EINVAL;
    }
    vyra_gem_ww_unlock_all(ww);
    // Holding nothing now, the context waits for the lock and cannot be
    // told to back off again.
    int ret = ww->intr ? ww_mutex_acquire_intr(object_ww_mutex(obj), &ww->ctx)
                       : ww_mutex_acquire(object_ww_mutex(obj), &ww->ctx);
    if (ret) {
        vyra_gem_object_put(obj);
    } else {
        // No new reference here: the one taken at -EDEADLK passes to the list.
        list_add_tail(&obj->ww_link, &ww->obj_list);
    }
    // Cleared on failure too, or vyra_gem_ww_end would put the object again.
    ww->contended = nullptr;
    return ret;
}

}  // namespace vmod
