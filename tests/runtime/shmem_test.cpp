// Memory-backed files: pages made on first access, writes through the
// begin/end pair with growth and dirty bits, truncation by whole pages,
// release of every page, internal mounts and the fixed-result file
// services.
#include "runtime/memory_fixture.h"
#include "support/class_drain.h"

#include "host/memory.h"

#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/radix-tree.h>
#include <vantu/shmem_fs.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vmod;

namespace {

using ShmemFiles = MemoryTest;

// What the page holds in RAM.
const u8* bytes_of(sim::machine& m, page* pg) { return m.mem().ram(zuv_page_to_phys(pg)); }

// An empty range counts as zero, since the loop finds nothing to object to.
bool all_zero(const u8* p, usize n)
{
    for (usize i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

// Writes through the file's write path, a page at a time, as a buffer
// object's write does.
void write_file(zuv_file* file, s64 pos, const void* data, u32 len)
{
    const u8* src = static_cast<const u8*>(data);
    while (len) {
        // The mask gives the offset inside the page, and the chunk stops at the page's end.
        // Writing 10 bytes at 8190 becomes 2 bytes at offset 4094 of page 1, then 8 bytes at
        // offset 0 of page 2.
        u32 offset = static_cast<u32>(pos) & (PAGE_SIZE - 1);
        u32 chunk = PAGE_SIZE - offset < len ? PAGE_SIZE - offset : len;
        page* pg = nullptr;
        // priv starts out non-null on purpose, so that the check after the call can tell that
        // zuv_shmem_begin_write cleared it.
        void* priv = &pg;
        // ASSERT returns from this helper only, which is why the helper returns void; the calling
        // test goes on with its next line.
        ASSERT_EQ(zuv_shmem_begin_write(file, file->mapping, pos, chunk, 0, &pg, &priv), 0);
        EXPECT_EQ(priv, nullptr);
        // The page has no permanent kernel address, so it is mapped just for the copy and unmapped
        // before the write is ended.
        u8* dst = static_cast<u8*>(kmap_local(pg));
        std::memcpy(dst + offset, src, chunk);
        kunmap_local_addr(dst);
        // The result is the number of bytes taken. After the pair, only the file itself still
        // holds the page; the test that truncates a page held by a caller depends on this when it
        // expects one put to free it.
        EXPECT_EQ(zuv_shmem_end_write(file, file->mapping, pos, chunk, chunk, pg, nullptr), chunk);
        pos += chunk;
        src += chunk;
        len -= chunk;
    }
}

// Makes pages 0 .. count - 1 of the file, each filled with its number + 1.
void fill_pages(zuv_file* file, u32 count)
{
    // Numbering from 1 keeps page 0 distinguishable from a freshly cleared page. The fill is one
    // byte, so the numbers stay distinct and non-zero for up to 255 pages.
    for (u32 i = 0; i < count; i++) {
        std::vector<u8> data(PAGE_SIZE, static_cast<u8>(i + 1));
        write_file(file, static_cast<s64>(i) * PAGE_SIZE, data.data(), PAGE_SIZE);
    }
}

// Gives one character per page, page 0 first, '1' where the file has the page. The lookup does not
// create, so asking leaves the file as it was, and the reference taken on each page found is given
// back at once.
std::string present_pages(zuv_file* file, u32 count)
{
    std::string s;
    for (u32 i = 0; i < count; i++) {
        page* pg = zuv_mapping_page_lookup(file->mapping, i, 0, false);
        s += pg ? '1' : '0';
        if (pg)
            pages_put_order(pg, 0);
    }
    return s;
}

}  // namespace

TEST_F(ShmemFiles, ReadingAPageOfANewFileGivesAClearedPageOnce)
{
    run_mm([&] {
        zuv_file* file = zuv_shmem_file_create("bo", 64 * 1024, 0);
        ASSERT_FALSE(IS_ERR(file));
        EXPECT_EQ(file->inode->size, 64 * 1024);
        // The file and its inode share one mapping, so pages reached through either are the same.
        EXPECT_EQ(file->mapping, file->inode->mapping);

        page* pg = zuv_shmem_read_page(file->mapping, 3, file->mapping->flags);
        ASSERT_FALSE(IS_ERR_OR_NULL(pg));
        EXPECT_TRUE(all_zero(bytes_of(machine(), pg), PAGE_SIZE));
        EXPECT_EQ(page_address(pg), nullptr) << "a file's pages are high memory until mapped";
        EXPECT_EQ(pg->index, 3u);
        EXPECT_EQ(pg->mapping, file->mapping);
        EXPECT_EQ(file->mapping->nr_pages, 1u);
        EXPECT_EQ(pg->ref_count, 2) << "the tree's and the caller's";

        // A second read must find the page that is already there: same pointer, same page count,
        // one reference more.
        page* again = zuv_shmem_read_page(file->mapping, 3, file->mapping->flags);
        EXPECT_EQ(again, pg);
        EXPECT_EQ(file->mapping->nr_pages, 1u);
        EXPECT_EQ(pg->ref_count, 3);
        // Each read is balanced by its own put. The tree's reference remains and goes with the
        // file.
        pages_put_order(again, 0);
        pages_put_order(pg, 0);
        zuv_file_put(file);
    });
}

TEST_F(ShmemFiles, LookupCreatesOnlyWhenAskedAndReportsNoMemory)
{
    run_mm([&] {
        zuv_file* file = zuv_shmem_file_create("bo", 8192, 0);
        ASSERT_FALSE(IS_ERR(file));
        zuv_page_mapping* m = file->mapping;
        // A missing page is null, not an error. zuv_mapping_page_lookup uses an error pointer only
        // when it was asked to create and could not, so its creating callers must test for both
        // forms, while mapping_page_get reports either case as null.
        EXPECT_EQ(zuv_mapping_page_lookup(m, 0, ALLOC_KERNEL, false), nullptr);
        EXPECT_EQ(mapping_page_get(m, 0, 0, ALLOC_KERNEL), nullptr) << "no create option";
        EXPECT_EQ(m->nr_pages, 0u);

        machine().fail_calls("AllocPage", 1);
        page* pg = zuv_mapping_page_lookup(m, 0, ALLOC_KERNEL, true);
        ASSERT_TRUE(IS_ERR(pg));
        EXPECT_EQ(PTR_ERR(pg), -ENOMEM);
        // One armed failure serves one call, so it has to be armed again for the second function.
        machine().fail_calls("AllocPage", 1);
        EXPECT_EQ(mapping_page_get(m, 0, MAPPING_PAGE_CREATE, ALLOC_KERNEL), nullptr) << "errors become null";
        EXPECT_EQ(m->nr_pages, 0u);

        pg = mapping_page_get(m, 1, MAPPING_PAGE_CREATE, ALLOC_KERNEL);
        ASSERT_NE(pg, nullptr);
        // This lookup takes a reference too, even though its result is only compared, hence the
        // two puts that follow.
        EXPECT_EQ(zuv_mapping_page_lookup(m, 1, 0, false), pg);
        pages_put_order(pg, 0);
        pages_put_order(pg, 0);
        zuv_file_put(file);
    });
}

TEST_F(ShmemFiles, WritesGrowTheFileAndMarkTheirPagesDirty)
{
    run_mm([&] {
        zuv_file* file = zuv_shmem_file_create("bo", 0, 0);
        ASSERT_FALSE(IS_ERR(file));
        // The array also holds a terminating zero, but only the ten digits are written.
        const char text[] = "0123456789";
        write_file(file, 8190, text, 10);
        EXPECT_EQ(file->inode->size, 8200) << "position + copied";
        EXPECT_EQ(file->mapping->nr_pages, 2u) << "the write crossed into page 2";

        // This write lands in page 0, which the first one never touched, and ends at byte 102. The
        // size only moves when a write ends beyond it.
        write_file(file, 100, "ab", 2);
        EXPECT_EQ(file->inode->size, 8200) << "a write inside the file leaves its size";

        page* p1 = zuv_mapping_page_lookup(file->mapping, 1, 0, false);
        page* p2 = zuv_mapping_page_lookup(file->mapping, 2, 0, false);
        ASSERT_NE(p1, nullptr);
        ASSERT_NE(p2, nullptr);
        // Offset 4094 of page 1 is file position 8190. The bytes are read from the machine's RAM
        // by physical address, so the check does not depend on the mapping used for writing.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes_of(machine(), p1)) + 4094, 2), "01");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes_of(machine(), p2)), 8), "23456789");

        // Test-and-clear: set by the write, clear afterwards.
        EXPECT_TRUE(page_dirty_test_clear(p1));
        EXPECT_FALSE(page_dirty_test_clear(p1));
        EXPECT_TRUE(page_dirty_test_clear(p2));

        // A page only read is clean.
        page* p5 = zuv_shmem_read_page(file->mapping, 5, file->mapping->flags);
        // Page 5 begins at byte 20480, well past the file's 8200 bytes, and the read is still
        // expected to hand out a page.
        ASSERT_FALSE(IS_ERR(p5));
        EXPECT_FALSE(page_dirty_test_clear(p5));
        EXPECT_EQ(page_mapped_stub(p5), 0);

        // Looked-up pages and the read page each carry one reference of the caller's, given back
        // before the file goes.
        for (page* pg : {p1, p2, p5})
            pages_put_order(pg, 0);
        zuv_file_put(file);
    });
}

TEST_F(ShmemFiles, TruncationDropsWholePagesOnlyAndKeepsThePartialOnes)
{
    // Pages 0 to 4 exist (20 KB); the range is inclusive at both ends.
    struct {
        // A page goes only if all its bytes are inside: the start rounds up to a page and end + 1
        // rounds down. For 4097..12288 the first whole page is 2 and the limit is 12289 / 4096 =
        // 3, so only page 2 is dropped. For 1..8191 the bounds are 1 and 2, so only page 1 is.
        s64 start, end;
        const char* left;
    } cases[] = {
        {1, 8191, "10111"},          // page 0 is only partly inside
        {0, 4094, "11111"},          // ends short of page 0's last byte
        {0, 4095, "01111"},
        {4096, 12287, "10011"},
        {4097, 12288, "11011"},      // partial at both ends
        {8192, -1, "11000"},         // to the end of the file
        {0, -1, "00000"},
        {12288, 4096, "11111"},      // empty range
        {-5000, -2, "11111"},        // negative end other than -1
    };
    run_mm([&] {
        for (const auto& c : cases) {
            // Each range gets a new file with all five pages, so no case sees what an earlier one
            // removed.
            zuv_file* file = zuv_shmem_file_create("bo", 5 * PAGE_SIZE, 0);
            ASSERT_FALSE(IS_ERR(file));
            fill_pages(file, 5);
            zuv_mapping_truncate(file->inode, c.start, c.end);
            std::string label = std::to_string(c.start) + ".." + std::to_string(c.end);
            EXPECT_EQ(present_pages(file, 5), c.left) << label;
            u32 kept = 0;
            for (const char* p = c.left; *p; p++)
                kept += *p == '1';
            // The counter is checked apart from the lookups, because a page could leave the tree
            // without being subtracted.
            EXPECT_EQ(file->mapping->nr_pages, kept) << label;
            // What stays is untouched.
            for (u32 i = 0; i < 5; i++) {
                if (c.left[i] != '1')
                    continue;
                page* pg = zuv_mapping_page_lookup(file->mapping, i, 0, false);
                const u8* b = bytes_of(machine(), pg);
                // The first and last bytes are tested because a partial range covers one of them.
                // With 1..8191, byte 4095 of page 0 lies inside the range and must still read 1:
                // partly covered pages are kept whole, not cleared.
                EXPECT_TRUE(b[0] == i + 1 && b[PAGE_SIZE - 1] == i + 1) << label << " page " << i;
                pages_put_order(pg, 0);
            }
            zuv_file_put(file);
        }
    });
}

TEST_F(ShmemFiles, APageHeldByACallerOutlivesItsTruncation)
{
    run_mm([&] {
        zuv_file* file = zuv_shmem_file_create("bo", PAGE_SIZE, 0);
        ASSERT_FALSE(IS_ERR(file));
        fill_pages(file, 1);
        page* pg = zuv_mapping_page_lookup(file->mapping, 0, 0, false);
        ASSERT_NE(pg, nullptr);
        // The physical address is taken while the page is held, so that the machine can be asked
        // about the frame after the last reference is gone.
        u32 phys = zuv_page_to_phys(pg);
        zuv_mapping_truncate(file->inode, 0, -1);
        // Truncation cuts the page's tie to the file at once, even though the page itself lives on
        // with its holder.
        EXPECT_EQ(pg->mapping, nullptr);
        EXPECT_TRUE(machine().mem().page_in_use(phys)) << "the caller's reference keeps it";
        EXPECT_EQ(bytes_of(machine(), pg)[0], 1);
        // The tree's reference went with the truncation, so this put is the last one and frees the
        // frame.
        pages_put_order(pg, 0);
        EXPECT_FALSE(machine().mem().page_in_use(phys));
        zuv_file_put(file);
    });
}

TEST_F(ShmemFiles, PuttingTheLastReferenceFreesEveryPage)
{
    run_mm([&] {
        zuv_file* file = zuv_shmem_file_create("bo", 0, 0);
        ASSERT_FALSE(IS_ERR(file));
        // Far apart, so the page tree needs inner nodes.
        std::vector<u32> phys;
        // The file's size is 0, yet pages up to index 70000 can be made, so only the page tree has
        // to cope with the distance.
        for (u32 index : {0u, 1u, 63u, 64u, 4095u, 70000u}) {
            page* pg = zuv_shmem_read_page(file->mapping, index, file->mapping->flags);
            ASSERT_FALSE(IS_ERR(pg));
            // The address is noted and the caller's reference dropped straight away, which leaves
            // the file as the only holder of each page.
            phys.push_back(zuv_page_to_phys(pg));
            pages_put_order(pg, 0);
        }
        // The count is raised by hand, so the first put below merely lowers it and the second one
        // releases the inode and its pages.
        file->count++;  // a second holder
        zuv_file_put(file);
        for (u32 p : phys)
            EXPECT_TRUE(machine().mem().page_in_use(p)) << "one reference is left";
        zuv_file_put(file);
        for (u32 p : phys)
            EXPECT_FALSE(machine().mem().page_in_use(p)) << std::hex << p;
        // Putting null is allowed for both kinds and does nothing, so clean-up paths need no check
        // of their own.
        zuv_file_put(nullptr);
        zuv_inode_put(nullptr);
    });
}

TEST_F(ShmemFiles, FileCreationFailsWithoutMemory)
{
    run_mm([&] {
        // The inode record, then the file record, cannot be had.
        for (usize size : {sizeof(zuv_inode), sizeof(zuv_file)}) {
            // Draining the size class and failing KernelAlloc work together: with free objects
            // left in the class, the request would be met without reaching the host's allocator.
            auto taken = drain_size_class(machine(), size);
            machine().fail_calls("KernelAlloc", 1);
            zuv_file* file = zuv_shmem_file_create_in(nullptr, "bo", PAGE_SIZE, 0);
            ASSERT_TRUE(IS_ERR(file)) << size;
            EXPECT_EQ(PTR_ERR(file), -ENOMEM) << size;
            // The drained objects go back before the next round, so each round lacks just the one
            // kind of record it is about.
            free_all(taken);
        }
        // A creation that succeeds afterwards shows that neither failure left the allocator or the
        // file code in a state that blocks later files.
        zuv_file* file = zuv_shmem_file_create_in(nullptr, "bo", PAGE_SIZE, 0);
        ASSERT_FALSE(IS_ERR(file));
        zuv_file_put(file);
    });
}

TEST_F(ShmemFiles, APageTreeFailureFreesTheNewPage)
{
    run_mm([&] {
        zuv_file* file = zuv_shmem_file_create("bo", 0, 0);
        ASSERT_FALSE(IS_ERR(file));
        page* first = zuv_shmem_read_page(file->mapping, 0, file->mapping->flags);
        ASSERT_FALSE(IS_ERR(first));
        // Index 100 needs a tree node; none can be had.
        auto taken = drain_size_class(machine(), sizeof(radix_tree_node));
        // The records of the next frames are backed beforehand, so that only
        // the page itself counts below.
        for (u32 i = 1; i <= 64; i++)
            zuv_pfn_to_page(zuv_page_to_pfn(first) + i);
        // Every try: the one inside the section and the one outside it.
        machine().fail_calls("KernelAlloc", 8);
        // The count is taken after the tree nodes are drained and the page records are backed, so
        // the two readings differ only if the new page is not returned.
        u32 free_before = machine().mem().free_pages();
        page* pg = zuv_shmem_read_page(file->mapping, 100, file->mapping->flags);
        ASSERT_TRUE(IS_ERR(pg));
        EXPECT_EQ(PTR_ERR(pg), -ENOMEM);
        EXPECT_EQ(machine().mem().free_pages(), free_before) << "the page made for the slot went back";
        // Only page 0 is counted; the failed insertion must not have raised the number.
        EXPECT_EQ(file->mapping->nr_pages, 1u);
        // Eight failures were armed to outlast every retry. Those left over are cancelled here, or
        // later allocations would meet them.
        machine().fail_calls("KernelAlloc", 0);
        free_all(taken);
        pages_put_order(first, 0);
        zuv_file_put(file);
    });
}

TEST_F(ShmemFiles, AnInternalMountLivesWhileItIsPinned)
{
    run_mm([&] {
        // Only the address of this tag matters. It stands in for a file system type that is stored
        // and compared but never looked into.
        static const int tmpfs_tag = 0;
        const auto* type = reinterpret_cast<const zuv_fs_type*>(&tmpfs_tag);
        zuv_mount* mount = nullptr;
        s32 pins = 0;
        // The first pin makes the mount because the pointer starts as null; later pins find it set
        // and just add to the count. Pointer and count belong to the caller and must be passed
        // together each time.
        ASSERT_EQ(zuv_internal_mount_pin(type, &mount, &pins), 0);
        ASSERT_NE(mount, nullptr);
        EXPECT_EQ(mount->sb->type, type);
        zuv_mount* first = mount;
        ASSERT_EQ(zuv_internal_mount_pin(type, &mount, &pins), 0);
        EXPECT_EQ(mount, first) << "made once";
        EXPECT_EQ(pins, 2);
        internal_mount_put(&mount, &pins);
        EXPECT_EQ(mount, first);
        // The pins go 2, 1, 0. The first put leaves the mount in place, and this one releases it
        // and clears the caller's pointer, so that a later pin would make a new one.
        internal_mount_put(&mount, &pins);
        EXPECT_EQ(mount, nullptr);
        EXPECT_EQ(pins, 0);
    });
}

TEST(FileServices, FixedResultsAreWhatTheirCallersRelyOn)
{
    // Failures come in three forms here: null, an error pointer unwrapped with PTR_ERR, and a
    // plain negative code. A caller that tests for null would take an error pointer as a success,
    // so each service has to keep its form as well as its value.
    EXPECT_EQ(fd_lookup_stub(3), nullptr);
    EXPECT_EQ(fd_reserve_stub(0), -EMFILE);
    EXPECT_EQ(PTR_ERR(anon_file_create_stub("[syncobj]", nullptr, nullptr, 0)), -ENOSYS);
    EXPECT_EQ(PTR_ERR(dma_buf_file_create_stub(nullptr, 0)), -ENOSYS);
    EXPECT_EQ(PTR_ERR(lease_file_create_stub(nullptr, 0)), -ENOSYS);
    zuv_file file = {};
    file.pos = 1234;
    // The requested offset of 99 is ignored and the present position is returned. The refusing
    // variant gets the same arguments and answers with an error.
    EXPECT_EQ(file_seek_keep_position(&file, 99, 0), 1234);
    EXPECT_EQ(file_seek_refused(&file, 99, 0), -ESPIPE);
    EXPECT_EQ(pseudo_fs_context_stub(nullptr, 0), nullptr);
    EXPECT_EQ(PTR_ERR(internal_mount_stub(nullptr)), -ENOSYS);
    EXPECT_EQ(fs_type_lookup_stub("tmpfs"), nullptr);
    EXPECT_EQ(vm_page_prot_default(0), 7u);
    EXPECT_EQ(fault_insert_pfn_stub(nullptr, 0, 0), 2u);
    EXPECT_EQ(user_vma_find_stub(nullptr, 0x1000), nullptr);
    EXPECT_EQ(page_range_apply_stub(nullptr, 0, 4096, nullptr, nullptr), -ENODEV);
    EXPECT_EQ(io_range_map_user_stub(nullptr, 0, 0, 4096, 0), -ENODEV);
    EXPECT_EQ(current_mm_take_stub(), nullptr);
    EXPECT_EQ(vm_mmap_stub(&file, 0, 4096, 3, 1, 0), -ENODEV);
}
