// Client files of a DRM device: creation and destruction, the open and
// release of the device's file operations, and the event queue.
#include <drm/drm_file.h>

#include <drm/drm_auth.h>
#include <drm/drm_client.h>
#include <drm/drm_drv.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_gem.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_print.h>
#include <drm/drm_syncobj.h>
#include <vantu/device.h>
#include <vantu/dma-fence.h>
#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/uaccess.h>
#include <vantu/wait.h>

namespace vmod {

namespace {

// Manages the clients of a DRM device from open to release, and the queue of events each client
// reads. Opening allocates a drm_file_priv, hangs it on the file and adds it to the device's list;
// release undoes this and runs the last-close work when the open count reaches zero. An event is
// reserved against the file's space budget, waits on the pending list, moves to the event list on
// delivery and is freed once read. The interrupt-off section guards both lists and the budget,
// while event_read_lock keeps readers apart.
constexpr const char* file_warn_label = "drm_file";
constexpr int warn_line_events_left = 293;
// A length the copy to the caller cannot take: the size check of user copies.
constexpr const char* file_copy_warn_label = "thread_info";
constexpr int file_line_copy_size = 230;

// The old 16-bit device number: major * 256 + minor.
unsigned long old_device_number(const drm_minor* minor)
{
    // Major 226 and minor 1 give 226 * 256 + 1 = 57857.
    u32 devt = minor->kdev->devt;
    return (dev_major_of(devt) << 8 | dev_minor_of(devt)) & 0xffff;
}

void wake_readers(drm_file_priv* file)
{
    // The readable mask goes along as the wake-up key, so that waiters can tell which condition
    // has come true.
    wait_queue_wake(&file->event_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void*>(uptr{drm_poll_readable}));
}

int drm_open_helper(zuv_file* filp, drm_minor* minor)
{
    drm_dev* dev = minor->dev;
    if (filp->flags & file_flag_exclusive)
        return -EBUSY;
    if (dev->switch_power_state != DRM_SWITCH_POWER_ON && dev->switch_power_state != DRM_SWITCH_POWER_DYNAMIC_OFF)
        return -EINVAL;

    zuv_task* task = zuv_current_task();
    drm_device_debug(dev, DRM_DBG_CAT_CORE, "comm=\"%s\", pid=%d, minor=%d\n", task->comm, zuv_task_pid_nr(task),
                     minor->index);
    drm_file_priv* file = drm_file_alloc(minor);
    if (IS_ERR(file))
        return static_cast<int>(PTR_ERR(file));
    if (minor->type == DRM_MINOR_PRIMARY) {
        int err = drm_master_on_open(file);
        if (err) {
            // The file is not on the device's list yet, so it is destroyed directly and not
            // through drm_file_close_and_destroy.
            drm_file_destroy(file);
            return err;
        }
    }

    filp->mode |= file_mode_unsigned_offset;
    filp->private_data = file;
    file->filp = filp;
    // Adding to the list is the last step, so whoever walks it under this mutex finds only files
    // that are fully set up.
    mutex_guard lock(&dev->filelist_mutex);
    list_add(&file->lhead, &dev->filelist);
    return 0;
}

// Inside the event section: the first queued event, taken off the queue
// with its space given back.
drm_pending_evt* take_first_event(drm_file_priv* file)
{
    irq_lock_guard irq;
    drm_pending_evt* e = list_first_entry_or_null(&file->event_list, &drm_pending_evt::link);
    if (e) {
        file->event_space += static_cast<s32>(e->event->length);
        list_del(&e->link);
    }
    return e;
}

// Undoes take_first_event: the event returns to the head, so order is kept as long as the caller
// holds event_read_lock. The wake-up is for waiters that found the queue empty while the event was
// off it.
void put_event_back(drm_file_priv* file, drm_pending_evt* e)
{
    {
        irq_lock_guard irq;
        list_add(&e->link, &file->event_list);
        file->event_space -= static_cast<s32>(e->event->length);
    }
    wake_readers(file);
}

}  // namespace

// ---------------------------------------------------------------------------
// File life.

drm_file_priv* drm_file_alloc(drm_minor* minor)
{
    drm_dev* dev = minor->dev;
    auto* file = static_cast<drm_file_priv*>(kzalloc(sizeof(drm_file_priv), ALLOC_KERNEL));
    if (!file)
        return ERR_PTR<drm_file_priv>(-ENOMEM);

    file->pid = zuv_current_task();
    file->authenticated = 1;
    file->minor = minor;
    // Linked to itself, the node can be unlinked harmlessly even if the file never joined the
    // device's list.
    list_init(&file->lhead);
    list_init(&file->fbs);
    mutex_setup(&file->fbs_lock, "&file->fbs_lock", nullptr);
    list_init(&file->blobs);
    list_init(&file->pending_event_list);
    list_init(&file->event_list);
    wait_queue_head_setup(&file->event_wait, "&file->event_wait", nullptr);
    file->event_space = drm_event_budget;
    mutex_setup(&file->event_read_lock, "&file->event_read_lock", nullptr);

    if (drm_core_check_feature(dev, DRIVER_GEM))
        drm_gem_file_handles_init(dev, file);
    if (drm_core_check_feature(dev, DRIVER_SYNCOBJ))
        drm_syncobj_table_setup(file);
    drm_prime_file_state_setup(&file->prime);

    if (dev->driver->open) {
        int err = dev->driver->open(dev, file);
        // Only negative results count as failure. The undo runs in reverse order of set-up and
        // repeats the same feature checks, so only tables that were made are torn down.
        if (err < 0) {
            drm_prime_file_state_teardown(&file->prime);
            if (drm_core_check_feature(dev, DRIVER_SYNCOBJ))
                drm_syncobj_table_teardown(file);
            if (drm_core_check_feature(dev, DRIVER_GEM))
                drm_gem_file_handles_release(dev, file);
            pid_release_noop(file->pid);
            kfree(file);
            return ERR_PTR<drm_file_priv>(err);
        }
    }
    return file;
}

void drm_file_destroy(drm_file_priv* file)
{
    // Null is accepted and ignored.
    if (!file)
        return;
    drm_dev* dev = file->minor->dev;
    zuv_task* task = zuv_current_task();
    drm_device_debug(dev, DRM_DBG_CAT_CORE, "comm=\"%s\", pid=%d, dev=0x%lx, open_count=%d\n", task->comm,
                     zuv_task_pid_nr(task), old_device_number(file->minor), dev->open_count);

    // Pending events stay with their users, who complete them later; what
    // was delivered and never read goes.
    {
        irq_lock_guard irq;
        list_head *pos, *n;
        list_for_each_safe(pos, n, &file->pending_event_list)
        {
            drm_pending_evt* e = list_entry(pos, &drm_pending_evt::pending_link);
            list_del(&e->pending_link);
            // Clearing the owner tells later delivery or cancellation that the file is gone, so
            // both free the event without touching the file's lists or budget.
            e->file = nullptr;
        }
        list_for_each_safe(pos, n, &file->event_list)
        {
            drm_pending_evt* e = list_entry(pos, &drm_pending_evt::link);
            list_del(&e->link);
            kfree(e);
        }
    }

    if (drm_core_check_feature(dev, DRIVER_MODESET)) {
        drm_framebuffer_release_file(file);
        drm_property_blobs_drop_for_file(dev, file);
    }
    if (drm_core_check_feature(dev, DRIVER_SYNCOBJ))
        drm_syncobj_table_teardown(file);
    if (drm_core_check_feature(dev, DRIVER_GEM))
        drm_gem_file_handles_release(dev, file);
    if (file->minor->type == DRM_MINOR_PRIMARY)
        drm_master_on_destroy(file);
    // The driver's hook runs while the file is still allocated, but after its framebuffers, sync
    // objects and buffer handles have been released.
    if (dev->driver->postclose)
        dev->driver->postclose(dev, file);
    drm_prime_file_state_teardown(&file->prime);
    // The list was emptied above and pending events no longer point here, so an entry now means
    // something was queued during teardown.
    if (!list_empty(&file->event_list))
        zuv_warn(file_warn_label, warn_line_events_left, taint_warn, nullptr);
    pid_release_noop(file->pid);
    kfree(file);
}

// Takes the file off the device's list first, so that a walk under filelist_mutex cannot meet one
// that is being destroyed.
void drm_file_close_and_destroy(drm_file_priv* file)
{
    drm_dev* dev = file->minor->dev;
    {
        mutex_guard lock(&dev->filelist_mutex);
        list_del(&file->lhead);
    }
    drm_file_destroy(file);
}

// The minor reference taken here is kept on success and dropped by the release function; only the
// failure path puts it back itself.
int drm_open_file(zuv_inode* inode, zuv_file* filp)
{
    drm_minor* minor = drm_minor_acquire_by_id(dev_minor_of(inode->rdev));
    if (IS_ERR(minor))
        return static_cast<int>(PTR_ERR(minor));
    drm_dev* dev = minor->dev;

    bool locked = drm_dev_needs_global_lock(dev);
    if (locked)
        zuv_mutex_acquire(&drm_core_global_mutex);
    {
        irq_lock_guard irq;
        dev->open_count++;
    }
    // Files opened here all share the mapping of the device's anonymous inode, so the device's
    // user mappings can be found in one place.
    filp->mapping = dev->anon_inode->mapping;

    int err = drm_open_helper(filp, minor);
    if (err) {
        {
            irq_lock_guard irq;
            dev->open_count--;
        }
        if (locked)
            zuv_mutex_release(&drm_core_global_mutex);
        drm_minor_dev_put(minor);
        return err;
    }
    if (locked)
        zuv_mutex_release(&drm_core_global_mutex);
    return 0;
}

int drm_release_file(zuv_inode*, zuv_file* filp)
{
    auto* file = static_cast<drm_file_priv*>(filp->private_data);
    // The minor and device are read before the file is destroyed, since its memory is freed by
    // then; the minor reference keeps them usable until the put at the end.
    drm_minor* minor = file->minor;
    drm_dev* dev = minor->dev;
    drm_file_close_and_destroy(file);
    // The global mutex is taken only when this drop brings the count to zero, and it then covers
    // the last-close work.
    if (mutex_lock_if_dec_zero(&dev->open_count, &drm_core_global_mutex)) {
        drm_dev_run_lastclose(dev);
        zuv_mutex_release(&drm_core_global_mutex);
    }
    drm_minor_dev_put(minor);
    return 0;
}

// Unlike drm_release_file, this takes the global mutex, where the device needs it, around the
// whole close and not just the last-close work.
int drm_release_file_locked(zuv_inode*, zuv_file* filp)
{
    auto* file = static_cast<drm_file_priv*>(filp->private_data);
    drm_minor* minor = file->minor;
    drm_dev* dev = minor->dev;
    bool locked = drm_dev_needs_global_lock(dev);
    if (locked)
        zuv_mutex_acquire(&drm_core_global_mutex);
    drm_device_debug(dev, DRM_DBG_CAT_CORE, "open_count = %d\n", dev->open_count);
    drm_file_close_and_destroy(file);
    bool last;
    {
        irq_lock_guard irq;
        // The result is taken in the same section as the decrement, so only the closer that
        // reaches zero runs the last-close work.
        last = --dev->open_count == 0;
    }
    if (last)
        drm_dev_run_lastclose(dev);
    if (locked)
        zuv_mutex_release(&drm_core_global_mutex);
    drm_minor_dev_put(minor);
    return 0;
}

void drm_dev_run_lastclose(drm_dev* dev)
{
    drm_device_debug(dev, DRM_DBG_CAT_CORE, "\n");
    if (dev->driver->lastclose)
        dev->driver->lastclose(dev);
    drm_device_debug(dev, DRM_DBG_CAT_CORE, "driver lastclose completed\n");
    drm_kms_clients_restore(dev);
}

zuv_file* drm_file_open_anon(drm_minor* minor, u32 flags)
{
    drm_file_priv* file = drm_file_alloc(minor);
    if (IS_ERR(file))
        return ERR_PTR<zuv_file>(PTR_ERR(file));
    zuv_file* filp = anon_file_create_stub("drm", minor->dev->driver->fops, file, flags);
    if (IS_ERR(filp)) {
        // No file exists to own the client data, so it is destroyed here; on success it belongs to
        // filp.
        drm_file_destroy(file);
        return filp;
    }
    file->filp = filp;
    return filp;
}

// ---------------------------------------------------------------------------
// Events.

int drm_event_reserve_locked(drm_dev*, drm_file_priv* file, drm_pending_evt* p, drm_event_header* e)
{
    // The budget can go below zero: with no space left, a reader takes a 32-byte event, another
    // 32-byte reservation uses the freed space, and putting the first event back leaves -32. The
    // sign is tested first because as unsigned that would look like a huge amount of space.
    if (file->event_space < 0 || static_cast<u32>(file->event_space) < e->length)
        return -ENOMEM;
    // The space stays charged through delivery until the event is read or cancelled. With 64 bytes
    // left, a 32-byte event leaves 32, and a 40-byte one is then refused.
    file->event_space -= static_cast<s32>(e->length);
    p->event = e;
    list_add(&p->pending_link, &file->pending_event_list);
    p->file = file;
    return 0;
}

int drm_event_reserve(drm_dev* dev, drm_file_priv* file, drm_pending_evt* p, drm_event_header* e)
{
    irq_lock_guard irq;
    return drm_event_reserve_locked(dev, file, p, e);
}

// For an event that was reserved but will not be delivered. Space is given back only while the
// owner still exists, and the event itself is freed in either case.
void drm_event_cancel_and_free(drm_dev*, drm_pending_evt* p)
{
    {
        irq_lock_guard irq;
        if (p->file) {
            p->file->event_space += static_cast<s32>(p->event->length);
            list_del(&p->pending_link);
        }
    }
    if (p->fence)
        dma_fence_drop(p->fence);
    kfree(p);
}

// Must run inside the interrupt-off section, which drm_event_deliver enters itself and
// drm_event_deliver_locked expects from its caller. A timestamp of 0 means none was given.
void drm_event_deliver_at(drm_dev*, drm_pending_evt* p, ktime_t timestamp)
{
    // Completion and fence are signalled before the owner is checked, so their waiters are
    // released even if the file has closed.
    if (p->done) {
        completion_signal_all(p->done);
        if (p->completion_release)
            p->completion_release(p->done);
        p->done = nullptr;
    }
    if (p->fence) {
        if (timestamp)
            dma_fence_mark_signaled_at(p->fence, timestamp);
        else
            dma_fence_mark_signaled(p->fence);
        dma_fence_drop(p->fence);
        // The reference must be gone before queueing, because drm_event_read frees the event
        // without looking at its fence.
        p->fence = nullptr;
    }
    drm_file_priv* file = p->file;
    if (!file) {
        kfree(p);
        return;
    }
    list_del(&p->pending_link);
    // Delivered events go to the tail and are read from the head, so they arrive in order of
    // delivery.
    list_add_tail(&p->link, &file->event_list);
    wake_readers(file);
}

void drm_event_deliver_locked(drm_dev* dev, drm_pending_evt* p) { drm_event_deliver_at(dev, p, 0); }

void drm_event_deliver(drm_dev* dev, drm_pending_evt* p)
{
    irq_lock_guard irq;
    drm_event_deliver_at(dev, p, 0);
}

// Copies as many whole events as fit and returns the number of bytes. It sleeps only when nothing
// has been copied and the file is not in non-blocking mode.
s32 drm_event_read(zuv_file* filp, char* user_buf, usize count, s64*)
{
    static bool warned_length;
    auto* file = static_cast<drm_file_priv*>(filp->private_data);
    int err = zuv_mutex_acquire_intr(&file->event_read_lock);
    if (err)
        return err;

    usize copied = 0;
    s32 ret = 0;
    for (;;) {
        drm_pending_evt* e = take_first_event(file);
        if (!e) {
            if (copied)
                break;
            if (filp->flags & file_flag_nonblock) {
                ret = -EAGAIN;
                break;
            }
            // The lock is dropped before sleeping so that other readers are not held up. One of
            // them may take the new event first, hence the fresh attempt after locking again.
            zuv_mutex_release(&file->event_read_lock);
            err = wait_event_interruptible(&file->event_wait, [file] { return !list_empty(&file->event_list); });
            // The lock is not held and nothing has been copied here, so a plain return loses no
            // event.
            if (err)
                return err;
            err = zuv_mutex_acquire_intr(&file->event_read_lock);
            if (err)
                return err;
            continue;
        }

        // A read never splits an event: one that does not fit waits whole.
        u32 length = e->event->length;
        // With a count of 50 and two 32-byte events, the first is copied, 18 bytes remain, and the
        // second goes back, so the read returns 32. Since copied never exceeds count, the
        // subtraction cannot wrap.
        if (length > count - copied) {
            put_event_back(file, e);
            break;
        }
        // Lengths the host would take as negative, and buffers the caller
        // cannot take, leave the event queued.
        if (static_cast<s32>(length) < 0 || copy_to_user_checked(user_buf + copied, e->event, length)) {
            if (static_cast<s32>(length) < 0)
                zuv_warn_once(&warned_length, file_copy_warn_label, file_line_copy_size);
            put_event_back(file, e);
            // After a partial success the bytes already copied are reported instead, and the
            // failing event stays first for the next read.
            if (!copied)
                ret = -EFAULT;
            break;
        }
        kfree(e);
        copied += length;
    }
    zuv_mutex_release(&file->event_read_lock);
    return ret ? ret : static_cast<s32>(copied);
}

u32 drm_event_poll(zuv_file* filp, zuv_poll_table* table)
{
    auto* file = static_cast<drm_file_priv*>(filp->private_data);
    // Registering on the wait queue before looking at the list means an event that arrives in
    // between still wakes the poller.
    if (table && table->queue)
        table->queue(filp, &file->event_wait, table);
    return list_empty(&file->event_list) ? 0 : drm_poll_readable;
}

// The core's file operations. The driver's mmap joins them with its own
// code.
const drm_file_ops drm_core_file_ops = {drm_event_read, drm_event_poll, drm_ioctl_dispatch, nullptr, drm_open_file,
                                        drm_release_file};

}  // namespace vmod
