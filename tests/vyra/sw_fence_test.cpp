// Software fences and fence work: pending counts, errors passed along
// chains, long chains woken without recursion, waits on DMA fences with and
// without a time-out.
#include "dma-buf/fence_support.h"

#include "drivers/gpu/drm/vyra/vyra_sw_fence.h"
#include "drivers/gpu/drm/vyra/vyra_sw_fence_work.h"

#include <vantu/errno.h>
#include <vantu/runtime.h>
#include <vantu/delay.h>

#include <memory>
#include <vector>

using namespace vmod;

namespace {

// A fence with counters of its owner's notifications.
struct counted_fence {
    sw_fence_rec fence;
    int completes;
    int frees;
    int keep_pending;  // the answer to COMPLETE
};

VYRA_SW_FENCE_NOTIFY int counted_notify(sw_fence_rec* fence, int state)
{
    auto* c = container_of(fence, &counted_fence::fence);
    if (state == SW_FENCE_COMPLETE) {
        c->completes++;
        return c->keep_pending;
    }
    c->frees++;
    return 0;
}

void counted_setup(counted_fence* c)
{
    *c = {};
    vyra_sw_fence_setup(&c->fence, counted_notify);
}

class SwFence : public SimTest {
protected:
    sim::machine_config config() override
    {
        sim::machine_config c;
        c.ram_mb = 64;
        return c;
    }

    void run_started(std::function<void()> body)
    {
        run([&] {
            ASSERT_EQ(zuv_runtime_init(nullptr), 0);
            body();
        });
    }
};

}  // namespace

TEST_F(SwFence, OwnerCommitAndAwaitedSignalsCompleteOnceInAnyOrder)
{
    run_started([] {
        // The owner commits first, then the signals arrive; and the other
        // way round.
        for (bool commit_first : {true, false}) {
            counted_fence c;
            counted_setup(&c);
            ASSERT_TRUE(vyra_sw_fence_add_pending(&c.fence));
            ASSERT_TRUE(vyra_sw_fence_add_pending(&c.fence));
            if (commit_first)
                vyra_sw_fence_finalize(&c.fence);
            vyra_sw_fence_drop_pending(&c.fence);
            EXPECT_FALSE(vyra_sw_fence_done(&c.fence));
            vyra_sw_fence_drop_pending(&c.fence);
            if (!commit_first) {
                EXPECT_EQ(c.completes, 0);
                vyra_sw_fence_finalize(&c.fence);
            }
            EXPECT_TRUE(vyra_sw_fence_done(&c.fence));
            EXPECT_EQ(c.completes, 1);
            EXPECT_EQ(c.frees, 1);
            // Nothing more can be awaited once done.
            EXPECT_FALSE(vyra_sw_fence_add_pending(&c.fence));
        }
    });
}

TEST_F(SwFence, AnOwnerThatKeepsTheFencePendingWakesNobody)
{
    run_started([] {
        counted_fence owner, waiter;
        counted_setup(&owner);
        counted_setup(&waiter);
        owner.keep_pending = 1;
        ASSERT_EQ(vyra_sw_fence_await_fence_gfp(&waiter.fence, &owner.fence, ALLOC_KERNEL), 1);
        vyra_sw_fence_finalize(&waiter.fence);
        vyra_sw_fence_finalize(&owner.fence);
        EXPECT_EQ(owner.completes, 1);
        EXPECT_EQ(owner.frees, 0);
        EXPECT_FALSE(vyra_sw_fence_done(&owner.fence));
        EXPECT_EQ(waiter.completes, 0) << "the waiter must not see a fence its owner kept";
    });
}

TEST_F(SwFence, ErrorsTravelDownAChainAndTheFirstSticks)
{
    run_started([] {
        counted_fence a, b, c;
        counted_setup(&a);
        counted_setup(&b);
        counted_setup(&c);
        ASSERT_EQ(vyra_sw_fence_await_fence_gfp(&b.fence, &a.fence, ALLOC_KERNEL), 1);
        ASSERT_EQ(vyra_sw_fence_await_fence_gfp(&c.fence, &b.fence, ALLOC_KERNEL), 1);
        vyra_sw_fence_set_error_once(&c.fence, -EINTR);  // c's own error comes first
        vyra_sw_fence_set_error_once(&a.fence, -EIO);
        vyra_sw_fence_set_error_once(&a.fence, -ENOMEM);  // not the first: ignored
        vyra_sw_fence_finalize(&b.fence);
        vyra_sw_fence_finalize(&c.fence);
        vyra_sw_fence_finalize(&a.fence);
        EXPECT_TRUE(vyra_sw_fence_done(&c.fence));
        EXPECT_EQ(a.fence.error, -EIO);
        EXPECT_EQ(b.fence.error, -EIO);
        EXPECT_EQ(c.fence.error, -EINTR);

        // Awaiting a fence that is done already queues nothing and passes
        // its error on at once.
        counted_fence d;
        counted_setup(&d);
        EXPECT_EQ(vyra_sw_fence_await_fence_gfp(&d.fence, &a.fence, ALLOC_KERNEL), 0);
        EXPECT_EQ(d.fence.error, -EIO);
        vyra_sw_fence_finalize(&d.fence);
        EXPECT_TRUE(vyra_sw_fence_done(&d.fence));
    });
}

TEST_F(SwFence, AChainOfAHundredThousandWakesIteratively)
{
    run_started([] {
        constexpr int depth = 100000;
        std::vector<counted_fence> chain(depth);
        for (auto& c : chain)
            counted_setup(&c);
        // Each fence waits for the one before it, through the caller's own
        // entries for the first half and allocated ones for the rest.
        std::vector<sw_fence_waiter> entries(depth / 2);
        for (int i = 1; i < depth; i++) {
            int r = i <= depth / 2 ? vyra_sw_fence_await_fence(&chain[i].fence, &chain[i - 1].fence, &entries[i - 1])
                                   : vyra_sw_fence_await_fence_gfp(&chain[i].fence, &chain[i - 1].fence, ALLOC_KERNEL);
            ASSERT_EQ(r, 1) << i;
            vyra_sw_fence_finalize(&chain[i].fence);
        }
        vyra_sw_fence_set_error_once(&chain[0].fence, -EIO);
        EXPECT_FALSE(vyra_sw_fence_done(&chain[depth - 1].fence));
        // One finalize wakes them all on this thread's small stack.
        vyra_sw_fence_finalize(&chain[0].fence);
        int done = 0, with_error = 0, notified_once = 0;
        for (auto& c : chain) {
            done += vyra_sw_fence_done(&c.fence);
            with_error += c.fence.error == -EIO;
            notified_once += c.completes == 1 && c.frees == 1;
        }
        EXPECT_EQ(done, depth);
        EXPECT_EQ(with_error, depth);
        EXPECT_EQ(notified_once, depth);
    });
}

TEST_F(SwFence, WaitsOnDmaFences)
{
    run_started([] {
        // Signalled already: nothing queued, its error passed on.
        counted_fence c;
        counted_setup(&c);
        dma_fence_base* done = test_fence_signaled(1, 1, -EIO);
        EXPECT_EQ(vyra_sw_fence_depend_on_dma_fence(&c.fence, done, 0, ALLOC_KERNEL), 0);
        EXPECT_EQ(c.fence.error, -EIO);

        // Pending: the software fence completes when the DMA fence signals.
        counted_fence d;
        counted_setup(&d);
        dma_fence_base* pending = test_fence_new(2, 1);
        EXPECT_EQ(vyra_sw_fence_depend_on_dma_fence(&d.fence, pending, 0, ALLOC_KERNEL), 1);
        vyra_sw_fence_finalize(&d.fence);
        EXPECT_FALSE(vyra_sw_fence_done(&d.fence));
        dma_fence_mark_signaled(pending);
        EXPECT_TRUE(vyra_sw_fence_done(&d.fence));
        EXPECT_EQ(d.fence.error, 0);

        // With a time-out that runs out first: -ETIMEDOUT, and the late
        // signal changes nothing.
        counted_fence e;
        counted_setup(&e);
        dma_fence_base* late = test_fence_new(3, 1);
        EXPECT_EQ(vyra_sw_fence_depend_on_dma_fence(&e.fence, late, zuv_hz / 2, ALLOC_KERNEL), 1);
        vyra_sw_fence_finalize(&e.fence);
        u32 start = zuv_jiffies;
        while (!vyra_sw_fence_done(&e.fence) && zuv_jiffies - start < 5 * zuv_hz)
            msleep(10);
        EXPECT_TRUE(vyra_sw_fence_done(&e.fence));
        EXPECT_EQ(e.fence.error, -ETIMEDOUT);
        // The deadline is start + time-out rounded up to a whole second.
        u32 deadline = (start + zuv_hz / 2 + zuv_hz - 1) / zuv_hz * zuv_hz;
        EXPECT_GE(zuv_jiffies, deadline);
        EXPECT_LE(zuv_jiffies, deadline + 2);
        dma_fence_mark_signaled(late);
        EXPECT_EQ(e.completes, 1);
        rcu_wait_for_callbacks();
        drop_last_references({done, pending, late});
    });
}

namespace {

struct test_fence_work {
    fence_work_rec base;
    int runs;
};

void fence_work_run(fence_work_rec* item) { container_of(item, &test_fence_work::base)->runs++; }
int fence_work_released;
void fence_work_release(fence_work_rec*) { fence_work_released++; }
const fence_work_ops fence_work_test_ops = {"test-work", fence_work_run, fence_work_release};

}  // namespace

TEST_F(SwFence, FenceWorkRunsAfterItsSignalsOrSkipsOnError)
{
    run_started([] {
        for (s32 error : {0, -EIO}) {
            auto* w = static_cast<test_fence_work*>(kzalloc(sizeof(test_fence_work), ALLOC_KERNEL));
            vyra_fence_work_setup(&w->base, &fence_work_test_ops);
            dma_fence_base* signal = test_fence_new(7, 1);
            EXPECT_EQ(vyra_fence_work_chain(&w->base, signal), 1);
            vyra_fence_work_commit(&w->base);
            dma_fence_base* out = dma_fence_take(&w->base.dma);
            signal->error = error;
            dma_fence_mark_signaled(signal);
            EXPECT_EQ(dma_fence_wait_forever(out, false), 0);
            EXPECT_EQ(out->error, error);
            EXPECT_EQ(w->runs, error ? 0 : 1);
            dma_fence_drop(out);
            dma_fence_drop(signal);
        }
        rcu_wait_for_callbacks();
        EXPECT_EQ(fence_work_released, 2);
    });
}
