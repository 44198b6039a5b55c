// Objects whose backing TTM manages, and the system region of discrete
// devices. No platform of the device table has local memory, so none of
// it runs on the supported hardware.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_vyra_gem_object;
struct gpu_memory_region;
struct ttm_buffer;
struct ttm_dev;
struct ttm_dev_funcs;
struct vyra_device;

// The driver's TTM device functions.
const ttm_dev_funcs* vyra_ttm_driver();
// TTM's destruction callback of the driver's objects: a buffer object
// with another callback has no driver object around it.
void vyra_ttm_bo_destroy(ttm_buffer* bo);
// init_object of TTM-managed regions: 0 or an error.
[[nodiscard]] int vyra_ttm_object_init(gpu_memory_region* mem, drm_vyra_gem_object* obj, u32 size, u32 page_size,
                                       u32 flags);
// The system region of a discrete device, or an error value.
gpu_memory_region* vyra_gem_ttm_system_setup(vyra_device* dev, u16 type, u16 instance);

}  // namespace vmod
