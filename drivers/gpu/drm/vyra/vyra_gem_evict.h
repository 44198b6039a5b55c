// Placement of nodes in a GPU address space and eviction of unpinned VMAs
// to make room: a reservation at a fixed offset, an insertion somewhere in
// a range, eviction of enough victims for one node, of everything in a
// range, and of a whole space. Everything here runs with the space's mutex
// held.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_mm_block;
struct gpu_address_space;

// Allocates node at [offset, offset + size) with the colour, evicting what
// is there unless flags carry PIN_NOEVICT. 0, -ENOSPC, or the eviction's
// error.
[[nodiscard]] int vyra_gem_gtt_reserve(gpu_address_space* vm, drm_mm_block* node, u64 size, u64 offset, u32 colour,
                                       u64 flags);
// Allocates node somewhere in [start, end): a free hole, else a random
// slot whose VMAs are evicted, else victims found by a scan (the flags
// PIN_NOEVICT and PIN_NOSEARCH stop earlier). 0, -ENOSPC, or an error.
[[nodiscard]] int vyra_gem_gtt_insert(gpu_address_space* vm, drm_mm_block* node, u64 size, u64 alignment,
                                      u32 colour, u64 start, u64 end, u64 flags);
// Evicts unpinned VMAs until a hole for min_size exists in [start, end).
// 0, -ENOSPC, or the wait's or an unbind's error.
[[nodiscard]] int vyra_gem_evict_something(gpu_address_space* vm, u64 min_size, u64 alignment, u32 colour, u64 start,
                                           u64 end, u64 flags);
// Evicts every VMA in the way of target (start, size and colour set).
// -ENOSPC when a reserved node or a pinned VMA (with PIN_NONBLOCK a busy
// one) is in the way.
[[nodiscard]] int vyra_gem_evict_for_node(gpu_address_space* vm, drm_mm_block* target, u64 flags);
// Unbinds every VMA that is not pinned: 0, -EINTR, or the idle wait's
// error.
[[nodiscard]] int vyra_gem_evict_vm(gpu_address_space* vm);

}  // namespace vmod
