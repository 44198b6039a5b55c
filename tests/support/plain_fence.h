// A fence of no driver's: no signalling hooks and no release of its own,
// signalled only when the test (or benchmark) says so. Needs no test
// framework.
#pragma once

#include <vantu/dma-fence.h>
#include <vantu/spinlock.h>

namespace plain_fence {

inline const char* name(vmod::dma_fence_base*) { return "plain"; }
inline const vmod::dma_fence_funcs ops = {
    .use_64bit_seqno = 0,
    .get_driver_name = name,
    .get_timeline_name = name,
    .enable_signaling = nullptr,
    .signaled = nullptr,
    .wait = nullptr,
    .release = nullptr,
    .fence_value_str = nullptr,
    .timeline_value_str = nullptr,
};
inline vmod::spinlock lock;

// The fence pending, at seqno on context.
inline void setup(vmod::dma_fence_base* fence, vmod::u64 context, vmod::u64 seqno)
{
    vmod::dma_fence_setup(fence, &ops, &lock, context, seqno);
}

}  // namespace plain_fence
