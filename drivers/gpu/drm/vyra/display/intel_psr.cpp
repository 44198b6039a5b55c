// Panel self-refresh of an eDP output: the port's PSR state, the sink's
// capabilities, the PSR1 and PSR2 rules of a mode, the enable, activate,
// exit and disable sequences, the re-activation work, the interrupts, the
// sink's error checks and the reaction to frontbuffer writes.
#include "drivers/gpu/drm/vyra/display/intel_psr.h"

#include "drivers/gpu/drm/vyra/display/intel_clock_gating_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_cursor_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_sdp.h"
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_asserts.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/display/intel_psr_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_snps_phy.h"
#include "drivers/gpu/drm/vyra/intel_step.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/ktime.h>
#include <vantu/mutex.h>
#include <vantu/workqueue.h>

namespace vmod {

namespace {

// DPCD of PSR (DisplayPort and eDP standards).
constexpr u32 DP_PSR2_SU_X_GRANULARITY = 0x072;  // 16 bits, low byte first
constexpr u32 DP_PSR2_SU_Y_GRANULARITY = 0x074;
constexpr u32 DP_RECEIVER_ALPM_CAP = 0x02e;
constexpr u8 DP_ALPM_CAP = 0x01;
constexpr u32 DP_PSR_EN_CFG = 0x170;
constexpr u8 DP_PSR_ENABLE = 0x01;
constexpr u8 DP_PSR_MAIN_LINK_ACTIVE = 0x02;
constexpr u8 DP_PSR_CRC_VERIFICATION = 0x04;
constexpr u8 DP_PSR_SU_REGION_SCANLINE_CAPTURE = 0x10;
constexpr u8 DP_PSR_IRQ_HPD_WITH_CRC_ERRORS = 0x20;
constexpr u8 DP_PSR_ENABLE_PSR2 = 0x40;
constexpr u32 DP_RECEIVER_ALPM_CONFIG = 0x116;
constexpr u8 DP_ALPM_ENABLE = 0x01;
constexpr u8 DP_ALPM_LOCK_ERROR_IRQ_HPD_ENABLE = 0x02;
constexpr u32 DP_SET_POWER = 0x600;
constexpr u8 DP_SET_POWER_D0 = 0x01;
constexpr u8 DP_PSR_LINK_CRC_ERROR = 0x01;
constexpr u8 DP_PSR_RFB_STORAGE_ERROR = 0x02;
constexpr u8 DP_PSR_VSC_SDP_UNCORRECTABLE_ERROR = 0x04;
constexpr u8 DP_PSR_CAPS_CHANGE = 0x01;
constexpr u8 DP_PSR_SINK_STATE_MASK = 0x07;
constexpr u8 DP_PSR_SINK_INTERNAL_ERROR = 0x07;
constexpr u8 DP_ALPM_LOCK_TIMEOUT_ERROR = 0x01;
constexpr u32 DP_EARLY_SCANLINE_SUPPORT = 0x3f0;
// psr_caps byte 1.
constexpr u8 DP_PSR2_SU_Y_COORDINATE_REQUIRED = 0x10;
constexpr u8 DP_PSR2_SU_GRANULARITY_REQUIRED = 0x20;
constexpr u8 DP_PSR2_WITH_Y_COORD_IS_SUPPORTED = 3;  // psr_caps byte 0
constexpr u8 DP_EDP_SET_POWER_CAP = 0x80;            // edp_caps byte 1
constexpr u8 DP_TPS3_SUPPORTED = 0x40;               // dpcd[DP_MAX_LANE_COUNT]

// debug_flags.
constexpr u32 DEBUG_MODE_MASK = 0x0f;
// Sits just above the mode nibble, so one debugfs-style value carries both: 0x13 is mode 3 with
// the entry and exit interrupts unmasked as well.
constexpr u32 DEBUG_IRQ = 0x10;

// The bits of one interrupt group.
constexpr u32 PSR_IRQ_ENTRY = 1;
// These positions are relative to a group. They are shifted by psr_irq_shift before they are
// compared with an IIR value or put into an IMR.
constexpr u32 PSR_IRQ_EXIT = 2;
constexpr u32 PSR_IRQ_ERROR = 4;

// Upper bound for the hardware to reach idle after an exit. intel_psr_wait_exit spends it with
// psr.lock held, so other users of the lock can be held up for that long.
constexpr u32 PSR_IDLE_TIMEOUT_MS = 2000;
// Shorter bound, used where a miss is tolerable: the re-activation work gives up, and
// intel_psr_wait_for_idle logs the miss and lets the update go on.
constexpr u32 PSR_REARM_TIMEOUT_MS = 50;

#define psr_dbg(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_KMS, __VA_ARGS__)

// intel_psr_init sets source_support on the same path that sets up psr.lock and both work items,
// and intel_psr_read_sink_caps sets sink_support. The entry points test this before they take the
// lock, because a port that failed the init has no lock to take.
bool can_psr(const intel_dp* dp) { return dp->psr.sink_support && dp->psr.source_support; }

// How the code reads the modes: 0 follows the enable_psr parameter, 1 refuses PSR altogether, 3
// refuses PSR2 but leaves PSR1, and 4 permits selective fetch even when its parameter is off. Any
// mode from 2 to 4 overrides enable_psr being 0.
u32 psr_mode(const intel_dp* dp) { return dp->psr.debug_flags & DEBUG_MODE_MASK; }

u8 display_step(vyra_device* dev)
{
    u8 step = RUNTIME_INFO(dev)->step.display_step;
    vyra_warn_on(dev, step == STEP_NONE, "drm_WARN_ON(((&(dev_priv)->__runtime)->step.display_step) == STEP_NONE)");
    return step;
}

// The platform at a display stepping in [from, until).
bool display_step_in(vyra_device* dev, intel_platform p, u8 from, u8 until)
{
    // The platform is tested first, so the stepping is not read, and its warning cannot fire, on
    // platforms the range does not concern.
    if (!IS_PLATFORM(dev, p))
        return false;
    u8 step = display_step(dev);
    return step >= from && step < until;
}

// The PSR1 block of HASWELL sits lower.
u32 hsw_adjust(vyra_device* dev) { return dev->display_core.hsw_psr_mmio_adjust; }

// Where the transcoder's three interrupt bits sit, and in which registers.
u32 psr_irq_shift(vyra_device* dev, transcoder t)
{
    if (DISPLAY_VER(dev) >= 12)
        return 8;
    return t == TRANSCODER_EDP ? 0 : 8 * (static_cast<u32>(t) + 1);
}

psr_irq_reg psr_imr(vyra_device* dev, transcoder t)
{
    return DISPLAY_VER(dev) >= 12 ? TRANS_PSR_IMR(dev->__info, t) : EDP_PSR_IMR;
}

psr_irq_reg psr_iir(vyra_device* dev, transcoder t)
{
    return DISPLAY_VER(dev) >= 12 ? TRANS_PSR_IIR(dev->__info, t) : EDP_PSR_IIR;
}

// The transcoder of the eDP output carries PSR2 registers.
bool transcoder_has_psr2(vyra_device* dev, transcoder t)
{
    // Callers ask this before they read EDP_PSR2_CTL, since a transcoder outside this set has no
    // such register to check.
    if (DISPLAY_VER(dev) >= 12)
        return t == TRANSCODER_A;
    return DISPLAY_VER(dev) >= 9 && t == TRANSCODER_EDP;
}

void intel_psr_irq_mask_setup(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    const u32 shift = psr_irq_shift(dev, dp->psr.transcoder);
    u32 wanted = PSR_IRQ_ERROR;
    if (dp->psr.debug_flags & DEBUG_IRQ)
        wanted |= PSR_IRQ_EXIT | PSR_IRQ_ENTRY;
    const psr_irq_reg imr = psr_imr(dev, dp->psr.transcoder);
    // A set IMR bit masks its interrupt, so the wanted bits go in inverted. With errors only,
    // wanted is 4 and the field becomes 3, which masks entry and exit; with DEBUG_IRQ wanted is 7
    // and the field becomes 0. The read-modify-write keeps the bits of other transcoders that
    // share the register.
    u32 val = intel_de_read(dev, imr);
    val &= ~(7u << shift);
    val |= (~wanted & 7u) << shift;
    intel_de_write(dev, imr, val);
}

// The result is the largest of 6, the VBT's count and the sink's resynchronisation latency plus
// one, capped at 15 so that it fits a four-bit field. A sink with latency 8 and a VBT value of 4
// gives 9. PSR1 and PSR2 both use it, and leaving DC3CO restores it.
int intel_psr_idle_frames(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    int idle = 6;
    if (dev->vbt.psr.idle_frames > idle)
        idle = dev->vbt.psr.idle_frames;
    if (dp->psr.sink_sync_latency + 1 > idle)
        idle = dp->psr.sink_sync_latency + 1;
    if (vyra_warn_on(dev, idle > 0xf, "drm_WARN_ON(idle_frames > 0xf)"))
        idle = 0xf;
    return idle;
}

// The code of a training pattern time for the VBT's wake time.
u32 tp_time_code(int us)
{
    // Times are rounded up to the next step the hardware offers, so the pattern does not last
    // shorter than the VBT asks: 200 us gets the 500 us code, and 501 us gets the 2500 us code.
    if (us == 0)
        return EDP_PSR_TP_TIME_0US;
    if (us <= 100)
        return EDP_PSR_TP_TIME_100US;
    if (us <= 500)
        return EDP_PSR_TP_TIME_500US;
    return EDP_PSR_TP_TIME_2500US;
}

bool source_reaches_hbr2(const intel_dp* dp)
{
    // Looks at the last entry alone, so source_rates has to be in ascending order. Rates are in
    // kHz, where 540000 is HBR2. The count is tested first because an empty list has no last
    // entry.
    return dp->num_source_rates > 0 && dp->source_rates[dp->num_source_rates - 1] >= 540000;
}

void hsw_activate_psr1(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    const transcoder t = dp->psr.transcoder;
    u32 val = field_prep(EDP_PSR_MAX_SLEEP_TIME, 0x1f) |
              field_prep(EDP_PSR_IDLE_FRAMES, static_cast<u32>(intel_psr_idle_frames(dp)));
    if (dp->psr.link_standby)
        val |= EDP_PSR_LINK_STANDBY;
    if (dev->params.psr_safest_params) {
        val |= field_prep(EDP_PSR_TP1_TIME, EDP_PSR_TP_TIME_2500US) |
               field_prep(EDP_PSR_TP2_TP3_TIME, EDP_PSR_TP_TIME_2500US);
    } else {
        val |= field_prep(EDP_PSR_TP1_TIME, tp_time_code(dev->vbt.psr.tp1_wakeup_time_us)) |
               field_prep(EDP_PSR_TP2_TP3_TIME, tp_time_code(dev->vbt.psr.tp2_tp3_wakeup_time_us));
    }
    if (DISPLAY_VER(dev) >= 11)
        val |= field_prep(EDP_PSR_TP4_TIME, EDP_PSR_TP_TIME_0US);
    // Training pattern 3 needs both ends: a source that reaches HBR2, a sink of DPCD revision 1.2
    // or later, and the sink's own TPS3 bit. If one is missing, the bit stays clear and the
    // wake-up does not use TPS3.
    if (source_reaches_hbr2(dp) && dp->dpcd[DP_DPCD_REV] >= 0x12 && (dp->dpcd[DP_MAX_LANE_COUNT] & DP_TPS3_SUPPORTED))
        val |= EDP_PSR_TP1_TP3_SEL;
    if (DISPLAY_VER(dev) >= 8)
        val |= EDP_PSR_CRC_ENABLE;
    const psr_reg ctl = EDP_PSR_CTL(dev->__info, t, hsw_adjust(dev));
    // Everything else in the register is rebuilt from scratch. This one bit is carried over from
    // the current value, because a plain write would drop it.
    val |= intel_de_read(dev, ctl) & EDP_PSR_RESTORE_PSR_ACTIVE_CTX;
    intel_de_write(dev, ctl, val | EDP_PSR_ENABLE);
}

// The stepping A0 to E0 of ALDERLAKE_P codes the wake lines 5..12 out of
// order.
u32 adlp_wake_lines_code(u32 lines)
{
    static constexpr u32 map[] = {2, 1, 0, 3, 6, 5, 4, 7};
    return lines >= 5 && lines <= 12 ? map[lines - 5] : 0;
}

u32 psr2_tp2_time(vyra_device* dev)
{
    // The safest-parameters option takes the longest time whatever the VBT says. A negative VBT
    // time fails the three range tests below and ends at the same 2500 us, as does anything above
    // 500 us.
    if (dev->params.psr_safest_params)
        return field_prep(EDP_PSR2_TP2_TIME, EDP_PSR2_TP2_TIME_2500US);
    const int us = dev->vbt.psr.psr2_tp2_tp3_wakeup_time_us;
    if (us >= 0 && us <= 50)
        return field_prep(EDP_PSR2_TP2_TIME, EDP_PSR2_TP2_TIME_50US);
    if (us >= 0 && us <= 100)
        return field_prep(EDP_PSR2_TP2_TIME, EDP_PSR2_TP2_TIME_100US);
    if (us >= 0 && us <= 500)
        return field_prep(EDP_PSR2_TP2_TIME, EDP_PSR2_TP2_TIME_500US);
    return field_prep(EDP_PSR2_TP2_TIME, EDP_PSR2_TP2_TIME_2500US);
}

void hsw_activate_psr2(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    const transcoder t = dp->psr.transcoder;
    // The enable bit is in the value from the start, so PSR2 begins with the final write to
    // EDP_PSR2_CTL. Manual tracking and the PSR1 register must be programmed before that write.
    u32 val = EDP_PSR2_ENABLE | field_prep(EDP_PSR2_IDLE_FRAMES, static_cast<u32>(intel_psr_idle_frames(dp)));
    if (!IS_PLATFORM(dev, INTEL_ALDERLAKE_P))
        val |= EDP_PSR2_SU_TRACK_ENABLE;
    if (DISPLAY_VER(dev) >= 10 && DISPLAY_VER(dev) <= 12)
        val |= EDP_PSR2_Y_COORDINATE_ENABLE;
    // The field has four bits: a sink that needs 15 frames gets 15, not a
    // carry into the training time.
    const u32 frames_before_su = dp->psr.sink_sync_latency + 1u;
    val |= field_prep(EDP_PSR2_FRAMES_BEFORE_SU, frames_before_su > 15 ? 15 : frames_before_su);
    val |= psr2_tp2_time(dev);

    // Both counts come from psr2_wake_times_fit, which keeps them between 7 and its platform
    // limit. The encodings below subtract in unsigned arithmetic and depend on that range: a count
    // under 5 would wrap on display 12, and one over 8 would wrap on older displays.
    const u32 io = dp->psr.io_wake_lines, fast = dp->psr.fast_wake_lines;
    // The two encodings run in opposite directions. From display 12 on, the code is lines minus 5,
    // so 7 lines give 2 and 12 lines give 7. Before that it is 8 minus lines, so 8 lines give 0
    // and 7 lines give 1.
    if (DISPLAY_VER(dev) >= 12) {
        if (io > 8 || fast > 8)
            val |= EDP_PSR2_BLOCK_COUNT_NUM_3;
        if (display_step_in(dev, INTEL_ALDERLAKE_P, STEP_A0, STEP_E0))
            val |= field_prep(EDP_PSR2_IO_BUFFER_WAKE, adlp_wake_lines_code(io)) |
                   field_prep(EDP_PSR2_FAST_WAKE, adlp_wake_lines_code(fast));
        else
            val |= field_prep(EDP_PSR2_IO_BUFFER_WAKE, io - 5) | field_prep(EDP_PSR2_FAST_WAKE, fast - 5);
    } else {
        val |= field_prep(EDP_PSR2_IO_BUFFER_WAKE, 8 - io) | field_prep(EDP_PSR2_FAST_WAKE_GEN9, 8 - fast);
    }

    // With selective fetch the driver, not the hardware tracking, names the changed area, so
    // manual tracking is switched on. Without it the register is cleared on graphics 12 and later,
    // because an earlier enable may have left the bit set.
    if (dp->psr.sel_fetch_enabled) {
        if (display_step_in(dev, INTEL_TIGERLAKE, STEP_A0, STEP_B0))
            intel_de_rmw(dev, CHICKEN_PAR1_1, 0, DIS_RAM_BYPASS_PSR2_MAN_TRACK);
        intel_de_write(dev, PSR2_MAN_TRK_CTL(dev->__info, t), PSR2_MAN_TRK_CTL_ENABLE);
    } else if (GRAPHICS_VER(dev) >= 12) {
        intel_de_write(dev, PSR2_MAN_TRK_CTL(dev->__info, t), 0);
    }
    // PSR1 and PSR2 never run together.
    intel_de_write(dev, EDP_PSR_CTL(dev->__info, t, hsw_adjust(dev)), 0);
    if (dp->psr.sdp_prior_scanline)
        val |= EDP_PSR2_SU_SDP_SCANLINE;
    intel_de_write(dev, EDP_PSR2_CTL(dev->__info, t), val);
}

void intel_psr_activate(intel_dp* dp)
{
    // Called with psr.lock held, from the enable, from the re-activation work and from resume. It
    // touches the source alone: the sink must have been set up by psr_sink_enable. The checks
    // confirm that neither PSR version is running, since activating twice would mean that
    // psr.active and the hardware disagree.
    vyra_device* dev = dp_to_device(dp);
    const transcoder t = dp->psr.transcoder;
    if (transcoder_has_psr2(dev, t))
        vyra_warn_on(dev, intel_de_read(dev, EDP_PSR2_CTL(dev->__info, t)) & EDP_PSR2_ENABLE,
                     "drm_WARN_ON(intel_de_read(dev_priv, EDP_PSR2_CTL(cpu_transcoder)) & (1 << 31))");
    vyra_warn_on(dev, intel_de_read(dev, EDP_PSR_CTL(dev->__info, t, hsw_adjust(dev))) & EDP_PSR_ENABLE,
                 "drm_WARN_ON(intel_de_read(dev_priv, EDP_PSR_CTL(cpu_transcoder)) & (1 << 31))");
    vyra_warn_on(dev, dp->psr.active, "drm_WARN_ON(intel_dp->psr.active)");
    if (dp->psr.psr2_enabled)
        hsw_activate_psr2(dp);
    else
        hsw_activate_psr1(dp);
    dp->psr.active = true;
}

void intel_psr2_set_idle_frames(intel_dp* dp, u32 idle_frames)
{
    vyra_device* dev = dp_to_device(dp);
    intel_de_rmw_field(dev, EDP_PSR2_CTL(dev->__info, dp->psr.transcoder), EDP_PSR2_IDLE_FRAMES, idle_frames);
}

void tgl_psr2_enable_dc3co(intel_dp* dp)
{
    // No idle frames are asked for while DC3CO is the target, and the count is lowered before the
    // target state changes. tgl_psr2_disable_dc3co undoes the two steps in reverse order.
    intel_psr2_set_idle_frames(dp, 0);
    intel_display_power_set_target_dc_state(dp_to_device(dp), DC_STATE_EN_DC3CO);
}

void tgl_psr2_disable_dc3co(intel_dp* dp)
{
    // The deeper DC states are allowed again first, and then the normal idle frame count returns.
    // Called with psr.lock held, from intel_psr_exit or from the delayed work.
    intel_display_power_set_target_dc_state(dp_to_device(dp), DC_STATE_EN_UPTO_DC6);
    intel_psr2_set_idle_frames(dp, static_cast<u32>(intel_psr_idle_frames(dp)));
}

// Clears the enable bit on the source and leaves the sink configured, so intel_psr_activate can
// start PSR again without a full enable. It does not wait for the hardware to leave PSR; callers
// that need this follow it with intel_psr_wait_exit. Needs psr.lock.
void intel_psr_exit(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    const transcoder t = dp->psr.transcoder;
    // Calling this on an inactive PSR is allowed, and happens when a second frontbuffer write
    // arrives before the first is flushed. Nothing is written then; the registers are only checked
    // against the software state.
    if (!dp->psr.active) {
        u32 val = 0;
        if (transcoder_has_psr2(dev, t))
            val = intel_de_read(dev, EDP_PSR2_CTL(dev->__info, t));
        vyra_warn_on(dev, val & EDP_PSR2_ENABLE, "drm_WARN_ON(val & (1 << 31))");
        val = intel_de_read(dev, EDP_PSR_CTL(dev->__info, t, hsw_adjust(dev)));
        vyra_warn_on(dev, val & EDP_PSR_ENABLE, "drm_WARN_ON(val & (1 << 31))");
        return;
    }
    if (dp->psr.psr2_enabled) {
        if (dp->psr.dc3co_exitline) {
            // The variant that does not wait is needed here: the work takes psr.lock, which the
            // caller holds, so waiting for a running instance would deadlock. An instance that is
            // blocked on the lock merely restores the same normal state again.
            cancel_delayed_work_nowait(&dp->psr.dc3co_work);
            tgl_psr2_disable_dc3co(dp);
        }
        // The value returned is the one from before the change, so the warning fires when the bit
        // was already clear although psr.active said that PSR was running.
        u32 val = intel_de_rmw(dev, EDP_PSR2_CTL(dev->__info, t), EDP_PSR2_ENABLE, 0);
        vyra_warn_on(dev, !(val & EDP_PSR2_ENABLE), "drm_WARN_ON(!(val & (1 << 31)))");
    } else {
        u32 val = intel_de_rmw(dev, EDP_PSR_CTL(dev->__info, t, hsw_adjust(dev)), EDP_PSR_ENABLE, 0);
        vyra_warn_on(dev, !(val & EDP_PSR_ENABLE), "drm_WARN_ON(!(val & (1 << 31)))");
    }
    dp->psr.active = false;
}

// The status register of the running PSR version and its state field.
int psr_wait_status_idle(intel_dp* dp, u32 timeout_ms)
{
    vyra_device* dev = dp_to_device(dp);
    const transcoder t = dp->psr.transcoder;
    // A state field of zero means idle in both registers. The result is nonzero when the timeout
    // passes first. The choice depends on psr2_enabled, which intel_psr_disable_locked leaves
    // unchanged.
    if (dp->psr.psr2_enabled)
        return intel_de_wait_for_register(dev, EDP_PSR2_STATUS(dev->__info, t), EDP_PSR2_STATUS_STATE.mask, 0,
                                          timeout_ms);
    return intel_de_wait_for_register(dev, EDP_PSR_STATUS(dev->__info, t, hsw_adjust(dev)),
                                      EDP_PSR_STATUS_STATE.mask, 0, timeout_ms);
}

void intel_psr_wait_exit(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    // A timeout is logged and nothing more. The caller carries on with its disable or pause,
    // because there is no better state to fall back to.
    if (psr_wait_status_idle(dp, PSR_IDLE_TIMEOUT_MS))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Timed out waiting PSR idle state\n");
}

// The PHY of the output is told whether PSR may power its lanes down.
void psr_phy_power(intel_dp* dp, bool enable)
{
    vyra_device* dev = dp_to_device(dp);
    intel_snps_phy_psr_power_state(dev, intel_phy_of_port(dev, dp_to_dig_port(dp)->encoder.port), enable);
}

void psr_sink_disable(intel_dp* dp)
{
    (void)drm_dp_aux_write_dpcd_byte(&dp->aux, DP_PSR_EN_CFG, 0);
    if (dp->psr.psr2_enabled)
        (void)drm_dp_aux_write_dpcd_byte(&dp->aux, DP_RECEIVER_ALPM_CONFIG, 0);
}

// Does nothing when PSR is not enabled, so error paths may call it repeatedly. The order matters:
// the source stops first, the wait lets it reach idle, and only then do the PHY and the sink lose
// their PSR settings. Turning the sink off earlier could leave it without PSR while the source
// still keeps the link down. Needs psr.lock.
void intel_psr_disable_locked(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    if (!dp->psr.enabled)
        return;
    psr_dbg(dev, "Disabling PSR%s\n", dp->psr.psr2_enabled ? "2" : "1");
    intel_psr_exit(dp);
    intel_psr_wait_exit(dp);
    if (dp->psr.sel_fetch_enabled && display_step_in(dev, INTEL_TIGERLAKE, STEP_A0, STEP_B0))
        intel_de_rmw(dev, CHICKEN_PAR1_1, DIS_RAM_BYPASS_PSR2_MAN_TRACK, 0);
    if (dp->psr.psr2_enabled && display_step_in(dev, INTEL_ALDERLAKE_P, STEP_A0, STEP_B0))
        intel_de_rmw_field(dev, TRANS_SET_CONTEXT_LATENCY(dev->__info, dp->psr.transcoder),
                           TRANS_SET_CONTEXT_LATENCY_VALUE, 0);
    psr_phy_power(dp, false);
    psr_sink_disable(dp);
    dp->psr.enabled = false;
}

void psr_sink_enable(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    u8 cfg;
    // For PSR2 the sink's ALPM, which lets it follow the link's low-power states, is configured
    // before PSR itself is enabled. It is also told to raise a short pulse on a lock error, which
    // intel_psr_short_pulse then reads.
    if (dp->psr.psr2_enabled) {
        (void)drm_dp_aux_write_dpcd_byte(&dp->aux, DP_RECEIVER_ALPM_CONFIG,
                                         DP_ALPM_ENABLE | DP_ALPM_LOCK_ERROR_IRQ_HPD_ENABLE);
        cfg = DP_PSR_ENABLE | DP_PSR_ENABLE_PSR2 | DP_PSR_IRQ_HPD_WITH_CRC_ERRORS;
    } else {
        cfg = DP_PSR_ENABLE;
        // These two bits must match the source: hsw_activate_psr1 sets link standby and CRC under
        // the same conditions. A sink that expected a live main link while the source shut it down
        // would misread the link loss.
        if (dp->psr.link_standby)
            cfg |= DP_PSR_MAIN_LINK_ACTIVE;
        if (DISPLAY_VER(dev) >= 8)
            cfg |= DP_PSR_CRC_VERIFICATION;
    }
    if (dp->psr.sdp_prior_scanline)
        cfg |= DP_PSR_SU_REGION_SCANLINE_CAPTURE;
    (void)drm_dp_aux_write_dpcd_byte(&dp->aux, DP_PSR_EN_CFG, cfg);
    (void)drm_dp_aux_write_dpcd_byte(&dp->aux, DP_SET_POWER, DP_SET_POWER_D0);
}

void psr_source_enable(intel_dp* dp)
{
    // Programs the settings that stay in force for the whole time PSR is enabled. The enable bit
    // is left to intel_psr_activate, so exits and re-activations need not repeat any of this.
    vyra_device* dev = dp_to_device(dp);
    const transcoder t = dp->psr.transcoder;
    if (dp->psr.psr2_enabled && DISPLAY_VER(dev) == 9)
        intel_de_rmw(dev, CHICKEN_TRANS(t), 0, VSC_DATA_SEL_SOFTWARE_CONTROL | PSR2_ADD_VERTICAL_LINE_COUNT);
    u32 mask = EDP_PSR_DEBUG_MASK_EXITS;
    if (DISPLAY_VER(dev) < 11)
        mask |= EDP_PSR_DEBUG_MASK_DISP_REG_WRITE;
    intel_de_write(dev, EDP_PSR_DEBUG(dev->__info, t, hsw_adjust(dev)), mask);
    // Also unmasks the error interrupt again, which intel_psr_irq_handler masks after an AUX
    // error.
    intel_psr_irq_mask_setup(dp);
    if (dp->psr.dc3co_exitline) {
        // The line is replaced inside its field, while the other bits of the register are kept. A
        // zero dc3co_exitline means that DC3CO is not used for this mode, and the register is left
        // as it is.
        const psr_reg exitline = EXITLINE(dev->__info, t);
        u32 val = intel_de_read(dev, exitline) & ~EXITLINE_LINE.mask;
        intel_de_write(dev, exitline, val | field_prep(EXITLINE_LINE, dp->psr.dc3co_exitline) | EXITLINE_ENABLE);
    }
    if (INTEL_INFO(dev)->display.has_psr_hw_tracking && GRAPHICS_VER(dev) >= 12) {
        // Hardware tracking is ignored exactly when selective fetch supplies the damaged area. The
        // bit is cleared in the other case because the previous mode may have set it. The write is
        // skipped when nothing changes.
        u32 old = intel_de_read(dev, CHICKEN_PAR1_1);
        u32 val = dp->psr.sel_fetch_enabled ? old | IGNORE_PSR2_HW_TRACKING : old & ~IGNORE_PSR2_HW_TRACKING;
        if (val != old)
            intel_de_write(dev, CHICKEN_PAR1_1, val);
    }
    if (dp->psr.psr2_enabled && display_step_in(dev, INTEL_ALDERLAKE_P, STEP_A0, STEP_B0)) {
        const psr_reg latency = TRANS_SET_CONTEXT_LATENCY(dev->__info, t);
        if ((intel_de_read(dev, latency) & TRANS_SET_CONTEXT_LATENCY_VALUE.mask) != 1)
            intel_de_rmw_field(dev, latency, TRANS_SET_CONTEXT_LATENCY_VALUE, 1);
    }
}

// An error already pending: the sink is not trusted with PSR.
bool psr_interrupt_error_check(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    const transcoder t = dp->psr.transcoder;
    // Reads IIR, not IMR, so an error latched while the interrupt was masked is seen too. On a hit
    // sink_unreliable is set, which makes intel_psr_compute_config refuse PSR from the next
    // modeset on.
    const u32 val = intel_de_read(dev, psr_iir(dev, t));
    if (!(val & (PSR_IRQ_ERROR << psr_irq_shift(dev, t))))
        return true;
    dp->psr.sink_unreliable = true;
    psr_dbg(dev, "PSR interruption error set, not enabling PSR\n");
    return false;
}

void psr_enable_locked(intel_dp* dp, const crtc_state* cs, const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = dp_to_device(dp);
    vyra_warn_on(dev, dp->psr.enabled, "drm_WARN_ON(intel_dp->psr.enabled)");
    // The state's choices are copied into dp->psr before anything else, since every later helper
    // reads them from there. Even the error check below needs the transcoder to find its register.
    // If that check fails, the copies remain but psr.enabled stays false.
    dp->psr.psr2_enabled = cs->has_psr2;
    dp->psr.pipe = to_intel_crtc(cs->uapi.crtc)->pipe;
    dp->psr.transcoder = cs->cpu_transcoder;
    dp->psr.dc3co_exitline = cs->dc3co_exitline;
    dp->psr.sel_fetch_enabled = cs->enable_psr2_sel_fetch;
    dp->psr.sdp_prior_scanline = cs->sdp_prior_scanline;
    dp->psr.write_busy_bits = 0;
    dp->psr.dc3co_exit_delay = 0;
    const drm_kms_mode* mode = &cs->hw.adjusted_mode;
    const int refresh = drm_mode_refresh_hz(mode);
    // Six frames, with the frame time rounded up: at 60 Hz a frame is 16667 us and the delay
    // 100002 us, before conversion to jiffies. An inactive pipe or a refresh rate of zero keeps
    // the delay at 0 and avoids a division by zero.
    if (cs->hw.active && refresh > 0) {
        const u32 frame_us = (1000000u + static_cast<u32>(refresh) - 1) / static_cast<u32>(refresh);
        dp->psr.dc3co_exit_delay = zuv_us_to_jiffies(6 * frame_us);
    }
    if (!psr_interrupt_error_check(dp))
        return;
    psr_dbg(dev, "Enabling PSR%s\n", dp->psr.psr2_enabled ? "2" : "1");
    // From here the order is fixed. The VSC packet that tells the sink about PSR goes out first,
    // then the PHY and the sink are prepared, then the source. Activation comes last, as the
    // source may enter PSR as soon as its enable bit is set and the sink must already understand
    // it.
    intel_dp_psr_vsc_sdp_fill(dp, cs, conn_state, &dp->psr.vsc_sdp);
    intel_dp_send_vsc_sdp(&dp_to_dig_port(dp)->encoder, cs, &dp->psr.vsc_sdp);
    psr_phy_power(dp, true);
    psr_sink_enable(dp);
    psr_source_enable(dp);
    dp->psr.enabled = true;
    dp->psr.paused = false;
    intel_psr_activate(dp);
}

void intel_psr_force_exit(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    // From display 9 on, the write to this cursor register makes the hardware leave self-refresh
    // by itself. The enable bit and psr.active stay set, so PSR resumes after the idle frames with
    // no software step. Older displays need a real exit, after which the work has to activate PSR
    // again.
    if (DISPLAY_VER(dev) >= 9)
        intel_de_write(dev, CURSURFLIVE(dev->__info, dp->psr.pipe), 0);
    else
        intel_psr_exit(dp);
}

// The PSR-capable DP state of an encoder, or null.
intel_dp* psr_dp_of(drm_kms_encoder* e)
{
    // intel_encoder_dp_output may return null for encoders without a DP output, so both conditions
    // are needed. A non-null result has passed can_psr, so its psr.lock may be taken.
    intel_dp* dp = intel_encoder_dp_output(e);
    return dp && can_psr(dp) ? dp : nullptr;
}

// Calls fn without holding a psr.lock, so fn takes the lock of each port itself. A return inside
// fn ends that port's turn and not the walk.
template <typename Fn>
void for_each_psr_dp(vyra_device* dev, Fn fn)
{
    for (drm_kms_encoder* e : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head))
        if (intel_dp* dp = psr_dp_of(e))
            fn(dp);
}

// Serves two requests through one work item: an AUX error reported by the interrupt handler, and
// the re-activation after a frontbuffer flush. The error comes first, because a port with an error
// must not be armed again.
void intel_psr_work(work_item* work)
{
    intel_dp* dp = container_of(container_of(work, &intel_psr::work), &intel_dp::psr);
    vyra_device* dev = dp_to_device(dp);
    mutex_guard guard(&dp->psr.lock);
    if (!dp->psr.enabled)
        return;
    if (dp->psr.aux_error_seen) {
        // The interrupt handler cannot do this itself: disabling needs the mutex, waits for idle
        // and talks to the sink over AUX, and all of these can sleep.
        intel_psr_disable_locked(dp);
        dp->psr.sink_unreliable = true;
        (void)drm_dp_aux_write_dpcd_byte(&dp->aux, DP_SET_POWER, DP_SET_POWER_D0);
        if (!dp->psr.enabled)
            return;
    }
    // The status may take long to go idle: the lock is let go meanwhile.
    zuv_mutex_release(&dp->psr.lock);
    const int err = psr_wait_status_idle(dp, PSR_REARM_TIMEOUT_MS);
    zuv_mutex_acquire(&dp->psr.lock);
    if (err) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Timed out waiting for PSR Idle for re-enable\n");
        return;
    }
    // Everything is tested again, since another thread may have had the lock during the wait. PSR
    // may have been disabled, a new write may have marked the frontbuffer busy, or someone else
    // may have activated it; in each case activating now would be wrong.
    if (!dp->psr.enabled || dp->psr.write_busy_bits || dp->psr.active)
        return;
    intel_psr_activate(dp);
}

void intel_psr_dc3co_work(work_item* work)
{
    intel_dp* dp = container_of(container_of(to_delayed_work(work), &intel_psr::dc3co_work), &intel_dp::psr);
    mutex_guard guard(&dp->psr.lock);
    // Requeued meanwhile: a later run leaves DC3CO.
    if (work_busy_state(&dp->psr.dc3co_work.work) & WORK_BUSY_PENDING)
        return;
    // Reached once no flip has arrived for dc3co_exit_delay, because every flip requeues the work.
    // The pending test covers a flip that came in while this run was waiting for the lock.
    tgl_psr2_disable_dc3co(dp);
}

void psr_log_exit_events(intel_dp* dp, u32 events)
{
    vyra_device* dev = dp_to_device(dp);
    psr_dbg(dev, "PSR exit events: 0x%x\n", events);
    struct event_name {
        u32 bit;
        const char* text;
        int only;  // 0 both, 1 PSR1 only, 2 PSR2 only
    };
    static constexpr event_name names[] = {
        {17, "\tPSR2 watchdog timer expired\n", 0},
        {16, "\tPSR2 disabled\n", 2},
        {15, "\tSU dirty FIFO underrun\n", 0},
        {14, "\tSU CRC FIFO underrun\n", 0},
        {12, "\tGraphics reset\n", 0},
        {11, "\tPCH interrupt\n", 0},
        {10, "\tMemory up\n", 0},
        {9, "\tFront buffer modification\n", 0},
        {8, "\tPSR watchdog timer expired\n", 0},
        {6, "\tPIPE registers updated\n", 0},
        {5, "\tRegister updated\n", 0},
        {4, "\tHDCP enabled\n", 0},
        {3, "\tKVMR session enabled\n", 0},
        {2, "\tVBI enabled\n", 0},
        {1, "\tLPSP mode exited\n", 0},
        {0, "\tPSR disabled\n", 1},
    };
    // Bits 7 and 13 have no entry, so they show up just in the raw value printed above. Some bits
    // have a meaning in one PSR version alone and are skipped in the other: bit 0 is printed under
    // PSR1 and bit 16 under PSR2.
    for (const event_name& n : names) {
        if (!(events & (1u << n.bit)))
            continue;
        if ((n.only == 1 && dp->psr.psr2_enabled) || (n.only == 2 && !dp->psr.psr2_enabled))
            continue;
        psr_dbg(dev, "%s", n.text);
    }
}

// Setup and wake times in lines of the mode.
int usecs_to_lines(const drm_kms_mode* mode, int us)
{
    // Keeps a mode without timings from dividing by zero.
    if (!mode->crtc_htotal)
        return 1;
    // The pixel clock is in kHz, so lines are us * clock / (1000 * htotal), rounded up so that the
    // time is fully covered. With a clock of 148500 and an htotal of 2200, 42 us gives 6237000 /
    // 2200000, about 2.8, and so 3 lines. The product is formed in 64 bits to avoid overflow.
    const s64 num = static_cast<s64>(us) * mode->crtc_clock;
    const s64 den = 1000ll * mode->crtc_htotal;
    return static_cast<int>((num + den - 1) / den);
}

bool psr2_sel_fetch_config_valid(intel_dp* dp, crtc_state* cs)
{
    vyra_device* dev = dp_to_device(dp);
    // Debug mode 4 stands in for the parameter, so selective fetch can be tried on a running
    // system. The checks after it apply in either case.
    if (!dev->params.enable_psr2_sel_fetch && psr_mode(dp) != 4) {
        psr_dbg(dev, "PSR2 sel fetch not enabled, disabled by parameter\n");
        return false;
    }
    if (cs->uapi.flip_async) {
        psr_dbg(dev, "PSR2 sel fetch not enabled, async flip enabled\n");
        return false;
    }
    if (display_step_in(dev, INTEL_TIGERLAKE, STEP_A0, STEP_C0)) {
        psr_dbg(dev, "PSR2 sel fetch not enabled, missing the implementation of WAs\n");
        return false;
    }
    cs->enable_psr2_sel_fetch = true;
    return true;
}

bool psr2_granularity_check(intel_dp* dp, crtc_state* cs)
{
    vyra_device* dev = dp_to_device(dp);
    const int hdisplay = cs->hw.adjusted_mode.crtc_hdisplay;
    const int vdisplay = cs->hw.adjusted_mode.crtc_vdisplay;
    // A granularity of zero is refused before it can be used as a divisor in the next test.
    if (!dp->psr.su_x_granularity || !dp->psr.su_y_granularity)
        return false;
    if (hdisplay % dp->psr.su_x_granularity || vdisplay % dp->psr.su_y_granularity)
        return false;
    // The hardware tracking works in lines of four.
    if (!cs->enable_psr2_sel_fetch)
        return dp->psr.su_y_granularity == 4;
    // The height of an update region must suit the sink and also be a multiple of four lines
    // outside ALDERLAKE_P. A sink value of 1 or 2 therefore becomes 4, 8 stays 8, and 3 or 6
    // leaves y at 0, which refuses PSR2. The mode's height must divide by the result too.
    u16 y = 0;
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_P))
        y = dp->psr.su_y_granularity;
    else if (dp->psr.su_y_granularity <= 2)
        y = 4;
    else if (dp->psr.su_y_granularity % 4 == 0)
        y = dp->psr.su_y_granularity;
    if (!y || vdisplay % y)
        return false;
    // Stored in the state because it can be coarser than what the sink asked for. The
    // hardware-tracking path returns earlier and leaves this field as it was.
    cs->su_y_granularity = y;
    return true;
}

// The early SDP fits the horizontal blank, or the sink takes it a line
// early.
bool psr2_sdp_fits(intel_dp* dp, crtc_state* cs)
{
    vyra_device* dev = dp_to_device(dp);
    const drm_kms_mode* mode = &cs->hw.adjusted_mode;
    // These are the divisors of the two computations below. A port clock under 1000 is refused
    // because it is divided by 1000 first and would become zero.
    if (mode->crtc_clock <= 0 || cs->lane_count == 0 || cs->port_clock < 1000)
        return false;
    const s64 hblank_ns =
        static_cast<s64>(static_cast<u64>(mode->crtc_hblank_end - mode->crtc_hblank_start) * 1000000ull /
                         static_cast<u64>(mode->crtc_clock));
    // Both times are in nanoseconds. With 4 lanes at 540000 kHz the packet needs 18 * 1000 / 540 =
    // 33 ns. A blank of 160 pixels at 533250 kHz lasts 300 ns, which leaves 267 ns, more than the
    // 100 ns margin, so it fits.
    const s64 req_ns = (72 / cs->lane_count) * 1000 / (cs->port_clock / 1000);
    if (hblank_ns - req_ns > 100)
        return true;
    // The blank is too short, so the packet has to go out one scanline earlier. That takes display
    // 13 or later and a sink whose eDP revision code is at least 5.
    if (DISPLAY_VER(dev) < 13 || dp->edp_caps[0] <= 4)
        return false;
    cs->sdp_prior_scanline = true;
    if (dp->edp_caps[0] > 5)
        return true;
    // At revision code 5 the sink reports what it takes: 1 accepts the early line, and 2 permits
    // PSR2 without it, so the flag is taken back. 0 and 3 refuse PSR2, and the flag is cleared so
    // that it does not survive the refusal.
    switch (dp->early_scanline_support & 3) {
    case 1:
        return true;
    case 2:
        cs->sdp_prior_scanline = false;
        return true;
    case 0:
        cs->sdp_prior_scanline = false;
        return false;
    default:
        VYRA_MISSING_CASE("early_scanline_support", dp->early_scanline_support & 3);
        cs->sdp_prior_scanline = false;
        return false;
    }
}

bool psr2_wake_times_fit(intel_dp* dp, crtc_state* cs)
{
    vyra_device* dev = dp_to_device(dp);
    const drm_kms_mode* mode = &cs->hw.adjusted_mode;
    int io_us = 50, fast_us = 32, max_lines = 8;
    if (DISPLAY_VER(dev) >= 12) {
        io_us = 42;
        fast_us = 45;
        max_lines = 12;
    }
    // Fast modes fail here, because the same time spans more lines. With a clock of 1185600 and an
    // htotal of 4000, 42 us is 12.4 lines, rounded up to 13, which is over the limit of 12 and
    // rules PSR2 out.
    int io = usecs_to_lines(mode, io_us), fast = usecs_to_lines(mode, fast_us);
    if (io > max_lines || fast > max_lines)
        return false;
    if (dev->params.psr_safest_params)
        io = fast = max_lines;
    // Seven lines is the floor even when the mode needs fewer. The results go into dp->psr and not
    // into the state, and hsw_activate_psr2 reads them from there when it builds its register
    // value.
    dp->psr.io_wake_lines = static_cast<u8>(io < 7 ? 7 : io);
    dp->psr.fast_wake_lines = static_cast<u8>(fast < 7 ? 7 : fast);
    return true;
}

// Decides on PSR2 alone: a false result leaves PSR1 in place, since intel_psr_compute_config has
// already set has_psr. The order of the later checks matters, because the choice of selective
// fetch sets which limits apply after it.
bool psr2_config_valid(intel_dp* dp, crtc_state* cs)
{
    vyra_device* dev = dp_to_device(dp);
    const int hdisplay = cs->hw.adjusted_mode.crtc_hdisplay;
    const int vdisplay = cs->hw.adjusted_mode.crtc_vdisplay;
    const u32 mode = psr_mode(dp);

    if (!dp->psr.sink_psr2_support)
        return false;
    if (IS_PLATFORM(dev, INTEL_JASPERLAKE) || IS_PLATFORM(dev, INTEL_ELKHARTLAKE)) {
        psr_dbg(dev, "PSR2 not supported by phy\n");
        return false;
    }
    if (IS_PLATFORM(dev, INTEL_ROCKETLAKE) || IS_PLATFORM(dev, INTEL_ALDERLAKE_S) || IS_PLATFORM(dev, INTEL_DG2)) {
        psr_dbg(dev, "PSR2 is defeatured for this platform\n");
        return false;
    }
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_P)) {
        psr_dbg(dev, "PSR2 is missing the implementation of workarounds\n");
        return false;
    }
    if (DISPLAY_VER(dev) < 9 || !transcoder_has_psr2(dev, cs->cpu_transcoder)) {
        psr_dbg(dev, "PSR2 not supported in transcoder %s\n", transcoder_name(cs->cpu_transcoder));
        return false;
    }
    if (mode == 1 || mode == 3) {
        psr_dbg(dev, "PSR2 disabled by flag\n");
        return false;
    }
    if (cs->dsc.compression_enable) {
        psr_dbg(dev, "PSR2 cannot be enabled since DSC is enabled\n");
        return false;
    }
    if (cs->crc_capture) {
        psr_dbg(dev, "PSR2 not enabled because it would inhibit pipe CRC calculation\n");
        return false;
    }
    const int max_bpp = DISPLAY_VER(dev) >= 12 ? 30 : 24;
    if (cs->pipe_bpp > max_bpp) {
        psr_dbg(dev, "PSR2 not enabled, pipe bpp %d > max supported %d\n", cs->pipe_bpp, max_bpp);
        return false;
    }
    if (!psr2_sdp_fits(dp, cs)) {
        psr_dbg(dev, "PSR2 not enabled, PSR2 SDP indication do not fit in hblank\n");
        return false;
    }
    if (!psr2_wake_times_fit(dp, cs)) {
        psr_dbg(dev, "PSR2 not enabled, Unable to use long enough wake times\n");
        return false;
    }
    // Selective fetch is tried first, and hardware tracking is the fallback. When it is chosen,
    // enable_psr2_sel_fetch is set in the state, which skips the resolution limit below and
    // changes the granularity rule.
    const bool sel_fetch = GRAPHICS_VER(dev) >= 12 && psr2_sel_fetch_config_valid(dp, cs);
    if (!sel_fetch && !INTEL_INFO(dev)->display.has_psr_hw_tracking) {
        psr_dbg(dev, "PSR2 not enabled, selective fetch not valid and no HW tracking available\n");
        return false;
    }
    if (!cs->enable_psr2_sel_fetch && display_step_in(dev, INTEL_TIGERLAKE, STEP_A0, STEP_C0)) {
        psr_dbg(dev, "PSR2 HW tracking is not supported this Display stepping\n");
        return false;
    }
    if (!psr2_granularity_check(dp, cs)) {
        psr_dbg(dev, "PSR2 not enabled, SU granularity not compatible\n");
        // Selective fetch belongs to PSR2, so the flag must not stay set when PSR2 is refused.
        // intel_psr_update compares it with the running state and psr_enable_locked copies it.
        cs->enable_psr2_sel_fetch = false;
        return false;
    }
    if (!cs->enable_psr2_sel_fetch) {
        // These limits belong to the hardware tracking, so selective fetch is not bound by them.
        // Display 12 and later allow 5120x3200, display 9 allows 3640x2304, and the versions
        // between them keep the initial 4096x2304.
        int max_w = 4096, max_h = 2304;
        if (DISPLAY_VER(dev) >= 12) {
            max_w = 5120;
            max_h = 3200;
        } else if (DISPLAY_VER(dev) == 9) {
            max_w = 3640;
            max_h = 2304;
        }
        if (hdisplay > max_w || vdisplay > max_h) {
            psr_dbg(dev, "PSR2 not enabled, resolution %dx%d > max supported %dx%d\n", hdisplay, vdisplay, max_w,
                    max_h);
            return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up, capabilities and configuration.

void intel_psr_init(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    digital_port* dig_port = dp_to_dig_port(dp);
    if (!INTEL_INFO(dev)->display.has_psr)
        return;
    // Before display 12 PSR is tied to port A. An early return leaves source_support unset, so
    // can_psr stays false and the work items and the lock that are set up below are not touched.
    if (DISPLAY_VER(dev) < 12 && dig_port->encoder.port != PORT_A) {
        psr_dbg(dev, "PSR condition failed: Port not supported\n");
        return;
    }
    if (IS_PLATFORM(dev, INTEL_HASWELL))
        dev->display_core.hsw_psr_mmio_adjust = HSW_PSR_MMIO_ADJUST;
    // These two send the wake-up AUX message from PSR registers whose
    // places are not known here: no PSR on them.
    if (IS_PLATFORM(dev, INTEL_HASWELL) || IS_PLATFORM(dev, INTEL_BROADWELL)) {
        psr_dbg(dev, "PSR condition failed: the PSR AUX message registers of this platform are not supported\n");
        return;
    }
    dp->psr.source_support = true;
    // -1 means that the user made no choice. It becomes 0 on displays before 9 and when the VBT
    // does not enable PSR; otherwise it stays -1, which intel_psr_compute_config treats as
    // enabled. The parameter belongs to the device, so this settles it for every port.
    if (dev->params.enable_psr == -1 && (DISPLAY_VER(dev) < 9 || !dev->vbt.psr.enable))
        dev->params.enable_psr = 0;
    if (DISPLAY_VER(dev) <= 11)
        dp->psr.link_standby = dev->vbt.psr.full_link;
    work_item_setup(&dp->psr.work, intel_psr_work);
    delayed_work_setup(&dp->psr.dc3co_work, intel_psr_dc3co_work);
    mutex_setup(&dp->psr.lock, "&intel_dp->psr.lock", nullptr);
}

void intel_psr_read_sink_caps(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    // A failed or short read counts as no PSR support, so leftovers of a partial read are not
    // taken for capabilities.
    if (drm_dp_aux_read_dpcd(&dp->aux, DP_PSR_SUPPORT, dp->psr_caps, sizeof dp->psr_caps) !=
        static_cast<int>(sizeof dp->psr_caps))
        dp->psr_caps[0] = dp->psr_caps[1] = 0;
    if (!dp->psr_caps[0])
        return;
    psr_dbg(dev, "eDP panel supports PSR version %x\n", dp->psr_caps[0]);
    if (dp->sink_identity.quirks & DPCD_QUIRK_PSR_UNSUPPORTED) {
        psr_dbg(dev, "PSR support not currently available for this panel\n");
        return;
    }
    // PSR wakes the sink by writing its power state over AUX, so a panel without that control is
    // refused.
    if (!(dp->edp_caps[1] & DP_EDP_SET_POWER_CAP)) {
        psr_dbg(dev, "Panel lacks power state control, PSR cannot be enabled\n");
        return;
    }
    dp->psr.sink_support = true;
    u8 latency = 0;
    if (drm_dp_aux_read_dpcd_byte(&dp->aux, DP_SYNCHRONIZATION_LATENCY_IN_SINK, &latency) == 1) {
        // Only the low four bits hold the latency. If the read fails, 8 frames are assumed, which
        // intel_psr_idle_frames turns into at least 9 idle frames.
        dp->psr.sink_sync_latency = latency & 0xf;
    } else {
        psr_dbg(dev, "Unable to get sink synchronization latency, assuming 8 frames\n");
        dp->psr.sink_sync_latency = 8;
    }

    if (DISPLAY_VER(dev) >= 9 && dp->psr_caps[0] == DP_PSR2_WITH_Y_COORD_IS_SUPPORTED) {
        u8 alpm = 0;
        // PSR2 needs a sink that both requires the Y coordinate and supports ALPM. A failed ALPM
        // read counts as no support, which leaves the sink with PSR1.
        const bool y_req = dp->psr_caps[1] & DP_PSR2_SU_Y_COORDINATE_REQUIRED;
        const bool alpm_ok = drm_dp_aux_read_dpcd_byte(&dp->aux, DP_RECEIVER_ALPM_CAP, &alpm) == 1 &&
                             (alpm & DP_ALPM_CAP);
        dp->psr.sink_psr2_support = y_req && alpm_ok;
        psr_dbg(dev, "PSR2 %ssupported\n", dp->psr.sink_psr2_support ? "" : "not ");
    }
    if (!dp->psr.sink_psr2_support)
        return;
    dp->psr.sink_colorimetry = intel_dp_sink_has_vsc_colorimetry(dp);
    // Four by four is the default for a sink that states no requirement, and it also remains when
    // one of the reads below fails.
    dp->psr.su_x_granularity = 4;
    dp->psr.su_y_granularity = 4;
    if (dp->psr_caps[1] & DP_PSR2_SU_GRANULARITY_REQUIRED) {
        u8 x[2];
        if (drm_dp_aux_read_dpcd(&dp->aux, DP_PSR2_SU_X_GRANULARITY, x, sizeof x) != static_cast<int>(sizeof x)) {
            psr_dbg(dev, "Unable to read DP_PSR2_SU_X_GRANULARITY\n");
        } else {
            // The width arrives low byte first: the bytes 0x00 and 0x01 give 256. Zero is replaced
            // by 4 here, and a height of zero by 1 below, so a successful read cannot store a zero
            // that psr2_granularity_check would reject.
            const u16 w = static_cast<u16>(x[0] | x[1] << 8);
            dp->psr.su_x_granularity = w ? w : 4;
        }
        u8 y = 0;
        if (drm_dp_aux_read_dpcd_byte(&dp->aux, DP_PSR2_SU_Y_GRANULARITY, &y) != 1)
            psr_dbg(dev, "Unable to read DP_PSR2_SU_Y_GRANULARITY\n");
        else
            dp->psr.su_y_granularity = y ? y : 1;
    }
    u8 early = 0;
    if (drm_dp_aux_read_dpcd_byte(&dp->aux, DP_EARLY_SCANLINE_SUPPORT, &early) == 1)
        dp->early_scanline_support = early;
}

void intel_psr_compute_config(intel_dp* dp, crtc_state* cs)
{
    vyra_device* dev = dp_to_device(dp);
    const drm_kms_mode* mode = &cs->hw.adjusted_mode;
    // Variable refresh and PSR exclude each other, and variable refresh wins. This function only
    // ever sets has_psr, so a return at any of these checks leaves the field as the caller
    // prepared it.
    if (cs->vrr.enable || !can_psr(dp))
        return;
    const u32 dbg_mode = psr_mode(dp);
    if ((dbg_mode == 0 && dev->params.enable_psr == 0) || dbg_mode == 1) {
        psr_dbg(dev, "PSR disabled by flag\n");
        return;
    }
    if (dp->psr.sink_unreliable) {
        psr_dbg(dev, "PSR sink implementation is not reliable\n");
        return;
    }
    if (mode->flags & DRM_MODE_FLAG_INTERLACE) {
        psr_dbg(dev, "PSR condition failed: Interlaced mode enabled\n");
        return;
    }
    const int setup_us = drm_dp_psr_setup_us(dp->psr_caps);
    if (setup_us < 0) {
        psr_dbg(dev, "PSR condition failed: Invalid PSR setup time (0x%02x)\n", dp->psr_caps[1]);
        return;
    }
    // The setup time must end inside the vertical blank with at least one line to spare. For 330
    // us at a clock of 148500 and an htotal of 2200 that is 23 lines, well under the 45 blank
    // lines of a mode with vtotal 1125 and vdisplay 1080.
    if (usecs_to_lines(mode, setup_us) >= mode->crtc_vtotal - mode->crtc_vdisplay) {
        psr_dbg(dev, "PSR condition failed: PSR setup time (%d us) too long\n", setup_us);
        return;
    }
    cs->has_psr = true;
    // has_psr stays true whatever this returns, so a refused PSR2 falls back to PSR1. The VSC
    // packet is needed by both, which is why it is requested for either.
    cs->has_psr2 = psr2_config_valid(dp, cs);
    cs->infoframes.enable |= intel_hdmi_infoframe_type_bit(DP_SDP_VSC);
}

void intel_psr_read_config(intel_encoder* encoder, crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dp* dp = psr_dp_of(&encoder->base);
    if (!dp)
        return;
    mutex_guard guard(&dp->psr.lock);
    if (!dp->psr.enabled)
        return;
    // The control registers change with frontbuffer activity: what PSR
    // runs is known from the state.
    cs->has_psr = true;
    cs->has_psr2 = dp->psr.psr2_enabled;
    cs->infoframes.enable |= intel_hdmi_infoframe_type_bit(DP_SDP_VSC);
    if (!dp->psr.psr2_enabled)
        return;
    // These two settings do not change with frontbuffer activity, so they can be read back from
    // the registers, unlike the enable bits.
    if (GRAPHICS_VER(dev) >= 12)
        cs->enable_psr2_sel_fetch =
            intel_de_read(dev, PSR2_MAN_TRK_CTL(dev->__info, dp->psr.transcoder)) & PSR2_MAN_TRK_CTL_ENABLE;
    if (DISPLAY_VER(dev) >= 12)
        cs->dc3co_exitline = intel_de_read_field(dev, EXITLINE(dev->__info, dp->psr.transcoder), EXITLINE_LINE);
}

int intel_psr_set_debug(intel_dp* dp, u64 value)
{
    vyra_device* dev = dp_to_device(dp);
    // Checked on the full 64-bit value, before it is cut to 32 bits, so stray high bits are
    // refused and not silently dropped.
    if ((value & ~static_cast<u64>(DEBUG_MODE_MASK | DEBUG_IRQ)) || (value & DEBUG_MODE_MASK) > 4) {
        psr_dbg(dev, "Invalid debug mask %llx\n", static_cast<unsigned long long>(value));
        return -EINVAL;
    }
    bool mode_changed;
    {
        mutex_guard guard(&dp->psr.lock);
        const u32 old_mode = psr_mode(dp);
        dp->psr.debug_flags = static_cast<u32>(value);
        // With PSR off, the interrupt choice is merely stored; psr_source_enable applies it at the
        // next enable, when the transcoder is known.
        if (dp->psr.enabled)
            intel_psr_irq_mask_setup(dp);
        mode_changed = old_mode != psr_mode(dp);
    }
    if (!mode_changed)
        return 0;
    // A new mode is applied by a modeset of every eDP pipe.
    return drm_atomic_run_with_backoff(&dev->drm, 0, [&](drm_kms_atomic_state* state) {
        // Held so that the connectors' state pointers stay stable during the walk. Errors are
        // returned to the backoff helper, which repeats the whole function after a lock conflict,
        // so the function must be able to run more than once.
        int err = drm_modeset_take_lock(&dev->drm.mode_config.connection_mutex, state->acquire_ctx);
        if (err)
            return err;
        for (drm_kms_connector* c :
             drm_list_entries(&dev->drm.mode_config.connector_list, &drm_kms_connector::head)) {
            if (c->connector_type != DRM_MODE_CONNECTOR_eDP || !c->state || !c->state->crtc)
                continue;
            drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(state, c->state->crtc);
            if (IS_ERR(cs))
                return static_cast<int>(PTR_ERR(cs));
            // Marks the pipe for a full modeset even though its mode is unchanged. The
            // configuration is then computed again and sees the new debug mode.
            cs->changed |= DRM_CRTC_MODE_CHANGED;
        }
        return drm_atomic_commit_blocking(state);
    });
}

// ---------------------------------------------------------------------------
// Enable, disable and updates.

void intel_psr_enable(intel_dp* dp, const crtc_state* cs, const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = dp_to_device(dp);
    if (!can_psr(dp) || !cs->has_psr)
        return;
    // Refresh-rate switching gives way to PSR in the state computation.
    vyra_warn_on(dev, dev->drrs.dp, "drm_WARN_ON(dev_priv->drrs.dp)");
    mutex_guard guard(&dp->psr.lock);
    psr_enable_locked(dp, cs, conn_state);
}

void intel_psr_disable(intel_dp* dp, const crtc_state* old_state)
{
    vyra_device* dev = dp_to_device(dp);
    // Decided by the old state: a pipe that ran without PSR has nothing to undo.
    if (!old_state->has_psr)
        return;
    if (vyra_warn_on(dev, !can_psr(dp),
                     "drm_WARN_ON(!((intel_dp)->psr.sink_support && (intel_dp)->psr.source_support))"))
        return;
    {
        mutex_guard guard(&dp->psr.lock);
        intel_psr_disable_locked(dp);
    }
    // Waits for running instances, and therefore has to come after the lock is released, because
    // both work functions take it. Once psr.enabled is false, a late run of the re-activation work
    // returns without arming PSR.
    cancel_work_sync(&dp->psr.work);
    cancel_delayed_work_sync(&dp->psr.dc3co_work);
}

void intel_psr_update(intel_dp* dp, const crtc_state* cs, const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = dp_to_device(dp);
    if (!can_psr(dp))
        return;
    mutex_guard guard(&dp->psr.lock);
    // Same PSR version and same selective-fetch choice: the running setup is kept, which avoids a
    // needless exit and AUX traffic on each update.
    if (cs->has_psr == dp->psr.enabled && cs->has_psr2 == dp->psr.psr2_enabled &&
        cs->enable_psr2_sel_fetch == dp->psr.sel_fetch_enabled) {
        // CRC capture needs frames that really are sent, so the hardware is pushed out of
        // self-refresh for this update.
        if (cs->crc_capture && dp->psr.enabled)
            intel_psr_force_exit(dp);
        else if (DISPLAY_VER(dev) <= 8 && dp->psr.enabled && !dp->psr.active && !dp->psr.write_busy_bits)
            queue_work_item(-1, system_wq, &dp->psr.work);
        return;
    }
    // A changed configuration takes a full disable and enable, both under one hold of the lock, so
    // no other lock holder sees the state between them. Switching between PSR1 and PSR2 goes this
    // way.
    if (dp->psr.enabled)
        intel_psr_disable_locked(dp);
    if (cs->has_psr)
        psr_enable_locked(dp, cs, conn_state);
}

void intel_psr_pause(intel_dp* dp)
{
    if (!can_psr(dp))
        return;
    {
        mutex_guard guard(&dp->psr.lock);
        if (!dp->psr.enabled)
            return;
        intel_psr_exit(dp);
        intel_psr_wait_exit(dp);
        // psr.enabled stays true, and the sink and PHY keep their settings, so intel_psr_resume
        // needs just an activation. While the flag is set, intel_psr_frontbuffer_flush does not
        // queue the re-activation work.
        dp->psr.paused = true;
    }
    cancel_work_sync(&dp->psr.work);
    cancel_delayed_work_sync(&dp->psr.dc3co_work);
}

void intel_psr_resume(intel_dp* dp)
{
    if (!can_psr(dp))
        return;
    mutex_guard guard(&dp->psr.lock);
    // Does nothing without a preceding pause that took effect; a pause on a disabled PSR leaves
    // the flag unset. psr_enable_locked clears the flag as well, since a new enable activates PSR
    // by itself.
    if (!dp->psr.paused)
        return;
    dp->psr.paused = false;
    intel_psr_activate(dp);
}

bool intel_psr_enabled(intel_dp* dp)
{
    if (!can_psr(dp))
        return false;
    mutex_guard guard(&dp->psr.lock);
    return dp->psr.enabled;
}

void intel_psr_wait_for_idle(const crtc_state* cs)
{
    if (!cs->has_psr || !cs->uapi.crtc)
        return;
    vyra_device* dev = to_vyra_device(cs->uapi.crtc->dev);
    for (drm_kms_encoder* e : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head)) {
        if (!(cs->uapi.encoder_mask & drm_encoder_mask(e)))
            continue;
        intel_dp* dp = psr_dp_of(e);
        if (!dp)
            continue;
        mutex_guard guard(&dp->psr.lock);
        // Just PSR1 is waited for; under PSR2 the update goes on at once. The wait runs with
        // psr.lock held, so PSR cannot be activated again halfway through it.
        if (!dp->psr.enabled || dp->psr.psr2_enabled)
            continue;
        const psr_reg status = EDP_PSR_STATUS(dev->__info, dp->psr.transcoder, hsw_adjust(dev));
        if (intel_de_wait_for_register(dev, status, EDP_PSR_STATUS_STATE.mask, 0, PSR_REARM_TIMEOUT_MS))
            dev_print_err(&dev->pdev->dev, "[drm] *ERROR* PSR idle timed out 0x%x, atomic update may fail\n",
                          intel_de_read(dev, status));
    }
}

// ---------------------------------------------------------------------------
// Frontbuffer writes.

void intel_psr_frontbuffer_invalidate(vyra_device* dev, u32 frontbuffer_bits, u32 origin)
{
    // Flips go through intel_psr_frontbuffer_flush alone and do not mark the buffer busy, so they
    // cause no exit here.
    if (origin == FB_ORIGIN_FLIP)
        return;
    for_each_psr_dp(dev, [&](intel_dp* dp) {
        mutex_guard guard(&dp->psr.lock);
        if (!dp->psr.enabled)
            return;
        const u32 bits = frontbuffer_bits & intel_frontbuffer_all_mask(dp->psr.pipe);
        // The bits stay set until a flush for the same planes clears them, and while one is set
        // the work does not activate PSR. With two planes being written, the flush of the first
        // leaves the other's bit, and PSR stays off until the second flush.
        dp->psr.write_busy_bits |= bits;
        if (bits)
            intel_psr_exit(dp);
    });
}

void intel_psr_frontbuffer_flush(vyra_device* dev, u32 frontbuffer_bits, u32 origin)
{
    for_each_psr_dp(dev, [&](intel_dp* dp) {
        mutex_guard guard(&dp->psr.lock);
        const u32 pipe_bits = frontbuffer_bits & intel_frontbuffer_all_mask(dp->psr.pipe);
        if (origin == FB_ORIGIN_FLIP) {
            // A flip on an idle PSR2 pipe may drop to DC3CO until the next
            // idle period ends.
            if (!dp->psr.dc3co_exitline || !dp->psr.psr2_enabled || !dp->psr.active || !pipe_bits)
                return;
            tgl_psr2_enable_dc3co(dp);
            // Each flip pushes the deadline back, so a steady stream of flips stays in DC3CO and
            // the work runs after the last one.
            requeue_delayed_work(-1, system_wq, &dp->psr.dc3co_work, dp->psr.dc3co_exit_delay);
            return;
        }
        if (!dp->psr.enabled)
            return;
        // Cleared even while paused, so that a flush during the pause leaves no stale bit to block
        // later activations.
        dp->psr.write_busy_bits &= ~pipe_bits;
        if (dp->psr.paused)
            return;
        // Gets the written content to the panel. Where this leaves psr.active set, the hardware
        // goes back into PSR by itself and the test below queues nothing; otherwise the work arms
        // PSR again once no plane is busy.
        if (pipe_bits)
            intel_psr_force_exit(dp);
        if (!dp->psr.active && !dp->psr.write_busy_bits)
            queue_work_item(-1, system_wq, &dp->psr.work);
    });
}

// ---------------------------------------------------------------------------
// Interrupts and sink errors.

intel_dp* intel_psr_dp_at(vyra_device* dev, int n)
{
    intel_dp* found = nullptr;
    int i = 0;
    for_each_psr_dp(dev, [&](intel_dp* dp) {
        // n counts just the ports that pass can_psr, from 0 in encoder order, so the index can
        // shift when a port's capability changes. The walk cannot stop early, so found guards the
        // first match; the result is null when n is past the end.
        if (!found && i++ == n)
            found = dp;
    });
    return found;
}

transcoder intel_psr_dp_transcoder(const intel_dp* dp) { return dp->psr.transcoder; }

void intel_psr_irq_handler(intel_dp* dp, u32 iir)
{
    // Runs in interrupt context and so does not take psr.lock, which is a sleeping mutex. It
    // records times, logs, and leaves everything that has to sleep to intel_psr_work.
    vyra_device* dev = dp_to_device(dp);
    const transcoder t = dp->psr.transcoder;
    const u32 shift = psr_irq_shift(dev, t);
    const u64 now = zuv_clock_monotonic_ns();
    if (iir & (PSR_IRQ_ENTRY << shift)) {
        dp->psr.last_entry_attempt_ns = now;
        psr_dbg(dev, "[transcoder %s] PSR entry attempt in 2 vblanks\n", transcoder_name(t));
    }
    if (iir & (PSR_IRQ_EXIT << shift)) {
        dp->psr.last_exit_ns = now;
        psr_dbg(dev, "[transcoder %s] PSR exit completed\n", transcoder_name(t));
        if (DISPLAY_VER(dev) >= 9) {
            const psr_reg event = PSR_EVENT(dev->__info, t, hsw_adjust(dev));
            const u32 events = intel_de_read(dev, event);
            // Writing the value back clears the events just read, so the next exit reports its own
            // causes.
            intel_de_write(dev, event, events);
            psr_log_exit_events(dp, events);
        }
    }
    if (iir & (PSR_IRQ_ERROR << shift)) {
        dev_print_warn(&dev->pdev->dev, "[drm] [transcoder %s] PSR aux error\n", transcoder_name(t));
        // Set before the work is queued, so that the work finds the error when it runs and
        // disables PSR where it would otherwise activate it again.
        dp->psr.aux_error_seen = true;
        // Masked until the next enable: the work disables PSR for good.
        intel_de_rmw(dev, psr_imr(dev, t), 0, PSR_IRQ_ERROR << shift);
        queue_work_item(-1, system_wq, &dp->psr.work);
    }
}

void intel_psr_short_pulse(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    if (!can_psr(dp))
        return;
    mutex_guard guard(&dp->psr.lock);
    if (!dp->psr.enabled)
        return;
    u8 status = 0, error = 0;
    // Both registers are needed for the decision below. If either read fails, nothing is changed
    // and the handler stops, leaving PSR as it was.
    if (drm_dp_aux_read_dpcd_byte(&dp->aux, DP_PSR_STATUS, &status) != 1 ||
        drm_dp_aux_read_dpcd_byte(&dp->aux, DP_PSR_ERROR_STATUS, &error) != 1) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Error reading PSR status or error status\n");
        return;
    }
    status &= DP_PSR_SINK_STATE_MASK;
    constexpr u8 known = DP_PSR_LINK_CRC_ERROR | DP_PSR_RFB_STORAGE_ERROR | DP_PSR_VSC_SDP_UNCORRECTABLE_ERROR;
    // PSR is switched off before the errors are logged and acknowledged. sink_unreliable keeps
    // intel_psr_compute_config from choosing PSR again. Errors outside the known three are logged
    // but do not turn PSR off on their own.
    if (status == DP_PSR_SINK_INTERNAL_ERROR || (error & known)) {
        intel_psr_disable_locked(dp);
        dp->psr.sink_unreliable = true;
    }
    if (status == DP_PSR_SINK_INTERNAL_ERROR && !error)
        psr_dbg(dev, "PSR sink internal error, disabling PSR\n");
    if (error & DP_PSR_RFB_STORAGE_ERROR)
        psr_dbg(dev, "PSR RFB storage error, disabling PSR\n");
    if (error & DP_PSR_VSC_SDP_UNCORRECTABLE_ERROR)
        psr_dbg(dev, "PSR VSC SDP uncorrectable error, disabling PSR\n");
    if (error & DP_PSR_LINK_CRC_ERROR)
        psr_dbg(dev, "PSR Link CRC error, disabling PSR\n");
    if (error & ~known)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* PSR_ERROR_STATUS unhandled errors %x\n", error & ~known);
    if (error)
        (void)drm_dp_aux_write_dpcd_byte(&dp->aux, DP_PSR_ERROR_STATUS, error);

    // Still the value of the version that was running, even if the block above has just disabled
    // PSR, so an ALPM error that came with another error is logged and acknowledged too. The
    // second disable then returns at once.
    if (dp->psr.psr2_enabled) {
        u8 alpm = 0;
        if (drm_dp_aux_read_dpcd_byte(&dp->aux, DP_RECEIVER_ALPM_STATUS, &alpm) != 1) {
            dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Error reading ALPM status\n");
        } else if (alpm & DP_ALPM_LOCK_TIMEOUT_ERROR) {
            intel_psr_disable_locked(dp);
            dp->psr.sink_unreliable = true;
            psr_dbg(dev, "ALPM lock timeout error, disabling PSR\n");
            (void)drm_dp_aux_write_dpcd_byte(&dp->aux, DP_RECEIVER_ALPM_STATUS, alpm);
        }
    }
    u8 esi = 0;
    if (drm_dp_aux_read_dpcd_byte(&dp->aux, DP_PSR_ESI, &esi) != 1) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Error reading DP_PSR_ESI\n");
        return;
    }
    // The capabilities read at detection no longer hold, so the configuration built on them is
    // dropped. The event is then acknowledged by writing back the bits that were read.
    if (esi & DP_PSR_CAPS_CHANGE) {
        intel_psr_disable_locked(dp);
        dp->psr.sink_unreliable = true;
        psr_dbg(dev, "Sink PSR capability changed, disabling PSR\n");
        (void)drm_dp_aux_write_dpcd_byte(&dp->aux, DP_PSR_ESI, esi);
    }
}

}  // namespace vmod
