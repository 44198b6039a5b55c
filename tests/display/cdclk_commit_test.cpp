// The CD clock through a commit: what the check decides (nothing, a write
// lock, a divider change paced by one pipe, a crawl, a modeset of every
// pipe), the recorded per-pipe minimums, the logical and actual clocks with
// no pipe running, a bandwidth need beyond the table, and whether the tail
// programs the clock before or after the plane update. The platform records
// are only read here; programming goes to a recording hook.
#include "cdclk_support.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark.h"
#include "drivers/gpu/drm/vyra/display/intel_bw.h"
#include "drivers/gpu/drm/vyra/intel_step.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vmod;
using namespace display_test;
using namespace cdclk_test;

namespace {

// One call of the programming hook.
struct cdclk_call {
    u32 cdclk;
    vmod::pipe paced_by;
    bool gmbus_held;
};

std::vector<cdclk_call> cdclk_calls;

// Records the call and takes the configuration as the hardware's.
void recording_set_cdclk(vyra_device* dev, const cdclk_config* config, vmod::pipe p)
{
    cdclk_calls.push_back({config->cdclk, p, mutex_is_locked(&dev->gmbus_mutex)});
    dev->cdclk.hw = *config;
}

constexpr cdclk_config tgl_326400 = {326400, 1305600, 38400, 19200, 1};
constexpr cdclk_config tgl_652800 = {652800, 1305600, 38400, 19200, 3};

class CdclkCommit : public DisplayTest {
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        cdclk_calls.clear();
    }

    // Inside run_display: body with a device of the record (its CRTCs
    // created), the CD clock running hw and the current state holding it,
    // pipes active as given.
    void with_state(const device_info_record* info, const cdclk_config& hw, u8 active,
                    const std::function<void(vyra_device*, intel_cdclk_global_state*)>& body)
    {
        vyra_device* dev = new_display_device({info});
        ASSERT_NE(dev, nullptr);
        create_crtcs(dev);
        if (!HasFatalFailure()) {
            with_intel_rpm(&dev->runtime_pm)
            {
                dev->__runtime.step.display_step = STEP_B0;
                cdclk_bring_up(dev);
                dev->display.set_cdclk = recording_set_cdclk;
                dev->cdclk.hw = hw;
                intel_cdclk_update_max(dev);
                EXPECT_EQ(intel_cdclk_state_init(dev), 0);
                EXPECT_EQ(intel_bw_state_init(dev), 0);
                EXPECT_EQ(intel_dbuf_state_register(dev), 0);
                intel_cdclk_global_state* current = to_intel_cdclk_state(dev->cdclk.obj.state);
                current->logical = current->actual = hw;
                current->active_pipes = active;
                body(dev, current);
            }
        }
        release_display_device();
    }

    void run_kms(const std::function<void()>& body) { run_display(body, DRM_DBG_CAT_KMS); }

    // The pipe's state in the commit, enabled and running at the rate.
    static crtc_state* running(display_atomic_state* state, vyra_device* dev, vmod::pipe p, int pixel_rate)
    {
        crtc_state* cs = intel_atomic_crtc_state_get(state, crtc_of(dev, p));
        EXPECT_FALSE(IS_ERR(cs));
        cs->hw.enable = cs->hw.active = true;
        cs->pixel_rate = pixel_rate;
        return cs;
    }

    static void no_bandwidth_need(display_atomic_state* state) { intel_atomic_bw_state_get(state)->min_cdclk = 0; }
};

}  // namespace

// How the check gets a new clock to the hardware on a TIGERLAKE-class
// device, which can move its CD2X divider under one running pipe.
TEST_F(CdclkCommit, TheCheckPicksTheWayTheChangeReachesTheHardware)
{
    struct way_case {
        const char* name;
        u8 active_before;
        u8 running;       // pipes running in the commit (pipe A at 1200000 kHz, others slow)
        bool a_modeset;   // pipe A's own state needs a modeset
        vmod::pipe update_pipe;
        bool full_modeset;
        const char* says;
    };
    const way_case cases[] = {
        {"one pipe, same VCO: its vblank paces the divider", 0x1, 0x1, false, PIPE_A, false,
         "Can change cdclk cd2x divider with pipe A active"},
        {"two pipes running: every pipe goes off", 0x3, 0x3, false, INVALID_PIPE, true,
         "Modeset required for cdclk change"},
        {"the one pipe needs a modeset anyway", 0x1, 0x1, true, INVALID_PIPE, true, "Modeset required for cdclk change"},
    };
    run_kms([&] {
        for (const way_case& c : cases) {
            SCOPED_TRACE(c.name);
            with_state(&tigerlake_info, tgl_326400, c.active_before, [&](vyra_device* dev, intel_cdclk_global_state*) {
                in_cdclk_commit(dev, [&](display_atomic_state* state) {
                    no_bandwidth_need(state);
                    for (int p = 0; p < 2; p++) {
                        if (!(c.running & (1u << p)))
                            continue;
                        crtc_state* cs = running(state, dev, static_cast<vmod::pipe>(p), p == 0 ? 1200000 : 100000);
                        if (p == 0 && c.a_modeset)
                            cs->uapi.changed |= DRM_CRTC_MODE_CHANGED;
                    }
                    ASSERT_EQ(intel_cdclk_atomic_calc(state), 0);
                    intel_cdclk_global_state* next = intel_atomic_cdclk_new_state(state);
                    EXPECT_EQ(next->actual.cdclk, 652800u);
                    EXPECT_EQ(next->actual.vco, 1305600u);
                    EXPECT_EQ(next->update_pipe, c.update_pipe);
                    EXPECT_EQ(next->full_modeset, c.full_modeset);
                    EXPECT_TRUE(next->base.changed);
                    EXPECT_TRUE(board_has(c.says)) << board();
                    EXPECT_TRUE(board_has("New cdclk calculated to be logical 652800 kHz, actual 652800 kHz")) << board();
                    // Serialised: every pipe is in the commit.
                    for (int p = 0; p < 4; p++)
                        EXPECT_NE(intel_atomic_new_crtc_state(state, crtc_of(dev, p)), nullptr) << p;
                });
            });
        }
    });
}

// What the pipes need is unchanged and so is the clock: the check locks
// nothing, and the tail programs nothing.
TEST_F(CdclkCommit, AnUnchangedClockIsNeitherLockedNorProgrammed)
{
    run_kms([&] {
        with_state(&tigerlake_info, tgl_326400, 0x1, [&](vyra_device* dev, intel_cdclk_global_state* current) {
            current->min_cdclk[PIPE_A] = 310000;
            current->pipe_min_voltage[PIPE_A] = 1;
            in_cdclk_commit(dev, [&](display_atomic_state* state) {
                no_bandwidth_need(state);
                running(state, dev, PIPE_A, 310000)->min_voltage_level = 1;
                ASSERT_EQ(intel_cdclk_atomic_calc(state), 0);
                intel_cdclk_global_state* next = intel_atomic_cdclk_new_state(state);
                EXPECT_FALSE(next->base.changed) << "neither locked nor serialised";
                EXPECT_EQ(intel_atomic_new_crtc_state(state, crtc_of(dev, PIPE_B)), nullptr);
                intel_cdclk_pre_plane_update(state);
                intel_cdclk_post_plane_update(state);
            });
            EXPECT_TRUE(cdclk_calls.empty());
    });
    });
}

// A pipe's recorded voltage need changes only the level: the state is
// serialised, but the clock moves no divider and forces no modeset.
TEST_F(CdclkCommit, AVoltageOnlyChangeNeedsNoModeset)
{
    run_kms([&] {
        with_state(&tigerlake_info, tgl_326400, 0x1, [&](vyra_device* dev, intel_cdclk_global_state* current) {
            current->min_cdclk[PIPE_A] = 300000;
            in_cdclk_commit(dev, [&](display_atomic_state* state) {
                no_bandwidth_need(state);
                running(state, dev, PIPE_A, 310000)->min_voltage_level = 3;
                ASSERT_EQ(intel_cdclk_atomic_calc(state), 0);
                intel_cdclk_global_state* next = intel_atomic_cdclk_new_state(state);
                EXPECT_EQ(next->actual.cdclk, 326400u);
                EXPECT_EQ(next->actual.voltage_level, 3);
                EXPECT_EQ(next->pipe_min_voltage[PIPE_A], 3);
                EXPECT_TRUE(next->base.changed);
                EXPECT_FALSE(next->full_modeset);
                EXPECT_EQ(next->update_pipe, INVALID_PIPE);
                intel_cdclk_pre_plane_update(state);
            });
            ASSERT_EQ(cdclk_calls.size(), 1u) << "a new level goes before the planes";
            EXPECT_EQ(cdclk_calls[0].cdclk, 326400u);
    });
    });
}

// The last running pipe goes off: the logical clock still follows what
// every pipe recorded (pipe B, enabled but not running, keeps its need),
// while the actual clock drops to the audio floor alone.
TEST_F(CdclkCommit, WithNoPipeRunningTheActualClockFollowsTheAudioFloorAlone)
{
    run_kms([&] {
        with_state(&tigerlake_info, tgl_326400, 0x1, [&](vyra_device* dev, intel_cdclk_global_state* current) {
            current->min_cdclk[PIPE_A] = 300000;
            current->min_cdclk[PIPE_B] = 500000;
            current->force_min_cdclk = 192000;
            in_cdclk_commit(dev, [&](display_atomic_state* state) {
                no_bandwidth_need(state);
                crtc_state* a = intel_atomic_crtc_state_get(state, crtc_of(dev, PIPE_A));
                ASSERT_FALSE(IS_ERR(a));
                a->hw.enable = a->hw.active = false;
                ASSERT_EQ(intel_cdclk_atomic_calc(state), 0);
                intel_cdclk_global_state* next = intel_atomic_cdclk_new_state(state);
                EXPECT_EQ(next->active_pipes, 0);
                EXPECT_EQ(next->min_cdclk[PIPE_A], 0) << "a disabled pipe needs nothing";
                EXPECT_EQ(next->min_cdclk[PIPE_B], 500000) << "a pipe outside the commit keeps its need";
                EXPECT_EQ(next->logical.cdclk, 556800u);
                EXPECT_EQ(next->actual.cdclk, 192000u);
                EXPECT_EQ(next->actual.vco, 384000u);
                EXPECT_TRUE(next->full_modeset) << "the VCO moves";
            });
    });
    });
}

// Only the memory traffic can ask for more than the table's top row: the
// check fails instead of planning a zero clock.
TEST_F(CdclkCommit, ABandwidthNeedBeyondTheTableFailsTheCheck)
{
    warnings_expected = true;
    run_kms([&] {
        with_state(&tigerlake_info, tgl_326400, 0x1, [&](vyra_device* dev, intel_cdclk_global_state*) {
            in_cdclk_commit(dev, [&](display_atomic_state* state) {
                intel_atomic_bw_state_get(state)->min_cdclk = 700000;
                running(state, dev, PIPE_A, 600000);
                EXPECT_EQ(intel_cdclk_atomic_calc(state), -EINVAL);
                intel_atomic_bw_state_get(state)->min_cdclk = 0;
            });
            EXPECT_TRUE(board_has("Cannot satisfy minimum cdclk 700000 with refclk 38400")) << board();
            EXPECT_TRUE(cdclk_calls.empty());
            EXPECT_EQ(to_intel_cdclk_state(dev->cdclk.obj.state)->actual.cdclk, 326400u);
    });
    });
}

// A pipe that needs more than the device's maximum fails the check.
TEST_F(CdclkCommit, APipeAboveTheMaximumFailsTheCheck)
{
    run_kms([&] {
        with_state(&icelake_info, tgl_326400, 0x1, [&](vyra_device* dev, intel_cdclk_global_state*) {
            in_cdclk_commit(dev, [&](display_atomic_state* state) {
                no_bandwidth_need(state);
                running(state, dev, PIPE_A, 1400000);  // two pixels a clock
                EXPECT_EQ(intel_cdclk_atomic_calc(state), -EINVAL);
            });
            EXPECT_TRUE(board_has("required cdclk (700000 kHz) exceeds max (652800 kHz)")) << board();
    });
    });
}

// The tail: a rising clock, a new level, and every change that comes with
// a full modeset go before the plane update; a falling clock goes after.
// The GMBUS lock is held around the programming, and a pacing pipe is
// passed on.
TEST_F(CdclkCommit, TheTailProgramsARisingClockBeforeThePlanesAndAFallingOneAfter)
{
    struct tail_case {
        const char* name;
        cdclk_config before, after;
        bool full_modeset;
        vmod::pipe update_pipe;
        int programmed_in;  // 0 none, 1 before the planes, 2 after
    };
    const tail_case cases[] = {
        {"rising", tgl_326400, tgl_652800, false, PIPE_B, 1},
        {"falling", tgl_652800, tgl_326400, false, PIPE_B, 2},
        {"falling with every pipe off", tgl_652800, tgl_326400, true, INVALID_PIPE, 1},
        {"a new level alone", tgl_326400, {326400, 1305600, 38400, 19200, 2}, false, INVALID_PIPE, 1},
        {"unchanged", tgl_326400, tgl_326400, false, INVALID_PIPE, 0},
    };
    run_kms([&] {
        for (const tail_case& c : cases) {
            SCOPED_TRACE(c.name);
            cdclk_calls.clear();
            with_state(&tigerlake_info, c.before, 0x1, [&](vyra_device* dev, intel_cdclk_global_state*) {
                in_cdclk_commit(dev, [&](display_atomic_state* state) {
                    intel_cdclk_global_state* next = intel_atomic_cdclk_state_get(state);
                    ASSERT_FALSE(IS_ERR(next));
                    next->actual = c.after;
                    next->full_modeset = c.full_modeset;
                    next->update_pipe = c.update_pipe;
                    ASSERT_EQ(intel_global_state_lock_all_pipes(&next->base), 0);

                    intel_cdclk_pre_plane_update(state);
                    size_t before_planes = cdclk_calls.size();
                    intel_cdclk_post_plane_update(state);

                    EXPECT_EQ(cdclk_calls.size(), c.programmed_in ? 1u : 0u);
                    if (!c.programmed_in)
                        return;
                    EXPECT_EQ(before_planes, c.programmed_in == 1 ? 1u : 0u);
                    EXPECT_EQ(cdclk_calls[0].cdclk, c.after.cdclk);
                    EXPECT_EQ(cdclk_calls[0].paced_by, c.update_pipe);
                    EXPECT_TRUE(cdclk_calls[0].gmbus_held);
                    EXPECT_FALSE(mutex_is_locked(&dev->gmbus_mutex));
                });
            });
        }
    });
}

// A platform without programming (HASWELL) asks once why nothing happens.
TEST_F(CdclkCommit, ProgrammingWithoutAHookWarnsOnce)
{
    warnings_expected = true;
    run_with_crtcs(
        [&](vyra_device* dev) {
            cdclk_bring_up(dev);
            ASSERT_EQ(dev->display.set_cdclk, nullptr);
            cdclk_config c = dev->cdclk.hw;
            c.cdclk = 540000;
            intel_cdclk_program(dev, &c, INVALID_PIPE);
            intel_cdclk_program(dev, &c, INVALID_PIPE);
            EXPECT_EQ(count_of(board(), "drm_WARN_ON_ONCE(!dev_priv->display.set_cdclk)"), 1u) << board();
        },
        {&haswell_gt2_info});
}
