// Objects that clients ask for: the shared creation path, publishing into
// a file, VYRA_GEM_CREATE, VYRA_GEM_CREATE_EXT with its extensions, and
// dumb buffers.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_create.h"

#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_drm_desc.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_user_extensions.h"

#include <drm/drm_dumb_buffers.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_gem.h>
#include <vantu/errno.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// What the extensions of a creation request decide.
struct create_ext_request {
    vyra_device* dev;
    gpu_memory_region* placements[VYRA_MAX_REGIONS];
    u32 n_placements;
};

// Clients cannot choose regions on these devices.
int create_ext_memory_regions(void*, void*) { return -ENODEV; }

constexpr vyra_user_extension_fn create_extensions[] = {
    create_ext_memory_regions,  // VYRA_GEM_CREATE_EXT_MEMORY_REGIONS
};

constexpr u32 dumb_pitch_align = 64;
constexpr u32 dumb_wide_pitch_align = 4096;

u32 dumb_round_up(u32 v, u32 to) { return (v + to - 1) & ~(to - 1); }

// A creation of size bytes in the one region, published into the record.
int create_in_region(vyra_device* dev, gpu_memory_region* mem, u64* size, u32* handle, drm_file_priv* file)
{
    if (!mem)
        return -ENODEV;
    drm_vyra_gem_object* obj = vyra_gem_object_create_user(dev, *size, &mem, 1);
    if (IS_ERR(obj))
        return static_cast<int>(PTR_ERR(obj));
    return vyra_gem_publish(obj, file, size, handle);
}

}  // namespace

drm_vyra_gem_object* vyra_gem_object_create_user(vyra_device* dev, u64 size, gpu_memory_region* const* placements,
                                                 u32 n_placements)
{
    if (!n_placements)
        return ERR_PTR<drm_vyra_gem_object>(-EINVAL);
    // Memory of objects already let go is back before a new one is taken.
    vyra_gem_flush_free_objects(dev);

    u64 unit = PAGE_SIZE;
    for (u32 i = 0; i < n_placements; i++)
        if (placements[i]->min_page_size > unit)
            unit = placements[i]->min_page_size;
    // A size that would wrap when rounded is far beyond what an object
    // holds.
    if (size > ~u64{0} - (unit - 1))
        return ERR_PTR<drm_vyra_gem_object>(-E2BIG);
    u64 rounded = (size + unit - 1) / unit * unit;
    if (!rounded)
        return ERR_PTR<drm_vyra_gem_object>(-EINVAL);
    if (rounded >> 32)
        return ERR_PTR<drm_vyra_gem_object>(-E2BIG);

    drm_vyra_gem_object* obj = vyra_gem_object_raw_alloc();
    if (!obj)
        return ERR_PTR<drm_vyra_gem_object>(-ENOMEM);
    if (n_placements == 1) {
        obj->mm.placements = &dev->mm.regions[placements[0]->id];
    } else {
        usize bytes;
        if (__builtin_mul_overflow(usize{n_placements}, sizeof(*placements), &bytes))
            bytes = ~usize{0};
        auto** list = static_cast<gpu_memory_region**>(kmalloc(bytes, ALLOC_KERNEL));
        if (!list) {
            vyra_gem_object_free(obj);
            return ERR_PTR<drm_vyra_gem_object>(-ENOMEM);
        }
        memcpy(list, placements, bytes);
        obj->mm.placements = list;
    }
    obj->mm.n_placements = static_cast<s32>(n_placements);

    gpu_memory_region* mem = placements[0];
    if (int err = mem->ops->init_object(mem, obj, static_cast<u32>(rounded), 0, OBJ_USER)) {
        if (n_placements > 1)
            kfree(obj->mm.placements);
        vyra_gem_object_free(obj);
        return ERR_PTR<drm_vyra_gem_object>(err);
    }
    return obj;
}

int vyra_gem_publish(drm_vyra_gem_object* obj, drm_file_priv* file, u64* size, u32* handle)
{
    u32 bytes = obj->base.size;
    u32 id;
    int err = drm_gem_handle_new(file, &obj->base, &id);
    // The handle holds its own reference; without one this frees the object.
    vyra_gem_object_put(obj);
    if (err)
        return err;
    *size = bytes;
    *handle = id;
    return 0;
}

int vyra_gem_create_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    vyra_device* dev = to_vyra_device(drm);
    auto* args = static_cast<vyra_gem_create_args*>(data);
    return create_in_region(dev, gpu_memory_region_by_type(dev, INTEL_MEMORY_SYSTEM), &args->size, &args->handle,
                            file);
}

int vyra_gem_create_ext_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    vyra_device* dev = to_vyra_device(drm);
    auto* args = static_cast<vyra_gem_create_ext_args*>(data);
    if (args->flags)
        return -EINVAL;

    create_ext_request ext = {dev, {}, 0};
    if (int err = vyra_user_ext_chain_walk(args->extensions, create_extensions,
                                           sizeof(create_extensions) / sizeof(create_extensions[0]), &ext))
        return err;
    if (!ext.n_placements) {
        ext.placements[0] = gpu_memory_region_by_type(dev, INTEL_MEMORY_SYSTEM);
        if (!ext.placements[0])
            return -ENODEV;
        ext.n_placements = 1;
    }
    drm_vyra_gem_object* obj = vyra_gem_object_create_user(dev, args->size, ext.placements, ext.n_placements);
    if (IS_ERR(obj))
        return static_cast<int>(PTR_ERR(obj));
    return vyra_gem_publish(obj, file, &args->size, &args->handle);
}

int vyra_gem_dumb_create(drm_file_priv* file, drm_dev* drm, drm_dumb_create_args* args)
{
    vyra_device* dev = to_vyra_device(drm);
    u32 format;
    u32 cpp = static_cast<u32>((u64{args->bpp} + 7) / 8);
    switch (cpp) {
    case 1:
        format = DRM_FORMAT_C8;
        break;
    case 2:
        format = DRM_FORMAT_RGB565;
        break;
    case 4:
        format = DRM_FORMAT_XRGB8888;
        break;
    default:
        return -EINVAL;
    }

    // 32-bit arithmetic as the record has it: a product that wraps shows
    // as a pitch below the width.
    args->pitch = dumb_round_up(args->width * cpp, dumb_pitch_align);
    // Beyond what a plane scans out the buffer is for the GPU only, whose
    // tiled copies want whole pages per row.
    if (args->pitch > intel_fb_stride_limit_checked(dev, format, DRM_FORMAT_MOD_LINEAR))
        args->pitch = dumb_round_up(args->pitch, dumb_wide_pitch_align);
    if (args->pitch < args->width)
        return -EINVAL;
    args->size = u64{args->pitch} * args->height;

    u16 type = INTEL_INFO(dev)->memory_regions & (1u << INTEL_REGION_LMEM) ? INTEL_MEMORY_LOCAL : INTEL_MEMORY_SYSTEM;
    return create_in_region(dev, gpu_memory_region_by_type(dev, type), &args->size, &args->handle, file);
}

}  // namespace vmod
