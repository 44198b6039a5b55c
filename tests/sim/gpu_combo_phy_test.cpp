// The combo PHYs of TIGERLAKE: a PHY carries its port's lanes only once
// its compensation runs with the reference values of its process and the
// reference current of its master, and each lane only with its drive
// settings loaded and not powered down; a set-up that leaves one step out
// drives nothing.
#include "display_support.h"

#include "gpu/combo_phy.h"
#include "gpu/display_ports.h"

using namespace gpu_test;

namespace {

constexpr u32 phy_a = 0x162000, phy_b = 0x6c000;
constexpr u32 phy_misc_a = 0x64c00, phy_misc_b = 0x64c04;

// What a driver writes to bring one step of a PHY up; each wrong set-up
// leaves one out.
struct phy_steps {
    bool comp_powered = true;   // PHY control: compensation power-down cleared
    bool dcc = true;            // the duty-cycle correction's clock and mode
    bool references = true;     // the process's three reference values
    bool master_irefgen = true; // PHY A drives the reference current
    bool comp_init = true;
    bool common_lane = true;    // CL DW5 power-down enable
};

void init_phy(u32 base, u32 misc, bool master, const phy_steps& s, const std::function<void(u32, u32)>& wr,
              const std::function<u32(u32)>& rd)
{
    if (s.comp_powered)
        wr(misc, rd(misc) & ~(1u << 23));
    if (s.dcc) {
        wr(base + 0x6a0, (rd(base + 0x8a0) & ~(7u << 29)) | 5u << 29);
        wr(base + 0x604, rd(base + 0x804) | 3u << 20);
    }
    if (s.references) {
        wr(base + 0x104, rd(base + 0x104) & ~0x00ff00ffu);  // process 0's values
        wr(base + 0x124, 0x62ab67bb);
        wr(base + 0x128, 0x51914f96);
    }
    if (master && s.master_irefgen)
        wr(base + 0x120, rd(base + 0x120) | 1u << 24);
    if (s.comp_init)
        wr(base + 0x100, rd(base + 0x100) | 1u << 31);
    if (s.common_lane)
        wr(base + 0x14, rd(base + 0x14) | 1u << 4);
}

// Drive settings on all lanes through the group address, as the lowest DP
// level of the combo table; loaded by the last write.
void load_levels(u32 base, const std::function<void(u32, u32)>& wr)
{
    wr(base + 0x694, 0);                        // TX DW5: load off
    wr(base + 0x688, 1u << 15 | 2u << 11 | 0x98);  // TX DW2: swing select 0xa
    for (u32 lane = 0; lane < 4; lane++)
        wr(base + 0x890 + 0x100 * lane, 0x3f);  // TX DW4: cursor coefficient
    wr(base + 0x69c, 0x35u << 24);              // TX DW7: N scalar
    wr(base + 0x694, 1u << 31 | 1u << 29 | 2u << 18 | 6u << 3);
}

struct wrong_setup {
    const char* name;
    void (*wrong)(phy_steps&);
    u32 phy_base, phy_misc;  // the PHY that is set up (B needs A's reference current)
    const char* fault;
};

const wrong_setup wrong_setups[] = {
    {"CompensationPoweredDown", [](phy_steps& s) { s.comp_powered = false; }, phy_a, phy_misc_a, "powered down"},
    {"CompensationNeverStarted", [](phy_steps& s) { s.comp_init = false; }, phy_a, phy_misc_a, "never started"},
    {"ReferenceValuesLeftAtReset", [](phy_steps& s) { s.references = false; }, phy_a, phy_misc_a,
     "reference values"},
    {"PhyBWithoutTheMastersReferenceCurrent", [](phy_steps& s) { s.master_irefgen = false; }, phy_b, phy_misc_b,
     "PHY A does not drive"},
    {"CommonLaneNotSetUp", [](phy_steps& s) { s.common_lane = false; }, phy_a, phy_misc_a, "common lane"},
};

}  // namespace

class ComboPhy : public DisplayTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop-tgl"); }
    sim::gpu::combo_phys& phys() { return *gpu().phys(); }
    std::function<void(u32, u32)> writer()
    {
        return [this](u32 off, u32 v) { wr(off, v); };
    }
    std::function<u32(u32)> reader()
    {
        return [this](u32 off) { return rd(off); };
    }
    // PHY A (the master, for PHY B) and then the PHY under test.
    void set_up(u32 base, u32 misc, const phy_steps& s)
    {
        if (base != phy_a)
            init_phy(phy_a, phy_misc_a, true, s, writer(), reader());
        init_phy(base, misc, base == phy_a, s, writer(), reader());
    }
};

// At power-on no PHY carries anything; set up as its process needs, its
// lanes drive once their settings are loaded; lanes powered down in the
// common lane stop, and the port's buffer carries only the lanes that drive.
TEST_F(ComboPhy, ASetUpPhyDrivesTheLanesWithLoadedSettings)
{
    run([&] {
        map_all();
        EXPECT_NE(phys().fault(0), "") << "at power-on";
        EXPECT_EQ(phys().driving_lanes(0), 0u);
        set_up(phy_a, phy_misc_a, {});
        EXPECT_EQ(phys().fault(0), "");
        EXPECT_EQ(phys().driving_lanes(0), 0u) << "no drive settings loaded";
        load_levels(phy_a, writer());
        EXPECT_EQ(phys().driving_lanes(0), 0xfu);
        wr(phy_a + 0x28, (rd(phy_a + 0x28) & ~0xf0u) | 0xe0);  // one lane: lanes 1-3 down
        EXPECT_EQ(phys().driving_lanes(0), 0x1u);
        wr(0x64000, 3u << 1);  // port A's buffer four lanes wide
        EXPECT_EQ(gpu().ports()->buffer_lanes(0), 1u) << "the lanes that carry the signal";
        wr(0x64000, 1u << 16 | 0u << 1);  // one lane, reversed: the PHY's lane 3
        EXPECT_EQ(gpu().ports()->buffer_lanes(0), 0u);
        wr(phy_a + 0x28, (rd(phy_a + 0x28) & ~0xf0u) | 0x70);
        EXPECT_EQ(gpu().ports()->buffer_lanes(0), 1u);
    });
}

class WrongPhySetup : public ComboPhy, public testing::WithParamInterface<wrong_setup> {};

TEST_P(WrongPhySetup, DrivesNothing)
{
    const wrong_setup& c = GetParam();
    phy_steps s;
    c.wrong(s);
    run([&] {
        map_all();
        set_up(c.phy_base, c.phy_misc, s);
        load_levels(c.phy_base, writer());
        u32 phy = c.phy_base == phy_a ? 0 : 1;
        EXPECT_NE(phys().fault(phy).find(c.fault), std::string::npos) << phys().fault(phy);
        EXPECT_EQ(phys().driving_lanes(phy), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Tigerlake, WrongPhySetup, testing::ValuesIn(wrong_setups),
                         [](const auto& info) { return std::string(info.param.name); });

// From display version 12 a lane without the duty-cycle correction's clock
// drives nothing, whatever it was loaded with.
TEST_F(ComboPhy, ALaneWithoutItsDutyCycleCorrectionDrivesNothing)
{
    run([&] {
        map_all();
        phy_steps s;
        s.dcc = false;
        set_up(phy_a, phy_misc_a, s);
        load_levels(phy_a, writer());
        EXPECT_EQ(phys().fault(0), "");
        EXPECT_EQ(phys().driving_lanes(0), 0u);
    });
}
