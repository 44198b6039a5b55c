// What the runtime needs from the host integration, which implements it:
// the runtime sits below the integration and includes none of its headers.
#pragma once

#include <vantu/types.h>

namespace vmod {

// The physical address of the first page of the framebuffer the host drew
// into before the takeover, or 0.
u32 kd_boot_framebuffer_phys();

// The host's file service: create, set the size, write. Each returns the
// host's status (0 on success).
u32 zuv_file_create(const char* path);
u32 zuv_file_set_size(const char* path, u32 size);
u32 zuv_file_write(const char* path, const void* buffer, u32 offset, u32 count, u32* written);

}  // namespace vmod
