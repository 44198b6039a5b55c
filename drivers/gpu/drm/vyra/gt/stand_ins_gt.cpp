// Temporary stand-ins for the GT, its engines and requests and its GEM
// contexts until they exist: no fence the core sees is a request's, the
// TLB invalidation and the GT's interrupts are only counted, no context
// holds handle lookups of an object, and the engines and requests are
// small records of their own for the tests of activity tracking. The load
// and teardown stages are those of a GT without engines, microcontrollers
// or topology knowledge: they succeed and touch no register. The object
// caches of contexts, requests and the scheduler are not made (nothing
// allocates from them). Each is replaced by its real implementation.
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_irq.h"
#include "drivers/gpu/drm/vyra/gt/stand_ins_gt.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_sw_fence.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"

#include <drm/drm_print.h>
#include <vantu/dma-fence.h>
#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/llist.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

namespace vmod {

vyra_request* vyra_request_get(vyra_request* rq) { return rq; }
void vyra_request_put(vyra_request*) {}
bool vyra_request_started(const vyra_request*) { return true; }
void intel_rps_boost_request(vyra_request*) {}

u32 intel_gt_stand_in_tlb_invalidations;
u32 intel_gt_stand_in_ggtt_drains;
u32 intel_gt_stand_in_fault_reports;
bool intel_gt_stand_in_guc_available;
u32 intel_gt_stand_in_wopcm_guc_size;
u32 intel_gt_stand_in_engine_mask;

// No GT record yet: the device's address stands for its GT, and the GT
// has no address space.
vyra_gt* to_gt(vyra_device* dev) { return reinterpret_cast<vyra_gt*>(dev); }
// No GT reset runs: one flag word, only ever set by tests.
unsigned long intel_gt_stand_in_reset_flags;
unsigned long* intel_gt_reset_flags(vyra_gt*) { return &intel_gt_stand_in_reset_flags; }
vyra_device* intel_gt_device(vyra_gt* gt) { return reinterpret_cast<vyra_device*>(gt); }
intel_uncore_unit* intel_gt_uncore(vyra_gt* gt) { return &intel_gt_device(gt)->uncore; }
gpu_address_space* intel_gt_vm(vyra_gt*) { return nullptr; }

void intel_gt_invalidate_tlbs(vyra_gt*) { intel_gt_stand_in_tlb_invalidations++; }
void intel_gt_drain_ggtt_writes(vyra_gt*) { intel_gt_stand_in_ggtt_drains++; }
void intel_gt_report_and_clear_faults(vyra_gt*) { intel_gt_stand_in_fault_reports++; }
bool intel_gt_guc_fw_available(vyra_gt*) { return intel_gt_stand_in_guc_available; }
u32 intel_gt_wopcm_guc_size(vyra_gt*) { return intel_gt_stand_in_wopcm_guc_size; }

namespace {

// One closed list for the one GT of the module.
list_head stand_in_closed_vmas = {&stand_in_closed_vmas, &stand_in_closed_vmas};

}  // namespace

list_head* intel_gt_closed_vmas(vyra_gt*) { return &stand_in_closed_vmas; }

// ---------------------------------------------------------------------------
// Engines: records of their own, each with a kernel timeline.

struct gt_engine {
    vyra_gt* gt;
    u32 id;
    u64 kernel_timeline;
    llist_list idle_barriers;
    s32 wakerefs;
    u32 kicks;
};

namespace {

gt_engine stand_in_engines[intel_gt_stand_in_engine_count];

const char* stand_in_request_driver(dma_fence_base*) { return "stand-in"; }
const char* stand_in_request_timeline(dma_fence_base*) { return "request"; }

}  // namespace

u32 intel_gt_engine_mask(vyra_gt*) { return intel_gt_stand_in_engine_mask; }

gt_engine* intel_gt_engine(vyra_gt* gt, u32 id)
{
    if (id >= intel_gt_stand_in_engine_count)
        return nullptr;
    gt_engine* e = &stand_in_engines[id];
    e->gt = gt;
    e->id = id;
    if (!e->kernel_timeline)
        e->kernel_timeline = dma_fence_alloc_contexts(1);
    return e;
}

vyra_gt* intel_engine_gt(gt_engine* engine) { return engine->gt; }
u32 intel_engine_mask(const gt_engine* engine) { return 1u << engine->id; }
u64 intel_engine_kernel_timeline_context(gt_engine* engine) { return engine->kernel_timeline; }
llist_list* intel_engine_idle_barriers(gt_engine* engine) { return &engine->idle_barriers; }
void intel_engine_pm_get(gt_engine* engine) { engine->wakerefs++; }
void intel_engine_pm_put(gt_engine* engine) { engine->wakerefs--; }
void intel_engine_pm_put_delay(gt_engine* engine, u32) { engine->wakerefs--; }

int intel_engine_kick_barriers(gt_engine* engine)
{
    engine->kicks++;
    return 0;
}

s32 intel_gt_stand_in_engine_wakerefs(gt_engine* engine) { return engine->wakerefs; }
u32 intel_gt_stand_in_engine_kicks(gt_engine* engine) { return engine->kicks; }

// ---------------------------------------------------------------------------
// Requests: a fence and the fences it waited for.

namespace {

constexpr u32 stand_in_request_max_awaits = 8;

}  // namespace

struct vyra_request {
    dma_fence_base fence;  // first: the record goes with the fence
    gt_engine* engine;
    sw_fence_rec submit;
    const void* awaited[stand_in_request_max_awaits];
    u32 awaits;
    u16 uabi_class;
    s32 priority;
};

namespace {

const dma_fence_funcs stand_in_request_fence_ops = {
    .use_64bit_seqno = 0,
    .get_driver_name = stand_in_request_driver,
    .get_timeline_name = stand_in_request_timeline,
    .enable_signaling = nullptr,
    .signaled = nullptr,
    .wait = nullptr,
    .release = nullptr,
    .fence_value_str = nullptr,
    .timeline_value_str = nullptr,
};

VYRA_SW_FENCE_NOTIFY int stand_in_submit_notify(sw_fence_rec*, int) { return 0; }

spinlock stand_in_request_lock;

}  // namespace

vyra_request* intel_gt_stand_in_request(gt_engine* engine, bool kernel_context)
{
    auto* rq = static_cast<vyra_request*>(kzalloc(sizeof(vyra_request), ALLOC_KERNEL));
    if (!rq)
        return nullptr;
    u64 timeline = engine && kernel_context ? engine->kernel_timeline : dma_fence_alloc_contexts(1);
    dma_fence_setup(&rq->fence, &stand_in_request_fence_ops, &stand_in_request_lock, timeline, 1);
    rq->engine = engine;
    vyra_sw_fence_setup(&rq->submit, stand_in_submit_notify);
    return rq;
}

void intel_gt_stand_in_request_complete(vyra_request* rq) { (void)dma_fence_mark_signaled(&rq->fence); }
u32 intel_gt_stand_in_request_awaits(vyra_request* rq) { return rq->awaits; }
const void* intel_gt_stand_in_request_await(vyra_request* rq, u32 i) { return i < rq->awaits ? rq->awaited[i] : nullptr; }

dma_fence_base* vyra_request_fence(vyra_request* rq) { return &rq->fence; }
gt_engine* vyra_request_engine(vyra_request* rq) { return rq->engine; }
sw_fence_rec* vyra_request_submit_fence(vyra_request* rq) { return &rq->submit; }

// Only the stand-in requests are requests.
vyra_request* vyra_request_from_fence(dma_fence_base* fence)
{
    return fence->ops == &stand_in_request_fence_ops ? container_of(fence, &vyra_request::fence) : nullptr;
}

// A stand-in request completes when its fence signals.
bool vyra_request_completed(vyra_request* rq) { return dma_fence_flag_test(&rq->fence, fence_flag_signaled); }
u16 vyra_request_uabi_class(vyra_request* rq) { return rq->uabi_class; }
void intel_gt_stand_in_request_set_class(vyra_request* rq, u16 uabi_class) { rq->uabi_class = uabi_class; }

s32 vyra_request_wait_complete(vyra_request* rq, u32 flags, s32 timeout)
{
    s32 left = dma_fence_wait_jiffies(&rq->fence, flags & 1, timeout);
    return left == 0 ? -ETIME : left;
}

void vyra_request_set_priority(vyra_request* rq, s32 priority) { rq->priority = priority; }
s32 intel_gt_stand_in_request_priority(vyra_request* rq) { return rq->priority; }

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
    for (u32 id = 0; id < intel_gt_stand_in_engine_count; id++)
        if (intel_gt_stand_in_engine_mask & (1u << id))
            (void)intel_engine_kick_barriers(intel_gt_engine(gt, id));
}

int vyra_request_depend_on_fence(vyra_request* rq, dma_fence_base* fence)
{
    if (dma_fence_test_signaled(fence) || fence->context == rq->fence.context)
        return 0;
    if (rq->awaits == stand_in_request_max_awaits)
        return -ENOMEM;
    rq->awaited[rq->awaits++] = fence;
    return 0;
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
// Load and teardown: a GT without engines. The stage calls are counted for
// the driver load's tests.

intel_gt_stand_in_stage_record intel_gt_stand_in_stages;

void intel_gt_setup_early(vyra_gt* gt, vyra_device*)
{
    intel_gt_stand_in_stages.setup_early++;
    // A new GT is not wedged.
    if (intel_gt_stand_in_boot.wedged == gt)
        intel_gt_stand_in_boot.wedged = nullptr;
}
int intel_gt_setup_mmio(vyra_gt*) { return 0; }
void intel_gt_setup_hw_early(vyra_gt*) {}
int intel_gt_probe_local_memory(vyra_gt*) { return 0; }
void intel_gt_init_workarounds(vyra_device*) {}
void intel_gt_hw_reset_engines(vyra_gt*, u32) { intel_gt_stand_in_stages.engine_resets++; }
void intel_gt_register(vyra_gt*) { intel_gt_stand_in_stages.registered++; }
void intel_gt_unregister(vyra_gt*) { intel_gt_stand_in_stages.registered--; }
void intel_gt_remove(vyra_gt*) {}
void intel_gt_release(vyra_gt*) {}
void intel_gt_final_release(vyra_gt*) { intel_gt_stand_in_stages.final_releases++; }

// GEM initialisation's view of the GT: the bring-up fails with -EIO (no
// engines can run) unless a test says otherwise, so the load goes on with
// the GT wedged; no firmware image is available.
constinit intel_gt_stand_in_boot_record intel_gt_stand_in_boot;

int intel_gt_reset_trylock(vyra_gt*, int* srcu)
{
    *srcu = 0;
    return 0;
}
void intel_gt_reset_unlock(vyra_gt*, int) {}
void intel_gt_flush_chipset_cache(vyra_gt*) { intel_gt_stand_in_boot.chipset_flushes++; }

int intel_gt_bring_up(vyra_gt*)
{
    intel_gt_stand_in_boot.bring_ups++;
    return intel_gt_stand_in_boot.bring_up_result;
}
bool intel_gt_is_wedged(vyra_gt* gt) { return intel_gt_stand_in_boot.wedged == gt; }
void intel_gt_declare_wedged(vyra_gt* gt)
{
    intel_gt_stand_in_boot.wedged = gt;
    intel_gt_stand_in_boot.wedge_calls++;
}
void intel_uc_fetch_firmwares(vyra_gt*) { intel_gt_stand_in_boot.fw_fetches++; }
void intel_uc_cleanup_firmwares(vyra_gt*) { intel_gt_stand_in_boot.fw_cleanups++; }
u32 intel_gt_guc_fw_upload_size(vyra_gt*) { return intel_gt_stand_in_boot.guc_upload_size; }
u32 intel_gt_huc_fw_upload_size(vyra_gt*) { return intel_gt_stand_in_boot.huc_upload_size; }
void intel_gt_suspend_prepare(vyra_gt*) { intel_gt_stand_in_boot.suspend_prepares++; }
void intel_gt_suspend_late(vyra_gt*) { intel_gt_stand_in_boot.suspend_lates++; }
int intel_gt_resume(vyra_gt*)
{
    intel_gt_stand_in_boot.resumes++;
    return 0;
}
void intel_engines_driver_register(vyra_device*) { intel_gt_stand_in_boot.engine_registers++; }
void intel_engines_forget_uabi(vyra_device*) {}
void intel_gt_free_workarounds(vyra_device*) {}

// No GEM contexts exist yet.
void vyra_gem_contexts_init_early(vyra_device*) {}
bool vyra_gem_contexts_list_empty(vyra_device*) { return true; }

void intel_gt_print_info(vyra_gt*, drm_print_sink* p) { drm_printer_printf(p, "available engines: %x\n", 0u); }

// What a GT without engines, topology or microcontrollers answers.
bool intel_gt_reset_supported(vyra_gt*) { return false; }
bool intel_gt_engine_reset_supported(vyra_gt*) { return false; }
u32 intel_gt_cmd_parser_version(vyra_gt*) { return 0; }
void intel_gt_topology_summary(vyra_gt*, intel_gt_topology* out) { *out = {}; }
int intel_huc_check_status(vyra_gt*) { return -ENODEV; }
u32 intel_gt_isolation_class_mask(vyra_gt*) { return 0; }
u32 intel_gt_cs_timestamp_hz(vyra_gt*) { return 0; }

int intel_context_cache_init() { return 0; }
void intel_context_cache_exit() {}
int vyra_lut_handle_cache_init() { return 0; }
void vyra_gem_context_module_exit() {}
int vyra_request_cache_init() { return 0; }
void vyra_request_cache_exit() {}
int vyra_sched_cache_init() { return 0; }
void vyra_sched_cache_exit() {}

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
