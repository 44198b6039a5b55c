// Internal objects: the backing store "vyra_gem_object_internal" and the
// creation of internal objects.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_gtt.h"

#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/scatterlist.h>

namespace vmod {

namespace {

// Blocks of at most 2048 pages (8 MB).
constexpr u32 internal_max_order = 11;
// A kernel allocation that may sleep and reclaim, high memory allowed,
// reclaimable; the 965G and 965GM want the 32-bit DMA zone instead.
constexpr alloc_flags internal_page_mask = 0xcd2;
constexpr alloc_flags internal_page_mask_dma32 = 0xcd4;
// A block that cannot be had is not worth a fight: a smaller one serves.
constexpr alloc_flags internal_block_extra = 0x12000;   // no retry, no warning
constexpr alloc_flags internal_single_extra = 0x6000;   // retry but may fail, no warning

u32 internal_entry_order(const sg_entry* e) { return static_cast<u32>(__builtin_ctz(e->length >> PAGE_SHIFT)); }

// Frees the blocks of the first `entries` entries, then the table.
void internal_free_table(sg_list_table* st, u32 entries)
{
    sg_entry* e = st->first;
    for (u32 n = 0; n < entries && e; n++, e = sg_next_entry(e)) {
        if (page* pg = sg_entry_page(e))
            pages_put_order(pg, internal_entry_order(e));
    }
    sg_table_free(st);
}

// Fills st with blocks of at most 2^*max_order pages; a block that cannot
// be had lowers *max_order for the rest of the object.
int internal_collect_blocks(sg_list_table* st, u32 npages, alloc_flags mask, u32* max_order, u32* sizes)
{
    st->mapped_count = 0;
    *sizes = 0;
    sg_entry* sg = st->first;
    for (;;) {
        u32 order = 31 - static_cast<u32>(__builtin_clz(npages));
        if (order > *max_order)
            order = *max_order;
        page* pg;
        for (;;) {
            pg = alloc_pages(mask | (order ? internal_block_extra : internal_single_extra), order);
            if (pg)
                break;
            if (!order)
                return -ENOMEM;
            *max_order = --order;
        }
        st->mapped_count++;
        sg_set_page(sg, pg, PAGE_SIZE << order, 0);
        *sizes |= PAGE_SIZE << order;
        npages -= 1u << order;
        if (!npages) {
            sg_mark_last(sg);
            return 0;
        }
        sg = sg_next_entry(sg);
    }
}

const vyra_gem_backing_ops internal_ops = {
    .flags = OPS_SHRINKABLE,
    .get_pages = vyra_gem_internal_get_pages,
    .put_pages = vyra_gem_internal_put_pages,
    .truncate = nullptr,
    .writeback = nullptr,
    .pread = nullptr,
    .pwrite = nullptr,
    .mmap_offset = nullptr,
    .dmabuf_export = nullptr,
    .adjust_lru = nullptr,
    .delayed_free = nullptr,
    .migrate = nullptr,
    .release = nullptr,
    .mmap_ops = nullptr,
    .name = "vyra_gem_object_internal",
};

}  // namespace

int vyra_gem_internal_get_pages(drm_vyra_gem_object* obj)
{
    vyra_device* dev = to_vyra_device(obj->base.dev);
    alloc_flags mask = IS_PLATFORM(dev, INTEL_I965G) || IS_PLATFORM(dev, INTEL_I965GM) ? internal_page_mask_dma32
                                                                                          : internal_page_mask;
    u32 npages = obj->base.size >> PAGE_SHIFT;
    u32 max_order = internal_max_order;

    auto* st = static_cast<sg_list_table*>(kmalloc(sizeof(sg_list_table), ALLOC_KERNEL));
    if (!st)
        return -ENOMEM;
    for (;;) {
        if (sg_table_alloc(st, npages, ALLOC_KERNEL)) {
            kfree(st);
            return -ENOMEM;
        }
        u32 sizes;
        if (internal_collect_blocks(st, npages, mask, &max_order, &sizes)) {
            internal_free_table(st, st->mapped_count);
            break;
        }
        if (!vyra_gem_gtt_prepare_pages(obj, st)) {
            vyra_gem_object_set_pages(obj, st, sizes);
            return 0;
        }
        // Large blocks may be what the mapping could not take: once more
        // in single pages.
        bool large = st->first->length > PAGE_SIZE;
        internal_free_table(st, st->mapped_count);
        if (!large)
            break;
        max_order = 0;
    }
    kfree(st);
    return -ENOMEM;
}

void vyra_gem_internal_put_pages(drm_vyra_gem_object* obj, sg_list_table* pages)
{
    vyra_gem_gtt_finish_pages(obj, pages);
    internal_free_table(pages, pages->entry_count);
    kfree(pages);
    obj->mm.dirty = 0;
}

drm_vyra_gem_object* vyra_gem_object_new_internal(vyra_device* dev, u32 size)
{
    return vyra_gem_object_new_internal_with_ops(dev, &internal_ops, size);
}

drm_vyra_gem_object* vyra_gem_object_new_internal_with_ops(vyra_device* dev, const vyra_gem_backing_ops* ops,
                                                           u32 size)
{
    drm_vyra_gem_object* obj = vyra_gem_object_raw_alloc();
    if (!obj)
        return ERR_PTR<drm_vyra_gem_object>(-ENOMEM);
    drm_gem_object_init_private(&dev->drm, &obj->base, size);
    vyra_gem_object_setup(obj, ops, 0);
    obj->mem_flags |= MEM_STRUCT_PAGES;
    obj->flags |= OBJ_VOLATILE;
    obj->read_domains = VYRA_DOMAIN_CPU;
    obj->write_domain = VYRA_DOMAIN_CPU;
    vyra_gem_object_apply_cache_coherency(obj, INTEL_INFO(dev)->has_llc ? VYRA_CACHE_LLC : VYRA_CACHE_NONE);
    return obj;
}

}  // namespace vmod
