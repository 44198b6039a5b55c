// A request's way through the driver on the tests' back end, on the render
// engine of a Kaby Lake GPU: created on a pinned context (timeline mutex,
// seqno, header in the ring), committed and queued (final breadcrumb's
// room, ordering after the previous request, the submit fence, the hand-over
// to the engine's hook), completed by the GPU's write of its seqno and
// retired (fence signalled, ring and context released), beside the cost of
// setting up and signalling a bare fence. module_ns and peer_ns are per
// request, ratio the request's cost over the bare fence's.
#include "bench_device.h"
#include "ggtt/ggtt_bench_device.h"
#include "side_by_side.h"
#include "tests/support/gt_backend.h"
#include "tests/support/plain_fence.h"

#include "gpu/gpu.h"
#include "host/machine.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt.h"

#include <vantu/dma-fence.h>
#include <vantu/runtime.h>

#include <benchmark/benchmark.h>

using namespace vmod;

namespace {

// Requests per round: they retire as they complete, so the ring never fills.
constexpr u32 round_requests = 32;

void BM_RequestCreateCommitRetire(benchmark::State& state)
{
    sim::machine machine(bench_kbl_machine(64));
    machine.run([&] {
        vyra_device* dev = zuv_runtime_init(nullptr) ? nullptr : bench_ggtt_device();
        if (!dev || !gt_test::setup_engines(dev, 1u << RCS0)) {
            state.SkipWithError("engine set-up failed");
            return;
        }
        gt_engine* engine = gt_test::engine(dev, RCS0);
        intel_context* ce = gt_test::pinned_context(engine);
        if (!ce) {
            state.SkipWithError("context pin failed");
            return;
        }
        u64 fence_context = dma_fence_alloc_contexts(1);
        dma_fence_base fences[round_requests];
        bool failed = false;
        time_fixed_work(
            state, round_requests,
            [&] {
                for (u32 i = 0; i < round_requests; i++) {
                    vyra_request* rq = vyra_request_new_on_context(ce);
                    if (IS_ERR(rq)) {
                        failed = true;
                        return;
                    }
                    vyra_request_get(rq);
                    vyra_request_finish_and_queue(rq);
                    gt_test::complete(rq);
                    gt_test::retire_upto(rq);
                    vyra_request_put(rq);
                }
                gt_test::backend.nqueued[RCS0] = 0;
            },
            [&] {
                for (u32 i = 0; i < round_requests; i++) {
                    plain_fence::setup(&fences[i], fence_context, i + 1);
                    (void)dma_fence_mark_signaled(&fences[i]);
                }
            });
        if (failed)
            state.SkipWithError("a request could not be made");
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * round_requests);
        gt_test::release_context(ce);
        gt_test::teardown_engines(dev);
    });
}

}  // namespace

BENCHMARK(BM_RequestCreateCommitRetire)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
