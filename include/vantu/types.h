// Fixed-width types of the module. Built only on the compiler's own
// freestanding headers, so the same header serves the i386 target and the
// native build that shares a process with the standard library.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vmod {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;
using uptr = uintptr_t;
using usize = size_t;

// A 32-bit address as the host sees it (kernel or user space).
using host_addr_t = u32;

} // namespace vmod

// Byte offset and size checks for records that cross a boundary.
#define VMOD_CHECK_OFFSET(type, field, off) \
    static_assert(offsetof(type, field) == (off), #type "." #field " offset")
#define VMOD_CHECK_SIZE(type, size) static_assert(sizeof(type) == (size), #type " size")
