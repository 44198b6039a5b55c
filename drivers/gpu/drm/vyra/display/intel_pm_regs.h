// The memory controller's registers the watermark code reads for memory
// frequencies and latencies on the older families (the MCHBAR mirror in
// the GPU's register space). PINEVIEW's clock configuration is CLKCFG of
// the GMCH clock block; the latency scratch pad of display versions 6 to 8
// is MCH_SSKPD of the clock-gating block.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

namespace vmod {

struct mch_mem_block;
using mch_mem_reg = hw_reg<mch_mem_block>;

// PINEVIEW: bit 2 says the memory is DDR3.
inline constexpr mch_mem_reg CSHRDDR3CTL{0x101a8};
inline constexpr u32 CSHRDDR3CTL_DDR3 = 1u << 2;
// IRONLAKE: the memory and CSI PLLs (16-bit), and the latency register of
// watermark levels 1 and 2.
inline constexpr mch_mem_reg MEMPLL_CTL{0x12c20};
inline constexpr hw_field<mch_mem_block> MEMPLL_RATIO{0xff};
inline constexpr mch_mem_reg CSIPLL0{0x12c10};
inline constexpr hw_field<mch_mem_block> CSIPLL0_FSB_RATIO{0x3ff};
inline constexpr mch_mem_reg MLTR_ILK{0x11222};
inline constexpr hw_field<mch_mem_block> MLTR_WM1{0x3f};
inline constexpr hw_field<mch_mem_block> MLTR_WM2{0x3fu << 8};

}  // namespace vmod
