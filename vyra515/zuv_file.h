// Wrappers of the host's file service: create, set the size, write.
#pragma once

#include <vantu/types.h>

namespace vmod {

// Each returns the host's status (0 on success).
u32 zuv_file_create(const char* path);
u32 zuv_file_set_size(const char* path, u32 size);
u32 zuv_file_write(const char* path, const void* buffer, u32 offset, u32 count, u32* written);

}  // namespace vmod
