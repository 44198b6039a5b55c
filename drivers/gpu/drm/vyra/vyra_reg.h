// Register offsets and bits of the driver core: the debug and FIFO
// registers of register access, fuses and straps, the multicast selector
// and the render timestamp.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// Unclaimed accesses (display versions with the FPGA debug register).
inline constexpr u32 FPGA_DBG = 0x42300;
inline constexpr u32 FPGA_DBG_RM_NOCLAIM = 1u << 31;

// Unclaimed accesses on VALLEYVIEW and CHERRYVIEW.
inline constexpr u32 CLAIM_ER = 0x182028;
inline constexpr u32 CLAIM_ER_CLR = 1u << 31;
inline constexpr u32 CLAIM_ER_OVERFLOW = 1u << 16;
inline constexpr u32 CLAIM_ER_CTR_MASK = 0xffff;

// The GT write FIFO of graphics versions 6 and 7.
inline constexpr u32 GTFIFODBG = 0x120000;
inline constexpr u32 GTFIFOCTL = 0x120008;
inline constexpr u32 GT_FIFO_FREE_ENTRIES_MASK = 0x7f;
inline constexpr u32 GT_FIFO_NUM_RESERVED_ENTRIES = 20;

// The render ring's mode register: the target of the gen 5 dummy write.
inline constexpr u32 RENDER_MI_MODE = 0x209c;

// The render engine's timestamp.
inline constexpr u32 RENDER_RING_TIMESTAMP = 0x2358;
inline constexpr u32 RENDER_RING_TIMESTAMP_UDW = 0x235c;

// Which slice and subslice answer a replicated register.
inline constexpr u32 GEN8_MCR_SELECTOR = 0xfdc;
constexpr u32 GEN8_MCR_SLICE(u32 s) { return (s & 3) << 26; }
constexpr u32 GEN8_MCR_SUBSLICE(u32 ss) { return (ss & 3) << 24; }
inline constexpr u32 GEN8_MCR_SLICE_MASK = GEN8_MCR_SLICE(3);
inline constexpr u32 GEN8_MCR_SUBSLICE_MASK = GEN8_MCR_SUBSLICE(3);
constexpr u32 GEN11_MCR_SLICE(u32 s) { return (s & 0xf) << 27; }
constexpr u32 GEN11_MCR_SUBSLICE(u32 ss) { return (ss & 7) << 24; }
inline constexpr u32 GEN11_MCR_SLICE_MASK = GEN11_MCR_SLICE(0xf);
inline constexpr u32 GEN11_MCR_SUBSLICE_MASK = GEN11_MCR_SUBSLICE(7);

// Local memory of a discrete part.
inline constexpr u32 GU_CNTL = 0x101010;
inline constexpr u32 LMEM_INIT = 1u << 7;

// Display fuses and straps.
struct display_fuse_block;
using display_fuse_reg = hw_reg<display_fuse_block>;
inline constexpr display_fuse_reg FUSE_STRAP{0x42014};
inline constexpr u32 ILK_INTERNAL_DISPLAY_DISABLE = 1u << 30;
inline constexpr u32 IVB_PIPE_C_DISABLE = 1u << 28;
inline constexpr display_fuse_reg SFUSE_STRAP{0xc2014};
inline constexpr u32 SFUSE_STRAP_FUSE_LOCK = 1u << 13;
inline constexpr u32 SFUSE_STRAP_DISPLAY_DISABLED = 1u << 7;
inline constexpr display_fuse_reg SKL_DFSM{0x51000};
inline constexpr u32 SKL_DFSM_PIPE_A_DISABLE = 1u << 30;
inline constexpr u32 SKL_DFSM_PIPE_B_DISABLE = 1u << 21;
inline constexpr u32 SKL_DFSM_PIPE_C_DISABLE = 1u << 28;
inline constexpr u32 TGL_DFSM_PIPE_D_DISABLE = 1u << 22;
inline constexpr u32 SKL_DFSM_DISPLAY_FBC_DISABLE = 1u << 27;
inline constexpr u32 ICL_DFSM_DMC_DISABLE = 1u << 23;
inline constexpr u32 GLK_DFSM_DISPLAY_DSC_DISABLE = 1u << 7;

}  // namespace vmod
