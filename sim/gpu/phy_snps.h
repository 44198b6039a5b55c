// DG2's Synopsys PHYs A to E and their PLLs (MPLLB) from the hardware's
// side, at register level. No machine carries a DG2: the model stands on a
// register file of its own for tests.
//
// A PHY's PLL block (0x168000 + 0x1000 x PHY) keeps what is written; its
// reference control reads the firmware's 0x18000000 until written. The
// PLL samples its dividers when its enable bit (31 of 0x46010 + 4 x PHY,
// PHY E 0x46030) is set: it locks (bit 30) a lock time later when the
// charge pump, divider and second divider words held values then, and
// once the force-enable bit (31 of MPLLB_DIV) is set after the enable (set
// before it, the PLL never sampled its dividers). Clearing the enable drops
// the lock after the same time. Each PHY's calibration status (0x64c00 +
// 4 x PHY) shows bits 23:20 until its calibration ends, a while after
// power-on. Equalisation and transmitter request registers keep what is
// written.
#pragma once

#include "regfile.h"
#include "timed_state.h"

#include <functional>
#include <string>
#include <vector>

namespace sim::gpu {

class snps_phys {
public:
    static constexpr u32 phys = 5;

    snps_phys(regfile& regs, std::function<u64()> clock, u64 lock_ns, u64 calibration_ns);
    ~snps_phys();

    // Why the PHY's PLL is not locked (empty: it is, or it is off).
    std::string lock_blocker(u32 phy);
    // The port clock its dividers make (kHz), 0 while not locked.
    u64 port_clock_khz(u32 phy);
    // A PHY whose calibration never ends.
    void stall_calibration(u32 phy, bool stalled);

    static u32 enable_reg(u32 phy) { return phy == 4 ? 0x46030 : 0x46010 + 4 * phy; }
    static u32 pll_block(u32 phy) { return 0x168000 + 0x1000 * phy; }

private:
    struct pll;
    void enable_written(u32 phy, u32 old);
    void update(u32 phy);

    regfile& regs_;
    std::function<u64()> clock_;
    u64 lock_ns_, calibration_ns_;
    std::vector<pll> plls_;
};

}  // namespace sim::gpu
