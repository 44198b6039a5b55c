// Sync objects: reference-counted containers for a fence, addressed by
// handles in a client file's table. A binary object holds the fence of its
// last operation; a timeline holds a chain of points, each a 64-bit number
// with the fence that completes it.
//
// An object's fence and its waiter list change inside interrupt-off
// sections; readers take the fence under RCU. The file's table changes and
// is read inside its own interrupt-off section.
#pragma once

#include <vantu/dma-fence.h>
#include <vantu/list.h>
#include <vantu/refcount.h>
#include <vantu/types.h>

namespace vmod {

struct dma_fence_chain;
struct drm_dev;
struct drm_file_priv;
struct zuv_file;
struct zuv_inode;
struct zuv_task;

struct drm_sync_object {
    refcount_t refcount;
    dma_fence_base* fence;  // with a reference; published for RCU readers
    list_head waiters;      // drm_syncobj_wait_entry records waiting for a fence
};

// A wait for a fence to appear on an object.
struct drm_syncobj_wait_entry {
    list_head link;  // never queued while link.next is null
    zuv_task* task;
    dma_fence_base* fence;  // with a reference, or null
    dma_fence_callback fence_cb;  // attached while func is set
    u64 point;
};

// Flags of drm_syncobj_new and of the create request.
inline constexpr u32 DRM_SYNCOBJ_CREATE_SIGNALED = 0x1;
// Flags of waits and of fence resolution.
inline constexpr u32 DRM_SYNCOBJ_WAIT_FLAGS_WAIT_ALL = 0x1;
inline constexpr u32 DRM_SYNCOBJ_WAIT_FLAGS_WAIT_FOR_SUBMIT = 0x2;
inline constexpr u32 DRM_SYNCOBJ_WAIT_FLAGS_WAIT_AVAILABLE = 0x4;
// Descriptor conversions: the fence as a sync file.
inline constexpr u32 DRM_SYNCOBJ_HANDLE_TO_FD_FLAGS_EXPORT_SYNC_FILE = 0x1;
inline constexpr u32 DRM_SYNCOBJ_FD_TO_HANDLE_FLAGS_IMPORT_SYNC_FILE = 0x1;
// Query: the newest point submitted rather than the last completed.
inline constexpr u32 DRM_SYNCOBJ_QUERY_FLAGS_LAST_SUBMITTED = 0x1;

// How long resolution waits for a fence to be submitted: 5 s.
inline constexpr s32 drm_syncobj_submit_timeout = 500;

// ---------------------------------------------------------------------------
// Request records.

struct drm_syncobj_create_args {
    u32 handle;  // out
    u32 flags;
};
VMOD_CHECK_SIZE(drm_syncobj_create_args, 8);

struct drm_syncobj_destroy_args {
    u32 handle;
    u32 pad;
};
VMOD_CHECK_SIZE(drm_syncobj_destroy_args, 8);

struct drm_syncobj_handle_args {
    u32 handle;
    u32 flags;
    s32 fd;
    u32 pad;
};
VMOD_CHECK_SIZE(drm_syncobj_handle_args, 16);

struct drm_syncobj_wait_args {
    u64 handles;  // address of count u32 handles
    s64 timeout_nsec;  // absolute, monotonic clock
    u32 count_handles;
    u32 flags;
    u32 first_signaled;  // out
    u32 pad;
};
VMOD_CHECK_OFFSET(drm_syncobj_wait_args, count_handles, 16);
VMOD_CHECK_OFFSET(drm_syncobj_wait_args, first_signaled, 24);
VMOD_CHECK_SIZE(drm_syncobj_wait_args, 32);

struct drm_syncobj_timeline_wait_args {
    u64 handles;
    s64 timeout_nsec;
    u64 points;  // address of count u64 points
    u32 count_handles;
    u32 flags;
    u32 first_signaled;  // out
    u32 pad;
};
VMOD_CHECK_OFFSET(drm_syncobj_timeline_wait_args, count_handles, 24);
VMOD_CHECK_OFFSET(drm_syncobj_timeline_wait_args, first_signaled, 32);
VMOD_CHECK_SIZE(drm_syncobj_timeline_wait_args, 40);

struct drm_syncobj_array_args {
    u64 handles;
    u32 count_handles;
    u32 pad;
};
VMOD_CHECK_OFFSET(drm_syncobj_array_args, count_handles, 8);
VMOD_CHECK_SIZE(drm_syncobj_array_args, 16);

struct drm_syncobj_timeline_array_args {
    u64 handles;
    u64 points;  // 0: every point 0 (signal); written (query)
    u32 count_handles;
    u32 flags;
};
VMOD_CHECK_OFFSET(drm_syncobj_timeline_array_args, count_handles, 16);
VMOD_CHECK_SIZE(drm_syncobj_timeline_array_args, 24);

struct drm_syncobj_transfer_args {
    u32 src_handle;
    u32 dst_handle;
    u64 src_point;
    u64 dst_point;  // 0: the destination is binary
    u32 flags;      // of the source's resolution
    u32 pad;
};
VMOD_CHECK_OFFSET(drm_syncobj_transfer_args, src_point, 8);
VMOD_CHECK_OFFSET(drm_syncobj_transfer_args, dst_point, 16);
VMOD_CHECK_OFFSET(drm_syncobj_transfer_args, flags, 24);
VMOD_CHECK_SIZE(drm_syncobj_transfer_args, 32);

// ---------------------------------------------------------------------------
// Objects.

// 0 with *out holding one reference; -ENOMEM.
[[nodiscard]] int drm_syncobj_new(drm_sync_object** out, u32 flags, dma_fence_base* fence);
void drm_syncobj_final_free(drm_sync_object* obj);
inline void drm_syncobj_ref(drm_sync_object* obj) { refcount_acquire(&obj->refcount); }
// Null passes.
inline void drm_syncobj_unref(drm_sync_object* obj)
{
    if (obj && refcount_release_test(&obj->refcount))
        drm_syncobj_final_free(obj);
}

// The current fence with a new reference, or null.
dma_fence_base* drm_syncobj_fence_get(drm_sync_object* obj);
// Replaces the fence (null empties the object) and re-checks the waiters.
void drm_syncobj_set_fence(drm_sync_object* obj, dma_fence_base* fence);
// A fresh signalled fence becomes the object's: 0 or -ENOMEM.
[[nodiscard]] int drm_syncobj_set_signaled(drm_sync_object* obj);
// Adds point with fence on top of the timeline; the node is the caller's
// kmalloc allocation and belongs to the object afterwards.
void drm_syncobj_add_timeline_point(drm_sync_object* obj, dma_fence_chain* chain, dma_fence_base* fence, u64 point);
// The fence that completes point of the file's object: 0 with a reference
// in *fence; -ENOENT for an unknown handle, -EINVAL when the point is not
// there, -ETIME or -ERESTARTSYS when waiting for its submission.
[[nodiscard]] int drm_syncobj_resolve_fence(drm_file_priv* file, u32 handle, u64 point, u32 flags,
                                            dma_fence_base** fence);

// ---------------------------------------------------------------------------
// Handles and files.

// The file's table (ids from 1): set up at open, every entry dropped at
// close.
void drm_syncobj_table_setup(drm_file_priv* file);
void drm_syncobj_table_teardown(drm_file_priv* file);

// The object with a new reference, or null.
drm_sync_object* drm_syncobj_lookup(drm_file_priv* file, u32 handle);
// A table entry with its own reference: 0 with *handle, or an error.
[[nodiscard]] int drm_syncobj_install_handle(drm_file_priv* file, drm_sync_object* obj, u32* handle);
// count handles from the caller's array (user memory), each object with a
// reference in a new array *objs: 0, -EFAULT, -ENOMEM or -ENOENT.
[[nodiscard]] int drm_syncobj_array_lookup(drm_file_priv* file, const void* user_handles, u32 count,
                                           drm_sync_object*** objs);
void drm_syncobj_array_release(drm_sync_object** objs, u32 count);
// A close-on-exec descriptor for a "syncobj_file" of the object.
[[nodiscard]] int drm_syncobj_install_fd(drm_sync_object* obj, s32* fd);
// The release of a "syncobj_file": drops its object reference.
int drm_syncobj_file_release_op(zuv_inode* inode, zuv_file* file);

// Jiffies until an absolute monotonic time in ns: 0 for 0 or a time not in
// the future, else at most 0x7ffffffe.
s32 drm_abs_timeout_to_jiffies(s64 timeout_nsec);
s32 drm_abs_timeout_to_jiffies_nz(s64 timeout_nsec);

// ---------------------------------------------------------------------------
// Waiting.

// Waits on count objects at the caller's points (user memory, null: all
// 0): the jiffies left, -EINVAL, -ETIME, -ERESTARTSYS, -EFAULT or
// -ENOMEM; the first signalled object in *index.
s32 drm_syncobj_wait_many(drm_sync_object** objs, const void* user_points, u32 count, u32 flags, s32 timeout,
                          u32* index);
// Both wait requests after their checks: args is a drm_syncobj_wait_args
// or, when timeline, a drm_syncobj_timeline_wait_args.
[[nodiscard]] int drm_syncobj_wait_request(drm_dev* dev, drm_file_priv* file, void* args, drm_sync_object** objs,
                                           bool timeline);
void drm_syncobj_waiter_add(drm_sync_object* obj, drm_syncobj_wait_entry* entry);
void drm_syncobj_waiter_check(dma_fence_base* fence, drm_syncobj_wait_entry* entry);
void drm_syncobj_waiter_wake(dma_fence_base* fence, dma_fence_callback* cb);

// ---------------------------------------------------------------------------
// The request handlers of the core ioctl table.

int drm_syncobj_create_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int drm_syncobj_destroy_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int drm_syncobj_handle_to_fd_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int drm_syncobj_fd_to_handle_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int drm_syncobj_wait_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int drm_syncobj_timeline_wait_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int drm_syncobj_reset_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int drm_syncobj_signal_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int drm_syncobj_timeline_signal_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int drm_syncobj_query_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int drm_syncobj_transfer_ioctl(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
