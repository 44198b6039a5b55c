// Regions whose memory TTM manages: the device's TTM device and, per
// region, a buddy resource manager of its own TTM memory type.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gpu_memory_region;
struct sg_list_table;
struct ttm_res;
struct vyra_device;

// Hardware probe sets the TTM device up before the regions; driver
// release finalises it.
[[nodiscard]] int intel_region_ttm_device_setup(vyra_device* dev);
void intel_region_ttm_device_release(vyra_device* dev);

// TTM memory type of a region: 0 for system memory, else instance + 3
// (types 0-2 belong to the TTM core).
int intel_region_ttm_type(const gpu_memory_region* mem);
[[nodiscard]] int intel_region_ttm_setup(gpu_memory_region* mem);
void intel_region_ttm_teardown(gpu_memory_region* mem);

// A table of the resource's memory offset by the region's start, or an
// error value; the caller frees it with sg_table_free and kfree.
sg_list_table* intel_region_ttm_resource_to_sg(gpu_memory_region* mem, ttm_res* res);
void intel_region_ttm_resource_release(gpu_memory_region* mem, ttm_res* res);

}  // namespace vmod
