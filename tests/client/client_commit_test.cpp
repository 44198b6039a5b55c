// Client mode setting on an atomic driver: the commit installs the chosen
// configuration as the driver's current state, with the panel's rotation
// on the primary plane and every other plane off; power and test.
#include "client_display.h"

#include <drm/drm_atomic_helper.h>
#include <drm/drm_property.h>

using namespace vmod;

using ClientCommit = ClientModesetTest;

namespace {

int clientcommit_commits;

// The test driver checks and commits with the atomic helpers' default
// check and generic commit: the new states become current and the tail
// programs them (this driver has no hardware behind its helper tables and
// no vblank interrupt, so its events go out at once).
int clientcommit_install(drm_dev* dev, drm_kms_atomic_state* state, bool nonblock)
{
    clientcommit_commits++;
    return drm_atomic_helper_run_commit(dev, state, nonblock);
}

const drm_kms_config_funcs clientcommit_config = [] {
    drm_kms_config_funcs f = kmsfb_config_funcs;
    f.atomic_check = drm_atomic_helper_check_default;
    f.atomic_commit = clientcommit_install;
    return f;
}();

const drm_prop_enum_item clientcommit_rotations[] = {
    {0, "rotate-0"}, {1, "rotate-90"}, {2, "rotate-180"}, {3, "rotate-270"}, {4, "reflect-x"}, {5, "reflect-y"},
};

// Pipe A with an overlay plane and a primary plane that can turn upside
// down, pipe B; a panel on eDP.
void clientcommit_build(drm_dev* dev, clientms_display& d)
{
    dev->mode_config.funcs = &clientcommit_config;
    d.add_crtcs(dev, 2);
    d.plane(dev, DRM_PLANE_TYPE_OVERLAY, 0x3);

    drm_kms_plane* primary = d.crtcs[0].primary;
    primary->rotation_property = drm_property_new_bitmask(dev, 0, "rotation", clientcommit_rotations, 6,
                                                          DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_180);
    ASSERT_NE(primary->rotation_property, nullptr);
    drm_object_add_property(&primary->base, primary->rotation_property, DRM_MODE_ROTATE_0);

    clientms_connector* edp = d.add_connector(dev, DRM_MODE_CONNECTOR_eDP, 0x3);
    edp->status = connector_status_connected;
    edp->modes = {clientms_cvt(dev, 1920, 1080, true)};
}

}  // namespace

TEST_F(ClientCommit, CommitInstallsTheChosenConfigurationAsTheDriversState)
{
    clientcommit_commits = 0;
    run_display(clientcommit_build, [&](drm_dev*, clientms_display& d, drm_kms_client* client) {
        drm_kms_connector* edp = &d.monitors[0]->base;
        drm_kms_plane* primary = d.crtcs[0].primary;
        drm_kms_plane* overlay = &d.planes.back();

        struct {
            const char* what;
            int orientation;
            u32 cmdline_rotation;
            u32 want_rotation;
        } cases[] = {
            {"upright panel", DRM_MODE_PANEL_ORIENTATION_NORMAL, 0, DRM_MODE_ROTATE_0},
            {"upside-down panel", DRM_MODE_PANEL_ORIENTATION_BOTTOM_UP, 0, DRM_MODE_ROTATE_180},
            // 90 degrees needs a framebuffer layout the client does not make.
            {"panel on its side", DRM_MODE_PANEL_ORIENTATION_LEFT_UP, 0, DRM_MODE_ROTATE_0},
            {"side panel turned on by the command line", DRM_MODE_PANEL_ORIENTATION_LEFT_UP, DRM_MODE_ROTATE_90,
             DRM_MODE_ROTATE_180},
            {"upside-down panel turned back by the command line", DRM_MODE_PANEL_ORIENTATION_BOTTOM_UP,
             DRM_MODE_ROTATE_180, DRM_MODE_ROTATE_0},
        };
        drm_kms_client_buffer* buffer = drm_client_fb_create(client, 1920, 1080, DRM_FORMAT_XRGB8888);
        ASSERT_FALSE(IS_ERR(buffer));
        // A cursor-sized picture left on pipe B's overlay.
        drm_kms_client_buffer* leftover = drm_client_fb_create(client, 64, 64, DRM_FORMAT_XRGB8888);
        ASSERT_FALSE(IS_ERR(leftover));
        drm_framebuffer_ref(leftover->fb);
        overlay->state->fb = leftover->fb;
        overlay->state->crtc = &d.crtcs[1];
        for (const auto& c : cases) {
            edp->display_info.panel_orientation = c.orientation;
            edp->cmdline_mode = {};
            edp->cmdline_mode.specified = c.cmdline_rotation != 0;
            edp->cmdline_mode.rotation = c.cmdline_rotation;
            edp->cmdline_mode.width = 1920;
            edp->cmdline_mode.height = 1080;
            ASSERT_EQ(drm_client_modeset_probe(client, 0, 0), 0) << c.what;
            ASSERT_EQ(clientms_modesets(client)[0], "crtc-0: 1920x1080 @0,0 eDP-1") << c.what;
            client->modesets[0].fb = buffer->fb;
            int before = clientcommit_commits;
            ASSERT_EQ(drm_client_modesets_commit(client), 0) << c.what << "\n" << board();
            EXPECT_EQ(clientcommit_commits, before + 1) << c.what;

            const drm_kms_crtc_state* crtc = d.crtcs[0].state;
            EXPECT_TRUE(crtc->enable && crtc->active) << c.what;
            EXPECT_STREQ(crtc->mode.name, "1920x1080") << c.what;
            EXPECT_EQ(primary->state->fb, buffer->fb) << c.what;
            EXPECT_EQ(primary->state->crtc, &d.crtcs[0]) << c.what;
            EXPECT_EQ(primary->state->src_w, 1920u << 16) << c.what;
            EXPECT_EQ(primary->state->src_h, 1080u << 16) << c.what;
            EXPECT_EQ(primary->state->rotation, c.want_rotation) << c.what;
            EXPECT_EQ(overlay->state->crtc, nullptr) << c.what;
            EXPECT_EQ(overlay->state->fb, nullptr) << c.what;
            EXPECT_EQ(overlay->state->rotation, DRM_MODE_ROTATE_0) << c.what;
            EXPECT_EQ(edp->state->crtc, &d.crtcs[0]) << c.what;
            EXPECT_FALSE(d.crtcs[1].state->active) << c.what;
        }

        // A test changes nothing; power off keeps the mode on an idle CRTC.
        int before = clientcommit_commits;
        EXPECT_EQ(drm_client_modesets_test(client), 0);
        EXPECT_EQ(clientcommit_commits, before);
        EXPECT_EQ(drm_client_modesets_power(client, DRM_MODE_DPMS_OFF), 0);
        EXPECT_TRUE(d.crtcs[0].state->enable);
        EXPECT_FALSE(d.crtcs[0].state->active);
        EXPECT_EQ(drm_client_modesets_power(client, DRM_MODE_DPMS_ON), 0);
        EXPECT_TRUE(d.crtcs[0].state->active);

        // Everything off before the buffer goes.
        drm_client_modesets_clear(client);
        ASSERT_EQ(drm_client_modesets_commit(client), 0);
        EXPECT_FALSE(d.crtcs[0].state->enable);
        EXPECT_EQ(primary->state->fb, nullptr);
        drm_client_fb_destroy(buffer);
        drm_client_fb_destroy(leftover);
        EXPECT_EQ(clients_gem_freed, 2);
    });
    EXPECT_EQ(count_of(board(), "WARNING"), 0u) << board();
}
