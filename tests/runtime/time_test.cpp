// The tick clock and its conversions.
#include "support/sim_test.h"

#include <vantu/jiffies.h>

#include <quarnevel/host.h>

using namespace vmod;

TEST(Jiffies, ConversionsRoundUpAndCap)
{
    struct {
        s32 ms;
        u32 jiffies;
    } from_ms[] = {{0, 0}, {1, 1}, {10, 1}, {11, 2}, {-1, 0x3ffffffe}, {0x7fffffff, 214748365}};
    for (const auto& c : from_ms)
        EXPECT_EQ(zuv_ms_to_jiffies(c.ms), c.jiffies) << c.ms << " ms";

    struct {
        u32 us;
        u32 jiffies;
    } from_us[] = {{0, 0}, {1, 1}, {10000, 1}, {10001, 2}, {0xffffb1e0u, 429495}, {0xffffb1e1u, 0x3ffffffe}};
    for (const auto& c : from_us)
        EXPECT_EQ(zuv_us_to_jiffies(c.us), c.jiffies) << c.us << " us";

    EXPECT_EQ(zuv_jiffies_to_ms(7), 70u);
    EXPECT_EQ(zuv_jiffies_to_us(7), 70000u);
    EXPECT_EQ(zuv_jiffies64_to_ns(0x100000000ull), 0x100000000ull * 10'000'000);
    EXPECT_EQ(zuv_jiffies64_to_ms(0x100000000ull), 0x100000000ull * 10);
    EXPECT_EQ(zuv_ns_to_jiffies64(19'999'999), 1u);
    EXPECT_EQ(zuv_ns_to_jiffies(10'000'000ull << 32 | 30'000'000), 3u) << "the low 32 bits of the count";
}

TEST(Jiffies, ComparisonsSurviveTheWrap)
{
    EXPECT_TRUE(time_after(5, 0xfffffffbu));
    EXPECT_TRUE(time_before(0xfffffffbu, 5));
    EXPECT_TRUE(time_after_eq(7, 7));
    EXPECT_FALSE(time_after(7, 7));
    EXPECT_TRUE(time_before_eq(7, 7));
}

class JiffiesWrap : public SimTest {
protected:
    sim::machine_config config() override
    {
        sim::machine_config c;
        c.start_ticks = 0xfffffff0u;
        return c;
    }
};

TEST_F(JiffiesWrap, TheClockFollowsTheHostAndCountsItsWraps)
{
    run([&] {
        zuv_jiffies_update();
        EXPECT_EQ(zuv_jiffies, GetTimerTicks());
        u64 before = zuv_jiffies64_read();
        EXPECT_EQ(before >> 32, 0u);
        Delay(32);
        EXPECT_EQ(zuv_jiffies, static_cast<u32>(before)) << "read directly, the word is not refreshed";
        u64 after = zuv_jiffies64_read();
        EXPECT_EQ(after - before, 32u);
        EXPECT_EQ(after >> 32, 1u);
        EXPECT_EQ(zuv_jiffies, GetTimerTicks());
    });
}
