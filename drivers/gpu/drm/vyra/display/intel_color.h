// Colour management of the CRTCs.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct drm_kms_blob;
struct intel_crtc;

// The CRTC's legacy gamma size, the device's colour hooks and the CRTC's
// colour properties.
void intel_color_init(intel_crtc* crtc);

// The bits of the gamma LUT a readout can be compared on; 0: not at all.
int intel_color_gamma_bit_precision(const crtc_state* state);
// Two gamma LUTs hold the same values at that precision.
bool intel_color_lut_equal(const drm_kms_blob* blob1, const drm_kms_blob* blob2, u32 gamma_mode, u32 bit_precision);
// The state's CTM in the pipe CSC's coefficient format (scaled to the
// limited range when the pipe CSC does that).
void ilk_ctm_to_csc_coeffs(const crtc_state* state, u16 coeffs[9]);

}  // namespace vmod
