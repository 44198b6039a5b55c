// The display's scratch registers (SWF0, SWF1 and SWF3, which the firmware
// and the driver use to hand state over), the GMCH display arbitration
// register, and the GMBUS clock word of PCI configuration space: what the
// suspend path saves and restores. Display-base relative.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct display_swf_block;
using display_swf_reg = hw_reg<display_swf_block>;

constexpr display_swf_reg SWF0(const device_info_record& info, u32 i)
{
    return display_swf_reg(0x70410 + 4 * i + info.display_mmio_offset);
}
constexpr display_swf_reg SWF1(const device_info_record& info, u32 i)
{
    return display_swf_reg(0x71410 + 4 * i + info.display_mmio_offset);
}
constexpr display_swf_reg SWF3(const device_info_record& info, u32 i)
{
    return display_swf_reg(0x72414 + 4 * i + info.display_mmio_offset);
}
inline constexpr u32 swf_words_gen2 = 7;  // SWF0 and SWF1 before version 3
inline constexpr u32 swf_words = 16;
inline constexpr u32 swf3_words = 3;

struct display_arb_block;
constexpr hw_reg<display_arb_block> DSPARB(const device_info_record& info)
{
    return hw_reg<display_arb_block>(0x70030 + info.display_mmio_offset);
}

// PCI configuration space of graphics version 4: the GMBUS clock word.
inline constexpr u32 PCI_GCDGMBUS = 0xcc;

}  // namespace vmod
