// PRIME: the host's answers without a file layer, and through a test file
// layer the export of a handle (once per object, cached per file), import
// of a known buffer, self-import, re-export of an imported object, the
// cache entries going with their handles, the page-table helpers, the
// user-map helper and the release of an import.
#include "drm_core_support.h"

#include "support/test_file_layer.h"

#include <drm/drm_dumb_buffers.h>
#include <drm/drm_gem.h>
#include <drm/drm_prime.h>
#include <vantu/dma-buf.h>
#include <vantu/dma-mapping.h>
#include <vantu/mm.h>
#include <vantu/scatterlist.h>
#include <vantu/slab.h>

using namespace vmod;

namespace {

// An object whose export hook counts and exports the default way.
struct prime_test_object {
    // prime_test_free goes from this member back to the whole allocation with container_of, so the
    // pointer it frees is the one kzalloc returned.
    drm_gem_obj base;
};

// Both counters start from zero in each test because with_files resets them before the core
// starts.
int prime_exports;
int prime_frees;

// The count goes up before the export is tried, so a failed export counts too.
// WithoutAFileLayerRequestsEndAtTheHost relies on that: it expects a count of 1 beside -ENOSYS.
dma_buf_obj* prime_counting_export(drm_gem_obj* obj, s32 flags)
{
    prime_exports++;
    return drm_gem_prime_export_default(obj, flags);
}

// The base is released before kfree because it lies inside the block being freed. Tests read
// prime_frees to learn when the last reference to an object went away.
void prime_test_free(drm_gem_obj* obj)
{
    prime_frees++;
    drm_gem_object_base_release(obj);
    kfree(container_of(obj, &prime_test_object::base));
}

// The entries are positional: the first is the free hook and the fifth the export hook. Moving an
// entry would install the function under another hook.
constexpr drm_gem_obj_funcs prime_test_funcs = {
    prime_test_free, nullptr, nullptr, nullptr, prime_counting_export, nullptr,
    nullptr,         nullptr, nullptr, nullptr, nullptr,               nullptr,
};

// A new object with a handle of the file; the handle holds the object.
u32 prime_new_handle(drm_dev* dev, drm_file_priv* file)
{
    auto* t = static_cast<prime_test_object*>(kzalloc(sizeof(prime_test_object), ALLOC_KERNEL));
    t->base.funcs = &prime_test_funcs;
    drm_gem_object_init_private(dev, &t->base, 2 * 4096);
    u32 handle = 0;
    EXPECT_EQ(drm_gem_handle_new(file, &t->base, &handle), 0);
    // This drops the reference from creation, so the handle's hold is what keeps the object alive.
    // A caller that removes the handle can then watch the object go, unless an exported buffer
    // still holds it.
    drm_gem_object_unref(&t->base);
    return handle;
}

// The descriptor field starts at -1 and is copied out whether or not the request succeeds, so a
// caller has to look at the return value before using *fd.
int prime_to_fd(drm_dev* dev, drm_file_priv* file, u32 handle, u32 flags, s32* fd)
{
    drm_prime_handle_args a = {handle, flags, -1};
    int ret = drm_prime_handle_to_fd_ioctl(dev, &a, file);
    *fd = a.fd;
    return ret;
}

// The reverse request: the descriptor goes in as the third field and the handle starts at 0. As in
// prime_to_fd, the output is copied even when the request fails.
int prime_to_handle(drm_dev* dev, drm_file_priv* file, s32 fd, u32* handle)
{
    drm_prime_handle_args a = {0, 0, fd};
    int ret = drm_prime_fd_to_handle_ioctl(dev, &a, file);
    *handle = a.handle;
    return ret;
}

// The descriptor must be open and belong to a shared buffer, since the file's private data is cast
// without a check. No reference is taken, so the result is good only while something else holds
// the buffer.
dma_buf_obj* prime_buffer_of_fd(s32 fd) { return static_cast<dma_buf_obj*>(test_fd_file(fd)->private_data); }

// A foreign exporter.
int prime_foreign_releases;
// The map hook hands out this one static table on each call. The table stays empty, and the
// release test recognises it by its address.
sg_list_table prime_foreign_table;
sg_list_table* prime_foreign_map(dma_buf_attach_rec*, u32) { return &prime_foreign_table; }
// with_files does not reset this counter; the test that reads it sets it to zero itself.
int prime_foreign_unmaps;
void prime_foreign_unmap(dma_buf_attach_rec*, sg_list_table*, u32) { prime_foreign_unmaps++; }
void prime_foreign_release(dma_buf_obj*) { prime_foreign_releases++; }
// A positional table again: map, unmap and release are the sixth to eighth entries. The two
// counters they feed show whether an import gave back what it took.
constexpr dma_buf_funcs prime_foreign_ops = {
    0,       nullptr, nullptr, nullptr, nullptr, prime_foreign_map, prime_foreign_unmap, prime_foreign_release,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The core's devices here have no driver record, which the driver's own
// import of a foreign buffer needs: a plain object of the core wraps the
// attachment instead, as a driver with no pages of its own would.
void prime_plain_import_free(drm_gem_obj* obj)
{
    // The null table says that nothing was mapped, which is true because prime_plain_import only
    // attaches. This must come first: it needs obj->import_attach, and the object is gone after
    // the kfree below.
    drm_prime_import_destroy(obj, nullptr);
    drm_gem_object_base_release(obj);
    kfree(obj);
}

constexpr drm_gem_obj_funcs prime_plain_import_funcs = {
    prime_plain_import_free, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,                 nullptr, nullptr, nullptr, nullptr, nullptr,
};

drm_gem_obj* prime_plain_import(drm_dev* dev, dma_buf_obj* buf)
{
    // Attaching comes before the other steps, so a failure here can return with no reference or
    // allocation to undo.
    dma_buf_attach_rec* attach = dma_buf_attachment_add(buf, dev->dev);
    if (IS_ERR(attach))
        return ERR_PTR<drm_gem_obj>(PTR_ERR(attach));
    // The object gets a buffer reference of its own, separate from the descriptor's.
    // drm_prime_import_destroy gives it back when the object is freed.
    dma_buf_take(buf);
    auto* obj = static_cast<drm_gem_obj*>(kzalloc(sizeof(drm_gem_obj), ALLOC_KERNEL));
    obj->funcs = &prime_plain_import_funcs;
    drm_gem_object_init_private(dev, obj, buf->size);
    // This pointer marks the object as an import. Export requests then lead back to the foreign
    // buffer, and the free hook finds the attachment to undo here.
    obj->import_attach = attach;
    obj->resv = buf->resv;
    return obj;
}

}  // namespace

// Each test runs its body inside with_files, which sets up a device and two open files and takes
// them down again. Two files let a test tell what is cached per file from what belongs to the
// object.
class Prime : public DrmCoreTest {
protected:
    void with_files(bool layer, std::function<void(drm_dev*, drm_file_priv*, drm_file_priv*)> body)
    {
        prime_exports = prime_frees = prime_foreign_releases = 0;
        // An ASSERT that fails inside a lambda returns from that lambda alone. A failed setup step
        // therefore skips the body, while a failed ASSERT in the body still lets the teardown
        // below run.
        run_core([&] {
            if (layer) {
                // The file layer goes in first, so it is in place when the buffer subsystem starts
                // and when buffers need files. With layer false both steps are skipped and exports
                // end in -ENOSYS.
                test_file_layer_install();
                ASSERT_EQ(dma_buf_subsystem_init(), 0);
            }
            drm_dev* dev = new_device();
            ASSERT_NE(dev, nullptr);
            drm_file_priv* a = drm_file_alloc(dev->primary);
            drm_file_priv* b = drm_file_alloc(dev->primary);
            body(dev, a, b);
            // Handles that a body leaves open are dropped with their files, so this has to happen
            // while the device still exists. The device's resources go last.
            drm_file_destroy(a);
            drm_file_destroy(b);
            release_gpu_resources();
        });
    }
};

TEST_F(Prime, WithoutAFileLayerRequestsEndAtTheHost)
{
    with_files(false, [&](drm_dev* dev, drm_file_priv* a, drm_file_priv*) {
        u32 h = prime_new_handle(dev, a);
        s32 fd;
        EXPECT_EQ(prime_to_fd(dev, a, h, 0, &fd), -ENOSYS) << "no shared buffer can be made";
        EXPECT_EQ(prime_exports, 1);
        EXPECT_EQ(prime_to_fd(dev, a, h, 0x1, &fd), -EINVAL) << "only close-on-exec and read-write";
        // The flags are valid here, so the request gets past the flag check and fails on the
        // handle, which was not handed out.
        EXPECT_EQ(prime_to_fd(dev, a, 99, DRM_PRIME_CLOEXEC | DRM_PRIME_RDWR, &fd), -ENOENT);
        u32 got;
        EXPECT_EQ(prime_to_handle(dev, a, 3, &got), -EBADF);
        // The failed exports must leave nothing in the cache, or a later request would find an
        // entry without a buffer.
        EXPECT_TRUE(rb_tree_empty(&a->prime.handles));

        // The driver's own hooks end the same way.
        drm_dumb_create_args d = {16, 16, 32, 0, 0, 0, 0};
        ASSERT_EQ(drm_mode_create_dumb_ioctl(dev, &d, a), 0);
        EXPECT_EQ(prime_to_fd(dev, a, d.handle, 0, &fd), -ENOSYS);

        // With the hooks gone the request itself answers. For the import this changes the result
        // from -EBADF to -ENOSYS, so the missing hook is noticed before the descriptor is looked
        // at.
        desc.prime_handle_to_fd = nullptr;
        desc.prime_fd_to_handle = nullptr;
        EXPECT_EQ(prime_to_fd(dev, a, h, 0, &fd), -ENOSYS);
        EXPECT_EQ(prime_to_handle(dev, a, 3, &got), -ENOSYS);
    });
}

TEST_F(Prime, ExportingAHandleTwiceSharesOneBuffer)
{
    with_files(true, [&](drm_dev* dev, drm_file_priv* a, drm_file_priv*) {
        u32 h = prime_new_handle(dev, a);
        s32 fd1, fd2;
        ASSERT_EQ(prime_to_fd(dev, a, h, DRM_PRIME_CLOEXEC, &fd1), 0);
        ASSERT_EQ(prime_to_fd(dev, a, h, 0, &fd2), 0);
        // The two requests give separate descriptors, but both files lead to the same buffer, so
        // each descriptor needs its own close.
        EXPECT_NE(fd1, fd2);
        dma_buf_obj* buf = prime_buffer_of_fd(fd1);
        EXPECT_EQ(prime_buffer_of_fd(fd2), buf);
        EXPECT_EQ(prime_exports, 1) << "the second request found the cache";
        EXPECT_STREQ(buf->exp_name, "zuv515");
        // The lookup takes a reference, which is dropped after the comparisons. If it were kept,
        // the object would outlive the descriptors and prime_frees would stay at 0 below.
        drm_gem_obj* obj = drm_gem_handle_to_object(a, h);
        EXPECT_EQ(buf->priv, obj);
        EXPECT_EQ(obj->dma_buf, buf);
        EXPECT_EQ(buf->size, obj->size);
        drm_gem_object_unref(obj);

        // Importing it into the same file gives the cached handle back.
        u32 again;
        // The buffer is already in this file's cache, so the import answers from there and makes
        // no second handle.
        ASSERT_EQ(prime_to_handle(dev, a, fd1, &again), 0);
        EXPECT_EQ(again, h);

        // The buffer outlives the handle while descriptors hold it; the
        // object goes with the buffer.
        const s32 refs_with_entry = buf->file->count;
        ASSERT_EQ(drm_gem_handle_remove(a, h), 0);
        EXPECT_TRUE(rb_tree_empty(&a->prime.handles));
        EXPECT_TRUE(rb_tree_empty(&a->prime.dmabufs));
        EXPECT_EQ(buf->file->count, refs_with_entry - 2) << "the cache entry's and the object's";
        // The handle is gone, yet the buffer still holds the object it was exported from, and two
        // descriptors hold the buffer.
        EXPECT_EQ(prime_frees, 0);
        test_fd_close(fd1);
        test_fd_close(fd2);
        // Closing the second descriptor drops the last buffer reference. The buffer's release then
        // drops the object, which brings the free hook to its single call.
        EXPECT_EQ(prime_frees, 1);
        EXPECT_EQ(test_files.released, test_files.created);
    });
}

TEST_F(Prime, ImportingThisDevicesBufferInAnotherFileGivesTheSameObject)
{
    with_files(true, [&](drm_dev* dev, drm_file_priv* a, drm_file_priv* b) {
        // The core's default import knows the core's exports.
        desc.gem_prime_import = nullptr;
        u32 h = prime_new_handle(dev, a);
        s32 fd;
        ASSERT_EQ(prime_to_fd(dev, a, h, 0, &fd), 0);
        u32 hb;
        ASSERT_EQ(prime_to_handle(dev, b, fd, &hb), 0);
        drm_gem_obj* oa = drm_gem_handle_to_object(a, h);
        drm_gem_obj* ob = drm_gem_handle_to_object(b, hb);
        EXPECT_EQ(oa, ob) << "self-import: no copy";
        // One handle in each file makes two. The lookups above took plain references, which do not
        // count as handles.
        EXPECT_EQ(oa->handle_count, 2u);
        // The importing file gets a cache entry of its own, so a repeated import into b would find
        // hb.
        EXPECT_FALSE(rb_tree_empty(&b->prime.dmabufs));
        drm_gem_object_unref(oa);
        drm_gem_object_unref(ob);

        // The driver's own export and import hooks do the same.
        desc.gem_prime_import = vyra_drm_driver_desc.gem_prime_import;
        drm_dumb_create_args d = {16, 16, 32, 0, 0, 0, 0};
        ASSERT_EQ(drm_mode_create_dumb_ioctl(dev, &d, a), 0);
        s32 dfd;
        ASSERT_EQ(prime_to_fd(dev, a, d.handle, 0, &dfd), 0);
        // The name tells which export ran: the default export of the first object used \"zuv515\",
        // while this one went through the driver's hook.
        EXPECT_STREQ(prime_buffer_of_fd(dfd)->exp_name, "vyra");
        u32 dh;
        ASSERT_EQ(prime_to_handle(dev, b, dfd, &dh), 0);
        drm_gem_obj* da = drm_gem_handle_to_object(a, d.handle);
        drm_gem_obj* db = drm_gem_handle_to_object(b, dh);
        EXPECT_EQ(da, db);
        drm_gem_object_unref(da);
        drm_gem_object_unref(db);
        // Only the descriptors are closed here. The four handles in a and b stay open until
        // with_files destroys the files.
        test_fd_close(dfd);
        test_fd_close(fd);
    });
}

TEST_F(Prime, AnImportedObjectReExportsTheForeignBuffer)
{
    with_files(true, [&](drm_dev* dev, drm_file_priv* a, drm_file_priv*) {
        static int token;
        // The buffer is three pages, 12288 bytes. The token's address fills the private pointer;
        // none of the foreign hooks reads it.
        dma_buf_export_desc fd_desc = {"foreign", nullptr, &prime_foreign_ops, 3 * 4096, 0, nullptr, &token};
        dma_buf_obj* foreign = dma_buf_export_new(&fd_desc);
        ASSERT_FALSE(IS_ERR(foreign));
        // From here the descriptor owns the reference from the export, which is why the test
        // closes fd and does not drop the buffer itself.
        s32 fd = dma_buf_install_fd(foreign, 0);
        ASSERT_GE(fd, 0);
        desc.gem_prime_import = prime_plain_import;

        u32 h;
        ASSERT_EQ(prime_to_handle(dev, a, fd, &h), 0);
        drm_gem_obj* obj = drm_gem_handle_to_object(a, h);
        ASSERT_NE(obj, nullptr);
        EXPECT_NE(obj->import_attach, nullptr);
        EXPECT_EQ(obj->resv, foreign->resv);
        // The size comes from the buffer through prime_plain_import; the import request names
        // none.
        EXPECT_EQ(obj->size, 3u * 4096);
        drm_gem_object_unref(obj);

        s32 again;
        // The imported object has no export hook, so this succeeds by handing out the buffer
        // behind its attachment.
        ASSERT_EQ(prime_to_fd(dev, a, h, 0, &again), 0);
        EXPECT_EQ(prime_buffer_of_fd(again), foreign) << "no new export";

        // The default import needs the driver's scatter-table hook.
        desc.gem_prime_import = nullptr;
        // A third file is needed because a already has this buffer cached and would return h
        // without calling the import. with_files does not know about c, so the test destroys it.
        drm_file_priv* c = drm_file_alloc(dev->primary);
        u32 none;
        EXPECT_EQ(prime_to_handle(dev, c, fd, &none), -EINVAL);
        drm_file_destroy(c);

        test_fd_close(again);
        test_fd_close(fd);
        EXPECT_EQ(prime_foreign_releases, 0) << "the importing handle holds it";
        // Removing the handle drops the last object reference. prime_plain_import_free then
        // detaches and drops the buffer, and with both descriptors closed that releases it.
        ASSERT_EQ(drm_gem_handle_remove(a, h), 0);
        EXPECT_EQ(prime_foreign_releases, 1) << "detached and released with the object";
        EXPECT_EQ(test_files.released, test_files.created);
    });
}

TEST_F(Prime, TablesAndPageArrays)
{
    run_core([&] {
        // Order 2 gives four contiguous pages. Three go into the table, so the single merged entry
        // covers 12288 bytes.
        page* first = alloc_pages(ALLOC_KERNEL, 2);
        ASSERT_NE(first, nullptr);
        page* pages[4] = {first, first + 1, first + 2, first + 3};
        sg_list_table* sgt = drm_prime_pages_to_table(nullptr, pages, 3);
        ASSERT_FALSE(IS_ERR(sgt));
        EXPECT_EQ(sgt->entry_count, 1u) << "contiguous pages merge";

        page* out[4] = {};
        EXPECT_EQ(drm_prime_table_to_pages(sgt, out, 3), 0);
        EXPECT_EQ(out[2], first + 2);
        page* short_out[2] = {};
        // The table has three pages and the array room for two. The helper fills both places, then
        // warns and returns -1 instead of writing past the array.
        EXPECT_EQ(drm_prime_table_to_pages(sgt, short_out, 2), -1);
        EXPECT_EQ(short_out[1], first + 1) << "filled up to the maximum";
        EXPECT_TRUE(board_has("WARNING"));

        // The length and address helpers work on DMA addresses, so the table must be mapped before
        // they are called.
        ASSERT_EQ(dma_sg_table_map(nullptr, sgt, DMA_BIDIRECTIONAL, 0), 0);
        EXPECT_EQ(drm_prime_contiguous_length(sgt), 3u * 4096);
        u32 addrs[3] = {};
        EXPECT_EQ(drm_prime_table_to_addresses(sgt, addrs, 3), 0);
        // The one merged entry is split back into page steps, giving one address per page, 4096
        // bytes apart.
        EXPECT_EQ(addrs[1], addrs[0] + 4096);

        // The first call frees the table's entries and kfree the table itself. The pages are not
        // the table's, so they go back separately with the order they were allocated with.
        sg_table_free(sgt);
        kfree(sgt);
        pages_put_order(first, 2);
    });
}

namespace {

// An object with its own user-map hook, which may refuse.
int prime_mmap_calls;
// The hook returns this value, so a test chooses between success and a refusal before each call.
int prime_mmap_answer;
// The operations record is opaque here: any distinct address serves.
const int prime_vm_ops_token = 0;
const zuv_vm_ops* const prime_vm_ops = reinterpret_cast<const zuv_vm_ops*>(&prime_vm_ops_token);
int prime_object_mmap(drm_gem_obj*, zuv_vm_area*) { return prime_mmap_calls++, prime_mmap_answer; }
// The last entry comes from a reinterpret_cast, which a constant expression may not contain, so
// this table cannot be constexpr like the ones above.
const drm_gem_obj_funcs prime_mapping_funcs = {
    prime_test_free, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,         nullptr, nullptr, nullptr, prime_object_mmap, prime_vm_ops,
};

// The device's own map request, which must see a file allowed to map the
// object (and only during the call).
drm_gem_obj* prime_fops_object;
bool prime_fops_allowed;
drm_file_priv* prime_fops_file;
// The permission has to be read here because it ends with the call. The hook stores what it saw
// for the test to check afterwards.
int prime_device_mmap(zuv_file* file, zuv_vm_area*)
{
    prime_fops_file = static_cast<drm_file_priv*>(file->private_data);
    prime_fops_allowed = drm_vma_node_allows_file(&prime_fops_object->vma_node, prime_fops_file);
    return 0;
}
const drm_file_ops prime_fops = {nullptr, nullptr, nullptr, prime_device_mmap, nullptr, nullptr};

// Unlike prime_new_handle this makes no handle, so the caller owns the reference from creation and
// must drop it. The map offset is made here because the user-map tests need a range start.
prime_test_object* prime_object_new(drm_dev* dev, const drm_gem_obj_funcs* funcs)
{
    auto* t = static_cast<prime_test_object*>(kzalloc(sizeof(prime_test_object), ALLOC_KERNEL));
    t->base.funcs = funcs;
    drm_gem_object_init_private(dev, &t->base, 2 * 4096);
    EXPECT_EQ(drm_gem_offset_make(&t->base), 0);
    return t;
}

}  // namespace

TEST_F(Prime, TheUserMapHelperShiftsIntoTheObjectsRangeAndHoldsItWhileMapped)
{
    with_files(false, [&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        prime_mmap_calls = 0;
        prime_test_object* t = prime_object_new(dev, &prime_mapping_funcs);
        drm_gem_obj* obj = &t->base;
        u32 start = static_cast<u32>(drm_vma_node_start(&obj->vma_node));
        ASSERT_NE(start, 0u);

        // The object's hook: the page offset moves into the object's range
        // and the mapping holds a reference.
        prime_mmap_answer = 0;
        // The third field is the page offset. It starts at 1, so with a range start of 256, say,
        // the helper would leave 257.
        zuv_vm_area vma = {0x10000000, 0x10002000, 1, 0, nullptr, nullptr, nullptr};
        EXPECT_EQ(drm_gem_prime_user_map(obj, &vma), 0);
        EXPECT_EQ(vma.pgoff, start + 1);
        EXPECT_EQ(vma.ops, prime_vm_ops);
        EXPECT_EQ(vma.private_data, obj);
        EXPECT_EQ(refcount_get_value(&obj->refcount), 2u);
        // This stands for the end of the mapping: it returns the reference the map took, bringing
        // the count from 2 to 1.
        drm_gem_object_unref(obj);

        // A refusal passes through and keeps no reference.
        prime_mmap_answer = -EACCES;
        zuv_vm_area refused = {0x10000000, 0x10002000, 0, 0, nullptr, nullptr, nullptr};
        EXPECT_EQ(drm_gem_prime_user_map(obj, &refused), -EACCES);
        EXPECT_EQ(refused.private_data, nullptr);
        EXPECT_EQ(refcount_get_value(&obj->refcount), 1u);
        EXPECT_EQ(prime_mmap_calls, 2);
        drm_gem_object_unref(obj);

        // No hook: the device's map request, through a file allowed to map
        // the object only for the call; without one, -ENODEV.
        prime_test_object* plain = prime_object_new(dev, &prime_test_funcs);
        // The device's hook receives a file and an area but no object, so the object reaches it
        // through this global.
        prime_fops_object = &plain->base;
        // Cleared first, so that a request that does not reach the hook fails the check below.
        prime_fops_allowed = false;
        desc.fops = &prime_fops;
        zuv_vm_area through = {0x10000000, 0x10002000, 0, 0, nullptr, nullptr, nullptr};
        EXPECT_EQ(drm_gem_prime_user_map(&plain->base, &through), 0);
        EXPECT_TRUE(prime_fops_allowed);
        EXPECT_EQ(through.pgoff, static_cast<u32>(drm_vma_node_start(&plain->base.vma_node)));
        EXPECT_FALSE(drm_vma_node_allows_file(&plain->base.vma_node, prime_fops_file))
            << "the grant ends with the call";
        desc.fops = nullptr;
        zuv_vm_area none = {0x10000000, 0x10002000, 0, 0, nullptr, nullptr, nullptr};
        EXPECT_EQ(drm_gem_prime_user_map(&plain->base, &none), -ENODEV);
        drm_gem_object_unref(&plain->base);
    });
}

TEST_F(Prime, AnImportsReleaseUnmapsDetachesAndDropsTheBuffer)
{
    with_files(true, [&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        static int token;
        dma_buf_export_desc fd_desc = {"foreign", nullptr, &prime_foreign_ops, 2 * 4096, 0, nullptr, &token};
        dma_buf_obj* foreign = dma_buf_export_new(&fd_desc);
        ASSERT_FALSE(IS_ERR(foreign));

        // What an import leaves: an attachment, a mapped table and a
        // buffer reference of the object's own.
        prime_test_object* t = prime_object_new(dev, &prime_test_funcs);
        // The steps of an import are done by hand here, so the test can hold the mapped table that
        // drm_prime_import_destroy needs.
        dma_buf_attach_rec* attach = dma_buf_attachment_add(foreign, &gpu()->dev);
        ASSERT_FALSE(IS_ERR(attach));
        sg_list_table* sgt = dma_buf_attachment_map(attach, DMA_BUF_DIR_BIDIRECTIONAL);
        ASSERT_EQ(sgt, &prime_foreign_table);
        t->base.import_attach = attach;
        dma_buf_take(foreign);
        prime_foreign_unmaps = 0;

        // The export's own reference goes, leaving the one taken for the object. The release count
        // must therefore stay at 0 until the import is destroyed.
        dma_buf_drop(foreign);
        EXPECT_EQ(prime_foreign_releases, 0) << "the import holds the buffer";
        drm_prime_import_destroy(&t->base, sgt);
        EXPECT_EQ(prime_foreign_unmaps, 1);
        EXPECT_EQ(prime_foreign_releases, 1) << "unmapped, detached and dropped";
        EXPECT_FALSE(board_has("WARNING")) << board();
        // The attachment no longer exists, so the stale pointer is cleared before the object goes
        // through its free path.
        t->base.import_attach = nullptr;
        drm_gem_object_unref(&t->base);
    });
}
