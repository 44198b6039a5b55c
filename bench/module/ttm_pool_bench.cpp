// The page pool beside plain page allocation doing the same work: a
// write-combined page table of 10^4 pages filled and given back, against
// 10^4 zeroed pages allocated and freed one by one. After the first round
// the pool hands out recycled blocks in the largest orders; the times are
// per page.
#include "module/module_machine.h"
#include "side_by_side.h"

#include <drm/drm_gem.h>
#include <drm/ttm/ttm_bo.h>
#include <drm/ttm/ttm_pool.h>
#include <drm/ttm/ttm_resource.h>
#include <drm/ttm/ttm_tt.h>
#include <vantu/mm.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using vmod::u32;

constexpr u32 pool_bench_pages = 10000;

void pool_round(vmod::ttm_page_pool* pool, vmod::ttm_page_table* tt, bool* failed)
{
    vmod::ttm_op_ctx ctx = {};
    if (vmod::ttm_pool_fill(pool, tt, &ctx)) {
        *failed = true;
        return;
    }
    vmod::ttm_pool_give_back(pool, tt);
}

void direct_round(std::vector<vmod::page*>& pages)
{
    for (u32 i = 0; i < pool_bench_pages; i++)
        pages[i] = vmod::alloc_pages(vmod::ALLOC_HIGHMEM | vmod::ALLOC_ZERO | vmod::ALLOC_KERNEL, 0);
    for (vmod::page* p : pages)
        vmod::pages_put_order(p, 0);
}

void BM_PagePoolFillGiveBack10k(benchmark::State& state)
{
    run_on_module_machine(state, [&] {
        static bool pool_global_ready;
        if (!pool_global_ready) {
            (void)vmod::ttm_pool_setup_global(2 * pool_bench_pages);
            pool_global_ready = true;
        }
        vmod::ttm_page_pool pool;
        vmod::ttm_pool_setup(&pool, nullptr, false, false);
        vmod::ttm_buffer bo{};
        vmod::drm_gem_object_init_private(nullptr, &bo.base, pool_bench_pages * vmod::PAGE_SIZE);
        vmod::ttm_page_table tt{};
        if (vmod::ttm_tt_setup(&tt, &bo, 0, vmod::ttm_write_combined)) {
            state.SkipWithError("no page array");
            return;
        }
        std::vector<vmod::page*> pages(pool_bench_pages);
        bool failed = false;
        time_fixed_work(state, pool_bench_pages, [&] { pool_round(&pool, &tt, &failed); }, [&] { direct_round(pages); });
        if (failed)
            state.SkipWithError("fill failed");
        ttm_tt_teardown(&tt);
        vmod::dma_resv_teardown(&bo.base.own_resv);
        while (vmod::ttm_pool_pages_held())
            vmod::ttm_pool_shrink_one();
    });
}

}  // namespace

BENCHMARK(BM_PagePoolFillGiveBack10k)->Unit(benchmark::kMillisecond);
