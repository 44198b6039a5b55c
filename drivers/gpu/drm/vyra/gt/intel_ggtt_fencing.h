// Fence registers and bit-6 swizzling: what the backing stores need of it.
#pragma once

namespace vmod {

struct drm_vyra_gem_object;
struct sg_list_table;

// Whether the object is X-tiled on a platform whose X-tiling swizzle uses
// address bit 17, which the CPU cannot see: its pages then keep bit 17 of
// their addresses across a release.
bool vyra_gem_object_needs_bit17_swizzle(const drm_vyra_gem_object* obj);
// Records bit 17 of every page as the pages are released.
void vyra_gem_object_save_bit17(drm_vyra_gem_object* obj, sg_list_table* pages);
// Swaps the halves of the pages whose bit 17 changed since it was recorded.
void vyra_gem_object_fix_bit17(drm_vyra_gem_object* obj, sg_list_table* pages);

}  // namespace vmod
