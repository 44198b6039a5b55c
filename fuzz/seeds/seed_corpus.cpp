// Writes the fuzz programs' seed corpora from the fixtures the tests and
// the machine files use: fuzz/corpus/<target>/<name>. Run it again when a
// fixture changes (scripts/fuzz.sh --seeds); the files are kept in the
// repository, small, so that the CI replays them without this program.
#include "vyra/bios_support.h"

#include "gpu/edid.h"
#include "gpu/gpu.h"
#include "host/machines.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using bytes = std::vector<sim::u8>;

namespace {

fs::path corpus_root;
std::map<std::string, int> written;

void write_seed(const std::string& target, const std::string& name, const bytes& data)
{
    fs::path dir = corpus_root / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    written[target]++;
}

// Every monitor of every machine file, and the sample monitors.
void edid_seeds()
{
    using namespace sim::gpu;
    write_seed("edid", "sample-laptop-panel", sample_laptop_panel_edid());
    write_seed("edid", "sample-hdmi-4k", sample_hdmi_4k_monitor_edid());
    write_seed("edid", "sample-dp-tile-0", sample_dp_tiled_monitor_edid(0));
    write_seed("edid", "sample-dp-tile-1", sample_dp_tiled_monitor_edid(1));
    write_seed("edid", "sample-vga", sample_vga_monitor_edid());
    for (const std::string& name : sim::machine_names()) {
        sim::machine_config m = *sim::named_machine(name);
        for (auto& f : m.pci)
            if (auto* g = dynamic_cast<intel_gpu*>(f.get()))
                for (const output_config& o : g->config().outputs)
                    if (!o.edid.empty())
                        write_seed("edid", name + "-" + (o.port.empty() ? "vga" : o.port), o.edid);
    }
}

// The machines' firmware images and the tests' image with every block (in
// both MIPI sequence layouts).
void vbt_seeds()
{
    for (const std::string& name : sim::machine_names()) {
        bytes vbt = vyra_test::machine_vbt(name);
        if (!vbt.empty())
            write_seed("vbt", name, vbt);
    }
    write_seed("vbt", "every-block-seq-v1", vbt_build::build(vyra_test::every_block_image(1)));
    write_seed("vbt", "every-block-seq-v3", vbt_build::build(vyra_test::every_block_image(3)));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    corpus_root = argv[1];
    edid_seeds();
    vbt_seeds();
    for (const auto& [target, count] : written)
        std::printf("%s: %d seeds\n", target.c_str(), count);
    return 0;
}
