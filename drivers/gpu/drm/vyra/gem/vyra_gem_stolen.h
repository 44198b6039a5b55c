// Objects in stolen memory, and the stolen regions: the part of stolen
// memory the hardware does not reserve is handed out by a range allocator
// (offsets relative to the start of stolen memory).
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_mm_block;
struct drm_vyra_gem_object;
struct gpu_memory_region;
struct vyra_device;

// The stolen region in system memory (or in device memory), or an error
// value.
gpu_memory_region* vyra_gem_stolen_smem_setup(vyra_device* dev, u16 type, u16 instance);
gpu_memory_region* vyra_gem_stolen_lmem_setup(vyra_device* dev, u16 type, u16 instance);

// Locates the usable part of stolen memory and sets up its allocator.
// Always 0: on any failure the allocator stays uninitialised and every
// allocation answers -ENODEV.
int vyra_gem_stolen_init(gpu_memory_region* mem);
void vyra_gem_stolen_cleanup(vyra_device* dev);

// Places node inside [start, end) (best fit); -ENODEV without an
// allocator, -ENOSPC when nothing fits. From graphics version 8 the first
// page is never handed out.
[[nodiscard]] int vyra_gem_stolen_insert_node_in_range(vyra_device* dev, drm_mm_block* node, u64 size,
                                                       u32 alignment, u64 start, u64 end);
// The same above the first 128 KiB.
[[nodiscard]] int vyra_gem_stolen_insert_node(vyra_device* dev, drm_mm_block* node, u64 size, u32 alignment);
void vyra_stolen_release_node(vyra_device* dev, drm_mm_block* node);

// A new object in stolen memory, its pages pinned for life, or an error
// value.
drm_vyra_gem_object* vyra_gem_object_new_stolen(vyra_device* dev, u32 size);
// An object over a range of stolen memory already in use (the firmware's
// framebuffer), uncached, or an error value.
drm_vyra_gem_object* vyra_gem_object_wrap_stolen_range(vyra_device* dev, u32 stolen_offset, u32 size);

bool vyra_gem_object_is_stolen(const drm_vyra_gem_object* obj);

}  // namespace vmod
