// The video overlay of the older GMCH displays.
#pragma once

namespace vmod {

struct intel_overlay;

// Switches the overlay off (it also moves between CRTCs this way): 0 or a
// negative error.
int intel_overlay_switch_off(intel_overlay* overlay);

}  // namespace vmod
