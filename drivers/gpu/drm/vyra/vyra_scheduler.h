// The request scheduler: every engine's queue of priority lists, the
// dependencies between requests and the raising of priorities along them.
//
// Contract:
// - Priorities are signed; larger runs first; VYRA_PRIORITY_INVALID means
//   never queued. Equal priorities are served first in, first out.
// - Dependency lists and priority changes are guarded by one global
//   scheduler lock (an interrupt-off section); lock-free readers walk the
//   lists under RCU (records come from a type-safe cache).
// - A queue's lock is the interrupt-off section: the back ends hold it
//   while they look up or drain priority lists.
// - Raising a request's priority first raises every incomplete request it
//   waits for, and kicks the back ends of the queues they sit in.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_print_sink;
struct kref;
struct list_head;
struct vyra_dependency;
struct vyra_priolist;
struct vyra_request;
struct vyra_sched_attr;
struct vyra_sched_engine;
struct vyra_sched_node;

// The object caches "vyra_dependency" and "vyra_priolist": 0 or -ENOMEM.
[[nodiscard]] int vyra_sched_cache_init();
void vyra_sched_cache_exit();

// A request's scheduling node: set up once per record, reset for each new
// request (priority, flags and semaphore mask only), finished at
// retirement (records of the cache freed, embedded ones only unlinked).
void vyra_sched_node_init(vyra_sched_node* node);
void vyra_sched_node_reinit(vyra_sched_node* node);
void vyra_sched_node_fini(vyra_sched_node* node);
// The waiter depends on the signaler (flags VYRA_DEPENDENCY_*), in a
// record of the caller's: true when linked, false when the signaler is
// complete already. The second form allocates the record: 0 or -ENOMEM.
bool vyra_sched_node_add_dependency_rec(vyra_sched_node* waiter, vyra_sched_node* signaler, vyra_dependency* dep,
                                        u32 flags);
[[nodiscard]] int vyra_sched_node_add_dependency(vyra_sched_node* waiter, vyra_sched_node* signaler, u32 flags);

// An engine's scheduling queue (null without memory): reference 1, empty
// lists and tree, priority hint VYRA_PRIORITY_INVALID, the default destroy
// and disabled hooks. The subclass has no effect.
vyra_sched_engine* vyra_sched_engine_new(u32 subclass);
vyra_sched_engine* vyra_sched_engine_get(vyra_sched_engine* sched_engine);
void vyra_sched_engine_put(vyra_sched_engine* sched_engine);
// The default hooks: kill the tasklet and free the record; never disabled.
void vyra_sched_default_destroy(kref* ref);
bool vyra_sched_default_disabled(vyra_sched_engine* sched_engine);
bool vyra_sched_engine_disabled(vyra_sched_engine* sched_engine);

// The request list for a priority (queue lock held), made on first use.
// After one failed allocation the queue keeps a single FIFO at priority 0.
list_head* vyra_sched_lookup_priolist(vyra_sched_engine* sched_engine, s32 priority);
// Returns an emptied list other than the queue's default one to its cache.
void vyra_priolist_free(vyra_priolist* p);
// The highest-priority list of the queue, or null (queue lock held).
vyra_priolist* vyra_sched_first_priolist(vyra_sched_engine* sched_engine);
// Unlinks an emptied list from the tree and frees it (queue lock held).
void vyra_sched_remove_priolist(vyra_sched_engine* sched_engine, vyra_priolist* p);

// The schedule hook of the back ends that reorder by priority: raises the
// request (and what it waits for) to the attribute's priority.
void vyra_schedule(vyra_request* rq, const vyra_sched_attr* attr);

// The request's line, then one for each incomplete request of another
// timeline it waits for.
void vyra_request_show_with_deps(drm_print_sink* p, const vyra_request* rq, const char* prefix, int indent);

}  // namespace vmod
