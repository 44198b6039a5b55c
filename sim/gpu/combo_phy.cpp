/*
 * Models each combo PHY as a set of plain registers and derives its state from their contents
 * whenever it is asked. The constructor declares the registers and hooks their writes, so that the
 * listener set with on_change hears of each one. fault() checks the compensation step by step, and
 * driving_lanes() builds on it, looking at single lanes only when there is no fault.
 * firmware_init() writes the values those two look for, starting with the PHY that supplies the
 * reference current. No result is cached, so a new condition in the checks needs its counterpart
 * in firmware_init().
 */
#include "combo_phy.h"

#include "display_regs.h"

#include <cstdio>

namespace sim::gpu {

using namespace dreg;

namespace {

// Common lane and compensation registers, from the PHY's base.
constexpr u32 cl_dw5 = 0x14;
constexpr u32 cl_power_down_enable = 1u << 4;
constexpr u32 cl_sus_clock = 0x3;
constexpr u32 cl_dw10 = 0x28;
constexpr u32 lane_power_down_shift = 4;   // bits 7:4, one per lane
constexpr u32 comp_dw0 = 0x100;
constexpr u32 comp_init = 1u << 31;
constexpr u32 comp_dw1 = 0x104;
// Only bits 23:16 and 7:0 belong to the reference value; the check ignores the others and the
// set-up preserves them.
constexpr u32 comp_dw1_mask = 0x00ff00ff;
constexpr u32 comp_dw8 = 0x120;
constexpr u32 irefgen = 1u << 24;
constexpr u32 comp_dw9 = 0x124;
constexpr u32 comp_dw10 = 0x128;
constexpr u32 process_shift = 24;
constexpr u32 process_mask = 0x1f;
// PHY control: the compensation's power-down.
constexpr u32 phy_misc = 0x64c00;           // + 4 x PHY
constexpr u32 phy_misc_comp_off = 1u << 23;

// Lane registers: lane n at base + 0x800 + 0x100 x n, all four lanes at
// once through base + 0x600.
constexpr u32 lane_first = 0x800, lane_stride = 0x100, group = 0x600;
constexpr u32 lanes = 4;
constexpr u32 pcs_dw1 = 0x04;
// The continuous mode sets both bits of the field, which is why firmware_init() can OR it in
// without clearing the field first.
constexpr u32 dcc_mode_mask = 0x3u << 20, dcc_mode_continuous = 0x3u << 20;
constexpr u32 tx_dw2 = 0x88;
// The swing select is split, its top bit in bit 15 and its low three in bits 13:11: 0xa becomes
// 0x8000 | 0x1000.
constexpr u32 swing_select_mask = 1u << 15 | 0x7u << 11;
constexpr u32 rcomp_scalar_mask = 0xff;
constexpr u32 tx_dw4 = 0x90;
constexpr u32 tx_dw5 = 0x94;
constexpr u32 tx_load = 1u << 31;
constexpr u32 tx_dw7 = 0x9c;
constexpr u32 n_scalar_mask = 0x7fu << 24;
constexpr u32 tx_dw8 = 0xa0;
constexpr u32 odcc_mask = 0x7u << 29, odcc_div_sel = 0x5u << 29;
// declare() walks this table and the names below with one index, so both need the same order and
// length.
constexpr u32 lane_regs[] = {pcs_dw1, tx_dw2, tx_dw4, tx_dw5, tx_dw7, tx_dw8};
constexpr const char* lane_names[] = {"PORT_PCS_DW1", "PORT_TX_DW2", "PORT_TX_DW4",
                                      "PORT_TX_DW5",  "PORT_TX_DW7", "PORT_TX_DW8"};

// The reference values a process needs, by its selector (an unknown
// selector calibrates as process 0).
struct reference_set {
    u32 selector, dw1, dw9, dw10;
};
constexpr reference_set references[] = {
    {0x00, 0x00000000, 0x62ab67bb, 0x51914f96}, {0x01, 0x00000000, 0x86e172c7, 0x77ca5eab},
    {0x02, 0x00000000, 0x98fa82dd, 0x89e46dc1}, {0x05, 0x00000000, 0x93f87fe1, 0x8ae871c5},
    {0x06, 0x00440000, 0x9a00ab25, 0x8ae38ff1},
};

const reference_set& reference_for(u32 selector)
{
    for (const reference_set& r : references)
        if (r.selector == selector)
            return r;
    // The fallback relies on process 0 staying the first entry of the table.
    return references[0];
}

char letter(u32 phy) { return static_cast<char>('A' + phy); }

}  // namespace

combo_phys::combo_phys(regfile& regs, const platform& p, const display_layout& l) : regs_(regs), p_(p), l_(l)
{
    // Bounded by the base table as well as the layout's count, since base() indexes the table
    // unchecked.
    for (u32 phy = 0; phy < l_.combo_phys && phy < std::size(combo_phy_bases); phy++)
        declare(phy);
}

u32 combo_phys::base(u32 phy) const { return combo_phy_bases[phy]; }

// The PHY control register: on PHY A only on ALDERLAKE_S, on A and B on
// JASPERLAKE, ELKHARTLAKE and ROCKETLAKE, on every combo PHY elsewhere.
bool combo_phys::has_control(u32 phy) const
{
    switch (p_.kind) {
    case platform_kind::alderlake_s:
        return phy == 0;
    case platform_kind::jasperlake:
    case platform_kind::elkhartlake:
    case platform_kind::rocketlake:
        return phy <= 1;
    default:
        return true;
    }
}

// PHY A drives its neighbours' reference current; so do D on ALDERLAKE_S
// and C on ROCKETLAKE.
bool combo_phys::master(u32 phy) const
{
    if (phy == 0)
        return true;
    return (p_.kind == platform_kind::alderlake_s && phy == 3) || (p_.kind == platform_kind::rocketlake && phy == 2);
}

// The master whose reference current a PHY takes: itself, or the nearest
// master below it.
int combo_phys::reference_source(u32 phy) const
{
    // On ROCKETLAKE, B finds A and D finds C; on ALDERLAKE_S, B and C both find A, while D finds
    // itself.
    for (int m = static_cast<int>(phy); m >= 0; m--)
        if (master(static_cast<u32>(m)))
            return m;
    return 0;
}

void combo_phys::declare(u32 phy)
{
    u32 b = base(phy);
    auto watch = [this, phy](u32 offset) { regs_.on_write(offset, [this, phy](u32, u32, u32) { changed(phy); }); };
    // Not writable, so a driver's write cannot change the process selector that the reference
    // values are checked against.
    regs_.add({.offset = b + combo_comp_dw3, .writable = 0, .name = "PORT_COMP_DW3"});
    const named_reg common[] = {{cl_dw5, "PORT_CL_DW5"},     {cl_dw10, "PORT_CL_DW10"}, {comp_dw0, "PORT_COMP_DW0"},
                                {comp_dw1, "PORT_COMP_DW1"}, {comp_dw8, "PORT_COMP_DW8"}, {comp_dw9, "PORT_COMP_DW9"},
                                {comp_dw10, "PORT_COMP_DW10"}};
    for (const named_reg& r : common) {
        regs_.add({.offset = b + r.offset, .name = r.name});
        watch(b + r.offset);
    }
    // A PHY without the register gets none declared, so other code must ask has_control() before
    // it touches PHY_MISC.
    if (has_control(phy)) {
        regs_.add({.offset = phy_misc + 4 * phy, .reset = phy_misc_comp_off, .name = "PHY_MISC"});
        watch(phy_misc + 4 * phy);
    }
    for (size_t i = 0; i < std::size(lane_regs); i++) {
        u32 dw = lane_regs[i];
        for (u32 lane = 0; lane < lanes; lane++) {
            regs_.add({.offset = b + lane_first + lane_stride * lane + dw, .name = lane_names[i]});
            watch(b + lane_first + lane_stride * lane + dw);
        }
        regs_.add({.offset = b + group + dw, .name = "PORT_GRP"});
        // Copies the written value to the four lane registers, which are what driving_lanes()
        // reads, and reports the change once, after all of them hold it.
        regs_.on_write(b + group + dw, [this, b, dw, phy](u32, u32, u32 written) {
            for (u32 lane = 0; lane < lanes; lane++)
                regs_.set(b + lane_first + lane_stride * lane + dw, written);
            changed(phy);
        });
    }
}

// Returns the first condition that fails, in the order of the checks, so a PHY with several things
// missing names only the earliest.
std::string combo_phys::fault(u32 phy)
{
    if (phy >= l_.combo_phys)
        return "no combo PHY";
    u32 b = base(phy);
    char text[128];
    if (has_control(phy) && (regs_.get(phy_misc + 4 * phy) & phy_misc_comp_off)) {
        std::snprintf(text, sizeof text, "combo PHY %c: its compensation is powered down", letter(phy));
        return text;
    }
    if (!(regs_.get(b + comp_dw0) & comp_init)) {
        std::snprintf(text, sizeof text, "combo PHY %c: its compensation was never started", letter(phy));
        return text;
    }
    // The selector is bits 28:24 of DW3: 0x06000000 picks set 0x06, which wants 0x00440000 in DW1.
    const reference_set& want = reference_for((regs_.get(b + combo_comp_dw3) >> process_shift) & process_mask);
    // Four of the five sets want 0 in DW1, which a register never written may also hold, so DW9
    // and DW10 carry most of the check.
    if ((regs_.get(b + comp_dw1) & comp_dw1_mask) != want.dw1 || regs_.get(b + comp_dw9) != want.dw9 ||
        regs_.get(b + comp_dw10) != want.dw10) {
        std::snprintf(text, sizeof text, "combo PHY %c: its reference values do not match its process", letter(phy));
        return text;
    }
    // For a PHY that is its own master this tests its own register. Only the current's enable bit
    // of the source is looked at, not the rest of its compensation.
    u32 source = static_cast<u32>(reference_source(phy));
    if (!(regs_.get(base(source) + comp_dw8) & irefgen)) {
        std::snprintf(text, sizeof text, "combo PHY %c: PHY %c does not drive the reference current", letter(phy),
                      letter(source));
        return text;
    }
    if (!(regs_.get(b + cl_dw5) & cl_power_down_enable)) {
        std::snprintf(text, sizeof text, "combo PHY %c: its common lane is not set up", letter(phy));
        return text;
    }
    return {};
}

// Gives a bit per lane, and 0 for the whole PHY as long as fault() reports anything.
u32 combo_phys::driving_lanes(u32 phy)
{
    if (!fault(phy).empty())
        return 0;
    u32 b = base(phy);
    // A set bit means the lane is off: 0xc here removes lanes 2 and 3 and leaves at most 0x3.
    u32 down = (regs_.get(b + cl_dw10) >> lane_power_down_shift) & 0xf;
    u32 mask = 0;
    for (u32 lane = 0; lane < lanes; lane++) {
        u32 at = b + lane_first + lane_stride * lane;
        // The load bit alone is not enough: the N scalar, swing select and rcomp scalar must each
        // be nonzero as well.
        bool loaded = (regs_.get(at + tx_dw5) & tx_load) && (regs_.get(at + tx_dw7) & n_scalar_mask) &&
                      (regs_.get(at + tx_dw2) & swing_select_mask) && (regs_.get(at + tx_dw2) & rcomp_scalar_mask);
        // From display version 12 the duty-cycle correction needs its clock.
        bool dcc = l_.display_ver < 12 || ((regs_.get(at + tx_dw8) & odcc_mask) == odcc_div_sel &&
                                           (regs_.get(at + pcs_dw1) & dcc_mode_mask) == dcc_mode_continuous);
        if (!(down & (1u << lane)) && loaded && dcc)
            mask |= 1u << lane;
    }
    return mask;
}

void combo_phys::firmware_init(u32 phy)
{
    if (phy >= l_.combo_phys)
        return;
    // Runs once for the PHY that supplies the reference current and once for the requested one, or
    // a single time when they are the same. For D on ROCKETLAKE it sets up C, then D. The supplier
    // gets its compensation and common lane only; the drive settings below go to the requested PHY
    // alone.
    for (u32 p = static_cast<u32>(reference_source(phy));; p = phy) {
        u32 b = base(p);
        const reference_set& r = reference_for((regs_.get(b + combo_comp_dw3) >> process_shift) & process_mask);
        if (has_control(p))
            regs_.set(phy_misc + 4 * p, regs_.get(phy_misc + 4 * p) & ~phy_misc_comp_off);
        regs_.set(b + comp_dw1, (regs_.get(b + comp_dw1) & ~comp_dw1_mask) | r.dw1);
        regs_.set(b + comp_dw9, r.dw9);
        regs_.set(b + comp_dw10, r.dw10);
        if (master(p))
            regs_.set(b + comp_dw8, regs_.get(b + comp_dw8) | irefgen);
        // Set after the reference values and the current's enable, so the compensation has both by
        // the time it is started.
        regs_.set(b + comp_dw0, regs_.get(b + comp_dw0) | comp_init);
        regs_.set(b + cl_dw5, regs_.get(b + cl_dw5) | cl_power_down_enable | cl_sus_clock);
        if (p == phy)
            break;
    }
    // Drive settings of the lowest level on every lane: swing select 0xa,
    // N scalar 0x35, full cursor coefficient.
    u32 b = base(phy);
    for (u32 lane = 0; lane < lanes; lane++) {
        u32 at = b + lane_first + lane_stride * lane;
        // The same version test as in driving_lanes(), which would otherwise count none of these
        // lanes.
        if (l_.display_ver >= 12) {
            regs_.set(at + tx_dw8, (regs_.get(at + tx_dw8) & ~odcc_mask) | odcc_div_sel);
            regs_.set(at + pcs_dw1, regs_.get(at + pcs_dw1) | dcc_mode_continuous);
        }
        regs_.set(at + tx_dw2, 1u << 15 | 0x2u << 11 | 0x98);
        regs_.set(at + tx_dw4, 0x3f);
        regs_.set(at + tx_dw7, 0x35u << 24);
        // The load bit goes in last, once the swing and scalars it loads are in place.
        regs_.set(at + tx_dw5, tx_load | 1u << 29 | 2u << 18 | 6u << 3);
    }
    // Powers up all four lanes whatever the port's width, so driving_lanes() then gives 0xf.
    regs_.set(b + cl_dw10, regs_.get(b + cl_dw10) & ~(0xfu << lane_power_down_shift));
}

}  // namespace sim::gpu
