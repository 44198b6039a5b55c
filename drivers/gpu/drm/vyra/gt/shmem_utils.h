// Memory-backed files that keep copies of objects in memory (default
// context images, firmware): made from kernel data or from an object,
// mapped whole, and copied in and out by offset.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_vyra_gem_object;
struct zuv_file;

// A file of len rounded up to pages holding len bytes of data, or an error
// value.
zuv_file* shmem_create_from_data(const char* name, const void* data, u32 len);
// A shmem object's own file with one more reference; of another object a
// new file holding a copy of its contents. An error value on failure.
zuv_file* shmem_create_from_object(drm_vyra_gem_object* obj);

// The whole file mapped write-back into fresh kernel space, its pages held
// by the mapping; null when the pages or the mapping cannot be had.
void* shmem_pin_map(zuv_file* file);
void shmem_unpin_map(zuv_file* file, void* ptr);

// 0, or the page lookup's error.
[[nodiscard]] int shmem_copy_out(zuv_file* file, u64 offset, void* dst, u32 len);
[[nodiscard]] int shmem_copy_in(zuv_file* file, u64 offset, const void* src, u32 len);

}  // namespace vmod
