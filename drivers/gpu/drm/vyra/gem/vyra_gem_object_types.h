// The driver's buffer object: the GEM base of the graphics core extended
// with what the driver keeps per object, and the operations table through
// which each backing store (memory-backed file, stolen memory, internal
// pages, TTM, shared buffer ...) serves it.
//
// Objects come zeroed from the "drm_vyra_gem_object" cache. The last
// reference puts an object on the device's free list; a worker tears it
// down and hands its storage back one RCU grace period later, so a lookup
// that only holds RCU may still read it until then.
#pragma once

#include <drm/drm_gem.h>
#include <drm/ttm/ttm_bo.h>
#include <vantu/atomic.h>
#include <vantu/list.h>
#include <vantu/llist.h>
#include <vantu/mutex.h>
#include <vantu/radix-tree.h>
#include <vantu/rbtree.h>
#include <vantu/rcupdate.h>
#include <vantu/scatterlist.h>
#include <vantu/spinlock.h>
#include <vantu/types.h>

namespace vmod {

struct drm_mm_block;
struct drm_vyra_gem_object;
struct frontbuffer_tracker;
struct gpu_address_space;
struct gpu_memory_region;
struct vyra_gem_pread_args;
struct vyra_gem_pwrite_args;
struct zuv_vm_ops;

// Object flags. OBJ_TILING_QUIRK and OBJ_WAS_BOUND change while the object
// lives and are changed with interrupts off.
inline constexpr u32 OBJ_CONTIGUOUS = 1u << 0;
inline constexpr u32 OBJ_VOLATILE = 1u << 1;
inline constexpr u32 OBJ_CPU_CLEAR = 1u << 2;
inline constexpr u32 OBJ_USER = 1u << 3;
inline constexpr u32 OBJ_READONLY = 1u << 4;
inline constexpr u32 OBJ_TILING_QUIRK = 1u << 5;
inline constexpr u32 OBJ_WAS_BOUND = 1u << 6;

// What backs the object: system pages with page records, or device memory
// through an I/O mapping. Neither: the CPU cannot reach the backing.
inline constexpr u32 MEM_STRUCT_PAGES = 1u << 0;
inline constexpr u32 MEM_IOMEM = 1u << 1;

// GPU caching levels.
inline constexpr u32 VYRA_CACHE_NONE = 0;
inline constexpr u32 VYRA_CACHE_LLC = 1;
inline constexpr u32 VYRA_CACHE_L3_LLC = 2;
inline constexpr u32 VYRA_CACHE_WT = 3;

// Bits of cache_coherent.
inline constexpr u32 VYRA_COHERENT_READ = 1u << 0;
inline constexpr u32 VYRA_COHERENT_WRITE = 1u << 1;

// Domains of read_domains and write_domain.
inline constexpr u16 VYRA_DOMAIN_CPU = 0x01;
inline constexpr u16 VYRA_DOMAIN_GPU_MASK = 0x3e;
inline constexpr u16 VYRA_DOMAIN_GTT = 0x40;
inline constexpr u16 VYRA_DOMAIN_WC = 0x80;

// mm.madvise.
inline constexpr u32 VYRA_MADV_WILLNEED = 0;
inline constexpr u32 VYRA_MADV_DONTNEED = 1;
inline constexpr u32 VYRA_MADV_PURGED = 2;

// Flags of a backing-operations table.
inline constexpr u32 OPS_SHRINKABLE = 1u << 1;  // the shrinker may take the pages back
inline constexpr u32 OPS_PROXY = 1u << 2;       // the caching request refuses the object
inline constexpr u32 OPS_NO_MMAP = 1u << 3;     // user mappings are refused

// A backing store. Only get_pages and put_pages are needed; an empty slot
// means the store has nothing to do there.
struct vyra_gem_backing_ops {
    u32 flags;
    // Obtains the backing and installs it with vyra_gem_object_set_pages.
    int (*get_pages)(drm_vyra_gem_object* obj);
    // Gives back a table that vyra_gem_object_unset_pages took away.
    void (*put_pages)(drm_vyra_gem_object* obj, sg_list_table* pages);
    void (*truncate)(drm_vyra_gem_object* obj);   // the contents go for good
    void (*writeback)(drm_vyra_gem_object* obj);  // dirty pages toward storage
    // Fast paths of the read and write requests; -ENODEV sends the caller to
    // its generic path.
    int (*pread)(drm_vyra_gem_object* obj, const vyra_gem_pread_args* args);
    int (*pwrite)(drm_vyra_gem_object* obj, const vyra_gem_pwrite_args* args);
    u64 (*mmap_offset)(drm_vyra_gem_object* obj);  // a store that manages CPU mappings itself
    int (*dmabuf_export)(drm_vyra_gem_object* obj);
    void (*adjust_lru)(drm_vyra_gem_object* obj);    // at every unlock
    void (*delayed_free)(drm_vyra_gem_object* obj);  // instead of the default teardown
    int (*migrate)(drm_vyra_gem_object* obj, gpu_memory_region* region);
    void (*release)(drm_vyra_gem_object* obj);  // last step of teardown
    const zuv_vm_ops* mmap_ops;
    const char* name;
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(vyra_gem_backing_ops, get_pages, 4);
VMOD_CHECK_OFFSET(vyra_gem_backing_ops, adjust_lru, 36);
VMOD_CHECK_OFFSET(vyra_gem_backing_ops, name, 56);
VMOD_CHECK_SIZE(vyra_gem_backing_ops, 60);
#endif

// The cached lookup from a page index to its scatter entry. The forward
// walk records every entry it passes: the entry at its first index, a
// value entry with that first index at each further index. Below
// sg_iter_idx the tree answers under RCU alone.
struct vyra_gem_page_lookup {
    sg_entry* sg_iter_pos;  // the entry the walk reached
    u32 sg_iter_idx;        // its first page index
    xa_tree sg_iter_tree;
    mutex sg_iter_lock;     // serialises the walk
};

// Where a freed object waits: on the device's free list, then for its RCU
// grace period.
union vyra_gem_free_node {
    llist_link freed;
    rcu_head rcu;
};

// Kernel mapping types; MAP_OVERRIDE replaces a cached mapping of the
// other type. mm.mapping keeps the type in the low 12 bits.
inline constexpr u32 MAP_WB = 0;
inline constexpr u32 MAP_WC = 1;
inline constexpr u32 MAP_OVERRIDE = 1u << 31;
inline constexpr uptr MAP_TYPE_MASK = 0xfff;

struct drm_vyra_gem_object {
    // A TTM-backed object uses the whole TTM buffer, whose GEM base is
    // this one; no other store touches the rest.
    union {
        drm_gem_obj base;
        ttm_buffer __do_not_access;
    };
    const vyra_gem_backing_ops* ops;

    [[no_unique_address]] spinlock vma_lock;  // guards vma_list and vma_tree
    list_head vma_list;  // global-GTT VMAs at the head, per-process ones at the tail
    rb_tree_root vma_tree;

    list_head lut_list;  // handle lookups of GEM contexts (vyra_lut_handle)
    [[no_unique_address]] spinlock lut_lock;

    list_head ww_link;  // in the object list of the acquire context holding the lock

    gpu_address_space* resv_shared_from;  // one reference, dropped at teardown
    u64 encode;  // a page-table object: the entry that points at it (scratch)

    vyra_gem_free_node free_node;

    u32 mmap_fault_count;  // faulted-in global-GTT user mappings
    list_head mmap_fault_link;
    [[no_unique_address]] spinlock mmo_lock;  // guards mmo_tree
    rb_tree_root mmo_tree;  // vyra_mmap_offset records by mapping type

    u32 flags;      // OBJ_*
    u32 mem_flags;  // MEM_*
    u32 cache_level : 3;
    u32 cache_coherent : 2;  // VYRA_COHERENT_*
    u32 cache_dirty : 1;     // CPU cache lines may need a flush before GPU or display use
    u16 read_domains;
    u16 write_domain;  // the one domain that may hold dirty data, or 0

    frontbuffer_tracker* frontbuffer;  // read under RCU; set: the object is a framebuffer

    u32 tiling_stride;  // tiling mode in bits 0-6, fence stride in bits 7-31

    struct {
        atomic_counter pages_pins;
        atomic_counter shrink_pins;  // holds off the shrinker lists; 0 while on one
        gpu_memory_region** placements;  // owned when n_placements > 1
        s32 n_placements;  // 0: the current region only
        gpu_memory_region* region;  // one region reference
        list_head region_link;      // in the region's object list
        sg_list_table* pages;       // null, the table, or an error value
        uptr mapping;               // cached kernel mapping | type
        struct {
            u32 phys;  // OR of every entry length
            u32 sg;    // GTT page sizes the object can use
            u32 gtt;   // in use (kept per VMA)
        } page_sizes;
        vyra_gem_page_lookup get_page;
        vyra_gem_page_lookup get_dma_page;
        list_head shrink_link;  // in the shrink or purge list, else empty
        u32 madvise : 2;
        u32 dirty : 1;  // written since the pages were obtained
    } mm;

    struct {
        sg_list_table* cached_io_st;
        vyra_gem_page_lookup get_io_page;
        u32 created : 1;
    } ttm;

    u32* bit_17;  // bit 17 of each page's address, kept for swizzled tiled objects

    union {
        drm_mm_block* stolen;  // the range of a stolen object
        uptr backing_word;     // the same word for other stores' own use
    };
};

inline drm_vyra_gem_object* to_vyra_gem_object(drm_gem_obj* gem) { return container_of(gem, &drm_vyra_gem_object::base); }

inline void vyra_gem_object_get(drm_vyra_gem_object* obj) { drm_gem_object_ref(&obj->base); }
inline void vyra_gem_object_put(drm_vyra_gem_object* obj) { drm_gem_object_unref(&obj->base); }

}  // namespace vmod
