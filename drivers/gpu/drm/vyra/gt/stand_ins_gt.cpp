// Temporary stand-ins for what the GT's later stages build: the submission
// back ends, power management, reset, workarounds, the interrupt side and
// GEM contexts. Engine back ends refuse to run, so
// GT bring-up fails cleanly and leaves the GT wedged; the interrupt side
// only counts; no context holds handle lookups of an object. Each is
// replaced by its real implementation.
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
#include "drivers/gpu/drm/vyra/gt/intel_gt_buffer_pool.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_requests.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_guc_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_migrate.h"
#include "drivers/gpu/drm/vyra/gt/intel_renderstate.h"
#include "drivers/gpu/drm/vyra/gt/intel_reset.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps.h"
#include "drivers/gpu/drm/vyra/gt/intel_submission_backends.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline.h"
#include "drivers/gpu/drm/vyra/gt/intel_workarounds.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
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
bool gen11_gt_reset_one_iir(vyra_gt*, u32, u32) { return false; }
void gt_pm_irq_clear_identity(vyra_gt*, u32) { intel_gt_stand_in_irq.pm_identity_clears++; }
void gt_pm_irq_enable(vyra_gt* gt, u32 mask)
{
    gt->pm_irq_enable_bits |= mask;
    intel_gt_stand_in_irq.pm_unmasked_bits |= mask;
}
void gt_pm_irq_disable(vyra_gt* gt, u32 mask)
{
    gt->pm_irq_enable_bits &= ~mask;
    intel_gt_stand_in_irq.pm_unmasked_bits &= ~mask;
}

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
// The later stages of the GT's life cycle: a GT without power management,
// microcontrollers, workarounds or reset hardware. The reset state keeps its flag word (the GT starts wedged and
// a wedge on init or fini stays); every engine back end refuses to run
// (-EIO), so bring-up fails cleanly and the load goes on with the GT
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
// The GuC's domain alone, as the full reset code will pulse it.
int intel_gt_reset_guc_domain(vyra_gt* gt)
{
    u32 bit = GRAPHICS_VER(gt->device) >= 11 ? GEN11_GRDOM_GUC : GEN9_GRDOM_GUC;
    intel_uncore_unit* uncore = gt->uncore;
    intel_uncore_fw_get(uncore, FORCEWAKE_ALL);
    intel_uncore_write_fw(uncore, GUC_GDRST, bit);
    int err = intel_uncore_poll_reg_fw(uncore, GUC_GDRST, bit, 0, 500, 10, nullptr);
    intel_uncore_fw_put(uncore, FORCEWAKE_ALL);
    return err;
}
// No hang recovery yet: a report runs the display's side of a full reset
// around a reset that changes nothing.
void intel_gt_report_hang(vyra_gt* gt, u32, u32, const char*, ...)
{
    intel_display_gpu_reset_prepare(gt->device);
    intel_display_gpu_reset_finish(gt->device);
}
int intel_gt_reset_trylock(vyra_gt*, int* srcu)
{
    *srcu = 0;
    return 0;
}
void intel_gt_reset_unlock(vyra_gt*, int) {}

void intel_gt_buffer_pool_setup(vyra_gt* gt)
{
    for (list_head& l : gt->batch_pool.cache_list)
        list_init(&l);
}
void intel_gt_buffer_pool_flush(vyra_gt*) {}
void intel_gt_pm_setup_early(vyra_gt*) {}
void intel_gt_pm_power_setup(vyra_gt*) {}
void intel_gt_pm_power_teardown(vyra_gt*) {}
bool intel_gt_awake(vyra_gt* gt) { return gt->wakeref.count != 0; }
void intel_rps_setup_early(intel_rps_state*) {}
void intel_migrate_setup(gt_migrate*, vyra_gt*) {}
void intel_migrate_teardown(gt_migrate*) {}
void intel_gt_ips_register(vyra_gt*) { intel_gt_stand_in_stages.registered++; }
void intel_gt_ips_unregister(vyra_gt*) { intel_gt_stand_in_stages.registered--; }

void intel_gt_init_workarounds(vyra_device*) {}
void intel_gt_free_workarounds(vyra_device*) {}
void intel_gt_apply_workarounds(vyra_gt*) {}
bool intel_gt_verify_workarounds(vyra_gt*, const char*) { return true; }
void intel_engine_setup_workarounds(gt_engine*) {}
void intel_engine_setup_whitelist(gt_engine*) {}
void intel_engine_setup_ctx_workarounds(gt_engine*) {}
void intel_engine_apply_workarounds(gt_engine*) {}
void intel_engine_apply_whitelist(gt_engine*) {}
int intel_engine_emit_ctx_wa(vyra_request*) { return 0; }
void intel_wa_list_free(wa_list* wal) { *wal = {}; }

int intel_engine_init_cmd_parser(gt_engine*) { return 0; }
void intel_engine_cleanup_cmd_parser(gt_engine*) {}
void intel_engine_pm_setup(gt_engine*) {}
void intel_engine_heartbeat_setup(gt_engine*) {}
void intel_engine_pm_await_idle(gt_engine*) {}
void intel_engine_add_user(gt_engine*) {}

// No back end exists: the engines cannot run.
int execlist_backend_setup(gt_engine*) { return intel_gt_stand_in_boot.backend_result; }
int intel_ring_submission_setup(gt_engine*) { return intel_gt_stand_in_boot.backend_result; }
int intel_guc_submission_setup(gt_engine*) { return intel_gt_stand_in_boot.backend_result; }

int intel_renderstate_init(intel_renderstate*, intel_context*) { return -ENODEV; }
int intel_renderstate_emit(intel_renderstate*, vyra_request*) { return -ENODEV; }
void intel_renderstate_fini(intel_renderstate*, intel_context*) {}

// What GPU memory does not provide yet: no local memory.
// Every forcewake domain stays, whichever engines the fuses left.
void intel_uncore_prune_engine_fw(intel_uncore_unit*, vyra_gt*) {}

void intel_gt_suspend_prepare(vyra_gt*) { intel_gt_stand_in_boot.suspend_prepares++; }
void intel_gt_suspend_late(vyra_gt*) { intel_gt_stand_in_boot.suspend_lates++; }
// The first successful resume leaves the start's wedge.
int intel_gt_resume(vyra_gt* gt)
{
    intel_gt_stand_in_boot.resumes++;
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
bool intel_gt_engine_reset_supported(vyra_gt*) { return false; }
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
