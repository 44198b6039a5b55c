// Machines as data files: every machine loads, names a GPU the driver's
// tables know, boots the module as far as it goes today, and a broken file
// is refused with the file and key named.
#include "gpu_support.h"

#include "support/module_loader.h"

#include "gpu/outputs.h"

#include <drivers/gpu/drm/vyra/intel_device_info.h>
#include <drivers/gpu/drm/vyra/vyra_pci_ids.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace gpu_test;

namespace {

// The driver's platform name for a device id, or null when no row matches.
const char* driver_platform(vmod::u16 device)
{
    for (const auto& row : vmod::vyra_pci_id_table) {
        if (!row.vendor)
            break;
        if (row.device == device)
            return vmod::intel_platform_label(reinterpret_cast<const vmod::device_info_record*>(row.driver_data)->platform);
    }
    return nullptr;
}

}  // namespace

TEST(MachineFiles, EveryMachineNamesAGpuTheDriverKnows)
{
    struct {
        const char* name;
        const char* platform;  // none: no Intel GPU
        vmod::u8 revision;
    } cases[] = {
        {"laptop", "KABYLAKE", 0x02},
        {"laptop-tgl", "TIGERLAKE", 0x01},
        {"dock", "KABYLAKE", 0x02},
        {"desktop-skl", "SKYLAKE", 0x07},
        {"g45", "G45", 0x03},
        {"no-gpu", nullptr, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = sim::named_machine(c.name);
        ASSERT_TRUE(cfg);
        EXPECT_FALSE(cfg->description.empty());
        sim::gpu::intel_gpu* gpu = nullptr;
        for (auto& f : cfg->pci)
            if (auto* g = dynamic_cast<sim::gpu::intel_gpu*>(f.get()))
                gpu = g;
        if (!c.platform) {
            EXPECT_EQ(gpu, nullptr);
            continue;
        }
        ASSERT_NE(gpu, nullptr);
        const char* driver = driver_platform(gpu->device_id());
        ASSERT_NE(driver, nullptr) << "not in the driver's PCI id table";
        EXPECT_STREQ(driver, c.platform);
        EXPECT_STREQ(gpu->hw().name, c.platform) << "the model's own platform row";
        EXPECT_EQ(gpu->revision(), c.revision);
    }
}

TEST(MachineFiles, APathLoadsAndBrokenFilesNameTheirKey)
{
    auto dir = std::filesystem::path(::testing::TempDir()) / ("machines_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    };
    std::string good = write("tiny.toml", "description = \"tiny\"\nram_mb = 256\n[pci]\nhost_bridge = 0x5904\n"
                                          "[gpu]\ndevice = 0x5916\nstolen_mb = 32\n");
    auto cfg = sim::named_machine(good);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->name, "tiny");
    EXPECT_EQ(cfg->ram_mb, 256u);
    ASSERT_EQ(cfg->pci.size(), 2u);

    struct {
        const char* text;
        const char* message;
    } broken[] = {
        {"[gpu]\ndevice = 0x1234\n", "gpu.device: no GPU model"},
        {"[pci]\nhost_bridge = 0x5904\n[gpu]\ndevice = 0x5916\nstolen_mb = 33\n", "gpu.stolen_mb"},
        {"[gpu]\ndevice = 0x5916\nstolen_mb = 64\n", "needs a host bridge"},
        {"ram_mb = \"lots\"\n", "ram_mb: not a whole number"},
        {"[gpu]\ndevice = 0x5916\nstolen_mb = 0\n[gpu.registers]\n0x1001 = 1\n", "gpu.registers.0x1001"},
        {"[gpu]\ndevice = 0x5916\nstolen_mb = 0\n[[output]]\nport = \"B\"\nkind = \"svideo\"\n", "output.kind"},
        {"[gpu]\ndevice = 0x5916\nstolen_mb = 0\n[[output]]\nport = \"Z\"\nkind = \"dp\"\n", "port"},
        {"ram_mb = [\n", "broken.toml:"},
        {"[gpu]\ndevice = 0x5916\nstolen_mb = 0\n[[output]]\nport = \"B\"\nkind = \"dp\"\n"
         "[[event]]\nat = 1\noutput = \"C\"\naction = \"unplug\"\n",
         "event.output"},
        {"[gpu]\ndevice = 0x5916\nstolen_mb = 0\n[[output]]\nport = \"B\"\nkind = \"dp\"\n"
         "[[event]]\nat = 1\noutput = \"B\"\naction = \"yank\"\n",
         "event.action"},
        {"[gpu]\ndevice = 0x5916\nstolen_mb = 0\n[[output]]\nport = \"B\"\nkind = \"dp\"\n"
         "[[event]]\nat = -1\noutput = \"B\"\naction = \"plug\"\n",
         "at: out of range"},
        {"[gpu]\ndevice = 0x9a49\nstolen_mb = 0\ndisplay_ref_khz = 25000\n", "gpu.display_ref_khz"},
        // Ports behind a hub: only those the hub has, plugged or unplugged.
        {"[gpu]\ndevice = 0x5916\nstolen_mb = 0\n[[output]]\nport = \"B\"\nkind = \"dp\"\n"
         "[output.branch]\n[[output.branch.port]]\nnumber = 1\n"
         "[[event]]\nat = 1\noutput = \"B.1.1\"\naction = \"unplug\"\n",
         "event.output"},
        {"[gpu]\ndevice = 0x5916\nstolen_mb = 0\n[[output]]\nport = \"B\"\nkind = \"dp\"\n"
         "[[event]]\nat = 1\noutput = \"B.1\"\naction = \"unplug\"\n",
         "event.output"},
        {"[gpu]\ndevice = 0x5916\nstolen_mb = 0\n[[output]]\nport = \"B\"\nkind = \"dp\"\n"
         "[output.branch]\n[[output.branch.port]]\nnumber = 1\n"
         "[[event]]\nat = 1\noutput = \"B.1\"\naction = \"pulse\"\n",
         "event.action"},
    };
    for (auto& b : broken) {
        SCOPED_TRACE(b.text);
        std::string path = write("broken.toml", b.text);
        try {
            sim::named_machine(path);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("broken.toml"), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(sim::named_machine((dir / "absent.toml").string()));
    std::filesystem::remove_all(dir);
}

namespace {

const sim::gpu::gpu_config& gpu_of(const sim::machine_config& cfg)
{
    for (auto& f : cfg.pci)
        if (auto* g = dynamic_cast<sim::gpu::intel_gpu*>(f.get()))
            return g->config();
    throw std::logic_error("no GPU");
}

}  // namespace

// The dock's hub and its daisy chain come from the file, each branch with a
// GUID of its own and each monitor with an EDID of its name; the GPU puts
// the hub on AUX B.
TEST(MachineFiles, TheDocksMstTreeComesFromTheFile)
{
    auto cfg = sim::named_machine("dock");
    ASSERT_TRUE(cfg);
    const auto& out = gpu_of(*cfg).outputs[1];
    ASSERT_TRUE(out.branch);
    const auto& hub = *out.branch;
    ASSERT_EQ(hub.ports.size(), 3u);
    EXPECT_TRUE(hub.ports[0].sink);
    ASSERT_EQ(hub.ports[1].branch.size(), 1u);
    EXPECT_FALSE(hub.ports[2].connected);
    const auto& chain = hub.ports[1].branch[0];
    ASSERT_EQ(chain.ports.size(), 2u);
    EXPECT_NE(hub.guid, chain.guid);
    EXPECT_NE(hub.guid, (std::array<u8, 16>{}));
    const auto& edid = chain.ports[1].sink->edid;
    ASSERT_EQ(edid.size(), 128u);
    EXPECT_NE(std::string(edid.begin(), edid.end()).find("QSIM chain 2"), std::string::npos);

    sim::machine m(*cfg);
    auto* branch = sim::gpu::find_gpu(m)->outputs().branch(1);
    ASSERT_NE(branch, nullptr);
    EXPECT_EQ(branch->sink_count(), 3u);
}

// A sink's keys reach its description; wrong ones name their key.
TEST(MachineFiles, SinkDescriptionsAndTheirErrors)
{
    auto dir = std::filesystem::path(::testing::TempDir()) / ("links_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto load = [&](const std::string& outputs) {
        std::ofstream(dir / "links.toml") << "[gpu]\ndevice = 0x5916\nstolen_mb = 0\n" << outputs;
        return sim::named_machine((dir / "links.toml").string());
    };
    auto cfg = load("[[output]]\nport = \"B\"\nkind = \"dp\"\n[output.sink]\nrevision = 0x14\nlanes = 2\n"
                    "required_swing = [0, 1, 2, 3]\nrequired_preemph = 1\ni2c = \"partial\"\nlttprs = 2\n"
                    "faults = [{ kind = \"defer\", count = 40 }, { kind = \"timeout\", count = 0 }]\n"
                    "dpcd = { 0x80 = [1, 2] }\n");
    ASSERT_TRUE(cfg);
    const auto& sink = *gpu_of(*cfg).outputs[0].sink;
    EXPECT_EQ(sink.revision, 0x14);
    EXPECT_EQ(sink.max_lanes, 2);
    EXPECT_EQ(sink.required_swing, (std::array<u8, 4>{0, 1, 2, 3}));
    EXPECT_EQ(sink.required_preemph, (std::array<u8, 4>{1, 1, 1, 1}));
    EXPECT_EQ(sink.i2c, sim::dp_sink_config::i2c_timing::partial);
    EXPECT_EQ(sink.lttprs, 2);
    ASSERT_EQ(sink.faults.size(), 2u);
    EXPECT_EQ(sink.faults[0].count, 40u);
    EXPECT_EQ(sink.faults[1].what, sim::aux_fault::kind::timeout);
    EXPECT_EQ(sink.dpcd.at(0x80), (std::vector<u8>{1, 2}));

    struct {
        const char* outputs;
        const char* message;
    } broken[] = {
        {"[[output]]\nport = \"B\"\nkind = \"dp\"\n[output.sink]\nfaults = [{ kind = \"storm\" }]\n", "faults.kind"},
        {"[[output]]\nport = \"B\"\nkind = \"dp\"\n[output.sink]\nrequired_swing = [1, 2]\n", "required_swing"},
        {"[[output]]\nport = \"B\"\nkind = \"dp\"\n[output.sink]\ndevice_id = \"TOO LONG\"\n", "device_id"},
        {"[[output]]\nport = \"C\"\nkind = \"hdmi\"\nadaptor = \"type2\"\n", "output.adaptor"},
        {"[[output]]\nport = \"C\"\nkind = \"hdmi\"\n[output.branch]\n", "output.branch"},
        {"[[output]]\nport = \"B\"\nkind = \"dp\"\n[output.branch]\nguid = \"12\"\n", "branch.guid"},
        {"[[output]]\nport = \"B\"\nkind = \"dp\"\n[output.branch]\n[[output.branch.port]]\nnumber = 0\n",
         "branch.port.number"},
    };
    for (auto& b : broken) {
        SCOPED_TRACE(b.outputs);
        try {
            load(b.outputs);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
    std::filesystem::remove_all(dir);
}

// The module loads on every machine as far as it goes today; the Intel ones
// find their stolen memory in the registers the firmware left.
class EveryMachine : public ModuleTest, public testing::WithParamInterface<const char*> {
protected:
    const char* machine_name() override { return GetParam(); }
};

TEST_P(EveryMachine, ModuleLoadsAsFarAsItGoes)
{
    load("-v7");
    bool intel = std::string(GetParam()) != "no-gpu";
    EXPECT_EQ(board_has("Reserving Intel graphics memory at"), intel) << board();
    EXPECT_EQ(board_has("no supported GPU\n"), !intel) << board();
}

INSTANTIATE_TEST_SUITE_P(Machines, EveryMachine,
                         testing::Values("laptop", "laptop-tgl", "desktop-skl", "dock", "g45", "no-gpu"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });
