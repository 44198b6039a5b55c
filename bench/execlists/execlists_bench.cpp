// The execlists back end on the render engine of a Kaby Lake GPU: a nop
// request (breadcrumbs only) on a pinned context, queued, written to the
// submit port, run, its CSB events drained and its port released, then
// retired.
// - latency: submit to completion in virtual time (virtual_ns) beside the
//   hardware's least, the submission delay and one context switch of the
//   simulated GT (limit_ns); ratio = virtual_ns / limit_ns;
// - the module's CPU time per request: the wall time of an iteration
//   (module_ns, an upper bound: the simulator's own work is in it) beside
//   a limit of one hardware context switch (cpu_limit_ns); cpu_ratio =
//   module_ns / cpu_limit_ns.
#include "ggtt/ggtt_bench_device.h"
#include "support/execlists_rig.h"

#include "gpu/gpu.h"
#include "host/machine.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"

#include <vantu/ktime.h>
#include <vantu/runtime.h>

#include <benchmark/benchmark.h>

#include <chrono>

using namespace vmod;

namespace {

// The simulated GT's submission delay and context switch (sim/gpu/gt.h).
constexpr double hw_submit_ns = 500;
constexpr double hw_switch_ns = 1000;

void BM_ExeclistsNopRequest(benchmark::State& state)
{
    sim::machine machine(bench_kbl_machine(64));
    machine.run([&] {
        vyra_device* dev = zuv_runtime_init(nullptr) ? nullptr : bench_ggtt_device();
        gt_test::execlists_rig rig;
        if (!dev || !gt_test::setup_engines(dev, 1u << RCS0) || !gt_test::execlists_setup(dev, &rig)) {
            state.SkipWithError("engine set-up failed");
            return;
        }
        gt_engine* e = rig.engine;
        intel_context* ce = gt_test::pinned_context(e);
        if (!ce) {
            state.SkipWithError("context pin failed");
            return;
        }
        u64 virtual_ns = 0;
        double wall_ns = 0;
        u64 requests = 0;
        for (auto _ : state) {
            auto w0 = std::chrono::steady_clock::now();
            u64 v0 = zuv_clock_ns();
            vyra_request* rq = gt_test::queued_request(ce, 0);
            if (IS_ERR(rq)) {
                state.SkipWithError("a request could not be made");
                break;
            }
            bool done = gt_test::execlists_pump(e, [&] { return vyra_request_completed(rq) && gt_test::execlists_idle(e); });
            virtual_ns += zuv_clock_ns() - v0;
            wall_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - w0).count();
            requests++;
            gt_test::retire_upto(rq);
            vyra_request_put(rq);
            if (!done) {
                state.SkipWithError("the request did not complete");
                break;
            }
        }
        if (requests) {
            double per = static_cast<double>(virtual_ns) / static_cast<double>(requests);
            double limit = hw_submit_ns + hw_switch_ns;
            state.counters["virtual_ns"] = per;
            state.counters["limit_ns"] = limit;
            state.counters["ratio"] = per / limit;
            double cpu = wall_ns / static_cast<double>(requests);
            state.counters["module_ns"] = cpu;
            state.counters["cpu_limit_ns"] = hw_switch_ns;
            state.counters["cpu_ratio"] = cpu / hw_switch_ns;
        }
        gt_test::release_context(ce);
        gt_test::execlists_teardown(dev, &rig);
        gt_test::teardown_engines(dev);
    });
}

}  // namespace

BENCHMARK(BM_ExeclistsNopRequest)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
