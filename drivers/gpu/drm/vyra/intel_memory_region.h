// Memory regions: each kind of memory the GPU can use (system memory, stolen
// memory in system or device memory, device-local memory) with its range,
// its smallest page, its CPU window and the operations that create objects
// in it. Hardware probe creates the regions the platform's region mask
// allows into mm.regions, indexed by region id; objects hold references,
// so a region outlives its last object.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_gem_mm.h"

#include <drm/drm_mm.h>
#include <vantu/ioport.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/types.h>

namespace vmod {

struct drm_vyra_gem_object;
struct gpu_memory_region;
struct sg_list_table;
struct ttm_res;
struct ttm_res_manager;
struct vyra_device;

// Memory types.
inline constexpr u16 INTEL_MEMORY_SYSTEM = 0;
inline constexpr u16 INTEL_MEMORY_LOCAL = 1;
inline constexpr u16 INTEL_MEMORY_STOLEN_SYSTEM = 2;
inline constexpr u16 INTEL_MEMORY_STOLEN_LOCAL = 3;

inline constexpr u32 gpu_memory_region_name_len = 16;

struct gpu_memory_region_ops {
    u32 flags;
    int (*init)(gpu_memory_region* mem);
    void (*release)(gpu_memory_region* mem);
    // Sets up obj as an object of size bytes in the region.
    int (*init_object)(gpu_memory_region* mem, drm_vyra_gem_object* obj, u32 size, u32 page_size, u32 flags);
};
#if defined(__i386__)
VMOD_CHECK_SIZE(gpu_memory_region_ops, 16);
#endif

// The CPU's window onto a region's memory.
struct gpu_io_mapping {
    u32 base;  // physical address
    u32 size;
    u32 prot;  // 11: write-combining
    void* vaddr;
};

struct gpu_memory_region {
    vyra_device* device;
    const gpu_memory_region_ops* ops;
    gpu_io_mapping io_map;
    io_resource range;  // physical range, flags 0x200 (memory)
    drm_mm_block fake_aperture;  // global-GTT node of emulated local memory
    s32 refcount;  // changed with interrupts off
    u32 io_start;  // start of the CPU window, 0 when none
    u32 min_page_size;  // smallest unit and default alignment, a power of two >= 4096
    u32 total_size;
    u32 avail_size;
    u16 type;      // INTEL_MEMORY_*
    u16 instance;  // always 0 here
    s32 id;        // slot in mm.regions
    char name[gpu_memory_region_name_len];
    bool is_private;  // not offered to clients
    u32 remapped_start;  // DMA address of emulated local memory
    struct {
        mutex lock;  // "&mem->objects.lock"
        list_head list;  // objects whose mm.region is this one
    } objects;
    bool uses_range_manager;  // never set here: TTM regions use the buddy manager
    ttm_res_manager* ttm_manager;
};

// A region with one reference, or an error value (-ENOMEM, or what init
// gave; nothing is left then).
gpu_memory_region* gpu_memory_region_create(vyra_device* dev, u32 start, u32 size, u32 min_page_size,
                                            u32 io_start, u16 type, u16 instance,
                                            const gpu_memory_region_ops* ops);
// Formats into name, truncated to 15 characters.
void gpu_memory_region_format_name(gpu_memory_region* mem, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
gpu_memory_region* gpu_memory_region_get(gpu_memory_region* mem);
// The last put runs release and frees the record.
void gpu_memory_region_put(gpu_memory_region* mem);

gpu_memory_region* gpu_memory_region_lookup(vyra_device* dev, u16 type, u16 instance);
// The first region of the type in slot order, or null.
gpu_memory_region* gpu_memory_region_by_type(vyra_device* dev, u16 type);
// Takes [offset, offset + size) of the region out of its buddy manager.
[[nodiscard]] int gpu_memory_region_reserve(gpu_memory_region* mem, u32 offset, u32 size);

// Hardware probe: the regions of the device info's mask. On a failure the
// regions made so far are put again.
[[nodiscard]] int gpu_memory_regions_probe(vyra_device* dev);
void gpu_memory_regions_put_all(vyra_device* dev);

void vyra_gem_object_attach_region(drm_vyra_gem_object* obj, gpu_memory_region* mem);
void vyra_gem_object_detach_region(drm_vyra_gem_object* obj);

// An object of size bytes rounded up to page_size (or the region's smallest
// page), or an error value: -ENODEV without a region, -ENOMEM, or what the
// region's init_object gave.
drm_vyra_gem_object* vyra_gem_object_create_in_region(gpu_memory_region* mem, u32 size, u32 page_size, u32 flags);
drm_vyra_gem_object* vyra_gem_object_new_in_lmem(vyra_device* dev, u32 size, u32 flags);
drm_vyra_gem_object* vyra_gem_object_new_in_lmem_with_page_size(vyra_device* dev, u32 size, u32 page_size,
                                                                 u32 flags);
bool vyra_gem_object_in_local_memory(const drm_vyra_gem_object* obj);
// The CPU address of page n through the region's window.
void* vyra_gem_object_lmem_io_address(drm_vyra_gem_object* obj, u32 n);

}  // namespace vmod
