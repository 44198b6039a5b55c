// Objects backed by memory-backed files: the system region, the backing
// store "vyra_gem_object_shmem" (pages, truncation, write-back, the pread
// and pwrite fast paths, release) and objects made from kernel data.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shmem.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_phys.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_gtt.h"
#include "drivers/gpu/drm/vyra/vyra_scatterlist.h"

#include <drm/drm_cache.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/shmem_fs.h>
#include <vantu/string.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

// Object files: hardwall, direct and background reclaim, file system and
// I/O allowed, reclaimable, high memory allowed. The 965G and 965GM ask for
// the 32-bit DMA zone instead of high memory.
constexpr alloc_flags shmem_file_dma32_mask = 0x100cd4;
constexpr alloc_flags shmem_alloc_dma32 = 0x04;
constexpr alloc_flags shmem_alloc_reclaim = 0xc00;
constexpr alloc_flags shmem_alloc_noretry = 0x10000;
constexpr alloc_flags shmem_alloc_retry_mayfail = 0x4000;
// The no-reserve flag of file creation (it has no effect here).
constexpr u32 shmem_file_no_reserve = 0x200000;
// A scatter entry grows up to the largest page multiple below 4 GiB.
constexpr u32 shmem_max_segment = 0xfffff000u;

vyra_device* shmem_device(const drm_vyra_gem_object* obj) { return to_vyra_device(obj->base.dev); }

zuv_page_mapping* shmem_mapping(const drm_vyra_gem_object* obj) { return obj->base.filp->mapping; }

alloc_flags shmem_file_mask(const vyra_device* dev)
{
    if (IS_PLATFORM(dev, INTEL_I965G) || IS_PLATFORM(dev, INTEL_I965GM))
        return shmem_file_dma32_mask;
    return (shmem_file_dma32_mask & ~shmem_alloc_dma32) | ALLOC_HIGHMEM;
}

// Drops one reference of every page of the first `entries` entries, a
// batch of 15 at a time; dirty and accessed are marks the host ignores.
void shmem_release_page_refs(sg_list_table* st, u32 entries, bool dirty, bool accessed)
{
    page_vector batch = {};
    sg_entry* e = st->first;
    for (u32 n = 0; n < entries && e; n++, e = sg_next_entry(e)) {
        page* first = sg_entry_page(e);
        for (u32 i = 0; i < e->length >> PAGE_SHIFT; i++) {
            page* pg = first + i;
            if (dirty)
                (void)page_mark_dirty(pg);
            if (accessed)
                page_mark_accessed(pg);
            batch.pages[batch.count++] = pg;
            if (batch.count == PAGE_VECTOR_SIZE)
                page_vector_release(&batch);
        }
    }
    if (batch.count)
        page_vector_release(&batch);
}

// Fills st (allocated for page_count entries) from the file: consecutive
// frames share an entry of up to max_segment bytes. *sizes gets the OR of
// the entry lengths. On failure the pages collected are released.
int shmem_collect_pages(drm_vyra_gem_object* obj, sg_list_table* st, u32 page_count, u32 max_segment, u32* sizes)
{
    zuv_page_mapping* mapping = shmem_mapping(obj);
    // The first attempt must not dig into reclaim or retry: the shrinker
    // below is the cheaper way to make room.
    alloc_flags quiet = (mapping->flags & ~shmem_alloc_reclaim) | shmem_alloc_noretry | ALLOC_NOWARN;
    st->mapped_count = 0;
    sg_entry* sg = st->first;
    u32 last_pfn = 0;
    *sizes = 0;
    for (u32 i = 0; i < page_count; i++) {
        page* pg = zuv_shmem_read_page(mapping, i, quiet);
        if (IS_ERR(pg)) {
            (void)vyra_gem_shrink(nullptr, shmem_device(obj), 2 * page_count, nullptr,
                                  VYRA_SHRINK_BOUND | VYRA_SHRINK_UNBOUND);
            pg = zuv_shmem_read_page(mapping, i, mapping->flags | shmem_alloc_retry_mayfail);
        }
        if (IS_ERR(pg)) {
            int err = static_cast<int>(PTR_ERR(pg));
            if (st->mapped_count) {
                sg_mark_last(sg);
                shmem_release_page_refs(st, st->mapped_count, false, false);
            }
            return err;
        }
        u32 pfn = zuv_page_to_pfn(pg);
        if (!i || sg->length >= max_segment || pfn != last_pfn + 1) {
            if (i) {
                *sizes |= sg->length;
                sg = sg_next_entry(sg);
            }
            st->mapped_count++;
            sg_set_page(sg, pg, PAGE_SIZE, 0);
        } else {
            sg->length += PAGE_SIZE;
        }
        last_pfn = pfn;
    }
    *sizes |= sg->length;
    sg_mark_last(sg);
    return 0;
}

int shmem_get_pages(drm_vyra_gem_object* obj)
{
    vyra_device* dev = shmem_device(obj);
    u32 page_count = obj->base.size >> PAGE_SHIFT;
    zuv_page_mapping* mapping = shmem_mapping(obj);

    if (obj->base.size > obj->mm.region->total_size)
        return -ENOMEM;
    auto* st = static_cast<sg_list_table*>(kmalloc(sizeof(sg_list_table), ALLOC_KERNEL));
    if (!st)
        return -ENOMEM;

    u32 max_segment = shmem_max_segment;
    u32 sizes;
    int err;
    for (;;) {
        if (sg_table_alloc(st, page_count, ALLOC_KERNEL)) {
            kfree(st);
            return -ENOMEM;
        }
        mapping_set_unevictable(mapping);
        err = shmem_collect_pages(obj, st, page_count, max_segment, &sizes);
        if (err)
            goto err_table;
        (void)vyra_sg_table_compact(st);

        err = vyra_gem_gtt_prepare_pages(obj, st);
        if (!err)
            break;
        // Large entries may be what the mapping could not take: once more
        // with a page per entry.
        shmem_release_page_refs(st, st->mapped_count, false, false);
        if (max_segment == PAGE_SIZE) {
            dev_print_warn(dev->drm.dev, "Failed to DMA remap %lu pages\n", static_cast<unsigned long>(page_count));
            goto err_table;
        }
        sg_table_free(st);
        max_segment = PAGE_SIZE;
    }

    if (vyra_gem_object_needs_bit17_swizzle(obj))
        vyra_gem_object_fix_bit17(obj, st);
    // These parts snoop user objects' CPU writes incompletely.
    if ((obj->flags & OBJ_USER) && (IS_PLATFORM(dev, INTEL_ELKHARTLAKE) || IS_PLATFORM(dev, INTEL_JASPERLAKE)))
        obj->cache_dirty = 1;
    vyra_gem_object_set_pages(obj, st, sizes);
    return 0;

err_table:
    mapping_clear_unevictable(mapping);
    sg_table_free(st);
    kfree(st);
    return err == -ENOSPC ? -ENOMEM : err;
}

void shmem_put_pages(drm_vyra_gem_object* obj, sg_list_table* pages)
{
    if (!vyra_gem_object_backed_by_pages(obj)) {
        vyra_gem_phys_put_pages(obj, pages);
        return;
    }
    vyra_gem_shmem_put_page_records(obj, pages);
}

void shmem_truncate(drm_vyra_gem_object* obj)
{
    // The contents go for good: the object can never get pages again.
    zuv_mapping_truncate(obj->base.filp->inode, 0, -1);
    obj->mm.madvise = VYRA_MADV_PURGED;
    obj->mm.pages = ERR_PTR<sg_list_table>(-EFAULT);
}

// The files here have no page-write operation: a present page has nowhere
// to go and is only looked at and let go.
void shmem_writeback(drm_vyra_gem_object* obj)
{
    zuv_page_mapping* mapping = shmem_mapping(obj);
    for (u32 i = 0; i < obj->base.size >> PAGE_SHIFT; i++) {
        page* pg = zuv_mapping_page_lookup(mapping, i, 0, false);
        if (!IS_ERR_OR_NULL(pg))
            pages_put_order(pg, 0);
    }
}

int shmem_pread(drm_vyra_gem_object* obj, const vyra_gem_pread_args* args)
{
    if (vyra_gem_object_backed_by_pages(obj))
        return -ENODEV;
    return vyra_gem_phys_pread(obj, args);
}

int shmem_pwrite(drm_vyra_gem_object* obj, const vyra_gem_pwrite_args* args)
{
    if (!vyra_gem_object_backed_by_pages(obj))
        return vyra_gem_phys_pwrite(obj, args);
    // With pages the generic path writes through them.
    if (vyra_gem_object_has_pages(obj))
        return -ENODEV;
    if (obj->mm.madvise != VYRA_MADV_WILLNEED)
        return -EFAULT;

    u64 offset = args->offset;
    u64 remain = args->size;
    if (offset > obj->base.size || remain > obj->base.size - offset)
        return -EINVAL;
    // The whole client range must be addressable before any of it is read.
    if ((args->data_ptr >> 32) || remain > 0xffffffffu - args->data_ptr)
        return -EFAULT;
    u32 user = static_cast<u32>(args->data_ptr);

    zuv_file* file = obj->base.filp;
    while (remain) {
        u32 in_page = static_cast<u32>(offset & (PAGE_SIZE - 1));
        u32 len = PAGE_SIZE - in_page;
        if (len > remain)
            len = static_cast<u32>(remain);
        page* pg;
        void* cookie;
        if (int err = zuv_shmem_begin_write(file, file->mapping, static_cast<s64>(offset), len, 0, &pg, &cookie))
            return err;
        auto* vaddr = static_cast<u8*>(kmap_local(pg));
        int unwritten = copy_from_user_checked(vaddr + in_page, user_ptr_from_u32(user), len);
        kunmap_local_addr(vaddr);
        (void)zuv_shmem_end_write(file, file->mapping, static_cast<s64>(offset), len, unwritten ? 0 : len, pg,
                                  cookie);
        if (unwritten)
            return -EFAULT;
        remain -= len;
        offset += len;
        user += len;
    }
    return 0;
}

void shmem_release(drm_vyra_gem_object* obj)
{
    // A converted object left its region when it was converted.
    if (vyra_gem_object_backed_by_pages(obj))
        vyra_gem_object_detach_region(obj);
    zuv_file_put(obj->base.filp);
    obj->base.filp = nullptr;
}

const vyra_gem_backing_ops shmem_ops = {
    .flags = OPS_SHRINKABLE,
    .get_pages = shmem_get_pages,
    .put_pages = shmem_put_pages,
    .truncate = shmem_truncate,
    .writeback = shmem_writeback,
    .pread = shmem_pread,
    .pwrite = shmem_pwrite,
    .mmap_offset = nullptr,
    .dmabuf_export = nullptr,
    .adjust_lru = nullptr,
    .delayed_free = nullptr,
    .migrate = nullptr,
    .release = shmem_release,
    .mmap_ops = nullptr,
    .name = "vyra_gem_object_shmem",
};

// ---------------------------------------------------------------------------
// The system region.

int shmem_object_init(gpu_memory_region* mem, drm_vyra_gem_object* obj, u32 size, u32, u32 flags)
{
    vyra_device* dev = mem->device;
    drm_gem_object_init_private(&dev->drm, &obj->base, size);
    zuv_file* filp = dev->mm.gemfs ? zuv_shmem_file_create_in(dev->mm.gemfs, "vyra", size, shmem_file_no_reserve)
                                   : zuv_shmem_file_create("vyra", size, shmem_file_no_reserve);
    if (IS_ERR(filp))
        return static_cast<int>(PTR_ERR(filp));
    obj->base.filp = filp;
    filp->mapping->flags = shmem_file_mask(dev);

    vyra_gem_object_setup(obj, &shmem_ops, flags);
    obj->mem_flags |= MEM_STRUCT_PAGES;
    obj->read_domains = VYRA_DOMAIN_CPU;
    obj->write_domain = VYRA_DOMAIN_CPU;
    vyra_gem_object_apply_cache_coherency(obj, INTEL_INFO(dev)->has_llc ? VYRA_CACHE_LLC : VYRA_CACHE_NONE);
    vyra_gem_object_attach_region(obj, mem);
    return 0;
}

int shmem_region_init(gpu_memory_region* mem)
{
    if (int err = vyra_gemfs_init(mem->device))
        dev_print_notice(mem->device->drm.dev,
                         "[drm] Unable to create a private tmpfs mount, hugepage support will be disabled(%d).\n",
                         err);
    gpu_memory_region_format_name(mem, "system");
    return 0;
}

// The mount is never made, so there is nothing to undo.
void shmem_region_release(gpu_memory_region*) {}

const gpu_memory_region_ops shmem_region_ops = {
    .flags = 0,
    .init = shmem_region_init,
    .release = shmem_region_release,
    .init_object = shmem_object_init,
};

// Bytes of RAM, clamped to what a 32-bit region size holds.
u32 shmem_ram_bytes()
{
    zuv_meminfo_record info;
    zuv_meminfo(&info);
    u64 bytes = u64{info.total_ram} * (info.mem_unit ? info.mem_unit : 1);
    return static_cast<u32>(bytes > shmem_max_segment ? shmem_max_segment : bytes);
}

}  // namespace

gpu_memory_region* vyra_gem_shmem_region_setup(vyra_device* dev, u16 type, u16 instance)
{
    return gpu_memory_region_create(dev, 0, shmem_ram_bytes(), PAGE_SIZE, 0, type, instance, &shmem_region_ops);
}

int vyra_gemfs_init(vyra_device* dev)
{
    const zuv_fs_type* type = fs_type_lookup_stub("tmpfs");
    if (!type)
        return -ENODEV;
    zuv_mount* mount = internal_mount_stub(type);
    if (IS_ERR(mount))
        return static_cast<int>(PTR_ERR(mount));
    dev->mm.gemfs = mount;
    return 0;
}

drm_vyra_gem_object* vyra_gem_object_new_shmem(vyra_device* dev, u32 size)
{
    return vyra_gem_object_create_in_region(dev->mm.regions[INTEL_REGION_SMEM], size, 0, 0);
}

drm_vyra_gem_object* vyra_gem_object_new_shmem_from_data(vyra_device* dev, const void* data, u32 size)
{
    drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(dev, size);
    if (IS_ERR(obj))
        return obj;
    zuv_file* file = obj->base.filp;
    const auto* src = static_cast<const u8*>(data);
    u32 offset = 0;
    while (size) {
        u32 len = size < PAGE_SIZE ? size : PAGE_SIZE;
        page* pg;
        void* cookie;
        if (int err = zuv_shmem_begin_write(file, file->mapping, offset, len, 0, &pg, &cookie)) {
            vyra_gem_object_put(obj);
            return ERR_PTR<drm_vyra_gem_object>(err);
        }
        void* vaddr = kmap(pg);
        memcpy(vaddr, src, len);
        kunmap(pg);
        (void)zuv_shmem_end_write(file, file->mapping, offset, len, len, pg, cookie);
        size -= len;
        src += len;
        offset += len;
    }
    return obj;
}

bool vyra_gem_object_is_shmem(const drm_vyra_gem_object* obj) { return obj->ops == &shmem_ops; }

void vyra_gem_shmem_release_pages_common(drm_vyra_gem_object* obj, sg_list_table* pages, bool needs_flush)
{
    if (obj->mm.madvise == VYRA_MADV_DONTNEED)
        obj->mm.dirty = 0;
    if (needs_flush && !(obj->read_domains & VYRA_DOMAIN_CPU) && !(obj->cache_coherent & VYRA_COHERENT_READ))
        drm_cache_flush_sg(pages);
    obj->read_domains = VYRA_DOMAIN_CPU;
    obj->write_domain = VYRA_DOMAIN_CPU;
    if (!(obj->cache_coherent & VYRA_COHERENT_WRITE) || obj->frontbuffer)
        obj->cache_dirty = 1;
}

void vyra_gem_shmem_put_page_records(drm_vyra_gem_object* obj, sg_list_table* pages)
{
    vyra_gem_shmem_release_pages_common(obj, pages, true);
    vyra_gem_gtt_finish_pages(obj, pages);
    if (vyra_gem_object_needs_bit17_swizzle(obj))
        vyra_gem_object_save_bit17(obj, pages);
    mapping_clear_unevictable(shmem_mapping(obj));
    shmem_release_page_refs(pages, pages->entry_count, obj->mm.dirty, obj->mm.madvise == VYRA_MADV_WILLNEED);
    obj->mm.dirty = 0;
    sg_table_free(pages);
    kfree(pages);
}

}  // namespace vmod
