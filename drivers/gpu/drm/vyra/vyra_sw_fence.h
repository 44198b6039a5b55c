// Software fences: a pending count of awaited signals that notifies its
// owner once every one has completed and the owner has committed. Only the
// record lives here so far; the operations come with their implementation.
#pragma once

#include <vantu/types.h>
#include <vantu/wait.h>

namespace vmod {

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

}  // namespace vmod
