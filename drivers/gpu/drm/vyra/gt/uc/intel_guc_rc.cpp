// GuC RC: the switch of RC6 control between the host and the GuC.
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_rc.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_ct.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_fwif.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

// Hands RC6 control to the GuC or back to the host with one message, after checking that the GuC
// is in use, wants submission and is ready. The early set-up derives its flags from the GuC's
// submission flags, so it must run after those are decided. Both public switches go through one
// sender that logs the outcome.
int guc_rc_control(vyra_guc* guc, bool to_guc)
{
    if (!intel_guc_is_used(guc) || !guc->wants_submit || !guc->rc_can_run)
        return -EOPNOTSUPP;
    if (!intel_guc_is_ready(guc))
        return -EINVAL;
    u32 action[] = {GUC_ACTION_HOST2GUC_SETUP_PC_GUCRC, to_guc ? GUCRC_FIRMWARE_CONTROL : GUCRC_HOST_CONTROL};
    int ret = intel_guc_ct_send(&guc->ct, action, 2, nullptr, 0, 0);
    // A positive return is a reply value this action does not expect, so 1 becomes -EPROTO, while
    // 0 and negative errors pass unchanged.
    int err = ret > 0 ? -EPROTO : ret;
    if (err) {
        intel_guc_err(guc, "Failed to %s GuC RC (%pe)\n", to_guc ? "enable" : "disable", ERR_PTR(err));
        return err;
    }
    dev_print_info(&guc_to_gt(guc)->device->pdev->dev, "[drm] GuC RC: %s\n", to_guc ? "enabled" : "disabled");
    return 0;
}

}  // namespace

void intel_guc_rc_setup_early(vyra_guc* guc)
{
    guc->rc_can_run = guc->can_submit && GRAPHICS_VER(guc_to_gt(guc)->device) >= 12;
    guc->rc_wants_run = guc->rc_can_run && guc->wants_submit;
}

bool intel_uc_uses_guc_rc(vyra_uc* uc)
{
    return intel_guc_submission_is_used(&uc->guc) && uc->guc.rc_wants_run;
}

int intel_guc_rc_to_guc(vyra_guc* guc) { return guc_rc_control(guc, true); }

int intel_guc_rc_to_host(vyra_guc* guc) { return guc_rc_control(guc, false); }

}  // namespace vmod
