// The Synopsys PHYs of DG2 and their PLLs.
#pragma once

namespace vmod {

struct crtc_state;
struct intel_encoder;

// The DG2 branch of the compute-clock hook: the PLL table row of the
// port clock; 0 or -EINVAL.
[[nodiscard]] int intel_snps_mpllb_pick(crtc_state* state, intel_encoder* encoder);

}  // namespace vmod
