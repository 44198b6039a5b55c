// Integer parsing: the digit accumulator, base detection, the strict
// converters of every width and their caller-memory twins.
#include <vantu/kstrtox.h>

#include <vantu/ctype.h>
#include <vantu/errno.h>
#include <vantu/string.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

// The largest count that leaves the top bit of the u32 result clear. With this limit a scan
// normally ends at the first character that is not a digit.
constexpr usize digits_max = 0x7fffffff;
// Values at or above this may overflow with one more digit of base 16.
constexpr u64 top_nibble = 0xf000000000000000ull;

// Local buffer sizes of the twins: a sign, the digits of the width in base
// 2, a prefix character and a newline, less the terminator.
constexpr usize user_len_64 = 66;
constexpr usize user_len_32 = 34;
constexpr usize user_len_16 = 18;
constexpr usize user_len_8 = 10;
// text_to_bool looks at two characters at most, so longer input need not be kept.
constexpr usize user_len_bool = 3;

// Unsigned narrowing: fails unless the value survives the cut.
template <typename T>
int narrow_unsigned(const char* s, unsigned base, T* value)
{
    // Parsing at full width first lets one parser serve the narrow types. The caller's value is
    // written only on success.
    u64 v;
    int rv = text_to_u64(s, base, &v);
    if (rv)
        return rv;
    // For u8, 255 survives the cast, while 256 becomes 0, differs from v and gives -ERANGE.
    if (v != static_cast<u64>(static_cast<T>(v)))
        return -ERANGE;
    *value = static_cast<T>(v);
    return 0;
}

// Signed narrowing: the value must survive truncation with sign extension.
template <typename T>
int narrow_signed(const char* s, unsigned base, T* value, s64 lowest, s64 highest)
{
    s64 v;
    int rv = text_to_s64(s, base, &v);
    if (rv)
        return rv;
    // The caller passes the bounds of T: for s8, -128 is accepted and 128 gives -ERANGE.
    if (v < lowest || v > highest)
        return -ERANGE;
    *value = static_cast<T>(v);
    return 0;
}

// Copies at most len bytes of caller text into buf (len + 1 bytes) and
// terminates it.
int take_user_text(char* buf, usize len, const char* s, usize count)
{
    usize n = count < len ? count : len;
    int err = copy_from_user_checked(buf, s, n);
    if (err)
        return err;
    // n is at most len, so the terminator stays inside the len + 1 bytes. A count of 0 leaves an
    // empty string, which the converters refuse with -EINVAL.
    buf[n] = '\0';
    return 0;
}

}  // namespace

// Settles base 0 from the text and steps over a hex prefix. "0x1f" becomes base 16 at "1f"; "017"
// becomes base 8 with its zero kept as a digit, so a plain "0" still has one digit to parse. Each
// character is read only after the one before it matched, so the scan cannot pass the terminator.
const char* parse_int_radix_prefix(const char* s, unsigned* base)
{
    if (*base == 0) {
        if (s[0] == '0') {
            if (char_to_lower(s[1]) == 'x' && char_is_xdigit(s[2]))
                *base = 16;
            else
                *base = 8;
        } else {
            *base = 10;
        }
    }
    // An explicit base 16 drops the prefix without looking for a digit after it; a bare "0x" then
    // yields no digits and parse_u64_core returns -EINVAL.
    if (*base == 16 && s[0] == '0' && char_to_lower(s[1]) == 'x')
        s += 2;
    return s;
}

// Returns the number of digits taken, with parse_int_overflow or'ed in once the value no longer
// fits. Scanning goes on after an overflow, with v wrapping, so the count still covers the whole
// run of digits. With no digits it returns 0 and stores 0.
u32 parse_int_digits_limited(const char* s, unsigned base, u64* value, usize max_chars)
{
    u64 v = 0;
    u32 rv = 0;
    for (; max_chars; max_chars--, s++) {
        int hex = hex_digit_value(*s);
        if (hex < 0 || static_cast<unsigned>(hex) >= base)
            break;
        // Below 2^60, v * 16 + 15 still fits, so bases up to 16 need no check there. In base 10, v
        // = 1844674407370955161 may take a final 5, the u64 maximum, but a 6 lowers the quotient
        // to 1844674407370955160 and sets the flag.
        unsigned digit = static_cast<unsigned>(hex);
        // Only large values need the (slow) division check.
        if ((v & top_nibble) && v > (~0ull - digit) / base)
            rv |= parse_int_overflow;
        v = v * base + digit;
        rv++;
    }
    *value = v;
    return rv;
}

u32 parse_int_digits(const char* s, unsigned base, u64* value)
{
    return parse_int_digits_limited(s, base, value, digits_max);
}

int parse_u64_core(const char* s, unsigned base, u64* value)
{
    u64 v;
    s = parse_int_radix_prefix(s, &base);
    u32 rv = parse_int_digits(s, base, &v);
    // The flag must be ruled out before rv can serve as a length to advance s.
    if (rv & parse_int_overflow)
        return -ERANGE;
    if (rv == 0)
        return -EINVAL;
    s += rv;
    // One trailing newline is allowed: "12\n" parses, while "12\n\n" and "12 " give -EINVAL.
    if (*s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    *value = v;
    return 0;
}

int text_to_u64(const char* s, unsigned base, u64* value)
{
    // Just one plus sign is taken; the core accepts no sign, so "++5" and "+-5" fail.
    if (s[0] == '+')
        s++;
    return parse_u64_core(s, base, value);
}

int text_to_s64(const char* s, unsigned base, s64* value)
{
    u64 v;
    int rv;
    if (s[0] == '-') {
        // Calls the core directly rather than text_to_u64, so "-+5" is refused.
        rv = parse_u64_core(s + 1, base, &v);
        if (rv)
            return rv;
        // 2^63 itself negates to the most negative value.
        u64 negated = 0 - v;
        // A magnitude above 2^63 wraps to a positive number: 2^63 + 1 negates to 2^63 - 1 and is
        // refused. The test is not >= because "-0" must pass.
        if (static_cast<s64>(negated) > 0)
            return -ERANGE;
        *value = static_cast<s64>(negated);
        return 0;
    }
    rv = text_to_u64(s, base, &v);
    if (rv)
        return rv;
    // Values from 2^63 up have the sign bit set and do not fit.
    if (static_cast<s64>(v) < 0)
        return -ERANGE;
    *value = static_cast<s64>(v);
    return 0;
}

int text_to_u32(const char* s, unsigned base, u32* value) { return narrow_unsigned(s, base, value); }

// Goes through u32, so values above 0xffffffff give -ERANGE whatever the width of unsigned long.
int text_to_ulong(const char* s, unsigned base, unsigned long* value)
{
    u32 v;
    int rv = text_to_u32(s, base, &v);
    if (!rv)
        *value = v;
    return rv;
}

int text_to_u16(const char* s, unsigned base, u16* value) { return narrow_unsigned(s, base, value); }

int text_to_u8(const char* s, unsigned base, u8* value) { return narrow_unsigned(s, base, value); }

int text_to_s32(const char* s, unsigned base, s32* value)
{
    // The ll suffix matters: a plain 0x80000000 is unsigned where int has 32 bits, and negating it
    // would leave it positive.
    return narrow_signed(s, base, value, -0x80000000ll, 0x7fffffffll);
}

int text_to_long(const char* s, unsigned base, long* value)
{
    s32 v;
    int rv = text_to_s32(s, base, &v);
    if (!rv)
        *value = v;
    return rv;
}

int text_to_s16(const char* s, unsigned base, s16* value) { return narrow_signed(s, base, value, -0x8000, 0x7fff); }

int text_to_s8(const char* s, unsigned base, s8* value) { return narrow_signed(s, base, value, -0x80, 0x7f); }

// Decides on the first character, or on two after an 'o', and ignores the rest: "yes" and "y\n"
// are both true.
int text_to_bool(const char* s, bool* value)
{
    if (!s)
        return -EINVAL;
    switch (s[0]) {
    case '1':
    case 'y':
    case 'Y':
        *value = true;
        return 0;
    case '0':
    case 'n':
    case 'N':
        *value = false;
        return 0;
    case 'o':
    case 'O':
        // For a lone "o" this reads the terminator and falls to the default.
        switch (s[1]) {
        case 'n':
        case 'N':
            *value = true;
            return 0;
        case 'f':
        case 'F':
            *value = false;
            return 0;
        default:
            return -EINVAL;
        }
    default:
        return -EINVAL;
    }
}

namespace {

// A converter of the width applied to at most len bytes of caller text.
template <usize len, typename T>
int user_text_to(const char* s, usize count, unsigned base, T* value, int (*convert)(const char*, unsigned, T*))
{
    char buf[len + 1];
    int err = take_user_text(buf, len, s, count);
    // A failed copy returns before convert runs, leaving value untouched.
    return err ? err : convert(buf, base, value);
}

}  // namespace

int user_text_to_u64(const char* s, usize count, unsigned base, u64* value)
{
    return user_text_to<user_len_64>(s, count, base, value, text_to_u64);
}

int user_text_to_s64(const char* s, usize count, unsigned base, s64* value)
{
    return user_text_to<user_len_64>(s, count, base, value, text_to_s64);
}

int user_text_to_u32(const char* s, usize count, unsigned base, u32* value)
{
    return user_text_to<user_len_32>(s, count, base, value, text_to_u32);
}

int user_text_to_s32(const char* s, usize count, unsigned base, s32* value)
{
    return user_text_to<user_len_32>(s, count, base, value, text_to_s32);
}

int user_text_to_ulong(const char* s, usize count, unsigned base, unsigned long* value)
{
    // Takes the 32-bit length because text_to_ulong accepts only 32-bit values.
    return user_text_to<user_len_32>(s, count, base, value, text_to_ulong);
}

int user_text_to_long(const char* s, usize count, unsigned base, long* value)
{
    return user_text_to<user_len_32>(s, count, base, value, text_to_long);
}

int user_text_to_u16(const char* s, usize count, unsigned base, u16* value)
{
    return user_text_to<user_len_16>(s, count, base, value, text_to_u16);
}

int user_text_to_s16(const char* s, usize count, unsigned base, s16* value)
{
    return user_text_to<user_len_16>(s, count, base, value, text_to_s16);
}

int user_text_to_u8(const char* s, usize count, unsigned base, u8* value)
{
    // Ten characters hold a sign, eight binary digits and a newline, as in "+11111111\n".
    return user_text_to<user_len_8>(s, count, base, value, text_to_u8);
}

int user_text_to_s8(const char* s, usize count, unsigned base, s8* value)
{
    return user_text_to<user_len_8>(s, count, base, value, text_to_s8);
}

int user_text_to_bool(const char* s, usize count, bool* value)
{
    char buf[user_len_bool + 1];
    int err = take_user_text(buf, user_len_bool, s, count);
    return err ? err : text_to_bool(buf, value);
}

}  // namespace vmod
