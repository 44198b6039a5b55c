// Formatted printing into caller buffers, and scanning.
#pragma once

#include <vantu/types.h>

#include <stdarg.h>

namespace vmod {

int vsnprintf(char* buf, usize size, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));
int str_vprintf_clamped(char* buf, usize size, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));
int str_printf(char* buf, usize size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int str_printf_clamped(char* buf, usize size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int str_vprintf_unbounded(char* buf, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
int str_printf_unbounded(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int str_vscanf(const char* text, const char* fmt, va_list args) __attribute__((format(scanf, 2, 0)));
int str_scanf(const char* text, const char* fmt, ...) __attribute__((format(scanf, 2, 3)));

u64 simple_parse_ull_limited(const char* text, usize max_chars, char** end, unsigned base);
u64 simple_parse_ulonglong(const char* text, char** end, unsigned base);
unsigned long simple_parse_ulong(const char* text, char** end, unsigned base);
long simple_parse_long(const char* text, char** end, unsigned base);
s64 simple_parse_longlong(const char* text, char** end, unsigned base);
int num_to_text_aligned(char* buf, int size, u64 value, int width);

// The record behind %pV: a nested format with its argument list.
struct va_format {
    const char* fmt;
    va_list* va;
};

}  // namespace vmod
