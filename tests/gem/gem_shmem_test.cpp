// Objects backed by memory-backed files: the system region, pages gathered
// from the file into scatter entries, what happens when pages or their DMA
// mapping cannot be had, truncation, the pwrite fast path from a client's
// buffer, objects made from data and the file utilities.
#include "dma_map_refusals.h"
#include "gem_support.h"

#include "support/user_memory.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shmem.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"
#include "drivers/gpu/drm/vyra/gt/shmem_utils.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"

#include <vantu/fs.h>
#include <vantu/shmem_fs.h>

#include <cstring>
#include <vector>

using namespace vmod;
using namespace gem_test;

// Fixture for the table tests below: each case calls run_gem, which starts the runtime anew, so
// the cases need a way to get a new machine in the middle of one test.
class ShmemObjects : public GemTest {
protected:
    // A fresh machine for the next case of a table.
    void next_machine()
    {
        // The test framework runs SetUp before a test body and TearDown after it. Going down first
        // and up second keeps the pair balanced, so the framework's last TearDown still finds a
        // machine that is set up.
        TearDown();
        SetUp();
    }
};

namespace {

// The system region of the device, set up as hardware probe does.
void probe_regions(gem_device& g) { ASSERT_EQ(gpu_memory_regions_probe(g.dev.get()), 0); }

// The length in pages of each scatter entry, in table order. A test can then compare the whole
// layout with a literal list: {2, 1, 1} is one run of two pages followed by two single pages.
std::vector<u32> entry_pages(const sg_list_table* st)
{
    std::vector<u32> runs;
    for (sg_entry* e = st->first; e; e = sg_next_entry(e))
        runs.push_back(e->length >> PAGE_SHIFT);
    return runs;
}

// The byte at offset of the object's file, read from its page.
u8 file_byte(drm_vyra_gem_object* obj, u32 offset)
{
    u8 v = 0;
    // An ASSERT returns without a value and so cannot be used in a function that returns one. A
    // failed copy is recorded here and the test goes on.
    EXPECT_EQ(shmem_copy_out(obj->base.filp, offset, &v, 1), 0);
    return v;
}

// Calls the pwrite hook of the object's backing ops directly, so a test sees the hook's own
// result, such as the -ENODEV that an object with pages gives, and no fallback can hide it.
int pwrite_from(drm_vyra_gem_object* obj, u64 offset, u64 size, u64 data_ptr)
{
    vyra_gem_pwrite_args args = {1, 0, offset, size, data_ptr};
    return obj->ops->pwrite(obj, &args);
}

}  // namespace

TEST_F(ShmemObjects, TheSystemRegionCoversMemoryAndItsObjectsStartInTheCpuDomain)
{
    run_gem([](gem_device& g) {
        probe_regions(g);
        gpu_memory_region* mem = g.dev->mm.regions[INTEL_REGION_SMEM];
        EXPECT_STREQ(mem->name, "system");
        // The 128 is the ram_mb that GemTest::config gives the machine, so the two must change
        // together.
        EXPECT_EQ(mem->total_size, 128u << 20);
        EXPECT_EQ(mem->min_page_size, PAGE_SIZE);

        drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(g.dev.get(), 5000);
        ASSERT_FALSE(IS_ERR(obj));
        EXPECT_TRUE(vyra_gem_object_is_shmem(obj));
        // Sizes are rounded up to whole pages: 5000 bytes need two pages of 4096, which is 8192.
        EXPECT_EQ(obj->base.size, 8192u);
        EXPECT_EQ(obj->mm.region, mem);
        EXPECT_EQ(obj->read_domains, VYRA_DOMAIN_CPU);
        EXPECT_EQ(obj->write_domain, VYRA_DOMAIN_CPU);
        EXPECT_EQ(obj->cache_level, VYRA_CACHE_LLC) << "Kaby Lake has an LLC";
        EXPECT_TRUE(vyra_gem_object_backed_by_pages(obj));
        EXPECT_EQ(obj->base.filp->mapping->flags, 0x100cd2u) << "high memory allowed, not the DMA32 zone";
        EXPECT_FALSE(vyra_gem_object_is_shmem(vyra_gem_object_new_internal(g.dev.get(), PAGE_SIZE)));
        vyra_gem_object_put(obj);
        // Freeing may still be under way after the put. The drain waits for the driver's queue,
        // flushes the free list and waits for RCU callbacks, so the region's object list can be
        // checked only after it, and the regions are put last.
        g.drain();
        EXPECT_TRUE(list_empty(&mem->objects.list));
        gpu_memory_regions_put_all(g.dev.get());
    });
    // The missing mount is reported but is not fatal: probe_regions has already required the probe
    // to return 0. The -19 in the message is -ENODEV.
    EXPECT_TRUE(board_has("[drm] Unable to create a private tmpfs mount, hugepage support will be disabled(-19).\n"));
}

TEST_F(ShmemObjects, ThePlatformChoosesTheFileMaskAndTheCacheLevel)
{
    // The simulated GPU is the same in every row; only the info record passed to run_gem differs.
    // Differences in mask and cache level therefore follow from the record and not from the PCI
    // device.
    const struct {
        const device_info_record* info;
        alloc_flags mask;
        u32 cache_level;
    } cases[] = {
        {&kabylake_gt2_info, 0x100cd2, VYRA_CACHE_LLC},
        {&i965g_info, 0x100cd4, VYRA_CACHE_NONE},  // the 32-bit DMA zone, no LLC
        {&g45_info, 0x100cd2, VYRA_CACHE_NONE},
    };
    for (const auto& c : cases) {
        run_gem(
            [&](gem_device& g) {
                probe_regions(g);
                drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(g.dev.get(), PAGE_SIZE);
                ASSERT_FALSE(IS_ERR(obj));
                EXPECT_EQ(obj->base.filp->mapping->flags, c.mask) << platform_names[c.info->platform];
                EXPECT_EQ(obj->cache_level, c.cache_level) << platform_names[c.info->platform];
                vyra_gem_object_put(obj);
                g.drain();
                gpu_memory_regions_put_all(g.dev.get());
            },
            *c.info);
        next_machine();
    }
}

TEST_F(ShmemObjects, ConsecutiveFramesShareAnEntryAndOthersStartANewOne)
{
    run_gem([&](gem_device& g) {
        probe_regions(g);
        // Must come before the object takes its pages. A page used to back the records could
        // otherwise land between two of them and split the single run of 16 that is expected
        // below.
        back_page_records(machine());
        drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(g.dev.get(), 16 * PAGE_SIZE);
        ASSERT_FALSE(IS_ERR(obj));
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        EXPECT_EQ(entry_pages(obj->mm.pages), std::vector<u32>{16}) << "the host hands out pages in order";
        // phys is the OR of the entry lengths in bytes, so one entry of 16 pages gives just 65536.
        EXPECT_EQ(obj->mm.page_sizes.phys, 16 * PAGE_SIZE);
        EXPECT_EQ(obj->mm.pages->entry_count, 1u) << "the table is trimmed to what it uses";
        EXPECT_TRUE(mapping_is_unevictable(obj->base.filp->mapping));
        // No translation lies between the device and memory here: the DMA address of an entry is
        // the physical address of its first page.
        EXPECT_EQ(obj->mm.pages->first->dma_address, zuv_page_to_phys(sg_entry_page(obj->mm.pages->first)));
        vyra_gem_object_unpin_pages(obj);
        // Unpinning leaves the pages with the object; it is put_pages that gives them back. The
        // file's mapping is expected to be evictable again only after this call.
        ASSERT_EQ(vyra_gem_object_put_pages(obj), 0);
        EXPECT_FALSE(mapping_is_unevictable(obj->base.filp->mapping));
        vyra_gem_object_put(obj);

        // Pages the file already holds keep their frames: written in the
        // order 2, 0, 1, 3, pages 0 and 1 follow each other, 2 and 3 not.
        obj = vyra_gem_object_new_shmem(g.dev.get(), 4 * PAGE_SIZE);
        ASSERT_FALSE(IS_ERR(obj));
        u8 byte = 1;
        // Each one-byte write makes the file allocate that page, so the order of the writes
        // decides the frames. If the first frame is f, page 2 gets f, page 0 gets f+1, page 1 gets
        // f+2 and page 3 gets f+3.
        for (u32 page : {2u, 0u, 1u, 3u})
            ASSERT_EQ(shmem_copy_in(obj->base.filp, page * PAGE_SIZE, &byte, 1), 0);
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        // Read in object order the frames are f+1, f+2, f, f+3. Only the first two are
        // consecutive, hence one entry of two pages and two entries of one.
        EXPECT_EQ(entry_pages(obj->mm.pages), (std::vector<u32>{2, 1, 1}));
        // The lengths 8192, 4096 and 4096 are ORed and not added, which gives 12288: the repeated
        // single page leaves no trace.
        EXPECT_EQ(obj->mm.page_sizes.phys, 2 * PAGE_SIZE | PAGE_SIZE);
        vyra_gem_object_unpin_pages(obj);
        vyra_gem_object_put(obj);
        g.drain();
        gpu_memory_regions_put_all(g.dev.get());
    });
}

TEST_F(ShmemObjects, APageThatCannotBeHadCallsTheShrinkerOnceThenGivesUp)
{
    // Each row: how many page allocations fail in a row.
    const struct {
        u32 failures;
        int result;
    } cases[] = {
        {1, 0},        // the retry after the shrink gets the page
        {2, -ENOMEM},  // the retry fails too
    };
    for (const auto& c : cases) {
        run_gem([&](gem_device& g) {
            probe_regions(g);
            back_page_records(machine());
            // What the shrinker finds: three purgeable objects of 4 pages
            // and one that is still needed.
            std::vector<drm_vyra_gem_object*> purgeable;
            // These objects use the real_store of the test support, whose log counts put_pages
            // calls. That count is how the test sees which objects the shrinker emptied.
            for (int i = 0; i < 3; i++) {
                purgeable.push_back(g.object_with_pages(4 * PAGE_SIZE, true));
                ASSERT_NE(purgeable.back(), nullptr);
            }
            drm_vyra_gem_object* needed = g.object_with_pages(4 * PAGE_SIZE, false);
            ASSERT_NE(needed, nullptr);

            drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(g.dev.get(), 4 * PAGE_SIZE);
            ASSERT_FALSE(IS_ERR(obj));
            // Page 0 is in the file already: the failure hits page 1.
            u8 byte = 7;
            ASSERT_EQ(shmem_copy_in(obj->base.filp, 0, &byte, 1), 0);
            // Armed only now, because the four objects above and the write of page 0 also allocate
            // pages and would use up the failures meant for the pin.
            machine().fail_calls("AllocPage", c.failures);
            EXPECT_EQ(vyra_gem_object_lock_and_pin_pages(obj), c.result) << c.failures;
            // The shrink asked for twice the object's pages: two purgeable
            // objects went, once, whatever the retry gave.
            EXPECT_EQ(log_of(purgeable[0])->puts, 1);
            EXPECT_EQ(log_of(purgeable[1])->puts, 1);
            // The target is 2 * 4 = 8 pages, and the first two purgeable objects gave 4 each, so
            // the third is not touched.
            EXPECT_EQ(log_of(purgeable[2])->puts, 0) << "the target was reached before it";
            EXPECT_TRUE(vyra_gem_object_has_pages(purgeable[2]));
            EXPECT_EQ(log_of(needed)->puts, 0) << "an object still needed keeps its pages";
            EXPECT_TRUE(vyra_gem_object_has_pages(needed));
            if (c.result) {
                // A failed pin has to undo everything: no pages on the object, the mapping
                // evictable again and no reference left on page 0.
                EXPECT_FALSE(vyra_gem_object_has_pages(obj));
                EXPECT_FALSE(mapping_is_unevictable(obj->base.filp->mapping));
                // The page collected before the failure was let go again:
                // the file's reference is its only one.
                page* first = zuv_mapping_page_lookup(obj->base.filp->mapping, 0, 0, false);
                ASSERT_NE(first, nullptr);
                EXPECT_EQ(first->ref_count, 2) << "the file's and this lookup's";
                // Gives back the reference taken by the lookup. Kept, it would hold the page after
                // the file has gone.
                pages_put_order(first, 0);
                // Nothing is left half done: the next attempt works.
                ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
            }
            // Both rows get here with exactly one pin held, from the first attempt or from the
            // repeated one, so the unpin below fits both. The 7 was written before the failure and
            // must have outlived it.
            EXPECT_EQ(file_byte(obj, 0), 7);
            vyra_gem_object_unpin_pages(obj);
            vyra_gem_object_put(obj);
            for (drm_vyra_gem_object* p : purgeable)
                vyra_gem_object_put(p);
            vyra_gem_object_put(needed);
            g.drain();
            gpu_memory_regions_put_all(g.dev.get());
        });
        next_machine();
    }
}

TEST_F(ShmemObjects, AFailedDmaMappingIsRetriedOnceWithAPagePerEntry)
{
    // purgeable: a 4-page object the shrinker may release when the mapping
    // is refused; with it there, the retry inside the preparation takes
    // the table as first built, without the single-page rebuild.
    const struct {
        // How many table mappings in a row are refused. With one refusal and nothing to shrink,
        // the table is rebuilt with one page per entry and the second mapping succeeds; with two,
        // the rebuilt table is refused as well and the pin fails with a warning.
        u32 refusals;
        bool purgeable;
        int result;
        std::vector<u32> entries;
        bool warned;
    } cases[] = {
        {1, false, 0, {1, 1, 1, 1}, false},
        {2, false, -ENOMEM, {}, true},
        {1, true, 0, {4}, false},
    };
    for (const auto& c : cases) {
        run_gem([&](gem_device& g) {
            probe_regions(g);
            back_page_records(machine());
            drm_vyra_gem_object* purgeable = c.purgeable ? g.object_with_pages(4 * PAGE_SIZE, true) : nullptr;
            drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(g.dev.get(), 4 * PAGE_SIZE);
            ASSERT_FALSE(IS_ERR(obj));
            // Set after the purgeable object has its pages. That object's store fills in the DMA
            // addresses itself, so it would not use up a refusal in any case.
            refuse_dma_table_maps(c.refusals);
            EXPECT_EQ(vyra_gem_object_lock_and_pin_pages(obj), c.result);
            // Two attempts in every row: the refused one, then either the mapping of the rebuilt
            // table or, in the last row, the retry after the shrink.
            EXPECT_EQ(dma_maps.calls, 2u);
            if (!c.result) {
                EXPECT_EQ(entry_pages(obj->mm.pages), c.entries);
                // The entries of a row are all equally long, so the OR of their lengths is the
                // length of the first: 4096 for {1, 1, 1, 1} and 16384 for {4}.
                EXPECT_EQ(obj->mm.page_sizes.phys, c.entries[0] * PAGE_SIZE);
                vyra_gem_object_unpin_pages(obj);
            } else {
                EXPECT_FALSE(vyra_gem_object_has_pages(obj));
                EXPECT_FALSE(mapping_is_unevictable(obj->base.filp->mapping));
                // The pages themselves were had and only the mapping failed, so all four must
                // still be in the file, without the reference the object held while it tried.
                for (u32 i = 0; i < 4; i++) {
                    page* pg = zuv_mapping_page_lookup(obj->base.filp->mapping, i, 0, false);
                    ASSERT_NE(pg, nullptr);
                    EXPECT_EQ(pg->ref_count, 2) << "the file's and this lookup's, page " << i;
                    pages_put_order(pg, 0);
                }
            }
            if (purgeable) {
                EXPECT_EQ(log_of(purgeable)->puts, 1) << "released for the mapping";
                vyra_gem_object_put(purgeable);
            }
            vyra_gem_object_put(obj);
            g.drain();
            gpu_memory_regions_put_all(g.dev.get());
        });
        // Checked for rows without a warning too, and before next_machine replaces the machine
        // whose board is read.
        EXPECT_EQ(board_has("Failed to DMA remap 4 pages\n"), c.warned) << board();
        next_machine();
    }
}

TEST_F(ShmemObjects, ContentsSurviveThePagesButNotATruncation)
{
    run_gem([&](gem_device& g) {
        probe_regions(g);
        drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(g.dev.get(), 2 * PAGE_SIZE);
        ASSERT_FALSE(IS_ERR(obj));
        auto* vaddr = static_cast<u8*>(vyra_gem_object_lock_and_map(obj, MAP_WB));
        ASSERT_FALSE(IS_ERR(vaddr));
        // Offset 5000 is byte 904 of page 1, so the check below also shows that the second page is
        // handled and not just the first.
        vaddr[5000] = 0x3c;
        vyra_gem_object_unpin_map(obj);
        // Possible only because unpin_map dropped the pin that lock_and_map took.
        ASSERT_EQ(vyra_gem_object_put_pages(obj), 0);
        EXPECT_EQ(file_byte(obj, 5000), 0x3c) << "the page went back to the file";
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        EXPECT_EQ(obj->read_domains, VYRA_DOMAIN_CPU);
        vyra_gem_object_unpin_pages(obj);
        ASSERT_EQ(vyra_gem_object_put_pages(obj), 0);

        // Truncation discards the file's pages for good and marks the object purged. From here on,
        // pinning and pwrite must fail instead of handing out fresh zeroed pages as if they were
        // the old contents.
        vyra_gem_object_truncate(obj);
        EXPECT_EQ(obj->mm.madvise, VYRA_MADV_PURGED);
        EXPECT_EQ(obj->base.filp->mapping->nr_pages, 0u);
        EXPECT_EQ(vyra_gem_object_lock_and_pin_pages(obj), -EFAULT);
        u8* user = user_buffer(machine(), 8);
        // The client buffer is valid, so this -EFAULT comes from the purged object and not from
        // the address.
        EXPECT_EQ(pwrite_from(obj, 0, 8, host_addr(user)), -EFAULT);
        EXPECT_EQ(obj->base.filp->mapping->nr_pages, 0u) << "nothing came back";
        vyra_gem_object_put(obj);
        g.drain();
        gpu_memory_regions_put_all(g.dev.get());
    });
}

TEST_F(ShmemObjects, PwriteCopiesFromTheClientAcrossAPageEnd)
{
    run_gem([&](gem_device& g) {
        probe_regions(g);
        drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(g.dev.get(), 2 * PAGE_SIZE);
        ASSERT_FALSE(IS_ERR(obj));
        u8* user = user_buffer(machine(), 16);
        for (u32 i = 0; i < 10; i++)
            user[i] = static_cast<u8>(0xa0 + i);
        // The range is 4090 to 4099: six bytes, 0xa0 to 0xa5, end page 0 and four, 0xa6 to 0xa9,
        // begin page 1. The copy has to be split there, with the source carrying on where it
        // stopped.
        ASSERT_EQ(pwrite_from(obj, 4090, 10, host_addr(user)), 0);
        for (u32 i = 0; i < 6; i++)
            EXPECT_EQ(file_byte(obj, 4090 + i), 0xa0 + i) << "page 0, byte " << 4090 + i;
        for (u32 i = 0; i < 4; i++)
            EXPECT_EQ(file_byte(obj, PAGE_SIZE + i), 0xa6 + i) << "page 1, byte " << i;
        // The bytes on either side of the range were never written and must read as zero, which
        // catches a copy that starts early or runs long.
        EXPECT_EQ(file_byte(obj, 4089), 0);
        EXPECT_EQ(file_byte(obj, PAGE_SIZE + 4), 0);
        EXPECT_FALSE(vyra_gem_object_has_pages(obj)) << "the fast path leaves the pages alone";
        vyra_gem_object_put(obj);
        g.drain();
        gpu_memory_regions_put_all(g.dev.get());
    });
}

TEST_F(ShmemObjects, PwriteRefusesWhatItCannotServeAndUnsafeClientRanges)
{
    run_gem([&](gem_device& g) {
        probe_regions(g);
        drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(g.dev.get(), 2 * PAGE_SIZE);
        ASSERT_FALSE(IS_ERR(obj));
        // A mapped page, then one that is reserved but not mapped.
        u8* user = user_buffer(machine(), PAGE_SIZE);
        std::memset(user, 0x11, PAGE_SIZE);
        auto* kernel = static_cast<u8*>(kmalloc(64, ALLOC_KERNEL));
        const u64 u = host_addr(user);
        // The -EFAULT rows stay within the object's 8192 bytes, so only the client address can be
        // at fault. In the wrapping client range, 0xfffffffc + 8 passes the end of the 32-bit
        // address space. In the wrapping offset, 2^64 - 4 + 8 comes to 4, which a plain sum check
        // would take for a place inside the object. The last row's client range is bad too, so its
        // -EINVAL shows that the object's bounds decide first.
        const struct {
            u64 offset, size, data;
            int result;
            const char* why;
        } cases[] = {
            {0, 8, u | u64{1} << 32, -EFAULT, "an upper half in the client pointer"},
            {0, 8, host_addr(kernel), -EFAULT, "a kernel pointer"},
            {0, 8, 0, -EFAULT, "a null pointer"},
            {PAGE_SIZE - 4, 8, u + PAGE_SIZE - 4, -EFAULT, "running into the unmapped page"},
            {0, 8, 0xfffffffcu, -EFAULT, "a client range that wraps"},
            {2 * PAGE_SIZE - 4, 8, u, -EINVAL, "past the object's end"},
            {~u64{0} - 3, 8, u, -EINVAL, "an offset that wraps"},
            {0, ~u64{0}, u, -EINVAL, "a size that wraps"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(pwrite_from(obj, c.offset, c.size, c.data), c.result) << c.why;
        // Byte 4098 is in the range 4092 to 4099 of the row that runs into the unmapped page, in
        // the part whose source could not be read.
        EXPECT_EQ(file_byte(obj, PAGE_SIZE + 2), 0) << "the refused copy wrote nothing";
        kfree(kernel);

        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        EXPECT_EQ(pwrite_from(obj, 0, 8, u), -ENODEV) << "with pages the generic path writes";
        vyra_gem_object_unpin_pages(obj);
        // The pages must go before the madvise checks, since an object that has them answers
        // -ENODEV, as just seen.
        ASSERT_EQ(vyra_gem_object_put_pages(obj), 0);
        // Set by hand, so the object moves between no shrinker lists. The same call succeeds once
        // the old value is back, which leaves madvise as the only cause of the refusal.
        obj->mm.madvise = VYRA_MADV_DONTNEED;
        EXPECT_EQ(pwrite_from(obj, 0, 8, u), -EFAULT) << "a purgeable object";
        obj->mm.madvise = VYRA_MADV_WILLNEED;
        EXPECT_EQ(pwrite_from(obj, 0, 8, u), 0);
        EXPECT_EQ(file_byte(obj, 7), 0x11);
        vyra_gem_object_put(obj);
        g.drain();
        gpu_memory_regions_put_all(g.dev.get());
    });
}

TEST_F(ShmemObjects, ObjectsAndFilesMadeFromDataHoldIt)
{
    run_gem([&](gem_device& g) {
        probe_regions(g);
        // 4196 bytes, so the object takes two pages and the data ends 100 bytes into the second.
        std::vector<u8> data(PAGE_SIZE + 100);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<u8>(i * 7);
        drm_vyra_gem_object* obj =
            vyra_gem_object_new_shmem_from_data(g.dev.get(), data.data(), static_cast<u32>(data.size()));
        ASSERT_FALSE(IS_ERR(obj));
        EXPECT_EQ(obj->base.size, 2 * PAGE_SIZE);
        std::vector<u8> back(data.size());
        ASSERT_EQ(shmem_copy_out(obj->base.filp, 0, back.data(), static_cast<u32>(back.size())), 0);
        EXPECT_EQ(back, data);

        // A shmem object hands out its own file; another object a copy.
        zuv_file* own = shmem_create_from_object(obj);
        EXPECT_EQ(own, obj->base.filp);
        // One reference is the object's and one is the caller's, which is why own is put here
        // although the object still uses the file.
        EXPECT_EQ(own->count, 2);
        zuv_file_put(own);

        drm_vyra_gem_object* internal = vyra_gem_object_new_internal(g.dev.get(), PAGE_SIZE);
        ASSERT_FALSE(IS_ERR(internal));
        auto* iv = static_cast<u8*>(vyra_gem_object_lock_and_map(internal, MAP_WB));
        ASSERT_FALSE(IS_ERR(iv));
        std::memset(iv, 0x5e, PAGE_SIZE);
        vyra_gem_object_unpin_map(internal);
        zuv_file* copy = shmem_create_from_object(internal);
        ASSERT_FALSE(IS_ERR(copy));
        EXPECT_EQ(copy->inode->size, static_cast<s64>(PAGE_SIZE));
        u8 b = 0;
        // The last byte of the page, to show that the copy covers the whole object.
        ASSERT_EQ(shmem_copy_out(copy, PAGE_SIZE - 1, &b, 1), 0);
        EXPECT_EQ(b, 0x5e);

        // A whole-file mapping holds the pages until it goes.
        auto* mapped = static_cast<u8*>(shmem_pin_map(copy));
        ASSERT_NE(mapped, nullptr);
        EXPECT_TRUE(mapping_is_unevictable(copy->mapping));
        EXPECT_EQ(mapped[17], 0x5e);
        // Written through the mapping and read back through the file after the unmap, which shows
        // that the mapping gives the file's own pages and not a copy.
        mapped[17] = 0x01;
        page* pg = zuv_mapping_page_lookup(copy->mapping, 0, 0, false);
        EXPECT_EQ(pg->ref_count, 3) << "the file's, the mapping's and this lookup's";
        shmem_unpin_map(copy, mapped);
        // The lookup's reference keeps pg valid across the unmap, so the count can still be read;
        // it is dropped two lines later.
        EXPECT_EQ(pg->ref_count, 2);
        EXPECT_FALSE(mapping_is_unevictable(copy->mapping));
        pages_put_order(pg, 0);
        ASSERT_EQ(shmem_copy_out(copy, 17, &b, 1), 0);
        EXPECT_EQ(b, 0x01);
        zuv_file_put(copy);

        const char text[] = "a copy across two pages";
        zuv_file* file = shmem_create_from_data("blob", text, sizeof text);
        ASSERT_FALSE(IS_ERR(file));
        // sizeof counts the terminator, so this is 24 bytes: 4 at the end of page 0 and 20 in page
        // 1. All of them lie beyond the 24 bytes the file was made from.
        ASSERT_EQ(shmem_copy_in(file, PAGE_SIZE - 4, text, sizeof text), 0);
        char out[sizeof text] = {};
        ASSERT_EQ(shmem_copy_out(file, PAGE_SIZE - 4, out, sizeof out), 0);
        EXPECT_STREQ(out, text);
        zuv_file_put(file);

        vyra_gem_object_put(internal);
        vyra_gem_object_put(obj);
        // All objects have to be put before the drain, and the drain has to finish before the
        // regions go.
        g.drain();
        gpu_memory_regions_put_all(g.dev.get());
    });
}
