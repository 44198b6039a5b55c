// The watchdog: a run that cannot finish fails fast, and its report says
// what every thread waits for (the lock and its holder, the queue, the
// event) with the last lines of the debug board.
#include "support/host_threads.h"
#include "support/sim_test.h"

#include <quarnevel/host.h>
#include <vantu/completion.h>
#include <vantu/cpu.h>
#include <vantu/mutex.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// A short wall-clock guard and interrupt-off limit, so that every hang
// here ends in a moment.
class Hangs : public SimTest {
protected:
    sim::machine_config config() override
    {
        sim::machine_config c;
        c.wall_limit_ms = 300;
        c.irq_off_limit_ns = 100'000'000;
        return c;
    }
};

std::string host_hex(const void* p)
{
    char text[16];
    std::snprintf(text, sizeof text, "%#x", host_addr(p));
    return text;
}

volatile bool g_never_set;

}  // namespace

TEST_F(Hangs, TwoThreadsDeadlockedOnTwoMutexesNameTheLocksAndTheirHolders)
{
    std::string a_at, b_at;
    u32 first = 0, peer = 0;
    auto r = machine().run([&] {
        mutex a, b;
        mutex_setup(&a, "a", nullptr);
        mutex_setup(&b, "b", nullptr);
        a_at = host_hex(&a);
        b_at = host_hex(&b);
        first = GetPid();
        zuv_mutex_acquire(&a);
        spawn(machine(), "peer", [&] {
            peer = GetPid();
            zuv_mutex_acquire(&b);
            Delay(1);
            zuv_mutex_acquire(&a);
        });
        Delay(1);  // the peer holds b now
        zuv_mutex_acquire(&b);
    }, "first");
    ASSERT_FALSE(r.ok);
    std::string first_name = "pid " + std::to_string(first) + " \"first\"";
    std::string peer_name = "pid " + std::to_string(peer) + " \"peer\"";
    EXPECT_TRUE(contains(r.failure, "deadlock:")) << r.failure;
    EXPECT_TRUE(contains(r.failure, first_name + " waits for mutex \"b\" at " + b_at + ", held by " + peer_name))
        << r.failure;
    EXPECT_TRUE(contains(r.failure, peer_name + " waits for mutex \"a\" at " + a_at + ", held by " + first_name))
        << r.failure;
    EXPECT_TRUE(contains(r.failure, "waits for mutex \"a\" at " + a_at + " held by " + first_name)) << "the thread list";
    EXPECT_LT(machine().now_ns(), 5'000'000'000ull) << "found within a few sleeps, not at the time limit";
}

// Hangs where a thread keeps the processor: each is stopped, and the report
// says how and with what interrupt state.
TEST_F(Hangs, SpinningThreadsAreStopped)
{
    struct hang {
        const char* what;
        std::function<void()> body;
        std::vector<std::string> report;
        bool others_run;  // check points with interrupts on let the others in
    };
    const std::vector<hang> cases = {
        {"spin with interrupts off",
         [] {
             cpu_irq_disable();
             while (!g_never_set) {
             }
         },
         {"wall-clock guard", "reached no check point", "with interrupts off", "\"spinner\""},
         false},
        {"busy loop",
         [] {
             volatile u64 n = 0;
             for (;;)
                 n = n + 1;
         },
         {"wall-clock guard", "reached no check point", "\"spinner\""},
         false},
        {"pause loop",
         [] {
             for (;;)
                 cpu_pause();
         },
         {"wall-clock guard", "stopped at a check point", "\"spinner\""},
         true},
        {"pause loop with interrupts off",
         [] {
             cpu_irq_disable();
             for (;;)
                 cpu_pause();
         },
         {"kept interrupts disabled for 100 ms", "\"spinner\""},
         false},
    };
    for (const auto& c : cases) {
        machine_.reset();
        machine_ = std::make_unique<sim::machine>(config());
        g_never_set = false;
        auto r = machine().run([&] {
            // A thread that would end the spin, if it ever ran.
            spawn(machine(), "helper", [] { g_never_set = true; });
            c.body();
        }, "spinner");
        ASSERT_FALSE(r.ok) << c.what;
        for (const auto& line : c.report)
            EXPECT_TRUE(contains(r.failure, line)) << c.what << ": " << line << "\n" << r.failure;
        EXPECT_TRUE(contains(r.failure, "stopped by the watchdog")) << c.what << "\n" << r.failure;
        EXPECT_EQ(g_never_set, c.others_run) << c.what;
    }
}

// Threads that wait for ever, each for something else, while the clock
// keeps going: the report at the time limit names each wait.
TEST_F(Hangs, TheReportNamesEveryWait)
{
    std::string never_at;
    machine().create_thread(machine().kernel_process(), "waiter", [&] {
        completion never;
        completion_setup(&never);
        never_at = host_hex(&never);
        completion_wait(&never);
    });
    machine().create_thread(machine().kernel_process(), "sleeper", [] {
        u64 ev = CreateEvent(nullptr, 0);
        for (;;)
            WaitEventTimeout(static_cast<u32>(ev), static_cast<u32>(ev >> 32), 50);
    });
    machine().debug_board().write("an early line\n");
    for (int i = 0; i < 30; i++)
        machine().debug_board().write(("line " + std::to_string(i) + "\n").c_str());
    auto r = machine().run_until([] { return false; }, 3'000'000'000ull);
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(contains(r.failure, "time limit")) << r.failure;
    EXPECT_TRUE(contains(r.failure, "\"waiter\"")) << r.failure;
    EXPECT_TRUE(contains(r.failure, "waits for completion at " + never_at)) << r.failure;
    EXPECT_TRUE(contains(r.failure, "\"waiter\" of kernel: blocked on event 0x")) << r.failure;
    EXPECT_TRUE(contains(r.failure, "line 29\n")) << "the last board lines";
    EXPECT_TRUE(contains(r.failure, "line 10\n")) << r.failure;
    EXPECT_FALSE(contains(r.failure, "line 9\n")) << "only the last twenty";
    EXPECT_FALSE(contains(r.failure, "an early line")) << r.failure;
}
