// Objects in stolen memory, and the stolen regions.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gpu_memory_region;
struct vyra_device;

// The stolen region in system memory (or in device memory), or an error
// value.
gpu_memory_region* vyra_gem_stolen_smem_setup(vyra_device* dev, u16 type, u16 instance);
gpu_memory_region* vyra_gem_stolen_lmem_setup(vyra_device* dev, u16 type, u16 instance);

}  // namespace vmod
