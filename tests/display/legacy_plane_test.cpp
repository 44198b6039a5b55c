// The planes of display versions 2 to 8 on a running G45 pipe: the primary
// plane shows the framebuffer, the cursor moves through the legacy fast
// path writing only its position and base (sign and magnitude at negative
// positions, the capture clipped), a pending modeset sends the update down
// the atomic path; and the checks that need no running pipe: cursor sizes
// per platform, the rotated surface offsets of IVYBRIDGE and HASWELL,
// sprite scaling limits and names, the set-colour-key request's refusals;
// and what a sprite update writes per family (keys, CHERRYVIEW's colour
// conversion of YUV on pipe B).
#include "check_support.h"
#include "gem/ggtt_support.h"
#include "pipe_support.h"

#include "gpu/display.h"
#include "gpu/gpu.h"
#include "host/memory.h"

#include "drivers/gpu/drm/vyra/display/i9xx_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_fb_pin.h"
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_enable.h"
#include "drivers/gpu/drm/vyra/display/intel_sprite.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_atomic.h>
#include <drm/drm_blend.h>
#include <drm/drm_dumb_buffers.h>
#include <drm/drm_file.h>
#include <drm/drm_gem.h>
#include <drm/drm_prime.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_plane.h>
#include <vantu/delay.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

using namespace vmod;
using namespace display_test;

namespace {

// The simulated GPU's device id is used three times: as the template argument of the G45 fixtures,
// in the machine that LegacyPlanesRunning builds, and in SpriteProgG45. Changing it moves all of
// them to another device.
constexpr u16 lp_g45_gpu = 0x2e22;
using LegacyPlanesG45 = PipeTestOn<lp_g45_gpu>;

// The G45's own host bridge: the global GTT's size and stolen memory.
constexpr u16 lp_g45_bridge = 0x2e20;
// This is the size of the XGA mode that light_pipe_a sets, so a primary framebuffer of lp_w x lp_h
// covers the pipe exactly and the captured image must have the same size.
constexpr u32 lp_w = 1024, lp_h = 768;

// Each position gets a colour that depends on x and y, so a shifted or wrongly strided image shows
// up as wrong pixels. At (54, 10) the blue byte is (270 + 30) & 0xff = 0x2c, the green 54 ^ 10 =
// 0x3c and the red 0x0a, giving 0x0a3c2c. The top byte stays 0, so the value compares with a
// capture masked to 24 bits without being masked itself.
u32 lp_primary_pixel(u32 x, u32 y) { return ((x * 5 + y * 3) & 0xff) | ((x ^ y) & 0xff) << 8 | (y & 0x7f) << 16; }
// Opaque, so that the pre-multiplied cursor shows as it is.
u32 lp_cursor_pixel(u32 x, u32 y) { return 0xff000000u | (x * 4) << 16 | (y * 4) << 8 | 0x80; }

// Tests on a G45 whose pipe A scans out. A test lights the pipe with light_pipe_a, then works
// inside with_ggtt, where framebuffer_of can make images that are pinned into the global GTT. It
// checks the result in two ways: the register writes through plane_writes and the picture through
// the display's capture.
class LegacyPlanesRunning : public LegacyPlanesG45 {
protected:
    // The machine is built here so that it carries the G45's host bridge id along with the GPU.
    sim::machine_config config() override
    {
        return vyra_test::pc_with(vyra_test::gpu_of(lp_g45_gpu), lp_g45_bridge);
    }

    // The GEM state and the global GTT as the load sets them up, around
    // body; everything freed is drained before the GTT goes.
    void with_ggtt(vyra_device* dev, const std::function<void()>& body)
    {
        // A failed ASSERT returns from this helper, so body runs only when all four steps
        // succeeded. The GEM state comes first and the GTT is built on top of it.
        ASSERT_TRUE(gem_test::gem_state_setup(dev));
        ASSERT_EQ(intel_ggtt_detect(dev), 0);
        ASSERT_EQ(intel_ggtt_hw_setup(dev), 0);
        ASSERT_EQ(intel_ggtt_reserve_and_clear(dev), 0);
        body();
        // The teardown mirrors the set-up: the GTT goes in its two stages while the GEM state
        // still exists, and the GEM state goes last. body must have dropped its pins and object
        // references by now.
        gem_test::gem_state_drain(dev);
        intel_ggtt_teardown(dev);
        intel_ggtt_late_teardown(dev);
        gem_test::gem_state_teardown(dev);
    }

    // A linear framebuffer over a new object of real pages holding the
    // pixels of w x h (the caller keeps the object's reference).
    drm_kms_framebuffer* framebuffer_of(vyra_device* dev, u32 fourcc, u32 w, u32 h, u32 (*pixel)(u32, u32),
                                        drm_vyra_gem_object** out_obj)
    {
        // Each object gets a log of its own, and its address is passed on below. The entry is
        // added first so that logs.back() is the new one.
        logs.emplace_back();
        u32 bytes = w * h * 4;
        // The byte size is rounded up to whole pages: 1024 x 768 x 4 is 3145728 bytes, or 768
        // pages of 4096, and a 64x64 cursor takes 16384 bytes, or 4 pages. The object is handed
        // out through out_obj before the mapping or the framebuffer can fail, so the caller has
        // the reference on those paths too.
        drm_vyra_gem_object* obj =
            ggtt_test::store_object(dev, (bytes + PAGE_SIZE - 1) / PAGE_SIZE, &gem_test::real_store, &logs.back());
        *out_obj = obj;
        auto* px = static_cast<u32*>(vyra_gem_object_lock_and_map(obj, MAP_WB));
        // The mapping reports failure as an error pointer and not as null, hence IS_ERR. The
        // helper returns a value and so cannot use ASSERT; it records the failure and returns
        // null, which the caller asserts on.
        if (IS_ERR(px)) {
            ADD_FAILURE() << "the object is not mapped";
            return nullptr;
        }
        // The index y * w + x assumes rows without padding, which is what the pitch of w * 4
        // declares below. Change the two together.
        for (u32 y = 0; y < h; y++)
            for (u32 x = 0; x < w; x++)
                px[y * w + x] = pixel(x, y);
        vyra_gem_object_unpin_map(obj);

        // The request is filled in as a client would do it, with the modifiers flag set so that
        // the linear modifier counts as given. The object is passed to the initialisation
        // directly, so this helper never looks handle 1 up in a file.
        drm_kms_fb_cmd cmd{};
        cmd.width = w;
        cmd.height = h;
        cmd.pixel_format = fourcc;
        cmd.flags = DRM_MODE_FB_MODIFIERS;
        cmd.handles[0] = 1;
        cmd.pitches[0] = w * 4;
        cmd.modifier[0] = DRM_FORMAT_MOD_LINEAR;
        auto* fb = static_cast<intel_display_fb*>(kzalloc(sizeof(intel_display_fb), ALLOC_KERNEL));
        int err = intel_display_fb_init(fb, obj, &cmd);
        // After a refused initialisation the allocation still belongs to this function and is
        // freed here. On success the caller gets the framebuffer with its first reference and has
        // to drop it.
        if (err) {
            ADD_FAILURE() << "framebuffer refused: " << err;
            kfree(fb);
            return nullptr;
        }
        return &fb->base;
    }

    // A deque, because appending to it leaves the existing elements where they are. The address
    // given out for the first framebuffer's log stays valid when a second one is added; a vector
    // could move it.
    std::deque<gem_test::store_log> logs;

    // Pipe A lit at XGA on the analog output, its PLL written as the clock
    // code would.
    intel_crtc* light_pipe_a(vyra_device* dev)
    {
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        // The output is a test double whose hooks are recorded, so no real encoder code programs
        // the clock. That is why the recorder's action below has to write the PLL.
        test_output out = test_output_new(dev, INTEL_OUTPUT_ANALOG, PORT_A);
        note_all_hooks(out);
        // The PLL value computed for the CRTC state is written to DPLL A when the prepare_enable
        // hook runs, which is inside the enable sequence. dev is captured by value because the
        // recorder keeps the action after this function has returned.
        recorder.act = [dev](const std::string& hook, intel_encoder*, const crtc_state* cs) {
            if (hook == "prepare_enable")
                intel_de_write(dev, vyra_reg(0x6014), cs->dpll_hw_state.dpll);
        };
        light_crtc(dev, crtc, out, mode_xga(), [&](display_atomic_state* s, crtc_state*) {
            intel_crtc_enable_step(s, crtc);
        });
        // Bit 30 of pipe A's configuration register reports that the pipe really runs, which is
        // more than the enable bit having been written. This is an EXPECT because a function that
        // returns a value cannot use ASSERT.
        EXPECT_EQ(intel_de_wait_for_set(dev, vyra_reg(0x70008), 1u << 30, 50), 0) << "pipe A running";
        return crtc;
    }

    // The cursor and primary block writes since from, as "offset <- value".
    std::vector<std::string> plane_writes(size_t from)
    {
        // Gives the writes in the order they were made, so that a test can compare the whole
        // sequence with one vector and catch an extra write as well as a missing one. Trace
        // recording must be on, and from is the trace size taken before the action.
        std::vector<std::string> out;
        const auto& t = gpu().regs().trace();
        // The range starts at the cursor's control register 0x70080 and ends before 0x70280. It
        // takes in the cursor's position and base and the primary plane's block at 0x70180, and
        // leaves out the pipe configuration at 0x70008.
        for (size_t i = from; i < t.size(); i++)
            if (t[i].write && t[i].offset >= 0x70080 && t[i].offset < 0x70280) {
                char buf[32];
                snprintf(buf, sizeof buf, "%05x <- %08x", t[i].offset, t[i].value);
                out.push_back(buf);
            }
        return out;
    }
};

// The atomic path's check, which stops the update there: the slow path
// was taken.
int lp_atomic_checks;
// Stands in for the driver's atomic check: it counts the call and refuses, so nothing is
// committed. The error is -EBUSY because -EDEADLK is how DRM's modeset locking asks for a backoff
// and retry. A test sets or tracks the counter itself, since it is shared by the tests of this
// program.
int lp_refusing_check(drm_dev*, drm_kms_atomic_state*)
{
    lp_atomic_checks++;
    return -EBUSY;
}

// Calls the cursor plane's legacy update hook with the locks it runs under: the CRTC's mutex, then
// the plane's, both in one acquire context. The image size is fixed at 64x64; only the framebuffer
// and the position vary.
int lp_cursor_update(intel_plane* cursor, intel_crtc* crtc, drm_kms_framebuffer* fb, int x, int y)
{
    return drm_modeset_run_with_backoff(0, [&](drm_kms_acquire_ctx* ctx) {
        int err = drm_modeset_take_lock(&crtc->base.mutex, ctx);
        if (!err)
            err = drm_modeset_take_lock(&cursor->base.mutex, ctx);
        // A lock error goes back to the backoff helper, which owns the context and decides whether
        // to try again. The update hook must not run with only one of the locks held.
        if (err)
            return err;
        // The destination size is in whole pixels and the source rectangle in 16.16 fixed point,
        // so 64 pixels are 64 << 16 = 0x400000. Both describe the same 64x64 image, which means no
        // scaling.
        return cursor->base.funcs->update_plane(&cursor->base, &crtc->base, fb, x, y, 64, 64, 0, 0, 64 << 16,
                                                64 << 16, ctx);
    });
}

// The steps build on each other: the primary is programmed by hand, the cursor is shown by the
// fast path, then it is moved, then a pending modeset diverts the update. The pin count and the
// frontbuffer bits are checked after the steps because a leaked or lost pin would not show in the
// picture.
TEST_F(LegacyPlanesRunning, ThePrimaryShowsTheFramebufferAndTheCursorMovesByPositionAndBaseAlone)
{
    run_pipes(
        [&](vyra_device* dev) {
            intel_crtc* crtc = light_pipe_a(dev);
            if (HasFatalFailure())
                return;
            dev->drm.mode_config.cursor_width = dev->drm.mode_config.cursor_height = 64;
            crtc_state* cs = to_crtc_state(crtc->base.state);
            ASSERT_TRUE(cs->hw.active);
            // The modeset is done: the next updates are plain flips.
            cs->uapi.changed = 0;

            with_ggtt(dev, [&] {
                intel_plane* primary = to_intel_plane(crtc->base.primary);
                intel_plane* cursor = to_intel_plane(crtc->base.cursor);
                drm_vyra_gem_object *pobj = nullptr, *cobj = nullptr;
                drm_kms_framebuffer* pfb = framebuffer_of(dev, DRM_FORMAT_XRGB8888, lp_w, lp_h, lp_primary_pixel, &pobj);
                drm_kms_framebuffer* cfb = framebuffer_of(dev, DRM_FORMAT_ARGB8888, 64, 64, lp_cursor_pixel, &cobj);
                ASSERT_TRUE(pfb && cfb);
                // The tracker is fetched while this function still holds its own reference to the
                // cursor's framebuffer. It is used until the end of the test, where the cursor's
                // bits are taken off it before the plane state lets the framebuffer go.
                frontbuffer_tracker* cursor_front = to_intel_display_fb(cfb)->frontbuffer_ref;

                // The primary through its check, its pin and programming.
                plane_state* ps = to_plane_state(primary->base.state);
                // The state is filled in the order a commit works: the request's values, their
                // copy into the hardware part, the check, the pin and only then the programming.
                // The source size is in 16.16 fixed point, so 1024 pixels become 0x04000000.
                drm_atomic_plane_state_set_fb(&ps->uapi, pfb);
                ps->uapi.crtc = &crtc->base;
                ps->uapi.src_w = lp_w << 16;
                ps->uapi.src_h = lp_h << 16;
                ps->uapi.crtc_w = lp_w;
                ps->uapi.crtc_h = lp_h;
                plane_state_hw_from_uapi(ps, ps, crtc);
                ASSERT_EQ(primary->hook_check(cs, ps), 0);
                ASSERT_TRUE(ps->uapi.visible);
                // The pin has to come before the update, since it provides ps->ggtt_vma, whose
                // offset the surface register must hold.
                ASSERT_EQ(intel_plane_pin_framebuffer(ps), 0);
                primary->hook_update(primary, cs, ps);
                // The mask covers the enable bit 31 and the format field in bits 29:26. Bit 30 is
                // left out, so its value does not affect the result. 0x98000000 is bit 31 with
                // 0x18000000 in the format field.
                EXPECT_EQ(reg(0x70180) & 0xbc000000u, 0x98000000u) << "enabled, XRGB8888";
                EXPECT_EQ(reg(0x7019c), vyra_vma_offset(ps->ggtt_vma));

                // The cursor's first image goes through the fast path too,
                // which binds it itself.
                cs->active_planes |= 1u << PLANE_PRIMARY;
                gpu().regs().record_trace(true, true);
                // The current state already gets the CRTC, the 64x64 size and the framebuffer, so
                // that the update below changes neither the size nor the visibility of the plane.
                // A change of size would send it down the atomic path, as the host cursor's test
                // shows.
                plane_state* cur = to_plane_state(cursor->base.state);
                cur->uapi.crtc = &crtc->base;
                cur->uapi.crtc_w = cur->uapi.crtc_h = 64;
                cur->uapi.src_w = cur->uapi.src_h = 64 << 16;
                drm_atomic_plane_state_set_fb(&cur->uapi, cfb);
                // The plane states keep the framebuffers.
                drm_framebuffer_unref(pfb);
                drm_framebuffer_unref(cfb);
                ASSERT_EQ(lp_cursor_update(cursor, crtc, cfb, 100, 50), 0);
                // The fast path installs a new state object, so the pointer taken before the
                // update is stale and has to be read again.
                cur = to_plane_state(cursor->base.state);
                ASSERT_NE(cur->ggtt_vma, nullptr) << "the fast path pinned the image";
                vyra_vma* cursor_vma = cur->ggtt_vma;
                const u32 cursor_ggtt = static_cast<u32>(vyra_vma_offset(cursor_vma));
                EXPECT_EQ(vyra_vma_pin_count(cursor_vma), 1u);
                EXPECT_EQ(reg(0x70080) & 0x3f, 0x27u) << "a 64x64 ARGB cursor";
                EXPECT_EQ(reg(0x70084), cursor_ggtt);
                // The position register holds y in the upper half and x in the lower: (100, 50) is
                // 0x00320064.
                EXPECT_EQ(reg(0x70088), 50u << 16 | 100u);
                EXPECT_EQ(static_cast<u32>(atomic_read(&cursor_front->bits)), cursor->frontbuffer_mask)
                    << "the image is the cursor's frontbuffer";

                // Two frames take about 33 ms at 60 Hz, so after 40 ms a whole frame has been
                // scanned out with the new registers.
                msleep(40);
                sim::image img = gpu().display()->capture(0);
                ASSERT_EQ(img.width, lp_w);
                ASSERT_EQ(img.height, lp_h);
                u32 wrong = 0;
                // Each third pixel in both directions is compared, which keeps the loop short and
                // still crosses the cursor's edges. The cursor covers x 100 to 163 and y 50 to
                // 113; its alpha byte is masked off because the capture is compared as 24-bit
                // colour.
                for (u32 y = 0; y < lp_h; y += 3)
                    for (u32 x = 0; x < lp_w; x += 3) {
                        bool in_cursor = x >= 100 && x < 164 && y >= 50 && y < 114;
                        u32 want = in_cursor ? lp_cursor_pixel(x - 100, y - 50) & 0xffffff : lp_primary_pixel(x, y);
                        // The counter moves only on a mismatch, since the comparison is evaluated
                        // first. The first four wrong pixels are reported one by one and the rest
                        // are only counted.
                        if ((img.at(x, y) & 0xffffff) != want && wrong++ < 4)
                            ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << img.at(x, y)
                                          << " not " << want;
                    }
                EXPECT_EQ(wrong, 0u);

                // A move: the position, then the base that arms it; nothing
                // else. The new state holds the binding, the old one's pin
                // is dropped, the frontbuffer bits stay.
                size_t from = gpu().regs().trace().size();
                // Kept only to compare addresses with the state after the update. It must not be
                // dereferenced afterwards, because the update replaces the state.
                plane_state* before = to_plane_state(cursor->base.state);
                ASSERT_EQ(lp_cursor_update(cursor, crtc, cfb, -10, -20), 0);
                char base_write[32];
                snprintf(base_write, sizeof base_write, "70084 <- %08x", cursor_ggtt);
                // Each half of the position is a magnitude with its sign in bit 15: y -20 is
                // 0x8000 | 20 = 0x8014 and x -10 is 0x800a. Two's complement would give 0xffecfff6
                // instead. The base is rewritten with an unchanged value because that write is
                // what makes the new position take effect.
                EXPECT_EQ(plane_writes(from),
                          (std::vector<std::string>{"70088 <- 8014800a" /* y -20, x -10 */, base_write}));
                EXPECT_NE(to_plane_state(cursor->base.state), before);
                EXPECT_EQ(to_plane_state(cursor->base.state)->ggtt_vma, cursor_vma);
                EXPECT_EQ(vyra_vma_pin_count(cursor_vma), 1u);
                EXPECT_EQ(static_cast<u32>(atomic_read(&cursor_front->bits)), cursor->frontbuffer_mask);
                msleep(40);
                img = gpu().display()->capture(0);
                // With the cursor at (-10, -20), the screen's pixel (0, 0) shows the cursor's (10,
                // 20). Its last pixel (63, 63) lands on (53, 43), so column 54 and row 44 are the
                // first ones that show the primary plane again.
                EXPECT_EQ(img.at(0, 0) & 0xffffff, lp_cursor_pixel(10, 20) & 0xffffff) << "clipped at the top left";
                EXPECT_EQ(img.at(53, 43) & 0xffffff, lp_cursor_pixel(63, 63) & 0xffffff);
                EXPECT_EQ(img.at(54, 10) & 0xffffff, lp_primary_pixel(54, 10)) << "past the cursor's right edge";
                EXPECT_EQ(img.at(10, 44) & 0xffffff, lp_primary_pixel(10, 44)) << "below it";

                // With a modeset pending the update is a full atomic one:
                // the fast path neither pins nor writes.
                drm_kms_config_funcs refusing = *dev->drm.mode_config.funcs;
                refusing.atomic_check = lp_refusing_check;
                const drm_kms_config_funcs* saved = dev->drm.mode_config.funcs;
                dev->drm.mode_config.funcs = &refusing;
                cs->uapi.changed |= DRM_CRTC_MODE_CHANGED;
                from = gpu().regs().trace().size();
                before = to_plane_state(cursor->base.state);
                lp_atomic_checks = 0;
                // The refusal must come back unchanged and from exactly one check. The same state
                // object, the same pin count and an empty write list show that the fast path did
                // not do part of the work before giving way.
                EXPECT_EQ(lp_cursor_update(cursor, crtc, cfb, 30, 30), -EBUSY);
                EXPECT_EQ(lp_atomic_checks, 1);
                EXPECT_EQ(to_plane_state(cursor->base.state), before);
                EXPECT_EQ(vyra_vma_pin_count(cursor_vma), 1u);
                EXPECT_TRUE(plane_writes(from).empty());
                cs->uapi.changed = 0;
                dev->drm.mode_config.funcs = saved;

                // Both planes off, unbound and without framebuffers, as a
                // commit turning them off leaves them.
                primary->hook_disable(primary, cs);
                cursor->hook_disable(cursor, cs);
                intel_frontbuffer_move_bits(cursor_front, nullptr, cursor->frontbuffer_mask);
                // For both planes the pin is released while the state still has its framebuffer;
                // after that the framebuffer reference goes and the hardware part is cleared.
                for (intel_plane* plane : {primary, cursor}) {
                    plane_state* st = to_plane_state(plane->base.state);
                    intel_plane_unpin_framebuffer(st);
                    drm_atomic_plane_state_set_fb(&st->uapi, nullptr);
                    plane_state_hw_clear(st);
                }
                EXPECT_FALSE(vyra_vma_is_pinned(cursor_vma));
                // These are the references that framebuffer_of left with the caller. With them
                // gone, the drain in with_ggtt can free the objects before the GTT is torn down.
                vyra_gem_object_put(pobj);
                vyra_gem_object_put(cobj);
            });
        },
        {}, pipe_env::irqs);
}

// The framebuffer of a client's request over its handle's object, as the
// mode configuration's creation hook makes it for the cursor request.
drm_kms_framebuffer* lp_fb_from_handle(drm_dev*, drm_file_priv* file, const drm_kms_fb_cmd* cmd)
{
    // The lookup returns a reference of its own, which is dropped below whether or not the
    // initialisation worked. An unknown handle gives -ENOENT as an error pointer, since the hook's
    // callers test with IS_ERR and not for null.
    drm_gem_obj* obj = drm_gem_handle_to_object(file, cmd->handles[0]);
    if (!obj)
        return ERR_PTR<drm_kms_framebuffer>(-ENOENT);
    drm_kms_fb_cmd own = *cmd;  // the creation may fill in the modifier
    auto* fb = static_cast<intel_display_fb*>(kzalloc(sizeof(intel_display_fb), ALLOC_KERNEL));
    // A failed allocation is folded into err, so both failures share one exit. kfree accepts the
    // null pointer in that case.
    int err = fb ? intel_display_fb_init(fb, to_vyra_gem_object(obj), &own) : -ENOMEM;
    drm_gem_object_unref(obj);
    if (err) {
        kfree(fb);
        return ERR_PTR<drm_kms_framebuffer>(err);
    }
    return &fb->base;
}

// The host cursor's request (the cursor work's): a 64x64 dumb buffer of the
// desktop client's file shown by handle, then moves by position alone. The
// first image (the plane's size changes) takes the atomic path; after it
// the moves write only the cursor's position and base, a position off the
// top left edge goes in sign and magnitude and the picture shows the cursor
// clipped; with a modeset pending the request takes the atomic path again.
TEST_F(LegacyPlanesRunning, TheHostCursorsRequestShowsAndMovesADumbBufferByPositionAndBaseAlone)
{
    run_pipes(
        [&](vyra_device* dev) {
            intel_crtc* crtc = light_pipe_a(dev);
            if (HasFatalFailure())
                return;
            // What display initialisation sets on this platform.
            dev->drm.mode_config.cursor_width = dev->drm.mode_config.cursor_height = 64;
            dev->drm.mode_config.max_width = dev->drm.mode_config.max_height = 8192;
            crtc_state* cs = to_crtc_state(crtc->base.state);
            cs->uapi.changed = 0;
            // Two hooks are replaced in a local copy: fb_create turns the request's handle into a
            // framebuffer, and atomic_check counts and refuses. The original table is restored
            // after with_ggtt, before the copy goes out of scope.
            drm_kms_config_funcs funcs = *dev->drm.mode_config.funcs;
            funcs.fb_create = lp_fb_from_handle;
            funcs.atomic_check = lp_refusing_check;
            const drm_kms_config_funcs* saved = dev->drm.mode_config.funcs;
            dev->drm.mode_config.funcs = &funcs;

            with_ggtt(dev, [&] {
                ASSERT_EQ(gpu_memory_regions_probe(dev), 0);
                // A client file made by hand, with only the parts that the requests here use: the
                // handle table and the PRIME state. Both are released at the end of the body, the
                // handles first.
                drm_file_priv file = {};
                drm_gem_file_handles_init(&dev->drm, &file);
                drm_prime_file_state_setup(&file.prime);

                drm_dumb_create_args dumb = {64, 64, 32, 0, 0, 0, 0};
                ASSERT_EQ(drm_dumb_buffer_create(&dev->drm, &dumb, &file), 0);
                // 64 pixels of 4 bytes give 256 bytes a row with no padding. The fill loop's y *
                // 64 + x and the pitch used for the framebuffer further down both depend on this.
                ASSERT_EQ(dumb.pitch, 256u);
                drm_gem_obj* obj = drm_gem_handle_to_object(&file, dumb.handle);
                ASSERT_NE(obj, nullptr);
                auto* px = static_cast<u32*>(vyra_gem_object_lock_and_map(to_vyra_gem_object(obj), MAP_WB));
                ASSERT_FALSE(IS_ERR(px));
                for (u32 y = 0; y < 64; y++)
                    for (u32 x = 0; x < 64; x++)
                        px[y * 64 + x] = lp_cursor_pixel(x, y);
                vyra_gem_object_unpin_map(to_vyra_gem_object(obj));
                // Only the lookup's reference is dropped. The handle in the client's file keeps
                // the buffer alive until it is destroyed at the end.
                drm_gem_object_unref(obj);

                intel_plane* cursor = to_intel_plane(crtc->base.cursor);
                drm_mode_cursor2_arg req = {};
                req.flags = DRM_MODE_CURSOR_BO | DRM_MODE_CURSOR_MOVE;
                req.crtc_id = crtc->base.base.id;
                req.x = 100;
                req.y = 50;
                req.width = req.height = 64;
                req.handle = dumb.handle;
                // The first image changes the plane's size: a full atomic
                // update, refused here, with nothing written.
                gpu().regs().record_trace(true, true);
                size_t first = gpu().regs().trace().size();
                lp_atomic_checks = 0;
                EXPECT_EQ(drm_crtc_cursor_request(&dev->drm, &req, &file), -EBUSY);
                EXPECT_EQ(lp_atomic_checks, 1);
                EXPECT_TRUE(plane_writes(first).empty());

                // The plane as that update leaves it: a 64x64 image at the
                // pipe's corner. From here the request takes the fast path.
                plane_state* cur = to_plane_state(cursor->base.state);
                // The framebuffer is made by the same function that serves as the creation hook,
                // so it matches what a request would produce. The plane state takes a reference of
                // its own, and the creator's is dropped right after.
                drm_kms_fb_cmd cmd = {};
                cmd.width = cmd.height = 64;
                cmd.pixel_format = DRM_FORMAT_ARGB8888;
                cmd.pitches[0] = 256;
                cmd.handles[0] = dumb.handle;
                drm_kms_framebuffer* shown = lp_fb_from_handle(&dev->drm, &file, &cmd);
                ASSERT_FALSE(IS_ERR(shown));
                cur->uapi.crtc = &crtc->base;
                cur->uapi.crtc_w = cur->uapi.crtc_h = 64;
                cur->uapi.src_w = cur->uapi.src_h = 64 << 16;
                drm_atomic_plane_state_set_fb(&cur->uapi, shown);
                drm_framebuffer_unref(shown);
                // The same request as the refused one. It now finds the plane with the same size
                // and a framebuffer, and the counter staying at 1 shows that the atomic check was
                // not called again.
                ASSERT_EQ(drm_crtc_cursor_request(&dev->drm, &req, &file), 0) << board();
                EXPECT_EQ(lp_atomic_checks, 1) << "the fast path";
                vyra_vma* vma = to_plane_state(cursor->base.state)->ggtt_vma;
                ASSERT_NE(vma, nullptr);
                const u32 ggtt = static_cast<u32>(vyra_vma_offset(vma));
                EXPECT_EQ(reg(0x70080) & 0x3f, 0x27u) << "a 64x64 ARGB cursor";
                EXPECT_EQ(reg(0x70084), ggtt);
                EXPECT_EQ(reg(0x70088), 50u << 16 | 100u);

                // Moves as the mouse makes them: the request without a buffer.
                const struct {
                    // pos is the expected register value, with y in the upper half and x in the
                    // lower, each with its sign in bit 15. For (5, -1) that is 0x8001 above
                    // 0x0005. The three cases cover both signs set, none set, and only y negative.
                    int x, y;
                    u32 pos;
                } moves[] = {{300, 200, 200u << 16 | 300u}, {-10, -20, 0x8014800au}, {5, -1, 0x80010005u}};
                char base_write[32];
                snprintf(base_write, sizeof base_write, "70084 <- %08x", ggtt);
                // Each move carries no handle and no size, so the request has to reuse the image
                // that is already shown. The expected list is exact: the position, then the
                // unchanged base, and no other write in the cursor's or the primary's block.
                for (const auto& m : moves) {
                    size_t from = gpu().regs().trace().size();
                    drm_mode_cursor2_arg move = {};
                    move.flags = DRM_MODE_CURSOR_MOVE;
                    move.crtc_id = crtc->base.base.id;
                    move.x = m.x;
                    move.y = m.y;
                    ASSERT_EQ(drm_crtc_cursor_request(&dev->drm, &move, &file), 0) << m.x << "," << m.y;
                    char pos_write[32];
                    snprintf(pos_write, sizeof pos_write, "70088 <- %08x", m.pos);
                    EXPECT_EQ(plane_writes(from), (std::vector<std::string>{pos_write, base_write}))
                        << m.x << "," << m.y;
                }
                EXPECT_EQ(lp_atomic_checks, 1) << "every move on the fast path";
                msleep(40);
                sim::image img = gpu().display()->capture(0);
                ASSERT_EQ(img.width, lp_w);
                // At (5, -1) over a pipe without a primary plane (black).
                EXPECT_EQ(img.at(5, 0) & 0xffffff, lp_cursor_pixel(0, 1) & 0xffffff) << "row 0 of the cursor is off";
                EXPECT_EQ(img.at(4, 0) & 0xffffff, 0u) << "left of the cursor";
                // At (5, -1) the cursor covers x 5 to 68 and y -1 to 62, so its last pixel (63,
                // 63) is at (68, 62). Column 69 and row 63 are the first ones outside it.
                EXPECT_EQ(img.at(68, 62) & 0xffffff, lp_cursor_pixel(63, 63) & 0xffffff);
                EXPECT_EQ(img.at(69, 10) & 0xffffff, 0u) << "right of the cursor";
                EXPECT_EQ(img.at(10, 63) & 0xffffff, 0u) << "below it";

                // A modeset pending: the atomic path, which refuses here.
                cs->uapi.changed |= DRM_CRTC_MODE_CHANGED;
                size_t from = gpu().regs().trace().size();
                drm_mode_cursor2_arg move = {};
                move.flags = DRM_MODE_CURSOR_MOVE;
                move.crtc_id = crtc->base.base.id;
                move.x = move.y = 30;
                EXPECT_EQ(drm_crtc_cursor_request(&dev->drm, &move, &file), -EBUSY);
                EXPECT_EQ(lp_atomic_checks, 2);
                EXPECT_TRUE(plane_writes(from).empty());
                cs->uapi.changed = 0;

                // Hiding it takes the atomic path too (the plane loses its
                // framebuffer); switched off here as that update would.
                drm_mode_cursor2_arg hide = {};
                // The buffer flag with handle 0 is the request to hide the cursor. The check
                // refuses it as well, so the plane keeps its framebuffer and has to be switched
                // off by hand below.
                hide.flags = DRM_MODE_CURSOR_BO;
                hide.crtc_id = crtc->base.base.id;
                EXPECT_EQ(drm_crtc_cursor_request(&dev->drm, &hide, &file), -EBUSY);
                EXPECT_EQ(lp_atomic_checks, 3);
                cur = to_plane_state(cursor->base.state);
                cursor->hook_disable(cursor, cs);
                // The tracker is reached through the state's framebuffer, so the bits are moved
                // off it before the state drops that framebuffer.
                intel_frontbuffer_move_bits(to_intel_display_fb(cur->uapi.fb)->frontbuffer_ref, nullptr,
                                            cursor->frontbuffer_mask);
                intel_plane_unpin_framebuffer(cur);
                drm_atomic_plane_state_set_fb(&cur->uapi, nullptr);
                plane_state_hw_clear(cur);
                // Checked while the client's handle still holds the buffer, because the binding
                // belongs to that object.
                EXPECT_FALSE(vyra_vma_is_pinned(vma));
                EXPECT_EQ(drm_dumb_buffer_destroy(&dev->drm, dumb.handle, &file), 0);
                drm_gem_file_handles_release(&dev->drm, &file);
                drm_prime_file_state_teardown(&file.prime);
                // This drain is in addition to the one in with_ggtt, because the memory regions
                // are released here, inside the body. Objects freed by the lines above must be
                // gone before that.
                gem_test::gem_state_drain(dev);
                gpu_memory_regions_put_all(dev);
            });
            dev->drm.mode_config.funcs = saved;
        },
        {}, pipe_env::irqs);
}

// ---------------------------------------------------------------------------
// Checks on platform records.

constexpr u32 lp_debug = DRM_DBG_CAT_KMS | DRM_DBG_CAT_DRIVER;

// Tests that run the planes' check hooks against a platform's device record, without a lit pipe.
// The reason for a refusal is read from the debug board: a test notes the board's length, makes
// the call and searches only the text added since.
class LegacyPlaneChecks : public DisplayTest {
protected:
    // The debug board's text from mark on.
    std::string since(size_t mark) { return board().substr(mark); }
};

// A plane state of the plane's current state with fb shown unscaled at
// (x, y) on a lit 1920x1080 pipe.
crtc_state* lp_lit_crtc_state(intel_crtc* crtc)
{
    // Only the software state is changed: the checks see an enabled and active CRTC with a
    // 1920x1080 source, while no register is written. It is the CRTC's current state, so repeated
    // calls work on the same object.
    crtc_state* cs = to_crtc_state(crtc->base.state);
    cs->hw.enable = cs->hw.active = true;
    cs->pipe_src_w = 1920;
    cs->pipe_src_h = 1080;
    return cs;
}

// Fills in the plane's current state in place and returns it, so a second call replaces the image
// of the first. It takes over the caller's reference to fb, which must not be used to unref it
// again. The same w and h serve as source and destination; a test that wants scaling or panning
// changes uapi.src afterwards.
plane_state* lp_plane_showing(intel_plane* plane, intel_crtc* crtc, drm_kms_framebuffer* fb, int x, int y, u32 w,
                              u32 h, u32 rotation = DRM_MODE_ROTATE_0)
{
    plane_state* ps = to_plane_state(plane->base.state);
    drm_atomic_plane_state_set_fb(&ps->uapi, fb);
    ps->uapi.crtc = &crtc->base;
    ps->uapi.crtc_x = x;
    ps->uapi.crtc_y = y;
    ps->uapi.crtc_w = w;
    ps->uapi.crtc_h = h;
    ps->uapi.src_x = ps->uapi.src_y = 0;
    ps->uapi.src_w = w << 16;
    ps->uapi.src_h = h << 16;
    ps->uapi.rotation = rotation;
    // Has to come after all the uapi fields are set, because it derives the rest of the state from
    // them.
    plane_state_hw_from_uapi(ps, ps, crtc);
    // The state keeps the framebuffer; the creator's reference goes.
    drm_framebuffer_unref(fb);
    return ps;
}

// One cursor size on one platform. result is the check's return value; a non-zero one also
// requires the message naming the size.
struct cursor_size_case {
    const char* platform;
    const device_info_record* info;
    u32 w, h;
    int result;
};

// The platforms differ for the same size: 64x32 passes on IVYBRIDGE and is refused on the G45.
// 96x96 is refused although it is square and between two sizes that exist, so being square is not
// enough.
TEST_F(LegacyPlaneChecks, CursorSizesFollowThePlatform)
{
    const cursor_size_case cases[] = {
        {"IVB 64x32", &ivybridge_d_gt2_info, 64, 32, 0},
        {"IVB 64x64", &ivybridge_d_gt2_info, 64, 64, 0},
        {"IVB 64x4 (below 8 rows)", &ivybridge_d_gt2_info, 64, 4, -EINVAL},
        {"IVB 96x96", &ivybridge_d_gt2_info, 96, 96, -EINVAL},
        {"G45 64x32", &g45_info, 64, 32, -EINVAL},
        {"G45 128x128", &g45_info, 128, 128, 0},
    };
    for (const cursor_size_case& c : cases) {
        run_with_crtcs(
            [&](vyra_device* dev) {
                // The general limit is raised to 256, above every size in the table, so that a
                // refusal comes from the platform's own rule.
                dev->drm.mode_config.cursor_width = dev->drm.mode_config.cursor_height = 256;
                intel_crtc* crtc = crtc_of(dev, PIPE_A);
                intel_plane* cursor = to_intel_plane(crtc->base.cursor);
                crtc_state* cs = lp_lit_crtc_state(crtc);
                drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_ARGB8888, c.w, c.h);
                plane_state* ps = lp_plane_showing(cursor, crtc, fb, 10, 10, c.w, c.h);
                // The board keeps earlier text, so the mark limits the search to what this check
                // prints.
                size_t mark = board().size();
                EXPECT_EQ(cursor->hook_check(cs, ps), c.result) << c.platform;
                if (c.result) {
                    char want[64];
                    snprintf(want, sizeof want, "Cursor dimension %ux%u not supported\n", c.w, c.h);
                    EXPECT_TRUE(contains(since(mark), want)) << c.platform << since(mark);
                }
            },
            {c.info}, lp_debug);
    }
}

using CursorIvb = PipeTestOn<0x0162>;

// The non-square height runs first and the square one second on the same device, so the second
// round also shows that the height of the first does not linger in the register.
TEST_F(CursorIvb, ANonSquareCursorProgramsItsHeightIntoTheFbcControl)
{
    const u32 heights[] = {32, 64};
    run_pipes([&](vyra_device* dev) {
        dev->drm.mode_config.cursor_width = dev->drm.mode_config.cursor_height = 256;
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        intel_plane* cursor = to_intel_plane(crtc->base.cursor);
        for (u32 h : heights) {
            crtc_state* cs = lp_lit_crtc_state(crtc);
            drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_ARGB8888, 64, h);
            plane_state* ps = lp_plane_showing(cursor, crtc, fb, 10, 10, 64, h);
            ASSERT_EQ(cursor->hook_check(cs, ps), 0) << h;
            cursor->hook_update(cursor, cs, ps);
            // For 32 rows the register holds the enable bit 31 and the height less one, 31 = 0x1f.
            // A 64x64 cursor is square and needs no height of its own, so 0 is expected.
            EXPECT_EQ(reg(0x700a0), h == 32 ? 0x8000001fu : 0u) << "CUR_FBC_CTL for 64x" << h;
            // The mode bits are the same for both heights: they describe the 64 pixel wide ARGB
            // cursor, and the smaller height shows only in the register above.
            EXPECT_EQ(reg(0x70080) & 0x3f, 0x27u);
            cursor->hook_disable(cursor, cs);
            EXPECT_EQ(reg(0x70080), 0u);
        }
    });
}

TEST_F(LegacyPlaneChecks, APannedOrTiledCursorIsRefused)
{
    run_with_crtcs(
        [&](vyra_device* dev) {
            dev->drm.mode_config.cursor_width = dev->drm.mode_config.cursor_height = 256;
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            intel_plane* cursor = to_intel_plane(crtc->base.cursor);
            crtc_state* cs = lp_lit_crtc_state(crtc);
            drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_ARGB8888, 128, 64);
            plane_state* ps = lp_plane_showing(cursor, crtc, fb, 0, 0, 64, 64);
            // Both edges move by 16 pixels, so the source is still 64 wide and, at 16 to 80, still
            // inside the 128 pixel wide framebuffer. The offset is then the only thing left to
            // refuse.
            ps->uapi.src.x1 += 16 << 16;
            ps->uapi.src.x2 += 16 << 16;
            size_t mark = board().size();
            EXPECT_EQ(cursor->hook_check(cs, ps), -EINVAL);
            EXPECT_TRUE(contains(since(mark), "Arbitrary cursor panning not supported\n")) << since(mark);

            // The source starts at (0, 0) again and the stride of 512 is 128 pixels of 4 bytes, so
            // the X tiling is what the check objects to.
            drm_kms_framebuffer* tiled = test_fb_new(dev, DRM_FORMAT_ARGB8888, 128, 128, MOD_X_TILED, 512);
            ps = lp_plane_showing(cursor, crtc, tiled, 0, 0, 128, 128);
            mark = board().size();
            EXPECT_EQ(cursor->hook_check(cs, ps), -EINVAL);
            EXPECT_TRUE(contains(since(mark), "cursor cannot be tiled\n")) << since(mark);
        },
        {&ivybridge_d_gt2_info}, lp_debug);
}

struct rotation_case {
    const char* platform;
    const device_info_record* info;
    u32 rotation;
    int x, y;  // where the offsets point
};

// A plane rotated by 180 degrees is fetched backwards. Before HASWELL the driver has to point it
// at the last pixel, which for 1920x1080 is (1919, 1079); on HASWELL the offsets stay at (0, 0).
TEST_F(LegacyPlaneChecks, A180DegreePrimaryPointsAtItsLastPixelBeforeHaswell)
{
    const rotation_case cases[] = {
        {"IVB 0", &ivybridge_d_gt2_info, DRM_MODE_ROTATE_0, 0, 0},
        {"IVB 180", &ivybridge_d_gt2_info, DRM_MODE_ROTATE_180, 1919, 1079},
        {"HSW 180", &haswell_gt2_info, DRM_MODE_ROTATE_180, 0, 0},
    };
    for (const rotation_case& c : cases) {
        run_with_crtcs(
            [&](vyra_device* dev) {
                intel_crtc* crtc = crtc_of(dev, PIPE_A);
                intel_plane* primary = to_intel_plane(crtc->base.primary);
                crtc_state* cs = lp_lit_crtc_state(crtc);
                drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, 1920, 1080);
                plane_state* ps = lp_plane_showing(primary, crtc, fb, 0, 0, 1920, 1080, c.rotation);
                ASSERT_EQ(primary->hook_check(cs, ps), 0) << c.platform;
                EXPECT_EQ(ps->view.color_plane[0].x, c.x) << c.platform;
                EXPECT_EQ(ps->view.color_plane[0].y, c.y) << c.platform;
                // The rotation bit 15 is expected on both platforms when rotated, so HASWELL's
                // zero offsets do not mean that the rotation was ignored.
                EXPECT_EQ((ps->plane_ctl & (1u << 15)) != 0, c.rotation == DRM_MODE_ROTATE_180) << c.platform;
            },
            {c.info}, lp_debug);
    }
}

// What the firmware left on the G45's plane A, read back for the takeover:
// the rotation is a DRM rotation with one angle, 0 degrees included.
struct lp_boot_plane_case {
    const char* what;
    u32 ctl;  // DSPCNTR A
    u32 rotation;
    u64 modifier;
};

TEST_F(LegacyPlanesG45, TheFirmwaresPlaneReadsBackWithItsAngle)
{
    // The enable bit with the same XRGB8888 format value that the running test reads back from
    // this register. The second case adds bit 15 for the rotation and bit 10 for the X tiling.
    constexpr u32 on_xrgb8888 = 1u << 31 | 0x18000000;
    const lp_boot_plane_case cases[] = {
        {"upright, linear", on_xrgb8888, DRM_MODE_ROTATE_0, MOD_LINEAR},
        {"turned by 180 degrees, X-tiled", on_xrgb8888 | 1u << 15 | 1u << 10, DRM_MODE_ROTATE_180, MOD_X_TILED},
    };
    run_pipes([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        for (const lp_boot_plane_case& c : cases) {
            // The registers are set in the simulated GPU directly, as if left there before the
            // driver came. The stride of 4096 is 1024 pixels of 4 bytes, and the pipe source holds
            // each size less one, 0x03ff02ff, from which the framebuffer's 1024x768 must come
            // back.
            gpu().regs().set(0x70180, c.ctl);
            gpu().regs().set(0x7019c, 0x00200000);
            gpu().regs().set(0x70188, 4096);
            gpu().regs().set(0x6001c, (lp_w - 1) << 16 | (lp_h - 1));
            initial_plane_config config{};
            i9xx_read_initial_plane_config(crtc, &config);
            ASSERT_NE(config.fb, nullptr) << c.what;
            EXPECT_EQ(config.rotation, c.rotation) << c.what;
            EXPECT_EQ(config.fb->modifier, c.modifier) << c.what;
            EXPECT_EQ(config.fb->width, lp_w) << c.what;
            EXPECT_EQ(config.fb->height, lp_h) << c.what;
            EXPECT_EQ(config.base, 0x00200000u) << c.what;
            // The read-back allocates the framebuffer and leaves it to the caller, so each round
            // frees its own.
            kfree(config.fb);
        }
        // Leaves plane A switched off, so the values set by hand do not outlast the test.
        gpu().regs().set(0x70180, 0);
    });
}

TEST_F(LegacyPlaneChecks, APrimaryPlaneOfVersion5OnMustCoverThePipe)
{
    run_with_crtcs(
        [&](vyra_device* dev) {
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            intel_plane* primary = to_intel_plane(crtc->base.primary);
            crtc_state* cs = lp_lit_crtc_state(crtc);
            drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, 1280, 720);
            // The plane covers x 100 to 1379 and y 100 to 819 of a 1920x1080 pipe. It lies fully
            // inside the pipe and is unscaled, so the refusal is about not covering the pipe.
            plane_state* ps = lp_plane_showing(primary, crtc, fb, 100, 100, 1280, 720);
            size_t mark = board().size();
            EXPECT_EQ(primary->hook_check(cs, ps), -EINVAL);
            EXPECT_TRUE(contains(since(mark), "Plane must cover entire CRTC\n")) << since(mark);
        },
        {&ivybridge_d_gt2_info}, lp_debug);
}

device_setup lp_one_sprite(const device_info_record* info)
{
    device_setup s;
    s.info = info;
    s.sprites_per_pipe = 1;
    return s;
}

// One scaling request: the source size, the size on screen and what the check returns. message is
// null for an accepted case, and then no text is searched for.
struct sprite_scale_case {
    const char* what;
    const device_info_record* info;
    u32 src_w, src_h, dst_w, dst_h;
    int result;
    const char* message;
};

// The same 2:1 reduction is accepted on IVYBRIDGE and gives -ERANGE on HASWELL. On SANDYBRIDGE a
// scaled source 2049 pixels wide is one over the 2048 named in the message.
TEST_F(LegacyPlaneChecks, SpriteScalingLimitsPerFamily)
{
    const sprite_scale_case cases[] = {
        {"IVB 2:1 down", &ivybridge_d_gt2_info, 1024, 600, 512, 300, 0, nullptr},
        {"HSW 2:1 down", &haswell_gt2_info, 1024, 600, 512, 300, -ERANGE, "Invalid scaling of plane\n"},
        {"SNB 2049 wide scaled", &sandybridge_d_gt2_info, 2049, 100, 1024, 100, -EINVAL,
         "Source dimensions (2049x100) exceed hardware limits (3x3 - 2048x2048)\n"},
        {"SNB 2049 wide unscaled", &sandybridge_d_gt2_info, 1800, 100, 1800, 100, 0, nullptr},
    };
    for (const sprite_scale_case& c : cases) {
        run_with_crtcs(
            [&](vyra_device* dev) {
                intel_crtc* crtc = crtc_of(dev, PIPE_A);
                intel_plane* sprite = nullptr;
                // The sprite is looked up by pipe and plane id because the CRTC has direct
                // pointers only to its primary and cursor planes.
                for (drm_kms_plane* p : drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head))
                    if (to_intel_plane(p)->pipe == PIPE_A && to_intel_plane(p)->id == PLANE_SPRITE0)
                        sprite = to_intel_plane(p);
                ASSERT_NE(sprite, nullptr) << c.what;
                crtc_state* cs = lp_lit_crtc_state(crtc);
                // The stride stays within what scaling allows.
                drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, c.src_w, c.src_h, MOD_LINEAR,
                                                      c.src_w <= 1024 ? 4096 : c.src_w * 4);
                plane_state* ps = lp_plane_showing(sprite, crtc, fb, 0, 0, c.dst_w, c.dst_h);
                // lp_plane_showing set the source to the destination's size. Only the far edges
                // are replaced here, in 16.16 fixed point, so the source starts at (0, 0) and the
                // ratio of the two sizes gives the scaling.
                ps->uapi.src.x2 = static_cast<int>(c.src_w << 16);
                ps->uapi.src.y2 = static_cast<int>(c.src_h << 16);
                size_t mark = board().size();
                EXPECT_EQ(sprite->hook_check(cs, ps), c.result) << c.what << since(mark);
                if (c.message)
                    EXPECT_TRUE(contains(since(mark), c.message)) << c.what << since(mark);
            },
            lp_one_sprite(c.info), lp_debug);
    }
}

// The letters run on across the pipes: with two sprites each, pipe A has A and B and pipe B has C
// and D. The expected vector also fixes the order in the plane list.
TEST_F(LegacyPlaneChecks, VlvSpritesAreLetteredAcrossPipes)
{
    device_setup lp_vlv;
    lp_vlv.info = &valleyview_info;
    lp_vlv.sprites_per_pipe = 2;
    run_with_crtcs(
        [&](vyra_device* dev) {
            std::vector<std::string> names;
            for (drm_kms_plane* p : drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head))
                if (p->type == DRM_PLANE_TYPE_OVERLAY)
                    names.push_back(p->name);
            EXPECT_EQ(names, (std::vector<std::string>{"sprite A", "sprite B", "sprite C", "sprite D"}));
        },
        lp_vlv, lp_debug);
}

// One request and its expected result. With use_sprite the id of a real sprite is used; otherwise
// plane_id is taken as it is, except that 0 stands for the primary plane of pipe A.
struct colorkey_case {
    const char* what;
    const device_info_record* info;
    bool use_sprite;  // else the plane id below
    u32 plane_id;
    u32 flags;
    int result;
};

TEST_F(LegacyPlaneChecks, TheColorKeyRequestRefusesWhatNoPlaneCanDo)
{
    // Bad flags give -EINVAL, while a plane that is no sprite gives -ENOENT, whether the id is
    // unknown or belongs to the primary plane. The destination key is refused on VALLEYVIEW even
    // though the plane itself is a valid sprite.
    const colorkey_case cases[] = {
        {"both keys", &ivybridge_d_gt2_info, true, 0, PLANE_COLORKEY_DESTINATION | PLANE_COLORKEY_SOURCE, -EINVAL},
        {"unknown flag", &ivybridge_d_gt2_info, true, 0, 1u << 3, -EINVAL},
        {"unknown plane", &ivybridge_d_gt2_info, false, 0x7fff, PLANE_COLORKEY_SOURCE, -ENOENT},
        {"destination on VLV", &valleyview_info, true, 0, PLANE_COLORKEY_DESTINATION, -EINVAL},
        {"the primary plane", &ivybridge_d_gt2_info, false, 0, PLANE_COLORKEY_SOURCE, -ENOENT},
    };
    for (const colorkey_case& c : cases) {
        run_with_crtcs(
            [&](vyra_device* dev) {
                intel_crtc* crtc = crtc_of(dev, PIPE_A);
                u32 id = c.plane_id;
                if (c.use_sprite) {
                    // The loop has no break, so the last sprite in the list is used. Which one
                    // does not matter, as the refusals depend on the flags and the platform.
                    for (drm_kms_plane* p : drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head))
                        if (p->type == DRM_PLANE_TYPE_OVERLAY)
                            id = p->base.id;
                } else if (!id) {
                    id = crtc->base.primary->base.id;
                }
                ASSERT_NE(id, 0u) << c.what;
                // The fields are the plane id, the lowest value, the channel mask, the highest
                // value and the flags.
                drm_vyra_sprite_colorkey req = {id, 0x10, 0xffffff, 0x20, c.flags};
                EXPECT_EQ(intel_sprite_colorkey_ioctl(&dev->drm, &req, nullptr), c.result) << c.what;
            },
            lp_one_sprite(c.info), lp_debug);
    }
}

// What one sprite update writes: a key in three registers ahead of the
// control word (which carries the key's mode bit), the surface last; no key
// leaves the key registers alone. On CHERRYVIEW pipe B a YUV framebuffer
// also gets its colour conversion, before the keys.
struct sprite_prog_case {
    const char* what;
    const device_info_record* info;
    vmod::pipe on;
    u32 fourcc;
    u32 encoding;
    u32 key_flags;
    u32 ctl, keyval, keymsk, keymax, surf;  // register offsets
    u32 ctl_key_bits;                       // of bits 2 and 22
    u32 csc;                                // the conversion's first register, 0 without one
    u32 coefs[5];                           // its coefficient pairs, odd one in bits 30:16
};

constexpr u32 lp_yuyv = drm_fourcc_code('Y', 'U', 'Y', 'V');
// Keeps the low 15 bits, so a negative coefficient is stored in 15-bit two's complement: -1917
// becomes 0x7883. Without the mask its sign bits would spill over the other half of the pair.
constexpr u32 lp_s15(int v) { return static_cast<u32>(v) & 0x7fff; }
// The mode bits of the two keys in the control word. ctl_key_bits is compared under both, so a
// case also fails when the wrong one is set.
constexpr u32 lp_dest_key = 1u << 2, lp_src_key = 1u << 22;

// Within each sprite block the key registers sit at the same distances from the control register:
// +0x14, +0x18 and +0x20, with the surface at +0x1c. A coefficient pair is two 15-bit values, so
// 6450 with 4096 above it is 0x10001932.
const sprite_prog_case lp_sprite_cases[] = {
    {"IVB destination key", &ivybridge_d_gt2_info, PIPE_A, DRM_FORMAT_XRGB8888, DRM_COLOR_YCBCR_BT601,
     PLANE_COLORKEY_DESTINATION, 0x70280, 0x70294, 0x70298, 0x702a0, 0x7029c, lp_dest_key, 0, {}},
    {"IVB source key", &ivybridge_d_gt2_info, PIPE_A, DRM_FORMAT_XRGB8888, DRM_COLOR_YCBCR_BT601,
     PLANE_COLORKEY_SOURCE, 0x70280, 0x70294, 0x70298, 0x702a0, 0x7029c, lp_src_key, 0, {}},
    {"IVB no key", &ivybridge_d_gt2_info, PIPE_A, DRM_FORMAT_XRGB8888, DRM_COLOR_YCBCR_BT601, 0, 0x70280,
     0x70294, 0x70298, 0x702a0, 0x7029c, 0, 0, {}},
    {"G45 destination key", &g45_info, PIPE_A, DRM_FORMAT_XRGB8888, DRM_COLOR_YCBCR_BT601,
     PLANE_COLORKEY_DESTINATION, 0x72180, 0x72194, 0x72198, 0x721a0, 0x7219c, lp_dest_key, 0, {}},
    {"CHV pipe B YUV, BT.709, source key", &cherryview_info, PIPE_B, lp_yuyv, DRM_COLOR_YCBCR_BT709,
     PLANE_COLORKEY_SOURCE, 0x1f2380, 0x1f2394, 0x1f2398, 0x1f23a0, 0x1f239c, lp_src_key, 0x1ed900,
     {lp_s15(6450) | lp_s15(4096) << 16, lp_s15(0) | lp_s15(-1917) << 16, lp_s15(4096) | lp_s15(-767) << 16,
      lp_s15(0) | lp_s15(4096) << 16, lp_s15(7601)}},
    {"CHV pipe B YUV, BT.601", &cherryview_info, PIPE_B, lp_yuyv, DRM_COLOR_YCBCR_BT601, 0, 0x1f2380,
     0x1f2394, 0x1f2398, 0x1f23a0, 0x1f239c, 0, 0x1ed900,
     {lp_s15(5743) | lp_s15(4096) << 16, lp_s15(0) | lp_s15(-2925) << 16, lp_s15(4096) | lp_s15(-1410) << 16,
      lp_s15(0) | lp_s15(4096) << 16, lp_s15(7258)}},
    {"CHV pipe A YUV: no conversion", &cherryview_info, PIPE_A, lp_yuyv, DRM_COLOR_YCBCR_BT709, 0,
     0x1f2180, 0x1f2194, 0x1f2198, 0x1f21a0, 0x1f219c, 0, 0, {}},
};

// One case on the machine of its platform: the update's writes checked.
void lp_sprite_prog_check(vyra_device* dev, sim::gpu::regfile& regs, const sprite_prog_case& c)
{
    // Runs the check and the update of one sprite and then judges the order of the writes by their
    // positions in the trace.
    intel_crtc* crtc = crtc_of(dev, c.on);
    intel_plane* sprite = nullptr;
    for (drm_kms_plane* p : drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head))
        if (p->type == DRM_PLANE_TYPE_OVERLAY && to_intel_plane(p)->pipe == c.on && !sprite)
            sprite = to_intel_plane(p);
    ASSERT_NE(sprite, nullptr) << c.what;
    crtc_state* cs = lp_lit_crtc_state(crtc);
    // The lit CRTC holds its power domains, as the commit takes them.
    EXPECT_EQ(intel_crtc_power_domains_update(cs), 0u) << c.what;
    drm_kms_framebuffer* fb = test_fb_new(dev, c.fourcc, 256, 128);
    plane_state* ps = lp_plane_showing(sprite, crtc, fb, 100, 200, 256, 128);
    // The encoding and the key are set after lp_plane_showing has derived the state and before the
    // check runs, so that both the check and the update see them.
    ps->hw.color_encoding = c.encoding;
    ps->color_key = {sprite->base.base.id, 0x102030, 0xffffff, 0x405060, c.key_flags};
    ASSERT_EQ(sprite->hook_check(cs, ps), 0) << c.what;
    ASSERT_TRUE(ps->uapi.visible) << c.what;

    // Recording starts after the check, so the list holds only what the update hook writes.
    regs.record_trace(true, true);
    size_t from = regs.trace().size();
    sprite->hook_update(sprite, cs, ps);
    std::vector<std::pair<u32, u32>> w;
    for (size_t i = from; i < regs.trace().size(); i++)
        if (regs.trace()[i].write)
            w.emplace_back(regs.trace()[i].offset, regs.trace()[i].value);
    // Returns the position of the first write to an offset, or -1 if there was none. Since
    // positions follow the order of the writes, a smaller result means written earlier.
    auto at = [&](u32 offset) {
        for (size_t i = 0; i < w.size(); i++)
            if (w[i].first == offset)
                return static_cast<int>(i);
        return -1;
    };
    int ctl = at(c.ctl), surf = at(c.surf);
    ASSERT_GE(ctl, 0) << c.what;
    ASSERT_GE(surf, 0) << c.what;
    // The surface arms the update: after it only the SP colour correction
    // and sprite gamma (+0x50, +0x54, +0x60 to +0x74 of the sprite's block).
    for (size_t i = static_cast<size_t>(surf) + 1; i < w.size(); i++) {
        // The difference is unsigned, so a write below the sprite's block wraps to a huge value
        // and fails the range test too. For the block at 0x1f2380 the gamma range allowed here is
        // 0x1f23e0 to 0x1f23f4.
        u32 rel = w[i].first - c.ctl;
        EXPECT_TRUE(c.info == &cherryview_info && (rel == 0x50 || rel == 0x54 || (rel >= 0x60 && rel <= 0x74)))
            << c.what << ": " << std::hex << w[i].first << " written after the surface";
    }
    EXPECT_NE(w[static_cast<size_t>(ctl)].second & (1u << 31), 0u) << c.what;
    EXPECT_EQ(w[static_cast<size_t>(ctl)].second & (lp_dest_key | lp_src_key), c.ctl_key_bits) << c.what;
    if (c.key_flags) {
        EXPECT_EQ(w[static_cast<size_t>(at(c.keyval))].second, 0x102030u) << c.what;
        EXPECT_EQ(w[static_cast<size_t>(at(c.keymsk))].second, 0xffffffu) << c.what;
        EXPECT_EQ(w[static_cast<size_t>(at(c.keymax))].second, 0x405060u) << c.what;
        EXPECT_LT(at(c.keymax), ctl) << c.what;
    } else {
        // Without a key the three registers must not be written at all; writing zeros would count
        // as a failure.
        EXPECT_EQ(at(c.keyval), -1) << c.what;
        EXPECT_EQ(at(c.keymsk), -1) << c.what;
        EXPECT_EQ(at(c.keymax), -1) << c.what;
    }
    if (c.csc) {
        // The five coefficient pairs follow each other from offset 0x0c of the conversion block,
        // which is 0x1ed90c to 0x1ed91c here. Each has to be written before the control word.
        for (u32 i = 0; i < 5; i++) {
            int coef = at(c.csc + 0x0c + 4 * i);
            ASSERT_GE(coef, 0) << c.what << " coefficient pair " << i;
            EXPECT_EQ(w[static_cast<size_t>(coef)].second, c.coefs[i]) << c.what << " pair " << i;
            EXPECT_LT(coef, ctl) << c.what;
        }
        EXPECT_EQ(w[static_cast<size_t>(at(c.csc + 0x20))].second, 0x03ff0000u) << "Y input clamp";
        EXPECT_EQ(w[static_cast<size_t>(at(c.csc + 0x24))].second, 0x02000600u) << "Cb input clamp";
        EXPECT_EQ(w[static_cast<size_t>(at(c.csc + 0x2c))].second, 0x03ff0000u) << "output clamp";
        if (c.key_flags)
            EXPECT_LT(at(c.csc + 0x0c), at(c.keyval)) << c.what << ": the conversion before the keys";
    } else {
        // The whole range from 0x1ed900 up to 0x1ee000 has to stay untouched. This also covers
        // CHERRYVIEW's pipe A, where a YUV framebuffer is shown without the conversion.
        for (const auto& [offset, value] : w)
            EXPECT_FALSE(offset >= 0x1ed900 && offset < 0x1ee000) << c.what << ": no conversion";
    }
}

// The cases of the running machine's platform.
template <u16 Device>
class SpriteProgOn : public PipeTestOn<Device> {
protected:
    void run_cases(const device_info_record* info)
    {
        // The cases are picked by comparing addresses of device records, so info has to be the
        // record of the machine named by Device. this-> is needed because the base class depends
        // on the template parameter.
        this->run_pipes([&](vyra_device* dev) {
            for (const sprite_prog_case& c : lp_sprite_cases)
                if (c.info == info)
                    lp_sprite_prog_check(dev, this->gpu().regs(), c);
        });
    }
};
using SpriteProgIvb = SpriteProgOn<0x0162>;
using SpriteProgG45 = SpriteProgOn<lp_g45_gpu>;
using SpriteProgChv = SpriteProgOn<0x22b0>;

TEST_F(SpriteProgIvb, KeysAreWrittenBeforeTheControlWord) { run_cases(&ivybridge_d_gt2_info); }
TEST_F(SpriteProgG45, KeysAreWrittenBeforeTheControlWord) { run_cases(&g45_info); }
// This also runs the pipe A case, which expects no conversion for the same YUV format.
TEST_F(SpriteProgChv, PipeBConvertsYuvBeforeTheKeys) { run_cases(&cherryview_info); }

// The control word's colour bits follow the plane's encoding and range
// whatever the format: BT.709 in bit 18 on every family, full range in bit 27
// (DVS) or bit 28 (SPR) and not at all on SP, whose format field holds bits
// 29:26.
struct sprite_color_case {
    const char* what;
    const device_info_record* info;
    u32 fourcc;
    u32 encoding, range;
    u32 ctl;         // the control register
    u32 mask, bits;  // of the written control word
};

constexpr u32 lp_bt709 = 1u << 18, lp_dvs_full = 1u << 27, lp_spr_full = 1u << 28;
// Holds the full-range bits of both layouts, so a family that sets the other family's bit fails,
// and not only one that forgets its own.
constexpr u32 lp_dvs_colour = lp_bt709 | lp_dvs_full | lp_spr_full;
// The two full-range bits, 27 and 28, fall inside this field. Comparing the whole field on
// CHERRYVIEW shows that asking for full range did not alter the format there.
constexpr u32 lp_sp_format = 0xfu << 26;

// Several cases use RGB framebuffers on purpose, since the bits are expected for them as well.
// IVYBRIDGE with YUV, BT.709 and full range, for example, must have bits 18 and 28 set, which is
// 0x10040000.
const sprite_color_case lp_sprite_color_cases[] = {
    {"IVB RGB, BT.601, limited", &ivybridge_d_gt2_info, DRM_FORMAT_XRGB8888, DRM_COLOR_YCBCR_BT601,
     DRM_COLOR_YCBCR_LIMITED_RANGE, 0x70280, lp_dvs_colour, 0},
    {"IVB RGB, BT.709, limited", &ivybridge_d_gt2_info, DRM_FORMAT_XRGB8888, DRM_COLOR_YCBCR_BT709,
     DRM_COLOR_YCBCR_LIMITED_RANGE, 0x70280, lp_dvs_colour, lp_bt709},
    {"IVB RGB, BT.601, full", &ivybridge_d_gt2_info, DRM_FORMAT_XRGB8888, DRM_COLOR_YCBCR_BT601,
     DRM_COLOR_YCBCR_FULL_RANGE, 0x70280, lp_dvs_colour, lp_spr_full},
    {"IVB YUV, BT.709, full", &ivybridge_d_gt2_info, lp_yuyv, DRM_COLOR_YCBCR_BT709, DRM_COLOR_YCBCR_FULL_RANGE,
     0x70280, lp_dvs_colour, lp_bt709 | lp_spr_full},
    {"G45 RGB, BT.709, full", &g45_info, DRM_FORMAT_XRGB8888, DRM_COLOR_YCBCR_BT709, DRM_COLOR_YCBCR_FULL_RANGE,
     0x72180, lp_dvs_colour, lp_bt709 | lp_dvs_full},
    {"G45 YUV, BT.601, limited", &g45_info, lp_yuyv, DRM_COLOR_YCBCR_BT601, DRM_COLOR_YCBCR_LIMITED_RANGE, 0x72180,
     lp_dvs_colour, 0},
    {"CHV RGB, BT.709, full", &cherryview_info, DRM_FORMAT_XRGB8888, DRM_COLOR_YCBCR_BT709,
     DRM_COLOR_YCBCR_FULL_RANGE, 0x1f2180, lp_bt709 | lp_sp_format, lp_bt709 | 0x18000000},
    {"CHV YUV, BT.601, full", &cherryview_info, lp_yuyv, DRM_COLOR_YCBCR_BT601, DRM_COLOR_YCBCR_FULL_RANGE,
     0x1f2180, lp_bt709 | lp_sp_format, 0},
};

// The cases of info on the running machine: the first sprite of pipe A shown
// unscaled, the control word taken from the update's writes.
void lp_sprite_color_check(vyra_device* dev, sim::gpu::regfile& regs, const device_info_record* info)
{
    for (const sprite_color_case& c : lp_sprite_color_cases) {
        if (c.info != info)
            continue;
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        intel_plane* sprite = nullptr;
        for (drm_kms_plane* p : drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head))
            if (p->type == DRM_PLANE_TYPE_OVERLAY && to_intel_plane(p)->pipe == PIPE_A && !sprite)
                sprite = to_intel_plane(p);
        ASSERT_NE(sprite, nullptr) << c.what;
        crtc_state* cs = lp_lit_crtc_state(crtc);
        EXPECT_EQ(intel_crtc_power_domains_update(cs), 0u) << c.what;
        plane_state* ps = lp_plane_showing(sprite, crtc, test_fb_new(dev, c.fourcc, 256, 128), 100, 200, 256, 128);
        ps->hw.color_encoding = c.encoding;
        ps->hw.color_range = c.range;
        ps->color_key = {};
        ASSERT_EQ(sprite->hook_check(cs, ps), 0) << c.what;
        ASSERT_TRUE(ps->uapi.visible) << c.what;

        regs.record_trace(true, true);
        size_t from = regs.trace().size();
        sprite->hook_update(sprite, cs, ps);
        // The writes are counted because the checks in the loop would pass silently if the control
        // register were never written. Exactly one write is expected for an update.
        int ctl_writes = 0;
        for (size_t i = from; i < regs.trace().size(); i++) {
            const auto& a = regs.trace()[i];
            if (!a.write || a.offset != c.ctl)
                continue;
            ctl_writes++;
            EXPECT_NE(a.value & (1u << 31), 0u) << c.what;
            EXPECT_EQ(a.value & c.mask, c.bits) << c.what << std::hex << ": control word " << a.value;
        }
        EXPECT_EQ(ctl_writes, 1) << c.what;
    }
}

TEST_F(SpriteProgIvb, TheColourBitsFollowEncodingAndRangeForEveryFormat)
{
    run_pipes([&](vyra_device* dev) { lp_sprite_color_check(dev, gpu().regs(), &ivybridge_d_gt2_info); });
}
TEST_F(SpriteProgG45, TheColourBitsFollowEncodingAndRangeForEveryFormat)
{
    run_pipes([&](vyra_device* dev) { lp_sprite_color_check(dev, gpu().regs(), &g45_info); });
}
TEST_F(SpriteProgChv, TheColourBitsFollowEncodingAndRangeForEveryFormat)
{
    run_pipes([&](vyra_device* dev) { lp_sprite_color_check(dev, gpu().regs(), &cherryview_info); });
}

// ---------------------------------------------------------------------------
// The I830's forced pipes.

using ForcedPipesI830 = PipeTestOn<0x3577>;

// Follows pipe B through a forced start and stop by its register writes. The start is judged
// register by register, the stop by the complete list of writes.
TEST_F(ForcedPipesI830, ForcingOnProgramsTheFixedModeAndForcingOffStopsThePipe)
{
    run_pipes(
        [&](vyra_device* dev) {
            gpu().regs().record_trace(true, false);
            size_t from = gpu().regs().trace().size();
            i830_pipe_force_on(dev, PIPE_B);
            std::vector<u32> dpll, fp, conf;
            // A reference to the live trace, which keeps growing. The loop after the forced stop
            // reads the new entries through it, starting from the updated index.
            const auto& t = gpu().regs().trace();
            for (size_t i = from; i < t.size(); i++) {
                if (!t[i].write)
                    continue;
                if (t[i].offset == 0x6018)
                    dpll.push_back(t[i].value);
                if (t[i].offset == 0x6048 || t[i].offset == 0x604c)
                    fp.push_back(t[i].value);
                if (t[i].offset == 0x71008)
                    conf.push_back(t[i].value);
                // Sizes are stored less one: 639 is 0x27f and 479 is 0x1df.
                if (t[i].offset == 0x6101c)
                    EXPECT_EQ(t[i].value, 0x027f01dfu) << "PIPESRC B: 640x480";
            }
            EXPECT_EQ(fp, (std::vector<u32>{0x21207, 0x21207}));
            // Without the VGA-mode disable first, so the dividers are taken.
            EXPECT_EQ(dpll, (std::vector<u32>{0xc08b0000, 0xd08b0000, 0xd08b0000, 0xd08b0000, 0xd08b0000,
                                              0xd08b0000}));
            // The pipe is enabled by a single write that sets only bit 31.
            EXPECT_EQ(conf, std::vector<u32>{0x80000000});
            EXPECT_TRUE(board_has("enabling pipe B due to force quirk (vco=1308000 dot=25154)")) << board();
            // The pipe runs on that clock: its scan line moves.
            EXPECT_FALSE(board_has("pipe B scanline on wait timed out")) << board();

            from = gpu().regs().trace().size();
            i830_pipe_force_off(dev, PIPE_B);
            std::vector<std::pair<u32, u32>> off;
            for (size_t i = from; i < t.size(); i++)
                if (t[i].write)
                    off.emplace_back(t[i].offset, t[i].value);
            // The list is not filtered, so these two writes must be the only ones. The pipe is
            // stopped before its clock is taken away, and the PLL register keeps only bit 28, the
            // VGA-mode disable.
            EXPECT_EQ(off, (std::vector<std::pair<u32, u32>>{{0x71008, 0}, {0x6018, 0x10000000}}));
            EXPECT_TRUE(board_has("disabling pipe B due to force quirk\n")) << board();
        },
        {}, pipe_env::bare);
}

}  // namespace
