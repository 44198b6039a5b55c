/*
 * Models when each transcoder's link enters and leaves panel self-refresh, behind the transcoder's
 * registers. State advances lazily: status reads, the self_refresh queries, handled writes and the
 * timed entry go through settle, which turns enough idle time into an entry, so a poll and an
 * event see the same state. Control and cursor writes start the idle count or end self-refresh.
 * schedule_entry plans the next entry under a generation number, so that an older plan drops
 * itself. The handlers keep pointers into the unit list, which must not change size after
 * construction.
 */
#include "display_psr.h"

#include "host/machine.h"

#include <algorithm>

namespace sim::gpu {

namespace {

// Offsets in a transcoder's register block.
constexpr u32 psr_ctl = 0x800;
constexpr u32 psr_status = 0x840;
constexpr u32 psr_event = 0x848;
constexpr u32 psr2_ctl = 0x900;
constexpr u32 psr2_status = 0x940;
constexpr u32 enable = 1u << 31;
constexpr u32 idle_frames_mask = 0xf;
// Status states: PSR1 bits 31:29, PSR2 bits 31:28.
constexpr u32 psr1_srdent = 2u << 29;
constexpr u32 psr1_srdoffack = 6u << 29;
constexpr u32 psr2_deep_sleep = 8u << 28;
constexpr u32 psr2_ml_up = 5u << 28;
// PSR_EVENT bits.
constexpr u32 event_psr_disabled = 1u << 0;
constexpr u32 event_psr2_disabled = 1u << 16;
constexpr u32 event_frontbuffer = 1u << 9;
// Interrupt group bits.
constexpr u32 irq_entry = 1, irq_exit = 2, irq_error = 4;
constexpr u32 de_misc_psr = 1u << 19;
constexpr u32 edp_psr_imr = 0x64834, edp_psr_iir = 0x64838;
constexpr u32 trans_psr_imr = 0x60814, trans_psr_iir = 0x60818;
constexpr u32 cursor_live_surface = 0x2c;  // in a cursor's block

}  // namespace

// State of one transcoder's block. `base` is added to the block offsets above, while `imr` and
// `iir` are full register offsets. `in_sr` can trail the clock and is current only after settle
// has run.
struct display_psr::unit {
    u32 t = 0;
    u32 base = 0;
    u32 imr = 0, iir = 0, shift = 0;
    bool on = false;
    bool psr2 = false;
    bool in_sr = false;
    u64 idle_since = 0;
    u64 exit_until = 0;
    u32 gen = 0;  // drops timed events of an older state
    u32 entries = 0;
};

display_psr::display_psr(regfile& regs, irq_tree& irq, const display_layout& l, machine& m,
                         std::function<int(u32)> pipe_of, std::function<bool()> sink_enabled)
    : regs_(regs), irq_(irq), m_(m), pipe_of_(std::move(pipe_of)), sink_enabled_(std::move(sink_enabled))
{
    // Without units no register is added here, the queries answer false or zero, and aux_error
    // does nothing.
    if (l.display_ver < 9)
        return;
    std::vector<u32> ts;
    if (l.display_ver < 12)
        ts.push_back(transcoder_edp);
    else
        for (u32 t = 0; t < l.pipes; t++)
            ts.push_back(t);
    // Sized once, before an address is taken: the handlers and timed events hold `up`, a pointer
    // into this vector, and growing it later would leave them dangling.
    units_.resize(ts.size());
    for (size_t i = 0; i < ts.size(); i++) {
        unit& u = units_[i];
        u.t = ts[i];
        u.base = l.trans_offset[u.t];
        if (l.display_ver >= 12) {
            u.imr = trans_psr_imr + 0x1000 * u.t;
            u.iir = trans_psr_iir + 0x1000 * u.t;
            u.shift = 8;
        } else {
            u.imr = edp_psr_imr;
            u.iir = edp_psr_iir;
            u.shift = u.t == transcoder_edp ? 0 : 8 * (u.t + 1);
        }
        unit* up = &u;
        regs_.add({.offset = u.base + psr_ctl, .name = "EDP_PSR_CTL"});
        regs_.on_write(u.base + psr_ctl, [this, up](u32, u32, u32) { control_written(*up); });
        regs_.add({.offset = u.base + psr2_ctl, .name = "EDP_PSR2_CTL"});
        regs_.on_write(u.base + psr2_ctl, [this, up](u32, u32, u32) { control_written(*up); });
        regs_.add({.offset = u.base + psr_status, .writable = 0, .name = "EDP_PSR_STATUS"});
        // The stored value may be stale, so each read works out the state at that moment and puts
        // it in the register.
        regs_.on_read(u.base + psr_status, [this, up](u32 off) { regs_.set(off, status(*up, false)); });
        regs_.add({.offset = u.base + psr2_status, .writable = 0, .name = "EDP_PSR2_STATUS"});
        regs_.on_read(u.base + psr2_status, [this, up](u32 off) { regs_.set(off, status(*up, true)); });
        // Exit causes pile up here until software writes ones to clear them.
        regs_.add({.offset = u.base + psr_event, .writable = 0, .w1c = ~0u, .name = "PSR_EVENT"});
    }
    // A cursor surface write is a frontbuffer write for the hardware
    // tracking of the transcoder on that pipe.
    for (u32 p = 0; p < l.pipes; p++) {
        regs_.on_write(l.cursor_offset[p] + cursor_live_surface, [this, p](u32, u32, u32) {
            for (unit& u : units_) {
                if (!u.on || pipe_of_(u.t) != static_cast<int>(p))
                    continue;
                // Must come before the test of `in_sr`: the idle time may have run out with
                // nothing having looked, and then this write has to end a self-refresh, not just
                // restart the idle count.
                settle(u, m_.now_ns());
                if (u.in_sr) {
                    leave(u, event_frontbuffer);
                } else {
                    // The unit is awake, so only the idle count starts again; the new plan
                    // replaces the pending one.
                    u.idle_since = m_.now_ns();
                    schedule_entry(u);
                }
            }
        });
    }
}

// Defined here because the vector destroys its elements, which needs the full definition of
// `unit`.
display_psr::~display_psr() = default;

display_psr::unit* display_psr::unit_of(u32 transcoder)
{
    for (unit& u : units_)
        if (u.t == transcoder)
            return &u;
    return nullptr;
}

const display_psr::unit* display_psr::unit_of(u32 transcoder) const
{
    for (const unit& u : units_)
        if (u.t == transcoder)
            return &u;
    return nullptr;
}

// Does not settle, so an entry that is due but not yet noticed is not counted.
u32 display_psr::entries(u32 transcoder) const
{
    const unit* u = unit_of(transcoder);
    return u ? u->entries : 0;
}

// Makes the entry if it is due at `now`, and counts it; leaving is done elsewhere. With 6 idle
// frames the entry is due 6 * 16,666,667 = 100,000,002 ns after `idle_since`. The panel is asked
// on each call, so while its PSR is off the unit stays awake but its idle time keeps running.
void display_psr::settle(unit& u, u64 now)
{
    if (!u.on || u.in_sr || now < u.exit_until || !sink_enabled_())
        return;
    const u32 ctl = regs_.get(u.base + (u.psr2 ? psr2_ctl : psr_ctl));
    if (now < u.idle_since + (ctl & idle_frames_mask) * frame_ns)
        return;
    u.in_sr = true;
    u.entries++;
}

bool display_psr::self_refresh(u32 transcoder, u64 now)
{
    unit* u = unit_of(transcoder);
    if (!u)
        return false;
    settle(*u, now);
    return u->in_sr;
}

bool display_psr::self_refresh(u64 now)
{
    // Stops at the first unit in self-refresh, so the units after it may stay unsettled until
    // something else looks at them.
    return std::any_of(units_.begin(), units_.end(), [&](unit& u) { return self_refresh(u.t, now); });
}

u32 display_psr::status(unit& u, bool psr2)
{
    const u64 now = m_.now_ns();
    settle(u, now);
    // The register of the mode not in use reads 0. Disabling keeps the mode, so the exit still
    // shows in the register that showed the sleep.
    if (u.psr2 != psr2)
        return 0;
    if (u.in_sr)
        return psr2 ? psr2_deep_sleep : psr1_srdent;
    if (now < u.exit_until)
        return psr2 ? psr2_ml_up : psr1_srdoffack;
    return 0;
}

void display_psr::interrupt(unit& u, u32 bits)
{
    // A masked bit is dropped, not held for a later unmask. Bits latched before stay set, and the
    // pulse is sent again even when the same bit is still latched.
    const u32 latched = (bits << u.shift) & ~regs_.get(u.imr);
    if (!latched)
        return;
    regs_.set(u.iir, regs_.get(u.iir) | latched);
    irq_.pulse("de misc", de_misc_psr);
}

void display_psr::schedule_entry(unit& u)
{
    const u32 gen = ++u.gen;
    const u32 ctl = regs_.get(u.base + (u.psr2 ? psr2_ctl : psr_ctl));
    // An exit still running holds the entry back: after a leave at time 0, no idle frames plan it
    // for 500,000 ns and 2 idle frames for 33,333,334 ns.
    const u64 at = std::max(u.exit_until, u.idle_since + (ctl & idle_frames_mask) * frame_ns);
    unit* up = &u;
    m_.schedule_at(at, [this, up, gen] {
        if (up->gen != gen)
            return;
        // settle may decline, for instance because the panel's PSR has been switched off since,
        // and then no entry interrupt is due.
        const bool was = up->in_sr;
        settle(*up, m_.now_ns());
        if (!was && up->in_sr)
            interrupt(*up, irq_entry);
    });
}

void display_psr::leave(unit& u, u32 event_bits)
{
    const u64 now = m_.now_ns();
    u.in_sr = false;
    u.exit_until = now + exit_ns;
    // The idle count starts when the exit begins, not when it ends, so the two spans overlap.
    u.idle_since = now;
    regs_.set(u.base + psr_event, regs_.get(u.base + psr_event) | event_bits);
    const u32 gen = ++u.gen;
    unit* up = &u;
    m_.schedule_at(u.exit_until, [this, up, gen] {
        if (up->gen == gen || !up->on)
            interrupt(*up, irq_exit);
    });
    if (u.on)
        schedule_entry(u);
}

void display_psr::control_written(unit& u)
{
    const u64 now = m_.now_ns();
    settle(u, now);
    const bool psr1_on = regs_.get(u.base + psr_ctl) & enable;
    const bool psr2_on = regs_.get(u.base + psr2_ctl) & enable;
    const bool on = psr1_on || psr2_on;
    if (on && !u.on) {
        u.on = true;
        // PSR2 wins when both enable bits are set. The mode is taken only at the step from off to
        // on.
        u.psr2 = psr2_on;
        u.idle_since = now;
        schedule_entry(u);
    } else if (!on && u.on) {
        // Cleared before leave is called, so that leave plans no re-entry. The event bit comes
        // from the kept mode, as both enable bits are already zero in the registers.
        u.on = false;
        if (u.in_sr)
            leave(u, u.psr2 ? event_psr2_disabled : event_psr_disabled);
        else
            u.gen++;
    }
}

void display_psr::aux_error(u32 transcoder)
{
    if (unit* u = unit_of(transcoder))
        interrupt(*u, irq_error);
}

}  // namespace sim::gpu
