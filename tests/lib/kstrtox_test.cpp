// Integer parsing: base detection, the strict converters and their
// caller-memory twins.
#include <vantu/errno.h>
#include <vantu/kstrtox.h>

#include "support/sim_test.h"
#include "support/user_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace vmod;

namespace {

// No row expects this number from a conversion, so finding it afterwards shows that a refused text
// stored nothing.
constexpr u64 untouched = 0x5a5a5a5a5a5a5a5aull;

struct u64_case {
    const char* text;
    unsigned base;
    int result;
    u64 value;  // untouched unless result is 0
};

// The signed counterpart: value is the parsed number when result is 0, otherwise the marker that
// the test put in beforehand.
struct s64_case {
    const char* text;
    unsigned base;
    int result;
    s64 value;
};

}  // namespace

TEST(TextToU64, StrictWholeTextConversion)
{
    // Base 0 takes the base from the prefix: "017" is read as octal, 1 * 8 + 7 = 15, while "08"
    // fails because 8 is no octal digit. One trailing newline is accepted, a second one or a space
    // is not. The long rows sit on both sides of 2^64 in bases 10, 16 and 8: 2^64 - 1 converts,
    // 2^64 gives -ERANGE.
    const u64_case cases[] = {
        {"0x1f", 0, 0, 31},
        {"0X1F", 0, 0, 31},
        {"017", 0, 0, 15},
        {"0", 0, 0, 0},
        {"0x", 0, -EINVAL, untouched},  // an octal 0 followed by an x
        {"08", 0, -EINVAL, untouched},
        {"0X10", 16, 0, 16},
        {"10", 16, 0, 16},
        {"0x", 16, -EINVAL, untouched},  // prefix skipped, no digits
        {"ff", 10, -EINVAL, untouched},
        {"10\n", 10, 0, 10},
        {"10\n\n", 10, -EINVAL, untouched},
        {" 10", 10, -EINVAL, untouched},
        {"10 ", 10, -EINVAL, untouched},
        {"", 10, -EINVAL, untouched},
        {"\n", 10, -EINVAL, untouched},
        {"+7", 10, 0, 7},
        {"++7", 10, -EINVAL, untouched},
        {"-7", 10, -EINVAL, untouched},
        {"777", 8, 0, 511},
        {"101", 2, 0, 5},
        {"18446744073709551615", 10, 0, ~0ull},
        {"18446744073709551616", 10, -ERANGE, untouched},
        {"99999999999999999999999", 10, -ERANGE, untouched},
        {"0xffffffffffffffff", 0, 0, ~0ull},
        {"0x10000000000000000", 0, -ERANGE, untouched},
        {"1777777777777777777777", 8, 0, ~0ull},
        {"2000000000000000000000", 8, -ERANGE, untouched},
    };
    for (auto& c : cases) {
        // Set anew for each row, so a value stored by an earlier success cannot pass for the
        // marker of a later failure.
        u64 v = untouched;
        EXPECT_EQ(text_to_u64(c.text, c.base, &v), c.result) << '"' << c.text << "\" base " << c.base;
        EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
}

TEST(TextToS64, SignsAndTheEdgesOfTheRange)
{
    const s64 keep = 0x5a5a5a5a;
    // The range is lopsided: a magnitude of 2^63 fits with a minus and gives -ERANGE without one.
    // The row of -2^64 has a magnitude that does not even fit in a u64, and it must still report
    // -ERANGE instead of wrapping to 0. After the minus no further sign is accepted, so "-+5" is
    // malformed rather than out of range.
    const s64_case cases[] = {
        {"-9223372036854775808", 10, 0, static_cast<s64>(0x8000000000000000ull)},
        {"9223372036854775807", 10, 0, 0x7fffffffffffffffll},
        {"9223372036854775808", 10, -ERANGE, keep},
        {"-9223372036854775809", 10, -ERANGE, keep},
        {"-18446744073709551616", 10, -ERANGE, keep},
        {"-0", 10, 0, 0},
        {"-+5", 10, -EINVAL, keep},
        {"--5", 10, -EINVAL, keep},
        {"+5", 10, 0, 5},
        {"-0x10", 0, 0, -16},
        {"-", 10, -EINVAL, keep},
    };
    for (auto& c : cases) {
        s64 v = keep;
        EXPECT_EQ(text_to_s64(c.text, c.base, &v), c.result) << '"' << c.text << '"';
        EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
}

TEST(TextToNarrow, RangeChecksLeaveTheResultUntouched)
{
    // Each number column is the expected return of one converter. The unsigned ones refuse a minus
    // with -EINVAL whatever the magnitude, so "-129" is -EINVAL for u8 but -ERANGE for s8. The
    // rows go in pairs around the limits, such as 255 and 256 for u8.
    struct {
        const char* text;
        int u32_r, s32_r, u16_r, s16_r, u8_r, s8_r;
    } cases[] = {
        // text           u32      s32      u16      s16      u8       s8
        {"127", 0, 0, 0, 0, 0, 0},
        {"128", 0, 0, 0, 0, 0, -ERANGE},
        {"-128", -EINVAL, 0, -EINVAL, 0, -EINVAL, 0},
        {"-129", -EINVAL, 0, -EINVAL, 0, -EINVAL, -ERANGE},
        {"255", 0, 0, 0, 0, 0, -ERANGE},
        {"256", 0, 0, 0, 0, -ERANGE, -ERANGE},
        {"32767", 0, 0, 0, 0, -ERANGE, -ERANGE},
        {"32768", 0, 0, 0, -ERANGE, -ERANGE, -ERANGE},
        {"-32768", -EINVAL, 0, -EINVAL, 0, -EINVAL, -ERANGE},
        {"65535", 0, 0, 0, -ERANGE, -ERANGE, -ERANGE},
        {"65536", 0, 0, -ERANGE, -ERANGE, -ERANGE, -ERANGE},
        {"2147483647", 0, 0, -ERANGE, -ERANGE, -ERANGE, -ERANGE},
        {"2147483648", 0, -ERANGE, -ERANGE, -ERANGE, -ERANGE, -ERANGE},
        {"-2147483648", -EINVAL, 0, -EINVAL, -ERANGE, -EINVAL, -ERANGE},
        {"-2147483649", -EINVAL, -ERANGE, -EINVAL, -ERANGE, -EINVAL, -ERANGE},
        {"4294967295", 0, -ERANGE, -ERANGE, -ERANGE, -ERANGE, -ERANGE},
        {"4294967296", -ERANGE, -ERANGE, -ERANGE, -ERANGE, -ERANGE, -ERANGE},
        {"x", -EINVAL, -EINVAL, -EINVAL, -EINVAL, -EINVAL, -EINVAL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A separate parser supplies the expected number, and long long is wide enough for every
        // numeric row. For "x" it yields 0, which is not used because every converter refuses that
        // row.
        long long n = std::strtoll(c.text, nullptr, 10);
        // All results start at 7, a number that no row spells, so a store on failure would be
        // seen.
        u32 a = 7;
        s32 b = 7;
        u16 d = 7;
        s16 e = 7;
        u8 f = 7;
        s8 g = 7;
        unsigned long ul = 7;
        long l = 7;
        EXPECT_EQ(text_to_u32(c.text, 10, &a), c.u32_r);
        // The unsigned long converter is held to the u32 column and the long one to the s32
        // column, so both have 32-bit limits here: "4294967296" is -ERANGE for each.
        EXPECT_EQ(text_to_ulong(c.text, 10, &ul), c.u32_r);
        EXPECT_EQ(text_to_s32(c.text, 10, &b), c.s32_r);
        EXPECT_EQ(text_to_long(c.text, 10, &l), c.s32_r);
        EXPECT_EQ(text_to_u16(c.text, 10, &d), c.u16_r);
        EXPECT_EQ(text_to_s16(c.text, 10, &e), c.s16_r);
        EXPECT_EQ(text_to_u8(c.text, 10, &f), c.u8_r);
        EXPECT_EQ(text_to_s8(c.text, 10, &g), c.s8_r);
        // A refused text must leave the 7, an accepted one gives the parsed number. For "255" a, d
        // and f become 255 and g stays 7, because s8 ends at 127.
        EXPECT_EQ(a, c.u32_r ? 7u : static_cast<u32>(n));
        EXPECT_EQ(ul, c.u32_r ? 7ul : static_cast<unsigned long>(n));
        EXPECT_EQ(b, c.s32_r ? 7 : static_cast<s32>(n));
        EXPECT_EQ(l, c.s32_r ? 7l : static_cast<long>(n));
        EXPECT_EQ(d, c.u16_r ? 7 : static_cast<u16>(n));
        EXPECT_EQ(e, c.s16_r ? 7 : static_cast<s16>(n));
        EXPECT_EQ(f, c.u8_r ? 7 : static_cast<u8>(n));
        EXPECT_EQ(g, c.s8_r ? 7 : static_cast<s8>(n));
    }
}

TEST(TextToBool, FirstCharactersDecide)
{
    // One character settles y, n, 1 and 0 in the cases shown, but o needs the second one: n means
    // true, f means false, and "o" or "ox" is refused. Case makes no difference.
    struct {
        const char* text;
        int result;
        bool value;
    } cases[] = {
        {"yes", 0, true},  {"Y", 0, true},    {"1", 0, true},     {"on", 0, true},  {"ON", 0, true},
        {"Off", 0, false}, {"no", 0, false},  {"0", 0, false},    {"N", 0, false},  {"oF", 0, false},
        {"t", -EINVAL, false}, {"o", -EINVAL, false}, {"ox", -EINVAL, false}, {"", -EINVAL, false},
        {"1garbage", 0, true},  // nothing after the deciding characters counts
    };
    for (auto& c : cases) {
        // Starts as the opposite of the expected value, so a success that stores nothing fails the
        // check below. On an error the same start value must survive.
        bool v = !c.value;
        bool before = v;
        EXPECT_EQ(text_to_bool(c.text, &v), c.result) << c.text;
        EXPECT_EQ(v, c.result ? before : c.value) << c.text;
    }
    bool v = true;
    EXPECT_EQ(text_to_bool(nullptr, &v), -EINVAL);
}

TEST(ParseIntDigits, CountsDigitsAndFlagsOverflow)
{
    u64 v;
    // Parsing stops at the first character that is no digit in the base, and the return value
    // counts the digits consumed. In base 10 that is the a, after 2 digits; in base 16 the a and b
    // count as well and the g ends it after 4.
    EXPECT_EQ(parse_int_digits("12ab", 10, &v), 2u);
    EXPECT_EQ(v, 12u);
    EXPECT_EQ(parse_int_digits("12abg", 16, &v), 4u);
    EXPECT_EQ(v, 0x12abu);
    // The last argument caps the digits taken, so 123 is the result although more digits follow.
    EXPECT_EQ(parse_int_digits_limited("123456", 10, &v, 3), 3u);
    EXPECT_EQ(v, 123u);
    EXPECT_EQ(parse_int_digits("", 10, &v), 0u);
    // 2^64 in decimal wraps to 0 and is flagged.
    EXPECT_EQ(parse_int_digits("18446744073709551616", 10, &v), 20u | parse_int_overflow);
    // The overflow flag is or-ed into the digit count, so a caller must test for it before using
    // the count or trusting the value: 0 alone looks like a valid result.
    EXPECT_EQ(v, 0u);

    // With base 0 the prefix counts as hexadecimal only if a hex digit follows the x. In "0x1g"
    // the 1 does, so the pointer moves past two characters and base becomes 16.
    unsigned base = 0;
    const char* s = "0x1g";
    EXPECT_EQ(parse_int_radix_prefix(s, &base), s + 2);
    EXPECT_EQ(base, 16u);
    base = 0;
    // The g is no hex digit, so the leading 0 means octal and the pointer stays on it, leaving
    // that 0 to be parsed as a digit.
    s = "0xg";
    EXPECT_EQ(parse_int_radix_prefix(s, &base), s);
    EXPECT_EQ(base, 8u);
    base = 16;
    EXPECT_EQ(parse_int_radix_prefix(s, &base), s + 2);  // skipped even without a digit
    base = 10;
    EXPECT_EQ(parse_int_radix_prefix(s, &base), s);
}

using UserText = SimTest;

namespace {

// The bytes of text (no terminator added) in the running program's memory,
// ending just before a page it has not mapped.
const char* caller_text(sim::machine& m, const std::string& text)
{
    // The text is pushed against the end of the page, so reading one byte too many runs into
    // unmapped memory instead of passing unnoticed. It must not be longer than a page, or its
    // start would fall before the buffer.
    u8* page = user_buffer(m, host_page_size);
    char* at = reinterpret_cast<char*>(page + host_page_size - text.size());
    std::memcpy(at, text.data(), text.size());
    return at;
}

}  // namespace

TEST_F(UserText, CopiesAtMostTheWidthLimitThenConverts)
{
    run([&] {
        // Not terminated: only count bytes may be read.
        const char* text = caller_text(machine(), "42\n9");
        u32 v32 = 0;
        // Three bytes cover the digits and one trailing newline, which the converter accepts. A
        // count of 4 adds the 9 behind the newline, and the same text is malformed.
        EXPECT_EQ(user_text_to_u32(text, 3, 10, &v32), 0);
        EXPECT_EQ(v32, 42u);
        EXPECT_EQ(user_text_to_u32(text, 4, 10, &v32), -EINVAL);
        s32 s = 0;
        EXPECT_EQ(user_text_to_s32(caller_text(machine(), "-17"), 3, 0, &s), 0);
        EXPECT_EQ(s, -17);

        // The 8-bit twins take 10 bytes: the rest is cut off before converting.
        u8 v8 = 0;
        // The first ten bytes are eight zeros and "12". Converting all 13 would give 12345, which
        // is out of range for a u8.
        EXPECT_EQ(user_text_to_u8(caller_text(machine(), "0000000012345"), 13, 10, &v8), 0);
        EXPECT_EQ(v8, 12u);
        s8 vs8 = 0;
        // Exactly ten bytes with the sign included, so the last digit just survives the cut.
        EXPECT_EQ(user_text_to_s8(caller_text(machine(), "-000000001"), 10, 10, &vs8), 0);
        EXPECT_EQ(vs8, -1);
        u16 v16 = 0;
        // All 23 bytes would spell 65536, one too many for a u16, so the success itself shows that
        // the tail was dropped.
        EXPECT_EQ(user_text_to_u16(caller_text(machine(), "00000000000000000065536"), 23, 10, &v16), 0);  // 18 zeros kept
        EXPECT_EQ(v16, 0u);
        s16 vs16 = 0;
        EXPECT_EQ(user_text_to_s16(caller_text(machine(), "-32768"), 6, 10, &vs16), 0);
        EXPECT_EQ(vs16, -32768);

        std::string long_zeros(70, '0');
        long_zeros += "5";
        // Starts at 1 so that the 0 expected below must have been stored by the call.
        u64 v64 = 1;
        EXPECT_EQ(user_text_to_u64(caller_text(machine(), long_zeros), long_zeros.size(), 10, &v64), 0);
        EXPECT_EQ(v64, 0u);  // the 5 lies beyond 66 bytes
        s64 vs64 = 0;
        EXPECT_EQ(user_text_to_s64(caller_text(machine(), "-9223372036854775808"), 20, 10, &vs64), 0);
        EXPECT_EQ(vs64, static_cast<s64>(0x8000000000000000ull));
        unsigned long ul = 0;
        EXPECT_EQ(user_text_to_ulong(caller_text(machine(), "4294967295"), 10, 10, &ul), 0);
        EXPECT_EQ(ul, 4294967295ul);
        long l = 0;
        // This is 2^31, one above the largest value the long converter accepts, whereas the
        // unsigned twin above takes everything up to 2^32 - 1.
        EXPECT_EQ(user_text_to_long(caller_text(machine(), "2147483648"), 10, 10, &l), -ERANGE);

        // The yes/no twin looks at the first 3 bytes only.
        bool b = false;
        EXPECT_EQ(user_text_to_bool(caller_text(machine(), "on and on."), 10, &b), 0);
        EXPECT_TRUE(b);
        // A count of 0 leaves an empty text, which the converter refuses as malformed; it is not a
        // memory error.
        EXPECT_EQ(user_text_to_bool(caller_text(machine(), "x"), 0, &b), -EINVAL);
    });
}

TEST_F(UserText, TextTheCallerCannotHandOverIsRefusedAndNothingIsStored)
{
    run([&] {
        // Just two bytes are mapped here, so a count of 3 reaches into the next page.
        const char* end = caller_text(machine(), "12");
        u32 v = 7;
        bool b = true;
        // Within the cut the whole piece must be the caller's; beyond the
        // cut nothing is read. The unmapped bytes are refused by the
        // simulated host's mapping check.
        EXPECT_EQ(user_text_to_u32(end, 3, 10, &v), -EFAULT) << "the third byte is not mapped";
        EXPECT_EQ(user_text_to_bool(end, 3, &b), -EFAULT);
        EXPECT_EQ(user_text_to_u32(nullptr, 2, 10, &v), -EFAULT);
        EXPECT_EQ(user_text_to_u32("12", 2, 10, &v), -EFAULT) << "module memory is not the caller's";
        // Checked after all the refused calls: neither result variable may have changed from its
        // start value.
        EXPECT_EQ(v, 7u);
        EXPECT_TRUE(b);
        u8 v8 = 0;
        const char* nine = caller_text(machine(), "123456789");
        // The cut for 8-bit results is ten bytes and nine are mapped. Counts of 10 and 11 both
        // need the tenth byte and fail to copy. A count of 9 is copied whole, so the error then
        // comes from the converter, as 123456789 does not fit in a u8.
        EXPECT_EQ(user_text_to_u8(nine, 10, 10, &v8), -EFAULT) << "the tenth byte is not mapped";
        EXPECT_EQ(user_text_to_u8(nine, 11, 10, &v8), -EFAULT) << "the cut keeps ten";
        EXPECT_EQ(user_text_to_u8(nine, 9, 10, &v8), -ERANGE);
    });
}
