// Universal-plane watermarks and the DBUF on the Kaby Lake laptop: levels,
// blocks and lines of a 1080p plane worked by hand, the DDB split with the
// cursor's share, the register writes, the slice tables of the newer
// parts, the SAGV requests to the power firmware, the readout with its
// sanitising of an overlapping firmware layout.
#include "cdclk_support.h"
#include "check_support.h"

#include "drivers/gpu/drm/vyra/display/intel_bw.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark.h"

#include <drm/drm_print.h>

#include <gtest/gtest.h>

#include <string>

using namespace vmod;
using namespace display_test;
using vmod::pipe;

namespace {

constexpr u32 wmt_hbr_khz = 270000;
const intel_link_m_n wmt_dp_m_n = {64, 0x31b600, 0x800000, 0x44ab6, 0x80000};

compute_fn wmt_dp_compute()
{
    return [](crtc_state* cs, drm_kms_connector_state*) {
        cs->port_clock = wmt_hbr_khz;
        cs->lane_count = 4;
        cs->dp_m_n = wmt_dp_m_n;
        return 0;
    };
}

// Register offsets as the hardware documents them.
constexpr u32 wmt_plane_wm_a0 = 0x70240;      // pipe A primary, level 0
constexpr u32 wmt_plane_trans_a0 = 0x70268;   // its transition watermark
constexpr u32 wmt_plane_buf_a0 = 0x7027c;     // its DDB share
constexpr u32 wmt_plane_nv12_a0 = 0x70278;    // its UV share
constexpr u32 wmt_cur_wm_a = 0x70140;         // pipe A cursor, level 0
constexpr u32 wmt_cur_buf_a = 0x7017c;        // its DDB share
constexpr u32 wmt_plane_ctl_a0 = 0x70180;     // pipe A primary control
constexpr u32 wmt_wm_enable = 1u << 31;

class SklWatermark : public DisplayTest {
protected:
    sim::gpu::intel_gpu& gpu() { return cdclk_test::gpu_of_machine(machine()); }

    void run_check(std::function<void(vyra_device*)> body, const device_setup& s = {})
    {
        run_with_crtcs(
            [&](vyra_device* dev) {
                check_device_setup(dev);
                body(dev);
                test_outputs_unroute(dev);
            },
            s, DRM_DBG_CAT_KMS | DRM_DBG_CAT_DRIVER);
    }
};

// Pipe A lit with a 1920x1080 linear XRGB8888 framebuffer at 148.5 MHz
// (htotal 2200); inspect sees the checked update.
int wmt_light_pipe_a(vyra_device* dev, test_output* out, const std::function<void(display_atomic_state*)>& inspect,
                     bool install = false)
{
    *out = test_output_new(dev, INTEL_OUTPUT_DP, 1);
    out->encoder->compute = wmt_dp_compute();
    drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, 1920, 1080);
    intel_crtc* crtc = crtc_of(dev, PIPE_A);
    intel_plane* primary = plane_of(dev, PIPE_A, PLANE_PRIMARY);
    int err = check_update(
        dev,
        [&](display_atomic_state* s) {
            int e = request_pipe(s, crtc, out->connector, mode_1080p());
            return e ? e : request_plane(s, &primary->base, crtc, fb);
        },
        inspect, install);
    drm_framebuffer_unref(fb);
    return err;
}

// Worked by hand from the machine's latencies (level 0: 2 us, levels 1-7:
// 4 us), 148500 kHz, htotal 2200, 4 bytes per pixel, 512-byte blocks:
// 1920 x 4 = 7680 bytes per line, ceil(7680 / 512) + 1 = 16 blocks per
// line, line time ceil(2200000 / 148500) = 15 us, longer than every
// latency, so method 1: 2 x 148500 x 4 / 512000 = 2.32 blocks at level 0,
// 4.64 at levels 1-7. Level 0: ceil(2.32) + 1 = 4 blocks, lines forced to
// 0, minimum 5. Levels 1-7: ceil(4.64) + 1 + 1 = 7 blocks, ceil(4.64 / 16)
// = 1 line, minimum 8. The DBUF has 892 blocks; alone on it the cursor
// gets max(8, 32) = 32 at the end, the primary the other 860.
TEST_F(SklWatermark, Kbl1080pPlaneLevelsBlocksLinesAndDdbAsWorkedByHand)
{
    run_check([&](vyra_device* dev) {
        EXPECT_EQ(dev->plane_latency[0], 2);
        EXPECT_EQ(dev->plane_latency[7], 4);
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        test_output out;
        bool inspected = false;
        int err = wmt_light_pipe_a(dev, &out, [&](display_atomic_state* s) {
            inspected = true;
            crtc_state* cs = intel_atomic_new_crtc_state(s, crtc);
            const skl_plane_wm_set* w = &cs->wm.skl.optimal.planes[PLANE_PRIMARY];
            EXPECT_TRUE(w->wm[0].enable);
            EXPECT_EQ(w->wm[0].blocks, 4);
            EXPECT_EQ(w->wm[0].lines, 0);
            EXPECT_EQ(w->wm[0].min_ddb_alloc, 5);
            for (int l = 1; l <= 7; l++) {
                EXPECT_TRUE(w->wm[l].enable) << l;
                EXPECT_EQ(w->wm[l].blocks, 7) << l;
                EXPECT_EQ(w->wm[l].lines, 1) << l;
                EXPECT_EQ(w->wm[l].min_ddb_alloc, 8) << l;
            }
            EXPECT_FALSE(w->trans_wm.enable) << "IPC is off: no transition watermark";
            EXPECT_EQ(cs->wm.skl.ddb.start, 0);
            EXPECT_EQ(cs->wm.skl.ddb.end, 892);
            EXPECT_EQ(cs->wm.skl.plane_ddb_y[PLANE_PRIMARY].start, 0);
            EXPECT_EQ(cs->wm.skl.plane_ddb_y[PLANE_PRIMARY].end, 860);
            EXPECT_EQ(cs->wm.skl.plane_ddb_y[PLANE_CURSOR].start, 860);
            EXPECT_EQ(cs->wm.skl.plane_ddb_y[PLANE_CURSOR].end, 892);
            EXPECT_TRUE(cs->commit_planes & (1u << PLANE_PRIMARY));

            const intel_dbuf_global_state* dbuf = intel_dbuf_new_state(s);
            ASSERT_NE(dbuf, nullptr);
            EXPECT_EQ(dbuf->active_pipes, 0x1);
            EXPECT_EQ(dbuf->slices[PIPE_A], 0x1);
            EXPECT_EQ(dbuf->enabled_slices, 0x1);
            EXPECT_EQ(dbuf->weight[PIPE_A], 1920u);

            // The writes inside the commit's register section.
            gpu().regs().record_trace(true, true);
            skl_program_plane_wm(plane_of(dev, PIPE_A, PLANE_PRIMARY), cs);
            skl_program_cursor_wm(plane_of(dev, PIPE_A, PLANE_CURSOR), cs);
            EXPECT_EQ(gpu().regs().get(wmt_plane_wm_a0), wmt_wm_enable | 4);
            for (u32 l = 1; l <= 7; l++)
                EXPECT_EQ(gpu().regs().get(wmt_plane_wm_a0 + 4 * l), wmt_wm_enable | 1u << 14 | 7) << l;
            EXPECT_EQ(gpu().regs().get(wmt_plane_trans_a0), 0u);
            EXPECT_EQ(gpu().regs().get(wmt_plane_buf_a0), 859u << 16);
            EXPECT_EQ(gpu().regs().get(wmt_plane_nv12_a0), 0u);
            EXPECT_EQ(gpu().regs().get(wmt_cur_wm_a), 0u) << "no cursor framebuffer: no levels";
            EXPECT_EQ(gpu().regs().get(wmt_cur_buf_a), 891u << 16 | 860);
        });
        EXPECT_EQ(err, 0);
        EXPECT_TRUE(inspected);

        // The check's change log of the primary plane: from nothing to the
        // values above, '*' before each enabled level.
        for (const char* line : {
                 "]   level  wm0, wm1, wm2, wm3, wm4, wm5, wm6, wm7, twm, swm, stwm -> "
                 "*wm0,*wm1,*wm2,*wm3,*wm4,*wm5,*wm6,*wm7, twm, swm, stwm",
                 "]   lines    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0 -> "
                 "   0,   1,   1,   1,   1,   1,   1,   1,   0,   0,    0",
                 "]  blocks    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0 -> "
                 "   4,   7,   7,   7,   7,   7,   7,   7,   0,   0,    0",
                 "] min_ddb    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0 -> "
                 "   5,   8,   8,   8,   8,   8,   8,   8,   0,   0,    0",
                 "] ddb (   0 -    0) -> (   0 -  860), size    0 ->  860"})
            EXPECT_TRUE(board_has(line)) << line << "\n" << board();
    });
}

// A latency of 0 at a level makes it and the levels above impossible, and
// the DDB leaves them disabled; a zero level 0 adds 2 us on display
// version 9.
class SklWatermarkZeroLatency : public SklWatermark {
protected:
    sim::machine_config config() override
    {
        auto g = vyra_test::gpu_of(kbl_gpu);
        g.pcode.mem_latency_us[0] = 0;
        g.pcode.mem_latency_us[3] = 0;
        return vyra_test::pc_with(g);
    }
};

TEST_F(SklWatermarkZeroLatency, ZeroLatencyLevelsAreImpossibleAndEndDisabled)
{
    run_check([&](vyra_device* dev) {
        EXPECT_EQ(dev->plane_latency[0], 2) << "0 + 2 us";
        EXPECT_EQ(dev->plane_latency[1], 6) << "4 + 2 us";
        EXPECT_EQ(dev->plane_latency[2], 6);
        for (int l = 3; l <= 7; l++)
            EXPECT_EQ(dev->plane_latency[l], 0) << l;
        test_output out;
        int err = wmt_light_pipe_a(dev, &out, [&](display_atomic_state* s) {
            crtc_state* cs = intel_atomic_new_crtc_state(s, crtc_of(dev, PIPE_A));
            const skl_plane_wm_set* raw = &cs->wm.skl.raw.planes[PLANE_PRIMARY];
            const skl_plane_wm_set* opt = &cs->wm.skl.optimal.planes[PLANE_PRIMARY];
            for (int l = 0; l <= 2; l++)
                EXPECT_TRUE(opt->wm[l].enable) << l;
            for (int l = 3; l <= 7; l++) {
                EXPECT_EQ(raw->wm[l].min_ddb_alloc, 0xffff) << l;
                EXPECT_FALSE(opt->wm[l].enable) << l;
            }
        });
        EXPECT_EQ(err, 0);
    });
}

// A level-0 latency of 255 us with nothing above it: a full-screen 1080p
// plane then needs some 290 blocks at level 0. Two lit pipes split the 892
// blocks in halves, which hold it beside the cursor's share; three pipes
// get a third each, too little, and the check refuses them with -EINVAL
// and its two messages.
class SklWatermarkLongLatency : public SklWatermark {
protected:
    sim::machine_config config() override
    {
        auto g = vyra_test::gpu_of(kbl_gpu);
        g.pcode.mem_latency_us[0] = 255;
        for (int l = 1; l < 8; l++)
            g.pcode.mem_latency_us[l] = 0;
        return vyra_test::pc_with(g);
    }
};

TEST_F(SklWatermarkLongLatency, PipesWhoseLevelZeroDoesNotFitTheirShareAreRefused)
{
    run_check([&](vyra_device* dev) {
        ASSERT_EQ(dev->plane_latency[1], 0);
        drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, 1920, 1080);
        test_output outs[3];
        for (int i = 0; i < 3; i++) {
            outs[i] = test_output_new(dev, INTEL_OUTPUT_DP, i + 1);
            outs[i].encoder->compute = wmt_dp_compute();
        }
        for (int pipes = 2; pipes <= 3; pipes++) {
            int err = check_update(dev, [&](display_atomic_state* s) {
                int e = 0;
                for (int i = 0; i < pipes && !e; i++) {
                    intel_crtc* crtc = crtc_of(dev, i);
                    e = request_pipe(s, crtc, outs[i].connector, mode_1080p());
                    if (!e)
                        e = request_plane(s, &plane_of(dev, i, PLANE_PRIMARY)->base, crtc, fb);
                }
                return e;
            });
            bool refused = board_has("Requested display configuration exceeds system DDB limitations");
            if (pipes == 2) {
                EXPECT_EQ(err, 0);
                EXPECT_FALSE(refused) << board();
            } else {
                EXPECT_EQ(err, -EINVAL);
                EXPECT_TRUE(refused) << board();
                EXPECT_TRUE(board_has("minimum required ")) << board();
            }
        }
        drm_framebuffer_unref(fb);
    });
}

// A 90-degree rotated plane of 8 bytes per pixel has no minimum scan-line
// count: the parameters refuse it after the missing-case warning.
TEST_F(SklWatermark, RotatedEightBytePlaneIsRefused)
{
    warnings_expected = true;
    run_check([&](vyra_device* dev) {
        crtc_state cs = {};
        cs.hw.active = true;
        cs.pixel_rate = 148500;
        cs.hw.pipe_mode.crtc_htotal = 2200;
        skl_wm_params wp;
        drm_kms_format_info eight = {};
        eight.plane_count = 1;
        eight.block_bytes[0] = 8;
        EXPECT_EQ(skl_wm_params_compute(dev, &cs, 1920, &eight, MOD_Y_TILED,
                                        DRM_MODE_ROTATE_90, 148500, &wp, 0),
                  -EINVAL);
        EXPECT_NE(board().find("Missing case (wp->cpp == 8)"), std::string::npos);
        EXPECT_EQ(skl_wm_params_compute(dev, &cs, 1920, drm_fourcc_lookup(DRM_FORMAT_XRGB8888), MOD_LINEAR,
                                        DRM_MODE_ROTATE_0, 148500, &wp, 1),
                  -EINVAL)
            << "a packed format has no second colour plane";
    });
}

// The slice tables: which slices a pipe uses by active pipes and join, and
// the blocks of a slice mask.
struct wmt_slice_case {
    const char* name;
    const device_info_record* info;
    vmod::pipe p;
    u8 active;
    bool joined;
    u8 slices;
    u16 start, end;
};

TEST_F(SklWatermark, SliceTablesGiveEachPipeItsSlicesAndBlocks)
{
    const wmt_slice_case cases[] = {
        {"kbl A alone", &kabylake_gt2_info, PIPE_A, 0x1, false, 0x1, 0, 892},
        {"kbl B inactive", &kabylake_gt2_info, PIPE_B, 0x1, false, 0x0, 0, 0},
        // Two pipes on display version 12: A on slice 2, B on slice 1, each
        // alone on its slice of 1024 blocks.
        {"tgl A of A+B", &tigerlake_info, PIPE_A, 0x3, false, 0x2, 1024, 2048},
        {"tgl B of A+B", &tigerlake_info, PIPE_B, 0x3, false, 0x1, 0, 1024},
        {"tgl A alone", &tigerlake_info, PIPE_A, 0x1, false, 0x3, 0, 2048},
        {"icl C of A+B+C", &icelake_info, PIPE_C, 0x7, false, 0x2, 1024, 2048},
        {"adlp B alone joined", &alderlake_p_info, PIPE_B, 0x2, true, 0xf, 0, 4096},
        {"adlp B alone not joined", &alderlake_p_info, PIPE_B, 0x2, false, 0xc, 2048, 4096},
        {"adlp D of A+D", &alderlake_p_info, PIPE_D, 0x9, false, 0x3, 0, 2048},
        {"adlp A+B asked joined", &alderlake_p_info, PIPE_A, 0x3, true, 0x0, 0, 0},
    };
    for (const wmt_slice_case& c : cases) {
        vyra_device dev = {};
        dev.__info = *c.info;
        dev.__runtime.platform_mask[intel_platform_mask_word(c.info->platform)] =
            intel_platform_mask_bit(c.info->platform);
        u8 slices = skl_pipe_dbuf_slices(&dev, c.p, c.active, c.joined);
        EXPECT_EQ(slices, c.slices) << c.name;
        intel_ddb_range r = skl_slices_ddb_range(&dev, slices);
        EXPECT_EQ(r.start, c.start) << c.name;
        EXPECT_EQ(r.end, c.end) << c.name;
        if (slices)
            EXPECT_EQ(skl_ddb_range_slices(&dev, &r), slices) << c.name;
    }
}

TEST_F(SklWatermark, OverlapTestIgnoresTheGivenEntryAndTouchingRanges)
{
    const intel_ddb_range entries[] = {{0, 100}, {100, 200}, {150, 300}, {0, 0}};
    intel_ddb_range r = {100, 200};
    EXPECT_TRUE(skl_ddb_allocation_overlaps(&r, entries, 4, 1)) << "overlaps entry 2";
    intel_ddb_range r2 = {100, 150};
    EXPECT_FALSE(skl_ddb_allocation_overlaps(&r2, entries, 4, 1)) << "touches 0 and 2 only";
    intel_ddb_range empty = {0, 0};
    EXPECT_FALSE(skl_ddb_allocation_overlaps(&empty, entries, 4, -1));
}

// The relative data rate of the lit primary for a table of source and
// destination sizes: width x height x the two 16.16 down-scale factors
// (divisions rounded up, never below 1.0), rounded up once, x 4 bytes.
// 1000 -> 600: factor ceil(65536000 / 600) = 109227; 10^6 x 109227^2 /
// 2^32 = 2777794.2 -> 2777795 (rounding after each factor gives 2777796).
// 1001x999 -> 600x500: factors 109336 and 130941, 3333331.6 -> 3333332
// (3333334 when rounded twice). No down-scaling or up-scaling: the plain
// pixel count.
TEST_F(SklWatermark, DataRateScalesThePixelsByBothFactorsAndRoundsUpOnce)
{
    struct rate_case {
        int src_w, src_h, dst_w, dst_h;
        u64 rate;
    };
    const rate_case cases[] = {
        {1000, 1000, 600, 600, 2777795ull * 4},
        {1001, 999, 600, 500, 3333332ull * 4},
        {1920, 1080, 1920, 1080, 1920ull * 1080 * 4},
        {960, 540, 1920, 1080, 960ull * 540 * 4},
    };
    run_check([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        intel_plane* primary = plane_of(dev, PIPE_A, PLANE_PRIMARY);
        test_output out;
        bool inspected = false;
        int err = wmt_light_pipe_a(dev, &out, [&](display_atomic_state* s) {
            inspected = true;
            const crtc_state* cs = intel_atomic_new_crtc_state(s, crtc);
            plane_state* ps = intel_atomic_new_plane_state(s, primary);
            ASSERT_TRUE(ps->uapi.visible);
            EXPECT_EQ(cs->plane_rate64[PLANE_PRIMARY], 1920ull * 1080 * 4);
            for (const rate_case& c : cases) {
                ps->uapi.src = {0, 0, c.src_w << 16, c.src_h << 16};
                ps->uapi.dst = {0, 0, c.dst_w, c.dst_h};
                EXPECT_EQ(skl_plane_data_rate(cs, ps, 0), c.rate)
                    << c.src_w << "x" << c.src_h << " -> " << c.dst_w << "x" << c.dst_h;
                EXPECT_EQ(skl_plane_data_rate(cs, ps, 1), 0u) << "no second colour plane in XRGB8888";
            }
        });
        EXPECT_EQ(err, 0);
        EXPECT_TRUE(inspected);
    });
}

// SAGV on Kaby Lake: one lit pipe whose levels cannot hide the 30 us block
// time rejects SAGV, so the commit disables it through the firmware before
// the planes change; a firmware that does not know the command leaves the
// state as it was with an error.
TEST_F(SklWatermark, SagvIsDisabledThroughPcodeBeforeThePlaneUpdate)
{
    run_check([&](vyra_device* dev) {
        EXPECT_EQ(dev->sagv_block_us, 30u);
        test_output out;
        int err = wmt_light_pipe_a(dev, &out, [&](display_atomic_state* s) {
            const intel_bw_global_state* bw = intel_bw_new_state(s);
            ASSERT_NE(bw, nullptr);
            EXPECT_EQ(bw->pipe_sagv_reject, 0x1);
            EXPECT_FALSE(intel_sagv_allowed(dev, bw));

            std::vector<u32> mailboxes;
            gpu().script_pcode([&](u32 mbox, u32 d0, u32) -> std::optional<sim::gpu::pcode_answer> {
                mailboxes.push_back(mbox);
                if (mbox == 0x21)
                    return sim::gpu::pcode_answer{0, d0 == 0 ? 1u : 0u, 0};
                return std::nullopt;
            });
            intel_sagv_before_plane_update(s);
            EXPECT_EQ(dev->sagv_state, SAGV_STATE_DISABLED);
            ASSERT_FALSE(mailboxes.empty());
            EXPECT_EQ(mailboxes.front(), 0x21u);
            mailboxes.clear();
            intel_sagv_before_plane_update(s);
            EXPECT_TRUE(mailboxes.empty()) << "already disabled: no request";
            intel_sagv_after_plane_update(s);
            EXPECT_TRUE(mailboxes.empty()) << "still not allowed: stays off";

            // A firmware without the command.
            dev->sagv_state = SAGV_STATE_ENABLED;
            gpu().script_pcode([&](u32 mbox, u32, u32) -> std::optional<sim::gpu::pcode_answer> {
                if (mbox == 0x21)
                    return sim::gpu::pcode_answer{1, 0, 0};
                return std::nullopt;
            });
            size_t mark = board().size();
            intel_sagv_before_plane_update(s);
            EXPECT_EQ(dev->sagv_state, SAGV_STATE_ENABLED) << "Kaby Lake: an error, the state unchanged";
            EXPECT_NE(board().find("[drm] *ERROR* Failed to disable SAGV (-6)", mark), std::string::npos) << board();
            gpu().script_pcode(nullptr);
        });
        EXPECT_EQ(err, 0);
    });
}

// On Skylake the same answer means the system has no SAGV: it is never
// asked again.
class SklSagv : public SklWatermark {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(0x1916)); }
};

TEST_F(SklSagv, SkylakeWithoutSagvStopsAsking)
{
    run_check(
        [&](vyra_device* dev) {
            test_output out;
            int err = wmt_light_pipe_a(dev, &out, [&](display_atomic_state* s) {
                int asked = 0;
                gpu().script_pcode([&](u32 mbox, u32, u32) -> std::optional<sim::gpu::pcode_answer> {
                    if (mbox != 0x21)
                        return std::nullopt;
                    asked++;
                    return sim::gpu::pcode_answer{1, 0, 0};
                });
                intel_sagv_before_plane_update(s);
                EXPECT_EQ(dev->sagv_state, SAGV_STATE_NOT_CONTROLLED);
                EXPECT_NE(board().find("No SAGV found on system, ignoring"), std::string::npos);
                intel_sagv_before_plane_update(s);
                intel_sagv_after_plane_update(s);
                EXPECT_EQ(asked, 1);
                gpu().script_pcode(nullptr);
            });
            EXPECT_EQ(err, 0);
        });
}

// The readout rebuilds levels and shares from the registers; a firmware
// layout whose pipes overlap is sanitised: the primary planes go off and
// the pipes' shares are zeroed.
TEST_F(SklWatermark, ReadoutDecodesTheRegistersAndOverlapTriggersSanitising)
{
    warnings_expected = true;
    run_check([&](vyra_device* dev) {
        ASSERT_EQ(intel_power_domains_init(dev), 0);
        vyra_test::display_power_init_hw(dev);
        test_output out;
        ASSERT_EQ(wmt_light_pipe_a(dev, &out, {}, true), 0);
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        crtc_state* cs = crtc->current_state;
        // The firmware's layout: levels and shares as a commit wrote them.
        skl_program_plane_wm(plane_of(dev, PIPE_A, PLANE_PRIMARY), cs);
        skl_program_cursor_wm(plane_of(dev, PIPE_A, PLANE_CURSOR), cs);
        gpu().regs().set(wmt_plane_ctl_a0, 1u << 31 | 4u << 24);

        skl_pipe_wm out_wm = {};
        skl_pipe_wm_readout(crtc, &out_wm);
        EXPECT_TRUE(skl_wm_level_same(&out_wm.planes[PLANE_PRIMARY].wm[0], &cs->wm.skl.optimal.planes[PLANE_PRIMARY].wm[0]));
        EXPECT_TRUE(skl_wm_level_same(&out_wm.planes[PLANE_PRIMARY].wm[5], &cs->wm.skl.optimal.planes[PLANE_PRIMARY].wm[5]));
        intel_ddb_range y, uv;
        skl_plane_ddb_readout(dev, PIPE_A, PLANE_PRIMARY, &y, &uv);
        EXPECT_EQ(y.start, 0);
        EXPECT_EQ(y.end, 860);
        skl_plane_ddb_readout(dev, PIPE_A, PLANE_CURSOR, &y, &uv);
        EXPECT_EQ(y.start, 860);
        EXPECT_EQ(y.end, 892);

        // The whole readout: the pipe's share is the union of its planes',
        // its slice the one the table gives; a consistent layout is left
        // alone.
        size_t mark = board().size();
        skl_wm_readout(dev);
        const intel_dbuf_global_state* dbuf =
            container_of(dev->dbuf.obj.state, &intel_dbuf_global_state::base);
        EXPECT_EQ(dbuf->active_pipes, 0x1);
        EXPECT_EQ(dbuf->slices[PIPE_A], 0x1);
        EXPECT_EQ(dbuf->ddb[PIPE_A].end, 892);
        EXPECT_EQ(cs->wm.skl.ddb.end, 892);
        EXPECT_TRUE(cs->wm.skl.optimal.planes[PLANE_PRIMARY].wm[7].enable);
        skl_dbuf_sanitize(dev);
        EXPECT_EQ(board().find("BIOS has misprogrammed the DBUF", mark), std::string::npos);

        // Pipe B's share lies inside pipe A's.
        intel_crtc* crtc_b = crtc_of(dev, PIPE_B);
        crtc_b->current_state->wm.skl.ddb = {400, 500};
        skl_dbuf_sanitize(dev);
        EXPECT_NE(board().find("BIOS has misprogrammed the DBUF, disabling all planes", mark), std::string::npos);
        EXPECT_EQ(cs->wm.skl.ddb.end, 0);
        EXPECT_EQ(crtc_b->current_state->wm.skl.ddb.end, 0);
        EXPECT_FALSE(to_plane_state(plane_of(dev, PIPE_A, PLANE_PRIMARY)->base.state)->uapi.visible);
        intel_power_domains_cleanup(dev);
    });
}

}  // namespace
