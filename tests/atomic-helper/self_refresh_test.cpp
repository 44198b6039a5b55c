// Self refresh: the moving averages, the entry work a check arms for a CRTC
// that has a self-refresh record (and that puts it into self refresh only
// when every connector on it knows self refresh), leaving self refresh as
// a synchronous modeset, and commit times feeding the averages.
#include "atomic_helper_support.h"

#include <drm/drm_self_refresh_helper.h>
#include <vantu/delay.h>

using namespace vmod;

namespace {

const std::vector<ah_encoder_spec> sr_encoders = {{DRM_MODE_ENCODER_TMDS, 0x3, 0x1}};
const std::vector<ah_connector_spec> sr_connectors = {{DRM_MODE_CONNECTOR_eDP, 0x1}};

class SelfRefresh : public AtomicHelperTest {};

}  // namespace

TEST(SelfRefreshAverage, WeighsNewSamplesByAQuarter)
{
    struct step {
        u32 add;
        u32 read;
    };
    // 200 seeds; then (3 * avg + 16 v) / 4 with 4 fractional bits.
    const step steps[] = {{200, 200}, {100, 175}, {100, 156}, {0, 117}, {1000, 337}};
    drm_sr_ewma avg{};
    for (const step& s : steps) {
        drm_sr_ewma_add(&avg, s.add);
        EXPECT_EQ(drm_sr_ewma_read(&avg), s.read) << "after adding " << s.add;
    }
}

TEST_F(SelfRefresh, IdleCrtcEntersSelfRefreshOnlyWithAwareConnectors)
{
    run_display(1, sr_encoders, sr_connectors, [&](drm_dev* dev, drm_file_priv* file) {
        drm_kms_framebuffer* f = fb(dev, file, 1024, 768);
        drm_kms_mode xga = ah_mode_xga();
        ASSERT_EQ(drm_self_refresh_setup(crtc(0)), 0);
        warnings_expected = 1;
        EXPECT_EQ(drm_self_refresh_setup(crtc(0)), -EINVAL) << "a second record";

        // Not aware: the work runs (after (200 + 200) * 2 ms) and leaves the
        // CRTC alone.
        ASSERT_EQ(set_config(crtc(0), f, &xga, {connector(0)}), 0) << board();
        msleep(900);
        EXPECT_TRUE(crtc(0)->state->active);
        EXPECT_FALSE(crtc(0)->state->self_refresh_active);

        // Aware: another update re-arms the work; it does not fire early.
        connector(0)->state->self_refresh_aware = 1;
        ASSERT_EQ(set_config(crtc(0), f, &xga, {connector(0)}), 0) << board();
        msleep(700);
        EXPECT_FALSE(crtc(0)->state->self_refresh_active) << "before its delay";
        msleep(200);
        EXPECT_FALSE(crtc(0)->state->active);
        EXPECT_TRUE(crtc(0)->state->self_refresh_active);
        EXPECT_TRUE(crtc(0)->state->enable) << "the mode stays";

        // An asynchronous update without modeset leaves self refresh as a
        // synchronous modeset.
        ASSERT_EQ(inspect(dev, [&](drm_kms_atomic_state* state) {
                      drm_kms_crtc_state* s = drm_atomic_fetch_crtc_state(state, crtc(0));
                      if (IS_ERR(s))
                          return static_cast<int>(PTR_ERR(s));
                      state->flags = DRM_ATOMIC_ASYNC_PLANE_UPDATE;
                      drm_self_refresh_adjust_state(state);
                      EXPECT_EQ(state->flags, DRM_ATOMIC_MODESET_ALLOWED);
                      return 0;
                  }),
                  0);
        drm_self_refresh_teardown(crtc(0));
        EXPECT_EQ(crtc(0)->self_refresh_data, nullptr);
        drm_framebuffer_unref(f);
    });
}

TEST_F(SelfRefresh, CommitTimesFeedTheAverageOfTheDirectionTaken)
{
    run_display(1, sr_encoders, sr_connectors, [&](drm_dev* dev, drm_file_priv*) {
        ASSERT_EQ(drm_self_refresh_setup(crtc(0)), 0);
        drm_self_refresh_record* sr = crtc(0)->self_refresh_data;
        ASSERT_EQ(inspect(dev, [&](drm_kms_atomic_state* state) {
                      drm_kms_crtc_state* s = drm_atomic_fetch_crtc_state(state, crtc(0));
                      if (IS_ERR(s))
                          return static_cast<int>(PTR_ERR(s));
                      // Not in self refresh before: staying out changes
                      // nothing, entering feeds the entry average.
                      drm_self_refresh_record_commit_time(state, 40, 0);
                      EXPECT_EQ(drm_sr_ewma_read(&sr->entry_avg_ms), 200u);
                      EXPECT_EQ(drm_sr_ewma_read(&sr->exit_avg_ms), 200u);
                      drm_self_refresh_record_commit_time(state, 40, 1);
                      EXPECT_EQ(drm_sr_ewma_read(&sr->entry_avg_ms), 160u);
                      EXPECT_EQ(drm_sr_ewma_read(&sr->exit_avg_ms), 200u);
                      // In self refresh before: leaving feeds the exit one.
                      state->crtcs[0].old_state->self_refresh_active = 1;
                      drm_self_refresh_record_commit_time(state, 40, 0);
                      EXPECT_EQ(drm_sr_ewma_read(&sr->exit_avg_ms), 160u);
                      state->crtcs[0].old_state->self_refresh_active = 0;
                      return 0;
                  }),
                  0);
        drm_self_refresh_teardown(crtc(0));
    });
}
