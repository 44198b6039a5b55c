// What the global GTT needs of the per-process GTT for its aliasing mode
// (graphics versions 6 and 7): a space created per generation, its page
// tables made ahead of a bind through a stash, and its VMA binding.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gpu_address_space;
struct gpu_ppgtt;
struct vyra_gt;
struct vyra_page_table;
struct vyra_vma;

// Page tables made before the space's mutex is taken: [0] tables, [1]
// directories.
struct vyra_vm_pt_stash {
    vyra_page_table* pt[2];
};

// An error value on failure.
gpu_ppgtt* vyra_ppgtt_create_for_gen(vyra_gt* gt);
gpu_address_space* vyra_ppgtt_vm(gpu_ppgtt* ppgtt);

[[nodiscard]] int vyra_vm_alloc_pt_stash(gpu_address_space* vm, vyra_vm_pt_stash* stash, u64 size);
[[nodiscard]] int vyra_vm_map_pt_stash(gpu_address_space* vm, vyra_vm_pt_stash* stash);
void vyra_vm_free_pt_stash(gpu_address_space* vm, vyra_vm_pt_stash* stash);

void ppgtt_bind_vma(gpu_address_space* vm, vyra_vm_pt_stash* stash, vyra_vma* vma, u32 cache_level, u32 flags);
void ppgtt_unbind_vma(gpu_address_space* vm, vyra_vma* vma);

}  // namespace vmod
