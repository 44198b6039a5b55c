// The whole display: snapshots, suspend and resume (every object reset in
// between), the same through the mode configuration's suspend and resume of
// outputs, and turning everything off at unload.
#include "atomic_helper_support.h"

#include <drm/drm_framebuffer.h>

#include <cstring>

using namespace vmod;

using WholeDisplay = AtomicHelperTest;

namespace {

const std::vector<ah_encoder_spec> susp_encoders = {{DRM_MODE_ENCODER_TMDS, 0x3, 0x1},
                                                    {DRM_MODE_ENCODER_TMDS, 0x3, 0x2}};
const std::vector<ah_connector_spec> susp_connectors = {{DRM_MODE_CONNECTOR_HDMIA, 0x1},
                                                        {DRM_MODE_CONNECTOR_DisplayPort, 0x2}};

// What every object is set to, field by field, as text that compares
// object by object and reads well in a failure.
std::vector<std::string> susp_view(drm_dev* dev)
{
    std::vector<std::string> out;
    mode_config* c = &dev->mode_config;
    for (drm_kms_crtc* crtc : drm_list_entries(&c->crtc_list, &drm_kms_crtc::head)) {
        const drm_kms_crtc_state* s = crtc->state;
        std::string blob = "none";
        if (s->mode_id_blob) {
            drm_kms_mode_info user;
            drm_mode_to_user(&user, &s->mode);
            blob = s->mode_id_blob->length == sizeof user && !memcmp(s->mode_id_blob->data, &user, sizeof user)
                       ? "matches"
                       : "differs";
        }
        out.push_back(std::string(crtc->name) + " enable=" + std::to_string(s->enable) +
                      " active=" + std::to_string(s->active) + " mode=" + s->mode.name + "@" +
                      std::to_string(s->mode.clock) + " blob=" + blob + " planes=" + std::to_string(s->plane_mask) +
                      " connectors=" + std::to_string(s->connector_mask) +
                      " encoders=" + std::to_string(s->encoder_mask));
    }
    for (drm_kms_plane* plane : drm_list_entries(&c->plane_list, &drm_kms_plane::head)) {
        const drm_kms_plane_state* s = plane->state;
        out.push_back(std::string(plane->name) + " crtc=" + (s->crtc ? s->crtc->name : "none") +
                      " fb=" + std::to_string(s->fb ? s->fb->base.id : 0) + " dst=" + std::to_string(s->crtc_w) +
                      "x" + std::to_string(s->crtc_h) + "+" + std::to_string(s->crtc_x) + "+" +
                      std::to_string(s->crtc_y) + " src=" + std::to_string(s->src_w) + "x" +
                      std::to_string(s->src_h) + "+" + std::to_string(s->src_x) + "+" + std::to_string(s->src_y) +
                      " rotation=" + std::to_string(s->rotation) + " alpha=" + std::to_string(s->alpha));
    }
    drm_connector_iter iter;
    drm_connector_iter_start(dev, &iter);
    while (drm_kms_connector* conn = drm_connector_iter_advance(&iter)) {
        const drm_kms_connector_state* s = conn->state;
        out.push_back(std::string(conn->name) + " crtc=" + (s->crtc ? s->crtc->name : "none") +
                      " encoder=" + (s->routed_encoder ? s->routed_encoder->name : "none") +
                      " link=" + std::to_string(s->link_health));
    }
    drm_connector_iter_finish(&iter);
    return out;
}

// Nothing on any CRTC.
bool susp_all_off(drm_dev* dev)
{
    bool off = true;
    for (drm_kms_crtc* crtc : drm_list_entries(&dev->mode_config.crtc_list, &drm_kms_crtc::head))
        off &= !crtc->state->enable && !crtc->state->active && !crtc->primary->state->fb &&
               !crtc->cursor->state->fb;
    for (drm_kms_connector* conn :
         drm_list_entries(&dev->mode_config.connector_list, &drm_kms_connector::head))
        off &= !conn->state->crtc;
    return off;
}

}  // namespace

class WholeDisplayRunning : public WholeDisplay {
protected:
    // Both pipes on with their own mode, and a cursor on the first.
    void light_up(drm_dev* dev, drm_file_priv* file)
    {
        fbs[0] = fb(dev, file, 1024, 768);
        fbs[1] = fb(dev, file, 1280, 1024);
        fbs[2] = fb(dev, file, 64, 64);
        drm_kms_mode xga = ah_mode_xga();
        drm_kms_mode sxga = ah_mode_sxga();
        ASSERT_EQ(set_config(crtc(0), fbs[0], &xga, {connector(0)}), 0) << board();
        ASSERT_EQ(set_config(crtc(1), fbs[1], &sxga, {connector(1)}), 0) << board();
        ASSERT_EQ(locked([&](drm_kms_acquire_ctx* ctx) {
                      return drm_atomic_helper_legacy_update_plane(crtc(0)->cursor, crtc(0), fbs[2], 30, 40, 64, 64,
                                                                   0, 0, 64 << 16, 64 << 16, ctx);
                  }),
                  0)
            << board();
    }

    void let_go()
    {
        for (drm_kms_framebuffer* f : fbs)
            drm_framebuffer_unref(f);
    }

    drm_kms_framebuffer* fbs[3] = {};
};

// A snapshot is a duplicate of every CRTC, plane and connector state that
// holds no locks.
TEST_F(WholeDisplayRunning, SnapshotCopiesEveryObject)
{
    run_display(2, susp_encoders, susp_connectors, [&](drm_dev* dev, drm_file_priv* file) {
        light_up(dev, file);
        ASSERT_EQ(locked([&](drm_kms_acquire_ctx* ctx) {
                      drm_kms_atomic_state* snap = drm_atomic_helper_snapshot_state(dev, ctx);
                      if (IS_ERR(snap))
                          return static_cast<int>(PTR_ERR(snap));
                      EXPECT_TRUE(snap->flags & DRM_ATOMIC_IS_DUPLICATE);
                      EXPECT_EQ(snap->acquire_ctx, nullptr);
                      for (int i = 0; i < 2; i++)
                          EXPECT_NE(drm_atomic_get_new_crtc_state(snap, crtc(i)), nullptr);
                      for (drm_kms_plane& p : display.planes)
                          EXPECT_NE(drm_atomic_get_new_plane_state(snap, &p), nullptr);
                      for (drm_kms_connector* c : display.connectors)
                          EXPECT_NE(drm_atomic_get_new_connector_state(snap, c), nullptr);
                      drm_atomic_state_put(snap);
                      return 0;
                  }),
                  0);
        let_go();
    });
}

// Suspend turns everything off; resume resets every object and brings back
// exactly what the snapshot held.
TEST_F(WholeDisplayRunning, SuspendAndResumeRestoreEveryState)
{
    run_display(2, susp_encoders, susp_connectors, [&](drm_dev* dev, drm_file_priv* file) {
        light_up(dev, file);
        std::vector<std::string> before = susp_view(dev);

        drm_kms_atomic_state* saved = drm_atomic_helper_suspend_all(dev);
        ASSERT_FALSE(IS_ERR(saved)) << PTR_ERR(saved);
        EXPECT_TRUE(susp_all_off(dev)) << ::testing::PrintToString(susp_view(dev));
        EXPECT_EQ(drm_framebuffer_refcount(fbs[0]), 2u);  // the test's and the snapshot's

        ah_resets = 0;
        ASSERT_EQ(drm_atomic_helper_resume_all(dev, saved), 0) << board();
        EXPECT_EQ(ah_resets, 2 + 4 + 2);  // every CRTC, plane and connector
        EXPECT_EQ(susp_view(dev), before);
        EXPECT_EQ(drm_framebuffer_refcount(fbs[0]), 2u);  // the test's and the plane's
        let_go();
    });
}

// The mode configuration keeps the snapshot between suspend and resume of
// its outputs; a resume without a suspend is refused.
TEST_F(WholeDisplayRunning, SuspendAndResumeOfTheOutputs)
{
    warnings_expected = 1;
    run_display(2, susp_encoders, susp_connectors, [&](drm_dev* dev, drm_file_priv* file) {
        EXPECT_EQ(drm_mode_config_resume_outputs(dev), -EINVAL);
        EXPECT_EQ(count_of(board(), "WARNING"), 1u) << board();
        EXPECT_EQ(drm_mode_config_suspend_outputs(nullptr), 0);
        EXPECT_EQ(drm_mode_config_resume_outputs(nullptr), 0);

        light_up(dev, file);
        std::vector<std::string> before = susp_view(dev);
        ASSERT_EQ(drm_mode_config_suspend_outputs(dev), 0) << board();
        EXPECT_NE(dev->mode_config.suspend_state, nullptr);
        EXPECT_TRUE(susp_all_off(dev));

        ASSERT_EQ(drm_mode_config_resume_outputs(dev), 0) << board();
        EXPECT_EQ(dev->mode_config.suspend_state, nullptr);
        EXPECT_EQ(susp_view(dev), before);
        let_go();
    });
}

// A connector that went away while suspended comes back with the saved
// state: restoring is not a new configuration.
TEST_F(WholeDisplayRunning, ResumeRestoresAConnectorThatWentAway)
{
    run_display(2, susp_encoders, susp_connectors, [&](drm_dev* dev, drm_file_priv* file) {
        light_up(dev, file);
        std::vector<std::string> before = susp_view(dev);
        drm_kms_atomic_state* saved = drm_atomic_helper_suspend_all(dev);
        ASSERT_FALSE(IS_ERR(saved));
        connector(0)->registration_state = DRM_CONNECTOR_UNREGISTERED;
        ASSERT_EQ(drm_atomic_helper_resume_all(dev, saved), 0) << board();
        EXPECT_EQ(susp_view(dev), before);

        // A new configuration on it is refused.
        drm_kms_mode sxga = ah_mode_sxga();
        EXPECT_EQ(set_config(crtc(0), fbs[1], &sxga, {connector(0)}), -EINVAL);
        EXPECT_TRUE(board_has("is not registered")) << board();
        connector(0)->registration_state = 0;
        let_go();
    });
}

// At unload every CRTC goes off with its planes and connectors detached,
// and the framebuffers are let go.
TEST_F(WholeDisplayRunning, DisableAllOnUnloadLeavesNothingOnScreen)
{
    run_display(2, susp_encoders, susp_connectors, [&](drm_dev* dev, drm_file_priv* file) {
        light_up(dev, file);
        drm_atomic_helper_disable_all_on_unload(dev);
        EXPECT_TRUE(susp_all_off(dev)) << ::testing::PrintToString(susp_view(dev));
        for (drm_kms_framebuffer* f : fbs)
            EXPECT_EQ(drm_framebuffer_refcount(f), 1u);
        EXPECT_FALSE(board_has("failed")) << board();
        let_go();
    });
}
