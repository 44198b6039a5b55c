// The four-level per-process GTT of graphics version 8 on: 64-bit entries,
// 512 per table, three levels of directories above the page tables for
// spaces beyond 4 GiB, or a top directory of four entries over four
// directories that never go for a 4 GiB space. Objects with large
// contiguous chunks are mapped with 2 MiB entries in the directory above
// the tables, or with tables marked as holding 64 KiB pages.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gpu_ppgtt;
struct vyra_gt;

// A new space of the platform's address width, or an error value
// (-ENOMEM).
gpu_ppgtt* gen8_ppgtt_build(vyra_gt* gt);

// Entry encodings: of a page (or of a 2 MiB block with GEN8_PDE_PS_2M
// added), and of a directory entry pointing at a table.
u64 gen8_pte_encode(u32 addr, u32 cache_level, u32 flags);
u64 gen8_pde_encode(u32 addr, u32 cache_level);

inline constexpr u64 GEN8_PAGE_PRESENT = 1u << 0;
inline constexpr u64 GEN8_PAGE_RW = 1u << 1;
inline constexpr u64 GEN8_PDE_PS_2M = 1u << 7;    // a directory entry that maps 2 MiB itself
inline constexpr u64 GEN8_PDE_IPS_64K = 1u << 11; // the table's entries map 64 KiB pages
inline constexpr u64 GEN12_PPGTT_PTE_LM = 1u << 11;

}  // namespace vmod
