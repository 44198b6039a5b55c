// The connector order with built-in panels first, and framebuffer records
// filled from a creation request.
#include "probe_support.h"

#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_modeset_helper.h>

using namespace vmod;

namespace {

// Walks the device's connector_list from its head and copies the names, so the result shows the
// list order itself, which is what the reordering changes.
std::vector<std::string> order_names(drm_dev* dev)
{
    std::vector<std::string> names;
    for (drm_kms_connector* c : drm_list_entries(&dev->mode_config.connector_list, &drm_kms_connector::head))
        names.push_back(c->name);
    return names;
}

}  // namespace

// Panels move to the front in their own order; the others keep theirs.
TEST_F(ProbeTest, PanelsFirstKeepsOrderWithinGroups)
{
    // Connector names count per type from 1 in the order of adding: the first case adds DP, DP,
    // LVDS, eDP and expects LVDS-1 and eDP-1 ahead of DP-1 and DP-2. The last two cases must come
    // out as they went in, with the panel already in front or no panel at all.
    const struct {
        std::vector<int> types;
        std::vector<std::string> order;
    } cases[] = {
        {{DRM_MODE_CONNECTOR_DisplayPort, DRM_MODE_CONNECTOR_DisplayPort, DRM_MODE_CONNECTOR_LVDS,
          DRM_MODE_CONNECTOR_eDP},
         {"LVDS-1", "eDP-1", "DP-1", "DP-2"}},
        {{DRM_MODE_CONNECTOR_HDMIA, DRM_MODE_CONNECTOR_DSI, DRM_MODE_CONNECTOR_VGA, DRM_MODE_CONNECTOR_eDP},
         {"DSI-1", "eDP-1", "HDMI-A-1", "VGA-1"}},
        {{DRM_MODE_CONNECTOR_eDP, DRM_MODE_CONNECTOR_DisplayPort}, {"eDP-1", "DP-1"}},
        {{DRM_MODE_CONNECTOR_HDMIA, DRM_MODE_CONNECTOR_DisplayPort}, {"HDMI-A-1", "DP-1"}},
    };
    for (const auto& t : cases) {
        // One run per case, since the expected names start again at 1 and the list may hold only
        // this case's connectors.
        run_probe([&](drm_dev* dev) {
            for (int type : t.types)
                add_conn(dev, type);
            drm_connectors_panels_first(dev);
            EXPECT_EQ(order_names(dev), t.order);
        });
    }
}

// Every field of the request lands in the record; of four modifiers the
// first is the framebuffer's.
TEST_F(ProbeTest, FramebufferFilledFromRequest)
{
    run_probe([&](drm_dev* dev) {
        // Zeroed first, so that entries not set below, such as offsets[0], are 0.
        drm_kms_fb_cmd cmd{};
        cmd.width = 1920;
        cmd.height = 1080;
        cmd.pixel_format = DRM_FORMAT_NV12;
        cmd.flags = DRM_MODE_FB_MODIFIERS;
        cmd.pitches[0] = 2048;
        cmd.pitches[1] = 2048;
        // The second plane starts after 1088 rows of 2048 bytes, at byte 2228224, which leaves 8
        // rows beyond the 1080 visible ones.
        cmd.offsets[1] = 2048 * 1088;
        // Four different values, so that taking any entry but the first fails the check below.
        cmd.modifier[0] = 0x0100000000000001ull;
        cmd.modifier[1] = 0x0100000000000002ull;
        cmd.modifier[2] = 3;
        cmd.modifier[3] = 4;
        drm_kms_framebuffer fb{};
        drm_framebuffer_fill_from_request(dev, &fb, &cmd);
        EXPECT_EQ(fb.dev, dev);
        // Ends the lambda on null, because the next check dereferences the format.
        ASSERT_NE(fb.format, nullptr);
        EXPECT_EQ(fb.format->fourcc, DRM_FORMAT_NV12);
        EXPECT_EQ(fb.width, 1920u);
        EXPECT_EQ(fb.height, 1080u);
        EXPECT_EQ(fb.pitches[1], 2048u);
        EXPECT_EQ(fb.offsets[1], 2048u * 1088);
        EXPECT_EQ(fb.modifier, 0x0100000000000001ull);
        EXPECT_EQ(fb.flags, DRM_MODE_FB_MODIFIERS);
    });
}
