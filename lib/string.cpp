// The library's string routines: bounded copies, comparisons, searches,
// edits and fills.
#include <vantu/string.h>

#include <vantu/ctype.h>
#include <vantu/errno.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// Handles terminated strings and raw byte ranges in place, allocating nothing. The checked copy
// reports truncation as an error after trying aligned words first and finishing byte by byte,
// while the bounded copy and append return the length they would have needed. Searches hand back
// pointers into the caller's own buffer with const cast away, and the tokenizer and trimmer write
// terminators into it. The one piece of state kept between calls is the flag behind the oversize
// warning.
constexpr const char* string_label = "lib/string";
constexpr int string_line_copy_size = 186;
constexpr int line_append_unterminated = 376;
constexpr int line_overflow = 1181;

constexpr usize copy_size_max = 0x7fffffff;

// Word access to byte buffers without breaking the aliasing rules.
using u32_alias = u32 __attribute__((may_alias));
using u64_alias = u64 __attribute__((may_alias));

constexpr u32 ones_u32 = 0x01010101u;
constexpr u32 highs_u32 = 0x80808080u;

bool copy_size_warned;

// Bit 7 of each byte is set in the result for the first zero byte of w (and
// maybe for bytes after it, never before it).
inline u32 zero_bytes(u32 w) { return (w - ones_u32) & ~w & highs_u32; }

// An aligned word never crosses a page, so reading the bytes after the
// terminator is harmless; the sanitizer would still see it as a read past
// the string, hence the exemption for this one routine.
__attribute__((no_sanitize_address)) int copy_words(char* dst, const char* src, usize size, usize* done)
{
    usize n = 0;
    // n grows by 4 only while at least 4 bytes remain, so the subtraction cannot wrap; up to three
    // bytes are left for the caller's byte loop.
    while (size - n >= 4) {
        u32 w = *reinterpret_cast<const u32_alias*>(src + n);
        u32 z = zero_bytes(w);
        if (z) {
            // Little-endian: the lowest flagged byte is the terminator.
            u32 index = static_cast<u32>(__builtin_ctz(z)) / 8;
            // For "ab" and a terminator, index is 2 and the mask 0x0000ffff keeps two characters
            // and zeroes the rest of the word. Index 0 is handled apart because a 32-bit shift by
            // 32 is undefined.
            u32 keep = index ? 0xffffffffu >> (32 - 8 * index) : 0;
            *reinterpret_cast<u32_alias*>(dst + n) = w & keep;
            return static_cast<int>(n + index);
        }
        *reinterpret_cast<u32_alias*>(dst + n) = w;
        n += 4;
    }
    *done = n;
    // No terminator in the whole words: the caller resumes at *done, which is set on this path
    // only.
    return -1;
}

bool lines_equal_tail(const char* rest)
{
    return rest[0] == '\n' && rest[1] == '\0';
}

}  // namespace

// Returns the length without the terminator, or -E2BIG. After truncation dst still holds a
// terminated prefix, but a zero or oversized size leaves dst untouched.
int string_copy_checked(char* dst, const char* src, usize size)
{
    if (size == 0)
        return -E2BIG;
    if (size > copy_size_max) {
        zuv_warn_once(&copy_size_warned, string_label, string_line_copy_size);
        return -E2BIG;
    }

    usize n = 0;
    // OR-ing the addresses leaves the low two bits clear only when both pointers are 4-byte
    // aligned.
    if (size >= 4 && ((reinterpret_cast<uptr>(dst) | reinterpret_cast<uptr>(src)) & 3) == 0) {
        int copied = copy_words(dst, src, size, &n);
        if (copied >= 0)
            return copied;
    }
    for (; n < size; n++) {
        dst[n] = src[n];
        if (!src[n])
            return static_cast<int>(n);
    }
    // All size bytes were written without meeting a terminator, so the last one gives way: "abcd"
    // into 4 bytes becomes "abc".
    dst[size - 1] = '\0';
    return -E2BIG;
}

int string_copy_checked_pad(char* dst, const char* src, usize size)
{
    int n = string_copy_checked(dst, src, size);
    if (n >= 0)
        memset(dst + n + 1, 0, size - static_cast<usize>(n) - 1);
    return n;
}

// A result of size or more means truncation. src must be terminated even beyond size, since its
// full length is measured.
usize string_copy_bounded(char* dst, const char* src, usize size)
{
    usize len = strlen(src);
    if (size) {
        usize n = len < size ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

usize string_append_bounded(char* dst, const char* src, usize size)
{
    // The bounded scan yields size when dst has no terminator within it, which the check below
    // catches before size - dst_len - 1 could wrap. A size of 0 ends there too.
    usize dst_len = strnlen(dst, size);
    usize src_len = strlen(src);
    if (dst_len >= size)
        zuv_bug(string_label, line_append_unterminated);
    // With size 8, "abcde" plus "wxyz" has room for 8 - 5 - 1 = 2 characters: dst becomes
    // "abcdewx" and 9 is returned.
    usize n = src_len < size - dst_len ? src_len : size - dst_len - 1;
    memcpy(dst + dst_len, src, n);
    dst[dst_len + n] = '\0';
    return dst_len + src_len;
}

// Returns the address of the terminator, so a further copy can start there. Nothing bounds the
// write; dst must have room.
char* string_copy_end(char* dst, const char* src)
{
    while ((*dst = *src++) != '\0')
        dst++;
    return dst;
}

int string_ncase_compare(const char* a, const char* b, usize n)
{
    for (; n; n--, a++, b++) {
        int ca = char_to_lower(*a);
        int cb = char_to_lower(*b);
        if (ca != cb)
            return ca - cb;
        if (!ca)
            break;
    }
    return 0;
}

int string_case_compare(const char* a, const char* b)
{
    for (;; a++, b++) {
        int ca = char_to_lower(*a);
        int cb = char_to_lower(*b);
        // If one string ends first, its zero differs from the other's character, so neither is
        // read past its end.
        if (ca != cb || !ca)
            return ca - cb;
    }
}

// One trailing newline on either side is ignored: "on" equals "on\n" but not "on\n\n".
bool string_equal_lines(const char* a, const char* b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    if (*a == *b)
        return true;
    return (!*a && lines_equal_tail(b)) || (!*b && lines_equal_tail(a));
}

int string_list_index(const char* const* array, usize n, const char* s)
{
    // A null entry ends the search even before n, and among duplicates the lowest index wins.
    for (usize i = 0; i < n && array[i]; i++) {
        if (strcmp(array[i], s) == 0)
            return static_cast<int>(i);
    }
    return -EINVAL;
}

int string_list_index_lines(const char* const* array, usize n, const char* s)
{
    for (usize i = 0; i < n && array[i]; i++) {
        if (string_equal_lines(array[i], s))
            return static_cast<int>(i);
    }
    return -EINVAL;
}

char* string_find_char_or_end(const char* s, int c)
{
    while (*s && *s != static_cast<char>(c))
        s++;
    return const_cast<char*>(s);
}

char* string_find_char_or_end_n(const char* s, usize n, int c)
{
    const char* hit = string_find_char_n(s, n, c);
    return const_cast<char*>(hit ? hit : s + strnlen(s, n));
}

char* string_find_char_n(const char* s, usize n, int c)
{
    for (; n; n--, s++) {
        // Tested before the terminator check, so searching for '\0' finds the terminator itself.
        if (*s == static_cast<char>(c))
            return const_cast<char*>(s);
        if (!*s)
            break;
    }
    return nullptr;
}

char* string_find_in_n(const char* text, const char* pattern, usize n)
{
    usize pattern_len = strlen(pattern);
    if (!pattern_len)
        return const_cast<char*>(text);
    // A match cannot span the text's terminator: searching only up to it
    // keeps the comparison inside the text.
    usize len = strnlen(text, n);
    for (; len >= pattern_len; len--, text++) {
        if (memcmp(text, pattern, pattern_len) == 0)
            return const_cast<char*>(text);
    }
    return nullptr;
}

char* string_find_any(const char* s, const char* set)
{
    for (; *s; s++) {
        if (strchr(set, *s))
            return const_cast<char*>(s);
    }
    return nullptr;
}

usize string_span_in(const char* s, const char* set)
{
    usize n = 0;
    // The s[n] test is needed because strchr also matches the terminator of set; without it the
    // span would run past the end of s.
    while (s[n] && strchr(set, s[n]))
        n++;
    return n;
}

usize string_span_not_in(const char* s, const char* set)
{
    usize n = 0;
    while (s[n] && !strchr(set, s[n]))
        n++;
    return n;
}

// Adjacent delimiters give empty tokens: "a,,b" split on "," yields "a", "", "b", then null.
char* string_take_token(char** cursor, const char* delims)
{
    char* token = *cursor;
    if (!token)
        return nullptr;
    char* end = string_find_any(token, delims);
    if (end)
        *end++ = '\0';
    *cursor = end;
    return token;
}

char* string_skip_spaces(const char* s)
{
    while (char_is_space(*s))
        s++;
    return const_cast<char*>(s);
}

// The result may point past s when leading spaces are skipped, so a caller that must free the
// buffer has to keep s.
char* string_trim(char* s)
{
    usize len = strlen(s);
    if (!len)
        return s;
    while (len && char_is_space(s[len - 1]))
        len--;
    s[len] = '\0';
    return string_skip_spaces(s);
}

// Returns the terminator's address, not the start of the string.
char* string_replace_char(char* s, char old, char new_char)
{
    for (; *s; s++) {
        if (*s == old)
            *s = new_char;
    }
    return s;
}

u16* fill_u16_array(u16* array, u16 value, usize count)
{
    for (usize i = 0; i < count; i++)
        array[i] = value;
    return array;
}

u32* fill_u32_array(u32* array, u32 value, usize count)
{
    for (usize i = 0; i < count; i++)
        array[i] = value;
    return array;
}

u64* fill_u64_array(u64* array, u64 value, usize count)
{
    for (usize i = 0; i < count; i++)
        array[i] = value;
    return array;
}

namespace {

const u8* mismatch_bytes(const u8* p, u8 value, usize len)
{
    for (; len; len--, p++) {
        if (*p != value)
            return p;
    }
    return nullptr;
}

}  // namespace

void* find_byte_mismatch(const void* start, int value, usize len)
{
    const u8* p = static_cast<const u8*>(start);
    u8 v = static_cast<u8>(value);
    if (len <= 16)
        return const_cast<u8*>(mismatch_bytes(p, v, len));

    // Bytes up to the next 8-byte boundary: an address ending in 5 gives 3, an aligned one 0. At
    // most 7, so it cannot exceed len, which is over 16 here.
    usize head = (8 - (reinterpret_cast<uptr>(p) & 7)) & 7;
    if (const u8* hit = mismatch_bytes(p, v, head))
        return const_cast<u8*>(hit);
    p += head;
    len -= head;

    // Multiplying repeats the byte in each position: 0xab becomes 0xabababab.
    u32 half = v * ones_u32;
    u64 pattern = (static_cast<u64>(half) << 32) | half;
    for (; len >= 8; len -= 8, p += 8) {
        if (*reinterpret_cast<const u64_alias*>(p) != pattern)
            return const_cast<u8*>(mismatch_bytes(p, v, 8));
    }
    return const_cast<u8*>(mismatch_bytes(p, v, len));
}

// When the value is absent the result is start + len, not null.
void* bytes_scan(void* start, int value, usize len)
{
    u8* p = static_cast<u8*>(start);
    u8 v = static_cast<u8>(value);
    for (; len && *p != v; len--)
        p++;
    return p;
}

int bytes_compare(const void* a, const void* b, usize len) { return memcmp(a, b, len); }

void buffer_overflow_stop(const char* name)
{
    zuv_printk(KERN_EMERG "detected buffer overflow in %s\n", name);
    zuv_bug(string_label, line_overflow);
}

}  // namespace vmod
