// What object moves rely on: I/O reservations of resources, ghost objects
// that keep busy memory until idle, and dropping an object's backing.
#include <drm/ttm/ttm_bo.h>
#include <vantu/cpu.h>
#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

constexpr ttm_place_entry ttm_util_sys_place = {0, 0, TTM_PL_SYSTEM, 0};

void bo_assign_res(ttm_buffer* bo, ttm_res* res)
{
    WARN_ON(bo->resource);
    bo->resource = res;
}

}  // namespace

int ttm_io_reserve(ttm_dev* bdev, ttm_res* res)
{
    if (res->bus.offset || res->bus.addr)
        return 0;
    res->bus.is_iomem = false;
    if (!bdev->funcs->reserve_io)
        return 0;
    return bdev->funcs->reserve_io(bdev, res);
}

void ttm_io_release(ttm_dev* bdev, ttm_res* res)
{
    if (!res || (!res->bus.offset && !res->bus.addr))
        return;
    if (bdev->funcs->release_io)
        bdev->funcs->release_io(bdev, res);
    res->bus.offset = 0;
    res->bus.addr = nullptr;
}

int ttm_bo_make_ghost(ttm_buffer* bo, ttm_buffer** out)
{
    auto* fbo = static_cast<ttm_ghost*>(kmalloc(sizeof(ttm_ghost), ALLOC_KERNEL));
    if (!fbo)
        return -ENOMEM;
    fbo->base = *bo;
    ttm_bo_take_ref(bo);
    fbo->bo = bo;
    {
        irq_lock_guard irq;
        ttm_glob.bo_count++;
    }

    ttm_buffer* ghost = &fbo->base;
    list_init(&ghost->ddestroy);
    list_init(&ghost->lru);
    ghost->moving = nullptr;
    ghost->base.vma_node = {};
    kref_init(&ghost->refs);
    ghost->destroy = ttm_ghost_destroy;
    ghost->pin_count = 0;
    if (bo->type != ttm_bo_type_sg)
        ghost->base.resv = &ghost->base.own_resv;
    dma_resv_setup(&ghost->base.own_resv);
    ghost->base.dev = nullptr;
    WARN_ON(!ww_mutex_try_acquire(&ghost->base.own_resv.lock));

    spin_lock(&bo->bdev->lru_lock);
    ttm_bo_move_to_lru_end(ghost, ghost->resource, nullptr);
    spin_unlock(&bo->bdev->lru_lock);
    *out = ghost;
    return 0;
}

void ttm_ghost_destroy(ttm_buffer* bo)
{
    ttm_ghost* fbo = container_of(bo, &ttm_ghost::base);
    dma_resv_teardown(&bo->base.own_resv);
    ttm_bo_drop_ref(fbo->bo);
    kfree(fbo);
}

int ttm_bo_drop_backing(ttm_buffer* bo)
{
    ttm_res* sys_res;
    int ret = ttm_res_obtain(bo, &ttm_util_sys_place, &sys_res);
    if (ret)
        return ret;

    if (!ttm_bo_wait_idle(bo, false, true)) {
        if (!bo->ttm) {
            ret = ttm_bo_make_page_table(bo, true);
            if (ret)
                goto err_free_sys;
        } else {
            // Swapped-out contents go as well as the pages.
            ttm_tt_drop_all(bo->bdev, bo->ttm);
            // The next fill hands out cleared pages.
            if (bo->type == ttm_bo_type_device)
                bo->ttm->page_flags |= TTM_TT_FLAG_ZERO_ALLOC;
        }
        ttm_res_release(bo, &bo->resource);
        bo_assign_res(bo, sys_res);
        return 0;
    }

    {
        // Busy: a ghost keeps the memory and the page table until idle.
        ttm_page_table* old_tt = bo->ttm;
        bo->ttm = nullptr;
        ret = ttm_bo_make_page_table(bo, true);
        ttm_page_table* fresh = bo->ttm;
        bo->ttm = old_tt;
        if (ret)
            goto err_free_sys;

        ttm_buffer* ghost;
        ret = ttm_bo_make_ghost(bo, &ghost);
        if (ret) {
            bo->bdev->funcs->free_page_table(bo->bdev, fresh);
            goto err_free_sys;
        }
        if (dma_resv_copy_all(&ghost->base.own_resv, bo->base.resv))
            (void)ttm_bo_wait_idle(bo, false, false);
        ww_mutex_release(&ghost->base.own_resv.lock);
        ttm_bo_drop_ref(ghost);

        bo->ttm = fresh;
        bo->resource = nullptr;  // the ghost's now
        bo_assign_res(bo, sys_res);
        return 0;
    }

err_free_sys:
    ttm_res_release(bo, &sys_res);
    return ret;
}

}  // namespace vmod
