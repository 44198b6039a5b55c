// What the device keeps of GPU memory: its memory regions, the shrinker's
// lists and the free list of objects on their way back to the cache.
#pragma once

#include <drm/drm_mm.h>
#include <vantu/atomic.h>
#include <vantu/ioport.h>
#include <vantu/list.h>
#include <vantu/llist.h>
#include <vantu/mm.h>
#include <vantu/mutex.h>
#include <vantu/shims.h>
#include <vantu/spinlock.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct zuv_file;

struct gpu_memory_region;
struct zuv_mount;

// Region ids: the slot in mm.regions and the bit of the device info's
// region mask.
inline constexpr u32 INTEL_REGION_SMEM = 0;
inline constexpr u32 INTEL_REGION_LMEM = 1;
inline constexpr u32 INTEL_REGION_STOLEN_SMEM = 2;
inline constexpr u32 INTEL_REGION_STOLEN_LMEM = 3;
inline constexpr u32 INTEL_REGION_UNKNOWN = 4;
inline constexpr u32 VYRA_MAX_REGIONS = 4;

struct vyra_gem_mm_state {
    gpu_memory_region* regions[VYRA_MAX_REGIONS];
    gpu_memory_region* stolen_region;  // the stolen region probe made, if any

    // Stolen memory: its range, the part the hardware reserves at its top,
    // and the allocator over the rest (offsets from the start of the
    // range), usable only once stolen_ready is set.
    io_resource dsm;
    io_resource dsm_reserved;
    u32 stolen_usable_size;
    drm_mm_allocator stolen;
    bool stolen_ready;
    vmod::mutex stolen_lock;  // "&vyra->mm.stolen_lock": every change of stolen
    zuv_mount* gemfs;  // private mount of object files; never made on this host

    // The shrinker's lists and their totals, under obj_lock (interrupts off).
    [[no_unique_address]] spinlock obj_lock;
    list_head purge_list;   // objects whose contents may be discarded
    list_head shrink_list;  // every other object with pages
    u32 shrink_count;
    u64 shrink_memory;  // bytes
    // Registered with the host, which never calls them: the driver shrinks
    // on its own paths.
    vmod::shrinker shrinker;
    notifier_block oom_notifier;
    notifier_block vmap_notifier;

    // Objects between their last reference and their return to the cache.
    llist_list free_list;
    work_item free_work;
    atomic_counter free_count;

    // The anonymous file every user mapping of the device's objects uses,
    // made at the first mapping (one device reference while it lives).
    zuv_file* mmap_singleton;
};

}  // namespace vmod
