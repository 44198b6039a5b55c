// Object pages: obtaining and giving them back, pins, what installing them
// derives, the page-index lookup and kernel mappings of whole objects.
#include "gem_support.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt.h"

#include <vantu/cpuinfo.h>

#include <algorithm>
#include <numeric>
#include <random>

using namespace vmod;
using namespace gem_test;

using GemPages = GemTest;

// The pin count decides whether put_pages may act, and the store's get and put counts show whether
// it was really asked. Two pins are taken so that the refusal is seen both at two and at one.
TEST_F(GemPages, PutPagesOfAPinnedObjectIsBusyAndKeepsThem)
{
    run_gem([](gem_device& g) {
        store_log& log = g.new_log();
        drm_vyra_gem_object* obj = g.object(2 * PAGE_SIZE, &real_store, &log);
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        EXPECT_EQ(log.gets, 1);
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        EXPECT_EQ(log.gets, 1) << "a second pin reuses the pages";

        EXPECT_EQ(vyra_gem_object_put_pages(obj), -EBUSY);
        EXPECT_TRUE(vyra_gem_object_has_pages(obj));
        EXPECT_EQ(log.puts, 0);

        vyra_gem_object_unpin_pages(obj);
        // Pins are counted, not just noted: after one unpin of two the pages must still stay.
        EXPECT_EQ(vyra_gem_object_put_pages(obj), -EBUSY) << "one pin is left";
        vyra_gem_object_unpin_pages(obj);
        EXPECT_EQ(vyra_gem_object_put_pages(obj), 0);
        EXPECT_FALSE(vyra_gem_object_has_pages(obj));
        EXPECT_EQ(log.puts, 1);
        // Giving back pages that are not there succeeds and does not reach the store, as the
        // unchanged puts count shows.
        EXPECT_EQ(vyra_gem_object_put_pages(obj), 0) << "nothing to give back";
        EXPECT_EQ(log.puts, 1);
        vyra_gem_object_put(obj);
    });
}

// Failure is provoked at two depths: first by the madvise state, before the store is involved,
// then by the store itself. After both, the pin count must be back at zero, since a stray pin
// would make put_pages answer -EBUSY from then on.
TEST_F(GemPages, APurgeableObjectGetsNoPagesAndAFailedGetLeavesNoPin)
{
    run_gem([](gem_device& g) {
        // The refusal is reported as a debug message, so debug output has to be on for the count
        // at the end; it is switched off again below.
        show_driver_debug();
        store_log& log = g.new_log();
        drm_vyra_gem_object* obj = g.object(PAGE_SIZE, &real_store, &log);
        for (u32 madv : {VYRA_MADV_DONTNEED, VYRA_MADV_PURGED}) {
            obj->mm.madvise = madv;
            EXPECT_EQ(vyra_gem_object_lock_and_pin_pages(obj), -EFAULT);
            // Mapping obtains pages in the same way, so it meets the same refusal and hands it
            // back as an error pointer.
            EXPECT_TRUE(IS_ERR(vyra_gem_object_lock_and_map(obj, MAP_WB)));
        }
        EXPECT_EQ(log.gets, 0) << "the store is never asked";
        EXPECT_EQ(atomic_read(&obj->mm.pages_pins), 0);

        // Wanted again, the object gets past the madvise check, so the error injected next comes
        // from the store.
        obj->mm.madvise = VYRA_MADV_WILLNEED;
        log.get_result = -ENOSPC;
        EXPECT_EQ(vyra_gem_object_lock_and_pin_pages(obj), -ENOSPC);
        void* map = vyra_gem_object_lock_and_map(obj, MAP_WB);
        // The store's own error reaches the caller unchanged through the mapping path too.
        EXPECT_EQ(PTR_ERR(map), -ENOSPC);
        EXPECT_EQ(atomic_read(&obj->mm.pages_pins), 0);
        vyra_gem_object_put(obj);
        zuv515_debug = 0;
    });
    // Two madvise states times two calls, pinning and mapping. The two -ENOSPC failures do not
    // write this message.
    EXPECT_EQ(count_of(board(), "Attempting to obtain a purgeable object\n"), 4u);
}

// First installs hand-made tables to see how the usable page sizes are worked out, then lets the
// store supply pages to see which device list an object joins and how the totals move.
TEST_F(GemPages, InstallingPagesDerivesPageSizesAndShrinkerPlace)
{
    // A GTT that takes 4 KB, 64 KB and 2 MB pages.
    struct page_size_case {
        // Mask of the chunk sizes the backing memory is said to have.
        u32 phys;
        // Mask of GTT page sizes expected from it. A supported size is included when phys has a
        // bit at that size or above: 0x200000 brings in 0x1000 and 0x10000 too, giving 0x211000,
        // while 0x4000 is no supported size and only confirms 0x1000.
        u32 sg;
    } page_size_cases[] = {
        {0x1000, 0x1000},
        {0x1000 | 0x4000, 0x1000},
        {0x10000 | 0x1000, 0x11000},
        {0x200000, 0x211000},
        {0x400000 | 0x1000, 0x211000},  // beyond 2 MB still only reaches 2 MB pages
    };
    run_gem([&](gem_device& g) {
        store_log& log = g.new_log();
        g.dev->__info.page_sizes = 0x1000 | 0x10000 | 0x200000;
        for (const auto& c : page_size_cases) {
            drm_vyra_gem_object* obj = g.object(PAGE_SIZE, &frames_store, &log, 0);
            // Allocated on the heap because the object takes the table over, and put_pages later
            // hands it to the store.
            auto* table = static_cast<sg_list_table*>(kzalloc(sizeof(sg_list_table), ALLOC_KERNEL));
            ASSERT_EQ(sg_table_alloc(table, 1, ALLOC_KERNEL), 0);
            sg_set_page(table->first, zuv_pfn_to_page(fake_first_frame), PAGE_SIZE, 0);
            // Installs the table directly instead of going through get_pages, so the test can
            // choose the mask. The single one-page entry need not match it, as the sizes are
            // derived from the mask alone.
            vyra_gem_object_set_pages(obj, table, c.phys);
            EXPECT_EQ(obj->mm.page_sizes.phys, c.phys);
            EXPECT_EQ(obj->mm.page_sizes.sg, c.sg) << std::hex << c.phys;
            // Installing pages takes no pin, so they can be given back at once.
            EXPECT_EQ(vyra_gem_object_put_pages(obj), 0);
            EXPECT_EQ(obj->mm.page_sizes.sg, 0u);
            vyra_gem_object_put(obj);
        }

        // A shrinkable store's object joins the shrink list, a volatile one
        // the purge list; a tiled one under the quirk stays off both.
        vyra_device* dev = g.dev.get();
        drm_vyra_gem_object* plain = g.object(2 * PAGE_SIZE, &real_store, &log);
        drm_vyra_gem_object* vol = g.object(PAGE_SIZE, &real_store, &log, MEM_STRUCT_PAGES, OBJ_VOLATILE);
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(plain), 0);
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(vol), 0);
        // Both objects count, whichever list they are on, and pinned pages do not keep them off.
        // The sizes add up as 2 + 1 pages.
        EXPECT_EQ(dev->mm.shrink_count, 2u);
        EXPECT_EQ(dev->mm.shrink_memory, 3u * PAGE_SIZE);
        // The same link member puts an object on either list, so the head's first entry tells
        // which list it joined.
        EXPECT_EQ(dev->mm.shrink_list.next, &plain->mm.shrink_link);
        EXPECT_EQ(dev->mm.purge_list.next, &vol->mm.shrink_link);
        // Pages of a volatile object are marked as not needed on arrival, which is why it goes to
        // the purge list.
        EXPECT_EQ(vol->mm.madvise, VYRA_MADV_DONTNEED);

        dev->quirks |= QUIRK_PIN_SWIZZLED_PAGES;
        drm_vyra_gem_object* tiled = g.object(PAGE_SIZE, &real_store, &log);
        // The field holds the tiling mode together with the stride. A mode other than zero makes
        // the object tiled, and with the quirk set above it must not be shrunk.
        tiled->tiling_stride = 512 << 7 | 1;
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(tiled), 0);
        EXPECT_TRUE(tiled->flags & OBJ_TILING_QUIRK);
        // The quirk keeps the object off the lists with a shrink pin. That is separate from the
        // page pins, so the pages can still be given back below.
        EXPECT_EQ(atomic_read(&tiled->mm.shrink_pins), 1);
        EXPECT_EQ(dev->mm.shrink_count, 2u);

        // Leaving is the reverse of joining: once the pages are gone, each listed object must be
        // unlinked and its size taken off the totals.
        for (drm_vyra_gem_object* obj : {plain, vol, tiled}) {
            vyra_gem_object_unpin_pages(obj);
            EXPECT_EQ(vyra_gem_object_put_pages(obj), 0);
        }
        EXPECT_EQ(vol->mm.madvise, VYRA_MADV_WILLNEED) << "a volatile object's contents are wanted again";
        EXPECT_EQ(dev->mm.shrink_count, 0u);
        EXPECT_EQ(dev->mm.shrink_memory, 0u);
        EXPECT_TRUE(list_empty(&dev->mm.shrink_list));
        EXPECT_TRUE(list_empty(&dev->mm.purge_list));
        for (drm_vyra_gem_object* obj : {plain, vol, tiled})
            vyra_gem_object_put(obj);
    });
}

// The dirty mark and the CPU write domain are set by hand before any pages exist. Installing pages
// flushes them and must clear both, because nothing in the CPU cache is then left to write back.
TEST_F(GemPages, DirtyCachesAreFlushedWhenPagesArriveAndTheCpuDomainDropped)
{
    run_gem([](gem_device& g) {
        store_log& log = g.new_log();
        drm_vyra_gem_object* obj = g.object(PAGE_SIZE, &real_store, &log);
        obj->cache_dirty = 1;
        obj->write_domain = VYRA_DOMAIN_CPU;
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        EXPECT_EQ(obj->cache_dirty, 0u);
        EXPECT_EQ(obj->write_domain, 0u);
        vyra_gem_object_unpin_pages(obj);
        vyra_gem_object_put(obj);
    });
}

// The TLB invalidation itself (its registers per engine) is the GT's; here
// the GT is at its wedged start, as after a load whose engines cannot run,
// so the invalidation has nothing to flush.
TEST_F(GemPages, TakingAwayPagesOfABoundObjectForgetsTheBindingOnce)
{
    run_gem([](gem_device& g) {
        store_log& log = g.new_log();
        drm_vyra_gem_object* obj = g.object(PAGE_SIZE, &real_store, &log);
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        // Set by hand in place of a real binding. It tells put_pages that the GPU may still hold
        // translations for these pages.
        obj->flags |= OBJ_WAS_BOUND;
        vyra_gem_object_unpin_pages(obj);
        EXPECT_EQ(vyra_gem_object_put_pages(obj), 0);
        EXPECT_FALSE(obj->flags & OBJ_WAS_BOUND);

        // A second round without setting the flag: pages that come and go must not bring it back
        // by themselves.
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        vyra_gem_object_unpin_pages(obj);
        EXPECT_EQ(vyra_gem_object_put_pages(obj), 0);
        EXPECT_FALSE(obj->flags & OBJ_WAS_BOUND) << "not bound since";
        // Any runtime wakeref taken on the way must be returned, or the device could never go to
        // sleep.
        EXPECT_EQ(g.dev->runtime_pm.wakeref_count, 0u) << "the wakeref went back";
        vyra_gem_object_put(obj);
    });
}

// ---------------------------------------------------------------------------
// Page lookup.

TEST_F(GemPages, LookupAnswersEveryPageOfALargeObjectInAnyOrder)
{
    // Large enough for the lookup to cover a great many runs, with requests jumping far ahead and
    // back again.
    constexpr u32 pages = 10000;
    // Where each page lies: its frame, and the bytes of its run from it on.
    std::vector<u32> frame(pages), run_left(pages);
    // Builds the expected answers from the same rule the made-up store uses, run by run. The last
    // run is cut short where the object ends.
    for (u32 p = 0, entry = 0; p < pages; entry++) {
        u32 n = std::min(fake_run_pages(entry), pages - p);
        for (u32 i = 0; i < n; i++) {
            frame[p + i] = fake_frame_of(p + i);
            // Bytes from this page to the end of its run: in a run of three pages these are three,
            // two and one page.
            run_left[p + i] = (n - i) * PAGE_SIZE;
        }
        p += n;
    }
    std::vector<u32> order(pages);
    std::iota(order.begin(), order.end(), 0);
    // The fixed seed makes a failing order come back on the next run.
    std::shuffle(order.begin(), order.end(), std::mt19937(53));

    run_gem([&](gem_device& g) {
        store_log& log = g.new_log();
        drm_vyra_gem_object* obj = g.object(pages * PAGE_SIZE, &frames_store, &log, 0);
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        // Mismatches are summed up instead of checked one by one, so a broken lookup gives one
        // failure and not thousands.
        u32 wrong = 0;
        for (u32 n : order) {
            u32 len = 0;
            wrong += zuv_page_to_pfn(vyra_gem_object_page_at(obj, n)) != frame[n];
            // The expected address is the frame number shifted to bytes; len receives what is left
            // of the run from this page on.
            wrong += vyra_gem_object_dma_address_len(obj, n, &len) != frame[n] << PAGE_SHIFT;
            wrong += len != run_left[n];
        }
        EXPECT_EQ(wrong, 0u);

        // In order again, from a fresh walk: the same answers.
        EXPECT_EQ(vyra_gem_object_put_pages(obj), -EBUSY);
        vyra_gem_object_unpin_pages(obj);
        // Giving the pages back also drops what the lookup has remembered. This must succeed, or
        // the next loop would be answered from the old walk.
        ASSERT_EQ(vyra_gem_object_put_pages(obj), 0);
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        for (u32 n = 0; n < pages; n++)
            wrong += vyra_gem_object_dma_address(obj, n) != frame[n] << PAGE_SHIFT;
        EXPECT_EQ(wrong, 0u);
        vyra_gem_object_unpin_pages(obj);
        vyra_gem_object_put(obj);
    });
}

// Asking for the last page first makes the lookup walk all runs and remember them. Earlier pages
// then have to come from that memory, seen by the walk's position staying where it was.
TEST_F(GemPages, AnEarlyPageAfterTheLastIsFoundWithoutWalkingAgain)
{
    run_gem([](gem_device& g) {
        store_log& log = g.new_log();
        constexpr u32 pages = 300;
        drm_vyra_gem_object* obj = g.object(pages * PAGE_SIZE, &frames_store, &log, 0);
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        vyra_gem_page_lookup* lookup = &obj->mm.get_page;
        EXPECT_EQ(zuv_page_to_pfn(vyra_gem_object_page_at(obj, pages - 1)), fake_frame_of(pages - 1));
        // Where the walk stands after reaching page 299, kept for comparison.
        sg_entry* reached = lookup->sg_iter_pos;
        u32 reached_idx = lookup->sg_iter_idx;
        EXPECT_EQ(zuv_page_to_pfn(vyra_gem_object_page_at(obj, 0)), fake_first_frame);
        // Page 0 is a run by itself at the first frame and the next frame is a hole, so page 1
        // lies at + 2 and page 2 at + 3.
        EXPECT_EQ(zuv_page_to_pfn(vyra_gem_object_page_at(obj, 2)), fake_first_frame + 3) << "second run, after a hole";
        // A lookup that started over for page 0 or 2 would have moved the position back.
        EXPECT_EQ(lookup->sg_iter_pos, reached);
        EXPECT_EQ(lookup->sg_iter_idx, reached_idx);
        vyra_gem_object_unpin_pages(obj);
        vyra_gem_object_put(obj);
    });
}

// ---------------------------------------------------------------------------
// Kernel mappings.

TEST_F(GemPages, MappingTheSameTypeTwiceGivesOneAddressAndTwoPins)
{
    run_gem([](gem_device& g) {
        store_log& log = g.new_log();
        // More than one page, so a mapping has to be built; a single low page would simply use its
        // own address.
        drm_vyra_gem_object* obj = g.object(3 * PAGE_SIZE, &real_store, &log);
        void* a = vyra_gem_object_lock_and_map(obj, MAP_WB);
        ASSERT_FALSE(IS_ERR(a));
        void* b = vyra_gem_object_lock_and_map(obj, MAP_WB);
        EXPECT_EQ(a, b);
        // Each successful call pins once, also when it only returns the cached mapping, and so
        // needs its own unpin.
        EXPECT_EQ(atomic_read(&obj->mm.pages_pins), 2);
        EXPECT_EQ(log.gets, 1);

        // The mapping reaches every page, in order.
        auto* bytes = static_cast<u8*>(a);
        // A different mark in each page, then read back through the page itself, shows pages that
        // are missing or in the wrong order.
        for (u32 p = 0; p < 3; p++)
            bytes[p * PAGE_SIZE + 5] = static_cast<u8>(0xa0 + p);
        for (u32 p = 0; p < 3; p++) {
            auto* page_bytes = static_cast<u8*>(kmap_local(vyra_gem_object_page_at(obj, p)));
            EXPECT_EQ(page_bytes[5], 0xa0 + p);
            kunmap_local_addr(page_bytes);
        }
        vyra_gem_object_unpin_map(obj);
        vyra_gem_object_unpin_map(obj);
        // The field holds the address with the type in its low bits. The plain address matches
        // here because MAP_WB adds no bits.
        EXPECT_EQ(obj->mm.mapping, reinterpret_cast<uptr>(a)) << "unpinning keeps the mapping cached";
        vyra_gem_object_put(obj);
    });
}

// Write-back and write-combining mappings of one object compete for its single cached mapping.
// Pins decide whether the old one may be replaced, and MAP_OVERRIDE replaces it regardless.
TEST_F(GemPages, AnotherTypeWhileTheMappingIsInUseIsBusyUnlessOverridden)
{
    run_gem([](gem_device& g) {
        // Write-combining kernel mappings rely on the page attribute table, so the test means
        // nothing without it.
        ASSERT_TRUE(zuv_cpu_has_feature(cpu_feature_pat));
        store_log& log = g.new_log();
        // Two pages per table entry, so the four-page object has two entries and page 3 lies in
        // the second.
        log.entry_pages = 2;
        drm_vyra_gem_object* obj = g.object(4 * PAGE_SIZE, &real_store, &log);
        void* wb = vyra_gem_object_lock_and_map(obj, MAP_WB);
        ASSERT_FALSE(IS_ERR(wb));
        static_cast<u8*>(wb)[3 * PAGE_SIZE] = 0x5c;

        void* wc = vyra_gem_object_lock_and_map(obj, MAP_WC);
        EXPECT_EQ(PTR_ERR(wc), -EBUSY);
        EXPECT_EQ(obj->mm.mapping, reinterpret_cast<uptr>(wb) | MAP_WB) << "the cached mapping stays";
        // The refused call had taken a pin of its own and must have dropped it again.
        EXPECT_EQ(atomic_read(&obj->mm.pages_pins), 1);

        // The override takes down the first mapping although its pin is still held, so wb must not
        // be used from here on.
        wc = vyra_gem_object_lock_and_map(obj, MAP_WC | MAP_OVERRIDE);
        ASSERT_FALSE(IS_ERR(wc));
        EXPECT_EQ(obj->mm.mapping, reinterpret_cast<uptr>(wc) | MAP_WC);
        EXPECT_EQ(static_cast<u8*>(wc)[3 * PAGE_SIZE], 0x5c) << "the same pages";
        // The first caller's pin outlives its mapping. Both pins have to be dropped, whichever
        // address the caller was given.
        EXPECT_EQ(atomic_read(&obj->mm.pages_pins), 2);
        vyra_gem_object_unpin_map(obj);
        vyra_gem_object_unpin_map(obj);

        // Nobody holds it now: the other type replaces it without asking.
        void* again = vyra_gem_object_lock_and_map(obj, MAP_WB);
        ASSERT_FALSE(IS_ERR(again));
        EXPECT_EQ(obj->mm.mapping & MAP_TYPE_MASK, MAP_WB);
        // Unpins and also discards the cached mapping, where unpin_map alone would keep it for the
        // next caller.
        vyra_gem_object_drop_mapping(obj);
        EXPECT_EQ(obj->mm.mapping, 0u);
        EXPECT_EQ(atomic_read(&obj->mm.pages_pins), 0);
        vyra_gem_object_put(obj);
    });
}

// Covers both ends of mapping: an object so simple that no mapping is built, and one that cannot
// be mapped at all.
TEST_F(GemPages, ASingleLowPageMapsAtItsOwnAddressAndObjectsWithoutCpuAccessRefuse)
{
    run_gem([](gem_device& g) {
        store_log& log = g.new_log();
        drm_vyra_gem_object* one = g.object(PAGE_SIZE, &real_store, &log);
        void* map = vyra_gem_object_lock_and_map(one, MAP_WB);
        EXPECT_EQ(map, page_address(vyra_gem_object_page_at(one, 0)));
        vyra_gem_object_unpin_map(one);
        // The address is part of the kernel's permanent mapping, so giving back the pages must
        // only forget it and not unmap it.
        EXPECT_EQ(vyra_gem_object_put_pages(one), 0) << "its own address is not unmapped";
        EXPECT_EQ(one->mm.mapping, 0u);

        store_log& none_log = g.new_log();
        drm_vyra_gem_object* none = g.object(PAGE_SIZE, &frames_store, &none_log, 0);
        // The refusal comes from the object's missing access flags before the store is asked, so
        // no pages are fetched and no pin is left.
        EXPECT_EQ(PTR_ERR(vyra_gem_object_lock_and_map(none, MAP_WB)), -ENXIO);
        EXPECT_EQ(none_log.gets, 0);
        EXPECT_EQ(atomic_read(&none->mm.pages_pins), 0);
        vyra_gem_object_put(one);
        vyra_gem_object_put(none);
    });
}

// A flush may drop the dirty state only if it covered everything. The cases vary the range and the
// cache level, the two things this depends on.
TEST_F(GemPages, FlushingTheWholeMappingOfANonCoherentObjectClearsItsDirtyState)
{
    struct flush_case {
        const char* name;
        u32 cache_level;
        u32 offset, size;
        bool clean_after;
    } cases[] = {
        {"whole object, uncached", VYRA_CACHE_NONE, 0, 2 * PAGE_SIZE, true},
        {"a part, uncached", VYRA_CACHE_NONE, 16, PAGE_SIZE, false},
        {"whole object, coherent for writes", VYRA_CACHE_LLC, 0, 2 * PAGE_SIZE, false},
    };
    run_gem([&](gem_device& g) {
        for (const auto& c : cases) {
            store_log& log = g.new_log();
            drm_vyra_gem_object* obj = g.object(2 * PAGE_SIZE, &real_store, &log);
            vyra_gem_object_apply_cache_coherency(obj, c.cache_level);
            ASSERT_FALSE(IS_ERR(vyra_gem_object_lock_and_map(obj, MAP_WB)));
            // Set after mapping on purpose: the arrival of pages flushes a dirty object and would
            // have cleared both fields already.
            obj->write_domain = VYRA_DOMAIN_CPU;
            obj->cache_dirty = 1;
            vyra_gem_object_flush_mapping(obj, c.offset, c.size);
            // The contents have changed in every case, so the pages are marked for keeping whether
            // or not a cache flush was needed.
            EXPECT_EQ(obj->mm.dirty, 1u) << c.name;
            // A partial flush leaves other lines possibly dirty. With write coherency there is
            // nothing to flush, so the call leaves the marks as they are.
            EXPECT_EQ(obj->cache_dirty == 0, c.clean_after) << c.name;
            EXPECT_EQ(obj->write_domain == 0, c.clean_after) << c.name;
            vyra_gem_object_unpin_map(obj);
            vyra_gem_object_put(obj);
        }
    });
}
