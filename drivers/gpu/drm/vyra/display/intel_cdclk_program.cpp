// CD clock programming: the commit's entry with what must keep still while
// the clock moves, the power-controller handshakes and PLL changes of each
// platform family, and the known state the clock is brought into at
// display initialisation and left in at shut-down.
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"

#include "drivers/gpu/drm/vyra/display/intel_cdclk_hw.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_psr.h"
#include "drivers/gpu/drm/vyra/intel_pcode.h"
#include "drivers/gpu/drm/vyra/intel_sideband.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_mode_config.h>
#include <drm/drm_print.h>
#include <drm/drm_vblank.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/ktime.h>
#include <vantu/mutex.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

// PLL waits: 2 us busy, then up to 1 ms (DPLL 0's lock up to 5 ms).
constexpr u32 cdpll_fast_us = 2;
// Also the lock wait of the BROXTON-class PLL, its crawl and the unlock wait of DPLL 0; only DPLL
// 0's lock has the longer limit below.
constexpr u32 cdpll_slow_ms = 1;
constexpr u32 dpll0_lock_ms = 5;
// pcode: the change request's retry time, the announcement's and the
// voltage level's time-outs.
constexpr u32 cdclk_pcode_retry_ms = 3;
constexpr u32 bxt_pcode_fast_us = 150;
constexpr u32 bxt_pcode_slow_ms = 2;
constexpr u32 cdclk_pcode_fast_us = 500;
// BROADWELL's switch to FCLK and back.
constexpr u64 bdw_fclk_switch_ns = 100'000;
constexpr u32 bdw_fclk_back_us = 1;
// The power unit's and clock unit's acknowledgement of a change.
constexpr u64 vlv_ack_wait_ns = 50'000'000;
constexpr u32 vlv_ack_first_us = 10;
// The sleep starts at 10 us and doubles each round until it reaches 1280 us, where it stays. Each
// sleep may stretch to twice its figure, so the longest take up to 2560 us of the 50 ms allowed.
constexpr u32 vlv_ack_max_us = 1280;
// Display version 9's DPLL 0 VCOs and the firmware's set-up marker.
constexpr u32 skl_vco_8100 = 8100000;
constexpr u32 skl_vco_8640 = 8640000;
// From 500 MHz BROXTON and GEMINILAKE precharge the SSA.
constexpr u32 bxt_ssa_precharge_khz = 500000;

// Rounds to the nearest: 337500 by 1000 gives (337500 + 500) / 1000 = 338, where plain division
// gives 337. d must not be 0, and n + d / 2 must fit 32 bits, as kHz figures of a few million do.
constexpr u32 cdpll_div_closest(u32 n, u32 d) { return (n + d / 2) / d; }

bool cdpll_is(const vyra_device* dev, intel_platform p) { return IS_PLATFORM(dev, p); }
bool cdpll_bxt_or_glk(const vyra_device* dev)
{
    return cdpll_is(dev, INTEL_BROXTON) || cdpll_is(dev, INTEL_GEMINILAKE);
}

// The voltage level is compared apart because intel_cdclk_needs_modeset leaves it out. Two
// configurations with one clock but different levels are thus not the same, and a change of level
// alone still reaches the platform's programming.
bool cdpll_same(const cdclk_config* a, const cdclk_config* b)
{
    return !intel_cdclk_needs_modeset(a, b) && a->voltage_level == b->voltage_level;
}

void cdpll_error(vyra_device* dev, const char* text) { dev_print_err(&dev->pdev->dev, "[drm] *ERROR* %s\n", text); }

// Each call walks the encoder list afresh. intel_cdclk_program pauses, locks, unlocks and resumes
// in four such walks, so the list and the outputs picked from it must not change from the first to
// the last, or a mutex would stay held.
drm_list_entries<drm_kms_encoder> cdpll_encoders(vyra_device* dev)
{
    return {&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head};
}

// The DP state of an output whose AUX channel runs from the CD clock: a DDI
// port that carries DP, or a DP or eDP port of the older kind.
intel_dp* cdpll_dp_output(drm_kms_encoder* base)
{
    if (intel_dp* dp = intel_encoder_dp_output(base))
        return dp;
    intel_encoder* encoder = to_intel_encoder(base);
    if (encoder->type != INTEL_OUTPUT_DP && encoder->type != INTEL_OUTPUT_EDP)
        return nullptr;
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    return dig_port ? &dig_port->dp : nullptr;
}

// ---------------------------------------------------------------------------
// BROXTON and later.

void bxt_de_pll_disable(vyra_device* dev)
{
    // From display version 11 the ratio shares the enable register, so only the enable bit is
    // cleared there. Earlier versions keep the ratio in BXT_DE_PLL_CTL, and the enable register
    // can go to 0 as a whole.
    bool icl = DISPLAY_VER(dev) >= 11;
    if (icl)
        intel_de_rmw_if_changed(dev, BXT_DE_PLL_ENABLE, BXT_DE_PLL_PLL_ENABLE, 0);
    else
        intel_de_write(dev, BXT_DE_PLL_ENABLE, 0);
    if (intel_uncore_poll_reg(&dev->uncore, BXT_DE_PLL_ENABLE, BXT_DE_PLL_LOCK, 0, cdpll_fast_us, cdpll_slow_ms,
                              nullptr))
        cdpll_error(dev, icl ? "timeout waiting for CDCLK PLL unlock" : "timeout waiting for DE PLL unlock");
    // Recorded even after a time-out, which is logged but does not stop the change.
    dev->cdclk.hw.vco = 0;
}

void bxt_de_pll_enable(vyra_device* dev, u32 vco)
{
    bool icl = DISPLAY_VER(dev) >= 11;
    // hw.ref is the divisor, so a readout must have filled it before the first programming;
    // bxt_cdclk_init_hw reads first for that reason. A VCO of 1248000 from a 19200 reference gives
    // the ratio 65.
    u32 ratio = cdpll_div_closest(vco, dev->cdclk.hw.ref);
    if (icl) {
        // The ratio goes in while the PLL is off and is repeated with the enable bit, because the
        // second write replaces the whole register and would otherwise clear it.
        intel_de_write(dev, BXT_DE_PLL_ENABLE, field_prep(ICL_CDCLK_PLL_RATIO, ratio));
        intel_de_write(dev, BXT_DE_PLL_ENABLE, field_prep(ICL_CDCLK_PLL_RATIO, ratio) | BXT_DE_PLL_PLL_ENABLE);
    } else {
        intel_de_rmw_if_changed(dev, BXT_DE_PLL_CTL, BXT_DE_PLL_RATIO.mask, field_prep(BXT_DE_PLL_RATIO, ratio));
        intel_de_write(dev, BXT_DE_PLL_ENABLE, BXT_DE_PLL_PLL_ENABLE);
    }
    if (intel_uncore_poll_reg(&dev->uncore, BXT_DE_PLL_ENABLE, BXT_DE_PLL_LOCK, BXT_DE_PLL_LOCK, cdpll_fast_us,
                              cdpll_slow_ms, nullptr))
        cdpll_error(dev, icl ? "timeout waiting for CDCLK PLL lock" : "timeout waiting for DE PLL lock");
    dev->cdclk.hw.vco = vco;
}

// The PLL moves to the new ratio while it runs.
void adlp_cdclk_pll_crawl(vyra_device* dev, u32 vco)
{
    u32 ratio = field_prep(ICL_CDCLK_PLL_RATIO, cdpll_div_closest(vco, dev->cdclk.hw.ref));
    // The enable bit is in all three writes, so the PLL is not switched off. The ratio comes
    // first, then the request to move to it; once lock and acknowledgement are both set, or the
    // wait has run out, the last write withdraws the request.
    intel_de_write(dev, BXT_DE_PLL_ENABLE, ratio | BXT_DE_PLL_PLL_ENABLE);
    intel_de_write(dev, BXT_DE_PLL_ENABLE, ratio | BXT_DE_PLL_PLL_ENABLE | CDCLK_PLL_ENABLE_FREQ_REQ);
    u32 done = BXT_DE_PLL_LOCK | CDCLK_PLL_ENABLE_FREQ_ACK;
    if (intel_uncore_poll_reg(&dev->uncore, BXT_DE_PLL_ENABLE, done, done, cdpll_fast_us, cdpll_slow_ms, nullptr))
        drm_error_print("timeout waiting for FREQ change request ack\n");
    intel_de_write(dev, BXT_DE_PLL_ENABLE, ratio | BXT_DE_PLL_PLL_ENABLE);
    dev->cdclk.hw.vco = vco;
}

u32 bxt_cdclk_pipe_bits(vyra_device* dev, pipe p)
{
    // The field names the pipe whose vblank paces a divider change, and its encoding differs
    // before version 11, at 11 and from 12 on. INVALID_PIPE must map to the value for no pipe, not
    // be put through the per-pipe macros.
    if (DISPLAY_VER(dev) >= 12)
        return p == INVALID_PIPE ? ICL_CDCLK_CD2X_PIPE_NONE : TGL_CDCLK_CD2X_PIPE(p);
    if (DISPLAY_VER(dev) == 11)
        return p == INVALID_PIPE ? ICL_CDCLK_CD2X_PIPE_NONE : ICL_CDCLK_CD2X_PIPE(p);
    return p == INVALID_PIPE ? BXT_CDCLK_CD2X_PIPE_NONE : BXT_CDCLK_CD2X_PIPE(p);
}

// What CD clock control holds for cdclk at vco, but for the pipe field.
u32 bxt_cdclk_ctl_value(vyra_device* dev, u32 cdclk, u32 vco)
{
    // The frequency field counts half MHz above the first MHz: 624000 gives (624000 - 1000 + 250)
    // / 500 = 1246, which is 623 MHz in halves. bxt_cdclk_setting_valid compares the firmware's
    // register with this same value, so a bit added here also decides which firmware settings are
    // kept.
    u32 val = bxt_cd2x_divider_bits(dev, cdclk, vco) | field_prep(CDCLK_FREQ_DECIMAL, cdclk_freq_decimal(cdclk));
    if (cdpll_bxt_or_glk(dev) && cdclk >= bxt_ssa_precharge_khz)
        val |= BXT_CDCLK_SSA_PRECHARGE_ENABLE;
    return val;
}

// ---------------------------------------------------------------------------
// Display version 9: DPLL 0.

void skl_dpll0_disable(vyra_device* dev)
{
    // Only the enable bit changes. The CD clock loses its source here, so skl_cdclk_set calls this
    // before it rewrites the select for another VCO.
    intel_de_rmw_if_changed(dev, SKL_DPLL_CTL(0), SKL_DPLL_ENABLE, 0);
    if (intel_de_wait_for_clear(dev, SKL_DPLL_CTL(0), SKL_DPLL0_LOCK, cdpll_slow_ms))
        cdpll_error(dev, "Couldn't disable DPLL0");
    dev->cdclk.hw.vco = 0;
}

void skl_dpll0_enable(vyra_device* dev, u32 vco)
{
    vyra_warn_on(dev, vco != skl_vco_8100 && vco != skl_vco_8640, "drm_WARN_ON(vco != 8100000 && vco != 8640000)");
    // DPLL 0 in the link-rate mode whose VCO the CD clock wants, no SSC;
    // its group of the control word is the first (DPLL_CTRL1_SHIFT(0) is 0).
    u32 rate = vco == skl_vco_8640 ? DPLL_CTRL1_LINK_RATE_1080 : DPLL_CTRL1_LINK_RATE_810;
    u32 clear = DPLL_CTRL1_HDMI_MODE | DPLL_CTRL1_SSC | DPLL_CTRL1_LINK_RATE.mask;
    u32 set = DPLL_CTRL1_OVERRIDE | field_prep(DPLL_CTRL1_LINK_RATE, rate);
    intel_de_rmw_if_changed(dev, DPLL_CTRL1, clear, set);
    // The read back makes sure the link-rate mode has reached the hardware before the PLL is
    // enabled with it.
    intel_de_posting_read(dev, DPLL_CTRL1);
    intel_de_rmw_if_changed(dev, SKL_DPLL_CTL(0), 0, SKL_DPLL_ENABLE);
    if (intel_de_wait_for_set(dev, SKL_DPLL_CTL(0), SKL_DPLL0_LOCK, dpll0_lock_ms))
        cdpll_error(dev, "DPLL0 not locked");
    dev->cdclk.hw.vco = vco;
    // The maximum follows DPLL 0's VCO.
    if (dev->cdclk.preferred_dpll0_vco != vco) {
        // Stored before the call because the maximum is worked out from it. Enabling again at the
        // same VCO skips both.
        dev->cdclk.preferred_dpll0_vco = vco;
        intel_cdclk_update_max(dev);
    }
}

u32 skl_cdclk_freq_select(vyra_device* dev, u32 cdclk, u32 vco)
{
    // The select does not fix the frequency by itself: 2 stands for 337500 at the 8100000 VCO and
    // for 308571 at 8640000, so it holds only for the VCO it was chosen with. The bypass clock
    // with VCO 0 also gets 2, without a warning.
    switch (cdclk) {
    case 450000:
    case 432000:
        return 0;
    case 540000:
        return 1;
    case 308571:
    case 337500:
        return 2;
    case 617143:
    case 675000:
        return 3;
    default:
        vyra_warn_on(dev, cdclk != dev->cdclk.hw.bypass, "drm_WARN_ON(cdclk != dev_priv->cdclk.hw.bypass)");
        vyra_warn_on(dev, vco != 0, "drm_WARN_ON(vco != 0)");
        return 2;
    }
}

// ---------------------------------------------------------------------------
// VALLEYVIEW and CHERRYVIEW: waits on a sideband register, backing off.

int vlv_sideband_wait(vyra_device* dev, u32 (*read)(vyra_device*, u32), u32 reg, u32 mask, u32 value)
{
    // Returns 0 once the masked bits equal value, which must already be shifted into place, or
    // -ETIMEDOUT. Each round reads before it looks at the time, so a value that is already there
    // costs no sleep. The caller must hold the sideband unit that read goes through.
    u64 deadline = zuv_clock_raw_ns() + vlv_ack_wait_ns;
    u32 wait_us = vlv_ack_first_us;
    for (;;) {
        if ((read(dev, reg) & mask) == value)
            return 0;
        if (zuv_clock_raw_ns() > deadline)
            return -ETIMEDOUT;
        zuv_delay_us(wait_us, 2 * wait_us);
        if (wait_us < vlv_ack_max_us)
            wait_us *= 2;
    }
}

void vlv_punit_request_level(vyra_device* dev, u32 guar_mask, u32 guar_shift, u32 stat_mask, u32 stat_shift, u32 level)
{
    // Request and status are two fields of one register: the level is written to the first, with
    // the other bits kept, and the change is complete when the second shows the same level. A
    // time-out is only logged, and the callers go on to their readout.
    u32 val = vlv_punit_reg_read(dev, PUNIT_REG_DSPSSPM);
    val = (val & ~guar_mask) | (level << guar_shift);
    vlv_punit_reg_write(dev, PUNIT_REG_DSPSSPM, val);
    if (vlv_sideband_wait(dev, vlv_punit_reg_read, PUNIT_REG_DSPSSPM, stat_mask, level << stat_shift))
        cdpll_error(dev, "timed out waiting for CDclk change");
}

}  // namespace

// ---------------------------------------------------------------------------
// The commit's entry.

void intel_cdclk_program(vyra_device* dev, const cdclk_config* config, pipe pipe)
{
    // The comparison is with what the hardware was last found to run, not with the last request,
    // so a change that failed earlier is tried again when it is next asked for.
    if (cdpll_same(config, &dev->cdclk.hw))
        return;
    if (!dev->display.set_cdclk) {
        static bool warned;
        if (!warned) {
            warned = true;
            vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "drm_WARN_ON_ONCE(!dev_priv->display.set_cdclk)\n");
        }
        return;
    }
    intel_cdclk_dump(dev, config, "Changing CDCLK to");

    // PSR, GMBUS and AUX all run from the CD clock: nothing of them may
    // move while it changes.
    for (drm_kms_encoder* encoder : cdpll_encoders(dev))
        if (intel_dp* dp = cdpll_dp_output(encoder))
            intel_psr_pause(dp);
    // The GMBUS mutex comes first, then the AUX mutexes in encoder order; other code that nests
    // them must keep to that order or risk a deadlock. All are held across set_cdclk, so a
    // platform routine must not start a transfer that takes one of them.
    zuv_mutex_acquire(&dev->gmbus_mutex);
    for (drm_kms_encoder* encoder : cdpll_encoders(dev))
        if (intel_dp* dp = cdpll_dp_output(encoder))
            zuv_mutex_acquire(intel_dp_aux_hw_mutex(dp));

    dev->display.set_cdclk(dev, config, pipe);

    // Undone in reverse by kind: AUX, then GMBUS, and PSR last, when the clock has changed and the
    // mutexes are free again.
    for (drm_kms_encoder* encoder : cdpll_encoders(dev))
        if (intel_dp* dp = cdpll_dp_output(encoder))
            zuv_mutex_release(intel_dp_aux_hw_mutex(dp));
    zuv_mutex_release(&dev->gmbus_mutex);
    for (drm_kms_encoder* encoder : cdpll_encoders(dev))
        if (intel_dp* dp = cdpll_dp_output(encoder))
            intel_psr_resume(dp);

    // set_cdclk returns nothing, so a failed change shows up here. If pcode refuses the
    // announcement, for example, the routine returns early, cdclk.hw still holds the old clock and
    // the two states are logged. The caller gets no error.
    if (intel_cdclk_needs_modeset(&dev->cdclk.hw, config) || dev->cdclk.hw.voltage_level != config->voltage_level) {
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "cdclk state doesn't match!\n");
        intel_cdclk_dump(dev, &dev->cdclk.hw, "[hw state]");
        intel_cdclk_dump(dev, config, "[sw state]");
    }
}

// ---------------------------------------------------------------------------
// BROXTON and later.

u32 bxt_cd2x_divider_bits(vyra_device* dev, u32 cdclk, u32 vco)
{
    // The quotient is the divider in half steps: a VCO of 1152000 for 384000 gives 3, a division
    // by 1.5. Rounding absorbs frequencies cut to whole kHz. A cdclk of 0 is sent to the default
    // case instead of being divided by; the bypass clock with VCO 0 also lands there, without a
    // warning.
    switch (cdclk ? cdpll_div_closest(vco, cdclk) : 0) {
    case 2:
        return field_prep(BXT_CDCLK_CD2X_DIV_SEL, BXT_CDCLK_CD2X_DIV_SEL_1);
    case 3:
        return field_prep(BXT_CDCLK_CD2X_DIV_SEL, BXT_CDCLK_CD2X_DIV_SEL_1_5);
    case 4:
        return field_prep(BXT_CDCLK_CD2X_DIV_SEL, BXT_CDCLK_CD2X_DIV_SEL_2);
    case 8:
        return field_prep(BXT_CDCLK_CD2X_DIV_SEL, BXT_CDCLK_CD2X_DIV_SEL_4);
    default:
        vyra_warn_on(dev, cdclk != dev->cdclk.hw.bypass, "drm_WARN_ON(cdclk != dev_priv->cdclk.hw.bypass)");
        vyra_warn_on(dev, vco != 0, "drm_WARN_ON(vco != 0)");
        return 0;
    }
}

void bxt_cdclk_set(vyra_device* dev, const cdclk_config* config, pipe pipe)
{
    u32 cdclk = config->cdclk;
    u32 vco = config->vco;
    intel_cdclk_device_state* c = &dev->cdclk;

    int err;
    // The power controller must agree before any clock register is touched. On an error the
    // function returns with the clock and cdclk.hw as they were.
    if (DISPLAY_VER(dev) >= 11)
        err = pcode_request_with_retry(dev, SKL_PCODE_CDCLK_CONTROL, SKL_CDCLK_PREPARE_FOR_CHANGE,
                                       SKL_CDCLK_READY_FOR_CHANGE, SKL_CDCLK_READY_FOR_CHANGE, cdclk_pcode_retry_ms);
    else
        err = pcode_mbox_write_timed(dev, HSW_PCODE_DE_WRITE_FREQ_REQ, BXT_PCODE_CDCLK_CHANGE_ANNOUNCE,
                                     bxt_pcode_fast_us, bxt_pcode_slow_ms);
    if (err) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Failed to inform PCU about cdclk change (err %d, freq %d)\n",
                      err, static_cast<int>(cdclk));
        return;
    }

    // A crawl-capable PLL that runs and stays running moves without
    // switching off; the -1 left by sanitising counts as running.
    if (INTEL_INFO(dev)->display.has_cdclk_crawl && c->hw.vco != 0 && vco != 0) {
        if (c->hw.vco != vco)
            adlp_cdclk_pll_crawl(dev, vco);
    } else if (c->hw.vco != vco) {
        // A change between two running VCOs does both steps; starting from 0 skips the first, and
        // going to 0 skips the second.
        if (c->hw.vco != 0)
            bxt_de_pll_disable(dev);
        if (vco != 0)
            bxt_de_pll_enable(dev, vco);
        c->hw.vco = vco;
    }

    // Written whole and after the PLL, since the divider in it is worked out for the new VCO.
    intel_de_write(dev, CDCLK_CTL, bxt_cdclk_ctl_value(dev, cdclk, vco) | bxt_cdclk_pipe_bits(dev, pipe));

    // A divider change takes effect at that pipe's next vblank.
    if (pipe != INVALID_PIPE) {
        vyra_warn_on(dev, !(INTEL_INFO(dev)->pipe_mask & (1u << pipe)),
                     "drm_WARN_ON(!((&(dev_priv)->__info)->pipe_mask & ((((1UL))) << (pipe))))");
        if (intel_crtc* crtc = intel_crtc_for_pipe(dev, pipe))
            drm_crtc_wait_next_vblank(&crtc->base);
    }

    // The level is sent once the clock has moved, which for a paced change means after the vblank
    // wait. Sent earlier, a lower level would meet the old, faster clock.
    if (DISPLAY_VER(dev) >= 11)
        err = pcode_mbox_write_timed(dev, SKL_PCODE_CDCLK_CONTROL, config->voltage_level, cdclk_pcode_fast_us, 0);
    else
        err = pcode_mbox_write_timed(dev, HSW_PCODE_DE_WRITE_FREQ_REQ, config->voltage_level, bxt_pcode_fast_us,
                                     bxt_pcode_slow_ms);
    if (err) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* PCode CDCLK freq set failed, (err %d, freq %d)\n", err,
                      static_cast<int>(cdclk));
        // The clock has moved all the same: keep what it runs, not the old one.
        intel_cdclk_read_hw(dev);
        return;
    }

    intel_cdclk_read_hw(dev);
    // The level cannot be read back there.
    if (DISPLAY_VER(dev) >= 11)
        c->hw.voltage_level = config->voltage_level;
}

// ---------------------------------------------------------------------------
// Display version 9.

void skl_cdclk_set(vyra_device* dev, const cdclk_config* config, pipe)
{
    u32 cdclk = config->cdclk;
    u32 vco = config->vco;
    intel_cdclk_device_state* c = &dev->cdclk;

    if (cdpll_is(dev, INTEL_SKYLAKE) && vco == skl_vco_8640) {
        static bool warned;
        if (!warned) {
            warned = true;
            vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__,
                          "drm_WARN_ON_ONCE(IS_PLATFORM(dev_priv, INTEL_SKYLAKE) && vco == 8640000)\n");
        }
    }

    int err = pcode_request_with_retry(dev, SKL_PCODE_CDCLK_CONTROL, SKL_CDCLK_PREPARE_FOR_CHANGE,
                                       SKL_CDCLK_READY_FOR_CHANGE, SKL_CDCLK_READY_FOR_CHANGE, cdclk_pcode_retry_ms);
    if (err) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Failed to inform PCU about cdclk change (%d)\n", err);
        return;
    }

    // For 540000 the select is 1 and the decimal field (540000 - 1000 + 250) / 500 = 1078.
    u32 freq = field_prep(CDCLK_FREQ_SEL, skl_cdclk_freq_select(dev, cdclk, vco)) |
               field_prep(CDCLK_FREQ_DECIMAL, cdclk_freq_decimal(cdclk));
    u32 freq_mask = CDCLK_FREQ_SEL.mask | CDCLK_FREQ_DECIMAL.mask;

    // The mark left by cdclk_mark_unknown is neither 0 nor a real VCO, so a PLL in an unknown
    // state is switched off here before it is set up again.
    if (c->hw.vco != 0 && c->hw.vco != vco)
        skl_dpll0_disable(dev);

    u32 val = intel_de_read(dev, CDCLK_CTL);
    if (c->hw.vco != vco) {
        // The select must match the new VCO before DPLL 0 comes back.
        val = (val & ~freq_mask) | freq;
        intel_de_write(dev, CDCLK_CTL, val);
    }
    // The CD clock runs from its override while the select and frequency
    // change.
    intel_de_write(dev, CDCLK_CTL, val | CDCLK_DIVMUX_CD_OVERRIDE);
    intel_de_posting_read(dev, CDCLK_CTL);

    if (c->hw.vco != vco)
        skl_dpll0_enable(dev, vco);

    // Three writes under one another's protection: both fields cleared with the override on, both
    // set with it still on, then the override dropped. For 540000 the fields go from 0 and 0 to 1
    // and 1078. The read back pushes out the last write before pcode is given the level.
    val = (val & ~freq_mask) | CDCLK_DIVMUX_CD_OVERRIDE;
    intel_de_write(dev, CDCLK_CTL, val);
    val |= freq;
    intel_de_write(dev, CDCLK_CTL, val);
    intel_de_write(dev, CDCLK_CTL, val & ~CDCLK_DIVMUX_CD_OVERRIDE);
    intel_de_posting_read(dev, CDCLK_CTL);

    (void)pcode_mbox_write_timed(dev, SKL_PCODE_CDCLK_CONTROL, config->voltage_level, cdclk_pcode_fast_us, 0);
    intel_cdclk_read_hw(dev);
}

// ---------------------------------------------------------------------------
// BROADWELL.

void bdw_cdclk_set(vyra_device* dev, const cdclk_config* config, pipe)
{
    u32 cdclk = config->cdclk;
    u32 lcpll = intel_de_read(dev, LCPLL_CTL);
    u32 running_mask = LCPLL_PLL_DISABLE | LCPLL_PLL_LOCK_HSW | LCPLL_CD_CLOCK_DISABLE | LCPLL_ROOT_CD_CLOCK_DISABLE |
                       LCPLL_CD2X_CLOCK_DISABLE | LCPLL_POWER_DOWN_ALLOW | LCPLL_CD_SOURCE_FCLK;
    // The PLL must be locked and the six other bits clear, so a clock that is disabled, allowed to
    // power down or already on FCLK is refused before pcode hears of a change.
    if ((lcpll & running_mask) != LCPLL_PLL_LOCK_HSW) {
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "trying to change cdclk frequency with cdclk not enabled\n");
        return;
    }

    if (pcode_mbox_write_timed(dev, BDW_PCODE_DISPLAY_FREQ_CHANGE_REQ, 0, cdclk_pcode_fast_us, 0)) {
        cdpll_error(dev, "failed to inform pcode about cdclk change");
        return;
    }

    // The CD clock runs from FCLK while the LC PLL's select changes.
    intel_de_rmw(dev, LCPLL_CTL, 0, LCPLL_CD_SOURCE_FCLK);
    // Up to 100 us in sleeps of 10 to 20 us; the last read decides. After a time-out the error is
    // logged and the sequence still runs to its end.
    u64 deadline = zuv_clock_raw_ns() + bdw_fclk_switch_ns;
    bool switched;
    for (;;) {
        switched = intel_de_read(dev, LCPLL_CTL) & LCPLL_CD_SOURCE_FCLK_DONE;
        if (switched || zuv_clock_raw_ns() > deadline)
            break;
        zuv_delay_us(10, 20);
    }
    if (!switched)
        cdpll_error(dev, "Switching to FCLK failed");

    u32 select;
    switch (cdclk) {
    case 450000:
        select = LCPLL_CLK_FREQ_450;
        break;
    case 540000:
        select = LCPLL_CLK_FREQ_540_BDW;
        break;
    case 337500:
        select = LCPLL_CLK_FREQ_337_5_BDW;
        break;
    case 675000:
        select = LCPLL_CLK_FREQ_675_BDW;
        break;
    default:
        VYRA_MISSING_CASE("cdclk", cdclk);
        select = LCPLL_CLK_FREQ_337_5_BDW;
        break;
    }
    intel_de_rmw_if_changed(dev, LCPLL_CTL, LCPLL_CLK_FREQ.mask, field_prep(LCPLL_CLK_FREQ, select));

    // FCLK is given up only after the select is written, so the CD clock returns to the LC PLL at
    // its new frequency.
    intel_de_rmw(dev, LCPLL_CTL, LCPLL_CD_SOURCE_FCLK, 0);
    if (intel_uncore_poll_reg(&dev->uncore, LCPLL_CTL, LCPLL_CD_SOURCE_FCLK_DONE, 0, bdw_fclk_back_us, 0, nullptr))
        cdpll_error(dev, "Switching back to LCPLL failed");

    (void)pcode_mbox_write_timed(dev, HSW_PCODE_DE_WRITE_FREQ_REQ, config->voltage_level, cdclk_pcode_fast_us, 0);
    // The register takes whole MHz less one: 540000 gives 539, and 337500 rounds to 338 and gives
    // 337.
    intel_de_write(dev, BDW_CDCLK_FREQ, cdpll_div_closest(cdclk, 1000) - 1);
    intel_cdclk_read_hw(dev);
}

// ---------------------------------------------------------------------------
// VALLEYVIEW and CHERRYVIEW.

void vlv_cdclk_set(vyra_device* dev, const cdclk_config* config, pipe)
{
    u32 cdclk = config->cdclk;
    // An unlisted frequency leaves before the power reference and the sideband are taken, so there
    // is nothing to undo. cdclk.hw stays as it was, and intel_cdclk_program then reports the
    // mismatch.
    switch (cdclk) {
    case 400000:
    case 333333:
    case 320000:
    case 266667:
    case 200000:
        break;
    default:
        VYRA_MISSING_CASE("cdclk", cdclk);
        return;
    }

    intel_wakeref_t wakeref = intel_display_power_acquire(dev, power_domain::DISPLAY_CORE);
    // Kept in a variable because the release must name the same units: PUNIT for the level, CCK
    // for the divider and BUNIT for the arbiter's weight.
    u32 units = 1u << VLV_IOSF_SB_CCK | 1u << VLV_IOSF_SB_BUNIT | 1u << VLV_IOSF_SB_PUNIT;
    vlv_iosf_sb_acquire(dev, units);

    vlv_punit_request_level(dev, DSPFREQGUAR_MASK, DSPFREQGUAR_SHIFT, DSPFREQSTAT_MASK, DSPFREQSTAT_SHIFT,
                            config->voltage_level);

    u32 weight = BUNIT_ISOC_WEIGHT_OTHER;
    if (cdclk == 400000) {
        // Only 400000 sets the divider itself. With an HPLL VCO of 1600000 it is 3200000 / 400000
        // - 1 = 7, and the status field must then show 7 too. hpll_vco_khz must have been read by
        // now: at 0 the subtraction would wrap.
        u32 divider = cdpll_div_closest(2 * dev->cdclk.hpll_vco_khz, cdclk) - 1;
        u32 val = vlv_cck_reg_read(dev, CCK_DISPLAY_CLOCK_CONTROL);
        vlv_cck_reg_write(dev, CCK_DISPLAY_CLOCK_CONTROL, (val & ~CCK_FREQUENCY_VALUES) | divider);
        if (vlv_sideband_wait(dev, vlv_cck_reg_read, CCK_DISPLAY_CLOCK_CONTROL, CCK_FREQUENCY_STATUS,
                              divider << CCK_FREQUENCY_STATUS_SHIFT))
            cdpll_error(dev, "timed out waiting for CDclk change");
        weight = BUNIT_ISOC_WEIGHT_400MHZ;
    }
    // The ISOC arbiter's weight follows the clock.
    u32 val = vlv_bunit_reg_read(dev, BUNIT_REG_BISOC);
    vlv_bunit_reg_write(dev, BUNIT_REG_BISOC, (val & ~BUNIT_ISOC_WEIGHT_MASK) | weight);

    vlv_iosf_sb_release(dev, units);
    // The order matters: the sideband is let go first, the readout refreshes cdclk.hw, and the CZ
    // clock ratio is chosen from that fresh value. The power reference is held until both are
    // done.
    intel_cdclk_read_hw(dev);
    vlv_czclk_ratio_program(dev);
    intel_display_power_release(dev, power_domain::DISPLAY_CORE, wakeref);
}

void chv_cdclk_set(vyra_device* dev, const cdclk_config* config, pipe)
{
    // 400000, which VALLEYVIEW takes, is refused here. The whole change is one level request, so
    // PUNIT is the only sideband unit held.
    switch (config->cdclk) {
    case 333333:
    case 320000:
    case 266667:
    case 200000:
        break;
    default:
        VYRA_MISSING_CASE("cdclk", config->cdclk);
        return;
    }

    intel_wakeref_t wakeref = intel_display_power_acquire(dev, power_domain::DISPLAY_CORE);
    u32 units = 1u << VLV_IOSF_SB_PUNIT;
    vlv_iosf_sb_acquire(dev, units);
    // CHERRYVIEW's level is the CCK divider itself.
    vlv_punit_request_level(dev, DSPFREQGUAR_MASK_CHV, DSPFREQGUAR_SHIFT_CHV, DSPFREQSTAT_MASK_CHV,
                            DSPFREQSTAT_SHIFT_CHV, config->voltage_level);
    vlv_iosf_sb_release(dev, units);
    intel_cdclk_read_hw(dev);
    vlv_czclk_ratio_program(dev);
    intel_display_power_release(dev, power_domain::DISPLAY_CORE, wakeref);
}

void vlv_czclk_ratio_program(vyra_device* dev)
{
    // Uses the clock last read back, so a readout must come between a change and this call. Equal
    // clocks count as fast: 320000 against a CZ clock of 320000 picks 9 on CHERRYVIEW and 7 on
    // VALLEYVIEW.
    bool fast = dev->cdclk.hw.cdclk >= dev->cdclk.czclk_khz;
    u32 first, count;
    if (cdpll_is(dev, INTEL_CHERRYVIEW)) {
        first = field_prep(CZCLK_RATIO_COUNT, 4);
        count = fast ? 9 : 4;
    } else {
        first = 0;
        count = fast ? 7 : 0;
    }
    // The platform's base count goes in first without the update bit, then the chosen count with
    // it. The update bit is expected to read 0 straight afterwards, and the check below warns if
    // it does not.
    intel_de_write(dev, CZCLK_CDCLK_FREQ_RATIO, first | CZCLK_RATIO_ALWAYS);
    intel_de_write(dev, CZCLK_CDCLK_FREQ_RATIO,
                   field_prep(CZCLK_RATIO_COUNT, count) | CZCLK_RATIO_UPDATE | CZCLK_RATIO_ALWAYS);
    vyra_warn_on(dev, intel_de_read(dev, CZCLK_CDCLK_FREQ_RATIO) & CZCLK_RATIO_UPDATE,
                 "drm_WARN_ON(intel_de_read(dev_priv, ((const vyra_reg_t){ .reg = (0x180000 + 0x650C) })) & (1 << "
                 "27))");
}

// ---------------------------------------------------------------------------
// Initialisation and shut-down.

namespace {

// cdclk 0 and vco -1: the next programming switches the PLL off and on.
void cdclk_mark_unknown(vyra_device* dev)
{
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Sanitizing cdclk programmed by pre-os\n");
    // From here cdclk.hw no longer describes the hardware, so a programming must follow. Both init
    // functions see to that: a cdclk of 0 fails their test for keeping the setting.
    dev->cdclk.hw.cdclk = 0;
    dev->cdclk.hw.vco = ~0u;
}

// Whether the firmware's BROXTON-class setting is what this driver would
// program for its frequency.
bool bxt_cdclk_setting_valid(vyra_device* dev)
{
    const cdclk_config* hw = &dev->cdclk.hw;
    if (hw->vco == 0 || hw->cdclk == hw->bypass)
        return false;
    // The pick returns the first row that reaches the frequency, so it returns the same figure
    // only if that figure is itself a row. With rows at 312000 and 552000, a firmware clock of
    // 500000 would pick 552000 and be rejected.
    if (intel_cdclk_table_pick(dev, static_cast<int>(hw->cdclk)) != hw->cdclk)
        return false;
    if (intel_cdclk_table_vco(dev, hw->cdclk) != hw->vco)
        return false;
    // The pipe field is left out of the comparison because it only paces a change; the firmware
    // may have left any pipe there.
    u32 pipe_mask = DISPLAY_VER(dev) >= 11 ? ICL_CDCLK_CD2X_PIPE_FIELD.mask : BXT_CDCLK_CD2X_PIPE_FIELD.mask;
    return (intel_de_read(dev, CDCLK_CTL) & ~pipe_mask) == bxt_cdclk_ctl_value(dev, hw->cdclk, hw->vco);
}

void bxt_cdclk_init_hw(vyra_device* dev)
{
    intel_cdclk_read_hw(dev);
    intel_cdclk_dump(dev, &dev->cdclk.hw, "Current CDCLK");
    if (!bxt_cdclk_setting_valid(dev))
        cdclk_mark_unknown(dev);
    if (dev->cdclk.hw.cdclk != 0 && dev->cdclk.hw.vco != 0)
        return;

    // Copied for the reference and bypass clock that the readout found. A minimum of 0 is reached
    // by the first row at that reference, which is the lowest as the rows ascend.
    cdclk_config config = dev->cdclk.hw;
    config.cdclk = intel_cdclk_table_pick(dev, 0);
    config.vco = intel_cdclk_table_vco(dev, config.cdclk);
    config.voltage_level = dev->display.cdclk_voltage_level(static_cast<int>(config.cdclk));
    // Called directly, not through intel_cdclk_program, so PSR, GMBUS and AUX are not held still;
    // they must not be in use yet.
    bxt_cdclk_set(dev, &config, INVALID_PIPE);
}

bool skl_cdclk_setting_valid(vyra_device* dev)
{
    const cdclk_config* hw = &dev->cdclk.hw;
    if (hw->vco == 0 || hw->cdclk == hw->bypass)
        return false;
    // The select is DPLL 0's to choose; the frequency must match.
    u32 val = intel_de_read(dev, CDCLK_CTL);
    // The select is copied from the register and so always matches. Any other bit outside the
    // frequency field, such as a leftover override, makes the setting invalid.
    u32 expected = (val & CDCLK_FREQ_SEL.mask) | field_prep(CDCLK_FREQ_DECIMAL, cdclk_freq_decimal(hw->cdclk));
    return val == expected;
}

void skl_cdclk_init_hw(vyra_device* dev)
{
    // Nothing set the display up: no point reading it.
    if (intel_de_read_field(dev, SWF_ILK_CDCLK_INIT, SWF_ILK_CDCLK_INIT_BITS) == 0) {
        // cdclk.hw is not read on this path, so its reference and bypass clock stay whatever they
        // were.
        cdclk_mark_unknown(dev);
    } else {
        intel_cdclk_read_hw(dev);
        intel_cdclk_dump(dev, &dev->cdclk.hw, "Current CDCLK");
        if (!skl_cdclk_setting_valid(dev))
            cdclk_mark_unknown(dev);
    }

    if (dev->cdclk.hw.cdclk != 0 && dev->cdclk.hw.vco != 0) {
        // The firmware's VCO is the one to keep.
        if (dev->cdclk.preferred_dpll0_vco == 0) {
            dev->cdclk.preferred_dpll0_vco = dev->cdclk.hw.vco;
            intel_cdclk_update_max(dev);
        }
        return;
    }

    cdclk_config config = dev->cdclk.hw;
    config.vco = dev->cdclk.preferred_dpll0_vco ? dev->cdclk.preferred_dpll0_vco : skl_vco_8100;
    // The lowest frequency depends on the VCO: 308571 at 8640000, 337500 at 8100000. The pair must
    // match, as skl_cdclk_freq_select gives both the same select.
    config.cdclk = config.vco == skl_vco_8640 ? 308571 : 337500;
    config.voltage_level = skl_cdclk_voltage_level(static_cast<int>(config.cdclk));
    skl_cdclk_set(dev, &config, INVALID_PIPE);
}

}  // namespace

void intel_cdclk_init_hw(vyra_device* dev)
{
    // BROXTON is named because its display version is 9, yet it has the later kind of PLL; without
    // the test it would take the DPLL 0 path. Platforms below version 9 are left as they are.
    if (DISPLAY_VER(dev) >= 10 || cdpll_is(dev, INTEL_BROXTON))
        bxt_cdclk_init_hw(dev);
    else if (DISPLAY_VER(dev) == 9)
        skl_cdclk_init_hw(dev);
}

void intel_cdclk_uninit_hw(vyra_device* dev)
{
    // Starts from the hardware's state to keep its reference and bypass clock. The level is then
    // looked up for the bypass frequency, not carried over from the old clock.
    cdclk_config config = dev->cdclk.hw;
    config.cdclk = config.bypass;
    config.vco = 0;
    if (DISPLAY_VER(dev) >= 10 || cdpll_is(dev, INTEL_BROXTON)) {
        config.voltage_level = dev->display.cdclk_voltage_level(static_cast<int>(config.cdclk));
        bxt_cdclk_set(dev, &config, INVALID_PIPE);
    } else if (DISPLAY_VER(dev) == 9) {
        config.voltage_level = skl_cdclk_voltage_level(static_cast<int>(config.cdclk));
        skl_cdclk_set(dev, &config, INVALID_PIPE);
    }
}

}  // namespace vmod
