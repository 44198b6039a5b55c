// Temporary stand-ins for the parts of GPU memory that do not exist yet:
// the shrinker's list helpers, its shrink and its registration, the DMA
// preparation of pages for the GTT and the TTM buddy manager stand in for
// their own code. Each is replaced by its real implementation.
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
// The shrinker's lists.

namespace {

void stand_in_shrink_list_add(drm_vyra_gem_object* obj, list_head* list)
{
    if (atomic_add_unless(&obj->mm.shrink_pins, -1, 1))
        return;
    vyra_device* dev = to_vyra_device(obj->base.dev);
    irq_lock_guard lists(&dev->mm.obj_lock);
    if (atomic_dec_and_test(&obj->mm.shrink_pins)) {
        list_add_tail(&obj->mm.shrink_link, list);
        dev->mm.shrink_count++;
        dev->mm.shrink_memory += obj->base.size;
    }
}

}  // namespace

void vyra_gem_object_make_unshrinkable(drm_vyra_gem_object* obj)
{
    if (atomic_add_unless(&obj->mm.shrink_pins, 1, 0))
        return;
    vyra_device* dev = to_vyra_device(obj->base.dev);
    irq_lock_guard lists(&dev->mm.obj_lock);
    if (atomic_fetch_add(1, &obj->mm.shrink_pins) == 0 && !list_empty(&obj->mm.shrink_link)) {
        list_del_init(&obj->mm.shrink_link);
        dev->mm.shrink_count--;
        dev->mm.shrink_memory -= obj->base.size;
    }
}

void vyra_gem_object_make_shrinkable(drm_vyra_gem_object* obj)
{
    if (vyra_gem_object_is_shrinkable(obj))
        stand_in_shrink_list_add(obj, &to_vyra_device(obj->base.dev)->mm.shrink_list);
}

void vyra_gem_object_make_purgeable(drm_vyra_gem_object* obj)
{
    if (vyra_gem_object_is_shrinkable(obj))
        stand_in_shrink_list_add(obj, &to_vyra_device(obj->base.dev)->mm.purge_list);
}

// ---------------------------------------------------------------------------
// TTM's driver functions.

namespace {

const ttm_dev_funcs stand_in_ttm_driver_funcs = {};

}  // namespace

gpu_memory_region* vyra_gem_ttm_system_setup(vyra_device*, u16, u16) { return ERR_PTR<gpu_memory_region>(-ENODEV); }

// ---------------------------------------------------------------------------
// The shrinker's shrink: nothing is released yet; calls are counted for the
// tests of the stores that call it.

u32 vyra_gem_stand_in_shrink_calls;
u32 vyra_gem_stand_in_shrink_target;
u32 vyra_gem_stand_in_shrink_flags;

long vyra_gem_shrink(vyra_gem_ww_ctx*, vyra_device*, u32 target, u32*, u32 flags)
{
    vyra_gem_stand_in_shrink_calls++;
    vyra_gem_stand_in_shrink_target = target;
    vyra_gem_stand_in_shrink_flags = flags;
    return 0;
}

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
// TTM: no driver functions and no buddy manager yet.

const ttm_dev_funcs* vyra_ttm_driver() { return &stand_in_ttm_driver_funcs; }
int vyra_ttm_buddy_manager_init(ttm_dev*, u32, bool, u64, u64, u64) { return -ENODEV; }
int vyra_ttm_buddy_manager_fini(ttm_dev*, u32) { return 0; }
int vyra_ttm_buddy_manager_reserve(ttm_res_manager*, u64, u64) { return -ENODEV; }
sg_list_table* vyra_ttm_buddy_resource_to_sg(ttm_res*, u32) { return ERR_PTR<sg_list_table>(-ENODEV); }

// Nothing allocates buddy blocks yet.
int vyra_buddy_module_init() { return 0; }
void vyra_buddy_module_exit() {}


// The shrinker is not registered with the host yet.
void vyra_gem_shrinker_register(vyra_device*) {}
void vyra_gem_shrinker_unregister(vyra_device*) {}

}  // namespace vmod
