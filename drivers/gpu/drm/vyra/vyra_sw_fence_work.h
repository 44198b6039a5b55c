// Fence work: a software fence joined to a DMA fence. Once everything the
// chain awaits has signalled, the work function runs (on "events_unbound",
// or at once when the DMA fence carries the immediate flag) and the DMA
// fence signals; a chain that completes with an error skips the work and
// signals with that error.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_sw_fence.h"

#include <vantu/dma-fence.h>
#include <vantu/spinlock.h>
#include <vantu/workqueue.h>

namespace vmod {

struct fence_work_rec;

struct fence_work_ops {
    const char* name;  // the DMA fence's timeline name; none: "work"
    void (*work)(fence_work_rec* item);
    void (*release)(fence_work_rec* item);  // or none
};

// The DMA fence comes first: its last reference frees the whole record.
struct fence_work_rec {
    dma_fence_base dma;
    spinlock lock;
    sw_fence_rec chain;
    sw_fence_dma_cb cb;
    work_item work;
    const fence_work_ops* ops;
};

// The DMA fence's owner bit that runs the work at once on completion.
inline constexpr u32 FENCE_WORK_IMMEDIATE = fence_flag_owner_first;

void vyra_fence_work_setup(fence_work_rec* item, const fence_work_ops* ops);
// The work waits for signal (none: nothing): 1 queued, 0 already signalled.
int vyra_fence_work_chain(fence_work_rec* item, dma_fence_base* signal);
// The owner's count goes; with nothing awaited the work follows at once.
inline void vyra_fence_work_commit(fence_work_rec* item) { vyra_sw_fence_finalize(&item->chain); }

}  // namespace vmod
