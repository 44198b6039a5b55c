// Fence chains: timelines continued or started anew, walks that unlink
// signalled nodes, points found by their number, nodes that signal once
// every older fence has, and the release of a very long chain.
#include "dma-buf/fence_support.h"

#include <vantu/dma-fence-chain.h>
#include <vantu/errno.h>
#include <vantu/kthread.h>
#include <vantu/rcupdate.h>

using namespace vmod;

namespace {

using FenceChains = FenceTest;

// A node that takes over the references to prev and fence.
dma_fence_chain* chain_new(dma_fence_base* prev, dma_fence_base* fence, u64 seqno)
{
    auto* chain = static_cast<dma_fence_chain*>(kzalloc(sizeof(dma_fence_chain), ALLOC_KERNEL));
    dma_fence_chain_setup(chain, prev, fence, seqno);
    return chain;
}

// Nodes 1 (oldest) to count (head), node k standing for fences[k - 1] at
// point k. The test keeps a reference to every node in nodes[k - 1].
struct timeline {
    std::vector<dma_fence_base*> fences;
    std::vector<dma_fence_chain*> nodes;

    explicit timeline(u32 count)
    {
        dma_fence_base* prev = nullptr;
        for (u32 k = 1; k <= count; k++) {
            fences.push_back(test_fence_new(dma_fence_alloc_contexts(1), 1));
            nodes.push_back(chain_new(prev, dma_fence_take(fences.back()), k));
            prev = dma_fence_take(&nodes.back()->base);
        }
        dma_fence_drop(prev);
    }

    dma_fence_base* node(u32 k) { return &nodes[k - 1]->base; }
    void signal(u32 k) { dma_fence_mark_signaled(fences[k - 1]); }

    void drop_all()
    {
        for (dma_fence_chain* n : nodes)
            dma_fence_drop(&n->base);
        for (dma_fence_base* f : fences)
            dma_fence_drop(f);
    }
};

}  // namespace

TEST_F(FenceChains, ANodeContinuesItsPredecessorsTimelineOnlyWithALaterPoint)
{
    run_rt([&] {
        dma_fence_chain* first = chain_new(nullptr, test_fence_new(1, 1), 10);
        dma_fence_base* f = &first->base;
        EXPECT_EQ(to_dma_fence_chain(f), first);
        EXPECT_STREQ(f->ops->get_driver_name(f), "dma_fence_chain");
        EXPECT_STREQ(f->ops->get_timeline_name(f), "unbound");
        EXPECT_EQ(first->prev_seqno, 0u);
        EXPECT_EQ(f->seqno, 10u);

        struct {
            u64 seqno;
            bool same_context;
            u64 expect_seqno;
            u64 expect_prev_seqno;
        } cases[] = {
            {11, true, 11, 10},
            {0x100000000ull, true, 0x100000000ull, 10},  // compared in 64 bits
            {10, false, 10, 0},                        // not later: a new timeline
            {3, false, 10, 0},                         // never below the predecessor
        };
        for (const auto& c : cases) {
            dma_fence_chain* next = chain_new(dma_fence_take(f), test_fence_new(1, 2), c.seqno);
            EXPECT_EQ(next->base.context == f->context, c.same_context) << c.seqno;
            EXPECT_EQ(next->base.seqno, c.expect_seqno) << c.seqno;
            EXPECT_EQ(next->prev_seqno, c.expect_prev_seqno) << c.seqno;
            dma_fence_drop(&next->base);
        }

        // After a plain fence: a new timeline at the point asked for.
        dma_fence_base* plain = test_fence_new(77, 50);
        dma_fence_chain* after_plain = chain_new(plain, test_fence_new(1, 3), 5);
        EXPECT_NE(after_plain->base.context, 77u);
        EXPECT_EQ(after_plain->base.seqno, 5u);
        EXPECT_EQ(to_dma_fence_chain(plain), nullptr);
        dma_fence_drop(&after_plain->base);
        dma_fence_drop(f);
    });
}

TEST_F(FenceChains, AWalkStepUnlinksSignalledNodesBehindItAndStopsAtAWaitingOne)
{
    run_rt([&] {
        timeline t(5);
        for (u32 k = 1; k <= 3; k++)
            t.signal(k);

        dma_fence_base* next = dma_fence_chain_step(dma_fence_take(t.node(5)));
        EXPECT_EQ(next, t.node(4));
        EXPECT_EQ(t.nodes[4]->prev, t.node(4)) << "nothing changed";
        EXPECT_EQ(t.nodes[3]->prev, t.node(3));

        // From node 4 everything older has signalled: 3, 2 and 1 go.
        EXPECT_EQ(dma_fence_chain_step(next), nullptr);
        EXPECT_EQ(t.nodes[3]->prev, nullptr);
        EXPECT_EQ(refs(t.node(3)), 1u) << "only the test holds node 3 now";
        EXPECT_EQ(refs(t.node(4)), 2u) << "the step gave its reference back";

        // A plain fence stands at the end of a walk like a node.
        dma_fence_base* plain = test_fence_new(9, 9);
        dma_fence_chain* over_plain = chain_new(dma_fence_take(plain), test_fence_new(1, 1), 1);
        next = dma_fence_chain_step(dma_fence_take(&over_plain->base));
        EXPECT_EQ(next, plain) << "unsignalled: the walk stops at it";
        dma_fence_drop(next);
        dma_fence_mark_signaled(plain);
        EXPECT_EQ(dma_fence_chain_step(dma_fence_take(&over_plain->base)), nullptr);
        EXPECT_EQ(over_plain->prev, nullptr);
        EXPECT_EQ(refs(plain), 1u);
        EXPECT_EQ(dma_fence_chain_step(plain), nullptr) << "no node: dropped, null";
        dma_fence_drop(&over_plain->base);
        t.drop_all();
    });
}

TEST_F(FenceChains, FindPointGivesTheNodeThatCarriesIt)
{
    run_rt([&] {
        timeline t(5);
        for (u32 k = 1; k <= 3; k++)
            t.signal(k);

        struct {
            u64 point;
            int result;
            u32 node;  // in the slot afterwards; 0: null
        } cases[] = {
            {0, 0, 5},  // slot unchanged
            {6, -EINVAL, 5},
            {5, 0, 5},
            {4, 0, 4},
            {2, 0, 0},  // signalled, and so is everything older
        };
        for (const auto& c : cases) {
            dma_fence_base* slot = dma_fence_take(t.node(5));
            EXPECT_EQ(dma_fence_chain_find_point(&slot, c.point), c.result) << c.point;
            EXPECT_EQ(slot, c.node ? t.node(c.node) : nullptr) << c.point;
            dma_fence_drop(slot);
        }
        EXPECT_EQ(refs(t.node(5)), 1u) << "every reference came back";

        dma_fence_base* plain = test_fence_new(1, 1);
        dma_fence_base* slot = plain;
        EXPECT_EQ(dma_fence_chain_find_point(&slot, 1), -EINVAL) << "no node";
        EXPECT_EQ(slot, plain);
        dma_fence_drop(plain);
        t.drop_all();
    });
}

TEST_F(FenceChains, ANodeSignalsOnceEveryOlderFenceHas)
{
    run_rt([&] {
        timeline t(4);
        dma_fence_base* head = t.node(4);
        std::vector<int> order;
        noted_callback cb = {{}, 1, &order, 1};
        ASSERT_EQ(dma_fence_attach_callback(head, &cb.cb, note_run), 0);
        EXPECT_FALSE(dma_fence_test_signaled(head));

        for (u32 k : {4u, 2u, 3u}) {
            t.signal(k);
            drain_deferred_work();
            EXPECT_FALSE(fence_signaled(head)) << "after " << k;
            EXPECT_FALSE(dma_fence_test_signaled(head)) << "after " << k;
        }
        t.signal(1);
        EXPECT_GT(dma_fence_wait_jiffies(head, false, 100), 0);
        drain_deferred_work();
        EXPECT_EQ(order, std::vector<int>{1});
        EXPECT_EQ(cb.error_seen, 0);
        EXPECT_EQ(refs(head), 1u) << "the arming gave its reference back";

        // Polling, without arming, sees the same.
        timeline u(3);
        EXPECT_FALSE(dma_fence_test_signaled(u.node(3)));
        for (u32 k = 1; k <= 3; k++)
            u.signal(k);
        EXPECT_TRUE(dma_fence_test_signaled(u.node(3)));
        EXPECT_FALSE(dma_fence_flag_test(u.node(3), fence_flag_armed));
        u.drop_all();
        t.drop_all();
    });
}

TEST_F(FenceChains, ALongChainIsReleasedWithoutRecursion)
{
    constexpr u32 links = 100000;
    run_rt([&] {
        dma_fence_base* head = nullptr;
        for (u32 k = 1; k <= links; k++)
            head = &chain_new(head, test_fence_signaled(1, k), k)->base;
        EXPECT_EQ(head->seqno, links);

        // The last reference goes on a kernel thread's 128 KB stack, where a
        // release that recursed once per link would run out of room.
        static dma_fence_base* to_drop;
        to_drop = head;
        ASSERT_EQ(zuv_run_on_big_stack(
                      [](void*) -> s32 {
                          dma_fence_drop(to_drop);
                          return 0;
                      },
                      nullptr),
                  0);
        EXPECT_EQ(test_fences_released, static_cast<int>(links));
        rcu_wait_for_callbacks();
    });
}
