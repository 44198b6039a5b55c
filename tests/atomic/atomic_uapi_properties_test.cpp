// The property interface: values set on states through an update and read
// back from the installed state, the refusals, and the setters that keep
// routing masks, references and blobs right.
#include "atomic_uapi_support.h"

#include <drm/drm_auth.h>
#include <drm/drm_lease.h>
#include <vantu/idr.h>
#include <vantu/sync_file.h>
#include <vantu/uaccess.h>

using namespace vmod;

using AtomicUapiProperties = AtomicUapiTest;

namespace {

// One update under its own acquire context, dropped at the end of scope.
struct uapi_update {
    drm_kms_acquire_ctx ctx;
    drm_kms_atomic_state* state;

    explicit uapi_update(drm_dev* dev) : state(drm_atomic_state_create(dev))
    {
        drm_modeset_acquire_ctx_init(&ctx, 0);
        state->acquire_ctx = &ctx;
    }
    ~uapi_update()
    {
        drm_atomic_state_put(state);
        drm_modeset_unlock_ctx_locks(&ctx);
        drm_modeset_acquire_ctx_fini(&ctx);
    }
    int set(drm_kms_object* obj, drm_kms_property* property, u64 value, drm_file_priv* file = nullptr)
    {
        return drm_atomic_set_property_value(state, file, obj, property, value);
    }
};

// A property's value as the current state gives it, read with every lock
// held as the property requests hold them.
u64 uapi_read(drm_dev* dev, drm_kms_object* obj, drm_kms_property* property)
{
    drm_kms_acquire_ctx ctx;
    drm_modeset_acquire_ctx_init(&ctx, 0);
    EXPECT_EQ(drm_modeset_lock_every_object(dev, &ctx), 0);
    u64 value = 0x5a5a5a5a;
    EXPECT_EQ(drm_object_fetch_property_value(obj, property, &value), 0) << property->name;
    drm_modeset_unlock_ctx_locks(&ctx);
    drm_modeset_acquire_ctx_fini(&ctx);
    return value;
}

drm_kms_property* uapi_prop(drm_kms_object* obj, const char* name)
{
    for (s32 i = 0; i < obj->properties->count; i++)
        if (std::strcmp(obj->properties->properties[i]->name, name) == 0)
            return obj->properties->properties[i];
    ADD_FAILURE() << "no property " << name;
    return nullptr;
}

}  // namespace

TEST_F(AtomicUapiProperties, ValuesSetInAnUpdateReadBackFromTheInstalledState)
{
    run_uapi([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        drm_kms_object* plane = &display.planes[0].base;
        drm_kms_object* crtc = &display.crtcs[0].base;
        drm_kms_object* conn = &display.connectors[0]->base;
        // Signed fields come back sign-extended to 64 bits; the others as
        // they were set.
        struct {
            drm_kms_object* obj;
            const char* prop;
            u64 value;
        } const cases[] = {
            {plane, "CRTC_X", static_cast<u64>(-5)},
            {plane, "CRTC_Y", static_cast<u64>(-0x7fffffffll - 1)},
            {plane, "CRTC_W", 640},
            {plane, "CRTC_H", 480},
            {plane, "SRC_X", 3u << 16},
            {plane, "SRC_Y", 0x8000},
            {plane, "SRC_W", 640u << 16},
            {plane, "SRC_H", 480u << 16},
            {plane, "alpha", 0x8000},
            {plane, "rotation", 0x11},  // one angle and a reflection
            {crtc, "VRR_ENABLED", 1},
            {conn, "content type", 3},
            {conn, "max bpc", 10},
        };
        {
            uapi_update u(dev);
            for (const auto& c : cases)
                EXPECT_EQ(u.set(c.obj, uapi_prop(c.obj, c.prop), c.value), 0) << c.prop;
            EXPECT_EQ(drm_atomic_commit_blocking(u.state), 0);
        }
        for (const auto& c : cases)
            EXPECT_EQ(uapi_read(dev, c.obj, uapi_prop(c.obj, c.prop)), c.value) << c.prop;

        // Values that live nowhere: no in-fence (-1) and no out-fence pointer.
        EXPECT_EQ(uapi_read(dev, plane, dev->mode_config.prop_in_fence_fd), ~0ull);
        EXPECT_EQ(uapi_read(dev, crtc, dev->mode_config.prop_out_fence_ptr), 0u);
        // A CRTC in self refresh reads as active, and its connectors as on.
        display.crtcs[0].state->self_refresh_active = 1;
        EXPECT_EQ(uapi_read(dev, crtc, dev->mode_config.prop_active), 1u);
        display.connectors[0]->dpms = DRM_MODE_DPMS_OFF;
        EXPECT_EQ(uapi_read(dev, conn, dev->mode_config.dpms_property), static_cast<u64>(DRM_MODE_DPMS_OFF));
        display.connectors[0]->state->crtc = &display.crtcs[0];
        EXPECT_EQ(uapi_read(dev, conn, dev->mode_config.dpms_property), static_cast<u64>(DRM_MODE_DPMS_ON));
        display.connectors[0]->state->crtc = nullptr;
    });
}

TEST_F(AtomicUapiProperties, RefusedValuesGiveTheirErrors)
{
    run_uapi([&](drm_dev* dev, drm_file_priv* file, drm_file_priv*) {
        mode_config* config = &dev->mode_config;
        drm_kms_object* plane = &display.planes[0].base;
        drm_kms_object* crtc = &display.crtcs[0].base;
        drm_kms_object* conn = &display.connectors[0]->base;
        drm_kms_property* unknown = drm_property_new_range(dev, 0, "unknown", 0, 10);
        drm_object_add_property(conn, unknown, 0);
        drm_kms_blob* b64 = uapi_blob(dev, 64);
        drm_kms_blob* b12 = uapi_blob(dev, 12);
        drm_kms_blob* b67 = uapi_blob(dev, 67);
        drm_kms_blob* b31 = uapi_blob(dev, 31);
        u32 fb = uapi_fb(dev, file);
        drm_kms_framebuffer* fb_obj = drm_framebuffer_find_by_id(dev, file, fb);
        struct {
            const char* what;
            drm_kms_object* obj;
            drm_kms_property* prop;
            u64 value;
            int expected;
            std::string message;
        } const cases[] = {
            {"two angles", plane, display.planes[0].rotation_property, 0x3, -EINVAL,
             "[PLANE:" + std::to_string(plane->id) + ":plane-0] bad rotation bitmask: 0x3\n"},
            {"no angle", plane, display.planes[0].rotation_property, 0x10, -EINVAL, "bad rotation bitmask: 0x10\n"},
            {"a CRTC that does not exist", plane, config->prop_crtc_id, 77, -EINVAL, ""},
            {"a descriptor without a sync file", plane, config->prop_in_fence_fd, 5, -EINVAL, ""},
            {"a descriptor below -1", plane, config->prop_in_fence_fd, static_cast<u64>(-2), -EINVAL, ""},
            {"a 64-byte colour matrix", crtc, config->ctm_property, b64->base.id, -EINVAL, ""},
            {"a 12-byte gamma table", crtc, config->gamma_lut_property, b12->base.id, -EINVAL, ""},
            {"a 12-byte degamma table", crtc, config->degamma_lut_property, b12->base.id, -EINVAL, ""},
            {"a 67-byte mode", crtc, config->prop_mode_id, b67->base.id, -EINVAL,
             "[CRTC:" + std::to_string(crtc->id) + ":crtc-0] bad mode blob length: 67\n"},
            {"a mode id that is no blob", crtc, config->prop_mode_id, fb, -EINVAL, ""},
            {"31 bytes of HDR metadata", conn, config->hdr_output_metadata_property, b31->base.id, -EINVAL, ""},
            {"DPMS outside the legacy path", conn, config->dpms_property, DRM_MODE_DPMS_ON, -EINVAL, ""},
            {"a property no table knows", conn, unknown, 1, -EINVAL,
             "[CONNECTOR:" + std::to_string(conn->id) + ":DP-1] unknown property [PROP:" +
                 std::to_string(unknown->base.id) + ":unknown]]\n"},
            {"a framebuffer object", &fb_obj->base, config->prop_crtc_x, 0, -EINVAL, ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            uapi_update u(dev);
            EXPECT_EQ(u.set(c.obj, c.prop, c.value, file), c.expected);
            if (!c.message.empty()) {
                EXPECT_TRUE(board_has(c.message)) << board();
            }
        }
        for (drm_kms_blob* b : {b64, b12, b67, b31})
            drm_property_blob_unref(b);
        drm_framebuffer_unref(fb_obj);
        // Nothing reached a current state.
        EXPECT_EQ(display.planes[0].state->rotation, 1u);
        EXPECT_EQ(display.crtcs[0].state->ctm_blob, nullptr);
        EXPECT_EQ(uapi_commits.commits, 0);
    });
}

TEST_F(AtomicUapiProperties, ModeBlobsSetEnableAndTheSameBlobTwiceDoesNothing)
{
    run_uapi([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        drm_kms_crtc* crtc = &display.crtcs[0];
        drm_kms_mode_info xga = uapi_xga(dev);
        drm_kms_blob* blob = uapi_blob(dev, sizeof xga, &xga);
        drm_kms_mode_info broken = xga;
        broken.htotal = broken.hdisplay - 1;
        drm_kms_blob* bad = uapi_blob(dev, sizeof broken, &broken);
        drm_kms_property* mode_id = dev->mode_config.prop_mode_id;
        {
            uapi_update u(dev);
            ASSERT_EQ(u.set(&crtc->base, mode_id, blob->base.id), 0);
            drm_kms_crtc_state* s = drm_atomic_get_new_crtc_state(u.state, crtc);
            EXPECT_TRUE(s->enable);
            EXPECT_EQ(s->mode_id_blob, blob);
            EXPECT_EQ(s->mode.hdisplay, 1024);
            EXPECT_EQ(std::string(s->mode.name), "1024x768");
            EXPECT_EQ(u.set(&crtc->base, mode_id, blob->base.id), 0);
            EXPECT_EQ(count_of(board(), "Set [MODE:1024x768] for [CRTC:"), 1u) << board();

            // A mode the core refuses leaves the CRTC with no mode.
            EXPECT_EQ(u.set(&crtc->base, mode_id, bad->base.id), -EINVAL);
            EXPECT_TRUE(board_has("crtc-0] invalid mode (ret=-22, status=")) << board();
            EXPECT_EQ(s->mode_id_blob, nullptr);

            EXPECT_EQ(u.set(&crtc->base, mode_id, blob->base.id), 0);
            EXPECT_EQ(u.set(&crtc->base, mode_id, 0), 0);
            EXPECT_FALSE(s->enable);
            EXPECT_EQ(s->mode_id_blob, nullptr);
            EXPECT_TRUE(board_has("Set [NOMODE] for [CRTC:")) << board();

            // The setter by mode: equal to the state's mode does nothing,
            // otherwise a new blob of its user form.
            drm_kms_mode* mode = drm_dmt_mode_find(dev, 1024, 768, 60, false);
            ASSERT_EQ(drm_atomic_set_mode_for_crtc(s, mode), 0);
            drm_kms_blob* made = s->mode_id_blob;
            ASSERT_NE(made, nullptr);
            EXPECT_EQ(made->length, sizeof(drm_kms_mode_info));
            EXPECT_EQ(std::memcmp(made->data, &xga, sizeof xga), 0);
            ASSERT_EQ(drm_atomic_set_mode_for_crtc(s, mode), 0);
            EXPECT_EQ(s->mode_id_blob, made);
            ASSERT_EQ(drm_atomic_set_mode_for_crtc(s, nullptr), 0);
            EXPECT_FALSE(s->enable);
            EXPECT_EQ(s->mode.clock, 0);
            drm_mode_free(dev, mode);
        }
        drm_property_blob_unref(blob);
        drm_property_blob_unref(bad);
    });
}

TEST_F(AtomicUapiProperties, ColourBlobsMarkTheCrtcOnlyWhenTheyChange)
{
    run_uapi([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        mode_config* config = &dev->mode_config;
        drm_kms_crtc* crtc = &display.crtcs[0];
        drm_kms_blob* lut = uapi_blob(dev, 16);
        drm_kms_blob* ctm = uapi_blob(dev, 72);
        {
            uapi_update u(dev);
            EXPECT_EQ(u.set(&crtc->base, config->gamma_lut_property, lut->base.id), 0);
            EXPECT_EQ(u.set(&crtc->base, config->degamma_lut_property, lut->base.id), 0);
            EXPECT_EQ(u.set(&crtc->base, config->ctm_property, ctm->base.id), 0);
            EXPECT_TRUE(drm_atomic_get_new_crtc_state(u.state, crtc)->changed & DRM_CRTC_COLOR_MGMT_CHANGED);
            EXPECT_EQ(drm_atomic_commit_blocking(u.state), 0);
        }
        EXPECT_EQ(uapi_read(dev, &crtc->base, config->gamma_lut_property), lut->base.id);
        EXPECT_EQ(uapi_read(dev, &crtc->base, config->ctm_property), ctm->base.id);
        {
            uapi_update u(dev);
            EXPECT_EQ(u.set(&crtc->base, config->gamma_lut_property, lut->base.id), 0);
            EXPECT_EQ(u.set(&crtc->base, config->ctm_property, ctm->base.id), 0);
            EXPECT_FALSE(drm_atomic_get_new_crtc_state(u.state, crtc)->changed & DRM_CRTC_COLOR_MGMT_CHANGED);
            EXPECT_EQ(u.set(&crtc->base, config->ctm_property, 0), 0);
            EXPECT_TRUE(drm_atomic_get_new_crtc_state(u.state, crtc)->changed & DRM_CRTC_COLOR_MGMT_CHANGED);
        }

        // By id with the size rules: an unknown id, an exact size, a
        // multiple of the element size.
        drm_kms_blob* slot = nullptr;
        bool changed = false;
        EXPECT_EQ(drm_atomic_replace_blob_by_id(dev, &slot, 999, -1, -1, &changed), -EINVAL);
        EXPECT_EQ(drm_atomic_replace_blob_by_id(dev, &slot, lut->base.id, 72, -1, &changed), -EINVAL);
        EXPECT_EQ(drm_atomic_replace_blob_by_id(dev, &slot, ctm->base.id, -1, 16, &changed), -EINVAL);
        EXPECT_FALSE(changed);
        EXPECT_EQ(drm_atomic_replace_blob_by_id(dev, &slot, lut->base.id, 16, 8, &changed), 0);
        EXPECT_TRUE(changed);
        EXPECT_EQ(slot, lut);
        EXPECT_EQ(drm_atomic_replace_blob_by_id(dev, &slot, 0, 16, 8, &changed), 0);
        EXPECT_EQ(slot, nullptr);
        drm_property_blob_unref(lut);
        drm_property_blob_unref(ctm);
    });
}

TEST_F(AtomicUapiProperties, LinkStatusCanBeRestoredButNeverSetBad)
{
    run_uapi([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        drm_kms_connector* c = display.connectors[0];
        drm_kms_property* link = dev->mode_config.link_status_property;
        struct {
            int before;
            int set;
            int after;
        } const cases[] = {
            {DRM_MODE_LINK_STATUS_GOOD, DRM_MODE_LINK_STATUS_BAD, DRM_MODE_LINK_STATUS_GOOD},
            {DRM_MODE_LINK_STATUS_BAD, DRM_MODE_LINK_STATUS_GOOD, DRM_MODE_LINK_STATUS_GOOD},
            {DRM_MODE_LINK_STATUS_BAD, DRM_MODE_LINK_STATUS_BAD, DRM_MODE_LINK_STATUS_BAD},
        };
        for (const auto& k : cases) {
            c->state->link_health = k.before;
            uapi_update u(dev);
            EXPECT_EQ(u.set(&c->base, link, static_cast<u64>(k.set)), 0);
            EXPECT_EQ(drm_atomic_get_new_connector_state(u.state, c)->link_health, k.after)
                << k.before << " set " << k.set;
        }
    });
}

TEST_F(AtomicUapiProperties, LinksKeepTheCrtcMasksAndConnectorReferences)
{
    run_uapi([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        mode_config* config = &dev->mode_config;
        drm_kms_plane* plane = &display.planes[0];
        drm_kms_crtc* crtc0 = &display.crtcs[0];
        drm_kms_crtc* crtc1 = &display.crtcs[1];
        drm_kms_connector* conn = display.connectors[1];

        // The update holds a reference of its own on the connector.
        uapi_update u(dev);
        ASSERT_FALSE(IS_ERR(drm_atomic_fetch_connector_state(u.state, conn)));
        u32 refs = refcount_get_value(&conn->base.refcount);
        ASSERT_EQ(u.set(&plane->base, config->prop_crtc_id, crtc0->base.id), 0);
        ASSERT_EQ(u.set(&conn->base, config->prop_crtc_id, crtc0->base.id), 0);
        EXPECT_EQ(drm_atomic_get_new_crtc_state(u.state, crtc0)->plane_mask, drm_plane_mask(plane));
        EXPECT_EQ(drm_atomic_get_new_crtc_state(u.state, crtc0)->connector_mask, drm_connector_mask(conn));
        EXPECT_EQ(refcount_get_value(&conn->base.refcount), refs + 1) << "the link holds the connector";

        // Moving both: the old CRTC loses the bits, the new one gains them.
        ASSERT_EQ(u.set(&plane->base, config->prop_crtc_id, crtc1->base.id), 0);
        ASSERT_EQ(u.set(&conn->base, config->prop_crtc_id, crtc1->base.id), 0);
        EXPECT_EQ(drm_atomic_get_new_crtc_state(u.state, crtc0)->plane_mask, 0u);
        EXPECT_EQ(drm_atomic_get_new_crtc_state(u.state, crtc0)->connector_mask, 0u);
        EXPECT_EQ(drm_atomic_get_new_crtc_state(u.state, crtc1)->plane_mask, drm_plane_mask(plane));
        EXPECT_EQ(drm_atomic_get_new_crtc_state(u.state, crtc1)->connector_mask, drm_connector_mask(conn));
        EXPECT_EQ(refcount_get_value(&conn->base.refcount), refs + 1);

        // 0 unlinks.
        ASSERT_EQ(u.set(&plane->base, config->prop_crtc_id, 0), 0);
        ASSERT_EQ(u.set(&conn->base, config->prop_crtc_id, 0), 0);
        EXPECT_EQ(drm_atomic_get_new_plane_state(u.state, plane)->crtc, nullptr);
        EXPECT_EQ(drm_atomic_get_new_crtc_state(u.state, crtc1)->plane_mask, 0u);
        EXPECT_EQ(drm_atomic_get_new_crtc_state(u.state, crtc1)->connector_mask, 0u);
        EXPECT_EQ(refcount_get_value(&conn->base.refcount), refs);
        EXPECT_TRUE(board_has("to [NOCRTC]\n")) << board();
    });
}

TEST_F(AtomicUapiProperties, FramebuffersAndFencesAreReferencedByTheState)
{
    run_uapi([&](drm_dev* dev, drm_file_priv* file, drm_file_priv*) {
        test_file_layer_install();
        mode_config* config = &dev->mode_config;
        drm_kms_plane* plane = &display.planes[0];
        u32 fb_id = uapi_fb(dev, file);
        drm_kms_framebuffer* fb = drm_framebuffer_find_by_id(dev, file, fb_id);
        u32 fb_refs = drm_framebuffer_refcount(fb);

        dma_fence_base* fence = drm_crtc_new_out_fence(&display.crtcs[0]);
        sync_file* sf = sync_file_wrap_fence(fence);
        ASSERT_NE(sf, nullptr);
        int fd = test_layer_fd_reserve(0);
        test_layer_fd_install(static_cast<u32>(fd), sf->file);
        {
            uapi_update u(dev);
            ASSERT_EQ(u.set(&plane->base, config->prop_fb_id, fb_id, file), 0);
            EXPECT_EQ(drm_framebuffer_refcount(fb), fb_refs + 1) << "the state holds it, the lookup is dropped";
            EXPECT_EQ(u.set(&plane->base, config->prop_in_fence_fd, static_cast<u64>(-1)), 0);
            EXPECT_EQ(drm_atomic_get_new_plane_state(u.state, plane)->in_fence, nullptr);
            ASSERT_EQ(u.set(&plane->base, config->prop_in_fence_fd, static_cast<u64>(fd)), 0);
            EXPECT_EQ(drm_atomic_get_new_plane_state(u.state, plane)->in_fence, fence);
            EXPECT_EQ(u.set(&plane->base, config->prop_in_fence_fd, static_cast<u64>(fd)), -EINVAL)
                << "one in-fence per state";

            // A fence set after the first is dropped.
            dma_fence_base* late = drm_crtc_new_out_fence(&display.crtcs[0]);
            drm_atomic_plane_state_set_in_fence(drm_atomic_get_new_plane_state(u.state, plane), late);
            EXPECT_EQ(drm_atomic_get_new_plane_state(u.state, plane)->in_fence, fence);

            ASSERT_EQ(u.set(&plane->base, config->prop_fb_id, 0), 0);
            EXPECT_EQ(drm_framebuffer_refcount(fb), fb_refs);
            EXPECT_TRUE(board_has("Set [FB:" + std::to_string(fb_id) + "] for [PLANE:")) << board();
            EXPECT_TRUE(board_has("Set [NOFB] for [PLANE:")) << board();
        }
        EXPECT_EQ(drm_framebuffer_refcount(fb), fb_refs);
        drm_framebuffer_unref(fb);
        test_fd_close(fd);
        dma_fence_drop(fence);
    });
}

TEST_F(AtomicUapiProperties, AnOutFencePointerIsSetToMinusOneAndKeptInTheUpdate)
{
    run_uapi([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        drm_kms_crtc* crtc = &display.crtcs[1];
        drm_kms_property* out = dev->mode_config.prop_out_fence_ptr;
        auto* word = reinterpret_cast<s32*>(user_buffer(machine(), 4));
        *word = 1234;
        const s32 seven = 7;
        u8* read_only = user_read_only_page(machine(), &seven, sizeof seven);

        uapi_update u(dev);
        EXPECT_EQ(u.set(&crtc->base, out, 0), 0);
        EXPECT_EQ(u.state->crtcs[crtc->index].out_fence_ptr, 0u);
        EXPECT_EQ(u.set(&crtc->base, out, user_field(read_only)), -EFAULT);
        EXPECT_EQ(u.set(&crtc->base, out, host_kernel_base + 0x1000u), -EFAULT);
        EXPECT_EQ(u.state->crtcs[crtc->index].out_fence_ptr, 0u);
        EXPECT_EQ(u.set(&crtc->base, out, user_field(word)), 0);
        EXPECT_EQ(*word, -1);
        EXPECT_EQ(u.state->crtcs[crtc->index].out_fence_ptr, user_field(word));
    });
}

TEST_F(AtomicUapiProperties, ALesseeCannotLinkToACrtcOutsideItsLease)
{
    run_uapi([&](drm_dev* dev, drm_file_priv* file, drm_file_priv*) {
        mode_config* config = &dev->mode_config;
        drm_kms_plane* plane = &display.planes[0];
        drm_kms_connector* conn = display.connectors[0];
        drm_kms_crtc* leased = &display.crtcs[1];
        ASSERT_EQ(drm_master_on_open(file), 0);
        idr_map leases = idr_map_initial();
        for (u32 id : {plane->base.id, conn->base.id, leased->base.id})
            ASSERT_EQ(idr_alloc_in_range(&leases, &drm_lease_object_marker, static_cast<int>(id),
                                         static_cast<int>(id) + 1, ALLOC_KERNEL),
                      static_cast<int>(id));
        drm_master_state* lessee = drm_lease_create(file->master, &leases);
        idr_teardown(&leases);
        ASSERT_FALSE(IS_ERR(lessee));
        drm_file_priv* lessee_file = drm_file_alloc(dev->primary);
        lessee_file->master = drm_master_ref(lessee);
        lessee_file->is_master = 1;
        {
            // The CRTC exists, so the value passes; the lessee may not see it.
            uapi_update u(dev);
            EXPECT_EQ(u.set(&plane->base, config->prop_crtc_id, display.crtcs[0].base.id, lessee_file), -EACCES);
            EXPECT_EQ(u.set(&conn->base, config->prop_crtc_id, display.crtcs[0].base.id, lessee_file), -EACCES);
            EXPECT_EQ(u.set(&plane->base, config->prop_crtc_id, leased->base.id, lessee_file), 0);
            EXPECT_EQ(u.set(&conn->base, config->prop_crtc_id, leased->base.id, lessee_file), 0);
        }
        drm_file_destroy(lessee_file);
        drm_master_unref_clear(&lessee);
    });
}
