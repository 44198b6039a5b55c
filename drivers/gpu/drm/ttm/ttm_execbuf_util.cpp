// Reserving a list of objects together under one acquire context, backing
// off and fencing them.
#include <drm/ttm/ttm_bo.h>
#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// Locks the reservations of all buffers on a list as a group, then either releases them or
// attaches one fence to each and releases them. A successful ttm_list_reserve on a non-empty list
// must be followed by ttm_list_fence or ttm_list_backoff, which unlock the buffers and finish the
// ticket. When the ticket runs into a deadlock, every lock is dropped and the walk restarts with
// the contended entry at the head.
ttm_validate_entry* validate_entry_of(list_head* link) { return container_of(link, &ttm_validate_entry::head); }

// Without a ticket there is no deadlock detection, so the lock is only tried and contention gives
// -EBUSY.
int eu_reserve_one(ttm_buffer* bo, bool interruptible, ww_acquire_ctx* ticket)
{
    ww_mutex* lock = &bo->base.resv->lock;
    if (!ticket)
        return ww_mutex_try_acquire(lock) ? 0 : -EBUSY;
    int ret = interruptible ? ww_mutex_acquire_intr(lock, ticket) : ww_mutex_acquire(lock, ticket);
    return ret == -EINTR ? -ERESTARTSYS : ret;
}

// Unlocks every entry before link, newest first.
void eu_backoff_reverse(list_head* list, list_head* link)
{
    for (list_head* pos = link->prev; pos != list; pos = pos->prev)
        ww_mutex_release(&validate_entry_of(pos)->bo->base.resv->lock);
}

void eu_unreserve(ttm_buffer* bo)
{
    spin_lock(&bo->bdev->lru_lock);
    // The move to the LRU end happens while the reservation is still held, so the buffer is in
    // place before others can lock it.
    ttm_bo_move_to_lru_end(bo, bo->resource, nullptr);
    spin_unlock(&bo->bdev->lru_lock);
    ww_mutex_release(&bo->base.resv->lock);
}

}  // namespace

int ttm_list_reserve(ww_acquire_ctx* ticket, list_head* list, bool interruptible, list_head* dups)
{
    if (list_empty(list))
        return 0;
    if (ticket)
        ww_acquire_start(ticket, &reservation_ww_class);

    for (list_head* pos = list->next; pos != list; pos = pos->next) {
        ttm_validate_entry* entry = validate_entry_of(pos);
        ttm_buffer* bo = entry->bo;
        int ret = eu_reserve_one(bo, interruptible, ticket);
        // -EALREADY means this ticket already holds the lock, as when a buffer is listed twice.
        // The entry goes to dups so that it is not unlocked twice, and pos steps back so the loop
        // continues with the following entry.
        if (ret == -EALREADY && dups) {
            list_head* prev = pos->prev;
            list_del(pos);
            list_add(pos, dups);
            pos = prev;
            continue;
        }
        // Tracks this entry's own lock, because the backoff below covers just the entries before
        // it.
        bool locked = false;
        if (!ret) {
            if (!entry->num_shared)
                continue;
            locked = true;
            ret = dma_resv_reserve_shared_slots(bo->base.resv, entry->num_shared);
            if (!ret)
                continue;
        }

        // Lost: drop every reservation, take this one first and start over.
        eu_backoff_reverse(list, pos);
        if (ret == -EDEADLK) {
            // Sleeping on this lock cannot deadlock, since no other lock of the ticket is held by
            // now.
            ww_mutex_acquire_slow(&bo->base.resv->lock, ticket);
            locked = true;
            ret = 0;
        }
        if (!ret && entry->num_shared)
            ret = dma_resv_reserve_shared_slots(bo->base.resv, entry->num_shared);
        if (ret) {
            // A failure leaves nothing of the list locked, this entry included.
            if (locked)
                ww_mutex_release(&bo->base.resv->lock);
            if (ticket)
                ww_acquire_finish(ticket);
            return ret;
        }
        list_del(pos);
        // At the head, this entry makes the loop start over behind it: if C is contended in A B C
        // D, the list becomes C A B D with C locked and A next.
        list_add(pos, list);
    }
    return 0;
}

void ttm_list_backoff(ww_acquire_ctx* ticket, list_head* list)
{
    if (list_empty(list))
        return;
    for (list_head* pos = list->next; pos != list; pos = pos->next)
        eu_unreserve(validate_entry_of(pos)->bo);
    if (ticket)
        ww_acquire_finish(ticket);
}

void ttm_list_fence(ww_acquire_ctx* ticket, list_head* list, dma_fence_base* fence)
{
    if (list_empty(list))
        return;
    for (list_head* pos = list->next; pos != list; pos = pos->next) {
        ttm_validate_entry* entry = validate_entry_of(pos);
        ttm_buffer* bo = entry->bo;
        // A non-zero num_shared uses the slots ttm_list_reserve set aside, so adding the fence
        // needs no allocation here.
        if (entry->num_shared)
            dma_resv_add_shared(bo->base.resv, fence);
        else
            dma_resv_set_exclusive(bo->base.resv, fence);
        eu_unreserve(bo);
    }
    if (ticket)
        ww_acquire_finish(ticket);
}

}  // namespace vmod
