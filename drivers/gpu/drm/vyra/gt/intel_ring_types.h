// A context's command ring: a power-of-two buffer in the GGTT with the
// offsets the GPU consumed up to, the driver handed over and the next
// command goes to. One cacheline always stays free between emit and head.
#pragma once

#include <vantu/kref.h>
#include <vantu/types.h>

namespace vmod {

struct vyra_vma;

struct intel_ring {
    kref ref;
    vyra_vma* vma;
    void* vaddr;
    s32 pin_count;
    u32 head;
    u32 tail;
    u32 emit;
    u32 space;
    u32 size;
    u32 wrap;  // 32 - log2(size)
    u32 effective_size;
};

// Bytes kept free between emit and head.
inline constexpr u32 INTEL_RING_CACHELINE = 64;

// Free bytes of a ring from head to emit, less the kept cacheline.
constexpr u32 intel_ring_space_between(u32 head, u32 tail, u32 size)
{
    return (head - tail - INTEL_RING_CACHELINE) & (size - 1);
}

}  // namespace vmod
