// CRTCs and planes: set-up as the display code does it (names, indices,
// possible CRTCs, properties in attach order, the "IN_FORMATS" blob), the
// format and update checks, teardown, and the CRTC and plane requests.
#include "kms_fb_support.h"

#include <cstring>

using namespace vmod;

using CrtcPlane = KmsFbTest;

namespace {

// "name=value" of each attached property, in attach order.
std::vector<std::string> crtcplane_props(drm_kms_object* obj)
{
    // Values are printed as signed numbers, so an all-ones value reads as -1, as with
    // "IN_FENCE_FD=-1". The result keeps the attach order, and comparing it whole also catches an
    // extra or a moved property.
    std::vector<std::string> out;
    for (s32 i = 0; i < obj->properties->count; i++)
        out.push_back(std::string(obj->properties->properties[i]->name) + "=" +
                      std::to_string(static_cast<s64>(obj->properties->values[i])));
    return out;
}

// Returns the value of the first property with this name. A missing one fails the test but still
// returns 0, so the caller goes on with a value that could also be a real one.
u64 crtcplane_prop_value(drm_kms_object* obj, const char* name)
{
    for (s32 i = 0; i < obj->properties->count; i++)
        if (std::strcmp(obj->properties->properties[i]->name, name) == 0)
            return obj->properties->values[i];
    ADD_FAILURE() << "no property " << name;
    return 0;
}

// Appends the value's bytes as they lie in memory, with nothing between two values. Padding that
// belongs to the expected layout must be written by the caller as a value of its own.
template <typename T>
void crtcplane_put(std::vector<u8>& v, T value)
{
    const auto* p = reinterpret_cast<const u8*>(&value);
    v.insert(v.end(), p, p + sizeof(T));
}

}  // namespace

TEST_F(CrtcPlane, ThreePipesWithNamesPropertiesAndFormatBlobs)
{
    // Declared outside the callback so that the records outlive the run_fb call whose device
    // points at them. The other tests here do the same with their displays and deques.
    kmsfb_display d;
    run_fb([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        d.build(dev, 3);
        mode_config* c = &dev->mode_config;
        ASSERT_EQ(c->num_crtc, 3);
        // Each pipe brings a primary and then a cursor plane, so three pipes make six: planes 0, 2
        // and 4 are primary, 1, 3 and 5 are cursors.
        ASSERT_EQ(c->num_total_plane, 6);
        EXPECT_TRUE(c->allow_fb_modifiers);

        for (u32 i = 0; i < 3; i++) {
            drm_kms_crtc* crtc = &d.crtcs[i];
            EXPECT_EQ(std::string(crtc->name), "crtc-" + std::to_string(i));
            EXPECT_EQ(crtc->index, i);
            EXPECT_EQ(drm_crtc_find_by_index(dev, i), crtc);
            // The name joins the object id and the CRTC's name: a first CRTC with id 40 would give
            // "CRTC:40-crtc-0". The id is read from the object, as the test doesn't fix it.
            EXPECT_EQ(std::string(crtc->timeline_name),
                      "CRTC:" + std::to_string(crtc->base.id) + "-crtc-" + std::to_string(i));
            // Planes without a mask get exactly their CRTC's bit.
            EXPECT_EQ(crtc->primary->possible_crtcs, 1u << i);
            EXPECT_EQ(crtc->cursor->possible_crtcs, 1u << i);
            // Compares the complete list, so a property that is added, dropped or attached in
            // another place fails here.
            EXPECT_EQ(crtcplane_props(&crtc->base),
                      (std::vector<std::string>{"ACTIVE=0", "MODE_ID=0", "OUT_FENCE_PTR=0", "VRR_ENABLED=0"}));
        }
        EXPECT_EQ(std::string(d.planes[0].name), "plane-0");
        EXPECT_EQ(std::string(d.planes[5].name), "plane-5");
        EXPECT_EQ(drm_plane_find_by_index(dev, 5), &d.planes[5]);
        EXPECT_EQ(drm_plane_find_by_index(dev, 6), nullptr);

        // Plane 1 is the cursor of the first CRTC, hence "type=2" below; plane 0 is a primary
        // plane and reports 1.
        std::vector<std::string> props = crtcplane_props(&d.planes[1].base);
        // Must stop the test when it fails, since the last entry is removed next and index 12 is
        // read further down. The removed entry holds a blob id, which the test can't know
        // beforehand.
        ASSERT_EQ(props.size(), 13u);
        props.pop_back();  // the blob id
        EXPECT_EQ(props, (std::vector<std::string>{"type=2", "FB_ID=0", "IN_FENCE_FD=-1", "CRTC_ID=0", "CRTC_X=0",
                                                   "CRTC_Y=0", "CRTC_W=0", "CRTC_H=0", "SRC_X=0", "SRC_Y=0",
                                                   "SRC_W=0", "SRC_H=0"}));
        EXPECT_EQ(std::string(d.planes[1].properties.properties[12]->name), "IN_FORMATS");
        EXPECT_EQ(crtcplane_prop_value(&d.planes[0].base, "type"), 1u);

        // 3 formats and 2 modifiers: header, formats padded to 8, entries.
        drm_kms_blob* blob =
            drm_property_blob_lookup(dev, static_cast<u32>(crtcplane_prop_value(&d.planes[0].base, "IN_FORMATS")));
        // The lookup returns a counted reference, which is given back once the bytes have been
        // compared.
        ASSERT_NE(blob, nullptr);
        std::vector<u8> want;
        // The header in order: version 1, no flags, 3 formats that start at byte 24, 2 modifiers
        // that start at byte 40. Six values of four bytes make the 24.
        for (u32 v : {1u, 0u, 3u, 24u, 2u, 40u})
            crtcplane_put(want, v);
        for (u32 f : kmsfb_formats)
            crtcplane_put(want, f);
        // Three formats of four bytes end at byte 36. This fills the gap up to 40, where the
        // entries with their 64-bit fields begin.
        crtcplane_put(want, 0u);
        // An entry is a 64-bit mask of formats, the index of the format that bit 0 stands for, a
        // padding word and the modifier, 24 bytes in all. Bit n of the mask means format n of the
        // list, so 0x7 covers the three formats.
        crtcplane_put<u64>(want, 0x7);  // linear: all three
        crtcplane_put(want, 0u);
        crtcplane_put(want, 0u);
        crtcplane_put<u64>(want, DRM_FORMAT_MOD_LINEAR);
        // Bits 0 and 1 are set for the first two formats. Bit 2, the third format, stays clear
        // because the plane's hook refuses that pair.
        crtcplane_put<u64>(want, 0x3);  // X-tiled: not NV12
        crtcplane_put(want, 0u);
        crtcplane_put(want, 0u);
        crtcplane_put<u64>(want, kmsfb_x_tiled);
        // Checks the expected bytes themselves first: 24 for the header, 16 for the padded formats
        // and 2 times 24 for the entries make 88. The blob's own length must match before 88 bytes
        // are read from it.
        ASSERT_EQ(want.size(), 88u);
        ASSERT_EQ(blob->length, 88u);
        EXPECT_EQ(std::vector<u8>(static_cast<u8*>(blob->data), static_cast<u8*>(blob->data) + 88), want);
        drm_property_blob_unref(blob);

        EXPECT_EQ(count_of(board(), "WARNING"), 0u) << board();
        // Checks the finished configuration as a whole. Warnings are counted before and after it,
        // so that one raised during set-up isn't mistaken for one from this check.
        drm_mode_config_check(dev);
        EXPECT_EQ(count_of(board(), "WARNING"), 0u) << board();
    });
}

TEST_F(CrtcPlane, ModifierListsDecideWhetherModifiersAreAllowed)
{
    std::deque<drm_kms_plane> planes;
    run_fb([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        // The list ends at DRM_FORMAT_MOD_INVALID, which isn't counted: one real modifier gives a
        // modifier_count of 1.
        static constexpr u64 linear_only[] = {DRM_FORMAT_MOD_LINEAR, DRM_FORMAT_MOD_INVALID};
        drm_kms_plane* p = &planes.emplace_back();
        ASSERT_EQ(drm_plane_setup_universal(dev, p, 1, &kmsfb_plane_funcs, kmsfb_formats, 3, linear_only,
                                            DRM_PLANE_TYPE_PRIMARY, "%s-%d", "primary", 7),
                  0);
        EXPECT_EQ(std::string(p->name), "primary-7");
        EXPECT_EQ(p->modifier_count, 1u);
        EXPECT_TRUE(dev->mode_config.allow_fb_modifiers);
        EXPECT_FALSE(board_has("WARNING"));

        drm_kms_plane* bare = &planes.emplace_back();
        // The device already allows modifiers because of the first plane, so a plane without a
        // list draws a warning. It is still set up, and with no name given it is called after its
        // index, 1.
        ASSERT_EQ(drm_plane_setup_universal(dev, bare, 1, &kmsfb_plane_funcs, kmsfb_formats, 2, nullptr,
                                            DRM_PLANE_TYPE_OVERLAY, nullptr),
                  0);
        EXPECT_TRUE(board_has("drm_WARN_ON(config->allow_fb_modifiers)")) << board();
        EXPECT_EQ(std::string(bare->name), "plane-1");

        // Without modifiers or the hook any modifier passes for a listed
        // format; with a list it must be listed; the hook decides when set.
        drm_kms_plane_funcs no_hook = kmsfb_plane_funcs;
        no_hook.format_mod_supported = nullptr;
        // The table is a local copy, so the plane may point at it only until the callback ends.
        // Both planes get the shared table back further down.
        bare->funcs = &no_hook;
        // This plane was set up with two formats and no modifier list, so X-tiled passes for the
        // first format, while NV12, the third, fails whatever the modifier.
        EXPECT_EQ(drm_plane_check_format(bare, DRM_FORMAT_XRGB8888, kmsfb_x_tiled), 0);
        EXPECT_EQ(drm_plane_check_format(bare, DRM_FORMAT_NV12, 0), -EINVAL);  // not listed
        p->funcs = &no_hook;
        EXPECT_EQ(drm_plane_check_format(p, DRM_FORMAT_XRGB8888, 0), 0);
        // The list of this plane holds linear alone. Without the hook the list decides, and
        // X-tiled isn't in it.
        EXPECT_EQ(drm_plane_check_format(p, DRM_FORMAT_XRGB8888, kmsfb_x_tiled), -EINVAL);
        p->funcs = &kmsfb_plane_funcs;
        EXPECT_EQ(drm_plane_check_format(p, DRM_FORMAT_NV12, kmsfb_x_tiled), -EINVAL);
        // One plane that supports the pair is enough: the first lists all three formats, the
        // second just two of them. C8 is in neither list.
        EXPECT_TRUE(drm_any_plane_supports_format(dev, DRM_FORMAT_NV12, 0));
        EXPECT_FALSE(drm_any_plane_supports_format(dev, DRM_FORMAT_C8, 0));
        bare->funcs = &kmsfb_plane_funcs;

        // More than 64 formats, and a 33rd plane, are refused with nothing added.
        static u32 many[65];
        drm_kms_plane* big = &planes.emplace_back();
        // One more than the 64 bits of a format mask can describe. The refusal must leave the
        // count of planes at 2.
        EXPECT_EQ(drm_plane_setup_universal(dev, big, 1, &kmsfb_plane_funcs, many, 65, nullptr,
                                            DRM_PLANE_TYPE_OVERLAY, nullptr),
                  -EINVAL);
        EXPECT_EQ(dev->mode_config.num_total_plane, 2);
    });
}

TEST_F(CrtcPlane, TeardownGivesBackIdsAndTheLimitHolds)
{
    std::deque<drm_kms_plane> planes;
    std::deque<drm_kms_crtc> crtcs;
    run_fb([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        // Fills the device to its limit of 32 planes and 32 CRTCs, as many as a 32-bit mask such
        // as possible_crtcs can name. The planes are set up with an empty mask, which the CRTC
        // set-up fills in.
        for (int i = 0; i < 32; i++) {
            drm_kms_plane* p = &planes.emplace_back();
            ASSERT_EQ(drm_plane_setup_universal(dev, p, 0, &kmsfb_plane_funcs, kmsfb_formats, 1, nullptr,
                                                DRM_PLANE_TYPE_PRIMARY, nullptr),
                      0);
            ASSERT_EQ(drm_crtc_setup_with_planes(dev, &crtcs.emplace_back(), p, nullptr, &kmsfb_crtc_funcs, nullptr),
                      0);
        }
        EXPECT_EQ(std::string(crtcs[31].name), "crtc-31");
        // Cleared so that the two warnings counted below can come from nothing but the two
        // refusals.
        machine().debug_board().clear();
        drm_kms_crtc* extra = &crtcs.emplace_back();
        // Tries a 33rd CRTC, and then a 33rd plane. Each is refused with a warning, and the CRTC
        // count stays at 32.
        EXPECT_EQ(drm_crtc_setup_with_planes(dev, extra, nullptr, nullptr, &kmsfb_crtc_funcs, nullptr), -EINVAL);
        EXPECT_EQ(drm_plane_setup_universal(dev, &planes.emplace_back(), 0, &kmsfb_plane_funcs, kmsfb_formats, 1,
                                            nullptr, DRM_PLANE_TYPE_OVERLAY, nullptr),
                  -EINVAL);
        EXPECT_EQ(count_of(board(), "WARNING"), 2u) << board();
        EXPECT_EQ(dev->mode_config.num_crtc, 32);

        // Saved beforehand because the teardown clears the record, id included, and the lookup
        // below still needs it.
        u32 crtc_id = crtcs[5].base.id;
        drm_crtc_teardown(&crtcs[5]);
        EXPECT_EQ(crtcs[5].name, nullptr);  // the record is cleared
        EXPECT_EQ(dev->mode_config.num_crtc, 31);
        EXPECT_EQ(drm_mode_object_lookup(dev, nullptr, crtc_id, DRM_MODE_OBJECT_CRTC), nullptr);
        // Indices aren't packed after a removal: 31 CRTCs are left, yet the one after the gap is
        // still number 6. Masks made from the old indices therefore keep their meaning.
        EXPECT_EQ(crtcs[6].index, 6u);  // the others keep their indices
    });
}

TEST_F(CrtcPlane, OutFencesFollowTheCrtcTimeline)
{
    kmsfb_display d;
    run_fb([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        d.build(dev, 2);
        // Sequence numbers count up per CRTC from 1, and each CRTC has a fence context of its own.
        // Fences of one CRTC can thus be ordered by number, while numbers from two CRTCs say
        // nothing about each other.
        dma_fence_base* a = drm_crtc_new_out_fence(&d.crtcs[1]);
        dma_fence_base* b = drm_crtc_new_out_fence(&d.crtcs[1]);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->seqno, 1u);
        EXPECT_EQ(b->seqno, 2u);
        EXPECT_EQ(a->context, d.crtcs[1].fence_context);
        EXPECT_NE(d.crtcs[0].fence_context, d.crtcs[1].fence_context);
        EXPECT_EQ(std::string(a->ops->get_timeline_name(a)), d.crtcs[1].timeline_name);
        EXPECT_EQ(std::string(a->ops->get_driver_name(a)), "vyra");
        // The test plays the part of the display and signals both fences itself, before it gives
        // up its references.
        dma_fence_mark_signaled(a);
        dma_fence_mark_signaled(b);
        dma_fence_drop(a);
        dma_fence_drop(b);
    });
}

TEST_F(CrtcPlane, ScalingFilterProperties)
{
    kmsfb_display d;
    run_fb([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        d.build(dev, 1);
        // Each bit of the mask stands for one filter: 0x3 has bits 0 and 1, which become the
        // values 0 and 1 of the property. The enum values are bit numbers, not masks.
        ASSERT_EQ(drm_plane_add_scaling_filter_prop(&d.planes[0], 0x3), 0);
        drm_kms_property* prop = d.planes[0].scaling_filter_property;
        ASSERT_NE(prop, nullptr);
        std::vector<std::string> names;
        for (drm_kms_property_enum* e : drm_list_entries(&prop->enum_list, &drm_kms_property_enum::head))
            names.push_back(std::to_string(e->value) + " " + e->name);
        EXPECT_EQ(names, (std::vector<std::string>{"0 Default", "1 Nearest Neighbor"}));
        // The property is attached last, so it shows up at the end of the list, set to the default
        // filter.
        EXPECT_EQ(crtcplane_props(&d.planes[0].base).back(), "SCALING_FILTER=0");

        // A mask with just the default bit is accepted and gives a property with a single value.
        ASSERT_EQ(drm_crtc_add_scaling_filter_prop(&d.crtcs[0], 0x1), 0);
        EXPECT_EQ(d.crtcs[0].scaling_filter_property->num_values, 1u);
        EXPECT_FALSE(board_has("WARNING"));
        // 0x2 lacks bit 0, the default every mask must contain. The next call, 0x5, has that bit
        // but also bit 2, which names no known filter. Each refusal warns once, which makes the
        // two warnings.
        EXPECT_EQ(drm_plane_add_scaling_filter_prop(&d.planes[1], 0x2), -EINVAL);  // no default
        EXPECT_EQ(drm_plane_add_scaling_filter_prop(&d.planes[1], 0x5), -EINVAL);  // unknown filter
        EXPECT_EQ(count_of(board(), "WARNING"), 2u);
    });
}

TEST_F(CrtcPlane, UpdateChecksInOrder)
{
    kmsfb_display d;
    run_fb([&](drm_dev* dev, drm_file_priv* a, drm_file_priv*) {
        d.build(dev, 2);
        drm_kms_fb_cmd r = fb_cmd(64, 64, DRM_FORMAT_XRGB8888, 256, dumb(dev, a, 64, 64));
        drm_kms_framebuffer* fb = drm_framebuffer_create_checked(dev, &r, a);
        ASSERT_FALSE(IS_ERR(fb));
        drm_kms_plane* plane = d.crtcs[0].primary;
        // Source coordinates are 16.16 fixed point, so this is one whole pixel and half of it is
        // 0.5.
        constexpr u32 one = 1u << 16;
        // The refused cases break one rule each. A width of 65 at x 2147483584 ends at 2147483649,
        // past the largest int, 2147483647. A source of 64 pixels that starts at 0.5 ends at 64.5
        // in a framebuffer 64 wide. The first case shows that a negative position on the CRTC is
        // fine.
        struct {
            const char* what;
            int crtc;
            int x, y;
            u32 w, h, sx, sy, sw, sh;
            int want;
            const char* message;
        } const cases[] = {
            {"fits", 0, -10, -10, 64, 64, 0, 0, 64 * one, 64 * one, 0, nullptr},
            {"other CRTC", 1, 0, 0, 64, 64, 0, 0, 64 * one, 64 * one, -EINVAL, "Invalid crtc for plane\n"},
            {"width beyond int", 0, 0, 0, 0x80000000u, 64, 0, 0, 64 * one, 64 * one, -ERANGE,
             "Invalid CRTC coordinates 2147483648x64+0+0\n"},
            {"x plus width beyond int", 0, 0x7fffffc0, 0, 65, 64, 0, 0, 64 * one, 64 * one, -ERANGE,
             "Invalid CRTC coordinates 65x64+2147483584+0\n"},
            {"source past the edge", 0, 0, 0, 64, 64, one / 2, 0, 64 * one, 64 * one, -ENOSPC,
             "Invalid source coordinates 64.000000x64.000000+0.500000+0.000000 (fb 64x64)\n"},
        };
        // The board is cleared for each case, so a message left by an earlier one can't satisfy
        // the check.
        for (const auto& c : cases) {
            machine().debug_board().clear();
            EXPECT_EQ(drm_plane_check_update(plane, &d.crtcs[c.crtc], fb, c.x, c.y, c.w, c.h, c.sx, c.sy, c.sw,
                                             c.sh),
                      c.want)
                << c.what;
            if (c.message)
                EXPECT_TRUE(board_has(c.message)) << c.what << "\n" << board();
        }
        drm_framebuffer_unref(fb);
    });
}

TEST_F(CrtcPlane, SetCrtcAndSetPlaneRefuseBadArguments)
{
    kmsfb_display d;
    run_fb([&](drm_dev* dev, drm_file_priv* a, drm_file_priv*) {
        d.build(dev, 1);
        drm_mode_crtc_arg req{};
        req.crtc_id = d.crtcs[0].base.id;
        // The first value that doesn't fit in 16 bits. It is put back to 0 afterwards so that the
        // next refusal is due to the id alone.
        req.x = 65536;
        EXPECT_EQ(drm_ioctl_mode_setcrtc(dev, &req, a), -ERANGE);
        req.x = 0;
        req.crtc_id = 999;
        EXPECT_EQ(drm_ioctl_mode_setcrtc(dev, &req, a), -ENOENT);
        EXPECT_TRUE(board_has("Unknown CRTC ID 999\n"));

        req.crtc_id = d.crtcs[0].base.id;
        req.mode_valid = 1;
        // An fb_id of -1 asks to keep the framebuffer now shown. This CRTC shows none yet, so
        // there is nothing to keep.
        req.fb_id = static_cast<u32>(-1);
        EXPECT_EQ(drm_ioctl_mode_setcrtc(dev, &req, a), -EINVAL);
        EXPECT_TRUE(board_has("CRTC doesn't have current FB\n")) << board();
        req.fb_id = 4242;
        EXPECT_EQ(drm_ioctl_mode_setcrtc(dev, &req, a), -ENOENT);
        EXPECT_TRUE(board_has("Unknown FB ID4242\n")) << board();

        drm_kms_fb_cmd r = fb_cmd(64, 64, DRM_FORMAT_XRGB8888, 256, dumb(dev, a, 64, 64));
        // Gives the plane request a real framebuffer, so that the errors below can't be blamed on
        // its id.
        ASSERT_EQ(drm_framebuffer_add_for_file(dev, &r, a), 0);
        drm_mode_set_plane_arg sp{};
        sp.plane_id = d.planes[0].base.id;
        sp.crtc_id = d.crtcs[0].base.id;
        sp.fb_id = r.fb_id;
        // One more than the largest int, so the width alone makes the request fail with -ERANGE.
        sp.crtc_w = 0x80000000u;
        sp.crtc_h = 64;
        sp.src_w = 64 << 16;
        sp.src_h = 64 << 16;
        EXPECT_EQ(drm_ioctl_mode_setplane(dev, &sp, a), -ERANGE);
        // The width is still too large, yet the answer is now -ENOENT: the plane is looked up
        // before the coordinates are checked.
        sp.plane_id = 4242;
        EXPECT_EQ(drm_ioctl_mode_setplane(dev, &sp, a), -ENOENT);
        EXPECT_TRUE(board_has("Unknown plane ID 4242\n"));
        // None of the refused requests got as far as a driver hook.
        EXPECT_TRUE(kmsfb_trace.empty());
    });
}

TEST_F(CrtcPlane, LegacySetCrtcAndSetPlaneKeepTheFramebufferReferences)
{
    use_legacy_driver();
    kmsfb_display d;
    run_fb([&](drm_dev* dev, drm_file_priv* a, drm_file_priv*) {
        d.build(dev, 1);
        dev->mode_config.num_connector = 1;  // room for the one connector the request names
        drm_kms_fb_cmd r = fb_cmd(1024, 768, DRM_FORMAT_XRGB8888, 4096, dumb(dev, a, 1024, 768));
        ASSERT_EQ(drm_framebuffer_add_for_file(dev, &r, a), 0);
        // The lookup adds a reference that the test holds to the end. With the file's own that
        // makes two, the base for the counts below.
        drm_kms_framebuffer* fb = drm_framebuffer_find_by_id(dev, a, r.fb_id);
        ASSERT_NE(fb, nullptr);

        // A mode too large for the framebuffer at this origin.
        drm_kms_mode* mode = drm_mode_make_cvt(dev, 1024, 768, 60, false, false, false);
        ASSERT_NE(mode, nullptr);
        drm_mode_crtc_arg req{};
        req.crtc_id = d.crtcs[0].base.id;
        req.fb_id = r.fb_id;
        req.mode_valid = 1;
        // The mode is 1024 wide, so starting at 1 it would need 1025 columns of a framebuffer that
        // has 1024. At 0 it fits, and the request gets as far as the missing connectors.
        req.x = 1;
        drm_mode_to_user(&req.mode, mode);
        drm_mode_free(dev, mode);
        EXPECT_EQ(drm_ioctl_mode_setcrtc(dev, &req, a), -ENOSPC);
        req.x = 0;
        // Same request from origin 0: the size check passes, and a mode without any connector is
        // refused instead.
        EXPECT_EQ(drm_ioctl_mode_setcrtc(dev, &req, a), -EINVAL);
        EXPECT_TRUE(board_has("Count connectors is 0 but mode set\n")) << board();

        // Connector ids come from the caller's memory, each looked up.
        u8* user = user_buffer(machine(), 4096);
        const u32 unknown = 77;
        std::memcpy(user, &unknown, sizeof unknown);
        req.count_connectors = 1;
        req.set_connectors_ptr = user_field(user);
        // A count of 1 is within the device's number of connectors, so the id is read from the
        // caller's memory and looked up. The number was raised by hand, and there is no connector
        // with id 77.
        EXPECT_EQ(drm_ioctl_mode_setcrtc(dev, &req, a), -ENOENT);
        EXPECT_TRUE(board_has("Connector id 77 unknown\n")) << board();
        req.set_connectors_ptr = user_field(user + 4096);  // not mapped
        EXPECT_EQ(drm_ioctl_mode_setcrtc(dev, &req, a), -EFAULT);
        // The pointer is still the unmapped one, but the result is -EINVAL and not -EFAULT, so the
        // count is checked before any id is read.
        req.count_connectors = 2;  // more than the device has
        EXPECT_EQ(drm_ioctl_mode_setcrtc(dev, &req, a), -EINVAL);
        // A connector without a mode is the reverse mismatch. It too is refused before the
        // unmapped pointer is read.
        req.mode_valid = 0;
        req.count_connectors = 1;
        EXPECT_EQ(drm_ioctl_mode_setcrtc(dev, &req, a), -EINVAL);
        EXPECT_TRUE(board_has("Count connectors is 1 but no mode or fb set\n")) << board();
        EXPECT_TRUE(kmsfb_trace.empty());

        // The legacy configuration path, straight: the primary plane keeps a reference.
        drm_kms_mode_set set{};
        set.crtc = &d.crtcs[0];
        set.fb = fb;
        // Goes straight to the driver's set_config hook, past the checks of the request, so
        // neither a mode nor a connector is needed here.
        EXPECT_EQ(drm_crtc_apply_set_config(&set), 0);
        EXPECT_EQ(d.crtcs[0].primary->fb, fb);
        EXPECT_EQ(drm_framebuffer_refcount(fb), 3u);  // file, lookup, plane
        drm_mode_crtc_arg get{};
        get.crtc_id = d.crtcs[0].base.id;
        d.crtcs[0].gamma_size = 256;
        ASSERT_EQ(drm_ioctl_mode_getcrtc(dev, &get, a), 0);
        EXPECT_EQ(get.fb_id, r.fb_id);
        EXPECT_EQ(get.gamma_size, 256u);
        EXPECT_EQ(get.mode_valid, 0u);  // the driver never switched it on
        // Switching off drops the plane's reference, which brings the count from 3 back to 2.
        EXPECT_EQ(drm_crtc_disable_legacy(&d.crtcs[0]), 0);
        EXPECT_EQ(d.crtcs[0].primary->fb, nullptr);
        EXPECT_EQ(drm_framebuffer_refcount(fb), 2u);

        drm_mode_set_plane_arg sp{};
        sp.plane_id = d.planes[0].base.id;
        sp.crtc_id = d.crtcs[0].base.id;
        sp.fb_id = r.fb_id;
        sp.crtc_x = 5;
        sp.crtc_w = 100;
        sp.crtc_h = 50;
        sp.src_w = 100 << 16;
        sp.src_h = 50 << 16;
        // A plane request leaves the plane holding one reference, just as the configuration path
        // did for the primary plane.
        EXPECT_EQ(drm_ioctl_mode_setplane(dev, &sp, a), 0);
        EXPECT_EQ(d.planes[0].fb, fb);
        EXPECT_EQ(drm_framebuffer_refcount(fb), 3u);
        // A framebuffer id of 0 switches the plane off and gives its reference back; the
        // coordinates left in the request don't matter.
        sp.fb_id = 0;
        EXPECT_EQ(drm_ioctl_mode_setplane(dev, &sp, a), 0);
        EXPECT_EQ(d.planes[0].fb, nullptr);
        EXPECT_EQ(drm_framebuffer_refcount(fb), 2u);
        // Exactly four entries, one for each of the calls that succeeded. The source size in the
        // third is in whole pixels, 100x50, although the request carried 100 << 16 and 50 << 16.
        EXPECT_EQ(kmsfb_trace, (std::vector<std::string>{"set_config crtc-0 fb", "set_config crtc-0 off",
                                                         "update plane-0 on crtc-0 fb 1024x768 hot 0,0 at "
                                                         "100x50+5+0 src 100x50+0+0",
                                                         "disable plane-0"}));
        // Drops the reference from the lookup; the file still holds its own.
        drm_framebuffer_unref(fb);
    });
}

TEST_F(CrtcPlane, PlaneQueriesReportFormatsAndPossibleCrtcs)
{
    kmsfb_display d;
    run_fb([&](drm_dev* dev, drm_file_priv* a, drm_file_priv*) {
        d.build(dev, 3);
        u8* user = user_buffer(machine(), 64);
        drm_mode_get_plane_arg req{};
        req.plane_id = d.planes[4].base.id;  // crtc-2's primary
        req.count_format_types = 3;
        req.format_type_ptr = user_field(user);
        ASSERT_EQ(drm_ioctl_mode_getplane(dev, &req, a), 0);
        // The mask holds the bit of CRTC 2, 1 << 2, as the plane was set up without a mask of its
        // own.
        EXPECT_EQ(req.possible_crtcs, 4u);
        EXPECT_EQ(req.count_format_types, 3u);
        EXPECT_EQ(std::memcmp(user, kmsfb_formats, sizeof kmsfb_formats), 0);

        // Too small an array: only the count.
        std::memset(user, 0, 64);
        // Room for two of three formats: the call succeeds, reports 3 and copies none, so a client
        // can ask again with a larger array. The buffer was zeroed first because the earlier call
        // had filled it.
        req.count_format_types = 2;
        ASSERT_EQ(drm_ioctl_mode_getplane(dev, &req, a), 0);
        EXPECT_EQ(req.count_format_types, 3u);
        EXPECT_EQ(user[0], 0);

        // Only clients that asked for universal planes see primary and cursor planes.
        drm_mode_get_plane_res_arg res{user_field(user), 16};
        // The six planes are all primary or cursor planes, so a client that hasn't asked for
        // universal planes is told of none.
        ASSERT_EQ(drm_ioctl_mode_getplane_res(dev, &res, a), 0);
        EXPECT_EQ(res.count_planes, 0u);
        a->universal_planes = 1;
        // The field is both input and output. The last call left 0 in it, so the room for 16 ids,
        // which fills the 64-byte buffer, has to be stated again.
        res.count_planes = 16;
        ASSERT_EQ(drm_ioctl_mode_getplane_res(dev, &res, a), 0);
        EXPECT_EQ(res.count_planes, 6u);
        u32 ids[6];
        std::memcpy(ids, user, sizeof ids);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(ids[i], d.planes[i].base.id);
    });
}

namespace {

// The event handed to the last flip. The hook stores it and the test delivers it later, which
// separates queuing a flip from completing it.
drm_kms_vblank_event* crtcplane_flip_event;

// Notes the flip and reports success without touching the CRTC. A new framebuffer on the primary
// plane afterwards is therefore the work of the calling code.
int crtcplane_page_flip(drm_kms_crtc* crtc, drm_kms_framebuffer* fb, drm_kms_vblank_event* event, u32,
                        drm_kms_acquire_ctx*)
{
    kmsfb_trace.push_back("flip " + std::string(crtc->name) + " to " + std::to_string(fb->width) + "x" +
                          std::to_string(fb->height) + (event ? " with event" : ""));
    crtcplane_flip_event = event;
    return 0;
}

// Setting this hook makes flips on the CRTC depend on a vblank counter. The second CRTC has none,
// so its flip is refused in the table below.
int crtcplane_page_flip_target(drm_kms_crtc*, drm_kms_framebuffer*, drm_kms_vblank_event*, u32, u32,
                               drm_kms_acquire_ctx*)
{
    kmsfb_trace.push_back("flip with target");
    return 0;
}

}  // namespace

TEST_F(CrtcPlane, PageFlipsSwapThePrimaryFramebuffer)
{
    use_legacy_driver();
    std::deque<drm_kms_plane> planes;
    std::deque<drm_kms_crtc> crtcs;
    crtcplane_flip_event = nullptr;
    run_fb([&](drm_dev* dev, drm_file_priv* a, drm_file_priv*) {
        // Static because the CRTCs keep pointers to these tables after the callback has returned.
        // Each is a copy of the shared table with one flip hook added.
        static drm_kms_crtc_funcs flips = kmsfb_crtc_funcs;
        flips.page_flip = crtcplane_page_flip;
        static drm_kms_crtc_funcs targets = kmsfb_crtc_funcs;
        targets.page_flip_target = crtcplane_page_flip_target;
        for (const drm_kms_crtc_funcs* funcs : {&flips, &targets}) {
            drm_kms_plane* p = &planes.emplace_back();
            ASSERT_EQ(drm_plane_setup_universal(dev, p, 0, &kmsfb_plane_funcs, kmsfb_formats, 3, nullptr,
                                                DRM_PLANE_TYPE_PRIMARY, nullptr),
                      0);
            ASSERT_EQ(drm_crtc_setup_with_planes(dev, &crtcs.emplace_back(), p, nullptr, funcs, nullptr), 0);
        }
        // One buffer backs the three framebuffers. They share its pitch of 256, 64 pixels of four
        // bytes, and differ in height or format alone.
        u32 h = dumb(dev, a, 64, 64);
        drm_kms_fb_cmd front = fb_cmd(64, 64, DRM_FORMAT_XRGB8888, 256, h);
        drm_kms_fb_cmd back = fb_cmd(64, 32, DRM_FORMAT_XRGB8888, 256, h);
        drm_kms_fb_cmd alpha = fb_cmd(64, 64, DRM_FORMAT_ARGB8888, 256, h);
        ASSERT_EQ(drm_framebuffer_add_for_file(dev, &front, a), 0);
        ASSERT_EQ(drm_framebuffer_add_for_file(dev, &back, a), 0);
        ASSERT_EQ(drm_framebuffer_add_for_file(dev, &alpha, a), 0);

        u32 id = crtcs[0].base.id;
        drm_mode_crtc_page_flip_target_arg flip = {id, back.fb_id, 0, 0, 0};
        EXPECT_EQ(drm_ioctl_mode_page_flip(dev, &flip, a), -EBUSY);  // nothing shown yet

        drm_kms_framebuffer* fb = drm_framebuffer_find_by_id(dev, a, front.fb_id);
        drm_kms_mode_set set{};
        set.crtc = &crtcs[0];
        set.fb = fb;
        ASSERT_EQ(drm_crtc_apply_set_config(&set), 0);
        // The primary plane now holds a reference of its own, so the one from the lookup can go.
        drm_framebuffer_unref(fb);

        // Each request differs from a valid flip to the second framebuffer in one respect, so the
        // error can be tied to it. The value 0xc sets both target flags, absolute and relative,
        // which exclude each other.
        struct {
            const char* what;
            drm_mode_crtc_page_flip_target_arg req;
            int want;
        } const refused[] = {
            {"unknown flag", {id, back.fb_id, 0x10, 0, 0}, -EINVAL},
            {"target without a target flag", {id, back.fb_id, 0, 5, 0}, -EINVAL},
            {"both target flags", {id, back.fb_id, 0xc, 0, 0}, -EINVAL},
            {"asynchronous, not offered", {id, back.fb_id, DRM_MODE_PAGE_FLIP_ASYNC, 0, 0}, -EINVAL},
            {"target flag without the target slot", {id, back.fb_id, DRM_MODE_PAGE_FLIP_TARGET_RELATIVE, 1, 0},
             -EINVAL},
            {"unknown CRTC", {4242, back.fb_id, 0, 0, 0}, -ENOENT},
            {"unknown framebuffer", {id, 4242, 0, 0, 0}, -ENOENT},
            {"another format", {id, alpha.fb_id, 0, 0, 0}, -EINVAL},
            {"no vblank support for a target", {crtcs[1].base.id, back.fb_id, 0, 0, 0}, -EINVAL},
        };
        for (const auto& c : refused) {
            // The table is const and the request takes a pointer to writable memory, so each case
            // is copied first.
            drm_mode_crtc_page_flip_target_arg req = c.req;
            EXPECT_EQ(drm_ioctl_mode_page_flip(dev, &req, a), c.want) << c.what;
        }
        EXPECT_TRUE(board_has("Page flip is not allowed to change frame buffer format.\n")) << board();
        kmsfb_trace.clear();

        // The same request that failed with -EBUSY at the start, now with an event asked for. It
        // passes because the CRTC shows a framebuffer of the same format.
        flip.flags = DRM_MODE_PAGE_FLIP_EVENT;
        flip.user_data = 0x1234;
        ASSERT_EQ(drm_ioctl_mode_page_flip(dev, &flip, a), 0);
        EXPECT_EQ(kmsfb_trace, (std::vector<std::string>{"flip crtc-0 to 64x32 with event"}));
        // The event pointer is followed in the next checks, so a missing event must stop the test
        // here.
        ASSERT_NE(crtcplane_flip_event, nullptr);
        EXPECT_EQ(crtcplane_flip_event->event.base.type, DRM_EVENT_FLIP_COMPLETE);
        // The 8-byte event header, the 8 bytes of user_data and four 32-bit fields make 32. The
        // user_data comes back unchanged, which lets a client match the event to its request.
        EXPECT_EQ(crtcplane_flip_event->event.base.length, 32u);
        EXPECT_EQ(crtcplane_flip_event->event.user_data, 0x1234u);
        EXPECT_EQ(crtcplane_flip_event->event.crtc_id, id);
        // The heights differ, 64 before and 32 now, so this one value shows that the plane has
        // changed over.
        EXPECT_EQ(crtcs[0].primary->fb->height, 32u);
        drm_event_deliver(dev, &crtcplane_flip_event->base);  // the driver's part once the flip is done

        // The old framebuffer went back to its file's reference only.
        fb = drm_framebuffer_find_by_id(dev, a, front.fb_id);
        // The file's reference and this lookup's own make two. A third would mean that the flip
        // had left the plane's reference on the old framebuffer.
        EXPECT_EQ(drm_framebuffer_refcount(fb), 2u);
        drm_framebuffer_unref(fb);
    });
}
