// String helpers: sizes for people, escaping, quotable copies.
#include <vantu/string_helpers.h>

#include <vantu/ctype.h>
#include <vantu/errno.h>
#include <vantu/math64.h>
#include <vantu/printk.h>
#include <vantu/runtime.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Turns sizes into short readable text, and bytes into escaped text and back. string_escape_bytes
// sends its output through an escape_out that goes on counting past the end of the buffer, so one
// routine both measures and writes. The quotable copies rest on that: a pass without a buffer
// gives the length and a second pass fills a fresh allocation, which the caller then owns.
// string_unescape_text goes the other way, trying the enabled sequence readers in turn until one
// matches.
constexpr const char* string_helpers_label = "lib/string_helpers";
constexpr int quotable_mismatch_line = 609;

// The index is the number of divisions done, so both tables need the same length: unit_count comes
// from this one and bounds both.
constexpr const char* units_decimal[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
constexpr const char* units_binary[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
constexpr u32 unit_count = sizeof units_decimal / sizeof units_decimal[0];
// Added to the thousandths before cutting them to 2, 1 or 0 decimals.
constexpr u32 rounding[] = {500, 50, 5};

// Bytes written as \xhh in a quotable copy.
constexpr char quotable_set[] = "\f\n\r\t\v\a\x1b\\\"";
// The path buffer of a quotable file name (a longest path and room for the
// "<...>" texts).
constexpr usize quotable_path_size = 4096 + 11;

constexpr char escape_hex_digits[] = "0123456789abcdef";

// Stores c when it falls inside the output; counts it either way.
struct escape_out {
    char* dst;
    usize size;
    usize pos;

    void put(char c)
    {
        // With size 0 this fails for each byte, so dst may be null and put just counts.
        if (pos < size)
            dst[pos] = c;
        pos++;
    }
    void pair(char c) { put('\\'), put(c); }
};

// Returns false with nothing written when c is not in the class, so string_escape_bytes can try
// the next one.
bool escape_space_byte(u8 c, escape_out* out)
{
    char e;
    switch (c) {
    case '\t': e = 't'; break;
    case '\n': e = 'n'; break;
    case '\v': e = 'v'; break;
    case '\f': e = 'f'; break;
    case '\r': e = 'r'; break;
    default: return false;
    }
    out->pair(e);
    return true;
}

bool escape_special_byte(u8 c, escape_out* out)
{
    char e;
    switch (c) {
    case '\a': e = 'a'; break;
    case 0x1b: e = 'e'; break;
    case '"': e = '"'; break;
    case '\\': e = '\\'; break;
    default: return false;
    }
    out->pair(e);
    return true;
}

// Three digits whatever the value, high bits first: 0x1b gives 0, 3, 3. A digit that follows in
// the text is thus not taken for part of the escape.
void escape_octal_byte(u8 c, escape_out* out)
{
    out->put('\\');
    out->put(static_cast<char>('0' + (c >> 6)));
    out->put(static_cast<char>('0' + ((c >> 3) & 7)));
    out->put(static_cast<char>('0' + (c & 7)));
}

void escape_hex_byte(u8 c, escape_out* out)
{
    out->pair('x');
    out->put(escape_hex_digits[c >> 4]);
    out->put(escape_hex_digits[c & 0xf]);
}

// The escape sequences of string_unescape_text. Each reads after the
// backslash at *src, writes one byte and moves *src past the sequence when
// it matches; on no match nothing moves.
bool unescape_space_seq(const char** src, char** dst)
{
    char c;
    switch (**src) {
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'v': c = '\v'; break;
    case 'f': c = '\f'; break;
    default: return false;
    }
    *(*dst)++ = c;
    (*src)++;
    return true;
}

inline bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

bool unescape_octal_seq(const char** src, char** dst)
{
    const char* p = *src;
    if (!is_octal_digit(*p))
        return false;
    // "377" goes 3, 31, 255. "400" stops after two digits because 32 fails the test below; it
    // yields byte 32 and leaves the last 0 as plain text.
    u32 value = static_cast<u32>(*p++ - '0');
    // Up to three digits, a further one only while the value stays a byte.
    while (value < 32 && is_octal_digit(*p) && p - *src < 3)
        value = value * 8 + static_cast<u32>(*p++ - '0');
    *(*dst)++ = static_cast<char>(value);
    *src = p;
    return true;
}

bool unescape_hex_seq(const char** src, char** dst)
{
    const char* p = *src;
    if (*p++ != 'x')
        return false;
    int value = hex_digit_value(*p++);
    if (value < 0)
        return false;
    int digit = hex_digit_value(*p);
    if (digit >= 0) {
        p++;
        value = value << 4 | digit;
    }
    *(*dst)++ = static_cast<char>(value);
    *src = p;
    return true;
}

bool unescape_special_seq(const char** src, char** dst)
{
    char c;
    switch (**src) {
    case '"': c = '"'; break;
    case '\\': c = '\\'; break;
    case 'a': c = '\a'; break;
    case 'e': c = 0x1b; break;
    default: return false;
    }
    *(*dst)++ = c;
    (*src)++;
    return true;
}

}  // namespace

// size counts blocks of block_size bytes. The total is divided by 1000 or 1024 until it is below
// that divisor, and the last remainder supplies the decimals. 1536 blocks of 1 byte in binary
// units leave size 1 and remainder 512, scaled to 500, which prints as "1.50 KiB".
void string_size_text(u64 size, u64 block_size, int units, char* buf, usize length)
{
    const char* const* names = units == string_units_binary ? units_binary : units_decimal;
    u32 divisor = units == string_units_binary ? 1024 : 1000;
    char fraction[8] = "";
    u32 i = 0;

    if (block_size == 0)
        size = 0;
    if (size != 0) {
        // Bring both factors into 32 bits, so their product fits 64.
        while (block_size >> 32) {
            u64_div_u32_inplace(&block_size, divisor);
            i++;
        }
        while (size >> 32) {
            u64_div_u32_inplace(&size, divisor);
            i++;
        }
        // i already holds the divisions done on either factor, so the unit still fits the reduced
        // product.
        size *= block_size;
        u32 remainder = 0;
        while (size >= divisor) {
            remainder = u64_div_u32_inplace(&size, divisor);
            i++;
        }

        // Three significant digits: decimals for one- and two-digit values.
        u32 decimals = 0;
        // A whole part of 1 gets two decimals, 15 gets one and 150 none.
        for (u32 scaled = static_cast<u32>(size); scaled * 10 < 1000 && decimals < 2; decimals++)
            scaled *= 10;
        if (units == string_units_binary)
            remainder = remainder * 1000 / 1024;
        remainder += rounding[decimals];
        // Rounding can carry: 9 and 996 thousandths become 1001, so size turns 10 and the fraction
        // .001 is cut to .00.
        if (remainder >= 1000) {
            remainder -= 1000;
            size++;
        }
        if (decimals) {
            str_printf(fraction, sizeof fraction, ".%03u", remainder);
            fraction[decimals + 1] = '\0';
        }
    }
    str_printf(buf, length, "%u%s %s", static_cast<u32>(size), fraction, i < unit_count ? names[i] : "UNK");
}

// Returns the length the whole output needs, even beyond size, and adds no terminator. The
// pass-through tests come first, then space, special, null, octal and hex; the first enabled class
// that takes the byte wins, and a byte that none takes is copied unchanged.
int string_escape_bytes(const void* src, usize length, char* dst, usize size, u32 classes, const char* only)
{
    const u8* p = static_cast<const u8*>(src);
    escape_out out = {dst, size, 0};
    bool have_only = only && *only;
    bool append = classes & escape_append;

    for (usize i = 0; i < length; i++) {
        u8 c = p[i];
        // strchr would also find the terminator of only, so a zero byte is ruled out first.
        bool in_only = have_only && c && strchr(only, c);

        if (have_only && !append && !in_only) {
            out.put(static_cast<char>(c));
            continue;
        }
        // Without escape_append, only limits what is escaped. With it, a listed byte skips these
        // pass-through tests, so even a printable character reaches the escapes below.
        if (!(append && in_only)) {
            if (((classes & escape_nap) && char_is_ascii(c) && char_is_print(c)) ||
                ((classes & escape_np) && char_is_print(c)) || ((classes & escape_na) && char_is_ascii(c))) {
                out.put(static_cast<char>(c));
                continue;
            }
        }
        if ((classes & escape_space) && escape_space_byte(c, &out))
            continue;
        if ((classes & escape_special) && escape_special_byte(c, &out))
            continue;
        if ((classes & escape_null) && c == 0) {
            out.pair('0');
            continue;
        }
        if (classes & escape_octal) {
            escape_octal_byte(c, &out);
            continue;
        }
        if (classes & escape_hex) {
            escape_hex_byte(c, &out);
            continue;
        }
        out.put(static_cast<char>(c));
    }
    return static_cast<int>(out.pos);
}

// Stores no more bytes than it has read at any point, so dst may be src itself. The result is
// terminated unless size is 0.
int string_unescape_text(const char* src, char* dst, usize size, u32 classes)
{
    if (size == 0)
        return 0;
    char* out = dst;
    // size counts the room left, the terminator's byte included.
    while (*src && --size) {
        // An escape is charged two bytes of room, since an unmatched one is stored as the
        // backslash and its character. A backslash that ends the text is copied as it is.
        if (src[0] == '\\' && src[1] != '\0' && size > 1) {
            src++;
            size--;
            if ((classes & unescape_space) && unescape_space_seq(&src, &out))
                continue;
            if ((classes & unescape_octal) && unescape_octal_seq(&src, &out))
                continue;
            if ((classes & unescape_hex) && unescape_hex_seq(&src, &out))
                continue;
            if ((classes & unescape_special) && unescape_special_seq(&src, &out))
                continue;
            *out++ = '\\';
        }
        *out++ = *src++;
    }
    *out = '\0';
    return static_cast<int>(out - dst);
}

// Bytes of quotable_set become \xhh and the others stay: a tab between a and b gives a\x09b. Null
// text or a failed allocation gives null.
char* string_dup_quotable(const char* text, alloc_flags flags)
{
    if (!text)
        return nullptr;
    usize length = strlen(text);
    int needed = string_escape_bytes(text, length, nullptr, 0, escape_hex, quotable_set);
    char* copy = static_cast<char*>(kmalloc(static_cast<usize>(needed) + 1, flags));
    if (!copy)
        return nullptr;
    int written = string_escape_bytes(text, length, copy, static_cast<usize>(needed), escape_hex, quotable_set);
    if (written != needed)
        zuv_warn(string_helpers_label, quotable_mismatch_line, taint_warn, nullptr);
    copy[needed] = '\0';
    return copy;
}

// Joins the zero-separated words with spaces before quoting, so ls, zero, -l, zero becomes "ls
// -l". A failed read is treated as an empty line, not as an error.
char* string_dup_quotable_cmdline(zuv_task* task, alloc_flags flags)
{
    constexpr usize cmdline_size = 4096;
    char* buffer = static_cast<char*>(kmalloc(cmdline_size, flags));
    if (!buffer)
        return nullptr;
    // One byte less than the buffer, which leaves room for the terminator after a full read.
    int length = task_cmdline_read_stub(task, buffer, cmdline_size - 1);
    if (length < 0)
        length = 0;
    // Words are separated by zeros; the last ones end the line.
    while (length > 0 && buffer[length - 1] == '\0')
        length--;
    for (int i = 0; i < length; i++) {
        if (buffer[i] == '\0')
            buffer[i] = ' ';
    }
    buffer[length] = '\0';
    char* quoted = string_dup_quotable(buffer, flags);
    kfree(buffer);
    return quoted;
}

// The placeholder texts are allocated copies too, so the caller frees the result in the same way
// whichever branch made it.
char* string_dup_quotable_file(const zuv_file* file, alloc_flags flags)
{
    if (!file)
        return kmalloc_strdup("<unknown>", flags);
    char* buffer = static_cast<char*>(kmalloc(quotable_path_size, flags));
    if (!buffer)
        return kmalloc_strdup("<no_memory>", flags);
    char* path = file_path_name_stub(file, buffer, static_cast<int>(quotable_path_size));
    // The copy is made before buffer is freed, because path may point into it.
    char* copy = IS_ERR(path) ? kmalloc_strdup("<too_long>", flags) : string_dup_quotable(path, flags);
    kfree(buffer);
    return copy;
}

// The entries go first, as their pointers are read from the array itself.
void string_array_free(char** array, usize count)
{
    if (!array)
        return;
    for (usize i = 0; i < count; i++)
        kfree(array[i]);
    kfree(array);
}

// Fills exactly dst_length bytes: longer input is cut, shorter input is followed by pad. With
// dst_length 4, count 2 and pad 0, the last two bytes are zero.
void copy_and_pad(void* dst, usize dst_length, const void* src, usize count, int pad)
{
    if (count >= dst_length) {
        memcpy(dst, src, dst_length);
        return;
    }
    memcpy(dst, src, count);
    memset(static_cast<u8*>(dst) + count, pad, dst_length - count);
}

}  // namespace vmod
