// 64-bit counters on the simulated machine's processor layer.
#include "support/sim_test.h"
#include "tests/lib/atomic64_cases.h"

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

namespace {

struct shared_counter {
    atomic64_counter value = atomic64_initial(0);
    int handler_calls = 0;
};

u32 HOSTCALL count_in_handler(void* data)
{
    auto* s = static_cast<shared_counter*>(data);
    atomic64_increase(0x100000000ll, &s->value);
    s->handler_calls++;
    return 1;
}

}  // namespace

// An interrupt that arrives while the thread is changing the counter runs
// after the change, never in the middle of it: no update is lost, from
// either side.
TEST_F(Atomic64, UpdatesFromInterruptHandlersAreNeverLost)
{
    shared_counter s;
    run([&] {
        ASSERT_NE(AttachIntHandler(11, count_in_handler, &s), 0u);
        for (int i = 1; i <= 50; i++)
            machine().schedule_in(static_cast<u64>(i) * 20'000, [&] { machine().raise_irq(11); });
        int rounds = 0;
        u64 start = GetClockNs();
        while (GetClockNs() - start < 2'000'000) {
            atomic64_fetch_increase(1, &s.value);
            rounds++;
        }
        EXPECT_EQ(s.handler_calls, 50);
        EXPECT_EQ(atomic64_get(&s.value), static_cast<s64>(s.handler_calls) << 32 | rounds);
    });
}
