// The desktop service's mode set on a booted machine: the module loads and
// takes the desktop over, then each iteration asks for 1280x720 (timed) and
// goes back to the default mode (untimed), on one machine throughout. The
// time is the wall time of the mode set (the simulated run: module and
// simulator together). Counters, averages per mode set:
//   virtual_ms, reg_accesses    the whole mode set;
//   probe_ms, probe_accesses    its first step alone, the probe of every
//                               output (EDID and DPCD reads), run by itself
//                               (after another probe) before the mode set;
//   rest_ms, rest_accesses      the difference: choosing the mode, the
//                               framebuffer, the commit and the switch.
// The first iteration is the road benchmark's mode set (right after the
// load, while the load's own works still run); later ones are steadier.
//
// DESKTOP_MODE_REGS=1 prints the registers the timed mode sets touched most
// (reads and writes of each); DESKTOP_MODE_GAPS=1 prints the pauses above
// 300 us between register accesses of each timed mode set.
#include "host/machine.h"
#include "host/machines.h"

#include "gpu/gpu.h"
#include "gpu/monitors.h"
#include "gpu/regfile.h"

#include <drm/drm_client.h>
#include <quarnevel/host.h>
#include <vantu/mutex.h>
#include <vyra515/zuv_desktop.h>
#include <vyra515/zuv_driver.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr vmod::u64 dms_chunk_ns = 10'000'000;
constexpr vmod::u64 dms_give_up_ns = 5'000'000'000ull;
constexpr vmod::u64 dms_gap_ns = 300'000;

// Loads the module and runs until `output` shows a picture.
bool dms_boot(sim::machine& m, sim::gpu::intel_gpu& gpu, const std::string& output)
{
    if (!m.run([] { (void)module_entry(1, nullptr); }, "loader").ok)
        return false;
    for (vmod::u64 waited = 0; waited < dms_give_up_ns; waited += dms_chunk_ns) {
        if (gpu.monitors()->view(output).picture)
            return true;
        if (!m.run_for(dms_chunk_ns).ok)
            return false;
    }
    return false;
}

// Per register: reads, writes.
using dms_counts = std::map<vmod::u32, std::pair<vmod::u32, vmod::u32>>;

void dms_count(dms_counts& counts, const std::vector<sim::gpu::reg_access>& trace, size_t from)
{
    for (size_t i = from; i < trace.size(); i++) {
        auto& c = counts[trace[i].offset];
        (trace[i].write ? c.second : c.first)++;
    }
}

void dms_print_counts(const char* name, const sim::gpu::regfile& regs, const dms_counts& counts, vmod::u64 runs)
{
    std::vector<std::pair<vmod::u32, std::pair<vmod::u32, vmod::u32>>> top(counts.begin(), counts.end());
    std::sort(top.begin(), top.end(), [](const auto& a, const auto& b) {
        return a.second.first + a.second.second > b.second.first + b.second.second;
    });
    std::fprintf(stderr, "%s: registers per mode set (%llu mode sets)\n", name, static_cast<unsigned long long>(runs));
    for (size_t i = 0; i < top.size() && i < 20; i++)
        std::fprintf(stderr, "%s:   0x%06x %-24s %7.1f reads %7.1f writes\n", name, top[i].first,
                     regs.name_of(top[i].first).c_str(), top[i].second.first / static_cast<double>(runs),
                     top[i].second.second / static_cast<double>(runs));
}

void dms_print_gaps(const char* name, const sim::gpu::regfile& regs, size_t from, vmod::u64 t0, vmod::u64 t1)
{
    const std::vector<sim::gpu::reg_access>& trace = regs.trace();
    vmod::u64 prev = t0;
    for (size_t i = from; i < trace.size(); i++) {
        const sim::gpu::reg_access& a = trace[i];
        if (a.time_ns - prev > dms_gap_ns)
            std::fprintf(stderr, "%s: %.3f ms before %s 0x%06x %s = 0x%08x at %.3f ms\n", name,
                         static_cast<double>(a.time_ns - prev) / 1e6, a.write ? "write" : "read", a.offset,
                         regs.name_of(a.offset).c_str(), a.value, static_cast<double>(a.time_ns - t0) / 1e6);
        prev = a.time_ns;
    }
    std::fprintf(stderr, "%s: %.3f ms to the end at %.3f ms\n", name, static_cast<double>(t1 - prev) / 1e6,
                 static_cast<double>(t1 - t0) / 1e6);
}

// Runs fn on the machine's loader thread: its virtual time, or false.
template <typename Fn>
bool dms_timed(sim::machine& m, Fn fn, vmod::u64* virtual_ns)
{
    vmod::u64 t0 = 0, t1 = 0;
    bool ok = false;
    auto r = m.run(
        [&] {
            t0 = m.now_ns();
            ok = fn();
            t1 = m.now_ns();
        },
        "loader");
    *virtual_ns = t1 - t0;
    return r.ok && ok;
}

void desktop_mode_set(benchmark::State& state, const char* name, const char* output)
{
    auto m = std::make_unique<sim::machine>(*sim::named_machine(name));
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(*m);
    if (!gpu) {
        state.SkipWithError("no GPU");
        return;
    }
    gpu->regs().record_trace(true, false);
    if (!dms_boot(*m, *gpu, output)) {
        state.SkipWithError("the desktop output shows no picture");
        return;
    }
    const bool print_regs = std::getenv("DESKTOP_MODE_REGS") != nullptr;
    const bool print_gaps = std::getenv("DESKTOP_MODE_GAPS") != nullptr;
    double virtual_ns = 0, accesses = 0, probe_ns = 0, probe_accesses = 0;
    dms_counts counts;
    vmod::u64 runs = 0;
    for (auto _ : state) {
        // The probe step by itself, untimed: after a first probe, as the
        // mode set's own probe follows the measured one (the first finds
        // what the previous commit switched off).
        state.PauseTiming();
        auto probe = [] {
            vmod::mutex_guard lock(&vmod::kd.lock);
            return vmod::drm_client_modeset_probe(&vmod::kd.client, 0, 0) == 0;
        };
        vmod::u64 ns = 0;
        bool ok = dms_timed(*m, probe, &ns);
        size_t before = gpu->regs().trace().size();
        ok = ok && dms_timed(*m, probe, &ns);
        probe_ns += static_cast<double>(ns);
        probe_accesses += static_cast<double>(gpu->regs().trace().size() - before);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("the probe failed");
            break;
        }

        before = gpu->regs().trace().size();
        auto start = std::chrono::steady_clock::now();
        vmod::u64 t0 = m->now_ns();
        ok = dms_timed(*m, [] { return vmod::kd_mode_test(1280, 720, 0) == 0; }, &ns);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!ok) {
            state.SkipWithError("the mode set failed");
            break;
        }
        state.PauseTiming();
        virtual_ns += static_cast<double>(ns);
        accesses += static_cast<double>(gpu->regs().trace().size() - before);
        runs++;
        if (print_regs)
            dms_count(counts, gpu->regs().trace(), before);
        if (print_gaps)
            dms_print_gaps(name, gpu->regs(), before, t0, t0 + ns);
        ok = dms_timed(*m, [] { return vmod::kd_mode_test(0, 0, 0) == 0; }, &ns);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("the way back to the default mode failed");
            break;
        }
    }
    if (print_regs && runs)
        dms_print_counts(name, gpu->regs(), counts, runs);
    auto avg = [](double v) { return benchmark::Counter(v, benchmark::Counter::kAvgIterations); };
    state.counters["virtual_ms"] = avg(virtual_ns / 1e6);
    state.counters["reg_accesses"] = avg(accesses);
    state.counters["probe_ms"] = avg(probe_ns / 1e6);
    state.counters["probe_accesses"] = avg(probe_accesses);
    state.counters["rest_ms"] = avg((virtual_ns - probe_ns) / 1e6);
    state.counters["rest_accesses"] = avg(accesses - probe_accesses);
}

BENCHMARK_CAPTURE(desktop_mode_set, laptop, "laptop", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(desktop_mode_set, laptop_tgl, "laptop-tgl", "A")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(desktop_mode_set, laptop_adlp, "laptop-adlp", "A")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
