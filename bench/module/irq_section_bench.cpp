// The runtime's interrupt-off section (every spinlock): the processor
// layer's flag with the calling thread's nesting record.
#include "module/module_machine.h"

#include <vantu/spinlock.h>

#include <benchmark/benchmark.h>

namespace {

void BM_SpinLockSection(benchmark::State& state)
{
    run_on_module_machine(state, [&] {
        vmod::spinlock lock;
        for (auto _ : state) {
            vmod::irq_lock_guard guard(&lock);
            benchmark::ClobberMemory();
        }
    });
}
BENCHMARK(BM_SpinLockSection);

}  // namespace
