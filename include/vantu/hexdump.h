// Hexadecimal text of bytes, and hex dumps of buffers row by row.
#pragma once

#include <vantu/types.h>

namespace vmod {

// Reads two hexadecimal characters per byte; 0, or -EINVAL at the first
// character that is not a digit (the bytes before it are stored).
[[nodiscard]] int hex_text_to_bytes(u8* dst, const char* text, usize count);
// Two lower-case digits per byte, no terminator; the position after them.
char* bytes_to_hex_text(char* dst, const void* src, usize count);

// One row of a dump: at most row_size (16 or 32, else 16) bytes, in groups
// of group_size bytes (1, 2, 4 or 8 and a divisor of the row's length, else
// 1) read as little-endian values, with an ASCII column when ascii is set.
// Returns the length of the row text, or the length the row needs when
// line_size is too small (the text is then cut).
int hex_dump_to_buffer(const void* data, usize length, int row_size, int group_size, char* line, usize line_size,
                       bool ascii);

// What each printed row of hex_dump_print starts with after the prefix.
enum hex_dump_prefix_kind : int {
    hex_dump_prefix_none = 0,
    hex_dump_prefix_address = 1,  // the hashed address of the row
    hex_dump_prefix_offset = 2,   // the offset of the row
};

// Prints the whole buffer, one log line per row, at the given level marker.
void hex_dump_print(const char* level, const char* prefix, int prefix_kind, int row_size, int group_size,
                    const void* data, usize length, bool ascii);

}  // namespace vmod
