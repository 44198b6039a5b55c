// Temporary stand-ins for what the GT's later stages build: request
// dependencies and scheduling, breadcrumbs, the submission back ends,
// power management, reset, the microcontrollers, the interrupt
// side and GEM contexts. The legacy-ring back end refuses to run,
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
#include "drivers/gpu/drm/vyra/gt/intel_submission_backends.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline.h"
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


// GEM contexts: none exists, so none names a request or sets its priority.
const char* vyra_gem_context_name(const vyra_gem_context*) { return "[vyra]"; }
bool vyra_gem_context_sched_attr(const vyra_gem_context*, vyra_sched_attr*) { return false; }

// Retiring and idling as GEM asks: counted; the idle wait runs the test's
// hook (which may signal what the test keeps busy) and answers what the
// test set.
intel_gt_stand_in_idle_record intel_gt_stand_in_idle;

void intel_gt_retire_requests(vyra_gt*) { intel_gt_stand_in_idle.retires++; }

int intel_gt_wait_for_idle(vyra_gt*, s32)
{
    intel_gt_stand_in_idle.waits++;
    if (intel_gt_stand_in_idle.hook)
        intel_gt_stand_in_idle.hook();
    return intel_gt_stand_in_idle.wait_result;
}


// ---------------------------------------------------------------------------
// The later stages of the GT's life cycle: a GT without timelines, request
// retirement, power management, microcontrollers or reset
// hardware. The reset state keeps its flag word (the GT starts wedged and
// a wedge on init or fini stays); the legacy-ring back end refuses
// to run (-EIO), so bring-up fails cleanly and the load goes on with the GT
// wedged.

constinit intel_gt_stand_in_boot_record intel_gt_stand_in_boot;



int intel_engine_init_cmd_parser(gt_engine*) { return 0; }
void intel_engine_cleanup_cmd_parser(gt_engine*) {}

// No back end other than execlists exists.
int intel_ring_submission_setup(gt_engine*) { return intel_gt_stand_in_boot.backend_result; }


// What GPU memory does not provide yet: no local memory.
// Every forcewake domain stays, whichever engines the fuses left.
void intel_uncore_prune_engine_fw(intel_uncore_unit*, vyra_gt*) {}


// No GEM contexts exist yet.
void vyra_gem_contexts_init_early(vyra_device*) {}
bool vyra_gem_contexts_list_empty(vyra_device*) { return true; }

// What a GT without command parser answers.
u32 intel_gt_cmd_parser_version(vyra_gt*) { return 0; }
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
// Nor does a request point at a GEM context for a reset's verdict.
vyra_gem_context* vyra_gem_context_get_live(vyra_gem_context*) { BUG(); }
vyra_gem_context_hang_stats* vyra_gem_context_hang_stats_of(vyra_gem_context*) { BUG(); }

}  // namespace vmod
