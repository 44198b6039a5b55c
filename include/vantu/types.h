// Fixed-width types of the module. Built only on the compiler's own
// freestanding headers, so the same header serves the i386 target and the
// native build that shares a process with the standard library.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vmod {

// The C types themselves, so that a format's %u and %llu match in both
// builds (the native uint64_t is unsigned long).
using u8 = unsigned char;
using u16 = unsigned short;
using u32 = unsigned int;
using u64 = unsigned long long;
using s8 = signed char;
using s16 = short;
using s32 = int;
using s64 = long long;
using uptr = uintptr_t;
using usize = size_t;

// A 32-bit address as the host sees it (kernel or user space).
using host_addr_t = u32;

// The number of elements of an array.
template <typename T, usize N>
constexpr usize array_count(const T (&)[N])
{
    return N;
}

} // namespace vmod

// Byte offset and size checks for records that cross a boundary.
#define VMOD_CHECK_OFFSET(type, field, off) \
    static_assert(offsetof(type, field) == (off), #type "." #field " offset")
#define VMOD_CHECK_SIZE(type, size) static_assert(sizeof(type) == (size), #type " size")
