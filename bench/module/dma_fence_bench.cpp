// Fences and reservation objects beside the same work done with the
// standard library (std::vector and std::function). Each benchmark runs
// both in turns on the simulated machine and reports the module's time per
// round, the peer's, and their ratio (module / peer).
#include "module/module_machine.h"

#include <vantu/dma-fence.h>
#include <vantu/dma-resv.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

using namespace vmod;

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr int rounds_per_iteration = 64;
constexpr int callbacks_per_fence = 8;
constexpr u32 resv_contexts = 4;

const char* bench_name(dma_fence_base*) { return "bench"; }
const dma_fence_funcs bench_funcs = {false, bench_name, bench_name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Times module() and peer() over the benchmark's iterations and reports
// both per round and their ratio.
template <typename ModuleRound, typename PeerRound>
void run_side_by_side(benchmark::State& state, ModuleRound module, PeerRound peer)
{
    std::chrono::nanoseconds module_time{0}, peer_time{0};
    for (auto _ : state) {
        auto t0 = bench_clock::now();
        for (int r = 0; r < rounds_per_iteration; r++)
            module();
        auto t1 = bench_clock::now();
        for (int r = 0; r < rounds_per_iteration; r++)
            peer();
        auto t2 = bench_clock::now();
        module_time += t1 - t0;
        peer_time += t2 - t1;
    }
    double rounds = static_cast<double>(state.iterations()) * rounds_per_iteration;
    state.counters["module_ns"] = static_cast<double>(module_time.count()) / rounds;
    state.counters["std_ns"] = static_cast<double>(peer_time.count()) / rounds;
    state.counters["ratio"] = peer_time.count() ? static_cast<double>(module_time.count()) / peer_time.count() : 0;
}

}  // namespace

// A fence with 8 callbacks attached, then signalled; beside a vector of 8
// std::function callbacks filled and run in order.
static void BM_FenceAttachSignal8(benchmark::State& state)
{
    run_on_module_machine(state, [&] {
        struct counted_cb {
            dma_fence_callback cb;
            u32* runs;
        };
        u32 runs = 0;
        spinlock lock;
        dma_fence_base fence;
        counted_cb cbs[callbacks_per_fence];
        for (auto& c : cbs)
            c.runs = &runs;
        u64 context = dma_fence_alloc_contexts(1);
        u64 seqno = 0;

        std::vector<std::function<void()>> peer_cbs;
        u32 peer_runs = 0;

        run_side_by_side(
            state,
            [&] {
                dma_fence_setup(&fence, &bench_funcs, &lock, context, ++seqno);
                for (auto& c : cbs)
                    dma_fence_attach_callback(&fence, &c.cb, [](dma_fence_base*, dma_fence_callback* cb) {
                        (*container_of(cb, &counted_cb::cb)->runs)++;
                    });
                dma_fence_mark_signaled(&fence);
            },
            [&] {
                peer_cbs.clear();
                for (int i = 0; i < callbacks_per_fence; i++)
                    peer_cbs.emplace_back([&peer_runs] { peer_runs++; });
                for (auto& f : peer_cbs)
                    f();
            });
        benchmark::DoNotOptimize(runs);
        benchmark::DoNotOptimize(peer_runs);
    });
}
BENCHMARK(BM_FenceAttachSignal8);

// A shared fence added to a reservation object (replacing the one of its
// context) and the object tested for idleness; beside a vector of
// (context, std::function test) pairs doing the same.
static void BM_ResvAddTestSignaled(benchmark::State& state)
{
    run_on_module_machine(state, [&] {
        spinlock lock;
        dma_fence_base fences[resv_contexts];
        u64 context = dma_fence_alloc_contexts(resv_contexts);
        for (u32 i = 0; i < resv_contexts; i++)
            dma_fence_setup(&fences[i], &bench_funcs, &lock, context + i, 1);
        dma_resv_obj obj;
        dma_resv_setup(&obj);
        if (ww_mutex_acquire(&obj.lock, nullptr))
            return state.SkipWithError("reservation lock");
        u32 next = 0;
        bool idle = false;

        struct peer_fence {
            u64 context;
            bool signaled;
        };
        peer_fence peer_fences[resv_contexts];
        for (u32 i = 0; i < resv_contexts; i++)
            peer_fences[i] = {context + i, false};
        std::vector<std::pair<u64, std::function<bool()>>> peer_list;
        u32 peer_next = 0;
        bool peer_idle = false;

        run_side_by_side(
            state,
            [&] {
                if (dma_resv_reserve_shared_slots(&obj, 1))
                    return;
                dma_resv_add_shared(&obj, &fences[next++ % resv_contexts]);
                idle = dma_resv_is_idle(&obj, true);
            },
            [&] {
                peer_fence* f = &peer_fences[peer_next++ % resv_contexts];
                std::function<bool()> test = [f] { return f->signaled; };
                bool replaced = false;
                for (auto& entry : peer_list) {
                    if (entry.first == f->context || entry.second()) {
                        entry = {f->context, std::move(test)};
                        replaced = true;
                        break;
                    }
                }
                if (!replaced)
                    peer_list.emplace_back(f->context, std::move(test));
                peer_idle = true;
                for (auto& entry : peer_list)
                    if (!entry.second()) {
                        peer_idle = false;
                        break;
                    }
            });
        benchmark::DoNotOptimize(idle);
        benchmark::DoNotOptimize(peer_idle);
        dma_resv_teardown(&obj);
        ww_mutex_release(&obj.lock);
    });
}
BENCHMARK(BM_ResvAddTestSignaled);
