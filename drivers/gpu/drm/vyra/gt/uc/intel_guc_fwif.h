// What the GuC's firmware reads and writes in the shared memory of its
// services, as it lays it out (little-endian): the ADS, the SLPC shared page,
// and the service actions with their words.
#pragma once

#include <vantu/types.h>

namespace vmod {

// ---------------------------------------------------------------------------
// The ADS.

inline constexpr u32 GUC_ACTION_HOST2GUC_UPDATE_GLOBAL_SCHED_POLICY = 0x0506;

inline constexpr u32 GUC_MAX_ENGINE_CLASSES = 16;
inline constexpr u32 GUC_MAX_INSTANCES_PER_CLASS = 32;
inline constexpr u32 GUC_ENGINE_CLASSES_USED = 4;  // render, video decode, video enhancement, copy
inline constexpr u8 GUC_NO_INSTANCE = 0x20;

struct guc_mmio_reg_set {
    u32 address;
    u16 count;
    u16 reserved;
};
static_assert(sizeof(guc_mmio_reg_set) == 8);

struct guc_mmio_reg {
    u32 offset;
    u32 value;
    u32 flags;
};
static_assert(sizeof(guc_mmio_reg) == 12);
inline constexpr u32 GUC_REGSET_MASKED = 1u << 0;

struct guc_policies {
    u32 per_class[GUC_MAX_ENGINE_CLASSES];
    u32 dpc_promote_time;
    u32 is_valid;
    u32 max_num_work_items;
    u32 global_flags;
    u32 reserved[4];
};
static_assert(sizeof(guc_policies) == 0x60);
inline constexpr u32 POLICY_DEFAULT_DPC_PROMOTE_TIME_US = 500000;
inline constexpr u32 POLICY_MAX_NUM_WI = 15;
inline constexpr u32 GLOBAL_POLICY_DISABLE_ENGINE_RESET = 1u << 0;

enum guc_generic_gt_info : u32 {
    GUC_GENERIC_GT_SYSINFO_SLICE_ENABLED = 0,
    GUC_GENERIC_GT_SYSINFO_VDBOX_SFC_SUPPORT_MASK = 1,
    GUC_GENERIC_GT_SYSINFO_DOORBELL_COUNT_PER_SQIDI = 2,
};

struct guc_gt_system_info {
    u8 mapping_table[GUC_MAX_ENGINE_CLASSES][GUC_MAX_INSTANCES_PER_CLASS];
    u32 engine_enabled_masks[GUC_MAX_ENGINE_CLASSES];
    u32 generic_gt_sysinfo[GUC_MAX_ENGINE_CLASSES];
};
static_assert(sizeof(guc_gt_system_info) == 0x280);

struct guc_ads_header {
    guc_mmio_reg_set reg_state_list[GUC_MAX_ENGINE_CLASSES][GUC_MAX_INSTANCES_PER_CLASS];
    u32 reserved0;
    u32 scheduler_policies;
    u32 gt_system_info;
    u32 reserved1[2];
    u32 golden_context_lrca[GUC_MAX_ENGINE_CLASSES];
    u32 eng_state_size[GUC_MAX_ENGINE_CLASSES];
    u32 private_data;
    u32 reserved2[15];
    guc_policies policies;
    guc_gt_system_info system_info;
};
static_assert(offsetof(guc_ads_header, scheduler_policies) == 0x1004);
static_assert(offsetof(guc_ads_header, gt_system_info) == 0x1008);
static_assert(offsetof(guc_ads_header, golden_context_lrca) == 0x1014);
static_assert(offsetof(guc_ads_header, eng_state_size) == 0x1054);
static_assert(offsetof(guc_ads_header, private_data) == 0x1094);
static_assert(offsetof(guc_ads_header, policies) == 0x10d4);
static_assert(offsetof(guc_ads_header, policies.dpc_promote_time) == 0x1114);
static_assert(offsetof(guc_ads_header, system_info) == 0x1134);
static_assert(offsetof(guc_ads_header, system_info.engine_enabled_masks) == 0x1334);
static_assert(offsetof(guc_ads_header, system_info.generic_gt_sysinfo) == 0x1374);
static_assert(sizeof(guc_ads_header) == 0x13b4);

// The default image's first part (the per-process status page and the
// ring state) is the GuC's own; only the registers behind it are copied.
inline constexpr u32 LR_HW_CONTEXT_SIZE = 0x1140;

// ---------------------------------------------------------------------------
// SLPC.

inline constexpr u32 GUC_ACTION_HOST2GUC_PC_SLPC_REQUEST = 0x3003;
inline constexpr u32 SLPC_EVENT_SHIFT = 8;
inline constexpr u32 SLPC_EVENT_RESET = 0x002;
inline constexpr u32 SLPC_EVENT_QUERY_TASK_STATE = 0x502;
inline constexpr u32 SLPC_EVENT_PARAMETER_SET = 0x602;

inline constexpr u32 SLPC_MAX_PARAMS = 256;
// RP limits in 50 MHz units.
inline constexpr u32 SLPC_RP_UNIT_MHZ = 50;

// The shared page; the GuC writes what the driver does not.
struct slpc_shared_data {
    u32 size;
    u32 global_state;
    u32 reserved0[30];
    u32 task_state_flags;
    u8 max_freq;  // 50/3 MHz units
    u8 min_freq;
    u8 reserved1[58];
    u32 override_bits[SLPC_MAX_PARAMS / 32];
    u32 override_values[SLPC_MAX_PARAMS];
};
static_assert(offsetof(slpc_shared_data, global_state) == 0x04);
static_assert(offsetof(slpc_shared_data, task_state_flags) == 0x80);
static_assert(offsetof(slpc_shared_data, max_freq) == 0x84);
static_assert(offsetof(slpc_shared_data, min_freq) == 0x85);
static_assert(offsetof(slpc_shared_data, override_bits) == 0xc0);
static_assert(offsetof(slpc_shared_data, override_values) == 0xe0);
static_assert(sizeof(slpc_shared_data) <= SLPC_SHARED_DATA_BYTES);

inline constexpr u32 SLPC_GTPERF_TASK_ENABLED = 1u << 0;
inline constexpr u32 SLPC_GLOBAL_STATE_RUNNING = 3;
// ---------------------------------------------------------------------------
// GuC RC.

inline constexpr u32 GUC_ACTION_HOST2GUC_SETUP_PC_GUCRC = 0x3004;
inline constexpr u32 GUCRC_HOST_CONTROL = 0;
inline constexpr u32 GUCRC_FIRMWARE_CONTROL = 1;

}  // namespace vmod
