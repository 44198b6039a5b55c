// The panel power sequencer as far as an eDP panel's AUX sees it: the
// control register's power and VDD bits, effective at once.
#include "stand_ins.h"

namespace sim::gpu {

namespace {
constexpr u32 pp_control_pch = 0xc7204;   // PCH platforms and BROXTON/GEMINILAKE
constexpr u32 pp_control_gmch = 0x61204;
constexpr u32 pp_power_on = 1u << 0;
constexpr u32 pp_force_vdd = 1u << 3;
}  // namespace

std::function<bool()> stand_in_panel_power(regfile& regs, const platform& p)
{
    u32 ctl = p.irq == irq_layout::gmch ? pp_control_gmch : pp_control_pch;
    if (!regs.declared(ctl))
        regs.add({.offset = ctl, .name = "PP_CONTROL"});
    return [&regs, ctl] { return (regs.get(ctl) & (pp_power_on | pp_force_vdd)) != 0; };
}

}  // namespace sim::gpu
