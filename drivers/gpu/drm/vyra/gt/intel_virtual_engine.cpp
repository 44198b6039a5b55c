// Virtual engines over execlists siblings: creation, the submit hook that
// holds one request, the tasklet that offers it to the siblings' trees,
// the wake and sleep of the siblings, and the destruction after a grace
// period. The taking of the request is the execlists back end's.
#include "drivers/gpu/drm/vyra/gt/intel_virtual_engine.h"

#include "drivers/gpu/drm/vyra/gt/intel_breadcrumbs.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_execlists_submission.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_lrc.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler_types.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/random.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>
#include <vantu/tasklet.h>

namespace vmod {

namespace {

// The base engine's identity until a sibling gives it one.
constexpr u8 ve_class_none = 4;
constexpr s32 ve_prio_none = VYRA_PRIORITY_INVALID;

virtual_engine* ve_of_context(intel_context* ce) { return container_of(ce, &virtual_engine::context); }
// The tasklet sits inside the scheduler engine, which is allocated apart from the virtual engine,
// so the way back goes through private_data and not through container_of alone. Creation sets
// private_data before it sets up the tasklet.
virtual_engine* ve_of_tasklet(tasklet* t)
{
    return static_cast<virtual_engine*>(container_of(t, &vyra_sched_engine::tasklet)->private_data);
}

// An unlinked node points at itself, so a merely zeroed node would count as linked. Creation
// therefore clears each node before the sibling is counted.
bool node_linked(const virtual_engine::ve_node* node) { return !rb_node_unlinked(&node->rb); }


// ---------------------------------------------------------------------------
// Context operations.

gt_engine* first_sibling(intel_context* ce) { return ve_of_context(ce)->siblings[0]; }

// The context image needs a physical engine to be laid out for, and siblings[0] stands in for the
// virtual base here and in the two pin hooks below.
int ve_alloc(intel_context* ce) { return lrc_alloc_context(ce, first_sibling(ce)); }
int ve_pre_pin(intel_context* ce, vyra_gem_ww_ctx* ww, void** vaddr)
{
    return execlist_context_prepare(ce, first_sibling(ce), ww, vaddr);
}
int ve_pin(intel_context* ce, void* vaddr) { return lrc_pin_context(ce, first_sibling(ce), vaddr); }

// Any sibling may end up running the context, so each one is kept awake while the context is busy,
// not just the one that takes the request. The caller holds the timeline mutex that
// gt_timeline_enter needs.
void virtual_siblings_wake(intel_context* ce)
{
    virtual_engine* ve = ve_of_context(ce);
    for (u32 n = 0; n < ve->num_siblings; n++)
        intel_engine_wake_get(ve->siblings[n]);
    gt_timeline_enter(ce->timeline);
}

// Undoes virtual_siblings_wake in reverse: the timeline is left while the siblings are still
// awake, and only then are their wake references dropped.
void virtual_siblings_sleep(intel_context* ce)
{
    virtual_engine* ve = ve_of_context(ce);
    gt_timeline_exit(ce->timeline);
    for (u32 n = 0; n < ve->num_siblings; n++)
        intel_engine_wake_put(ve->siblings[n]);
}

// The last step of a virtual engine's life, run from the workqueue after the grace period. It also
// cleans up a half-built engine from a failed creation, because num_siblings counts just the
// siblings whose nodes were set up.
void virtual_engine_free_work(work_item* work)
{
    virtual_engine* ve = container_of(to_rcu_work(work), &virtual_engine::destroy_work);
    // A request still held is complete: it goes through the scheduler.
    {
        irq_lock_guard lock;
        if (vyra_request* old = ve->request) {
            // Cleared before the request is submitted and put, so a tasklet that still runs finds
            // nothing to offer. The put below drops the reference virtual_engine_submit took.
            ve->request = nullptr;
            (void)vyra_request_submit_locked(old);
            vyra_request_put(old);
        }
    }
    if (ve->base.sched_engine)
        tasklet_kill(&ve->base.sched_engine->tasklet);
    // Killed before the nodes go: a running tasklet could relink them.
    for (u32 n = 0; n < ve->num_siblings; n++) {
        gt_engine* sibling = ve->siblings[n];
        virtual_engine::ve_node* node = &ve->nodes[sibling->id];
        // A first look without the interrupt-off section skips siblings that hold no node. The
        // test is repeated inside it, since the node may have been unlinked in between and must
        // not be removed from the tree twice.
        if (!node_linked(node))
            continue;
        irq_lock_guard lock;
        if (node_linked(node))
            virtual_node_unlink(node, sibling);
    }
    // The context and the base are embedded in ve, so what they hold is released first and the one
    // kfree comes last.
    lrc_release_context(&ve->context);
    intel_context_fini(&ve->context);
    virtual_engine_put_base(&ve->base);
    kfree(ve);
}

// Runs when the last context reference goes. It frees nothing itself: readers under RCU may still
// look at the context, and the cleanup has to wait for a running tasklet, so both are left to
// queued work.
void virtual_context_release(kref* ref)
{
    intel_context* ce = container_of(ref, &intel_context::ref);
    virtual_engine* ve = ve_of_context(ce);
    rcu_work_setup(&ve->destroy_work, virtual_engine_free_work);
    (void)queue_rcu_work(system_wq, &ve->destroy_work);
}

const context_ops virtual_context_ops = {
    .flags = COPS_HAS_INFLIGHT,
    .alloc = ve_alloc,
    .ban = nullptr,
    .pre_pin = ve_pre_pin,
    .pin = ve_pin,
    .unpin = lrc_unpin_noop,
    .post_unpin = lrc_unmap_image,
    .cancel_request = execlist_cancel_request,
    .enter = virtual_siblings_wake,
    .exit = virtual_siblings_sleep,
    .sched_disable = nullptr,
    .reset = nullptr,
    .destroy = virtual_context_release,
    .create_virtual = nullptr,
    .get_sibling = virtual_engine_sibling,
};

// ---------------------------------------------------------------------------
// Offering the held request.

// Where the context runs now (the low bits count its ports), or null.
gt_engine* context_inflight(intel_context* ce)
{
    // The low two bits carry the port count and are masked off: a stored 0x1002 means the engine
    // at 0x1000 with a count of 2.
    uptr v = reinterpret_cast<uptr>(__atomic_load_n(&ce->inflight, __ATOMIC_ACQUIRE));
    return reinterpret_cast<gt_engine*>(v & ~static_cast<uptr>(3));
}

// Brings the node in one sibling's tree in line with the held request: removed if the mask
// excludes the sibling, otherwise placed at prio. The tree is ordered by falling priority, so its
// leftmost node is the best candidate.
void offer_to(virtual_engine* ve, gt_engine* sibling, u32 mask, s32 prio)
{
    irq_lock_guard lock;
    virtual_engine::ve_node* node = &ve->nodes[sibling->id];
    rb_tree_cached_root* tree = &sibling->execlists.virtual_queue;
    bool first = true;
    if (!(sibling->mask & mask)) {
        // A node may still be linked from an earlier request whose mask did allow this sibling.
        if (node_linked(node))
            virtual_node_unlink(node, sibling);
        return;
    }
    if (node_linked(node)) {
        first = tree->leftmost == &node->rb;
        // The node can stay where it is when its priority is unchanged, or when it rises and is
        // already leftmost. A leftmost node falling from 7 to 5 has to be taken out and sorted in
        // again, as another node may now come before it.
        if (prio == node->prio || (prio > node->prio && first))
            goto submit;
        virtual_node_unlink(node, sibling);
    }
    {
        rb_tree_node** link = &tree->root.node;
        rb_tree_node* parent = nullptr;
        first = true;
        while (*link) {
            parent = *link;
            auto* other = rb_entry(parent, &virtual_engine::ve_node::rb);
            // Only a strictly higher priority goes left, so equal priorities keep their order of
            // arrival. One turn to the right means the node is not leftmost: 4 put into a tree
            // with root 5 goes right and clears first.
            if (prio > other->prio) {
                link = &parent->left;
            } else {
                link = &parent->right;
                first = false;
            }
        }
        rb_link_node(&node->rb, parent, link);
        rb_insert_rebalance_cached(&node->rb, tree, first);
    }
submit:
    node->prio = prio;
    // The sibling is woken only if this node leads its tree and beats the priority it already
    // works at; otherwise the node waits for the sibling's next run.
    if (first && prio > sibling->sched_engine->queue_priority_hint)
        tasklet_hi_schedule(&sibling->sched_engine->tasklet);
}

// Second half of a submission: takes the priority and the mask of the held request and offers it
// to the siblings in array order.
void virtual_engine_tasklet(tasklet* t)
{
    virtual_engine* ve = ve_of_tasklet(t);
    s32 prio = __atomic_load_n(&ve->base.sched_engine->queue_priority_hint, __ATOMIC_ACQUIRE);
    u32 mask;
    {
        rcu_read_guard rcu;
        irq_lock_guard lock;
        vyra_request* rq = ve->request;
        if (!rq)
            return;
        mask = rq->execution_mask;
        // An empty mask would match no sibling and leave the request waiting for good. It is
        // marked with -ENODEV and still offered to siblings[0], so that it can leave the virtual
        // engine.
        if (!mask) {
            (void)vyra_request_set_error_once(rq, -ENODEV);
            mask = ve->siblings[0]->mask;
            rq->execution_mask = mask;
        }
    }
    for (u32 n = 0; n < ve->num_siblings; n++) {
        // A sibling may have taken the request since the previous offer, and then the remaining
        // ones need no node.
        if (!__atomic_load_n(&ve->request, __ATOMIC_ACQUIRE))
            return;
        offer_to(ve, ve->siblings[n], mask, prio);
        // While the context is in flight only that engine may take it.
        if (context_inflight(&ve->context))
            return;
    }
}

}  // namespace

// The node must be linked. Clearing it after the removal is what makes node_linked report it as
// free for the next insertion.
void virtual_node_unlink(virtual_engine::ve_node* node, gt_engine* sibling)
{
    rb_remove_node_cached(&node->rb, &sibling->execlists.virtual_queue);
    rb_node_clear(&node->rb);
}

void virtual_engine_submit(vyra_request* rq)
{
    virtual_engine* ve = to_virtual_engine(rq->engine);
    vyra_sched_engine* se = ve->base.sched_engine;
    irq_lock_guard lock;
    if (vyra_request_completed(rq)) {
        (void)vyra_request_submit_locked(rq);
        return;
    }
    if (vyra_request* old = ve->request) {
        // A completed request left behind by a preemption.
        (void)vyra_request_submit_locked(old);
        vyra_request_put(old);
    }
    // Set before the tasklet is scheduled, which reads the hint as the priority of its offers.
    se->queue_priority_hint = rq->sched.attr.priority;
    // This reference belongs to the request field, and whoever empties the field has to drop it.
    ve->request = vyra_request_get(rq);
    list_del(&rq->sched.link);
    list_add_tail(&rq->sched.link, &se->default_priolist.requests);
    tasklet_hi_schedule(&se->tasklet);
}

void virtual_engine_put_base(gt_engine* base)
{
    if (base->breadcrumbs)
        gt_signaler_put(base->breadcrumbs);
    if (base->sched_engine)
        vyra_sched_engine_put(base->sched_engine);
    if (base->request_pool)
        vyra_request_cache_free(base->request_pool);
}

// The name uses the requested count, not the siblings added so far: class 2 with three siblings
// gives "v2x3".
void virtual_engine_take_sibling_kind(gt_engine* base, const gt_engine* sibling, u32 count)
{
    base->engine_class = sibling->engine_class;
    base->user_class = sibling->user_class;
    str_printf(base->name, sizeof(base->name), "v%dx%d", base->engine_class, static_cast<int>(count));
    base->context_size = sibling->context_size;
    base->track_request = sibling->track_request;
    base->untrack_request = sibling->untrack_request;
    base->emit_batch_start = sibling->emit_batch_start;
    base->emit_cache_flush = sibling->emit_cache_flush;
    base->emit_start_breadcrumb = sibling->emit_start_breadcrumb;
    base->emit_final_breadcrumb = sibling->emit_final_breadcrumb;
    base->final_breadcrumb_dwords = sibling->final_breadcrumb_dwords;
}

gt_engine* virtual_engine_sibling(gt_engine* engine, u32 n)
{
    virtual_engine* ve = to_virtual_engine(engine);
    return n < ve->num_siblings ? ve->siblings[n] : nullptr;
}

// Reads siblings[0] unchecked, so count must be at least 1. The zeroed allocation leaves the mask,
// the request and num_siblings empty for the loop below.
intel_context* virtual_engine_create(gt_engine** siblings, u32 count, unsigned long)
{
    auto* ve = static_cast<virtual_engine*>(kzalloc(sizeof(virtual_engine) + count * sizeof(gt_engine*), ALLOC_KERNEL));
    if (!ve)
        return ERR_PTR<intel_context>(-ENOMEM);
    gt_engine* base = &ve->base;
    gt_engine* first = siblings[0];
    int err;

    base->device = first->device;
    base->gt = first->gt;
    base->uncore = first->uncore;
    base->id = VIRTUAL_ENGINE_ID;
    base->legacy_index = -1;
    base->engine_class = ve_class_none;
    base->instance = VIRTUAL_ENGINE_INSTANCE;
    base->user_class = VIRTUAL_ENGINE_USER_CLASS_NONE;
    base->user_instance = VIRTUAL_ENGINE_USER_INSTANCE;
    str_printf(base->name, sizeof(base->name), "%s", "virtual");
    intel_engine_clear_execlist_ports(base);

    base->sched_engine = vyra_sched_engine_new(0);
    if (!base->sched_engine) {
        // The context is not set up yet, so a plain kfree is enough here. Later failures go
        // through err_put.
        kfree(ve);
        return ERR_PTR<intel_context>(-ENOMEM);
    }
    base->sched_engine->private_data = ve;
    base->ctx_ops = &virtual_context_ops;
    base->request_setup = first->request_setup;
    base->sched_engine->schedule = vyra_schedule;
    base->sched_engine->kick_backend = first->sched_engine->kick_backend;
    base->request_submit = virtual_engine_submit;
    list_init(&base->sched_engine->default_priolist.requests);
    tasklet_setup_callback(&base->sched_engine->tasklet, virtual_engine_tasklet);
    intel_context_setup(&ve->context, base);

    base->breadcrumbs = gt_signaler_create(nullptr);
    if (!base->breadcrumbs) {
        err = -ENOMEM;
        goto err_put;
    }

    for (u32 n = 0; n < count; n++) {
        gt_engine* sibling = siblings[n];
        // The base mask gathers the masks of accepted siblings, so an overlap means a repeat: 0x4
        // and 0x8 make 0xc, and a second 0x4 hits it.
        if (sibling->mask & base->mask) {
            drm_debug_print(DRM_DBG_CAT_CORE, "duplicate %s entry in load balancer\n", sibling->name);
            err = -EINVAL;
            goto err_put;
        }
        if (!execlist_engine_submits(sibling)) {
            err = -ENODEV;
            goto err_put;
        }
        rb_node_clear(&ve->nodes[sibling->id].rb);
        ve->nodes[sibling->id].ve = ve;
        ve->siblings[ve->num_siblings++] = sibling;
        base->mask |= sibling->mask;
        // The first sibling finds ve_class_none and gives the base its kind, flags and props;
        // later ones only have to match its class.
        if (base->engine_class != ve_class_none) {
            if (base->engine_class != sibling->engine_class) {
                drm_debug_print(DRM_DBG_CAT_CORE, "invalid mixing of engine class, sibling %d, already %d\n",
                                sibling->engine_class, base->engine_class);
                err = -EINVAL;
                goto err_put;
            }
            continue;
        }
        virtual_engine_take_sibling_kind(base, sibling, count);
        base->flags = sibling->flags;
        base->props = sibling->props;
    }
    // Set after the loop, because the first sibling's flags overwrite the field.
    base->flags |= VYRA_ENGINE_IS_VIRTUAL;

    // Spread the load: start from a random sibling.
    if (u32 r = static_cast<u32>((static_cast<u64>(zuv_random_u32()) * count) >> 32)) {
        // The scaled random number lies in 0 to count - 1: with 4 siblings, 0xc0000000 gives 3. A
        // result of 0 leaves the order as it is.
        gt_engine* t = ve->siblings[r];
        ve->siblings[r] = ve->siblings[0];
        ve->siblings[0] = t;
    }
    return &ve->context;

err_put:
    // The put leads to virtual_context_release, so the record is freed by the same deferred work
    // as a finished engine.
    intel_context_put(&ve->context);
    return ERR_PTR<intel_context>(err);
}

}  // namespace vmod
