// The GT record: the graphics-technology half of a device (engines, their
// interrupts, power and reset state, microcontrollers, frequency and RC6).
// One per device, embedded in the device record and living as long as it.
#pragma once

#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_buffer_pool.h"
#include "drivers/gpu/drm/vyra/gt/intel_migrate.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_sseu.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc_types.h"
#include "drivers/gpu/drm/vyra/intel_wakeref.h"

#include <vantu/list.h>
#include <vantu/llist.h>
#include <vantu/mutex.h>
#include <vantu/srcu.h>
#include <vantu/types.h>
#include <vantu/wait.h>
#include <vantu/workqueue.h>

namespace vmod {

struct gpu_address_space;
struct gpu_ggtt;
struct intel_uncore_unit;
struct vyra_device;
struct vyra_vma;

// Bits of the GT's reset flag word.
inline constexpr u32 GT_RESET_BACKOFF = 0;
inline constexpr u32 GT_RESET_ENGINE_FIRST = 2;
inline constexpr u32 GT_WEDGED_ON_INIT = 29;
inline constexpr u32 GT_WEDGED_ON_FINI = 30;
inline constexpr u32 GT_WEDGED = 31;

struct gt_reset_state {
    unsigned long flags;
    vmod::mutex mutex;
    waitq_head queue;
    // Readers of what a full reset clobbers (the GTT and its fences).
    srcu_domain reset_srcu;
};

// A multicast register range, both ends inclusive; a list ends with end 0.
struct gt_mcr_range {
    u32 start;
    u32 end;
};

// Steering types of multicast registers.
inline constexpr u32 L3BANK = 0;
inline constexpr u32 MSLICE = 1;
inline constexpr u32 LNCF = 2;
inline constexpr u32 NUM_STEERING_TYPES = 3;

struct gt_info_record {
    u32 present_engines;  // a bit per engine id
    u32 l3_bank_mask;
    u8 engine_count;
    u8 vdbox_sfc_mask;
    sseu_topology sseu;
    u32 mem_slice_mask;
};

struct vyra_gt {
    vyra_device* device;
    intel_uncore_unit* uncore;
    gpu_ggtt* ggtt;

    vyra_uc microcontrollers;

    vmod::mutex tlb_invalidate_lock;
    list_head active_timelines;
    delayed_work_item retire_worker;
    struct {
        llist_list list;
        work_item work;
    } fence_watchdog;

    wakeref_tracker wakeref;
    s32 user_forcewake_refs;
    list_head closed_bindings;
    s64 hw_init_time;
    gt_reset_state reset;
    unsigned long awake_ref;

    u32 ts_frequency_hz;
    u32 ts_period_ns;

    intel_rc6_state rc6;
    intel_rps_state rps;

    u32 gt_irq_mask_bits;
    u32 pm_irq_enable_bits;
    u32 pm_irq_mask_bits;
    u32 pm_guc_events;

    struct {
        u8 active;
        u32 seq;
        s64 total_ns;
        s64 start_ns;
    } busy_stats;

    gt_engine* engine[VYRA_NUM_ENGINES];
    gt_engine* engine_by_class[MAX_ENGINE_CLASS + 1][MAX_ENGINE_INSTANCE + 1];
    u32 submit_backend;

    gpu_address_space* kernel_vm;
    gt_batch_pool batch_pool;
    vyra_vma* scratch_vma;
    vyra_migrate migrate;
    const gt_mcr_range* mcr_ranges[NUM_STEERING_TYPES];

    gt_info_record gt_info;
};

// Walks the engines of a GT in id order.
#define for_each_gt_engine(engine__, gt__, id__)                              \
    for ((id__) = 0; (id__) < ::vmod::VYRA_NUM_ENGINES; (id__)++)            \
        if (((engine__) = (gt__)->engine[(id__)]) == nullptr) {} else

}  // namespace vmod
