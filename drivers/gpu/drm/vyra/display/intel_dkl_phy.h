// The DKL PHYs of the Type-C ports (display version 12 on). Each PHY's 4 KB
// register block shows one of its windows at a time, chosen by the port's
// byte of a select register that four ports share, and a write of the
// select replaces the other ports' bytes too. So a select and the accesses
// behind it form one group, and every group runs inside the device's
// dkl_phy_lock: no access of one port can land in a window another port
// selected, whoever runs the other group (a PLL enable, a readout, the AUX
// well's microcontroller check, the DDI code's drive levels).
//
// Contract:
// - DKL registers are reached only through a dkl_phy_window; it selects the
//   window when it is made and holds the lock until it goes.
// - The lock is an interrupt-off section: nothing may sleep, wait or take a
//   sleeping lock while a window is held. Polls release it between reads
//   (intel_dkl_phy_wait_for_set).
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/sched.h>
#include <vantu/types.h>

namespace vmod {

class dkl_phy_window {
public:
    dkl_phy_window(vyra_device* dev, u32 tc_port, u32 window) : dev_(dev), locked_(&dev->dkl_phy_lock)
    {
        intel_de_write(dev_, HIP_INDEX_REG(tc_port), HIP_INDEX_VAL(tc_port, window));
    }
    dkl_phy_window(const dkl_phy_window&) = delete;
    dkl_phy_window& operator=(const dkl_phy_window&) = delete;

    u32 read(vyra_reg reg) const { return intel_de_read(dev_, reg); }
    void write(vyra_reg reg, u32 value) const { intel_de_write(dev_, reg, value); }
    // Keeps the register's bits of `keep` and ORs `value` in.
    void rmw_keep(vyra_reg reg, u32 keep, u32 value) const { write(reg, (read(reg) & keep) | value); }

private:
    vyra_device* dev_;
    irq_lock_guard locked_;
};

// Polls a register of a DKL window until all of `bits` are set: 0, or
// -ETIMEDOUT after timeout_ms. Each read selects the window again.
[[nodiscard]] int intel_dkl_phy_wait_for_set(vyra_device* dev, u32 tc_port, u32 window, vyra_reg reg, u32 bits,
                                             u32 timeout_ms);

}  // namespace vmod
