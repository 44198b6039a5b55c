// The global GTT: the one GPU address space that the engines, the display
// and the CPU's aperture share. Probe finds its size in the GMCH control
// word (or through the oldest chipsets' GTT) and maps its entries; the
// entries are written per generation, and each binding's page list is
// built for its view (normal, partial, rotated, remapped). It lives in the
// device record; the driver's load and power management call probe,
// hardware set-up, initialisation, enable, suspend, resume and teardown.
#pragma once

#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/intel_wakeref.h"

#include <drm/drm_mm.h>
#include <vantu/ioport.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/types.h>

namespace vmod {

struct fence_reg;
struct gpu_ppgtt;
struct vyra_device;
struct vyra_vma;

// The start of the range the GuC cannot reach, kept from everyone while
// the GuC is used.
inline constexpr u32 GUC_GGTT_TOP = 0xfee00000;

struct gpu_ggtt {
    gpu_address_space vm;  // first: the global GTT is an address space
    gpu_io_mapping iomap;  // the aperture, write-combined; mapped per use (no vaddr)
    io_resource gmadr;     // the aperture BAR
    u32 mappable_end;      // GTT bytes the aperture shows; 0 with local memory
    volatile u8* gsm;      // the entries
    void (*invalidate)(gpu_ggtt* ggtt);  // flushes the GPU's GTT TLBs
    gpu_ppgtt* alias;      // aliasing mode: the per-process GTT shadowing this one
    u32 bit_6_swizzle_x;
    u32 bit_6_swizzle_y;
    u32 pin_bias;  // lowest offset of objects the GuC reaches
    u32 num_fences;
    fence_reg* fence_regs;
    list_head fence_list;
    list_head userfault_list;  // objects with user faults through the aperture
    auto_wakeref userfault_wakeref;
    vmod::mutex error_mutex;  // "&ggtt->error_mutex"
    drm_mm_block error_capture;  // one page for error capture
    drm_mm_block uc_fw;          // [GUC_GGTT_TOP, total) while the GuC is used
};

inline gpu_ggtt* vyra_vm_to_ggtt(gpu_address_space* vm) { return container_of(vm, &gpu_ggtt::vm); }

// Probe: the size, the aperture, the entries' mapping and encoding, the
// scratch page. 0, -EIO (the oldest chipsets' GTT), -ENXIO (an aperture
// outside 64 MiB to 512 MiB), -ENOMEM.
[[nodiscard]] int intel_ggtt_detect(vyra_device* dev);
// The address space, its colouring, the aperture's mapping and the fence
// registers: 0 or -EIO (the probe's entries are then still held).
[[nodiscard]] int intel_ggtt_hw_setup(vyra_device* dev);
// After GEM set-up: the reserved nodes, the unused space cleared, the
// alias of aliasing mode. 0 or the balloon's or reservation's error.
[[nodiscard]] int intel_ggtt_reserve_and_clear(vyra_device* dev);
// Before graphics version 6 the chipset's GTT is switched on: 0 or -EIO.
[[nodiscard]] int intel_ggtt_hw_enable(vyra_device* dev);
// The invalidation that also tells the GuC, while it runs.
void intel_ggtt_use_guc_invalidate(gpu_ggtt* ggtt);
void intel_ggtt_drop_guc_invalidate(gpu_ggtt* ggtt);
void intel_ggtt_suspend_unbind(gpu_ggtt* ggtt);
void intel_ggtt_resume_rebind(gpu_ggtt* ggtt);
void intel_ggtt_teardown(vyra_device* dev);
// Undoes the probe alone (its entries and scratch page), when the set-up
// did not happen or failed; the late teardown follows.
void intel_ggtt_release_probe(vyra_device* dev);
void intel_ggtt_late_teardown(vyra_device* dev);
// Fence registers of the global GTT available to clients.
u32 intel_ggtt_client_fence_count(vyra_device* dev);

// A write-combined CPU mapping of [offset, offset + size) of the aperture,
// or null (a range outside it, no kernel space); undone by the unmap.
void* intel_ggtt_aperture_map(gpu_ggtt* ggtt, u64 offset, u32 size);
void intel_ggtt_aperture_unmap(gpu_ggtt* ggtt, void* addr);

// Entry encoders of each generation (address, cache level, PTE_* flags).
u64 gen8_ggtt_pte_encode(u32 addr, u32 level, u32 flags);
u64 snb_pte_encode(u32 addr, u32 level, u32 flags);
u64 ivb_pte_encode(u32 addr, u32 level, u32 flags);
u64 byt_pte_encode(u32 addr, u32 level, u32 flags);
u64 hsw_pte_encode(u32 addr, u32 level, u32 flags);
u64 iris_pte_encode(u32 addr, u32 level, u32 flags);

// The global GTT's set_pages: the normal view borrows the object's page
// list, the others build their own. 0 or an error; the VMA's page sizes
// follow the object's.
[[nodiscard]] int vyra_ggtt_set_pages(vyra_vma* vma);

}  // namespace vmod
