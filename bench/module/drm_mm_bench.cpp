// The range allocator beside a free-list allocator on std::map and std::set
// (free ranges by address for merging, by size for best fit) doing the same
// work: 10^4 ranges of random sizes placed best-fit, a random half removed,
// placed again into the fragmented space, then all removed in a random
// order. Both sides run on the simulated machine; the times are per
// operation.
#include "module/module_machine.h"
#include "side_by_side.h"

#include <drm/drm_mm.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

using vmod::u64;

constexpr int ranges = 10000;
constexpr u64 space = 1ull << 26;

// Best fit over free ranges: the smallest that holds the size, at its start.
class map_free_list {
public:
    explicit map_free_list(u64 size) { add_free(0, size); }

    bool insert(u64 size, u64* start)
    {
        auto it = by_size_.lower_bound({size, 0});
        if (it == by_size_.end())
            return false;
        auto [free_size, at] = *it;
        by_size_.erase(it);
        by_addr_.erase(at);
        if (free_size > size)
            add_free(at + size, free_size - size);
        *start = at;
        return true;
    }

    void remove(u64 start, u64 size)
    {
        auto next = by_addr_.lower_bound(start);
        if (next != by_addr_.end() && next->first == start + size) {
            size += next->second;
            next = erase_free(next);
        }
        if (next != by_addr_.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second == start) {
                start = prev->first;
                size += prev->second;
                erase_free(prev);
            }
        }
        add_free(start, size);
    }

private:
    void add_free(u64 start, u64 size)
    {
        by_addr_.emplace(start, size);
        by_size_.emplace(size, start);
    }

    std::map<u64, u64>::iterator erase_free(std::map<u64, u64>::iterator it)
    {
        by_size_.erase({it->second, it->first});
        return by_addr_.erase(it);
    }

    std::map<u64, u64> by_addr_;                // start -> size
    std::set<std::pair<u64, u64>> by_size_;     // (size, start)
};

struct workload {
    std::vector<u64> sizes;
    std::vector<int> half;       // the ranges removed and placed again
    std::vector<int> last_order; // the order of the final removal
};

workload make_workload()
{
    std::mt19937_64 rng(515);
    workload w;
    for (int i = 0; i < ranges; i++)
        w.sizes.push_back(std::uniform_int_distribution<u64>(1, 0x1000)(rng));
    std::vector<int> all(ranges);
    for (int i = 0; i < ranges; i++)
        all[i] = i;
    std::shuffle(all.begin(), all.end(), rng);
    w.half.assign(all.begin(), all.begin() + ranges / 2);
    std::shuffle(all.begin(), all.end(), rng);
    w.last_order = all;
    return w;
}

// One round with the module's allocator; returns the operations done.
u64 module_round(const workload& w, std::vector<vmod::drm_mm_block>& nodes)
{
    vmod::drm_mm_allocator mm;
    vmod::drm_mm_setup(&mm, 0, space);
    auto place = [&](int i) {
        int ret = vmod::drm_mm_place_node_in_range(&mm, &nodes[i], w.sizes[i], 0, 0, 0, ~0ull, vmod::DRM_MM_FIT_BEST);
        benchmark::DoNotOptimize(ret);
    };
    for (int i = 0; i < ranges; i++)
        place(i);
    for (int i : w.half)
        vmod::drm_mm_release_node(&nodes[i]);
    for (int i : w.half)
        place(i);
    for (int i : w.last_order)
        vmod::drm_mm_release_node(&nodes[i]);
    vmod::drm_mm_teardown(&mm);
    return 2 * ranges + 2 * w.half.size();
}

u64 peer_round(const workload& w, std::vector<u64>& starts)
{
    map_free_list list(space);
    for (int i = 0; i < ranges; i++)
        list.insert(w.sizes[i], &starts[i]);
    for (int i : w.half)
        list.remove(starts[i], w.sizes[i]);
    for (int i : w.half)
        list.insert(w.sizes[i], &starts[i]);
    for (int i : w.last_order)
        list.remove(starts[i], w.sizes[i]);
    return 2 * ranges + 2 * w.half.size();
}

void BM_RangeAllocatorInsertRemove10k(benchmark::State& state)
{
    run_on_module_machine(state, [&] {
        const workload w = make_workload();
        std::vector<vmod::drm_mm_block> nodes(ranges);
        std::vector<u64> starts(ranges);
        time_side_by_side(state, [&] { return module_round(w, nodes); }, [&] { return peer_round(w, starts); });
    });
}

BENCHMARK(BM_RangeAllocatorInsertRemove10k)->Unit(benchmark::kMillisecond);

}  // namespace
