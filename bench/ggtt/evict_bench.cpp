// Eviction of one object from a global GTT holding 10^4 one-page objects
// whose oldest nine tenths are pinned: the eviction scan over the bound
// list (oldest first, pinned ones skipped, the range allocator's roster
// asked for a hole), the victim unbound, then bound again at its place and
// left unpinned at the tail; beside a std::list LRU of the same records
// scanned for the first unpinned one, which moves to the tail. module_ns
// and peer_ns are per eviction, ratio the driver's cost over the list's.
#include "bench_device.h"
#include "ggtt/ggtt_bench_device.h"
#include "side_by_side.h"

#include "gpu/gpu.h"
#include "host/machine.h"
#include "host/pci.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/vyra_active.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_evict.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <vantu/runtime.h>
#include <vantu/scatterlist.h>
#include <vantu/slab.h>
#include <vantu/workqueue.h>

#include <benchmark/benchmark.h>

#include <deque>
#include <list>
#include <vector>

using namespace vmod;

namespace {

constexpr u32 evict_objects = 10000;
constexpr u32 evict_pinned = evict_objects / 10 * 9;
constexpr u64 evict_base = 64u << 20;
constexpr u32 evict_frame = 0x30000;

int evict_bench_get_pages(drm_vyra_gem_object* obj)
{
    auto* st = static_cast<sg_list_table*>(kzalloc(sizeof(sg_list_table), ALLOC_KERNEL));
    if (!st || sg_table_alloc(st, 1, ALLOC_KERNEL))
        return -ENOMEM;
    sg_set_page(st->first, nullptr, 4096, 0);
    st->first->dma_address = evict_frame << 12;
    st->mapped_count = 1;
    vyra_gem_object_set_pages(obj, st, 4096);
    return 0;
}

void evict_bench_put_pages(drm_vyra_gem_object*, sg_list_table* st)
{
    sg_table_free(st);
    kfree(st);
}

const vyra_gem_backing_ops evict_bench_ops = {
    .flags = 0,
    .get_pages = evict_bench_get_pages,
    .put_pages = evict_bench_put_pages,
    .name = "bench_one_page",
};

u64 evict_fixed(u32 i) { return PIN_GLOBAL | PIN_OFFSET_FIXED | (evict_base + u64{i} * 4096); }

// The peer's record: what the LRU scan reads of a VMA.
struct evict_peer_rec {
    u32 index;
    bool pinned;
};

void BM_GgttEvictOneOf10000(benchmark::State& state)
{
    sim::machine machine(bench_kbl_machine(128));
    machine.run([&] {
        vyra_device* dev = zuv_runtime_init(nullptr) ? nullptr : bench_ggtt_device();
        if (!dev) {
            state.SkipWithError("global GTT set-up failed");
            return;
        }
        gpu_address_space* vm = &dev->ggtt.vm;
        std::vector<vyra_vma*> vmas(evict_objects);
        std::deque<u32> lru;  // the unpinned ones, oldest first
        std::list<evict_peer_rec> peer;
        for (u32 i = 0; i < evict_objects; i++) {
            drm_vyra_gem_object* obj = vyra_gem_object_raw_alloc();
            drm_gem_object_init_private(&dev->drm, &obj->base, 4096);
            vyra_gem_object_setup(obj, &evict_bench_ops, 0);
            vyra_gem_object_apply_cache_coherency(obj, VYRA_CACHE_LLC);
            vyra_vma* vma = vyra_vma_lookup_or_create(obj, vm, nullptr);
            if (IS_ERR(vma) || vyra_vma_bind_and_pin(vma, nullptr, 0, 0, evict_fixed(i))) {
                state.SkipWithError("binding failed");
                return;
            }
            vmas[i] = vma;
            if (i >= evict_pinned) {
                vyra_vma_unpin(vma);
                lru.push_back(i);
            }
            peer.push_back({i, i < evict_pinned});
        }
        const u64 end = evict_base + u64{evict_objects} * 4096;
        time_fixed_work(
            state, 1,
            [&] {
                u32 victim = lru.front();
                lru.pop_front();
                {
                    mutex_guard space(&vm->mutex);
                    if (vyra_gem_evict_something(vm, 4096, 0, 0, evict_base, end, 0))
                        state.SkipWithError("nothing evicted");
                }
                if (vyra_vma_bind_and_pin(vmas[victim], nullptr, 0, 0, evict_fixed(victim)))
                    state.SkipWithError("rebinding failed");
                vyra_vma_unpin(vmas[victim]);
                lru.push_back(victim);
            },
            [&] {
                for (auto it = peer.begin(); it != peer.end(); ++it)
                    if (!it->pinned) {
                        peer.splice(peer.end(), peer, it);
                        break;
                    }
                benchmark::DoNotOptimize(peer.back().index);
            });
    });
}

}  // namespace

BENCHMARK(BM_GgttEvictOneOf10000)->Unit(benchmark::kMicrosecond);
