// Fence chains: a timeline of points, newest node first, each node a fence
// that stands for one more fence and signals once that fence and every
// older node's fence have signalled. Walks unlink signalled nodes behind
// the one they start from; a node re-arms itself on the next unsignalled
// fence from deferred work.
//
// Iterating: start with a new reference to the head and call
// dma_fence_chain_step until it yields null; a loop left early holds the
// current element's reference and drops it.
#pragma once

#include <vantu/dma-fence.h>
#include <vantu/workqueue.h>

namespace vmod {

struct dma_fence_chain {
    dma_fence_base base;
    // The next older fence, holding a reference. Read under RCU and
    // replaced only by compare-and-swap: walkers shorten the list.
    dma_fence_base* prev;
    u64 prev_seqno;  // prev's seqno when this node continues its timeline, else 0
    dma_fence_base* fence;  // the fence this node stands for, holding a reference; may be null
    // The callback on the fence waited for, then the item that re-arms.
    union {
        dma_fence_callback cb;
        irq_work_item work;
    };
    [[no_unique_address]] spinlock lock;
};

extern const dma_fence_funcs dma_fence_chain_funcs;

// The node of a fence; null for any other fence and for null.
inline dma_fence_chain* to_dma_fence_chain(dma_fence_base* fence)
{
    if (!fence || fence->ops != &dma_fence_chain_funcs)
        return nullptr;
    return container_of(fence, &dma_fence_chain::base);
}

// Sets up a node the caller allocated (kmalloc); it takes over the
// caller's references to both fences.
void dma_fence_chain_setup(dma_fence_chain* chain, dma_fence_base* prev, dma_fence_base* fence, u64 seqno);

// One step of a walk: consumes the reference to fence and returns a
// reference to the next older unsignalled element, or null.
dma_fence_base* dma_fence_chain_step(dma_fence_base* fence);

// Replaces the node in *slot by the node that carries point seqno (null
// when every point up to it has signalled). 0; -EINVAL when *slot is no
// node or seqno lies beyond it. Point 0 leaves the slot alone.
int dma_fence_chain_find_point(dma_fence_base** slot, u64 seqno);

// The table operations and callbacks.
const char* dma_fence_chain_driver_name(dma_fence_base* fence);
const char* dma_fence_chain_timeline_name(dma_fence_base* fence);
bool dma_fence_chain_arm(dma_fence_base* fence);
bool dma_fence_chain_all_signaled(dma_fence_base* fence);
void dma_fence_chain_destroy(dma_fence_base* fence);
void dma_fence_chain_link_done(dma_fence_base* fence, dma_fence_callback* cb);
void dma_fence_chain_rearm_work(irq_work_item* work);

}  // namespace vmod
