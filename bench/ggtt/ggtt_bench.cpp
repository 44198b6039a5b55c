// Binding a 32 MiB object into the global GTT of the Kaby Lake GPU: the
// global GTT's insert of the object's 8192 entries (a page list of runs of
// 16 pages, the entries written through the mapped page-table window, the
// TLB flush after), beside a plain loop that writes the same 8192 64-bit
// words into the same window. module_ns and peer_ns are per entry,
// ptes_per_second the driver's rate, ratio its cost over the plain loop's.
#include "bench_device.h"
#include "ggtt/ggtt_bench_device.h"
#include "side_by_side.h"

#include "gpu/gpu.h"
#include "host/machine.h"
#include "host/pci.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/vyra_active.h"
#include "drivers/gpu/drm/vyra/vyra_drm_desc.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_params.h"
#include "drivers/gpu/drm/vyra/vyra_pci_ids.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_drv.h>
#include <vantu/cpu.h>
#include <vantu/pci.h>
#include <vantu/runtime.h>
#include <vantu/scatterlist.h>
#include <vantu/slab.h>
#include <vantu/workqueue.h>

#include <benchmark/benchmark.h>

#include <cstddef>

using namespace vmod;

namespace {

constexpr u32 object_bytes = 32u << 20;
constexpr u32 object_pages = object_bytes / 4096;
constexpr u32 run_pages = 16;
constexpr u64 bind_offset = 16u << 20;
// Made-up frames: the entries only carry addresses.
constexpr u32 first_frame = 0x40000;

int frames_get_pages(drm_vyra_gem_object* obj)
{
    auto* st = static_cast<sg_list_table*>(kzalloc(sizeof(sg_list_table), ALLOC_KERNEL));
    if (!st || sg_table_alloc(st, object_pages / run_pages, ALLOC_KERNEL))
        return -ENOMEM;
    u32 frame = first_frame;
    for (sg_entry* e = st->first; e; e = sg_next_entry(e)) {
        sg_set_page(e, nullptr, run_pages * 4096, 0);
        e->dma_address = frame << 12;
        frame += run_pages + 1;  // runs apart, as a memory-backed object's pages are
    }
    st->mapped_count = st->entry_count;
    vyra_gem_object_set_pages(obj, st, run_pages * 4096);
    return 0;
}

void frames_put_pages(drm_vyra_gem_object*, sg_list_table* st)
{
    sg_table_free(st);
    kfree(st);
}

const vyra_gem_backing_ops bench_frames_ops = {
    .flags = 0,
    .get_pages = frames_get_pages,
    .put_pages = frames_put_pages,
    .name = "bench_frames",
};

// The object's VMA with its page list and a node at bind_offset, as
// pinning leaves it before the entries are written.
vyra_vma* bench_placed_vma(vyra_device* dev)
{
    drm_vyra_gem_object* obj = vyra_gem_object_raw_alloc();
    if (!obj)
        return nullptr;
    drm_gem_object_init_private(&dev->drm, &obj->base, object_bytes);
    vyra_gem_object_setup(obj, &bench_frames_ops, 0);
    vyra_gem_object_apply_cache_coherency(obj, VYRA_CACHE_LLC);
    vyra_vma* vma = vyra_vma_lookup_or_create(obj, &dev->ggtt.vm, nullptr);
    if (IS_ERR(vma) || vyra_gem_object_lock_and_pin_pages(obj) || vma->ops->set_pages(vma))
        return nullptr;
    vma->node.start = bind_offset;
    vma->node.size = object_bytes;
    if (drm_mm_reserve_fixed(&dev->ggtt.vm.mm, &vma->node))
        return nullptr;
    return vma;
}

void BM_GgttInsert32MiB(benchmark::State& state)
{
    sim::machine machine(bench_kbl_machine(64));
    machine.run([&] {
        vyra_device* dev = zuv_runtime_init(nullptr) ? nullptr : bench_ggtt_device();
        vyra_vma* vma = dev ? bench_placed_vma(dev) : nullptr;
        if (!vma) {
            state.SkipWithError("global GTT set-up failed");
            return;
        }
        gpu_address_space* vm = &dev->ggtt.vm;
        volatile u8* gsm = dev->ggtt.gsm;
        time_fixed_work(
            state, object_pages, [&] { vm->insert_entries(vm, vma, VYRA_CACHE_LLC, 0); },
            [&] {
                volatile u8* pte = gsm + bind_offset / 4096 * 8;
                for (u32 i = 0; i < object_pages; i++)
                    cpu_mmio_write64(pte + 8 * i, (u64{first_frame + i} << 12) | 1);
            });
        double module_ns = state.counters["module_ns"];
        state.counters["ptes_per_second"] = module_ns > 0 ? 1e9 / module_ns : 0.0;
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * object_pages);
    });
}

}  // namespace

BENCHMARK(BM_GgttInsert32MiB)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
