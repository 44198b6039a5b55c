// Machines are data files a user can edit: sim/machines/NAME.toml (the
// format is described in sim/machines/README.md). "laptop" is the default.
#pragma once

#include "machine.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// The machines of the machines folder, by name, in name order.
std::vector<std::string> machine_names();
// A machine by name, or by the path of a machine file (a name with a '/' or
// ending in ".toml"); none for a name without a file. Throws
// std::invalid_argument, naming the file and the key, for a file that
// cannot be read or describes something the model cannot build.
std::optional<machine_config> named_machine(const std::string& name_or_path);
// The folder the machine files live in.
std::filesystem::path machines_folder();

}  // namespace sim
