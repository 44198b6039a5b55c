// Character classes of the Latin-1 set: one table, and the tests built on
// it. Every class test of the system (parsers, formatted printing and
// scanning, string routines) goes through this table.
#pragma once

#include <vantu/types.h>

namespace vmod {

// Class bits of char_class_table.
inline constexpr u8 char_upper = 0x01;
inline constexpr u8 char_lower = 0x02;
inline constexpr u8 char_digit = 0x04;
inline constexpr u8 char_control = 0x08;
inline constexpr u8 char_punct = 0x10;
inline constexpr u8 char_space = 0x20;
inline constexpr u8 char_hex_letter = 0x40;
inline constexpr u8 char_hard_space = 0x80;  // space and no-break space

// One entry per character code; codes 0x80-0x9f belong to no class.
extern const u8 char_class_table[256];

inline u8 char_class(int c) { return char_class_table[static_cast<u8>(c)]; }

inline bool char_is_upper(int c) { return char_class(c) & char_upper; }
inline bool char_is_lower(int c) { return char_class(c) & char_lower; }
inline bool char_is_alpha(int c) { return char_class(c) & (char_upper | char_lower); }
inline bool char_is_digit(int c) { return char_class(c) & char_digit; }
inline bool char_is_alnum(int c) { return char_class(c) & (char_upper | char_lower | char_digit); }
inline bool char_is_xdigit(int c) { return char_class(c) & (char_digit | char_hex_letter); }
inline bool char_is_space(int c) { return char_class(c) & char_space; }
inline bool char_is_punct(int c) { return char_class(c) & char_punct; }
inline bool char_is_cntrl(int c) { return char_class(c) & char_control; }
inline bool char_is_graph(int c) { return char_class(c) & (char_punct | char_upper | char_lower | char_digit); }
inline bool char_is_print(int c)
{
    return char_class(c) & (char_punct | char_upper | char_lower | char_digit | char_hard_space);
}
inline bool char_is_ascii(int c) { return static_cast<u8>(c) < 0x80; }

// 0-15 for a hexadecimal digit of either case, -1 for any other character.
inline int hex_digit_value(char c)
{
    u8 b = static_cast<u8>(c);
    u8 lower = b | 0x20;
    if (b >= '0' && b <= '9')
        return b - '0';
    if (lower >= 'a' && lower <= 'f')
        return lower - 'a' + 10;
    return -1;
}

// Latin-1 capitals lower too. Raising leaves the lower-case letters that
// have no capital in the set (0xdf, 0xff) alone.
inline u8 char_to_lower(int c)
{
    u8 b = static_cast<u8>(c);
    return char_is_upper(b) ? static_cast<u8>(b + 32) : b;
}
inline u8 char_to_upper(int c)
{
    u8 b = static_cast<u8>(c);
    return char_is_lower(b) && char_is_upper(b - 32) ? static_cast<u8>(b - 32) : b;
}

}  // namespace vmod
