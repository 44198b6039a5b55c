// Bitmaps: searches, ranges, whole-map logic, regions and the text forms;
// allocation and the forms that read caller memory on the simulated host.
#include "tests/lib/bitmap_cases.h"

#include "support/sim_test.h"
#include "support/user_memory.h"

#include "host/memory.h"
#include "host/sched.h"

#include <quarnevel/host.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>

#include <cstring>
#include <string>
#include <vector>

using namespace bitmap_cases;

TEST(BitmapSearch, NeverAnswersBeyondTheSizeEvenWithStrayBits) { check_searches_stop_at_the_size(); }

TEST(BitmapSearch, EveryStartMatchesTheReference) { check_searches_match_the_reference(); }
TEST(BitmapSearch, LoneBitsAreFoundAcrossEmptyWords) { check_lone_bits_are_found_across_empty_words(); }

TEST(BitmapSearch, SecondMapIsAndedIn) { check_search_through_a_second_map(); }

TEST(BitmapSearch, ClumpsAreAlignedGroupsOfEight) { check_clump_search(); }

TEST(BitmapWords, PopulationCountsCountOnlyTheirWidth) { check_population_counts(); }

TEST(BitmapWords, StorageIsThirtyTwoBitWords) { check_storage_is_32_bit_words(); }

TEST(BitmapRanges, SetAndClearTouchOnlyTheirBits) { check_ranges_touch_only_their_bits(); }

TEST(BitmapRanges, TestsIgnoreTheUndefinedBits) { check_tests_ignore_undefined_bits(); }

TEST(BitmapRanges, ShiftsAndCutMatchTheReference) { check_shifts_and_cut_match_the_reference(); }

TEST(BitmapRanges, ZeroRunsHonourAlignmentAndSize) { check_zero_runs(); }

TEST(BitmapRanges, AlignedRegionsClaimAndRelease) { check_aligned_regions(); }

TEST(BitmapText, RegionListGrammar) { check_region_lists(); }

TEST(BitmapText, HexadecimalGrammar) { check_hex_maps(); }

namespace {

using BitmapHost = SimTest;

// Every host allocation behind kmalloc fails from now on.
void starve(sim::machine& m)
{
    // The number is how many coming calls of that name are refused. A thousand outlasts what these
    // tests ask for, and feed() has to set it back to zero before memory is needed again.
    m.fail_calls("KernelAlloc", 1000);
    m.fail_calls("AllocPages", 1000);
    m.fail_calls("AllocPage", 1000);
}

// Starves the host and empties every size class of the allocator, so that
// the next allocation of any size fails. Returns the blocks taken.
std::vector<void*> exhaust(sim::machine& m)
{
    // The refusal must come first. With the host still giving memory, each class would be refilled
    // and the loops below would not end when the cached blocks run out.
    starve(m);
    std::vector<void*> held;
    // Sizes double from 16 up to a page. Each class is emptied until kmalloc gives null, and the
    // block that gave null is not recorded.
    for (usize size = 16; size <= host_page_size; size *= 2) {
        while (void* p = kmalloc(size, ALLOC_KERNEL))
            held.push_back(p);
    }
    // The caller owns these blocks: it calls feed() and then frees each one with kfree.
    return held;
}

// Undoes starve() by setting the three counts to zero. Blocks taken by exhaust() stay taken.
void feed(sim::machine& m)
{
    m.fail_calls("KernelAlloc", 0);
    m.fail_calls("AllocPages", 0);
    m.fail_calls("AllocPage", 0);
}

}  // namespace

// The remap sets its bits with interrupts off: it needs the processor.
TEST_F(BitmapHost, OrdinalsAndRemap)
{
    run([&] { check_ordinals_and_remap(); });
}

TEST_F(BitmapHost, AllocationIsWholeZeroedWordsAndFailsCleanly)
{
    run([&] {
        // 33 bits need two 32-bit words, hence at least 8 usable bytes, and both words must read
        // zero although one bit of the second is in use.
        u32* map = bitmap_alloc_zeroed(33, ALLOC_KERNEL);
        ASSERT_NE(map, nullptr);
        EXPECT_GE(kmalloc_usable_size(map), 8u);
        EXPECT_EQ(map[0] | map[1], 0u);
        bitmap_release(map);
        // A map of no bits is the zero-size marker and not null, so a null test still means
        // failure. Release has to accept both the marker and null.
        EXPECT_EQ(static_cast<void*>(bitmap_alloc_zeroed(0, ALLOC_KERNEL)), ZERO_SIZE_PTR) << "a 0-byte request";
        bitmap_release(static_cast<const u32*>(ZERO_SIZE_PTR));
        bitmap_release(nullptr);

        // 40000 bits are 1250 words or 5000 bytes. Starving the host is enough to make this size
        // fail, without emptying the smaller classes through exhaust().
        starve(machine());
        EXPECT_EQ(bitmap_alloc_zeroed(40000, ALLOC_KERNEL), nullptr);
        EXPECT_EQ(bitmap_alloc_plain_node(40000, ALLOC_KERNEL, 0), nullptr);
        feed(machine());
        map = bitmap_alloc_plain(40000, ALLOC_KERNEL);
        ASSERT_NE(map, nullptr);
        map[40000 / 32 - 1] = 1;  // the last word is there
        bitmap_release(map);
    });
}

TEST_F(BitmapHost, ListsAndHexFromCallerMemory)
{
    run([&] {
        u8* user = user_buffer(machine(), 2 * host_page_size);
        // Copies the characters without their terminator, so the length given to the parser is
        // what ends the text. Returns the caller-space address of the copy.
        auto put = [&](u32 at, const char* text) {
            std::memcpy(user + at, text, std::strlen(text));
            return reinterpret_cast<const char*>(user + at);
        };
        u32 map[3];

        // The copy is cut at the length: no terminator is needed.
        const char* list = put(0, "0-3,9xyz");
        // Five characters are "0-3,9", which gives bits 0 to 3 and 9. A sixth takes in the "x" and
        // turns the same text into a syntax error.
        ASSERT_EQ(bitmap_parse_list_user(list, 5, map, 64), 0);
        EXPECT_EQ(bits_text(ref_of(map, 64)), "0 1 2 3 9 ");
        EXPECT_EQ(bitmap_parse_list_user(list, 6, map, 64), -EINVAL);

        const char* hex = put(100, "1,0000ff00");
        // All ten characters are read. The leftmost group is the most significant word, so "1"
        // lands in map[1] and "0000ff00" in map[0].
        ASSERT_EQ(bitmap_parse_hex_user(hex, 10, map, 64), 0);
        EXPECT_EQ(map[0], 0xff00u);
        EXPECT_EQ(map[1], 1u);

        // A text that runs into the unmapped page (refused by the simulated
        // host's mapping check), and one in kernel memory.
        const char* tail = put(2 * host_page_size - 4, "1-2,");
        // The text fills the last four bytes of the buffer. Length 4 parses, trailing comma
        // included, while length 5 needs one byte of the next page and gives -EFAULT.
        EXPECT_EQ(bitmap_parse_list_user(tail, 4, map, 64), 0);
        EXPECT_EQ(bitmap_parse_list_user(tail, 5, map, 64), -EFAULT);
        EXPECT_EQ(bitmap_parse_hex_user(tail, 5, map, 64), -EFAULT);
        // The text "1" is valid by itself, so the -EFAULT comes from where it lies and not from
        // what it says.
        char* kernel = static_cast<char*>(kmalloc(16, ALLOC_KERNEL));
        std::strcpy(kernel, "1");
        EXPECT_EQ(bitmap_parse_list_user(kernel, 1, map, 64), -EFAULT);
        kfree(kernel);

        // No memory for the copy.
        std::memset(user, ' ', 5000);
        starve(machine());
        EXPECT_EQ(bitmap_parse_list_user(reinterpret_cast<const char*>(user), 5000, map, 64), -ENOMEM);
        EXPECT_EQ(bitmap_parse_hex_user(reinterpret_cast<const char*>(user), 5000, map, 64), -ENOMEM);
        feed(machine());
        // The same 5000 blanks parse as an empty list once memory is back, which shows that the
        // failures above came from the allocation and not from the text.
        EXPECT_EQ(bitmap_parse_list_user(reinterpret_cast<const char*>(user), 5000, map, 64), 0);
    });
}

TEST_F(BitmapHost, PrintWindowsReadTheTextLikeAFile)
{
    run([&] {
        // Word 0 holds bits 0-3 and 12-15, word 1 holds bit 32, and the top bit of word 3 is bit
        // 127.
        u32 map[4] = {0x0000f00f, 0x1, 0, 0x80000000};
        for (bool list : {false, true}) {
            SCOPED_TRACE(list ? "list" : "mask");
            char whole[512];
            int len = list ? str_printf(whole, sizeof whole, "%*pbl\n", 128, map)
                           : str_printf(whole, sizeof whole, "%*pb\n", 128, map);
            // The bounds keep the table below valid: the text is longer than the two-byte window,
            // and 512 bytes have room for all of it with its terminator.
            ASSERT_GT(len, 2);
            ASSERT_LT(len, 500);
            EXPECT_STREQ(whole, list ? "0-3,12-15,32,127\n" : "80000000,00000000,00000001,0000f00f\n");
            // Both forms share one contract: copy up to count bytes of the text from offset on,
            // and return how many were copied or a negative error.
            auto window = [&](u64 offset, usize count, char* out) {
                return list ? bitmap_print_list_window(out, map, 128, offset, count)
                            : bitmap_print_mask_window(out, map, 128, offset, count);
            };
            char out[512];
            // For the list text len is 17, so the whole window copies 18 bytes, offset 2 leaves
            // 16, offset 17 gives the terminator alone and offset 18 nothing. The last offset
            // would become 0 if it were cut to 32 bits.
            struct {
                u64 offset;
                usize count;
                int copied;
            } cases[] = {
                {0, 512, len + 1},      // the terminator is part of the text
                {0, 2, 2},
                {2, 512, len - 1},
                {static_cast<u64>(len), 512, 1},
                {static_cast<u64>(len) + 1, 512, 0},
                {1ull << 40, 512, 0},
            };
            for (const auto& c : cases) {
                // The filler makes an overrun visible: the byte just after the copied part must
                // still be 0x77.
                std::memset(out, 0x77, sizeof out);
                ASSERT_EQ(window(c.offset, c.count, out), c.copied) << "from " << c.offset;
                // With nothing copied the offset may lie far outside whole, so the address must
                // not even be formed.
                if (c.copied) {
                    EXPECT_EQ(std::memcmp(out, whole + c.offset, c.copied), 0) << "from " << c.offset;
                }
                EXPECT_EQ(out[c.copied], 0x77) << "from " << c.offset;
            }
            // The window needs memory of its own even for a short text, so with every class empty
            // it reports -ENOMEM.
            std::vector<void*> held = exhaust(machine());
            EXPECT_EQ(window(0, 512, out), -ENOMEM);
            feed(machine());
            for (void* p : held)
                kfree(p);
        }
    });
}

TEST_F(BitmapHost, PagePrintStopsAtTheEndOfItsPage)
{
    run([&] {
        auto* two_pages = static_cast<char*>(kmalloc(2 * host_page_size, ALLOC_KERNEL));
        ASSERT_NE(two_pages, nullptr);
        // The block has to start on a page boundary, or near_end below would not be six bytes
        // before the end of a page.
        ASSERT_EQ(host_addr(two_pages) % host_page_size, 0u);
        std::memset(two_pages, 0x77, 2 * host_page_size);
        // Seven full words and eight bits more make 7 * 32 + 8 = 232 set bits.
        u32 map[8] = {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xff};
        char* near_end = two_pages + host_page_size - 6;
        // Six bytes are left on the page: five characters and the terminator. The mask text is cut
        // there, and the result counts the characters without the terminator.
        EXPECT_EQ(bitmap_print_page(false, near_end, map, 232), 5);
        EXPECT_EQ(near_end[5], '\0');
        EXPECT_STREQ(near_end, "ff,ff");
        EXPECT_EQ(two_pages[host_page_size], 0x77) << "nothing past the page";
        // "0-231" has exactly five characters, so the newline that ends a complete text is what
        // gets cut.
        EXPECT_EQ(bitmap_print_page(true, near_end, map, 232), 5);
        EXPECT_STREQ(near_end, "0-231");
        EXPECT_EQ(two_pages[host_page_size], 0x77);

        // With room on the page the whole text goes in.
        EXPECT_EQ(bitmap_print_page(false, two_pages, map, 232), 66);
        EXPECT_STREQ(two_pages, "ff,ffffffff,ffffffff,ffffffff,ffffffff,ffffffff,ffffffff,ffffffff\n");
        // 0x105 is bits 0, 2 and 8, and the top bit of the second word is bit 63. With the newline
        // the text has 9 characters.
        u32 sparse[2] = {0x00000105, 0x80000000};
        EXPECT_EQ(bitmap_print_page(true, two_pages, sparse, 64), 9);
        EXPECT_STREQ(two_pages, "0,2,8,63\n");
        kfree(two_pages);
    });
}
