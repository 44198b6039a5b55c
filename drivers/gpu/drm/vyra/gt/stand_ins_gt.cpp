// Temporary stand-ins for the GT, its engines and requests and its GEM
// contexts until they exist: no fence is a request's, the TLB invalidation
// is only counted, and no context holds handle lookups of an object. Each
// is replaced by its real implementation.
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/stand_ins_gt.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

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

// No context exists, so no object's lookup list holds an entry; reaching
// one of these is a broken invariant.
bool vyra_gem_context_owned_by(const vyra_gem_context*, const drm_file_priv*) { BUG(); }
void vyra_gem_context_get(vyra_gem_context*) { BUG(); }
void vyra_gem_context_put(vyra_gem_context*) { BUG(); }
void vyra_gem_context_lut_close(vyra_gem_context*, u32) { BUG(); }
void vyra_lut_handle_free(vyra_lut_handle*) { BUG(); }

}  // namespace vmod
