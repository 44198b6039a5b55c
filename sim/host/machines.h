// Built-in machine descriptions, by name.
#pragma once

#include "machine.h"

#include <optional>
#include <string>
#include <vector>

namespace sim {

// "laptop" (the default): an Intel laptop with its GPU at 0:2.0.
// "no-gpu": the same PC without a supported display device.
std::vector<std::string> machine_names();
std::optional<machine_config> named_machine(const std::string& name);

}  // namespace sim
