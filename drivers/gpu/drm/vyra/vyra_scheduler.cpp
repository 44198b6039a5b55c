// The request scheduler: engine queues of priority lists, dependency
// records between requests, and priority inheritance along them.
#include "drivers/gpu/drm/vyra/vyra_scheduler.h"

#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler_types.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/rbtree.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/tasklet.h>

namespace vmod {

namespace {

// Hardware-cacheline aligned and type-safe by RCU: lock-free walkers may
// still stand on a freed record.
constexpr u32 cache_hwcache_align = 1u << 13;
constexpr u32 dependency_cache_flags = cache_hwcache_align | CACHE_TYPESAFE_BY_RCU;
static_assert(dependency_cache_flags == 0x82000);
constexpr u32 cache_align = 64;

obj_cache* dependency_cache;
obj_cache* priolist_cache;

// The global scheduler lock: every dependency list change and priority
// raise happens inside it.
spinlock schedule_lock;

vyra_request* node_to_request(vyra_sched_node* node) { return container_of(node, &vyra_request::sched); }
const vyra_request* node_to_request(const vyra_sched_node* node) { return container_of(node, &vyra_request::sched); }

// Either test is enough, so a request that has completed but whose fence has not signaled yet
// already counts as done for new dependencies and priority raises.
bool node_signaled(const vyra_sched_node* node)
{
    const vyra_request* rq = node_to_request(node);
    return vyra_request_signaled(rq) || vyra_request_completed(rq);
}

bool node_started(const vyra_sched_node* node) { return vyra_request_started(node_to_request(node)); }

vyra_priolist* to_priolist(rb_tree_node* rb) { return rb_entry(rb, &vyra_priolist::node); }

void list_move_tail(list_head* entry, list_head* head)
{
    list_unlink(entry);
    list_add_tail(entry, head);
}

// The queue a request's engine uses now; a virtual engine's request may
// move between engines, so read until it is stable.
vyra_sched_engine* request_sched_engine(vyra_request* rq)
{
    vyra_sched_engine* se;
    do {
        // The queues are compared, not the engines, so a move between two engines that share one
        // queue needs no second round.
        se = __atomic_load_n(&rq->engine, __ATOMIC_ACQUIRE)->sched_engine;
    } while (se != __atomic_load_n(&rq->engine, __ATOMIC_ACQUIRE)->sched_engine);
    return se;
}

}  // namespace

// ---------------------------------------------------------------------------
// Caches.

int vyra_sched_cache_init()
{
    dependency_cache =
        obj_cache_create("vyra_dependency", sizeof(vyra_dependency), cache_align, dependency_cache_flags, nullptr);
    if (!dependency_cache)
        return -ENOMEM;
    priolist_cache = obj_cache_create("vyra_priolist", sizeof(vyra_priolist), alignof(vyra_priolist), 0, nullptr);
    // A failure here takes the first cache down again, so -ENOMEM leaves neither cache behind and
    // both pointers null.
    if (!priolist_cache) {
        obj_cache_destroy(dependency_cache);
        dependency_cache = nullptr;
        return -ENOMEM;
    }
    return 0;
}

void vyra_sched_cache_exit()
{
    obj_cache_destroy(priolist_cache);
    obj_cache_destroy(dependency_cache);
    priolist_cache = nullptr;
    dependency_cache = nullptr;
}

// ---------------------------------------------------------------------------
// Engine queues.

void vyra_sched_default_destroy(kref* ref)
{
    vyra_sched_engine* se = container_of(ref, &vyra_sched_engine::ref);
    // The tasklet has to be stopped first, or a run still scheduled would use the freed record.
    tasklet_kill(&se->tasklet);
    kfree(se);
}

bool vyra_sched_default_disabled(vyra_sched_engine*) { return false; }

vyra_sched_engine* vyra_sched_engine_new(u32)
{
    // Zeroed memory leaves the schedule, kick_backend and bump_inflight_request_prio hooks null.
    // Their callers here test for that, so a back end sets just the ones it supports.
    auto* se = static_cast<vyra_sched_engine*>(kzalloc(sizeof(vyra_sched_engine), ALLOC_KERNEL));
    if (!se)
        return nullptr;
    kref_init(&se->ref);
    list_init(&se->requests);
    list_init(&se->hold);
    list_init(&se->default_priolist.requests);
    se->queue = {};
    se->queue_priority_hint = VYRA_PRIORITY_INVALID;
    se->destroy = vyra_sched_default_destroy;
    se->disabled = vyra_sched_default_disabled;
    return se;
}

vyra_sched_engine* vyra_sched_engine_get(vyra_sched_engine* se)
{
    kref_get(&se->ref);
    return se;
}

void vyra_sched_engine_put(vyra_sched_engine* se)
{
    if (se)
        (void)kref_put(&se->ref, se->destroy);
}

bool vyra_sched_engine_disabled(vyra_sched_engine* se) { return se->disabled(se); }

// The tree keeps larger priorities to the left, so its leftmost node is the list to serve next.
// With lists 5 and 0 queued, a lookup of 3 goes right at 5 and left at 0, and the new list lands
// between them.
list_head* vyra_sched_lookup_priolist(vyra_sched_engine* se, s32 prio)
{
    vyra_priolist* p;
    rb_tree_node** link;
    rb_tree_node* parent;
    bool first;

    // After a failed allocation each lookup asks for the default priority, whatever the caller
    // passed.
    if (se->no_priolist)
        prio = VYRA_PRIORITY_NORMAL;
find_priolist:
    parent = nullptr;
    first = true;
    // The walk keeps the address of the child pointer it follows, so on a miss link is the empty
    // slot where the new node is attached.
    link = &se->queue.root.node;
    while (*link) {
        parent = *link;
        p = to_priolist(parent);
        if (prio > p->priority) {
            link = &parent->left;
        } else if (prio < p->priority) {
            link = &parent->right;
            // One step to the right means a higher priority exists, so the new node must not
            // replace the cached leftmost one.
            first = false;
        } else {
            return &p->requests;
        }
    }

    // The default list is embedded in the queue and needs no allocation. That is why the retry
    // after a failed allocation cannot fail again.
    if (prio == VYRA_PRIORITY_NORMAL) {
        p = &se->default_priolist;
    } else {
        p = static_cast<vyra_priolist*>(obj_cache_alloc(priolist_cache, ALLOC_ATOMIC));
        // Without memory the whole queue degrades to one FIFO.
        if (!p) {
            prio = VYRA_PRIORITY_NORMAL;
            se->no_priolist = true;
            goto find_priolist;
        }
    }
    // The default list can leave the tree and come back, so its priority and list head are set
    // anew on each insertion, just like those of a fresh one.
    p->priority = prio;
    list_init(&p->requests);
    rb_link_node(&p->node, parent, link);
    rb_insert_rebalance_cached(&p->node, &se->queue, first);
    return &p->requests;
}

void vyra_priolist_free(vyra_priolist* p)
{
    // The priority also tells where the memory came from: the list at VYRA_PRIORITY_NORMAL is part
    // of the queue record and must not go to the cache. A list's priority therefore has to stay
    // unchanged from insertion to removal.
    if (p->priority != VYRA_PRIORITY_NORMAL)
        obj_cache_free(priolist_cache, p);
}

vyra_priolist* vyra_sched_first_priolist(vyra_sched_engine* se)
{
    rb_tree_node* rb = se->queue.leftmost;
    return rb ? to_priolist(rb) : nullptr;
}

void vyra_sched_remove_priolist(vyra_sched_engine* se, vyra_priolist* p)
{
    // The list must be empty by now, because requests still linked to it would point into freed
    // memory.
    rb_remove_node_cached(&p->node, &se->queue);
    vyra_priolist_free(p);
}

// ---------------------------------------------------------------------------
// Nodes and dependencies.

void vyra_sched_node_init(vyra_sched_node* node)
{
    list_init(&node->signalers_list);
    list_init(&node->waiters_list);
    list_init(&node->link);
    vyra_sched_node_reinit(node);
}

// The three list heads are left alone, so a record that is used again must have been through
// vyra_sched_node_fini, which empties the signaler and waiter lists.
void vyra_sched_node_reinit(vyra_sched_node* node)
{
    node->attr.priority = VYRA_PRIORITY_INVALID;
    node->flags = 0;
    node->semaphores = 0;
}

bool vyra_sched_node_add_dependency_rec(vyra_sched_node* waiter, vyra_sched_node* signaler, vyra_dependency* dep,
                                        u32 flags)
{
    irq_lock_guard lock(&schedule_lock);
    // Tested inside the lock that vyra_sched_node_fini also takes, so the signaler's lists cannot
    // be torn down between the test and the linking. On false the record is untouched and stays
    // the caller's.
    if (node_signaled(signaler))
        return false;
    // The link points to itself while no walk uses it, which lets vyra_schedule unlink it without
    // asking whether it is on a list.
    list_init(&dep->dfs_link);
    dep->signaler = signaler;
    dep->waiter = waiter;
    dep->flags = flags;
    // Published last: lock-free walkers see a filled record.
    list_add(&dep->signal_link, &waiter->signalers_list);
    list_add(&dep->wait_link, &signaler->waiters_list);
    waiter->flags |= signaler->flags & VYRA_SCHED_HAS_EXTERNAL_CHAIN;
    return true;
}

int vyra_sched_node_add_dependency(vyra_sched_node* waiter, vyra_sched_node* signaler, u32 flags)
{
    auto* dep = static_cast<vyra_dependency*>(obj_cache_alloc(dependency_cache, ALLOC_KERNEL));
    if (!dep)
        return -ENOMEM;
    // The ALLOC flag tells vyra_sched_node_fini to give the record back to the cache. A signaler
    // that is done already needs no record, so it is freed at once and the call still succeeds.
    if (!vyra_sched_node_add_dependency_rec(waiter, signaler, dep, flags | VYRA_DEPENDENCY_ALLOC))
        obj_cache_free(dependency_cache, dep);
    return 0;
}

void vyra_sched_node_fini(vyra_sched_node* node)
{
    irq_lock_guard lock(&schedule_lock);
    list_head *pos, *n;
    // Each dependency sits on two lists, one at either end. It is taken off the other request's
    // list here, since that request would otherwise reach a freed record when it is finished or
    // scheduled later.
    list_for_each_safe(pos, n, &node->signalers_list) {
        vyra_dependency* dep = container_of(pos, &vyra_dependency::signal_link);
        list_unlink(&dep->wait_link);
        if (dep->flags & VYRA_DEPENDENCY_ALLOC)
            obj_cache_free(dependency_cache, dep);
    }
    list_init(&node->signalers_list);
    list_for_each_safe(pos, n, &node->waiters_list) {
        vyra_dependency* dep = container_of(pos, &vyra_dependency::wait_link);
        list_unlink(&dep->signal_link);
        if (dep->flags & VYRA_DEPENDENCY_ALLOC)
            obj_cache_free(dependency_cache, dep);
    }
    list_init(&node->waiters_list);
}

// ---------------------------------------------------------------------------
// Priority inheritance.

void vyra_schedule(vyra_request* rq, const vyra_sched_attr* attr)
{
    irq_lock_guard lock(&schedule_lock);
    vyra_sched_node* node = &rq->sched;
    // The larger value wins, so a call cannot lower a priority. A request at 5 that is asked for 2
    // stays at 5, but signalers below 5 are still raised to 5.
    s32 prio = attr->priority > node->attr.priority ? attr->priority : node->attr.priority;
    if (node_signaled(node))
        return;

    // Everything the request waits for, depth first: walking the list while
    // appending to it visits each signaler; one reached twice moves to the
    // end again, so the list read backwards raises signalers first.
    vyra_dependency stack{};
    list_head dfs;
    list_init(&dfs);
    // A dependency on the stack names the request itself as signaler, so the request goes through
    // the same loops as what it waits for. Being first in the list, it is raised last.
    stack.signaler = node;
    list_add_tail(&stack.dfs_link, &dfs);
    for (list_head* pos = dfs.next; pos != &dfs; pos = pos->next) {
        vyra_sched_node* n = container_of(pos, &vyra_dependency::dfs_link)->signaler;
        // A request that has started cannot be overtaken any more.
        if (node_started(n))
            continue;
        for (list_head* s = n->signalers_list.next; s != &n->signalers_list; s = s->next) {
            vyra_dependency* p = container_of(s, &vyra_dependency::signal_link);
            if (node_signaled(p->signaler) || prio <= p->signaler->attr.priority)
                continue;
            list_unlink(&p->dfs_link);
            list_add_tail(&p->dfs_link, &dfs);
        }
    }

    // Never queued yet: it takes the attributes as they are, and unless
    // something it waits for needs raising, that is all.
    if (node->attr.priority == VYRA_PRIORITY_INVALID) {
        node->attr = *attr;
        // The stack entry is alone in the list, so no signaler needs raising.
        if (dfs.next == &stack.dfs_link && dfs.prev == &stack.dfs_link)
            return;
        // The request already has its new priority and is not queued, so just its signalers go
        // through the loop below.
        list_unlink(&stack.dfs_link);
    }

    vyra_sched_engine* se = request_sched_engine(rq);
    list_head* plist = nullptr;
    // Say A waits for B and C, and both wait for D. The list becomes A, B, C, D, D, with D once
    // for each dependency. Read backwards, the first D is raised, the second is skipped because
    // its priority already matches, and then C, B and A follow.
    for (list_head *pos = dfs.prev, *prev; pos != &dfs; pos = prev) {
        prev = pos->prev;
        vyra_dependency* dep = container_of(pos, &vyra_dependency::dfs_link);
        vyra_sched_node* n = dep->signaler;
        // Done for each entry before any skip below, so that no dependency keeps a link into this
        // call's stack. The previous entry was read beforehand because this wipes the link.
        list_init(&dep->dfs_link);

        vyra_request* target = node_to_request(n);
        vyra_sched_engine* tse = request_sched_engine(target);
        // The looked-up list is kept between rounds because the priority is the same throughout;
        // it belongs to one queue, though, and is dropped when the queue changes.
        if (tse != se) {
            se = tse;
            plist = nullptr;
        }
        if (prio <= n->attr.priority || vyra_request_completed(target))
            continue;
        // The hook runs before the store below, so it can still read the old priority from the
        // request.
        if (se->bump_inflight_request_prio)
            se->bump_inflight_request_prio(target, prio);
        n->attr.priority = prio;
        // A request that is not ready sits in no queue. It just keeps the new priority for the
        // time it is queued.
        if (list_empty(&n->link))
            continue;
        // A request waiting in a priority list moves to the tail of the new one, behind those
        // already there. One that is linked elsewhere stays where it is, and the back end is
        // merely told.
        if (dma_fence_flag_test(&target->fence, VYRA_FENCE_FLAG_PQUEUE)) {
            if (!plist)
                plist = vyra_sched_lookup_priolist(se, prio);
            list_move_tail(&n->link, plist);
        }
        if (se->kick_backend)
            se->kick_backend(target, prio);
    }
}

void vyra_request_set_priority(vyra_request* rq, s32 priority)
{
    vyra_sched_engine* se = rq->engine->sched_engine;
    // An engine whose back end has no schedule hook ignores the change.
    if (!se || !se->schedule)
        return;
    vyra_sched_attr attr = {priority};
    se->schedule(rq, &attr);
}

// ---------------------------------------------------------------------------
// Reports.

void vyra_request_show_with_deps(drm_print_sink* p, const vyra_request* rq, const char* prefix, int indent)
{
    vyra_request_show(p, rq, prefix, indent);
    if (vyra_request_completed(rq))
        return;
    rcu_read_guard rcu;
    const list_head* head = &rq->sched.signalers_list;
    // One level is printed: what the signalers themselves wait for is not followed.
    for (const list_head* pos = head->next; pos != head; pos = pos->next) {
        const vyra_dependency* dep = container_of(pos, &vyra_dependency::signal_link);
        const vyra_request* signaler = node_to_request(dep->signaler);
        if (signaler->timeline == rq->timeline || vyra_request_completed(signaler))
            continue;
        vyra_request_show(p, signaler, prefix, indent + 2);
    }
}

}  // namespace vmod
