// Registers of GPU reset: the GT reset domains (graphics version 6 on),
// each engine's reset handshake (version 8 on), the scaler/format-converter
// locks of the media engines (version 11 on), the gen 5 reset register, the
// G4X media clock gate, and the reset byte of configuration space (versions
// 3 and 4).
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct gt_reset_block;
using gt_reset_reg = hw_reg<gt_reset_block>;

// Graphics version 6 on: a bit per domain, clear once that domain is reset.
inline constexpr gt_reset_reg GEN6_GDRST{0x941c};
inline constexpr u32 GEN6_GRDOM_FULL = 1u << 0;
// The domain bit of each engine id; 0: the engine has none.
inline constexpr u32 gen6_engine_reset_domain[] = {0x2, 0x8, 0x4, 0x80, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0};
inline constexpr u32 gen11_engine_reset_domain[] = {0x2,   0x4,   0x20,   0x40,   0x80,   0x100,  0x200,
                                                    0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000, 0x10000};
// The scaler/format-converter units, from bit 17 up.
constexpr u32 GEN11_GRDOM_SFC(u32 unit) { return 0x20000u << unit; }
// The GuC's domain.
inline constexpr u32 GEN9_GRDOM_GUC = 1u << 5;
inline constexpr u32 GEN11_GRDOM_GUC = 1u << 3;

// Graphics version 8 on: each engine's request/ready handshake (masked).
constexpr gt_reset_reg RING_RESET_CTL(u32 base) { return gt_reset_reg(base + 0xd0); }
inline constexpr u32 RESET_CTL_REQUEST_RESET = 1u << 0;
inline constexpr u32 RESET_CTL_READY_TO_RESET = 1u << 1;
inline constexpr u32 RESET_CTL_CAT_ERROR = 1u << 2;

// Graphics version 11 on: forced lock of an engine's SFC, its
// acknowledgement and whether the engine uses it.
constexpr gt_reset_reg GEN11_VCS_SFC_FORCED_LOCK(u32 base) { return gt_reset_reg(base + 0x88c); }
constexpr gt_reset_reg GEN11_VCS_SFC_LOCK_STATUS(u32 base) { return gt_reset_reg(base + 0x890); }
inline constexpr u32 GEN11_VCS_SFC_FORCED_LOCK_BIT = 1u << 0;
inline constexpr u32 GEN11_VCS_SFC_USAGE_BIT = 1u << 0;
inline constexpr u32 GEN11_VCS_SFC_LOCK_ACK_BIT = 1u << 1;
constexpr gt_reset_reg GEN11_VECS_SFC_FORCED_LOCK(u32 base) { return gt_reset_reg(base + 0x201c); }
constexpr gt_reset_reg GEN11_VECS_SFC_LOCK_ACK(u32 base) { return gt_reset_reg(base + 0x2018); }
constexpr gt_reset_reg GEN11_VECS_SFC_USAGE(u32 base) { return gt_reset_reg(base + 0x2014); }
inline constexpr u32 GEN11_VECS_SFC_FORCED_LOCK_BIT = 1u << 0;
inline constexpr u32 GEN11_VECS_SFC_LOCK_ACK_BIT = 1u << 0;
inline constexpr u32 GEN11_VECS_SFC_USAGE_BIT = 1u << 0;
// Graphics version 12: the video decoder's HCP unit uses the SFC.
constexpr gt_reset_reg GEN12_HCP_SFC_LOCK_STATUS(u32 base) { return gt_reset_reg(base + 0x2914); }
inline constexpr u32 GEN12_HCP_SFC_USAGE_BIT = 1u << 0;

// Graphics version 5: one domain at a time, bit 0 clear once done.
inline constexpr gt_reset_reg ILK_GDSR{0x12ca4};
inline constexpr u32 ILK_GRDOM_RENDER_RESET = 3;  // render domain with enable
inline constexpr u32 ILK_GRDOM_MEDIA_RESET = 7;   // media domain with enable
inline constexpr u32 ILK_GRDOM_RESET_ENABLE = 1u << 0;

// G4X: the media unit's clock gate, off while the media domain resets.
inline constexpr gt_reset_reg VDECCLK_GATE_D{0x620c};
inline constexpr u32 VCP_UNIT_CLOCK_GATE_DISABLE = 1u << 4;

// Graphics versions 3 and 4: the reset byte in the GPU's configuration
// space.
inline constexpr int GMCH_GDRST = 0xc0;
inline constexpr u8 GRDOM_RESET_ENABLE = 1u << 0;
inline constexpr u8 GRDOM_RESET_STATUS = 1u << 1;
inline constexpr u8 GRDOM_RENDER_RESET = 5;   // G4X: render domain with enable
inline constexpr u8 GRDOM_MEDIA_RESET = 13;   // G4X: media domain with enable

}  // namespace vmod
