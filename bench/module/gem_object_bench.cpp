// The driver's buffer objects beside std::vector-backed peers doing the
// same work: 1000 objects made and freed (the cache, set-up and the free
// path to its RCU hand-off, against records of the same size made and
// freed through a vector), and random page lookups in a 10^4-page object
// (the cached scatter lookup, against a vector of its page records).
#include "module/module_machine.h"
#include "side_by_side.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_gem.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/rcupdate.h>
#include <vantu/scatterlist.h>
#include <vantu/slab.h>
#include <vantu/workqueue.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

namespace {

using vmod::u32;

// Builds buffer objects on a backing store that invents page frames, so the cost measured is the
// object code and not page allocation. A single device is made on first use and shared by both
// benchmarks. Objects come from gem_bench_object without pages; the lookup benchmark pins its
// object, which brings in gem_bench_get_pages, while the create and free benchmark pins nothing.
// Both finish by flushing the deferred frees and then waiting for RCU callbacks, in that order,
// because the flush is what hands storage to RCU.
constexpr u32 gem_bench_objects = 1000;
constexpr u32 gem_bench_pages = 10000;
constexpr u32 gem_bench_lookups = 10000;
constexpr u32 gem_bench_first_frame = 0x10000;

// Made-up frames in runs of 1 to 8 pages, nothing allocated but the table.
u32 gem_bench_run(u32 entry) { return entry % 8 + 1; }

// Works in two passes, since the table must be allocated with its final entry count: the first
// adds up run lengths until the object is covered, the second fills the entries. For 10000 pages,
// eight entries cover 36 pages, so 277 full groups cover 9972 and seven more entries the last 28,
// 2223 entries in all.
int gem_bench_get_pages(vmod::drm_vyra_gem_object* obj)
{
    u32 pages = obj->base.size >> vmod::PAGE_SHIFT;
    u32 entries = 0;
    for (u32 covered = 0; covered < pages; entries++)
        covered += gem_bench_run(entries);
    auto* table = static_cast<vmod::sg_list_table*>(vmod::kzalloc(sizeof(vmod::sg_list_table), vmod::ALLOC_KERNEL));
    if (!table || vmod::sg_table_alloc(table, entries, vmod::ALLOC_KERNEL))
        return -ENOMEM;
    u32 frame = gem_bench_first_frame, left = pages, i = 0;
    for (vmod::sg_entry* e = table->first; e; e = vmod::sg_next_entry(e), i++) {
        // The last run is clipped to what is left. With 5 pages the runs 1, 2 and 3 would cover 6,
        // so the third entry gets 2.
        u32 n = gem_bench_run(i) < left ? gem_bench_run(i) : left;
        vmod::sg_set_page(e, vmod::zuv_pfn_to_page(frame), n << vmod::PAGE_SHIFT, 0);
        e->dma_address = frame << vmod::PAGE_SHIFT;
        // Skipping one frame after each run keeps neighbouring entries from being contiguous: the
        // first run is frame 0x10000, the second starts at 0x10002, the third at 0x10005.
        frame += n + 1;
        left -= n;
    }
    // The object holds the table from here on; gem_bench_put_pages receives it back.
    vmod::vyra_gem_object_set_pages(obj, table, vmod::PAGE_SIZE);
    return 0;
}

// Frees the entries before the table that points to them. The frames need no release, as none were
// allocated.
void gem_bench_put_pages(vmod::drm_vyra_gem_object*, vmod::sg_list_table* table)
{
    vmod::sg_table_free(table);
    vmod::kfree(table);
}

const vmod::vyra_gem_backing_ops gem_bench_store = {
    .get_pages = gem_bench_get_pages,
    .put_pages = gem_bench_put_pages,
    .name = "bench_frames",
};

// The device as GEM set-up leaves it, once per process.
vmod::vyra_device* gem_bench_device()
{
    // Static, so later calls return the device built by the first and skip the set-up below.
    static std::unique_ptr<vmod::vyra_device> dev;
    if (dev)
        return dev.get();
    dev = std::make_unique<vmod::vyra_device>();
    dev->__info = vmod::kabylake_gt2_info;
    dev->wq = vmod::workqueue_create("vyra", vmod::WQ_ORDERED, 1);
    if (!dev->wq || vmod::vyra_gem_object_module_init())
        return nullptr;
    // A zeroed list head is not an empty list, so both need initialising before objects can be
    // linked on them.
    vmod::list_init(&dev->mm.shrink_list);
    vmod::list_init(&dev->mm.purge_list);
    vmod::vyra_gem_init_objects(dev.get());
    return dev.get();
}

// Returns null when the allocation fails, so callers must check. The size is in bytes and is set
// on the base, where gem_bench_get_pages later reads it to work out the page count.
vmod::drm_vyra_gem_object* gem_bench_object(vmod::vyra_device* dev, u32 size)
{
    vmod::drm_vyra_gem_object* obj = vmod::vyra_gem_object_raw_alloc();
    if (!obj)
        return nullptr;
    vmod::drm_gem_object_init_private(&dev->drm, &obj->base, size);
    vmod::vyra_gem_object_setup(obj, &gem_bench_store, 0);
    return obj;
}

// The peer's object: a record of the same size, zeroed.
struct gem_bench_peer_object {
    unsigned char bytes[sizeof(vmod::drm_vyra_gem_object)];
};

// Keeps its own clock, because the wait for RCU at the end of each iteration must stay out of both
// sums. The benchmark's ordinary time still includes that wait, so the counters are the figures to
// compare.
void BM_GemObjectCreateFree(benchmark::State& state)
{
    run_on_module_machine(state, [&] {
        vmod::vyra_device* dev = gem_bench_device();
        if (!dev) {
            state.SkipWithError("no device");
            return;
        }
        std::vector<vmod::drm_vyra_gem_object*> objs(gem_bench_objects);
        std::vector<std::unique_ptr<gem_bench_peer_object>> peer;
        // Reserved once, and clear keeps the capacity, so the timed push_back calls never regrow
        // the vector.
        peer.reserve(gem_bench_objects);
        using clock = std::chrono::steady_clock;
        clock::duration module_time{}, peer_time{};
        bool failed = false;
        for (auto _ : state) {
            auto t0 = clock::now();
            for (auto& obj : objs) {
                obj = gem_bench_object(dev, vmod::PAGE_SIZE);
                // A failure is only noted here. The loop carries on, the puts skip null entries,
                // and the error is reported after the last iteration.
                failed |= !obj;
            }
            for (auto* obj : objs)
                if (obj)
                    vmod::vyra_gem_object_put(obj);
            // Finishes the frees the puts may have left queued, so that their cost falls before t1
            // and not in the peer's share.
            vmod::vyra_gem_flush_free_objects(dev);
            auto t1 = clock::now();
            for (u32 i = 0; i < gem_bench_objects; i++)
                peer.push_back(std::make_unique<gem_bench_peer_object>());
            benchmark::DoNotOptimize(peer.data());
            peer.clear();
            auto t2 = clock::now();
            module_time += t1 - t0;
            peer_time += t2 - t1;
            // The storage goes back after the grace period: not timed.
            vmod::rcu_wait_for_callbacks();
        }
        if (failed)
            state.SkipWithError("object allocation failed");
        // Objects handled over the whole run, which makes the counters nanoseconds per object: 50
        // iterations give 50000 objects, so 10 ms of module time would read as 200.
        double total = static_cast<double>(state.iterations()) * gem_bench_objects;
        state.counters["module_ns"] = std::chrono::duration<double, std::nano>(module_time).count() / total;
        state.counters["peer_ns"] = std::chrono::duration<double, std::nano>(peer_time).count() / total;
        state.counters["ratio"] = seconds(module_time) / seconds(peer_time);
    });
}

BENCHMARK(BM_GemObjectCreateFree)->Unit(benchmark::kMicrosecond);

void BM_GemObjectPageLookup(benchmark::State& state)
{
    run_on_module_machine(state, [&] {
        vmod::vyra_device* dev = gem_bench_device();
        // A missing device also ends up as a null object, so the one check below covers both
        // failures.
        vmod::drm_vyra_gem_object* obj = dev ? gem_bench_object(dev, gem_bench_pages * vmod::PAGE_SIZE) : nullptr;
        if (!obj || vmod::vyra_gem_object_lock_and_pin_pages(obj)) {
            state.SkipWithError("no object");
            return;
        }
        // The peer: every page record of the object, by index.
        std::vector<vmod::page*> peer(gem_bench_pages);
        // Filled through the module's own lookup, so both sides give the same records. It also
        // visits every page once before timing starts. The pages must already be pinned.
        for (u32 n = 0; n < gem_bench_pages; n++)
            peer[n] = vmod::vyra_gem_object_page_at(obj, n);
        std::mt19937 rng(53);
        std::vector<u32> keys(gem_bench_lookups);
        // The distribution includes its upper bound, hence the minus one: keys run from 0 to 9999.
        for (u32& k : keys)
            k = std::uniform_int_distribution<u32>(0, gem_bench_pages - 1)(rng);

        time_fixed_work(
            state, gem_bench_lookups,
            [&] {
                for (u32 k : keys)
                    benchmark::DoNotOptimize(vmod::vyra_gem_object_page_at(obj, k));
            },
            [&] {
                for (u32 k : keys)
                    benchmark::DoNotOptimize(peer[k]);
            });
        // The pin goes before the reference that keeps the object alive. The flush and the wait
        // then complete the free before the callback returns.
        vmod::vyra_gem_object_unpin_pages(obj);
        vmod::vyra_gem_object_put(obj);
        vmod::vyra_gem_flush_free_objects(dev);
        vmod::rcu_wait_for_callbacks();
    });
}

BENCHMARK(BM_GemObjectPageLookup)->Unit(benchmark::kMicrosecond);

}  // namespace
