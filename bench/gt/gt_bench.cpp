// The simulated GT's own cost, so that the GT suites stay fast:
// - commands per wall second: a context of 2048 commands (stores and
//   no-ops) submitted and run to its end, beside the virtual time the
//   engine spends on them (the ratio below 1: faster than the hardware);
// - one submit-execute-complete cycle: a request calling a batch that
//   stores a dword, its breadcrumb and user interrupt, submitted through
//   the submit port and waited for in the status buffer, the wall time
//   beside the cycle's virtual time.
#include "gpu/gpu.h"
#include "host/machine.h"
#include "host/machines.h"
#include "host/memory.h"

#include <quarnevel/host.h>
#include <vantu/cpu.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstring>
#include <vector>

using namespace vmod;

namespace {

constexpr u32 bar0 = 0xf0000000;
constexpr u32 gtt_offset = 8u << 20;  // Kaby Lake
constexpr u32 rcs = 0x2000;
constexpr u32 page = 4096;

// A Kaby Lake GT driven through its registers from a thread of the machine.
struct gt_rig {
    sim::machine& m;
    volatile u8* regs = nullptr;
    volatile u8* gtt = nullptr;
    u32 hwsp = 0;

    void wr(u32 off, u32 v) { cpu_mmio_write32(regs + off, v); }
    u32 rd(u32 off) { return cpu_mmio_read32(regs + off); }
    u32 place(u32 gtt_addr)
    {
        u32 p = AllocPage();
        std::memset(m.mem().ram(p), 0, page);
        cpu_mmio_write64(gtt + 8 * (gtt_addr / page), static_cast<u64>(p) | 1);
        return p;
    }
    void put(u32 phys, u32 byte, const std::vector<u32>& d)
    {
        std::memcpy(m.mem().ram(phys) + byte, d.data(), 4 * d.size());
    }
    u32 peek(u32 phys, u32 byte)
    {
        u32 v;
        std::memcpy(&v, m.mem().ram(phys) + byte, 4);
        return v;
    }

    void setup()
    {
        regs = static_cast<volatile u8*>(MapIoMem(bar0, 2u << 20, 0x1b));
        gtt = static_cast<volatile u8*>(MapIoMem(bar0 + gtt_offset, 64 * page, 0x1b));
        hwsp = place(0x10000);
        wr(rcs + 0x80, 0x10000);
        wr(rcs + 0x29c, 0x80008000);
        wr(rcs + 0x3a0, 0xffff0505);
        put(hwsp, 4 * 0x1f, {5});
    }
    // A context whose image loads its ring at `ring`; returns the image's
    // state page.
    u32 context(u32 lrca, u32 ring)
    {
        place(lrca);
        u32 state = place(lrca + page);
        put(state, 4,
            {0x11001015, rcs + 0x244, 0x00090008, rcs + 0x34, 0, rcs + 0x30, 0, rcs + 0x38, ring, rcs + 0x3c,
             (4 * page - page) | 1, rcs + 0x168, 0, rcs + 0x140, 0, rcs + 0x110, 0, rcs + 0x11c, 0, rcs + 0x114, 0,
             rcs + 0x118, 0, 0x05000000});
        return state;
    }
    void submit(u32 lrca)
    {
        wr(rcs + 0x230, 0);
        wr(rcs + 0x230, 0);
        wr(rcs + 0x230, 0x20);
        wr(rcs + 0x230, lrca | 0x109);
    }
    // Submits the context and waits for its promotion and completion:
    // the wall and the virtual time it took go to the totals.
    void run_context(u32 lrca, std::chrono::steady_clock::duration& wall, u64& virtual_ns)
    {
        u32 from = peek(hwsp, 4 * 0x1f);
        u64 v0 = GetClockNs();
        auto w0 = std::chrono::steady_clock::now();
        submit(lrca);
        while ((peek(hwsp, 4 * 0x1f) + 6 - from) % 6 != 2)
            cpu_pause();
        wall += std::chrono::steady_clock::now() - w0;
        virtual_ns += GetClockNs() - v0;
    }
};

sim::machine_config laptop()
{
    auto cfg = *sim::named_machine("laptop");
    cfg.wall_limit_ms = 0;
    return cfg;
}

void BM_GtCommandsPerSecond(benchmark::State& state)
{
    sim::machine m(laptop());
    m.run([&] {
        gt_rig g{m};
        g.setup();
        constexpr u32 ring_gtt = 0x100000, target_gtt = 0x200000;
        u32 state_page = g.context(0x20000, ring_gtt);
        g.place(target_gtt);
        std::vector<u32> ring;
        for (u32 i = 0; ring.size() + 6 <= 4 * page / 4 - 8; i++) {
            for (u32 v : {0x10400002u, target_gtt + 4 * (i % 1024), 0u, i, 0u, 0u})
                ring.push_back(v);
        }
        u32 commands = static_cast<u32>(ring.size() / 6 * 3);  // a store and two no-ops per six dwords
        for (u32 p = 0; p < 4; p++)
            g.put(g.place(ring_gtt + p * page), 0,
                  std::vector<u32>(ring.begin() + p * page / 4,
                                   ring.begin() + std::min<size_t>(ring.size(), (p + 1) * page / 4)));
        u32 tail = static_cast<u32>(4 * ring.size());
        std::chrono::steady_clock::duration wall{};
        u64 virtual_ns = 0;
        for (auto _ : state) {
            g.put(state_page, 4 * 5, {0});
            g.put(state_page, 4 * 7, {tail});
            g.run_context(0x20000, wall, virtual_ns);
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * commands);
        double w = std::chrono::duration<double, std::nano>(wall).count();
        state.counters["wall_per_virtual"] = virtual_ns ? w / static_cast<double>(virtual_ns) : 0;
    });
}
BENCHMARK(BM_GtCommandsPerSecond)->Unit(benchmark::kMicrosecond);

void BM_GtSubmitCycle(benchmark::State& state)
{
    sim::machine m(laptop());
    m.run([&] {
        gt_rig g{m};
        g.setup();
        constexpr u32 ring_gtt = 0x100000, batch_gtt = 0x110000, target_gtt = 0x120000;
        u32 state_page = g.context(0x20000, ring_gtt);
        u32 ring_pages[4];
        for (u32 p = 0; p < 4; p++)
            ring_pages[p] = g.place(ring_gtt + p * page);
        g.put(g.place(batch_gtt), 0, {0x10400002, target_gtt, 0, 1, 0x05000000, 0});
        g.place(target_gtt);
        // A request: the batch, the seqno into the context's status page,
        // the user interrupt; the ring starts over before its end.
        u32 seqno = 0, tail = 0;
        std::chrono::steady_clock::duration wall{};
        u64 virtual_ns = 0;
        for (auto _ : state) {
            if (tail + 64 > 4 * page)
                tail = 0;
            const u32 rq[] = {0x04000001, 0x18800001, batch_gtt, 0, 0x04000000, 0, 0x10800001, 0x100, ++seqno,
                              0x01000000, 0, 0};
            for (u32 i = 0; i < std::size(rq); i++) {
                u32 at = tail + 4 * i;
                std::memcpy(m.mem().ram(ring_pages[at / page]) + at % page, &rq[i], 4);
            }
            u32 head = tail;
            tail += static_cast<u32>(4 * std::size(rq));
            g.put(state_page, 4 * 5, {head});
            g.put(state_page, 4 * 7, {tail});
            g.run_context(0x20000, wall, virtual_ns);
        }
        double cycles = static_cast<double>(state.iterations());
        state.counters["virtual_us"] = cycles ? static_cast<double>(virtual_ns) / cycles / 1000 : 0;
        double w = std::chrono::duration<double, std::nano>(wall).count();
        state.counters["wall_per_virtual"] = virtual_ns ? w / static_cast<double>(virtual_ns) : 0;
    });
}
BENCHMARK(BM_GtSubmitCycle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
