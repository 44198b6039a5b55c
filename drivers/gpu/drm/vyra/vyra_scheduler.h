// The request scheduler as other areas see it: the object caches
// "vyra_dependency" and "vyra_priolist", made by the module start.
#pragma once

namespace vmod {

[[nodiscard]] int vyra_sched_cache_init();
void vyra_sched_cache_exit();

}  // namespace vmod
