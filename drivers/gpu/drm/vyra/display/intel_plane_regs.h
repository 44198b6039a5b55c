// Registers of the planes and cursors: control, stride, position, size, surface, scalers.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// Universal plane control (display version 9 and later): the plane scans
// out the Y part of a planar 4:2:0 pair.
inline constexpr u32 PLANE_CTL_YUV420_Y_PLANE = 1u << 19;
// The chroma upsampler of an HDR plane: the upper of the two Y planes
// feeds it (sprite 5, or sprite 3 where the Y planes are sprites 2 and 3).
inline constexpr u32 PLANE_CUS_Y_PLANE_UPPER = 1u << 30;

// Primary planes before display version 9: their registers sit in the
// pipe block of the plane's index.
struct i9xx_plane_block;
using i9xx_plane_reg = hw_reg<i9xx_plane_block>;

constexpr i9xx_plane_reg DSPCNTR(const device_info_record& info, u32 plane)
{
    return i9xx_plane_reg(static_cast<u32>(info.pipe_offsets[plane] - info.pipe_offsets[PIPE_A]) + 0x70180 +
                          info.display_mmio_offset);
}
inline constexpr u32 DISP_PIPE_GAMMA_ENABLE = 1u << 30;
inline constexpr u32 DISP_PIPE_CSC_ENABLE = 1u << 24;

// Pipe scalers (display version 9 and later): the registers of scaler s of
// pipe p sit together, 0x100 apart per scaler and 0x800 per pipe.
struct pipe_scaler_block;
using pipe_scaler_reg = hw_reg<pipe_scaler_block>;

constexpr pipe_scaler_reg pipe_scaler_register(pipe p, int scaler, u32 pipe_a_scaler_0)
{
    return pipe_scaler_reg(pipe_a_scaler_0 + 0x800 * static_cast<u32>(p) + 0x100 * static_cast<u32>(scaler));
}

// The output window: (x << 16) | y, and (width << 16) | height.
constexpr pipe_scaler_reg SKL_PS_WIN_POS(pipe p, int s) { return pipe_scaler_register(p, s, 0x68170); }
constexpr pipe_scaler_reg SKL_PS_WIN_SZ(pipe p, int s) { return pipe_scaler_register(p, s, 0x68174); }
inline constexpr hw_field<pipe_scaler_block> PS_WIN_XPOS{0xffff0000};
inline constexpr hw_field<pipe_scaler_block> PS_WIN_YPOS{0x0000ffff};
inline constexpr hw_field<pipe_scaler_block> PS_WIN_XSIZE{0xffff0000};
inline constexpr hw_field<pipe_scaler_block> PS_WIN_YSIZE{0x0000ffff};

constexpr pipe_scaler_reg SKL_PS_CTRL(pipe p, int s) { return pipe_scaler_register(p, s, 0x68180); }
inline constexpr u32 PS_SCALER_EN = 1u << 31;
// Modes: display version 9 has dynamic, high-quality and planar NV12;
// later versions normal and planar.
inline constexpr hw_field<pipe_scaler_block> PS_SCALER_MODE{0x30000000};
inline constexpr u32 PS_SCALER_MODE_DYN = 0;
inline constexpr u32 PS_SCALER_MODE_HQ = 1u << 28;
inline constexpr u32 PS_SCALER_MODE_NV12 = 2u << 28;
inline constexpr u32 PS_SCALER_MODE_NORMAL = 0;
inline constexpr u32 PS_SCALER_MODE_PLANAR = 2u << 28;
// The plane the scaler serves, as plane id + 1; 0 for the pipe.
inline constexpr hw_field<pipe_scaler_block> PS_PLANE_SEL{0x0e000000};
// Programmed filter coefficients (the nearest-neighbour filter).
inline constexpr u32 PS_FILTER_PROGRAMMED = 1u << 23;
// The Y plane of a planar pair, as plane id + 1.
inline constexpr hw_field<pipe_scaler_block> PS_PLANE_Y_SEL{0x000000e0};

// Initial phases: (Y phase << 16) | UV or RGB phase.
constexpr pipe_scaler_reg SKL_PS_VPHASE(pipe p, int s) { return pipe_scaler_register(p, s, 0x68188); }
constexpr pipe_scaler_reg SKL_PS_HPHASE(pipe p, int s) { return pipe_scaler_register(p, s, 0x68194); }
inline constexpr hw_field<pipe_scaler_block> PS_Y_PHASE{0xffff0000};
inline constexpr hw_field<pipe_scaler_block> PS_UV_RGB_PHASE{0x0000ffff};
// A phase value: the fraction in bits 15:1, the trip bit 0.
inline constexpr u32 PS_PHASE_MASK = 0xfffe;
inline constexpr u32 PS_PHASE_TRIP = 1u << 0;

// Filter coefficients: an index, then two 16-bit coefficients per write.
constexpr pipe_scaler_reg SKL_PS_COEF_INDEX(pipe p, int s) { return pipe_scaler_register(p, s, 0x68198); }
inline constexpr u32 PS_COEF_INDEX_AUTO_INC = 1u << 10;
constexpr pipe_scaler_reg SKL_PS_COEF_DATA(pipe p, int s) { return pipe_scaler_register(p, s, 0x6819c); }
inline constexpr hw_field<pipe_scaler_block> PS_COEF_HIGH{0xffff0000};
inline constexpr hw_field<pipe_scaler_block> PS_COEF_LOW{0x0000ffff};

}  // namespace vmod
