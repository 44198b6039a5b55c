// Registers of the VALLEYVIEW and CHERRYVIEW GT power hand-over: wake
// control, the power-well status and the survivability register, and the
// G-unit registers VALLEYVIEW loses in its low-power state.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct vlv_gtlc_block;
using vlv_gtlc_reg = hw_reg<vlv_gtlc_block>;
inline constexpr vlv_gtlc_reg VLV_GTLC_WAKE_CTRL{0x130090};
inline constexpr u32 VLV_GTLC_ALLOWWAKEREQ = 1u << 0;
inline constexpr u32 VLV_GTLC_RENDER_CTX_EXISTS = 1u << 25;
inline constexpr u32 VLV_GTLC_MEDIA_CTX_EXISTS = 1u << 24;
inline constexpr vlv_gtlc_reg VLV_GTLC_PW_STATUS{0x130094};
inline constexpr u32 VLV_GTLC_ALLOWWAKEACK = 1u << 0;
inline constexpr u32 VLV_GTLC_ALLOWWAKEERR = 1u << 1;
inline constexpr u32 VLV_GTLC_PW_MEDIA_STATUS_MASK = 1u << 5;
inline constexpr u32 VLV_GTLC_PW_RENDER_STATUS_MASK = 1u << 7;
inline constexpr vlv_gtlc_reg VLV_GTLC_SURVIVABILITY_REG{0x130098};
inline constexpr u32 VLV_GFX_CLK_STATUS_BIT = 1u << 3;
inline constexpr u32 VLV_GFX_CLK_FORCE_ON_BIT = 1u << 2;

// The G-unit registers saved before the low-power state and written back
// after it, in that order: arbitration and request limits, the engines'
// status page addresses, TLB and ECO controls, the RPS and RC6 set-up, the
// GT and PM interrupt masks and enables, the RC6 counters, clock gating,
// the GT FIFO control, wake and survivability, and the display-side
// G-unit registers. ARB_MODE is a masked register; the wake control and
// survivability registers are written back with care.
inline constexpr vyra_reg ARB_MODE{0x4030};
inline constexpr u32 ARB_MODE_ALL_MASK_BITS = 0xffff0000;
inline constexpr u32 VLV_S0IX_REG_COUNT = 65;
inline constexpr vyra_reg VLV_S0IX_REGS[VLV_S0IX_REG_COUNT] = {
    vyra_reg(0x4028),   vyra_reg(0x402c),   ARB_MODE,           vyra_reg(0x4034),   vyra_reg(0x4038),
    vyra_reg(0x403c),   vyra_reg(0x4040),   vyra_reg(0x4044),   vyra_reg(0x4048),   vyra_reg(0x404c),
    vyra_reg(0x4050),   vyra_reg(0x4054),   vyra_reg(0x4058),   vyra_reg(0x405c),   vyra_reg(0x4060),
    vyra_reg(0x4064),   vyra_reg(0x4068),   vyra_reg(0x406c),   vyra_reg(0x4070),   vyra_reg(0x4074),
    vyra_reg(0x4080),   vyra_reg(0x4090),   vyra_reg(0x4180),   vyra_reg(0x4280),   vyra_reg(0x4700),
    vyra_reg(0x9024),   vyra_reg(0x9028),   vyra_reg(0x907c),   vyra_reg(0x9400),   vyra_reg(0x9408),
    vyra_reg(0x9410),   vyra_reg(0x9414),   vyra_reg(0x9420),   vyra_reg(0x9424),   vyra_reg(0xa000),
    vyra_reg(0xa080),   vyra_reg(0xa084),   vyra_reg(0xa180),   vyra_reg(0xa294),   vyra_reg(0xa010),
    vyra_reg(0xa088),   vyra_reg(0xa0b0),   vyra_reg(0xa0bc),   vyra_reg(0xa194),   vyra_reg(0x44014),
    vyra_reg(0x4401c),  vyra_reg(0x44024),  vyra_reg(0x4402c),  vyra_reg(0x4f100),  vyra_reg(0x4f104),
    vyra_reg(0x4f108),  vyra_reg(0x4f10c),  vyra_reg(0x4f110),  vyra_reg(0x4f114),  vyra_reg(0x4f118),
    vyra_reg(0x4f11c),  vyra_reg(0x101000), vyra_reg(0x120008), VLV_GTLC_WAKE_CTRL, VLV_GTLC_SURVIVABILITY_REG,
    vyra_reg(0x1300a4), vyra_reg(0x182030), vyra_reg(0x182034), vyra_reg(0x182120), vyra_reg(0x182064),
};

}  // namespace vmod
