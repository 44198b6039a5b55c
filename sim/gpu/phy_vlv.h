// The display PHYs (DPIO) of VALLEYVIEW and CHERRYVIEW from the hardware's
// side: their power, common-lane reset and lane power gating, and what they
// report of it.
//
// VALLEYVIEW has one PHY for ports B and C. Its common lane runs while the
// power unit's DPIO common well (5) is on and bit 0 of the DPIO control
// register (0x182110) released its reset; the release takes only when it is
// written (set from clear) while the well is on; clearing it again leaves a
// running lane alone, but a well that goes off resets the lane. The TX lanes of ports B and C are the DPIO TX wells 6 to 9.
//
// CHERRYVIEW has PHY 0 (ports B and C, channels 0 and 1; DPIO port 0x1a)
// and PHY 1 (port D, channel 0; DPIO port 0x12), powered by the wells 5 and
// 12. The PHY control register (0x1e0100) releases a PHY's common-lane
// reset with bit `phy` (the same way: set while the PHY is powered) and
// gates lanes: channel c of PHY p has its override enable at bit 27 + 2p +
// c and four lane bits at 11 + 4 (2p + c). The status register (0x1e0104)
// reports each PHY's power good (bits 31, 30) and the LDO bits of its
// channels: an LDO is up while the lanes it feeds are up, the lanes of a
// channel being those whose override bits are set, or all four without
// the override. The common LDO of PHY 0's second channel shows only while
// pipe B's PLL is off. The common lanes report their data lanes' power
// down in their DW0 (channel 0, bits 19:18) and DW6 (channel 1, bits 30:29)
// words: bit 1 all lanes down, bit 0 some lane down, the down lanes being
// the override bits of an enabled override, all four without it. The lanes
// of ports B and C that are ready show in bits 3:0 and 7:4 of pipe A's PLL
// register, those of port D in bits 3:0 of 0x186600.
#pragma once

#include "hw_faults.h"
#include "platform.h"
#include "regfile.h"

#include <functional>
#include <string>

namespace sim::gpu {

class sideband_units;
class vlv_punit;

class vlv_dpio_phy {
public:
    static constexpr u32 dpio_ctl = 0x182110;
    static constexpr u32 chv_phy_control = 0x1e0100;
    static constexpr u32 chv_phy_status = 0x1e0104;
    static constexpr u32 chv_port_d_lanes = 0x186600;

    vlv_dpio_phy(regfile& regs, sideband_units& sideband, vlv_punit& punit, const platform& p, fault_log& faults,
                 std::function<u64()> clock);
    ~vlv_dpio_phy();

    // The PHY that serves a pipe's PLL (CHERRYVIEW: pipes A and B on PHY 0,
    // pipe C on PHY 1) runs its common lane; else why not.
    std::string pll_blocker(u32 pipe);
    bool common_lane_up(u32 phy);
    // Lanes of a port (1 = B, 2 = C, 3 = D) that are powered and ready.
    u32 lanes_ready(u32 port);
    // The status register's value now (CHERRYVIEW).
    u32 chv_status();

private:
    bool powered(u32 phy);
    u32 channel_lanes_on(u32 phy, u32 channel);
    u32 lane_down_field(u32 phy, u32 channel);
    void release_written(u32 phy, bool released, bool was);
    void wells_changed();

    regfile& regs_;
    sideband_units& sideband_;
    vlv_punit& punit_;
    fault_log& faults_;
    std::function<u64()> clock_;
    bool chv_;
    bool released_[2] = {true, true};  // the firmware left both PHYs running
};

}  // namespace sim::gpu
