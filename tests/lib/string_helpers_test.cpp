// Allocated printing of constant texts, hex conversions and dumps, sizes,
// escaping and unescaping, quotable copies and padded copies.
#include "support/sim_test.h"

#include <vantu/errno.h>
#include <vantu/hexdump.h>
#include <vantu/kasprintf.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string_helpers.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

using namespace vmod;

namespace {

// Checks text helpers by their exact output: the bytes written, the length returned, and often the
// bytes past the given size, which are filled with a marker such as '#' or 0xee beforehand.
// const_printf wraps the variadic allocator, and dump_row wraps the row dumper and checks length,
// termination and bounds for each row. Tests that allocate or log do their work inside run() and
// afterwards compare board() with the expected log, which is empty when nothing should be printed.
// The other tests call the helpers directly.
const char* const_printf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    const char* s = alloc_vprintf_const(ALLOC_KERNEL, format, ap);
    va_end(ap);
    return s;
}

// Returns one dumped row after checking it. A row that may be cut needs a size below 200, because
// the marker at line[size] is read; with the default size, the longest row here, 97 + 32 = 129
// characters, takes the first branch.
std::string dump_row(const void* data, size_t len, int row, int group, bool ascii, size_t size = 200)
{
    char line[200];
    std::memset(line, '#', sizeof line);
    int n = hex_dump_to_buffer(data, len, row, group, line, size, ascii);
    // A row that fits reports its length; a cut one is still terminated
    // within the size.
    if (static_cast<size_t>(n) < size) {
        EXPECT_EQ(std::strlen(line), static_cast<size_t>(n)) << "row length";
    } else {
        EXPECT_LT(strnlen(line, size), size) << "cut row of size " << size;
        EXPECT_EQ(line[size], '#') << "written past size " << size;
    }
    // The conversion reads up to the terminator, so size must be at least 1; with 0 there is no
    // room to write one.
    return line;
}

}  // namespace

using StringHelpers = SimTest;

TEST_F(StringHelpers, ConstantFormatsAreCopiedAndAllFreedAlike)
{
    run([&] {
        // The formats differ in kind: no conversion at all, exactly "%s", and a mix of two
        // conversions. The caller frees the results alike and need not know which case applied.
        const char* plain = const_printf("card");
        const char* copied = const_printf("%s", "abc");
        const char* formatted = const_printf("%s-%d", "gt", 3);
        ASSERT_NE(plain, nullptr);
        ASSERT_NE(copied, nullptr);
        ASSERT_NE(formatted, nullptr);
        EXPECT_STREQ(plain, "card");
        EXPECT_STREQ(copied, "abc");
        EXPECT_STREQ(formatted, "gt-3");
        for (const char* s : {plain, copied, formatted})
            kfree(s);

        char* gt = alloc_printf(ALLOC_KERNEL, "%s-%d", "gt", 3);
        ASSERT_NE(gt, nullptr);
        // Four characters and the terminator make 5 bytes; the memcmp below includes the
        // terminator for the same reason.
        EXPECT_GE(kmalloc_usable_size(gt), 5u);
        EXPECT_EQ(std::memcmp(gt, "gt-3", 5), 0);
        kfree(gt);
    });
    EXPECT_EQ(board(), "");
}

TEST(HexText, BothDirections)
{
    u8 out[4] = {0xee, 0xee, 0xee, 0xee};
    // The count is in output bytes, so 3 takes six digits, in either case. The fourth byte of out
    // is a guard and must keep its 0xee.
    EXPECT_EQ(hex_text_to_bytes(out, "0aFf10", 3), 0);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(out[2], 0x10);
    EXPECT_EQ(out[3], 0xee);
    // The bytes before a bad digit are stored.
    u8 cut[3] = {0, 0, 0};
    EXPECT_EQ(hex_text_to_bytes(cut, "12g4", 2), -EINVAL);
    EXPECT_EQ(cut[0], 0x12);
    // Here the terminator stands where the second digit should be, and it is rejected like any
    // other bad digit.
    EXPECT_EQ(hex_text_to_bytes(cut, "1", 1), -EINVAL);

    char text[8];
    std::memset(text, '#', sizeof text);
    const u8 bytes[3] = {0x00, 0xab, 0x7f};
    // The result points just past the last digit and no terminator is written, so the two '#'
    // bytes after the six digits survive.
    EXPECT_EQ(bytes_to_hex_text(text, bytes, 3), text + 6);
    EXPECT_EQ(std::string(text, 8), "00ab7f##");
}

TEST(HexDump, RowsInGroupsWithTheAsciiColumn)
{
    u8 b[40];
    for (int i = 0; i < 40; i++)
        b[i] = static_cast<u8>(i);
    u8 text[16];
    // The text is exactly 16 bytes long, so its terminator is left out. The last three bytes are
    // not printable ASCII.
    std::memcpy(text, "Hello, world!\n\x7f\xc8", 16);

    std::string singles = "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f";
    EXPECT_EQ(dump_row(b, 16, 16, 1, true), singles + "  " + std::string(16, '.'));
    EXPECT_EQ(dump_row(b, 16, 16, 1, false), singles);
    // A group is printed as one number, so on a little-endian host the bytes 00 01 02 03 appear as
    // 03020100.
    EXPECT_EQ(dump_row(b, 16, 16, 4, false), "03020100 07060504 0b0a0908 0f0e0d0c");
    EXPECT_EQ(dump_row(b, 16, 16, 2, false), "0100 0302 0504 0706 0908 0b0a 0d0c 0f0e");
    EXPECT_EQ(dump_row(b, 16, 16, 8, false), "0706050403020100 0f0e0d0c0b0a0908");
    EXPECT_EQ(dump_row(b, 16, 16, 3, false), singles);             // group 3 acts as 1
    EXPECT_EQ(dump_row(b, 40, 20, 1, false), singles);             // row 20 acts as 16
    EXPECT_EQ(dump_row(b, 6, 16, 4, false), "00 01 02 03 04 05");  // 4 does not divide 6
    EXPECT_EQ(dump_row(b, 0, 16, 1, true), "");
    // The ASCII column starts at 16 * 3 + 1 = 49, and the newline, 0x7f and 0xc8 each show as a
    // dot.
    EXPECT_EQ(dump_row(text, 16, 16, 1, true).substr(49), "Hello, world!...");
    // The ASCII column moves with the group size: 16 * 2 + 16 / 4 + 1.
    EXPECT_EQ(dump_row(b, 8, 16, 4, true), "03020100 07060504" + std::string(37 - 17, ' ') + "........");
    // A 32-byte row puts its ASCII column at 97.
    EXPECT_EQ(dump_row(b, 32, 32, 1, true).size(), 97u + 32u);

    // Too small: the length the whole row needs, and no byte beyond the size.
    char line[20];
    std::memset(line, '#', sizeof line);
    EXPECT_EQ(hex_dump_to_buffer(b, 16, 16, 1, line, 10, true), 49 + 16);
    // Three bytes take 8 characters and a terminator. A fourth would need 12 bytes in all, so it
    // is dropped whole and not split.
    EXPECT_STREQ(line, "00 01 02");
    EXPECT_EQ(std::string(line + 10, 10), std::string(10, '#'));
    // Size 0 only measures: 16 * 3 - 1 = 47. The next call needs 4 * 8 digits and 3 spaces, 35.
    EXPECT_EQ(hex_dump_to_buffer(b, 16, 16, 1, line, 0, false), 47);
    EXPECT_EQ(hex_dump_to_buffer(b, 16, 16, 4, line, 10, false), 35);
    EXPECT_EQ(std::string(line + 10, 10), std::string(10, '#'));
    // The full row has 65 characters, so sizes 1 to 65 cut it and 66 to 69 hold it with its
    // terminator.
    for (size_t size = 1; size < 70; size++)
        dump_row(b, 16, 16, 1, true, size);  // every cut is terminated within the size
}

using HexDumpPrint = SimTest;

TEST_F(HexDumpPrint, OneLogLinePerRowWithEachPrefixKind)
{
    run([&] {
        u8 b[20];
        for (int i = 0; i < 20; i++)
            b[i] = static_cast<u8>(0x41 + i);
        // Twenty bytes make two rows, at offsets 0 and 0x10. The short second row is padded so
        // that its ASCII column lines up.
        hex_dump_print(KERN_INFO, "dump: ", hex_dump_prefix_offset, 16, 1, b, 20, true);
        hex_dump_print(KERN_INFO, "raw ", hex_dump_prefix_none, 20, 4, b, 8, false);
        // A line at debug level does not reach the board, so the expected text below has no
        // "hidden" row.
        hex_dump_print(KERN_DEBUG, "hidden ", hex_dump_prefix_none, 16, 1, b, 4, false);
        // Makes the address prefix print as the fixed text (ptrval); a real address would differ
        // between runs and could not be compared.
        ptr_key_not_ready = 1;
        hex_dump_print(KERN_INFO, "at ", hex_dump_prefix_address, 16, 1, b, 2, false);
    });
    EXPECT_EQ(board(),
              "dump: 00000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
              "dump: 00000010: 51 52 53 54                                      QRST\n"
              "raw 44434241 48474645\n"
              "at (ptrval): 41 42\n");
}

TEST(StringSize, DecimalAndBinaryUnits)
{
    // The size shown is size times block, with three significant digits: 12345 gives 12.3 kB.
    // 2097152 blocks of 512 are 2^30 bytes, 1.00 GiB. The largest pair multiplies to about 3.4e38,
    // far beyond 64 bits, so the product cannot be held in one u64.
    struct {
        u64 size, block;
        int units;
        const char* want;
    } cases[] = {
        {1, 1000, string_units_decimal, "1.00 kB"},
        {1023, 1, string_units_binary, "1023 B"},
        {1536, 1, string_units_binary, "1.50 KiB"},
        {0, 512, string_units_binary, "0 B"},
        {100, 0, string_units_decimal, "0 B"},
        {1, 1, string_units_decimal, "1.00 B"},
        {999, 1, string_units_decimal, "999 B"},
        {12345, 1, string_units_decimal, "12.3 kB"},
        {123456, 1, string_units_decimal, "123 kB"},
        {1999, 1, string_units_decimal, "2.00 kB"},     // rounded up
        {2097152, 512, string_units_binary, "1.00 GiB"},
        {~0ull, 1, string_units_binary, "16.0 EiB"},
        {~0ull, ~0ull, string_units_decimal, "340 UNK"},  // past the largest unit
        {~0ull, 1000, string_units_decimal, "18.4 ZB"},
    };
    for (auto& c : cases) {
        char buf[32];
        string_size_text(c.size, c.block, c.units, buf, sizeof buf);
        EXPECT_STREQ(buf, c.want) << c.size << " x " << c.block;
    }
    char small[4];
    // The whole text would be "1.50 KiB"; four bytes keep three characters and the terminator.
    string_size_text(1536, 1, string_units_binary, small, sizeof small);
    EXPECT_STREQ(small, "1.5");
}

TEST(StringEscape, ClassesOnlySetsAndCuts)
{
    const char in[] = {'a', 10, 1};
    // Lengths are passed explicitly because in has no terminator and one source contains a zero
    // byte. In the escape_append row, the newline is escaped for being non-printable and b for
    // being in the set, while a passes unchanged.
    struct {
        const char* src;
        size_t len;
        u32 classes;
        const char* only;
        const char* want;
    } cases[] = {
        {in, 3, escape_any_np, nullptr, "a\\n\\001"},
        {"\xc8", 1, escape_any_np, nullptr, "\xc8"},
        {"\xc8", 1, escape_octal, nullptr, "\\310"},
        {"\xc8", 1, escape_hex | escape_nap, nullptr, "\\xc8"},
        {"\xc8 a", 3, escape_hex | escape_na, nullptr, "\\xc8 a"},  // ASCII passes
        {"\t\"\\\a", 4, escape_space | escape_special, nullptr, "\\t\\\"\\\\\\a"},
        {"\0x", 2, escape_null, nullptr, "\\0x"},
        {"a\nb", 3, escape_octal, "\n", "a\\012b"},            // only the set is escaped
        {"a\nb", 3, escape_octal | escape_np, "b", "a\nb"},          // in the set, but printable
        {"a\nb", 3, escape_octal | escape_np | escape_append, "b", "a\\012\\142"},
        {"a\nb", 3, escape_octal, "", "\\141\\012\\142"},       // an empty set is none
        {"plain", 5, 0, nullptr, "plain"},
    };
    for (auto& c : cases) {
        char out[64];
        // The output is not terminated, so n alone marks its end. That holds only while the full
        // result fits in out, since a cut call still returns the full length.
        int n = string_escape_bytes(c.src, c.len, out, sizeof out, c.classes, c.only);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.want) << c.want;
    }
    char none[1] = {'#'};
    // The full length is 1 for a, 2 for \n and 4 for \001, 7 together, returned even when there is
    // no room at all.
    EXPECT_EQ(string_escape_bytes(in, 3, none, 0, escape_any_np, nullptr), 7);
    EXPECT_EQ(none[0], '#');
    char four[5] = "####";
    // The a and \n fill the three bytes exactly. The \001 is left out whole, and the fourth byte
    // keeps its '#'.
    EXPECT_EQ(string_escape_bytes(in, 3, four, 3, escape_any_np, nullptr), 7);
    EXPECT_EQ(std::string(four), "a\\n#");
}

TEST(StringUnescape, SelectedSequencesOnly)
{
    // Octal 123 is 83, the letter S, and the 4 after it stays text. Octal 400 would be 256, too
    // big for a byte, so only \40, a space, is taken and the 0 stays.
    struct {
        const char* src;
        u32 classes;
        const char* want;
    } cases[] = {
        {"\\x41", unescape_hex, "A"},
        {"\\x4", unescape_hex, "\x04"},
        {"\\x41", unescape_space, "\\x41"},
        {"\\q", unescape_any, "\\q"},
        {"a\\tb\\n", unescape_space, "a\tb\n"},
        {"\\101\\0\\7", unescape_octal, "A\0\a"},
        {"\\1234", unescape_octal, "S4"},      // three digits at most
        {"\\400", unescape_octal, " 0"},       // a fourth value past 32 is not taken
        {"\\\"\\\\\\a\\e", unescape_special, "\"\\\a\x1b"},
        {"\\xzz", unescape_any, "\\xzz"},
        {"end\\", unescape_any, "end\\"},
    };
    for (auto& c : cases) {
        char out[32];
        int n = string_unescape_text(c.src, out, sizeof out, c.classes);
        // Embedded zeros: compare by the returned length.
        std::string want(c.want, std::strlen(c.want) + (std::strcmp(c.src, "\\101\\0\\7") == 0 ? 2 : 0));
        // For the row with an embedded zero, strlen counts only the A, so 2 is added to cover the
        // zero and the 7.
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), want) << c.src;
        EXPECT_EQ(out[n], '\0');
    }
    char small[4] = "###";
    // Unlike the escaping function, this one returns the length actually written, 3, and keeps the
    // fourth byte for the terminator.
    EXPECT_EQ(string_unescape_text("abcdef", small, 4, unescape_any), 3);
    EXPECT_STREQ(small, "abc");
    char none[2] = "#";
    // With size 0 even the terminator is left out, and the result is 0.
    EXPECT_EQ(string_unescape_text("abc", none, 0, unescape_any), 0);
    EXPECT_EQ(none[0], '#');
}

using QuotableCopies = SimTest;

TEST_F(QuotableCopies, ControlBytesBecomeHexEscapes)
{
    run([&] {
        // Expected texts hold literal backslashes: one tab turns into the four characters \x09, so
        // a copy can be longer than its source.
        struct {
            const char* in;
            const char* want;
        } cases[] = {
            {"plain text", "plain text"},
            {"a\tb\n\"q\"\\", "a\\x09b\\x0a\\x22q\\x22\\x5c"},
            {"\x1b[0m\a", "\\x1b[0m\\x07"},
            {"\x01", "\x01"},  // not in the quoted set
            {"", ""},
        };
        for (auto& c : cases) {
            char* q = string_dup_quotable(c.in, ALLOC_KERNEL);
            ASSERT_NE(q, nullptr);
            EXPECT_STREQ(q, c.want);
            kfree(q);
        }
        // Null input differs by function: here the result is null, while the command line and file
        // forms below return allocated texts that must be freed.
        EXPECT_EQ(string_dup_quotable(nullptr, ALLOC_KERNEL), nullptr);

        char* cmdline = string_dup_quotable_cmdline(nullptr, ALLOC_KERNEL);
        ASSERT_NE(cmdline, nullptr);
        EXPECT_STREQ(cmdline, "");
        kfree(cmdline);
        char* unknown = string_dup_quotable_file(nullptr, ALLOC_KERNEL);
        ASSERT_NE(unknown, nullptr);
        EXPECT_STREQ(unknown, "<unknown>");
        kfree(unknown);
        // Only the address of this int is passed, to get a non-null pointer past the "<unknown>"
        // case; it is not a real file object.
        int file_stand_in = 0;
        char* too_long = string_dup_quotable_file(reinterpret_cast<const zuv_file*>(&file_stand_in), ALLOC_KERNEL);
        ASSERT_NE(too_long, nullptr);
        EXPECT_STREQ(too_long, "<too_long>");
        kfree(too_long);

        // The array and its strings are all allocated, because string_array_free takes over both
        // and nothing here frees them afterwards.
        char** array = static_cast<char**>(kmalloc(3 * sizeof(char*), ALLOC_KERNEL));
        for (int i = 0; i < 3; i++)
            array[i] = alloc_printf(ALLOC_KERNEL, "s%d", i);
        string_array_free(array, 3);
        // A null array is accepted even though the count is not 0.
        string_array_free(nullptr, 3);
    });
    EXPECT_EQ(board(), "");
}

TEST(CopyAndPad, PadsOnlyWhenShorter)
{
    u8 dst[8];
    std::memset(dst, 0xee, sizeof dst);
    copy_and_pad(dst, 8, "abc", 3, 0);
    EXPECT_EQ(std::memcmp(dst, "abc\0\0\0\0\0", 8), 0);
    std::memset(dst, 0xee, sizeof dst);
    // The source is longer than the 4 bytes allowed, so it is cut with neither padding nor
    // terminator, and dst[4] keeps its 0xee.
    copy_and_pad(dst, 4, "abcdef", 6, ' ');
    EXPECT_EQ(std::memcmp(dst, "abcd", 4), 0);
    EXPECT_EQ(dst[4], 0xee);
    // The padding is the byte given, not always zero: two characters are followed by three spaces.
    copy_and_pad(dst, 5, "ab", 2, ' ');
    EXPECT_EQ(std::memcmp(dst, "ab   ", 5), 0);
}
