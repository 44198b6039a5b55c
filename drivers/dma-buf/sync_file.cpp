// Sync files: creation over a fence, descriptor lookups, poll, the merge
// and information requests, and the release.
#include <vantu/sync_file.h>

#include <vantu/cpu.h>
#include <vantu/dma-fence-array.h>
#include <vantu/errno.h>
#include <vantu/file_layer.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

// Wraps a fence in a file so that it can be polled, described and merged through a descriptor. A
// sync_file is its file's private data and owns one fence reference; lookups by descriptor return
// it with a file reference that must be put again. Merging makes a new sync_file over the pending
// fences of two others, as a single fence or a fence array. Poll hooks one callback onto the
// fence, and the release unhooks it before dropping the fence and freeing the sync_file.
const zuv_file_ops sync_file_fops = {
    .llseek = nullptr,
    .poll = sync_file_poll_op,
    .ioctl = sync_file_ioctl_op,
    .mmap = nullptr,
    .release = sync_file_release_op,
    .show_fdinfo = nullptr,
    .dentry_release = nullptr,
    .read = nullptr,
};

constexpr u32 sync_fd_cloexec = 0x80000;

sync_file* sync_file_of(const zuv_file* file) { return static_cast<sync_file*>(file->private_data); }

// The fences a sync file stands for: an array's members, or its one fence.
dma_fence_base** sync_file_fences(sync_file* sf, u32* count)
{
    // The result is borrowed: it points into the array or at sf->fence itself, carries no
    // references and must not be freed.
    if (dma_fence_array* array = to_dma_fence_array(sf->fence)) {
        *count = array->num_fences;
        return array->fences;
    }
    *count = 1;
    return &sf->fence;
}

// Stores the fence at the position; only a pending one stays (with a
// reference), a signalled one is overwritten by the next.
void sync_file_merge_add(dma_fence_base** fences, u32* index, dma_fence_base* fence)
{
    // Slots below the index are exactly those that own a reference, which the error path of
    // sync_file_merge relies on.
    fences[*index] = fence;
    if (!dma_fence_test_signaled(fence)) {
        dma_fence_take(fence);
        (*index)++;
    }
}

void sync_file_put_file(sync_file* sf) { zuv_files->file_put(sf->file); }

int sync_file_info_request(sync_file* sf, unsigned long arg)
{
    void* user_info = reinterpret_cast<void*>(arg);
    sync_file_info info;
    if (copy_from_user_checked(&info, user_info, sizeof info))
        return -EFAULT;
    if (info.flags || info.pad)
        return -EINVAL;

    u32 count;
    dma_fence_base** fences = sync_file_fences(sf, &count);
    sync_fence_info* records = nullptr;
    // With num_fences at 0 the caller only asks: it gets the overall status and the count, and can
    // come back with enough room.
    if (!info.num_fences) {
        info.status = dma_fence_read_status(sf->fence);
    } else {
        info.status = 1;
        // Too little room is refused rather than cut short: 2 records for 3 fences fails.
        if (info.num_fences < count)
            return -EINVAL;
        usize bytes;
        if (__builtin_mul_overflow(static_cast<usize>(count), sizeof(sync_fence_info), &bytes))
            return -EINVAL;
        // Zeroed, so fields left unset, such as the stamp of a pending fence, carry no old kernel
        // memory to user space.
        records = static_cast<sync_fence_info*>(kzalloc(bytes, ALLOC_KERNEL));
        if (!records)
            return -ENOMEM;
        for (u32 i = 0; i < count; i++) {
            dma_fence_base* f = fences[i];
            sync_fence_info* r = &records[i];
            string_copy_bounded(r->obj_name, f->ops->get_timeline_name(f), sizeof r->obj_name);
            string_copy_bounded(r->driver_name, f->ops->get_driver_name(f), sizeof r->driver_name);
            r->status = dma_fence_read_status(f);
            if (dma_fence_test_signaled(f)) {
                // The signaller sets the stamp just after the signalled bit.
                while (!dma_fence_flag_test(f, fence_flag_timestamp))
                    cpu_pause();
                r->timestamp_ns = static_cast<u64>(f->timestamp);
            }
            // The first status that is not positive sticks: 1, 0, 1 gives 0, and 1, -5, 0 gives
            // -5.
            if (info.status > 0)
                info.status = r->status;
        }
        if (copy_to_user_checked(user_ptr_from_u64(info.sync_fence_info), records, bytes)) {
            kfree(records);
            return -EFAULT;
        }
    }
    sync_file_describe(sf, info.name, sizeof info.name);
    info.num_fences = count;
    int ret = copy_to_user_checked(user_info, &info, sizeof info) ? -EFAULT : 0;
    kfree(records);
    return ret;
}

int sync_file_merge_request(sync_file* sf, unsigned long arg)
{
    // Reserved before the merge, so that a shortage of descriptors shows up before any work is
    // done.
    int fd = zuv_files->fd_reserve(sync_fd_cloexec);
    if (fd < 0)
        return fd;

    void* user_data = reinterpret_cast<void*>(arg);
    sync_merge_data data;
    sync_file* other = nullptr;
    sync_file* merged = nullptr;
    int ret;
    if (copy_from_user_checked(&data, user_data, sizeof data)) {
        ret = -EFAULT;
        goto err_fd;
    }
    if (data.flags || data.pad) {
        ret = -EINVAL;
        goto err_fd;
    }
    other = sync_file_from_fd(data.fd2);
    if (!other) {
        ret = -ENOENT;
        goto err_fd;
    }
    // The name comes from user space and may fill the field without a terminator.
    data.name[sizeof data.name - 1] = '\0';
    merged = sync_file_merge(data.name, sf, other);
    if (!merged) {
        ret = -ENOMEM;
        goto err_other;
    }
    data.fence = fd;
    // Copied out before the install: once installed, the descriptor is visible to the process and
    // could not simply be taken back.
    if (copy_to_user_checked(user_data, &data, sizeof data)) {
        ret = -EFAULT;
        // The merged file is not installed yet, so putting it runs its release and frees
        // everything behind it.
        sync_file_put_file(merged);
        goto err_other;
    }
    zuv_files->fd_install(static_cast<u32>(fd), merged->file);
    sync_file_put_file(other);
    return 0;

err_other:
    sync_file_put_file(other);
err_fd:
    zuv_files->fd_release(static_cast<u32>(fd));
    return ret;
}

}  // namespace

sync_file* sync_file_new()
{
    // Zeroed memory gives a null fence, an empty name and clear flags, which the release and
    // sync_file_describe depend on.
    auto* sf = static_cast<sync_file*>(kzalloc(sizeof(sync_file), ALLOC_KERNEL));
    if (!sf)
        return nullptr;
    zuv_file* file = zuv_files->file_create(nullptr, "sync_file", &sync_file_fops, sf, 0);
    if (IS_ERR(file)) {
        // Without a file no release will run, so the memory is freed here; later on, putting the
        // file does that.
        kfree(sf);
        return nullptr;
    }
    sf->file = file;
    wait_queue_head_setup(&sf->wq, "&sync_file->wq", nullptr);
    list_init(&sf->cb.link);
    return sf;
}

sync_file* sync_file_wrap_fence(dma_fence_base* fence)
{
    sync_file* sf = sync_file_new();
    if (!sf)
        return nullptr;
    // Takes a reference of its own; the caller keeps the one it has.
    sf->fence = dma_fence_take(fence);
    return sf;
}

bool is_sync_file(const zuv_file* file) { return file->ops == &sync_file_fops; }

// On success the file stays referenced and the caller must put it; a descriptor of another kind
// gives null.
sync_file* sync_file_from_fd(s32 fd)
{
    int err;
    zuv_file* file = zuv_fd_file_of_kind(fd, &sync_file_fops, &err);
    return file ? sync_file_of(file) : nullptr;
}

dma_fence_base* sync_file_fence_from_fd(s32 fd)
{
    sync_file* sf = sync_file_from_fd(fd);
    if (!sf)
        return nullptr;
    // Taken before the file is put, since that may free the sync_file and drop its fence.
    dma_fence_base* fence = dma_fence_take(sf->fence);
    sync_file_put_file(sf);
    return fence;
}

char* sync_file_describe(sync_file* sf, char* buf, int len)
{
    if (sf->user_name[0]) {
        string_copy_bounded(buf, sf->user_name, static_cast<usize>(len));
        return buf;
    }
    // Without a user name one is made up: driver gpu, timeline ring, context 12 and seqno 7 give
    // gpu-ring12-7.
    dma_fence_base* f = sf->fence;
    str_printf(buf, static_cast<usize>(len), "%s-%s%llu-%lld", f->ops->get_driver_name(f),
               f->ops->get_timeline_name(f), static_cast<unsigned long long>(f->context),
               static_cast<long long>(f->seqno));
    return buf;
}

sync_file* sync_file_merge(const char* name, sync_file* a, sync_file* b)
{
    sync_file* sf = sync_file_new();
    if (!sf)
        return nullptr;

    u32 a_num, b_num;
    dma_fence_base** a_fences = sync_file_fences(a, &a_num);
    dma_fence_base** b_fences = sync_file_fences(b, &b_num);
    u32 num = 0;
    u32 i = 0, j = 0, index = 0;
    usize bytes;
    dma_fence_base** fences = nullptr;
    if (a_num > 0x7fffffffu - b_num)
        goto err;
    num = a_num + b_num;
    // Two empty arrays still give one (signalled) fence.
    if (__builtin_mul_overflow(static_cast<usize>(num ? num : 1), sizeof(dma_fence_base*), &bytes))
        goto err;
    fences = static_cast<dma_fence_base**>(kzalloc(bytes, ALLOC_KERNEL));
    if (!fences)
        goto err;

    // Both lists are ordered by context with one fence per context: keep
    // that order, and the later point where both have one.
    while (i < a_num && j < b_num) {
        // With context:seqno pairs 1:5, 3:2 and 3:4, 7:1, all pending, the result is 1:5, 3:4,
        // 7:1.
        dma_fence_base* pt_a = a_fences[i];
        dma_fence_base* pt_b = b_fences[j];
        if (pt_a->context < pt_b->context) {
            sync_file_merge_add(fences, &index, pt_a);
            i++;
        } else if (pt_a->context > pt_b->context) {
            sync_file_merge_add(fences, &index, pt_b);
            j++;
        } else {
            if (dma_fence_seqno_later(pt_a->seqno, pt_b->seqno, pt_a->ops))
                sync_file_merge_add(fences, &index, pt_a);
            else
                sync_file_merge_add(fences, &index, pt_b);
            i++;
            j++;
        }
    }
    for (; i < a_num; i++)
        sync_file_merge_add(fences, &index, a_fences[i]);
    for (; j < b_num; j++)
        sync_file_merge_add(fences, &index, b_fences[j]);

    // All signalled: one of them stands for the lot (an empty array has
    // none to offer).
    if (index == 0)
        fences[index++] = a_num ? dma_fence_take(a_fences[0])
                          : b_num ? dma_fence_take(b_fences[0])
                                  : dma_fence_shared_stub();
    if (num > index) {
        // The index is at least 1 here, so this does not shrink to zero bytes.
        auto* shrunk = static_cast<dma_fence_base**>(krealloc(fences, index * sizeof(dma_fence_base*), ALLOC_KERNEL));
        if (!shrunk)
            goto err;
        fences = shrunk;
    }
    if (index == 1) {
        // The reference moves into the sync_file; only the pointer array is freed.
        sf->fence = fences[0];
        kfree(fences);
    } else {
        // On success the fence array takes over the pointers and their references; on failure they
        // are still held here and dropped below.
        dma_fence_array* array = dma_fence_array_new(index, fences, dma_fence_alloc_contexts(1), 1, false);
        if (!array)
            goto err;
        sf->fence = &array->base;
    }
    string_copy_bounded(sf->user_name, name, sizeof sf->user_name);
    return sf;

err:
    // Drops what was gathered so far, then puts the file, whose release meets a fence that is
    // still null.
    while (index)
        dma_fence_drop(fences[--index]);
    kfree(fences);
    sync_file_put_file(sf);
    return nullptr;
}

void sync_file_wake_all(dma_fence_base*, dma_fence_callback* cb)
{
    sync_file* sf = container_of(cb, &sync_file::cb);
    wait_queue_wake_locked(&sf->wq, TASK_NORMAL, 0);
}

u32 sync_file_poll_op(zuv_file* file, zuv_poll_table* table)
{
    sync_file* sf = sync_file_of(file);
    // Joins the wait queue before the fence is tested, so a signal in between still wakes the
    // poller.
    if (table && table->queue)
        table->queue(file, &sf->wq, table);

    bool arm;
    {
        // Test and set happen with interrupts off, so the callback is attached only once for the
        // life of the sync_file.
        irq_lock_guard guard;
        arm = list_unlinked(&sf->cb.link) && !(sf->flags & (1u << sync_file_poll_armed_bit));
        if (arm)
            sf->flags |= 1u << sync_file_poll_armed_bit;
    }
    // A negative result means the fence has signalled already and the callback will not come, so
    // the waiters are woken here.
    if (arm && dma_fence_attach_callback(sf->fence, &sf->cb, sync_file_wake_all) < 0)
        wake_up_all(&sf->wq);
    return dma_fence_test_signaled(sf->fence) ? 1 : 0;
}

long sync_file_ioctl_op(zuv_file* file, u32 cmd, unsigned long arg)
{
    sync_file* sf = sync_file_of(file);
    switch (cmd) {
    case SYNC_IOC_MERGE:
        return sync_file_merge_request(sf, arg);
    case SYNC_IOC_FILE_INFO:
        return sync_file_info_request(sf, arg);
    default:
        return -ENOTTY;
    }
}

int sync_file_release_op(zuv_inode*, zuv_file* file)
{
    sync_file* sf = sync_file_of(file);
    // The callback node lies inside the sync_file, so it must be off the fence before the memory
    // goes.
    if (sf->flags & (1u << sync_file_poll_armed_bit))
        dma_fence_detach_callback(sf->fence, &sf->cb);
    dma_fence_drop(sf->fence);
    kfree(sf);
    return 0;
}

}  // namespace vmod
