// Universal planes on the simulated Kaby Lake: a checked primary plane
// scans out the framebuffer pixel for pixel (linear and X-tiled), its
// surface register is written last, a scaler-positioned plane has no
// position, the check's refusals and a transparent plane; tiled surfaces
// through a display page table on ALDERLAKE_P; the port maps of the later
// platforms.
#include "check_support.h"
#include "pipe_support.h"
#include "running_pipe.h"

#include "gpu/display.h"
#include "gpu/gpu.h"
#include "host/memory.h"

#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"
#include "drivers/gpu/drm/vyra/vyra_pci_ids.h"

#include <drm/drm_blend.h>
#include <drm/drm_modes.h>
#include <vantu/delay.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace vmod;
using namespace display_test;

namespace {

// Looks the GPU up on the simulated machine at each call, for the tests that read registers, page
// table entries and captured images directly.
class UniversalPlane : public DisplayTest {
protected:
    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }
};

// Where the test's surface sits: GGTT address, and the RAM behind it 16 MiB
// below the top.
constexpr u32 uplane_ggtt = 0x01000000;
// The surface takes 1920 * 4 * 1080 = 8294400 bytes, which fits in the 16 MiB left above this
// point.
constexpr u64 uplane_ram_below_top = 0x01000000;

// Pixel (1, 2) is 0x020321: (7 + 26) in the low byte, 1 ^ 2 in the next, y in the third.
// Neighbours differ, so a shifted or badly tiled picture shows, and the top byte stays 0 as
// XRGB8888 has no alpha.
u32 uplane_pixel(u32 x, u32 y) { return ((x * 7 + y * 13) & 0xff) | ((x ^ y) & 0xff) << 8 | (y & 0xff) << 16; }

// Byte offset of pixel (x, y) of a 4-byte format in the surface.
u32 uplane_byte(u64 modifier, u32 pitch, u32 x, u32 y)
{
    // With a pitch of 7680, pixel (200, 9) is at 9 * 7680 + 800 = 69920 when linear. X-tiled it
    // falls in tile 1 * 15 + 1 = 16, row 1, byte 288, so at 16 * 4096 + 512 + 288 = 66336. The
    // tiled form needs a pitch that is a multiple of 512.
    if (modifier == MOD_LINEAR)
        return y * pitch + x * 4;
    // X tiles: 512 bytes by 8 rows, 4 KiB each, row after row.
    return (y / 8 * (pitch / 512) + x * 4 / 512) * 4096 + y % 8 * 512 + x * 4 % 512;
}

struct first_picture_case {
    const char* what;
    u64 modifier;
};

TEST_F(UniversalPlane, ACheckedPrimaryPlaneScansOutTheFramebufferPixelForPixel)
{
    // Both layouts fill the same 2025 pages, as 135 rows of 15 X tiles are also 2025 tiles of 4
    // KiB, so one surface size serves the two cases.
    const first_picture_case cases[] = {{"linear", MOD_LINEAR}, {"X-tiled", MOD_X_TILED}};
    for (const first_picture_case& c : cases) {
        run_with_crtcs([&](vyra_device* dev) {
            constexpr u32 w = 1920, h = 1080, pitch = w * 4;
            // The surface: its pages in RAM, the GGTT entries pointing at them.
            u32 pages = pitch * h / 4096;
            sim::memory& mem = machine().mem();
            const u64 uplane_ram = mem.ram_bytes() - uplane_ram_below_top;
            // An entry is 8 bytes: the page's RAM address with bit 0 set to mark it present. The
            // first one is number 0x01000000 / 4096 = 4096, at byte 32768 of the table, and points
            // at uplane_ram.
            for (u32 i = 0; i < pages; i++)
                gpu().gtt().write((uplane_ggtt / 4096 + i) * 8, 8, (uplane_ram + i * 4096ull) | 1);
            // The picture is built in host memory first, each pixel at the offset its layout
            // gives, and copied to the simulated RAM in one go.
            std::vector<u8> surface(static_cast<size_t>(pitch) * h);
            for (u32 y = 0; y < h; y++)
                for (u32 x = 0; x < w; x++) {
                    u32 v = uplane_pixel(x, y);
                    memcpy(&surface[uplane_byte(c.modifier, pitch, x, y)], &v, 4);
                }
            mem.write_ram(uplane_ram, surface.data(), surface.size());

            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            crtc_state* cs = crtc->current_state;
            // The mode has to be in the state before the pipe is started.
            cs->hw.adjusted_mode = running_pipe_mode();
            start_running_pipe(dev);
            // A failed ASSERT inside the helper returns from the helper only, so the failure is
            // looked up here before going on with a pipe that does not run.
            if (HasFatalFailure())
                return;
            cs->hw.enable = cs->hw.active = true;
            cs->pipe_src_w = w;
            cs->pipe_src_h = h;
            // The plane's share of the display buffer, blocks 0 to 512, is given by hand because
            // the test runs no watermark computation.
            cs->wm.skl.plane_ddb_y[PLANE_PRIMARY] = {0, 512};

            intel_plane* primary = to_intel_plane(crtc->base.primary);
            plane_state* ps = to_plane_state(primary->base.state);
            ps->hw.fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, w, h, c.modifier, pitch);
            ps->hw.crtc = &crtc->base;
            ps->hw.rotation = DRM_MODE_ROTATE_0;
            ps->hw.alpha = 0xffff;
            ps->hw.pixel_blend_mode = DRM_MODE_BLEND_PREMULTI;
            // The source is in 16.16 fixed point and the destination in whole pixels; equal sizes
            // mean no scaling, so scaler_id can stay -1, for none.
            ps->uapi.src = {0, 0, static_cast<int>(w << 16), static_cast<int>(h << 16)};
            ps->uapi.dst = {0, 0, static_cast<int>(w), static_cast<int>(h)};
            ps->scaler_id = -1;
            // A binding the test placed itself: only its GGTT offset is read.
            static vyra_vma binding;
            // The binding is static because the plane state keeps a pointer to it after this block
            // sets it up.
            binding.node.start = uplane_ggtt;
            ps->ggtt_vma = &binding;

            // The check has to come before the update: it derives the visibility, the control word
            // and the view that the update then programs. uplane_fill sets these by hand where a
            // test skips the check.
            ASSERT_EQ(primary->hook_check(cs, ps), 0) << c.what;
            ASSERT_TRUE(ps->uapi.visible);
            gpu().regs().record_trace(true, true);
            // Recording starts after the check, and accesses from this index on belong to the
            // update.
            size_t from = gpu().regs().trace().size();
            primary->hook_update(primary, cs, ps);

            // Control then surface close the plane's writes.
            std::vector<u32> order;
            // Keeps only the writes to the plane's own registers, 0x70180 up to 0x7027f. The
            // surface write arms the others, so anything written after it would miss the same
            // frame.
            for (size_t i = from; i < gpu().regs().trace().size(); i++) {
                const sim::gpu::reg_access& a = gpu().regs().trace()[i];
                if (a.write && a.offset >= 0x70180 && a.offset < 0x70280)
                    order.push_back(a.offset);
            }
            // Without two entries the index size() - 2 below would wrap around.
            ASSERT_GE(order.size(), 2u);
            EXPECT_EQ(order[order.size() - 2], 0x70180u) << c.what;
            EXPECT_EQ(order.back(), 0x7019cu) << c.what;
            EXPECT_EQ(gpu().regs().get(0x7019c), uplane_ggtt);
            EXPECT_EQ(gpu().regs().get(0x7018c), 0u) << "the plane at the pipe's top left";

            // The armed registers take effect at the next vertical blank.
            msleep(40);
            sim::image img = gpu().display()->capture(0);
            // The sizes are asserted before the loops, which read w by h pixels from the image.
            ASSERT_EQ(img.width, w);
            ASSERT_EQ(img.height, h);
            // Counts each pixel that differs but prints only the first four, as a wrong layout
            // could otherwise add up to two million messages.
            u32 wrong = 0;
            for (u32 y = 0; y < h; y++)
                for (u32 x = 0; x < w; x++)
                    if (img.at(x, y) != uplane_pixel(x, y) && wrong++ < 4)
                        ADD_FAILURE() << c.what << ": pixel " << x << "," << y << " is " << std::hex << img.at(x, y)
                                      << " not " << uplane_pixel(x, y);
            EXPECT_EQ(wrong, 0u) << c.what;

            // Disabling clears the control word and also writes the surface register, which is
            // what makes the cleared control take effect.
            primary->hook_disable(primary, cs);
            EXPECT_EQ(gpu().regs().get(0x70180), 0u);
            EXPECT_EQ(gpu().regs().get(0x7019c), 0u);
            ps->ggtt_vma = nullptr;  // never pinned: nothing to release
        });
    }
}

// What port D should map to on one platform. tc_port is -1 where the PHY is not a Type-C one.
struct port_map_case {
    u16 gpu;
    vmod::port port;
    vmod::phy phy;
    bool tc;
    bool combo;
    int tc_port;
};

class PortMaps : public DisplayTest {};

TEST_F(PortMaps, PortDRidesOnThePhyOfItsPlatform)
{
    // ALDERLAKE_P, ROCKETLAKE, JASPERLAKE records, read only.
    const port_map_case cases[] = {
        {0x46a6, PORT_D, PHY_F, true, false, 0},
        {0x4c8a, PORT_D, PHY_C, false, true, -1},
        {0x4e61, PORT_D, PHY_A, false, true, -1},
    };
    // The same port gives three different PHYs, so an answer that ignored the platform would fail
    // at least two of the cases.
    for (const port_map_case& c : cases) {
        run_display([&] {
            const device_info_record* info = nullptr;
            // The table ends at a row whose vendor is 0. Each row's driver_data holds the address
            // of its platform's record.
            for (const pci_id_row* row = vyra_pci_id_table; row->vendor; row++)
                if (row->device == c.gpu)
                    info = reinterpret_cast<const device_info_record*>(row->driver_data);
            ASSERT_NE(info, nullptr) << std::hex << c.gpu;
            device_setup s;
            s.info = info;
            vyra_device* dev = new_display_device(s);
            ASSERT_NE(dev, nullptr);
            EXPECT_EQ(intel_phy_of_port(dev, c.port), c.phy) << std::hex << c.gpu;
            // The next two questions are put to the expected PHY and not to the returned one, so a
            // wrong map above does not make them fail as well.
            EXPECT_EQ(intel_phy_is_tc(dev, c.phy), c.tc) << std::hex << c.gpu;
            EXPECT_EQ(intel_phy_uses_combo(dev, c.phy), c.combo) << std::hex << c.gpu;
            EXPECT_EQ(intel_tc_port_of_port(dev, c.port), c.tc_port) << std::hex << c.gpu;
            // The power domain takes no device: it follows from the port alone and is the same for
            // the three platforms.
            EXPECT_EQ(intel_port_lanes_power_domain(c.port), power_domain::PORT_DDI_D_LANES);
            release_display_device();
        });
    }
}

// A plane state filled as the check leaves it, for programming alone: the
// framebuffer scanned from its top left at the view's offset, bound at the
// GGTT address the scan-out stand-in names.
struct uplane_setup {
    // The offset is in bytes from the start of the view, dst holds the left, top, right and bottom
    // edges, and a scaler_id of -1 means no scaler.
    u64 modifier;
    u32 view_offset;
    drm_kms_rect dst;
    int scaler_id;
};

// At 4 MiB, so that the surface address expected in a case is this base plus what the offset
// contributes.
constexpr u32 uplane_binding_ggtt = 0x00400000;

// Stands in for the check, so hook_update can be tried with offsets and scalers chosen by the
// test. Each call takes a new framebuffer, which uplane_unfill must release before the next one.
void uplane_fill(vyra_device* dev, plane_state* ps, intel_crtc* crtc, const uplane_setup& u)
{
    constexpr u32 w = 640, h = 480;
    // A linear row is 640 * 4 = 2560 bytes. A tiled one gets 4096, a whole number of 512-byte X
    // tiles.
    u32 pitch = u.modifier == MOD_LINEAR ? w * 4 : 4096;
    ps->hw.fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, w, h, u.modifier, pitch);
    ps->hw.crtc = &crtc->base;
    ps->hw.rotation = DRM_MODE_ROTATE_0;
    ps->hw.alpha = 0xffff;
    ps->uapi.src = {0, 0, static_cast<int>(w << 16), static_cast<int>(h << 16)};
    ps->uapi.dst = u.dst;
    ps->uapi.visible = true;
    // Clears what an earlier case left in the view before the first colour plane's offset and
    // stride are set.
    ps->view = {};
    ps->view.color_plane[0].offset = u.view_offset;
    ps->view.color_plane[0].stride = pitch;
    // Only the enable bit is set, so the format and tiling bits are absent; the tests using this
    // look at addresses and positions.
    ps->plane_ctl = 1u << 31;
    ps->scaler_id = u.scaler_id;
    // One static binding serves all calls, which works because they all use the same address.
    static vyra_vma binding;
    binding.node.start = uplane_binding_ggtt;
    ps->ggtt_vma = &binding;
}

// Takes the binding away first, as it was never pinned and must not be released like a real one,
// then drops the framebuffer's reference and clears the pointer so that it is not used again.
void uplane_unfill(plane_state* ps)
{
    ps->ggtt_vma = nullptr;
    drm_framebuffer_unref(ps->hw.fb);
    ps->hw.fb = nullptr;
}

// The two registers pack the position in opposite order: for (100, 50) the plane's has y in the
// high half, 50 << 16 | 100, and the scaler window's has x there, 100 << 16 | 50.
struct uplane_position_case {
    const char* what;
    uplane_setup setup;
    u32 pos;          // PLANE_POS of plane 1A
    u32 win_pos;      // PS_WIN_POS of pipe A's scaler 0 (0: untouched)
};

TEST_F(UniversalPlane, APlanePlacedByAScalerHasNoPositionOfItsOwn)
{
    // The first destination is 640 by 480, the size of the source. The second is 1280 by 960,
    // twice that, and its position must move from the plane to the scaler's window.
    const uplane_position_case cases[] = {
        {"unscaled at (100, 50)", {MOD_LINEAR, 0, {100, 50, 740, 530}, -1}, 50u << 16 | 100, 0},
        {"scaled to (100, 50) by scaler 0", {MOD_LINEAR, 0, {100, 50, 1380, 1010}, 0}, 0, 100u << 16 | 50},
    };
    run_with_crtcs([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        crtc_state* cs = crtc->current_state;
        intel_plane* primary = to_intel_plane(crtc->base.primary);
        plane_state* ps = to_plane_state(primary->base.state);
        for (const uplane_position_case& c : cases) {
            // Cleared before each case, so that a 0 afterwards shows that an unscaled update left
            // the scaler's window alone.
            gpu().regs().set(0x68170, 0);
            uplane_fill(dev, ps, crtc, c.setup);
            primary->hook_update(primary, cs, ps);
            EXPECT_EQ(gpu().regs().get(0x7018c), c.pos) << c.what;
            EXPECT_EQ(gpu().regs().get(0x68170), c.win_pos) << c.what;
            // Looks at two fields only: bit 31, which enables the scaler, and bits 27:25, where 1
            // ties it to the primary plane.
            if (c.setup.scaler_id == 0)
                EXPECT_EQ(gpu().regs().get(0x68180) & (1u << 31 | 7u << 25), 1u << 31 | 1u << 25) << c.what;
            EXPECT_EQ(gpu().regs().get(0x7019c), uplane_binding_ggtt) << c.what;
            uplane_unfill(ps);
        }
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

// ALDERLAKE_P, whose tiled framebuffers are scanned out through a display
// page table.
class UniversalPlaneAdlp : public PipeTestOn<0x46a6> {};

// surf is the whole value expected in the surface register, base included. A null warning means
// that the case must add none, and text is then not looked at.
struct uplane_surface_case {
    const char* what;
    u64 modifier;
    u32 view_offset;
    u32 surf;
    const char* warning;  // null: none
    const char* text;
};

TEST_F(UniversalPlaneAdlp, ATiledSurfaceIsAddressedInDisplayPageTableUnits)
{
    // Each 4 KiB page has an 8-byte entry in the display page table, hence the division by 512: 4
    // MiB becomes 0x2000 and the register 0x00402000. 2 MiB of surface makes exactly one page of
    // entries, so an offset off that boundary, such as 4 MiB + 64 KiB, ends at 0x00402080, not on
    // a page. A linear surface is addressed directly, 64 KiB giving 0x00410000.
    const uplane_surface_case cases[] = {
        {"X-tiled at 4 MiB: the offset over 512", MOD_X_TILED, 4u << 20, uplane_binding_ggtt + (4u << 11), nullptr, nullptr},
        {"linear at 64 KiB: the offset itself", MOD_LINEAR, 64u << 10, uplane_binding_ggtt + (64u << 10), nullptr, nullptr},
        {"X-tiled off a 2 MiB boundary", MOD_X_TILED, (4u << 20) + (64u << 10),
         uplane_binding_ggtt + (((4u << 20) + (64u << 10)) >> 9),
         "WARNING: at drivers/gpu/drm/vyra/display/skl_universal_plane:992\n", "WARN_ON(offset & 0x1fffff)"},
        {"linear off a page", MOD_LINEAR, (64u << 10) + 64, uplane_binding_ggtt + (64u << 10) + 64,
         "WARNING: at drivers/gpu/drm/vyra/display/skl_universal_plane:995\n", "WARN_ON(offset & 0xfff)"},
    };
    // Two of the cases draw a warning on purpose.
    warnings_expected = true;
    run_pipes([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        // Pipe A's power is acquired, and noted in the CRTC's own set, before its plane registers
        // are written.
        intel_power_domain_set_acquire(dev, &crtc->enabled_power_domains, power_domain::PIPE_A);
        crtc_state* cs = crtc->current_state;
        intel_plane* primary = to_intel_plane(crtc->base.primary);
        plane_state* ps = to_plane_state(primary->base.state);
        for (const uplane_surface_case& c : cases) {
            // The log grows from case to case, so the warnings are counted before and after the
            // update and only the difference is compared.
            size_t warnings = count_of(board(), "WARNING");
            uplane_fill(dev, ps, crtc, {c.modifier, c.view_offset, {0, 0, 640, 480}, -1});
            primary->hook_update(primary, cs, ps);
            // Checked for the misaligned offsets too: the warning does not stop the update, which
            // still writes the computed address.
            EXPECT_EQ(reg(0x7019c), c.surf) << c.what;
            EXPECT_EQ(count_of(board(), "WARNING") - warnings, c.warning ? 1u : 0u) << c.what;
            if (c.warning) {
                EXPECT_TRUE(board_has(c.warning)) << c.what << board();
                EXPECT_TRUE(board_has(c.text)) << c.what;
            }
            uplane_unfill(ps);
        }
    });
}

// The record of a device id in the driver's PCI table, or null.
const device_info_record* uplane_info_of(u16 device)
{
    // The first row with the id decides, and the row with vendor 0 ends the table.
    for (const pci_id_row* row = vyra_pci_id_table; row->vendor; row++)
        if (row->device == device)
            return reinterpret_cast<const device_info_record*>(row->driver_data);
    return nullptr;
}

// A request the check turns down: the framebuffer and what the case
// changes in the plane and CRTC states, the error and the debug line.
struct uplane_reject_case {
    // The states are first filled with a plane the size of its framebuffer, on a 1920x1080 pipe;
    // adjust then makes the one change that the check must refuse.
    const char* what;
    u16 device;  // 0: the machine's Kaby Lake
    u32 fourcc;
    u64 modifier;
    u32 fb_w;
    std::function<void(crtc_state*, plane_state*)> adjust;
    int err;
    const char* debug;
};

TEST_F(UniversalPlane, TheCheckTurnsDownWhatThePlaneCannotScanOut)
{
    // Makes an adjust function that sets only the rotation. The value is captured by copy because
    // the inner lambda outlives the call that made it.
    auto rotate = [](u32 rotation) { return [rotation](crtc_state*, plane_state* ps) { ps->hw.rotation = rotation; }; };
    // The debug line matters as much as the error, since many refusals share -EINVAL and a case
    // could otherwise pass for the wrong reason. The (2) in the first one is the rotation value of
    // DRM_MODE_ROTATE_90.
    const uplane_reject_case cases[] = {
        {"CCS turned by 90 degrees", 0, DRM_FORMAT_XRGB8888, MOD_Y_TILED_CCS, 640, rotate(DRM_MODE_ROTATE_90), -EINVAL,
         "RC support only with 0/180 degree rotation (2)\n"},
        {"linear mirrored", 0, DRM_FORMAT_XRGB8888, MOD_LINEAR, 640, rotate(DRM_MODE_ROTATE_0 | DRM_MODE_REFLECT_X),
         -EINVAL, "horizontal flip is not supported with linear surface formats\n"},
        {"X-tiled turned by 270 degrees", 0, DRM_FORMAT_XRGB8888, MOD_X_TILED, 640, rotate(DRM_MODE_ROTATE_270),
         -EINVAL, "Y/Yf tiling required for 90/270!\n"},
        {"C8 turned by 90 degrees", 0, DRM_FORMAT_C8, MOD_Y_TILED, 640, rotate(DRM_MODE_ROTATE_90), -EINVAL,
         " for 90/270!\n"},
        {"Y-tiled on an interlaced pipe", 0, DRM_FORMAT_XRGB8888, MOD_Y_TILED, 640,
         [](crtc_state* cs, plane_state*) { cs->hw.adjusted_mode.flags |= DRM_MODE_FLAG_INTERLACE; }, -EINVAL,
         "Y/Yf tiling not supported in IF-ID mode\n"},
        {"colour keyed and scaled down", 0, DRM_FORMAT_XRGB8888, MOD_LINEAR, 640,
         [](crtc_state*, plane_state* ps) {
             // Either change alone is not the point: with the key set, fitting 640x480 into
             // 320x240, a 2:1 reduction, must fail.
             ps->color_key.flags = PLANE_COLORKEY_DESTINATION;
             ps->uapi.dst = {0, 0, 320, 240};
         },
         -ERANGE, "Invalid scaling of plane\n"},
        {"a source wider than 5120", 0, DRM_FORMAT_XRGB8888, MOD_LINEAR, 5200,
         [](crtc_state* cs, plane_state* ps) {
             // The pipe is widened along with the plane; at 1920 the source would be clipped to
             // the pipe and never reach the width limit.
             cs->pipe_src_w = 5200;
             ps->uapi.dst = {0, 0, 5200, 480};
         },
         -EINVAL, "requested Y/RGB source size 5200x480 outside limits (min: 1x1 max: 5120x4096)\n"},
        {"GEMINILAKE: ending before x = 4", 0x3185, DRM_FORMAT_XRGB8888, MOD_LINEAR, 640,
         [](crtc_state*, plane_state* ps) {
             // Source and destination are both 3 pixels wide, so no scaling is involved and only
             // the end position, 3, breaks the lower limit of 4.
             ps->uapi.src = {637 << 16, 0, 640 << 16, 480 << 16};
             ps->uapi.dst = {0, 0, 3, 480};
         },
         -ERANGE, "requested plane X end position 3 invalid (valid range 4-1916)\n"},
        {"GEMINILAKE: starting after width - 4", 0x3185, DRM_FORMAT_XRGB8888, MOD_LINEAR, 640,
         [](crtc_state*, plane_state* ps) {
             // The upper limit is 1920 - 4 = 1916, and the plane starts one pixel beyond it.
             ps->uapi.src = {0, 0, 3 << 16, 480 << 16};
             ps->uapi.dst = {1917, 0, 1920, 480};
         },
         -ERANGE, "requested plane X start position 1917 invalid (valid range 4-1916)\n"},
    };
    for (const uplane_reject_case& c : cases) {
        device_setup setup;
        if (c.device) {
            setup.info = uplane_info_of(c.device);
            ASSERT_NE(setup.info, nullptr) << c.what;
        }
        // The setup picks the platform, and the KMS debug category is turned on so that the
        // refusals' messages reach the log searched below.
        run_with_crtcs(
            [&](vyra_device* dev) {
                intel_crtc* crtc = crtc_of(dev, PIPE_A);
                crtc_state* cs = crtc->current_state;
                cs->hw.enable = cs->hw.active = true;
                cs->hw.adjusted_mode = running_pipe_mode();
                cs->pipe_src_w = 1920;
                cs->pipe_src_h = 1080;
                intel_plane* primary = to_intel_plane(crtc->base.primary);
                plane_state* ps = to_plane_state(primary->base.state);
                // Tiled framebuffers get 8192 bytes a row, a whole number of tiles for both X (512
                // bytes) and Y (128 bytes) and more than the 2560 that 640 pixels need.
                ps->hw.fb = test_fb_new(dev, c.fourcc, c.fb_w, 480, c.modifier,
                                        c.modifier == MOD_LINEAR ? 0 : 8192);
                ps->hw.crtc = &crtc->base;
                ps->hw.rotation = DRM_MODE_ROTATE_0;
                ps->hw.alpha = 0xffff;
                ps->hw.pixel_blend_mode = DRM_MODE_BLEND_PREMULTI;
                ps->uapi.src = {0, 0, static_cast<int>(c.fb_w << 16), 480 << 16};
                ps->uapi.dst = {0, 0, static_cast<int>(c.fb_w), 480};
                ps->scaler_id = -1;
                // Has to come last, after the defaults, or they would overwrite the case's change.
                c.adjust(cs, ps);
                EXPECT_EQ(primary->hook_check(cs, ps), c.err) << c.what;
                EXPECT_TRUE(board_has(c.debug)) << c.what << board();
                // Reached after a failed expectation too, and leaves the plane state without
                // framebuffer or CRTC before the device is taken down.
                drm_framebuffer_unref(ps->hw.fb);
                ps->hw.fb = nullptr;
                ps->hw.crtc = nullptr;
            },
            setup, DRM_DBG_CAT_KMS);
    }
}

TEST_F(UniversalPlane, ATransparentPlaneIsCheckedButNotVisible)
{
    run_with_crtcs([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        crtc_state* cs = crtc->current_state;
        cs->hw.enable = cs->hw.active = true;
        cs->pipe_src_w = 1920;
        cs->pipe_src_h = 1080;
        intel_plane* primary = to_intel_plane(crtc->base.primary);
        plane_state* ps = to_plane_state(primary->base.state);
        ps->hw.fb = test_fb_new(dev, DRM_FORMAT_ARGB8888, 640, 480);
        ps->hw.crtc = &crtc->base;
        ps->hw.rotation = DRM_MODE_ROTATE_0;
        // Alpha is a 16-bit value of which the plane uses the high byte: 0x00ff >> 8 is 0, so the
        // plane is fully transparent although the value is not zero.
        ps->hw.alpha = 0x00ff;
        ps->hw.pixel_blend_mode = DRM_MODE_BLEND_PREMULTI;
        ps->uapi.src = {0, 0, 640 << 16, 480 << 16};
        ps->uapi.dst = {0, 0, 640, 480};
        ps->scaler_id = -1;
        // Transparency is not an error: the check returns 0 and only clears the visibility.
        ASSERT_EQ(primary->hook_check(cs, ps), 0);
        EXPECT_FALSE(ps->uapi.visible);
        // Enabled, ARGB8888 (format 4 << 24), pre-multiplied
        // alpha, plane gamma off.
        EXPECT_EQ(ps->plane_ctl, 1u << 31 | 4u << 24 | 0x20 | 0x2000);
        drm_framebuffer_unref(ps->hw.fb);
        ps->hw.fb = nullptr;
        ps->hw.crtc = nullptr;
    });
}

}  // namespace
