// Formatted printing into caller buffers, and scanning.
//
// The printers never write past the size they are given and always return
// the length the complete output would have had. Sizes of arguments follow
// the C types of the build (long, size_t and pointers are 32 bits on the
// host); a pointer prints as its low 32 bits, its host address.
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

// Lenient parsers: they stop at the first character that is not a digit of
// the base, store that position in *end (when end is not null) and let the
// value wrap. Base 0 detects "0x" and a leading 0; base 16 skips "0x".
u64 simple_parse_ull_limited(const char* text, usize max_chars, char** end, unsigned base);
u64 simple_parse_ulonglong(const char* text, char** end, unsigned base);
// The two below work in 32 bits, the width of long on the host.
unsigned long simple_parse_ulong(const char* text, char** end, unsigned base);
long simple_parse_long(const char* text, char** end, unsigned base);
s64 simple_parse_longlong(const char* text, char** end, unsigned base);
// Writes value in decimal, right-aligned in at least width characters, with
// no terminator. Returns the characters written, or 0 when they would not
// fit in size.
int num_to_text_aligned(char* buf, int size, u64 value, int width);

// The record behind %pV: a nested format with its argument list.
struct va_format {
    const char* fmt;
    va_list* va;
};

// ---------------------------------------------------------------------------
// Pointer hashing: a plain %p prints a keyed hash of the address, never the
// address itself.

// 1 until ptr_key_setup has made the key; plain pointers print "(ptrval)"
// meanwhile.
extern int ptr_key_not_ready;
// The 32-bit hash of a pointer, or -EAGAIN while the key is not ready.
[[nodiscard]] int ptr_hash_value(const void* ptr, u32* hash);
// Fills the key from the random source; the first init call of start-up.
int ptr_key_setup();

// The name of an error number ("-ENOMEM" for -12, "ENOMEM" for 12), or null
// for a number without one.
const char* err_name(int error);

// ---------------------------------------------------------------------------
// The engine's parts, for the printers of the library.

// One decoded directive, two 32-bit words.
struct fmt_spec {
    u32 type : 8;          // fmt_type
    s32 field_width : 24;  // -1: none given
    u32 flags : 8;         // fmt_* flag bits
    u32 base : 8;          // 8, 10 or 16
    s32 precision : 16;    // -1: none given
};
VMOD_CHECK_SIZE(fmt_spec, 8);

inline constexpr u32 fmt_sign = 0x01;     // signed conversion
inline constexpr u32 fmt_left = 0x02;     // left-justify
inline constexpr u32 fmt_plus = 0x04;     // always a sign
inline constexpr u32 fmt_space = 0x08;    // space in place of a plus
inline constexpr u32 fmt_zeropad = 0x10;  // pad with zeros
inline constexpr u32 fmt_small = 0x20;    // lower-case hexadecimal (the ASCII case bit)
inline constexpr u32 fmt_special = 0x40;  // "0" before octal, "0x" before hexadecimal

enum fmt_type : u32 {
    fmt_type_none,       // literal text
    fmt_type_width,      // width from the arguments
    fmt_type_precision,  // precision from the arguments
    fmt_type_char,
    fmt_type_str,
    fmt_type_ptr,
    fmt_type_percent,
    fmt_type_invalid,
    fmt_type_long_long,
    fmt_type_ulong,
    fmt_type_long,
    fmt_type_ubyte,
    fmt_type_byte,
    fmt_type_ushort,
    fmt_type_short,
    fmt_type_uint,
    fmt_type_int,
    fmt_type_size,
    fmt_type_ptrdiff,
};

// A number spec: width and precision -1 mean none given.
constexpr fmt_spec fmt_make_spec(int width, u32 flags, u32 base, int precision = -1)
{
    fmt_spec s{};
    s.type = fmt_type_none;
    s.field_width = width;
    s.flags = flags;
    s.base = base;
    s.precision = precision;
    return s;
}

inline constexpr int fmt_width_max = 0x7fffff;
inline constexpr int fmt_precision_max = 0x7fff;

// Where the engine writes: bytes are stored only below size, while pos goes
// on counting, so pos ends as the full length of the output.
struct fmt_out {
    char* buf;
    usize size;
    usize pos;
};

inline void fmt_put(fmt_out* out, char c)
{
    if (out->pos < out->size)
        out->buf[out->pos] = c;
    out->pos++;
}

// An unsigned 64-bit value as the directive says (the sign flag reads it as
// signed).
void fmt_number(fmt_out* out, u64 value, fmt_spec spec);
// A string with the pointer checks below.
void fmt_string(fmt_out* out, const char* s, fmt_spec spec);
// A string known to be readable.
void fmt_string_nocheck(fmt_out* out, const char* s, fmt_spec spec);
// An error text such as "(null)": at most eight characters unless the directive
// gives a precision.
void fmt_error_string(fmt_out* out, const char* text, fmt_spec spec);
// A null pointer, an address in the first page or an error value prints its
// error text and gives true; a pointer that may be read gives false.
bool fmt_check_pointer(fmt_out* out, const void* ptr, fmt_spec spec);
// Pads the last len characters to the field width.
void fmt_widen(fmt_out* out, usize len, fmt_spec spec);
// The pointer printer: fmt is the format after the 'p'.
void fmt_pointer(const char* fmt, fmt_out* out, const void* ptr, fmt_spec spec);

}  // namespace vmod
