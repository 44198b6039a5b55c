// The xarray against std::map: lookups and store-then-load, over dense
// indexes (0..n-1) and sparse ones (one index in 64, so that every leaf
// node of the array holds one entry).
#include "host/machine.h"

#include <vantu/radix-tree.h>
#include <vantu/rcupdate.h>
#include <vantu/timer.h>
#include <vantu/xarray.h>

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

using namespace vmod;

namespace {

constexpr u32 entries = 4096;

void* item(u32 n) { return reinterpret_cast<void*>(static_cast<uptr>(n + 1) << 2); }

constexpr u32 sparse_stride = 64;

// The indexes of a run: dense 0..n-1, or sparse.
std::vector<u32> indexes(bool sparse)
{
    std::vector<u32> v(entries);
    for (u32 i = 0; i < entries; i++)
        v[i] = sparse ? i * sparse_stride + (i * 7) % sparse_stride : i;
    return v;
}

// The order lookups visit them in: shuffled, so neither side walks in order.
std::vector<u32> lookup_order(const std::vector<u32>& idx)
{
    std::vector<u32> order = idx;
    std::shuffle(order.begin(), order.end(), std::mt19937(34));
    return order;
}

// Runs body on a simulated thread with the runtime's clock and node cache.
template <typename Body>
void on_machine(Body body)
{
    sim::machine m;
    m.run([&] {
        if (zuv_time_init() != 0)
            return;
        radix_tree_setup();
        body();
    });
}

void BM_XarrayLookup(benchmark::State& state)
{
    auto idx = indexes(state.range(0));
    auto order = lookup_order(idx);
    on_machine([&] {
        xa_tree xa = {XA_FLAGS_PLAIN, nullptr};
        for (u32 i : idx)
            xa_set_entry(&xa, i, item(i), ALLOC_KERNEL);
        size_t k = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(xa_lookup(&xa, order[k]));
            k = (k + 1) % entries;
        }
        xa_teardown(&xa);
    });
}
BENCHMARK(BM_XarrayLookup)->ArgName("sparse")->Arg(0)->Arg(1);

void BM_StdMapFind(benchmark::State& state)
{
    auto idx = indexes(state.range(0));
    auto order = lookup_order(idx);
    std::map<u32, void*> map;
    for (u32 i : idx)
        map[i] = item(i);
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(order[k]));
        k = (k + 1) % entries;
    }
}
BENCHMARK(BM_StdMapFind)->ArgName("sparse")->Arg(0)->Arg(1);

// Filling an empty array and reading every entry back.
void BM_XarrayStoreLoad(benchmark::State& state)
{
    auto idx = indexes(state.range(0));
    on_machine([&] {
        for (auto _ : state) {
            xa_tree xa = {XA_FLAGS_PLAIN, nullptr};
            for (u32 i : idx)
                xa_set_entry(&xa, i, item(i), ALLOC_KERNEL);
            for (u32 i : idx)
                benchmark::DoNotOptimize(xa_lookup(&xa, i));
            xa_teardown(&xa);
            // Freed nodes go back to the cache a grace period later, as
            // they would between one use of an array and the next.
            state.PauseTiming();
            rcu_wait_for_callbacks();
            state.ResumeTiming();
        }
    });
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_XarrayStoreLoad)->ArgName("sparse")->Arg(0)->Arg(1);

void BM_StdMapStoreLoad(benchmark::State& state)
{
    auto idx = indexes(state.range(0));
    for (auto _ : state) {
        std::map<u32, void*> map;
        for (u32 i : idx)
            map[i] = item(i);
        for (u32 i : idx)
            benchmark::DoNotOptimize(map.find(i));
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_StdMapStoreLoad)->ArgName("sparse")->Arg(0)->Arg(1);

}  // namespace
