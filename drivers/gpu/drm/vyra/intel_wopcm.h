// The WOPCM, the write-once memory the GT's microcontrollers run from: its
// size, and the part of it that belongs to the GuC (the HuC image and a
// reserved area below it, context storage at the top).
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_device;

// 0 until computed; a failed partition leaves guc_base and guc_size 0 and
// the GuC is not uploaded.
struct wopcm_layout {
    u32 size;
    u32 guc_base;
    u32 guc_size;
};

// The size, on platforms with GT microcontrollers.
void intel_wopcm_init_early(vyra_device* dev);
// The GuC's part, from the firmware images' upload sizes.
void intel_wopcm_partition(vyra_device* dev);

}  // namespace vmod
