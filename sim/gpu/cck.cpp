/*
 * Keeps a table of divided clocks and serves the sideband registers that request and report their
 * dividers. A write to a clock's own register records the new divider and the time it becomes
 * visible; the read hook works out the status field from the current time, so that path needs no
 * event. A CD clock request through Punit 0x36 instead schedules an event, whose callback moves
 * the grant and rewrites the CD clock's divider. The constructor stores the firmware's state
 * before it installs the hooks.
 */
#include "cck.h"

#include "gpu.h"
#include "sideband.h"

#include "host/machine.h"

namespace sim::gpu {

namespace {

constexpr u32 cck_hpll_index = 1;  // 1600 MHz
// One mask serves the request in place and the status shifted by 8: divider 15 in both fields
// makes 0xf0f.
constexpr u32 cck_request_mask = 0x1f, cck_status_shift = 8;
constexpr u32 cck_punit_port = 0x04, cck_punit_dspfreq = 0x36;
constexpr u32 cck_czclk_ratio = 0x18650c, cck_ratio_busy = 1u << 27;

// The divider that makes a frequency of the HPLL.
constexpr u32 cck_divider(u32 khz) { return (2 * vlv_cck::hpll_khz + khz / 2) / khz - 1; }

// Punit 0x36's CD clock request and grant fields.
struct cck_level_field {
    // The mask is unshifted and fits both fields: VALLEYVIEW's level 2 is 0x8000 as a request and
    // 0x80000000 as a grant.
    u32 request_shift, grant_shift, mask;
};
constexpr cck_level_field cck_vlv_level = {14, 30, 0x3}, cck_chv_level = {8, 24, 0x1f};

// VALLEYVIEW: the CD clock of a voltage level.
u32 cck_vlv_level_divider(u32 level)
{
    // 3200 MHz is a whole multiple of 320 MHz, so level 2 takes divider 9 with this HPLL.
    if (level >= 2)
        return (2 * vlv_cck::hpll_khz) % 320'000 == 0 ? cck_divider(320'000) : cck_divider(333'333);
    return level == 1 ? cck_divider(266'667) : cck_divider(200'000);
}

}  // namespace

// `was` shows until the time `at` and `wanted` from then on, so an `at` of 0 makes `wanted` show
// at once.
struct vlv_cck::divided {
    u32 reg;
    u32 wanted, was;
    u64 at = 0;
    u32 reference = 0;  // the clock it divides: 0 the HPLL, else a register's
};

vlv_cck::vlv_cck(regfile& regs, sideband_units& sideband, const platform& p, const gpu_config& c, machine& m)
    : sideband_(sideband), m_(m), chv_(p.kind == platform_kind::cherryview), delay_ns_(c.power_well_ns)
{
    sideband_.set_iosf(port, fuse, cck_hpll_index);
    u32 cd = cck_divider(320'000);
    clocks_.push_back({czclk, cck_divider(chv_ ? 320'000 : 200'000), 0});
    clocks_.push_back({cdclk, cd, 0});
    clocks_.push_back({hrawclk, cck_divider(200'000), 0});
    // 2 x the CZ clock / 4 (CHERRYVIEW) or / 16 (VALLEYVIEW).
    clocks_.push_back({gpll_ref, chv_ ? 3u : 15u, 0, 0, czclk});
    for (divided& d : clocks_) {
        d.was = d.wanted;
        sideband_.set_iosf(port, d.reg, d.wanted | d.wanted << cck_status_shift);
    }
    const cck_level_field& f = chv_ ? cck_chv_level : cck_vlv_level;
    // On CHERRYVIEW the level is the divider itself, 9 for 320 MHz; on VALLEYVIEW it is a level
    // number.
    level_wanted_ = level_shown_ = chv_ ? cd : 2;
    u32 punit = sideband_.iosf(cck_punit_port, cck_punit_dspfreq) & ~(f.mask << f.request_shift | f.mask << f.grant_shift);
    sideband_.set_iosf(cck_punit_port, cck_punit_dspfreq,
                       punit | level_wanted_ << f.request_shift | level_shown_ << f.grant_shift);

    sideband_.on_iosf_write(port, [this](u32 reg, u32 value) { cck_written(reg, value); });
    sideband_.on_iosf_read(port, [this](u32 reg) {
        if (divided* d = find(reg)) {
            u32 v = sideband_.iosf(port, reg) & ~(cck_request_mask << cck_status_shift);
            sideband_.set_iosf(port, reg, v | shown(*d, m_.now_ns()) << cck_status_shift);
        }
    });
    sideband_.on_iosf_write(cck_punit_port, [this](u32 reg, u32 value) {
        if (reg == cck_punit_dspfreq)
            punit_written(value);
    });
    sideband_.on_iosf_read(cck_punit_port, [this](u32 reg) {
        if (reg != cck_punit_dspfreq)
            return;
        const cck_level_field& f = chv_ ? cck_chv_level : cck_vlv_level;
        u32 v = sideband_.iosf(cck_punit_port, reg) & ~(f.mask << f.grant_shift);
        sideband_.set_iosf(cck_punit_port, reg, v | level_shown_ << f.grant_shift);
    });

    regs.add({.offset = cck_czclk_ratio, .writable = ~cck_ratio_busy, .name = "CZCLK_CDCLK_FREQ_RATIO"});
}

vlv_cck::~vlv_cck()
{
    // The pending callback uses this object, so it must not outlive it.
    if (level_event_)
        m_.cancel_event(level_event_);
}

vlv_cck::divided* vlv_cck::find(u32 reg)
{
    for (divided& d : clocks_)
        if (d.reg == reg)
            return &d;
    return nullptr;
}

u32 vlv_cck::shown(const divided& d, u64 now) const { return now >= d.at ? d.wanted : d.was; }

u32 vlv_cck::clock_khz(u32 reg)
{
    divided* d = find(reg);
    if (!d)
        return 0;
    // The GPLL reference follows the CZ clock as it shows now: on VALLEYVIEW 2 x 200000 / 16 gives
    // 25000 kHz. The recursion ends there, as the CZ clock's own reference is 0.
    u64 ref = d->reference ? clock_khz(d->reference) : hpll_khz;
    u32 n = shown(*d, m_.now_ns()) + 1;
    return static_cast<u32>((2 * ref + n / 2) / n);
}

void vlv_cck::cck_written(u32 reg, u32 value)
{
    divided* d = find(reg);
    if (!d || stalled_)
        return;
    u32 want = value & cck_request_mask;
    // Repeating the pending request must not restart its delay.
    if (want == d->wanted)
        return;
    u64 now = m_.now_ns();
    // Taken before `wanted` and `at` change, because shown() reads both; a request made during a
    // change keeps showing the older divider.
    d->was = shown(*d, now);
    d->wanted = want;
    d->at = now + delay_ns_;
}

// The CD clock takes the granted level's divider (request and status), as
// the power unit sets it.
void vlv_cck::set_cdclk_divider(u32 divider)
{
    divided* d = find(cdclk);
    // No second delay: the grant's event has already waited it out.
    d->was = d->wanted = divider;
    d->at = 0;
    u32 v = sideband_.iosf(port, cdclk) & ~(cck_request_mask | cck_request_mask << cck_status_shift);
    sideband_.set_iosf(port, cdclk, v | divider | divider << cck_status_shift);
}

void vlv_cck::punit_written(u32 value)
{
    const cck_level_field& f = chv_ ? cck_chv_level : cck_vlv_level;
    u32 want = value >> f.request_shift & f.mask;
    // Writes that only touch other bits of 0x36 leave a pending grant alone.
    if (stalled_ || want == level_wanted_)
        return;
    level_wanted_ = want;
    // A newer request replaces the pending one, so at most one grant is under way.
    if (level_event_)
        m_.cancel_event(level_event_);
    level_event_ = m_.schedule_in(delay_ns_, [this] {
        // Cleared first, so that nothing later cancels an event that has already fired.
        level_event_ = 0;
        level_shown_ = level_wanted_;
        set_cdclk_divider(chv_ ? level_shown_ : cck_vlv_level_divider(level_shown_));
    });
}

}  // namespace sim::gpu
