// The entry encoding in the 32-bit build, where an entry is a 32-bit word
// and the records have their target layout.
#include "host_stubs.h"
#include "tests/lib/radix_entry_cases.h"

using namespace radix_entry_cases;

TEST(RadixEntry, ValueEntriesKeepThirtyOneBits) { check_value_entries(); }

TEST(RadixEntry, InternalEntriesKeepTheirNumbers) { check_internal_entries(); }

TEST(RadixEntry, ErrorEntriesDecodeByValue) { check_error_entries(); }

TEST(RadixEntry, IndexZeroAloneNeedsNoNode) { check_trees_without_nodes(); }

TEST(RadixEntry, RefusedStoreAnswersTheErrorWord)
{
    xa_tree xa = {XA_FLAGS_PLAIN, nullptr};
    abi32_board().clear();
    void* result = xa_store_held(&xa, 0, xa_retry_entry, 0);
    EXPECT_EQ(word(result), 0xffffffaau);
    EXPECT_EQ(xa.head, nullptr);
    EXPECT_EQ(abi32_board(), "------------[ cut here ]------------\nWARNING: at lib/xarray:1542\n");
}

TEST(RadixEntry, RecordsHaveTheirThirtyTwoBitLayout)
{
    EXPECT_EQ(sizeof(xa_tree), 8u);
    EXPECT_EQ(sizeof(radix_tree_node), 300u);
    EXPECT_EQ(sizeof(xa_cursor), 24u);
}
