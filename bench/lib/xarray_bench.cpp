// The xarray beside std::map: lookups, and filling an empty array then
// reading every entry back, over dense indexes (0..n-1) and sparse ones (one
// index in 64, so that every leaf node holds one entry). Each benchmark
// runs both sides in turns and reports the time per entry of each and their
// ratio (module / peer; below 1 is faster).
#include "module/module_machine.h"

#include <vantu/radix-tree.h>
#include <vantu/rcupdate.h>
#include <vantu/xarray.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <vector>

using namespace vmod;

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr u32 entries = 4096;
constexpr u32 sparse_stride = 64;

void* item(u32 n) { return reinterpret_cast<void*>(static_cast<uptr>(n + 1) << 2); }

std::vector<u32> indexes(bool sparse)
{
    std::vector<u32> v(entries);
    for (u32 i = 0; i < entries; i++)
        v[i] = sparse ? i * sparse_stride + (i * 7) % sparse_stride : i;
    return v;
}

// Times module() and peer() in turns over the benchmark's iterations, each
// handling `per_round` entries, and reports both and their ratio.
template <typename Module, typename Peer>
void side_by_side(benchmark::State& state, u32 per_round, Module module, Peer peer)
{
    bench_clock::duration module_time{}, peer_time{};
    bool module_first = true;
    u64 rounds = 0;
    for (auto _ : state) {
        for (int side = 0; side < 2; side++) {
            bool module_now = (side == 0) == module_first;
            (module_now ? module_time : peer_time) += module_now ? module() : peer();
        }
        module_first = !module_first;
        rounds++;
    }
    auto per_entry = [&](bench_clock::duration t) {
        return rounds ? std::chrono::duration<double, std::nano>(t).count() / static_cast<double>(rounds * per_round)
                      : 0.0;
    };
    state.counters["module_ns"] = per_entry(module_time);
    state.counters["peer_ns"] = per_entry(peer_time);
    state.counters["ratio"] =
        peer_time.count() ? std::chrono::duration<double>(module_time) / std::chrono::duration<double>(peer_time) : 0.0;
}

// Every entry looked up once, in a shuffled order.
void BM_XarrayLookupVsMapFind(benchmark::State& state)
{
    auto idx = indexes(state.range(0));
    auto order = idx;
    std::shuffle(order.begin(), order.end(), std::mt19937(34));
    std::map<u32, void*> map;
    for (u32 i : idx)
        map[i] = item(i);
    run_on_module_machine(state, [&] {
        xa_tree xa = {XA_FLAGS_PLAIN, nullptr};
        for (u32 i : idx)
            xa_set_entry(&xa, i, item(i), ALLOC_KERNEL);
        side_by_side(
            state, entries,
            [&] {
                auto t0 = bench_clock::now();
                for (u32 i : order)
                    benchmark::DoNotOptimize(xa_lookup(&xa, i));
                return bench_clock::now() - t0;
            },
            [&] {
                auto t0 = bench_clock::now();
                for (u32 i : order)
                    benchmark::DoNotOptimize(map.find(i));
                return bench_clock::now() - t0;
            });
        xa_teardown(&xa);
        rcu_wait_for_callbacks();
    });
}
BENCHMARK(BM_XarrayLookupVsMapFind)->ArgName("sparse")->Arg(0)->Arg(1);

void BM_XarrayStoreLoadVsMap(benchmark::State& state)
{
    auto idx = indexes(state.range(0));
    run_on_module_machine(state, [&] {
        side_by_side(
            state, entries,
            [&] {
                auto t0 = bench_clock::now();
                xa_tree xa = {XA_FLAGS_PLAIN, nullptr};
                for (u32 i : idx)
                    xa_set_entry(&xa, i, item(i), ALLOC_KERNEL);
                for (u32 i : idx)
                    benchmark::DoNotOptimize(xa_lookup(&xa, i));
                xa_teardown(&xa);
                auto t = bench_clock::now() - t0;
                // Freed nodes go back to the cache a grace period later, as
                // between one use of an array and the next (not timed).
                rcu_wait_for_callbacks();
                return t;
            },
            [&] {
                // The map's destruction is timed, as the array's teardown is.
                auto t0 = bench_clock::now();
                {
                    std::map<u32, void*> map;
                    for (u32 i : idx)
                        map[i] = item(i);
                    for (u32 i : idx)
                        benchmark::DoNotOptimize(map.find(i));
                }
                return bench_clock::now() - t0;
            });
    });
}
BENCHMARK(BM_XarrayStoreLoadVsMap)->ArgName("sparse")->Arg(0)->Arg(1);

}  // namespace
