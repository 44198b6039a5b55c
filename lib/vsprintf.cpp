// Formatted printing: the directive decoder, the engine, the number and
// string printers and the wrappers; formatted scanning and the lenient
// integer parsers. The pointer extensions are in vsprintf_pointer.cpp.
//
// Nothing here allocates or locks: the formatter runs in any context,
// interrupt handlers included.
#include <vantu/sprintf.h>

#include <vantu/ctype.h>
#include <vantu/errno.h>
#include <vantu/kstrtox.h>
#include <vantu/printk.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Turns a format and its arguments into text, and text back into values. vsnprintf calls decode
// again and again: a call yields literal text, a request for a width or precision argument, or a
// finished directive, and the fmt_spec carries the state from one call to the next. The printers
// write through a fmt_out whose pos runs on past size, so the full length is known even when the
// buffer is too small. str_vscanf walks format and text side by side and shares its number parsing
// with the simple_parse functions.
constexpr const char* vsprintf_label = "lib/vsprintf";
constexpr int line_unsupported = 2667;
constexpr int line_width = 2699;
constexpr int line_precision = 2708;
constexpr int vsprintf_line_size = 2749;

// Lengths are returned as int, so a larger buffer is refused; the unbounded wrappers pass this
// value as their size.
constexpr usize size_max = 0x7fffffff;
constexpr int int_max = 0x7fffffff;
constexpr usize scan_width_default = 0x7fffffff;
constexpr int scan_string_default = 32767;

// Once-flags of the warnings: one report for the life of the system.
bool warned_unsupported;
bool warned_width;
bool warned_precision;
bool warned_size;

// Lower case comes from OR-ing in fmt_small: 'A' | 0x20 is 'a', and the characters '0' to '9'
// already have that bit.
constexpr char hex_upper[] = "0123456789ABCDEF";

// The pairs "00" to "99", low digit first: digits come out in reverse.
struct digit_pairs {
    char text[200];
};

// Runs at compile time. Entry 42 lies at text[84] and text[85] as '2' and '4'.
constexpr digit_pairs make_digit_pairs()
{
    digit_pairs p{};
    for (int i = 0; i < 100; i++) {
        p.text[2 * i] = static_cast<char>('0' + i % 10);
        p.text[2 * i + 1] = static_cast<char>('0' + i / 10);
    }
    return p;
}

constexpr digit_pairs decimal_pairs = make_digit_pairs();

// ---------------------------------------------------------------------------
// Decimal conversion in 32-bit arithmetic: divisions by 100 and 10000 are
// multiplications by rounded-up reciprocals, exact over the ranges used.

// r / 100 for r below 10^9.
inline u32 div100(u32 r) { return static_cast<u32>((static_cast<u64>(r) * 42949673u) >> 32); }
// r / 100 for r below 43690.
inline u32 div100_small(u32 r) { return (r * 5243u) >> 19; }
// r / 10000 for r below 1.12 * 10^9.
inline u32 div10000(u32 r) { return static_cast<u32>((static_cast<u64>(r) * 0x346dc5d7u) >> 43); }

// v must be below 100, since the table ends at text[199].
inline void put_pair(char* buf, u32 v)
{
    buf[0] = decimal_pairs.text[2 * v];
    buf[1] = decimal_pairs.text[2 * v + 1];
}

// The digits of r (below 10^8), reversed, without leading zeros.
char* put_dec_trunc8(char* buf, u32 r)
{
    // 12345 goes out as 5 4, then 3 2, then 1. The last put_pair stores a '0' as well when one
    // digit is left; the returned end leaves it out, but buf needs room for it.
    while (r >= 10000) {
        u32 q = div100(r);
        put_pair(buf, r - 100 * q);
        buf += 2;
        r = q;
    }
    // r is below 10000 here, which is within the range of div100_small.
    while (r >= 100) {
        u32 q = div100_small(r);
        put_pair(buf, r - 100 * q);
        buf += 2;
        r = q;
    }
    put_pair(buf, r);
    return buf + (r < 10 ? 1 : 2);
}

// Four digits of r % 10000, reversed; returns r / 10000.
u32 put_group4(char* buf, u32 r)
{
    // 1234567 splits into q = 123 and group = 4567, stored as 7 6 5 4. Zeros in the group are
    // kept, because higher digits may follow.
    u32 q = div10000(r);
    u32 group = r - 10000 * q;
    u32 high = div100_small(group);
    put_pair(buf, group - 100 * high);
    put_pair(buf + 2, high);
    return q;
}

// The digits of n, reversed. Large values go in base 10000 from their four
// 16-bit parts, carrying with the expansions of 2^16 = 6 5536,
// 2^32 = 42 9496 7296 and 2^48 = 281 4749 7671 0656.
char* put_dec(char* buf, u64 n)
{
    if (n < 100000000)
        return put_dec_trunc8(buf, static_cast<u32>(n));
    u32 low = static_cast<u32>(n);
    u32 high = static_cast<u32>(n >> 32);
    u32 d0 = low & 0xffff;
    u32 d1 = low >> 16;
    u32 d2 = high & 0xffff;
    u32 d3 = high >> 16;

    // Each sum gathers one group of four decimal digits from the four parts, plus the carry of the
    // group below. For n = 2^32 just d2 is 1: the groups are 7296, 9496 and 0042, and the final
    // carry is 0.
    u32 q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
    q = put_group4(buf, q);
    q += 7671 * d3 + 9496 * d2 + 6 * d1;
    q = put_group4(buf + 4, q);
    q += 4749 * d3 + 42 * d2;
    q = put_group4(buf + 8, q);
    q += 281 * d3;
    buf += 12;
    if (q)
        return put_dec_trunc8(buf, q);
    // With no carry left, leading zeros stand at the end of the reversed text and are dropped: two
    // of them for 2^32, which leaves 10 digits. n is at least 10^8 here, so a nonzero digit stops
    // the loop.
    while (buf[-1] == '0')
        buf--;
    return buf;
}

// pos grows by the full n even when part or none of it fits, so that vsnprintf can report the
// untruncated length.
void put_text(fmt_out* out, const char* s, usize n)
{
    if (out->pos < out->size) {
        usize room = out->size - out->pos;
        memcpy(out->buf + out->pos, s, n < room ? n : room);
    }
    out->pos += n;
}

// A zero or negative count prints nothing, so callers can pass a leftover width without testing
// it.
void put_repeat(fmt_out* out, char c, int count)
{
    for (; count > 0; count--)
        fmt_put(out, c);
}

// Moves the last len stored characters right by spaces and fills the gap
// with spaces, as far as the buffer reaches.
void move_right(fmt_out* out, usize start, usize len, usize spaces)
{
    if (start >= out->size)
        return;
    usize room = out->size - start;
    if (spaces < room) {
        // Characters pushed beyond the buffer are dropped. The move must come before the fill,
        // which would overwrite them, and the two ranges can overlap, hence memmove.
        usize keep = len < room - spaces ? len : room - spaces;
        memmove(out->buf + start + spaces, out->buf + start, keep);
    }
    memset(out->buf + start, ' ', spaces < room ? spaces : room);
}

// ---------------------------------------------------------------------------
// Directive decoding.

// Decimal digits without an overflow check: the value wraps.
u32 skip_digits(const char** s)
{
    u32 v = 0;
    while (char_is_digit(**s))
        v = v * 10 + static_cast<u32>(*(*s)++ - '0');
    return v;
}

// What a directive starts from: no width, no precision, decimal.
constexpr fmt_spec fresh_spec = fmt_make_spec(-1, 0, 10);

// Decodes the text at fmt up to and including one directive (or a run of
// literal text) into *spec and returns the characters used. A width or
// precision taken from the arguments returns early; the next call goes on
// with the same directive.
int decode(const char* fmt, fmt_spec* spec)
{
    const char* start = fmt;
    char qualifier = 0;

    // Second call for a '*' width: vsnprintf has stored the argument in spec and fmt stands behind
    // the star. A negative width asks for left alignment within its absolute value.
    if (spec->type == fmt_type_width) {
        if (spec->field_width < 0) {
            spec->field_width = -spec->field_width;
            spec->flags |= fmt_left;
        }
        spec->type = fmt_type_none;
        goto precision;
    }
    // The same return path after ".*", where just the length qualifier and the conversion are
    // left.
    if (spec->type == fmt_type_precision) {
        if (spec->precision < 0)
            spec->precision = 0;
        spec->type = fmt_type_none;
        goto qualifier;
    }

    *spec = fresh_spec;
    while (*fmt && *fmt != '%')
        fmt++;
    // Literal text is handed back on its own with the type still fmt_type_none; the next call then
    // starts at the '%'.
    if (fmt != start || !*fmt)
        return static_cast<int>(fmt - start);

    // The first step passes the '%'. Flags may repeat and come in any order, and the loop ends
    // with fmt on the first character that is not one.
    for (;;) {
        u32 flag;
        switch (*++fmt) {
        case '-': flag = fmt_left; break;
        case '+': flag = fmt_plus; break;
        case ' ': flag = fmt_space; break;
        case '#': flag = fmt_special; break;
        case '0': flag = fmt_zeropad; break;
        default: flag = 0; break;
        }
        if (!flag)
            break;
        spec->flags |= flag;
    }

    if (char_is_digit(*fmt)) {
        spec->field_width = static_cast<s32>(skip_digits(&fmt));
    } else if (*fmt == '*') {
        // The arguments are out of reach here, so the caller must fetch the value and then call
        // again with the same spec.
        spec->type = fmt_type_width;
        return static_cast<int>(++fmt - start);
    }

precision:
    if (*fmt == '.') {
        fmt++;
        if (char_is_digit(*fmt)) {
            spec->precision = static_cast<s32>(skip_digits(&fmt));
            // A long run of digits can wrap to a value that is negative as s32.
            if (spec->precision < 0)
                spec->precision = 0;
        } else if (*fmt == '*') {
            spec->type = fmt_type_precision;
            return static_cast<int>(++fmt - start);
        }
    }

qualifier:
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 't') {
        qualifier = *fmt++;
        // A doubled letter gets a code of its own: hh becomes H, and ll becomes L, the same as a
        // single L.
        if (qualifier == *fmt && (qualifier == 'h' || qualifier == 'l')) {
            qualifier = qualifier == 'h' ? 'H' : 'L';
            fmt++;
        }
    }

    spec->base = 10;
    switch (*fmt) {
    case 'c':
        spec->type = fmt_type_char;
        return static_cast<int>(++fmt - start);
    case 's':
        spec->type = fmt_type_str;
        return static_cast<int>(++fmt - start);
    case 'p':
        spec->type = fmt_type_ptr;
        return static_cast<int>(++fmt - start);
    case '%':
        spec->type = fmt_type_percent;
        return static_cast<int>(++fmt - start);
    case 'o':
        spec->base = 8;
        break;
    case 'x':
        spec->flags |= fmt_small;
        spec->base = 16;
        break;
    case 'X':
        spec->base = 16;
        break;
    case 'd':
    case 'i':
        spec->flags |= fmt_sign;
        break;
    case 'u':
        break;
    default:
        // Reached by an unknown conversion and by a format that ends inside a directive. The
        // warning comes once, but fmt_type_invalid makes vsnprintf stop each time.
        if (!warned_unsupported) {
            warned_unsupported = true;
            zuv_warn(vsprintf_label, line_unsupported, taint_warn, "Please remove unsupported %%%c in format string\n",
                     *fmt);
        }
        spec->type = fmt_type_invalid;
        return static_cast<int>(fmt - start);
    }

    // Just d and i have set fmt_sign. L, z and t use one type for both kinds, so the flag itself
    // must stay in spec for the later steps.
    bool is_signed = spec->flags & fmt_sign;
    switch (qualifier) {
    case 'L': spec->type = fmt_type_long_long; break;
    case 'l': spec->type = is_signed ? fmt_type_long : fmt_type_ulong; break;
    case 'z': spec->type = fmt_type_size; break;
    case 't': spec->type = fmt_type_ptrdiff; break;
    case 'H': spec->type = is_signed ? fmt_type_byte : fmt_type_ubyte; break;
    case 'h': spec->type = is_signed ? fmt_type_short : fmt_type_ushort; break;
    default: spec->type = is_signed ? fmt_type_int : fmt_type_uint; break;
    }
    return static_cast<int>(++fmt - start);
}

// Clamps a '*' width to plus or minus fmt_width_max. The range is symmetric, so decode can negate
// a negative width and stay inside it. The warning comes once, the clamp on each call.
void set_field_width(fmt_spec* spec, int width)
{
    if ((width > fmt_width_max || width < -fmt_width_max - 1) && !warned_width) {
        warned_width = true;
        zuv_warn(vsprintf_label, line_width, taint_warn, "field width %d too large", width);
    }
    if (width > fmt_width_max)
        width = fmt_width_max;
    else if (width < -fmt_width_max)
        width = -fmt_width_max;
    spec->field_width = width;
}

// A negative precision becomes 0 and does not count as absent, so "%.*s" with -1 prints no
// characters.
void set_precision(fmt_spec* spec, int precision)
{
    if ((precision > fmt_precision_max || precision < -fmt_precision_max - 1) && !warned_precision) {
        warned_precision = true;
        zuv_warn(vsprintf_label, line_precision, taint_warn, "precision %d too large", precision);
    }
    if (precision > fmt_precision_max)
        precision = fmt_precision_max;
    else if (precision < 0)
        precision = 0;
    spec->precision = precision;
}

// The argument of an integer directive, sign- or zero-extended by its type.
u64 fetch_integer(fmt_spec spec, va_list* args)
{
    // char and short arguments arrive promoted to int, so they are read as int and then cut:
    // "%hhu" of 300 gives 44 and "%hhd" of 200 gives -56. Signed values are widened through s64,
    // because fmt_number looks for the sign in the top bit of 64.
    switch (spec.type) {
    case fmt_type_long_long: return static_cast<u64>(va_arg(*args, long long));
    case fmt_type_ulong: return va_arg(*args, unsigned long);
    case fmt_type_long: return static_cast<u64>(static_cast<s64>(va_arg(*args, long)));
    case fmt_type_size:
        if (spec.flags & fmt_sign)
            return static_cast<u64>(static_cast<s64>(va_arg(*args, ptrdiff_t)));
        return va_arg(*args, size_t);
    case fmt_type_ptrdiff:
        // A signed type whatever the conversion: '%tx' of -1 on the 32-bit
        // target shows 64 bits.
        return static_cast<u64>(static_cast<s64>(va_arg(*args, ptrdiff_t)));
    case fmt_type_ubyte: return static_cast<u8>(va_arg(*args, int));
    case fmt_type_byte: return static_cast<u64>(static_cast<s64>(static_cast<s8>(va_arg(*args, int))));
    case fmt_type_ushort: return static_cast<u16>(va_arg(*args, int));
    case fmt_type_short: return static_cast<u64>(static_cast<s64>(static_cast<s16>(va_arg(*args, int))));
    case fmt_type_int: return static_cast<u64>(static_cast<s64>(va_arg(*args, int)));
    default: return va_arg(*args, unsigned int);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Printers.

void fmt_number(fmt_out* out, u64 num, fmt_spec spec)
{
    // Octal is the longest case: 64 bits need 22 digits, and this holds 24.
    char tmp[3 * sizeof(num)];
    u32 flags = spec.flags;
    u32 base = spec.base;
    int width = spec.field_width;
    int precision = spec.precision;
    char locase = static_cast<char>(flags & fmt_small);
    char sign = 0;
    bool need_prefix = (flags & fmt_special) && base != 10;
    bool is_zero = num == 0;

    // Zeros filled in to the right of a number would change its value, so left alignment drops the
    // flag.
    if (flags & fmt_left)
        flags &= ~fmt_zeropad;
    if (flags & fmt_sign) {
        if (static_cast<s64>(num) < 0) {
            sign = '-';
            // Negating as unsigned also covers the smallest s64, whose magnitude 2^63 has no
            // signed form.
            num = 0 - num;
            width--;
        } else if (flags & fmt_plus) {
            sign = '+';
            width--;
        } else if (flags & fmt_space) {
            sign = ' ';
            width--;
        }
    }
    // "0x" takes two columns, for zero too. The octal prefix takes one, but zero gets none because
    // its own digit is already a 0.
    if (need_prefix) {
        if (base == 16)
            width -= 2;
        else if (!is_zero)
            width--;
    }

    int len;
    // All three branches leave the digits lowest first in tmp; the loop near the end prints them
    // backwards.
    if (num < base) {
        tmp[0] = static_cast<char>(hex_upper[num] | locase);
        len = 1;
    } else if (base == 8 || base == 16) {
        u32 mask = base - 1;
        u32 shift = base == 16 ? 4 : 3;
        len = 0;
        do {
            tmp[len++] = static_cast<char>(hex_upper[static_cast<u32>(num) & mask] | locase);
            num >>= shift;
        } while (num);
    } else {
        len = static_cast<int>(put_dec(tmp, num) - tmp);
    }

    // From here precision is the number of digits to print, leading zeros included, and width is
    // the padding left over. "%8.3d" of 5 gives precision 3 and width 5: five spaces, then 005.
    if (len > precision)
        precision = len;
    width -= precision;

    // Spaces belong before the sign and prefix, zeros after them: "%+05d" of 42 prints +, then 00,
    // then 42. width is set to 0 once it is used, so the last fill takes effect for left alignment
    // alone.
    if (!(flags & (fmt_zeropad | fmt_left))) {
        put_repeat(out, ' ', width);
        width = 0;
    }
    if (sign)
        fmt_put(out, sign);
    if (need_prefix) {
        if (base == 16 || !is_zero)
            fmt_put(out, '0');
        if (base == 16)
            fmt_put(out, static_cast<char>('X' | locase));
    }
    if (!(flags & fmt_left)) {
        put_repeat(out, (flags & fmt_zeropad) ? '0' : ' ', width);
        width = 0;
    }
    put_repeat(out, '0', precision - len);
    while (--len >= 0)
        fmt_put(out, tmp[len]);
    put_repeat(out, ' ', width);
}

// Pads after the fact: the len characters just before pos are already out, since a string's length
// is known only once it is printed. For right alignment they are shifted: "ab" in width 5 moves
// three places and gets three spaces in front.
void fmt_widen(fmt_out* out, usize len, fmt_spec spec)
{
    if (spec.field_width < 0 || len >= static_cast<usize>(spec.field_width))
        return;
    usize spaces = static_cast<usize>(spec.field_width) - len;
    if (!(spec.flags & fmt_left)) {
        move_right(out, out->pos - len, len, spaces);
        out->pos += spaces;
        return;
    }
    put_repeat(out, ' ', static_cast<int>(spaces));
}

void fmt_string_nocheck(fmt_out* out, const char* s, fmt_spec spec)
{
    // No precision (-1) reads as no limit.
    u32 limit = static_cast<u32>(static_cast<s32>(spec.precision));
    usize len = 0;
    // limit is tested before s[len] is read, so with a precision s needs no terminator if it holds
    // that many characters.
    for (; limit && s[len]; limit--)
        fmt_put(out, s[len++]);
    fmt_widen(out, len, spec);
}

// Without a precision the text is cut at 8 characters, which is just enough for "(efault)". A
// given precision is kept, so 3 turns "(null)" into "(nu".
void fmt_error_string(fmt_out* out, const char* text, fmt_spec spec)
{
    if (spec.precision == -1)
        spec.precision = 8;
    fmt_string_nocheck(out, text, spec);
}

// Judges the address alone and does not read through it. True means that a text was printed in
// place of the value, and the caller must not go on to use ptr.
bool fmt_check_pointer(fmt_out* out, const void* ptr, fmt_spec spec)
{
    constexpr uptr first_page_end = 4096;
    const char* text = nullptr;
    if (!ptr)
        text = "(null)";
    else if (reinterpret_cast<uptr>(ptr) < first_page_end || IS_ERR(ptr))
        text = "(efault)";
    if (!text)
        return false;
    fmt_error_string(out, text, spec);
    return true;
}

void fmt_string(fmt_out* out, const char* s, fmt_spec spec)
{
    if (fmt_check_pointer(out, s, spec))
        return;
    fmt_string_nocheck(out, s, spec);
}

// ---------------------------------------------------------------------------
// The engine and its wrappers.

int vsnprintf(char* buf, usize size, const char* fmt, va_list args)
{
    // An oversized request returns 0 and leaves buf untouched.
    if (size > size_max) {
        zuv_warn_once(&warned_size, vsprintf_label, vsprintf_line_size);
        return 0;
    }
    // Keep the end inside the address space.
    uptr start = reinterpret_cast<uptr>(buf);
    // With 32-bit addresses, buf at 0xfffffff0 and size 0x7fffffff would wrap round, so size
    // becomes ~start, which is 0xf.
    if (start + size < start)
        size = ~start;

    va_list ap;
    // The copy leaves the caller's args unread. It also gives a true va_list whose address can be
    // passed to fetch_integer; as a parameter, a va_list may have decayed to a pointer.
    va_copy(ap, args);
    fmt_out out = {buf, size, 0};
    fmt_spec spec = fresh_spec;

    // One pass for each result of decode. The width and precision cases print nothing and just
    // change spec, which the next decode call picks up.
    while (*fmt) {
        const char* text = fmt;
        int read = decode(fmt, &spec);
        fmt += read;

        switch (spec.type) {
        case fmt_type_none:
            put_text(&out, text, static_cast<usize>(read));
            break;
        case fmt_type_width:
            set_field_width(&spec, va_arg(ap, int));
            break;
        case fmt_type_precision:
            set_precision(&spec, va_arg(ap, int));
            break;
        case fmt_type_char: {
            int width = spec.field_width;
            // The character takes one column itself, so the padding is one less than the width.
            if (!(spec.flags & fmt_left))
                put_repeat(&out, ' ', width - 1);
            fmt_put(&out, static_cast<char>(static_cast<u8>(va_arg(ap, int))));
            if (spec.flags & fmt_left)
                put_repeat(&out, ' ', width - 1);
            break;
        }
        case fmt_type_str:
            fmt_string(&out, va_arg(ap, const char*), spec);
            break;
        case fmt_type_ptr:
            // fmt already stands behind the 'p', so fmt_pointer is given the extension letters to
            // read.
            fmt_pointer(fmt, &out, va_arg(ap, const void*), spec);
            // The whole alphanumeric run after the 'p' is the extension.
            while (char_is_alnum(*fmt))
                fmt++;
            break;
        case fmt_type_percent:
            fmt_put(&out, '%');
            break;
        case fmt_type_invalid:
            // The type of the next argument is not known, so no more can be fetched. What was
            // printed so far stays, and the rest of the format is dropped.
            goto done;
        default:
            fmt_number(&out, fetch_integer(spec, &ap), spec);
            break;
        }
    }

done:
    va_end(ap);
    // With size 0 there is no byte for a terminator. Otherwise it goes behind the text, or over
    // the last byte when the text was cut.
    if (size) {
        if (out.pos < size)
            buf[out.pos] = '\0';
        else
            buf[size - 1] = '\0';
    }
    // The length without the terminator, cut or not: 15 characters into a buffer of 10 store 9 and
    // return 15.
    return static_cast<int>(out.pos);
}

// Returns what was stored, not what was needed: 15 characters into a buffer of 10 give 9, and size
// 0 gives 0. The result can therefore be added to a write position without leaving the buffer.
int str_vprintf_clamped(char* buf, usize size, const char* fmt, va_list args)
{
    int n = vsnprintf(buf, size, fmt, args);
    if (static_cast<usize>(n) < size)
        return n;
    return size ? static_cast<int>(size - 1) : 0;
}

int str_printf(char* buf, usize size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int str_printf_clamped(char* buf, usize size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = str_vprintf_clamped(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

// The caller must make sure that buf holds the whole text, as size_max is just the largest size
// vsnprintf accepts.
int str_vprintf_unbounded(char* buf, const char* fmt, va_list args) { return vsnprintf(buf, size_max, fmt, args); }

int str_printf_unbounded(char* buf, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size_max, fmt, ap);
    va_end(ap);
    return n;
}

// ---------------------------------------------------------------------------
// Lenient parsers.

u64 simple_parse_ull_limited(const char* text, usize max_chars, char** end, unsigned base)
{
    const char* start = text;
    u64 value = 0;
    const char* cp = parse_int_radix_prefix(text, &base);
    usize prefix = static_cast<usize>(cp - start);
    // A radix prefix uses up part of the field: with "0x" taken as the prefix of "0x1f", a
    // max_chars of 3 leaves room for one digit and the value is 1.
    if (prefix < max_chars) {
        // rv combines the digit count with an overflow flag. The flag is masked off and not
        // reported, so end still moves past the digits that were read.
        u32 rv = parse_int_digits_limited(cp, base, &value, max_chars - prefix);
        cp += rv & ~parse_int_overflow;
    } else {
        // The field ends inside the prefix: no digits.
        cp = start + max_chars;
    }
    if (end)
        *end = const_cast<char*>(cp);
    return value;
}

u64 simple_parse_ulonglong(const char* text, char** end, unsigned base)
{
    return simple_parse_ull_limited(text, size_max, end, base);
}

// Keeps the low 32 bits: "4294967297" in base 10 gives 1.
unsigned long simple_parse_ulong(const char* text, char** end, unsigned base)
{
    return static_cast<u32>(simple_parse_ulonglong(text, end, base));
}

long simple_parse_long(const char* text, char** end, unsigned base)
{
    // Worked out in u32, where negation wraps and is well defined: "-5" gives 0xfffffffb, which is
    // returned as -5.
    u32 v;
    if (*text == '-')
        v = 0u - static_cast<u32>(simple_parse_ulong(text + 1, end, base));
    else
        v = static_cast<u32>(simple_parse_ulong(text, end, base));
    return static_cast<s32>(v);
}

namespace {

// A signed field: a '-' counts towards the field's characters.
s64 scan_signed(const char* text, char** end, unsigned base, usize max_chars)
{
    // The test on max_chars keeps max_chars - 1 from wrapping to a huge limit when the field is
    // empty.
    if (*text == '-' && max_chars > 0)
        return static_cast<s64>(0 - simple_parse_ull_limited(text + 1, max_chars - 1, end, base));
    return static_cast<s64>(simple_parse_ull_limited(text, max_chars, end, base));
}

}  // namespace

s64 simple_parse_longlong(const char* text, char** end, unsigned base)
{
    return scan_signed(text, end, base, size_max);
}

// Right-aligns the digits in width columns, adds no terminator and returns the number of
// characters. 42 with width 5 gives three spaces and 42, and returns 5. When the digits or the
// width exceed size, it returns 0 and writes nothing.
int num_to_text_aligned(char* buf, int size, u64 value, int width)
{
    char tmp[3 * sizeof(value)];
    int len = static_cast<int>(put_dec(tmp, value) - tmp);
    if (width < 0)
        width = 0;
    if (len > size || width > size)
        return 0;
    int pad = width > len ? width - len : 0;
    for (int i = 0; i < pad; i++)
        buf[i] = ' ';
    for (int i = 0; i < len; i++)
        buf[pad + i] = tmp[len - 1 - i];
    return pad + len;
}

// ---------------------------------------------------------------------------
// Scanning.

namespace {

// One bit for each byte value: 'A' is 65, so it is bit 1 of word 2.
struct char_set {
    u32 bits[8];
    void add(u8 c) { bits[c / 32] |= 1u << (c % 32); }
    bool has(u8 c) const { return bits[c / 32] & (1u << (c % 32)); }
};

}  // namespace

// Returns how many values were stored; %n, %% and skipped fields do not count. The first mismatch
// or unknown directive ends the scan, and values stored before it remain. When the text runs out,
// the result is the count so far, which can be 0 but is not negative.
int str_vscanf(const char* text, const char* fmt, va_list args)
{
    const char* str = text;
    int num = 0;
    va_list ap;
    va_copy(ap, args);

    while (*fmt) {
        // White space in the format matches any run of it in the text.
        if (char_is_space(*fmt)) {
            fmt = string_skip_spaces(++fmt);
            str = string_skip_spaces(str);
        }
        if (*fmt != '%' && *fmt) {
            // *fmt is not zero here, so the end of the text counts as a mismatch. str may then
            // stand behind the terminator, but the loop ends and str is not read again.
            if (*fmt++ != *str++)
                break;
            continue;
        }
        if (!*fmt)
            break;
        fmt++;

        // "%*": skip a field of the text.
        if (*fmt == '*') {
            if (!*str)
                break;
            // Steps over the directive up to the next white space or '%' without interpreting it,
            // and takes no argument. A set ends the scan. The field in the text then runs to the
            // next white space, whatever width was given.
            while (!char_is_space(*fmt) && *fmt != '%' && *fmt) {
                if (*fmt++ == '[')
                    goto done;
            }
            while (!char_is_space(*str) && *str)
                str++;
            continue;
        }

        int field_width = -1;
        if (char_is_digit(*fmt)) {
            u32 w = skip_digits(&fmt);
            field_width = w > static_cast<u32>(int_max) ? int_max : static_cast<int>(w);
            // A width of 0 ends the scan, so later code can rely on -1 or a positive value.
            if (field_width <= 0)
                break;
        }

        char qualifier = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z') {
            qualifier = *fmt++;
            if (qualifier == *fmt && (qualifier == 'h' || qualifier == 'l')) {
                qualifier = qualifier == 'h' ? 'H' : 'L';
                fmt++;
            }
        }

        if (!*fmt)
            break;
        // Stands before the end-of-text test, so %n still reports the position when the whole text
        // has been read.
        if (*fmt == 'n') {
            *va_arg(ap, int*) = static_cast<int>(str - text);
            fmt++;
            continue;
        }
        if (!*str)
            break;

        unsigned base = 10;
        bool is_sign = false;
        switch (*fmt++) {
        case 'c': {
            char* s = va_arg(ap, char*);
            // %c takes white space like other characters and adds no terminator. The end of the
            // text can cut a wider field short, and it still counts as stored.
            if (field_width == -1)
                field_width = 1;
            do {
                *s++ = *str++;
            } while (--field_width > 0 && *str);
            num++;
            continue;
        }
        case 's': {
            char* s = va_arg(ap, char*);
            if (field_width == -1)
                field_width = scan_string_default;
            str = string_skip_spaces(str);
            // The terminator comes on top of the width, so "%5s" needs room for 6 bytes.
            while (*str && !char_is_space(*str) && field_width--)
                *s++ = *str++;
            *s = '\0';
            num++;
            continue;
        }
        case '[': {
            char* s = va_arg(ap, char*);
            char_set set = {};
            bool negate = *fmt == '^';
            // A set must have a width; without one the scan ends with nothing stored for it.
            if (field_width == -1)
                goto done;
            if (negate)
                fmt++;
            // Members are taken one by one, without ranges: a-z stands for 'a', '-' and 'z'. An
            // empty set or a missing ']' ends the scan.
            int members = 0;
            for (; *fmt && *fmt != ']'; fmt++, members++)
                set.add(static_cast<u8>(*fmt));
            if (!*fmt || !members)
                goto done;
            fmt++;
            if (negate) {
                for (u32& w : set.bits)
                    w = ~w;
                set.bits[0] &= ~1u;  // the terminator never matches
            }
            // At least one character has to match, so the string stored here is not empty.
            if (!set.has(static_cast<u8>(*str)))
                goto done;
            while (set.has(static_cast<u8>(*str)) && field_width--)
                *s++ = *str++;
            *s = '\0';
            num++;
            continue;
        }
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'X':
            base = 16;
            break;
        case 'i':
            // Base 0 leaves the choice of base to parse_int_radix_prefix.
            base = 0;
            is_sign = true;
            break;
        case 'd':
            is_sign = true;
            break;
        case 'u':
            break;
        case '%':
            if (*str++ != '%')
                goto done;
            continue;
        default:
            goto done;
        }

        str = string_skip_spaces(str);
        char digit = *str;
        // A sign needs a digit behind it: width 1 has no room for one, and otherwise the check
        // below looks at the character after the '-'.
        if (is_sign && digit == '-') {
            if (field_width == 1)
                break;
            digit = str[1];
        }
        // Tested before the argument is fetched, so a field without a digit stores nothing. Bases
        // 0, 8 and 10 need a decimal digit first, and octal also refuses 8 and 9.
        if (!digit || (base == 16 && !char_is_xdigit(digit)) || (base <= 10 && !char_is_digit(digit)) ||
            (base == 8 && digit > '7'))
            break;

        char* next;
        usize limit = field_width > 0 ? static_cast<usize>(field_width) : scan_width_default;
        u64 value = is_sign ? static_cast<u64>(scan_signed(str, &next, base, limit))
                            : simple_parse_ull_limited(str, limit, &next, base);
        // The store must match the caller's variable in width, as a wider one would overwrite its
        // neighbours. Larger values are cut without notice: 300 read by "%hhu" stores 44.
        switch (qualifier) {
        case 'H':
            if (is_sign)
                *va_arg(ap, signed char*) = static_cast<signed char>(value);
            else
                *va_arg(ap, unsigned char*) = static_cast<unsigned char>(value);
            break;
        case 'h':
            if (is_sign)
                *va_arg(ap, short*) = static_cast<short>(value);
            else
                *va_arg(ap, unsigned short*) = static_cast<unsigned short>(value);
            break;
        case 'l':
            if (is_sign)
                *va_arg(ap, long*) = static_cast<long>(value);
            else
                *va_arg(ap, unsigned long*) = static_cast<unsigned long>(value);
            break;
        case 'L':
            if (is_sign)
                *va_arg(ap, long long*) = static_cast<long long>(value);
            else
                *va_arg(ap, unsigned long long*) = value;
            break;
        case 'z':
            *va_arg(ap, size_t*) = static_cast<size_t>(value);
            break;
        default:
            if (is_sign)
                *va_arg(ap, int*) = static_cast<int>(value);
            else
                *va_arg(ap, unsigned int*) = static_cast<unsigned int>(value);
            break;
        }
        num++;
        str = next;
    }

// Breaks out of the loop and the gotos from inside the switch meet here, so the va_copy is matched
// by va_end on each path.
done:
    va_end(ap);
    return num;
}

int str_scanf(const char* text, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = str_vscanf(text, fmt, ap);
    va_end(ap);
    return n;
}

}  // namespace vmod
