// String routines: bounded copies, comparisons, searches, edits and fills.
#include "print_helpers.h"
#include "host/board.h"
#include "support/sim_test.h"

#include <vantu/errno.h>
#include <vantu/string.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// Runs the string and memory routines on small fixed inputs and compares both the returned value
// and the bytes left behind. Copies and appends write mainly into a guarded buffer, whose canary
// bytes around the usable part reveal a write outside the given size. Tables hold literal inputs
// and expected results, and a loop puts each row through the routine under test. Cases that
// provoke a warning or a fatal stop use the SimTest fixture: the call runs on its machine first,
// and the text of the debug board is read afterwards.
constexpr char canary = '#';

// A buffer with guard bytes around size usable bytes, placed at an offset
// from an 8-byte boundary.
struct guarded {
    // The first 8 bytes are a full guard of their own, so offset plus size may be at most 88 for
    // the usable bytes to stay inside. The alignment lets offset alone decide where data() lies
    // within a word: offset 3 gives an address 3 past an 8-byte boundary.
    alignas(8) char bytes[96];
    size_t offset;
    size_t size;

    // The usable bytes start as canary too, so the buffer holds no terminator until something
    // stores one.
    guarded(size_t off, size_t n) : offset(off), size(n) { std::memset(bytes, canary, sizeof bytes); }
    char* data() { return bytes + 8 + offset; }
    bool guards_intact() const
    {
        // With offset 2 and size 5, indices 0 to 9 and 15 to 95 are guards, and 10 to 14 are
        // skipped. With size 0 the two conditions cover the entire array.
        for (size_t i = 0; i < sizeof bytes; i++) {
            if ((i < 8 + offset || i >= 8 + offset + size) && bytes[i] != canary)
                return false;
        }
        return true;
    }
};

}  // namespace

TEST(StringCopyChecked, CopiesOrCutsWithinSizeOnEveryAlignment)
{
    // The result is the copied length without the terminator, or -E2BIG when the text was cut;
    // stored is what must be there in both cases. Sizes 6 and 5 for "hello" bracket the limit:
    // five characters and a terminator need six bytes, so in five only "hell" fits.
    struct {
        const char* src;
        size_t size;
        int result;
        const char* stored;
    } cases[] = {
        {"hello", 6, 5, "hello"},
        {"hello", 5, -E2BIG, "hell"},
        {"hello", 1, -E2BIG, ""},
        {"", 4, 0, ""},
        {"abc", 4, 3, "abc"},            // terminator last in the first word
        {"abcd", 8, 4, "abcd"},          // terminator first in the second word
        {"abcdefgh", 9, 8, "abcdefgh"},  // exactly fits after two words
        {"abcdefgh", 8, -E2BIG, "abcdefg"},
        {"abcdefghijklm", 16, 13, "abcdefghijklm"},
        {"abcdefghijklm", 10, -E2BIG, "abcdefghi"},  // cut in the byte tail
        {"abcdef", 7, 6, "abcdef"},                  // three bytes left after a word
        {"abcdefghij", 7, -E2BIG, "abcdef"},
        {"\x80\x81\xff", 8, 3, "\x80\x81\xff"},      // high bytes are no terminator
        {"\x01\x01\x01\x01\x01", 8, 5, "\x01\x01\x01\x01\x01"},
    };
    for (auto& c : cases) {
        // The six offset pairs misalign source and destination separately and together.
        for (size_t src_off : {0, 1, 3}) {
            for (size_t dst_off : {0, 2}) {
                SCOPED_TRACE(std::string(c.src) + " size " + std::to_string(c.size) + " offsets " +
                             std::to_string(src_off) + "/" + std::to_string(dst_off));
                // Bytes after the source's terminator must not leak in.
                alignas(8) char src[40];
                // The value 0x01 is neither zero nor the canary, so a byte taken from behind the
                // source's terminator can be told from an untouched one.
                std::memset(src, 0x01, sizeof src);
                std::memcpy(src + src_off, c.src, std::strlen(c.src) + 1);
                guarded dst(dst_off, c.size);
                EXPECT_EQ(string_copy_checked(dst.data(), src + src_off, c.size), c.result);
                EXPECT_STREQ(dst.data(), c.stored);
                EXPECT_TRUE(dst.guards_intact());
                // The check begins behind the stored terminator, which keeps it valid for the row
                // whose text itself consists of 0x01. For "abcd" with size 8 it looks at indices 5
                // to 7; they may be zero or still canary, but not source bytes.
                for (size_t i = std::strlen(c.stored) + 1; i < c.size; i++)
                    EXPECT_NE(dst.data()[i], '\x01') << "source byte after the terminator at " << i;
            }
        }
    }
}

TEST(StringCopyChecked, SizeZeroWritesNothing)
{
    // With no usable bytes the whole array is guard, so even a lone terminator would be noticed.
    guarded dst(0, 0);
    EXPECT_EQ(string_copy_checked(dst.data(), "abc", 0), -E2BIG);
    EXPECT_TRUE(dst.guards_intact());
    EXPECT_EQ(string_copy_checked_pad(dst.data(), "abc", 0), -E2BIG);
    EXPECT_TRUE(dst.guards_intact());
}

TEST(StringCopyChecked, PadZeroesTheRestOnlyOnSuccess)
{
    guarded ok(1, 10);
    // A nonzero filler makes the padding visible: the seven zeros after "abc" can only come from
    // the call.
    std::memset(ok.data(), 'z', 10);
    EXPECT_EQ(string_copy_checked_pad(ok.data(), "abc", 10), 3);
    // The explicit length keeps the embedded zeros in both strings. Without it, the comparison
    // would end at the first zero and see only "abc".
    EXPECT_EQ(std::string(ok.data(), 10), std::string("abc\0\0\0\0\0\0\0", 10));
    EXPECT_TRUE(ok.guards_intact());

    guarded cut(0, 4);
    EXPECT_EQ(string_copy_checked_pad(cut.data(), "abcdef", 4), -E2BIG);
    EXPECT_STREQ(cut.data(), "abc");
    EXPECT_TRUE(cut.guards_intact());
}

using StringWarnings = SimTest;

TEST_F(StringWarnings, OversizedCopyWarnsOnceAndWritesNothing)
{
    run([&] {
        char dst[4] = {'x', 'x', 'x', 'x'};
        // 0x80000000 is one above the largest signed 32-bit value, and the next call passes the
        // largest size_t. The text "ab" would fit into dst, so it is the size itself that is
        // refused.
        EXPECT_EQ(string_copy_checked(dst, "ab", 0x80000000u), -E2BIG);
        EXPECT_EQ(string_copy_checked(dst, "ab", ~static_cast<size_t>(0)), -E2BIG);
        // The length is given because dst has no terminator while it is untouched.
        EXPECT_EQ(std::string(dst, 4), "xxxx");
    });
    const std::string& board = machine().debug_board().text();
    // Two calls were refused, so equality with a single warning proves that the second stayed
    // silent. The number after lib/string is compared as well, and this text has to follow when
    // the warning moves.
    EXPECT_EQ(board, "------------[ cut here ]------------\nWARNING: at lib/string:186\n");
}

namespace {

// Kept free of local arrays: the fatal report dumps the words above it.
void append_to_unterminated(std::vector<char>* dst) { string_append_bounded(dst->data(), "x", dst->size()); }

}  // namespace

TEST_F(StringWarnings, AppendToAnUnterminatedTextIsFatal)
{
    // Four characters and no zero fill the whole size of 4, so the append finds no end to start
    // from. The vector keeps these bytes on the heap, off the stack that the report dumps.
    std::vector<char> dst(4, 'a');
    // The run goes straight to machine() because its outcome is needed: a fatal stop shows up as
    // ok being false, not as a return value of the routine.
    auto r = machine().run([&] { append_to_unterminated(&dst); }, "appender");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(machine().debug_board().text().find("zuv515: BUG at lib/string:376\n"), std::string::npos);
    // The stop must come before anything is appended.
    EXPECT_EQ(std::string(dst.data(), 4), "aaaa");
}

TEST_F(StringWarnings, BufferOverflowStopReportsTheNameThenIsFatal)
{
    // Static storage lets the lambda below use the name without capturing it.
    static const char name[] = "ring";
    auto r = machine().run([] { buffer_overflow_stop(name); }, "overflow");
    EXPECT_FALSE(r.ok);
    const std::string& board = machine().debug_board().text();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. Whatever the report prints after these two lines is left open.
    EXPECT_EQ(board.rfind("detected buffer overflow in ring\nzuv515: BUG at lib/string:1181\n", 0), 0u) << board;
}

TEST(StringCopyBounded, CopiesWhatFitsAndReturnsTheSourceLength)
{
    // The result is the source length even when the copy is cut: "hello" with size 3 stores "he"
    // and returns 5. A result not below size therefore means that text was lost.
    struct {
        const char* src;
        size_t size;
        size_t result;
        const char* stored;
    } cases[] = {
        {"hello", 3, 5, "he"}, {"hello", 6, 5, "hello"}, {"hello", 1, 5, ""}, {"", 3, 0, ""},
    };
    for (auto& c : cases) {
        guarded dst(1, c.size);
        EXPECT_EQ(string_copy_bounded(dst.data(), c.src, c.size), c.result) << c.src << " " << c.size;
        EXPECT_STREQ(dst.data(), c.stored);
        EXPECT_TRUE(dst.guards_intact());
    }
    // With size 0 the length is still reported, but not even a terminator is stored.
    guarded none(0, 0);
    EXPECT_EQ(string_copy_bounded(none.data(), "abc", 0), 3u);
    EXPECT_TRUE(none.guards_intact());
}

TEST(StringAppendBounded, AppendsWhatFitsAndReturnsTheFullLength)
{
    // The result is the length the joined text would have had: "ab" and "cdefgh" give 8, though
    // five bytes hold only "abcd". Each start text has its terminator within size, as the routine
    // requires; a text without one is fatal.
    struct {
        const char* start;
        const char* src;
        size_t size;
        size_t result;
        const char* stored;
    } cases[] = {
        {"ab", "cd", 8, 4, "abcd"},
        {"ab", "cdefgh", 5, 8, "abcd"},
        {"abcd", "x", 5, 5, "abcd"},  // full: nothing appended
        {"", "xyz", 2, 3, "x"},
    };
    for (auto& c : cases) {
        guarded dst(3, c.size);
        std::strcpy(dst.data(), c.start);
        EXPECT_EQ(string_append_bounded(dst.data(), c.src, c.size), c.result) << c.start << "+" << c.src;
        EXPECT_STREQ(dst.data(), c.stored);
        EXPECT_TRUE(dst.guards_intact());
    }
}

TEST(StringCopyEnd, ReturnsTheCopiedTerminator)
{
    char buf[16];
    char* end = string_copy_end(buf, "abc");
    EXPECT_EQ(end, buf + 3);
    // Passing the returned end back in overwrites the old terminator, so texts are joined without
    // searching for the end again. Here "de" lands at indices 3 and 4, and the new end is buf + 5.
    end = string_copy_end(end, "de");
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(*end, '\0');
}

TEST(StringCompare, CaseInsensitiveOverLatin1)
{
    struct {
        const char* a;
        const char* b;
        size_t n;
        int sign;  // of string_ncase_compare
    } cases[] = {
        {"Hello", "hELLO", 10, 0},
        {"\xc9t\xc9", "\xe9T\xe9", 10, 0},  // Latin-1 capitals lower too
        {"abc", "abd", 2, 0},
        {"abc", "abd", 3, -1},
        {"abc", "ab", 10, 1},  // the shorter text compares below
        {"ab", "abc", 10, -1},
        {"\xe9", "z", 10, 1},  // bytes compare unsigned
        {"x", "y", 0, 0},
        {"", "", 5, 0},
    };
    // Reduces a result to -1, 0 or 1, since only the sign is expected: 7 gives 1 - 0, and -7 gives
    // 0 - 1.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (auto& c : cases) {
        EXPECT_EQ(sign(string_ncase_compare(c.a, c.b, c.n)), c.sign) << c.a << " " << c.b << " " << c.n;
        // A limit of 10 is longer than the texts of those rows, so the unlimited comparison must
        // agree. A smaller limit can change the answer: "abc" and "abd" are equal within 2
        // characters but not in full.
        if (c.n >= 10) {
            EXPECT_EQ(sign(string_case_compare(c.a, c.b)), c.sign) << c.a << " " << c.b;
        }
    }
}

TEST(StringEqualLines, AcceptsOneTrailingNewlineOnEitherSide)
{
    // One newline may be left over when the other text has ended. That makes "on\n" equal to
    // "on\n\n", which differ by one newline, while "on" and "on\n\n" differ by two.
    struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"on", "on", true},       {"on", "on\n", true},   {"on\n", "on", true},    {"on", "on\n\n", false},
        {"on\n", "on\n\n", true}, {"on", "off", false},  {"", "\n", true},        {"on", "o", false},
        {"on ", "on\n", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(string_equal_lines(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
}

TEST(StringListIndex, FindsTheFirstMatchBeforeANullEntry)
{
    // The null entry at index 3 ends the search before the count of 5 does. The entry behind it is
    // there to prove that.
    const char* list[] = {"off", "on", "auto", nullptr, "late"};
    EXPECT_EQ(string_list_index(list, 5, "on"), 1);
    // The plain search needs an exact match, so the newline counts; the _lines form below accepts
    // it.
    EXPECT_EQ(string_list_index(list, 5, "on\n"), -EINVAL);
    EXPECT_EQ(string_list_index(list, 5, "late"), -EINVAL);  // behind the null entry
    EXPECT_EQ(string_list_index(list, 2, "auto"), -EINVAL);  // beyond n
    EXPECT_EQ(string_list_index_lines(list, 5, "auto\n"), 2);
    EXPECT_EQ(string_list_index_lines(list, 5, "aut"), -EINVAL);
}

TEST(StringSearch, FindsCharactersWithinLimits)
{
    // Results are compared as positions in s, where s + 6 is the terminator. On a miss the _or_end
    // forms return the place where they stopped, the others null.
    const char* s = "abcabc";
    EXPECT_EQ(string_find_char_or_end(s, 'c'), s + 2);
    EXPECT_EQ(string_find_char_or_end(s, 'z'), s + 6);
    EXPECT_EQ(string_find_char_or_end_n(s, 2, 'c'), s + 2);  // stops at s + n
    EXPECT_EQ(string_find_char_or_end_n(s, 10, 'z'), s + 6);
    EXPECT_EQ(string_find_char_or_end_n(s, 4, 'b'), s + 1);
    EXPECT_EQ(string_find_char_n(s, 2, 'c'), nullptr);
    EXPECT_EQ(string_find_char_n(s, 3, 'c'), s + 2);
    EXPECT_EQ(string_find_char_n(s, 10, '\0'), s + 6);  // the terminator can be searched for
    // The terminator is at index 6, just outside the first six bytes.
    EXPECT_EQ(string_find_char_n(s, 6, '\0'), nullptr);
    EXPECT_EQ(string_find_any(s, "xc"), s + 2);
    EXPECT_EQ(string_find_any(s, "xyz"), nullptr);
    // Counting stops at the x, so the last a is not included.
    EXPECT_EQ(string_span_in("aabxa", "ab"), 3u);
    EXPECT_EQ(string_span_not_in("xyz,a", ",;"), 3u);
    EXPECT_EQ(string_span_not_in("xyz", ",;"), 3u);
}

TEST(StringSearch, FindsAPatternWithinTheFirstBytes)
{
    const char* text = "vyra,dp,hdmi";
    // The whole pattern must lie within the first n bytes: "dp" takes indices 5 and 6, so 7 finds
    // it and 6 does not. A limit of 100 ends at the terminator, and an empty pattern matches at 0
    // even when n is 0.
    struct {
        const char* pattern;
        size_t n;
        long at;  // -1: not found
    } cases[] = {
        {"dp", 12, 5}, {"dp", 7, 5}, {"dp", 6, -1}, {"hdmi", 12, 8}, {"hdmi", 100, 8},
        {"", 0, 0},    {"x", 12, -1}, {"hdmi,", 100, -1},
    };
    for (auto& c : cases) {
        char* hit = string_find_in_n(text, c.pattern, c.n);
        EXPECT_EQ(hit ? hit - text : -1, c.at) << c.pattern << " " << c.n;
    }
}

TEST(StringTakeToken, SplitsAtDelimitersThenEnds)
{
    char text[] = "a,b;;c";
    char* cursor = text;
    std::vector<std::string> tokens;
    // Two delimiters in a row enclose an empty token. The last token leaves cursor null, and only
    // the call after that returns null, so "c" is not lost.
    while (char* t = string_take_token(&cursor, ",;"))
        tokens.push_back(t);
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(string_take_token(&cursor, ","), nullptr);
}

TEST(StringEdit, TrimAndSkipSpaces)
{
    // Trailing whitespace is cut off in the buffer, but leading whitespace is only skipped by the
    // returned pointer: "  x\t" leaves "  x" stored, with the result pointing at the x.
    struct {
        const char* in;
        const char* result;
        const char* stored;  // the buffer from its start
    } cases[] = {
        {"  x\t", "x", "  x"},   {"x", "x", "x"},        {"", "", ""},
        {" \n ", "", ""},        {"a b  ", "a b", "a b"}, {"\xa0y\xa0", "y", "\xa0y"},
    };
    for (auto& c : cases) {
        char buf[16];
        std::strcpy(buf, c.in);
        char* r = string_trim(buf);
        EXPECT_STREQ(r, c.result) << '"' << c.in << '"';
        EXPECT_STREQ(buf, c.stored) << '"' << c.in << '"';
    }
    const char* s = " \t\v\f\r\nz ";
    EXPECT_EQ(string_skip_spaces(s), s + 6);
}

TEST(StringEdit, ReplaceCharReturnsTheTerminator)
{
    char buf[] = "a/b/c";
    char* end = string_replace_char(buf, '/', '!');
    EXPECT_STREQ(buf, "a!b!c");
    EXPECT_EQ(end, buf + 5);
}

TEST(MemoryFill, FillsExactlyCountElements)
{
    // Filling four of six elements from index 1 leaves a zero on either side, so a count that is
    // off by one or taken in bytes shows up.
    u16 a16[6] = {};
    u32 a32[6] = {};
    u64 a64[6] = {};
    EXPECT_EQ(fill_u16_array(a16 + 1, 0xbeef, 4), a16 + 1);
    EXPECT_EQ(fill_u32_array(a32 + 1, 0xdeadbeef, 4), a32 + 1);
    EXPECT_EQ(fill_u64_array(a64 + 1, 0x0123456789abcdefull, 4), a64 + 1);
    for (int i = 0; i < 6; i++) {
        bool inside = i >= 1 && i <= 4;
        EXPECT_EQ(a16[i], inside ? 0xbeef : 0) << i;
        EXPECT_EQ(a32[i], inside ? 0xdeadbeefu : 0u) << i;
        EXPECT_EQ(a64[i], inside ? 0x0123456789abcdefull : 0ull) << i;
    }
}

TEST(MemoryScan, MismatchIsFoundAtEveryOffsetAndAlignment)
{
    alignas(8) u8 buf[128];
    for (size_t start = 0; start < 8; start++) {
        for (size_t len : {0, 1, 15, 16, 17, 24, 100}) {
            // This also removes the zero that the previous length left just past its range; a
            // longer range would otherwise find it.
            std::memset(buf, 0xa5, sizeof buf);
            EXPECT_EQ(find_byte_mismatch(buf + start, 0xa5, len), nullptr) << start << "/" << len;
            for (size_t bad = 0; bad < len; bad++) {
                // 0xa4 differs from 0xa5 in one bit only. It is put back after each check, so
                // there is never more than one mismatch in the range.
                buf[start + bad] = 0xa4;
                EXPECT_EQ(find_byte_mismatch(buf + start, 0xa5, len), buf + start + bad) << start << "/" << len;
                buf[start + bad] = 0xa5;
            }
            // A difference just past the range does not count.
            buf[start + len] = 0;
            EXPECT_EQ(find_byte_mismatch(buf + start, 0xa5, len), nullptr);
        }
    }
}

TEST(MemoryScan, HundredZerosWithOneNonZero)
{
    u8 buf[100] = {};
    EXPECT_EQ(find_byte_mismatch(buf, 0, 100), nullptr);
    buf[57] = 1;
    EXPECT_EQ(find_byte_mismatch(buf, 0, 100), buf + 57);
    EXPECT_EQ(find_byte_mismatch(buf, 0x100, 100), buf + 57);  // only the low byte of the value counts
}

TEST(MemoryScan, BytesScanAndCompare)
{
    u8 buf[] = {1, 2, 3, 2};
    EXPECT_EQ(bytes_scan(buf, 2, 4), buf + 1);
    // A miss returns the end of the range, not null.
    EXPECT_EQ(bytes_scan(buf, 9, 4), buf + 4);
    // The 3 is outside the first two bytes, so this is a miss too; its end pointer happens to be
    // the address of the 3.
    EXPECT_EQ(bytes_scan(buf, 3, 2), buf + 2);
    u8 other[] = {1, 2, 0xf0, 2};
    // As signed bytes 0xf0 would be -16 and sort below 3, which would reverse the result.
    EXPECT_LT(bytes_compare(buf, other, 4), 0);  // unsigned bytes
    EXPECT_EQ(bytes_compare(buf, other, 2), 0);
}
