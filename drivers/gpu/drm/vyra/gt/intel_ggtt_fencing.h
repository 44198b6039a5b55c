// Fence registers of the global GTT and bit-6/bit-17 swizzling: the
// registers that detile X- and Y-tiled objects for CPU access through the
// aperture on the older GPUs, how a VMA gets, keeps and loses one, and how
// the memory controller's address swizzling is found and repaired.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_active.h"

#include <vantu/atomic.h>
#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

struct drm_vyra_gem_object;
struct gpu_ggtt;
struct sg_list_table;
struct vyra_gt;
struct vyra_request;
struct vyra_vma;

struct fence_reg {
    list_head link;  // in the global GTT's LRU list, least recently used first
    gpu_ggtt* ggtt;
    vyra_vma* vma;   // the VMA this register detiles; its fence points back
    atomic_counter pin_count;
    vyra_active active;  // requests that use the register
    u32 id;
    bool dirty;  // the object's tiling changed: rewrite at the next pin
    u32 start;
    u32 size;
    u32 tiling;  // 0 none (disabled), 1 X, 2 Y
    u32 stride;
};

// Bit-6 swizzle modes of the global GTT's X and Y tiling.
inline constexpr u32 VYRA_BIT_6_SWIZZLE_NONE = 0;
inline constexpr u32 VYRA_BIT_6_SWIZZLE_9 = 1;
inline constexpr u32 VYRA_BIT_6_SWIZZLE_9_10 = 2;
inline constexpr u32 VYRA_BIT_6_SWIZZLE_9_11 = 3;
inline constexpr u32 VYRA_BIT_6_SWIZZLE_9_10_11 = 4;
inline constexpr u32 VYRA_BIT_6_SWIZZLE_UNKNOWN = 5;
inline constexpr u32 VYRA_BIT_6_SWIZZLE_9_17 = 6;
inline constexpr u32 VYRA_BIT_6_SWIZZLE_9_10_17 = 7;

// Whether the object is tiled on a platform whose X-tiling swizzle uses
// address bit 17, which the CPU cannot see: its pages then keep bit 17 of
// their addresses across a release.
bool vyra_gem_object_needs_bit17_swizzle(const drm_vyra_gem_object* obj);
// Records bit 17 of every page as the pages are released.
void vyra_gem_object_save_bit17(drm_vyra_gem_object* obj, sg_list_table* pages);
// Swaps the halves of the pages whose bit 17 changed since it was recorded.
void vyra_gem_object_fix_bit17(drm_vyra_gem_object* obj, sg_list_table* pages);

// The fence count of the platform (0 without an aperture).
u32 intel_ggtt_fence_count(gpu_ggtt* ggtt);
// Set up with the GTT (swizzle detection, every register disabled); freed at
// teardown; written again from their records after resume or reset.
void intel_ggtt_setup_fences(gpu_ggtt* ggtt);
void intel_ggtt_free_fences(gpu_ggtt* ggtt);
void intel_ggtt_rewrite_fences(gpu_ggtt* ggtt);
// The swizzle enables, at the GT's hardware set-up.
void intel_gt_enable_swizzling(vyra_gt* gt);

// A fence register for a VMA of a tiled object (or the release of a stale
// one), pinned until vyra_vma_unpin_fence. The caller holds a runtime-PM
// wakelock. 0, -EINTR, -EINVAL (not mappable and fenceable), -ENOBUFS (all
// pinned), -EAGAIN (all pinned while flips are pending), or a wait's error.
[[nodiscard]] int vyra_vma_acquire_fence(vyra_vma* vma);
void vyra_vma_unpin_fence(vyra_vma* vma);
// The VMA gives up its fence register (the space's mutex held).
void vyra_vma_revoke_fence(vyra_vma* vma);
// The fence register stays in use until the request completes: 0 or an
// error.
[[nodiscard]] int vyra_fence_reg_track_request(fence_reg* fence, vyra_request* rq);

}  // namespace vmod
