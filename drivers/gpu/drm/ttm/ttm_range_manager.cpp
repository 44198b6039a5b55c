// The range manager: resources as page ranges of one range allocator.
#include <drm/drm_mm.h>
#include <drm/ttm/ttm_bo.h>
#include <drm/ttm/ttm_device.h>
#include <drm/ttm/ttm_resource.h>
#include <vantu/dma-fence.h>
#include <vantu/errno.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Hands out page ranges of one drm_mm allocator as resources, with a spinlock around each use of
// the allocator after setup. ttm_range_mgr_setup registers the manager for a memory type, and
// allocation, freeing and dumping then come in through this table. A resource and its allocator
// node sit in one ttm_range_res, so container_of leads from the resource back to the node.
// Teardown destroys the allocator only after the manager has been emptied.
const ttm_res_manager_funcs ttm_range_mgr_funcs = {ttm_range_res_alloc, ttm_range_res_free, ttm_range_mgr_dump};

ttm_range_manager* to_range_manager(ttm_res_manager* man) { return container_of(man, &ttm_range_manager::manager); }

}  // namespace

int ttm_range_res_alloc(ttm_res_manager* man, ttm_buffer* bo, const ttm_place_entry* place, ttm_res** res)
{
    ttm_range_manager* rman = to_range_manager(man);
    // A last_page of 0 means no upper bound: first_page 256 in a manager of 65536 pages searches
    // 256 up to 65536.
    u64 lpfn = place->last_page ? place->last_page : man->size;

    auto* node = static_cast<ttm_range_res*>(kzalloc(sizeof(ttm_range_res), ALLOC_KERNEL));
    if (!node)
        return -ENOMEM;
    u32 mode = place->flags & TTM_PL_FLAG_TOPDOWN ? DRM_MM_FIT_HIGH : DRM_MM_FIT_BEST;
    // Must run before the search, which takes its length from the num_pages set here.
    ttm_resource_setup(bo, place, &node->base);

    int ret;
    {
        spin_lock(&rman->lock);
        ret = drm_mm_place_node_in_range(&rman->mm, &node->node, node->base.num_pages, bo->page_alignment, 0,
                                         place->first_page, lpfn, mode);
        spin_unlock(&rman->lock);
    }
    if (ret) {
        // The caller's *res has not been written, so only the local record needs undoing.
        ttm_resource_teardown(man, &node->base);
        kfree(node);
        return ret;
    }
    // Known only once the node is placed. It fits 32 bits because ttm_range_mgr_setup takes the
    // size as a u32.
    node->base.start = static_cast<u32>(node->node.start);
    *res = &node->base;
    return 0;
}

void ttm_range_res_free(ttm_res_manager* man, ttm_res* res)
{
    ttm_range_manager* rman = to_range_manager(man);
    ttm_range_res* node = container_of(res, &ttm_range_res::base);
    spin_lock(&rman->lock);
    drm_mm_release_node(&node->node);
    spin_unlock(&rman->lock);
    ttm_resource_teardown(man, res);
    // Frees resource and node together, so this comes after the last use of either.
    kfree(node);
}

void ttm_range_mgr_dump(ttm_res_manager* man, drm_print_sink* printer)
{
    ttm_range_manager* rman = to_range_manager(man);
    spin_lock(&rman->lock);
    drm_mm_report(&rman->mm, printer);
    spin_unlock(&rman->lock);
}

int ttm_range_mgr_setup(ttm_dev* bdev, u32 mem_type, bool use_tt, u32 size)
{
    auto* rman = static_cast<ttm_range_manager*>(kzalloc(sizeof(ttm_range_manager), ALLOC_KERNEL));
    if (!rman)
        return -ENOMEM;
    ttm_res_manager* man = &rman->manager;
    man->use_tt = use_tt;
    man->func = &ttm_range_mgr_funcs;
    ttm_res_mgr_setup(man, size);
    drm_mm_setup(&rman->mm, 0, size);
    // Registered once the allocator is ready, as allocations can arrive through the table from
    // then on.
    ttm_set_manager(bdev, mem_type, man);
    ttm_res_mgr_set_used(man, true);
    return 0;
}

int ttm_range_mgr_teardown(ttm_dev* bdev, u32 mem_type)
{
    ttm_res_manager* man = ttm_manager_of(bdev, mem_type);
    if (!man)
        return 0;
    ttm_range_manager* rman = to_range_manager(man);

    ttm_res_mgr_set_used(man, false);
    // On an error the manager stays registered and allocated, so teardown can be called again.
    if (int ret = ttm_res_mgr_empty(bdev, man))
        return ret;

    spin_lock(&rman->lock);
    // The allocator must hold no nodes by now, which the emptying above has seen to.
    drm_mm_teardown(&rman->mm);
    spin_unlock(&rman->lock);
    dma_fence_drop(man->move);
    man->move = nullptr;
    // The device's pointer is cleared before kfree, because man is part of rman.
    ttm_set_manager(bdev, mem_type, nullptr);
    kfree(rman);
    return 0;
}

}  // namespace vmod
