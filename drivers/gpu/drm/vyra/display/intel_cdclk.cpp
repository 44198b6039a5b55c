// The CD clock: the platform's functions chosen at load, the frequency
// tables, what each pipe and the device need, the choice of a configuration
// per platform family, the maximum clocks, and the global state that
// carries the clock through the atomic check and the commit.
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"

#include "drivers/gpu/drm/vyra/display/hsw_ips.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_bw.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk_hw.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_reg.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// ---------------------------------------------------------------------------
// Frequency tables: cdclk, reference, CD2X divider in half steps, ratio.

constexpr cdclk_freq_row bxt_cdclk_table[] = {
    {144000, 19200, 8, 60}, {288000, 19200, 4, 60}, {384000, 19200, 3, 60},
    {576000, 19200, 2, 60}, {624000, 19200, 2, 65}, {},
};

// The clock is reference times ratio over the divider column: 19200 * 33 / 8 = 79200. The three
// rows share one VCO of 633600 kHz, so a move between them changes the divider alone. The empty
// row, with a reference of 0, ends the walk in the lookups.
constexpr cdclk_freq_row glk_cdclk_table[] = {
    {79200, 19200, 8, 33}, {158400, 19200, 4, 33}, {316800, 19200, 2, 33}, {},
};

// Rows are grouped by reference clock and must rise within a group, because intel_cdclk_table_pick
// returns the first row that is large enough. Two rows can share a VCO: 19200 * 68 = 1305600 kHz
// gives 326400 with divider 4 and 652800 with divider 2.
constexpr cdclk_freq_row icl_cdclk_table[] = {
    {172800, 19200, 2, 18}, {192000, 19200, 2, 20}, {307200, 19200, 2, 32},
    {326400, 19200, 4, 68}, {556800, 19200, 2, 58}, {652800, 19200, 2, 68},

    {180000, 24000, 2, 15}, {192000, 24000, 2, 16}, {312000, 24000, 2, 26},
    {324000, 24000, 4, 54}, {552000, 24000, 2, 46}, {648000, 24000, 2, 54},

    {172800, 38400, 2, 9},  {192000, 38400, 2, 10}, {307200, 38400, 2, 16},
    {326400, 38400, 4, 34}, {556800, 38400, 2, 29}, {652800, 38400, 2, 34},
    {},
};

// The same clocks as in the icl table, reached with twice the ratio and twice the divider, so the
// VCO is doubled: 19200 * 36 / 4 = 172800, where icl has 19200 * 18 / 2. Sharing the icl table
// would therefore program the wrong VCO.
constexpr cdclk_freq_row rkl_cdclk_table[] = {
    {172800, 19200, 4, 36}, {192000, 19200, 4, 40}, {307200, 19200, 4, 64},
    {326400, 19200, 8, 136}, {556800, 19200, 4, 116}, {652800, 19200, 4, 136},

    {180000, 24000, 4, 30}, {192000, 24000, 4, 32}, {312000, 24000, 4, 52},
    {324000, 24000, 8, 108}, {552000, 24000, 4, 92}, {648000, 24000, 4, 108},

    {172800, 38400, 4, 18}, {192000, 38400, 4, 20}, {307200, 38400, 4, 32},
    {326400, 38400, 8, 68}, {556800, 38400, 4, 58}, {652800, 38400, 4, 68},
    {},
};

// ALDERLAKE_P display steppings A0 to A2.
constexpr cdclk_freq_row adlp_a_step_cdclk_table[] = {
    {307200, 19200, 2, 32}, {556800, 19200, 2, 58}, {652800, 19200, 2, 68},

    {312000, 24000, 2, 26}, {552000, 24000, 2, 46}, {648000, 24000, 2, 54},

    {307200, 38400, 2, 16}, {556800, 38400, 2, 29}, {652800, 38400, 2, 34},
    {},
};

// The lowest row of each reference uses divider 3, that is 1.5 in whole steps: 24000 * 22 / 3 =
// 176000. Its value differs per reference (172800, 176000, 179200), so code must not assume one
// lowest clock.
constexpr cdclk_freq_row adlp_cdclk_table[] = {
    {172800, 19200, 3, 27}, {192000, 19200, 2, 20}, {307200, 19200, 2, 32},
    {556800, 19200, 2, 58}, {652800, 19200, 2, 68},

    {176000, 24000, 3, 22}, {192000, 24000, 2, 16}, {312000, 24000, 2, 26},
    {552000, 24000, 2, 46}, {648000, 24000, 2, 54},

    {179200, 38400, 3, 14}, {192000, 38400, 2, 10}, {307200, 38400, 2, 16},
    {556800, 38400, 2, 29}, {652800, 38400, 2, 34},
    {},
};

// Rows exist for the 38400 kHz reference alone; with another reference read from the hardware the
// lookup finds nothing and returns 0.
constexpr cdclk_freq_row dg2_cdclk_table[] = {
    {172800, 38400, 2, 9},  {192000, 38400, 2, 10}, {307200, 38400, 2, 16},
    {326400, 38400, 4, 34}, {556800, 38400, 2, 29}, {652800, 38400, 2, 34},
    {},
};

// ---------------------------------------------------------------------------
// Arithmetic.

constexpr u32 cdclk_div_closest(u64 n, u64 d) { return static_cast<u32>((n + d / 2) / d); }
// Rounds up so that a minimum clock is not understated by the division: 100001 / 2 gives 50001.
// Meant for n >= 0 and d > 0.
constexpr int cdclk_div_up(int n, int d) { return (n + d - 1) / d; }
constexpr int cdclk_max(int a, int b) { return a > b ? a : b; }
constexpr int cdclk_min(int a, int b) { return a < b ? a : b; }

bool cdclk_is(const vyra_device* dev, intel_platform p) { return IS_PLATFORM(dev, p); }

// ---------------------------------------------------------------------------
// Voltage levels.

u8 bxt_cdclk_voltage_level(int cdclk) { return static_cast<u8>(cdclk_div_up(cdclk, 25000)); }

// The thresholds are the highest clock of a level over the references. 312000 exists with a 24000
// reference and 307200 with the others, and both get level 0; 552000 and 556800 both get level 1.
u8 icl_cdclk_voltage_level(int cdclk)
{
    if (cdclk > 556800)
        return 2;
    if (cdclk > 312000)
        return 1;
    return 0;
}

// Tested from the top down, so the first hit is the highest level that applies: 180000 gives 0,
// 192000 gives 1, 324000 and 326400 give 2, and 552000 gives 3.
u8 ehl_cdclk_voltage_level(int cdclk)
{
    if (cdclk > 326400)
        return 3;
    if (cdclk > 312000)
        return 2;
    if (cdclk > 180000)
        return 1;
    return 0;
}

// Differs from the ehl levels at the upper end: 324000 and 326400 need level 1 here, 552000 and
// 556800 level 2, and 648000 or 652800 level 3.
u8 tgl_cdclk_voltage_level(int cdclk)
{
    if (cdclk > 556800)
        return 3;
    if (cdclk > 326400)
        return 2;
    if (cdclk > 312000)
        return 1;
    return 0;
}

u8 vlv_cdclk_voltage_level(const vyra_device* dev, int cdclk)
{
    // Cherryview has no fixed levels; the value is the divider from twice the HPLL VCO down to the
    // clock, less one. With a VCO of 1600000 kHz and a clock of 320000 that is 3200000 / 320000 -
    // 1 = 9. The clock must not be 0 and the VCO must have been read before.
    if (cdclk_is(dev, INTEL_CHERRYVIEW))
        return static_cast<u8>(cdclk_div_closest(2ull * dev->cdclk.hpll_vco_khz, static_cast<u32>(cdclk)) - 1);
    if (cdclk >= 320000)
        return 2;
    if (cdclk >= 266667)
        return 1;
    return 0;
}

// The levels are codes and do not rise with the clock: 337500 gives 2, 450000 gives 0, 540000
// gives 1 and 675000 gives 3. Do not compare them or take a maximum of them.
u8 bdw_cdclk_voltage_level(int cdclk)
{
    if (cdclk > 540000)
        return 3;
    if (cdclk > 450000)
        return 1;
    if (cdclk > 337500)
        return 0;
    return 2;
}

// ---------------------------------------------------------------------------
// Choice per platform family. Each fills logical from what the pipes need;
// actual follows it while a pipe is active, else the audio floor alone.

int fixed_cdclk_calc(intel_cdclk_global_state* cdclk_state)
{
    // The clock cannot be changed here, so the minimum is computed for its side effects: it
    // records what the pipes need and fails when a pipe needs more than the maximum. Logical and
    // actual stay as they were duplicated.
    int min = intel_cdclk_min_all_pipes(cdclk_state);
    return min < 0 ? min : 0;
}

// Runs a family's choice twice: logical from what the pipes need, then
// actual, which follows logical while a pipe is active and else comes from
// the audio floor alone. fill(min_cdclk, config, is_logical) returns 0 or
// an error.
template <typename Fill>
int cdclk_calc_logical_actual(intel_cdclk_global_state* cdclk_state, int min, Fill fill)
{
    // Logical comes first because actual may be copied from it. An error leaves actual untouched.
    if (int err = fill(min, &cdclk_state->logical, true))
        return err;
    // active_pipes must already describe the new commit; intel_cdclk_atomic_calc sets it before it
    // calls the family's choice.
    if (cdclk_state->active_pipes) {
        cdclk_state->actual = cdclk_state->logical;
        return 0;
    }
    // With no pipe active the hardware may run slower than the recorded pipe minimums ask, down to
    // what force_min_cdclk allows. Logical keeps the full need.
    return fill(cdclk_state->force_min_cdclk, &cdclk_state->actual, false);
}

int vlv_cdclk_pick(const vyra_device* dev, int min_cdclk)
{
    // The middle step depends on which clock divides evenly from twice the HPLL VCO. A VCO of
    // 1600000 kHz gives 3200000, a multiple of 320000, hence 320000; a VCO of 2000000 gives
    // 4000000, which is not, hence 333333.
    int freq_320 = (2ull * dev->cdclk.hpll_vco_khz) % 320000 == 0 ? 320000 : 333333;
    // 400000 is offered on Valleyview alone. On Cherryview a higher need ends at freq_320, and
    // intel_cdclk_update_max caps that platform at 320000, so a pipe that needs more has already
    // failed the check.
    if (cdclk_is(dev, INTEL_VALLEYVIEW) && min_cdclk > freq_320)
        return 400000;
    if (min_cdclk > 266667)
        return freq_320;
    // The lowest step is taken when nothing asks for a clock at all, that is for a minimum of 0. A
    // need of 1 kHz already selects 266667.
    if (min_cdclk > 0)
        return 266667;
    return 200000;
}

int vlv_cdclk_calc(intel_cdclk_global_state* cdclk_state)
{
    vyra_device* dev = to_vyra_device(cdclk_state->base.state->base.dev);
    int min = intel_cdclk_min_all_pipes(cdclk_state);
    if (min < 0)
        return min;
    // The lambda runs once for logical and, with no pipe active, a second time for actual, so it
    // must depend on nothing but its arguments and the device.
    return cdclk_calc_logical_actual(cdclk_state, min, [dev](int need, cdclk_config* cfg, bool) {
        int cdclk = vlv_cdclk_pick(dev, need);
        cfg->cdclk = static_cast<u32>(cdclk);
        cfg->voltage_level = vlv_cdclk_voltage_level(dev, cdclk);
        return 0;
    });
}

// Returns the smallest step that covers the need: 337500 stays at 337500, 337501 goes to 450000. A
// need above 675000 also returns 675000, so the upper limit has to be enforced by the caller's
// minimum.
int bdw_cdclk_pick(int min_cdclk)
{
    if (min_cdclk > 540000)
        return 675000;
    if (min_cdclk > 450000)
        return 540000;
    if (min_cdclk > 337500)
        return 450000;
    return 337500;
}

int bdw_cdclk_calc(intel_cdclk_global_state* cdclk_state)
{
    int min = intel_cdclk_min_all_pipes(cdclk_state);
    if (min < 0)
        return min;
    // The voltage level is derived from the chosen step, not from the need, because the thresholds
    // of bdw_cdclk_voltage_level are tied to the steps.
    return cdclk_calc_logical_actual(cdclk_state, min, [](int need, cdclk_config* cfg, bool) {
        int cdclk = bdw_cdclk_pick(need);
        cfg->cdclk = static_cast<u32>(cdclk);
        cfg->voltage_level = bdw_cdclk_voltage_level(cdclk);
        return 0;
    });
}

// An eDP panel at a link rate of 216000 or 432000 kHz wants DPLL 0 at
// 8640 MHz, whose link rates those are; the last such pipe decides.
u32 skl_vco_for_commit(intel_cdclk_global_state* cdclk_state, u32 vco)
{
    display_atomic_state* state = cdclk_state->base.state;
    int count = state->base.dev->mode_config.num_crtc;
    for (int i = 0; i < count; i++) {
        const drm_kms_crtc_state* s = state->base.crtcs[i].new_state;
        // A null new state means that the CRTC is not part of this commit, so its panel has no say
        // in the VCO here.
        if (!s)
            continue;
        const crtc_state* cs = to_crtc_state(s);
        if (!cs->hw.enable || !intel_crtc_has_type(cs, INTEL_OUTPUT_EDP))
            continue;
        // port_clock is twice the value compared below: a port clock of 216000 gives 108000 and
        // one of 432000 gives 216000. An eDP pipe at another rate sets 8100000 and so overrides
        // the VCO passed in.
        int link = cs->port_clock / 2;
        vco = link == 108000 || link == 216000 ? 8640000 : 8100000;
    }
    // Without an enabled eDP pipe in the commit the VCO passed in is kept, which spares a PLL
    // change.
    return vco;
}

int skl_cdclk_calc(intel_cdclk_global_state* cdclk_state)
{
    vyra_device* dev = to_vyra_device(cdclk_state->base.state->base.dev);
    int min = intel_cdclk_min_all_pipes(cdclk_state);
    if (min < 0)
        return min;
    // The VCO of the previous logical state is carried on so that unrelated commits do not switch
    // the PLL. It is 0 in a freshly allocated state, and then the preferred VCO applies.
    u32 vco = cdclk_state->logical.vco ? cdclk_state->logical.vco : dev->cdclk.preferred_dpll0_vco;
    vco = skl_vco_for_commit(cdclk_state, vco);
    return cdclk_calc_logical_actual(cdclk_state, min, [vco](int need, cdclk_config* cfg, bool) {
        // The VCO has to be settled before the step is chosen, since it decides which clocks
        // exist: a need of 400000 becomes 432000 at 8640000 and 450000 at 8100000.
        u32 cdclk = skl_cdclk_step(need, vco);
        cfg->vco = vco;
        cfg->cdclk = cdclk;
        cfg->voltage_level = skl_cdclk_voltage_level(static_cast<int>(cdclk));
        return 0;
    });
}

// The voltage level the pipes of the commit ask for themselves, recorded
// per pipe: the largest over every pipe, or an error.
int bxt_min_voltage_level(intel_cdclk_global_state* cdclk_state)
{
    display_atomic_state* state = cdclk_state->base.state;
    vyra_device* dev = to_vyra_device(state->base.dev);
    int count = state->base.dev->mode_config.num_crtc;
    for (int i = 0; i < count; i++) {
        const drm_kms_crtc_state* s = state->base.crtcs[i].new_state;
        if (!s)
            continue;
        const crtc_state* cs = to_crtc_state(s);
        pipe p = to_intel_crtc(state->base.crtcs[i].ptr)->pipe;
        // A disabled pipe is recorded as 0 so that its earlier request no longer holds up the
        // voltage.
        u8 level = cs->hw.enable ? cs->min_voltage_level : 0;
        // An unchanged request is skipped so that the commit does not have to lock the other
        // pipes.
        if (cdclk_state->pipe_min_voltage[p] == level)
            continue;
        cdclk_state->pipe_min_voltage[p] = level;
        // The recorded requests are shared by the pipes, so changing one takes the lock of the
        // global state over all pipes. The error is passed up to end the check.
        if (int err = intel_global_state_lock_all_pipes(&cdclk_state->base))
            return err;
    }
    int level = 0;
    // Reads the recorded array, not the commit, so that pipes outside the commit still count.
    // Pipes the device lacks are masked out.
    for (int p = 0; p < VYRA_MAX_PIPES; p++)
        if (INTEL_INFO(dev)->pipe_mask & (1u << p))
            level = cdclk_max(level, cdclk_state->pipe_min_voltage[p]);
    return level;
}

int bxt_cdclk_calc(intel_cdclk_global_state* cdclk_state)
{
    vyra_device* dev = to_vyra_device(cdclk_state->base.state->base.dev);
    int min = intel_cdclk_min_all_pipes(cdclk_state);
    if (min < 0)
        return min;
    // The voltage request is gathered once, ahead of the choice, because the lambda can run twice
    // and gathering can take locks and fail.
    int min_level = bxt_min_voltage_level(cdclk_state);
    if (min_level < 0)
        return min_level;

    // The pipes' own voltage requests bind the logical clock only.
    return cdclk_calc_logical_actual(cdclk_state, min, [dev, min_level](int need, cdclk_config* cfg, bool logical) {
        // No row reaches what the device needs (only the memory traffic can
        // ask that much): fail the check rather than program a zero clock.
        u32 cdclk = intel_cdclk_table_pick(dev, need);
        if (!cdclk)
            return -EINVAL;
        int level = dev->display.cdclk_voltage_level(static_cast<int>(cdclk));
        // The VCO comes from the same table row as the clock, so the two always belong together; a
        // clock equal to the bypass clock yields VCO 0.
        cfg->vco = intel_cdclk_table_vco(dev, cdclk);
        cfg->cdclk = cdclk;
        cfg->voltage_level = static_cast<u8>(logical ? cdclk_max(level, min_level) : level);
        return 0;
    });
}

// ---------------------------------------------------------------------------
// Selection.

// Readout, first match wins.
struct cdclk_read_row {
    bool (*matches)(const vyra_device* dev);
    void (*read)(vyra_device* dev, cdclk_config* out);
};

// Turns a platform into a plain function, so that the constant tables below can hold it as a
// pointer with the same type as the captureless lambdas.
template <intel_platform P>
bool cdclk_on(const vyra_device* dev)
{
    return IS_PLATFORM(dev, P);
}

// The order matters: the first row takes Broxton, which is also display version 9, before the
// general version 9 row can give it the skl readout.
constexpr cdclk_read_row cdclk_read_rows[] = {
    {[](const vyra_device* d) { return DISPLAY_VER(d) >= 10 || cdclk_is(d, INTEL_BROXTON); }, bxt_cdclk_read},
    {[](const vyra_device* d) { return DISPLAY_VER(d) == 9; }, skl_cdclk_read},
    {cdclk_on<INTEL_BROADWELL>, bdw_cdclk_read},
    {cdclk_on<INTEL_HASWELL>, hsw_cdclk_read},
    {[](const vyra_device* d) { return IS_VLV_OR_CHV(d); }, vlv_cdclk_read},
    {cdclk_on<INTEL_SANDYBRIDGE>, fixed_cdclk_read<400000>},
    {cdclk_on<INTEL_IVYBRIDGE>, fixed_cdclk_read<400000>},
    {cdclk_on<INTEL_IRONLAKE>, fixed_cdclk_read<450000>},
    {cdclk_on<INTEL_GM45>, gm45_cdclk_read},
    {cdclk_on<INTEL_G45>, g33_cdclk_read},
    {cdclk_on<INTEL_I965GM>, i965gm_cdclk_read},
    {cdclk_on<INTEL_I965G>, fixed_cdclk_read<400000>},
    {cdclk_on<INTEL_PINEVIEW>, pnv_cdclk_read},
    {cdclk_on<INTEL_G33>, g33_cdclk_read},
    {cdclk_on<INTEL_I945GM>, i945gm_cdclk_read},
    {cdclk_on<INTEL_I945G>, fixed_cdclk_read<400000>},
    {cdclk_on<INTEL_VYRAGM>, vyragm_cdclk_read},
    {cdclk_on<INTEL_VYRAG>, fixed_cdclk_read<333333>},
    {cdclk_on<INTEL_I865G>, fixed_cdclk_read<266667>},
    {cdclk_on<INTEL_I85X>, i85x_cdclk_read},
    {cdclk_on<INTEL_I845G>, fixed_cdclk_read<200000>},
    {cdclk_on<INTEL_I830>, fixed_cdclk_read<133333>},
};

// Programming, bandwidth minimum, choice, voltage level and table; first
// match wins.
struct cdclk_hooks_row {
    bool (*matches)(const vyra_device* dev);
    // Null in the row for the remaining platforms, whose clock cannot be programmed.
    void (*set_cdclk)(vyra_device* dev, const cdclk_config* config, pipe pipe);
    int (*bw_min_cdclk)(display_atomic_state* state);
    int (*compute_cdclk)(intel_cdclk_global_state* cdclk_state);
    // Null where the family's compute_cdclk works out the level itself; bxt_cdclk_calc calls it
    // through the hook, so the rows with that choice must fill it.
    u8 (*voltage_level)(int cdclk);
    // A function rather than a pointer to the table, because Alderlake-P picks its table by
    // stepping at load. Null for families that do not use a table.
    const cdclk_freq_row* (*table)(vyra_device* dev);
};

const cdclk_freq_row* adlp_table_of(vyra_device* dev)
{
    // Values 1 to 3 are the early steppings, whose table lacks the lowest clocks. The value 0
    // means that the stepping was not determined: it warns and falls back to the regular table.
    u8 step = RUNTIME_INFO(dev)->step.display_step;
    vyra_warn_on(dev, step == 0, "drm_WARN_ON(((&(dev_priv)->__runtime)->step.display_step) == STEP_NONE)");
    return step >= 1 && step <= 3 ? adlp_a_step_cdclk_table : adlp_cdclk_table;
}

// Wraps a constant table as a function so that it fits the same slot as adlp_table_of.
template <const cdclk_freq_row* T>
const cdclk_freq_row* cdclk_table_is(vyra_device*)
{
    return T;
}

bool cdclk_any_platform(const vyra_device*) { return true; }

// Specific rows must stay above the general ones: DG2, Alderlake-P and Rocketlake above version 12
// and later, Jasperlake and Elkhartlake above version 11, Broxton above version 9. The last row
// matches any device, so nothing placed after it would be reached.
constexpr cdclk_hooks_row cdclk_hooks_rows[] = {
    {cdclk_on<INTEL_DG2>, bxt_cdclk_set, intel_bw_dbuf_min_cdclk, bxt_cdclk_calc, tgl_cdclk_voltage_level,
     cdclk_table_is<dg2_cdclk_table>},
    {cdclk_on<INTEL_ALDERLAKE_P>, bxt_cdclk_set, intel_bw_dbuf_min_cdclk, bxt_cdclk_calc, tgl_cdclk_voltage_level,
     adlp_table_of},
    {cdclk_on<INTEL_ROCKETLAKE>, bxt_cdclk_set, intel_bw_dbuf_min_cdclk, bxt_cdclk_calc, tgl_cdclk_voltage_level,
     cdclk_table_is<rkl_cdclk_table>},
    {[](const vyra_device* d) { return DISPLAY_VER(d) >= 12; }, bxt_cdclk_set, intel_bw_dbuf_min_cdclk,
     bxt_cdclk_calc, tgl_cdclk_voltage_level, cdclk_table_is<icl_cdclk_table>},
    {[](const vyra_device* d) { return cdclk_is(d, INTEL_JASPERLAKE) || cdclk_is(d, INTEL_ELKHARTLAKE); },
     bxt_cdclk_set, intel_bw_dbuf_min_cdclk, bxt_cdclk_calc, ehl_cdclk_voltage_level,
     cdclk_table_is<icl_cdclk_table>},
    {[](const vyra_device* d) { return DISPLAY_VER(d) == 11; }, bxt_cdclk_set, intel_bw_dbuf_min_cdclk,
     bxt_cdclk_calc, icl_cdclk_voltage_level, cdclk_table_is<icl_cdclk_table>},
    {cdclk_on<INTEL_GEMINILAKE>, bxt_cdclk_set, intel_bw_dbuf_min_cdclk, bxt_cdclk_calc, bxt_cdclk_voltage_level,
     cdclk_table_is<glk_cdclk_table>},
    {cdclk_on<INTEL_BROXTON>, bxt_cdclk_set, intel_bw_dbuf_min_cdclk, bxt_cdclk_calc, bxt_cdclk_voltage_level,
     cdclk_table_is<bxt_cdclk_table>},
    {[](const vyra_device* d) { return DISPLAY_VER(d) == 9; }, skl_cdclk_set, intel_bw_dbuf_min_cdclk,
     skl_cdclk_calc, nullptr, nullptr},
    {cdclk_on<INTEL_BROADWELL>, bdw_cdclk_set, intel_bw_pipe_min_cdclk, bdw_cdclk_calc, nullptr, nullptr},
    {cdclk_on<INTEL_CHERRYVIEW>, chv_cdclk_set, intel_bw_pipe_min_cdclk, vlv_cdclk_calc, nullptr, nullptr},
    {cdclk_on<INTEL_VALLEYVIEW>, vlv_cdclk_set, intel_bw_pipe_min_cdclk, vlv_cdclk_calc, nullptr, nullptr},
    {cdclk_any_platform, nullptr, intel_bw_pipe_min_cdclk, fixed_cdclk_calc, nullptr, nullptr},
};

// A change of the voltage level alone also counts as a difference, although it needs no modeset.
// The callers rely on that to have the new level programmed.
bool cdclk_same(const cdclk_config* a, const cdclk_config* b)
{
    return !intel_cdclk_needs_modeset(a, b) && a->voltage_level == b->voltage_level;
}

// vco / cdclk to the nearest integer; 0 for no clock.
u32 cdclk_cd2x_ratio(const cdclk_config* c) { return c->cdclk ? cdclk_div_closest(c->vco, c->cdclk) : 0; }

vyra_device* cdclk_commit_device(const display_atomic_state* state) { return to_vyra_device(state->base.dev); }

// Gives a commit its own copy of the current state to edit. The copy carries over the recorded
// pipe minimums, voltage requests and audio floor, which keeps pipes outside the commit accounted
// for. Returns null when the allocation fails.
intel_global_state_head* cdclk_state_dup(intel_global_object* obj)
{
    auto* copy = static_cast<intel_cdclk_global_state*>(
        kmalloc_memdup(obj->state, sizeof(intel_cdclk_global_state), ALLOC_KERNEL));
    if (!copy)
        return nullptr;
    // These two fields are decisions of a single commit. If they were copied along, a later commit
    // could wait on a pipe chosen earlier or program the clock in the wrong phase.
    copy->update_pipe = INVALID_PIPE;
    copy->full_modeset = false;
    return &copy->base;
}

void cdclk_state_destroy(intel_global_object*, intel_global_state_head* state) { kfree(to_intel_cdclk_state(state)); }

constexpr intel_global_object_funcs cdclk_state_funcs = {cdclk_state_dup, cdclk_state_destroy};

// A divider-only change paced by the one active pipe, where the platform
// can do it: that pipe, its state taken into the commit, or INVALID_PIPE.
int cdclk_candidate_pipe(display_atomic_state* state, const intel_cdclk_global_state* old_state,
                         const intel_cdclk_global_state* new_state, pipe* out)
{
    vyra_device* dev = cdclk_commit_device(state);
    *out = INVALID_PIPE;
    u8 active = new_state->active_pipes;
    // Clearing the lowest set bit leaves 0 when there was just one: 0b0100 & 0b0011 is 0, while
    // 0b0110 & 0b0101 is 0b0100. The first test rules out an empty mask, which also keeps the
    // later __builtin_ctz defined.
    bool one_pipe = active && !(active & (active - 1));
    // Same VCO and reference with another clock means that the divider alone moves, as from 288000
    // to 576000 on Broxton, both at a VCO of 1152000 kHz.
    bool divider_only = old_state->actual.cdclk != new_state->actual.cdclk &&
                        old_state->actual.vco == new_state->actual.vco &&
                        old_state->actual.ref == new_state->actual.ref;
    bool capable = DISPLAY_VER(dev) >= 10 || cdclk_is(dev, INTEL_BROXTON);
    // Leaves before any CRTC state is requested, so commits that cannot use this path do not pull
    // in another pipe. INVALID_PIPE with a result of 0 means no candidate, not an error.
    if (!one_pipe || !divider_only || !capable)
        return 0;
    pipe p = static_cast<pipe>(__builtin_ctz(active));
    vyra_warn_on(dev, !(INTEL_INFO(dev)->pipe_mask & (1u << p)),
                 "drm_WARN_ON(!((&(dev_priv)->__info)->pipe_mask & ((((1UL))) << (pipe))))");
    intel_crtc* crtc = intel_crtc_for_pipe(dev, p);
    if (!crtc)
        return 0;
    // The pipe may not be in the commit yet. Its state is taken in so that the test below sees
    // what will apply; the error must reach the caller, since the check cannot go on without it.
    crtc_state* cs = intel_atomic_crtc_state_get(state, crtc);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    // A pipe that goes through a modeset in this commit cannot pace the change, so it is not
    // offered as a candidate.
    if (!intel_crtc_needs_modeset(cs))
        *out = p;
    return 0;
}

// Decides whether the PLL can slide to the new frequency while it runs. Both VCOs must be on and
// differ, with the reference and the VCO to clock ratio unchanged. On Alderlake-P, 307200 to
// 556800 qualifies, as 614400 / 307200 and 1113600 / 556800 are both 2; 172800 to 192000 does not,
// with ratios 3 and 2.
bool cdclk_can_crawl(const vyra_device* dev, const cdclk_config* a, const cdclk_config* b)
{
    if (!INTEL_INFO(dev)->display.has_cdclk_crawl)
        return false;
    return a->vco != 0 && b->vco != 0 && a->vco != b->vco && a->ref == b->ref &&
           cdclk_cd2x_ratio(a) == cdclk_cd2x_ratio(b);
}

void cdclk_program_if_changed(vyra_device* dev, intel_cdclk_global_state* new_state)
{
    vyra_warn_on(dev, !new_state->base.changed, "drm_WARN_ON(!new_cdclk_state->base.changed)");
    // Programs actual, not logical: with no pipe active the two can differ, and the hardware gets
    // the lower need. INVALID_PIPE in update_pipe means that there is no pipe to pace the change.
    intel_cdclk_program(dev, &new_state->actual, new_state->update_pipe);
}

}  // namespace

// The thresholds serve the steps of both VCOs: 308571 and 337500 give 0, 432000 and 450000 give 1,
// 540000 gives 2, 617143 and 675000 give 3.
u8 skl_cdclk_voltage_level(int cdclk)
{
    if (cdclk > 540000)
        return 3;
    if (cdclk > 450000)
        return 2;
    if (cdclk > 337500)
        return 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Selection.

void intel_cdclk_select_hooks(vyra_device* dev)
{
    intel_display_hook_table* hooks = &dev->display;
    // The set of hooks is taken from one row as a whole, so that programming, choice, voltage
    // level and table fit together. The table function runs here, so the display stepping must be
    // known before this call.
    for (const cdclk_hooks_row& row : cdclk_hooks_rows) {
        if (!row.matches(dev))
            continue;
        hooks->set_cdclk = row.set_cdclk;
        hooks->bw_min_cdclk = row.bw_min_cdclk;
        hooks->compute_cdclk = row.compute_cdclk;
        hooks->cdclk_voltage_level = row.voltage_level;
        dev->cdclk.table = row.table ? row.table(dev) : nullptr;
        break;
    }
    // Readout is matched on its own, since platforms that share the fixed-clock row above still
    // differ in how the clock is read.
    for (const cdclk_read_row& row : cdclk_read_rows) {
        if (row.matches(dev)) {
            hooks->read_cdclk = row.read;
            break;
        }
    }
    // Reached when no readout row matched; the test relies on the hook having been null before.
    // The fallback guarantees a readout function for later callers.
    if (!hooks->read_cdclk) {
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Unknown platform. Assuming 133 MHz CDCLK\n");
        hooks->read_cdclk = fixed_cdclk_read<133333>;
    }
}

// ---------------------------------------------------------------------------
// What the pipes need.

int intel_crtc_min_cdclk(const crtc_state* state)
{
    vyra_device* dev = crtc_device(crtc_of_state(state));
    // A disabled pipe needs no clock; the 0 also clears the minimum recorded for it in
    // intel_cdclk_min_all_pipes.
    if (!state->hw.enable)
        return 0;
    int max_cdclk = static_cast<int>(dev->max_cdclk_khz);

    // The branches below divide the pixel rate by what a pipe can process per clock: two pixels
    // from version 10 on, one on version 9, Haswell and Broadwell, 95% on Cherryview, and 90% or,
    // double wide, 180% elsewhere. A rate of 148500 at 90% needs 165000. Keep them in step with
    // the dot clock limits in intel_cdclk_update_max.
    int rate = state->pixel_rate;
    int min;
    if (DISPLAY_VER(dev) >= 10)
        min = cdclk_div_up(rate, 2);
    else if (DISPLAY_VER(dev) == 9 || cdclk_is(dev, INTEL_HASWELL) || cdclk_is(dev, INTEL_BROADWELL))
        min = rate;
    else if (cdclk_is(dev, INTEL_CHERRYVIEW))
        min = cdclk_div_up(rate * 100, 95);
    else if (state->double_wide)
        min = cdclk_div_up(rate * 100, 180);
    else
        min = cdclk_div_up(rate * 100, 90);

    // IPS needs 5% of headroom.
    if (cdclk_is(dev, INTEL_BROADWELL) && hsw_crtc_state_can_use_ips(state))
        min = cdclk_div_up(min * 100, 95);

    // From here on the steps only raise the minimum through cdclk_max, so their order among
    // themselves does not change the result.
    if (state->has_audio) {
        // Audio of a 4-lane link at HBR2 or faster needs the clock up.
        bool dp = intel_crtc_has_type(state, INTEL_OUTPUT_DP) || intel_crtc_has_type(state, INTEL_OUTPUT_EDP) ||
                  intel_crtc_has_type(state, INTEL_OUTPUT_DP_MST);
        if (dp && state->port_clock >= 540000 && state->lane_count == 4) {
            if (DISPLAY_VER(dev) == 10)
                min = cdclk_max(min, 316800);
            else if (DISPLAY_VER(dev) == 9 || cdclk_is(dev, INTEL_BROADWELL))
                min = cdclk_max(min, 432000);
        }
        // The HD-audio link needs at least 2 CD clocks per sample at 96 kHz.
        if (DISPLAY_VER(dev) >= 9)
            min = cdclk_max(min, 192000);
        // On these two platforms DisplayPort audio also ties the clock to the link: at a port
        // clock of 270000 the minimum becomes at least 270000, whatever the pixel rate.
        if (IS_VLV_OR_CHV(dev) && dp)
            min = cdclk_max(min, state->port_clock);
    }

    // On Valleyview the floor of 320000 rules out the steps 200000 and 266667. On Geminilake
    // 158400 is the middle row of the table, so DSI rules out 79200.
    if (intel_crtc_has_type(state, INTEL_OUTPUT_DSI)) {
        if (cdclk_is(dev, INTEL_VALLEYVIEW))
            min = cdclk_max(min, 320000);
        else if (cdclk_is(dev, INTEL_GEMINILAKE))
            min = cdclk_max(min, 158400);
    }

    // Planes run in parallel, so the pipe takes the largest plane minimum and not their sum.
    for (int plane_min : state->min_cdclk)
        min = cdclk_max(min, plane_min);

    // Raises the minimum from half the pixel rate to the full rate, but no further than the
    // maximum, so this rule by itself cannot fail the check. With a maximum of 652800, a rate of
    // 600000 gives 600000 and a rate of 700000 gives 652800.
    if (cdclk_is(dev, INTEL_TIGERLAKE))
        min = cdclk_max(min, cdclk_min(state->pixel_rate, max_cdclk));

    // Compared after the floors are applied, so a floor from audio, DSI or a plane can reject the
    // commit too. The result is then negative, and callers must test for that before they use it
    // as a clock.
    if (min > max_cdclk) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "required cdclk (%d kHz) exceeds max (%d kHz)\n", min,
                         max_cdclk);
        return -EINVAL;
    }
    return min;
}

// Updates the recorded minimum of the pipes in the commit and returns the largest need of the
// device. Pipes outside the commit count with the value recorded earlier, which is why the array
// lives in the global state. Returns a clock in kHz or a negative error.
int intel_cdclk_min_all_pipes(intel_cdclk_global_state* cdclk_state)
{
    display_atomic_state* state = cdclk_state->base.state;
    vyra_device* dev = cdclk_commit_device(state);
    intel_bw_global_state* bw_state = nullptr;

    int count = state->base.dev->mode_config.num_crtc;
    for (int i = 0; i < count; i++) {
        const drm_kms_crtc_state* s = state->base.crtcs[i].new_state;
        if (!s)
            continue;
        int min = intel_crtc_min_cdclk(to_crtc_state(s));
        if (min < 0)
            return min;
        // Taken before the unchanged test so that the bandwidth minimum is counted even when no
        // pipe minimum moved. Repeated calls in the loop are harmless, since the state is
        // duplicated on first use alone.
        bw_state = intel_atomic_bw_state_get(state);
        if (IS_ERR(bw_state))
            return static_cast<int>(PTR_ERR(bw_state));
        pipe p = to_intel_crtc(state->base.crtcs[i].ptr)->pipe;
        // Skipping an unchanged minimum keeps commits on different pipes independent, because the
        // lock over all pipes is then not needed.
        if (cdclk_state->min_cdclk[p] == min)
            continue;
        cdclk_state->min_cdclk[p] = min;
        if (int err = intel_global_state_lock_all_pipes(&cdclk_state->base))
            return err;
    }

    // Starts from the floor set for audio, which holds even when no pipe needs a clock.
    int min = cdclk_state->force_min_cdclk;
    for (int p = 0; p < VYRA_MAX_PIPES; p++)
        if (INTEL_INFO(dev)->pipe_mask & (1u << p))
            min = cdclk_max(min, cdclk_state->min_cdclk[p]);
    // The pointer is null when the commit holds no CRTC. The value is read as it stands, so the
    // bandwidth minimum has to be worked out before this point in the check.
    if (bw_state)
        min = cdclk_max(min, bw_state->min_cdclk);
    return min;
}

// The steps are whole divisions of the DPLL 0 VCO: 8640000 / 20 = 432000 and 8640000 / 28 =
// 308571, against 8100000 / 18 = 450000 and 8100000 / 24 = 337500. A VCO other than 8640000 uses
// the second set. A need above the top step returns the top step, not an error.
u32 skl_cdclk_step(int min_cdclk, u32 vco)
{
    if (vco == 8640000) {
        if (min_cdclk > 540000)
            return 617143;
        if (min_cdclk > 432000)
            return 540000;
        if (min_cdclk > 308571)
            return 432000;
        return 308571;
    }
    if (min_cdclk > 540000)
        return 675000;
    if (min_cdclk > 450000)
        return 540000;
    if (min_cdclk > 337500)
        return 450000;
    return 337500;
}

u32 intel_cdclk_table_pick(vyra_device* dev, int min_cdclk)
{
    // Uses the reference read from the hardware, so the readout must have run before. A null table
    // skips the loop and ends in the warning.
    u32 ref = dev->cdclk.hw.ref;
    for (const cdclk_freq_row* row = dev->cdclk.table; row && row->refclk; row++) {
        if (row->refclk != ref)
            continue;
        // The first fit is the smallest because the rows rise within a reference: on the icl table
        // with a 24000 reference, a need of 200000 passes 180000 and 192000 and returns 312000.
        if (static_cast<int>(row->cdclk) >= min_cdclk)
            return row->cdclk;
    }
    vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Cannot satisfy minimum cdclk %d with refclk %u\n", min_cdclk,
                  ref);
    // 0 is not a valid clock but the sign that no row is large enough; bxt_cdclk_calc turns it
    // into -EINVAL.
    return 0;
}

u32 intel_cdclk_table_vco(vyra_device* dev, u32 cdclk)
{
    // At the bypass clock the PLL is not used, so there is no VCO. This has to precede the table
    // walk, which would warn if the bypass clock has no row.
    if (cdclk == dev->cdclk.hw.bypass)
        return 0;
    u32 ref = dev->cdclk.hw.ref;
    // Both reference and clock must match, since 192000 exists for several references with
    // different ratios. On the icl table 652800 at 38400 has ratio 34, giving 38400 * 34 = 1305600
    // kHz.
    for (const cdclk_freq_row* row = dev->cdclk.table; row && row->refclk; row++)
        if (row->refclk == ref && row->cdclk == cdclk)
            return ref * row->ratio;
    vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "cdclk %d not valid for refclk %u\n", static_cast<int>(cdclk), ref);
    return 0;
}

void intel_cdclk_update_max(vyra_device* dev)
{
    intel_cdclk_device_state* c = &dev->cdclk;
    int max;
    if (cdclk_is(dev, INTEL_JASPERLAKE) || cdclk_is(dev, INTEL_ELKHARTLAKE)) {
        // These two platforms use the icl table but stop one row below its top, which is why they
        // are tested before the general case. The reference must already have been read.
        max = c->hw.ref == 24000 ? 552000 : 556800;
    } else if (DISPLAY_VER(dev) >= 11) {
        max = c->hw.ref == 24000 ? 648000 : 652800;
    } else if (cdclk_is(dev, INTEL_GEMINILAKE)) {
        max = 316800;
    } else if (cdclk_is(dev, INTEL_BROXTON)) {
        max = 624000;
    } else if (DISPLAY_VER(dev) == 9) {
        // Indexed by the raw register field, so the order of the entries is the encoding: 0 is the
        // highest limit and 3 the lowest. The limits are given as steps of the 8640000 VCO.
        static constexpr int limits[] = {617143, 540000, 432000, 308571};
        int limit = limits[intel_de_read_field(dev, SKL_DFSM, SKL_DFSM_CDCLK_LIMIT)];
        u32 vco = c->preferred_dpll0_vco;
        vyra_warn_on(dev, vco != 8100000 && vco != 8640000, "drm_WARN_ON(vco != 8100000 && vco != 8640000)");
        // Translates the limit to the steps of the VCO in use, rounding up: a limit of 432000
        // stays 432000 at 8640000 and becomes 450000 at 8100000.
        max = static_cast<int>(skl_cdclk_step(limit, vco));
    } else if (cdclk_is(dev, INTEL_BROADWELL)) {
        // The fuse or the ULX part caps it at 450 MHz, the ULT part at 540.
        if ((intel_de_read(dev, FUSE_STRAP) & HSW_CDCLK_LIMIT) ||
            IS_SUBPLATFORM(dev, INTEL_BROADWELL, INTEL_SUBPLATFORM_ULX))
            max = 450000;
        else if (IS_SUBPLATFORM(dev, INTEL_BROADWELL, INTEL_SUBPLATFORM_ULT))
            max = 540000;
        else
            max = 675000;
    } else if (cdclk_is(dev, INTEL_CHERRYVIEW)) {
        max = 320000;
    } else if (cdclk_is(dev, INTEL_VALLEYVIEW)) {
        max = 400000;
    } else {
        // Where the clock is not chosen from steps, the clock read from the hardware is also the
        // maximum, so the readout must come before this call.
        max = static_cast<int>(c->hw.cdclk);
    }
    // The inverse of the pixel rate rules in intel_crtc_min_cdclk: a maximum of 652800 at two
    // pixels per clock allows a dot clock of 1305600, and 320000 at 95% on Cherryview allows
    // 304000.
    int dot;
    if (DISPLAY_VER(dev) >= 10)
        dot = 2 * max;
    else if (DISPLAY_VER(dev) == 9 || cdclk_is(dev, INTEL_HASWELL) || cdclk_is(dev, INTEL_BROADWELL))
        dot = max;
    else if (cdclk_is(dev, INTEL_CHERRYVIEW))
        dot = max * 95 / 100;
    else if (DISPLAY_VER(dev) >= 4)
        dot = max * 90 / 100;
    else
        // A double-wide pipe at 90%.
        dot = max * 180 / 100;
    // intel_crtc_min_cdclk checks pipes against this value, so it must be set before the first
    // atomic check.
    dev->max_cdclk_khz = static_cast<u32>(max);
    dev->max_dotclock_khz = static_cast<u32>(dot);

    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Max CD clock rate: %d kHz\n", max);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Max dotclock rate: %d kHz\n", dot);
}

// ---------------------------------------------------------------------------
// Global state.

int intel_cdclk_state_init(vyra_device* dev)
{
    auto* state = static_cast<intel_cdclk_global_state*>(kzalloc(sizeof(intel_cdclk_global_state), ALLOC_KERNEL));
    if (!state)
        return -ENOMEM;
    // The zeroed memory would name pipe number 0, a valid pipe, so the field is set to
    // INVALID_PIPE by hand.
    state->update_pipe = INVALID_PIPE;
    // From here the global object holds the state, and cdclk_state_destroy is the callback that
    // frees a state; this function must not free it.
    intel_global_obj_register(dev, &dev->cdclk.obj, &state->base, &cdclk_state_funcs);
    return 0;
}

intel_cdclk_global_state* intel_atomic_cdclk_state_get(display_atomic_state* state)
{
    // Returns an error pointer on failure, not null, so callers have to test with IS_ERR. The two
    // lookups below return null instead when the commit does not hold the state.
    intel_global_state_head* head = intel_global_state_get_for_commit(state, &cdclk_commit_device(state)->cdclk.obj);
    if (IS_ERR(head))
        return ERR_PTR<intel_cdclk_global_state>(PTR_ERR(head));
    return to_intel_cdclk_state(head);
}

intel_cdclk_global_state* intel_atomic_cdclk_old_state(const display_atomic_state* state)
{
    intel_global_state_head* head = intel_global_state_old_in_commit(state, &cdclk_commit_device(state)->cdclk.obj);
    return head ? to_intel_cdclk_state(head) : nullptr;
}

intel_cdclk_global_state* intel_atomic_cdclk_new_state(const display_atomic_state* state)
{
    intel_global_state_head* head = intel_global_state_new_in_commit(state, &cdclk_commit_device(state)->cdclk.obj);
    return head ? to_intel_cdclk_state(head) : nullptr;
}

int intel_cdclk_atomic_calc(display_atomic_state* state)
{
    vyra_device* dev = cdclk_commit_device(state);
    intel_cdclk_global_state* new_state = intel_atomic_cdclk_state_get(state);
    if (IS_ERR(new_state))
        return static_cast<int>(PTR_ERR(new_state));
    // Not tested for null, since the successful call above has put the object's old and new state
    // into the commit.
    intel_cdclk_global_state* old_state = intel_atomic_cdclk_old_state(state);

    // Must come before compute_cdclk, which reads active_pipes to decide whether actual follows
    // logical.
    new_state->active_pipes = intel_atomic_active_pipe_mask(state, old_state->active_pipes);
    if (int err = dev->display.compute_cdclk(new_state))
        return err;

    if (!cdclk_same(&old_state->actual, &new_state->actual)) {
        // The hardware changes: no other commit may run the old clock.
        if (int err = intel_global_state_serialize_all_pipes(&new_state->base))
            return err;
    } else if (old_state->active_pipes != new_state->active_pipes ||
               old_state->force_min_cdclk != new_state->force_min_cdclk ||
               !cdclk_same(&old_state->logical, &new_state->logical)) {
        // Only the bookkeeping changes, not the hardware, so locking against other commits is
        // enough and no serialization is needed.
        if (int err = intel_global_state_lock_all_pipes(&new_state->base))
            return err;
    } else {
        // Nothing differs from the old state, so there is no method of changing the clock to
        // choose, and update_pipe and full_modeset keep their reset values.
        return 0;
    }

    pipe candidate;
    // Looked up before the choice because it can take a CRTC state into the commit and fail. It
    // cannot compete with a crawl: a candidate needs equal VCOs, a crawl different ones.
    if (int err = cdclk_candidate_pipe(state, old_state, new_state, &candidate))
        return err;

    if (cdclk_can_crawl(dev, &old_state->actual, &new_state->actual)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Can change cdclk via crawl\n");
    } else if (candidate != INVALID_PIPE) {
        new_state->update_pipe = candidate;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Can change cdclk cd2x divider with pipe %c active\n",
                         pipe_name(candidate));
    } else if (intel_cdclk_needs_modeset(&old_state->actual, &new_state->actual)) {
        // The last resort, when the clock can neither crawl nor change its divider under a running
        // pipe: the active pipes have to go down around the change. A change of the voltage level
        // alone enters none of the three branches.
        if (int err = intel_atomic_force_modeset_all_pipes(state))
            return err;
        // Tells the two plane update hooks to program the clock before the planes, even when it
        // falls.
        new_state->full_modeset = true;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Modeset required for cdclk change\n");
    }

    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "New cdclk calculated to be logical %u kHz, actual %u kHz\n",
                     new_state->logical.cdclk, new_state->actual.cdclk);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "New voltage level calculated to be logical %u, actual %u\n",
                     new_state->logical.voltage_level, new_state->actual.voltage_level);
    return 0;
}

void intel_cdclk_pre_plane_update(display_atomic_state* state)
{
    intel_cdclk_global_state* old_state = intel_atomic_cdclk_old_state(state);
    intel_cdclk_global_state* new_state = intel_atomic_cdclk_new_state(state);
    // Either state is null when the commit does not touch the CD clock. The comparison includes
    // the voltage level, so a change of that alone goes on to be programmed here.
    if (!old_state || !new_state || cdclk_same(&old_state->actual, &new_state->actual))
        return;
    // A higher clock must be running before the new planes need it. Equal clocks, where the
    // voltage level differs, are also handled here, because the later hook returns on them. After
    // a forced modeset the direction does not matter.
    if (new_state->full_modeset || new_state->actual.cdclk >= old_state->actual.cdclk)
        cdclk_program_if_changed(cdclk_commit_device(state), new_state);
}

void intel_cdclk_post_plane_update(display_atomic_state* state)
{
    intel_cdclk_global_state* old_state = intel_atomic_cdclk_old_state(state);
    intel_cdclk_global_state* new_state = intel_atomic_cdclk_new_state(state);
    // Compares the clock alone, unlike the earlier hook, so that a voltage change already
    // programmed there is not repeated.
    if (!old_state || !new_state || new_state->actual.cdclk == old_state->actual.cdclk)
        return;
    // A lower clock waits until the old planes, which may still need the higher one, are gone. The
    // condition is the exact opposite of the one in the earlier hook, so one commit programs the
    // clock once: 556800 to 307200 without a modeset happens here, the way back happens there.
    if (!new_state->full_modeset && new_state->actual.cdclk < old_state->actual.cdclk)
        cdclk_program_if_changed(cdclk_commit_device(state), new_state);
}

}  // namespace vmod
