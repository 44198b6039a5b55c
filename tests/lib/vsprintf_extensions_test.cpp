// The structured pointer extensions: escaped bytes, four-character codes,
// hardware and network addresses, UUIDs, dates, flag words, names, and the
// texts of the forms this system has nothing to print for.
#include "print_helpers.h"
#include "support/sim_test.h"

#include <vantu/dcache.h>
#include <vantu/inet.h>
#include <vantu/sprintf.h>

#include <gtest/gtest.h>

#include <string>

using namespace vmod;

namespace {

// Formats values through the pointer extensions and compares the complete text. Each table is
// built with CASE from a wanted text, a format and its arguments, and a loop then checks got
// against want and names the call on failure. Beside normal output the tables cover the texts
// printed for unknown letters, null pointers and unusable addresses; none supplies the null with a
// pointer type. Names of entries are printed inside a run of the SimTest machine.
const void* none() { return nullptr; }

}  // namespace

TEST(PointerExtensions, EscapedBytes)
{
    // The cases pick bytes by index: 3 is the zero, 4 is 200, 5 the quote, 6 the escape character
    // and 7 the space.
    const u8 bytes[] = {'a', 10, 1, 0, 200, '"', 27, ' '};
    // The width is the number of input bytes, not of output columns. The letters after E choose
    // which kinds of escape are used: 200 is 3 * 64 + 1 * 8, so o prints it as \310.
    format_case cases[] = {
        CASE("a\\n\\001", "%*pE", 3, bytes),  // any class, printable bytes pass
        CASE("a", "%pE", bytes),              // no width: one byte
        CASE("", "%*pE", 0, bytes),
        CASE("\\0", "%*pEn", 1, bytes + 3),
        CASE("\\x00", "%*pEh", 1, bytes + 3),
        CASE("\\310", "%*pEo", 1, bytes + 4),
        CASE("\xc8", "%*pE", 1, bytes + 4),   // printable under the default
        CASE("\\\"\\e", "%*pEc", 2, bytes + 5),
        CASE("\\n", "%*pEs", 1, bytes + 1),
        CASE("\\141\\012", "%*pEo", 2, bytes),
        CASE("\\141\\n\\001\\0\\310\\\"\\e\\040", "%*pEa", 8, bytes),  // octal for the rest
        CASE("a\\n\\001\\0\xc8\"\\e ", "%*pEap", 8, bytes),                // printable bytes pass
        CASE("(null)", "%*pE", 3, none()),
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.call;

    // Cut at the buffer's end, the length still counts everything.
    char small[4];
    // The full text has 1 + 2 + 4 = 7 characters. Four bytes hold three of them and the
    // terminator, which cuts the text inside the second escape's surroundings but not inside an
    // escape.
    EXPECT_EQ(str_printf(small, sizeof small, "%*pE", 3, bytes), 7);
    EXPECT_STREQ(small, "a\\n");
}

TEST(PointerExtensions, FourCharacterCodes)
{
    // The characters are read from the lowest byte up: 4e, 56, 31, 32 are N, V, 1, 2.
    u32 nv12 = 0x3231564e;
    // The top bit marks big-endian and is left out of the characters: 0xb2 without it is 0x32, the
    // 2. The number in parentheses keeps it.
    u32 big = 0x3231564e | 0x80000000u;
    // From the lowest byte these are a space, an A and two bytes that cannot be printed, which
    // become dots.
    u32 odd = 0x00ff4120;
    format_case cases[] = {
        CASE("NV12 little-endian (0x3231564e)", "%p4cc", &nv12),
        CASE("NV12 big-endian (0xb231564e)", "%p4cc", &big),
        CASE(" A.. little-endian (0x00ff4120)", "%p4cc", &odd),
        CASE("(%p4?)", "%p4x", &nv12),
        CASE("(null)", "%p4cc", none()),
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.call;
}

TEST(PointerExtensions, HardwareAndNetworkAddresses)
{
    const u8 mac[6] = {0x00, 0x1b, 0x21, 0xaa, 0x0c, 0xff};
    const u8 v4[4] = {192, 168, 1, 2};
    u8 loopback[16] = {};
    loopback[15] = 1;
    // As words this is 2001:db8:0:0:1:0:0:1, with two zero runs of equal length; only one may be
    // shortened to a double colon, or the text would be ambiguous.
    const u8 doc[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
    // The prefix of ten zero bytes and ffff marks a mapped IPv4 address, so the compressed form
    // prints the last four bytes dotted.
    const u8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
    const u8 isatap[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 10, 0, 0, 1};
    const u8 one_zero[16] = {0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7};
    const u8 zeros[16] = {};
    // Ports and flow are stored in network byte order, written here as a little-endian machine
    // reads them: 0x901f lies in memory as 1f 90, and 0x1f90 is 8080. In the same way 0xbb01
    // stands for 0x01bb, which is 443.
    sock_addr_in sin = {addr_family_inet, 0x901f, {10, 0, 0, 7}, {}};  // port 8080
    sock_addr_in6 sin6 = {addr_family_inet6, 0xbb01, 0x39300000, {}, 3};  // port 443, flow 12345
    sin6.addr[15] = 1;
    // The S forms choose the address layout by the family, and 99 is neither of the two known
    // ones.
    sock_addr_in6 other = {99, 0, 0, {}, 0};
    // In the S forms p adds the port, f the flow after a slash, s the scope after a percent sign,
    // and c compresses an IPv6 address. Brackets appear once something follows that address.
    format_case cases[] = {
        CASE("00:1b:21:aa:0c:ff", "%pM", mac),
        CASE("ff:0c:aa:21:1b:00", "%pMR", mac),
        CASE("00-1b-21-aa-0c-ff", "%pMF", mac),
        CASE("001b21aa0cff", "%pm", mac),
        CASE("ff0caa211b00", "%pmR", mac),
        CASE("   00:1b:21:aa:0c:ff", "%20pM", mac),
        CASE("192.168.1.2", "%pI4", v4),
        CASE("192.168.001.002", "%pi4", v4),
        CASE("2.1.168.192", "%pI4h", v4),
        CASE("2.1.168.192", "%pI4l", v4),
        CASE("192.168.1.2", "%pI4n", v4),
        CASE("192.168.1.2", "%pI4b", v4),
        CASE("0000:0000:0000:0000:0000:0000:0000:0001", "%pI6", loopback),
        CASE("00000000000000000000000000000001", "%pi6", loopback),
        CASE("::1", "%pI6c", loopback),
        CASE("2001:db8::1:0:0:1", "%pI6c", doc),  // the first of two equal runs
        CASE("::ffff:1.2.3.4", "%pI6c", mapped),
        CASE("fe80::5efe:10.0.0.1", "%pI6c", isatap),
        CASE("1:0:2:3:4:5:6:7", "%pI6c", one_zero),  // a single zero word stays
        CASE("::", "%pI6c", zeros),
        CASE("10.0.0.7", "%pIS", &sin),
        CASE("10.0.0.7:8080", "%pISp", &sin),
        CASE("010.000.000.007:8080", "%piSp", &sin),
        CASE("7.0.0.10", "%pISh", &sin),
        CASE("[::1]:443", "%pISpc", &sin6),
        CASE("[0000:0000:0000:0000:0000:0000:0000:0001]/12345%3", "%pISfs", &sin6),
        CASE("::1", "%pISc", &sin6),
        CASE("(einval)", "%pIS", &other),
        CASE("(%pI?)", "%pIx", v4),
        CASE("(%pi?)", "%pi", v4),
        CASE("(null)", "%pI4", none()),
        CASE("(efault)", "%pM", addr(12)),
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.call;
}

TEST(PointerExtensions, DatesTimesFeaturesAndFlags)
{
    // Months count from 0 and years from 1900, so 10 and 126 print as 11 and 2026. The r form
    // prints both as stored, giving 0126-10.
    const s32 when[6] = {28, 42, 3, 13, 10, 126};  // second, minute, hour, day, month, year
    const s64 seconds = 1234567890;
    // One second before the epoch, so a negative time has to fall on the previous day.
    const s64 before = -1;
    const u64 features = 0x123456789abcdef0ull;
    // The top two bits are the zone and are printed apart from the flags: 0x40000005 shifted right
    // by 30 is 1, and 0x5 remains. With no flags left, as in the next value, the number and the
    // bar are dropped.
    const u32 page_flags = 0x40000005;
    const u32 zone_only = 0x80000000;
    const u32 vm_flags = 0x73;
    const u32 zero = 0;
    format_case cases[] = {
        CASE("2026-11-13T03:42:28", "%ptR", when),
        CASE("2026-11-13", "%ptRd", when),
        CASE("03:42:28", "%ptRt", when),
        CASE("2026-11-13 03:42:28", "%ptRs", when),
        CASE("0126-10-13T03:42:28", "%ptRr", when),
        CASE("0126-10-13 03:42:28", "%ptRrs", when),
        CASE("2009-02-13T23:31:30", "%ptT", &seconds),
        CASE("1969-12-31", "%ptTd", &before),
        CASE("(%pt?)", "%ptX", when),
        CASE("(null)", "%ptR", none()),
        CASE("0x123456789abcdef0", "%pNF", &features),
        CASE("(%pN?)", "%pNx", &features),
        CASE("0x5|zone=1", "%pGp", &page_flags),
        CASE("zone=2", "%pGp", &zone_only),
        CASE("0x73", "%pGv", &vm_flags),
        CASE("0x73", "%pGg", &vm_flags),
        CASE("|", "%pGg|", &zero),
        CASE("(%pG?)", "%pGx", &zero),
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.call;
}

using PointerNames = SimTest;

// Entry names are read in an RCU read section: a machine runs them.
TEST_F(PointerNames, NamesAndTheFormsWithNothingToShow)
{
    run([&] {
        zuv_dentry root = {nullptr, "/"};
        // The root is its own parent, which can only be set once it has an address. The walk
        // towards the root ends there.
        root.parent = &root;
        zuv_dentry a = {&root, "a"}, b = {&a, "bb"}, c = {&b, "c"};
        // Only a valid address is needed here; none of the expected texts shows the content.
        int file = 0;
        // The digit after d is the number of names to print, counted back from the entry, and 1
        // without a digit. From c, 2 gives bb/c; 4 reaches the root, which shows as the leading
        // slash. Width and precision apply to the joined path.
        format_case cases[] = {
            CASE("c", "%pd", &c),
            CASE("bb/c", "%pd2", &c),
            CASE("a/bb/c", "%pd3", &c),
            CASE("/a/bb/c", "%pd4", &c),  // the root adds an empty name
            CASE("/a", "%pd4", &a),
            CASE("", "%pd", &root),
            CASE("    bb/c", "%8pd2", &c),
            CASE("bb/c    |", "%-8pd2|", &c),
            CASE("bb/", unchecked("%.3pd2"), &c),
            CASE("(null)", "%pd", none()),
            CASE("", "%pD", &file),
            CASE("    |", "%4pD|", &file),
            CASE("abc", "%pks", "abc"),
            CASE("abc", "%pus", "abc"),
            CASE("  abc", "%5pks", "abc"),
            CASE("(einval)", "%pkx", "abc"),
            CASE("(null)", "%pus", none()),
            CASE("", "%pfw", &file),
            CASE("   |", "%3pfwP|", &file),
            CASE("(%pf?)", "%pfx", &file),
            CASE("(%pC?)", "%pC", &file),
            CASE("(%pC?)", "%pCr", &file),
            CASE("(%pO?)", "%pO", &file),
            CASE("(%pOF?)", "%pOF", &file),
        };
        for (auto& c : cases)
            EXPECT_EQ(c.got, c.want) << c.call;
    });
}
