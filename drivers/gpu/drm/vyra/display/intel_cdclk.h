// Display clocks.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_device;

// The raw clock in kHz.
u32 intel_read_rawclk(vyra_device* dev);

}  // namespace vmod
