// Host contract: the processor layer on the simulated machine.
#include "support/sim_test.h"

#include "host/sched.h"

#include <quarnevel/host.h>
#include <vantu/cpu.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vmod;

using Cpu = SimTest;

TEST_F(Cpu, CpuidReportsTheConfiguredProcessor)
{
    run([&] {
        u32 r[4];
        cpu_cpuid(0, 0, r);
        // The registers arrive in the order EAX, EBX, ECX, EDX, but the vendor string runs through
        // EBX, EDX, ECX, hence the indices 1, 3, 2. The array's extra zero byte ends the string.
        char vendor[13] = {};
        std::memcpy(vendor, &r[1], 4);
        std::memcpy(vendor + 4, &r[3], 4);
        std::memcpy(vendor + 8, &r[2], 4);
        EXPECT_STREQ(vendor, "GenuineIntel");
        // Leaf 0 returns the highest basic leaf, which must be at least 1 for the next query to be
        // valid.
        EXPECT_GE(r[0], 1u);
        cpu_cpuid(1, 0, r);
        EXPECT_EQ((r[0] >> 8) & 15, 6u);
        EXPECT_TRUE((r[3] >> 19) & 1) << "cache-line flush";
        EXPECT_TRUE(cpu_has_fxsr());
    });
}

TEST_F(Cpu, TimeStampCounterFollowsTheVirtualClock)
{
    run([&] {
        u64 f = GetCpuFreq();
        u64 c0 = cpu_rdtsc();
        u64 n0 = GetClockNs();
        Delay(10);
        u64 c1 = cpu_rdtsc();
        u64 n1 = GetClockNs();
        double expect = static_cast<double>(n1 - n0) * static_cast<double>(f) / 1e9;
        // The tolerance is one microsecond's worth of cycles, which leaves room for the clock and
        // counter being read one after the other.
        EXPECT_NEAR(static_cast<double>(c1 - c0), expect, static_cast<double>(f) / 1e6);
        EXPECT_GE(n1 - n0, 90'000'000u);
    });
}

TEST_F(Cpu, BusyWaitingAdvancesTime)
{
    run([&] {
        u64 start = cpu_rdtsc();
        u64 f = GetCpuFreq();
        // If neither reading the counter nor pausing moved virtual time on, this loop would never
        // end. f / 1000 is the number of cycles in a millisecond.
        while (cpu_rdtsc() - start < f / 1000)  // one millisecond
            cpu_pause();
        EXPECT_GE(GetClockNs(), 1'000'000u);
    });
}

TEST_F(Cpu, InterruptFlagIsPerThread)
{
    bool other_saw_enabled = false;
    run([&] {
        EXPECT_TRUE(cpu_irqs_enabled());
        // The second thread gets to run when this one blocks in Delay with its interrupts off. It
        // must still see its own flag enabled.
        machine().create_thread(*machine().current_thread()->proc, "other",
                                [&] { other_saw_enabled = cpu_irqs_enabled(); });
        u32 f = cpu_irq_save();
        EXPECT_FALSE(cpu_irqs_enabled());
        Delay(1);  // a blocking call hands the processor over (misuse, recorded)
        EXPECT_FALSE(cpu_irqs_enabled());
        cpu_flags_restore(f);
        EXPECT_TRUE(cpu_irqs_enabled());
    });
    EXPECT_TRUE(other_saw_enabled);
    // The blocking call with interrupts off is the one expected host error, so it is checked and
    // then cleared.
    EXPECT_EQ(machine().host_errors().size(), 1u);
    machine().clear_host_errors();
}

namespace {

// The caller fills in the stack range and how many probes should block. The probe writes back
// whether its local lay inside that range.
struct stack_probe {
    u8* base;
    size_t size;
    bool local_inside;
    int depth;
};

// The address of a local shows which stack is in use. With depth 1 the thread blocks once before
// returning, so the switched stack must survive a reschedule. The result is 7 + 1 = 8, where the 1
// is read back from the local afterwards.
s32 probe(void* arg)
{
    auto* p = static_cast<stack_probe*>(arg);
    volatile u8 local[64] = {};
    local[0] = 1;
    u8* at = const_cast<u8*>(&local[0]);
    p->local_inside = at >= p->base && at < p->base + p->size;
    if (p->depth-- > 0)
        Delay(1);  // block while on the other stack
    return 7 + local[0];
}

}  // namespace

TEST_F(Cpu, CallOnStackRunsOnTheGivenStackAndReturnsItsResult)
{
    run([&] {
        constexpr u32 size = 128 * 1024;
        u8* stack = static_cast<u8*>(KernelAlloc(size));
        ASSERT_NE(stack, nullptr);
        stack_probe p{stack, size, false, 1};
        EXPECT_EQ(cpu_call_on_stack(probe, &p, stack, size), 8);
        EXPECT_TRUE(p.local_inside);
        // The thread's own stack is back.
        stack_probe q{stack, size, true, 0};
        EXPECT_EQ(probe(&q), 8);
        EXPECT_FALSE(q.local_inside);
        KernelFree(stack);
    });
}

TEST_F(Cpu, FloatingPointSaveAndRestore)
{
    run([&] {
        // FXSAVE and FXRSTOR need a 512-byte area aligned to 16 bytes.
        alignas(16) u8 area[512];
        cpu_fxsave(area);
        cpu_fninit();
        cpu_fxrstor(area);
        alignas(16) u8 again[512];
        cpu_fxsave(again);
        // The first 32 bytes hold the control and status fields. The register contents come after
        // them and aren't compared.
        EXPECT_EQ(std::memcmp(area, again, 32), 0);
    });
}

TEST_F(Cpu, CacheMaintenanceIsRecordedInOrder)
{
    // Line alignment makes the expected addresses exact: offset 63 belongs to the first line and
    // is recorded as its start, offset 64 as itself.
    alignas(64) static char lines[3 * 64];
    run([&] {
        cpu_clflush(lines + 64);
        cpu_clflush(lines + 63);  // any byte names its line
        cpu_wbinvd();
    });
    const auto& ops = machine().cache_ops();
    EXPECT_EQ(ops.line_flushes,
              (std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(lines + 64), reinterpret_cast<uintptr_t>(lines)}));
    EXPECT_EQ(ops.write_backs, 1u);
}

// A long-running machine keeps a bounded record of its line flushes: past
// the limit it counts them instead.
class CpuShortFlushRecord : public SimTest {
protected:
    sim::machine_config config() override
    {
        sim::machine_config c;
        c.line_flush_limit = 4;
        return c;
    }
};

TEST_F(CpuShortFlushRecord, FlushesPastTheLimitAreCountedNotKept)
{
    alignas(64) static char lines[6 * 64];
    run([&] {
        for (int i = 0; i < 6; i++)
            cpu_clflush(lines + i * 64);
    });
    // This must be a reference, since clearing the list below has to empty the machine's own
    // record.
    auto& ops = machine().cache_ops();
    // With a limit of 4, the flushes at offsets 0, 64, 128 and 192 are kept and the last two are
    // only counted.
    ASSERT_EQ(ops.line_flushes.size(), 4u);
    EXPECT_EQ(ops.line_flushes.back(), reinterpret_cast<uintptr_t>(lines + 3 * 64));
    EXPECT_EQ(ops.line_flushes_dropped, 2u);
    ops.line_flushes.clear();
    run([&] { cpu_clflush(lines + 5 * 64); });
    EXPECT_EQ(ops.line_flushes, std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(lines + 5 * 64)})
        << "a cleared record takes flushes again";
}

// The cost bookkeeping names each charge by the export or operation that
// made it, with the time it began at, and leaves the virtual clock as it
// would run without it.
TEST_F(Cpu, CostBookkeepingNamesEachChargeAndChangesNoTime)
{
    struct charge {
        std::string kind;
        u64 cost, at;
    };
    std::vector<charge> seen;
    u32 tid = 0;
    machine().sched().on_cost([&](const sim::thread* t, const char* kind, u64 cost, u64 at) {
        // Only charges of the thread under test are kept. It stores its tid first thing in the
        // run, so the calls that follow are matched.
        if (t && t->tid == tid)
            seen.push_back({kind, cost, at});
    });
    u64 began = 0, ended = 0;
    run([&] {
        tid = machine().current_thread()->tid;
        began = machine().now_ns();
        (void)GetTimerTicks();
        cpu_pause();
        cpu_pause();
        u32 page = AllocPage();
        FreePage(page);
        ended = machine().now_ns();
    });
    const auto& cfg = machine().config();
    std::vector<std::pair<std::string, u64>> expect = {{"GetTimerTicks", cfg.call_cost_ns},
                                                       {"cpu_pause", cfg.pause_cost_ns},
                                                       {"cpu_pause", cfg.pause_cost_ns},
                                                       {"AllocPage", cfg.call_cost_ns},
                                                       {"FreePage", cfg.call_cost_ns}};
    ASSERT_EQ(seen.size(), expect.size());
    // Each charge must begin where the one before it ended. The second, for instance, starts at
    // began plus the cost of GetTimerTicks. A gap or an overlap would show up as a wrong start
    // time.
    u64 at = began, sum = 0;
    for (size_t i = 0; i < expect.size(); i++) {
        EXPECT_EQ(seen[i].kind, expect[i].first) << i;
        EXPECT_EQ(seen[i].cost, expect[i].second) << i;
        EXPECT_EQ(seen[i].at, at) << i;
        at += seen[i].cost;
        sum += seen[i].cost;
    }
    EXPECT_EQ(ended - began, sum) << "the charges are the whole of the time that passed";
}
