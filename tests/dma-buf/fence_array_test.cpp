// Fence arrays: signalling on all members or on any, from deferred work;
// the first member error; arrays complete at arming or by polling; member
// references and the context test.
#include "dma-buf/fence_support.h"

#include <vantu/dma-fence-array.h>
#include <vantu/errno.h>

using namespace vmod;

namespace {

using FenceArrays = FenceTest;

// A pointer array the fence array takes over, with one reference per
// member (the caller's own references stay).
dma_fence_base** members_of(std::initializer_list<dma_fence_base*> fences)
{
    // Comes from the kernel allocator because ownership passes on; where creation fails, the
    // caller frees it with kfree.
    auto** array = static_cast<dma_fence_base**>(kmalloc(fences.size() * sizeof(dma_fence_base*), ALLOC_KERNEL));
    u32 i = 0;
    for (dma_fence_base* f : fences)
        array[i++] = dma_fence_take(f);
    return array;
}

}  // namespace

TEST_F(FenceArrays, AMemberErrorReachesTheArrayOnceTheLastMemberSignals)
{
    run_rt([&] {
        // Signalled before the array exists, so its error has to be picked up when the array is
        // armed and kept until the others are done.
        dma_fence_base* failed = test_fence_signaled(1, 1, -EIO);
        dma_fence_base* a = test_fence_new(2, 1);
        dma_fence_base* b = test_fence_new(3, 1);
        // The arguments after the members are the context, the sequence number and whether any
        // single member is enough.
        dma_fence_array* array = dma_fence_array_new(3, members_of({failed, a, b}), 100, 7, false);
        ASSERT_NE(array, nullptr);
        dma_fence_base* af = &array->base;
        EXPECT_STREQ(af->ops->get_driver_name(af), "dma_fence_array");
        EXPECT_STREQ(af->ops->get_timeline_name(af), "unbound");
        EXPECT_EQ(af->context, 100u);
        EXPECT_EQ(af->seqno, 7u);
        EXPECT_EQ(to_dma_fence_array(af), array);
        // The conversion recognises an array by its kind, so an ordinary fence gives null, as does
        // a null pointer.
        EXPECT_EQ(to_dma_fence_array(a), nullptr);
        EXPECT_EQ(to_dma_fence_array(nullptr), nullptr);

        std::vector<int> order;
        noted_callback cb = {{}, 1, &order, 0};
        // Attaching a callback arms the array, which then hooks its members; merely creating it
        // does not.
        ASSERT_EQ(dma_fence_attach_callback(af, &cb.cb, note_run), 0);
        dma_fence_mark_signaled(a);
        // Running the deferred work here would expose an array that had signalled too early.
        drain_deferred_work();
        EXPECT_TRUE(order.empty()) << "b still pending";
        EXPECT_FALSE(fence_signaled(af));

        dma_fence_mark_signaled(b);
        EXPECT_FALSE(fence_signaled(af)) << "the array signals from deferred work, not in b's section";
        EXPECT_GT(dma_fence_wait_jiffies(af, false, 100), 0);
        drain_deferred_work();
        EXPECT_EQ(order, std::vector<int>{1});
        // The callback saw the error while running, so it was in place before the array signalled.
        EXPECT_EQ(cb.error_seen, -EIO);
        EXPECT_EQ(af->error, -EIO);
        EXPECT_EQ(dma_fence_read_status(af), -EIO);

        // The array held one reference per member; its release drops them.
        EXPECT_EQ(refs(a), 2u);
        // The array goes first: each member has the test's reference and the array's, and only
        // after this drop is the test's the last one.
        dma_fence_drop(af);
        drop_last_references({failed, a, b});
    });
}

TEST_F(FenceArrays, SignalOnAnySignalsOnceAtTheFirstMember)
{
    run_rt([&] {
        dma_fence_base* m[3] = {test_fence_new(1, 1), test_fence_new(2, 1), test_fence_new(3, 1)};
        dma_fence_array* array = dma_fence_array_new(3, members_of({m[0], m[1], m[2]}), 100, 1, true);
        ASSERT_NE(array, nullptr);
        dma_fence_base* af = &array->base;
        std::vector<int> order;
        noted_callback cb = {{}, 1, &order, 1};
        ASSERT_EQ(dma_fence_attach_callback(af, &cb.cb, note_run), 0);
        // The creator's reference plus one for each of three hooked members makes 4; they keep the
        // array alive until the members signal.
        EXPECT_EQ(refs(af), 4u) << "one per pending member callback";

        // The error must be set before signalling, since the signal is what passes it on to the
        // array.
        m[1]->error = -ETIME;
        dma_fence_mark_signaled(m[1]);
        EXPECT_GT(dma_fence_wait_jiffies(af, false, 100), 0);
        drain_deferred_work();
        EXPECT_EQ(order, std::vector<int>{1});
        EXPECT_EQ(af->error, -ETIME);

        // These arrive after the array has signalled. They must not signal it again, but each
        // still returns its reference, bringing the count from 4 to 1.
        dma_fence_mark_signaled(m[0]);
        dma_fence_mark_signaled(m[2]);
        drain_deferred_work();
        EXPECT_EQ(order.size(), 1u) << "no second signal";
        EXPECT_EQ(refs(af), 1u) << "later members gave their references back";
        dma_fence_drop(af);
        drop_last_references(m);
    });
}

TEST_F(FenceArrays, AnArrayOfSignalledMembersCompletesAtArming)
{
    run_rt([&] {
        dma_fence_base* a = test_fence_signaled(1, 1);
        dma_fence_base* b = test_fence_signaled(2, 1, -ENOSPC);
        dma_fence_array* array = dma_fence_array_new(2, members_of({a, b}), 100, 1, false);
        ASSERT_NE(array, nullptr);
        u32 start = zuv_jiffies;
        // The full timeout comes back, so the wait did not sleep; the unchanged tick count
        // confirms it.
        EXPECT_EQ(dma_fence_wait_jiffies(&array->base, false, 30), 30) << "at once";
        EXPECT_EQ(zuv_jiffies, start);
        EXPECT_TRUE(fence_signaled(&array->base));
        EXPECT_EQ(array->base.error, -ENOSPC);
        // The references meant for member callbacks were given back during arming, as no member
        // was left to call.
        EXPECT_EQ(refs(&array->base), 1u);
        dma_fence_drop(&array->base);

        // Nothing to wait for at all.
        dma_fence_array* empty = dma_fence_array_new(0, nullptr, 100, 2, false);
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(dma_fence_wait_jiffies(&empty->base, false, 30), 30);
        // A status of 1 means signalled without an error; an empty array has no member to wait
        // for.
        EXPECT_EQ(dma_fence_read_status(&empty->base), 1);
        dma_fence_drop(&empty->base);
        for (dma_fence_base* f : {a, b})
            dma_fence_drop(f);
    });
}

TEST_F(FenceArrays, PollingAnUnarmedArrayCountsSignalledMembersWithTheirErrors)
{
    run_rt([&] {
        struct {
            bool any;
            bool signal[3];
            s32 errors[3];
            // Zero is pending, 1 is signalled and a negative value is the error. With errors 0,
            // -EIO and -ETIME the answer is -EIO, the first in member order. In the pending rows
            // too few members have signalled.
            int status;  // of the array after the poll
        } cases[] = {
            {false, {true, true, false}, {0, 0, 0}, 0},
            {false, {true, true, true}, {0, 0, 0}, 1},
            {false, {true, true, true}, {0, -EIO, -ETIME}, -EIO},
            {true, {false, false, false}, {0, 0, 0}, 0},
            {true, {false, true, false}, {0, -EIO, 0}, -EIO},
        };
        for (const auto& c : cases) {
            dma_fence_base* m[3];
            for (u32 i = 0; i < 3; i++) {
                m[i] = test_fence_new(i + 1, 1);
                // Stored before the signal, as an error has to be in place when the fence signals.
                m[i]->error = c.errors[i];
                if (c.signal[i])
                    dma_fence_mark_signaled(m[i]);
            }
            dma_fence_array* array = dma_fence_array_new(3, members_of({m[0], m[1], m[2]}), 100, 1, c.any);
            ASSERT_NE(array, nullptr);
            // Reading the status makes the array check its members. The pointer difference prints
            // the row number when a case fails.
            EXPECT_EQ(dma_fence_read_status(&array->base), c.status) << &c - cases;
            EXPECT_FALSE(dma_fence_flag_test(&array->base, fence_flag_armed)) << "a poll does not arm";
            dma_fence_drop(&array->base);
            for (dma_fence_base* f : m)
                dma_fence_drop(f);
        }
    });
}

TEST_F(FenceArrays, AllInContextLooksAtEveryMember)
{
    run_rt([&] {
        dma_fence_base* a = test_fence_new(5, 1);
        dma_fence_base* b = test_fence_new(5, 2);
        dma_fence_base* c = test_fence_new(6, 1);
        dma_fence_array* same = dma_fence_array_new(2, members_of({a, b}), 100, 1, false);
        // The array's own context is 5 but its member c is in 6, so a test that looked at the
        // array instead of its members would wrongly say yes.
        dma_fence_array* mixed = dma_fence_array_new(2, members_of({a, c}), 5, 1, false);
        dma_fence_array* empty = dma_fence_array_new(0, nullptr, 100, 1, false);
        EXPECT_TRUE(dma_fence_all_in_context(&same->base, 5));
        EXPECT_FALSE(dma_fence_all_in_context(&mixed->base, 5)) << "the array's own context does not count";
        // With no members nothing contradicts the question, so the answer is yes even for 42,
        // which is not the array's own context.
        EXPECT_TRUE(dma_fence_all_in_context(&empty->base, 42));
        // A fence that is not an array is judged by its own context.
        EXPECT_TRUE(dma_fence_all_in_context(c, 6));
        EXPECT_FALSE(dma_fence_all_in_context(c, 5));
        for (dma_fence_array* arr : {same, mixed, empty})
            dma_fence_drop(&arr->base);
        for (dma_fence_base* f : {a, b, c})
            dma_fence_drop(f);
    });
}

TEST_F(FenceArrays, CreationWithoutMemoryLeavesTheMembersToTheCaller)
{
    run_rt([&] {
        dma_fence_base* a = test_fence_new(1, 1);
        dma_fence_base** members = members_of({a});
        // The count claims 2^30 members while the list holds one, so creation has to fail on the
        // allocation without reading the list.
        EXPECT_EQ(dma_fence_array_new(0x40000000u, members, 100, 1, false), nullptr) << "too large a block";
        // The test's reference and the one taken for the list are both intact, so failure took
        // nothing over and the caller drops both and frees the list.
        EXPECT_EQ(refs(a), 2u);
        dma_fence_drop(a);
        dma_fence_drop(members[0]);
        kfree(members);
    });
}
