// The driver's atomic commit on the simulated Kaby Lake with a fake HDMI
// output on DDI C (Tiger Lake and Alder Lake P: combo PHY B), through the
// hook table's pipe enables: a full modeset, blocking and non-blocking, ends
// with the framebuffer on the monitor and quiet state checks; a page flip
// shows the old picture until its flip completes through the vblank
// interrupt; an asynchronous flip ends on its flip-done interrupt; a clear
// colour framebuffer's colour reaches the plane's registers.
#include "commit_support.h"
#include "gem/ggtt_support.h"

#include "gpu/display.h"
#include "gpu/gpu.h"
#include "host/memory.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_display_commit.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_vdsc.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"
#include <drm/drm_modeset_helper_vtables.h>
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/vyra_sw_fence.h"

#include <drm/drm_atomic.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_property.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <vantu/completion.h>
#include <vantu/delay.h>
#include <vantu/sched.h>
#include <vantu/wait.h>
#include <vantu/workqueue.h>

#include <cstring>
#include <string>
#include <new>
#include <vector>

namespace {

using namespace display_test;

class CommitKbl : public PipeTestOn<kbl_gpu> {
protected:
    // body gets the device with the driver's commit, the output and the two
    // framebuffers, their surfaces in memory.
    void run_commits(const std::function<void(vmod::vyra_device*, test_output, vmod::drm_kms_framebuffer* const*)>& body,
                     u32 debug = vmod::DRM_DBG_CAT_KMS)
    {
        run_pipes(
            [&](vmod::vyra_device* dev) {
                cmt_rig rig;
                cmt_rig_setup(dev, gpu(), machine().mem(), recorder, surface_modifier, &rig);
                body(dev, rig.out, rig.fbs);
                cmt_rig_release(dev, &rig);
            },
            {}, pipe_env::irqs, debug);
    }

    // The layout of the surfaces.
    vmod::u64 surface_modifier = vmod::MOD_LINEAR;

    // One commit of the update edit builds.
    int commit(vmod::vyra_device* dev, bool nonblock, const std::function<int(vmod::display_atomic_state*)>& edit)
    {
        return cmt_commit(dev, nonblock, edit);
    }

    // A modeset that lights the pipe at 1080p through the output with fb on
    // its primary plane; a flip of the primary plane to fb.
    int light(vmod::vyra_device* dev, vmod::intel_crtc* crtc, test_output out, vmod::drm_kms_framebuffer* fb,
              bool nonblock = false)
    {
        return commit(dev, nonblock, [&](vmod::display_atomic_state* s) {
            int e = request_pipe(s, crtc, out.connector, mode_1080p());
            return e ? e : request_plane(s, crtc->base.primary, crtc, fb);
        });
    }
    int page_flip(vmod::vyra_device* dev, vmod::intel_crtc* crtc, vmod::drm_kms_framebuffer* fb, bool nonblock = false)
    {
        return commit(dev, nonblock, [&](vmod::display_atomic_state* s) {
            return request_plane(s, crtc->base.primary, crtc, fb);
        });
    }

    // The state checks found nothing but what the test's output cannot read
    // back (its encoder has no configuration readout of a real port: output
    // type, sync flags, clocks, PLL, depth): every warning is the pipe's,
    // and every error line a field of its readout.
    void expect_only_readout_mismatches(const std::string& crtc)
    {
        const std::string& text = board();
        size_t at = 0;
        while ((at = text.find("WARNING: at ", at)) != std::string::npos) {
            size_t line = text.find('\n', at);
            size_t next = text.find('\n', line + 1);
            std::string what = text.substr(line + 1, next - line - 1);
            EXPECT_TRUE(what.find("crtc active state doesn't match with hw state (expected 1, found 0)") !=
                            std::string::npos ||
                        what.find("pipe state doesn't match!") != std::string::npos)
                << what;
            at = next;
        }
        at = 0;
        while ((at = text.find("*ERROR* ", at)) != std::string::npos) {
            size_t end = text.find('\n', at);
            std::string what = text.substr(at, end - at);
            EXPECT_NE(what.find(crtc + " mismatch in "), std::string::npos) << what;
            at = end;
        }
    }

    // How many pixels of pipe A's picture differ from the surface.
    u32 wrong_pixels(const cmt_surface& s)
    {
        sim::image img = gpu().display()->capture(0);
        if (img.width != cmt_w || img.height != cmt_h)
            return cmt_w * cmt_h;
        u32 wrong = 0;
        for (u32 y = 0; y < cmt_h; y++)
            for (u32 x = 0; x < cmt_w; x++)
                if (img.at(x, y) != cmt_pixel(s, x, y))
                    wrong++;
        return wrong;
    }
};

// A full modeset, blocking or not: the pipe runs the mode, the monitor
// shows the framebuffer pixel for pixel, and the state checks after it
// find nothing but what the test output's missing readout leaves them (with full
// warnings on).
class CommitKblModeset : public CommitKbl, public testing::WithParamInterface<bool> {
protected:
    void modeset_shows_the_framebuffer()
    {
        const bool nonblock = GetParam();
        warnings_expected = true;  // checked below
        run_commits([&](vmod::vyra_device* dev, test_output out, vmod::drm_kms_framebuffer* const* fbs) {
            dev->params.verbose_state_checks = true;
            vmod::intel_crtc* crtc = crtc_of(dev, vmod::PIPE_A);
            ASSERT_EQ(light(dev, crtc, out, fbs[0], nonblock), 0);
            cmt_flush();
            vmod::msleep(40);
            EXPECT_TRUE(crtc->active);
            EXPECT_TRUE(gpu().display()->pipe_running(vmod::PIPE_A));
            EXPECT_EQ(wrong_pixels(cmt_surfaces[0]), 0u);
            std::string name = "[CRTC:" + std::to_string(crtc->base.base.id) + ":pipe A]";
            EXPECT_TRUE(board_has(name + "\n")) << "the pipe was verified";
            expect_only_readout_mismatches(name);
            EXPECT_EQ(crtc->current_state, vmod::to_crtc_state(crtc->base.state));
        });
    }
};

std::string cmt_blocking_name(const testing::TestParamInfo<bool>& i) { return i.param ? "NonBlocking" : "Blocking"; }

TEST_P(CommitKblModeset, ShowsTheFramebufferAndVerifies) { modeset_shows_the_framebuffer(); }

INSTANTIATE_TEST_SUITE_P(BlockingOrNot, CommitKblModeset, testing::Bool(), cmt_blocking_name);

// The same on Tiger Lake and Alder Lake P, the output on combo PHY B.
class CommitTglModeset : public CommitKblModeset {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(0x9a49), 0x9a14); }
};

TEST_P(CommitTglModeset, ShowsTheFramebufferAndVerifies) { modeset_shows_the_framebuffer(); }

INSTANTIATE_TEST_SUITE_P(BlockingOrNot, CommitTglModeset, testing::Bool(), cmt_blocking_name);

class CommitAdlpModeset : public CommitKblModeset {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(0x46a6), 0x4621); }
};

TEST_P(CommitAdlpModeset, ShowsTheFramebufferAndVerifies) { modeset_shows_the_framebuffer(); }

INSTANTIATE_TEST_SUITE_P(BlockingOrNot, CommitAdlpModeset, testing::Bool(), cmt_blocking_name);

// A page flip: the old picture stays until the flip's vblank has come and
// gone, then the new one is shown; a flip is no modeset, so the modeset
// power domain and the state checks stay out of it.
TEST_F(CommitKbl, APageFlipShowsTheOldPictureBeforeItsEventAndTheNewOneAfter)
{
    warnings_expected = true;  // checked below
    run_commits([&](vmod::vyra_device* dev, test_output out, vmod::drm_kms_framebuffer* const* fbs) {
        vmod::intel_crtc* crtc = crtc_of(dev, vmod::PIPE_A);
        ASSERT_EQ(light(dev, crtc, out, fbs[0]), 0);
        cmt_flush();
        vmod::msleep(40);
        ASSERT_EQ(wrong_pixels(cmt_surfaces[0]), 0u);

        dev->params.verbose_state_checks = true;
        size_t from = start_recording();
        size_t board_from = board().size();
        vmod::drm_kms_crtc_commit* flip = nullptr;
        ASSERT_EQ(page_flip(dev, crtc, fbs[1], true), 0);
        {
            vmod::irq_lock_guard section;
            flip = vmod::list_first_entry_or_null(&crtc->base.commit_list, &vmod::drm_kms_crtc_commit::commit_entry);
            if (flip)
                vmod::drm_crtc_commit_get(flip);
        }
        ASSERT_NE(flip, nullptr);
        EXPECT_EQ(wrong_pixels(cmt_surfaces[0]), 0u) << "the old picture before the flip's event";
        EXPECT_GT(vmod::completion_wait_timeout(&flip->flip_done, 100), 0) << "flip done from the vblank interrupt";
        vmod::msleep(20);
        EXPECT_EQ(wrong_pixels(cmt_surfaces[1]), 0u) << "the new picture after it";
        vmod::drm_crtc_commit_put(flip);
        cmt_flush();
        EXPECT_EQ(board().find("[CRTC:", board_from), std::string::npos) << "no verification of a flip";
        EXPECT_FALSE(touched_since(gpu().regs(), 0x6c05c, from)) << "no PLL routing";
        expect_only_readout_mismatches("[CRTC:" + std::to_string(crtc->base.base.id) + ":pipe A]");
    });
}

// The state check reads the pipe back into the old state: the references
// that state held (its mode blob) are dropped, not lost with its contents.
TEST_F(CommitKbl, TheStateCheckReleasesTheOldStatesModeBlob)
{
    warnings_expected = true;  // the state checks' readout mismatches
    run_commits([&](vmod::vyra_device* dev, test_output out, vmod::drm_kms_framebuffer* const* fbs) {
        vmod::intel_crtc* crtc = crtc_of(dev, vmod::PIPE_A);
        ASSERT_EQ(light(dev, crtc, out, fbs[0]), 0);
        cmt_flush();
        vmod::drm_kms_blob* first = crtc->base.state->mode_id_blob;
        ASSERT_NE(first, nullptr);
        vmod::drm_property_blob_ref(first);
        size_t board_from = board().size();

        ASSERT_EQ(commit(dev, false,
                         [&](vmod::display_atomic_state* s) {
                             int e = request_pipe(s, crtc, out.connector, mode_1080p());
                             if (e)
                                 return e;
                             vmod::intel_atomic_crtc_state_get(s, crtc)->uapi.changed |= vmod::DRM_CRTC_MODE_CHANGED;
                             return request_plane(s, crtc->base.primary, crtc, fbs[0]);
                         }),
                  0);
        cmt_flush();
        EXPECT_NE(board().find("[CRTC:" + std::to_string(crtc->base.base.id) + ":pipe A]\n", board_from),
                  std::string::npos)
            << "the pipe was verified";
        // The same mode: the new state shares the blob.
        ASSERT_EQ(crtc->base.state->mode_id_blob, first);
        EXPECT_EQ(vmod::refcount_get_value(&first->base.refcount), 2u) << "the current state's and the test's";
        vmod::drm_property_blob_unref(first);
    });
}

// With full warnings, the checks after a modeset report under the display
// core's source (the test output's readout always differs somewhere).
TEST_F(CommitKbl, TheStateChecksWarnUnderTheDisplayCoresSource)
{
    warnings_expected = true;  // checked below
    run_commits([&](vmod::vyra_device* dev, test_output out, vmod::drm_kms_framebuffer* const* fbs) {
        dev->params.verbose_state_checks = true;
        ASSERT_EQ(light(dev, crtc_of(dev, vmod::PIPE_A), out, fbs[0]), 0);
        cmt_flush();
        const std::string& text = board();
        size_t at = text.find("pipe state doesn't match!\n");
        ASSERT_NE(at, std::string::npos) << text;
        size_t banner = text.rfind("WARNING: at ", at);
        ASSERT_NE(banner, std::string::npos) << text;
        EXPECT_EQ(text.substr(banner, at - banner).rfind("WARNING: at drivers/gpu/drm/vyra/display/intel_display:", 0),
                  0u)
            << text.substr(banner, at - banner);
    });
}

}  // namespace

namespace {

// The plane preparation of the flip below holds the commit back: its
// readiness fence gets a signal that never comes on its own.
vmod::sw_fence_rec* cmt_held_fence;
int cmt_hold_prepare(vmod::drm_kms_plane* plane, vmod::drm_kms_plane_state* ps)
{
    cmt_held_fence = &vmod::to_display_atomic_state(ps->owner_state)->commit_ready;
    EXPECT_TRUE(vmod::vyra_sw_fence_add_pending(cmt_held_fence));
    return cmt_prepare_fb(plane, ps);
}

// A flip whose commit is not ready yet waits; a display reset starting
// releases its tail without the fence (the reset then holds the display),
// and the fence's late signal afterwards changes nothing.
TEST_F(CommitKbl, ADisplayResetReleasesATailWaitingForItsFences)
{
    warnings_expected = true;  // the state checks' readout mismatches
    run_commits([&](vmod::vyra_device* dev, test_output out, vmod::drm_kms_framebuffer* const* fbs) {
        vmod::intel_crtc* crtc = crtc_of(dev, vmod::PIPE_A);
        ASSERT_EQ(light(dev, crtc, out, fbs[0]), 0);
        cmt_flush();
        vmod::msleep(40);

        const vmod::drm_kms_plane_helper_ops* own = crtc->base.primary->helper_private;
        vmod::drm_kms_plane_helper_ops held = *own;
        held.prepare_fb = cmt_hold_prepare;
        crtc->base.primary->helper_private = &held;
        ASSERT_EQ(page_flip(dev, crtc, fbs[1], true), 0);
        crtc->base.primary->helper_private = own;
        ASSERT_NE(cmt_held_fence, nullptr);
        vmod::msleep(50);
        EXPECT_EQ(wrong_pixels(cmt_surfaces[0]), 0u) << "the tail waits: the old picture stays";

        unsigned long* flags = vmod::intel_gt_reset_flags(vmod::to_gt(dev));
        __atomic_fetch_or(flags, 1ul << vmod::VYRA_RESET_MODESET, __ATOMIC_SEQ_CST);
        vmod::bit_wake(flags, vmod::VYRA_RESET_MODESET);
        vmod::msleep(50);
        EXPECT_EQ(wrong_pixels(cmt_surfaces[1]), 0u) << "the reset released the tail";
        __atomic_fetch_and(flags, ~(1ul << vmod::VYRA_RESET_MODESET), __ATOMIC_SEQ_CST);
        vmod::vyra_sw_fence_drop_pending(cmt_held_fence);
        cmt_held_fence = nullptr;
        cmt_flush();
    });
}

}  // namespace

namespace {

// An asynchronous flip of pipe A's primary plane between two X-tiled
// framebuffers: the plane's control gets the asynchronous bit before the
// surface, the flip-done interrupt of plane 1 is unmasked for the flip and
// masked again once its event came (the blocking commit waits for it);
// the next synchronous flip first takes the asynchronous bit away.
TEST_F(CommitKbl, AnAsynchronousFlipArmsTheSurfaceWithTheAsyncBitAndEndsOnItsFlipDoneInterrupt)
{
    constexpr u32 plane_ctl = 0x70180, plane_surf = 0x7019c, de_pipe_a_imr = 0x44404;
    constexpr u32 async_bit = 1u << 9, plane1_flip_done = 1u << 3;
    warnings_expected = true;  // the state checks' readout mismatches
    surface_modifier = vmod::MOD_X_TILED;
    run_commits([&](vmod::vyra_device* dev, test_output out, vmod::drm_kms_framebuffer* const* fbs) {
        vmod::intel_crtc* crtc = crtc_of(dev, vmod::PIPE_A);
        ASSERT_EQ(light(dev, crtc, out, fbs[0]), 0);
        cmt_flush();
        vmod::msleep(40);
        ASSERT_EQ(wrong_pixels(cmt_surfaces[0]), 0u) << "the X-tiled surface scans out";

        size_t from = start_recording();
        ASSERT_EQ(commit(dev, false,
                         [&](vmod::display_atomic_state* s) {
                             vmod::drm_kms_crtc_state* cs = vmod::drm_atomic_fetch_crtc_state(&s->base, &crtc->base);
                             if (IS_ERR(cs))
                                 return static_cast<int>(PTR_ERR(cs));
                             cs->flip_async = 1;
                             return request_plane(s, crtc->base.primary, crtc, fbs[1]);
                         }),
                  0);
        EXPECT_EQ(wrong_pixels(cmt_surfaces[1]), 0u) << "the new picture";
        EXPECT_FALSE(board_has("flip_done timed out")) << "the event came from the flip-done interrupt";

        std::vector<u32> ctl = writes_of(gpu().regs(), plane_ctl, from);
        std::vector<u32> surf = writes_of(gpu().regs(), plane_surf, from);
        ASSERT_EQ(ctl.size(), 1u);
        EXPECT_NE(ctl[0] & async_bit, 0u);
        EXPECT_EQ(surf, std::vector<u32>{cmt_surfaces[1].ggtt});
        std::vector<u32> imr = writes_of(gpu().regs(), de_pipe_a_imr, from);
        ASSERT_EQ(imr.size(), 2u) << "unmasked for the flip, masked after it";
        EXPECT_EQ(imr[0] & plane1_flip_done, 0u);
        EXPECT_NE(imr[1] & plane1_flip_done, 0u);

        // Back to synchronous flips: the plane leaves the asynchronous mode
        // with an update of its own before the flip.
        from = start_recording();
        ASSERT_EQ(page_flip(dev, crtc, fbs[0]), 0);
        cmt_flush();
        vmod::msleep(40);
        ctl = writes_of(gpu().regs(), plane_ctl, from);
        ASSERT_FALSE(ctl.empty());
        for (u32 v : ctl)
            EXPECT_EQ(v & async_bit, 0u);
        EXPECT_EQ(reg(plane_ctl) & async_bit, 0u);
        EXPECT_EQ(wrong_pixels(cmt_surfaces[0]), 0u);
    });
}

}  // namespace

namespace {

class CommitTgl : public CommitKbl {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(0x9a49), 0x9a14); }
};

// A compressed 256x64 framebuffer over a GEM object of `pages` pages (16
// pages of Y tiles at pitch 1024, its CCS plane at pitch 128 after them),
// bound in place of the rig's second framebuffer; release gives everything
// back.
struct cmt_compressed_fb {
    gem_test::store_log log;
    vmod::drm_vyra_gem_object* obj = nullptr;
    vmod::drm_kms_framebuffer* fb = nullptr;
    const vmod::drm_kms_framebuffer* second = nullptr;

    void make(vmod::vyra_device* dev, u32 pages, const vmod::drm_kms_format_info* format, vmod::u64 modifier,
              u32 cc_offset = 0)
    {
        ASSERT_TRUE(gem_test::gem_state_setup(dev));
        obj = ggtt_test::store_object(dev, pages, &gem_test::real_store, &log);
        auto* ifb = static_cast<vmod::intel_display_fb*>(vmod::kzalloc(sizeof(vmod::intel_display_fb),
                                                                       vmod::ALLOC_KERNEL));
        fb = &ifb->base;
        fb->dev = &dev->drm;
        fb->format = format;
        fb->modifier = modifier;
        fb->flags = vmod::DRM_MODE_FB_MODIFIERS;
        fb->width = 256;
        fb->height = 64;
        fb->pitches[0] = 1024;
        fb->pitches[1] = 128;
        fb->offsets[1] = 16 * 4096;
        fb->offsets[2] = cc_offset;
        for (int i = 0; i < format->plane_count; i++)
            fb->obj[i] = &obj->base;
        ASSERT_EQ(vmod::intel_fb_layout_fill(dev, ifb), 0);
        ASSERT_EQ(vmod::drm_framebuffer_setup(&dev->drm, fb, &test_fb_funcs), 0);
        second = cmt_scanout.fb[1];
        cmt_scanout.fb[1] = fb;
    }

    void release(vmod::vyra_device* dev)
    {
        cmt_scanout.fb[1] = second;
        vmod::drm_framebuffer_unref(fb);
        vmod::vyra_gem_object_put(obj);
        gem_test::gem_state_drain(dev);
        gem_test::gem_state_teardown(dev);
    }
};

// A flip to a render-compressed framebuffer with a clear colour: the
// commit reads the colour from 16 bytes into the framebuffer's third
// colour plane and the plane's clear-colour registers get its low and
// high halves. 256x64 pixels: 16 pages of Y tiles, the CCS plane after
// them, the clear colour 64 bytes into the last page.
TEST_F(CommitTgl, AFlipToAClearColourFramebufferLoadsTheColourFromItsThirdPlane)
{
    static const vmod::drm_kms_format_info ccs_cc = {
        vmod::DRM_FORMAT_XRGB8888, 24, 3, {4, 1, 0, 0}, {1, 2, 2, 0}, {1, 1, 1, 0}, 1, 1, false, false};
    constexpr u32 cc_offset = 20 * 4096 + 64, pages = 21;
    constexpr vmod::u64 colour = 0x1122334455667788ull;
    constexpr u32 plane_1a_cc_low = 0x701b4, plane_1a_cc_high = 0x701b8;
    warnings_expected = true;  // the state checks' readout mismatches
    run_commits([&](vmod::vyra_device* dev, test_output out, vmod::drm_kms_framebuffer* const* fbs) {
        vmod::intel_crtc* crtc = crtc_of(dev, vmod::PIPE_A);
        ASSERT_EQ(light(dev, crtc, out, fbs[0]), 0);
        cmt_flush();

        // The flip gets the second binding.
        cmt_compressed_fb ccs;
        ccs.make(dev, pages, &ccs_cc, vmod::MOD_Y_TILED_GEN12_RC_CCS_CC, cc_offset);
        ASSERT_FALSE(HasFatalFailure());
        auto* bytes = static_cast<vmod::u8*>(vmod::vyra_gem_object_lock_and_map(ccs.obj, vmod::MAP_WB));
        ASSERT_FALSE(IS_ERR(bytes));
        std::memset(bytes, 0, pages * 4096);
        std::memcpy(bytes + cc_offset + 16, &colour, sizeof colour);
        vmod::vyra_gem_object_unpin_map(ccs.obj);

        size_t from = start_recording();
        ASSERT_EQ(page_flip(dev, crtc, ccs.fb), 0);
        cmt_flush();
        EXPECT_EQ(to_plane_state(crtc->base.primary->state)->clear_color, colour);
        EXPECT_EQ(writes_of(gpu().regs(), plane_1a_cc_low, from), std::vector<u32>{0x55667788u});
        EXPECT_EQ(writes_of(gpu().regs(), plane_1a_cc_high, from), std::vector<u32>{0x11223344u});
        EXPECT_FALSE(board_has("drm_WARN_ON(ret)")) << board();

        // Back to the linear framebuffer, and the object's last user goes.
        ASSERT_EQ(page_flip(dev, crtc, fbs[0]), 0);
        cmt_flush();
        ccs.release(dev);
    });
}

}  // namespace

namespace {

// The state check reads the planes' watermarks and DDB shares back: a
// register that does not keep what the commit wrote is reported as an
// error (whatever verbose_state_checks says) and the commit completes.
// Plane 1A's registers: its level-0 and transition watermarks (blocks one
// off) and its DDB entry (end one off).
struct wm_fault_case {
    const char* name;
    u32 offset;
    u32 flip;
    const char* message;
};

void PrintTo(const wm_fault_case& c, std::ostream* os) { *os << c.name; }

const wm_fault_case wm_fault_cases[] = {
    {"Wm0", 0x70240, 1u, "] mismatch in WM0 (expected e="},
    {"TransWm", 0x70268, 1u, "] mismatch in trans WM (expected e="},
    {"Ddb", 0x7027c, 1u << 16, "] mismatch in DDB (expected ("},
};

class CommitKblWmFault : public CommitKbl, public testing::WithParamInterface<wm_fault_case> {};

}  // namespace

TEST_P(CommitKblWmFault, AWatermarkRegisterThatLostItsValueIsReported)
{
    const wm_fault_case& c = GetParam();
    warnings_expected = true;  // the state checks' readout mismatches
    run_commits([&](vmod::vyra_device* dev, test_output out, vmod::drm_kms_framebuffer* const* fbs) {
        dev->params.verbose_state_checks = false;
        sim::gpu::regfile& regs = gpu().regs();
        regs.on_write(c.offset, [&regs, &c](u32 offset, u32, u32 value) { regs.set(offset, value ^ c.flip); });
        vmod::intel_crtc* crtc = crtc_of(dev, vmod::PIPE_A);
        ASSERT_EQ(light(dev, crtc, out, fbs[0]), 0);
        cmt_flush();
        const std::string plane = "[drm] *ERROR* [PLANE:" + std::to_string(crtc->base.primary->base.id) + ":";
        EXPECT_EQ(count_of(board(), c.message), 1u) << board();
        EXPECT_TRUE(board_has(plane)) << board();
        EXPECT_FALSE(board_has("mismatch in DBUF Slices")) << board();
        EXPECT_TRUE(crtc->active);
    });
}

INSTANTIATE_TEST_SUITE_P(Registers, CommitKblWmFault, testing::ValuesIn(wm_fault_cases),
                         [](const testing::TestParamInfo<wm_fault_case>& i) { return std::string(i.param.name); });

// Display version 11 on: the DBUF slices powered are checked against the
// device's record; a slice that does not keep its power request is
// reported (the pipe's share spans both slices of Tiger Lake).
TEST_F(CommitTgl, ADbufSliceThatDidNotPowerUpIsReported)
{
    constexpr u32 dbuf_ctl_s2 = 0x44fe8;
    warnings_expected = true;  // the slice's power time-out and the readout mismatches
    run_commits([&](vmod::vyra_device* dev, test_output out, vmod::drm_kms_framebuffer* const* fbs) {
        sim::gpu::regfile& regs = gpu().regs();
        regs.on_write(dbuf_ctl_s2, [&regs](u32 offset, u32, u32) { regs.set(offset, 0); });
        vmod::intel_crtc* crtc = crtc_of(dev, vmod::PIPE_A);
        ASSERT_EQ(light(dev, crtc, out, fbs[0]), 0);
        cmt_flush();
        EXPECT_EQ(count_of(board(), "[drm] *ERROR* mismatch in DBUF Slices (expected 0x3, got 0x1)"), 1u) << board();
        EXPECT_FALSE(board_has("] mismatch in DDB")) << board();
    });
}

namespace {

// A render-compressed framebuffer on Tiger Lake: 256x64 pixels of Y tiles
// (pitch 1024, 16 pages), its CCS plane right after them (pitch 128, a
// byte of CCS per two pixels and 32 rows). The plane finds the CCS data
// PLANE_AUX_DIST bytes above its surface, at the same x/y as its pixels:
// a window panned down half the framebuffer keeps its surface at the
// start (the CCS plane has no 16 KiB step that matches a later one) and
// moves its x/y instead.
struct ccs_pan_case {
    const char* name;
    int src_y;
    u32 aux_dist;
    u32 offset;  // PLANE_OFFSET: y << 16 | x
};

void PrintTo(const ccs_pan_case& c, std::ostream* os) { *os << c.name; }

const ccs_pan_case ccs_pan_cases[] = {
    {"Whole", 0, 16 * 4096, 0},
    {"PannedDown", 32, 16 * 4096, 32u << 16},
};

class CommitTglCcs : public CommitTgl, public testing::WithParamInterface<ccs_pan_case> {};

}  // namespace

TEST_P(CommitTglCcs, PlaneAuxDistPointsAtTheCcsDataOfTheWindow)
{
    static const vmod::drm_kms_format_info rc_ccs = {
        vmod::DRM_FORMAT_XRGB8888, 24, 2, {4, 1, 0, 0}, {1, 2, 0, 0}, {1, 1, 0, 0}, 1, 1, false, false};
    constexpr u32 pages = 20;
    constexpr u32 plane_1a_surf = 0x7019c, plane_1a_offset = 0x701a4, plane_1a_aux_dist = 0x701c0;
    const ccs_pan_case& c = GetParam();
    warnings_expected = true;  // the state checks' readout mismatches
    run_commits([&](vmod::vyra_device* dev, test_output out, vmod::drm_kms_framebuffer* const* fbs) {
        vmod::intel_crtc* crtc = crtc_of(dev, vmod::PIPE_A);
        ASSERT_EQ(light(dev, crtc, out, fbs[0]), 0);
        cmt_flush();

        cmt_compressed_fb ccs;
        ccs.make(dev, pages, &rc_ccs, vmod::MOD_Y_TILED_GEN12_RC_CCS);
        ASSERT_FALSE(HasFatalFailure());

        size_t from = start_recording();
        ASSERT_EQ(commit(dev, false,
                         [&](vmod::display_atomic_state* s) {
                             int e = request_plane(s, crtc->base.primary, crtc, ccs.fb);
                             if (e)
                                 return e;
                             vmod::drm_kms_plane_state* ps =
                                 vmod::drm_atomic_fetch_plane_state(&s->base, crtc->base.primary);
                             ps->src_y = static_cast<u32>(c.src_y) << 16;
                             ps->src_h = static_cast<u32>(64 - c.src_y) << 16;
                             ps->crtc_h = static_cast<u32>(64 - c.src_y);
                             return 0;
                         }),
                  0);
        cmt_flush();
        EXPECT_EQ(writes_of(gpu().regs(), plane_1a_aux_dist, from), std::vector<u32>{c.aux_dist});
        EXPECT_EQ(writes_of(gpu().regs(), plane_1a_offset, from), std::vector<u32>{c.offset});
        EXPECT_EQ(writes_of(gpu().regs(), plane_1a_surf, from), std::vector<u32>{cmt_surfaces[1].ggtt});
        EXPECT_FALSE(board_has("due to CCS")) << board();

        ASSERT_EQ(page_flip(dev, crtc, fbs[0]), 0);
        cmt_flush();
        ccs.release(dev);
    });
}

INSTANTIATE_TEST_SUITE_P(Windows, CommitTglCcs, testing::ValuesIn(ccs_pan_cases),
                         [](const testing::TestParamInfo<ccs_pan_case>& i) { return std::string(i.param.name); });

namespace {

// The task each commit tail ran its pipe updates in.
std::vector<std::string> cmt_tail_tasks;
void (*cmt_pipe_enables)(vmod::display_atomic_state*);
void cmt_noting_pipe_enables(vmod::display_atomic_state* state)
{
    char name[32];
    cmt_tail_tasks.push_back(vmod::zuv_task_get_name(name, sizeof name, vmod::zuv_current_task()));
    cmt_pipe_enables(state);
}

}  // namespace

// Non-blocking commits run their tails on the display's own queues: a
// modeset on the ordered "vyra_modeset" queue (one at a time, so two can
// never overlap), a flip on "vyra_flip"; a blocking one in the caller.
TEST_F(CommitKbl, NonBlockingTailsRunOnTheModesetAndTheFlipQueue)
{
    warnings_expected = true;  // the state checks' readout mismatches
    run_commits([&](vmod::vyra_device* dev, test_output out, vmod::drm_kms_framebuffer* const* fbs) {
        vmod::intel_crtc* crtc = crtc_of(dev, vmod::PIPE_A);
        cmt_tail_tasks.clear();
        cmt_pipe_enables = dev->display.commit_pipe_enables;
        dev->display.commit_pipe_enables = cmt_noting_pipe_enables;
        ASSERT_EQ(light(dev, crtc, out, fbs[0], true), 0);
        cmt_flush();
        vmod::msleep(40);
        ASSERT_EQ(page_flip(dev, crtc, fbs[1], true), 0);
        cmt_flush();
        char caller[32];
        vmod::zuv_task_get_name(caller, sizeof caller, vmod::zuv_current_task());
        ASSERT_EQ(page_flip(dev, crtc, fbs[0]), 0);
        cmt_flush();
        dev->display.commit_pipe_enables = cmt_pipe_enables;
        ASSERT_EQ(cmt_tail_tasks.size(), 3u);
        EXPECT_EQ(cmt_tail_tasks[0].rfind("vyra_modeset/", 0), 0u) << cmt_tail_tasks[0];
        EXPECT_EQ(cmt_tail_tasks[1].rfind("vyra_flip/", 0), 0u) << cmt_tail_tasks[1];
        EXPECT_EQ(cmt_tail_tasks[2], caller);
    });
}

namespace {

// Where the last reference on each committed state went: inside an
// interrupt-off section or not.
std::vector<bool> cmt_freed_with_irqs_off;
void cmt_noting_state_free(vmod::drm_kms_atomic_state* state)
{
    cmt_freed_with_irqs_off.push_back(vmod::zuv_irq_nest_of_slot()->depth > 0);
    vmod::display_atomic_state_free(state);
}

}  // namespace

// The readiness fence of a commit may be released from interrupt context
// (a fence it waited on signalled there): its reference on the state goes
// to the deferred free list, and the state is freed later by the free
// work, not inside the interrupt-off section. Here the fence is released
// last: a display reset let the held-up flip's tail through without it.
TEST_F(CommitKbl, AStateWhoseReadinessFenceGoesLastIsFreedOutsideTheInterruptOffSection)
{
    warnings_expected = true;  // the state checks' readout mismatches
    run_commits([&](vmod::vyra_device* dev, test_output out, vmod::drm_kms_framebuffer* const* fbs) {
        vmod::drm_kms_config_funcs funcs = *dev->drm.mode_config.funcs;
        funcs.atomic_state_free = cmt_noting_state_free;
        dev->drm.mode_config.funcs = &funcs;
        vmod::intel_crtc* crtc = crtc_of(dev, vmod::PIPE_A);
        ASSERT_EQ(light(dev, crtc, out, fbs[0]), 0);
        cmt_flush();

        const vmod::drm_kms_plane_helper_ops* own = crtc->base.primary->helper_private;
        vmod::drm_kms_plane_helper_ops held = *own;
        held.prepare_fb = cmt_hold_prepare;
        crtc->base.primary->helper_private = &held;
        ASSERT_EQ(page_flip(dev, crtc, fbs[1], true), 0);
        crtc->base.primary->helper_private = own;
        ASSERT_NE(cmt_held_fence, nullptr);
        unsigned long* flags = vmod::intel_gt_reset_flags(vmod::to_gt(dev));
        __atomic_fetch_or(flags, 1ul << vmod::VYRA_RESET_MODESET, __ATOMIC_SEQ_CST);
        vmod::bit_wake(flags, vmod::VYRA_RESET_MODESET);
        vmod::msleep(50);
        __atomic_fetch_and(flags, ~(1ul << vmod::VYRA_RESET_MODESET), __ATOMIC_SEQ_CST);
        cmt_flush();

        cmt_freed_with_irqs_off.clear();
        {
            vmod::irq_lock_guard interrupt_context;
            vmod::vyra_sw_fence_drop_pending(cmt_held_fence);
        }
        cmt_held_fence = nullptr;
        cmt_flush();
        EXPECT_EQ(cmt_freed_with_irqs_off, std::vector<bool>{false}) << "the flip's state, freed by the free work";
        dev->drm.mode_config.funcs = &cmt_config_funcs;
    });
}

// A modeset re-arms the one-shot check for unclaimed register accesses:
// an access that hit no register before it is found (and cleared) by the
// tail, and reporting is switched on for the next one; a flip does not
// look.
TEST_F(CommitKbl, AModesetReArmsTheUnclaimedAccessCheckAndAFlipDoesNot)
{
    constexpr u32 fpga_dbg = 0x42300, unclaimed_bit = 1u << 31, nowhere = 0x1a0000;
    warnings_expected = true;  // the state checks' readout mismatches
    run_commits([&](vmod::vyra_device* dev, test_output out, vmod::drm_kms_framebuffer* const* fbs) {
        vmod::intel_crtc* crtc = crtc_of(dev, vmod::PIPE_A);
        ASSERT_EQ(light(dev, crtc, out, fbs[0]), 0);
        cmt_flush();
        (void)vmod::intel_de_read(dev, vmod::vyra_reg(nowhere));
        ASSERT_EQ(reg(fpga_dbg), unclaimed_bit);
        ASSERT_EQ(page_flip(dev, crtc, fbs[1]), 0);
        cmt_flush();
        EXPECT_EQ(reg(fpga_dbg), unclaimed_bit) << "a flip does not look";
        EXPECT_EQ(dev->params.mmio_debug, 0);

        // The pipe goes off: a modeset.
        ASSERT_EQ(commit(dev, false,
                         [&](vmod::display_atomic_state* s) {
                             vmod::drm_kms_crtc_state* cs = vmod::drm_atomic_fetch_crtc_state(&s->base, &crtc->base);
                             if (IS_ERR(cs))
                                 return static_cast<int>(PTR_ERR(cs));
                             int e = vmod::drm_atomic_set_mode_for_crtc(cs, nullptr);
                             if (e)
                                 return e;
                             cs->enable = cs->active = 0;
                             vmod::drm_kms_connector_state* conn =
                                 vmod::drm_atomic_fetch_connector_state(&s->base, out.connector);
                             if (IS_ERR(conn))
                                 return static_cast<int>(PTR_ERR(conn));
                             e = vmod::drm_atomic_connector_state_link_crtc(conn, nullptr);
                             return e ? e : request_plane(s, crtc->base.primary, crtc, nullptr);
                         }),
                  0);
        cmt_flush();
        EXPECT_EQ(reg(fpga_dbg), 0u) << "the modeset's tail found and cleared it";
        EXPECT_EQ(dev->params.mmio_debug, 1) << "reporting is on for the next one";
        EXPECT_TRUE(board_has("Unclaimed register detected, enabling oneshot unclaimed register reporting."))
            << board();
    }, vmod::DRM_DBG_CAT_KMS | vmod::DRM_DBG_CAT_DRIVER);
}

namespace {

int cmt_refused_prepare(vmod::drm_kms_plane*, vmod::drm_kms_plane_state*) { return -EINVAL; }

const vmod::drm_kms_plane_helper_ops cmt_refusing_plane_ops = [] {
    vmod::drm_kms_plane_helper_ops ops{};
    ops.prepare_fb = cmt_refused_prepare;
    return ops;
}();

// A legacy cursor update is not paced by the vblank (its flip counts as
// done at once). Below display version 9 a commit that must wait for the
// vblank, for watermarks the firmware left (post_vblank_update) or for
// watermarks to update after it, stops being one before anything else
// happens; from version 9 on it stays one.
struct legacy_cursor_case {
    const char* name;
    u16 device;
    bool post_vblank_update;
    bool wm_update_after;
    bool stays_legacy;
};

void PrintTo(const legacy_cursor_case& c, std::ostream* os) { *os << c.name; }

const legacy_cursor_case legacy_cursor_cases[] = {
    {"BdwFirmwareWatermarks", 0x1616, true, false, false},
    {"BdwWatermarksAfterTheVblank", 0x1616, false, true, false},
    {"BdwNothingToWaitFor", 0x1616, false, false, true},
    {"KblFirmwareWatermarks", kbl_gpu, true, false, true},
};

class CommitLegacyCursor : public PipeTestOn<kbl_gpu>, public testing::WithParamInterface<legacy_cursor_case> {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(GetParam().device)); }
};

}  // namespace

TEST_P(CommitLegacyCursor, ACursorUpdateThatWaitsForTheVblankIsNoLegacyUpdate)
{
    const legacy_cursor_case& c = GetParam();
    run_pipes([&](vmod::vyra_device* dev) {
        dev->drm.mode_config.funcs = &cmt_config_funcs;
        vmod::intel_crtc* crtc = crtc_of(dev, vmod::PIPE_A);
        const vmod::drm_kms_plane_helper_ops* own = crtc->base.primary->helper_private;
        crtc->base.primary->helper_private = &cmt_refusing_plane_ops;
        vmod::drm_kms_acquire_ctx ctx;
        vmod::drm_modeset_acquire_ctx_init(&ctx, 0);
        vmod::drm_kms_atomic_state* base = vmod::drm_atomic_state_create(&dev->drm);
        ASSERT_NE(base, nullptr);
        base->acquire_ctx = &ctx;
        vmod::drm_kms_crtc_state* cs = vmod::drm_atomic_fetch_crtc_state(base, &crtc->base);
        ASSERT_FALSE(IS_ERR(cs));
        vmod::to_crtc_state(cs)->wm.post_vblank_update = c.post_vblank_update;
        vmod::to_crtc_state(cs)->wm_update_after = c.wm_update_after;
        ASSERT_FALSE(IS_ERR(vmod::drm_atomic_fetch_plane_state(base, crtc->base.primary)));
        base->flags |= vmod::DRM_ATOMIC_LEGACY_CURSOR;

        // The plane preparation refuses: the commit ends right after it.
        EXPECT_EQ(vmod::intel_modeset_atomic_commit(&dev->drm, base, true), -EINVAL);
        EXPECT_EQ((base->flags & vmod::DRM_ATOMIC_LEGACY_CURSOR) != 0, c.stays_legacy);

        vmod::drm_atomic_state_put(base);
        vmod::drm_modeset_unlock_ctx_locks(&ctx);
        vmod::drm_modeset_acquire_ctx_fini(&ctx);
        crtc->base.primary->helper_private = own;
        display_commit_flush(dev);
    });
}

INSTANTIATE_TEST_SUITE_P(Platforms, CommitLegacyCursor, testing::ValuesIn(legacy_cursor_cases),
                         [](const testing::TestParamInfo<legacy_cursor_case>& i) { return std::string(i.param.name); });

// A pipe whose stream the compression engine compresses (8 bits per pixel,
// one engine): the engine's registers read back as the commit set them, so
// the state check after the modeset finds no compression mismatch.
TEST_F(CommitTgl, ACompressedPipeReadsItsCompressionBackAndVerifies)
{
    constexpr u32 pipe_a_dss_ctl2 = 0x78004, left_branch = 1u << 31;
    warnings_expected = true;  // the state checks' other readout mismatches
    run_commits([&](vmod::vyra_device* dev, test_output out, vmod::drm_kms_framebuffer* const* fbs) {
        dev->params.verbose_state_checks = false;
        out.encoder->compute = [](vmod::crtc_state* cs, vmod::drm_kms_connector_state*) {
            cs->port_clock = 148500;
            cs->dsc.compression_enable = true;
            cs->dsc.compressed_bpp = 8;
            cs->dsc.config.bits_per_pixel = 8 << 4;
            return 0;
        };
        auto acts = recorder.act;
        // As the DDI port's enable does: the engine on before the port.
        recorder.act = [&](const std::string& hook, vmod::intel_encoder* e, const vmod::crtc_state* cs) {
            if (hook == "prepare_enable")
                vmod::intel_vdsc_program_and_enable(nullptr, cs);
            acts(hook, e, cs);
        };
        vmod::intel_crtc* crtc = crtc_of(dev, vmod::PIPE_A);
        ASSERT_EQ(light(dev, crtc, out, fbs[0]), 0);
        cmt_flush();
        recorder.act = acts;
        EXPECT_NE(reg(pipe_a_dss_ctl2) & left_branch, 0u) << "the engine runs";
        EXPECT_TRUE(board_has("[CRTC:" + std::to_string(crtc->base.base.id) + ":pipe A]\n")) << "the pipe was verified";
        const std::string verified = "*ERROR* [CRTC:" + std::to_string(crtc->base.base.id) + ":pipe A] mismatch in ";
        EXPECT_TRUE(board_has(verified)) << "the test output's own readout gaps are reported";
        EXPECT_FALSE(board_has(verified + "dsc.")) << board();
    });
}
