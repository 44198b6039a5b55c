// Objects backed by memory-backed files, and the system region they live in.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gpu_memory_region;
struct vyra_device;

// The system region over all of RAM, or an error value.
gpu_memory_region* vyra_gem_shmem_region_setup(vyra_device* dev, u16 type, u16 instance);

}  // namespace vmod
