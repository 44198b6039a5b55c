// The display around a GPU reset on a whole machine: the module boots and
// takes the desktop over, then the GT reset's display hooks run. With the
// display reset forced the pipe goes off between the two and the same
// picture comes back; without it (Skylake's reset leaves the display
// alone) nothing happens.
#include "road_support.h"
#include "support/loaded_device.h"
#include "support/module_loader.h"
#include "support/text_helpers.h"

#include "gpu/gpu.h"
#include "gpu/monitors.h"
#include "host/display.h"

#include "drivers/gpu/drm/vyra/display/intel_display_reset.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_lock.h>
#include <vantu/mutex.h>
#include <vantu/pci.h>
#include <vantu/wait.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

constexpr unsigned long long reset_settle_ns = 3'000'000'000ull;
constexpr const char* reset_output = "B";  // the desktop's DP monitor

bool reset_flag(vmod::vyra_device* dev)
{
    return vmod::bit_wait_test(vmod::intel_gt_reset_flags(vmod::to_gt(dev)), vmod::VYRA_RESET_MODESET);
}

class DisplayReset : public ::testing::TestWithParam<bool> {
protected:
    void boot()
    {
        auto cfg = sim::named_machine("desktop-skl");
        ASSERT_TRUE(cfg.has_value());
        m_ = std::make_unique<sim::machine>(*cfg);
        gpu_ = sim::gpu::find_gpu(*m_);
        ASSERT_NE(gpu_, nullptr);
        ASSERT_TRUE(m_->run([&] { (void)call_module_entry(nullptr); }, "loader").ok);
        ASSERT_TRUE(m_->run_for(reset_settle_ns).ok);
    }

    // What the monitor shows, or why it is dark.
    std::string shown(sim::image* out)
    {
        sim::gpu::monitor_view view = gpu_->monitors()->view(reset_output);
        if (!view.picture)
            return "dark: " + view.dark;
        *out = gpu_->monitors()->capture(reset_output);
        return "";
    }

    std::unique_ptr<sim::machine> m_;
    sim::gpu::intel_gpu* gpu_ = nullptr;
};

}  // namespace

// Forced: prepare switches the pipe off and keeps the flag bit up while the
// reset runs; finish commits the saved state and the monitor shows exactly
// what it showed before. Not forced: the flag never rises and the picture
// stays on throughout.
TEST_P(DisplayReset, ForcedResetSwitchesTheDisplayOffAndBringsTheSamePictureBack)
{
    const bool forced = GetParam();
    boot();
    sim::image before, after;
    ASSERT_EQ(shown(&before), "");
    vmod::u32 mouse = m_->screen().mouse_word();
    const cursor_box cursor{mouse >> 16, mouse & 0xffff, 64};

    bool flag_during = false;
    ASSERT_TRUE(m_->run([&] {
                     vmod::vyra_device* dev = loaded_vyra_device();
                     ASSERT_NE(dev, nullptr);
                     dev->params.force_reset_modeset_test = forced;
                     vmod::intel_display_gpu_reset_prepare(dev);
                     flag_during = reset_flag(dev);
                 }, "reset-prepare").ok);
    ASSERT_TRUE(m_->run_for(100'000'000).ok);
    sim::image during;
    const std::string dark = shown(&during);
    EXPECT_EQ(flag_during, forced);
    if (forced)
        EXPECT_NE(dark, "") << "the pipe went off for the reset";
    else
        EXPECT_EQ(dark, "");

    bool flag_after = true;
    ASSERT_TRUE(m_->run([&] {
                     vmod::vyra_device* dev = loaded_vyra_device();
                     vmod::intel_display_gpu_reset_finish(dev);
                     flag_after = reset_flag(dev);
                     EXPECT_EQ(dev->display_core.modeset_restore_state, nullptr);
                 }, "reset-finish").ok);
    ASSERT_TRUE(m_->run_for(reset_settle_ns).ok);
    EXPECT_FALSE(flag_after);
    ASSERT_EQ(shown(&after), "");
    EXPECT_EQ(first_difference(after, before, cursor), "") << "the same picture is back";

    // The locks went with finish: an ordinary commit path takes them again.
    ASSERT_TRUE(m_->run([&] {
                     vmod::vyra_device* dev = loaded_vyra_device();
                     EXPECT_FALSE(vmod::mutex_is_locked(&dev->drm.mode_config.mutex));
                     EXPECT_FALSE(vmod::drm_modeset_is_locked(&dev->drm.mode_config.connection_mutex));
                 }, "check").ok);
    const std::string board = m_->debug_board().text();
    EXPECT_FALSE(contains(board, "WARNING: at")) << board;
    EXPECT_TRUE(only_expected_errors(board)) << board;
    m_->clear_host_errors();
}

INSTANTIATE_TEST_SUITE_P(Skylake, DisplayReset, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Forced" : "NotForced");
                         });
