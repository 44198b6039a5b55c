// Costs of the simulated machine: thread switches, host calls, device
// register accesses and virtual time.
#include "host/machine.h"
#include "host/memory.h"
#include "host/sched.h"
#include "host/sim_cpu.h"

#include <quarnevel/host.h>
#include <vantu/cpu.h>

#include <benchmark/benchmark.h>

using namespace vmod;

// Two threads handing the processor to each other through their events.
static void BM_EventPingPong(benchmark::State& state)
{
    sim::machine m;
    for (auto _ : state) {
        const int rounds = static_cast<int>(state.range(0));
        m.run([&] {
            vmod::u64 mine = CreateEvent(nullptr, 0);
            vmod::u64 theirs = 0;
            bool ready = false;
            m.create_thread(*m.current_thread()->proc, "peer", [&] {
                theirs = CreateEvent(nullptr, 0);
                ready = true;
                for (int i = 0; i < rounds; i++) {
                    WaitEventTimeout(static_cast<u32>(theirs), static_cast<u32>(theirs >> 32), 100);
                    RaiseEvent(static_cast<u32>(mine), static_cast<u32>(mine >> 32), 0, nullptr);
                }
            });
            while (!ready)
                ChangeTask();
            for (int i = 0; i < rounds; i++) {
                RaiseEvent(static_cast<u32>(theirs), static_cast<u32>(theirs >> 32), 0, nullptr);
                WaitEventTimeout(static_cast<u32>(mine), static_cast<u32>(mine >> 32), 100);
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_EventPingPong)->Arg(10000);

// Ten minutes of host time with four threads sleeping in short steps.
static void BM_TenVirtualMinutes(benchmark::State& state)
{
    for (auto _ : state) {
        sim::machine m;
        m.run([&] {
            for (u32 i = 0; i < 4; i++)
                m.create_thread(*m.current_thread()->proc, "sleeper", [i] {
                    while (GetClockNs() < 600'000'000'000ull)
                        Delay(i + 1);
                });
            while (GetClockNs() < 600'010'000'000ull)
                Delay(100);
        });
    }
}
BENCHMARK(BM_TenVirtualMinutes)->Unit(benchmark::kMillisecond);

// A device register read through the processor layer (RAM-backed here).
static void BM_RegisterRead(benchmark::State& state)
{
    sim::machine m;
    m.run([&] {
        u32 phys = AllocPage();
        void* io = MapIoMem(phys, 4096, 0x1b);
        for (auto _ : state)
            benchmark::DoNotOptimize(cpu_mmio_read32(io));
    });
}
BENCHMARK(BM_RegisterRead);

// The simulator's accounting of its own time: one span, as each device
// register access, timed event pass and host export pays it.
static void BM_SimCpuSpan(benchmark::State& state)
{
    for (auto _ : state) {
        sim::sim_cpu::scope busy;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SimCpuSpan);

// An interrupts-off section of the processor layer: save and disable, then
// restore.
static void BM_IrqOffSection(benchmark::State& state)
{
    sim::machine m;
    m.run([&] {
        for (auto _ : state) {
            u32 flags = cpu_irq_save();
            benchmark::ClobberMemory();
            cpu_flags_restore(flags);
        }
    });
}
BENCHMARK(BM_IrqOffSection);

// Building and tearing down a machine (the fixed cost of every test).
static void BM_MachineLifetime(benchmark::State& state)
{
    for (auto _ : state) {
        sim::machine m;
        benchmark::DoNotOptimize(m.now_ns());
    }
}
BENCHMARK(BM_MachineLifetime)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
