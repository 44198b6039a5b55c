// SCDC, the status and control data channel of HDMI 2.0 sinks: registers
// behind I2C address 0x54 of the DDC bus, through which the source turns on
// scrambling and the 1/40 TMDS bit-clock ratio for clocks above 340 MHz.
#pragma once

#include <vantu/i2c.h>

namespace vmod {

inline constexpr u16 SCDC_I2C_ADDRESS = 0x54;

inline constexpr u8 SCDC_SINK_VERSION = 0x01;
inline constexpr u8 SCDC_SOURCE_VERSION = 0x02;
inline constexpr u8 SCDC_TMDS_CONFIG = 0x20;
inline constexpr u8 SCDC_SCRAMBLING_ENABLE = 1u << 0;
inline constexpr u8 SCDC_TMDS_BIT_CLOCK_RATIO_BY_40 = 1u << 1;
inline constexpr u8 SCDC_SCRAMBLER_STATUS = 0x21;
inline constexpr u8 SCDC_SCRAMBLING_STATUS = 1u << 0;

// size bytes from offset on: 0, the transfer's error, or -EPROTO when not
// both messages went through.
[[nodiscard]] int drm_scdc_read_bytes(i2c_bus_adapter* adapter, u8 offset, void* buffer, usize size);
// size bytes from offset on in one message: 0, -ENOMEM, the transfer's
// error or -EPROTO.
[[nodiscard]] int drm_scdc_write_bytes(i2c_bus_adapter* adapter, u8 offset, const void* buffer, usize size);

// Whether the sink has locked onto the scrambled signal; false also when it
// cannot be read.
bool drm_scdc_scrambling_active(i2c_bus_adapter* adapter);
// Read-modify-write of the scrambling bit; false when either step failed.
bool drm_scdc_set_scrambling_enable(i2c_bus_adapter* adapter, bool enable);
// Read-modify-write of the 1/40 ratio bit, then 1-2 ms for the sink to
// follow; false when either step failed.
bool drm_scdc_set_tmds_clock_ratio(i2c_bus_adapter* adapter, bool set);

}  // namespace vmod
