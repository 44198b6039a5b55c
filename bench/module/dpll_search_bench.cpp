// The PLL divider searches over 100 common pixel clocks, each beside a
// plain rendering of the same search rules (the same ranges, order and
// preference, on local variables): the i9xx, PINEVIEW, G4X, PCH,
// VALLEYVIEW and CHERRYVIEW searches, HASWELL's WRPLL and the SKYLAKE DCO
// search. The times are microseconds per sweep of the 100 clocks.
#include "module/module_machine.h"
#include "side_by_side.h"

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

using vmod::s32;
using vmod::u32;
using vmod::u64;

// CEA, VESA and CVT pixel clocks from 25 to 308 MHz (kHz).
constexpr int divider_bench_clocks[] = {
    25175,  25200,  27000,  27027,  28322,  30240,  31500,  32000,  33750,  35500,  36000,  38250,  40000,
    42500,  44900,  49500,  50000,  52406,  54000,  56250,  57284,  60065,  63500,  65000,  68250,  71000,
    72000,  73250,  74176,  74250,  75000,  78750,  79500,  81000,  83500,  85250,  85500,  88750,  89012,
    94500,  97750,  101000, 102250, 106500, 108000, 110000, 113309, 115500, 117500, 119000, 121750, 122500,
    122614, 129000, 135000, 136750, 138500, 140250, 146250, 148352, 148500, 152840, 154000, 156000, 157500,
    160000, 162000, 165000, 175500, 179500, 182750, 185580, 187000, 193250, 197750, 202500, 204750, 208000,
    214750, 218250, 222750, 229500, 234000, 238750, 241500, 245250, 251250, 256250, 261000, 266500, 268500,
    273750, 281250, 285250, 288000, 293000, 296703, 297000, 302000, 308000,
};
static_assert(sizeof(divider_bench_clocks) / sizeof(int) == 100);

// A device of the platform with pipe A's CRTC and a crtc state on it: what
// the searches read (the platform, the output types).
struct divider_bench_pipe {
    // The crtc points into this device and the state points at the crtc beside it, so a pipe has
    // to stay where it was built: after a move the state would still point at the old crtc.
    std::unique_ptr<vmod::vyra_device> dev = std::make_unique<vmod::vyra_device>();
    vmod::intel_crtc crtc = {};
    vmod::crtc_state state = {};

    explicit divider_bench_pipe(const vmod::device_info_record& info)
    {
        dev->__info = info;
        // The mask lives in the runtime data, apart from the info record copied above, so the
        // platform's bit has to be set separately.
        dev->__runtime.platform_mask[vmod::intel_platform_mask_word(info.platform)] =
            vmod::intel_platform_mask_bit(info.platform);
        dev->dpll.ref_clks.nssc = 24000;
        crtc.base.dev = &dev->drm;
        crtc.pipe = vmod::PIPE_A;
        state.uapi.crtc = &crtc.base;
        // One output type, HDMI, serves all the benchmarks, including those that pass SDVO or DAC
        // limits.
        state.output_types = 1u << vmod::INTEL_OUTPUT_HDMI;
    }
};

// ---------------------------------------------------------------------------
// The plain searches.

struct divider_peer_limit {
    // Pairs are inclusive {lowest, highest}. p2 is {threshold, below it, from it on} for the i9xx
    // and G4X searches: {200000, 10, 5} gives 10 for a 148500 kHz target and 5 for 200000. The
    // VALLEYVIEW and CHERRYVIEW search ignores the threshold and walks p2 from the last value down
    // to the middle one.
    int dot[2], vco[2], n[2], m[2], m1[2], m2[2], p[2], p1[2], p2[3];
};
constexpr divider_peer_limit divider_limit_i9xx_sdvo = {{20000, 400000}, {1400000, 2800000}, {1, 6},  {70, 120},
                                                       {8, 18},         {3, 7},             {5, 80}, {1, 8},
                                                       {200000, 10, 5}};
// m1 is fixed at 0, so its loop runs once and m comes from m2 alone: 0 to 254 gives m 2 to 256.
constexpr divider_peer_limit divider_limit_pnv_sdvo = {{20000, 400000}, {1700000, 3500000}, {3, 6},  {2, 256},
                                                      {0, 0},          {0, 254},           {5, 80}, {1, 8},
                                                      {200000, 10, 5}};
constexpr divider_peer_limit divider_limit_g4x_hdmi = {{22000, 400000}, {1750000, 3500000}, {1, 4},  {104, 138},
                                                      {16, 23},        {5, 11},            {5, 80}, {1, 8},
                                                      {165000, 10, 5}};
constexpr divider_peer_limit divider_limit_ilk_dac = {{25000, 350000}, {1760000, 3510000}, {1, 5},  {79, 127},
                                                     {12, 22},        {5, 9},             {5, 80}, {1, 8},
                                                     {225000, 10, 5}};
// Here and in the CHERRYVIEW table, dot is five times the pixel clock, so 125000 means a 25 MHz
// pixel clock. The {0, 0} ranges for m and p are not checked by that search.
constexpr divider_peer_limit divider_limit_vlv = {{125000, 1350000}, {4000000, 6000000}, {1, 7}, {0, 0}, {2, 3},
                                                 {11, 156},         {0, 0},             {2, 3}, {0, 2, 20}};
// m2 has 22 fraction bits, hence 24 << 22 for 24.0.
constexpr divider_peer_limit divider_limit_chv = {{125000, 2700000}, {4800000, 6480000}, {1, 1}, {0, 0},
                                                 {2, 2},            {24 << 22, 175 << 22}, {0, 0}, {2, 4},
                                                 {0, 1, 14}};

// Both ends belong to the range. The value is long long so that a large vco or m2 is compared
// without being cut to int first.
bool divider_in(const int (&r)[2], long long v) { return v >= r[0] && v <= r[1]; }
// Rounds to nearest with halves going up, 7 / 2 to 4. This holds only for n >= 0 and d > 0, which
// the searches keep to.
long long divider_round(long long n, long long d) { return (n + d / 2) / d; }

struct divider_peer_result {
    int n, m1, m2, p1, p2, dot;
};

// i9xx (pnv: m = m2 + 2 over n, no m1 > m2 rule) with every candidate
// checked; the strictly closest wins.
int divider_peer_gmch(const divider_peer_limit& l, int target, int ref, bool pnv)
{
    // p2 follows from the target alone and stays fixed for the whole search; only p1 varies p.
    const int p2 = target >= l.p2[0] ? l.p2[2] : l.p2[1];
    // A candidate has to miss by less than the target itself to count at all. A result of 0 means
    // that none was in range.
    int err = target, found = 0;
    for (int m1 = l.m1[0]; m1 <= l.m1[1]; m1++)
        for (int m2 = l.m2[0]; m2 <= l.m2[1] && (pnv || m2 < m1); m2++)
            for (int n = l.n[0]; n <= l.n[1]; n++)
                for (int p1 = l.p1[0]; p1 <= l.p1[1]; p1++) {
                    // The raw divider values are offset by 2, except for pnv's n. With ref 96000,
                    // m1 12, m2 5, n 1, p1 3 and p2 10: m = 77, vco = 96000 * 77 / 3 = 2464000, p
                    // = 30 and dot = 82133, which is 1133 off a target of 81000.
                    const int m = pnv ? m2 + 2 : 5 * (m1 + 2) + (m2 + 2), p = p1 * p2;
                    const long long vco = divider_round(static_cast<long long>(ref) * m, pnv ? n : n + 2);
                    // Divides the vco already rounded above, so the dot clock carries both
                    // roundings.
                    const long long dot = divider_round(vco, p);
                    if (!divider_in(l.p, p) || !divider_in(l.m, m) || !divider_in(l.vco, vco) || !divider_in(l.dot, dot))
                        continue;
                    const int e = static_cast<int>(std::llabs(dot - target));
                    // Strictly less, so among equal errors the first candidate in loop order
                    // stays.
                    if (e < err) {
                        err = e;
                        found = static_cast<int>(dot);
                    }
                }
    return found;
}

int divider_peer_g4x(const divider_peer_limit& l, int target, int ref)
{
    const int p2 = target >= l.p2[0] ? l.p2[2] : l.p2[1];
    // The starting error is about 0.6% of the target, the most a match may miss by: 580 + 290 =
    // 870 kHz for 148500. Anything at or beyond it is refused, and the result is then 0.
    int err = (target >> 8) + (target >> 9), max_n = l.n[1], found = 0;
    // max_n shrinks to the n of the first match, so no larger n is tried, however close it might
    // come. The rest of that n is still searched for a smaller error. m1, m2 and p1 run downward,
    // so larger values win ties.
    for (int n = l.n[0]; n <= max_n; n++)
        for (int m1 = l.m1[1]; m1 >= l.m1[0]; m1--)
            for (int m2 = l.m2[1]; m2 >= l.m2[0]; m2--)
                for (int p1 = l.p1[1]; p1 >= l.p1[0]; p1--) {
                    // Neither table used with this search trips this: the smallest m1, 16 or 12,
                    // exceeds the largest m2, 11 or 9.
                    if (m1 <= m2)
                        continue;
                    const int m = 5 * (m1 + 2) + (m2 + 2), p = p1 * p2;
                    const long long vco = divider_round(static_cast<long long>(ref) * m, n + 2);
                    const long long dot = divider_round(vco, p);
                    if (!divider_in(l.p, p) || !divider_in(l.m, m) || !divider_in(l.vco, vco) || !divider_in(l.dot, dot))
                        continue;
                    const int e = static_cast<int>(std::llabs(dot - target));
                    if (e < err) {
                        err = e;
                        max_n = n;
                        found = static_cast<int>(dot);
                    }
                }
    return found;
}

// VALLEYVIEW (n to 5, m1 free) and CHERRYVIEW (n 1, m1 2, m2 fixed point,
// the largest p wins).
int divider_peer_vlv_chv(const divider_peer_limit& l, int target, bool chv)
{
    // The search runs on five times the pixel clock, the unit of the table's dot range, and the
    // value returned is in that unit too.
    const long long fast = 5ll * target;
    // Keeps 100000 / n at 19200 or above: n = 5 gives 20000, while 6 would give 16666. This is
    // tighter than the 7 in the VALLEYVIEW table.
    const int max_n = chv ? 1 : 100000 / 19200;
    long long best_p = 0, best_err = 1000000;
    int found = 0;
    // p1 and p2 run downward, p2 through even values only while above 10: 20, 18, ... 12, 10, 9,
    // 8. m2 has no loop, as it is solved from the others.
    for (int n = 1; n <= max_n; n++)
        for (int p1 = l.p1[1]; p1 >= l.p1[0]; p1--)
            for (int p2 = l.p2[2]; p2 >= l.p2[1]; p2 -= p2 > 10 ? 2 : 1)
                for (int m1 = chv ? 2 : l.m1[0]; m1 <= (chv ? 2 : l.m1[1]); m1++) {
                    // The m2 that brings the vco nearest to fast * p. For a 148500 target with n
                    // 1, p 6 and m1 3: 4455000 / 300000 = 14.85 rounds to 15, so vco = 4500000 and
                    // dot = 750000 against a wanted 742500.
                    const long long p = p1 * p2;
                    const long long m2 = chv ? divider_round((fast * p * n) << 22, 100000ll * m1)
                                             : divider_round(fast * p * n, 100000ll * m1);
                    // Drops an m2 whose product with m1 would not fit in a signed 32-bit value.
                    // The arithmetic here is 64-bit and would not overflow.
                    if (chv && m2 > 0x7fffffff / m1)
                        continue;
                    // The shift in the divisor takes the fraction bits of m2 out again.
                    const long long vco = chv ? divider_round(100000ll * m1 * m2, static_cast<long long>(n) << 22)
                                              : divider_round(100000ll * m1 * m2, n);
                    const long long dot = divider_round(vco, p);
                    if (!divider_in(l.n, n) || !divider_in(l.p1, p1) || !divider_in(l.m2, m2) ||
                        !divider_in(l.m1, m1) || !divider_in(l.vco, vco) || !divider_in(l.dot, dot))
                        continue;
                    bool better;
                    if (chv) {
                        // The error is left out of the choice, since the fraction bits of m2
                        // already bring the dot clock very close. At equal p the earlier candidate
                        // stays.
                        better = p > best_p;
                    } else {
                        // Error in parts per million; the example above misses by 7500 of 742500,
                        // which is 10101.
                        const long long e = 1000000 * std::llabs(fast - dot) / fast;
                        // Below 100 ppm a larger p wins whatever the error. Otherwise a candidate
                        // has to beat the best error by more than 10 ppm.
                        better = (e < 100 && p > best_p) || e + 10 < best_err;
                        // A win by larger p sets the best error to 0, after which only a still
                        // larger p below 100 ppm can replace it. This reads the old best_p, so it
                        // has to come before best_p is updated.
                        if (better)
                            best_err = e < 100 && p > best_p ? 0 : e;
                    }
                    if (better) {
                        best_p = p;
                        found = static_cast<int>(dot);
                    }
                }
    return found;
}

// HASWELL WRPLL (one budget for all: the peer skips the budget table).
u32 divider_peer_wrpll(u64 clock_hz, u64 budget)
{
    // In units of 100 Hz, to match the 5400000 below: 148.5 MHz becomes 1485000.
    const u64 f = clock_hz / 100;
    u64 bp = 0, bn = 0, br = 0;
    for (u64 r2 = 14; r2 <= 112; r2++)
        for (u64 n2 = 2400 * r2 / 2700 + 1; n2 <= 4800 * r2 / 2700; n2++)
            for (u64 p = 2; p <= 64; p += 2) {
                // bp is 0 until the first candidate, which is taken untested so that the
                // comparisons below have a best to work against.
                if (!bp) {
                    bp = p, bn = n2, br = r2;
                    continue;
                }
                // How far the candidate is from f * p * r2 = 5400000 * n2, subtracted the right
                // way round because the values are unsigned. At 148.5 MHz, p 4, n2 22 and r2 20
                // give 118800000 on both sides, a difference of 0.
                const u64 diff = f * p * r2 > 5400000 * n2 ? f * p * r2 - 5400000 * n2 : 5400000 * n2 - f * p * r2;
                const u64 db =
                    f * bp * br > 5400000 * bn ? f * bp * br - 5400000 * bn : 5400000 * bn - f * bp * br;
                // Within budget when the difference is at most budget parts per million of f * p *
                // r2. Multiplying out avoids a division that would round.
                const bool in = f * budget * p * r2 >= 1000000 * diff;
                const bool best_in = f * budget * bp * br >= 1000000 * db;
                // With neither in budget, the smaller clock error wins, compared as diff / (p *
                // r2) by cross-multiplying. A candidate in budget beats a best that is not. With
                // both in budget, the larger n2 / (r2 * r2) wins.
                const bool take = (!in && !best_in) ? bp * br * diff < p * r2 * db
                                  : in && !best_in  ? true
                                  : in && best_in   ? n2 * br * br > bn * r2 * r2
                                                    : false;
                if (take)
                    bp = p, bn = n2, br = r2;
            }
    // p is at most 64 and r2 at most 112, so each fits its 8 bits: n2 22, p 4, r2 20 pack to
    // 0x160414.
    return static_cast<u32>(bn << 16 | bp << 8 | br);
}

// SKYLAKE DCO: the divider closest to a central frequency.
u32 divider_peer_skl(u64 clock_hz)
{
    static constexpr u32 even[] = {4,  6,  8,  10, 12, 14, 16, 18, 20, 24, 28, 30, 32, 36, 40, 42, 44, 48,
                                   52, 54, 56, 60, 64, 66, 68, 70, 72, 76, 78, 80, 84, 88, 90, 92, 96, 98};
    static constexpr u32 odd[] = {3, 5, 7, 9, 15, 21, 35};
    static constexpr u64 centrals[] = {8400000000ull, 9000000000ull, 9600000000ull};
    const u64 afe = 5 * clock_hz;
    u64 best_dev = ~0ull;
    u32 best = 0;
    // Odd dividers are tried only if no even one fits, since best is still 0 then.
    for (int list = 0; list < 2 && !best; list++) {
        const u32* d = list ? odd : even;
        // These counts have to match the lengths of the two tables.
        const int count = list ? 7 : 36;
        for (u64 c : centrals)
            for (int i = 0; i < count; i++) {
                const u64 dco = d[i] * afe;
                // Deviation in hundredths of a percent, cut to a whole number.
                const u64 dev = 10000 * (dco > c ? dco - c : c - dco) / c;
                // The DCO may lie less than 1% above a central frequency or less than 6% below it.
                // At 148.5 MHz the divider 12 gives 8.91 GHz, which is 100 units below 9.0 GHz and
                // passes; it is the only one to do so there.
                if (dev < (dco >= c ? 100u : 600u) && dev < best_dev)
                    best_dev = dev, best = d[i];
            }
    }
    return best;
}

// ---------------------------------------------------------------------------

using divider_module_fn = int (*)(divider_bench_pipe& pipe, int target);
using divider_peer_fn = int (*)(int target);

// Runs one pair of searches on a device of the given platform. The pipe is built before the timing
// starts, so its set-up is not counted.
void divider_bench_run(benchmark::State& state, const vmod::device_info_record& info, divider_module_fn module,
                       divider_peer_fn peer)
{
    run_on_module_machine(state, [&] {
        divider_bench_pipe pipe(info);
        // Both sides add their results here so that the compiler cannot drop the searches. The
        // results are not compared with each other.
        u64 sink = 0;
        time_fixed_work(
            state, 1,
            [&] {
                for (int clock : divider_bench_clocks)
                    sink += static_cast<u32>(module(pipe, clock));
            },
            [&] {
                for (int clock : divider_bench_clocks)
                    sink += static_cast<u32>(peer(clock));
            });
        benchmark::DoNotOptimize(sink);
        // One unit is a sweep of the 100 clocks.
        state.counters["module_us"] = state.counters["module_ns"].value / 1000;
        // Has to follow time_fixed_work, whose nanosecond counters it reads.
        state.counters["peer_us"] = state.counters["peer_ns"].value / 1000;
    });
}

// This wrapper and those after it return 0 when a search fails, as the peers do. The dividers
// start uninitialised, so they are read only after a success.
int divider_module_i9xx(divider_bench_pipe& pipe, int t)
{
    vmod::dpll_dividers d;
    return vmod::i9xx_search_dividers(&vmod::intel_limits_i9xx_sdvo, &pipe.state, t, 96000, &d) ? d.dot : 0;
}
int divider_module_pnv(divider_bench_pipe& pipe, int t)
{
    vmod::dpll_dividers d;
    return vmod::pnv_search_dividers(&vmod::pnv_limits_sdvo, &pipe.state, t, 96000, &d) ? d.dot : 0;
}
int divider_module_g4x(divider_bench_pipe& pipe, int t)
{
    vmod::dpll_dividers d;
    return vmod::g4x_search_dividers(&vmod::intel_limits_g4x_hdmi, &pipe.state, t, 96000, &d) ? d.dot : 0;
}
// The PCH case reuses the G4X search with its own limits and a reference of 120000 instead of
// 96000; its peer does the same.
int divider_module_pch(divider_bench_pipe& pipe, int t)
{
    vmod::dpll_dividers d;
    return vmod::g4x_search_dividers(&vmod::ilk_limits_dac, &pipe.state, t, 120000, &d) ? d.dot : 0;
}
int divider_module_vlv(divider_bench_pipe& pipe, int t)
{
    vmod::dpll_dividers d;
    return vmod::vlv_search_dividers(&vmod::intel_limits_vlv, &pipe.state, t, &d) ? d.dot : 0;
}
int divider_module_chv(divider_bench_pipe& pipe, int t)
{
    vmod::dpll_dividers d;
    return vmod::chv_search_dividers(&vmod::intel_limits_chv, &pipe.state, t, &d) ? d.dot : 0;
}
// Needs no pipe. The searches here and in the next wrapper take Hz, and 308000 * 1000 still fits
// in 32 bits.
int divider_module_wrpll(divider_bench_pipe&, int t) { return static_cast<int>(vmod::hsw_wrpll_compute(t * 1000u)); }
// Returns a register value where the peer returns the divider, which is enough to keep the work
// from being dropped.
int divider_module_skl(divider_bench_pipe& pipe, int t)
{
    vmod::intel_dpll_hw_state hw = {};
    return vmod::skl_hdmi_dpll_compute(pipe.dev.get(), t * 1000u, &hw) ? static_cast<int>(hw.cfgcr2) : 0;
}

int divider_peer_i9xx(int t) { return divider_peer_gmch(divider_limit_i9xx_sdvo, t, 96000, false); }
int divider_peer_pnv(int t) { return divider_peer_gmch(divider_limit_pnv_sdvo, t, 96000, true); }
int divider_peer_g4x_hdmi(int t) { return divider_peer_g4x(divider_limit_g4x_hdmi, t, 96000); }
int divider_peer_pch(int t) { return divider_peer_g4x(divider_limit_ilk_dac, t, 120000); }
int divider_peer_vlv(int t) { return divider_peer_vlv_chv(divider_limit_vlv, t, false); }
int divider_peer_chv(int t) { return divider_peer_vlv_chv(divider_limit_chv, t, true); }
// The budget is 1000 ppm, or 0.1%, for every clock.
int divider_peer_hsw(int t) { return static_cast<int>(divider_peer_wrpll(t * 1000ull, 1000)); }
int divider_peer_skl_dco(int t) { return static_cast<int>(divider_peer_skl(t * 1000ull)); }

}  // namespace

static void BM_DividerSearchI9xx(benchmark::State& state)
{
    divider_bench_run(state, vmod::i945g_info, divider_module_i9xx, divider_peer_i9xx);
}
BENCHMARK(BM_DividerSearchI9xx);

static void BM_DividerSearchPineview(benchmark::State& state)
{
    divider_bench_run(state, vmod::pineview_d_info, divider_module_pnv, divider_peer_pnv);
}
BENCHMARK(BM_DividerSearchPineview);

static void BM_DividerSearchG4x(benchmark::State& state)
{
    divider_bench_run(state, vmod::g45_info, divider_module_g4x, divider_peer_g4x_hdmi);
}
BENCHMARK(BM_DividerSearchG4x);

static void BM_DividerSearchPch(benchmark::State& state)
{
    divider_bench_run(state, vmod::ironlake_d_info, divider_module_pch, divider_peer_pch);
}
BENCHMARK(BM_DividerSearchPch);

static void BM_DividerSearchValleyview(benchmark::State& state)
{
    divider_bench_run(state, vmod::valleyview_info, divider_module_vlv, divider_peer_vlv);
}
BENCHMARK(BM_DividerSearchValleyview);

static void BM_DividerSearchCherryview(benchmark::State& state)
{
    divider_bench_run(state, vmod::cherryview_info, divider_module_chv, divider_peer_chv);
}
BENCHMARK(BM_DividerSearchCherryview);

static void BM_DividerSearchHswWrpll(benchmark::State& state)
{
    divider_bench_run(state, vmod::haswell_gt2_info, divider_module_wrpll, divider_peer_hsw);
}
BENCHMARK(BM_DividerSearchHswWrpll);

// Runs the SKYLAKE search on a KABYLAKE device record.
static void BM_DividerSearchSklDco(benchmark::State& state)
{
    divider_bench_run(state, vmod::kabylake_gt2_info, divider_module_skl, divider_peer_skl_dco);
}
BENCHMARK(BM_DividerSearchSklDco);
