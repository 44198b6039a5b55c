// Vblank evasion on a running pipe of the simulated Kaby Lake: the pipe
// runs 1920x1080 at 60 Hz (its PLL, clock routing and timings written
// directly), and the driver's interrupts pass its vblank interrupt to the
// vblank core.
#include "irq_support.h"
#include "running_pipe.h"

#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/vyra_display_irq.h"

#include <drm/drm_modes.h>
#include <drm/drm_vblank.h>
#include <vantu/atomic.h>
#include <vantu/completion.h>
#include <vantu/slab.h>
#include <vantu/cpu.h>
#include <vantu/interrupt.h>
#include <vantu/ktime.h>
#include <vantu/pci.h>

#include <gtest/gtest.h>

#include <string>

using namespace vmod;
using namespace display_test;

namespace {

// CEA 1920x1080 at 60 Hz: 148.5 MHz over 2200 x 1125, 14.8 us a line, so
// the 100 us before vblank start are the 7 lines 1073-1079.
constexpr int evade_vtotal = 1125;
constexpr int evade_vblank_start = 1080;
constexpr int evade_min = 1073;
constexpr int evade_max = 1079;

u32 evade_read(vyra_device* dev, u32 offset) { return running_pipe_read(dev, offset); }

class VblankEvasion : public DisplayTest {
protected:
    // body runs with pipe A running the mode its state carries (1080p
    // unless the test changes it), vblank handling on, and the vblank
    // interrupt reaching the vblank core.
    void run_on_running_pipe(std::function<void(vyra_device*, intel_crtc*, crtc_state*)> body)
    {
        run_with_crtcs([&](vyra_device* dev) {
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            crtc_state* state = crtc->current_state;
            state->hw.adjusted_mode = running_pipe_mode();
            start_running_pipe(dev);
            if (HasFatalFailure())
                return;
            irq_test::irq_install(dev);
            intel_crtc_latch_timings(state);
            crtc->active = true;
            intel_crtc_vblank_enable(state);

            body(dev, crtc, state);

            intel_crtc_vblank_disable(state);
            crtc->active = false;
            irq_test::irq_uninstall(dev);
        });
    }

    // Spins (the register reads move the machine's time on) until the
    // pipe's scan line is within [lo, hi].
    static void wait_for_scanline(intel_crtc* crtc, int lo, int hi)
    {
        for (;;) {
            int line = intel_crtc_current_scanline(crtc);
            if (line >= lo && line <= hi)
                return;
        }
    }

    static u32 frame_count(vyra_device* dev) { return evade_read(dev, 0x70040); }

    // A flip event without a client: its delivery completes done and
    // frees it.
    static drm_kms_vblank_event* flip_event(completion* done)
    {
        auto* e = static_cast<drm_kms_vblank_event*>(kzalloc(sizeof(drm_kms_vblank_event), ALLOC_KERNEL));
        completion_setup(done);
        e->base.done = done;
        e->base.event = &e->header;
        e->header.type = DRM_EVENT_FLIP_COMPLETE;
        e->header.length = sizeof(e->event);
        return e;
    }
};

TEST_F(VblankEvasion, InsideTheWindowTheUpdateWaitsForTheVblankThenProceeds)
{
    run_on_running_pipe([&](vyra_device* dev, intel_crtc* crtc, crtc_state* state) {
        wait_for_scanline(crtc, evade_min, evade_max - 2);
        u32 frame = frame_count(dev);
        intel_pipe_evade_begin(state);
        // Interrupts stay off until the end; the update starts after this
        // vblank, not the next.
        EXPECT_FALSE(cpu_irqs_enabled());
        // The vblank interrupt ends the wait: the update starts a few lines
        // into the vertical blank.
        int line = crtc->evasion.scanline_start;
        EXPECT_GT(line, evade_max);
        EXPECT_LE(line, evade_vblank_start + 20);
        EXPECT_EQ(frame_count(dev), frame + 1);
        EXPECT_EQ(crtc->evasion.min_vbl, evade_min);
        EXPECT_EQ(crtc->evasion.max_vbl, evade_max);
        EXPECT_EQ(crtc->evasion.start_vbl_count, frame + 1);
        intel_pipe_evade_end(state);
        EXPECT_TRUE(cpu_irqs_enabled());
        EXPECT_FALSE(board_has("update failure")) << board();
        // The evasion's vblank reference is gone again.
        EXPECT_EQ(atomic_read(&drm_crtc_vblank_record(&crtc->base)->refcount), 0);
    });
}

TEST_F(VblankEvasion, OutsideTheWindowTheUpdateStartsAtOnce)
{
    run_on_running_pipe([&](vyra_device* dev, intel_crtc* crtc, crtc_state* state) {
        wait_for_scanline(crtc, 100, 200);
        u32 frame = frame_count(dev);
        intel_pipe_evade_begin(state);
        EXPECT_EQ(frame_count(dev), frame);
        EXPECT_GE(crtc->evasion.scanline_start, 100);
        EXPECT_LE(crtc->evasion.scanline_start, 210);
        intel_pipe_evade_end(state);
        EXPECT_FALSE(board_has("update failure")) << board();
    });
}

TEST_F(VblankEvasion, AWindowThatWouldStartBeforeTheFrameDisablesInterruptsWithoutWaiting)
{
    run_on_running_pipe([&](vyra_device* dev, intel_crtc* crtc, crtc_state* state) {
        // Vblank start 5 lies within 100 us of the frame start.
        state->hw.adjusted_mode.crtc_vblank_start = 5;
        drm_kms_vblank* vblank = drm_crtc_vblank_record(&crtc->base);
        wait_for_scanline(crtc, 1, 4);
        u32 frame = frame_count(dev);
        intel_pipe_evade_begin(state);
        EXPECT_FALSE(cpu_irqs_enabled());
        EXPECT_EQ(atomic_read(&vblank->refcount), 0);
        EXPECT_EQ(frame_count(dev), frame);
        intel_pipe_evade_end(state);
        EXPECT_TRUE(cpu_irqs_enabled());
    });
}

TEST_F(VblankEvasion, AnInterlacedVblankStartOf601GivesAWindowEndingAtLine300)
{
    run_on_running_pipe([&](vyra_device*, intel_crtc* crtc, crtc_state* state) {
        drm_kms_mode* m = &state->hw.adjusted_mode;
        m->flags |= DRM_MODE_FLAG_INTERLACE;
        m->crtc_vblank_start = 601;
        wait_for_scanline(crtc, 100, 200);
        intel_pipe_evade_begin(state);
        EXPECT_EQ(crtc->evasion.max_vbl, 300);
        EXPECT_EQ(crtc->evasion.min_vbl, 301 - intel_mode_us_to_lines(m, 100));
        intel_pipe_evade_end(state);
    });
}

TEST_F(VblankEvasion, AnUpdateIsReportedAsFailedOnlyWhenAVblankReallyPassedDuringIt)
{
    run_on_running_pipe([&](vyra_device* dev, intel_crtc* crtc, crtc_state* state) {
        const std::string failure = "[drm] *ERROR* Atomic update failure on pipe A";

        // The update finishes within its frame.
        wait_for_scanline(crtc, 100, 200);
        intel_pipe_evade_begin(state);
        intel_pipe_evade_end(state);
        EXPECT_FALSE(board_has(failure)) << board();

        // The update overruns the vblank.
        wait_for_scanline(crtc, 100, 200);
        intel_pipe_evade_begin(state);
        u32 start = crtc->evasion.start_vbl_count;
        while (frame_count(dev) == start)
            continue;
        intel_pipe_evade_end(state);
        std::string expected = failure + " (start=" + std::to_string(start) + " end=" + std::to_string(start + 1) +
                               ") time ";
        EXPECT_TRUE(board_has(expected)) << board();
        EXPECT_TRUE(board_has("us, min 1073, max 1079, scanline start ")) << board();
        EXPECT_EQ(count_of(board(), failure), 1u);

        // An update that did not evade has no start to compare with, even
        // when a vblank passes during it.
        state->hw.adjusted_mode.crtc_vblank_start = 5;
        wait_for_scanline(crtc, 100, 200);
        intel_pipe_evade_begin(state);
        u32 frame = frame_count(dev);
        while (frame_count(dev) == frame)
            continue;
        intel_pipe_evade_end(state);
        EXPECT_EQ(count_of(board(), failure), 1u) << board();
    });
}

TEST_F(VblankEvasion, TheFlipEventIsArmedForTheVblankAfterTheUpdate)
{
    run_on_running_pipe([&](vyra_device* dev, intel_crtc* crtc, crtc_state* state) {
        completion done;
        state->uapi.pending_vblank_event = flip_event(&done);
        wait_for_scanline(crtc, 100, 200);
        u32 frame = frame_count(dev);
        intel_pipe_evade_begin(state);
        intel_pipe_evade_end(state);
        EXPECT_EQ(state->uapi.pending_vblank_event, nullptr);
        EXPECT_FALSE(completion_is_done(&done));
        EXPECT_NE(completion_wait_timeout(&done, 10), 0);
        EXPECT_EQ(frame_count(dev), frame + 1);
        // The reference the armed event held went with its sending.
        EXPECT_EQ(atomic_read(&drm_crtc_vblank_record(&crtc->base)->refcount), 0);
    });
}

TEST_F(VblankEvasion, WithoutVblankHandlingTheFlipEventIsSentAtOnce)
{
    warnings_expected = true;
    run_on_running_pipe([&](vyra_device*, intel_crtc* crtc, crtc_state* state) {
        intel_crtc_vblank_disable(state);
        drm_kms_vblank* vblank = drm_crtc_vblank_record(&crtc->base);
        int refs = atomic_read(&vblank->refcount);
        completion done;
        state->uapi.pending_vblank_event = flip_event(&done);
        intel_pipe_evade_begin(state);
        intel_pipe_evade_end(state);
        EXPECT_TRUE(board_has("drm_WARN_ON(drm_crtc_vblank_get(&crtc->base))\n")) << board();
        EXPECT_TRUE(board_has("drm_WARN_ON(drm_crtc_vblank_get(&crtc->base) != 0)\n")) << board();
        EXPECT_TRUE(completion_is_done(&done));
        EXPECT_EQ(state->uapi.pending_vblank_event, nullptr);
        EXPECT_EQ(atomic_read(&vblank->refcount), refs);
        intel_crtc_vblank_enable(state);
    });
}

}  // namespace
