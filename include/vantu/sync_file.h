// Sync files: one fence carried as an open file, so that completion can
// travel between processes and drivers as a descriptor. Poll waits for the
// fence; requests merge two sync files and report the fences inside.
#pragma once

#include <vantu/dma-fence.h>
#include <vantu/types.h>
#include <vantu/wait.h>

namespace vmod {

struct zuv_file;
struct zuv_inode;
struct zuv_poll_table;

inline constexpr usize sync_file_name_len = 32;

struct sync_file {
    zuv_file* file;
    char user_name[sync_file_name_len];  // set by a merge
    waitq_head wq;  // "&sync_file->wq"
    u32 flags;
    dma_fence_base* fence;  // with a reference
    dma_fence_callback cb;  // of poll; self-linked when not attached
};

inline constexpr u32 sync_file_poll_armed_bit = 0;

// Request codes and records of a sync file.
inline constexpr u32 SYNC_IOC_MERGE = 0xc0303e03;
inline constexpr u32 SYNC_IOC_FILE_INFO = 0xc0383e04;

struct sync_merge_data {
    char name[32];
    s32 fd2;
    s32 fence;  // out: the new descriptor
    u32 flags;
    u32 pad;
};
VMOD_CHECK_OFFSET(sync_merge_data, fd2, 32);
VMOD_CHECK_SIZE(sync_merge_data, 48);

struct sync_file_info {
    char name[32];  // out
    s32 status;     // out
    u32 flags;
    u32 num_fences;  // in: capacity of the array, 0 to count; out: the count
    u32 pad;
    u64 sync_fence_info;  // address of the caller's records
};
VMOD_CHECK_OFFSET(sync_file_info, status, 32);
VMOD_CHECK_OFFSET(sync_file_info, sync_fence_info, 48);
VMOD_CHECK_SIZE(sync_file_info, 56);

struct sync_fence_info {
    char obj_name[32];
    char driver_name[32];
    s32 status;
    u32 flags;
    u64 timestamp_ns;
};
VMOD_CHECK_OFFSET(sync_fence_info, status, 64);
VMOD_CHECK_OFFSET(sync_fence_info, timestamp_ns, 72);
VMOD_CHECK_SIZE(sync_fence_info, 80);

// A new sync file without a fence, or null (no memory, no file).
sync_file* sync_file_new();
// A sync file over the fence (a new reference), or null.
sync_file* sync_file_wrap_fence(dma_fence_base* fence);
// The sync file of a descriptor holding the lookup's file reference, or null.
sync_file* sync_file_from_fd(s32 fd);
// The fence of a descriptor's sync file with a new reference, or null.
dma_fence_base* sync_file_fence_from_fd(s32 fd);
// The merge's name, else "driver-timeline<context>-<seqno>".
char* sync_file_describe(sync_file* sf, char* buf, int len);

bool is_sync_file(const zuv_file* file);
u32 sync_file_poll_op(zuv_file* file, zuv_poll_table* table);
long sync_file_ioctl_op(zuv_file* file, u32 cmd, unsigned long arg);
int sync_file_release_op(zuv_inode* inode, zuv_file* file);
void sync_file_wake_all(dma_fence_base* fence, dma_fence_callback* cb);
// A new sync file over the fences of a and b, named name; null on failure.
sync_file* sync_file_merge(const char* name, sync_file* a, sync_file* b);

}  // namespace vmod
