// The display block of VALLEYVIEW and CHERRYVIEW from the hardware's side,
// as far as the pipe PLLs and the panel power sequencers go. The block sits
// at 0x180000 of the register BAR.
//
// Each pipe's PLL (DPLL, DPLL_MD) reports its lock (DPLL bit 15) a lock time
// after its VCO was enabled, once the DPIO PHY holds its dividers (the
// divider word of the pipe on VALLEYVIEW, the integer M2 and the 10-bit
// clock enable of the PHY channel on CHERRYVIEW) and runs its common lane
// (phy_vlv.h). On CHERRYVIEW pipe A's DPLL reports the ready lanes of
// ports B and C in bits 3:0 and 7:4. A sequencer (one per
// pipe A and B, 0x1e1200 and 0x1e1300) runs the eDP power sequence in
// virtual time, but it powers a panel only once it has locked onto that
// panel's port: that happens when the port is enabled on the sequencer's
// pipe while the pipe's PLL runs, and lasts until another port takes it.
// The sequencer's PP_ON port select must name the port too. The DP and
// HDMI port registers (B, C, and D on CHERRYVIEW) keep what is written,
// with the detected bit (2) set for a port the board fits (the HDMI ones
// for an HDMI or DP++ output); the hot-plug status shows the live status of
// the connected outputs' pins (bits 29, 28, 27 for B, C, D).
//
// The pipes, planes and transcoders are the common display engine's
// (display.h) at the block's base; a pipe PLL's clock (kHz, what the
// dividers the PHY holds make: the reference of 100 MHz times m1 x m2 / n,
// divided by p1 x p2 and by 5) drives its pipe while the PLL is locked. A
// DP, eDP or HDMI monitor shows the picture of the pipe its enabled port
// selects while that pipe runs; a DisplayPort port must send video
// (training pattern off), an eDP panel must be on.
#pragma once

#include "monitors.h"
#include "platform.h"
#include "regfile.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {
class machine;
}

namespace sim::gpu {

struct gpu_config;
class display_engine;
class sideband_units;
class vlv_dpio_phy;
struct output_config;

class display_vlv {
public:
    display_vlv(regfile& regs, const platform& p, const gpu_config& c, sideband_units& sideband, vlv_dpio_phy& phy,
                machine& m);
    ~display_vlv();

    static constexpr u32 base = 0x180000;
    static constexpr u32 no_port = 0xff;

    // A pipe's PLL runs: VCO on and locked.
    bool pll_locked(u32 pipe);
    // Why a pipe's enabled PLL does not lock (empty: it does, or is off).
    std::string pll_blocker(u32 pipe);
    // A fault: the pipe's PLL never locks.
    void never_lock(u32 pipe, bool never) { never_lock_[pipe] = never; }
    // The port (1 = B, 2 = C, 3 = D) a sequencer is locked onto, or no_port.
    u32 sequencer_port(u32 index) const;
    // The panel on a port has power for its AUX channel (panel power or VDD
    // forced), or is powered up (panel power alone).
    bool panel_powered(u32 port);
    bool panel_on(u32 port);
    // The eDP panel of the board, if it has one: powered as above.
    bool edp_panel_powered();

    // The clock a pipe's PLL gives its pipe (kHz), 0 unless it is locked.
    u64 pipe_clock_khz(u32 pipe);
    // The engine that runs the pipes, and who hears when a pipe PLL may
    // have started or stopped.
    void set_engine(display_engine* e);
    void on_pll_change(std::function<void()> fn) { pll_changed_.push_back(std::move(fn)); }
    // What a DP, eDP or HDMI monitor of the board shows.
    monitor_view view(const output_config& o);

private:
    struct pps;
    void build_plls();
    void build_pps();
    void build_ports();
    bool dividers_loaded(u32 pipe);
    u32 pps_status(pps& s);
    void pps_control_written(pps& s, u32 old);
    void port_written(u32 port, u32 old);
    pps* driving(u32 port);
    void pll_written(u32 pipe);
    void build_fifo();
    std::string fifo_fault(u32 pipe);

    regfile& regs_;
    const gpu_config& cfg_;
    sideband_units& sideband_;
    vlv_dpio_phy& phy_;
    machine& m_;
    bool chv_;
    u64 lock_ns_;
    u64 vco_on_at_[3] = {0, 0, 0};
    bool never_lock_[3] = {false, false, false};
    std::unique_ptr<pps> pps_[2];
    u32 edp_port_ = no_port;
    display_engine* engine_ = nullptr;
    std::vector<std::function<void()>> pll_changed_;
};

}  // namespace sim::gpu
