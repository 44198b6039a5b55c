// GEM: object bases, per-file handles, global names, the handle ioctls,
// mmap offsets of objects and the small operations on the base.
#include "drivers/gpu/drm/drm_gem_internal.h"

#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_gem.h>
#include <drm/drm_managed.h>
#include <drm/drm_prime.h>
#include <drm/drm_print.h>
#include <vantu/atomic.h>
#include <vantu/cpu.h>
#include <vantu/dma-buf.h>
#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/idr.h>
#include <vantu/mutex.h>
#include <vantu/printk.h>
#include <vantu/radix-tree.h>
#include <vantu/rcupdate.h>

#include <vantu/shmem_fs.h>
#include <vantu/slab.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

constexpr int line_size_not_page_multiple = 154;
constexpr int line_handle_count_zero = 206;
constexpr int line_release_without_file = 237;
constexpr int line_name_lock_not_held = 356;
constexpr int line_handle_already_mapped = 391;
constexpr int line_export_left = 938;
constexpr int line_no_free_hook = 962;
// A length the copy from the caller cannot take: the size check of user copies.
constexpr const char* gem_copy_warn_label = "thread_info";
constexpr int gem_line_copy_size = 230;
bool gem_copy_size_warned;

constexpr u32 gem_page_size = 4096;


void drm_gem_init_release(drm_dev*, void* data)
{
    drm_mmap_offset_manager_teardown(static_cast<drm_mmap_offset_manager*>(data));
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up.

int drm_gem_setup(drm_dev* dev)
{
    mutex_setup(&dev->object_name_lock, "&dev->object_name_lock", nullptr);
    dev->object_name_idr = idr_map_initial(1);

    auto* mgr = static_cast<drm_mmap_offset_manager*>(
        drm_managed_zalloc(dev, sizeof(drm_mmap_offset_manager), ALLOC_KERNEL));
    if (!mgr) {
        drm_error_print("out of memory\n");
        return -ENOMEM;
    }
    dev->vma_offset_manager = mgr;
    drm_mmap_offset_manager_setup(mgr, drm_mmap_offset_first_page, drm_mmap_offset_page_count);
    return drm_managed_add_action(dev, drm_gem_init_release, mgr, "drm_gem_init_release");
}

void drm_gem_object_init_private(drm_dev* dev, drm_gem_obj* obj, u32 size)
{
    if (size % gem_page_size)
        zuv_bug(drm_gem_warn_label, line_size_not_page_multiple);
    obj->dev = dev;
    obj->filp = nullptr;
    obj->size = size;
    refcount_set_to(&obj->refcount, 1);
    obj->handle_count = 0;
    dma_resv_setup(&obj->own_resv);
    if (!obj->resv)
        obj->resv = &obj->own_resv;
    obj->vma_node = {};
}

int drm_gem_object_init_shmem(drm_dev* dev, drm_gem_obj* obj, u32 size)
{
    drm_gem_object_init_private(dev, obj, size);
    zuv_file* filp = zuv_shmem_file_create("drm mm object", size, 0);
    if (IS_ERR(filp))
        return PTR_ERR(filp);
    obj->filp = filp;
    return 0;
}

void drm_gem_object_base_release(drm_gem_obj* obj)
{
    if (obj->dma_buf)
        drm_gem_warn(line_export_left);
    if (obj->filp)
        zuv_file_put(obj->filp);
    dma_resv_teardown(&obj->own_resv);
    drm_gem_offset_drop(obj);
}

void drm_gem_object_final_free(drm_gem_obj* obj)
{
    if (obj->funcs && obj->funcs->free)
        obj->funcs->free(obj);
    else
        drm_gem_warn(line_no_free_hook);
}

// ---------------------------------------------------------------------------
// Handles and names.

namespace {

// The last handle takes the name and the exported buffer with it and drops
// the handles' reference, under object_name_lock.
void drm_gem_handle_count_drop_last(drm_gem_obj* obj)
{
    drm_dev* dev = obj->dev;
    zuv_mutex_acquire(&dev->object_name_lock);
    u32 count = __atomic_load_n(&obj->handle_count, __ATOMIC_ACQUIRE);
    if (count == 0) {
        zuv_mutex_release(&dev->object_name_lock);
        drm_gem_warn(line_handle_count_zero);
        return;
    }
    if (__atomic_sub_fetch(&obj->handle_count, 1, __ATOMIC_ACQ_REL)) {
        zuv_mutex_release(&dev->object_name_lock);
        return;
    }
    if (obj->name) {
        idr_remove_id(&dev->object_name_idr, obj->name);
        obj->name = 0;
    }
    if (obj->dma_buf) {
        dma_buf_drop(obj->dma_buf);
        obj->dma_buf = nullptr;
    }
    zuv_mutex_release(&dev->object_name_lock);
    drm_gem_object_unref(obj);
}

// Any handle but the last only lowers the count: whoever looks at it under
// the lock still sees it above 0, so the lock is not needed for that.
inline void drm_gem_handle_count_drop(drm_gem_obj* obj)
{
    u32 count = __atomic_load_n(&obj->handle_count, __ATOMIC_ACQUIRE);
    while (count > 1) {
        u32 found = cmpxchg_local_u32(&obj->handle_count, count, count - 1);
        if (found == count)
            return;
        count = found;
    }
    if (count == 0) {
        drm_gem_warn(line_handle_count_zero);
        return;
    }
    drm_gem_handle_count_drop_last(obj);
}

void table_remove_id(drm_file_priv* file, u32 handle)
{
    cpu_irq_off_guard table;
    idr_remove_id(&file->object_idr, handle);
}

// Everything a handle stands for, apart from its id.
void drm_gem_handle_release(drm_file_priv* file, drm_gem_obj* obj, u32 handle)
{
    if (obj->funcs && obj->funcs->close)
        obj->funcs->close(obj, file);
    drm_prime_cache_remove_handle(&file->prime, handle);
    drm_vma_node_withdraw_file(&obj->vma_node, file);
    drm_gem_handle_count_drop(obj);
}

}  // namespace

namespace {

// A new id of the file's handle table mapping to `ptr`, made in one table
// section after the nodes are preloaded.
int drm_gem_handle_id_alloc(drm_file_priv* file, drm_gem_obj* ptr)
{
    int pre = idr_preload_nodes(ALLOC_KERNEL);
    (void)pre;  // a failed preload leaves the atomic allocation to fail
    cpu_irq_off_guard table;
    return idr_alloc_in_range(&file->object_idr, ptr, 1, 0, ALLOC_ATOMIC);
}

// A handle whose count is already counted: the id, the mmap access and the
// open hook.
int drm_gem_handle_finish(drm_file_priv* file, drm_gem_obj* obj, u32* handle, bool name_lock_held)
{
    drm_dev* dev = obj->dev;
    // Without an open hook nothing can fail between the id and the object:
    // the file's mmap access comes first, and the id is made mapping to the
    // object in one table section, so no reader ever sees it half made. A
    // file that may map the object already counts once more in that same
    // section; nodes are preloaded only when the section could not have one.
    if (!obj->funcs || !obj->funcs->open) {
        int id = -ENOMEM;
        bool granted;
        {
            cpu_irq_off_guard table;
            granted = drm_vma_node_grant_again_locked(&obj->vma_node, file);
            if (granted)
                id = idr_alloc_in_range(&file->object_idr, obj, 1, 0, ALLOC_ATOMIC);
        }
        if (!granted) {
            int ret = drm_vma_node_grant_file(&obj->vma_node, file);
            granted = ret == 0;
            if (ret)
                id = ret;
        }
        if (granted && id == -ENOMEM) {
            id = drm_gem_handle_id_alloc(file, obj);
        }
        if (name_lock_held)
            zuv_mutex_release(&dev->object_name_lock);
        if (id < 0) {
            if (granted)
                drm_vma_node_withdraw_file(&obj->vma_node, file);
            drm_gem_handle_count_drop(obj);
            return id;
        }
        *handle = static_cast<u32>(id);
        return 0;
    }

    // The id is reserved, mapping to nothing, until the handle is whole.
    int id = drm_gem_handle_id_alloc(file, nullptr);
    if (name_lock_held)
        zuv_mutex_release(&dev->object_name_lock);
    if (id < 0) {
        drm_gem_handle_count_drop(obj);
        return id;
    }

    int ret = drm_vma_node_grant_file(&obj->vma_node, file);
    if (ret)
        goto err_remove;
    if (obj->funcs && obj->funcs->open) {
        ret = obj->funcs->open(obj, file);
        if (ret)
            goto err_withdraw;
    }

    {
        cpu_irq_off_guard table;
        void* old = idr_replace_entry(&file->object_idr, obj, id);
        if (old)
            drm_gem_warn(line_handle_already_mapped);
    }
    *handle = id;
    return 0;

err_withdraw:
    drm_vma_node_withdraw_file(&obj->vma_node, file);
err_remove:
    table_remove_id(file, id);
    drm_gem_handle_count_drop(obj);
    return ret;
}

}  // namespace

int drm_gem_handle_new_locked(drm_file_priv* file, drm_gem_obj* obj, u32* handle)
{
    drm_dev* dev = obj->dev;
    if (!mutex_is_locked(&dev->object_name_lock))
        drm_gem_warn(line_name_lock_not_held);

    if (__atomic_fetch_add(&obj->handle_count, 1, __ATOMIC_ACQ_REL) == 0)
        drm_gem_object_ref(obj);
    return drm_gem_handle_finish(file, obj, handle, true);
}

int drm_gem_handle_new(drm_file_priv* file, drm_gem_obj* obj, u32* handle)
{
    // Another handle of an object that has one already: the count rises
    // without the lock, as it drops (the first handle, which takes the
    // handles' reference, is counted under it).
    u32 count = __atomic_load_n(&obj->handle_count, __ATOMIC_ACQUIRE);
    while (count > 0) {
        u32 found = cmpxchg_local_u32(&obj->handle_count, count, count + 1);
        if (found == count)
            return drm_gem_handle_finish(file, obj, handle, false);
        count = found;
    }
    zuv_mutex_acquire(&obj->dev->object_name_lock);
    return drm_gem_handle_new_locked(file, obj, handle);
}

int drm_gem_handle_remove(drm_file_priv* file, u32 handle)
{
    // The id stays reserved, mapping to nothing, while the handle goes; its
    // position holds until the id is removed. Taking the object out is one
    // exchange, which needs no table section.
    idr_position pos;
    void* obj = idr_take_entry(&file->object_idr, handle, &pos);
    if (!obj)
        return -EINVAL;
    // A lookup that found the handle before it went holds no reference
    // yet: the handle's reference stays until no reader can be inside one.
    rcu_wait_for_readers();
    auto* gem = static_cast<drm_gem_obj*>(obj);
    if (gem->funcs && gem->funcs->close)
        gem->funcs->close(gem, file);
    drm_prime_cache_remove_handle(&file->prime, handle);
    // The file's mmap access and the id go in one table section; the count
    // drops last, as nothing in the file names the object through this
    // handle any more.
    drm_vma_file_entry* gone;
    {
        cpu_irq_off_guard table;
        gone = drm_vma_node_withdraw_locked(&gem->vma_node, file);
        idr_remove_at(&file->object_idr, &pos);
    }
    if (gone)
        kfree(gone);
    drm_gem_handle_count_drop(gem);
    return 0;
}

int drm_gem_objects_from_handles(drm_file_priv* file, const u32* handles, u32 count, drm_gem_obj** objs)
{
    // The table's nodes go back a grace period after they leave it, and a
    // handle's reference is dropped only once no reader is inside.
    rcu_read_guard reader;
    for (u32 i = 0; i < count; i++) {
        auto* obj = static_cast<drm_gem_obj*>(idr_lookup(&file->object_idr, handles[i]));
        if (!obj || !refcount_acquire_unless_zero(&obj->refcount))
            return -ENOENT;
        objs[i] = obj;
    }
    return 0;
}

int drm_gem_objects_from_user_handles(drm_file_priv* file, const u32* user_handles, u32 count,
                                      drm_gem_obj*** objs_out)
{
    if (!count)
        return 0;
    usize table_bytes;
    if (__builtin_mul_overflow(usize{count}, sizeof(drm_gem_obj*), &table_bytes))
        return -ENOMEM;
    auto** objs = static_cast<drm_gem_obj**>(kzalloc(table_bytes, ALLOC_KERNEL));
    if (!objs)
        return -ENOMEM;
    *objs_out = objs;

    // A length the host would read as negative never reaches the copy.
    usize bytes = count * sizeof(u32);
    int ret = 0;
    u32* handles = nullptr;
    if (bytes > 0x7fffffffu) {
        zuv_warn_once(&gem_copy_size_warned, gem_copy_warn_label, gem_line_copy_size);
        ret = -EFAULT;
    } else {
        handles = static_cast<u32*>(kmalloc(bytes, ALLOC_KERNEL));
        if (!handles)
            return -ENOMEM;
        ret = copy_from_user_checked(handles, user_handles, bytes);
    }
    if (ret) {
        drm_debug_print(DRM_DBG_CAT_CORE, "Failed to copy in GEM handles\n");
        kfree(handles);
        return -EFAULT;
    }
    ret = drm_gem_objects_from_handles(file, handles, count, objs);
    kfree(handles);
    return ret;
}

int drm_gem_wait_handle_fences(drm_file_priv* file, u32 handle, bool wait_all, s32 timeout)
{
    drm_gem_obj* obj = drm_gem_handle_to_object(file, handle);
    if (!obj) {
        drm_debug_print(DRM_DBG_CAT_CORE, "Failed to look up GEM BO %d\n", static_cast<int>(handle));
        return -EINVAL;
    }
    s32 ret = dma_resv_wait_jiffies(obj->resv, wait_all, true, timeout);
    drm_gem_object_unref(obj);
    if (ret == 0)
        return -ETIME;
    return ret < 0 ? ret : 0;
}

drm_gem_obj* drm_gem_handle_to_object(drm_file_priv* file, u32 handle)
{
    drm_gem_obj* obj = nullptr;
    return drm_gem_objects_from_handles(file, &handle, 1, &obj) ? nullptr : obj;
}

void drm_gem_file_handles_init(drm_dev*, drm_file_priv* file) { file->object_idr = idr_map_initial(1); }

void drm_gem_file_handles_release(drm_dev*, drm_file_priv* file)
{
    if (!file) {
        zuv_warn(drm_gem_warn_label, line_release_without_file, taint_warn, "drm_WARN_ON(!data)\n");
        return;
    }
    u32 id = 0;
    while (void* obj = idr_next_entry_ul(&file->object_idr, &id)) {
        {
            cpu_irq_off_guard table;
            (void)idr_replace_entry(&file->object_idr, nullptr, id);
        }
        // As for a single removal: no reader may still be on its way to it.
        rcu_wait_for_readers();
        drm_gem_handle_release(file, static_cast<drm_gem_obj*>(obj), id);
        id++;
    }
    idr_teardown(&file->object_idr);
}

// ---------------------------------------------------------------------------
// Handle ioctls.

int drm_gem_close_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    if (!drm_core_check_feature(dev, DRIVER_GEM))
        return -EOPNOTSUPP;
    return drm_gem_handle_remove(file, static_cast<drm_gem_close_args*>(data)->handle);
}

int drm_gem_flink_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* args = static_cast<drm_gem_flink_args*>(data);
    if (!drm_core_check_feature(dev, DRIVER_GEM))
        return -EOPNOTSUPP;
    drm_gem_obj* obj = drm_gem_handle_to_object(file, args->handle);
    if (!obj)
        return -ENOENT;

    int ret = 0;
    {
        mutex_guard lock(&dev->object_name_lock);
        if (__atomic_load_n(&obj->handle_count, __ATOMIC_ACQUIRE) == 0) {
            ret = -ENOENT;  // being destroyed
        } else if (!obj->name) {
            ret = idr_alloc_in_range(&dev->object_name_idr, obj, 1, 0, ALLOC_KERNEL);
            if (ret > 0) {
                obj->name = ret;
                ret = 0;
            }
        }
        if (!ret)
            args->name = obj->name;
    }
    drm_gem_object_unref(obj);
    return ret;
}

int drm_gem_open_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* args = static_cast<drm_gem_open_args*>(data);
    if (!drm_core_check_feature(dev, DRIVER_GEM))
        return -EOPNOTSUPP;

    zuv_mutex_acquire(&dev->object_name_lock);
    auto* obj = static_cast<drm_gem_obj*>(idr_lookup(&dev->object_name_idr, args->name));
    if (!obj) {
        zuv_mutex_release(&dev->object_name_lock);
        return -ENOENT;
    }
    drm_gem_object_ref(obj);
    u32 handle;
    int ret = drm_gem_handle_new_locked(file, obj, &handle);
    if (!ret) {
        args->handle = handle;
        args->size = obj->size;
    }
    drm_gem_object_unref(obj);
    return ret;
}

// ---------------------------------------------------------------------------
// Offsets and the default dumb hooks.

int drm_gem_offset_make_sized(drm_gem_obj* obj, u32 size)
{
    return drm_mmap_offset_add(obj->dev->vma_offset_manager, &obj->vma_node, size / gem_page_size);
}

int drm_gem_offset_make(drm_gem_obj* obj) { return drm_gem_offset_make_sized(obj, obj->size); }

void drm_gem_offset_drop(drm_gem_obj* obj)
{
    if (obj->dev && obj->dev->vma_offset_manager)
        drm_vma_offset_release(obj->dev->vma_offset_manager, &obj->vma_node);
}

int drm_gem_dumb_offset_generic(drm_file_priv* file, drm_dev*, u32 handle, u64* offset)
{
    drm_gem_obj* obj = drm_gem_handle_to_object(file, handle);
    if (!obj)
        return -ENOENT;
    int ret = -EINVAL;
    if (!obj->import_attach) {
        ret = drm_gem_offset_make(obj);
        if (!ret)
            *offset = drm_vma_node_offset_addr(&obj->vma_node);
    }
    drm_gem_object_unref(obj);
    return ret;
}

int drm_gem_dumb_destroy_generic(drm_file_priv* file, drm_dev*, u32 handle)
{
    return drm_gem_handle_remove(file, handle);
}

// ---------------------------------------------------------------------------
// Kernel mappings, pinning and the debug dump.

int drm_gem_map_kernel(drm_gem_obj* obj, drm_kernel_map* map)
{
    if (!obj->funcs || !obj->funcs->vmap)
        return -EOPNOTSUPP;
    int ret = obj->funcs->vmap(obj, map);
    if (ret)
        return ret;
    return map->vaddr ? 0 : -ENOMEM;
}

void drm_gem_unmap_kernel(drm_gem_obj* obj, drm_kernel_map* map)
{
    if (!map->vaddr)
        return;
    if (obj->funcs && obj->funcs->vunmap)
        obj->funcs->vunmap(obj, map);
    map->vaddr = nullptr;
    map->is_iomem = false;
}

int drm_gem_pin_object(drm_gem_obj* obj)
{
    return obj->funcs && obj->funcs->pin ? obj->funcs->pin(obj) : 0;
}

void drm_gem_unpin_object(drm_gem_obj* obj)
{
    if (obj->funcs && obj->funcs->unpin)
        obj->funcs->unpin(obj);
}

void drm_gem_print_object(drm_print_sink* p, u32 indent, const drm_gem_obj* obj)
{
    static constexpr char tabs[] = "\t\t\t\t\tX";
    int n = static_cast<int>(indent);
    drm_printer_printf(p, "%.*sname=%d\n", n, tabs, static_cast<int>(obj->name));
    drm_printer_printf(p, "%.*srefcount=%u\n", n, tabs, refcount_get_value(&obj->refcount));
    drm_printer_printf(p, "%.*sstart=%08lx\n", n, tabs, static_cast<unsigned long>(obj->vma_node.range.start));
    drm_printer_printf(p, "%.*ssize=%zu\n", n, tabs, static_cast<usize>(obj->size));
    drm_printer_printf(p, "%.*simported=%s\n", n, tabs, obj->import_attach ? "yes" : "no");
    if (obj->funcs && obj->funcs->print_info)
        obj->funcs->print_info(p, indent, obj);
}

void drm_gem_warn(int line, const char* text)
{
    if (text)
        zuv_warn(drm_gem_warn_label, line, taint_warn, "%s", text);
    else
        zuv_warn(drm_gem_warn_label, line, taint_warn, nullptr);
}

}  // namespace vmod
