// Reservation objects.
#include <vantu/dma-resv.h>

#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

namespace vmod {

// Holds the fences of one object, an exclusive one and a growable list of shared ones, and lets
// readers look at them without the lock. Writers take new references first, change the slots
// between seqcount_write_begin and seqcount_write_end, and drop the replaced references
// afterwards. Readers run in a read-side section, load pointers with acquire order, take
// references only on fences whose count has not reached zero, and start over when the sequence
// moved. Published lists are freed after a grace period, so a reader on an old list still has
// valid memory. Room in the shared list must be reserved before a fence is added.
ww_class reservation_ww_class = {0, "reservation_ww_class_acquire", "reservation_ww_class_mutex", 1};

namespace {

constexpr u32 min_shared_slots = 4;
// The snapshot grows its array inside a read-side section: no sleeping.
constexpr alloc_flags snapshot_nowait = ALLOC_ATOMIC | ALLOC_NOWARN;

// Pairs with the release store in publish: whoever sees the pointer also sees what was written
// behind it beforehand.
template <typename T>
T* load(T* const* slot)
{
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

// Fill in the list or fence first and publish it last; a store made after this call may reach
// readers late.
template <typename T>
void publish(T** slot, T* value)
{
    __atomic_store_n(slot, value, __ATOMIC_RELEASE);
}

// Doubles up from 1, so 5 gives 8, and 0 gives 1. In 64 bits a count just under the 32-bit limit
// becomes 2^32 instead of wrapping to zero.
u64 round_up_pow2(u64 n)
{
    u64 p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

// 1 signalled, 0 not, -1 freed meanwhile (start over). Inside a read-side
// section.
int fence_test_rcu(dma_fence_base* fence)
{
    if (dma_fence_flag_test(fence, fence_flag_signaled))
        return 1;
    // The full test needs the fence held, and a count already at zero cannot be raised again.
    if (!dma_fence_take_unless_zero(fence))
        return -1;
    bool done = dma_fence_test_signaled(fence);
    dma_fence_drop(fence);
    return done;
}

// The sequence is read before the list pointer, so a change in between shows in the later retry
// check. Index -1 stands for the exclusive fence and 0 upwards for list slots; without all the
// list stays null and the walk ends after the exclusive fence.
void cursor_restart(dma_resv_cursor* cursor)
{
    cursor->seq = seqcount_read_begin(&cursor->obj->seq);
    cursor->index = -1;
    cursor->list = cursor->all ? load(&cursor->obj->shared) : nullptr;
    cursor->restarted = true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lists.

dma_resv_fence_list* dma_resv_list_new(u32 max)
{
    usize bytes;
    if (__builtin_mul_overflow(static_cast<usize>(max), sizeof(dma_fence_base*), &bytes) ||
        __builtin_add_overflow(bytes, sizeof(dma_resv_fence_list), &bytes))
        bytes = static_cast<usize>(-1);  // fails
    auto* list = static_cast<dma_resv_fence_list*>(kmalloc(bytes, ALLOC_KERNEL));
    if (!list)
        return nullptr;
    // The whole usable block becomes slots, so capacity may exceed max: 64 usable bytes with a
    // 24-byte header would give five 8-byte slots. The count is left unset; the caller must fill
    // it in before the list is published or released.
    list->capacity =
        static_cast<u32>((kmalloc_usable_size(list) - sizeof(dma_resv_fence_list)) / sizeof(dma_fence_base*));
    return list;
}

// Drops the reference of each used slot at once, but leaves the memory until readers still walking
// the list are done.
void dma_resv_list_release(dma_resv_fence_list* list)
{
    if (!list)
        return;
    dma_fence_base** slots = dma_resv_list_slots(list);
    for (u32 i = 0; i < list->count; i++)
        dma_fence_drop(slots[i]);
    kfree_after_grace(list, &dma_resv_fence_list::rcu);
}

// ---------------------------------------------------------------------------
// Set-up.

void dma_resv_setup(dma_resv_obj* obj)
{
    ww_mutex_setup(&obj->lock, &reservation_ww_class);
    seqcount_setup(&obj->seq);
    obj->exclusive = nullptr;
    obj->shared = nullptr;
}

// Plain writes without a sequence change: nobody else may be using the object any more.
void dma_resv_teardown(dma_resv_obj* obj)
{
    dma_fence_drop(obj->exclusive);
    obj->exclusive = nullptr;
    dma_resv_list_release(obj->shared);
    obj->shared = nullptr;
}

// ---------------------------------------------------------------------------
// Writers.

int dma_resv_reserve_shared_slots(dma_resv_obj* obj, u32 count)
{
    // Read without atomics, so the caller must keep other writers out, as with the other writers
    // here.
    dma_resv_fence_list* old = obj->shared;
    u64 max;
    if (old && old->capacity) {
        // Summed in 64 bits, so a huge count cannot wrap and pass for one that fits.
        u64 wanted = static_cast<u64>(old->count) + count;
        if (wanted <= old->capacity)
            return 0;
        // At least doubles: 4 used of 4 plus 1 gives 8, while 4 plus 10 gives 14.
        max = wanted > 2ull * old->capacity ? wanted : 2ull * old->capacity;
    } else {
        max = round_up_pow2(count);
        if (max < min_shared_slots)
            max = min_shared_slots;
    }
    // A size no block can have: the allocation fails.
    dma_resv_fence_list* list = dma_resv_list_new(max > 0xffffffffull ? 0xffffffffu : static_cast<u32>(max));
    if (!list)
        return -ENOMEM;

    // Unsignalled fences to the front in their order, signalled ones to the
    // back; the references move with the pointers.
    dma_fence_base** slots = dma_resv_list_slots(list);
    u32 used = 0;
    // The two ends cannot meet wrongly, as the new capacity is at least the old count. With 8
    // slots and fences A signalled, B pending, C signalled: B lands in slot 0, A in 7, C in 6, and
    // parked ends at 6.
    u32 parked = list->capacity;
    if (old) {
        dma_fence_base** old_slots = dma_resv_list_slots(old);
        for (u32 i = 0; i < old->count; i++) {
            dma_fence_base* fence = old_slots[i];
            if (dma_fence_test_signaled(fence))
                slots[--parked] = fence;
            else
                slots[used++] = fence;
        }
    }
    list->count = used;
    // Readers see the same unsignalled fences: no sequence change.
    publish(&obj->shared, list);

    // The references of the old list have moved to the new one, so only its memory is freed;
    // dma_resv_list_release here would drop them a second time.
    if (old) {
        for (u32 i = parked; i < list->capacity; i++) {
            dma_fence_drop(slots[i]);
            slots[i] = nullptr;
        }
        kfree_after_grace(old, &dma_resv_fence_list::rcu);
    }
    return 0;
}

void dma_resv_add_shared(dma_resv_obj* obj, dma_fence_base* fence)
{
    dma_fence_take(fence);
    dma_resv_fence_list* list = obj->shared;
    BUG_ON(!list);
    dma_fence_base** slots = dma_resv_list_slots(list);

    // The slot: one of the same context or a signalled one, else a new one
    // (which must have been reserved). Checked before the odd window, so a
    // fatal stop never leaves readers spinning.
    u32 count = list->count;
    u32 i = 0;
    while (i < count && slots[i]->context != fence->context && !dma_fence_test_signaled(slots[i]))
        i++;
    // If the scan found nothing, i equals count and names the first free slot, so the store below
    // serves both cases.
    dma_fence_base* replaced = i < count ? slots[i] : nullptr;
    if (!replaced) {
        BUG_ON(count >= list->capacity);
        count++;
    }

    seqcount_write_begin(&obj->seq);
    publish(&slots[i], fence);
    // Stored after the slot, so a reader that sees the larger count finds the slot filled.
    __atomic_store_n(&list->count, count, __ATOMIC_RELEASE);
    seqcount_write_end(&obj->seq);

    dma_fence_drop(replaced);
}

void dma_resv_set_exclusive(dma_resv_obj* obj, dma_fence_base* fence)
{
    dma_fence_base* old = obj->exclusive;
    dma_resv_fence_list* list = obj->shared;
    u32 old_count = list ? list->count : 0;
    // The fence may be null: dma_resv_clear_if_signaled empties the object that way.
    dma_fence_take(fence);

    seqcount_write_begin(&obj->seq);
    publish(&obj->exclusive, fence);
    if (list)
        __atomic_store_n(&list->count, 0u, __ATOMIC_RELEASE);
    seqcount_write_end(&obj->seq);

    // The stored count is already zero, but the pointers are still in their slots; the saved count
    // says how many references to drop.
    while (old_count > 0)
        dma_fence_drop(dma_resv_list_slots(list)[--old_count]);
    dma_fence_drop(old);
}

int dma_resv_copy_all(dma_resv_obj* dst, dma_resv_obj* src)
{
    dma_resv_fence_list* list;
    dma_fence_base* exclusive;

retry:
    list = nullptr;
    rcu_reader_enter();
    if (dma_resv_fence_list* src_list = load(&src->shared)) {
        // Only a size estimate, since the allocation may sleep and has to happen outside the
        // read-side section.
        u32 n = __atomic_load_n(&src_list->count, __ATOMIC_ACQUIRE);
        rcu_reader_exit();
        list = dma_resv_list_new(n);
        if (!list)
            return -ENOMEM;
        list->count = 0;
        rcu_reader_enter();
        // Loaded afresh, because the earlier list may have been replaced and freed once the
        // section was left.
        src_list = load(&src->shared);
        u32 src_count = src_list ? __atomic_load_n(&src_list->count, __ATOMIC_ACQUIRE) : 0;
        // More fences than room, such as 4 against 3, means another try. A plain kfree will do:
        // the new list holds no fences and no reader has seen it.
        if (!src_list || src_count > n) {
            kfree(list);
            rcu_reader_exit();
            goto retry;
        }
        dma_fence_base** src_slots = dma_resv_list_slots(src_list);
        dma_fence_base** slots = dma_resv_list_slots(list);
        for (u32 i = 0; i < src_count; i++) {
            dma_fence_base* fence = load(&src_slots[i]);
            if (dma_fence_flag_test(fence, fence_flag_signaled))
                continue;
            // The fence is going away, so the copy starts over; releasing the list also drops the
            // references gathered so far.
            if (!dma_fence_take_unless_zero(fence)) {
                dma_resv_list_release(list);
                rcu_reader_exit();
                goto retry;
            }
            if (dma_fence_test_signaled(fence)) {
                dma_fence_drop(fence);
                continue;
            }
            slots[list->count++] = fence;
        }
    }
    exclusive = dma_fence_take_rcu_safe(&src->exclusive);
    rcu_reader_exit();

    dma_fence_base* old_exclusive = dst->exclusive;
    dma_resv_fence_list* old_list = dst->shared;
    seqcount_write_begin(&dst->seq);
    publish(&dst->exclusive, exclusive);
    publish(&dst->shared, list);
    seqcount_write_end(&dst->seq);

    // The old fences of dst are dropped only after the window closes, which keeps the time readers
    // spin short.
    dma_resv_list_release(old_list);
    dma_fence_drop(old_exclusive);
    return 0;
}

// ---------------------------------------------------------------------------
// Readers.

int dma_resv_snapshot_fences(dma_resv_obj* obj, dma_fence_base** exclusive_out, u32* count_out,
                             dma_fence_base*** array_out)
{
    dma_fence_base** array = nullptr;
    dma_fence_base* exclusive = nullptr;
    u32 count = 0;
    int ret = 0;

    for (;;) {
        rcu_reader_enter();
        u32 seq = seqcount_read_begin(&obj->seq);
        exclusive = load(&obj->exclusive);
        if (exclusive && !dma_fence_take_unless_zero(exclusive)) {
            rcu_reader_exit();
            continue;
        }

        dma_resv_fence_list* list = load(&obj->shared);
        u32 size = list ? list->capacity : 0;
        // Without exclusive_out the exclusive fence goes at the end of the array and needs one
        // slot more: capacity 4 asks for 5.
        if (exclusive && !exclusive_out)
            size++;

        count = 0;
        u32 wanted = 0;
        if (size) {
            auto* grown = static_cast<dma_fence_base**>(krealloc(array, size * sizeof(*array), snapshot_nowait));
            if (!grown) {
                rcu_reader_exit();
                dma_fence_drop(exclusive);
                exclusive = nullptr;
                // The array is grown outside the section, where sleeping is allowed. What was read
                // before is stale by then, so the pass starts again with the larger array.
                grown = static_cast<dma_fence_base**>(krealloc(array, size * sizeof(*array), ALLOC_KERNEL));
                if (grown) {
                    array = grown;
                    continue;
                }
                ret = -ENOMEM;
                break;
            }
            array = grown;
            wanted = list ? __atomic_load_n(&list->count, __ATOMIC_ACQUIRE) : 0;
            dma_fence_base** slots = list ? dma_resv_list_slots(list) : nullptr;
            for (; count < wanted; count++) {
                array[count] = load(&slots[count]);
                if (!dma_fence_take_unless_zero(array[count]))
                    break;
            }
        }

        // Either a fence was gone or a writer came by: every reference of this pass is given back
        // before the next one.
        if (count != wanted || seqcount_read_retry(&obj->seq, seq)) {
            while (count > 0)
                dma_fence_drop(array[--count]);
            dma_fence_drop(exclusive);
            exclusive = nullptr;
            rcu_reader_exit();
            continue;
        }
        rcu_reader_exit();
        break;
    }

    if (exclusive_out)
        *exclusive_out = exclusive;
    else if (exclusive)
        array[count++] = exclusive;
    // Covers both failure and an object without fences: the caller gets a null array and a count
    // of 0.
    if (!count) {
        kfree(array);
        array = nullptr;
    }
    *count_out = count;
    *array_out = array;
    return ret;
}

// Moves to the next pending fence and leaves it referenced in cursor->fence, or null at the end.
// The caller must be in a read-side section and check the sequence afterwards.
void dma_resv_cursor_walk(dma_resv_cursor* cursor)
{
    for (;;) {
        dma_fence_drop(cursor->fence);
        cursor->fence = nullptr;

        dma_fence_base* candidate;
        if (cursor->index == -1) {
            candidate = load(&cursor->obj->exclusive);
            cursor->index = 0;
            if (!candidate)
                continue;
        } else if (!cursor->list || static_cast<u32>(cursor->index) >=
                                        __atomic_load_n(&cursor->list->count, __ATOMIC_ACQUIRE)) {
            return;
        } else {
            // The index moves on before the fence is tested, so a skipped fence is not met again.
            candidate = load(&dma_resv_list_slots(cursor->list)[cursor->index++]);
        }
        // A fence already dropped was replaced under a sequence change (the
        // caller starts over) or was a signalled one pruned from the list:
        // either way the walk goes on past it.
        if (!dma_fence_take_unless_zero(candidate))
            continue;
        cursor->fence = candidate;
        if (!dma_fence_test_signaled(candidate))
            return;
    }
}

// The cursor must start zeroed apart from obj and all, because the walk drops whatever
// cursor->fence holds.
dma_fence_base* dma_resv_cursor_first(dma_resv_cursor* cursor)
{
    rcu_read_guard reader;
    do {
        cursor_restart(cursor);
        dma_resv_cursor_walk(cursor);
    } while (seqcount_read_retry(&cursor->obj->seq, cursor->seq));
    return cursor->fence;
}

dma_fence_base* dma_resv_cursor_next(dma_resv_cursor* cursor)
{
    rcu_read_guard reader;
    cursor->restarted = false;
    // A list replaced since the last step may be freed already (the caller
    // may have slept in between): the walk starts over on the new one.
    bool restart = seqcount_read_retry(&cursor->obj->seq, cursor->seq) ||
                   (cursor->all && load(&cursor->obj->shared) != cursor->list);
    // The first pass carries on in place if nothing changed; each further pass begins anew and
    // sets restarted, telling the caller that fences may come round again.
    do {
        if (restart)
            cursor_restart(cursor);
        dma_resv_cursor_walk(cursor);
        restart = true;
    } while (seqcount_read_retry(&cursor->obj->seq, cursor->seq));
    return cursor->fence;
}

s32 dma_resv_wait_jiffies(dma_resv_obj* obj, bool all, bool intr, s32 timeout)
{
    // A zero timeout only polls, and an idle object must still give a positive result, hence 1.
    // Otherwise the time left carries over: 100 ticks with 30 spent on the first fence leave 70
    // for the next.
    s32 ret = timeout ? timeout : 1;
    dma_resv_cursor cursor = {};
    cursor.obj = obj;
    cursor.all = all;
    for (dma_fence_base* fence = dma_resv_cursor_first(&cursor); fence; fence = dma_resv_cursor_next(&cursor)) {
        ret = dma_fence_wait_jiffies(fence, intr, timeout ? ret : 0);
        if (ret <= 0)
            break;
    }
    // After an early break the cursor still holds its fence; after a full walk this is null.
    dma_fence_drop(cursor.fence);
    return ret;
}

bool dma_resv_is_idle(dma_resv_obj* obj, bool all)
{
    rcu_read_guard reader;
    for (;;) {
        u32 seq = seqcount_read_begin(&obj->seq);
        int idle = 1;
        if (all) {
            dma_resv_fence_list* list = load(&obj->shared);
            u32 count = list ? __atomic_load_n(&list->count, __ATOMIC_ACQUIRE) : 0;
            for (u32 i = 0; i < count && idle == 1; i++)
                idle = fence_test_rcu(load(&dma_resv_list_slots(list)[i]));
            if (idle < 0)
                continue;
        }
        dma_fence_base* exclusive = load(&obj->exclusive);
        if (idle == 1 && exclusive) {
            idle = fence_test_rcu(exclusive);
            if (idle < 0)
                continue;
        }
        // The answer counts only if no writer changed the fences while they were tested.
        if (!seqcount_read_retry(&obj->seq, seq))
            return idle == 1;
    }
}

void dma_resv_clear_if_signaled(dma_resv_obj* obj)
{
    if (!ww_mutex_try_acquire(&obj->lock))
        return;
    // Holding the lock keeps writers that honour it from adding a fence between the test and the
    // clearing.
    if (dma_resv_is_idle(obj, true))
        dma_resv_set_exclusive(obj, nullptr);
    ww_mutex_release(&obj->lock);
}

}  // namespace vmod
