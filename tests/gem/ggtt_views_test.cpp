// GTT views: the page lists of rotated, remapped and partial views with
// their padding, as entries of the global GTT, views as the key of an
// object's VMAs, and views that cannot be laid out.
#include "ggtt_support.h"

#include <utility>
#include <vector>

using namespace vmod;
using namespace ggtt_test;

using GgttViews = GgttTest;

namespace {

// (DMA address, length) of each entry a view's list uses.
using view_entries = std::vector<std::pair<u32, u32>>;

// Only the first mapped_count entries are read, so spare entries behind them never reach a
// comparison. The check on e ends the walk if the chain is shorter than that count.
view_entries entries_of(const sg_list_table* st)
{
    view_entries out;
    sg_entry* e = st->first;
    for (u32 i = 0; i < st->mapped_count && e; i++, e = sg_next_entry(e))
        out.emplace_back(e->dma_address, e->length);
    return out;
}

// The DMA address of page n of a made-up-frames object: runs of 1, 2, 3 ...
// pages with a hole after each (runs: 0 | 1-2 | 3-5 | 6-9 | 10-14 ...).
u32 frame_addr(u32 n) { return gem_test::fake_frame_of(n) << PAGE_SHIFT; }

// Padding shows up in a list as an entry with address 0 but a real length, so a test expects (0,
// PAGE_SIZE) and not a missing entry.
constexpr u32 padding = 0;

// All five values count pages, not bytes. Row r and column c of the plane is object page offset +
// r * src_stride + c.
vyra_remapped_plane_info view_plane(u32 offset, u16 width, u16 height, u16 src_stride, u16 dst_stride)
{
    return {offset, width, height, src_stride, dst_stride};
}

// A second plane left out is all zeroes: with no width or height it adds nothing to the view's
// size or list.
vyra_ggtt_view rotated_view(vyra_remapped_plane_info p0, vyra_remapped_plane_info p1 = {})
{
    vyra_ggtt_view v{};
    v.type = VYRA_GGTT_VIEW_ROTATED;
    v.rotated.plane[0] = p0;
    v.rotated.plane[1] = p1;
    return v;
}

vyra_ggtt_view remapped_view(vyra_remapped_plane_info p0, vyra_remapped_plane_info p1 = {})
{
    vyra_ggtt_view v{};
    v.type = VYRA_GGTT_VIEW_REMAPPED;
    v.remapped.plane[0] = p0;
    v.remapped.plane[1] = p1;
    return v;
}

// Offset and size are in pages too: partial_view(4, 4) covers pages 4 to 7 and gives a VMA of 4 *
// PAGE_SIZE.
vyra_ggtt_view partial_view(u64 offset, u32 size)
{
    vyra_ggtt_view v{};
    v.type = VYRA_GGTT_VIEW_PARTIAL;
    v.partial.offset = offset;
    v.partial.size = size;
    return v;
}

// The view's list, built as pinning builds it; the caller lets it go with
// drop_view_pages.
int build_view_pages(vyra_vma* vma)
{
    // The object's pages are pinned before the view's list is made, since the list is derived from
    // them. On success the pin stays until drop_view_pages.
    if (int err = vyra_gem_object_lock_and_pin_pages(vma->obj))
        return err;
    mutex_guard pages(&vma->pages_mutex);
    int err = vma->ops->set_pages(vma);
    // A failed build gives its pin back here, so the caller must not call drop_view_pages after an
    // error.
    if (err)
        vyra_gem_object_unpin_pages(vma->obj);
    return err;
}

void drop_view_pages(vyra_vma* vma)
{
    {
        // This undoes build_view_pages in reverse: the list goes under pages_mutex, the inner
        // scope drops the mutex, and only then does the object lose its pin. Unpinning first would
        // leave a list of pages that nothing holds.
        mutex_guard pages(&vma->pages_mutex);
        vma->ops->clear_pages(vma);
    }
    vyra_gem_object_unpin_pages(vma->obj);
}

}  // namespace

// Acceptance: a 2x3-tile plane rotated into a destination stride of 4 lists
// each column bottom row first, then one page of padding; bound, the
// padding entries point at address 0. The view is the VMA's key.
TEST_F(GgttViews, RotatedColumnsRunBottomRowFirstWithPaddingUpToTheDestinationStride)
{
    run_ggtt([&](vyra_device* dev) {
        gpu_ggtt* ggtt = &dev->ggtt;
        drm_vyra_gem_object* obj = store_object(dev, 6, &gem_test::frames_store, &new_log());
        // With a source stride of 2, column 0 holds pages 0, 2, 4 and column 1 holds pages 1, 3,
        // 5. Read from the bottom they give 4, 2, 0 and 5, 3, 1, and a destination stride of 4
        // leaves 4 - 3 = 1 page of padding after each.
        const vyra_ggtt_view view = rotated_view(view_plane(0, 2, 3, 2, 4));
        vyra_vma* vma = vyra_vma_lookup_or_create(obj, &ggtt->vm, &view);
        ASSERT_FALSE(IS_ERR(vma));
        EXPECT_EQ(vma->size, 8u * PAGE_SIZE) << "width x destination stride";
        EXPECT_EQ(vyra_vma_lookup_or_create(obj, &ggtt->vm, &view), vma) << "the same view finds the same VMA";

        ASSERT_EQ(build_view_pages(vma), 0);
        EXPECT_EQ(entries_of(vma->pages), (view_entries{{frame_addr(4), PAGE_SIZE},
                                                        {frame_addr(2), PAGE_SIZE},
                                                        {frame_addr(0), PAGE_SIZE},
                                                        {padding, PAGE_SIZE},
                                                        {frame_addr(5), PAGE_SIZE},
                                                        {frame_addr(3), PAGE_SIZE},
                                                        {frame_addr(1), PAGE_SIZE},
                                                        {padding, PAGE_SIZE}}));
        EXPECT_EQ(vma->page_sizes.sg, obj->mm.page_sizes.sg);
        // The list built by hand and its pin go before the bind, so the GTT entries checked below
        // do not rest on them.
        drop_view_pages(vma);

        constexpr u64 at = 0x400000;
        ASSERT_EQ(bind_vma_at(vma, at, vma->size, VYRA_VMA_GLOBAL_BIND), 0);
        const u32 want[] = {frame_addr(4), frame_addr(2), frame_addr(0), padding, frame_addr(5), frame_addr(3), frame_addr(1), padding};
        // The address 0x400000 is entry 0x400, and the eight entries from there are compared. Bit
        // 0 marks an entry valid and is expected on padding as well, which therefore reads 1 and
        // not 0.
        for (u32 i = 0; i < 8; i++)
            EXPECT_EQ(gpu().gtt().raw(static_cast<u32>(at / PAGE_SIZE) + i), u64{want[i]} | 1) << "entry " << i;

        // Other views of the same plane data are other VMAs.
        const vyra_ggtt_view same_planes = remapped_view(view_plane(0, 2, 3, 2, 4));
        // Both of these views have the first view's plane plus a one-page second plane. They
        // differ from each other only in that plane's destination stride, 1 against 2, so a key
        // that stopped at the first plane would merge them.
        vyra_ggtt_view wider = rotated_view(view_plane(0, 2, 3, 2, 4), view_plane(0, 1, 1, 1, 1));
        vyra_ggtt_view wider2 = wider;
        wider2.rotated.plane[1].dst_stride = 2;
        // The first of these differs from the rotated view in type alone. The last passes no view,
        // which asks for the object's ordinary mapping.
        vyra_vma* others[] = {vyra_vma_lookup_or_create(obj, &ggtt->vm, &same_planes),
                              vyra_vma_lookup_or_create(obj, &ggtt->vm, &wider),
                              vyra_vma_lookup_or_create(obj, &ggtt->vm, &wider2),
                              vyra_vma_lookup_or_create(obj, &ggtt->vm, nullptr)};
        for (vyra_vma* other : others) {
            ASSERT_FALSE(IS_ERR(other));
            EXPECT_NE(other, vma);
        }
        EXPECT_NE(others[1], others[2]) << "only the second plane's destination stride differs";
        EXPECT_EQ(vyra_vma_lookup_or_create(obj, &ggtt->vm, &wider2), others[2]);
        vyra_gem_object_put(obj);
    });
}

TEST_F(GgttViews, RemappedRowsTakeContiguousPagesAsOneEntry)
{
    run_ggtt([&](vyra_device* dev) {
        // Sixteen pages are enough: the first plane ends at page 1 + 2 * 5 + 1 = 12.
        drm_vyra_gem_object* obj = store_object(dev, 16, &gem_test::frames_store, &new_log());
        // Rows at pages 1, 6 and 11 each lie inside one run; the second
        // plane's row crosses from run 3-5 into run 6-9.
        const vyra_ggtt_view view = remapped_view(view_plane(1, 2, 3, 5, 3), view_plane(4, 3, 1, 3, 3));
        vyra_vma* vma = vyra_vma_lookup_or_create(obj, &dev->ggtt.vm, &view);
        ASSERT_FALSE(IS_ERR(vma));
        // The first plane takes 3 * 3 = 9 pages and the second 1 * 3 = 3.
        EXPECT_EQ(vma->size, 12u * PAGE_SIZE) << "height x destination stride, both planes";
        ASSERT_EQ(build_view_pages(vma), 0);
        // Each row of the first plane is two pages wide in a stride of three, so one page of
        // padding follows it. The second plane takes pages 4, 5 and 6: the hole after page 5
        // splits them into two entries, and its width equals its stride, so no padding follows.
        EXPECT_EQ(entries_of(vma->pages), (view_entries{{frame_addr(1), 2 * PAGE_SIZE},
                                                        {padding, PAGE_SIZE},
                                                        {frame_addr(6), 2 * PAGE_SIZE},
                                                        {padding, PAGE_SIZE},
                                                        {frame_addr(11), 2 * PAGE_SIZE},
                                                        {padding, PAGE_SIZE},
                                                        {frame_addr(4), 2 * PAGE_SIZE},
                                                        {frame_addr(6), PAGE_SIZE}}));
        EXPECT_EQ(vma->pages->entry_count, 8u) << "the list is compacted to the entries used";
        drop_view_pages(vma);
        vyra_gem_object_put(obj);
    });
}

TEST_F(GgttViews, APartialViewStartsAtItsPageInsideAnEntry)
{
    run_ggtt([&](vyra_device* dev) {
        drm_vyra_gem_object* obj = store_object(dev, 16, &gem_test::frames_store, &new_log());
        // Pages 4 to 7 begin one page into run 3-5 and end in the middle of run 6-9, so both the
        // first and the last entry must be cut to fit.
        const vyra_ggtt_view view = partial_view(4, 4);
        vyra_vma* vma = vyra_vma_lookup_or_create(obj, &dev->ggtt.vm, &view);
        ASSERT_FALSE(IS_ERR(vma));
        EXPECT_EQ(vma->size, 4u * PAGE_SIZE);
        ASSERT_EQ(build_view_pages(vma), 0);
        EXPECT_EQ(entries_of(vma->pages), (view_entries{{frame_addr(4), 2 * PAGE_SIZE}, {frame_addr(6), 2 * PAGE_SIZE}}));
        EXPECT_EQ(vma->pages->entry_count, 2u);
        drop_view_pages(vma);
        vyra_gem_object_put(obj);
    });
}

TEST_F(GgttViews, AViewOutsideItsObjectOrItsStrideIsRefused)
{
    // In order: a rotated height of 3 exceeds the destination stride of 2; a plane from page 4
    // reaches page 9 of a six-page object; a remapped width of 3 exceeds the stride of 2; a second
    // plane takes pages 5 and 6 although the first one fits; a partial view takes pages 5 and 6.
    // The -22 in the messages is -EINVAL.
    const struct {
        vyra_ggtt_view view;
        const char* message;
    } cases[] = {
        {rotated_view(view_plane(0, 2, 3, 2, 2)), "Failed to get pages for VMA view type 24 (-22)!"},
        {rotated_view(view_plane(4, 2, 3, 2, 4)), "Failed to get pages for VMA view type 24 (-22)!"},
        {remapped_view(view_plane(0, 3, 2, 3, 2)), "Failed to get pages for VMA view type 28 (-22)!"},
        {remapped_view(view_plane(0, 2, 2, 2, 2), view_plane(5, 1, 2, 1, 1)), "Failed to get pages for VMA view type 28 (-22)!"},
        {partial_view(5, 2), "Failed to get pages for VMA view type 12 (-22)!"},
    };
    for (const auto& c : cases) {
        run_ggtt([&](vyra_device* dev) {
            drm_vyra_gem_object* obj = store_object(dev, 6, &gem_test::frames_store, &new_log());
            // Even a view that cannot be laid out gets its VMA. The refusal comes only when the
            // page list is built.
            vyra_vma* vma = vyra_vma_lookup_or_create(obj, &dev->ggtt.vm, &c.view);
            ASSERT_FALSE(IS_ERR(vma));
            EXPECT_EQ(build_view_pages(vma), -EINVAL) << c.message;
            EXPECT_EQ(vma->pages, nullptr);
            // A zero count shows that the error path of build_view_pages returned its pin.
            EXPECT_EQ(atomic_read(&obj->mm.pages_pins), 0);
            vyra_gem_object_put(obj);
        });
        EXPECT_TRUE(board_has(c.message)) << board();
        use_machine(kbl_gpu, 0x5904);
    }
}
