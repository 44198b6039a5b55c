// Software fences: a pending count of awaited signals that notifies its
// owner once every one has completed and the owner has committed.
#pragma once

#include <vantu/slab.h>
#include <vantu/types.h>
#include <vantu/wait.h>

namespace vmod {

struct dma_fence_base;
struct sw_fence_rec;

// Called with state 0 when the fence completes and 1 when it is freed;
// non-zero keeps a completing fence pending.
using sw_fence_notify_fn = int (*)(sw_fence_rec* fence, int state);

struct sw_fence_rec {
    waitq_head wait;         // waiters, other software fences among them
    unsigned long notify;    // the notify callback; its two low bits are flags
    int pending;             // above 0 pending, 0 while notifying, -1 done
    int error;               // 0 or the first error recorded
};

// Pending 1 (the owner's count), no error.
void vyra_sw_fence_setup(sw_fence_rec* fence, sw_fence_notify_fn notify);
// The owner commits: its count goes.
void vyra_sw_fence_finalize(sw_fence_rec* fence);
// One more awaited signal; false once the fence is no longer pending.
bool vyra_sw_fence_add_pending(sw_fence_rec* fence);
// One awaited signal arrived.
void vyra_sw_fence_drop_pending(sw_fence_rec* fence);
// The fence waits for the DMA fence (time-out in jiffies, 0 for none): 1
// queued, 0 already signalled, or a negative error.
int vyra_sw_fence_depend_on_dma_fence(sw_fence_rec* fence, dma_fence_base* dma, u32 timeout, alloc_flags gfp);
inline bool vyra_sw_fence_done(const sw_fence_rec* fence) { return __atomic_load_n(&fence->pending, __ATOMIC_ACQUIRE) < 0; }

}  // namespace vmod
