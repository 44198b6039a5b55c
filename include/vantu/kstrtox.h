// Integer parsing: strict conversion of a whole text to an integer of a
// given width, with base detection, and a yes/no reader.
//
// A converter stores its result only on success and returns 0, -EINVAL for
// a text that is not wholly a number (one trailing newline aside) or
// -ERANGE for a number that does not fit. Leading white space is not
// skipped. Base 0 detects "0x" (hexadecimal) and a leading 0 (octal).
#pragma once

#include <vantu/types.h>

namespace vmod {

// Bit of a digit count: the value overflowed 64 bits.
inline constexpr u32 parse_int_overflow = 0x80000000u;

// Settles *base (see above; base 16 also skips a "0x" of its own) and
// returns where the digits start.
const char* parse_int_radix_prefix(const char* s, unsigned* base);
// Accumulates digits of base from s, at most max_chars of them. Returns the
// count consumed, with parse_int_overflow set when the value wrapped.
u32 parse_int_digits_limited(const char* s, unsigned base, u64* value, usize max_chars);
u32 parse_int_digits(const char* s, unsigned base, u64* value);
// The strict unsigned conversion behind every converter.
[[nodiscard]] int parse_u64_core(const char* s, unsigned base, u64* value);

[[nodiscard]] int text_to_u64(const char* s, unsigned base, u64* value);
[[nodiscard]] int text_to_s64(const char* s, unsigned base, s64* value);
[[nodiscard]] int text_to_u32(const char* s, unsigned base, u32* value);
[[nodiscard]] int text_to_s32(const char* s, unsigned base, s32* value);
// The same ranges as u32 and s32 (long is 32 bits on the host), into long.
[[nodiscard]] int text_to_ulong(const char* s, unsigned base, unsigned long* value);
[[nodiscard]] int text_to_long(const char* s, unsigned base, long* value);
[[nodiscard]] int text_to_u16(const char* s, unsigned base, u16* value);
[[nodiscard]] int text_to_s16(const char* s, unsigned base, s16* value);
[[nodiscard]] int text_to_u8(const char* s, unsigned base, u8* value);
[[nodiscard]] int text_to_s8(const char* s, unsigned base, s8* value);
// 1/y/Y/on: true; 0/n/N/off: false (the first one or two characters
// decide); anything else -EINVAL.
[[nodiscard]] int text_to_bool(const char* s, bool* value);

// Twins for caller memory of count bytes (not terminated): the text is cut
// to the longest a number of the width can be, copied with the checked
// copy (-EFAULT when refused) and converted.
[[nodiscard]] int user_text_to_u64(const char* s, usize count, unsigned base, u64* value);
[[nodiscard]] int user_text_to_s64(const char* s, usize count, unsigned base, s64* value);
[[nodiscard]] int user_text_to_u32(const char* s, usize count, unsigned base, u32* value);
[[nodiscard]] int user_text_to_s32(const char* s, usize count, unsigned base, s32* value);
[[nodiscard]] int user_text_to_ulong(const char* s, usize count, unsigned base, unsigned long* value);
[[nodiscard]] int user_text_to_long(const char* s, usize count, unsigned base, long* value);
[[nodiscard]] int user_text_to_u16(const char* s, usize count, unsigned base, u16* value);
[[nodiscard]] int user_text_to_s16(const char* s, usize count, unsigned base, s16* value);
[[nodiscard]] int user_text_to_u8(const char* s, usize count, unsigned base, u8* value);
[[nodiscard]] int user_text_to_s8(const char* s, usize count, unsigned base, s8* value);
[[nodiscard]] int user_text_to_bool(const char* s, usize count, bool* value);

}  // namespace vmod
