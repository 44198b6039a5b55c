// Formatted printing, scanning and parsing where the 32-bit ABI shows: long,
// size_t, ptrdiff_t and pointers are 32 bits, 64-bit arguments take two
// words.
#include "host_stubs.h"

#include "tests/lib/print_helpers.h"

#include <vantu/errno.h>
#include <vantu/inet.h>
#include <vantu/kstrtox.h>
#include <vantu/sprintf.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

using namespace vmod;

// Compares printed, scanned and parsed text with literal expectations at the edges of the 32-bit
// types. Most printing tests are tables of format_case rows, each holding the wanted text, the
// text produced and the call, which is shown when a row fails. The pointer hash test changes a
// process-wide flag and the size limit test reads a shared message board, so those two set up
// their own starting state.
TEST(Format32, ArgumentsFollowTheThirtyTwoBitTypes)
{
    format_case cases[] = {
        CASE("4294967295", "%zu", static_cast<size_t>(-1)),
        CASE("-1", "%zd", static_cast<ptrdiff_t>(-1)),
        CASE("ffffffff", "%zx", static_cast<size_t>(-1)),
        CASE("-2147483648", "%ld", LONG_MIN),
        CASE("2147483647", "%li", LONG_MAX),
        CASE("4294967295", "%lu", ULONG_MAX),
        CASE("ffffffff", "%lx", -1L),
        CASE("-2147483648", "%td", PTRDIFF_MIN),
        // The pointer difference is signed for every conversion, and
        // sign-extended to 64 bits.
        CASE("18446744073709551615", "%tu", static_cast<ptrdiff_t>(-1)),
        CASE("ffffffffffffffff", "%tx", static_cast<ptrdiff_t>(-1)),
        CASE("7fffffff", "%tx", PTRDIFF_MAX),
        CASE("-9223372036854775808", "%lld", LLONG_MIN),
        CASE("9223372036854775807", "%lld", LLONG_MAX),
        CASE("18446744073709551615", "%llu", ULLONG_MAX),
        // The words after a 64-bit argument still line up.
        CASE("-1 7 123456789abcdef0 x 4294967295", "%lld %d %llx %s %lu", -1LL, 7, 0x123456789abcdef0ULL, "x",
             ULONG_MAX),
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.call;
}

TEST(Format32, PointersPrintTheirAddress)
{
    // %pa takes the address of a variable that holds the physical address, not the value itself,
    // so the value needs a place in memory.
    u32 phys = 0xfee00000;
    format_case cases[] = {
        CASE("80001234", "%px", addr(0x80001234)),
        CASE("ffffffff", "%px", addr(0xffffffff)),
        CASE("00000000", "%p", static_cast<void*>(nullptr)),
        CASE("fffffff4", "%p", ERR_PTR(-ENOMEM)),
        CASE("0x80001234", "%pS", addr(0x80001234)),
        CASE("-ENOMEM", "%pe", ERR_PTR(-ENOMEM)),
        CASE("-1234", "%pe", ERR_PTR(-1234)),
        CASE("0xfee00000", "%pa", &phys),
        CASE("(efault)", "%pa", addr(0xfffff001)),  // the first of the top 4095 addresses
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.call;
}

TEST(Format32, BitmapsPrintTheirThirtyTwoBitWords)
{
    // Forty bits take the whole first word and the low 8 bits of the second. The hexadecimal form
    // prints the highest word first, with two digits for its 8 bits; in the list form 0xab, bits
    // 0, 1, 3, 5 and 7, appears as 32-33,35,37,39.
    u32 words[2] = {0x12345678, 0xab};
    EXPECT_EQ(fmt("%*pb", 40, words), "ab,12345678");
    EXPECT_EQ(fmt("%*pbl", 40, words), "3-6,9-10,12,14,18,20-21,25,28,32-33,35,37,39");
}

TEST(Format32, PlainPointersHashOnceTheKeyIsSet)
{
    // Starts from the state without a key, where a placeholder is printed in place of the address.
    ptr_key_not_ready = 1;
    EXPECT_EQ(fmt("%p", addr(0x80001234)), "(ptrval)");
    EXPECT_EQ(ptr_key_setup(), 0);
    std::string h = fmt("%p", addr(0x80001234));
    EXPECT_EQ(h.size(), 8u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    // The hash has to be stable for one address and differ for another four bytes on, or printed
    // pointers could not be told apart or matched.
    EXPECT_EQ(fmt("%p", addr(0x80001234)), h);
    EXPECT_NE(fmt("%p", addr(0x80001238)), h);
    // Puts the flag back so that hashing does not stay on for tests that run later in the process.
    ptr_key_not_ready = 1;
}

TEST(Format32, DecimalConverterAgreesWithTheCLibrary)
{
    u64 x = 0x13198a2e03707344ull;
    for (int i = 0; i < 100000; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // Shifting by 0 to 63 bits spreads the values over all lengths; a shift of 60 leaves at
        // most 15, one of 0 can give twenty digits. The fixed seed makes a failure repeat.
        u64 v = x >> (x % 64);
        char want[32];
        std::snprintf(want, sizeof want, "%llu", v);
        // ASSERT stops at the first mismatch, where EXPECT could print up to 100,000 of them.
        ASSERT_EQ(fmt("%llu", v), want);
    }
}

TEST(Format32, SizeAboveTheLimitWarnsOnce)
{
    // Filled with marks and not terminated, so any byte written shows, and the comparison below
    // has to give the length.
    char buf[4] = {'#', '#', '#', '#'};
    abi32_board().clear();
    // One above INT_MAX, 2147483647. Both oversized calls return 0, but the board holds a single
    // warning, so the second was silent.
    EXPECT_EQ(str_printf(buf, 0x80000000u, "abc"), 0);
    EXPECT_EQ(str_printf(buf, SIZE_MAX, "abc"), 0);
    EXPECT_EQ(std::string(buf, 4), "####");
    EXPECT_EQ(abi32_board(), "------------[ cut here ]------------\nWARNING: at lib/vsprintf:2749\n");
}

TEST(Scan32, LongAndSizeStoreThirtyTwoBits)
{
    long l = 0;
    unsigned long ul = 0;
    size_t z = 0;
    EXPECT_EQ(str_scanf("-2147483648 4294967296 4294967295", "%ld %lu %zu", &l, &ul, &z), 3);
    EXPECT_EQ(l, LONG_MIN);
    EXPECT_EQ(ul, 0ul);  // wraps in 32 bits
    EXPECT_EQ(z, 4294967295u);
}

TEST(Parse32, LongConvertersWorkInThirtyTwoBits)
{
    // The simple parsers wrap: 4294967297 is 2^32 + 1 and gives 1, and 2^31 becomes LONG_MIN. The
    // text_to converters below refuse such values with -ERANGE instead.
    EXPECT_EQ(simple_parse_ulong("4294967297", nullptr, 10), 1ul);
    EXPECT_EQ(simple_parse_long("2147483648", nullptr, 10), LONG_MIN);
    EXPECT_EQ(simple_parse_long("-1", nullptr, 10), -1L);
    EXPECT_EQ(simple_parse_longlong("-9223372036854775808", nullptr, 10), LLONG_MIN);

    unsigned long ul = 0;
    long l = 0;
    EXPECT_EQ(text_to_ulong("4294967295", 10, &ul), 0);
    EXPECT_EQ(ul, ULONG_MAX);
    EXPECT_EQ(text_to_ulong("4294967296", 10, &ul), -ERANGE);
    EXPECT_EQ(text_to_long("-2147483648", 10, &l), 0);
    EXPECT_EQ(l, LONG_MIN);
    EXPECT_EQ(text_to_long("2147483648", 10, &l), -ERANGE);
    u64 big = 0;
    // Base 0 takes the base from the prefix, here hexadecimal.
    EXPECT_EQ(text_to_u64("0xffffffffffffffff", 0, &big), 0);
    EXPECT_EQ(big, ULLONG_MAX);
    EXPECT_EQ(text_to_u64("18446744073709551616", 10, &big), -ERANGE);
}

TEST(Format32, StructuredExtensionsReadTheirRecordsAtThirtyTwoBits)
{
    const s64 seconds = 1234567890;
    const u64 features = 0x123456789abcdef0ull;
    const u32 fourcc = 0x3231564e;
    const u8 uuid[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const u8 bytes[3] = {'a', 10, 1};
    // Ports and the flow label are stored in network byte order, so they look swapped on a
    // little-endian processor: 0x901f is 0x1f90, port 8080; below, 0xbb01 is 0x01bb, port 443, and
    // 0x39300000 is 0x3039, flow label 12345.
    sock_addr_in sin = {addr_family_inet, 0x901f, {10, 0, 0, 7}, {}};
    sock_addr_in6 sin6 = {addr_family_inet6, 0xbb01, 0x39300000, {}, 3};
    sin6.addr[15] = 1;
    format_case cases[] = {
        CASE("2009-02-13T23:31:30", "%ptT", &seconds),
        CASE("0x123456789abcdef0", "%pNF", &features),
        CASE("NV12 little-endian (0x3231564e)", "%p4cc", &fourcc),
        CASE("00010203-0405-0607-0809-0a0b0c0d0e0f", "%pUb", uuid),
        CASE("03020100-0504-0706-0809-0a0b0c0d0e0f", "%pUl", uuid),
        CASE("a\\n\\001", "%*pE", 3, bytes),
        CASE("10.0.0.7:8080", "%pISp", &sin),
        CASE("[::1]:443/12345%3", "%pISpcfs", &sin6),
        CASE("00:01:02:03:04:05", "%pM", uuid),
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.call;
}
