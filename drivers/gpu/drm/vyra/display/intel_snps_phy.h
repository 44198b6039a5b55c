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

// TX equalisation of the port's Synopsys PHY for a DP drive level (-1:
// the PHY's HDMI setting).
void intel_snps_phy_program_tx_eq(intel_encoder* encoder, const crtc_state* cstate, int level);

}  // namespace vmod
