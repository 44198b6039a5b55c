// The file layer of this host: the runtime's fixed results.
#include <vantu/file_layer.h>

#include <vantu/errno.h>
#include <vantu/shims.h>

namespace vmod {

namespace {

// Sends file and descriptor work through the table zuv_files points to, at first a built-in one
// made mostly of stubs. Lookups return a file only if its operations match the wanted kind, and
// descriptor creation reserves a number, makes the file and installs it last. A file_create entry
// takes over the inode reference it is given, as no_file shows by putting it.
zuv_file* no_file(zuv_inode* inode, const char* name, const zuv_file_ops* ops, void* priv, u32 flags)
{
    zuv_inode_put(inode);
    return anon_file_create_stub(name, ops, priv, flags);
}

void file_get_counted(zuv_file* file) { __atomic_add_fetch(&file->count, 1, __ATOMIC_RELAXED); }

}  // namespace

const zuv_file_layer zuv_file_layer_none = {
    .mount = internal_mount_stub,
    .file_create = no_file,
    .fd_reserve = fd_reserve_stub,
    .fd_install = fd_install_nop,
    .fd_release = fd_release_nop,
    .fd_lookup = fd_lookup_stub,
    .file_get = file_get_counted,
    .file_put = zuv_file_put,
};

const zuv_file_layer* zuv_files = &zuv_file_layer_none;

zuv_file* zuv_fd_file_of_kind(s32 fd, const zuv_file_ops* ops, int* err)
{
    zuv_file* file = fd < 0 ? nullptr : zuv_files->fd_lookup(static_cast<u32>(fd));
    if (!file) {
        *err = -EBADF;
        return nullptr;
    }
    if (file->ops != ops) {
        // A mismatch gives the lookup's reference back; on success it passes to the caller.
        zuv_files->file_put(file);
        *err = -EINVAL;
        return nullptr;
    }
    return file;
}

int zuv_anon_fd_create(const char* name, const void* fops, void* priv, u32 flags)
{
    // The built-in table cannot make descriptors, so nothing is reserved.
    if (zuv_files == &zuv_file_layer_none)
        return -ENODEV;
    int fd = zuv_files->fd_reserve(flags);
    if (fd < 0)
        return fd;
    zuv_file* file = zuv_files->file_create(nullptr, name, static_cast<const zuv_file_ops*>(fops), priv, flags);
    if (IS_ERR(file)) {
        zuv_files->fd_release(static_cast<u32>(fd));
        return static_cast<int>(PTR_ERR(file));
    }
    zuv_files->fd_install(static_cast<u32>(fd), file);
    return fd;
}

}  // namespace vmod
