// Helpers of the formatting tests, native and 32-bit: the module's formatter
// as a std::string and the table row of one formatted call.
#pragma once

#include "tests/support/text_helpers.h"

#include <vantu/sprintf.h>

#include <cstdarg>
#include <string>

// vsnprintf of the module into a roomy buffer.
inline std::string vfmt(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
inline std::string vfmt(const char* format, va_list args)
{
    char buf[512];
    int n = vmod::vsnprintf(buf, sizeof buf, format, args);
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

inline std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string s = vfmt(format, ap);
    va_end(ap);
    return s;
}

// An address as a pointer argument.
inline const void* addr(vmod::uptr a) { return reinterpret_cast<const void*>(a); }

// Hides a format from the compiler's check, for directives the module
// defines beyond the C library's (flags on '%p', '%5%').
__attribute__((noinline)) inline const char* unchecked(const char* format) { return format; }

// One formatted call of a table: its source text, what it printed and what
// it should have printed.
struct format_case {
    const char* call;
    std::string got;
    std::string want;
};

#define CASE(want, ...) {#__VA_ARGS__, fmt(__VA_ARGS__), want}
