// Temporary stand-ins for the parts of GPU memory that do not exist yet:
// the DMA preparation of pages for the GTT stands in for its own code,
// until its real implementation replaces it.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/stand_ins_gem.h"
#include "drivers/gpu/drm/vyra/vyra_gem_gtt.h"

#include <drm/drm_gem.h>
#include <vantu/dma-mapping.h>
#include <vantu/errno.h>

namespace vmod {

// ---------------------------------------------------------------------------
// DMA preparation of pages: the runtime's mapping, which cannot fail here,
// so the tests can make the next ones fail.

u32 vyra_gem_stand_in_prepare_failures;
u32 vyra_gem_stand_in_prepare_calls;

int vyra_gem_gtt_prepare_pages(drm_vyra_gem_object* obj, sg_list_table* pages)
{
    vyra_gem_stand_in_prepare_calls++;
    if (vyra_gem_stand_in_prepare_failures) {
        vyra_gem_stand_in_prepare_failures--;
        return -ENOSPC;
    }
    return dma_sg_table_map(obj->base.dev->dev, pages, DMA_BIDIRECTIONAL, 0);
}

void vyra_gem_gtt_finish_pages(drm_vyra_gem_object* obj, sg_list_table* pages)
{
    dma_sg_table_unmap_nop(obj->base.dev->dev, pages, DMA_BIDIRECTIONAL, 0);
}

}  // namespace vmod
