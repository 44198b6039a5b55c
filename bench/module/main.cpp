// Benchmarks of the module's own code on the simulated machine.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
