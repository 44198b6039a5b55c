// TTM buffer utilities and user mappings: kernel mappings of some pages,
// copies between mapping iterators, a move that leaves the old memory to a
// ghost, user mappings with their faults and accesses, and the host's map
// of an object by its mmap offset.
#include "ttm/ttm_support.h"

#include "support/user_memory.h"

#include <drm/drm_file.h>
#include <drm/drm_gem.h>
#include <drm/drm_vma_manager.h>
#include <vantu/delay.h>
#include <vantu/dma-resv.h>
#include <vantu/fs.h>
#include <vantu/rwsem.h>
#include <vantu/scatterlist.h>
#include <vantu/ww_mutex.h>
#include <vyra515/zuv_client.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace vmod;

namespace {

// True when no range of the device memory is allocated. The generic manager is a member of
// ttm_range_manager, so container_of gets back to the allocator; this holds only while the
// ttmt_vram manager is a range manager.
bool ttmu_vram_clean(ttm_dev* bdev)
{
    auto* rman = container_of(ttm_manager_of(bdev, ttmt_vram), &ttm_range_manager::manager);
    return drm_mm_clean(&rman->mm);
}

// A user mapping area over the object's offset (no host mapping behind).
zuv_vm_area ttmu_area(ttm_buffer* bo, u32 pages, u32 flags)
{
    // The end is exclusive: with 4 KB pages, two pages run from 0x40000000 to 0x40002000. The page
    // offset equals the start of the object's node, so the area's first page is the object's page
    // 0.
    zuv_vm_area area = {};
    area.start = 0x40000000;
    area.end = area.start + pages * PAGE_SIZE;
    area.pgoff = static_cast<u32>(drm_vma_node_start(&bo->base.vma_node));
    area.flags = flags;
    return area;
}

}  // namespace

class TtmUtil : public TtmTest {};

TEST_F(TtmUtil, MappingSomePagesPicksTheKindByCountAndCaching)
{
    run_dev([&] {
        for (u32 caching : {ttm_cached, ttm_write_combined}) {
            // Set before new_bo, so that the new object's page table takes this caching; it is put
            // back to cached after the loop.
            ttmt_state->caching = caching;
            ttm_buffer* bo = new_bo(3, {{ttmt_sys_place}, {}});
            // On the heap so that the reservation can be ended by hand before the object's
            // reference is dropped.
            auto* r = new ttmt_reserved(bo);
            // Only a single cached page gets a kmap; two pages, or one that is write-combined,
            // need a vmap. Of the refused ranges on this 3-page object, 2+2 ends at 4, and
            // 0xffffffff+2 wraps to 1 in 32 bits, so a plain check of the sum would let it pass.
            struct {
                u32 first, count;
                int result;
                u32 kind;
            } cases[] = {
                {1, 1, 0, caching == ttm_cached ? ttm_bo_map_kmap : ttm_bo_map_vmap},
                {0, 2, 0, ttm_bo_map_vmap},
                {2, 2, -EINVAL, 0},
                {0, 4, -EINVAL, 0},
                {0xffffffffu, 2, -EINVAL, 0},
            };
            for (const auto& c : cases) {
                ttm_bo_kmap_rec map;
                ASSERT_EQ(ttm_bo_map_pages(bo, c.first, c.count, &map), c.result) << c.first << "+" << c.count;
                if (c.result)
                    continue;
                EXPECT_EQ(map.kind, c.kind) << "caching " << caching << ", " << c.count << " pages";
                // The mapping shows the page table's pages.
                static_cast<u8*>(map.virt)[0] = 0xa5;
                // The byte written through the mapping is read back by another route, the page
                // table's iterator. The iterator takes the page's index in the object, while
                // map.virt already starts at page c.first.
                ttm_tt_iter it;
                ttm_map_iter* iter = ttm_tt_iter_setup(&it, bo->ttm);
                drm_kernel_map page;
                iter->ops->map_page(iter, &page, c.first);
                EXPECT_EQ(static_cast<u8*>(page.vaddr)[0], 0xa5);
                iter->ops->unmap_page(iter, &page);
                ttm_bo_unmap_pages(&map);
                EXPECT_EQ(map.virt, nullptr);
            }
            delete r;
            ttm_bo_drop_ref(bo);
        }
        ttmt_state->caching = ttm_cached;
    });
}

TEST_F(TtmUtil, CopiesFromAnUnfilledPageTableClearOnlyWhenItAsksForZeroes)
{
    run_dev([&] {
        // Destination: two "I/O" pages in two runs of a scatter table.
        std::vector<u8> io(3 * PAGE_SIZE, 0xee);
        // The runs start at pages 0 and 2 of the buffer, so object page 0 lands in buffer page 0
        // and object page 1 in buffer page 2. Buffer page 1 belongs to neither run and has to keep
        // its 0xee.
        sg_entry sg[2] = {};
        sg[0].length = PAGE_SIZE;
        sg[0].dma_address = 0x10000000;
        sg[1].length = PAGE_SIZE;
        sg[1].dma_address = 0x10000000 + 2 * PAGE_SIZE;
        sg_mark_last(&sg[1]);
        sg_list_table st = {sg, 2, 2};

        ttm_buffer* bo = new_bo(2, {{ttmt_sys_place}, {}});
        auto* r = new ttmt_reserved(bo);
        ttm_tt_iter src_it;
        ttm_iomap_iter dst_it;
        ttm_map_iter* src = ttm_tt_iter_setup(&src_it, bo->ttm);
        // The last argument is the bus address that io.data() stands for: a run at 0x10000000 + 2
        // * PAGE_SIZE is written at io.data() + 2 * PAGE_SIZE.
        ttm_map_iter* dst = ttm_iomap_iter_setup(&dst_it, io.data(), &st, 0x10000000);

        ASSERT_FALSE(ttm_tt_is_populated(bo->ttm));
        // The flag is cleared explicitly so that this case does not depend on what new_bo set.
        // With no source pages and no request for zeroes, the copy must leave the destination
        // alone.
        bo->ttm->page_flags &= ~TTM_TT_FLAG_ZERO_ALLOC;
        ttm_copy_pages(bo, 2, dst, src);
        EXPECT_EQ(std::count(io.begin(), io.end(), 0xee), static_cast<long>(3 * PAGE_SIZE)) << "nothing cleared";

        bo->ttm->page_flags |= TTM_TT_FLAG_ZERO_ALLOC;
        ttm_copy_pages(bo, 2, dst, src);
        EXPECT_EQ(std::count(io.begin(), io.begin() + PAGE_SIZE, 0), static_cast<long>(PAGE_SIZE));
        EXPECT_EQ(std::count(io.begin() + PAGE_SIZE, io.begin() + 2 * PAGE_SIZE, 0xee), static_cast<long>(PAGE_SIZE))
            << "the gap between the runs is not the object's";
        EXPECT_EQ(std::count(io.begin() + 2 * PAGE_SIZE, io.end(), 0), static_cast<long>(PAGE_SIZE));

        // Filled: the pages' bytes, page by page through the runs.
        ttm_op_ctx ctx = {};
        ASSERT_EQ(ttm_tt_fill_pages(&bdev_, bo->ttm, &ctx), 0);
        ttmt_fill_bytes(bo, 0x30);
        // The source iterator was set up while the table was still empty and is used again
        // unchanged, so pages filled later are seen too.
        ttm_copy_pages(bo, 2, dst, src);
        // The step of 511 samples a different position in each 512-byte block without checking
        // every byte. For page 1 and byte 511 the sum 0x30 + 7 + 511 is 0x236, which the cast cuts
        // to 0x36.
        for (u32 p = 0; p < 2; p++)
            for (u32 b = 0; b < PAGE_SIZE; b += 511)
                ASSERT_EQ(io[p * 2 * PAGE_SIZE + b], static_cast<u8>(0x30 + p * 7 + b)) << p << ":" << b;

        // Both sides page tables: the same pages, nothing to do.
        ttm_tt_iter other_it;
        ttm_copy_pages(bo, 2, ttm_tt_iter_setup(&other_it, bo->ttm), src);
        EXPECT_TRUE(ttmt_bytes_are(bo, 0x30));
        delete r;
        ttm_bo_drop_ref(bo);
    });
}

TEST_F(TtmUtil, AMoveThatIsNoEvictionLeavesTheOldMemoryToAGhostUntilItsFenceSignals)
{
    run_dev([&] {
        ttm_buffer* bo = new_bo(2, {{ttmt_vram_place}, {}});
        // The test keeps its own reference to the fence until the end, because it still has to
        // signal it after the move.
        dma_fence_base* fence = test_fence_new(dma_fence_alloc_contexts(1), 1);
        {
            ttmt_reserved r(bo);
            // The new memory is only obtained here; finishing the move makes it the object's
            // resource, so the test does not free it.
            ttm_res* fresh;
            ASSERT_EQ(ttm_res_obtain(bo, &ttmt_sys_place, &fresh), 0);
            ASSERT_EQ(ttm_bo_finish_move(bo, fence, false, false, fresh), 0);
            EXPECT_EQ(bo->resource, fresh);
            EXPECT_EQ(bo->moving, fence);
        }
        EXPECT_EQ(ttm_glob.bo_count, 2u) << "a ghost holds the device memory";
        EXPECT_FALSE(ttmu_vram_clean(&bdev_));
        dma_fence_mark_signaled(fence);
        // The ghost is not expected to be gone the moment the fence signals; the sleep gives its
        // release time to run before the counts are checked.
        msleep(30);
        EXPECT_EQ(ttm_glob.bo_count, 1u);
        EXPECT_TRUE(ttmu_vram_clean(&bdev_));
        ttm_bo_drop_ref(bo);
        dma_fence_drop(fence);
    });
}

TEST_F(TtmUtil, UserMappingsSetUpFaultAndAccessInsideTheObject)
{
    run_dev([&] {
        ttm_buffer* bo = new_bo(2, {{ttmt_sys_place}, {}}, 0, ttm_bo_type_device);
        // Without VM_SHARED the mapping is private, and one that is or may become writable is
        // refused. The area below differs only in that flag.
        zuv_vm_area priv = ttmu_area(bo, 2, VM_WRITE | VM_MAYWRITE);
        EXPECT_EQ(ttm_bo_user_map_setup(&priv, bo), -EINVAL) << "a private writable mapping";
        zuv_vm_area area = ttmu_area(bo, 2, VM_WRITE | VM_MAYWRITE | VM_SHARED);
        ASSERT_EQ(ttm_bo_user_map_setup(&area, bo), 0);
        // Compared through the mask, so other flags in the area do not matter.
        EXPECT_EQ(area.flags & 0x4044400u, 0x4044400u);
        EXPECT_EQ(area.ops, &ttm_bo_user_ops);

        // The runtime maps nothing: a valid page is handled, one past the
        // object is a bus error.
        zuv_vm_fault inside = {&area, area.start + PAGE_SIZE, 0, nullptr};
        EXPECT_EQ(ttm_bo_fault(&inside), ttm_fault_nopage);
        // The area is widened by a page so that the address lies inside it but at page 2 of a
        // 2-page object: the refusal then comes from the object's size, not the area's. It is
        // narrowed again for the checks below.
        area.end += PAGE_SIZE;
        zuv_vm_fault past = {&area, area.start + 2 * PAGE_SIZE, 0, nullptr};
        EXPECT_EQ(ttm_bo_fault(&past), ttm_fault_sigbus);
        area.end -= PAGE_SIZE;

        // A pending move: a first fault that may retry waits without the
        // address-space lock and asks for the retry.
        dma_fence_base* fence = test_fence_new(dma_fence_alloc_contexts(1), 1);
        {
            // The reservation must end before the fault, which needs it itself. The object gets
            // its own reference to the fence, apart from the one the test drops later.
            ttmt_reserved r(bo);
            bo->moving = dma_fence_take(fence);
        }
        rw_sleep_lock mm_lock;
        rw_sleep_lock_setup(&mm_lock);
        rwsem_acquire_read(&mm_lock);
        // This same thread signals the fence further down, so a fault that waited here would have
        // nothing to wake it.
        zuv_vm_fault nowait = {&area, area.start, FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT, &mm_lock};
        EXPECT_EQ(ttm_bo_fault(&nowait), ttm_fault_retry);
        EXPECT_EQ(nowait.mm_lock, &mm_lock) << "no wait: the lock stays held";
        // Taking the lock would fail if the fault had returned with the object still reserved. It
        // is released at once so that the next fault can have it.
        EXPECT_TRUE(ww_mutex_try_acquire(&bo->base.resv->lock)) << "and the reservation is free";
        ww_mutex_release(&bo->base.resv->lock);
        dma_fence_mark_signaled(fence);
        zuv_vm_fault retry = {&area, area.start, FAULT_FLAG_ALLOW_RETRY, &mm_lock};
        EXPECT_EQ(ttm_bo_fault(&retry), ttm_fault_nopage) << "a signalled move is waited for no more";
        EXPECT_EQ(bo->moving, nullptr);
        rwsem_read_release(&mm_lock);
        dma_fence_drop(fence);

        // Accesses: inside the object only, across pages.
        u8 buf[10];
        for (u32 i = 0; i < sizeof(buf); i++)
            buf[i] = static_cast<u8>(0x60 + i);
        // Starts 4 bytes before the page boundary, so 4 bytes fall on page 0 and 6 on page 1. The
        // last argument is 1 to write and 0 to read, and success returns the full length.
        EXPECT_EQ(ttm_bo_access(&area, area.start + PAGE_SIZE - 4, buf, 10, 1), 10);
        u8 back[10] = {};
        EXPECT_EQ(ttm_bo_access(&area, area.start + PAGE_SIZE - 4, back, 10, 0), 10);
        EXPECT_EQ(std::memcmp(back, buf, sizeof(buf)), 0);
        EXPECT_EQ(ttm_bo_access(&area, area.start, buf, 0, 0), -EIO) << "length 0";
        // Four of the ten bytes would still fit, but the access is refused as a whole, not
        // shortened.
        EXPECT_EQ(ttm_bo_access(&area, area.start + 2 * PAGE_SIZE - 4, buf, 10, 0), -EIO) << "past the end";
        EXPECT_EQ(ttm_bo_access(&area, area.start - 4, buf, 4, 0), -EIO) << "before the area";

        // Pairs with the set-up that succeeded, before the test gives up its own reference; the
        // refused private area needs no close.
        ttm_bo_map_close(&area);
        ttm_bo_drop_ref(bo);
    });
}

TEST_F(TtmUtil, HostMapsByOffsetOnlyTtmBuffersTheFileMayMap)
{
    run_dev([&] {
        ttm_buffer* bo = new_bo(2, {{ttmt_sys_place}, {}}, 0, ttm_bo_type_device);
        drm_file_priv file = {};
        zuv_drm_client client = {};
        client.file = &file;
        list_init(&client.maps);
        u64 offset = drm_vma_node_offset_addr(&bo->base.vma_node);

        // A node of some other kind of object at its own offset.
        drm_mmap_offset_node other = {};
        // The file is granted this node, so the refusal below can come only from the kind of
        // object behind it and not from a missing permission.
        ASSERT_EQ(drm_mmap_offset_add(&vma_, &other, 1), 0);
        ASSERT_EQ(drm_vma_node_grant_file(&other, &file), 0);

        // The order matters: the first row must run before the file has access, and the loop
        // grants it right after that refusal so that the later rows reach their own checks. The
        // last offset is 0xfffffffffffff000, page-aligned so that it fails for its range and not
        // its alignment.
        struct {
            u64 offset, size;
            int result;
            const char* why;
        } refused[] = {
            {offset, 0, -EACCES, "the file may not map it yet"},
            {drm_vma_node_offset_addr(&other), 0, -EINVAL, "not a TTM buffer's node"},
            {offset + 100, 0, -EINVAL, "not page-aligned"},
            {offset + PAGE_SIZE, 0, -EINVAL, "inside the node"},
            {offset, 3 * PAGE_SIZE, -EINVAL, "larger than the object"},
            {offset, (u64{1} << 30) + 1, -EINVAL, "above 1 GB"},
            {offset, ~u64{0}, -EINVAL, "a size that wraps"},
            {~u64{0} & ~u64{PAGE_SIZE - 1}, 0, -EINVAL, "an offset beyond the manager"},
        };
        for (const auto& c : refused) {
            zuv_bo_map_record rec = {c.offset, c.size, 0};
            EXPECT_EQ(zuv_user_map_bo(&vma_, &client, &rec), c.result) << c.why;
            if (c.result == -EACCES)
                ASSERT_EQ(drm_vma_node_grant_file(&bo->base.vma_node, &file), 0);
        }
        // None of the refusals may leave a map on the client's list or a pin on the object.
        EXPECT_TRUE(list_empty(&client.maps));
        EXPECT_EQ(bo->pin_count, 0u);

        // Size 0 asks for the whole object, as the check of the second page below shows.
        zuv_bo_map_record rec = {offset, 0, 0};
        ASSERT_EQ(zuv_user_map_bo(&vma_, &client, &rec), 0);
        EXPECT_EQ(bo->pin_count, 1u);
        ASSERT_FALSE(list_empty(&client.maps));
        {
            // The bytes are written through the kernel's side after the map was made, so finding
            // them at the user address proves that both share the same pages.
            ttmt_reserved r(bo);
            ttmt_fill_bytes(bo, 0x41);
        }
        const u8* user = static_cast<const u8*>(host_ptr(static_cast<u32>(rec.user_addr)));
        EXPECT_EQ(user[0], 0x41);
        EXPECT_EQ(user[PAGE_SIZE + 5], static_cast<u8>(0x41 + 7 + 5)) << "the second page";
        // The low 12 bits are the entry's flags; write-through (0x08) and cache disable (0x10) are
        // clear in 0x207.
        EXPECT_EQ(machine().mem().pte(static_cast<u32>(rec.user_addr)) & 0xfff, 0x207u) << "cached pages";

        // The successful call left the only map on the list, so the first link is the one to
        // release. It is unlinked first, so the list does not point to a released map.
        zuv_user_map* map = container_of(client.maps.next, &zuv_user_map::link);
        list_del(&map->link);
        zuv_user_map_release(map, true);
        EXPECT_EQ(bo->pin_count, 0u);
        EXPECT_FALSE(machine().mem().user_range_mapped(*machine().current_thread()->proc,
                                                       static_cast<u32>(rec.user_addr), PAGE_SIZE));

        // The other node lives on this lambda's stack, so it must leave the manager before the
        // lambda returns. Each file's grant is withdrawn before its node goes.
        drm_vma_node_withdraw_file(&other, &file);
        drm_vma_offset_release(&vma_, &other);
        drm_vma_node_withdraw_file(&bo->base.vma_node, &file);
        ttm_bo_drop_ref(bo);
    });
}
