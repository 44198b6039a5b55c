// Fill modes: the laptop's monitors by their EDIDs and a VGA output without
// one, the fallback modes by status, validation against the connector,
// encoders, CRTCs, size and flags with the lock back-off, the command-line
// mode, forced connectors and detection with the epoch counter.
#include "probe_support.h"

#include <drm/drm_property.h>

#include <algorithm>

using namespace vmod;

namespace {

drm_kms_mode fill_mode(int clock, u16 w, u16 h, u16 htotal, u16 vtotal, u32 flags = 0, u8 type = 0)
{
    drm_kms_mode m = drm_mode_table_entry(clock, w, w + 16, w + 32, htotal, h, h + 3, h + 6, vtotal, flags);
    m.type = type ? type : DRM_MODE_TYPE_DRIVER;
    return m;
}

const drm_kms_crtc_helper_ops fill_crtc_refuses_wide = {
    .mode_valid = [](drm_kms_crtc*, const drm_kms_mode* mode) {
        return mode->hdisplay > 1600 ? MODE_CLOCK_HIGH : MODE_OK;
    },
};
const drm_kms_encoder_helper_ops fill_encoder_refuses_all = {
    .mode_valid = [](drm_kms_encoder*, const drm_kms_mode*) { return MODE_BAD; },
};

}  // namespace

// The acceptance set-up: the eDP panel and the DP monitor give their EDID
// modes, preferred first; the VGA output without EDID gets the standard
// modes up to 1024x768 at 61 Hz at most.
TEST_F(ProbeTest, LaptopMonitorsByEdidAndVgaFallback)
{
    run_probe([&](drm_dev* dev) {
        probe_conn* panel = add_conn(dev, DRM_MODE_CONNECTOR_eDP);
        panel->edid = probe_monitor(sim_gpu(), "A")->edid;
        probe_conn* dp = add_conn(dev, DRM_MODE_CONNECTOR_DisplayPort, DRM_CONNECTOR_POLL_HPD);
        dp->edid = probe_monitor(sim_gpu(), "B")->edid;
        probe_conn* vga = add_conn(dev, DRM_MODE_CONNECTOR_VGA,
                                   DRM_CONNECTOR_POLL_CONNECT | DRM_CONNECTOR_POLL_DISCONNECT);

        EXPECT_GT(fill(panel), 0);
        ASSERT_FALSE(mode_names(panel).empty());
        EXPECT_EQ(mode_names(panel).front(), "1920x1080@60 P");
        EXPECT_NE(panel->base.edid_blob_ptr, nullptr);

        EXPECT_GT(fill(dp), 0);
        ASSERT_FALSE(mode_names(dp).empty());
        EXPECT_EQ(mode_names(dp).front(), "2560x1440@60 P");

        int count = fill(vga);
        std::vector<std::string> names = mode_names(vga);
        EXPECT_EQ(count, static_cast<int>(names.size()));
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.front(), "1024x768@60") << "the largest first, nothing preferred";
        for (const char* expected : {"800x600@60", "640x480@60"})
            EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
        for (list_head* p = vga->base.modes.next; p != &vga->base.modes; p = p->next) {
            auto* m = container_of(p, &drm_kms_mode::head);
            EXPECT_LE(m->hdisplay, 1024);
            EXPECT_LE(m->vdisplay, 768);
            EXPECT_LE(drm_mode_refresh_hz(m), 61) << m->name;
            EXPECT_EQ(m->crtc_htotal, m->htotal) << "CRTC timings computed";
        }
        EXPECT_EQ(vga->base.edid_blob_ptr, nullptr);
    });
}

// What detection says decides the fallback: connected and unknown
// connectors without modes get the standard ones; a disconnected one ends
// empty and loses its EDID.
TEST_F(ProbeTest, FallbackModesByStatus)
{
    const struct {
        int status;
        bool fallback;
    } cases[] = {
        {connector_status_connected, true},
        {connector_status_unknown, true},
        {connector_status_disconnected, false},
    };
    run_probe([&](drm_dev* dev) {
        for (const auto& t : cases) {
            probe_conn* c = add_conn(dev, DRM_MODE_CONNECTOR_VGA);
            // Connected once with a monitor's EDID, so that the property is set.
            c->edid = probe_monitor(sim_gpu(), "C")->edid;
            ASSERT_GT(fill(c), 0);
            ASSERT_NE(c->base.edid_blob_ptr, nullptr);

            c->edid.clear();
            c->status = t.status;
            int count = fill(c);
            EXPECT_EQ(c->base.status, t.status);
            if (t.fallback) {
                EXPECT_GT(count, 0) << t.status;
                EXPECT_EQ(mode_names(c).front(), "1024x768@60") << "the monitor's modes went stale";
            } else {
                EXPECT_EQ(count, 0);
                EXPECT_TRUE(mode_names(c).empty());
                EXPECT_EQ(c->base.edid_blob_ptr, nullptr) << "the EDID goes with the monitor";
            }
        }
    });
}

// Each check prunes what it refuses: the driver's and the size check,
// the flags the connector does not allow, the connector's own check, and
// the encoder and CRTC pairs (a mode passes when one pair takes it).
TEST_F(ProbeTest, ValidationPrunesWhatNoPathTakes)
{
    kms_objects objs;  // outlives the device
    run_probe([&](drm_dev* dev) {
        drm_kms_crtc* crtc0 = objs.crtc(dev, objs.plane(dev, DRM_PLANE_TYPE_PRIMARY, 1));
        drm_kms_crtc* crtc1 = objs.crtc(dev, objs.plane(dev, DRM_PLANE_TYPE_PRIMARY, 2));
        crtc0->helper_private = &fill_crtc_refuses_wide;
        crtc1->helper_private = &fill_crtc_refuses_wide;
        drm_kms_encoder* refusing = objs.encoder(dev, 0x3, 0);
        refusing->helper_private = &fill_encoder_refuses_all;
        drm_kms_encoder* plain = objs.encoder(dev, 0x2, 0);
        list_init(&refusing->bridge_chain);
        list_init(&plain->bridge_chain);

        probe_conn* c = add_conn(dev, DRM_MODE_CONNECTOR_DisplayPort);
        c->base.possible_encoders = drm_encoder_mask(refusing) | drm_encoder_mask(plain);
        c->modes = {
            fill_mode(148500, 1920, 1080, 2200, 1125),                          // wide: both CRTCs refuse
            fill_mode(108000, 1280, 1024, 1688, 1066),                          // fine
            fill_mode(74250, 1280, 720, 1650, 750),                             // connector refuses
            fill_mode(74250, 1280, 540, 1650, 562, DRM_MODE_FLAG_INTERLACE),    // no interlace
            fill_mode(25175, 320, 240, 800, 525, DRM_MODE_FLAG_DBLSCAN),        // no doublescan
            fill_mode(148500, 1024, 768, 2200, 1125, DRM_MODE_FLAG_3D_FRAME_PACKING),  // no stereo
            fill_mode(162000, 1600, 1200, 2160, 1250),                          // above the size limit
            fill_mode(0, 800, 600, 1056, 628),                                  // no clock
        };
        c->mode_valid = [](const drm_kms_mode* m) { return m->vdisplay == 720 ? MODE_PANEL : MODE_OK; };

        EXPECT_EQ(fill(c, 1600, 1100), 8) << "the count is what the hooks found";
        EXPECT_EQ(mode_names(c), (std::vector<std::string>{"1280x1024@60"}));

        // Allowed flags pass; the CRTC of the plain encoder limits the width.
        c->base.interlace_allowed = true;
        c->base.doublescan_allowed = true;
        c->base.stereo_allowed = true;
        fill(c, 1600, 1100);
        EXPECT_EQ(mode_names(c), (std::vector<std::string>{"1280x1024@60", "1024x768@60", "1280x540@160i",
                                                           "320x240@30"}));

        // No encoder reaches a CRTC that takes it: the last refusal counts.
        c->base.possible_encoders = drm_encoder_mask(refusing);
        fill(c, 1600, 1100);
        EXPECT_TRUE(mode_names(c).empty());
    });
}

// The context form of the connector's check: lock contention backs off and
// restarts the probe; any other error marks the mode bad with a warning.
TEST_F(ProbeTest, ContextCheckBacksOffOrMarksError)
{
    run_probe([&](drm_dev* dev) {
        probe_conn* c = add_conn(dev, DRM_MODE_CONNECTOR_DisplayPort, 0, true);
        c->modes = {fill_mode(108000, 1280, 1024, 1688, 1066), fill_mode(65000, 1024, 768, 1344, 806)};

        c->mode_valid_ctx_results = {-EDEADLK};
        EXPECT_EQ(fill(c), 2);
        EXPECT_EQ(c->detect_calls, 2) << "the retry runs from the connection lock";
        EXPECT_EQ(mode_names(c), (std::vector<std::string>{"1280x1024@60", "1024x768@60"}));

        c->mode_valid_ctx_results = {-EINVAL};
        fill(c);
        EXPECT_EQ(mode_names(c), (std::vector<std::string>{"1024x768@60"}));
        EXPECT_TRUE(board_has("drm_WARN_ON_ONCE(ret != -35)"));
    });
}

// A command-line mode that matches a probed one marks it user-defined;
// otherwise it is built and added.
TEST_F(ProbeTest, CommandLineModeMarksOrAdds)
{
    run_probe([&](drm_dev* dev) {
        probe_conn* c = add_conn(dev, DRM_MODE_CONNECTOR_DisplayPort);
        c->modes = {fill_mode(108000, 1280, 1024, 1688, 1066)};
        ASSERT_TRUE(drm_cmdline_mode_parse("1280x1024@60", &c->base, &c->base.cmdline_mode));
        EXPECT_EQ(fill(c), 1);
        ASSERT_EQ(mode_names(c).size(), 1u);
        auto* m = container_of(c->base.modes.next, &drm_kms_mode::head);
        EXPECT_TRUE(m->type & DRM_MODE_TYPE_USERDEF);

        ASSERT_TRUE(drm_cmdline_mode_parse("1280x1024@75", &c->base, &c->base.cmdline_mode));
        EXPECT_EQ(fill(c), 2) << "another refresh is a mode of its own";
        ASSERT_TRUE(drm_cmdline_mode_parse("1440x900", &c->base, &c->base.cmdline_mode));
        EXPECT_EQ(fill(c), 2);
        std::vector<std::string> names = mode_names(c);
        EXPECT_NE(std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("1440x900@", 0) == 0; }),
                  names.end());
    });
}

// A forced connector is not detected: on and digital read as connected,
// off as disconnected, and the force hook runs.
TEST_F(ProbeTest, ForcedConnectorSkipsDetection)
{
    const struct {
        int force;
        int status;
    } cases[] = {
        {DRM_FORCE_ON, connector_status_connected},
        {DRM_FORCE_ON_DIGITAL, connector_status_connected},
        {DRM_FORCE_OFF, connector_status_disconnected},
    };
    run_probe([&](drm_dev* dev) {
        for (const auto& t : cases) {
            probe_conn* c = add_conn(dev, DRM_MODE_CONNECTOR_HDMIA);
            c->status = connector_status_unknown;
            c->base.force = t.force;
            fill(c);
            EXPECT_EQ(c->base.status, t.status) << t.force;
            EXPECT_EQ(c->detect_calls, 0);
            EXPECT_EQ(c->force_calls, 1);
        }
    });
}

// The epoch counter moves when detection differs from the stored status;
// a failing hook reads as unknown with a warning without a context, and is
// handed back with one.
TEST_F(ProbeTest, DetectionMovesEpochOnChange)
{
    run_probe([&](drm_dev* dev) {
        probe_conn* c = add_conn(dev, DRM_MODE_CONNECTOR_DisplayPort);
        drm_kms_connector* k = &c->base;
        k->status = connector_status_disconnected;
        u64 epoch = k->epoch_counter;

        EXPECT_EQ(drm_connector_detect_status(k, nullptr, false), connector_status_connected);
        EXPECT_EQ(k->epoch_counter, epoch + 1);
        EXPECT_EQ(k->status, connector_status_disconnected) << "the caller stores it";
        k->status = connector_status_connected;
        EXPECT_EQ(drm_connector_detect_status(k, nullptr, true), connector_status_connected);
        EXPECT_EQ(k->epoch_counter, epoch + 1);

        c->status = -EIO;
        EXPECT_EQ(drm_connector_detect_status(k, nullptr, false), connector_status_unknown);
        EXPECT_EQ(k->epoch_counter, epoch + 2);
        EXPECT_TRUE(board_has("drivers/gpu/drm/drm_probe_helper"));

        drm_kms_acquire_ctx ctx;
        drm_modeset_acquire_ctx_init(&ctx, 0);
        EXPECT_EQ(drm_connector_detect_status(k, &ctx, false), -EIO);
        EXPECT_TRUE(drm_modeset_is_locked(&dev->mode_config.connection_mutex)) << "held by the context";
        drm_modeset_unlock_ctx_locks(&ctx);
        drm_modeset_acquire_ctx_fini(&ctx);
    });
}
