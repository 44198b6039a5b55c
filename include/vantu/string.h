// String routines: the standard byte and string routines as thin wrappers
// over the compiler's builtins, and the library's bounded copies, searches,
// comparisons and fills built on them.
//
// The wrappers live in namespace vmod so that hosted files which include the
// C library's <cstring> as well see no second declaration of the same name.
#pragma once

#include <vantu/types.h>

namespace vmod {

// ---------------------------------------------------------------------------
// Standard routines. The module object carries its own definitions of the
// symbols the builtins may call (lib/libc_target.cpp); hosted builds get them
// from the C library.

inline void* memcpy(void* dst, const void* src, usize n) { return __builtin_memcpy(dst, src, n); }
inline void* memmove(void* dst, const void* src, usize n) { return __builtin_memmove(dst, src, n); }
inline void* memset(void* dst, int c, usize n) { return __builtin_memset(dst, c, n); }
inline int memcmp(const void* a, const void* b, usize n) { return __builtin_memcmp(a, b, n); }
inline usize strlen(const char* s) { return __builtin_strlen(s); }
#if __has_builtin(__builtin_strnlen)
inline usize strnlen(const char* s, usize n) { return __builtin_strnlen(s, n); }
#else
// Clang has no strnlen builtin.
inline usize strnlen(const char* s, usize n)
{
    usize len = 0;
    while (len < n && s[len])
        len++;
    return len;
}
#endif
inline int strcmp(const char* a, const char* b) { return __builtin_strcmp(a, b); }
inline int strncmp(const char* a, const char* b, usize n) { return __builtin_strncmp(a, b, n); }
inline const char* strchr(const char* s, int c) { return __builtin_strchr(s, c); }
inline char* strchr(char* s, int c) { return __builtin_strchr(s, c); }
inline const char* strrchr(const char* s, int c) { return __builtin_strrchr(s, c); }
inline char* strrchr(char* s, int c) { return __builtin_strrchr(s, c); }

// ---------------------------------------------------------------------------
// Bounded copies.

// Copies src into dst of size bytes. Returns the length copied; -E2BIG when
// size is 0 (nothing written), when src does not fit (dst holds the cut,
// terminated text) or when size is above 0x7fffffff (nothing written).
int string_copy_checked(char* dst, const char* src, usize size);
// The same; on success the rest of dst after the terminator is zeroed.
int string_copy_checked_pad(char* dst, const char* src, usize size);
// Copies at most size - 1 bytes and terminates (nothing for size 0).
// Returns the length of src, so a result >= size means it was cut.
usize string_copy_bounded(char* dst, const char* src, usize size);
// Appends src to the text in dst of size bytes, cutting it to fit. Returns
// the length of dst before plus the length of src. A dst that is not
// terminated within size is a fatal error.
usize string_append_bounded(char* dst, const char* src, usize size);
// Copies src with its terminator; returns the address of the terminator.
char* string_copy_end(char* dst, const char* src);

// ---------------------------------------------------------------------------
// Comparisons. Bytes compare as unsigned values.

// Case-insensitive (Latin-1) comparison of at most n characters.
int string_ncase_compare(const char* a, const char* b, usize n);
int string_case_compare(const char* a, const char* b);
// True when a and b are equal, or equal but for one extra trailing newline
// on one of them (text written to an attribute file).
bool string_equal_lines(const char* a, const char* b);
// Index of the first of n entries equal to s; a null entry ends the list.
// -EINVAL when none matches.
int string_list_index(const char* const* array, usize n, const char* s);
int string_list_index_lines(const char* const* array, usize n, const char* s);

// ---------------------------------------------------------------------------
// Searches.

// The first c in s, or the terminator.
char* string_find_char_or_end(const char* s, int c);
// The first c within n characters of s, the terminator, or s + n.
char* string_find_char_or_end_n(const char* s, usize n, int c);
// The first c within n characters of s (c may be the terminator), or null.
char* string_find_char_n(const char* s, usize n, int c);
// The first place within the first n bytes of text where the whole pattern
// lies; text itself for an empty pattern; null when absent.
char* string_find_in_n(const char* text, const char* pattern, usize n);
// The first character of s that is in set, or null.
char* string_find_any(const char* s, const char* set);
// Length of the leading run of s made of characters in (not in) set.
usize string_span_in(const char* s, const char* set);
usize string_span_not_in(const char* s, const char* set);
// Returns the token at *cursor and ends it at its first delimiter, moving
// *cursor past that; *cursor becomes null after the last token. A null
// *cursor gives null.
char* string_take_token(char** cursor, const char* delims);

// ---------------------------------------------------------------------------
// Edits.

// The first character of s that is not white space.
char* string_skip_spaces(const char* s);
// Cuts trailing white space in place and returns s past its leading white
// space.
char* string_trim(char* s);
// Replaces every old by new_char; returns the address of the terminator.
char* string_replace_char(char* s, char old, char new_char);

// ---------------------------------------------------------------------------
// Memory.

u16* fill_u16_array(u16* array, u16 value, usize count);
u32* fill_u32_array(u32* array, u32 value, usize count);
u64* fill_u64_array(u64* array, u64 value, usize count);
// The first byte of [start, start + len) that differs from value, or null.
void* find_byte_mismatch(const void* start, int value, usize len);
// The first byte equal to value, or start + len.
void* bytes_scan(void* start, int value, usize len);
int bytes_compare(const void* a, const void* b, usize len);

// Reports a detected overflow of the named buffer and stops the thread.
[[noreturn]] void buffer_overflow_stop(const char* name);

}  // namespace vmod
