// Sync objects: creation, reset and signal, timeline points and queries,
// transfers, waits with and without waiting for submission, the handle
// table, descriptor conversions through a test file layer, and hostile
// request records.
#include "drm_core_support.h"

#include "support/host_threads.h"
#include "support/test_file_layer.h"
#include "support/user_memory.h"

#include <drm/drm_syncobj.h>
#include <vantu/dma-fence-array.h>
#include <vantu/dma-fence-chain.h>
#include <vantu/jiffies.h>
#include <vantu/ktime.h>
#include <vantu/slab.h>
#include <vantu/sync_file.h>

#include <initializer_list>

using namespace vmod;

namespace {

// A pending fence the test signals.
struct syncobj_test_fence {
    // The base comes first, so the pointer handed to the tests is also the address of the
    // allocation. The lock shares that allocation and lives exactly as long as the fence that uses
    // it.
    dma_fence_base base;
    spinlock lock;
};

const char* syncobj_test_fence_name(dma_fence_base*) { return "so"; }

// With every optional callback null, the table gives the fence no way to report progress by
// itself. It changes state when a test calls dma_fence_mark_signaled.
const dma_fence_funcs syncobj_test_fence_funcs = {
    true, syncobj_test_fence_name, syncobj_test_fence_name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Returns the fence with its first reference, which the caller drops once it is done with it. Each
// call takes a new context, so two fences made with the default seqno 1 still belong to different
// timelines.
dma_fence_base* syncobj_pending_fence(u64 seqno = 1)
{
    auto* f = static_cast<syncobj_test_fence*>(kzalloc(sizeof(syncobj_test_fence), ALLOC_KERNEL));
    dma_fence_setup(&f->base, &syncobj_test_fence_funcs, &f->lock, dma_fence_alloc_contexts(1), seqno);
    return &f->base;
}

u64 syncobj_addr(const void* p) { return user_field(p); }

// The fence of a handle, with a reference.
dma_fence_base* syncobj_fence_of(drm_file_priv* file, u32 handle)
{
    // The handle must name a live object, because the lookup result is used unchecked. The object
    // reference is given back before returning; the fence reference passes to the caller, who must
    // drop it.
    drm_sync_object* obj = drm_syncobj_lookup(file, handle);
    dma_fence_base* f = drm_syncobj_fence_get(obj);
    drm_syncobj_unref(obj);
    return f;
}

// Adds a point with the fence to the file's object.
void syncobj_add_point(drm_file_priv* file, u32 handle, dma_fence_base* fence, u64 point)
{
    drm_sync_object* obj = drm_syncobj_lookup(file, handle);
    // The chain node is handed to the object's timeline and is not freed here. The caller keeps
    // its own reference to the fence and still has to drop it.
    auto* chain = static_cast<dma_fence_chain*>(kmalloc(sizeof(dma_fence_chain), ALLOC_KERNEL));
    drm_syncobj_add_timeline_point(obj, chain, fence, point);
    drm_syncobj_unref(obj);
}

}  // namespace

class Syncobj : public DrmCoreTest {
protected:
    // Each body gets a fresh device and one open file, so handle numbers in a test start at 1. A
    // failed ASSERT inside body returns from body alone, so the file is still destroyed. Bodies
    // leave their handles open and rely on drm_file_destroy, which has to run before the GPU
    // resources are released.
    void with_file(std::function<void(drm_dev*, drm_file_priv*)> body)
    {
        run_core([&] {
            drm_dev* dev = new_device();
            ASSERT_NE(dev, nullptr);
            drm_file_priv* file = drm_file_alloc(dev->primary);
            ASSERT_FALSE(IS_ERR(file));
            body(dev, file);
            drm_file_destroy(file);
            release_gpu_resources();
        });
    }

    u32 create(drm_dev* dev, drm_file_priv* file, u32 flags = 0)
    {
        drm_syncobj_create_args c = {0, flags};
        // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
        // that return void.
        EXPECT_EQ(drm_syncobj_create_ioctl(dev, &c, file), 0);
        return c.handle;
    }

    // The handles (or points) in the running program's memory.
    template <typename T>
    T* user_array(std::initializer_list<T> values)
    {
        // Request records carry addresses that are read as user memory, so a list on the host
        // stack will not do. A test may hold several arrays at once, such as handles and points,
        // and each call asks for its own buffer. The element type sets the stride: {2, 9} as u64
        // takes 16 bytes, as u32 only 8.
        auto* p = reinterpret_cast<T*>(user_buffer(machine(), static_cast<u32>(values.size() * sizeof(T))));
        u32 i = 0;
        for (T v : values)
            p[i++] = v;
        return p;
    }

    // A binary wait; timeout_ns is absolute, 0 polls.
    int wait(drm_dev* dev, drm_file_priv* file, std::initializer_list<u32> handles, u32 flags, s64 timeout_ns = 0,
             u32* first = nullptr)
    {
        drm_syncobj_wait_args w = {};
        w.handles = syncobj_addr(user_array(handles));
        w.count_handles = static_cast<u32>(handles.size());
        w.flags = flags;
        w.timeout_nsec = timeout_ns;
        // The record was zeroed above, so padding and flags hold nothing stray. The index is
        // copied out whatever the result, and 0 is also what an unwritten field reads; a non-zero
        // index, like the 1 in the wake-up test, shows that the ioctl filled it in.
        int ret = drm_syncobj_wait_ioctl(dev, &w, file);
        if (first)
            *first = w.first_signaled;
        return ret;
    }

    // Signal and reset take the same record and have the same signature, so the ioctl itself is a
    // parameter. The last field is padding and must stay 0 or the request is refused.
    int array_request(int (*fn)(drm_dev*, void*, drm_file_priv*), drm_dev* dev, drm_file_priv* file,
                      std::initializer_list<u32> handles)
    {
        drm_syncobj_array_args a = {syncobj_addr(user_array(handles)), static_cast<u32>(handles.size()), 0};
        return fn(dev, &a, file);
    }

    u64 query(drm_dev* dev, drm_file_priv* file, u32 handle, u32 flags = 0)
    {
        // The slot starts at 0xdead, which no test expects as a point. If the ioctl fails or
        // writes nothing, the caller's comparison fails too, instead of passing on a leftover 0.
        u64* out = user_array<u64>({0xdead});
        drm_syncobj_timeline_array_args q = {syncobj_addr(user_array({handle})), syncobj_addr(out), 1, flags};
        EXPECT_EQ(drm_syncobj_query_ioctl(dev, &q, file), 0);
        return *out;
    }
};

TEST_F(Syncobj, HandlesCountFromOneAndDestroyForgetsThem)
{
    with_file([&](drm_dev* dev, drm_file_priv* file) {
        EXPECT_EQ(create(dev, file), 1u);
        EXPECT_EQ(create(dev, file), 2u);
        drm_syncobj_destroy_args d = {1, 0};
        EXPECT_EQ(drm_syncobj_destroy_ioctl(dev, &d, file), 0);
        // The first destroy took id 1 out of the table, so repeating it is refused just like id 7
        // below, which was never handed out.
        EXPECT_EQ(drm_syncobj_destroy_ioctl(dev, &d, file), -EINVAL);
        d = {7, 0};
        EXPECT_EQ(drm_syncobj_destroy_ioctl(dev, &d, file), -EINVAL);
        d = {2, 1};
        EXPECT_EQ(drm_syncobj_destroy_ioctl(dev, &d, file), -EINVAL) << "padding must be 0";
        // Id 2 is still taken, since the destroy with bad padding was refused, and id 1 is free. A
        // table that merely counted upwards would answer 3 here.
        EXPECT_EQ(create(dev, file), 1u) << "the lowest free id again";
        drm_syncobj_create_args bad = {0, 2};
        EXPECT_EQ(drm_syncobj_create_ioctl(dev, &bad, file), -EINVAL);
    });
}

TEST_F(Syncobj, CreateSignalResetAndPollingWaits)
{
    with_file([&](drm_dev* dev, drm_file_priv* file) {
        u32 done = create(dev, file, DRM_SYNCOBJ_CREATE_SIGNALED);
        u32 empty = create(dev, file);
        u32 first = 99;
        EXPECT_EQ(wait(dev, file, {done}, 0, 0, &first), 0);
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(wait(dev, file, {empty}, 0), -EINVAL) << "no fence and no wait for submission";
        EXPECT_EQ(wait(dev, file, {empty}, DRM_SYNCOBJ_WAIT_FLAGS_WAIT_FOR_SUBMIT), -ETIME) << "a poll";

        // Signalling an object without a fence gives it a signalled one, so the same wait that was
        // refused above now succeeds without the submission flag.
        EXPECT_EQ(array_request(drm_syncobj_signal_ioctl, dev, file, {empty}), 0);
        EXPECT_EQ(wait(dev, file, {empty}, 0), 0);
        EXPECT_EQ(array_request(drm_syncobj_reset_ioctl, dev, file, {empty, done}), 0);
        // Reset takes the fence away but keeps the handle. That is why the error is -EINVAL for a
        // missing fence and not -ENOENT for a missing object.
        EXPECT_EQ(wait(dev, file, {done}, 0), -EINVAL);

        // A pending fence: a past absolute time polls too.
        drm_sync_object* obj = drm_syncobj_lookup(file, empty);
        dma_fence_base* f = syncobj_pending_fence();
        drm_syncobj_set_fence(obj, f);
        drm_syncobj_unref(obj);
        // The timeout is absolute, so 1 means one nanosecond on the clock, long past by now. The
        // object has a fence this time, so the result is -ETIME and not the -EINVAL of an empty
        // object.
        EXPECT_EQ(wait(dev, file, {empty}, 0, 1), -ETIME);
        dma_fence_mark_signaled(f);
        EXPECT_EQ(wait(dev, file, {empty}, 0, 1), 0);
        dma_fence_drop(f);
    });
}

TEST_F(Syncobj, TimelineSignalAndQuery)
{
    with_file([&](drm_dev* dev, drm_file_priv* file) {
        u32 tl = create(dev, file);
        u32 bin = create(dev, file, DRM_SYNCOBJ_CREATE_SIGNALED);
        // The loop variable must be u64: user_array takes its element type from it, and the ioctl
        // reads points as 8-byte values. Plain int would give an array with half the stride.
        for (u64 point : {1, 2, 3}) {
            drm_syncobj_timeline_array_args s = {syncobj_addr(user_array({tl})), syncobj_addr(user_array({point})), 1,
                                                 0};
            ASSERT_EQ(drm_syncobj_timeline_signal_ioctl(dev, &s, file), 0);
        }
        EXPECT_EQ(query(dev, file, tl), 3u);
        EXPECT_EQ(query(dev, file, bin), 0u) << "a binary object";

        dma_fence_base* f = syncobj_pending_fence();
        syncobj_add_point(file, tl, f, 4);
        EXPECT_EQ(query(dev, file, tl), 3u) << "point 4 is pending";
        // Without the flag a query gives the last signalled point, 3; with it, the newest point
        // added, 4, whatever the state of its fence. Once that fence signals, both views agree on
        // 4.
        EXPECT_EQ(query(dev, file, tl, DRM_SYNCOBJ_QUERY_FLAGS_LAST_SUBMITTED), 4u);
        dma_fence_mark_signaled(f);
        EXPECT_EQ(query(dev, file, tl), 4u);
        dma_fence_drop(f);

        // Timeline waits on points.
        drm_syncobj_timeline_wait_args w = {};
        // One object appears twice with different points. Point 2 is long signalled and point 9
        // lies beyond the newest point, 4, so the three calls differ only in how they treat the
        // missing one. Without the submission flag it fails the whole wait, even though point 2
        // alone would satisfy a wait-any.
        w.handles = syncobj_addr(user_array({tl, tl}));
        w.points = syncobj_addr(user_array<u64>({2, 9}));
        w.count_handles = 2;
        EXPECT_EQ(drm_syncobj_timeline_wait_ioctl(dev, &w, file), -EINVAL) << "point 9 is not there";
        w.flags = DRM_SYNCOBJ_WAIT_FLAGS_WAIT_FOR_SUBMIT;
        EXPECT_EQ(drm_syncobj_timeline_wait_ioctl(dev, &w, file), 0);
        EXPECT_EQ(w.first_signaled, 0u);
        w.flags = DRM_SYNCOBJ_WAIT_FLAGS_WAIT_FOR_SUBMIT | DRM_SYNCOBJ_WAIT_FLAGS_WAIT_ALL;
        // Wait-all needs point 9 as well. Nobody adds it and the timeout is 0, so the call polls
        // once and gives up.
        EXPECT_EQ(drm_syncobj_timeline_wait_ioctl(dev, &w, file), -ETIME);
    });
}

TEST_F(Syncobj, AnOutOfOrderPointIsReportedAndStartsANewTimeline)
{
    with_file([&](drm_dev* dev, drm_file_priv* file) {
        u32 tl = create(dev, file);
        dma_fence_base* a = syncobj_pending_fence();
        dma_fence_base* b = syncobj_pending_fence();
        syncobj_add_point(file, tl, a, 7);
        // This reference keeps the old head alive after the second add has put a new node in
        // front, so the two contexts can still be compared.
        dma_fence_base* seven = syncobj_fence_of(file, tl);
        // Checked before the second add too, so that the message found later can only come from
        // point 5 following point 7.
        EXPECT_FALSE(board_has("You are adding an unorder point to timeline!"));
        syncobj_add_point(file, tl, b, 5);
        EXPECT_TRUE(board_has("You are adding an unorder point to timeline!"));
        dma_fence_base* head = syncobj_fence_of(file, tl);
        ASSERT_NE(to_dma_fence_chain(head), nullptr);
        // A node added in order stays in the context of the one before it. Point 5 after 7 cannot,
        // so it gets a context of its own, and its seqno is raised to the larger of the two,
        // max(5, 7) = 7, rather than going backwards.
        EXPECT_NE(head->context, seven->context);
        EXPECT_EQ(head->seqno, 7u);
        dma_fence_drop(head);
        dma_fence_drop(seven);
        dma_fence_mark_signaled(a);
        dma_fence_mark_signaled(b);
        dma_fence_drop(a);
        dma_fence_drop(b);
    });
}

TEST_F(Syncobj, TransferMovesATimelinePointIntoABinaryObjectAndBack)
{
    with_file([&](drm_dev* dev, drm_file_priv* file) {
        u32 tl = create(dev, file);
        u32 bin = create(dev, file);
        dma_fence_base* f[3] = {syncobj_pending_fence(), syncobj_pending_fence(), syncobj_pending_fence()};
        for (u64 p = 1; p <= 3; p++)
            syncobj_add_point(file, tl, f[p - 1], p);

        // A destination point of 0 selects the binary form: the fence found for source point 2
        // replaces whatever the target object held.
        drm_syncobj_transfer_args t = {tl, bin, 2, 0, 0, 0};
        ASSERT_EQ(drm_syncobj_transfer_ioctl(dev, &t, file), 0);
        dma_fence_base* got = syncobj_fence_of(file, bin);
        ASSERT_NE(to_dma_fence_chain(got), nullptr);
        EXPECT_EQ(got->seqno, 2u) << "the node that carries point 2";
        dma_fence_drop(got);

        // Everything up to point 2 signalled: the shared stub.
        dma_fence_mark_signaled(f[0]);
        dma_fence_mark_signaled(f[1]);
        ASSERT_EQ(drm_syncobj_transfer_ioctl(dev, &t, file), 0);
        got = syncobj_fence_of(file, bin);
        EXPECT_TRUE(dma_fence_test_signaled(got));
        // The node copied by the first transfer would test as signalled by now too, so that check
        // alone proves little. Context 0 tells the stub apart from a chain node.
        EXPECT_EQ(got->context, 0u);
        dma_fence_drop(got);

        // Into a timeline point: a chain is flattened into an array.
        u32 tl2 = create(dev, file);
        // A non-zero destination point selects the timeline form. Source point 3 becomes point 5
        // of the second object, so the new node carries seqno 5 and not 3.
        t = {tl, tl2, 3, 5, 0, 0};
        ASSERT_EQ(drm_syncobj_transfer_ioctl(dev, &t, file), 0);
        got = syncobj_fence_of(file, tl2);
        // Only a cast of the fence, with no reference of its own: node is valid just as long as
        // got is held.
        dma_fence_chain* node = to_dma_fence_chain(got);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(got->seqno, 5u);
        EXPECT_NE(to_dma_fence_array(node->fence), nullptr);
        dma_fence_drop(got);

        t = {99, tl2, 0, 0, 0, 0};
        EXPECT_EQ(drm_syncobj_transfer_ioctl(dev, &t, file), -ENOENT);
        t = {tl, tl2, 9, 0, 0, 0};
        EXPECT_EQ(drm_syncobj_transfer_ioctl(dev, &t, file), -EINVAL) << "point 9 is not there";
        // Point 1 exists and both handles are good, so the non-zero last field is the one reason
        // left to refuse this record.
        t = {tl, tl2, 1, 0, 0, 1};
        EXPECT_EQ(drm_syncobj_transfer_ioctl(dev, &t, file), -EINVAL) << "padding";
        // The third fence stayed pending through all the transfers above, which keeps point 3 from
        // collapsing into the stub the way point 2 did.
        dma_fence_mark_signaled(f[2]);
        for (auto* x : f)
            dma_fence_drop(x);
    });
}

TEST_F(Syncobj, WaitsForSubmissionAreWokenByAnotherThread)
{
    with_file([&](drm_dev* dev, drm_file_priv* file) {
        u32 a = create(dev, file);
        u32 b = create(dev, file);
        // Both arrays are built before any thread starts, so the signalling threads only have to
        // pass addresses on.
        u32* signal_b = user_array({b});
        u32* signal_both = user_array({a, b});
        // An absolute time ten seconds ahead, shared by all three waits. The threads sleep 20 + 40
        // + 15 = 75 ticks in all, about 0.75 s at 100 ticks a second, so a lost wake-up shows as
        // -ETIME instead of a hang.
        const s64 deadline = ktime_now() + 10'000'000'000;

        // Wait-any: only the second object gets a fence.
        int threads_done = 0;
        spawn(machine(), "signaller", [&] {
            zuv_sleep_ticks_uninterruptible(20);
            drm_syncobj_array_args s = {syncobj_addr(signal_b), 1, 0};
            EXPECT_EQ(drm_syncobj_signal_ioctl(dev, &s, file), 0);
            threads_done++;
        });
        u32 first = 99;
        u32 start = ticks_now();
        EXPECT_EQ(wait(dev, file, {a, b}, DRM_SYNCOBJ_WAIT_FLAGS_WAIT_FOR_SUBMIT, deadline, &first), 0);
        // The index counts within the handle list {a, b}. Object a still has no fence, so the wake
        // must be credited to b at index 1.
        EXPECT_EQ(first, 1u);
        // Shows that the call really slept until the other thread signalled and did not return
        // early.
        EXPECT_GE(ticks_now() - start, 20u);

        // Wait-all: both must come.
        EXPECT_EQ(array_request(drm_syncobj_reset_ioctl, dev, file, {a, b}), 0);
        spawn(machine(), "signaller2", [&] {
            zuv_sleep_ticks_uninterruptible(20);
            drm_syncobj_array_args s = {syncobj_addr(signal_b), 1, 0};
            EXPECT_EQ(drm_syncobj_signal_ioctl(dev, &s, file), 0);
            // Between the two signals only b has a fence. A wait-all that treated the first wake
            // as enough would return after about 20 ticks; the lower bound of 40 below catches
            // that.
            zuv_sleep_ticks_uninterruptible(20);
            s = {syncobj_addr(signal_both), 2, 0};
            EXPECT_EQ(drm_syncobj_signal_ioctl(dev, &s, file), 0);
            threads_done++;
        });
        start = ticks_now();
        EXPECT_EQ(wait(dev, file, {a, b},
                       DRM_SYNCOBJ_WAIT_FLAGS_WAIT_FOR_SUBMIT | DRM_SYNCOBJ_WAIT_FLAGS_WAIT_ALL, deadline),
                  0);
        EXPECT_GE(ticks_now() - start, 40u);

        // A pending fence woken by its signal from another thread.
        dma_fence_base* f = syncobj_pending_fence();
        drm_sync_object* obj = drm_syncobj_lookup(file, a);
        // The fence is in place before the wait starts, so no submission flag is needed. This
        // covers the other way to wake: the fence signalling, not an object receiving one.
        drm_syncobj_set_fence(obj, f);
        drm_syncobj_unref(obj);
        spawn(machine(), "fence-signaller", [&] {
            zuv_sleep_ticks_uninterruptible(15);
            dma_fence_mark_signaled(f);
            threads_done++;
        });
        EXPECT_EQ(wait(dev, file, {a}, 0, deadline), 0);
        EXPECT_TRUE(dma_fence_test_signaled(f));
        // The threads hold references to locals of this body and use dev and file, so all three
        // must finish before it returns. The last one also uses f, which is why the drop comes
        // after this loop.
        while (threads_done < 3)
            zuv_sleep_ticks_uninterruptible(1);
        dma_fence_drop(f);
    });
}

TEST_F(Syncobj, ResolvingAMissingPointWaitsFiveSecondsForSubmission)
{
    with_file([&](drm_dev* dev, drm_file_priv* file) {
        u32 h = create(dev, file);
        dma_fence_base* f = nullptr;
        // Without the submission flag an empty object fails at once with -EINVAL, and an unknown
        // handle gives -ENOENT. Neither case waits.
        EXPECT_EQ(drm_syncobj_resolve_fence(file, h, 0, 0, &f), -EINVAL);
        EXPECT_EQ(drm_syncobj_resolve_fence(file, 42, 0, 0, &f), -ENOENT);
        u32 start = ticks_now();
        EXPECT_EQ(drm_syncobj_resolve_fence(file, h, 3, DRM_SYNCOBJ_WAIT_FLAGS_WAIT_FOR_SUBMIT, &f), -ETIME);
        u32 waited = ticks_now() - start;
        // At 100 ticks a second, five seconds are 500 ticks. The upper bound leaves 10 ticks for
        // scheduling.
        EXPECT_GE(waited, 500u);
        EXPECT_LT(waited, 510u);

        // The point arriving meanwhile ends the wait with its fence.
        dma_fence_base* p = syncobj_pending_fence();
        bool submitted = false;
        spawn(machine(), "submitter", [&] {
            zuv_sleep_ticks_uninterruptible(30);
            syncobj_add_point(file, h, p, 3);
            submitted = true;
        });
        ASSERT_EQ(drm_syncobj_resolve_fence(file, h, 3, DRM_SYNCOBJ_WAIT_FLAGS_WAIT_FOR_SUBMIT, &f), 0);
        // The resolve can wake as soon as the point is added, while the submitter is still inside
        // syncobj_add_point. The thread uses p and submitted from this frame, so it must finish
        // before they go away.
        wait_until(submitted);
        // The result is the chain node for point 3, not the bare fence: p itself was made with
        // seqno 1.
        EXPECT_EQ(f->seqno, 3u);
        dma_fence_drop(f);
        dma_fence_mark_signaled(p);
        dma_fence_drop(p);
    });
}

TEST_F(Syncobj, HostileRecordsAreRefusedAndChangeNothing)
{
    with_file([&](drm_dev* dev, drm_file_priv* file) {
        // Created signalled so that the wait after the loop can tell whether any refused reset
        // took the fence away.
        u32 h = create(dev, file, DRM_SYNCOBJ_CREATE_SIGNALED);
        u32* good = user_array({h});
        // A handle array that ends in the unmapped page after the buffer.
        auto* edge = reinterpret_cast<u32*>(user_buffer(machine(), 4096));
        // A 4096-byte buffer holds 1024 handles, so index 1023 is the last. With a count of 2 the
        // first handle reads fine and the second does not; the request must fail before it resets
        // the first.
        edge[1023] = h;
        struct {
            const char* what;
            u64 address;
            // Worked sizes at 4 bytes a handle: 0x10 handles from 0xfffffff0 need 64 bytes where
            // 16 remain below 4 GB. 0x40000001 handles need 0x100000004 bytes, which cut to 32
            // bits is 4 and would pass for one handle. The last row's address, cut to 32 bits,
            // would likewise lose the part that puts it out of range.
            u32 count;
        } const cases[] = {
            {"kernel window", syncobj_addr(host_ptr(host_kernel_base + 0x1000)), 1},
            {"null", 0, 1},
            {"runs into an unmapped page", syncobj_addr(edge + 1023), 2},
            {"wraps the address space", syncobj_addr(host_ptr(0xfffffff0u)), 0x10},
            {"count times size overflows", syncobj_addr(good), 0x40000001},
            {"past the host's 4 GB", 0x100000000ull + syncobj_addr(host_ptr(0)), 1},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            drm_syncobj_array_args r = {c.address, c.count, 0};
            // Any negative result will do, because the rows fail at different checks. That the
            // object is unchanged is verified once, after the loop.
            EXPECT_LT(drm_syncobj_reset_ioctl(dev, &r, file), 0);
            drm_syncobj_wait_args w = {c.address, 0, c.count, 0, 0, 0};
            EXPECT_LT(drm_syncobj_wait_ioctl(dev, &w, file), 0);
            // A good handle array with a hostile point array (the rows
            // whose address is bad for one element).
            drm_syncobj_timeline_wait_args tw = {syncobj_addr(good), 0, c.address, 1, 0, 0, 0};
            if (c.count == 1 && c.address) {
                EXPECT_EQ(drm_syncobj_timeline_wait_ioctl(dev, &tw, file), -EFAULT);
            }
            drm_syncobj_timeline_array_args q = {syncobj_addr(good), c.address, 1, 0};
            // Two rows get this far, the kernel window and the one past 4 GB: they have a count of
            // 1 and an address that is not null.
            if (c.count == 1 && c.address) {
                EXPECT_EQ(drm_syncobj_query_ioctl(dev, &q, file), -EFAULT);
            }
        }
        EXPECT_EQ(wait(dev, file, {h}, 0), 0) << "the object still holds its signalled fence";

        // Zero counts, padding, unknown flags, unknown handles.
        drm_syncobj_array_args zero = {syncobj_addr(good), 0, 0};
        EXPECT_EQ(drm_syncobj_signal_ioctl(dev, &zero, file), -EINVAL);
        drm_syncobj_array_args pad = {syncobj_addr(good), 1, 1};
        EXPECT_EQ(drm_syncobj_reset_ioctl(dev, &pad, file), -EINVAL);
        EXPECT_EQ(wait(dev, file, {h}, 8), -EINVAL);
        // The first handle is good and signalled, which would satisfy a wait-any, yet one unknown
        // handle fails the whole request.
        EXPECT_EQ(wait(dev, file, {h, 77}, 0), -ENOENT);
        drm_syncobj_timeline_array_args flags = {syncobj_addr(good), 0, 1, 1};
        EXPECT_EQ(drm_syncobj_timeline_signal_ioctl(dev, &flags, file), -EINVAL);
    });
}

TEST_F(Syncobj, RequestsNeedTheDriverFeatures)
{
    // Cleared before the device is created, so the device runs without timeline support from the
    // start.
    desc.driver_features &= ~DRIVER_SYNCOBJ_TIMELINE;
    with_file([&](drm_dev* dev, drm_file_priv* file) {
        u32 h = create(dev, file);
        EXPECT_EQ(h, 1u) << "binary requests still work";
        drm_syncobj_transfer_args t = {h, h, 0, 0, 0, 0};
        // The handle is valid and the object has no fence, which would give -EOPNOTSUPP's place to
        // -EINVAL if arguments were checked first. The feature check comes before them.
        EXPECT_EQ(drm_syncobj_transfer_ioctl(dev, &t, file), -EOPNOTSUPP);
        drm_syncobj_timeline_array_args q = {};
        EXPECT_EQ(drm_syncobj_query_ioctl(dev, &q, file), -EOPNOTSUPP);
        // Here the bit is cleared on the device, not in the descriptor. Both places count, and
        // both are read at request time, since these changes take effect on a device that already
        // exists.
        dev->driver_features &= ~DRIVER_SYNCOBJ;
        drm_syncobj_create_args c = {};
        EXPECT_EQ(drm_syncobj_create_ioctl(dev, &c, file), -EOPNOTSUPP);
        // Timeline requests ask for their own bit only: with it they get as
        // far as their argument checks.
        desc.driver_features |= DRIVER_SYNCOBJ_TIMELINE;
        EXPECT_EQ(drm_syncobj_query_ioctl(dev, &q, file), -EINVAL) << "no handles";
        EXPECT_EQ(drm_syncobj_transfer_ioctl(dev, &t, file), -EINVAL) << "no fence to transfer";
    });
}

TEST_F(Syncobj, DescriptorsNeedAFileLayer)
{
    with_file([&](drm_dev* dev, drm_file_priv* file) {
        u32 h = create(dev, file, DRM_SYNCOBJ_CREATE_SIGNALED);
        drm_syncobj_handle_args a = {h, 0, -1, 0};
        // With no file layer installed no descriptor can be reserved, so both kinds of export fail
        // with -EMFILE. Importing fails with -EINVAL instead, because descriptor 3 leads to no
        // file.
        EXPECT_EQ(drm_syncobj_handle_to_fd_ioctl(dev, &a, file), -EMFILE);
        a.flags = DRM_SYNCOBJ_HANDLE_TO_FD_FLAGS_EXPORT_SYNC_FILE;
        EXPECT_EQ(drm_syncobj_handle_to_fd_ioctl(dev, &a, file), -EMFILE);
        a = {h, 0, 3, 0};
        EXPECT_EQ(drm_syncobj_fd_to_handle_ioctl(dev, &a, file), -EINVAL);
        a.flags = DRM_SYNCOBJ_FD_TO_HANDLE_FLAGS_IMPORT_SYNC_FILE;
        EXPECT_EQ(drm_syncobj_fd_to_handle_ioctl(dev, &a, file), -EINVAL);
    });
}

TEST_F(Syncobj, DescriptorsAndSyncFilesThroughAFileLayer)
{
    with_file([&](drm_dev* dev, drm_file_priv* file) {
        // Must come before the first conversion; without it the requests below would fail as in
        // the previous test.
        test_file_layer_install();
        u32 h = create(dev, file);
        dma_fence_base* f = syncobj_pending_fence();
        drm_sync_object* obj = drm_syncobj_lookup(file, h);
        drm_syncobj_set_fence(obj, f);

        // The object as a descriptor, and back as a second handle.
        drm_syncobj_handle_args a = {h, 0, -1, 0};
        ASSERT_EQ(drm_syncobj_handle_to_fd_ioctl(dev, &a, file), 0);
        EXPECT_EQ(test_files.reserve_flags.at(a.fd), 0x80000u) << "close on exec";
        drm_syncobj_handle_args back = {0, 0, a.fd, 0};
        ASSERT_EQ(drm_syncobj_fd_to_handle_ioctl(dev, &back, file), 0);
        // Import adds a second handle to the same object rather than copying it: h is 1, the new
        // handle 2, and both look up the same pointer.
        EXPECT_EQ(back.handle, 2u);
        drm_sync_object* again = drm_syncobj_lookup(file, back.handle);
        EXPECT_EQ(again, obj);
        drm_syncobj_unref(again);
        test_fd_close(a.fd);

        // The fence as a sync file, imported into another object.
        a = {h, DRM_SYNCOBJ_HANDLE_TO_FD_FLAGS_EXPORT_SYNC_FILE, -1, 0};
        ASSERT_EQ(drm_syncobj_handle_to_fd_ioctl(dev, &a, file), 0);
        ASSERT_TRUE(is_sync_file(test_fd_file(a.fd)));
        u32 other = create(dev, file);
        back = {other, DRM_SYNCOBJ_FD_TO_HANDLE_FLAGS_IMPORT_SYNC_FILE, a.fd, 0};
        ASSERT_EQ(drm_syncobj_fd_to_handle_ioctl(dev, &back, file), 0);
        dma_fence_base* got = syncobj_fence_of(file, other);
        EXPECT_EQ(got, f);
        dma_fence_drop(got);
        back.handle = 55;
        EXPECT_EQ(drm_syncobj_fd_to_handle_ioctl(dev, &back, file), -ENOENT);

        // A descriptor of another kind is refused.
        back = {0, 0, a.fd, 0};
        EXPECT_EQ(drm_syncobj_fd_to_handle_ioctl(dev, &back, file), -EINVAL);
        test_fd_close(a.fd);

        drm_syncobj_unref(obj);
        dma_fence_mark_signaled(f);
        dma_fence_drop(f);
        // Both descriptors were closed above. Equal counts of created and released files also show
        // that the refused imports kept no file reference.
        EXPECT_EQ(test_fds_open(), 0);
        EXPECT_EQ(test_files.released, test_files.created);
    });
}
