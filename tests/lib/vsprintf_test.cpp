// Formatted printing: conversions, bounds, the decimal converter, the
// warnings; formatted scanning and the lenient parsers.
#include "print_helpers.h"
#include "host/board.h"
#include "support/sim_test.h"

#include <vantu/sprintf.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using vmod::s64;
using vmod::u64;

namespace {

// The C library's formatter, for the conversions both share.
std::string libc_fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The result must stay under 512 characters, because vsnprintf returns the uncut length and that
// number is used as the string's length.
std::string libc_fmt(const char* format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return std::string(buf, static_cast<size_t>(n));
}

// Conversions where the two formatters agree by definition. Zero under '#'
// and precision 0 differ on purpose and are checked in their own table.
bool libc_agrees(const char* format, bool zero)
{
    // For zero, "%#x" gives "0x0" here but "0" in C, and "%.0d" gives "0" here but nothing in C.
    // The test is coarse: a zero is skipped for any format holding '#' or the text ".0", so "%#o"
    // is left out as well, though its result appears in the table of literal cases.
    return !zero || (!std::strchr(format, '#') && !std::strstr(format, ".0"));
}

}  // namespace

// Each format is crossed with each value and compared with libc_fmt, so no expected text is
// written down. Failure messages name the format and the value, since the loops share one line.
TEST(Printf, IntegerConversionsMatchTheCLibrary)
{
    const char* int_formats[] = {"%d",    "%i",     "%5d",    "%-5d|",   "%05d",   "%+d",    "% d",     "%+05d",
                                 "%-+6d|", "%.3d",  "%8.3d",  "%-8.3d|", "%2d",    "%x",     "%X",      "%#x",
                                 "%#X",   "%o",     "%#o",    "%#10o",   "%#010x", "%-#10x|", "%u",     "%hhd",
                                 "%hhu",  "%hhx",   "%hd",    "%hu",     "%hx",    "%.0d",   "% 05d",   "%+.2d"};
    // 0x1ff and 70000 do not fit the short types, so the "hh" and "h" formats must cut them down:
    // 0x1ff keeps its low byte 0xff, which is -1 as "%hhd" and 255 as "%hhu". INT_MIN has no
    // positive counterpart in int, which catches a converter that negates before widening.
    const int int_values[] = {0, 1, -1, 7, 42, -42, 255, 256, 65535, 70000, 0x1ff, INT_MAX, INT_MIN, 123456789};
    for (const char* f : int_formats) {
        for (int v : int_values) {
            if (libc_agrees(f, v == 0)) {
                EXPECT_EQ(fmt(f, v), libc_fmt(f, v)) << f << " of " << v;
            }
        }
    }

    const char* long_formats[] = {"%ld", "%lu", "%lx", "%5ld", "%-22lu|", "%#lo", "%+ld"};
    // The plain constants fit a long of 32 bits, so the list holds where long is narrow; LONG_MAX
    // and LONG_MIN follow the platform's width.
    const long long_values[] = {0, 1, -1, LONG_MAX, LONG_MIN, 0x12345678L};
    for (const char* f : long_formats) {
        for (long v : long_values) {
            if (libc_agrees(f, v == 0)) {
                EXPECT_EQ(fmt(f, v), libc_fmt(f, v)) << f << " of " << v;
            }
        }
    }

    const char* ll_formats[] = {"%lld", "%llu", "%llx", "%llX", "%#llx", "%llo", "%25lld", "%-25llu|", "%+lld", "%.22lld"};
    // 99999999 and 100000000 sit on either side of the step from eight to nine digits, and
    // 4294967296 is 2^32, the first value that needs more than 32 bits. A long long read as an int
    // would show up there as 0.
    const long long ll_values[] = {0,        1,         -1,          LLONG_MAX,   LLONG_MIN,
                                   99999999, 100000000, 4294967296LL, 0x123456789abcLL, -1000000000000LL};
    for (const char* f : ll_formats) {
        for (long long v : ll_values) {
            if (libc_agrees(f, v == 0)) {
                EXPECT_EQ(fmt(f, v), libc_fmt(f, v)) << f << " of " << v;
            }
        }
    }

    for (size_t v : {size_t{0}, size_t{1}, SIZE_MAX, size_t{12345}}) {
        EXPECT_EQ(fmt("%zu", v), libc_fmt("%zu", v));
        EXPECT_EQ(fmt("%zx", v), libc_fmt("%zx", v));
        // The cast turns SIZE_MAX into -1, so the signed form of the size qualifier also sees a
        // negative number.
        EXPECT_EQ(fmt("%zd", static_cast<ptrdiff_t>(v)), libc_fmt("%zd", static_cast<ptrdiff_t>(v)));
    }
    // The negative values also go through "%tu" and "%tx", where they must print as large unsigned
    // numbers of the pointer's width.
    for (ptrdiff_t v : {ptrdiff_t{0}, ptrdiff_t{1}, ptrdiff_t{-1}, ptrdiff_t{-12345}}) {
        EXPECT_EQ(fmt("%td", v), libc_fmt("%td", v));
        EXPECT_EQ(fmt("%tu", v), libc_fmt("%tu", v));
        EXPECT_EQ(fmt("%tx", v), libc_fmt("%tx", v));
    }
}

TEST(Printf, StringAndCharConversionsMatchTheCLibrary)
{
    // Precision cuts the string before width pads it: "%5.1s" of "hello" is four spaces and an
    // 'h'. With "%.0s" no character is left, whatever the string.
    const char* string_formats[] = {"%s", "%10s", "%-10s|", "%.2s", "%5.1s", "%.0s", "%.10s", "[%3s]"};
    const char* strings[] = {"", "a", "hello", "hello world, long"};
    for (const char* f : string_formats) {
        for (const char* s : strings)
            EXPECT_EQ(fmt(f, s), libc_fmt(f, s)) << f << " of " << s;
    }
    for (const char* f : {"%c", "%5c", "%-5c|"}) {
        // 0xe9 lies above the ASCII range, so a signed char somewhere on the way would turn it
        // negative; the stored byte must still be 0xe9.
        for (int c : {int{'a'}, int{'Z'}, 0xe9})
            EXPECT_EQ(fmt(f, c), libc_fmt(f, c)) << f << " of " << c;
    }
    EXPECT_EQ(fmt("100%% sure, %s=%d.", "n", 3), "100% sure, n=3.");
}

TEST(Printf, DirectivesFollowTheFormatterRules)
{
    // Expected texts are literals here because several rows differ from C or have no defined
    // result there. In "%05.3d" C would drop the zero flag and print "  007", while this formatter
    // prints "00007". "%hu" of 70000 is 70000 - 65536 = 4464. The pointers 16 and 4095 both lie in
    // the first 4096 bytes of the address space and print as "(efault)". The "(null)" text obeys
    // precision and width like an ordinary string: "%.2s" leaves "(n", and "%8s" puts two spaces
    // before its six characters.
    format_case cases[] = {
        CASE("   42", "%5d", 42),
        CASE("42   |", "%-5d|", 42),
        CASE("-0042", "%05d", -42),
        CASE("+5", "%+d", 5),
        CASE(" 5", "% d", 5),
        CASE("0", "%.0d", 0),  // one digit even with precision 0
        CASE("007", "%.3d", 7),
        CASE("100", "%2d", 100),
        CASE("00007", unchecked("%05.3d"), 7),  // zero padding stays with a precision
        CASE("0xff", "%#x", 255),
        CASE("0XFF", "%#X", 255),
        CASE("0x0", "%#x", 0),  // the prefix even for zero
        CASE("010", "%#o", 8),
        CASE("0", "%#o", 0),
        CASE("0x00000001", "%#010x", 1),
        CASE("18446744073709551615", "%llu", ~0ull),
        CASE("-9223372036854775808", "%lld", LLONG_MIN),
        CASE("-1", "%hhd", 0x1ff),
        CASE("4464", "%hu", 70000),
        CASE("-1", "%zd", static_cast<ptrdiff_t>(-1)),
        CASE("7     |", "%*d|", -6, 7),  // a negative width argument left-justifies
        CASE("    7", "%*d", 5, 7),
        CASE("abc", "%.*s", 3, "abcdef"),
        CASE("", "%.*s", -1, "abc"),  // a negative precision argument is 0
        CASE("0", "%.*d", -5, 0),
        CASE("(null)", unchecked("%s"), static_cast<const char*>(nullptr)),
        CASE("(efault)", "%s", reinterpret_cast<const char*>(16)),
        CASE("(efault)", "%s", reinterpret_cast<const char*>(4095)),
        CASE("(n", unchecked("%.2s"), static_cast<const char*>(nullptr)),
        CASE("  (null)", unchecked("%8s"), static_cast<const char*>(nullptr)),
        CASE("(null)  |", unchecked("%-8s|"), static_cast<const char*>(nullptr)),
        CASE("%", unchecked("%5%")),  // flags and width ignored
        CASE("abc", "%.s", "abc"),  // a bare '.' sets no precision
        CASE("    x", "%5c", 'x'),
        CASE("x    |", "%-5c|", 'x'),
        CASE("a", "%Lx", 10ll),
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.call;

    // A character argument of 0 is stored like any other.
    char buf[8];
    EXPECT_EQ(vmod::str_printf(buf, sizeof buf, "a%cb", 0), 3);
    // The length is given on both sides, since a plain C string comparison would stop at the zero
    // byte and never look at the 'b'.
    EXPECT_EQ(std::string(buf, 3), std::string("a\0b", 3));
}

TEST(Printf, NeverWritesPastSizeAndReturnsTheFullLength)
{
    // The measured text has 9 + 6 + 5 + 4 + 3 characters in its fields and 4 bars between them, 31
    // in all. It mixes left and right padding, a prefix and a cut string, so that the sweep over
    // sizes below ends the buffer inside different kinds of output.
    const std::string full = fmt("x%8s|%-6d|%5c|%#x|%.3s", "abc", -42, 'q', 255, "defgh");
    ASSERT_EQ(full, "x     abc|-42   |    q|0xff|def");
    // The sizes run from 0 to 33. At 31 the terminator displaces the last character, at 32 the
    // text just fits, and at 33 one byte is spare.
    for (size_t size = 0; size <= full.size() + 2; size++) {
        std::vector<char> bytes(full.size() + 16, '#');
        // Four marked bytes lie before the buffer. Of the 47 bytes in total, at least ten remain
        // behind it even at the largest size, so a write on either side lands in memory the test
        // owns and can inspect.
        char* buf = bytes.data() + 4;
        // With size 0 the buffer is null, the way a caller measures a text before allocating for
        // it; even a terminator must not be stored then.
        int n = vmod::str_printf(size ? buf : nullptr, size, "x%8s|%-6d|%5c|%#x|%.3s", "abc", -42, 'q', 255, "defgh");
        EXPECT_EQ(n, static_cast<int>(full.size())) << size;
        for (size_t i = 0; i < bytes.size(); i++) {
            // Bytes inside the given size are left out, because the formatter may use that whole
            // range, including what follows the terminator.
            if (i < 4 || i >= 4 + size) {
                EXPECT_EQ(bytes[i], '#') << "byte " << i << " with size " << size;
            }
        }
        if (size) {
            // One byte of the size goes to the terminator. For size 10 this keeps nine characters,
            // "x     abc", and expects the zero byte at offset 9.
            size_t kept = std::min(size - 1, full.size());
            EXPECT_EQ(std::string(buf, kept), full.substr(0, kept)) << size;
            EXPECT_EQ(buf[kept], '\0') << size;
        }
    }
}

TEST(Printf, ClampedAndUnboundedWrappers)
{
    char buf[8];
    // The clamped form returns the characters stored without the terminator, while str_printf
    // returns the length the whole text would need: 3 against 5 for "hello" in four bytes.
    EXPECT_EQ(vmod::str_printf_clamped(buf, 4, "%s", "hello"), 3);
    EXPECT_STREQ(buf, "hel");
    EXPECT_EQ(vmod::str_printf(buf, 4, "%s", "hello"), 5);
    EXPECT_EQ(vmod::str_printf_clamped(buf, 8, "%d", 42), 2);
    // With no room at all the count is 0; size - 1 would wrap around here.
    EXPECT_EQ(vmod::str_printf_clamped(buf, 0, "%d", 42), 0);
    EXPECT_EQ(vmod::str_printf_clamped(buf, 3, "ab"), 2);
    // "ab" needs three bytes with its terminator, so size 3 still gives 2 and size 2 gives 1.
    EXPECT_EQ(vmod::str_printf_clamped(buf, 2, "ab"), 1);
    // No size is passed, so the caller must provide the room: "gt-3" takes five of the eight
    // bytes.
    EXPECT_EQ(vmod::str_printf_unbounded(buf, "%s-%d", "gt", 3), 4);
    EXPECT_STREQ(buf, "gt-3");
}

TEST(Printf, DecimalConverterAgreesOnEveryMagnitude)
{
    std::vector<u64> values;
    for (int k = 0; k < 64; k++) {
        u64 p = 1ull << k;
        // Around a power of two the bit length changes, so both neighbours are tried; k = 0
        // contributes 0, 1 and 2.
        values.insert(values.end(), {p - 1, p, p + 1});
    }
    u64 ten = 1;
    // The last term is the largest number with d + 1 digits: for d = 2 it is 900 + 99 = 999. For d
    // = 19 it exceeds 64 bits and wraps, which is defined for unsigned values and merely yields
    // one more test number.
    for (int d = 0; d < 20; d++, ten *= 10)
        values.insert(values.end(), {ten - 1, ten, ten + 1, ten * 9 + (ten - 1)});
    values.push_back(~0ull);
    // Pseudo-random values of every bit length.
    u64 x = 0x243f6a8885a308d3ull;
    for (int i = 0; i < 200000; i++) {
        // A linear congruential step modulo 2^64 from a fixed start, so a failing value comes up
        // again in the next run.
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // The remainder keeps the shift between 0 and 63, since shifting by 64 would be undefined.
        // Shifting is what brings in the short numbers, as unshifted values nearly always have 19
        // or 20 digits.
        values.push_back(x >> (x % 64));
    }
    for (u64 v : values) {
        ASSERT_EQ(fmt("%llu", v), std::to_string(v));
        // Values from 2^63 up become negative in the cast, so the same list also covers the signed
        // path. ASSERT stops at the first mismatch instead of reporting thousands.
        ASSERT_EQ(fmt("%lld", static_cast<long long>(v)), std::to_string(static_cast<long long>(v)));
    }
}

using PrintfWarnings = SimTest;

// Output stops at the unsupported directive: in "ab%kcd%d" neither "cd" nor the number after it
// appears, and the return value counts just the text before it.
TEST_F(PrintfWarnings, UnsupportedConversionWarnsOnceAndEndsTheOutput)
{
    // Through variables: the compiler's format check would reject them.
    const char* with_k = "ab%kcd%d";
    const char* with_j = "x%jd";
    const char* with_Z = "y%Zu";
    int n1 = 0, n2 = 0, n3 = 0;
    char b1[16], b2[16], b3[16];
    run([&] {
        // The order matters for the check of the board: the first call takes the single warning,
        // so the report must name %k.
        n1 = vmod::str_printf(b1, sizeof b1, with_k, 5);
        n2 = vmod::str_printf(b2, sizeof b2, with_j, 5);
        n3 = vmod::str_printf(b3, sizeof b3, with_Z, 5);
    });
    EXPECT_EQ(n1, 2);
    EXPECT_STREQ(b1, "ab");
    EXPECT_EQ(n2, 1);
    EXPECT_STREQ(b2, "x");
    EXPECT_EQ(n3, 1);
    EXPECT_STREQ(b3, "y");
    // The whole text is compared, which also shows that the later %j and %Z calls added nothing.
    EXPECT_EQ(machine().debug_board().text(),
              "------------[ cut here ]------------\n"
              "WARNING: at lib/vsprintf:2667\n"
              "Please remove unsupported %k in format string\n");
}

// Width is limited to 8388607 (2^23 - 1) and precision to 32767 (2^15 - 1). Returned lengths show
// the clamped values, and the board shows that width and precision warn independently, once
// apiece.
TEST_F(PrintfWarnings, WidthAndPrecisionArgumentsAreClampedWithOneWarningEach)
{
    std::vector<int> lengths;
    std::string board_after_edge;
    char buf[16];
    run([&] {
        // -8388608 still fits the field: clamped without a warning.
        lengths.push_back(vmod::str_printf(nullptr, 0, "%*d", -8388608, 1));
        // The board is copied between the calls, because the next one adds a warning and would
        // hide whether the edge value had caused one.
        board_after_edge = machine().debug_board().text();
        lengths.push_back(vmod::str_printf(nullptr, 0, "%*d", 9000000, 1));
        // This width is also out of range but stays silent, as the previous call used up the width
        // warning. It is the one call with a real buffer: 8388607 is returned while 15 characters
        // and a terminator are stored.
        lengths.push_back(vmod::str_printf(buf, sizeof buf, "%*d", -9000000, 1));
        lengths.push_back(vmod::str_printf(nullptr, 0, "%.*d", 40000, 1));
        lengths.push_back(vmod::str_printf(nullptr, 0, "%.*d", 50000, 1));
        // A negative precision ends up as 0, and a number still prints one digit at precision 0,
        // hence the length 1.
        lengths.push_back(vmod::str_printf(nullptr, 0, "%.*d", -40000, 1));
    });
    EXPECT_EQ(board_after_edge, "");
    EXPECT_EQ(lengths, (std::vector<int>{8388607, 8388607, 8388607, 32767, 32767, 1}));
    EXPECT_EQ(std::string(buf), "1" + std::string(14, ' '));  // left-justified, cut at the buffer
    const std::string& board = machine().debug_board().text();
    EXPECT_EQ(count_of(board, "WARNING: at"), 2u) << board;
    // The message quotes the argument as passed, before clamping, which also proves that it came
    // from the first oversized call.
    EXPECT_EQ(count_of(board, "WARNING: at lib/vsprintf:2699\nfield width 9000000 too large"), 1u) << board;
    EXPECT_EQ(count_of(board, "WARNING: at lib/vsprintf:2708\nprecision 40000 too large"), 1u) << board;
}

// 0x80000000 is one more than INT_MAX, and the second size is what 0 - 1 gives in size_t. The
// buffer really has four bytes, so "abc" and its terminator would wipe out the marks if either
// size were accepted.
TEST_F(PrintfWarnings, SizeAboveTheLimitWritesNothingAndWarnsOnce)
{
    char buf[4] = {'#', '#', '#', '#'};
    int n1 = -1, n2 = -1;
    run([&] {
        n1 = vmod::str_printf(buf, 0x80000000u, "abc");
        n2 = vmod::str_printf(buf, ~static_cast<size_t>(0), "abc");
    });
    EXPECT_EQ(n1, 0);
    EXPECT_EQ(n2, 0);
    EXPECT_EQ(std::string(buf, 4), "####");
    EXPECT_EQ(machine().debug_board().text(), "------------[ cut here ]------------\nWARNING: at lib/vsprintf:2749\n");
}

// The return value counts the values stored before the first directive that fails.
TEST(Scanf, ConvertsValuesUntilAStepFails)
{
    int i1 = 0, i2 = 0, n1 = -1, n2 = -1;
    char s[32] = {};
    EXPECT_EQ(vmod::str_scanf("12 abc", "%d %s", &i1, s), 2);
    EXPECT_EQ(i1, 12);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(vmod::str_scanf("x", "%d", &i1), 0);
    // The width ends the first number after three digits, and the second conversion goes on from
    // there without needing a space.
    EXPECT_EQ(vmod::str_scanf("12345", "%3d%d", &i1, &i2), 2);
    EXPECT_EQ(i1, 123);
    EXPECT_EQ(i2, 45);
    // %n stores the number of characters consumed so far: 3 after "ab " and 5 at the end.
    EXPECT_EQ(vmod::str_scanf("ab 12", "ab %n%d%n", &n1, &i1, &n2), 1);  // %n is no value
    EXPECT_EQ(n1, 3);
    EXPECT_EQ(n2, 5);
    EXPECT_EQ(i1, 12);

    short h = 0;
    char c = 0;
    // %c does not skip white space and takes the very character that stopped the number.
    EXPECT_EQ(vmod::str_scanf("-12x", "%hi%c", &h, &c), 2);
    EXPECT_EQ(h, -12);
    EXPECT_EQ(c, 'x');

    unsigned u = 0;
    // %i picks the base from the prefix, after any sign: "-010" is octal and gives -8, "0x10"
    // gives 16. %o reads "17" as 8 + 7 = 15, and %x accepts its own prefix.
    EXPECT_EQ(vmod::str_scanf("0x1f 17 -010 0x10", "%x %o %i %i", &u, &i1, &i2, &n1), 4);
    EXPECT_EQ(u, 31u);
    EXPECT_EQ(i1, 15);
    EXPECT_EQ(i2, -8);
    EXPECT_EQ(n1, 16);
    EXPECT_EQ(vmod::str_scanf("8", "%o", &i1), 0);   // the first digit must suit the base
    EXPECT_EQ(vmod::str_scanf("g", "%x", &u), 0);
    EXPECT_EQ(vmod::str_scanf("-5", "%1d", &i1), 0);  // no room for a digit after the '-'
    EXPECT_EQ(vmod::str_scanf("-5", "%2d", &i1), 1);
    EXPECT_EQ(i1, -5);
    EXPECT_EQ(vmod::str_scanf("   7", " %d", &i1), 1);
    EXPECT_EQ(i1, 7);
    // When the text runs out before the second number, the count reached so far is returned.
    EXPECT_EQ(vmod::str_scanf("1 ", "%d %d", &i1, &i2), 1);
    EXPECT_EQ(vmod::str_scanf("b1", "a%d", &i1), 0);
    EXPECT_EQ(vmod::str_scanf("5%", "%d%%", &i1), 1);
    // The starred conversion consumes the 1 but neither stores nor counts it, so the single
    // argument receives the 2.
    EXPECT_EQ(vmod::str_scanf("1 2", "%*d %d", &i1), 1);
    EXPECT_EQ(i1, 2);
}

TEST(Scanf, QualifiersStoreByWidth)
{
    unsigned char hh = 0;
    signed char shh = 0;
    long l = 0;
    unsigned long ul = 0;
    long long ll = 0;
    unsigned long long ull = 0;
    size_t z = 0;
    // The targets differ in size, and the store must match the qualifier or it would spill over
    // into a neighbour. 300 does not fit a byte and keeps its low eight bits, 300 - 256 = 44.
    EXPECT_EQ(vmod::str_scanf("300 -3 -7 7 -9223372036854775808 18446744073709551615 99",
                              "%hhu %hhd %ld %lu %lld %llu %zu", &hh, &shh, &l, &ul, &ll, &ull, &z),
              7);
    EXPECT_EQ(hh, 44);
    EXPECT_EQ(shh, -3);
    EXPECT_EQ(l, -7);
    EXPECT_EQ(ul, 7ul);
    EXPECT_EQ(ll, LLONG_MIN);
    EXPECT_EQ(ull, ~0ull);
    EXPECT_EQ(z, 99u);
}

TEST(Scanf, CharactersStringsAndSets)
{
    // The marks make untouched bytes visible: two characters are copied, two marks stay, and the
    // short read still counts as one value.
    char c3[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(vmod::str_scanf("ab", "%3c", c3), 1);  // stops at the end, no terminator
    EXPECT_EQ(std::string(c3, 4), "ab##");
    char s[16];
    // Unlike %3c above, %2s adds a terminator, so its buffer needs one byte more than the width.
    EXPECT_EQ(vmod::str_scanf("abcd", "%2s", s), 1);
    EXPECT_STREQ(s, "ab");
    // Six characters belong to the set, but the width ends the match at five.
    EXPECT_EQ(vmod::str_scanf("abcabcx", "%5[abc]", s), 1);
    EXPECT_STREQ(s, "abcab");
    EXPECT_EQ(vmod::str_scanf("xy,z", "%5[^,]", s), 1);
    EXPECT_STREQ(s, "xy");
    EXPECT_EQ(vmod::str_scanf("abc", "%10[^,]", s), 1);  // the terminator is in no negated set
    EXPECT_STREQ(s, "abc");
    int i = 0;
    EXPECT_EQ(vmod::str_scanf("1 a", "%d %5[b]", &i, s), 1);  // no member at the text: fails

    // Through variables: the compiler's format check would reject them.
    const char* no_width = "%[abc]";
    const char* empty_set = "%5[]";
    const char* unclosed = "%5[ab";
    const char* skipped_set = "%*[a] %d";
    const char* zero_width = "%0d";
    // The first conversion succeeds before the unknown letter is reached, so this format returns 1
    // where the five above return 0.
    const char* unknown = "%d %q";
    EXPECT_EQ(vmod::str_scanf("abc", no_width, s), 0);
    EXPECT_EQ(vmod::str_scanf("]", empty_set, s), 0);
    EXPECT_EQ(vmod::str_scanf("ab", unclosed, s), 0);
    EXPECT_EQ(vmod::str_scanf("a 5", skipped_set, &i), 0);
    EXPECT_EQ(vmod::str_scanf("5", zero_width, &i), 0);
    EXPECT_EQ(vmod::str_scanf("5 6", unknown, &i, &i), 1);
}

// Each row gives the value and the number of characters consumed. Base 0 takes the base from the
// prefix. With no digit at all, as in "abc", the end stays at the start, which tells that case
// from a real 0. Too large numbers are cut to the type: 4294967297 is 2^32 + 1 and leaves 1, and
// 2^64 + 1 leaves 1 in the same way.
TEST(SimpleParse, StopsAtTheFirstNonDigit)
{
    struct {
        const char* text;
        unsigned base;
        long long value;
        size_t end;
        char kind;  // l: long, u: ulong, L: long long, U: unsigned long long
    } cases[] = {
        {"-0x1f", 0, -31, 5, 'l'},
        {"abc", 10, 0, 0, 'l'},
        {"0x", 0, 0, 1, 'U'},   // octal 0, then an x
        {"0x1G", 16, 1, 3, 'U'},
        {"0x1f", 16, 31, 4, 'u'},
        {"1f", 16, 31, 2, 'u'},
        {"017", 0, 15, 3, 'u'},
        {"42abc", 10, 42, 2, 'L'},
        {"4294967297", 10, 1, 10, 'u'},              // long is 32 bits
        {"2147483648", 10, INT_MIN, 10, 'l'},
        {"-9223372036854775808", 10, LLONG_MIN, 20, 'L'},
        {"18446744073709551617", 10, 1, 20, 'U'},    // wraps
    };
    for (auto& c : cases) {
        char* end = nullptr;
        long long got = 0;
        switch (c.kind) {
        case 'l': got = vmod::simple_parse_long(c.text, &end, c.base); break;
        // The results are widened to long long so that one column serves the four parsers.
        case 'u': got = static_cast<long long>(vmod::simple_parse_ulong(c.text, &end, c.base)); break;
        case 'L': got = vmod::simple_parse_longlong(c.text, &end, c.base); break;
        default: got = static_cast<long long>(vmod::simple_parse_ulonglong(c.text, &end, c.base)); break;
        }
        EXPECT_EQ(got, c.value) << c.text;
        EXPECT_EQ(end - c.text, static_cast<ptrdiff_t>(c.end)) << c.text;
    }
    char* end = nullptr;
    // The text has a name because the end pointer is compared with it; two equal literals need not
    // share an address.
    const char* text = "0x1f";
    // The limit of two characters cuts the field right after "0x". The prefix counts as consumed
    // and the value is 0, unlike the unlimited "0x" in the table, which ends after the '0'.
    EXPECT_EQ(vmod::simple_parse_ull_limited(text, 2, &end, 0), 0u);  // the field ends in the prefix
    EXPECT_EQ(end, text + 2);
    // A null end pointer is allowed when the caller does not need the position.
    EXPECT_EQ(vmod::simple_parse_ull_limited("12345", 3, nullptr, 10), 123u);
}

// The result is the number of characters written, or 0 when the digits or the width exceed the
// size. No terminator is stored, so the 20 digits of the largest value fit a size of exactly 20.
TEST(NumToText, RightAlignsOrRefuses)
{
    struct {
        u64 value;
        int size;
        int width;
        int result;
        const char* text;
    } cases[] = {
        {42, 8, 5, 5, "   42"},
        {42, 8, 0, 2, "42"},
        {0, 8, 0, 1, "0"},
        {12345, 4, 0, 0, ""},  // digits do not fit
        {1, 4, 5, 0, ""},      // width does not fit
        {~0ull, 20, 20, 20, "18446744073709551615"},
    };
    for (auto& c : cases) {
        char buf[32];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(vmod::num_to_text_aligned(buf, c.size, c.value, c.width), c.result) << c.value;
        EXPECT_EQ(std::string(buf, static_cast<size_t>(c.result)), c.text);
        // After a refusal the result is 0, so this looks at the first byte and shows that it was
        // left alone.
        EXPECT_EQ(buf[c.result], '#');  // no terminator
    }
}
