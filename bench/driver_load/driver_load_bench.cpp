// A full driver load through the module's entry on each machine: the wall
// time of the entry's run (the machine is built outside the timing) and the
// virtual time the load takes on the simulated machine (counter
// "virtual_ms"). A fresh machine per iteration: the module's variables go
// back to their load-time image with each.
#include "host/machine.h"
#include "host/machines.h"

#include <quarnevel/host.h>
#include <vyra515/zuv_driver.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace {

void driver_load(benchmark::State& state, const char* name)
{
    double virtual_ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto machine = std::make_unique<sim::machine>(*sim::named_machine(name));
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        vmod::u64 t0 = 0, t1 = 0;
        auto r = machine->run(
            [&] {
                t0 = machine->now_ns();
                (void)module_entry(1, nullptr);
                t1 = machine->now_ns();
            },
            "loader");
        auto took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        if (!r.ok) {
            state.SkipWithError("the load did not finish");
            break;
        }
        virtual_ns += static_cast<double>(t1 - t0);
        state.PauseTiming();
        machine.reset();
        state.ResumeTiming();
    }
    state.counters["virtual_ms"] = benchmark::Counter(virtual_ns / 1e6, benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(driver_load, laptop, "laptop")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(driver_load, laptop_tgl, "laptop-tgl")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(driver_load, desktop_skl, "desktop-skl")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(driver_load, g45, "g45")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
