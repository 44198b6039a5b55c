// Buffer sharing: the driver's objects exported as shared buffers with the
// driver's own buffer operations, and shared buffers imported as objects:
// this device's own exports by reference, others wrapped in an object
// whose pages are the attachment's mapping.
//
// Every buffer operation that pins pages or moves domains locks the object
// in a wound-wait context of its own, so that it composes with whoever
// else uses the object; an imported object shares the buffer's
// reservation, so both sides see one lock and one set of fences.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_domain.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_wait.h"
#include "drivers/gpu/drm/vyra/vyra_drm_desc.h"
#include "drivers/gpu/drm/vyra/vyra_gem_mm.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"

#include <drm/drm_device.h>
#include <drm/drm_gem.h>
#include <drm/drm_prime.h>
#include <vantu/dma-buf.h>
#include <vantu/dma-mapping.h>
#include <vantu/errno.h>
#include <vantu/file_layer.h>
#include <vantu/fs.h>
#include <vantu/scatterlist.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

drm_vyra_gem_object* dmabuf_object(const dma_buf_obj* buf)
{
    return to_vyra_gem_object(static_cast<drm_gem_obj*>(buf->priv));
}

// Runs step with the object locked in an interruptible context of its own,
// backing off and retrying while another context holds it.
template <typename Step>
int with_object_locked(drm_vyra_gem_object* obj, Step step)
{
    return vyra_gem_ww_retry([obj, &step](vyra_gem_ww_ctx* ww) {
        int err = vyra_gem_object_lock(obj, ww);
        return err ? err : step(ww);
    });
}

// The object's pages stay pinned from attach to detach.
int vyra_dmabuf_attach(dma_buf_obj* buf, dma_buf_attach_rec*)
{
    drm_vyra_gem_object* obj = dmabuf_object(buf);
    if (!vyra_gem_object_can_migrate(obj, INTEL_REGION_SMEM))
        return -EOPNOTSUPP;
    return with_object_locked(obj, [obj](vyra_gem_ww_ctx* ww) {
        int err = vyra_gem_object_migrate(obj, ww, INTEL_REGION_SMEM);
        if (!err)
            err = vyra_gem_object_wait_migration(obj, 0);
        if (!err)
            err = vyra_gem_object_pin_pages_locked(obj);
        return err;
    });
}

void vyra_dmabuf_detach(dma_buf_obj* buf, dma_buf_attach_rec*) { vyra_gem_object_unpin_pages(dmabuf_object(buf)); }

// A copy of the object's page list for the importer, mapped for DMA. Only
// the entries in use are copied: a table may have more allocated than its
// pages took.
sg_list_table* vyra_dmabuf_map(dma_buf_attach_rec* attach, u32)
{
    drm_vyra_gem_object* obj = dmabuf_object(attach->dmabuf);
    sg_list_table* src = obj->mm.pages;
    u32 count = 0;
    for (sg_entry* e = src->first; e && count < src->entry_count; e = sg_next_entry(e))
        count++;

    auto* st = static_cast<sg_list_table*>(kmalloc(sizeof(sg_list_table), ALLOC_KERNEL));
    if (!st)
        return ERR_PTR<sg_list_table>(-ENOMEM);
    if (sg_table_alloc(st, count, ALLOC_KERNEL)) {
        kfree(st);
        return ERR_PTR<sg_list_table>(-ENOMEM);
    }
    sg_entry* from = src->first;
    for (sg_entry* to = st->first; to; to = sg_next_entry(to), from = sg_next_entry(from))
        sg_set_page(to, sg_entry_page(from), from->length, 0);

    if (int err = dma_sg_table_map(attach->dev, st, DMA_BIDIRECTIONAL, 0)) {
        sg_table_free(st);
        kfree(st);
        return ERR_PTR<sg_list_table>(err);
    }
    return st;
}

void vyra_dmabuf_unmap(dma_buf_attach_rec* attach, sg_list_table* st, u32)
{
    dma_sg_table_unmap_nop(attach->dev, st, DMA_BIDIRECTIONAL, 0);
    sg_table_free(st);
    kfree(st);
}

int vyra_dmabuf_begin_cpu_access(dma_buf_obj* buf, u32 dir)
{
    drm_vyra_gem_object* obj = dmabuf_object(buf);
    const bool write = dir == DMA_BUF_DIR_BIDIRECTIONAL || dir == DMA_BUF_DIR_TO_DEVICE;
    return with_object_locked(obj, [obj, write](vyra_gem_ww_ctx*) {
        int err = vyra_gem_object_pin_pages_locked(obj);
        if (err)
            return err;
        err = vyra_gem_object_move_to_cpu_domain(obj, write);
        vyra_gem_object_unpin_pages(obj);
        return err;
    });
}

int vyra_dmabuf_end_cpu_access(dma_buf_obj* buf, u32)
{
    drm_vyra_gem_object* obj = dmabuf_object(buf);
    return with_object_locked(obj, [obj](vyra_gem_ww_ctx*) {
        int err = vyra_gem_object_pin_pages_locked(obj);
        if (err)
            return err;
        err = vyra_gem_object_move_to_gtt_domain(obj, false);
        vyra_gem_object_unpin_pages(obj);
        return err;
    });
}

int vyra_dmabuf_mmap(dma_buf_obj* buf, zuv_vm_area* area)
{
    drm_vyra_gem_object* obj = dmabuf_object(buf);
    if (area->end < area->start || area->end - area->start > obj->base.size)
        return -EINVAL;
    zuv_file* file = obj->base.filp;
    if (!file)
        return -ENODEV;
    // The runtime's memory-backed files map nothing themselves.
    const zuv_file_ops* ops = zuv_file_ops_of(file);
    if (!ops || !ops->mmap)
        return -ENODEV;
    if (int err = ops->mmap(file, area))
        return err;
    vma_set_file_nop(area, file);
    return 0;
}

int vyra_dmabuf_vmap(dma_buf_obj* buf, drm_kernel_map* map)
{
    void* vaddr = vyra_gem_object_lock_and_map(dmabuf_object(buf), MAP_WB);
    if (IS_ERR(vaddr))
        return static_cast<int>(PTR_ERR(vaddr));
    map->vaddr = vaddr;
    map->is_iomem = false;
    return 0;
}

void vyra_dmabuf_vunmap(dma_buf_obj* buf, drm_kernel_map*)
{
    drm_vyra_gem_object* obj = dmabuf_object(buf);
    vyra_gem_object_flush_mapping(obj, 0, obj->base.size);
    vyra_gem_object_unpin_map(obj);
}

const dma_buf_funcs vyra_dmabuf_ops = {
    .cache_sgt_mapping = 0,
    .attach = vyra_dmabuf_attach,
    .detach = vyra_dmabuf_detach,
    .pin = nullptr,
    .unpin = nullptr,
    .map_dma_buf = vyra_dmabuf_map,
    .unmap_dma_buf = vyra_dmabuf_unmap,
    .release = drm_gem_dmabuf_final_release,
    .begin_cpu_access = vyra_dmabuf_begin_cpu_access,
    .end_cpu_access = vyra_dmabuf_end_cpu_access,
    .mmap = vyra_dmabuf_mmap,
    .vmap = vyra_dmabuf_vmap,
    .vunmap = vyra_dmabuf_vunmap,
};

// ---------------------------------------------------------------------------
// The backing store of imported objects: the attachment's mapping.

int vyra_gem_dmabuf_get_pages(drm_vyra_gem_object* obj)
{
    sg_list_table* pages = dma_buf_attachment_map(obj->base.import_attach, DMA_BUF_DIR_BIDIRECTIONAL);
    if (IS_ERR(pages))
        return static_cast<int>(PTR_ERR(pages));
    u32 sizes = 0;
    for (sg_entry* e = pages->first; e && sg_dma_length(e); e = sg_next_entry(e))
        sizes |= sg_dma_length(e);
    vyra_gem_object_set_pages(obj, pages, sizes);
    return 0;
}

void vyra_gem_dmabuf_put_pages(drm_vyra_gem_object* obj, sg_list_table* pages)
{
    dma_buf_attachment_unmap(obj->base.import_attach, pages, DMA_BUF_DIR_BIDIRECTIONAL);
}

const vyra_gem_backing_ops vyra_gem_object_dmabuf_ops = {
    .flags = 0,
    .get_pages = vyra_gem_dmabuf_get_pages,
    .put_pages = vyra_gem_dmabuf_put_pages,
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
    .name = "vyra_gem_object_dmabuf",
};

}  // namespace

dma_buf_obj* vyra_gem_prime_export(drm_gem_obj* gem, s32 flags)
{
    drm_vyra_gem_object* obj = to_vyra_gem_object(gem);
    dma_buf_export_desc desc = {
        .exp_name = "vyra",
        .owner = nullptr,
        .ops = &vyra_dmabuf_ops,
        .size = gem->size,
        .flags = static_cast<u32>(flags),
        .resv = gem->resv,
        .priv = gem,
    };
    if (obj->ops->dmabuf_export)
        if (int err = obj->ops->dmabuf_export(obj))
            return ERR_PTR<dma_buf_obj>(err);
    return drm_gem_dmabuf_export_new(gem->dev, &desc);
}

drm_gem_obj* vyra_gem_prime_import(drm_dev* dev, dma_buf_obj* buf)
{
    if (buf->ops == &vyra_dmabuf_ops) {
        auto* gem = static_cast<drm_gem_obj*>(buf->priv);
        // One of this device's own: the object itself, no attachment.
        if (gem->dev == dev) {
            drm_gem_object_ref(gem);
            return gem;
        }
    }

    dma_buf_attach_rec* attach = dma_buf_attachment_add(buf, dev->dev);
    if (IS_ERR(attach))
        return ERR_PTR<drm_gem_obj>(PTR_ERR(attach));
    dma_buf_take(buf);

    drm_vyra_gem_object* obj = vyra_gem_object_raw_alloc();
    if (!obj) {
        dma_buf_attachment_remove(buf, attach);
        dma_buf_drop(buf);
        return ERR_PTR<drm_gem_obj>(-ENOMEM);
    }
    drm_gem_object_init_private(dev, &obj->base, buf->size);
    vyra_gem_object_setup(obj, &vyra_gem_object_dmabuf_ops, 0);
    obj->base.import_attach = attach;
    obj->base.resv = buf->resv;
    // Coherent and not in any cache: the exporter owns the caching.
    obj->read_domains = VYRA_DOMAIN_GTT;
    obj->write_domain = 0;
    return &obj->base;
}

}  // namespace vmod
