// DRM files: open and release, the event queue, magic authentication and
// the master rules.
#include "drm_core_support.h"

#include "dma-buf/fence_support.h"
#include "support/host_threads.h"
#include "support/user_memory.h"

#include <drm/drm_auth.h>
#include <vantu/dma-fence.h>
#include <vantu/fs.h>
#include <vantu/slab.h>

#include <cstring>

using namespace vmod;

namespace {

// An event of the given total length whose payload bytes all read `fill`.
struct test_event {
    // Allocated apart from the header: the core takes this record over on a successful
    // reservation, while the header stays with the test.
    drm_pending_evt* pending;
    drm_event_header* header;
};

test_event new_event(u32 length, u8 fill)
{
    auto* p = static_cast<drm_pending_evt*>(kzalloc(sizeof(drm_pending_evt), ALLOC_KERNEL));
    // At least a whole header is allocated, so that writing type and length stays inside the block
    // even for a shorter length.
    auto* e = static_cast<drm_event_header*>(kzalloc(length < sizeof(drm_event_header) ? sizeof(drm_event_header) : length,
                                                     ALLOC_KERNEL));
    std::memset(e, fill, length);
    // The header fields are written over the fill. Type gets the fill value too, which is why the
    // read tests find it in an event's first byte.
    e->type = fill;
    e->length = length;
    return {p, e};
}

// Payloads belong to the user that made the event; the core frees only the
// pending record.
struct event_set {
    // Holds each payload until the set is destroyed. The set must therefore outlive the delivery
    // and reading of its events, since the core works on these very blocks.
    std::vector<drm_event_header*> payloads;
    ~event_set()
    {
        for (auto* e : payloads)
            kfree(e);
    }
    // Makes an event and charges it to the file's budget. On success the returned record is the
    // core's to free, through delivery or drm_event_cancel_and_free. When a refusal is expected,
    // the record was not taken over, so it is freed here and null comes back. The payload is kept
    // for the destructor either way.
    drm_pending_evt* reserve(drm_dev* dev, drm_file_priv* file, u32 length, u8 fill, int expect = 0)
    {
        test_event t = new_event(length, fill);
        payloads.push_back(t.header);
        EXPECT_EQ(drm_event_reserve(dev, file, t.pending, t.header), expect) << length;
        if (expect) {
            kfree(t.pending);
            return nullptr;
        }
        return t.pending;
    }
};

// A runtime file on a device node of the minor.
struct node_file {
    // The inode and the file share one zeroed block, so a single kfree drops both once the file is
    // closed.
    zuv_inode inode;
    zuv_file file;
};

// Opens the minor through the same entry point as a device node: the inode's device number says
// which minor is meant. The record is returned even when the open fails, with the error in result.
// The caller then uses plain kfree; after a successful open it must use close_node.
node_file* open_node(drm_minor* minor, int* result, u32 flags = 0)
{
    auto* n = static_cast<node_file*>(kzalloc(sizeof(node_file), ALLOC_KERNEL));
    n->inode.rdev = minor->kdev->devt;
    n->file.inode = &n->inode;
    n->file.flags = flags;
    *result = drm_open_file(&n->inode, &n->file);
    return n;
}

// Valid after a successful open, which is what stores the file's private record here.
drm_file_priv* priv(node_file* n) { return static_cast<drm_file_priv*>(n->file.private_data); }

// For opened files only: it runs the release path before the block that holds the inode and file
// is freed.
void close_node(node_file* n)
{
    EXPECT_EQ(drm_release_file(&n->inode, &n->file), 0);
    kfree(n);
}

}  // namespace

class DrmFile : public DrmCoreTest {
protected:
    // Runs body with a registered device of the test driver; the device
    // goes afterwards.
    void run_dev(std::function<void(drm_dev*)> body)
    {
        run_core([&] {
            drm_dev* dev = new_device();
            ASSERT_NE(dev, nullptr);
            ASSERT_EQ(drm_dev_publish(dev, 0), 0);
            // The device is withdrawn and released right after the body, so each body has to close
            // or destroy its files before it returns.
            body(dev);
            drm_dev_withdraw(dev);
            release_gpu_resources();
        });
    }
};

TEST_F(DrmFile, AFailingOpenHookUndoesTheOpen)
{
    run_dev([&](drm_dev* dev) {
        // The record goes back to the allocator: the next block of its size
        // is the same one.
        open_hook_result = -EIO;
        // Calls the allocation directly first, without a node or a master, so that a leak here can
        // be told from one in the open path.
        drm_file_priv* direct = drm_file_alloc(dev->primary);
        ASSERT_TRUE(IS_ERR(direct));
        EXPECT_EQ(PTR_ERR(direct), -EIO);
        // test_open noted the record's address before it failed. The pointer is now stale and is
        // just compared, not followed. The probe is freed again so that the next open can get the
        // same block.
        void* probe = kmalloc(sizeof(drm_file_priv), ALLOC_KERNEL);
        EXPECT_EQ(probe, last_opened) << "nothing kept the record";
        kfree(probe);

        int result;
        node_file* n = open_node(dev->primary, &result);
        EXPECT_EQ(result, -EIO);
        probe = kmalloc(sizeof(drm_file_priv), ALLOC_KERNEL);
        EXPECT_EQ(probe, last_opened) << "nothing kept the record";
        kfree(probe);
        EXPECT_EQ(dev->open_count, 0);
        EXPECT_EQ(refcount_get_value(&dev->ref), 1u) << "the minor's device reference was dropped";
        EXPECT_FALSE(mutex_is_locked(&drm_core_global_mutex));
        EXPECT_TRUE(list_empty(&dev->filelist));
        EXPECT_EQ(dev->master, nullptr) << "no master outlives a failed open";
        // The open failed, so there is nothing to release and close_node would be wrong here.
        kfree(n);

        open_hook_result = 0;
        n = open_node(dev->primary, &result);
        ASSERT_EQ(result, 0);
        EXPECT_EQ(dev->open_count, 1);
        EXPECT_TRUE(priv(n)->authenticated);
        EXPECT_EQ(n->file.mode & file_mode_unsigned_offset, file_mode_unsigned_offset);
        // The files of a device share the mapping of its anonymous inode, not one of their own
        // node.
        EXPECT_EQ(n->file.mapping, dev->anon_inode->mapping);
        close_node(n);
        EXPECT_EQ(dev->open_count, 0);
        // Three opens ran the hook: the direct one, the failed node and the good one. The two that
        // failed must not reach postclose or lastclose.
        EXPECT_EQ(hook_trace, (std::vector<std::string>{"open", "open", "open", "postclose", "lastclose"}));

        // Refused opens: an exclusive one, and one of a switched-off device.
        n = open_node(dev->primary, &result, file_flag_exclusive);
        EXPECT_EQ(result, -EBUSY);
        kfree(n);
        dev->switch_power_state = DRM_SWITCH_POWER_OFF;
        n = open_node(dev->render, &result);
        EXPECT_EQ(result, -EINVAL);
        kfree(n);
        // Switched on again so that the refusal does not last beyond this check.
        dev->switch_power_state = DRM_SWITCH_POWER_ON;
        EXPECT_EQ(dev->open_count, 0);
    });
}

TEST_F(DrmFile, EventsBeyondTheBudgetAreRefused)
{
    run_dev([&](drm_dev* dev) {
        drm_file_priv* file = drm_file_alloc(dev->primary);
        ASSERT_FALSE(IS_ERR(file));
        event_set events;
        // The three reservations use up the budget exactly: 1024 + 2048 + 1024 = 4096. Even 8 more
        // bytes are then refused.
        drm_pending_evt* first = events.reserve(dev, file, 1024, 1);
        drm_pending_evt* second = events.reserve(dev, file, 2048, 2);
        drm_pending_evt* last = events.reserve(dev, file, 1024, 3);
        EXPECT_EQ(file->event_space, 0);
        events.reserve(dev, file, 8, 4, -ENOMEM);
        EXPECT_EQ(file->event_space, 0) << "a refused reservation changes nothing";

        drm_event_cancel_and_free(dev, first);
        EXPECT_EQ(file->event_space, 1024);
        // Cancelling the first event gave back 1024 bytes, so 1025 is one too many.
        events.reserve(dev, file, 1025, 5, -ENOMEM);
        drm_event_deliver(dev, last);
        EXPECT_EQ(file->event_space, 1024) << "a delivered event keeps its space until read";
        drm_file_destroy(file);  // frees the delivered one; the pending one stays its user's
        // Destroying the file cuts the pending event loose but does not free it. Its owner still
        // has to cancel it, which must work without a file.
        EXPECT_EQ(second->file, nullptr);
        drm_event_cancel_and_free(dev, second);
    });
}

TEST_F(DrmFile, ReadsDeliverWholeEventsInOrder)
{
    run_dev([&](drm_dev* dev) {
        int result;
        // With the nonblocking flag, the read of an empty queue returns -EAGAIN; without it the
        // test would sleep there.
        node_file* n = open_node(dev->render, &result, file_flag_nonblock);
        ASSERT_EQ(result, 0);
        drm_file_priv* file = priv(n);
        u8* user = user_buffer(machine(), 4096);

        EXPECT_EQ(drm_event_read(&n->file, reinterpret_cast<char*>(user), 64, nullptr), -EAGAIN);
        EXPECT_EQ(drm_event_poll(&n->file, nullptr), 0u);

        event_set events;
        for (u8 i = 1; i <= 3; i++)
            drm_event_deliver(dev, events.reserve(dev, file, 32, i));
        EXPECT_EQ(drm_event_poll(&n->file, nullptr), drm_poll_readable);

        // 0xee is none of the fills 1 to 3, so a byte that still reads 0xee was not written by the
        // read.
        std::memset(user, 0xee, 4096);
        EXPECT_EQ(drm_event_read(&n->file, reinterpret_cast<char*>(user), 31, nullptr), 0)
            << "a buffer smaller than the next event takes nothing";
        EXPECT_EQ(user[0], 0xee);
        // Two events take 64 of the 80 bytes and a third would need 96, so the read stops at 64
        // and does not split an event.
        EXPECT_EQ(drm_event_read(&n->file, reinterpret_cast<char*>(user), 80, nullptr), 64) << "room for 2.5 events";
        EXPECT_EQ(user[0], 1);
        EXPECT_EQ(user[31], 1);
        EXPECT_EQ(user[32], 2);
        EXPECT_EQ(user[63], 2);
        EXPECT_EQ(user[64], 0xee) << "nothing of the third event";
        // The two events that were read gave their space back; the third is still charged: 4096 -
        // 32 = 4064.
        EXPECT_EQ(file->event_space, drm_event_budget - 32);

        // A buffer the caller does not own: the event stays queued.
        EXPECT_EQ(drm_event_read(&n->file, reinterpret_cast<char*>(user + 4096 - 16), 32, nullptr), -EFAULT);
        // The refused read started 16 bytes before the end of the user's 4096, so a 32-byte event
        // ran past it. This read finds the same event again, and its space comes back just now.
        EXPECT_EQ(drm_event_read(&n->file, reinterpret_cast<char*>(user), 4096, nullptr), 32);
        EXPECT_EQ(user[0], 3);
        EXPECT_EQ(file->event_space, drm_event_budget);
        close_node(n);
    });
}

TEST_F(DrmFile, ABlockingReadWaitsForDelivery)
{
    run_dev([&](drm_dev* dev) {
        int result;
        // Opened without the nonblocking flag, so a read of the empty queue sleeps.
        node_file* n = open_node(dev->render, &result);
        ASSERT_EQ(result, 0);
        event_set events;
        drm_pending_evt* p = events.reserve(dev, priv(n), 16, 9);
        // The delay lets the read below start first and find the queue empty. The event is
        // reserved beforehand, so the thread does nothing but deliver it.
        spawn(machine(), "vblank", [&] {
            Delay(3);
            drm_event_deliver(dev, p);
        });
        u8* user = user_buffer(machine(), 64);
        EXPECT_EQ(drm_event_read(&n->file, reinterpret_cast<char*>(user), 64, nullptr), 16);
        EXPECT_EQ(user[0], 9);
        close_node(n);
    });
}

TEST_F(DrmFile, AnEventWhoseFileWentIsFreedAndStillSignalsItsFence)
{
    run_dev([&](drm_dev* dev) {
        drm_file_priv* file = drm_file_alloc(dev->primary);
        ASSERT_FALSE(IS_ERR(file));
        event_set events;
        drm_pending_evt* p = events.reserve(dev, file, 16, 1);
        dma_fence_base* fence = test_fence_new(dma_fence_alloc_contexts(1), 1);
        // The event gets a reference of its own and the test keeps the first, so the fence can
        // still be examined after the delivery.
        p->fence = dma_fence_take(fence);
        completion done;
        completion_setup(&done);
        // The completion is on this stack, so the delivery has to happen before the body returns.
        p->done = &done;

        drm_file_destroy(file);
        EXPECT_EQ(p->file, nullptr);
        // With no file to queue on, delivery signals the completion and the fence and frees the
        // record. p must not be touched after this.
        drm_event_deliver(dev, p);
        EXPECT_TRUE(dma_fence_flag_test(fence, fence_flag_signaled));
        EXPECT_TRUE(completion_is_done(&done));
        EXPECT_EQ(refs(fence), 1u) << "the event's fence reference went with it";
        dma_fence_drop(fence);
    });
}

TEST_F(DrmFile, AMagicTokenAuthenticatesOnce)
{
    run_dev([&](drm_dev* dev) {
        int result;
        node_file* master = open_node(dev->primary, &result);
        ASSERT_EQ(result, 0);
        node_file* client = open_node(dev->primary, &result);
        ASSERT_EQ(result, 0);
        // Cleared by hand, so that the flag can come back through the token and nothing else.
        priv(client)->authenticated = 0;

        drm_auth_arg got = {};
        ASSERT_EQ(drm_ioctl_get_magic(dev, &got, priv(client)), 0);
        EXPECT_NE(got.magic, 0u);
        drm_auth_arg again = {};
        ASSERT_EQ(drm_ioctl_get_magic(dev, &again, priv(client)), 0);
        EXPECT_EQ(again.magic, got.magic) << "a file keeps its token";

        // One past the token handed out, a number that no file holds. The refusal must leave the
        // client as it was.
        drm_auth_arg unknown = {got.magic + 1};
        EXPECT_EQ(drm_ioctl_auth_magic(dev, &unknown, priv(master)), -EINVAL);
        EXPECT_FALSE(priv(client)->authenticated);
        EXPECT_EQ(drm_ioctl_auth_magic(dev, &got, priv(master)), 0);
        EXPECT_TRUE(priv(client)->authenticated);
        EXPECT_EQ(drm_ioctl_auth_magic(dev, &got, priv(master)), -EINVAL) << "a token works once";

        // Files made without the open path have no master to ask.
        drm_file_priv* plain = drm_file_alloc(dev->primary);
        // drm_file_alloc leaves the master null. Both calls must notice this and refuse, since
        // tokens are kept by a master.
        EXPECT_EQ(drm_ioctl_get_magic(dev, &got, plain), -EINVAL);
        EXPECT_EQ(drm_ioctl_auth_magic(dev, &got, plain), -EINVAL);
        drm_file_destroy(plain);
        close_node(client);
        close_node(master);
    });
}

// A file that leaves a shared master for one of its own takes its token out
// of the old master's map: once the file is gone, the token names nothing.
TEST_F(DrmFile, ATokenGoesWithTheMasterItCameFrom)
{
    run_dev([&](drm_dev* dev) {
        int result;
        node_file* first = open_node(dev->primary, &result);
        ASSERT_EQ(result, 0);
        node_file* second = open_node(dev->primary, &result);
        ASSERT_EQ(result, 0);
        drm_file_priv* a = priv(first);
        drm_file_priv* b = priv(second);

        drm_auth_arg token = {};
        ASSERT_EQ(drm_ioctl_get_magic(dev, &token, b), 0);
        // The first file created the shared master and gives up its role, so that the second can
        // take over. The second did not create that master, so setting it gives the file a new
        // one.
        ASSERT_EQ(drm_ioctl_drop_master(dev, nullptr, a), 0);
        ASSERT_EQ(drm_ioctl_set_master(dev, nullptr, b), 0);
        drm_auth_arg fresh = {};
        ASSERT_EQ(drm_ioctl_get_magic(dev, &fresh, b), 0);
        EXPECT_NE(fresh.magic, 0u) << "a token from the new master";

        close_node(second);
        // The first file still has the old master and makes it current again. The lookup below
        // therefore searches the very map that the token was issued from.
        ASSERT_EQ(drm_ioctl_set_master(dev, nullptr, a), 0);
        EXPECT_EQ(drm_ioctl_auth_magic(dev, &token, a), -EINVAL) << "the closed file's token";
        close_node(first);
    });
}

TEST_F(DrmFile, OneMasterAtATime)
{
    run_dev([&](drm_dev* dev) {
        int result;
        node_file* first = open_node(dev->primary, &result);
        ASSERT_EQ(result, 0);
        node_file* second = open_node(dev->primary, &result);
        ASSERT_EQ(result, 0);
        drm_file_priv* a = priv(first);
        drm_file_priv* b = priv(second);
        EXPECT_TRUE(drm_file_is_current_master(a)) << "the first opener becomes master";
        EXPECT_FALSE(drm_file_is_current_master(b));
        EXPECT_EQ(b->master, a->master) << "later openers share it";

        // Refused while the device has a master, and a refusal must not leave the mutex locked.
        EXPECT_FALSE(drm_master_take_internal(dev));
        EXPECT_FALSE(mutex_is_locked(&dev->master_mutex));
        EXPECT_EQ(drm_ioctl_set_master(dev, nullptr, b), -EBUSY);
        // Dropping is for the current master: the second file shares the master object, but its
        // own role is not that of master.
        EXPECT_EQ(drm_ioctl_drop_master(dev, nullptr, b), -EINVAL);
        EXPECT_EQ(drm_ioctl_set_master(dev, nullptr, a), 0) << "already master";
        EXPECT_EQ(drm_ioctl_drop_master(dev, nullptr, a), 0);
        EXPECT_EQ(dev->master, nullptr);

        // With no master the internal take succeeds and keeps master_mutex locked until
        // drm_master_release_internal, so the two calls must be paired.
        ASSERT_TRUE(drm_master_take_internal(dev));
        EXPECT_TRUE(mutex_is_locked(&dev->master_mutex));
        drm_master_release_internal(dev);

        EXPECT_EQ(drm_ioctl_set_master(dev, nullptr, b), 0) << "b did not create its master: it gets its own";
        EXPECT_TRUE(drm_file_is_current_master(b));
        EXPECT_NE(b->master, a->master);
        EXPECT_TRUE(b->was_master);
        EXPECT_EQ(drm_ioctl_set_master(dev, nullptr, a), -EBUSY);

        drm_file_priv* plain = drm_file_alloc(dev->primary);
        EXPECT_TRUE(plain->authenticated);
        EXPECT_EQ(plain->master, nullptr);
        EXPECT_EQ(drm_ioctl_drop_master(dev, nullptr, plain), -EINVAL);
        // Being authenticated is not enough: the second file is master now, so the answer is
        // -EBUSY, as it was for the first file.
        EXPECT_EQ(drm_ioctl_set_master(dev, nullptr, plain), -EBUSY);
        drm_file_destroy(plain);

        close_node(second);
        EXPECT_EQ(dev->master, nullptr) << "the master's creator took it along";
        // The first file kept its own master all along, so it can become current again once the
        // place is free.
        EXPECT_EQ(drm_ioctl_set_master(dev, nullptr, a), 0);
        close_node(first);
        EXPECT_EQ(dev->master, nullptr);
        // Both node files are closed by now, and the last close runs lastclose after postclose.
        EXPECT_EQ(hook_trace.back(), "lastclose");
    });
}
