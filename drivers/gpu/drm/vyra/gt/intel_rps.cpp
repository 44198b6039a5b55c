// GPU frequency control (RPS): the platform's limits, the hardware's
// busyness evaluation and its up/down interrupts (or, when every engine
// keeps busy-time statistics, a 1 to 20 ms evaluation timer of our own),
// the waiter boost, the interactive hint, and the idle clock while the GT
// parks. IRONLAKE's own request path is in intel_rps_ilk.cpp.
#include "drivers/gpu/drm/vyra/gt/intel_rps.h"

#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_clock_utils.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_irq.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_irq_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps_ilk.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_sseu.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_slpc.h"
#include "drivers/gpu/drm/vyra/intel_pcode.h"
#include "drivers/gpu/drm/vyra/intel_sideband.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"

#include <drm/drm_print.h>
#include <vantu/bitops.h>
#include <vantu/dma-fence.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/ktime.h>
#include <vantu/math64.h>
#include <vantu/printk.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

// Stands for "hardware frequency not known" in freq_written. intel_rps_restart_at_min stores it so
// that the next write is not skipped as a repeat of the last one.
constexpr u8 FREQ_UNKNOWN = 0xff;
// Factor from the coarser units of the capability register and the pcode reply to 50/3 MHz
// opcodes: three of those make 50 MHz.
constexpr u32 GEN9_FREQ_SCALER = 3;
constexpr u32 EVAL_INTERVAL_MAX_MS = 20;
// One bit per sideband port, as vlv_iosf_sb_acquire expects. Limit discovery reads through several
// of these ports, so it takes them all in one acquisition.
constexpr u32 VLV_SB_PORTS = 1u << VLV_IOSF_SB_PUNIT | 1u << VLV_IOSF_SB_NC | 1u << VLV_IOSF_SB_CCK;
constexpr u32 VLV_C0_SCALE = 25600000;  // C0 counter units (1.28 us) against the CZ clock in kHz
// Events that say "more busy" and "less busy" for the mask we leave open.
constexpr u32 RPS_EVENTS_DOWN = GEN6_PM_RP_DOWN_THRESHOLD | GEN6_PM_RP_DOWN_TIMEOUT | GEN6_PM_RP_UP_EI_EXPIRED;
// GEN6_PM_RP_UP_EI_EXPIRED is in both groups because VALLEYVIEW has only that event enabled and
// judges both directions from it; pm_mask_for has to leave it open at either soft limit.
constexpr u32 RPS_EVENTS_UP = GEN6_PM_RP_UP_THRESHOLD | GEN6_PM_RP_UP_EI_EXPIRED;

// Evaluation intervals and thresholds of each power mode.
struct power_mode_params {
    // Interval lengths in microseconds, and busy thresholds as percentages of them. The C0
    // evaluation and the evaluation timer use the same percentages through power_state.
    u32 up_ei_us;
    u32 down_ei_us;
    u8 up_pct;
    u8 down_pct;
};
// By mode: low power, between, high power.
constexpr power_mode_params power_modes[] = {
    {16000, 32000, 95, 85},
    {13000, 32000, 95, 85},
    {10000, 32000, 95, 85},
};
// intel_rps_apply_power_mode indexes power_modes directly with the mode number, so reordering the
// enum would silently pick the wrong row.
static_assert(RPS_LOW_POWER == 0 && RPS_BETWEEN == 1 && RPS_HIGH_POWER == 2, "the table is in mode order");

// The frequency-change set-up of one platform family at enable: the
// registers it writes and the events it uses.
struct rps_enable_params {
    // The interval and threshold fields are raw register values and go out unconverted, unlike the
    // microseconds of power_mode_params.
    u32 down_timeout;
    u32 up_threshold;
    u32 down_threshold;
    u32 up_ei;
    u32 down_ei;
    u32 rp_control;
    // Becomes enabled_events, the filter that the interrupt handlers, the evaluation work and the
    // mask computation all apply.
    u32 events;
    u32 soc_override;
};
// CHERRYVIEW gets verdict events from the hardware. Its interval, threshold and control values
// hold only until intel_rps_restart_at_min picks the first power mode, which rewrites those
// registers.
constexpr rps_enable_params chv_enable = {1000000, 59400, 245000, 66000, 350000, GEN6_RP_CONTROL_HW_NORMAL,
                                          GEN6_PM_RP_UP_THRESHOLD | GEN6_PM_RP_DOWN_THRESHOLD |
                                              GEN6_PM_RP_DOWN_TIMEOUT,
                                          VLV_TURBO_SOC_OVERRIDE_CHV};
// VALLEYVIEW enables only the interval event and takes the verdict from vlv_c0_events. The power
// mode code skips its registers, so these values stay in force.
constexpr rps_enable_params vlv_enable = {1000000, 59400, 245000, 66000, 350000, VLV_RP_CONTROL,
                                          GEN6_PM_RP_UP_EI_EXPIRED, VLV_TURBO_SOC_OVERRIDE_VLV};

vyra_device* rps_dev(intel_rps_state* rps) { return rps_to_gt(rps)->device; }
const vyra_device* rps_dev(const intel_rps_state* rps) { return rps_to_gt(const_cast<intel_rps_state*>(rps))->device; }
intel_uncore_unit* rps_uncore(intel_rps_state* rps) { return rps_to_gt(rps)->uncore; }

// Flags are read without rps->lock from the timer, the waiter path and the GT transitions, hence
// atomic access. The acquire load pairs with the release in the setters.
bool rps_flag(const intel_rps_state* rps, u32 bit) { return (__atomic_load_n(&rps->flags, __ATOMIC_ACQUIRE) >> bit) & 1; }
void rps_set_flag(intel_rps_state* rps, u32 bit) { __atomic_fetch_or(&rps->flags, 1ul << bit, __ATOMIC_ACQ_REL); }
// Returns the old value of the bit, so when several callers clear a flag exactly one of them sees
// it set.
bool rps_test_and_clear(intel_rps_state* rps, u32 bit)
{
    return (__atomic_fetch_and(&rps->flags, ~(1ul << bit), __ATOMIC_ACQ_REL) >> bit) & 1;
}
void rps_clear_flag(intel_rps_state* rps, u32 bit) { (void)rps_test_and_clear(rps, bit); }

vyra_guc* rps_guc(intel_rps_state* rps) { return &rps_to_gt(rps)->microcontrollers.guc; }
bool rps_uses_slpc(intel_rps_state* rps) { return intel_guc_slpc_is_used(rps_guc(rps)); }

bool is_chv(const vyra_device* dev) { return IS_PLATFORM(dev, INTEL_CHERRYVIEW); }
bool is_vlv(const vyra_device* dev) { return IS_PLATFORM(dev, INTEL_VALLEYVIEW); }
bool is_hsw_bdw(const vyra_device* dev) { return IS_PLATFORM(dev, INTEL_HASWELL) || IS_PLATFORM(dev, INTEL_BROADWELL); }
bool is_gen9_lp(const vyra_device* dev) { return GRAPHICS_VER(dev) == 9 && INTEL_INFO(dev)->is_lp; }
bool is_ilk_mobile(const vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_IRONLAKE) && INTEL_INFO(dev)->is_mobile;
}
// Opcodes of 50/3 MHz.
bool fine_opcodes(const vyra_device* dev)
{
    return (GRAPHICS_VER(dev) == 9 && !INTEL_INFO(dev)->is_lp) || GRAPHICS_VER(dev) >= 11;
}

u8 rps_min(const intel_rps_state* rps) { return rps->soft_min; }
u8 rps_max(const intel_rps_state* rps) { return rps->soft_max; }

// Rounds to nearest, with halves going away from zero, by moving the numerator half a divisor away
// from zero before the truncating division. For opcode 25 in 50/3 MHz units: 1250 / 3 becomes
// (1250 + 1) / 3 = 417. A zero divisor, such as a PLL reference not yet read, gives 0.
int div_round_closest(s64 n, s64 d)
{
    if (d == 0)
        return 0;
    s64 q = (n < 0) == (d < 0) ? s64_div(n + d / 2, d) : s64_div(n - d / 2, d);
    return static_cast<int>(q);
}

// Takes an int so that a negative or oversized value is limited before it is narrowed to the 8-bit
// opcode.
u8 clamp_opcode(int v, u8 lo, u8 hi) { return static_cast<u8>(v < lo ? lo : v > hi ? hi : v); }

u32 request_shift(const vyra_device* dev)
{
    if (GRAPHICS_VER(dev) >= 9)
        return GEN9_FREQ_SHIFT;
    if (is_hsw_bdw(dev))
        return HSW_FREQ_SHIFT;
    return GEN6_FREQ_SHIFT;
}

// ---------------------------------------------------------------------------
// Power modes.

void intel_rps_apply_power_mode(intel_rps_state* rps, s32 mode)
{
    // Entered with power_state.mutex held by both callers. The cached mode avoids rewriting six
    // registers on each frequency change; a caller that needs them written again must first set
    // the mode to RPS_MODE_UNKNOWN.
    if (mode == rps->power_state.mode)
        return;
    vyra_device* dev = rps_dev(rps);
    // A mode outside the table yields all-zero parameters instead of an out-of-bounds read.
    power_mode_params p = mode >= RPS_LOW_POWER && mode <= RPS_HIGH_POWER ? power_modes[mode] : power_mode_params{};
    // VALLEYVIEW evaluates C0 residency in the work instead.
    if (!is_vlv(dev)) {
        vyra_gt* gt = rps_to_gt(rps);
        intel_uncore_unit* uc = rps_uncore(rps);
        intel_uncore_write_fw(uc, GEN6_RP_UP_EI, static_cast<u32>(intel_gt_ns_to_pm_units(gt, p.up_ei_us * 1000ull)));
        // Microseconds times percent times 10 is the threshold in nanoseconds: 16000 * 95 * 10 =
        // 15,200,000 ns, or 15.2 ms of the 16 ms interval. The down threshold works likewise:
        // 32000 * 85 * 10 is 27.2 ms of 32 ms.
        intel_uncore_write_fw(uc, GEN6_RP_UP_THRESHOLD,
                              static_cast<u32>(intel_gt_ns_to_pm_units(gt, p.up_ei_us * p.up_pct * 10ull)));
        intel_uncore_write_fw(uc, GEN6_RP_DOWN_EI,
                              static_cast<u32>(intel_gt_ns_to_pm_units(gt, p.down_ei_us * 1000ull)));
        intel_uncore_write_fw(uc, GEN6_RP_DOWN_THRESHOLD,
                              static_cast<u32>(intel_gt_ns_to_pm_units(gt, p.down_ei_us * p.down_pct * 10ull)));
        intel_uncore_write_fw(uc, GEN6_RP_CONTROL,
                              GEN6_RP_CONTROL_HW_NORMAL | (GRAPHICS_VER(dev) < 10 ? GEN6_RP_MEDIA_TURBO : 0));
    }
    rps->power_state.mode = mode;
    // Kept on every platform, VALLEYVIEW included, because vlv_c0_events and intel_rps_eval_timer
    // compare against these and not against the registers.
    rps->power_state.up_pct = p.up_pct;
    rps->power_state.down_pct = p.down_pct;
}

void intel_rps_pick_power_mode(intel_rps_state* rps, u8 val)
{
    // The mode moves one level at a time and only in the direction the frequency is moving, which
    // gives hysteresis. This relies on freq_current still being the previous frequency, so
    // intel_rps_request_opcode may update it only after the write.
    s32 mode = rps->power_state.mode;
    u8 cur = rps->freq_current;
    switch (mode) {
    case RPS_LOW_POWER:
        if (val > rps->freq_efficient + 1 && val > cur)
            mode = RPS_BETWEEN;
        break;
    case RPS_BETWEEN:
        if (val <= rps->freq_efficient && val < cur)
            mode = RPS_LOW_POWER;
        else if (val >= rps->freq_rp0 && val > cur)
            mode = RPS_HIGH_POWER;
        break;
    case RPS_HIGH_POWER:
        if (val < (rps->freq_rp1 + rps->freq_rp0) >> 1 && val < cur)
            mode = RPS_BETWEEN;
        break;
    default:
        break;
    }
    // The soft limits override the step-by-step choice. If both limits are the same opcode, the
    // second test wins and the mode is high power.
    if (val <= rps_min(rps))
        mode = RPS_LOW_POWER;
    if (val >= rps_max(rps))
        mode = RPS_HIGH_POWER;
    // Taken inside rps->lock on the request path, so code that holds power_state.mutex must not go
    // on to take rps->lock. An interactive user outranks everything decided above.
    mutex_guard guard(&rps->power_state.mutex);
    if (rps->power_state.interactive_users)
        mode = RPS_HIGH_POWER;
    intel_rps_apply_power_mode(rps, mode);
}

// ---------------------------------------------------------------------------
// Writing a frequency.

int intel_rps_write_opcode(intel_rps_state* rps, u8 val, bool update)
{
    // Skips the hardware when the opcode is already in place; in that case the power mode is not
    // evaluated again either.
    if (val == rps->freq_written)
        return 0;
    vyra_device* dev = rps_dev(rps);
    if (IS_VLV_OR_CHV(dev)) {
        // On these platforms the frequency is requested from the punit over the sideband, and the
        // port has to be held around the access.
        vlv_iosf_sb_acquire(dev, 1u << VLV_IOSF_SB_PUNIT);
        int err = vlv_punit_reg_write(dev, PUNIT_REG_GPU_FREQ_REQ, val);
        vlv_iosf_sb_release(dev, 1u << VLV_IOSF_SB_PUNIT);
        if (err)
            return err;
    } else if (GRAPHICS_VER(dev) >= 6) {
        intel_uncore_write_fw(rps_uncore(rps), GEN6_RPNSWREQ, static_cast<u32>(val) << request_shift(dev));
    } else {
        int err;
        {
            // The version 5 request runs under irq_lock_guard, and the inner block drops it before
            // the error is looked at.
            irq_lock_guard ilk_power_lock;
            err = ilk_rps_request(rps, val);
        }
        if (err)
            return err;
    }
    // The power mode's thresholds also feed VALLEYVIEW's C0 evaluation.
    if (update && GRAPHICS_VER(dev) >= 6)
        intel_rps_pick_power_mode(rps, val);
    // Recorded only after success, so a failed request is tried again next time instead of being
    // taken for a repeat.
    rps->freq_written = val;
    return 0;
}

// The interrupt mask for a frequency: up events only below the max soft
// limit, down events only above the min.
u32 pm_mask_for(intel_rps_state* rps, u8 val)
{
    // Built as the set of events to let through and inverted at the end, since a set bit in
    // GEN6_PMINTRMSK blocks its event. With soft limits 7 and 22, opcode 7 leaves only up events
    // open, opcode 22 only down events, and 15 both.
    u32 mask = 0;
    if (val > rps_min(rps))
        mask |= RPS_EVENTS_DOWN;
    if (val < rps_max(rps))
        mask |= RPS_EVENTS_UP;
    mask &= rps->enabled_events;
    // Bits in never_masked_events come out as zero whatever the frequency, even when they are not
    // among the enabled events.
    return ~(mask | rps->never_masked_events);
}

// The upper limit is programmed each time, the lower one only once the request is at or below the
// soft minimum. Above it the lower field stays zero.
void write_irq_limits(intel_rps_state* rps, u8 val)
{
    vyra_device* dev = rps_dev(rps);
    bool gen9 = GRAPHICS_VER(dev) >= 9;
    u32 limits = static_cast<u32>(rps_max(rps)) << (gen9 ? GEN9_LIMIT_MAX_SHIFT : GEN6_LIMIT_MAX_SHIFT);
    if (val <= rps_min(rps))
        limits |= static_cast<u32>(rps_min(rps)) << (gen9 ? GEN9_LIMIT_MIN_SHIFT : GEN6_LIMIT_MIN_SHIFT);
    intel_uncore_write_fw(rps_uncore(rps), GEN6_RP_INTERRUPT_LIMITS, limits);
}

// Brings cached and hardware state to a known start. Both caches are invalidated first; otherwise
// the opcode write or the power mode registers could be skipped as unchanged. It writes directly
// because intel_rps_request_opcode leaves the hardware alone until the GT is active.
int intel_rps_restart_at_min(intel_rps_state* rps)
{
    rps->power_state.mode = RPS_MODE_UNKNOWN;
    rps->freq_written = FREQ_UNKNOWN;
    if (intel_rps_write_opcode(rps, rps->hw_min, true)) {
        drm_error_print("Failed to reset RPS to initial values\n");
        return -EIO;
    }
    rps->freq_current = rps->hw_min;
    return 0;
}

// ---------------------------------------------------------------------------
// Interrupts.

void rps_disable_interrupts(intel_rps_state* rps)
{
    // The order matters: shut off the sources, wait for running handlers, then cancel the work
    // those handlers may have queued, and only then discard what is latched. Clearing earlier
    // would let a late handler or the work's final unmask undo it. The caller must not hold
    // rps->lock, because the work being waited for takes it.
    vyra_gt* gt = rps_to_gt(rps);
    vyra_device* dev = gt->device;
    intel_uncore_write(gt->uncore, GEN6_PMINTRMSK, ~rps->never_masked_events);
    {
        irq_lock_guard gt_irq;
        gt_pm_irq_disable(gt, GEN6_PM_RPS_EVENTS);
    }
    if (dev->pdev)
        intel_irq_sync(dev);
    (void)cancel_work_sync(&rps->eval_work);
    irq_lock_guard gt_irq;
    if (GRAPHICS_VER(dev) >= 11) {
        // Repeats until no further latched event is reported, as one reset may uncover another.
        while (gen11_gt_reset_one_iir(gt, 0, GEN11_GTPM_BIT))
            ;
    } else {
        gt_pm_irq_clear_identity(gt, GEN6_PM_RPS_EVENTS);
    }
    // Left set, these bits would be taken as fresh events by the next run of the work.
    rps->pending_events = 0;
}

void rps_queue_events(intel_rps_state* rps, u32 events)
{
    vyra_gt* gt = rps_to_gt(rps);
    // Masked until intel_rps_eval_work has handled them, so that a lasting condition does not
    // raise interrupt after interrupt. pending_events is shared with the work and the timer, so
    // callers need the interrupt exclusion those two get from irq_lock_guard.
    gt_pm_irq_mask(gt, events);
    rps->pending_events |= events;
    (void)queue_work_item(WORK_CPU_ANY, system_wq, &rps->eval_work);
}

// ---------------------------------------------------------------------------
// The evaluation work and timer.

// VALLEYVIEW: the up-interval event carries no verdict; the C0 residency
// of render and media since the last one gives it.
u32 vlv_c0_events(intel_rps_state* rps, u32 pm_iir)
{
    if (!(pm_iir & GEN6_PM_RP_UP_EI_EXPIRED))
        return 0;
    vyra_device* dev = rps_dev(rps);
    intel_uncore_unit* uc = rps_uncore(rps);
    u32 render = intel_uncore_read(uc, VLV_RENDER_C0_COUNT);
    u32 media = intel_uncore_read(uc, VLV_MEDIA_C0_COUNT);
    u64 now = zuv_clock_ns();
    u32 events = 0;
    // A zero time marks a fresh start, set by intel_rps_on_gt_awake. The first event then only
    // records a baseline, as there is nothing to compare with.
    if (rps->c0_snapshot.time_ns) {
        // Both sides are scaled so that no division by the interval is needed. For 10,000 us at a
        // 200,000 kHz clock, time is 2,000,000,000 and the 95 percent mark 190,000,000,000. A
        // fully busy engine counts about 7812 units of 1.28 us, which scales to 199,987,200,000,
        // so the verdict is up.
        u64 time = u64_div(now - rps->c0_snapshot.time_ns, 1000) * dev->cdclk.czclk_khz;
        // Unsigned 32-bit subtraction keeps the difference right across one counter wrap.
        u32 dr = render - rps->c0_snapshot.render_c0;
        u32 dm = media - rps->c0_snapshot.media_c0;
        // The busier of render and media decides, so an idle one cannot pull the clock down under
        // the other.
        u64 c0 = static_cast<u64>(dr > dm ? dr : dm) * VLV_C0_SCALE;
        if (c0 > time * rps->power_state.up_pct)
            events = GEN6_PM_RP_UP_THRESHOLD;
        else if (c0 < time * rps->power_state.down_pct)
            events = GEN6_PM_RP_DOWN_THRESHOLD;
    }
    rps->c0_snapshot = {now, render, media};
    return events;
}

// The next frequency for the events; *adj carries the step in and out.
int next_frequency(intel_rps_state* rps, u32 pm_iir, bool client_boost, int* adj)
{
    // Repeated events in one direction double the step: from opcode 10, four up events give 11,
    // 13, 17 and 25. A change of direction starts again at one unit, and anything without a
    // direction resets the step to 0. The result is clamped, but the step handed back is not.
    vyra_device* dev = rps_dev(rps);
    int step = *adj;
    int val = rps->freq_current;
    int min = rps_min(rps);
    // A waiter boost may exceed the user's soft maximum, up to the hardware maximum.
    int max = client_boost ? rps->hw_max : rps_max(rps);
    // CHERRYVIEW opcodes are even, so its smallest step is 2.
    int unit = is_chv(dev) ? 2 : 1;
    if (client_boost && val < rps->freq_boost) {
        val = rps->freq_boost;
        step = 0;
    } else if (pm_iir & GEN6_PM_RP_UP_THRESHOLD) {
        // Ranks above the plain boost case, so the clock can still climb from the boost frequency.
        // At the soft maximum or above the step becomes 0 and the frequency holds.
        step = step > 0 ? step * 2 : unit;
        if (val >= rps_max(rps))
            step = 0;
    } else if (client_boost) {
        // With a waiter present and no up event, down events are ignored and the frequency stays
        // where it is.
        step = 0;
    } else if (pm_iir & GEN6_PM_RP_DOWN_TIMEOUT) {
        // A timeout means a long quiet spell, so it jumps instead of stepping: first to the
        // efficient frequency, and from there or below to the soft minimum.
        if (rps->freq_current > rps->freq_efficient)
            val = rps->freq_efficient;
        else if (rps->freq_current > min)
            val = min;
        step = 0;
    } else if (pm_iir & GEN6_PM_RP_DOWN_THRESHOLD) {
        step = step < 0 ? step * 2 : -unit;
        if (val <= min)
            step = 0;
    } else {
        step = 0;
    }
    *adj = step;
    val += step;
    return val < min ? min : val > max ? max : val;
}

// Common end of the interrupt, timer and waiter paths. It collects pending events under the
// interrupt guard, decides and writes under rps->lock, which may sleep, and finally unmasks what
// rps_queue_events masked.
void intel_rps_eval_work(work_item* work)
{
    intel_rps_state* rps = container_of(work, &intel_rps_state::eval_work);
    vyra_gt* gt = rps_to_gt(rps);
    u32 pm_iir;
    bool client_boost;
    {
        irq_lock_guard gt_irq;
        // Read and reset in one guarded section so that an event arriving in between is not lost.
        // Waiters leave no event bit; the boost is recognised from waiter_count alone.
        pm_iir = rps->pending_events & rps->enabled_events;
        rps->pending_events = 0;
        client_boost = __atomic_load_n(&rps->waiter_count, __ATOMIC_ACQUIRE) > 0;
    }
    if (pm_iir || client_boost) {
        mutex_guard guard(&rps->lock);
        // Checked under rps->lock because the GT may have parked after the work was queued.
        if (!rps_flag(rps, RPS_FLAG_ACTIVE))
            return;  // parked: the events stay masked
        // Added after the enabled_events filter on purpose: the threshold bits it produces are not
        // enabled on VALLEYVIEW and would be dropped by it.
        if (is_vlv(gt->device))
            pm_iir |= vlv_c0_events(rps, pm_iir);
        int adj = rps->last_step;
        int val = next_frequency(rps, pm_iir, client_boost, &adj);
        if (intel_rps_request_opcode(rps, static_cast<u8>(val))) {
            drm_debug_print(DRM_DBG_CAT_DRIVER, "Failed to set new GPU frequency\n");
            // A failed request breaks the run, so the next event starts again with the smallest
            // step.
            adj = 0;
        }
        rps->last_step = adj;
    }
    irq_lock_guard gt_irq;
    gt_pm_irq_unmask(gt, rps->enabled_events);
}

// Busy time since the last sample, of the busiest three engines.
struct busy_top3 {
    // Kept in descending order. A new value is inserted at its rank and the smallest drops out:
    // adding 5 to 8, 4, 2 gives 8, 5, 4. Starting from zeros, a zero or negative difference never
    // enters.
    s64 t[3];
    void add(s64 v)
    {
        for (u32 i = 0; i < 3; i++) {
            if (v <= t[i])
                continue;
            for (u32 j = 2; j > i; j--)
                t[j] = t[j - 1];
            t[i] = v;
            return;
        }
    }
};

void intel_rps_eval_timer(timer_list* timer)
{
    intel_rps_state* rps = timer_container(timer, &intel_rps_state::eval_timer);
    vyra_gt* gt = rps_to_gt(rps);
    busy_top3 top{};
    s64 stamp = 0;
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id) {
        s64 now;
        s64 total = intel_engine_busy_time(engine, &now);
        // The totals keep growing, so the previous one is stored per engine. It is refreshed on
        // each tick, before the active check.
        s64 dt = total - engine->busy_stats.rps_ns;
        engine->busy_stats.rps_ns = total;
        top.add(dt);
        if (now > stamp)
            stamp = now;
    }
    s64 last = rps->busy_sample_time;
    rps->busy_sample_time = stamp;

    if (rps_flag(rps, RPS_FLAG_ACTIVE)) {
        // The busiest engine counts fully, the second by half, the third by a quarter, so parallel
        // load raises the clock sooner. Over 10 ms, 8, 4 and 4 ms busy weigh 8 + 2 + 1 = 11 ms;
        // 1100 exceeds 95 * 10 = 950 and asks for more. With 6 and 2 ms the weight is 7, and 700
        // lies below 850 and asks for less.
        s64 busy = top.t[0];
        if (top.t[1])
            busy += top.t[1] / 2;
        if (top.t[2])
            busy += top.t[2] / 4;
        s64 dt = stamp - last;
        if (100 * busy > rps->power_state.up_pct * dt && rps->freq_current < rps_max(rps)) {
            {
                irq_lock_guard gt_irq;
                rps->pending_events |= GEN6_PM_RP_UP_THRESHOLD;
            }
            // After a change the load is looked at again within 1 ms, to see whether the new
            // frequency fits.
            rps->eval_interval_ms = 1;
            (void)queue_work_item(WORK_CPU_ANY, system_wq, &rps->eval_work);
        } else if (100 * busy < rps->power_state.down_pct * dt && rps->freq_current > rps_min(rps)) {
            {
                irq_lock_guard gt_irq;
                rps->pending_events |= GEN6_PM_RP_DOWN_THRESHOLD;
            }
            rps->eval_interval_ms = 1;
            (void)queue_work_item(WORK_CPU_ANY, system_wq, &rps->eval_work);
        } else {
            // A load between the thresholds, or one already at its limit, ends the run of doubled
            // steps.
            rps->last_step = 0;
        }
    }
    (void)timer_list_arm(timer, zuv_jiffies + zuv_ms_to_jiffies(static_cast<s32>(rps->eval_interval_ms)));
    // Doubled after arming, so it applies to the tick after next: a steady load is sampled after
    // 1, 2, 4, 8, 16 and then every 20 ms. The timer always rearms itself; del_timer_sync in
    // intel_rps_on_gt_idle is what stops it.
    rps->eval_interval_ms = rps->eval_interval_ms * 2 > EVAL_INTERVAL_MAX_MS ? EVAL_INTERVAL_MAX_MS
                                                                             : rps->eval_interval_ms * 2;
}

// ---------------------------------------------------------------------------
// Limits.

void chv_vlv_gpll_ref(intel_rps_state* rps)
{
    vyra_device* dev = rps_dev(rps);
    rps->gpll_ref_khz = vlv_cck_divided_clock(dev, "GPLL ref", CCK_GPLL_CLOCK_CONTROL, dev->cdclk.czclk_khz);
    drm_debug_print(DRM_DBG_CAT_DRIVER, "GPLL reference freq: %d kHz\n", static_cast<int>(rps->gpll_ref_khz));
}

void log_limit(intel_rps_state* rps, const char* fmt, u8 val)
{
    drm_debug_print(DRM_DBG_CAT_DRIVER, fmt, intel_rps_opcode_to_mhz(rps, val), val);
}

void chv_setup(intel_rps_state* rps)
{
    vyra_device* dev = rps_dev(rps);
    vlv_iosf_sb_acquire(dev, VLV_SB_PORTS);
    chv_vlv_gpll_ref(rps);
    u32 fuse = vlv_cck_reg_read(dev, CCK_FUSE_REG);
    dev->mem_mhz = ((fuse >> 2) & 7) == 3 ? 2000 : 1600;
    drm_debug_print(DRM_DBG_CAT_DRIVER, "DDR speed: %d MHz\n", dev->mem_mhz);

    u32 fmax = vlv_punit_reg_read(dev, FB_GFX_FMAX_AT_VMAX_FUSE);
    u32 eu = intel_sseu_eu_total(&to_gt(dev)->gt_info.sseu);
    // The fuse holds one maximum per execution unit count: the top byte for 8, the next for 12,
    // and the second lowest for any other count. The lowest byte is the guaranteed frequency. The
    // casts to u8 cut off the neighbouring bytes.
    u8 rp0 = static_cast<u8>(eu == 8 ? fmax >> 24 : eu == 12 ? fmax >> 16 : fmax >> 8);
    u8 rpe = static_cast<u8>(vlv_punit_reg_read(dev, PUNIT_GPU_DUTYCYCLE_REG) >> 8);
    u8 rp1 = static_cast<u8>(fmax);
    u8 rpn = static_cast<u8>(vlv_punit_reg_read(dev, FB_GFX_FMIN_AT_VMIN_FUSE) >> 8);
    vlv_iosf_sb_release(dev, VLV_SB_PORTS);

    rps->hw_max = rps->freq_rp0 = rp0;
    log_limit(rps, "max GPU freq: %d MHz (%u)\n", rp0);
    rps->freq_efficient = rpe;
    log_limit(rps, "RPe GPU freq: %d MHz (%u)\n", rpe);
    rps->freq_rp1 = rp1;
    log_limit(rps, "RP1(Guar) GPU freq: %d MHz (%u)\n", rp1);
    rps->hw_min = rpn;
    log_limit(rps, "min GPU freq: %d MHz (%u)\n", rpn);
    // Steps and conversions work in twos here, so an odd limit could not be reached exactly. The
    // OR of all four tests them at once.
    vyra_warn_on_once(dev, (rp0 | rpe | rp1 | rpn) & 1, "Odd GPU freq values");
}

void vlv_setup(intel_rps_state* rps)
{
    vyra_device* dev = rps_dev(rps);
    vlv_iosf_sb_acquire(dev, VLV_SB_PORTS);
    chv_vlv_gpll_ref(rps);
    u32 sts = vlv_punit_reg_read(dev, PUNIT_REG_GPU_FREQ_STS);
    switch ((sts >> PUNIT_GPU_STATUS_MEM_SPEED_SHIFT) & 3) {
    case 2:
        dev->mem_mhz = 1066;
        break;
    case 3:
        dev->mem_mhz = 1333;
        break;
    default:
        dev->mem_mhz = 800;
        break;
    }
    drm_debug_print(DRM_DBG_CAT_DRIVER, "DDR speed: %d MHz\n", dev->mem_mhz);
    u32 fuse = vlv_nc_reg_read(dev, IOSF_NC_FB_GFX_FREQ_FUSE);
    u32 rp0 = (fuse >> 3) & 0xff;
    // Fused limits are held within 0xc0 to 0xea at the ends: the maximum is capped here and the
    // minimum raised below.
    if (rp0 > 0xea)
        rp0 = 0xea;
    // The efficient opcode is split over two registers: the low five bits in the top of the first,
    // the high three in the bottom of the second. For example, 0x98000000 gives 0x13, and 6 from
    // the other adds 0xc0, making 0xd3.
    u32 rpe = vlv_nc_reg_read(dev, IOSF_NC_FB_GFX_FMAX_FUSE_LO) >> 27 |
              (vlv_nc_reg_read(dev, IOSF_NC_FB_GFX_FMAX_FUSE_HI) & 7) << 5;
    u32 rp1 = (fuse >> 11) & 0xff;
    u32 rpn = vlv_punit_reg_read(dev, PUNIT_REG_GPU_LFM) & 0xff;
    if (rpn < 0xc0)
        rpn = 0xc0;
    vlv_iosf_sb_release(dev, VLV_SB_PORTS);

    rps->hw_max = rps->freq_rp0 = static_cast<u8>(rp0);
    log_limit(rps, "max GPU freq: %d MHz (%u)\n", rps->hw_max);
    rps->freq_efficient = static_cast<u8>(rpe);
    log_limit(rps, "RPe GPU freq: %d MHz (%u)\n", rps->freq_efficient);
    rps->freq_rp1 = static_cast<u8>(rp1);
    log_limit(rps, "RP1(Guar Freq) GPU freq: %d MHz (%u)\n", rps->freq_rp1);
    rps->hw_min = static_cast<u8>(rpn);
    log_limit(rps, "min GPU freq: %d MHz (%u)\n", rps->hw_min);
}

void gen6_setup(intel_rps_state* rps)
{
    vyra_device* dev = rps_dev(rps);
    intel_uncore_unit* uc = rps_uncore(rps);
    u8 rp0, rp1, rpn;
    // The low-power version 9 parts store the three limits in the opposite byte order, maximum in
    // byte 2 and minimum in byte 0.
    if (is_gen9_lp(dev)) {
        u32 cap = intel_uncore_read(uc, BXT_RP_STATE_CAP);
        rp0 = static_cast<u8>(field_get(RP_STATE_CAP_BYTE2, cap));
        rp1 = static_cast<u8>(field_get(RP_STATE_CAP_BYTE1, cap));
        rpn = static_cast<u8>(field_get(RP_STATE_CAP_BYTE0, cap));
    } else {
        u32 cap = intel_uncore_read(uc, GEN6_RP_STATE_CAP);
        rp0 = static_cast<u8>(field_get(RP_STATE_CAP_BYTE0, cap));
        rp1 = static_cast<u8>(field_get(RP_STATE_CAP_BYTE1, cap));
        rpn = static_cast<u8>(field_get(RP_STATE_CAP_BYTE2, cap));
    }
    rps->freq_rp0 = rp0;
    rps->freq_rp1 = rp1;
    rps->hw_max = rp0;
    // The guaranteed frequency serves as the efficient one unless the pcode query below succeeds
    // with a better value.
    rps->freq_efficient = rp1;
    rps->hw_min = rpn;
    if (is_hsw_bdw(dev) || fine_opcodes(dev)) {
        u32 ddcc = 0;
        if (!pcode_mbox_read(dev, HSW_PCODE_DYNAMIC_DUTY_CYCLE_CONTROL, &ddcc, nullptr))
            rps->freq_efficient = clamp_opcode(static_cast<int>((ddcc >> 8) & 0xff), rps->hw_min, rps->hw_max);
    }
    // Scaled last, because the pcode value is clamped against limits still in the coarser unit. A
    // maximum of 23 becomes 69, which intel_rps_opcode_to_mhz turns into 1150 MHz.
    if (fine_opcodes(dev)) {
        rps->freq_rp0 = static_cast<u8>(rps->freq_rp0 * GEN9_FREQ_SCALER);
        rps->freq_rp1 = static_cast<u8>(rps->freq_rp1 * GEN9_FREQ_SCALER);
        rps->hw_max = static_cast<u8>(rps->hw_max * GEN9_FREQ_SCALER);
        rps->hw_min = static_cast<u8>(rps->hw_min * GEN9_FREQ_SCALER);
        rps->freq_efficient = static_cast<u8>(rps->freq_efficient * GEN9_FREQ_SCALER);
    }
}

// ---------------------------------------------------------------------------
// Enable per family.

bool chv_vlv_start(intel_rps_state* rps, const rps_enable_params& p)
{
    vyra_device* dev = rps_dev(rps);
    intel_uncore_unit* uc = rps_uncore(rps);
    intel_uncore_write_fw(uc, GEN6_RP_DOWN_TIMEOUT, p.down_timeout);
    intel_uncore_write_fw(uc, GEN6_RP_UP_THRESHOLD, p.up_threshold);
    intel_uncore_write_fw(uc, GEN6_RP_DOWN_THRESHOLD, p.down_threshold);
    intel_uncore_write_fw(uc, GEN6_RP_UP_EI, p.up_ei);
    intel_uncore_write_fw(uc, GEN6_RP_DOWN_EI, p.down_ei);
    intel_uncore_write_fw(uc, GEN6_RP_IDLE_HYSTERSIS, 10);
    intel_uncore_write_fw(uc, GEN6_RP_CONTROL, p.rp_control);
    // Has to be set before the restart at the end, and before any interrupt mask is computed from
    // it.
    rps->enabled_events = p.events;

    vlv_iosf_sb_acquire(dev, 1u << VLV_IOSF_SB_PUNIT);
    vlv_punit_reg_write(dev, PUNIT_REG_MEDIA_TURBO_FREQ_REQ, p.soc_override);
    u32 sts = vlv_punit_reg_read(dev, PUNIT_REG_GPU_FREQ_STS);
    vlv_iosf_sb_release(dev, 1u << VLV_IOSF_SB_PUNIT);
    vyra_warn_on_once(dev, !(sts & GPLLENABLE), "GPLL not enabled");
    drm_debug_print(DRM_DBG_CAT_DRIVER, "GPLL enabled? %s\n", (sts & GPLLENABLE) ? "yes" : "no");
    drm_debug_print(DRM_DBG_CAT_DRIVER, "GPU status: 0x%08x\n", sts);
    return intel_rps_restart_at_min(rps) == 0;
}

bool gen6_start(intel_rps_state* rps)
{
    // Writes no intervals or thresholds itself; they follow from the power mode that
    // intel_rps_restart_at_min selects.
    vyra_device* dev = rps_dev(rps);
    intel_uncore_unit* uc = rps_uncore(rps);
    u32 ver = GRAPHICS_VER(dev);
    if (ver == 9)
        intel_uncore_write_fw(uc, GEN6_RC_VIDEO_FREQ, static_cast<u32>(rps->freq_rp1) << GEN9_VIDEO_FREQ_SHIFT);
    else if (ver == 8)
        intel_uncore_write_fw(uc, GEN6_RC_VIDEO_FREQ, static_cast<u32>(rps->freq_rp1) << GEN8_VIDEO_FREQ_SHIFT);
    else if (ver < 8)
        intel_uncore_write_fw(uc, GEN6_RP_DOWN_TIMEOUT, RPS_DOWN_TIMEOUT_GEN6);
    intel_uncore_write_fw(uc, GEN6_RP_IDLE_HYSTERSIS, 10);
    rps->enabled_events = ver >= 8 ? GEN6_PM_RP_UP_THRESHOLD | GEN6_PM_RP_DOWN_THRESHOLD
                                   : GEN6_PM_RP_UP_THRESHOLD | GEN6_PM_RP_DOWN_THRESHOLD | GEN6_PM_RP_DOWN_TIMEOUT;
    return intel_rps_restart_at_min(rps) == 0;
}

bool rps_start_family(intel_rps_state* rps)
{
    vyra_device* dev = rps_dev(rps);
    if (is_chv(dev))
        return chv_vlv_start(rps, chv_enable);
    if (is_vlv(dev))
        return chv_vlv_start(rps, vlv_enable);
    if (GRAPHICS_VER(dev) >= 6)
        return gen6_start(rps);
    if (is_ilk_mobile(dev))
        return ilk_rps_start(rps);
    VYRA_MISSING_CASE("GRAPHICS_VER(vyra)", GRAPHICS_VER(dev));
    return false;
}

// The timer would be blind to an engine without busy statistics and could slow the GPU under its
// load, so a single one rules the timer out. No engines at all also counts as no.
bool every_engine_has_stats(vyra_gt* gt)
{
    gt_engine* engine;
    u32 id;
    bool any = false;
    for_each_gt_engine(engine, gt, id) {
        if (!(engine->flags & VYRA_ENGINE_SUPPORTS_STATS))
            return false;
        any = true;
    }
    return any;
}

}  // namespace

// Works only on the state embedded in a vyra_gt; a copy of the structure would lead to a bogus GT
// pointer.
vyra_gt* rps_to_gt(intel_rps_state* rps) { return container_of(rps, &vyra_gt::rps); }

bool intel_rps_is_enabled(const intel_rps_state* rps) { return rps_flag(rps, RPS_FLAG_ENABLED); }
bool intel_rps_is_active(const intel_rps_state* rps) { return rps_flag(rps, RPS_FLAG_ACTIVE); }

// ---------------------------------------------------------------------------
// Conversions.

int intel_rps_opcode_to_mhz(const intel_rps_state* rps, int val)
{
    const vyra_device* dev = rps_dev(rps);
    if (GRAPHICS_VER(dev) >= 9)
        return div_round_closest(static_cast<s64>(val) * 50, 3);
    if (is_chv(dev))
        return div_round_closest(static_cast<s64>(val) * rps->gpll_ref_khz, 4000);
    // The scale starts at 0xb7: with a 25,000 kHz reference, opcode 0xc0 is 9 * 25 = 225 MHz.
    // Smaller opcodes give negative results.
    if (is_vlv(dev))
        return div_round_closest(static_cast<s64>(val - 0xb7) * rps->gpll_ref_khz, 1000);
    if (GRAPHICS_VER(dev) >= 6)
        return val * 50;
    return val;
}

int intel_rps_mhz_to_opcode(const intel_rps_state* rps, int mhz)
{
    const vyra_device* dev = rps_dev(rps);
    if (GRAPHICS_VER(dev) >= 9)
        return div_round_closest(static_cast<s64>(mhz) * 3, 50);
    // Doubling after the rounding guarantees an even opcode.
    if (is_chv(dev))
        return 2 * div_round_closest(static_cast<s64>(mhz) * 2000, rps->gpll_ref_khz);
    if (is_vlv(dev))
        return div_round_closest(static_cast<s64>(mhz) * 1000, rps->gpll_ref_khz) + 0xb7;
    if (GRAPHICS_VER(dev) >= 6)
        return div_round_closest(mhz, 50);
    return mhz;
}

u32 intel_rps_status_to_opcode(const intel_rps_state* rps, u32 status)
{
    const vyra_device* dev = rps_dev(rps);
    if (IS_VLV_OR_CHV(dev))
        return (status >> 8) & 0xff;
    if (GRAPHICS_VER(dev) >= 9)
        return field_get(GEN9_CAGF, status);
    if (is_hsw_bdw(dev))
        return field_get(HSW_CAGF, status);
    if (GRAPHICS_VER(dev) >= 6)
        return field_get(GEN6_CAGF, status);
    // Version 5 counts the other way, so the field is mirrored within the hardware range: the
    // largest reading corresponds to the lowest opcode.
    return static_cast<u32>(rps->hw_max + rps->hw_min) - ((status & MEMSTAT_PSTATE_MASK) >> MEMSTAT_PSTATE_SHIFT);
}

u32 intel_rps_actual_mhz(intel_rps_state* rps)
{
    vyra_device* dev = rps_dev(rps);
    u32 status = 0;
    // The register read needs the device awake, so it runs under a runtime PM reference; the
    // conversion afterwards does not touch the hardware.
    with_intel_rpm(&dev->runtime_pm) {
        if (IS_VLV_OR_CHV(dev)) {
            vlv_iosf_sb_acquire(dev, 1u << VLV_IOSF_SB_PUNIT);
            status = vlv_punit_reg_read(dev, PUNIT_REG_GPU_FREQ_STS);
            vlv_iosf_sb_release(dev, 1u << VLV_IOSF_SB_PUNIT);
        } else if (GRAPHICS_VER(dev) >= 6) {
            status = intel_uncore_read(rps_uncore(rps), GEN6_RPSTAT1);
        } else {
            status = intel_uncore_read16(rps_uncore(rps), MEMSTAT_ILK);
        }
    }
    return static_cast<u32>(intel_rps_opcode_to_mhz(rps, static_cast<int>(intel_rps_status_to_opcode(rps, status))));
}

u32 intel_rps_read_sw_request(intel_rps_state* rps)
{
    vyra_device* dev = rps_dev(rps);
    u32 req = 0;
    with_intel_rpm(&dev->runtime_pm) req = intel_uncore_read(rps_uncore(rps), GEN6_RPNSWREQ);
    return req;
}

u32 intel_rps_sw_request_mhz(intel_rps_state* rps)
{
    u32 req = intel_rps_read_sw_request(rps);
    return static_cast<u32>(intel_rps_opcode_to_mhz(rps, static_cast<int>(field_get(GEN9_CAGF, req))));
}

// ---------------------------------------------------------------------------
// Limits.

namespace {
u32 to_mhz(const intel_rps_state* rps, u8 val) { return static_cast<u32>(intel_rps_opcode_to_mhz(rps, val)); }
}  // namespace

u32 intel_rps_requested_mhz(intel_rps_state* rps) { return to_mhz(rps, rps->freq_current); }

u32 intel_rps_soft_max_mhz(intel_rps_state* rps)
{
    // When SLPC manages the frequency, intel_rps_setup returns early and leaves the local limits
    // unset, so each of these getters has to answer from the slpc fields.
    if (rps_uses_slpc(rps))
        return rps_guc(rps)->slpc.soft_max_mhz;
    return to_mhz(rps, rps_max(rps));
}

u32 intel_rps_soft_min_mhz(intel_rps_state* rps)
{
    if (rps_uses_slpc(rps))
        return rps_guc(rps)->slpc.soft_min_mhz;
    return to_mhz(rps, rps_min(rps));
}

u32 intel_rps_rp0_mhz(intel_rps_state* rps)
{
    if (rps_uses_slpc(rps))
        return rps_guc(rps)->slpc.rp0_mhz;
    return to_mhz(rps, rps->freq_rp0);
}

u32 intel_rps_rp1_mhz(intel_rps_state* rps)
{
    if (rps_uses_slpc(rps))
        return rps_guc(rps)->slpc.rp1_mhz;
    return to_mhz(rps, rps->freq_rp1);
}

u32 intel_rps_rpn_mhz(intel_rps_state* rps)
{
    if (rps_uses_slpc(rps))
        return rps_guc(rps)->slpc.rpn_mhz;
    return to_mhz(rps, rps->hw_min);
}

int intel_rps_set_soft_max_mhz(intel_rps_state* rps, u32 mhz)
{
    if (rps_uses_slpc(rps))
        return intel_guc_slpc_limit_max(&rps_guc(rps)->slpc, mhz);
    // Keeps the cast to int below from turning a huge request into a negative frequency.
    if (mhz > 0x7fffffff)
        return -EINVAL;
    mutex_guard guard(&rps->lock);
    int val = intel_rps_mhz_to_opcode(rps, static_cast<int>(mhz));
    // The new maximum has to lie in the hardware range and not below the soft minimum, which keeps
    // soft_min <= soft_max for the clamps elsewhere. The check is made on the opcode, after
    // rounding.
    if (val < rps->hw_min || val > rps->hw_max || val < rps_min(rps))
        return -EINVAL;
    if (val > rps->freq_rp0)
        drm_debug_print(DRM_DBG_CAT_DRIVER, "User requested overclocking to %d\n", static_cast<int>(mhz));
    rps->soft_max = static_cast<u8>(val);
    // Requests a frequency even if the current one still fits, because the interrupt limits and
    // mask depend on the soft limits. Lowering the maximum to opcode 45 while running at 60
    // requests 45.
    return intel_rps_request_opcode(rps, clamp_opcode(rps->freq_current, rps_min(rps), rps->soft_max));
}

int intel_rps_set_soft_min_mhz(intel_rps_state* rps, u32 mhz)
{
    if (rps_uses_slpc(rps))
        return intel_guc_slpc_limit_min(&rps_guc(rps)->slpc, mhz);
    if (mhz > 0x7fffffff)
        return -EINVAL;
    mutex_guard guard(&rps->lock);
    int val = intel_rps_mhz_to_opcode(rps, static_cast<int>(mhz));
    // Mirror image of the maximum: the new minimum may not pass the soft maximum.
    if (val < rps->hw_min || val > rps->hw_max || val > rps_max(rps))
        return -EINVAL;
    rps->soft_min = static_cast<u8>(val);
    return intel_rps_request_opcode(rps, clamp_opcode(rps->freq_current, rps->soft_min, rps_max(rps)));
}

// ---------------------------------------------------------------------------
// Requests.

int intel_rps_request_opcode(intel_rps_state* rps, u8 val)
{
    // While parked only the wish is stored; intel_rps_on_gt_awake applies it. Callers that can
    // race with the work or the limit setters hold rps->lock.
    if (rps_flag(rps, RPS_FLAG_ACTIVE)) {
        int err = intel_rps_write_opcode(rps, val, true);
        if (err)
            return err;
        if (rps_flag(rps, RPS_FLAG_IRQ_DRIVEN)) {
            // The limits and the mask are refreshed even when the opcode itself was unchanged,
            // since the soft limits may have moved.
            write_irq_limits(rps, val);
            intel_uncore_write_fw(rps_uncore(rps), GEN6_PMINTRMSK, pm_mask_for(rps, val));
        }
    }
    // Must stay after the write, as the power mode choice compares the new opcode with this old
    // one.
    rps->freq_current = val;
    return 0;
}

void intel_rps_boost_for_waiter(vyra_request* rq)
{
    if (dma_fence_test_signaled(&rq->fence) || dma_fence_flag_test(&rq->fence, VYRA_FENCE_FLAG_BOOST))
        return;
    u32 boost = 1u << VYRA_FENCE_FLAG_BOOST;
    // The test above is a cheap early exit; this atomic OR decides between concurrent waiters, so
    // each request adds to waiter_count once at most.
    if (__atomic_fetch_or(&rq->fence.flags, boost, __ATOMIC_ACQ_REL) & boost)
        return;
    intel_rps_state* rps = &rq->engine->gt->rps;
    if (__atomic_fetch_add(&rps->waiter_count, 1, __ATOMIC_ACQ_REL))
        return;  // only the first waiter queues the work
    // Without a queued event the work still acts, since it sees waiter_count above zero. While
    // parked, or already at the boost frequency, there is nothing to raise.
    if (rps_flag(rps, RPS_FLAG_ACTIVE) && rps->freq_current < rps->freq_boost)
        (void)queue_work_item(WORK_CPU_ANY, system_wq, &rps->eval_work);
    __atomic_fetch_add(&rps->boost_count, 1, __ATOMIC_ACQ_REL);
}

void intel_rps_set_interactive_hint(intel_rps_state* rps, bool interactive)
{
    mutex_guard guard(&rps->power_state.mutex);
    if (interactive) {
        // Only the first user switches at once, and only while active. Otherwise, and after the
        // last user leaves, the mode is settled by the next frequency write that runs
        // intel_rps_pick_power_mode.
        if (!rps->power_state.interactive_users++ && rps_flag(rps, RPS_FLAG_ACTIVE))
            intel_rps_apply_power_mode(rps, RPS_HIGH_POWER);
    } else if (!WARN_ON(rps->power_state.interactive_users == 0)) {
        rps->power_state.interactive_users--;
    }
}

// ---------------------------------------------------------------------------
// Interrupts.

void gen6_rps_handle_pm_iir(vyra_gt* gt, u32 pm_iir)
{
    intel_rps_state* rps = &gt->rps;
    u32 events = pm_iir & rps->enabled_events;
    if (events) {
        irq_lock_guard gt_irq;
        rps_queue_events(rps, events);
    }
    // Before version 8 the video enhancement engine shares this interrupt bank, so its bits are
    // shifted down to the engine's own layout and passed on.
    if (GRAPHICS_VER(gt->device) >= 8)
        return;
    u32 vecs = (pm_iir & PM_VEBOX_BITS) >> PM_VEBOX_USER_SHIFT;
    if (vecs && gt->engine[VECS0])
        gt->engine[VECS0]->irq_service(gt->engine[VECS0], static_cast<u16>(vecs));
    if (pm_iir & PM_VEBOX_CS_ERROR)
        drm_debug_print(DRM_DBG_CAT_CORE, "Command parser error, pm_iir 0x%08x\n", pm_iir);
}

void gen11_rps_handle_pm_iir(vyra_gt* gt, u32 pm_iir)
{
    intel_rps_state* rps = &gt->rps;
    u32 events = pm_iir & rps->enabled_events;
    // Takes no irq_lock_guard itself, unlike the version 6 handler, so the exclusion for
    // pending_events has to come from the caller.
    if (events)
        rps_queue_events(rps, events);
}

// ---------------------------------------------------------------------------
// Life cycle.

void intel_rps_setup_early(intel_rps_state* rps)
{
    static const char lock_key = 0;
    static const char power_key = 0;
    mutex_setup(&rps->lock, "&rps->lock", &lock_key);
    mutex_setup(&rps->power_state.mutex, "&rps->power.mutex", &power_key);
    work_item_setup(&rps->eval_work, intel_rps_eval_work);
    timer_list_setup(&rps->eval_timer, intel_rps_eval_timer, 0);
    rps->waiter_count = 0;
}

void intel_rps_setup(intel_rps_state* rps)
{
    if (rps_uses_slpc(rps))
        return;
    vyra_gt* gt = rps_to_gt(rps);
    vyra_device* dev = gt->device;
    if (is_chv(dev))
        chv_setup(rps);
    else if (is_vlv(dev))
        vlv_setup(rps);
    else if (GRAPHICS_VER(dev) >= 6)
        gen6_setup(rps);
    else if (is_ilk_mobile(dev))
        ilk_rps_setup(rps);

    // Copied before the overclocking query, so the extra range is available but not used by
    // default. If the maximum is 22 and the query reports 24, soft_max stays at 1100 MHz while
    // hw_max, and with it the waiter boost set below, goes to 1200 MHz.
    rps->soft_max = rps->hw_max;
    rps->soft_min = rps->hw_min;
    if (GRAPHICS_VER(dev) == 6 || IS_PLATFORM(dev, INTEL_IVYBRIDGE) || IS_PLATFORM(dev, INTEL_HASWELL)) {
        u32 params = 0;
        if (!pcode_mbox_read(dev, GEN6_READ_OC_PARAMS, &params, nullptr) && (params & GEN6_OC_SUPPORTED)) {
            drm_debug_print(DRM_DBG_CAT_DRIVER, "Overclocking supported, max: %dMHz, overclock: %dMHz\n",
                            rps->hw_max * 50, static_cast<int>((params & 0xff) * 50));
            rps->hw_max = static_cast<u8>(params & 0xff);
        }
    }
    rps->freq_idle = rps->hw_min;
    rps->freq_boost = rps->hw_max;
    rps->freq_current = rps->freq_efficient;
    // Folded into each GEN6_PMINTRMSK value by pm_mask_for and rps_disable_interrupts, so it must
    // be complete before either runs.
    rps->never_masked_events = GRAPHICS_VER(dev) <= 7   ? GEN6_PM_RP_UP_EI_EXPIRED
                               : GRAPHICS_VER(dev) <= 10 ? GEN8_PMINTR_DISABLE_REDIRECT_TO_GUC
                                                         : 0;
    if (intel_uc_uses_guc_submission(&gt->microcontrollers))
        rps->never_masked_events |= ARAT_EXPIRED_INTRMSK;
}

void intel_rps_start(intel_rps_state* rps)
{
    vyra_gt* gt = rps_to_gt(rps);
    vyra_device* dev = gt->device;
    if (!INTEL_INFO(dev)->has_rps || rps_uses_slpc(rps))
        return;
    // An empty range, for instance when no limits were found and both are zero, leaves frequency
    // control off.
    if (rps->hw_max <= rps->hw_min)
        return;
    // The family set-up uses the _fw register writes, which do not wake the hardware themselves,
    // so forcewake is held around all of it.
    intel_uncore_fw_get(gt->uncore, FORCEWAKE_ALL);
    bool enabled = rps_start_family(rps);
    intel_uncore_fw_put(gt->uncore, FORCEWAKE_ALL);
    if (!enabled)
        return;
    // The timer is preferred over interrupts, and one of the two at most is chosen. ENABLED is set
    // last, so code that sees it also sees the chosen mode.
    if (every_engine_has_stats(gt))
        rps_set_flag(rps, RPS_FLAG_TIMER_DRIVEN);
    else if (GRAPHICS_VER(dev) >= 6)
        rps_set_flag(rps, RPS_FLAG_IRQ_DRIVEN);
    rps_set_flag(rps, RPS_FLAG_ENABLED);
}

void intel_rps_stop(intel_rps_state* rps)
{
    vyra_device* dev = rps_dev(rps);
    if (rps_uses_slpc(rps))
        return;
    // Once ENABLED is clear, intel_rps_on_gt_idle returns at once. The GT therefore has to be
    // parked before this, or the timer and interrupts are not wound down.
    rps_clear_flag(rps, RPS_FLAG_ENABLED);
    rps_clear_flag(rps, RPS_FLAG_IRQ_DRIVEN);
    rps_clear_flag(rps, RPS_FLAG_TIMER_DRIVEN);
    if (GRAPHICS_VER(dev) >= 6)
        intel_uncore_write(rps_uncore(rps), GEN6_RP_CONTROL, 0);
    else if (is_ilk_mobile(dev))
        ilk_rps_stop(rps);
}

void intel_rps_quiet_irqs(intel_rps_state* rps)
{
    if (rps_uses_slpc(rps) || GRAPHICS_VER(rps_dev(rps)) < 6)
        return;
    rps_disable_interrupts(rps);
}

void intel_rps_on_gt_awake(intel_rps_state* rps)
{
    if (!rps_flag(rps, RPS_FLAG_ENABLED))
        return;
    vyra_gt* gt = rps_to_gt(rps);
    {
        mutex_guard guard(&rps->lock);
        // Set before the request, which would otherwise only store the value. The clamp picks up
        // soft limits changed while parked.
        rps_set_flag(rps, RPS_FLAG_ACTIVE);
        (void)intel_rps_request_opcode(rps, clamp_opcode(rps->freq_current, rps_min(rps), rps_max(rps)));
    }
    {
        irq_lock_guard gt_irq;
        rps->pending_events = 0;
    }
    if (rps_flag(rps, RPS_FLAG_IRQ_DRIVEN)) {
        // Drops the sample from before parking, so that idle time is not counted as lack of load.
        rps->c0_snapshot = {};
        {
            irq_lock_guard gt_irq;
            gt_pm_irq_enable(gt, rps->enabled_events);
        }
        intel_uncore_write(gt->uncore, GEN6_PMINTRMSK, pm_mask_for(rps, rps->freq_written));
    }
    if (rps_flag(rps, RPS_FLAG_TIMER_DRIVEN)) {
        // Parking stored the time elapsed since the last sample; subtracting that from now moves
        // the sample forward, as if the parked time had not passed. A sample taken 3 ms before
        // parking is again 3 ms old here.
        rps->busy_sample_time = static_cast<s64>(zuv_clock_ns()) - rps->busy_sample_time;
        rps->eval_interval_ms = 1;
        (void)timer_list_arm(&rps->eval_timer, zuv_jiffies + 1);
    }
    if (GRAPHICS_VER(gt->device) == 5) {
        irq_lock_guard ilk_power_lock;
        ilk_power_sample(rps);
    }
}

void intel_rps_on_gt_idle(intel_rps_state* rps)
{
    // ACTIVE is cleared before anything is stopped, so work already running gives up at its own
    // check. The atomic test also makes a second call harmless.
    if (!rps_flag(rps, RPS_FLAG_ENABLED) || !rps_test_and_clear(rps, RPS_FLAG_ACTIVE))
        return;
    vyra_gt* gt = rps_to_gt(rps);
    if (rps_flag(rps, RPS_FLAG_TIMER_DRIVEN)) {
        (void)del_timer_sync(&rps->eval_timer);
        // Turns the time stamp into an elapsed time, the inverse of the step in
        // intel_rps_on_gt_awake. The timer must be stopped first, as it writes the same field.
        rps->busy_sample_time = static_cast<s64>(zuv_clock_ns()) - rps->busy_sample_time;
        (void)cancel_work_sync(&rps->eval_work);
    }
    if (rps_flag(rps, RPS_FLAG_IRQ_DRIVEN))
        rps_disable_interrupts(rps);
    if (rps->freq_written <= rps->freq_idle)
        return;
    // Passing false keeps the power mode as it is, since no evaluation runs while parked.
    // freq_current still holds the last working frequency, from which the restart point is
    // derived.
    intel_uncore_fw_get(gt->uncore, FORCEWAKE_MEDIA);
    (void)intel_rps_write_opcode(rps, rps->freq_idle, false);
    intel_uncore_fw_put(gt->uncore, FORCEWAKE_MEDIA);
    // Come back a little lower than we left.
    int adj = rps->last_step < 0 ? rps->last_step * 2 : -2;
    int cur = rps->freq_current + adj;
    // Each park lowers the restart point, by 2 at first and then by doubled steps: 40 with
    // last_step 0 resumes at 38 with a step of -2, and if parked again right away at 34. It never
    // starts below the efficient frequency, where the run ends.
    rps->freq_current = static_cast<u8>(cur < rps->hw_min ? rps->hw_min : cur);
    if (rps->freq_current < rps->freq_efficient) {
        rps->freq_current = rps->freq_efficient;
        rps->last_step = 0;
    } else {
        rps->last_step = adj;
    }
}

}  // namespace vmod
