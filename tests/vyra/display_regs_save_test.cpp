// The display registers the suspend path saves and restores: which scratch
// words each family keeps, the GMCH arbitration register and, on version 4,
// the GMBUS clock word of configuration space; what the restore writes back
// lands in the simulated registers, and a register outside the family's
// set is neither written nor changed.
#include "vyra_support.h"

#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/vyra_utils.h"

#include <vantu/pci.h>

using namespace vmod;
using namespace vyra_test;

namespace {

struct regs_case {
    const char* name;
    u16 device;
    u32 display_base;  // where the family's display registers sit
    u32 swf0_words;
    u32 swf1_words;
    u32 swf3_words;
    bool dsparb;
    bool gcdgmbus;
};

const regs_case regs_cases[] = {
    {"i830_mobile", 0x3577, 0, 7, 7, 3, true, false},
    {"i845g_desktop", 0x2562, 0, 0, 7, 0, true, false},
    {"i945gm", 0x27a2, 0, 16, 16, 3, true, false},
    {"g45", 0x2e22, 0, 16, 16, 3, true, true},
    {"valleyview", 0x0f31, 0x180000, 16, 16, 3, false, false},
    {"sandybridge", 0x0126, 0, 0, 0, 0, false, false},
};

void PrintTo(const regs_case& c, std::ostream* os) { *os << c.name; }

class DisplayRegsSave : public VyraTest, public testing::WithParamInterface<regs_case> {
protected:
    sim::machine_config config() override { return pc_with(gpu_of(GetParam().device), 0x9a14); }

    struct word {
        u32 offset;
        bool kept;
    };
    // Every scratch word of the largest set, marked with whether the family
    // keeps it; then the arbitration register.
    std::vector<word> words()
    {
        const regs_case& c = GetParam();
        std::vector<word> out;
        for (u32 i = 0; i < 16; i++)
            out.push_back({c.display_base + 0x70410 + 4 * i, i < c.swf0_words});
        for (u32 i = 0; i < 16; i++)
            out.push_back({c.display_base + 0x71410 + 4 * i, i < c.swf1_words});
        for (u32 i = 0; i < 3; i++)
            out.push_back({c.display_base + 0x72414 + 4 * i, i < c.swf3_words});
        out.push_back({c.display_base + 0x70030, c.dsparb});
        return out;
    }
};

}  // namespace

TEST_P(DisplayRegsSave, TheFamilysSetComesBackAndNothingElseIsWritten)
{
    const regs_case& c = GetParam();
    run([&] {
        probe_now();
        ASSERT_EQ(intel_power_domains_init(dev()), 0);
        display_power_init_hw(dev());
        sim::gpu::regfile& regs = gpu().regs();
        std::vector<word> all = words();
        for (u32 i = 0; i < all.size(); i++)
            regs.set(all[i].offset, 0x5a000000u + i);
        // Only version 4 has the GMBUS clock word.
        if (c.gcdgmbus)
            ASSERT_EQ(pci_cfg_write_u16(dev()->pdev, 0xcc, 0x1234), 0);

        vyra_display_regs_save(dev());
        // What the power loss leaves: other values everywhere.
        for (u32 i = 0; i < all.size(); i++)
            regs.set(all[i].offset, 0xdead0000u + i);
        if (c.gcdgmbus)
            ASSERT_EQ(pci_cfg_write_u16(dev()->pdev, 0xcc, 0x4321), 0);
        regs.record_trace(true, true);

        vyra_display_regs_restore(dev());
        for (u32 i = 0; i < all.size(); i++) {
            SCOPED_TRACE(testing::Message() << std::hex << "register 0x" << all[i].offset);
            EXPECT_EQ(regs.get(all[i].offset), all[i].kept ? 0x5a000000u + i : 0xdead0000u + i);
            EXPECT_EQ(accesses_of(all[i].offset).empty(), !all[i].kept);
        }
        if (c.gcdgmbus) {
            u16 word = 0;
            ASSERT_EQ(pci_cfg_read_u16(dev()->pdev, 0xcc, &word), 0);
            EXPECT_EQ(word, 0x1234);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Families, DisplayRegsSave, testing::ValuesIn(regs_cases),
                         [](const testing::TestParamInfo<regs_case>& info) { return std::string(info.param.name); });
