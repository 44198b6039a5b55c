// Shared buffers: export, attachments and their mappings, CPU access, the
// kernel and user mappings, and the buffer's file with its poll, requests
// and release.
#include <vantu/dma-buf.h>

#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/file_layer.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/shims.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

// The exported buffers, set up only once the file system is mounted.
struct dma_buf_list {
    list_head head;
    mutex lock;  // "&db_list.lock"
};

// Holds each buffer from its export until its file is closed; dma_buf_file_close unlinks it under
// the same lock.
dma_buf_list db_list;
// Null until dma_buf_subsystem_init succeeds; until then dma_buf_export_new answers -ENOSYS.
zuv_mount* dma_buf_mnt;
u64 dma_buf_inode_number;

const zuv_fs_type dma_buf_fs_type = {"dmabuf", nullptr};

// The table's address is also the mark of a buffer's file: is_dma_buf_file and dma_buf_from_fd
// compare against it before trusting private_data.
const zuv_file_ops dma_buf_fops = {
    .llseek = dma_buf_file_llseek,
    .poll = dma_buf_file_poll,
    .ioctl = dma_buf_file_ioctl,
    .mmap = dma_buf_file_mmap,
    .release = dma_buf_file_close,
    .show_fdinfo = dma_buf_file_fdinfo,
    .dentry_release = dma_buf_dentry_release,
    .read = nullptr,
};

constexpr u32 dma_buf_file_flag_mask = 0x803;  // access mode and non-blocking
constexpr u32 dma_buf_page_shift = 12;

// Testing pin alone is enough, because export_desc_bad refuses an exporter that has only one of
// pin and unpin.
bool buf_is_dynamic(const dma_buf_obj* buf) { return buf->ops->pin != nullptr; }
bool attach_is_dynamic(const dma_buf_attach_rec* attach) { return attach->importer_ops != nullptr; }

dma_buf_obj* buf_of_file(const zuv_file* file) { return static_cast<dma_buf_obj*>(file->private_data); }

// The reservation object that follows the record when the exporter gave
// none; the one spare byte otherwise keeps a foreign one from matching.
dma_resv_obj* embedded_resv(dma_buf_obj* buf) { return reinterpret_cast<dma_resv_obj*>(buf + 1); }

void resv_lock(dma_buf_obj* buf) { (void)ww_mutex_acquire(&buf->resv->lock, nullptr); }
void resv_unlock(dma_buf_obj* buf) { ww_mutex_release(&buf->resv->lock); }

bool export_desc_bad(const dma_buf_export_desc* desc)
{
    const dma_buf_funcs* ops = desc->ops;
    if (!desc->priv || !ops || !ops->map_dma_buf || !ops->unmap_dma_buf || !ops->release)
        return true;
    // Keeping a mapping and pinning exclude each other, so dma_buf_attachment_map stores a mapping
    // only for exporters without pin, and such a mapping never owes an unpin.
    if (ops->cache_sgt_mapping && (ops->pin || ops->unpin))
        return true;
    return (ops->pin == nullptr) != (ops->unpin == nullptr);
}

// Maps at once for a pairing of a dynamic and a static side, so that later
// maps need no reservation lock.
int attach_premap(dma_buf_obj* buf, dma_buf_attach_rec* attach)
{
    // The importer is static: the exporter is pinned for it directly.
    if (buf_is_dynamic(buf)) {
        // Held across both pin and map, and given up on each way out. When the exporter is static
        // and the importer dynamic, neither the lock nor a pin is taken.
        resv_lock(buf);
        int ret = buf->ops->pin(attach);
        if (ret) {
            resv_unlock(buf);
            return ret;
        }
    }
    sg_list_table* sgt = buf->ops->map_dma_buf(attach, DMA_BUF_DIR_BIDIRECTIONAL);
    if (!sgt)
        sgt = ERR_PTR<sg_list_table>(-ENOMEM);
    if (IS_ERR(sgt)) {
        if (buf_is_dynamic(buf)) {
            // Undoes the pin before the lock goes. attach->sgt is still null, so
            // dma_buf_attachment_remove will not unmap or unpin a second time.
            buf->ops->unpin(attach);
            resv_unlock(buf);
        }
        return PTR_ERR(sgt);
    }
    if (buf_is_dynamic(buf))
        resv_unlock(buf);
    // From now on dma_buf_attachment_map hands out this table, and the two-way direction lets it
    // serve every request. It is unmapped only when the attachment is removed.
    attach->sgt = sgt;
    attach->dir = DMA_BUF_DIR_BIDIRECTIONAL;
    return 0;
}

// Wakes the slot's pollers and disarms it, then drops the fence and the
// file reference the arming took.
void poll_slot_wake(dma_buf_poll_slot* slot, dma_fence_base* fence)
{
    dma_buf_obj* buf = slot->poll ? container_of(slot->poll, &dma_buf_obj::poll) : nullptr;
    {
        irq_lock_guard guard;
        // The armed event is passed as the wake key, so it must be read before the next line
        // clears it. Both happen in one section, so dma_buf_poll_arm_exclusive cannot slip in
        // between.
        wait_queue_wake_locked_key(slot->poll, TASK_NORMAL, reinterpret_cast<void*>(static_cast<uptr>(slot->active)));
        slot->active = 0;
    }
    dma_fence_drop(fence);
    // Comes last: this may be the final reference, and the slot is part of the buffer that goes
    // with the file. The slot is disarmed by then, as dma_buf_dentry_release demands.
    if (buf)
        zuv_files->file_put(buf->file);
}

// Attaches the slot to the first pending fence: true when one takes it
// (its signal wakes the pollers), false when none does.
bool poll_slot_attach(dma_buf_obj* buf, dma_buf_poll_slot* slot, bool shared_too)
{
    // Reads the fences without locking, so the caller must hold the reservation lock, as
    // dma_buf_file_poll does.
    dma_resv_obj* resv = buf->resv;
    if (shared_too && resv->shared) {
        dma_resv_fence_list* list = resv->shared;
        for (u32 i = 0; i < list->count; i++) {
            dma_fence_base* f = dma_fence_take(dma_resv_list_slots(list)[i]);
            // A zero result means the callback is in place, and the fence reference just taken is
            // kept for poll_slot_wake to drop. Otherwise the fence no longer needs waiting for and
            // the next is tried. With the first of three signalled and the second pending, the
            // callback lands on the second; a later poll looks at the rest.
            if (!dma_fence_attach_callback(f, &slot->cb, dma_buf_poll_wake))
                return true;
            dma_fence_drop(f);
        }
    }
    dma_fence_base* f = dma_fence_take(resv->exclusive);
    if (f && !dma_fence_attach_callback(f, &slot->cb, dma_buf_poll_wake))
        return true;
    dma_fence_drop(f);
    return false;
}

// One direction of a poll: the events still to answer at once.
u32 poll_one(dma_buf_obj* buf, dma_buf_poll_slot* slot, u32 event, u32 events, bool shared_too)
{
    if (!(events & event))
        return events;
    // The slot is already waiting on a fence from an earlier poll, so the event is not ready and
    // no second callback or file reference is needed.
    if (dma_buf_poll_arm_exclusive(slot, event))
        return events & ~event;
    // Taken before the callback is attached, because the fence may signal at once and
    // poll_slot_wake would then drop this reference. It also keeps the buffer alive while the slot
    // is armed.
    zuv_files->file_get(buf->file);
    if (poll_slot_attach(buf, slot, shared_too))
        return events & ~event;
    // Nothing stands in the way: answer now and disarm.
    poll_slot_wake(slot, nullptr);
    return events;
}

int buf_set_name(dma_buf_obj* buf, const char* user_name)
{
    // Copied before the lock is taken, since reading user memory may fault and sleep.
    char* name = strndup_from_user(user_name, dma_buf_name_len);
    if (IS_ERR(name))
        return PTR_ERR(name);
    resv_lock(buf);
    // The name can change only while nothing is attached. The attachment list changes under the
    // reservation lock, so the answer holds until the unlock.
    if (!list_empty(&buf->attachments)) {
        resv_unlock(buf);
        kfree(name);
        return -EBUSY;
    }
    char* old;
    {
        // dma_buf_file_fdinfo and dma_buf_dentry_name read the name with interrupts off and
        // without the reservation lock. Swapping the pointer the same way, and freeing the old
        // name only afterwards, keeps them off freed memory.
        irq_lock_guard guard;
        old = buf->name;
        buf->name = name;
    }
    resv_unlock(buf);
    kfree(old);
    return 0;
}

int buf_sync(dma_buf_obj* buf, unsigned long arg)
{
    u64 flags;
    if (copy_from_user_checked(&flags, reinterpret_cast<const void*>(arg), sizeof flags))
        return -EFAULT;
    if (flags & ~DMA_BUF_SYNC_VALID_FLAGS)
        return -EINVAL;
    u32 dir;
    // The direction is seen from the device: a CPU that reads takes data from it, one that writes
    // sends data to it. With neither bit set there is nothing to synchronise, so the call is
    // refused.
    switch (flags & (DMA_BUF_SYNC_READ | DMA_BUF_SYNC_WRITE)) {
    case DMA_BUF_SYNC_READ:
        dir = DMA_BUF_DIR_FROM_DEVICE;
        break;
    case DMA_BUF_SYNC_WRITE:
        dir = DMA_BUF_DIR_TO_DEVICE;
        break;
    case DMA_BUF_SYNC_READ | DMA_BUF_SYNC_WRITE:
        dir = DMA_BUF_DIR_BIDIRECTIONAL;
        break;
    default:
        return -EINVAL;
    }
    if (flags & DMA_BUF_SYNC_END)
        return dma_buf_end_cpu_access(buf, dir);
    return dma_buf_start_cpu_access(buf, dir);
}

}  // namespace

int dma_buf_subsystem_init()
{
    zuv_mount* mnt = zuv_files->mount(&dma_buf_fs_type);
    if (IS_ERR(mnt))
        return PTR_ERR(mnt);
    // Set only after a successful mount, so a failed start leaves it null and later exports are
    // refused.
    dma_buf_mnt = mnt;
    list_init(&db_list.head);
    mutex_setup(&db_list.lock, "&db_list.lock", nullptr);
    return 0;
}

// ---------------------------------------------------------------------------
// Exporter side.

dma_buf_obj* dma_buf_export_new(const dma_buf_export_desc* desc)
{
    if (WARN_ON(!desc || export_desc_bad(desc)))
        return ERR_PTR<dma_buf_obj>(-EINVAL);

    // Without a reservation object from the exporter, room for one follows the record in the same
    // block and is freed with it.
    usize alloc_size = sizeof(dma_buf_obj) + (desc->resv ? 1 : sizeof(dma_resv_obj));
    // Zeroed memory gives the rest its starting state: both poll slots disarmed, no name, no
    // kernel mapping.
    auto* buf = static_cast<dma_buf_obj*>(kzalloc(alloc_size, ALLOC_KERNEL));
    if (!buf)
        return ERR_PTR<dma_buf_obj>(-ENOMEM);

    buf->priv = desc->priv;
    buf->ops = desc->ops;
    buf->size = desc->size;
    buf->exp_name = desc->exp_name;
    buf->owner = desc->owner;
    wait_queue_head_setup(&buf->poll, "&dmabuf->poll", nullptr);
    buf->cb_in.poll = buf->cb_out.poll = &buf->poll;
    if (desc->resv) {
        buf->resv = desc->resv;
    } else {
        buf->resv = embedded_resv(buf);
        dma_resv_setup(buf->resv);
    }

    // Declared without initialisers because C++ does not let the gotos below jump past an
    // initialised variable.
    zuv_inode* inode;
    zuv_file* file;
    int ret;
    if (!dma_buf_mnt) {
        ret = -ENOSYS;
        goto err_free;
    }
    inode = zuv_inode_alloc(dma_buf_mnt->sb);
    if (IS_ERR(inode)) {
        ret = PTR_ERR(inode);
        goto err_free;
    }
    inode->size = desc->size;
    dma_buf_inode_number++;
    file = zuv_files->file_create(inode, "dmabuf", &dma_buf_fops, buf, desc->flags & dma_buf_file_flag_mask);
    if (IS_ERR(file)) {
        ret = PTR_ERR(file);
        goto err_free;
    }
    buf->file = file;

    mutex_setup(&buf->lock, "&dmabuf->lock", nullptr);
    list_init(&buf->attachments);
    {
        mutex_guard guard(&db_list.lock);
        list_add(&buf->list_node, &db_list.head);
    }
    return buf;

// The exporter's release is not called on this path, so desc->priv still belongs to the caller. A
// reservation object the exporter supplied is left alone.
err_free:
    if (buf->resv == embedded_resv(buf))
        dma_resv_teardown(buf->resv);
    kfree(buf);
    return ERR_PTR<dma_buf_obj>(ret);
}

// Takes no file reference of its own. A negative result means that no descriptor was installed.
int dma_buf_install_fd(dma_buf_obj* buf, u32 flags)
{
    if (!buf || !buf->file)
        return -EINVAL;
    int fd = zuv_files->fd_reserve(flags);
    if (fd < 0)
        return fd;
    zuv_files->fd_install(static_cast<u32>(fd), buf->file);
    return fd;
}

bool is_dma_buf_file(const zuv_file* file) { return file->ops == &dma_buf_fops; }

dma_buf_obj* dma_buf_from_fd(s32 fd)
{
    int err;
    zuv_file* file = zuv_fd_file_of_kind(fd, &dma_buf_fops, &err);
    return file ? buf_of_file(file) : ERR_PTR<dma_buf_obj>(err);
}

// The buffer has no count of its own: it lives as long as its file, and taking or dropping the
// buffer counts the file.
void dma_buf_take(dma_buf_obj* buf) { zuv_files->file_get(buf->file); }

void dma_buf_drop(dma_buf_obj* buf)
{
    if (WARN_ON(!buf || !buf->file))
        return;
    zuv_files->file_put(buf->file);
}

// Takes no lock. Attachments are added and removed under the reservation lock, so the caller must
// hold it during this walk. Static importers have no operations and are skipped; for dynamic ones
// move_notify is known to be set, as it was checked when they attached.
void dma_buf_notify_move(dma_buf_obj* buf)
{
    for (list_head* l = buf->attachments.next; l != &buf->attachments; l = l->next) {
        dma_buf_attach_rec* attach = list_entry(l, &dma_buf_attach_rec::node);
        if (attach->importer_ops)
            attach->importer_ops->move_notify(attach);
    }
}

// ---------------------------------------------------------------------------
// Importer side.

dma_buf_attach_rec* dma_buf_attachment_add_dynamic(dma_buf_obj* buf, zuv_device* dev,
                                                   const dma_buf_importer_funcs* importer_ops, void* importer_priv)
{
    if (WARN_ON(!buf || !dev))
        return ERR_PTR<dma_buf_attach_rec>(-EINVAL);
    if (WARN_ON(importer_ops && !importer_ops->move_notify))
        return ERR_PTR<dma_buf_attach_rec>(-EINVAL);

    auto* attach = static_cast<dma_buf_attach_rec*>(kzalloc(sizeof(dma_buf_attach_rec), ALLOC_KERNEL));
    if (!attach)
        return ERR_PTR<dma_buf_attach_rec>(-ENOMEM);
    attach->dev = dev;
    attach->dmabuf = buf;
    if (importer_ops)
        attach->peer2peer = importer_ops->allow_peer2peer;
    attach->importer_ops = importer_ops;
    attach->importer_priv = importer_priv;

    if (buf->ops->attach) {
        int ret = buf->ops->attach(buf, attach);
        // The exporter refused, so the attachment is freed without ever being listed and detach is
        // not called.
        if (ret) {
            kfree(attach);
            return ERR_PTR<dma_buf_attach_rec>(ret);
        }
    }
    resv_lock(buf);
    list_add(&attach->node, &buf->attachments);
    resv_unlock(buf);

    // Only mixed pairs are mapped here. When both sides are static or both dynamic, the mapping
    // waits for dma_buf_attachment_map.
    if (attach_is_dynamic(attach) != buf_is_dynamic(buf)) {
        int ret = attach_premap(buf, attach);
        if (ret) {
            // attach_premap has already undone its pin and left sgt null, so this only unlists the
            // attachment, calls detach and frees it.
            dma_buf_attachment_remove(buf, attach);
            return ERR_PTR<dma_buf_attach_rec>(ret);
        }
    }
    return attach;
}

dma_buf_attach_rec* dma_buf_attachment_add(dma_buf_obj* buf, zuv_device* dev)
{
    return dma_buf_attachment_add_dynamic(buf, dev, nullptr, nullptr);
}

void dma_buf_attachment_remove(dma_buf_obj* buf, dma_buf_attach_rec* attach)
{
    if (WARN_ON(!buf || !attach))
        return;
    // Set by attach_premap or by a caching exporter. Just the first can involve a dynamic
    // exporter, so the unpin here answers the pin taken there.
    if (attach->sgt) {
        if (buf_is_dynamic(buf))
            resv_lock(buf);
        buf->ops->unmap_dma_buf(attach, attach->sgt, attach->dir);
        if (buf_is_dynamic(buf)) {
            buf->ops->unpin(attach);
            resv_unlock(buf);
        }
    }
    resv_lock(buf);
    list_del(&attach->node);
    resv_unlock(buf);
    // Called after the attachment has left the list but before it is freed, so the exporter can
    // still use the record.
    if (buf->ops->detach)
        buf->ops->detach(buf, attach);
    kfree(attach);
}

int dma_buf_attachment_pin(dma_buf_attach_rec* attach)
{
    dma_buf_obj* buf = attach->dmabuf;
    WARN_ON(!attach_is_dynamic(attach));
    // A static exporter has nothing to pin and counts as success. A static importer causes a
    // warning, yet the call still goes through.
    return buf->ops->pin ? buf->ops->pin(attach) : 0;
}

void dma_buf_attachment_unpin(dma_buf_attach_rec* attach)
{
    dma_buf_obj* buf = attach->dmabuf;
    WARN_ON(!attach_is_dynamic(attach));
    if (buf->ops->unpin)
        buf->ops->unpin(attach);
}

// Hands out the kept mapping if there is one, otherwise makes a new one. A dynamic exporter stays
// pinned from here until dma_buf_attachment_unmap, so each new mapping needs its unmap. No
// reservation lock is taken here, while attach_premap holds it around the same calls.
sg_list_table* dma_buf_attachment_map(dma_buf_attach_rec* attach, u32 dir)
{
    if (WARN_ON(!attach || !attach->dmabuf))
        return ERR_PTR<sg_list_table>(-EINVAL);
    if (attach->sgt) {
        // A kept mapping serves any direction when made both ways.
        if (attach->dir != dir && attach->dir != DMA_BUF_DIR_BIDIRECTIONAL)
            return ERR_PTR<sg_list_table>(-EBUSY);
        // A table kept for one direction serves only that one: made to the device, it answers a
        // request from the device with -EBUSY.
        return attach->sgt;
    }
    dma_buf_obj* buf = attach->dmabuf;
    if (buf_is_dynamic(buf)) {
        int ret = buf->ops->pin(attach);
        if (ret)
            return ERR_PTR<sg_list_table>(ret);
    }
    sg_list_table* sgt = buf->ops->map_dma_buf(attach, dir);
    if (!sgt)
        sgt = ERR_PTR<sg_list_table>(-ENOMEM);
    if (IS_ERR(sgt)) {
        if (buf_is_dynamic(buf))
            buf->ops->unpin(attach);
        return sgt;
    }
    // Once stored, the table is returned by later calls and ignored by dma_buf_attachment_unmap,
    // so it lives as long as the attachment.
    if (buf->ops->cache_sgt_mapping) {
        attach->sgt = sgt;
        attach->dir = dir;
    }
    return sgt;
}

void dma_buf_attachment_unmap(dma_buf_attach_rec* attach, sg_list_table* sgt, u32 dir)
{
    if (WARN_ON(!attach || !attach->dmabuf || !sgt))
        return;
    // The kept mapping goes at detach.
    if (attach->sgt == sgt)
        return;
    dma_buf_obj* buf = attach->dmabuf;
    buf->ops->unmap_dma_buf(attach, sgt, dir);
    // Answers the pin that dma_buf_attachment_map took for this mapping.
    if (buf_is_dynamic(buf))
        dma_buf_attachment_unpin(attach);
}

int dma_buf_start_cpu_access(dma_buf_obj* buf, u32 dir)
{
    if (WARN_ON(!buf))
        return -EINVAL;
    // The exporter prepares first, then the fences are waited for; if it fails, there is no
    // waiting.
    if (buf->ops->begin_cpu_access) {
        int ret = buf->ops->begin_cpu_access(buf, dir);
        if (ret)
            return ret;
    }
    // The CPU writes: every reader must be done too.
    bool all = dir == DMA_BUF_DIR_BIDIRECTIONAL || dir == DMA_BUF_DIR_TO_DEVICE;
    // For a CPU that only reads, all is false and the shared fences are not waited for. A positive
    // result is time left over and becomes 0; a negative one is passed on as the error.
    s32 ret = dma_resv_wait_jiffies(buf->resv, all, true, fence_wait_no_limit);
    return ret < 0 ? ret : 0;
}

int dma_buf_end_cpu_access(dma_buf_obj* buf, u32 dir)
{
    if (WARN_ON(!buf))
        return -EINVAL;
    return buf->ops->end_cpu_access ? buf->ops->end_cpu_access(buf, dir) : 0;
}

int dma_buf_map_user(dma_buf_obj* buf, zuv_vm_area* vma, u32 pgoff)
{
    if (WARN_ON(!buf || !vma))
        return -EINVAL;
    if (!buf->ops->mmap)
        return -EINVAL;
    u32 last;
    // last is the page just past the mapping. The sum is checked for wrapping, or a huge pgoff
    // could come out small and pass the size test.
    if (__builtin_add_overflow(pgoff, vma_pages(vma), &last))
        return -EOVERFLOW;
    // A 16384-byte buffer has 4 pages: pgoff 2 with 2 pages gives 4 and is allowed, with 3 pages
    // it gives 5 and is refused. A part page at the end is cut off by the shift and cannot be
    // mapped.
    if (last > buf->size >> dma_buf_page_shift)
        return -EINVAL;
    // The area may come from another driver's file, so it is pointed at the buffer's own file and
    // offset before the exporter sees it.
    vma->file = buf->file;
    vma->pgoff = pgoff;
    return buf->ops->mmap(buf, vma);
}

int dma_buf_kernel_map(dma_buf_obj* buf, drm_kernel_map* map)
{
    // Cleared first, so that on each failure the caller holds a null mapping and not leftover
    // values.
    dma_buf_vaddr_clear(map);
    if (WARN_ON(!buf))
        return -EINVAL;
    if (!buf->ops->vmap)
        return -EINVAL;

    mutex_guard guard(&buf->lock);
    // All users share one kernel mapping: the first caller creates it, later ones get a copy and
    // raise the count. The count is nonzero exactly while vmap_ptr is set, and both BUG_ONs check
    // that.
    if (buf->vmapping_counter) {
        BUG_ON(dma_buf_vaddr_is_null(&buf->vmap_ptr));
        buf->vmapping_counter++;
        *map = buf->vmap_ptr;
        return 0;
    }
    BUG_ON(!dma_buf_vaddr_is_null(&buf->vmap_ptr));
    // The exporter fills a local, so a failed vmap leaves vmap_ptr null and the next caller can
    // try again.
    drm_kernel_map ptr = {};
    int ret = buf->ops->vmap(buf, &ptr);
    if (WARN_ON_ONCE(ret))
        return ret;
    buf->vmap_ptr = ptr;
    buf->vmapping_counter = 1;
    *map = ptr;
    return 0;
}

void dma_buf_kernel_unmap(dma_buf_obj* buf, drm_kernel_map* map)
{
    if (WARN_ON(!buf))
        return;
    BUG_ON(dma_buf_vaddr_is_null(&buf->vmap_ptr));
    BUG_ON(buf->vmapping_counter == 0);
    // The caller must hand back the mapping it got from dma_buf_kernel_map, one unmap for each
    // successful map.
    BUG_ON(!dma_buf_vaddr_equal(&buf->vmap_ptr, map));

    mutex_guard guard(&buf->lock);
    // Only the last user tears the mapping down. Clearing vmap_ptr with the count at zero lets the
    // next dma_buf_kernel_map start afresh.
    if (--buf->vmapping_counter == 0) {
        if (buf->ops->vunmap)
            buf->ops->vunmap(buf, map);
        dma_buf_vaddr_clear(&buf->vmap_ptr);
    }
}

// ---------------------------------------------------------------------------
// The buffer's file.

s64 dma_buf_file_llseek(zuv_file* file, s64 offset, int whence)
{
    if (!is_dma_buf_file(file))
        return -EBADF;
    // Seeking only serves to ask for the size: offset 0 from the end returns it, offset 0 from the
    // start returns 0, and no file position is changed.
    if (offset != 0)
        return -EINVAL;
    if (whence == 2)
        return buf_of_file(file)->size;
    if (whence == 0)
        return 0;
    return -EINVAL;
}

int dma_buf_file_mmap(zuv_file* file, zuv_vm_area* vma)
{
    if (!is_dma_buf_file(file))
        return -EINVAL;
    dma_buf_obj* buf = buf_of_file(file);
    if (!buf->ops->mmap)
        return -EINVAL;
    u32 last;
    // The same bounds as in dma_buf_map_user, but a wrapping sum also gives -EINVAL here. The area
    // already belongs to this file, so its file and offset are left alone.
    if (__builtin_add_overflow(vma->pgoff, vma_pages(vma), &last) || last > buf->size >> dma_buf_page_shift)
        return -EINVAL;
    return buf->ops->mmap(buf, vma);
}

void dma_buf_file_fdinfo(seq_file* m, zuv_file* file)
{
    dma_buf_obj* buf = buf_of_file(file);
    seq_print_nop(m, "size:\t%zu\n", static_cast<usize>(buf->size));
    seq_print_nop(m, "count:\t%ld\n", static_cast<long>(file->count - 1));
    seq_print_nop(m, "exp_name:\t%s\n", buf->exp_name);
    // Keeps buf_set_name from swapping and freeing the name while it is printed.
    irq_lock_guard guard;
    if (buf->name)
        seq_print_nop(m, "name:\t%s\n", buf->name);
}

int dma_buf_file_close(zuv_inode*, zuv_file* file)
{
    if (!is_dma_buf_file(file))
        return -EINVAL;
    dma_buf_obj* buf = buf_of_file(file);
    // Closing only takes the buffer off the list of exports; the memory goes later, in
    // dma_buf_dentry_release.
    mutex_guard guard(&db_list.lock);
    list_del(&buf->list_node);
    return 0;
}

void dma_buf_dentry_release(zuv_file* file)
{
    dma_buf_obj* buf = buf_of_file(file);
    if (!buf)
        return;
    BUG_ON(buf->vmapping_counter);
    // An armed slot holds a file reference, so reaching this point with one still active means the
    // counting went wrong.
    BUG_ON(buf->cb_in.active || buf->cb_out.active);

    // The exporter goes first, while the buffer is still whole. Only an embedded reservation
    // object is torn down after it; one that the exporter supplied is not touched.
    buf->ops->release(buf);
    if (buf->resv == embedded_resv(buf))
        dma_resv_teardown(buf->resv);
    WARN_ON(!list_empty(&buf->attachments));
    kfree(buf->name);
    kfree(buf);
}

char* dma_buf_dentry_name(const char* dentry_name, dma_buf_obj* buf, char* out, int len)
{
    // The name is copied to the stack so that the formatting runs with interrupts on again. An
    // unnamed buffer leaves it empty: a dentry name of "dmabuf" gives "/dmabuf:".
    char name[dma_buf_name_len] = "";
    {
        irq_lock_guard guard;
        if (buf && buf->name)
            string_copy_bounded(name, buf->name, sizeof name);
    }
    str_printf(out, static_cast<usize>(len), "/%s:%s", dentry_name, name);
    return out;
}

// Called when the fence signals. The callback sits inside its slot, so the slot, and through it
// the buffer, is found without further lookup.
void dma_buf_poll_wake(dma_fence_base* fence, dma_fence_callback* cb)
{
    poll_slot_wake(container_of(cb, &dma_buf_poll_slot::cb), fence);
}

// Tests and sets the slot in one section, so only one poll can arm it. Returns true when it was
// already armed, false when this call armed it.
bool dma_buf_poll_arm_exclusive(dma_buf_poll_slot* slot, u32 events)
{
    irq_lock_guard guard;
    if (slot->active)
        return true;
    slot->active = events;
    return false;
}

u32 dma_buf_file_poll(zuv_file* file, zuv_poll_table* table)
{
    dma_buf_obj* buf = buf_of_file(file);
    if (!buf || !buf->resv)
        return DMA_BUF_POLLERR;
    // Queued before the fences are looked at, so a signal arriving in between still wakes this
    // caller.
    if (table && table->queue)
        table->queue(file, &buf->poll, table);
    // Without a table the caller just asks for the current state, and both directions are checked.
    u32 events = (table ? table->key : ~0u) & (DMA_BUF_POLLIN | DMA_BUF_POLLOUT);
    if (!events)
        return 0;

    resv_lock(buf);
    // Writing has to wait for the shared fences and the exclusive one, reading for the exclusive
    // one alone. With only a shared fence pending and both events asked for, POLLOUT is removed
    // and POLLIN is answered at once.
    events = poll_one(buf, &buf->cb_out, DMA_BUF_POLLOUT, events, true);
    events = poll_one(buf, &buf->cb_in, DMA_BUF_POLLIN, events, false);
    resv_unlock(buf);
    return events;
}

long dma_buf_file_ioctl(zuv_file* file, u32 cmd, unsigned long arg)
{
    dma_buf_obj* buf = buf_of_file(file);
    switch (cmd) {
    case DMA_BUF_IOCTL_SYNC:
        return buf_sync(buf, arg);
    case DMA_BUF_SET_NAME_A:
    case DMA_BUF_SET_NAME_B:
        return buf_set_name(buf, reinterpret_cast<const char*>(arg));
    default:
        return -ENOTTY;
    }
}

}  // namespace vmod
