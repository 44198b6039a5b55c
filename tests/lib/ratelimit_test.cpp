// Rate limiting: a burst per window, and the count of what was held back
// reported when the next window starts.
#include "support/sim_test.h"

#include <vantu/jiffies.h>
#include <vantu/ratelimit.h>

#include <quarnevel/host.h>

#include <string>

using namespace vmod;

namespace {

// Lets n events try; returns how many got through.
int events(ratelimit_window* w, int n, const char* name = "test_site")
{
    // Each call yields 1 when the event may pass and 0 when it is held back, so the sum is the
    // number let through.
    int allowed = 0;
    for (int i = 0; i < n; i++)
        allowed += ratelimit_allow(w, name);
    return allowed;
}

void ticks_pass(u32 ticks)
{
    // The delay comes first and the tick count is refreshed after it, so that the limiter sees the
    // time that has passed.
    Delay(ticks);
    zuv_jiffies_update();
}

}  // namespace

using Ratelimit = SimTest;

TEST_F(Ratelimit, TenPerWindowThenTheHeldBackCountIsReported)
{
    run([&] {
        zuv_jiffies_update();
        // A copy, so the counts gathered here do not alter the shared default.
        ratelimit_window w = ratelimit_default_window;
        EXPECT_EQ(events(&w, 10), 10);
        EXPECT_EQ(events(&w, 5), 0);
        ticks_pass(499);
        EXPECT_EQ(events(&w, 1), 0) << "the window has not passed yet";
        EXPECT_EQ(machine().debug_board().text(), "");

        // 499 + 2 = 501 ticks have now passed, one more than the window's 500. The next event
        // opens a new window and reports 5 + 1 = 6 held back.
        ticks_pass(2);
        EXPECT_EQ(ratelimit_allow(&w, "i2c_quirk_error"), 1);
        EXPECT_EQ(machine().debug_board().text(), "i2c_quirk_error: 6 callbacks suppressed\n");
        EXPECT_EQ(w.suppressed, 0u);
        // The event that opened the window already used one of its ten places.
        EXPECT_EQ(events(&w, 12), 9);
    });
}

TEST_F(Ratelimit, WindowsThatLetNothingOrEverythingThrough)
{
    run([&] {
        zuv_jiffies_update();
        ratelimit_window none = {500, 0, 0, 0, 0, 0};
        EXPECT_EQ(events(&none, 5), 0);
        EXPECT_EQ(none.suppressed, 5u);

        ratelimit_window off = {0, 10, 0, 0, 0, 0};
        EXPECT_EQ(events(&off, 50), 50);
        EXPECT_EQ(off.passed, 0u) << "an unlimited window is not touched";
        EXPECT_EQ(off.window_start, 0u);
    });
}

TEST_F(Ratelimit, AQuietWindowCarriesTheCountOver)
{
    run([&] {
        zuv_jiffies_update();
        ratelimit_window w = ratelimit_default_window;
        w.flags = ratelimit_quiet;
        EXPECT_EQ(events(&w, 13), 10);
        ticks_pass(501);
        EXPECT_EQ(events(&w, 12), 10);
        // Three were held back in the first window and two in the second. The quiet flag prints no
        // report, and the sum is kept instead of being reset.
        EXPECT_EQ(w.suppressed, 5u);
    });
    EXPECT_EQ(machine().debug_board().text(), "");
}
