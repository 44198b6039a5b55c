// Plane blending: the alpha, rotation, zpos and blend-mode properties as
// the display code creates them, rotation reduction, and the normalised
// stacking order of the planes on each CRTC of an update.
#include "colour_support.h"

using namespace vmod;

using ColourBlend = ColourTest;

namespace {

// "value name" of each entry, in list order.
std::vector<std::string> colour_blend_entries(const drm_kms_property* prop)
{
    std::vector<std::string> out;
    // The const_cast only satisfies the list walker, since the loop reads the entries and changes
    // nothing.
    for (drm_kms_property_enum* e :
         drm_list_entries(const_cast<list_head*>(&prop->enum_list), &drm_kms_property_enum::head))
        out.push_back(std::to_string(e->value) + " " + e->name);
    return out;
}

// The value attached to the object for the property, or -1 when none is.
s64 colour_blend_attached(const drm_kms_object* obj, const drm_kms_property* prop)
{
    // Matches by pointer, not by name, so a property of the same name made for another plane does
    // not count.
    for (s32 i = 0; i < obj->properties->count; i++)
        if (obj->properties->properties[i] == prop)
            return static_cast<s64>(obj->properties->values[i]);
    // The tests here compare against small non-negative values, at most 0xffff, so -1 cannot be
    // taken for an attached one.
    return -1;
}

}  // namespace

TEST_F(ColourBlend, BlendModeSetsMustBeKnownAndIncludePremultiplied)
{
    // For a refused set, entries stays empty and is not compared, because the loop moves on after
    // checking that the plane is unchanged.
    struct Case {
        u32 supported;
        int result;
        std::vector<std::string> entries;
    };
    // Bit n of supported stands for the entry with value n: 0x5 has bits 0 and 2 and so gives "0
    // Pre-multiplied" and "2 None". Bit 0 is required, which is why 0x2 and 0x0 fail; 0x9 has it
    // but fails on bit 3.
    const Case cases[] = {
        {0x1, 0, {"0 Pre-multiplied"}},
        {0x3, 0, {"0 Pre-multiplied", "1 Coverage"}},
        {0x5, 0, {"2 None", "0 Pre-multiplied"}},
        {0x7, 0, {"2 None", "0 Pre-multiplied", "1 Coverage"}},  // None first, whatever the values
        {0x2, -EINVAL, {}},                                      // coverage only
        {0x0, -EINVAL, {}},
        {0x9, -EINVAL, {}},  // a mode past the known three
    };
    colour_display d;
    run_colour([&](drm_dev* dev, drm_file_priv*) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.supported);
            // A new plane for each case, so that a property left by an earlier case cannot satisfy
            // or spoil the checks of this one.
            drm_kms_plane* plane = d.plane(dev, DRM_PLANE_TYPE_OVERLAY);
            // The log keeps growing across the cases of one run, so warnings are compared with a
            // count taken just before the call.
            size_t warnings = count_of(board(), "WARNING");
            // A plane already carries properties when it is created; a refused call must leave
            // their number as it was.
            s32 standard = plane->properties.count;
            ASSERT_EQ(drm_plane_add_blend_mode_prop(plane, c.supported), c.result);
            // A refusal warns exactly once and leaves neither a property pointer nor an attachment
            // behind.
            if (c.result) {
                EXPECT_EQ(plane->blend_mode_property, nullptr);
                EXPECT_EQ(plane->properties.count, standard);
                EXPECT_EQ(count_of(board(), "WARNING"), warnings + 1);
                continue;
            }
            const drm_kms_property* prop = plane->blend_mode_property;
            ASSERT_NE(prop, nullptr);
            EXPECT_STREQ(prop->name, "pixel blend mode");
            EXPECT_TRUE(drm_property_type_is(prop, DRM_MODE_PROP_ENUM));
            EXPECT_EQ(colour_blend_entries(prop), c.entries);
            // The default is pre-multiplied for all the accepted sets, even where "None" comes
            // first in the list.
            EXPECT_EQ(colour_blend_attached(&plane->base, prop), DRM_MODE_BLEND_PREMULTI);
            EXPECT_EQ(count_of(board(), "WARNING"), warnings);
        }
    });
}

TEST_F(ColourBlend, RotationOffersTheSupportedBitsAndWarnsAboutBadDefaults)
{
    struct Case {
        u32 rotation;
        u32 supported;
        size_t warnings;
        std::vector<std::string> entries;
    };
    // An entry's value is a bit number, while the default and supported columns are masks:
    // rotate-180 is entry 2 and mask 0x4. The default needs exactly one angle and must lie within
    // supported, and supported needs an angle too. Reflect-x alone has no angle in either mask,
    // hence its two warnings.
    const Case cases[] = {
        {DRM_MODE_ROTATE_0, DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_180, 0, {"0 rotate-0", "2 rotate-180"}},
        {DRM_MODE_ROTATE_0, 0x3f, 0,
         {"0 rotate-0", "1 rotate-90", "2 rotate-180", "3 rotate-270", "4 reflect-x", "5 reflect-y"}},
        {DRM_MODE_ROTATE_180 | DRM_MODE_REFLECT_X, DRM_MODE_ROTATE_180 | DRM_MODE_REFLECT_X, 0,
         {"2 rotate-180", "4 reflect-x"}},
        // Each fault warns and the property is still made.
        {DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_90, 0xf, 1, {"0 rotate-0", "1 rotate-90", "2 rotate-180", "3 rotate-270"}},
        {DRM_MODE_ROTATE_90, DRM_MODE_ROTATE_0, 1, {"0 rotate-0"}},
        {DRM_MODE_REFLECT_X, DRM_MODE_REFLECT_X, 2, {"4 reflect-x"}},
    };
    colour_display d;
    run_colour([&](drm_dev* dev, drm_file_priv*) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.rotation);
            drm_kms_plane* plane = d.plane(dev, DRM_PLANE_TYPE_PRIMARY);
            size_t warnings = count_of(board(), "WARNING");
            // The call succeeds even for the faulty rows; the warning count is the one sign of a
            // bad default.
            ASSERT_EQ(drm_plane_add_rotation_prop(plane, c.rotation, c.supported), 0);
            EXPECT_EQ(count_of(board(), "WARNING"), warnings + c.warnings);
            const drm_kms_property* prop = plane->rotation_property;
            ASSERT_NE(prop, nullptr);
            EXPECT_TRUE(drm_property_type_is(prop, DRM_MODE_PROP_BITMASK));
            EXPECT_EQ(colour_blend_entries(prop), c.entries);
            // The attached value is the whole mask, not an entry number: rotate-180 with reflect-x
            // is 0x4 | 0x10 = 0x14. The plane's current state must hold the same mask, or clients
            // would read a rotation that differs from the one in force.
            EXPECT_EQ(colour_blend_attached(&plane->base, prop), c.rotation);
            EXPECT_EQ(plane->state->rotation, c.rotation);
        }
    });
}

TEST_F(ColourBlend, RotationReduceUsesTheOtherReflection)
{
    constexpr u32 r0 = DRM_MODE_ROTATE_0, r90 = DRM_MODE_ROTATE_90, r180 = DRM_MODE_ROTATE_180,
                  r270 = DRM_MODE_ROTATE_270, rx = DRM_MODE_REFLECT_X, ry = DRM_MODE_REFLECT_Y;
    struct Case {
        u32 rotation;
        u32 supported;
        u32 expected;
    };
    // When a requested bit is unsupported, both reflection bits are inverted and the angle moves
    // on by 180 degrees, which describes the same picture. For example r180 | ry (0x24) becomes r0
    // | rx (0x11). The result is not held to the supported mask: r270 with 0x7 gives r90 | rx | ry
    // (0x32), so a caller has to compare the result with what it supports.
    const Case cases[] = {
        {r0 | rx, r0 | rx, r0 | rx},            // supported: unchanged
        {r0 | rx, r0 | r180 | ry, r180 | ry},   // x-flip is y-flip turned by 180
        {r180 | ry, r0 | rx, r0 | rx},
        {r90 | rx, 0x3f & ~rx, r270 | ry},
        {r270, r0 | r90 | r180, r90 | rx | ry},  // both reflections flip too
        {rx, r0 | r90, r90 | ry},                // no angle: 90 degrees
    };
    // The reduction works on the two masks alone, so this test needs neither a device nor a plane.
    for (const Case& c : cases)
        EXPECT_EQ(drm_rotation_reduce(c.rotation, c.supported), c.expected) << c.rotation << " " << c.supported;
}

TEST_F(ColourBlend, AlphaAndZposPropertiesSetThePlaneState)
{
    colour_display d;
    run_colour([&](drm_dev* dev, drm_file_priv*) {
        drm_kms_plane* plane = d.plane(dev, DRM_PLANE_TYPE_OVERLAY);
        ASSERT_EQ(drm_plane_add_alpha_prop(plane), 0);
        const drm_kms_property* alpha = plane->alpha_property;
        ASSERT_NE(alpha, nullptr);
        EXPECT_STREQ(alpha->name, "alpha");
        // A range property keeps its minimum in values[0] and its maximum in values[1]; the zpos
        // checks below read them the same way.
        ASSERT_EQ(alpha->num_values, 2u);
        EXPECT_EQ(alpha->values[0], 0u);
        EXPECT_EQ(alpha->values[1], 0xffffu);
        EXPECT_EQ(colour_blend_attached(&plane->base, alpha), 0xffff);
        EXPECT_EQ(plane->state->alpha, 0xffff);

        // A fixed zpos is a range whose two ends are equal, here 3 to 3, and the immutable flag
        // keeps clients from setting it.
        ASSERT_EQ(drm_plane_add_fixed_zpos_prop(plane, 3), 0);
        const drm_kms_property* fixed = plane->zpos_property;
        ASSERT_NE(fixed, nullptr);
        EXPECT_STREQ(fixed->name, "zpos");
        EXPECT_TRUE(fixed->flags & DRM_MODE_PROP_IMMUTABLE);
        EXPECT_EQ(fixed->values[0], 3u);
        EXPECT_EQ(fixed->values[1], 3u);
        EXPECT_EQ(plane->state->zpos, 3u);
        // Until an update is normalised, the normalised zpos simply starts out as the plain one.
        EXPECT_EQ(plane->state->zpos_normalized, 3u);

        // The first plane already has its zpos property, so the mutable kind is tried on a second
        // plane.
        drm_kms_plane* other = d.plane(dev, DRM_PLANE_TYPE_OVERLAY);
        // The arguments are the initial value 2, then the minimum 1 and the maximum 6.
        ASSERT_EQ(drm_plane_add_zpos_prop(other, 2, 1, 6), 0);
        EXPECT_FALSE(other->zpos_property->flags & DRM_MODE_PROP_IMMUTABLE);
        EXPECT_EQ(other->zpos_property->values[0], 1u);
        EXPECT_EQ(other->zpos_property->values[1], 6u);
        EXPECT_EQ(colour_blend_attached(&other->base, other->zpos_property), 2);
        EXPECT_EQ(other->state->zpos_normalized, 2u);
        EXPECT_FALSE(board_has("WARNING"));
    });
}

namespace {

// Planes 0-3 on crtc-0 and plane 4 on crtc-1 (their primaries are planes 0
// and 4), every plane able to go on either.
struct colour_zpos_rig {
    colour_display d;
    std::vector<drm_kms_plane*> planes;
    std::vector<drm_kms_crtc*> crtcs;

    void build(drm_dev* dev, const std::vector<u32>& zpos)
    {
        // i % 4 is zero for 0 and 4 alone, which makes those two the primaries. Creation order
        // also makes the object ids rise with the index, and the expected results for equal zpos
        // rely on that.
        for (int i = 0; i < 5; i++)
            planes.push_back(d.plane(dev, i % 4 ? DRM_PLANE_TYPE_OVERLAY : DRM_PLANE_TYPE_PRIMARY, 0x3));
        crtcs.push_back(d.crtc(dev, planes[0]));
        crtcs.push_back(d.crtc(dev, planes[4]));
        for (int i = 0; i < 5; i++) {
            // This writes the current states directly, as if an earlier update had installed them.
            // A plane's crtc and that CRTC's plane_mask must agree, so both are set here.
            drm_kms_crtc* crtc = crtcs[i < 4 ? 0 : 1];
            planes[i]->state->crtc = crtc;
            planes[i]->state->zpos = zpos[i];
            // With five planes a computed position is at most 4, so a 99 found later proves that
            // the normalisation did not touch the plane.
            planes[i]->state->zpos_normalized = 99;
            crtc->state->plane_mask |= drm_plane_mask(planes[i]);
        }
    }

    // Runs edit on a new update, then the normalisation, then check; the
    // update and its locks go afterwards.
    template <typename Edit, typename Check>
    void update(drm_dev* dev, Edit edit, Check check)
    {
        drm_kms_acquire_ctx ctx;
        drm_modeset_acquire_ctx_init(&ctx, 0);
        drm_kms_atomic_state* state = drm_atomic_state_create(dev);
        ASSERT_NE(state, nullptr);
        // Must be set before edit runs, because fetching a state takes the object's lock through
        // this context.
        state->acquire_ctx = &ctx;
        edit(state);
        ASSERT_EQ(drm_atomic_zpos_normalise(dev, state), 0);
        // The new states belong to the update, so check has to look at them before the reference
        // is dropped. The locks are released after that, and the context is finished last, once it
        // holds none.
        check(state);
        drm_atomic_state_put(state);
        drm_modeset_unlock_ctx_locks(&ctx);
        drm_modeset_acquire_ctx_fini(&ctx);
    }

    drm_kms_plane_state* plane_state(drm_kms_atomic_state* state, int i)
    {
        // The first fetch copies the current state into the update and later ones return that same
        // copy, so edits add up and the 99 from build carries over.
        drm_kms_plane_state* s = drm_atomic_fetch_plane_state(state, planes[i]);
        EXPECT_FALSE(IS_ERR(s));
        return s;
    }
    drm_kms_crtc_state* crtc_state(drm_kms_atomic_state* state, int i)
    {
        drm_kms_crtc_state* s = drm_atomic_fetch_crtc_state(state, crtcs[i]);
        EXPECT_FALSE(IS_ERR(s));
        return s;
    }

    // The new normalised zpos of each plane, -1 for a plane not in the update.
    std::vector<int> normalized(drm_kms_atomic_state* state) const
    {
        std::vector<int> out;
        for (drm_kms_plane* p : planes) {
            // Uses the lookup that returns null for a plane outside the update; fetching here
            // would add the plane and hide what the normalisation had left out.
            const drm_kms_plane_state* s = drm_atomic_get_new_plane_state(state, p);
            out.push_back(s ? static_cast<int>(s->zpos_normalized) : -1);
        }
        return out;
    }
    bool reordered(drm_kms_atomic_state* state, int i) const
    {
        const drm_kms_crtc_state* s = drm_atomic_get_new_crtc_state(state, crtcs[i]);
        // A CRTC that is not in the update counts as not reordered.
        return s && (s->changed & DRM_CRTC_ZPOS_REORDERED);
    }
};

}  // namespace

TEST_F(ColourBlend, ZposNormalisationOrdersByZposThenPlaneId)
{
    struct Case {
        const char* what;
        std::vector<u32> zpos;  // current, planes 0-4
        int changed_plane;      // the one plane the update edits
        u32 new_zpos;
        std::vector<int> expected;  // normalised, planes 0-4; crtc-1 is left alone
    };
    // The result is the plane's rank on its CRTC, lowest zpos first, with the lower id below on a
    // tie. In "clashing", plane 3 drops to 0, so the zpos values are 5, 1, 5, 0 and the order is
    // planes 3, 1, 0, 2, giving ranks 2, 1, 3, 0. In "distinct" the order stays as it was, yet the
    // changed zpos still marks the CRTC.
    const Case cases[] = {
        {"distinct", {0, 1, 2, 3, 0}, 3, 4, {0, 1, 2, 3, -1}},
        {"all equal: by id", {3, 3, 3, 0, 0}, 3, 3, {0, 1, 2, 3, -1}},
        {"raised to the top", {0, 1, 2, 3, 0}, 0, 10, {3, 0, 1, 2, -1}},
        {"clashing", {5, 1, 5, 9, 0}, 3, 0, {2, 1, 3, 0, -1}},
        {"clashing at the bottom", {2, 0, 2, 7, 0}, 3, 0, {2, 0, 3, 1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case, since build appends to the plane and CRTC lists and the indices
        // would otherwise still lead to the previous case's objects.
        colour_zpos_rig rig;
        run_colour([&](drm_dev* dev, drm_file_priv*) {
            rig.build(dev, c.zpos);
            rig.update(
                dev,
                [&](drm_kms_atomic_state* state) {
                    rig.plane_state(state, c.changed_plane)->zpos = c.new_zpos;
                    rig.crtc_state(state, 1);  // in the update, nothing changed
                },
                [&](drm_kms_atomic_state* state) {
                    // The edit fetched one plane of crtc-0, but ranks are wanted for all four: the
                    // normalisation must bring the others in itself. Plane 4 stays out because
                    // crtc-1 has nothing to reorder.
                    EXPECT_EQ(rig.normalized(state), c.expected);
                    EXPECT_TRUE(rig.reordered(state, 0));
                    EXPECT_FALSE(rig.reordered(state, 1));
                    // The planes added by the normalisation are locked under the update.
                    for (int i = 0; i < 4; i++)
                        EXPECT_TRUE(drm_modeset_is_locked(&rig.planes[i]->mutex)) << i;
                });
            EXPECT_TRUE(board_has("[CRTC:" + std::to_string(rig.crtcs[0]->base.id) +
                                  ":crtc-0] calculating normalized zpos values"));
            EXPECT_FALSE(board_has(":crtc-1] calculating normalized zpos values"));
        });
    }
}

TEST_F(ColourBlend, ZposUnchangedLeavesTheCrtcAlone)
{
    colour_zpos_rig rig;
    run_colour([&](drm_dev* dev, drm_file_priv*) {
        rig.build(dev, {0, 1, 2, 3, 0});
        rig.update(
            dev,
            [&](drm_kms_atomic_state* state) {
                rig.plane_state(state, 1)->alpha = 0x8000;  // an edit that is not a zpos change
            },
            [&](drm_kms_atomic_state* state) {
                // Plane 1 is in the update through the edit and keeps its 99; the other planes
                // were not pulled in.
                EXPECT_EQ(rig.normalized(state), (std::vector<int>{-1, 99, -1, -1, -1}));
                EXPECT_FALSE(rig.reordered(state, 0));
            });
        EXPECT_FALSE(board_has("calculating normalized zpos values"));
    });
}

TEST_F(ColourBlend, MovingAPlaneRenormalisesBothCrtcs)
{
    colour_zpos_rig rig;
    run_colour([&](drm_dev* dev, drm_file_priv*) {
        // Plane 1's zpos of 4 falls between planes 2 and 3 on crtc-0, and just above plane 4 on
        // crtc-1, so the move shows in the ranks of both.
        rig.build(dev, {0, 4, 2, 6, 3});
        rig.update(
            dev,
            [&](drm_kms_atomic_state* state) {
                // Plane 1 leaves crtc-0 for crtc-1 with its zpos unchanged.
                rig.plane_state(state, 1)->crtc = rig.crtcs[1];
                // Setting crtc directly leaves the masks alone, so the plane's bit is moved by
                // hand from the old CRTC to the new one. Without this the two would disagree about
                // where the plane is.
                rig.crtc_state(state, 0)->plane_mask &= ~drm_plane_mask(rig.planes[1]);
                rig.crtc_state(state, 1)->plane_mask |= drm_plane_mask(rig.planes[1]);
            },
            [&](drm_kms_atomic_state* state) {
                // crtc-0: planes 0, 2, 3 at 0, 2, 6; crtc-1: plane 4 (3) below plane 1 (4).
                EXPECT_EQ(rig.normalized(state), (std::vector<int>{0, 1, 1, 2, 0}));
                // No zpos value differs from the current state, so the move alone has to trigger
                // both CRTCs.
                EXPECT_TRUE(rig.reordered(state, 0));
                EXPECT_TRUE(rig.reordered(state, 1));
            });
    });
}

TEST_F(ColourBlend, ACrtcLeftWithoutPlanesIsStillMarkedReordered)
{
    colour_zpos_rig rig;
    run_colour([&](drm_dev* dev, drm_file_priv*) {
        rig.build(dev, {0, 1, 2, 3, 0});
        rig.update(
            dev,
            [&](drm_kms_atomic_state* state) {
                // Taking away the single plane of crtc-1 needs both steps: the plane lets go of
                // its CRTC and the CRTC's mask becomes empty.
                rig.plane_state(state, 4)->crtc = nullptr;
                rig.crtc_state(state, 1)->plane_mask = 0;
            },
            [&](drm_kms_atomic_state* state) {
                EXPECT_TRUE(rig.reordered(state, 1));
                // Plane 4 is in the update but on no CRTC, so it gets no rank and keeps 99. Planes
                // 0 to 3 never enter the update.
                EXPECT_EQ(rig.normalized(state), (std::vector<int>{-1, -1, -1, -1, 99}));
                EXPECT_FALSE(rig.reordered(state, 0));
            });
        // The pass over crtc-1 starts because its set of planes changed, but it finds no plane to
        // process.
        EXPECT_TRUE(board_has(":crtc-1] calculating normalized zpos values"));
        EXPECT_FALSE(board_has("processing zpos value"));
    });
}
