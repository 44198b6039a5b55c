// Host programs map objects through the driver's request hooks: CPU maps of
// an object's pages, aperture maps with fence registers for tiled objects
// (at most two keep one), the table of codes that reach driver ioctls, and
// requests that programs get wrong on purpose.
#include "ggtt_support.h"

#include "support/host_program.h"
#include "support/user_memory.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_domain.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"

#include <drm/drm_gem.h>
#include <vyra515/vyra_request_hooks.h>
#include <vyra515/zuv_client.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

using namespace vmod;
using namespace ggtt_test;

namespace {

// The file of the last request the driver's handler saw.
drm_file_priv* umap_last_file;

// Sits in the handler hook in place of the driver's own handler, notes the file and passes the
// request on unchanged, so the results stay the driver's. object_of() depends on the note: a
// handle means something only together with the file it belongs to, and zuv_drm_client_request()
// returns just a result.
s32 umap_recording_handler(drm_dev* dev, drm_file_priv* file, u32 code, void* input)
{
    umap_last_file = file;
    return vyra_request_handler(dev, file, code, input);
}

// Wraps one record in a service request and sends it. A null input becomes address 0, which the
// tests use both for codes without an argument and to leave a needed record out. Call it inside
// program::exec(), since the running program decides whose handles the request sees.
s32 umap_request(drm_dev* dev, u32 code, const void* input, u32 size)
{
    zuv_service_request req = {0, code, input ? host_addr(input) : 0, size, 0, 0};
    return zuv_drm_client_request(dev, &req);
}

// Copies value into memory of the running program and returns a pointer to that copy. The driver
// writes its answers into the same record, so callers keep the pointer and read the results from
// it after the request.
template <typename T>
T* umap_record(sim::machine& m, const T& value = {})
{
    auto* p = reinterpret_cast<T*>(user_buffer(m, sizeof(T)));
    // A byte copy, because T may be an array, such as u32[2] for the handle close, and arrays
    // cannot be assigned.
    std::memcpy(static_cast<void*>(p), &value, sizeof(T));
    return p;
}

// The record of code 34. The first three fields go in; swizzle_mode is passed as 0 and holds the
// driver's answer afterwards.
struct umap_set_tiling_args {
    u32 handle;
    u32 tiling_mode;
    u32 stride;
    u32 swizzle_mode;
};

// Frame and helpers for tests that act as host programs. The helpers work for whichever program is
// running, so they belong inside an exec() body within with_programs().
class UserMapRequests : public GgttTest {
protected:
    // body runs with the driver's hooks installed and two programs, whose
    // clients are given up at the end.
    void with_programs(std::function<void(vyra_device*, program&, program&)> body)
    {
        // The steps down to the region release are nested: what is set up first is taken down
        // last, and the programs live only while the hooks are in place.
        run_ggtt([&](vyra_device* dev) {
            ASSERT_EQ(gpu_memory_regions_probe(dev), 0);
            vyra_install_request_hooks();
            // Set after the install, so that the recording handler is the one that stays in the
            // hook.
            zuv_request_handler_hook = umap_recording_handler;
            {
                // The inner scope ends both programs before the hooks are cleared, because their
                // closing requests still have to reach the handler.
                program a(machine(), "prog-a"), b(machine(), "prog-b");
                body(dev, a, b);
                for (program* p : {&a, &b}) {
                    // Sent from inside each program so that it closes that program's own client.
                    // The result is dropped: all tests but one leave the second program without
                    // any request of its own, and it is closed all the same.
                    p->exec([&] { (void)umap_request(&dev->drm, 60, nullptr, 0); });
                    p->end();
                }
            }
            zuv_request_filter_hook = nullptr;
            zuv_request_handler_hook = nullptr;
            // Drained before the regions are put, as objects whose release is still pending were
            // created from those regions.
            gem_test::gem_state_drain(dev);
            gpu_memory_regions_put_all(dev);
        });
    }

    // A new object of the running program (code 22): its handle.
    u32 create(vyra_device* dev, u64 bytes)
    {
        // The size goes in and the handle comes back in the same record.
        auto* args = umap_record<vyra_gem_create_args>(machine(), {bytes, 0, 0});
        EXPECT_EQ(umap_request(&dev->drm, 22, args, sizeof(*args)), 0);
        return args->handle;
    }

    // The driver's object behind a handle of the program that made the last request. The program
    // must have made a request already, or umap_last_file names another file. The pointer is
    // borrowed: it is good only while the handle stays open.
    drm_vyra_gem_object* object_of(u32 handle)
    {
        drm_gem_obj* gem = drm_gem_handle_to_object(umap_last_file, handle);
        EXPECT_NE(gem, nullptr);
        drm_gem_object_unref(gem);  // the handle keeps it
        return gem ? to_vyra_gem_object(gem) : nullptr;
    }

    // The object's bytes as code 47 reads them into the program.
    std::vector<u8> pread(vyra_device* dev, u32 handle, u64 offset, u32 size)
    {
        u8* buf = user_buffer(machine(), size);
        // This path does not go through the aperture, so a test can write through a mapping and
        // compare with what the object itself holds.
        auto* args = umap_record<vyra_gem_pread_args>(machine(), {handle, 0, offset, size, host_addr(buf)});
        EXPECT_EQ(umap_request(&dev->drm, 47, args, sizeof(*args)), 0);
        return std::vector<u8>(buf, buf + size);
    }

    // Maps the object by code 37 or 100. The record's address starts as 0 and is copied to *addr
    // whatever the result, so a refused map shows up as address 0.
    s32 aperture_map(vyra_device* dev, u32 handle, u32 code, u32* addr)
    {
        auto* rec = umap_record<vyra_aperture_map_record>(machine(), {handle, 0, 0});
        s32 ret = umap_request(&dev->drm, code, rec, sizeof(*rec));
        *addr = static_cast<u32>(rec->user_addr);
        return ret;
    }

    // Leaves the reported swizzle mode unread; a test that needs it has to build the record
    // itself.
    s32 set_tiling(vyra_device* dev, u32 handle, u32 mode, u32 stride)
    {
        auto* args = umap_record<umap_set_tiling_args>(machine(), {handle, mode, stride, 0});
        return umap_request(&dev->drm, 34, args, sizeof(*args));
    }

    // Only meaningful inside an exec() body, where the current thread belongs to a program.
    sim::process& current_process() { return *machine().current_thread()->proc; }
};

}  // namespace

// Three turns over one mapping: the first program maps and fills it, the second fails to see or
// release it, and the first releases it. The address and the process are kept outside the turns so
// that all of them speak of the same range.
TEST_F(UserMapRequests, ApertureMapShowsTheObjectAndStaysWithItsProgram)
{
    with_programs([&](vyra_device* dev, program& a, program& b) {
        u32 addr = 0;
        sim::process* proc_a = nullptr;
        a.exec([&] {
            proc_a = &current_process();
            u32 handle = create(dev, 3 * PAGE_SIZE);
            ASSERT_EQ(aperture_map(dev, handle, 37, &addr), 0);
            ASSERT_NE(addr, 0u);
            EXPECT_TRUE(machine().mem().user_range_mapped(*proc_a, addr, 3 * PAGE_SIZE, true));

            auto* user = static_cast<u8*>(host_ptr(addr));
            // 7 * 4096 is a multiple of 256, so i * 7 alone would give every page the same bytes.
            // Adding the page number tells them apart: the first bytes of the three pages are 0, 1
            // and 2, and swapped pages would be noticed.
            for (u32 i = 0; i < 3 * PAGE_SIZE; i++)
                user[i] = static_cast<u8>(i * 7 + i / PAGE_SIZE);
            std::vector<u8> got = pread(dev, handle, 0, 3 * PAGE_SIZE);
            for (u32 i = 0; i < 3 * PAGE_SIZE; i++)
                ASSERT_EQ(got[i], static_cast<u8>(i * 7 + i / PAGE_SIZE)) << "byte " << i;

            u32 again = 0;
            // Code 100 is asked for the object that code 37 has just mapped, so this also shows
            // that both codes share one mapping.
            ASSERT_EQ(aperture_map(dev, handle, 100, &again), 0);
            EXPECT_EQ(again, addr) << "the same file's second map reuses its range";
        });
        b.exec([&] {
            EXPECT_FALSE(machine().mem().user_range_mapped(current_process(), addr, PAGE_SIZE))
                << "the range is the first program's own";
            u32 none = 0;
            // The second program has created nothing, so no handle number can be valid for it,
            // even one that the first program may own.
            EXPECT_EQ(aperture_map(dev, 1, 37, &none), -ENOENT) << "handles are per program";
            auto* unmap = umap_record<u64>(machine(), addr);
            EXPECT_EQ(umap_request(&dev->drm, 62, unmap, sizeof(*unmap)), -EINVAL)
                << "another program's mapping cannot be released";
        });
        // The release succeeds here only because the second program's refused attempt left the
        // mapping in place.
        a.exec([&] {
            auto* unmap = umap_record<u64>(machine(), addr);
            ASSERT_EQ(umap_request(&dev->drm, 62, unmap, sizeof(*unmap)), 0);
            EXPECT_FALSE(machine().mem().user_range_mapped(*proc_a, addr, PAGE_SIZE));
        });
    });
}

// Three tiled objects compete for two fences. Mapping the third pushes out record 0, and using
// object 0 again then pushes out record 1.
TEST_F(UserMapRequests, TiledMapsKeepAtMostTwoFencesAndADroppedOneKeepsItsBinding)
{
    with_programs([&](vyra_device* dev, program& a, program&) {
        a.exec([&] {
            constexpr u32 count = 3;
            constexpr u32 bytes = 8 * PAGE_SIZE;  // one row of X tiles at a 4 KiB stride
            u32 handle[count], addr[count];
            vyra_vma* vma[count];
            for (u32 i = 0; i < count; i++) {
                handle[i] = create(dev, bytes);
                // The tiling is set before the map, because it is the tiled objects whose aperture
                // maps ask for a fence.
                ASSERT_EQ(set_tiling(dev, handle[i], VYRA_TILING_X, 4096), 0);
                ASSERT_EQ(aperture_map(dev, handle[i], 37, &addr[i]), 0);
                vma[i] = vyra_vma_lookup_or_create(object_of(handle[i]), &dev->ggtt.vm, nullptr);
                ASSERT_FALSE(IS_ERR(vma[i]));
                // The list of records with a fence grows 1, 2 and then stays at 2, as the third
                // map replaces the oldest entry.
                EXPECT_EQ(vyra_aperture_lru_count(), i < 2 ? i + 1 : 2u);
            }
            // The pointer alone does not tell: a dropped record can still have its register
            // assigned, with nobody pinning it. Both the pointer and the pin count are needed.
            auto fence_pinned = [](vyra_vma* v) { return v->fence && atomic_read(&v->fence->pin_count) > 0; };
            EXPECT_FALSE(fence_pinned(vma[0])) << "the least recently used record lost its fence";
            EXPECT_TRUE(fence_pinned(vma[1]) && fence_pinned(vma[2]));
            EXPECT_TRUE(vyra_vma_is_pinned(vma[0])) << "its binding stays, so its pages never show another object";
            // The pin that the dropped record keeps makes the unbind fail, which is what stops the
            // range from being given to another object.
            EXPECT_EQ(vyra_gem_object_unbind(object_of(handle[0]), 0), -EAGAIN);

            // Writes through the dropped record still land in its own object.
            // Its fence register still covers the range, so the page is
            // device memory, detiled: written through the device.
            std::vector<u8> fill(PAGE_SIZE, 0x5a);
            ASSERT_TRUE(machine().mem().write_bytes(addr[0], fill.data(), PAGE_SIZE));
            std::vector<u8> own = pread(dev, handle[0], 0, bytes);
            // Counts bytes without asking where they lie, as tiling scatters them: one linear page
            // at this stride is row 0 of eight tiles, 512 bytes in each.
            EXPECT_EQ(std::count(own.begin(), own.end(), 0x5a), static_cast<long>(PAGE_SIZE));
            for (u32 i = 1; i < count; i++) {
                std::vector<u8> other = pread(dev, handle[i], 0, bytes);
                EXPECT_EQ(std::count(other.begin(), other.end(), 0x5a), 0) << "object " << i;
            }

            // The GTT domain maps it again: it gets a fence, the next oldest
            // record loses its one.
            auto* domain =
                umap_record<vyra_gem_set_domain_args>(machine(), {handle[0], VYRA_DOMAIN_GTT, VYRA_DOMAIN_GTT});
            // Before this request records 1 and 2 hold the fences, with 1 the older, so record 1
            // has to give way.
            ASSERT_EQ(umap_request(&dev->drm, 95, domain, sizeof(*domain)), 0);
            EXPECT_TRUE(fence_pinned(vma[0]));
            EXPECT_FALSE(fence_pinned(vma[1]));
            EXPECT_TRUE(vyra_vma_is_pinned(vma[1]));
            EXPECT_EQ(vyra_aperture_lru_count(), 2u);
            EXPECT_EQ(vyra_vma_pin_count(vma[0]), 1u) << "one pin per record, however often it is mapped";
        });
    });
}

TEST_F(UserMapRequests, CpuMapsEnterTheObjectsPagesWithTheAskedCaching)
{
    with_programs([&](vyra_device* dev, program& a, program&) {
        a.exec([&] {
            u32 handle = create(dev, 3 * PAGE_SIZE);
            // Offset and size are in bytes: the map starts one page into the object and covers its
            // last two pages. The 0 before the flags is where the address comes back.
            auto* rec = umap_record<vyra_cpu_map_record>(machine(), {handle, 0, PAGE_SIZE, 2 * PAGE_SIZE, 0, 1});
            ASSERT_EQ(umap_request(&dev->drm, 94, rec, sizeof(*rec)), 0);
            u32 wc = static_cast<u32>(rec->user_addr);
            // The low 12 bits of the entry are its flags beside the frame address. The two values
            // expected in this test, 0x20f and 0x207, differ only in bit 3.
            EXPECT_EQ(machine().mem().pte(wc) & 0xfff, 0x20fu) << "flags 1: write-combined";
            std::memset(host_ptr(wc), 0x33, 2 * PAGE_SIZE);
            std::vector<u8> got = pread(dev, handle, 0, 3 * PAGE_SIZE);
            EXPECT_EQ(std::count(got.begin(), got.begin() + PAGE_SIZE, 0x33), 0) << "the map starts at page 1";
            EXPECT_EQ(std::count(got.begin() + PAGE_SIZE, got.end(), 0x33), static_cast<long>(2 * PAGE_SIZE));

            *rec = {handle, 0, 0, 1, 0, 2};
            // The record is used again, and assigning it whole also resets the address. This map
            // goes through code 33 and asks for a single byte: unlike the offset, the size need
            // not be a multiple of the page size.
            ASSERT_EQ(umap_request(&dev->drm, 33, rec, sizeof(*rec)), 0);
            u32 wb = static_cast<u32>(rec->user_addr);
            EXPECT_EQ(machine().mem().pte(wb) & 0xfff, 0x207u) << "other flags: ordinary pages";

            // The last handle's close releases the maps of the object.
            auto* close = umap_record<u32[2]>(machine(), {handle, 0});
            // The address ranges were never unmapped by hand, so it is the close that must find
            // and remove both maps, whatever their caching.
            ASSERT_EQ(umap_request(&dev->drm, 23, close, 8), 0);
            EXPECT_FALSE(machine().mem().user_range_mapped(current_process(), wc, PAGE_SIZE));
            EXPECT_FALSE(machine().mem().user_range_mapped(current_process(), wb, PAGE_SIZE));
        });
    });
}

TEST_F(UserMapRequests, HostileMapRequestsAreRefused)
{
    with_programs([&](vyra_device* dev, program& a, program&) {
        a.exec([&] {
            u32 handle = create(dev, 2 * PAGE_SIZE);
            constexpr u64 end = u64{2} * PAGE_SIZE;
            // Most rows break one rule and keep the others. The wrapping ones would pass a plain
            // sum check: offset 2^64 - 4096 plus size 8192 gives 4096, below the object's 8192
            // bytes, and 4096 plus 2^64 - 1 gives 4095.
            struct {
                vyra_cpu_map_record rec;
                s32 result;
                const char* why;
            } cases[] = {
                {{handle, 0, PAGE_SIZE, 2 * PAGE_SIZE, 0, 0}, -EINVAL, "a size past the object's end"},
                {{handle, 0, end, PAGE_SIZE, 0, 0}, -EINVAL, "an offset at the end"},
                {{handle, 0, ~u64{0} - 4095, 2 * PAGE_SIZE, 0, 0}, -EINVAL, "an offset and size that wrap"},
                {{handle, 0, PAGE_SIZE, ~u64{0}, 0, 0}, -EINVAL, "a size that wraps"},
                {{handle, 0, 100, PAGE_SIZE, 0, 0}, -EINVAL, "an offset not page-aligned"},
                {{handle, 0, 0, 0, 0, 0}, -EINVAL, "size 0"},
                {{handle + 7, 0, 0, PAGE_SIZE, 0, 0}, -ENOENT, "a handle the program does not have"},
            };
            for (const auto& c : cases) {
                auto* rec = umap_record<vyra_cpu_map_record>(machine(), c.rec);
                EXPECT_EQ(umap_request(&dev->drm, 94, rec, sizeof(*rec)), c.result) << c.why;
                // The record was sent with address 0, so this shows that a refused request hands
                // no address back.
                EXPECT_EQ(rec->user_addr, 0u) << c.why;
            }
            EXPECT_EQ(umap_request(&dev->drm, 94, nullptr, 0), -EFAULT) << "no record";
            EXPECT_EQ(umap_request(&dev->drm, 37, nullptr, 0), -EFAULT) << "no record";
            // A record the program does not own.
            zuv_service_request req = {0, 37, 0x1000, 16, 0, 0};
            // Built by hand, since umap_record() would supply memory that does belong to the
            // program.
            EXPECT_EQ(zuv_drm_client_request(&dev->drm, &req), -EFAULT);

            // Objects and devices the aperture cannot serve.
            drm_vyra_gem_object* obj = object_of(handle);
            // Swapped with the aperture's end: set(true) makes the end 0 and keeps the real value
            // here, and set(false) swaps it back. That is why this case ignores its argument.
            u32 saved_end = 0;
            struct {
                std::function<void(bool)> set;
                s32 result;
                const char* why;
            } refusals[] = {
                {[&](bool on) { obj->mm.madvise = on ? VYRA_MADV_DONTNEED : VYRA_MADV_WILLNEED; }, -EFAULT,
                 "pages the program said may go"},
                {[&](bool on) {
                     dev->__info.has_llc = !on;
                     obj->cache_level = on ? VYRA_CACHE_LLC : VYRA_CACHE_NONE;
                 },
                 -EFAULT, "snooped pages on a device without a shared cache"},
                {[&](bool) { std::swap(dev->ggtt.mappable_end, saved_end); }, -ENODEV, "no aperture"},
            };
            // The second case's set(false) writes fixed values, has_llc 1 and VYRA_CACHE_NONE,
            // rather than the ones found at the start. Both are therefore saved here and put back
            // after the loop.
            u32 llc = dev->__info.has_llc;
            u32 level = obj->cache_level;
            for (auto& r : refusals) {
                r.set(true);
                // Starts at 1 so that the 0 checked below must have come from the record.
                u32 addr = 1;
                EXPECT_EQ(aperture_map(dev, handle, 37, &addr), r.result) << r.why;
                EXPECT_EQ(addr, 0u) << r.why;
                r.set(false);
            }
            dev->__info.has_llc = llc;
            obj->cache_level = level;
            // Each refused map must also leave no record behind in the list of fenced maps.
            EXPECT_EQ(vyra_aperture_lru_count(), 0u);
        });
    });
}

TEST_F(UserMapRequests, TableCodesReachTheirIoctlsAndFailuresAreLoggedUpTo64)
{
    with_programs([&](vyra_device* dev, program& a, program&) {
        a.exec([&] {
            EXPECT_TRUE(vyra_request_filter(21) && vyra_request_filter(48) && vyra_request_filter(95) &&
                        vyra_request_filter(100));
            // A code the filter turns down can still be served: code 23, refused here, is the
            // handle close that succeeds in the CPU map test.
            EXPECT_FALSE(vyra_request_filter(23) || vyra_request_filter(44) || vyra_request_filter(49));

            EXPECT_EQ(umap_request(&dev->drm, 21, nullptr, 0), -EFAULT) << "an argument and no record";
            gem_test::gt_running(dev);
            EXPECT_EQ(umap_request(&dev->drm, 38, nullptr, 0), 0) << "throttle takes no argument";

            // The counter is a running total that earlier failures may have moved, so the next
            // check compares with this value instead of with 1.
            u32 logged = vyra_request_failures_logged();
            // No object was created in this test, so handle 0x77 cannot exist and the request
            // fails with -ENOENT, the -2 in the logged line.
            auto* domain = umap_record<vyra_gem_set_domain_args>(machine(), {0x77, VYRA_DOMAIN_GTT, 0});
            EXPECT_EQ(umap_request(&dev->drm, 95, domain, sizeof(*domain)), -ENOENT);
            EXPECT_NE(board().find("vyra515: request 32 failed: -2\n"), std::string::npos)
                << "code 95 is served and logged as 32";
            EXPECT_EQ(vyra_request_failures_logged(), logged + 1);
            // 70 further failures pass the limit from any starting count, so the total must stand
            // at exactly 64 afterwards.
            for (u32 i = 0; i < 70; i++)
                (void)umap_request(&dev->drm, 95, domain, sizeof(*domain));
            EXPECT_EQ(vyra_request_failures_logged(), 64u);
        });
    });
}

// A program writes a linear picture through its aperture map of an X-tiled
// object: the fence detiles it, so the object's own pages hold it in X tiles
// (512 bytes by 8 rows each, bit 6 swizzled as the tiling request reports).
TEST_F(UserMapRequests, AnXTiledMapDetilesWhatTheProgramWrites)
{
    with_programs([&](vyra_device* dev, program& a, program&) {
        a.exec([&] {
            // 4096 * 8 = 32768 bytes, which makes eight tiles of 4096 bytes side by side.
            constexpr u32 stride = 4096, rows = 8, bytes = stride * rows;  // one row of tiles
            u32 handle = create(dev, bytes);
            auto* tiling = umap_record<umap_set_tiling_args>(machine(), {handle, VYRA_TILING_X, stride, 0});
            ASSERT_EQ(umap_request(&dev->drm, 34, tiling, sizeof(*tiling)), 0);
            const u32 swizzle = tiling->swizzle_mode;
            // The loop below can compute places only for these three modes; with any other it
            // would count right bytes as wrong.
            ASSERT_TRUE(swizzle == VYRA_BIT_6_SWIZZLE_NONE || swizzle == VYRA_BIT_6_SWIZZLE_9 ||
                        swizzle == VYRA_BIT_6_SWIZZLE_9_10)
                << swizzle;
            u32 addr = 0;
            ASSERT_EQ(aperture_map(dev, handle, 37, &addr), 0);

            // The low byte of o repeats every 256 bytes, so the 512-byte piece and the row are
            // mixed in. Offsets 0, 512 and 4096 give 0, 13 and 47, where o alone would give 0 for
            // all three, and a piece in the wrong tile or row is noticed.
            auto value = [](u32 o) { return static_cast<u8>(o ^ (o >> 9) * 13 ^ (o >> 12) * 71); };
            std::vector<u8> picture(bytes);
            for (u32 o = 0; o < bytes; o++)
                picture[o] = value(o);
            ASSERT_TRUE(machine().mem().write_bytes(addr, picture.data(), bytes));

            std::vector<u8> pages = pread(dev, handle, 0, bytes);
            u32 wrong = 0;
            for (u32 y = 0; y < rows; y++) {
                for (u32 x = 0; x < stride; x++) {
                    // Tile number, row within the tile, byte within the row. For x = 700 and y =
                    // 3: tile 1 starts at 4096, row 3 adds 1536 and the column adds 188, so the
                    // byte lies at 5820.
                    u32 at = (x / 512) * 4096 + y * 512 + x % 512;
                    // Bits 9 and 10 of the place are the two low bits of y. At 5820 both are 1, so
                    // the first mode flips bit 6 and gives 5884, while the second combines them to
                    // 0 and leaves 5820.
                    if (swizzle == VYRA_BIT_6_SWIZZLE_9)
                        at ^= ((at >> 9) & 1) << 6;
                    else if (swizzle == VYRA_BIT_6_SWIZZLE_9_10)
                        at ^= (((at >> 9) ^ (at >> 10)) & 1) << 6;
                    // Adds 1 for each misplaced byte, so a broken layout gives one failure with a
                    // count instead of up to 32768 messages.
                    wrong += pages[at] != value(y * stride + x);
                }
            }
            EXPECT_EQ(wrong, 0u) << "bytes away from their tiled place (swizzle " << swizzle << ")";
            EXPECT_NE(pages, picture) << "the pages hold tiles, not the linear picture";
        });
    });
}
