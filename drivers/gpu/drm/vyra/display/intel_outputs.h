// The outputs a platform has: created once at display initialisation, with
// each encoder's possible CRTCs and clone partners.
#pragma once

namespace vmod {

struct vyra_device;

// Creates the platform's outputs, then fills every encoder's possible CRTCs
// and clones.
void intel_outputs_setup(vyra_device* dev);
// DDI platforms: the analog port is there (not on ULT parts, not fused off
// or taken by port A's four lanes, not denied by the VBT).
bool intel_ddi_crt_present(vyra_device* dev);
// The DVO output of display version 2 and the TV output.
void intel_dvo_output_init(vyra_device* dev);
void intel_tv_output_init(vyra_device* dev);

}  // namespace vmod
