// Host contract: physical pages, the kernel heap, kernel space, mappings,
// user space and copies to and from it.
#include "support/sim_test.h"

#include "host/memory.h"
#include "host/sched.h"

#include <quarnevel/host.h>
#include <vantu/cpu.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <set>

using namespace vmod;

using Memory = SimTest;

// A request is rounded up to whole runs of eight pages, aligned to eight pages, and the complete
// run is marked in use. The caller therefore owns more than it asked for and must return the
// surplus itself.
TEST_F(Memory, AllocPagesHandsOutWholeRunsOfEightPages)
{
    run([&] {
        for (u32 count : {1u, 3u, 8u, 9u}) {
            u32 phys = AllocPages(count);
            ASSERT_NE(phys, 0u) << count;
            EXPECT_EQ(phys % (8 * host_page_size), 0u) << count;
            // Rounds up to a multiple of eight: 1, 3 and 8 give 8, and 9 gives (9 + 7) / 8 * 8 =
            // 16.
            u32 run = (count + 7) / 8 * 8;
            for (u32 i = 0; i < run; i++)
                EXPECT_TRUE(machine().mem().page_in_use(phys + i * host_page_size)) << count << " page " << i;
            // The caller gives back what it did not ask for, one by one.
            for (u32 i = count; i < run; i++)
                FreePage(phys + i * host_page_size);
            // For a count of 8 there is no surplus, and the page after the run may belong to
            // someone else, so count < run limits the check to 1, 3 and 9.
            EXPECT_FALSE(machine().mem().page_in_use(phys + count * host_page_size) && count < run);
        }
    });
}

TEST_F(Memory, FreeingAPageTwiceIsAHostError)
{
    run([&] {
        u32 phys = AllocPage();
        FreePage(phys);
        // The second free does not stop the run; it is recorded in the machine's error list, which
        // is read afterwards.
        FreePage(phys);
    });
    ASSERT_EQ(machine().host_errors().size(), 1u);
    EXPECT_NE(machine().host_errors()[0].find("not allocated"), std::string::npos);
    machine().clear_host_errors();
}

TEST_F(Memory, KernelAllocGivesPageAlignedMappedBlocks)
{
    run([&] {
        for (u32 size : {4096u, 100u, 8192u, 10000u}) {
            u8* p = static_cast<u8*>(KernelAlloc(size));
            ASSERT_NE(p, nullptr);
            u32 a = host_addr(p);
            EXPECT_EQ(a % host_page_size, 0u) << size;
            // Heap blocks lie above the linear window, so their frame cannot be found by
            // subtracting host_kernel_base; it has to be asked for with GetPgAddr.
            EXPECT_GE(a, host_kernel_base + host_linear_size) << size;
            EXPECT_LT(a, host_kernel_end) << size;
            std::memset(p, 0x5a, size);
            // One check per page touched by the size: 10000 gives offsets 0, 4096 and 8192, and
            // 100 gives offset 0 alone.
            for (u32 off = 0; off < size; off += host_page_size)
                EXPECT_TRUE(machine().mem().page_in_use(GetPgAddr(p + off) & ~0xfffu));
            KernelFree(p);
        }
        EXPECT_EQ(KernelAlloc(0), nullptr);
    });
}

TEST_F(Memory, MapPageAliasesOnePhysicalPageAtTwoAddresses)
{
    run([&] {
        u8* va = static_cast<u8*>(AllocKernelSpace(2 * host_page_size));
        ASSERT_NE(va, nullptr);
        u32 phys = AllocPage();
        MapPage(va, phys, host_pg_kernel_rw);
        MapPage(va + host_page_size, phys, host_pg_kernel_rw);
        std::strcpy(reinterpret_cast<char*>(va + 12), "same bytes");
        EXPECT_STREQ(reinterpret_cast<char*>(va + host_page_size + 12), "same bytes");
        EXPECT_EQ(GetPgAddr(va) & ~0xfffu, phys);
        EXPECT_STREQ(reinterpret_cast<char*>(machine().mem().ram(phys) + 12), "same bytes");

        // Mapping frame 0 with no flags removes the translation at this address only. The second
        // alias keeps showing the page until it is removed too, and the frame is freed last, when
        // no address refers to it.
        MapPage(va, 0, 0);
        EXPECT_EQ(GetPgAddr(va) & ~0xfffu, 0u);
        EXPECT_EQ(GetPgAddr(va + host_page_size) & ~0xfffu, phys);
        MapPage(va + host_page_size, 0, 0);
        FreeKernelSpace(va);
        FreePage(phys);
    });
}

// The low 12 bits of the answer mean nothing: the host leaves noise there
// (from the machine's seed), so a caller that reads them is caught.
TEST_F(Memory, PageAddressLowBitsAreNoise)
{
    run([&] {
        u32 phys = AllocPage();
        u8* va = static_cast<u8*>(AllocKernelSpace(host_page_size));
        MapPage(va, phys, host_pg_kernel_rw);
        // low_seen collects the bits that were ever 1 and low_clear those that were ever 0. A host
        // that returned the plain offset 0x010 each time would leave them at 0x010 and 0xfef, so
        // both reaching 0xfff proves that each of the twelve bits varied.
        u32 low_seen = 0, low_clear = 0;
        for (int i = 0; i < 32; i++) {
            u32 a = GetPgAddr(va + 0x10);
            EXPECT_EQ(a & ~0xfffu, phys);
            low_seen |= a & 0xfff;
            low_clear |= ~a & 0xfff;
        }
        EXPECT_EQ(low_seen, 0xfffu) << "every low bit is set in some answer";
        EXPECT_EQ(low_clear, 0xfffu) << "and clear in another";
        MapPage(va, 0, 0);
        FreeKernelSpace(va);
        FreePage(phys);
    });
}

TEST_F(Memory, LinearWindowShowsTheFirstEightMegabytes)
{
    run([&] {
        EXPECT_EQ(GetPgAddr(host_ptr(host_kernel_base + 0x123000)) & ~0xfffu, 0x123000u);
        // The last byte of the window lies in its last page, so the expected frame is one page
        // below the window's size.
        EXPECT_EQ(GetPgAddr(host_ptr(host_kernel_base + host_linear_size - 1)) & ~0xfffu, host_linear_size - host_page_size);
        // The thread slot records live there.
        EXPECT_EQ(GetPgAddr(host_ptr(GetCurrSlot())) & ~0xfffu, (GetCurrSlot() - host_kernel_base) & ~0xfffu);
    });
}

TEST_F(Memory, MapIoMemOfRamReadsTheSameBytes)
{
    run([&] {
        u32 phys = AllocPage();
        std::memcpy(machine().mem().ram(phys) + 0x10, "io view", 8);
        // The view covers two pages though only one was allocated. The second is checked by its
        // translation alone and its contents are not touched.
        u8* io = static_cast<u8*>(MapIoMem(phys, 2 * host_page_size, 0x18 | host_pg_kernel_rw));
        ASSERT_NE(io, nullptr);
        // The bytes 69 6f 20 76 read as a little-endian word give 0x76206f69.
        EXPECT_EQ(cpu_mmio_read32(io + 0x10), 0x76206f69u);  // "io v"
        EXPECT_STREQ(reinterpret_cast<char*>(io + 0x10), "io view");
        EXPECT_EQ(GetPgAddr(io + host_page_size) & ~0xfffu, phys + host_page_size);
        MapPage(io, 0, 0);
        MapPage(io + host_page_size, 0, 0);
        FreeKernelSpace(io);
        FreePage(phys);
    });
}

TEST_F(Memory, UserAllocReservesInTheCallersUserSpaceOnly)
{
    run([&] {
        // The three pages play different parts: page 0 stays unmapped throughout, page 1 gets a
        // writable frame, and page 2 is unmapped at first and read-only later.
        u8* u = static_cast<u8*>(UserAlloc(3 * host_page_size));
        ASSERT_NE(u, nullptr);
        EXPECT_LT(host_addr(u), host_user_top);
        EXPECT_EQ(GetPgAddr(u) & ~0xfffu, 0u) << "reserved, not populated";

        u32 phys = AllocPage();
        MapPage(u + host_page_size, phys, host_pg_user_rw);
        EXPECT_EQ(GetPgAddr(u + host_page_size) & ~0xfffu, phys);

        // Copies reach mapped user pages only.
        char buf[16] = "to user";
        // The copy calls return the number of bytes not copied, so 0 is success and 8 means that
        // none of the 8 bytes moved.
        EXPECT_EQ(cpu_copy_to_user(u + host_page_size, buf, 8), 0u);
        EXPECT_STREQ(reinterpret_cast<char*>(machine().mem().ram(phys)), "to user");
        char back[16] = {};
        EXPECT_EQ(cpu_copy_from_user(back, u + host_page_size, 8), 0u);
        EXPECT_STREQ(back, "to user");
        EXPECT_EQ(cpu_copy_from_user(back, u, 8), 8u) << "page 0 is not mapped";
        std::memset(back, 0x5a, sizeof back);
        // The range starts 4 bytes before the end of page 1, so half of it is readable. The answer
        // is still 8 and not 4: a copy is done whole or not at all.
        EXPECT_EQ(cpu_copy_from_user(back, u + 2 * host_page_size - 4, 8), 8u) << "a range into an unmapped page";
        EXPECT_EQ(back[0], 0x5a) << "nothing is copied";
        EXPECT_EQ(cpu_copy_from_user(back, host_ptr(GetCurrSlot()), 8), 8u) << "kernel memory is not user memory";

        // A read-only page can be read but not written: the copy to it moves
        // nothing and the program keeps running.
        u32 phys_ro = AllocPage();
        MapPage(u + 2 * host_page_size, phys_ro, host_pg_present | host_pg_user);
        // Written through the machine's view of the frame, since the user mapping does not allow
        // writes. The 10 bytes include the terminator.
        std::memcpy(machine().mem().ram(phys_ro), "read-only", 10);
        EXPECT_EQ(cpu_copy_to_user(u + 2 * host_page_size, buf, 8), 8u);
        // Marks the last 4 bytes of page 1, where a partly done copy would leave its first bytes.
        std::memset(machine().mem().ram(phys) + host_page_size - 4, 0x5a, 4);
        EXPECT_EQ(cpu_copy_to_user(u + 2 * host_page_size - 4, buf, 8), 8u) << "a range that ends in it";
        EXPECT_STREQ(reinterpret_cast<char*>(machine().mem().ram(phys_ro)), "read-only");
        EXPECT_EQ(machine().mem().ram(phys)[host_page_size - 4], 0x5a) << "the writable page before it is untouched";
        EXPECT_EQ(cpu_copy_from_user(back, u + 2 * host_page_size, 10), 0u);
        EXPECT_STREQ(back, "read-only");

        // Freeing the range also drops the mappings inside it, but the frames stay allocated until
        // the code that took them frees them. A second free of the same range returns 0.
        EXPECT_EQ(UserFree(u), 1u);
        EXPECT_EQ(GetPgAddr(u + host_page_size) & ~0xfffu, 0u);
        EXPECT_TRUE(machine().mem().page_in_use(phys)) << "the driver's page stays the driver's";
        FreePage(phys);
        FreePage(phys_ro);
        EXPECT_EQ(UserFree(u), 0u);
    });
}

TEST_F(Memory, UserRangesOfOneProcessAreNotAnothersToMap)
{
    u32 theirs = 0;
    run([&] {
        theirs = host_addr(UserAlloc(host_page_size));
        sim::process* p = machine().current_thread()->proc;
        bool done = false;
        // The new thread runs in another process, where the address in theirs was never reserved,
        // so MapPage is refused with a host error.
        machine().create_thread(machine().create_process("other"), "other", [&] {
            u32 phys = AllocPage();
            MapPage(host_ptr(theirs), phys, host_pg_user_rw);
            FreePage(phys);
            done = true;
        });
        (void)p;
        // Sleeping lets the other thread run. The wait is also needed because that thread writes
        // to done, a local of this lambda captured by reference.
        while (!done)
            Delay(1);
    });
    ASSERT_EQ(machine().host_errors().size(), 1u);
    EXPECT_NE(machine().host_errors()[0].find("not in a user range"), std::string::npos);
    machine().clear_host_errors();
}

TEST_F(Memory, FailureInjectionFailsTheNamedExport)
{
    run([&] {
        // The two numbers let one call through and then fail one: the first allocation works, the
        // second returns null and the third works again.
        machine().fail_calls("KernelAlloc", 1, 1);
        void* a = KernelAlloc(4096);
        void* b = KernelAlloc(4096);
        void* c = KernelAlloc(4096);
        EXPECT_NE(a, nullptr);
        EXPECT_EQ(b, nullptr);
        EXPECT_NE(c, nullptr);
        KernelFree(a);
        KernelFree(c);
    });
}

// A small machine, so that a test can take every free page.
class SmallMemory : public SimTest {
protected:
    // 64 MB is at most 16384 frames of 4096 bytes, which keeps the loop that drains the pool
    // short.
    sim::machine_config config() override
    {
        sim::machine_config c;
        c.ram_mb = 64;
        return c;
    }
};

// With the pool full but for scattered holes, a block's pages come from the
// holes: each page shows its own frame, and freeing the block gives every
// frame back.
TEST_F(SmallMemory, KernelBlockOverScatteredFramesMapsEachPageToItsFrame)
{
    run([&] {
        std::vector<u32> taken;
        // AllocPage returns 0 once no page is left, and that ends the loop.
        while (u32 phys = AllocPage())
            taken.push_back(phys);
        ASSERT_GE(taken.size(), 8u);
        std::vector<u32> holes;
        // Frees every second entry of the last eight: with 16 pages taken these are indices 8, 10,
        // 12 and 14, which makes four holes.
        for (size_t i = taken.size() - 8; i < taken.size(); i += 2) {
            FreePage(taken[i]);
            holes.push_back(taken[i]);
        }
        // The order matters twice: page j of the block is expected in the j-th lowest hole, and
        // the binary search at the end needs sorted input.
        std::sort(holes.begin(), holes.end());

        u8* p = static_cast<u8*>(KernelAlloc(4 * host_page_size));
        ASSERT_NE(p, nullptr);
        for (u32 j = 0; j < 4; j++) {
            u8* page = p + j * host_page_size;
            u32 frame = GetPgAddr(page) & ~0xfffu;
            EXPECT_EQ(frame, holes[j]) << "page " << j;
            // Each page gets its own value, 0x10 to 0x13, and the frame's first and last bytes are
            // read back through physical memory to show that the whole page landed there.
            std::memset(page, 0x10 + j, host_page_size);
            const u8* ram = machine().mem().ram(frame);
            EXPECT_EQ(ram[0], 0x10 + j) << "page " << j;
            EXPECT_EQ(ram[host_page_size - 1], 0x10 + j) << "page " << j;
        }
        KernelFree(p);
        for (u32 h : holes)
            EXPECT_FALSE(machine().mem().page_in_use(h));
        // KernelFree has already given back the holes, and freeing a page twice is a host error,
        // so only the other pages are freed here.
        for (u32 phys : taken)
            if (!std::binary_search(holes.begin(), holes.end(), phys))
                FreePage(phys);
    });
}

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// Marks a machine leaves in the sanitizer's shadow of the host's address
// space (a few poisoned bytes, a range of whole shadow pages, a mark across
// a shadow page's end) are gone when the next machine starts.
TEST_F(Memory, NextMachineStartsWithCleanShadow)
{
#if defined(__SANITIZE_ADDRESS__)
    struct range {
        u32 addr, bytes;
    };
    // One shadow byte describes 8 bytes of memory, so a 4 KB shadow page covers 32 KB. The second
    // range spans eight such pages, and the third runs from 0x88007ff8 across the boundary at
    // 0x88008000.
    const range marked[] = {
        {host_kernel_base + host_linear_size + 0x1230, 24},  // a few bytes of the heap
        {0x90000000u, 256 * 1024},                          // whole shadow pages
        {0x88000000u + 0x7ff8, 16},                         // across a shadow page's end
    };
    for (const range& r : marked)
        __asan_poison_memory_region(sim::memory::ptr(r.addr), r.bytes);
    // Part of the range cleared again: a shadow page in memory, unmarked.
    __asan_unpoison_memory_region(sim::memory::ptr(0x90000000u), 32 * 1024);
    // The call returns the first poisoned address in the range, or null if there is none. The
    // second range still counts as marked although its first 32 KB were cleared, since poison
    // remains from 0x90008000 on.
    for (const range& r : marked)
        ASSERT_NE(__asan_region_is_poisoned(sim::memory::ptr(r.addr), r.bytes), nullptr) << std::hex << r.addr;

    // The old machine is destroyed first. Assigning the new one directly would construct it while
    // the old one still existed.
    machine_.reset();
    machine_ = std::make_unique<sim::machine>(config());
    for (const range& r : marked)
        EXPECT_EQ(__asan_region_is_poisoned(sim::memory::ptr(r.addr), r.bytes), nullptr) << std::hex << r.addr;
#else
    GTEST_SKIP() << "built without AddressSanitizer";
#endif
}
