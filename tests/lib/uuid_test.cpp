// UUID and GUID text: validation, parsing in both byte orders, printing
// back, and random generation.
#include "print_helpers.h"
#include "support/sim_test.h"

#include <vantu/errno.h>
#include <vantu/uuid.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace vmod;

// Checks identifier text in three steps: which texts are accepted, which bytes they parse to, and
// whether printing those bytes gives the text back. UUID and GUID share one text form but differ
// in the byte order of the first three fields, so each parser is paired with its own print form.
// The random generators are tested through the same round trip, on the machine of the SimTest
// fixture.
TEST(Uuid, InvalidTexts)
{
    const char* valid = "00112233-4455-6677-8899-aabbccddeeff";
    EXPECT_TRUE(uuid_text_valid(valid));
    EXPECT_TRUE(uuid_text_valid("ABCDEF01-2345-6789-AbCd-eFABCDEF0123"));
    // Only 36 characters are read: anything after them does not matter.
    EXPECT_TRUE(uuid_text_valid("00112233-4455-6677-8899-aabbccddeeffXYZ"));

    const char* invalid[] = {
        "00112233-4455-6677-8899Xaabbccddeeff",  // hyphen missing at 23
        "00112233-4455-6677-8899-aabbccddeefG",  // a G at the end
        "G0112233-4455-6677-8899-aabbccddeeff",  // ... and at the start
        "00112233-4455-6677-8899-aabbccddeef",   // one digit short
        "001122334-455-6677-8899-aabbccddeeff",  // hyphen moved
        "00112233-4455-6677-8899-aabbccddee f",
        "",
    };
    u8 out[16];
    for (const char* text : invalid) {
        EXPECT_FALSE(uuid_text_valid(text)) << text;
        // A known pattern exposes a partial write: a parser that stored digits before reaching a
        // fault at the end would leave other bytes here.
        std::memset(out, 0x5a, sizeof out);
        EXPECT_EQ(uuid_text_parse(text, out), -EINVAL) << text;
        EXPECT_EQ(guid_text_parse(text, out), -EINVAL) << text;
        for (u8 b : out)
            ASSERT_EQ(b, 0x5a) << "written for " << text;
    }
}

TEST(Uuid, ParsesInBothByteOrdersAndPrintsBack)
{
    const char* text = "00112233-4455-6677-8899-aabbccddeeff";
    u8 uuid[16], guid[16];
    ASSERT_EQ(uuid_text_parse(text, uuid), 0);
    ASSERT_EQ(guid_text_parse(text, guid), 0);
    const u8 uuid_want[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    // The first three fields are stored lowest byte first: 00112233 becomes 33 22 11 00, and 4455
    // becomes 55 44. The last eight bytes are the same in both orders.
    const u8 guid_want[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(std::memcmp(uuid, uuid_want, 16), 0);
    EXPECT_EQ(std::memcmp(guid, guid_want, 16), 0);
    // The letter picks the byte order, b or l, with b as the default; a capital letter prints
    // capital digits.
    EXPECT_EQ(fmt("%pUb", uuid), text);
    EXPECT_EQ(fmt("%pU", uuid), text);
    EXPECT_EQ(fmt("%pUl", guid), text);
    EXPECT_EQ(fmt("%pUL", guid), "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(fmt("%pUB", uuid), "00112233-4455-6677-8899-AABBCCDDEEFF");

    u8 upper[16];
    ASSERT_EQ(uuid_text_parse("00112233-4455-6677-8899-AABBCCDDEEFF", upper), 0);
    EXPECT_EQ(std::memcmp(upper, uuid_want, 16), 0);
}

using UuidRandom = SimTest;

TEST_F(UuidRandom, GeneratedIdentifiersAreVersion4AndRoundTrip)
{
    run([&] {
        using gen_fn = void (*)(u8*);
        // The guid flag selects the matching print form and parser, and the place of the version
        // byte.
        struct {
            gen_fn gen;
            bool guid;
        } cases[] = {{uuid_generate, false}, {uuid_fill_random, false}, {guid_generate, true}, {guid_fill_random, true}};
        for (auto& c : cases) {
            u8 first[16] = {};
            for (int round = 0; round < 20; round++) {
                u8 id[16];
                c.gen(id);
                // The top two bits of byte 8 must be 10, the variant mark.
                EXPECT_EQ(id[8] & 0xc0, 0x80);
                // The version 4 is the high digit of the third field. That field's high byte is at
                // index 6 in a UUID but at 7 in a GUID, where it is stored low byte first.
                EXPECT_EQ(id[c.guid ? 7 : 6] & 0xf0, 0x40);
                std::string text = fmt(c.guid ? "%pUl" : "%pUb", id);
                u8 back[16];
                ASSERT_EQ((c.guid ? guid_text_parse : uuid_text_parse)(text.c_str(), back), 0) << text;
                EXPECT_EQ(std::memcmp(back, id, 16), 0) << text;
                // The first round is kept, and the 19 later ones must differ from it; a chance
                // match of random identifiers is practically impossible.
                if (round == 0)
                    std::memcpy(first, id, 16);
                else
                    EXPECT_NE(std::memcmp(first, id, 16), 0);
            }
        }
    });
}
