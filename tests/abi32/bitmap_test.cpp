// Bitmaps in the 32-bit build, where the map's word is the processor's.
#include "tests/lib/bitmap_cases.h"

using namespace bitmap_cases;

// Registers the shared bitmap checks with the test framework for this build: searches, word
// counts, ranges and the text forms. Each test only calls one check function from the shared
// cases, so expectations are changed there and take effect wherever those cases are used. A check
// added to the shared cases does not run in this program until it gets a TEST line of its own
// here.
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

TEST(BitmapRanges, OrdinalsAndRemap) { check_ordinals_and_remap(); }

TEST(BitmapText, RegionListGrammar) { check_region_lists(); }

TEST(BitmapText, HexadecimalGrammar) { check_hex_maps(); }
