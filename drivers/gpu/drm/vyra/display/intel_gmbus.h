// GMBUS, the display engine's I2C controller, and the GPIO pads of its DDC
// pins: one I2C adapter per valid pin, transfers through the engine with a
// fall-back to bit-banging the pins.
#pragma once

#include <vantu/i2c.h>
#include <vantu/i2c_algo_bit.h>
#include <vantu/types.h>

namespace vmod {

struct vyra_device;

inline constexpr u32 GMBUS_NUM_PINS = 15;
// Pins of the older pin table by their use.
inline constexpr u32 GMBUS_PIN_SSC = 1;    // also the DVO panel transmitters' bus
inline constexpr u32 GMBUS_PIN_PANEL = 3;  // the LVDS panel's DDC
inline constexpr u32 GMBUS_PIN_DPC = 4;    // port C's DDC
inline constexpr u32 GMBUS_PIN_DPB = 5;    // port B's DDC

struct gmbus_adapter {
    i2c_bus_adapter adapter;
    // Bits 30:0 count the callers forcing bit-banging; bit 31: the engine
    // timed out, bit-bang until that fails.
    u32 force_bitbang;
    u32 gmbus0_value;  // pin and rate
    u32 gpio_ctl_reg;
    i2c_bitbang_data bitbang_data;
    vyra_device* dev;
};

// Whether the GMBUS pin exists on this platform (its pin table is chosen by
// PCH type and platform).
bool intel_gmbus_is_valid_pin(const vyra_device* dev, u32 pin);
// Display initialisation: an adapter for every valid pin.
int intel_gmbus_create_adapters(vyra_device* dev);
void intel_gmbus_remove_adapters(vyra_device* dev);
// The pin's adapter; null (with a warning) for an invalid pin.
i2c_bus_adapter* intel_gmbus_adapter_for_pin(vyra_device* dev, u32 pin);
void intel_gmbus_set_force_bitbang(i2c_bus_adapter* adapter, bool force);
bool intel_gmbus_bitbang_forced(i2c_bus_adapter* adapter);
void intel_gmbus_set_rate(i2c_bus_adapter* adapter, u32 rate);
// GMBUS0 and GMBUS4 to 0 (also at resume).
void intel_gmbus_regs_reset(vyra_device* dev);

}  // namespace vmod
