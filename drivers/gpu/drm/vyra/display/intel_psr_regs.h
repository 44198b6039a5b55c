// Registers of panel self-refresh: the PSR1 and PSR2 blocks of a
// transcoder, the exit line of DC3CO, the manual-tracking control of PSR2
// selective fetch and the planes' selective-fetch windows. The interrupt
// registers are in vyra_irq_regs.h.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// Given at their transcoder-A address and moved to a transcoder's block;
// the PSR1 block (0x608xx) of HASWELL sits `hsw_adjust` bytes lower.
struct psr_block;
using psr_reg = hw_reg<psr_block>;

constexpr psr_reg psr_register(const device_info_record& info, transcoder t, u32 trans_a_address, u32 hsw_adjust = 0)
{
    return psr_reg(static_cast<u32>(info.trans_offsets[t] - info.trans_offsets[TRANSCODER_A]) + trans_a_address +
                   info.display_mmio_offset - hsw_adjust);
}

constexpr psr_reg EDP_PSR_CTL(const device_info_record& info, transcoder t, u32 hsw_adjust)
{
    return psr_register(info, t, 0x60800, hsw_adjust);
}
inline constexpr u32 EDP_PSR_ENABLE = 1u << 31;
inline constexpr u32 EDP_PSR_RESTORE_PSR_ACTIVE_CTX = 1u << 29;
inline constexpr u32 EDP_PSR_LINK_STANDBY = 1u << 27;
inline constexpr hw_field<psr_block> EDP_PSR_MAX_SLEEP_TIME{0x01f00000};
inline constexpr u32 EDP_PSR_TP1_TP3_SEL = 1u << 11;
inline constexpr u32 EDP_PSR_CRC_ENABLE = 1u << 10;
inline constexpr hw_field<psr_block> EDP_PSR_TP2_TP3_TIME{0x00000300};
inline constexpr hw_field<psr_block> EDP_PSR_TP4_TIME{0x000000c0};
inline constexpr hw_field<psr_block> EDP_PSR_TP1_TIME{0x00000030};
inline constexpr hw_field<psr_block> EDP_PSR_IDLE_FRAMES{0x0000000f};
// Training pattern times: the codes of both TP fields (and TP4's).
inline constexpr u32 EDP_PSR_TP_TIME_500US = 0;
inline constexpr u32 EDP_PSR_TP_TIME_100US = 1;
inline constexpr u32 EDP_PSR_TP_TIME_2500US = 2;
inline constexpr u32 EDP_PSR_TP_TIME_0US = 3;

constexpr psr_reg EDP_PSR_STATUS(const device_info_record& info, transcoder t, u32 hsw_adjust)
{
    return psr_register(info, t, 0x60840, hsw_adjust);
}
inline constexpr hw_field<psr_block> EDP_PSR_STATUS_STATE{0xe0000000};

// Exit events, written back to clear (display version 9 on).
constexpr psr_reg PSR_EVENT(const device_info_record& info, transcoder t, u32 hsw_adjust)
{
    return psr_register(info, t, 0x60848, hsw_adjust);
}

constexpr psr_reg EDP_PSR_DEBUG(const device_info_record& info, transcoder t, u32 hsw_adjust)
{
    return psr_register(info, t, 0x60860, hsw_adjust);
}
// Memory up, HPD, LPSP and the maximum sleep time no longer end PSR; below
// display version 11 neither do register writes.
inline constexpr u32 EDP_PSR_DEBUG_MASK_EXITS = 0x1e000000;
inline constexpr u32 EDP_PSR_DEBUG_MASK_DISP_REG_WRITE = 1u << 16;

constexpr psr_reg EDP_PSR2_CTL(const device_info_record& info, transcoder t) { return psr_register(info, t, 0x60900); }
inline constexpr u32 EDP_PSR2_ENABLE = 1u << 31;
inline constexpr u32 EDP_PSR2_SU_TRACK_ENABLE = 1u << 30;
inline constexpr u32 EDP_PSR2_BLOCK_COUNT_NUM_3 = 1u << 28;  // display version 12 on
// Y coordinate (display versions 10 to 12), early SDP scan line (13 on).
inline constexpr u32 EDP_PSR2_Y_COORDINATE_ENABLE = 1u << 25;
inline constexpr u32 EDP_PSR2_SU_SDP_SCANLINE = 1u << 25;
inline constexpr hw_field<psr_block> EDP_PSR2_IO_BUFFER_WAKE{0x0000e000};
inline constexpr hw_field<psr_block> EDP_PSR2_FAST_WAKE{0x00001c00};
inline constexpr hw_field<psr_block> EDP_PSR2_FAST_WAKE_GEN9{0x00001800};  // display versions 9 to 11
inline constexpr hw_field<psr_block> EDP_PSR2_TP2_TIME{0x00000300};
inline constexpr hw_field<psr_block> EDP_PSR2_FRAMES_BEFORE_SU{0x000000f0};
inline constexpr hw_field<psr_block> EDP_PSR2_IDLE_FRAMES{0x0000000f};
inline constexpr u32 EDP_PSR2_TP2_TIME_500US = 0;
inline constexpr u32 EDP_PSR2_TP2_TIME_100US = 1;
inline constexpr u32 EDP_PSR2_TP2_TIME_2500US = 2;
inline constexpr u32 EDP_PSR2_TP2_TIME_50US = 3;

constexpr psr_reg EDP_PSR2_STATUS(const device_info_record& info, transcoder t)
{
    return psr_register(info, t, 0x60940);
}
inline constexpr hw_field<psr_block> EDP_PSR2_STATUS_STATE{0xf0000000};

// PSR2 manual tracking: what the next frame sends of the selective fetch.
constexpr psr_reg PSR2_MAN_TRK_CTL(const device_info_record& info, transcoder t)
{
    return psr_register(info, t, 0x60910);
}
inline constexpr u32 PSR2_MAN_TRK_CTL_ENABLE = 1u << 31;
inline constexpr u32 PSR2_MAN_TRK_CTL_PARTIAL_FRAME_UPDATE = 1u << 1;
inline constexpr u32 PSR2_MAN_TRK_CTL_SF_CONTINUOUS_FULL_FRAME = 1u << 3;
inline constexpr hw_field<psr_block> PSR2_MAN_TRK_CTL_REGION_START{0x7fe00000};  // first line / 4 + 1
inline constexpr hw_field<psr_block> PSR2_MAN_TRK_CTL_REGION_END{0x001ff800};    // end line / 4 + 1
// ALDERLAKE_P: lines as they are.
inline constexpr u32 ADLP_PSR2_MAN_TRK_CTL_SF_CONTINUOUS_FULL_FRAME = 1u << 14;
inline constexpr hw_field<psr_block> ADLP_PSR2_MAN_TRK_CTL_REGION_START{0x1fff0000};
inline constexpr hw_field<psr_block> ADLP_PSR2_MAN_TRK_CTL_REGION_END{0x00001fff};

// DC3CO: the line at which the transcoder leaves DC3CO.
constexpr psr_reg EXITLINE(const device_info_record& info, transcoder t) { return psr_register(info, t, 0x60018); }
inline constexpr u32 EXITLINE_ENABLE = 1u << 31;
inline constexpr hw_field<psr_block> EXITLINE_LINE{0x00001fff};

constexpr psr_reg TRANS_SET_CONTEXT_LATENCY(const device_info_record& info, transcoder t)
{
    return psr_register(info, t, 0x6007c);
}
inline constexpr hw_field<psr_block> TRANS_SET_CONTEXT_LATENCY_VALUE{0x0000ffff};

// CHICKEN_TRANS (intel_pipe_regs.h) bits of PSR2 on display version 9.
inline constexpr u32 VSC_DATA_SEL_SOFTWARE_CONTROL = 1u << 15;
inline constexpr u32 PSR2_ADD_VERTICAL_LINE_COUNT = 1u << 12;
// CHICKEN_PAR1_1 (intel_clock_gating_regs.h) bits of PSR2.
inline constexpr u32 DIS_RAM_BYPASS_PSR2_MAN_TRACK = 1u << 16;
inline constexpr u32 IGNORE_PSR2_HW_TRACKING = 1u << 1;

// The selective-fetch window of a plane (display version 12 on): control,
// position on the pipe, size and offset inside the surface.
struct sel_fetch_block;
using sel_fetch_reg = hw_reg<sel_fetch_block>;

constexpr u32 plane_sel_fetch_base(pipe p, u32 plane_id)
{
    constexpr u32 bases[] = {0x70890, 0x708b0, 0x708d0, 0x708f0, 0x70920, 0x70940, 0x70960, 0x70880};
    return bases[plane_id < 8 ? plane_id : 0] + 0x1000 * static_cast<u32>(p);
}
constexpr sel_fetch_reg PLANE_SEL_FETCH_CTL(pipe p, u32 plane_id) { return sel_fetch_reg(plane_sel_fetch_base(p, plane_id)); }
constexpr sel_fetch_reg PLANE_SEL_FETCH_POS(pipe p, u32 plane_id)
{
    return sel_fetch_reg(plane_sel_fetch_base(p, plane_id) + 4);
}
constexpr sel_fetch_reg PLANE_SEL_FETCH_SIZE(pipe p, u32 plane_id)
{
    return sel_fetch_reg(plane_sel_fetch_base(p, plane_id) + 8);
}
constexpr sel_fetch_reg PLANE_SEL_FETCH_OFFSET(pipe p, u32 plane_id)
{
    return sel_fetch_reg(plane_sel_fetch_base(p, plane_id) + 0xc);
}
inline constexpr u32 PLANE_SEL_FETCH_CTL_ENABLE = 1u << 31;

}  // namespace vmod
