// The WOPCM, the memory the GT's microcontrollers run from: its size, set
// early at load on platforms that have the microcontrollers.
#pragma once

namespace vmod {

struct vyra_device;

void intel_wopcm_init_early(vyra_device* dev);

}  // namespace vmod
