// Steppings from the PCI revision: listed entries, holes, revisions past
// the table.
#include "vyra_support.h"

#include "drivers/gpu/drm/vyra/intel_step.h"

using namespace vmod;
using namespace vyra_test;

namespace {

// GT and display steppings are separate fields because one revision can give different ones, as C0
// and B0 in kbl_split_steps.
struct step_case {
    const char* name;
    u16 device;
    u8 revision;
    u8 gt, display;
    const char* message;  // a line the probe prints, or null
};

// A hole takes the next listed revision: 0x08 becomes 0x09, and 0x00 skips ahead to 0x06. Past the
// last entry both steppings are STEP_FUTURE. Steppings need not rise with the revision: 0x09 gives
// J0, but 0x0a gives I1.
const step_case step_cases[] = {
    {"skl_listed", 0x1912, 0x06, STEP_G0, STEP_G0, nullptr},
    {"skl_hole_takes_next", 0x1912, 0x08, STEP_J0, STEP_J0, "Using steppings for revid 0x09"},
    {"skl_last_entry", 0x1912, 0x0a, STEP_I1, STEP_I1, nullptr},
    {"skl_future", 0x1912, 0x0b, STEP_FUTURE, STEP_FUTURE, "Using future steppings"},
    {"skl_leading_hole", 0x1912, 0x00, STEP_G0, STEP_G0, "Using steppings for revid 0x06"},
    {"kbl_split_steps", 0x5916, 0x02, STEP_C0, STEP_B0, nullptr},
    {"tgl_u_subplatform", 0x9a49, 0x01, STEP_B0, STEP_C0, nullptr},
    {"tgl_u_future", 0x9a49, 0x04, STEP_FUTURE, STEP_FUTURE, "Unknown revid 0x04"},
};

class Steppings : public VyraTest, public testing::WithParamInterface<step_case> {
protected:
    sim::machine_config config() override
    {
        sim::gpu::gpu_config g = gpu_of(GetParam().device);
        g.revision = GetParam().revision;
        return pc_with(g, 0x9a14);
    }
};

}  // namespace

TEST_P(Steppings, RevisionGivesBothSteppings)
{
    const step_case& c = GetParam();
    run([&] {
        // Debug output has to be on before the set-up runs, or the messages some rows expect would
        // be missing from the log.
        show_driver_debug();
        probe_now();
        intel_step_setup(dev());
        EXPECT_EQ(dev()->__runtime.step.gt_step, c.gt);
        EXPECT_EQ(dev()->__runtime.step.display_step, c.display);
        // A row without a message only proves that no "Unknown revid" line appeared; other output
        // is not checked.
        if (c.message)
            EXPECT_TRUE(board_has(c.message)) << board();
        else
            EXPECT_FALSE(board_has("Unknown revid")) << board();
    });
}

INSTANTIATE_TEST_SUITE_P(Revisions, Steppings, testing::ValuesIn(step_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The two values that name no real stepping, STEP_NONE and STEP_FUTURE, share the label "**".
TEST(StepLabel, NamesAndUnknowns)
{
    EXPECT_STREQ(intel_step_label(STEP_A0), "A0");
    EXPECT_STREQ(intel_step_label(STEP_I1), "I1");
    EXPECT_STREQ(intel_step_label(STEP_J0), "J0");
    EXPECT_STREQ(intel_step_label(STEP_NONE), "**");
    EXPECT_STREQ(intel_step_label(STEP_FUTURE), "**");
}
