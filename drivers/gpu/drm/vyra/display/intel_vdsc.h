// Display stream compression and the big joiner.
#pragma once

namespace vmod {

struct intel_crtc;

// The CRTC of the next pipe, which a big-joiner master drives as its
// slave; null when there is none.
intel_crtc* intel_vdsc_bigjoiner_next_crtc(const intel_crtc* crtc);

}  // namespace vmod
