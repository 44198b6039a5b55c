/*
 * Models the display outputs and links that predate the DDI ports, plus the analog path behind the
 * LPT PCH and the FIFO checks of the older planes. The constructor declares the registers that fit
 * the layout and hooks those whose bits depend on others. To light an output, route_of reads which
 * pipe its port selects and link follows the path from that pipe to the connector; link answers
 * with the reason it is dark, or an empty string when nothing stands in the way. fdi_update keeps
 * the training state of each FDI link, which pch_path later consults. The FIFO and watermark
 * checks run from the engine through a callback, with the same convention for the text.
 */
#include "display_legacy.h"

#include "display.h"
#include "display_clocks.h"
#include "display_hotplug.h"
#include "display_ports.h"
#include "display_regs.h"
#include "gpu.h"
#include "outputs.h"
#include "tv_encoder.h"

#include "devices/dp_sink.h"
#include "devices/dvo_chips.h"
#include "devices/sdvo_chip.h"
#include "host/machine.h"

namespace sim::gpu {

using namespace dreg;

namespace {

// The step from one pipe's registers to the next, used for the FDI blocks and also for the PCH
// transcoders' control, timing and DP registers.
constexpr u32 lg_fdi_stride = 0x1000;
constexpr u32 lg_fdi_tx_pll = 1u << 14;
constexpr u32 lg_fdi_rx_pll = 1u << 13;
// The lane count lies in bits 21:19 at both ends, which lets fdi_update compare the two fields
// directly.
constexpr u32 lg_fdi_lanes_shift = 19;
constexpr u32 lg_fdi_swing_shift = 22;
constexpr u32 lg_fdi_pattern_1 = 0, lg_fdi_pattern_2 = 1, lg_fdi_pattern_none = 3;
// IRONLAKE: the FDI PLL's feedback clock as the firmware leaves it, in
// 10 MHz steps less 2 (25: the 2.7 GHz link).
constexpr u32 lg_fdi_pll_bios_0 = 0x46000;
constexpr u32 lg_fdi_pll_fb_firmware = 25;
// IVYBRIDGE transmitter swing settings, in the order the manual training tries them.
constexpr u32 lg_ivb_swings[] = {0x00, 0x3a, 0x39, 0x38};

constexpr u32 lg_pch_trans_base = 0xe0000;   // PCH transcoder timings, + 0x1000 each
constexpr u32 lg_lvds_gmch = 0x61180;
constexpr u32 lg_lvds_pch = 0xe1180;
// Two-bit and wider fields that must be wholly set to count as powered up; lvds_link compares
// against the full mask.
constexpr u32 lg_lvds_a_pairs = 0x300;
constexpr u32 lg_lvds_channel_b = 0x30;
constexpr u32 lg_lvds_b_pairs = 0xc;
constexpr u32 lg_lvds_border = 1u << 15;
// Timings of a pipe's block: totals, blanks (end and start, minus one)
// and the border colour.
constexpr u32 lg_htotal = 0x00, lg_hblank = 0x04, lg_vtotal = 0x0c, lg_vblank = 0x10, lg_bclrpat = 0x20;

// The table below is indexed by port letter, A first.
struct lg_dvo_port_reg {
    u32 offset;
    const char* name;
};
constexpr lg_dvo_port_reg lg_dvo_ports[] = {{0x61120, "DVOA"}, {0x61140, "DVOB"}, {0x61160, "DVOC"}};
constexpr u32 lg_dvo_srcdim = 4;

constexpr u32 lg_lpt_pixclk_gate = 0xc6020;
constexpr u32 lg_lpt_south_chicken2 = 0xc2004;
constexpr u32 lg_mphy_reset_ctl = 1u << 12;  // its status (bit 13) follows it
constexpr u64 lg_mphy_reset_ns = 5'000;
constexpr u32 lg_lpt_transconf = 0xf0008;
constexpr u32 lg_sbi_sscdivintphase6 = 0x600;
constexpr u32 lg_sbi_sscctl6 = 0x60c;
constexpr u32 lg_sscctl_disable = 1u << 0;
// Ports are numbered from A = 0, so this is port E, the one whose DDI carries the FDI link on the
// HASWELL family.
constexpr u32 lg_hsw_port_e = 4;

constexpr u32 lg_pipeconf_force_border = 1u << 25;
constexpr u8 lg_vga_status_load = 1u << 4;

constexpr u32 lg_dsparb = 0x70030;
// The FIFO watermark controls of display versions 2 to 4 (FW_BLC, FW_BLC2,
// FW_BLC_SELF): plain registers.
constexpr u32 lg_fw_blc[] = {0x20d8, 0x20dc, 0x20e0};
constexpr u32 lg_wm_latency_units = 50;       // 5 us in the 100 ns steps of the FIFO formula

// The primary planes' watermarks: G4X's DSPFW1 (planes A and B), the PCH
// families' level-0 registers per pipe (primary in bits 23:16). The
// memory's latency in 0.1 us: G4X 5 us, IRONLAKE 0.7 us, later parts what
// the memory controller's scratch pad (MCH_SSKPD) reports.
constexpr u32 lg_dspfw[] = {0x70034, 0x70038, 0x7003c};
// Pipe C's register does not follow the step of 4 between the first two, hence a table.
constexpr u32 lg_wm0_pipe[] = {0x45100, 0x45104, 0x45200};
constexpr u32 lg_g4x_latency = 50;
constexpr u32 lg_ilk_latency = 7;
constexpr u32 lg_mch_sskpd = 0x145d10;
constexpr u32 lg_wm_entry_bytes = 64;

std::string lg_letter(int i) { return std::string(1, static_cast<char>('A' + i)); }

}  // namespace

// Training progress of one link. The steps build on each other: symbol_lock needs an earlier
// bit_lock, and trained takes its value from symbol_lock.
struct legacy_display::fdi_link {
    u32 pipe = 0;
    bool bit_lock = false, symbol_lock = false, trained = false;
};

// Each build step checks the layout itself and returns when it does not apply, so all of them are
// called for every platform. The hooks they install capture this, so the object must stay at its
// address while the registers can still call them.
legacy_display::legacy_display(const wiring& w) : w_(w)
{
    build_fdi();
    build_pch_transcoders();
    build_lpt();
    build_lvds();
    build_dvo();
    build_fifo();
    if (w_.l.family == dfamily::gmch && w_.l.display_ver >= 3)
        tv_ = std::make_unique<tv_encoder>(w_.regs, w_.l, w_.c, w_.engine);
}

// Defined here because fdi_link is complete only in this file, and unique_ptr needs the complete
// type to delete it.
legacy_display::~legacy_display() = default;

// A negative pipe stands for none and is ruled out before the cast, which would turn -1 into a
// huge index.
bool legacy_display::pipe_runs(int pipe) const { return pipe >= 0 && w_.engine.pipe_running(static_cast<u32>(pipe)); }

// ---------------------------------------------------------------------------
// FDI.

void legacy_display::build_fdi()
{
    // Declares the registers of one link per pipe on the PCH family and of a single link on
    // HASWELL and BROADWELL. The latter get no fdi_link, so fdi_trained is false for them and
    // lpt_analog judges the link from the DDI side.
    const display_layout& l = w_.l;
    if (l.family != dfamily::pch && l.family != dfamily::hsw)
        return;
    if (l.family == dfamily::pch && l.display_ver == 5 && !w_.regs.declared(lg_fdi_pll_bios_0))
        w_.regs.add({.offset = lg_fdi_pll_bios_0, .reset = lg_fdi_pll_fb_firmware, .writable = 0, .name = "FDI_PLL_BIOS_0"});
    u32 links = l.family == dfamily::hsw ? 1 : l.pipes;
    for (u32 pi = 0; pi < links; pi++) {
        u32 tx = fdi_tx_ctl + lg_fdi_stride * pi, rx = fdi_rx_ctl + lg_fdi_stride * pi, iir = fdi_rx_iir + lg_fdi_stride * pi;
        if (l.family == dfamily::pch)
            w_.regs.add({.offset = tx, .name = "FDI_TX_CTL"});
        w_.regs.add({.offset = rx, .name = "FDI_RX_CTL"});
        w_.regs.add({.offset = iir, .writable = 0, .w1c = fdi_rx_bit_lock | fdi_rx_symbol_lock, .name = "FDI_RX_IIR"});
        w_.regs.add({.offset = fdi_rx_imr + lg_fdi_stride * pi, .name = "FDI_RX_IMR"});
        if (l.family != dfamily::pch)
            continue;
        fdi_.push_back(std::make_unique<fdi_link>());
        // The hooks keep this raw pointer. It stays valid when fdi_ grows, since the vector moves
        // the unique_ptrs and not the links they own.
        fdi_link* f = fdi_.back().get();
        f->pipe = pi;
        // A write to either end can make or break the link, so both run the same update.
        for (u32 off : {tx, rx})
            w_.regs.on_write(off, [this, f](u32, u32, u32) { fdi_update(*f); });
        // Updating on a read as well sets a cleared lock bit again as long as both ends still send
        // the matching pattern.
        w_.regs.on_read(iir, [this, f](u32) { fdi_update(*f); });
    }
}

// Both ends' configuration decides the receiver's locks; the lock bits of
// the interrupt identity stay until written back.
void legacy_display::fdi_update(fdi_link& f)
{
    bool ivb = w_.l.display_ver == 7, cpt = w_.l.pch == pch_kind::cpt;
    u32 t = w_.regs.get(fdi_tx_ctl + lg_fdi_stride * f.pipe), r = w_.regs.get(fdi_rx_ctl + lg_fdi_stride * f.pipe);
    u32 iir = fdi_rx_iir + lg_fdi_stride * f.pipe;
    // The link is up only with both ends enabled, both PLLs on and equal lane counts; a
    // transmitter on 4 lanes facing a receiver on 2 gets no lock.
    bool up = (t & fdi_enable) && (r & fdi_enable) && (t & lg_fdi_tx_pll) && (r & lg_fdi_rx_pll) &&
              reg_bits(t, 21, lg_fdi_lanes_shift) == reg_bits(r, 21, lg_fdi_lanes_shift);
    if (up && ivb) {
        // The swing must be one of the listed settings and no earlier than the configured index.
        // With fdi_swing at 2, 0x00 and 0x3a fail while 0x39 and 0x38 pass, so software has to
        // step through the list.
        u32 swing = reg_bits(t, 27, lg_fdi_swing_shift);
        u32 index = 0;
        while (index < std::size(lg_ivb_swings) && lg_ivb_swings[index] != swing)
            index++;
        up = index < std::size(lg_ivb_swings) && index >= w_.c.display.fdi_swing;
    }
    // Losing the link drops all progress, and training has to start over at pattern 1. The
    // identity register is left as it is.
    if (!up) {
        f.bit_lock = f.symbol_lock = f.trained = false;
        return;
    }
    // The pattern field moves with the part: bits 9:8 of the transmitter on display version 7 and
    // of the receiver with a CPT PCH, bits 29:28 otherwise.
    u32 tp = ivb ? reg_bits(t, 9, 8) : reg_bits(t, 29, 28);
    u32 rp = cpt ? reg_bits(r, 9, 8) : reg_bits(r, 29, 28);
    // Pattern 1 at both ends restarts training: it gives bit lock and takes back what came after
    // it.
    if (tp == lg_fdi_pattern_1 && rp == lg_fdi_pattern_1) {
        f.bit_lock = true;
        f.symbol_lock = f.trained = false;
        w_.regs.set_bits(iir, fdi_rx_bit_lock, true);
    } else if (tp == lg_fdi_pattern_2 && rp == lg_fdi_pattern_2 && f.bit_lock) {
        f.symbol_lock = true;
        w_.regs.set_bits(iir, fdi_rx_symbol_lock, true);
    } else if (tp == lg_fdi_pattern_none && rp == lg_fdi_pattern_none) {
        // Normal pixels count as trained only if symbol lock was reached first; skipping pattern 2
        // leaves the link untrained.
        f.trained = f.symbol_lock;
    } else {
        // The two ends are written one after the other, so they differ for a moment between steps.
        // The locks survive that, or pattern 2 could not build on pattern 1.
        f.trained = false;
    }
}

bool legacy_display::fdi_trained(u32 pipe) const
{
    // A pipe without a link object, as on the families other than pch, counts as untrained.
    for (auto& f : fdi_)
        if (f->pipe == pipe)
            return f->trained;
    return false;
}

// ---------------------------------------------------------------------------
// PCH transcoders (IRONLAKE to IVYBRIDGE) and the LPT one with iCLKIP.

void legacy_display::build_pch_transcoders()
{
    if (w_.l.family != dfamily::pch)
        return;
    for (u32 t = 0; t < w_.l.pipes; t++) {
        u32 conf = pch_transconf + lg_fdi_stride * t;
        // The state bit is kept from software's writes, because the read hook below works it out.
        w_.regs.add({.offset = conf, .writable = ~pch_trans_state, .name = "PCH_TRANSCONF"});
        w_.regs.on_read(conf, [this, t, conf](u32) {
            // The transcoder reports itself running only when it is enabled and a PLL clocks it.
            // Computing this at read time picks up a later PLL change without a hook on the
            // clocks.
            bool on = (w_.regs.get(conf) & pch_trans_enable) && w_.clocks.pch_transcoder_khz(t) != 0;
            w_.regs.set_bits(conf, pch_trans_state, on);
        });
        if (w_.l.pch == pch_kind::cpt)
            w_.regs.add({.offset = cpt_trans_dp_ctl + lg_fdi_stride * t, .name = "TRANS_DP_CTL"});
    }
}

void legacy_display::build_lpt()
{
    if (w_.l.family != dfamily::hsw)
        return;
    w_.regs.add({.offset = lg_lpt_pixclk_gate, .name = "PIXCLK_GATE"});
    w_.regs.add({.offset = lg_lpt_south_chicken2, .writable = ~(lg_mphy_reset_ctl << 1), .name = "SOUTH_CHICKEN2"});
    // Bit 12 is copied to bit 13 of the same register after 5 us. Software that requests the reset
    // and polls the status therefore sees it follow in both directions, and cannot write the
    // status itself.
    w_.regs.add_mirror({.sources = {lg_lpt_south_chicken2}, .mask = lg_mphy_reset_ctl,
                        .dests = {lg_lpt_south_chicken2}, .shift = 1, .delay_ns = lg_mphy_reset_ns});
    w_.regs.add({.offset = lg_lpt_transconf, .writable = ~pch_trans_state, .name = "LPT_TRANSCONF"});
    w_.regs.on_read(lg_lpt_transconf, [this](u32) {
        // The pixel clock needs its gate bit set and the side-band register's disable bit clear.
        // w_.iclk is a callable that may be empty, so it is tested before the call.
        bool clock = (w_.regs.get(lg_lpt_pixclk_gate) & 1) && w_.iclk && !(w_.iclk(lg_sbi_sscctl6) & lg_sscctl_disable);
        w_.regs.set_bits(lg_lpt_transconf, pch_trans_state, (w_.regs.get(lg_lpt_transconf) & pch_trans_enable) && clock);
    });
}

// The PCH half of a pipe's path: its FDI link, its transcoder and the PLL
// that clocks it.
std::string legacy_display::pch_path(int pipe)
{
    // Walks the path in signal order and names the first broken link, so the message points at the
    // step to repair first.
    u32 pi = static_cast<u32>(pipe);
    if (!fdi_trained(pi))
        return "the FDI link of pipe " + lg_letter(pipe) + " is not trained";
    u32 conf = pch_transconf + lg_fdi_stride * pi;
    if (!(w_.regs.get(conf) & pch_trans_enable))
        return "PCH transcoder " + lg_letter(pipe) + " is off";
    if (!w_.clocks.pch_transcoder_khz(pi))
        return "no PCH PLL clocks PCH transcoder " + lg_letter(pipe);
    // The totals are held in the upper half as a count minus one, so zero there means that no
    // timings were programmed.
    u32 ht = w_.regs.get(lg_pch_trans_base + lg_fdi_stride * pi + trans_htotal);
    u32 vt = w_.regs.get(lg_pch_trans_base + lg_fdi_stride * pi + trans_vtotal);
    if (!(ht >> 16) || !(vt >> 16))
        return "PCH transcoder " + lg_letter(pipe) + " has no timings";
    return {};
}

std::string legacy_display::lpt_analog()
{
    u32 tp = dp_tp_ctl + ddi_stride * lg_hsw_port_e;
    // The link counts as trained when port E's buffer is active, its transport is enabled with
    // bits 10:8 at 3, and the PCH's receiver is on. The lock bits play no part here.
    u32 ctl = w_.regs.get(tp);
    if (!w_.ports.buffer_active(lg_hsw_port_e) || !(ctl & dp_tp_enable) || reg_bits(ctl, 10, 8) != 3 ||
        !(w_.regs.get(fdi_rx_ctl) & fdi_enable))
        return "the FDI link to the PCH is not trained";
    // Beyond what the LPT_TRANSCONF read hook asks for, the divider register must be nonzero
    // before the clock counts as running.
    if (!(w_.regs.get(lg_lpt_pixclk_gate) & 1) || !w_.iclk || (w_.iclk(lg_sbi_sscctl6) & lg_sscctl_disable) ||
        !w_.iclk(lg_sbi_sscdivintphase6))
        return "iCLKIP does not run";
    if (!(w_.regs.get(lg_lpt_transconf) & pch_trans_enable))
        return "the LPT transcoder is off";
    if (!(w_.regs.get(lg_pch_trans_base + trans_htotal) >> 16))
        return "the LPT transcoder has no timings";
    return {};
}

// ---------------------------------------------------------------------------
// LVDS, DVO and SDVO ports.

u32 legacy_display::lvds_reg() const { return has_pch(w_.l) ? lg_lvds_pch : lg_lvds_gmch; }

void legacy_display::build_lvds()
{
    const display_layout& l = w_.l;
    // On GMCH parts only the mobile chipsets have the port, while on the PCH family it is declared
    // for all.
    bool gmch_lvds = l.family == dfamily::gmch && l.mobile;
    if (!gmch_lvds && l.family != dfamily::pch)
        return;
    bool fitted = false;
    for (const output_config& o : w_.c.outputs)
        fitted |= o.kind == output_kind::lvds;
    u32 reg = lvds_reg();
    // A register that the configuration lists itself is not declared a second time here.
    if (w_.c.registers.count(reg))
        return;
    // The detect bit is fixed at reset from the configured outputs and cannot be written, so
    // software finds the panel, or its absence, through it.
    if (has_pch(l))
        w_.regs.add({.offset = reg, .reset = fitted ? lvds_detected : 0u, .writable = ~lvds_detected, .name = "PCH_LVDS"});
    else
        w_.regs.add({.offset = reg, .name = "LVDS"});
}

void legacy_display::build_dvo()
{
    if (w_.l.display_ver != 2)
        return;
    for (const lg_dvo_port_reg& d : lg_dvo_ports) {
        w_.regs.add({.offset = d.offset, .name = d.name});
        w_.regs.add({.offset = d.offset + lg_dvo_srcdim, .name = "DVO_SRCDIM"});
    }
}

legacy_display::route legacy_display::route_of(const output_config& o)
{
    // Finds the pipe that an output's port register selects. A port that is off ends the search
    // with the reason in dark; whether the pipe runs is not looked at here.
    route r;
    bool cpt = w_.l.pch == pch_kind::cpt;
    u32 v = 0;
    switch (o.kind) {
    case output_kind::lvds:
        v = w_.regs.get(lvds_reg());
        if (!(v & port_enable)) {
            r.dark = "the LVDS port is off";
            return r;
        }
        // With a CPT PCH the select field is two bits wide to reach three pipes; elsewhere bit 30
        // chooses between A and B.
        r.pipe = static_cast<int>(cpt ? reg_bits(v, 30, 29) : reg_bits(v, 30, 30));
        return r;
    case output_kind::tv:
        if (!tv_ || tv_->pipe() < 0) {
            r.dark = "the TV encoder is off";
            return r;
        }
        r.pipe = tv_->pipe();
        return r;
    case output_kind::dvo:
        // The port must be A, B or C, since its letter indexes the table directly.
        v = w_.regs.get(lg_dvo_ports[o.port[0] - 'A'].offset);
        break;
    default:
        // Port B has the first register, and another port name takes the one 0x20 above it.
        v = w_.regs.get(o.port == "B" ? gmch_sdvo_b : gmch_sdvo_b + 0x20);
        break;
    }
    if (!(v & port_enable)) {
        r.dark = "port " + o.port + " is off";
        return r;
    }
    r.pipe = static_cast<int>(reg_bits(v, 30, 30));
    return r;
}

std::string legacy_display::lvds_link(const output_config& o)
{
    u32 v = w_.regs.get(lvds_reg());
    int pipe = static_cast<int>(w_.l.pch == pch_kind::cpt ? reg_bits(v, 30, 29) : reg_bits(v, 30, 30));
    // Before display version 4 the port cannot take pipe A, so a select bit left at 0 is itself a
    // reason to stay dark.
    if (w_.l.display_ver < 4 && pipe == 0)
        return "the LVDS port runs from pipe B only";
    if ((v & lg_lvds_a_pairs) != lg_lvds_a_pairs)
        return "the LVDS A pairs are powered down";
    // Channel B needs both its own field and the B pairs fully on. For a dual-channel panel low
    // bits of 0x33c pass, while 0x330 fails because the B pairs are down.
    bool channel_b = (v & (lg_lvds_channel_b | lg_lvds_b_pairs)) == (lg_lvds_channel_b | lg_lvds_b_pairs);
    if (o.lvds_dual && !channel_b)
        return "channel B of the dual-channel panel is powered down";
    if (!o.lvds_dual && (v & lg_lvds_channel_b))
        return "a single-channel panel driven on two channels";
    // Power is asked for before the backlight, so a panel with neither reports the missing power.
    if (!w_.ports.panel_power_on())
        return "the panel has no power";
    if (!w_.ports.backlight_pwm_on())
        return "the backlight is off";
    return {};
}

image legacy_display::lvds_frame(image active, int pipe) const
{
    // Without the border enabled the active picture passes through unchanged; the pipe is tested
    // first because it indexes trans_offset below.
    if (pipe < 0 || !(w_.regs.get(lvds_reg()) & lg_lvds_border))
        return active;
    u32 t = w_.l.trans_offset[pipe];
    auto lo = [](u32 v) { return (v & 0x1fff) + 1; };
    auto hi = [](u32 v) { return ((v >> 16) & 0x1fff) + 1; };
    // Each register holds two counts minus one, which lo and hi turn into real positions. A line
    // starts with its active part, so pixels after the blank's end belong to the left border of
    // the next line.
    u32 htotal = w_.regs.get(t + lg_htotal), hblank = w_.regs.get(t + lg_hblank);
    u32 vtotal = w_.regs.get(t + lg_vtotal), vblank = w_.regs.get(t + lg_vblank);
    // The border runs from the end of the active area to the start of the
    // blank, and from the end of the blank to the end of the line.
    u32 left = hi(htotal) > hi(hblank) ? hi(htotal) - hi(hblank) : 0;
    // With 1280 active pixels and a blank from 1296 to 1424 in a line of 1440, right is 16 and
    // left is 1440 - 1424 = 16, for a frame 1312 wide. A blank that begins at the active area's
    // end gives 0.
    u32 right = lo(hblank) > lo(htotal) ? lo(hblank) - lo(htotal) : 0;
    u32 top = hi(vtotal) > hi(vblank) ? hi(vtotal) - hi(vblank) : 0;
    u32 bottom = lo(vblank) > lo(vtotal) ? lo(vblank) - lo(vtotal) : 0;
    if (!left && !right && !top && !bottom)
        return active;
    image out;
    out.width = left + active.width + right;
    out.height = top + active.height + bottom;
    // The whole frame is filled with the border colour first, and the active picture is then
    // copied in at (left, top).
    out.pixels.assign(static_cast<size_t>(out.width) * out.height, w_.regs.get(t + lg_bclrpat) & 0xffffff);
    for (u32 y = 0; y < active.height; y++)
        for (u32 x = 0; x < active.width; x++)
            out.pixels[static_cast<size_t>(top + y) * out.width + left + x] = active.at(x, y);
    return out;
}

std::string legacy_display::link(const output_config& o, int pipe)
{
    // Only the PCH family sends its outputs over FDI, so this decides whether pch_path joins the
    // checks of an output.
    bool pch = w_.l.family == dfamily::pch;
    switch (o.kind) {
    case output_kind::lvds: {
        std::string why = lvds_link(o);
        // The port's own faults come first; the path through the PCH is examined only once the
        // port is in order.
        if (why.empty() && pch)
            why = pch_path(pipe);
        return why;
    }
    case output_kind::tv:
        return tv_ ? tv_->dark_reason(pipe) : "the chipset has no TV encoder";
    case output_kind::dvo: {
        dvo_chip* chip = w_.devices.dvo(static_cast<u32>(o.port[0] - 'A'));
        if (!chip)
            return "no DVO encoder chip answers on port " + o.port;
        if (!chip->output_on())
            return "the DVO chip is powered down";
        return {};
    }
    case output_kind::sdvo: {
        sdvo_chip* chip = w_.devices.sdvo(static_cast<u32>(o.port[0] - 'A'));
        if (!chip || chip->config().dead)
            return "no SDVO chip answers on port " + o.port;
        // An output without SDVO settings is taken as TMDS, and the chip must have been told to
        // drive that very output.
        u16 flag = sdvo_output_flag(o.sdvo ? o.sdvo->output : sdvo_output::tmds);
        if (!(chip->active_outputs() & flag))
            return "the SDVO chip was not told its outputs";
        if (chip->input_timing().size() != 16)
            return "the SDVO chip has no input timing";
        // The pipe's clock is compared with the chip's limits, and both limits themselves are
        // accepted.
        u64 khz = w_.engine.pipe_clock_khz(static_cast<u32>(pipe));
        if (khz < chip->config().min_khz || khz > chip->config().max_khz)
            return "the SDVO input clock of " + std::to_string(khz) + " kHz is outside the chip's range";
        return {};
    }
    case output_kind::vga:
        if (w_.l.family == dfamily::hsw)
            return lpt_analog();
        return pch ? pch_path(pipe) : "";
    case output_kind::hdmi:
        return pch ? pch_path(pipe) : "";
    case output_kind::dp:
    case output_kind::dp_dual_mode:
        // Port A hangs on the CPU and not on the PCH, so it needs no FDI link.
        return pch && o.port != "A" ? pch_path(pipe) : "";
    default:
        return {};
    }
}

// ---------------------------------------------------------------------------
// Pre-DDI DisplayPort: the port register is the transport.

u32 legacy_display::dp_port_reg(u32 port) const
{
    // Port numbers start at A = 0 but the GMCH registers start at port B, so port must be at least
    // 1 here. Port C (2) gives gmch_dp_b + 0x100.
    if (w_.l.family == dfamily::gmch)
        return gmch_dp_b + 0x100 * (port - 1);
    return port == 0 ? cpu_edp_port : pch_dp_b + 0x100 * (port - 1);
}

void legacy_display::watch_dp(u32 port, std::function<void()> fn)
{
    // One callback serves several hooks, and sharing it through a shared_ptr gives them a single
    // copy and a single state.
    auto hook = std::make_shared<std::function<void()>>(std::move(fn));
    w_.regs.on_write(dp_port_reg(port), [hook](u32, u32, u32) { (*hook)(); });
    // With a CPT PCH the transcoders' DP registers say which of them feeds the port, so a write to
    // one can change the signal without touching the port register.
    for (u32 t = 0; w_.l.pch == pch_kind::cpt && w_.l.family == dfamily::pch && t < w_.l.pipes; t++)
        w_.regs.on_write(cpt_trans_dp_ctl + lg_fdi_stride * t, [hook](u32, u32, u32) { (*hook)(); });
    // The link rate comes from the clocks, so a PLL change must reach the callback too.
    w_.clocks.on_change([hook] { (*hook)(); });
}

dp_source_signal legacy_display::dp_signal(u32 port)
{
    dp_source_signal s;
    bool gmch = w_.l.family == dfamily::gmch, cpt = w_.l.pch == pch_kind::cpt;
    u32 v = w_.regs.get(dp_port_reg(port));
    s.driving = v & port_enable;
    s.lanes = static_cast<u8>(reg_bits(v, 21, 19) + 1);
    // Bits 10:8 hold the training pattern for the CPT PCH's ports and for port A on display
    // version 7; the others use bits 29:28, which can reach just the first four table entries.
    bool cpt_style = (cpt && port != 0) || (port == 0 && w_.l.display_ver == 7);
    u32 tp = cpt_style ? reg_bits(v, 10, 8) : reg_bits(v, 29, 28);
    static constexpr dp_source_signal::pattern patterns[] = {
        dp_source_signal::pattern::tps1, dp_source_signal::pattern::tps2, dp_source_signal::pattern::idle,
        dp_source_signal::pattern::video, dp_source_signal::pattern::none, dp_source_signal::pattern::none,
        dp_source_signal::pattern::none, dp_source_signal::pattern::none};
    // A disabled port sends nothing, whatever pattern its register still holds.
    s.sent = s.driving ? patterns[tp & 7] : dp_source_signal::pattern::none;
    if (gmch) {
        s.rate_khz = static_cast<u32>(w_.clocks.gmch_dpll_khz(reg_bits(v, 30, 30)));
    } else if (port == 0) {
        s.rate_khz = static_cast<u32>(w_.clocks.cpu_edp_khz());
    } else {
        // The PCH transcoder that feeds the port clocks it.
        int t = cpt ? -1 : static_cast<int>(reg_bits(v, 30, 30));
        // Looks for an enabled transcoder whose select field names this port, counted from B = 0:
        // port C (2) matches 1. With none found t stays -1 and the rate is 0.
        for (u32 i = 0; cpt && i < w_.l.pipes; i++)
            if (reg_bits(w_.regs.get(cpt_trans_dp_ctl + lg_fdi_stride * i), 30, 29) == port - 1 &&
                (w_.regs.get(cpt_trans_dp_ctl + lg_fdi_stride * i) & port_enable))
                t = static_cast<int>(i);
        s.rate_khz = t < 0 ? 0 : static_cast<u32>(w_.clocks.pch_transcoder_khz(static_cast<u32>(t)));
    }
    return s;
}

// ---------------------------------------------------------------------------
// Load detection.

u8 legacy_display::vga_status()
{
    // Answers whether the load comparator senses a monitor, which works by driving the border
    // colour onto a connected analog output. Later display versions report 0 here.
    if (w_.l.family != dfamily::gmch || w_.l.display_ver > 3)
        return 0;
    u32 adpa = w_.regs.get(adpa_gmch);
    int pipe = static_cast<int>(reg_bits(adpa, 30, 30));
    if (!(adpa & port_enable) || !pipe_runs(pipe) || !w_.hotplug.connected("VGA"))
        return 0;
    u32 tb = w_.l.trans_offset[pipe];
    // A black border puts no level on the lines, so there is nothing to sense.
    if (!(w_.regs.get(tb + bclrpat) & 0xffffff))
        return 0;
    if (w_.l.display_ver == 3) {
        // Display version 3 can force the border over the whole picture, which makes the answer
        // independent of the scan line.
        bool border = w_.regs.get(w_.l.pipe_offset[pipe] + pipeconf) & lg_pipeconf_force_border;
        return border ? lg_vga_status_load : 0;
    }
    // Display version 2: the border lines, between the active area and the
    // blank, or after the blank up to the frame's end.
    u32 line = w_.engine.current_scanline(static_cast<u32>(pipe));
    u32 vt = w_.regs.get(tb + trans_vtotal), vb = w_.regs.get(tb + trans_vblank);
    u32 vactive = reg_bits(vt, 10, 0) + 1, vtotal = reg_bits(vt, 27, 16) + 1;
    u32 vb_start = reg_bits(vb, 11, 0) + 1, vb_end = reg_bits(vb, 27, 16) + 1;
    bool border = (line >= vactive && line < vb_start) || (line >= vb_end && line < vtotal);
    return border ? lg_vga_status_load : 0;
}

// ---------------------------------------------------------------------------
// The FIFO split of display versions 2 and 3.

void legacy_display::build_fifo()
{
    const display_layout& l = w_.l;
    // At most one feed check is installed: the FIFO split for display versions 2 and 3, or the
    // watermark check through build_wm.
    if (l.family == dfamily::pch || l.family == dfamily::hsw)
        return build_wm();
    if (l.family != dfamily::gmch)
        return;
    for (u32 off : lg_fw_blc)
        if (!w_.regs.declared(off))
            w_.regs.add({.offset = off, .name = "FW_BLC"});
    if (l.display_ver > 3)
        return build_wm();
    // The firmware splits the FIFO evenly between planes A and B.
    u32 reset = l.display_ver == 2 ? (l.pipes > 1 ? 256u << 9 | 128u : 0x7fu) : (96u << 7 | 48u);
    w_.regs.add({.offset = lg_dsparb, .reset = reset, .name = "DSPARB"});
    w_.engine.set_feed_check([this](u32 pi) { return fifo_fault(pi); });
}

// A plane fetches 4 bytes a pixel for 5 us of latency out of its share of
// the FIFO; a share smaller than that starves it.
std::string legacy_display::fifo_fault(u32 pi)
{
    const display_layout& l = w_.l;
    u32 split = w_.regs.get(lg_dsparb);
    u32 share[2];
    // The fields are end points, not sizes: plane B's share is its end less plane A's. Taking the
    // smaller of the two in the subtraction keeps an end below A's from wrapping round and gives
    // 0.
    if (l.display_ver == 2 && l.pipes > 1) {
        share[0] = reg_bits(split, 8, 0) / 2;
        share[1] = (reg_bits(split, 17, 9) - std::min(reg_bits(split, 17, 9), reg_bits(split, 8, 0))) / 2;
    } else if (l.display_ver == 2) {
        share[0] = reg_bits(split, 6, 0) / 4;
        share[1] = 0;
    } else {
        share[0] = reg_bits(split, 6, 0);
        share[1] = reg_bits(split, 13, 7) - std::min(reg_bits(split, 13, 7), reg_bits(split, 6, 0));
    }
    u32 line_bytes = l.display_ver == 2 ? 32 : 64;
    u64 khz = w_.engine.pipe_clock_khz(pi);
    // kHz times 4 bytes times 0.1 us steps, divided by 10000, is bytes, rounded up. At 108000 kHz
    // that is 2160 bytes.
    u64 bytes = (khz * 4 * lg_wm_latency_units + 9999) / 10000;
    // Rounded up to whole FIFO lines plus 2 in reserve. 2160 bytes need 34 + 2 = 36 entries of 64
    // bytes, within 48, but 68 + 2 = 70 of 32 bytes, more than 64.
    u32 need = static_cast<u32>((bytes + line_bytes - 1) / line_bytes) + 2;
    for (u32 plane = 0; plane < 2 && plane < l.pipes; plane++) {
        u32 ctl = w_.regs.get(dsp_base + (l.pipe_offset[plane] - l.pipe_offset[0]) + dspcntr);
        // A plane picks its pipe in bits 25:24, so plane A can feed pipe B; planes that are off or
        // on the other pipe do not count.
        if (!(ctl & dspcntr_enable) || reg_bits(ctl, 25, 24) != pi)
            continue;
        if (share[plane] < need)
            return "plane " + lg_letter(static_cast<int>(plane)) + "'s FIFO share of " + std::to_string(share[plane]) +
                   " entries is below the " + std::to_string(need) + " its pipe needs";
    }
    return {};
}

// ---------------------------------------------------------------------------
// Watermarks of G4X and the PCH families.

void legacy_display::build_wm()
{
    const display_layout& l = w_.l;
    // Display version 4 parts without G4X get neither registers nor a check from here.
    if (l.family == dfamily::gmch && !l.g4x)
        return;
    if (l.family == dfamily::gmch) {
        for (u32 off : lg_dspfw)
            if (!w_.regs.declared(off))
                w_.regs.add({.offset = off, .name = "DSPFW"});
    } else {
        for (u32 p = 0; p < l.pipes && p < std::size(lg_wm0_pipe); p++)
            w_.regs.add({.offset = lg_wm0_pipe[p], .name = "WM0_PIPE"});
    }
    w_.engine.set_feed_check([this](u32 pi) { return wm_fault(pi); });
}

// 0: the memory controller reports none, and nothing can be said.
u32 legacy_display::wm_latency() const
{
    const display_layout& l = w_.l;
    if (l.family == dfamily::gmch)
        return lg_g4x_latency;
    if (l.display_ver == 5)
        return lg_ilk_latency;
    if (l.family == dfamily::hsw) {
        // The upper half's top byte is preferred, and the low four bits are used when it reads 0.
        u32 wm0 = reg_bits(w_.regs.get(lg_mch_sskpd + 4), 31, 24);
        return wm0 ? wm0 : reg_bits(w_.regs.get(lg_mch_sskpd), 3, 0);
    }
    return reg_bits(w_.regs.get(lg_mch_sskpd), 5, 0);
}

std::string legacy_display::wm_fault(u32 pi)
{
    const display_layout& l = w_.l;
    u32 latency = wm_latency();
    // Without a latency there is no requirement to compare with, so the plane passes.
    if (!latency)
        return {};
    u64 khz = w_.engine.pipe_clock_khz(pi);
    // The same sum as in fifo_fault with this latency. On IRONLAKE, 148500 kHz and 0.7 us give 416
    // bytes, 7 entries, and with the reserve of 2 a need of 9.
    u64 bytes = (khz * 4 * latency + 9999) / 10000;
    u32 need = static_cast<u32>((bytes + lg_wm_entry_bytes - 1) / lg_wm_entry_bytes) + 2;
    u32 fifo = w_.c.display.fifo_entries;
    for (u32 plane = 0; plane < l.pipes && plane < std::size(lg_wm0_pipe); plane++) {
        u32 ctl = w_.regs.get(dsp_base + (l.pipe_offset[plane] - l.pipe_offset[0]) + dspcntr);
        if (!(ctl & dspcntr_enable))
            continue;
        u32 wm;
        if (l.family == dfamily::gmch) {
            // On G4X the plane chooses its pipe, and the watermarks of both planes share one
            // register.
            if (plane > 1 || reg_bits(ctl, 25, 24) != pi)
                continue;
            wm = plane == 0 ? reg_bits(w_.regs.get(lg_dspfw[0]), 6, 0) : reg_bits(w_.regs.get(lg_dspfw[0]), 14, 8);
        } else {
            // On the PCH families each plane is tied to the pipe of the same number.
            if (plane != pi)
                continue;
            wm = reg_bits(w_.regs.get(lg_wm0_pipe[plane]), 23, 16);
        }
        std::string name = "plane " + lg_letter(static_cast<int>(plane));
        // A configured FIFO size of 0 skips this test. Otherwise the FIFO itself must hold the
        // need, since no watermark setting could make up for a smaller one.
        if (fifo && fifo < need)
            return name + "'s FIFO of " + std::to_string(fifo) + " entries is below the " + std::to_string(need) +
                   " its pipe needs";
        if (wm < need)
            return name + "'s watermark of " + std::to_string(wm) + " entries is below the " + std::to_string(need) +
                   " its pipe needs";
    }
    return {};
}

}  // namespace sim::gpu
