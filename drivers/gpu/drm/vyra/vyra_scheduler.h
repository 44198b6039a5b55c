// The request scheduler as other areas see it: the object caches
// "vyra_dependency" and "vyra_priolist", made by the module start.
#pragma once

#include <vantu/types.h>

namespace vmod {

[[nodiscard]] int vyra_sched_cache_init();
void vyra_sched_cache_exit();

// A request's scheduling node: set up once per record, reset for each new
// request, finished at retirement; a dependency of a waiter on a signaler
// in a record of the caller's (flags VYRA_DEPENDENCY_*): 0 or an error.
struct vyra_dependency;
struct vyra_sched_node;
void vyra_sched_node_init(vyra_sched_node* node);
void vyra_sched_node_reinit(vyra_sched_node* node);
void vyra_sched_node_fini(vyra_sched_node* node);
[[nodiscard]] int vyra_sched_node_add_dependency_rec(vyra_sched_node* waiter, vyra_sched_node* signaler,
                                                     vyra_dependency* dep, u32 flags);

// An engine's scheduling queue (null without memory); the engine holds one
// reference.
struct vyra_sched_engine;
vyra_sched_engine* vyra_sched_engine_create(u32 subclass);
void vyra_sched_engine_put(vyra_sched_engine* sched_engine);

// The request list for a priority (queue lock held), made on first use.
struct list_head;
struct vyra_priolist;
struct vyra_request;
struct vyra_sched_attr;
list_head* vyra_sched_lookup_priolist(vyra_sched_engine* sched_engine, s32 priority);
// Returns an emptied list other than the queue's default one to its cache.
void vyra_priolist_free(vyra_priolist* p);
// The highest-priority list of the queue, or null (queue lock held).
vyra_priolist* vyra_sched_first_priolist(vyra_sched_engine* sched_engine);
// Unlinks an emptied list from the tree and frees it (queue lock held).
void vyra_sched_remove_priolist(vyra_sched_engine* sched_engine, vyra_priolist* p);
// The schedule hook of the back ends that reorder by priority.
void vyra_schedule(vyra_request* rq, const vyra_sched_attr* attr);

}  // namespace vmod
