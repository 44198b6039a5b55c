// The cursor request as the host's cursor work sends it: an image from a
// dumb buffer wrapped in a framebuffer on the CRTC's cursor plane, moves,
// hiding, and CRTCs that drive their cursor through their own hooks.
#include "kms_fb_support.h"

using namespace vmod;

using CursorRequest = KmsFbTest;

namespace {

// Shared by the two hooks below and the last test. The hooks are plain function pointers with no
// context argument, so they report through this file-level list, which keeps its entries until a
// test clears it.
std::vector<std::string> cursor_hook_trace;

// Writes down the image half of a cursor request. Returning 0 counts as success, which lets a
// request that also has the move flag go on to the move hook.
int cursor_test_set2(drm_kms_crtc* crtc, drm_file_priv*, u32 handle, u32 w, u32 h, s32 hx, s32 hy)
{
    cursor_hook_trace.push_back("set2 " + std::string(crtc->name) + " handle " + std::to_string(handle) + " " +
                                std::to_string(w) + "x" + std::to_string(h) + " hot " + std::to_string(hx) + "," +
                                std::to_string(hy));
    return 0;
}
// Writes down the move half. Entries go into the same list as the image hook's, so the list also
// shows which hook ran first.
int cursor_test_move(drm_kms_crtc* crtc, int x, int y)
{
    cursor_hook_trace.push_back("move " + std::string(crtc->name) + " " + std::to_string(x) + "," +
                                std::to_string(y));
    return 0;
}

}  // namespace

// Runs one chain of requests in which each starts from the image and position the previous one
// left, then compares the whole plane trace at the end. Reordering the requests changes the
// expected coordinates.
TEST_F(CursorRequest, ShowMoveAndHideThroughTheCursorPlane)
{
    use_legacy_driver();
    kmsfb_display d;
    run_fb([&](drm_dev* dev, drm_file_priv* a, drm_file_priv*) {
        // Two pipes, with the test working on the second, so a request that ignored the CRTC id
        // and took the first pipe would show. The second pipe's cursor appears in the trace as
        // plane-3.
        d.build(dev, 2);
        drm_kms_crtc* crtc = &d.crtcs[1];
        drm_kms_plane* cursor = crtc->cursor;
        u32 handle = dumb(dev, a, 64, 64);

        // The fields are flags, CRTC id, x, y, width, height, handle and hot spot x, y. With both
        // flags set, one request supplies the image and its place.
        drm_mode_cursor2_arg show = {DRM_MODE_CURSOR_BO | DRM_MODE_CURSOR_MOVE, crtc->base.id, 100, 50, 64, 64,
                                     handle, 3, 4};
        ASSERT_EQ(drm_ioctl_mode_cursor2(dev, &show, a), 0);
        ASSERT_NE(cursor->fb, nullptr);
        drm_kms_framebuffer* image = cursor->fb;
        EXPECT_EQ(image->format->fourcc, DRM_FORMAT_ARGB8888);
        // 64 pixels of 4 bytes each: the pitch is worked out from the width, as the request has no
        // field for it.
        EXPECT_EQ(image->pitches[0], 256u);
        EXPECT_EQ(drm_framebuffer_refcount(image), 1u);  // the plane's only
        EXPECT_EQ(cursor->crtc, crtc);

        // Without the image flag the zero size, handle and hot spot are ignored: the plane keeps
        // the same framebuffer, and the trace still shows 64x64 with hot spot 3,4.
        drm_mode_cursor2_arg move = {DRM_MODE_CURSOR_MOVE, crtc->base.id, 200, 80, 0, 0, 0, 0, 0};
        ASSERT_EQ(drm_ioctl_mode_cursor2(dev, &move, a), 0);
        EXPECT_EQ(cursor->fb, image);

        // A new image without the move flag stays where the cursor was.
        drm_mode_cursor2_arg reshape = {DRM_MODE_CURSOR_BO, crtc->base.id, 0, 0, 32, 32, handle, 1, 1};
        ASSERT_EQ(drm_ioctl_mode_cursor2(dev, &reshape, a), 0);

        // The image flag with handle 0 means hide. The plane lets go of its framebuffer, which
        // held the last reference, so the device's framebuffer count falls to 0.
        drm_mode_cursor2_arg hide = {DRM_MODE_CURSOR_BO, crtc->base.id, 0, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(drm_ioctl_mode_cursor2(dev, &hide, a), 0);
        EXPECT_EQ(cursor->fb, nullptr);
        EXPECT_EQ(cursor->crtc, nullptr);
        EXPECT_EQ(dev->mode_config.num_fb, 0);

        // Moving a hidden cursor disables the plane and remembers the place.
        drm_mode_cursor2_arg hidden_move = {DRM_MODE_CURSOR_MOVE, crtc->base.id, 7, 9, 0, 0, 0, 0, 0};
        ASSERT_EQ(drm_ioctl_mode_cursor2(dev, &hidden_move, a), 0);
        // The older request form has no hot spot, so the trace shows 0,0. Its x and y of 0 are not
        // used either: the image comes up at 7,9, the place stored while the cursor was hidden.
        drm_mode_cursor_arg again = {DRM_MODE_CURSOR_BO, crtc->base.id, 0, 0, 16, 16, handle};
        ASSERT_EQ(drm_ioctl_mode_cursor(dev, &again, a), 0);

        // The order matters as well as the entries: an old framebuffer is destroyed after the
        // plane has moved to the new one or been disabled. The two disables next to the 32x32
        // destroy come from the hide and from the move while hidden.
        EXPECT_EQ(kmsfb_trace, (std::vector<std::string>{
                                   "update plane-3 on crtc-1 fb 64x64 hot 3,4 at 64x64+100+50 src 64x64+0+0",
                                   "update plane-3 on crtc-1 fb 64x64 hot 3,4 at 64x64+200+80 src 64x64+0+0",
                                   "update plane-3 on crtc-1 fb 32x32 hot 1,1 at 32x32+200+80 src 32x32+0+0",
                                   "destroy fb 64x64",  // the old image once the new one is up
                                   "disable plane-3",
                                   "destroy fb 32x32",
                                   "disable plane-3",
                                   "update plane-3 on crtc-1 fb 16x16 hot 0,0 at 16x16+7+9 src 16x16+0+0",
                               }));
        EXPECT_EQ(d.crtcs[0].primary->fb, nullptr);  // the other pipe is untouched

        // Hides the 16x16 image first, so no cursor framebuffer still uses the buffer when its
        // handle is destroyed.
        ASSERT_EQ(drm_ioctl_mode_cursor2(dev, &hide, a), 0);
        drm_dumb_destroy_args destroy = {handle};
        EXPECT_EQ(drm_mode_destroy_dumb_ioctl(dev, &destroy, a), 0);
    });
    // Checked after run_fb has returned, so a warning printed while it finishes fails the test
    // too.
    EXPECT_FALSE(board_has("WARNING")) << board();
}

// Sends requests that must fail at different stages, from the flag check to wrapping the buffer,
// and then checks that none of them reached a plane or left a framebuffer behind.
TEST_F(CursorRequest, RefusedRequestsLeaveTheCursorAlone)
{
    use_legacy_driver();
    kmsfb_display d;
    run_fb([&](drm_dev* dev, drm_file_priv* a, drm_file_priv* b) {
        d.build(dev, 1);
        u32 id = d.crtcs[0].base.id;
        u32 handle = dumb(dev, a, 64, 64);
        // One bad field per row. Flag 4 lies outside image (1) and move (2); file b gives a handle
        // number that belongs to file a; 64x128 needs twice the lines the 64x64 buffer has. A null
        // message means the return code alone is checked.
        struct {
            const char* what;
            drm_mode_cursor2_arg req;
            drm_file_priv* file;
            int want;
            const char* message;
        } const cases[] = {
            {"no flags", {0, id, 0, 0, 64, 64, handle, 0, 0}, a, -EINVAL, nullptr},
            {"unknown flag", {4, id, 0, 0, 64, 64, handle, 0, 0}, a, -EINVAL, nullptr},
            {"unknown CRTC", {1, 4242, 0, 0, 64, 64, handle, 0, 0}, a, -ENOENT, "Unknown CRTC ID 4242\n"},
            {"another file's handle", {1, id, 0, 0, 64, 64, handle, 0, 0}, b, -ENOENT,
             "failed to wrap cursor buffer in drm framebuffer\n"},
            {"larger than the buffer", {1, id, 0, 0, 64, 128, handle, 0, 0}, a, -EINVAL,
             "failed to wrap cursor buffer in drm framebuffer\n"},
            {"no width", {1, id, 0, 0, 0, 64, handle, 0, 0}, a, -EINVAL, "bad framebuffer width 0"},
        };
        for (const auto& c : cases) {
            // Two rows expect the same message, so text left by one must not satisfy the next.
            machine().debug_board().clear();
            drm_mode_cursor2_arg req = c.req;
            EXPECT_EQ(drm_ioctl_mode_cursor2(dev, &req, c.file), c.want) << c.what;
            if (c.message)
                EXPECT_TRUE(board_has(c.message)) << c.what << "\n" << board();
        }
        EXPECT_TRUE(kmsfb_trace.empty());
        EXPECT_EQ(dev->mode_config.num_fb, 0);
        EXPECT_EQ(d.crtcs[0].cursor_x, 0);
    });
}

// Covers CRTCs created with a null cursor plane, where the request goes to the CRTC's function
// table instead of a plane update.
TEST_F(CursorRequest, ACrtcWithoutACursorPlaneUsesItsOwnHooks)
{
    use_legacy_driver();
    // A deque does not move its elements when it grows at the end, so the pointers the device was
    // given stay valid. Both are declared outside the lambda to outlive the run.
    std::deque<drm_kms_plane> planes;
    std::deque<drm_kms_crtc> crtcs;
    cursor_hook_trace.clear();
    run_fb([&](drm_dev* dev, drm_file_priv* a, drm_file_priv*) {
        // Static because the CRTCs are set up with a pointer to the table, which must not end with
        // the lambda.
        static drm_kms_crtc_funcs with_hooks = kmsfb_crtc_funcs;
        with_hooks.cursor_set2 = cursor_test_set2;
        with_hooks.cursor_move = cursor_test_move;
        static drm_kms_crtc_funcs no_hooks = kmsfb_crtc_funcs;

        // The order fixes the indices used below: crtcs[0] has the hooks and crtcs[1] has none.
        for (const drm_kms_crtc_funcs* funcs : {&with_hooks, &no_hooks}) {
            drm_kms_plane* p = &planes.emplace_back();
            ASSERT_EQ(drm_plane_setup_universal(dev, p, 0, &kmsfb_plane_funcs, kmsfb_formats, 1, nullptr,
                                                DRM_PLANE_TYPE_PRIMARY, nullptr),
                      0);
            ASSERT_EQ(drm_crtc_setup_with_planes(dev, &crtcs.emplace_back(), p, nullptr, funcs, nullptr), 0);
        }
        // Flags 3 ask for image and move, and the image hook must run first. No buffer with handle
        // 5 was created here: the number reaches the hook unresolved, so looking it up is the
        // hook's business.
        drm_mode_cursor2_arg both = {3, crtcs[0].base.id, 10, 20, 64, 64, 5, 2, 3};
        EXPECT_EQ(drm_ioctl_mode_cursor2(dev, &both, a), 0);
        EXPECT_EQ(cursor_hook_trace,
                  (std::vector<std::string>{"set2 crtc-0 handle 5 64x64 hot 2,3", "move crtc-0 10,20"}));

        // With no hooks the two halves fail with different codes: -ENXIO for an image, -EFAULT for
        // a move.
        drm_mode_cursor2_arg image = {1, crtcs[1].base.id, 0, 0, 64, 64, 5, 0, 0};
        EXPECT_EQ(drm_ioctl_mode_cursor2(dev, &image, a), -ENXIO);
        drm_mode_cursor2_arg move = {2, crtcs[1].base.id, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(drm_ioctl_mode_cursor2(dev, &move, a), -EFAULT);
    });
}
