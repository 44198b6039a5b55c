// The simulator's own processor time: timed device events count as the
// simulator's, the module's code does not, not even while a span of the
// thread it interrupted is open.
#include "support/sim_test.h"

#include "host/sim_cpu.h"

#include <quarnevel/host.h>

#include <chrono>

using namespace vmod;

namespace {

using sim_cpu_ms = std::chrono::milliseconds;

// Spins on the host's wall clock without calling the host.
void sim_cpu_spin(sim_cpu_ms d)
{
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
    }
}

u64 sim_cpu_ns_of(sim_cpu_ms d) { return static_cast<u64>(std::chrono::nanoseconds(d).count()); }

void HOSTCALL sim_cpu_spinning_thread()
{
    sim_cpu_spin(sim_cpu_ms(200));
    host_end_thread();
}

}  // namespace

using SimCpu = SimTest;

// The bounds leave a wide margin: the event's spin can only last longer on
// a busy host, and 200 ms of the module's spin must not show up at all.
TEST_F(SimCpu, TimedEventsCountAndTheModulesOwnWorkDoesNot)
{
    u64 before = sim::machine::sim_cpu_ns();
    u64 after_event = 0, after_module = 0;
    machine().schedule_in(1'000, [] { sim_cpu_spin(sim_cpu_ms(30)); });
    run([&] {
        Delay(1);  // the event fires while this thread sleeps
        after_event = sim::machine::sim_cpu_ns();
        sim_cpu_spin(sim_cpu_ms(200));
        after_module = sim::machine::sim_cpu_ns();
    });
    EXPECT_GE(after_event - before, sim_cpu_ns_of(sim_cpu_ms(30)));
    EXPECT_LT(after_module - after_event, sim_cpu_ns_of(sim_cpu_ms(100)));
}

TEST_F(SimCpu, ASpanClosesWhileItsThreadGivesUpTheProcessor)
{
    u64 inside = 0;
    run([&] {
        ASSERT_GT(CreateThread(1, sim_cpu_spinning_thread), 0u);
        u64 t0 = sim::machine::sim_cpu_ns();
        {
            sim::sim_cpu::scope busy;
            ChangeTask();  // the other thread spins its 200 ms here
        }
        inside = sim::machine::sim_cpu_ns() - t0;
    });
    EXPECT_LT(inside, sim_cpu_ns_of(sim_cpu_ms(100)));
}
