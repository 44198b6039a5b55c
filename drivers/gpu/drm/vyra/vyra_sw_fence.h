// Software fences: a pending count of awaited signals that notifies its
// owner once every one has completed and the owner has committed, then
// wakes everything that waits on it, other software fences among them.
//
// Contract:
// - A fence starts pending at 1 (the owner's count); every await adds one,
//   every signal that arrives completes one, vyra_sw_fence_finalize drops
//   the owner's. At 0 the notify callback runs with SW_FENCE_COMPLETE; an
//   answer of 0 makes the fence done (-1), wakes its waiters and calls
//   notify again with SW_FENCE_FREE.
// - Counts and the first error change with interrupts off; completion may
//   run in interrupt handlers, timers and work items. A chain of fences
//   waiting on each other is woken iteratively, however long it is.
// - The notify callback is stored with two flag bits below it: it must be
//   4-byte aligned (VYRA_SW_FENCE_NOTIFY on its definition).
#pragma once

#include <vantu/dma-fence.h>
#include <vantu/slab.h>
#include <vantu/types.h>
#include <vantu/wait.h>

namespace vmod {

struct dma_resv_obj;
struct sw_fence_rec;

// Called with SW_FENCE_COMPLETE when the fence completes and SW_FENCE_FREE
// once it is done; a non-zero answer to COMPLETE keeps the fence pending
// (at 0) for its owner to finish.
using sw_fence_notify_fn = int (*)(sw_fence_rec* fence, int state);
inline constexpr int SW_FENCE_COMPLETE = 0;
inline constexpr int SW_FENCE_FREE = 1;

// Put on the definition of every notify callback.
#define VYRA_SW_FENCE_NOTIFY __attribute__((aligned(4)))

struct sw_fence_rec {
    waitq_head wait;         // waiters, other software fences among them
    unsigned long notify;    // the notify callback; its two low bits are flags
    int pending;             // above 0 pending, 0 while notifying, -1 done
    int error;               // 0 or the first error recorded
};

// A software fence's place on another's wait queue. Flags of the entry:
// the waiter is a software fence; the entry was allocated by the await and
// is freed once woken.
inline constexpr u32 SW_FENCE_FLAG_FENCE = 1u << 31;
inline constexpr u32 SW_FENCE_FLAG_ALLOC = 1u << 30;
struct sw_fence_waiter {
    waitq_entry base;
    sw_fence_rec* fence;  // the waiting fence
};

// A software fence's callback on a DMA fence, in a record of the caller's.
struct sw_fence_dma_cb {
    dma_fence_callback base;
    sw_fence_rec* fence;
};

// Pending 1, no error; a null or unaligned notify is fatal.
void vyra_sw_fence_setup(sw_fence_rec* fence, sw_fence_notify_fn notify);
// Pending 1 and no error again, for a fence that is reused.
void vyra_sw_fence_rearm(sw_fence_rec* fence);
// The owner commits: its count goes.
void vyra_sw_fence_finalize(sw_fence_rec* fence);
// One more awaited signal; false (and nothing added) once the fence is no
// longer pending.
bool vyra_sw_fence_add_pending(sw_fence_rec* fence);
// One awaited signal arrived; a fence already done warns and stays so.
void vyra_sw_fence_drop_pending(sw_fence_rec* fence);

inline bool vyra_sw_fence_done(const sw_fence_rec* fence) { return __atomic_load_n(&fence->pending, __ATOMIC_ACQUIRE) < 0; }
// The first negative error sticks.
void vyra_sw_fence_set_error_once(sw_fence_rec* fence, int error);
// Sleeps until the fence is done.
void vyra_sw_fence_wait(sw_fence_rec* fence);

// The fence waits for signaler: 1 queued, 0 when the signaler was done
// already (its error passed on). The caller's entry, or one allocated with
// gfp: -ENOMEM without memory, unless gfp allows sleeping, in which case
// the await waits for the signaler itself and gives 0.
int vyra_sw_fence_await_fence(sw_fence_rec* fence, sw_fence_rec* signaler, sw_fence_waiter* wait);
int vyra_sw_fence_await_fence_gfp(sw_fence_rec* fence, sw_fence_rec* signaler, alloc_flags gfp);

// The fence waits for a DMA fence, with a time-out in jiffies (0: none;
// otherwise rounded up to whole seconds, the fence then completes with
// -ETIMEDOUT): 1 queued, 0 already signalled (its error passed on), or a
// negative error.
int vyra_sw_fence_depend_on_dma_fence(sw_fence_rec* fence, dma_fence_base* dma, u32 timeout, alloc_flags gfp);
// The same with the caller's callback record and no time-out: 1 or 0.
int vyra_sw_fence_depend_on_dma_fence_cb(sw_fence_rec* fence, dma_fence_base* dma, sw_fence_dma_cb* cb);
// Every fence of a reservation a writer (write) or a reader must wait for,
// except those whose operations are `exclude`: 0, 1 (something queued) or
// the first negative error.
int vyra_sw_fence_depend_on_resv(sw_fence_rec* fence, dma_resv_obj* resv, const dma_fence_funcs* exclude, bool write,
                                 u32 timeout, alloc_flags gfp);

}  // namespace vmod
