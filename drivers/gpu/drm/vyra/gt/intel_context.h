// GPU contexts as other areas see them: the object cache "intel_context",
// made by the module start, and what the engine set-up needs of a context.
#pragma once

namespace vmod {

struct gt_engine;
struct intel_context;

[[nodiscard]] int intel_context_cache_init();
void intel_context_cache_exit();

// A new context on the engine, or an error value.
intel_context* intel_context_create(gt_engine* engine);
void intel_context_put(intel_context* ce);
// The full first pin (allocation and the back end's pin): 0 or an error.
[[nodiscard]] int __intel_context_do_pin(intel_context* ce);
void intel_context_unpin(intel_context* ce);
// Orders a request of another context after the context's last request:
// 0 or an error.
struct vyra_request;
[[nodiscard]] int intel_context_prepare_remote_request(intel_context* ce, vyra_request* rq);

}  // namespace vmod
