// UUIDs and GUIDs: 16 bytes, written as 36 characters of 8-4-4-4-12
// hexadecimal digits (either case) joined by hyphens. A UUID's bytes follow
// the text; a GUID stores its first three fields little-endian.
#pragma once

#include <vantu/types.h>

namespace vmod {

inline constexpr usize uuid_size = 16;
inline constexpr usize uuid_text_length = 36;

// Text position of the two digits of each byte, in text order.
extern const u8 uuid_text_digit_pos[uuid_size];
// Byte order of the text's bytes: identity for a UUID, the first three
// fields swapped for a GUID.
extern const u8 uuid_byte_order[uuid_size];
extern const u8 guid_byte_order[uuid_size];

// True when hyphens and digits are in place; reads at most 36 characters
// and stops at the first wrong one.
bool uuid_text_valid(const char* text);
// 0, or -EINVAL for an invalid text (nothing written).
[[nodiscard]] int uuid_text_parse(const char* text, u8* out);
[[nodiscard]] int guid_text_parse(const char* text, u8* out);
// The shared parser: text byte i goes to out[order[i]].
[[nodiscard]] int uuid_text_parse_ordered(const char* text, u8* out, const u8* order);

// Random version 4 identifiers (RFC 4122 variant).
void uuid_generate(u8* out);
void guid_generate(u8* out);
void uuid_fill_random(u8* out);
void guid_fill_random(u8* out);

}  // namespace vmod
