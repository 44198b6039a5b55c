// Costs of the display engine: the capture of a 1920x1080 frame through
// the GGTT beside a plain copy of the same scattered pages, and a virtual
// second of a running 60 Hz pipe beside a virtual second of an idle one.
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "host/machine.h"
#include "host/machines.h"
#include "host/memory.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using sim::u32;
using sim::u8;
using sim::u64;

constexpr u32 width = 1920, height = 1080, stride = width * 4;
constexpr u32 fb_pages = (stride * height + 4095) / 4096;
constexpr u64 fb_phys = 0x20000000;  // RAM nobody uses in a machine without a module

// The laptop with pipe A scanning out a 1080p linear XRGB8888 surface whose
// pages lie scattered in RAM, programmed as the driver would.
struct lit_laptop {
    std::unique_ptr<sim::machine> m;
    sim::gpu::intel_gpu* gpu = nullptr;
    std::vector<u64> pages;

    explicit lit_laptop(bool lit)
    {
        m = std::make_unique<sim::machine>(*sim::named_machine("laptop"));
        gpu = sim::gpu::find_gpu(*m);
        if (!lit)
            return;
        auto wr = [this](u32 off, u32 v) { gpu->mmio_write(0, off, 4, v); };
        wr(0x6c058, 0x5 | 0x21 << 6);
        wr(0x6c040, 0x80000000 | 0x2000 << 9 | 371);
        wr(0x6c044, 0x3a5);
        wr(0x46014, 0x80000000);
        m->run_for(100'000);  // DPLL 1 locks
        wr(0x6c05c, (gpu->regs().get(0x6c05c) & ~(1u << 17 | 7u << 6)) | 1 << 6 | 1 << 7);
        wr(0x46140, 3u << 29);
        wr(0x60000, 2199u << 16 | 1919);
        wr(0x60004, 2199u << 16 | 1919);
        wr(0x60008, 2051u << 16 | 2007);
        wr(0x6000c, 1124u << 16 | 1079);
        wr(0x60010, 1124u << 16 | 1079);
        wr(0x60014, 1088u << 16 | 1083);
        wr(0x6001c, 1919u << 16 | 1079);
        wr(0x60400, 0x80000000 | 2u << 28);
        wr(0x70008, 0x80000000);
        u32 gtt = gpu->hw().gtt_offset;
        for (u32 i = 0; i < fb_pages; i++) {
            u64 phys = fb_phys + static_cast<u64>((i * 7919u) % 4096) * 4096;  // scattered, all distinct
            pages.push_back(phys);
            std::memset(m->mem().ram(phys), static_cast<int>(i), 4096);
            gpu->mmio_write(0, gtt + 8 * i, 8, phys | 1);
        }
        wr(0x70188, stride / 64);
        wr(0x70190, (height - 1) << 16 | (width - 1));
        wr(0x70180, 0x84000000);
        wr(0x7019c, 0);
        // The vertical blank unmasked and enabled, as a running driver has it.
        wr(0x44404, ~1u);
        wr(0x4440c, 1);
        wr(0x44200, 0x80000000);
        m->run_for(20'000'000);
    }
};

}  // namespace

// One captured frame: every pixel fetched through its page-table entry.
static void BM_CaptureFrame1080p(benchmark::State& state)
{
    lit_laptop l(true);
    for (auto _ : state) {
        sim::image img = l.gpu->display()->capture(0);
        benchmark::DoNotOptimize(img.pixels.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stride) * height);
}
BENCHMARK(BM_CaptureFrame1080p)->Unit(benchmark::kMillisecond);

// The peer: copying the same scattered pages into one picture.
static void BM_CopyFrame1080pPeer(benchmark::State& state)
{
    lit_laptop l(true);
    std::vector<u32> out(static_cast<size_t>(width) * height);
    for (auto _ : state) {
        u8* dst = reinterpret_cast<u8*>(out.data());
        size_t left = out.size() * 4;
        for (u64 phys : l.pages) {
            size_t n = left < 4096 ? left : 4096;
            std::memcpy(dst, l.m->mem().ram(phys), n);
            dst += n;
            left -= n;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stride) * height);
}
BENCHMARK(BM_CopyFrame1080pPeer)->Unit(benchmark::kMillisecond);

// A virtual second with pipe A running at 60 Hz and nothing capturing: one
// event per vertical blank, no pixel work.
static void BM_VirtualSecondLitPipe(benchmark::State& state)
{
    lit_laptop l(true);
    for (auto _ : state)
        l.m->run_for(1'000'000'000);
}
BENCHMARK(BM_VirtualSecondLitPipe)->Unit(benchmark::kMillisecond);

// The peer: a virtual second of the same machine with no pipe running.
static void BM_VirtualSecondIdlePeer(benchmark::State& state)
{
    lit_laptop l(false);
    for (auto _ : state)
        l.m->run_for(1'000'000'000);
}
BENCHMARK(BM_VirtualSecondIdlePeer)->Unit(benchmark::kMillisecond);
