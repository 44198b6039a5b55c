// The object requests of host programs on the global GTT: reading and
// writing objects (with the caller's buffer checked, through the CPU or
// the aperture), mappable pins beside pinned bindings, waits and the busy
// query, domains and caching, advice, the aperture size, and the pin for
// scan-out that the display uses.
#include "ggtt_support.h"

#include "support/host_program.h"
#include "support/plain_fence.h"
#include "support/user_memory.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_domain.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_wait.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"

#include <drm/drm_file.h>
#include <drm/drm_gem.h>
#include <drm/drm_prime.h>
#include <vantu/dma-resv.h>
#include <vantu/slab.h>
#include <vyra515/zuv_client.h>

#include <cstring>
#include <functional>
#include <vector>

using namespace vmod;
using namespace ggtt_test;

namespace {

// A fence of another driver's, pending until the test signals it.
dma_fence_base* request_foreign_fence()
{
    // The caller gets the fence's first reference and gives it up with dma_fence_drop. A newly
    // allocated context of its own keeps the fence off every engine's timeline, so the busy query
    // has no engine class to report for it.
    auto* f = static_cast<dma_fence_base*>(kzalloc(sizeof(dma_fence_base), ALLOC_KERNEL));
    plain_fence::setup(f, dma_fence_alloc_contexts(1), 1);
    return f;
}

// Replaces the object's writing fence under the object's lock, which guards the reservation. A
// null fence clears the writer; the busy cases without a writer rely on that. A failed ASSERT
// returns from this helper only, so the test body would run on.
void request_set_exclusive(drm_vyra_gem_object* obj, dma_fence_base* fence)
{
    ASSERT_EQ(vyra_gem_object_lock(obj, nullptr), 0);
    dma_resv_set_exclusive(obj->base.resv, fence);
    vyra_gem_object_unlock(obj);
}

// Adds a reading fence beside those already there. The slot is reserved first, because adding a
// shared fence has no way to report that memory ran out; both steps must happen under one hold of
// the lock.
void request_add_shared(drm_vyra_gem_object* obj, dma_fence_base* fence)
{
    ASSERT_EQ(vyra_gem_object_lock(obj, nullptr), 0);
    ASSERT_EQ(dma_resv_reserve_shared_slots(obj->base.resv, 1), 0);
    dma_resv_add_shared(obj->base.resv, fence);
    vyra_gem_object_unlock(obj);
}

// Gives each test body a device and an open file inside a host program, so that handles and caller
// addresses are checked as they would be for a real request. State that a body changes on the
// device has to be put back before it returns, since teardown still uses that device.
class ObjectRequests : public GgttTest {
protected:
    // body runs in a host program's thread, with a file whose handles the
    // requests look up.
    // With `engines`, the render and copy engines on the test's back end.
    void run_requests(std::function<void(vyra_device*, drm_file_priv*)> body, bool engines = false)
    {
        // Wraps the body in the life of one file. The handle table and the prime state must exist
        // before a body creates handles, and both outlive the program.
        auto with_file = [&](vyra_device* dev) {
            drm_file_priv file = {};
            drm_gem_file_handles_init(&dev->drm, &file);
            drm_prime_file_state_setup(&file.prime);
            {
                // The body runs within exec, so the buffers it passes belong to this program's
                // address space. The program ends before the handles go.
                program prog(machine(), "prog");
                prog.exec([&] { body(dev, &file); });
                prog.end();
            }
            // Drops the handles a body left open, and with them the last references to their
            // objects. This comes before the prime teardown because closing a handle may still
            // consult the file's prime state.
            drm_gem_file_handles_release(&dev->drm, &file);
            drm_prime_file_state_teardown(&file.prime);
        };
        if (engines)
            run_engines(with_file);
        else
            run_ggtt(with_file);
    }

    // A patterned object of real pages with a handle of the file; the
    // handle holds the only reference.
    drm_vyra_gem_object* handled(vyra_device* dev, drm_file_priv* file, u32 pages, u32* handle, u8 seed = 0x10)
    {
        // Page p is filled with seed + p, so with the default seed pages 0, 1 and 2 hold 0x10,
        // 0x11 and 0x12, and a byte's value tells which page it came from.
        drm_vyra_gem_object* obj = patterned_object(dev, &new_log(), pages, seed);
        EXPECT_EQ(drm_gem_handle_new(file, &obj->base, handle), 0);
        // Gives up the creation reference now that the handle has its own. The returned pointer is
        // therefore borrowed: it is good until the handle is closed or the file is released.
        vyra_gem_object_put(obj);
        return obj;
    }

    // Copies a range out through a write-back CPU mapping, independently of the pread request
    // under test. There is no bounds check, so offset + size must stay within the object; the
    // mapping's pin is dropped before returning, and the result is a copy.
    std::vector<u8> contents(drm_vyra_gem_object* obj, u64 offset, u32 size)
    {
        auto* bytes = static_cast<u8*>(vyra_gem_object_lock_and_map(obj, MAP_WB));
        std::vector<u8> out(bytes + offset, bytes + offset + size);
        vyra_gem_object_unpin_map(obj);
        return out;
    }
};

constexpr u32 code_gem_busy = 64 + 23;

}  // namespace

// One good read proves the page arithmetic, then a table of bad requests differs from a good one
// in a single respect per row, so that each error code can be put down to one check. The version
// test comes last because it changes the device.
TEST_F(ObjectRequests, PreadCopiesEachPagesPieceAndRefusesBuffersOutsideTheCaller)
{
    run_requests([&](vyra_device* dev, drm_file_priv* file) {
        u32 handle;
        handled(dev, file, 3, &handle);
        u8* buf = user_buffer(machine(), 2 * PAGE_SIZE);
        u32 user = host_addr(buf);

        // Starts and ends inside a page with a whole page between: 4096 - 4000 = 96 bytes, then
        // 4096, then 6000 - 96 - 4096 = 1808. The buffer holds 8192 bytes, which leaves room to
        // see a copy that runs too far.
        vyra_gem_pread_args args = {handle, 0, 4000, 6000, user};
        ASSERT_EQ(vyra_gem_pread_ioctl(&dev->drm, &args, file), 0);
        for (u32 i = 0; i < 6000; i++) {
            u8 want = i < 96 ? 0x10 : i < 96 + 4096 ? 0x11 : 0x12;
            ASSERT_EQ(buf[i], want) << "byte " << i << ": 96 from page 0, 4096 from page 1, 1808 from page 2";
        }
        EXPECT_EQ(buf[6000], 0) << "nothing past the size";

        void* kernel = kzalloc(64, ALLOC_KERNEL);
        // The sums behind the rows: offset 2^64 - 9 plus 16 wraps to 7, which would look like a
        // range inside the object. Address 0xfffff000 plus 8192 passes 2^32 and wraps to 0x1000.
        // The address with bit 32 set would be a good one if cut to 32 bits. The last row has 100
        // mapped bytes followed by 100 unmapped ones.
        struct {
            u32 handle;
            u64 offset;
            u64 size;
            u64 data;
            int result;
            const char* why;
        } cases[] = {
            {0xbad, 0, 0, user, 0, "size 0: not even the handle is looked up"},
            {0xbad, 0, 16, user, -ENOENT, "unknown handle"},
            {handle, 0, 3 * PAGE_SIZE + 1, user, -EINVAL, "larger than the object"},
            {handle, ~u64{0} - 8, 16, user, -EINVAL, "an offset that wraps in 64 bits"},
            {handle, 3 * PAGE_SIZE - 8, 16, user, -EINVAL, "past the end"},
            {handle, 0, 16, host_addr(kernel), -EFAULT, "a kernel buffer"},
            {handle, 0, 16, u64{user} | (u64{1} << 32), -EFAULT, "an upper half that is not 0"},
            {handle, 0, 2 * PAGE_SIZE, 0xfffff000u, -EFAULT, "a range that wraps"},
            {handle, 0, 200, user + 2 * PAGE_SIZE - 100, -EFAULT, "into the caller's unmapped page"},
        };
        for (const auto& c : cases) {
            vyra_gem_pread_args a = {c.handle, 0, c.offset, c.size, c.data};
            EXPECT_EQ(vyra_gem_pread_ioctl(&dev->drm, &a, file), c.result) << c.why;
        }
        // The buffer was zeroed and page 0 of the object holds 0x10, so even one byte copied by
        // the refused request would show here.
        EXPECT_EQ(*static_cast<u8*>(kernel), 0) << "kernel memory untouched";
        kfree(kernel);

        // The same args succeeded above, so only the version can cause the refusal. It is set back
        // to 9 before the body returns, as the device is still in use after that.
        dev->__info.graphics_ver = 12;
        EXPECT_EQ(vyra_gem_pread_ioctl(&dev->drm, &args, file), -EOPNOTSUPP) << "no pread from version 12 on";
        vyra_gem_pwrite_args w = {handle, 0, 0, 16, user};
        EXPECT_EQ(vyra_gem_pwrite_ioctl(&dev->drm, &w, file), -EOPNOTSUPP);
        dev->__info.graphics_ver = 9;
    });
}

TEST_F(ObjectRequests, PwriteReachesThePagesThroughTheCpuOrTheAperture)
{
    run_requests([&](vyra_device* dev, drm_file_priv* file) {
        u8* buf = user_buffer(machine(), 2 * PAGE_SIZE);
        // Neighbouring bytes differ by 7 modulo 256, so data that lands shifted by 1 to 255 bytes
        // fails the comparison.
        for (u32 i = 0; i < 2 * PAGE_SIZE; i++)
            buf[i] = static_cast<u8>(i * 7);
        struct {
            bool coherent;
            const char* why;
        } cases[] = {{true, "cached: through the CPU"}, {false, "uncached, its cache dirty: still through the CPU"}};
        for (const auto& c : cases) {
            u32 handle;
            drm_vyra_gem_object* obj = handled(dev, file, 3, &handle);
            // Changing the level leaves the CPU cache marked dirty, and that keeps the write on
            // the CPU path. With a clean cache an uncached object goes through the aperture, which
            // the next test covers.
            if (!c.coherent)
                vyra_gem_object_apply_cache_coherency(obj, VYRA_CACHE_NONE);
            vyra_gem_pwrite_args w = {handle, 0, 4000, 6000, host_addr(buf)};
            ASSERT_EQ(vyra_gem_pwrite_ioctl(&dev->drm, &w, file), 0) << c.why;
            // The window opens 10 bytes before the write and closes 10 after it: index 0 is offset
            // 3990 in page 0, index 10 is offset 4000 where the data starts, and index 6010 is
            // offset 10000 in page 2, the first byte that must be unchanged.
            std::vector<u8> got = contents(obj, 3990, 6020);
            EXPECT_EQ(got[0], 0x10) << c.why << ": before the range";
            EXPECT_EQ(std::memcmp(got.data() + 10, buf, 6000), 0) << c.why;
            EXPECT_EQ(got[6010], 0x12) << c.why << ": after the range";
        }

        u32 ro;
        drm_vyra_gem_object* obj = handled(dev, file, 1, &ro);
        obj->flags |= OBJ_READONLY;
        vyra_gem_pwrite_args w = {ro, 0, 0, 16, host_addr(buf)};
        EXPECT_EQ(vyra_gem_pwrite_ioctl(&dev->drm, &w, file), -EINVAL) << "read-only";
        // The flag has to go before the next request; otherwise that one would be refused as
        // read-only and the check of the caller's buffer would not be reached.
        obj->flags &= ~OBJ_READONLY;
        // The 16 bytes start 8 before the end of the buffer, so the first 8 can be read and the
        // other 8 cannot.
        w.data_ptr = host_addr(buf) + 2 * PAGE_SIZE - 8;
        EXPECT_EQ(vyra_gem_pwrite_ioctl(&dev->drm, &w, file), -EFAULT) << "from the caller's unmapped page";
    });
}

namespace {

// The nodes of the global GTT's range allocator.
u32 ggtt_nodes(vyra_device* dev)
{
    // Walks the allocator's circular list under the address space's mutex, which keeps nodes from
    // coming and going meanwhile. The head is a sentinel and is not counted. Nodes of other owners
    // are included, so only the difference between two counts means something.
    drm_mm_allocator* mm = &dev->ggtt.vm.mm;
    mutex_guard space(&dev->ggtt.vm.mutex);
    u32 n = 0;
    for (list_head* l = mm->head_node.node_list.next; l != &mm->head_node.node_list; l = l->next)
        n++;
    return n;
}

// The object's bindings in the global GTT: {start, pinned}.
std::vector<std::pair<u64, bool>> ggtt_bindings(drm_vyra_gem_object* obj)
{
    // Returns a snapshot taken under the object's VMA lock; the pairs may go stale once it is
    // released. VMAs of other address spaces are skipped, as are those without an allocated node,
    // which have no address to report.
    std::vector<std::pair<u64, bool>> out;
    irq_lock_guard vmas(&obj->vma_lock);
    for (list_head* l = obj->vma_list.next; l != &obj->vma_list; l = l->next) {
        vyra_vma* vma = container_of(l, &vyra_vma::obj_link);
        if (vyra_vma_is_ggtt(vma) && drm_mm_block_allocated(&vma->node))
            out.push_back({vyra_vma_offset(vma), vyra_vma_is_pinned(vma)});
    }
    return out;
}

}  // namespace

// Objects without page records are read and written through the aperture,
// and so are written uncached objects whose CPU cache is clean (a CPU write
// would need flushing; on the G45, without a shared cache, once the program
// moved the object to the aperture's domain): through a mappable binding of
// the whole object, or, for a tiled one, through one aperture page pointed
// at each of its pages in turn and given back afterwards. The program's
// bytes land in, and come from, the right pages at the right offsets.
TEST_F(ObjectRequests, ApertureCopiesReachEveryPageThroughABindingOrOneWindow)
{
    // With struct_pages false the test clears the object's page-record flag to close the CPU path.
    // With it true the records stay, and the object is made uncached and clean instead, so that
    // the aperture is chosen by its cache state.
    struct aperture_case {
        const char* why;
        bool struct_pages;
        bool tiled;
        bool write;
    };
    const struct {
        u16 gpu, bridge;
        std::vector<aperture_case> cases;
    } machines[] = {
        {kbl_gpu,
         0x5904,
         {
             {"read, no page records", false, false, false},
             {"read, no page records, tiled", false, true, false},
             {"write, no page records", false, false, true},
             {"write, no page records, tiled", false, true, true},
         }},
        {g45_gpu,
         g45_bridge,
         {
             {"write, uncached with a clean cache", true, false, true},
             {"write, uncached with a clean cache, tiled", true, true, true},
         }},
    };
    for (const auto& mc : machines) {
        use_machine(mc.gpu, mc.bridge);
        run_requests([&](vyra_device* dev, drm_file_priv* file) {
            u8* buf = user_buffer(machine(), 2 * PAGE_SIZE);
            for (const aperture_case& c : mc.cases) {
                SCOPED_TRACE(c.why);
                u32 handle;
                drm_vyra_gem_object* obj = handled(dev, file, 3, &handle);
                // Tiling is set while the object has no binding yet, and before the node count
                // below, so that whatever it does to the address space is not put down to the
                // copy.
                if (c.tiled)
                    ASSERT_EQ(vyra_gem_object_set_tiling(obj, VYRA_TILING_X, 512), 0);
                if (c.struct_pages) {
                    // On this machine a new object is already uncached, so no caching request is
                    // needed. Moving it to the GTT domain for writing then flushes the CPU cache,
                    // and the cleared dirty flag is what sends the write through the aperture.
                    ASSERT_EQ(obj->cache_level, VYRA_CACHE_NONE);
                    vyra_gem_set_domain_args d = {handle, VYRA_DOMAIN_GTT, VYRA_DOMAIN_GTT};
                    ASSERT_EQ(vyra_gem_set_domain_ioctl(&dev->drm, &d, file), 0);
                    ASSERT_FALSE(obj->cache_dirty) << "moving to the aperture flushed it";
                } else {
                    // Only the flag changes; the pages and their pattern are still there, so the
                    // results can be compared as in the CPU tests.
                    obj->mem_flags &= ~MEM_STRUCT_PAGES;
                }
                // Counted directly before the request: afterwards the count must be the same for a
                // tiled object and one higher for an untiled one.
                u32 nodes = ggtt_nodes(dev);
                std::memset(buf, 0, 2 * PAGE_SIZE);
                if (c.write) {
                    for (u32 i = 0; i < 6000; i++)
                        buf[i] = static_cast<u8>(i * 7 + 1);
                    vyra_gem_pwrite_args w = {handle, 0, 4000, 6000, host_addr(buf)};
                    ASSERT_EQ(vyra_gem_pwrite_ioctl(&dev->drm, &w, file), 0);
                    // The mapping that contents() uses needs page records, so the flag returns
                    // once the write is done.
                    obj->mem_flags |= MEM_STRUCT_PAGES;  // to read the pages back here
                    // Index 9 is offset 3999, the last byte before the range, and index 6010 is
                    // offset 10000, the first one after it, so a copy one byte too long at either
                    // end is caught.
                    std::vector<u8> got = contents(obj, 3990, 6020);
                    EXPECT_EQ(got[9], 0x10) << "before the range";
                    EXPECT_EQ(std::memcmp(got.data() + 10, buf, 6000), 0) << "the program's bytes";
                    EXPECT_EQ(got[6010], 0x12) << "after the range";
                } else {
                    vyra_gem_pread_args r = {handle, 0, 4000, 6000, host_addr(buf)};
                    ASSERT_EQ(vyra_gem_pread_ioctl(&dev->drm, &r, file), 0);
                    for (u32 i = 0; i < 6000; i++) {
                        u8 want = i < 96 ? 0x10 : i < 96 + 4096 ? 0x11 : 0x12;
                        ASSERT_EQ(buf[i], want) << "byte " << i << ": 96 from page 0, 4096 from page 1, 1808 from page 2";
                    }
                    EXPECT_EQ(buf[6000], 0) << "nothing past the size";
                }
                // An untiled object keeps its binding after the request, unpinned, for later use;
                // a tiled one was reached through a temporary page and has none.
                std::vector<std::pair<u64, bool>> bound = ggtt_bindings(obj);
                if (c.tiled) {
                    EXPECT_TRUE(bound.empty()) << "a tiled object is not bound";
                    EXPECT_EQ(ggtt_nodes(dev), nodes) << "the window page is given back";
                } else {
                    ASSERT_EQ(bound.size(), 1u) << "bound into the aperture";
                    // The whole object must lie below the end of the aperture, not just its first
                    // page, since the copy runs through all three.
                    EXPECT_LE(bound[0].first + 3 * PAGE_SIZE, dev->ggtt.mappable_end);
                    EXPECT_FALSE(bound[0].second) << "and unpinned afterwards";
                    EXPECT_EQ(ggtt_nodes(dev), nodes + 1);
                }
                // A binding holds one pin on the pages, so 1 is expected for the untiled object
                // and 0 for the tiled one. A higher count would mean that the copy had not
                // released its own.
                EXPECT_EQ(atomic_read(&obj->mm.pages_pins), static_cast<int>(bound.size()))
                    << "no page pin but the binding's";
                // The handle held the only reference, so obj must not be used after this. The next
                // case starts with an object and bindings of its own.
                drm_gem_close_args close = {handle, 0};
                EXPECT_EQ(drm_gem_close_ioctl(&dev->drm, &close, file), 0);
            }
        });
    }
}

// A mappable pin of an object whose binding is pinned outside the aperture
// leaves that binding where it is and makes a second one in the aperture.
TEST_F(ObjectRequests, AMappablePinBesideAPinnedBindingMakesAnotherOne)
{
    run_requests([&](vyra_device* dev, drm_file_priv* file) {
        u32 handle;
        drm_vyra_gem_object* obj = handled(dev, file, 2, &handle);
        u64 above = dev->ggtt.mappable_end;
        // The bias shares one word with the pin flags, so the address or-ed in must have the flag
        // bits clear. Starting the search at the aperture's end forces a binding that a mappable
        // pin cannot use.
        vyra_vma* high = vyra_gem_object_pin_in_ggtt(obj, nullptr, nullptr, 0, 0, PIN_OFFSET_BIAS | above);
        ASSERT_FALSE(IS_ERR(high)) << PTR_ERR(high);
        ASSERT_GE(vyra_vma_offset(high), above);
        EXPECT_EQ(PTR_ERR(vyra_gem_object_pin_in_ggtt(obj, nullptr, nullptr, 0, 0, PIN_MAPPABLE | PIN_NONBLOCK)),
                  -ENOSPC)
            << "without blocking, a pinned misplaced binding is refused";
        vyra_vma* low = vyra_gem_object_pin_in_ggtt(obj, nullptr, nullptr, 0, 0, PIN_MAPPABLE);
        ASSERT_FALSE(IS_ERR(low)) << PTR_ERR(low);
        EXPECT_NE(low, high);
        // On whole numbers, less than above + 1 is the same as at most above, so the two pages may
        // end exactly at the aperture's end.
        EXPECT_LT(vyra_vma_offset(low) + 2 * PAGE_SIZE, above + 1) << "in the aperture";
        EXPECT_GE(vyra_vma_offset(high), above) << "the pinned one stays";
        for (vyra_vma* vma : {high, low})
            for (u32 p = 0; p < 2; p++)
            {
                // One entry maps one page, so a binding's first entry is its offset divided by the
                // page size. Clearing the low 12 bits leaves the page's address, and bit 0 marks
                // the entry valid. Equal addresses in both bindings prove that the second is
                // another view and not a copy.
                u64 pte = gpu().gtt().raw(static_cast<u32>(vyra_vma_offset(vma) / PAGE_SIZE) + p);
                EXPECT_EQ(pte & ~u64{0xfff}, vyra_gem_object_dma_address(obj, p)) << "both bindings map the pages";
                EXPECT_EQ(pte & 1, 1u) << "valid";
            }
        // Both pins succeeded, so both need an unpin; a pin left behind would keep its binding
        // from being removed.
        vyra_vma_unpin(low);
        vyra_vma_unpin(high);
    });
}

// Starts with a fence no engine owns, goes on to real requests for the class encoding, and ends
// with the dispatcher and the throttle request. It runs with the engines because the later parts
// need requests that stay pending until the test finishes them.
TEST_F(ObjectRequests, WaitTimesOutOnBusyFencesAndBusyNamesTheEngineClasses)
{
    run_requests([&](vyra_device* dev, drm_file_priv* file) {
        u32 handle;
        drm_vyra_gem_object* obj = handled(dev, file, 1, &handle);
        dma_fence_base* fence = request_foreign_fence();
        request_set_exclusive(obj, fence);

        // A timeout of 0 asks without waiting, so a pending fence gives -ETIME at once.
        vyra_gem_wait_args poll = {handle, 0, 0};
        EXPECT_EQ(vyra_gem_wait_ioctl(&dev->drm, &poll, file), -ETIME);
        EXPECT_EQ(poll.timeout_ns, 0);
        // Waits for 30 ms in vain. The request writes the time left back into the record, and 0 is
        // expected there.
        vyra_gem_wait_args timed = {handle, 0, 30'000'000};
        EXPECT_EQ(vyra_gem_wait_ioctl(&dev->drm, &timed, file), -ETIME);
        EXPECT_EQ(timed.timeout_ns, 0) << "the time ran out";
        vyra_gem_wait_args flagged = {handle, 1, 0};
        EXPECT_EQ(vyra_gem_wait_ioctl(&dev->drm, &flagged, file), -EINVAL);
        // The 0xdead filler shows that the 0 was written by the request and was not there from the
        // start.
        vyra_gem_busy_args busy = {handle, 0xdead};
        EXPECT_EQ(vyra_gem_busy_ioctl(&dev->drm, &busy, file), 0);
        EXPECT_EQ(busy.busy, 0u) << "another driver's fence is never busy here";

        (void)dma_fence_mark_signaled(fence);
        // With the fence signalled, even a wait with a negative timeout returns at once. The
        // test's own reference is dropped only afterwards.
        vyra_gem_wait_args after = {handle, 0, -1};
        EXPECT_EQ(vyra_gem_wait_ioctl(&dev->drm, &after, file), 0);
        dma_fence_drop(fence);

        // The low half of the busy word is the writer's class plus 1, and the high half has bit 16
        // + class for readers, among whom the writer counts. Writer 0 and reader 1 give 1 below
        // and bits 16 and 17 above: 0x00030001. Writer 3 gives 4 and bit 19: 0x00080004. Reader 16
        // would need bit 32, so the whole high half is set instead.
        struct {
            s32 writer;  // -1: none
            s32 reader;
            u32 busy;
            const char* why;
        } cases[] = {
            {0, 1, 0x00030001, "render writes, copy reads"},
            {-1, 2, 0x00040000, "a reader only"},
            {3, -1, 0x00080004, "a writer counts as a reader too"},
            {-1, 16, 0xffff0000, "a class past the word's bits"},
            {0xffff, -1, 0xffffffff, "the invalid class writing"},
        };
        // Requests of the render engine write, of the copy engine read;
        // each engine reports the case's class.
        gt_engine* render = gt_test::engine(dev, RCS0);
        gt_engine* copy = gt_test::engine(dev, BCS0);
        for (const auto& c : cases) {
            vyra_request* w = nullptr;
            vyra_request* r = nullptr;
            if (c.writer >= 0) {
                render->user_class = static_cast<u16>(c.writer);
                w = gt_test::end_request(gt_test::begin_request(render));
                request_set_exclusive(obj, vyra_request_fence(w));
            } else {
                // Clears the fence left by the case before, so that a row with no writer has none
                // attached.
                request_set_exclusive(obj, nullptr);
            }
            if (c.reader >= 0) {
                copy->user_class = static_cast<u16>(c.reader);
                r = gt_test::end_request(gt_test::begin_request(copy));
                request_add_shared(obj, vyra_request_fence(r));
            }
            // The class is a property of the engine here, so it must keep the case's value until
            // this query has run.
            busy = {handle, 0};
            EXPECT_EQ(vyra_gem_busy_ioctl(&dev->drm, &busy, file), 0) << c.why;
            EXPECT_EQ(busy.busy, c.busy) << c.why;
            // Either pointer may be null when the case lacks that side. The fences stay attached
            // to the object after this; the second query reads 0 because they are complete.
            for (vyra_request* rq : {w, r})
                if (rq)
                    gt_test::finish(rq);
            busy = {handle, 0};
            EXPECT_EQ(vyra_gem_busy_ioctl(&dev->drm, &busy, file), 0);
            EXPECT_EQ(busy.busy, 0u) << c.why << ": idle once complete";
        }

        // Through the client dispatcher, which copies the record.
        auto* rec = reinterpret_cast<vyra_gem_busy_args*>(user_buffer(machine(), sizeof(vyra_gem_busy_args)));
        *rec = {0xbad, 0};
        // The record lies in the program's memory, as the dispatcher copies it from the caller.
        // The -ENOENT shows that the request reached its handler with the copied handle, since
        // 0xbad is what the lookup fails on.
        zuv_service_request req = {0, code_gem_busy, host_addr(rec), sizeof(*rec), 0, 0};
        EXPECT_EQ(zuv_drm_client_request(&dev->drm, &req), -ENOENT);

        gem_test::gt_running(dev);
        EXPECT_EQ(vyra_gem_throttle_ioctl(&dev->drm, nullptr, file), 0) << "nothing to wait for";
        constexpr unsigned long for_good = 1ul << GT_WEDGED | 1ul << GT_WEDGED_ON_INIT;
        // The flags are saved whole and written back after the check, so that the teardown does
        // not meet a wedged GT.
        unsigned long flags = *intel_gt_reset_flags(to_gt(dev));
        *intel_gt_reset_flags(to_gt(dev)) |= for_good;
        EXPECT_EQ(vyra_gem_throttle_ioctl(&dev->drm, nullptr, file), -EIO) << "a GT wedged for good";
        *intel_gt_reset_flags(to_gt(dev)) = flags;
    }, true);
}

// The accepted rows build on each other: each starts from the domains the one before it left, so
// their order matters. The refused rows come first and are checked by result only.
TEST_F(ObjectRequests, SetDomainChecksTheDomainsThenMovesTheObject)
{
    run_requests([&](vyra_device* dev, drm_file_priv* file) {
        u32 handle;
        drm_vyra_gem_object* obj = handled(dev, file, 2, &handle);
        // With a known start, the row that reads through CPU and GTT must end at 0x41, the old
        // domain plus the new one. The writing rows instead end with a single domain, because a
        // writer leaves no other readers valid.
        obj->read_domains = VYRA_DOMAIN_CPU;  // as a new object of pages starts
        struct {
            u32 handle;
            u32 read;
            u32 write;
            int result;
            u16 read_after;  // 0: not checked
            u16 write_after;
            const char* why;
        } cases[] = {
            {0xbad, 0, 0, 0, 0, 0, "no domains: the handle is not even looked up"},
            {0xbad, 0x40, 0, -ENOENT, 0, 0, "unknown handle"},
            {handle, 0x02, 0, -EINVAL, 0, 0, "a GPU domain"},
            {handle, 0x41, 0x40, -EINVAL, 0, 0, "a write domain other than the read domains"},
            {handle, 0x41, 0, 0, 0x41, 0, "CPU and GTT reading: the GTT is added"},
            {handle, 0x40, 0x40, 0, 0x40, 0x40, "writing through the aperture"},
            {handle, 0x40, 0x40, 0, 0x40, 0x40, "the same again changes nothing"},
            {handle, 0x80, 0x80, 0, 0x80, 0x80, "write-combined"},
            {handle, 0x01, 0x01, 0, 0x01, 0x01, "back to the CPU"},
        };
        // A read_after of 0 marks rows that give no domains or are refused; for the others both
        // domain fields must match exactly.
        for (const auto& c : cases) {
            vyra_gem_set_domain_args a = {c.handle, c.read, c.write};
            EXPECT_EQ(vyra_gem_set_domain_ioctl(&dev->drm, &a, file), c.result) << c.why;
            if (c.read_after) {
                EXPECT_EQ(obj->read_domains, c.read_after) << c.why;
                EXPECT_EQ(obj->write_domain, c.write_after) << c.why;
            }
        }
    });
}

TEST_F(ObjectRequests, CachingFollowsTheDeviceAndUnbindsUnpinnedVmas)
{
    run_requests([&](vyra_device* dev, drm_file_priv* file) {
        u32 handle;
        drm_vyra_gem_object* obj = handled(dev, file, 2, &handle);
        // The rows run on one object, so a refused one must report what the last accepted one set:
        // -ENODEV and -EINVAL both still read back as cached, from the third row.
        struct {
            u32 edram_mb;
            bool llc;
            u32 caching;
            int result;
            u32 reported;
            const char* why;
        } cases[] = {
            {0, true, VYRA_CACHING_DISPLAY, 0, VYRA_CACHING_NONE, "display without eDRAM is uncached"},
            {128, true, VYRA_CACHING_DISPLAY, 0, VYRA_CACHING_DISPLAY, "display with eDRAM: write-through"},
            {0, true, VYRA_CACHING_CACHED, 0, VYRA_CACHING_CACHED, "cached with an LLC"},
            {0, false, VYRA_CACHING_CACHED, -ENODEV, VYRA_CACHING_CACHED, "cached without LLC or snooping"},
            {0, true, 3, -EINVAL, VYRA_CACHING_CACHED, "an unknown value"},
            {0, true, VYRA_CACHING_NONE, 0, VYRA_CACHING_NONE, "uncached"},
        };
        for (const auto& c : cases) {
            dev->edram_mb = c.edram_mb;
            dev->__info.has_llc = c.llc;
            // Snooping would also allow cached objects, so it is switched off to let the LLC alone
            // decide.
            dev->__info.has_snoop = 0;
            vyra_gem_caching_args set = {handle, c.caching};
            EXPECT_EQ(vyra_gem_set_caching_ioctl(&dev->drm, &set, file), c.result) << c.why;
            vyra_gem_caching_args get = {handle, 0xdead};
            EXPECT_EQ(vyra_gem_get_caching_ioctl(&dev->drm, &get, file), 0);
            EXPECT_EQ(get.caching, c.reported) << c.why;
        }
        dev->edram_mb = 0;
        dev->__info.has_llc = 1;
        vyra_gem_caching_args bad = {0xbad, 0};
        EXPECT_EQ(vyra_gem_get_caching_ioctl(&dev->drm, &bad, file), -ENOENT);

        // A new level takes effect at the next binding: bound VMAs go,
        // a pinned one refuses.
        vyra_vma* vma = vyra_gem_object_pin_in_ggtt(obj, nullptr, nullptr, 0, 0, 0);
        ASSERT_FALSE(IS_ERR(vma));
        vyra_gem_caching_args cached = {handle, VYRA_CACHING_CACHED};
        // The object is uncached after the last row, so this asks for a real change, which would
        // need the pinned VMA to be unbound.
        EXPECT_EQ(vyra_gem_set_caching_ioctl(&dev->drm, &cached, file), -EAGAIN) << "pinned";
        EXPECT_TRUE(vyra_vma_is_bound(vma, VYRA_VMA_GLOBAL_BIND));
        EXPECT_EQ(vyra_gem_object_unbind(obj, VYRA_GEM_UNBIND_TEST), -EBUSY);
        vyra_vma_unpin(vma);
        // Now unpinned but still bound: the test flag reports that there is something to unbind
        // and leaves it in place, so the check after it still finds the binding.
        EXPECT_EQ(vyra_gem_object_unbind(obj, VYRA_GEM_UNBIND_TEST), -EBUSY) << "the test flag only asks";
        EXPECT_TRUE(vyra_vma_is_bound(vma, VYRA_VMA_GLOBAL_BIND));
        vyra_gem_caching_args none = {handle, VYRA_CACHING_NONE};
        EXPECT_EQ(vyra_gem_set_caching_ioctl(&dev->drm, &none, file), 0);
        // The mask covers all kinds of binding, so no part of the VMA may be left bound. With
        // nothing bound, the same query that gave -EBUSY now gives 0.
        EXPECT_FALSE(vyra_vma_is_bound(vma, VYRA_VMA_BIND_MASK)) << "unbound by the level change";
        EXPECT_EQ(vyra_gem_object_unbind(obj, VYRA_GEM_UNBIND_TEST), 0);
    });
}

TEST_F(ObjectRequests, ScanoutPinsAreUncachedAlignedAndMarked)
{
    run_requests([&](vyra_device* dev, drm_file_priv* file) {
        struct {
            u32 edram_mb;
            bool local_memory;
            u32 level;
            int result;
            const char* why;
        } cases[] = {
            {0, false, VYRA_CACHE_NONE, 0, "uncached without eDRAM"},
            {128, false, VYRA_CACHE_WT, 0, "write-through with eDRAM"},
            {0, true, VYRA_CACHE_LLC, -EINVAL, "a system-memory object on a device with local memory"},
        };
        // The alignment is 64 pages and the object has only 4, so a fitting address is unlikely to
        // come about by chance.
        const u32 alignment = 256 * 1024;
        for (const auto& c : cases) {
            u32 handle;
            drm_vyra_gem_object* obj = handled(dev, file, 4, &handle);
            dev->edram_mb = c.edram_mb;
            if (c.local_memory)
                dev->__info.memory_regions |= 1u << INTEL_REGION_LMEM;
            // The pin changes the object's cache level as well as binding it, and is called with
            // the object's lock held.
            ASSERT_EQ(vyra_gem_object_lock(obj, nullptr), 0);
            vyra_vma* vma = vyra_gem_object_pin_for_scanout(obj, nullptr, alignment, nullptr, 0);
            vyra_gem_object_unlock(obj);
            // The local memory bit is set for the pin alone. It is cleared before the checks, so a
            // failing one cannot leave it behind for later requests.
            dev->__info.memory_regions &= ~(1u << INTEL_REGION_LMEM);
            // The refused case must keep the level the object started with, which shows that the
            // check for local memory comes before the level is changed.
            EXPECT_EQ(obj->cache_level, c.level) << c.why;
            // A refused pin leaves nothing to unpin, and vma holds an error code that must not be
            // dereferenced.
            if (c.result) {
                EXPECT_EQ(PTR_ERR(vma), c.result) << c.why;
                continue;
            }
            ASSERT_FALSE(IS_ERR(vma)) << c.why;
            EXPECT_TRUE(vyra_vma_flags(vma) & VYRA_VMA_SCANOUT) << c.why;
            EXPECT_EQ(vma->node.start % alignment, 0u) << c.why;
            EXPECT_EQ(vma->display_alignment, alignment) << c.why;
            EXPECT_LE(vma->node.start + vma->node.size, dev->ggtt.mappable_end) << c.why << ": in the aperture";
            EXPECT_EQ(vyra_vma_pin_count(vma), 1u);

            vyra_gem_get_aperture_args aperture = {};
            EXPECT_EQ(vyra_gem_get_aperture_ioctl(&dev->drm, &aperture, file), 0);
            EXPECT_EQ(aperture.aper_size, dev->ggtt.vm.total);
            // Pinned nodes count against the available size, but unpinned bindings do not, as they
            // can be evicted. So after the unpin the full size is expected again, and an earlier
            // case's object, whose handle is still open, does not disturb the sum.
            EXPECT_EQ(aperture.aper_available_size, dev->ggtt.vm.total - dev->ggtt.vm.reserved - vma->node.size);
            vyra_vma_unpin(vma);
            EXPECT_EQ(vyra_gem_get_aperture_ioctl(&dev->drm, &aperture, file), 0);
            EXPECT_EQ(aperture.aper_available_size, dev->ggtt.vm.total - dev->ggtt.vm.reserved);
        }
        dev->edram_mb = 0;
    });
}

TEST_F(ObjectRequests, MadviseKeepsPurgedObjectsPurged)
{
    run_requests([&](vyra_device* dev, drm_file_priv* file) {
        u32 handle;
        drm_vyra_gem_object* obj = handled(dev, file, 1, &handle);
        // The pages are still there, so retained must change from the filler to 1.
        vyra_gem_madvise_args a = {handle, VYRA_MADV_DONTNEED, 0xdead};
        EXPECT_EQ(vyra_gem_madvise_ioctl(&dev->drm, &a, file), 0);
        EXPECT_EQ(a.retained, 1u);
        EXPECT_EQ(obj->mm.madvise, VYRA_MADV_DONTNEED);
        // A bad advice with a good handle, then a good advice with a bad handle, so each error has
        // one cause.
        a = {handle, 2, 0xdead};
        EXPECT_EQ(vyra_gem_madvise_ioctl(&dev->drm, &a, file), -EINVAL);
        a = {0xbad, VYRA_MADV_WILLNEED, 0};
        EXPECT_EQ(vyra_gem_madvise_ioctl(&dev->drm, &a, file), -ENOENT);

        // The state is set by hand, without dropping the pages. Asking for the object again must
        // then report retained 0 and leave it purged, since lost contents cannot be brought back
        // by advice.
        obj->mm.madvise = VYRA_MADV_PURGED;
        a = {handle, VYRA_MADV_WILLNEED, 0xdead};
        EXPECT_EQ(vyra_gem_madvise_ioctl(&dev->drm, &a, file), 0);
        EXPECT_EQ(a.retained, 0u);
        EXPECT_EQ(obj->mm.madvise, VYRA_MADV_PURGED);
        // The pages were not really dropped, so the state is made to match them again before the
        // object is used further and released.
        obj->mm.madvise = VYRA_MADV_WILLNEED;

        vyra_gem_sw_finish_args f = {handle};
        EXPECT_EQ(vyra_gem_sw_finish_ioctl(&dev->drm, &f, file), 0);
        f = {0xbad};
        EXPECT_EQ(vyra_gem_sw_finish_ioctl(&dev->drm, &f, file), -ENOENT);
    });
}
