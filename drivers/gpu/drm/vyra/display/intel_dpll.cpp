// Pipe clocks: the limit tables and divider searches of the PLLs before
// DDI, the compute-clock hooks per platform and the PLL words they fill.
#include "drivers/gpu/drm/vyra/display/intel_dpll.h"

#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_lvds.h"
#include "drivers/gpu/drm/vyra/display/intel_snps_phy.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/printk.h>

namespace vmod {

// ---------------------------------------------------------------------------
// Limits: dot, vco, n, m, m1, m2, p, p1, then p2 {dot limit, slow, fast}.

const dpll_limit intel_limits_i8xx_dac = {
    {25000, 350000}, {908000, 1512000}, {2, 16}, {96, 140}, {18, 26}, {6, 16}, {4, 128}, {2, 33}, {165000, 4, 2}};
// Both P2 values are 4, so a DVO output gets P2 4 whatever the target; otherwise the ranges equal
// the DAC's.
const dpll_limit intel_limits_i8xx_dvo = {
    {25000, 350000}, {908000, 1512000}, {2, 16}, {96, 140}, {18, 26}, {6, 16}, {4, 128}, {2, 33}, {165000, 4, 4}};
const dpll_limit intel_limits_i8xx_lvds = {
    {25000, 350000}, {908000, 1512000}, {2, 16}, {96, 140}, {18, 26}, {6, 16}, {4, 128}, {1, 6}, {165000, 14, 7}};
// All clocks in these tables are in kHz. The n, m1 and m2 of the GMCH tables are register values,
// to which i9xx_calc_dpll_params adds 2, whereas the m and p ranges bound the effective products.
const dpll_limit intel_limits_i9xx_sdvo = {
    {20000, 400000}, {1400000, 2800000}, {1, 6}, {70, 120}, {8, 18}, {3, 7}, {5, 80}, {1, 8}, {200000, 10, 5}};
const dpll_limit intel_limits_i9xx_lvds = {
    {20000, 400000}, {1400000, 2800000}, {1, 6}, {70, 120}, {8, 18}, {3, 7}, {7, 98}, {1, 8}, {112000, 14, 7}};
const dpll_limit intel_limits_g4x_sdvo = {
    {25000, 270000}, {1750000, 3500000}, {1, 4}, {104, 138}, {17, 23}, {5, 11}, {10, 30}, {1, 3}, {270000, 10, 10}};
const dpll_limit intel_limits_g4x_hdmi = {
    {22000, 400000}, {1750000, 3500000}, {1, 4}, {104, 138}, {16, 23}, {5, 11}, {5, 80}, {1, 8}, {165000, 10, 5}};
// The table is itself picked by link width, so slow and fast hold the same P2: whichever
// i9xx_pick_p2 returns, a single link gets 14 and, in the next table, a dual link 7.
const dpll_limit intel_limits_g4x_single_channel_lvds = {
    {20000, 115000}, {1750000, 3500000}, {1, 3}, {104, 138}, {17, 23}, {5, 11}, {28, 112}, {2, 8}, {0, 14, 14}};
const dpll_limit intel_limits_g4x_dual_channel_lvds = {
    {80000, 224000}, {1750000, 3500000}, {1, 3}, {104, 138}, {17, 23}, {5, 11}, {14, 42}, {2, 6}, {0, 7, 7}};
// PINEVIEW has no m1, so its range is the single value 0 and the m1 loop of the search runs once.
// m is m2 + 2, which is why m2 from 0 to 254 pairs with m from 2 to 256.
const dpll_limit pnv_limits_sdvo = {
    {20000, 400000}, {1700000, 3500000}, {3, 6}, {2, 256}, {0, 0}, {0, 254}, {5, 80}, {1, 8}, {200000, 10, 5}};
const dpll_limit pnv_limits_lvds = {
    {20000, 400000}, {1700000, 3500000}, {3, 6}, {2, 256}, {0, 0}, {0, 254}, {7, 112}, {1, 8}, {112000, 14, 14}};
const dpll_limit ilk_limits_dac = {
    {25000, 350000}, {1760000, 3510000}, {1, 5}, {79, 127}, {12, 22}, {5, 9}, {5, 80}, {1, 8}, {225000, 10, 5}};
const dpll_limit ilk_limits_single_lvds = {
    {25000, 350000}, {1760000, 3510000}, {1, 3}, {79, 118}, {12, 22}, {5, 9}, {28, 112}, {2, 8}, {225000, 14, 14}};
const dpll_limit ilk_limits_dual_lvds = {
    {25000, 350000}, {1760000, 3510000}, {1, 3}, {79, 127}, {12, 22}, {5, 9}, {14, 56}, {2, 8}, {225000, 7, 7}};
// For an LVDS spread reference of exactly 100 MHz; ilk_compute_clock falls back to the tables
// above for any other reference.
const dpll_limit ilk_limits_single_lvds_100m = {
    {25000, 350000}, {1760000, 3510000}, {1, 2}, {79, 126}, {12, 22}, {5, 9}, {28, 112}, {2, 8}, {225000, 14, 14}};
const dpll_limit ilk_limits_dual_lvds_100m = {
    {25000, 350000}, {1760000, 3510000}, {1, 3}, {79, 126}, {12, 22}, {5, 9}, {14, 42}, {2, 6}, {225000, 7, 7}};
// The dot range is the fast clock, so 125000 to 1350000 means pixel clocks of 25 to 270 MHz. The
// {0, 0} ranges of m and p would reject every real candidate if they were checked; dpll_rules_of
// turns that check off for the LP platforms. The two P2 values are the ends of a walk, not a
// choice between two.
const dpll_limit intel_limits_vlv = {
    {125000, 1350000}, {4000000, 6000000}, {1, 7}, {0, 0}, {2, 3}, {11, 156}, {0, 0}, {2, 3}, {0, 2, 20}};
// m2 is fixed point with 22 fraction bits, so its bounds are the integers 24 and 175 shifted up;
// 175 << 22 is 734003200 and still fits 32 signed bits. m1 and n are single values.
const dpll_limit intel_limits_chv = {
    {125000, 2700000}, {4800000, 6480000}, {1, 1}, {0, 0}, {2, 2}, {24 << 22, 175 << 22}, {0, 0}, {2, 4}, {0, 1, 14}};
// The dot range does not constrain anything, as its maximum is the largest s32; the VCO range and
// the dividers do the limiting. 255 << 22 still fits an s32.
const dpll_limit intel_limits_bxt = {
    {0, 2147483647}, {4800000, 6700000}, {1, 1}, {0, 0}, {2, 2}, {2 << 22, 255 << 22}, {0, 0}, {2, 4}, {0, 1, 20}};

namespace {

// Division to the nearest integer, halves away from zero (all operands
// here are positive). The searches' values fit 32 bits, whose division is
// the cheaper.
s64 dpll_div_closest(s64 n, s64 d)
{
    // Adding half the divisor turns truncation into rounding: 7 / 2 gives (7 + 1) / 2 = 4. The
    // test below is on the sum rather than on n, since the sum is what gets narrowed.
    const s64 rounded = n + d / 2;
    if (rounded <= 0x7fffffff && d <= 0x7fffffff)
        return static_cast<s32>(rounded) / static_cast<s32>(d);
    return rounded / d;
}
// The unsigned 64-bit variant for CHERRYVIEW, whose numerators carry 22 fraction bits: 100000
// times an m of 54 << 22 is far beyond 32 bits, so a narrow path would gain nothing.
u64 dpll_div_closest_u64(u64 n, u64 d) { return (n + d / 2) / d; }

constexpr int vlv_chv_refclk = 100000;
// VALLEYVIEW and CHERRYVIEW count the fast clock, five times the pixel
// clock.
constexpr int vlv_fast_clock_ratio = 5;

}  // namespace

// ---------------------------------------------------------------------------
// Divider arithmetic.

int i9xx_calc_dpll_params(int refclk, dpll_dividers* clock)
{
    // The dividers here are register values, each 2 less than the effective one. With refclk
    // 96000, m1 12, m2 8, n 2, p1 2 and p2 10: m is 5 * 14 + 10 = 80, the VCO 96000 * 80 / 4 =
    // 1920000, p is 20 and the dot clock 96000.
    clock->m = 5 * (clock->m1 + 2) + (clock->m2 + 2);
    clock->p = clock->p1 * clock->p2;
    // Keeps a zero divisor out of the divisions below. On this path m and p are already updated,
    // but vco and dot keep their earlier values, so a caller must go by the returned 0.
    if (WARN(clock->n + 2 == 0 || clock->p == 0, "WARN_ON(clock->n + 2 == 0 || clock->p == 0)\n"))
        return 0;
    clock->vco = static_cast<s32>(dpll_div_closest(static_cast<s64>(refclk) * clock->m, clock->n + 2));
    clock->dot = static_cast<s32>(dpll_div_closest(clock->vco, clock->p));
    return clock->dot;
}

int pnv_calc_dpll_params(int refclk, dpll_dividers* clock)
{
    // m1 takes no part, and n is the effective divider, without the + 2 of i9xx. With refclk
    // 96000, m2 58, n 3 and p 20: m is 60, the VCO 1920000 and the dot clock 96000.
    clock->m = clock->m2 + 2;
    clock->p = clock->p1 * clock->p2;
    if (WARN(clock->n == 0 || clock->p == 0, "WARN_ON(clock->n == 0 || clock->p == 0)\n"))
        return 0;
    clock->vco = static_cast<s32>(dpll_div_closest(static_cast<s64>(refclk) * clock->m, clock->n));
    clock->dot = static_cast<s32>(dpll_div_closest(clock->vco, clock->p));
    return clock->dot;
}

// dot is left as the fast clock while the return value is the pixel clock. With n 1, m1 2, m2 27
// and p 4: the VCO is 5400000, dot 1350000 and the result 270000. Comparing dot with a pixel clock
// would therefore be off by a factor of five.
int vlv_calc_dpll_params(int refclk, dpll_dividers* clock)
{
    clock->m = clock->m1 * clock->m2;
    clock->p = clock->p1 * clock->p2;
    if (WARN(clock->n == 0 || clock->p == 0, "WARN_ON(clock->n == 0 || clock->p == 0)\n"))
        return 0;
    clock->vco = static_cast<s32>(dpll_div_closest(static_cast<s64>(refclk) * clock->m, clock->n));
    clock->dot = static_cast<s32>(dpll_div_closest(clock->vco, clock->p));
    return clock->dot / vlv_fast_clock_ratio;
}

int chv_calc_dpll_params(int refclk, dpll_dividers* clock)
{
    // m2 carries 22 fraction bits, so m does too.
    const u64 m = static_cast<u64>(clock->m1) * static_cast<u64>(clock->m2);
    // m is kept as an s32, so m1 * m2 must not exceed 0x7fffffff; chv_search_dividers skips
    // candidates beyond that before calling.
    clock->m = static_cast<s32>(m);
    clock->p = clock->p1 * clock->p2;
    if (WARN(clock->n == 0 || clock->p == 0, "WARN_ON(clock->n == 0 || clock->p == 0)\n"))
        return 0;
    // Shifting n up by 22 cancels the fraction bits of m. With m1 2 and m2 27 << 22, n 1 and p 2:
    // the VCO is 100000 * 54 = 5400000, dot 2700000 and the returned pixel clock 540000.
    clock->vco = static_cast<s32>(
        dpll_div_closest_u64(static_cast<u64>(refclk) * m, static_cast<u64>(clock->n) << 22));
    clock->dot = static_cast<s32>(dpll_div_closest(clock->vco, clock->p));
    return clock->dot / vlv_fast_clock_ratio;
}

// ---------------------------------------------------------------------------
// Validity and P2.

namespace {

// Both ends count as valid, so a {x, x} range admits exactly x.
bool dpll_in_range(const dpll_range& r, s32 v) { return v >= r.min && v <= r.max; }

vyra_device* dpll_state_device(const crtc_state* state) { return crtc_device(crtc_of_state(state)); }

}  // namespace

namespace {

// The platform's validity rules, looked up once per search.
struct dpll_valid_rules {
    bool m1_above_m2;  // all but PINEVIEW and the LP platforms
    bool check_p_m;    // all but the LP platforms
};

// PINEVIEW is exempt from m1 > m2 because its m1 is fixed at 0. The LP platforms are exempt from
// both rules: their m1 is 2 or 3 against a much larger m2, and their tables give no m or p range.
dpll_valid_rules dpll_rules_of(const vyra_device* dev)
{
    const bool is_lp = INTEL_INFO(dev)->is_lp;
    return {!IS_PLATFORM(dev, INTEL_PINEVIEW) && !is_lp, !is_lp};
}

// Judges p, m, vco and dot as they stand in clock, so one of the calc functions must have filled
// them for these very dividers. The rules only switch off checks; the dividers, VCO and dot clock
// are tested on every platform. Equal m1 and m2 fail the m1_above_m2 rule.
bool dpll_valid_by(const dpll_valid_rules& rules, const dpll_limit* limit, const dpll_dividers* clock)
{
    if (!dpll_in_range(limit->n, clock->n) || !dpll_in_range(limit->p1, clock->p1) ||
        !dpll_in_range(limit->m2, clock->m2) || !dpll_in_range(limit->m1, clock->m1))
        return false;
    if (rules.m1_above_m2 && clock->m1 <= clock->m2)
        return false;
    if (rules.check_p_m && (!dpll_in_range(limit->p, clock->p) || !dpll_in_range(limit->m, clock->m)))
        return false;
    return dpll_in_range(limit->vco, clock->vco) && dpll_in_range(limit->dot, clock->dot);
}

}  // namespace

// For a single set of dividers; the searches use dpll_valid_by directly so as not to look up the
// platform for each candidate.
bool intel_dpll_dividers_valid(const vyra_device* dev, const dpll_limit* limit, const dpll_dividers* clock)
{
    return dpll_valid_by(dpll_rules_of(dev), limit, clock);
}

// LVDS follows the link width alone and ignores the target. Other outputs switch at the dot limit,
// which itself counts as fast: with intel_limits_i9xx_sdvo, 199999 gives P2 10 and 200000 gives 5.
// The GMCH and G4X searches fix P2 here once and do not loop over it.
int i9xx_pick_p2(const dpll_limit* limit, const crtc_state* state, int target)
{
    if (intel_crtc_has_type(state, INTEL_OUTPUT_LVDS))
        return intel_lvds_dual_link_in_use(dpll_state_device(state)) ? limit->p2.p2_fast : limit->p2.p2_slow;
    return target >= limit->p2.dot_limit ? limit->p2.p2_fast : limit->p2.p2_slow;
}

// ---------------------------------------------------------------------------
// Searches.

namespace {

s32 dpll_abs(s32 v) { return v < 0 ? -v : v; }

// PINEVIEW and the others before G4X: every m1, m2, n and p1 in order,
// the strictly closest wins. i9xx only tries m2 below m1.
template <int (*Calc)(int, dpll_dividers*)>
bool gmch_search_dividers(const dpll_limit* limit, const crtc_state* state, int target, int refclk,
                          dpll_dividers* best, bool m2_below_m1)
{
    const dpll_valid_rules rules = dpll_rules_of(dpll_state_device(state));
    *best = {};
    dpll_dividers clock = {};
    clock.p2 = i9xx_pick_p2(limit, state, target);
    // Starting at the target makes a candidate count only when its error is smaller than the
    // target itself. As each accepted candidate lowers err, the comparison at the end also tells
    // whether one was found.
    s32 err = target;
    for (clock.m1 = limit->m1.min; clock.m1 <= limit->m1.max; clock.m1++) {
        for (clock.m2 = limit->m2.min; clock.m2 <= limit->m2.max; clock.m2++) {
            // m2 rises, so once it reaches m1 the remaining values would fail too.
            if (m2_below_m1 && clock.m2 >= clock.m1)
                break;
            for (clock.n = limit->n.min; clock.n <= limit->n.max; clock.n++) {
                for (clock.p1 = limit->p1.min; clock.p1 <= limit->p1.max; clock.p1++) {
                    // The result goes unused, as the validity test and the error below read the
                    // fields written into clock.
                    Calc(refclk, &clock);
                    if (!dpll_valid_by(rules, limit, &clock))
                        continue;
                    s32 this_err = dpll_abs(clock.dot - target);
                    // Strictly smaller, so among equally close candidates the first one met stays:
                    // the one with the lowest m1, then m2, n and p1.
                    if (this_err < err) {
                        *best = clock;
                        err = this_err;
                    }
                }
            }
        }
    }
    // On false, best is all zero, because it is cleared up front and written only when err drops.
    return err != target;
}

}  // namespace

bool pnv_search_dividers(const dpll_limit* limit, const crtc_state* state, int target, int refclk,
                         dpll_dividers* best)
{
    // The m2-below-m1 cut must stay off: with m1 fixed at 0 it would end the m2 loop before its
    // first candidate.
    return gmch_search_dividers<pnv_calc_dpll_params>(limit, state, target, refclk, best, false);
}

bool i9xx_search_dividers(const dpll_limit* limit, const crtc_state* state, int target, int refclk,
                          dpll_dividers* best)
{
    return gmch_search_dividers<i9xx_calc_dpll_params>(limit, state, target, refclk, best, true);
}

// Fails rather than settling for a poor match, unlike the GMCH search: a candidate must come
// within the starting error. For a target of 100000 that is 390 + 195 = 585 kHz. It also serves
// the PCH platforms through ilk_compute_clock.
bool g4x_search_dividers(const dpll_limit* limit, const crtc_state* state, int target, int refclk,
                         dpll_dividers* best)
{
    const dpll_valid_rules rules = dpll_rules_of(dpll_state_device(state));
    *best = {};
    dpll_dividers clock = {};
    clock.p2 = i9xx_pick_p2(limit, state, target);
    // Within about 0.58% of the target at most.
    s32 err_most = (target >> 8) + (target >> 9);
    s32 max_n = limit->n.max;
    bool found = false;
    // A smaller n is preferred: once one fits, larger ones are not tried.
    for (clock.n = limit->n.min; clock.n <= max_n; clock.n++) {
        // m1, m2 and p1 run from high to low, and a tie does not replace the best, so of equally
        // close candidates the one with the larger m1, then m2, then p1 is kept.
        for (clock.m1 = limit->m1.max; clock.m1 >= limit->m1.min; clock.m1--) {
            for (clock.m2 = limit->m2.max; clock.m2 >= limit->m2.min; clock.m2--) {
                for (clock.p1 = limit->p1.max; clock.p1 >= limit->p1.min; clock.p1--) {
                    i9xx_calc_dpll_params(refclk, &clock);
                    if (!dpll_valid_by(rules, limit, &clock))
                        continue;
                    s32 this_err = dpll_abs(clock.dot - target);
                    if (this_err < err_most) {
                        *best = clock;
                        err_most = this_err;
                        // Lowering the bound to the current n lets the inner loops finish this n,
                        // where a closer match may still follow, and then ends the outer loop.
                        max_n = clock.n;
                        found = true;
                    }
                }
            }
        }
    }
    return found;
}

// target and calculated->dot must be in the same unit; both searches pass the fast clock. best may
// be all zero at first. The caller copies the candidate on true, while this function keeps
// best_error_ppm in step with that choice.
bool vlv_dividers_better(const vyra_device* dev, int target, const dpll_dividers* calculated,
                         const dpll_dividers* best, u32* best_error_ppm)
{
    // Only the post divider counts here, as m2's fraction bits bring each candidate close to the
    // target. Any candidate beats the zeroed best, and an equal p does not replace it.
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW)) {
        *best_error_ppm = 0;
        return calculated->p > best->p;
    }
    if (vyra_warn_on_once(dev, !target, "drm_WARN_ON_ONCE(!target_freq)"))
        return false;
    const u64 diff = static_cast<u64>(dpll_abs(target - calculated->dot));
    // The multiplication by a million needs the 64 bits: an error of 10000 kHz already gives
    // 10^10.
    const u32 error_ppm = static_cast<u32>(1000000 * diff / static_cast<u64>(target));
    // A close enough candidate with the larger post divider wins.
    if (error_ppm < 100 && calculated->p > best->p) {
        *best_error_ppm = 0;
        return true;
    }
    // An improvement must exceed 10 ppm, which keeps tiny gains from displacing an earlier
    // candidate. Against a best of 150, an error of 139 wins and 140 does not.
    if (error_ppm + 10 < *best_error_ppm) {
        *best_error_ppm = error_ppm;
        return true;
    }
    return false;
}

namespace {

// The post dividers of VALLEYVIEW and CHERRYVIEW: even above 10.
s32 vlv_next_p2(s32 p2) { return p2 > 10 ? p2 - 2 : p2 - 1; }

}  // namespace

// Walks n, p1, p2 and m1 and solves for m2 instead of looping over it. best receives dot as the
// fast clock, five times the target's unit.
bool vlv_search_dividers(const dpll_limit* limit, const crtc_state* state, int target, dpll_dividers* best)
{
    const vyra_device* dev = dpll_state_device(state);
    const dpll_valid_rules rules = dpll_rules_of(dev);
    *best = {};
    dpll_dividers clock = {};
    const s32 fast_target = target * vlv_fast_clock_ratio;
    // The reference divided down must stay at or above 19.2 MHz.
    const s32 max_n = vlv_chv_refclk / 19200;
    // A million ppm is an error as large as the target, so nearly any valid first candidate is an
    // improvement.
    u32 best_error_ppm = 1000000;
    bool found = false;
    // The division above gives 100000 / 19200 = 5, tighter than the 7 that the limit table allows
    // for n.
    for (clock.n = 1; clock.n <= max_n; clock.n++) {
        for (clock.p1 = limit->p1.max; clock.p1 >= limit->p1.min; clock.p1--) {
            // p2_fast and p2_slow serve as upper and lower end here: 20, 18, 16, 14, 12, 10, 9 and
            // so on down to 2. Going from large to small brings up the preferred large post
            // dividers early.
            for (clock.p2 = limit->p2.p2_fast; clock.p2 >= limit->p2.p2_slow; clock.p2 = vlv_next_p2(clock.p2)) {
                // p has to be set before m2 can be solved; vlv_calc_dpll_params later computes the
                // same value again.
                clock.p = clock.p1 * clock.p2;
                for (clock.m1 = limit->m1.min; clock.m1 <= limit->m1.max; clock.m1++) {
                    const s64 num = static_cast<s64>(fast_target) * clock.p * clock.n;
                    // Solves dot = refclk * m1 * m2 / (n * p) for m2, rounded to nearest. For a
                    // target of 148500, the fast clock is 742500; with p 6, n 5 and m1 2, m2 is
                    // 22275000 / 200000 = 111.375, so 111, which gives a VCO of 4440000 and a dot
                    // clock of 740000.
                    clock.m2 = static_cast<s32>(dpll_div_closest(num, static_cast<s64>(vlv_chv_refclk) * clock.m1));
                    vlv_calc_dpll_params(vlv_chv_refclk, &clock);
                    // Rounding m2 does not respect its range or that of the VCO, so each solution
                    // still has to pass the limits.
                    if (!dpll_valid_by(rules, limit, &clock))
                        continue;
                    if (!vlv_dividers_better(dev, fast_target, &clock, best, &best_error_ppm))
                        continue;
                    *best = clock;
                    found = true;
                }
            }
        }
    }
    return found;
}

// Searches p1 and p2 alone, since n and m1 are constants and m2 follows from the rest. Among valid
// candidates the largest p wins, through the CHERRYVIEW branch of vlv_dividers_better.
bool chv_search_dividers(const dpll_limit* limit, const crtc_state* state, int target, dpll_dividers* best)
{
    const vyra_device* dev = dpll_state_device(state);
    const dpll_valid_rules rules = dpll_rules_of(dev);
    *best = {};
    dpll_dividers clock = {};
    // Held in 64 bits because it is multiplied by p and then shifted up by 22 below.
    const u64 fast_target = static_cast<u64>(target) * vlv_fast_clock_ratio;
    u32 best_error_ppm = 1000000;
    bool found = false;
    // Fixed by the hardware: n 1, m1 2; m2 has 22 fraction bits.
    clock.n = 1;
    clock.m1 = 2;
    for (clock.p1 = limit->p1.max; clock.p1 >= limit->p1.min; clock.p1--) {
        for (clock.p2 = limit->p2.p2_fast; clock.p2 >= limit->p2.p2_slow; clock.p2 = vlv_next_p2(clock.p2)) {
            clock.p = clock.p1 * clock.p2;
            // The same equation as for VALLEYVIEW, with the numerator shifted to keep 22 fraction
            // bits. For a target of 540000 and p 2: 2700000 * 2 / 200000 = 27, so m2 is 27 << 22 =
            // 113246208.
            const u64 m2 = dpll_div_closest_u64((fast_target * static_cast<u64>(clock.p) * clock.n) << 22,
                                                static_cast<u64>(vlv_chv_refclk) * clock.m1);
            // Keeps both the cast to s32 and the later m1 * m2 within range. With m1 2 the bound
            // is 1073741823, above the table's largest m2 of 734003200, so no valid candidate is
            // lost.
            if (m2 > static_cast<u64>(0x7fffffff / clock.m1))
                continue;
            clock.m2 = static_cast<s32>(m2);
            chv_calc_dpll_params(vlv_chv_refclk, &clock);
            if (!dpll_valid_by(rules, limit, &clock))
                continue;
            if (!vlv_dividers_better(dev, static_cast<int>(fast_target), &clock, best, &best_error_ppm))
                continue;
            *best = clock;
            found = true;
        }
    }
    return found;
}

// ---------------------------------------------------------------------------
// The LVDS spread choice.

bool intel_panel_use_ssc(const vyra_device* dev)
{
    // A non-negative parameter decides by itself and also overrides the quirk; a negative one
    // leaves the choice to the VBT and the quirk.
    if (dev->params.panel_use_ssc >= 0)
        return dev->params.panel_use_ssc != 0;
    return dev->vbt.lvds_use_ssc && !(dev->quirks & QUIRK_LVDS_SSC_DISABLE);
}

namespace {

bool dpll_lvds_with_ssc(const crtc_state* state)
{
    return intel_crtc_has_type(state, INTEL_OUTPUT_LVDS) && intel_panel_use_ssc(dpll_state_device(state));
}

// The LVDS spread reference when LVDS runs on it, else refclk.
int dpll_lvds_refclk(const crtc_state* state, int refclk)
{
    if (!dpll_lvds_with_ssc(state))
        return refclk;
    // The frequency comes from the VBT, is in kHz like refclk, and replaces the platform's
    // reference for the whole search. The dividers then fit only if the PLL word selects the
    // spread input, which the fill functions decide by the same dpll_lvds_with_ssc test.
    vyra_device* dev = dpll_state_device(state);
    int ssc = dev->vbt.lvds_ssc_freq;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "using SSC reference clock of %d kHz\n", ssc);
    return ssc;
}

// The hardware field holds the multiplier less one, so 1 is stored as 0. A pixel_multiplier of 0
// would wrap around and must not reach this point.
u32 dpll_pixel_multiplier_field(const crtc_state* state) { return state->pixel_multiplier - 1; }

bool dpll_sdvo_like(const crtc_state* state)
{
    return intel_crtc_has_type(state, INTEL_OUTPUT_SDVO) || intel_crtc_has_type(state, INTEL_OUTPUT_HDMI) ||
           intel_crtc_has_dp_encoder(state);
}

// P1 is encoded as a single set bit: 1 gives 0x1, 3 gives 0x4, 8 gives 0x80. p1 must be at least
// 1, or the shift count turns negative.
u32 dpll_p1_one_hot(s32 p1) { return 1u << (p1 - 1); }

}  // namespace

// ---------------------------------------------------------------------------
// PLL words.

void i9xx_fill_fp(crtc_state* state, const dpll_dividers* clock)
{
    u32 fp;
    // PINEVIEW encodes n as a single set bit, so n 3 is written as 8, and it has no m1 field. The
    // others take n, m1 and m2 as the search left them, already reduced by 2.
    if (IS_PLATFORM(dpll_state_device(state), INTEL_PINEVIEW))
        fp = field_prep(FP_N_PINEVIEW_DIV, 1u << clock->n) | field_prep(FP_M2_PINEVIEW_DIV, clock->m2);
    else
        fp = field_prep(FP_N_DIV, clock->n) | field_prep(FP_M1_DIV, clock->m1) | field_prep(FP_M2_DIV, clock->m2);
    // Both divider words get the same value, so it makes no difference to the clock which of them
    // the PLL uses.
    state->dpll_hw_state.fp0 = fp;
    state->dpll_hw_state.fp1 = fp;
}

// Reads state->dpll, so the search or the output must have filled it first. Serves the i9xx,
// PINEVIEW and G4X hooks, and builds the word from zero without reading a register.
void i9xx_fill_dpll_state(crtc_state* state)
{
    vyra_device* dev = dpll_state_device(state);
    const dpll_dividers* clock = &state->dpll;
    i9xx_fill_fp(state, clock);

    u32 dpll = DPLL_VGA_MODE_DIS;
    dpll |= intel_crtc_has_type(state, INTEL_OUTPUT_LVDS) ? DPLLB_MODE_LVDS : DPLLB_MODE_DAC_SERIAL;
    // These platforms carry the pixel multiplier in the control word itself; from display version
    // 4 on it goes into dpll_md at the end of this function.
    if (IS_PLATFORM(dev, INTEL_I945G) || IS_PLATFORM(dev, INTEL_I945GM) || IS_PLATFORM(dev, INTEL_G33) ||
        IS_PLATFORM(dev, INTEL_PINEVIEW))
        dpll |= field_prep(SDVO_MULTIPLIER, dpll_pixel_multiplier_field(state));
    if (dpll_sdvo_like(state))
        dpll |= DPLL_SDVO_HIGH_SPEED;
    if (IS_PLATFORM(dev, INTEL_PINEVIEW))
        dpll |= field_prep(DPLL_FPA01_P1_POST_DIV_PINEVIEW, dpll_p1_one_hot(clock->p1));
    else
        dpll |= field_prep(DPLL_FPA01_P1_POST_DIV, dpll_p1_one_hot(clock->p1));
    // 5 and 7 are the fast P2 values of the serial and LVDS tables. The slow ones, 10 and 14, are
    // expressed by leaving the bit clear.
    if (clock->p2 == 5 || clock->p2 == 7)
        dpll |= DPLL_DAC_SERIAL_P2_CLOCK_DIV_5;
    if (DISPLAY_VER(dev) >= 4)
        dpll |= field_prep(PLL_LOAD_PULSE_PHASE, PLL_LOAD_PULSE_PHASE_DEFAULT);
    // The TV clock takes precedence over the spread reference; with neither, the reference field
    // stays 0.
    if (state->sdvo_tv_clock)
        dpll |= field_prep(PLL_REF_INPUT, PLL_REF_INPUT_TVCLKINBC);
    else if (dpll_lvds_with_ssc(state))
        dpll |= field_prep(PLL_REF_INPUT, PLL_REF_INPUT_SPREADSPECTRUMIN);
    dpll |= DPLL_VCO_ENABLE;
    state->dpll_hw_state.dpll = dpll;
    if (DISPLAY_VER(dev) >= 4)
        state->dpll_hw_state.dpll_md = field_prep(DPLL_MD_UDI_MULTIPLIER, dpll_pixel_multiplier_field(state));
}

namespace {

void i8xx_fill_dpll_state(crtc_state* state)
{
    vyra_device* dev = dpll_state_device(state);
    const dpll_dividers* clock = &state->dpll;
    i9xx_fill_fp(state, clock);

    u32 dpll = DPLL_VGA_MODE_DIS;
    if (intel_crtc_has_type(state, INTEL_OUTPUT_LVDS)) {
        dpll |= field_prep(DPLL_FPA01_P1_POST_DIV, dpll_p1_one_hot(clock->p1));
    } else {
        // Without LVDS, P1 is stored less 2, so 10 becomes 8 and the table's maximum of 33 becomes
        // 31. A P1 of 2 would come out as 0 and has a bit of its own instead. LVDS uses the
        // one-hot form above.
        if (clock->p1 == 2)
            dpll |= PLL_P1_DIVIDE_BY_TWO;
        else
            dpll |= field_prep(DPLL_FPA01_P1_POST_DIV_I830, static_cast<u32>(clock->p1 - 2));
        if (clock->p2 == 4)
            dpll |= PLL_P2_DIVIDE_BY_4;
    }
    // I830 gets the bit on every output, the other platforms just for DVO.
    if (IS_PLATFORM(dev, INTEL_I830) || intel_crtc_has_type(state, INTEL_OUTPUT_DVO))
        dpll |= DPLL_DVO_2X_MODE;
    if (dpll_lvds_with_ssc(state))
        dpll |= field_prep(PLL_REF_INPUT, PLL_REF_INPUT_SPREADSPECTRUMIN);
    dpll |= DPLL_VCO_ENABLE;
    state->dpll_hw_state.dpll = dpll;
}

// VALLEYVIEW and CHERRYVIEW: the same words; the dividers go through the
// PHY's sideband when the PLL is programmed.
void vlv_chv_fill_dpll_state(crtc_state* state, u32 vco_bits)
{
    intel_crtc* crtc = crtc_of_state(state);
    u32 dpll = DPLL_REF_CLK_ENABLE_VLV | DPLL_VGA_MODE_DIS | DPLL_INTEGRATED_REF_CLK_VLV;
    // Pipes other than A take this clock bit on top of the common ones, even when the VCO stays
    // off for DSI.
    if (crtc->pipe != PIPE_A)
        dpll |= DPLL_SSC_REF_CLK_CHV;
    // A DSI pipe keeps the VCO off.
    if (!intel_crtc_has_type(state, INTEL_OUTPUT_DSI))
        dpll |= vco_bits;
    state->dpll_hw_state.dpll = dpll;
    state->dpll_hw_state.dpll_md = field_prep(DPLL_MD_UDI_MULTIPLIER, dpll_pixel_multiplier_field(state));
}

}  // namespace

void vlv_fill_dpll_state(crtc_state* state)
{
    // The external buffer bit is the one difference from CHERRYVIEW. Passing it with the VCO bit
    // makes both drop out together on a DSI pipe.
    vlv_chv_fill_dpll_state(state, DPLL_VCO_ENABLE | DPLL_EXT_BUFFER_ENABLE_VLV);
}

void chv_fill_dpll_state(crtc_state* state) { vlv_chv_fill_dpll_state(state, DPLL_VCO_ENABLE); }

// ---------------------------------------------------------------------------
// Compute-clock hooks.

namespace {

// Reference clocks in kHz, the unit of the limit tables and of port_clock.
constexpr int i8xx_refclk = 48000;
constexpr int i9xx_refclk = 96000;
constexpr int ilk_refclk = 120000;
constexpr int ilk_ssc_100m = 100000;

int dpll_no_dividers(const crtc_state* state)
{
    dev_print_err(&dpll_state_device(state)->pdev->dev, "[drm] *ERROR* Couldn't find PLL settings for mode!\n");
    return -EINVAL;
}

// Finds the atomic update through the state's owner, so the state must belong to one; dpll_reserve
// and the DG2 path of ddi_compute_clock depend on it.
display_atomic_state* dpll_update_of(const crtc_state* state)
{
    return to_display_atomic_state(state->uapi.owner_state);
}

// Passes on just success or failure: every failed reservation becomes -EINVAL, with a debug line
// naming the pipe.
int dpll_reserve(crtc_state* state)
{
    intel_crtc* crtc = crtc_of_state(state);
    display_atomic_state* update = dpll_update_of(state);
    if (intel_dpll_reserve_for_crtc(update, crtc, intel_crtc_new_encoder(update, state)))
        return 0;
    drm_device_debug(&crtc_device(crtc)->drm, DRM_DBG_CAT_KMS, "failed to find PLL for pipe %c\n",
                     pipe_name(crtc->pipe));
    return -EINVAL;
}

// The dividers of a search, unless the output chose them.
template <typename Search>
int dpll_search_unless_set(crtc_state* state, Search search)
{
    // Dividers chosen by the output are used as they are, without a check against the limits.
    // Otherwise the search writes straight into state->dpll, which is left zeroed when it fails.
    if (state->clock_set)
        return 0;
    if (!search(&state->dpll))
        return dpll_no_dividers(state);
    return 0;
}

}  // namespace

// The pattern of the hooks with a search: clear the PLL words, choose limits and reference, find
// the dividers, then fill the words. The order matters, since filling reads the dividers, and a
// failed search returns with the words still zero.
int i8xx_compute_clock(crtc_state* state)
{
    state->dpll_hw_state = {};
    const dpll_limit* limit = &intel_limits_i8xx_dac;
    int refclk = i8xx_refclk;
    if (intel_crtc_has_type(state, INTEL_OUTPUT_LVDS)) {
        limit = &intel_limits_i8xx_lvds;
        // Only LVDS can replace the reference; DVO and DAC outputs stay on 48 MHz.
        refclk = dpll_lvds_refclk(state, refclk);
    } else if (intel_crtc_has_type(state, INTEL_OUTPUT_DVO)) {
        limit = &intel_limits_i8xx_dvo;
    }
    if (int err = dpll_search_unless_set(state, [&](dpll_dividers* best) {
            return i9xx_search_dividers(limit, state, state->port_clock, refclk, best);
        }))
        return err;
    i8xx_fill_dpll_state(state);
    return 0;
}

int i9xx_compute_clock(crtc_state* state)
{
    state->dpll_hw_state = {};
    const dpll_limit* limit = &intel_limits_i9xx_sdvo;
    int refclk = i9xx_refclk;
    if (intel_crtc_has_type(state, INTEL_OUTPUT_LVDS)) {
        limit = &intel_limits_i9xx_lvds;
        refclk = dpll_lvds_refclk(state, refclk);
    }
    if (int err = dpll_search_unless_set(state, [&](dpll_dividers* best) {
            return i9xx_search_dividers(limit, state, state->port_clock, refclk, best);
        }))
        return err;
    i9xx_fill_dpll_state(state);
    return 0;
}

// Differs from i9xx_compute_clock in its tables and search; the fill function is shared and
// handles PINEVIEW's encodings itself.
int pnv_compute_clock(crtc_state* state)
{
    state->dpll_hw_state = {};
    const dpll_limit* limit = &pnv_limits_sdvo;
    int refclk = i9xx_refclk;
    if (intel_crtc_has_type(state, INTEL_OUTPUT_LVDS)) {
        limit = &pnv_limits_lvds;
        refclk = dpll_lvds_refclk(state, refclk);
    }
    if (int err = dpll_search_unless_set(state, [&](dpll_dividers* best) {
            return pnv_search_dividers(limit, state, state->port_clock, refclk, best);
        }))
        return err;
    i9xx_fill_dpll_state(state);
    return 0;
}

int g4x_compute_clock(crtc_state* state)
{
    state->dpll_hw_state = {};
    const dpll_limit* limit;
    int refclk = i9xx_refclk;
    if (intel_crtc_has_type(state, INTEL_OUTPUT_LVDS)) {
        refclk = dpll_lvds_refclk(state, refclk);
        // Link width selects the table and, through i9xx_pick_p2, also P2; both ask
        // intel_lvds_dual_link_in_use, so they agree.
        limit = intel_lvds_dual_link_in_use(dpll_state_device(state)) ? &intel_limits_g4x_dual_channel_lvds
                                                                       : &intel_limits_g4x_single_channel_lvds;
    } else if (intel_crtc_has_type(state, INTEL_OUTPUT_HDMI) || intel_crtc_has_type(state, INTEL_OUTPUT_VGA)) {
        limit = &intel_limits_g4x_hdmi;
    } else if (intel_crtc_has_type(state, INTEL_OUTPUT_SDVO)) {
        limit = &intel_limits_g4x_sdvo;
    } else {
        // Whatever is neither LVDS, HDMI, VGA nor SDVO, DisplayPort for instance, uses the wider
        // i9xx ranges.
        limit = &intel_limits_i9xx_sdvo;
    }
    if (int err = dpll_search_unless_set(state, [&](dpll_dividers* best) {
            return g4x_search_dividers(limit, state, state->port_clock, refclk, best);
        }))
        return err;
    i9xx_fill_dpll_state(state);
    return 0;
}

namespace {

// The PCH PLL words: both divider words alike, the charge pump tuned up
// when M is small against N.
void ilk_fill_dpll_state(crtc_state* state, bool lvds_ssc, int ssc_freq)
{
    vyra_device* dev = dpll_state_device(state);
    const dpll_dividers* clock = &state->dpll;
    const bool lvds = intel_crtc_has_type(state, INTEL_OUTPUT_LVDS);

    // M is compared with this factor times N, using N as stored. With 21 and n 4 the threshold is
    // 84, so m 80 turns the tuning on and m 90 does not; with n 3 it is 63, below the smallest m
    // of 79 in the ILK tables, so the tuning stays off.
    int factor = 21;
    if (lvds) {
        // Either condition raises the factor to 25: a spread reference of exactly 100 MHz, or a
        // dual link on IBEXPEAK with any reference.
        if ((lvds_ssc && ssc_freq == ilk_ssc_100m) ||
            (dev->pch_type == PCH_IBEXPEAK && intel_lvds_dual_link_in_use(dev)))
            factor = 25;
    } else if (state->sdvo_tv_clock) {
        factor = 20;
    }
    u32 fp = field_prep(FP_N_DIV, clock->n) | field_prep(FP_M1_DIV, clock->m1) | field_prep(FP_M2_DIV, clock->m2);
    if (clock->m < factor * clock->n)
        fp |= field_prep(FP_CB_TUNE, FP_CB_TUNE_ON);
    state->dpll_hw_state.fp0 = fp;
    state->dpll_hw_state.fp1 = fp;

    u32 dpll = lvds ? DPLLB_MODE_LVDS : DPLLB_MODE_DAC_SERIAL;
    dpll |= field_prep(PLL_REF_SDVO_HDMI_MULTIPLIER, dpll_pixel_multiplier_field(state));
    // Tests for exactly pipes A, B and C. On such devices VGA needs the high-speed bit too, not
    // just the SDVO-like outputs.
    const bool three_pipes = INTEL_INFO(dev)->pipe_mask == 0x7;
    if (dpll_sdvo_like(state) || (intel_crtc_has_type(state, INTEL_OUTPUT_VGA) && three_pipes))
        dpll |= DPLL_SDVO_HIGH_SPEED;
    // P1 for both divider words.
    dpll |= field_prep(DPLL_FPA01_P1_POST_DIV, dpll_p1_one_hot(clock->p1)) |
            field_prep(DPLL_FPA1_P1_POST_DIV, dpll_p1_one_hot(clock->p1));
    if (clock->p2 == 5 || clock->p2 == 7)
        dpll |= DPLL_DAC_SERIAL_P2_CLOCK_DIV_5;
    if (lvds && lvds_ssc)
        dpll |= field_prep(PLL_REF_INPUT, PLL_REF_INPUT_SPREADSPECTRUMIN);
    dpll |= DPLL_VCO_ENABLE;
    state->dpll_hw_state.dpll = dpll;
}

}  // namespace

int ilk_compute_clock(crtc_state* state)
{
    state->dpll_hw_state = {};
    // A pipe without a PCH encoder needs no PCH PLL: success is returned with the words cleared
    // and nothing reserved.
    if (!state->has_pch_encoder)
        return 0;
    vyra_device* dev = dpll_state_device(state);
    const dpll_limit* limit = &ilk_limits_dac;
    int refclk = ilk_refclk;
    const bool lvds_ssc = dpll_lvds_with_ssc(state);
    // Stays 0 unless LVDS runs on the spread clock, so the 100 MHz test in ilk_fill_dpll_state
    // cannot match by accident.
    int ssc_freq = 0;
    if (intel_crtc_has_type(state, INTEL_OUTPUT_LVDS)) {
        const bool dual = intel_lvds_dual_link_in_use(dev);
        if (lvds_ssc) {
            refclk = dpll_lvds_refclk(state, refclk);
            // dpll_lvds_refclk has just put the spread frequency into refclk; it is kept apart
            // because the choice of limits here and the tuning factor later both depend on it.
            ssc_freq = refclk;
            if (ssc_freq == ilk_ssc_100m)
                limit = dual ? &ilk_limits_dual_lvds_100m : &ilk_limits_single_lvds_100m;
            else
                limit = dual ? &ilk_limits_dual_lvds : &ilk_limits_single_lvds;
        } else {
            limit = dual ? &ilk_limits_dual_lvds : &ilk_limits_single_lvds;
        }
    }
    if (int err = dpll_search_unless_set(state, [&](dpll_dividers* best) {
            return g4x_search_dividers(limit, state, state->port_clock, refclk, best);
        }))
        return err;
    ilk_fill_dpll_state(state, lvds_ssc, ssc_freq);
    // Reserving comes last, so a mode without dividers takes no PLL. Its failure fails the whole
    // computation although the words are already filled.
    return dpll_reserve(state);
}

// No reference is passed on: the search has the fixed 100 MHz built in, and LVDS gets no special
// treatment.
int vlv_compute_clock(crtc_state* state)
{
    state->dpll_hw_state = {};
    if (int err = dpll_search_unless_set(state, [&](dpll_dividers* best) {
            return vlv_search_dividers(&intel_limits_vlv, state, state->port_clock, best);
        }))
        return err;
    vlv_fill_dpll_state(state);
    return 0;
}

int chv_compute_clock(crtc_state* state)
{
    state->dpll_hw_state = {};
    if (int err = dpll_search_unless_set(state, [&](dpll_dividers* best) {
            return chv_search_dividers(&intel_limits_chv, state, state->port_clock, best);
        }))
        return err;
    chv_fill_dpll_state(state);
    return 0;
}

int ddi_compute_clock(crtc_state* state)
{
    vyra_device* dev = dpll_state_device(state);
    // The words of the pipe's last mode survive the state's recomputation.
    state->dpll_hw_state = {};
    // DG2 takes its values from the SNPS PHY code and returns directly, without reserving a PLL
    // here.
    if (IS_PLATFORM(dev, INTEL_DG2))
        return intel_snps_mpllb_pick(state, intel_crtc_new_encoder(dpll_update_of(state), state));
    // The DSI PLL of the older DDI platforms is the DSI code's own.
    if (DISPLAY_VER(dev) <= 10 && intel_crtc_has_type(state, INTEL_OUTPUT_DSI))
        return 0;
    // No divider search runs in this hook; the state reaches the reservation with its PLL words
    // cleared.
    return dpll_reserve(state);
}

// ---------------------------------------------------------------------------
// Hook choice.

namespace {

bool clock_ddi(const vyra_device* dev) { return DISPLAY_VER(dev) > 8 || INTEL_INFO(dev)->display.has_ddi; }
// Tests for any PCH at all, so it also matches DDI platforms that have one; it is right only
// because clock_ddi stands before it in the table.
bool clock_pch(const vyra_device* dev) { return dev->pch_type != PCH_NONE; }
bool clock_chv(const vyra_device* dev) { return IS_PLATFORM(dev, INTEL_CHERRYVIEW); }
bool clock_vlv(const vyra_device* dev) { return IS_PLATFORM(dev, INTEL_VALLEYVIEW); }
bool clock_g4x(const vyra_device* dev) { return IS_G4X(dev); }
bool clock_pnv(const vyra_device* dev) { return IS_PLATFORM(dev, INTEL_PINEVIEW); }
bool clock_i8xx(const vyra_device* dev) { return DISPLAY_VER(dev) == 2; }
// Matches every device and so must remain the last row; a row placed after it would never be
// reached.
bool clock_any(const vyra_device*) { return true; }

struct compute_clock_row {
    bool (*matches)(const vyra_device* dev);
    int (*compute)(crtc_state* state);
};

// First matching row wins: a DDI display with a PCH is a DDI display.
constexpr compute_clock_row compute_clock_rows[] = {
    {clock_ddi, ddi_compute_clock}, {clock_pch, ilk_compute_clock},   {clock_chv, chv_compute_clock},
    {clock_vlv, vlv_compute_clock}, {clock_g4x, g4x_compute_clock},   {clock_pnv, pnv_compute_clock},
    {clock_i8xx, i8xx_compute_clock}, {clock_any, i9xx_compute_clock},
};

}  // namespace

// Needs the platform, display version and PCH type to be known already, as the tests read them.
// Because the last row always matches, a hook is set on every device. compute_pipe_clock then
// receives a crtc_state and returns 0 or a negative errno.
void intel_dpll_select_compute_hook(vyra_device* dev)
{
    for (const compute_clock_row& row : compute_clock_rows) {
        if (row.matches(dev)) {
            dev->display.compute_pipe_clock = row.compute;
            return;
        }
    }
}

}  // namespace vmod
