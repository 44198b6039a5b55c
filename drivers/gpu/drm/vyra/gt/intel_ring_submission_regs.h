// Registers of the legacy ring back end (graphics versions 2 to 7) beyond
// the engine registers every back end shares (intel_gt_regs.h): where the
// status page goes per generation, the TLB and sync flushes, the
// per-process page directory, the version 6 video engine's sleep control
// and the L3 remapping registers.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct legacy_ring_block;
using legacy_ring_reg = hw_reg<legacy_ring_block>;

// Relative to the engine's MMIO base.
constexpr legacy_ring_reg RING_PSMI_CTL(u32 base) { return legacy_ring_reg(base + 0x50); }
constexpr legacy_ring_reg RING_INSTPM(u32 base) { return legacy_ring_reg(base + 0xc0); }
constexpr legacy_ring_reg RING_PP_DIR_DCLV(u32 base) { return legacy_ring_reg(base + 0x220); }
constexpr legacy_ring_reg RING_PP_DIR_BASE(u32 base) { return legacy_ring_reg(base + 0x228); }
constexpr legacy_ring_reg RING_HWS_PGA_GEN6(u32 base) { return legacy_ring_reg(base + 0x2080); }

// RING_CTL: the valid bit and the size field (pages - 1).
inline constexpr u32 RING_VALID = 1u << 0;
inline constexpr hw_field<legacy_ring_block> RING_NR_PAGES{0x001ff000};
// INSTPM (masked).
inline constexpr u32 INSTPM_SYNC_FLUSH = 1u << 5;
inline constexpr u32 INSTPM_TLB_INVALIDATE = 1u << 9;
// PP_DIR_DCLV: every directory cacheline valid (2 GiB).
inline constexpr u32 PP_DIR_DCLV_2G = 0xffffffff;

// Version 7: the status page registers by engine; the render engine's
// serves any engine not listed.
inline constexpr legacy_ring_reg RENDER_HWS_PGA_GEN7{0x4080};
inline constexpr legacy_ring_reg BSD_HWS_PGA_GEN7{0x4180};
inline constexpr legacy_ring_reg BLT_HWS_PGA_GEN7{0x4280};
inline constexpr legacy_ring_reg VEBOX_HWS_PGA_GEN7{0x4380};
// The oldest chipsets: the status page's physical address.
inline constexpr legacy_ring_reg HWS_PGA{0x2080};

// Version 6: the video engine's sleep control (masked) and its context ID
// (64 bits, two halves).
inline constexpr legacy_ring_reg GEN6_BSD_SLEEP_PSMI_CONTROL{0x12050};
inline constexpr u32 GEN6_BSD_SLEEP_MSG_DISABLE = 1u << 0;
inline constexpr u32 GEN6_BSD_SLEEP_INDICATOR = 1u << 3;
inline constexpr legacy_ring_reg GEN6_BSD_RNCID{0x12198};
inline constexpr legacy_ring_reg GEN6_BSD_RNCID_UDW{0x1219c};

// Each engine's user interrupt in its generation's interrupt bank: the
// main bank of versions 2 to 4, the GT bank of 5 to 7 (the PM bank for the
// video enhancement engine).
inline constexpr u32 RING_IRQ_RENDER_GMCH = 1u << 1;
inline constexpr u32 RING_IRQ_BSD_GMCH = 1u << 25;
inline constexpr u32 RING_IRQ_RENDER = 1u << 0;
inline constexpr u32 RING_IRQ_BSD_ILK = 1u << 5;
inline constexpr u32 RING_IRQ_BSD = 1u << 12;
inline constexpr u32 RING_IRQ_BLT = 1u << 22;
inline constexpr u32 RING_IRQ_VEBOX = 1u << 10;

// Version 7: the L3 remapping table of a slice, 32 registers.
inline constexpr u32 GEN7_L3LOG_REGS = 32;
constexpr legacy_ring_reg GEN7_L3LOG(u32 slice, u32 i) { return legacy_ring_reg(0xb070 + 0x200 * slice + 4 * i); }

}  // namespace vmod
