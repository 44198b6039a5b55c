// Kernel services of the start-up's area that this runtime answers with a
// fixed result (firmware nodes, path names, command lines, video options),
// and the bounded read from a buffer at a position.
#include <vantu/runtime.h>

#include <vantu/errno.h>
#include <vantu/string.h>

namespace vmod {

u32 fwnode_parent_count_stub(const void*) { return 0; }
void* fwnode_nth_parent_stub(const void*, u32) { return nullptr; }
const char* fwnode_name_stub(const void*) { return ""; }
const char* fwnode_name_prefix_stub(const void*) { return ""; }
void fwnode_release_nop(void*) {}

char* file_path_name_stub(const zuv_file*, char*, int) { return ERR_PTR<char>(-ENAMETOOLONG); }
char* dentry_name_stub(const zuv_dentry*, char*, int) { return ERR_PTR<char>(-ENAMETOOLONG); }

int task_cmdline_read_stub(zuv_task*, char*, usize) { return 0; }

int video_option_lookup(const char*, const char** option)
{
    if (option)
        *option = nullptr;
    return 0;
}

s64 buffer_read_at_pos(void* destination, usize count, s64* position, const void* source, usize available)
{
    s64 pos = *position;
    if (pos < 0)
        return -EINVAL;
    if (static_cast<u64>(pos) >= available || count == 0)
        return 0;
    usize left = available - static_cast<usize>(pos);
    usize n = count < left ? count : left;
    memcpy(destination, static_cast<const u8*>(source) + pos, n);
    *position = pos + static_cast<s64>(n);
    return static_cast<s64>(n);
}

}  // namespace vmod
