// FDI links between a CPU pipe and its PCH transcoder: the lane and M/N
// configuration with its bandwidth fallback, the per-platform training,
// the switch to normal pixels, the links' PLLs, and HASWELL's automatic
// training towards the PCH's analog port over DDI E.
#include "drivers/gpu/drm/vyra/display/intel_fdi.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_buf_trans.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_core.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_fdi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_link_m_n.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_asserts.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/intel_pch.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/bitops.h>
#include <vantu/errno.h>

namespace vmod {

namespace {

// Settles at check time how many lanes and how many bits per pixel a pipe's link uses, then brings
// that link up and down by register writes. The computed lane count in the CRTC state joins the
// two halves: the PLL and training code programs it into the transmitter or receiver width fields.
// On the manually trained platforms the order is PLLs on, training through the device's hook, then
// normal mode; teardown runs the link off before the PLLs. Training functions return nothing, so a
// link that does not lock shows up only in the log.
constexpr int fdi_max_lanes = 4;
// Six bits for each of three colours, the depth below which the bandwidth fallback does not go.
constexpr int fdi_min_bpp = 18;
// Two bits less for each of the three colours, so 30 falls to 24 and then to 18.
constexpr int fdi_bpp_step = 6;
// Reads of the training result per attempt.
constexpr int fdi_ilk_tries = 5;
constexpr int fdi_ivb_tries = 4;
// Also the divisor that turns an attempt number into an index of the swing table, so the loop
// bound and the index stay in step.
constexpr u32 fdi_tries_per_swing_ivb = 2;

// Swing and emphasis settings of the manual training, in the order tried.
constexpr u32 fdi_snb_swings[] = {0x00000000, 0x0e800000, 0x0e400000, 0x0e000000};

vyra_device* fdi_device(intel_crtc* crtc) { return crtc_device(crtc); }

bool fdi_cpt(const vyra_device* dev) { return dev->pch_type == PCH_COUGARPOINT; }

// The receiver's pattern field: bits 9:8 behind a CougarPoint PCH.
u32 fdi_rx_pattern(const vyra_device* dev, u32 val, u32 pattern)
{
    // The PCH type decides the field and not the CPU platform, because the receiver sits in the
    // PCH while the transmitter sits in the CPU.
    if (fdi_cpt(dev))
        return field_replace(FDI_LINK_TRAIN_CPT, val, pattern);
    return field_replace(FDI_LINK_TRAIN, val, pattern);
}

char fdi_pipe_letter(pipe p) { return pipe_name(p); }

// ---------------------------------------------------------------------------
// Configuration.

// Whether pipe `other`'s state in the commit drives a PCH output with the
// given lane use; adding it to the commit may fail (-EDEADLK and others).
int fdi_other_pipe(display_atomic_state* state, vyra_device* dev, pipe other, crtc_state** out)
{
    *out = nullptr;
    // A pipe the device does not have yields 0 with a null state, which fdi_pipe_uses_pch() then
    // counts as not using the links.
    if (vyra_warn_on(dev, !(INTEL_INFO(dev)->pipe_mask & (1u << other)),
                     "drm_WARN_ON(!((&(dev_priv)->__info)->pipe_mask & ((((1UL))) << (pipe))))"))
        return 0;
    // Takes the other pipe into this commit, so its lane use cannot change underneath the check.
    // An error must reach the caller unchanged, since -EDEADLK asks for a lock backoff.
    crtc_state* cs = intel_atomic_crtc_state_get(state, intel_crtc_for_pipe(dev, other));
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    *out = cs;
    return 0;
}

// Accepts null, so the result of fdi_other_pipe() can be passed straight in. A disabled pipe, or
// one without a PCH encoder, holds no lanes.
bool fdi_pipe_uses_pch(const crtc_state* cs) { return cs && cs->hw.enable && cs->has_pch_encoder; }

// Whether the lanes fit the pipe's share of the links.
int fdi_check_lanes(vyra_device* dev, pipe p, crtc_state* cs)
{
    display_atomic_state* state = to_display_atomic_state(cs->uapi.owner_state);
    const int lanes = cs->fdi_lanes;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "checking fdi config on pipe %c, lanes %i\n", fdi_pipe_letter(p),
                     lanes);
    if (lanes > fdi_max_lanes) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "invalid fdi lane config on pipe %c: %i lanes\n",
                         fdi_pipe_letter(p), lanes);
        return -EINVAL;
    }
    // These platforms have a limit of two lanes and share none between pipes, so the answer is
    // final here.
    if (IS_PLATFORM(dev, INTEL_HASWELL) || IS_PLATFORM(dev, INTEL_BROADWELL)) {
        if (lanes > 2) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "only 2 lanes on haswell, required: %i lanes\n", lanes);
            return -EINVAL;
        }
        return 0;
    }
    // Lanes are shared only between pipes B and C. A device with two pipes has no C to compete
    // with, and pipe A has its own four lanes.
    if (__arch_hweight32(INTEL_INFO(dev)->pipe_mask) == 2 || p == PIPE_A)
        return 0;

    crtc_state* other = nullptr;
    int ret;
    if (p == PIPE_B) {
        // More than two lanes take pipe C's.
        if (lanes <= 2)
            return 0;
        ret = fdi_other_pipe(state, dev, PIPE_C, &other);
        if (ret)
            return ret;
        // For example, B asking for 4 lanes is refused if C drives a PCH output with even 1 lane,
        // while B asking for 2 never reaches this test.
        if (fdi_pipe_uses_pch(other) && other->fdi_lanes > 0) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "invalid shared fdi lane config on pipe %c: %i lanes\n",
                             fdi_pipe_letter(p), lanes);
            return -EINVAL;
        }
        return 0;
    }
    if (p == PIPE_C) {
        if (lanes > 2) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "only 2 lanes on pipe %c: required %i lanes\n",
                             fdi_pipe_letter(p), lanes);
            return -EINVAL;
        }
        ret = fdi_other_pipe(state, dev, PIPE_B, &other);
        if (ret)
            return ret;
        // The mirror of pipe B's rule: C may have its one or two lanes only while B keeps to two.
        // With B at 3 or 4, C is refused whatever its own count.
        if (fdi_pipe_uses_pch(other) && other->fdi_lanes > 2) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "fdi link B uses too many lanes to enable link C\n");
            return -EINVAL;
        }
        return 0;
    }
    // A and two-pipe devices have returned already, so just B and C may come this far.
    BUG();
    return -EINVAL;
}

// ---------------------------------------------------------------------------
// Training.

void fdi_unmask_training(vyra_device* dev, pipe p)
{
    intel_de_rmw(dev, FDI_RX_IMR(p), FDI_RX_SYMBOL_LOCK | FDI_RX_BIT_LOCK, 0);
    // The read pushes the write out to the device, so that the delay counts from the moment the
    // register changed. The same pairing recurs before most delays here.
    intel_de_posting_read(dev, FDI_RX_IMR(p));
    udelay_us(150);
}

// Polls the receiver's result for `bit` up to `tries` times, `gap_us`
// apart; a hit is cleared.
bool fdi_poll_result(vyra_device* dev, pipe p, u32 bit, int tries, u32 gap_us)
{
    for (int i = 0; i < tries; i++) {
        u32 iir = intel_de_read(dev, FDI_RX_IIR(p));
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FDI_RX_IIR 0x%x\n", iir);
        if (iir & bit) {
            // Writing a one clears a bit of this register, so every other event seen in the same
            // read is cleared along with the wanted one.
            intel_de_write(dev, FDI_RX_IIR(p), iir | bit);
            return true;
        }
        // The wait follows each miss, the last one included. A gap of zero makes the reads run
        // back to back.
        if (gap_us)
            udelay_us(gap_us);
    }
    return false;
}

// Trains in two steps: pattern 1 until the receiver reports bit lock, then pattern 2 until it
// reports symbol lock. A step that fails is logged and the sequence goes on.
void ilk_fdi_train(intel_crtc* crtc, const crtc_state* cs)
{
    vyra_device* dev = fdi_device(crtc);
    const pipe p = crtc->pipe;
    const fdi_reg tx = FDI_TX_CTL(p), rx = FDI_RX_CTL(p);

    // The CPU transcoder must already be running, since it feeds the link being trained.
    intel_assert_transcoder_state(dev, cs->cpu_transcoder, true);
    fdi_unmask_training(dev, p);

    u32 val = intel_de_read(dev, tx);
    // The width field holds the lane count minus one, so 4 lanes are written as 3. A count of 0
    // would wrap, so training needs at least one lane.
    val = field_replace(FDI_DP_PORT_WIDTH, val, static_cast<u32>(cs->fdi_lanes - 1));
    val = field_replace(FDI_LINK_TRAIN, val, FDI_LINK_TRAIN_PATTERN_1);
    intel_de_write(dev, tx, val | FDI_TX_ENABLE);
    val = field_replace(FDI_LINK_TRAIN, intel_de_read(dev, rx), FDI_LINK_TRAIN_PATTERN_1);
    intel_de_write(dev, rx, val | FDI_RX_ENABLE);
    intel_de_posting_read(dev, rx);
    udelay_us(150);

    // The receiver's clock pointers follow the newly enabled link.
    intel_de_write(dev, FDI_RX_CHICKEN(p), FDI_RX_PHASE_SYNC_POINTER_OVR);
    // The override bit is written alone first and the enable bit added by a second write, so the
    // override is in place before the pointer is enabled.
    intel_de_write(dev, FDI_RX_CHICKEN(p), FDI_RX_PHASE_SYNC_POINTER_OVR | FDI_RX_PHASE_SYNC_POINTER_EN);

    if (fdi_poll_result(dev, p, FDI_RX_BIT_LOCK, fdi_ilk_tries, 0))
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FDI train 1 done.\n");
    else
        drm_error_print("FDI train 1 fail!\n");

    // Both ends have to change pattern together; symbol lock is looked for only after the delay
    // that follows.
    intel_de_rmw_field(dev, tx, FDI_LINK_TRAIN, FDI_LINK_TRAIN_PATTERN_2);
    intel_de_rmw_field(dev, rx, FDI_LINK_TRAIN, FDI_LINK_TRAIN_PATTERN_2);
    intel_de_posting_read(dev, rx);
    udelay_us(150);

    if (fdi_poll_result(dev, p, FDI_RX_SYMBOL_LOCK, fdi_ilk_tries, 0))
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FDI train 2 done.\n");
    else
        drm_error_print("FDI train 2 fail!\n");
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FDI train done\n");
}

// One SANDYBRIDGE pattern: each swing setting in turn, 500 us to settle,
// then up to five reads 50 us apart.
bool snb_fdi_train_pattern(vyra_device* dev, pipe p, u32 bit)
{
    for (u32 swing : fdi_snb_swings) {
        // The table holds values in register position, so the field is extracted first and the
        // helper shifts it back into place.
        intel_de_rmw_field(dev, FDI_TX_CTL(p), FDI_LINK_TRAIN_VOL_EMP, field_get(FDI_LINK_TRAIN_VOL_EMP, swing));
        intel_de_posting_read(dev, FDI_TX_CTL(p));
        udelay_us(500);
        if (fdi_poll_result(dev, p, bit, fdi_ilk_tries, 50))
            return true;
    }
    return false;
}

// Follows the same two patterns as ilk_fdi_train(), but searches through the swing settings for
// each pattern. The receiver's pattern goes through fdi_rx_pattern() because this CPU's receiver
// field depends on the PCH.
void snb_fdi_train(intel_crtc* crtc, const crtc_state* cs)
{
    vyra_device* dev = fdi_device(crtc);
    const pipe p = crtc->pipe;
    const fdi_reg tx = FDI_TX_CTL(p), rx = FDI_RX_CTL(p);

    fdi_unmask_training(dev, p);

    u32 val = intel_de_read(dev, tx);
    val = field_replace(FDI_DP_PORT_WIDTH, val, static_cast<u32>(cs->fdi_lanes - 1));
    val = field_replace(FDI_LINK_TRAIN, val, FDI_LINK_TRAIN_PATTERN_1);
    val = field_replace(FDI_LINK_TRAIN_VOL_EMP, val, 0);  // 400 mV, 0 dB
    intel_de_write(dev, tx, val | FDI_TX_ENABLE);
    // Set while the receiver is still to be enabled, so it comes up with these values.
    intel_de_write(dev, FDI_RX_MISC(p), FDI_RX_MISC_DEFAULT);
    val = fdi_rx_pattern(dev, intel_de_read(dev, rx), FDI_LINK_TRAIN_PATTERN_1);
    intel_de_write(dev, rx, val | FDI_RX_ENABLE);
    intel_de_posting_read(dev, rx);
    udelay_us(150);

    if (snb_fdi_train_pattern(dev, p, FDI_RX_BIT_LOCK))
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FDI train 1 done.\n");
    else
        drm_error_print("FDI train 1 fail!\n");

    val = field_replace(FDI_LINK_TRAIN, intel_de_read(dev, tx), FDI_LINK_TRAIN_PATTERN_2);
    // The search for pattern 2 starts over from the first swing and does not continue from the one
    // that locked pattern 1.
    intel_de_write(dev, tx, field_replace(FDI_LINK_TRAIN_VOL_EMP, val, 0));
    intel_de_write(dev, rx, fdi_rx_pattern(dev, intel_de_read(dev, rx), FDI_LINK_TRAIN_PATTERN_2));
    intel_de_posting_read(dev, rx);
    udelay_us(150);

    if (snb_fdi_train_pattern(dev, p, FDI_RX_SYMBOL_LOCK))
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FDI train 2 done.\n");
    else
        drm_error_print("FDI train 2 fail!\n");
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FDI train done.\n");
}

// IVYBRIDGE: up to four reads `gap_us` apart; a result that shows only in
// a second read right after still counts. The number of the read that
// found it, or -1.
int ivb_fdi_poll_result(vyra_device* dev, pipe p, u32 bit, u32 gap_us)
{
    for (int i = 0; i < fdi_ivb_tries; i++) {
        u32 iir = intel_de_read(dev, FDI_RX_IIR(p));
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FDI_RX_IIR 0x%x\n", iir);
        // The first read is kept in iir and the second is only tested, which is why the bit is
        // added to the value written back: it gets cleared even when just the second read saw it.
        if ((iir & bit) || (intel_de_read(dev, FDI_RX_IIR(p)) & bit)) {
            intel_de_write(dev, FDI_RX_IIR(p), iir | bit);
            return i;
        }
        udelay_us(gap_us);
    }
    return -1;
}

// One manual attempt at a swing setting: true when both patterns locked.
bool ivb_fdi_train_attempt(vyra_device* dev, pipe p, const crtc_state* cs, u32 j)
{
    const fdi_reg tx = FDI_TX_CTL(p), rx = FDI_RX_CTL(p);
    // Attempts 0 to 7 give levels 0, 0, 1, 1, 2, 2, 3, 3. A larger j would read past the end of
    // the swing table.
    const u32 level = j / fdi_tries_per_swing_ivb;

    // Both ends are switched off first, because a failed attempt returns with the link still
    // enabled and relies on the next one to reset it.
    intel_de_rmw(dev, tx, FDI_TX_ENABLE | FDI_LINK_TRAIN_CTL_IVB.mask, 0);
    intel_de_rmw(dev, rx, FDI_RX_ENABLE | FDI_LINK_TRAIN_CTL_IVB.mask, 0);

    u32 val = intel_de_read(dev, tx);
    val = field_replace(FDI_DP_PORT_WIDTH, val, static_cast<u32>(cs->fdi_lanes - 1));
    val = field_replace(FDI_LINK_TRAIN_VOL_EMP, val, field_get(FDI_LINK_TRAIN_VOL_EMP, fdi_snb_swings[level]));
    val = field_replace(FDI_LINK_TRAIN_CTL_IVB, val, FDI_LINK_TRAIN_PATTERN_1);
    intel_de_write(dev, tx, val | FDI_LINK_TRAIN_IVB_MANUAL | FDI_TX_ENABLE);
    intel_de_write(dev, FDI_RX_MISC(p), FDI_RX_MISC_DEFAULT);
    val = field_replace(FDI_LINK_TRAIN_CPT, intel_de_read(dev, rx), FDI_LINK_TRAIN_PATTERN_1);
    intel_de_write(dev, rx, val | FDI_LINK_TRAIN_IVB_MANUAL | FDI_RX_ENABLE);
    intel_de_posting_read(dev, rx);
    udelay_us(1);

    int hit = ivb_fdi_poll_result(dev, p, FDI_RX_BIT_LOCK, 1);
    // Zero is a hit on the first read, so only a negative value means failure.
    if (hit < 0) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FDI train 1 fail on vswing %d\n", static_cast<int>(level));
        return false;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FDI train 1 done, level %i.\n", hit);

    // Unlike on SANDYBRIDGE, the swing that reached bit lock is kept for pattern 2; one setting
    // has to pass both patterns.
    intel_de_rmw_field(dev, tx, FDI_LINK_TRAIN_CPT, FDI_LINK_TRAIN_PATTERN_2);
    intel_de_rmw_field(dev, rx, FDI_LINK_TRAIN_CPT, FDI_LINK_TRAIN_PATTERN_2);
    intel_de_posting_read(dev, rx);
    udelay_us(2);

    hit = ivb_fdi_poll_result(dev, p, FDI_RX_SYMBOL_LOCK, 2);
    if (hit < 0) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FDI train 2 fail on vswing %d\n", static_cast<int>(level));
        return false;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FDI train 2 done, level %i.\n", hit);
    return true;
}

// Walks the swing table, two attempts per setting, and ends with the first that locks both
// patterns. The closing message is logged in either case; the per-attempt messages tell which
// setting worked.
void ivb_fdi_train_manual(intel_crtc* crtc, const crtc_state* cs)
{
    vyra_device* dev = fdi_device(crtc);
    const pipe p = crtc->pipe;

    fdi_unmask_training(dev, p);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FDI_RX_IIR before link train 0x%x\n",
                     intel_de_read(dev, FDI_RX_IIR(p)));
    // Each swing setting is tried twice.
    for (u32 j = 0; j < fdi_tries_per_swing_ivb * (sizeof(fdi_snb_swings) / sizeof(fdi_snb_swings[0])); j++)
        if (ivb_fdi_train_attempt(dev, p, cs, j))
            break;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FDI train done.\n");
}

// ---------------------------------------------------------------------------
// HASWELL's automatic training over DDI E.

constexpr port fdi_hsw_port = PORT_E;
// The receiver used is always that of pipe A, whichever pipe feeds the port, so the CRTC's pipe is
// not consulted in the training below.
constexpr pipe fdi_hsw_pipe = PIPE_A;
constexpr u32 fdi_hsw_tp_train = DP_TP_CTL_ENABLE | DP_TP_CTL_ENHANCED_FRAME_ENABLE | DP_TP_CTL_FDI_AUTOTRAIN |
                                 DP_TP_CTL_LINK_TRAIN_PAT1;
// Differs from the training value only in the pattern; automatic training stays switched on after
// the link is up.
constexpr u32 fdi_hsw_tp_normal = DP_TP_CTL_ENABLE | DP_TP_CTL_ENHANCED_FRAME_ENABLE | DP_TP_CTL_FDI_AUTOTRAIN |
                                  DP_TP_CTL_LINK_TRAIN_NORMAL;

// Undoes one failed attempt so that the next starts from an idle port.
void hsw_fdi_train_undo(vyra_device* dev, u32 rx)
{
    const fdi_reg rx_ctl = FDI_RX_CTL(fdi_hsw_pipe);
    // The receiver goes off before the port that drives it. Automatic training stays set, and the
    // caller's copy of the value is changed to match afterwards.
    intel_de_write(dev, rx_ctl, (rx & ~FDI_RX_ENABLE) | FDI_RX_AUTO_TRAIN);
    intel_de_posting_read(dev, rx_ctl);
    intel_de_rmw(dev, DDI_BUF_CTL(fdi_hsw_port), DDI_BUF_CTL_ENABLE, 0);
    intel_de_posting_read(dev, DDI_BUF_CTL(fdi_hsw_port));
    intel_de_rmw(dev, DP_TP_CTL(fdi_hsw_port), DP_TP_CTL_ENABLE | DP_TP_CTL_LINK_TRAIN_MASK, 0);
    intel_de_posting_read(dev, DP_TP_CTL(fdi_hsw_port));
    // The buffer takes time to stop after its enable bit is cleared, and the lanes are powered
    // down only once it is idle.
    intel_ddi_wait_buf_idle(dev, fdi_hsw_port);
    // Restores the power-down values that the attempt cleared, so the next attempt starts with the
    // lanes down as the first did.
    intel_de_rmw_field(dev, FDI_RX_MISC(fdi_hsw_pipe), FDI_RX_PWRDN_LANES, FDI_RX_PWRDN_LANES_HSW);
    intel_de_posting_read(dev, FDI_RX_MISC(fdi_hsw_pipe));
}

}  // namespace

// ---------------------------------------------------------------------------

int intel_fdi_config_compute(intel_crtc* crtc, crtc_state* cs)
{
    vyra_device* dev = fdi_device(crtc);
    const pipe p = crtc->pipe;
    // With DDI the link runs at the port clock of this state; otherwise at one frequency held for
    // the whole device.
    const int link_bw = INTEL_INFO(dev)->display.has_ddi ? cs->port_clock : dev->display_core.fdi_pll_freq;
    const int clock = cs->hw.adjusted_mode.crtc_clock;
    bool lowered = false;
    for (;;) {
        // Lanes and M/N both depend on the depth, so each pass recomputes them and the state ends
        // up consistent with the final pipe_bpp.
        cs->fdi_lanes = ilk_required_lane_count(clock, link_bw, cs->pipe_bpp);
        intel_compute_link_m_n_values(static_cast<u32>(cs->pipe_bpp), static_cast<u32>(cs->fdi_lanes),
                                      static_cast<u32>(clock), static_cast<u32>(link_bw), &cs->fdi_m_n, false,
                                      false);
        int ret = fdi_check_lanes(dev, p, cs);
        // A contended neighbour's lock: back off now, even after a lowering.
        if (ret == -EDEADLK)
            return ret;
        // Fewer bits may need fewer lanes. Starting from 24, one refusal gives 18, and a second
        // refusal there ends the loop, so it always terminates.
        if (ret == -EINVAL && cs->pipe_bpp > fdi_min_bpp) {
            cs->pipe_bpp -= fdi_bpp_step;
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "fdi link bw constraint, reducing pipe bpp to %i\n",
                             cs->pipe_bpp);
            cs->bw_constrained = true;
            lowered = true;
            continue;
        }
        if (lowered)
            return INTEL_CONFIG_RETRY;
        return ret;
    }
}

// Platforms other than these three leave the hook as it was. HASWELL's training takes an encoder
// instead of a CRTC and so does not fit the hook.
void intel_fdi_init_hook(vyra_device* dev)
{
    if (IS_PLATFORM(dev, INTEL_IRONLAKE))
        dev->display.fdi_train_link = ilk_fdi_train;
    else if (IS_PLATFORM(dev, INTEL_SANDYBRIDGE))
        dev->display.fdi_train_link = snb_fdi_train;
    else if (IS_PLATFORM(dev, INTEL_IVYBRIDGE))
        dev->display.fdi_train_link = ivb_fdi_train_manual;
}

// To be called after training: it ends the patterns on both sides and turns enhanced framing on at
// both, since transmitter and receiver must agree on it.
void intel_fdi_normal_mode(intel_crtc* crtc)
{
    vyra_device* dev = fdi_device(crtc);
    const pipe p = crtc->pipe;
    const fdi_reg tx = FDI_TX_CTL(p), rx = FDI_RX_CTL(p);
    const bool ivb = IS_PLATFORM(dev, INTEL_IVYBRIDGE);

    u32 val = intel_de_read(dev, tx);
    // The transmitter's field follows the CPU platform, whereas the receiver's follows the PCH.
    val = ivb ? field_replace(FDI_LINK_TRAIN_CPT, val, FDI_LINK_TRAIN_NONE)
              : field_replace(FDI_LINK_TRAIN, val, FDI_LINK_TRAIN_NONE);
    intel_de_write(dev, tx, val | FDI_TX_ENHANCE_FRAME_ENABLE);

    val = fdi_rx_pattern(dev, intel_de_read(dev, rx), FDI_LINK_TRAIN_NONE);
    intel_de_write(dev, rx, val | FDI_RX_ENHANCE_FRAME_ENABLE);
    intel_de_posting_read(dev, rx);
    // Gives the link a millisecond to settle on normal pixels before the error bits are switched
    // on for IVYBRIDGE.
    udelay_us(1000);
    if (ivb)
        intel_de_rmw(dev, rx, 0, FDI_FS_ERRC_ENABLE | FDI_FE_ERRC_ENABLE);
}

// The hardware runs the patterns by itself here, and the driver steps through the port's buffer
// translation entries until the status reports success. The local rx mirrors the receiver's
// control value, without the enable bit, and is the base for each attempt.
void hsw_fdi_train_auto(intel_encoder* encoder, const crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    const fdi_reg rx_ctl = FDI_RX_CTL(fdi_hsw_pipe), rx_misc = FDI_RX_MISC(fdi_hsw_pipe);
    // Stays 0 if the encoder has no table hook; the loop then makes no attempt.
    int n_entries = 0;
    if (encoder->buf_trans_table)
        (void)encoder->buf_trans_table(encoder, cs, &n_entries);
    hsw_ddi_load_buf_trans_table(encoder, cs);

    // Both lanes' power-down values 2 while the receiver comes up.
    intel_de_write(dev, rx_misc, FDI_RX_MISC_HSW);
    u32 rx = dev->display_core.fdi_rx_config_bits | field_prep(FDI_DP_PORT_WIDTH, static_cast<u32>(cs->fdi_lanes - 1)) |
             FDI_RX_ENHANCE_FRAME_ENABLE | FDI_RX_PLL_ENABLE;
    intel_de_write(dev, rx_ctl, rx);
    intel_de_posting_read(dev, rx_ctl);
    udelay_us(220);
    // The receiver moves to this clock only after its PLL has had 220 us to settle.
    rx |= FDI_RX_PCDCLK;
    intel_de_write(dev, rx_ctl, rx);

    // Catches a missing PLL as well as a wrong one, and only warns; the sequence goes on.
    vyra_warn_on(dev, !cs->shared_dpll || cs->shared_dpll->info->id != DPLL_ID_SPLL,
                 "drm_WARN_ON(crtc_state->shared_dpll->info->id != DPLL_ID_SPLL)");
    intel_ddi_encoder_enable_clock(encoder, cs);

    // Each translation entry is tried twice.
    const int tries = 2 * n_entries;
    // Two tries share an entry, so tries 4 and 5 both select entry 2. The order inside is fixed:
    // port first, then receiver, then lane power, and only then the status.
    for (int i = 0; i < tries; i++) {
        intel_de_write(dev, DP_TP_CTL(fdi_hsw_port), fdi_hsw_tp_train);
        u32 buf = DDI_BUF_CTL_ENABLE | field_prep(DDI_BUF_EMP_SEL, static_cast<u32>(i / 2)) |
                  field_prep(DDI_PORT_WIDTH, static_cast<u32>(cs->fdi_lanes - 1));
        intel_de_write(dev, DDI_BUF_CTL(fdi_hsw_port), buf);
        intel_de_posting_read(dev, DDI_BUF_CTL(fdi_hsw_port));
        udelay_us(600);

        intel_de_write(dev, FDI_RX_TUSIZE1(fdi_hsw_pipe), FDI_RX_TU_SIZE_HSW);
        intel_de_write(dev, rx_ctl, rx | FDI_RX_ENABLE | FDI_RX_AUTO_TRAIN);
        intel_de_posting_read(dev, rx_ctl);
        udelay_us(30);

        // The lanes are powered up only now, with the receiver enabled for 30 us; the undo step
        // puts the values back.
        intel_de_rmw(dev, rx_misc, FDI_RX_PWRDN_LANES.mask, 0);
        intel_de_posting_read(dev, rx_misc);
        udelay_us(5);

        if (intel_de_read(dev, DP_TP_STATUS(fdi_hsw_port)) & DP_TP_STATUS_AUTOTRAIN_DONE) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FDI link training done on step %d\n", i);
            break;
        }
        // The last failed attempt is not undone: port and receiver stay enabled and the port still
        // goes to the normal pattern below.
        if (i == tries - 1) {
            drm_error_print("FDI link training failed!\n");
            break;
        }
        hsw_fdi_train_undo(dev, rx);
        // Keeps the copy equal to what hsw_fdi_train_undo() just wrote to the receiver.
        rx = (rx & ~FDI_RX_ENABLE) | FDI_RX_AUTO_TRAIN;
    }
    intel_de_write(dev, DP_TP_CTL(fdi_hsw_port), fdi_hsw_tp_normal);
}

// Starts the receiver's PLL, switches the receiver to its clock and then starts the transmitter's
// PLL, waiting after each step. It has to precede training, which enables the link on top of these
// clocks.
void intel_fdi_pll_on(const crtc_state* cs)
{
    intel_crtc* crtc = crtc_of_state(cs);
    vyra_device* dev = fdi_device(crtc);
    const pipe p = crtc->pipe;
    const fdi_reg tx = FDI_TX_CTL(p), rx = FDI_RX_CTL(p);

    // The receiver must use the same depth as the pipe, so PIPECONF has to be programmed before
    // this call.
    u32 bpc = intel_de_read_field(dev, PIPECONF(*INTEL_INFO(dev), p), PIPECONF_BPC);
    u32 val = intel_de_read(dev, rx);
    val = field_replace(FDI_DP_PORT_WIDTH, val, static_cast<u32>(cs->fdi_lanes - 1));
    val = field_replace(FDI_RX_BPC, val, bpc);
    intel_de_write(dev, rx, val | FDI_RX_PLL_ENABLE);
    intel_de_posting_read(dev, rx);
    udelay_us(200);
    intel_de_rmw(dev, rx, 0, FDI_RX_PCDCLK);
    intel_de_posting_read(dev, rx);
    udelay_us(200);

    // The transmitter's PLL may be running already; then neither the write nor the wait is needed.
    if (!(intel_de_read(dev, tx) & FDI_TX_PLL_ENABLE)) {
        intel_de_rmw(dev, tx, 0, FDI_TX_PLL_ENABLE);
        intel_de_posting_read(dev, tx);
        udelay_us(100);
    }
}

// Needs the link to be off. The receiver leaves the PLL's clock first, so that it is not running
// on a clock that is about to stop.
void intel_fdi_pll_off(intel_crtc* crtc)
{
    vyra_device* dev = fdi_device(crtc);
    const pipe p = crtc->pipe;
    const fdi_reg tx = FDI_TX_CTL(p), rx = FDI_RX_CTL(p);

    intel_de_rmw(dev, rx, FDI_RX_PCDCLK, 0);
    intel_de_rmw(dev, tx, FDI_TX_PLL_ENABLE, 0);
    intel_de_posting_read(dev, tx);
    udelay_us(100);
    intel_de_rmw(dev, rx, FDI_RX_PLL_ENABLE, 0);
    intel_de_posting_read(dev, rx);
    udelay_us(100);
}

// Stops the transmitter and then the receiver, and parks both on pattern 1, the one manual
// training begins with. The PLLs keep running until intel_fdi_pll_off().
void intel_fdi_link_off(intel_crtc* crtc)
{
    vyra_device* dev = fdi_device(crtc);
    const pipe p = crtc->pipe;
    const fdi_reg tx = FDI_TX_CTL(p), rx = FDI_RX_CTL(p);
    // Read once and written with both receiver updates, so the receiver's depth stays equal to the
    // pipe's.
    const u32 bpc = intel_de_read_field(dev, PIPECONF(*INTEL_INFO(dev), p), PIPECONF_BPC);

    intel_de_rmw(dev, tx, FDI_TX_ENABLE, 0);
    intel_de_posting_read(dev, tx);
    u32 val = field_replace(FDI_RX_BPC, intel_de_read(dev, rx), bpc);
    intel_de_write(dev, rx, val & ~FDI_RX_ENABLE);
    intel_de_posting_read(dev, rx);
    udelay_us(100);

    // Drops the enable bit that ilk_fdi_train() sets and keeps the override, so the next training
    // can enable the pointer afresh.
    if (dev->pch_type == PCH_IBEXPEAK)
        intel_de_write(dev, FDI_RX_CHICKEN(p), FDI_RX_PHASE_SYNC_POINTER_OVR);

    intel_de_rmw_field(dev, tx, FDI_LINK_TRAIN, FDI_LINK_TRAIN_PATTERN_1);
    val = fdi_rx_pattern(dev, intel_de_read(dev, rx), FDI_LINK_TRAIN_PATTERN_1);
    intel_de_write(dev, rx, field_replace(FDI_RX_BPC, val, bpc));
    intel_de_posting_read(dev, rx);
    udelay_us(100);
}

}  // namespace vmod
