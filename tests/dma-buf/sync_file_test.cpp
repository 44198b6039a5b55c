// Sync files: the host's answers without a file layer; through a test file
// layer the merge (context order, later points, signalled fences dropped),
// the describe text, the information and merge requests with hostile
// records, poll and the release of an armed sync file.
#include "dma-buf/fence_support.h"

#include "support/test_file_layer.h"
#include "support/user_memory.h"

#include <vantu/dma-fence-array.h>
#include <vantu/errno.h>
#include <vantu/sync_file.h>

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

using namespace vmod;

namespace {

// One fence, or an array over several, as a sync file's fence.
dma_fence_base* syncfile_fence_of(std::initializer_list<dma_fence_base*> fences)
{
    // A lone fence is used as it is, so the sync file holds that very fence. Zero fences or
    // several take the array path below. Each fence gets a new reference here, so the caller keeps
    // its own.
    if (fences.size() == 1)
        return dma_fence_take(*fences.begin());
    // Neither this block nor the references stored in it are released here; they go with the array
    // fence.
    auto* array = static_cast<dma_fence_base**>(kmalloc(fences.size() * sizeof(dma_fence_base*), ALLOC_KERNEL));
    u32 i = 0;
    for (auto* f : fences)
        array[i++] = dma_fence_take(f);
    // The array gets a fresh context of its own with seqno 1. The final false makes it signal once
    // all its fences have, not on the first.
    return &dma_fence_array_new(i, array, dma_fence_alloc_contexts(1), 1, false)->base;
}

// The sync file takes its own reference to the fence, so dropping the local one leaves the file as
// the holder. Releasing the file then frees an array built here, while the caller's fences live
// on.
sync_file* syncfile_over(std::initializer_list<dma_fence_base*> fences)
{
    dma_fence_base* f = syncfile_fence_of(fences);
    sync_file* sf = sync_file_wrap_fence(f);
    dma_fence_drop(f);
    return sf;
}

// The (context, seqno) pairs a sync file stands for.
std::vector<std::pair<u64, u64>> syncfile_points(sync_file* sf)
{
    std::vector<std::pair<u64, u64>> v;
    // A fence that is not an array gives null here and yields one pair. An empty array yields an
    // empty vector. The pairs are plain numbers and stay usable after the file is put.
    if (dma_fence_array* a = to_dma_fence_array(sf->fence)) {
        for (u32 i = 0; i < a->num_fences; i++)
            v.emplace_back(a->fences[i]->context, a->fences[i]->seqno);
    } else {
        v.emplace_back(sf->fence->context, sf->fence->seqno);
    }
    return v;
}

// The caller's hold on the file passes to the descriptor: close it with test_fd_close and don't
// put the file as well.
int syncfile_install(sync_file* sf)
{
    int fd = test_layer_fd_reserve(0);
    test_layer_fd_install(static_cast<u32>(fd), sf->file);
    return fd;
}

}  // namespace

class SyncFiles : public FenceTest {
protected:
    // An ASSERT that fails in the body returns from the body only, so the comparison of created
    // and released files still runs and then also reports files the body left behind.
    void run_layer(std::function<void()> body)
    {
        run_rt([&] {
            test_file_layer_install();
            body();
            EXPECT_EQ(test_files.released, test_files.created) << "every sync file released";
        });
    }
};

TEST_F(SyncFiles, WithoutAFileLayerNoSyncFileExists)
{
    // run_rt is used directly, because run_layer would install the file layer whose absence is
    // tested here.
    run_rt([&] {
        dma_fence_base* f = test_fence_new(1, 1);
        EXPECT_EQ(sync_file_new(), nullptr);
        EXPECT_EQ(sync_file_wrap_fence(f), nullptr);
        // A wrap that fails must not keep a reference, or the fence would outlive the drop below.
        EXPECT_EQ(refs(f), 1u);
        EXPECT_EQ(sync_file_fence_from_fd(0), nullptr);
        EXPECT_EQ(sync_file_from_fd(3), nullptr);
        dma_fence_drop(f);
    });
}

TEST_F(SyncFiles, MergeKeepsContextOrderAndTheLaterPoint)
{
    run_layer([&] {
        dma_fence_base* a1 = test_fence_new(1, 5);
        dma_fence_base* a3 = test_fence_new(3, 1);
        dma_fence_base* b1 = test_fence_new(1, 7);
        dma_fence_base* b2 = test_fence_new(2, 9);
        dma_fence_base* done1 = test_fence_signaled(1, 9);
        dma_fence_base* done4 = test_fence_signaled(4, 1);
        // Each row is traced as context and seqno. In the first, context 1 occurs as 5 and 7 and
        // the later point 7 stays, while 2 and 3 come from one side each. The initializer_list
        // members only refer to their elements, which live as long as cases itself, so a row must
        // not be copied out to outlive it.
        struct {
            const char* what;
            std::initializer_list<dma_fence_base*> a, b;
            std::vector<std::pair<u64, u64>> expected;
        } const cases[] = {
            {"interleaved contexts", {a1, a3}, {b1, b2}, {{1, 7}, {2, 9}, {3, 1}}},
            {"signalled fences dropped", {done1, a3}, {b2, done4}, {{2, 9}, {3, 1}}},
            {"one fence left: no array", {done1}, {b2}, {{2, 9}}},
            {"all signalled: the first of a", {done1}, {done4}, {{1, 9}}},
            {"an empty array a, b signalled: b's first", {}, {done4}, {{4, 1}}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            sync_file* a = syncfile_over(c.a);
            sync_file* b = syncfile_over(c.b);
            sync_file* m = sync_file_merge("merged", a, b);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(syncfile_points(m), c.expected);
            // The merge builds an array only for two or more fences; a single survivor must be the
            // bare fence.
            EXPECT_EQ(to_dma_fence_array(m->fence) != nullptr, c.expected.size() > 1);
            char name[32];
            // A name given to the merge is returned as it stands, unlike the composed text of a
            // file that was merely wrapped.
            EXPECT_STREQ(sync_file_describe(m, name, sizeof name), "merged");
            for (sync_file* sf : {a, b, m})
                test_layer_file_put(sf->file);
        }

        // Two empty arrays: a signalled fence.
        sync_file* empty = syncfile_over({});
        // There is no first fence to fall back on here, unlike the all-signalled rows above, yet
        // the result still needs a fence.
        sync_file* nothing = sync_file_merge("nothing", empty, empty);
        ASSERT_NE(nothing, nullptr);
        EXPECT_TRUE(dma_fence_test_signaled(nothing->fence));
        test_layer_file_put(nothing->file);
        test_layer_file_put(empty->file);

        // With itself: the same fence, one reference more.
        sync_file* self = syncfile_over({a1});
        sync_file* m = sync_file_merge("self", self, self);
        EXPECT_EQ(m->fence, a1);
        // The three are the test's own reference, the one held by self and the one held by m.
        EXPECT_EQ(refs(a1), 3u);
        test_layer_file_put(m->file);
        test_layer_file_put(self->file);
        drop_last_references({a1, a3, b1, b2, done1, done4});
    });
}

TEST_F(SyncFiles, DescribeNamesDriverTimelineContextAndSeqno)
{
    run_layer([&] {
        dma_fence_base* f = test_fence_new(5, 42);
        sync_file* sf = sync_file_wrap_fence(f);
        char text[32];
        // The parts are driver "test", timeline "tl", context 5 and seqno 42. No dash separates
        // timeline and context.
        EXPECT_STREQ(sync_file_describe(sf, text, sizeof text), "test-tl5-42");
        test_layer_file_put(sf->file);
        dma_fence_drop(f);
    });
}

TEST_F(SyncFiles, TheInformationRequestReportsEachFence)
{
    run_layer([&] {
        dma_fence_base* done = test_fence_signaled(1, 1);
        dma_fence_base* pending = test_fence_new(2, 1);
        dma_fence_base* failed = test_fence_signaled(3, 1, -EIO);
        sync_file* sf = syncfile_over({done, pending});
        auto* info = reinterpret_cast<sync_file_info*>(user_buffer(machine(), sizeof(sync_file_info)));
        auto* records = reinterpret_cast<sync_fence_info*>(user_buffer(machine(), 3 * sizeof(sync_fence_info)));
        // The record is cleared before each request, so the fields checked afterwards come from
        // that call and not from an earlier one.
        auto request = [&](sync_file* s, u32 capacity, u64 array) {
            std::memset(info, 0, sizeof *info);
            info->num_fences = capacity;
            info->sync_fence_info = array;
            return sync_file_ioctl_op(s->file, SYNC_IOC_FILE_INFO, reinterpret_cast<uptr>(info));
        };
        const u64 user_records = user_field(records);

        // The pattern makes an untouched record recognisable: its 32-bit status reads 0x5a5a5a5a.
        std::memset(records, 0x5a, 3 * sizeof(sync_fence_info));
        // A capacity of 0 only asks for the count, even though the array address is valid.
        EXPECT_EQ(request(sf, 0, user_records), 0);
        EXPECT_EQ(info->num_fences, 2u);
        EXPECT_EQ(info->status, 0) << "the array is pending";
        EXPECT_EQ(records[0].status, 0x5a5a5a5a) << "no records written for a count";

        EXPECT_EQ(request(sf, 1, user_records), -EINVAL) << "room for one of two";
        EXPECT_EQ(request(sf, 2, user_records), 0);
        EXPECT_STREQ(records[0].obj_name, "tl");
        EXPECT_STREQ(records[0].driver_name, "test");
        // A record's status is 1 for signalled, 0 for pending and negative for an error. Only the
        // signalled one of these two carries a timestamp.
        EXPECT_EQ(records[0].status, 1);
        EXPECT_NE(records[0].timestamp_ns, 0u);
        EXPECT_EQ(records[1].status, 0);
        EXPECT_EQ(records[1].timestamp_ns, 0u);
        EXPECT_EQ(info->status, 0);

        // The first error or pending fence decides the status.
        sync_file* errs = syncfile_over({done, failed, pending});
        EXPECT_EQ(request(errs, 3, user_records), 0);
        // The statuses in order are 1, -EIO and 0. The 1 is passed over and -EIO decides, so the
        // pending fence after it no longer matters. In sf, 1 and 0 gave 0.
        EXPECT_EQ(info->status, -EIO);
        sync_file* clean = syncfile_over({done});
        EXPECT_EQ(request(clean, 1, user_records), 0);
        EXPECT_EQ(info->status, 1);
        EXPECT_STREQ(info->name, "test-tl1-1");

        // Hostile records change nothing.
        struct {
            const char* what;
            u64 array;
            u32 flags, pad;
            int result;
        } const bad[] = {
            {"records in the kernel window", host_kernel_base, 0, 0, -EFAULT},
            {"records past the mapped pages", user_records + 2 * sizeof(sync_fence_info) + 4096, 0, 0, -EFAULT},
            {"flags", user_records, 1, 0, -EINVAL},
            {"padding", user_records, 0, 1, -EINVAL},
        };
        for (const auto& b : bad) {
            SCOPED_TRACE(b.what);
            std::memset(info, 0, sizeof *info);
            // Two is exactly what sf needs, so the -EINVAL rows cannot come from a lack of room.
            info->num_fences = 2;
            info->sync_fence_info = b.array;
            info->flags = b.flags;
            info->pad = b.pad;
            EXPECT_EQ(sync_file_ioctl_op(sf->file, SYNC_IOC_FILE_INFO, reinterpret_cast<uptr>(info)), b.result);
            // A successful request fills in the name, so a name still empty shows that the call
            // ended before the copy back.
            EXPECT_EQ(info->name[0], '\0') << "the record is not written back";
        }
        EXPECT_EQ(sync_file_ioctl_op(sf->file, SYNC_IOC_FILE_INFO, reinterpret_cast<uptr>(host_ptr(host_kernel_base))),
                  -EFAULT);
        // The record is a valid address here, so the refusal comes from the unknown request code
        // alone.
        EXPECT_EQ(sync_file_ioctl_op(sf->file, 0xc0383e05, reinterpret_cast<uptr>(info)), -ENOTTY);

        for (sync_file* s : {sf, errs, clean})
            test_layer_file_put(s->file);
        dma_fence_mark_signaled(pending);
        drop_last_references({done, pending, failed});
    });
}

TEST_F(SyncFiles, TheMergeRequestInstallsANewDescriptor)
{
    run_layer([&] {
        dma_fence_base* fa = test_fence_new(1, 1);
        dma_fence_base* fb = test_fence_new(2, 1);
        sync_file* a = syncfile_over({fa});
        // The second file is named by descriptor in the request, so it must be installed; the
        // first is reached through its file directly.
        int fd_b = syncfile_install(syncfile_over({fb}));
        auto* data = reinterpret_cast<sync_merge_data*>(user_buffer(machine(), sizeof(sync_merge_data)));
        auto merge = [&](s32 fd2, u32 flags) {
            std::memset(data, 0, sizeof *data);
            std::memset(data->name, 'n', sizeof data->name);  // no terminator of its own
            data->fd2 = fd2;
            data->flags = flags;
            return sync_file_ioctl_op(a->file, SYNC_IOC_MERGE, reinterpret_cast<uptr>(data));
        };

        const int open_before = test_fds_open();
        EXPECT_EQ(merge(99, 0), -ENOENT);
        // The descriptor is valid this time, so the flags alone cause the refusal.
        EXPECT_EQ(merge(fd_b, 1), -EINVAL);
        EXPECT_EQ(test_fds_open(), open_before) << "the reserved descriptor is given back";
        EXPECT_EQ(sync_file_ioctl_op(a->file, SYNC_IOC_MERGE, reinterpret_cast<uptr>(host_ptr(host_kernel_base))),
                  -EFAULT);

        ASSERT_EQ(merge(fd_b, 0), 0);
        EXPECT_EQ(test_files.reserve_flags.at(data->fence), 0x80000u) << "close on exec";
        zuv_file* merged = test_fd_file(data->fence);
        ASSERT_NE(merged, nullptr);
        ASSERT_TRUE(is_sync_file(merged));
        auto* m = static_cast<sync_file*>(merged->private_data);
        // All bytes of the request's name were 'n', so the kept name is cut to 31 characters plus
        // a terminator.
        EXPECT_EQ(std::string(m->user_name), std::string(31, 'n'));
        EXPECT_EQ(syncfile_points(m), (std::vector<std::pair<u64, u64>>{{1, 1}, {2, 1}}));
        // The lookup returns a reference of its own, which has to be dropped separately from the
        // file's.
        dma_fence_base* back = sync_file_fence_from_fd(data->fence);
        EXPECT_EQ(back, m->fence);
        dma_fence_drop(back);

        test_fd_close(data->fence);
        test_fd_close(fd_b);

        // A host without descriptors refuses before reading the record.
        zuv_files = &zuv_file_layer_none;
        // fd_b is already closed, yet the answer is not the -ENOENT that an unknown descriptor got
        // above, so this check comes before the lookup.
        EXPECT_EQ(merge(fd_b, 0), -EMFILE);
        zuv_files = &test_file_layer;

        test_layer_file_put(a->file);
        drop_last_references({fa, fb});
    });
}

TEST_F(SyncFiles, PollAttachesOnceAndReleaseDetaches)
{
    run_layer([&] {
        // The table's callback is a plain function pointer, so its lambda cannot capture; a static
        // is reachable without that. It keeps its value between runs of the test, hence the reset.
        static int queued;
        queued = 0;
        zuv_poll_table table = {[](zuv_file*, waitq_head*, zuv_poll_table*) { queued++; }, 1};

        dma_fence_base* done = test_fence_signaled(1, 1);
        sync_file* s1 = syncfile_over({done});
        EXPECT_EQ(sync_file_poll_op(s1->file, &table), 1u);
        EXPECT_TRUE(list_unlinked(&s1->cb.link)) << "nothing to attach to";

        dma_fence_base* pending = test_fence_new(2, 1);
        sync_file* s2 = syncfile_over({pending});
        EXPECT_EQ(sync_file_poll_op(s2->file, &table), 0u);
        EXPECT_FALSE(list_unlinked(&s2->cb.link));
        // The callback is already linked to the fence, and one link can sit in only one list
        // position, so a second poll must not add it again.
        EXPECT_EQ(sync_file_poll_op(s2->file, &table), 0u);
        // One poll of s1 and two of s2: each queues on the table, even when the fence is already
        // signalled or the callback already attached.
        EXPECT_EQ(queued, 3);
        dma_fence_mark_signaled(pending);
        EXPECT_EQ(sync_file_poll_op(s2->file, &table), 1u);

        // Released while armed: the callback leaves the fence first.
        dma_fence_base* later = test_fence_new(3, 1);
        sync_file* s3 = syncfile_over({later});
        // Without a table nothing is queued, but the callback is still armed.
        EXPECT_EQ(sync_file_poll_op(s3->file, nullptr), 0u);
        test_layer_file_put(s3->file);
        // The callback is part of the sync file, so if the release had left it on the fence, this
        // signal would run through freed memory.
        dma_fence_mark_signaled(later);

        test_layer_file_put(s1->file);
        test_layer_file_put(s2->file);
        drop_last_references({done, pending, later});
    });
}
