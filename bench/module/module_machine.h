// The one machine on which the module's benchmarks run: the runtime starts
// once per process, on this machine, and every benchmark runs its body on
// it.
#pragma once

#include "host/machine.h"

#include <vantu/runtime.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

// A steady-clock interval in seconds, for manual timing.
inline double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs body as a thread of the machine, the runtime started; a failed
// start-up skips the benchmark.
inline void run_on_module_machine(benchmark::State& state, const std::function<void()>& body)
{
    static sim::machine machine;
    static int started = 1;  // 1: not tried yet
    machine.run([&] {
        if (started == 1)
            started = vmod::zuv_runtime_init(nullptr);
        if (started)
            state.SkipWithError("runtime start-up failed");
        else
            body();
    });
}
