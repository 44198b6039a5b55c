// Wrappers of the host's file service. The info block and the path it names
// are built on the caller's stack, which is host memory whatever the caller
// passed; the data buffer of a write is the caller's.
#include <runtime/host_integration.h>

#include <vantu/string.h>

#include <quarnevel/host.h>

namespace vmod {

namespace {

constexpr usize path_max = 256;

u64 call(u32 subfunction, const char* path, u32 offset, u32 count, const void* buffer)
{
    char host_path[path_max];
    if (string_copy_checked(host_path, path, sizeof host_path) < 0)
        return 5;  // the host's "not found" for a name it could not take
    host_fs_info info = {};
    info.subfunction = subfunction;
    info.offset = offset;
    info.count = count;
    info.buffer = buffer ? host_addr(buffer) : 0;
    info.path = host_addr(host_path);
    return FS_Service(&info);
}

}  // namespace

u32 zuv_file_create(const char* path) { return static_cast<u32>(call(host_fs_create, path, 0, 0, nullptr)); }

u32 zuv_file_set_size(const char* path, u32 size) { return static_cast<u32>(call(host_fs_set_size, path, size, 0, nullptr)); }

u32 zuv_file_write(const char* path, const void* buffer, u32 offset, u32 count, u32* written)
{
    u64 r = call(host_fs_write, path, offset, count, buffer);
    if (written)
        *written = static_cast<u32>(r >> 32);
    return static_cast<u32>(r);
}

}  // namespace vmod
