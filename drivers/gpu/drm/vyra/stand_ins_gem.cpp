// Temporary stand-ins for the driver's GEM objects until its GPU memory
// exists: dumb buffers are plain memory-backed objects mapped through the
// core's own offset node, and shared buffers use the core's GEM
// operations. Each is replaced by its real implementation.
#include <drivers/gpu/drm/vyra/vyra_drm_desc.h>

#include <drm/drm_dumb_buffers.h>
#include <drm/drm_gem.h>
#include <drm/drm_prime.h>
#include <vantu/dma-buf.h>
#include <vantu/errno.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// The largest linear stride a plane scans out, until the display code
// answers it per format.
constexpr u32 linear_stride_limit = 32 * 1024;
constexpr u64 stand_in_gem_page_size = 4096;

const drm_gem_obj_funcs vyra_gem_funcs = {
    .free = vyra_gem_object_free_deferred,
    .open = nullptr,
    .close = vyra_gem_object_close,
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

void vyra_gem_object_free_deferred(drm_gem_obj* obj)
{
    if (obj->import_attach)
        drm_prime_import_destroy(obj, nullptr);
    drm_gem_object_base_release(obj);
    kfree(obj);
}

// No contexts hold lookups of the object yet.
void vyra_gem_object_close(drm_gem_obj*, drm_file_priv*) {}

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

}  // namespace vmod
