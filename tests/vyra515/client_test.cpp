// DRM clients of host programs: the client request codes as two simulated
// programs send them, the driver ioctl window, the release of clients whose
// process has gone, and records that programs get wrong on purpose.
#include "drm-core/drm_core_support.h"

#include "support/host_program.h"
#include "support/host_threads.h"
#include "support/user_memory.h"

#include "host/display.h"

#include <drm/drm_dumb_buffers.h>
#include <drm/drm_gem.h>
#include <vantu/slab.h>
#include <vyra515/zuv_client.h>

#include <cstring>

using namespace vmod;

namespace {

s32 request_at(drm_dev* dev, u32 code, host_addr_t input, u32 inp_size)
{
    zuv_service_request req = {0, code, input, inp_size, 0, 0};
    return zuv_drm_client_request(dev, &req);
}

s32 request(drm_dev* dev, u32 code, const void* input, u32 inp_size)
{
    return request_at(dev, code, input ? host_addr(input) : 0, inp_size);
}

}  // namespace

class DrmClients : public DrmCoreTest {
protected:
    // Runs body with a device of the driver and two programs; their clients
    // are given up at the end.
    void with_programs(std::function<void(drm_dev*, program&, program&)> body)
    {
        run_core([&] {
            drm_dev* dev = new_device();
            ASSERT_NE(dev, nullptr);
            program a(machine(), "prog-a"), b(machine(), "prog-b");
            body(dev, a, b);
            for (program* p : {&a, &b}) {
                if (p->ended())
                    continue;
                p->exec([&] { (void)request(dev, 60, nullptr, 0); });
                p->end();
            }
            release_gpu_resources();
        });
    }
};

TEST_F(DrmClients, CodesServedWithoutAClient)
{
    with_programs([&](drm_dev* dev, program& a, program&) {
        a.exec([&] {
            auto* version = user_record<zuv_driver_version_record>(machine());
            ASSERT_EQ(request(dev, 63, version, sizeof(*version)), 0);
            EXPECT_EQ(version->major, 1u);
            EXPECT_EQ(version->minor, 6u);
            EXPECT_EQ(version->patchlevel, 0u);
            EXPECT_STREQ(version->name, "vyra");
            EXPECT_EQ(request(dev, 63, nullptr, 28), -EINVAL);
            EXPECT_EQ(request(dev, 63, version, 27), -EINVAL);

            auto* pci = user_record<zuv_pci_info_record>(machine());
            std::memset(pci, 0xee, sizeof(*pci));
            ASSERT_EQ(request(dev, 20, pci, sizeof(*pci)), 0);
            const u8* raw = reinterpret_cast<const u8*>(pci);
            EXPECT_EQ(raw[0] | raw[1], 0);
            EXPECT_EQ(raw[2], 0) << "bus";
            EXPECT_EQ(raw[3], 2) << "device";
            EXPECT_EQ(raw[4], 0) << "function";
            EXPECT_EQ(pci->vendor, 0x8086);
            EXPECT_EQ(pci->device_id, gpu()->device);
            EXPECT_EQ(pci->subsystem_vendor, gpu()->subsystem_vendor);
            EXPECT_EQ(pci->class_code, 0x030000u);
            EXPECT_EQ(pci->revision, gpu()->revision);
            EXPECT_EQ(raw[23], 0);

            EXPECT_EQ(request(dev, 60, nullptr, 0), -ENOENT) << "no client yet";
            EXPECT_EQ(request(dev, 59, nullptr, 0), 0);
            EXPECT_EQ(request(dev, 44, user_record<zuv_desktop_info_record>(machine()), 28), -ENODEV)
                << "no desktop before the takeover";
        });
    });
}

TEST_F(DrmClients, HandlesArePerProcessAndNamesCrossThem)
{
    with_programs([&](drm_dev* dev, program& a, program& b) {
        zuv_bo_create_record* rec_a = nullptr;
        a.exec([&] {
            rec_a = user_record<zuv_bo_create_record>(machine(), {1, 0});
            ASSERT_EQ(request(dev, 22, rec_a, sizeof(*rec_a)), 0);
            EXPECT_EQ(rec_a->handle, 1u);
            EXPECT_EQ(rec_a->size, 4096u);
        });
        // Two threads of one process share its client.
        a.exec_in_second_thread([&] {
            auto* rec = user_record<zuv_bo_create_record>(machine(), {4097, 0});
            ASSERT_EQ(request(dev, 22, rec, sizeof(*rec)), 0);
            EXPECT_EQ(rec->handle, 2u);
            EXPECT_EQ(rec->size, 8192u);
        });
        b.exec([&] {
            auto* rec = user_record<zuv_bo_create_record>(machine(), {1, 0});
            ASSERT_EQ(request(dev, 22, rec, sizeof(*rec)), 0);
            EXPECT_EQ(rec->handle, 1u);
        });

        u32 name = 0;
        a.exec([&] {
            auto* flink = user_record<drm_gem_flink_args>(machine(), {2, 0});
            ASSERT_EQ(request(dev, 24, flink, sizeof(*flink)), 0);
            name = flink->name;
            EXPECT_NE(name, 0u);
        });
        b.exec([&] {
            auto* open = user_record<drm_gem_open_args>(machine(), {name, 0, 0});
            ASSERT_EQ(request(dev, 25, open, sizeof(*open)), 0);
            EXPECT_EQ(open->handle, 2u);
            EXPECT_EQ(open->size, 8192u);
        });
        a.exec([&] {
            auto* close = user_record<drm_gem_close_args>(machine(), {2, 0});
            EXPECT_EQ(request(dev, 23, close, sizeof(*close)), 0);
            EXPECT_EQ(request(dev, 23, close, sizeof(*close)), -EINVAL);
        });
        b.exec([&] {
            // B's handle keeps the object and its name.
            auto* open = user_record<drm_gem_open_args>(machine(), {name, 0, 0});
            EXPECT_EQ(request(dev, 25, open, sizeof(*open)), 0);
            EXPECT_EQ(open->handle, 3u) << "every open makes a new handle";
            auto* map = user_record<drm_dumb_map_args>(machine(), {2, 0, 0});
            ASSERT_EQ(request(dev, 179, map, sizeof(*map)), 0);
            EXPECT_EQ(map->offset % 4096, 0u);
            EXPECT_GE(map->offset, 0x10000000u);
            for (u32 handle : {2u, 3u}) {
                auto* destroy = user_record<drm_dumb_destroy_args>(machine(), {handle});
                EXPECT_EQ(request(dev, 180, destroy, sizeof(*destroy)), 0);
            }
            EXPECT_EQ(request(dev, 179, map, sizeof(*map)), -ENOENT);
        });
    });
}

TEST_F(DrmClients, TheDriverWindowCopiesByTheCommandSize)
{
    with_programs([&](drm_dev* dev, program& a, program&) {
        a.exec([&] {
            // VBLANK_SWAP (row 15, a no-op): 12 bytes in and out, back as
            // they came.
            u8* both = user_buffer(machine(), 12);
            for (u32 i = 0; i < 12; i++)
                both[i] = static_cast<u8>(i + 1);
            ASSERT_EQ(request(dev, 79, both, 12), 0);
            for (u32 i = 0; i < 12; i++)
                EXPECT_EQ(both[i], i + 1);

            // GET_VBLANK_PIPE (row 14): 4 bytes out only, from a zeroed
            // kernel copy; the byte after them stays.
            u8* out = user_buffer(machine(), 8);
            std::memset(out, 0xff, 8);
            ASSERT_EQ(request(dev, 78, out, 8), 0);
            EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0);
            EXPECT_EQ(out[4], 0xff);

            const struct {
                u32 code;
                u32 inp_size;
                s32 result;
                const char* why;
            } refused[] = {
                {103, 44, -EACCES, "master only: host clients are never master"},
                {64, 68, -EACCES, "privileged master only"},
                {80, 8, -EINVAL, "an empty row"},
                {82, 8, -EINVAL, "an empty row"},
                {84, 40, -EINVAL, "the old execbuffer is refused"},
                {85, 24, -ENODEV, "pinning has no device to serve it"},
                {124, 8, -EINVAL, "shorter than the command's argument"},
                {125, 8, -EINVAL, "beyond the table"},
                {159, 8, -EINVAL, "beyond the table"},
                {79, 11, -EINVAL, "shorter than the command's argument"},
            };
            for (const auto& r : refused) {
                u8* arg = user_buffer(machine(), r.inp_size);
                EXPECT_EQ(request(dev, r.code, arg, r.inp_size), r.result) << r.code << ": " << r.why;
            }
            EXPECT_EQ(request(dev, 79, nullptr, 12), -EINVAL);
        });
    });
}

TEST_F(DrmClients, AProcessThatExitsIsReleasedAtTheNextRequest)
{
    with_programs([&](drm_dev* dev, program& a, program& b) {
        u32 name = 0;
        a.exec([&] {
            auto* rec = user_record<zuv_bo_create_record>(machine(), {3 * 4096, 0});
            ASSERT_EQ(request(dev, 22, rec, sizeof(*rec)), 0);
            auto* flink = user_record<drm_gem_flink_args>(machine(), {rec->handle, 0});
            ASSERT_EQ(request(dev, 24, flink, sizeof(*flink)), 0);
            name = flink->name;
        });
        b.exec([&] {
            auto* open = user_record<drm_gem_open_args>(machine(), {name, 0, 0});
            ASSERT_EQ(request(dev, 25, open, sizeof(*open)), 0);
            auto* close = user_record<drm_gem_close_args>(machine(), {open->handle, 0});
            ASSERT_EQ(request(dev, 23, close, sizeof(*close)), 0);
        });
        u32 tid = a.tid;
        a.end();
        std::string released = "zuv: drm client of thread " + std::to_string(tid) + " released";
        EXPECT_FALSE(board_has(released));
        b.exec([&] {
            // The request releases A's client first: its file, its handle,
            // the object and the name go.
            auto* open = user_record<drm_gem_open_args>(machine(), {name, 0, 0});
            EXPECT_EQ(request(dev, 25, open, sizeof(*open)), -ENOENT);
        });
        EXPECT_TRUE(board_has(released)) << board();
        EXPECT_EQ(idr_lookup(&dev->object_name_idr, name), nullptr);
    });
}

// The client belongs to the process: the thread that made it may exit
// while another thread of the process goes on with its handles.
TEST_F(DrmClients, AClientOutlivesTheThreadThatMadeIt)
{
    with_programs([&](drm_dev* dev, program& a, program& b) {
        program a2(a, "prog-a2");
        a.exec([&] {
            auto* rec = user_record<zuv_bo_create_record>(machine(), {4096, 0});
            ASSERT_EQ(request(dev, 22, rec, sizeof(*rec)), 0);
            EXPECT_EQ(rec->handle, 1u);
        });
        a2.exec([&] {
            auto* rec = user_record<zuv_bo_create_record>(machine(), {4096, 0});
            ASSERT_EQ(request(dev, 22, rec, sizeof(*rec)), 0);
            EXPECT_EQ(rec->handle, 2u) << "one client for both threads";
        });
        const u32 creator = a.tid;
        a.end();
        b.exec([&] {
            auto* rec = user_record<zuv_bo_create_record>(machine(), {4096, 0});
            ASSERT_EQ(request(dev, 22, rec, sizeof(*rec)), 0);
        });
        EXPECT_FALSE(board_has("zuv: drm client of thread " + std::to_string(creator) + " released")) << board();
        a2.exec([&] {
            auto* close = user_record<drm_gem_close_args>(machine(), {1, 0});
            EXPECT_EQ(request(dev, 23, close, sizeof(*close)), 0) << "the creator's handle is still there";
            (void)request(dev, 60, nullptr, 0);
        });
        a2.end();
    });
}

// A new process may get the page directory, and so the address-space key,
// of one that has gone. Its code 60 must not take the gone process's client
// for its own (and give that client's ranges back in its own address
// space): it has no client yet, and the gone one is released at the next
// request like any other.
TEST_F(DrmClients, ReleaseFromANewProcessOnAReusedKeyLeavesTheGoneClientAlone)
{
    with_programs([&](drm_dev* dev, program& a, program& b) {
        u32 key = 0;
        a.exec([&] {
            key = machine().current_thread()->proc->cr3;
            auto* rec = user_record<zuv_bo_create_record>(machine(), {4096, 0});
            ASSERT_EQ(request(dev, 22, rec, sizeof(*rec)), 0);
        });
        const std::string released = "zuv: drm client of thread " + std::to_string(a.tid) + " released";
        a.end();

        program c(machine(), "prog-c");
        c.exec([&] {
            sim::process& proc = *machine().current_thread()->proc;
            const u32 own = proc.cr3;
            proc.cr3 = key;
            EXPECT_EQ(request(dev, 60, nullptr, 0), -ENOENT) << "the caller has no client";
            proc.cr3 = own;
        });
        c.end();
        EXPECT_FALSE(board_has(released));
        b.exec([&] {
            auto* rec = user_record<zuv_bo_create_record>(machine(), {4096, 0});
            ASSERT_EQ(request(dev, 22, rec, sizeof(*rec)), 0);
        });
        EXPECT_TRUE(board_has(released)) << board();
    });
}

namespace {

// What the driver's hooks saw.
struct hook_seen {
    u32 code = 0;
    void* input = nullptr;
    drm_file_priv* file = nullptr;
    int calls = 0;
    drm_dev* dev59 = nullptr;
};
hook_seen client_hooks_seen;

bool client_test_filter(u32 code) { return code == 21 || code == 22 || code == 30; }

s32 client_test_handler(drm_dev*, drm_file_priv* file, u32 code, void* input)
{
    client_hooks_seen = {code, input, file, client_hooks_seen.calls + 1, client_hooks_seen.dev59};
    if (code == 22)
        return zuv_request_not_handled;
    return code == 21 ? 7 : 5;
}

}  // namespace

// The driver's filter claims codes for its handler, which serves them on
// the caller's client, a claimed code even without an input record; -515
// hands a code back to the dispatcher; code 59 runs its own hook.
TEST_F(DrmClients, TheDriversHooksServeWhatTheyClaim)
{
    with_programs([&](drm_dev* dev, program& a, program&) {
        client_hooks_seen = {};
        a.exec([&] {
            auto* rec = user_record<zuv_bo_create_record>(machine(), {4096, 0});
            EXPECT_EQ(request(dev, 30, rec, sizeof(*rec)), -EINVAL) << "unclaimed: no core service";
            EXPECT_EQ(request(dev, 21, nullptr, 0), -EINVAL) << "unclaimed and no input";

            zuv_request_filter_hook = client_test_filter;
            zuv_request_handler_hook = client_test_handler;
            EXPECT_EQ(request(dev, 21, nullptr, 0), 7) << "claimed: the handler runs without input";
            EXPECT_EQ(client_hooks_seen.code, 21u);
            EXPECT_EQ(client_hooks_seen.input, nullptr);
            drm_file_priv* file = client_hooks_seen.file;
            EXPECT_NE(file, nullptr);

            EXPECT_EQ(request(dev, 30, rec, sizeof(*rec)), 5);
            EXPECT_EQ(client_hooks_seen.input, static_cast<void*>(rec));
            EXPECT_EQ(client_hooks_seen.file, file) << "the same client";

            EXPECT_EQ(request(dev, 22, rec, sizeof(*rec)), 0) << "-515: the dispatcher serves it";
            EXPECT_EQ(client_hooks_seen.code, 22u);
            EXPECT_EQ(rec->handle, 1u);
            EXPECT_EQ(rec->size, 4096u);
            EXPECT_EQ(request(dev, 26, rec, sizeof(*rec)), -EINVAL) << "neither claimed nor the core's";
            EXPECT_EQ(client_hooks_seen.calls, 3);

            EXPECT_EQ(request(dev, 59, nullptr, 0), 0) << "no hook installed";
            zuv_code59_hook = [](drm_dev* d) { client_hooks_seen.dev59 = d; };
            EXPECT_EQ(request(dev, 59, nullptr, 0), 0);
            EXPECT_EQ(client_hooks_seen.dev59, dev);

            zuv_request_filter_hook = nullptr;
            zuv_request_handler_hook = nullptr;
            zuv_code59_hook = nullptr;
        });
    });
}

TEST_F(DrmClients, HostileRecordsGetErrorsAndKernelMemoryStaysAsItWas)
{
    with_programs([&](drm_dev* dev, program& a, program&) {
        a.exec([&] {
            // Make the client first, so that refusals below are the records'.
            auto* rec = user_record<zuv_bo_create_record>(machine(), {1, 0});
            ASSERT_EQ(request(dev, 22, rec, sizeof(*rec)), 0);

            auto* kernel = static_cast<u8*>(kmalloc(64, ALLOC_KERNEL));
            std::memset(kernel, 0x5a, 64);
            host_addr_t k = host_addr(kernel);
            const struct {
                u32 code;
                host_addr_t input;
                u32 inp_size;
                s32 result;
            } cases[] = {
                {63, k, 28, -EFAULT},           {20, k, 24, -EFAULT},
                {22, k, 12, -EFAULT},           {24, k, 8, -EFAULT},
                {25, k, 16, -EFAULT},           {79, k, 12, -EFAULT},
                {178, k, 32, -EFAULT},          {46, k, 32, -EFAULT},
                {62, k, 8, -EFAULT},            {25, 0xfffffff0u, 16, -EFAULT},
                {63, 0xfffffff0u, 28, -EFAULT}, {178, 0xffffffe8u, 32, -EFAULT},
            };
            for (const auto& c : cases)
                EXPECT_EQ(request_at(dev, c.code, c.input, c.inp_size), c.result) << c.code << " at " << c.input;
            for (u32 i = 0; i < 64; i++)
                ASSERT_EQ(kernel[i], 0x5a) << "byte " << i;
            kfree(kernel);

            u8* user = user_buffer(machine(), 64);
            const struct {
                u32 code;
                u32 inp_size;
            } short_records[] = {{20, 23}, {22, 11}, {23, 7}, {24, 7}, {25, 15}, {33, 31},
                                 {46, 31}, {61, 23}, {62, 7}, {178, 31}, {179, 15}, {180, 3}};
            for (const auto& s : short_records)
                EXPECT_EQ(request(dev, s.code, user, s.inp_size), -EINVAL) << s.code;

            // Page counts beyond 32 bits are refused, not cut down.
            for (u64 size : {u64{1} << 44, ~u64{0}}) {
                auto* huge = user_record<zuv_bo_create_record>(machine(), {size, 0});
                EXPECT_EQ(request(dev, 22, huge, sizeof(*huge)), -EINVAL) << size;
            }
            auto* unmap = user_record<u64>(machine(), u64{1} << 32);
            EXPECT_EQ(request(dev, 62, unmap, 8), -EINVAL);
            auto* map = user_record<zuv_bo_map_handle_record>(machine(), {1, 0, 4096, 4096, 0});
            EXPECT_EQ(request(dev, 33, map, 32), -EINVAL) << "a non-zero offset";
            map->offset = 0;
            map->handle = 9;
            EXPECT_EQ(request(dev, 33, map, 32), -ENOENT);
            EXPECT_EQ(request(dev, 21, user, 8), -EINVAL) << "no driver handler claims it";

            // A record the program may read but not write.
            u8 zeros[28] = {};
            u8* read_only = user_read_only_page(machine(), zeros, sizeof zeros);
            EXPECT_EQ(request(dev, 63, read_only, 28), -EFAULT);
        });
    });
}

TEST_F(DrmClients, TheWindowMaskShowsTheVisiblePartOfTheWindow)
{
    with_programs([&](drm_dev* dev, program& a, program&) {
        a.exec([&] {
            u32 screen_w = GetDisplay()->width;
            // Four rows, half of its sixteen columns off the right edge:
            // the host gives the whole rectangle, the screen clips the mask.
            sim::rect r = {static_cast<s32>(screen_w) - 8, 10, static_cast<s32>(screen_w) + 7, 13};
            machine().screen().create_window(*machine().current_thread(), r);

            constexpr u32 pitch = 16, rows = 6;
            u8* mask = user_buffer(machine(), pitch * rows);
            std::memset(mask, 0x77, pitch * rows);
            auto* rec = user_record<zuv_window_mask_record>(machine(), {0, 0, 0, 16, rows, pitch, host_addr(mask), 1});
            ASSERT_EQ(request(dev, 46, rec, sizeof(*rec)), 0);
            EXPECT_EQ(rec->width, 16u);
            EXPECT_EQ(rec->height, 4u);
            for (u32 y = 0; y < rows; y++)
                for (u32 x = 0; x < pitch; x++)
                    ASSERT_EQ(mask[y * pitch + x], y < 4 && x < 8 ? 0xff : 0) << x << "," << y;


            // Without the full flag and without a window change: nothing.
            std::memset(mask, 0x77, pitch * rows);
            *rec = {0, 0, 0, 16, rows, pitch, host_addr(mask), 0};
            EXPECT_EQ(request(dev, 46, rec, sizeof(*rec)), 0);
            EXPECT_EQ(mask[0], 0x77);
            EXPECT_EQ(rec->width, 16u);

            // A rectangle outside the window: nothing visible, all cleared.
            *rec = {0, 100, 0, 16, rows, pitch, host_addr(mask), 1};
            EXPECT_EQ(request(dev, 46, rec, sizeof(*rec)), 1);
            for (u32 i = 0; i < pitch * rows; i++)
                ASSERT_EQ(mask[i], 0) << i;

            // A mask whose extent runs past 4 GiB is refused before a byte
            // is written; one that runs into unmapped memory faults.
            std::memset(mask, 0x77, pitch * rows);
            *rec = {0, 0, 0, 16, rows, 0x40000000u, host_addr(mask), 1};
            EXPECT_EQ(request(dev, 46, rec, sizeof(*rec)), -EFAULT);
            EXPECT_EQ(mask[0], 0x77);
            u8* page = user_buffer(machine(), 4096);
            *rec = {0, 0, 0, 16, rows, pitch, host_addr(page + 4096 - 40), 1};
            EXPECT_EQ(request(dev, 46, rec, sizeof(*rec)), -EFAULT);
            *rec = {0, 0, 0, 16, rows, 8, host_addr(mask), 1};
            EXPECT_EQ(request(dev, 46, rec, sizeof(*rec)), -EINVAL) << "pitch below the width";

            // Rows of no bytes write nothing, however many there are, and
            // the request ends at once instead of walking four billion rows.
            std::memset(mask, 0x77, pitch * rows);
            *rec = {0, 0, 0, 0, 0xffffffffu, 0, host_addr(mask), 1};
            EXPECT_EQ(request(dev, 46, rec, sizeof(*rec)), 1);
            EXPECT_EQ(mask[0], 0x77);

            // A window wider than the screen: the bytes past the right edge
            // stay 0 (read unclipped they would be the next row's first
            // pixels, which are the window's own).
            machine().screen().create_window(*machine().current_thread(),
                                             {-4, 10, static_cast<s32>(screen_w) + 3, 13});
            std::memset(mask, 0x77, pitch * rows);
            *rec = {0, screen_w, 0, 16, 4, pitch, host_addr(mask), 1};
            ASSERT_EQ(request(dev, 46, rec, sizeof(*rec)), 0);
            EXPECT_EQ(rec->width, 8u);
            for (u32 y = 0; y < 4; y++)
                for (u32 x = 0; x < pitch; x++)
                    ASSERT_EQ(mask[y * pitch + x], x < 4 ? 0xff : 0) << x << "," << y;

            // Off the left and top edges: only the on-screen corner.
            machine().screen().create_window(*machine().current_thread(), {-4, -2, 11, 1});
            std::memset(mask, 0x77, pitch * rows);
            *rec = {0, 0, 0, 16, 4, pitch, host_addr(mask), 1};
            ASSERT_EQ(request(dev, 46, rec, sizeof(*rec)), 0);
            for (u32 y = 0; y < 4; y++)
                for (u32 x = 0; x < pitch; x++)
                    ASSERT_EQ(mask[y * pitch + x], y >= 2 && x >= 4 ? 0xff : 0) << x << "," << y;
        });
    });
}
