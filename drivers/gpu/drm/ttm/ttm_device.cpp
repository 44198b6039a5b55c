// TTM devices, the state they share, the deferred-destroy work and global
// swap-out.
#include <drm/drm_vma_manager.h>
#include <drm/ttm/ttm_bo.h>
#include <drm/ttm/ttm_device.h>
#include <drm/ttm/ttm_pool.h>
#include <drm/ttm/ttm_tt.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/string.h>

namespace vmod {

// Sets up and tears down devices that share a dummy page and the global page pools, with
// ttm_glob_use_count deciding who builds and who releases them. ttm_dev_setup takes a count on
// that shared state first and links the finished device into ttm_glob.device_list last;
// ttm_dev_teardown unlinks first and gives the count back last. In between, a delayed work item
// per device repeats deferred destruction until a pass returns true, and ttm_swap_one_global walks
// the list to swap out one buffer. ttm_global_lock guards both the count and the list.
ttm_global_state ttm_glob;
constinit mutex ttm_global_lock = {nullptr, {&ttm_global_lock.waiters, &ttm_global_lock.waiters}};

namespace {

u32 ttm_glob_use_count;

// Pages at most 2 GB (the 32-bit addressable part) holds.
constexpr u64 ttm_dma32_page_cap = 524288;
// Zeroed, 32-bit addressable.
constexpr alloc_flags ttm_dummy_page_flags = ALLOC_ZERO | 0x4;

void ttm_global_release()
{
    mutex_guard guard(&ttm_global_lock);
    if (--ttm_glob_use_count > 0)
        return;
    ttm_pool_teardown_global();
    page_free_single(ttm_glob.dummy_read_page);
    // Clears the list head and bo_count as well; ttm_global_setup builds them anew when the count
    // next rises from 0 to 1.
    memset(&ttm_glob, 0, sizeof ttm_glob);
}

int ttm_global_setup()
{
    mutex_guard guard(&ttm_global_lock);
    if (++ttm_glob_use_count > 1)
        return 0;

    zuv_meminfo_record si;
    zuv_meminfo(&si);
    // Half of RAM, in pages: 8 GB in 4 KB pages is 2097152, halved to 1048576. The cast comes
    // first so that the product is formed in 64 bits.
    u64 num_pages = static_cast<u64>(si.total_ram) * si.mem_unit / PAGE_SIZE / 2;
    u64 num_dma32 = static_cast<u64>(si.total_ram - si.total_high) * si.mem_unit / PAGE_SIZE;
    if (num_dma32 > ttm_dma32_page_cap)
        num_dma32 = ttm_dma32_page_cap;

    ttm_glob.dummy_read_page = alloc_pages(ttm_dummy_page_flags, 0);
    if (!ttm_glob.dummy_read_page) {
        // Takes the count back, or the next caller would return 0 above with no dummy page in
        // place.
        ttm_glob_use_count--;
        return -ENOMEM;
    }
    (void)ttm_pool_setup_global(static_cast<u32>(num_pages));
    ttm_tt_set_limits(static_cast<u32>(num_pages), static_cast<u32>(num_dma32));
    list_init(&ttm_glob.device_list);
    ttm_glob.bo_count = 0;
    return 0;
}

void ttm_deferred_work(work_item* work)
{
    // The work item is embedded in its device, so the device must outlive it; ttm_dev_teardown
    // cancels it for that reason.
    ttm_dev* bdev = container_of(to_delayed_work(work), &ttm_dev::wq);
    if (!ttm_bo_deferred_destroy_pass(bdev, false))
        ttm_dev_queue_deferred(bdev);
}

}  // namespace

void ttm_dev_queue_deferred(ttm_dev* bdev) { queue_delayed_work(WORK_CPU_ANY, system_wq, &bdev->wq, 1); }

int ttm_dev_setup(ttm_dev* bdev, const ttm_dev_funcs* funcs, zuv_device* dev, zuv_page_mapping* mapping,
                  drm_mmap_offset_manager* vma_manager, bool use_dma_alloc, bool use_dma32)
{
    if (WARN_ON(!vma_manager))
        return -EINVAL;
    // Success leaves this device holding one count, which ttm_global_release at the end of
    // ttm_dev_teardown gives back.
    if (int ret = ttm_global_setup())
        return ret;

    bdev->funcs = funcs;
    for (ttm_res_manager*& man : bdev->man_drv)
        man = nullptr;
    ttm_sys_mgr_setup(bdev);
    ttm_pool_setup(&bdev->pool, dev, use_dma_alloc, use_dma32);
    bdev->vma_manager = vma_manager;
    delayed_work_setup(&bdev->wq, ttm_deferred_work);
    list_init(&bdev->ddestroy);
    bdev->dev_mapping = mapping;
    mutex_guard guard(&ttm_global_lock);
    // Linked last: global swap-out can reach the device as soon as the lock is dropped.
    list_add_tail(&bdev->device_list, &ttm_glob.device_list);
    return 0;
}

void ttm_dev_teardown(ttm_dev* bdev)
{
    {
        mutex_guard guard(&ttm_global_lock);
        list_del(&bdev->device_list);
    }
    // Stops the work, and its requeueing of itself, before the final pass runs on the same list.
    cancel_delayed_work_sync(&bdev->wq);
    ttm_bo_deferred_destroy_pass(bdev, true);

    ttm_res_mgr_set_used(&bdev->sysman, false);
    ttm_set_manager(bdev, TTM_PL_SYSTEM, nullptr);
    // Must precede ttm_global_release, whose last caller expects the kinds of DMA pools to be off
    // the shared shrinker list.
    ttm_pool_teardown(&bdev->pool);
    ttm_global_release();
}

// True if the work was pending; handing that result to ttm_dev_resume_deferred as requeue restores
// the earlier state.
bool ttm_dev_hold_deferred(ttm_dev* bdev) { return cancel_delayed_work_sync(&bdev->wq); }

void ttm_dev_resume_deferred(ttm_dev* bdev, bool requeue)
{
    if (requeue)
        ttm_dev_queue_deferred(bdev);
}

// Returns the page count of the buffer swapped out, 0 if no buffer could be, or a negative error.
int ttm_dev_swap_one(ttm_dev* bdev, ttm_op_ctx* ctx, alloc_flags flags)
{
    spin_lock(&bdev->lru_lock);
    for (u32 type = TTM_PL_SYSTEM; type < TTM_NUM_MEM_TYPES; type++) {
        ttm_res_manager* man = ttm_manager_of(bdev, type);
        if (!man || !man->use_tt)
            continue;
        for (list_head& lru : man->lru) {
            for (list_head* pos = lru.next; pos != &lru; pos = pos->next) {
                ttm_buffer* bo = container_of(pos, &ttm_buffer::lru);
                u32 num_pages = ttm_bo_num_pages(bo);
                int ret = ttm_bo_swap_out_one(bo, ctx, flags);
                if (ret == -EBUSY)
                    continue;  // refused before anything was done: still locked
                // Returns without unlocking: for results other than -EBUSY, ttm_bo_swap_out_one
                // has already dropped lru_lock.
                return ret == 0 ? static_cast<int>(num_pages) : ret;
            }
        }
    }
    spin_unlock(&bdev->lru_lock);
    return 0;
}

int ttm_swap_one_global(ttm_op_ctx* ctx, alloc_flags flags)
{
    mutex_guard guard(&ttm_global_lock);
    int ret = 0;
    for (list_head* pos = ttm_glob.device_list.next; pos != &ttm_glob.device_list; pos = pos->next) {
        ttm_dev* bdev = container_of(pos, &ttm_dev::device_list);
        ret = ttm_dev_swap_one(bdev, ctx, flags);
        if (ret > 0) {
            // Devices take turns.
            list_del(&bdev->device_list);
            list_add_tail(&bdev->device_list, &ttm_glob.device_list);
            // The device is now at the tail, so following its next link would end the walk anyway.
            break;
        }
    }
    return ret;
}

}  // namespace vmod
