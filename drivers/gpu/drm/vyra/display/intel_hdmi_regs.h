// Registers of the video data island packet (DIP) units that send HDMI
// infoframes and DP secondary data packets: the control register, the data
// window or per-type buffers, and the general control packet.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct dip_block;
using dip_reg = hw_reg<dip_block>;

// DDI platforms: one unit per transcoder, given at its transcoder-A address.
constexpr dip_reg dip_trans_register(const device_info_record& info, transcoder t, u32 transcoder_a_address)
{
    return dip_reg(static_cast<u32>(info.trans_offsets[t] - info.trans_offsets[TRANSCODER_A]) + transcoder_a_address +
                   info.display_mmio_offset);
}
constexpr dip_reg HSW_TVIDEO_DIP_CTL(const device_info_record& info, transcoder t)
{
    return dip_trans_register(info, t, 0x60200);
}
constexpr dip_reg HSW_TVIDEO_DIP_GCP(const device_info_record& info, transcoder t)
{
    return dip_trans_register(info, t, 0x60210);
}
// Buffers by kind; dword i of a buffer at + 4 i.
inline constexpr u32 HSW_DIP_AVI_DATA = 0x60220;
inline constexpr u32 HSW_DIP_VS_DATA = 0x60260;
inline constexpr u32 HSW_DIP_SPD_DATA = 0x602a0;
inline constexpr u32 HSW_DIP_GMP_DATA = 0x602e0;
inline constexpr u32 HSW_DIP_VSC_DATA = 0x60320;
inline constexpr u32 HSW_DIP_PPS_DATA = 0x60350;
inline constexpr u32 HSW_DIP_DRM_DATA = 0x60440;
inline constexpr u32 VIDEO_DIP_ENABLE_SPD_HSW = 1u << 0;
inline constexpr u32 VIDEO_DIP_ENABLE_GMP_HSW = 1u << 4;
inline constexpr u32 VIDEO_DIP_ENABLE_VS_HSW = 1u << 8;
inline constexpr u32 VIDEO_DIP_ENABLE_AVI_HSW = 1u << 12;
inline constexpr u32 VIDEO_DIP_ENABLE_GCP_HSW = 1u << 16;
inline constexpr u32 VIDEO_DIP_ENABLE_VSC_HSW = 1u << 20;
inline constexpr u32 VIDEO_DIP_ENABLE_PPS_HSW = 1u << 24;
inline constexpr u32 VIDEO_DIP_ENABLE_DRM_GLK = 1u << 28;

// G4X: one unit for all ports.
inline constexpr dip_reg VIDEO_DIP_CTL{0x61170};
inline constexpr dip_reg VIDEO_DIP_DATA{0x61178};
// PCH (IBX, CPT): one unit per pipe.
constexpr dip_reg TVIDEO_DIP_CTL(pipe p) { return dip_reg(0xe0200 + 0x1000 * static_cast<u32>(p)); }
constexpr dip_reg TVIDEO_DIP_DATA(pipe p) { return dip_reg(0xe0208 + 0x1000 * static_cast<u32>(p)); }
constexpr dip_reg TVIDEO_DIP_GCP(pipe p) { return dip_reg(0xe0210 + 0x1000 * static_cast<u32>(p)); }
// VALLEYVIEW/CHERRYVIEW: one unit per pipe, pipes B and C apart from A.
inline constexpr u32 vlv_dip_ctl_offsets[] = {0x1e0200, 0x1e1170, 0x1e11f0};
constexpr dip_reg VLV_TVIDEO_DIP_CTL(pipe p) { return dip_reg(vlv_dip_ctl_offsets[p]); }
constexpr dip_reg VLV_TVIDEO_DIP_DATA(pipe p) { return dip_reg(vlv_dip_ctl_offsets[p] + (p == PIPE_A ? 8 : 4)); }
constexpr dip_reg VLV_TVIDEO_DIP_GCP(pipe p) { return dip_reg(vlv_dip_ctl_offsets[p] + (p == PIPE_A ? 0x10 : 8)); }

// Control of the G4X, PCH and VALLEYVIEW/CHERRYVIEW units.
inline constexpr u32 VIDEO_DIP_ENABLE = 1u << 31;
inline constexpr hw_field<dip_block> VIDEO_DIP_PORT{3u << 29};
inline constexpr u32 VIDEO_DIP_ENABLE_GCP = 1u << 25;
inline constexpr u32 VIDEO_DIP_ENABLE_SPD = 1u << 24;
inline constexpr u32 VIDEO_DIP_ENABLE_GAMUT = 1u << 23;
inline constexpr u32 VIDEO_DIP_ENABLE_VENDOR = 1u << 22;
inline constexpr u32 VIDEO_DIP_ENABLE_AVI = 1u << 21;
inline constexpr u32 VIDEO_DIP_ENABLE_MASK = 0x1fu << 21;  // bits 25:21
inline constexpr hw_field<dip_block> VIDEO_DIP_SELECT{3u << 19};
inline constexpr u32 VIDEO_DIP_SELECT_AVI = 0;
inline constexpr u32 VIDEO_DIP_SELECT_VENDOR = 1;
inline constexpr u32 VIDEO_DIP_SELECT_GAMUT = 2;
inline constexpr u32 VIDEO_DIP_SELECT_SPD = 3;
inline constexpr hw_field<dip_block> VIDEO_DIP_FREQ{3u << 16};
inline constexpr u32 VIDEO_DIP_FREQ_VSYNC = 1;
inline constexpr u32 VIDEO_DIP_BUFFER_POS_MASK = 0xf;

// The port register an HDMI port record names by its offset.
constexpr output_port_reg hdmi_port_register(u32 offset) { return output_port_reg(offset); }

// The general control packet.
inline constexpr u32 GCP_COLOR_INDICATION = 1u << 2;
inline constexpr u32 GCP_DEFAULT_PHASE_ENABLE = 1u << 1;

// G45: the DP/HDMI output tail; its low four bits are set to 0xd when a
// DP or HDMI connector is created.
struct g45_tail_block;
inline constexpr hw_reg<g45_tail_block> G45_DP_HDMI_TAIL{0x14d68};

}  // namespace vmod
