// The driver's streaming-load copies out of write-combined memory beside
// memcpy of the same bytes, at 4 KB and 1 MB: the aligned copy, and the
// any-alignment copy from a source 4 bytes past a line with a partial last
// line. On the simulated machine each 16-byte streaming load is a call into
// the processor layer, so the ratio weighs that layer, not the instruction.
#include "module/module_machine.h"
#include "side_by_side.h"

#include "drivers/gpu/drm/vyra/vyra_memcpy.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

namespace {

void BM_WcCopy(benchmark::State& state, bool aligned)
{
    const size_t len = static_cast<size_t>(state.range(0));
    void* s = nullptr;
    void* d = nullptr;
    if (posix_memalign(&s, 64, len + 64) || posix_memalign(&d, 64, len + 64)) {
        state.SkipWithError("no memory");
        return;
    }
    std::memset(s, 0x5a, len + 64);
    auto* src = static_cast<const unsigned char*>(s) + (aligned ? 0 : 4);
    auto* dst = static_cast<unsigned char*>(d);
    const size_t n = aligned ? len : len - 7;
    run_on_module_machine(state, [&] {
        vmod::vyra_memcpy_setup_early(nullptr);
        if (!vmod::vyra_has_memcpy_from_wc()) {
            state.SkipWithError("no streaming loads on this processor");
            return;
        }
        time_side_by_side(
            state,
            [&] {
                if (aligned)
                    (void)vmod::vyra_copy_from_wc_mem(dst, src, n);
                else
                    vmod::vyra_copy_from_wc_unaligned(dst, src, n);
                benchmark::ClobberMemory();
                return uint64_t{n};
            },
            [&] {
                std::memcpy(dst, src, n);
                benchmark::ClobberMemory();
                return uint64_t{n};
            });
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    std::free(s);
    std::free(d);
}
BENCHMARK_CAPTURE(BM_WcCopy, aligned, true)->Arg(4096)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_WcCopy, unaligned, false)->Arg(4096)->Arg(1 << 20);

}  // namespace
