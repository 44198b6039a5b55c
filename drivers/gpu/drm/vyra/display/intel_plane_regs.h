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

constexpr i9xx_plane_reg i9xx_plane_register(const device_info_record& info, u32 plane, u32 plane_a_address)
{
    return i9xx_plane_reg(static_cast<u32>(info.pipe_offsets[plane] - info.pipe_offsets[PIPE_A]) + plane_a_address +
                          info.display_mmio_offset);
}
constexpr i9xx_plane_reg DSPCNTR(const device_info_record& info, u32 plane)
{
    return i9xx_plane_register(info, plane, 0x70180);
}
// Below display version 4 the surface address; from 4 the linear offset.
constexpr i9xx_plane_reg DSPADDR(const device_info_record& info, u32 plane)
{
    return i9xx_plane_register(info, plane, 0x70184);
}
constexpr i9xx_plane_reg DSPLINOFF(const device_info_record& info, u32 plane) { return DSPADDR(info, plane); }
constexpr i9xx_plane_reg DSPSTRIDE(const device_info_record& info, u32 plane)
{
    return i9xx_plane_register(info, plane, 0x70188);
}
// Below display version 4: (y << 16) | x, and ((h - 1) << 16) | (w - 1).
constexpr i9xx_plane_reg DSPPOS(const device_info_record& info, u32 plane)
{
    return i9xx_plane_register(info, plane, 0x7018c);
}
constexpr i9xx_plane_reg DSPSIZE(const device_info_record& info, u32 plane)
{
    return i9xx_plane_register(info, plane, 0x70190);
}
constexpr i9xx_plane_reg DSPSURF(const device_info_record& info, u32 plane)
{
    return i9xx_plane_register(info, plane, 0x7019c);
}
// (y << 16) | x; HASWELL and BROADWELL: the only offset.
constexpr i9xx_plane_reg DSPTILEOFF(const device_info_record& info, u32 plane)
{
    return i9xx_plane_register(info, plane, 0x701a4);
}
// VALLEYVIEW and CHERRYVIEW: the surface of an asynchronous flip.
constexpr i9xx_plane_reg DSPADDR_VLV(const device_info_record& info, u32 plane)
{
    return i9xx_plane_register(info, plane, 0x7017c);
}
// CHERRYVIEW pipe B's primary plane window and constant alpha (in the
// transcoder block of B).
constexpr i9xx_plane_reg chv_primary_register(const device_info_record& info, u32 transcoder_a_address)
{
    return i9xx_plane_reg(static_cast<u32>(info.trans_offsets[TRANSCODER_B] - info.trans_offsets[TRANSCODER_A]) +
                          transcoder_a_address + info.display_mmio_offset);
}
constexpr i9xx_plane_reg CHV_PRIMPOS(const device_info_record& info) { return chv_primary_register(info, 0x60a08); }
constexpr i9xx_plane_reg CHV_PRIMSIZE(const device_info_record& info) { return chv_primary_register(info, 0x60a0c); }
constexpr i9xx_plane_reg CHV_PRIMCNSTALPHA(const device_info_record& info)
{
    return chv_primary_register(info, 0x60a10);
}

inline constexpr u32 DISP_ENABLE = 1u << 31;
inline constexpr u32 DISP_PIPE_GAMMA_ENABLE = 1u << 30;
inline constexpr hw_field<i9xx_plane_block> DISP_FORMAT{0x3c000000};
inline constexpr u32 DISP_PIPE_CSC_ENABLE = 1u << 24;                     // display version 5 on
inline constexpr hw_field<i9xx_plane_block> DISP_PIPE_SEL{0x03000000};  // below display version 5
inline constexpr u32 DISP_ROTATE_180 = 1u << 15;
inline constexpr u32 DISP_TRICKLE_FEED_DISABLE = 1u << 14;
inline constexpr u32 DISP_TILED = 1u << 10;  // display version 4 on
inline constexpr u32 DISP_ASYNC_FLIP = 1u << 9;
inline constexpr u32 DISP_MIRROR = 1u << 8;  // CHERRYVIEW pipe B

// Pixel formats (the format field's values in place).
inline constexpr u32 DISP_FORMAT_8BPP = 0x08000000;
inline constexpr u32 DISP_FORMAT_BGRA555 = 0x0c000000;
inline constexpr u32 DISP_FORMAT_BGRX555 = 0x10000000;
inline constexpr u32 DISP_FORMAT_BGRX565 = 0x14000000;
inline constexpr u32 DISP_FORMAT_BGRX888 = 0x18000000;
inline constexpr u32 DISP_FORMAT_BGRA888 = 0x1c000000;
inline constexpr u32 DISP_FORMAT_RGBX101010 = 0x20000000;
inline constexpr u32 DISP_FORMAT_RGBA101010 = 0x24000000;
inline constexpr u32 DISP_FORMAT_BGRX101010 = 0x28000000;
inline constexpr u32 DISP_FORMAT_BGRA101010 = 0x2c000000;
inline constexpr u32 DISP_FORMAT_RGBX161616 = 0x30000000;
inline constexpr u32 DISP_FORMAT_RGBX888 = 0x38000000;
inline constexpr u32 DISP_FORMAT_RGBA888 = 0x3c000000;

inline constexpr hw_field<i9xx_plane_block> DISP_POS_Y{0xffff0000};
inline constexpr hw_field<i9xx_plane_block> DISP_POS_X{0x0000ffff};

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


// Universal planes (display version 9 and later): the block of plane id n
// of pipe p sits at 0x70180 + 0x1000 x p + 0x100 x n.
struct skl_plane_block;
using skl_plane_reg = hw_reg<skl_plane_block>;

constexpr skl_plane_reg skl_plane_register(pipe p, u32 id, u32 offset)
{
    return skl_plane_reg(0x70180 + 0x1000 * static_cast<u32>(p) + 0x100 * id + offset);
}
constexpr skl_plane_reg PLANE_CTL(pipe p, u32 id) { return skl_plane_register(p, id, 0x00); }
constexpr skl_plane_reg PLANE_STRIDE(pipe p, u32 id) { return skl_plane_register(p, id, 0x08); }
constexpr skl_plane_reg PLANE_POS(pipe p, u32 id) { return skl_plane_register(p, id, 0x0c); }
constexpr skl_plane_reg PLANE_SIZE(pipe p, u32 id) { return skl_plane_register(p, id, 0x10); }
constexpr skl_plane_reg PLANE_KEYVAL(pipe p, u32 id) { return skl_plane_register(p, id, 0x14); }
constexpr skl_plane_reg PLANE_KEYMSK(pipe p, u32 id) { return skl_plane_register(p, id, 0x18); }
constexpr skl_plane_reg PLANE_SURF(pipe p, u32 id) { return skl_plane_register(p, id, 0x1c); }
constexpr skl_plane_reg PLANE_KEYMAX(pipe p, u32 id) { return skl_plane_register(p, id, 0x20); }
constexpr skl_plane_reg PLANE_OFFSET(pipe p, u32 id) { return skl_plane_register(p, id, 0x24); }
// The clear colour: low (0) and high (1) halves.
constexpr skl_plane_reg PLANE_CC_VAL(pipe p, u32 id, u32 half) { return skl_plane_register(p, id, 0x34 + 4 * half); }
constexpr skl_plane_reg PLANE_AUX_DIST(pipe p, u32 id) { return skl_plane_register(p, id, 0x40); }
constexpr skl_plane_reg PLANE_AUX_OFFSET(pipe p, u32 id) { return skl_plane_register(p, id, 0x44); }
constexpr skl_plane_reg PLANE_CUS_CTL(pipe p, u32 id) { return skl_plane_register(p, id, 0x48); }
constexpr skl_plane_reg PLANE_COLOR_CTL(pipe p, u32 id) { return skl_plane_register(p, id, 0x4c); }
// Input CSC: coefficient pairs 0-5, pre-offsets 0-2, post-offsets 0-2.
constexpr skl_plane_reg PLANE_INPUT_CSC_COEFF(pipe p, u32 id, u32 i) { return skl_plane_register(p, id, 0x60 + 4 * i); }
constexpr skl_plane_reg PLANE_INPUT_CSC_PREOFF(pipe p, u32 id, u32 i) { return skl_plane_register(p, id, 0x78 + 4 * i); }
constexpr skl_plane_reg PLANE_INPUT_CSC_POSTOFF(pipe p, u32 id, u32 i) { return skl_plane_register(p, id, 0x84 + 4 * i); }
// The plane's DDB share: (last block << 16) | first block.
constexpr skl_plane_reg PLANE_BUF_CFG(pipe p, u32 id) { return skl_plane_register(p, id, 0xfc); }
inline constexpr hw_field<skl_plane_block> PLANE_BUF_START{0x00000fff};
inline constexpr hw_field<skl_plane_block> PLANE_BUF_END{0x0fff0000};

inline constexpr u32 PLANE_CTL_ENABLE = 1u << 31;
inline constexpr u32 PLANE_CTL_PIPE_GAMMA_ENABLE = 1u << 30;  // display version 9
inline constexpr u32 PLANE_CTL_YUV_RANGE_CORRECTION_DISABLE = 1u << 28;
inline constexpr hw_field<skl_plane_block> PLANE_CTL_ARB_SLOTS{0x30000000};  // display version 13
inline constexpr hw_field<skl_plane_block> PLANE_CTL_FORMAT_SKL{0x0f000000};
inline constexpr hw_field<skl_plane_block> PLANE_CTL_FORMAT_ICL{0x0f800000};
inline constexpr u32 PLANE_CTL_PIPE_CSC_ENABLE = 1u << 23;  // display version 9
inline constexpr hw_field<skl_plane_block> PLANE_CTL_KEY_ENABLE{0x00600000};
inline constexpr u32 PLANE_CTL_KEY_ENABLE_SOURCE = 1u << 21;
inline constexpr u32 PLANE_CTL_KEY_ENABLE_DESTINATION = 2u << 21;
inline constexpr u32 PLANE_CTL_ORDER_RGBX = 1u << 20;
inline constexpr u32 PLANE_CTL_YUV_TO_RGB_CSC_FORMAT_BT709 = 1u << 18;
inline constexpr hw_field<skl_plane_block> PLANE_CTL_YUV422_ORDER{0x00030000};
inline constexpr u32 PLANE_CTL_RENDER_DECOMPRESSION_ENABLE = 1u << 15;
inline constexpr u32 PLANE_CTL_PLANE_GAMMA_DISABLE = 1u << 13;
inline constexpr hw_field<skl_plane_block> PLANE_CTL_TILED{0x00001c00};
inline constexpr u32 PLANE_CTL_ASYNC_FLIP = 1u << 9;
inline constexpr u32 PLANE_CTL_FLIP_HORIZONTAL = 1u << 8;
inline constexpr hw_field<skl_plane_block> PLANE_CTL_ALPHA{0x00000030};
inline constexpr u32 PLANE_CTL_MEDIA_DECOMPRESSION_ENABLE = 1u << 4;
inline constexpr hw_field<skl_plane_block> PLANE_CTL_ROTATE{0x00000003};

inline constexpr hw_field<skl_plane_block> PLANE_STRIDE_MASK_SKL{0x000007ff};
inline constexpr hw_field<skl_plane_block> PLANE_STRIDE_MASK_XELPD{0x00000fff};
inline constexpr hw_field<skl_plane_block> PLANE_HIGH_HALF{0xffff0000};
inline constexpr hw_field<skl_plane_block> PLANE_LOW_HALF{0x0000ffff};
inline constexpr u32 PLANE_KEYMSK_ALPHA_ENABLE = 1u << 31;
inline constexpr hw_field<skl_plane_block> PLANE_KEYMAX_ALPHA{0xff000000};

inline constexpr u32 PLANE_COLOR_PIPE_GAMMA_ENABLE = 1u << 30;  // display version 10
inline constexpr u32 PLANE_COLOR_YUV_RANGE_CORRECTION_DISABLE = 1u << 28;
inline constexpr u32 PLANE_COLOR_PIPE_CSC_ENABLE = 1u << 23;  // display version 10
inline constexpr u32 PLANE_COLOR_INPUT_CSC_ENABLE = 1u << 20;
inline constexpr hw_field<skl_plane_block> PLANE_COLOR_CSC_MODE{0x000e0000};
inline constexpr u32 PLANE_COLOR_PLANE_GAMMA_DISABLE = 1u << 13;
inline constexpr hw_field<skl_plane_block> PLANE_COLOR_ALPHA{0x00000030};

inline constexpr u32 PLANE_CUS_ENABLE = 1u << 31;

// Source formats of the control word (the YUV 4:2:2 byte orders beside
// them); the RGBX order turns an XR/AR format into its XB/AB twin.
inline constexpr u32 PLANE_CTL_FORMAT_YUV422 = 0;
inline constexpr u32 PLANE_CTL_YUV422_ORDER_UYVY = 1u << 16;
inline constexpr u32 PLANE_CTL_YUV422_ORDER_YVYU = 2u << 16;
inline constexpr u32 PLANE_CTL_YUV422_ORDER_VYUY = 3u << 16;
inline constexpr u32 PLANE_CTL_FORMAT_Y210 = 1u << 23;
inline constexpr u32 PLANE_CTL_FORMAT_NV12 = 2u << 23;
inline constexpr u32 PLANE_CTL_FORMAT_Y212 = 3u << 23;
inline constexpr u32 PLANE_CTL_FORMAT_XRGB_2101010 = 4u << 23;
inline constexpr u32 PLANE_CTL_FORMAT_Y216 = 5u << 23;
inline constexpr u32 PLANE_CTL_FORMAT_P010 = 6u << 23;
inline constexpr u32 PLANE_CTL_FORMAT_Y410 = 7u << 23;
inline constexpr u32 PLANE_CTL_FORMAT_XRGB_8888 = 8u << 23;
inline constexpr u32 PLANE_CTL_FORMAT_Y412 = 9u << 23;
inline constexpr u32 PLANE_CTL_FORMAT_P012 = 10u << 23;
inline constexpr u32 PLANE_CTL_FORMAT_Y416 = 11u << 23;
inline constexpr u32 PLANE_CTL_FORMAT_XRGB_16161616F = 12u << 23;
inline constexpr u32 PLANE_CTL_FORMAT_P016 = 14u << 23;
inline constexpr u32 PLANE_CTL_FORMAT_AYUV = 16u << 23;
inline constexpr u32 PLANE_CTL_FORMAT_INDEXED = 24u << 23;
inline constexpr u32 PLANE_CTL_FORMAT_RGB_565 = 28u << 23;

// Tiling field values, and the decompression and clear-colour bits the
// compressed layouts add.
inline constexpr u32 PLANE_CTL_TILED_LINEAR = 0u << 10;
inline constexpr u32 PLANE_CTL_TILED_X = 1u << 10;
inline constexpr u32 PLANE_CTL_TILED_Y = 4u << 10;
inline constexpr u32 PLANE_CTL_TILED_YF = 5u << 10;
inline constexpr u32 PLANE_CTL_CLEAR_COLOR_DISABLE = 1u << 13;

// Chroma upsampler: enabled, horizontal phase 0, vertical phase -0.25.
inline constexpr u32 PLANE_CUS_PHASES_420 = 1u << 15 | 1u << 12;

// Input CSC matrices per colour encoding (BT.601, BT.709, BT.2020), nine
// 16-bit coefficients each, and the chroma pre-offset.
inline constexpr u16 PLANE_INPUT_CSC_MATRICES[3][9] = {
    {0x7AF8, 0x7800, 0x0, 0x8B28, 0x7800, 0x9AC0, 0x0, 0x7800, 0x7DD8},
    {0x7C98, 0x7800, 0x0, 0x9EF8, 0x7800, 0xAC00, 0x0, 0x7800, 0x7ED8},
    {0x7BC8, 0x7800, 0x0, 0x8928, 0x7800, 0xAA88, 0x0, 0x7800, 0x7F10},
};
inline constexpr u32 PLANE_INPUT_CSC_PREOFF_CHROMA = 0x1800;

}  // namespace vmod
