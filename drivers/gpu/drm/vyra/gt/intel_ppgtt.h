// Per-process GTTs: what the four-level layout (graphics version 8 on,
// gen8_ppgtt) and the single-level layout of graphics versions 6 and 7
// (gen6_ppgtt) share. A space is a tree of page-table objects that share
// the space's reservation; its tables are made ahead of a bind, outside the
// space's mutex, into a stash that the bind then consumes.
//
// Locks: a directory's lock (interrupts off) guards its entry array while
// entries come and go; use counts are atomic. No page-table object is ever
// allocated under a directory lock or the space's mutex.
#pragma once

#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"

#include <vantu/atomic.h>
#include <vantu/spinlock.h>
#include <vantu/types.h>

namespace vmod {

struct drm_vyra_gem_object;
struct gpu_address_space;
struct vyra_gt;
struct vyra_vma;

// One page of entries. While it waits in a stash its use count's storage
// links it there.
struct vyra_page_table {
    drm_vyra_gem_object* base;
    union {
        atomic_counter used;  // entries in use; for directories child tables and pins
        vyra_page_table* stash;
    };
};

// A page table whose entries are child tables (or directories); the entry
// array holds the child records.
struct vyra_page_directory {
    vyra_page_table pt;  // first: a directory is handled as its table too
    vyra_page_table** entry;
    [[no_unique_address]] spinlock lock;
};

inline vyra_page_directory* vyra_as_pd(vyra_page_table* pt) { return container_of(pt, &vyra_page_directory::pt); }

// Entries per table of the four-level layout, and of a full directory.
inline constexpr u32 VYRA_PDES = 512;

struct gpu_ppgtt {
    gpu_address_space vm;  // first
    vyra_page_directory* pd;  // the top directory
};

inline gpu_ppgtt* vyra_vm_to_ppgtt(gpu_address_space* vm) { return container_of(vm, &gpu_ppgtt::vm); }

// Page tables made before the space's mutex is taken: [0] tables, [1]
// directories.
struct vyra_vm_pt_stash {
    vyra_page_table* pt[2];
};

// A new space for the GT's generation (the single-level layout before
// graphics version 8), or an error value.
gpu_ppgtt* vyra_ppgtt_create_for_gen(vyra_gt* gt);
gpu_address_space* vyra_ppgtt_vm(gpu_ppgtt* ppgtt);

// The GT's hardware set-up of per-process GTTs: the GTT workarounds, and
// the enables of graphics versions 6 and 7. 0.
[[nodiscard]] int intel_ppgtt_init_hw(vyra_gt* gt);

// Tables for a range of size bytes anywhere (room for a misaligned start),
// then mapped with the space's objects locked: 0 or -ENOMEM, or the
// mapping's error. The free takes back what the bind left.
[[nodiscard]] int vyra_vm_alloc_pt_stash(gpu_address_space* vm, vyra_vm_pt_stash* stash, u64 size);
[[nodiscard]] int vyra_vm_map_pt_stash(gpu_address_space* vm, vyra_vm_pt_stash* stash);
void vyra_vm_free_pt_stash(gpu_address_space* vm, vyra_vm_pt_stash* stash);

// The VMA operations of a per-process space. The bind makes the VMA's
// page tables from the stash the first time, then writes its entries;
// the unbind clears them if its tables were made.
void ppgtt_bind_vma(gpu_address_space* vm, vyra_vm_pt_stash* stash, vyra_vma* vma, u32 cache_level, u32 flags);
void ppgtt_unbind_vma(gpu_address_space* vm, vyra_vma* vma);
[[nodiscard]] int ppgtt_set_pages(vyra_vma* vma);

// ---------------------------------------------------------------------------
// For the builders of both layouts.

// The record's common part for the GT: the space's total from the
// platform's address width, the space set up, the VMA operations.
void ppgtt_init(gpu_ppgtt* ppgtt, vyra_gt* gt);

// A table with a 4 KiB page-table object, or an error value (-ENOMEM).
vyra_page_table* vyra_alloc_pt(gpu_address_space* vm);
// A directory record of count entries without an object, or null.
vyra_page_directory* vyra_alloc_pd_record(u32 count);
// A full directory with its object, or an error value (-ENOMEM).
vyra_page_directory* vyra_alloc_pd(gpu_address_space* vm);
// Frees a table (lvl 0) or a directory's record and entry array; the
// object goes with either.
void vyra_free_px(gpu_address_space* vm, vyra_page_table* pt, int lvl);

// Entry idx of the directory's page := encode(child's address, LLC), with
// one more use of the directory.
void vyra_set_pd_entry(vyra_page_directory* pd, u32 idx, vyra_page_table* child,
                       u64 (*encode)(u32 addr, u32 cache_level));
// Entry idx back at scratch, one use less.
void vyra_clear_pd_entry(vyra_page_directory* pd, u32 idx, const drm_vyra_gem_object* scratch);
// Drops a use of the child; the last points the entry at scratch and
// returns true (the caller frees the child).
[[nodiscard]] bool vyra_release_pd_entry(vyra_page_directory* pd, u32 idx, vyra_page_table* child,
                                         const drm_vyra_gem_object* scratch);

// The 64-bit entries of a table, through its kernel mapping.
inline u64* vyra_pt_entries(const vyra_page_table* pt) { return static_cast<u64*>(gpu_pt_vaddr(pt->base)); }

}  // namespace vmod
