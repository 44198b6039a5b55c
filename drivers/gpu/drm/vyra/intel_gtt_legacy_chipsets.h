// The chipsets whose graphics translation table the memory controller hub
// owns, by the GPU's PCI device id, and the family each belongs to.
#pragma once

#include <vantu/types.h>

namespace vmod {

enum class gmch_family : u8 {
    i81x,
    i8xx,
    i915,
    g33,
    pineview,
    i965,
    g4x,
    ironlake,
};

struct gmch_chipset {
    u16 gpu_device;  // vendor 0x8086
    const char* name;
    gmch_family family;
};

inline constexpr u32 GMCH_CHIPSET_COUNT = 35;
extern const gmch_chipset gmch_chipsets[GMCH_CHIPSET_COUNT];

}  // namespace vmod
