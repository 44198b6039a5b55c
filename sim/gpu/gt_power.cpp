/*
 * Models frequency control, the busyness evaluation behind the PM interrupts, RC6 residency and
 * IRONLAKE's delay interface as hooks on the register file. Most state is brought up to date
 * lazily: the current frequency and the residency counters are worked out from the virtual clock
 * when a register is read or written. Only the evaluation needs a timer, a chain of events in
 * which sample() schedules its successor until no event could be delivered. The constructor
 * chooses between the IRONLAKE registers and those for frequency and RC6, and the two sets are not
 * built together.
 */
#include "gt_power.h"

#include "gt.h"

#include "host/machine.h"

#include <algorithm>

namespace sim::gpu {

namespace {

// Frequency control.
constexpr u32 rp_state_cap = 0x145998;      // RP0 bits 7:0, RP1 15:8, RPn 23:16
constexpr u32 bxt_rp_state_cap = 0x138170;  // RP0 bits 23:16, RP1 15:8, RPn 7:0
constexpr u32 rpnswreq = 0xa008;
constexpr u32 rpstat1 = 0xa01c;
constexpr u32 rp_control = 0xa024;
constexpr u32 rp_up_threshold = 0xa02c;
constexpr u32 rp_down_threshold = 0xa030;
constexpr u32 rp_up_ei = 0xa068;
constexpr u32 rp_down_ei = 0xa06c;
constexpr u32 pmintrmsk = 0xa168;
constexpr u32 rp_enable = 1u << 7;
constexpr u32 gt_unit_first = 0xa000;
constexpr u32 gt_unit_last = 0xa2ff;
constexpr u32 pm_up_threshold = 1u << 5;
constexpr u32 pm_down_threshold = 1u << 4;
constexpr u32 samples_per_ei = 10;
constexpr u64 min_sample_ns = 100'000;

// RC6.
constexpr u32 rc_control = 0xa090;
constexpr u32 rc_rc6_enable = 1u << 18;
constexpr u32 rc6_ctx_info = 0x8504;
constexpr u32 rc6_residency_first = 0x138104;
constexpr u64 rc6_tick_ps = 1'280'000;      // 1.28 us
constexpr u64 rc6_tick_ps_lp = 833'333;     // 1.2 MHz

// IRONLAKE's memory controller.
constexpr u32 mch_first = 0x11000;
constexpr u32 mch_last = 0x117ff;
constexpr u32 memswctl = 0x11170;
constexpr u32 memctl_busy = 1u << 12;
constexpr u32 memctl_freq_shift = 8;
constexpr u32 memmodectl = 0x11190;
constexpr u32 memstat = 0x111f8;
constexpr u32 pxvfreq_first = 0x11110;
constexpr u32 tsfs = 0x11020;
constexpr u32 tr1_dword = 0x11004;   // TR1 is its byte 2
constexpr u32 lcfuse02 = 0x116c0;
constexpr u32 gfxec = 0x112f4;
constexpr u32 chipset_counters[] = {0x112e0, 0x112e4, 0x112e8};
// The memory PLL (ratio 0x10: 1066 MHz) and the CSI PLL (ratio 0x0c: a
// 3200 MHz bus).
constexpr u32 mempll_ctl = 0x12c20, mempll_ratio_1066 = 0x10;
constexpr u32 csipll0 = 0x12c10, csipll_fsb_3200 = 0x0c;
// fmax 2 (the fastest delay), fmin 12, fstart 7.
constexpr u32 ilk_fmax = 2, ilk_fmin = 12, ilk_fstart = 7;
constexpr u64 ilk_gfx_energy_hz = 84'000;
constexpr u64 ilk_chipset_energy_hz = 27'000;

// Limits are in capability units, and lp has to match as well as the version range.
struct fused_row {
    u8 gen_first, gen_last;
    bool lp;
    u8 rp0, rp1, rpn;
};
// The usual fuses per generation; first match.
constexpr fused_row fused_rows[] = {
    {6, 8, false, 22, 18, 7},
    {9, 9, true, 45, 30, 18},   // 750, 500, 300 MHz in 50/3 MHz
    {9, 10, false, 22, 18, 6},
    {11, 12, false, 26, 12, 2},
};

}  // namespace

// The pending event's callback holds this object's address, so it must not outlive the object.
gt_power::~gt_power()
{
    if (armed_)
        m_.cancel_event(event_);
}

gt_power::gt_power(machine& m, regfile& regs, gt_model& gt, const platform& p, const gt_power_config& c)
    : m_(m), regs_(regs), gt_(gt), p_(p), cfg_(c)
{
    // Other version 5 platforms get no power registers from here.
    if (p_.gen == 5) {
        if (p_.kind == platform_kind::ironlake)
            build_ilk();
        return;
    }
    build_rps();
    build_rc6();
}

// ---------------------------------------------------------------------------
// Frequency.

u32 gt_power::clamp(u32 v) const { return std::clamp(v, rpn_, rp0_); }

// The requested opcode fills the top bits of the register: 31:23 from version 9, 31:24 on HASWELL
// and BROADWELL, 31:25 on the others.
u32 gt_power::request_field(u32 raw) const
{
    if (p_.gen >= 9)
        return raw >> 23;
    if (p_.kind == platform_kind::haswell || p_.kind == platform_kind::broadwell)
        return raw >> 24;
    return raw >> 25;
}

// The status register keeps the opcode at another place than the request does, so the two
// conversions are not interchangeable, except from version 9, where both use bit 23.
u32 gt_power::status_value(u32 opcode) const
{
    if (p_.gen >= 9)
        return opcode << 23;
    if (p_.kind == platform_kind::haswell || p_.kind == platform_kind::broadwell)
        return (opcode & 0x7f) << 7;
    return (opcode & 0x7f) << 8;
}

u32 gt_power::requested_opcode() { return req_; }

u32 gt_power::current_opcode()
{
    if (p_.gen == 5)
        return regs_.get(memstat) >> 3 & 0x1f;
    // No timer runs for a frequency change. Until the delay has passed, the value settled before
    // the request is returned; after it, the clamped request. With limits 7 to 22, a request for
    // 30 reads back as 22 once 50 us have gone by at the default delay.
    if (m_.now_ns() >= req_at_ + cfg_.freq_change_ns)
        last_cur_ = clamp(req_);
    return last_cur_;
}

void gt_power::build_rps()
{
    bool lp = p_.lp && p_.gen == 9;
    fused_row f{};
    for (const fused_row& r : fused_rows)
        if (p_.gen >= r.gen_first && p_.gen <= r.gen_last && (r.lp == lp)) {
            f = r;
            break;
        }
    // A zero in the configuration means the usual fuse; rp0, rp1 and rpn can be overridden one by
    // one.
    u8 rp0 = cfg_.rp0 ? cfg_.rp0 : f.rp0;
    u8 rp1 = cfg_.rp1 ? cfg_.rp1 : f.rp1;
    u8 rpn = cfg_.rpn ? cfg_.rpn : f.rpn;
    rpe_ = cfg_.rpe ? cfg_.rpe : rp1;
    // Request units: 50/3 MHz from version 9, where the big parts fuse in 50.
    u32 scale = p_.gen >= 9 && !lp ? 3 : 1;
    // A fuse of 22 on a version 9 part that is not LP becomes 66 request units, which is 1100 MHz
    // either way. RP1 and RPe stay in capability units.
    rp0_ = rp0 * scale;
    rpn_ = rpn * scale;
    last_cur_ = rpn_;
    // The usual LP fuses 45, 30 and 18 read as 0x2d1e12, with RP0 in the top byte; the other
    // register has RP0 in the lowest.
    if (lp)
        regs_.add({.offset = bxt_rp_state_cap, .reset = static_cast<u32>(rp0) << 16 | rp1 << 8 | rpn, .writable = 0,
                   .name = "BXT_RP_STATE_CAP"});
    else
        regs_.add({.offset = rp_state_cap, .reset = static_cast<u32>(rpn) << 16 | rp1 << 8 | rp0, .writable = 0,
                   .name = "GEN6_RP_STATE_CAP"});
    // The thresholds and evaluation intervals have no definitions of their own below; they live in
    // this plain storage and sample() reads them from there.
    regs_.add_storage(gt_unit_first, gt_unit_last);
    regs_.add({.offset = rpnswreq, .name = "GEN6_RPNSWREQ"});
    regs_.on_write(rpnswreq, [this](u32, u32, u32 v) {
        // Must come before req_ is replaced. If the earlier request had already taken effect but
        // nobody had read the status, its frequency would be lost and an older one reported during
        // the new delay.
        current_opcode();  // settles the one before
        req_ = request_field(v);
        req_at_ = m_.now_ns();
    });
    regs_.add({.offset = rpstat1, .writable = 0, .name = "GEN6_RPSTAT1"});
    regs_.on_read(rpstat1, [this](u32) { regs_.set(rpstat1, status_value(current_opcode())); });
    regs_.add({.offset = rp_control, .name = "GEN6_RP_CONTROL"});
    // The sample chain stops by itself when evaluation is off or masked, so a write here or to
    // PMINTRMSK has to be able to start it again.
    regs_.on_write(rp_control, [this](u32, u32, u32) { rearm(); });
    // Resets to all ones, so the driver has to unmask an event before the evaluation can run.
    regs_.add({.offset = pmintrmsk, .reset = ~0u, .name = "GEN6_PMINTRMSK"});
    regs_.on_write(pmintrmsk, [this](u32, u32, u32) { rearm(); });
}

// The evaluation runs while RP control enables it and an up or down event
// could reach the driver.
bool gt_power::evaluating()
{
    // A set bit in PMINTRMSK blocks its event, hence the inversion. One open threshold event is
    // enough to keep sampling going.
    u32 open = gt_.irq().pm_enabled() & ~regs_.get(pmintrmsk) & (pm_up_threshold | pm_down_threshold);
    return (regs_.get(rp_control) & rp_enable) && open;
}

void gt_power::rearm()
{
    // At most one event is pending. A write during a running interval leaves the event and the
    // samples gathered so far alone.
    if (armed_ || !evaluating())
        return;
    samples_ = busy_samples_ = 0;
    schedule();
}

void gt_power::schedule()
{
    u64 units = regs_.get(rp_up_ei);
    // The interval register counts units of 16 timestamp ticks. At 12.5 MHz, 12500 units make 16
    // ms, so ten samples fall 1.6 ms apart.
    u64 ei_ns = p_.timestamp_hz ? units * 16 * 1'000'000'000ull / p_.timestamp_hz : 0;
    armed_ = true;
    // The lower bound keeps a zero or tiny interval, or an unknown timestamp rate, from flooding
    // the machine with events.
    event_ = m_.schedule_in(std::max<u64>(ei_ns / samples_per_ei, min_sample_ns), [this] { sample(); });
}

void gt_power::sample()
{
    // The event has fired, so the flag is cleared first; returning below then leaves the chain
    // stopped and rearm() free to start a fresh interval.
    armed_ = false;
    if (!evaluating())
        return;
    bool busy = false;
    for (u32 id = 0; id < gt_engine_ids; id++)
        if (cs_engine* e = gt_.engine(id))
            busy |= e->busy();
    samples_++;
    // A sample counts once however many engines are busy at that moment.
    busy_samples_ += busy;
    if (samples_ >= samples_per_ei) {
        // The busy share of the interval against the thresholds' shares of
        // their intervals.
        u64 up_ei = std::max<u32>(regs_.get(rp_up_ei), 1);
        u64 down_ei = std::max<u32>(regs_.get(rp_down_ei), 1);
        u64 busy_pct = 100ull * busy_samples_ / samples_;
        u64 up_pct = 100ull * regs_.get(rp_up_threshold) / up_ei;
        u64 down_pct = 100ull * regs_.get(rp_down_threshold) / down_ei;
        u32 cur = current_opcode();
        // With an up interval of 1000 and a threshold of 850 the limit is 85, so nine busy samples
        // out of ten (90) raise the up event. At the ends of the fused range nothing is raised,
        // since the frequency could not move further that way.
        if (busy_pct > up_pct && cur < rp0_)
            raise(pm_up_threshold);
        else if (busy_pct < down_pct && cur > rpn_)
            raise(pm_down_threshold);
        samples_ = busy_samples_ = 0;
    }
    schedule();
}

void gt_power::raise(u32 bits)
{
    bits &= ~regs_.get(pmintrmsk);
    // Only events that the interrupt side accepts are counted.
    if (!bits || !gt_.irq().raise_pm(bits))
        return;
    ups_ += (bits & pm_up_threshold) != 0;
    downs_ += (bits & pm_down_threshold) != 0;
}

// ---------------------------------------------------------------------------
// RC6.

bool gt_power::rc6_now()
{
    if (!(regs_.get(rc_control) & rc_rc6_enable))
        return false;
    for (u32 id = 0; id < gt_engine_ids; id++)
        if (cs_engine* e = gt_.engine(id); e && e->busy())
            return false;
    return true;
}

// Brings the counters up to the present. It has to run before they are read or preset.
void gt_power::settle_rc6()
{
    u64 now = m_.now_ns();
    u64 tick_ps = p_.gen == 9 && p_.lp ? rc6_tick_ps_lp : rc6_tick_ps;
    if (rc6_now()) {
        // 3000 ns at 1.28 us per tick give 2 ticks; the mark then advances by 2560 ns and the
        // remaining 440 ns count towards the next call.
        u64 ticks = (now - rc6_at_) * 1000 / tick_ps;
        if (!ticks)
            return;  // keep the partial tick
        // The four counters advance together and differ only through presets.
        for (u32& c : rc6_)
            c += static_cast<u32>(ticks);
        rc6_at_ += ticks * tick_ps / 1000;
        return;
    }
    // Outside RC6 the mark just moves up to now, so the time before it is not counted later.
    rc6_at_ = now;
}

void gt_power::build_rc6()
{
    regs_.add({.offset = rc_control, .name = "GEN6_RC_CONTROL"});
    regs_.on_write(rc_control, [this](u32, u32, u32) { settle_rc6(); });
    if (p_.gen >= 8)
        regs_.add({.offset = rc6_ctx_info, .reset = 1, .writable = 0, .name = "GEN8_RC6_CTX_INFO"});
    for (u32 n = 0; n < 4; n++) {
        u32 off = rc6_residency_first + 4 * n;
        regs_.add({.offset = off, .writable = 0, .name = "GEN6_GT_GFX_RC6"});
        regs_.on_read(off, [this, n](u32 o) {
            settle_rc6();
            regs_.set(o, rc6_[n]);
        });
    }
}

void gt_power::set_rc6_residency(u32 n, u32 raw)
{
    // Settling first keeps ticks already earned from being added on top of the preset value. An n
    // above 3 changes no counter.
    settle_rc6();
    if (n < 4)
        rc6_[n] = raw;
}

void gt_power::lose_rc6_context(bool lost)
{
    rc6_lost_ = lost;
    regs_.set(rc6_ctx_info, lost ? 0 : 1);
}

// ---------------------------------------------------------------------------
// IRONLAKE.

void gt_power::build_ilk()
{
    regs_.add_storage(mch_first, mch_last);
    // The reset value comes to 0x72c: start 7, fastest delay 2, slowest 12.
    regs_.add({.offset = memmodectl, .reset = ilk_fstart << 8 | ilk_fmax << 4 | ilk_fmin, .name = "MEMMODECTL"});
    regs_.add({.offset = memstat, .reset = ilk_fstart << 3, .writable = 0, .name = "MEMSTAT_ILK"});
    // A command written with the busy bit runs a while; its frequency
    // becomes the current P-state when it was a frequency change.
    regs_.add({.offset = memswctl, .self_clear = memctl_busy, .self_clear_ns = cfg_.memctl_busy_ns, .name = "MEMSWCTL"});
    // The busy bit clears itself after a while, so a stuck interface has to set it again at each
    // read.
    regs_.on_read(memswctl, [this](u32) {
        if (memctl_stuck_)
            regs_.set(memswctl, regs_.get(memswctl) | memctl_busy);
    });
    regs_.on_write(memswctl, [this](u32, u32 old, u32 v) {
        // While stuck, a write leaves the P-state as it is.
        if (memctl_stuck_) {
            regs_.set(memswctl, regs_.get(memswctl) | memctl_busy);
            return;
        }
        // A command starts only when the busy bit goes from clear to set; one written while
        // another runs does not change the P-state.
        if (!(v & memctl_busy) || (old & memctl_busy))
            return;
        u32 freq = v >> memctl_freq_shift & 0xf;
        // Writing 0x1500 selects P-state 5, stored as 0x28 in MEMSTAT, from where current_opcode()
        // takes it back out of bits 7:3.
        regs_.set(memstat, (regs_.get(memstat) & ~0xf8u) | freq << 3);
    });
    // P-state n: voltage id 0x20 + n, divider 20 - n, pre-divider 1.
    for (u32 n = 0; n < 16; n++)
        regs_.add({.offset = pxvfreq_first + 4 * n, .reset = (0x20 + n) << 24 | (20 - n) << 16 | 1, .writable = 0,
                   .name = "PXVFREQ"});
    regs_.add({.offset = tsfs, .reset = 0x40 << 8 | 0x10, .writable = 0, .name = "TSFS"});
    regs_.add({.offset = tr1_dword, .reset = 0x60 << 16, .name = "TR1"});
    regs_.add({.offset = lcfuse02, .reset = 0x40, .writable = 0, .name = "LCFUSE02"});
    regs_.add_counter({gfxec, 0, ilk_gfx_energy_hz});
    for (u32 c : chipset_counters)
        regs_.add_counter({c, 0, ilk_chipset_energy_hz});
    regs_.add({.offset = mempll_ctl, .reset = mempll_ratio_1066, .writable = 0, .name = "MEMPLL_CTL"});
    regs_.add({.offset = csipll0, .reset = csipll_fsb_3200, .writable = 0, .name = "CSIPLL0"});
}

void gt_power::stick_memctl(bool stuck)
{
    memctl_stuck_ = stuck;
    // Releasing also clears the busy bit, so that the next command finds it clear and is taken.
    regs_.set(memswctl, stuck ? regs_.get(memswctl) | memctl_busy : regs_.get(memswctl) & ~memctl_busy);
}

}  // namespace sim::gpu
