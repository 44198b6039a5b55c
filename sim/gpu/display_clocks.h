// The display's clocks from the hardware's side: the PLLs of each family
// (the per-pipe DPLLs of display version 4, the PCH DPLLs and the CPU eDP
// PLL, the HASWELL WRPLLs, SPLL and LC PLL, the SKYLAKE DPLLs 0-3, the
// ICELAKE+ combo, Thunderbolt and Type-C PLLs, the DE PLL of the CD clock)
// with their power and lock bits, the routing of PLLs to ports, and the
// frequencies that come out.
//
// A PLL locks a configured delay after it was enabled, and only when its
// dividers make a clock inside the range of its oscillator: a PLL without a
// valid configuration never locks. A disabled PLL drops its lock after the
// same delay, but its clock stops at once.
#pragma once

#include "display_layout.h"
#include "regfile.h"
#include "timed_state.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {
class machine;
}

namespace sim::gpu {

struct gpu_config;

class display_clocks {
public:
    display_clocks(regfile& regs, const platform& p, const display_layout& l, const gpu_config& c, machine& m);
    ~display_clocks();

    // The clock of a pipe's DPLL (display versions 2 to 4), kHz; 0 when the
    // PLL is off, still settles or its dividers make no clock. A G45 or
    // GM45 DPLL settles for a while after its oscillator is switched on or
    // its dividers change; its post dividers (P1, P2) take a new value only
    // from a write with VGA mode on (bit 28 clear), and keep the old one
    // otherwise.
    u64 gmch_dpll_khz(u32 pipe);
    bool gmch_dpll_settling(u32 pipe);
    // The output of the PCH PLL that feeds PCH transcoder t (IRONLAKE to
    // IVYBRIDGE); 0 when none runs.
    u64 pch_transcoder_khz(u32 t);
    // The link clock of the CPU eDP PLL (IRONLAKE to IVYBRIDGE), 0 when off.
    u64 cpu_edp_khz();
    // The clock of a DDI port as its PLL gives it (the DP link rate or the
    // TMDS clock, in the driver's port-clock kHz); 0 unless a locked PLL is
    // routed to the port and the port's clock is not gated.
    u64 port_khz(u32 port);
    // The clock of the PLL a port selects, even while the port's clock is
    // gated (a DSI link runs on it with the DDI clock gated): combo PHY
    // ports from ICELAKE on; elsewhere as port_khz.
    u64 port_pll_khz(u32 port);
    // The CD clock in kHz (what the CD clock registers and PLL make).
    u64 cdclk_khz();
    // Whether the PLL the CD clock comes from runs (the LC PLL, DPLL 0 or
    // the DE PLL; always where the model has none): without it the display
    // engine stops.
    bool cdclk_running();
    // The display reference clock (ICELAKE on: 19200, 24000 or 38400).
    u32 reference_khz() const { return ref_khz_; }

    // BROXTON, GEMINILAKE: what keeps a port's PLL from locking on its PHY
    // (empty: nothing), asked whenever the PLL is evaluated; and the PHYs
    // changed, so the port PLLs are evaluated again.
    void set_port_pll_blocker(std::function<std::string(u32 port)> fn) { port_pll_blocker_ = std::move(fn); }
    void port_phys_changed();

    // Called after anything that may start, stop or change a clock.
    void on_change(std::function<void()> fn) { changed_.push_back(std::move(fn)); }

    // The firmware's clock for a lit port at power-on: a PLL programmed for
    // `khz` (a DisplayPort link rate, or an HDMI TMDS clock), locked and
    // routed to the port (the SKYLAKE family, and the combo PHYs from
    // ICELAKE on). False where no PLL of the model gives that clock.
    bool boot_port_clock(u32 port, u64 khz, bool tmds);

    struct pll;  // one PLL with its enable, power and lock bits

private:
    pll& add_pll(const std::string& name, u32 enable_reg, std::function<u64()> freq);
    void watch(u32 offset, pll* p);
    void update(pll& p);
    void notify();
    u64 pll_out(const pll* p);
    pll* find(const std::string& name);
    void build_gmch();
    void gmch_dpll_written(u32 pipe, u32 old);
    void gmch_settle(u32 pipe);
    void build_rawclk();
    void build_pch();
    void build_hsw();
    void build_skl();
    void build_bxt_de_pll();
    void build_icl();
    void build_tc_phys();
    void show_status_bits();
    u64 skl_freq(u32 id);
    u64 icl_combo_freq(u32 cfgcr0, u32 cfgcr1);
    u64 tc_pll_freq(u32 t);
    u32 tc_phy_read(u32 t, u32 offset);
    u64 combo_port_khz(u32 port, bool gated_too = false);
    bool boot_skl_clock(u32 port, u64 khz, bool tmds);
    bool boot_combo_clock(u32 port, u64 khz);
    void boot_lock(pll* p);
    u64 tc_port_khz(u32 port, int t);

    regfile& regs_;
    const platform& p_;
    const display_layout& l_;
    machine& m_;
    u64 lock_ns_;
    u32 ref_khz_ = 0;
    std::vector<std::unique_ptr<pll>> plls_;
    std::vector<std::function<void()>> changed_;
    std::function<std::string(u32)> port_pll_blocker_;
    // Dekel PHY register windows: (Type-C port, window, offset) -> value.
    std::vector<std::vector<u32>> dkl_;
    // G45 and GM45: each DPLL's post dividers in effect and when it has
    // settled.
    struct gmch_pll {
        u32 dividers = 0;
        u64 settled_at = 0;
        u64 event = 0;
    };
    std::vector<gmch_pll> gmch_;
};

// Dividers of the DPLLs before DDI (display version 4 and the PCH DPLLs):
// the dot clock the i9xx formula gives, 0 when the register words describe
// no clock (no post divider, an unknown mode, an oscillator out of range).
u64 i9xx_dpll_khz(u32 dpll, u32 fp, u64 ref_khz);
// Display version 2: from the 48 MHz reference, P1 and P2 as their own
// bits (or one-hot P1 and the channel's P2 for an LVDS pipe).
u64 i8xx_dpll_khz(u32 dpll, u32 fp, bool lvds, bool dual);

}  // namespace sim::gpu
