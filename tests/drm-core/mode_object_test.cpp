// Mode objects: ids, lookups, references, attached properties and the
// object-property request.
#include "kms_support.h"

#include "support/user_memory.h"

#include <cstring>

using namespace vmod;

using ModeObjects = KmsTest;

namespace {

// File scope, because the callback has no other place to report to. Tests that use it set it to 0
// first.
int freed_count;
// Only counts. Unlike a real free callback it leaves the id mapped, so each test using it has to
// retire the object itself, and can look at the object after its last reference is gone.
void count_free(drm_kms_object*) { freed_count++; }

}  // namespace

// Shows that a new object gets the lowest id not in use, whatever order the ids were given back
// in. The expected numbers build on the standard properties made at set-up.
TEST_F(ModeObjects, IdsStartAtOneAndTheLowestFreeIsReusedFirst)
{
    kms_objects objs;
    run_kms([&](drm_dev* dev) {
        // Set-up made 30 standard properties: ids 1 to 30.
        mode_config* c = &dev->mode_config;
        EXPECT_EQ(list_first_entry(&c->property_list, &drm_kms_property::head)->base.id, 1u);
        EXPECT_EQ(list_entry(c->property_list.prev, &drm_kms_property::head)->base.id, 30u);

        drm_kms_encoder* a = objs.encoder(dev, 1, 0);
        drm_kms_encoder* b = objs.encoder(dev, 1, 0);
        drm_kms_encoder* e = objs.encoder(dev, 1, 0);
        EXPECT_EQ(a->base.id, 31u);
        EXPECT_EQ(b->base.id, 32u);
        EXPECT_EQ(e->base.id, 33u);
        // The higher id is given back first, on purpose: if the most recently freed id were reused
        // first or last, this order together with the checks below would tell it from the
        // lowest-first rule.
        drm_mode_object_retire(dev, &b->base);
        drm_mode_object_retire(dev, &a->base);
        drm_mode_object_retire(dev, &a->base);  // harmless twice
        // Retiring sets the id to 0, which no live object has, and so a second retire has nothing
        // left to remove.
        EXPECT_EQ(a->base.id, 0u);

        drm_kms_object x{}, y{}, z{};
        ASSERT_EQ(drm_mode_object_new(dev, &x, DRM_MODE_OBJECT_ENCODER), 0);
        ASSERT_EQ(drm_mode_object_new(dev, &y, DRM_MODE_OBJECT_ENCODER), 0);
        ASSERT_EQ(drm_mode_object_new(dev, &z, DRM_MODE_OBJECT_ENCODER), 0);
        EXPECT_EQ(x.id, 31u);
        EXPECT_EQ(y.id, 32u);
        // Ids 31 and 32 were free again but 33 still belongs to the third encoder, so the next one
        // is 34.
        EXPECT_EQ(z.id, 34u);
        // These objects are locals of the lambda, so their ids must leave the map before they go
        // out of scope.
        for (drm_kms_object* o : {&x, &y, &z})
            drm_mode_object_retire(dev, o);
        // Retiring gives up the id but not the place in the encoder list. Both encoders are
        // unlinked by hand and the count is set to the one that remains, so that list and count
        // agree at teardown.
        list_del(&a->head);
        list_del(&b->head);
        c->num_encoder = 1;
    });
}

// A lookup succeeds only if the id is mapped to a published object, the kind matches or is given
// as 0, and a counted object still has a reference. The table covers the first two conditions, the
// steps after it the last.
TEST_F(ModeObjects, LookupsFindOnlyRegisteredObjectsOfTheAskedKind)
{
    kms_objects objs;
    run_kms([&](drm_dev* dev) {
        drm_kms_plane* plane = objs.plane(dev, DRM_PLANE_TYPE_PRIMARY, 1);
        drm_kms_crtc* crtc = objs.crtc(dev, plane);
        drm_kms_encoder* retired = objs.encoder(dev, 1, 0);
        // Saved first, because retiring clears the id in the object.
        u32 retired_id = retired->base.id;
        drm_mode_object_retire(dev, &retired->base);

        // A framebuffer-like object: counted, added reserved.
        freed_count = 0;
        drm_kms_object fb{};
        // Passing false takes an id but leaves it without an object to find, until
        // drm_mode_object_publish fills it in. This lets an object be completed before clients can
        // reach it.
        ASSERT_EQ(drm_mode_object_new_counted(dev, &fb, DRM_MODE_OBJECT_FB, false, count_free), 0);

        struct {
            u32 id;
            u32 type;
            drm_kms_object* found;
            const char* why;
        } const cases[] = {
            {crtc->base.id, DRM_MODE_OBJECT_CRTC, &crtc->base, "its own kind"},
            {crtc->base.id, 0, &crtc->base, "any kind"},
            {crtc->base.id, DRM_MODE_OBJECT_PLANE, nullptr, "another kind"},
            {plane->base.id, DRM_MODE_OBJECT_PLANE, &plane->base, "a plane"},
            {fb.id, 0, nullptr, "reserved, not published"},
            {retired_id, 0, nullptr, "retired"},
            {0, 0, nullptr, "id 0"},
            {9999, 0, nullptr, "never handed out"},
        };
        // No client file is passed, so no lease limits what is found. The CRTC and the plane are
        // not counted, which is why the successful lookups here need no matching unref.
        for (const auto& c : cases)
            EXPECT_EQ(drm_mode_object_lookup(dev, nullptr, c.id, c.type), c.found) << c.why;

        drm_mode_object_publish(dev, &fb);
        EXPECT_EQ(drm_mode_object_lookup(dev, nullptr, fb.id, DRM_MODE_OBJECT_FB), &fb) << "published";
        EXPECT_EQ(refcount_get_value(&fb.refcount), 2u) << "the lookup took a reference";
        // Two references to drop, the one from creation and the one the lookup took; only the
        // second call reaches the callback.
        drm_mode_object_unref(&fb);
        drm_mode_object_unref(&fb);
        EXPECT_EQ(freed_count, 1);
        EXPECT_EQ(drm_mode_object_lookup(dev, nullptr, fb.id, DRM_MODE_OBJECT_FB), nullptr)
            << "its last reference is gone though the id is still mapped";
        // The callback left the id mapped, and the object is a local, so the id is given up here.
        drm_mode_object_retire(dev, &fb);
        list_del(&retired->head);
        dev->mode_config.num_encoder = 0;
    });
}

// Objects made with a free callback are counted, the others are not. For an uncounted one such as
// a CRTC, ref and unref do nothing and print nothing, so callers may use them on either kind.
TEST_F(ModeObjects, OnlyCountedObjectsAreReferencedAndTheLastUnrefFreesOnce)
{
    kms_objects objs;
    // The reference messages are debug output, so the core category is switched on through the
    // second argument.
    run_kms(
        [&](drm_dev* dev) {
            freed_count = 0;
            drm_kms_object counted{};
            ASSERT_EQ(drm_mode_object_new_counted(dev, &counted, DRM_MODE_OBJECT_BLOB, true, count_free), 0);
            drm_kms_crtc* crtc = objs.crtc(dev, objs.plane(dev, DRM_PLANE_TYPE_PRIMARY, 1));

            // Creating the objects may have printed too; from here on the board holds only what
            // the reference calls write.
            machine().debug_board().clear();
            drm_mode_object_ref(&crtc->base);
            drm_mode_object_unref(&crtc->base);
            EXPECT_FALSE(board_has("OBJ ID")) << board();

            drm_mode_object_ref(&counted);
            drm_mode_object_unref(&counted);
            EXPECT_EQ(freed_count, 0);
            // The count went 1, 2, 1 and now 0, so the callback runs here and not at the unref
            // before.
            drm_mode_object_unref(&counted);
            EXPECT_EQ(freed_count, 1);
            // Still valid after the last unref, because count_free does not touch the id.
            std::string id = std::to_string(counted.id);
            EXPECT_TRUE(board_has("OBJ ID: " + id + " (1)\n")) << board();
            EXPECT_TRUE(board_has("OBJ ID: " + id + " (2)\n")) << board();
            // One ref and two unrefs make three messages. The pair on the CRTC adds none.
            EXPECT_EQ(count_of(board(), "OBJ ID: "), 3u);
            drm_mode_object_retire(dev, &counted);
        },
        DRM_DBG_CAT_CORE);
}

// An object has a fixed number of property slots. A property beyond them is dropped with a
// warning, and what was attached before stays as it was.
TEST_F(ModeObjects, ATwentyFifthPropertyIsRefusedWithAWarningNamingTheKind)
{
    kms_objects objs;
    run_kms([&](drm_dev* dev) {
        drm_kms_connector* connector = objs.connector(dev, "DP-1");
        drm_kms_property* dpms = dev->mode_config.dpms_property;
        // Attaches the same property 24 times. Duplicates are not refused and each takes a slot of
        // its own, so one property is enough to fill the array.
        for (u32 i = 0; i < DRM_OBJECT_MAX_PROPERTY; i++)
            drm_object_add_property(&connector->base, dpms, i);
        EXPECT_FALSE(board_has("Failed to attach"));

        // A different property from the one that fills the slots, so the search below can tell
        // that this very call attached nothing.
        drm_object_add_property(&connector->base, dev->mode_config.edid_property, 0);
        EXPECT_TRUE(board_has("Failed to attach object property (type: 0xc0c0c0c0). Please increase "
                              "DRM_OBJECT_MAX_PROPERTY by 1 for each time you see this message on the same object "
                              "type.\n"))
            << board();
        EXPECT_EQ(connector->properties.count, 24);
        EXPECT_EQ(drm_object_find_attached_property(&connector->base, dev->mode_config.edid_property->base.id),
                  nullptr);
    });
}

// Values kept with the object are meant for immutable properties on an atomic device. Storing or
// fetching one for a property that was never attached fails with -EINVAL.
TEST_F(ModeObjects, StoredValuesBelongToAttachedPropertiesOnly)
{
    kms_objects objs;
    run_kms([&](drm_dev* dev) {
        mode_config* c = &dev->mode_config;
        drm_kms_plane* plane = objs.plane(dev, DRM_PLANE_TYPE_PRIMARY, 1);
        drm_object_add_property(&plane->base, c->plane_type_property, DRM_PLANE_TYPE_PRIMARY);

        u64 v = 0;
        // Differs from the value given when attaching, so the fetch shows the stored value and not
        // the initial one.
        EXPECT_EQ(drm_object_store_property_value(&plane->base, c->plane_type_property, DRM_PLANE_TYPE_CURSOR), 0);
        EXPECT_EQ(drm_object_fetch_property_value(&plane->base, c->plane_type_property, &v), 0);
        EXPECT_EQ(v, static_cast<u64>(DRM_PLANE_TYPE_CURSOR));
        EXPECT_FALSE(board_has("WARNING")) << "an immutable property may be stored on an atomic device";

        // Neither this property nor the one fetched next is attached to the plane, hence both
        // errors. Both are also mutable, which is what the warning checked afterwards is about.
        EXPECT_EQ(drm_object_store_property_value(&plane->base, c->prop_src_x, 1), -EINVAL);
        EXPECT_EQ(drm_object_fetch_property_value(&plane->base, c->prop_crtc_id, &v), -EINVAL);
        EXPECT_TRUE(board_has("WARNING")) << "a mutable one is kept in states on an atomic device";
    });
}

// The plane has two atomic properties with an immutable, non-atomic one between them. A legacy
// client is told of 1 property, an atomic client of 3.
TEST_F(ModeObjects, ThePropertiesRequestListsWhatTheClientMaySee)
{
    kms_objects objs;
    run_kms([&](drm_dev* dev) {
        mode_config* c = &dev->mode_config;
        drm_kms_plane* plane = objs.plane(dev, DRM_PLANE_TYPE_PRIMARY, 1);
        drm_kms_encoder* encoder = objs.encoder(dev, 1, 0);
        drm_object_add_property(&plane->base, c->prop_src_x, 7);
        drm_object_add_property(&plane->base, c->plane_type_property, DRM_PLANE_TYPE_PRIMARY);
        // A negative position is passed as its two's complement in u64, as signed range properties
        // expect.
        drm_object_add_property(&plane->base, c->prop_crtc_x, static_cast<u64>(-5));
        // On an atomic device the values of mutable properties come from
        // the plane's current state.
        drm_kms_plane_state state{};
        // The state is a local of the lambda, so the plane must let go of it before the device is
        // torn down; the last line does that.
        state.plane = plane;
        state.src_x = 7;
        plane->state = &state;

        u8* user = user_buffer(machine(), 256);
        auto* ids = reinterpret_cast<u32*>(user);
        // Values are 64 bits wide and ids 32, so they sit in separate arrays. The 64 bytes before
        // this one hold 16 ids, more than any count used here.
        auto* values = reinterpret_cast<u64*>(user + 64);
        drm_file_priv legacy_client{};
        drm_file_priv atomic_client{};
        atomic_client.atomic = 1;

        // Returns the count the request wrote back, which is the number of visible properties and
        // may exceed the room offered.
        auto request = [&](drm_file_priv* file, u32 obj_id, u32 type, u32 count, int* ret) {
            drm_mode_obj_get_props_arg arg{};
            arg.props_ptr = user_field(ids);
            arg.prop_values_ptr = user_field(values);
            arg.count_props = count;
            arg.obj_id = obj_id;
            arg.obj_type = type;
            *ret = drm_ioctl_mode_obj_getproperties(dev, &arg, file);
            return arg.count_props;
        };

        int ret;
        // Filled with 0xee and not with zeros, so that an untouched byte cannot be mistaken for a
        // written value of 0.
        std::memset(user, 0xee, 256);
        EXPECT_EQ(request(&legacy_client, plane->base.id, DRM_MODE_OBJECT_PLANE, 0, &ret), 1u);
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(user[0], 0xee) << "count 0 asks only for the number";
        EXPECT_EQ(request(&legacy_client, plane->base.id, DRM_MODE_OBJECT_PLANE, 5, &ret), 1u);
        // The visible property moves up to slot 0, although it was attached second: hidden ones
        // leave no gap.
        EXPECT_EQ(ids[0], c->plane_type_property->base.id) << "atomic properties are hidden";
        EXPECT_EQ(values[0], static_cast<u64>(DRM_PLANE_TYPE_PRIMARY));

        std::memset(user, 0xee, 256);
        // Kind 0 accepts any object. There is room for 2 of the 3, so slots 0 and 1 are filled and
        // slot 2 keeps its 0xee bytes.
        EXPECT_EQ(request(&atomic_client, plane->base.id, 0, 2, &ret), 3u);
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(ids[0], c->prop_src_x->base.id);
        EXPECT_EQ(values[0], 7u);
        EXPECT_EQ(ids[1], c->plane_type_property->base.id);
        EXPECT_EQ(ids[2], 0xeeeeeeeeu) << "only as many as the count allows";

        request(&atomic_client, plane->base.id, DRM_MODE_OBJECT_CRTC, 0, &ret);
        // The id exists but belongs to a plane, and a kind that does not match is answered like an
        // unknown id.
        EXPECT_EQ(ret, -ENOENT);
        request(&atomic_client, encoder->base.id, 0, 0, &ret);
        EXPECT_EQ(ret, -EINVAL) << "encoders carry no properties";

        drm_mode_obj_get_props_arg bad{};
        // The count of 3 makes the request try to write ids here, and so meet the bad address
        // after it has taken its locks.
        bad.props_ptr = 0x10;  // not the client's memory
        bad.prop_values_ptr = user_field(values);
        bad.count_props = 3;
        bad.obj_id = plane->base.id;
        EXPECT_EQ(drm_ioctl_mode_obj_getproperties(dev, &bad, &atomic_client), -EFAULT);
        // Checked after the failing request because an early return is where a lock could stay
        // held.
        EXPECT_FALSE(drm_modeset_is_locked(&c->connection_mutex)) << "the request drops its locks";
        plane->state = nullptr;
    });
}
