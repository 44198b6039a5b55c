// The Latin-1 character-class table.
#include <vantu/ctype.h>

namespace vmod {

namespace {

constexpr u8 U = char_upper;
constexpr u8 L = char_lower;
constexpr u8 D = char_digit;
constexpr u8 C = char_control;
constexpr u8 P = char_punct;
constexpr u8 S = char_space;
constexpr u8 X = char_hex_letter;
constexpr u8 H = char_hard_space;

}  // namespace

const u8 char_class_table[256] = {
    C, C, C, C, C, C, C, C,                          // 0x00-0x07
    C, C | S, C | S, C | S, C | S, C | S, C, C,      // 0x08-0x0f: tab to carriage return
    C, C, C, C, C, C, C, C,                          // 0x10-0x17
    C, C, C, C, C, C, C, C,                          // 0x18-0x1f
    S | H, P, P, P, P, P, P, P,                      // 0x20-0x27: space !"#$%&'
    P, P, P, P, P, P, P, P,                          // 0x28-0x2f: ()*+,-./
    D, D, D, D, D, D, D, D,                          // 0x30-0x37: 0-7
    D, D, P, P, P, P, P, P,                          // 0x38-0x3f: 89:;<=>?
    P, U | X, U | X, U | X, U | X, U | X, U | X, U,  // 0x40-0x47: @A-G
    U, U, U, U, U, U, U, U,                          // 0x48-0x4f: H-O
    U, U, U, U, U, U, U, U,                          // 0x50-0x57: P-W
    U, U, U, P, P, P, P, P,                          // 0x58-0x5f: XYZ[\]^_
    P, L | X, L | X, L | X, L | X, L | X, L | X, L,  // 0x60-0x67: `a-g
    L, L, L, L, L, L, L, L,                          // 0x68-0x6f: h-o
    L, L, L, L, L, L, L, L,                          // 0x70-0x77: p-w
    L, L, L, P, P, P, P, C,                          // 0x78-0x7f: xyz{|}~ DEL
    0, 0, 0, 0, 0, 0, 0, 0,                          // 0x80-0x87
    0, 0, 0, 0, 0, 0, 0, 0,                          // 0x88-0x8f
    0, 0, 0, 0, 0, 0, 0, 0,                          // 0x90-0x97
    0, 0, 0, 0, 0, 0, 0, 0,                          // 0x98-0x9f
    S | H, P, P, P, P, P, P, P,                      // 0xa0-0xa7: no-break space, signs
    P, P, P, P, P, P, P, P,                          // 0xa8-0xaf
    P, P, P, P, P, P, P, P,                          // 0xb0-0xb7
    P, P, P, P, P, P, P, P,                          // 0xb8-0xbf
    U, U, U, U, U, U, U, U,                          // 0xc0-0xc7: capitals
    U, U, U, U, U, U, U, U,                          // 0xc8-0xcf
    U, U, U, U, U, U, U, P,                          // 0xd0-0xd7: multiplication sign
    U, U, U, U, U, U, U, L,                          // 0xd8-0xdf: sharp s
    L, L, L, L, L, L, L, L,                          // 0xe0-0xe7: small letters
    L, L, L, L, L, L, L, L,                          // 0xe8-0xef
    L, L, L, L, L, L, L, P,                          // 0xf0-0xf7: division sign
    L, L, L, L, L, L, L, L,                          // 0xf8-0xff
};

}  // namespace vmod
