// The Latin-1 character classes and case mapping.
#include <vantu/ctype.h>

#include <gtest/gtest.h>

#include <vector>

using namespace vmod;

namespace {

// One class bit with the code ranges that carry it. Ranges of different classes may overlap: 0x20
// is in both char_space and char_hard_space.
struct class_ranges {
    u8 bit;
    std::vector<std::pair<int, int>> ranges;  // inclusive
};

// The classes as the character set defines them, range by range.
const class_ranges expected_classes[] = {
    {char_upper, {{'A', 'Z'}, {0xc0, 0xd6}, {0xd8, 0xde}}},
    {char_lower, {{'a', 'z'}, {0xdf, 0xf6}, {0xf8, 0xff}}},
    {char_digit, {{'0', '9'}}},
    {char_control, {{0x00, 0x1f}, {0x7f, 0x7f}}},
    {char_punct, {{0x21, 0x2f}, {0x3a, 0x40}, {0x5b, 0x60}, {0x7b, 0x7e}, {0xa1, 0xbf}, {0xd7, 0xd7}, {0xf7, 0xf7}}},
    {char_space, {{0x09, 0x0d}, {0x20, 0x20}, {0xa0, 0xa0}}},
    {char_hex_letter, {{'A', 'F'}, {'a', 'f'}}},
    {char_hard_space, {{0x20, 0x20}, {0xa0, 0xa0}}},
};

}  // namespace

TEST(CharClass, EveryCodeCarriesExactlyTheClassesOfItsRanges)
{
    // Gathers the bits of each class whose ranges hold the code and compares the whole byte, so a
    // surplus bit fails as well as a missing one. 'A' must have char_upper and char_hex_letter and
    // nothing else.
    for (int c = 0; c < 256; c++) {
        u8 expected = 0;
        for (const auto& cls : expected_classes) {
            for (auto [first, last] : cls.ranges) {
                if (c >= first && c <= last)
                    expected |= cls.bit;
            }
        }
        EXPECT_EQ(char_class_table[c], expected) << "code 0x" << std::hex << c;
    }
}

TEST(CharClass, TestsTakeSignedCharsAsLatin1)
{
    // Where char is signed this is -23, and the tests must still read it as code 0xe9 instead of
    // indexing before the table.
    char e_acute = static_cast<char>(0xe9);
    EXPECT_TRUE(char_is_lower(e_acute));
    EXPECT_TRUE(char_is_alpha(e_acute));
    EXPECT_TRUE(char_is_print(static_cast<char>(0xa0)));
    // 0xa0 is a space, so it prints but has no visible shape.
    EXPECT_FALSE(char_is_graph(static_cast<char>(0xa0)));
    EXPECT_FALSE(char_is_print(static_cast<char>(0x85)));
    EXPECT_TRUE(char_is_xdigit('F'));
    EXPECT_FALSE(char_is_xdigit('g'));
    EXPECT_TRUE(char_is_alnum('7'));
}

TEST(CharClass, CaseMappingCoversLatin1Letters)
{
    // Most pairs differ by 0x20, but that step alone is not enough: 0xff less 0x20 is 0xdf,
    // another small letter.
    struct {
        int c, lower, upper;
    } cases[] = {
        {'A', 'a', 'A'},   {'z', 'z', 'Z'},   {0xc9, 0xe9, 0xc9}, {0xe9, 0xe9, 0xc9},
        {0xd7, 0xd7, 0xd7},  // the multiplication sign is no letter
        {0xdf, 0xdf, 0xdf},  // sharp s has no capital here
        {0xff, 0xff, 0xff},  // nor has y with diaeresis
        {'@', '@', '@'},   {'[', '[', '['},
    };
    for (auto& t : cases) {
        EXPECT_EQ(char_to_lower(t.c), t.lower) << t.c;
        EXPECT_EQ(char_to_upper(t.c), t.upper) << t.c;
    }
}
