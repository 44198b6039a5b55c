// The main road's speed per machine.
//
// first_picture: from the module entry to the first moment the desktop
// output's monitor shows a picture, in virtual time (the monitor is looked
// at every 100 us), beside the sum of the waits the hardware and the panel
// impose on that path (counter "limit_ms"): the eDP panel's T1+T3 and
// backlight delay T8 as the driver programmed them into the panel power
// sequencer, its power cycle when the load powered the panel down first, one
// PLL lock from the machine file, the sink's training minimum (one clock
// recovery and one equalization interval from its DPCD training interval)
// and one frame at the mode's refresh for the plane update. The wall time is
// the whole simulated run (the module and the simulator together); counter
// "reg_accesses" counts the register reads and writes until the picture,
// "mmio_ms" the virtual time the machine charges for them.
//
// mode_set: one mode request of the desktop service at 1280x720 after the
// load, wall time and register accesses (the panel machines: the desktop
// machine's monitor offers its one mode only).
//
// With ROAD_GAPS set, first_picture prints the five longest pauses between
// register accesses on the way to the picture (where the time goes).
#include "host/machine.h"
#include "host/machines.h"

#include "gpu/display_regs.h"
#include "gpu/gpu.h"
#include "gpu/monitors.h"
#include "gpu/regfile.h"

#include <quarnevel/host.h>
#include <vyra515/zuv_desktop.h>
#include <vyra515/zuv_driver.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace {

constexpr vmod::u64 road_poll_ns = 100'000;
constexpr vmod::u64 road_chunk_ns = 10'000'000;
constexpr vmod::u64 road_give_up_ns = 5'000'000'000ull;

// A DPCD training interval of 0: 100 us for clock recovery, 400 us for
// equalization; otherwise 4 ms times the value for both.
vmod::u64 road_training_ns(vmod::u8 interval)
{
    if (interval == 0)
        return 100'000 + 400'000;
    return 2ull * interval * 4'000'000;
}

// One frame of the EDID's first detailed timing.
vmod::u64 road_frame_ns(const std::vector<vmod::u8>& edid)
{
    if (edid.size() < 72)
        return 0;
    const vmod::u8* d = edid.data() + 54;
    vmod::u64 clock_hz = (d[0] | d[1] << 8) * 10'000ull;
    vmod::u64 htotal = (d[2] | (d[4] & 0xf0) << 4) + (d[3] | (d[4] & 0x0f) << 8);
    vmod::u64 vtotal = (d[5] | (d[7] & 0xf0) << 4) + (d[6] | (d[7] & 0x0f) << 8);
    if (!clock_hz)
        return 0;
    return htotal * vtotal * 1'000'000'000ull / clock_hz;
}

struct road_limit {
    vmod::u64 t1_t3_ns = 0, t8_ns = 0, cycle_ns = 0, pll_ns = 0, training_ns = 0, frame_ns = 0;
    vmod::u64 total() const { return t1_t3_ns + t8_ns + cycle_ns + pll_ns + training_ns + frame_ns; }
};

// The waits on the path to the picture, from the machine file and the
// register trace up to time `until`.
road_limit road_waits(sim::gpu::intel_gpu& gpu, const std::string& output, vmod::u64 until)
{
    namespace dreg = sim::gpu::dreg;
    road_limit l;
    const sim::gpu::gpu_config& cfg = gpu.config();
    const sim::gpu::output_config* out = nullptr;
    for (const auto& o : cfg.outputs)
        if (o.port == output)
            out = &o;
    if (!out)
        return l;
    l.pll_ns = cfg.display.pll_lock_ns;
    l.frame_ns = road_frame_ns(out->edid);
    if (out->kind != sim::gpu::output_kind::hdmi && out->kind != sim::gpu::output_kind::vga)
        l.training_ns = road_training_ns(out->sink ? out->sink->training_interval : 0);
    if (out->kind != sim::gpu::output_kind::edp)
        return l;
    vmod::u32 on = 0, div = 0, control = 0;
    bool powered = false, cycled = false;
    for (const sim::gpu::reg_access& a : gpu.regs().trace()) {
        if (a.time_ns > until || !a.write)
            continue;
        if (a.offset == dreg::pp_base_pch + dreg::pp_on)
            on = a.value;
        else if (a.offset == dreg::pp_base_pch + dreg::pp_div)
            div = a.value;
        else if (a.offset == dreg::pp_base_pch + dreg::pp_control) {
            control = a.value;
            if (a.value & dreg::pp_power_on)
                powered = true;
            else if (powered)
                cycled = true;
        }
    }
    l.t1_t3_ns = ((on >> 16) & 0x1fff) * 100'000ull;
    l.t8_ns = (on & 0x1fff) * 100'000ull;
    if (cycled) {
        // The cycle delay sits in PP_DIVISOR, or in PP_CONTROL where the
        // sequencer has no divisor register.
        vmod::u32 cycle = div ? div & 0x1f : (control >> 4) & 0x1f;
        l.cycle_ns = cycle * 100'000'000ull;
    }
    return l;
}

// The five longest pauses between register accesses before `until`, and
// the access each ends with.
void road_print_gaps(const char* name, sim::gpu::intel_gpu& gpu, vmod::u64 from, vmod::u64 until)
{
    struct gap {
        vmod::u64 ns, at;
        vmod::u32 offset, value;
        bool write;
    };
    std::vector<gap> gaps;
    vmod::u64 prev = from;
    for (const sim::gpu::reg_access& a : gpu.regs().trace()) {
        if (a.time_ns > until)
            break;
        gaps.push_back({a.time_ns - prev, a.time_ns, a.offset, a.value, a.write});
        prev = a.time_ns;
    }
    gaps.push_back({until - prev, until, 0, 0, false});
    namespace dreg = sim::gpu::dreg;
    for (const sim::gpu::reg_access& a : gpu.regs().trace())
        if (a.write && a.time_ns <= until && a.offset >= dreg::pp_base_pch && a.offset <= dreg::pp_base_pch + dreg::pp_div)
            std::fprintf(stderr, "%s: panel power write 0x%05x = 0x%08x at %.3f ms\n", name, a.offset, a.value,
                         a.time_ns / 1e6);
    // The time spent in each 100 ms of the road, by accesses: where the
    // module waits, and on which register it polls.
    for (vmod::u64 slot = from / 100'000'000; slot * 100'000'000 < until; slot++) {
        vmod::u32 count = 0, top = 0, top_count = 0;
        std::vector<std::pair<vmod::u32, vmod::u32>> per;
        for (const sim::gpu::reg_access& a : gpu.regs().trace()) {
            if (a.time_ns / 100'000'000 != slot)
                continue;
            count++;
            auto it = std::find_if(per.begin(), per.end(), [&](auto& p) { return p.first == a.offset; });
            if (it == per.end())
                per.push_back({a.offset, 1});
            else
                it->second++;
        }
        for (auto& p : per)
            if (p.second > top_count)
                top = p.first, top_count = p.second;
        std::fprintf(stderr, "%s: %4llu ms: %u accesses, most 0x%05x (%u)\n", name,
                     static_cast<unsigned long long>(slot * 100), count, top, top_count);
    }
    size_t n = std::min<size_t>(5, gaps.size());
    std::partial_sort(gaps.begin(), gaps.begin() + static_cast<long>(n), gaps.end(),
                      [](const gap& a, const gap& b) { return a.ns > b.ns; });
    for (size_t i = 0; i < n; i++)
        std::fprintf(stderr, "%s: %.3f ms before %s 0x%05x = 0x%08x at %.3f ms\n", name, gaps[i].ns / 1e6,
                     gaps[i].write ? "write" : "read", gaps[i].offset, gaps[i].value, gaps[i].at / 1e6);
}

struct road_run {
    std::unique_ptr<sim::machine> machine;
    sim::gpu::intel_gpu* gpu = nullptr;
    vmod::u64 entry_ns = 0, picture_ns = 0;
    bool ok = false;
};

// Boots `name` and runs it until `output` shows a picture.
void road_boot(road_run& run, const char* name, const std::string& output, bool trace_reads)
{
    run.machine = std::make_unique<sim::machine>(*sim::named_machine(name));
    sim::machine& m = *run.machine;
    run.gpu = sim::gpu::find_gpu(m);
    if (!run.gpu)
        return;
    run.gpu->regs().record_trace(true, !trace_reads);
    // The poller re-arms itself until the picture shows; it owns itself so
    // that an armed one outlives this frame harmlessly.
    auto poll = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> self = poll;
    *poll = [&run, &m, output, self] {
        if (run.picture_ns)
            return;
        if (run.gpu->monitors()->view(output).picture) {
            run.picture_ns = m.now_ns();
            return;
        }
        if (auto p = self.lock())
            m.schedule_in(road_poll_ns, [p] { (*p)(); });
    };
    m.schedule_in(road_poll_ns, [poll] { (*poll)(); });
    auto r = m.run(
        [&] {
            run.entry_ns = m.now_ns();
            (void)module_entry(1, nullptr);
        },
        "loader");
    if (!r.ok)
        return;
    for (vmod::u64 waited = 0; !run.picture_ns && waited < road_give_up_ns; waited += road_chunk_ns)
        if (!m.run_for(road_chunk_ns).ok)
            return;
    run.ok = run.picture_ns != 0;
}

void first_picture(benchmark::State& state, const char* name, const char* output)
{
    double virtual_ns = 0, limit_ns = 0, accesses = 0, mmio_ns = 0;
    road_limit last;
    for (auto _ : state) {
        road_run run;
        auto start = std::chrono::steady_clock::now();
        road_boot(run, name, output, true);
        auto took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        if (!run.ok) {
            state.SkipWithError("the desktop output shows no picture");
            break;
        }
        state.PauseTiming();
        last = road_waits(*run.gpu, output, run.picture_ns);
        if (std::getenv("ROAD_GAPS"))
            road_print_gaps(name, *run.gpu, run.entry_ns, run.picture_ns);
        vmod::u64 n = 0;
        for (const sim::gpu::reg_access& a : run.gpu->regs().trace())
            n += a.time_ns <= run.picture_ns;
        virtual_ns += static_cast<double>(run.picture_ns - run.entry_ns);
        limit_ns += static_cast<double>(last.total());
        accesses += static_cast<double>(n);
        mmio_ns += static_cast<double>(n * sim::named_machine(name)->mmio_cost_ns);
        run.machine.reset();
        state.ResumeTiming();
    }
    auto avg = [](double v) { return benchmark::Counter(v, benchmark::Counter::kAvgIterations); };
    state.counters["virtual_ms"] = avg(virtual_ns / 1e6);
    state.counters["limit_ms"] = avg(limit_ns / 1e6);
    state.counters["ratio"] = limit_ns > 0 ? virtual_ns / limit_ns : 0;
    state.counters["reg_accesses"] = avg(accesses);
    state.counters["mmio_ms"] = avg(mmio_ns / 1e6);
    state.counters["t1_t3_ms"] = static_cast<double>(last.t1_t3_ns) / 1e6;
    state.counters["t8_ms"] = static_cast<double>(last.t8_ns) / 1e6;
    state.counters["cycle_ms"] = static_cast<double>(last.cycle_ns) / 1e6;
}

void mode_set(benchmark::State& state, const char* name, const char* output)
{
    double accesses = 0, virtual_ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        road_run run;
        road_boot(run, name, output, true);
        if (!run.ok) {
            state.ResumeTiming();
            state.SkipWithError("the desktop output shows no picture");
            break;
        }
        size_t before = run.gpu->regs().trace().size();
        sim::machine& m = *run.machine;
        int err = 0;
        vmod::u64 t0 = 0, t1 = 0;
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        auto r = m.run(
            [&] {
                t0 = m.now_ns();
                err = vmod::kd_mode_test(1280, 720, 0);
                t1 = m.now_ns();
            },
            "loader");
        auto took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        if (!r.ok || err) {
            state.SkipWithError("the mode set failed");
            break;
        }
        state.PauseTiming();
        accesses += static_cast<double>(run.gpu->regs().trace().size() - before);
        virtual_ns += static_cast<double>(t1 - t0);
        run.machine.reset();
        state.ResumeTiming();
    }
    state.counters["reg_accesses"] = benchmark::Counter(accesses, benchmark::Counter::kAvgIterations);
    state.counters["virtual_ms"] = benchmark::Counter(virtual_ns / 1e6, benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(first_picture, laptop, "laptop", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, laptop_tgl, "laptop-tgl", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, laptop_adlp, "laptop-adlp", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_picture, desktop_skl, "desktop-skl", "B")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mode_set, laptop, "laptop", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mode_set, laptop_tgl, "laptop-tgl", "A")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
