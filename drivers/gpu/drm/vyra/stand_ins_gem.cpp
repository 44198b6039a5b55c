// Temporary stand-ins for the parts of GPU memory that do not exist yet:
// the DMA preparation of pages for the GTT and TTM's driver side stand in
// for their own code. Each is replaced by its real implementation.
#include <drivers/gpu/drm/vyra/vyra_drm_desc.h>
#include <drivers/gpu/drm/vyra/vyra_gem.h>
#include <drivers/gpu/drm/vyra/gt/intel_ggtt.h>
#include <drivers/gpu/drm/vyra/gt/intel_gt.h>
#include <drivers/gpu/drm/vyra/gem/vyra_gem_context.h>

#include "drivers/gpu/drm/vyra/gem/vyra_gem_mman.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_phys.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_ttm.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/stand_ins_gem.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_gtt.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_dumb_buffers.h>
#include <drm/drm_gem.h>
#include <drm/drm_prime.h>
#include <drm/ttm/ttm_device.h>
#include <vantu/dma-buf.h>
#include <vantu/dma-mapping.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/slab.h>

namespace vmod {

// ---------------------------------------------------------------------------
// TTM's driver functions.

namespace {

const ttm_dev_funcs stand_in_ttm_driver_funcs = {};

}  // namespace

gpu_memory_region* vyra_gem_ttm_system_setup(vyra_device*, u16, u16) { return ERR_PTR<gpu_memory_region>(-ENODEV); }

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

// ---------------------------------------------------------------------------
// TTM: no driver functions yet.

const ttm_dev_funcs* vyra_ttm_driver() { return &stand_in_ttm_driver_funcs; }
int vyra_ttm_object_init(gpu_memory_region*, drm_vyra_gem_object*, u32, u32, u32) { return -ENODEV; }


}  // namespace vmod
