// The pointer extensions of formatted printing, pointer hashing and the
// error names.
#include "print_helpers.h"
#include "host/board.h"
#include "support/sim_test.h"

#include <vantu/errno.h>
#include <vantu/ioport.h>
#include <vantu/sprintf.h>

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>

using namespace vmod;

namespace {

// Covers pointer output in two states, before and after the hash key is set up, followed by the
// raw, error, buffer, bitmap, nested and resource forms. The flag ptr_key_not_ready is shared by
// the whole process, so the tests that depend on it set it themselves and do not rely on their
// order. Hashed output cannot be predicted; is_hex8 checks its shape, and repeated calls are
// compared with each other. The other forms have fixed texts and go through tables of CASE rows.
bool is_hex8(const std::string& s)
{
    if (s.size() != 8)
        return false;
    for (char c : s) {
        // The casts are required because the ctype functions are undefined for a negative char.
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

}  // namespace

TEST(PointerHash, BeforeTheKeyPlainPointersPrintPtrval)
{
    // Another test may already have set up the key, so the state before setup is restored here.
    ptr_key_not_ready = 1;
    int x = 0;
    u32 hash = 0;
    EXPECT_EQ(ptr_hash_value(&x, &hash), -EAGAIN);
    // Error values and null print as numbers even without a key, since they reveal no address: -12
    // as a 32-bit number is fffffff4.
    format_case cases[] = {
        CASE("(ptrval)", "%p", static_cast<void*>(&x)),
        CASE("(ptrval)", "%pK", static_cast<void*>(&x)),
        CASE("(ptrval)", "%20p", static_cast<void*>(&x)),  // always in a width of 8
        CASE("(ptrval)|", "%-p|", static_cast<void*>(&x)),
        CASE("(ptrval)", "%pe", static_cast<void*>(&x)),  // not an error value
        CASE("(ptrval)", "%pZ", static_cast<void*>(&x)),  // unknown letters print as plain
        CASE("00000000", "%p", static_cast<void*>(nullptr)),
        CASE("fffffff4", "%p", ERR_PTR(-ENOMEM)),  // error values print raw
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.call;
}

using PointerKey = SimTest;

TEST_F(PointerKey, AfterSetupTheSameAddressAlwaysGivesTheSameHash)
{
    // Starting from a set flag makes the later 0 the work of ptr_key_setup.
    ptr_key_not_ready = 1;
    // The start value differs from success, so a run that never reaches the call fails the check
    // below.
    int setup = -1;
    run([&] { setup = ptr_key_setup(); });
    EXPECT_EQ(setup, 0);
    EXPECT_EQ(ptr_key_not_ready, 0);

    const void* a = addr(0x80123450);
    const void* b = addr(0x80123454);
    std::string ha = fmt("%p", a);
    EXPECT_TRUE(is_hex8(ha)) << ha;
    EXPECT_EQ(fmt("%p", a), ha);
    // The printed text must not be the raw address, which %px shows, and an address only 4 further
    // on must hash differently.
    EXPECT_NE(ha, fmt("%px", a));
    EXPECT_NE(ha, fmt("%p", b));
    EXPECT_EQ(fmt("%pK", a), ha);
    EXPECT_EQ(fmt("%pe", a), ha);
    EXPECT_EQ(fmt("%pZZ9!", a), ha + "!");  // the whole alphanumeric run is the extension
    EXPECT_EQ(fmt("%p", static_cast<void*>(nullptr)), "00000000");

    u32 hash = 0;
    EXPECT_EQ(ptr_hash_value(a, &hash), 0);
    // The value handed out to code and the printed text are the same hash.
    EXPECT_EQ(fmt("%08x", hash), ha);
    // The hash is of the 32-bit address: the upper half of a native pointer does not count.
    EXPECT_EQ(fmt("%p", addr(0x7700000000ull + 0x80123450)), ha);
    // Leaves the flag as it was set at the start, so later tests do not see a ready key.
    ptr_key_not_ready = 1;
}

TEST(PointerFormats, RawSymbolAndAddressForms)
{
    // The a forms take a pointer to the address and print the value stored there. They must
    // therefore read through the pointer, and null, a very low address or an error value gives a
    // text in parentheses instead.
    u32 phys = 0xfee00000;
    // Only the low 32 bits are printed: 0x123456789abc gives 56789abc. Without a width, px pads
    // with zeros to eight digits; an explicit width replaces that, so %8px pads 1234 with spaces.
    format_case cases[] = {
        CASE("00000000", "%px", static_cast<void*>(nullptr)),
        CASE("00001234", "%px", addr(0x1234)),
        CASE("56789abc", "%px", addr(0x123456789abcull)),  // the low 32 bits
        CASE("    1234", "%8px", addr(0x1234)),
        CASE("00001234", unchecked("%08px"), addr(0x1234)),
        CASE("1234  |", "%-6px|", addr(0x1234)),
        CASE("ffffffff!", "%pxz!", addr(~0ull)),
        CASE("0x00001234", "%pS", addr(0x1234)),
        CASE("0x80001000", "%ps", addr(0x80001000)),
        CASE("0x00000010", "%pB", addr(16)),
        CASE("0xfee00000", "%pa", &phys),
        CASE("0xfee00000", "%pap", &phys),
        CASE("0xfee00000", "%pad", &phys),
        CASE("(null)", "%pa", static_cast<void*>(nullptr)),
        CASE("(efault)", "%pa", addr(16)),
        CASE("(efault)", "%pa", ERR_PTR(-EINVAL)),
        CASE("(nu", unchecked("%.3pa"), static_cast<void*>(nullptr)),
        CASE("  (null)", "%8pa", static_cast<void*>(nullptr)),
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.call;
}

TEST(PointerFormats, ErrorNames)
{
    // Codes without a name, such as 520 and 1234, fall back to the number. 4095 is the largest
    // code an error pointer can carry, and null is not an error, so it prints as a plain pointer.
    format_case cases[] = {
        CASE("-ENOMEM", "%pe", ERR_PTR(-ENOMEM)),
        CASE("-EPERM", "%pe", ERR_PTR(-1)),
        CASE("-EHWPOISON", "%pe", ERR_PTR(-133)),
        CASE("-ERESTARTSYS", "%pe", ERR_PTR(-512)),
        CASE("-ERECALLCONFLICT", "%pe", ERR_PTR(-530)),
        CASE("-520", "%pe", ERR_PTR(-520)),
        CASE("-1234", "%pe", ERR_PTR(-1234)),
        CASE("-4095", "%pe", ERR_PTR(-4095)),
        CASE("   -ENOMEM|", "%10pe|", ERR_PTR(-ENOMEM)),
        CASE("  -1234|", "%7pe|", ERR_PTR(-1234)),
        CASE("00000000", "%pe", static_cast<void*>(nullptr)),
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.call;
}

TEST(ErrName, NamesWithAndWithoutTheSign)
{
    // The sign of the input decides whether the name has a leading minus. The unnamed values probe
    // the gaps and edges of the named ranges: 41 and 58 lie between names, 134 behind the last low
    // one, 511 and 531 around the high group. INT_MIN is included because its negation does not
    // fit in an int.
    struct {
        int error;
        const char* name;
    } cases[] = {
        {-12, "-ENOMEM"}, {12, "ENOMEM"},     {-2, "-ENOENT"},         {-35, "-EDEADLK"},
        {-59, "-EBFONT"}, {-515, "-ENOIOCTLCMD"}, {517, "EPROBE_DEFER"}, {-519, "-ENOPARAM"},
        {-521, "-EBADHANDLE"}, {0, nullptr}, {41, nullptr}, {-58, nullptr}, {520, nullptr}, {-520, nullptr},
        {134, nullptr},   {511, nullptr},     {531, nullptr},          {600, nullptr},  {-4096, nullptr},
        {INT_MIN, nullptr},
    };
    for (auto& c : cases) {
        const char* got = err_name(c.error);
        if (!c.name) {
            EXPECT_EQ(got, nullptr) << c.error;
        } else {
            EXPECT_STREQ(got, c.name) << c.error;
        }
    }
}

TEST(PointerFormats, HexBuffers)
{
    u8 bytes[100];
    for (int i = 0; i < 100; i++)
        bytes[i] = static_cast<u8>(i + 1);
    // Builds the expected text for the limit of 64 bytes, from 01 to 40 in hex, with a space
    // before each byte but the first. The case that asks for 100 bytes must stop there.
    std::string first64;
    for (int i = 0; i < 64; i++)
        first64 += fmt("%s%02x", i ? " " : "", i + 1);
    // The width is the number of bytes, and 1 when absent. A count of 0 prints nothing even for a
    // null pointer, while a count of 3 reports the null.
    format_case cases[] = {
        CASE("01 02 03", "%*ph", 3, bytes),
        CASE("010203", "%*phN", 3, bytes),
        CASE("01:02:03", "%*phC", 3, bytes),
        CASE("01-02-03", "%*phD", 3, bytes),
        CASE("01", "%ph", bytes),
        CASE("", "%*ph", 0, bytes),
        CASE(first64, "%*ph", 100, bytes),
        CASE("01 02|", "%*ph|", -2, bytes),  // a negative width is a count too
        CASE("(null)", "%*ph", 3, static_cast<void*>(nullptr)),
        CASE("", "%*ph", 0, static_cast<void*>(nullptr)),
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.call;
}

TEST(PointerFormats, BitmapsAsHexChunksAndBitRanges)
{
    // Bit 0 is the lowest bit of the first word, so the second word starts at bit 32. In the list
    // form 0x78 gives 3-6, and 0xab gives 32-33,35,37,39.
    u32 words[2] = {0x12345678, 0xab};
    u32 low_run[1] = {0x27};             // bits 0-2 and 5
    // The run crosses from one word into the next and must still come out as one range.
    u32 across[2] = {0xffffffff, 0x1};   // bits 0-32
    // 0xfc sets bits 34 to 39. Cut to 36 bits only 34 and 35 remain, so the top chunk prints as c.
    u32 stray[2] = {0x1, 0xfc};          // bits 36-39 lie beyond a 36-bit map
    u32 top_bit[2] = {0, 0x80000000};
    u32 empty[2] = {0, 0};
    // Chunks go from the highest word down, and the first has only the digits its bits need: 40
    // bits give two digits and then eight.
    struct {
        const char* call;
        std::string got;
        const char* want;
    } cases[] = {
        CASE("ab,12345678", "%*pb", 40, words),
        CASE("0-2,5", "%*pbl", 8, low_run),
        CASE("12345678", "%*pb", 32, words),
        CASE("8", "%*pb", 4, words),          // one digit for four bits
        CASE("c,00000001", "%*pb", 36, stray),
        CASE("0,34-35", "%*pbl", 36, stray),
        CASE("0-32", "%*pbl", 64, across),
        CASE("63", "%*pbl", 64, top_bit),
        CASE("80000000,00000000", "%*pb", 64, top_bit),
        CASE("00,00000000", "%*pb", 40, empty),
        CASE("", "%*pbl", 64, empty),
        CASE("3-6,9-10,12,14,18,20-21,25,28,32-33,35,37,39", "%*pbl", 40, words),
        CASE("", "%*pb", 0, words),
        CASE("|", "%pb|", words),             // no width: no size
        CASE("", "%pbl", words),
        CASE("78|", "%*pb|", -8, words),      // a negative width from the arguments is a size too
        CASE("ab,12345678!", "%*pbz!", 40, words),
        CASE("(null)", "%pbl", static_cast<void*>(nullptr)),
        CASE("  (null)", "%*pb", 8, static_cast<void*>(nullptr)),
        CASE("(efault)", "%*pb", 8, addr(16)),
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.call;

    // A size the extension itself sees as negative prints nothing.
    char buf[16];
    fmt_out out = {buf, sizeof buf, 0};
    // The extension is called directly because a negative width passed through the format
    // arguments arrives as a positive size, as the -8 row shows.
    fmt_pointer("b", &out, words, fmt_make_spec(-5, 0, 10));
    fmt_pointer("bl", &out, words, fmt_make_spec(-5, 0, 10));
    EXPECT_EQ(out.pos, 0u);
}

namespace {

// "<%pV>" into size bytes, the nested format taking the arguments.
std::string nested(size_t size, int* length, const char* inner, ...)
{
    va_list ap;
    va_start(ap, inner);
    // The nested format reads its arguments through this pointer while str_printf runs, so the
    // list must stay open until that call has returned.
    va_format vaf = {inner, &ap};
    char buf[64];
    // The marker makes any write beyond size visible to the caller.
    std::memset(buf, '#', sizeof buf);
    *length = str_printf(buf, size, "<%pV>", &vaf);
    va_end(ap);
    // All 64 bytes are returned, including those behind the terminator, so the tests can inspect
    // them.
    return std::string(buf, sizeof buf);
}

}  // namespace

TEST(PointerFormats, NestedFormatsContinueAfterTheirFullLength)
{
    int n = 0;
    std::string out = nested(64, &n, "%d-%s", 5, "gt");
    // The length is 1 for the opening bracket, 4 for "5-gt" and 1 for the closing one.
    EXPECT_EQ(n, 6);
    EXPECT_EQ(out.substr(0, 7), std::string("<5-gt>\0", 7));

    // Cut inside the nested text: neither level writes past the size.
    for (size_t size = 0; size <= 8; size++) {
        out = nested(size, &n, "%d-%s", 5, "gt");
        EXPECT_EQ(n, 6) << size;
        std::string full = "<5-gt>";
        // Size 0 leaves no room even for a terminator, so there is no text to compare and only the
        // marker check below applies.
        if (size) {
            // One byte is reserved for the terminator: size 3 keeps "<5", while sizes 7 and 8 both
            // keep all six characters.
            size_t kept = std::min(size - 1, full.size());
            EXPECT_EQ(out.substr(0, kept + 1), full.substr(0, kept) + '\0') << size;
        }
        for (size_t i = size; i < out.size(); i++)
            EXPECT_EQ(out[i], '#') << "byte " << i << " with size " << size;
    }
    EXPECT_EQ(fmt("%pV", static_cast<void*>(nullptr)), "(null)");
}

TEST(PointerFormats, Resources)
{
    // Only the range and the flags vary between the cases; the name "r" does not appear in any
    // expected text.
    auto res = [](u32 start, u32 end, u32 flags) { return io_resource{start, end, "r", flags, 0, nullptr, nullptr, nullptr}; };
    io_resource uart = res(0x3f8, 0x3ff, ioresource_io);
    // A range whose start equals its end prints as one number.
    io_resource irq = res(5, 5, ioresource_irq);
    io_resource dma = res(3, 4, ioresource_dma);
    io_resource bus = res(0, 0xff, ioresource_bus);
    io_resource bar = res(0x10000000, 0x1fffffff, ioresource_mem);
    io_resource pref = res(0xe0000000, 0xefffffff, ioresource_mem | ioresource_mem_64 | ioresource_prefetch);
    io_resource all = res(0xd0000000, 0xd0000fff, ioresource_mem | ioresource_disabled | ioresource_window |
                                                       ioresource_prefetch | ioresource_mem_64);
    // An unset range has no real position yet, so %pR prints its size, end - start + 1 = 0x1000,
    // while %pr still shows the bounds.
    io_resource unset = res(0, 0xfff, ioresource_mem | ioresource_unset);
    // The size is 0xffffffff + 1, which needs 33 bits; computed in 32 bits it would wrap to 0.
    io_resource whole = res(0, 0xffffffff, ioresource_mem | ioresource_unset);
    io_resource odd = res(0x1000, 0x1fff, ioresource_prefetch);
    io_resource rom = res(0xc0000, 0xdffff, 0x4201);
    // The capital form turns flags into words in a fixed order, and the small form prints them as
    // a number. Ports are padded to four digits, memory addresses to eight and bus numbers to two.
    format_case cases[] = {
        CASE("[io  0x03f8-0x03ff]", "%pR", &uart),
        CASE("[irq 5]", "%pR", &irq),
        CASE("[dma 3-4]", "%pR", &dma),
        CASE("[bus 00-ff]", "%pR", &bus),
        CASE("[mem 0x10000000-0x1fffffff]", "%pR", &bar),
        CASE("[mem 0x10000000-0x1fffffff flags 0x200]", "%pr", &bar),
        CASE("[mem 0xe0000000-0xefffffff 64bit pref]", "%pR", &pref),
        CASE("[mem 0xd0000000-0xd0000fff 64bit pref window disabled]", "%pR", &all),
        CASE("[mem size 0x00001000]", "%pR", &unset),
        CASE("[mem 0x00000000-0x00000fff flags 0x20000200]", "%pr", &unset),
        CASE("[mem size 0x100000000]", "%pR", &whole),
        CASE("[??? 0x00001000-0x00001fff flags 0x2000]", "%pR", &odd),  // unknown kind: raw
        CASE("[mem 0x000c0000-0x000dffff]", "%pR", &rom),
        CASE("[irq 5]   |", "%-10pR|", &irq),
        CASE("   [irq 5]", "%10pR", &irq),
        CASE("[io ", unchecked("%.4pR"), &uart),
        CASE("(null)", "%pR", static_cast<void*>(nullptr)),
        CASE("(efault)", "%pr", addr(100)),
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.call;
}
