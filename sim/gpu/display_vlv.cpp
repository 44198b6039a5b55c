/*
 * Models the display block of VALLEYVIEW and CHERRYVIEW from the pipe PLLs through the ports and
 * panel power sequencers to the display FIFOs. Much of the state is worked out on demand: a PLL's
 * lock follows from its enable bit, the PHY, the dividers and the time since switch-on, and a
 * sequencer's status from its timing. Enabling a DP port on a pipe whose PLL is locked ties that
 * pipe's sequencer to the port, which later decides whether the panel has power. view follows the
 * chain from plug to picture and names the first break. It needs set_engine to have run before it
 * can report a picture.
 */
#include "display_vlv.h"
#include "pps_timing.h"

#include "display.h"
#include "gpu.h"
#include "phy_vlv.h"
#include "sideband.h"

#include "host/machine.h"

#include <algorithm>

namespace sim::gpu {

namespace {

// Both in nanoseconds, the unit of the machine's clock.
constexpr u64 vlvd_us = 1'000;
constexpr u64 vlvd_ms = 1'000'000;

// Pipe PLLs (display block offsets).
constexpr u32 vlvd_dpll[3] = {0x6014, 0x6018, 0x6030};
constexpr u32 vlvd_dpll_md[3] = {0x601c, 0x6020, 0x603c};
constexpr u32 vlvd_vco_enable = 1u << 31;
constexpr u32 vlvd_pll_lock = 1u << 15;
constexpr u32 vlvd_chv_chicken = 0x1f0050;  // absolute
constexpr u32 vlvd_chv_lanes_ready = 0xff;  // pipe A: ports B (3:0) and C (7:4)

// DPIO: the PHY's sideband ports and the PLL words.
constexpr u32 vlvd_dpio_port = 0x12;
constexpr u32 vlvd_dpio_port_chv_bc = 0x1a;
constexpr u32 vlvd_vlv_mdiv(u32 pipe) { return 0x800c + 0x20 * pipe; }
constexpr u32 vlvd_mdiv_calibrate = 1u << 11;
// This table and the CHERRYVIEW ones below are indexed by PHY channel, not by pipe: pipes A and B
// are channels 0 and 1 behind one sideband port, pipe C is channel 0 behind the other.
constexpr u32 vlvd_chv_m2_int[2] = {0x8000, 0x8180};
constexpr u32 vlvd_chv_clock_enables[2] = {0x8138, 0x8084};
constexpr u32 vlvd_chv_clock_10bit = 1u << 13;
constexpr u32 vlvd_chv_post_div[2] = {0x8134, 0x8080};  // the common lane word the readout uses too
constexpr u32 vlvd_chv_pll_dw1[2] = {0x8004, 0x8184};
constexpr u32 vlvd_chv_pll_dw2[2] = {0x8008, 0x8188};  // M2 fraction, 22 bits
constexpr u32 vlvd_chv_pll_dw3[2] = {0x800c, 0x818c};
constexpr u32 vlvd_chv_frac_en = 1u << 16;
constexpr u64 vlvd_ref_khz = 100'000;
constexpr u64 vlvd_fast_clock = 5;  // the PLL runs at five times the port clock
constexpr u32 vlvd_dp_train_mask = 3u << 28;
constexpr u32 vlvd_dp_train_off = 3u << 28;  // normal pixel data

// Panel power sequencers.
constexpr u32 vlvd_pp_base = 0x1e1200;
constexpr u32 vlvd_pp_status = 0x00, vlvd_pp_control = 0x04, vlvd_pp_on = 0x08, vlvd_pp_off = 0x0c,
              vlvd_pp_div = 0x10;
constexpr u32 vlvd_pp_status_on = 1u << 31;
constexpr u32 vlvd_pp_power_on = 1u << 0;
constexpr u32 vlvd_pp_force_vdd = 1u << 3;
constexpr u32 vlvd_pp_field = 0x1fff;
constexpr u32 vlvd_pp_cycle_field = 0x1f;

// DP ports B, C, D; HDMI ports B, C, D (D: CHERRYVIEW).
constexpr u32 vlvd_dp_port(u32 port) { return 0x64000 + 0x100 * port; }
constexpr u32 vlvd_hdmi_port[] = {0, 0x61140, 0x61160, 0x6116c};
constexpr u32 vlvd_port_enable = 1u << 31;
constexpr u32 vlvd_port_detected = 1u << 2;
// Hot-plug: live status of the pins of ports B, C, D in bits 29, 28, 27.
constexpr u32 vlvd_hotplug_en = 0x61110, vlvd_hotplug_stat = 0x61114;
constexpr u32 vlvd_live_status(u32 port) { return 1u << (30 - port); }

// Display FIFOs (absolute): 512 entries of 64 bytes per pipe, split between
// the primary plane and the two sprites at the sprite-0 and sprite-1 starts.
constexpr u32 vlvd_fifo_split = 0x1f0030;     // A: starts in 7:0, 15:8; B: 23:16, 31:24
constexpr u32 vlvd_fifo_split_hi = 0x1f0060;  // bit 8 of each start: A 0, 4; B 8, 12; C 16, 20
constexpr u32 vlvd_fifo_split_c = 0x1f006c;   // C: starts in 7:0, 15:8
constexpr u32 vlvd_dspfw1 = 0x1f0034;         // primary A 7:0, primary B 15:8 (entries left)
constexpr u32 vlvd_dspfw9_chv = 0x1f007c;     // primary C 23:16
constexpr u32 vlvd_dspfw_hi = 0x1f0064;       // bit 8: primary A 0, B 12, C 21
constexpr u32 vlvd_plane_ctl[3] = {0x1f0180, 0x1f1180, 0x1f4180};
constexpr u32 vlvd_plane_enable = 1u << 31;
constexpr u32 vlvd_fifo_size = 512;
constexpr u64 vlvd_latency_100ns = 30;  // what the memory takes to answer at the PM2 level
constexpr u32 vlvd_entry_bytes = 64;


}  // namespace

// One panel power sequencer. `locked_port` is the port it serves, set by port_written when a port
// comes up on the pipe with the same index.
struct display_vlv::pps {
    u32 base = 0;
    u32 locked_port = no_port;
    pps_timing timing;
};

display_vlv::display_vlv(regfile& regs, const platform& p, const gpu_config& c, sideband_units& sideband,
                         vlv_dpio_phy& phy, machine& m)
    : regs_(regs), cfg_(c), sideband_(sideband), phy_(phy), m_(m), chv_(p.kind == platform_kind::cherryview),
      lock_ns_(c.display.pll_lock_ns)
{
    // Ports are numbered by their distance from 'A', so B is 1 and C is 2. Only single-letter
    // names count, and the last eDP output wins.
    for (const output_config& o : cfg_.outputs)
        if (o.kind == output_kind::edp && o.port.size() == 1)
            edp_port_ = static_cast<u32>(o.port[0] - 'A');
    build_plls();
    // Creates the sequencers that the port handlers use without a null check, so it has to run
    // before a port can be written.
    build_pps();
    build_ports();
    build_fifo();
}

// Defined here because destroying the sequencers needs the full definition of `pps`.
display_vlv::~display_vlv() = default;

void display_vlv::build_plls()
{
    u32 pipes = chv_ ? 3 : 2;
    for (u32 pipe = 0; pipe < pipes; pipe++) {
        u32 dpll = base + vlvd_dpll[pipe];
        // The lock and lane-ready bits are the hardware's answers, so writes must not change them.
        // The lane bits exist only in pipe A's register, although they describe ports B and C.
        u32 status = vlvd_pll_lock | (chv_ && pipe == 0 ? vlvd_chv_lanes_ready : 0);
        regs_.add({.offset = dpll, .writable = ~status, .name = "DPLL"});
        regs_.add({.offset = base + vlvd_dpll_md[pipe], .name = "DPLL_MD"});
        regs_.on_write(dpll, [this, pipe, dpll](u32, u32 old, u32) {
            // Only the step from off to on starts the lock time; a rewrite with the VCO already
            // running does not. The register holds the new value by now, hence the comparison with
            // `old`.
            if (!(old & vlvd_vco_enable) && (regs_.get(dpll) & vlvd_vco_enable))
                vco_on_at_[pipe] = m_.now_ns();
            pll_written(pipe);
        });
        regs_.on_read(dpll, [this, pipe, dpll](u32) {
            // The lock bit is refreshed only when the register is read and can be stale in
            // between, so the code here asks pll_locked instead of testing the stored bit.
            regs_.set_bits(dpll, vlvd_pll_lock, pll_locked(pipe));
            if (chv_ && pipe == 0)
                regs_.set(dpll, (regs_.get(dpll) & ~vlvd_chv_lanes_ready) | phy_.lanes_ready(1) | phy_.lanes_ready(2) << 4);
        });
    }
    if (chv_)
        regs_.add({.offset = vlvd_chv_chicken, .name = "CHV_DPLL_CHICKEN"});
}

bool display_vlv::dividers_loaded(u32 pipe)
{
    if (!chv_) {
        // All five dividers share one word per pipe, at 0x800c for pipe A and 0x802c for pipe B. A
        // zero divider or a clear calibrate bit counts as not loaded.
        u32 mdiv = sideband_.iosf(vlvd_dpio_port, vlvd_vlv_mdiv(pipe));
        u32 m1 = mdiv >> 8 & 7, m2 = mdiv & 0xff, n = mdiv >> 12 & 0xf, p2 = mdiv >> 16 & 0x1f, p1 = mdiv >> 21 & 7;
        return (mdiv & vlvd_mdiv_calibrate) && m1 && m2 && n && p1 && p2;
    }
    u32 port = pipe == 2 ? vlvd_dpio_port : vlvd_dpio_port_chv_bc;
    u32 channel = pipe == 1 ? 1 : 0;
    // Tests only the integer M2 word and one clock enable. Zero N, P1 or P2 fields are caught in
    // pipe_clock_khz, which then reports no clock.
    return sideband_.iosf(port, vlvd_chv_m2_int[channel]) != 0 &&
           (sideband_.iosf(port, vlvd_chv_clock_enables[channel]) & vlvd_chv_clock_10bit);
}

// The lock is not remembered: if the PHY or the dividers stop being ready, the next call says
// unlocked, and once they are ready again the old switch-on time still counts.
bool display_vlv::pll_locked(u32 pipe)
{
    if (pipe >= (chv_ ? 3u : 2u) || !(regs_.get(base + vlvd_dpll[pipe]) & vlvd_vco_enable))
        return false;
    return pll_blocker(pipe).empty() && m_.now_ns() >= vco_on_at_[pipe] + lock_ns_;
}

// Names the first thing that keeps an enabled PLL from locking; the lock time is not among them. A
// PLL that is off or does not exist also gives an empty string, so a caller has to test the enable
// bit itself, as pll_locked does.
std::string display_vlv::pll_blocker(u32 pipe)
{
    if (pipe >= (chv_ ? 3u : 2u) || !(regs_.get(base + vlvd_dpll[pipe]) & vlvd_vco_enable))
        return {};
    if (never_lock_[pipe])
        return "the PLL never locks (a fault of the machine)";
    if (std::string phy = phy_.pll_blocker(pipe); !phy.empty())
        return phy;
    if (!dividers_loaded(pipe))
        return "the PHY holds no dividers for it";
    return {};
}

// The pipes hear of a PLL that was switched now, and of its lock when it
// comes.
void display_vlv::pll_written(u32)
{
    auto tell = [this] {
        for (auto& fn : pll_changed_)
            fn();
    };
    tell();
    // For a VCO switched on by this write, this is the first moment at which pll_locked can be
    // true, so the listeners called then can see the lock. The first call is needed for a PLL that
    // was switched off.
    m_.schedule_at(m_.now_ns() + lock_ns_, tell);
}

// Works out the clock from the dividers in the PHY, or 0 without a lock. M1 3, M2 81, N 5, P1 3
// and P2 2 give a VCO of 100,000 * 243 / 5 = 4,860,000 kHz, then 810,000 after P1 * P2, and
// 162,000 kHz after the factor of five.
u64 display_vlv::pipe_clock_khz(u32 pipe)
{
    if (!pll_locked(pipe))
        return 0;
    u64 m1, m2, n, p1, p2, frac_bits = 0;
    if (!chv_) {
        u32 mdiv = sideband_.iosf(vlvd_dpio_port, vlvd_vlv_mdiv(pipe));
        m1 = mdiv >> 8 & 7;
        m2 = mdiv & 0xff;
        n = mdiv >> 12 & 0xf;
        p2 = mdiv >> 16 & 0x1f;
        p1 = mdiv >> 21 & 7;
    } else {
        u32 port = pipe == 2 ? vlvd_dpio_port : vlvd_dpio_port_chv_bc;
        u32 ch = pipe == 1 ? 1 : 0;
        u32 post = sideband_.iosf(port, vlvd_chv_post_div[ch]);
        p1 = post >> 13 & 7;
        p2 = post >> 8 & 0x1f;
        m1 = 2;
        n = sideband_.iosf(port, vlvd_chv_pll_dw1[ch]) >> 8 & 0xf;
        // M2 in 22-bit fixed point: the integer word and, when enabled, the
        // fraction.
        frac_bits = 22;
        // An integer word of 32 with a fraction of 0x19999a stands for about 32.4. N is shifted by
        // the same 22 bits in the division below, which takes the scale out again.
        m2 = static_cast<u64>(sideband_.iosf(port, vlvd_chv_m2_int[ch]) & 0xff) << 22;
        if (sideband_.iosf(port, vlvd_chv_pll_dw3[ch]) & vlvd_chv_frac_en)
            m2 |= sideband_.iosf(port, vlvd_chv_pll_dw2[ch]) & 0x3fffff;
    }
    // These three are divisors below, and a field left at zero would divide by zero.
    if (!n || !p1 || !p2)
        return 0;
    // Adding half the divisor first rounds to the nearest kHz instead of down; the next step does
    // the same.
    u64 vco = (vlvd_ref_khz * m1 * m2 + ((n << frac_bits) / 2)) / (n << frac_bits);
    u64 dot = (vco + p1 * p2 / 2) / (p1 * p2);
    return dot / vlvd_fast_clock;
}

// The checks run from the plug inwards and stop at the first failure, whose reason goes into
// `dark`. `pipe` is filled in once the port is found enabled, even if the output then turns out
// dark.
monitor_view display_vlv::view(const output_config& o)
{
    monitor_view v;
    v.output = o.port;
    if (o.port.size() != 1 || (o.kind != output_kind::dp && o.kind != output_kind::edp &&
                               o.kind != output_kind::hdmi && o.kind != output_kind::dp_dual_mode)) {
        v.dark = "not a DP, eDP or HDMI output of the display block";
        return v;
    }
    if (!o.connected) {
        v.dark = "nothing is plugged in";
        return v;
    }
    u32 port = static_cast<u32>(o.port[0] - 'A');
    bool dp = o.kind == output_kind::dp || o.kind == output_kind::edp;
    u32 value = regs_.get(base + (dp ? vlvd_dp_port(port) : vlvd_hdmi_port[port]));
    if (!(value & vlvd_port_enable)) {
        v.dark = "port " + o.port + " is off";
        return v;
    }
    u32 pipe = chv_ ? (value >> 16 & 3) : (value >> 30 & 1);
    v.pipe = static_cast<int>(pipe);
    std::string name(1, static_cast<char>('A' + pipe));
    // Has to stay first in the chain: it catches a missing engine, which the underrun test further
    // down uses without a check.
    if (!engine_ || !engine_->pipe_running(pipe))
        v.dark = "pipe " + name + " does not run";
    else if (dp && (value & vlvd_dp_train_mask) != vlvd_dp_train_off)
        v.dark = "port " + o.port + " sends a training pattern, not video";
    else if (o.kind == output_kind::edp && !panel_on(port))
        v.dark = "the panel has no power";
    else if (std::string cause = engine_->underrun_cause(pipe); !cause.empty())
        v.dark = "pipe " + name + " underruns: " + cause;
    else
        v.picture = true;
    return v;
}

void display_vlv::build_pps()
{
    for (u32 i = 0; i < 2; i++) {
        pps_[i] = std::make_unique<pps>();
        pps* s = pps_[i].get();
        s->base = vlvd_pp_base + 0x100 * i;
        regs_.add({.offset = s->base + vlvd_pp_status, .writable = 0, .name = "PP_STATUS"});
        regs_.add({.offset = s->base + vlvd_pp_control, .name = "PP_CONTROL"});
        regs_.add({.offset = s->base + vlvd_pp_on, .name = "PP_ON_DELAYS"});
        regs_.add({.offset = s->base + vlvd_pp_off, .name = "PP_OFF_DELAYS"});
        regs_.add({.offset = s->base + vlvd_pp_div, .name = "PP_DIVISOR"});
        // The status changes with time alone, without a register write, so it is worked out at
        // each read.
        regs_.on_read(s->base + vlvd_pp_status, [this, s](u32) { regs_.set(s->base + vlvd_pp_status, pps_status(*s)); });
        regs_.on_write(s->base + vlvd_pp_control, [this, s](u32, u32 old, u32) { pps_control_written(*s, old); });
    }
}

void display_vlv::pps_control_written(pps& s, u32 old)
{
    u64 now = m_.now_ns();
    bool want = regs_.get(s.base + vlvd_pp_control) & vlvd_pp_power_on;
    // Only a change of the power-on bit starts a sequence; writing other bits, such as forced VDD,
    // must not restart the timing. The delays are read at the change, so they have to be
    // programmed before it.
    if (want == static_cast<bool>(old & vlvd_pp_power_on))
        return;
    if (want) {
        // Bits 28:16 count steps of 100 us: a field of 2000 gives 200,000,000 ns.
        s.timing.power_on(now, ((regs_.get(s.base + vlvd_pp_on) >> 16) & vlvd_pp_field) * 100 * vlvd_us);
        return;
    }
    u64 t10 = ((regs_.get(s.base + vlvd_pp_off) >> 16) & vlvd_pp_field) * 100 * vlvd_us;
    // The low five bits count steps of 100 ms: a field of 5 gives 500,000,000 ns.
    u32 cycle = regs_.get(s.base + vlvd_pp_div) & vlvd_pp_cycle_field;
    s.timing.power_off(now, t10, cycle * 100 * vlvd_ms);
}

u32 display_vlv::pps_status(pps& s) { return s.timing.status(m_.now_ns()); }

void display_vlv::build_ports()
{
    u32 last = chv_ ? 3 : 2, live = 0;
    for (u32 port = 1; port <= last; port++) {
        const output_config* fitted = nullptr;
        for (const output_config& o : cfg_.outputs)
            if (o.port.size() == 1 && static_cast<u32>(o.port[0] - 'A') == port && on_display_port(o.kind))
                fitted = &o;
        u32 reg = base + vlvd_dp_port(port);
        regs_.add({.offset = reg, .reset = fitted ? vlvd_port_detected : 0, .writable = ~vlvd_port_detected,
                   .name = "DP_PORT"});
        regs_.on_write(reg, [this, port](u32, u32 old, u32) { port_written(port, old); });
        bool tmds = fitted && (fitted->kind == output_kind::hdmi || fitted->kind == output_kind::dp_dual_mode);
        regs_.add({.offset = base + vlvd_hdmi_port[port], .reset = tmds ? vlvd_port_detected : 0,
                   .writable = ~vlvd_port_detected, .name = "HDMI_PORT"});
        // The detected bits above tell that a port is fitted, plugged or not; the live bit also
        // needs something connected.
        if (fitted && fitted->connected)
            live |= vlvd_live_status(port);
    }
    regs_.add({.offset = base + vlvd_hotplug_en, .name = "PORT_HOTPLUG_EN"});
    // The live bits 29 to 27 are left out of the write-1-to-clear mask, so acknowledging a
    // hot-plug event cannot wipe them.
    regs_.add({.offset = base + vlvd_hotplug_stat, .reset = live, .writable = 0, .w1c = ~(7u << 27),
               .name = "PORT_HOTPLUG_STAT"});
}

// A port enabled on pipe A or B while that pipe's PLL runs: the pipe's
// sequencer locks onto it, and leaves the port it served before.
void display_vlv::port_written(u32 port, u32 old)
{
    u32 value = regs_.get(base + vlvd_dp_port(port));
    // Only a fresh enable moves a sequencer. Switching the port off leaves it locked to that port.
    if ((old & vlvd_port_enable) || !(value & vlvd_port_enable))
        return;
    u32 pipe = chv_ ? (value >> 16 & 3) : (value >> 30 & 1);
    // Pipe C has no sequencer. The PLL must be locked at this very write: a lock that comes later
    // changes nothing until the port is switched off and on again.
    if (pipe > 1 || !pll_locked(pipe))
        return;
    // Taking the port from its old holder first keeps each port with at most one sequencer. If
    // port C (2) moves from pipe A to pipe B, sequencer 0 ends with no port and sequencer 1 with
    // port 2.
    for (auto& s : pps_)
        if (s->locked_port == port)
            s->locked_port = no_port;
    pps_[pipe]->locked_port = port;
}

u32 display_vlv::sequencer_port(u32 index) const { return index < 2 ? pps_[index]->locked_port : no_port; }

// Finds the sequencer that really powers the port, or null. The lock is not enough: the top two
// bits of its on-delays register must select the same port, B as 1, C as 2, D as 3.
display_vlv::pps* display_vlv::driving(u32 port)
{
    for (auto& s : pps_)
        if (s->locked_port == port && (regs_.get(s->base + vlvd_pp_on) >> 30) == port)
            return s.get();
    return nullptr;
}

bool display_vlv::panel_on(u32 port)
{
    pps* s = driving(port);
    return s && (pps_status(*s) & vlvd_pp_status_on);
}

// Wider than panel_on: forced VDD counts too, at once and without a power sequence, but only from
// the sequencer that drives the port.
bool display_vlv::panel_powered(u32 port)
{
    pps* s = driving(port);
    return s && ((pps_status(*s) & vlvd_pp_status_on) || (regs_.get(s->base + vlvd_pp_control) & vlvd_pp_force_vdd));
}

bool display_vlv::edp_panel_powered() { return edp_port_ != no_port && panel_powered(edp_port_); }

// ---------------------------------------------------------------------------
// The display FIFOs. The firmware leaves each primary plane the whole FIFO
// of its pipe and no watermark. The plane asks for data when its share
// holds fewer entries than the share less its watermark (the watermark
// counts the entries left); what it has then must last the memory's
// latency at the pipe's pixel rate, 4 bytes a pixel, else it underruns. A
// machine's display_fifo_entries, when set, is the FIFO's real size.

void display_vlv::build_fifo()
{
    // With the high bits of the next register these resets put both sprite starts at 0x1ff, so
    // each primary plane has a share of 511 entries.
    regs_.add({.offset = vlvd_fifo_split, .reset = 0xffffffff, .name = "FIFO_SPLIT"});
    regs_.add({.offset = vlvd_fifo_split_hi, .reset = chv_ ? 0x111111u : 0x1111u, .name = "FIFO_SPLIT_HI"});
    if (chv_)
        regs_.add({.offset = vlvd_fifo_split_c, .reset = 0xffff, .name = "FIFO_SPLIT_C"});
    regs_.add({.offset = vlvd_dspfw1, .name = "DSPFW1"});
    regs_.add({.offset = vlvd_dspfw_hi, .name = "DSPFW_HI"});
}

// The engine must not be null. It gets a callback that uses this object, so this object has to
// live for as long as the engine may call it.
void display_vlv::set_engine(display_engine* e)
{
    engine_ = e;
    engine_->set_feed_check([this](u32 pi) { return fifo_fault(pi); });
}

// Returns why the primary plane of pipe `pi` would underrun, or an empty string if it would not,
// if the plane is off or if the pipe does not exist. The tests go from the whole FIFO to the share
// to the watermark, so the widest cause is the one named.
std::string display_vlv::fifo_fault(u32 pi)
{
    if (pi > (chv_ ? 2u : 1u) || !(regs_.get(vlvd_plane_ctl[pi]) & vlvd_plane_enable))
        return {};
    u32 split = regs_.get(vlvd_fifo_split), hi = regs_.get(vlvd_fifo_split_hi), fw_hi = regs_.get(vlvd_dspfw_hi);
    u32 share, wm;
    if (pi < 2) {
        // The primary plane's share ends where sprite 0 starts. The ninth bit sits in another
        // register: 0x40 with that bit set is 0x140, or 320 entries.
        share = reg_bits(split, 16 * pi + 7, 16 * pi) | reg_bits(hi, 8 * pi, 8 * pi) << 8;
        wm = reg_bits(regs_.get(vlvd_dspfw1), 8 * pi + 7, 8 * pi) | reg_bits(fw_hi, 12 * pi, 12 * pi) << 8;
    } else {
        share = reg_bits(regs_.get(vlvd_fifo_split_c), 7, 0) | reg_bits(hi, 16, 16) << 8;
        wm = reg_bits(regs_.get(vlvd_dspfw9_chv), 23, 16) | reg_bits(fw_hi, 21, 21) << 8;
    }
    u64 khz = engine_->pipe_clock_khz(pi);
    // Bytes fetched during the latency, in integers: kHz times 100 ns steps needs a division by
    // 10,000. At 148,500 kHz this is 1,782 bytes, which rounds up to 28 entries, and the two added
    // on top make a need of 30.
    u64 bytes = (khz * 4 * vlvd_latency_100ns + 9999) / 10000;
    u32 need = static_cast<u32>((bytes + vlvd_entry_bytes - 1) / vlvd_entry_bytes) + 2;
    std::string name = std::string("plane ") + static_cast<char>('A' + pi);
    u32 fifo = cfg_.display.fifo_entries ? cfg_.display.fifo_entries : vlvd_fifo_size;
    if (fifo < need)
        return name + "'s FIFO of " + std::to_string(fifo) + " entries is below the " + std::to_string(need) +
               " its pipe needs";
    // The registers can claim more than a machine with a small FIFO has, so the share is cut to
    // the real size before the watermark is taken off.
    share = std::min(share, fifo);
    if (share < need)
        return name + "'s FIFO share of " + std::to_string(share) + " entries is below the " + std::to_string(need) +
               " its pipe needs";
    // The inner minimum stops the unsigned subtraction from wrapping when the watermark exceeds
    // the share; 0 entries are left then. With a share of 511 and a need of 30, a watermark of 481
    // still passes and 482 fails.
    if (share - std::min(wm, share) < need)
        return name + "'s watermark leaves " + std::to_string(share - std::min(wm, share)) + " entries, below the " +
               std::to_string(need) + " its pipe needs";
    return {};
}

}  // namespace sim::gpu
