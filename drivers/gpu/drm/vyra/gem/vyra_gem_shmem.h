// Objects backed by memory-backed files, and the system region they live
// in. Each object owns a file of its size; the file's pages are the
// object's backing store, pinned while the object holds them (the file
// mapping is marked unevictable then) and kept in the file when they are
// given back, so the contents survive until the object is truncated.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_vyra_gem_object;
struct gpu_memory_region;
struct sg_list_table;
struct vyra_device;
struct zuv_file;

// The system region over all of RAM, or an error value.
gpu_memory_region* vyra_gem_shmem_region_setup(vyra_device* dev, u16 type, u16 instance);

// An object of size bytes (rounded up to pages) in the system region, or
// an error value.
drm_vyra_gem_object* vyra_gem_object_new_shmem(vyra_device* dev, u32 size);
// The same holding a copy of size bytes of data (kernel memory).
drm_vyra_gem_object* vyra_gem_object_new_shmem_from_data(vyra_device* dev, const void* data, u32 size);
bool vyra_gem_object_is_shmem(const drm_vyra_gem_object* obj);

// The first step of giving pages back, shared with the contiguous store:
// forgets dirt of a purgeable object, flushes CPU caches when asked and
// the CPU did not read coherently, and takes the object to the CPU domain.
void vyra_gem_shmem_release_pages_common(drm_vyra_gem_object* obj, sg_list_table* pages, bool needs_flush);
// Gives a table of the file's page records back (caches flushed, bit 17
// saved, the pages released and the table freed).
void vyra_gem_shmem_put_page_records(drm_vyra_gem_object* obj, sg_list_table* pages);

// The private file-system mount of object files: 0, or -ENODEV (always on
// this host, which knows no file-system types).
[[nodiscard]] int vyra_gemfs_init(vyra_device* dev);

}  // namespace vmod
