// Reservation objects: the synchronisation state of one buffer. A
// wound-wait lock serialises its writers; it holds one exclusive fence (the
// last writer) and a list of shared fences (the readers since then), at
// most one per context. Readers take no lock: they read under RCU and the
// sequence count and start over when a writer got in between.
//
// Every writer holds the lock (taken by the caller with ww_mutex_acquire or
// its like); nothing checks it.
#pragma once

#include <vantu/dma-fence.h>
#include <vantu/seqcount.h>
#include <vantu/ww_mutex.h>

namespace vmod {

// "reservation_ww_class_mutex", "reservation_ww_class_acquire", wait-die.
extern ww_class reservation_ww_class;

// One allocation, freed after a grace period: the record, then capacity
// fence slots, the first count of them holding a reference each.
struct dma_resv_fence_list {
    rcu_head rcu;
    u32 count;
    u32 capacity;  // from the usable size of the block
};

inline dma_fence_base** dma_resv_list_slots(dma_resv_fence_list* list)
{
    return reinterpret_cast<dma_fence_base**>(list + 1);
}

struct dma_resv_obj {
    ww_mutex lock;
    seqcount seq;  // odd while a writer changes a fence pointer or the shared count
    dma_fence_base* exclusive;    // with a reference; read under RCU
    dma_resv_fence_list* shared;  // null before the first reservation; read under RCU
};

// An unlocked walk over the unsignalled fences, kept on the caller's stack.
struct dma_resv_cursor {
    dma_resv_obj* obj;
    bool all;  // the shared fences too, not only the exclusive one
    dma_fence_base* fence;  // the current one, with a reference; null at the start and the end
    u32 seq;
    s32 index;  // -1 while the exclusive fence is next
    dma_resv_fence_list* list;
    bool restarted;  // the walk started over: discard what was gathered
};

void dma_resv_setup(dma_resv_obj* obj);
// Drops every fence; the lock is left alone.
void dma_resv_teardown(dma_resv_obj* obj);

// Writers (lock held).

// Room for count more shared fences without allocating: 0 or -ENOMEM.
[[nodiscard]] int dma_resv_reserve_shared_slots(dma_resv_obj* obj, u32 count);
// Takes a reference; replaces a fence of the same context or a signalled
// one. Without a reserved slot: fatal.
void dma_resv_add_shared(dma_resv_obj* obj, dma_fence_base* fence);
// Takes a reference to fence (null allowed) and empties the shared list.
void dma_resv_set_exclusive(dma_resv_obj* obj, dma_fence_base* fence);
// dst's fences become src's exclusive fence and its unsignalled shared
// fences; src is read without its lock. 0 or -ENOMEM.
[[nodiscard]] int dma_resv_copy_all(dma_resv_obj* dst, dma_resv_obj* src);

// Readers (no lock).

// References to all current fences: the shared ones in *array (allocated
// here, freed by the caller), the exclusive one in *exclusive or, when that
// is null, last in the array. Nothing gives a null array and a count of 0.
// 0 or -ENOMEM.
[[nodiscard]] int dma_resv_snapshot_fences(dma_resv_obj* obj, dma_fence_base** exclusive, u32* count,
                                           dma_fence_base*** array);
// The unsignalled fences, exclusive first; the caller sets obj and all and
// drops the last fence returned when it stops early.
dma_fence_base* dma_resv_cursor_first(dma_resv_cursor* cursor);
dma_fence_base* dma_resv_cursor_next(dma_resv_cursor* cursor);
void dma_resv_cursor_walk(dma_resv_cursor* cursor);
// The jiffies left (at least 1), 0 on time-out, or the fence wait's error.
// A time-out of 0 polls.
s32 dma_resv_wait_jiffies(dma_resv_obj* obj, bool all, bool intr, s32 timeout);
// Whether the exclusive fence and, with all, every shared one has signalled.
bool dma_resv_is_idle(dma_resv_obj* obj, bool all);

// When the lock is free and every fence has signalled, drops them all.
// Never waits.
void dma_resv_clear_if_signaled(dma_resv_obj* obj);

// Helpers.
dma_resv_fence_list* dma_resv_list_new(u32 max);
// Drops the fences in use and frees the list after a grace period.
void dma_resv_list_release(dma_resv_fence_list* list);

}  // namespace vmod
