// The watermark families before display version 9, by their tables: the
// PCH platforms' LP merge over the active pipes and the register image it
// gives, the VALLEYVIEW FIFO split, G4X's self-refresh and FBC watermarks,
// PINEVIEW's latency rows, the FIFO watermark formula, and the register
// values the legacy updates write with no pipe running.
#include "older_wm_support.h"

#include "drivers/gpu/drm/vyra/display/g4x_watermark.h"
#include "drivers/gpu/drm/vyra/display/i9xx_watermark.h"
#include "drivers/gpu/drm/vyra/display/ilk_watermark.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace vmod;
using namespace display_test;

namespace {

template <u16 Device>
using OlderWmOn = OlderWmTest<Device>;

// ---------------------------------------------------------------------------
// PCH platforms: the LP merge.

// A pipe whose levels 0..levels-1 are enabled with the given values.
ilk_pipe_wm ilk_pipe(int levels, u32 pri, u32 cur, u32 fbc = 2)
{
    ilk_pipe_wm w{};
    w.pipe_enabled = true;
    for (int l = 0; l < levels; l++)
        w.wm[l] = {true, pri, 0, cur, fbc};
    return w;
}

struct ilk_merge_case {
    const char* what;
    std::vector<ilk_pipe_wm> pipes;
    std::vector<bool> enabled;  // merged levels 1.. max
    bool fbc_wm_enabled;
};

// The merged levels of the cases on a platform; the maximums are those of
// level 1 with the 1:1 split, as the programming takes them.
void ilk_check_merges(vyra_device* dev, const std::vector<ilk_merge_case>& cases)
{
    for (const ilk_merge_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<const ilk_pipe_wm*> ptrs;
        for (const ilk_pipe_wm& p : c.pipes)
            ptrs.push_back(&p);
        ilk_wm_config config{static_cast<u32>(c.pipes.size()), false, false};
        ilk_wm_maximums max;
        ilk_wm_maximums_compute(dev, 1, &config, ILK_PARTITION_1_2, &max);
        ilk_pipe_wm merged;
        ilk_wm_merge(dev, &config, &max, ptrs.data(), static_cast<int>(ptrs.size()), &merged);
        std::vector<bool> got;
        for (int l = 1; l <= intel_wm_max_level(dev); l++)
            got.push_back(merged.wm[l].enable);
        EXPECT_EQ(got, c.enabled);
        EXPECT_EQ(merged.fbc_wm_enabled, c.fbc_wm_enabled);
    }
}

class IvbWm : public OlderWmOn<0x0162> {};

TEST_F(IvbWm, TwoActivePipesDisableEveryLpLevel)
{
    with_device(PCH_COUGARPOINT, [&](vyra_device* dev) {
        dev->primary_latency[1] = dev->primary_latency[2] = dev->primary_latency[3] = 4;
        ilk_check_merges(dev, {
            {"one pipe keeps its levels", {ilk_pipe(4, 100, 20)}, {true, true, true}, true},
            {"two pipes: LP off", {ilk_pipe(4, 100, 20), ilk_pipe(4, 50, 10)}, {false, false, false}, true},
            {"a pipe without level 2 ends the merge there", {ilk_pipe(2, 100, 20)}, {true, false, false}, true},
            {"a level above the primary maximum (1023) and the ones after it",
             {[] {
                 ilk_pipe_wm w = ilk_pipe(4, 100, 20);
                 w.wm[2].pri_val = 1024;
                 return w;
             }()},
             {true, false, false},
             true},
            {"an FBC value above 15 turns FBC watermarks off, not the level",
             {ilk_pipe(4, 100, 20, 16)},
             {true, true, true},
             false},
        });
    });
}

class HswWm : public OlderWmOn<0x0412> {};

TEST_F(HswWm, SeveralPipesKeepLpLevelsWithSmallerMaximums)
{
    with_device(PCH_LYNXPOINT, [&](vyra_device* dev) {
        // Level 1, two pipes: a third of the 768 entries, the cursor 64.
        ilk_wm_config two{2, false, false};
        ilk_wm_maximums max;
        ilk_wm_maximums_compute(dev, 1, &two, ILK_PARTITION_1_2, &max);
        EXPECT_EQ(max.pri, 256);
        EXPECT_EQ(max.spr, 0) << "no sprite enabled";
        EXPECT_EQ(max.cur, 64);
        EXPECT_EQ(max.fbc, 15);
        // One pipe with sprites, 5:6 split: the primary a sixth, the sprite
        // five sixths of the whole FIFO.
        ilk_wm_config one{1, true, false};
        ilk_wm_maximums_compute(dev, 1, &one, ILK_PARTITION_5_6, &max);
        EXPECT_EQ(max.pri, 128);
        EXPECT_EQ(max.spr, 640);
        EXPECT_EQ(max.cur, 255);

        for (int l = 1; l <= 4; l++)
            dev->primary_latency[l] = static_cast<u16>(4 * l);
        ilk_check_merges(dev, {
            {"two pipes keep all four", {ilk_pipe(5, 100, 20), ilk_pipe(5, 50, 10)}, {true, true, true, true}, true},
            {"a cursor above 64 with two pipes", {ilk_pipe(5, 100, 65), ilk_pipe(5, 50, 10)},
             {false, false, false, false}, true},
            {"the same cursor with one pipe", {ilk_pipe(5, 100, 65)}, {true, true, true, true}, true},
        });
    });
}

TEST_F(HswWm, WithLevel4OnLp2AndLp3CarryLevels3And4)
{
    with_device(PCH_LYNXPOINT, [&](vyra_device* dev) {
        ilk_pipe_wm merged{};
        merged.fbc_wm_enabled = true;
        for (int l = 1; l <= 4; l++)
            merged.wm[l] = {true, static_cast<u32>(10 * l), 0, static_cast<u32>(l), static_cast<u32>(l)};
        ilk_pipe_wm pipe_a = ilk_pipe(1, 7, 3);
        pipe_a.wm[0].spr_val = 5;
        const ilk_pipe_wm* pipes[3] = {&pipe_a, nullptr, nullptr};
        ilk_wm_values r;
        ilk_wm_results_compute(dev, &merged, ILK_PARTITION_1_2, pipes, &r);
        // Latency field level x 2, primary from bit 8, FBC from bit 20.
        EXPECT_EQ(r.wm_lp[0], 1u << 31 | 2u << 24 | 1u << 20 | 10u << 8 | 1u);
        EXPECT_EQ(r.wm_lp[1], 1u << 31 | 6u << 24 | 3u << 20 | 30u << 8 | 3u);
        EXPECT_EQ(r.wm_lp[2], 1u << 31 | 8u << 24 | 4u << 20 | 40u << 8 | 4u);
        EXPECT_EQ(r.wm_pipe[0], 7u << 16 | 5u << 8 | 3u);
        EXPECT_EQ(r.wm_pipe[1], 0u);

        // Without level 4, LP2 and LP3 are levels 2 and 3; a disabled level
        // keeps its values without the enable bit.
        merged.wm[4].enable = false;
        merged.wm[3].enable = false;
        ilk_wm_results_compute(dev, &merged, ILK_PARTITION_1_2, pipes, &r);
        EXPECT_EQ(r.wm_lp[1], 1u << 31 | 4u << 24 | 2u << 20 | 20u << 8 | 2u);
        EXPECT_EQ(r.wm_lp[2], 6u << 24 | 3u << 20 | 30u << 8 | 3u);
    });
}

TEST_F(HswWm, TheFiveSixthSplitWinsOnlyWithMoreLevelsOrItsFbcWatermark)
{
    with_device(PCH_LYNXPOINT, [&](vyra_device* dev) {
        ilk_pipe_wm half = ilk_pipe(3, 1, 1);
        ilk_pipe_wm five_six = ilk_pipe(3, 1, 1);
        half.fbc_wm_enabled = five_six.fbc_wm_enabled = true;
        EXPECT_EQ(ilk_wm_best_merge(dev, &half, &five_six), &half) << "a tie keeps 1:1";
        half.fbc_wm_enabled = false;
        EXPECT_EQ(ilk_wm_best_merge(dev, &half, &five_six), &five_six) << "a tie with FBC only in 5:6";
        five_six.wm[2].enable = false;
        EXPECT_EQ(ilk_wm_best_merge(dev, &half, &five_six), &half) << "more levels win";
    });
}

// Level 0 cannot be turned off: an oversized value is logged and clamped,
// and validation still fails.
TEST_F(IvbWm, AnOversizedLevel0IsClampedAndStillInvalid)
{
    with_device(PCH_COUGARPOINT, [&](vyra_device* dev) {
        ilk_wm_config one{1, false, false};
        ilk_wm_maximums max;
        ilk_wm_maximums_compute(dev, 0, &one, ILK_PARTITION_1_2, &max);
        EXPECT_EQ(max.pri, 127) << "768 / 3 pipes, clamped to the level-0 register limit";
        ilk_wm_level level{true, 300, 0, 70, 0};
        EXPECT_FALSE(ilk_wm_level_validate(dev, 0, &max, &level));
        EXPECT_TRUE(level.enable);
        EXPECT_EQ(level.pri_val, 127u);
        EXPECT_EQ(level.cur_val, 63u);
        EXPECT_TRUE(board_has("Primary WM0 too large 300 (max 127)")) << board();
        EXPECT_TRUE(board_has("Cursor WM0 too large 70 (max 63)")) << board();

        ilk_wm_level lp{true, 2000, 0, 10, 0};
        ilk_wm_maximums_compute(dev, 1, &one, ILK_PARTITION_1_2, &max);
        EXPECT_FALSE(ilk_wm_level_validate(dev, 1, &max, &lp));
        EXPECT_FALSE(lp.enable) << "an LP level is switched off, not clamped";
    });
}

// The image is written only where it changed: a changed LP2 rewrites LP2
// and LP3 after clearing their enable bits, LP3 first; LP1 is untouched.
TEST_F(IvbWm, OnlyTheChangedLpLevelAndTheOnesAboveAreRewritten)
{
    with_device(PCH_COUGARPOINT, [&](vyra_device* dev) {
        ilk_wm_values v{};
        v.wm_pipe[0] = 0x00100804;
        v.wm_lp[0] = 1u << 31 | 0x01001004;
        v.wm_lp[1] = 1u << 31 | 0x02002008;
        v.wm_lp[2] = 1u << 31 | 0x0300300c;
        v.enable_fbc_wm = true;
        ilk_wm_values_write(dev, &v);
        EXPECT_EQ(gpu().regs().get(0x45100), 0x00100804u);
        EXPECT_EQ(gpu().regs().get(0x45108), v.wm_lp[0]);

        gpu().regs().record_trace(true, true);
        ilk_wm_values next = v;
        next.wm_lp[1] = 1u << 31 | 0x02002208;
        ilk_wm_values_write(dev, &next);
        std::vector<std::pair<u32, u32>> writes;
        for (const auto& t : gpu().regs().trace())
            if (t.write)
                writes.emplace_back(t.offset, static_cast<u32>(t.value));
        const std::vector<std::pair<u32, u32>> want = {
            {0x45110, 0x0300300c}, {0x4510c, 0x02002008}, {0x4510c, next.wm_lp[1]}, {0x45110, next.wm_lp[2]}};
        EXPECT_EQ(writes, want);
        EXPECT_TRUE(ilk_disable_lp_wm(dev));
        EXPECT_FALSE(ilk_disable_lp_wm(dev)) << "nothing left to switch off";
        EXPECT_EQ(gpu().regs().get(0x45108) & 1u << 31, 0u);
    });
}

// ---------------------------------------------------------------------------
// VALLEYVIEW/CHERRYVIEW: the FIFO split.

class ChvWm : public OlderWmOn<0x22b0> {};

TEST_F(ChvWm, TheFifoIsSplitByThePm2Watermarks)
{
    constexpr u8 pri = 1u << PLANE_PRIMARY, spr0 = 1u << PLANE_SPRITE0, spr1 = 1u << PLANE_SPRITE1,
                 cur = 1u << PLANE_CURSOR;
    struct split_case {
        const char* what;
        u8 active;
        u16 raw_pri, raw_spr0, raw_spr1;
        int err;
        u16 want_pri, want_spr0, want_spr1;
    };
    const split_case cases[] = {
        {"only sprite 1: sprite 0 keeps one entry", spr1 | cur, 0, 0, 40, 0, 0, 1, 510},
        {"the primary alone takes everything", pri | cur, 30, 0, 0, 0, 511, 0, 0},
        {"proportional, the rest spread in plane order", pri | spr0, 100, 50, 0, 0, 341, 170, 0},
        {"no active plane: all to the primary", cur, 0, 0, 0, 0, 511, 0, 0},
        {"more than the FIFO holds", pri | spr0 | spr1, 300, 200, 12, -EINVAL, 0, 0, 0},
    };
    with_device(PCH_NONE, [&](vyra_device* dev) {
        for (const split_case& c : cases) {
            SCOPED_TRACE(c.what);
            g4x_pipe_wm raw{};
            raw.plane[PLANE_PRIMARY] = c.raw_pri;
            raw.plane[PLANE_SPRITE0] = c.raw_spr0;
            raw.plane[PLANE_SPRITE1] = c.raw_spr1;
            u16 fifo[VYRA_MAX_PLANE_IDS] = {};
            ASSERT_EQ(vlv_fifo_compute(dev, c.active, &raw, fifo), c.err);
            if (c.err)
                continue;
            EXPECT_EQ(fifo[PLANE_PRIMARY], c.want_pri);
            EXPECT_EQ(fifo[PLANE_SPRITE0], c.want_spr0);
            EXPECT_EQ(fifo[PLANE_SPRITE1], c.want_spr1);
            EXPECT_EQ(fifo[PLANE_CURSOR], 63);
            EXPECT_EQ(fifo[PLANE_PRIMARY] + fifo[PLANE_SPRITE0] + fifo[PLANE_SPRITE1], 511);
        }
    });
}

// ---------------------------------------------------------------------------
// G4X: self-refresh, HPLL-off and their FBC watermarks.

class G45Wm : public OlderWmOn<0x2e22> {};

TEST_F(G45Wm, SelfRefreshAndFbcWatermarksFromTheRawLevels)
{
    struct g4x_case {
        const char* what;
        u16 sr_pri, sr_fbc, hpll_pri, hpll_fbc;
        u16 normal_pri;
        int err;
        bool cxsr, hpll_en, fbc_en;
        u16 want_sr_pri;
    };
    const g4x_case cases[] = {
        {"all levels fit", 100, 7, 200, 15, 40, 0, true, true, true, 100},
        {"an SR FBC value of 8 keeps SR without FBC watermarks", 100, 8, 200, 15, 40, 0, true, true, false, 100},
        {"an HPLL FBC value of 16 does the same", 100, 7, 200, 16, 40, 0, true, true, false, 100},
        {"HPLL too big: SR only", 100, 7, 600, 15, 40, 0, true, false, true, 100},
        {"SR too big: neither", 600, 7, 600, 15, 40, 0, false, false, false, 0xffff},
        {"the normal level above 127 fails", 100, 7, 200, 15, 128, -EINVAL, false, false, false, 0},
    };
    with_device(PCH_NONE, [&](vyra_device* dev) {
        dev->vlv_g4x_max_level = 2;
        for (const g4x_case& c : cases) {
            SCOPED_TRACE(c.what);
            g4x_pipe_wm raw[G4X_WM_LEVELS] = {};
            raw[G4X_WM_LEVEL_NORMAL].plane[PLANE_PRIMARY] = c.normal_pri;
            raw[G4X_WM_LEVEL_SR].plane[PLANE_PRIMARY] = c.sr_pri;
            raw[G4X_WM_LEVEL_SR].fbc = c.sr_fbc;
            raw[G4X_WM_LEVEL_HPLL].plane[PLANE_PRIMARY] = c.hpll_pri;
            raw[G4X_WM_LEVEL_HPLL].fbc = c.hpll_fbc;
            g4x_wm_state st{};
            ASSERT_EQ(g4x_wm_state_compute(dev, raw, 1u << PLANE_PRIMARY, &st), c.err);
            if (c.err)
                continue;
            EXPECT_EQ(st.cxsr, c.cxsr);
            EXPECT_EQ(st.hpll_en, c.hpll_en);
            EXPECT_EQ(st.fbc_en, c.fbc_en);
            EXPECT_EQ(st.sr.plane, c.want_sr_pri);
            EXPECT_EQ(st.wm.plane[PLANE_PRIMARY], c.normal_pri);
        }
        // Two planes: the levels stay valid, self-refresh does not.
        g4x_pipe_wm raw[G4X_WM_LEVELS] = {};
        g4x_wm_state st{};
        ASSERT_EQ(g4x_wm_state_compute(dev, raw, 1u << PLANE_PRIMARY | 1u << PLANE_SPRITE0, &st), 0);
        EXPECT_FALSE(st.cxsr);
    });
}

// 1920 wide at 148.5 MHz, 4 bytes a pixel: the normal level is method 1
// over 5 us (2970 bytes, 47 entries) plus two; no TLB-miss allowance for a
// line this long.
TEST_F(G45Wm, ThePrimaryNormalLevelIsMethodOnePlusTwo)
{
    with_device(PCH_NONE, [&](vyra_device* dev) {
        dev->primary_latency[0] = 5;
        EXPECT_EQ(g4x_plane_wm_compute(dev, PLANE_PRIMARY, G4X_WM_LEVEL_NORMAL, 148500, 2200, 1920, 4), 49);
        // A 64-pixel cursor: one line (256 bytes) by method 2 and the
        // TLB-miss allowance of its FIFO, 63 x 64 bytes less 64 x 4 x 8
        // (1984): 35 entries, 37 with the two.
        EXPECT_EQ(g4x_plane_wm_compute(dev, PLANE_CURSOR, G4X_WM_LEVEL_NORMAL, 148500, 2200, 64, 4), 37);
    });
}

// ---------------------------------------------------------------------------
// PINEVIEW and the FIFO formula.

TEST(PnvCxsrLatency, RowsAreFoundByAllFourKeys)
{
    struct pnv_case {
        bool desktop, ddr3;
        u32 fsb, mem;
        int display_sr;  // -1: no row
        int cursor_hpll;
    };
    const pnv_case cases[] = {
        {false, false, 667, 667, 3428, 33927},
        {true, false, 667, 667, 3372, 33845},
        {false, true, 667, 667, 6494, 36993},
        {false, false, 667, 400, 3456, 34106},  // the one row off the pattern
        {true, true, 400, 800, 5985, 36501},
        {false, false, 533, 667, -1, 0},         // unknown bus
        {false, false, 0, 667, -1, 0},
        {false, false, 667, 0, -1, 0},
    };
    for (const pnv_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fsb) + "/" + std::to_string(c.mem));
        const cxsr_latency* row = pnv_find_cxsr_latency(c.desktop, c.ddr3, c.fsb, c.mem);
        if (c.display_sr < 0) {
            EXPECT_EQ(row, nullptr);
            continue;
        }
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->display_sr, c.display_sr);
        EXPECT_EQ(row->cursor_hpll_disable, c.cursor_hpll);
        EXPECT_EQ(row->display_hpll_disable, c.display_sr + 30000);
    }
}

class I945Wm : public OlderWmOn<0x27a2> {};

TEST_F(I945Wm, TheFifoFormulaNeverGoesBelowEight)
{
    const intel_fifo_wm_params params = {127, 63, 1, 2, 64};
    struct fifo_case {
        u32 clock, cpp, latency_ns;
        int fifo;
        int want;
    };
    const fifo_case cases[] = {
        // 100 MHz x 4 x 5 us = 2000 bytes, 32 entries, 34 with the guard.
        {100000, 4, 5000, 127, 63},   // 93 capped at max_wm
        {100000, 4, 5000, 60, 26},    // 60 - 34
        {100000, 4, 5000, 38, 8},     // 4, raised to 8
        {400000, 4, 5000, 127, 8},    // needs more than the FIFO: default 1, then 8
        {100000, 4, 5099, 60, 26},    // the latency is cut to whole 0.1 us first
    };
    with_device(PCH_NONE, [&](vyra_device* dev) {
        for (const fifo_case& c : cases)
            EXPECT_EQ(intel_fifo_wm_compute(dev, c.clock, &params, c.fifo, c.cpp, c.latency_ns), c.want)
                << c.clock << " kHz, FIFO " << c.fifo;
    });
}

// With no pipe running, each plane gets its FIFO share less the guard
// (DSPARB splits 96 entries evenly: 48 each), and self-refresh goes off
// with the masked write.
TEST_F(I945Wm, LegacyUpdateWithoutPipesWritesTheIdleValues)
{
    with_device(PCH_NONE, [&](vyra_device* dev) {
        intel_init_pm(dev);
        ASSERT_EQ(dev->display.update_wm_legacy, i9xx_wm_legacy_update);
        intel_crtc crtc{};
        crtc.base.dev = &dev->drm;
        intel_wm_legacy_update(&crtc);
        EXPECT_EQ(gpu().regs().get(0x20d8), 46u << 16 | 46u | 0x1000100u);
        EXPECT_EQ(gpu().regs().get(0x20dc), 0x102u);
        EXPECT_EQ(gpu().regs().get(0x20e0), 0x80000000u);
        EXPECT_TRUE(board_has("FIFO size - (0x00003030) A: 48")) << board();
        EXPECT_TRUE(board_has("Setting FIFO watermarks - A: 46, B: 46, C: 2, SR 1")) << board();
        EXPECT_TRUE(board_has("memory self-refresh is disabled (was disabled)")) << board();
    });
}

TEST_F(G45Wm, TheGen4LegacyUpdateWithoutAPipeWritesTheFixedValues)
{
    with_device(PCH_NONE, [&](vyra_device* dev) {
        intel_crtc crtc{};
        crtc.base.dev = &dev->drm;
        i965_wm_legacy_update(&crtc);
        EXPECT_EQ(gpu().regs().get(0x70034), 1u << 23 | 0x080808u);
        EXPECT_EQ(gpu().regs().get(0x70038), 0x808u);
        EXPECT_EQ(gpu().regs().get(0x7003c), 16u << 24);
        EXPECT_EQ(gpu().regs().get(0x20e0), 0u);
        EXPECT_TRUE(board_has("Setting FIFO watermarks - A: 8, B: 8, C: 8, SR 1")) << board();
    });
}

}  // namespace
