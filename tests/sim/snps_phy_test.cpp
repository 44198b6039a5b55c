// DG2's Synopsys PHY PLLs at register level, on a register file of their
// own: the rows of the PLL tables a driver programs lock and make their
// clock back; each step a driver gets wrong keeps the lock away, with the
// reason; the calibration status clears after power-on.
#include "gpu/phy_snps.h"
#include "gpu/regfile.h"

#include <gtest/gtest.h>

namespace snps_phy_test {

using sim::gpu::regfile;
using sim::gpu::snps_phys;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u64 lock_ns = 10'000, calibration_ns = 25'000;
constexpr u32 cp = 0x0, div = 0x4, fracn1 = 0x8, fracn2 = 0xc, sscen = 0x14, sscstep = 0x18, div2 = 0x1c;
constexpr u32 enable = 1u << 31, locked = 1u << 30, force = 1u << 31;

// A row of the driver's tables: {clock, cp, div, div2, fracn1, fracn2, sscen, sscstep}.
struct mpllb_row {
    u32 clock, cp, div, div2, fracn1, fracn2, sscen, sscstep;
};
const mpllb_row rows[] = {
    {162000, 0x88228FE, 0x2A000440, 0x20E2, 0xC0000005, 0x39999, 0x0, 0x0},
    {270000, 0x88228FE, 0x2B000020, 0x20B8, 0x40000001, 0x0, 0x0, 0x0},
    {432000, 0x88226FE, 0x28000420, 0x2138, 0xC0000005, 0x4CCCC, 0x831C4400, 0x806C000},
    {810000, 0x88226FE, 0x28000000, 0x2124, 0x40000001, 0x0, 0x0, 0x0},
    {25200, 0xE801CF8, 0x280004A0, 0x9080, 0xC000FFFF, 0xA3DA3D7, 0x40000000, 0x0},
    {148500, 0x8801EF8, 0x2B000440, 0x9056, 0xC0000005, 0x26666, 0x40000000, 0x0},
    {594000, 0x8801EF8, 0x2B000400, 0x9056, 0xC0000005, 0x26666, 0x40000000, 0x0},
};

class SnpsPhy : public ::testing::Test {
protected:
    u64 now = 0;
    regfile regs{[this] { return now; }};
    snps_phys phys{regs, [this] { return now; }, lock_ns, calibration_ns};

    u32 rd(u32 off) { return static_cast<u32>(regs.read(off, 4)); }
    void wr(u32 off, u32 v) { regs.write(off, 4, v); }

    // The enable sequence: the words, the enable, then the force enable.
    void program(u32 phy, const mpllb_row& r, bool with_div2 = true, bool force_first = false, bool with_force = true)
    {
        u32 b = snps_phys::pll_block(phy);
        wr(b + cp, r.cp);
        wr(b + div, r.div | (force_first ? force : 0));
        if (with_div2)
            wr(b + div2, r.div2);
        wr(b + sscen, r.sscen);
        wr(b + sscstep, r.sscstep);
        wr(b + fracn1, r.fracn1);
        wr(b + fracn2, r.fracn2);
        wr(snps_phys::enable_reg(phy), rd(snps_phys::enable_reg(phy)) | enable);
        if (with_force)
            wr(b + div, r.div | force);
        now += lock_ns;
    }
    bool is_locked(u32 phy) { return rd(snps_phys::enable_reg(phy)) & locked; }
};

// Every row locks on every PHY (E at its own enable register), keeps its
// words, and its port clock computes back to the row's clock.
TEST_F(SnpsPhy, TableRowsLockAndMakeTheirClock)
{
    for (u32 phy = 0; phy < snps_phys::phys; phy++) {
        for (const mpllb_row& r : rows) {
            SCOPED_TRACE(testing::Message() << "PHY " << phy << " clock " << r.clock);
            program(phy, r);
            EXPECT_TRUE(is_locked(phy));
            EXPECT_EQ(phys.lock_blocker(phy), "");
            EXPECT_EQ(phys.port_clock_khz(phy), r.clock);
            u32 b = snps_phys::pll_block(phy);
            EXPECT_EQ(rd(b + fracn2), r.fracn2);
            EXPECT_EQ(rd(b + 0x188), 0x18000000u) << "the reference control the firmware left";
            wr(snps_phys::enable_reg(phy), 0);
            wr(b + div, r.div);
            EXPECT_TRUE(is_locked(phy)) << "the lock goes only after the lock time";
            now += lock_ns;
            EXPECT_FALSE(is_locked(phy));
            EXPECT_EQ(phys.port_clock_khz(phy), 0u);
        }
    }
    EXPECT_EQ(snps_phys::enable_reg(4), 0x46030u);
}

TEST_F(SnpsPhy, AStepOutOfOrderKeepsTheLockAway)
{
    struct step_case {
        const char* name;
        bool div2, force_first, force;
        const char* reason;
    } cases[] = {
        {"NoSecondDivider", false, false, true, "before its dividers"},
        {"ForceBeforeEnable", true, true, true, "force enable was set before"},
        {"NoForce", true, false, false, "is not set"},
    };
    u32 phy = 0;
    for (const step_case& c : cases) {
        SCOPED_TRACE(c.name);
        u32 b = snps_phys::pll_block(phy);
        wr(b + div2, 0);
        program(phy, rows[1], c.div2, c.force_first, c.force);
        EXPECT_FALSE(is_locked(phy));
        EXPECT_NE(phys.lock_blocker(phy).find(c.reason), std::string::npos) << phys.lock_blocker(phy);
        phy++;
    }
}

// Bits 23:20 of each PHY's calibration status clear once the calibration
// time after power-on has passed; a stalled PHY keeps them.
TEST_F(SnpsPhy, CalibrationStatusClearsAfterPowerOn)
{
    phys.stall_calibration(3, true);
    for (u32 phy = 0; phy < snps_phys::phys; phy++)
        EXPECT_EQ(rd(0x64c00 + 4 * phy) & 0xf00000u, 0xf00000u);
    now = calibration_ns;
    for (u32 phy = 0; phy < snps_phys::phys; phy++)
        EXPECT_EQ(rd(0x64c00 + 4 * phy) & 0xf00000u, phy == 3 ? 0xf00000u : 0u) << phy;
}

}  // namespace snps_phy_test
