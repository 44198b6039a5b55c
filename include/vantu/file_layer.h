// The file layer behind descriptors, anonymous files and the buffer-sharing
// mount. This host has none: the installed table answers as the runtime's
// fixed results do (no mount, no file, no descriptor, nothing found). A
// host that grows a file layer installs its own table, and the code above
// works through it unchanged.
#pragma once

#include <vantu/fs.h>
#include <vantu/types.h>

namespace vmod {

struct seq_file;
struct zuv_poll_table;

// The operations of the files made here. release runs when the last
// reference goes, then dentry_release (the end of the file's name).
struct zuv_file_ops {
    s64 (*llseek)(zuv_file* file, s64 offset, int whence);
    u32 (*poll)(zuv_file* file, zuv_poll_table* table);
    long (*ioctl)(zuv_file* file, u32 cmd, unsigned long arg);
    int (*mmap)(zuv_file* file, zuv_vm_area* vma);
    int (*release)(zuv_inode* inode, zuv_file* file);
    void (*show_fdinfo)(seq_file* m, zuv_file* file);
    void (*dentry_release)(zuv_file* file);
    // Reading the file's records: bytes read or an error.
    s64 (*read)(zuv_file* file, char* buf, usize count, s64* pos);
};

struct zuv_file_layer {
    // An internal mount of the type, or an error pointer.
    zuv_mount* (*mount)(const zuv_fs_type* type);
    // A file with one reference on inode (null: the layer's anonymous
    // inode; else the file takes over the caller's inode reference), or an
    // error pointer. ops and priv become the file's.
    zuv_file* (*file_create)(zuv_inode* inode, const char* name, const zuv_file_ops* ops, void* priv, u32 flags);
    // A free descriptor, or an error.
    int (*fd_reserve)(u32 flags);
    void (*fd_install)(u32 fd, zuv_file* file);
    void (*fd_release)(u32 fd);
    // The file behind a descriptor with a new reference, or null.
    zuv_file* (*fd_lookup)(u32 fd);
    void (*file_get)(zuv_file* file);
    // The last reference runs the file's release steps and frees it. A
    // put may come from a fence's signalling section (a poll wake), so a
    // layer runs the steps of such a last put later, from a thread.
    void (*file_put)(zuv_file* file);
};

// The table in use; the default one is zuv_file_layer_none.
extern const zuv_file_layer* zuv_files;
extern const zuv_file_layer zuv_file_layer_none;

inline const zuv_file_ops* zuv_file_ops_of(const zuv_file* file)
{
    return static_cast<const zuv_file_ops*>(file->ops);
}

// The file of a descriptor, with a new reference, when its operations are
// ops; else null, with -EBADF (no file) or -EINVAL (another kind) in *err.
zuv_file* zuv_fd_file_of_kind(s32 fd, const zuv_file_ops* ops, int* err);

}  // namespace vmod
