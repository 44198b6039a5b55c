// The simulated machine's machine files, which its users edit by hand: the
// input is a file's text, read as `--machine FILE` reads it. A broken file
// must end in a machine_file_error that names the place; any other
// exception, a crash or a sanitizer report is a finding. A file that reads
// well is then built into a machine (its firmware memory placed, its
// devices attached), when its RAM is small enough to build quickly: what
// the model cannot build the reader must have refused.
#include "fuzz/support/fuzz_machine.h"

#include "host/machines.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

fs::path machine_file_path;

// Machines above this RAM are read but not built (building maps the RAM).
constexpr fuzz::u32 largest_built_ram_mb = 256;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fs::path dir = fs::temp_directory_path() / ("machine-file-fuzz-" + std::to_string(getpid()));
    fs::create_directories(dir);
    machine_file_path = dir / "fuzzed.toml";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        std::ofstream out(machine_file_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::optional<sim::machine_config> cfg;
    try {
        cfg = sim::named_machine(machine_file_path.string());
    } catch (const sim::machine_file_error&) {
        return 0;
    } catch (const std::exception& e) {
        fuzz::finding(std::string("a broken machine file threw something other than machine_file_error: ") +
                      e.what());
    }
    if (!cfg)
        fuzz::finding("the machine file was not found");
    if (cfg->ram_mb <= largest_built_ram_mb) {
        try {
            sim::machine m(*cfg);
        } catch (const std::exception& e) {
            fuzz::finding(std::string("a machine file that reads well could not be built: ") + e.what());
        }
    }
    return 0;
}
