/*
 * Keeps a timed gate per power well and pipe and answers the sideband's status reads from them. A
 * control write gives a gate its new target, which counts as its state once the delay has passed;
 * an event scheduled for that moment tells the listeners. Status words are composed from the gates
 * and the clock at each read, so they do not depend on the event having run. Display register
 * accesses are checked against the same gates and recorded as faults while the display is
 * unpowered.
 */
#include "punit.h"

#include "gpu.h"
#include "sideband.h"

#include "host/machine.h"

#include <cstdio>

namespace sim::gpu {

namespace {

// Sixteen fields of two bits fill the 32-bit control and status words exactly.
constexpr u32 punit_wells = 16;
constexpr u32 punit_pipes = 3;
constexpr u32 punit_on = 0, punit_gated = 3;
constexpr u32 punit_pipe_state_shift = 16;

// What the display well feeds (absolute offsets, display base included):
// the MIPI DSI block, the transcoders with the ports, AUX channels,
// sequencers and MIPI port controls between them, the DP ports, the pipes
// with their planes, sprites and cursors. The PHY's control and status registers
// inside transcoder A's block are not the well's.
struct punit_range {
    u32 first, last;
};
// Lowest first.
constexpr punit_range display_well_units[] = {
    {0x18b000, 0x18bfff}, {0x1e0000, 0x1e00ff}, {0x1e0200, 0x1e1fff}, {0x1e3000, 0x1e3fff},
    {0x1e4000, 0x1e4fff}, {0x1f0000, 0x1f7fff},
};

}  // namespace

// Until the time in at, the gate reports shown; from then on it reports wanted. An event of 0
// means no notification is pending.
struct vlv_punit::gate {
    u32 shown = punit_on;
    u32 wanted = punit_on;
    u64 at = 0;
    bool stuck = false;
    u64 event = 0;
};

vlv_punit::vlv_punit(regfile& regs, sideband_units& sideband, const platform& p, const gpu_config& c, machine& m,
                     fault_log& faults)
    : regs_(regs), sideband_(sideband), m_(m), faults_(faults), chv_(p.kind == platform_kind::cherryview),
      delay_ns_(c.power_well_ns), wells_(punit_wells + punit_pipes)
{
    sideband_.set_iosf(port, ved_status, punit_gated);
    sideband_.set_iosf(port, isp_status, punit_gated);
    sideband_.on_iosf_write(port, [this](u32 reg, u32 value) { written(reg, value); });
    sideband_.on_iosf_read(port, [this](u32 reg) {
        u64 now = m_.now_ns();
        if (reg == well_status) {
            u32 v = 0;
            for (u32 i = 0; i < punit_wells; i++)
                v |= field(wells_[i], now) << (2 * i);
            sideband_.set_iosf(port, well_status, v);
        } else if (reg == pipe_power && chv_) {
            u32 v = sideband_.iosf(port, pipe_power);
            for (u32 p = 0; p < punit_pipes; p++) {
                u32 shift = punit_pipe_state_shift + 2 * p;
                // Only the pipe's two state bits are replaced, so the control bits and the rest of
                // the register survive. Pipe 1 has shift 18, bits 19:18.
                v = (v & ~(3u << shift)) | field(wells_[punit_wells + p], now) << shift;
            }
            sideband_.set_iosf(port, pipe_power, v);
        }
    });
}

vlv_punit::~vlv_punit() = default;

u32 vlv_punit::field(const gate& g, u64 now) const { return now >= g.at ? g.wanted : g.shown; }

void vlv_punit::settle(u64 now)
{
    for (gate& g : wells_)
        if (now >= g.at)
            g.shown = g.wanted;
}

// Each field that changes starts its gate moving; the new state shows
// after the delay, and the listeners hear of it then.
void vlv_punit::written(u32 reg, u32 value)
{
    u32 first, count, shift;
    if (reg == well_control) {
        first = 0, count = punit_wells, shift = 0;
    } else if (reg == pipe_power && chv_) {
        first = punit_wells, count = punit_pipes, shift = 0;
    } else {
        return;
    }
    u64 now = m_.now_ns();
    // Moves that have finished must be folded into shown before a gate gets a new deadline, or it
    // would fall back to reporting the state before its last move.
    settle(now);
    for (u32 i = 0; i < count; i++) {
        gate& g = wells_[first + i];
        // A value of 0xc0 gives well 3 the field (0xc0 >> 6) & 3 = 3, gated.
        u32 want = (value >> (shift + 2 * i)) & 3;
        // Repeating the current request does not restart the delay.
        if (g.stuck || want == g.wanted)
            continue;
        // A request taken back midway, 0 to 3 and to 0 again, never shows 3, because shown is
        // still 0.
        g.wanted = want;
        g.at = now + delay_ns_;
        if (g.event)
            m_.cancel_event(g.event);
        // The captured reference stays valid because wells_ gets its size in the constructor and
        // is not resized afterwards.
        g.event = m_.schedule_at(g.at, [this, &g] {
            g.event = 0;
            settle(m_.now_ns());
            notify();
        });
    }
}

void vlv_punit::notify()
{
    for (auto& fn : listeners_)
        fn();
}

bool vlv_punit::well_on(u32 index)
{
    // An index out of range counts as off.
    return index < punit_wells && field(wells_[index], m_.now_ns()) == punit_on;
}

bool vlv_punit::pipe_on(u32 pipe)
{
    return chv_ && pipe < punit_pipes && field(wells_[punit_wells + pipe], m_.now_ns()) == punit_on;
}

bool vlv_punit::display_on() { return chv_ ? pipe_on(0) : well_on(display_well); }

// Only later requests are ignored; a move already under way still completes.
void vlv_punit::stick(u32 index, bool stuck, bool pipe_well)
{
    u32 i = pipe_well ? punit_wells + index : index;
    if (i < wells_.size())
        wells_[i].stuck = stuck;
}

bool vlv_punit::gated(u32 offset, bool write, u32 value)
{
    // This early exit relies on the ranges being sorted with the lowest first.
    if (offset < display_well_units[0].first)
        return false;
    bool fed = false;
    for (const punit_range& r : display_well_units)
        fed |= offset >= r.first && offset <= r.last;
    if (!fed || display_on())
        return false;
    char access[32] = "read of";
    if (write)
        std::snprintf(access, sizeof access, "write of 0x%08x to", value);
    // Names belong to whole dwords, so a byte access is looked up by its aligned offset.
    std::string name = regs_.name_of(offset & ~3u);
    char text[160];
    std::snprintf(text, sizeof text, "%s 0x%06x%s%s%s with the display well off", access, offset,
                  name.empty() ? "" : " (", name.c_str(), name.empty() ? "" : ")");
    faults_.record(m_.now_ns(), fault_kind::unpowered_access, text);
    return true;
}

}  // namespace sim::gpu
