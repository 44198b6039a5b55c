// Sync objects: fence replacement with the waiters for submission,
// timeline points, resolution of a handle and point to a fence, waits on
// many objects, the per-file table and the client requests.
#include <drm/drm_syncobj.h>

#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_print.h>
#include <vantu/dma-fence-array.h>
#include <vantu/dma-fence-chain.h>
#include <vantu/errno.h>
#include <vantu/file_layer.h>
#include <vantu/idr.h>
#include <vantu/jiffies.h>
#include <vantu/ktime.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/sync_file.h>
#include <vantu/uaccess.h>
#include <vantu/wait.h>

namespace vmod {

namespace {

// Keeps objects that hold one replaceable fence, and lets clients name, signal, wait on and share
// them. Requests turn handles into referenced objects through the per-file table, then replace the
// object's fence or put a timeline node on top of it. A changed fence is offered to the object's
// waiter list, where entries whose point has appeared receive it and their tasks are woken. The
// fence pointer, the waiter lists and the handle tables change under irq_lock_guard, while
// drm_syncobj_fence_get reads the pointer under RCU. Handles, files and running requests each hold
// their own reference to an object.
const zuv_file_ops drm_syncobj_file_funcs = {
    .llseek = nullptr,
    .poll = nullptr,
    .ioctl = nullptr,
    .mmap = nullptr,
    .release = drm_syncobj_file_release_op,
    .show_fdinfo = nullptr,
    .dentry_release = nullptr,
    .read = nullptr,
};

constexpr u32 syncobj_fd_cloexec = 0x80000;
constexpr u32 syncobj_wait_flags = DRM_SYNCOBJ_WAIT_FLAGS_WAIT_ALL | DRM_SYNCOBJ_WAIT_FLAGS_WAIT_FOR_SUBMIT;
// Only the timeline wait accepts WAIT_AVAILABLE; the plain wait request refuses it with -EINVAL.
constexpr u32 syncobj_timeline_wait_flags = syncobj_wait_flags | DRM_SYNCOBJ_WAIT_FLAGS_WAIT_AVAILABLE;
// One below the largest s32, so a clamped wait fits the signed timeout and stays distinct from
// that largest value.
constexpr s32 syncobj_timeout_max = 0x7ffffffe;

bool syncobj_signal_pending() { return zuv_signal_pending_state(TASK_INTERRUPTIBLE, zuv_current_task()); }

// The release store makes the fence's contents visible before its address, because
// drm_syncobj_fence_get follows the pointer without taking the guard.
void syncobj_publish(drm_sync_object* obj, dma_fence_base* fence) { __atomic_store_n(&obj->fence, fence, __ATOMIC_RELEASE); }

// The fence that carries point in the object's fence, with a reference:
// 0 and the fence (the shared stub for a point that has signalled), or
// -EINVAL when the point is not there.
int syncobj_find(dma_fence_base** fence, u64 point)
{
    // An object without a fence has no points at all, so even point 0 fails here.
    if (!*fence)
        return -EINVAL;
    // The search may swap *fence for another node or clear it, so a caller must own the reference
    // it passes in and use the pointer it gets back.
    int ret = dma_fence_chain_find_point(fence, point);
    if (ret) {
        // Failure consumes the caller's reference and clears the pointer. That is why
        // drm_syncobj_waiter_check can return and drm_syncobj_wait_many can move on without a drop
        // of their own.
        dma_fence_drop(*fence);
        *fence = nullptr;
        return ret;
    }
    if (!*fence)
        *fence = dma_fence_shared_stub();
    return 0;
}

// Needs irq_lock_guard held, as both callers do, because it walks and edits the waiter list.
// Entries whose point is still absent stay queued for the next replacement.
void syncobj_check_waiters(drm_sync_object* obj, dma_fence_base* fence)
{
    for (list_head* l = obj->waiters.next; l != &obj->waiters;) {
        drm_syncobj_wait_entry* entry = list_entry(l, &drm_syncobj_wait_entry::link);
        l = l->next;  // the check may unlink the entry
        drm_syncobj_waiter_check(fence, entry);
    }
}

// The unlink of an entry that has ever been queued.
void syncobj_waiter_remove(drm_syncobj_wait_entry* entry)
{
    // Entries start zeroed, so a null link means never queued. An entry already unlinked by the
    // waiter check points to itself, and unlinking it again does nothing.
    if (!entry->link.next)
        return;
    // Taking the guard also waits out a drm_syncobj_waiter_check that is still working on this
    // entry, so the caller may free the entry afterwards.
    irq_lock_guard guard;
    list_del_init(&entry->link);
}

// count elements of size bytes, copied from the caller: -EINVAL for a
// size that overflows, -ENOMEM, -EFAULT.
void* syncobj_copy_array(const void* user_array, u32 count, usize size)
{
    // Sizes count as on the 32-bit host, whatever the build.
    u32 bytes;
    // With 8-byte elements a count of 0x20000000 needs 0x100000000 bytes, which does not fit in
    // u32 and is refused; with 4-byte elements the same count gives 0x80000000 and passes.
    if (__builtin_mul_overflow(count, static_cast<u32>(size), &bytes))
        return ERR_PTR<void>(-EINVAL);
    // A range the caller cannot own is refused before anything is allocated.
    if (!zuv_user_range_ok(user_array, bytes))
        return ERR_PTR<void>(-EFAULT);
    void* array = kmalloc(bytes, ALLOC_KERNEL);
    if (!array)
        return ERR_PTR<void>(-ENOMEM);
    // The range check covers addresses only, so the copy can still fail on memory that is not
    // mapped.
    if (copy_from_user_checked(array, user_array, bytes)) {
        kfree(array);
        return ERR_PTR<void>(-EFAULT);
    }
    return array;
}

// A point array's field: 0 for none, else an address that a value past the
// 32-bit space fails as -EFAULT instead of reading as "no array".
bool syncobj_points_field(u64 field, const void** out)
{
    *out = user_ptr_from_u64(field);
    return !field || *out;
}

// The caller's points, or count zeros without an array.
u64* syncobj_points(const void* user_points, u32 count)
{
    // Both branches return memory that the caller releases with kfree.
    if (user_points)
        return static_cast<u64*>(syncobj_copy_array(user_points, count, sizeof(u64)));
    u32 bytes;
    if (__builtin_mul_overflow(count, static_cast<u32>(sizeof(u64)), &bytes))
        return ERR_PTR<u64>(-EINVAL);
    // Point 0 stands for the object's current fence as a whole, so zeroed points turn the timeline
    // wait into a plain one.
    auto* points = static_cast<u64*>(kzalloc(bytes, ALLOC_KERNEL));
    return points ? points : ERR_PTR<u64>(-ENOMEM);
}

bool syncobj_feature(drm_dev* dev) { return drm_core_check_feature(dev, DRIVER_SYNCOBJ); }
// Timeline requests need only their own bit.
bool syncobj_timeline_feature(drm_dev* dev) { return drm_core_check_feature(dev, DRIVER_SYNCOBJ_TIMELINE); }

// Returning 0 keeps idr_iterate going; a nonzero value would stop it before the remaining objects
// were dropped.
int syncobj_table_drop(int, void* ptr, void*)
{
    drm_syncobj_unref(static_cast<drm_sync_object*>(ptr));
    return 0;
}

// A table id for the object, which takes over the caller's reference on
// success: the id, or an error.
int syncobj_table_insert(drm_file_priv* file, drm_sync_object* obj)
{
    // Nodes are set aside here, where the allocation may sleep; under the guard below it may not.
    int pre = idr_preload_nodes(ALLOC_KERNEL);
    (void)pre;  // a failed preload leaves the atomic allocation to fail
    irq_lock_guard table;
    // Ids start at 1, so 0 is never a handle, and an end of 0 means no upper limit.
    return idr_alloc_in_range(&file->syncobj_idr, obj, 1, 0, ALLOC_ATOMIC);
}

// The oldest unsignalled point of a timeline that is still on the head's
// timeline, or the head: the last point known complete.
u64 syncobj_completed_point(dma_fence_base* head)
{
    // last trails the walk and ends on the oldest node still linked. With points 1 to 5 of which 1
    // and 2 have signalled and been pruned, the walk ends on node 3; it has not signalled, so its
    // prev_seqno of 2 is the answer.
    dma_fence_base* last = dma_fence_take(head);
    for (dma_fence_base* it = dma_fence_take(head); it; it = dma_fence_chain_step(it)) {
        // Another context means the walk has left the head's timeline, whose numbers cannot be
        // compared. The break skips the step that would have consumed this reference, so it is
        // dropped by hand.
        if (it->context != head->context) {
            dma_fence_drop(it);
            break;
        }
        dma_fence_drop(last);
        last = dma_fence_take(it);
    }
    u64 point;
    if (dma_fence_test_signaled(last)) {
        point = last->seqno;
    } else {
        // A fence that is no chain node and has not signalled has no earlier point to report,
        // hence 0.
        dma_fence_chain* chain = to_dma_fence_chain(last);
        point = chain ? chain->prev_seqno : 0;
    }
    dma_fence_drop(last);
    return point;
}

// Runs fn with the objects of a request's handle array (user memory),
// each held for the call.
template <typename Fn>
int syncobj_with_objects(drm_file_priv* file, u64 handles, u32 count, Fn fn)
{
    drm_sync_object** objs;
    int ret = drm_syncobj_array_lookup(file, user_ptr_from_u64(handles), count, &objs);
    if (ret)
        return ret;
    // The references are released whether fn succeeds or fails, so fn must not keep an object
    // without taking its own.
    ret = fn(objs);
    drm_syncobj_array_release(objs, count);
    return ret;
}

// A fence array over the elements of a chain, replacing *fence: 0 or -ENOMEM.
int syncobj_flatten_chain(dma_fence_base** fence)
{
    u32 count = 0;
    // Each step releases the node it is given, so a walk that runs to the end leaves no reference
    // behind.
    for (dma_fence_base* it = dma_fence_take(*fence); it; it = dma_fence_chain_step(it))
        count++;
    usize bytes;
    if (__builtin_mul_overflow(static_cast<usize>(count), sizeof(dma_fence_base*), &bytes))
        return -ENOMEM;
    auto* fences = static_cast<dma_fence_base**>(kmalloc(bytes ? bytes : 1, ALLOC_KERNEL));
    if (!fences)
        return -ENOMEM;
    // Signalled links may be pruned between the two walks: keep what the
    // second one finds.
    u32 n = 0;
    for (dma_fence_base* it = dma_fence_take(*fence); it; it = dma_fence_chain_step(it)) {
        // Stops before writing past the counted size; the node just returned is dropped because no
        // further step will consume it.
        if (n == count) {
            dma_fence_drop(it);
            break;
        }
        fences[n++] = dma_fence_take(it);
    }
    // On success the array owns both the pointer list and the references in it, so only the
    // failure path frees them. The fresh context keeps the array apart from the source timeline,
    // and false makes it signal after all elements rather than the first.
    dma_fence_array* array = dma_fence_array_new(n, fences, dma_fence_alloc_contexts(1), 1, false);
    if (!array) {
        while (n)
            dma_fence_drop(fences[--n]);
        kfree(fences);
        return -ENOMEM;
    }
    // The caller's fence is replaced only here. On an earlier return *fence is unchanged and still
    // the caller's to drop.
    dma_fence_drop(*fence);
    *fence = &array->base;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Objects.

int drm_syncobj_new(drm_sync_object** out, u32 flags, dma_fence_base* fence)
{
    auto* obj = static_cast<drm_sync_object*>(kzalloc(sizeof(drm_sync_object), ALLOC_KERNEL));
    if (!obj)
        return -ENOMEM;
    // The count and the list must be ready before a fence is set, since drm_syncobj_set_fence
    // walks the waiters and the error path drops a reference. The caller owns this first
    // reference.
    refcount_set_to(&obj->refcount, 1);
    list_init(&obj->waiters);
    if (flags & DRM_SYNCOBJ_CREATE_SIGNALED) {
        int ret = drm_syncobj_set_signaled(obj);
        if (ret) {
            drm_syncobj_unref(obj);
            return ret;
        }
    }
    // With both the flag and a fence given, the fence replaces the signalled stub.
    if (fence)
        drm_syncobj_set_fence(obj, fence);
    *out = obj;
    return 0;
}

// Clearing the fence through the normal setter drops the object's reference to it. No waiter
// should be left, because the waits in this code hold a reference to the object until their
// entries are unlinked.
void drm_syncobj_final_free(drm_sync_object* obj)
{
    drm_syncobj_set_fence(obj, nullptr);
    kfree(obj);
}

dma_fence_base* drm_syncobj_fence_get(drm_sync_object* obj)
{
    // Without the guard a replacement can drop the last reference to the old fence at the same
    // moment. RCU keeps its memory readable while the helper tries to take a reference, and it
    // reads the pointer again if that fails.
    rcu_read_guard rcu;
    return dma_fence_take_rcu_safe(&obj->fence);
}

void drm_syncobj_set_fence(drm_sync_object* obj, dma_fence_base* fence)
{
    // The object gets a reference of its own, so the caller keeps and later drops the one it came
    // with.
    dma_fence_take(fence);
    dma_fence_base* old;
    {
        // The swap and the waiter check form one step against drm_syncobj_waiter_add, which
        // searches and queues under the same guard. Split apart, a waiter could queue itself just
        // after the check and miss this fence.
        irq_lock_guard guard;
        old = obj->fence;
        syncobj_publish(obj, fence);
        if (fence != old)
            syncobj_check_waiters(obj, fence);
    }
    // Dropped outside the guard, since the last reference may run the fence's release code.
    dma_fence_drop(old);
}

// Each call makes a new stub fence that has already signalled, so it can fail on allocation, and
// the object then keeps its old fence.
int drm_syncobj_set_signaled(drm_sync_object* obj)
{
    dma_fence_base* fence = dma_fence_new_signaled_stub();
    if (IS_ERR(fence))
        return PTR_ERR(fence);
    drm_syncobj_set_fence(obj, fence);
    // The object holds its own reference now; this one came from creating the stub.
    dma_fence_drop(fence);
    return 0;
}

// Makes chain the node for point on top of the object's current fence. The caller allocates chain
// and gives it up here, but keeps its own reference to fence. With no allocation inside, the call
// cannot fail, which drm_syncobj_timeline_signal_ioctl relies on.
void drm_syncobj_add_timeline_point(drm_sync_object* obj, dma_fence_chain* chain, dma_fence_base* fence, u64 point)
{
    dma_fence_take(fence);
    dma_fence_base* prev;
    bool unordered;
    {
        irq_lock_guard guard;
        prev = obj->fence;
        // An unordered point is reported but still added. With the head at 5, adding 5 or 4 sets
        // the flag and adding 6 does not.
        unordered = prev && prev->seqno >= point;
        // The node takes over the object's reference to prev and ours to
        // fence; the object's reference goes to the node.
        dma_fence_chain_setup(chain, prev, fence, point);
        syncobj_publish(obj, &chain->base);
        syncobj_check_waiters(obj, &chain->base);
        dma_fence_take(prev);
    }
    if (unordered)
        drm_debug_print(DRM_DBG_CAT_CORE, "You are adding an unorder point to timeline!\n");
    // One walk prunes the points that have signalled.
    if (prev) {
        // The step does the pruning and releases the node it is given, so the body has nothing to
        // do.
        for (dma_fence_base* it = dma_fence_take(prev); it; it = dma_fence_chain_step(it)) {
        }
        dma_fence_drop(prev);
    }
}

// Gives entry the fence for its point if fence carries it, and otherwise leaves it queued. Expects
// the guard to be held by the caller. A null fence, as set by a reset, satisfies nobody.
void drm_syncobj_waiter_check(dma_fence_base* fence, drm_syncobj_wait_entry* entry)
{
    if (!fence)
        return;
    // syncobj_find consumes a reference, so it works on an extra one and the object's own stays
    // intact.
    dma_fence_base* found = dma_fence_take(fence);
    if (syncobj_find(&found, entry->point))
        return;
    // The reference passes to the entry, whose owner drops it. It is stored before the wake-up so
    // that the woken task finds it, and the unlink keeps a later replacement from overwriting it.
    entry->fence = found;
    wake_task(entry->task);
    list_del_init(&entry->link);
}

// Either stores the fence in entry at once or queues the entry, never both. The search is repeated
// here under the guard because the point may have arrived since the caller last looked. The caller
// must unlink the entry before freeing it.
void drm_syncobj_waiter_add(drm_sync_object* obj, drm_syncobj_wait_entry* entry)
{
    irq_lock_guard guard;
    dma_fence_base* fence = dma_fence_take(obj->fence);
    if (syncobj_find(&fence, entry->point)) {
        list_add_tail(&entry->link, &obj->waiters);
        return;
    }
    entry->fence = fence;
}

// Only wakes the task; the loop in drm_syncobj_wait_many then tests the fences itself to see which
// one signalled.
void drm_syncobj_waiter_wake(dma_fence_base*, dma_fence_callback* cb)
{
    drm_syncobj_wait_entry* entry = container_of(cb, &drm_syncobj_wait_entry::fence_cb);
    wake_task(entry->task);
}

// On success *fence carries a reference that the caller drops. It is null on failure, except for
// an unknown handle, where it is not written.
int drm_syncobj_resolve_fence(drm_file_priv* file, u32 handle, u64 point, u32 flags, dma_fence_base** fence)
{
    drm_sync_object* obj = drm_syncobj_lookup(file, handle);
    if (!obj)
        return -ENOENT;

    *fence = drm_syncobj_fence_get(obj);
    // A point that is already present ends the work here. Without WAIT_FOR_SUBMIT a missing one
    // returns -EINVAL straight away.
    int ret = syncobj_find(fence, point);
    if (ret && (flags & DRM_SYNCOBJ_WAIT_FLAGS_WAIT_FOR_SUBMIT)) {
        drm_syncobj_wait_entry entry = {};
        entry.task = zuv_current_task();
        entry.point = point;
        drm_syncobj_waiter_add(obj, &entry);

        // One budget for the whole wait: the sleep returns what is left, and that goes into the
        // next round.
        s32 timeout = drm_syncobj_submit_timeout;
        for (;;) {
            // The state is set before the fence is tested. A wake-up arriving between the test and
            // the sleep then makes the task runnable again instead of being lost.
            zuv_set_current_state(TASK_INTERRUPTIBLE);
            if (__atomic_load_n(&entry.fence, __ATOMIC_ACQUIRE)) {
                ret = 0;
                break;
            }
            // Tested after the fence, so a fence that arrives as the time runs out still counts as
            // success.
            if (timeout == 0) {
                ret = -ETIME;
                break;
            }
            if (syncobj_signal_pending()) {
                ret = -ERESTARTSYS;
                break;
            }
            timeout = zuv_task_sleep_timeout(timeout);
        }
        zuv_set_current_state(TASK_RUNNING);
        // The entry lives on this stack frame, so it must be off the list before the function
        // returns. After this nobody else writes entry.fence, and it can be read plainly.
        syncobj_waiter_remove(&entry);
        // A fence that came after the time-out or the signal was seen is
        // not handed out with the error: nobody would release it.
        if (ret && entry.fence) {
            dma_fence_drop(entry.fence);
            entry.fence = nullptr;
        }
        *fence = entry.fence;
    }
    drm_syncobj_unref(obj);
    return ret;
}

// ---------------------------------------------------------------------------
// Handles and files.

void drm_syncobj_table_setup(drm_file_priv* file) { file->syncobj_idr = idr_map_initial(1); }

// Drops the table's reference to each object first; tearing down the map alone would leave those
// references held.
void drm_syncobj_table_teardown(drm_file_priv* file)
{
    idr_iterate(&file->syncobj_idr, syncobj_table_drop, nullptr);
    idr_teardown(&file->syncobj_idr);
}

drm_sync_object* drm_syncobj_lookup(drm_file_priv* file, u32 handle)
{
    // The reference is taken before the guard is released, or a destroy request could free the
    // object between the lookup and the count.
    irq_lock_guard table;
    auto* obj = static_cast<drm_sync_object*>(idr_lookup(&file->syncobj_idr, handle));
    if (obj)
        drm_syncobj_ref(obj);
    return obj;
}

int drm_syncobj_install_handle(drm_file_priv* file, drm_sync_object* obj, u32* handle)
{
    // The table gets its own reference, taken before the id becomes visible, since another thread
    // may destroy the handle at once. The caller's reference stays with the caller.
    drm_syncobj_ref(obj);
    int id = syncobj_table_insert(file, obj);
    if (id < 0) {
        drm_syncobj_unref(obj);
        return id;
    }
    *handle = static_cast<u32>(id);
    return 0;
}

int drm_syncobj_array_lookup(drm_file_priv* file, const void* user_handles, u32 count, drm_sync_object*** objs)
{
    auto* handles = static_cast<u32*>(syncobj_copy_array(user_handles, count, sizeof(u32)));
    if (IS_ERR(handles))
        return PTR_ERR(handles);
    // count * 4 did not overflow, so neither does count * sizeof(pointer)
    // on the 32-bit target; the native build has room to spare.
    auto* array = static_cast<drm_sync_object**>(kmalloc(count * sizeof(drm_sync_object*), ALLOC_KERNEL));
    if (!array) {
        kfree(handles);
        return -ENOMEM;
    }
    for (u32 i = 0; i < count; i++) {
        // A handle listed twice yields two references, and drm_syncobj_array_release drops them
        // one by one.
        array[i] = drm_syncobj_lookup(file, handles[i]);
        if (!array[i]) {
            // All or nothing: with a bad handle at index 2, the objects at 1 and 0 are released
            // again and *objs is not written.
            while (i)
                drm_syncobj_unref(array[--i]);
            kfree(array);
            kfree(handles);
            return -ENOENT;
        }
    }
    kfree(handles);
    *objs = array;
    return 0;
}

void drm_syncobj_array_release(drm_sync_object** objs, u32 count)
{
    for (u32 i = 0; i < count; i++)
        drm_syncobj_unref(objs[i]);
    kfree(objs);
}

int drm_syncobj_install_fd(drm_sync_object* obj, s32* fd)
{
    // The number is reserved first because it can still be given back on failure, whereas an
    // installed file is already visible to the process.
    int id = zuv_files->fd_reserve(syncobj_fd_cloexec);
    if (id < 0)
        return id;
    zuv_file* file = zuv_files->file_create(nullptr, "syncobj_file", &drm_syncobj_file_funcs, obj, 0);
    if (IS_ERR(file)) {
        zuv_files->fd_release(static_cast<u32>(id));
        return PTR_ERR(file);
    }
    // The file's reference, dropped by drm_syncobj_file_release_op. It must exist before
    // fd_install, after which another thread may close the descriptor.
    drm_syncobj_ref(obj);
    zuv_files->fd_install(static_cast<u32>(id), file);
    *fd = id;
    return 0;
}

int drm_syncobj_file_release_op(zuv_inode*, zuv_file* file)
{
    drm_syncobj_unref(static_cast<drm_sync_object*>(file->private_data));
    return 0;
}

// Turns an absolute deadline in nanoseconds into jiffies from now; a deadline already reached
// gives 0, which the wait loop treats as a single check.
s32 drm_abs_timeout_to_jiffies_nz(s64 timeout_nsec)
{
    s64 now = ktime_now();
    if (timeout_nsec <= now)
        return 0;
    // The extra jiffy keeps the wait from ending early through rounding. A far deadline such as
    // the largest s64 comes out above the limit and is clamped.
    u64 jiffies = zuv_ns_to_jiffies64(static_cast<u64>(timeout_nsec - now)) + 1;
    return jiffies > syncobj_timeout_max ? syncobj_timeout_max : static_cast<s32>(jiffies);
}

// A deadline of exactly 0 means do not sleep, and is answered without reading the clock.
s32 drm_abs_timeout_to_jiffies(s64 timeout_nsec)
{
    return timeout_nsec ? drm_abs_timeout_to_jiffies_nz(timeout_nsec) : 0;
}

// ---------------------------------------------------------------------------
// Waiting.

s32 drm_syncobj_wait_many(drm_sync_object** objs, const void* user_points, u32 count, u32 flags, s32 timeout,
                          u32* index)
{
    // Nothing to wait for: the timeout comes back unchanged, which callers read as success, and
    // *index is not written.
    if (!count)
        return timeout;
    u64* points = syncobj_points(user_points, count);
    if (IS_ERR(points))
        return PTR_ERR(points);
    // points fit, and an entry costs a bounded multiple of a point.
    usize bytes;
    if (__builtin_mul_overflow(static_cast<usize>(count), sizeof(drm_syncobj_wait_entry), &bytes)) {
        kfree(points);
        return -ENOMEM;
    }
    // Zeroed memory matters: a null link, fence or fence_cb.func tells the loop and the cleanup
    // that this step has not happened for the entry.
    auto* entries = static_cast<drm_syncobj_wait_entry*>(kzalloc(bytes, ALLOC_KERNEL));
    if (!entries) {
        kfree(points);
        return -ENOMEM;
    }

    // WAIT_AVAILABLE implies waiting for submission, as it asks only that the point exists.
    const bool submit = flags & (DRM_SYNCOBJ_WAIT_FLAGS_WAIT_FOR_SUBMIT | DRM_SYNCOBJ_WAIT_FLAGS_WAIT_AVAILABLE);
    const bool available = flags & DRM_SYNCOBJ_WAIT_FLAGS_WAIT_AVAILABLE;
    const bool wait_all = flags & DRM_SYNCOBJ_WAIT_FLAGS_WAIT_ALL;
    u32 signaled = 0;
    for (u32 i = 0; i < count; i++) {
        entries[i].task = zuv_current_task();
        entries[i].point = points[i];
        dma_fence_base* fence = drm_syncobj_fence_get(objs[i]);
        // A missing point is an error unless the caller agreed to wait for its submission; then
        // the entry keeps a null fence and is queued below.
        if (syncobj_find(&fence, points[i])) {
            if (submit)
                continue;
            timeout = -EINVAL;
            goto cleanup;
        }
        entries[i].fence = fence;
        if (available || dma_fence_test_signaled(fence)) {
            // Records the lowest index already satisfied, even when all objects are being waited
            // for.
            if (!signaled && index)
                *index = i;
            signaled++;
        }
    }
    // Satisfied without sleeping: all of them, or at least one when WAIT_ALL is not set.
    if (signaled == count || (signaled && !wait_all))
        goto cleanup;

    if (submit)
        for (u32 i = 0; i < count; i++)
            if (!entries[i].fence)
                drm_syncobj_waiter_add(objs[i], &entries[i]);

    for (;;) {
        // Set before the scan, so that a submission or a signal arriving during the scan cancels
        // the coming sleep.
        zuv_set_current_state(TASK_INTERRUPTIBLE);
        signaled = 0;
        for (u32 i = 0; i < count; i++) {
            drm_syncobj_wait_entry* e = &entries[i];
            dma_fence_base* fence = __atomic_load_n(&e->fence, __ATOMIC_ACQUIRE);
            if (!fence)
                continue;
            // With WAIT_AVAILABLE the fence's presence is enough. Otherwise a callback is attached
            // once, with func marking that it is in place, and a nonzero result from attaching
            // counts as signalled.
            if (available || dma_fence_test_signaled(fence) ||
                (!e->fence_cb.func && dma_fence_attach_callback(fence, &e->fence_cb, drm_syncobj_waiter_wake))) {
                signaled++;
                if (!wait_all) {
                    if (index)
                        *index = i;
                    goto done_waiting;
                }
            }
        }
        // signaled is counted afresh each round, so with three objects and two done the loop
        // sleeps again.
        if (signaled == count)
            goto done_waiting;
        // Reached only after a full scan, so a zero timeout still works as a poll and gives -ETIME
        // if the objects are not ready.
        if (timeout == 0) {
            timeout = -ETIME;
            goto done_waiting;
        }
        if (syncobj_signal_pending()) {
            timeout = -ERESTARTSYS;
            goto done_waiting;
        }
        timeout = zuv_task_sleep_timeout(timeout);
    }
done_waiting:
    zuv_set_current_state(TASK_RUNNING);

cleanup:
    for (u32 i = 0; i < count; i++) {
        // Order matters: once unlinked, the entry's fence can no longer change; then the callback
        // comes off, because it lives inside the entries freed below; only then is the fence
        // dropped.
        syncobj_waiter_remove(&entries[i]);
        if (entries[i].fence_cb.func)
            dma_fence_detach_callback(entries[i].fence, &entries[i].fence_cb);
        dma_fence_drop(entries[i].fence);
    }
    kfree(entries);
    kfree(points);
    return timeout;
}

int drm_syncobj_wait_request(drm_dev*, drm_file_priv*, void* args, drm_sync_object** objs, bool timeline)
{
    // This value reaches the client when no index was recorded, for example when a WAIT_ALL wait
    // found nothing signalled at the start.
    u32 first = 0xffffffff;
    s32 ret;
    if (timeline) {
        auto* a = static_cast<drm_syncobj_timeline_wait_args*>(args);
        const void* points;
        if (!syncobj_points_field(a->points, &points))
            return -EFAULT;
        ret = drm_syncobj_wait_many(objs, points, a->count_handles, a->flags,
                                    drm_abs_timeout_to_jiffies(a->timeout_nsec), &first);
        if (ret >= 0)
            a->first_signaled = first;
    } else {
        auto* a = static_cast<drm_syncobj_wait_args*>(args);
        ret = drm_syncobj_wait_many(objs, nullptr, a->count_handles, a->flags,
                                    drm_abs_timeout_to_jiffies(a->timeout_nsec), &first);
        if (ret >= 0)
            a->first_signaled = first;
    }
    // The remaining time is not reported; success of any length becomes 0.
    return ret < 0 ? ret : 0;
}

// ---------------------------------------------------------------------------
// Requests.

int drm_syncobj_create_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* args = static_cast<drm_syncobj_create_args*>(data);
    if (!syncobj_feature(dev))
        return -EOPNOTSUPP;
    // Unknown flags are refused rather than ignored.
    if (args->flags & ~DRM_SYNCOBJ_CREATE_SIGNALED)
        return -EINVAL;
    drm_sync_object* obj;
    int ret = drm_syncobj_new(&obj, args->flags, nullptr);
    if (ret)
        return ret;
    ret = drm_syncobj_install_handle(file, obj, &args->handle);
    // Drops the creation reference. The handle holds its own, and if installing failed this frees
    // the object.
    drm_syncobj_unref(obj);
    return ret;
}

int drm_syncobj_destroy_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* args = static_cast<drm_syncobj_destroy_args*>(data);
    if (!syncobj_feature(dev))
        return -EOPNOTSUPP;
    if (args->pad)
        return -EINVAL;
    drm_sync_object* obj;
    {
        irq_lock_guard table;
        // Only the table's reference goes away; files and waits that hold the object keep it
        // alive. The final drop happens outside the guard.
        obj = static_cast<drm_sync_object*>(idr_remove_id(&file->syncobj_idr, args->handle));
    }
    if (!obj)
        return -EINVAL;
    drm_syncobj_unref(obj);
    return 0;
}

int drm_syncobj_handle_to_fd_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* args = static_cast<drm_syncobj_handle_args*>(data);
    if (!syncobj_feature(dev))
        return -EOPNOTSUPP;
    if (args->pad || (args->flags & ~DRM_SYNCOBJ_HANDLE_TO_FD_FLAGS_EXPORT_SYNC_FILE))
        return -EINVAL;

    // Without the flag the descriptor refers to the object itself and sees later fences. With it,
    // only the fence held right now is exported.
    if (!(args->flags & DRM_SYNCOBJ_HANDLE_TO_FD_FLAGS_EXPORT_SYNC_FILE)) {
        drm_sync_object* obj = drm_syncobj_lookup(file, args->handle);
        if (!obj)
            return -EINVAL;
        int ret = drm_syncobj_install_fd(obj, &args->fd);
        drm_syncobj_unref(obj);
        return ret;
    }

    int fd = zuv_files->fd_reserve(syncobj_fd_cloexec);
    if (fd < 0)
        return fd;
    dma_fence_base* fence;
    // Point 0 and no flags: takes the current fence without waiting, so an object that has none
    // fails with -EINVAL.
    int ret = drm_syncobj_resolve_fence(file, args->handle, 0, 0, &fence);
    if (ret) {
        zuv_files->fd_release(static_cast<u32>(fd));
        return ret;
    }
    sync_file* sf = sync_file_wrap_fence(fence);
    dma_fence_drop(fence);
    if (!sf) {
        zuv_files->fd_release(static_cast<u32>(fd));
        return -EINVAL;
    }
    // No step after this can fail, so the reserved number never needs taking back once the file is
    // visible.
    zuv_files->fd_install(static_cast<u32>(fd), sf->file);
    args->fd = fd;
    return 0;
}

int drm_syncobj_fd_to_handle_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* args = static_cast<drm_syncobj_handle_args*>(data);
    if (!syncobj_feature(dev))
        return -EOPNOTSUPP;
    if (args->pad || (args->flags & ~DRM_SYNCOBJ_FD_TO_HANDLE_FLAGS_IMPORT_SYNC_FILE))
        return -EINVAL;

    // Importing a sync file replaces the fence of an existing object named by handle; it does not
    // create a handle.
    if (args->flags & DRM_SYNCOBJ_FD_TO_HANDLE_FLAGS_IMPORT_SYNC_FILE) {
        dma_fence_base* fence = sync_file_fence_from_fd(args->fd);
        if (!fence)
            return -EINVAL;
        drm_sync_object* obj = drm_syncobj_lookup(file, args->handle);
        if (!obj) {
            dma_fence_drop(fence);
            return -ENOENT;
        }
        drm_syncobj_set_fence(obj, fence);
        dma_fence_drop(fence);
        drm_syncobj_unref(obj);
        return 0;
    }

    int err;
    // The operations table identifies the file's kind, which is what makes the cast of
    // private_data below valid.
    zuv_file* f = zuv_fd_file_of_kind(args->fd, &drm_syncobj_file_funcs, &err);
    if (!f)
        return -EINVAL;
    auto* obj = static_cast<drm_sync_object*>(f->private_data);
    // This reference is for the table and is taken while the file still pins the object, since the
    // file may hold the only other one.
    drm_syncobj_ref(obj);
    int id = syncobj_table_insert(file, obj);
    if (id > 0)
        args->handle = static_cast<u32>(id);
    else
        drm_syncobj_unref(obj);
    zuv_files->file_put(f);
    return id < 0 ? id : 0;
}

int drm_syncobj_wait_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* args = static_cast<drm_syncobj_wait_args*>(data);
    if (!syncobj_feature(dev))
        return -EOPNOTSUPP;
    if ((args->flags & ~syncobj_wait_flags) || !args->count_handles)
        return -EINVAL;
    return syncobj_with_objects(file, args->handles, args->count_handles, [&](drm_sync_object** objs) {
        return drm_syncobj_wait_request(dev, file, args, objs, false);
    });
}

int drm_syncobj_timeline_wait_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* args = static_cast<drm_syncobj_timeline_wait_args*>(data);
    if (!syncobj_timeline_feature(dev))
        return -EOPNOTSUPP;
    if ((args->flags & ~syncobj_timeline_wait_flags) || !args->count_handles)
        return -EINVAL;
    return syncobj_with_objects(file, args->handles, args->count_handles, [&](drm_sync_object** objs) {
        return drm_syncobj_wait_request(dev, file, args, objs, true);
    });
}

int drm_syncobj_reset_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* args = static_cast<drm_syncobj_array_args*>(data);
    if (!syncobj_feature(dev))
        return -EOPNOTSUPP;
    if (args->pad || !args->count_handles)
        return -EINVAL;
    return syncobj_with_objects(file, args->handles, args->count_handles, [&](drm_sync_object** objs) {
        // Clearing a fence cannot fail, and waiters stay queued until a real fence arrives.
        for (u32 i = 0; i < args->count_handles; i++)
            drm_syncobj_set_fence(objs[i], nullptr);
        return 0;
    });
}

int drm_syncobj_signal_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* args = static_cast<drm_syncobj_array_args*>(data);
    if (!syncobj_feature(dev))
        return -EOPNOTSUPP;
    if (args->pad || !args->count_handles)
        return -EINVAL;
    return syncobj_with_objects(file, args->handles, args->count_handles, [&](drm_sync_object** objs) {
        int ret = 0;
        // Stops at the first failure; objects before it stay signalled.
        for (u32 i = 0; i < args->count_handles && !ret; i++)
            ret = drm_syncobj_set_signaled(objs[i]);
        return ret;
    });
}

int drm_syncobj_timeline_signal_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* args = static_cast<drm_syncobj_timeline_array_args*>(data);
    if (!syncobj_timeline_feature(dev))
        return -EOPNOTSUPP;
    if (args->flags || !args->count_handles)
        return -EINVAL;
    const u32 count = args->count_handles;
    drm_sync_object** objs;
    int ret = drm_syncobj_array_lookup(file, user_ptr_from_u64(args->handles), count, &objs);
    if (ret)
        return ret;
    const void* user_points;
    u64* points = syncobj_points_field(args->points, &user_points) ? syncobj_points(user_points, count)
                                                                    : ERR_PTR<u64>(-EFAULT);
    dma_fence_chain** chains = nullptr;
    if (IS_ERR(points)) {
        ret = PTR_ERR(points);
        points = nullptr;
        goto out;
    }
    // count pointers fit where count handles did.
    chains = static_cast<dma_fence_chain**>(kzalloc(count * sizeof(dma_fence_chain*), ALLOC_KERNEL));
    if (!chains) {
        ret = -ENOMEM;
        goto out;
    }
    // All nodes are allocated before any object is touched, so running out of memory cannot leave
    // only some of the points signalled.
    for (u32 i = 0; i < count; i++) {
        chains[i] = static_cast<dma_fence_chain*>(kmalloc(sizeof(dma_fence_chain), ALLOC_KERNEL));
        if (!chains[i]) {
            while (i)
                kfree(chains[--i]);
            ret = -ENOMEM;
            goto out;
        }
    }
    // The stub has already signalled, so the new point adds no work of its own to wait for. Each
    // node now belongs to its object.
    for (u32 i = 0; i < count; i++) {
        dma_fence_base* stub = dma_fence_shared_stub();
        drm_syncobj_add_timeline_point(objs[i], chains[i], stub, points[i]);
        dma_fence_drop(stub);
    }
out:
    // Frees the pointer array only. The nodes have been handed over or, on failure, freed already.
    kfree(chains);
    kfree(points);
    drm_syncobj_array_release(objs, count);
    return ret;
}

int drm_syncobj_query_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* args = static_cast<drm_syncobj_timeline_array_args*>(data);
    if (!syncobj_timeline_feature(dev))
        return -EOPNOTSUPP;
    if ((args->flags & ~DRM_SYNCOBJ_QUERY_FLAGS_LAST_SUBMITTED) || !args->count_handles)
        return -EINVAL;
    void* user_points = user_ptr_from_u64(args->points);
    return syncobj_with_objects(file, args->handles, args->count_handles, [&](drm_sync_object** objs) {
        int ret = 0;
        for (u32 i = 0; i < args->count_handles && !ret; i++) {
            dma_fence_base* fence = drm_syncobj_fence_get(objs[i]);
            u64 point = 0;
            // Only timelines have points; an object with a plain fence or none reports 0.
            // LAST_SUBMITTED reads the newest point, done or not.
            if (to_dma_fence_chain(fence)) {
                if (args->flags & DRM_SYNCOBJ_QUERY_FLAGS_LAST_SUBMITTED)
                    point = fence->seqno;
                else
                    point = syncobj_completed_point(fence);
            }
            dma_fence_drop(fence);
            ret = copy_to_user_element(user_points, i, &point, sizeof point);
        }
        return ret;
    });
}

int drm_syncobj_transfer_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* args = static_cast<drm_syncobj_transfer_args*>(data);
    if (!syncobj_timeline_feature(dev))
        return -EOPNOTSUPP;
    if (args->pad)
        return -EINVAL;
    // dst is held throughout, because resolving the source may sleep and the handle could be
    // destroyed meanwhile.
    drm_sync_object* dst = drm_syncobj_lookup(file, args->dst_handle);
    if (!dst)
        return -ENOENT;
    dma_fence_base* fence;
    int ret = drm_syncobj_resolve_fence(file, args->src_handle, args->src_point, args->flags, &fence);
    if (ret)
        goto out;
    // Destination point 0 replaces the whole fence; any other value adds a point to the timeline.
    if (!args->dst_point) {
        drm_syncobj_set_fence(dst, fence);
    } else {
        // A chain node is not used directly as the payload of another; its elements go into one
        // fence array first.
        if (to_dma_fence_chain(fence))
            ret = syncobj_flatten_chain(&fence);
        dma_fence_chain* chain = nullptr;
        if (!ret) {
            chain = static_cast<dma_fence_chain*>(kmalloc(sizeof(dma_fence_chain), ALLOC_KERNEL));
            if (!chain)
                ret = -ENOMEM;
        }
        if (!ret)
            drm_syncobj_add_timeline_point(dst, chain, fence, args->dst_point);
    }
    // Reached on success and failure alike, since the destination took its own reference and a
    // failed flattening leaves fence as it was.
    dma_fence_drop(fence);
out:
    drm_syncobj_unref(dst);
    return ret;
}

}  // namespace vmod
