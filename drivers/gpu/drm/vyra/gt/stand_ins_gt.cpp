// Temporary stand-ins for the GT, its engines and requests and its GEM
// contexts until they exist: no fence is a request's, the TLB invalidation
// and the GT's interrupts are only counted, and no context holds handle
// lookups of an object. The load and teardown stages are those of a GT
// without engines, microcontrollers or topology knowledge: they succeed
// and touch no register. The object caches of contexts, requests and the
// scheduler are not made (nothing allocates from them). Each is replaced
// by its real implementation.
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_irq.h"
#include "drivers/gpu/drm/vyra/gt/stand_ins_gt.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>

#include <vantu/printk.h>

namespace vmod {

// No request exists yet, so no fence is a request's.
vyra_request* vyra_request_from_fence(dma_fence_base*) { return nullptr; }
vyra_request* vyra_request_get(vyra_request* rq) { return rq; }
void vyra_request_put(vyra_request*) {}
bool vyra_request_started(const vyra_request*) { return true; }
void intel_rps_boost_request(vyra_request*) {}

u32 intel_gt_stand_in_tlb_invalidations;

// No GT record yet: the device's address stands for its GT, and the GT
// has no address space.
vyra_gt* to_gt(vyra_device* dev) { return reinterpret_cast<vyra_gt*>(dev); }
vyra_device* intel_gt_device(vyra_gt* gt) { return reinterpret_cast<vyra_device*>(gt); }
intel_uncore_unit* intel_gt_uncore(vyra_gt* gt) { return &intel_gt_device(gt)->uncore; }
gpu_address_space* intel_gt_vm(vyra_gt*) { return nullptr; }

void intel_gt_invalidate_tlbs(vyra_gt*) { intel_gt_stand_in_tlb_invalidations++; }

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

void intel_gt_setup_early(vyra_gt*, vyra_device*) { intel_gt_stand_in_stages.setup_early++; }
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

// No context exists, so no object's lookup list holds an entry; reaching
// one of these is a broken invariant.
bool vyra_gem_context_owned_by(const vyra_gem_context*, const drm_file_priv*) { BUG(); }
void vyra_gem_context_get(vyra_gem_context*) { BUG(); }
void vyra_gem_context_put(vyra_gem_context*) { BUG(); }
void vyra_gem_context_lut_close(vyra_gem_context*, u32) { BUG(); }
void vyra_lut_handle_free(vyra_lut_handle*) { BUG(); }

}  // namespace vmod
