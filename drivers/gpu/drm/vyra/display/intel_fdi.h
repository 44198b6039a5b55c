// FDI links between the CPU and the PCH.
#pragma once

namespace vmod {

struct vyra_device;

// Fills the FDI training slot of the display hook table.
void intel_fdi_init_hook(vyra_device* dev);

}  // namespace vmod
