// The buddy allocator beside a simple power-of-two free-list allocator
// (one std::set of free offsets per order; split on allocation, merge with
// the free buddy on release) doing the same work: 2 * 10^4 random
// allocations of orders 0 to 4 and releases of random live blocks over 4096
// chunks. Both sides run on the simulated machine; the times are per
// operation.
#include "module/module_machine.h"
#include "side_by_side.h"

#include "drivers/gpu/drm/vyra/vyra_buddy.h"

#include <vantu/errno.h>

#include <benchmark/benchmark.h>

#include <random>
#include <set>
#include <vector>

namespace {

using vmod::u32;
using vmod::u64;

// Bytes per chunk. The module side works in bytes, 4096 << 12 = 16 MiB in all, while the peer
// counts its offsets in chunks.
constexpr u64 buddy_bench_chunk = 4096;
constexpr u32 buddy_bench_max_order = 12;  // 4096 chunks
constexpr int buddy_bench_steps = 20000;

// free_[k] holds the start offsets of the free blocks of 2^k chunks, each a multiple of 2^k. Live
// blocks are not recorded, so the caller has to keep offset and order for the release.
class pow2_free_lists {
public:
    pow2_free_lists() { free_[buddy_bench_max_order].insert(0); }

    bool alloc(u32 order, u64* offset)
    {
        u32 i = order;
        // The bound is tested before the set, so the array is not read past its last order.
        while (i <= buddy_bench_max_order && free_[i].empty())
            i++;
        if (i > buddy_bench_max_order)
            return false;
        u64 at = *free_[i].begin();
        free_[i].erase(free_[i].begin());
        // The lower half is split further and each upper half becomes free: order 1 taken from an
        // order 3 block at 0 leaves 4 at order 2 and 2 at order 1, and returns 0.
        while (i > order) {
            i--;
            free_[i].insert(at + (1ull << i));
        }
        *offset = at;
        return true;
    }

    void release(u64 offset, u32 order)
    {
        while (order < buddy_bench_max_order) {
            // A block and its buddy differ only in the offset bit of their order. Releasing 6 at
            // order 1 looks for 4; if that is free, the merged block is 4 at order 2, whose buddy
            // is 0.
            auto buddy = free_[order].find(offset ^ (1ull << order));
            if (buddy == free_[order].end())
                break;
            free_[order].erase(buddy);
            offset &= ~(1ull << order);
            order++;
        }
        free_[order].insert(offset);
    }

private:
    std::set<u64> free_[buddy_bench_max_order + 1];
};

struct buddy_step {
    bool alloc;
    u32 order;
    u32 pick;  // which live block a release takes
};

std::vector<buddy_step> buddy_workload()
{
    // The fixed seed repeats the same steps in every run, and both sides replay one list.
    std::mt19937 rng(515);
    std::vector<buddy_step> steps;
    for (int i = 0; i < buddy_bench_steps; i++)
        steps.push_back({rng() % 2 == 0, static_cast<u32>(rng() % 5), static_cast<u32>(rng())});
    return steps;
}

u64 buddy_module_round(const std::vector<buddy_step>& steps, std::vector<vmod::vyra_buddy_block*>& live)
{
    vmod::buddy_mm mm;
    if (vmod::vyra_buddy_init(&mm, buddy_bench_chunk << buddy_bench_max_order, buddy_bench_chunk))
        return 0;
    live.clear();
    u64 ops = 0;
    for (const buddy_step& s : steps) {
        // With nothing live, a release step becomes an allocation, which also keeps the modulo
        // below from dividing by zero. A failed allocation adds no block but still counts as an
        // operation.
        if (s.alloc || live.empty()) {
            vmod::vyra_buddy_block* b = vmod::vyra_buddy_alloc(&mm, s.order);
            if (!vmod::IS_ERR(b))
                live.push_back(b);
        } else {
            size_t at = s.pick % live.size();
            vmod::vyra_buddy_free(&mm, live[at]);
            live[at] = live.back();
            live.pop_back();
        }
        ops++;
    }
    // Blocks still live go back before the manager is torn down. The vector keeps the stale
    // pointers just for the count returned below.
    for (vmod::vyra_buddy_block* b : live)
        vmod::vyra_buddy_free(&mm, b);
    vmod::vyra_buddy_fini(&mm);
    return ops + live.size();
}

u64 buddy_peer_round(const std::vector<buddy_step>& steps, std::vector<std::pair<u64, u32>>& live)
{
    pow2_free_lists lists;
    live.clear();
    u64 ops = 0;
    for (const buddy_step& s : steps) {
        if (s.alloc || live.empty()) {
            u64 offset;
            if (lists.alloc(s.order, &offset))
                live.emplace_back(offset, s.order);
        } else {
            size_t at = s.pick % live.size();
            lists.release(live[at].first, live[at].second);
            live[at] = live.back();
            live.pop_back();
        }
        ops++;
    }
    for (auto [offset, order] : live)
        lists.release(offset, order);
    return ops + live.size();
}

void BM_BuddyAllocFree20k(benchmark::State& state)
{
    run_on_module_machine(state, [&] {
        if (vmod::vyra_buddy_module_init()) {
            state.SkipWithError("no block cache");
            return;
        }
        const std::vector<buddy_step> steps = buddy_workload();
        // Declared outside the rounds so that clear() keeps their capacity and later rounds seldom
        // have to grow them.
        std::vector<vmod::vyra_buddy_block*> module_live;
        std::vector<std::pair<u64, u32>> peer_live;
        time_side_by_side(state, [&] { return buddy_module_round(steps, module_live); },
                          [&] { return buddy_peer_round(steps, peer_live); });
        vmod::vyra_buddy_module_exit();
    });
}

BENCHMARK(BM_BuddyAllocFree20k)->Unit(benchmark::kMillisecond);

}  // namespace
