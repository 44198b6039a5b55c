// The per-process GTT of graphics versions 6 and 7: one directory of 512
// 32-bit entries over page tables of 1024 entries (4 MiB each, 2 GiB in
// all). The directory is no page of its own: its entries are 512
// consecutive entries of the global GTT, held by pinning a 2 MiB
// placeholder into it. Directory entries never go while the space lives
// (the hardware caches them with no way to invalidate), so tables that
// became unused are only freed when the placeholder is unbound.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gpu_address_space;
struct gpu_ppgtt;
struct vyra_gem_ww_ctx;
struct vyra_gt;

// A new space, or an error value.
gpu_ppgtt* gen6_ppgtt_build(vyra_gt* gt);

// Pins the directory into the global GTT (64 KiB aligned, as high as it
// goes) for the first user; later users only count. With ww the space's
// objects are locked into it, else in a context of its own. 0 or the
// lock's or the pin's error.
[[nodiscard]] int gen6_ppgtt_pd_pin(gpu_address_space* vm, vyra_gem_ww_ctx* ww);
void gen6_ppgtt_pd_unpin(gpu_address_space* vm);
// What the engines' page-directory base register takes: the directory's
// offset in the global GTT, valid while it is pinned.
u32 gen6_ppgtt_pd_base(gpu_address_space* vm);

// The GT's per-process GTT enables.
void gen6_ppgtt_enable(vyra_gt* gt);
void gen7_ppgtt_enable(vyra_gt* gt);

}  // namespace vmod
