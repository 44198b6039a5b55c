// Buffer sharing of the driver's objects: an export the host cannot serve,
// and through a test file layer exports with the driver's own buffer
// operations, this device's buffers imported by reference, foreign buffers
// wrapped in an object over their attachment, attachments that pin and map
// a copy of the pages, CPU access by direction, kernel and user mappings.
#include "ggtt_support.h"

#include "support/test_file_layer.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_domain.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shmem.h"
#include "drivers/gpu/drm/vyra/vyra_drm_desc.h"

#include <drm/drm_prime.h>
#include <vantu/dma-buf.h>
#include <vantu/fs.h>

#include <cstring>

using namespace vmod;
using namespace ggtt_test;

// Named: the folder's files are built as one.
namespace dmabuf_test {

// A foreign exporter whose mapping is a table of made-up frames: 64 KiB,
// 8 KiB, then an entry of no length that ends what counts.
struct foreign_state {
    // The test fills and frees this table itself. The callbacks below only hand out its address
    // and count.
    sg_list_table table = {};
    int maps = 0;
    int unmaps = 0;
    int releases = 0;
};
// The callbacks find the test's state through this pointer, so it must be set before a foreign
// buffer is used, and the state must live until the buffer's release.
foreign_state* foreign;

// Hands out the one table itself instead of a copy, so a test can tell by address that the driver
// uses the exporter's pages.
sg_list_table* foreign_map(dma_buf_attach_rec*, u32)
{
    foreign->maps++;
    return &foreign->table;
}
void foreign_unmap(dma_buf_attach_rec*, sg_list_table*, u32) { foreign->unmaps++; }
void foreign_release(dma_buf_obj*) { foreign->releases++; }

// Callbacks not named here stay null, so the foreign buffer offers mapping, unmapping and release,
// and no CPU access or vmap of its own.
const dma_buf_funcs foreign_ops = {
    .cache_sgt_mapping = 0,
    .map_dma_buf = foreign_map,
    .unmap_dma_buf = foreign_unmap,
    .release = foreign_release,
};

class SharedBuffers : public GgttTest {
protected:
    // body runs with the system region and, when `layer`, a file layer
    // that lets buffers be made; everything is freed after it.
    void run_shared(bool layer, std::function<void(vyra_device*)> body)
    {
        // The order matters: the file layer goes in before the sharing subsystem starts, the
        // regions are probed before the body makes objects, and the drain finishes pending object
        // releases before the regions are put.
        run_ggtt(
            [&](vyra_device* dev) {
                if (layer) {
                    test_file_layer_install();
                    ASSERT_EQ(dma_buf_subsystem_init(), 0);
                }
                ASSERT_EQ(gpu_memory_regions_probe(dev), 0);
                body(dev);
                gem_test::gem_state_drain(dev);
                gpu_memory_regions_put_all(dev);
            },
            false);
    }

    static dma_buf_obj* export_of(drm_vyra_gem_object* obj)
    {
        // Goes through the object's function table with no flags. The result may be an error
        // pointer, which callers check.
        return obj->base.funcs->export_buf(&obj->base, 0);
    }
};


TEST_F(SharedBuffers, WithoutTheHostsSharingAnExportFailsAndLeavesNothingBehind)
{
    run_shared(false, [&](vyra_device* dev) {
        drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(dev, 3 * PAGE_SIZE);
        ASSERT_FALSE(IS_ERR(obj));
        const u32 refs = refcount_get_value(&obj->base.refcount);
        const u32 dev_refs = refcount_get_value(&dev->drm.ref);
        // Counted after the object exists, so the comparison below covers just what the export
        // allocates. The two reference counts are likewise snapshots that the failed export has to
        // restore.
        const u32 blocks = kmalloc_class_objects_live();
        dma_buf_obj* buf = export_of(obj);
        ASSERT_TRUE(IS_ERR(buf));
        EXPECT_EQ(PTR_ERR(buf), -ENOSYS);
        EXPECT_EQ(refcount_get_value(&obj->base.refcount), refs);
        EXPECT_EQ(refcount_get_value(&dev->drm.ref), dev_refs);
        EXPECT_EQ(kmalloc_class_objects_live(), blocks);
        vyra_gem_object_put(obj);
    });
}

TEST_F(SharedBuffers, ThisDevicesBufferImportsAsTheSameObject)
{
    run_shared(true, [&](vyra_device* dev) {
        drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(dev, 2 * PAGE_SIZE);
        ASSERT_FALSE(IS_ERR(obj));
        dma_buf_obj* buf = export_of(obj);
        ASSERT_FALSE(IS_ERR(buf));
        EXPECT_STREQ(buf->exp_name, "vyra");
        EXPECT_EQ(buf->size, 2 * PAGE_SIZE);
        EXPECT_EQ(buf->resv, obj->base.resv) << "one set of fences for both sides";
        EXPECT_EQ(buf->priv, &obj->base);
        EXPECT_EQ(buf->ops->cache_sgt_mapping, 0);

        // Read after the export, so the extra reference seen below comes from the import alone.
        const u32 refs = refcount_get_value(&obj->base.refcount);
        // Importing into the device that exported the buffer gives back the exported object with
        // one more reference, and builds neither a second object nor an attachment.
        drm_gem_obj* again = vyra_gem_prime_import(&dev->drm, buf);
        ASSERT_FALSE(IS_ERR(again));
        EXPECT_EQ(again, &obj->base);
        EXPECT_EQ(refcount_get_value(&obj->base.refcount), refs + 1);
        EXPECT_TRUE(list_empty(&buf->attachments)) << "no attachment";
        drm_gem_object_unref(again);

        // The test's own reference goes first, so dropping the buffer below has to free the object
        // as well.
        vyra_gem_object_put(obj);
        dma_buf_drop(buf);  // the buffer's reference was the last
        gem_test::gem_state_drain(dev);
        // After the drain as many files have been released as created, so the buffer's file did
        // not outlive it.
        EXPECT_EQ(test_files.released, test_files.created);
    });
}

TEST_F(SharedBuffers, AForeignBufferBecomesAnObjectOverItsAttachment)
{
    // Declared outside the run, because the unmap and release callbacks still write to it when the
    // object is drained.
    foreign_state state;
    foreign = &state;
    run_shared(true, [&](vyra_device* dev) {
        // Only the address is used, as a private pointer that is not null. None of the foreign
        // callbacks reads it.
        static int token;
        ASSERT_EQ(sg_table_alloc(&state.table, 3, ALLOC_KERNEL), 0);
        // 64 KiB and 8 KiB are 16 and 2 pages of 4 KiB, which make up the 18 pages the buffer is
        // exported with. The last entry adds nothing.
        const u32 lengths[] = {64 * 1024, 8 * 1024, 0};
        u32 i = 0;
        for (sg_entry* e = state.table.first; e; e = sg_next_entry(e), i++) {
            // Frames start 32 pages apart while the longest entry covers 16, so no two entries
            // touch. The frames are made up, so the test checks addresses and lengths without
            // reading the memory.
            sg_set_page(e, zuv_pfn_to_page(0x10000 + 32 * i), lengths[i], 0);
            e->dma_address = (0x10000 + 32 * i) << PAGE_SHIFT;
        }
        dma_buf_export_desc desc = {"foreign", nullptr, &foreign_ops, 18 * PAGE_SIZE, 0, nullptr, &token};
        dma_buf_obj* buf = dma_buf_export_new(&desc);
        ASSERT_FALSE(IS_ERR(buf));

        drm_gem_obj* gem = vyra_gem_prime_import(&dev->drm, buf);
        ASSERT_FALSE(IS_ERR(gem));
        drm_vyra_gem_object* obj = to_vyra_gem_object(gem);
        EXPECT_NE(gem->import_attach, nullptr);
        EXPECT_EQ(gem->resv, buf->resv);
        EXPECT_EQ(gem->size, 18 * PAGE_SIZE);
        EXPECT_STREQ(obj->ops->name, "vyra_gem_object_dmabuf");
        // A fresh import is readable through the GTT and has no pending writer.
        EXPECT_EQ(obj->read_domains, VYRA_DOMAIN_GTT);
        EXPECT_EQ(obj->write_domain, 0);

        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        EXPECT_EQ(state.maps, 1);
        // The object borrows the exporter's table instead of copying it, so the table must stay
        // allocated until the object has unmapped it.
        EXPECT_EQ(obj->mm.pages, &state.table);
        // The lengths are combined bit by bit: 0x10000 | 0x2000 = 0x12000. Each set bit tells of
        // an entry length that occurs.
        EXPECT_EQ(obj->mm.page_sizes.phys, 64u * 1024 | 8 * 1024) << "up to the entry of no length";
        vyra_gem_object_unpin_pages(obj);

        // This drops the test's reference to the buffer. The one held through the object's
        // attachment keeps it alive until the object goes.
        dma_buf_drop(buf);
        EXPECT_EQ(state.releases, 0) << "the object holds the buffer";
        vyra_gem_object_put(obj);
        gem_test::gem_state_drain(dev);
        EXPECT_EQ(state.unmaps, 1);
        EXPECT_EQ(state.releases, 1) << "detached and released with the object";
        // Freed only after the drain, when the single unmap has been counted and the object no
        // longer points at the table.
        sg_table_free(&state.table);
    });
}

TEST_F(SharedBuffers, AnAttachmentPinsThePagesAndMapsACopyOfTheirList)
{
    run_shared(true, [&](vyra_device* dev) {
        drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(dev, 5 * PAGE_SIZE);
        ASSERT_FALSE(IS_ERR(obj));
        dma_buf_obj* buf = export_of(obj);
        ASSERT_FALSE(IS_ERR(buf));

        dma_buf_attach_rec* attach = dma_buf_attachment_add(buf, dev->drm.dev);
        ASSERT_FALSE(IS_ERR(attach));
        // The pin comes with attaching, before any mapping is asked for, so the pages cannot move
        // or go away between two mappings.
        EXPECT_EQ(atomic_read(&obj->mm.pages_pins), 1) << "pinned until detached";
        sg_list_table* st = dma_buf_attachment_map(attach, DMA_BUF_DIR_TO_DEVICE);
        ASSERT_FALSE(IS_ERR(st));
        // A table of its own lets the attachment hold its own DMA addresses without touching the
        // object's list.
        EXPECT_NE(st, obj->mm.pages);
        sg_entry* mine = obj->mm.pages->first;
        u32 bytes = 0;
        // Walks both lists in step. The check inside the loop catches a copy that is too long, the
        // one after it a copy that is too short.
        for (sg_entry* e = st->first; e; e = sg_next_entry(e), mine = sg_next_entry(mine)) {
            ASSERT_NE(mine, nullptr);
            EXPECT_EQ(sg_entry_page(e), sg_entry_page(mine));
            EXPECT_EQ(e->length, mine->length);
            EXPECT_EQ(e->offset, 0u);
            // The expected DMA address is the page's physical address, so the mapping in this
            // setup translates nothing.
            EXPECT_EQ(e->dma_address, zuv_page_to_phys(sg_entry_page(e)));
            bytes += e->length;
        }
        EXPECT_EQ(mine, nullptr) << "as many entries as the object's pages use";
        EXPECT_EQ(bytes, 5 * PAGE_SIZE);
        // Undone in reverse: the mapping goes before the attachment, and removing the attachment
        // gives up the pin.
        dma_buf_attachment_unmap(attach, st, DMA_BUF_DIR_TO_DEVICE);
        dma_buf_attachment_remove(buf, attach);
        EXPECT_EQ(atomic_read(&obj->mm.pages_pins), 0);

        // An object outside every region cannot be placed in system memory.
        drm_vyra_gem_object* internal = vyra_gem_object_new_internal(dev, PAGE_SIZE);
        // Exporting such an object works; the refusal comes when a device attaches and the pages
        // would have to be placed.
        dma_buf_obj* other = export_of(internal);
        ASSERT_FALSE(IS_ERR(other));
        dma_buf_attach_rec* refused = dma_buf_attachment_add(other, dev->drm.dev);
        ASSERT_TRUE(IS_ERR(refused));
        EXPECT_EQ(PTR_ERR(refused), -EOPNOTSUPP);

        vyra_gem_object_put(internal);
        vyra_gem_object_put(obj);
        dma_buf_drop(other);
        dma_buf_drop(buf);
    });
}

TEST_F(SharedBuffers, CpuAccessTakesTheCpuDomainForWritingOnlyWhenTheDeviceMayRead)
{
    // Writing the CPU domain makes it the only one.
    const struct {
        // Directions are seen from the device. To the device means the CPU writes what the device
        // will read, so the CPU needs write access; from the device means the CPU only reads.
        u32 dir;
        u16 write_domain;
        bool only_cpu;
    } cases[] = {
        {DMA_BUF_DIR_BIDIRECTIONAL, VYRA_DOMAIN_CPU, true},
        {DMA_BUF_DIR_TO_DEVICE, VYRA_DOMAIN_CPU, true},
        {DMA_BUF_DIR_FROM_DEVICE, 0, false},
    };
    run_shared(true, [&](vyra_device* dev) {
        drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(dev, PAGE_SIZE);
        ASSERT_FALSE(IS_ERR(obj));
        dma_buf_obj* buf = export_of(obj);
        ASSERT_FALSE(IS_ERR(buf));
        for (const auto& c : cases) {
            // Ending access first puts the object into the GTT domain with no writer, so each case
            // starts from the same state whatever the one before it left.
            ASSERT_EQ(dma_buf_end_cpu_access(buf, c.dir), 0);
            EXPECT_TRUE(obj->read_domains & VYRA_DOMAIN_GTT) << "the end reads through the GTT";
            EXPECT_EQ(obj->write_domain, 0);
            ASSERT_EQ(dma_buf_start_cpu_access(buf, c.dir), 0);
            EXPECT_TRUE(obj->read_domains & VYRA_DOMAIN_CPU) << c.dir;
            // After a read-only start both the CPU and the GTT bits are set, so equality with the
            // CPU bit alone fails. A start for writing drops the GTT bit.
            EXPECT_EQ(obj->read_domains == VYRA_DOMAIN_CPU, c.only_cpu) << c.dir;
            EXPECT_EQ(obj->write_domain, c.write_domain) << c.dir;
            EXPECT_EQ(atomic_read(&obj->mm.pages_pins), 0) << "nothing stays pinned";
        }
        vyra_gem_object_put(obj);
        dma_buf_drop(buf);
    });
}

TEST_F(SharedBuffers, KernelAndUserMappings)
{
    run_shared(true, [&](vyra_device* dev) {
        drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(dev, 2 * PAGE_SIZE);
        ASSERT_FALSE(IS_ERR(obj));
        dma_buf_obj* buf = export_of(obj);
        ASSERT_FALSE(IS_ERR(buf));

        drm_kernel_map map = {};
        ASSERT_EQ(buf->ops->vmap(buf, &map), 0);
        EXPECT_FALSE(map.is_iomem);
        // The byte lies in the second page, so the mapping has to cover both pages as one
        // continuous range.
        static_cast<u8*>(map.vaddr)[PAGE_SIZE + 7] = 0x5a;
        buf->ops->vunmap(buf, &map);
        EXPECT_EQ(atomic_read(&obj->mm.pages_pins), 0);
        u8 byte = 0;
        // Reading back through the object's pages rather than the mapping shows that the write
        // reached the backing store. The pages must stay pinned while they are read.
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        ASSERT_EQ(vyra_gem_object_read_from_page(obj, PAGE_SIZE + 7, &byte, 1), 0);
        vyra_gem_object_unpin_pages(obj);
        EXPECT_EQ(byte, 0x5a);

        const struct {
            u32 start;
            u32 end;
            int result;
            const char* why;
        } areas[] = {
            {0x10000000, 0x10000000 + 3 * PAGE_SIZE, -EINVAL, "a page larger than the object"},
            {0x10000000, 0x0fff0000, -EINVAL, "an end before the start"},
            {0x10000000, 0x10000000 + 2 * PAGE_SIZE, -ENODEV, "the runtime's files map nothing"},
        };
        // The last area fits the object's two pages exactly, so it passes the driver's size checks
        // and gets the error of the layer below. That tells it apart from the areas refused for
        // their bounds.
        for (const auto& a : areas) {
            // Zeroed for each case, with only the bounds filled in, so nothing carries over from
            // the previous area.
            zuv_vm_area area = {};
            area.start = a.start;
            area.end = a.end;
            EXPECT_EQ(buf->ops->mmap(buf, &area), a.result) << a.why;
        }
        vyra_gem_object_put(obj);
        dma_buf_drop(buf);
    });
}

}  // namespace dmabuf_test
