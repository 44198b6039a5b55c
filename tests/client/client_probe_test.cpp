// Client mode setting over the probe helpers: the laptop's monitors give
// their EDID modes and a VGA output without one the standard modes, and
// the client lights each on a CRTC of its own, or clones two on one CRTC.
#include "client_display.h"
#include "probe/probe_support.h"

#include <drm/drm_client.h>

using namespace vmod;

namespace {

std::vector<std::string> clientprobe_modesets(const drm_kms_client* client)
{
    std::vector<std::string> out;
    for (const drm_kms_client_modeset* set = client->modesets; set->crtc; set++) {
        std::string s = std::string(set->crtc->name) + ": " + (set->mode ? set->mode->name : "off");
        for (usize i = 0; i < set->num_connectors; i++)
            s += std::string(" ") + set->connectors[i]->name;
        out.push_back(s);
    }
    return out;
}

}  // namespace

class ClientProbe : public ProbeTest {
protected:
    // One output: its connector type and the laptop port whose monitor's
    // EDID it reads ("" for none).
    struct output {
        int type;
        const char* port;
    };

    // The mode sets a client probe gives on a device with that many CRTCs
    // and these outputs, each reaching every CRTC.
    std::vector<std::string> probe_outputs(int crtcs, std::vector<output> outputs)
    {
        std::vector<std::string> result;
        // The records outlive the device.
        kms_objects o;
        std::deque<drm_kms_encoder> encoders;
        run_probe(
            [&](drm_dev* dev) {
                u32 all = (1u << crtcs) - 1;
                for (int i = 0; i < crtcs; i++)
                    o.crtc(dev, o.plane(dev, DRM_PLANE_TYPE_PRIMARY, all));
                dev->mode_config.max_width = 8192;
                dev->mode_config.max_height = 8192;
                for (const output& out : outputs) {
                    probe_conn* c = add_conn(dev, out.type, DRM_CONNECTOR_POLL_HPD);
                    if (*out.port)
                        c->edid = probe_monitor(sim_gpu(), out.port)->edid;
                }
                drm_connector_iter iter;
                drm_connector_iter_start(dev, &iter);
                while (drm_kms_connector* connector = drm_connector_iter_advance(&iter)) {
                    drm_kms_encoder* encoder = &encoders.emplace_back();
                    EXPECT_EQ(drm_encoder_setup(dev, encoder, &fake_encoder_funcs, DRM_MODE_ENCODER_TMDS, nullptr),
                              0);
                    encoder->possible_crtcs = all;
                    EXPECT_EQ(drm_connector_add_possible_encoder(connector, encoder), 0);
                }
                drm_connector_iter_finish(&iter);

                drm_kms_client client{};
                ASSERT_EQ(drm_client_init(dev, &client, "zuv", nullptr), 0);
                ASSERT_EQ(drm_client_modeset_probe(&client, 0, 0), 0);
                result = clientprobe_modesets(&client);
                drm_client_teardown(&client);
            },
            DRM_DBG_CAT_KMS);
        return result;
    }
};

TEST_F(ClientProbe, LaptopOutputsLightUpAtTheirPreferredModes)
{
    EXPECT_EQ(probe_outputs(3, {{DRM_MODE_CONNECTOR_eDP, "A"},
                                {DRM_MODE_CONNECTOR_DisplayPort, "B"},
                                {DRM_MODE_CONNECTOR_VGA, ""}}),
              (std::vector<std::string>{"crtc-0: 1920x1080 eDP-1", "crtc-1: 2560x1440 DP-1", "crtc-2: 1024x768 VGA-1"}))
        << board();
    EXPECT_TRUE(board_has("Not using firmware configuration\n")) << board();
}

TEST_F(ClientProbe, OutputsWithoutEdidCloneAt1024x768OnASingleCrtc)
{
    EXPECT_EQ(probe_outputs(1, {{DRM_MODE_CONNECTOR_VGA, ""}, {DRM_MODE_CONNECTOR_DVII, ""}}),
              (std::vector<std::string>{"crtc-0: 1024x768 VGA-1 DVI-I-1"}))
        << board();
    EXPECT_TRUE(board_has("can clone using 1024x768\n")) << board();
}

// The monitor lists its native mode only: no clone, and its preferred mode
// outscores the VGA output for the one CRTC.
TEST_F(ClientProbe, WithoutACommonModeTheMonitorWithAPreferredModeTakesTheSingleCrtc)
{
    EXPECT_EQ(probe_outputs(1, {{DRM_MODE_CONNECTOR_VGA, ""}, {DRM_MODE_CONNECTOR_DisplayPort, "B"}}),
              (std::vector<std::string>{"crtc-0: 2560x1440 DP-1"}))
        << board();
    EXPECT_TRUE(board_has("[drm] kms: can't enable cloning when we probably wanted to.\n")) << board();
}
