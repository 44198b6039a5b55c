// The request scheduler as other areas see it: the object caches
// "vyra_dependency" and "vyra_priolist", made by the module start.
#pragma once

#include <vantu/types.h>

namespace vmod {

[[nodiscard]] int vyra_sched_cache_init();
void vyra_sched_cache_exit();

// An engine's scheduling queue (null without memory); the engine holds one
// reference.
struct vyra_sched_engine;
vyra_sched_engine* vyra_sched_engine_create(u32 subclass);
void vyra_sched_engine_put(vyra_sched_engine* sched_engine);

}  // namespace vmod
