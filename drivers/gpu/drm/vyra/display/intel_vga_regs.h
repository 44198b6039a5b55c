// The legacy VGA plane: its control register and the VGA I/O ports.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct display_vga_block;
using display_vga_reg = hw_reg<display_vga_block>;

inline constexpr display_vga_reg VLV_VGACNTRL(0x1f1400);
inline constexpr display_vga_reg VGACNTRL_GMCH(0x71400);  // display version below 5
inline constexpr display_vga_reg CPU_VGACNTRL(0x41000);
inline constexpr u32 VGA_DISP_DISABLE = 1u << 31;

// I/O ports.
inline constexpr u16 VGA_SEQ_INDEX = 0x3c4;
inline constexpr u16 VGA_SEQ_DATA = 0x3c5;
inline constexpr u16 VGA_MISC_OUT_WRITE = 0x3c2;
inline constexpr u16 VGA_MISC_OUT_READ = 0x3cc;
inline constexpr u8 VGA_SR01 = 0x01;
inline constexpr u8 VGA_SR01_SCREEN_OFF = 1u << 5;

}  // namespace vmod
