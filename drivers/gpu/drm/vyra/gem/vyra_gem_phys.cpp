// Physically contiguous objects: a memory-backed object whose contents
// live in one coherent DMA block, for hardware that reads by physical
// address. The block stands in for the page records; the object's file
// gets the contents back when the block is released dirty.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_phys.h"

#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shmem.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_wait.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"

#include <drm/drm_gem.h>
#include <vantu/dma-mapping.h>
#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/scatterlist.h>
#include <vantu/shmem_fs.h>
#include <vantu/slab.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

// Copies of this size or more are refused.
constexpr u64 phys_copy_limit = 1ull << 31;

// Doubles from one page until the object fits: a size of 0x5000 goes 0x1000, 0x2000, 0x4000,
// 0x8000. The size is not stored anywhere, so allocation and release both compute it here and must
// get the same answer.
usize phys_block_size(const drm_vyra_gem_object* obj)
{
    usize size = PAGE_SIZE;
    while (size < obj->base.size)
        size <<= 1;
    return size;
}

zuv_device* phys_dma_device(const drm_vyra_gem_object* obj) { return obj->base.dev->dev; }

// For a converted object the first entry's page_word holds the block's CPU address instead of a
// page pointer; the low flag bits are masked off. Only valid while the table from phys_get_pages
// is installed.
u8* phys_block(const drm_vyra_gem_object* obj) { return reinterpret_cast<u8*>(obj->mm.pages->first->page_word & ~SG_FLAG_MASK); }

// Allocates the block, describes it with a one-entry table and fills it from the object's file.
// The object itself is changed only after the last step that can fail, so the caller can reinstall
// the old table on error.
int phys_get_pages(drm_vyra_gem_object* obj)
{
    vyra_device* dev = to_vyra_device(obj->base.dev);
    // The CPU cannot see address bit 17, so the block could not be
    // detiled the way the GPU swizzles it.
    if (dev->ggtt.bit_6_swizzle_x == VYRA_BIT_6_SWIZZLE_9_10_17 &&
        vyra_gem_object_get_tiling(obj) != VYRA_TILING_NONE)
        return -EINVAL;

    usize block_size = phys_block_size(obj);
    dma_addr_t dma;
    auto* block = static_cast<u8*>(dma_alloc_coherent(phys_dma_device(obj), block_size, &dma, ALLOC_KERNEL));
    if (!block)
        return -ENOMEM;
    auto* st = static_cast<sg_list_table*>(kmalloc(sizeof(sg_list_table), ALLOC_KERNEL));
    if (!st)
        goto free_block;
    if (sg_table_alloc(st, 1, ALLOC_KERNEL))
        goto free_record;
    {
        sg_entry* sg = st->first;
        // The flag bits set up by sg_table_alloc share this word and have to survive.
        sg->page_word = (sg->page_word & SG_FLAG_MASK) | reinterpret_cast<uptr>(block);
        sg->offset = 0;
        // The entry covers the object, not the rounded block: 0x5000 bytes of a 0x8000 block.
        sg->length = obj->base.size;
        sg->dma_address = static_cast<u32>(dma);

        zuv_page_mapping* mapping = obj->base.filp->mapping;
        u8* dst = block;
        for (u32 i = 0; i < obj->base.size >> PAGE_SHIFT; i++) {
            page* pg = zuv_shmem_read_page(mapping, i, mapping->flags);
            if (IS_ERR_OR_NULL(pg))
                goto free_table;
            void* src = kmap_local(pg);
            __builtin_memcpy(dst, src, PAGE_SIZE);
            // The copy went through the CPU cache, while the hardware reads the block from memory.
            zuv_clflush_range(dst, PAGE_SIZE);
            kunmap_local_addr(src);
            pages_put_order(pg, 0);
            dst += PAGE_SIZE;
        }
    }
    intel_gt_flush_chipset_cache(to_gt(dev));
    // From here on the store's put_pages, pread and pwrite take the phys variants.
    obj->mem_flags &= ~MEM_STRUCT_PAGES;
    vyra_gem_object_set_pages(obj, st, obj->base.size);
    return 0;

free_table:
    // The labels undo the steps in reverse order. A failed page read also ends here, so its own
    // error code is replaced by -ENOMEM.
    sg_table_free(st);
free_record:
    kfree(st);
free_block:
    dma_coherent_free(phys_dma_device(obj), block_size, block, dma);
    return -ENOMEM;
}

// Rebuilds the size mask that vyra_gem_object_set_pages needs when an old table is reinstalled. It
// ORs the DMA lengths up to the first zero one: 0x1000 and 0x4000 give 0x5000.
u32 phys_sg_sizes(const sg_list_table* pages)
{
    u32 sizes = 0;
    for (u32 i = 0; i < pages->entry_count; i++) {
        u32 len = sg_dma_length(&pages->first[i]);
        if (!len)
            break;
        sizes |= len;
    }
    return sizes;
}

// The client buffer of [data_ptr, + size): it must lie in the 32-bit
// address space without wrapping.
void* phys_user_buffer(u64 data_ptr, u64 size)
{
    // Subtracting avoids overflow in the sum. With data_ptr 0xfffff000 the largest size accepted
    // is 0xfff.
    if ((data_ptr >> 32) || size > 0xffffffffull - data_ptr)
        return nullptr;
    return user_ptr_from_u32(static_cast<u32>(data_ptr));
}

bool phys_range_ok(const drm_vyra_gem_object* obj, u64 offset, u64 size)
{
    // The size is tested first so that the subtraction cannot wrap. Adding instead would let
    // offset 0xfffffffffffff000 with size 0x1000 wrap to 0 and pass.
    return size <= obj->base.size && offset <= obj->base.size - size;
}

}  // namespace

int vyra_gem_object_attach_phys(drm_vyra_gem_object* obj, int align)
{
    if (align < 0 || static_cast<u32>(align) > obj->base.size)
        return -EINVAL;
    if (!vyra_gem_object_is_shmem(obj))
        return -EINVAL;
    if (!vyra_gem_object_backed_by_pages(obj))
        return 0;

    // Existing bindings refer to the old pages, so they have to go before the backing is
    // exchanged.
    if (int err = vyra_gem_object_unbind(obj, VYRA_GEM_UNBIND_ACTIVE))
        return err;
    if (obj->mm.madvise != VYRA_MADV_WILLNEED)
        return -EFAULT;
    if (obj->flags & OBJ_TILING_QUIRK)
        return -EFAULT;
    if (obj->mm.mapping || vyra_gem_object_has_pinned_pages(obj))
        return -EBUSY;

    // The old table is only set aside, not freed, so that a failed conversion can put it back.
    sg_list_table* pages = vyra_gem_object_unset_pages(obj);
    if (int err = phys_get_pages(obj)) {
        if (!IS_ERR_OR_NULL(pages))
            vyra_gem_object_set_pages(obj, pages, phys_sg_sizes(pages));
        return err;
    }
    // The block stays until the object goes.
    atomic_inc(&obj->mm.pages_pins);
    // The old pages are given up only now that the block holds the contents.
    if (!IS_ERR_OR_NULL(pages))
        vyra_gem_shmem_put_page_records(obj, pages);
    // shmem_release skips the detach for converted objects, so the region has to be left here.
    vyra_gem_object_detach_region(obj);
    obj->mm.region = nullptr;
    list_init(&obj->mm.region_link);
    return 0;
}

void vyra_gem_phys_put_pages(drm_vyra_gem_object* obj, sg_list_table* pages)
{
    // Both addresses are taken out first, since the table is freed before the block.
    auto* block = reinterpret_cast<u8*>(pages->first->page_word & ~SG_FLAG_MASK);
    dma_addr_t dma = pages->first->dma_address;
    // No flush is asked for, as the loop below flushes the block itself. The call also clears
    // mm.dirty for a purgeable object, which then skips the copy back.
    vyra_gem_shmem_release_pages_common(obj, pages, false);

    if (obj->mm.dirty) {
        zuv_page_mapping* mapping = obj->base.filp->mapping;
        u8* src = block;
        // src advances in the loop header, so a page skipped by continue does not shift the ones
        // after it.
        for (u32 i = 0; i < obj->base.size >> PAGE_SHIFT; i++, src += PAGE_SIZE) {
            page* pg = zuv_shmem_read_page(mapping, i, mapping->flags);
            if (IS_ERR_OR_NULL(pg))
                continue;
            void* dst = kmap_local(pg);
            // Drops stale cache lines so that the copy picks up what the device wrote to memory.
            zuv_clflush_range(src, PAGE_SIZE);
            __builtin_memcpy(dst, src, PAGE_SIZE);
            kunmap_local_addr(dst);
            (void)page_mark_dirty(pg);
            pages_put_order(pg, 0);
        }
        obj->mm.dirty = 0;
    }
    sg_table_free(pages);
    kfree(pages);
    dma_coherent_free(phys_dma_device(obj), phys_block_size(obj), block, dma);
}

int vyra_gem_phys_pwrite(drm_vyra_gem_object* obj, const vyra_gem_pwrite_args* args)
{
    if (!phys_range_ok(obj, args->offset, args->size))
        return -EINVAL;
    // New data must not overtake GPU reads either, hence VYRA_WAIT_ALL, which pread leaves out.
    if (int err = vyra_gem_object_wait(obj, VYRA_WAIT_INTERRUPTIBLE | VYRA_WAIT_ALL, VYRA_WAIT_FOREVER))
        return err;
    // Sampled once, so that the invalidate before the copy and the flush after it depend on the
    // same answer.
    bool framebuffer = __atomic_load_n(&obj->frontbuffer, __ATOMIC_ACQUIRE) != nullptr;
    if (framebuffer)
        vyra_gem_object_invalidate_frontbuffer(obj, FB_ORIGIN_CPU_WRITE);

    if (WARN_ONCE(args->size >= phys_copy_limit, "pwrite of %llu bytes\n", args->size))
        return -EFAULT;
    u8* vaddr = phys_block(obj) + args->offset;
    void* user = phys_user_buffer(args->data_ptr, args->size);
    if (!user || copy_from_user_checked(vaddr, user, static_cast<usize>(args->size)))
        return -EFAULT;
    // Pushes the new bytes out of the CPU cache first, then out of the chipset's buffers, before
    // the frontbuffer flush announces them.
    zuv_clflush_range(vaddr, static_cast<usize>(args->size));
    intel_gt_flush_chipset_cache(to_gt(to_vyra_device(obj->base.dev)));

    if (framebuffer)
        vyra_gem_object_frontbuffer_flush(obj, FB_ORIGIN_CPU_WRITE);
    return 0;
}

int vyra_gem_phys_pread(drm_vyra_gem_object* obj, const vyra_gem_pread_args* args)
{
    if (!phys_range_ok(obj, args->offset, args->size))
        return -EINVAL;
    if (int err = vyra_gem_object_wait(obj, VYRA_WAIT_INTERRUPTIBLE, VYRA_WAIT_FOREVER))
        return err;
    // What the device wrote is read from memory, not from stale lines.
    u8* vaddr = phys_block(obj) + args->offset;
    zuv_clflush_range(vaddr, static_cast<usize>(args->size));
    if (WARN_ONCE(args->size >= phys_copy_limit, "pread of %llu bytes\n", args->size))
        return -EFAULT;
    void* user = phys_user_buffer(args->data_ptr, args->size);
    // A copy that stops partway returns -EFAULT, though part of the client buffer may already be
    // filled.
    if (!user || copy_to_user_checked(user, vaddr, static_cast<usize>(args->size)))
        return -EFAULT;
    return 0;
}

}  // namespace vmod
