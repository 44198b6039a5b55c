// The GT's migration context: one pinned context "migrate" on the first copy
// engine whose private address space maps, per copy engine instance i at
// i << 32, a source window (8 MiB), a destination window (8 MiB) and the
// page tables of both windows, so that a request writes the entries of up
// to 8 MiB of pages into the windows with store-data commands and then
// blits over them. Each step runs with arbitration off, so no other
// migration request on the engine rewrites the windows in between.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct dma_fence_base;
struct intel_context;
struct sg_entry;
struct vyra_gt;
struct vyra_request;

struct vyra_migrate {
    intel_context* context;  // null when set-up did not succeed
};

// Window layout of one engine instance.
inline constexpr u64 MIGRATE_WINDOW_SIZE = 8ull << 20;
inline constexpr u64 MIGRATE_PT_OFFSET = 2 * MIGRATE_WINDOW_SIZE;
inline constexpr u64 MIGRATE_VM_SIZE = MIGRATE_PT_OFFSET + 32 * 1024;  // the windows and their page tables

// 0, -ENODEV without a copy engine or an address space that can walk its
// page tables, or the allocation, locking or pinning error.
[[nodiscard]] int vyra_migrate_setup(vyra_migrate* m, vyra_gt* gt);
void vyra_migrate_teardown(vyra_migrate* m);

// Copies src into dst (scatter lists of DMA-mapped pages) in steps of at
// most 8 MiB, one request each; the first waits for `await` when given.
// *out is the last request queued (a reference), null if none: callers wait
// on it even after an error.
[[nodiscard]] int migrate_copy_on_context(intel_context* ce, dma_fence_base* await, sg_entry* src, u32 src_cache,
                                          bool src_lmem, sg_entry* dst, u32 dst_cache, bool dst_lmem,
                                          vyra_request** out);
// Fills the pages with the 32-bit value the same way.
[[nodiscard]] int migrate_clear_on_context(intel_context* ce, dma_fence_base* await, sg_entry* sg, u32 cache,
                                           bool lmem, u32 value, vyra_request** out);

}  // namespace vmod
