// Display clocks.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_device;

// A CD clock configuration, frequencies in kHz.
struct cdclk_config {
    u32 cdclk;
    u32 vco;     // of the PLL that feeds it; 0 on the bypass path
    u32 ref;     // that PLL's reference
    u32 bypass;  // while the PLL is off
    u8 voltage_level;
};

// The CD clock fields of the device (vyra_device::cdclk).
struct intel_cdclk_device_state {
    cdclk_config hw;  // what the hardware runs now
};

// The raw clock in kHz.
u32 intel_read_rawclk(vyra_device* dev);

// Fills the CD clock slots of the display hook table and the CD clock
// frequency table.
void intel_cdclk_select_hooks(vyra_device* dev);

}  // namespace vmod
