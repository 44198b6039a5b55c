// Stand-ins for the display engine's blocks that the link models need
// before those blocks exist: the panel power sequencer's answer to "has the
// eDP panel power or VDD now".
#pragma once

#include "platform.h"
#include "regfile.h"

#include <functional>

namespace sim::gpu {

// Reads PP_CONTROL of the platform's first sequencer (declaring it as a
// plain register when nothing else did): panel power on (bit 0) or VDD
// forced on (bit 3).
std::function<bool()> stand_in_panel_power(regfile& regs, const platform& p);

}  // namespace sim::gpu
