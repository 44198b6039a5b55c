// GT power management: the GT's wake state (an awake GT holds the GT
// interrupt's display power domain and runs RC6, frequency control and the
// retire worker in their active mode), its busy time, and the GT's suspend
// and resume steps, the resume being where the GT leaves its wedge.
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_pm.h"

#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_requests.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_llc.h"
#include "drivers/gpu/drm/vyra/gt/intel_rc6.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps.h"
#include "drivers/gpu/drm/vyra/gt/intel_reset.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"
#include "drivers/gpu/drm/vyra/vyra_utils.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

constexpr s32 suspend_idle_jiffies = 20;  // 200 ms

vyra_gt* gt_of_wakeref(wakeref_tracker* wf) { return container_of(wf, &vyra_gt::wakeref); }

// A device without display power wells (no display, or not set up) has no
// GT interrupt domain to hold.
bool has_gt_irq_domain(vyra_device* dev) { return dev->power_domains.wells != nullptr; }

void busy_stats_update(vyra_gt* gt, bool active)
{
    irq_lock_guard irq_off;
    __atomic_fetch_add(&gt->busy_stats.seq, 1, __ATOMIC_ACQ_REL);
    s64 now = static_cast<s64>(zuv_clock_ns());
    if (active) {
        gt->busy_stats.start_ns = now;
        gt->busy_stats.active = 1;
    } else {
        gt->busy_stats.active = 0;
        gt->busy_stats.total_ns += now - gt->busy_stats.start_ns;
    }
    __atomic_fetch_add(&gt->busy_stats.seq, 1, __ATOMIC_ACQ_REL);
}

int gt_wake_unpark(wakeref_tracker* wf)
{
    vyra_gt* gt = gt_of_wakeref(wf);
    vyra_device* dev = gt->device;
    gt->awake_ref = has_gt_irq_domain(dev) ? intel_display_power_acquire(dev, power_domain::GT_IRQ) : 1;
    intel_rc6_on_gt_awake(&gt->rc6);
    intel_rps_on_gt_awake(&gt->rps);
    intel_gt_unpark_requests(gt);
    busy_stats_update(gt, true);
    return 0;
}

int gt_wake_park(wakeref_tracker* wf)
{
    vyra_gt* gt = gt_of_wakeref(wf);
    vyra_device* dev = gt->device;
    intel_wakeref_t ref = gt->awake_ref;
    gt->awake_ref = 0;
    busy_stats_update(gt, false);
    intel_gt_park_requests(gt);
    vyra_vma_reap_closed(gt);
    intel_rps_on_gt_idle(&gt->rps);
    intel_rc6_on_gt_idle(&gt->rc6);
    // No interrupt handler may still be looking at the GT's engines.
    if (dev->pdev)
        intel_irq_sync(dev);
    if (has_gt_irq_domain(dev))
        intel_display_power_release_deferred(dev, power_domain::GT_IRQ, ref);
    return 0;
}

constexpr wakeref_ops gt_wake_ops = {.get = gt_wake_unpark, .put = gt_wake_park};

// User forcewake holds the GT awake without a wake reference of its own:
// a suspend lets those holders go and the resume takes them back.
void gt_account_user_forcewake(vyra_gt* gt, bool suspending)
{
    s32 count = gt->user_forcewake_refs;
    if (!count)
        return;
    intel_gt_wake_get(gt);
    {
        irq_lock_guard irq_off;
        if (suspending)
            gt->wakeref.count -= static_cast<u32>(count);
        else
            gt->wakeref.count += static_cast<u32>(count);
    }
    intel_gt_wake_put(gt);
}

void gt_drain_for_suspend(vyra_gt* gt)
{
    if (intel_gt_wait_until_idle(gt, suspend_idle_jiffies) == -ETIME) {
        intel_gt_declare_wedged(gt);
        (void)intel_gt_retire_requests_wait(gt, 0, nullptr);
    }
    (void)intel_wakeref_await_idle(&gt->wakeref);
}

// Each engine's hook, in id order, where the back end has one.
template <typename Hook>
void for_each_engine_hook(vyra_gt* gt, Hook hook)
{
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id)
        hook(engine);
}

// Brings the engines and their contexts back to a known state after
// whatever the GPU went through (a suspend, the firmware at load).
void gt_sanitize(vyra_gt* gt)
{
    vyra_device* dev = gt->device;
    intel_wakeref_t rpm = intel_rpm_get_ref(&dev->runtime_pm);
    intel_uncore_fw_get(gt->uncore, FORCEWAKE_ALL);

    if (intel_gt_is_wedged(gt))
        (void)intel_gt_try_unwedge(gt);
    for_each_engine_hook(gt, [](gt_engine* e) {
        if (e->reset_begin)
            e->reset_begin(e);
    });
    intel_uc_prepare_reset(&gt->microcontrollers);
    for_each_engine_hook(gt, [](gt_engine* e) {
        if (e->scrub)
            e->scrub(e);
    });
    if (!INTEL_INFO(dev)->gpu_reset_clobbers_display)
        (void)intel_gt_hw_reset_engines(gt, ALL_ENGINES);
    for_each_engine_hook(gt, [](gt_engine* e) {
        if (e->reset_replay)
            e->reset_replay(e, false);
        e->work_serial++;
    });
    intel_uc_reset_submission(&gt->microcontrollers, false);
    for_each_engine_hook(gt, [](gt_engine* e) {
        if (e->reset_end)
            e->reset_end(e);
    });
    intel_rps_quiet_irqs(&gt->rps);

    intel_uncore_fw_put(gt->uncore, FORCEWAKE_ALL);
    (void)rpm;
    intel_rpm_put_ref(&dev->runtime_pm);
}

int gt_restart_engines(vyra_gt* gt)
{
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id) {
        intel_engine_wake_get(engine);
        engine->work_serial++;
        int err = intel_engine_restart(engine);
        intel_engine_wake_put(engine);
        if (err) {
            dev_print_err(gt->device->drm.dev, "[drm] *ERROR* Failed to restart %s (%d)\n", engine->name, err);
            return err;
        }
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The wake state.

void intel_gt_pm_setup_early(vyra_gt* gt)
{
    intel_wakeref_setup(&gt->wakeref, &gt->device->runtime_pm, &gt_wake_ops);
    gt->busy_stats.seq = 0;
}

void intel_gt_pm_setup(vyra_gt* gt)
{
    intel_rc6_setup(&gt->rc6);
    intel_rps_setup(&gt->rps);
}

void intel_gt_pm_teardown(vyra_gt* gt) { intel_rc6_stop(&gt->rc6); }

void intel_gt_wake_get(vyra_gt* gt) { (void)intel_wakeref_get(&gt->wakeref); }
void intel_gt_wake_put(vyra_gt* gt) { intel_wakeref_put(&gt->wakeref); }
void intel_gt_wake_put_async(vyra_gt* gt) { intel_wakeref_put_async(&gt->wakeref); }
bool intel_gt_awake(vyra_gt* gt) { return intel_wakeref_is_active(&gt->wakeref); }

s64 intel_gt_awake_ns(vyra_gt* gt)
{
    s64 total;
    u32 seq;
    do {
        while ((seq = __atomic_load_n(&gt->busy_stats.seq, __ATOMIC_ACQUIRE)) & 1)
            cpu_pause();
        total = gt->busy_stats.total_ns;
        if (gt->busy_stats.active)
            total += static_cast<s64>(zuv_clock_ns()) - gt->busy_stats.start_ns;
    } while (__atomic_load_n(&gt->busy_stats.seq, __ATOMIC_ACQUIRE) != seq);
    return total;
}

// ---------------------------------------------------------------------------
// Suspend and resume.

void intel_gt_suspend_begin(vyra_gt* gt)
{
    gt_account_user_forcewake(gt, true);
    if (intel_gt_awake(gt))
        gt_drain_for_suspend(gt);
    intel_uc_suspend_system(&gt->microcontrollers);
}

void intel_gt_suspend_finish(vyra_gt* gt)
{
    // RC6, frequency control and the LLC table keep their programming.
    if (intel_gt_awake(gt))
        gt_drain_for_suspend(gt);
}

void intel_gt_suspend_runtime(vyra_device* dev) { intel_uc_suspend_runtime(&to_gt(dev)->microcontrollers); }

void intel_gt_resume_after_runtime_suspend(vyra_device* dev)
{
    vyra_gt* gt = to_gt(dev);
    intel_gt_enable_swizzling(gt);
    if (gt->ggtt)
        intel_ggtt_rewrite_fences(gt->ggtt);
    (void)intel_uc_resume_runtime(&gt->microcontrollers);
}

int intel_gt_resume_system(vyra_gt* gt)
{
    constexpr unsigned long permanent = 1ul << GT_WEDGED_ON_INIT | 1ul << GT_WEDGED_ON_FINI;
    if (gt->reset.flags & permanent)
        return 1;

    gt_sanitize(gt);

    intel_gt_wake_get(gt);
    intel_uncore_fw_get(gt->uncore, FORCEWAKE_ALL);
    intel_rc6_reset_state(&gt->rc6);

    int err;
    if (intel_gt_is_wedged(gt)) {
        err = -EIO;
        goto out;
    }
    err = intel_gt_init_hardware(gt);
    if (err) {
        vyra_dev_log(gt->device, KERN_ERR, "Failed to initialize GPU, declaring it wedged!\n");
        intel_gt_declare_wedged(gt);
        goto out;
    }
    intel_uc_finish_reset(&gt->microcontrollers);
    intel_rps_start(&gt->rps);
    intel_llc_program_ring_freq_table(gt);
    err = gt_restart_engines(gt);
    if (err) {
        intel_gt_declare_wedged(gt);
        goto out;
    }
    intel_rc6_start(&gt->rc6);
    (void)intel_uc_resume_system(&gt->microcontrollers);
    gt_account_user_forcewake(gt, false);

out:
    intel_uncore_fw_put(gt->uncore, FORCEWAKE_ALL);
    intel_gt_wake_put(gt);
    return err;
}

// What the device's power management asks of the GT around a resume: the
// faults the firmware left, and engines reset from whatever they ran.
void intel_gt_check_and_clear_faults(vyra_device* dev) { intel_gt_report_and_clear_faults(to_gt(dev)); }
void intel_gt_reset_all_engines(vyra_device* dev) { (void)intel_gt_hw_reset_engines(to_gt(dev), ALL_ENGINES); }

}  // namespace vmod
