// Machines as data files: every machine loads, names a GPU the driver's
// tables know, boots the module as far as it goes today, and a broken file
// is refused with the file and key named.
#include "gpu_support.h"

#include "support/module_loader.h"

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
                         testing::Values("laptop", "laptop-tgl", "desktop-skl", "g45", "no-gpu"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });
