// Register files on the DDC bus (SCDC, DP dual-mode adaptors): an 8-bit
// offset written first, then the bytes read or written from it on.
#pragma once

#include <vantu/i2c.h>

namespace vmod {

// 0, the transfer's error, or -EPROTO when not every message went through;
// -EINVAL for a size no message can carry.
[[nodiscard]] int ddc_register_read(i2c_bus_adapter* adapter, u16 address, u8 offset, void* buffer, usize size);
// The offset and the bytes in one message; also -ENOMEM.
[[nodiscard]] int ddc_register_write(i2c_bus_adapter* adapter, u16 address, u8 offset, const void* buffer,
                                     usize size);

}  // namespace vmod
