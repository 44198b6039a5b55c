// GMBUS, the display engine's I2C controller, and the GPIO pads of its DDC
// pins.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_device;

// Whether the GMBUS pin exists on this platform (its pin table is chosen by
// PCH type and platform).
bool intel_gmbus_is_valid_pin(const vyra_device* dev, u32 pin);

}  // namespace vmod
