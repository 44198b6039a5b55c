// Display-engine register access: the device's accessor table (display
// registers need no forcewake) and waits on register bits. Registers are
// typed (vyra_reg_types.h); a field is read or written only through a
// register of its own block.
#pragma once

#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

namespace vmod {

inline u32 intel_de_read(vyra_device* dev, vyra_reg reg) { return intel_uncore_read(&dev->uncore, reg); }

inline void intel_de_write(vyra_device* dev, vyra_reg reg, u32 value) { intel_uncore_write(&dev->uncore, reg, value); }

// Makes earlier writes reach the hardware before the caller goes on.
inline void intel_de_posting_read(vyra_device* dev, vyra_reg reg) { (void)intel_uncore_read(&dev->uncore, reg); }

// Clears, then sets bits; the value before.
inline u32 intel_de_rmw(vyra_device* dev, vyra_reg reg, u32 clear, u32 set)
{
    return intel_uncore_rmw(&dev->uncore, reg, clear, set);
}

// The same, writing only when some bit changes; the value before.
inline u32 intel_de_rmw_if_changed(vyra_device* dev, vyra_reg reg, u32 clear, u32 set)
{
    return intel_uncore_rmw_if_changed(&dev->uncore, reg, clear, set);
}

template <typename Block>
u32 intel_de_read_field(vyra_device* dev, hw_reg<Block> reg, hw_field<Block> field)
{
    return intel_uncore_read_field(&dev->uncore, reg, field);
}

// Replaces one field; the register's value before.
template <typename Block>
u32 intel_de_rmw_field(vyra_device* dev, hw_reg<Block> reg, hw_field<Block> field, u32 value)
{
    return intel_uncore_rmw_field(&dev->uncore, reg, field, value);
}

// 0 once (reg & mask) == value, -ETIMEDOUT after timeout_ms.
[[nodiscard]] inline int intel_de_wait_for_register(vyra_device* dev, vyra_reg reg, u32 mask, u32 value,
                                                    u32 timeout_ms)
{
    constexpr u32 fast_us = 2;
    return intel_uncore_poll_reg(&dev->uncore, reg, mask, value, fast_us, timeout_ms, nullptr);
}

[[nodiscard]] inline int intel_de_wait_for_set(vyra_device* dev, vyra_reg reg, u32 bits, u32 timeout_ms)
{
    return intel_de_wait_for_register(dev, reg, bits, bits, timeout_ms);
}

[[nodiscard]] inline int intel_de_wait_for_clear(vyra_device* dev, vyra_reg reg, u32 bits, u32 timeout_ms)
{
    return intel_de_wait_for_register(dev, reg, bits, 0, timeout_ms);
}

// 0 once the field holds value, -ETIMEDOUT after timeout_ms.
template <typename Block>
[[nodiscard]] int intel_de_wait_for_field(vyra_device* dev, hw_reg<Block> reg, hw_field<Block> field, u32 value,
                                          u32 timeout_ms)
{
    return intel_de_wait_for_register(dev, reg, field.mask, field_prep(field, value), timeout_ms);
}

}  // namespace vmod
