/*
 * Runs a process on the simulated host and checks that Delay(5) advances the tick counter by
 * exactly five.
 */
#include "support/sim_test.h"

#include <quarnevel/host.h>

using Smoke = SimTest;

TEST_F(Smoke, BootsAndRuns)
{
    vmod::u32 t0 = 0, t1 = 0;
    run([&] {
        t0 = GetTimerTicks();
        Delay(5);
        t1 = GetTimerTicks();
    });
    EXPECT_EQ(t1 - t0, 5u);
}
