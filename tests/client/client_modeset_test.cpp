// Client mode setting: what the probe chooses (preferred modes, cloning on
// a single CRTC, tiled monitors with their offsets, the CRTC search) and
// how the choice is committed.
#include "client_display.h"

#include <drm/drm_auth.h>

using namespace vmod;

using ClientModeset = ClientModesetTest;

namespace {

// One bit per CRTC index, 0 to 2, so it fits the displays built with three CRTCs; displays of
// another size pass their own mask.
constexpr u32 clientms_all_crtcs = 0x7;

// The CRTC index each connector got, -1 for none, in connector order.
std::vector<int> clientms_assignment(const drm_kms_client* client, const clientms_display& d)
{
    // Connectors in no mode set keep the -1. They are matched by address, because a mode set lists
    // its connectors in its own order, not in that of monitors.
    std::vector<int> out(d.monitors.size(), -1);
    for (const drm_kms_client_modeset* set = client->modesets; set->crtc; set++)
        for (usize i = 0; i < set->num_connectors; i++)
            for (size_t c = 0; c < d.monitors.size(); c++)
                if (set->connectors[i] == &d.monitors[c]->base)
                    out[c] = static_cast<int>(set->crtc->index);
    return out;
}

// Makes the connector one tile of a larger monitor. Column and row count from 0, and w and h are
// the size of this tile, not of the whole picture: 2, 1, 1, 0, 1920, 2160 is the right half of a
// 3840x2160 monitor.
void clientms_tile(drm_dev* dev, clientms_connector* c, u8 across, u8 down, u8 column, u8 row, u16 w, u16 h)
{
    static const u8 topology[9] = {'V', 'Y', 'R', 1, 2, 3, 4, 5, 6};
    drm_kms_connector* k = &c->base;
    // The key is the same on every call, so the first tile on a device creates the group and later
    // tiles find it. Creating one each time would leave every tile in a group of its own.
    k->tile_group = drm_tile_group_find(dev, topology);
    if (!k->tile_group)
        k->tile_group = drm_tile_group_new(dev, topology);
    k->tiled = true;
    k->tiles_across = across;
    k->tiles_down = down;
    k->tile_column = column;
    k->tile_row = row;
    k->tile_width = w;
    k->tile_height = h;
}

// Three CRTCs and a 2x1 tiled monitor of 1920x2160 tiles, the right tile
// (DP-1) first in the connector list, both listing these modes.
void clientms_build_tiled(drm_dev* dev, clientms_display& d, const std::vector<drm_kms_mode>& modes)
{
    d.add_crtcs(dev, 3);
    // Added first, so it is monitors[0] and DP-1 although it sits in column 1. A probe that placed
    // tiles in list order instead of by column would swap the two offsets.
    clientms_connector* right = d.add_connector(dev, DRM_MODE_CONNECTOR_DisplayPort, clientms_all_crtcs);
    clientms_connector* left = d.add_connector(dev, DRM_MODE_CONNECTOR_DisplayPort, clientms_all_crtcs);
    clientms_tile(dev, right, 2, 1, 1, 0, 1920, 2160);
    clientms_tile(dev, left, 2, 1, 0, 0, 1920, 2160);
    for (clientms_connector* k : {right, left}) {
        k->status = connector_status_connected;
        // Each connector gets its own copy of the list, so a test can later change one tile
        // without touching the other.
        k->modes = modes;
    }
}

}  // namespace

TEST_F(ClientModeset, LaptopPanelGetsItsPreferredModeAndOutputsNeverShareACrtc)
{
    run_display(
        [](drm_dev* dev, clientms_display& d) {
            d.add_crtcs(dev, 3);
            clientms_connector* edp = d.add_connector(dev, DRM_MODE_CONNECTOR_eDP, clientms_all_crtcs);
            // This output and the HDMI one keep the default disconnected status, so the first
            // probe must leave their CRTCs off.
            d.add_connector(dev, DRM_MODE_CONNECTOR_DisplayPort, clientms_all_crtcs);
            d.add_connector(dev, DRM_MODE_CONNECTOR_HDMIA, clientms_all_crtcs);
            edp->status = connector_status_connected;
            // The preferred mode is neither the first listed nor the largest, so a probe that went
            // by order or size would pick 2560x1600 and fail.
            edp->modes = {clientms_cvt(dev, 2560, 1600), clientms_cvt(dev, 1920, 1080, true),
                          clientms_dmt(dev, 1024, 768)};
        },
        [&](drm_dev* dev, clientms_display& d, drm_kms_client* client) {
            ASSERT_EQ(drm_client_modeset_probe(client, 0, 0), 0);
            EXPECT_EQ(clientms_modesets(client),
                      (std::vector<std::string>{"crtc-0: 1920x1080 @0,0 eDP-1", "crtc-1: off", "crtc-2: off"}));
            // No connector state was given a route, so there is no configuration to keep and the
            // probe makes its own choice.
            EXPECT_TRUE(board_has("Not using firmware configuration\n")) << board();
            std::string edp_id = std::to_string(d.monitors[0]->base.base.id);
            EXPECT_TRUE(board_has("connector " + edp_id + " enabled? yes\n")) << board();

            // A monitor on DP as well: a CRTC of its own, at its preferred mode.
            d.monitors[1]->status = connector_status_connected;
            d.monitors[1]->modes = {clientms_cvt(dev, 2560, 1440, true), clientms_cvt(dev, 1920, 1080)};
            // Each probe refills the mode lists through clientms_fill_modes, which frees the old
            // modes and duplicates the current ones. Changing status and modes on the monitor is
            // therefore enough between probes.
            ASSERT_EQ(drm_client_modeset_probe(client, 0, 0), 0);
            EXPECT_EQ(clientms_modesets(client),
                      (std::vector<std::string>{"crtc-0: 1920x1080 @0,0 eDP-1", "crtc-1: 2560x1440 @0,0 DP-1",
                                                "crtc-2: off"}));

            // A size limit skips preferred modes above it.
            ASSERT_EQ(drm_client_modeset_probe(client, 1920, 1200), 0);
            // The preferred 2560x1440 is above 1920x1200, and 1920x1080 fits but is not marked
            // preferred. The fallback takes the first in the list, which is 2560x1440 again: the
            // limit filters preferred modes only, and clientms_fill_modes does not trim the list
            // by size.
            EXPECT_EQ(clientms_modesets(client)[1], "crtc-1: 2560x1440 @0,0 DP-1")
                << "without a fitting preferred mode the first listed serves";
            EXPECT_TRUE(board_has("picking CRTCs for 1920x1200 config\n")) << board();
        });
}

TEST_F(ClientModeset, SingleCrtcDeviceClonesItsOutputs)
{
    struct {
        const char* what;
        bool vga_has_1024;
        // Applies to both connectors. The second row also has 1024x768 in both lists, which shows
        // that the command line is tried before that common size.
        bool cmdline_800;
        const char* want;
        const char* message;
    } cases[] = {
        {"both list DMT 1024x768", true, false, "crtc-0: 1024x768 @0,0 eDP-1 VGA-1", "can clone using 1024x768\n"},
        {"both asked for 800x600 on the command line", true, true, "crtc-0: 800x600 @0,0 eDP-1 VGA-1",
         "can clone using command line\n"},
        // The search gives the one CRTC to a single output.
        {"no common mode", false, false, "crtc-0: 1280x1024 @0,0 VGA-1",
         "[drm] kms: can't enable cloning when we probably wanted to.\n"},
    };
    run_display(
        [](drm_dev* dev, clientms_display& d) {
            d.add_crtcs(dev, 1);
            d.add_connector(dev, DRM_MODE_CONNECTOR_eDP, 0x1);
            d.add_connector(dev, DRM_MODE_CONNECTOR_VGA, 0x1);
        },
        [&](drm_dev* dev, clientms_display& d, drm_kms_client* client) {
            clientms_connector* edp = d.monitors[0];
            clientms_connector* vga = d.monitors[1];
            for (const auto& c : cases) {
                // Drops the messages of the previous row, which could otherwise satisfy the
                // board_has check below.
                machine().debug_board().clear();
                edp->status = connector_status_connected;
                edp->modes = {clientms_cvt(dev, 1920, 1080, true), clientms_dmt(dev, 1024, 768),
                              clientms_dmt(dev, 800, 600)};
                vga->status = connector_status_connected;
                // Both outputs list 800x600 in every row, yet that alone does not lead to cloning:
                // without a command line only 1024x768 serves as the common mode. This is why the
                // last row expects no clone.
                vga->modes = {clientms_dmt(dev, 1280, 1024, true), clientms_dmt(dev, 800, 600)};
                if (c.vga_has_1024)
                    vga->modes.push_back(clientms_dmt(dev, 1024, 768));
                for (clientms_connector* k : {edp, vga}) {
                    k->base.cmdline_mode = {};
                    // The size below is filled in for every row, but it counts only when this flag
                    // is set; the first row carries 800x600 too and still clones at 1024x768.
                    k->base.cmdline_mode.specified = c.cmdline_800;
                    k->base.cmdline_mode.width = 800;
                    k->base.cmdline_mode.height = 600;
                }
                ASSERT_EQ(drm_client_modeset_probe(client, 0, 0), 0) << c.what;
                // In the last row both outputs are connected and have a preferred mode, so they
                // score the same. A tie leaves the earlier connector out, and VGA-1 gets the CRTC
                // instead of eDP-1.
                EXPECT_EQ(clientms_modesets(client), std::vector<std::string>{c.want}) << c.what;
                EXPECT_TRUE(board_has(c.message)) << c.what << "\n" << board();
            }
        });
}

TEST_F(ClientModeset, TiledMonitorGetsACrtcPerTileAtItsOffset)
{
    run_display(
        [](drm_dev* dev, clientms_display& d) {
            // The preferred mode is the whole picture and the second is the size of one tile. With
            // both tiles present the tile size must win over the preferred mode.
            clientms_build_tiled(dev, d,
                                 {clientms_cvt(dev, 3840, 2160, true), clientms_cvt(dev, 1920, 2160),
                                  clientms_cvt(dev, 1920, 1080)});
        },
        [&](drm_dev*, clientms_display& d, drm_kms_client* client) {
            ASSERT_EQ(drm_client_modeset_probe(client, 0, 0), 0);
            // CRTCs follow connector order while offsets follow tile position: DP-1 is in column
            // 1, so its x is the 1920 width of the tile to its left, and DP-2 in column 0 starts
            // at 0.
            EXPECT_EQ(clientms_modesets(client),
                      (std::vector<std::string>{"crtc-0: 1920x2160 @1920,0 DP-1", "crtc-1: 1920x2160 @0,0 DP-2",
                                                "crtc-2: off"}))
                << board();
            EXPECT_TRUE(board_has("Not using firmware configuration\n")) << board();

            // One tile unplugged: the other shows the whole picture untiled.
            d.monitors[1]->status = connector_status_disconnected;
            // DP-1 keeps its tile fields, but only one of the 2x1 tiles is now connected. The
            // probe then ignores the tile size and uses the preferred 3840x2160 at 0,0.
            ASSERT_EQ(drm_client_modeset_probe(client, 0, 0), 0);
            EXPECT_EQ(clientms_modesets(client),
                      (std::vector<std::string>{"crtc-0: 3840x2160 @0,0 DP-1", "crtc-1: off", "crtc-2: off"}));
            EXPECT_TRUE(board_has("Falling back to non tiled mode on Connector " +
                                  std::to_string(d.monitors[0]->base.base.id) + "\n"))
                << board();
        });
}

TEST_F(ClientModeset, TwoByTwoTilesAreOffsetWithinTheirRowAndColumn)
{
    run_display(
        [](drm_dev* dev, clientms_display& d) {
            // One CRTC for each of the four tiles, hence the mask 0xf below.
            d.add_crtcs(dev, 4);
            // Listed bottom-right first, so a row's left tile is chosen after it.
            const u8 at[4][2] = {{1, 1}, {0, 1}, {1, 0}, {0, 0}};
            for (const auto& a : at) {
                clientms_connector* k = d.add_connector(dev, DRM_MODE_CONNECTOR_DisplayPort, 0xf);
                // Each pair is column, then row. {0, 1} is the left tile of the lower row, so DP-2
                // is expected at 0,1080.
                clientms_tile(dev, k, 2, 2, a[0], a[1], 1920, 1080);
                k->status = connector_status_connected;
                k->modes = {clientms_cvt(dev, 3840, 2160, true), clientms_cvt(dev, 1920, 1080)};
            }
        },
        [&](drm_dev*, clientms_display&, drm_kms_client* client) {
            ASSERT_EQ(drm_client_modeset_probe(client, 0, 0), 0);
            // The x offset adds up only tiles of the same row, and y only those of the same
            // column. Adding every tile in a lower column would put DP-1 at 1920 + 1920 = 3840
            // instead of 1920.
            EXPECT_EQ(clientms_modesets(client),
                      (std::vector<std::string>{"crtc-0: 1920x1080 @1920,1080 DP-1", "crtc-1: 1920x1080 @0,1080 DP-2",
                                                "crtc-2: 1920x1080 @1920,0 DP-3", "crtc-3: 1920x1080 @0,0 DP-4"}))
                << board();
        });
}

TEST_F(ClientModeset, TiledMonitorKeepsTheConfigurationFoundOnTheHardware)
{
    // The routing read back at load: each tile's encoder and CRTC (-1: none).
    struct {
        const char* what;
        int left_crtc;
        int right_crtc;
        // Only the first row keeps the routing, recognisable by the idle crtc-1. The other two
        // expect what the ordinary search gives, CRTCs 0 and 1 in connector order.
        std::vector<std::string> want;
        // The first row's text stops before the CRTC's id, which is assigned at run time.
        const char* message;
    } cases[] = {
        {"each tile on its own CRTC", 0, 2,
         {"crtc-0: 1920x2160 @0,0 DP-2", "crtc-1: off", "crtc-2: 1920x2160 @1920,0 DP-1"},
         "connector DP-1 on [CRTC:"},
        {"both tiles on one CRTC", 1, 1,
         {"crtc-0: 1920x2160 @1920,0 DP-1", "crtc-1: 1920x2160 @0,0 DP-2", "crtc-2: off"},
         "fallback: cloned configuration\n"},
        {"a tile without a route", -1, 2,
         {"crtc-0: 1920x2160 @1920,0 DP-1", "crtc-1: 1920x2160 @0,0 DP-2", "crtc-2: off"},
         "fallback: Not all outputs enabled\n"},
    };
    run_display(
        [](drm_dev* dev, clientms_display& d) {
            clientms_build_tiled(dev, d, {clientms_cvt(dev, 1920, 2160, true), clientms_cvt(dev, 3840, 2160)});
        },
        [&](drm_dev*, clientms_display& d, drm_kms_client* client) {
            for (const auto& c : cases) {
                machine().debug_board().clear();
                // Ordered like monitors, where the right tile comes first, while the table names
                // the left one first.
                const int routes[2] = {c.right_crtc, c.left_crtc};
                for (int i = 0; i < 2; i++) {
                    drm_kms_connector_state* state = d.monitors[i]->base.state;
                    // Each connector was added with an encoder of its own, so index i fits both
                    // lists. Both fields are written in every row, with null for no route, so
                    // nothing carries over from the row before.
                    state->routed_encoder = routes[i] >= 0 ? d.encoder_of(i) : nullptr;
                    state->crtc = routes[i] >= 0 ? &d.crtcs[routes[i]] : nullptr;
                }
                ASSERT_EQ(drm_client_modeset_probe(client, 0, 0), 0) << c.what;
                EXPECT_EQ(clientms_modesets(client), c.want) << c.what << "\n" << board();
                EXPECT_TRUE(board_has(c.message)) << c.what << "\n" << board();
                // The routing is kept only if the tiles have separate CRTCs: 0 and 2 pass, 1 and 1
                // share, and -1 has no route. The right tile needs no test for -1 because it has a
                // route in every row.
                bool kept = c.left_crtc >= 0 && c.left_crtc != c.right_crtc;
                EXPECT_EQ(board_has("Not using firmware configuration\n"), !kept) << c.what;
            }
        });
}

TEST_F(ClientModeset, CrtcSearchTable)
{
    // Four connectors and three CRTCs. Each connector lists DMT 1024x768;
    // its score is 1, +1 connected, +1 command-line mode, +1 preferred
    // mode. A better total replaces the best only when strictly higher, so
    // ties keep the choice where earlier connectors stand back.
    enum : u8 { off = 0, on = 1, unknown = 2 };
    struct {
        const char* what;
        // Values of the enum above, used as indexes into status_of.
        u8 status[4];
        bool preferred[4];
        bool cmdline[4];
        // Bit n lets the connector's encoder drive CRTC n. In the row about CRTC 2, three
        // connectors reach nothing else; the preferred one scores 3 and the last connector adds 2
        // on CRTC 0, a total of 5 against 4 for either rival, and CRTC 1 stays idle.
        u32 reach[4];
        std::vector<int> want;
    } cases[] = {
        {"equal scores: the first connector stands back", {on, on, on, on}, {}, {},
         {0x7, 0x7, 0x7, 0x7}, {-1, 0, 1, 2}},
        {"a preferred mode outranks list order", {on, on, on, on}, {true, false, false, false}, {},
         {0x7, 0x7, 0x7, 0x7}, {0, -1, 1, 2}},
        {"a command-line mode outranks list order", {on, on, on, on}, {}, {true, false, false, false},
         {0x7, 0x7, 0x7, 0x7}, {0, -1, 1, 2}},
        {"the last connector reaches only CRTC 0", {on, on, on, on}, {}, {}, {0x7, 0x7, 0x7, 0x1},
         {-1, 1, 2, 0}},
        {"two connectors compete for CRTC 2", {on, on, on, on}, {false, false, true, false}, {},
         {0x4, 0x4, 0x4, 0x3}, {-1, -1, 2, 0}},
        {"a disconnected connector takes nothing", {on, on, off, on}, {}, {}, {0x7, 0x7, 0x7, 0x7},
         {0, 1, -1, 2}},
        {"nothing connected: unknown status serves", {off, unknown, off, unknown}, {}, {},
         {0x7, 0x7, 0x7, 0x7}, {-1, 0, -1, 1}},
        {"a connector reaching no CRTC", {on, on, on, on}, {true, true, true, true}, {},
         {0x0, 0x7, 0x7, 0x7}, {-1, 0, 1, 2}},
    };
    run_display(
        [](drm_dev* dev, clientms_display& d) {
            d.add_crtcs(dev, 3);
            for (int type : {DRM_MODE_CONNECTOR_eDP, DRM_MODE_CONNECTOR_DisplayPort, DRM_MODE_CONNECTOR_HDMIA,
                             DRM_MODE_CONNECTOR_VGA})
                d.add_connector(dev, type, clientms_all_crtcs);
        },
        [&](drm_dev* dev, clientms_display& d, drm_kms_client* client) {
            // The order must match off, on, unknown in the enum above.
            const drm_connector_status status_of[] = {connector_status_disconnected, connector_status_connected,
                                                      connector_status_unknown};
            for (const auto& c : cases) {
                for (int i = 0; i < 4; i++) {
                    clientms_connector* k = d.monitors[i];
                    k->status = status_of[c.status[i]];
                    // All connectors list the same mode, so rows differ only in score, status and
                    // reach.
                    k->modes = {clientms_dmt(dev, 1024, 768, c.preferred[i])};
                    k->base.cmdline_mode = {};
                    // The size equals the listed mode, so a command-line mode raises the score
                    // without changing what is shown.
                    k->base.cmdline_mode.specified = c.cmdline[i];
                    k->base.cmdline_mode.width = 1024;
                    k->base.cmdline_mode.height = 768;
                    // Replaces the mask given when the connector was built. It is written in every
                    // row, so a narrowed reach does not last into the next one.
                    d.encoder_of(i)->possible_crtcs = c.reach[i];
                }
                ASSERT_EQ(drm_client_modeset_probe(client, 0, 0), 0) << c.what;
                EXPECT_EQ(clientms_assignment(client, d), c.want) << c.what;
            }
        });
}

TEST_F(ClientModeset, CommitIsRefusedWhileAMasterOwnsTheDevice)
{
    run_display(
        [](drm_dev* dev, clientms_display& d) {
            d.add_crtcs(dev, 1);
            clientms_connector* edp = d.add_connector(dev, DRM_MODE_CONNECTOR_eDP, 0x1);
            edp->status = connector_status_connected;
            edp->modes = {clientms_cvt(dev, 1920, 1080, true)};
        },
        [&](drm_dev* dev, clientms_display&, drm_kms_client* client) {
            // Probing comes before the master is set, so there is a complete configuration to
            // commit and -EBUSY can only be about the ownership.
            ASSERT_EQ(drm_client_modeset_probe(client, 0, 0), 0);
            drm_master_state* master = drm_master_create(dev);
            ASSERT_NE(master, nullptr);
            dev->master = master;
            EXPECT_EQ(drm_client_modesets_commit(client), -EBUSY);
            EXPECT_EQ(drm_client_modesets_power(client, DRM_MODE_DPMS_OFF), -EBUSY);
            // The device must stop pointing at the master before the reference that keeps it alive
            // is dropped.
            dev->master = nullptr;
            drm_master_unref_clear(&master);
            // Neither refused call got as far as a driver hook that records in the trace. Nothing
            // here clears it first, so it must also be empty on entry.
            EXPECT_TRUE(kmsfb_trace.empty());
        });
}

TEST_F(ClientModeset, LegacyDriverCommitsThroughSetConfigWithTheCursorCleared)
{
    // Has to come before run_display, which brings up the device.
    use_legacy_driver();
    // Static because the CRTCs keep a pointer to the table, and because the build lambda captures
    // nothing and could not name an ordinary local.
    static const drm_kms_crtc_funcs legacy_crtc_funcs = [] {
        drm_kms_crtc_funcs f = clientms_crtc_funcs;
        // Records the handle and size, so that turning the cursor off shows up as handle 0 and
        // 0x0.
        f.cursor_set2 = [](drm_kms_crtc* crtc, drm_file_priv*, u32 handle, u32 w, u32 h, s32, s32) {
            kmsfb_trace.push_back("cursor " + std::string(crtc->name) + " " + std::to_string(handle) + " " +
                             std::to_string(w) + "x" + std::to_string(h));
            return 0;
        };
        return f;
    }();
    run_display(
        [](drm_dev* dev, clientms_display& d) {
            d.add_crtcs(dev, 2);
            // Done after add_crtcs, which sets up the CRTCs with the display's own table.
            for (drm_kms_crtc& crtc : d.crtcs)
                crtc.funcs = &legacy_crtc_funcs;
            clientms_connector* edp = d.add_connector(dev, DRM_MODE_CONNECTOR_eDP, 0x3);
            edp->status = connector_status_connected;
            edp->modes = {clientms_cvt(dev, 1920, 1080, true)};
        },
        [&](drm_dev*, clientms_display& d, drm_kms_client* client) {
            ASSERT_EQ(drm_client_modeset_probe(client, 0, 0), 0);
            drm_kms_client_buffer* buffer = drm_client_fb_create(client, 1920, 1080, DRM_FORMAT_XRGB8888);
            ASSERT_FALSE(IS_ERR(buffer));
            // The probe picks mode and connectors; the framebuffer is the caller's to supply.
            // Entry 0 belongs to crtc-0, which drives the panel.
            client->modesets[0].fb = buffer->fb;
            // Leaves only the calls of the commit itself for the exact comparison below.
            kmsfb_trace.clear();
            ASSERT_EQ(drm_client_modesets_commit(client), 0);
            // On each CRTC the cursor goes off before the configuration is set. The unused crtc-1
            // is committed as well, so anything left on it is turned off.
            EXPECT_EQ(kmsfb_trace, (std::vector<std::string>{"cursor crtc-0 0 0x0", "set_config crtc-0 fb",
                                                             "cursor crtc-1 0 0x0", "set_config crtc-1 off"}));
            // A legacy driver tracks the current framebuffer in the plane itself, not in a plane
            // state as the atomic one does.
            EXPECT_EQ(d.crtcs[0].primary->fb, buffer->fb);
            // The plane lets go of it before the buffer goes.
            drm_client_modesets_clear(client);
            // Clearing only empties the client's mode sets; it takes this commit to get the
            // framebuffer off the plane.
            ASSERT_EQ(drm_client_modesets_commit(client), 0);
            drm_client_fb_destroy(buffer);
            // The one buffer made here is really freed, which would not happen while the plane
            // still held a reference to its framebuffer.
            EXPECT_EQ(clients_gem_freed, 1);
        });
}
