// The pipe clocks of the platforms before DDI: the divider searches for
// common pixel clocks, the PLL words the compute hooks fill (checked with
// the GPU model's own reading of them), and the hook each platform gets.
#include "display_support.h"

#include "gpu/display_clocks.h"

#include "drivers/gpu/drm/vyra/display/intel_dpll.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_display_hooks.h"

#include <vantu/errno.h>
#include <vantu/slab.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace vmod;
using namespace display_test;

namespace {

class DividerSearch : public DisplayTest {};

// Inside run_display: body gets a fresh crtc state of pipe A on a device of
// the record, driving the output type, with a pixel multiplier of 1.
void with_pipe_state(const device_info_record* info, intel_output_type type,
                     const std::function<void(crtc_state*)>& body)
{
    vyra_device* dev = new_display_device({info, PCH_NONE});
    ASSERT_NE(dev, nullptr);
    create_crtcs(dev);
    if (!testing::Test::HasFatalFailure()) {
        with_intel_rpm(&dev->runtime_pm)
        {
            crtc_state* cs = crtc_state_new(crtc_of(dev, PIPE_A));
            EXPECT_NE(cs, nullptr);
            if (cs) {
                cs->output_types = 1u << type;
                cs->pixel_multiplier = 1;
                body(cs);
                kfree(cs);
            }
        }
    }
    release_display_device();
}

using search_fn = bool (*)(const dpll_limit*, const crtc_state*, int, dpll_dividers*);

bool search_i8xx_dac(const dpll_limit*, const crtc_state* s, int t, dpll_dividers* d)
{
    return i9xx_search_dividers(&intel_limits_i8xx_dac, s, t, 48000, d);
}
bool search_i9xx_sdvo(const dpll_limit*, const crtc_state* s, int t, dpll_dividers* d)
{
    return i9xx_search_dividers(&intel_limits_i9xx_sdvo, s, t, 96000, d);
}
bool search_pnv_sdvo(const dpll_limit*, const crtc_state* s, int t, dpll_dividers* d)
{
    return pnv_search_dividers(&pnv_limits_sdvo, s, t, 96000, d);
}
bool search_g4x_hdmi(const dpll_limit*, const crtc_state* s, int t, dpll_dividers* d)
{
    return g4x_search_dividers(&intel_limits_g4x_hdmi, s, t, 96000, d);
}
bool search_ilk_dac(const dpll_limit*, const crtc_state* s, int t, dpll_dividers* d)
{
    return g4x_search_dividers(&ilk_limits_dac, s, t, 120000, d);
}
bool search_vlv(const dpll_limit*, const crtc_state* s, int t, dpll_dividers* d)
{
    return vlv_search_dividers(&intel_limits_vlv, s, t, d);
}
bool search_chv(const dpll_limit*, const crtc_state* s, int t, dpll_dividers* d)
{
    return chv_search_dividers(&intel_limits_chv, s, t, d);
}

struct search_case {
    const char* name;
    const device_info_record* info;
    search_fn search;
    int target;
    dpll_dividers want;  // n, m1, m2, p1, p2, dot (the fast clock on VALLEYVIEW and CHERRYVIEW)
};

// Worked by hand from the search rules. i8xx at 25175 kHz gives the
// dividers of the I830 pipe quirk (25154 kHz); the later searches stop at
// an exact match or the best within their tolerance; VALLEYVIEW prefers
// the larger post divider among candidates within 100 ppm, CHERRYVIEW the
// largest post divider whatever the error, its m2 in 22-bit fixed point.
const search_case search_cases[] = {
    {"i8xx 25175", &i830_info, search_i8xx_dac, 25175, {2, 18, 7, 13, 4, 25154}},
    {"i8xx 65000", &i830_info, search_i8xx_dac, 65000, {4, 21, 13, 4, 4, 65000}},
    {"i8xx 193250 (fast p2)", &i830_info, search_i8xx_dac, 193250, {3, 19, 14, 3, 2, 193600}},
    {"i9xx 25175", &i945g_info, search_i9xx_sdvo, 25175, {2, 13, 7, 8, 10, 25200}},
    {"i9xx 108000", &i945g_info, search_i9xx_sdvo, 108000, {2, 15, 3, 2, 10, 108000}},
    {"i9xx 270000 (fast p2)", &i945g_info, search_i9xx_sdvo, 270000, {1, 13, 7, 2, 5, 268800}},
    {"PINEVIEW 74250", &pineview_d_info, search_pnv_sdvo, 74250, {5, 0, 114, 3, 10, 74240}},
    {"PINEVIEW 108000", &pineview_d_info, search_pnv_sdvo, 108000, {4, 0, 88, 2, 10, 108000}},
    {"G4X 65000", &g45_info, search_g4x_hdmi, 65000, {2, 23, 8, 5, 10, 64800}},
    {"G4X 148500", &g45_info, search_g4x_hdmi, 148500, {2, 21, 7, 2, 10, 148800}},
    {"G4X 193250 (fast p2)", &g45_info, search_g4x_hdmi, 193250, {2, 20, 9, 3, 5, 193600}},
    {"PCH 74250", &ironlake_d_info, search_ilk_dac, 74250, {2, 16, 7, 4, 10, 74250}},
    {"PCH 154000", &ironlake_d_info, search_ilk_dac, 154000, {2, 17, 6, 2, 10, 154500}},
    {"PCH 270000", &ironlake_d_info, search_ilk_dac, 270000, {2, 14, 8, 2, 5, 270000}},
    {"VALLEYVIEW 25175", &valleyview_info, search_vlv, 25175, {3, 2, 68, 3, 12, 125926}},
    {"VALLEYVIEW 148500", &valleyview_info, search_vlv, 148500, {5, 3, 99, 2, 4, 742500}},
    {"VALLEYVIEW 25452 (n stops at 5)", &valleyview_info, search_vlv, 25452, {5, 3, 89, 3, 14, 127143}},
    {"CHERRYVIEW 25175", &cherryview_info, search_chv, 25175, {1, 2, 126709924, 4, 12, 125875}},
    {"CHERRYVIEW 148500", &cherryview_info, search_chv, 148500, {1, 2, 124570829, 4, 2, 742500}},
    {"CHERRYVIEW 270000", &cherryview_info, search_chv, 270000, {1, 2, 113246208, 4, 1, 1350000}},
};

TEST_F(DividerSearch, CommonPixelClocksGetTheirDividers)
{
    run_display([&] {
        for (const search_case& c : search_cases) {
            SCOPED_TRACE(c.name);
            with_pipe_state(c.info, INTEL_OUTPUT_HDMI, [&](crtc_state* cs) {
                dpll_dividers got;
                ASSERT_TRUE(c.search(nullptr, cs, c.target, &got));
                EXPECT_EQ(got.n, c.want.n);
                EXPECT_EQ(got.m1, c.want.m1);
                EXPECT_EQ(got.m2, c.want.m2);
                EXPECT_EQ(got.p1, c.want.p1);
                EXPECT_EQ(got.p2, c.want.p2);
                EXPECT_EQ(got.dot, c.want.dot);
            });
        }
    });
}

TEST_F(DividerSearch, TheArithmeticOfTheI830QuirkDividersAndZeroDivisors)
{
    warnings_expected = true;
    run_display([&] {
        dpll_dividers clock = {2, 18, 7, 13, 4, 0, 0, 0, 0};
        EXPECT_EQ(i9xx_calc_dpll_params(48000, &clock), 25154);
        EXPECT_EQ(clock.m, 109);
        EXPECT_EQ(clock.p, 52);
        EXPECT_EQ(clock.vco, 1308000);

        dpll_dividers no_n = {0, 0, 88, 2, 10, 0, 0, 0, 0};
        EXPECT_EQ(pnv_calc_dpll_params(96000, &no_n), 0);
        EXPECT_TRUE(board_has("WARN_ON(clock->n == 0 || clock->p == 0)")) << board();
        dpll_dividers no_p = {1, 2, 30, 3, 0, 0, 0, 0, 0};
        EXPECT_EQ(vlv_calc_dpll_params(100000, &no_p), 0);
    });
}

// VALLEYVIEW's preference: within 100 ppm the larger post divider wins
// (its error counted as 0), else an error at least 10 ppm lower; a target
// of 0 is refused with a warning, once. CHERRYVIEW: the larger post
// divider whatever the error.
TEST_F(DividerSearch, TheValleyviewPreferenceRule)
{
    warnings_expected = true;
    struct better_case {
        const device_info_record* info;
        int target;
        s32 dot, p;       // the candidate's
        s32 best_p;
        u32 best_error;   // before
        bool better;
        u32 error_after;
    } cases[] = {
        {&valleyview_info, 1000000, 1000050, 20, 10, 500, true, 0},     // 50 ppm, larger p
        {&valleyview_info, 1000000, 1000050, 10, 20, 500, true, 50},    // 50 ppm, smaller p: lower error
        {&valleyview_info, 1000000, 1000200, 10, 20, 209, false, 209},  // 200 + 10 is not below 209
        {&valleyview_info, 1000000, 1000200, 10, 20, 211, true, 200},
        {&valleyview_info, 0, 1000000, 20, 10, 500, false, 500},        // no target
        {&valleyview_info, 0, 1000000, 20, 10, 500, false, 500},        // again: no second warning
        {&cherryview_info, 1000000, 2000000, 20, 10, 500, true, 0},
        {&cherryview_info, 1000000, 1000000, 10, 10, 500, false, 0},
    };
    run_display([&] {
        for (const better_case& c : cases) {
            with_pipe_state(c.info, INTEL_OUTPUT_HDMI, [&](crtc_state* cs) {
                const vyra_device* dev = to_vyra_device(cs->uapi.crtc->dev);
                dpll_dividers candidate = {};
                candidate.dot = c.dot;
                candidate.p = c.p;
                dpll_dividers best = {};
                best.p = c.best_p;
                u32 error = c.best_error;
                EXPECT_EQ(vlv_dividers_better(dev, c.target, &candidate, &best, &error), c.better) << c.dot;
                EXPECT_EQ(error, c.error_after) << c.dot;
            });
        }
        size_t n = 0;
        for (size_t at = board().find("drm_WARN_ON_ONCE(!target_freq)"); at != std::string::npos;
             at = board().find("drm_WARN_ON_ONCE(!target_freq)", at + 1))
            n++;
        EXPECT_EQ(n, 1u) << board();
    });
}

TEST_F(DividerSearch, AG4xTargetBeyondItsToleranceIsNotFound)
{
    // The SDVO limit runs P 10 to 30 and the VCO from 1.75 GHz: 50 MHz is
    // 58.3 MHz at the closest, far beyond the 0.58% the search allows.
    run_display(
        [&] {
            with_pipe_state(&g45_info, INTEL_OUTPUT_SDVO, [&](crtc_state* cs) {
                dpll_dividers got;
                EXPECT_FALSE(g4x_search_dividers(&intel_limits_g4x_sdvo, cs, 50000, 96000, &got));
                cs->port_clock = 50000;
                EXPECT_EQ(g4x_compute_clock(cs), -EINVAL);
                EXPECT_TRUE(board_has("[drm] *ERROR* Couldn't find PLL settings for mode!\n")) << board();
                EXPECT_EQ(cs->dpll_hw_state.dpll, 0u);
                // Dividers the output chose need no search.
                cs->clock_set = true;
                cs->dpll = {1, 12, 3, 6, 10, 0, 0, 0, 0};
                EXPECT_EQ(g4x_compute_clock(cs), 0);
                EXPECT_EQ(cs->dpll_hw_state.fp0, 1u << 16 | 12u << 8 | 3);
            });
        },
        DRM_DBG_CAT_KMS);
}

// BROXTON's DSI pipe has its own PLL: its crtc state carries no shared
// PLL words, also when it kept those of a DP mode on the port PLL (the
// state check compares them with the none the hardware reads back).
TEST_F(DividerSearch, ADsiPipeOfBroxtonKeepsNoPllWordsOfItsLastMode)
{
    run_display([&] {
        with_pipe_state(&broxton_info, INTEL_OUTPUT_DSI, [&](crtc_state* cs) {
            // The port PLL's words at 162000 kHz.
            cs->dpll_hw_state.ebb0 = 4u << 13 | 2u << 8;
            cs->dpll_hw_state.pll0 = 32;
            cs->dpll_hw_state.pll3 = 1u << 16;
            cs->dpll_hw_state.pcsdw12 = 0x4d;
            cs->port_clock = 148500;
            EXPECT_EQ(ddi_compute_clock(cs), 0);
            EXPECT_EQ(cs->shared_dpll, nullptr);
            const intel_dpll_hw_state none = {};
            EXPECT_EQ(memcmp(&cs->dpll_hw_state, &none, sizeof none), 0);
        });
    });
}

struct words_case {
    const char* name;
    const device_info_record* info;
    intel_output_type type;
    int port_clock;
    int (*hook)(crtc_state*);
    u32 dpll;
    u32 fp;
    u32 dpll_md;
    u32 pixel_multiplier;
    int refclk;  // for the GPU model's reading, 0: not an i9xx-style word
};

// Words by hand from the dividers above:
// - I830 DAC 25175 (2, 18, 7, p1 13, p2 4): VCO on, 2x mode (I830), VGA
//   mode off, P1 - 2 = 11 at bit 16, P2 4.
// - I945G HDMI 148500 (4, 15, 6, p1 1, p2 10), pixels doubled: VCO on,
//   high speed, VGA mode off, DAC/serial mode, multiplier - 1 at bit 4, P1
//   one-hot bit 16.
// - G45 VGA 108000 (2, 23, 8, p1 3, p2 10), pixels doubled: as above
//   without high speed, P1 bit 18, load pulse phase 6; the multiplier in
//   DPLL_MD.
// - PINEVIEW SDVO 108000 (4, m2 88, p1 2, p2 10): N one-hot, P1 one-hot at
//   bit 15.
const words_case words_cases[] = {
    {"I830 DAC", &i830_info, INTEL_OUTPUT_VGA, 25175, i8xx_compute_clock, 0xd08b0000, 0x00021207, 0, 1, 0},
    {"I945G HDMI", &i945g_info, INTEL_OUTPUT_HDMI, 148500, i9xx_compute_clock, 0xd4010010, 0x00040f06, 0, 2,
     96000},
    {"G45 VGA", &g45_info, INTEL_OUTPUT_VGA, 108000, g4x_compute_clock, 0x94040c00, 0x00021708, 0x100, 2,
     96000},
    {"PINEVIEW SDVO", &pineview_d_info, INTEL_OUTPUT_SDVO, 108000, pnv_compute_clock, 0xd4010000, 0x00100058, 0, 1,
     0},
    {"VALLEYVIEW HDMI", &valleyview_info, INTEL_OUTPUT_HDMI, 148500, vlv_compute_clock, 0xf0002000, 0, 0, 1, 0},
    {"VALLEYVIEW DSI", &valleyview_info, INTEL_OUTPUT_DSI, 148500, vlv_compute_clock, 0x30002000, 0, 0, 1, 0},
    {"CHERRYVIEW HDMI", &cherryview_info, INTEL_OUTPUT_HDMI, 148500, chv_compute_clock, 0xb0002000, 0, 0, 1, 0},
};

TEST_F(DividerSearch, TheComputeHooksFillThePllWordsOfTheirFamily)
{
    run_display([&] {
        for (const words_case& c : words_cases) {
            SCOPED_TRACE(c.name);
            with_pipe_state(c.info, c.type, [&](crtc_state* cs) {
                cs->port_clock = c.port_clock;
                cs->pixel_multiplier = c.pixel_multiplier;
                ASSERT_EQ(c.hook(cs), 0);
                EXPECT_EQ(cs->dpll_hw_state.dpll, c.dpll) << std::hex << cs->dpll_hw_state.dpll;
                EXPECT_EQ(cs->dpll_hw_state.fp0, c.fp) << std::hex << cs->dpll_hw_state.fp0;
                EXPECT_EQ(cs->dpll_hw_state.fp1, c.fp);
                EXPECT_EQ(cs->dpll_hw_state.dpll_md, c.dpll_md);
                if (c.refclk) {
                    // The GPU model reads the words back into the clock.
                    u64 khz = sim::gpu::i9xx_dpll_khz(cs->dpll_hw_state.dpll, cs->dpll_hw_state.fp0, c.refclk);
                    EXPECT_LE(khz > static_cast<u64>(cs->dpll.dot) ? khz - cs->dpll.dot : cs->dpll.dot - khz, 1u)
                        << khz;
                }
            });
        }
    });
}

struct hook_choice_case {
    const char* name;
    const device_info_record* info;
    intel_pch pch;
    int (*want)(crtc_state*);
};

const hook_choice_case hook_choice_cases[] = {
    {"KABYLAKE", &kabylake_gt2_info, PCH_SUNRISEPOINT, ddi_compute_clock},
    {"HASWELL", &haswell_gt2_info, PCH_LYNXPOINT, ddi_compute_clock},
    {"BROXTON", &broxton_info, PCH_NONE, ddi_compute_clock},
    {"IVYBRIDGE", &ivybridge_d_gt2_info, PCH_COUGARPOINT, ilk_compute_clock},
    {"CHERRYVIEW", &cherryview_info, PCH_NONE, chv_compute_clock},
    {"VALLEYVIEW", &valleyview_info, PCH_NONE, vlv_compute_clock},
    {"GM45", &gm45_info, PCH_NONE, g4x_compute_clock},
    {"PINEVIEW", &pineview_m_info, PCH_NONE, pnv_compute_clock},
    {"I845G", &i845g_info, PCH_NONE, i8xx_compute_clock},
    {"I965G", &i965g_info, PCH_NONE, i9xx_compute_clock},
};

TEST_F(DividerSearch, EachPlatformGetsItsComputeHook)
{
    run_display([&] {
        for (const hook_choice_case& c : hook_choice_cases) {
            SCOPED_TRACE(c.name);
            vyra_device* dev = new_display_device({c.info, c.pch});
            ASSERT_NE(dev, nullptr);
            intel_dpll_select_compute_hook(dev);
            EXPECT_EQ(dev->display.compute_pipe_clock, c.want);
            release_display_device();
        }
    });
}

}  // namespace
