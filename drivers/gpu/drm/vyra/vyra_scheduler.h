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

}  // namespace vmod
