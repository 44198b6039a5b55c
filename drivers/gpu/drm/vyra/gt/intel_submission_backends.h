// The submission back ends' set-up of an engine: execlists, legacy ring
// buffers, GuC. Each fills the engine's hook slots and context operations;
// 0 or an error.
#pragma once

namespace vmod {

struct gt_engine;

[[nodiscard]] int execlist_backend_setup(gt_engine* engine);
[[nodiscard]] int ring_backend_setup(gt_engine* engine);
[[nodiscard]] int intel_guc_engine_setup(gt_engine* engine);

}  // namespace vmod
