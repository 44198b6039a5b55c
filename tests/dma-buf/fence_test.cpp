// Fences: the callback protocol, arming, sequence order, status, waits
// with time-outs and from other threads, wait-any, the release of a fence
// with pending callbacks, timeline numbers and the stubs.
#include "dma-buf/fence_support.h"

#include <vantu/errno.h>
#include <vantu/ktime.h>

using namespace vmod;

namespace {

using Fences = FenceTest;

}  // namespace

// Four records on the stack are followed through attach, one early detach, the signal and attempts
// made after it. Each record has to be off the fence's list before the body ends, which the detach
// of record 2 and the signal see to.
TEST_F(Fences, CallbacksRunOnceInAttachOrderAndAreThenDetached)
{
    run_rt([&] {
        dma_fence_base* f = test_fence_new(dma_fence_alloc_contexts(1), 1);
        std::vector<int> order;
        noted_callback cbs[4];
        for (int i = 0; i < 4; i++) {
            // error_seen starts at 1, which the fence's error never is here (0 or -EIO), so the
            // later -EIO must have been written by note_run.
            cbs[i] = {{}, i, &order, 1};
            ASSERT_EQ(dma_fence_attach_callback(f, &cbs[i].cb, note_run), 0);
        }
        EXPECT_EQ(to_test_fence(f)->enable_calls, 1) << "armed once, at the first attach";
        EXPECT_TRUE(dma_fence_flag_test(f, fence_flag_armed));
        // Record 2 leaves before the signal, so its id is the gap in the expected order {0, 1, 3}.
        // The true result says that the record was still attached.
        EXPECT_TRUE(dma_fence_detach_callback(f, &cbs[2].cb));
        EXPECT_TRUE(order.empty());

        // note_run copies f->error while the signal runs the callbacks, so the error has to be in
        // place first; set afterwards, the records would see 0.
        f->error = -EIO;
        ktime_t before = ktime_now();
        ASSERT_EQ(dma_fence_mark_signaled(f), 0);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
        EXPECT_EQ(cbs[0].error_seen, -EIO) << "the error is set before the signal";
        EXPECT_TRUE(dma_fence_flag_test(f, fence_flag_timestamp));
        ktime_t stamp = f->timestamp;
        EXPECT_GE(stamp, before);
        // Records 0, 1 and 3 were taken off by the signal and record 2 by hand, so a detach finds
        // none of them attached.
        for (auto& c : cbs)
            EXPECT_FALSE(dma_fence_detach_callback(f, &c.cb)) << c.id;

        // Once only: no callback runs twice and the first time stamp stays.
        EXPECT_EQ(dma_fence_mark_signaled(f), -EINVAL);
        // The offset of 1000 makes a second stamp differ from the first, so an overwrite would
        // show in the next check.
        EXPECT_EQ(dma_fence_mark_signaled_at(f, stamp + 1000), -EINVAL);
        EXPECT_EQ(f->timestamp, stamp);
        EXPECT_EQ(order.size(), 3u);

        // Too late to attach: -ENOENT, and the record reads as not attached.
        noted_callback late = {{}, 9, &order, 0};
        // Starting from null links makes the answer of the detach below depend on what the refused
        // attach leaves in the record.
        late.cb.link.next = late.cb.link.prev = nullptr;
        EXPECT_EQ(dma_fence_attach_callback(f, &late.cb, note_run), -ENOENT);
        EXPECT_FALSE(dma_fence_detach_callback(f, &late.cb));
        EXPECT_EQ(order.size(), 3u);

        EXPECT_EQ(dma_fence_mark_signaled(nullptr), -EINVAL);
        dma_fence_drop(f);
        // SetUp zeroes the counter for each test and test_release raises it, so 1 means that this
        // drop was the last.
        EXPECT_EQ(test_fences_released, 1);
    });
}

TEST_F(Fences, NullFenceOrFunctionIsRefusedWithAWarning)
{
    run_rt([&] {
        dma_fence_base* f = test_fence_new(1, 1);
        dma_fence_callback cb = {};
        EXPECT_EQ(dma_fence_attach_callback(nullptr, &cb, note_run), -EINVAL);
        EXPECT_EQ(dma_fence_attach_callback(f, &cb, nullptr), -EINVAL);
        // One matching warning on the board is enough for this check; the two -EINVAL results
        // cover the calls one by one.
        EXPECT_TRUE(warned("WARNING: at drivers/dma-buf/dma-fence:"));
        // The null function is refused before the fence is armed, so a bad call does not start the
        // owner's signalling.
        EXPECT_FALSE(dma_fence_flag_test(f, fence_flag_armed));
        dma_fence_drop(f);
    });
}

// An owner can report completion in two ways: by answering false when asked to enable signalling,
// or through its poll. Either way the fence itself becomes signalled, and later calls need not ask
// the owner.
TEST_F(Fences, AnOwnerThatIsAlreadyDoneSignalsTheFenceOnArming)
{
    run_rt([&] {
        dma_fence_base* f = test_fence_new(1, 1);
        to_test_fence(f)->enable_refuses = true;
        // The stored tick count must be the same after the wait: the refusal to arm signals the
        // fence inside the call, so there is no sleep and the whole time-out of 50 is left.
        u32 start = zuv_jiffies;
        EXPECT_EQ(dma_fence_wait_jiffies(f, false, 50), 50) << "returns at once with the time-out";
        EXPECT_EQ(zuv_jiffies, start);
        EXPECT_TRUE(fence_signaled(f));
        dma_fence_callback cb;
        EXPECT_EQ(dma_fence_attach_callback(f, &cb, note_run), -ENOENT);
        // Still 1 after the attach: a fence that has signalled is turned away without asking the
        // owner again.
        EXPECT_EQ(to_test_fence(f)->enable_calls, 1);
        dma_fence_drop(f);

        // The owner's poll: the answer is cached by signalling.
        f = test_fence_new(1, 2);
        EXPECT_FALSE(dma_fence_test_signaled(f));
        to_test_fence(f)->done = true;
        EXPECT_TRUE(dma_fence_test_signaled(f));
        EXPECT_TRUE(fence_signaled(f));
        // With the poll's answer turned back to false, the next true can only come from the
        // signalled flag. A signalled fence does not become pending again.
        to_test_fence(f)->done = false;
        EXPECT_TRUE(dma_fence_test_signaled(f));
        dma_fence_drop(f);
    });
}

// This is a plain TEST because the comparison depends on its arguments alone and needs no machine.
// The ops table picks the width through its first field, which is false for 32 bits and true for
// 64.
TEST(FenceOrder, LaterFollowsTheTimelinesWidth)
{
    // The 32-bit results are those of a signed difference of the low halves. For 2 against
    // 0xfffffff0 that is 0x12, positive, so 2 is later; for 0x80000000 against 0 the difference is
    // negative as a signed value, so it is not. In 64 bits the plain size decides both.
    struct {
        u64 a, b;
        bool later32, later64;
    } cases[] = {
        {2, 1, true, true},
        {1, 2, false, false},
        {5, 5, false, false},                          // equal is never later
        {2, 0xfffffff0ull, true, false},                 // across the 32-bit wrap
        {0xfffffff0ull, 2, false, true},
        {0x100000001ull, 0x200000000ull, true, false},  // only the low halves count in 32 bits
        {0x200000000ull, 0x100000000ull, false, true},
        {0x80000000ull, 0, false, true},                // half the ring away: not later
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dma_fence_seqno_later(c.a, c.b, &test_fence_funcs), c.later32) << std::hex << c.a << " " << c.b;
        EXPECT_EQ(dma_fence_seqno_later(c.a, c.b, &test_fence_funcs64), c.later64) << std::hex << c.a << " " << c.b;
    }
}

TEST_F(Fences, StatusIsTheErrorOneOrZero)
{
    run_rt([&] {
        dma_fence_base* failed = test_fence_signaled(1, 1, -ETIME);
        dma_fence_base* clean = test_fence_signaled(1, 2);
        dma_fence_base* pending = test_fence_new(1, 3);
        dma_fence_base* polled = test_fence_new(1, 4);
        // This fence has no signalled flag yet. Reading its status asks the poll, gets true and
        // signals the fence, as the flag check below confirms.
        to_test_fence(polled)->done = true;
        EXPECT_EQ(dma_fence_read_status(failed), -ETIME);
        EXPECT_EQ(dma_fence_read_status(clean), 1);
        EXPECT_EQ(dma_fence_read_status(pending), 0);
        EXPECT_EQ(dma_fence_read_status(polled), 1);
        EXPECT_TRUE(fence_signaled(polled));
        for (dma_fence_base* f : {failed, clean, pending, polled})
            dma_fence_drop(f);
    });
}

// One fence goes through a poll, a wait that runs out, a refused negative time-out and a wait
// ended by another thread. It has to stay pending until that last step, so the order of the parts
// matters.
TEST_F(Fences, WaitsTimeOutPollOrEndWhenAnotherThreadSignals)
{
    run_rt([&] {
        dma_fence_base* f = test_fence_new(dma_fence_alloc_contexts(1), 1);

        // Time-out 0 polls: no sleep.
        u32 start = zuv_jiffies;
        EXPECT_EQ(dma_fence_wait_jiffies(f, true, 0), 0);
        EXPECT_EQ(zuv_jiffies, start);

        // zuv_jiffies is a stored count. It is brought up to date before both readings, since a
        // stale start would make the measured wait look longer than it was.
        zuv_jiffies_update();
        start = zuv_jiffies;
        EXPECT_EQ(dma_fence_wait_jiffies(f, false, 3), 0);
        zuv_jiffies_update();
        EXPECT_GE(zuv_jiffies - start, 3u);
        // Two ticks of slack cover the time until the waiter runs again.
        EXPECT_LE(zuv_jiffies - start, 5u);
        EXPECT_TRUE(list_empty(&f->cb_list)) << "the waiter left the list";

        EXPECT_EQ(dma_fence_wait_jiffies(f, false, -1), -EINVAL);
        EXPECT_TRUE(warned("WARNING: at drivers/dma-buf/dma-fence:"));

        spawn(machine(), "signaller", [f] {
            Delay(5);
            dma_fence_mark_signaled(f);
        });
        zuv_jiffies_update();
        start = zuv_jiffies;
        s32 left = dma_fence_wait_jiffies(f, true, 200);
        zuv_jiffies_update();
        // Out of 200 ticks, 191 to 196 left means that 4 to 9 were used around the signaller's
        // Delay(5). The lower count allows for a delay that begins part way through a tick.
        EXPECT_GT(left, 190) << "ended early";
        EXPECT_LE(left, 196);
        EXPECT_LE(zuv_jiffies - start, 10u);
        EXPECT_TRUE(fence_signaled(f));

        // A poll has no time left to report, so a signalled fence gives 1 here; a 0 would read as
        // still pending. With a time-out of 7 the full 7 comes back.
        EXPECT_EQ(dma_fence_wait_jiffies(f, false, 0), 1) << "a poll of a signalled fence";
        EXPECT_EQ(dma_fence_wait_jiffies(f, false, 7), 7);
        EXPECT_EQ(dma_fence_wait_forever(f, true), 0);
        dma_fence_drop(f);

        // No limit: a sleep lasts at most 100 ticks, the wait goes on.
        f = test_fence_new(1, 2);
        // A delay of 250 outlasts two sleeps of 100 ticks, so the waiter has to wake twice, find
        // the fence pending and sleep again before the signal ends the wait.
        spawn(machine(), "late", [f] {
            Delay(250);
            dma_fence_mark_signaled(f);
        });
        EXPECT_EQ(dma_fence_wait_forever(f, false), 0);
        EXPECT_TRUE(fence_signaled(f));
        dma_fence_drop(f);
    });
}

TEST_F(Fences, WaitAnyReportsTheFirstSignalledAndLeavesNothingAttached)
{
    run_rt([&] {
        dma_fence_base* fences[4];
        for (u32 i = 0; i < 4; i++)
            fences[i] = test_fence_new(dma_fence_alloc_contexts(1), 1);

        // Draws one letter per fence: s for signalled, a for a record still on its list, - for
        // neither. The flag is tested first, so the list of a signalled fence is not looked at.
        // "--s-" means fence 2 signalled and nothing attached to the others.
        auto attached = [&] {
            std::string s;
            for (dma_fence_base* f : fences)
                s += fence_signaled(f) ? 's' : list_empty(&f->cb_list) ? '-' : 'a';
            return s;
        };

        // 99 is no valid index for four fences, so it shows that a wait without a winner leaves
        // the caller's variable alone.
        u32 index = 99;
        EXPECT_EQ(dma_fence_wait_any_jiffies(fences, 4, false, 0, &index), 0);
        EXPECT_EQ(index, 99u);
        u32 start = zuv_jiffies;
        EXPECT_EQ(dma_fence_wait_any_jiffies(fences, 4, false, 4, &index), 0) << "timed out";
        zuv_jiffies_update();
        EXPECT_GE(zuv_jiffies - start, 4u);
        EXPECT_EQ(attached(), "----");
        // The wait that timed out got as far as the last fence and armed it once.
        EXPECT_EQ(to_test_fence(fences[3])->enable_calls, 1);

        // Fence 2 already signalled: the records of 0 and 1 come and go.
        dma_fence_mark_signaled(fences[2]);
        EXPECT_EQ(dma_fence_wait_any_jiffies(fences, 4, false, 40, &index), 40);
        EXPECT_EQ(index, 2u);
        EXPECT_EQ(attached(), "--s-");
        EXPECT_EQ(dma_fence_wait_any_jiffies(fences, 4, false, 0, &index), 1);
        EXPECT_EQ(index, 2u);

        // Another thread signals fence 3 while all others wait.
        dma_fence_base* others[3] = {fences[0], fences[1], fences[3]};
        spawn(machine(), "signaller", [&] {
            Delay(5);
            dma_fence_mark_signaled(fences[3]);
        });
        s32 left = dma_fence_wait_any_jiffies(others, 3, true, 100, &index);
        EXPECT_GT(left, 0);
        // At least 4 of the 100 ticks pass before the signaller's Delay(5) is over.
        EXPECT_LE(left, 96);
        EXPECT_EQ(index, 2u);
        EXPECT_EQ(attached(), "--ss");

        EXPECT_EQ(dma_fence_wait_any_jiffies(nullptr, 4, false, 1, nullptr), -EINVAL);
        EXPECT_EQ(dma_fence_wait_any_jiffies(fences, 0, false, 1, nullptr), -EINVAL);
        EXPECT_EQ(dma_fence_wait_any_jiffies(fences, 4, false, -5, nullptr), -EINVAL);
        for (dma_fence_base* f : fences)
            dma_fence_drop(f);
    });
}

TEST_F(Fences, ReleasingAFenceWithPendingCallbacksWarnsAndSignalsDeadlock)
{
    run_rt([&] {
        // The numbers are chosen to show the hexadecimal output: 0x12 and 0xab appear as "12:ab"
        // in the warning.
        dma_fence_base* f = test_fence_new(0x12, 0xab);
        std::vector<int> order;
        noted_callback cb = {{}, 1, &order, 0};
        ASSERT_EQ(dma_fence_attach_callback(f, &cb.cb, note_run), 0);
        // This is the last reference while a record is still attached. The release signals with
        // -EDEADLK first, so whoever waits on the callback is told instead of being left waiting.
        dma_fence_drop(f);
        EXPECT_EQ(order, std::vector<int>{1});
        EXPECT_EQ(cb.error_seen, -EDEADLK);
        EXPECT_TRUE(warned("Fence test:tl:12:ab released with pending signals!\n"));
        EXPECT_EQ(test_fences_released, 1) << "and then it is freed";

        // Signalled, or with nothing attached: no warning.
        machine().debug_board().clear();
        dma_fence_base* quiet = test_fence_new(1, 1);
        // Arming alone leaves the callback list empty, and it is the list that decides about the
        // warning.
        dma_fence_arm_signaling(quiet);
        dma_fence_drop(quiet);
        EXPECT_EQ(test_fences_released, 2);
        EXPECT_FALSE(board_has("pending signals"));
    });
}

// The expected values are absolute, so the counter must start at 1. A call returns the counter and
// then moves it by the count: 1 gives 1, 4 gives 2 and covers 2 to 5, and the next 1 gives 6.
TEST_F(Fences, ContextsAreHandedOutInConsecutiveRuns)
{
    run([&] {
        EXPECT_EQ(dma_fence_alloc_contexts(1), 1u);
        EXPECT_EQ(dma_fence_alloc_contexts(4), 2u);
        EXPECT_EQ(dma_fence_alloc_contexts(1), 6u);
        EXPECT_FALSE(board_has("WARNING"));
        EXPECT_EQ(dma_fence_alloc_contexts(0), 7u) << "a count of 0 warns";
        EXPECT_TRUE(board_has("WARNING: at drivers/dma-buf/dma-fence:"));
        EXPECT_EQ(dma_fence_alloc_contexts(1), 7u) << "and does not move the counter";
    });
}

TEST_F(Fences, StubsAreSignalledFencesOfContextZero)
{
    run_rt([&] {
        dma_fence_base* a = dma_fence_shared_stub();
        dma_fence_base* b = dma_fence_shared_stub();
        EXPECT_EQ(a, b);
        EXPECT_EQ(refcount_get_value(&a->refcount), 3u) << "its own and one per call";
        EXPECT_TRUE(dma_fence_test_signaled(a));
        EXPECT_EQ(a->context, 0u);
        EXPECT_EQ(a->seqno, 0u);
        EXPECT_STREQ(a->ops->get_driver_name(a), "stub");
        EXPECT_STREQ(a->ops->get_timeline_name(a), "stub");
        // Gives back the two references from the calls. The stub keeps its own, so its address is
        // still good for the comparison with the new stub below.
        dma_fence_drop(a);
        dma_fence_drop(b);

        dma_fence_base* own = dma_fence_new_signaled_stub();
        ASSERT_FALSE(IS_ERR(own));
        EXPECT_NE(own, a);
        EXPECT_TRUE(fence_signaled(own));
        EXPECT_EQ(own->context, 0u);
        EXPECT_EQ(refcount_get_value(&own->refcount), 1u);
        dma_fence_drop(own);

        // The loop does not assume that the very next allocation fails: stubs that still succeed
        // are collected, to be dropped once the failures are switched off.
        machine().fail_calls("KernelAlloc", 64);
        std::vector<dma_fence_base*> made;
        dma_fence_base* stub;
        while (!IS_ERR(stub = dma_fence_new_signaled_stub()))
            made.push_back(stub);
        EXPECT_EQ(PTR_ERR(stub), -ENOMEM);
        machine().fail_calls("KernelAlloc", 0);
        for (dma_fence_base* f : made)
            dma_fence_drop(f);
    });
}

TEST_F(Fences, SetUpWithoutALockIsFatal)
{
    // The machine is run directly because its result is examined: the body is meant to end in a
    // BUG, which shows as r.ok being false.
    auto r = machine().run(
        [] {
            static dma_fence_base f;
            dma_fence_setup(&f, &test_fence_funcs, nullptr, 1, 1);
        },
        "setup");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(board_has("zuv515: BUG at drivers/dma-buf/dma-fence:"));
}
