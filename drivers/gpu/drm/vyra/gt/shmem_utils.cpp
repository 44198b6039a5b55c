// Memory-backed files that keep copies of objects: creation from data or
// from an object, whole-file mappings and copies by offset.
#include "drivers/gpu/drm/vyra/gt/shmem_utils.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shmem.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"

#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/mm.h>
#include <vantu/shmem_fs.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Copies len bytes from the file into out, or from in into the file, from
// offset on, a page at a time; the pages are made when missing.
int shmem_copy_pages(zuv_file* file, u64 offset, u8* out, const u8* in, u32 len)
{
    u32 index = static_cast<u32>(offset >> PAGE_SHIFT);
    u32 in_page = static_cast<u32>(offset & (PAGE_SIZE - 1));
    while (len) {
        u32 chunk = PAGE_SIZE - in_page < len ? PAGE_SIZE - in_page : len;
        page* pg = zuv_shmem_read_page(file->mapping, index, ALLOC_KERNEL);
        if (IS_ERR(pg))
            return static_cast<int>(PTR_ERR(pg));
        auto* vaddr = static_cast<u8*>(kmap(pg));
        if (in) {
            memcpy(vaddr + in_page, in, chunk);
            (void)page_mark_dirty(pg);
            in += chunk;
        } else {
            memcpy(out, vaddr + in_page, chunk);
            out += chunk;
        }
        kunmap(pg);
        pages_put_order(pg, 0);
        len -= chunk;
        index++;
        in_page = 0;
    }
    return 0;
}

u32 shmem_file_pages(const zuv_file* file) { return static_cast<u32>(file->inode->size >> PAGE_SHIFT); }

}  // namespace

zuv_file* shmem_create_from_data(const char* name, const void* data, u32 len)
{
    u64 size = (u64{len} + PAGE_SIZE - 1) & ~u64{PAGE_SIZE - 1};
    zuv_file* file = zuv_shmem_file_create(name, static_cast<s64>(size), 0);
    if (IS_ERR(file))
        return file;
    if (int err = shmem_copy_in(file, 0, data, len)) {
        zuv_file_put(file);
        return ERR_PTR<zuv_file>(err);
    }
    return file;
}

zuv_file* shmem_create_from_object(drm_vyra_gem_object* obj)
{
    if (vyra_gem_object_is_shmem(obj)) {
        zuv_file_get(obj->base.filp);
        return obj->base.filp;
    }
    void* ptr = vyra_gem_object_lock_and_map(obj, vyra_gem_object_in_local_memory(obj) ? MAP_WC : MAP_WB);
    if (IS_ERR(ptr))
        return ERR_PTR<zuv_file>(PTR_ERR(ptr));
    zuv_file* file = shmem_create_from_data("", ptr, obj->base.size);
    // The mapping stays cached with the object.
    vyra_gem_object_unpin_map(obj);
    return file;
}

void* shmem_pin_map(zuv_file* file)
{
    u32 n = shmem_file_pages(file);
    if (n > 0xffffffffu / sizeof(page*))
        return nullptr;
    auto** pages = static_cast<page**>(kmalloc_or_vmalloc(n * sizeof(page*), ALLOC_KERNEL));
    if (!pages)
        return nullptr;
    void* vaddr = nullptr;
    u32 i = 0;
    for (; i < n; i++) {
        page* pg = zuv_shmem_read_page(file->mapping, i, ALLOC_KERNEL);
        if (IS_ERR(pg))
            break;
        pages[i] = pg;
    }
    if (i == n)
        vaddr = vmap(pages, n, 0, host_pg_kernel_rw);
    // The mapping keeps the page references; the array is not needed again.
    if (!vaddr) {
        while (i)
            pages_put_order(pages[--i], 0);
    }
    kfree_or_vfree(pages);
    if (vaddr)
        mapping_set_unevictable(file->mapping);
    return vaddr;
}

void shmem_unpin_map(zuv_file* file, void* ptr)
{
    mapping_clear_unevictable(file->mapping);
    // The pages are those the mapping shows: their references go with it.
    auto* base = static_cast<u8*>(ptr);
    for (u32 i = 0; i < shmem_file_pages(file); i++)
        pages_put_order(zuv_vmalloc_to_page(base + static_cast<usize>(i) * PAGE_SIZE), 0);
    vmap_release(ptr);
}

int shmem_copy_out(zuv_file* file, u64 offset, void* dst, u32 len)
{
    return shmem_copy_pages(file, offset, static_cast<u8*>(dst), nullptr, len);
}

int shmem_copy_in(zuv_file* file, u64 offset, const void* src, u32 len)
{
    return shmem_copy_pages(file, offset, nullptr, static_cast<const u8*>(src), len);
}

}  // namespace vmod
