// PRIME: GEM objects as shared buffers and back, with each file's cache
// between handles and buffers; the default exporter table and import; the
// helpers between page arrays and scatter tables.
#include <drm/drm_prime.h>

#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_gem.h>
#include <vantu/dma-buf.h>
#include <vantu/dma-mapping.h>
#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/printk.h>
#include <vantu/scatterlist.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Turns GEM objects into shared buffers and file descriptors, and turns descriptors back into
// handles. Each open file has a cache whose entries sit in two trees at once, one ordered by
// handle and one by buffer address, both guarded by the file's prime lock. The two descriptor
// functions search that cache first and, on a miss, export or import under the device's
// object_name_lock, taken second. The exporter table then serves attach, map and release for
// buffers whose priv is the object. A foreign buffer is attached and mapped on import, and
// drm_prime_import_destroy undoes that.
constexpr u32 prime_dma_skip_cpu_sync = 0x20;
constexpr u32 prime_page_size = 4096;

// Gives null when the handle has no entry. The caller holds the state's lock and may use the entry
// only while holding it, because drm_prime_cache_remove_handle frees entries under the same lock.
drm_prime_cache_entry* entry_by_handle(drm_prime_file_state* state, u32 handle)
{
    rb_tree_node* n = state->handles.node;
    while (n) {
        drm_prime_cache_entry* e = rb_entry(n, &drm_prime_cache_entry::handle_rb);
        if (e->handle == handle)
            return e;
        n = e->handle > handle ? n->left : n->right;
    }
    return nullptr;
}

// Follows the address order that buffer_key gives on insertion. If one buffer was added under
// several handles, the entry nearest the root on this path is returned.
drm_prime_cache_entry* entry_by_buffer(drm_prime_file_state* state, const dma_buf_obj* buf)
{
    rb_tree_node* n = state->dmabufs.node;
    while (n) {
        drm_prime_cache_entry* e = rb_entry(n, &drm_prime_cache_entry::dmabuf_rb);
        if (e->dma_buf == buf)
            return e;
        n = e->dma_buf > buf ? n->left : n->right;
    }
    return nullptr;
}

// Descends to the first free link at key's place; equal keys go right.
template <typename Key>
void tree_insert(rb_tree_root* root, rb_tree_node* node, Key key, Key (*key_of)(rb_tree_node*))
{
    // link points at the pointer to be filled, either the root or a child field, so an empty tree
    // needs no special case: the loop is skipped and parent stays null.
    rb_tree_node** link = &root->node;
    rb_tree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        // With 10 at the root and 5 on its left, inserting 7 goes left at 10, right at 5 and stops
        // at the empty right link of 5. The two lookups above must turn the same way, or they
        // would miss entries.
        link = key_of(parent) > key ? &parent->left : &parent->right;
    }
    rb_link_node(node, parent, link);
    rb_insert_rebalance(node, root);
}

uptr buffer_key(rb_tree_node* n)
{
    return reinterpret_cast<uptr>(rb_entry(n, &drm_prime_cache_entry::dmabuf_rb)->dma_buf);
}
u32 handle_key(rb_tree_node* n) { return rb_entry(n, &drm_prime_cache_entry::handle_rb)->handle; }

// Valid only for buffers whose priv holds a GEM object. For a buffer of unknown origin the ops
// table must be compared first, as drm_gem_prime_import_for_device does.
drm_gem_obj* gem_of(dma_buf_obj* buf) { return static_cast<drm_gem_obj*>(buf->priv); }

// The buffer for a handle the cache does not know, with a reference for
// the caller (object_name_lock held).
dma_buf_obj* prime_buffer_for(drm_gem_obj* obj, u32 flags)
{
    if (obj->import_attach) {
        // A re-export hands out the foreign buffer the object came from.
        dma_buf_take(obj->import_attach->dmabuf);
        return obj->import_attach->dmabuf;
    }
    // A later export of the same object returns the buffer recorded by the first one, so the flags
    // of the later request do not change it.
    if (obj->dma_buf) {
        dma_buf_take(obj->dma_buf);
        return obj->dma_buf;
    }
    // A concurrent close took the last handle.
    if (__atomic_load_n(&obj->handle_count, __ATOMIC_ACQUIRE) == 0)
        return ERR_PTR<dma_buf_obj>(-ENOENT);
    dma_buf_obj* buf = obj->funcs && obj->funcs->export_buf ? obj->funcs->export_buf(obj, static_cast<s32>(flags))
                                                            : drm_gem_prime_export_default(obj, static_cast<s32>(flags));
    // Leaving before the store keeps error pointers out of obj->dma_buf, which later exports would
    // take a reference on.
    if (IS_ERR(buf))
        return buf;
    // The object keeps its own reference; the creation one serves the caller.
    obj->dma_buf = buf;
    dma_buf_take(buf);
    return buf;
}

// Stores each page of the walk; one more than max warns and gives -1.
template <typename Store>
int prime_walk_pages(sg_entry* first, u32 count, bool (*advance)(sg_page_cursor*), u32 max, Store store)
{
    sg_page_cursor c;
    sg_page_iter_begin(&c, first, count, 0);
    // The limit is tested before the store. With max 4, a fifth page gives -1 after slots 0 to 3
    // were written, while a walk of exactly 4 pages gives 0.
    for (u32 n = 0; advance(&c); n++) {
        if (WARN_ON(n >= max))
            return -1;
        store(n, &c);
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Per-file state.

void drm_prime_file_state_setup(drm_prime_file_state* state)
{
    mutex_setup(&state->lock, "&prime_fpriv->lock", nullptr);
    state->dmabufs = {};
    state->handles = {};
}

// Testing one tree is enough, since an entry is linked into both. A leftover entry is only
// reported: neither its memory nor its buffer reference is released here.
void drm_prime_file_state_teardown(drm_prime_file_state* state) { WARN_ON(!rb_tree_empty(&state->dmabufs)); }

// The caller holds the state's lock. The entry takes a buffer reference of its own, so the caller
// still has to drop the one it came with. On -ENOMEM neither the trees nor the reference count
// have changed.
int drm_prime_cache_add(drm_prime_file_state* state, dma_buf_obj* buf, u32 handle)
{
    auto* entry = static_cast<drm_prime_cache_entry*>(kmalloc(sizeof(drm_prime_cache_entry), ALLOC_KERNEL));
    if (!entry)
        return -ENOMEM;
    dma_buf_take(buf);
    entry->dma_buf = buf;
    entry->handle = handle;
    tree_insert<uptr>(&state->dmabufs, &entry->dmabuf_rb, reinterpret_cast<uptr>(buf), buffer_key);
    tree_insert<u32>(&state->handles, &entry->handle_rb, handle, handle_key);
    return 0;
}

void drm_prime_cache_remove_handle(drm_prime_file_state* state, u32 handle)
{
    // An empty cache has nothing of this handle: an entry for it could only
    // be added by a request that still names the handle being removed.
    if (!__atomic_load_n(&state->handles.node, __ATOMIC_ACQUIRE))
        return;
    // The lookup and both removals share one locked section, so no other caller can free the entry
    // in between.
    mutex_guard guard(&state->lock);
    drm_prime_cache_entry* entry = entry_by_handle(state, handle);
    if (!entry)
        return;
    // Both nodes are embedded in the entry, so both have to leave their trees before kfree; a node
    // left behind would send later lookups into freed memory.
    rb_remove_node(&entry->handle_rb, &state->handles);
    rb_remove_node(&entry->dmabuf_rb, &state->dmabufs);
    // Gives back the reference taken in drm_prime_cache_add.
    dma_buf_drop(entry->dma_buf);
    kfree(entry);
}

// ---------------------------------------------------------------------------
// Requests.

int drm_prime_handle_to_fd_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* args = static_cast<drm_prime_handle_args*>(data);
    if (!dev->driver->prime_handle_to_fd)
        return -ENOSYS;
    // Any bit outside the two accepted flags is refused before the driver's hook runs.
    if (args->flags & ~(DRM_PRIME_CLOEXEC | DRM_PRIME_RDWR))
        return -EINVAL;
    return dev->driver->prime_handle_to_fd(dev, file, args->handle, args->flags, &args->fd);
}

int drm_prime_fd_to_handle_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* args = static_cast<drm_prime_handle_args*>(data);
    if (!dev->driver->prime_fd_to_handle)
        return -ENOSYS;
    return dev->driver->prime_fd_to_handle(dev, file, args->fd, &args->handle);
}

// The state's lock is held for the whole call, so two exports of one handle cannot both miss the
// cache and add an entry each.
int drm_gem_prime_handle_to_descriptor(drm_dev* dev, drm_file_priv* file, u32 handle, u32 flags, s32* fd)
{
    drm_prime_file_state* state = &file->prime;
    mutex_guard prime(&state->lock);

    // The lookup gives a counted reference, which the code at out releases on success and failure
    // alike.
    drm_gem_obj* obj = drm_gem_handle_to_object(file, handle);
    if (!obj)
        return -ENOENT;

    int ret;
    dma_buf_obj* buf;
    if (drm_prime_cache_entry* entry = entry_by_handle(state, handle)) {
        buf = entry->dma_buf;
        // The entry's own reference belongs to the cache, so the descriptor needs another one.
        dma_buf_take(buf);
    } else {
        // Nested inside the state's lock. The import path takes the two locks in the same order,
        // and a path that reversed it could deadlock against these.
        zuv_mutex_acquire(&dev->object_name_lock);
        buf = prime_buffer_for(obj, flags);
        if (IS_ERR(buf)) {
            zuv_mutex_release(&dev->object_name_lock);
            ret = PTR_ERR(buf);
            goto out;
        }
        // Under the name lock, so that a racing handle deletion sees the entry.
        ret = drm_prime_cache_add(state, buf, handle);
        zuv_mutex_release(&dev->object_name_lock);
        if (ret)
            goto out_drop;
    }

    // The entry stays on failure; the handle's deletion removes it.
    ret = dma_buf_install_fd(buf, flags);
    // Only negative values are errors; zero is a valid descriptor.
    if (ret < 0)
        goto out_drop;
    *fd = ret;
    ret = 0;
    // Skips out_drop, because the new descriptor now carries the buffer reference.
    goto out;

out_drop:
    dma_buf_drop(buf);
out:
    drm_gem_object_unref(obj);
    return ret;
}

// The reference from dma_buf_from_fd covers the whole call and is dropped at both exits that
// follow the lookup. The cache entry and the object take their own, so they do not depend on it.
int drm_gem_prime_descriptor_to_handle(drm_dev* dev, drm_file_priv* file, s32 fd, u32* handle)
{
    dma_buf_obj* buf = dma_buf_from_fd(fd);
    if (IS_ERR(buf))
        return PTR_ERR(buf);

    drm_prime_file_state* state = &file->prime;
    zuv_mutex_acquire(&state->lock);
    int ret = 0;
    drm_gem_obj* obj;
    // A buffer this file already knows gives back its existing handle, so importing the same
    // descriptor twice does not create a second one.
    if (drm_prime_cache_entry* entry = entry_by_buffer(state, buf)) {
        *handle = entry->handle;
        goto out_unlock;
    }

    zuv_mutex_acquire(&dev->object_name_lock);
    obj = dev->driver->gem_prime_import ? dev->driver->gem_prime_import(dev, buf)
                                        : drm_gem_prime_import_default(dev, buf);
    if (IS_ERR(obj)) {
        zuv_mutex_release(&dev->object_name_lock);
        ret = PTR_ERR(obj);
        goto out_unlock;
    }
    // An object that already names a buffer has to name this one. A newly imported object records
    // it here with its own reference, so that a later export finds it.
    if (obj->dma_buf) {
        WARN_ON(obj->dma_buf != buf);
    } else {
        obj->dma_buf = buf;
        dma_buf_take(buf);
    }
    ret = drm_gem_handle_new_locked(file, obj, handle);
    // Dropped whether or not a handle was made: on success the handle keeps the object alive, on
    // failure nothing here needs it any more.
    drm_gem_object_unref(obj);
    if (ret)
        goto out_unlock;

    ret = drm_prime_cache_add(state, buf, *handle);
    // Released before a failed import removes its handle, because handle deletion leads to
    // drm_prime_cache_remove_handle, which may take this lock itself.
    zuv_mutex_release(&state->lock);
    if (ret)
        (void)drm_gem_handle_remove(file, *handle);
    dma_buf_drop(buf);
    return ret;

out_unlock:
    zuv_mutex_release(&state->lock);
    dma_buf_drop(buf);
    return ret;
}

// ---------------------------------------------------------------------------
// Export and import.

const dma_buf_funcs drm_gem_prime_dmabuf_funcs = {
    .cache_sgt_mapping = 1,
    .attach = drm_gem_dmabuf_attach,
    .detach = drm_gem_dmabuf_detach,
    .pin = nullptr,
    .unpin = nullptr,
    .map_dma_buf = drm_gem_dmabuf_map,
    .unmap_dma_buf = drm_gem_dmabuf_unmap,
    .release = drm_gem_dmabuf_final_release,
    .begin_cpu_access = nullptr,
    .end_cpu_access = nullptr,
    .mmap = drm_gem_dmabuf_user_map,
    .vmap = drm_gem_dmabuf_kernel_map,
    .vunmap = drm_gem_dmabuf_kernel_unmap,
};

// The buffer shares the object's size and reservation object and carries the object in priv, where
// the callbacks of the table find it through gem_of.
dma_buf_obj* drm_gem_prime_export_default(drm_gem_obj* obj, s32 flags)
{
    dma_buf_export_desc desc = {
        .exp_name = "zuv515",
        .owner = nullptr,
        .ops = &drm_gem_prime_dmabuf_funcs,
        .size = obj->size,
        .flags = static_cast<u32>(flags),
        .resv = obj->resv,
        .priv = obj,
    };
    return drm_gem_dmabuf_export_new(obj->dev, &desc);
}

// The buffer holds one reference on the device and one on the object, and
// drm_gem_dmabuf_final_release drops both. They are taken only once the buffer exists, so a failed
// export has nothing to undo. desc->priv must be a drm_gem_obj.
dma_buf_obj* drm_gem_dmabuf_export_new(drm_dev* dev, const dma_buf_export_desc* desc)
{
    dma_buf_obj* buf = dma_buf_export_new(desc);
    if (IS_ERR(buf))
        return buf;
    drm_device_ref(dev);
    drm_gem_object_ref(static_cast<drm_gem_obj*>(desc->priv));
    if (dev->anon_inode)
        buf->file->mapping = dev->anon_inode->mapping;
    return buf;
}

// On success the object owns the attachment, its mapping and a buffer reference until
// drm_prime_import_destroy. A failing step undoes the earlier ones in reverse order through the
// labels at the end.
drm_gem_obj* drm_gem_prime_import_for_device(drm_dev* dev, dma_buf_obj* buf, zuv_device* attach_dev)
{
    // priv is known to be a GEM object only when the ops table is this one, hence the comparison
    // before gem_of.
    if (buf->ops == &drm_gem_prime_dmabuf_funcs) {
        drm_gem_obj* obj = gem_of(buf);
        // Self-import: the same object, not a copy.
        if (obj->dev == dev) {
            // The caller drops one reference after making its handle, for a self-import as for a
            // new object, so one is taken here.
            drm_gem_object_ref(obj);
            return obj;
        }
    }
    if (!dev->driver->gem_prime_import_sg_table)
        return ERR_PTR<drm_gem_obj>(-EINVAL);

    dma_buf_attach_rec* attach = dma_buf_attachment_add(buf, attach_dev);
    if (IS_ERR(attach))
        return ERR_PTR<drm_gem_obj>(PTR_ERR(attach));
    // Keeps the buffer for as long as the attachment; the caller's own reference ends when
    // drm_gem_prime_descriptor_to_handle returns.
    dma_buf_take(buf);

    drm_gem_obj* obj;
    sg_list_table* sgt = dma_buf_attachment_map(attach, DMA_BUF_DIR_BIDIRECTIONAL);
    if (IS_ERR(sgt)) {
        obj = ERR_PTR<drm_gem_obj>(PTR_ERR(sgt));
        goto err_detach;
    }
    obj = dev->driver->gem_prime_import_sg_table(dev, attach, sgt);
    if (IS_ERR(obj))
        goto err_unmap;
    // A set import_attach makes prime_buffer_for hand out the foreign buffer again. The shared
    // resv lets both sides see the same fences.
    obj->import_attach = attach;
    obj->resv = buf->resv;
    return obj;

err_unmap:
    dma_buf_attachment_unmap(attach, sgt, DMA_BUF_DIR_BIDIRECTIONAL);
err_detach:
    dma_buf_attachment_remove(buf, attach);
    dma_buf_drop(buf);
    return obj;
}

drm_gem_obj* drm_gem_prime_import_default(drm_dev* dev, dma_buf_obj* buf)
{
    return drm_gem_prime_import_for_device(dev, buf, dev->dev);
}

void drm_prime_import_destroy(drm_gem_obj* obj, sg_list_table* sgt)
{
    dma_buf_attach_rec* attach = obj->import_attach;
    if (sgt)
        dma_buf_attachment_unmap(attach, sgt, DMA_BUF_DIR_BIDIRECTIONAL);
    // Read before the removal, because attach may no longer be used after it.
    dma_buf_obj* buf = attach->dmabuf;
    dma_buf_attachment_remove(buf, attach);
    dma_buf_drop(buf);
}

// The object stays pinned from attach to detach, and a failed pin fails the attachment.
int drm_gem_dmabuf_attach(dma_buf_obj* buf, dma_buf_attach_rec*) { return drm_gem_pin_object(gem_of(buf)); }

void drm_gem_dmabuf_detach(dma_buf_obj* buf, dma_buf_attach_rec*) { drm_gem_unpin_object(gem_of(buf)); }

// get_sg_table has to return a newly allocated table, since the failure path here and
// drm_gem_dmabuf_unmap both free its entries and then the table itself.
sg_list_table* drm_gem_dmabuf_map(dma_buf_attach_rec* attach, u32 dir)
{
    drm_gem_obj* obj = gem_of(attach->dmabuf);
    if (WARN_ON(dir == DMA_BUF_DIR_NONE))
        return ERR_PTR<sg_list_table>(-EINVAL);
    if (WARN_ON(!obj->funcs || !obj->funcs->get_sg_table))
        return ERR_PTR<sg_list_table>(-ENOSYS);
    sg_list_table* sgt = obj->funcs->get_sg_table(obj);
    if (IS_ERR(sgt))
        return sgt;
    int ret = dma_sg_table_map(attach->dev, sgt, static_cast<dma_data_direction>(dir), prime_dma_skip_cpu_sync);
    if (ret) {
        sg_table_free(sgt);
        kfree(sgt);
        return ERR_PTR<sg_list_table>(ret);
    }
    return sgt;
}

void drm_gem_dmabuf_unmap(dma_buf_attach_rec* attach, sg_list_table* sgt, u32 dir)
{
    if (!sgt)
        return;
    // Direction and attributes have to match those of the mapping call, and the entries must still
    // exist, so unmapping comes before the free.
    dma_sg_table_unmap_nop(attach->dev, sgt, static_cast<dma_data_direction>(dir), prime_dma_skip_cpu_sync);
    sg_table_free(sgt);
    kfree(sgt);
}

int drm_gem_dmabuf_kernel_map(dma_buf_obj* buf, drm_kernel_map* map)
{
    // The caller's record changes only on success.
    drm_kernel_map km = {};
    int ret = drm_gem_map_kernel(gem_of(buf), &km);
    if (!ret)
        *map = km;
    return ret;
}

void drm_gem_dmabuf_kernel_unmap(dma_buf_obj* buf, drm_kernel_map* map) { drm_gem_unmap_kernel(gem_of(buf), map); }

int drm_gem_dmabuf_user_map(dma_buf_obj* buf, zuv_vm_area* vma)
{
    drm_gem_obj* obj = gem_of(buf);
    if (!obj->dev->driver->gem_prime_mmap)
        return -ENOSYS;
    return obj->dev->driver->gem_prime_mmap(obj, vma);
}

void drm_gem_dmabuf_final_release(dma_buf_obj* buf)
{
    drm_gem_obj* obj = gem_of(buf);
    // Saved first, because dropping the object may free it. The device reference goes last so that
    // the device outlives the object's cleanup.
    drm_dev* dev = obj->dev;
    drm_gem_object_unref(obj);
    drm_device_unref(dev);
}

// ---------------------------------------------------------------------------
// Helpers.

int drm_gem_prime_user_map(drm_gem_obj* obj, zuv_vm_area* vma)
{
    // The caller counts pages from the start of the object, while device mappings use the node's
    // offset: with a node start of 256, page 2 becomes 258.
    vma->pgoff += static_cast<u32>(drm_vma_node_start(&obj->vma_node));

    if (obj->funcs && obj->funcs->mmap) {
        vma->ops = obj->funcs->vm_ops;
        // Taken before the hook runs. On success it stays with the mapping, on failure it is
        // dropped below.
        drm_gem_object_ref(obj);
        int ret = obj->funcs->mmap(obj, vma);
        if (ret) {
            drm_gem_object_unref(obj);
            return ret;
        }
        vma->private_data = obj;
        return 0;
    }

    // The device's own mmap, through a file that may map the object.
    auto* priv = static_cast<drm_file_priv*>(kzalloc(sizeof(drm_file_priv), ALLOC_KERNEL));
    auto* fil = static_cast<zuv_file*>(kzalloc(sizeof(zuv_file), ALLOC_KERNEL));
    int ret = -ENOMEM;
    // kfree accepts null, so one exit serves whichever allocation failed.
    if (!priv || !fil)
        goto out;
    priv->minor = obj->dev->primary;
    fil->private_data = priv;
    // Grants the temporary file access to the node for the driver's mmap. It is withdrawn whatever
    // mmap returned, since priv is freed right after.
    ret = drm_vma_node_grant_file(&obj->vma_node, priv);
    if (ret)
        goto out;
    ret = obj->dev->driver->fops && obj->dev->driver->fops->mmap ? obj->dev->driver->fops->mmap(fil, vma) : -ENODEV;
    drm_vma_node_withdraw_file(&obj->vma_node, priv);
out:
    kfree(priv);
    kfree(fil);
    return ret;
}

sg_list_table* drm_prime_pages_to_table(drm_dev* dev, page** pages, u32 count)
{
    auto* sgt = static_cast<sg_list_table*>(kzalloc(sizeof(sg_list_table), ALLOC_KERNEL));
    if (!sgt)
        return ERR_PTR<sg_list_table>(-ENOMEM);
    u32 max_seg = dev ? dma_max_segment_size(dev->dev) : 0;
    // Without a device, or with a device limit of zero, segments may grow to the largest u32.
    if (!max_seg)
        max_seg = 0xffffffff;
    // The size is computed in 64 bits: 1048576 pages of 4096 bytes make 4294967296, which no
    // longer fits in a u32.
    int ret = sg_table_from_pages(sgt, pages, count, 0, u64{count} * prime_page_size, max_seg, ALLOC_KERNEL);
    if (ret) {
        kfree(sgt);
        return ERR_PTR<sg_list_table>(ret);
    }
    return sgt;
}

// Measures the unbroken DMA range from the first entry. Entries at 0x1000 with length 0x2000 and
// at 0x3000 with length 0x1000 give 0x3000; had the second begun at 0x5000, the result would be
// 0x2000.
u32 drm_prime_contiguous_length(sg_list_table* sgt)
{
    u32 length = 0;
    sg_entry* e = sgt->first;
    if (!e || !sgt->mapped_count)
        return 0;
    dma_addr_t expected = e->dma_address;
    for (u32 i = 0; i < sgt->mapped_count && e; i++, e = sg_next_entry(e)) {
        if (!sg_dma_length(e) || e->dma_address != expected)
            break;
        expected += sg_dma_length(e);
        length += sg_dma_length(e);
    }
    return length;
}

int drm_prime_table_to_pages(sg_list_table* sgt, page** pages, u32 max)
{
    return prime_walk_pages(sgt->first, sgt->entry_count, sg_page_iter_advance, max,
                            [&](u32 n, const sg_page_cursor* c) { pages[n] = sg_page_iter_page(c); });
}

// Walks mapped_count entries where the page variant walks entry_count, because DMA mapping may
// merge entries and leave fewer of them.
int drm_prime_table_to_addresses(sg_list_table* sgt, u32* addrs, u32 max)
{
    return prime_walk_pages(sgt->first, sgt->mapped_count, sg_dma_page_iter_advance, max,
                            [&](u32 n, const sg_page_cursor* c) { addrs[n] = sg_page_iter_dma_address(c); });
}

}  // namespace vmod
