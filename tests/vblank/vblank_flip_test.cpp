// Page flips with a target vblank: the request takes a vblank reference,
// checks the target against the count and hands the driver the absolute
// target count.
#include "tests/vblank/vblank_support.h"

#include "kms/kms_fb_support.h"

using namespace vmod;

namespace
{

// One record for each call of the driver hook below: the count it was given and whether an event
// came with it. A request that is refused leaves no record.
struct flip_seen {
    u32 target;
    bool event;
};
// At namespace scope because the hook is a plain function and can capture nothing. The test clears
// it before each request, so its size tells whether that request reached the driver.
std::vector<flip_seen> flip_targets;

// The driver keeps the request's reference until the flip is done; here
// the flip is done at once.
int flip_page_flip_target(drm_kms_crtc* crtc, drm_kms_framebuffer*, drm_kms_vblank_event* event, u32, u32 target,
                          drm_kms_acquire_ctx*)
{
    flip_targets.push_back({target, event != nullptr});
    if (event)
        drm_crtc_deliver_vblank_event(crtc, event);
    // Gives back the reference that the request took. Without this the interrupt would stay on,
    // and the check after each case would fail.
    drm_crtc_vblank_unref(crtc);
    return 0;
}

// A copy of the support hooks with only page_flip_target replaced, so the framebuffer helpers keep
// working on this CRTC.
const drm_kms_crtc_funcs flip_crtc_funcs = [] {
    drm_kms_crtc_funcs f = vbl_with_hooks(kmsfb_crtc_funcs);
    f.page_flip_target = flip_page_flip_target;
    return f;
}();

using VblankFlip = KmsFbTest;

}  // namespace

TEST_F(VblankFlip, ATargetedFlipGetsItsTargetCount)
{
    use_legacy_driver();
    flip_targets.clear();
    // The pipes are global, so frames and interrupt state left by an earlier test are wiped first.
    vbl_pipes = {};
    kmsfb_display d;
    run_fb([&](drm_dev* dev, drm_file_priv* a, drm_file_priv*) {
        drm_kms_plane* primary = d.plane(dev, DRM_PLANE_TYPE_PRIMARY, 0);
        drm_kms_crtc* crtc = &d.crtcs.emplace_back();
        ASSERT_EQ(drm_crtc_setup_with_planes(dev, crtc, primary, nullptr, &flip_crtc_funcs, nullptr), 0);
        ASSERT_EQ(drm_vblank_setup(dev, 1), 0);
        // Lets the interrupt go off at the first vblank after the last reference is dropped, which
        // is how the loop below detects a leaked one.
        dev->vblank_disable_immediate = true;
        vbl_fake_pipe& p = vbl_pipes[0];
        p.crtc = crtc;
        p.counter_mask = 0xffffff;
        p.frame = 500;
        drm_crtc_vblank_reset_state(crtc);

        // Both framebuffers share this one buffer. The pitch of 256 is 64 pixels of 4 bytes. A
        // flip only needs a second framebuffer id of the same size and format.
        u32 h = dumb(dev, a, 64, 64);
        drm_kms_fb_cmd front = fb_cmd(64, 64, DRM_FORMAT_XRGB8888, 256, h);
        drm_kms_fb_cmd back = fb_cmd(64, 64, DRM_FORMAT_XRGB8888, 256, h);
        ASSERT_EQ(drm_framebuffer_add_for_file(dev, &front, a), 0);
        ASSERT_EQ(drm_framebuffer_add_for_file(dev, &back, a), 0);
        // The lookup returns a reference, which is dropped once the CRTC has been set up with the
        // framebuffer.
        drm_kms_framebuffer* fb = drm_framebuffer_find_by_id(dev, a, front.fb_id);
        drm_kms_mode_set set{};
        set.crtc = crtc;
        set.fb = fb;
        ASSERT_EQ(drm_crtc_apply_set_config(&set), 0);
        drm_framebuffer_unref(fb);

        // The pipe is off: no reference, so no targeted flip.
        drm_mode_crtc_page_flip_target_arg off = {crtc->base.id, back.fb_id, 0, 0, 0};
        // The flags are 0, yet the request still needs a vblank reference, because this driver
        // takes its flips through page_flip_target.
        EXPECT_EQ(drm_ioctl_mode_page_flip(dev, &off, a), -EINVAL);

        drm_kms_mode m = vbl_mode();
        drm_crtc_vblank_set_timing(crtc, &m);
        drm_crtc_vblank_resume(crtc);

        // Sequences of absolute targets and the targets themselves count
        // from the vblank count at the time of the request.
        struct {
            const char* what;
            u32 flags;
            // Passed as it is for relative requests; for absolute ones the current count is added
            // first.
            s32 sequence;
            int want;
            // Offset of the expected count from the current one, signed because a passed target is
            // handed on unchanged. It is not looked at when the request is refused.
            s32 target;
        } const cases[] = {
            {"no target: the next vblank", 0, 0, 0, 1},
            {"relative 1", DRM_MODE_PAGE_FLIP_TARGET_RELATIVE, 1, 0, 1},
            {"relative 0", DRM_MODE_PAGE_FLIP_TARGET_RELATIVE, 0, 0, 0},
            {"relative 2", DRM_MODE_PAGE_FLIP_TARGET_RELATIVE, 2, -EINVAL, 0},
            {"absolute, the next", DRM_MODE_PAGE_FLIP_TARGET_ABSOLUTE, 1, 0, 1},
            {"absolute, passed", DRM_MODE_PAGE_FLIP_TARGET_ABSOLUTE, -3, 0, -3},
            {"absolute, two ahead", DRM_MODE_PAGE_FLIP_TARGET_ABSOLUTE, 2, -EINVAL, 0},
            {"with an event", DRM_MODE_PAGE_FLIP_TARGET_RELATIVE | DRM_MODE_PAGE_FLIP_EVENT, 1, 0, 1},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            flip_targets.clear();
            // Read before the request, as both the sequence and the expected target are built on
            // it, and cut to the 32 bits that a flip target has.
            u32 count = static_cast<u32>(drm_crtc_vblank_read_count(crtc));
            u32 seq = static_cast<u32>(c.sequence);
            // Unsigned wrap makes negative offsets work: with a count of 100, -3 is 0xfffffffd and
            // the sum is 97.
            if (c.flags & DRM_MODE_PAGE_FLIP_TARGET_ABSOLUTE)
                seq += count;
            drm_mode_crtc_page_flip_target_arg req = {crtc->base.id, back.fb_id, c.flags, seq, 0x42};
            EXPECT_EQ(drm_ioctl_mode_page_flip(dev, &req, a), c.want);
            if (c.want == 0) {
                ASSERT_EQ(flip_targets.size(), 1u);
                EXPECT_EQ(flip_targets[0].target, count + static_cast<u32>(c.target));
                EXPECT_EQ(flip_targets[0].event, (c.flags & DRM_MODE_PAGE_FLIP_EVENT) != 0);
            } else {
                // A refused target must never get as far as the driver.
                EXPECT_TRUE(flip_targets.empty());
            }
            // Every path let go of its reference: the interrupt goes off at
            // the next vblank.
            vbl_frame(p);
            EXPECT_FALSE(p.irq_on);
        }
        EXPECT_TRUE(board_has("Invalid absolute flip target")) << board();
        EXPECT_TRUE(board_has("Invalid relative flip target 2, must be 0 or 1\n")) << board();

        auto events = vbl_delivered(a);
        // Only the last case asked for an event, so there is exactly one and it carries that
        // request's user data.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->event.base.type, DRM_EVENT_FLIP_COMPLETE);
        EXPECT_EQ(events[0]->event.user_data, 0x42u);
        EXPECT_EQ(events[0]->event.crtc_id, crtc->base.id);
        drm_crtc_vblank_off(crtc);
    });
}
