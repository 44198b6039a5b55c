// HDMI outputs: the infoframe bookkeeping of the pipe configuration.
#pragma once

#include <vantu/types.h>

namespace vmod {

// The bit of an infoframe or packet type in crtc_state::infoframes.enable;
// 0 for a type the outputs do not send.
u32 intel_hdmi_infoframe_type_bit(u32 type);

}  // namespace vmod
