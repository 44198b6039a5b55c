// An object's pages made ready for the GPU's page tables (DMA mapped) and
// released from that use again.
#pragma once

namespace vmod {

struct drm_vyra_gem_object;
struct sg_list_table;

// 0, or -ENOSPC when the table cannot be mapped even after the shrinker
// released what it could.
[[nodiscard]] int vyra_gem_gtt_prepare_pages(drm_vyra_gem_object* obj, sg_list_table* pages);
void vyra_gem_gtt_finish_pages(drm_vyra_gem_object* obj, sg_list_table* pages);

}  // namespace vmod
