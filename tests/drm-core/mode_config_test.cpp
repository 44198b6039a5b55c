// The mode configuration: standard properties, the consistency check at
// registration, publication and its undo, reset and teardown.
#include "kms_support.h"

#include "support/user_memory.h"

#include <drm/drm_auth.h>
#include <drm/drm_framebuffer.h>

#include <cstring>

using namespace vmod;

using ModeConfig = KmsTest;

namespace {

// Follows the list links from the head of property_list, so the returned vector keeps the list's
// order and comparing it checks the order as well as the names.
std::vector<std::string> property_names(drm_dev* dev)
{
    std::vector<std::string> names;
    for (drm_kms_property* p : drm_list_entries(&dev->mode_config.property_list, &drm_kms_property::head))
        names.push_back(p->name);
    return names;
}

// Joins value and name into one string, so value 1 named Primary becomes "1 Primary", and a single
// vector comparison checks values, names and list order together.
std::vector<std::string> enum_names(drm_kms_property* p)
{
    std::vector<std::string> names;
    for (drm_kms_property_enum* e : drm_list_entries(&p->enum_list, &drm_kms_property_enum::head))
        names.push_back(std::to_string(e->value) + " " + e->name);
    return names;
}

}  // namespace

// Compares the whole list first, then the choices of three enum properties, then flags and limits
// of selected ones. Each property also uses up a mode object id, so adding one here moves the ids
// that the mode object tests expect.
TEST_F(ModeConfig, SetUpMakesTheStandardPropertiesInOrder)
{
    run_kms([&](drm_dev* dev) {
        mode_config* c = &dev->mode_config;
        EXPECT_EQ(property_names(dev),
                  (std::vector<std::string>{
                      "EDID", "DPMS", "PATH", "TILE", "link-status", "non-desktop", "HDR_OUTPUT_METADATA", "type",
                      "SRC_X", "SRC_Y", "SRC_W", "SRC_H", "CRTC_X", "CRTC_Y", "CRTC_W", "CRTC_H", "FB_ID",
                      "IN_FENCE_FD", "OUT_FENCE_PTR", "CRTC_ID", "FB_DAMAGE_CLIPS", "ACTIVE", "MODE_ID",
                      "VRR_ENABLED", "DEGAMMA_LUT", "DEGAMMA_LUT_SIZE", "CTM", "GAMMA_LUT", "GAMMA_LUT_SIZE",
                      "IN_FORMATS"}));
        EXPECT_EQ(enum_names(c->plane_type_property),
                  (std::vector<std::string>{"0 Overlay", "1 Primary", "2 Cursor"}));
        EXPECT_EQ(enum_names(c->dpms_property),
                  (std::vector<std::string>{"0 On", "1 Standby", "2 Suspend", "3 Off"}));
        EXPECT_EQ(enum_names(c->link_status_property), (std::vector<std::string>{"0 Good", "1 Bad"}));

        // Limits are held as u64 whatever the kind, so signed ones appear in two's complement:
        // 0xffffffff80000000 is the lowest 32-bit integer sign-extended, and ~0ull as the minimum
        // of IN_FENCE_FD is -1. The same ~0ull as the maximum of OUT_FENCE_PTR is the largest
        // unsigned value, since that property is a plain range.
        struct {
            drm_kms_property* p;
            u32 flags;
            u64 min;
            u64 max;
        } const kinds[] = {
            {c->edid_property, DRM_MODE_PROP_BLOB | DRM_MODE_PROP_IMMUTABLE, 0, 0},
            {c->non_desktop_property, DRM_MODE_PROP_RANGE | DRM_MODE_PROP_IMMUTABLE, 0, 1},
            {c->hdr_output_metadata_property, DRM_MODE_PROP_BLOB, 0, 0},
            {c->prop_src_x, DRM_MODE_PROP_RANGE | DRM_MODE_PROP_ATOMIC, 0, 0xffffffff},
            {c->prop_crtc_y, DRM_MODE_PROP_SIGNED_RANGE | DRM_MODE_PROP_ATOMIC, 0xffffffff80000000ull, 0x7fffffff},
            {c->prop_crtc_h, DRM_MODE_PROP_RANGE | DRM_MODE_PROP_ATOMIC, 0, 0x7fffffff},
            {c->prop_fb_id, DRM_MODE_PROP_OBJECT | DRM_MODE_PROP_ATOMIC, DRM_MODE_OBJECT_FB, 0},
            {c->prop_crtc_id, DRM_MODE_PROP_OBJECT | DRM_MODE_PROP_ATOMIC, DRM_MODE_OBJECT_CRTC, 0},
            {c->prop_in_fence_fd, DRM_MODE_PROP_SIGNED_RANGE | DRM_MODE_PROP_ATOMIC, ~0ull, 0x7fffffff},
            {c->prop_out_fence_ptr, DRM_MODE_PROP_RANGE | DRM_MODE_PROP_ATOMIC, 0, ~0ull},
            {c->prop_active, DRM_MODE_PROP_RANGE | DRM_MODE_PROP_ATOMIC, 0, 1},
            {c->prop_mode_id, DRM_MODE_PROP_BLOB | DRM_MODE_PROP_ATOMIC, 0, 0},
            {c->prop_vrr_enabled, DRM_MODE_PROP_RANGE, 0, 1},
            {c->gamma_lut_size_property, DRM_MODE_PROP_RANGE | DRM_MODE_PROP_IMMUTABLE, 0, 0xffffffff},
            {c->modifiers_property, DRM_MODE_PROP_BLOB | DRM_MODE_PROP_IMMUTABLE, 0, 0},
        };
        for (const auto& k : kinds) {
            EXPECT_EQ(k.p->flags, k.flags) << k.p->name;
            // The number of stored values decides what is compared. A property without values
            // skips both checks, and one with a single value skips the second, so its max column
            // is filler. For FB_ID the first value is the kind of object it accepts, not a lower
            // bound.
            if (k.p->num_values >= 1)
                EXPECT_EQ(k.p->values[0], k.min) << k.p->name;
            if (k.p->num_values == 2)
                EXPECT_EQ(k.p->values[1], k.max) << k.p->name;
        }
    });
}

// Each case builds a small device, runs the check on it and compares the warnings both by text and
// by number. The number matters because a search for expected texts alone would miss an extra,
// unwanted warning.
TEST_F(ModeConfig, TheRegistrationCheckWarnsAboutInconsistentObjects)
{
    struct check_case {
        const char* name;
        // Runs inside run_kms, before the check. It creates objects through the given kms_objects,
        // and the order of creation fixes the index that each mask bit refers to.
        std::function<void(drm_dev*, kms_objects&)> build;
        std::vector<std::string> warnings;  // every text the check must print
        size_t count;                       // and how many warnings in all
    };
    // A copy of the ordinary CRTC hooks with cursor_move added. It is static so that the address
    // passed to a CRTC stays valid until the device is gone, and so that the build lambda can name
    // it without a capture.
    static const drm_kms_crtc_funcs with_cursor_move = [] {
        drm_kms_crtc_funcs f = test_crtc_funcs;
        f.cursor_move = [](drm_kms_crtc*, int, int) { return 0; };
        return f;
    }();
    const std::vector<check_case> cases = {
        {"consistent",
         [](drm_dev* dev, kms_objects& o) {
             // Masks count CRTCs by index: mask 1 has only bit 0 set, which is the first and here
             // the only CRTC, so both planes fit it.
             drm_kms_crtc* crtc = o.crtc(dev, o.plane(dev, DRM_PLANE_TYPE_PRIMARY, 1),
                                         o.plane(dev, DRM_PLANE_TYPE_CURSOR, 1));
             (void)crtc;
             // Two encoders that list no clones at all are consistent, because the check gives
             // each its own bit before comparing.
             o.encoder(dev, 1, 0);
             o.encoder(dev, 1, 0);
         },
         {},
         0},
        {"two CRTCs, one primary plane",
         [](drm_dev* dev, kms_objects& o) {
             // Mask 3 covers both CRTCs, so the plane's mask itself is in order. What remains is
             // the second CRTC without a primary plane and the total of one plane for two CRTCs,
             // hence two warnings.
             drm_kms_plane* p = o.plane(dev, DRM_PLANE_TYPE_PRIMARY, 3);
             o.crtc(dev, p);
             o.crtc(dev, nullptr);
             o.encoder(dev, 3, 0);
         },
         {"Missing primary plane on [CRTC:",
          "Must have as many primary planes as there are CRTCs, but have 1 primary planes and 2 CRTCs"},
         2},
        {"one-sided clones and bogus masks",
         [](drm_dev* dev, kms_objects& o) {
             // With one CRTC the full mask is 0x1, so the 0x2 given to the second encoder below
             // names a CRTC that does not exist.
             o.crtc(dev, o.plane(dev, DRM_PLANE_TYPE_PRIMARY, 1));
             o.encoder(dev, 1, 0x3);  // lists encoder-1, which does not list it
             // Its clone mask 0x2 holds only its own bit, while the first encoder's 0x3 holds
             // both. The mismatch is met once from each side of the pair, which with the bogus
             // CRTC mask makes three warnings.
             o.encoder(dev, 0x2, 0x2);
         },
         {"possible_clones mismatch: [ENCODER:", "] mask=0x1 possible_clones=0x3 vs. [ENCODER:",
          "Bogus possible_crtcs: [ENCODER:", "possible_crtcs=0x2 (full crtc mask=0x1)"},
         3},
        {"a primary plane for another CRTC, used twice, and a cursor plane beside cursor hooks",
         [](drm_dev* dev, kms_objects& o) {
             // Mask 1 allows the first CRTC only, yet both CRTCs below use this plane. That gives
             // two of the three warnings: an incompatible mask on the second CRTC and a plane used
             // more than once.
             drm_kms_plane* p = o.plane(dev, DRM_PLANE_TYPE_PRIMARY, 1);
             // No CRTC uses this plane. It is there to make two primary planes for two CRTCs, so
             // the warning about their numbers stays out of this case.
             o.plane(dev, DRM_PLANE_TYPE_PRIMARY, 3);
             // Mask 3 includes the second CRTC, so the cursor plane is wrong only in sitting
             // beside a cursor_move hook.
             drm_kms_plane* cursor = o.plane(dev, DRM_PLANE_TYPE_CURSOR, 3);
             o.crtc(dev, p);
             o.crtc(dev, p, cursor, &with_cursor_move);
             o.encoder(dev, 3, 0);
         },
         {"Bogus primary plane possible_crtcs: [PLANE:", "must be compatible with [CRTC:",
          "used for multiple CRTCs", "must not have both a cursor plane and a cursor_move func"},
         3},
    };
    for (const check_case& k : cases) {
        // Declared outside run_kms because the device is torn down after the lambda has returned,
        // and the teardown still reaches these objects. A fresh set for each case keeps indexes
        // and masks starting from bit 0.
        kms_objects objs;
        machine().debug_board().clear();
        run_kms([&](drm_dev* dev) {
            k.build(dev, objs);
            // Drops whatever set-up and the build step printed, so that the count below covers the
            // check alone.
            machine().debug_board().clear();
            drm_mode_config_check(dev);
            for (const std::string& w : k.warnings)
                EXPECT_TRUE(board_has(w)) << k.name << ": " << w << "\n" << board();
            EXPECT_EQ(count_of(board(), "WARNING"), k.count) << k.name << "\n" << board();
        });
    }
}

// A clone mask of 0 is not an error: the check replaces it with the bit of the encoder's own
// index, so index 0 gets 1 << 0 = 0x1 and index 1 gets 1 << 1 = 0x2.
TEST_F(ModeConfig, AnEncoderWithoutClonesGetsItsOwnBit)
{
    kms_objects objs;
    run_kms([&](drm_dev* dev) {
        objs.crtc(dev, objs.plane(dev, DRM_PLANE_TYPE_PRIMARY, 1));
        drm_kms_encoder* e0 = objs.encoder(dev, 1, 0);
        drm_kms_encoder* e1 = objs.encoder(dev, 1, 0);
        drm_mode_config_check(dev);
        EXPECT_EQ(e0->possible_clones, 0x1u);
        EXPECT_EQ(e1->possible_clones, 0x2u);
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

// Publishing goes planes, CRTCs, encoders, connectors, and its undo runs the other way. The trace
// written by the objects' hooks shows both the order and which objects were left out.
TEST_F(ModeConfig, AFailedConnectorRegistrationUnpublishesTheRest)
{
    kms_objects objs;
    run_kms([&](drm_dev* dev) {
        drm_kms_plane* p = objs.plane(dev, DRM_PLANE_TYPE_PRIMARY, 1);
        objs.crtc(dev, p);
        objs.encoder(dev, 1, 0);
        objs.connector(dev, "DP-1");
        objs.connector(dev, "HDMI-A-1");
        // Connectors publish themselves only on a registered device.
        dev->registered = true;

        // The late-register hook of the connector with this name returns the error set here. It is
        // the second connector, so one connector has already been published when the failure comes
        // and must be undone too.
        failing_late_register = "HDMI-A-1";
        late_register_error = -ENOMEM;
        EXPECT_EQ(drm_mode_config_publish_all(dev), -ENOMEM);
        // There is no "early HDMI-A-1": the connector whose hook failed was never published, so
        // only the ones before it are taken back.
        EXPECT_EQ(kms_trace, (std::vector<std::string>{"late plane-0", "late crtc-0", "late encoder-0", "late DP-1",
                                                       "late HDMI-A-1", "early DP-1", "early encoder-0",
                                                       "early crtc-0", "early plane-0"}));

        // The connector that failed is still initialising and publishes
        // now; the unpublished one stays unpublished.
        kms_trace.clear();
        failing_late_register.clear();
        // DP-1 is missing from the second trace in both directions, whereas planes, CRTCs and
        // encoders go through a full round again.
        ASSERT_EQ(drm_mode_config_publish_all(dev), 0);
        drm_mode_config_unpublish_all(dev);
        EXPECT_EQ(kms_trace, (std::vector<std::string>{"late plane-0", "late crtc-0", "late encoder-0",
                                                       "late HDMI-A-1", "early HDMI-A-1", "early encoder-0",
                                                       "early crtc-0", "early plane-0"}));

        kms_trace.clear();
        // Reset does not depend on publication: DP-1 is reset although it was left out of the last
        // round. Connectors come last here as well.
        drm_mode_config_reset_all(dev);
        EXPECT_EQ(kms_trace, (std::vector<std::string>{"reset plane-0", "reset crtc-0", "reset encoder-0",
                                                       "reset DP-1", "reset HDMI-A-1"}));
        // The flag was set by hand above, so it is put back before the device is released.
        dev->registered = false;
    });
}

namespace {

// The free callback receives nothing but the object, so its count has to live at file scope. The
// test sets it to 0 before use.
int fbs_freed;
// Does what an owner's free callback has to do: finds the framebuffer around the embedded object,
// takes it off fb_list and gives up its id. No memory is released because the framebuffer is a
// local of the test.
void test_fb_free(drm_kms_object* obj)
{
    drm_kms_framebuffer* fb = container_of(obj, &drm_kms_framebuffer::base);
    list_del(&fb->head);
    drm_mode_object_retire(fb->dev, obj);
    fbs_freed++;
}

}  // namespace

// The lambda only leaves things behind: a connector with an extra reference, a blob and a
// framebuffer. The teardown happens in run_kms after the lambda has returned, so the expectations
// stand after that call.
TEST_F(ModeConfig, TeardownDestroysInOrderAndReportsLeaks)
{
    kms_objects objs;
    // Must outlive run_kms, since the teardown calls test_fb_free on it.
    drm_kms_framebuffer fb{};
    drm_kms_blob* kept = nullptr;
    fbs_freed = 0;
    run_kms(
        [&](drm_dev* dev) {
            mode_config* c = &dev->mode_config;
            drm_kms_plane* p = objs.plane(dev, DRM_PLANE_TYPE_PRIMARY, 1);
            objs.crtc(dev, p);
            objs.encoder(dev, 1, 0);
            objs.connector(dev, "DP-1");
            drm_kms_connector* held = objs.connector(dev, "HDMI-A-1");
            // The count is now 2. Teardown drops the one reference made at creation, so this
            // connector is reported as leaked and has no "destroy" entry in the trace, while DP-1
            // has one.
            drm_mode_object_ref(&held->base);  // someone still holds it

            // Left for the teardown on purpose. The count of two warnings at the end shows that a
            // remaining blob is not reported as a leak.
            kept = drm_property_blob_new(dev, 4, "blob");
            ASSERT_FALSE(IS_ERR(kept));
            fb.dev = dev;
            ASSERT_EQ(drm_mode_object_new_counted(dev, &fb.base, DRM_MODE_OBJECT_FB, true, test_fb_free), 0);
            // Teardown finds leftover framebuffers through this list; having an id alone would not
            // bring it to the callback.
            list_add_tail(&fb.head, &c->fb_list);
            machine().debug_board().clear();
            kms_trace.clear();
        },
        DRM_DBG_CAT_KMS);

    // The device went with the GPU's resources, its configuration with it.
    EXPECT_EQ(kms_trace,
              (std::vector<std::string>{"destroy encoder-0", "destroy DP-1", "destroy plane-0", "destroy crtc-0"}));
    // The name in the message tells the connector with the extra reference from the one that was
    // destroyed normally.
    EXPECT_TRUE(board_has("connector HDMI-A-1 leaked!")) << board();
    EXPECT_FALSE(board_has("connector DP-1 leaked!"));
    EXPECT_TRUE(board_has("[leaked fb] framebuffer[")) << board();
    EXPECT_EQ(fbs_freed, 1);
    EXPECT_EQ(count_of(board(), "WARNING"), 2u) << "the two leaks, nothing else of the device's release\n" << board();
}

// In each request the caller's count is the room in its array, and the count handed back is the
// number of objects it may see. The two differ when the room is too small.
TEST_F(ModeConfig, TheResourcesRequestListsWhatTheClientMaySee)
{
    kms_objects objs;
    run_kms([&](drm_dev* dev) {
        mode_config* c = &dev->mode_config;
        // Four different limits, so that a swapped pair of fields in the answer would show.
        c->min_width = 8;
        c->max_width = 16384;
        c->min_height = 4;
        c->max_height = 8192;
        drm_kms_crtc* c0 = objs.crtc(dev, objs.plane(dev, DRM_PLANE_TYPE_PRIMARY, 1));
        drm_kms_crtc* c1 = objs.crtc(dev, objs.plane(dev, DRM_PLANE_TYPE_PRIMARY, 2));
        drm_kms_encoder* e0 = objs.encoder(dev, 3, 0);
        drm_kms_connector* dp = objs.connector(dev, "DP-1");
        drm_kms_connector* wb = objs.connector(dev, "Writeback-1");
        wb->connector_type = DRM_MODE_CONNECTOR_WRITEBACK;

        drm_file_priv file{};
        // The request walks the client's own framebuffer list, so a hand-made file needs this lock
        // and list set up first.
        mutex_setup(&file.fbs_lock, "fbs", nullptr);
        list_init(&file.fbs);
        drm_kms_framebuffer fb{};
        // An arbitrary id that was never registered. It comes back all the same, because
        // framebuffer ids are read from the client's list and not looked up.
        fb.base.id = 77;
        list_add_tail(&fb.filp_head, &file.fbs);

        // One buffer split into four blocks of 64 bytes, each with room for 16 ids, which is more
        // than the largest count of 4 used below.
        u8* user = user_buffer(machine(), 256);
        auto* fbs = reinterpret_cast<u32*>(user);
        auto* crtcs = reinterpret_cast<u32*>(user + 64);
        auto* connectors = reinterpret_cast<u32*>(user + 128);
        auto* encoders = reinterpret_cast<u32*>(user + 192);
        auto request = [&](u32 count, int* ret) {
            drm_mode_card_res_arg arg{};
            arg.fb_id_ptr = user_field(fbs);
            arg.crtc_id_ptr = user_field(crtcs);
            arg.connector_id_ptr = user_field(connectors);
            arg.encoder_id_ptr = user_field(encoders);
            arg.count_fbs = arg.count_crtcs = arg.count_connectors = arg.count_encoders = count;
            // Zeroed before every request, so a slot that still reads 0 was not written by this
            // one.
            std::memset(user, 0, 256);
            *ret = drm_ioctl_mode_getresources(dev, &arg, &file);
            return arg;
        };

        int ret;
        drm_mode_card_res_arg r = request(1, &ret);
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(r.count_fbs, 1u);
        EXPECT_EQ(fbs[0], 77u);
        EXPECT_EQ(r.count_crtcs, 2u);
        EXPECT_EQ(crtcs[0], c0->base.id);
        EXPECT_EQ(crtcs[1], 0u) << "only as many as the count allows";
        EXPECT_EQ(r.count_encoders, 1u);
        EXPECT_EQ(encoders[0], e0->base.id);
        EXPECT_EQ(r.count_connectors, 1u) << "writeback connectors are for clients that asked";
        EXPECT_EQ(connectors[0], dp->base.id);
        EXPECT_EQ(r.min_width, 8u);
        EXPECT_EQ(r.max_width, 16384u);
        EXPECT_EQ(r.min_height, 4u);
        EXPECT_EQ(r.max_height, 8192u);

        // The same connector list now yields two entries, since the client has announced that it
        // handles writeback connectors.
        file.writeback_connectors = 1;
        r = request(4, &ret);
        EXPECT_EQ(r.count_connectors, 2u);
        EXPECT_EQ(connectors[1], wb->base.id);

        // A lessee sees only its leased CRTC and connector.
        drm_master_state root{};
        drm_master_state lessee{};
        lessee.dev = dev;
        refcount_set_to(&lessee.refcount, 1);  // the checks take their own
        // Having a lessor is what makes this master a lessee; the root above has none and is there
        // only to be pointed at.
        lessee.lessor = &root;
        lessee.leases = idr_map_initial();
        // The leased ids are the keys of the map. The upper end of the range is exclusive, so id
        // to id + 1 leaves one possible key: the object's own id.
        for (u32 id : {c1->base.id, dp->base.id})
            ASSERT_GE(idr_alloc_in_range(&lessee.leases, &lessee, static_cast<int>(id), static_cast<int>(id) + 1,
                                         ALLOC_KERNEL),
                      0);
        file.master = &lessee;
        r = request(4, &ret);
        EXPECT_EQ(r.count_crtcs, 1u);
        EXPECT_EQ(crtcs[0], c1->base.id);
        // The writeback connector is hidden again although the client asked for such connectors,
        // because it is not in the lease.
        EXPECT_EQ(r.count_connectors, 1u);
        EXPECT_EQ(connectors[0], dp->base.id);
        EXPECT_EQ(drm_mode_object_lookup(dev, &file, c0->base.id, 0), nullptr) << "lookups keep to the lease too";
        EXPECT_EQ(drm_mode_object_lookup(dev, &file, e0->base.id, 0), &e0->base) << "encoders are not leased";
        // Detached from the file before the lease map is emptied, so the last request below runs
        // without a lease.
        file.master = nullptr;
        idr_teardown(&lessee.leases);

        drm_mode_card_res_arg refused{};
        // An address outside the client's memory. The count of 1 is needed as well: with no room,
        // no id would be written and the address would not be touched.
        refused.fb_id_ptr = 0x10;
        refused.count_fbs = 1;
        EXPECT_EQ(drm_ioctl_mode_getresources(dev, &refused, &file), -EFAULT);
        list_del(&fb.filp_head);
    });
}

// The connector list can still hold an object whose count has reached 0. The walk has to pass over
// it without reviving it, and must return the references it takes on the others.
TEST_F(ModeConfig, TheResourcesRequestSkipsAConnectorWhoseFreeIsPending)
{
    kms_objects objs;
    run_kms([&](drm_dev* dev) {
        drm_kms_connector* dp = objs.connector(dev, "DP-1");
        drm_kms_connector* gone = objs.connector(dev, "DP-2");
        drm_kms_connector* hdmi = objs.connector(dev, "HDMI-A-1");

        drm_file_priv file{};
        mutex_setup(&file.fbs_lock, "fbs", nullptr);
        list_init(&file.fbs);
        auto* connectors = reinterpret_cast<u32*>(user_buffer(machine(), 64));
        std::memset(connectors, 0, 64);
        // The other counts stay 0, so their null pointers are not written through.
        drm_mode_card_res_arg arg{};
        arg.connector_id_ptr = user_field(connectors);
        arg.count_connectors = 4;

        // Its last reference is gone and its free is still queued: it is
        // on the list, but no client can reach it any more.
        refcount_set_to(&gone->base.refcount, 0);
        ASSERT_EQ(drm_mode_object_lookup(dev, &file, gone->base.id, 0), nullptr);
        ASSERT_EQ(drm_ioctl_mode_getresources(dev, &arg, &file), 0);
        EXPECT_EQ(arg.count_connectors, 2u);
        EXPECT_EQ(connectors[0], dp->base.id);
        EXPECT_EQ(connectors[1], hdmi->base.id);
        EXPECT_EQ(connectors[2], 0u);
        // The 1 is the reference from creation; a higher value would mean that the walk kept one.
        EXPECT_EQ(refcount_get_value(&dp->base.refcount), 1u) << "the walk's references are all dropped";
        EXPECT_EQ(refcount_get_value(&hdmi->base.refcount), 1u);
        // Gives the connector back its creation reference, which the device's teardown will drop.
        refcount_set_to(&gone->base.refcount, 1);
    });
}
