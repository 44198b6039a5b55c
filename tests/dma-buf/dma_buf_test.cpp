// Shared buffers: export checks, the host's answers without a file layer,
// and through a test file layer attachments with kept and pinned mappings,
// the counted kernel mapping, CPU access waiting on the reservation, poll
// slots, the file's requests and the release with the last descriptor.
#include "dma-buf/fence_support.h"

#include "support/test_file_layer.h"
#include "support/user_memory.h"

#include <vantu/device.h>
#include <vantu/dma-buf.h>
#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/scatterlist.h>

#include <cstring>
#include <string>

using namespace vmod;

namespace {

// What the exporter's operations were asked to do.
struct dmabuf_calls {
    // Plain counters that the callbacks below bump, so a test can read how often its exporter was
    // reached. Only moves is fed by the importer's table.
    int attach, detach, pin, unpin, map, unmap, release, vmap, vunmap, mmap, begin, end, moves;
    // Holds the direction of the latest map call, which is how a test sees what was asked for when
    // the map happens inside an attach.
    u32 last_map_dir;
};

// The callbacks get no test context, so they all record here. run_layer clears it, which lets its
// tests expect absolute counts.
dmabuf_calls dmabuf_seen;
// Only the addresses matter: successive maps hand out different entries, so comparing pointers
// tells a reused mapping from a fresh one.
sg_list_table dmabuf_tables[8];
u8 dmabuf_backing[64];

// The comma bumps the counter and then answers 0, so attaching succeeds unless the code under test
// refuses it.
int dmabuf_op_attach(dma_buf_obj*, dma_buf_attach_rec*) { return dmabuf_seen.attach++, 0; }
void dmabuf_op_detach(dma_buf_obj*, dma_buf_attach_rec*) { dmabuf_seen.detach++; }
int dmabuf_op_pin(dma_buf_attach_rec*) { return dmabuf_seen.pin++, 0; }
void dmabuf_op_unpin(dma_buf_attach_rec*) { dmabuf_seen.unpin++; }
sg_list_table* dmabuf_op_map(dma_buf_attach_rec*, u32 dir)
{
    dmabuf_seen.last_map_dir = dir;
    // The old count picks the entry: the first map returns table 0, the second table 1, and the
    // ninth wraps round to table 0 again.
    return &dmabuf_tables[dmabuf_seen.map++ % 8];
}
void dmabuf_op_unmap(dma_buf_attach_rec*, sg_list_table*, u32) { dmabuf_seen.unmap++; }
void dmabuf_op_release(dma_buf_obj*) { dmabuf_seen.release++; }
int dmabuf_op_vmap(dma_buf_obj*, drm_kernel_map* map)
{
    dmabuf_seen.vmap++;
    // Any non-null address will do; it lets the null checks on the buffer's stored mapping tell
    // mapped from unmapped.
    map->vaddr = dmabuf_backing;
    return 0;
}
void dmabuf_op_vunmap(dma_buf_obj*, drm_kernel_map*) { dmabuf_seen.vunmap++; }
int dmabuf_op_mmap(dma_buf_obj*, zuv_vm_area*) { return dmabuf_seen.mmap++, 0; }
int dmabuf_op_begin(dma_buf_obj*, u32) { return dmabuf_seen.begin++, 0; }
// Fails on purpose: a test can then tell that the exporter's own result came back and was not
// replaced by 0.
int dmabuf_op_end(dma_buf_obj*, u32) { return dmabuf_seen.end++, -EIO; }
void dmabuf_op_move(dma_buf_attach_rec*) { dmabuf_seen.moves++; }

// An exporter whose mappings are kept by the attachment. It leaves out pin and unpin, because
// export refuses a kept mapping together with pin, and has no CPU access hooks, so only the
// reservation decides how long such access waits.
constexpr dma_buf_funcs dmabuf_kept_ops = {
    1, dmabuf_op_attach, dmabuf_op_detach, nullptr, nullptr, dmabuf_op_map, dmabuf_op_unmap, dmabuf_op_release,
    nullptr, nullptr, dmabuf_op_mmap, dmabuf_op_vmap, dmabuf_op_vunmap,
};
// An exporter with pin and unpin, which export accepts only as a pair. It has no attach, detach,
// mmap or vmap, so it also serves the test of a missing kernel mapping operation.
constexpr dma_buf_funcs dmabuf_dynamic_ops = {
    0, nullptr, nullptr, dmabuf_op_pin, dmabuf_op_unpin, dmabuf_op_map, dmabuf_op_unmap, dmabuf_op_release,
    dmabuf_op_begin, dmabuf_op_end, nullptr, nullptr, nullptr,
};
// The move notice is what makes this table acceptable; an importer table without one is refused
// when attaching.
constexpr dma_buf_importer_funcs dmabuf_importer = {0, dmabuf_op_move};

// Builds a descriptor that passes the export checks, so each test spoils or replaces just what it
// is about. A null reservation leaves the buffer without one from the caller.
dma_buf_export_desc dmabuf_desc(const dma_buf_funcs* ops, dma_resv_obj* resv = nullptr)
{
    // Export demands a non-null private pointer. Being static, the token keeps its address valid
    // after this function returns.
    static int owner_token;
    // The size is four pages, 16384 bytes. The flags hold one bit, 0x80000, that must not reach
    // the file: 0x80802 becomes 0x802.
    return {"test", nullptr, ops, 4 * 4096, 0x80802, resv, &owner_token};
}

zuv_device dmabuf_importing_device;

}  // namespace

// Tests of the plain host answers call run_rt directly and so see no file layer; tests that need
// working buffers go through run_layer.
class SharedBuffers : public FenceTest {
protected:
    // The runtime, the test file layer and the buffer-sharing start-up.
    void run_layer(std::function<void()> body)
    {
        dmabuf_seen = {};
        run_rt([&] {
            // The file layer has to be in place first, since the start-up on the next line answers
            // -ENOSYS without one.
            test_file_layer_install();
            // A failed assertion returns from this lambda, so the body does not run on a layer
            // that did not start.
            ASSERT_EQ(dma_buf_subsystem_init(), 0);
            body();
        });
    }
};

TEST_F(SharedBuffers, WithoutAFileLayerTheHostAnswersNotProvided)
{
    run_rt([&] {
        EXPECT_EQ(dma_buf_subsystem_init(), -ENOSYS);
        // The descriptor is a valid one, so the error below comes from the absent file layer and
        // not from the argument checks, which would answer -EINVAL.
        dma_buf_export_desc d = dmabuf_desc(&dmabuf_kept_ops);
        EXPECT_EQ(PTR_ERR(dma_buf_export_new(&d)), -ENOSYS) << "after the checks pass";
        EXPECT_EQ(PTR_ERR(dma_buf_from_fd(3)), -EBADF);
        EXPECT_EQ(dma_buf_install_fd(nullptr, 0), -EINVAL);
        // No buffer ever came into being, so the exporter has nothing to release.
        EXPECT_EQ(dmabuf_seen.release, 0);
    });
}

TEST_F(SharedBuffers, ExportRefusesIncompleteTables)
{
    run_rt([&] {
        // Each table is a copy of an accepted one with a single field changed, so a refusal can
        // only be due to that field.
        dma_buf_funcs pin_only = dmabuf_dynamic_ops;
        pin_only.unpin = nullptr;
        dma_buf_funcs unpin_only = dmabuf_dynamic_ops;
        unpin_only.pin = nullptr;
        dma_buf_funcs kept_and_pin = dmabuf_dynamic_ops;
        // The pin pair is complete here; what is refused is asking for a kept mapping at the same
        // time.
        kept_and_pin.cache_sgt_mapping = 1;
        dma_buf_funcs no_map = dmabuf_kept_ops;
        no_map.map_dma_buf = nullptr;
        dma_buf_funcs no_unmap = dmabuf_kept_ops;
        no_unmap.unmap_dma_buf = nullptr;
        dma_buf_funcs no_release = dmabuf_kept_ops;
        no_release.release = nullptr;
        struct {
            const char* what;
            const dma_buf_funcs* ops;
            // False makes the loop clear the private pointer, which tests the descriptor with an
            // otherwise good table.
            bool priv;
        } const cases[] = {
            {"no table", nullptr, true},          {"no private pointer", &dmabuf_kept_ops, false},
            {"pin without unpin", &pin_only, true}, {"unpin without pin", &unpin_only, true},
            {"kept mapping with pin", &kept_and_pin, true}, {"no map", &no_map, true},
            {"no unmap", &no_unmap, true},        {"no release", &no_release, true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            dma_buf_export_desc d = dmabuf_desc(c.ops);
            if (!c.priv)
                d.priv = nullptr;
            // No file layer is installed in this test, so -EINVAL instead of -ENOSYS also shows
            // that the checks run before a file is asked for.
            EXPECT_EQ(PTR_ERR(dma_buf_export_new(&d)), -EINVAL);
        }
        // Looked at once after the loop: it proves that a warning was given, not that each case
        // gave one.
        EXPECT_TRUE(warned("dma-buf"));
    });
}

TEST_F(SharedBuffers, DescriptorsThroughTheFileLayer)
{
    run_layer([&] {
        dma_buf_export_desc d = dmabuf_desc(&dmabuf_kept_ops);
        dma_buf_obj* buf = dma_buf_export_new(&d);
        ASSERT_FALSE(IS_ERR(buf));
        EXPECT_EQ(buf->file->flags, 0x802u) << "only the access mode and non-blocking bits";
        // Seeking to the end is how a user learns the size, here 16384.
        EXPECT_EQ(dma_buf_file_llseek(buf->file, 0, 2), 4 * 4096);

        // A host without descriptors refuses the install.
        zuv_files = &zuv_file_layer_none;
        // A failed install leaves the caller's reference alone, which is why buf can be installed
        // again below.
        EXPECT_EQ(dma_buf_install_fd(buf, 0), -EMFILE);
        // The working layer must be back before the next install, or that would fail in the same
        // way.
        zuv_files = &test_file_layer;

        // From here the descriptor owns the reference that export gave. The test does not drop buf
        // itself; closing fd does that.
        int fd = dma_buf_install_fd(buf, 0);
        ASSERT_GE(fd, 0);
        dma_buf_obj* found = dma_buf_from_fd(fd);
        EXPECT_EQ(found, buf);
        // The lookup took a reference of its own. If it were kept, closing fd would not release
        // the buffer and the count below would stay 0.
        dma_buf_drop(found);

        // A descriptor of another kind of file.
        static const zuv_file_ops other_ops = {};
        // This file differs from a buffer's file in its operations table, so a valid descriptor
        // still gets -EINVAL.
        zuv_file* other = test_layer_file_create(nullptr, "other", &other_ops, nullptr, 0);
        int other_fd = test_layer_fd_reserve(0);
        test_layer_fd_install(static_cast<u32>(other_fd), other);
        EXPECT_EQ(PTR_ERR(dma_buf_from_fd(other_fd)), -EINVAL);
        test_fd_close(other_fd);

        // The last descriptor releases the buffer.
        EXPECT_EQ(dmabuf_seen.release, 0);
        test_fd_close(fd);
        EXPECT_EQ(dmabuf_seen.release, 1);
        // Both files, the buffer's and the foreign one, must be gone; a leaked reference on either
        // would make the counts differ.
        EXPECT_EQ(test_files.released, test_files.created);
    });
}

TEST_F(SharedBuffers, AKeptMappingServesItsDirectionAndGoesAtDetach)
{
    run_layer([&] {
        dma_buf_export_desc d = dmabuf_desc(&dmabuf_kept_ops);
        dma_buf_obj* buf = dma_buf_export_new(&d);
        ASSERT_FALSE(IS_ERR(buf));

        dma_buf_attach_rec* a = dma_buf_attachment_add(buf, &dmabuf_importing_device);
        ASSERT_FALSE(IS_ERR(a));
        EXPECT_EQ(dmabuf_seen.attach, 1);
        // This first map reaches the exporter and the attachment keeps the result, so the same
        // request below gets the same table.
        sg_list_table* t = dma_buf_attachment_map(a, DMA_BUF_DIR_TO_DEVICE);
        EXPECT_EQ(dma_buf_attachment_map(a, DMA_BUF_DIR_TO_DEVICE), t);
        // A mapping kept for one direction cannot serve the opposite one. It is refused without
        // asking the exporter, so the map count stays at 1.
        EXPECT_EQ(PTR_ERR(dma_buf_attachment_map(a, DMA_BUF_DIR_FROM_DEVICE)), -EBUSY);
        EXPECT_EQ(dmabuf_seen.map, 1);
        dma_buf_attachment_unmap(a, t, DMA_BUF_DIR_TO_DEVICE);
        EXPECT_EQ(dmabuf_seen.unmap, 0) << "the kept mapping stays";

        // A kept mapping made both ways serves any direction.
        dma_buf_attach_rec* b = dma_buf_attachment_add(buf, &dmabuf_importing_device);
        // The second attachment keeps a mapping of its own, so the exporter is asked again even
        // though the buffer is the same.
        sg_list_table* both = dma_buf_attachment_map(b, DMA_BUF_DIR_BIDIRECTIONAL);
        EXPECT_EQ(dma_buf_attachment_map(b, DMA_BUF_DIR_FROM_DEVICE), both);

        // Removal does the unmapping that was put off earlier: two attachments with one kept
        // mapping each give two unmaps and two detaches.
        dma_buf_attachment_remove(buf, a);
        dma_buf_attachment_remove(buf, b);
        EXPECT_EQ(dmabuf_seen.unmap, 2);
        EXPECT_EQ(dmabuf_seen.detach, 2);
        // No descriptor was installed, so this is the last reference and the exporter's release
        // runs here.
        dma_buf_drop(buf);
        EXPECT_EQ(dmabuf_seen.release, 1);
    });
}

TEST_F(SharedBuffers, AStaticImporterOfADynamicExporterIsMappedAtAttach)
{
    run_layer([&] {
        dma_buf_export_desc d = dmabuf_desc(&dmabuf_dynamic_ops);
        dma_buf_obj* buf = dma_buf_export_new(&d);
        ASSERT_FALSE(IS_ERR(buf));

        // A static importer cannot follow moves, so attaching pins the buffer and maps it straight
        // away, in both directions, as the direction of later requests is not yet known.
        dma_buf_attach_rec* a = dma_buf_attachment_add(buf, &dmabuf_importing_device);
        ASSERT_FALSE(IS_ERR(a));
        EXPECT_EQ(dmabuf_seen.pin, 1);
        EXPECT_EQ(dmabuf_seen.map, 1);
        EXPECT_EQ(dmabuf_seen.last_map_dir, DMA_BUF_DIR_BIDIRECTIONAL);
        sg_list_table* t = a->sgt;
        EXPECT_EQ(dma_buf_attachment_map(a, DMA_BUF_DIR_TO_DEVICE), t) << "no second map";
        EXPECT_FALSE(board_has("WARNING")) << "a static importer's pin is not a misuse";

        // A dynamic importer maps on demand and hears of moves.
        dma_buf_attach_rec* dyn = dma_buf_attachment_add_dynamic(buf, &dmabuf_importing_device, &dmabuf_importer, nullptr);
        ASSERT_FALSE(IS_ERR(dyn));
        // Still the one map made for the static attachment: attaching a dynamic importer maps
        // nothing.
        EXPECT_EQ(dmabuf_seen.map, 1);
        sg_list_table* t2 = dma_buf_attachment_map(dyn, DMA_BUF_DIR_TO_DEVICE);
        // The on-demand map pinned as well, on top of the pin held for the static attachment; the
        // unmap below gives that pin back.
        EXPECT_EQ(dmabuf_seen.pin, 2);
        dma_buf_attachment_unmap(dyn, t2, DMA_BUF_DIR_TO_DEVICE);
        EXPECT_EQ(dmabuf_seen.unpin, 1);
        // The move notice is sent with the buffer's reservation locked, so the lock is taken
        // without a context just around the call.
        ASSERT_EQ(ww_mutex_acquire(&buf->resv->lock, nullptr), 0);
        dma_buf_notify_move(buf);
        ww_mutex_release(&buf->resv->lock);
        EXPECT_EQ(dmabuf_seen.moves, 1) << "only the dynamic attachment";

        const dma_buf_importer_funcs no_notify = {0, nullptr};
        EXPECT_EQ(PTR_ERR(dma_buf_attachment_add_dynamic(buf, &dmabuf_importing_device, &no_notify, nullptr)), -EINVAL);

        // The dynamic attachment has nothing mapped any more, so its removal adds nothing. The
        // totals of 2 come from its earlier unmap and from removing the static attachment, which
        // unmaps and unpins once.
        dma_buf_attachment_remove(buf, dyn);
        dma_buf_attachment_remove(buf, a);
        EXPECT_EQ(dmabuf_seen.unmap, 2);
        EXPECT_EQ(dmabuf_seen.unpin, 2);

        // CPU access: the exporter's end result passes through.
        EXPECT_EQ(dma_buf_start_cpu_access(buf, DMA_BUF_DIR_FROM_DEVICE), 0);
        EXPECT_EQ(dma_buf_end_cpu_access(buf, DMA_BUF_DIR_FROM_DEVICE), -EIO);
        dma_buf_drop(buf);
    });
}

TEST_F(SharedBuffers, TheKernelMappingIsSharedAndCounted)
{
    run_layer([&] {
        dma_buf_export_desc d = dmabuf_desc(&dmabuf_kept_ops);
        dma_buf_obj* buf = dma_buf_export_new(&d);
        drm_kernel_map m1, m2;
        ASSERT_EQ(dma_buf_kernel_map(buf, &m1), 0);
        // The second request only raises the count and copies the stored address, so the
        // exporter's vmap ran once for both users.
        ASSERT_EQ(dma_buf_kernel_map(buf, &m2), 0);
        EXPECT_EQ(dmabuf_seen.vmap, 1);
        EXPECT_TRUE(dma_buf_vaddr_equal(&m1, &m2));
        // The count goes from 2 to 1, so the exporter is not called and the stored address must
        // stay for the other user.
        dma_buf_kernel_unmap(buf, &m1);
        EXPECT_EQ(dmabuf_seen.vunmap, 0);
        EXPECT_FALSE(dma_buf_vaddr_is_null(&buf->vmap_ptr));
        // The count reaches 0: now the exporter unmaps, and the stored address is cleared so that
        // a later request maps afresh.
        dma_buf_kernel_unmap(buf, &m2);
        EXPECT_EQ(dmabuf_seen.vunmap, 1);
        EXPECT_TRUE(dma_buf_vaddr_is_null(&buf->vmap_ptr));

        dma_buf_export_desc dd = dmabuf_desc(&dmabuf_dynamic_ops);
        dma_buf_obj* no_vmap = dma_buf_export_new(&dd);
        // Set to a non-null address beforehand; otherwise the check that a failed request clears
        // the caller's map would prove nothing.
        m1.vaddr = dmabuf_backing;
        EXPECT_EQ(dma_buf_kernel_map(no_vmap, &m1), -EINVAL);
        EXPECT_TRUE(dma_buf_vaddr_is_null(&m1)) << "cleared first";
        dma_buf_drop(no_vmap);
        dma_buf_drop(buf);
    });
}

TEST_F(SharedBuffers, CpuAccessWaitsForTheFencesItConflictsWith)
{
    run_layer([&] {
        // Lives outside the buffer and is passed to it, so the test can place fences first. The
        // buffer is dropped before this is torn down.
        dma_resv_obj resv;
        dma_resv_setup(&resv);
        // The writer has signalled and the reader is pending, so a wait on the writer returns at
        // once and only a wait on the readers takes time.
        dma_fence_base* writer = test_fence_signaled(1, 1);
        dma_fence_base* reader = test_fence_new(2, 1);
        ASSERT_EQ(ww_mutex_acquire(&resv.lock, nullptr), 0);
        dma_resv_set_exclusive(&resv, writer);
        // A shared fence needs its slot reserved beforehand, under the same lock hold as the add.
        ASSERT_EQ(dma_resv_reserve_shared_slots(&resv, 1), 0);
        dma_resv_add_shared(&resv, reader);
        ww_mutex_release(&resv.lock);

        dma_buf_export_desc d = dmabuf_desc(&dmabuf_kept_ops, &resv);
        dma_buf_obj* buf = dma_buf_export_new(&d);
        ASSERT_FALSE(IS_ERR(buf));
        u32 start = ticks_now();
        EXPECT_EQ(dma_buf_start_cpu_access(buf, DMA_BUF_DIR_FROM_DEVICE), 0);
        EXPECT_EQ(ticks_now(), start) << "a CPU read waits only for the writer";

        bool done = false;
        // The main thread blocks in the access below, so another one has to signal the reader, 25
        // ticks later.
        spawn(machine(), "reader-done", [&] {
            Delay(25);
            dma_fence_mark_signaled(reader);
            done = true;
        });
        EXPECT_EQ(dma_buf_start_cpu_access(buf, DMA_BUF_DIR_TO_DEVICE), 0);
        EXPECT_GE(ticks_now() - start, 25u) << "a CPU write waits for the readers too";
        // The spawned thread uses these locals by reference, so the test waits until it has set
        // done before going on to tear them down.
        wait_until(done);
        // This exporter has no end operation, and the answer is then 0.
        EXPECT_EQ(dma_buf_end_cpu_access(buf, DMA_BUF_DIR_TO_DEVICE), 0);

        dma_buf_drop(buf);
        dma_resv_teardown(&resv);
        dma_fence_drop(writer);
        dma_fence_drop(reader);
    });
}

TEST_F(SharedBuffers, PollArmsASlotOnAPendingFenceAndItsSignalWakes)
{
    run_layer([&] {
        dma_resv_obj resv;
        dma_resv_setup(&resv);
        dma_fence_base* reader = test_fence_new(2, 1);
        ASSERT_EQ(ww_mutex_acquire(&resv.lock, nullptr), 0);
        ASSERT_EQ(dma_resv_reserve_shared_slots(&resv, 1), 0);
        dma_resv_add_shared(&resv, reader);
        ww_mutex_release(&resv.lock);
        dma_buf_export_desc d = dmabuf_desc(&dmabuf_kept_ops, &resv);
        dma_buf_obj* buf = dma_buf_export_new(&d);
        ASSERT_FALSE(IS_ERR(buf));

        // The queue callback is a lambda turned into a plain function pointer, which cannot
        // capture, so its counter is static and reset by hand.
        static int queued;
        queued = 0;
        zuv_poll_table out = {[](zuv_file*, waitq_head*, zuv_poll_table*) { queued++; }, DMA_BUF_POLLOUT};
        // Has no queue function, so polling with it adds nothing to queued.
        zuv_poll_table in = {nullptr, DMA_BUF_POLLIN};
        // The only pending fence is a shared one. It blocks writing but not reading, so the answer
        // is immediate and no slot is armed.
        EXPECT_EQ(dma_buf_file_poll(buf->file, &in), DMA_BUF_POLLIN) << "no writer stands in the way";
        EXPECT_EQ(buf->cb_in.active, 0u);
        EXPECT_EQ(dma_buf_file_poll(buf->file, &out), 0u);
        EXPECT_EQ(buf->cb_out.active, DMA_BUF_POLLOUT);
        // One reference from the export and one for the slot; without the second, the file could
        // go away while the fence callback still points into the buffer.
        EXPECT_EQ(buf->file->count, 2) << "the armed slot holds the file";
        // The slot is in use, so this poll neither arms it again nor takes another file reference,
        // yet it still queues the caller: two polls, queued is 2.
        EXPECT_EQ(dma_buf_file_poll(buf->file, &out), 0u) << "armed already";
        EXPECT_EQ(buf->file->count, 2);
        EXPECT_EQ(queued, 2);

        // Signalling runs the slot's callback, which clears the slot and gives the file reference
        // back, taking the count from 2 to 1.
        dma_fence_mark_signaled(reader);
        EXPECT_EQ(buf->cb_out.active, 0u);
        EXPECT_EQ(buf->file->count, 1);
        EXPECT_EQ(dma_buf_file_poll(buf->file, &out), DMA_BUF_POLLOUT);
        // Without a poll table both directions are examined, and with nothing pending both are
        // reported ready.
        EXPECT_EQ(dma_buf_file_poll(buf->file, nullptr), DMA_BUF_POLLIN | DMA_BUF_POLLOUT);

        dma_buf_drop(buf);
        dma_resv_teardown(&resv);
        dma_fence_drop(reader);
    });
}

TEST_F(SharedBuffers, FileRequests)
{
    run_layer([&] {
        dma_buf_export_desc d = dmabuf_desc(&dmabuf_dynamic_ops);
        dma_buf_obj* buf = dma_buf_export_new(&d);
        ASSERT_FALSE(IS_ERR(buf));
        zuv_file* f = buf->file;

        // Synchronise: read, write or both, begin or end.
        auto* flags = reinterpret_cast<u64*>(user_buffer(machine(), 8));
        struct {
            u64 flags;
            int result;
            // Calls expected of the exporter. A refused request must reach neither hook, while the
            // end case passes the exporter's -EIO out to the user.
            int begins, ends;
        } const sync_cases[] = {
            {DMA_BUF_SYNC_READ, 0, 1, 0},
            {DMA_BUF_SYNC_READ | DMA_BUF_SYNC_WRITE | DMA_BUF_SYNC_END, -EIO, 0, 1},
            {DMA_BUF_SYNC_END, -EINVAL, 0, 0},
            {0x8, -EINVAL, 0, 0},
            {0, -EINVAL, 0, 0},
        };
        for (const auto& c : sync_cases) {
            SCOPED_TRACE(c.flags);
            // Cleared for each row, so the expected counts belong to that row alone.
            dmabuf_seen.begin = dmabuf_seen.end = 0;
            *flags = c.flags;
            EXPECT_EQ(dma_buf_file_ioctl(f, DMA_BUF_IOCTL_SYNC, reinterpret_cast<uptr>(flags)), c.result);
            EXPECT_EQ(dmabuf_seen.begin, c.begins);
            EXPECT_EQ(dmabuf_seen.end, c.ends);
        }
        // A kernel address is not readable as user memory, so copying the flags fails before
        // anything is synchronised.
        EXPECT_EQ(dma_buf_file_ioctl(f, DMA_BUF_IOCTL_SYNC, reinterpret_cast<uptr>(host_ptr(host_kernel_base))),
                  -EFAULT);

        // Naming: at most 32 bytes with the terminator, never while attached.
        char* name = reinterpret_cast<char*>(user_buffer(machine(), 64));
        std::strcpy(name, "scanout");
        EXPECT_EQ(dma_buf_file_ioctl(f, DMA_BUF_SET_NAME_B, reinterpret_cast<uptr>(name)), 0);
        char path[64];
        EXPECT_STREQ(dma_buf_dentry_name("dmabuf", buf, path, sizeof path), "/dmabuf:scanout");
        // Forty characters and a terminator exceed the limit of 32 bytes, and the refusal must
        // leave the old name in place.
        std::memset(name, 'x', 40);
        name[40] = '\0';
        EXPECT_EQ(dma_buf_file_ioctl(f, DMA_BUF_SET_NAME_A, reinterpret_cast<uptr>(name)), -EINVAL);
        EXPECT_STREQ(buf->name, "scanout");
        // Cutting the string here leaves 31 characters plus the terminator, exactly the 32 bytes
        // allowed.
        name[31] = '\0';
        EXPECT_EQ(dma_buf_file_ioctl(f, DMA_BUF_SET_NAME_A, reinterpret_cast<uptr>(name)), 0);
        EXPECT_EQ(std::string(buf->name), std::string(31, 'x'));
        EXPECT_EQ(dma_buf_file_ioctl(f, DMA_BUF_SET_NAME_A, reinterpret_cast<uptr>(host_ptr(host_kernel_base))), -EFAULT);
        dma_buf_attach_rec* a = dma_buf_attachment_add_dynamic(buf, &dmabuf_importing_device, &dmabuf_importer, nullptr);
        // The same name was accepted a moment ago, so the attachment alone causes the refusal.
        EXPECT_EQ(dma_buf_file_ioctl(f, DMA_BUF_SET_NAME_B, reinterpret_cast<uptr>(name)), -EBUSY);
        dma_buf_attachment_remove(buf, a);
        EXPECT_EQ(dma_buf_file_ioctl(f, 0x6202, 0), -ENOTTY);

        // Seeking: offset 0 from the start or the end only.
        struct {
            s64 offset;
            int whence;
            s64 result;
        } const seeks[] = {{0, 0, 0}, {0, 2, 4 * 4096}, {0, 1, -EINVAL}, {1, 0, -EINVAL}, {-1, 2, -EINVAL}};
        for (const auto& s : seeks)
            EXPECT_EQ(dma_buf_file_llseek(f, s.offset, s.whence), s.result) << s.offset << " " << s.whence;
        dma_buf_drop(buf);
    });
}

TEST_F(SharedBuffers, UserMappingsStayInsideTheBuffer)
{
    run_layer([&] {
        dma_buf_export_desc d = dmabuf_desc(&dmabuf_kept_ops);
        dma_buf_obj* buf = dma_buf_export_new(&d);
        ASSERT_FALSE(IS_ERR(buf));
        struct {
            u32 pages;
            u32 pgoff;
            // The buffer has pages 0 to 3. One page at 3 still fits; two at 3 would end at 5. With
            // offset 0xffffffff and two pages the 32-bit sum wraps to 1, which would look inside,
            // so the wrap has its own error.
            int result;
        } const cases[] = {
            {4, 0, 0}, {1, 3, 0}, {2, 3, -EINVAL}, {1, 4, -EINVAL}, {2, 0xffffffffu, -EOVERFLOW},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.pgoff);
            // The area's length gives the page count: for 2 pages it runs from 0x10000 to 0x12000.
            zuv_vm_area vma = {0x10000, 0x10000 + c.pages * 4096, 0, 0, nullptr, nullptr, nullptr};
            EXPECT_EQ(dma_buf_map_user(buf, &vma, c.pgoff), c.result);
            if (!c.result) {
                EXPECT_EQ(vma.file, buf->file);
                EXPECT_EQ(vma.pgoff, c.pgoff);
            }
            // The file's mmap path takes the offset from the area itself, so it is set here for
            // refused cases as well.
            vma.pgoff = c.pgoff;
            // This path answers -EINVAL for the wrapping offset too, where the direct call says
            // -EOVERFLOW.
            EXPECT_EQ(dma_buf_file_mmap(buf->file, &vma), c.result ? -EINVAL : 0);
        }
        // Two accepted rows, each mapped through both paths, make four calls; refused rows do not
        // reach the exporter.
        EXPECT_EQ(dmabuf_seen.mmap, 4);
        dma_buf_drop(buf);
    });
}

TEST_F(SharedBuffers, DirectPinAndUnpinGoToTheExporterAndWarnOnAStaticAttachment)
{
    run_layer([&] {
        dma_buf_export_desc d = dmabuf_desc(&dmabuf_dynamic_ops);
        dma_buf_obj* buf = dma_buf_export_new(&d);
        ASSERT_FALSE(IS_ERR(buf));
        dma_buf_attach_rec* dyn = dma_buf_attachment_add_dynamic(buf, &dmabuf_importing_device, &dmabuf_importer, nullptr);
        ASSERT_FALSE(IS_ERR(dyn));
        EXPECT_EQ(dmabuf_seen.pin, 0);

        EXPECT_EQ(dma_buf_attachment_pin(dyn), 0);
        EXPECT_EQ(dmabuf_seen.pin, 1);
        dma_buf_attachment_unpin(dyn);
        EXPECT_EQ(dmabuf_seen.unpin, 1);
        EXPECT_FALSE(warned("")) << "a dynamic attachment pins freely";

        // A static attachment is a misuse: warned, and still passed on.
        dma_buf_attach_rec* fixed = dma_buf_attachment_add(buf, &dmabuf_importing_device);
        ASSERT_FALSE(IS_ERR(fixed));
        // Attaching the static importer has already pinned once, so the count is read again here
        // and the direct pin is measured against it.
        int pins = dmabuf_seen.pin;
        EXPECT_EQ(dma_buf_attachment_pin(fixed), 0);
        EXPECT_EQ(dmabuf_seen.pin, pins + 1);
        EXPECT_TRUE(warned("dma-buf:")) << board();
        // Balances only the direct pin; the pin taken at attach is left for the removal below.
        dma_buf_attachment_unpin(fixed);
        dma_buf_attachment_remove(buf, fixed);
        dma_buf_attachment_remove(buf, dyn);
        dma_buf_drop(buf);

        // An exporter without pin: pinning answers 0 and calls nothing.
        dma_buf_export_desc kd = dmabuf_desc(&dmabuf_kept_ops);
        dma_buf_obj* kept = dma_buf_export_new(&kd);
        ASSERT_FALSE(IS_ERR(kept));
        dma_buf_attach_rec* kdyn = dma_buf_attachment_add_dynamic(kept, &dmabuf_importing_device, &dmabuf_importer, nullptr);
        ASSERT_FALSE(IS_ERR(kdyn));
        pins = dmabuf_seen.pin;
        EXPECT_EQ(dma_buf_attachment_pin(kdyn), 0);
        dma_buf_attachment_unpin(kdyn);
        EXPECT_EQ(dmabuf_seen.pin, pins);
        dma_buf_attachment_remove(kept, kdyn);
        dma_buf_drop(kept);
    });
}

namespace {

// The inner table of a forwarding fence, recording what reaches it.
struct dmabuf_inner_seen {
    int enable, wait, release;
    int buffer_releases_at_release;  // the exporter's releases seen by the inner release
    // The answer the inner signalled check gives, set by the test to show that polling the outer
    // fence asks the inner table.
    bool done;
};
dmabuf_inner_seen dmabuf_inner;

const char* dmabuf_inner_driver(dma_fence_base*) { return "inner-driver"; }
const char* dmabuf_inner_timeline(dma_fence_base*) { return "inner-timeline"; }
bool dmabuf_inner_enable(dma_fence_base*) { return dmabuf_inner.enable++, true; }
bool dmabuf_inner_signaled(dma_fence_base*) { return dmabuf_inner.done; }
s32 dmabuf_inner_wait(dma_fence_base*, bool, s32 timeout)
{
    dmabuf_inner.wait++;
    // One less than was passed in, so a wait of 10 returns 9 and can be told from a timeout, 0, or
    // an untouched 10.
    return timeout - 1;
}
void dmabuf_inner_release(dma_fence_base* f)
{
    dmabuf_inner.release++;
    // Taken at this very moment because the final totals alone would not show which release came
    // first.
    dmabuf_inner.buffer_releases_at_release = dmabuf_seen.release;
    // Freeing is left to the inner release when there is one, so it has to be done here.
    dma_fence_free_deferred(f);
}

const dma_fence_funcs dmabuf_inner_ops = {
    false, dmabuf_inner_driver, dmabuf_inner_timeline, dmabuf_inner_enable, dmabuf_inner_signaled,
    dmabuf_inner_wait, dmabuf_inner_release, nullptr, nullptr,
};

// Shared by the forwarding fences made below; being static, it outlives them, including one whose
// free is deferred.
spinlock dmabuf_forward_lock;

// Returns a fence with one reference, in a context of its own. The caller's reference to buf
// passes to the fence, so the caller must not drop it; both inner and buf may be null.
dma_fence_forwarding* dmabuf_forwarding_new(const dma_fence_funcs* inner, dma_buf_obj* buf)
{
    auto* f = static_cast<dma_fence_forwarding*>(kzalloc(sizeof(dma_fence_forwarding), ALLOC_KERNEL));
    dma_fence_setup(&f->base, &dma_fence_forwarding_funcs, &dmabuf_forward_lock, dma_fence_alloc_contexts(1), 1);
    f->inner = inner;
    f->buf = buf;
    return f;
}

}  // namespace

TEST_F(SharedBuffers, AForwardingFenceUsesItsInnerTableAndDropsItsBufferFirst)
{
    run_layer([&] {
        dmabuf_inner = {};
        dma_buf_export_desc d = dmabuf_desc(&dmabuf_kept_ops);
        dma_buf_obj* buf = dma_buf_export_new(&d);
        ASSERT_FALSE(IS_ERR(buf));

        // The fence holds the buffer's only reference.
        dma_fence_forwarding* f = dmabuf_forwarding_new(&dmabuf_inner_ops, buf);
        dma_fence_base* fence = &f->base;
        EXPECT_STREQ(fence->ops->get_driver_name(fence), "inner-driver");
        EXPECT_STREQ(fence->ops->get_timeline_name(fence), "inner-timeline");
        EXPECT_FALSE(dma_fence_test_signaled(fence));
        EXPECT_EQ(dma_fence_wait_jiffies(fence, false, 10), 9) << "the inner wait answers";
        EXPECT_EQ(dmabuf_inner.wait, 1);
        dmabuf_inner.done = true;
        EXPECT_TRUE(dma_fence_test_signaled(fence));

        // The last reference: the wrapper drops the buffer, which is released, and then calls the
        // inner release, which sees a count of 1.
        dma_fence_drop(fence);
        EXPECT_EQ(dmabuf_inner.release, 1);
        EXPECT_EQ(dmabuf_inner.buffer_releases_at_release, 1) << "the buffer goes before the inner release";
        EXPECT_EQ(dmabuf_seen.release, 1);

        // No inner operations: empty names, never signalled by polling, the
        // default wait, and a free after a grace period.
        dma_fence_forwarding* bare = dmabuf_forwarding_new(nullptr, nullptr);
        fence = &bare->base;
        EXPECT_STREQ(fence->ops->get_driver_name(fence), "");
        EXPECT_STREQ(fence->ops->get_timeline_name(fence), "");
        EXPECT_FALSE(dma_fence_test_signaled(fence));
        EXPECT_EQ(dma_fence_wait_jiffies(fence, false, 2), 0) << "times out";
        dma_fence_mark_signaled(fence);
        // A wait on a signalled fence gives back the whole timeout, in contrast to the 0 above.
        EXPECT_EQ(dma_fence_wait_jiffies(fence, false, 2), 2);
        dma_fence_drop(fence);
        // The free waits for a grace period, so it is let run before the test ends.
        rcu_wait_for_callbacks();
        // Still 1 from the first fence: the bare one did not reach the inner table.
        EXPECT_EQ(dmabuf_inner.release, 1);
    });
}
