// Hexadecimal text of bytes and hex dumps.
#include <vantu/hexdump.h>

#include <vantu/ctype.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/sprintf.h>

namespace vmod {

namespace {

constexpr char dump_hex_digits[] = "0123456789abcdef";
// A row of 32 single bytes with its ASCII column and terminator fits.
constexpr usize dump_line_size = 32 * 3 + 2 + 32 + 1;

// The ASCII test is needed because the class table also covers Latin-1: 0xe9 is a letter there,
// but must show as a dot.
inline bool printable_ascii(u8 c) { return char_is_ascii(c) && char_is_print(c); }

// A group of size bytes as one little-endian value.
u64 load_group(const u8* p, int size)
{
    // Starts at the highest address, so bytes 34 12 give 0x1234 whatever the CPU's byte order. Up
    // to 8 bytes fit.
    u64 v = 0;
    for (int i = size; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

}  // namespace

// Reads two digits per byte and ignores text after them. On a bad digit, bytes already converted
// stay in dst.
int hex_text_to_bytes(u8* dst, const char* text, usize count)
{
    for (usize i = 0; i < count; i++) {
        int high = hex_digit_value(*text++);
        if (high < 0)
            return -EINVAL;
        int low = hex_digit_value(*text++);
        if (low < 0)
            return -EINVAL;
        dst[i] = static_cast<u8>(high << 4 | low);
    }
    return 0;
}

// Writes exactly 2 * count characters without a terminator; the returned end lets the caller
// append or terminate.
char* bytes_to_hex_text(char* dst, const void* src, usize count)
{
    const u8* p = static_cast<const u8*>(src);
    for (usize i = 0; i < count; i++) {
        *dst++ = dump_hex_digits[p[i] >> 4];
        *dst++ = dump_hex_digits[p[i] & 0xf];
    }
    return dst;
}

// Formats at most one row. A result of line_size or more means the text was cut.
int hex_dump_to_buffer(const void* data, usize length, int row_size, int group_size, char* line, usize line_size,
                       bool ascii)
{
    const u8* p = static_cast<const u8*>(data);
    if (row_size != 16 && row_size != 32)
        row_size = 16;
    usize len = length > static_cast<usize>(row_size) ? static_cast<usize>(row_size) : length;
    // A partial group is never printed: 10 bytes in groups of 4 leave 2 over, so the whole row
    // falls back to single bytes.
    if ((group_size != 1 && group_size != 2 && group_size != 4 && group_size != 8) ||
        len % static_cast<usize>(group_size))
        group_size = 1;
    usize groups = len / static_cast<usize>(group_size);
    // Uses the full row size, not len, so short rows with the same grouping keep their text
    // aligned. For 16 single bytes it is 32 + 16 + 1 = 49.
    usize ascii_column = static_cast<usize>(row_size * 2 + row_size / group_size + 1);
    // What the whole row takes, reported when it does not fit.
    int needed = static_cast<int>(ascii ? ascii_column + len : (static_cast<usize>(group_size) * 2 + 1) * groups - 1);

    if (line_size == 0)
        return needed;
    usize pos = 0;
    if (len == 0) {
        line[0] = '\0';
        return 0;
    }

    if (group_size > 1) {
        for (usize j = 0; j < groups; j++) {
            u64 value = load_group(p + j * static_cast<usize>(group_size), group_size);
            const char* sep = j ? " " : "";
            char* at = line + pos;
            usize room = line_size - pos;
            int n;
            switch (group_size) {
            case 8: n = str_printf(at, room, "%s%16.16llx", sep, value); break;
            case 4: n = str_printf(at, room, "%s%8.8x", sep, static_cast<u32>(value)); break;
            default: n = str_printf(at, room, "%s%4.4x", sep, static_cast<u32>(value)); break;
            }
            // Equality also means a cut, since the terminator needs one more place.
            if (static_cast<usize>(n) >= room)
                return needed;
            pos += static_cast<usize>(n);
        }
    } else {
        // Each byte and its space need room beside the terminator.
        for (usize j = 0; j < len; j++) {
            // With line_size 8, two bytes fill 6 places and the third would need 9, so the text
            // ends as "aa bb".
            if (line_size < pos + 3) {
                // Cut after the last whole byte, its space dropped.
                line[pos ? pos - 1 : 0] = '\0';
                return needed;
            }
            line[pos++] = dump_hex_digits[p[j] >> 4];
            line[pos++] = dump_hex_digits[p[j] & 0xf];
            line[pos++] = ' ';
        }
        // Drops the last space; len is not 0 here, so pos is at least 3.
        pos--;
    }

    if (ascii) {
        while (pos < ascii_column) {
            if (line_size < pos + 2) {
                line[pos] = '\0';
                return needed;
            }
            line[pos++] = ' ';
        }
        for (usize j = 0; j < len; j++) {
            if (line_size < pos + 2) {
                line[pos] = '\0';
                return needed;
            }
            line[pos++] = printable_ascii(p[j]) ? static_cast<char>(p[j]) : '.';
        }
    }
    line[pos] = '\0';
    return static_cast<int>(pos);
}

void hex_dump_print(const char* level, const char* prefix, int prefix_kind, int row_size, int group_size,
                    const void* data, usize length, bool ascii)
{
    const u8* p = static_cast<const u8*>(data);
    // Repeated here because the loop steps by row_size, and a step of 0 would never end.
    if (row_size != 16 && row_size != 32)
        row_size = 16;
    char line[dump_line_size];
    for (usize i = 0; i < length; i += static_cast<usize>(row_size)) {
        usize row = length - i < static_cast<usize>(row_size) ? length - i : static_cast<usize>(row_size);
        // The result can be ignored: the longest row, 32 single bytes with ASCII, needs 129
        // characters plus the terminator. A short last row may switch to single bytes.
        hex_dump_to_buffer(p + i, row, row_size, group_size, line, sizeof line, ascii);
        switch (prefix_kind) {
        case hex_dump_prefix_address:
            zuv_printk("%s%s%p: %s\n", level, prefix, static_cast<const void*>(p + i), line);
            break;
        case hex_dump_prefix_offset:
            zuv_printk("%s%s%.8x: %s\n", level, prefix, static_cast<u32>(i), line);
            break;
        default:
            zuv_printk("%s%s%s\n", level, prefix, line);
            break;
        }
    }
}

}  // namespace vmod
