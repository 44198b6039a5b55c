// 64-bit counters in the 32-bit build, on the test program's stand-in
// interrupt flag: the native tables, and every operation is an
// interrupts-off section.
#include "host_stubs.h"

#include "tests/lib/atomic64_cases.h"

#include <vantu/atomic64.h>

#include <iterator>

using namespace vmod;
using namespace atomic64_cases;

// Runs the shared tables of 64-bit counter cases, one test per group of operations, and then walks
// all five tables again to look at the interrupt flag instead of the results. A table added to the
// shared cases has to be entered in both places.
TEST(Atomic64, ReadAndSet) { check_counter_table(read_and_set_cases); }

TEST(Atomic64, AddAndSubtractCarryBetweenTheWordsAndWrap) { check_counter_table(add_and_subtract_cases); }

TEST(Atomic64, MaskOperations) { check_counter_table(mask_cases); }

TEST(Atomic64, ExchangeAndCompareExchange) { check_counter_table(exchange_cases); }

TEST(Atomic64, DecreaseIfPositiveAndIncreaseUnless) { check_counter_table(conditional_cases); }

TEST(Atomic64, EveryOperationDisablesInterrupts)
{
    const counter_case* tables[] = {read_and_set_cases, add_and_subtract_cases, mask_cases, exchange_cases,
                                    conditional_cases};
    usize sizes[] = {std::size(read_and_set_cases), std::size(add_and_subtract_cases), std::size(mask_cases),
                     std::size(exchange_cases), std::size(conditional_cases)};
    for (usize t = 0; t < std::size(tables); t++) {
        for (usize i = 0; i < sizes[t]; i++) {
            const counter_case& k = tables[t][i];
            atomic64_counter c = atomic64_initial(k.before);
            u32 sections = abi32_irq_disables();
            // Read after the counter is set up, so that only the operation itself is measured. The
            // count must grow, by one or more, and interrupts must be on again afterwards.
            k.run(&c, k.a, k.b);
            EXPECT_GT(abi32_irq_disables(), sections) << k.call;
            EXPECT_TRUE(abi32_irqs_enabled()) << k.call;
        }
    }
}
