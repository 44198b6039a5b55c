// Panel mode overrides: built-in panels list the standard sizes that fit
// inside their fixed mode with the fixed mode's timing, validate fitting
// modes as the fixed mode, and share at most three overridden tables.
#include "desktop_support.h"

#include <drm/drm_connector.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <vyra515/zuv_panel_modes.h>

#include <map>

using namespace vmod;

namespace {

// Per connector: its panel's fixed mode, and the modes its EDID lists
// (what the connector's own get-modes adds).
std::map<const drm_kms_connector*, drm_kms_mode> panel_fixed;
std::map<const drm_kms_connector*, std::vector<drm_kms_mode>> panel_edid;
// The modes the connector's own mode-valid saw, by name.
std::vector<std::string> panel_validated;

const drm_kms_mode* panel_lookup(drm_kms_connector* connector)
{
    auto it = panel_fixed.find(connector);
    return it == panel_fixed.end() ? nullptr : &it->second;
}

int panel_own_get_modes(drm_kms_connector* connector)
{
    int n = 0;
    for (const drm_kms_mode& listed : panel_edid[connector]) {
        drm_connector_add_probed_mode(connector, drm_mode_duplicate(connector->dev, &listed));
        n++;
    }
    return n;
}

drm_mode_status panel_own_mode_valid(drm_kms_connector*, drm_kms_mode* mode)
{
    panel_validated.push_back(mode->name);
    return mode->hdisplay > 1600 ? MODE_PANEL : MODE_OK;
}

// Four tables of the same operations, as four output kinds would have.
const drm_kms_connector_helper_ops panel_tables[4] = {
    {panel_own_get_modes, nullptr, panel_own_mode_valid},
    {panel_own_get_modes, nullptr, panel_own_mode_valid},
    {panel_own_get_modes, nullptr, nullptr},
    {panel_own_get_modes, nullptr, panel_own_mode_valid},
};

// A panel mode of the size: CVT timing, the size exact (1366 included).
drm_kms_mode panel_mode(drm_dev* dev, int w, int h)
{
    drm_kms_mode m = clientms_cvt(dev, w, h, true);
    m.hdisplay = static_cast<u16>(w);
    drm_mode_make_name(&m);
    return m;
}

// The probed modes after one run of the connector's get-modes, by name.
std::vector<std::string> panel_probe(drm_dev* dev, drm_kms_connector* connector, int* count)
{
    mutex_guard config(&dev->mode_config.mutex);
    *count = connector->helper_private->get_modes(connector);
    std::vector<std::string> names;
    for (const drm_kms_mode* m : drm_list_entries(&connector->probed_modes, &drm_kms_mode::head))
        names.push_back(m->name);
    return names;
}

}  // namespace

class PanelModes : public DesktopTest {
protected:
    void SetUp() override
    {
        DesktopTest::SetUp();
        panel_fixed.clear();
        panel_edid.clear();
        panel_validated.clear();
    }

    // A connector of the type with one of the tables, its panel's fixed
    // mode (none when w is 0) listed by its EDID with the extra sizes.
    drm_kms_connector* panel(drm_dev* dev, desk_display& d, int type, int table, int w, int h,
                             std::vector<std::pair<int, int>> extra = {})
    {
        drm_kms_connector* c = &d.add_connector(dev, type, 1)->base;
        c->helper_private = &panel_tables[table];
        if (w) {
            panel_fixed[c] = panel_mode(dev, w, h);
            panel_edid[c].push_back(panel_fixed[c]);
        }
        for (auto [ew, eh] : extra)
            panel_edid[c].push_back(panel_mode(dev, ew, eh));
        return c;
    }
};

TEST_F(PanelModes, PanelsListTheStandardSizesInsideTheirFixedMode)
{
    desk_display d;  // outlives the device
    run_fb([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        d.add_pipes(dev, 1);
        const std::vector<std::string> below_1080p = {"1920x1080", "640x480",  "800x600",  "1024x768",
                                                      "1280x720",  "1280x800", "1280x1024", "1366x768",
                                                      "1440x900",  "1600x900", "1680x1050"};
        const struct {
            const char* what;
            int type, w, h;
            std::vector<std::pair<int, int>> extra;
            std::vector<std::string> modes;
        } cases[] = {
            {"a 1920x1080 eDP panel", DRM_MODE_CONNECTOR_eDP, 1920, 1080, {}, below_1080p},
            {"a 1366x768 LVDS panel", DRM_MODE_CONNECTOR_LVDS, 1366, 768, {},
             {"1366x768", "640x480", "800x600", "1024x768", "1280x720"}},
            {"a DSI panel whose EDID lists 1280x720", DRM_MODE_CONNECTOR_DSI, 1280, 800, {{1280, 720}},
             {"1280x800", "1280x720", "640x480", "800x600", "1024x768"}},
        };
        std::vector<drm_kms_connector*> connectors;
        for (const auto& c : cases)
            connectors.push_back(panel(dev, d, c.type, 0, c.w, c.h, c.extra));
        panel_modes_override_install_with(dev, panel_lookup);

        for (size_t i = 0; i < connectors.size(); i++) {
            const auto& c = cases[i];
            drm_kms_connector* connector = connectors[i];
            int count = 0;
            EXPECT_EQ(panel_probe(dev, connector, &count), c.modes) << c.what;
            EXPECT_EQ(count, static_cast<int>(c.modes.size())) << c.what;
            // Every added size runs at the fixed mode's timing.
            const drm_kms_mode& fixed = panel_fixed[connector];
            usize own = 1 + c.extra.size();
            for (const drm_kms_mode* m : drm_list_entries(&connector->probed_modes, &drm_kms_mode::head)) {
                if (own && own--)
                    continue;
                EXPECT_EQ(m->clock, fixed.clock) << c.what << ": " << m->name;
                EXPECT_EQ(m->htotal, fixed.htotal) << c.what << ": " << m->name;
                EXPECT_EQ(m->vtotal, fixed.vtotal) << c.what << ": " << m->name;
                EXPECT_TRUE(m->type & DRM_MODE_TYPE_DRIVER) << c.what << ": " << m->name;
            }
            // Probing again adds no size twice.
            std::vector<std::string> again = panel_probe(dev, connector, &count);
            EXPECT_EQ(again.size(), c.modes.size() + 1 + c.extra.size()) << c.what;
            EXPECT_EQ(count, static_cast<int>(1 + c.extra.size())) << c.what << ": only the EDID's own";
        }
    });
}

TEST_F(PanelModes, FittingModesAreValidatedAsTheFixedMode)
{
    desk_display d;  // outlives the device
    run_fb([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        d.add_pipes(dev, 1);
        drm_kms_connector* edp = panel(dev, d, DRM_MODE_CONNECTOR_eDP, 0, 1280, 800);
        drm_kms_connector* dsi = panel(dev, d, DRM_MODE_CONNECTOR_DSI, 2, 1280, 800);  // no own check
        drm_kms_connector* bare = panel(dev, d, DRM_MODE_CONNECTOR_LVDS, 1, 0, 0);     // no fixed mode
        panel_modes_override_install_with(dev, panel_lookup);

        drm_kms_mode small = panel_mode(dev, 1024, 600);
        drm_kms_mode wide = panel_mode(dev, 1440, 900);
        drm_kms_mode huge = panel_mode(dev, 1920, 1080);
        const struct {
            const char* what;
            drm_kms_connector* connector;
            drm_kms_mode* mode;
            drm_mode_status result;
            std::vector<std::string> seen;  // by the connector's own check
        } cases[] = {
            {"a smaller mode: the fixed mode in its place", edp, &small, MODE_OK, {"1280x800"}},
            {"a mode that does not fit: as it is", edp, &wide, MODE_OK, {"1440x900"}},
            {"a mode the panel's own check refuses", edp, &huge, MODE_PANEL, {"1920x1080"}},
            {"no own check", dsi, &huge, MODE_OK, {}},
            {"no fixed mode", bare, &small, MODE_OK, {"1024x600"}},
        };
        for (const auto& c : cases) {
            panel_validated.clear();
            EXPECT_EQ(c.connector->helper_private->mode_valid(c.connector, c.mode), c.result) << c.what;
            EXPECT_EQ(panel_validated, c.seen) << c.what;
        }
        EXPECT_STREQ(small.name, "1024x600") << "the caller's mode is not changed";

        // Without a fixed mode only the EDID's modes are listed.
        int count = 0;
        EXPECT_TRUE(panel_probe(dev, bare, &count).empty());
        EXPECT_EQ(count, 0);
    });
}

TEST_F(PanelModes, ThreeTablesAreOverriddenAndConnectorsShareThem)
{
    desk_display d;  // outlives the device
    run_fb([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        d.add_pipes(dev, 1);
        drm_kms_connector* a = panel(dev, d, DRM_MODE_CONNECTOR_eDP, 0, 1920, 1080);
        drm_kms_connector* b = panel(dev, d, DRM_MODE_CONNECTOR_LVDS, 1, 1920, 1080);
        drm_kms_connector* c = panel(dev, d, DRM_MODE_CONNECTOR_DSI, 2, 1920, 1080);
        drm_kms_connector* fourth = panel(dev, d, DRM_MODE_CONNECTOR_eDP, 3, 1920, 1080);
        drm_kms_connector* shares_a = panel(dev, d, DRM_MODE_CONNECTOR_DSI, 0, 1920, 1080);
        drm_kms_connector* monitor = panel(dev, d, DRM_MODE_CONNECTOR_DisplayPort, 0, 1920, 1080);
        panel_modes_override_install_with(dev, panel_lookup);
        panel_modes_override_install_with(dev, panel_lookup);  // overridden ones are left as they are

        for (drm_kms_connector* k : {a, b, c, shares_a}) {
            EXPECT_NE(k->helper_private, &panel_tables[0]);
            EXPECT_NE(k->helper_private, &panel_tables[1]);
            EXPECT_NE(k->helper_private, &panel_tables[2]);
            EXPECT_EQ(k->helper_private->get_modes, panel_add_standard_modes);
        }
        EXPECT_EQ(shares_a->helper_private, a->helper_private);
        EXPECT_NE(b->helper_private, a->helper_private);
        EXPECT_EQ(fourth->helper_private, &panel_tables[3]) << "all three copies taken";
        EXPECT_EQ(monitor->helper_private, &panel_tables[0]) << "not a panel";
        EXPECT_EQ(c->helper_private->mode_valid, panel_mode_valid_fixed);
        int count = 0;
        EXPECT_EQ(panel_probe(dev, fourth, &count).size(), 1u);
    });
}
