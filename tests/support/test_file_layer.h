// A file layer for tests: a descriptor table, anonymous files on inodes of
// their own, internal mounts and counted file references whose last put
// runs the file's release steps, as a host with files would.
#pragma once

#include <vantu/errno.h>
#include <vantu/file_layer.h>
#include <vantu/fs.h>
#include <vantu/slab.h>

#include <vector>

struct test_file_layer_state {
    std::vector<vmod::zuv_file*> fds;  // by descriptor; null: free
    std::vector<vmod::u32> reserve_flags;
    int created = 0;
    int released = 0;
    vmod::zuv_mount* mount = nullptr;
    vmod::s32 mount_pins = 0;
};

inline test_file_layer_state test_files;

// A descriptor reserved but not yet installed.
inline vmod::zuv_file* const test_fd_reserved = reinterpret_cast<vmod::zuv_file*>(uintptr_t{1});

inline vmod::zuv_mount* test_layer_mount(const vmod::zuv_fs_type* type)
{
    int ret = vmod::zuv_internal_mount_pin(type, &test_files.mount, &test_files.mount_pins);
    return ret ? vmod::ERR_PTR<vmod::zuv_mount>(ret) : test_files.mount;
}

inline vmod::zuv_file* test_layer_file_create(vmod::zuv_inode* inode, const char*, const vmod::zuv_file_ops* ops,
                                              void* priv, vmod::u32 flags)
{
    if (!inode) {
        inode = vmod::zuv_inode_alloc(nullptr);
        if (vmod::IS_ERR(inode))
            return vmod::ERR_PTR<vmod::zuv_file>(vmod::PTR_ERR(inode));
    }
    auto* f = static_cast<vmod::zuv_file*>(vmod::kzalloc(sizeof(vmod::zuv_file), vmod::ALLOC_KERNEL));
    if (!f) {
        vmod::zuv_inode_put(inode);
        return vmod::ERR_PTR<vmod::zuv_file>(-ENOMEM);
    }
    f->inode = inode;
    f->count = 1;
    f->mapping = inode->mapping;
    f->flags = flags;
    f->ops = ops;
    f->private_data = priv;
    test_files.created++;
    return f;
}

inline int test_layer_fd_reserve(vmod::u32 flags)
{
    for (size_t i = 0; i < test_files.fds.size(); i++)
        if (!test_files.fds[i]) {
            test_files.fds[i] = test_fd_reserved;
            test_files.reserve_flags[i] = flags;
            return static_cast<int>(i);
        }
    test_files.fds.push_back(test_fd_reserved);
    test_files.reserve_flags.push_back(flags);
    return static_cast<int>(test_files.fds.size() - 1);
}

inline void test_layer_fd_install(vmod::u32 fd, vmod::zuv_file* file) { test_files.fds.at(fd) = file; }
inline void test_layer_fd_release(vmod::u32 fd) { test_files.fds.at(fd) = nullptr; }

inline void test_layer_file_get(vmod::zuv_file* file) { __atomic_add_fetch(&file->count, 1, __ATOMIC_RELAXED); }

inline void test_layer_file_put(vmod::zuv_file* file)
{
    if (__atomic_sub_fetch(&file->count, 1, __ATOMIC_ACQ_REL))
        return;
    const vmod::zuv_file_ops* ops = vmod::zuv_file_ops_of(file);
    if (ops->release)
        ops->release(file->inode, file);
    if (ops->dentry_release)
        ops->dentry_release(file);
    vmod::zuv_inode_put(file->inode);
    vmod::kfree(file);
    test_files.released++;
}

inline vmod::zuv_file* test_layer_fd_lookup(vmod::u32 fd)
{
    if (fd >= test_files.fds.size() || !test_files.fds[fd] || test_files.fds[fd] == test_fd_reserved)
        return nullptr;
    test_layer_file_get(test_files.fds[fd]);
    return test_files.fds[fd];
}

inline const vmod::zuv_file_layer test_file_layer = {
    .mount = test_layer_mount,
    .file_create = test_layer_file_create,
    .fd_reserve = test_layer_fd_reserve,
    .fd_install = test_layer_fd_install,
    .fd_release = test_layer_fd_release,
    .fd_lookup = test_layer_fd_lookup,
    .file_get = test_layer_file_get,
    .file_put = test_layer_file_put,
};

// Plugs the layer in, empty; a new machine has the host's own again.
inline void test_file_layer_install()
{
    test_files = {};
    vmod::zuv_files = &test_file_layer;
}

// The file installed in a descriptor.
inline vmod::zuv_file* test_fd_file(int fd)
{
    if (fd < 0 || static_cast<size_t>(fd) >= test_files.fds.size() || test_files.fds[fd] == test_fd_reserved)
        return nullptr;
    return test_files.fds[fd];
}

// Closes a descriptor: its file loses the table's reference.
inline void test_fd_close(int fd)
{
    vmod::zuv_file* f = test_fd_file(fd);
    test_files.fds.at(static_cast<size_t>(fd)) = nullptr;
    if (f)
        test_layer_file_put(f);
}

// Descriptors still open or reserved.
inline int test_fds_open()
{
    int n = 0;
    for (auto* f : test_files.fds)
        n += f != nullptr;
    return n;
}
