// Scatter-gather blocks in the 32-bit build: 16-byte entries, 256 to a
// block.
#include "tests/lib/sg_block_cases.h"

using namespace vmod;

TEST(SgBlocks, EntriesAreSixteenBytesAndABlockHoldsTwoHundredFiftySix)
{
    EXPECT_EQ(sizeof(sg_entry), 16u);
    EXPECT_EQ(SG_ENTRIES_PER_BLOCK, 256u);
    EXPECT_EQ(sizeof(sg_list_table), 12u);
}

TEST(SgBlocks, ChainAtTheBlockBoundary) { sg_block_cases::check_block_layouts(); }

TEST(SgBlocks, FailedAllocationLeavesAFreeableTable)
{
    sg_block_cases::check_failed_allocation_leaves_a_freeable_table();
}
