// Per-process GTTs as the GPU sees them: the tables are walked in RAM from
// the top directory (four levels) or from the directory entries in the
// global GTT (graphics versions 6 and 7), never through the driver's own
// records. Bindings go through pinning as users do; objects are made-up
// frames whose layout each case chooses.
#include "ggtt_support.h"

#include "dma-buf/fence_support.h"

#include "drivers/gpu/drm/vyra/gt/gen6_ppgtt.h"
#include "drivers/gpu/drm/vyra/gt/gen8_ppgtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_lrc.h"
#include "drivers/gpu/drm/vyra/gt/intel_ppgtt.h"
#include "drivers/gpu/drm/vyra/vyra_gem_evict.h"

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace vmod;
using namespace ggtt_test;

// Named: the folder's files are built as one.
namespace ppgtt_test {

constexpr u64 kib = 1024;
constexpr u64 mib = 1024 * kib;
constexpr u64 gib = 1024 * mib;
// Bits 12 to 47 of an entry. The bits below are flags, so every entry goes through this mask
// before its address is followed.
constexpr u64 entry_address = 0x0000fffffffff000ull;

// Made-up frames from a 2 MiB boundary on (nothing behind them is
// touched): chunks of chunk_pages pages, one every stride_pages pages; the
// chunk `skewed` starts 32 KiB later.
struct chunk_layout {
    u32 chunk_pages = 1;
    u32 stride_pages = 1;
    // No page of these objects falls in chunk ~0u, so the default skews nothing.
    u32 skewed = ~0u;
};
// Frame 0x10000 is physical address 0x10000000, a multiple of 2 MiB. Alignment of a chunk
// therefore depends on its stride and skew alone.
constexpr u32 chunk_base_frame = 0x10000;

// The frame behind a page of the object, used both to build the page list and to state what a walk
// must find. With layout {16, 32, 5}, page 83 is page 3 of chunk 5: 0x10000 + 5 * 32 + 8 + 3 =
// 0x100ab.
u32 chunk_frame(const chunk_layout& l, u32 page)
{
    u32 chunk = page / l.chunk_pages;
    return chunk_base_frame + chunk * l.stride_pages + (chunk == l.skewed ? 8 : 0) + page % l.chunk_pages;
}

// Builds the scatter list from the layout that chunk_object left in backing_word. Each chunk
// becomes one entry, so the driver sees exactly the contiguous runs the case asked for.
int chunk_get_pages(drm_vyra_gem_object* obj)
{
    const auto& l = *reinterpret_cast<const chunk_layout*>(obj->backing_word);
    u32 pages = obj->base.size >> PAGE_SHIFT;
    // Rounded up, so that a short last chunk gets an entry: 1040 pages in chunks of 512 need
    // three.
    u32 entries = (pages + l.chunk_pages - 1) / l.chunk_pages;
    auto* table = static_cast<sg_list_table*>(kzalloc(sizeof(sg_list_table), ALLOC_KERNEL));
    if (!table || sg_table_alloc(table, entries, ALLOC_KERNEL))
        return -ENOMEM;
    u32 sizes = 0;
    u32 page = 0;
    for (sg_entry* e = table->first; e; e = sg_next_entry(e)) {
        // The last chunk takes only what remains: of 1040 pages in chunks of 512, the third entry
        // gets 16.
        u32 n = pages - page < l.chunk_pages ? pages - page : l.chunk_pages;
        u32 frame = chunk_frame(l, page);
        sg_set_page(e, zuv_pfn_to_page(frame), n << PAGE_SHIFT, 0);
        // The device address equals the physical one, which lets the walks compare what they find
        // with chunk_frame directly.
        e->dma_address = frame << PAGE_SHIFT;
        // The chunk lengths are ORed into a mask of the sizes present. Chunks of 2 MiB, 2 MiB and
        // 64 KiB give 0x210000.
        sizes |= n << PAGE_SHIFT;
        page += n;
    }
    // Nothing maps the list for DMA here, so the count of mapped entries is filled in by hand, one
    // for each chunk.
    table->mapped_count = entries;
    vyra_gem_object_set_pages(obj, table, sizes);
    return 0;
}

// Only the list is freed. The frames were never allocated, so there are no pages to give back.
void chunk_put_pages(drm_vyra_gem_object*, sg_list_table* table)
{
    sg_table_free(table);
    kfree(table);
}

const vyra_gem_backing_ops chunk_store = {
    .flags = 0,
    .get_pages = chunk_get_pages,
    .put_pages = chunk_put_pages,
    .name = "test_chunks",
};

// What the GPU reaches at a GPU address.
struct translation {
    bool present = false;
    bool writable = false;
    u64 phys = 0;  // of the addressed byte
    u64 page = 0;  // bytes the entry maps
};

class Ppgtt : public GgttTest {
protected:
    // Reads the simulated machine's RAM, where the driver's tables live. The copy by memcpy keeps
    // the read free of aliasing and alignment concerns.
    u64 ram64(u64 phys)
    {
        u64 v = 0;
        std::memcpy(&v, machine().mem().ram(phys), sizeof v);
        return v;
    }
    u32 ram32(u64 phys)
    {
        u32 v = 0;
        std::memcpy(&v, machine().mem().ram(phys), sizeof v);
        return v;
    }

    // The four-level walk from the top directory at level `top`: a
    // directory entry with bit 7 maps 2 MiB itself; one with bit 11 points
    // at a table of 64 KiB pages, of which every 16th entry counts.
    translation walk4(u64 top_table, u32 top, u64 addr)
    {
        // Every level resolves 9 bits of the address, level 0 starting at bit 12. For 1 GiB + 2
        // MiB the indices are 0 at level 3, 1 at level 2, 1 at level 1 and 0 in the last table.
        u64 table = top_table;
        for (u32 lvl = top; lvl > 0; lvl--) {
            u64 e = ram64(table + 8 * ((addr >> (12 + 9 * lvl)) & 511));
            if (!(e & 1))
                return {};
            // The low 21 bits come from the address, the rest from the entry. Bit 7 is looked at
            // only on level 1, as only there does this walk know a 2 MiB mapping.
            if (lvl == 1 && (e & 0x80))
                return {true, (e & 2) != 0, (e & entry_address & ~(2 * mib - 1)) | (addr & (2 * mib - 1)), 2 * mib};
            table = e & entry_address;
            if (lvl == 1 && (e & 0x800)) {
                // The index is rounded down to a multiple of 16, so page 20 is looked up in entry
                // 16. A table wrongly marked as 64 KiB thus shows up as a wrong address for the
                // pages in between.
                u64 pte = ram64(table + 8 * (((addr >> 12) & 511) & ~15ull));
                if (!(pte & 1))
                    return {};
                return {true, (pte & 2) != 0, (pte & entry_address & ~(64 * kib - 1)) | (addr & (64 * kib - 1)),
                        64 * kib};
            }
        }
        u64 pte = ram64(table + 8 * ((addr >> 12) & 511));
        if (!(pte & 1))
            return {};
        return {true, (pte & 2) != 0, (pte & entry_address) | (addr & 0xfff), 4 * kib};
    }

    // Starts from the space's own top table and level, so the same call serves spaces with three
    // and four levels.
    translation walk4(gpu_address_space* vm, u64 addr)
    {
        return walk4(gpu_pt_dma_address(gpu_ppgtt_top_object(vm)), vm->top, addr);
    }

    // The raw level-1 directory entry over addr.
    u64 pde4(gpu_address_space* vm, u64 addr)
    {
        // Stops one level above the tables and checks no present bits on the way down. The upper
        // entries over addr must therefore be valid, which holds even for unbound addresses
        // because those lead to scratch directories.
        u64 table = gpu_pt_dma_address(gpu_ppgtt_top_object(vm));
        for (u32 lvl = vm->top; lvl > 1; lvl--)
            table = ram64(table + 8 * ((addr >> (12 + 9 * lvl)) & 511)) & entry_address;
        return ram64(table + 8 * ((addr >> 21) & 511));
    }

    // The single-level walk: the directory entries are global-GTT entries
    // from first_pde on.
    translation walk6(u32 first_pde, u64 addr)
    {
        // One directory entry covers 4 MiB, and a table has 1024 entries of 4 bytes. Address 9 MiB
        // uses directory entry 2 and table entry 256.
        u64 pde = gpu().gtt().raw(first_pde + static_cast<u32>(addr >> 22));
        if (!(pde & 1))
            return {};
        u32 pte = ram32((pde & 0xfffff000) + 4 * ((addr >> 12) & 1023));
        if (!(pte & 1))
            return {};
        // No write permission is read from these entries, so the writable field is always true
        // here and says nothing about the mapping.
        return {true, true, (pte & 0xfffff000u) | (addr & 0xfff), 4 * kib};
    }

    // Makes an object whose pages come from chunk_store. Only the pointer to the layout is kept,
    // so the layout must live until the object has got its pages. The size is narrowed to 32 bits
    // and must stay below 4 GiB. The caller drops the reference with vyra_gem_object_put.
    drm_vyra_gem_object* chunk_object(vyra_device* dev, u64 size, const chunk_layout* layout)
    {
        drm_vyra_gem_object* obj = vyra_gem_object_raw_alloc();
        drm_gem_object_init_private(&dev->drm, &obj->base, static_cast<u32>(size));
        vyra_gem_object_setup(obj, &chunk_store, 0);
        obj->mem_flags = MEM_STRUCT_PAGES;
        obj->backing_word = reinterpret_cast<uptr>(layout);
        vyra_gem_object_apply_cache_coherency(obj, VYRA_CACHE_LLC);
        return obj;
    }

    // The object's VMA in the space, pinned for users at offset.
    vyra_vma* bind_at(drm_vyra_gem_object* obj, gpu_address_space* vm, u64 offset, u64 node_size = 0)
    {
        vyra_vma* vma = vyra_vma_lookup_or_create(obj, vm, nullptr);
        // The ASSERT macros return without a value and cannot be used in a function that returns a
        // pointer. The failure is recorded here and the caller gets null.
        EXPECT_FALSE(IS_ERR(vma));
        if (IS_ERR(vma))
            return nullptr;
        // The offset shares one word with the pin flags, so it must be page-aligned to leave the
        // low bits to them.
        EXPECT_EQ(vyra_vma_bind_and_pin(vma, nullptr, node_size, 0, PIN_USER | PIN_OFFSET_FIXED | offset), 0);
        // The bind may run on a worker. Without this wait a walk could look at the tables before
        // they are written.
        EXPECT_EQ(vyra_vma_await_bind(vma), 0);
        return vma;
    }

    // Undoes bind_at in reverse: the pin goes first, then the VMA leaves the space. The object
    // itself stays and still has to be put.
    void unbind(vyra_vma* vma)
    {
        vyra_vma_unpin(vma);
        EXPECT_EQ(vyra_vma_detach_from_vm(vma), 0);
    }

    // The address width and version are taken from the device info at this moment, so a case sets
    // those fields before it calls this.
    gpu_address_space* new_space(vyra_device* dev)
    {
        gpu_ppgtt* ppgtt = vyra_ppgtt_create_for_gen(to_gt(dev));
        EXPECT_FALSE(IS_ERR(ppgtt));
        return IS_ERR(ppgtt) ? nullptr : vyra_ppgtt_vm(ppgtt);
    }

    // The last reference goes and everything it held is freed.
    void release(vyra_device* dev, gpu_address_space* vm)
    {
        gpu_vm_put(vm);
        // The order follows the teardown: the put starts it, the RCU callbacks run next, and the
        // drains then finish deferred work. The second drain can pick up work that the first one
        // queued.
        rcu_wait_for_callbacks();
        gem_test::gem_state_drain(dev);
        gem_test::gem_state_drain(dev);
    }

    // The tests use this count to tell whether page tables are alive: it returns to its earlier
    // value once the tables a bind brought in are freed. Callers drain deferred work first, so
    // that leftover stash tables do not blur the number.
    static u32 resv_users(gpu_address_space* vm) { return refcount_get_value(&vm->resv_ref); }
};

// ---------------------------------------------------------------------------
// Four levels.

TEST_F(Ppgtt, TheSpaceTopsAndScratchTablesFollowTheAddressWidth)
{
    // The entry counts follow from the width. A level-2 entry covers 1 GiB, so 32 bits need 4. A
    // level-3 entry covers 512 GiB, so 33 bits need 1 and 48 bits need 512.
    const struct {
        u32 bits;
        u32 ver;
        u32 top;
        u32 top_entries;
        bool scratch_writable;
        const char* why;
    } cases[] = {
        {32, 9, 2, 4, false, "4 GiB: four directories under a top of four"},
        {33, 9, 3, 1, false, "just above 4 GiB: four levels, one top entry"},
        {48, 9, 3, 512, false, "256 TiB"},
        {48, 12, 3, 512, true, "version 12 has no read-only entries"},
    };
    run_ggtt([&](vyra_device* dev) {
        for (const auto& c : cases) {
            // Both fields are overridden before the space is made, since its shape is fixed at
            // creation.
            dev->__info.ppgtt_size = c.bits;
            dev->__info.graphics_ver = c.ver;
            gpu_address_space* vm = new_space(dev);
            ASSERT_NE(vm, nullptr) << c.why;
            EXPECT_EQ(vm->top, c.top) << c.why;
            EXPECT_EQ(vm->has_read_only, !c.scratch_writable) << c.why;

            u64 top = gpu_pt_dma_address(gpu_ppgtt_top_object(vm));
            for (u32 i = 0; i < c.top_entries; i++)
                EXPECT_EQ(ram64(top + 8 * i) & 0xfff, 0x3u) << c.why << ": top entry " << i << " present, writable";
            if (c.top == 2) {
                // Four directories of their own, every entry at the scratch
                // table.
                std::vector<u64> dirs;
                for (u32 i = 0; i < 4; i++)
                    dirs.push_back(ram64(top + 8 * i) & entry_address);
                // The set drops duplicates, so fewer than four would mean that two quarters share
                // a directory.
                EXPECT_EQ(std::set<u64>(dirs.begin(), dirs.end()).size(), 4u) << c.why;
                u64 scratch_table = gpu_pt_dma_address(vm->scratch[1]);
                // The step of 73 samples eight entries of each directory and hits both the first
                // and the last, as 7 * 73 = 511.
                for (u64 d : dirs)
                    for (u32 i = 0; i < 512; i += 73)
                        EXPECT_EQ(ram64(d + 8 * i), scratch_table | 3) << c.why;
            }
            // Nothing bound: every address reaches the scratch page.
            u64 scratch = gpu_pt_dma_address(vm->scratch[0]);
            // The first page, one in the middle and the last page of the space. The middle address
            // lies in the fourth quarter of a 4 GiB space.
            for (u64 addr : {u64{0}, 3 * gib + 5 * PAGE_SIZE, vm->total - PAGE_SIZE}) {
                translation t = walk4(vm, addr);
                EXPECT_TRUE(t.present) << c.why << " at " << std::hex << addr;
                EXPECT_EQ(t.phys & ~0xfffull, scratch & ~0xfffull) << c.why;
                // Scratch is read-only wherever the version can express that, so a stray GPU write
                // does not land in it. Version 12 cannot, and its scratch entries stay writable.
                EXPECT_EQ(t.writable, c.scratch_writable) << c.why;
            }
            release(dev, vm);
        }
    });
}

TEST_F(Ppgtt, ClearingATwoMegabyteRangeFreesItsTableAndPointsTheDirectoryBackAtScratch)
{
    const chunk_layout pages = {};
    run_ggtt([&](vyra_device* dev) {
        for (u32 bits : {32u, 48u}) {
            dev->__info.ppgtt_size = bits;
            gpu_address_space* vm = new_space(dev);
            ASSERT_NE(vm, nullptr);
            // At 1 GiB + 2 MiB the range fills exactly one table, under entry 1 of its directory.
            // The neighbour uses entry 2 of the same directory.
            const u64 at = 1 * gib + 2 * mib;
            // A neighbour keeps the directory alive.
            drm_vyra_gem_object* neighbour = chunk_object(dev, PAGE_SIZE, &pages);
            vyra_vma* kept = bind_at(neighbour, vm, at + 2 * mib);
            gem_test::gem_state_drain(dev);  // what the bind's stash left
            const u32 users = resv_users(vm);
            // Read only after the neighbour is bound. The directory is then a real one, and this
            // is its scratch entry, the value that must come back after the unbind.
            const u64 empty_pde = pde4(vm, at);

            drm_vyra_gem_object* obj = chunk_object(dev, 2 * mib, &pages);
            vyra_vma* vma = bind_at(obj, vm, at);
            for (u32 page : {0u, 1u, 200u, 511u}) {
                // The offset 0x123 shows that the low address bits pass through. Page 200 is frame
                // 0x100c8, so the walk must give 0x100c8123.
                translation t = walk4(vm, at + page * PAGE_SIZE + 0x123);
                EXPECT_TRUE(t.present && t.writable) << page;
                EXPECT_EQ(t.phys, (u64{chunk_frame(pages, page)} << PAGE_SHIFT) + 0x123) << page;
                EXPECT_EQ(t.page, 4 * kib);
            }
            EXPECT_NE(pde4(vm, at), empty_pde) << "a table of its own";

            unbind(vma);
            gem_test::gem_state_drain(dev);
            EXPECT_EQ(pde4(vm, at), empty_pde) << bits << " bits: the directory entry is scratch again";
            EXPECT_EQ(walk4(vm, at + 7 * PAGE_SIZE).phys, gpu_pt_dma_address(vm->scratch[0]));
            EXPECT_EQ(resv_users(vm), users) << bits << " bits: the table went";
            // Both objects name the same frames from 0x10000 on, so this checks that the
            // neighbour's own table still translates and was not cleared along with the range
            // beside it.
            EXPECT_EQ(walk4(vm, at + 2 * mib).phys, u64{chunk_frame(pages, 0)} << PAGE_SHIFT) << "the neighbour";

            unbind(kept);
            vyra_gem_object_put(obj);
            vyra_gem_object_put(neighbour);
            gem_test::gem_state_drain(dev);
            release(dev, vm);
        }
    });
}

// Contexts of a 4 GiB space are given the four directories' addresses
// once; a clear that empties a whole quarter must not free its directory.
TEST_F(Ppgtt, ClearingAWholeQuarterOfAFourGigabyteSpaceKeepsItsDirectory)
{
    // One chunk of 262144 pages is 1 GiB, a single scatter entry that fills a whole quarter of the
    // space.
    const chunk_layout one_chunk = {262144, 262144};
    run_ggtt([&](vyra_device* dev) {
        dev->__info.ppgtt_size = 32;
        gpu_address_space* vm = new_space(dev);
        ASSERT_NE(vm, nullptr);
        ASSERT_EQ(vm->top, 2);
        const u64 top = gpu_pt_dma_address(gpu_ppgtt_top_object(vm));
        // The raw entry, flags included. Later comparisons thus catch a changed address as well as
        // changed flag bits.
        const u64 quarter = ram64(top + 8 * 1);
        const u64 scratch_table = gpu_pt_dma_address(vm->scratch[1]) | 3;

        drm_vyra_gem_object* obj = chunk_object(dev, 1 * gib, &one_chunk);
        vyra_vma* vma = bind_at(obj, vm, 1 * gib);
        // Address 0x5010 into the range is byte 0x10 of page 5. Its frame is 0x10005, so the walk
        // gives 0x10005010.
        EXPECT_EQ(walk4(vm, 1 * gib + 0x5010).phys, (u64{chunk_frame(one_chunk, 5)} << PAGE_SHIFT) + 0x10);
        EXPECT_EQ(walk4(vm, 2 * gib - PAGE_SIZE).phys, u64{chunk_frame(one_chunk, 262143)} << PAGE_SHIFT);
        // The bind filled the directory that was made with the space and did not swap in one from
        // its stash.
        EXPECT_EQ(ram64(top + 8 * 1), quarter);

        unbind(vma);
        gem_test::gem_state_drain(dev);
        EXPECT_EQ(ram64(top + 8 * 1), quarter) << "the directory the contexts hold stays";
        // Entries 0, 350 and 511 of the quarter's directory: its start, a point inside and its
        // end.
        for (u64 addr : {1 * gib, 1 * gib + 700 * mib, 2 * gib - 2 * mib})
            EXPECT_EQ(pde4(vm, addr), scratch_table) << "its tables went: " << std::hex << addr;
        EXPECT_EQ(walk4(vm, 1 * gib + 0x5010).phys & ~0xfffull, gpu_pt_dma_address(vm->scratch[0]));
        // This is the address a context is given for directory 1. It must still match the entry in
        // the top table after the clear.
        EXPECT_EQ(lrc_pd_address(vm, 1), static_cast<u32>(quarter & entry_address));

        vyra_gem_object_put(obj);
        gem_test::gem_state_drain(dev);
        release(dev, vm);
    });
}

TEST_F(Ppgtt, TablesOfSixtyFourKilobyteChunksAreMarkedWhenNothingSpoilsThem)
{
    constexpr u32 chunk = 16;  // pages of 64 KiB
    // A stride of two chunks leaves a 64 KiB hole after each chunk, so chunks are aligned but
    // never join into a longer run. In the fourth case chunk 5 starts at frame 0x100a8, which is
    // no multiple of 16, and this one chunk costs the whole table its mark.
    const struct {
        u64 size;
        u64 node;
        chunk_layout layout;
        bool marked;
        const char* why;
    } cases[] = {
        {2 * mib, 0, {chunk, 2 * chunk}, true, "a full table of 64 KiB chunks"},
        {1 * mib, 2 * mib, {chunk, 2 * chunk}, true, "half a table: the node pads to 2 MiB and the scratch page is 64 KiB"},
        {1 * mib, 0, {chunk, 2 * chunk}, false, "half a table, and the node ends inside it"},
        {2 * mib, 0, {chunk, 2 * chunk, 5}, false, "the sixth chunk lies off a 64 KiB boundary"},
        {2 * mib, 0, {1, 2}, false, "single pages"},
    };
    run_ggtt([&](vyra_device* dev) {
        gpu_address_space* vm = new_space(dev);
        ASSERT_NE(vm, nullptr);
        // Order 4 is 16 pages of 4 KiB. The padded half table relies on it, because its unused
        // entries point at scratch and are read as 64 KiB mappings too.
        ASSERT_EQ(vm->scratch_order, 4) << "a 64 KiB scratch page";
        u64 at = 4 * gib;
        for (const auto& c : cases) {
            drm_vyra_gem_object* obj = chunk_object(dev, c.size, &c.layout);
            vyra_vma* vma = bind_at(obj, vm, at, c.node);
            EXPECT_EQ((pde4(vm, at) & GEN8_PDE_IPS_64K) != 0, c.marked) << c.why;
            EXPECT_EQ((vma->page_sizes.gtt & VYRA_GTT_PAGE_SIZE_64K) != 0, c.marked) << c.why;
            // Read either way, every page lands where it belongs.
            for (u32 page = 0; page < c.size / PAGE_SIZE; page += 7) {
                // Steps of 7 pages reach every position within a 16-page chunk, since 7 and 16
                // share no factor. Entries that the 64 KiB walk ignores are thereby tested through
                // the entry that stands for them.
                translation t = walk4(vm, at + page * PAGE_SIZE + 0x10);
                EXPECT_EQ(t.phys, (u64{chunk_frame(c.layout, page)} << PAGE_SHIFT) + 0x10) << c.why << ", page " << page;
            }
            unbind(vma);
            vyra_gem_object_put(obj);
            // Each case moves on by 4 MiB and so gets a directory entry of its own, whatever the
            // previous unbind has left to deferred work.
            at += 4 * mib;
        }
        gem_test::gem_state_drain(dev);
        release(dev, vm);
    });
}

TEST_F(Ppgtt, TwoMegabyteChunksAreMappedByTheDirectoryItself)
{
    // Two 2 MiB chunks, then a 64 KiB one that needs a table again.
    const chunk_layout layout = {512, 1024};
    run_ggtt([&](vyra_device* dev) {
        // The 2 MiB size is added to the device's page sizes before the space is made and the
        // object bound, so that both can take it into account.
        dev->__info.page_sizes |= VYRA_GTT_PAGE_SIZE_2M;
        gpu_address_space* vm = new_space(dev);
        ASSERT_NE(vm, nullptr);
        const u64 at = 6 * gib;
        drm_vyra_gem_object* obj = chunk_object(dev, 4 * mib + 64 * kib, &layout);
        vyra_vma* vma = bind_at(obj, vm, at);
        for (u32 block = 0; block < 2; block++) {
            u64 pde = pde4(vm, at + block * 2 * mib);
            EXPECT_EQ(pde & GEN8_PDE_PS_2M, GEN8_PDE_PS_2M) << block;
            // The offset 0x12345 reaches past the first 4 KiB and the first 64 KiB, so only a true
            // 2 MiB mapping carries it whole. For block 1 the frame is 0x10400 and the result
            // 0x10412345.
            translation t = walk4(vm, at + block * 2 * mib + 0x12345);
            EXPECT_EQ(t.page, 2 * mib);
            EXPECT_EQ(t.phys, (u64{chunk_frame(layout, block * 512)} << PAGE_SHIFT) + 0x12345) << block;
        }
        // Page 1027 is page 3 of chunk 2, frame 0x10000 + 2 * 1024 + 3 = 0x10803.
        translation tail = walk4(vm, at + 4 * mib + 0x3000);
        EXPECT_EQ(tail.phys, (u64{chunk_frame(layout, 1024 + 3)} << PAGE_SHIFT)) << "the last chunk in 4 KiB entries";
        // The VMA keeps a mask of the sizes in use, so the 2 MiB bit is set although the tail is
        // mapped by a table.
        EXPECT_EQ(vma->page_sizes.gtt & VYRA_GTT_PAGE_SIZE_2M, VYRA_GTT_PAGE_SIZE_2M);

        // Cleared, the blocks reach scratch again.
        unbind(vma);
        EXPECT_EQ(walk4(vm, at + 0x12345).phys & ~0xfffull, gpu_pt_dma_address(vm->scratch[0]));
        vyra_gem_object_put(obj);
        gem_test::gem_state_drain(dev);
        release(dev, vm);
    });
}

TEST_F(Ppgtt, StashesHaveRoomForAMisalignedRange)
{
    // The stash is sized without knowing the offset. A range of 4 MiB that starts inside a table
    // touches three tables, and one of 2 MiB touches two. With 48 bits, directories are needed on
    // levels 1 and 2, two each, hence 4; with 32 bits only level 1 is left.
    const struct {
        u32 ver;
        u32 bits;
        u64 size;
        u32 tables;
        u32 directories;
    } cases[] = {
        {9, 48, PAGE_SIZE, 2, 4},  // two of each level: the range may straddle any boundary
        {9, 32, PAGE_SIZE, 2, 2},  // the second level is made with the space
        {9, 48, 2 * mib, 2, 4},
        {9, 48, 4 * mib, 3, 4},
    };
    // Follows the stash links from the head of a list. An empty list counts as 0.
    auto count = [](vyra_page_table* pt) {
        u32 n = 0;
        for (; pt; pt = pt->stash)
            n++;
        return n;
    };
    run_ggtt([&](vyra_device* dev) {
        for (const auto& c : cases) {
            dev->__info.ppgtt_size = c.bits;
            gpu_address_space* vm = new_space(dev);
            ASSERT_NE(vm, nullptr);
            vyra_vm_pt_stash stash = {};
            // Nothing is bound here: the stash is only allocated, counted and freed again, which
            // must leave its list heads null.
            ASSERT_EQ(vyra_vm_alloc_pt_stash(vm, &stash, c.size), 0);
            EXPECT_EQ(count(stash.pt[0]), c.tables) << c.bits << " bits, " << c.size;
            EXPECT_EQ(count(stash.pt[1]), c.directories) << c.bits << " bits, " << c.size;
            vyra_vm_free_pt_stash(vm, &stash);
            EXPECT_EQ(stash.pt[0], nullptr);
            release(dev, vm);
        }
    });
}

TEST_F(Ppgtt, ABindMakesTablesOnceAndAnUnbindWithoutTablesWritesNothing)
{
    const chunk_layout pages = {};
    run_ggtt([&](vyra_device* dev) {
        gpu_address_space* vm = new_space(dev);
        ASSERT_NE(vm, nullptr);
        drm_vyra_gem_object* obj = chunk_object(dev, 4 * PAGE_SIZE, &pages);
        vyra_vma* vma = vyra_vma_lookup_or_create(obj, vm, nullptr);
        // The bind callbacks are called directly in this test, so the steps that pinning would do
        // come by hand: pages pinned, the VMA's page list set, and its node filled in.
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        ASSERT_EQ(vma->ops->set_pages(vma), 0);
        vma->node.start = 8 * mib;
        vma->node.size = vma->size;

        // Never bound: nothing to clear, and the walk still ends at scratch.
        vm->vma_ops.unbind_vma(vm, vma);

        vyra_vm_pt_stash stash = {};
        ASSERT_EQ(vyra_vm_alloc_pt_stash(vm, &stash, vma->size), 0);
        {
            vyra_gem_ww_ctx ww;
            vyra_gem_ww_begin(&ww, false);
            // The stash tables are mapped while the space's objects are locked under the ww
            // context, and before the bind draws on them.
            ASSERT_EQ(gpu_vm_lock_objects(vm, &ww), 0);
            ASSERT_EQ(vyra_vm_map_pt_stash(vm, &stash), 0);
            vyra_gem_ww_end(&ww);
        }
        vm->vma_ops.bind_vma(vm, &stash, vma, VYRA_CACHE_LLC, VYRA_VMA_LOCAL_BIND);
        // Counted after the first bind has taken its tables, so that an extra table made by the
        // second bind would show.
        const u32 users = resv_users(vm);
        // Again without a stash: the tables are there (an empty stash
        // would be a fatal error).
        vm->vma_ops.bind_vma(vm, nullptr, vma, VYRA_CACHE_NONE, VYRA_VMA_LOCAL_BIND);
        EXPECT_EQ(resv_users(vm), users);
        // 8 MiB starts a new table, so the entry index is 2048 & 511 = 0.
        u64 pte = ram64((pde4(vm, 8 * mib) & entry_address) + 8 * ((8 * mib >> 12) & 511));
        // The first bind was cached, which would leave 0x83 in the low bits. Finding 0x1b proves
        // that the second bind rewrote the entry in the existing table.
        EXPECT_EQ(pte, (u64{chunk_frame(pages, 0)} << PAGE_SHIFT) | 0x1b) << "rebound uncached";

        vm->vma_ops.unbind_vma(vm, vma);
        EXPECT_EQ(walk4(vm, 8 * mib).phys, gpu_pt_dma_address(vm->scratch[0]));
        vm->vma_ops.unbind_vma(vm, vma);  // a second unbind has nothing to clear

        // Returns the tables the bind did not need.
        vyra_vm_free_pt_stash(vm, &stash);
        vma->ops->clear_pages(vma);
        vyra_gem_object_unpin_pages(obj);
        // The node was written by hand and not reserved in the space. It is emptied before the
        // put, so that the VMA no longer appears to have a place there.
        vma->node = {};
        vyra_gem_object_put(obj);
        gem_test::gem_state_drain(dev);
        release(dev, vm);
    });
}

// The task each bind of the space ran in, and the space's own bind.
std::vector<zuv_task*> bind_tasks;
void (*space_bind)(gpu_address_space*, vyra_vm_pt_stash*, vyra_vma*, u32, u32);

// Stands in for the space's bind callback: it notes the running task and passes the call on.
// space_bind must hold the real callback before this one is installed.
void bind_noting_task(gpu_address_space* vm, vyra_vm_pt_stash* stash, vyra_vma* vma, u32 level, u32 flags)
{
    bind_tasks.push_back(zuv_current_task());
    space_bind(vm, stash, vma, level, flags);
}

TEST_F(Ppgtt, ABindThatAwaitsAFenceRunsOnTheWorkerNotInTheSignallersTask)
{
    const chunk_layout pages = {};
    run_ggtt([&](vyra_device* dev) {
        gpu_address_space* vm = new_space(dev);
        ASSERT_NE(vm, nullptr);
        // The test rests on local binds being asynchronous in this space. Otherwise there would be
        // no worker to observe.
        ASSERT_TRUE(vm->bind_async_flags & VYRA_VMA_LOCAL_BIND);
        space_bind = vm->vma_ops.bind_vma;
        vm->vma_ops.bind_vma = bind_noting_task;
        bind_tasks.clear();

        for (bool awaits : {false, true}) {
            SCOPED_TRACE(awaits ? "a fence pending" : "nothing pending");
            drm_vyra_gem_object* obj = chunk_object(dev, 4 * PAGE_SIZE, &pages);
            vyra_vma* vma = vyra_vma_lookup_or_create(obj, vm, nullptr);
            ASSERT_FALSE(IS_ERR(vma));
            dma_fence_base* before = nullptr;
            if (awaits) {
                before = test_fence_new(dma_fence_alloc_contexts(1), 1);
                // The fence is made the exclusive one of the VMA's activity tracker, so the coming
                // bind has to wait for it. The tracker is held while this is set, and the null
                // result shows that no earlier fence was there.
                ASSERT_EQ(vyra_active_grab(&vma->active), 0);
                EXPECT_EQ(vyra_active_set_exclusive(&vma->active, before), nullptr);
                vyra_active_drop(&vma->active);
            }
            bind_tasks.clear();
            ASSERT_EQ(vyra_vma_bind_and_pin(vma, nullptr, 0, 0, PIN_USER | PIN_OFFSET_FIXED | 8 * mib), 0);
            if (awaits) {
                // Pinning has returned although no table was written: the bind callback has not
                // run and the address still reaches scratch.
                EXPECT_TRUE(bind_tasks.empty()) << "bound before the fence signalled";
                EXPECT_EQ(walk4(vm, 8 * mib).phys, gpu_pt_dma_address(vm->scratch[0]));
                // Signalled only after the checks above, because from here on the worker may bind
                // at any moment.
                dma_fence_mark_signaled(before);
            }
            EXPECT_EQ(vyra_vma_await_bind(vma), 0);
            ASSERT_EQ(bind_tasks.size(), 1u);
            if (awaits)
                EXPECT_NE(bind_tasks[0], zuv_current_task()) << "ran in the task that signalled";
            else
                EXPECT_EQ(bind_tasks[0], zuv_current_task()) << "runs inline at commit";
            EXPECT_EQ(walk4(vm, 8 * mib).phys, u64{chunk_frame(pages, 0)} << PAGE_SHIFT);

            unbind(vma);
            // Drops the test's own reference, once the bind that waited on the fence is over and
            // the VMA is gone from the space.
            if (before)
                dma_fence_drop(before);
            vyra_gem_object_put(obj);
            gem_test::gem_state_drain(dev);
        }
        // The space gets its own callback back before it is torn down.
        vm->vma_ops.bind_vma = space_bind;
        release(dev, vm);
    });
}

TEST_F(Ppgtt, EntryEncodings)
{
    constexpr u32 page = 0x12345000;
    // The address has its low 12 bits clear, so they show the flags alone. The PAT index is spread
    // over bits 3, 4 and 7: index 3 gives 0x18, index 2 gives 0x10 and index 4 gives 0x80. Added
    // to present and writable, 0x3, that makes 0x1b, 0x13 and 0x83. Read-only drops bit 1, and
    // local memory adds bit 11.
    const struct {
        u64 value;
        u64 expected;
        const char* why;
    } cases[] = {
        {gen8_pte_encode(page, VYRA_CACHE_NONE, 0), page | 0x1b, "uncached: PAT index 3"},
        {gen8_pte_encode(page, VYRA_CACHE_WT, 0), page | 0x13, "write-through: PAT index 2"},
        {gen8_pte_encode(page, VYRA_CACHE_LLC, 0), page | 0x83, "cached: PAT index 4"},
        {gen8_pte_encode(page, VYRA_CACHE_L3_LLC, PTE_READ_ONLY), page | 0x81, "read-only"},
        {gen8_pte_encode(page, VYRA_CACHE_LLC, PTE_LM), page | 0x883, "local memory"},
        {gen8_pde_encode(page, VYRA_CACHE_LLC), page | 0x3, "directory"},
        {gen8_pde_encode(page, VYRA_CACHE_NONE), page | 0x1b, "uncached directory"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, c.expected) << c.why;
}

TEST_F(Ppgtt, AHypervisorsHostLearnsOfCreationAndDestruction)
{
    // A 32-bit space is announced by its four directories, a 48-bit one by its single top table.
    // The creation and destruction codes differ for the two kinds.
    const struct {
        u32 bits;
        u32 create;
        u32 destroy;
        u32 pointers;
    } cases[] = {
        {32, 2, 3, 4},
        {48, 4, 5, 1},
    };
    run_ggtt([&](vyra_device* dev) {
        // Set before the space is made, since creation already sends the first notice. The lock is
        // initialised here for the same reason.
        dev->vgpu_active = true;
        mutex_setup(&dev->vgpu.lock, "&dev_priv->vgpu.lock", nullptr);
        for (const auto& c : cases) {
            dev->__info.ppgtt_size = c.bits;
            gpu().regs().record_trace(true, true);
            size_t from = gpu().regs().trace().size();
            gpu_address_space* vm = new_space(dev);
            ASSERT_NE(vm, nullptr);
            std::vector<std::pair<u32, u32>> expect;
            u64 top = gpu_pt_dma_address(gpu_ppgtt_top_object(vm));
            for (u32 i = 0; i < c.pointers; i++) {
                // With 32 bits the addresses are read from the top table's entries; with 48 bits
                // the top table itself is named.
                u32 addr = c.bits == 32 ? static_cast<u32>(ram64(top + 8 * i) & entry_address) : static_cast<u32>(top);
                expect.emplace_back(0x78838 + 8 * i, addr);
                // The upper half of each address is expected to be zero, because the tables lie
                // below 4 GiB in the simulated RAM.
                expect.emplace_back(0x7883c + 8 * i, 0);
            }
            // The code comes after all addresses, and the comparison is ordered, so a notice sent
            // too early would fail. A 32-bit space makes nine writes in all, a 48-bit one three.
            expect.emplace_back(0x78818, c.create);
            // Collects the writes to 0x78800 up to 0x788ff since `from`. It holds `from` by
            // reference, so moving that mark on before the release leaves only the destruction's
            // writes.
            auto notices = [&] {
                std::vector<std::pair<u32, u32>> w;
                const auto& trace = gpu().regs().trace();
                for (size_t i = from; i < trace.size(); i++)
                    if (trace[i].write && trace[i].offset >= 0x78800 && trace[i].offset < 0x78900)
                        w.emplace_back(trace[i].offset, trace[i].value);
                return w;
            };
            EXPECT_EQ(notices(), expect) << c.bits;
            from = gpu().regs().trace().size();
            release(dev, vm);
            // Destruction repeats the same addresses and differs only in the final code.
            expect.back().second = c.destroy;
            EXPECT_EQ(notices(), expect) << c.bits;
            gpu().regs().record_trace(false);
        }
        dev->vgpu_active = false;
    });
}

// ---------------------------------------------------------------------------
// Graphics versions 6 and 7.

class Gen6Ppgtt : public Ppgtt {
protected:
    // The ids must be in place before the base SetUp runs, which brings up the machine from them.
    void SetUp() override
    {
        gpu_id = snb_gpu;
        bridge_id = 0x0100;
        Ppgtt::SetUp();
    }
};

TEST_F(Gen6Ppgtt, TheDirectoryIsWrittenIntoTheGlobalGttWhenPinned)
{
    const chunk_layout pages = {};
    run_ggtt([&](vyra_device* dev) {
        gpu_address_space* vm = new_space(dev);
        ASSERT_NE(vm, nullptr);
        // 512 directory entries of 4 MiB each make 2 GiB.
        EXPECT_EQ(vm->total, 2 * gib);
        EXPECT_EQ(vm->top, 1);

        // One page just below 4 MiB: the first table.
        drm_vyra_gem_object* obj = chunk_object(dev, PAGE_SIZE, &pages);
        vyra_vma* vma = bind_at(obj, vm, 4 * mib - PAGE_SIZE);

        // Until the directory is pinned it has no place in the global GTT, so the raw entries are
        // read only after this.
        ASSERT_EQ(gen6_ppgtt_pd_pin(vm, nullptr), 0);
        u32 pd_offset = gen6_ppgtt_pd_base(vm);
        EXPECT_EQ(pd_offset % (64 * kib), 0u);
        EXPECT_GE(pd_offset, dev->ggtt.vm.total - 4 * mib) << "as high as it goes";
        // A byte offset in the global GTT becomes an entry index, one entry for each page. The
        // directory entries sit in consecutive GTT entries from there.
        u32 first = pd_offset / PAGE_SIZE;
        u64 scratch_table = gpu_pt_dma_address(vm->scratch[1]) | 1;
        // Every directory entry is in the GPU's GTT memory.
        u64 first_pde = gpu().gtt().raw(first);
        EXPECT_NE(first_pde, scratch_table) << "the first table";
        EXPECT_EQ(first_pde & 1, 1u);
        for (u32 i = 1; i < 512; i++)
            ASSERT_EQ(gpu().gtt().raw(first + i), scratch_table) << "entry " << i;
        translation t = walk6(first, 4 * mib - PAGE_SIZE + 0x20);
        EXPECT_EQ(t.phys, (u64{chunk_frame(pages, 0)} << PAGE_SHIFT) + 0x20);
        EXPECT_EQ(walk6(first, 8 * mib).phys & ~0xfffull, gpu_pt_dma_address(vm->scratch[0]));

        // A second pin touches nothing in the global GTT.
        gpu().gtt().write(4 * (first + 1), 4, 0);
        ASSERT_EQ(gen6_ppgtt_pd_pin(vm, nullptr), 0);
        EXPECT_EQ(gpu().gtt().raw(first + 1), 0u);
        EXPECT_EQ(gen6_ppgtt_pd_base(vm), pd_offset);
        // The marker is taken away again, so that the entry points at scratch for the rest of the
        // test.
        gpu().gtt().write(4 * (first + 1), 4, scratch_table);

        // A new table while the directory is in place: its entry follows.
        drm_vyra_gem_object* second = chunk_object(dev, 2 * PAGE_SIZE, &pages);
        // 9 MiB lies in the third 4 MiB stretch, so the bind needs a new table in directory entry
        // 2.
        vyra_vma* later = bind_at(second, vm, 9 * mib);
        EXPECT_NE(gpu().gtt().raw(first + 2), scratch_table);
        EXPECT_EQ(walk6(first, 9 * mib + PAGE_SIZE).phys, u64{chunk_frame(pages, 1)} << PAGE_SHIFT);

        // One unpin for each of the two pins.
        gen6_ppgtt_pd_unpin(vm);
        gen6_ppgtt_pd_unpin(vm);
        unbind(later);
        unbind(vma);
        vyra_gem_object_put(obj);
        vyra_gem_object_put(second);
        gem_test::gem_state_drain(dev);
        release(dev, vm);
    });
}

TEST_F(Gen6Ppgtt, AnEmptiedTableGoesOnlyWhenTheDirectoryIsUnbound)
{
    const chunk_layout pages = {};
    run_ggtt([&](vyra_device* dev) {
        gpu_address_space* vm = new_space(dev);
        ASSERT_NE(vm, nullptr);
        drm_vyra_gem_object* obj = chunk_object(dev, PAGE_SIZE, &pages);
        // 12 MiB is the start of slot 3, the directory entry watched below.
        vyra_vma* vma = bind_at(obj, vm, 12 * mib);
        ASSERT_EQ(gen6_ppgtt_pd_pin(vm, nullptr), 0);
        u32 first = gen6_ppgtt_pd_base(vm) / PAGE_SIZE;
        u64 scratch_table = gpu_pt_dma_address(vm->scratch[1]) | 1;
        u64 table = gpu().gtt().raw(first + 3);
        ASSERT_NE(table, scratch_table);
        gem_test::gem_state_drain(dev);  // what the bind's stash left
        const u32 users = resv_users(vm);

        // The unbind empties the table, but the directory is still pinned, so the slot and the
        // table's reference must both survive the drain.
        unbind(vma);
        gem_test::gem_state_drain(dev);
        EXPECT_EQ(gpu().gtt().raw(first + 3), table) << "the hardware may cache the entry: it stays";
        EXPECT_EQ(walk6(first, 12 * mib).phys, gpu_pt_dma_address(vm->scratch[0])) << "its entries are scratch";
        EXPECT_EQ(resv_users(vm), users) << "the table stays while the directory is bound";

        // Unpinned and evicted, the directory lets the table go; pinned
        // again it points the slot at scratch.
        gen6_ppgtt_pd_unpin(vm);
        {
            // The eviction empties the global GTT and needs that space's mutex held. The scope
            // ends before the drain, so deferred work is not run under the lock.
            mutex_guard space(&dev->ggtt.vm.mutex);
            ASSERT_EQ(vyra_gem_evict_vm(&dev->ggtt.vm), 0);
        }
        gem_test::gem_state_drain(dev);
        EXPECT_EQ(resv_users(vm), users - 1);
        ASSERT_EQ(gen6_ppgtt_pd_pin(vm, nullptr), 0);
        // Computed afresh, as the directory may land at another offset after the eviction.
        first = gen6_ppgtt_pd_base(vm) / PAGE_SIZE;
        EXPECT_EQ(gpu().gtt().raw(first + 3), scratch_table);
        gen6_ppgtt_pd_unpin(vm);

        vyra_gem_object_put(obj);
        gem_test::gem_state_drain(dev);
        release(dev, vm);
    });
}

TEST_F(Gen6Ppgtt, EnablesPerVersionWriteOnlyWhatChanges)
{
    using writes = std::vector<std::pair<u32, u32>>;
    // The two presets decide which writes appear. Sandy Bridge skips a register that already holds
    // the wanted bits. Ivy Bridge turns 0x10 into 0x8 in GAM_ECOCHK, and writes that register even
    // when it holds 0x8 already. Haswell keeps the 0x40 it finds and adds 0x18, giving 0x58.
    const struct {
        const device_info_record* info;
        u32 ecochk;  // GAM_ECOCHK before
        u32 gac;     // GAC_ECO_BITS before
        writes expected;
    } cases[] = {
        {&sandybridge_m_gt2_info, 0, 0,
         {{0x14090, 0x2300}, {0x24000, 0x100}, {0x4090, 0x418}, {0x2520, 0x02000200}}},
        {&sandybridge_m_gt2_info, 0x418, 0x2300, {{0x24000, 0x100}, {0x2520, 0x02000200}}},
        {&ivybridge_d_gt2_info, 0x10, 0, {{0x14090, 0x300}, {0x4090, 0x8}}},
        {&ivybridge_d_gt2_info, 0x8, 0x300, {{0x4090, 0x8}}},
        {&haswell_gt2_info, 0x40, 0, {{0x14090, 0x300}, {0x4090, 0x58}}},
    };
    for (const auto& c : cases) {
        run_ggtt(
            [&](vyra_device* dev) {
                use_record(dev, *c.info);
                // Both registers are preset before recording starts, so that the trace holds the
                // driver's accesses.
                gpu().regs().set(0x4090, c.ecochk);
                gpu().regs().set(0x14090, c.gac);
                gpu().regs().record_trace(true, true);
                EXPECT_EQ(intel_ppgtt_init_hw(to_gt(dev)), 0);
                writes w;
                // Reads are left out. What remains is compared in order, so a change in the
                // sequence of the writes fails too.
                for (const auto& a : gpu().regs().trace())
                    if (a.write)
                        w.emplace_back(a.offset, a.value);
                EXPECT_EQ(w, c.expected) << platform_names[c.info->platform] << " " << std::hex << c.ecochk;
                gpu().regs().record_trace(false);
            },
            false);
        // Sets the machine up anew, so the next case does not inherit the registers this one
        // wrote.
        use_machine(snb_gpu, 0x0100);
    }
}

}  // namespace ppgtt_test
