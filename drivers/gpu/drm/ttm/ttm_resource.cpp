// Resources and their managers, with the built-in system manager.
#include <drm/drm_print.h>
#include <drm/ttm/ttm_bo.h>
#include <drm/ttm/ttm_device.h>
#include <drm/ttm/ttm_resource.h>
#include <vantu/dma-fence.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

namespace vmod {

// Routes the allocation and release of a buffer's resource to the manager of its memory type, and
// holds the code that managers share for LRU lists, move fences and dumping. This function stores
// the memory type in the resource, which lets ttm_res_release find the manager that ttm_res_obtain
// used. The system manager at the end is one such manager, whose resources are bare heap records.
void ttm_resource_setup(ttm_buffer* bo, const ttm_place_entry* place, ttm_res* res)
{
    res->start = 0;
    res->num_pages = ttm_bo_num_pages(bo);
    res->mem_type = place->mem_type;
    res->placement = place->flags;
    res->bus = {nullptr, 0, false, ttm_cached};
}

void ttm_resource_teardown(ttm_res_manager*, ttm_res*) {}

// A manager must be registered for place->mem_type before this is called.
int ttm_res_obtain(ttm_buffer* bo, const ttm_place_entry* place, ttm_res** res)
{
    ttm_res_manager* man = ttm_manager_of(bo->bdev, place->mem_type);
    return man->func->alloc_res(man, bo, place, res);
}

void ttm_res_release(ttm_buffer* bo, ttm_res** res)
{
    // Releasing twice is harmless, because the pointer is cleared after the first time.
    if (!*res)
        return;
    ttm_res_manager* man = ttm_manager_of(bo->bdev, (*res)->mem_type);
    man->func->free_res(man, *res);
    *res = nullptr;
}

void ttm_res_mgr_setup(ttm_res_manager* man, u64 size)
{
    man->size = size;
    for (list_head& lru : man->lru)
        list_init(&lru);
    man->move = nullptr;
}

void ttm_res_mgr_set_used(ttm_res_manager* man, bool used)
{
    for (list_head& lru : man->lru)
        WARN_ON(!list_empty(&lru));
    man->use_type = used;
}

int ttm_res_mgr_empty(ttm_dev* bdev, ttm_res_manager* man)
{
    ttm_op_ctx ctx = {};
    ctx.force_alloc = true;

    spin_lock(&bdev->lru_lock);
    for (list_head& lru : man->lru) {
        while (!list_empty(&lru)) {
            // The lock is dropped because eviction can sleep. The list may change meanwhile, so
            // its emptiness is tested again under the lock.
            spin_unlock(&bdev->lru_lock);
            if (int ret = ttm_bo_evict_first(bdev, man, nullptr, &ctx, nullptr))
                return ret;
            spin_lock(&bdev->lru_lock);
        }
    }
    spin_unlock(&bdev->lru_lock);

    // Evicted contents may still be being copied out, so the manager counts as empty only after
    // its last move fence has signalled.
    dma_fence_base* fence = ttm_res_mgr_take_move_fence(man);
    if (!fence)
        return 0;
    s32 ret = dma_fence_wait_forever(fence, false);
    dma_fence_drop(fence);
    // A wait that succeeds may return a positive value, which callers must not take for an error.
    return ret < 0 ? ret : 0;
}

dma_fence_base* ttm_res_mgr_take_move_fence(ttm_res_manager* man)
{
    spin_lock(&man->move_lock);
    // Taking the reference under move_lock keeps the fence from being replaced and freed between
    // the read and the take. The caller drops the reference.
    dma_fence_base* fence = dma_fence_take(man->move);
    spin_unlock(&man->move_lock);
    return fence;
}

void ttm_res_mgr_dump(ttm_res_manager* man, drm_print_sink* printer)
{
    drm_printer_printf(printer, "  use_type: %d\n", man->use_type);
    drm_printer_printf(printer, "  use_tt: %d\n", man->use_tt);
    drm_printer_printf(printer, "  size: %llu\n", static_cast<unsigned long long>(man->size));
    // dump_res is optional; the system manager has none.
    if (man->func && man->func->dump_res)
        man->func->dump_res(man, printer);
}

// ---------------------------------------------------------------------------
// The system manager: bare resources, no room to run out of.

namespace {
const ttm_res_manager_funcs ttm_sys_mgr_funcs = {ttm_sys_res_alloc, ttm_sys_res_free, nullptr};
}

int ttm_sys_res_alloc(ttm_res_manager*, ttm_buffer* bo, const ttm_place_entry* place, ttm_res** res)
{
    *res = static_cast<ttm_res*>(kzalloc(sizeof(ttm_res), ALLOC_KERNEL));
    // Unlike the range manager, a failure here leaves *res null.
    if (!*res)
        return -ENOMEM;
    ttm_resource_setup(bo, place, *res);
    return 0;
}

void ttm_sys_res_free(ttm_res_manager* man, ttm_res* res)
{
    ttm_resource_teardown(man, res);
    kfree(res);
}

void ttm_sys_mgr_setup(ttm_dev* bdev)
{
    ttm_res_manager* man = &bdev->sysman;
    // Makes system buffers candidates for ttm_dev_swap_one, which skips managers without use_tt.
    man->use_tt = true;
    man->func = &ttm_sys_mgr_funcs;
    // The size of 0 is no limit, since ttm_sys_res_alloc does not look at it.
    ttm_res_mgr_setup(man, 0);
    ttm_set_manager(bdev, TTM_PL_SYSTEM, man);
    ttm_res_mgr_set_used(man, true);
}

}  // namespace vmod
