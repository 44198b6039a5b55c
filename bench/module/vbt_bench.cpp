// The VBT: parsing the laptop's table (every block the driver reads, the
// per-port pass) beside a plain copy of the same bytes.
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include "gpu/gpu.h"
#include "host/machines.h"
#include "module/module_machine.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

using namespace vmod;

namespace {

std::vector<sim::u8> laptop_vbt()
{
    sim::machine_config m = *sim::named_machine("laptop");
    for (auto& f : m.pci)
        if (auto* g = dynamic_cast<sim::gpu::intel_gpu*>(f.get()))
            return g->config().vbt;
    return {};
}

}  // namespace

// One parse per iteration on a Kaby Lake device record (no OpRegion, so
// the panel type is not asked of a firmware). copy_ns is the time to copy
// the table's bytes; ratio_to_copy the two side by side.
static void BM_VbtParseLaptop(benchmark::State& state)
{
    run_on_module_machine(state, [&] {
        using clock = std::chrono::steady_clock;
        const std::vector<sim::u8> image = laptop_vbt();
        if (image.empty()) {
            state.SkipWithError("the laptop has no VBT");
            return;
        }
        auto dev = std::make_unique<vyra_device>();
        dev->__info = kabylake_gt2_info;
        dev->__runtime.device_id = 0x5916;
        intel_device_info_set_subplatform(dev.get());

        std::vector<sim::u8> copy(image.size());
        double parse_total = 0, copy_total = 0;
        size_t children = 0;
        for (auto _ : state) {
            auto t0 = clock::now();
            intel_bios_parse_image(dev.get(), image.data(), image.size());
            auto t1 = clock::now();
            std::memcpy(copy.data(), image.data(), image.size());
            benchmark::ClobberMemory();
            auto t2 = clock::now();
            for (const list_head* p = dev->vbt.display_devices.next; p != &dev->vbt.display_devices; p = p->next)
                children++;
            intel_bios_release_parsed_data(dev.get());
            state.SetIterationTime(seconds(t1 - t0));
            parse_total += seconds(t1 - t0);
            copy_total += seconds(t2 - t1);
        }
        if (state.iterations()) {
            state.counters["copy_ns"] = copy_total * 1e9 / static_cast<double>(state.iterations());
            state.counters["children"] = static_cast<double>(children) / static_cast<double>(state.iterations());
        }
        if (copy_total > 0)
            state.counters["ratio_to_copy"] = parse_total / copy_total;
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
    });
}
BENCHMARK(BM_VbtParseLaptop)->UseManualTime();
