// The stress mode itself: with every function entry of the module a
// possible preemption point, a counter updated without an interrupts-off
// section loses updates, the same counter inside one keeps them all, and a
// seed gives the same run every time.
#include "support/host_threads.h"
#include "support/sim_test.h"

#include <quarnevel/host.h>
#include <vantu/cpu.h>
#include <vantu/math64.h>

#include <cstdlib>
#include <string>

using namespace vmod;

namespace {

constexpr int threads = 2;
constexpr int rounds = 2000;

// The seed of this run of the suite, or a fixed one.
u64 stress_seed()
{
    const char* seed = std::getenv("SIM_STRESS_SEED");
    return seed ? std::strtoull(seed, nullptr, 0) : 1;
}

class StressProbe : public SimTest {
protected:
    sim::machine_config config() override
    {
        sim::machine_config c;
        c.stress_seed = seed_;
        return c;
    }

    struct outcome {
        u32 count;
        std::string writers;  // which thread wrote, write by write
    };

    // Threads that each add 1 to the counter `rounds` times, the new value
    // computed by the module between the read and the write.
    outcome count(bool in_section)
    {
        outcome o{0, {}};
        run([&] {
            int done = 0;
            for (int i = 0; i < threads; i++)
                spawn(machine(), "bumper", [&, i] {
                    for (int r = 0; r < rounds; r++) {
                        u32 flags = in_section ? cpu_irq_save() : 0;
                        o.count = static_cast<u32>(u64_div(o.count + 1ull, 1));
                        if (in_section)
                            cpu_flags_restore(flags);
                        o.writers += static_cast<char>('0' + i);
                    }
                    done++;
                });
            while (done < threads)
                Delay(1);
        });
        return o;
    }

    void new_machine(u64 seed)
    {
        seed_ = seed;
        machine_.reset();
        machine_ = std::make_unique<sim::machine>(config());
    }

    u64 seed_ = stress_seed();
};

}  // namespace

TEST_F(StressProbe, ACounterUpdatedWithoutAnInterruptsOffSectionLosesUpdates)
{
    EXPECT_LT(count(false).count, static_cast<u32>(threads * rounds)) << "seed " << seed_;
}

TEST_F(StressProbe, InAnInterruptsOffSectionItKeepsEveryUpdate)
{
    EXPECT_EQ(count(true).count, static_cast<u32>(threads * rounds)) << "seed " << seed_;
}

// Without the mode nothing preempts the loop: it never loses an update,
// which is why the mode exists.
TEST_F(StressProbe, WithoutTheModeTheRaceNeverShows)
{
    new_machine(0);
    EXPECT_EQ(count(false).count, static_cast<u32>(threads * rounds));
}

TEST_F(StressProbe, TheSameSeedGivesTheSameRun)
{
    u64 seed = seed_;
    outcome first = count(false);
    new_machine(seed);
    outcome again = count(false);
    EXPECT_EQ(again.count, first.count) << "seed " << seed;
    EXPECT_EQ(again.writers, first.writers) << "seed " << seed;
    new_machine(seed + 1);
    EXPECT_NE(count(false).writers, first.writers) << "seeds " << seed << " and " << seed + 1;
}
