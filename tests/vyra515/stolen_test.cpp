// Stolen-memory detection on bus 0, against machines whose host bridge and
// display function carry the registers of each generation.
#include "support/sim_test.h"

#include "host/pci.h"

#include <vyra515/zuv_stolen.h>

#include <memory>
#include <string>

using namespace vmod;

namespace {

// Runs zuv_stolen_scan on simulated machines and checks the global zuv_stolen_range and the text
// on the debug board. The table tests and the warning test pass a stolen_case to scan_on, which
// programs the registers, puts the range back to unset, scans and hands back both results. Unset
// means start 0 and end 0xffffffff. The last two tests build their own machines, because they need
// two display functions or none.
struct stolen_case {
    const char* what;
    u16 device;
    sim::intel_stolen_registers regs;
    bool with_dram_function;  // 0:0.1
    u32 start, end;           // expected range; end < start: none
};

// Builds the machine, scans, and returns what the board shows.
std::string scan_on(const stolen_case& c, io_resource* out)
{
    auto host = sim::make_host_bridge(0x2570);
    auto display = sim::make_intel_display(c.device);
    std::shared_ptr<sim::pci_function> dram;
    sim::machine_config cfg;
    cfg.pci = {host, display};
    if (c.with_dram_function) {
        dram = std::make_shared<sim::pci_function>(0, 0, 1);
        dram->set_ids(0x8086, 0x2571);
        dram->set_class(0x060000, 0);
        cfg.pci.push_back(dram);
    }
    // dram.get() is null unless the case asked for function 0:0.1, so a case with a drb43 value
    // must set with_dram_function.
    sim::set_intel_stolen_registers(*host, *display, c.regs, dram.get());
    sim::machine m(cfg);
    // The range is a global that outlives each case; without this reset a rejected case would show
    // the range of the one before.
    zuv_stolen_range.start = 0;
    zuv_stolen_range.end = 0xffffffffu;
    auto r = m.run([] { zuv_stolen_scan(); });
    // EXPECT, because ASSERT returns without a value and can't be used in a function that returns
    // a string.
    EXPECT_TRUE(r.ok) << r.failure;
    *out = zuv_stolen_range;
    return m.debug_board().text();
}

// Arguments are positional, with zeros filling gaps: pair 7 passes 0x20 as ggc, 0x01 as drb61 and
// 0x20 as drb43.
sim::intel_stolen_registers regs(u16 gmch, u32 bdsm, u64 dsm, u16 ggc = 0, u16 toud = 0, u8 esmramc = 0, u8 tseg91 = 0,
                                 u8 drb61 = 0, u8 drb63 = 0, u8 drb43 = 0)
{
    sim::intel_stolen_registers r;
    r.gmch_ctrl = gmch;
    r.bdsm = bdsm;
    r.dsm_base = dsm;
    r.host_ggc = ggc;
    r.host_toud = toud;
    r.host_esmramc = esmramc;
    r.host_tseg_91 = tseg91;
    r.host_drb_61 = drb61;
    r.host_drb_63 = drb63;
    r.dram_drb_43 = drb43;
    return r;
}

}  // namespace

TEST(StolenMemory, EachRulePairFindsItsRange)
{
    // The expected end is base + size - 1. Pair 0 has size field 2 in 32 MB units, so 64 MB, and
    // its base loses the low bits 0x123: 0x3c000000 to 0x3fffffff. From field 0xf0 on the steps
    // are 4 MB: 0xf0 gives 4 MB, 0xfe gives 15 * 4 = 60 MB.
    const stolen_case cases[] = {
        {"pair 0: gms8, dword 0xc0", 0x9a49, regs(0x0200, 0, 0x3c000123), false, 0x3c000000, 0x3fffffff},
        {"pair 1: gms5 steps, dword 0x5c", 0x22b0, regs(0x11 << 3, 0x3f800001, 0), false, 0x3f800000, 0x3fffffff},
        {"pair 2: gms8 field 0xf0", 0x5916, regs(0xf000, 0x3fc00000, 0), false, 0x3fc00000, 0x3fffffff},
        {"pair 2: gms8 field 0xfe", 0x5916, regs(0xfe00, 0x3c400000, 0), false, 0x3c400000, 0x3fffffff},
        {"pair 3: gms8 in 32 MB", 0x1616, regs(0x0100, 0x3e000000, 0), false, 0x3e000000, 0x3fffffff},
        {"pair 4: gms5 in 32 MB", 0x0166, regs(2 << 3, 0x3c000000, 0), false, 0x3c000000, 0x3fffffff},
        {"pair 5: host word 0x52, dword 0x5c", 0x2a42, regs(0, 0x3c000000, 0, 0x70), false, 0x3c000000, 0x3fffffff},
        {"pair 6: host word 0x52, top of used DRAM", 0x2572, regs(0, 0, 0, 0x30, 0x3f00, 0x07), false, 0x3f100000,
         0x3f8fffff},
        {"pair 7: host word 0x52, DRAM row boundary 0x43", 0x3582, regs(0, 0, 0, 0x20, 0, 0, 0, 0x01, 0, 0x20), true,
         0x3fb00000, 0x3fefffff},
        {"pair 8: small host word 0x52, DRAM row boundary 0x63", 0x2562, regs(0, 0, 0, 0x30, 0, 0x05, 0, 0, 0x20), false,
         0x3fe80000, 0x3ff7ffff},
        {"pair 9: small host word 0x52, TSEG at 0x91", 0x3577, regs(0, 0, 0, 0x40, 0, 0, 0x03, 0, 0x20), false,
         0x3f700000, 0x3fefffff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io_resource r;
        std::string board = scan_on(c, &r);
        EXPECT_EQ(r.start, c.start);
        EXPECT_EQ(r.end, c.end);
        char expect[96];
        std::snprintf(expect, sizeof expect, "Reserving Intel graphics memory at [mem %#010x-%#010x]\n", c.start, c.end);
        // The whole text is compared, so an extra line on the board fails the case too.
        EXPECT_EQ(board, expect);
    }
}

TEST(StolenMemory, NoRangeWithoutAValidSizeOrBase)
{
    // The loop checks for the unset values and doesn't read the 1, 0 pairs. In the 4 GB case,
    // field 0x20 means 1 GB, and 0xf0000000 + 0x40000000 no longer fits in 32 bits.
    const stolen_case cases[] = {
        {"small host rule field 0x10 is 0 bytes", 0x2562, regs(0, 0, 0, 0x10, 0, 0, 0, 0, 0x20), false, 1, 0},
        {"no base", 0x5916, regs(0x0200, 0, 0), false, 1, 0},
        {"device not in the table", 0x1234, regs(0x0200, 0x3c000000, 0), false, 1, 0},
        {"range past 4 GB", 0x5916, regs(0x2000, 0xf0000000, 0), false, 1, 0},
        {"base below 0", 0x2562, regs(0, 0, 0, 0x40, 0, 0, 0, 0, 0), false, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io_resource r;
        std::string board = scan_on(c, &r);
        EXPECT_EQ(r.start, 0u);
        EXPECT_EQ(r.end, 0xffffffffu);
        EXPECT_EQ(board, "");
    }
}

TEST(StolenMemory, UnknownControlValuesWarn)
{
    io_resource r;
    // The size value 0xe0 is unknown to the scan, which warns and leaves the range unset.
    std::string board = scan_on({"", 0x2a42, regs(0, 0x3c000000, 0, 0xe0), false, 1, 0}, &r);
    EXPECT_EQ(r.end, 0xffffffffu);
    EXPECT_NE(board.find("WARNING: at vyra515/zuv_stolen:"), std::string::npos) << board;
    EXPECT_NE(board.find("Unknown GMCH_CTRL value: e0!\n"), std::string::npos) << board;

    // Size field 0x30 is accepted in pair 8, so this warning comes from the ESMRAMC value 3 alone.
    board = scan_on({"", 0x2562, regs(0, 0, 0, 0x30, 0, 0x03, 0, 0, 0x20), false, 1, 0}, &r);
    EXPECT_NE(board.find("Unknown ESMRAMC value: 3!\n"), std::string::npos) << board;
}

TEST(StolenMemory, OnlyTheFirstDisplayFunctionWithARangeCounts)
{
    auto host = sim::make_host_bridge(0x5904);
    auto first = sim::make_intel_display(0x5916);
    auto second = std::make_shared<sim::pci_function>(0, 3, 0);
    second->set_ids(0x8086, 0x5916);
    second->set_class(0x030000, 0);
    // The two bases differ so that the result shows which function was used: 0x3fc00000 is the
    // first, 0x30000000 the second.
    sim::set_intel_stolen_registers(*host, *first, regs(0xf000, 0x3fc00000, 0));
    sim::set_intel_stolen_registers(*host, *second, regs(0x0200, 0x30000000, 0));
    sim::machine_config cfg;
    cfg.pci = {host, first, second};
    sim::machine m(cfg);
    zuv_stolen_range.start = 0;
    zuv_stolen_range.end = 0xffffffffu;
    ASSERT_TRUE(m.run([] { zuv_stolen_scan(); }).ok);
    EXPECT_EQ(zuv_stolen_range.start, 0x3fc00000u);
    EXPECT_EQ(zuv_stolen_range.end, 0x3fffffffu);
}

TEST(StolenMemory, NoIntelDisplayLeavesTheRangeUnset)
{
    sim::machine_config cfg;
    cfg.pci = {sim::make_host_bridge(0x5904)};
    sim::machine m(cfg);
    ASSERT_TRUE(m.run([] { zuv_stolen_scan(); }).ok);
    EXPECT_EQ(zuv_stolen_range.start, 0u);
    EXPECT_EQ(zuv_stolen_range.end, 0xffffffffu);
}
