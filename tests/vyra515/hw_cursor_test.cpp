// The hardware cursor on the test driver: the host's cursor hooks taken
// over after the takeover, cursor images in the desktop client's buffers
// (scaled to the desktop's stretch, alpha all or nothing), moves and
// buffer changes on the desktop CRTC's cursor plane, and buffers freed only
// once they are neither shown nor pending.
#include "desktop_support.h"

#include <drm/drm_connector.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_gem.h>
#include <vantu/errno.h>

#include <array>

using namespace vmod;

namespace {

// What the cursor plane shows: its framebuffer's pixels, row by row.
struct curs_shown {
    u32 size = 0;
    std::vector<u32> pixels;
    u32 at(u32 x, u32 y) const { return pixels[y * size + x]; }
};

curs_shown curs_plane_image(const drm_kms_plane* cursor)
{
    curs_shown out;
    const drm_kms_framebuffer* fb = cursor->state->fb;
    if (!fb)
        return out;
    drm_kernel_map map = {};
    EXPECT_EQ(drm_gem_map_kernel(fb->obj[0], &map), 0);
    out.size = fb->width;
    for (u32 y = 0; y < fb->height; y++)
        for (u32 x = 0; x < fb->width; x++)
            out.pixels.push_back(*reinterpret_cast<const u32*>(static_cast<const u8*>(map.vaddr) +
                                                               y * fb->pitches[0] + x * 4));
    drm_gem_unmap_kernel(fb->obj[0], &map);
    return out;
}

// Whether the file still holds the buffer's handle.
bool curs_handle_alive(u32 handle)
{
    drm_gem_obj* obj = drm_gem_handle_to_object(kd.client.file, handle);
    drm_gem_object_unref(obj);
    return obj != nullptr;
}

// A fully opaque image whose pixels name their place: 0xff00yyxx.
std::array<u32, 32 * 32> curs_placed_image()
{
    std::array<u32, 32 * 32> img{};
    for (u32 y = 0; y < 32; y++)
        for (u32 x = 0; x < 32; x++)
            img[y * 32 + x] = 0xff000000u | y << 8 | x;
    return img;
}

}  // namespace

class HardwareCursor : public DesktopTest {
protected:
    HardwareCursor() { with_cursor = true; }

    sim::display& host() { return machine().screen(); }
    static void settle() { workqueue_wait_idle(kc.wq); }
    static zuv_cursor_buffer* buffer_of(u32 cursor)
    {
        return host_ptr_as<zuv_cursor_buffer>(sim::host::as<sim::cursor_record>(cursor)->driver_word);
    }
};

TEST_F(HardwareCursor, TheHostsCursorsMoveAndChangeOnTheCursorPlane)
{
    run_desktop(
        [](drm_dev* dev, desk_display& d) {
            d.add_pipes(dev, 1);
            d.add_output(dev, DRM_MODE_CONNECTOR_eDP, desk_modes(dev, {{1920, 1080}}));
        },
        [&](drm_dev*, desk_display& d) {
            ASSERT_EQ(takeover_result, 0) << board();
            settle();
            EXPECT_TRUE(board_has("vyra515: hardware cursor\n")) << board();
            host_display_record* display = GetDisplay();
            EXPECT_EQ(display->create_cursor, host_code_word(kc_cursor_create_hook));
            EXPECT_EQ(display->select_cursor, host_code_word(kc_cursor_set_hook));
            EXPECT_EQ(display->move_cursor, host_code_word(kc_cursor_move_hook));
            EXPECT_EQ(display->show_cursor, 0u);

            // The host's arrow at the mouse, its 32x32 image in the corner
            // of a 64x64 buffer.
            drm_kms_plane* plane = d.crtcs[0].cursor;
            EXPECT_EQ(plane->state->crtc, &d.crtcs[0]);
            EXPECT_EQ(plane->state->crtc_x, 960);
            EXPECT_EQ(plane->state->crtc_y, 540);
            curs_shown arrow = curs_plane_image(plane);
            ASSERT_EQ(arrow.size, 64u);
            const auto* host_arrow =
                sim::host::as<const u32>(sim::host::as<sim::cursor_record>(host().default_cursor())->image);
            for (u32 y = 0; y < 64; y++)
                for (u32 x = 0; x < 64; x++) {
                    u32 src = x < 32 && y < 32 ? host_arrow[y * 32 + x] : 0;
                    ASSERT_EQ(arrow.at(x, y), src >> 24 ? src | 0xff000000u : 0u) << x << "," << y;
                }

            // A cursor of the program's: half-transparent becomes opaque,
            // transparent becomes black and transparent.
            std::array<u32, 32 * 32> img{};
            img[0] = 0x80123456;
            img[1] = 0x00abcdef;
            img[33] = 0xff654321;
            u32 cursor = host().create_cursor(img.data(), 3, 4);
            ASSERT_NE(buffer_of(cursor), nullptr) << "converted at creation";
            EXPECT_EQ(host().select_cursor(cursor), host().default_cursor());
            settle();
            const drm_kms_framebuffer* shown = plane->state->fb;
            curs_shown own = curs_plane_image(plane);
            EXPECT_EQ(own.at(0, 0), 0xff123456u);
            EXPECT_EQ(own.at(1, 0), 0u);
            EXPECT_EQ(own.at(1, 1), 0xff654321u);
            EXPECT_EQ(plane->state->crtc_x, 960) << "the hot spot counts from the next move";

            // Moving the mouse only moves it, by the hot spot.
            host().move_mouse(100, 200);
            settle();
            EXPECT_EQ(plane->state->fb, shown);
            EXPECT_EQ(plane->state->crtc_x, 97);
            EXPECT_EQ(plane->state->crtc_y, 196);

            // The shown cursor destroyed while the display refuses the
            // change to the arrow: its buffer stays until the arrow shows.
            u32 handle = buffer_of(cursor)->handle;
            desk_check_result = -EINVAL;
            host().destroy_cursor(cursor);
            settle();
            EXPECT_TRUE(board_has("vyra515: cursor update: -22\n")) << board();
            EXPECT_EQ(plane->state->fb, shown);
            EXPECT_TRUE(curs_handle_alive(handle));
            desk_check_result = 0;
            host().move_mouse(10, 10);
            settle();
            EXPECT_EQ(curs_plane_image(plane).pixels, arrow.pixels);
            EXPECT_EQ(plane->state->crtc_x, 10);
            EXPECT_FALSE(curs_handle_alive(handle));

            // Hiding it.
            host().select_cursor(0);
            settle();
            EXPECT_EQ(plane->state->fb, nullptr);
        });
}

class HardwareCursorStretched : public HardwareCursor {};

TEST_F(HardwareCursorStretched, ImagesFollowTheStretch)
{
    run_desktop(
        [](drm_dev* dev, desk_display& d) {
            d.add_pipes(dev, 1);
            d.add_output(dev, DRM_MODE_CONNECTOR_eDP, desk_modes(dev, {{2560, 1440}}));
        },
        [&](drm_dev*, desk_display& d) {
            ASSERT_EQ(takeover_result, 0) << board();
            auto img = curs_placed_image();
            u32 cursor = host().create_cursor(img.data(), 0, 0);
            host().select_cursor(cursor);
            drm_kms_plane* plane = d.crtcs[0].cursor;
            const struct {
                u32 scale;
                u32 fb_width, fb_height;  // the stretched framebuffer
                u32 buffer, width, height;
            } cases[] = {
                {150, 1706, 960, 64, 49, 48},  // the ceilings of 32 x 2560 / 1706 and 32 x 1440 / 960
                {300, 853, 480, 128, 97, 96},
                {100, 2560, 1440, 64, 32, 32},
            };
            for (const auto& c : cases) {
                ASSERT_EQ(host().change_scale(c.scale), 0) << c.scale;
                host().move_mouse(static_cast<s32>(c.fb_width / 2), static_cast<s32>(c.fb_height / 2));
                settle();
                EXPECT_EQ(kd.fb_width, static_cast<s32>(c.fb_width)) << c.scale;
                curs_shown shown = curs_plane_image(plane);
                ASSERT_EQ(shown.size, c.buffer) << c.scale;
                for (u32 y = 0; y < c.buffer; y++)
                    for (u32 x = 0; x < c.buffer; x++) {
                        u32 want = 0;
                        if (x < c.width && y < c.height)
                            want = img[(y * c.fb_height / 1440) * 32 + x * c.fb_width / 2560];
                        ASSERT_EQ(shown.at(x, y), want) << c.scale << ": " << x << "," << y;
                    }
                // The mouse, in framebuffer pixels, lands mid-mode.
                EXPECT_EQ(plane->state->crtc_x, static_cast<s32>(c.fb_width / 2 * 2560 / c.fb_width)) << c.scale;
                EXPECT_EQ(plane->state->crtc_y, 720) << c.scale;
            }
            EXPECT_EQ(count_of(board(), "vyra515: hardware cursor\n"), 1u) << "taken over once";
        });
}
