// Activity tracking: the per-timeline slots in a red-black tree with one
// cached node, the exclusive slot, retirement (inline or from the work
// item), waiting, awaiting from requests and software fences, and the idle
// barriers of engines.
#include "drivers/gpu/drm/vyra/vyra_active.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_sw_fence.h"

#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/wait.h>

namespace vmod {

// One timeline's slot. An idle barrier also waits on its engine's list
// through barrier_link until a kernel-context request takes it over. The
// id changes only with interrupts off.
struct active_node {
    rb_tree_node node;
    vyra_active_fence base;
    vyra_active* ref;
    u64 timeline;  // 0: unclaimed, any timeline may take the node
    llist_link barrier_link;
    gt_engine* barrier_engine;
};

namespace {

obj_cache* active_node_cache;

// Cache-line aligned nodes.
constexpr u32 active_node_cache_flags = 0x2000;
// The most engines a GT has: the barriers to kick in one flush.
constexpr u32 active_max_engines = 16;
// A software fence's await of a DMA fence from the tracker: no time-out,
// may sleep for memory, no warning.
constexpr alloc_flags active_sw_await_flags = 0x2800;

active_node* active_node_of_slot(vyra_active_fence* slot) { return container_of(slot, &active_node::base); }
active_node* active_node_of(rb_tree_node* n) { return rb_entry_or_null(n, &active_node::node); }

dma_fence_base* active_slot_load(const vyra_active_fence* slot) { return __atomic_load_n(&slot->fence, __ATOMIC_ACQUIRE); }

bool active_slot_swap(vyra_active_fence* slot, dma_fence_base* expected, dma_fence_base* desired)
{
    irq_lock_guard atomic_section;
    return __atomic_compare_exchange_n(&slot->fence, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

bool active_slot_is_barrier(const vyra_active_fence* slot)
{
    return vyra_active_is_barrier_marker(active_slot_load(slot));
}

bool active_node_is_idle_barrier(const active_node* node, u64 timeline)
{
    return node->timeline == timeline && !active_slot_load(&node->base);
}

// ---------------------------------------------------------------------------
// Retirement.

// The count reached 0: the tree keeps only the cached node, reset for any
// timeline, so that the next busy period allocates nothing.
void vyra_active_retire_now(vyra_active* ref)
{
    rb_tree_root detached = {};
    {
        u32 flags = spin_lock_irqsave(&ref->tree_lock);
        if (!atomic_dec_and_test(&ref->count)) {
            spin_unlock_irqrestore(&ref->tree_lock, flags);
            return;
        }
        if (!ref->cache)
            ref->cache = active_node_of(ref->tree.node);
        detached = ref->tree;
        ref->tree.node = nullptr;
        if (active_node* keep = ref->cache) {
            rb_remove_node(&keep->node, &detached);
            rb_link_node(&keep->node, nullptr, &ref->tree.node);
            rb_insert_rebalance(&keep->node, &ref->tree);
            keep->timeline = 0;
        }
        spin_unlock_irqrestore(&ref->tree_lock, flags);
    }

    // The owner may free the tracker here, unless somebody waits on it.
    if (ref->retire)
        ref->retire(ref);
    var_wake(ref);

    for (rb_tree_node* n = rb_postorder_first(&detached); n;) {
        rb_tree_node* next = rb_postorder_next(n);
        obj_cache_free(active_node_cache, active_node_of(n));
        n = next;
    }
}

void vyra_active_retire_step(vyra_active* ref)
{
    if (atomic_add_unless(&ref->count, -1, 1))
        return;
    if (ref->flags & VYRA_ACTIVE_RETIRE_SLEEPS) {
        queue_work_item(WORK_CPU_ANY, system_unbound_wq, &ref->work);
        return;
    }
    vyra_active_retire_now(ref);
}

void vyra_active_work(work_item* work)
{
    vyra_active* ref = container_of(work, &vyra_active::work);
    if (atomic_add_unless(&ref->count, -1, 1))
        return;
    vyra_active_retire_now(ref);
}

// Fence callbacks: only the signal that still owns the slot retires it.
void vyra_active_node_retire(dma_fence_base* fence, dma_fence_callback* cb)
{
    vyra_active_fence* slot = container_of(cb, &vyra_active_fence::cb);
    if (active_slot_swap(slot, fence, nullptr))
        vyra_active_retire_step(active_node_of_slot(slot)->ref);
}

void vyra_active_excl_retire(dma_fence_base* fence, dma_fence_callback* cb)
{
    vyra_active_fence* slot = container_of(cb, &vyra_active_fence::cb);
    if (active_slot_swap(slot, fence, nullptr))
        vyra_active_retire_step(container_of(slot, &vyra_active::excl));
}

// ---------------------------------------------------------------------------
// Nodes.

active_node* active_tree_find(vyra_active* ref, u64 timeline)
{
    rb_tree_node* n = ref->tree.node;
    while (n) {
        active_node* it = active_node_of(n);
        if (it->timeline == timeline)
            return it;
        n = it->timeline < timeline ? n->right : n->left;
    }
    return nullptr;
}

active_node* vyra_active_lookup(vyra_active* ref, u64 timeline)
{
    // Interrupts off: the 64-bit id is read and claimed in one step, which
    // the 32-bit processor has no single instruction for.
    irq_lock_guard tree(&ref->tree_lock);
    if (active_node* it = ref->cache) {
        if (it->timeline == timeline)
            return it;
        // An unclaimed cache is taken by the first timeline that asks.
        if (!it->timeline) {
            it->timeline = timeline;
            return it;
        }
    }
    active_node* it = active_tree_find(ref, timeline);
    if (it)
        ref->cache = it;
    return it;
}

void active_node_setup(active_node* node, vyra_active* ref, u64 timeline)
{
    vyra_active_fence_setup(&node->base, nullptr, vyra_active_node_retire);
    node->ref = ref;
    node->timeline = timeline;
    node->barrier_link.next = nullptr;
    node->barrier_engine = nullptr;
}

// The node of the timeline, made when missing; null without memory.
active_node* vyra_active_instance(vyra_active* ref, u64 timeline)
{
    irq_lock_guard tree(&ref->tree_lock);
    rb_tree_node** link = &ref->tree.node;
    rb_tree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        active_node* it = active_node_of(parent);
        if (it->timeline == timeline) {
            ref->cache = it;
            return it;
        }
        link = it->timeline < timeline ? &parent->right : &parent->left;
    }
    auto* node = static_cast<active_node*>(obj_cache_alloc(active_node_cache, ALLOC_ATOMIC));
    if (!node)
        return nullptr;
    active_node_setup(node, ref, timeline);
    rb_link_node(&node->node, parent, link);
    rb_insert_rebalance(&node->node, &ref->tree);
    ref->cache = node;
    return node;
}

// Takes the node off its engine's barrier list: the whole list is taken
// and the rest pushed back. False when someone else holds the node.
bool vyra_active_del_barrier(active_node* node, gt_engine* engine)
{
    if (!engine)
        return false;
    llist_list* list = intel_engine_idle_barriers(engine);
    irq_lock_guard atomic_section;
    bool found = false;
    llist_link* head = nullptr;
    llist_link* tail = nullptr;
    for (llist_link *pos = llist_take_all(list), *next; pos; pos = next) {
        next = pos->next;
        if (pos == &node->barrier_link) {
            found = true;
            continue;
        }
        pos->next = head;
        head = pos;
        if (!tail)
            tail = pos;
    }
    if (head)
        llist_push_batch(head, tail, list);
    return found;
}

// ---------------------------------------------------------------------------
// Slots.

// The slot holds fence. The previous fence comes back with a reference (or
// null: the slot just became busy). A fence that has signalled already is
// not linked; *signalled tells the caller to run the slot's callback once
// its count is right.
dma_fence_base* active_fence_replace(vyra_active_fence* slot, dma_fence_base* fence, bool* signalled)
{
    // Both fences' locks are this one interrupt-off section, so neither
    // fence can signal in between.
    irq_lock_guard locks;
    *signalled = false;
    dma_fence_base* prev = active_slot_load(slot);
    if (prev == fence)
        return dma_fence_take(prev);
    if (prev) {
        dma_fence_take(prev);
        list_del_init(&slot->cb.link);
    }
    __atomic_store_n(&slot->fence, fence, __ATOMIC_RELEASE);
    if (dma_fence_flag_test(fence, fence_flag_signaled)) {
        *signalled = true;
        list_init(&slot->cb.link);
    } else {
        list_add_tail(&slot->cb.link, &fence->cb_list);
    }
    return prev;
}

// Stores the fence in a slot of the tracker; a barrier there is taken over
// with its count.
dma_fence_base* vyra_active_set_fence(vyra_active* ref, vyra_active_fence* slot, dma_fence_base* fence)
{
    bool signalled = false;
    dma_fence_base* prev = nullptr;
    bool took_barrier = false;
    if (slot != &ref->excl && active_slot_is_barrier(slot)) {
        active_node* node = active_node_of_slot(slot);
        if (vyra_active_del_barrier(node, node->barrier_engine)) {
            irq_lock_guard lock;
            __atomic_store_n(&slot->fence, nullptr, __ATOMIC_RELEASE);
            took_barrier = true;
        }
    }
    prev = active_fence_replace(slot, fence, &signalled);
    if (!prev && !took_barrier)
        atomic_inc(&ref->count);
    if (signalled)
        slot->cb.func(fence, &slot->cb);
    return prev;
}

// ---------------------------------------------------------------------------
// Walks over the nodes that may sleep in between: each step finds the
// next timeline under the lock.

// The fence of the first node above *after (barriers and idle slots
// skipped), with a reference; *after moves to that node. Null at the end.
dma_fence_base* active_next_fence(vyra_active* ref, u64* after)
{
    irq_lock_guard tree(&ref->tree_lock);
    for (;;) {
        active_node* best = nullptr;
        for (rb_tree_node* n = ref->tree.node; n;) {
            active_node* it = active_node_of(n);
            if (it->timeline > *after) {
                best = it;
                n = n->left;
            } else {
                n = n->right;
            }
        }
        if (!best)
            return nullptr;
        *after = best->timeline;
        dma_fence_base* f = active_slot_load(&best->base);
        if (f && !vyra_active_is_barrier_marker(f) && dma_fence_take_unless_zero(f))
            return f;
    }
}

// Enables signalling of the exclusive fence and every node's fence, and
// kicks the engines whose barriers are still pending so that they retire.
int vyra_active_flush_lazy_signals(vyra_active* ref)
{
    gt_engine* kick[active_max_engines];
    u32 kicks = 0;
    {
        irq_lock_guard tree(&ref->tree_lock);
        dma_fence_base* excl = active_slot_load(&ref->excl);
        if (excl)
            dma_fence_arm_signaling_locked(excl);
        for (rb_tree_node* n = rb_postorder_first(&ref->tree); n; n = rb_postorder_next(n)) {
            active_node* it = active_node_of(n);
            dma_fence_base* f = active_slot_load(&it->base);
            if (!vyra_active_is_barrier_marker(f)) {
                if (f)
                    dma_fence_arm_signaling_locked(f);
                continue;
            }
            gt_engine* engine = it->barrier_engine;
            // Read the engine before checking again that it is a barrier.
            if (!engine || !active_slot_is_barrier(&it->base))
                continue;
            bool seen = false;
            for (u32 i = 0; i < kicks; i++)
                seen |= kick[i] == engine;
            if (!seen && kicks < active_max_engines)
                kick[kicks++] = engine;
        }
    }
    for (u32 i = 0; i < kicks; i++)
        if (int err = intel_engine_kick_barriers(kick[i]))
            return err;
    return 0;
}

// A software fence's await of the tracker going idle, on the hashed queue
// of the tracker's address.
struct active_barrier_wait {
    wait_bit_entry base;
    sw_fence_rec* fence;
};

int vyra_active_barrier_wake(waitq_entry* entry, u32, int, void* key)
{
    wait_bit_entry* w = container_of(entry, &wait_bit_entry::wq_entry);
    const auto* k = static_cast<const wait_bit_key*>(key);
    if (!k || k->flags != w->key.flags || k->bit_nr != w->key.bit_nr)
        return 0;
    if (!vyra_active_is_idle(static_cast<vyra_active*>(w->key.flags)))
        return 0;
    auto* wait = container_of(w, &active_barrier_wait::base);
    list_del_init(&entry->entry);
    vyra_sw_fence_drop_pending(wait->fence);
    kfree(wait);
    return 0;
}

int active_await_barrier(vyra_active* ref, sw_fence_rec* fence)
{
    if (int err = vyra_active_flush_lazy_signals(ref))
        return err;
    auto* wait = static_cast<active_barrier_wait*>(kmalloc(sizeof(active_barrier_wait), ALLOC_KERNEL));
    if (!wait)
        return -ENOMEM;
    if (!vyra_sw_fence_add_pending(fence)) {
        kfree(wait);
        return -EINVAL;
    }
    wait->fence = fence;
    wait->base.key = {ref, WAIT_VAR_BIT, 0};
    wait->base.wq_entry.flags = 0;
    wait->base.wq_entry.task = nullptr;
    wait->base.wq_entry.func = vyra_active_barrier_wake;
    list_init(&wait->base.wq_entry.entry);
    wait_queue_entry_add(var_wait_queue(ref), &wait->base.wq_entry);
    return 0;
}

using active_await_fn = int (*)(void* arg, dma_fence_base* fence);

// Runs the await callback on a fence whose reference the caller took, and
// drops that reference: 0, or the callback's negative result.
int vyra_active_await_one(dma_fence_base* fence, active_await_fn fn, void* arg)
{
    int r = fn(arg, fence);
    dma_fence_drop(fence);
    return r < 0 ? r : 0;
}

int active_await(vyra_active* ref, u32 flags, active_await_fn fn, void* arg, sw_fence_rec* fence)
{
    if (!vyra_active_get_if_busy(ref))
        return 0;
    int err = 0;
    if (flags & VYRA_ACTIVE_AWAIT_EXCL) {
        if (dma_fence_base* f = vyra_active_exclusive_get(ref))
            err = vyra_active_await_one(f, fn, arg);
    }
    if (!err && (flags & VYRA_ACTIVE_AWAIT_ACTIVE)) {
        u64 after = 0;
        while (dma_fence_base* f = active_next_fence(ref, &after)) {
            err = vyra_active_await_one(f, fn, arg);
            if (err)
                break;
        }
    }
    if (!err && (flags & VYRA_ACTIVE_AWAIT_BARRIER))
        err = active_await_barrier(ref, fence);
    vyra_active_drop(ref);
    return err;
}

int active_request_depend(void* arg, dma_fence_base* fence)
{
    return vyra_request_depend_on_fence(static_cast<vyra_request*>(arg), fence);
}

int active_sw_fence_depend(void* arg, dma_fence_base* fence)
{
    return vyra_sw_fence_depend_on_dma_fence(static_cast<sw_fence_rec*>(arg), fence, 0, active_sw_await_flags);
}

// ---------------------------------------------------------------------------
// Idle barriers.

// An idle node of the timeline to become a barrier again, taken out of the
// tree; a barrier still waiting on its engine counts when it can be taken
// off there.
active_node* active_reuse_idle_barrier(vyra_active* ref, u64 timeline)
{
    irq_lock_guard tree(&ref->tree_lock);
    if (rb_tree_empty(&ref->tree))
        return nullptr;
    active_node* match = nullptr;
    if (ref->cache && active_node_is_idle_barrier(ref->cache, timeline)) {
        match = ref->cache;
    } else {
        rb_tree_node* last = nullptr;
        for (rb_tree_node* n = ref->tree.node; n && !match;) {
            active_node* it = active_node_of(n);
            if (active_node_is_idle_barrier(it, timeline)) {
                match = it;
                break;
            }
            last = n;
            n = it->timeline < timeline ? n->right : n->left;
        }
        // No quick match: walk on from where the search ended.
        for (rb_tree_node* n = last; n && !match; n = rb_successor(n)) {
            active_node* it = active_node_of(n);
            if (it->timeline > timeline)
                break;
            if (it->timeline < timeline)
                continue;
            if (active_node_is_idle_barrier(it, timeline)) {
                match = it;
                break;
            }
            gt_engine* engine = it->barrier_engine;
            if (active_slot_is_barrier(&it->base) && vyra_active_del_barrier(it, engine))
                match = it;
        }
    }
    if (!match)
        return nullptr;
    rb_remove_node(&match->node, &ref->tree);
    rb_node_clear(&match->node);
    if (ref->cache == match)
        ref->cache = nullptr;
    return match;
}

active_node* active_node_of_barrier(llist_link* link) { return container_of(link, &active_node::barrier_link); }

// ---------------------------------------------------------------------------
// Shared trackers.

int vyra_active_auto_activate(vyra_active* ref)
{
    vyra_active_get(container_of(ref, &vyra_auto_active::base));
    return 0;
}

void vyra_active_auto_retire(vyra_active* ref) { vyra_active_put(container_of(ref, &vyra_auto_active::base)); }

}  // namespace

// ---------------------------------------------------------------------------

int vyra_active_module_init()
{
    active_node_cache =
        obj_cache_create("active_node", sizeof(active_node), alignof(active_node), active_node_cache_flags, nullptr);
    return active_node_cache ? 0 : -ENOMEM;
}

void vyra_active_module_exit()
{
    obj_cache_destroy(active_node_cache);
    active_node_cache = nullptr;
}

void vyra_active_setup(vyra_active* ref, int (*active)(vyra_active*), void (*retire)(vyra_active*), u32 flags)
{
    atomic_set(&ref->count, 0);
    mutex_setup(&ref->mutex, "vyra_active", nullptr);
    ref->cache = nullptr;
    ref->tree = {};
    vyra_active_fence_setup(&ref->excl, nullptr, vyra_active_excl_retire);
    ref->flags = flags;
    ref->active = active;
    ref->retire = retire;
    work_item_setup(&ref->work, vyra_active_work);
    llist_init(&ref->preallocated_barriers);
}

void vyra_active_teardown(vyra_active* ref)
{
    WARN_ON(!vyra_active_is_idle(ref));
    if (ref->cache)
        obj_cache_free(active_node_cache, ref->cache);
    ref->cache = nullptr;
    ref->tree = {};
}

bool vyra_active_get_if_busy(vyra_active* ref) { return atomic_add_unless(&ref->count, 1, 0); }

int vyra_active_grab(vyra_active* ref)
{
    if (vyra_active_get_if_busy(ref))
        return 0;
    if (!ref->active) {
        irq_lock_guard tree(&ref->tree_lock);
        atomic_inc(&ref->count);
        return 0;
    }
    if (int err = zuv_mutex_acquire_intr(&ref->mutex))
        return err;
    int err = 0;
    if (!vyra_active_get_if_busy(ref)) {
        err = ref->active(ref);
        if (!err) {
            irq_lock_guard tree(&ref->tree_lock);
            atomic_inc(&ref->count);
        }
    }
    zuv_mutex_release(&ref->mutex);
    return err;
}

void vyra_active_drop(vyra_active* ref) { vyra_active_retire_step(ref); }

void vyra_active_flush_deferred_retires() { workqueue_wait_idle(system_unbound_wq); }

int vyra_active_grab_for_timeline(vyra_active* ref, u64 timeline)
{
    if (int err = vyra_active_grab(ref))
        return err;
    if (!vyra_active_lookup(ref, timeline) && !vyra_active_instance(ref, timeline)) {
        vyra_active_drop(ref);
        return -ENOMEM;
    }
    return 0;
}

int vyra_active_track_fence(vyra_active* ref, u64 timeline, dma_fence_base* fence)
{
    if (int err = vyra_active_grab(ref))
        return err;
    vyra_active_fence* slot;
    for (;;) {
        active_node* node = vyra_active_lookup(ref, timeline);
        if (!node)
            node = vyra_active_instance(ref, timeline);
        if (!node) {
            vyra_active_drop(ref);
            return -ENOMEM;
        }
        slot = &node->base;
        if (!active_slot_is_barrier(slot))
            break;
        // An idle barrier of this timeline: the fence takes its place and
        // its count.
        if (vyra_active_del_barrier(node, node->barrier_engine)) {
            irq_lock_guard lock;
            __atomic_store_n(&slot->fence, nullptr, __ATOMIC_RELEASE);
            atomic_dec(&ref->count);
            break;
        }
        // Another thread is handing the barrier to a request.
        zuv_yield();
    }
    bool signalled;
    dma_fence_base* prev = active_fence_replace(slot, fence, &signalled);
    if (prev)
        dma_fence_drop(prev);
    else
        atomic_inc(&ref->count);
    if (signalled)
        slot->cb.func(fence, &slot->cb);
    vyra_active_drop(ref);
    return 0;
}

dma_fence_base* vyra_active_track_fence_prealloc(vyra_active* ref, u64 timeline, dma_fence_base* fence)
{
    active_node* node = vyra_active_lookup(ref, timeline);
    if (WARN_ON(!node))
        return nullptr;
    return vyra_active_set_fence(ref, &node->base, fence);
}

dma_fence_base* vyra_active_set_exclusive(vyra_active* ref, dma_fence_base* fence)
{
    return vyra_active_set_fence(ref, &ref->excl, fence);
}

dma_fence_base* vyra_active_exclusive_get(vyra_active* ref) { return vyra_active_fence_get(&ref->excl); }

void vyra_active_fence_setup(vyra_active_fence* slot, dma_fence_base* fence, dma_fence_func fn)
{
    slot->fence = fence;
    slot->cb.func = fn ? fn : vyra_active_fence_noop;
    list_init(&slot->cb.link);
}

void vyra_active_fence_noop(dma_fence_base* fence, dma_fence_callback* cb)
{
    active_slot_swap(container_of(cb, &vyra_active_fence::cb), fence, nullptr);
}

int vyra_active_fence_set_request(vyra_active_fence* slot, vyra_request* rq)
{
    dma_fence_base* fence = vyra_request_fence(rq);
    dma_fence_base* prev = vyra_active_fence_replace(slot, fence);
    int err = 0;
    if (prev) {
        if (prev != fence)
            err = vyra_request_depend_on_fence(rq, prev);
        dma_fence_drop(prev);
    }
    return err;
}

dma_fence_base* vyra_active_fence_replace(vyra_active_fence* slot, dma_fence_base* fence)
{
    bool signalled;
    dma_fence_base* prev = active_fence_replace(slot, fence, &signalled);
    if (signalled)
        slot->cb.func(fence, &slot->cb);
    return prev;
}

dma_fence_base* vyra_active_fence_get(vyra_active_fence* slot)
{
    // Nothing signals while interrupts are off, so the slot cannot change
    // between the load and the reference.
    irq_lock_guard atomic_section;
    dma_fence_base* f = active_slot_load(slot);
    if (!f || vyra_active_is_barrier_marker(f) || !dma_fence_take_unless_zero(f))
        return nullptr;
    return f;
}

int vyra_active_wait_idle(vyra_active* ref, u32 state)
{
    if (vyra_active_get_if_busy(ref)) {
        int err = vyra_active_flush_lazy_signals(ref);
        vyra_active_drop(ref);
        if (err)
            return err;
        wait_bit_entry entry;
        var_wait_entry_setup(&entry, ref, 0);
        s32 r = wait_entry_loop(
            var_wait_queue(ref), &entry.wq_entry, [ref] { return vyra_active_is_idle(ref); }, state,
            ZUV_MAX_SCHEDULE_TIMEOUT);
        if (r < 0)
            return -EINTR;
    }
    // A retirement that has begun ends before this returns.
    flush_work(&ref->work);
    return 0;
}

int vyra_request_await_active(vyra_request* rq, vyra_active* ref, u32 flags)
{
    return active_await(ref, flags, active_request_depend, rq, vyra_request_submit_fence(rq));
}

int vyra_sw_fence_await_active(sw_fence_rec* fence, vyra_active* ref, u32 flags)
{
    return active_await(ref, flags, active_sw_fence_depend, fence, fence);
}

int vyra_active_preallocate_barriers(vyra_active* ref, gt_engine* engine)
{
    vyra_gt* gt = intel_engine_gt(engine);
    u32 mask = intel_engine_mask(engine) & intel_gt_engine_mask(gt);

    // A previous preallocation is installed first.
    while (!llist_empty(&ref->preallocated_barriers))
        zuv_yield();

    llist_link* first = nullptr;
    llist_link* last = nullptr;
    for (u32 id = 0; mask >> id; id++) {
        if (!(mask & (1u << id)))
            continue;
        gt_engine* e = intel_gt_engine(gt, id);
        u64 timeline = intel_engine_kernel_timeline_context(e);
        active_node* node = active_reuse_idle_barrier(ref, timeline);
        if (!node) {
            node = static_cast<active_node*>(obj_cache_alloc(active_node_cache, ALLOC_KERNEL));
            if (!node)
                goto unwind;
            active_node_setup(node, ref, timeline);
        }
        {
            irq_lock_guard lock;
            if (!active_slot_load(&node->base)) {
                __atomic_store_n(&node->base.fence, vyra_active_barrier_marker(), __ATOMIC_RELEASE);
                atomic_inc(&ref->count);
            }
            node->barrier_engine = e;
        }
        node->barrier_link.next = first;
        first = &node->barrier_link;
        if (!last)
            last = first;
        intel_engine_wake_get(e);
    }
    if (first)
        llist_push_batch(first, last, &ref->preallocated_barriers);
    return 0;

unwind:
    while (first) {
        active_node* node = active_node_of_barrier(first);
        first = first->next;
        atomic_dec(&ref->count);
        intel_engine_wake_put(node->barrier_engine);
        obj_cache_free(active_node_cache, node);
    }
    return -ENOMEM;
}

void vyra_active_install_barriers(vyra_active* ref)
{
    for (llist_link *pos = llist_take_all(&ref->preallocated_barriers), *next; pos; pos = next) {
        next = pos->next;
        active_node* node = active_node_of_barrier(pos);
        gt_engine* engine = node->barrier_engine;
        WARN_ON(!active_slot_is_barrier(&node->base));
        {
            irq_lock_guard tree(&ref->tree_lock);
            rb_tree_node** link = &ref->tree.node;
            rb_tree_node* parent = nullptr;
            while (*link) {
                parent = *link;
                link = active_node_of(parent)->timeline < node->timeline ? &parent->right : &parent->left;
            }
            rb_link_node(&node->node, parent, link);
            rb_insert_rebalance(&node->node, &ref->tree);
        }
        llist_push(&node->barrier_link, intel_engine_idle_barriers(engine));
        intel_engine_pm_put_delay(engine, 1);
    }
}

void vyra_request_attach_barriers(vyra_request* rq)
{
    llist_link* chain = llist_take_all(intel_engine_idle_barriers(vyra_request_engine(rq)));
    if (!chain)
        return;
    dma_fence_base* fence = vyra_request_fence(rq);
    // The request's lock: its fence cannot signal while the barriers move.
    irq_lock_guard request_lock;
    for (llist_link *pos = chain, *next; pos; pos = next) {
        next = pos->next;
        active_node* node = active_node_of_barrier(pos);
        node->barrier_link.next = nullptr;
        __atomic_store_n(&node->base.fence, fence, __ATOMIC_RELEASE);
        list_add_tail(&node->base.cb.link, &fence->cb_list);
    }
}

dma_fence_callback* vyra_active_barrier_callback(llist_link* link) { return &active_node_of_barrier(link)->base.cb; }

vyra_auto_active* vyra_active_create()
{
    auto* aa = static_cast<vyra_auto_active*>(kmalloc(sizeof(vyra_auto_active), ALLOC_KERNEL));
    if (!aa)
        return nullptr;
    refcount_set_to(&aa->ref, 1);
    vyra_active_setup(&aa->base, vyra_active_auto_activate, vyra_active_auto_retire, 0);
    return aa;
}

vyra_auto_active* vyra_active_get(vyra_auto_active* aa)
{
    refcount_acquire(&aa->ref);
    return aa;
}

void vyra_active_put(vyra_auto_active* aa)
{
    if (!aa || !refcount_release_test(&aa->ref))
        return;
    vyra_active_teardown(&aa->base);
    kfree(aa);
}

}  // namespace vmod
