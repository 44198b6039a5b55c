// GEM objects: handles, global names, mmap offsets with their file grants,
// dumb buffers and the object dump.
#include "drm_core_support.h"

#include "support/class_drain.h"
#include "support/user_memory.h"

#include <drm/drm_dumb_buffers.h>
#include <drm/drm_gem.h>
#include <drm/drm_vma_manager.h>
#include <vantu/cpu.h>
#include <vantu/kthread.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/slab.h>

#include <algorithm>
#include <vector>

using namespace vmod;

namespace {

// An object whose free hook counts.
struct test_object {
    drm_gem_obj base;
    // Points at the test's own counter. test_free writes through it when the last reference goes,
    // so the counter has to live until then.
    int* frees;
};

// Runs once the last reference is dropped. The base is released before the kfree because it is
// embedded in the block being freed.
void test_free(drm_gem_obj* obj)
{
    auto* t = container_of(obj, &test_object::base);
    ++*t->frees;
    drm_gem_object_base_release(obj);
    kfree(t);
}

constexpr drm_gem_obj_funcs test_funcs = {.free = test_free};

// The object starts with one reference, owned by the caller, who drops it with
// drm_gem_object_unref. Tests often do that right after making a handle, so that the handle alone
// keeps the object.
drm_gem_obj* new_object(drm_dev* dev, u32 size, int* frees)
{
    auto* t = static_cast<test_object*>(kzalloc(sizeof(test_object), ALLOC_KERNEL));
    t->frees = frees;
    t->base.funcs = &test_funcs;
    drm_gem_object_init_private(dev, &t->base, size);
    return &t->base;
}

// Two client files of a device, destroyed at the end.
struct gem_setup {
    drm_dev* dev;
    drm_file_priv* a;
    drm_file_priv* b;
    explicit gem_setup(drm_dev* d) : dev(d), a(drm_file_alloc(d->primary)), b(drm_file_alloc(d->primary)) {}
    // Destroying a file also removes the handles still open in it, so a test may return with
    // handles left over.
    ~gem_setup()
    {
        drm_file_destroy(a);
        drm_file_destroy(b);
    }
};

}  // namespace

class DrmGem : public DrmCoreTest {
protected:
    // Runs the body inside run_core with a fresh device and two open files, so ids, names and
    // offsets start from their first values in each test.
    void with_files(std::function<void(gem_setup&)> body)
    {
        run_core([&] {
            drm_dev* dev = new_device();
            ASSERT_NE(dev, nullptr);
            {
                // The inner block ends the files' lives before release_gpu_resources runs.
                gem_setup s(dev);
                ASSERT_FALSE(IS_ERR(s.a));
                ASSERT_FALSE(IS_ERR(s.b));
                body(s);
            }
            release_gpu_resources();
        });
    }
};

TEST_F(DrmGem, HandlesStartAtOneAndReuseTheLowestFree)
{
    with_files([](gem_setup& s) {
        int frees = 0;
        drm_gem_obj* obj = new_object(s.dev, 4096, &frees);
        u32 h[3];
        // Each call makes a new handle, even though this file already has one for the object.
        for (u32& handle : h)
            ASSERT_EQ(drm_gem_handle_new(s.a, obj, &handle), 0);
        EXPECT_EQ(h[0], 1u);
        EXPECT_EQ(h[1], 2u);
        EXPECT_EQ(h[2], 3u);
        // Handles share one reference: the creator's and the handles'.
        EXPECT_EQ(refcount_get_value(&obj->refcount), 2u);
        // Handles are counted apart from references: three handles, but only two references, since
        // only the first handle took one.
        EXPECT_EQ(obj->handle_count, 3u);

        // Leaves 1 and 3 in use, so the next handle has to fill the gap with 2 instead of going on
        // to 4.
        EXPECT_EQ(drm_gem_handle_remove(s.a, 2), 0);
        EXPECT_EQ(drm_gem_handle_remove(s.a, 2), -EINVAL);
        EXPECT_EQ(drm_gem_handle_remove(s.a, 99), -EINVAL);
        u32 again;
        ASSERT_EQ(drm_gem_handle_new(s.a, obj, &again), 0);
        EXPECT_EQ(again, 2u);
        // Handles are per file: the other file starts at 1.
        u32 in_b;
        ASSERT_EQ(drm_gem_handle_new(s.b, obj, &in_b), 0);
        EXPECT_EQ(in_b, 1u);

        // The lookup returns the object with a reference of its own, which has to be dropped
        // again.
        drm_gem_obj* found = drm_gem_handle_to_object(s.a, 3);
        EXPECT_EQ(found, obj);
        drm_gem_object_unref(found);
        EXPECT_EQ(drm_gem_handle_to_object(s.a, 4), nullptr);

        drm_gem_object_unref(obj);  // the handles keep it
        EXPECT_EQ(frees, 0);
        for (u32 handle : {1u, 2u, 3u})
            EXPECT_EQ(drm_gem_handle_remove(s.a, handle), 0);
        // File a has no handles left, but b's still counts, and only the last handle of any file
        // gives up the shared reference.
        EXPECT_EQ(frees, 0);
        EXPECT_EQ(drm_gem_handle_remove(s.b, 1), 0);
        EXPECT_EQ(frees, 1);
    });
}

// A handle whose file cannot be given mmap access is not made: the count,
// the reference and the file's ids are as before, for the object's first
// handle as for a further one.
TEST_F(DrmGem, AHandleWithoutRoomForTheMmapGrantLeavesNothingBehind)
{
    with_files([&](gem_setup& s) {
        int frees = 0;
        drm_gem_obj* obj = new_object(s.dev, 4096, &frees);
        // With no handle before, the failing call is the one that would take the handles' shared
        // reference. With one in file a, that reference exists already and must survive the
        // failure.
        for (u32 handles_before : {0u, 1u}) {
            u32 in_a = 0;
            if (handles_before)
                ASSERT_EQ(drm_gem_handle_new(s.a, obj, &in_a), 0);
            u32 refs = refcount_get_value(&obj->refcount);
            // Using up the free blocks of the grant entry's size sends its allocation on to
            // KernelAlloc, whose next call is set to fail.
            auto drained = drain_size_class(machine(), sizeof(drm_vma_file_entry));
            machine().fail_calls("KernelAlloc", 1);
            // A marker that is no valid handle here, to show that a failed call leaves the output
            // alone.
            u32 handle = 77;
            EXPECT_EQ(drm_gem_handle_new(s.b, obj, &handle), -ENOMEM) << handles_before;
            free_all(drained);
            EXPECT_EQ(handle, 77u);
            EXPECT_EQ(obj->handle_count, handles_before);
            EXPECT_EQ(refcount_get_value(&obj->refcount), refs);
            EXPECT_FALSE(drm_vma_node_allows_file(&obj->vma_node, s.b));
            // Id 1 is what the failed call would have been given in b, so finding nothing there
            // shows it was taken back.
            EXPECT_EQ(drm_gem_handle_remove(s.b, 1), -EINVAL);
            ASSERT_EQ(drm_gem_handle_new(s.b, obj, &handle), 0);
            EXPECT_EQ(handle, 1u) << "no id was used up";
            EXPECT_EQ(drm_gem_handle_remove(s.b, handle), 0);
            if (handles_before)
                EXPECT_EQ(drm_gem_handle_remove(s.a, in_a), 0);
        }
        // The creator's reference was held through both rounds, so the object survived its handle
        // count falling to zero in between.
        drm_gem_object_unref(obj);
        EXPECT_EQ(frees, 1);
    });
}

// A name is global to the device while handles belong to a file: flink turns a's handle into a
// name, and open turns that name into a handle in b. The name lasts as long as the object has a
// handle in some file.
TEST_F(DrmGem, NamesOpenInAnotherFileWhileTheObjectHasHandles)
{
    with_files([](gem_setup& s) {
        int frees = 0;
        drm_gem_obj* obj = new_object(s.dev, 3 * 4096, &frees);
        drm_gem_obj* other = new_object(s.dev, 4096, &frees);
        u32 ha, hother;
        ASSERT_EQ(drm_gem_handle_new(s.a, obj, &ha), 0);
        ASSERT_EQ(drm_gem_handle_new(s.a, other, &hother), 0);
        drm_gem_object_unref(obj);
        drm_gem_object_unref(other);

        drm_gem_flink_args flink = {ha, 0};
        ASSERT_EQ(drm_gem_flink_ioctl(s.dev, &flink, s.a), 0);
        EXPECT_EQ(flink.name, 1u);
        // Asking again for a named object returns the same name, not a second one.
        drm_gem_flink_args twice = {ha, 0};
        ASSERT_EQ(drm_gem_flink_ioctl(s.dev, &twice, s.a), 0);
        EXPECT_EQ(twice.name, 1u);
        drm_gem_flink_args unknown = {77, 0};
        EXPECT_EQ(drm_gem_flink_ioctl(s.dev, &unknown, s.a), -ENOENT);

        // Opening adds a handle and leaves the reference count as it was.
        u32 refs = refcount_get_value(&obj->refcount);
        // The name goes in; the handle and the size in bytes come out. Handle 1 is b's first,
        // whatever number the object has in a.
        drm_gem_open_args open = {1, 0, 0};
        ASSERT_EQ(drm_gem_open_ioctl(s.dev, &open, s.b), 0);
        EXPECT_EQ(open.handle, 1u);
        EXPECT_EQ(open.size, 3u * 4096);
        EXPECT_EQ(obj->handle_count, 2u);
        EXPECT_EQ(refcount_get_value(&obj->refcount), refs);
        drm_gem_open_args bad = {2, 0, 0};
        EXPECT_EQ(drm_gem_open_ioctl(s.dev, &bad, s.b), -ENOENT);

        drm_gem_close_args close_a = {ha, 0};
        EXPECT_EQ(drm_gem_close_ioctl(s.dev, &close_a, s.a), 0);
        EXPECT_EQ(drm_gem_close_ioctl(s.dev, &close_a, s.a), -EINVAL);
        // File a closed its handle but can come back through the name, because b still has one.
        // The new handle is removed at once, to leave b's as the last.
        drm_gem_open_args still = {1, 0, 0};
        EXPECT_EQ(drm_gem_open_ioctl(s.dev, &still, s.a), 0) << "b's handle keeps the name";
        EXPECT_EQ(drm_gem_handle_remove(s.a, still.handle), 0);
        drm_gem_close_args close_b = {1, 0};
        EXPECT_EQ(drm_gem_close_ioctl(s.dev, &close_b, s.b), 0);
        // Both objects share this counter: obj is gone, while other still has its handle in a.
        EXPECT_EQ(frees, 1);

        // The last handle took the name along; the next flink reuses it.
        drm_gem_open_args gone = {1, 0, 0};
        EXPECT_EQ(drm_gem_open_ioctl(s.dev, &gone, s.b), -ENOENT);
        drm_gem_flink_args reuse = {hother, 0};
        ASSERT_EQ(drm_gem_flink_ioctl(s.dev, &reuse, s.a), 0);
        EXPECT_EQ(reuse.name, 1u);
    });
}

// Uses run_core directly because the file has to be destroyed in the middle of the test, with the
// device still there to be looked at.
TEST_F(DrmGem, ObjectsLeftInAFileGoWithIt)
{
    run_core([&] {
        drm_dev* dev = new_device();
        ASSERT_NE(dev, nullptr);
        drm_file_priv* file = drm_file_alloc(dev->primary);
        int frees = 0;
        for (int i = 0; i < 3; i++) {
            drm_gem_obj* obj = new_object(dev, 4096, &frees);
            u32 handle;
            ASSERT_EQ(drm_gem_handle_new(file, obj, &handle), 0);
            drm_gem_flink_args flink = {handle, 0};
            ASSERT_EQ(drm_gem_flink_ioctl(dev, &flink, file), 0);
            // From here only the handle keeps the object, so destroying the file must free it.
            drm_gem_object_unref(obj);
        }
        drm_file_destroy(file);
        EXPECT_EQ(frees, 3);
        // The names go with the handles: the device's table no longer has the first one given out.
        EXPECT_EQ(idr_lookup(&dev->object_name_idr, 1), nullptr);
        release_gpu_resources();
    });
}

// The warning is a line of its own: the next message starts on a new line.
TEST_F(DrmGem, ReleasingTheHandlesOfNoFileOnlyWarns)
{
    run_core([&] {
        drm_dev* dev = new_device();
        ASSERT_NE(dev, nullptr);
        drm_gem_file_handles_release(dev, nullptr);
        // Printed only to show where the next message lands: the match below fails if the warning
        // does not end its own line.
        zuv_printk("next\n");
        EXPECT_TRUE(board_has("WARNING: at drm_gem:237\ndrm_WARN_ON(!data)\nnext\n")) << board();
        release_gpu_resources();
    });
}

namespace {

// A handle removal run in a thread of its own; result stays 1 until it ends.
struct handle_remover {
    drm_file_priv* file;
    u32 handle;
    int result;
};

// The removal's result goes into the struct; the thread itself returns 0, which is what
// kthread_stop hands back later.
s32 remove_handle_in_thread(void* data)
{
    auto* r = static_cast<handle_remover*>(data);
    r->result = drm_gem_handle_remove(r->file, r->handle);
    return 0;
}

}  // namespace

// A lookup that found the object and has not taken its reference yet is
// inside its read section: the last handle's removal unmaps the handle at
// once but drops the object only after the section ends.
TEST_F(DrmGem, ARemovedHandlesObjectOutlivesALookupStillInItsReadSection)
{
    with_files([](gem_setup& s) {
        int frees = 0;
        drm_gem_obj* obj = new_object(s.dev, 4096, &frees);
        u32 handle;
        ASSERT_EQ(drm_gem_handle_new(s.a, obj, &handle), 0);
        drm_gem_object_unref(obj);  // only the handle keeps it

        handle_remover remover = {s.a, handle, 1};
        // Entered before the thread exists, so the removal cannot get past its wait for readers
        // until this section ends.
        rcu_reader_enter();
        zuv_task* t = kthread_spawn(remove_handle_in_thread, &remover, -1, "remover");
        ASSERT_FALSE(IS_ERR(t));
        wake_task(t);
        // Gives the remover time to unmap the handle and reach its wait.
        Delay(5);
        EXPECT_EQ(remover.result, 1) << "the removal waits for the reader";
        EXPECT_EQ(frees, 0);
        EXPECT_EQ(drm_gem_handle_to_object(s.a, handle), nullptr) << "new lookups no longer find it";
        rcu_reader_exit();
        // Waits for the thread to end, so the result is final and the thread is done with the
        // struct on this stack.
        EXPECT_EQ(kthread_stop(t), 0);
        EXPECT_EQ(remover.result, 0);
        EXPECT_EQ(frees, 1);
    });
}

// Offsets are handed out in pages. The first object starts at page 0x10000, which is byte address
// 0x10000 * 4096 = 0x10000000, and its two pages put the second object at 0x10002.
TEST_F(DrmGem, OffsetsStartAtPage0x10000AndGrantsAreCounted)
{
    with_files([](gem_setup& s) {
        int frees = 0;
        drm_gem_obj* first = new_object(s.dev, 2 * 4096, &frees);
        drm_gem_obj* second = new_object(s.dev, 4096, &frees);
        ASSERT_EQ(drm_gem_offset_make(first), 0);
        EXPECT_EQ(drm_vma_node_offset_addr(&first->vma_node), 0x10000000u);
        ASSERT_EQ(drm_gem_offset_make(first), 0);
        EXPECT_EQ(drm_vma_node_start(&first->vma_node), 0x10000u) << "a second add keeps the offset";
        ASSERT_EQ(drm_gem_offset_make(second), 0);
        EXPECT_EQ(drm_vma_node_start(&second->vma_node), 0x10002u);

        drm_mmap_offset_manager* mgr = s.dev->vma_offset_manager;
        {
            irq_lock_guard section;
            // The lookup takes a start page and a page count, and the whole range must lie in one
            // object. The first covers 0x10000 and 0x10001, so one page from 0x10001 is found, but
            // two would run into the second object.
            EXPECT_EQ(drm_vma_offset_find_locked(mgr, 0x10000, 2), &first->vma_node);
            EXPECT_EQ(drm_vma_offset_find_locked(mgr, 0x10001, 1), &first->vma_node);
            EXPECT_EQ(drm_vma_offset_find_locked(mgr, 0x10001, 2), nullptr) << "runs past the end";
            EXPECT_EQ(drm_vma_offset_find_locked(mgr, 0x10002, 1), &second->vma_node);
            EXPECT_EQ(drm_vma_offset_find_locked(mgr, 0xffff, 1), nullptr);
        }

        // Each handle is a grant; the file may map until its last goes.
        u32 h1, h2;
        ASSERT_EQ(drm_gem_handle_new(s.a, first, &h1), 0);
        ASSERT_EQ(drm_gem_handle_new(s.a, first, &h2), 0);
        EXPECT_TRUE(drm_vma_node_allows_file(&first->vma_node, s.a));
        EXPECT_FALSE(drm_vma_node_allows_file(&first->vma_node, s.b));
        EXPECT_EQ(drm_gem_handle_remove(s.a, h1), 0);
        EXPECT_TRUE(drm_vma_node_allows_file(&first->vma_node, s.a));
        EXPECT_EQ(drm_gem_handle_remove(s.a, h2), 0);
        EXPECT_FALSE(drm_vma_node_allows_file(&first->vma_node, s.a));
        drm_vma_node_withdraw_file(&first->vma_node, s.b);  // never granted: ignored

        drm_gem_object_unref(second);
        drm_gem_object_unref(first);
        EXPECT_EQ(frees, 2);
        // Freed ranges are handed out again.
        drm_gem_obj* third = new_object(s.dev, 4096, &frees);
        ASSERT_EQ(drm_gem_offset_make(third), 0);
        // Pages 0x10000 to 0x10002 are free again. The check accepts any of them and does not
        // depend on which one is chosen.
        EXPECT_LT(drm_vma_node_start(&third->vma_node), 0x10003u);
        drm_gem_object_unref(third);
    });
}

// Worked sizes: 100 pixels of 16 bits are 200 bytes, a pitch of 256; three rows make 768 bytes,
// rounded up to one page of 4096. At 1024x768x32 the pitch is 4096 and the size is already whole
// pages.
TEST_F(DrmGem, DumbBufferGeometry)
{
    // The core refuses sizes that do not fit 32 bits once rounded to
    // pages, before the driver's hook sees them (the test hook rounds the
    // pitch to 64 bytes; the driver's own rules are tested with the driver).
    const struct {
        u32 width, height, bpp;
        int result;
        // Pitch and size are compared only for rows that succeed; refused rows leave them at 0.
        u32 pitch;
        u64 size;
    } cases[] = {
        {1, 1, 1, 0, 64, 4096},
        {1, 1, 0, -EINVAL, 0, 0},
        {0, 1, 32, -EINVAL, 0, 0},
        {1, 0, 32, -EINVAL, 0, 0},
        {1, 1, 0xfffffff8u, -EINVAL, 0, 0},
        {0x10000, 0x10000, 32, -EINVAL, 0, 0},
        {0xfffff001u, 1, 8, -EINVAL, 0, 0},  // rounds up past 4 GiB to 0
        {1024, 768, 32, 0, 4096, 4096 * 768},
        {100, 3, 16, 0, 256, 4096},
    };
    with_files([&](gem_setup& s) {
        for (const auto& c : cases) {
            // Height comes before width here, unlike in the table. The 0xdead values fill the
            // output fields, so a match below can only come from the call.
            drm_dumb_create_args args = {c.height, c.width, c.bpp, 0, 0xdead, 0xdead, 0xdead};
            int ret = drm_mode_create_dumb_ioctl(s.dev, &args, s.a);
            EXPECT_EQ(ret, c.result) << c.width << "x" << c.height << "x" << c.bpp;
            if (ret)
                continue;
            EXPECT_EQ(args.pitch, c.pitch) << c.width << "x" << c.height << "x" << c.bpp;
            EXPECT_EQ(args.size, c.size) << c.width << "x" << c.height << "x" << c.bpp;
            drm_dumb_destroy_args destroy = {args.handle};
            EXPECT_EQ(drm_mode_destroy_dumb_ioctl(s.dev, &destroy, s.a), 0);
        }
    });
}

TEST_F(DrmGem, DumbBuffersMapByHandleAndGoWithIt)
{
    with_files([](gem_setup& s) {
        // 64 pixels of 4 bytes make a pitch of 256, and 16 rows of that fill exactly one page.
        drm_dumb_create_args args = {16, 64, 32, 0, 0, 0, 0};
        ASSERT_EQ(drm_mode_create_dumb_ioctl(s.dev, &args, s.a), 0);
        EXPECT_EQ(args.handle, 1u);
        drm_dumb_map_args map = {args.handle, 0, 0};
        ASSERT_EQ(drm_mode_map_dumb_ioctl(s.dev, &map, s.a), 0);
        EXPECT_EQ(map.offset, 0x10000000u);
        // The same number means nothing in b, which has no handle of its own.
        drm_dumb_map_args other_file = {args.handle, 0, 0};
        EXPECT_EQ(drm_mode_map_dumb_ioctl(s.dev, &other_file, s.b), -ENOENT);

        drm_dumb_destroy_args destroy = {args.handle};
        EXPECT_EQ(drm_mode_destroy_dumb_ioctl(s.dev, &destroy, s.a), 0);
        // For a missing handle, mapping answers -ENOENT and destroying -EINVAL.
        EXPECT_EQ(drm_mode_map_dumb_ioctl(s.dev, &map, s.a), -ENOENT);
        EXPECT_EQ(drm_mode_destroy_dumb_ioctl(s.dev, &destroy, s.a), -EINVAL);
        // The object went with its handle: its range is free again.
        drm_dumb_create_args next = {1, 1, 8, 0, 0, 0, 0};
        ASSERT_EQ(drm_mode_create_dumb_ioctl(s.dev, &next, s.a), 0);
        drm_dumb_map_args again = {next.handle, 0, 0};
        ASSERT_EQ(drm_mode_map_dumb_ioctl(s.dev, &again, s.a), 0);
        EXPECT_EQ(again.offset, 0x10000000u);
    });
}

TEST_F(DrmGem, DumbRequestsWithoutADriverHookAreNotSupported)
{
    // Cleared before with_files makes the device. This one hook decides for all three requests:
    // handle 1 does not exist, yet map and destroy answer -ENOSYS, so the hook is checked before
    // the handle.
    desc.dumb_create = nullptr;
    with_files([](gem_setup& s) {
        drm_dumb_create_args args = {1, 1, 32, 0, 0, 0, 0};
        EXPECT_EQ(drm_mode_create_dumb_ioctl(s.dev, &args, s.a), -ENOSYS);
        drm_dumb_map_args map = {1, 0, 0};
        EXPECT_EQ(drm_mode_map_dumb_ioctl(s.dev, &map, s.a), -ENOSYS);
        drm_dumb_destroy_args destroy = {1};
        EXPECT_EQ(drm_mode_destroy_dumb_ioctl(s.dev, &destroy, s.a), -ENOSYS);
    });
}

TEST_F(DrmGem, ThePrintedObject)
{
    with_files([](gem_setup& s) {
        int frees = 0;
        drm_gem_obj* obj = new_object(s.dev, 2 * 4096, &frees);
        u32 handle;
        ASSERT_EQ(drm_gem_handle_new(s.a, obj, &handle), 0);
        drm_gem_flink_args flink = {handle, 0};
        ASSERT_EQ(drm_gem_flink_ioctl(s.dev, &flink, s.a), 0);
        ASSERT_EQ(drm_gem_offset_make(obj), 0);
        capture_sink out;
        drm_gem_print_object(&out.sink, 2, obj);
        // The 2 is the indent in tabs. The references are the creator's and the handles', the
        // start is a page number in hex, and the size is in decimal bytes.
        EXPECT_EQ(out.text, "\t\tname=1\n\t\trefcount=2\n\t\tstart=00010000\n\t\tsize=8192\n\t\timported=no\n");
        drm_gem_object_unref(obj);
    });
}

TEST_F(DrmGem, HandleArraysFromTheCallerAndFenceWaits)
{
    int frees = 0;  // the objects go with the files, after the body
    with_files([&](gem_setup& s) {
        drm_gem_obj* objs[2];
        u32 handles[2];
        for (int i = 0; i < 2; i++) {
            objs[i] = new_object(s.dev, 4096, &frees);
            ASSERT_EQ(drm_gem_handle_new(s.a, objs[i], &handles[i]), 0);
            drm_gem_object_unref(objs[i]);
        }
        // A handle named twice is stored twice, with a reference for each. An unknown handle ends
        // the lookup: for 1, 7, 2 only the first entry is filled and the 2 is not reached.
        const struct {
            std::vector<u32> handles;
            int result;
            int found;  // objects stored, each with a reference
        } cases[] = {
            {{}, 0, 0},
            {{2, 1, 2}, 0, 3},
            {{1, 7, 2}, -ENOENT, 1},
        };
        for (const auto& c : cases) {
            u32* user = reinterpret_cast<u32*>(user_buffer(machine(), 64));
            std::copy(c.handles.begin(), c.handles.end(), user);
            drm_gem_obj** found = nullptr;
            u32 count = static_cast<u32>(c.handles.size());
            EXPECT_EQ(drm_gem_objects_from_user_handles(s.a, user, count, &found), c.result) << count;
            int stored = 0;
            // The array can still be null, as for an empty list, and after a failure it has empty
            // entries.
            for (u32 i = 0; found && i < count; i++) {
                if (!found[i])
                    continue;
                // Handles were given out from 1 in the order of objs, so handle 2 is objs[1].
                EXPECT_EQ(found[i], objs[c.handles[i] - 1]);
                // The caller owns the references and the array even when the call failed, so both
                // are let go in every case.
                drm_gem_object_unref(found[i]);
                stored++;
            }
            EXPECT_EQ(stored, c.found) << count;
            kfree(found);
        }
        // An array outside the caller's memory is not read.
        drm_gem_obj** found = nullptr;
        // The array here is the test's own, not a user buffer, so the copy is refused although the
        // handles in it are valid.
        EXPECT_EQ(drm_gem_objects_from_user_handles(s.a, handles, 2, &found), -EFAULT);
        kfree(found);
        EXPECT_TRUE(board_has("Failed to copy in GEM handles")) << board();

        // No fences: nothing to wait for.
        EXPECT_EQ(drm_gem_wait_handle_fences(s.a, handles[0], true, 10), 0);
        // An unknown handle is -EINVAL for the wait, where the array lookup above answers -ENOENT.
        EXPECT_EQ(drm_gem_wait_handle_fences(s.a, 9, true, 10), -EINVAL);
        EXPECT_TRUE(board_has("Failed to look up GEM BO 9")) << board();
        // Only the handles hold the objects now, so one reference dropped too many above would
        // have freed one.
        EXPECT_EQ(frees, 0);
    });
}
