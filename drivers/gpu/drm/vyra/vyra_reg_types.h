// Typed registers: the offset of a register as a type of its own, so that an
// offset and a value cannot be swapped, and fields typed by the hardware
// block that owns them, so that one block's field is never read from or
// written into another block's register.
//
// A register header declares its block's tag and builds its registers and
// fields on it:
//
//     struct pipe_conf_block;
//     using pipe_conf_reg = hw_reg<pipe_conf_block>;
//     constexpr pipe_conf_reg PIPECONF(u32 pipe) { return pipe_conf_reg(0x70008 + pipe * 0x1000); }
//     inline constexpr hw_field<pipe_conf_block> PIPECONF_BPC{0xe0};
//     inline constexpr u32 PIPECONF_ENABLE = 1u << 31;
//
// Single bits stay plain masks; a field of more than one bit is a hw_field,
// read and written through field_get/field_prep or the accessors' *_field
// forms, which take only a register of the field's own block.
#pragma once

#include <vantu/types.h>

namespace vmod {

// A register of the device's window, whatever its block: what the
// accessors take. There is no conversion from a plain number.
struct vyra_reg {
    u32 offset;

    constexpr explicit vyra_reg(u32 byte_offset) : offset(byte_offset) {}
    friend constexpr bool operator==(vyra_reg a, vyra_reg b) { return a.offset == b.offset; }
};

// A register of one hardware block.
template <typename Block>
struct hw_reg : vyra_reg {
    using block = Block;
    constexpr explicit hw_reg(u32 byte_offset) : vyra_reg(byte_offset) {}
};

// A field of more than one bit of a block's registers: its mask, in place.
template <typename Block>
struct hw_field {
    u32 mask;

    constexpr u32 shift() const { return mask ? static_cast<u32>(__builtin_ctz(mask)) : 0; }
};

constexpr u32 vyra_reg_offset(vyra_reg reg) { return reg.offset; }

// The same register of the next instance `stride` bytes on (a pipe, a port).
template <typename Block>
constexpr hw_reg<Block> hw_reg_at(hw_reg<Block> first, u32 index, u32 stride)
{
    return hw_reg<Block>(first.offset + index * stride);
}

// Masked registers: the upper 16 bits select which of the lower 16 a write
// changes, so one write sets or clears bits without a read first.
constexpr u32 masked_bit_enable(u32 bits) { return bits << 16 | bits; }
constexpr u32 masked_bit_disable(u32 bits) { return bits << 16; }

// A field's value put in place (bits beyond the field dropped) and taken out.
template <typename Block>
constexpr u32 field_prep(hw_field<Block> field, u32 value)
{
    return (value << field.shift()) & field.mask;
}

template <typename Block>
constexpr u32 field_get(hw_field<Block> field, u32 raw)
{
    return (raw & field.mask) >> field.shift();
}

// A raw value with one field replaced.
template <typename Block>
constexpr u32 field_replace(hw_field<Block> field, u32 raw, u32 value)
{
    return (raw & ~field.mask) | field_prep(field, value);
}

}  // namespace vmod
