// The combo PHYs of ICELAKE and later from the hardware's side.
//
// A PHY carries a port's lanes only once its compensation runs: the PHY
// control register (where the PHY has one) does not hold it powered down,
// the compensation's init bit is set, the three reference values match the
// set the process selector names, the PHYs that drive a neighbour's
// reference current have that on (a PHY without it, or whose master lacks
// it, has no reference), the power-down enable of the common lane is set
// and, from display version 12, the clock of the duty-cycle correction and
// its mode are set up. The power-on values make none of that true.
//
// Each lane drives its signal only when the drive settings were loaded:
// the load bit (TX DW5 bit 31) set with a swing in TX DW2 and an N scalar in
// TX DW7; a lane at its reset values drives no current. The lane power-down
// field of the common lane (bits 7:4, one bit per lane) switches lanes off.
// Lane registers read per lane and take writes to one lane or, through the
// group address, to all four.
#pragma once

#include "display_layout.h"
#include "regfile.h"

#include <functional>
#include <string>
#include <vector>

namespace sim::gpu {

class combo_phys {
public:
    combo_phys(regfile& regs, const platform& p, const display_layout& l);

    // Why the PHY carries no lanes (empty: its compensation runs).
    std::string fault(u32 phy);
    // Lanes 0-3 (bit per lane) that are powered up and drive a loaded setting.
    u32 driving_lanes(u32 phy);
    // Called after a write that may change what a PHY drives, with the PHY.
    void on_change(std::function<void(u32 phy)> fn) { changed_ = std::move(fn); }
    // The firmware's set-up of a PHY it lights a port on: compensation,
    // the reference current, and drive settings loaded on every lane.
    void firmware_init(u32 phy);

private:
    u32 base(u32 phy) const;
    bool has_control(u32 phy) const;
    bool master(u32 phy) const;
    int reference_source(u32 phy) const;
    void declare(u32 phy);
    void changed(u32 phy)
    {
        if (changed_)
            changed_(phy);
    }

    regfile& regs_;
    const platform& p_;
    const display_layout& l_;
    std::function<void(u32)> changed_;
};

}  // namespace sim::gpu
