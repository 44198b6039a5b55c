// User mappings of GEM objects: an mmap offset resolved to its object, the
// object's own map hook or its fault operations, and the object reference
// a mapping holds.
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include "drivers/gpu/drm/drm_gem_internal.h"

#include <drm/drm_gem.h>
#include <drm/drm_vma_manager.h>
#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// Mapping flags: I/O, page-frame mapping, do-not-expand, do-not-dump.
constexpr u32 gem_vm_dont_expand = 0x40000;
constexpr u32 gem_vm_pfn_io_flags = 0x4044400;
// Page attribute bits of a protection, and the write-combining value.
constexpr u32 gem_prot_cache_mask = 0x98;
constexpr u32 gem_prot_write_combine = 0x8;
constexpr int line_mapping_may_expand = 1047;

// The object whose node starts exactly at the mapping's page offset and
// covers it, with a reference; null when there is none or it is going.
drm_gem_obj* gem_object_at(drm_dev* dev, const zuv_vm_area* vma)
{
    irq_lock_guard section;
    drm_mmap_offset_node* node = drm_vma_offset_find_locked(dev->vma_offset_manager, vma->pgoff, vma_pages(vma));
    if (!node || drm_vma_node_start(node) != vma->pgoff)
        return nullptr;
    drm_gem_obj* obj = container_of(node, &drm_gem_obj::vma_node);
    return refcount_acquire_unless_zero(&obj->refcount) ? obj : nullptr;
}

}  // namespace

int drm_gem_user_map(zuv_file* filp, zuv_vm_area* vma)
{
    auto* file = static_cast<drm_file_priv*>(filp->private_data);
    drm_dev* dev = file->minor->dev;
    int idx;
    if (!drm_dev_enter_section(dev, &idx))
        return -ENODEV;
    drm_dev_exit_section(idx);
    if (!dev->vma_offset_manager)
        return -EINVAL;

    drm_gem_obj* obj = gem_object_at(dev, vma);
    if (!obj)
        return -EINVAL;
    int ret = drm_vma_node_allows_file(&obj->vma_node, file)
                  ? drm_gem_user_map_object(obj, static_cast<u32>(obj->vma_node.range.size) * 4096u, vma)
                  : -EACCES;
    drm_gem_object_unref(obj);
    return ret;
}

int drm_gem_user_map_object(drm_gem_obj* obj, u32 size, zuv_vm_area* vma)
{
    if (vma->end - vma->start > size)
        return -EINVAL;
    drm_gem_object_ref(obj);
    vma->private_data = obj;
    vma->ops = obj->funcs->vm_ops;
    if (obj->funcs->mmap) {
        int ret = obj->funcs->mmap(obj, vma);
        if (ret) {
            drm_gem_object_unref(obj);
            return ret;
        }
        if (!(vma->flags & gem_vm_dont_expand))
            drm_gem_warn(line_mapping_may_expand);
        return 0;
    }
    if (!vma->ops) {
        drm_gem_object_unref(obj);
        return -EINVAL;
    }
    // The pages come through the fault operations, write-combined; the
    // host's page tables are set up by its own fault path.
    vma->flags |= gem_vm_pfn_io_flags;
    vma->page_prot = (vm_page_prot_default(vma->flags) & ~gem_prot_cache_mask) | gem_prot_write_combine;
    return 0;
}

void drm_gem_user_map_open(zuv_vm_area* vma) { drm_gem_object_ref(static_cast<drm_gem_obj*>(vma->private_data)); }

void drm_gem_user_map_close(zuv_vm_area* vma) { drm_gem_object_unref(static_cast<drm_gem_obj*>(vma->private_data)); }

}  // namespace vmod
