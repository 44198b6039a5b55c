// Temporary stand-ins for what the GT's later stages build: request
// dependencies and scheduling, breadcrumbs, the submission back ends,
// power management, reset, the microcontrollers, the interrupt
// side and GEM contexts. The legacy-ring and GuC back ends refuse to run,
// so GT bring-up on them fails cleanly and leaves the GT wedged; the interrupt side only
// counts; no context holds handle lookups of an object. The scheduler's object
// cache is not made (nothing allocates from it). Each is replaced by its
// real implementation.
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/display/intel_display_reset.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_irq.h"
#include "drivers/gpu/drm/vyra/gt/stand_ins_gt.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_sw_fence.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler.h"
#include "drivers/gpu/drm/vyra/gt/intel_breadcrumbs.h"
#include "drivers/gpu/drm/vyra/gt/intel_breadcrumbs_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_requests.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_reset.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps.h"
#include "drivers/gpu/drm/vyra/gt/intel_submission_backends.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc.h"
#include "drivers/gpu/drm/vyra/vyra_cmd_parser.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler_types.h"

#include <drm/drm_print.h>
#include <vantu/dma-fence.h>
#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/llist.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/wait.h>

namespace vmod {

void intel_rps_boost_request(vyra_request*) {}

bool intel_gt_stand_in_guc_available;
u32 intel_gt_stand_in_wopcm_guc_size;
bool intel_gt_guc_fw_available(vyra_gt*) { return intel_gt_stand_in_guc_available; }
u32 intel_gt_wopcm_guc_size(vyra_gt*) { return intel_gt_stand_in_wopcm_guc_size; }


// ---------------------------------------------------------------------------
// Engines: what later stages keep of an engine. The wake state is a count.

namespace {

u32 stand_in_engine_kicks[VYRA_NUM_ENGINES];

}  // namespace

void intel_engine_pm_get(gt_engine* engine) { engine->wakeref.count++; }
void intel_engine_pm_put(gt_engine* engine) { engine->wakeref.count--; }
void intel_engine_pm_put_delay(gt_engine* engine, u32) { engine->wakeref.count--; }

int intel_engine_kick_barriers(gt_engine* engine)
{
    stand_in_engine_kicks[engine->id]++;
    return 0;
}

s32 intel_gt_stand_in_engine_wakerefs(gt_engine* engine) { return static_cast<s32>(engine->wakeref.count); }
u32 intel_gt_stand_in_engine_kicks(gt_engine* engine) { return stand_in_engine_kicks[engine->id]; }

// GEM contexts: none exists, so none names a request or sets its priority.
const char* vyra_gem_context_name(const vyra_gem_context*) { return "[vyra]"; }
bool vyra_gem_context_sched_attr(const vyra_gem_context*, vyra_sched_attr*) { return false; }

// Retiring and idling: counted; the idle wait runs the test's hook (which
// may signal what the test keeps busy) and answers what the test set.
intel_gt_stand_in_idle_record intel_gt_stand_in_idle;

void intel_gt_retire_requests(vyra_gt*) { intel_gt_stand_in_idle.retires++; }

int intel_gt_wait_for_idle(vyra_gt*, s32)
{
    intel_gt_stand_in_idle.waits++;
    if (intel_gt_stand_in_idle.hook)
        intel_gt_stand_in_idle.hook();
    return intel_gt_stand_in_idle.wait_result;
}

int intel_gt_terminally_wedged(vyra_gt*) { return intel_gt_stand_in_idle.wedged; }

void intel_gt_kick_all_barriers(vyra_gt* gt)
{
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id)
        (void)intel_engine_kick_barriers(engine);
}

// No GT interrupt handling yet: the banks stay as the hardware reset them
// (everything masked), and what reaches the GT is only recorded.
intel_gt_irq_stand_in_record intel_gt_stand_in_irq;

void gen5_gt_irq_reset(vyra_gt*) { intel_gt_stand_in_irq.resets[0]++; }
void gen5_gt_irq_postinstall(vyra_gt*) { intel_gt_stand_in_irq.postinstalls[0]++; }
void gen8_gt_irq_reset(vyra_gt*) { intel_gt_stand_in_irq.resets[1]++; }
void gen8_gt_irq_postinstall(vyra_gt*) { intel_gt_stand_in_irq.postinstalls[1]++; }
void gen11_gt_irq_reset(vyra_gt*) { intel_gt_stand_in_irq.resets[2]++; }
void gen11_gt_irq_postinstall(vyra_gt*) { intel_gt_stand_in_irq.postinstalls[2]++; }
void gen5_gt_enable_irq(vyra_gt*, u32 mask) { intel_gt_stand_in_irq.enabled_bits |= mask; }
void gen5_gt_disable_irq(vyra_gt*, u32 mask) { intel_gt_stand_in_irq.enabled_bits &= ~mask; }
void gen6_gt_pm_unmask_irq(vyra_gt*, u32 mask) { intel_gt_stand_in_irq.pm_unmasked_bits |= mask; }
void gen6_gt_pm_mask_irq(vyra_gt*, u32 mask) { intel_gt_stand_in_irq.pm_unmasked_bits &= ~mask; }

namespace {

void gt_stand_in_iir(u32 iir)
{
    intel_gt_stand_in_irq.gt_iir_calls++;
    intel_gt_stand_in_irq.last_gt_iir = iir;
}

void gt_stand_in_master(u32 master_ctl)
{
    intel_gt_stand_in_irq.master_calls++;
    intel_gt_stand_in_irq.last_master_ctl = master_ctl;
}

// Engines stand for themselves by class: the address of their counter.
intel_engine_cs* gt_stand_in_engine(u8 engine_class)
{
    return reinterpret_cast<intel_engine_cs*>(&intel_gt_stand_in_irq.engine_irqs[engine_class]);
}

}  // namespace

void gen5_gt_handle_interrupts(vyra_gt*, u32 gt_iir) { gt_stand_in_iir(gt_iir); }
void gen6_gt_handle_interrupts(vyra_gt*, u32 gt_iir) { gt_stand_in_iir(gt_iir); }
void gen8_gt_handle_interrupts(vyra_gt*, u32 master_ctl) { gt_stand_in_master(master_ctl); }
void gen11_gt_handle_interrupts(vyra_gt*, u32 master_ctl) { gt_stand_in_master(master_ctl); }

void gen6_rps_handle_pm_iir(vyra_gt*, u32 pm_iir)
{
    intel_gt_stand_in_irq.pm_iir_calls++;
    intel_gt_stand_in_irq.last_pm_iir = pm_iir;
}

void gen5_rps_handle_irq(vyra_gt*) { intel_gt_stand_in_irq.pcu_events++; }

intel_engine_cs* intel_engine_find_uabi(vyra_device*, u8 engine_class, u8 instance)
{
    if (instance != 0 || engine_class > ENGINE_CLASS_VIDEO)
        return nullptr;
    return gt_stand_in_engine(engine_class);
}

void intel_engine_irq_hook(intel_engine_cs* engine, u32) { (*reinterpret_cast<u32*>(engine))++; }

// ---------------------------------------------------------------------------
// The later stages of the GT's life cycle: a GT without timelines, request
// retirement, power management, microcontrollers or reset
// hardware. The reset state keeps its flag word (the GT starts wedged and
// a wedge on init or fini stays); the legacy-ring and GuC back ends refuse
// to run (-EIO), so bring-up fails cleanly and the load goes on with the GT
// wedged.

intel_gt_stand_in_stage_record intel_gt_stand_in_stages;
constinit intel_gt_stand_in_boot_record intel_gt_stand_in_boot;

void intel_gt_reset_setup(vyra_gt* gt)
{
    static const char reset_key = 0;
    intel_gt_stand_in_stages.setup_early++;
    mutex_setup(&gt->reset.mutex, "&gt->reset.mutex", &reset_key);
    wait_queue_head_setup(&gt->reset.queue, "&gt->reset.queue", &reset_key);
    __atomic_fetch_or(&gt->reset.flags, 1ul << GT_WEDGED, __ATOMIC_ACQ_REL);
}
void intel_gt_reset_teardown(vyra_gt*) {}
void intel_gt_declare_wedged(vyra_gt* gt)
{
    intel_gt_stand_in_boot.wedge_calls++;
    __atomic_fetch_or(&gt->reset.flags, 1ul << GT_WEDGED, __ATOMIC_ACQ_REL);
}
void intel_gt_wedge_on_init(vyra_gt* gt)
{
    intel_gt_declare_wedged(gt);
    __atomic_fetch_or(&gt->reset.flags, 1ul << GT_WEDGED_ON_INIT, __ATOMIC_ACQ_REL);
}
void intel_gt_wedge_on_fini(vyra_gt* gt)
{
    intel_gt_declare_wedged(gt);
    __atomic_fetch_or(&gt->reset.flags, 1ul << GT_WEDGED_ON_FINI, __ATOMIC_ACQ_REL);
}
bool intel_gt_try_unwedge(vyra_gt* gt)
{
    constexpr unsigned long permanent = 1ul << GT_WEDGED_ON_INIT | 1ul << GT_WEDGED_ON_FINI;
    if (gt->reset.flags & permanent)
        return false;
    __atomic_fetch_and(&gt->reset.flags, ~(1ul << GT_WEDGED), __ATOMIC_ACQ_REL);
    return true;
}
void intel_gt_hw_reset_engines(vyra_gt*, u32) { intel_gt_stand_in_stages.engine_resets++; }
// No hang recovery yet: a report runs the display's side of a full reset
// around a reset that changes nothing.
void intel_gt_report_hang(vyra_gt* gt, u32, u32, const char*, ...)
{
    intel_gt_stand_in_stages.hang_reports++;
    intel_display_gpu_reset_prepare(gt->device);
    intel_display_gpu_reset_finish(gt->device);
}
int intel_gt_reset_trylock(vyra_gt*, int* srcu)
{
    *srcu = 0;
    return 0;
}
void intel_gt_reset_unlock(vyra_gt*, int) {}

void intel_gt_pm_setup_early(vyra_gt*) {}
void intel_gt_pm_power_setup(vyra_gt*) {}
void intel_gt_pm_power_teardown(vyra_gt*) {}
bool intel_gt_awake(vyra_gt* gt) { return gt->wakeref.count != 0; }
void intel_rps_setup_early(intel_rps_state*) {}
void intel_uc_setup_early(vyra_uc*) {}
void intel_uc_setup_mmio(vyra_uc*) {}
void intel_uc_setup_late(vyra_uc*) {}
void intel_uc_remove(vyra_uc*) {}
void intel_uc_release_late(vyra_uc*) {}
int intel_uc_wait_for_idle(vyra_uc*, s32) { return 0; }
bool intel_uc_uses_guc_submission(vyra_uc*) { return false; }
void intel_gt_ips_register(vyra_gt*) { intel_gt_stand_in_stages.registered++; }
void intel_gt_ips_unregister(vyra_gt*) { intel_gt_stand_in_stages.registered--; }


int intel_engine_init_cmd_parser(gt_engine*) { return 0; }
void intel_engine_cleanup_cmd_parser(gt_engine*) {}
void intel_engine_pm_setup(gt_engine*) {}
void intel_engine_heartbeat_setup(gt_engine*) {}
void intel_engine_pm_await_idle(gt_engine*) {}
void intel_engine_add_user(gt_engine*) {}

// ---------------------------------------------------------------------------
// What the execlists back end calls in areas not built yet: the GT's wake
// count, pinned-context scrubbing, heartbeat pulses, engine resets and hang
// reports (recorded).

void intel_engine_scrub_pinned_contexts(gt_engine*) {}
int intel_engine_force_pulse(gt_engine*) { return -ENODEV; }

void intel_gt_wake_get(vyra_gt* gt)
{
    irq_lock_guard irq_off;
    gt->wakeref.count++;
}
void intel_gt_wake_put_async(vyra_gt* gt)
{
    irq_lock_guard irq_off;
    gt->wakeref.count--;
}

int intel_engine_reset_single(gt_engine*, const char* reason)
{
    intel_gt_stand_in_stages.single_resets++;
    intel_gt_stand_in_stages.last_reset_reason = reason;
    return 0;
}
void vyra_request_mark_reset(vyra_request* rq, bool guilty)
{
    if (!guilty)
        return;
    intel_gt_stand_in_stages.guilty_verdicts++;
    (void)vyra_request_set_error_once(rq, -EIO);
}

// No back end other than execlists exists.
int intel_ring_submission_setup(gt_engine*) { return intel_gt_stand_in_boot.backend_result; }
int intel_guc_submission_setup(gt_engine*) { return intel_gt_stand_in_boot.backend_result; }


// What GPU memory does not provide yet: no local memory.
// Every forcewake domain stays, whichever engines the fuses left.
void intel_uncore_prune_engine_fw(intel_uncore_unit*, vyra_gt*) {}

void intel_uc_fetch_firmwares(vyra_gt*) { intel_gt_stand_in_boot.fw_fetches++; }
void intel_uc_cleanup_firmwares(vyra_gt*) { intel_gt_stand_in_boot.fw_cleanups++; }
u32 intel_gt_guc_fw_upload_size(vyra_gt*) { return intel_gt_stand_in_boot.guc_upload_size; }
u32 intel_gt_huc_fw_upload_size(vyra_gt*) { return intel_gt_stand_in_boot.huc_upload_size; }
void intel_gt_suspend_prepare(vyra_gt*) { intel_gt_stand_in_boot.suspend_prepares++; }
void intel_gt_suspend_late(vyra_gt*) { intel_gt_stand_in_boot.suspend_lates++; }
// Without the GT's power management nothing starts the engines: a resume
// fails (-EIO, the GT stays wedged) unless a test's hook starts them; the
// first successful resume leaves the start's wedge.
int intel_gt_resume(vyra_gt* gt)
{
    intel_gt_stand_in_boot.resumes++;
    if (!intel_gt_stand_in_boot.resume_hook)
        return -EIO;
    intel_gt_stand_in_boot.resume_hook(gt);
    (void)intel_gt_try_unwedge(gt);
    return 0;
}
void intel_engines_driver_register(vyra_device*) { intel_gt_stand_in_boot.engine_registers++; }
void intel_engines_forget_uabi(vyra_device*) {}

// No GEM contexts exist yet.
void vyra_gem_contexts_init_early(vyra_device*) {}
bool vyra_gem_contexts_list_empty(vyra_device*) { return true; }

// What a GT without reset hardware, command parser or microcontrollers
// answers.
bool intel_gt_reset_supported(vyra_gt*) { return false; }
bool intel_gt_engine_reset_supported(vyra_gt*) { return intel_gt_stand_in_stages.engine_reset_supported; }
u32 intel_gt_cmd_parser_version(vyra_gt*) { return 0; }
int intel_huc_check_status(vyra_gt*) { return -ENODEV; }
u32 intel_gt_isolation_class_mask(vyra_gt*) { return 0; }

int vyra_lut_handle_cache_init() { return 0; }
void vyra_gem_context_module_exit() {}

// A client's contexts: there are none to open or close.
int vyra_gem_context_open(vyra_device*, vyra_client_record*) { return 0; }
void vyra_gem_context_close_all(vyra_client_record*) {}
// No context exists, so no remap bit has anyone to reach.
void vyra_gem_contexts_remap_l3_slice(vyra_device*, u32) {}

// No context exists, so no request is old enough to throttle on.
vyra_request* vyra_gem_context_throttle_next(drm_file_priv*, u32*, u32) { return nullptr; }

// No context exists, so no object's lookup list holds an entry; reaching
// one of these is a broken invariant.
bool vyra_gem_context_owned_by(const vyra_gem_context*, const drm_file_priv*) { BUG(); }
void vyra_gem_context_get(vyra_gem_context*) { BUG(); }
void vyra_gem_context_put(vyra_gem_context*) { BUG(); }
void vyra_gem_context_lut_close(vyra_gem_context*, u32) { BUG(); }
void vyra_lut_handle_free(vyra_lut_handle*) { BUG(); }

}  // namespace vmod
