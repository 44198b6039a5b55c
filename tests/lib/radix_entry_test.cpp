// The entry encoding in the native build, where an entry is a 64-bit word.
#include "lib/radix_entry_cases.h"

using namespace radix_entry_cases;

TEST(RadixEntry, ValueEntriesKeepThirtyOneBits) { check_value_entries(); }

TEST(RadixEntry, InternalEntriesKeepTheirNumbers) { check_internal_entries(); }

TEST(RadixEntry, ErrorEntriesDecodeByValue) { check_error_entries(); }

TEST(RadixEntry, IndexZeroAloneNeedsNoNode) { check_trees_without_nodes(); }
