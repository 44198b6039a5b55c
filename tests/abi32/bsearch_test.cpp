// Binary search over sorted arrays in the 32-bit build.
#include "tests/lib/bsearch_cases.h"

using namespace bsearch_cases;

TEST(BinarySearch, FindsPresentKeysAndNotMissingOnes) { check_search_table(); }

TEST(BinarySearch, EmptyArrayIsNeverRead) { check_empty_array(); }

TEST(BinarySearch, EveryKeyOfEverySizeInLogarithmicProbes) { check_every_key_of_every_size(); }
