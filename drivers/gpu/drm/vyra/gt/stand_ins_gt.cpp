// Temporary stand-ins for what the GT does not build yet: GEM's retire
// and idle-wait calls (counted; the idle wait answers what a test set), the
// pruning of forcewake domains by fused-off engines and the engine
// isolation mask. Each is replaced by its real implementation.
#include "drivers/gpu/drm/vyra/vyra_request.h"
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

// What a test sets for the GT's bring-up.
constinit intel_gt_stand_in_boot_record intel_gt_stand_in_boot;


// What GPU memory does not provide yet: no local memory.
// Every forcewake domain stays, whichever engines the fuses left.
void intel_uncore_prune_engine_fw(intel_uncore_unit*, vyra_gt*) {}

u32 intel_gt_isolation_class_mask(vyra_gt*) { return 0; }

}  // namespace vmod
