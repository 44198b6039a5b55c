// The pipe PLLs before DDI: one per pipe in the display registers, and on
// VALLEYVIEW/CHERRYVIEW with its dividers in the DPIO PHY behind the
// sideband; their enable, disable and the forced start a panel power
// sequencer needs. The PCH PLLs of IRONLAKE to IVYBRIDGE, which pipes
// share.
#include "drivers/gpu/drm/vyra/display/intel_dpll.h"

#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_asserts.h"
#include "drivers/gpu/drm/vyra/intel_sideband.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/delay.h>
#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Settle time in microseconds after a DPLL write; the lock timeout below is in milliseconds.
constexpr u32 ppll_settle_us = 150;
constexpr u32 ppll_lock_timeout_ms = 1;
// The sideband takes a mask of units, so the unit index is turned into a bit. Acquire and release
// must be given the same mask.
constexpr u32 ppll_dpio_units = 1u << VLV_IOSF_SB_DPIO;
// The control word a stopped PLL keeps: reference clock on, VGA mode off,
// the integrated reference (and the integrated clock off pipe A).
constexpr u32 ppll_idle_word = DPLL_REF_CLK_ENABLE_VLV | DPLL_VGA_MODE_DIS | DPLL_INTEGRATED_REF_CLK_VLV;

// Gives 0x30002000 for pipe A and 0x30006000 for pipes B and C, which add bit 14. Used both to
// stop a PLL and as the base of the forced-on word.
u32 ppll_idle_word_of(pipe p) { return ppll_idle_word | (p != PIPE_A ? DPLL_SSC_REF_CLK_CHV : 0); }

// Pipes A and C use channel 0 of their PHY, pipe B channel 1.
u32 ppll_chv_channel(pipe p)
{
    // Stops on a pipe outside A to C, since a wrong channel would address another PLL's words in
    // the PHY.
    BUG_ON(p < PIPE_A || p > PIPE_C);
    return p == PIPE_B ? 1 : 0;
}

// Keeps the bits in keep and ORs in set; a bit in set wins even where keep holds it. The read and
// the write are two separate sideband accesses, so the caller holds the DPIO unit around the call.
void ppll_dpio_rmw(vyra_device* dev, u32 pipe, u32 reg, u32 keep, u32 set)
{
    vlv_dpio_reg_write(dev, pipe, reg, (vlv_dpio_reg_read(dev, pipe, reg) & keep) | set);
}

// The format must take exactly one integer, the pipe number.
void ppll_lock_error(vyra_device* dev, const char* fmt, pipe p)
{
    dev_print_err(&dev->pdev->dev, fmt, static_cast<int>(p));
}

}  // namespace

// Starts the PLL from the precomputed words in the state and relies on fixed waits: no lock bit is
// polled and no failure is reported. The waits alone add up to 600 us, one of 150 us and three
// more in the closing loop.
void i9xx_pll_enable(intel_crtc* crtc, const crtc_state* state)
{
    vyra_device* dev = crtc_device(crtc);
    const device_info_record& info = *INTEL_INFO(dev);
    const pipe p = crtc->pipe;
    const u32 d = state->dpll_hw_state.dpll;

    intel_assert_transcoder_state(dev, state->cpu_transcoder, false);
    // The panel power sequencer can write-protect the PLL registers on these platforms, and a
    // locked register would ignore the writes below.
    if ((IS_PLATFORM(dev, INTEL_PINEVIEW) || info.is_mobile) && !IS_PLATFORM(dev, INTEL_I830))
        intel_assert_panel_regs_unlocked(dev, p);

    // The P1/P2 dividers only take effect through VGA mode.
    intel_de_write(dev, DPLL(info, p), d & ~DPLL_VGA_MODE_DIS);
    // Must follow the write with VGA mode on: the pair of writes makes the new dividers take
    // effect and leaves VGA mode in the state the word asks for.
    intel_de_write(dev, DPLL(info, p), d);
    intel_de_posting_read(dev, DPLL(info, p));
    udelay_us(ppll_settle_us);

    // From version 4 the multiplier has a register of its own. Before that it sits in the control
    // word, which is therefore written again now that the PLL runs.
    if (DISPLAY_VER(dev) >= 4) {
        intel_de_write(dev, DPLL_MD(info, p), state->dpll_hw_state.dpll_md);
    } else {
        // The pixel multiplier needs a running PLL.
        intel_de_write(dev, DPLL(info, p), d);
    }
    // Repeats the same control word three times; the posting read pushes each write out to the
    // device before its 150 us wait begins.
    for (int i = 0; i < 3; i++) {
        intel_de_write(dev, DPLL(info, p), d);
        intel_de_posting_read(dev, DPLL(info, p));
        udelay_us(ppll_settle_us);
    }
}

void i9xx_pll_disable(const crtc_state* state)
{
    intel_crtc* crtc = crtc_of_state(state);
    vyra_device* dev = crtc_device(crtc);
    const device_info_record& info = *INTEL_INFO(dev);
    // The I830's PLLs stay on.
    if (IS_PLATFORM(dev, INTEL_I830))
        return;
    // The transcoder must already be off, as it would otherwise lose its clock while running.
    intel_assert_transcoder_state(dev, state->cpu_transcoder, false);
    // Writes the whole word, so the enable bit and the dividers are cleared and only the
    // VGA-mode-off bit remains.
    intel_de_write(dev, DPLL(info, crtc->pipe), DPLL_VGA_MODE_DIS);
    intel_de_posting_read(dev, DPLL(info, crtc->pipe));
}

// Programs the dividers and analog words over the sideband while the PLL is stopped. Run it before
// vlv_pll_enable, which writes the full control word and waits for the lock.
void vlv_pll_prepare(intel_crtc* crtc, const crtc_state* state)
{
    vyra_device* dev = crtc_device(crtc);
    const device_info_record& info = *INTEL_INFO(dev);
    const pipe p = crtc->pipe;
    const u32 dp = static_cast<u32>(p);
    const u32 d = state->dpll_hw_state.dpll;

    // Clears the VCO and external buffer bits but keeps the reference clock bits of the word. If
    // the state wants the PLL off, this is the only write made.
    intel_de_write(dev, DPLL(info, p), d & ~(DPLL_VCO_ENABLE | DPLL_EXT_BUFFER_ENABLE_VLV));
    if (!(d & DPLL_VCO_ENABLE))
        return;

    const dpll_dividers& div = state->dpll;
    vlv_iosf_sb_acquire(dev, ppll_dpio_units);
    if (p == PIPE_B) {
        // Pipe B's amplifier is calibrated to a fixed value.
        ppll_dpio_rmw(dev, dp, VLV_PLL_B_AMP, ~0xffu, 0x30);
        // Replaces the top byte only; the low 24 bits keep what the PHY holds. The same applies to
        // the second write of this register below.
        ppll_dpio_rmw(dev, dp, VLV_REF_B_AMP, 0x00ffffff, 0x8c000000);
        ppll_dpio_rmw(dev, dp, VLV_PLL_B_AMP, ~0xffu, 0);
        ppll_dpio_rmw(dev, dp, VLV_REF_B_AMP, 0x00ffffff, 0xb0000000);
    }
    vlv_dpio_reg_write(dev, dp, VLV_PCS_DW17_BC, 0x0100000f);
    ppll_dpio_rmw(dev, dp, VLV_REF_DW8(dp), 0x00ffffff, 0);
    vlv_dpio_reg_write(dev, dp, VLV_CMN_DW0, 0x610);

    // Packs the dividers into one word. With m1 2, m2 20, n 1, p1 3 and p2 2 the result is
    // 0x11621214. Only m2 is masked, so the others must fit their fields; m1 must stay below 8,
    // because bit 11 is the calibration bit.
    u32 mdiv = static_cast<u32>(div.m1) << 8 | (static_cast<u32>(div.m2) & 0xff) | static_cast<u32>(div.n) << 12 |
               static_cast<u32>(div.p2) << 16 | static_cast<u32>(div.p1) << 21 | 0x11000000;
    vlv_dpio_reg_write(dev, dp, VLV_PLL_DW3(dp), mdiv);
    // The dividers are written first without the calibration bit, then again with it, so that
    // calibration starts on values already in place.
    vlv_dpio_reg_write(dev, dp, VLV_PLL_DW3(dp), mdiv | VLV_PLL_DW3_CALIBRATE);

    // A port clock of 162000, HDMI or analog output selects the first value below; other outputs,
    // such as DP at 270000, get the second.
    bool slow_ref = state->port_clock == 162000 || intel_crtc_has_type(state, INTEL_OUTPUT_HDMI) ||
                    intel_crtc_has_type(state, INTEL_OUTPUT_ANALOG);
    vlv_dpio_reg_write(dev, dp, VLV_PLL_DW10(dp), slow_ref ? 0x009f0003 : 0x00d0000f);
    bool on_a = p == PIPE_A;
    // The comparison covers four cases: DP on pipe A and non-DP on pipe B get 0x0df40000, while DP
    // on pipe B and non-DP on pipe A get 0x0df70000.
    u32 loop_filter = intel_crtc_has_dp_encoder(state) == on_a ? 0x0df40000 : 0x0df70000;
    vlv_dpio_reg_write(dev, dp, VLV_PLL_DW5(dp), loop_filter);
    ppll_dpio_rmw(dev, dp, VLV_PLL_DW7(dp), VLV_PLL_DW7_KEEP, VLV_PLL_DW7_CORE_CLOCK);
    vlv_dpio_reg_write(dev, dp, VLV_PLL_DW11(dp), 0x87871000);
    vlv_iosf_sb_release(dev, ppll_dpio_units);
}

// Expects vlv_pll_prepare to have run with the same state. With the VCO bit clear it skips the
// start and the lock wait, but still writes the multiplier word.
void vlv_pll_enable(intel_crtc* crtc, const crtc_state* state)
{
    vyra_device* dev = crtc_device(crtc);
    const device_info_record& info = *INTEL_INFO(dev);
    const pipe p = crtc->pipe;
    const u32 d = state->dpll_hw_state.dpll;

    intel_assert_transcoder_state(dev, state->cpu_transcoder, false);
    intel_assert_panel_regs_unlocked(dev, p);
    if (d & DPLL_VCO_ENABLE) {
        intel_de_write(dev, DPLL(info, p), d);
        intel_de_posting_read(dev, DPLL(info, p));
        udelay_us(ppll_settle_us);
        // A timeout is only logged; the function carries on and the caller is not told.
        if (intel_de_wait_for_set(dev, DPLL(info, p), DPLL_LOCK_VLV, ppll_lock_timeout_ms))
            ppll_lock_error(dev, "[drm] *ERROR* DPLL %d failed to lock\n", p);
    }
    intel_de_write(dev, DPLL_MD(info, p), state->dpll_hw_state.dpll_md);
    intel_de_posting_read(dev, DPLL_MD(info, p));
}

// CHERRYVIEW's counterpart of vlv_pll_prepare: stops the VCO, then loads the channel's words. It
// must run before chv_pll_enable, and it needs the VCO frequency in the dividers as well as the
// ratios.
void chv_pll_prepare(intel_crtc* crtc, const crtc_state* state)
{
    vyra_device* dev = crtc_device(crtc);
    const device_info_record& info = *INTEL_INFO(dev);
    const pipe p = crtc->pipe;
    const u32 dp = static_cast<u32>(p);
    const u32 ch = ppll_chv_channel(p);
    const u32 d = state->dpll_hw_state.dpll;

    intel_de_write(dev, DPLL(info, p), d & ~DPLL_VCO_ENABLE);
    if (!(d & DPLL_VCO_ENABLE))
        return;

    const dpll_dividers& div = state->dpll;
    const u32 m2 = static_cast<u32>(div.m2);
    // m2 is fixed point with 22 fraction bits. A ratio of 27.5 is stored as 0x6e00000, which
    // splits into 27 and 0x200000.
    const u32 m2_int = m2 >> 22;
    const u32 m2_frac = m2 & CHV_PLL_M2_FRAC_MASK;
    const s32 vco = div.vco;

    vlv_iosf_sb_acquire(dev, ppll_dpio_units);
    // Post-dividers: p1 4 and p2 2 give 0xa08210.
    vlv_dpio_reg_write(dev, dp, CHV_CMN_DW(ch),
                       5u << 21 | static_cast<u32>(div.p1) << 13 | static_cast<u32>(div.p2) << 8 | 1u << 4);
    vlv_dpio_reg_write(dev, dp, CHV_PLL_DW(ch, 0), m2_int);
    vlv_dpio_reg_write(dev, dp, CHV_PLL_DW(ch, 1), 0x100);  // N 1, M1 divides by 2
    vlv_dpio_reg_write(dev, dp, CHV_PLL_DW(ch, 2), m2_frac);
    // Clears the old fraction enable and the low four bits before setting them. The low part
    // becomes 0x10002 with a fraction and 2 without, so an earlier mode's fraction bit cannot
    // linger.
    ppll_dpio_rmw(dev, dp, CHV_PLL_DW(ch, 3), ~0x1000fu, 2 | (m2_frac ? CHV_PLL_FRAC_EN : 0));
    // The low four bits become 0xa with a fraction and 0xb without one.
    ppll_dpio_rmw(dev, dp, CHV_PLL_DW(ch, 9), ~0xfu, 0xa | (m2_frac ? 0 : 1));

    u32 loop_filter, count;
    // The exact match has to come first, or 5400000 would fall into the range below it. As
    // examples, 6300000 takes the high filter with count 8, and 6500000 the same filter with count
    // 0.
    if (vco == 5400000) {
        loop_filter = CHV_LOOP_FILTER_5400;
        count = 9;
    } else if (vco <= 6200000) {
        loop_filter = CHV_LOOP_FILTER_6200;
        count = 9;
    } else if (vco <= 6480000) {
        loop_filter = CHV_LOOP_FILTER_HIGH;
        count = 8;
    } else {
        loop_filter = CHV_LOOP_FILTER_HIGH;
        count = 0;
    }
    vlv_dpio_reg_write(dev, dp, CHV_PLL_DW(ch, 6), loop_filter);
    ppll_dpio_rmw(dev, dp, CHV_PLL_DW(ch, 8), ~0x3ffu, count);
    // Comes last, so the recalibration request follows the new dividers and filter. The other bits
    // of the word are kept.
    ppll_dpio_rmw(dev, dp, CHV_CMN_CLOCK_ENABLES(ch), ~0u, CHV_CMN_RECALIBRATE);
    vlv_iosf_sb_release(dev, ppll_dpio_units);
}

void chv_pll_enable(intel_crtc* crtc, const crtc_state* state)
{
    vyra_device* dev = crtc_device(crtc);
    const device_info_record& info = *INTEL_INFO(dev);
    const pipe p = crtc->pipe;
    const u32 ch = ppll_chv_channel(p);
    const u32 d = state->dpll_hw_state.dpll;
    const u32 md = state->dpll_hw_state.dpll_md;

    intel_assert_transcoder_state(dev, state->cpu_transcoder, false);
    intel_assert_panel_regs_unlocked(dev, p);
    if (d & DPLL_VCO_ENABLE) {
        vlv_iosf_sb_acquire(dev, ppll_dpio_units);
        // The 10-bit clock is switched on before the PLL starts, and the sideband is released
        // before the wait and the MMIO writes.
        ppll_dpio_rmw(dev, static_cast<u32>(p), CHV_CMN_CLOCK_ENABLES(ch), ~0u, CHV_CMN_CLOCK_10BIT);
        vlv_iosf_sb_release(dev, ppll_dpio_units);
        udelay_us(1);
        intel_de_write(dev, DPLL(info, p), d);
        if (intel_de_wait_for_set(dev, DPLL(info, p), DPLL_LOCK_VLV, ppll_lock_timeout_ms))
            ppll_lock_error(dev, "[drm] *ERROR* PLL %d failed to lock\n", p);
    }
    if (p != PIPE_A) {
        // Pipes B and C share pipe B's DPLL_MD; the chicken bit routes it.
        intel_de_write(dev, CHV_DPLL_CHICKEN, CHV_DPLL_MD_ROUTE(static_cast<u32>(p)));
        intel_de_write(dev, DPLL_MD(info, PIPE_B), md);
        // Takes the route away again, so it applies to the single DPLL_MD write above. The route
        // bit is 18 for pipe B and 29 for pipe C.
        intel_de_write(dev, CHV_DPLL_CHICKEN, 0);
        // Both pipes go through one register, so each pipe's own value is remembered here.
        dev->chv_pipe_dpll_md[p] = md;
        // Checks pipe B's PLL even when pipe C is being enabled: its VGA mode must stay off. The
        // idle word keeps that bit set while the PLL is stopped.
        vyra_warn_on(dev, (intel_de_read(dev, DPLL(info, PIPE_B)) & DPLL_VGA_MODE_DIS) == 0,
                     "drm_WARN_ON((intel_de_read(dev_priv, ((const vyra_reg_t){ .reg = ((((const u32 []){ "
                     "(((&(dev_priv)->__info)->display_mmio_offset) + 0x6014), "
                     "(((&(dev_priv)->__info)->display_mmio_offset) + 0x6018), "
                     "(((&(dev_priv)->__info)->display_mmio_offset) + 0x6030) })[(PIPE_B)])) })) & (1 << 28)) "
                     "== 0)");
    } else {
        intel_de_write(dev, DPLL_MD(info, PIPE_A), md);
        intel_de_posting_read(dev, DPLL_MD(info, PIPE_A));
    }
}

// The cast relies on pipes and transcoders sharing their numbering. The idle word stops the VCO
// but leaves the reference clock on.
void vlv_pll_disable(vyra_device* dev, pipe p)
{
    const device_info_record& info = *INTEL_INFO(dev);
    intel_assert_transcoder_state(dev, static_cast<transcoder>(p), false);
    intel_de_write(dev, DPLL(info, p), ppll_idle_word_of(p));
    intel_de_posting_read(dev, DPLL(info, p));
}

void chv_pll_disable(vyra_device* dev, pipe p)
{
    const device_info_record& info = *INTEL_INFO(dev);
    const u32 ch = ppll_chv_channel(p);
    intel_assert_transcoder_state(dev, static_cast<transcoder>(p), false);
    intel_de_write(dev, DPLL(info, p), ppll_idle_word_of(p));
    intel_de_posting_read(dev, DPLL(info, p));
    vlv_iosf_sb_acquire(dev, ppll_dpio_units);
    // Undoes chv_pll_enable in reverse order: the 10-bit clock goes off only after the PLL has
    // been stopped.
    ppll_dpio_rmw(dev, static_cast<u32>(p), CHV_CMN_CLOCK_ENABLES(ch), ~CHV_CMN_CLOCK_10BIT, 0);
    vlv_iosf_sb_release(dev, ppll_dpio_units);
}

// Runs a pipe's PLL without a mode set by building a temporary state and passing it through the
// normal prepare and enable. Pair it with vlv_pll_force_off. dividers must not be null; a missing
// pipe gives -ENODEV and a failed allocation -ENOMEM. A PLL that fails to lock is logged, yet 0 is
// returned.
int vlv_pll_force_on(vyra_device* dev, pipe p, const dpll_dividers* dividers)
{
    vyra_warn_on(dev, !(INTEL_INFO(dev)->pipe_mask & (1u << p)),
                 "drm_WARN_ON(!((&(dev_priv)->__info)->pipe_mask & ((((1UL))) << (pipe))))");
    // The warning above does not stop the call; this range check and the null test do.
    intel_crtc* crtc = p >= PIPE_A && p < VYRA_MAX_PIPES ? intel_crtc_for_pipe(dev, p) : nullptr;
    if (!crtc)
        return -ENODEV;
    crtc_state* state = crtc_state_new(crtc);
    if (!state)
        return -ENOMEM;
    bool chv = IS_PLATFORM(dev, INTEL_CHERRYVIEW);
    state->cpu_transcoder = static_cast<transcoder>(p);
    state->pixel_multiplier = 1;
    state->dpll = *dividers;
    // VALLEYVIEW pipe A gets 0xf0002000 and CHERRYVIEW pipe B 0xb0006000. The VCO bit must be set,
    // or prepare would return before loading the dividers.
    state->dpll_hw_state.dpll = ppll_idle_word_of(p) | DPLL_VCO_ENABLE | (chv ? 0 : DPLL_EXT_BUFFER_ENABLE_VLV);
    state->dpll_hw_state.dpll_md = 0;
    if (chv) {
        chv_pll_prepare(crtc, state);
        chv_pll_enable(crtc, state);
    } else {
        vlv_pll_prepare(crtc, state);
        vlv_pll_enable(crtc, state);
    }
    // The state served only to carry the register words and is released here, whether or not the
    // PLL locked.
    kfree(state);
    return 0;
}

void vlv_pll_force_off(vyra_device* dev, pipe p)
{
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        chv_pll_disable(dev, p);
    else
        vlv_pll_disable(dev, p);
}

// ---------------------------------------------------------------------------
// The PCH PLLs.

namespace {

constexpr u32 ppll_pch_on_wait_us = 150;
// Used after the second enable write and after a disable.
constexpr u32 ppll_pch_settle_us = 200;

u32 ppll_pch_id(vyra_device* dev, const intel_shared_dpll* pll)
{
    return static_cast<u32>(intel_shared_dpll_id_of(dev, pll));
}

// Loads the divider words ahead of pch_dpll_enable, which writes only the control word.
void pch_dpll_prepare(vyra_device* dev, intel_shared_dpll* pll)
{
    const u32 id = ppll_pch_id(dev, pll);
    intel_de_write(dev, PCH_FP0(id), pll->state.hw_state.fp0);
    intel_de_write(dev, PCH_FP1(id), pll->state.hw_state.fp1);
}

void pch_dpll_enable(vyra_device* dev, intel_shared_dpll* pll)
{
    const u32 id = ppll_pch_id(dev, pll);
    INTEL_STATE_WARN(dev, dev->pch_type != PCH_IBEXPEAK && dev->pch_type != PCH_COUGARPOINT,
                     "WARN_ON(!((((dev_priv)->pch_type) == PCH_IBX) || (((dev_priv)->pch_type) == PCH_CPT)))");
    // The PLL runs on the PCH reference outputs, so at least one of bits 12:7 must already be on.
    // A failed check warns but does not stop the enable.
    INTEL_STATE_WARN(dev, !(intel_de_read(dev, PCH_DREF_CONTROL) & DREF_OUTPUTS_MASK),
                     "PCH refclk assertion failure, should be active but is disabled\n");
    intel_de_write(dev, PCH_DPLL(id), pll->state.hw_state.dpll);
    intel_de_posting_read(dev, PCH_DPLL(id));
    udelay_us(ppll_pch_on_wait_us);
    // The pixel multiplier takes effect once the clocks are stable.
    intel_de_write(dev, PCH_DPLL(id), pll->state.hw_state.dpll);
    intel_de_posting_read(dev, PCH_DPLL(id));
    udelay_us(ppll_pch_settle_us);
}

void pch_dpll_disable(vyra_device* dev, intel_shared_dpll* pll)
{
    const u32 id = ppll_pch_id(dev, pll);
    // Zero clears the enable bit together with the rest of the control word; the divider registers
    // keep their values.
    intel_de_write(dev, PCH_DPLL(id), 0);
    intel_de_posting_read(dev, PCH_DPLL(id));
    udelay_us(ppll_pch_settle_us);
}

bool pch_dpll_read_hw(vyra_device* dev, intel_shared_dpll* pll, intel_dpll_hw_state* hw_state)
{
    // Registers are read only if the power domain is already on; the readout never powers it up.
    // When it is off, false is returned and hw_state is left untouched.
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, power_domain::DISPLAY_CORE);
    if (!wakeref)
        return false;
    const u32 id = ppll_pch_id(dev, pll);
    hw_state->dpll = intel_de_read(dev, PCH_DPLL(id));
    hw_state->fp0 = intel_de_read(dev, PCH_FP0(id));
    hw_state->fp1 = intel_de_read(dev, PCH_FP1(id));
    intel_display_power_release(dev, power_domain::DISPLAY_CORE, wakeref);
    // The words are filled in even when the PLL is off; the result tells whether its enable bit is
    // set.
    return hw_state->dpll & DPLL_VCO_ENABLE;
}

}  // namespace

// Initialized by position, so the order must match the members of shared_dpll_ops.
const shared_dpll_ops pch_dpll_ops = {pch_dpll_prepare, pch_dpll_enable, pch_dpll_disable, pch_dpll_read_hw,
                                      nullptr};

// Picks a PLL for the new state without touching hardware. The state's PLL words must be computed
// beforehand, since they are used for the search and for the reference. On false, no reference is
// taken and shared_dpll is left as it was.
bool pch_dpll_get(display_atomic_state* state, intel_crtc* crtc, intel_encoder*)
{
    vyra_device* dev = crtc_device(crtc);
    crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    intel_shared_dpll* pll;
    if (dev->pch_type == PCH_IBEXPEAK) {
        // Each pipe has its own PLL.
        pll = intel_shared_dpll_from_id(dev, static_cast<int>(crtc->pipe));
        if (pll)
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[CRTC:%d:%s] using pre-allocated %s\n",
                             crtc->base.base.id, crtc->base.name, pll->info->name);
    } else {
        // The mask 0x3 limits the search to PLL ids 0 and 1, which the pipes share.
        pll = intel_dpll_find_candidate(state, crtc, &cs->dpll_hw_state, 0x3);
    }
    if (!pll)
        return false;
    // Records the crtc as a user of this PLL in the atomic state, along with the words it needs.
    intel_dpll_state_ref(state, crtc, pll, &cs->dpll_hw_state);
    cs->shared_dpll = pll;
    return true;
}

}  // namespace vmod
