// Behaviour that a machine's VBT does not describe, matched on the GPU's
// PCI device id and the board's subsystem ids.
#pragma once

namespace vmod {

struct vyra_device;

// ORs the quirk of every matching row into the device's quirk mask.
void intel_quirks_apply(vyra_device* dev);

}  // namespace vmod
