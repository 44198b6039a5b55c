// Nanosecond arithmetic in the 32-bit build, where its divisions run on the
// processor's 64-by-32 divide: the native tables.
#include "host_stubs.h"

#include "tests/runtime/ktime_cases.h"

using namespace ktime_cases;

TEST(Ktime, TimespecFromNsFloorsTowardMinusInfinity) { check_timespec_table(); }

TEST(Ktime, DivNsTruncatesAndHalvesWideDivisors) { check_div_table(); }

TEST(Ktime, AdditionSaturatesOnOverflowAndOnANegativeOrShrinkingSum) { check_add_table(); }

TEST(HrtimerAdvance, AddsWholeIntervalsOfAtLeastOneTick) { check_advance_table(); }
