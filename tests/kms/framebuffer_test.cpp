// Framebuffers: the request checks with their messages and codes, the
// per-client lists, removal and file release with the planes that still
// show a framebuffer, the description, and the framebuffer queries.
#include "kms_fb_support.h"

#include <cstring>

using namespace vmod;

using Framebuffers = KmsFbTest;

namespace {

// Plane source rectangles are in 16.16 fixed point, so 1 << 16 is one whole pixel: 32 * fbtest_one
// is 32 pixels and fbtest_one / 2 is half a pixel.
constexpr u32 fbtest_one = 1u << 16;

// One row of the request table. The command is held by value, so rows built from the same base
// request do not affect each other, and the text names the row when a check fails.
struct fbtest_case {
    const char* what;
    drm_kms_fb_cmd cmd;
    // Zero for a request that must succeed, otherwise the negative errno carried by the returned
    // error pointer.
    int want;
    const char* message;  // a debug line the failure prints, or null
};

}  // namespace

// Rows start from a request that is accepted and mostly spoil one thing, so the expected code and
// message can be pinned on that one change. The accepted rows mark the near side of each limit.
TEST_F(Framebuffers, RequestChecksTable)
{
    std::vector<fbtest_case> cases;
    // Declared outside the body because run_fb closes the files and releases the device after the
    // body returns, and the CRTCs and planes registered by build() must still exist then.
    kmsfb_display d;
    run_fb([&](drm_dev* dev, drm_file_priv* a, drm_file_priv*) {
        d.build(dev, 1);  // planes with modifiers: the modifiers flag is allowed
        u32 h = dumb(dev, a, 64, 64);         // 16 KiB
        u32 big = dumb(dev, a, 1024, 1024);   // 4 MiB

        auto argb = [&](u32 pitch) { return fb_cmd(64, 64, DRM_FORMAT_ARGB8888, pitch, h); };
        // Both planes sit in one object, chroma right behind luma. For 1024x768 the chroma starts
        // at 786432 and has 384 lines of 1024 bytes, ending at 1179648, well inside the 4 MiB
        // object.
        auto nv12 = [&](u32 width, u32 height) {
            drm_kms_fb_cmd r = fb_cmd(width, height, DRM_FORMAT_NV12, width, big);
            r.handles[1] = big;
            r.pitches[1] = width;  // half as many samples of two bytes each
            r.offsets[1] = width * height;
            return r;
        };
        // Takes the request by value and returns the changed copy, so a whole row can be written
        // as one expression.
        auto with = [](drm_kms_fb_cmd r, auto change) {
            change(r);
            return r;
        };

        // The numbers sit right at the limits. Offset 4096 plus 64 lines of 256 bytes ends at
        // 20480, past the 16384-byte object, which kmsfb_fb_create refuses. 4096 lines of 0x100000
        // bytes make exactly 2^32, one more than 32 bits hold, and 0xffffc001 + 0x4000 passes that
        // limit too; both stop in the core with -ERANGE, before the hook could report a size
        // error.
        cases = {
            {"64x64 ARGB, pitch 256", argb(256), 0, nullptr},
            {"pitch one short", argb(255), -EINVAL, "bad pitch 255 for plane 0\n"},
            {"unknown flag", with(argb(256), [](auto& r) { r.flags = 0x4; }), -EINVAL,
             "bad framebuffer flags 0x00000004\n"},
            {"too wide", with(argb(256), [](auto& r) { r.width = 8193; }), -EINVAL,
             "bad framebuffer width 8193, should be >= 1 && <= 8192\n"},
            {"width 0x80000000", with(argb(256), [](auto& r) { r.width = 0x80000000u; }), -EINVAL,
             "bad framebuffer width -2147483648, should be >= 1 && <= 8192\n"},
            {"no height", with(argb(256), [](auto& r) { r.height = 0; }), -EINVAL,
             "bad framebuffer height 0, should be >= 1 && <= 8192\n"},
            {"unknown format", with(argb(256), [](auto& r) { r.pixel_format = drm_fourcc_code('X', 'R', '2', '5'); }),
             -EINVAL, "bad framebuffer format XR25 little-endian (0x35325258)\n"},
            {"no handle", with(argb(256), [](auto& r) { r.handles[0] = 0; }), -EINVAL,
             "no buffer object handle for plane 0\n"},
            {"handle of no object", with(argb(256), [](auto& r) { r.handles[0] = 4242; }), -ENOENT,
             "could not create framebuffer\n"},
            // Past the object but within 32 bits: the driver's create hook refuses it.
            {"offset beyond the object", with(argb(256), [](auto& r) { r.offsets[0] = 4096; }), -EINVAL,
             "could not create framebuffer\n"},
            // Sizes whose sum passes 32 bits are out of range before any pitch check.
            {"height x pitch overflows", with(fb_cmd(64, 4096, DRM_FORMAT_ARGB8888, 0x100000, h), [](auto&) {}),
             -ERANGE, nullptr},
            {"offset overflows", with(argb(256), [](auto& r) { r.offsets[0] = 0xffffc001u; }), -ERANGE, nullptr},
            {"modifier without the flag", with(argb(256), [](auto& r) { r.modifier[0] = kmsfb_x_tiled; }), -EINVAL,
             "bad fb modifier 72057594037927937 for plane 0\n"},
            {"modifier flag, linear", with(argb(256), [](auto& r) { r.flags = DRM_MODE_FB_MODIFIERS; }), 0,
             nullptr},
            {"handle in an unused plane", with(argb(256), [](auto& r) { r.handles[1] = 7; }), 0, nullptr},
            {"handle in an unused plane, modifiers flag",
             with(argb(256),
                  [](auto& r) {
                      // The same stray handle 7 is accepted in the row above, where the flag is
                      // clear. With the modifiers flag set, the fields of planes the format does
                      // not have must be zero.
                      r.flags = DRM_MODE_FB_MODIFIERS;
                      r.handles[1] = 7;
                  }),
             -EINVAL, "buffer object handle for unused plane 1\n"},
            {"pitch in an unused plane, modifiers flag",
             with(argb(256),
                  [](auto& r) {
                      r.flags = DRM_MODE_FB_MODIFIERS;
                      r.pitches[2] = 64;
                  }),
             -EINVAL, "non-zero pitch for unused plane 2\n"},
            {"offset in an unused plane, modifiers flag",
             with(argb(256),
                  [](auto& r) {
                      // ARGB8888 has one plane, so planes 1 to 3 are unused. The handle, pitch and
                      // offset rows each spoil a different one, which shows that the check goes on
                      // to the last plane. A stray modifier, in the next row, is refused even
                      // without the flag.
                      r.flags = DRM_MODE_FB_MODIFIERS;
                      r.offsets[3] = 64;
                  }),
             -EINVAL, "non-zero offset for unused plane 3\n"},
            {"modifier in an unused plane", with(argb(256), [](auto& r) { r.modifier[3] = 1; }), -EINVAL,
             "non-zero modifier for unused plane 3\n"},
            {"NV12 1024x768", nv12(1024, 768), 0, nullptr},
            {"NV12 without the chroma handle", with(nv12(1024, 768), [](auto& r) { r.handles[1] = 0; }), -EINVAL,
             "no buffer object handle for plane 1\n"},
            {"NV12 chroma pitch short", with(nv12(1024, 768), [](auto& r) { r.pitches[1] = 1023; }), -EINVAL,
             "bad pitch 1023 for plane 1\n"},
            {"NV12 odd width rounds the chroma up", with(nv12(1023, 767), [](auto& r) { r.pitches[1] = 1023; }),
             -EINVAL, "bad pitch 1023 for plane 1\n"},
            {"NV12 odd width, chroma pitch 1024", with(nv12(1023, 767), [](auto& r) { r.pitches[1] = 1024; }), 0,
             nullptr},
            {"NV12 planes of different modifiers",
             with(nv12(1024, 768),
                  [](auto& r) {
                      // Plane 0 stays linear while plane 1 asks for X tiling. The flag has to be
                      // set, or the request would be refused for carrying a modifier at all and
                      // the mismatch between planes would not be reached.
                      r.flags = DRM_MODE_FB_MODIFIERS;
                      r.modifier[1] = kmsfb_x_tiled;
                  }),
             -EINVAL, "bad fb modifier 72057594037927937 for plane 1\n"},
            {"NV12 64x32 tiles, width 100",
             with(nv12(100, 64),
                  [](auto& r) {
                      // Both planes carry the same modifier, and a pitch of 128 covers the 100
                      // bytes a line needs in either plane. That rules out the mismatch and pitch
                      // refusals, so the error comes from the check of the tile layout.
                      r.flags = DRM_MODE_FB_MODIFIERS;
                      r.modifier[0] = r.modifier[1] = DRM_FORMAT_MOD_TILE_64X32;
                      r.pitches[0] = r.pitches[1] = 128;
                  }),
             -EINVAL, "bad modifier data for plane 0\n"},
            {"tile-only format, linear", fb_cmd(64, 64, DRM_FORMAT_VUY101010, 256, h), -EINVAL,
             "Format requires non-linear modifier for plane 0\n"},
        };
        for (const fbtest_case& c : cases) {
            // Cleared for each row, so that a message found below was printed by this request and
            // not left by an earlier one.
            machine().debug_board().clear();
            int before = dev->mode_config.num_fb;
            drm_kms_framebuffer* fb = drm_framebuffer_create_checked(dev, &c.cmd, a);
            // Success is turned into 0, so that one integer comparison serves accepted and refused
            // rows alike.
            int got = IS_ERR(fb) ? static_cast<int>(PTR_ERR(fb)) : 0;
            EXPECT_EQ(got, c.want) << c.what << "\n" << board();
            if (c.message)
                EXPECT_TRUE(board_has(c.message)) << c.what << "\n" << board();
            // The new framebuffer comes with a single reference that belongs to the caller and is
            // not on the file's list. Dropping it destroys the framebuffer, which is why the count
            // below must be back at its old value for accepted rows as well.
            if (!IS_ERR(fb)) {
                EXPECT_EQ(fb->format->fourcc, c.cmd.pixel_format) << c.what;
                drm_framebuffer_unref(fb);
            }
            EXPECT_EQ(dev->mode_config.num_fb, before) << c.what << ": nothing left behind";
        }
        EXPECT_EQ(count_of(board(), "WARNING"), 0u);
    });
}

// No display is built here, so the device has no plane that lists modifiers. The request matches
// the accepted linear row of the table above, and the missing planes alone make it fail.
TEST_F(Framebuffers, ModifiersNeedAPlaneThatListsThem)
{
    run_fb([&](drm_dev* dev, drm_file_priv* a, drm_file_priv*) {
        drm_kms_fb_cmd r = fb_cmd(64, 64, DRM_FORMAT_ARGB8888, 256, dumb(dev, a, 64, 64));
        r.flags = DRM_MODE_FB_MODIFIERS;
        drm_kms_framebuffer* fb = drm_framebuffer_create_checked(dev, &r, a);
        EXPECT_EQ(PTR_ERR(fb), -EINVAL);
        EXPECT_TRUE(board_has("driver does not support fb modifiers\n")) << board();
    });
}

TEST_F(Framebuffers, LegacyRequestsMapDepthsAndTheFileListsIds)
{
    run_fb([&](drm_dev* dev, drm_file_priv* a, drm_file_priv* b) {
        u32 h = dumb(dev, a, 64, 64);
        // The leading 0 is the id, which the call fills in. 32 bits per pixel with depth 24 maps
        // to XRGB8888, as GETFB2 confirms below; 48 lines of 256 bytes need 12288 of the object's
        // 16384.
        drm_kms_fb_legacy_cmd legacy = {0, 64, 48, 256, 32, 24, h};
        ASSERT_EQ(drm_ioctl_mode_addfb(dev, &legacy, a), 0);
        EXPECT_NE(legacy.fb_id, 0u);
        EXPECT_TRUE(board_has("[FB:" + std::to_string(legacy.fb_id) + "]\n")) << board();
        // Depth 8 does not go with 32 bits per pixel, so no format matches and the request fails
        // before a framebuffer is made.
        drm_kms_fb_legacy_cmd bad = {0, 64, 48, 256, 32, 8, h};
        EXPECT_EQ(drm_ioctl_mode_addfb(dev, &bad, a), -EINVAL);
        EXPECT_TRUE(board_has("bad {bpp:32, depth:8}\n"));

        // GETFB: the handle only for the current master.
        drm_kms_fb_legacy_cmd get{};
        get.fb_id = legacy.fb_id;
        // File b did not create this framebuffer, yet may query it by id. What it does not get is
        // a handle to the buffer, which stays 0. Removal is stricter, as the next test shows.
        ASSERT_EQ(drm_ioctl_mode_getfb(dev, &get, b), 0);
        EXPECT_EQ(get.width, 64u);
        EXPECT_EQ(get.height, 48u);
        EXPECT_EQ(get.pitch, 256u);
        EXPECT_EQ(get.bpp, 32u);
        EXPECT_EQ(get.depth, 24u);
        EXPECT_EQ(get.handle, 0u);

        // GETFB2 reports the layout.
        drm_kms_fb_cmd get2{};
        get2.fb_id = legacy.fb_id;
        ASSERT_EQ(drm_ioctl_mode_getfb2(dev, &get2, b), 0);
        EXPECT_EQ(get2.pixel_format, DRM_FORMAT_XRGB8888);
        EXPECT_EQ(get2.pitches[0], 256u);
        EXPECT_EQ(get2.pitches[1], 0u);
        EXPECT_EQ(get2.flags, 0u);
        EXPECT_EQ(get2.handles[0], 0u);

        // The resources request lists only the caller's own framebuffers.
        drm_mode_card_res_arg res{};
        ASSERT_EQ(drm_ioctl_mode_getresources(dev, &res, a), 0);
        EXPECT_EQ(res.count_fbs, 1u);
        // The counts are input as well as output: they tell the kernel how much room the caller's
        // arrays have. They must be zero again before the second call, which supplies no arrays.
        res = {};
        ASSERT_EQ(drm_ioctl_mode_getresources(dev, &res, b), 0);
        EXPECT_EQ(res.count_fbs, 0u);

        EXPECT_EQ(drm_ioctl_mode_getfb(dev, &(get = {4242, 0, 0, 0, 0, 0, 0}), a), -ENOENT);
    });
}

TEST_F(Framebuffers, RemovalTakesTheFramebufferOutOfUse)
{
    // Clears a feature bit in the driver description, so it has to come before run_fb creates the
    // device. Without atomic support the planes track what they show in plane->fb, which the
    // checks below read.
    use_legacy_driver();
    kmsfb_display d;
    run_fb([&](drm_dev* dev, drm_file_priv* a, drm_file_priv* b) {
        d.build(dev, 1);
        u32 h = dumb(dev, a, 64, 64);
        // The two framebuffers share one object but differ in size, because the destroy hook notes
        // the size and the trace tells them apart by it. Each holds its own reference to the
        // object.
        drm_kms_fb_cmd idle = fb_cmd(64, 64, DRM_FORMAT_XRGB8888, 256, h);
        drm_kms_fb_cmd shown = fb_cmd(32, 32, DRM_FORMAT_XRGB8888, 256, h);
        ASSERT_EQ(drm_ioctl_mode_addfb2(dev, &idle, a), 0);
        ASSERT_EQ(drm_ioctl_mode_addfb2(dev, &shown, a), 0);
        EXPECT_EQ(dev->mode_config.num_fb, 2);

        // Another client cannot remove them.
        u32 id = idle.fb_id;
        EXPECT_EQ(drm_ioctl_mode_rmfb(dev, &id, b), -ENOENT);
        id = 4242;
        EXPECT_EQ(drm_ioctl_mode_rmfb(dev, &id, a), -ENOENT);
        EXPECT_EQ(dev->mode_config.num_fb, 2);

        // Show one on the primary plane through the CRTC, the same on the cursor plane.
        drm_kms_framebuffer* fb = drm_framebuffer_find_by_id(dev, a, shown.fb_id);
        drm_kms_mode_set set{};
        set.crtc = &d.crtcs[0];
        set.fb = fb;
        // The legacy update calls need the modeset locks and the acquire context that goes with
        // them, so acquire_ctx is read between this call and the unlock.
        drm_modeset_lock_everything(dev);
        EXPECT_EQ(drm_crtc_apply_set_config_ctx(&set, dev->mode_config.acquire_ctx), 0);
        EXPECT_EQ(drm_plane_update_legacy_path(d.crtcs[0].cursor, &d.crtcs[0], fb, 0, 0, 32, 32, 0, 0,
                                               32 * fbtest_one, 32 * fbtest_one, dev->mode_config.acquire_ctx),
                  0);
        drm_modeset_unlock_everything(dev);
        drm_framebuffer_unref(fb);
        // Forgets the calls that set the display up, so the comparisons below see what removal
        // does and nothing else.
        kmsfb_trace.clear();

        // Only the client holds it: freed at once, no plane touched.
        id = idle.fb_id;
        EXPECT_EQ(drm_ioctl_mode_rmfb(dev, &id, a), 0);
        EXPECT_EQ(kmsfb_trace, (std::vector<std::string>{"destroy fb 64x64"}));
        EXPECT_EQ(drm_framebuffer_find_by_id(dev, a, idle.fb_id), nullptr);

        kmsfb_trace.clear();
        machine().debug_board().clear();
        id = shown.fb_id;
        EXPECT_EQ(drm_ioctl_mode_rmfb(dev, &id, a), 0);
        // The order matters. The primary plane is released by switching its CRTC off through
        // set_config, not through the plane's disable hook; the cursor, plane-1, is then disabled
        // on its own. Destroy comes last, once no plane holds a reference any more.
        EXPECT_EQ(kmsfb_trace, (std::vector<std::string>{"set_config crtc-0 off", "disable plane-1",
                                                         "destroy fb 32x32"}));
        EXPECT_TRUE(board_has("Removing [FB:" + std::to_string(shown.fb_id) +
                              "] from all active usage due to RMFB ioctl\n"))
            << board();
        EXPECT_TRUE(board_has("Disabling [CRTC:" + std::to_string(d.crtcs[0].base.id) + ":crtc-0] because [FB:" +
                              std::to_string(shown.fb_id) + "] is removed\n"));
        EXPECT_EQ(d.crtcs[0].primary->fb, nullptr);
        EXPECT_EQ(d.crtcs[0].cursor->fb, nullptr);
        EXPECT_EQ(dev->mode_config.num_fb, 0);
    });
}

TEST_F(Framebuffers, ClosingAFileReleasesItsFramebuffers)
{
    use_legacy_driver();
    kmsfb_display d;
    run_fb([&](drm_dev* dev, drm_file_priv* a, drm_file_priv* b) {
        d.build(dev, 1);
        // A third client, because the body closes it itself. Files a and b are closed by run_fb
        // and must still be open when the body ends.
        drm_file_priv* c = drm_file_alloc(dev->primary);
        ASSERT_FALSE(IS_ERR(c));
        u32 h = dumb(dev, c, 64, 64);
        drm_kms_fb_cmd idle = fb_cmd(64, 64, DRM_FORMAT_XRGB8888, 256, h);
        drm_kms_fb_cmd shown = fb_cmd(16, 16, DRM_FORMAT_XRGB8888, 256, h);
        // Belongs to b, so it has to survive the closing of c; it is the one framebuffer still
        // counted at the end.
        drm_kms_fb_cmd others = fb_cmd(8, 8, DRM_FORMAT_XRGB8888, 256, dumb(dev, b, 8, 8));
        ASSERT_EQ(drm_framebuffer_add_for_file(dev, &idle, c), 0);
        ASSERT_EQ(drm_framebuffer_add_for_file(dev, &shown, c), 0);
        ASSERT_EQ(drm_framebuffer_add_for_file(dev, &others, b), 0);

        drm_kms_framebuffer* fb = drm_framebuffer_find_by_id(dev, c, shown.fb_id);
        drm_modeset_lock_everything(dev);
        EXPECT_EQ(drm_plane_update_legacy_path(&d.planes[0], &d.crtcs[0], fb, 0, 0, 16, 16, 0, 0, 16 * fbtest_one,
                                               16 * fbtest_one, dev->mode_config.acquire_ctx),
                  0);
        drm_modeset_unlock_everything(dev);
        drm_framebuffer_unref(fb);
        kmsfb_trace.clear();

        // Closing the file drops the references on its list. The idle framebuffer has no other
        // holder and goes at once; the shown one is still held by plane-0, which has to let go of
        // it first.
        drm_file_destroy(c);
        // plane-0 is crtc-0's primary plane: the CRTC goes off with it.
        EXPECT_EQ(kmsfb_trace,
                  (std::vector<std::string>{"destroy fb 64x64", "set_config crtc-0 off", "destroy fb 16x16"}));
        EXPECT_EQ(d.planes[0].fb, nullptr);
        EXPECT_EQ(dev->mode_config.num_fb, 1);
        EXPECT_NE(drm_framebuffer_find_by_id(dev, b, others.fb_id), nullptr);
        drm_framebuffer_unref(drm_framebuffer_find_by_id(dev, b, others.fb_id));
        (void)a;
    });
}

TEST_F(Framebuffers, APlaneThatWillNotLetGoKeepsItsReference)
{
    use_legacy_driver();
    kmsfb_display d;
    run_fb([&](drm_dev* dev, drm_file_priv* a, drm_file_priv*) {
        d.build(dev, 1);
        drm_kms_fb_cmd r = fb_cmd(16, 16, DRM_FORMAT_XRGB8888, 64, dumb(dev, a, 16, 16));
        ASSERT_EQ(drm_framebuffer_add_for_file(dev, &r, a), 0);
        drm_kms_framebuffer* fb = drm_framebuffer_find_by_id(dev, a, r.fb_id);
        // The second plane of the pipe is its cursor plane, not the primary. Removal therefore
        // goes through the disable_plane hook, whose result the test controls, and not through
        // set_config.
        drm_kms_plane* overlay = &d.planes[1];
        drm_modeset_lock_everything(dev);
        EXPECT_EQ(drm_plane_update_legacy_path(overlay, &d.crtcs[0], fb, 0, 0, 16, 16, 0, 0, 16 * fbtest_one,
                                               16 * fbtest_one, dev->mode_config.acquire_ctx),
                  0);
        drm_modeset_unlock_everything(dev);
        drm_framebuffer_unref(fb);

        // From here on the disable hook reports failure, as hardware that cannot stop scanning out
        // would.
        kmsfb_disable_result = -EBUSY;
        u32 id = r.fb_id;
        // The removal itself still succeeds: the client's reference and its claim on the id are
        // gone even though the plane would not let go.
        EXPECT_EQ(drm_ioctl_mode_rmfb(dev, &id, a), 0);
        EXPECT_TRUE(board_has("failed to disable plane with busy fb\n")) << board();
        EXPECT_EQ(overlay->fb, fb);  // still shown, still referenced
        // The one reference left is the plane's. Were it dropped despite the failed disable,
        // overlay->fb would point to freed memory.
        EXPECT_EQ(drm_framebuffer_refcount(fb), 1u);
        // old_fb holds the outgoing framebuffer while a plane is being changed. After a failed
        // disable it must be null again, or a later step could drop the plane's reference a second
        // time.
        EXPECT_EQ(overlay->old_fb, nullptr);

        // The hook has to succeed again before the plane is disabled; this drops the last
        // reference and frees the framebuffer, so the count reaches 0.
        kmsfb_disable_result = 0;
        drm_modeset_lock_everything(dev);
        drm_plane_disable_legacy(overlay);
        drm_modeset_unlock_everything(dev);
        EXPECT_EQ(dev->mode_config.num_fb, 0);
    });
}

TEST_F(Framebuffers, SourceRectanglesAndLayerSizes)
{
    run_fb([&](drm_dev* dev, drm_file_priv* a, drm_file_priv*) {
        u32 h = dumb(dev, a, 256, 256);
        drm_kms_fb_cmd r = fb_cmd(101, 51, DRM_FORMAT_NV12, 128, h);
        r.handles[1] = h;
        r.pitches[1] = 128;
        // Chroma follows the 51 luma lines of 128 bytes, at 6528, the offset the description
        // prints below.
        r.offsets[1] = 128 * 51;
        drm_kms_framebuffer* fb = drm_framebuffer_create_checked(dev, &r, a);
        ASSERT_FALSE(IS_ERR(fb));
        EXPECT_EQ(drm_framebuffer_layer_width(101, fb, 0), 101u);
        // Chroma is halved both ways and rounded up, so the odd last column and line keep their
        // samples: 101 becomes 51 and 51 becomes 26. A layer the format does not have, such as 2,
        // measures 0.
        EXPECT_EQ(drm_framebuffer_layer_width(101, fb, 1), 51u);
        EXPECT_EQ(drm_framebuffer_layer_height(51, fb, 1), 26u);
        EXPECT_EQ(drm_framebuffer_layer_width(101, fb, 2), 0u);

        // The limit is exact to 1/65536 of a pixel. Starting at 0.5 with width 100.5 ends right at
        // 101 and fits; one unit further is refused. In the last two rows start plus size would
        // wrap to 0 in 32 bits and pass a plain sum check.
        struct {
            u32 x, y, w, h;
            int want;
        } const rects[] = {
            {0, 0, 101 * fbtest_one, 51 * fbtest_one, 0},
            {0, 0, 102 * fbtest_one, 51 * fbtest_one, -ENOSPC},
            {fbtest_one / 2, 0, 100 * fbtest_one + fbtest_one / 2, 51 * fbtest_one, 0},
            {fbtest_one / 2 + 1, 0, 100 * fbtest_one + fbtest_one / 2, 51 * fbtest_one, -ENOSPC},
            {0xffffffffu, 0, 1, 1, -ENOSPC},  // no wrap on x + w
            {0, 1, 1, 0xffffffffu, -ENOSPC},
        };
        for (const auto& c : rects)
            EXPECT_EQ(drm_framebuffer_check_source_rect(c.x, c.y, c.w, c.h, fb), c.want) << c.x << "+" << c.w;
        // Printed for the second row, 102 pixels wide on a framebuffer of 101. The fixed-point
        // values appear as decimals.
        EXPECT_TRUE(board_has("Invalid source coordinates 102.000000x51.000000+0.000000+0.000000 (fb 101x51)\n"))
            << board();

        capture_sink out;
        // The 1 is the indent: top-level lines start with one tab and the lines of each layer with
        // two.
        drm_framebuffer_describe(&out.sink, 1, fb);
        EXPECT_TRUE(contains(out.text, "\tallocated by = ")) << out.text;
        EXPECT_TRUE(contains(out.text, "\trefcount=1\n\tformat=NV12 little-endian (0x3231564e)\n"
                                       "\tmodifier=0x0\n\tsize=101x51\n\tlayers:\n"
                                       "\t\tsize[0]=101x51\n\t\tpitch[0]=128\n\t\toffset[0]=0\n\t\tobj[0]:\n"))
            << out.text;
        EXPECT_TRUE(contains(out.text, "\t\tsize[1]=51x26\n\t\tpitch[1]=128\n\t\toffset[1]=6528\n\t\tobj[1]:\n"))
            << out.text;
        drm_framebuffer_unref(fb);
    });
}

TEST_F(Framebuffers, DirtyRequestChecksItsClips)
{
    run_fb([&](drm_dev* dev, drm_file_priv* a, drm_file_priv*) {
        drm_kms_fb_cmd r = fb_cmd(16, 16, DRM_FORMAT_XRGB8888, 64, dumb(dev, a, 16, 16));
        ASSERT_EQ(drm_framebuffer_add_for_file(dev, &r, a), 0);
        u8* user = user_buffer(machine(), 4096);
        // The request carries the clip pointer as a 64-bit integer, so the user address is
        // converted to that form.
        u64 clips = user_field(user);
        // The first row passes every argument check and fails merely because kmsfb_fb_funcs has a
        // null dirty hook. 257 clips of 8 bytes would fit in the mapped page, so that row is
        // refused for its count, not for its memory. In the last row the first clip takes the
        // final 8 bytes of the page and the second starts beyond it.
        struct {
            u32 flags, count;
            u64 ptr;
            int want;
        } const cases[] = {
            {0, 0, 0, -ENOSYS},          // no dirty slot
            {0, 1, 0, -EINVAL},          // count without clips
            {0, 0, clips, -EINVAL},      // clips without count
            {1, 3, clips, -EINVAL},      // copy annotations come in pairs
            {0, 257, clips, -EINVAL},
            {0, 2, clips + 4096 - 8, -EFAULT},  // the second clip is not mapped
        };
        for (const auto& c : cases) {
            drm_mode_fb_dirty_cmd dirty = {r.fb_id, c.flags, 0, c.count, c.ptr};
            EXPECT_EQ(drm_ioctl_mode_dirtyfb(dev, &dirty, a), c.want) << c.flags << " " << c.count;
        }
    });
}

TEST_F(Framebuffers, TeardownReportsALeakedFramebufferAndFreesIt)
{
    // Kept outside the body because the report is printed during teardown, when the framebuffer
    // can no longer be asked for its id.
    u32 leaked_id = 0;
    run_fb([&](drm_dev* dev, drm_file_priv* a, drm_file_priv*) {
        drm_kms_fb_cmd r = fb_cmd(16, 8, DRM_FORMAT_XRGB8888, 64, dumb(dev, a, 16, 8));
        // Created without being added to the file's list, so closing the files does not release it
        // and it is still there when the device is torn down.
        drm_kms_framebuffer* fb = drm_framebuffer_create_checked(dev, &r, a);
        ASSERT_FALSE(IS_ERR(fb));
        leaked_id = fb->base.id;  // a reference nobody drops
        // The trace is emptied as the last step of the body, so the destroy call checked below
        // must come from teardown.
        kmsfb_trace.clear();
    });
    // Teardown frees the leaked framebuffer through the driver's own destroy hook, which also
    // drops the reference to its buffer object.
    EXPECT_EQ(kmsfb_trace, (std::vector<std::string>{"destroy fb 16x8"}));
    EXPECT_TRUE(board_has("[leaked fb] framebuffer[" + std::to_string(leaked_id) + "]:\n")) << board();
    EXPECT_TRUE(board_has("\trefcount=1\n")) << board();
    EXPECT_TRUE(board_has("\tformat=XR24 little-endian (0x34325258)\n")) << board();
    EXPECT_TRUE(board_has("\t\tpitch[0]=64\n")) << board();
}
