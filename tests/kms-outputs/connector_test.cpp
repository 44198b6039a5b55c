// Connectors: names and numbers, properties, registration, the iterator
// against removal, tile groups and the get-connector request.
#include "outputs_support.h"

#include "gpu/edid.h"
#include "support/user_memory.h"

#include <drm/drm_displayid.h>
#include <drm/drm_edid.h>
#include <drm/drm_file.h>

#include <algorithm>
#include <cstring>

using namespace vmod;

namespace {

// Exercises the connector side of the display core from creation to teardown: names and indexes,
// attached properties, walking the list while a connector goes away, publishing, tile groups, the
// get-connector request and legacy property sets. Tests build connectors inside the body given to
// run_kms, then compare the records with the messages on the board and with outputs_trace, where
// hooks leave entries such as "destroy DP-1". Entries pile up in call order, so a test clears the
// trace before a step it wants to see alone. The iterator test also checks the trace after run_kms
// returns, because device teardown adds entries too.
std::vector<std::string> connector_names(const std::vector<drm_kms_connector*>& connectors)
{
    std::vector<std::string> names;
    for (drm_kms_connector* c : connectors)
        names.push_back(c->name);
    return names;
}

}  // namespace

TEST_F(KmsOutputsTest, ConnectorsAreNamedByTypeWithNumbersCountedPerType)
{
    run_kms([&](drm_dev* dev) {
        // Creation order matters here: the names, the indexes and the order of the later walk are
        // all checked against it.
        std::vector<drm_kms_connector*> made;
        for (int type : {DRM_MODE_CONNECTOR_DisplayPort, DRM_MODE_CONNECTOR_DisplayPort, DRM_MODE_CONNECTOR_HDMIA,
                         DRM_MODE_CONNECTOR_eDP, DRM_MODE_CONNECTOR_VIRTUAL, DRM_MODE_CONNECTOR_WRITEBACK})
            made.push_back(outputs_connector(dev, type));
        // The number restarts for each type, so the second DisplayPort is DP-2 while the HDMI
        // connector made after it is still HDMI-A-1.
        EXPECT_EQ(connector_names(made),
                  (std::vector<std::string>{"DP-1", "DP-2", "HDMI-A-1", "eDP-1", "Virtual-1", "Writeback-1"}));
        for (u32 i = 0; i < made.size(); i++) {
            // Unlike the number in the name, the index is counted over the whole device: eDP-1 is
            // the fourth connector made and has index 3.
            EXPECT_EQ(made[i]->index, i);
            EXPECT_EQ(made[i]->status, connector_status_unknown);
            EXPECT_EQ(made[i]->display_info.panel_orientation, DRM_MODE_PANEL_ORIENTATION_UNKNOWN);
        }
        EXPECT_EQ(dev->mode_config.num_connector, 6);

        // A number and an index given back are taken again first.
        drm_mode_object_unref(&made[0]->base);
        // Dropping the creation reference destroys the connector at once, since nothing else holds
        // it.
        EXPECT_EQ(outputs_trace, (std::vector<std::string>{"destroy DP-1"}));
        drm_kms_connector* again = outputs_connector(dev, DRM_MODE_CONNECTOR_DisplayPort);
        EXPECT_STREQ(again->name, "DP-1");
        EXPECT_EQ(again->index, 0u);
        // Reusing index 0 does not give back the old place in the list: the new DP-1 is linked at
        // the tail, so list order and index order now differ.
        EXPECT_EQ(outputs_walk(dev),
                  (std::vector<std::string>{"DP-2", "HDMI-A-1", "eDP-1", "Virtual-1", "Writeback-1", "DP-1"}));
    });
}

TEST_F(KmsOutputsTest, TypeStatusAndForceNames)
{
    // A sample of the type table with its two ends: 0 has a name of its own, 20 is the last type
    // with a name, and 21 lies just past it and must give null rather than read beyond the table.
    const struct {
        u32 type;
        const char* name;
    } types[] = {{0, "Unknown"}, {9, "DIN"}, {11, "HDMI-A"}, {12, "HDMI-B"}, {14, "eDP"}, {20, "USB"}, {21, nullptr}};
    for (const auto& t : types) {
        const char* name = drm_connector_type_name(t.type);
        // Both sides turn null into the same text, so a missing name matches only where a missing
        // name is expected, and a failure prints something readable.
        EXPECT_STREQ(name ? name : "(none)", t.name ? t.name : "(none)") << t.type;
    }

    // Indexed by status value: 1 is connected and 2 is disconnected. The values 0 and 4 are no
    // members of the enum and must still give a printable text.
    const char* const statuses[] = {"unknown", "connected", "disconnected", "unknown", "unknown"};
    for (int s = 0; s < 5; s++)
        EXPECT_STREQ(drm_connector_status_text(static_cast<drm_connector_status>(s)), statuses[s]) << s;
    // Indexed by force value 0 to 3; the fifth entry is the answer for 4, one past the last value.
    // The check after the loop covers the other side with -1.
    const char* const forces[] = {"unspecified", "off", "on", "digital", "unknown"};
    for (int f = 0; f < 5; f++)
        EXPECT_STREQ(drm_connector_force_text(f), forces[f]) << f;
    EXPECT_STREQ(drm_connector_force_text(-1), "unknown");
}

TEST_F(KmsOutputsTest, ConnectorPropertiesAreAttachedInOrder)
{
    run_kms([&](drm_dev* dev) {
        // The order is part of what is checked, as the get-connector request returns properties by
        // position and a client reads EDID from slot 0.
        const std::vector<std::string> with_edid = {"EDID", "DPMS", "link-status", "non-desktop", "TILE", "CRTC_ID"};
        const std::vector<std::string> without_edid = {"DPMS", "link-status", "non-desktop", "TILE", "CRTC_ID"};
        EXPECT_EQ(outputs_property_names(&outputs_connector(dev, DRM_MODE_CONNECTOR_DisplayPort)->base), with_edid);
        // Virtual and writeback connectors get no EDID property, and the remaining ones keep their
        // order.
        EXPECT_EQ(outputs_property_names(&outputs_connector(dev, DRM_MODE_CONNECTOR_VIRTUAL)->base), without_edid);
        EXPECT_EQ(outputs_property_names(&outputs_connector(dev, DRM_MODE_CONNECTOR_WRITEBACK)->base), without_edid);

        // Without the atomic feature there is no CRTC_ID.
        dev->driver_features &= ~DRIVER_ATOMIC;
        // Properties are attached during setup, so clearing the feature changes just the
        // connectors made from here on; the three above were checked while it was still set.
        EXPECT_EQ(outputs_property_names(&outputs_connector(dev, DRM_MODE_CONNECTOR_HDMIA)->base),
                  (std::vector<std::string>{"EDID", "DPMS", "link-status", "non-desktop", "TILE"}));
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

TEST_F(KmsOutputsTest, TheThirtyThirdConnectorHasNoIndex)
{
    run_kms(
        [&](drm_dev* dev) {
            // Fills indexes 0 to 31. The ASSERT stops the body at the first failure, as the limit
            // check below means nothing with fewer connectors.
            for (int i = 0; i < 32; i++)
                ASSERT_NE(outputs_connector(dev, DRM_MODE_CONNECTOR_VGA), nullptr) << i;
            // The helper returns null on failure and passes the error code out through this
            // pointer.
            int err = 0;
            EXPECT_EQ(outputs_connector(dev, DRM_MODE_CONNECTOR_VGA, &err), nullptr);
            EXPECT_EQ(err, -ENOSPC);
            // The -28 in the text is -ENOSPC. The message is a debug one, which is why this test
            // passes DRM_DBG_CAT_KMS to run_kms.
            EXPECT_TRUE(board_has("Failed to allocate VGA connector index: -28")) << board();
            // The refused connector must leave no trace: neither the count nor the list may
            // include it.
            EXPECT_EQ(dev->mode_config.num_connector, 32);
            EXPECT_EQ(outputs_walk(dev).size(), 32u);
        },
        DRM_DBG_CAT_KMS);
}

// A connector removed while iterators stand on it and next to it lives
// until the last of them moves on, then goes in the free work.
TEST_F(KmsOutputsTest, TheIteratorSurvivesAConnectorRemovedDuringTheWalk)
{
    run_kms([&](drm_dev* dev) {
        outputs_connector(dev, DRM_MODE_CONNECTOR_DisplayPort);
        // The middle one of three is removed, so that both a predecessor and a successor exist for
        // the iterators to stand on or move to.
        drm_kms_connector* dp2 = outputs_connector(dev, DRM_MODE_CONNECTOR_DisplayPort);
        outputs_connector(dev, DRM_MODE_CONNECTOR_DisplayPort);

        // This iterator will stand on DP-2 itself and hold a reference to it; the one started
        // below stops on DP-1, whose list successor is DP-2.
        drm_connector_iter on_removed;
        drm_connector_iter_start(dev, &on_removed);
        EXPECT_STREQ(drm_connector_iter_advance(&on_removed)->name, "DP-1");
        EXPECT_EQ(drm_connector_iter_advance(&on_removed), dp2);
        drm_connector_iter before_removed;
        drm_connector_iter_start(dev, &before_removed);
        EXPECT_STREQ(drm_connector_iter_advance(&before_removed)->name, "DP-1");

        // The device lets go: only the iterator's reference is left.
        drm_mode_object_unref(&dp2->base);
        // An empty trace shows that destroy has not run, so reading the name through dp2 on the
        // next line is still valid.
        EXPECT_TRUE(outputs_trace.empty());
        EXPECT_STREQ(dp2->name, "DP-2");

        // Moving on takes DP-3 first and gives up DP-2 afterwards. DP-2 must stay linked until
        // then, or the iterator would have no way to find its successor.
        EXPECT_STREQ(drm_connector_iter_advance(&on_removed)->name, "DP-3");
        // Freed or only waiting for the free work: a new walk skips it.
        EXPECT_EQ(outputs_walk(dev), (std::vector<std::string>{"DP-1", "DP-3"}));
        // The final release only queues the destroy, so the work has to be flushed before the
        // trace can be relied on. From here on dp2 is dangling and is not used again.
        flush_work(&dev->mode_config.connector_free_work);
        EXPECT_EQ(outputs_trace, (std::vector<std::string>{"destroy DP-2"}));

        // This iterator was started while DP-2 was still listed. It must follow the list as it is
        // now and step from DP-1 straight to DP-3.
        EXPECT_STREQ(drm_connector_iter_advance(&before_removed)->name, "DP-3");
        // Running off the end returns null and drops the reference to DP-3; finish is still called
        // afterwards to close the walk.
        EXPECT_EQ(drm_connector_iter_advance(&before_removed), nullptr);
        drm_connector_iter_finish(&before_removed);
        // This iterator was stopped halfway and still holds DP-3, so finish has to drop that
        // reference itself.
        drm_connector_iter_finish(&on_removed);
        EXPECT_EQ(outputs_trace.size(), 1u) << "iterators hold no connector after finishing";

        // The number 2 is free again only because the old DP-2 has really been destroyed by the
        // flushed work.
        EXPECT_STREQ(outputs_connector(dev, DRM_MODE_CONNECTOR_DisplayPort)->name, "DP-2");
    });
    // The device's teardown frees the rest, in the free work's order.
    std::sort(outputs_trace.begin() + 1, outputs_trace.end());
    // DP-2 appears twice for two different connectors: the first entry is the one removed during
    // the walk, and the other is its successor in name, freed with the device. The sort leaves the
    // first entry in place, as its position is known.
    EXPECT_EQ(outputs_trace, (std::vector<std::string>{"destroy DP-2", "destroy DP-1", "destroy DP-2",
                                                       "destroy DP-3"}));
}

TEST_F(KmsOutputsTest, ConnectorsPublishOnceOnARegisteredDevice)
{
    run_kms([&](drm_dev* dev) {
        drm_kms_connector* dp = outputs_connector(dev, DRM_MODE_CONNECTOR_DisplayPort);
        const u32 id = dp->base.id;
        // Returns success without doing anything while the device is unregistered, so a driver may
        // call it early.
        EXPECT_EQ(drm_connector_publish(dp), 0);
        EXPECT_TRUE(outputs_trace.empty()) << "nothing happens before the device registers";

        // The flag is set by hand instead of registering the device, which keeps the other
        // registration steps out of the trace.
        dev->registered = true;
        EXPECT_EQ(drm_mode_object_lookup(dev, nullptr, id, DRM_MODE_OBJECT_CONNECTOR), nullptr)
            << "the id stays reserved until published";
        EXPECT_EQ(drm_connector_publish(dp), 0);
        // The second publish must be a no-op; the trace checked further down holds "late DP-1"
        // once.
        EXPECT_EQ(drm_connector_publish(dp), 0);
        EXPECT_EQ(dp->registration_state, DRM_CONNECTOR_REGISTERED);
        EXPECT_NE(dp->kdev, nullptr);
        // A successful lookup takes a reference on the connector, which has to be dropped again or
        // the connector would outlive its teardown.
        drm_kms_object* found = drm_mode_object_lookup(dev, nullptr, id, DRM_MODE_OBJECT_CONNECTOR);
        EXPECT_EQ(found, &dp->base);
        if (found)
            drm_mode_object_unref(found);

        // A failing late register leaves no node and the connector
        // initialising.
        drm_kms_connector* hdmi = outputs_connector(dev, DRM_MODE_CONNECTOR_HDMIA);
        // The late-register hook compares connector names with this string and returns
        // late_register_error on a match, so DP-1 is not affected.
        failing_late_register = "HDMI-A-1";
        late_register_error = -EIO;
        EXPECT_EQ(drm_connector_publish(hdmi), -EIO);
        EXPECT_EQ(hdmi->kdev, nullptr);
        // Staying in the initialising state is what lets the same connector be published again
        // later in this test.
        EXPECT_EQ(hdmi->registration_state, DRM_CONNECTOR_INITIALIZING);

        drm_connector_unpublish(dp);
        // As with publishing, the second call must change nothing: the trace shows a single "early
        // DP-1".
        drm_connector_unpublish(dp);
        EXPECT_EQ(dp->kdev, nullptr);
        EXPECT_EQ(dp->registration_state, DRM_CONNECTOR_UNREGISTERED);
        // The failed HDMI connector has a "late" entry but no "early" one, since a late register
        // that failed has nothing to undo.
        EXPECT_EQ(outputs_trace, (std::vector<std::string>{"late DP-1", "late HDMI-A-1", "early DP-1"}));

        // Tearing down a registered connector warns and unpublishes it.
        failing_late_register.clear();
        ASSERT_EQ(drm_connector_publish(hdmi), 0);
        outputs_trace.clear();
        drm_mode_object_unref(&hdmi->base);
        // The destroy hook notes itself first and then runs the teardown, which finds the
        // connector still registered and unpublishes it; hence "early" comes second.
        EXPECT_EQ(outputs_trace, (std::vector<std::string>{"destroy HDMI-A-1", "early HDMI-A-1"}));
        EXPECT_EQ(count_of(board(), "WARNING"), 1u) << board();
        // Taken back by hand, as it was set by hand, before the body ends and the device goes
        // down.
        dev->registered = false;
    });
}

TEST_F(KmsOutputsTest, PossibleEncodersAreRefusedOnceAnEncoderIsBound)
{
    kms_objects objs;
    run_kms([&](drm_dev* dev) {
        // The two encoders get indexes 0 and 1, and the possible-encoders mask has one bit per
        // index.
        drm_kms_encoder* e0 = objs.encoder(dev, 1, 0);
        drm_kms_encoder* e1 = objs.encoder(dev, 1, 0);
        drm_kms_connector* dp = outputs_connector(dev, DRM_MODE_CONNECTOR_DisplayPort);
        EXPECT_EQ(drm_connector_add_possible_encoder(dp, e1), 0);
        EXPECT_FALSE(drm_connector_encoder_is_possible(dp, e0));
        EXPECT_TRUE(drm_connector_encoder_is_possible(dp, e1));
        // Binding an encoder freezes the mask: the next add must fail with a warning.
        dp->encoder = e1;
        EXPECT_EQ(drm_connector_add_possible_encoder(dp, e0), -EINVAL);
        EXPECT_TRUE(board_has("WARNING")) << board();
        // Just bit 1, for e1. The refused e0 would have made it 0x3.
        EXPECT_EQ(dp->possible_encoders, 0x2u);
    });
}

TEST_F(KmsOutputsTest, LinkStatusBusFormatsAndHdrMetadata)
{
    run_kms([&](drm_dev* dev) {
        drm_kms_connector* dp = outputs_connector(dev, DRM_MODE_CONNECTOR_DisplayPort);
        drm_connector_store_link_status(dp, DRM_MODE_LINK_STATUS_BAD);  // no state: nothing to store in
        fake_connector_state_attach(dp);
        drm_connector_store_link_status(dp, DRM_MODE_LINK_STATUS_BAD);
        EXPECT_EQ(dp->state->link_health, DRM_MODE_LINK_STATUS_BAD);
        // Storing the status takes the connection lock internally; it must be released on return.
        EXPECT_FALSE(drm_modeset_is_locked(&dev->mode_config.connection_mutex));

        drm_kms_display_info* info = &dp->display_info;
        const u32 formats[] = {0x100a, 0x1018};
        // A count without an array is refused, whereas null together with a count of 0 is the way
        // to clear the list, as used below.
        EXPECT_EQ(drm_display_info_store_bus_formats(info, nullptr, 2), -EINVAL);
        ASSERT_EQ(drm_display_info_store_bus_formats(info, formats, 2), 0);
        // The caller's array is on the stack, so keeping its address would leave the connector
        // with a dangling pointer.
        ASSERT_NE(info->bus_formats, formats) << "a copy";
        EXPECT_EQ(info->num_bus_formats, 2u);
        EXPECT_EQ(info->bus_formats[1], 0x1018u);
        // A new list replaces the old one instead of adding to it: the former second format is now
        // entry 0.
        ASSERT_EQ(drm_display_info_store_bus_formats(info, formats + 1, 1), 0);
        EXPECT_EQ(info->bus_formats[0], 0x1018u);
        ASSERT_EQ(drm_display_info_store_bus_formats(info, nullptr, 0), 0);
        EXPECT_EQ(info->bus_formats, nullptr);
        EXPECT_EQ(info->num_bus_formats, 0u);
        ASSERT_EQ(drm_display_info_store_bus_formats(info, formats, 2), 0);  // freed with the connector

        drm_kms_blob* a = drm_property_blob_new(dev, 4, "abcd");
        drm_kms_blob* same = drm_property_blob_new(dev, 4, "abcd");
        drm_kms_blob* other = drm_property_blob_new(dev, 4, "abce");
        drm_kms_blob* shorter = drm_property_blob_new(dev, 3, "abc");
        // Equality goes by content. The pair a and same are separate blobs with equal bytes, other
        // differs in its last byte, and shorter is a prefix of a, so the length has to be compared
        // as well as the bytes.
        const struct {
            drm_kms_blob* old_blob;
            drm_kms_blob* new_blob;
            bool equal;
        } cases[] = {
            {nullptr, nullptr, true}, {a, nullptr, false}, {nullptr, a, false},
            {a, same, true},          {a, other, false},   {a, shorter, false},
        };
        for (const auto& c : cases) {
            // Fresh zeroed states for each case, so that the metadata blob is the one thing that
            // can differ.
            drm_kms_connector_state old_state{};
            drm_kms_connector_state new_state{};
            old_state.hdr_metadata_blob = c.old_blob;
            new_state.hdr_metadata_blob = c.new_blob;
            EXPECT_EQ(drm_connector_hdr_metadata_equal(&old_state, &new_state), c.equal)
                << (c.old_blob ? c.old_blob->length : 0) << " vs " << (c.new_blob ? c.new_blob->length : 0);
        }
        // Drops the creation references. The states above borrowed the pointers without taking
        // references, so one drop per blob is enough.
        for (drm_kms_blob* b : {a, same, other, shorter})
            drm_property_blob_unref(b);
    });
}

TEST_F(KmsOutputsTest, TwoConnectorsOfOneTiledMonitorShareItsGroup)
{
    run_kms([&](drm_dev* dev) {
        drm_kms_connector* left = outputs_connector(dev, DRM_MODE_CONNECTOR_DisplayPort);
        drm_kms_connector* right = outputs_connector(dev, DRM_MODE_CONNECTOR_DisplayPort);
        // Tile 0 goes to the left connector and tile 1 to the right. Both EDIDs carry the same
        // topology, so the second update has to find the group made by the first.
        for (int tile = 0; tile < 2; tile++) {
            std::vector<u8> bytes = sim::gpu::sample_dp_tiled_monitor_edid(tile);
            drm_edid* edid = drm_edid_alloc(bytes.data(), bytes.size());
            drm_connector_update_tile_info(tile ? right : left, edid);
            // The EDID is freed right after the update, so nothing on the connector may point into
            // it.
            drm_edid_free(edid);
        }
        ASSERT_NE(left->tile_group, nullptr);
        EXPECT_EQ(left->tile_group, right->tile_group);
        drm_kms_tile_group* group = left->tile_group;
        EXPECT_EQ(group->id, 1);
        // One reference for each connector.
        EXPECT_EQ(kref_read(&group->refcount), 2u);
        EXPECT_NE(left->tile_column, right->tile_column);

        // A topology differing only in its ninth byte is another group.
        u8 topology[9];
        std::memcpy(topology, group->topology, sizeof topology);
        // Flipping the lowest bit of the last byte catches a comparison that stops after eight
        // bytes.
        topology[8] ^= 1;
        EXPECT_EQ(drm_tile_group_find(dev, topology), nullptr);
        drm_kms_tile_group* other = drm_tile_group_new(dev, topology);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->id, 2);
        // A successful find takes a reference, raising the count from 2 to 3. The unref below
        // brings it back to 2, which the count of 1 after the left connector's teardown relies on.
        EXPECT_EQ(drm_tile_group_find(dev, group->topology), group);
        drm_tile_group_unref(dev, group);

        // Each connector's teardown drops its reference; the last frees the
        // group and its id.
        drm_mode_object_unref(&left->base);
        EXPECT_EQ(kref_read(&group->refcount), 1u);
        drm_mode_object_unref(&right->base);
        // Creating does not look for an existing group: other already has this topology, yet a
        // second group is made. It serves here to see which id is handed out next.
        drm_kms_tile_group* fresh = drm_tile_group_new(dev, topology);
        ASSERT_NE(fresh, nullptr);
        // Ids 1 and 2 were taken; getting 1 again shows that the last connector's teardown
        // released the shared group's id.
        EXPECT_EQ(fresh->id, 1) << "the shared group is gone";
        drm_tile_group_unref(dev, other);
        drm_tile_group_unref(dev, fresh);
    });
}

// ---------------------------------------------------------------------------
// The get-connector request.

namespace {

// Builds a mode with small made-up blanking, enough to keep the timings in order: display end,
// sync start, sync end, total. The caller links it into a connector's list, which then owns it.
drm_kms_mode* connector_test_mode(drm_dev* dev, u16 width, u16 height, u32 flags, int aspect)
{
    drm_kms_mode* m = drm_mode_alloc(dev);
    // In kHz, computed from the visible size at 60 Hz: 1920 * 1080 * 60 / 1000 = 124416. Both
    // full-HD variants therefore agree in clock as well as in size and differ just in what the
    // caller passes.
    m->clock = width * height * 60 / 1000;
    m->hdisplay = width;
    m->hsync_start = width + 8;
    m->hsync_end = width + 16;
    m->htotal = width + 32;
    m->vdisplay = height;
    m->vsync_start = height + 2;
    m->vsync_end = height + 4;
    m->vtotal = height + 8;
    m->flags = flags;
    m->picture_aspect = aspect;
    // Must follow the size fields, because the name is built from them.
    drm_mode_make_name(m);
    return m;
}

}  // namespace

TEST_F(KmsOutputsTest, TheGetConnectorRequestShowsWhatTheClientMaySee)
{
    kms_objects objs;
    run_kms(
        [&](drm_dev* dev) {
            drm_kms_encoder* e0 = objs.encoder(dev, 1, 0);
            drm_kms_encoder* e1 = objs.encoder(dev, 1, 0);
            drm_kms_connector* dp = outputs_connector(dev, DRM_MODE_CONNECTOR_DisplayPort);
            ASSERT_EQ(drm_connector_add_possible_encoder(dp, e0), 0);
            ASSERT_EQ(drm_connector_add_possible_encoder(dp, e1), 0);
            // Bound and routed encoder are both e1 at first. The routed one is changed later to
            // see which of them the request reports.
            dp->encoder = e1;
            dp->status = connector_status_connected;
            dp->display_info.width_mm = 600;
            dp->display_info.height_mm = 340;
            // 16:9, the same apart from its aspect, stereo, and a plain one.
            list_add_tail(&connector_test_mode(dev, 1920, 1080, 0, DRM_MODE_PICTURE_ASPECT_16_9)->head, &dp->modes);
            list_add_tail(&connector_test_mode(dev, 1920, 1080, 0, DRM_MODE_PICTURE_ASPECT_NONE)->head, &dp->modes);
            list_add_tail(&connector_test_mode(dev, 1920, 1080, DRM_MODE_FLAG_3D_TOP_AND_BOTTOM, 0)->head, &dp->modes);
            list_add_tail(&connector_test_mode(dev, 1280, 720, 0, 0)->head, &dp->modes);
            // An atomic driver's connector has a current state, which its
            // property values come from.
            fake_connector_state_attach(dp);
            dp->state->connector = dp;
            dp->state->routed_encoder = e1;
            // The request looks the connector up by id, so the object has to be published first.
            drm_mode_object_publish(dev, &dp->base);

            // A zeroed client has no capabilities: not master, no stereo, no aspect ratios, no
            // atomic.
            drm_file_priv file{};
            // One page split into four areas: encoders from byte 0, property ids from 64, property
            // values from 128 and modes from 512. With the largest count used, 8, the first three
            // need 32, 32 and 64 bytes, so no area runs into the next.
            u8* user = user_buffer(machine(), 4096);
            auto* encoders = reinterpret_cast<u32*>(user);
            auto* props = reinterpret_cast<u32*>(user + 64);
            auto* values = reinterpret_cast<u64*>(user + 128);
            auto* modes = reinterpret_cast<drm_kms_mode_info*>(user + 512);
            // Sends one request with the same capacity for encoders, properties and modes, and
            // returns the argument as the call left it. Clients use it twice: with 0 to learn the
            // counts, then with room for the data.
            auto request = [&](u32 count, int* ret) {
                drm_mode_get_connector_arg arg{};
                arg.encoders_ptr = user_field(encoders);
                arg.props_ptr = user_field(props);
                arg.prop_values_ptr = user_field(values);
                arg.modes_ptr = user_field(modes);
                arg.connector_id = dp->base.id;
                arg.count_encoders = arg.count_props = arg.count_modes = count;
                // Clears what the previous request wrote, so a stale value cannot satisfy a check.
                std::memset(user, 0, 4096);
                *ret = drm_ioctl_mode_getconnector(dev, &arg, &file);
                return arg;
            };

            // Counting: a client that is not the master does not probe.
            int ret;
            drm_mode_get_connector_arg r = request(0, &ret);
            ASSERT_EQ(ret, 0);
            EXPECT_TRUE(board_has("User-space requested a forced probe on [CONNECTOR:" + std::to_string(dp->base.id) +
                                  ":DP-1] but is not the DRM master, demoting to read-only probe"))
                << board();
            EXPECT_EQ(r.count_encoders, 2u);
            EXPECT_EQ(encoders[0], 0u) << "nothing written for a count of 0";
            // Four modes are listed. The stereo one is hidden, and the two 1920x1080 modes look
            // identical to a client that cannot see aspect ratios, so they count once: 2 remain.
            EXPECT_EQ(r.count_modes, 2u) << "no stereo, no aspect duplicates";
            EXPECT_EQ(r.count_props, 5u) << "no atomic properties for this client";
            EXPECT_EQ(r.connector_type, static_cast<u32>(DRM_MODE_CONNECTOR_DisplayPort));
            EXPECT_EQ(r.connector_type_id, 1u);
            EXPECT_EQ(r.connection, 1u);
            EXPECT_EQ(r.mm_width, 600u);
            EXPECT_EQ(r.mm_height, 340u);
            EXPECT_EQ(r.encoder_id, e1->base.id);

            // Room for 8 is more than needed in each list; the call fills what exists and reports
            // the true counts.
            r = request(8, &ret);
            ASSERT_EQ(ret, 0);
            EXPECT_EQ(encoders[0], e0->base.id);
            EXPECT_EQ(encoders[1], e1->base.id);
            EXPECT_EQ(modes[0].hdisplay, 1920);
            EXPECT_EQ(modes[0].flags & DRM_MODE_FLAG_PIC_AR_MASK, 0u) << "no aspect bits for this client";
            EXPECT_EQ(modes[1].hdisplay, 1280);
            EXPECT_EQ(props[0], dev->mode_config.edid_property->base.id);

            // Turns on the client capabilities that decide filtering. The same connector must now
            // show more without being changed.
            file.stereo_allowed = 1;
            file.aspect_ratio_allowed = 1;
            file.atomic = 1;
            r = request(8, &ret);
            ASSERT_EQ(ret, 0);
            EXPECT_EQ(r.count_modes, 4u);
            // The aspect ratio travels inside the flags word, shifted into its own bit field.
            EXPECT_EQ(modes[0].flags & DRM_MODE_FLAG_PIC_AR_MASK,
                      static_cast<u32>(DRM_MODE_PICTURE_ASPECT_16_9) << DRM_MODE_FLAG_PIC_AR_SHIFT);
            // Modes keep the order of the connector's list, so the stereo mode, added third, is
            // entry 2.
            EXPECT_EQ(modes[2].flags & DRM_MODE_FLAG_3D_MASK, DRM_MODE_FLAG_3D_TOP_AND_BOTTOM);
            EXPECT_EQ(r.count_props, 6u);
            // Filtering marks modes on the shared list while it works. Marks left behind would
            // leak into the next request, possibly from a client with other capabilities.
            for (drm_kms_mode* m : drm_list_entries(&dp->modes, &drm_kms_mode::head))
                EXPECT_FALSE(m->user_visible) << "marks are cleared";

            // The routed encoder of a state wins over the bound one.
            dp->state->routed_encoder = e0;
            r = request(8, &ret);
            EXPECT_EQ(r.encoder_id, e0->base.id);
            // With a state present, a missing route means no encoder: the answer is 0, not the
            // bound e1.
            dp->state->routed_encoder = nullptr;
            r = request(8, &ret);
            EXPECT_EQ(r.encoder_id, 0u);

            // An address outside the user buffer makes the copy fail after the modes have been
            // marked. The count of 4 matters, since with less room than the 4 visible modes none
            // would be copied and the address would go unused.
            drm_mode_get_connector_arg bad{};
            bad.connector_id = dp->base.id;
            bad.count_modes = 4;
            bad.modes_ptr = 0x10;
            EXPECT_EQ(drm_ioctl_mode_getconnector(dev, &bad, &file), -EFAULT);
            for (drm_kms_mode* m : drm_list_entries(&dp->modes, &drm_kms_mode::head))
                EXPECT_FALSE(m->user_visible) << "marks are cleared on failure too";
            // The id exists but belongs to an encoder; the lookup checks the type as well as the
            // id.
            bad.connector_id = e0->base.id;
            EXPECT_EQ(drm_ioctl_mode_getconnector(dev, &bad, &file), -ENOENT);
        },
        DRM_DBG_CAT_KMS);
}

namespace {

// File-level state, because the slots below are plain function pointers and their lambdas cannot
// capture anything.
std::vector<std::string> legacy_set_calls;
// What the set_property slot answers; the dpms slot does not use it and returns 0.
int legacy_set_result;

// The ordinary test table with two slots replaced, so that creation and destruction behave as for
// other connectors here.
const drm_kms_connector_funcs legacy_set_funcs = [] {
    drm_kms_connector_funcs f = outputs_connector_funcs;
    f.dpms = [](drm_kms_connector*, int mode) {
        legacy_set_calls.push_back("dpms " + std::to_string(mode));
        return 0;
    };
    f.set_property = [](drm_kms_connector*, drm_kms_property* property, u64 value) {
        legacy_set_calls.push_back(std::string(property->name) + " " + std::to_string(value));
        return legacy_set_result;
    };
    return f;
}();

}  // namespace

TEST_F(KmsOutputsTest, LegacyPropertySetsGoThroughDpmsOrTheSetPropertySlot)
{
    run_kms([&](drm_dev* dev) {
        dev->driver_features &= ~DRIVER_ATOMIC;  // values live on the object
        mode_config* c = &dev->mode_config;
        // Set up by hand because this connector needs its own function table. The memory has to be
        // zeroed before setup.
        auto* with_slots = static_cast<drm_kms_connector*>(kzalloc(sizeof(drm_kms_connector), ALLOC_KERNEL));
        ASSERT_EQ(drm_connector_setup(dev, with_slots, &legacy_set_funcs, DRM_MODE_CONNECTOR_DisplayPort), 0);
        drm_kms_connector* plain = outputs_connector(dev, DRM_MODE_CONNECTOR_HDMIA);
        // The call log and the result outlive a single test, so both are put into a known state
        // first.
        legacy_set_calls.clear();
        legacy_set_result = 0;

        u64 v = 0;
        // DPMS has a slot of its own and bypasses set_property: the log shows "dpms 3", where 3 is
        // DRM_MODE_DPMS_OFF, and no entry with the property's name.
        EXPECT_EQ(drm_connector_set_property_legacy(&with_slots->base, c->dpms_property, DRM_MODE_DPMS_OFF), 0);
        ASSERT_EQ(drm_object_fetch_property_value(&with_slots->base, c->dpms_property, &v), 0);
        EXPECT_EQ(v, static_cast<u64>(DRM_MODE_DPMS_OFF));
        EXPECT_EQ(drm_connector_set_property_legacy(&with_slots->base, c->link_status_property, 1), 0);
        // From here the set_property slot refuses. The call is still logged, but its value must
        // not reach the object.
        legacy_set_result = -EIO;
        EXPECT_EQ(drm_connector_set_property_legacy(&with_slots->base, c->non_desktop_property, 1), -EIO);
        ASSERT_EQ(drm_object_fetch_property_value(&with_slots->base, c->non_desktop_property, &v), 0);
        EXPECT_EQ(v, 0u) << "a refused value is not stored";
        EXPECT_EQ(legacy_set_calls, (std::vector<std::string>{"dpms 3", "link-status 1", "non-desktop 1"}));

        // The ordinary table refuses a link-status set with -EINVAL, and the stored value stays at
        // 0.
        EXPECT_EQ(drm_connector_set_property_legacy(&plain->base, c->link_status_property, 1), -EINVAL);
        ASSERT_EQ(drm_object_fetch_property_value(&plain->base, c->link_status_property, &v), 0);
        EXPECT_EQ(v, 0u);
    });
}
