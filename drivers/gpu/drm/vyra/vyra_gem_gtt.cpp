// An object's pages made ready for the GPU's page tables. The DMA mapping
// is the identity on this host, but a mapping layer with a small remapping
// table refuses a table while other objects' pages fill it: purgeable
// objects let theirs go until the mapping takes the table or nothing more
// can be released.
#include "drivers/gpu/drm/vyra/vyra_gem_gtt.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_gem.h>
#include <vantu/dma-mapping.h>
#include <vantu/errno.h>

namespace vmod {

int vyra_gem_gtt_prepare_pages(drm_vyra_gem_object* obj, sg_list_table* pages)
{
    vyra_device* dev = to_vyra_device(obj->base.dev);
    // The pages are not set yet, so the shrinker cannot take this object's
    // own; without a context it only try-locks other objects, so it may run
    // under this object's lock.
    do {
        if (!dma_sg_table_map(obj->base.dev->dev, pages, DMA_BIDIRECTIONAL, 0))
            return 0;
    } while (vyra_gem_shrink(nullptr, dev, obj->base.size >> PAGE_SHIFT, nullptr,
                             VYRA_SHRINK_BOUND | VYRA_SHRINK_UNBOUND) > 0);
    return -ENOSPC;
}

void vyra_gem_gtt_finish_pages(drm_vyra_gem_object* obj, sg_list_table* pages)
{
    dma_sg_table_unmap_nop(obj->base.dev->dev, pages, DMA_BIDIRECTIONAL, 0);
}

}  // namespace vmod
