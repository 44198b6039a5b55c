// The page lists of the global GTT's views: the object's own list for the
// normal view, a window of it for a partial view, and the display's
// rotated and remapped orders with their padding entries. Entries built
// here have no page behind them, only a DMA address and a length; padding
// points at address 0.
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_scatterlist.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/scatterlist.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Turns a VMA's view type into the scatter list that describes its pages. vyra_ggtt_set_pages is
// the entry point: it hands out the object's own list or calls a builder, then stores the list in
// the VMA or turns an encoded error into a return code. Each builder checks the requested range
// against the object before it allocates a table, then fills the slots through view_emit, passing
// the returned slot on to the next call. The table's mapped_count is the running total of entries
// written, and view_mark_end relies on it.
constexpr u32 view_page = 4096;

// A table of count entries, or null.
sg_list_table* view_table_alloc(u32 count)
{
    auto* st = static_cast<sg_list_table*>(kmalloc(sizeof(sg_list_table), ALLOC_KERNEL));
    if (!st)
        return nullptr;
    // If the entries cannot be allocated, only the header has to be released here.
    if (sg_table_alloc(st, count, ALLOC_KERNEL)) {
        kfree(st);
        return nullptr;
    }
    // Starts at zero because view_emit counts the entries really written, which can be fewer than
    // count when one entry spans several pages.
    st->mapped_count = 0;
    return st;
}

// Appends an entry; the next slot, or null past the last.
sg_entry* view_emit(sg_list_table* st, sg_entry* sg, u32 dma, u32 length)
{
    sg_assign_page(sg, nullptr);
    sg->offset = 0;
    sg->length = length;
    sg->dma_address = dma;
    st->mapped_count++;
    return sg_next_entry(sg);
}

u32 view_object_pages(const drm_vyra_gem_object* obj) { return static_cast<u32>(obj->base.size / view_page); }

// A plane's source pages lie inside the object, and its rows or columns
// fit its destination stride (else the list would outgrow its table).
bool view_plane_fits(const vyra_remapped_plane_info& p, u32 object_pages, u32 span)
{
    if (!p.width || !p.height)
        return true;
    // Widened to 64 bits so that large strides cannot wrap and pass the check. With offset 4,
    // source stride 8, width 5 and height 3, the last page is 4 + 16 + 4 = 24, so the object needs
    // at least 25 pages.
    u64 last = u64{p.offset} + u64{p.src_stride} * (p.height - 1u) + p.width - 1u;
    return last < object_pages && p.dst_stride >= span;
}

// Walks the source column by column. With offset 0, source stride 4, width 2, height 3 and
// destination stride 4, it emits pages 8, 4, 0 and a padding page, then 9, 5, 1 and another. The
// padding is a single entry however many pages it covers.
sg_entry* rotate_pages(drm_vyra_gem_object* obj, const vyra_remapped_plane_info& p, sg_list_table* st, sg_entry* sg)
{
    for (u32 column = 0; column < p.width; column++) {
        // Bottom row first, one page at a time.
        u32 src = p.offset + p.src_stride * (p.height - 1u) + column;
        for (u32 row = 0; row < p.height; row++) {
            sg = view_emit(st, sg, vyra_gem_object_dma_address(obj, src), view_page);
            // After the top row this may wrap below zero, but the value is not read again: the
            // next column recomputes it.
            src -= p.src_stride;
        }
        if (p.dst_stride > p.height)
            sg = view_emit(st, sg, 0, (p.dst_stride - p.height) * view_page);
    }
    return sg;
}

// Keeps the source's row order. With offset 0, source stride 4, width 2 and destination stride 4,
// it takes pages 0-1, pads two pages, then takes pages 4-5.
sg_entry* remap_pages(drm_vyra_gem_object* obj, const vyra_remapped_plane_info& p, sg_list_table* st, sg_entry* sg)
{
    u32 src = p.offset;
    for (u32 row = 0; row < p.height; row++) {
        // Contiguous pages of a row make one entry.
        u32 left = p.width * view_page;
        while (left) {
            u32 length = 0;
            u32 dma = vyra_gem_object_dma_address_len(obj, src, &length);
            // A contiguous run can reach beyond this row, so it is cut to what the row still
            // needs.
            length = length < left ? length : left;
            sg = view_emit(st, sg, dma, length);
            src += length / view_page;
            left -= length;
        }
        // src has already advanced by width pages, so only the rest of the stride is added.
        src += p.src_stride - p.width;
        if (p.dst_stride > p.width)
            sg = view_emit(st, sg, 0, (p.dst_stride - p.width) * view_page);
    }
    return sg;
}

// The last entry written ends the list.
void view_mark_end(sg_list_table* st)
{
    // Starts on the first entry, so mapped_count - 1 steps reach the last one written.
    sg_entry* last = st->first;
    for (u32 i = 1; i < st->mapped_count; i++)
        last = sg_next_entry(last);
    sg_mark_last(last);
}

sg_list_table* rotated_pages(drm_vyra_gem_object* obj, const vyra_rotation_info* info)
{
    u32 pages = intel_rotated_view_pages(info);
    for (const auto& p : info->plane)
        if (!view_plane_fits(p, view_object_pages(obj), p.height))
            return ERR_PTR<sg_list_table>(-EINVAL);
    // A view of zero pages skips the allocation and takes the same -ENOMEM path as a failed one.
    sg_list_table* st = pages ? view_table_alloc(pages) : nullptr;
    if (!st) {
        drm_debug_print(DRM_DBG_CAT_DRIVER,
                        "Failed to create rotated mapping for object size %zu! (%ux%u tiles, %u pages)\n",
                        static_cast<usize>(obj->base.size), info->plane[0].width, info->plane[0].height, pages);
        return ERR_PTR<sg_list_table>(-ENOMEM);
    }
    // The slot carries over from plane to plane, so the planes follow one another in a single
    // list.
    sg_entry* sg = st->first;
    for (const auto& p : info->plane)
        sg = rotate_pages(obj, p, st, sg);
    return st;
}

sg_list_table* remapped_pages(drm_vyra_gem_object* obj, const vyra_remapped_info* info)
{
    u32 pages = intel_remapped_view_pages(info);
    for (const auto& p : info->plane)
        if (!view_plane_fits(p, view_object_pages(obj), p.width))
            return ERR_PTR<sg_list_table>(-EINVAL);
    sg_list_table* st = pages ? view_table_alloc(pages) : nullptr;
    if (!st) {
        drm_debug_print(DRM_DBG_CAT_DRIVER,
                        "Failed to create remapped mapping for object size %zu! (%ux%u tiles, %u pages)\n",
                        static_cast<usize>(obj->base.size), info->plane[0].width, info->plane[0].height, pages);
        return ERR_PTR<sg_list_table>(-ENOMEM);
    }
    sg_entry* sg = st->first;
    for (const auto& p : info->plane)
        sg = remap_pages(obj, p, st, sg);
    // Merged runs and padding can leave slots unused at the tail, so the list must end at the last
    // entry written, not at the table's last slot.
    view_mark_end(st);
    (void)vyra_sg_table_compact(st);
    return st;
}

sg_list_table* partial_pages(drm_vyra_gem_object* obj, const vyra_partial_view* view)
{
    u64 offset = view->offset;
    u32 count = view->size;
    // Testing offset first keeps the subtraction from wrapping, and comparing against the
    // remainder avoids an overflow in offset + count.
    if (!count || offset > view_object_pages(obj) || count > view_object_pages(obj) - offset)
        return ERR_PTR<sg_list_table>(-EINVAL);
    sg_list_table* st = view_table_alloc(count);
    if (!st)
        return ERR_PTR<sg_list_table>(-ENOMEM);
    u32 index = 0;
    // The view may begin in the middle of an entry; index is then the number of pages to skip
    // inside it.
    sg_entry* iter = vyra_gem_object_get_sg(obj, &obj->mm.get_dma_page, static_cast<u32>(offset), &index);
    sg_entry* sg = st->first;
    while (count) {
        // With index 3 in an eight-page entry and count 10, the first pass takes five pages and
        // leaves five for the entries after it.
        u32 len = sg_dma_length(iter) - index * view_page;
        if (len > count * view_page)
            len = count * view_page;
        sg = view_emit(st, sg, iter->dma_address + index * view_page, len);
        count -= len / view_page;
        iter = sg_next_entry(iter);
        // Only the first entry is entered part-way; later ones are read from their start.
        index = 0;
    }
    view_mark_end(st);
    (void)vyra_sg_table_compact(st);
    return st;
}

}  // namespace

// Returns 0 or a negative error; on failure vma->pages is null and the page sizes are left
// untouched.
int vyra_ggtt_set_pages(vyra_vma* vma)
{
    drm_vyra_gem_object* obj = vma->obj;
    sg_list_table* pages;
    switch (vma->view.type) {
    case VYRA_GGTT_VIEW_NORMAL:
        // This list still belongs to the object, whereas the other views get a newly allocated
        // table, so whoever releases vma->pages has to tell the two apart.
        pages = obj->mm.pages;
        break;
    case VYRA_GGTT_VIEW_PARTIAL:
        pages = partial_pages(obj, &vma->view.partial);
        break;
    case VYRA_GGTT_VIEW_ROTATED:
        pages = rotated_pages(obj, &vma->view.rotated);
        break;
    case VYRA_GGTT_VIEW_REMAPPED:
        pages = remapped_pages(obj, &vma->view.remapped);
        break;
    default:
        pages = ERR_PTR<sg_list_table>(-ENODEV);
        break;
    }
    if (IS_ERR(pages)) {
        int err = static_cast<int>(PTR_ERR(pages));
        vma->pages = nullptr;
        dev_print_err(vma->vm->device->drm.dev, "[drm] *ERROR* Failed to get pages for VMA view type %u (%d)!\n",
                      static_cast<u32>(vma->view.type), err);
        return err;
    }
    vma->pages = pages;
    // The page sizes are the object's, whichever view was chosen.
    vma->page_sizes.phys = obj->mm.page_sizes.phys;
    vma->page_sizes.sg = obj->mm.page_sizes.sg;
    vma->page_sizes.gtt = obj->mm.page_sizes.gtt;
    return 0;
}

}  // namespace vmod
