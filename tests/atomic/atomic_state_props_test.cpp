// Updates built the way a client builds them, by property sets on objects,
// through the core check: a valid lit pipe, then one edit per case.
#include "atomic_state_fixture.h"

#include <drm/drm_mode_object.h>

#include <cstring>

using namespace vmod;

using AtomicStateProps = AtomicStateTest;

namespace {

// One property set: the object, the property's name, the value.
struct atst_props_set {
    drm_kms_object* obj;
    const char* name;
    u64 value;
};

drm_kms_property* atst_props_find(drm_kms_object* obj, const char* name)
{
    for (s32 i = 0; obj->properties && i < obj->properties->count; i++)
        if (std::strcmp(obj->properties->properties[i]->name, name) == 0)
            return obj->properties->properties[i];
    ADD_FAILURE() << "no property " << name;
    return nullptr;
}

// Applies the sets in order; the first error.
int atst_props_apply(drm_kms_atomic_state* state, drm_file_priv* file, const std::vector<atst_props_set>& sets)
{
    for (const atst_props_set& s : sets) {
        drm_kms_property* property = atst_props_find(s.obj, s.name);
        if (!property)
            return -ENOENT;
        int ret = drm_atomic_set_property_value(state, file, s.obj, property, s.value);
        if (ret)
            return ret;
    }
    return 0;
}

struct atst_props_case {
    const char* what;
    std::vector<atst_props_set> sets;  // after the valid update's
    int set_result;                    // of the property sets
    int check_result;                  // of the check, when the sets went in
    const char* message;
};

}  // namespace

TEST_F(AtomicStateProps, UpdatesBuiltByPropertySetsThroughTheCoreCheck)
{
    run_update([&](drm_dev* dev, drm_file_priv* file, drm_kms_atomic_state* state) {
        drm_kms_crtc* crtc = &display.crtcs[0];
        drm_kms_crtc* other = &display.crtcs[1];
        drm_kms_plane* primary = crtc->primary;
        drm_kms_plane* cursor = crtc->cursor;
        drm_plane_enable_fb_damage_clips(primary);
        drm_kms_object* c = &crtc->base;
        drm_kms_object* p = &primary->base;
        drm_kms_object* k = &cursor->base;
        drm_kms_object* dp = &display.connectors[0]->base;

        drm_kms_framebuffer* fb = this->fb(dev, file, 1024, 768);
        drm_kms_framebuffer* nv12 = this->fb(dev, file, 64, 64, DRM_FORMAT_MOD_LINEAR, DRM_FORMAT_NV12);
        drm_kms_mode_info user;
        const drm_kms_mode xga = atst_mode_xga();
        drm_mode_to_user(&user, &xga);
        drm_kms_blob* mode = drm_property_blob_new(dev, sizeof user, &user);
        const drm_mode_rect outside[] = {{0, 0, 1024, 769}};
        drm_kms_blob* damage = drm_property_blob_new(dev, sizeof outside, outside);
        ASSERT_FALSE(IS_ERR(mode));
        ASSERT_FALSE(IS_ERR(damage));

        const std::vector<atst_props_set> lit = {
            {c, "MODE_ID", mode->base.id}, {c, "ACTIVE", 1},          {p, "FB_ID", fb->base.id},
            {p, "CRTC_ID", c->id},         {p, "CRTC_W", 1024},       {p, "CRTC_H", 768},
            {p, "SRC_W", 1024u << 16},     {p, "SRC_H", 768u << 16},  {dp, "CRTC_ID", c->id},
        };
        const atst_props_case cases[] = {
            {"a lit pipe", {}, 0, 0, ""},
            {"framebuffer taken away", {{p, "FB_ID", 0}}, 0, -EINVAL, "] CRTC set but no FB"},
            {"CRTC taken away", {{p, "CRTC_ID", 0}}, 0, -EINVAL, "] FB set but no CRTC"},
            {"plane on a CRTC it cannot reach", {{p, "CRTC_ID", other->base.id}}, 0, -EINVAL, "Invalid [CRTC:"},
            {"format the cursor does not take",
             {{k, "FB_ID", nv12->base.id}, {k, "CRTC_ID", c->id}, {k, "CRTC_W", 64}, {k, "CRTC_H", 64},
              {k, "SRC_W", 64u << 16}, {k, "SRC_H", 64u << 16}},
             0, -EINVAL, "invalid pixel format NV12"},
            {"source a 16.16 unit too wide", {{p, "SRC_W", (1024u << 16) + 1}}, 0, -ENOSPC,
             "invalid source coordinates 1024.000015x768"},
            {"negative CRTC position is fine", {{p, "CRTC_X", static_cast<u64>(-100)}}, 0, 0, ""},
            {"CRTC x plus width past the signed range", {{p, "CRTC_X", 0x7fffffffu - 1023}}, 0, -ERANGE,
             "invalid CRTC coordinates 1024x768+2147482624+0"},
            // The property's own range refuses before any state changes.
            {"CRTC width past the property's range", {{p, "CRTC_W", 0x80000000u}}, -EINVAL, 0, ""},
            {"damage clip below the framebuffer", {{p, "FB_DAMAGE_CLIPS", damage->base.id}}, 0, -EINVAL,
             "invalid damage clip 0 0 1024 769"},
            {"active without a mode", {{c, "MODE_ID", 0}}, 0, -EINVAL, "] active without enabled"},
            {"mode kept, pipe off", {{c, "ACTIVE", 0}}, 0, 0, ""},
            {"driver refuses", {}, 0, -EBUSY, "atomic driver check for"},
        };
        for (const atst_props_case& t : cases) {
            drm_atomic_state_empty(state);
            atst_check_result = std::strcmp(t.what, "driver refuses") == 0 ? -EBUSY : 0;
            ASSERT_EQ(atst_props_apply(state, file, lit), 0) << t.what;
            machine().debug_board().clear();
            EXPECT_EQ(atst_props_apply(state, file, t.sets), t.set_result) << t.what << "\n" << board();
            if (t.set_result)
                continue;
            EXPECT_EQ(drm_atomic_state_check(state), t.check_result) << t.what << "\n" << board();
            EXPECT_TRUE(board_has(t.message)) << t.what << "\n" << board();
        }
        atst_check_result = 0;

        // The valid update commits; the states it installs read back.
        drm_atomic_state_empty(state);
        ASSERT_EQ(atst_props_apply(state, file, lit), 0);
        ASSERT_EQ(drm_atomic_commit_blocking(state), 0);
        EXPECT_EQ(primary->state->fb, fb);
        EXPECT_EQ(crtc->state->plane_mask, drm_plane_mask(primary));
        EXPECT_EQ(crtc->state->connector_mask, drm_connector_mask(display.connectors[0]));
        EXPECT_EQ(crtc->state->mode_id_blob, mode);

        drm_atomic_state_empty(state);
        drm_property_blob_unref(mode);
        drm_property_blob_unref(damage);
        drm_framebuffer_unref(fb);
        drm_framebuffer_unref(nv12);
    });
}
