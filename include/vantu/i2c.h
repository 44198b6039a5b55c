// The I2C core.
#pragma once

namespace vmod {

// Registers the I2C bus type and its dummy driver: an init call of start-up.
int i2c_subsystem_init();

}  // namespace vmod
