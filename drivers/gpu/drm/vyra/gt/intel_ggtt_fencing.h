// Fence registers and bit-6 swizzling: what the backing stores, the global
// GTT and its VMAs need of them.
#pragma once

namespace vmod {

struct drm_vyra_gem_object;
struct fence_reg;
struct gpu_ggtt;
struct sg_list_table;
struct vyra_request;
struct vyra_vma;

// Whether the object is X-tiled on a platform whose X-tiling swizzle uses
// address bit 17, which the CPU cannot see: its pages then keep bit 17 of
// their addresses across a release.
bool vyra_gem_object_needs_bit17_swizzle(const drm_vyra_gem_object* obj);
// Records bit 17 of every page as the pages are released.
void vyra_gem_object_save_bit17(drm_vyra_gem_object* obj, sg_list_table* pages);
// Swaps the halves of the pages whose bit 17 changed since it was recorded.
void vyra_gem_object_fix_bit17(drm_vyra_gem_object* obj, sg_list_table* pages);

// The global GTT's fence registers: set up with the GTT, freed at
// teardown, written again after resume.
void intel_ggtt_setup_fences(gpu_ggtt* ggtt);
void intel_ggtt_fini_fences(gpu_ggtt* ggtt);
void intel_ggtt_rewrite_fences(gpu_ggtt* ggtt);
// A fence register for a tiled object's global-GTT VMA, pinned: 0 (also
// for a VMA that needs none) or an error. A wakeref must be held.
[[nodiscard]] int vyra_vma_acquire_fence(vyra_vma* vma);
// One pin of the VMA's fence register less.
void vyra_vma_unpin_fence(vyra_vma* vma);
// The VMA gives up its fence register (the space's mutex held).
void vyra_vma_revoke_fence(vyra_vma* vma);
// The fence register stays in use until the request completes: 0 or an
// error.
[[nodiscard]] int vyra_fence_reg_track_request(fence_reg* fence, vyra_request* rq);

}  // namespace vmod
