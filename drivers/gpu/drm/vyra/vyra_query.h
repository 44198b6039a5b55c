// The query request: several questions in one call (topology, engines, OA
// metrics configurations), each item with its own buffer, answered with the
// size needed when its length is 0.
#pragma once

#include <vantu/types.h>
#include <vantu/uaccess.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct vyra_device;

// VYRA_QUERY (index 57).
struct vyra_query_args {
    u32 num_items;
    u32 flags;  // must be 0
    u64 items_ptr;
};
VMOD_CHECK_OFFSET(vyra_query_args, items_ptr, 8);
VMOD_CHECK_SIZE(vyra_query_args, 16);

struct vyra_query_item {
    u64 query_id;
    s32 length;  // in: the buffer's size, 0 asks for it; out: the size, or an error
    u32 flags;
    u64 data_ptr;
};
VMOD_CHECK_OFFSET(vyra_query_item, length, 8);
VMOD_CHECK_OFFSET(vyra_query_item, data_ptr, 16);
VMOD_CHECK_SIZE(vyra_query_item, 24);

inline constexpr u64 VYRA_QUERY_TOPOLOGY_INFO = 1;
inline constexpr u64 VYRA_QUERY_ENGINE_INFO = 2;
inline constexpr u64 VYRA_QUERY_PERF_CONFIG = 3;
inline constexpr u64 VYRA_QUERY_MEMORY_REGIONS = 4;

// Item flags of VYRA_QUERY_PERF_CONFIG.
inline constexpr u32 VYRA_QUERY_PERF_CONFIG_LIST = 1;
inline constexpr u32 VYRA_QUERY_PERF_CONFIG_DATA_FOR_UUID = 2;
inline constexpr u32 VYRA_QUERY_PERF_CONFIG_DATA_FOR_ID = 3;

struct vyra_query_topology_info {
    u16 flags;  // must be 0
    u16 max_slices;
    u16 max_subslices;
    u16 max_eus_per_subslice;
    u16 subslice_offset;
    u16 subslice_stride;
    u16 eu_offset;
    u16 eu_stride;
    // data follows
};
VMOD_CHECK_OFFSET(vyra_query_topology_info, eu_stride, 14);
VMOD_CHECK_SIZE(vyra_query_topology_info, 16);

struct vyra_engine_info {
    u16 engine_class;
    u16 engine_instance;
    u32 rsvd0;
    u64 flags;
    u64 capabilities;
    u64 rsvd1[4];
};
VMOD_CHECK_OFFSET(vyra_engine_info, flags, 8);
VMOD_CHECK_OFFSET(vyra_engine_info, capabilities, 16);
VMOD_CHECK_SIZE(vyra_engine_info, 56);

struct vyra_query_engine_info {
    u32 num_engines;
    u32 rsvd[3];
    // vyra_engine_info engines[] follow
};
VMOD_CHECK_SIZE(vyra_query_engine_info, 16);

struct vyra_query_perf_config {
    union {
        u64 n_configs;
        u64 config;
        char uuid[36];
        u8 head[40];  // the first 40 bytes, whatever the sub-query
    };
    u32 flags;  // must be 0
    u32 pad;
    // data follows
};
VMOD_CHECK_OFFSET(vyra_query_perf_config, flags, 40);
VMOD_CHECK_SIZE(vyra_query_perf_config, 48);

// One OA metrics configuration as the query describes it.
struct vyra_perf_oa_config_desc {
    char uuid[36];
    u32 n_mux_regs;
    u32 n_boolean_regs;
    u32 n_flex_regs;
    u64 mux_regs_ptr;
    u64 boolean_regs_ptr;
    u64 flex_regs_ptr;
};
VMOD_CHECK_OFFSET(vyra_perf_oa_config_desc, n_mux_regs, 36);
VMOD_CHECK_OFFSET(vyra_perf_oa_config_desc, mux_regs_ptr, 48);
VMOD_CHECK_SIZE(vyra_perf_oa_config_desc, 72);

// The id of the test configuration every list starts with.
inline constexpr u64 VYRA_PERF_TEST_CONFIG_ID = 1;

int vyra_query_ioctl(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
