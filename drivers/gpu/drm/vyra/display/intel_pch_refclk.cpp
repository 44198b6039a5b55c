// PCH display reference clocks and iCLKIP.
#include "drivers/gpu/drm/vyra/display/intel_pch_refclk.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pch_refclk_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_asserts.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_transcoder.h"
#include "drivers/gpu/drm/vyra/intel_pch.h"
#include "drivers/gpu/drm/vyra/intel_sideband.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"
#include "drivers/gpu/drm/vyra/vyra_reg.h"

#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>
#include <vantu/mutex.h>

namespace vmod {

namespace {

// The units differ within this group: the settle times are microseconds, the mPHY timeout is
// nanoseconds and the transcoder timeout is milliseconds.
constexpr u32 dref_settle_us = 200;
constexpr u32 sscctl_pathalt_settle_us = 32;
constexpr u32 clkout_dp_settle_us = 24;
constexpr u32 iclkip_settle_us = 24;
constexpr u64 mphy_reset_timeout_ns = 100'000;
constexpr u32 lpt_transconf_timeout_ms = 100;

// SPLL and WRPLL reference selects.
constexpr u32 spll_ref_muxed_ssc = 1;
constexpr u32 spll_ref_pch_ssc_bdw = 2;
// The two PLL types number their references differently: 1 is the PCH reference here but the muxed
// one for the SPLL, so the constants must not be swapped.
constexpr u32 wrpll_ref_pch_ssc = 1;
constexpr u32 wrpll_ref_muxed_ssc = 2;

// The caller must hold sb_lock, because the read and the write are separate sideband transactions
// that another user could otherwise interleave. Bits in both clear and set end up set.
u32 sbi_rmw(vyra_device* dev, u16 reg, u32 clear, u32 set, intel_sbi_destination dest)
{
    u32 val = (pch_sbi_reg_read(dev, reg, dest) & ~clear) | set;
    pch_sbi_reg_write(dev, reg, val, dest);
    return val;
}

// ---------------------------------------------------------------------------
// IBX and CPT.

struct ilk_refclk_users {
    bool has_panel;
    bool has_lvds;
    bool has_cpu_edp;
};

// Any eDP encoder counts as a panel, but only the one on port A is driven by the CPU and so needs
// the CPU source output.
ilk_refclk_users ilk_refclk_find_users(vyra_device* dev)
{
    ilk_refclk_users u{};
    for (drm_kms_encoder* e : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head)) {
        intel_encoder* encoder = to_intel_encoder(e);
        if (encoder->type == INTEL_OUTPUT_LVDS) {
            u.has_panel = true;
            u.has_lvds = true;
        } else if (encoder->type == INTEL_OUTPUT_EDP) {
            u.has_panel = true;
            if (encoder->port == PORT_A)
                u.has_cpu_edp = true;
        }
    }
    return u;
}

// A PCH PLL running on the spread-spectrum reference input.
bool ilk_ssc_source_in_use(vyra_device* dev)
{
    for (int i = 0; i < dev->dpll.num_shared_dpll; i++) {
        // Both conditions matter: a PLL that merely selects the spread input without running does
        // not keep the source alive.
        u32 val = intel_de_read(dev, PCH_DPLL(static_cast<u32>(i)));
        if ((val & DPLL_VCO_ENABLE) && field_get(PLL_REF_INPUT, val) == PLL_REF_INPUT_SPREADSPECTRUMIN)
            return true;
    }
    return false;
}

// The posting read pushes the write out to the hardware, so the 200 us really start after the new
// value has arrived.
void dref_write_settle(vyra_device* dev, u32 val)
{
    intel_de_write(dev, PCH_DREF_CONTROL, val);
    intel_de_posting_read(dev, PCH_DREF_CONTROL);
    udelay_us(dref_settle_us);
}

// Works in two passes: first the wanted end value is computed, then, only if it differs from the
// register, the bits are changed in stages with a settle time after each write.
void ilk_init_pch_refclk(vyra_device* dev)
{
    const ilk_refclk_users users = ilk_refclk_find_users(dev);
    // Ibex Peak spreads only with an external CK505 clock chip.
    const bool has_ck505 = dev->pch_type == PCH_IBEXPEAK && dev->vbt.display_clock_mode;
    const bool can_ssc = dev->pch_type == PCH_IBEXPEAK ? has_ck505 : true;
    const bool using_ssc_source = ilk_ssc_source_in_use(dev);
    const bool panel_ssc = intel_panel_use_ssc(dev) && can_ssc;

    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "has_panel %d has_lvds %d has_ck505 %d using_ssc_source %d\n",
                     users.has_panel, users.has_lvds, has_ck505, using_ssc_source);

    const u32 nonspread = has_ck505 ? DREF_NONSPREAD_CK505_ENABLE : DREF_NONSPREAD_SOURCE_ENABLE;
    // Without an eDP on port A the CPU output stays off, even when an LVDS or other eDP panel
    // keeps the spread source on.
    const u32 cpu_output = !users.has_cpu_edp ? DREF_CPU_SOURCE_OUTPUT_DISABLE
                           : panel_ssc        ? DREF_CPU_SOURCE_OUTPUT_DOWNSPREAD
                                              : DREF_CPU_SOURCE_OUTPUT_NONSPREAD;
    u32 val = intel_de_read(dev, PCH_DREF_CONTROL);
    // The fields for the CPU output, the spread source and SSC1 start cleared, so whatever the
    // branches below do not set counts as off.
    u32 final = val & ~(DREF_CPU_SOURCE_OUTPUT.mask | DREF_SSC_SOURCE.mask | DREF_SSC1_ENABLE);
    final = field_replace(DREF_NONSPREAD_SOURCE, final, nonspread);
    if (users.has_panel) {
        final = field_replace(DREF_SSC_SOURCE, final, DREF_SSC_SOURCE_ENABLE);
        if (panel_ssc)
            final |= DREF_SSC1_ENABLE;
        // With no panel the spread source survives only if a PCH PLL is running on it.
        final = field_replace(DREF_CPU_SOURCE_OUTPUT, final, cpu_output);
    } else if (using_ssc_source) {
        final = field_replace(DREF_SSC_SOURCE, final, DREF_SSC_SOURCE_ENABLE) | DREF_SSC1_ENABLE;
    }
    // When the register is already right nothing is written, so a display that is already lit sees
    // no clock change.
    if (final == val)
        return;

    // The sources come up before the CPU output that runs on them, and the
    // CPU output goes down before its source.
    val = field_replace(DREF_NONSPREAD_SOURCE, val, nonspread);
    if (users.has_panel) {
        val = field_replace(DREF_SSC_SOURCE, val, DREF_SSC_SOURCE_ENABLE);
        if (panel_ssc) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Using SSC on panel\n");
            val |= DREF_SSC1_ENABLE;
        } else {
            val &= ~DREF_SSC1_ENABLE;
        }
        // The first write brings up the sources with the CPU output still as it was; the second
        // switches the output once they have settled.
        dref_write_settle(dev, val);
        if (cpu_output == DREF_CPU_SOURCE_OUTPUT_DOWNSPREAD)
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Using SSC on eDP\n");
        val = field_replace(DREF_CPU_SOURCE_OUTPUT, val, cpu_output);
        dref_write_settle(dev, val);
    } else {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Disabling CPU source output\n");
        val = field_replace(DREF_CPU_SOURCE_OUTPUT, val, DREF_CPU_SOURCE_OUTPUT_DISABLE);
        dref_write_settle(dev, val);
        // The spread source may stop only after the CPU output has been off for the settle time,
        // and only if no PCH PLL depends on it.
        if (!using_ssc_source) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Disabling SSC source\n");
            val = field_replace(DREF_SSC_SOURCE, val, DREF_SSC_SOURCE_DISABLE) & ~DREF_SSC1_ENABLE;
            dref_write_settle(dev, val);
        } else if (val != final) {
            // A PCH PLL runs on the spread source: keep it on.
            dref_write_settle(dev, final);
            val = final;
        }
    }
    // The staged changes must arrive at the value computed up front; a change to one pass needs
    // the matching change in the other.
    vyra_warn_on(dev, val != final, "drm_WARN_ON(val != final)");
}

// ---------------------------------------------------------------------------
// LPT.

// Polls SOUTH_CHICKEN2's mPHY reset status for up to 100 us.
bool mphy_reset_status_wait(vyra_device* dev, bool set)
{
    const u64 deadline = zuv_clock_raw_ns() + mphy_reset_timeout_ns;
    for (;;) {
        // The status is read before the deadline is tested, so a long sleep past the deadline
        // still gets one last read and cannot cause a false timeout by itself.
        bool now = intel_de_read(dev, SOUTH_CHICKEN2) & FDI_MPHY_IOSFSB_RESET_STATUS;
        if (now == set)
            return true;
        if (zuv_clock_raw_ns() > deadline)
            return false;
        zuv_delay_us(10, 20);
    }
}

void lpt_fdi_reset_mphy(vyra_device* dev)
{
    // A full reset pulse: the control bit is set, the status must follow, then the bit is cleared
    // and the status must follow again. A timeout is only logged, and the sequence goes on.
    intel_de_rmw(dev, SOUTH_CHICKEN2, 0, FDI_MPHY_IOSFSB_RESET_CTL);
    if (!mphy_reset_status_wait(dev, true))
        drm_error_print("FDI mPHY reset assert timeout\n");
    intel_de_rmw(dev, SOUTH_CHICKEN2, FDI_MPHY_IOSFSB_RESET_CTL, 0);
    if (!mphy_reset_status_wait(dev, false))
        drm_error_print("FDI mPHY reset de-assert timeout\n");
}

void lpt_fdi_program_mphy(vyra_device* dev)
{
    for (const lpt_fdi_mphy_setting& s : LPT_FDI_MPHY_SETTINGS) {
        sbi_rmw(dev, s.reg, s.clear, s.set, SBI_MPHY);
        // A zero reg2 marks an entry with a single register; otherwise the same bits are changed
        // in both.
        if (s.reg2)
            sbi_rmw(dev, s.reg2, s.clear, s.set, SBI_MPHY);
    }
}

// Enabling and disabling must go through this same choice, or the disable would clear the bit in a
// different register from the one that was set.
u16 lpt_clkout_dp_buffer(const vyra_device* dev) { return intel_pch_id_is_lpt_lp(dev->pch_id) ? SBI_GEN0 : SBI_DBUFF0; }

// CLKOUT_DP with spread; with_fdi also brings the FDI mPHY up. Caller
// holds sb_lock.
void lpt_enable_clkout_dp(vyra_device* dev, bool with_fdi)
{
    // The LP variant has no FDI, so the request is reduced to the plain clock instead of failing.
    if (intel_pch_id_is_lpt_lp(dev->pch_id) && with_fdi) {
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "LP PCH doesn't have FDI\n");
        with_fdi = false;
    }
    u32 tmp = pch_sbi_reg_read(dev, SBI_SSCCTL, SBI_ICLK);
    // The unit is enabled while still on the alternate path, given 24 us to settle, and only then
    // moved to the spread path. lpt_clkout_dp_disable goes the opposite way.
    tmp = (tmp & ~SBI_SSCCTL_DISABLE) | SBI_SSCCTL_PATHALT;
    pch_sbi_reg_write(dev, SBI_SSCCTL, tmp, SBI_ICLK);
    udelay_us(clkout_dp_settle_us);
    tmp &= ~SBI_SSCCTL_PATHALT;
    pch_sbi_reg_write(dev, SBI_SSCCTL, tmp, SBI_ICLK);
    if (with_fdi) {
        lpt_fdi_reset_mphy(dev);
        lpt_fdi_program_mphy(dev);
    }
    // The output buffer is opened last, after the clock behind it is running; the disable path
    // closes it first.
    sbi_rmw(dev, lpt_clkout_dp_buffer(dev), 0, SBI_CLKOUT_DP_ENABLE, SBI_ICLK);
}

// Bends CLKOUT_DP by steps of 5 ppm; only 0 is used. Caller holds sb_lock.
void lpt_bend_clkout_dp_zero(vyra_device* dev)
{
    pch_sbi_reg_write(dev, SBI_SSCDITHPHASE, 0, SBI_ICLK);
    sbi_rmw(dev, SBI_SSCDIVINTPHASE, SBI_SSCDIVINTPHASE_BEND.mask,
            field_prep(SBI_SSCDIVINTPHASE_BEND, SBI_SSCDIVINTPHASE_BEND_ZERO), SBI_ICLK);
}

bool spll_on_pch_ssc(vyra_device* dev)
{
    u32 ctl = intel_de_read(dev, SPLL_CTL);
    if (!(ctl & SPLL_PLL_ENABLE))
        return false;
    u32 ref = field_get(SPLL_REF, ctl);
    // The muxed reference comes from the CPU if the fuse strap reports a CPU spread clock, and
    // from the PCH otherwise. Only the second case makes the SPLL depend on the clock managed
    // here.
    if (ref == spll_ref_muxed_ssc && !(intel_de_read(dev, FUSE_STRAP) & HSW_CPU_SSC_ENABLE))
        return true;
    // The value 2 is taken as the PCH reference only on Broadwell.
    return IS_PLATFORM(dev, INTEL_BROADWELL) && ref == spll_ref_pch_ssc_bdw;
}

// CLKOUT_DP is needed only for FDI, which here means an analog encoder is present. PLLs that
// already run on the PCH spread clock take precedence over that.
void lpt_init_pch_refclk(vyra_device* dev)
{
    bool has_fdi = false;
    for (drm_kms_encoder* e : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head))
        if (to_intel_encoder(e)->type == INTEL_OUTPUT_ANALOG)
            has_fdi = true;

    // Rebuilt from the hardware on each call, one bit per PLL id, so bits from an earlier call do
    // not linger.
    dev->pch_ssc_use = 0;
    if (spll_on_pch_ssc(dev)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "SPLL using PCH SSC\n");
        dev->pch_ssc_use |= 1u << DPLL_ID_SPLL;
    }
    if (hsw_wrpll_on_pch_ssc(dev, DPLL_ID_WRPLL1)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "WRPLL1 using PCH SSC\n");
        dev->pch_ssc_use |= 1u << DPLL_ID_WRPLL1;
    }
    if (hsw_wrpll_on_pch_ssc(dev, DPLL_ID_WRPLL2)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "WRPLL2 using PCH SSC\n");
        dev->pch_ssc_use |= 1u << DPLL_ID_WRPLL2;
    }
    // A running PLL keeps the spread clock as it is.
    if (dev->pch_ssc_use)
        return;
    if (!has_fdi) {
        // This call takes sb_lock itself, so it has to come before the guard below; calling it
        // with the lock held would deadlock.
        lpt_clkout_dp_disable(dev);
        return;
    }
    mutex_guard sb(&dev->sb_lock);
    // The bend is set to zero before the clock is enabled, so the output starts at its nominal
    // frequency.
    lpt_bend_clkout_dp_zero(dev);
    lpt_enable_clkout_dp(dev, true);
}

}  // namespace

// Other PCH types fall through with nothing done.
void intel_pch_reference_clock_setup(vyra_device* dev)
{
    if (dev->pch_type == PCH_IBEXPEAK || dev->pch_type == PCH_COUGARPOINT)
        ilk_init_pch_refclk(dev);
    else if (dev->pch_type == PCH_LYNXPOINT)
        lpt_init_pch_refclk(dev);
}

// Takes sb_lock, so callers must not hold it. Calling it with the clock already off is harmless:
// the buffer bit is cleared again and the function returns early.
void lpt_clkout_dp_disable(vyra_device* dev)
{
    mutex_guard sb(&dev->sb_lock);
    sbi_rmw(dev, lpt_clkout_dp_buffer(dev), SBI_CLKOUT_DP_ENABLE, 0, SBI_ICLK);
    u32 tmp = pch_sbi_reg_read(dev, SBI_SSCCTL, SBI_ICLK);
    if (tmp & SBI_SSCCTL_DISABLE)
        return;
    // The spread path goes to the alternate path before the unit stops.
    if (!(tmp & SBI_SSCCTL_PATHALT)) {
        tmp |= SBI_SSCCTL_PATHALT;
        pch_sbi_reg_write(dev, SBI_SSCCTL, tmp, SBI_ICLK);
        udelay_us(sscctl_pathalt_settle_us);
    }
    tmp |= SBI_SSCCTL_DISABLE;
    pch_sbi_reg_write(dev, SBI_SSCCTL, tmp, SBI_ICLK);
}

// Reference 1 is the PCH clock on either platform. The muxed reference counts only on Broadwell
// and Haswell ULT, and only when the fuse strap shows no CPU spread clock.
bool hsw_wrpll_on_pch_ssc(vyra_device* dev, u32 pll_id)
{
    u32 ctl = intel_de_read(dev, WRPLL_CTL(pll_id));
    if (!(ctl & WRPLL_PLL_ENABLE))
        return false;
    u32 ref = field_get(WRPLL_REF, ctl);
    if (ref == wrpll_ref_pch_ssc)
        return true;
    bool muxed_capable =
        IS_PLATFORM(dev, INTEL_BROADWELL) || IS_SUBPLATFORM(dev, INTEL_HASWELL, INTEL_SUBPLATFORM_ULT);
    return muxed_capable && ref == wrpll_ref_muxed_ssc && !(intel_de_read(dev, FUSE_STRAP) & HSW_CPU_SSC_ENABLE);
}

// ---------------------------------------------------------------------------
// iCLKIP.

int lpt_iclkip_compute(int clock_khz, lpt_iclkip_params* out)
{
    // Rejects zero before it can become a divisor below, and negative values before the cast to
    // unsigned. On each error return, out is left unwritten.
    if (clock_khz <= 0)
        return -EINVAL;
    // Slow clocks need the final divide by two to bring the divisor
    // select into its 7 bits.
    for (u32 auxdiv = 0; auxdiv < 2; auxdiv++) {
        const u64 clock = static_cast<u64>(clock_khz) << auxdiv;
        // Adding half the clock rounds the quotient to the nearest integer. The 64-bit type keeps
        // the shifted clock from overflowing.
        const u64 divisor = (LPT_ICLKIP_DIVIDEND + clock / 2) / clock;
        // The hardware adds 2 to the divisor select, so anything under 128 has no encoding and the
        // subtraction below would wrap around.
        if (divisor < 2 * 64)
            return -EINVAL;
        // The divisor splits into whole steps of 64 and a remainder. For 1163, 1163 / 64 = 18
        // gives divsel 16, and the remainder 11 becomes phaseinc; reading back, (16 + 2) * 64 + 11
        // = 1163.
        const u64 divsel = divisor / 64 - 2;
        // Too large a select retries with the clock doubled, which halves the divisor; auxdiv = 1
        // then makes up for it with the final divide by two.
        if (divsel > LPT_ICLKIP_DIVSEL_MAX)
            continue;
        *out = {static_cast<u32>(divsel), static_cast<u32>(divisor % 64), auxdiv};
        return 0;
    }
    return -EINVAL;
}

// The pixel clock is gated before its source stops, so the consumer is cut off first. Takes
// sb_lock, so it must be called without it.
void lpt_pixel_clock_stop(vyra_device* dev)
{
    intel_de_write(dev, PIXCLK_GATE, PIXCLK_GATE_GATE);
    mutex_guard sb(&dev->sb_lock);
    sbi_rmw(dev, SBI_SSCCTL6, 0, SBI_SSCCTL_DISABLE, SBI_ICLK);
}

// The inverse of lpt_iclkip_compute, read from the hardware. Zero means the clock is gated or its
// source disabled.
int lpt_pixel_clock_khz(vyra_device* dev)
{
    if (!(intel_de_read(dev, PIXCLK_GATE) & PIXCLK_GATE_UNGATE))
        return 0;
    mutex_guard sb(&dev->sb_lock);
    if (pch_sbi_reg_read(dev, SBI_SSCCTL6, SBI_ICLK) & SBI_SSCCTL_DISABLE)
        return 0;
    u32 phase = pch_sbi_reg_read(dev, SBI_SSCDIVINTPHASE6, SBI_ICLK);
    u32 auxdiv = field_get(SBI_SSCAUXDIV_FINALDIV2SEL, pch_sbi_reg_read(dev, SBI_SSCAUXDIV6, SBI_ICLK));
    u32 divsel = field_get(SBI_SSCDIVINTPHASE_DIVSEL, phase);
    u32 phaseinc = field_get(SBI_SSCDIVINTPHASE_INCVAL, phase);
    // The result is at least 128, so the division below cannot be by zero. With divsel 16,
    // phaseinc 11 and auxdiv 1 it is 1163 << 1 = 2326. Because the divisor was rounded when
    // programmed, the clock read back can differ slightly from the requested one.
    u32 divisor = ((divsel + 2) * 64 + phaseinc) << auxdiv;
    return static_cast<int>((LPT_ICLKIP_DIVIDEND + divisor / 2) / divisor);
}

namespace {

void lpt_program_iclkip(const crtc_state* state)
{
    vyra_device* dev = crtc_device(crtc_of_state(state));
    const int clock = state->hw.adjusted_mode.crtc_clock;
    // The divisors are changed only while the clock is stopped, and a failed computation leaves it
    // that way.
    lpt_pixel_clock_stop(dev);
    lpt_iclkip_params p;
    // The pipe check refuses such clocks; iCLKIP stays stopped rather than
    // run at a truncated divisor.
    if (lpt_iclkip_compute(clock, &p)) {
        vyra_warn_on(dev, true, "drm_WARN_ON(((divsel) << 1) & ~(0x7f << 1))");
        return;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                     "iCLKIP clock: found settings for %dKHz refresh rate: auxdiv=%x, divsel=%x, phasedir=%x, "
                     "phaseinc=%x\n",
                     clock, p.auxdiv, p.divsel, 0u, p.phaseinc);
    {
        // The scope ends the lock before the settle delay, which needs no sideband access.
        mutex_guard sb(&dev->sb_lock);
        sbi_rmw(dev, SBI_SSCDIVINTPHASE6, SBI_SSCDIVINTPHASE_DIVSEL.mask | SBI_SSCDIVINTPHASE_INCVAL.mask,
                field_prep(SBI_SSCDIVINTPHASE_DIVSEL, p.divsel) | field_prep(SBI_SSCDIVINTPHASE_INCVAL, p.phaseinc) |
                    SBI_SSCDIVINTPHASE_PROPAGATE,
                SBI_ICLK);
        sbi_rmw(dev, SBI_SSCAUXDIV6, SBI_SSCAUXDIV_FINALDIV2SEL.mask,
                field_prep(SBI_SSCAUXDIV_FINALDIV2SEL, p.auxdiv), SBI_ICLK);
        // The source is enabled only after both divider registers hold their new values.
        sbi_rmw(dev, SBI_SSCCTL6, SBI_SSCCTL_DISABLE, 0, SBI_ICLK);
    }
    udelay_us(iclkip_settle_us);
    // The gate opens after the settle time, so the transcoder never sees the clock while it is
    // still starting.
    intel_de_write(dev, PIXCLK_GATE, PIXCLK_GATE_UNGATE);
}

}  // namespace

// The PCH side is always addressed as PIPE_A, whichever CPU transcoder feeds it. The transcoder
// must be off on entry; clock and timings are set up before both FDI ends are checked to be
// running, and the enable comes last.
void lpt_pch_enable_for_crt(const crtc_state* state)
{
    vyra_device* dev = crtc_device(crtc_of_state(state));
    const transcoder cpu_transcoder = state->cpu_transcoder;

    intel_assert_pch_transcoder_off(dev, PIPE_A);
    lpt_program_iclkip(state);
    pch_transcoder_timings_copy(state, PIPE_A);
    intel_assert_fdi_tx_state(dev, static_cast<pipe>(cpu_transcoder), true);
    intel_assert_fdi_rx_state(dev, PIPE_A, true);

    // The timing override and the frame start delay go in while the transcoder is still off, and
    // the register's other bits are kept.
    u32 chicken = intel_de_read(dev, TRANS_CHICKEN2(PIPE_A)) | TRANS_CHICKEN2_TIMING_OVERRIDE;
    chicken = field_replace(TRANS_CHICKEN2_FRAME_START_DELAY, chicken, intel_framestart_delay_field(dev));
    intel_de_write(dev, TRANS_CHICKEN2(PIPE_A), chicken);

    // Built from scratch, not from the old register value, so an earlier interlace setting cannot
    // survive. The interlace mode follows the CPU transcoder's PIPECONF, as both ends must scan
    // the same way.
    u32 conf = TRANS_ENABLE;
    if (field_get(PIPECONF_INTERLACE_HSW, intel_de_read(dev, PIPECONF(*INTEL_INFO(dev), cpu_transcoder))) ==
        PIPECONF_INTERLACE_IF_ID_HSW)
        conf |= field_prep(TRANS_INTERLACE, TRANS_INTERLACED);
    intel_de_write(dev, LPT_TRANSCONF, conf);
    // A nonzero result means the state bit did not come up within 100 ms; this is only logged, and
    // the caller is not told.
    if (intel_de_wait_for_set(dev, LPT_TRANSCONF, TRANS_STATE_ENABLE, lpt_transconf_timeout_ms))
        drm_error_print("Failed to enable PCH transcoder\n");
}

}  // namespace vmod
