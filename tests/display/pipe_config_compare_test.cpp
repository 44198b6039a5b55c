// The pipe-configuration compare in its two strictnesses (full for the
// state verification, fastset for the check), with inherited firmware
// states and the fastboot rule, and the debug dump of a configuration.
#include "check_support.h"

#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"

#include <drm/drm_print.h>
#include <vantu/slab.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace vmod;
using namespace display_test;

namespace {

class PipeConfigCompare : public DisplayTest {};

// A running 1080p DisplayPort pipe on transcoder A, as the check computes
// it (current) and as a readout would find it.
void fill_dp_1080p(crtc_state* cs)
{
    cs->hw.enable = cs->hw.active = true;
    cs->cpu_transcoder = TRANSCODER_A;
    cs->output_types = 1u << INTEL_OUTPUT_DP;
    cs->lane_count = 4;
    cs->pipe_bpp = 24;
    cs->port_clock = 270000;
    cs->pixel_multiplier = 1;
    cs->pipe_src_w = 1920;
    cs->pipe_src_h = 1080;
    cs->pixel_rate = 148500;
    // The order is tu, gmch m and n, link m and n: 0x31b600 is the 3257856 and 0x44ab6 the 281270
    // that the messages print.
    cs->dp_m_n = {64, 0x31b600, 0x800000, 0x44ab6, 0x80000};
    cs->hw.adjusted_mode = mode_1080p();
    // Fills the crtc_ timings from the plain mode. The compare reads those, so a state without
    // this step would have no pipe clock.
    drm_mode_compute_crtc_timings(&cs->hw.adjusted_mode, 0);
    // Copied only after the crtc_ timings are computed, so that both modes carry them.
    cs->hw.pipe_mode = cs->hw.adjusted_mode;
}

// One difference between two otherwise identical states, with the verdict in each strictness.
struct compare_case {
    const char* what;
    // Gets both states because some rows need a matching setup on the current side too, such as
    // PSR or a second M/N set.
    std::function<void(crtc_state* cur, crtc_state* found)> change;
    bool fastset_match;
    bool full_match;
    // Looked for only in a strictness that is expected to fail, so a row may name the message of
    // the full compare although the fastset accepts the difference.
    const char* message;  // a line the compare prints, or null
};

// Clocks have a tolerance in both strictnesses: 270000 against 272700 is 1 % and passes, while a
// found clock of 0 fails. M/N values doubled throughout keep their ratio, which is enough for a
// fastset, but the full compare wants the exact numbers.
const compare_case compare_cases[] = {
    {"identical states", [](crtc_state*, crtc_state*) {}, true, true, nullptr},
    {"a port clock 1 % off", [](crtc_state*, crtc_state* f) { f->port_clock = 272700; }, true, true, nullptr},
    {"a pipe clock 1 % off",
     [](crtc_state*, crtc_state* f) {
         // 148500 plus 1 % is 149985; both modes are moved together, as a readout of one clock
         // would give.
         f->hw.adjusted_mode.crtc_clock = 149985;
         f->hw.pipe_mode.crtc_clock = 149985;
     },
     true, true, nullptr},
    {"a pipe clock of 0",
     [](crtc_state*, crtc_state* f) { f->hw.adjusted_mode.crtc_clock = 0; }, false, false,
     "mismatch in hw.adjusted_mode.crtc_clock (expected 148500, found 0)"},
    {"M/N values of the same ratio, scaled 1:2",
     [](crtc_state*, crtc_state* f) { f->dp_m_n = {64, 0x31b600 * 2, 0x800000 * 2, 0x44ab6 * 2, 0x80000 * 2}; },
     true, false, "mismatch in dp_m_n (expected tu 64 gmch 3257856/8388608 link 281270/524288, or tu 0 gmch 0/0 "
                  "link 0/0, found tu 64, gmch 6515712/16777216 link 562540/1048576)"},
    {"a found n of 0", [](crtc_state*, crtc_state* f) { f->dp_m_n.link_n = 0; }, false, false, "mismatch in dp_m_n"},
    {"the second M/N set of a refresh-rate switch",
     [](crtc_state* c, crtc_state* f) {
         // The found values match the second set and not the first, and that is accepted in both
         // strictnesses because the current state carries both sets.
         c->dp_m2_n2 = {64, 0x2000, 0x800000, 0x3000, 0x80000};
         f->dp_m_n = c->dp_m2_n2;
     },
     true, true, nullptr},
    {"another pipe source size (full compare only)", [](crtc_state*, crtc_state* f) { f->pipe_src_w = 1280; },
     true, false, "mismatch in pipe_src_w (expected 1920, found 1280)"},
    {"another sync polarity",
     [](crtc_state*, crtc_state* f) { f->hw.adjusted_mode.flags &= ~DRM_MODE_FLAG_PHSYNC; }, false, false,
     "mismatch in hw.adjusted_mode.flags (1) (expected 1, found 0)"},
    {"another sync polarity that could not be read back",
     [](crtc_state*, crtc_state* f) {
         // The same change as in the row before, but the quirk says that the polarity could not be
         // read, so the missing flag is no difference.
         f->hw.adjusted_mode.flags &= ~DRM_MODE_FLAG_PHSYNC;
         f->readout_quirks = READOUT_QUIRK_NO_SYNC_POLARITY;
     },
     true, true, nullptr},
    {"a big-joiner slave's timings are not its own",
     [](crtc_state*, crtc_state* f) {
         f->hw.pipe_mode.crtc_htotal = 1100;
         // Twice the expected 270000 and far outside the tolerance, so only the slave quirk can
         // explain the match.
         f->port_clock = 540000;
         f->readout_quirks = READOUT_QUIRK_BIGJOINER_SLAVE;
     },
     true, true, nullptr},
    {"a big-joiner slave read back without multiplier or mode flags",
     [](crtc_state*, crtc_state* f) {
         f->pixel_multiplier = 0;
         f->hw.adjusted_mode.flags = DRM_MODE_FLAG_INTERLACE;
         f->readout_quirks = READOUT_QUIRK_BIGJOINER_SLAVE;
     },
     true, true, nullptr},
    {"the VSC packet bit with PSR on (fastset masks it)",
     [](crtc_state* c, crtc_state* f) {
         c->has_psr = f->has_psr = true;
         // This is the bit 0x00000004 of the expected message. Only the found state has it, and
         // with PSR on the fastset leaves it out of the comparison.
         f->infoframes.enable = intel_hdmi_infoframe_type_bit(7);
         f->infoframes.vsc.revision = 5;
     },
     true, false, "mismatch in infoframes.enable (expected 0x00000000, found 0x00000004)"},
    {"a VSC packet without PSR",
     [](crtc_state*, crtc_state* f) { f->infoframes.vsc.revision = 5; }, false, false, "mismatch in vsc dp sdp"},
    {"another port", [](crtc_state*, crtc_state* f) { f->lane_count = 2; }, false, false,
     "mismatch in lane_count (expected 4, found 2)"},
};

// Each row runs in both strictnesses, and besides the verdict the log is checked: the mismatch
// line and whether it is an error.
TEST_F(PipeConfigCompare, FastsetToleratesWhatAnInPlaceUpdateKeepsAndFullComparesEverything)
{
    run_with_crtcs(
        [&](vyra_device* dev) {
            for (const compare_case& c : compare_cases) {
                for (bool fastset : {true, false}) {
                    // Fresh states for every run, since `change` alters them and nothing may carry
                    // over to the next strictness or row.
                    crtc_state* cur = crtc_state_new(crtc_of(dev, PIPE_A));
                    crtc_state* found = crtc_state_new(crtc_of(dev, PIPE_A));
                    ASSERT_TRUE(cur && found);
                    fill_dp_1080p(cur);
                    fill_dp_1080p(found);
                    c.change(cur, found);
                    size_t mark = board().size();
                    // The current state is the expected side and the second argument the found
                    // one, which fixes the numbers' order in the messages.
                    EXPECT_EQ(intel_pipe_config_match(cur, found, fastset), fastset ? c.fastset_match : c.full_match)
                        << c.what << (fastset ? " (fastset)" : " (full)") << board().substr(mark);
                    bool matched = fastset ? c.fastset_match : c.full_match;
                    if (c.message && !matched)
                        EXPECT_NE(board().find(c.message, mark), std::string::npos)
                            << c.what << board().substr(mark);
                    // Only a full compare is an error.
                    EXPECT_EQ(board().find("*ERROR*", mark) != std::string::npos, !fastset && !matched) << c.what;
                    kfree(cur);
                    kfree(found);
                }
            }
        },
        {}, DRM_DBG_CAT_KMS);
}

// Three steps separate the causes: an inherited state passes while fastboot is allowed, fails once
// it is forbidden, and passes again as a computed state with the parameter unchanged.
TEST_F(PipeConfigCompare, AnInheritedStateWithoutFastbootFailsAndStillListsEveryDifference)
{
    run_with_crtcs(
        [&](vyra_device* dev) {
            crtc_state* cur = crtc_state_new(crtc_of(dev, PIPE_A));
            crtc_state* found = crtc_state_new(crtc_of(dev, PIPE_A));
            ASSERT_TRUE(cur && found);
            fill_dp_1080p(cur);
            fill_dp_1080p(found);
            cur->from_firmware = true;

            // Display version 9 has fastboot unless the parameter says no.
            EXPECT_TRUE(intel_pipe_config_match(cur, found, true));
            dev->params.fastboot = 0;
            // Two differences are planted besides the fastboot failure. Both lines must appear, so
            // the compare may not return at the first mismatch.
            found->lane_count = 2;
            found->pipe_bpp = 30;
            size_t mark = board().size();
            EXPECT_FALSE(intel_pipe_config_match(cur, found, true));
            std::string out = board().substr(mark);
            EXPECT_TRUE(contains(out, "initial modeset and fastboot not set\n")) << out;
            EXPECT_TRUE(contains(out, "fastset mismatch in lane_count (expected 4, found 2)")) << out;
            EXPECT_TRUE(contains(out, "fastset mismatch in pipe_bpp (expected 24, found 30)")) << out;
            // A computed state against a computed one is no inheritance.
            cur->from_firmware = false;
            // With the differences taken back and fastboot still 0, the match shows that the
            // parameter matters only for an inherited state.
            found->lane_count = 4;
            found->pipe_bpp = 24;
            EXPECT_TRUE(intel_pipe_config_match(cur, found, true));
            kfree(cur);
            kfree(found);
        },
        {}, DRM_DBG_CAT_KMS);
}

// The audio flags are equal on both sides, and still the inherited state must fail: the message
// even says "expected yes, found yes". Fastboot keeps its default here, so the failure comes from
// audio alone.
TEST_F(PipeConfigCompare, AudioOfAnInheritedStateNeverMatches)
{
    run_with_crtcs(
        [&](vyra_device* dev) {
            crtc_state* cur = crtc_state_new(crtc_of(dev, PIPE_A));
            crtc_state* found = crtc_state_new(crtc_of(dev, PIPE_A));
            ASSERT_TRUE(cur && found);
            fill_dp_1080p(cur);
            fill_dp_1080p(found);
            cur->from_firmware = true;
            cur->has_audio = found->has_audio = true;
            size_t mark = board().size();
            EXPECT_FALSE(intel_pipe_config_match(cur, found, true));
            EXPECT_NE(board().find("fastset mismatch in has_audio unable to verify whether state matches exactly, "
                                   "forcing modeset (expected yes, found yes)",
                                   mark),
                      std::string::npos)
                << board().substr(mark);
            // Between two computed states audio compares as a flag.
            cur->from_firmware = false;
            EXPECT_TRUE(intel_pipe_config_match(cur, found, true));
            kfree(cur);
            kfree(found);
        },
        {}, DRM_DBG_CAT_KMS);
}

// The dump is made for pipe B on transcoder B, so that values which are still those of pipe A
// would show. It covers an enabled state and then the short form for a disabled one.
TEST_F(PipeConfigCompare, TheDumpNamesTheOutputsAndWarnsOnceForAnUnknownType)
{
    warnings_expected = true;
    run_with_crtcs(
        [&](vyra_device* dev) {
            crtc_state* cs = crtc_state_new(crtc_of(dev, PIPE_B));
            ASSERT_NE(cs, nullptr);
            fill_dp_1080p(cs);
            cs->cpu_transcoder = TRANSCODER_B;
            // Bits 7, 8 and 12 make up the 0x1180 in the expected line. DP and EDP are named
            // there; bit 12 has no name and causes the warning.
            cs->output_types = 1u << INTEL_OUTPUT_DP | 1u << INTEL_OUTPUT_EDP | 1u << 12;
            std::string id = std::to_string(crtc_of(dev, PIPE_B)->base.base.id);
            // The second round repeats the unknown type, and the count of one further down shows
            // that the warning is not repeated.
            for (int round = 0; round < 2; round++)
                intel_pipe_config_dump(cs, nullptr, "[hw state]");
            for (const char* line : {
                     "enable: yes [hw state]\n",
                     "active: yes, output_types: DP,EDP (0x1180), output format: RGB\n",
                     "cpu_transcoder: B, pipe bpp: 24, dithering: 0\n",
                     "MST master transcoder: <invalid>\n",
                     "bigjoiner: no\n",
                     "dp m_n: lanes: 4; gmch_m: 3257856, gmch_n: 8388608, link_m: 281270, link_n: 524288, tu: 64\n",
                     "port clock: 270000, pipe src size: 1920x1080, pixel rate 148500\n",
                     "num_scalers: 2, scaler_users: 0x0, scaler_id: -1\n",
                     "pch pfit: 0x0+0+0, disabled, force thru: no\n",
                     "degamma lut: 0 entries, gamma lut: 0 entries\n",
                 })
                EXPECT_TRUE(board_has(line)) << line << board();
            // The lines above are matched without their prefix; this one also ties the output to
            // the right CRTC.
            EXPECT_TRUE(board_has("[CRTC:" + id + ":pipe B] enable: yes [hw state]\n"));
            EXPECT_EQ(count_of(board(), "WARNING: at drivers/gpu/drm/vyra/display/intel_pipe_config:"), 1u)
                << board();

            // A disabled pipe: only the enable line.
            cs->hw.enable = false;
            // The earlier dumps already contain cpu_transcoder, so its absence can be judged only
            // from here on.
            size_t mark = board().size();
            intel_pipe_config_dump(cs, nullptr, "[sw state]");
            EXPECT_NE(board().find("enable: no [sw state]\n", mark), std::string::npos);
            EXPECT_EQ(board().find("cpu_transcoder", mark), std::string::npos);
            kfree(cs);
        },
        {}, DRM_DBG_CAT_KMS);
}

}  // namespace
