// Display clocks.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_device;

// The raw clock in kHz.
u32 intel_read_rawclk(vyra_device* dev);

// Fills the CD clock slots of the display hook table and the CD clock
// frequency table.
void intel_cdclk_select_hooks(vyra_device* dev);

}  // namespace vmod
