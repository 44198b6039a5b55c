// The records of the GT's microcontrollers: a firmware image, the GuC with
// its command transport, and the microcontroller record the GT embeds
// (its operations table first).
#pragma once

#include "drivers/gpu/drm/vyra/gt/intel_guc_regs.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_log.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_slpc.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_huc.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc_fw.h"

#include <vantu/idr.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/tasklet.h>
#include <vantu/types.h>
#include <vantu/wait.h>
#include <vantu/workqueue.h>
#include <vantu/xarray.h>

namespace vmod {

struct vyra_request;
struct vyra_sched_engine;
struct vyra_vma;

// ---------------------------------------------------------------------------
// The GuC's command transport.

struct guc_ct_ring {
    u32* desc;
    u32* ring;
    u32 ring_dwords;
    u32 reserved_dwords;
    u32 tail;
    u32 head;
    u32 space_dwords;
    bool is_broken;
};

struct vyra_guc_ct {
    vyra_vma* buffer_binding;
    bool is_enabled;
    guc_ct_ring h2g;
    guc_ct_ring g2h;
    tasklet rx_tasklet;
    waitq_head wq;
    u16 fence_counter;
    list_head pending;
    list_head incoming;
    work_item rx_work;
    s64 stall_start;
};

// ---------------------------------------------------------------------------
// The GuC.

struct vyra_guc;
struct vyra_guc_irq_hooks {
    void (*reset)(vyra_guc* guc);
    void (*enable)(vyra_guc* guc);
    void (*disable)(vyra_guc* guc);
};

inline constexpr u32 GUC_BOOT_PARAMS = 14;

struct vyra_guc {
    vyra_uc_firmware fw;
    vyra_guc_log log;
    vyra_guc_ct ct;
    vyra_guc_slpc slpc;
    bool rc_can_run;
    bool rc_wants_run;
    u32 mmio_msg_mask;
    s32 owed_replies;
    const vyra_guc_irq_hooks* irq_hooks;
    bool can_submit;
    bool wants_submit;
    vyra_vma* ads_binding;
    void* ads_map;
    u32 regset_bytes;         // the ADS's register lists, all engines
    u32 default_image_bytes;  // the ADS's default-image slots
    // GuC submission: the one scheduling queue of the GT's engines, the
    // request the GuC refused for lack of room, the context ids (those of
    // idle contexts may be stolen), the contexts the GuC knows by id and
    // the pool of their descriptors.
    vyra_sched_engine* sched;
    vyra_request* stalled_rq;
    ida_pool id_pool;
    list_head idle_ids;
    xa_tree context_table;
    vyra_vma* desc_pool_binding;
    void* desc_pool_map;
    u32 boot_params[GUC_BOOT_PARAMS];
    struct {
        guc_reg first_reg = GUC_REG_NONE;
        u32 reg_count;
        u32 fw_domains;
    } mmio_send;
    guc_reg doorbell_reg = GUC_REG_NONE;
    u32 pending_mmio_msg;
    vmod::mutex send_mutex;
};

// ---------------------------------------------------------------------------
// The microcontroller record of the GT. A missing slot means nothing to do
// (0 for the int slots).

struct vyra_uc;
struct vyra_uc_ops {
    int (*scrub)(vyra_uc* uc);
    void (*fetch_fw)(vyra_uc* uc);
    void (*release_fw)(vyra_uc* uc);
    int (*setup)(vyra_uc* uc);
    void (*teardown)(vyra_uc* uc);
    int (*hw_setup)(vyra_uc* uc);
    void (*hw_teardown)(vyra_uc* uc);
};

struct vyra_uc {
    const vyra_uc_ops* ops;
    vyra_guc guc;
    vyra_huc huc;
    drm_vyra_gem_object* failed_load_log;
    bool in_reset;
};

}  // namespace vmod
