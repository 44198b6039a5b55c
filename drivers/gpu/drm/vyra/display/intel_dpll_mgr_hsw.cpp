// HASWELL and BROADWELL display PLLs: the two WRPLLs for HDMI (with their
// divider search), the SPLL for the analog output through FDI, and the
// three fixed outputs of the always-running LC PLL for DisplayPort.
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pch_refclk.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// ---------------------------------------------------------------------------
// The WRPLL divider search, on the 2700 MHz LC PLL.

// Parts per million the search may miss an HDMI pixel clock (Hz) by; the
// clocks of the CEA and VESA modes get an exact match where one exists.
struct wrpll_budget_row {
    // Zero demands an exact hit: in wrpll_candidate_better the tolerance term then becomes 0, so
    // only a candidate with no difference at all counts as inside the budget.
    u32 ppm;
    const u32* clocks;
    usize count;
};

constexpr u32 wrpll_exact_clocks[] = {
    25175000,  25200000,  27000000,  27027000,  37800000,  40500000,  40541000,  54000000,
    54054000,  59341000,  59400000,  72000000,  74176000,  74250000,  81000000,  81081000,
    89012000,  89100000,  108000000, 108108000, 111264000, 111375000, 148352000, 148500000,
    162000000, 162162000, 222525000, 222750000, 296703000, 297000000,
};
constexpr u32 wrpll_1500_clocks[] = {233500000, 245250000, 247750000, 253250000, 298000000};
constexpr u32 wrpll_2000_clocks[] = {169128000, 169500000, 179500000, 202000000};
constexpr u32 wrpll_4000_clocks[] = {256250000, 262500000, 270000000, 272500000, 273750000,
                                     280750000, 281250000, 286000000, 291750000};
constexpr u32 wrpll_5000_clocks[] = {267250000, 268500000};

constexpr wrpll_budget_row wrpll_budget_rows[] = {
    {0, wrpll_exact_clocks, array_count(wrpll_exact_clocks)},
    {1500, wrpll_1500_clocks, array_count(wrpll_1500_clocks)},
    {2000, wrpll_2000_clocks, array_count(wrpll_2000_clocks)},
    {4000, wrpll_4000_clocks, array_count(wrpll_4000_clocks)},
    {5000, wrpll_5000_clocks, array_count(wrpll_5000_clocks)},
};
// Applies to a clock that no row lists, 65 MHz for example.
constexpr u32 wrpll_default_budget = 1000;

// Looks for the exact Hz value, so a clock even 1 Hz away from a listed one gets the default.
// 233500000 gives 1500, 148500000 gives 0. The first matching row wins, so a clock should stand in
// one row only.
u32 wrpll_budget(u32 clock_hz)
{
    for (const wrpll_budget_row& row : wrpll_budget_rows)
        for (usize i = 0; i < row.count; i++)
            if (row.clocks[i] == clock_hz)
                return row.ppm;
    return wrpll_default_budget;
}

// The search solves clock = 540 MHz x N2 / (P x R2). This constant is that 540 MHz in the 100 Hz
// units of freq2k, which is why the two can be compared directly in hsw_wrpll_compute.
constexpr u64 lc_freq_2k = 5400000;  // the LC PLL's 2700 MHz in 100 Hz units, doubled
constexpr u32 wrpll_r2_min = 14, wrpll_r2_max = 112;
constexpr u32 wrpll_vco_min_mhz = 2400, wrpll_vco_max_mhz = 4800, lc_freq_mhz = 2700;
constexpr u32 wrpll_p_min = 2, wrpll_p_max = 64;

// The three divider values as they go into the WRPLL word. N2 and R2 are doubled values; the
// factor of 2 cancels in N2 / R2, so the VCO formula can use them as they are.
struct wrpll_dividers {
    u32 p, n2, r2;
};

// The operands are unsigned, so the larger must come first or the subtraction would wrap.
u64 wrpll_abs_diff(u64 a, u64 b) { return a > b ? a - b : b - a; }

// Whether the candidate (r2, n2, p) beats the best so far.
bool wrpll_candidate_better(u64 freq2k, u32 budget, u32 r2, u32 n2, u32 p, const wrpll_dividers& best)
{
    // Divisions are avoided by cross-multiplying. The error in ppm is 1000000 x diff / (freq2k x P
    // x R2), so a >= c means the candidate is within budget, and b >= d says the same of the best
    // so far. With a 32-bit clock in Hz and the divider limits above, the products fit in 64 bits.
    u64 a = freq2k * budget * p * r2;
    u64 b = freq2k * budget * best.p * best.r2;
    u64 diff = wrpll_abs_diff(freq2k * p * r2, lc_freq_2k * n2);
    u64 diff_best = wrpll_abs_diff(freq2k * best.p * best.r2, lc_freq_2k * best.n2);
    u64 c = 1000000 * diff;
    u64 d = 1000000 * diff_best;
    if (a < c && b < d) {
        // Both outside the budget: the smaller relative error.
        return static_cast<u64>(best.p) * best.r2 * diff < static_cast<u64>(p) * r2 * diff_best;
    }
    // A candidate inside the budget replaces a best outside it, whatever the reference frequency.
    if (a >= c && b < d)
        return true;
    if (a >= c && b >= d) {
        // Both inside: the higher reference frequency (N2 / R2^2).
        return static_cast<u64>(n2) * best.r2 * best.r2 > static_cast<u64>(best.n2) * r2 * r2;
    }
    // The candidate is outside the budget and the best is inside. Ties in the two cases above also
    // give false, so the earliest of equal candidates stays.
    return false;
}

}  // namespace

// Returns the complete WRPLL control word, enable bit and LC PLL reference included, ready for
// hsw_wrpll_enable to write. For 148.5 MHz the budget is 0 and the search ends on N2 33, P 6, R2
// 20: 540 x 33 / (6 x 20) = 148.5, with the VCO at 2700 x 33 / 20 = 4455 MHz.
u32 hsw_wrpll_compute(u32 clock_hz)
{
    // Digits below 100 Hz are dropped here, while the budget lookup still sees the full Hz value.
    const u64 freq2k = clock_hz / 100;
    const u32 lcpll_ref = WRPLL_PLL_ENABLE | field_prep(WRPLL_REF, WRPLL_REF_LCPLL);
    // Has to be handled before the search, whose ranges start at R2 14 and P 2 and so cannot
    // produce these dividers.
    if (freq2k == lc_freq_2k) {
        // 540 MHz: the LC PLL passed through (N2 2, P 1, R2 2).
        return lcpll_ref | field_prep(WRPLL_DIVIDER_FEEDBACK, 2) | field_prep(WRPLL_DIVIDER_POST, 1) |
               field_prep(WRPLL_DIVIDER_REFERENCE, 2);
    }
    const u32 budget = wrpll_budget(clock_hz);
    wrpll_dividers best = {};
    bool have_best = false;
    // For R2 14 the N2 loop runs from 13 to 24. The + 1 leaves out the lower VCO limit itself: for
    // R2 18 the division gives exactly 16 and the loop starts at 17, while 32, exactly 4800 MHz,
    // is still tried. There is no early exit, so roughly 177,000 candidates are compared.
    for (u32 r2 = wrpll_r2_min; r2 <= wrpll_r2_max; r2++) {
        // The VCO (2700 MHz x N2 / R2) stays within 2400 to 4800 MHz.
        for (u32 n2 = wrpll_vco_min_mhz * r2 / lc_freq_mhz + 1; n2 <= wrpll_vco_max_mhz * r2 / lc_freq_mhz; n2++) {
            // Only even post dividers are tried.
            for (u32 p = wrpll_p_min; p <= wrpll_p_max; p += 2) {
                // The first candidate must be taken without a comparison. Against an all-zero
                // best, both b and d would be 0, the best would count as inside the budget, and a
                // candidate outside it could never replace it.
                if (!have_best || wrpll_candidate_better(freq2k, budget, r2, n2, p, best)) {
                    best = {p, n2, r2};
                    have_best = true;
                }
            }
        }
    }
    return lcpll_ref | field_prep(WRPLL_DIVIDER_FEEDBACK, best.n2) | field_prep(WRPLL_DIVIDER_POST, best.p) |
           field_prep(WRPLL_DIVIDER_REFERENCE, best.r2);
}

// ---------------------------------------------------------------------------
// Reservation.

namespace {

// DP link clocks (half the port clock, kHz) of the LC PLL outputs.
struct lcpll_output {
    // hsw_dp_pll halves the port clock to match this, and hsw_lcpll_freq doubles it again on
    // readout; both use the same table, so the two directions agree.
    int link_khz;
    int id;
};
constexpr lcpll_output lcpll_outputs[] = {
    {81000, DPLL_ID_LCPLL_810},
    {135000, DPLL_ID_LCPLL_1350},
    {270000, DPLL_ID_LCPLL_2700},
};
// Corresponds to a port clock of 270000 kHz, which is also what hsw_spll_freq reports for the 1350
// MHz setting.
constexpr int spll_fdi_link_khz = 135000;
// Candidate masks hold one bit per PLL id, bit n standing for id n.
constexpr u32 hsw_hdmi_candidates = 1u << DPLL_ID_WRPLL1 | 1u << DPLL_ID_WRPLL2;
constexpr u32 hsw_analog_candidates = 1u << DPLL_ID_SPLL;

// A port clock of 270000 becomes link clock 135000 and picks DPLL_ID_LCPLL_1350. Any rate outside
// the table gives null, which makes hsw_dpll_get fail.
intel_shared_dpll* hsw_dp_pll(vyra_device* dev, int port_clock)
{
    for (const lcpll_output& out : lcpll_outputs)
        if (out.link_khz == port_clock / 2)
            return intel_shared_dpll_from_id(dev, out.id);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Invalid clock for DP: %d\n", port_clock);
    return nullptr;
}

}  // namespace

// Chooses a PLL by output type, fills in the register word it needs and records the reservation in
// the atomic state; no hardware is touched. Returns false for an unsupported clock, for no
// available PLL, or for an output type that none of the branches handles.
bool hsw_dpll_get(display_atomic_state* state, intel_crtc* crtc, intel_encoder*)
{
    vyra_device* dev = crtc_device(crtc);
    crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    // Cleared first so that a word computed for an earlier output type cannot linger. For
    // DisplayPort the state stays all zero, since the LC PLL outputs have nothing to program.
    cs->dpll_hw_state = {};
    intel_shared_dpll* pll = nullptr;

    if (intel_crtc_has_type(cs, INTEL_OUTPUT_HDMI)) {
        // port_clock is in kHz, the divider search works in Hz.
        cs->dpll_hw_state.wrpll = hsw_wrpll_compute(static_cast<u32>(cs->port_clock) * 1000);
        pll = intel_dpll_find_candidate(state, crtc, &cs->dpll_hw_state, hsw_hdmi_candidates);
    } else if (intel_crtc_has_dp_encoder(cs)) {
        pll = hsw_dp_pll(dev, cs->port_clock);
    } else if (intel_crtc_has_type(cs, INTEL_OUTPUT_VGA)) {
        // The SPLL word below is fixed at 1350 MHz, so no other port clock could be delivered.
        if (vyra_warn_on(dev, cs->port_clock / 2 != spll_fdi_link_khz,
                         "drm_WARN_ON(crtc_state->port_clock / 2 != 135000)"))
            return false;
        cs->dpll_hw_state.spll =
            SPLL_PLL_ENABLE | field_prep(SPLL_FREQ, SPLL_FREQ_1350MHZ) | field_prep(SPLL_REF, SPLL_REF_SSC);
        pll = intel_dpll_find_candidate(state, crtc, &cs->dpll_hw_state, hsw_analog_candidates);
    }
    if (!pll)
        return false;
    // Taken only once nothing can fail any more, so the false returns above have no reference to
    // give back.
    intel_dpll_state_ref(state, crtc, pll, &cs->dpll_hw_state);
    cs->shared_dpll = pll;
    return true;
}

// ---------------------------------------------------------------------------
// The PLL kinds.

namespace {

// After a PLL that took the PCH spread reference is off, the reference
// set-up may switch the spread clock off.
void hsw_pll_ssc_user_gone(vyra_device* dev, const intel_shared_dpll* pll)
{
    // pch_ssc_use has one bit per PLL id; a PLL that did not use the spread reference leaves the
    // set-up alone.
    if (dev->pch_ssc_use & (1u << pll->info->id))
        intel_pch_reference_clock_setup(dev);
}

void hsw_wrpll_enable(vyra_device* dev, intel_shared_dpll* pll)
{
    // The PLL id doubles as the index of the WRPLL control register.
    hsw_pll_reg ctl = WRPLL_CTL(static_cast<u32>(pll->info->id));
    intel_de_write(dev, ctl, pll->state.hw_state.wrpll);
    // The read forces the write out to the device, so that the 20 us delay counts from when the
    // PLL was really switched on.
    intel_de_posting_read(dev, ctl);
    udelay_us(20);
}

void hsw_spll_enable(vyra_device* dev, intel_shared_dpll* pll)
{
    intel_de_write(dev, SPLL_CTL, pll->state.hw_state.spll);
    intel_de_posting_read(dev, SPLL_CTL);
    udelay_us(20);
}

// Shared by WRPLLs and SPLL. It clears WRPLL_PLL_ENABLE in either register, so it depends on the
// SPLL having its enable bit in the same position. The dividers and reference selection stay in
// the register.
void hsw_pll_disable_at(vyra_device* dev, intel_shared_dpll* pll, hsw_pll_reg ctl)
{
    intel_de_rmw(dev, ctl, WRPLL_PLL_ENABLE, 0);
    intel_de_posting_read(dev, ctl);
    // Must come after the PLL is off, because the set-up may remove the reference it was running
    // on.
    hsw_pll_ssc_user_gone(dev, pll);
}

void hsw_wrpll_disable(vyra_device* dev, intel_shared_dpll* pll)
{
    hsw_pll_disable_at(dev, pll, WRPLL_CTL(static_cast<u32>(pll->info->id)));
}

void hsw_spll_disable(vyra_device* dev, intel_shared_dpll* pll) { hsw_pll_disable_at(dev, pll, SPLL_CTL); }

// The control register, when the display core is powered.
bool hsw_pll_read_ctl(vyra_device* dev, hsw_pll_reg ctl, u32* out)
{
    // Takes a reference only if the domain is already on, so a readout never powers the display
    // up.
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, power_domain::DISPLAY_CORE);
    if (!wakeref)
        return false;
    *out = intel_de_read(dev, ctl);
    intel_display_power_release(dev, power_domain::DISPLAY_CORE, wakeref);
    return true;
}

bool hsw_wrpll_read_hw(vyra_device* dev, intel_shared_dpll* pll, intel_dpll_hw_state* hw)
{
    if (!hsw_pll_read_ctl(dev, WRPLL_CTL(static_cast<u32>(pll->info->id)), &hw->wrpll))
        return false;
    // The word is stored in hw even when the enable bit is clear; callers must go by the return
    // value.
    return hw->wrpll & WRPLL_PLL_ENABLE;
}

bool hsw_spll_read_hw(vyra_device* dev, intel_shared_dpll*, intel_dpll_hw_state* hw)
{
    if (!hsw_pll_read_ctl(dev, SPLL_CTL, &hw->spll))
        return false;
    return hw->spll & SPLL_PLL_ENABLE;
}

// In kHz, the same unit as the reference clocks in ref_clks.
constexpr int lcpll_2700_khz = 2700000;

// Turns a WRPLL word back into a port clock in kHz, the inverse of hsw_wrpll_compute.
int hsw_wrpll_freq(vyra_device* dev, const intel_shared_dpll*, const intel_dpll_hw_state* hw)
{
    const u32 wrpll = hw->wrpll;
    u64 ref;
    switch (field_get(WRPLL_REF, wrpll)) {
    case WRPLL_REF_PCH_SSC:
        // HASWELL's ULT parts have no non-spread reference there.
        if (IS_PLATFORM(dev, INTEL_HASWELL) && !IS_SUBPLATFORM(dev, INTEL_HASWELL, INTEL_SUBPLATFORM_ULT)) {
            ref = static_cast<u64>(dev->dpll.ref_clks.nssc);
            break;
        }
        // The other parts take the spread reference for this selection too.
        [[fallthrough]];
    case WRPLL_REF_SSC:
        ref = static_cast<u64>(dev->dpll.ref_clks.ssc);
        break;
    case WRPLL_REF_LCPLL:
        ref = lcpll_2700_khz;
        break;
    default:
        VYRA_MISSING_CASE("wrpll", wrpll);
        return 0;
    }
    const u64 r2 = field_get(WRPLL_DIVIDER_REFERENCE, wrpll);
    const u64 p = field_get(WRPLL_DIVIDER_POST, wrpll);
    const u64 n2 = field_get(WRPLL_DIVIDER_FEEDBACK, wrpll);
    // A word read back from a PLL never programmed may hold no divider.
    if (!r2 || !p)
        return 0;
    // For N2 33, P 6, R2 20 on the LC PLL: 2700000 x 33 / 10 = 8910000, divided by 120 is 74250,
    // doubled 148500 kHz. The doubling comes after the truncating division, so the result is
    // always an even number of kHz.
    return static_cast<int>((ref * n2 / 10) / (p * r2) * 2);
}

int hsw_spll_freq(vyra_device* dev, const intel_shared_dpll*, const intel_dpll_hw_state* hw)
{
    // The returned port clock is a fifth of the PLL frequency, 1350 MHz giving 270000 kHz.
    switch (field_get(SPLL_FREQ, hw->spll)) {
    case SPLL_FREQ_810MHZ:
        return 162000;
    case SPLL_FREQ_1350MHZ:
        return 270000;
    case SPLL_FREQ_2700MHZ:
        return 540000;
    default:
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "bad spll freq\n");
        return 0;
    }
}

// The LC PLL runs from power-on and is the CD clock's: nothing switches it.
void hsw_lcpll_enable(vyra_device*, intel_shared_dpll*) {}
void hsw_lcpll_disable(vyra_device*, intel_shared_dpll*) {}
// Reports the PLL as running without reading a register and leaves the hardware state untouched.
bool hsw_lcpll_read_hw(vyra_device*, intel_shared_dpll*, intel_dpll_hw_state*) { return true; }

int hsw_lcpll_freq(vyra_device* dev, const intel_shared_dpll* pll, const intel_dpll_hw_state*)
{
    for (const lcpll_output& out : lcpll_outputs)
        if (out.id == pll->info->id)
            return out.link_khz * 2;
    vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "bad port clock sel\n");
    return 0;
}

}  // namespace

// The initialisers are positional, so they must follow the field order of shared_dpll_ops; the
// first hook is left unset in all three tables.
const shared_dpll_ops hsw_wrpll_ops = {nullptr, hsw_wrpll_enable, hsw_wrpll_disable, hsw_wrpll_read_hw,
                                       hsw_wrpll_freq};
const shared_dpll_ops hsw_spll_ops = {nullptr, hsw_spll_enable, hsw_spll_disable, hsw_spll_read_hw, hsw_spll_freq};
const shared_dpll_ops hsw_lcpll_ops = {nullptr, hsw_lcpll_enable, hsw_lcpll_disable, hsw_lcpll_read_hw,
                                       hsw_lcpll_freq};

// Fills in the reference clocks, in kHz, that hsw_wrpll_freq works from, so it has to run before a
// WRPLL on one of these references is read out.
void hsw_dpll_ref_clocks(vyra_device* dev)
{
    constexpr int ssc_khz = 135000, nssc_24_khz = 24000;
    dev->dpll.ref_clks.ssc = ssc_khz;
    // The strap tells whether the non-spread reference is 24 MHz; otherwise it runs at the same
    // 135 MHz as the spread one.
    dev->dpll.ref_clks.nssc = intel_de_read(dev, HSW_DISPLAY_STRAP) & HSW_STRAP_NSSC_24MHZ ? nssc_24_khz : ssc_khz;
}

void hsw_dpll_dump(const vyra_device* dev, const intel_dpll_hw_state* hw)
{
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "dpll_hw_state: wrpll: 0x%x spll: 0x%x\n", hw->wrpll, hw->spll);
}

}  // namespace vmod
