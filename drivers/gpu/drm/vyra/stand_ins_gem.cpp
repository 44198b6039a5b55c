// Temporary stand-ins for the parts of GPU memory that do not exist yet:
// dumb buffers are plain memory-backed objects mapped through the core's
// own offset node, shared buffers use the core's GEM operations; the
// shrinker's list helpers, user-mapping revocation, VMAs, address spaces,
// the backing stores' region set-ups and the TTM buddy manager stand in
// for their own code. Each is replaced by its real implementation.
#include <drivers/gpu/drm/vyra/vyra_drm_desc.h>

#include "drivers/gpu/drm/vyra/gem/vyra_gem_mman.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shmem.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_stolen.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_ttm.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"
#include "vyra515/zuv_stolen.h"

#include <drm/drm_dumb_buffers.h>
#include <drm/drm_gem.h>
#include <drm/drm_prime.h>
#include <drm/ttm/ttm_device.h>
#include <vantu/dma-buf.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// The largest linear stride a plane scans out, until the display code
// answers it per format.
constexpr u32 linear_stride_limit = 32 * 1024;
constexpr u64 stand_in_gem_page_size = 4096;

// The plain objects of these stand-ins are no driver objects: they free
// themselves at once and hold no context lookups.
void stand_in_gem_free(drm_gem_obj* obj)
{
    if (obj->import_attach)
        drm_prime_import_destroy(obj, nullptr);
    drm_gem_object_base_release(obj);
    kfree(obj);
}

const drm_gem_obj_funcs vyra_gem_funcs = {
    .free = stand_in_gem_free,
    .open = nullptr,
    .close = nullptr,
    .print_info = nullptr,
    .export_buf = vyra_gem_prime_export,
    .pin = nullptr,
    .unpin = nullptr,
    .get_sg_table = nullptr,
    .vmap = nullptr,
    .vunmap = nullptr,
    .mmap = nullptr,
    .vm_ops = nullptr,
};

// The driver's exporter table: no kept mapping; the rest waits for GPU
// memory, so the core's GEM operations serve.
const dma_buf_funcs vyra_dmabuf_funcs = {
    .cache_sgt_mapping = 0,
    .attach = nullptr,
    .detach = nullptr,
    .pin = nullptr,
    .unpin = nullptr,
    .map_dma_buf = drm_gem_dmabuf_map,
    .unmap_dma_buf = drm_gem_dmabuf_unmap,
    .release = drm_gem_dmabuf_final_release,
    .begin_cpu_access = nullptr,
    .end_cpu_access = nullptr,
    .mmap = nullptr,
    .vmap = nullptr,
    .vunmap = nullptr,
};

u32 round_up_u32(u32 v, u32 to) { return (v + to - 1) & ~(to - 1); }

}  // namespace

int vyra_gem_dumb_create(drm_file_priv* file, drm_dev* dev, drm_dumb_create_args* args)
{
    u32 cpp = (args->bpp + 7) / 8;
    if (cpp != 1 && cpp != 2 && cpp != 4)
        return -EINVAL;
    u32 pitch = round_up_u32(args->width * cpp, 64);
    if (pitch > linear_stride_limit)
        pitch = round_up_u32(pitch, 4096);
    if (pitch < args->width)
        return -EINVAL;
    args->pitch = pitch;
    u64 size = (u64{pitch} * args->height + stand_in_gem_page_size - 1) & ~(stand_in_gem_page_size - 1);
    if (!size)
        return -EINVAL;
    if (size >> 32)
        return -E2BIG;

    auto* obj = static_cast<drm_gem_obj*>(kzalloc(sizeof(drm_gem_obj), ALLOC_KERNEL));
    if (!obj)
        return -ENOMEM;
    obj->funcs = &vyra_gem_funcs;
    int ret = drm_gem_object_init_shmem(dev, obj, static_cast<u32>(size));
    if (ret) {
        drm_gem_object_unref(obj);
        return ret;
    }
    u32 handle;
    ret = drm_gem_handle_new(file, obj, &handle);
    // The handle holds the object now, or nothing does.
    drm_gem_object_unref(obj);
    if (ret)
        return ret;
    args->handle = handle;
    args->size = size;
    return 0;
}

int vyra_gem_dumb_mmap_offset(drm_file_priv* file, drm_dev* dev, u32 handle, u64* offset)
{
    return drm_gem_dumb_offset_generic(file, dev, handle, offset);
}

dma_buf_obj* vyra_gem_prime_export(drm_gem_obj* obj, s32 flags)
{
    dma_buf_export_desc desc = {
        .exp_name = "vyra",
        .owner = nullptr,
        .ops = &vyra_dmabuf_funcs,
        .size = obj->size,
        .flags = static_cast<u32>(flags),
        .resv = obj->resv,
        .priv = obj,
    };
    return drm_gem_dmabuf_export_new(obj->dev, &desc);
}

drm_gem_obj* vyra_gem_prime_import(drm_dev* dev, dma_buf_obj* buf)
{
    if (buf->ops == &vyra_dmabuf_funcs) {
        auto* obj = static_cast<drm_gem_obj*>(buf->priv);
        if (obj->dev == dev) {
            drm_gem_object_ref(obj);
            return obj;
        }
    }
    dma_buf_attach_rec* attach = dma_buf_attachment_add(buf, dev->dev);
    if (IS_ERR(attach))
        return ERR_PTR<drm_gem_obj>(PTR_ERR(attach));
    dma_buf_take(buf);

    // The pages come later, from the attachment's mapping.
    auto* obj = static_cast<drm_gem_obj*>(kzalloc(sizeof(drm_gem_obj), ALLOC_KERNEL));
    if (!obj) {
        dma_buf_attachment_remove(buf, attach);
        dma_buf_drop(buf);
        return ERR_PTR<drm_gem_obj>(-ENOMEM);
    }
    obj->funcs = &vyra_gem_funcs;
    drm_gem_object_init_private(dev, obj, buf->size);
    obj->import_attach = attach;
    obj->resv = buf->resv;
    return obj;
}

// ---------------------------------------------------------------------------
// The shrinker's lists.

namespace {

void stand_in_shrink_list_add(drm_vyra_gem_object* obj, list_head* list)
{
    if (atomic_add_unless(&obj->mm.shrink_pins, -1, 1))
        return;
    vyra_device* dev = to_vyra_device(obj->base.dev);
    irq_lock_guard lists(&dev->mm.obj_lock);
    if (atomic_dec_and_test(&obj->mm.shrink_pins)) {
        list_add_tail(&obj->mm.shrink_link, list);
        dev->mm.shrink_count++;
        dev->mm.shrink_memory += obj->base.size;
    }
}

}  // namespace

void vyra_gem_object_make_unshrinkable(drm_vyra_gem_object* obj)
{
    if (atomic_add_unless(&obj->mm.shrink_pins, 1, 0))
        return;
    vyra_device* dev = to_vyra_device(obj->base.dev);
    irq_lock_guard lists(&dev->mm.obj_lock);
    if (atomic_fetch_add(1, &obj->mm.shrink_pins) == 0 && !list_empty(&obj->mm.shrink_link)) {
        list_del_init(&obj->mm.shrink_link);
        dev->mm.shrink_count--;
        dev->mm.shrink_memory -= obj->base.size;
    }
}

void vyra_gem_object_make_shrinkable(drm_vyra_gem_object* obj)
{
    if (vyra_gem_object_is_shrinkable(obj))
        stand_in_shrink_list_add(obj, &to_vyra_device(obj->base.dev)->mm.shrink_list);
}

void vyra_gem_object_make_purgeable(drm_vyra_gem_object* obj)
{
    if (vyra_gem_object_is_shrinkable(obj))
        stand_in_shrink_list_add(obj, &to_vyra_device(obj->base.dev)->mm.purge_list);
}

// ---------------------------------------------------------------------------
// User mappings: nothing hands out aperture or offset mappings of driver
// objects yet, so there is nothing to revoke.

void vyra_gem_object_release_mmap_gtt(drm_vyra_gem_object*) {}
void vyra_gem_object_release_mmap_offset(drm_vyra_gem_object*) {}

// ---------------------------------------------------------------------------
// VMAs and address spaces: none exist yet, so an object's VMA list stays
// empty and nothing shares an address space's reservation. Reaching one of
// these is a broken invariant.

vyra_vma* vyra_vma_from_obj_link(list_head*) { BUG(); }
mutex* vyra_vma_vm_mutex(vyra_vma*) { BUG(); }
void vyra_vma_clear_pin_count(vyra_vma*) { BUG(); }
bool vyra_vma_is_pinned(const vyra_vma*) { BUG(); }
bool vyra_vma_has_pages(const vyra_vma*) { BUG(); }
int __vyra_vma_unbind(vyra_vma*) { BUG(); }
void vyra_vma_put(vyra_vma*) { BUG(); }
void vyra_vma_mark_closed(vyra_vma*) { BUG(); }
void vyra_vm_resv_put(gpu_address_space*) { BUG(); }

// ---------------------------------------------------------------------------
// The regions the backing stores set up: records with the right names and
// ranges, in which no object can be made yet.

namespace {

int stand_in_region_no_objects(gpu_memory_region*, drm_vyra_gem_object*, u32, u32, u32) { return -ENODEV; }

int stand_in_system_region_init(gpu_memory_region* mem)
{
    gpu_memory_region_format_name(mem, "system");
    return 0;
}

int stand_in_stolen_region_init(gpu_memory_region* mem)
{
    gpu_memory_region_format_name(mem, "stolen-system");
    mem->is_private = true;
    return 0;
}

const gpu_memory_region_ops stand_in_system_region_ops = {0, stand_in_system_region_init, nullptr,
                                                          stand_in_region_no_objects};
const gpu_memory_region_ops stand_in_stolen_region_ops = {0, stand_in_stolen_region_init, nullptr,
                                                          stand_in_region_no_objects};

// Bytes of RAM, clamped to what a 32-bit region size holds.
u32 stand_in_ram_bytes()
{
    zuv_meminfo_record info;
    zuv_meminfo(&info);
    u64 bytes = u64{info.total_ram} * (info.mem_unit ? info.mem_unit : 1);
    constexpr u64 largest = 0xfffff000u;
    return static_cast<u32>(bytes > largest ? largest : bytes);
}

const ttm_dev_funcs stand_in_ttm_driver_funcs = {};

}  // namespace

gpu_memory_region* vyra_gem_shmem_region_setup(vyra_device* dev, u16 type, u16 instance)
{
    return gpu_memory_region_create(dev, 0, stand_in_ram_bytes(), PAGE_SIZE, 0, type, instance,
                                    &stand_in_system_region_ops);
}

gpu_memory_region* vyra_gem_stolen_smem_setup(vyra_device* dev, u16 type, u16 instance)
{
    u32 size = zuv_stolen_range.end - zuv_stolen_range.start + 1;
    return gpu_memory_region_create(dev, zuv_stolen_range.start, size, PAGE_SIZE, 0, type, instance,
                                    &stand_in_stolen_region_ops);
}

gpu_memory_region* vyra_gem_stolen_lmem_setup(vyra_device*, u16, u16) { return ERR_PTR<gpu_memory_region>(-ENODEV); }
gpu_memory_region* vyra_gem_ttm_system_setup(vyra_device*, u16, u16) { return ERR_PTR<gpu_memory_region>(-ENODEV); }

// ---------------------------------------------------------------------------
// TTM: no driver functions and no buddy manager yet.

const ttm_dev_funcs* vyra_ttm_driver() { return &stand_in_ttm_driver_funcs; }
int vyra_ttm_buddy_manager_init(ttm_dev*, u32, bool, u64, u64, u64) { return -ENODEV; }
int vyra_ttm_buddy_manager_fini(ttm_dev*, u32) { return 0; }
int vyra_ttm_buddy_manager_reserve(ttm_res_manager*, u64, u64) { return -ENODEV; }
sg_list_table* vyra_ttm_buddy_resource_to_sg(ttm_res*, u32) { return ERR_PTR<sg_list_table>(-ENODEV); }

}  // namespace vmod
