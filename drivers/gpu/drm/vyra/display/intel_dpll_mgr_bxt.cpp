// BROXTON/GEMINILAKE port PLLs: one PLL in each DDI port's PHY lane
// channel, so a pipe driving port p uses PLL p. DisplayPort rates come from
// a table, HDMI clocks from the divider search.
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpio_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_dpio_phy_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/ktime.h>
#include <vantu/pci.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// One divider set: the table's rows, or what the search found.
struct bxt_clk_div {
    int clock;  // kHz, the table key
    u32 p1;
    u32 p2;
    u32 m2_int;
    u32 m2_frac;  // 22 fraction bits
    // Mirrors whether m2_frac is nonzero; when clear, bxt_port_pll_freq ignores the fraction word
    // altogether.
    bool m2_frac_en;
    u32 n;
    // The table rows leave this 0; bxt_dp_dividers derives it from the port clock, while the HDMI
    // path takes it from the search.
    int vco;  // kHz
};

// DisplayPort rates by exact clock; the first row is also the fallback.
// M2 is m2_int plus m2_frac / 2^22 (32.4, 24.3, ...).
constexpr bxt_clk_div bxt_dp_clk_val[] = {
    {162000, 4, 2, 32, bxt_m2_frac(4, 10), true, 1, 0}, {270000, 4, 1, 27, 0, false, 1, 0},
    {540000, 2, 1, 27, 0, false, 1, 0},                 {216000, 3, 2, 32, bxt_m2_frac(4, 10), true, 1, 0},
    {243000, 4, 1, 24, bxt_m2_frac(3, 10), true, 1, 0}, {324000, 4, 1, 32, bxt_m2_frac(4, 10), true, 1, 0},
    {432000, 3, 1, 32, bxt_m2_frac(4, 10), true, 1, 0},
};

constexpr u32 bxt_pll_poll_timeout_us = 200;
constexpr u32 bxt_pll_lock_threshold = 5;

// Loop-filter coefficients by VCO band.
struct bxt_loop_filter {
    u32 prop, integ, gain, targ_cnt;
};

// The bands cover 4800000 to 6700000 kHz without a gap, with exactly 5400000 as a case of its own.
// Outside them the result is false and *lf stays unset, so callers must check before using it.
bool bxt_loop_filter_of(int vco, bxt_loop_filter* lf)
{
    if (vco >= 6200000 && vco <= 6700000)
        *lf = {4, 9, 3, 8};
    else if ((vco >= 4800000 && vco < 5400000) || (vco > 5400000 && vco < 6200000))
        *lf = {5, 11, 3, 9};
    else if (vco == 5400000)
        *lf = {3, 8, 1, 9};
    else
        return false;
    return true;
}

// Lane staggering by the port clock.
u32 bxt_lane_stagger(int clock)
{
    // The bounds are exclusive: a 270000 kHz port clock falls through to 0x0d, while 540000 gets
    // 0x18.
    if (clock > 270000)
        return 0x18;
    if (clock > 135000)
        return 0x0d;
    if (clock > 67000)
        return 0x07;
    if (clock > 33000)
        return 0x04;
    return 0x02;
}

// Turns a divider set into the register image that enable writes and readout compares. On an
// unsupported VCO it returns false with the image already cleared, so the former contents of
// cs->dpll_hw_state are lost.
bool bxt_port_pll_fill_state(vyra_device* dev, crtc_state* cs, const bxt_clk_div& div)
{
    // Words this PLL kind does not use must be 0, because states are compared whole.
    intel_dpll_hw_state* hw = &cs->dpll_hw_state;
    *hw = {};
    bxt_loop_filter lf;
    if (!bxt_loop_filter_of(div.vco, &lf)) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Invalid VCO\n");
        return false;
    }
    hw->ebb0 = field_prep(PORT_PLL_P1, div.p1) | field_prep(PORT_PLL_P2, div.p2);
    hw->ebb4 = PORT_PLL_10BIT_CLK_ENABLE;
    hw->pll0 = field_prep(PORT_PLL_M2_INT, div.m2_int);
    hw->pll1 = field_prep(PORT_PLL_N, div.n);
    hw->pll2 = field_prep(PORT_PLL_M2_FRAC, div.m2_frac);
    hw->pll3 = div.m2_frac_en ? PORT_PLL_M2_FRAC_ENABLE : 0;
    hw->pll6 = field_prep(PORT_PLL_PROP_COEFF, lf.prop) | field_prep(PORT_PLL_INT_COEFF, lf.integ) |
               field_prep(PORT_PLL_GAIN_CTL, lf.gain);
    hw->pll8 = field_prep(PORT_PLL_TARGET_CNT, lf.targ_cnt);
    hw->pll9 = field_prep(PORT_PLL_LOCK_THRESHOLD, bxt_pll_lock_threshold);
    hw->pll10 = PORT_PLL_DCO_AMP_DEFAULT;
    // The stagger follows the port clock of the pipe, not div.clock, which still holds the first
    // row's key when the DisplayPort table had no match.
    hw->pcsdw12 = LANESTAGGER_STRAP_OVRD | bxt_lane_stagger(cs->port_clock);
    return true;
}

bool bxt_port_pll_find_dividers(crtc_state* cs, dpll_dividers* best)
{
    return chv_search_dividers(&intel_limits_bxt, cs, cs->port_clock, best);
}

bool bxt_hdmi_dividers(vyra_device* dev, intel_crtc* crtc, crtc_state* cs, bxt_clk_div* div)
{
    dpll_dividers best;
    if (!bxt_port_pll_find_dividers(cs, &best)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "no PLL dividers found for clock %d pipe %c\n",
                         cs->port_clock, pipe_name(crtc->pipe));
        return false;
    }
    // The register image has no word for M1, and bxt_port_pll_freq assumes 2, so any other value
    // would make the clock computed back from the registers wrong.
    vyra_warn_on(dev, best.m1 != 2, "drm_WARN_ON(best_clock.m1 != 2)");
    // The search returns M2 as one fixed-point number with 22 fraction bits, split here into the
    // two register fields. For example, 24.5 arrives as 102760448 and becomes integer 24 and
    // fraction 2097152, with the fraction enabled.
    const u32 m2 = static_cast<u32>(best.m2);
    *div = {cs->port_clock,
            static_cast<u32>(best.p1),
            static_cast<u32>(best.p2),
            m2 >> PORT_PLL_M2_FRAC_BITS,
            field_get(PORT_PLL_M2_FRAC, m2),
            field_get(PORT_PLL_M2_FRAC, m2) != 0,
            static_cast<u32>(best.n),
            best.vco};
    return true;
}

void bxt_dp_dividers(const crtc_state* cs, bxt_clk_div* div)
{
    *div = bxt_dp_clk_val[0];
    // An exact match replaces the first row. Without one the first row's dividers stay, and the
    // VCO below is still worked out from the requested clock, so a far-off clock is refused later
    // by the loop-filter bands.
    for (const bxt_clk_div& row : bxt_dp_clk_val)
        if (row.clock == cs->port_clock)
            *div = row;
    // The VCO runs at five times the port clock times both post dividers: 270000 * 5 * 4 * 1 =
    // 5400000 kHz, and 162000 * 5 * 4 * 2 = 6480000 kHz.
    div->vco = cs->port_clock * 5 * static_cast<int>(div->p1 * div->p2);
}

// The port's PHY and channel.
struct bxt_pll_site {
    u32 port;
    u32 phy;
    u32 ch;
};

bxt_pll_site bxt_site(vyra_device* dev, const intel_shared_dpll* pll)
{
    int phy, ch;
    // The PLL's id doubles as the port number, which is what ties each PLL to its port.
    const int port = pll->info->id;
    bxt_phy_channel_of_port(dev, port, &phy, &ch);
    return {static_cast<u32>(port), static_cast<u32>(phy), static_cast<u32>(ch)};
}

// Polls every 10 to 20 us for up to 200 us.
bool bxt_poll(vyra_device* dev, vyra_reg reg, u32 bit, bool set)
{
    const u64 deadline = zuv_clock_raw_ns() + static_cast<u64>(bxt_pll_poll_timeout_us) * 1000;
    for (;;) {
        bool done = ((intel_de_read(dev, reg) & bit) != 0) == set;
        if (done)
            return true;
        // One last read after the deadline decides the result, so a thread that was held up
        // between the first read and the time check does not report a false timeout.
        if (zuv_clock_raw_ns() > deadline)
            return ((intel_de_read(dev, reg) & bit) != 0) == set;
        zuv_delay_us(10, 20);
    }
}

// Programs the committed state, locks the PLL, then sets up the lanes. The image words are already
// shifted into place, so each write clears a field's mask and ors the word in. Timeouts are logged
// and the sequence carries on, as the hook has no way to return an error.
void bxt_port_pll_enable(vyra_device* dev, intel_shared_dpll* pll)
{
    const intel_dpll_hw_state& hw = pll->state.hw_state;
    const bxt_pll_site s = bxt_site(dev, pll);
    const bool glk = IS_PLATFORM(dev, INTEL_GEMINILAKE);
    const bxt_port_pll_enable_reg ctl = BXT_PORT_PLL_ENABLE(s.port);

    intel_de_rmw(dev, ctl, 0, PORT_PLL_REF_SEL);
    // GEMINILAKE has a separate power switch for the PLL, which must be up before the divider
    // registers are written.
    if (glk) {
        intel_de_rmw(dev, ctl, 0, PORT_PLL_POWER_ENABLE);
        if (!bxt_poll(dev, ctl, PORT_PLL_POWER_STATE, true))
            dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Power state not set for PLL:%d\n", s.port);
    }

    // The 10-bit clock is stopped while the dividers change and comes back with hw.ebb4 after
    // recalibration has been requested.
    intel_de_rmw(dev, BXT_PORT_PLL_EBB_4(s.phy, s.ch), PORT_PLL_10BIT_CLK_ENABLE, 0);
    intel_de_rmw(dev, BXT_PORT_PLL_EBB_0(s.phy, s.ch), PORT_PLL_P1.mask | PORT_PLL_P2.mask, hw.ebb0);
    intel_de_rmw(dev, BXT_PORT_PLL(s.phy, s.ch, 0), PORT_PLL_M2_INT.mask, hw.pll0);
    intel_de_rmw(dev, BXT_PORT_PLL(s.phy, s.ch, 1), PORT_PLL_N.mask, hw.pll1);
    intel_de_rmw(dev, BXT_PORT_PLL(s.phy, s.ch, 2), PORT_PLL_M2_FRAC.mask, hw.pll2);
    intel_de_rmw(dev, BXT_PORT_PLL(s.phy, s.ch, 3), PORT_PLL_M2_FRAC_ENABLE, hw.pll3);
    intel_de_rmw(dev, BXT_PORT_PLL(s.phy, s.ch, 6),
                 PORT_PLL_PROP_COEFF.mask | PORT_PLL_INT_COEFF.mask | PORT_PLL_GAIN_CTL.mask, hw.pll6);
    intel_de_rmw(dev, BXT_PORT_PLL(s.phy, s.ch, 8), PORT_PLL_TARGET_CNT.mask, hw.pll8);
    intel_de_rmw(dev, BXT_PORT_PLL(s.phy, s.ch, 9), PORT_PLL_LOCK_THRESHOLD.mask, hw.pll9);
    intel_de_rmw(dev, BXT_PORT_PLL(s.phy, s.ch, 10), PORT_PLL_DCO_AMP_MASK, hw.pll10);

    // Recalibrate with the new dividers, then give the clock back.
    const bxt_phy_reg ebb4 = BXT_PORT_PLL_EBB_4(s.phy, s.ch);
    // Two separate writes: the first requests recalibration with the clock still off, the second
    // keeps that request and turns the clock on.
    u32 v = intel_de_read(dev, ebb4) | PORT_PLL_RECALIBRATE;
    intel_de_write(dev, ebb4, v);
    v = (v & ~PORT_PLL_10BIT_CLK_ENABLE) | hw.ebb4;
    intel_de_write(dev, ebb4, v);

    intel_de_rmw(dev, ctl, 0, PORT_PLL_ENABLE);
    // Flushes the enable write to the device, so the lock timeout does not start while the write
    // is still under way.
    intel_de_posting_read(dev, ctl);
    if (!bxt_poll(dev, ctl, PORT_PLL_LOCK, true))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* PLL %d not locked\n", s.port);

    // The value is read from one lane and written through the group register, which reaches the
    // lanes of the channel together. The stagger write below works the same way.
    if (glk)
        intel_de_write(dev, BXT_PORT_TX_DW5_GRP(s.phy, s.ch),
                       intel_de_read(dev, BXT_PORT_TX_DW5_LN0(s.phy, s.ch)) | DCC_DELAY_RANGE_2);

    v = (intel_de_read(dev, BXT_PORT_PCS_DW12_LN01(s.phy, s.ch)) & ~PCS_DW12_MASK) | hw.pcsdw12;
    intel_de_write(dev, BXT_PORT_PCS_DW12_GRP(s.phy, s.ch), v);
}

// Undoes enable in reverse: the PLL stops first, and only then does GEMINILAKE drop its power. The
// divider registers keep their values, since enable rewrites them.
void bxt_port_pll_disable(vyra_device* dev, intel_shared_dpll* pll)
{
    const u32 port = static_cast<u32>(pll->info->id);
    const bxt_port_pll_enable_reg ctl = BXT_PORT_PLL_ENABLE(port);
    intel_de_rmw(dev, ctl, PORT_PLL_ENABLE, 0);
    intel_de_posting_read(dev, ctl);
    if (IS_PLATFORM(dev, INTEL_GEMINILAKE)) {
        intel_de_rmw(dev, ctl, PORT_PLL_POWER_ENABLE, 0);
        if (!bxt_poll(dev, ctl, PORT_PLL_POWER_STATE, false))
            dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Power state not reset for PLL:%d\n", port);
    }
}

// Reads back the same fields that enable programs, under the same masks, so that a running PLL
// compares equal to its planned state. When it returns false, *hw has not been touched.
bool bxt_port_pll_read_hw(vyra_device* dev, intel_shared_dpll* pll, intel_dpll_hw_state* hw)
{
    // Takes the power reference only if the domain is already up, so a readout never powers the
    // display on; with the domain down the PLL counts as off.
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, power_domain::DISPLAY_CORE);
    if (!wakeref)
        return false;
    const bxt_pll_site s = bxt_site(dev, pll);
    // Goes by the enable bit, not the lock bit, so a PLL that was switched on but failed to lock
    // still reads as running.
    bool on = intel_de_read(dev, BXT_PORT_PLL_ENABLE(s.port)) & PORT_PLL_ENABLE;
    if (on) {
        hw->ebb0 = intel_de_read(dev, BXT_PORT_PLL_EBB_0(s.phy, s.ch)) & (PORT_PLL_P1.mask | PORT_PLL_P2.mask);
        hw->ebb4 = intel_de_read(dev, BXT_PORT_PLL_EBB_4(s.phy, s.ch)) & PORT_PLL_10BIT_CLK_ENABLE;
        hw->pll0 = intel_de_read(dev, BXT_PORT_PLL(s.phy, s.ch, 0)) & PORT_PLL_M2_INT.mask;
        hw->pll1 = intel_de_read(dev, BXT_PORT_PLL(s.phy, s.ch, 1)) & PORT_PLL_N.mask;
        hw->pll2 = intel_de_read(dev, BXT_PORT_PLL(s.phy, s.ch, 2)) & PORT_PLL_M2_FRAC.mask;
        hw->pll3 = intel_de_read(dev, BXT_PORT_PLL(s.phy, s.ch, 3)) & PORT_PLL_M2_FRAC_ENABLE;
        hw->pll6 = intel_de_read(dev, BXT_PORT_PLL(s.phy, s.ch, 6)) &
                   (PORT_PLL_PROP_COEFF.mask | PORT_PLL_INT_COEFF.mask | PORT_PLL_GAIN_CTL.mask);
        hw->pll8 = intel_de_read(dev, BXT_PORT_PLL(s.phy, s.ch, 8)) & PORT_PLL_TARGET_CNT.mask;
        hw->pll9 = intel_de_read(dev, BXT_PORT_PLL(s.phy, s.ch, 9)) & PORT_PLL_LOCK_THRESHOLD.mask;
        hw->pll10 = intel_de_read(dev, BXT_PORT_PLL(s.phy, s.ch, 10)) & PORT_PLL_DCO_AMP_MASK;
        // The stagger is set for lanes 0-1 and 2-3 alike.
        const u32 ln01 = intel_de_read(dev, BXT_PORT_PCS_DW12_LN01(s.phy, s.ch));
        const u32 ln23 = intel_de_read(dev, BXT_PORT_PCS_DW12_LN23(s.phy, s.ch));
        // A mismatch is only logged; the value of lanes 0-1 is the one reported.
        if (ln01 != ln23)
            drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER,
                             "lane stagger config different for lane 01 (%08x) and 23 (%08x)\n", ln01, ln23);
        hw->pcsdw12 = ln01 & PCS_DW12_MASK;
    }
    intel_display_power_release(dev, power_domain::DISPLAY_CORE, wakeref);
    return on;
}

// Reverses the register encoding into dividers and lets the shared helper work out the port clock
// from the reference without spread spectrum.
int bxt_port_pll_freq(vyra_device* dev, const intel_shared_dpll*, const intel_dpll_hw_state* hw)
{
    dpll_dividers clock = {};
    clock.m1 = 2;
    u32 m2 = field_get(PORT_PLL_M2_INT, hw->pll0) << PORT_PLL_M2_FRAC_BITS;
    // The fraction word may hold a value while its enable bit is clear, in which case M2 is the
    // integer part alone.
    if (hw->pll3 & PORT_PLL_M2_FRAC_ENABLE)
        m2 |= field_get(PORT_PLL_M2_FRAC, hw->pll2);
    clock.m2 = static_cast<s32>(m2);
    clock.n = static_cast<s32>(field_get(PORT_PLL_N, hw->pll1));
    clock.p1 = static_cast<s32>(field_get(PORT_PLL_P1, hw->ebb0));
    clock.p2 = static_cast<s32>(field_get(PORT_PLL_P2, hw->ebb0));
    return chv_calc_dpll_params(dev->dpll.ref_clks.nssc, &clock);
}

}  // namespace

// The prepare slot is null because enable writes the dividers itself.
const shared_dpll_ops bxt_port_pll_ops = {nullptr, bxt_port_pll_enable, bxt_port_pll_disable, bxt_port_pll_read_hw,
                                          bxt_port_pll_freq};

// Needs no search for a free PLL, as the encoder's port fixes the choice. The reference is taken
// only after the dividers and the image have succeeded, so a false return leaves no reservation
// behind.
bool bxt_dpll_get(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder)
{
    vyra_device* dev = crtc_device(crtc);
    crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    bxt_clk_div div;
    // Stays false for an output that is neither HDMI nor DisplayPort; div is then never read, and
    // the PLL is reserved with whatever cs->dpll_hw_state already holds.
    bool computed = false;
    if (intel_crtc_has_type(cs, INTEL_OUTPUT_HDMI)) {
        if (!bxt_hdmi_dividers(dev, crtc, cs, &div))
            return false;
        computed = true;
    } else if (intel_crtc_has_dp_encoder(cs)) {
        bxt_dp_dividers(cs, &div);
        computed = true;
    }
    if (computed && !bxt_port_pll_fill_state(dev, cs, div))
        return false;

    // The port number is used directly as the index, so the platform's PLL rows must be in port
    // order.
    intel_shared_dpll* pll = &dev->dpll.shared_dplls[encoder->port];
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[CRTC:%d:%s] using pre-allocated %s\n",
                     static_cast<int>(crtc->base.base.id), crtc->base.name, pll->info->name);
    intel_dpll_state_ref(state, crtc, pll, &cs->dpll_hw_state);
    cs->shared_dpll = pll;
    return true;
}

}  // namespace vmod
