// The Type-C PHY PLLs: the MG PHY's (ICELAKE) and the DKL PHY's
// (TIGERLAKE, ALDERLAKE_P). Their state from the port clock, programming,
// readout and output frequency. Every DKL access goes through its window
// (intel_dkl_phy.h), so a readout never moves the window under another
// port's enable.
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dkl_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr_icl.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// The references are in kHz, the unit of dpll.ref_clks.nssc, which the PLL computation matches
// against them.
constexpr int tc_ref_19200 = 19200;
constexpr int tc_ref_24000 = 24000;
constexpr int tc_ref_38400 = 38400;

// The oscillator's window: DP runs it at exactly 8.1 GHz.
constexpr u64 tc_dco_dp = 8100000;
// In kHz as well. HDMI may land anywhere from here to tc_dco_max, both ends included, so several
// divider pairs can fit one clock and the search order decides.
constexpr u64 tc_dco_min = 7992000;
constexpr u64 tc_dco_max = 10000000;
constexpr u64 tc_dco_fast = 9000000;  // from here the loop runs with the larger coefficients
// The integer feedback divider m2 may not exceed this. At a predivider of 2 it is passed only on
// the 19.2 MHz reference, from a DCO of 256 * 38400 = 9830400 kHz.
constexpr u32 tc_m2_max = 255;
constexpr u32 tc_frac_bits = 22;

// A divider pair and the DCO frequency in kHz it leads to, where dco = port clock * 5 * div1 *
// div2. icl_tc_pll_freq undoes the same product.
struct tc_hsdiv {
    u32 div1, div2;
    u64 dco;
};

// The first div1 (7, 5, 3, 2) and div2 (10 down to 1) that put the DCO in
// its window.
bool tc_find_dividers(int clock, bool dp, tc_hsdiv* out)
{
    constexpr u32 div1s[] = {7, 5, 3, 2};
    constexpr u32 div2_max = 10;
    // DP gets a window of one value, so its clock must divide 8100000 exactly. At 270000 the pair
    // is 3 and 2, as 270000 * 5 * 6 = 8100000.
    const u64 lo = dp ? tc_dco_dp : tc_dco_min, hi = dp ? tc_dco_dp : tc_dco_max;
    // A zero or negative clock becomes 0, which gives a DCO of 0 and so no match, rather than a
    // huge unsigned number.
    const u64 khz = static_cast<u64>(clock > 0 ? clock : 0);
    for (u32 div1 : div1s) {
        for (u32 div2 = div2_max; div2 > 0; div2--) {
            // HDMI at 594000 kHz: 7 and 5 overshoot the window even with div2 at 1 (20790000 and
            // 14850000), then 3 * 1 gives 8910000, which fits.
            const u64 dco = div1 * div2 * khz * 5;
            if (dco >= lo && dco <= hi) {
                *out = {div1, div2, dco};
                return true;
            }
        }
    }
    // On failure the output is left unwritten, so callers must check the result before they read
    // it.
    return false;
}

// The inverse of the div1_of_code table in icl_tc_pll_freq; change both together. The default
// stands for 7, the one other value tc_find_dividers hands out.
u32 tc_hsdiv_code(u32 div1)
{
    switch (div1) {
    case 2:
        return 0;
    case 3:
        return 1;
    case 5:
        return 2;
    default:
        return 3;
    }
}

// What the reference sets: the reference N divider, the bias current trim
// and the cold-start pulse width.
struct tc_ref_consts {
    int ref;
    u32 ndiv, iref_trim, pulse_width;
};
// A reference needs a row here to be usable: icl_tc_pll_compute refuses one that is not listed,
// even when its dividers fit.
constexpr tc_ref_consts tc_ref_table[] = {
    {tc_ref_19200, 1, 28, 1},
    {tc_ref_24000, 1, 25, 2},
    {tc_ref_38400, 2, 28, 1},
};

// MG: on a 38.4 MHz reference only the cold-start bit of the TDC word is
// the driver's, and the bias word stays as the hardware has it.
void mg_pll_set_masks(int ref, intel_dpll_hw_state* hw)
{
    // The masks also steer mg_pll_write, which keeps the register bits outside them. With all bits
    // set the whole register is replaced; with a bias mask of 0 the register is written back as
    // read.
    if (ref == tc_ref_38400) {
        hw->mg_pll_tdc_coldst_bias_mask = MG_PLL_TDC_COLDST_COLDSTART;
        hw->mg_pll_bias_mask = 0;
    } else {
        hw->mg_pll_tdc_coldst_bias_mask = ~0u;
        hw->mg_pll_bias_mask = ~0u;
    }
    // Both words must already be filled in when this runs. Computation and readout both end with
    // it, so the two kinds of state carry the same bits and the rest are 0.
    hw->mg_pll_tdc_coldst_bias &= hw->mg_pll_tdc_coldst_bias_mask;
    hw->mg_pll_bias &= hw->mg_pll_bias_mask;
}

// Zero-based Type-C port index. The id must be DPLL_ID_ICL_MGPLL1 or higher, as a lower one would
// wrap to a huge unsigned index.
u32 tc_pll_port(const intel_shared_dpll* pll) { return static_cast<u32>(pll->info->id - DPLL_ID_ICL_MGPLL1); }

// The choice goes by platform, not by display version: a version 12 part other than ALDERLAKE_P
// uses MG_PLL_ENABLE although its PLL words go through the DKL window.
icl_dpll_reg tc_pll_enable_reg(const vyra_device* dev, const intel_shared_dpll* pll)
{
    const u32 t = tc_pll_port(pll);
    return IS_PLATFORM(dev, INTEL_ALDERLAKE_P) ? ADLP_TC_PLL_ENABLE(t) : MG_PLL_ENABLE(t);
}

// The bits of each register the PLL words leave alone.
constexpr u32 tc_refclkin_keep = ~MG_REFCLKIN_CTL_OD_2_MUX_MASK;
constexpr u32 tc_coreclkctl1_keep = ~MG_CLKTOP2_CORECLKCTL1_A_DIVRATIO_MASK;
// The readouts mask with the complement of these three, so a state holds just the bits that the
// writes replace.
constexpr u32 tc_hsclkctl_keep = ~MG_CLKTOP2_HSCLKCTL_MASK;

// One window on the port covers the whole sequence. mg_pll_lf and mg_pll_frac_lock have no place
// here, and the fraction travels in the bias word. The closing read makes sure the writes have
// arrived before the caller turns the PLL on.
void dkl_pll_write(vyra_device* dev, const intel_shared_dpll* pll)
{
    const intel_dpll_hw_state& hw = pll->state.hw_state;
    const u32 t = tc_pll_port(pll);
    dkl_phy_window w(dev, t, DKL_PLL_WINDOW);
    w.rmw_keep(DKL_REFCLKIN_CTL(t), tc_refclkin_keep, hw.mg_refclkin_ctl);
    w.rmw_keep(DKL_CLKTOP2_CORECLKCTL1(t), tc_coreclkctl1_keep, hw.mg_clktop2_coreclkctl1);
    w.rmw_keep(DKL_CLKTOP2_HSCLKCTL(t), tc_hsclkctl_keep, hw.mg_clktop2_hsclkctl);
    w.rmw_keep(DKL_PLL_DIV0(t), DKL_PLL_DIV0_KEEP, hw.mg_pll_div0);
    w.rmw_keep(DKL_PLL_DIV1(t), DKL_PLL_DIV1_KEEP, hw.mg_pll_div1);
    w.rmw_keep(DKL_PLL_SSC(t), DKL_PLL_SSC_KEEP, hw.mg_pll_ssc);
    w.rmw_keep(DKL_PLL_BIAS(t), DKL_PLL_BIAS_KEEP, hw.mg_pll_bias);
    w.rmw_keep(DKL_PLL_TDC_COLDST_BIAS(t), DKL_PLL_TDC_KEEP, hw.mg_pll_tdc_coldst_bias);
    (void)w.read(DKL_PLL_TDC_COLDST_BIAS(t));
}

void mg_pll_write(vyra_device* dev, const intel_shared_dpll* pll)
{
    const intel_dpll_hw_state& hw = pll->state.hw_state;
    const u32 t = tc_pll_port(pll);
    // The value is not masked before it is ORed in, so it must stay inside the bits that keep
    // clears; a stray bit would end up in a field meant to be preserved.
    auto rmw_keep = [dev](mg_pll_reg reg, u32 keep, u32 value) {
        intel_de_write(dev, reg, (intel_de_read(dev, reg) & keep) | value);
    };
    rmw_keep(MG_REFCLKIN_CTL(t), tc_refclkin_keep, hw.mg_refclkin_ctl);
    rmw_keep(MG_CLKTOP2_CORECLKCTL1(t), tc_coreclkctl1_keep, hw.mg_clktop2_coreclkctl1);
    rmw_keep(MG_CLKTOP2_HSCLKCTL(t), tc_hsclkctl_keep, hw.mg_clktop2_hsclkctl);
    intel_de_write(dev, MG_PLL_DIV0(t), hw.mg_pll_div0);
    intel_de_write(dev, MG_PLL_DIV1(t), hw.mg_pll_div1);
    intel_de_write(dev, MG_PLL_LF(t), hw.mg_pll_lf);
    intel_de_write(dev, MG_PLL_FRAC_LOCK(t), hw.mg_pll_frac_lock);
    intel_de_write(dev, MG_PLL_SSC(t), hw.mg_pll_ssc);
    // The keep part comes from the state's own masks, so the state must have been through
    // mg_pll_set_masks. Masks left at 0 would keep all old bits and merely OR the new ones in.
    rmw_keep(MG_PLL_BIAS(t), ~hw.mg_pll_bias_mask, hw.mg_pll_bias);
    rmw_keep(MG_PLL_TDC_COLDST_BIAS(t), ~hw.mg_pll_tdc_coldst_bias_mask, hw.mg_pll_tdc_coldst_bias);
    intel_de_posting_read(dev, MG_PLL_TDC_COLDST_BIAS(t));
}

// The words go in between power-up and turn-on, so that the PLL starts with its dividers in place.
// The register set follows the display version, while both kinds share the power and lock
// handshakes.
void icl_tc_pll_enable(vyra_device* dev, intel_shared_dpll* pll)
{
    const icl_dpll_reg enable = tc_pll_enable_reg(dev, pll);
    icl_pll_power_on(dev, pll, enable);
    if (DISPLAY_VER(dev) >= 12)
        dkl_pll_write(dev, pll);
    else
        mg_pll_write(dev, pll);
    icl_pll_turn_on(dev, pll, enable);
}

// Touches just the enable register; the divider words stay until the next enable writes them
// again.
void icl_tc_pll_disable(vyra_device* dev, intel_shared_dpll* pll)
{
    icl_pll_turn_off(dev, pll, tc_pll_enable_reg(dev, pll));
}

// Runs `read` with the display core powered and the PLL enabled; false
// otherwise.
template <typename Read>
bool tc_pll_read_if_on(vyra_device* dev, const intel_shared_dpll* pll, Read read)
{
    // Takes a reference only if the domain is already up, so a readout never powers the display
    // on. A domain that is down counts as a PLL that is off.
    const intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, power_domain::DISPLAY_CORE);
    if (!wakeref)
        return false;
    const bool on = intel_de_read(dev, tc_pll_enable_reg(dev, pll)) & PLL_ENABLE;
    // With the PLL off the callback is skipped and the caller's state stays untouched. The power
    // reference is dropped on both paths, after the last register access.
    if (on)
        read();
    intel_display_power_release(dev, power_domain::DISPLAY_CORE, wakeref);
    return on;
}

// The three clock-control words are cut down to the bits the driver writes, while the words that
// mg_pll_write replaces whole are read whole.
bool icl_mg_pll_read_hw(vyra_device* dev, intel_shared_dpll* pll, intel_dpll_hw_state* hw)
{
    const u32 t = tc_pll_port(pll);
    return tc_pll_read_if_on(dev, pll, [&] {
        hw->mg_refclkin_ctl = intel_de_read(dev, MG_REFCLKIN_CTL(t)) & MG_REFCLKIN_CTL_OD_2_MUX_MASK;
        hw->mg_clktop2_coreclkctl1 =
            intel_de_read(dev, MG_CLKTOP2_CORECLKCTL1(t)) & MG_CLKTOP2_CORECLKCTL1_A_DIVRATIO_MASK;
        hw->mg_clktop2_hsclkctl = intel_de_read(dev, MG_CLKTOP2_HSCLKCTL(t)) & MG_CLKTOP2_HSCLKCTL_MASK;
        hw->mg_pll_div0 = intel_de_read(dev, MG_PLL_DIV0(t));
        hw->mg_pll_div1 = intel_de_read(dev, MG_PLL_DIV1(t));
        hw->mg_pll_lf = intel_de_read(dev, MG_PLL_LF(t));
        hw->mg_pll_frac_lock = intel_de_read(dev, MG_PLL_FRAC_LOCK(t));
        hw->mg_pll_ssc = intel_de_read(dev, MG_PLL_SSC(t));
        hw->mg_pll_bias = intel_de_read(dev, MG_PLL_BIAS(t));
        hw->mg_pll_tdc_coldst_bias = intel_de_read(dev, MG_PLL_TDC_COLDST_BIAS(t));
        // Comes last because it trims the bias and TDC words just read. It depends on the
        // reference clock, which must therefore be known before a readout.
        mg_pll_set_masks(dev->dpll.ref_clks.nssc, hw);
    });
}

// Fills the DKL words only: the loop filter, the lock word and the two MG masks keep whatever the
// caller had in them.
bool tgl_dkl_pll_read_hw(vyra_device* dev, intel_shared_dpll* pll, intel_dpll_hw_state* hw)
{
    const u32 t = tc_pll_port(pll);
    return tc_pll_read_if_on(dev, pll, [&] {
        dkl_phy_window w(dev, t, DKL_PLL_WINDOW);
        hw->mg_refclkin_ctl = w.read(DKL_REFCLKIN_CTL(t)) & MG_REFCLKIN_CTL_OD_2_MUX_MASK;
        hw->mg_clktop2_coreclkctl1 = w.read(DKL_CLKTOP2_CORECLKCTL1(t)) & MG_CLKTOP2_CORECLKCTL1_A_DIVRATIO_MASK;
        hw->mg_clktop2_hsclkctl = w.read(DKL_CLKTOP2_HSCLKCTL(t)) & MG_CLKTOP2_HSCLKCTL_MASK;
        hw->mg_pll_div0 = w.read(DKL_PLL_DIV0(t)) & DKL_PLL_DIV0_MASK;
        hw->mg_pll_div1 = w.read(DKL_PLL_DIV1(t)) & DKL_PLL_DIV1_MASK;
        hw->mg_pll_ssc = w.read(DKL_PLL_SSC(t)) & DKL_PLL_SSC_MASK;
        hw->mg_pll_bias = w.read(DKL_PLL_BIAS(t)) & DKL_PLL_BIAS_MASK;
        hw->mg_pll_tdc_coldst_bias = w.read(DKL_PLL_TDC_COLDST_BIAS(t)) & DKL_PLL_TDC_FEED_FWD_GAIN_MASK;
    });
}

// Runs the computation backwards: feedback times reference gives the DCO, and the output dividers
// give the port clock in kHz. With m1 2, m2 185, fraction 2621440 and a 24000 reference the DCO is
// 8880000 + 30000 = 8910000, and dividing by 5 * 3 * 1 gives 594000. An unknown reference gives 0.
int icl_tc_pll_freq(vyra_device* dev, const intel_shared_dpll*, const intel_dpll_hw_state* hw)
{
    const u64 ref = static_cast<u64>(dev->dpll.ref_clks.nssc > 0 ? dev->dpll.ref_clks.nssc : 0);
    u64 m1, m2, fraction_word;
    // The two PHYs pack the words differently. DKL has the predivider beside m2 in div0 and the
    // fraction in the bias word; MG has the predivider in div1 and the fraction in div0.
    if (DISPLAY_VER(dev) >= 12) {
        m1 = (hw->mg_pll_div0 >> MG_PLL_FBPREDIV_SHIFT) & MG_PLL_DIV1_FBPREDIV_MASK;
        m2 = hw->mg_pll_div0 & MG_PLL_FBDIV_INT_MASK;
        fraction_word = hw->mg_pll_bias;
    } else {
        m1 = hw->mg_pll_div1 & MG_PLL_DIV1_FBPREDIV_MASK;
        m2 = hw->mg_pll_div0 & MG_PLL_FBDIV_INT_MASK;
        fraction_word = hw->mg_pll_div0;
    }
    // The fraction bits count only while their enable bit is set; otherwise the feedback is a
    // whole number.
    const u64 fraction =
        fraction_word & MG_PLL_FRAC_ENABLE ? (fraction_word & MG_PLL_FBDIV_FRAC_MASK) >> MG_PLL_FBDIV_FRAC_SHIFT : 0;
    constexpr u64 div1_of_code[] = {2, 3, 5, 7};
    const u64 div1 = div1_of_code[(hw->mg_clktop2_hsclkctl & MG_CLKTOP2_HSCLKCTL_HSDIV_RATIO_MASK) >>
                                  MG_CLKTOP2_HSCLKCTL_HSDIV_RATIO_SHIFT];
    u64 div2 = (hw->mg_clktop2_hsclkctl & MG_CLKTOP2_HSCLKCTL_DSDIV_RATIO_MASK) >> MG_CLKTOP2_HSCLKCTL_DSDIV_RATIO_SHIFT;
    // The computation writes 1 to 10 here, but a readout may hold 0, which would otherwise divide
    // by zero below.
    if (!div2)
        div2 = 1;
    // The fraction is in units of 1/2^22. Multiplying in 64 bits before the shift keeps the part
    // that shifting first would lose.
    const u64 dco = m1 * m2 * ref + ((m1 * fraction * ref) >> tc_frac_bits);
    return static_cast<int>(dco / (5 * div1 * div2));
}

}  // namespace

// The two tables differ only in their readout. The shared enable and frequency functions choose
// the register layout by display version, so the DKL table belongs with version 12 and up.
const shared_dpll_ops icl_mg_pll_ops = {nullptr, icl_tc_pll_enable, icl_tc_pll_disable, icl_mg_pll_read_hw,
                                        icl_tc_pll_freq};
const shared_dpll_ops tgl_dkl_pll_ops = {nullptr, icl_tc_pll_enable, icl_tc_pll_disable, tgl_dkl_pll_read_hw,
                                         icl_tc_pll_freq};

// Picks the output dividers, splits the DCO into predivider, integer and fraction, then packs the
// words for DKL or MG. The state is not cleared first: the DKL path leaves the MG-only words
// alone, and a failure after the divider search leaves the clock words set, so a state must not be
// used after false.
bool icl_tc_pll_compute(const crtc_state* cs, intel_dpll_hw_state* hw)
{
    const vyra_device* dev = crtc_device(crtc_of_state(cs));
    const int clock = cs->port_clock;
    const int ref = dev->dpll.ref_clks.nssc;
    // Whatever is not HDMI is treated as DP and must hit the 8.1 GHz DCO exactly.
    const bool dp = !intel_crtc_has_type(cs, INTEL_OUTPUT_HDMI);
    const bool dkl = DISPLAY_VER(dev) >= 12;

    tc_hsdiv hs;
    if (!tc_find_dividers(clock, dp, &hs)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Failed to find divisors for clock %d\n", clock);
        return false;
    }
    // The ratio is 10 only for DP with div2 of 2 or more. DP at 270000 (3 and 2) gets 10, while DP
    // at 540000 (3 and 1) gets 5.
    const u32 a_divratio = hs.div2 >= 2 ? (dp ? 10 : 5) : 5;
    const u32 tlinedrv = hs.div2 >= 2 ? (dkl ? 1 : 2) : 0;
    const u32 inputsel = dp ? 0 : 1;
    hw->mg_refclkin_ctl = MG_REFCLKIN_CTL_OD_2_MUX_1;
    hw->mg_clktop2_coreclkctl1 = a_divratio << MG_CLKTOP2_CORECLKCTL1_A_DIVRATIO_SHIFT;
    hw->mg_clktop2_hsclkctl = inputsel << MG_CLKTOP2_HSCLKCTL_CORE_INPUTSEL_SHIFT |
                              tlinedrv << MG_CLKTOP2_HSCLKCTL_TLINEDRV_CLKSEL_SHIFT |
                              tc_hsdiv_code(hs.div1) << MG_CLKTOP2_HSCLKCTL_HSDIV_RATIO_SHIFT |
                              hs.div2 << MG_CLKTOP2_HSCLKCTL_DSDIV_RATIO_SHIFT;

    // Without a reference (the CD clock's not read yet) there is nothing
    // to divide by.
    if (ref <= 0) {
        VYRA_MISSING_CASE("refclk_khz", ref);
        return false;
    }
    u64 m1 = 2;
    // Truncated; the remainder becomes the fraction below. For a DCO of 8910000 on a 24000
    // reference, 8910000 / 48000 gives 185.
    u64 m2 = hs.dco / (static_cast<u64>(ref) * m1);
    // Only MG may fall back to a predivider of 4. On a 19200 reference HDMI at 197000 needs a DCO
    // of 9850000, so m2 is 256 and too large; with 4 it becomes 128. DKL fails for that clock.
    if (m2 > tc_m2_max && !dkl) {
        m1 = 4;
        m2 = hs.dco / (static_cast<u64>(ref) * m1);
    }
    if (m2 > tc_m2_max) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Failed to find mdiv for clock %d\n", clock);
        return false;
    }
    const u64 rem = hs.dco % (static_cast<u64>(ref) * m1);
    // The remainder is below the divisor, so the fraction stays under 2^22. In the example above,
    // 30000 / 48000 = 0.625 becomes 2621440. For the listed references a nonzero remainder never
    // rounds to 0, so testing either one for the enable bit comes to the same.
    const u64 fraction = (rem << tc_frac_bits) / (static_cast<u64>(ref) * m1);

    const tc_ref_consts* rc = nullptr;
    for (const tc_ref_consts& row : tc_ref_table)
        if (row.ref == ref)
            rc = &row;
    if (!rc) {
        VYRA_MISSING_CASE("refclk_khz", ref);
        return false;
    }

    // Adding 5 before dividing by 10 rounds to nearest: a 24000 reference gives 631, then 636 / 10
    // = 63.
    const u64 tdc_targetcnt = (2000000000ull / (static_cast<u64>(ref) * 132) + 5) / 10;
    // Zero when the feedback is a whole number. Otherwise a DCO of 8910000 with m1 2 gives
    // 200000000 / 2673000 = 74. The DCO window keeps the divisor well above zero.
    const u64 feedfwgain = rem ? m1 * 100000000ull / (hs.dco * 3 / 10) : 0;
    // DP at 8.1 GHz always takes the smaller coefficients; only HDMI can reach the larger ones.
    const bool fast = hs.dco >= tc_dco_fast;
    const u32 prop_coeff = fast ? 5 : 4;
    const u32 int_coeff = fast ? 10 : 8;
    const u32 frac_word = static_cast<u32>(fraction) << MG_PLL_FBDIV_FRAC_SHIFT;

    if (dkl) {
        hw->mg_pll_div0 = int_coeff << DKL_PLL_DIV0_INTEG_COEFF_SHIFT | prop_coeff << DKL_PLL_DIV0_PROP_COEFF_SHIFT |
                          static_cast<u32>(m1) << MG_PLL_FBPREDIV_SHIFT | static_cast<u32>(m2);
        hw->mg_pll_div1 = rc->iref_trim << DKL_PLL_DIV1_IREF_TRIM_SHIFT | static_cast<u32>(tdc_targetcnt);
        hw->mg_pll_ssc = rc->ndiv << DKL_PLL_SSC_IREF_NDIV_RATIO_SHIFT | DKL_PLL_SSC_STEP_NUM_4;
        hw->mg_pll_bias = (fraction ? MG_PLL_FRAC_ENABLE : 0) | frac_word;
        hw->mg_pll_tdc_coldst_bias = static_cast<u32>(feedfwgain);
        return true;
    }
    hw->mg_pll_div0 = (rem ? MG_PLL_FRAC_ENABLE : 0) | frac_word | static_cast<u32>(m2);
    hw->mg_pll_div1 = rc->ndiv << MG_PLL_DIV1_IREF_NDIVRATIO_SHIFT | MG_PLL_DIV1_DITHER_DIV_2 |
                      MG_PLL_DIV1_NDIVRATIO_1 | static_cast<u32>(m1);
    hw->mg_pll_lf = static_cast<u32>(tdc_targetcnt) << MG_PLL_LF_TDCTARGETCNT_SHIFT | MG_PLL_LF_AFCCNTSEL_512 |
                    MG_PLL_LF_GAINCTRL_1 | int_coeff << MG_PLL_LF_INT_COEFF_SHIFT | prop_coeff;
    hw->mg_pll_frac_lock = MG_PLL_FRAC_LOCK_TRUELOCK_CRIT_32 | MG_PLL_FRAC_LOCK_EARLYLOCK_CRIT_32 |
                           MG_PLL_FRAC_LOCK_LOCKTHRESH_10 | MG_PLL_FRAC_LOCK_DCODITHEREN |
                           (rem ? MG_PLL_FRAC_LOCK_FEEDFWRDCAL_EN : 0) | static_cast<u32>(feedfwgain);
    hw->mg_pll_ssc = MG_PLL_SSC_DEFAULT;
    hw->mg_pll_tdc_coldst_bias = MG_PLL_TDC_COLDST_IREFINT_EN |
                                 rc->pulse_width << MG_PLL_TDC_COLDST_REFBIAS_START_PULSE_W_SHIFT |
                                 MG_PLL_TDC_COLDST_COLDSTART | MG_PLL_TDC_TDCOVCCORR_EN | MG_PLL_TDC_TDCSEL;
    hw->mg_pll_bias = MG_PLL_BIAS_DEFAULT | rc->iref_trim;
    // Must follow the TDC and bias assignments. On a 38.4 MHz reference it cuts the TDC word to
    // the cold-start bit and the bias word, trim included, to 0.
    mg_pll_set_masks(ref, hw);
    return true;
}

}  // namespace vmod
