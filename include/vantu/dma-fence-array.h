// Fence arrays: one fence that signals when all of its members have
// signalled, or when any one has. Member callbacks run inside the members'
// signalling sections, so they only count down and post a deferred item;
// the array signals from that item, with the first member error it saw.
#pragma once

#include <vantu/dma-fence.h>
#include <vantu/workqueue.h>

namespace vmod {

struct dma_fence_array;

struct dma_fence_array_cb {
    dma_fence_callback cb;
    dma_fence_array* array;
};

// One allocation: the record, then one callback record per member.
struct dma_fence_array {
    dma_fence_base base;
    [[no_unique_address]] spinlock lock;
    u32 num_fences;
    s32 num_pending;  // members still awaited: all of them, or 1 for any
    dma_fence_base** fences;  // owned, with one reference per member
    irq_work_item work;
};

extern const dma_fence_funcs dma_fence_array_funcs;

inline dma_fence_array_cb* dma_fence_array_callbacks(dma_fence_array* array)
{
    return reinterpret_cast<dma_fence_array_cb*>(array + 1);
}

// The array of a fence; null for any other fence and for null.
inline dma_fence_array* to_dma_fence_array(dma_fence_base* fence)
{
    if (!fence || fence->ops != &dma_fence_array_funcs)
        return nullptr;
    return container_of(fence, &dma_fence_array::base);
}

// Takes over the pointer array and its references; null without memory
// (the caller keeps them then).
dma_fence_array* dma_fence_array_new(u32 count, dma_fence_base** fences, u64 context, u64 seqno,
                                     bool signal_on_any);

// For an array: whether every member is of the context; else whether the
// fence is.
bool dma_fence_all_in_context(dma_fence_base* fence, u64 context);

// The table operations and callbacks.
const char* dma_fence_array_driver_name(dma_fence_base* fence);
const char* dma_fence_array_timeline_name(dma_fence_base* fence);
bool dma_fence_array_arm(dma_fence_base* fence);
bool dma_fence_array_test_done(dma_fence_base* fence);
void dma_fence_array_free(dma_fence_base* fence);
void dma_fence_array_member_done(dma_fence_base* fence, dma_fence_callback* cb);
void dma_fence_array_work_fn(irq_work_item* work);

}  // namespace vmod
