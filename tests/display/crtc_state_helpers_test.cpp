// CRTC state helpers: the tolerant clock and M/N comparisons, the software
// view of a state read back from the hardware, the big-joiner slave state,
// the plane masks and planes of a request, and the mismatch messages.
#include "display_support.h"

#include "drivers/gpu/drm/vyra/display/intel_crtc_state.h"

#include <drm/drm_atomic.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_plane.h>
#include <drm/drm_property.h>
#include <vantu/refcount.h>
#include <vantu/slab.h>

#include <gtest/gtest.h>

#include <string>

using namespace vmod;
using namespace display_test;

namespace {

// Checks the state helpers by feeding them hand-made values and comparing what they change with
// what they must leave alone. The clock and ratio comparisons run straight from tables. The other
// tests work inside run_with_crtcs, mostly by building a crtc_state for a pipe, filling its
// inputs, calling the helper and freeing the state. Inputs must be complete before that call,
// since the helper derives modes and rates from them in one go. Several tests share read_back_mode
// as the picture of what the hardware reports, and the last one reads its results from the log.
class CrtcStateHelpers : public DisplayTest {};

struct clock_case {
    s64 a;
    s64 b;
    bool close;
};

// Within about 5 % of the mean: ((|a - b| + a + b) * 100) / (a + b) < 105.
const clock_case clock_cases[] = {
    {100000, 100000, true}, {100000, 104000, true}, {104000, 100000, true}, {100000, 110000, true},
    {100000, 111000, false}, {100000, 112000, false}, {0, 0, true},  {0, 100000, false},
    {100000, 0, false},
};

TEST_F(CrtcStateHelpers, ClocksWithinAboutFivePercentOfTheirMeanMatch)
{
    // 100000 against 110000 gives (10000 + 210000) * 100 / 210000 = 104.8 and passes; 111000 gives
    // 105.2 and fails. Two zeros would divide by zero in that formula, so equal clocks have to be
    // settled before it is reached.
    for (const clock_case& c : clock_cases)
        EXPECT_EQ(intel_clocks_close(c.a, c.b), c.close) << c.a << " vs " << c.b;
}

// m / n is one ratio and m2 / n2 the other. With exact set the numbers themselves must agree;
// otherwise the pair with the smaller n may be doubled until both n are equal, and then the m
// values are compared with some tolerance.
struct m_n_case {
    u32 m, n, m2, n2;
    bool exact;
    bool match;
    const char* why;
};

// Doubling 100/1000 once gives 200/2000, which is close to 201/2000 but not to 230/2000. 1/3
// doubles to 2/6 and jumps past an n2 of 4, so there is nothing to compare. In 32 bits 0x80000001
// doubles to 2, climbs through the powers of two to 0 and stays there, so a loop that only waits
// for n to reach n2 would never end.
const m_n_case m_n_cases[] = {
    {1, 2, 2, 4, false, true, "the same ratio once scaled"},
    {2, 4, 1, 2, false, true, "scaled the other way"},
    {1, 2, 2, 4, true, false, "an exact compare does not scale"},
    {3, 7, 3, 7, true, true, "equal pairs always match"},
    {1, 3, 1, 4, false, false, "n never meets n2"},
    {100, 1000, 201, 2000, false, true, "close after scaling"},
    {100, 1000, 230, 2000, false, false, "too far after scaling"},
    {0, 2, 0, 4, false, false, "a zero m"},
    {1, 0, 1, 4, false, false, "a zero n"},
    {1, 2, 2, 0, false, false, "a zero found n (doubling never reaches it)"},
    // Doubling this n in 32 bits wraps below n2 and never reaches it.
    {1, 0x80000001, 2, 0xffffffff, false, false, "an n whose doubling overflows"},
};

TEST_F(CrtcStateHelpers, MnPairsMatchWhenTheyDescribeTheSameRatio)
{
    for (const m_n_case& c : m_n_cases)
        EXPECT_EQ(intel_m_n_pairs_match(c.m, c.n, c.m2, c.n2, c.exact), c.match) << c.why;

    // The members are tu, then the gmch m and n, then the link m and n. Both ratios of b are those
    // of a doubled, so only the exact compare may tell them apart.
    intel_link_m_n a = {64, 1, 2, 10, 20};
    intel_link_m_n b = {64, 2, 4, 20, 40};
    EXPECT_TRUE(intel_link_m_n_match(&a, &b, false));
    EXPECT_FALSE(intel_link_m_n_match(&a, &b, true));
    // The ratios still match here, so the refusal comes from tu alone: it gets no tolerance, not
    // even for 63 against 64.
    b.tu = 63;
    EXPECT_FALSE(intel_link_m_n_match(&a, &b, false));
    // Starting again from a copy of a removes the changed tu, which would otherwise hide whether
    // link_m is compared at all.
    b = a;
    b.link_m = 30;
    EXPECT_FALSE(intel_link_m_n_match(&a, &b, false));
}

// The transcoder timings of a 3840x2160 mode as the hardware reads back.
drm_kms_mode read_back_mode()
{
    // Only the crtc_ timings and the flags are filled, as in a readout. The plain fields, the type
    // and the name stay zero, so a test that finds them set knows the helper under test derived
    // them.
    drm_kms_mode m{};
    m.crtc_clock = 594000;
    m.crtc_hdisplay = m.crtc_hblank_start = 3840;
    m.crtc_hsync_start = 4016;
    m.crtc_hsync_end = 4104;
    // 4400 * 2250 pixels at 594000 kHz make 60 frames a second. Blanking begins where the active
    // area ends and lasts to the total, in both directions.
    m.crtc_htotal = m.crtc_hblank_end = 4400;
    m.crtc_vdisplay = m.crtc_vblank_start = 2160;
    m.crtc_vsync_start = 2168;
    m.crtc_vsync_end = 2178;
    m.crtc_vtotal = m.crtc_vblank_end = 2250;
    m.flags = 0x5;
    return m;
}

// With the big joiner two pipes share one transcoder mode side by side, so the pipe mode is the
// transcoder mode with its horizontal timings and its clock halved, while the vertical timings
// stay whole.
TEST_F(CrtcStateHelpers, ABigJoinerMastersReadoutRunsHalfTheTranscoderModeOnItsPipe)
{
    run_with_crtcs([&](vyra_device* dev) {
        crtc_state* cs = crtc_state_new(crtc_of(dev, PIPE_A));
        ASSERT_NE(cs, nullptr);
        cs->hw.adjusted_mode = read_back_mode();
        cs->bigjoiner = true;
        // The pipe source is what this one pipe reads, half of the picture. The helper has to
        // double it again to arrive at the requested 3840 pixels.
        cs->pipe_src_w = 1920;
        cs->pipe_src_h = 2160;
        crtc_state_derive_from_readout(cs);

        const drm_kms_mode& pipe_mode = cs->hw.pipe_mode;
        EXPECT_EQ(pipe_mode.crtc_hdisplay, 1920);
        EXPECT_EQ(pipe_mode.crtc_hblank_start, 1920);
        // 4016 / 2 = 2008; the sync end, the total and the clock are halved in the same way,
        // 594000 kHz becoming 297000.
        EXPECT_EQ(pipe_mode.crtc_hsync_start, 2008);
        EXPECT_EQ(pipe_mode.crtc_hsync_end, 2052);
        EXPECT_EQ(pipe_mode.crtc_htotal, 2200);
        EXPECT_EQ(pipe_mode.crtc_hblank_end, 2200);
        EXPECT_EQ(pipe_mode.crtc_clock, 297000);
        EXPECT_EQ(pipe_mode.crtc_vtotal, 2250);
        // The transcoder's mode keeps the whole width, as a driver mode.
        const drm_kms_mode& adjusted = cs->hw.adjusted_mode;
        EXPECT_EQ(adjusted.hdisplay, 3840);
        EXPECT_EQ(adjusted.htotal, 4400);
        EXPECT_EQ(adjusted.vtotal, 2250);
        EXPECT_EQ(adjusted.clock, 594000);
        EXPECT_EQ(adjusted.flags, 0x5u);
        EXPECT_EQ(adjusted.type, DRM_MODE_TYPE_DRIVER);
        EXPECT_EQ(std::string(adjusted.name), "3840x2160");
        // The requested mode: the pipe source of both pipes.
        EXPECT_EQ(cs->hw.mode.hdisplay, 3840);
        EXPECT_EQ(cs->hw.mode.vdisplay, 2160);
        // The rate is that of the whole transcoder mode, not the 297000 kHz of the pipe mode.
        EXPECT_EQ(cs->pixel_rate, 594000);
        kfree(cs);
    });
}

// The readout describes one link. Each horizontal value is widened by taking off the overlap and
// multiplying by the link count: (968 - 8) * 2 = 1920, (1000 - 8) * 2 = 1984 and (1108 - 8) * 2 =
// 2200. The clock is only multiplied, 100000 * 2 = 200000.
TEST_F(CrtcStateHelpers, AnEdpSplittersReadoutWidensTheModeToEveryLink)
{
    run_with_crtcs([&](vyra_device* dev) {
        crtc_state* cs = crtc_state_new(crtc_of(dev, PIPE_A));
        ASSERT_NE(cs, nullptr);
        drm_kms_mode m{};
        m.crtc_clock = 100000;
        m.crtc_hdisplay = m.crtc_hblank_start = 968;
        m.crtc_hsync_start = 1000;
        m.crtc_hsync_end = 1016;
        m.crtc_htotal = m.crtc_hblank_end = 1108;
        m.crtc_vdisplay = 1200;
        m.crtc_vtotal = 1250;
        cs->hw.adjusted_mode = m;
        cs->splitter.enable = true;
        cs->splitter.link_count = 2;
        cs->splitter.pixel_overlap = 8;
        cs->pipe_src_w = 1920;
        cs->pipe_src_h = 1200;
        crtc_state_derive_from_readout(cs);
        EXPECT_EQ(cs->hw.adjusted_mode.crtc_hdisplay, 1920);
        EXPECT_EQ(cs->hw.adjusted_mode.crtc_hsync_start, 1984);
        EXPECT_EQ(cs->hw.adjusted_mode.crtc_htotal, 2200);
        EXPECT_EQ(cs->hw.adjusted_mode.hdisplay, 1920);
        EXPECT_EQ(cs->hw.adjusted_mode.clock, 200000);
        // The pipe runs one link's timings.
        EXPECT_EQ(cs->hw.pipe_mode.crtc_hdisplay, 968);
        kfree(cs);
    });
}

struct pfit_rate_case {
    int src_w, src_h;
    drm_kms_rect dst;
    int rate;
    const char* why;
};

// The rate grows by source over window in each direction, but a ratio below one counts as one.
// 1920/960 * 1080/540 = 4 turns 148500 into 594000, and 1080/720 = 1.5 gives 222750. An empty
// window would mean dividing by zero, so the clock is used as it is.
const pfit_rate_case pfit_rate_cases[] = {
    {1920, 1080, {0, 0, 1920, 1080}, 148500, "no scaling"},
    {1920, 1080, {0, 0, 960, 540}, 594000, "downscaling 2:1 both ways quadruples the rate"},
    {960, 540, {0, 0, 1920, 1080}, 148500, "upscaling never lowers it"},
    {1920, 1080, {0, 0, 1920, 720}, 222750, "vertical downscaling only"},
    {1920, 1080, {0, 0, 0, 0}, 148500, "an empty window read back leaves it unscaled"},
};

TEST_F(CrtcStateHelpers, ThePchPanelFittersScalingRaisesThePixelRate)
{
    run_with_crtcs([&](vyra_device* dev) {
        for (const pfit_rate_case& c : pfit_rate_cases) {
            // A new state for each row keeps the pixel rate of the row before from passing for
            // this one's.
            crtc_state* cs = crtc_state_new(crtc_of(dev, PIPE_A));
            ASSERT_NE(cs, nullptr);
            cs->hw.adjusted_mode.crtc_clock = 148500;
            cs->pipe_src_w = c.src_w;
            cs->pipe_src_h = c.src_h;
            cs->pch_pfit.enabled = true;
            cs->pch_pfit.dst = c.dst;
            EXPECT_EQ(pch_split_pipe_pixel_rate(cs), c.rate) << c.why;
            // No other helper has run on this state, so this shows that the call stores the rate
            // as well as returning it.
            EXPECT_EQ(cs->pixel_rate, c.rate) << c.why;
            kfree(cs);
        }
    });
}

TEST_F(CrtcStateHelpers, AReadoutOfARunningPipeMarksItActiveAndDerivesItsModes)
{
    // The hook below captures nothing, so the flag it reads has to be static; the test flips it
    // between the two readouts.
    static bool pipe_running;
    run_with_crtcs([&](vyra_device* dev) {
        dev->display.read_pipe_config = [](intel_crtc*, crtc_state* out) {
            // The hook fills in the modes even when it reports a stopped pipe. An empty pipe_mode
            // after the first readout therefore means the derivation was skipped, not that it had
            // no input.
            out->hw.adjusted_mode = read_back_mode();
            out->pipe_src_w = 3840;
            out->pipe_src_h = 2160;
            return pipe_running;
        };
        crtc_state* cs = crtc_state_new(crtc_of(dev, PIPE_A));
        ASSERT_NE(cs, nullptr);
        pipe_running = false;
        EXPECT_FALSE(intel_crtc_read_pipe_config(crtc_of(dev, PIPE_A), cs));
        EXPECT_FALSE(cs->hw.active);
        EXPECT_EQ(cs->hw.pipe_mode.crtc_htotal, 0);
        pipe_running = true;
        EXPECT_TRUE(intel_crtc_read_pipe_config(crtc_of(dev, PIPE_A), cs));
        EXPECT_TRUE(cs->hw.active);
        EXPECT_EQ(cs->hw.pipe_mode.crtc_htotal, 4400);
        EXPECT_EQ(cs->hw.mode.hdisplay, 3840);
        kfree(cs);
    });
}

// Pipe A is the master and pipe B the slave. Both states get distinct values first, so that after
// the copy each field shows which side it came from or that it was reset for the slave.
TEST_F(CrtcStateHelpers, ASlaveTakesItsMastersConfigurationButKeepsItsOwnRequestScalersAndPll)
{
    run_with_crtcs([&](vyra_device* dev) {
        intel_crtc* master_crtc = crtc_of(dev, PIPE_A);
        intel_crtc* slave_crtc = crtc_of(dev, PIPE_B);
        crtc_state* master = crtc_state_new(master_crtc);
        crtc_state* slave = crtc_state_new(slave_crtc);
        ASSERT_TRUE(master && slave);

        master->hw.enable = master->hw.active = true;
        master->hw.adjusted_mode = read_back_mode();
        // Deliberately not what read_back_mode would give, so that the pipe mode and the adjusted
        // mode can be seen to be copied separately.
        master->hw.pipe_mode.crtc_hdisplay = 1920;
        master->uapi.changed = DRM_CRTC_MODE_CHANGED | DRM_CRTC_PLANES_CHANGED;
        master->port_clock = 810000;
        master->has_audio = true;
        master->bigjoiner = true;
        master->yuv_planar_planes = master->palette_planes = master->commit_planes = 0x3;
        master->cpu_transcoder = TRANSCODER_A;
        drm_kms_blob* master_lut = drm_property_blob_new(&dev->drm, 8, nullptr);
        master->hw.gamma_lut = master_lut;

        drm_kms_blob* slave_lut = drm_property_blob_new(&dev->drm, 8, nullptr);
        ASSERT_FALSE(IS_ERR(slave_lut) || IS_ERR(master_lut));
        // The state gets a reference of its own beside the local one, making two. A count of one
        // after the copy then proves that the slave dropped exactly its own, and the blob is still
        // there to be looked at.
        slave->hw.gamma_lut = drm_property_blob_ref(slave_lut);
        // The flags overlap on purpose. The master's mode change is taken over and its clear
        // connectors flag replaces the slave's set one, while the master's planes flag is not
        // copied and the slave's zpos flag survives.
        slave->uapi.changed = DRM_CRTC_CONNECTORS_CHANGED | DRM_CRTC_ZPOS_REORDERED;
        slave->scaler_state.scaler_id = 1;
        slave->dpll_hw_state.cfgcr0 = 0x1234;
        // Any non-null address will do here, since the test only compares the pointer.
        slave->shared_dpll = reinterpret_cast<intel_shared_dpll*>(slave);
        slave->crc_capture = true;

        ASSERT_EQ(crtc_state_copy_bigjoiner_master(slave, master), 0);
        // Its own.
        EXPECT_EQ(slave->uapi.crtc, &slave_crtc->base);
        EXPECT_EQ(slave->scaler_state.scaler_id, 1);
        EXPECT_EQ(slave->dpll_hw_state.cfgcr0, 0x1234u);
        EXPECT_EQ(slave->shared_dpll, reinterpret_cast<intel_shared_dpll*>(slave));
        EXPECT_TRUE(slave->crc_capture);
        // The master's.
        EXPECT_EQ(slave->port_clock, 810000);
        EXPECT_TRUE(slave->hw.enable && slave->hw.active);
        EXPECT_EQ(slave->hw.pipe_mode.crtc_hdisplay, 1920);
        EXPECT_EQ(slave->hw.adjusted_mode.crtc_htotal, 4400);
        // Only the modeset flags come from the master.
        EXPECT_EQ(slave->uapi.changed, DRM_CRTC_MODE_CHANGED | DRM_CRTC_ZPOS_REORDERED);
        // Fixed up as a slave.
        EXPECT_TRUE(slave->bigjoiner_slave);
        EXPECT_EQ(slave->bigjoiner_linked_crtc, master_crtc);
        // The master runs on transcoder A; the slave must name the one of its own pipe, not a copy
        // of the master's.
        EXPECT_EQ(slave->cpu_transcoder, TRANSCODER_B);
        EXPECT_FALSE(slave->has_audio);
        // The three masks are ORed, so the result is zero only if each of them was cleared.
        EXPECT_EQ(slave->yuv_planar_planes | slave->palette_planes | slave->commit_planes, 0);
        // The slave let go of its blob and took none of the master's.
        EXPECT_EQ(slave->hw.gamma_lut, nullptr);
        EXPECT_EQ(refcount_get_value(&slave_lut->base.refcount), 1u);
        EXPECT_EQ(refcount_get_value(&master_lut->base.refcount), 1u);

        drm_property_blob_unref(slave_lut);
        // The master still holds the reference its blob was created with, so it goes through the
        // state's destroy call. The slave's blob pointer is null by now and a plain kfree is
        // enough.
        intel_crtc_state_destroy(&master_crtc->base, &master->uapi);
        kfree(slave);
    });
}

TEST_F(CrtcStateHelpers, ARequestsPlaneMaskGivesTheEnabledAndActivePlaneIds)
{
    run_with_crtcs([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, PIPE_B);
        crtc_state* cs = crtc_state_new(crtc);
        ASSERT_NE(cs, nullptr);
        cs->uapi.plane_mask = drm_plane_mask(crtc->base.primary) | drm_plane_mask(crtc->base.cursor);
        // Bits 2 to 6 are stale values that the request does not contain. The primary is id 0 and
        // the cursor id 7, so the right answer is 0x81, while a helper that only added bits would
        // leave 0xfd.
        cs->enabled_planes = cs->active_planes = 0x7c;
        crtc_state_plane_masks_from_uapi(cs);
        EXPECT_EQ(cs->enabled_planes, 1u << PLANE_PRIMARY | 1u << PLANE_CURSOR);
        EXPECT_EQ(cs->active_planes, 1u << PLANE_PRIMARY | 1u << PLANE_CURSOR);
        kfree(cs);
    });
}

TEST_F(CrtcStateHelpers, AnUpdateTakesThePlanesOfThePipeByIdAndFindsTranscodersInAModeset)
{
    run_with_crtcs([&](vyra_device* dev) {
        intel_crtc* b = crtc_of(dev, PIPE_B);
        // The body can be run again after a lock deadlock, so it creates and drops its atomic
        // state itself and hands the error back to the caller.
        drm_modeset_run_with_backoff(0, [&](drm_kms_acquire_ctx* ctx) {
            drm_kms_atomic_state* base = drm_atomic_state_create(&dev->drm);
            EXPECT_NE(base, nullptr);
            // ASSERT_NE cannot be used in a lambda that returns a value, hence the check followed
            // by a plain return.
            if (!base)
                return 0;
            // The context must be in place before the first plane or CRTC state is fetched,
            // because the locks for those are taken through it.
            base->acquire_ctx = ctx;
            display_atomic_state* state = to_display_atomic_state(base);
            int err = intel_state_add_planes_by_id(state, b, 1u << PLANE_PRIMARY | 1u << PLANE_CURSOR);
            if (!err) {
                for (drm_kms_plane* p : drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head)) {
                    intel_plane* plane = to_intel_plane(p);
                    bool wanted =
                        plane->pipe == PIPE_B && (plane->id == PLANE_PRIMARY || plane->id == PLANE_CURSOR);
                    // Planes with the same ids on other pipes must stay out of the request, so
                    // this looks for missing states as much as for present ones.
                    EXPECT_EQ(drm_atomic_get_new_plane_state(base, p) != nullptr, wanted) << p->name;
                }

                crtc_state* cs = intel_atomic_crtc_state_get(state, b);
                EXPECT_FALSE(IS_ERR(cs));
                cs->hw.enable = true;
                cs->cpu_transcoder = TRANSCODER_B;
                // The transcoder is the right one, but the CRTC has no modeset pending; setting
                // the flag on the next line is all it takes to change the answer.
                EXPECT_FALSE(intel_transcoders_in_modeset(state, 1u << TRANSCODER_B));
                cs->uapi.changed |= DRM_CRTC_MODE_CHANGED;
                EXPECT_TRUE(intel_transcoders_in_modeset(state, 1u << TRANSCODER_B));
                EXPECT_FALSE(intel_transcoders_in_modeset(state, 1u << TRANSCODER_A | 1u << TRANSCODER_EDP));
                cs->cpu_transcoder = INVALID_TRANSCODER;
                // A CRTC without a transcoder must not match even a mask with all bits set.
                EXPECT_FALSE(intel_transcoders_in_modeset(state, ~0u));
            }
            drm_atomic_state_put(base);
            return err;
        });
    });
}

TEST_F(CrtcStateHelpers, AMismatchIsADebugLineInAFastsetAndAnErrorOtherwise)
{
    run_with_crtcs(
        [&](vyra_device* dev) {
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            std::string id = std::to_string(crtc->base.base.id);
            crtc_config_report_mismatch(true, crtc, "port_clock", "(expected %d, found %d)", 1, 2);
            EXPECT_TRUE(board_has("[CRTC:" + id + ":pipe A] fastset mismatch in port_clock (expected 1, found 2)\n"))
                << board();
            // This has to come before the next report, which writes an *ERROR* line to the same
            // log.
            EXPECT_FALSE(board_has("*ERROR*"));
            crtc_config_report_mismatch(false, crtc, "lane_count", "(expected %d, found %d)", 4, 2);
            EXPECT_TRUE(
                board_has("[drm] *ERROR* [CRTC:" + id + ":pipe A] mismatch in lane_count (expected 4, found 2)\n"))
                << board();

            intel_link_m_n m_n = {64, 1, 2, 3, 4};
            intel_m_n_debug_dump(dev, "dp m_n", 4, &m_n);
            EXPECT_TRUE(board_has("dp m_n: lanes: 4; gmch_m: 1, gmch_n: 2, link_m: 3, link_n: 4, tu: 64\n"))
                << board();
            drm_kms_mode m = read_back_mode();
            // The type prints as 0x0 because read_back_mode leaves it unset.
            intel_crtc_timings_debug_dump(dev, &m);
            EXPECT_TRUE(board_has("crtc timings: 594000 3840 4016 4104 4400 2160 2168 2178 2250, type: 0x0 flags: 0x5\n"))
                << board();
        },
        {}, DRM_DBG_CAT_KMS);
}

}  // namespace
