// Fence arrays.
#include <vantu/dma-fence-array.h>

#include <vantu/errno.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// The base error holds this marker until the array signals.
constexpr s32 pending_error_marker = 1;

// The first member error wins.
void pending_error_set(dma_fence_array* array, s32 error)
{
    // A member that ended without an error leaves the marker alone, so a later member's error can
    // still be recorded.
    if (!error)
        return;
    irq_lock_guard irq;
    if (array->base.error == pending_error_marker)
        array->base.error = error;
}

// Turns a marker that no member error has replaced into 0 and leaves a recorded error as it is. It
// runs before the array is reported done, so that consumers do not read the marker as a result.
void pending_error_clear(dma_fence_array* array)
{
    irq_lock_guard irq;
    if (array->base.error == pending_error_marker)
        array->base.error = 0;
}

// True when the count reached 0.
bool pending_count_down(dma_fence_array* array)
{
    irq_lock_guard irq;
    // Only the step from 1 to 0 gives true. With signal_on_any the count starts at 1, so later
    // members take it to -1, -2 and so on, and the array is completed once.
    return --array->num_pending == 0;
}

}  // namespace

const dma_fence_funcs dma_fence_array_funcs = {
    false,
    dma_fence_array_driver_name,
    dma_fence_array_timeline_name,
    dma_fence_array_arm,
    dma_fence_array_test_done,
    nullptr,
    dma_fence_array_free,
    nullptr,
    nullptr,
};

const char* dma_fence_array_driver_name(dma_fence_base*) { return "dma_fence_array"; }
const char* dma_fence_array_timeline_name(dma_fence_base*) { return "unbound"; }

dma_fence_array* dma_fence_array_new(u32 count, dma_fence_base** fences, u64 context, u64 seqno,
                                     bool signal_on_any)
{
    usize bytes;
    // The array and one callback record per member share a single allocation, so arming needs no
    // memory of its own. A size that overflows is refused like a failed allocation.
    if (__builtin_mul_overflow(static_cast<usize>(count), sizeof(dma_fence_array_cb), &bytes) ||
        __builtin_add_overflow(bytes, sizeof(dma_fence_array), &bytes))
        return nullptr;
    auto* array = static_cast<dma_fence_array*>(kzalloc(bytes, ALLOC_KERNEL));
    if (!array)
        return nullptr;
    dma_fence_setup(&array->base, &dma_fence_array_funcs, &array->lock, context, seqno);
    irq_work_item_setup(&array->work, dma_fence_array_work_fn);
    array->num_fences = count;
    array->num_pending = signal_on_any ? 1 : static_cast<s32>(count);
    // From here the array owns the pointer table and the member references; dma_fence_array_free
    // gives both back. On a nullptr return they are still the caller's.
    array->fences = fences;
    // Must follow dma_fence_setup, which resets error to 0.
    array->base.error = pending_error_marker;
    return array;
}

// For an array the members' contexts are compared, not the array's own; an array without members
// gives true.
bool dma_fence_all_in_context(dma_fence_base* fence, u64 context)
{
    dma_fence_array* array = to_dma_fence_array(fence);
    if (!array)
        return fence->context == context;
    for (u32 i = 0; i < array->num_fences; i++)
        if (array->fences[i]->context != context)
            return false;
    return true;
}

// False means the array is complete already, and dma_fence_arm_signaling_locked then signals it.
bool dma_fence_array_arm(dma_fence_base* fence)
{
    dma_fence_array* array = to_dma_fence_array(fence);
    // Nothing to wait for: complete at once.
    if (array->num_fences == 0) {
        pending_error_clear(array);
        return false;
    }
    dma_fence_array_cb* cb = dma_fence_array_callbacks(array);
    for (u32 i = 0; i < array->num_fences; i++) {
        cb[i].array = array;
        // Held by the pending callback: the array may be reported signalled
        // before every callback has run.
        dma_fence_take(&array->base);
        // Nonzero means that the member has signalled and its callback will not run, so the error,
        // the reference and the count are settled here instead. With three members of which two
        // have signalled, the count goes from 3 to 1 and the last callback finishes the array.
        if (dma_fence_attach_callback(array->fences[i], &cb[i].cb, dma_fence_array_member_done)) {
            pending_error_set(array, array->fences[i]->error);
            dma_fence_drop(&array->base);
            if (pending_count_down(array)) {
                pending_error_clear(array);
                return false;
            }
        }
    }
    return true;
}

void dma_fence_array_member_done(dma_fence_base* fence, dma_fence_callback* cb)
{
    dma_fence_array* array = container_of(cb, &dma_fence_array_cb::cb)->array;
    pending_error_set(array, fence->error);
    if (pending_count_down(array))
        irq_work_enqueue(&array->work);  // the arming's reference goes with it
    else
        dma_fence_drop(&array->base);
}

void dma_fence_array_work_fn(irq_work_item* work)
{
    dma_fence_array* array = container_of(work, &dma_fence_array::work);
    // The error has to be final before signalling, because callbacks such as
    // dma_fence_array_member_done read it as they run.
    pending_error_clear(array);
    dma_fence_mark_signaled(&array->base);
    dma_fence_drop(&array->base);
}

bool dma_fence_array_test_done(dma_fence_base* fence)
{
    dma_fence_array* array = to_dma_fence_array(fence);
    // A local copy, so that polling an unarmed array leaves num_pending whole for a later arming.
    // With three members and two signalled the copy ends at 1 and the answer is false; with
    // signal_on_any it starts at 1 and the first signalled member is enough.
    s32 pending = array->num_pending;
    if (array->num_fences == 0)
        goto done;
    // Once armed, the callbacks keep num_pending current, and counting the members again would
    // count them twice.
    if (dma_fence_flag_test(fence, fence_flag_armed)) {
        if (pending <= 0)
            goto done;
        return false;
    }
    // Not armed: no callback has seen the members, so their errors are
    // gathered here.
    for (u32 i = 0; i < array->num_fences; i++) {
        dma_fence_base* member = array->fences[i];
        if (dma_fence_test_signaled(member)) {
            pending_error_set(array, member->error);
            if (--pending <= 0)
                goto done;
        }
    }
    return false;

done:
    pending_error_clear(array);
    return true;
}

void dma_fence_array_free(dma_fence_base* fence)
{
    dma_fence_array* array = to_dma_fence_array(fence);
    for (u32 i = 0; i < array->num_fences; i++)
        dma_fence_drop(array->fences[i]);
    kfree(array->fences);
    dma_fence_free_deferred(fence);
}

}  // namespace vmod
