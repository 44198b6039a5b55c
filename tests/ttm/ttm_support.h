// What the TTM tests share: a test driver (page tables through the pool, a
// CPU-copy move, the default worth-evicting rule) over the system type and
// one device-memory type on the range manager, whose bytes live in the
// test, and a machine with the runtime started and the device set up.
#pragma once

#include "dma-buf/fence_support.h"
#include "support/sim_test.h"

#include "host/memory.h"

#include <drm/drm_print.h>
#include <drm/drm_vma_manager.h>
#include <drm/ttm/ttm_bo.h>
#include <drm/ttm/ttm_device.h>
#include <drm/ttm/ttm_pool.h>
#include <drm/ttm/ttm_resource.h>
#include <drm/ttm/ttm_tt.h>
#include <vantu/errno.h>
#include <vantu/delay.h>
#include <vantu/dma-resv.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/runtime.h>
#include <vantu/slab.h>

#include <cstring>
#include <string>
#include <vector>

// The device-memory type of the test driver and its size in pages.
inline constexpr vmod::u32 ttmt_vram = vmod::TTM_PL_VRAM;
inline constexpr vmod::u32 ttmt_vram_pages = 16;

struct ttmt_move {
    vmod::u32 from;
    vmod::u32 to;
    bool evict;
};

// The test driver's state, one per test process.
struct ttmt_driver_state {
    std::vector<vmod::u8> vram = std::vector<vmod::u8>(ttmt_vram_pages * vmod::PAGE_SIZE);
    vmod::u32 caching = vmod::ttm_cached;  // of new page tables
    bool vram_to_vram_hops = false;        // a move inside device memory bounces through system
    std::vector<ttmt_move> moves;
    std::vector<vmod::ttm_buffer*> evicted;  // objects moved with evict set, in order
    int released = 0;                        // before_release calls
    vmod::ttm_placement_list eviction{};     // where evicted objects go
};
inline ttmt_driver_state* ttmt_state;

inline const vmod::ttm_place_entry ttmt_sys_place = {0, 0, vmod::TTM_PL_SYSTEM, 0};
inline const vmod::ttm_place_entry ttmt_vram_place = {0, 0, ttmt_vram, 0};

inline vmod::ttm_page_table* ttmt_make_page_table(vmod::ttm_buffer* bo, vmod::u32 page_flags)
{
    auto* tt = static_cast<vmod::ttm_page_table*>(vmod::kzalloc(sizeof(vmod::ttm_page_table), vmod::ALLOC_KERNEL));
    if (!tt)
        return nullptr;
    if (vmod::ttm_tt_setup(tt, bo, page_flags, ttmt_state->caching)) {
        vmod::kfree(tt);
        return nullptr;
    }
    return tt;
}

inline void ttmt_free_page_table(vmod::ttm_dev* bdev, vmod::ttm_page_table* tt)
{
    vmod::ttm_tt_drop_all(bdev, tt);
    vmod::ttm_tt_teardown(tt);
    vmod::kfree(tt);
}

inline void ttmt_placement_for_eviction(vmod::ttm_buffer*, vmod::ttm_placement_list* placement)
{
    *placement = ttmt_state->eviction;
}

// Page i of the object's memory, whichever type holds it; null for a page
// table without pages (the source then reads as zero).
inline vmod::u8* ttmt_page(vmod::ttm_buffer* bo, vmod::ttm_res* res, vmod::u32 i, void** kmapped)
{
    *kmapped = nullptr;
    if (res->mem_type == ttmt_vram)
        return ttmt_state->vram.data() + (res->start + i) * vmod::PAGE_SIZE;
    if (!bo->ttm || !vmod::ttm_tt_is_populated(bo->ttm))
        return nullptr;
    vmod::ttm_tt_iter it;
    vmod::ttm_map_iter* iter = vmod::ttm_tt_iter_setup(&it, bo->ttm);
    vmod::drm_kernel_map map;
    iter->ops->map_page(iter, &map, i);
    *kmapped = map.vaddr;
    return static_cast<vmod::u8*>(map.vaddr);
}

// A synchronous CPU copy: waits for the object, copies page by page and
// takes the new resource.
inline int ttmt_move_backing(vmod::ttm_buffer* bo, bool evict, vmod::ttm_op_ctx* ctx, vmod::ttm_res* new_res,
                             vmod::ttm_place_entry* hop)
{
    using namespace vmod;
    ttm_res* old = bo->resource;
    if (ttmt_state->vram_to_vram_hops && old->mem_type == ttmt_vram && new_res->mem_type == ttmt_vram) {
        if (!hop)
            return -EINVAL;
        *hop = ttmt_sys_place;
        return -EMULTIHOP;
    }
    if (int ret = ttm_bo_wait_idle(bo, ctx->interruptible, false))
        return ret;
    if (new_res->mem_type == TTM_PL_SYSTEM && bo->ttm)
        if (int ret = ttm_tt_fill_pages(bo->bdev, bo->ttm, ctx))
            return ret;
    bool swapped_source = bo->ttm && (bo->ttm->page_flags & TTM_TT_FLAG_SWAPPED);
    if (old->mem_type == TTM_PL_SYSTEM && swapped_source)
        if (int ret = ttm_tt_fill_pages(bo->bdev, bo->ttm, ctx))
            return ret;

    if (!(old->mem_type == TTM_PL_SYSTEM && new_res->mem_type == TTM_PL_SYSTEM)) {
        for (u32 i = 0; i < new_res->num_pages; i++) {
            void *src_map, *dst_map;
            u8* src = ttmt_page(bo, old, i, &src_map);
            u8* dst = ttmt_page(bo, new_res, i, &dst_map);
            if (dst) {
                if (src)
                    std::memcpy(dst, src, PAGE_SIZE);
                else
                    std::memset(dst, 0, PAGE_SIZE);
            }
            kunmap_local_addr(src_map);
            kunmap_local_addr(dst_map);
        }
    }
    ttmt_state->moves.push_back({old->mem_type, new_res->mem_type, evict});
    if (evict)
        ttmt_state->evicted.push_back(bo);
    if (new_res->mem_type != TTM_PL_SYSTEM)
        ttm_bo_drop_page_table(bo);
    ttm_res_release(bo, &bo->resource);
    bo->resource = new_res;
    return 0;
}

inline void ttmt_before_release(vmod::ttm_buffer*) { ttmt_state->released++; }

inline const vmod::ttm_dev_funcs ttmt_funcs = {
    ttmt_make_page_table,
    nullptr,
    nullptr,
    ttmt_free_page_table,
    vmod::ttm_bo_default_worth_evicting,
    ttmt_placement_for_eviction,
    ttmt_move_backing,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    ttmt_before_release,
};

// A placement list of the given places, preferred and busy alike.
struct ttmt_placement {
    std::vector<vmod::ttm_place_entry> preferred;
    std::vector<vmod::ttm_place_entry> busy;
    vmod::ttm_placement_list list() const
    {
        return {static_cast<vmod::u32>(preferred.size()), preferred.data(), static_cast<vmod::u32>(busy.size()),
                busy.data()};
    }
};

// The GEM base an object's owner sets up before TTM sees it.
inline vmod::ttm_buffer* ttmt_bo_alloc(vmod::u32 pages, vmod::u32 priority = 0)
{
    auto* bo = static_cast<vmod::ttm_buffer*>(vmod::kzalloc(sizeof(vmod::ttm_buffer), vmod::ALLOC_KERNEL));
    vmod::drm_gem_object_init_private(nullptr, &bo->base, pages * vmod::PAGE_SIZE);
    bo->priority = priority;
    return bo;
}

// Reserves the object for one scope.
class ttmt_reserved {
public:
    explicit ttmt_reserved(vmod::ttm_buffer* bo) : bo_(bo) { EXPECT_EQ(vmod::ww_mutex_acquire(&bo->base.resv->lock, nullptr), 0); }
    ~ttmt_reserved() { vmod::ttm_bo_unreserve(bo_); }

private:
    vmod::ttm_buffer* bo_;
};

inline void ttmt_fill_bytes(vmod::ttm_buffer* bo, vmod::u8 seed)
{
    for (vmod::u32 i = 0; i < bo->resource->num_pages; i++) {
        void* mapped;
        vmod::u8* p = ttmt_page(bo, bo->resource, i, &mapped);
        ASSERT_NE(p, nullptr);
        for (vmod::u32 b = 0; b < vmod::PAGE_SIZE; b++)
            p[b] = static_cast<vmod::u8>(seed + i * 7 + b);
        vmod::kunmap_local_addr(mapped);
    }
}

// Whether the object's memory holds what ttmt_fill_bytes wrote.
inline bool ttmt_bytes_are(vmod::ttm_buffer* bo, vmod::u8 seed)
{
    bool same = true;
    for (vmod::u32 i = 0; i < bo->resource->num_pages && same; i++) {
        void* mapped;
        vmod::u8* p = ttmt_page(bo, bo->resource, i, &mapped);
        if (!p)
            return false;
        for (vmod::u32 b = 0; b < vmod::PAGE_SIZE && same; b++)
            same = p[b] == static_cast<vmod::u8>(seed + i * 7 + b);
        vmod::kunmap_local_addr(mapped);
    }
    return same;
}

// The runtime backs the page records of a frame range when first looked
// up: looking all of them up once keeps that out of the page counts.
inline void ttmt_back_page_records()
{
    vmod::zuv_meminfo_record info;
    vmod::zuv_meminfo(&info);
    for (vmod::u32 pfn = 0; pfn < info.total_ram; pfn += 64)
        (void)vmod::zuv_pfn_to_page(pfn);
}

class TtmTest : public SimTest {
protected:
    sim::machine_config config() override
    {
        sim::machine_config c;
        c.ram_mb = 2048;
        return c;
    }

    void SetUp() override
    {
        SimTest::SetUp();
        test_fences_released = 0;
        state_ = std::make_unique<ttmt_driver_state>();
        ttmt_state = state_.get();
    }

    void TearDown() override
    {
        ttmt_state = nullptr;
        SimTest::TearDown();
    }

    // Runs body with the runtime started and the test device set up; at
    // the end tears it down and checks that every page came back.
    void run_dev(std::function<void()> body, bool with_vram = true)
    {
        run([&] {
            ASSERT_EQ(vmod::zuv_runtime_init(nullptr), 0);
            warm_up();
            vmod::u32 free_before = machine().mem().free_pages();
            vmod::drm_mmap_offset_manager_setup(&vma_, vmod::drm_mmap_offset_first_page, vmod::drm_mmap_offset_page_count);
            ASSERT_EQ(vmod::ttm_dev_setup(&bdev_, &ttmt_funcs, nullptr, nullptr, &vma_, false, false), 0);
            if (with_vram) {
                ASSERT_EQ(vmod::ttm_range_mgr_setup(&bdev_, ttmt_vram, false, ttmt_vram_pages), 0);
            }
            body();
            EXPECT_EQ(vmod::ttm_range_mgr_teardown(&bdev_, ttmt_vram), 0);
            vmod::ttm_dev_teardown(&bdev_);
            vmod::drm_mmap_offset_manager_teardown(&vma_);
            vmod::rcu_wait_for_callbacks();  // fence lists are freed after a grace period
            EXPECT_EQ(vmod::ttm_glob.bo_count, 0u);
            EXPECT_EQ(vmod::ttm_tt_accounting_now().pages_in_use, 0u);
            EXPECT_EQ(vmod::ttm_pool_pages_held(), 0u);
            // More is fine: an idle queue worker may have left, stack and all.
            EXPECT_GE(machine().mem().free_pages(), free_before) << "pages leaked";
        });
    }

    // The allocator keeps a page for each size of block it has handed out:
    // one round of what the tests do first, so that the page count after a
    // test shows only what TTM kept.
    void warm_up()
    {
        ttmt_back_page_records();
        vmod::drm_mmap_offset_manager_setup(&vma_, vmod::drm_mmap_offset_first_page, vmod::drm_mmap_offset_page_count);
        ASSERT_EQ(vmod::ttm_dev_setup(&bdev_, &ttmt_funcs, nullptr, nullptr, &vma_, false, false), 0);
        ASSERT_EQ(vmod::ttm_range_mgr_setup(&bdev_, ttmt_vram, false, ttmt_vram_pages), 0);
        std::vector<vmod::ttm_buffer*> held;
        for (vmod::u32 pages : {1u, 2u, 2u, 2u, 2u, 3u, 4u, 5u, 8u, 12u}) {
            vmod::ttm_buffer* bo = new_bo(pages, {{ttmt_sys_place}, {}});
            {
                ttmt_reserved r(bo);
                vmod::ttm_op_ctx ctx = {};
                EXPECT_EQ(vmod::ttm_tt_fill_pages(&bdev_, bo->ttm, &ctx), 0);
            }
            held.push_back(bo);
            held.push_back(new_bo(1, {{ttmt_vram_place}, {}}));
        }
        vmod::ttm_op_ctx ctx = {};
        while (vmod::ttm_swap_one_global(&ctx, vmod::ALLOC_KERNEL) > 0) {
        }
        for (vmod::ttm_buffer* bo : held)
            vmod::ttm_bo_drop_ref(bo);
        // The deferred work's first run starts the system queue's worker.
        vmod::ttm_buffer* busy = new_bo(1, {{ttmt_vram_place}, {}});
        vmod::dma_fence_base* fence = test_fence_new(vmod::dma_fence_alloc_contexts(1), 1);
        EXPECT_EQ(vmod::ww_mutex_acquire(&busy->base.resv->lock, nullptr), 0);
        vmod::dma_resv_set_exclusive(busy->base.resv, fence);
        vmod::ww_mutex_release(&busy->base.resv->lock);
        vmod::ttm_bo_drop_ref(busy);
        vmod::msleep(20);
        vmod::dma_fence_mark_signaled(fence);
        vmod::msleep(20);
        vmod::dma_fence_drop(fence);
        EXPECT_EQ(vmod::ttm_range_mgr_teardown(&bdev_, ttmt_vram), 0);
        vmod::ttm_dev_teardown(&bdev_);
        vmod::drm_mmap_offset_manager_teardown(&vma_);
        vmod::rcu_wait_for_callbacks();
        ttmt_state->moves.clear();
        ttmt_state->released = 0;
    }

    // A kernel object of pages pages set up into placement, unreserved.
    vmod::ttm_buffer* new_bo(vmod::u32 pages, const ttmt_placement& placement, vmod::u32 priority = 0,
                             vmod::u32 type = vmod::ttm_bo_type_kernel)
    {
        vmod::ttm_buffer* bo = ttmt_bo_alloc(pages, priority);
        vmod::ttm_placement_list list = placement.list();
        int ret = vmod::ttm_bo_setup(&bdev_, bo, pages * vmod::PAGE_SIZE, type, &list, 0, false, nullptr, nullptr,
                                     nullptr);
        EXPECT_EQ(ret, 0);
        return ret ? nullptr : bo;
    }

    int revalidate(vmod::ttm_buffer* bo, const ttmt_placement& placement, vmod::ttm_op_ctx ctx = {})
    {
        ttmt_reserved r(bo);
        vmod::ttm_placement_list list = placement.list();
        return vmod::ttm_bo_revalidate(bo, &list, &ctx);
    }

    vmod::ttm_dev bdev_{};
    vmod::drm_mmap_offset_manager vma_{};
    std::unique_ptr<ttmt_driver_state> state_;
};
