// Vblank counting: the hardware counter with its mask, counts measured
// from timestamps, references with the off-delay and immediate disable,
// and the off and on transitions of a CRTC.
#include "tests/vblank/vblank_support.h"

#include <vantu/delay.h>

using namespace vmod;

using VblankCount = VblankTest;

TEST_F(VblankCount, AHardwareCounterCountsOnAcrossItsWrap)
{
    // The count adds the masked counter difference, so a counter that
    // wraps keeps counting; the interrupt is off meanwhile, and the frames
    // show at the next update.
    struct {
        const char* what;
        u32 mask;
        u32 start;
        u32 frames;
        u64 added;
    } const cases[] = {
        {"24-bit counter from 0xffffff to 0x000002", 0xffffff, 0xffffff, 3, 3},
        {"32-bit counter over its top", 0xffffffff, 0xfffffffe, 5, 5},
        {"8-bit counter, 0x20 frames", 0xff, 0xf0, 0x20, 0x20},
        {"no movement", 0xffffff, 0x1234, 0, 0},
    };
    run_core([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            with_vblank_device([&](drm_dev*) {
                vbl_fake_pipe& p = vbl_pipes[0];
                p.counter_mask = c.mask;
                p.counter_offset = c.start;
                drm_crtc_vblank_set_hw_counter_mask(p.crtc, c.mask);
                vbl_enable(p.crtc);
                ASSERT_EQ(drm_crtc_vblank_get(p.crtc), 0);
                u64 before = drm_crtc_vblank_read_count(p.crtc);
                p.frame += c.frames;
                EXPECT_EQ(drm_crtc_vblank_count_now(p.crtc), before + c.added);
                drm_crtc_vblank_unref(p.crtc);
            });
        }
    });
}

TEST_F(VblankCount, WithoutACounterTheTimestampsGiveTheCount)
{
    // The time since the last counted vblank over the frame duration, to
    // the nearest whole number; one frame is 20 ms.
    struct {
        const char* what;
        u32 frames;
        s64 jitter_ns;
        bool accurate;
        bool in_irq;
        u64 added;
    } const cases[] = {
        {"2.4 frame durations", 2, vbl_frame_ns * 4 / 10, true, true, 2},
        {"2.6 frame durations", 2, vbl_frame_ns * 6 / 10, true, true, 3},
        {"2.4 frame durations, read outside the interrupt", 2, vbl_frame_ns * 4 / 10, true, false, 2},
        {"a redundant interrupt", 0, 1000, true, true, 0},
        {"a timestamp before the last one", 0, -1000, true, true, 0},
        {"inaccurate: one per interrupt", 5, 0, false, true, 1},
        {"inaccurate: none outside the interrupt", 5, 0, false, false, 0},
    };
    run_core(
        [&] {
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what);
                with_vblank_device(
                    [&](drm_dev*) {
                        vbl_fake_pipe& p = vbl_pipes[0];
                        p.time = ktime_now();
                        vbl_enable(p.crtc);
                        ASSERT_EQ(drm_crtc_vblank_get(p.crtc), 0);
                        u64 before = drm_crtc_vblank_read_count(p.crtc);
                        p.frame += c.frames;
                        p.time += c.frames * vbl_frame_ns;
                        p.jitter = c.jitter_ns;
                        p.accurate = c.accurate;
                        if (c.in_irq)
                            EXPECT_TRUE(drm_crtc_vblank_irq(p.crtc));
                        else
                            drm_crtc_vblank_count_now(p.crtc);
                        EXPECT_EQ(drm_crtc_vblank_read_count(p.crtc), before + c.added);
                        drm_crtc_vblank_unref(p.crtc);
                    },
                    1, &vbl_crtc_funcs_no_counter);
            }
        },
        DRM_DBG_CAT_VBLANK);
    EXPECT_TRUE(board_has("crtc 0: Redundant vblirq ignored\n")) << board();
}

TEST_F(VblankCount, AnUnknownLastTimeCountsOnePerInterrupt)
{
    // The CRTC came on while its timestamps were not accurate, so the
    // stored time is unknown: measuring from it would jump the count by
    // the whole uptime in frames.
    run_vblank(
        [&](drm_dev*) {
            vbl_fake_pipe& p = vbl_pipes[0];
            p.accurate = false;
            vbl_enable(p.crtc);
            ASSERT_EQ(drm_crtc_vblank_get(p.crtc), 0);
            u64 before = drm_crtc_vblank_read_count(p.crtc);
            p.accurate = true;
            msleep(1000);
            vbl_frame(p);
            EXPECT_EQ(drm_crtc_vblank_read_count(p.crtc), before + 1);
            msleep(20);
            vbl_frame(p);
            EXPECT_EQ(drm_crtc_vblank_read_count(p.crtc), before + 2);
            drm_crtc_vblank_unref(p.crtc);
        },
        1, &vbl_crtc_funcs_no_counter);
}

TEST_F(VblankCount, FramesOnTheTimerClockAreCountedAndTimed)
{
    run_vblank([&](drm_dev* dev) {
        vbl_fake_pipe& p = vbl_pipes[0];
        p.counter_mask = 0xffffff;
        dev->max_vblank_count = 0xffffff;
        vbl_enable(p.crtc);
        ASSERT_EQ(drm_crtc_vblank_get(p.crtc), 0);
        EXPECT_TRUE(p.irq_on);
        vbl_start(p);
        u64 before = drm_crtc_vblank_read_count(p.crtc);
        u64 frames_before = p.frame;
        msleep(200);
        ktime_t t;
        u64 count = drm_crtc_vblank_read_count_and_time(p.crtc, &t);
        EXPECT_GE(p.frame - frames_before, 10u);
        EXPECT_EQ(count - before, p.frame - frames_before);
        EXPECT_EQ(t, p.time);
        EXPECT_LT(ktime_now() - t, vbl_frame_ns + 1'000'000);
        drm_crtc_vblank_unref(p.crtc);
    });
}

TEST_F(VblankCount, OffAndBackOnAddsOneEvenWithoutAVblank)
{
    run_vblank([&](drm_dev*) {
        vbl_fake_pipe& p = vbl_pipes[0];
        p.counter_mask = 0xffffff;
        drm_crtc_vblank_set_hw_counter_mask(p.crtc, 0xffffff);
        vbl_enable(p.crtc);
        ASSERT_EQ(drm_crtc_vblank_get(p.crtc), 0);
        vbl_frame(p);
        vbl_frame(p);
        u64 on = drm_crtc_vblank_read_count(p.crtc);
        drm_crtc_vblank_off(p.crtc);
        EXPECT_FALSE(p.irq_on);
        u64 off = drm_crtc_vblank_read_count(p.crtc);
        EXPECT_EQ(off, on);

        // While off no reference is given, and the failed attempt leaves
        // nothing behind: once on again the reference still held is the
        // only one.
        EXPECT_EQ(drm_crtc_vblank_get(p.crtc), -EINVAL);
        EXPECT_EQ(p.irq_on_calls, 1);

        // The pipe's counter restarts from 0 across the modeset.
        p.frame = 0;
        p.counter_offset = 0;
        drm_crtc_vblank_resume(p.crtc);
        EXPECT_EQ(drm_crtc_vblank_read_count(p.crtc), off + 1);
        EXPECT_TRUE(p.irq_on);  // the reference from before the modeset
        vbl_frame(p);
        EXPECT_EQ(drm_crtc_vblank_read_count(p.crtc), off + 2);
        drm_crtc_vblank_unref(p.crtc);
    });
}

TEST_F(VblankCount, TheInterruptGoesOffAfterTheLastReference)
{
    // When the last reference goes: with immediate disable at the next
    // vblank, else after the off-delay (5 s); an off-delay of 0 keeps it
    // on, a negative one turns it off at once.
    struct {
        const char* what;
        bool immediate;
        s32 offdelay_ms;
        bool on_after_unref;
        bool on_after_vblank;
        bool on_after_4900ms;
        bool on_after_5100ms;
    } const cases[] = {
        {"immediate disable", true, 5000, true, false, false, false},
        {"off-delay", false, 5000, true, true, true, false},
        {"off-delay 0", false, 0, true, true, true, true},
        {"off-delay 0 with immediate disable", true, 0, true, true, true, true},
        {"negative off-delay", false, -1, false, false, false, false},
    };
    run_core([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            with_vblank_device([&](drm_dev* dev) {
                dev->vblank_disable_immediate = c.immediate;
                vblankoffdelay = c.offdelay_ms;
                vbl_fake_pipe& p = vbl_pipes[0];
                p.time = ktime_now();
                vbl_enable(p.crtc);
                EXPECT_EQ(p.irq_on, c.offdelay_ms == 0);  // on for ever from the start
                ASSERT_EQ(drm_crtc_vblank_get(p.crtc), 0);
                ASSERT_EQ(drm_crtc_vblank_get(p.crtc), 0);
                drm_crtc_vblank_unref(p.crtc);
                EXPECT_TRUE(p.irq_on);  // one reference left
                drm_crtc_vblank_unref(p.crtc);
                EXPECT_EQ(p.irq_on, c.on_after_unref);
                p.time += vbl_frame_ns;
                vbl_frame(p);
                EXPECT_EQ(p.irq_on, c.on_after_vblank);
                msleep(4900);
                EXPECT_EQ(p.irq_on, c.on_after_4900ms);
                msleep(200);
                EXPECT_EQ(p.irq_on, c.on_after_5100ms);

                // A new reference turns it on again, counting what it missed.
                u64 before = drm_crtc_vblank_read_count(p.crtc);
                p.frame += 7;
                p.time += 7 * vbl_frame_ns;
                ASSERT_EQ(drm_crtc_vblank_get(p.crtc), 0);
                EXPECT_TRUE(p.irq_on);
                EXPECT_EQ(drm_crtc_vblank_read_count(p.crtc) - before, c.on_after_5100ms ? 0u : 7u);
                drm_crtc_vblank_unref(p.crtc);
            });
        }
    });
}

TEST_F(VblankCount, AFailingInterruptEnableFailsTheReference)
{
    run_vblank([&](drm_dev*) {
        vbl_fake_pipe& p = vbl_pipes[0];
        vbl_enable(p.crtc);
        p.irq_on_result = -EIO;
        EXPECT_EQ(drm_crtc_vblank_get(p.crtc), -EIO);
        EXPECT_EQ(drm_crtc_vblank_get(p.crtc), -EIO);  // no reference was left behind
        p.irq_on_result = 0;
        EXPECT_EQ(drm_crtc_vblank_get(p.crtc), 0);
        EXPECT_TRUE(p.irq_on);
        drm_crtc_vblank_unref(p.crtc);
    });

    // Kept on for ever, the CRTC fails to turn its interrupt on as it
    // comes back on: that costs no reference a later user needs.
    vbl_warnings_expected = true;
    run_vblank([&](drm_dev*) {
        vblankoffdelay = 0;
        vbl_fake_pipe& p = vbl_pipes[0];
        p.irq_on_result = -EIO;
        vbl_enable(p.crtc);
        EXPECT_FALSE(p.irq_on);
        p.irq_on_result = 0;
        EXPECT_EQ(drm_crtc_vblank_get(p.crtc), 0);
        EXPECT_TRUE(p.irq_on);
        drm_crtc_vblank_unref(p.crtc);
    });
    EXPECT_TRUE(board_has("drm_WARN_ON(drm_vblank_enable(dev, pipe))")) << board();
}

TEST_F(VblankCount, AMissingRecordOrPipeIsRefused)
{
    vbl_warnings_expected = true;
    kms_objects objects;
    run_kms([&](drm_dev* dev) {
        drm_kms_crtc* crtc = objects.crtc(dev, nullptr, nullptr, &vbl_crtc_funcs);
        // No vblank support on the device.
        EXPECT_EQ(drm_crtc_vblank_get(crtc), -EINVAL);
        EXPECT_FALSE(drm_dev_has_vblank(dev));
        ASSERT_EQ(drm_vblank_setup(dev, 1), 0);
        EXPECT_EQ(drm_vblank_ref(dev, 1), -EINVAL);
        EXPECT_EQ(drm_vblank_read_count(dev, 1), 0u);
        EXPECT_FALSE(drm_vblank_handle_irq(dev, 1));
        EXPECT_TRUE(board_has("drm_WARN_ON(pipe >= dev->num_crtcs)")) << board();
        // Off as the load leaves it: no interrupt counted.
        drm_crtc_vblank_reset_state(crtc);
        EXPECT_FALSE(drm_crtc_vblank_irq(crtc));
    });
}

TEST_F(VblankCount, TimingsComeFromTheMode)
{
    struct {
        const char* what;
        int clock;
        u16 htotal;
        u16 vtotal;
        u32 flags;
        s32 framedur;
        s32 linedur;
    } const cases[] = {
        {"1000x1000 at 50 MHz", 50000, 1000, 1000, 0, 20'000'000, 20'000},
        {"1080p60", 148500, 2200, 1125, 0, 16'666'666, 14'814},
        {"interlaced halves the frame", 148500, 2200, 1125, DRM_MODE_FLAG_INTERLACE, 8'333'333, 14'814},
        {"no clock", 0, 2200, 1125, 0, 0, 0},
    };
    run_core(
        [&] {
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what);
                with_vblank_device([&](drm_dev* dev) {
                    drm_kms_mode m{};
                    m.crtc_clock = c.clock;
                    m.crtc_htotal = c.htotal;
                    m.crtc_vtotal = c.vtotal;
                    m.flags = c.flags;
                    drm_crtc_vblank_set_timing(vbl_pipes[0].crtc, &m);
                    EXPECT_EQ(dev->vblank[0].framedur_ns, c.framedur);
                    EXPECT_EQ(dev->vblank[0].linedur_ns, c.linedur);
                    if (!c.clock)
                        EXPECT_TRUE(board_has("[drm] *ERROR* crtc " + std::to_string(vbl_pipes[0].crtc->base.id) +
                                              ": Can't calculate constants, dotclock = 0!\n"))
                            << board();
                });
            }
        },
        DRM_DBG_CAT_VBLANK);
}

namespace
{

// What the scanout-position function reads, one entry per call.
struct scanout_read {
    int vpos;
    int hpos;
    s64 duration_ns;
    bool ok;
};
std::vector<scanout_read> scanout_reads;
size_t scanout_calls;
constexpr ktime_t scanout_stime = 5'000'000'000;

bool count_scanout_position(drm_kms_crtc*, bool, int* vpos, int* hpos, ktime_t* stime, ktime_t* etime,
                            const drm_kms_mode*)
{
    const scanout_read& r = scanout_reads[std::min(scanout_calls, scanout_reads.size() - 1)];
    scanout_calls++;
    *vpos = r.vpos;
    *hpos = r.hpos;
    *stime = scanout_stime;
    *etime = scanout_stime + r.duration_ns;
    return r.ok;
}

}  // namespace

TEST_F(VblankCount, TheScanoutPositionGivesTheVblankTime)
{
    // The mode runs 20 us a line (1000 pixels at 50 MHz); 20 us of
    // uncertainty is allowed.
    struct {
        const char* what;
        std::vector<scanout_read> reads;
        bool result;
        size_t calls;
        s64 offset_ns;  // vblank time minus the end of the accepted read
        int error_ns;
    } const cases[] = {
        {"line 100", {{100, 0, 1000, true}}, true, 1, -2'000'000, 1000},
        {"line 100, pixel 500", {{100, 500, 1000, true}}, true, 1, -2'010'000, 1000},
        {"in the vblank before scanout", {{-10, 0, 2000, true}}, true, 1, 200'000, 2000},
        {"noisy, then quiet", {{5, 0, 50'000, true}, {5, 0, 3000, true}}, true, 2, -100'000, 3000},
        {"noisy three times: the last",
         {{5, 0, 50'000, true}, {6, 0, 60'000, true}, {7, 0, 70'000, true}},
         true,
         3,
         -140'000,
         70'000},
        {"the read fails", {{0, 0, 0, false}}, false, 1, 0, 20'000},
    };
    run_core(
        [&] {
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what);
                with_vblank_device([&](drm_dev*) {
                    drm_kms_crtc* crtc = vbl_pipes[0].crtc;
                    int max_error = 20'000;
                    ktime_t t = 0;
                    scanout_calls = 0;
                    scanout_reads = c.reads;
                    // No mode yet: nothing to compute from.
                    EXPECT_FALSE(
                        drm_crtc_vblank_timestamp_from_scanout(crtc, &max_error, &t, false, count_scanout_position));
                    EXPECT_EQ(scanout_calls, 0u);

                    drm_kms_mode m = vbl_mode();
                    drm_crtc_vblank_set_timing(crtc, &m);
                    EXPECT_EQ(
                        drm_crtc_vblank_timestamp_from_scanout(crtc, &max_error, &t, false, count_scanout_position),
                        c.result);
                    EXPECT_EQ(scanout_calls, c.calls);
                    EXPECT_EQ(max_error, c.error_ns);
                    if (c.result)
                        EXPECT_EQ(t, scanout_stime + c.error_ns + c.offset_ns);
                    EXPECT_FALSE(drm_crtc_vblank_timestamp_from_scanout(crtc, &max_error, &t, false, nullptr));
                });
            }
        },
        DRM_DBG_CAT_CORE | DRM_DBG_CAT_VBLANK);
    EXPECT_TRUE(board_has("crtc 0: Noisy timestamp 70 us > 20 us [3 reps].\n")) << board();
    EXPECT_TRUE(board_has("crtc 0 : scanoutpos query failed.\n")) << board();
    EXPECT_TRUE(board_has("[drm] *ERROR* Called from CRTC w/o get_scanout_position()!?\n")) << board();
    EXPECT_TRUE(board_has("crtc 0 : v p(500,100)@ 5.000001 -> 4.997991 [e 1 us, 1 rep]\n")) << board();
    vbl_warnings_expected = true;  // an atomic device without timings warns once
    EXPECT_TRUE(board_has("drm_WARN_ON_ONCE(drm_drv_uses_atomic_modeset(dev))")) << board();
}

TEST_F(VblankCount, AResyncAfterACounterResetCountsTheMissedVblanks)
{
    // The pipe's counter restarts from 0 while the interrupt is off (a
    // power state); the driver's enable hook resynchronises from the time
    // since the last vblank.
    run_vblank([&](drm_dev* dev) {
        dev->vblank_disable_immediate = true;
        vbl_fake_pipe& p = vbl_pipes[0];
        p.counter_mask = 0xffffff;
        p.counter_offset = 0x500;
        drm_crtc_vblank_set_hw_counter_mask(p.crtc, 0xffffff);
        p.time = ktime_now();
        vbl_enable(p.crtc);
        u64 before = drm_crtc_vblank_read_count(p.crtc);
        p.counter_offset = 0;
        p.frame = 0;
        p.time += 4 * vbl_frame_ns;
        drm_crtc_vblank_resync_missed(p.crtc);
        EXPECT_EQ(drm_crtc_vblank_count_now(p.crtc), before + 4);
    });
}

// A pipe whose last vblank time is unknown (enabled without an accurate
// timestamp) has nothing to measure from: the resync counts one vblank,
// not the frames since boot.
TEST_F(VblankCount, AResyncFromAnUnknownTimeCountsOne)
{
    run_vblank([&](drm_dev* dev) {
        dev->vblank_disable_immediate = true;
        vbl_fake_pipe& p = vbl_pipes[0];
        p.counter_mask = 0xffffff;
        p.counter_offset = 0x500;
        drm_crtc_vblank_set_hw_counter_mask(p.crtc, 0xffffff);
        p.accurate = false;
        vbl_enable(p.crtc);
        u64 before = drm_crtc_vblank_read_count(p.crtc);
        p.accurate = true;
        p.counter_offset = 0;
        p.frame = 0;
        p.time = ktime_now() + 2'000'000'000;
        drm_crtc_vblank_resync_missed(p.crtc);
        EXPECT_EQ(drm_crtc_vblank_count_now(p.crtc), before + 1);
    });
}

TEST_F(VblankCount, WaitingForTheNextVblank)
{
    run_vblank([&](drm_dev*) {
        vbl_fake_pipe& p = vbl_pipes[0];
        p.counter_mask = 0xffffff;
        drm_crtc_vblank_set_hw_counter_mask(p.crtc, 0xffffff);
        vbl_enable(p.crtc);
        vbl_start(p);
        u64 before = drm_crtc_vblank_read_count(p.crtc);
        drm_crtc_wait_next_vblank(p.crtc);
        EXPECT_EQ(drm_crtc_vblank_read_count(p.crtc), before + 1);
        EXPECT_EQ(p.frame, 1u);
    });
    EXPECT_FALSE(board_has("vblank wait timed out")) << board();

    // No vblank comes: the wait ends after 100 ms with a warning.
    vbl_warnings_expected = true;
    run_vblank([&](drm_dev*) {
        vbl_fake_pipe& p = vbl_pipes[0];
        vbl_enable(p.crtc);
        ktime_t start = ktime_now();
        drm_crtc_wait_next_vblank(p.crtc);
        EXPECT_GT(ktime_now() - start, 99'000'000);
        EXPECT_LT(ktime_now() - start, 120'000'000);
    });
    EXPECT_TRUE(board_has("vblank wait timed out on crtc 0\n")) << board();
}
