// GPU contexts as other areas see them: the object cache "intel_context",
// made by the module start.
#pragma once

namespace vmod {

[[nodiscard]] int intel_context_cache_init();
void intel_context_cache_exit();

}  // namespace vmod
