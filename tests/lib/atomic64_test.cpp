// 64-bit counters on the simulated machine's processor layer.
#include "support/sim_test.h"
#include "tests/lib/atomic64_cases.h"
#include "tests/lib/interrupt_race.h"

#include <quarnevel/host.h>
#include <vantu/atomic64.h>
#include <vantu/cpu.h>

using namespace vmod;
using namespace atomic64_cases;

using Atomic64 = SimTest;

TEST_F(Atomic64, ReadAndSet)
{
    run([&] { check_counter_table(read_and_set_cases); });
}

TEST_F(Atomic64, AddAndSubtractCarryBetweenTheWordsAndWrap)
{
    run([&] { check_counter_table(add_and_subtract_cases); });
}

TEST_F(Atomic64, MaskOperations)
{
    run([&] { check_counter_table(mask_cases); });
}

TEST_F(Atomic64, ExchangeAndCompareExchange)
{
    run([&] { check_counter_table(exchange_cases); });
}

TEST_F(Atomic64, DecreaseIfPositiveAndIncreaseUnless)
{
    run([&] { check_counter_table(conditional_cases); });
}

// An interrupt that arrives while the thread is changing the counter runs
// after the change, never in the middle of it: no update is lost, from
// either side.
TEST_F(Atomic64, UpdatesFromInterruptHandlersAreNeverLost)
{
    run([&] {
        atomic64_counter value = atomic64_initial(0);
        auto n = race_with_interrupts(
            machine(), [&] { atomic64_fetch_increase(1, &value); },
            [&] { atomic64_increase(0x100000000ll, &value); });
        EXPECT_EQ(atomic64_get(&value), static_cast<s64>(n.handler_calls) << 32 | n.rounds);
    });
}
