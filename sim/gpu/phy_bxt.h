// The DDI PHYs of BROXTON and GEMINILAKE from the hardware's side.
//
// Each PHY has a common lane block and one or two lane channels, one per
// port (BROXTON: PHY 0 ports B and C, PHY 1 port A; GEMINILAKE: PHY 0 port
// B, PHY 1 port A, PHY 2 port C). A PHY powers up when its bit in the power
// request register (0x138090) is set: its common-lane status shows power
// good (bit 16) a while later (the machine's power_well_ns). Its control
// register's bit 31 then takes the common lanes out of reset; a release
// written before the power was good does not take, and a PHY that loses its
// power is in reset again.
//
// PHY 1 calibrates its resistors itself once powered (GRC: status bit 22,
// its code in bits 31:24 of REF_DW6, 0 before). The other PHYs have no
// calibration of their own: they work only with PHY 1's code copied into
// the three fields of their REF_DW6 and the override bits of REF_DW8 set,
// so PHY 1 must be on while they are brought up.
//
// A port's PLL (display_clocks) locks only on a PHY that is powered, out of
// reset and calibrated, with the non-spread reference selected (bit 27 of
// its control), its loop filter, target count and DCO amplitude programmed
// and a VCO between 4.8 and 6.7 GHz; its clock reaches the port with the
// 10-bit clock enabled. Writes to a channel's lane-group registers reach all
// four lanes of the channel; the latency optimisation bit is per lane.
//
// The firmware leaves every PHY powered, calibrated and out of reset.
#pragma once

#include "display_clocks.h"
#include "hw_faults.h"
#include "regfile.h"
#include "timed_state.h"

#include <string>
#include <vector>

namespace sim {
class machine;
}

namespace sim::gpu {

struct gpu_config;

class bxt_ddi_phys {
public:
    static constexpr u32 power_request = 0x138090;
    static constexpr u32 mipi_io_release = 1u << 2;  // BROXTON: the MIPI IO's reset
    static constexpr u8 grc_code = 0x2e;             // what PHY 1's calibration finds on this board

    bxt_ddi_phys(regfile& regs, const platform& p, const gpu_config& c, display_clocks& clocks, machine& m,
                 fault_log& faults);
    ~bxt_ddi_phys();

    // The PHY and channel of a port; false for a port without one.
    bool phy_of_port(u32 port, u32& phy, u32& channel) const;
    bool powered(u32 phy);
    bool out_of_reset(u32 phy);
    bool calibrated(u32 phy);
    // Why the port's PLL cannot lock or give the port its clock (empty: it
    // can).
    std::string port_pll_blocker(u32 port);
    // The lanes of a port whose latency optimisation is on.
    u32 lane_optim(u32 port);
    // BROXTON: the MIPI IO is out of reset.
    bool mipi_io_released();

private:
    struct phy;
    void request_written(u32 old);
    void control_written(phy& ph, u32 old);
    void lose_power(phy& ph);
    void changed();

    regfile& regs_;
    display_clocks& clocks_;
    machine& m_;
    fault_log& faults_;
    u64 power_ns_;
    bool glk_;
    std::vector<phy> phys_;
};

}  // namespace sim::gpu
