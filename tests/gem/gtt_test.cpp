// GPU address spaces: set-up and the release after the last reference,
// page-table objects that share the space's reservation, the scratch page,
// closing, and the GTT registers written per platform.
#include "gem_support.h"

#include "display/display_support.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"

#include "gpu/gpu.h"

#include <vantu/slab.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace vmod;

namespace {

// The scratch cases sit on either side of this size: exactly 4 GiB still counts as small, and one
// page more does not.
constexpr u64 gtt_4gib = u64{1} << 32;

// Every space from new_space adds to this count, so a test that checks it must set it to zero
// first.
u32 space_cleanups;
// The hook only counts. It must not free the space, because a page table can still hold the record
// through resv_ref after the cleanup has run.
void count_cleanup(gpu_address_space*) { space_cleanups++; }

// A space as a GTT kind makes it: its own record with the base first.
gpu_address_space* new_space(vyra_device* dev, u64 total)
{
    // Zeroed memory matters: fields not set here, such as the scratch pointers, start out null.
    auto* vm = static_cast<gpu_address_space*>(kzalloc(sizeof(gpu_address_space), ALLOC_KERNEL));
    vm->gt = to_gt(dev);
    vm->device = dev;
    vm->dma = dev->drm.dev;
    vm->total = total;
    vm->alloc_pt_dma = gpu_vm_alloc_pt_dma;
    vm->cleanup = count_cleanup;
    // The set-up runs last, when the device, the size and the hooks are in place. The caller then
    // owns the one reference and gives it up with gpu_vm_put.
    gpu_address_space_setup(vm);
    return vm;
}

// Candidate scratch objects of a test store, whose pages lie where a case
// wants them: a 64-page run from the host, and in it a block starting on a
// 64 KiB boundary, 32 KiB past one, or two 8-page halves apart.
enum class scratch_layout { aligned, off_by_32k, two_runs, no_memory };
// Read when an object's pages are fetched and not when the object is made, so a case must set it
// before it calls gpu_vm_setup_scratch.
scratch_layout scratch_pages_at;
// Order 6 is 64 pages. The furthest any layout reaches is page 39: up to 15 pages to get to a
// boundary, then 24 more for a shifted block or for two halves with their gap.
constexpr u32 scratch_run_order = 6;
constexpr u32 pages_per_64k = 16;

int scratch_get_pages(drm_vyra_gem_object* obj)
{
    if (scratch_pages_at == scratch_layout::no_memory)
        return -ENOMEM;
    // High memory: a page inside a run has no address of its own.
    page* run = alloc_pages(ALLOC_KERNEL | ALLOC_HIGHMEM, scratch_run_order);
    if (!run)
        return -ENOMEM;
    // The list's entries may start well inside the run, so its first page is kept here for
    // scratch_put_pages, which has to return the run as a whole.
    obj->backing_word = reinterpret_cast<uptr>(run);
    u32 pfn = zuv_page_to_pfn(run);
    // Rounds the frame number up to a multiple of 16 and keeps the distance: a run at frame 0x1003
    // gives 0x1010 - 0x1003 = 13, and a run already on a boundary gives 0.
    u32 start = ((pfn + pages_per_64k - 1) & ~(pages_per_64k - 1)) - pfn;
    // Eight pages further on, the block is still in one piece but its address is no longer a
    // multiple of 64 KiB, so only the alignment is wrong.
    if (scratch_pages_at == scratch_layout::off_by_32k)
        start += pages_per_64k / 2;
    u32 pages = obj->base.size >> PAGE_SHIFT;
    // A one-page request is never split, since half of it would be an entry of no pages. That
    // request must succeed for the fall-back from 64 KiB to 4 KiB to be seen.
    bool split = scratch_pages_at == scratch_layout::two_runs && pages > 1;
    auto* st = static_cast<sg_list_table*>(kzalloc(sizeof(sg_list_table), ALLOC_KERNEL));
    if (sg_table_alloc(st, split ? 2 : 1, ALLOC_KERNEL))
        return -ENOMEM;
    // Collects the entry lengths as a bit mask: one 64 KiB block gives 0x10000, while two halves
    // give only 0x8000.
    u32 sizes = 0;
    u32 at = start;
    for (sg_entry* e = st->first; e; e = sg_next_entry(e)) {
        u32 n = split ? pages / 2 : pages;
        sg_set_page(e, run + at, n * PAGE_SIZE, 0);
        // The address is filled in by hand, as this store makes no DMA mapping of its own.
        e->dma_address = zuv_page_to_phys(run + at);
        sizes |= n * PAGE_SIZE;
        // Moving on by twice the length leaves a hole: with halves of 8 pages the entries start at
        // 0 and 16, and pages 8 to 15 are skipped. The first half still lies on a 64 KiB boundary,
        // so only the break between the two is wrong.
        at += 2 * n;
    }
    vyra_gem_object_set_pages(obj, st, sizes);
    return 0;
}

void scratch_put_pages(drm_vyra_gem_object* obj, sg_list_table* st)
{
    // The run goes back from its first page and with the order it was allocated with, whatever
    // part of it the list used.
    pages_put_order(reinterpret_cast<page*>(obj->backing_word), scratch_run_order);
    // The entries and the table record are separate allocations, so the entries go first and the
    // record after them.
    sg_table_free(st);
    kfree(st);
}

const vyra_gem_backing_ops scratch_test_store = {
    .flags = 0,
    .get_pages = scratch_get_pages,
    .put_pages = scratch_put_pages,
    .name = "test_scratch",
};

// Takes the place of gpu_vm_alloc_pt_dma in a space and uses the space only to find the device. No
// pages are fetched here, so in the no_memory layout this still returns an object and the failure
// comes later, from scratch_get_pages.
drm_vyra_gem_object* scratch_test_alloc(gpu_address_space* vm, u32 size)
{
    drm_vyra_gem_object* obj = vyra_gem_object_raw_alloc();
    drm_gem_object_init_private(&vm->device->drm, &obj->base, size);
    vyra_gem_object_setup(obj, &scratch_test_store, 0);
    obj->mem_flags = MEM_STRUCT_PAGES;
    vyra_gem_object_apply_cache_coherency(obj, VYRA_CACHE_LLC);
    return obj;
}

class AddressSpaces : public display_test::DisplayTest {
protected:
    // The GPU is looked up on each call, so the result follows the current machine after
    // next_machine has replaced it.
    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }

    // body runs awake with the driver's device on the Kaby Lake GPU and its
    // GEM state; every object is freed before the device goes.
    void run_spaces(std::function<void(vyra_device*)> body)
    {
        run_display([&] {
            vyra_device* dev = display_test::new_display_device();
            ASSERT_NE(dev, nullptr);
            ASSERT_TRUE(gem_test::gem_state_setup(dev));
            // Holds a runtime power reference for as long as body runs, so the tests can reach GPU
            // registers without waking the device themselves.
            with_intel_rpm(&dev->runtime_pm) body(dev);
            gem_test::gem_state_teardown(dev);
            display_test::release_display_device();
        });
    }

    // Runs the fixture's teardown and set-up in the middle of a test, so that each platform of a
    // table starts on a machine the previous one has not touched.
    void next_machine()
    {
        TearDown();
        SetUp();
    }

    // The writes to the memory interface's registers (0x4000-0x4fff) since
    // the trace started, as (offset, value).
    std::vector<std::pair<u32, u32>> writes()
    {
        // The order of the trace is kept and reads are left out, so a comparison checks the
        // sequence of writes as well as their values.
        std::vector<std::pair<u32, u32>> w;
        for (const auto& a : gpu().regs().trace())
            if (a.write && a.offset >= 0x4000 && a.offset <= 0x4fff)
                w.emplace_back(a.offset, a.value);
        return w;
    }
};

}  // namespace

TEST_F(AddressSpaces, TheLastReferenceFreesTheSpaceAfterItsPageTables)
{
    run_spaces([&](vyra_device* dev) {
        space_cleanups = 0;
        gpu_address_space* vm = new_space(dev, gtt_4gib);
        EXPECT_EQ(refcount_get_value(&vm->ref), 1u);
        EXPECT_EQ(atomic_read(&vm->open), 1);
        EXPECT_EQ(refcount_get_value(&vm->resv_ref), 1u);
        EXPECT_EQ(vm->mm.head_node.colour, VYRA_COLOR_UNEVICTABLE);
        EXPECT_TRUE(list_empty(&vm->bound_list));

        drm_vyra_gem_object* pt = gpu_vm_alloc_pt_dma(vm, PAGE_SIZE);
        ASSERT_FALSE(IS_ERR(pt));
        EXPECT_EQ(pt->base.resv, &vm->resv) << "locking one page table locks them all";
        EXPECT_EQ(pt->resv_shared_from, vm);
        EXPECT_EQ(refcount_get_value(&vm->resv_ref), 2u);

        // The count goes from 1 to 2, back to 1 and then to 0. Only the last put starts the
        // release.
        gpu_vm_get(vm);
        gpu_vm_put(vm);
        gpu_vm_put(vm);
        EXPECT_EQ(space_cleanups, 0u) << "the release waits for a grace period and the driver's queue";
        // The order of the two waits matters: the grace period must end before the release reaches
        // the driver's queue, and only then is there work for the second wait to finish.
        rcu_wait_for_callbacks();
        workqueue_wait_idle(dev->wq);
        EXPECT_EQ(space_cleanups, 1u);
        // Reading vm here is valid only because pt still holds a resv_ref. The space's own share
        // of the count went with its release.
        EXPECT_EQ(refcount_get_value(&vm->resv_ref), 1u) << "the page table keeps the record";

        // Its own lock is the space's.
        ASSERT_EQ(vyra_gem_object_lock(pt, nullptr), 0);
        EXPECT_TRUE(ww_mutex_is_locked(&vm->resv.lock));
        vyra_gem_object_unlock(pt);
        // This drops the last hold on the record, so vm must not be used from here on.
        vyra_gem_object_put(pt);
        gem_test::gem_state_drain(dev);
        // The record went with the page table's release (the simulated
        // heap would report a second free).
    });
}

TEST_F(AddressSpaces, ClosingUnbindsOnlyWhenTheLastUserGoes)
{
    run_spaces([&](vyra_device* dev) {
        gpu_address_space* vm = new_space(dev, gtt_4gib);
        // The open count goes to 2, so the first close below only brings it back to 1, and the
        // second is the one that reaches 0 and walks the bound VMAs.
        gpu_vm_open(vm);
        gpu_vm_close_and_unbind_all(vm);
        EXPECT_EQ(atomic_read(&vm->open), 1);
        EXPECT_FALSE(mutex_is_locked(&vm->mutex));
        // Nothing is bound: the walk finds no VMA and lets the mutex go.
        gpu_vm_close_and_unbind_all(vm);
        EXPECT_EQ(atomic_read(&vm->open), 0);
        EXPECT_FALSE(mutex_is_locked(&vm->mutex));
        // Closing does not give up the reference from new_space, so it is put separately.
        gpu_vm_put(vm);
        rcu_wait_for_callbacks();
    });
}

TEST_F(AddressSpaces, TheScratchPageIsLargeOnlyWhereItCanBeUsedAndContiguous)
{
    constexpr u32 both = VYRA_GTT_PAGE_SIZE_4K | VYRA_GTT_PAGE_SIZE_64K;
    // Size is the scratch object's size in bytes and order its power of two in pages: order 4 is
    // 16 pages, or 64 KiB. For a failure both are 0 and are not compared.
    const struct {
        u64 total;
        u32 page_sizes;
        scratch_layout layout;
        int result;
        u32 size;
        u32 order;
        const char* why;
    } cases[] = {
        {gtt_4gib, both, scratch_layout::aligned, 0, PAGE_SIZE, 0, "four levels only above 4 GiB"},
        {gtt_4gib + PAGE_SIZE, both, scratch_layout::aligned, 0, 64 * 1024, 4, "64 KiB"},
        {gtt_4gib + PAGE_SIZE, VYRA_GTT_PAGE_SIZE_4K, scratch_layout::aligned, 0, PAGE_SIZE, 0,
         "the platform has no 64 KiB pages"},
        {gtt_4gib + PAGE_SIZE, both, scratch_layout::off_by_32k, 0, PAGE_SIZE, 0, "64 KiB not on its boundary"},
        {gtt_4gib + PAGE_SIZE, both, scratch_layout::two_runs, 0, PAGE_SIZE, 0, "64 KiB in two pieces"},
        {gtt_4gib + PAGE_SIZE, both, scratch_layout::no_memory, -ENOMEM, 0, 0, "no memory at either size"},
        {gtt_4gib, both, scratch_layout::no_memory, -ENOMEM, 0, 0, "no memory for the page"},
    };
    run_spaces([&](vyra_device* dev) {
        for (const auto& c : cases) {
            dev->__info.page_sizes = c.page_sizes;
            scratch_pages_at = c.layout;
            gpu_address_space* vm = new_space(dev, c.total);
            // Replaces the allocator that new_space installed. It has to happen before the scratch
            // set-up, which gets its objects through this hook.
            vm->alloc_pt_dma = scratch_test_alloc;
            ASSERT_EQ(gpu_vm_setup_scratch(vm), c.result) << c.why;
            drm_vyra_gem_object* scratch = vm->scratch[0];
            if (c.result) {
                EXPECT_EQ(scratch, nullptr) << c.why;
            } else {
                EXPECT_EQ(scratch->base.size, c.size) << c.why;
                EXPECT_EQ(vm->scratch_order, c.order) << c.why;
                // The address must be a multiple of the size: for 64 KiB the mask is 0xffff, and a
                // block 32 KiB past a boundary would leave 0x8000.
                EXPECT_EQ(gpu_pt_dma_address(scratch) & (c.size - 1), 0u) << c.why;
                EXPECT_EQ(atomic_read(&scratch->mm.shrink_pins), 1) << c.why;
                const auto* bytes = static_cast<const u8*>(gpu_pt_vaddr(scratch));
                // Counting first gives one failure with a total, where a check per byte could
                // print up to 65536 of them.
                u32 nonzero = 0;
                for (u32 i = 0; i < scratch->base.size; i++)
                    nonzero += bytes[i] != 0;
                EXPECT_EQ(nonzero, 0u) << c.why << ": the scratch page reads zeroes";
            }
            // Called after a failed set-up too, so it has to cope with a space whose scratch
            // pointer is null.
            gpu_vm_free_scratch(vm);
            gpu_vm_put(vm);
            rcu_wait_for_callbacks();
            gem_test::gem_state_drain(dev);
        }
    });
}

TEST_F(AddressSpaces, PageTablesAreFilledAndLockedThroughTheSpace)
{
    run_spaces([&](vyra_device* dev) {
        gpu_address_space* vm = new_space(dev, gtt_4gib);
        ASSERT_EQ(gpu_vm_setup_scratch(vm), 0);
        drm_vyra_gem_object* pt = gpu_vm_alloc_pt_dma(vm, PAGE_SIZE);
        ASSERT_FALSE(IS_ERR(pt));
        ASSERT_EQ(gpu_vm_map_pt(vm, pt), 0);
        EXPECT_EQ(atomic_read(&pt->mm.shrink_pins), 1) << "kept from the shrinker";
        auto* entries = static_cast<u64*>(gpu_pt_vaddr(pt));
        // A marker just behind the four entries to be filled, which shows if the fill runs too
        // far.
        entries[4] = 0x77;
        // Forgets earlier flushes, so that the lines found below come from the fill alone.
        machine().cache_ops().line_flushes.clear();
        gpu_vm_fill_pt(pt, 0x1234567890abcdefull, 4);
        for (u32 i = 0; i < 4; i++)
            EXPECT_EQ(entries[i], 0x1234567890abcdefull) << i;
        EXPECT_EQ(entries[4], 0x77u) << "only the first entries";
        std::set<uintptr_t> flushed(machine().cache_ops().line_flushes.begin(),
                                    machine().cache_ops().line_flushes.end());
        // The four entries take only 32 bytes, yet every 64-byte line of the page is expected to
        // be flushed, not just the first.
        for (u32 line = 0; line < PAGE_SIZE; line += 64)
            EXPECT_TRUE(flushed.count(reinterpret_cast<uintptr_t>(entries) + line)) << "line at " << line;

        vyra_gem_ww_ctx ww;
        vyra_gem_ww_begin(&ww, true);
        // Locking the space locks the reservation that its page tables share, which is why pt
        // reads as locked without being named. The lock belongs to the context and lasts until
        // vyra_gem_ww_end.
        ASSERT_EQ(gpu_vm_lock_objects(vm, &ww), 0);
        EXPECT_TRUE(vyra_gem_object_is_locked(pt)) << "one lock for every page table";
        EXPECT_EQ(gpu_vm_lock_objects(vm, &ww), 0) << "held by the context already";
        vyra_gem_ww_end(&ww);
        EXPECT_FALSE(vyra_gem_object_is_locked(pt));

        // Pairs with gpu_vm_map_pt, and comes before the put because entries points into this
        // mapping.
        vyra_gem_object_unpin_map(pt);
        vyra_gem_object_put(pt);
        gpu_vm_free_scratch(vm);
        gpu_vm_put(vm);
        rcu_wait_for_callbacks();
    });
}

TEST_F(AddressSpaces, GttWorkaroundsPerPlatform)
{
    // The writes in order; the cache-enable register reads back what was
    // written.
    const struct {
        // The device takes on this record's identity. An empty list of writes means that the
        // platform must leave the whole 0x4000-0x4fff range alone.
        const device_info_record* info;
        std::vector<std::pair<u32, u32>> writes;
    } cases[] = {
        {&broadwell_gt2_info, {{0x4dd4, 0x67f1427f}, {0x4024, 0xf0007fff}}},
        {&cherryview_info, {{0x4dd4, 0x5ff101ff}, {0x4024, 0xf0007fff}}},
        {&skylake_gt2_info, {{0x4dd4, 0x67f1427f}, {0x4080, 0x0000000f}, {0x4024, 0xf0007fff}}},
        {&broxton_info, {{0x4dd4, 0x5ff101ff}, {0x4080, 0x0000000f}, {0x4024, 0xf0007fff}}},
        // 2 MiB pages: the GTT cache stays off; no 64 KiB field past 10.
        {&icelake_info, {{0x4dd4, 0x67f1427f}, {0x4024, 0}}},
        {&tigerlake_info, {}},
        {&g45_info, {}},
    };
    for (const auto& c : cases) {
        run_spaces([&](vyra_device* dev) {
            dev->__info = *c.info;
            // The device came up as a Kaby Lake, so both words of the mask are cleared before the
            // new platform's bit is set. Otherwise it would match two platforms at once.
            dev->__runtime.platform_mask[0] = dev->__runtime.platform_mask[1] = 0;
            dev->__runtime.platform_mask[intel_platform_mask_word(c.info->platform)] =
                intel_platform_mask_bit(c.info->platform);
            // Recording starts just before the call, which keeps the writes made while the device
            // came up out of the comparison.
            gpu().regs().record_trace(true, true);
            intel_gtt_init_workarounds(to_gt(dev));
            EXPECT_EQ(writes(), c.writes) << platform_names[c.info->platform];
            gpu().regs().record_trace(false);
        });
        EXPECT_FALSE(board_has("drm_WARN_ON_ONCE")) << board();
        next_machine();
    }
}

TEST_F(AddressSpaces, AGttCacheThatReadsBackZeroWarnsOnce)
{
    run_spaces([&](vyra_device* dev) {
        // The register ignores the write.
        gpu().regs().on_write(0x4024, [this](u32, u32, u32) { gpu().regs().set(0x4024, 0); });
        // The value reads back as zero on both calls, so the second one is what shows that the
        // warning is given only once.
        intel_gtt_init_workarounds(to_gt(dev));
        intel_gtt_init_workarounds(to_gt(dev));
    });
    EXPECT_EQ(count_of(board(), "drm_WARN_ON_ONCE(can_use_gtt_cache && intel_uncore_read(uncore, ((const "
                                "vyra_reg_t){ .reg = (0x4024) })) == 0)"),
              1u)
        << board();
    warnings_expected = true;
}

TEST_F(AddressSpaces, PrivatePatPerPlatform)
{
    const struct {
        const device_info_record* info;
        // The platforms with two writes pack four one-byte entries into each register, lowest byte
        // first, while the others use one register per entry. Kaby Lake's 0x00030907 and
        // 0x3b2b1b0b hold 07, 09, 03, 00 and 0b, 1b, 2b, 3b, the same eight values that Ice Lake
        // writes one by one from 0x40e0 to 0x40fc. Broadwell differs from Kaby Lake only in the
        // third byte, 0a instead of 03.
        std::vector<std::pair<u32, u32>> writes;
    } cases[] = {
        {&tigerlake_info,
         {{0x4800, 3}, {0x4804, 1}, {0x4808, 2}, {0x480c, 0}, {0x4810, 3}, {0x4814, 3}, {0x4818, 3}, {0x481c, 3}}},
        {&icelake_info,
         {{0x40e0, 0x07},
          {0x40e4, 0x09},
          {0x40e8, 0x03},
          {0x40ec, 0x00},
          {0x40f0, 0x0b},
          {0x40f4, 0x1b},
          {0x40f8, 0x2b},
          {0x40fc, 0x3b}}},
        {&cherryview_info, {{0x40e0, 0x00000040}, {0x40e4, 0x40404040}}},
        {&broxton_info, {{0x40e0, 0x00000040}, {0x40e4, 0x40404040}}},
        {&broadwell_gt2_info, {{0x40e0, 0x000a0907}, {0x40e4, 0x3b2b1b0b}}},
        {&kabylake_gt2_info, {{0x40e0, 0x00030907}, {0x40e4, 0x3b2b1b0b}}},
    };
    for (const auto& c : cases) {
        run_spaces([&](vyra_device* dev) {
            dev->__info = *c.info;
            // The platform bit has to agree with the copied record, as code may pick its table by
            // either of them.
            dev->__runtime.platform_mask[0] = dev->__runtime.platform_mask[1] = 0;
            dev->__runtime.platform_mask[intel_platform_mask_word(c.info->platform)] =
                intel_platform_mask_bit(c.info->platform);
            gpu().regs().record_trace(true, true);
            intel_gtt_setup_private_pat(&dev->uncore);
            EXPECT_EQ(writes(), c.writes) << platform_names[c.info->platform];
            gpu().regs().record_trace(false);
        });
        next_machine();
    }
}
