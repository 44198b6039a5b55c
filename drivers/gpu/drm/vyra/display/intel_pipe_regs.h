// Registers of the pipes and transcoders: configuration, timings, scan line and frame counters, link M/N, the transcoder function.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// Pipe registers: given at their pipe-A address, moved to a pipe's block by
// the device's pipe offsets and to the display's MMIO base.
struct pipe_block;
using pipe_reg = hw_reg<pipe_block>;

constexpr pipe_reg pipe_register(const device_info_record& info, pipe p, u32 pipe_a_address)
{
    return pipe_reg(static_cast<u32>(info.pipe_offsets[p] - info.pipe_offsets[PIPE_A]) + pipe_a_address +
                    info.display_mmio_offset);
}

// The scan line the pipe is on.
constexpr pipe_reg PIPEDSL(const device_info_record& info, pipe p) { return pipe_register(info, p, 0x70000); }
inline constexpr hw_field<pipe_block> PIPEDSL_LINE{0x1fff};
inline constexpr hw_field<pipe_block> PIPEDSL_LINE_GEN2{0xfff};

// Pipe (transcoder) configuration.
constexpr pipe_reg PIPECONF(const device_info_record& info, pipe p) { return pipe_register(info, p, 0x70008); }
inline constexpr u32 PIPECONF_ENABLE = 1u << 31;
inline constexpr u32 PIPECONF_STATE_ENABLE = 1u << 30;

// Frame counters before G4X: the high part of the frame count, then its low
// byte beside the pixel count of the frame.
constexpr pipe_reg PIPEFRAME(const device_info_record& info, pipe p) { return pipe_register(info, p, 0x70040); }
inline constexpr hw_field<pipe_block> PIPEFRAME_HIGH{0xffff};
constexpr pipe_reg PIPEFRAMEPIXEL(const device_info_record& info, pipe p)
{
    return pipe_register(info, p, 0x70044);
}
inline constexpr hw_field<pipe_block> PIPEFRAMEPIXEL_FRAME_LOW{0xff000000};
inline constexpr hw_field<pipe_block> PIPEFRAMEPIXEL_PIXEL{0x00ffffff};

// The frame counter of G4X and later.
constexpr pipe_reg PIPE_FRMCOUNT_G4X(const device_info_record& info, pipe p)
{
    return pipe_register(info, p, 0x70040);
}

// The time stamp of the pipe's last frame start, and the counter it is
// taken from.
constexpr pipe_reg PIPE_FRMTMSTMP(const device_info_record& info, pipe p)
{
    return pipe_register(info, p, 0x70048);
}
inline constexpr pipe_reg IVB_TIMESTAMP_CTR{0x44070};

}  // namespace vmod
