// South bridge detection: the host's ISA bridges, the virtual machines'
// stand-in bridges, misfits and a device without display.
#include "vyra_support.h"

#include "drivers/gpu/drm/vyra/intel_pch.h"

using namespace vmod;
using namespace vyra_test;

namespace {

// Runs south bridge detection on simulated machines that differ in GPU, ISA bridge and subsystem
// id, one per table row. The fixture builds the machine from the row, and the test then probes the
// device, calls intel_pch_probe and compares the type, the id and a logged message. The pipe mask
// has to be changed between those two calls, because detection reads the state that the probe
// left.
struct pch_case {
    const char* name;
    u16 gpu;
    u16 bridge;  // the ISA bridge's id; 0 for none
    bool qemu_subsystem;
    intel_pch type;
    u16 id;
    const char* message;
};

// In the "Found" rows the expected id is the bridge's id with its low seven bits cleared: 0xa145
// gives 0xa100, 0xa082 gives 0xa080.
const pch_case pch_cases[] = {
    {"skl_sunrisepoint", 0x1912, 0xa145, false, PCH_SUNRISEPOINT, 0xa100, "Found SunrisePoint PCH"},
    {"skl_virtual_7000", 0x1912, 0x7000, false, PCH_SUNRISEPOINT, 0xa100, "Assuming PCH ID a100"},
    {"tgl_tigerlake_lp", 0x9a49, 0xa082, false, PCH_TIGERLAKE, 0xa080, "Found Tiger Lake LP PCH"},
    {"tgl_qemu_bridge", 0x9a49, 0x2900, true, PCH_TIGERLAKE, 0xa080, "Assuming PCH ID a080"},
    {"tgl_q35_bridge", 0x9a49, 0x2918, true, PCH_TIGERLAKE, 0xa080, "Assuming PCH ID a080"},
    {"icl_icelake", 0x8a52, 0x3482, false, PCH_ICELAKE, 0x3480, "Found Ice Lake PCH"},
    {"ivb_pantherpoint", 0x0162, 0x1e55, false, PCH_COUGARPOINT, 0x1e00, "Found PantherPoint PCH"},
    {"skl_misfit_ibexpeak", 0x1912, 0x3b02, false, PCH_IBEXPEAK, 0x3b00,
     "drm_WARN_ON(((&(dev_priv)->__info)->graphics_ver) != 5)"},
    {"skl_unknown_bridge", 0x1912, 0x2900, false, PCH_NONE, 0, "No PCH found."},
    {"skl_no_bridge", 0x1912, 0, false, PCH_NONE, 0, "No PCH found."},
    {"headless_nop", 0x0162, 0x1e55, false, PCH_NOP, 0, "Display disabled, reverting to NOP PCH"},
};

class PchDetection : public VyraTest, public testing::WithParamInterface<pch_case> {
protected:
    sim::machine_config config() override
    {
        sim::machine_config cfg = pc_with(gpu_of(GetParam().gpu), 0x9a14);
        // With bridge 0 no ISA bridge is added.
        if (GetParam().bridge) {
            auto isa = sim::make_isa_bridge(GetParam().bridge);
            // 1af4:1100 is QEMU's subsystem id. Bridge 0x2900 is accepted with it in the Tiger
            // Lake row, while the Skylake row without it ends in PCH_NONE.
            if (GetParam().qemu_subsystem)
                isa->set_subsystem(0x1af4, 0x1100);
            cfg.pci.push_back(isa);
        }
        return cfg;
    }
};

}  // namespace

TEST_P(PchDetection, TypeAndIdFromTheBridges)
{
    const pch_case& c = GetParam();
    run([&] {
        show_driver_debug();
        probe_now();
        // The bridge of this row is a valid PantherPoint, so the empty pipe mask alone must lead
        // to PCH_NOP and id 0.
        if (c.type == PCH_NOP)
            dev()->__info.pipe_mask = 0;  // every pipe fused off
        intel_pch_probe(dev());
        EXPECT_EQ(dev()->pch_type, c.type);
        EXPECT_EQ(dev()->pch_id, c.id);
        EXPECT_TRUE(board_has(c.message)) << board();
    });
}

// The row names become test name suffixes, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Bridges, PchDetection, testing::ValuesIn(pch_cases),
                         [](const auto& info) { return std::string(info.param.name); });
