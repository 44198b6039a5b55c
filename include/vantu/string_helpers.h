// String helpers: human-readable sizes, escaping and unescaping of bytes,
// quotable copies, string arrays and padded copies.
#pragma once

#include <vantu/slab.h>
#include <vantu/types.h>

namespace vmod {

struct zuv_file;
struct zuv_task;

// ---------------------------------------------------------------------------
// Sizes.

enum string_size_units : int {
    string_units_decimal = 0,  // B, kB, MB, ... by 1000
    string_units_binary = 1,   // B, KiB, MiB, ... by 1024
};

// size * block_size as "value[.fraction] unit", with three significant
// digits ("1.50 KiB", "1023 B", "100 MB").
void string_size_text(u64 size, u64 block_size, int units, char* buf, usize length);

// ---------------------------------------------------------------------------
// Escaping.

inline constexpr u32 escape_space = 0x01;    // \t \n \v \f \r
inline constexpr u32 escape_special = 0x02;  // \a \e \" and two backslashes
inline constexpr u32 escape_null = 0x04;     // \0
inline constexpr u32 escape_octal = 0x08;    // \ooo
inline constexpr u32 escape_any = 0x0f;
inline constexpr u32 escape_np = 0x10;       // only bytes that are not printable
inline constexpr u32 escape_any_np = 0x1f;
inline constexpr u32 escape_hex = 0x20;      // \xhh
inline constexpr u32 escape_na = 0x40;       // only bytes that are not ASCII
inline constexpr u32 escape_nap = 0x80;      // only bytes that are not printable ASCII
inline constexpr u32 escape_append = 0x100;  // the "only" set is escaped in addition

// Writes the escaped form of length bytes of src into dst as far as it
// fits in size (no terminator) and returns the full length it needs. With
// a non-empty only set, just its bytes are escaped (or, with
// escape_append, its bytes as well as the classes' own).
int string_escape_bytes(const void* src, usize length, char* dst, usize size, u32 classes, const char* only);

inline constexpr u32 unescape_space = 0x01;    // \f \n \r \t \v
inline constexpr u32 unescape_octal = 0x02;    // \o to \ooo
inline constexpr u32 unescape_hex = 0x04;      // \xh or \xhh
inline constexpr u32 unescape_special = 0x08;  // \" \\ \a \e
inline constexpr u32 unescape_any = 0x0f;

// Copies src into dst, replacing the selected escape sequences by the bytes
// they stand for; an unknown sequence is copied as it stands. Always
// terminated within size (nothing is written for size 0); returns the
// bytes written without the terminator.
int string_unescape_text(const char* src, char* dst, usize size, u32 classes);

// ---------------------------------------------------------------------------
// Quotable copies: control characters, backslash and '"' as \xhh. Freed
// with kfree.

[[nodiscard]] char* string_dup_quotable(const char* text, alloc_flags flags);
[[nodiscard]] char* string_dup_quotable_cmdline(zuv_task* task, alloc_flags flags);
[[nodiscard]] char* string_dup_quotable_file(const zuv_file* file, alloc_flags flags);

// ---------------------------------------------------------------------------
// Arrays and copies.

// Frees each of the count strings, then the array; nothing for null.
void string_array_free(char** array, usize count);
// Copies count bytes (at most dst_length) and fills the rest of dst with pad.
void copy_and_pad(void* dst, usize dst_length, const void* src, usize count, int pad);

}  // namespace vmod
