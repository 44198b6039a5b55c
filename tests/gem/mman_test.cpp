// The tiling requests and user mappings of client files: fence geometry
// per generation, SET_TILING and GET_TILING with their refusals, fake
// offsets per object and type, the device file's mmap and the fault
// handlers through a fake user page-table layer, and the legacy mapping.
#include "ggtt_support.h"

#include "support/host_program.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_mman.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"
#include "drivers/gpu/drm/vyra/vyra_mm.h"

#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_gem.h>
#include <drm/drm_prime.h>
#include <vantu/fs.h>
#include <vantu/slab.h>

#include <functional>
#include <vector>

using namespace vmod;
using namespace ggtt_test;

namespace {

// Issues the tiling and mapping requests of a client file and replaces the two calls that fill
// user page tables with recorders, so a test reads from mman_calls what a fault would have mapped.
// run_file sets up the file and the recorders around a test body, handled supplies an object with
// a handle, mman_map runs the device file's mmap on an area and mman_fault calls the handler that
// mmap stored there. An offset has to be assigned before mman_map, and a map has to succeed before
// the first mman_fault.
struct mman_remap_call {
    // Tells which recorder was called. first_pfn is left 0 for a scatter-list call and iobase 0
    // for an aperture call.
    bool sg;
    u32 address;
    u32 first_pfn;
    u32 length;
    s64 iobase;
};
std::vector<mman_remap_call> mman_calls;
// Returned by both recorders. The call is logged before the result is returned, so a failing fill
// still appears in mman_calls.
int mman_remap_result;

int mman_fake_io_mapping(zuv_vm_area*, u32 address, u32 first_pfn, u32 length, gpu_io_mapping*)
{
    mman_calls.push_back({false, address, first_pfn, length, 0});
    return mman_remap_result;
}

int mman_fake_io_sg(zuv_vm_area*, u32 address, u32 length, sg_list_table*, s64 iobase)
{
    mman_calls.push_back({true, address, 0, length, iobase});
    return mman_remap_result;
}

const vyra_remap_backend mman_fake_backend = {mman_fake_io_mapping, mman_fake_io_sg};

class UserMappings : public GgttTest {
protected:
    // Resets the recorders, then runs the body inside a program of the test machine. The override
    // stays in place until that program has ended. The file's handles are released after that and
    // before the prime state, so objects the body left open go away with the file.
    void run_file(std::function<void(vyra_device*, drm_file_priv*)> body)
    {
        run_ggtt([&](vyra_device* dev) {
            drm_file_priv file = {};
            drm_minor minor = {};
            minor.dev = &dev->drm;
            file.minor = &minor;
            drm_gem_file_handles_init(&dev->drm, &file);
            drm_prime_file_state_setup(&file.prime);
            mman_calls.clear();
            mman_remap_result = 0;
            vyra_remap_override = &mman_fake_backend;
            {
                program prog(machine(), "prog");
                prog.exec([&] { body(dev, &file); });
                prog.end();
            }
            vyra_remap_override = nullptr;
            drm_gem_file_handles_release(&dev->drm, &file);
            drm_prime_file_state_teardown(&file.prime);
        });
    }

    // An object of the frames store with a handle of the file (the only
    // reference).
    drm_vyra_gem_object* handled(vyra_device* dev, drm_file_priv* file, u32 pages, u32* handle)
    {
        drm_vyra_gem_object* obj = store_object(dev, pages, &gem_test::frames_store, &new_log());
        EXPECT_EQ(drm_gem_handle_new(file, &obj->base, handle), 0);
        vyra_gem_object_put(obj);
        return obj;
    }
};

using TilingRequests = UserMappings;

int mman_set_tiling(vyra_device* dev, drm_file_priv* file, vyra_gem_set_tiling_args* args)
{
    return vyra_gem_set_tiling_ioctl(&dev->drm, args, file);
}

}  // namespace

// Starts with the machine's own record, where a fence covers whole tile rows, then switches to
// older records, where it covers a power of two with a minimum size.
TEST_F(TilingRequests, FenceGeometryPerGeneration)
{
    run_ggtt([&](vyra_device* dev) {
        constexpr u32 mib = 1u << 20;
        EXPECT_EQ(vyra_gem_fence_size(dev, mib, VYRA_TILING_X, 512), mib);
        EXPECT_EQ(vyra_gem_fence_alignment(dev, mib, VYRA_TILING_X, 512), 4096u);
        // A Y tile row is 32 lines: 32 * 640 = 20480 bytes. 1 MiB is 51.2 such rows, so the fence
        // takes 52, which is 1064960 bytes.
        EXPECT_EQ(vyra_gem_fence_size(dev, mib, VYRA_TILING_Y, 640), 1064960u);
        EXPECT_EQ(vyra_gem_fence_size(dev, mib + 4096, VYRA_TILING_NONE, 0), mib + 4096);
        use_record(dev, i945g_info);
        // 1.5 MiB goes up to the next power of two, and the fence has to be aligned to its own
        // size, hence 2 MiB for both.
        EXPECT_EQ(vyra_gem_fence_size(dev, mib + mib / 2, VYRA_TILING_X, 512), 2 * mib);
        EXPECT_EQ(vyra_gem_fence_alignment(dev, mib + mib / 2, VYRA_TILING_X, 512), 2 * mib);
        use_record(dev, i830_info);
        // A single page still takes the smallest fence of this record, 512 KiB.
        EXPECT_EQ(vyra_gem_fence_size(dev, 4096, VYRA_TILING_X, 512), mib / 2);
    });
}

TEST_F(TilingRequests, SetTilingChecksTheStrideAndReportsWhatTheObjectHas)
{
    run_file([&](vyra_device* dev, drm_file_priv* file) {
        u32 handle;
        drm_vyra_gem_object* obj = handled(dev, file, 256, &handle);
        // A mappable binding too small for the new fence is unbound.
        vyra_vma* vma = vyra_gem_object_pin_in_ggtt(obj, nullptr, nullptr, 0, 0, PIN_MAPPABLE);
        ASSERT_FALSE(IS_ERR(vma));
        // The pin has to go before the tiling changes, because a pinned binding cannot be unbound.
        vyra_vma_unpin(vma);

        // The swizzle field starts at 99, so reading VYRA_BIT_6_SWIZZLE_NONE afterwards proves
        // that the request wrote it.
        vyra_gem_set_tiling_args args = {handle, VYRA_TILING_Y, 640, 99};
        EXPECT_EQ(mman_set_tiling(dev, file, &args), 0);
        EXPECT_EQ(args.tiling_mode, VYRA_TILING_Y);
        EXPECT_EQ(args.stride, 640u);
        EXPECT_EQ(args.swizzle_mode, VYRA_BIT_6_SWIZZLE_NONE);
        // The object is 1 MiB, 16384 bytes short of the 52 tile rows this fence needs, so the node
        // is given back and a later pin has to find a larger place.
        EXPECT_EQ(vma->fence_size, 1064960u);
        EXPECT_FALSE(drm_mm_block_allocated(&vma->node));

        // In order: no such tiling mode; a tiled request without a stride; 640, which is no
        // multiple of the 512-byte X tile width; and 262272, which is a multiple of the 128-byte Y
        // tile width but one tile above the widest stride.
        struct bad_case {
            u32 tiling;
            u32 stride;
        } bad[] = {{3, 512}, {VYRA_TILING_X, 0}, {VYRA_TILING_X, 640}, {VYRA_TILING_Y, 262272}};
        for (auto b : bad) {
            vyra_gem_set_tiling_args a = {handle, b.tiling, b.stride, 7};
            EXPECT_EQ(mman_set_tiling(dev, file, &a), -EINVAL) << b.tiling << " " << b.stride;
            // A request refused with -EINVAL comes back with the caller's own values, not with the
            // object's.
            EXPECT_EQ(a.tiling_mode, b.tiling);
            EXPECT_EQ(a.stride, b.stride);
        }
        vyra_gem_set_tiling_args widest = {handle, VYRA_TILING_Y, 262144, 0};
        EXPECT_EQ(mman_set_tiling(dev, file, &widest), 0);

        // Bit-17 swizzling is reported as its bit-6 part; the quirk hides
        // the physical swizzle.
        dev->ggtt.bit_6_swizzle_y = VYRA_BIT_6_SWIZZLE_9_17;
        dev->quirks |= QUIRK_PIN_SWIZZLED_PAGES;
        vyra_gem_get_tiling_args get = {handle, 0, 0, 0};
        EXPECT_EQ(vyra_gem_get_tiling_ioctl(&dev->drm, &get, file), 0);
        EXPECT_EQ(get.tiling_mode, VYRA_TILING_Y);
        EXPECT_EQ(get.swizzle_mode, VYRA_BIT_6_SWIZZLE_9);
        EXPECT_EQ(get.phys_swizzle_mode, VYRA_BIT_6_SWIZZLE_UNKNOWN);
        dev->quirks &= ~QUIRK_PIN_SWIZZLED_PAGES;

        // Unknown swizzling keeps the object linear.
        dev->ggtt.bit_6_swizzle_x = VYRA_BIT_6_SWIZZLE_UNKNOWN;
        // The object is still Y-tiled from the widest request. This one returns 0 and yet makes it
        // linear, so a caller has to read the mode and stride back and not rely on the return
        // value.
        vyra_gem_set_tiling_args x = {handle, VYRA_TILING_X, 512, 9};
        EXPECT_EQ(mman_set_tiling(dev, file, &x), 0);
        EXPECT_EQ(x.tiling_mode, VYRA_TILING_NONE);
        EXPECT_EQ(x.stride, 0u);
        EXPECT_EQ(x.swizzle_mode, VYRA_BIT_6_SWIZZLE_NONE);
        EXPECT_EQ(obj->tiling_stride, 0u);

        // The file has been given a single handle, so handle + 7 names nothing.
        vyra_gem_set_tiling_args missing = {handle + 7, VYRA_TILING_X, 512, 0};
        EXPECT_EQ(mman_set_tiling(dev, file, &missing), -ENOENT);
        u32 fences = dev->ggtt.num_fences;
        // Without fence registers both requests are refused, even this args, which succeeded at
        // the start. The count is put back for the teardown.
        dev->ggtt.num_fences = 0;
        EXPECT_EQ(mman_set_tiling(dev, file, &args), -EOPNOTSUPP);
        EXPECT_EQ(vyra_gem_get_tiling_ioctl(&dev->drm, &get, file), -EOPNOTSUPP);
        dev->ggtt.num_fences = fences;
    });
}

TEST_F(TilingRequests, OldGenerationsWantPowerOfTwoStrides)
{
    run_file([&](vyra_device* dev, drm_file_priv* file) {
        use_record(dev, i830_info);
        u32 handle;
        handled(dev, file, 256, &handle);
        // 8192 is a power of two. 12288 is a multiple of the tile width but three times 4096, so
        // it is refused here, whereas the test above sets 640 on the machine's own record.
        vyra_gem_set_tiling_args ok = {handle, VYRA_TILING_Y, 8192, 0};
        EXPECT_EQ(mman_set_tiling(dev, file, &ok), 0);
        vyra_gem_set_tiling_args bad = {handle, VYRA_TILING_Y, 12288, 0};
        EXPECT_EQ(mman_set_tiling(dev, file, &bad), -EINVAL);
    });
}

TEST_F(TilingRequests, AFramebufferKeepsItsTiling)
{
    run_file([&](vyra_device* dev, drm_file_priv* file) {
        u32 handle;
        drm_vyra_gem_object* obj = handled(dev, file, 16, &handle);
        // Only a non-null pointer is needed to mark the object as a framebuffer; nothing lies at
        // this address, so it is cleared before the object is released.
        obj->frontbuffer = reinterpret_cast<frontbuffer_tracker*>(0x1000);
        vyra_gem_set_tiling_args args = {handle, VYRA_TILING_X, 512, 0};
        EXPECT_EQ(mman_set_tiling(dev, file, &args), -EBUSY);
        // Unlike -EINVAL, -EBUSY overwrites the arguments with what the object has: no tiling and
        // stride 0.
        EXPECT_EQ(args.tiling_mode, VYRA_TILING_NONE);
        EXPECT_EQ(args.stride, 0u);
        obj->frontbuffer = nullptr;
    });
}

TEST_F(UserMappings, OffsetsAreOnePerObjectAndType)
{
    run_file([&](vyra_device* dev, drm_file_priv* file) {
        u32 handle;
        drm_vyra_gem_object* obj = handled(dev, file, 4, &handle);
        // The second field is 0x55 here and 0 in the next request; both are accepted and get the
        // same offset.
        vyra_gem_mmap_offset_args a = {handle, 0x55, 0, VYRA_MMAP_TYPE_GTT, 0};
        EXPECT_EQ(vyra_gem_mmap_offset_ioctl(&dev->drm, &a, file), 0);
        vyra_gem_mmap_offset_args b = {handle, 0, 0, VYRA_MMAP_TYPE_GTT, 0};
        EXPECT_EQ(vyra_gem_mmap_offset_ioctl(&dev->drm, &b, file), 0);
        EXPECT_EQ(a.offset, b.offset);
        EXPECT_NE(a.offset, 0u);
        // Another mapping type of the same object needs an offset of its own, since the offset is
        // all that mmap has to tell the types apart.
        vyra_gem_mmap_offset_args wb = {handle, 0, 0, VYRA_MMAP_TYPE_WB, 0};
        EXPECT_EQ(vyra_gem_mmap_offset_ioctl(&dev->drm, &wb, file), 0);
        EXPECT_NE(wb.offset, a.offset);

        // A second file gets the same offset and may map it; its grant
        // goes with its handle, however often it asked.
        drm_file_priv other = {};
        drm_gem_file_handles_init(&dev->drm, &other);
        drm_prime_file_state_setup(&other.prime);
        u32 other_handle;
        ASSERT_EQ(drm_gem_handle_new(&other, &obj->base, &other_handle), 0);
        u64 again = 0;
        EXPECT_EQ(vyra_gem_assign_mmap_offset_handle(&other, other_handle, VYRA_MMAP_TYPE_GTT, &again), 0);
        // The repeated request must not count the grant twice: the single revoke at handle release
        // would then leave one behind, and the file would still be allowed below.
        EXPECT_EQ(vyra_gem_assign_mmap_offset_handle(&other, other_handle, VYRA_MMAP_TYPE_GTT, &again), 0);
        EXPECT_EQ(again, a.offset);
        drm_mmap_offset_node* node;
        {
            // The guard covers the lookup alone. The node stays valid afterwards because the first
            // file's handle still holds the object.
            irq_lock_guard lookup(nullptr);
            node = drm_vma_offset_find_locked(dev->drm.vma_offset_manager, static_cast<u32>(a.offset >> 12), 1);
        }
        ASSERT_NE(node, nullptr);
        EXPECT_TRUE(drm_vma_node_allows_file(node, &other));
        // Releasing the second file's handles takes away its grant only; the first file keeps its
        // own.
        drm_gem_file_handles_release(&dev->drm, &other);
        drm_prime_file_state_teardown(&other.prime);
        EXPECT_FALSE(drm_vma_node_allows_file(node, &other));
        EXPECT_TRUE(drm_vma_node_allows_file(node, file));

        // 5 is no mapping type. 1 << 32 has only zeros in its low half, so a check cut to 32 bits
        // would miss it. The fixed type is known but not available on this device, hence the
        // different error.
        struct bad_case {
            u64 flags;
            u64 extensions;
            int err;
        } bad[] = {{5, 0, -EINVAL}, {u64{1} << 32, 0, -EINVAL}, {VYRA_MMAP_TYPE_FIXED, 0, -ENODEV}};
        for (auto c : bad) {
            vyra_gem_mmap_offset_args r = {handle, 0, 0, c.flags, c.extensions};
            EXPECT_EQ(vyra_gem_mmap_offset_ioctl(&dev->drm, &r, file), c.err) << c.flags;
        }
    });
}

namespace {

// A user mapping area of the offset's pages, made by the device file's
// mmap; the device's anonymous file is already there.
struct mman_area {
    zuv_vm_area area = {};
    zuv_file anon = {};
};

// Builds the area the host would pass for an mmap at the given offset; first_page moves the start
// that many pages into the object. Only start, end, pgoff and flags are rewritten, so after a
// failed call the area still has the handlers of an earlier successful one.
int mman_map(vyra_device* dev, drm_file_priv* file, mman_area* m, u64 offset, u32 pages, u32 first_page, u32 flags)
{
    zuv_file filp = {};
    filp.private_data = file;
    m->anon.count = 1;
    // With the anonymous file in place mmap does not try to make one. The pointer is cleared again
    // on return because anon belongs to the caller's area and can go away before the device does.
    dev->mm.mmap_singleton = &m->anon;
    m->area.start = 0x40000000;
    m->area.end = m->area.start + pages * PAGE_SIZE;
    m->area.pgoff = static_cast<u32>(offset >> PAGE_SHIFT) + first_page;
    m->area.flags = flags;
    int err = vyra_gem_mmap(&filp, &m->area);
    dev->mm.mmap_singleton = nullptr;
    return err;
}

// Goes through the area's own handler table, so it exercises whichever handler mmap chose for the
// offset's type.
u32 mman_fault(mman_area* m, u32 page)
{
    zuv_vm_fault vmf = {&m->area, m->area.start + page * PAGE_SIZE};
    return m->area.ops->fault(&vmf);
}

}  // namespace

TEST_F(UserMappings, TheFileMappingFindsTheOffsetsObject)
{
    run_file([&](vyra_device* dev, drm_file_priv* file) {
        u32 handle;
        drm_vyra_gem_object* obj = handled(dev, file, 8, &handle);
        u64 offset;
        ASSERT_EQ(vyra_gem_assign_mmap_offset_handle(file, handle, VYRA_MMAP_TYPE_WC, &offset), 0);

        // Without the anonymous file the runtime cannot make one.
        zuv_file filp = {};
        filp.private_data = file;
        // Eight pages, the whole object, so the missing anonymous file is the only obstacle.
        zuv_vm_area plain = {0x40000000, 0x40008000, static_cast<u32>(offset >> 12), 0, nullptr, nullptr, nullptr, 0};
        EXPECT_EQ(vyra_gem_mmap(&filp, &plain), -ENOSYS);

        mman_area m;
        EXPECT_EQ(mman_map(dev, file, &m, offset, 8, 1, VM_WRITE), -EINVAL);  // not at the node's start
        EXPECT_EQ(mman_map(dev, file, &m, offset, 9, 0, VM_WRITE), -EINVAL);  // past the object
        // This file never asked for the offset and so has no grant on it; knowing the number is
        // not enough.
        drm_file_priv stranger = {};
        stranger.minor = file->minor;
        EXPECT_EQ(mman_map(dev, &stranger, &m, offset, 8, 0, VM_WRITE), -EACCES);

        ASSERT_EQ(mman_map(dev, file, &m, offset, 8, 0, VM_WRITE), 0);
        EXPECT_EQ(m.area.ops->fault, &vyra_gem_fault_cpu);
        EXPECT_EQ(m.area.page_prot, 0x0fu);  // write-combined
        EXPECT_EQ(m.area.flags & VM_IO_PFNMAP_FLAGS, VM_IO_PFNMAP_FLAGS);
        EXPECT_EQ(m.area.file, &m.anon);

        // The object's pages go to the user page tables.
        EXPECT_EQ(mman_fault(&m, 3), vm_fault_nopage);
        ASSERT_EQ(mman_calls.size(), 1u);
        EXPECT_TRUE(mman_calls[0].sg);
        EXPECT_EQ(mman_calls[0].length, 8 * PAGE_SIZE);
        EXPECT_EQ(mman_calls[0].iobase, vyra_remap_struct_pages);
        // The area is writable and later writes cause no further fault, so the pages have to count
        // as modified from this one on.
        EXPECT_TRUE(obj->mm.dirty);
        vyra_gem_vm_close(&m.area);  // the mapping's reference

        // A read-only object refuses writable mappings.
        obj->flags |= OBJ_READONLY;
        // The mmap fails but m keeps the handler of the closed mapping. The fault after it shows
        // that the handler checks the read-only flag itself, for an object that became read-only
        // after it was mapped.
        EXPECT_EQ(mman_map(dev, file, &m, offset, 8, 0, VM_WRITE), -EINVAL);
        EXPECT_EQ(mman_fault(&m, 0), vm_fault_bus_error);
        obj->flags &= ~OBJ_READONLY;
    });
}

TEST_F(UserMappings, AGttFaultMapsTheApertureAndIsRevoked)
{
    run_file([&](vyra_device* dev, drm_file_priv* file) {
        u32 handle;
        drm_vyra_gem_object* obj = handled(dev, file, 16, &handle);
        // Tiled before the first fault, so the fault has to find a fence register as well as a
        // place in the aperture.
        ASSERT_EQ(vyra_gem_object_set_tiling(obj, VYRA_TILING_X, 512), 0);
        u64 offset;
        ASSERT_EQ(vyra_gem_assign_mmap_offset_handle(file, handle, VYRA_MMAP_TYPE_GTT, &offset), 0);
        mman_area m;
        // The area starts four pages into the object.
        ASSERT_EQ(mman_map(dev, file, &m, offset, 12, 4, VM_WRITE), -EINVAL);
        ASSERT_EQ(mman_map(dev, file, &m, offset, 16, 0, VM_WRITE), 0);
        EXPECT_EQ(m.area.ops->fault, &vyra_gem_fault_gtt);

        EXPECT_EQ(mman_fault(&m, 5), vm_fault_nopage);
        ASSERT_EQ(mman_calls.size(), 1u);
        vyra_vma* vma = list_first_entry(&obj->vma_list, &vyra_vma::obj_link);
        EXPECT_FALSE(mman_calls[0].sg);
        EXPECT_EQ(mman_calls[0].address, m.area.start);
        EXPECT_EQ(mman_calls[0].length, 16 * PAGE_SIZE);
        // The user pages point at the aperture, not at the object's own pages: the physical base
        // of the aperture plus the binding's place in it, counted in pages.
        EXPECT_EQ(mman_calls[0].first_pfn, (dev->ggtt.iomap.base + vma->node.start) >> PAGE_SHIFT);
        EXPECT_TRUE(vyra_vma_flags(vma) & VYRA_VMA_USERFAULT);
        EXPECT_TRUE(vyra_vma_flags(vma) & VYRA_VMA_GGTT_WRITE);
        EXPECT_NE(vma->fence, nullptr);
        // The fence stays assigned but is pinned only while the fault runs, and so is the binding.
        // Both can be taken away later; the user-fault record is what lets the user pages be
        // revoked first.
        EXPECT_EQ(atomic_read(&vma->fence->pin_count), 0);
        EXPECT_EQ(obj->mmap_fault_count, 1u);
        EXPECT_EQ(dev->ggtt.userfault_list.next, &obj->mmap_fault_link);
        EXPECT_FALSE(vyra_vma_is_pinned(vma));

        // A second fault counts the object once.
        EXPECT_EQ(mman_fault(&m, 6), vm_fault_nopage);
        EXPECT_EQ(obj->mmap_fault_count, 1u);

        // Revoking has to undo the three parts of the record together: the object's count, its
        // place on the device's list and the binding's flag.
        vyra_gem_object_release_mmap_gtt(obj);
        EXPECT_EQ(obj->mmap_fault_count, 0u);
        EXPECT_TRUE(list_empty(&dev->ggtt.userfault_list));
        EXPECT_FALSE(vyra_vma_flags(vma) & VYRA_VMA_USERFAULT);

        // A failing page-table fill becomes the fault result of its error.
        mman_remap_result = -ENOMEM;
        EXPECT_EQ(mman_fault(&m, 0), vm_fault_oom);
        // The failed fill leaves no user-fault record, so there is nothing to revoke.
        EXPECT_EQ(obj->mmap_fault_count, 0u);
        vyra_gem_vm_close(&m.area);
    });
}

// With no room for the whole object in the aperture, a fault maps a window
// around the faulting page: 256 pages, a whole number of tile rows for a
// tiled object, never past the object's end; the user pages of the window
// are the window's aperture pages.
TEST_F(UserMappings, AGttFaultOfAnObjectTooBigForTheApertureMapsAWindow)
{
    // The window starts at the fault page rounded down to a whole window. Page 590 gives 512, and
    // 600 - 512 leaves 88 pages. With Y tiling and stride 768 a row is 32 * 768 bytes, 6 pages, so
    // 256 grows to 258, or 43 rows, and page 300 falls in the second window, at 258.
    struct {
        u32 tiling, stride;
        u32 fault_page;
        u32 view_offset, view_size;
    } cases[] = {
        {VYRA_TILING_NONE, 0, 300, 256, 256},
        {VYRA_TILING_NONE, 0, 590, 512, 88},
        {VYRA_TILING_Y, 768, 300, 258, 258},  // tile rows of 6 pages
        {VYRA_TILING_Y, 512, 300, 256, 256},  // rows of 4 pages
        {VYRA_TILING_X, 4096, 599, 512, 88},  // rows of 8 pages
    };
    constexpr u32 pages = 600;
    run_file([&](vyra_device* dev, drm_file_priv* file) {
        u64 saved_end = dev->ggtt.mappable_end;
        // 512 pages cannot take the 600-page object but have room for the largest window of the
        // table, 258 pages.
        dev->ggtt.mappable_end = 512 * PAGE_SIZE;
        for (auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "tiling " << c.tiling << " stride " << c.stride << " page "
                                            << c.fault_page);
            u32 handle;
            drm_vyra_gem_object* obj = handled(dev, file, pages, &handle);
            if (c.tiling)
                ASSERT_EQ(vyra_gem_object_set_tiling(obj, c.tiling, c.stride), 0);
            u64 offset;
            ASSERT_EQ(vyra_gem_assign_mmap_offset_handle(file, handle, VYRA_MMAP_TYPE_GTT, &offset), 0);
            mman_area m;
            ASSERT_EQ(mman_map(dev, file, &m, offset, pages, 0, VM_WRITE), 0);
            // The recorder is shared by the cases; clearing it makes the count below belong to
            // this fault alone.
            mman_calls.clear();

            EXPECT_EQ(mman_fault(&m, c.fault_page), vm_fault_nopage);
            ASSERT_EQ(mman_calls.size(), 1u);
            ASSERT_FALSE(list_empty(&obj->vma_list));
            vyra_vma* vma = list_first_entry(&obj->vma_list, &vyra_vma::obj_link);
            EXPECT_EQ(vma->view.type, VYRA_GGTT_VIEW_PARTIAL);
            EXPECT_EQ(vma->view.partial.offset, c.view_offset);
            EXPECT_EQ(vma->view.partial.size, c.view_size);
            EXPECT_EQ(vma->size, u64{c.view_size} * PAGE_SIZE);
            EXPECT_LE(vma->node.start + vma->node.size, dev->ggtt.mappable_end);
            // In the first case 256 pages are 0x100000 bytes, so the fill starts at 0x40100000 and
            // not at the area's start.
            EXPECT_EQ(mman_calls[0].address, m.area.start + c.view_offset * PAGE_SIZE);
            EXPECT_EQ(mman_calls[0].length, c.view_size * PAGE_SIZE);
            // The view offset must not be added here: the binding holds just the window, so its
            // first aperture page is already the window's first page.
            EXPECT_EQ(mman_calls[0].first_pfn, (dev->ggtt.iomap.base + vma->node.start) >> PAGE_SHIFT);
            EXPECT_EQ(vma->fence != nullptr, c.tiling != VYRA_TILING_NONE);
            EXPECT_TRUE(vyra_vma_flags(vma) & VYRA_VMA_USERFAULT);
            EXPECT_FALSE(vyra_vma_is_pinned(vma));

            // The user pages are revoked first, then the area and the handle drop their
            // references, and the drain completes the release, so the next case does not compete
            // with this object's window for the small aperture.
            vyra_gem_object_release_mmap_gtt(obj);
            vyra_gem_vm_close(&m.area);
            EXPECT_EQ(drm_gem_handle_remove(file, handle), 0);
            gem_test::gem_state_drain(dev);
        }
        dev->ggtt.mappable_end = saved_end;
    });
}

// A fault that finds every fence register pinned maps nothing and asks for
// the access again (while a flip still holds framebuffers, and when none
// does), leaving no pin, fence or user-fault record behind; once a register
// is free the same fault maps the object.
TEST_F(UserMappings, AGttFaultWithEveryFencePinnedIsRetried)
{
    warnings_expected = true;  // the pending flip's CRTC has no vblank
    run_file([&](vyra_device* dev, drm_file_priv* file) {
        std::vector<vyra_vma*> held;
        // Takes the registers one by one, each with a one-page tiled object. The binding is pinned
        // as well as its fence, so neither can be taken over by the fault under test.
        for (u32 i = 0; i < dev->ggtt.num_fences; i++) {
            drm_vyra_gem_object* other = store_object(dev, 1, &gem_test::frames_store, &new_log());
            ASSERT_EQ(vyra_gem_object_set_tiling(other, VYRA_TILING_X, 512), 0);
            vyra_vma* vma = vyra_gem_object_pin_in_ggtt(other, nullptr, nullptr, 0, 0, PIN_MAPPABLE);
            vyra_gem_object_put(other);
            ASSERT_FALSE(IS_ERR(vma));
            ASSERT_EQ(vyra_vma_acquire_fence(vma), 0);
            held.push_back(vma);
        }
        u32 handle;
        drm_vyra_gem_object* obj = handled(dev, file, 16, &handle);
        ASSERT_EQ(vyra_gem_object_set_tiling(obj, VYRA_TILING_X, 512), 0);
        u64 offset;
        ASSERT_EQ(vyra_gem_assign_mmap_offset_handle(file, handle, VYRA_MMAP_TYPE_GTT, &offset), 0);
        mman_area m;
        ASSERT_EQ(mman_map(dev, file, &m, offset, 16, 0, VM_WRITE), 0);

        // Both passes use the same object and area. That works only because a fault that cannot
        // get a fence leaves nothing behind for the next one to find.
        for (bool flip_pending : {true, false}) {
            SCOPED_TRACE(flip_pending ? "flip pending" : "no flip");
            pending_flip flip;
            if (flip_pending)
                flip.start(dev);
            // Success and retry give the same result, as both make the processor repeat the
            // access; the empty recorder below is what shows that nothing was mapped.
            EXPECT_EQ(mman_fault(&m, 3), vm_fault_nopage);
            if (flip_pending) {
                flip.clean_up();
                flip.stop();
            }
            EXPECT_TRUE(mman_calls.empty());
            ASSERT_FALSE(list_empty(&obj->vma_list));
            // The object may have been given its binding before the fence was refused. Such a
            // binding may stay, but without a pin, a fence or a user-fault flag.
            vyra_vma* vma = list_first_entry(&obj->vma_list, &vyra_vma::obj_link);
            EXPECT_FALSE(vyra_vma_is_pinned(vma));
            EXPECT_EQ(vma->fence, nullptr);
            EXPECT_FALSE(vyra_vma_flags(vma) & VYRA_VMA_USERFAULT);
            EXPECT_EQ(obj->mmap_fault_count, 0u);
            EXPECT_TRUE(list_empty(&dev->ggtt.userfault_list));
        }

        // Frees one register while the binding keeps its pin, which is dropped further down.
        vyra_vma_unpin_fence(held[0]);
        EXPECT_EQ(mman_fault(&m, 3), vm_fault_nopage);
        // The recorder has not been cleared since the start, so 1 also confirms that the two
        // earlier faults recorded nothing.
        EXPECT_EQ(mman_calls.size(), 1u);
        vyra_vma* vma = list_first_entry(&obj->vma_list, &vyra_vma::obj_link);
        EXPECT_NE(vma->fence, nullptr);
        EXPECT_EQ(obj->mmap_fault_count, 1u);

        vyra_gem_object_release_mmap_gtt(obj);
        vyra_gem_vm_close(&m.area);
        vyra_vma_unpin(held[0]);
        // Starts at 1 because both pins of held[0] are already gone.
        for (u32 i = 1; i < held.size(); i++) {
            vyra_vma_unpin_fence(held[i]);
            vyra_vma_unpin(held[i]);
        }
    });
}

// An area the host copies from a mapping (a split, a fork) holds the object
// as the first one does: the object outlives its handle and the first area,
// the copy still faults its pages in, and the object goes with the last.
TEST_F(UserMappings, ACopiedMappingHoldsTheObjectUntilItCloses)
{
    run_file([&](vyra_device* dev, drm_file_priv* file) {
        u32 handle;
        drm_vyra_gem_object* obj = handled(dev, file, 2, &handle);
        // Fetched while the object is alive; the log outlives it and is what can still be read
        // once obj is gone.
        gem_test::store_log* log = gem_test::log_of(obj);
        u64 offset;
        ASSERT_EQ(vyra_gem_assign_mmap_offset_handle(file, handle, VYRA_MMAP_TYPE_WC, &offset), 0);
        mman_area m;
        ASSERT_EQ(mman_map(dev, file, &m, offset, 2, 0, VM_WRITE), 0);
        // A plain copy duplicates the pointers but takes no reference; the open call takes it, and
        // each area then needs its own close.
        zuv_vm_area copy = m.area;
        copy.ops->open(&copy);

        drm_gem_close_args close = {handle, 0};
        ASSERT_EQ(drm_gem_close_ioctl(&dev->drm, &close, file), 0);
        m.area.ops->close(&m.area);
        // A release still waiting in deferred work would run here, so the zero below means that
        // the object is really held.
        gem_test::gem_state_drain(dev);
        EXPECT_EQ(log->releases, 0) << "the copy still maps it";
        zuv_vm_fault vmf = {&copy, copy.start + PAGE_SIZE};
        EXPECT_EQ(copy.ops->fault(&vmf), vm_fault_nopage);
        ASSERT_EQ(mman_calls.size(), 1u);
        EXPECT_EQ(mman_calls[0].length, 2 * PAGE_SIZE) << "the copy maps the whole object";

        copy.ops->close(&copy);
        gem_test::gem_state_drain(dev);
        EXPECT_EQ(log->releases, 1) << "gone with the last area";
    });
}

TEST_F(UserMappings, ErrorsBecomeFaultResults)
{
    // Zero and the errors worth another try become vm_fault_nopage, so the access is repeated;
    // -ENOMEM becomes vm_fault_oom and the rest a bus error. -EPERM, which is -1, stands twice to
    // show that an error without a rule of its own is logged on its first occurrence only.
    struct {
        int err;
        u32 result;
    } cases[] = {{0, vm_fault_nopage},          {-ERESTARTSYS, vm_fault_nopage}, {-ENOBUFS, vm_fault_nopage},
                 {-ENOSPC, vm_fault_nopage},    {-EBUSY, vm_fault_nopage},       {-EAGAIN, vm_fault_nopage},
                 {-EINTR, vm_fault_nopage},     {-ENODEV, vm_fault_bus_error},   {-EFAULT, vm_fault_bus_error},
                 {-ENXIO, vm_fault_bus_error},  {-EIO, vm_fault_bus_error},      {-ENOMEM, vm_fault_oom},
                 {-EPERM, vm_fault_bus_error}, {-EPERM, vm_fault_bus_error}};
    warnings_expected = true;
    run([&] {
        // Only text written after this point is searched, so earlier output cannot satisfy or
        // spoil the single-warning check.
        usize before = board().size();
        for (auto c : cases)
            EXPECT_EQ(vyra_error_to_vmf_fault(c.err), c.result) << c.err;
        std::string log = board().substr(before);
        usize first = log.find("unhandled error in vyra_error_to_vmf_fault: -1");
        ASSERT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find("unhandled error", first + 1), std::string::npos);
        EXPECT_NE(log.find("vyra_gem_mman"), std::string::npos) << log;
    });
}

TEST_F(UserMappings, AccessCopiesInsideTheObjectOnly)
{
    run_file([&](vyra_device* dev, drm_file_priv* file) {
        u32 handle;
        // Each page is filled with its own byte, 0x30 for the first and 0x31 for the second, which
        // shows which page a copied byte came from.
        drm_vyra_gem_object* obj = patterned_object(dev, &new_log(), 2, 0x30);
        ASSERT_EQ(drm_gem_handle_new(file, &obj->base, &handle), 0);
        vyra_gem_object_put(obj);
        u64 offset;
        ASSERT_EQ(vyra_gem_assign_mmap_offset_handle(file, handle, VYRA_MMAP_TYPE_WB, &offset), 0);
        mman_area m;
        ASSERT_EQ(mman_map(dev, file, &m, offset, 2, 0, VM_WRITE), 0);
        u8 buf[8] = {};
        // Starts 4 bytes before the page boundary, so bytes 0 to 3 come from the first page and 4
        // to 7 from the second.
        EXPECT_EQ(vyra_gem_vm_access(&m.area, m.area.start + PAGE_SIZE - 4, buf, 8, 0), 8);
        EXPECT_EQ(buf[0], 0x30);
        EXPECT_EQ(buf[4], 0x31);
        u8 in[2] = {0xaa, 0xbb};
        EXPECT_EQ(vyra_gem_vm_access(&m.area, m.area.start + 10, in, 2, 1), 2);
        // Reads bytes 8 to 11, so the two bytes written at 10 and 11 arrive in buf[2] and buf[3].
        EXPECT_EQ(vyra_gem_vm_access(&m.area, m.area.start + 8, buf, 4, 0), 4);
        EXPECT_EQ(buf[2], 0xaa);
        EXPECT_EQ(buf[3], 0xbb);
        // Four of the eight bytes lie inside the object, yet the copy is refused as a whole and
        // not cut short.
        EXPECT_EQ(vyra_gem_vm_access(&m.area, m.area.start + 2 * PAGE_SIZE - 4, buf, 8, 0), -EINVAL);
        // Four bytes below the area the unsigned difference to its start wraps to 0xfffffffc,
        // which has to be seen as out of range.
        EXPECT_EQ(vyra_gem_vm_access(&m.area, m.area.start - 4, buf, 8, 0), -EINVAL);
        // Here the address itself wraps when the length is added: 0xfffffffc + 8 is 4 in 32 bits,
        // so comparing end addresses would not catch it.
        EXPECT_EQ(vyra_gem_vm_access(&m.area, 0xfffffffc, buf, 8, 0), -EINVAL);
        obj->flags |= OBJ_READONLY;
        EXPECT_EQ(vyra_gem_vm_access(&m.area, m.area.start, in, 2, 1), -EACCES);
        obj->flags &= ~OBJ_READONLY;
        vyra_gem_vm_close(&m.area);
    });
}

TEST_F(UserMappings, TheLegacyMappingChecksItsRange)
{
    run_file([&](vyra_device* dev, drm_file_priv* file) {
        // An object with a backing file.
        drm_vyra_gem_object* obj = vyra_gem_object_raw_alloc();
        // The legacy mapping maps the object's backing file, which the objects made by handled
        // lack, so this one is put together by hand with a shmem file.
        ASSERT_EQ(drm_gem_object_init_shmem(&dev->drm, &obj->base, 4 * PAGE_SIZE), 0);
        vyra_gem_object_setup(obj, &gem_test::frames_store, 0);
        obj->backing_word = reinterpret_cast<uptr>(&new_log());
        u32 handle;
        ASSERT_EQ(drm_gem_handle_new(file, &obj->base, &handle), 0);
        vyra_gem_object_put(obj);
        struct {
            u64 offset;
            u64 size;
            u64 flags;
            int err;
        } cases[] = {
            {0, 4 * PAGE_SIZE, 0, -ENODEV},  // the host maps no files
            {0, 4 * PAGE_SIZE, 2, -EINVAL},
            {PAGE_SIZE, 4 * PAGE_SIZE, 0, -EINVAL},
            {PAGE_SIZE, ~u64{0} - 100, 0, -EINVAL},  // wraps
            {~u64{0} - 100, PAGE_SIZE, 0, -EINVAL},
        };
        for (auto c : cases) {
            vyra_gem_mmap_args args = {handle, 0, c.offset, c.size, 0, c.flags};
            EXPECT_EQ(vyra_gem_mmap_ioctl(&dev->drm, &args, file), c.err) << c.offset << " " << c.size;
        }
        // Has to come before the next object gets a handle, since that could be this very number.
        vyra_gem_mmap_args missing = {handle + 1, 0, 0, PAGE_SIZE, 0, 0};
        EXPECT_EQ(vyra_gem_mmap_ioctl(&dev->drm, &missing, file), -ENOENT);
        u32 fileless;
        handled(dev, file, 1, &fileless);
        vyra_gem_mmap_args no_file = {fileless, 0, 0, PAGE_SIZE, 0, 0};
        EXPECT_EQ(vyra_gem_mmap_ioctl(&dev->drm, &no_file, file), -ENXIO);
        use_record(dev, alderlake_p_info);
        vyra_gem_mmap_args late = {handle, 0, 0, PAGE_SIZE, 0, 0};
        EXPECT_EQ(vyra_gem_mmap_ioctl(&dev->drm, &late, file), -ENODEV);  // version 12.0 still maps
        // The same request with only the release number raised, so the graphics version alone
        // turns the host's -ENODEV into a refusal of the request itself.
        device_info_record newer = alderlake_p_info;
        newer.graphics_rel = 50;
        use_record(dev, newer);
        EXPECT_EQ(vyra_gem_mmap_ioctl(&dev->drm, &late, file), -EOPNOTSUPP);
    });
}
