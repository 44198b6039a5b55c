// The GPU scheduler.
#pragma once

namespace vmod {

// The scheduler's fence cache: an init call of start-up.
int drm_sched_fence_cache_init();

}  // namespace vmod
