// The "DISPLAY" service as a host program calls it: the version, the mode
// list and mode sets after the takeover, the client codes passed to the
// dispatcher, and records that programs get wrong on purpose (short sizes,
// kernel pointers, ranges that wrap or run into unmapped memory), which
// are refused with -1 and change nothing.
#include "desktop_support.h"

#include "support/user_memory.h"

#include <drm/drm_connector.h>
#include <drm/drm_gem.h>
#include <vantu/errno.h>
#include <vantu/idr.h>
#include <vantu/slab.h>
#include <vyra515/zuv_client.h>
#include <vyra515/zuv_service.h>

#include <algorithm>

using namespace vmod;

namespace {

// A panel listing five modes within 3840x2160 and one beyond.
void svc_panel(drm_dev* dev, desk_display& d)
{
    d.add_pipes(dev, 1);
    // The 5120x2880 mode stands second, not last, so a list that leaves it out must skip it in the
    // middle and still go on to the four after it.
    d.add_output(dev, DRM_MODE_CONNECTOR_eDP,
                 desk_modes(dev, {{1920, 1080}, {5120, 2880}, {2560, 1440}, {1280, 720}, {1024, 768}, {800, 600}}));
}

// Memory of the kernel's that a program names: neither read nor written.
// It may hold a record the program could have meant.
struct svc_kernel_bytes {
    u8* p = static_cast<u8*>(kmalloc(64, ALLOC_KERNEL));
    // What p should hold; untouched() compares the two, so a stray write to the 64 bytes shows
    // unless it stores the value already there.
    u8 want[64];
    svc_kernel_bytes() { hold(nullptr, 0); }
    ~svc_kernel_bytes() { kfree(p); }
    // Fills the block with 0x5a, lays the record over its start and takes the snapshot last, so
    // the record counts as expected content. The length must not exceed 64; it is not checked
    // here. A later call replaces both the bytes and the snapshot.
    void hold(const void* rec, u32 len)
    {
        std::memset(p, 0x5a, 64);
        if (rec)
            std::memcpy(p, rec, len);
        std::memcpy(want, p, 64);
    }
    host_addr_t addr() const { return host_addr(p); }
    bool untouched() const { return std::memcmp(p, want, 64) == 0; }
};

}  // namespace

// Calls go through the handle that register_service() stores, so a test registers first and calls
// afterwards. The tests register inside the run, once the simulated machine is up.
class DisplayService : public DesktopTest {
protected:
    // The running program's call of the service.
    s32 call(u32 code, host_addr_t in, u32 inp_size, host_addr_t out, u32 out_size)
    {
        return machine().call_service(handle, code, in, inp_size, out, out_size);
    }
    // Turns a test pointer into the address form that the service's records and arguments use.
    // Nothing is copied, so the service's writes show up through the same pointer.
    template <typename T>
    static host_addr_t at(T* p)
    {
        return host_addr(p);
    }

    void register_service() { handle = RegService("DISPLAY", zuv_display_service_entry); }

    u32 handle = 0;
};

TEST_F(DisplayService, VersionAndTheCodesItRefuses)
{
    run_desktop(svc_panel, [&](drm_dev*, desk_display&) {
        ASSERT_EQ(takeover_result, 0) << board();
        register_service();
        // Eight bytes are really there, so the case with eight bytes of room is refused for its
        // size and not for running out of memory.
        auto* word = reinterpret_cast<u32*>(user_buffer(machine(), 8));
        svc_kernel_bytes kernel;
        // A good output word is exactly four bytes. In the wrapping case 0xfffffffe + 4 passes the
        // top of the 32-bit range and comes out as 2, so a check of the end address alone would
        // let it through.
        const struct {
            const char* what;
            u32 code;
            host_addr_t out;
            u32 out_size;
            s32 result;
        } cases[] = {
            {"the version", 0, at(word), 4, 0},
            {"eight bytes of room", 0, at(word), 8, -1},
            {"no output", 0, 0, 4, -1},
            {"a kernel address", 0, kernel.addr(), 4, -1},
            {"a range that wraps", 0, 0xfffffffeu, 4, -1},
            {"an unknown code", 3, at(word), 4, -1},
        };
        for (const auto& c : cases) {
            // Cleared before each call, so the version left by the first case cannot pass for an
            // answer, and a refused call must leave the zero in place.
            word[0] = 0;
            EXPECT_EQ(call(c.code, 0, 0, c.out, c.out_size), c.result) << c.what;
            EXPECT_EQ(word[0], c.result == 0 ? zuv_service_version : 0u) << c.what;
        }
        EXPECT_TRUE(kernel.untouched());

        // A client code goes to the client dispatcher.
        auto* version = reinterpret_cast<zuv_driver_version_record*>(user_buffer(machine(), 28));
        // The record is passed as the input and no output is given: the dispatcher writes its
        // answer back into the input record, where the name is then read.
        EXPECT_EQ(call(63, at(version), 28, 0, 0), 0);
        EXPECT_STREQ(version->name, "vyra");
    });
}

TEST_F(DisplayService, TheModeListFitsTheCallersArray)
{
    run_desktop(svc_panel, [&](drm_dev*, desk_display&) {
        ASSERT_EQ(takeover_result, 0) << board();
        register_service();
        auto* count = reinterpret_cast<u32*>(user_buffer(machine(), 4));
        // Six entries of room, followed by a page that is not mapped.
        auto* array = reinterpret_cast<zuv_display_mode_record*>(user_buffer(machine(), 4096) + 4096 - 6 * 16);
        // The expected entries in the panel's own order with 5120x2880 left out. They are compared
        // as whole 16-byte records, so the depth and the refresh must match too.
        const zuv_display_mode_record listed[] = {
            {1920, 1080, 32, 60}, {2560, 1440, 32, 60}, {1280, 720, 32, 60}, {1024, 768, 32, 60}, {800, 600, 32, 60},
        };
        svc_kernel_bytes kernel;
        // The count word carries the capacity in and the answer out. With an array, the limit is
        // the smaller of the capacity and inp_size / 16: capacity 10 with 48 bytes gives 3, and 15
        // bytes gives 0. A refused call leaves the capacity of 2 in the word. In the last case the
        // first entry would still fit in mapped memory, yet it must not be written either.
        const struct {
            const char* what;
            host_addr_t in;
            u32 inp_size;
            u32 capacity;
            s32 result;
            u32 count;   // the output word afterwards
            u32 filled;  // entries written
        } cases[] = {
            {"no array: a count of the modes within 3840x2160", 0, 0, 7, 0, 5, 0},
            {"capacity 0: a count", at(array), 96, 0, 0, 5, 0},
            {"capacity 2", at(array), 96, 2, 0, 2, 2},
            {"room for more than there are", at(array), 96, 6, 0, 5, 5},
            {"a capacity beyond the array: cut to its 3 entries", at(array), 48, 10, 0, 3, 3},
            {"an array shorter than one entry: none written, none counted", at(array), 15, 4, 0, 0, 0},
            {"a capacity of all ones: cut to the array", at(array), 96, 0xffffffffu, 0, 5, 5},
            {"an array in kernel memory", kernel.addr(), 64, 2, -1, 2, 0},
            {"an array that wraps", 0xfffffff0u, 32, 2, -1, 2, 0},
            {"an array running into unmapped memory", at(array) + 5 * 16, 32, 2, -1, 2, 0},
        };
        for (const auto& c : cases) {
            std::memset(array, 0xee, 6 * 16);
            *count = c.capacity;
            EXPECT_EQ(call(1, c.in, c.inp_size, at(count), 4), c.result) << c.what;
            EXPECT_EQ(*count, c.count) << c.what;
            for (u32 i = 0; i < 6; i++) {
                // One byte is enough to tell: an entry starts with its width, and none of the
                // listed widths has 0xee as its low byte (1920 is 0x780, 800 is 0x320).
                const u8* raw = reinterpret_cast<const u8*>(&array[i]);
                if (i < c.filled)
                    EXPECT_EQ(std::memcmp(&array[i], &listed[i], 16), 0) << c.what << ": entry " << i;
                else
                    EXPECT_EQ(raw[0], 0xee) << c.what << ": entry " << i << " was written";
            }
        }
        EXPECT_TRUE(kernel.untouched());

        *count = 2;
        // The array is good in these three calls, so the refusal can come from the output word
        // alone.
        EXPECT_EQ(call(1, at(array), 96, 0, 4), -1) << "no output word";
        EXPECT_EQ(call(1, at(array), 96, at(count), 2), -1) << "a short output word";
        EXPECT_EQ(call(1, at(array), 96, kernel.addr(), 4), -1) << "an output word in kernel memory";
        EXPECT_TRUE(kernel.untouched());
    });
}

// Whatever capacity and input size a program hands in with its array, the
// answer never exceeds the capacity, and no entry lands past the room its
// input size gives (or past the capacity).
TEST_F(DisplayService, TheModeCountNeverExceedsTheCapacityOfAGivenArray)
{
    run_desktop(svc_panel, [&](drm_dev*, desk_display&) {
        ASSERT_EQ(takeover_result, 0) << board();
        register_service();
        auto* count = reinterpret_cast<u32*>(user_buffer(machine(), 4));
        // More slots than the five modes that can be listed, so entries written past the permitted
        // room still land in the array and are seen.
        constexpr u32 slots = 8;
        auto* array = reinterpret_cast<zuv_display_mode_record*>(user_buffer(machine(), slots * 16));
        // Capacity 0 is left out because it asks for the number of modes, and that answer of 5 is
        // rightly above the capacity.
        const u32 capacities[] = {1, 2, 4, 5, 6, 7, 0x7fffffff, 0xffffffff};
        // The sizes sit on and around multiples of 16, where rounding could give one entry too
        // many. The last two claim far more memory than the array has.
        const u32 input_sizes[] = {0, 1, 15, 16, 17, 31, 32, 64, 79, 80, 96, 128, 0x80000000u, 0xffffffffu};
        for (u32 capacity : capacities) {
            for (u32 inp_size : input_sizes) {
                std::memset(array, 0xee, slots * 16);
                *count = capacity;
                s32 result = call(1, at(array), inp_size, at(count), 4);
                // The entries that may be written: capacity 5 with 79 bytes gives 79 / 16 = 4, so
                // the bytes from 64 on must still be 0xee. The cut to the slots keeps the scan
                // below inside the array.
                u32 room = std::min(std::min(capacity, inp_size / 16), slots);
                // Either outcome is accepted, since a huge input size may be refused or cut. What
                // matters is that a refusal leaves both the count and the array as they were.
                if (result != 0) {
                    EXPECT_EQ(*count, capacity) << capacity << "/" << inp_size << ": refused, nothing answered";
                    room = 0;
                } else {
                    EXPECT_LE(*count, capacity) << capacity << "/" << inp_size;
                    EXPECT_LE(*count, inp_size / 16) << capacity << "/" << inp_size;
                }
                const u8* raw = reinterpret_cast<const u8*>(array);
                for (u32 i = room * 16; i < slots * 16; i++)
                    ASSERT_EQ(raw[i], 0xee) << capacity << "/" << inp_size << ": byte " << i << " written";
            }
        }
    });
}

TEST_F(DisplayService, ModeSetsAndRecordsThatChangeNothing)
{
    run_desktop(svc_panel, [&](drm_dev*, desk_display& d) {
        ASSERT_EQ(takeover_result, 0) << board();
        register_service();
        auto* mode = reinterpret_cast<zuv_display_mode_record*>(user_buffer(machine(), 16));
        svc_kernel_bytes kernel;
        // A listed mode that differs from the 1280x720 set by the first case. If the service took
        // this record from kernel memory, the desktop would change size and the shown text would
        // give it away.
        const zuv_display_mode_record default_size = {1920, 1080, 32, 0};
        kernel.hold(&default_size, sizeof default_size);
        // The cases build on each other: the first sets 1280x720, the refused ones must leave it,
        // and the last goes back to 1920x1080, which shows that mode sets still work after the
        // refusals.
        const struct {
            const char* what;
            zuv_display_mode_record rec;
            host_addr_t in;  // 0: the program's record
            u32 inp_size;
            s32 result;
            const char* shown;
            bool checked;  // an update was tried
        } cases[] = {
            {"a listed mode", {1280, 720, 0, 0}, 0, 16, 0, "1280x720 fb 1280x720 at 1280x720", true},
            {"the mode now set, any refresh", {1280, 720, 32, 0}, 0, 16, 0, "1280x720 fb 1280x720 at 1280x720", false},
            {"the mode now set at its refresh", {1280, 720, 0, 60}, 0, 16, 0, "1280x720 fb 1280x720 at 1280x720",
             false},
            {"a mode not listed", {640, 480, 32, 0}, 0, 16, -1, "1280x720 fb 1280x720 at 1280x720", false},
            {"a record of 12 bytes", {1920, 1080, 32, 0}, 0, 12, -1, "1280x720 fb 1280x720 at 1280x720", false},
            {"no record", {1920, 1080, 32, 0}, 1, 16, -1, "1280x720 fb 1280x720 at 1280x720", false},
            {"a record in kernel memory", {}, kernel.addr(), 16, -1, "1280x720 fb 1280x720 at 1280x720", false},
            {"a record that wraps", {}, 0xfffffff8u, 16, -1, "1280x720 fb 1280x720 at 1280x720", false},
            {"the default size", {1920, 1080, 32, 60}, 0, 16, 0, "1920x1080 fb 1920x1080 at 1920x1080", true},
        };
        for (const auto& c : cases) {
            *mode = c.rec;
            // 0 stands for the program's own record and 1 for a null address; other values are
            // passed on as they are.
            host_addr_t in = c.in == 0 ? at(mode) : c.in == 1 ? 0 : c.in;
            // The counter tells a mode set that was skipped from one that was tried and ended at
            // the same size, which the shown text cannot do.
            int checks = desk_checks;
            EXPECT_EQ(call(2, in, c.inp_size, 0, 0), c.result) << c.what;
            EXPECT_EQ(desk_primary(&d.crtcs[0]), c.shown) << c.what;
            EXPECT_EQ(desk_checks != checks, c.checked) << c.what;
        }
        EXPECT_TRUE(kernel.untouched());
    });
}

TEST_F(DisplayService, DesktopInfoNamesTheFramebufferForOtherPrograms)
{
    run_desktop(svc_panel, [&](drm_dev* dev, desk_display& d) {
        ASSERT_EQ(takeover_result, 0) << board();
        register_service();
        auto* info = reinterpret_cast<zuv_desktop_info_record*>(user_buffer(machine(), 28));
        // The fill makes the two zero fields meaningful: they read as 0 afterwards only if the
        // call wrote them.
        std::memset(info, 0xee, 28);
        ASSERT_EQ(call(44, at(info), 28, 0, 0), 0);
        EXPECT_NE(info->name, 0u);
        EXPECT_EQ(info->width, 1920u);
        EXPECT_EQ(info->height, 1080u);
        // 1920 pixels of 4 bytes each.
        EXPECT_EQ(info->pitch, 7680u);
        EXPECT_EQ(info->zero16, 0u);
        EXPECT_EQ(info->crtc_id, d.crtcs[0].base.id);
        EXPECT_EQ(info->zero24, 0u);
        u32 name = info->name;
        ASSERT_EQ(call(44, at(info), 28, 0, 0), 0);
        EXPECT_EQ(info->name, name) << "named once";

        // Another program opens it by that name.
        auto* open = reinterpret_cast<drm_gem_open_args*>(user_buffer(machine(), 16));
        *open = {name, 0, 0};
        ASSERT_EQ(call(25, at(open), 16, 0, 0), 0);
        // The open call fills in the size of the whole framebuffer, 7680 x 1080 = 8294400 bytes.
        EXPECT_EQ(open->size, u64{7680} * 1080);
        // The name leads to the desktop's own buffer object, not to a copy of it.
        EXPECT_EQ(idr_lookup(&dev->object_name_idr, name), kd.fb->gem);
        EXPECT_EQ(call(60, 0, 0, 0, 0), 0) << "the program's client goes";
    });
}

TEST_F(DisplayService, BeforeTheTakeoverEverythingIsRefused)
{
    run_core([&] {
        register_service();
        auto* word = reinterpret_cast<u32*>(user_buffer(machine(), 64));
        // Covers the service's own codes and client codes alike. The four-byte output word is one
        // that code 0 accepts after the takeover, so here the missing desktop is what refuses it.
        for (u32 code : {0u, 1u, 2u, 44u, 63u, 64u})
            EXPECT_EQ(call(code, at(word), 64, at(word), 4), -1) << code;
        // The functions behind the service are called directly as well, so they must refuse by
        // themselves without relying on the service's check.
        EXPECT_EQ(kd_mode_test(0, 0, 0), -ENODEV);
        EXPECT_EQ(kd_scale_hook(150), -1);
        zuv_desktop_info_record rec = {};
        EXPECT_EQ(kd_desktop_info(&rec), -ENODEV);
    });
}
