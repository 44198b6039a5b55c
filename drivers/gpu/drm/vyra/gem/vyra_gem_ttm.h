// Objects whose backing TTM manages, and the system region of discrete
// devices.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gpu_memory_region;
struct sg_list_table;
struct ttm_dev;
struct ttm_dev_funcs;
struct ttm_res;
struct ttm_res_manager;
struct vyra_device;

// The driver's TTM device functions.
const ttm_dev_funcs* vyra_ttm_driver();
// The system region of a discrete device, or an error value.
gpu_memory_region* vyra_gem_ttm_system_setup(vyra_device* dev, u16 type, u16 instance);

// The buddy resource manager of a TTM memory type.
[[nodiscard]] int vyra_ttm_buddy_manager_init(ttm_dev* bdev, u32 type, bool use_page_arrays, u64 size,
                                              u64 default_page_size, u64 chunk_size);
[[nodiscard]] int vyra_ttm_buddy_manager_fini(ttm_dev* bdev, u32 type);
[[nodiscard]] int vyra_ttm_buddy_manager_reserve(ttm_res_manager* man, u64 start, u64 size);
// A table of the resource's buddy blocks offset by region_start, or an
// error value.
sg_list_table* vyra_ttm_buddy_resource_to_sg(ttm_res* res, u32 region_start);

}  // namespace vmod
