// Objects backed by memory-backed files beside a standard peer doing the
// same work: the pages of a 1024-page object, all in its file already,
// gathered into scatter entries of consecutive frames and given back
// (get_pages and put_pages with their table), against the same pages found
// in a std::unordered_map by index and merged into runs in a std::vector.
#include "module/module_machine.h"
#include "side_by_side.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shmem.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/fs.h>
#include <vantu/mm.h>
#include <vantu/rcupdate.h>
#include <vantu/shmem_fs.h>
#include <vantu/workqueue.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using vmod::u32;

constexpr u32 shmem_bench_pages = 1024;

// A device with its system region, once per process.
vmod::vyra_device* shmem_bench_device()
{
    static std::unique_ptr<vmod::vyra_device> dev;
    if (dev)
        return dev.get();
    dev = std::make_unique<vmod::vyra_device>();
    dev->__info = vmod::kabylake_gt2_info;
    dev->wq = vmod::workqueue_create("vyra", vmod::WQ_ORDERED, 1);
    if (!dev->wq || vmod::vyra_gem_object_module_init())
        return nullptr;
    vmod::list_init(&dev->mm.shrink_list);
    vmod::list_init(&dev->mm.purge_list);
    vmod::vyra_gem_init_objects(dev.get());
    if (vmod::gpu_memory_regions_probe(dev.get()))
        return nullptr;
    return dev.get();
}

void BM_ShmemPagesGatherAndRelease(benchmark::State& state)
{
    run_on_module_machine(state, [&] {
        vmod::vyra_device* dev = shmem_bench_device();
        vmod::drm_vyra_gem_object* obj =
            dev ? vmod::vyra_gem_object_new_shmem(dev, shmem_bench_pages * vmod::PAGE_SIZE) : nullptr;
        // The first pass puts every page into the file.
        if (vmod::IS_ERR_OR_NULL(obj) || vmod::vyra_gem_object_lock_and_pin_pages(obj)) {
            state.SkipWithError("no object");
            return;
        }
        vmod::vyra_gem_object_unpin_pages(obj);
        (void)vmod::vyra_gem_object_put_pages(obj);

        // The peer's file: the same page records by index.
        std::unordered_map<u32, vmod::page*> file;
        for (u32 i = 0; i < shmem_bench_pages; i++) {
            vmod::page* pg = vmod::zuv_mapping_page_lookup(obj->base.filp->mapping, i, 0, false);
            file[i] = pg;
            vmod::pages_put_order(pg, 0);
        }
        std::vector<std::pair<vmod::page*, u32>> runs;
        bool failed = false;

        time_fixed_work(
            state, shmem_bench_pages,
            [&] {
                failed |= vmod::vyra_gem_object_lock_and_pin_pages(obj) != 0;
                vmod::vyra_gem_object_unpin_pages(obj);
                failed |= vmod::vyra_gem_object_put_pages(obj) != 0;
            },
            [&] {
                runs.clear();
                for (u32 i = 0; i < shmem_bench_pages; i++) {
                    vmod::page* pg = file.at(i);
                    if (!runs.empty() && runs.back().first + runs.back().second == pg)
                        runs.back().second++;
                    else
                        runs.emplace_back(pg, 1);
                }
                benchmark::DoNotOptimize(runs.data());
            });
        if (failed)
            state.SkipWithError("pages could not be had");
        vmod::vyra_gem_object_put(obj);
        vmod::vyra_gem_flush_free_objects(dev);
        vmod::rcu_wait_for_callbacks();
    });
}

BENCHMARK(BM_ShmemPagesGatherAndRelease)->Unit(benchmark::kMicrosecond);

}  // namespace
