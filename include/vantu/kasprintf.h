// Allocated printing: formatted text in a new block of exactly its size.
#pragma once

#include <vantu/slab.h>
#include <vantu/types.h>

#include <stdarg.h>

namespace vmod {

// A new string holding the formatted text (freed with kfree), or null when
// the block cannot be had.
[[nodiscard]] char* alloc_vprintf(alloc_flags flags, const char* fmt, va_list args)
    __attribute__((format(printf, 2, 0)));
[[nodiscard]] char* alloc_printf(alloc_flags flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same, with a copy of the format itself when it has no directive, and a
// copy of the string argument when the format is exactly "%s". Freed with
// kfree like the others.
[[nodiscard]] const char* alloc_vprintf_const(alloc_flags flags, const char* fmt, va_list args)
    __attribute__((format(printf, 2, 0)));

}  // namespace vmod
