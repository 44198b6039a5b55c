// The kernel memory allocator: size classes, large blocks, virtual areas,
// the pair that picks one of them, object caches and duplication.
#include "support/sim_test.h"

#include "host/memory.h"
#include "host/sched.h"

#include <quarnevel/host.h>
#include <vantu/slab.h>

#include <cstring>
#include <string>

using namespace vmod;

namespace {

using Allocator = SimTest;

// The tag table and one page of every class are taken once and never given
// back; baselines of free host pages are read after this.
void warm_up()
{
    for (usize size = 16; size <= 8192; size *= 2)
        kfree(kmalloc(size, ALLOC_KERNEL));
}

host_addr_t addr_of(const void* p) { return host_addr(p); }

int module_static_word;

}  // namespace

TEST_F(Allocator, RequestSizesMapToClassesAndLargeBlocks)
{
    struct {
        usize size;
        usize usable;
    } cases[] = {
        {1, 16},     {16, 16},     {17, 32},       {100, 128},     {1000, 1024},   {2048, 2048},
        {2049, 4096}, {4096, 4096}, {4097, 8192}, {8192, 8192}, {8193, 12288}, {12288, 12288}, {12289, 16384},
    };
    run([&] {
        for (const auto& c : cases) {
            auto* p = static_cast<u8*>(kmalloc(c.size, ALLOC_KERNEL));
            ASSERT_NE(p, nullptr) << c.size;
            EXPECT_EQ(kmalloc_usable_size(p), c.usable) << c.size;
            if (c.size >= 4096) {
                EXPECT_EQ(addr_of(p) % host_page_size, 0u) << c.size;
            }
            std::memset(p, 0x5a, c.usable);
            kfree(p);
        }
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

TEST_F(Allocator, SmallBlocksAreCarvedUpwardFromOneHostPage)
{
    run([&] {
        auto* a = static_cast<u8*>(kmalloc(16, ALLOC_KERNEL));
        auto* b = static_cast<u8*>(kmalloc(16, ALLOC_KERNEL));
        EXPECT_EQ(addr_of(a) % host_page_size, 0u);
        EXPECT_EQ(b, a + 16);
        // Freed objects come back first.
        kfree(b);
        EXPECT_EQ(kmalloc(10, ALLOC_KERNEL), b);

        // 4096 bytes: one whole class page, reused as a whole.
        void* page = kmalloc(4096, ALLOC_KERNEL);
        EXPECT_EQ(addr_of(page) % host_page_size, 0u);
        kfree(page);
        EXPECT_EQ(kmalloc(4096, ALLOC_KERNEL), page);

        // The largest class: an object of two pages from the host heap, no
        // mapping of its own, reused whole by any request above a page.
        auto* two = static_cast<u8*>(kmalloc(8192, ALLOC_KERNEL));
        ASSERT_NE(two, nullptr);
        EXPECT_EQ(addr_of(two) % host_page_size, 0u);
        EXPECT_FALSE(machine().mem().kernel_space_range(addr_of(two)).has_value());
        std::memset(two, 0x5a, 8192);
        kfree(two);
        EXPECT_EQ(kmalloc(4097, ALLOC_KERNEL), two);
        kfree(two + host_page_size);
        EXPECT_TRUE(contains(machine().debug_board().text(), "not a kmalloc pointer (type 0)"))
            << "its second page starts no block";
    });
}

TEST_F(Allocator, ZeroSizeAndNullAreNoBlocks)
{
    run([&] {
        EXPECT_EQ(kmalloc(0, ALLOC_KERNEL), ZERO_SIZE_PTR);
        EXPECT_EQ(reinterpret_cast<uptr>(ZERO_SIZE_PTR), 16u);
        kfree(ZERO_SIZE_PTR);
        kfree(nullptr);
        vmalloc_free(nullptr);
        kfree_or_vfree(ZERO_SIZE_PTR);
        EXPECT_EQ(kmalloc_usable_size(ZERO_SIZE_PTR), 0u);
        EXPECT_EQ(kmalloc_usable_size(nullptr), 0u);

        void* p = kmalloc(24, ALLOC_KERNEL);
        EXPECT_EQ(krealloc(p, 0, ALLOC_KERNEL), ZERO_SIZE_PTR);
        EXPECT_EQ(kmalloc(24, ALLOC_KERNEL), p) << "krealloc to 0 freed the block";

        auto* q = static_cast<char*>(krealloc(ZERO_SIZE_PTR, 40, ALLOC_KERNEL | ALLOC_ZERO));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(kmalloc_usable_size(q), 64u);
        EXPECT_EQ(q[39], 0);
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

TEST_F(Allocator, KreallocKeepsContentsAndMovesTheOldUsableSize)
{
    run([&] {
        auto* p = static_cast<u8*>(kmalloc(20, ALLOC_KERNEL));
        ASSERT_EQ(kmalloc_usable_size(p), 32u);
        for (int i = 0; i < 32; i++)
            p[i] = static_cast<u8>(i + 1);

        EXPECT_EQ(krealloc(p, 30, ALLOC_KERNEL), p) << "fits in the usable size";
        auto* q = static_cast<u8*>(krealloc(p, 100, ALLOC_KERNEL));
        ASSERT_NE(q, nullptr);
        ASSERT_NE(q, p);
        for (int i = 0; i < 32; i++)
            EXPECT_EQ(q[i], i + 1) << "byte " << i << " of the old usable size";
        EXPECT_EQ(kmalloc(20, ALLOC_KERNEL), p) << "the old block was freed";

        // Growing out of the classes into a large block, and failing.
        auto* big = static_cast<u8*>(krealloc(q, 6000, ALLOC_KERNEL));
        ASSERT_NE(big, nullptr);
        EXPECT_EQ(big[31], 32);
        machine().fail_calls("AllocPages");
        machine().fail_calls("KernelAlloc");
        EXPECT_EQ(krealloc(big, 9000, ALLOC_KERNEL), nullptr);
        EXPECT_EQ(big[31], 32) << "the old block stays valid";
        kfree(big);
    });
}

TEST_F(Allocator, LargeBlocksPreferMappedPagesAndFallBackToTheHeap)
{
    struct {
        const char* failing[2];
        bool ok;
        bool in_kernel_space;  // host pages mapped into fresh kernel space
    } cases[] = {
        {{nullptr, nullptr}, true, true},
        {{"AllocPages", nullptr}, true, false},
        {{"AllocKernelSpace", nullptr}, true, false},
        {{"AllocPages", "KernelAlloc"}, false, false},
    };
    run([&] {
        warm_up();
        u32 baseline = machine().mem().free_pages();
        for (const auto& c : cases) {
            for (const char* name : c.failing)
                if (name)
                    machine().fail_calls(name);
            auto* p = static_cast<u8*>(kmalloc(9000, ALLOC_KERNEL | ALLOC_ZERO));
            std::string label = c.failing[0] ? c.failing[0] : "none";
            ASSERT_EQ(p != nullptr, c.ok) << label;
            if (p) {
                EXPECT_EQ(kmalloc_usable_size(p), 12288u) << label;
                EXPECT_EQ(machine().mem().kernel_space_range(addr_of(p)).has_value(), c.in_kernel_space) << label;
                EXPECT_EQ(p[8999], 0) << label;
                kfree(p);
            }
            EXPECT_EQ(machine().mem().free_pages(), baseline) << label << ": every page went back";
        }
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

TEST_F(Allocator, SmallAllocationFailsWhenTheHostHeapHasNothing)
{
    run([&] {
        kfree(kmalloc(16, ALLOC_KERNEL));  // the tag table
        machine().fail_calls("KernelAlloc");
        EXPECT_EQ(kmalloc(64, ALLOC_KERNEL), nullptr);
        EXPECT_NE(kmalloc(64, ALLOC_KERNEL), nullptr);
    });
}

TEST_F(Allocator, FreeingWhatIsNotABlockWarnsWithItsKindAndFreesNothing)
{
    run([&] {
        int on_stack = 0;
        auto* area = static_cast<u8*>(vmalloc_pages(100));
        auto* small = static_cast<u8*>(kmalloc(64, ALLOC_KERNEL));
        struct {
            const void* p;
            const char* kind;
        } cases[] = {
            {&on_stack, "(type 0)"},
            {&module_static_word, "(type 0)"},  // natively outside the host's address space
            {area, "(type 6)"},
            {small + 8, "(type 1)"},             // inside an object
        };
        for (const auto& c : cases) {
            machine().debug_board().clear();
            kfree(c.p);
            const std::string& text = machine().debug_board().text();
            EXPECT_TRUE(contains(text, "WARNING: at runtime/mm_alloc:")) << text;
            EXPECT_TRUE(contains(text, "): not a kmalloc pointer " + std::string(c.kind) + "\n")) << text;
        }
        // Nothing was freed: the area and the object are still theirs.
        area[99] = 1;
        vmalloc_free(area);
        EXPECT_NE(kmalloc(64, ALLOC_KERNEL), small + 8);
        kfree(small);
    });
}

TEST_F(Allocator, VirtualAreasAreWholeMappedPages)
{
    run([&] {
        warm_up();
        u32 baseline = machine().mem().free_pages();
        auto* v = static_cast<u8*>(vzalloc(10000));
        ASSERT_NE(v, nullptr);
        auto range = machine().mem().kernel_space_range(addr_of(v));
        ASSERT_TRUE(range.has_value());
        EXPECT_EQ(range->first, addr_of(v));
        EXPECT_EQ(range->second, 3 * host_page_size);
        for (u32 i = 0; i < 10000; i++)
            ASSERT_EQ(v[i], 0) << "byte " << i;
        EXPECT_EQ(machine().mem().free_pages(), baseline - 3);

        void* k = kmalloc(100, ALLOC_KERNEL);
        struct {
            const void* p;
            bool vmalloc;
        } areas[] = {
            {v, true},
            {k, false},
            {host_ptr(host_kernel_base + 0x1000), false},  // the linear window
            {host_ptr(0x1000), false},                      // user space
            {&module_static_word, false},
        };
        for (const auto& a : areas)
            EXPECT_EQ(zuv_is_vmalloc_area(a.p), a.vmalloc) << a.p;

        kfree_or_vfree(v);
        kfree_or_vfree(k);
        EXPECT_FALSE(machine().mem().kernel_space_range(addr_of(v)).has_value());
        EXPECT_EQ(machine().mem().free_pages(), baseline);

        // A page that cannot be had undoes the pages already mapped.
        machine().fail_calls("AllocPage", 1, 2);
        EXPECT_EQ(vmalloc_pages(5 * host_page_size), nullptr);
        EXPECT_EQ(machine().mem().free_pages(), baseline);
        EXPECT_EQ(vmalloc_pages(0), nullptr);
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

TEST_F(Allocator, VfreeOfAKmallocBlockGoesToKfreeWithAWarning)
{
    run([&] {
        warm_up();
        u32 baseline = machine().mem().free_pages();
        struct {
            usize size;
            const char* kind;
        } cases[] = {{48, "(type 1)"}, {8192, "(type 1)"}, {9000, "(type 2)"}};
        for (const auto& c : cases) {
            machine().debug_board().clear();
            void* p = kmalloc(c.size, ALLOC_KERNEL);
            vmalloc_free(p);
            const std::string& text = machine().debug_board().text();
            EXPECT_TRUE(contains(text, "a kmalloc block " + std::string(c.kind) + ", freed with kfree")) << text;
            EXPECT_EQ(machine().mem().free_pages(), baseline) << c.size;
            if (c.size <= 8192) {
                EXPECT_EQ(kmalloc(c.size, ALLOC_KERNEL), p) << "back on its class list";
            }
        }
    });
}

TEST_F(Allocator, KmallocOrVmallocFallsBackOnlyForBlockingLargeRequests)
{
    struct {
        usize size;
        alloc_flags flags;
        bool ok;
        bool vmalloc;
    } cases[] = {
        {9000, ALLOC_KERNEL, true, true},
        {9000, ALLOC_ATOMIC, false, false},
        {100, ALLOC_KERNEL, true, false},
    };
    run([&] {
        warm_up();
        u32 baseline = machine().mem().free_pages();
        for (const auto& c : cases) {
            // No host-heap block and no page run: only single pages remain.
            machine().fail_calls("AllocPages");
            if (c.size > 4096)
                machine().fail_calls("KernelAlloc");
            void* p = kmalloc_or_vmalloc(c.size, c.flags);
            ASSERT_EQ(p != nullptr, c.ok) << c.size << " " << c.flags;
            EXPECT_EQ(zuv_is_vmalloc_area(p), c.vmalloc) << c.size << " " << c.flags;
            kfree_or_vfree(p);
            machine().fail_calls("AllocPages", 0);
            machine().fail_calls("KernelAlloc", 0);
        }
        EXPECT_EQ(machine().mem().free_pages(), baseline);
        EXPECT_EQ(machine().debug_board().text(), "");

        // Resizing keeps the first bytes and frees the old block.
        auto* p = static_cast<u8*>(kmalloc_or_vmalloc(64, ALLOC_KERNEL));
        std::memset(p, 7, 64);
        EXPECT_EQ(kmalloc_or_vmalloc_resize(p, 64, 32, ALLOC_KERNEL), p);
        auto* q = static_cast<u8*>(kmalloc_or_vmalloc_resize(p, 64, 20000, ALLOC_KERNEL));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q[63], 7);
        kfree_or_vfree_cleared(q, 20000);
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

namespace {

int constructed;
void count_construction(void* obj)
{
    constructed++;
    std::memcpy(obj, "new", 4);
}

}  // namespace

TEST_F(Allocator, TypeSafeCachesKeepFreedObjectsWithTheirContents)
{
    run([&] {
        constructed = 0;
        obj_cache* cache = obj_cache_create("fences", 40, 8, CACHE_TYPESAFE_BY_RCU, count_construction);
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(obj_cache_object_size(cache), 40u);
        auto* a = static_cast<char*>(obj_cache_alloc(cache, ALLOC_KERNEL));
        EXPECT_STREQ(a, "new");
        std::strcpy(a, "still here");
        obj_cache_free(cache, a);
        // Parked, not given back to kmalloc: a 44-byte request reuses nothing.
        EXPECT_NE(kmalloc(44, ALLOC_KERNEL), a);
        EXPECT_EQ(obj_cache_alloc(cache, ALLOC_KERNEL), a);
        EXPECT_STREQ(a, "still here");
        EXPECT_EQ(constructed, 1);
        obj_cache_free(cache, a);
        EXPECT_EQ(obj_cache_alloc(cache, ALLOC_KERNEL | ALLOC_ZERO), a);
        EXPECT_EQ(a[0], 0);
        obj_cache_free(cache, a);
        obj_cache_destroy(cache);

        // An ordinary cache hands freed objects back to kmalloc.
        obj_cache* plain = obj_cache_create("plain", 24, 4, 0, nullptr);
        void* b = obj_cache_alloc(plain, ALLOC_KERNEL);
        obj_cache_free(plain, b);
        EXPECT_EQ(kmalloc(32, ALLOC_KERNEL), b);
        obj_cache_destroy(plain);
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

TEST_F(Allocator, BulkAllocationTakesAllOrNothing)
{
    run([&] {
        warm_up();
        obj_cache* cache = obj_cache_create("bulk", 64, 0, 0, nullptr);
        void* objs[100];
        // The class page holds 64 objects; a second one cannot be had.
        machine().fail_calls("KernelAlloc");
        EXPECT_EQ(obj_cache_alloc_bulk(cache, ALLOC_KERNEL, 100, objs), 0u);
        // Freed last first: the first object is at the head of the list.
        void* first = objs[0];
        EXPECT_EQ(obj_cache_alloc_bulk(cache, ALLOC_KERNEL, 100, objs), 100u);
        EXPECT_EQ(objs[0], first);
        obj_cache_free_bulk(cache, 100, objs);
        obj_cache_destroy(cache);
    });
}

TEST_F(Allocator, DuplicationHelpers)
{
    run([&] {
        char* s = kmalloc_strdup("vyra", ALLOC_KERNEL);
        EXPECT_STREQ(s, "vyra");
        EXPECT_EQ(kmalloc_strdup(nullptr, ALLOC_KERNEL), nullptr);
        char* n = kmalloc_strndup("vyra515", 4, ALLOC_KERNEL);
        EXPECT_STREQ(n, "vyra");
        auto* m = static_cast<char*>(kmalloc_memdup("ab\0cd", 5, ALLOC_KERNEL));
        EXPECT_EQ(std::memcmp(m, "ab\0cd", 5), 0);
        EXPECT_EQ(kmalloc_usable_size(m), 16u);
        char* t = kmalloc_memdup_terminated("abcdef", 3, ALLOC_KERNEL);
        EXPECT_STREQ(t, "abc");
        EXPECT_EQ(kmalloc_memdup_terminated(nullptr, 3, ALLOC_KERNEL), nullptr);
        for (const void* p : {static_cast<const void*>(s), static_cast<const void*>(n), static_cast<const void*>(m),
                              static_cast<const void*>(t)})
            kfree_cleared(p);
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

// A class block freed twice would be handed out twice: the second free stops
// the caller with a fatal report and the block stays free once, in every
// build (a free block carries a mark that the free blocks confirm), however
// many blocks were freed in between: the newest free blocks are kept apart
// from the older ones, and the block may be among either. A bulk free finds
// it as well, also twice in one array.
TEST_F(Allocator, ASecondFreeOfAClassBlockIsFatal)
{
    enum class second { kfree, kfree_cleared, bulk, bulk_same_array };
    struct {
        const char* what;
        second how;
        int freed_between;  // other blocks of the class freed in between
    } cases[] = {
        {"kfree", second::kfree, 0},
        {"kfree_cleared", second::kfree_cleared, 0},
        {"kfree after another", second::kfree, 1},
        {"kfree_cleared after another", second::kfree_cleared, 1},
        {"kfree after a hundred others", second::kfree, 100},
        {"kfree_bulk", second::bulk, 0},
        {"kfree_bulk after a hundred others", second::bulk, 100},
        {"twice in one kfree_bulk", second::bulk_same_array, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        void* p = nullptr;
        auto r = machine().run(
            [&] {
                p = kmalloc(32, ALLOC_KERNEL);
                void* others[100];
                for (int i = 0; i < c.freed_between; i++)
                    others[i] = kmalloc(32, ALLOC_KERNEL);
                void* q = kmalloc(32, ALLOC_KERNEL);
                if (c.how != second::bulk_same_array)
                    kfree(p);
                for (int i = 0; i < c.freed_between; i++)
                    kfree(others[i]);
                void* twice[] = {q, p, p};
                switch (c.how) {
                case second::kfree: kfree(p); break;
                case second::kfree_cleared: kfree_cleared(p); break;
                case second::bulk: kfree_bulk(2, twice); break;
                case second::bulk_same_array: kfree_bulk(3, twice); break;
                }
            },
            "freeing");
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(board_has("zuv515: BUG at runtime/mm_alloc:")) << board();
        machine().debug_board().clear();
        run([&] {
            void* blocks[120];
            int handed_out = 0;
            for (void*& b : blocks) {
                b = kmalloc(32, ALLOC_KERNEL);
                handed_out += b == p;
            }
            EXPECT_EQ(handed_out, 1);
            for (void* b : blocks)
                kfree(b);
        });
    }
}

// A batch is taken and given back in one pass over the class's free
// blocks, in the order single calls would take them (last freed first,
// past the newest ones kept apart), all or nothing; its blocks are
// ordinary blocks that kfree takes one by one.
TEST_F(Allocator, BlocksInBatchesComeInTheOrderOfSingleCalls)
{
    run([&] {
        warm_up();
        void* freed[100];
        for (void*& b : freed)
            b = kmalloc(100, ALLOC_KERNEL);
        for (void* b : freed)
            kfree(b);
        void* batch[100];
        ASSERT_EQ(kmalloc_bulk(100, ALLOC_KERNEL | ALLOC_ZERO, 100, batch), 100u);
        for (int i = 0; i < 100; i++) {
            EXPECT_EQ(batch[i], freed[99 - i]) << i;
            EXPECT_EQ(kmalloc_usable_size(batch[i]), 128u);
            EXPECT_EQ(static_cast<u8*>(batch[i])[99], 0);
        }
        const u32 live = kmalloc_class_objects_live();
        kfree(batch[0]);
        kfree_bulk(99, batch + 1);
        EXPECT_EQ(kmalloc_class_objects_live(), live - 100);
        // Given back in array order: the last one comes back first.
        EXPECT_EQ(kmalloc(128, ALLOC_KERNEL), batch[99]);
        kfree(batch[99]);

        // Nulls and larger blocks in a bulk free are freed as kfree frees them.
        void* mixed[] = {nullptr, kmalloc(20000, ALLOC_KERNEL), kmalloc(16, ALLOC_KERNEL)};
        kfree_bulk(3, mixed);

        // Short of memory: nothing is handed out, nothing is lost, and the
        // free blocks come in the same order as before.
        void* newest = kmalloc(512, ALLOC_KERNEL);
        kfree(newest);
        const u32 before = kmalloc_class_objects_live();
        machine().fail_calls("KernelAlloc");
        void* many[200];
        EXPECT_EQ(kmalloc_bulk(512, ALLOC_KERNEL, 200, many), 0u);
        EXPECT_EQ(kmalloc_class_objects_live(), before);
        EXPECT_EQ(kmalloc(512, ALLOC_KERNEL), newest);
        kfree(newest);
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}
