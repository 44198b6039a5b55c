// Link M/N values of DisplayPort links for 100 common pixel clocks at each
// link rate (RBR to HBR3), lane count (1, 2, 4) and depth (18, 24, 30
// bits per pixel), with and without FEC, beside a plain rendering of the
// same rules (std::bit_ceil and 64-bit arithmetic on local variables). A
// peer that disagrees stops the benchmark. The times are microseconds per
// sweep of the 3600 links.
#include "module/module_machine.h"
#include "side_by_side.h"

#include "drivers/gpu/drm/vyra/display/intel_link_m_n.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdint>

namespace {

using vmod::u32;
using vmod::u64;

// CEA, VESA and CVT pixel clocks from 25 to 594 MHz (kHz).
constexpr u32 mn_bench_clocks[] = {
    25175,  25200,  27000,  27027,  28322,  30240,  31500,  32000,  33750,  35500,  36000,  38250,  40000,
    42500,  44900,  49500,  50000,  52406,  54000,  56250,  57284,  60065,  63500,  65000,  68250,  71000,
    72000,  73250,  74176,  74250,  75000,  78750,  79500,  81000,  83500,  85250,  85500,  88750,  89012,
    94500,  97750,  101000, 102250, 106500, 108000, 110000, 113309, 115500, 117500, 119000, 121750, 122500,
    122614, 129000, 135000, 136750, 138500, 140250, 146250, 148352, 148500, 152840, 154000, 156000, 157500,
    160000, 162000, 165000, 175500, 179500, 182750, 185580, 187000, 193250, 197750, 202500, 204750, 208000,
    214750, 218250, 222750, 229500, 234000, 238750, 241500, 245250, 251250, 256250, 261000, 266500, 268500,
    273750, 281250, 285250, 288000, 297000, 307000, 348500, 533250, 594000,
};
static_assert(sizeof(mn_bench_clocks) / sizeof(u32) == 100);
constexpr u32 mn_bench_rates[] = {162000, 270000, 540000, 810000};
constexpr u32 mn_bench_lanes[] = {1, 2, 4};
constexpr u32 mn_bench_bpps[] = {18, 24, 30};

// The rules on plain integers: N the next power of two (0x8000 when
// constant), at most 2^23; M the scaled numerator; both halved to 24 bits.
void mn_peer_pair(u64 m, u64 n, u32* ret_m, u32* ret_n, bool constant_n)
{
    u64 big_n = constant_n ? 0x8000 : std::min<u64>(std::bit_ceil(n), 0x800000);
    u64 big_m = m * big_n / n;
    while (big_m > 0xffffff || big_n > 0xffffff) {
        big_m >>= 1;
        big_n >>= 1;
    }
    *ret_m = static_cast<u32>(big_m);
    *ret_n = static_cast<u32>(big_n);
}

void mn_peer_values(u32 bpp, u32 lanes, u32 pixel_clock, u32 link_clock, vmod::intel_link_m_n* m_n, bool fec)
{
    u64 data = static_cast<u64>(bpp) * pixel_clock;
    if (fec)
        data = data * 1000000 / 972261;
    m_n->tu = 64;
    mn_peer_pair(data, static_cast<u64>(link_clock) * lanes * 8, &m_n->gmch_m, &m_n->gmch_n, false);
    mn_peer_pair(pixel_clock, link_clock, &m_n->link_m, &m_n->link_n, false);
}

using mn_values_fn = void (*)(u32 bpp, u32 lanes, u32 pixel_clock, u32 link_clock, vmod::intel_link_m_n* m_n,
                              bool fec);

void mn_module_values(u32 bpp, u32 lanes, u32 pixel_clock, u32 link_clock, vmod::intel_link_m_n* m_n, bool fec)
{
    vmod::intel_compute_link_m_n_values(bpp, lanes, pixel_clock, link_clock, m_n, false, fec);
}

// One sweep; the sum of every value, to compare and to keep.
u64 mn_sweep(mn_values_fn values, bool fec)
{
    u64 sum = 0;
    for (u32 clock : mn_bench_clocks)
        for (u32 rate : mn_bench_rates)
            for (u32 lanes : mn_bench_lanes)
                for (u32 bpp : mn_bench_bpps) {
                    vmod::intel_link_m_n m_n;
                    values(bpp, lanes, clock, rate, &m_n, fec);
                    sum = sum * 31 + m_n.gmch_m + m_n.gmch_n + m_n.link_m + m_n.link_n;
                }
    return sum;
}

void mn_bench_run(benchmark::State& state, bool fec)
{
    run_on_module_machine(state, [&] {
        if (mn_sweep(mn_module_values, fec) != mn_sweep(mn_peer_values, fec)) {
            state.SkipWithError("the module and the peer disagree");
            return;
        }
        u64 sink = 0;
        time_fixed_work(
            state, 1, [&] { sink += mn_sweep(mn_module_values, fec); },
            [&] { sink += mn_sweep(mn_peer_values, fec); });
        benchmark::DoNotOptimize(sink);
        state.counters["module_us"] = state.counters["module_ns"].value / 1000;
        state.counters["peer_us"] = state.counters["peer_ns"].value / 1000;
    });
}

}  // namespace

static void BM_LinkMNValues(benchmark::State& state) { mn_bench_run(state, false); }
BENCHMARK(BM_LinkMNValues);

static void BM_LinkMNValuesWithFec(benchmark::State& state) { mn_bench_run(state, true); }
BENCHMARK(BM_LinkMNValuesWithFec);
