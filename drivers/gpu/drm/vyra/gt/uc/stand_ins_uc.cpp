// Temporary stand-ins for the GuC's services without code yet and for the
// HuC. The log and the additional data structure get buffers of their own
// so that the boot parameters name real GGTT addresses; GuC submission is
// not offered (no platform can submit through the GuC yet) and SLPC is not
// selected; the HuC's image is chosen and pinned but not uploaded. Each is
// replaced by its real implementation.
#include "drivers/gpu/drm/vyra/gt/uc/stand_ins_uc.h"

#include "drivers/gpu/drm/vyra/gt/uc/intel_guc.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <vantu/errno.h>

namespace vmod {

intel_uc_stand_in_record intel_uc_stand_in;

namespace {

// A crash and a debug area and the log's own page.
constexpr u32 guc_log_stand_in_bytes = 8 * 1024 + 64 * 1024 + 4096;
constexpr u32 guc_ads_stand_in_bytes = 4096;

vyra_guc* log_to_guc(vyra_guc_log* log) { return container_of(log, &vyra_guc::log); }

}  // namespace

// The log: a buffer, no relay and no level of its own (logging off).
void intel_guc_log_setup_early(vyra_guc_log* log) { log->level = 0; }

int intel_guc_log_create(vyra_guc_log* log)
{
    vyra_vma* vma = intel_guc_alloc_ggtt_buffer(log_to_guc(log), guc_log_stand_in_bytes);
    if (IS_ERR(vma))
        return static_cast<int>(PTR_ERR(vma));
    log->vma = vma;
    return 0;
}

void intel_guc_log_destroy(vyra_guc_log* log)
{
    if (log->vma)
        vyra_vma_unpin_and_drop(&log->vma, 0);
}

void intel_guc_log_flush_event(vyra_guc_log*) { intel_uc_stand_in.log_flushes++; }

u32 intel_guc_log_ggtt_offset(vyra_guc_log* log)
{
    return log->vma ? intel_guc_ggtt_offset(log_to_guc(log), log->vma) : 0;
}

// The additional data structure: one mapped page, never filled.
int intel_guc_ads_create(vyra_guc* guc)
{
    return intel_guc_alloc_mapped_buffer(guc, guc_ads_stand_in_bytes, &guc->ads_binding, &guc->ads_map);
}

void intel_guc_ads_destroy(vyra_guc* guc)
{
    if (guc->ads_binding)
        vyra_vma_unpin_and_drop(&guc->ads_binding, VYRA_VMA_RELEASE_MAP);
    guc->ads_map = nullptr;
}

void intel_guc_ads_rewrite(vyra_guc*) { intel_uc_stand_in.ads_rewrites++; }
void intel_guc_ads_capture_default(vyra_guc*) {}

// GuC submission: not offered, so nothing is ever started or reset.
void intel_guc_submission_setup_early(vyra_guc* guc)
{
    guc->can_submit = false;
    guc->wants_submit = false;
}
int intel_guc_submission_bring_up(vyra_guc*) { return 0; }
void intel_guc_submission_tear_down(vyra_guc*) {}
void intel_guc_submission_start(vyra_guc*) {}
void intel_guc_submission_stop(vyra_guc*) {}
void intel_guc_submission_prepare_reset(vyra_guc*) {}
void intel_guc_submission_rewind(vyra_guc*, bool) {}
void intel_guc_submission_finish_reset(vyra_guc*) {}
void intel_guc_submission_cancel_all(vyra_guc*) {}
int intel_guc_wait_outstanding_g2h(vyra_guc*, s32) { return 0; }

namespace {

int stand_in_event(u32* counter, const u32* msg, u32 len)
{
    (*counter)++;
    intel_uc_stand_in.last_payload = len ? msg[0] : 0;
    return 0;
}

}  // namespace

int intel_guc_sched_done_handler(vyra_guc*, const u32* msg, u32 len)
{
    return stand_in_event(&intel_uc_stand_in.sched_done, msg, len);
}
int intel_guc_context_reset_handler(vyra_guc*, const u32* msg, u32 len)
{
    return stand_in_event(&intel_uc_stand_in.context_resets, msg, len);
}
int intel_guc_engine_failure_handler(vyra_guc*, const u32* msg, u32 len)
{
    return stand_in_event(&intel_uc_stand_in.engine_failures, msg, len);
}
int intel_guc_deregister_done_handler(vyra_guc*, const u32* msg, u32 len)
{
    return stand_in_event(&intel_uc_stand_in.deregister_done, msg, len);
}

// SLPC and RC: never selected.
void intel_guc_slpc_setup_early(vyra_guc* guc)
{
    guc->slpc_selected = false;
    guc->rc_selected = false;
}
int intel_guc_slpc_bring_up(vyra_guc*) { return 0; }
void intel_guc_slpc_tear_down(vyra_guc*) {}
int intel_guc_slpc_start(vyra_guc*) { return 0; }
void intel_guc_slpc_unmask_pm_interrupt(vyra_guc*) {}
// SLPC never runs: nothing reaches its setters, and RC stays the host's.
int intel_guc_slpc_limit_max(vyra_guc_slpc*, u32) { return -ENODEV; }
int intel_guc_slpc_limit_min(vyra_guc_slpc*, u32) { return -ENODEV; }
int intel_guc_rc_to_guc(vyra_guc*) { return -EOPNOTSUPP; }
int intel_guc_rc_to_host(vyra_guc*) { return -EOPNOTSUPP; }
bool intel_uc_uses_guc_rc(vyra_uc*) { return false; }

// The HuC: its file is chosen and fetched, its pages pinned at bring-up;
// the upload and the authentication do not exist yet.
void intel_huc_setup_early(vyra_huc* huc) { intel_uc_fw_choose_blob(&huc->fw, UC_FW_TYPE_HUC); }

int intel_huc_bring_up(vyra_huc* huc)
{
    int err = intel_uc_fw_pin(&huc->fw);
    if (!err)
        huc->fw.status = UC_FW_LOADABLE;
    return err;
}

void intel_huc_tear_down(vyra_huc* huc)
{
    if (intel_uc_fw_is_loadable(&huc->fw))
        intel_uc_fw_unpin(&huc->fw);
}

int intel_huc_load_firmware(vyra_huc*) { return -ENODEV; }
int intel_huc_authenticate(vyra_huc*) { return -ENODEV; }

}  // namespace vmod
