// The CD clock a pipe needs on each platform family, the maximum CD clock
// and dot clock of a device, the frequency table and voltage rule each
// platform gets. The platform records are only read; the registers behind
// them are the Kaby Lake's, set by the test where a fuse is read.
#include "cdclk_support.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/intel_step.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>

#include <gtest/gtest.h>

#include <functional>

using namespace vmod;
using namespace display_test;
using namespace cdclk_test;

namespace {

// Runs tables of cases against the CD clock code, with no commit involved. The tests enter
// run_display once and call on_record for a row, which builds a device from the platform record
// and hands it to a body with its CRTCs and hooks ready. The body first sets the inputs
// (reference, VCO, running clock, step, fuse register or pipe state) and then calls the function
// under test, because the answer is worked out from them at that moment. Devices are new for each
// on_record, while the machine and the message board outlast them. A null record selects the
// machine's own GPU, which BdwCdclkChoice replaces with a Broadwell.
class CdclkChoice : public DisplayTest {
protected:
    sim::gpu::intel_gpu& gpu() { return gpu_of_machine(machine()); }

    // Inside run_display: body with a device of the record, its CRTCs and
    // its CD clock hooks.
    void on_record(const device_info_record* info, const std::function<void(vyra_device*)>& body)
    {
        // Must be paired with release_display_device below. Only a failed creation returns before
        // it, when there is no device to give back.
        vyra_device* dev = new_display_device({info});
        ASSERT_NE(dev, nullptr);
        create_crtcs(dev);
        // A fatal assertion in a helper leaves only that helper, so the result has to be checked
        // here before the body uses the CRTCs. The check covers the whole test so far: once one
        // row fails fatally, later rows skip their bodies too.
        if (!HasFatalFailure()) {
            with_intel_rpm(&dev->runtime_pm)
            {
                // The step has to be known before the hooks are chosen, since ALDERLAKE_P picks
                // its table by it. A test that wants another step sets it in its body and calls
                // intel_cdclk_select_hooks again.
                dev->__runtime.step.display_step = STEP_B0;
                cdclk_bring_up(dev);
                // An ASSERT inside the body returns from that lambda alone, so the wakeref is
                // still dropped and the device still released.
                body(dev);
            }
        }
        release_display_device();
    }
};

// Assigns the mask instead of adding to it, so the pipe ends up with exactly one output type.
void set_output(crtc_state* cs, intel_output_type type) { cs->output_types = 1u << type; }

// Port clock and lane count both matter to the result: at 540000, four lanes raise the Kaby Lake
// minimum to 432000, while two lanes leave it at 192000.
void dp_audio(crtc_state* cs, int port_clock, u8 lanes)
{
    set_output(cs, INTEL_OUTPUT_DP);
    cs->has_audio = true;
    cs->port_clock = port_clock;
    cs->lane_count = lanes;
}

}  // namespace

// Rows use pixel rates that don't divide evenly, to show that the minimum is rounded up. At 95%,
// 100000 * 100 / 95 is 105263.2 and becomes 105264; at 180% 55555.6 becomes 55556; two pixels a
// clock turn 300001 into 150001. For TIGERLAKE at 700000, half the rate would be 350000, but the
// floor at the pixel rate lifts it to the 652800 cap.
TEST_F(CdclkChoice, EachPlatformFamilyTurnsAPipeIntoItsMinimum)
{
    struct min_case {
        const char* name;
        const device_info_record* info;
        vmod::pipe p;
        int pixel_rate;
        // A plain function pointer, so the lambdas in the table can't capture anything; null
        // leaves the default state as it is.
        void (*setup)(crtc_state*);
        // In kHz, or a negative errno when the need can't be met.
        int expected;
    };
    const min_case cases[] = {
        {"display version 11: two pixels a clock", &icelake_info, PIPE_A, 300001, nullptr, 150001},
        {"TIGERLAKE: never below the pixel rate", &tigerlake_info, PIPE_A, 300000, nullptr, 300000},
        {"TIGERLAKE: but capped at the maximum", &tigerlake_info, PIPE_A, 700000, nullptr, 652800},
        {"display version 9: one pixel a clock", &kabylake_gt2_info, PIPE_A, 300000, nullptr, 300000},
        {"CHERRYVIEW: 95%", &cherryview_info, PIPE_A, 100000, nullptr, 105264},
        {"G45: 90%", &g45_info, PIPE_A, 100000, nullptr, 111112},
        {"a double-wide pipe: 180%", &i945g_info, PIPE_A, 100000, [](crtc_state* cs) { cs->double_wide = true; },
         55556},
        {"BROADWELL pipe A with IPS: 5% more", &broadwell_gt2_info, PIPE_A, 100000,
         [](crtc_state* cs) { cs->pipe_bpp = 24; }, 105264},
        {"BROADWELL pipe A at 30 bpp: no IPS", &broadwell_gt2_info, PIPE_A, 100000,
         [](crtc_state* cs) { cs->pipe_bpp = 30; }, 100000},
        {"BROADWELL pipe B: no IPS", &broadwell_gt2_info, PIPE_B, 100000, nullptr, 100000},
        {"audio on four HBR2 lanes, display version 9", &kabylake_gt2_info, PIPE_A, 100000,
         [](crtc_state* cs) { dp_audio(cs, 540000, 4); }, 432000},
        {"audio on four HBR2 lanes, display version 10", &geminilake_info, PIPE_A, 100000,
         [](crtc_state* cs) { dp_audio(cs, 540000, 4); }, 316800},
        {"audio on two lanes: the codec's 192 MHz", &kabylake_gt2_info, PIPE_A, 100000,
         [](crtc_state* cs) { dp_audio(cs, 540000, 2); }, 192000},
        {"HDMI audio: the codec's 192 MHz", &kabylake_gt2_info, PIPE_A, 100000,
         [](crtc_state* cs) {
             set_output(cs, INTEL_OUTPUT_HDMI);
             cs->has_audio = true;
         },
         192000},
        {"VALLEYVIEW DP audio: the link rate", &valleyview_info, PIPE_A, 100000,
         [](crtc_state* cs) { dp_audio(cs, 270000, 2); }, 270000},
        {"VALLEYVIEW DSI", &valleyview_info, PIPE_A, 100000,
         [](crtc_state* cs) { set_output(cs, INTEL_OUTPUT_DSI); }, 320000},
        {"GEMINILAKE DSI", &geminilake_info, PIPE_A, 100000, [](crtc_state* cs) { set_output(cs, INTEL_OUTPUT_DSI); },
         158400},
        {"a plane that needs more", &kabylake_gt2_info, PIPE_A, 100000,
         [](crtc_state* cs) { cs->min_cdclk[PLANE_SPRITE0] = 250000; }, 250000},
        {"a disabled pipe", &kabylake_gt2_info, PIPE_A, 100000, [](crtc_state* cs) { cs->hw.enable = false; }, 0},
        {"above the maximum", &kabylake_gt2_info, PIPE_A, 700000, nullptr, -EINVAL},
    };
    run_display(
        [&] {
            for (const min_case& c : cases) {
                SCOPED_TRACE(c.name);
                on_record(c.info, [&](vyra_device* dev) {
                    // Set by hand so the limits don't depend on fuses or the reference.
                    // TIGERLAKE's 652800 is the cap its 700000 row must land on; the others get
                    // 675000, which the last row's 700000 exceeds.
                    dev->max_cdclk_khz = c.info == &tigerlake_info ? 652800 : 675000;
                    crtc_state* cs = crtc_state_new(crtc_of(dev, c.p));
                    ASSERT_NE(cs, nullptr);
                    cs->hw.enable = cs->hw.active = true;
                    cs->pixel_rate = c.pixel_rate;
                    // Runs after the defaults so that a row can override them, as the disabled
                    // pipe does with hw.enable.
                    if (c.setup)
                        c.setup(cs);
                    EXPECT_EQ(intel_crtc_min_cdclk(cs), c.expected);
                    // The state was made outside any commit, so the test has to free it itself.
                    intel_crtc_state_destroy(&crtc_of(dev, c.p)->base, &cs->uapi);
                });
            }
        },
        DRM_DBG_CAT_KMS);
    EXPECT_TRUE(board_has("required cdclk (700000 kHz) exceeds max (675000 kHz)")) << board();
}

// The dot clock limit is the inverse of the per-pipe minimum: the maximum CD clock times what a
// pipe can push per clock. ICELAKE doubles 652800 to 1305600, CHERRYVIEW takes 95% of 320000 for
// 304000, G45 90% of 320000 for 288000, and a double-wide I945G 180% of 400000 for 720000.
TEST_F(CdclkChoice, TheMaximumFollowsTheReferenceTheFusesAndTheVco)
{
    constexpr u32 dfsm = 0x51000;
    struct max_case {
        const char* name;
        const device_info_record* info;
        // A std::function, unlike the pointer in the previous table, because these setups carry
        // captured values.
        std::function<void(vyra_device*, sim::gpu::intel_gpu&)> setup;
        int max, max_dot;
    };
    auto ref = [](u32 khz) { return [khz](vyra_device* dev, sim::gpu::intel_gpu&) { dev->cdclk.hw.ref = khz; }; };
    auto skl = [=](u32 limit, u32 vco) {
        // Captures by value because the returned lambda is called long after skl has returned.
        return [=](vyra_device* dev, sim::gpu::intel_gpu& g) {
            // The limit field starts at bit 23. The same fuse still depends on the VCO: limit 2
            // gives 450000 with a VCO of 8100000.
            hold_register(g, dfsm, limit << 23);
            dev->cdclk.preferred_dpll0_vco = vco;
        };
    };
    // CHERRYVIEW and VALLEYVIEW pass 0 to show that their maximum is fixed, whereas G45 and I945G
    // report back whatever clock is running.
    auto running = [](u32 khz) { return [khz](vyra_device* dev, sim::gpu::intel_gpu&) { dev->cdclk.hw.cdclk = khz; }; };
    const max_case cases[] = {
        {"ICELAKE at 24 MHz", &icelake_info, ref(24000), 648000, 1296000},
        {"ICELAKE at 38.4 MHz", &icelake_info, ref(38400), 652800, 1305600},
        {"ELKHARTLAKE at 24 MHz", &elkhartlake_info, ref(24000), 552000, 1104000},
        {"ELKHARTLAKE at 19.2 MHz", &elkhartlake_info, ref(19200), 556800, 1113600},
        {"GEMINILAKE", &geminilake_info, ref(19200), 316800, 633600},
        {"BROXTON: display version 9", &broxton_info, ref(19200), 624000, 624000},
        // The machine's own Kaby Lake, whose fuse register the driver reads.
        {"KABYLAKE without a fuse limit", nullptr, skl(0, 8100000), 675000, 675000},
        {"KABYLAKE fused to 432 MHz", nullptr, skl(2, 8100000), 450000, 450000},
        {"KABYLAKE fused to 308 MHz at 8.64 GHz", nullptr, skl(3, 8640000), 308571, 308571},
        {"CHERRYVIEW", &cherryview_info, running(0), 320000, 304000},
        {"VALLEYVIEW", &valleyview_info, running(0), 400000, 360000},
        {"G45: what runs", &g45_info, running(320000), 320000, 288000},
        {"I945G: a double-wide pipe", &i945g_info, running(400000), 400000, 720000},
    };
    run_display(
        [&] {
            for (const max_case& c : cases) {
                SCOPED_TRACE(c.name);
                on_record(c.info, [&](vyra_device* dev) {
                    // Has to come before the update, which reads the reference, fuse or running
                    // clock only when called.
                    c.setup(dev, gpu());
                    intel_cdclk_update_max(dev);
                    EXPECT_EQ(dev->max_cdclk_khz, u32(c.max));
                    EXPECT_EQ(dev->max_dotclock_khz, u32(c.max_dot));
                });
            }
        },
        DRM_DBG_CAT_DRIVER);
    // Both messages come from the ICELAKE row at 38.4 MHz, and are looked for once the whole table
    // has run.
    EXPECT_TRUE(board_has("Max CD clock rate: 652800 kHz")) << board();
    EXPECT_TRUE(board_has("Max dotclock rate: 1305600 kHz")) << board();
}

namespace {

class BdwCdclkChoice : public CdclkChoice {
protected:
    // Gives the machine a Broadwell GPU, so the fuse register and the null record in the test
    // below belong to the same part.
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(0x1616)); }
};

}  // namespace

// BROADWELL: the CD clock fuse, then the part's subplatform.
TEST_F(BdwCdclkChoice, TheMaximumFollowsTheFuseAndTheSubplatform)
{
    constexpr u32 fuse_strap = 0x42014;
    struct bdw_case {
        const char* name;
        u32 strap;
        int subplatform;  // -1: neither ULT nor ULX
        int max;
    };
    // The first row is marked ULT yet expects 450000 instead of ULT's 540000, which proves that
    // the fuse is looked at before the subplatform.
    const bdw_case cases[] = {
        {"with the CD clock fuse", 1u << 24, INTEL_SUBPLATFORM_ULT, 450000},
        {"ULX", 0, INTEL_SUBPLATFORM_ULX, 450000},
        {"ULT", 0, INTEL_SUBPLATFORM_ULT, 540000},
        {"neither", 0, -1, 675000},
    };
    run_display([&] {
        for (const bdw_case& c : cases) {
            SCOPED_TRACE(c.name);
            on_record(nullptr, [&](vyra_device* dev) {
                hold_register(gpu(), fuse_strap, c.strap);
                // A reference, so the edits below change the device's own runtime mask and not a
                // copy.
                u32& word = dev->__runtime.platform_mask[intel_platform_mask_word(INTEL_BROADWELL)];
                // Clears whatever subplatform the part was detected as; otherwise two bits could
                // be set at once, and the "neither" row could not be expressed.
                word &= ~intel_subplatform_mask;
                if (c.subplatform >= 0)
                    word |= 1u << c.subplatform;
                intel_cdclk_update_max(dev);
                EXPECT_EQ(dev->max_cdclk_khz, u32(c.max));
                // One pixel a clock here, so both limits are equal.
                EXPECT_EQ(dev->max_dotclock_khz, u32(c.max));
            });
        }
    });
}

// The table is searched at the reference the hardware runs, in its order;
// ALDERLAKE_P's early display steppings have a table of their own.
TEST_F(CdclkChoice, TheTableIsPickedByStepAndSearchedAtTheCurrentReference)
{
    // The out-of-table requests and the missing step further down warn on purpose.
    warnings_expected = true;
    run_display([&] {
        on_record(&tigerlake_info, [&](vyra_device* dev) {
            dev->cdclk.hw.ref = 24000;
            dev->cdclk.hw.bypass = 12000;
            EXPECT_EQ(intel_cdclk_table_pick(dev, 0), 180000u);
            // The pick is the lowest frequency not below the request, so one kHz above 180000
            // moves to the next row, 192000.
            EXPECT_EQ(intel_cdclk_table_pick(dev, 180001), 192000u);
            EXPECT_EQ(intel_cdclk_table_pick(dev, 648000), 648000u);
            // 24000 * 54 is a VCO of 1296000, and 1296000 / 4 is the 324000 asked for.
            EXPECT_EQ(intel_cdclk_table_vco(dev, 324000), 24000u * 54) << "divided by 4";
            EXPECT_EQ(intel_cdclk_table_vco(dev, 12000), 0u) << "the bypass clock";
            // Checked before the failing lookups, to show that neither the exact top row nor the
            // bypass clock warns.
            EXPECT_FALSE(board_has("WARNING")) << board();

            EXPECT_EQ(intel_cdclk_table_pick(dev, 648001), 0u);
            EXPECT_TRUE(board_has("Cannot satisfy minimum cdclk 648001 with refclk 24000")) << board();
            // Zero is also the valid answer for the bypass clock above, so only the message tells
            // this failure apart.
            EXPECT_EQ(intel_cdclk_table_vco(dev, 172800), 0u) << "a 19.2 and 38.4 MHz frequency";
            EXPECT_TRUE(board_has("cdclk 172800 not valid for refclk 24000")) << board();
        });

        struct step_case {
            u8 step;
            u32 lowest;  // at 38.4 MHz
        };
        for (step_case c : {step_case{STEP_A0, 307200}, step_case{STEP_A2, 307200}, step_case{STEP_B0, 179200}}) {
            on_record(&alderlake_p_info, [&](vyra_device* dev) {
                dev->__runtime.step.display_step = c.step;
                // on_record already chose a table for STEP_B0; without a second selection the new
                // step would have no effect.
                intel_cdclk_select_hooks(dev);
                dev->cdclk.hw.ref = 38400;
                EXPECT_EQ(intel_cdclk_table_pick(dev, 0), c.lowest) << int(c.step);
            });
        }
        // The board already holds warnings from the failed lookups, so the missing step is
        // measured as a difference of exactly one.
        size_t warned = count_of(board(), "WARNING");
        on_record(&alderlake_p_info, [&](vyra_device* dev) {
            dev->__runtime.step.display_step = STEP_NONE;
            intel_cdclk_select_hooks(dev);
            dev->cdclk.hw.ref = 38400;
            EXPECT_EQ(intel_cdclk_table_pick(dev, 0), 179200u) << "the later table";
        });
        EXPECT_EQ(count_of(board(), "WARNING"), warned + 1);
        EXPECT_TRUE(board_has("step.display_step) == STEP_NONE)")) << board();
    });
}

// The voltage level slot: the platform's own rule at its boundaries.
TEST_F(CdclkChoice, EachPlatformGetsItsVoltageRule)
{
    // Rows sit on or just past a threshold, and the upper bounds are inclusive: ICELAKE gives
    // level 0 at 312000 and 1 at 312001. The BROXTON and GEMINILAKE rows fit one level per started
    // 25000 kHz: 144000 / 25000 is 5.76, giving 6, and 316800 / 25000 is 12.67, giving 13.
    struct level_case {
        const device_info_record* info;
        int cdclk;
        u8 level;
    };
    const level_case cases[] = {
        {&broxton_info, 144000, 6},       {&geminilake_info, 316800, 13},
        {&icelake_info, 312000, 0},       {&icelake_info, 312001, 1},      {&icelake_info, 556801, 2},
        {&elkhartlake_info, 180001, 1},   {&jasperlake_info, 312001, 2},   {&elkhartlake_info, 326401, 3},
        {&tigerlake_info, 312001, 1},     {&rocketlake_info, 326401, 2},   {&alderlake_p_info, 556801, 3},
        {&alderlake_s_info, 326400, 1},
    };
    run_display([&] {
        for (const level_case& c : cases) {
            on_record(c.info, [&](vyra_device* dev) {
                // Fatal because the next line calls through the pointer.
                ASSERT_NE(dev->display.cdclk_voltage_level, nullptr);
                EXPECT_EQ(dev->display.cdclk_voltage_level(c.cdclk), c.level)
                    << platform_names[c.info->platform] << " " << c.cdclk;
            });
        }
        on_record(&kabylake_gt2_info, [&](vyra_device* dev) {
            EXPECT_EQ(dev->display.cdclk_voltage_level, nullptr) << "display version 9 has its rule built in";
        });
    });
}
