// Buffer objects of the graphics core (GEM): the object base every
// concrete object embeds, its operations, the per-file handle table and
// the device's global names.
//
// A handle holds no reference of its own: the first handle of an object
// takes one and the last to go drops it. A name lives only while the
// object has handles. Handle counts, names and the name map change under
// the device's object_name_lock; a file's handle table changes inside
// interrupt-off sections, where a handle being made or deleted maps to
// nothing (the table's steps take no lock and never sleep: the sections
// are the processor's flag alone). Lookups run in an RCU read section; a
// deleted handle's reference is dropped only once no reader is inside one.
#pragma once

#include <drm/drm_cache.h>
#include <drm/drm_vma_manager.h>
#include <vantu/dma-resv.h>
#include <vantu/refcount.h>
#include <vantu/types.h>

namespace vmod {

struct dma_buf_attach_rec;
struct dma_buf_obj;
struct drm_dev;
struct drm_file_priv;
struct drm_gem_obj;
struct drm_print_sink;
struct page;
struct sg_list_table;
struct ww_acquire_ctx;
struct xa_tree;
struct zuv_file;
struct zuv_vm_area;
struct zuv_vm_ops;

// Empty slots take the default named.
struct drm_gem_obj_funcs {
    void (*free)(drm_gem_obj* obj);                                 // mandatory
    int (*open)(drm_gem_obj* obj, drm_file_priv* file);             // a new handle of the file
    void (*close)(drm_gem_obj* obj, drm_file_priv* file);           // a handle of the file goes
    void (*print_info)(drm_print_sink* p, u32 indent, const drm_gem_obj* obj);
    dma_buf_obj* (*export_buf)(drm_gem_obj* obj, s32 flags);
    int (*pin)(drm_gem_obj* obj);      // default: success
    void (*unpin)(drm_gem_obj* obj);   // default: nothing
    sg_list_table* (*get_sg_table)(drm_gem_obj* obj);
    int (*vmap)(drm_gem_obj* obj, drm_kernel_map* map);  // without it: -EOPNOTSUPP
    void (*vunmap)(drm_gem_obj* obj, drm_kernel_map* map);
    int (*mmap)(drm_gem_obj* obj, zuv_vm_area* vma);
    const zuv_vm_ops* vm_ops;
};

struct drm_gem_obj {
    refcount_t refcount;
    u32 handle_count;  // under object_name_lock
    drm_dev* dev;
    zuv_file* filp;  // memory-backed objects' backing file
    drm_mmap_offset_node vma_node;
    u32 size;  // a multiple of 4096
    u32 name;  // global name, 0: none
    dma_buf_obj* dma_buf;  // while the object has handles
    dma_buf_attach_rec* import_attach;
    dma_resv_obj* resv;
    dma_resv_obj own_resv;
    const drm_gem_obj_funcs* funcs;
};

// Run by device set-up when the GEM feature is on.
[[nodiscard]] int drm_gem_setup(drm_dev* dev);
// The file's handle table (ids from 1), at file creation and destruction;
// the release closes every handle left.
void drm_gem_file_handles_init(drm_dev* dev, drm_file_priv* file);
void drm_gem_file_handles_release(drm_dev* dev, drm_file_priv* file);

// A base of size bytes (a multiple of 4096) with one reference, no handle
// and no backing store; the shmem form adds a memory-backed file.
void drm_gem_object_init_private(drm_dev* dev, drm_gem_obj* obj, u32 size);
[[nodiscard]] int drm_gem_object_init_shmem(drm_dev* dev, drm_gem_obj* obj, u32 size);
// Undoes initialisation; for concrete objects' free functions.
void drm_gem_object_base_release(drm_gem_obj* obj);

void drm_gem_object_final_free(drm_gem_obj* obj);
inline void drm_gem_object_ref(drm_gem_obj* obj) { refcount_acquire(&obj->refcount); }
inline void drm_gem_object_unref(drm_gem_obj* obj)
{
    if (obj && refcount_release_test(&obj->refcount))
        drm_gem_object_final_free(obj);
}

// A new handle of the file for the object; 0 with *handle, or an error.
[[nodiscard]] int drm_gem_handle_new(drm_file_priv* file, drm_gem_obj* obj, u32* handle);
// The same with object_name_lock held on entry; the call releases it.
[[nodiscard]] int drm_gem_handle_new_locked(drm_file_priv* file, drm_gem_obj* obj, u32* handle);
// 0, or -EINVAL for a handle the file does not have.
[[nodiscard]] int drm_gem_handle_remove(drm_file_priv* file, u32 handle);
// The object with a reference, or null.
drm_gem_obj* drm_gem_handle_to_object(drm_file_priv* file, u32 handle);
// Each object with a reference; the first unknown handle ends the walk with
// -ENOENT (objects already stored keep theirs).
[[nodiscard]] int drm_gem_objects_from_handles(drm_file_priv* file, const u32* handles, u32 count,
                                               drm_gem_obj** objs);

// The same for a handle array in the caller's memory. *objs gets a zeroed
// array of count objects that the caller frees whatever the result; 0 for
// a count of 0 (nothing allocated), -ENOMEM, -EFAULT for an array that
// cannot be copied in, -ENOENT.
[[nodiscard]] int drm_gem_objects_from_user_handles(drm_file_priv* file, const u32* user_handles, u32 count,
                                                    drm_gem_obj*** objs);
// Waits interruptibly for the fences of the object's reservation (all, or
// the exclusive one): 0, -ETIME after timeout jiffies, -EINVAL for an
// unknown handle, or the wait's error.
[[nodiscard]] int drm_gem_wait_handle_fences(drm_file_priv* file, u32 handle, bool wait_all, s32 timeout);

// The handle ioctls' records and handlers.
struct drm_gem_close_args {
    u32 handle;
    u32 pad;
};
VMOD_CHECK_SIZE(drm_gem_close_args, 8);

struct drm_gem_flink_args {
    u32 handle;  // in
    u32 name;    // out
};
VMOD_CHECK_SIZE(drm_gem_flink_args, 8);

struct drm_gem_open_args {
    u32 name;    // in
    u32 handle;  // out
    u64 size;    // out
};
VMOD_CHECK_OFFSET(drm_gem_open_args, size, 8);
VMOD_CHECK_SIZE(drm_gem_open_args, 16);

int drm_gem_close_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int drm_gem_flink_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int drm_gem_open_ioctl(drm_dev* dev, void* data, drm_file_priv* file);

// The object's mmap range of size / 4096 pages: 0 or -ENOSPC.
[[nodiscard]] int drm_gem_offset_make(drm_gem_obj* obj);
[[nodiscard]] int drm_gem_offset_make_sized(drm_gem_obj* obj, u32 size);
void drm_gem_offset_drop(drm_gem_obj* obj);

// The default dumb-buffer hooks.
[[nodiscard]] int drm_gem_dumb_offset_generic(drm_file_priv* file, drm_dev* dev, u32 handle, u64* offset);
[[nodiscard]] int drm_gem_dumb_destroy_generic(drm_file_priv* file, drm_dev* dev, u32 handle);

// Kernel mappings through the object's hooks.
[[nodiscard]] int drm_gem_map_kernel(drm_gem_obj* obj, drm_kernel_map* map);
void drm_gem_unmap_kernel(drm_gem_obj* obj, drm_kernel_map* map);
[[nodiscard]] int drm_gem_pin_object(drm_gem_obj* obj);
void drm_gem_unpin_object(drm_gem_obj* obj);

// name, refcount, start, size and imported lines, indented by indent tabs.
void drm_gem_print_object(drm_print_sink* p, u32 indent, const drm_gem_obj* obj);

// User mappings. drm_gem_user_map maps the object whose mmap offset starts
// exactly at the mapping's page offset, for a file granted it: -ENODEV for
// an unplugged device, -EINVAL, -EACCES, or the object's. A mapping holds a
// reference of its object (private_data); open and close take and drop it.
[[nodiscard]] int drm_gem_user_map(zuv_file* filp, zuv_vm_area* vma);
[[nodiscard]] int drm_gem_user_map_object(drm_gem_obj* obj, u32 size, zuv_vm_area* vma);
void drm_gem_user_map_open(zuv_vm_area* vma);
void drm_gem_user_map_close(zuv_vm_area* vma);

// Every page of a memory-backed object, each with a reference, in an array
// the put frees; an error pointer (-EINVAL without a backing file,
// -ENOMEM, or the page read's error).
page** drm_gem_pages_get_all(drm_gem_obj* obj);
void drm_gem_pages_put_all(drm_gem_obj* obj, page** pages, bool dirty, bool accessed);

// Locks every object's reservation under a context it starts, backing off
// and retrying on -EDEADLK: 0 with all held, or the error with none held
// (the context finished).
[[nodiscard]] int drm_gem_resv_lock_many(drm_gem_obj** objs, u32 count, ww_acquire_ctx* ctx);
void drm_gem_resv_unlock_many(drm_gem_obj** objs, u32 count, ww_acquire_ctx* ctx);

// Collects a fence (its reference passes in) keeping one per context, the
// later one; 0 or the store's error (the fence dropped). The implicit form
// adds the object's fences: all of them for a write, the exclusive one for
// a read.
[[nodiscard]] int drm_gem_fence_xa_merge(xa_tree* fences, dma_fence_base* fence);
[[nodiscard]] int drm_gem_fence_xa_merge_implicit(xa_tree* fences, drm_gem_obj* obj, bool write);

}  // namespace vmod
