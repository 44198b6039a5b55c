// Runs every benchmark of the module on one thread of one simulated machine:
// the module's allocator keeps its state for the machine it started on, so
// benchmarks cannot each build a machine of their own.
#include "host/machine.h"

#include <benchmark/benchmark.h>

#include <cstdio>

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    sim::machine m;
    auto result = m.run([] { benchmark::RunSpecifiedBenchmarks(); }, "bench");
    benchmark::Shutdown();
    if (!result.ok)
        std::fprintf(stderr, "%s\n", result.failure.c_str());
    return result.ok ? 0 : 1;
}
