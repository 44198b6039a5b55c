// The Synopsys PHYs of DG2 and their PLLs.
#pragma once

namespace vmod {

struct crtc_state;
struct intel_encoder;
struct vyra_device;

// The DG2 branch of the compute-clock hook: the PLL table row of the
// port clock; 0 or -EINVAL.
[[nodiscard]] int intel_snps_mpllb_pick(crtc_state* state, intel_encoder* encoder);
// Display core initialisation: waits for the PHYs' calibration.
void intel_snps_phy_wait_calibration(vyra_device* dev);

}  // namespace vmod
