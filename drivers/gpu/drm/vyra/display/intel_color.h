// Colour management of the CRTCs.
#pragma once

namespace vmod {

struct intel_crtc;

// The CRTC's legacy gamma size, the device's colour hooks and the CRTC's
// colour properties.
void intel_color_init(intel_crtc* crtc);

}  // namespace vmod
