// The command parser as the engine set-up calls it.
#pragma once

namespace vmod {

struct gt_engine;

[[nodiscard]] int intel_engine_init_cmd_parser(gt_engine* engine);
void intel_engine_cleanup_cmd_parser(gt_engine* engine);

}  // namespace vmod
