// The LPE audio bridge's registers in the display block, the window of the
// register space handed to the audio device, and the HD-audio controllers
// that take the audio instead of it.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_lpe_audio.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct lpe_audio_block;
using lpe_audio_reg = hw_reg<lpe_audio_block>;

// Per-port audio enable/debug registers (ports B, C, D); bit 1 mutes the
// amplifier.
constexpr lpe_audio_reg lpe_port_reg(int index)
{
    constexpr u32 offsets[LPE_AUDIO_PORTS] = {0x1e2f20, 0x1e2f30, 0x1e2f34};
    return lpe_audio_reg(offsets[index]);
}
inline constexpr u32 lpe_amp_mute = 1u << 1;
inline constexpr lpe_audio_reg lpe_chicken{0x1e2f38};
inline constexpr u32 lpe_chicken_debug_enable = 1;
inline constexpr u32 lpe_mmio_offset = 0x1e5000;
inline constexpr u32 lpe_mmio_size = 0x1000;

// PCI device ids of the HD-audio controllers of VALLEYVIEW and CHERRYVIEW.
inline constexpr u16 lpe_hda_vlv_device = 0x0f04;
inline constexpr u16 lpe_hda_chv_device = 0x2284;

}  // namespace vmod
