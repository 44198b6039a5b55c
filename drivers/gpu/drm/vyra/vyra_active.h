// Activity tracking: whether something (a VMA, a context, a frontbuffer,
// the overlay ...) is still in use by the GPU. A tracker keeps, per request
// timeline, the newest fence that uses the thing, plus one exclusive fence,
// and counts its busy slots; when the last fence signals it retires and
// calls its owner's retire callback, exactly once per busy period.
//
// A tracker can also wait for idle barriers: a node per engine that only a
// request of that engine's kernel context retires, so that a context is let
// go only once every engine it ran on has switched away from it.
//
// Fence callbacks run inside the signaller's interrupt-off section: slots
// change by compare-and-swap, the count atomically, and the node tree under
// the tree lock (interrupts off). The activation mutex is taken before the
// tree lock.
#pragma once

#include <vantu/atomic.h>
#include <vantu/dma-fence.h>
#include <vantu/errno.h>
#include <vantu/llist.h>
#include <vantu/mutex.h>
#include <vantu/rbtree.h>
#include <vantu/refcount.h>
#include <vantu/spinlock.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct active_node;
struct gt_engine;
struct sw_fence_rec;
struct vyra_active;
struct vyra_request;

// One tracked fence and the callback record that clears the slot when the
// fence signals.
struct vyra_active_fence {
    dma_fence_base* fence;  // null when idle, or the barrier marker
    dma_fence_callback cb;
};

// What the slot of an idle barrier holds until a kernel-context request of
// its engine takes it over. An engine that parks calls each barrier's
// callback with this value instead of a fence.
inline dma_fence_base* vyra_active_barrier_marker() { return ERR_PTR<dma_fence_base>(-EAGAIN); }
inline bool vyra_active_is_barrier_marker(const dma_fence_base* fence) { return fence == vyra_active_barrier_marker(); }

// Flags of a tracker: its retire callback may sleep, so the retirement
// runs from its work item on the unbound system queue.
inline constexpr u32 VYRA_ACTIVE_RETIRE_SLEEPS = 1u << 0;

// What vyra_active_await waits for.
inline constexpr u32 VYRA_ACTIVE_AWAIT_EXCL = 1u << 0;     // the exclusive fence
inline constexpr u32 VYRA_ACTIVE_AWAIT_ACTIVE = 1u << 1;   // every timeline's fence
inline constexpr u32 VYRA_ACTIVE_AWAIT_BARRIER = 1u << 2;  // the whole tracker going idle

struct vyra_active {
    atomic_counter count;  // 0 idle; one per busy slot and per grab
    vmod::mutex mutex;     // "vyra_active": serialises the activation callback
    [[no_unique_address]] spinlock tree_lock;  // the tree and the cache
    active_node* cache;    // the most recently used node
    rb_tree_root tree;     // active_node by timeline id
    vyra_active_fence excl;
    u32 flags;  // VYRA_ACTIVE_*
    int (*active)(vyra_active* ref);    // the first grab of a busy period; may be null
    void (*retire)(vyra_active* ref);   // the end of a busy period; may be null
    work_item work;        // retirement of a tracker whose retire callback sleeps
    llist_list preallocated_barriers;
};

// A tracker shared by several owners, freed with its last reference.
struct vyra_auto_active {
    vyra_active base;
    refcount_t ref;
};

// The node cache "active_node": -ENOMEM when it cannot be made.
[[nodiscard]] int vyra_active_module_init();
void vyra_active_module_exit();

void vyra_active_setup(vyra_active* ref, int (*active)(vyra_active*), void (*retire)(vyra_active*), u32 flags);
// Frees the cached node; the tracker must be idle.
void vyra_active_teardown(vyra_active* ref);

// Returns once every retirement deferred to the unbound system queue so far
// has run (teardown, before what those callbacks release goes away).
void vyra_active_flush_deferred_retires();

inline bool vyra_active_is_idle(const vyra_active* ref) { return atomic_read(&ref->count) == 0; }
// One count more, only while the tracker is busy.
bool vyra_active_get_if_busy(vyra_active* ref);
// A count that keeps the tracker busy: 0, the activation callback's error,
// or -EINTR while waiting for the activation mutex.
[[nodiscard]] int vyra_active_grab(vyra_active* ref);
void vyra_active_drop(vyra_active* ref);
// A grab and a node for the timeline, for vyra_active_track_fence_prealloc:
// 0 or -ENOMEM (with the grab dropped again).
[[nodiscard]] int vyra_active_grab_for_timeline(vyra_active* ref, u64 timeline);

// The slot of the timeline holds the fence until it signals: 0, or -ENOMEM
// with the tracker unchanged.
[[nodiscard]] int vyra_active_track_fence(vyra_active* ref, u64 timeline, dma_fence_base* fence);
// The same on the node made by vyra_active_grab_for_timeline; the previous
// fence of the slot, with a reference, or null.
dma_fence_base* vyra_active_track_fence_prealloc(vyra_active* ref, u64 timeline, dma_fence_base* fence);
// The exclusive slot holds the fence; the previous one with a reference, or
// null.
dma_fence_base* vyra_active_set_exclusive(vyra_active* ref, dma_fence_base* fence);
// The fence the exclusive slot holds, with a reference, or null.
dma_fence_base* vyra_active_exclusive_get(vyra_active* ref);

// A slot owned by someone else, with the callback its fence's signal runs.
void vyra_active_fence_setup(vyra_active_fence* slot, dma_fence_base* fence, dma_fence_func fn);
// Only clears the slot.
void vyra_active_fence_noop(dma_fence_base* fence, dma_fence_callback* cb);
// The slot holds the request's fence and the request waits for the fence
// it held before: 0 or the wait's error.
[[nodiscard]] int vyra_active_fence_set_request(vyra_active_fence* slot, vyra_request* rq);
// The fence a slot holds, with a reference, or null.
dma_fence_base* vyra_active_fence_get(vyra_active_fence* slot);
// The slot holds the fence now; the fence it held before, with a
// reference, or null.
dma_fence_base* vyra_active_fence_replace(vyra_active_fence* slot, dma_fence_base* fence);

// Sleeps until the tracker is idle and a retirement in flight has ended:
// 0, or -EINTR for a signal in an interruptible state, or the error of
// kicking an engine's barriers.
[[nodiscard]] int vyra_active_wait_idle(vyra_active* ref, u32 state);

// The request, or the software fence, waits for the tracker (flags
// VYRA_ACTIVE_AWAIT_*): 0, or the first error (-ENOMEM, -EINVAL when the
// software fence is already complete).
[[nodiscard]] int vyra_request_await_active(vyra_request* rq, vyra_active* ref, u32 flags);
[[nodiscard]] int vyra_sw_fence_await_active(sw_fence_rec* fence, vyra_active* ref, u32 flags);

// Idle barriers: a node per physical engine of the engine's mask (0 or
// -ENOMEM, undone completely), handed to the engines by install; a
// kernel-context request of an engine takes over the barriers waiting there.
[[nodiscard]] int vyra_active_preallocate_barriers(vyra_active* ref, gt_engine* engine);
void vyra_active_install_barriers(vyra_active* ref);
void vyra_request_attach_barriers(vyra_request* rq);
// An engine's idle-barrier list links barrier nodes: the callback record of
// the node behind a link, which an engine that parks calls with the barrier
// marker.
dma_fence_callback* vyra_active_barrier_callback(llist_link* link);

// Shared trackers: created with one reference (null without memory).
vyra_auto_active* vyra_active_create();
vyra_auto_active* vyra_active_get(vyra_auto_active* aa);
void vyra_active_put(vyra_auto_active* aa);

}  // namespace vmod
