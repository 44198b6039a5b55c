// Machines are data files a user can edit: sim/machines/NAME.toml (the
// format is described in sim/machines/README.md). "laptop" is the default.
#pragma once

#include "machine.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// A machine file that cannot be read or describes something the model cannot
// build: "FILE:LINE: KEY (output B): what is wrong".
class machine_file_error : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The machines of the machines folder, by name, in name order.
std::vector<std::string> machine_names();
// A machine by name, or by the path of a machine file (a name with a '/' or
// ending in ".toml"); none for a name without a file. Throws
// machine_file_error for a broken file.
std::optional<machine_config> named_machine(const std::string& name_or_path);
// The folder the machine files live in.
std::filesystem::path machines_folder();

// The keys a machine file may hold, by table ("" the top level, "output.sink"
// ...); tables whose keys are numbers (register offsets, DPCD addresses) are
// not listed.
struct machine_file_table {
    const char* path;
    std::vector<const char*> keys;
};
std::vector<machine_file_table> machine_file_keys();

}  // namespace sim
