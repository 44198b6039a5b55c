// What the property-interface tests share: an atomic test driver with two
// pipes (a CRTC with its primary plane each) and two DisplayPort
// connectors, the fake display's states, and a commit that installs the
// new states at once and sends their events.
#pragma once

#include "atomic_state_fixture.h"
#include "support/test_file_layer.h"

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_modes.h>
#include <drm/drm_vblank.h>
#include <drm/drm_writeback.h>
#include <vantu/dma-fence.h>
#include <vantu/slab.h>
#include <vantu/string.h>

#include <cstring>

// What the commit hook saw, and what it answers.
struct uapi_commit_record {
    int checks = 0;
    vmod::u8 checked_flags = 0;  // the update's DRM_ATOMIC_* bits at the last check
    int commits = 0;
    bool nonblock = false;
    int result = 0;
};
inline uapi_commit_record uapi_commits;

// Installs every new state and sends the pending events at once.
inline int uapi_commit(vmod::drm_dev* dev, vmod::drm_kms_atomic_state* state, bool nonblock)
{
    using namespace vmod;
    uapi_commits.commits++;
    uapi_commits.nonblock = nonblock;
    if (uapi_commits.result)
        return uapi_commits.result;
    for (int i = 0; i < dev->mode_config.num_total_plane; i++)
        if (state->planes[i].ptr)
            atst_swap<drm_kms_plane_entry, drm_kms_plane>(&state->planes[i]);
    for (int i = 0; i < dev->mode_config.num_crtc; i++) {
        drm_kms_crtc_entry* e = &state->crtcs[i];
        if (!e->ptr)
            continue;
        atst_swap<drm_kms_crtc_entry, drm_kms_crtc>(e);
        if (drm_kms_vblank_event* ev = e->new_state->pending_vblank_event) {
            e->new_state->pending_vblank_event = nullptr;
            drm_event_deliver(dev, &ev->base);
        }
    }
    for (int i = 0; i < state->num_connector; i++)
        if (state->connectors[i].ptr)
            atst_swap<drm_kms_connector_entry, drm_kms_connector>(&state->connectors[i]);
    return 0;
}

inline int uapi_check(vmod::drm_dev*, vmod::drm_kms_atomic_state* state)
{
    uapi_commits.checks++;
    uapi_commits.checked_flags = state->flags;
    return 0;
}

inline const vmod::drm_kms_config_funcs uapi_config_funcs = [] {
    vmod::drm_kms_config_funcs f = kmsfb_config_funcs;
    f.atomic_check = uapi_check;
    f.atomic_commit = uapi_commit;
    return f;
}();

// Writeback connectors live in the display's own records.
inline void uapi_writeback_destroy(vmod::drm_kms_connector* connector) { vmod::drm_connector_teardown(connector); }
inline const vmod::drm_kms_connector_funcs uapi_writeback_funcs = [] {
    vmod::drm_kms_connector_funcs f = fake_connector_funcs;
    f.destroy = uapi_writeback_destroy;
    return f;
}();

// The rotations the test planes offer: every angle and both reflections.
inline constexpr vmod::drm_prop_enum_item uapi_rotations[] = {
    {0, "rotate-0"}, {1, "rotate-90"}, {2, "rotate-180"}, {3, "rotate-270"}, {4, "reflect-x"}, {5, "reflect-y"},
};

// The test driver's display: two pipes of a primary plane each (rotation
// and alpha properties) and two DisplayPort connectors, with current states
// as a reset gives them.
struct uapi_display : fake_display {
    std::deque<vmod::drm_kms_writeback_connector> writebacks;

    void build(vmod::drm_dev* dev)
    {
        using namespace vmod;
        mode_config* config = &dev->mode_config;
        config->funcs = &uapi_config_funcs;
        plane_funcs = &atst_plane_funcs;
        drm_kms_property* rotation = drm_property_new_bitmask(dev, 0, "rotation", uapi_rotations, 6, 0x3f);
        drm_kms_property* alpha = drm_property_new_range(dev, 0, "alpha", 0, 0xffff);
        for (int i = 0; i < 2; i++) {
            drm_kms_plane* p = plane(dev, DRM_PLANE_TYPE_PRIMARY, 0x3);
            p->rotation_property = rotation;
            p->alpha_property = alpha;
            drm_object_add_property(&p->base, rotation, DRM_MODE_ROTATE_0);
            drm_object_add_property(&p->base, alpha, 0xffff);
            drm_kms_crtc* c = crtc(dev, p);
            drm_object_add_property(&c->base, config->degamma_lut_property, 0);
            drm_object_add_property(&c->base, config->ctm_property, 0);
            drm_object_add_property(&c->base, config->gamma_lut_property, 0);
        }
        ASSERT_EQ(drm_connector_new_content_type_prop(dev), 0);
        for (int i = 0; i < 2; i++) {
            drm_kms_connector* c = connector(dev, DRM_MODE_CONNECTOR_DisplayPort);
            ASSERT_EQ(drm_connector_add_max_bpc_prop(c, 6, 12), 0);
            ASSERT_EQ(drm_connector_add_content_type_prop(c), 0);
            // Clients find a connector once it is published.
            drm_mode_object_publish(dev, &c->base);
        }
    }

    // A writeback connector of XRGB8888 that CRTC 0 can feed; it joins
    // the connectors.
    vmod::drm_kms_writeback_connector* add_writeback(vmod::drm_dev* dev)
    {
        using namespace vmod;
        drm_kms_writeback_connector* wb = &writebacks.emplace_back();
        const u32 format = DRM_FORMAT_XRGB8888;
        EXPECT_EQ(drm_writeback_connector_setup(dev, wb, &uapi_writeback_funcs, nullptr, &format, 1), 0);
        wb->encoder.possible_crtcs = 1;
        adopt(&wb->base);
        drm_mode_object_publish(dev, &wb->base.base);
        return wb;
    }
};

class AtomicUapiTest : public KmsFbTest {
protected:
    void SetUp() override
    {
        KmsFbTest::SetUp();
        uapi_commits = {};
    }

    // body runs with the display built and two files, the first with the
    // atomic capability on.
    void run_uapi(std::function<void(vmod::drm_dev*, vmod::drm_file_priv*, vmod::drm_file_priv*)> body,
                  vmod::u32 mask = vmod::DRM_DBG_CAT_ATOMIC)
    {
        run_fb(
            [&](vmod::drm_dev* dev, vmod::drm_file_priv* a, vmod::drm_file_priv* b) {
                display.build(dev);
                a->atomic = 1;
                a->universal_planes = 1;
                body(dev, a, b);
                display.unroute();
            },
            mask);
    }

    // A 1024x768 framebuffer of the file.
    static vmod::u32 uapi_fb(vmod::drm_dev* dev, vmod::drm_file_priv* file)
    {
        vmod::drm_kms_fb_cmd r = fb_cmd(1024, 768, vmod::DRM_FORMAT_XRGB8888, 4096, dumb(dev, file, 1024, 768));
        EXPECT_EQ(vmod::drm_ioctl_mode_addfb2(dev, &r, file), 0);
        return r.fb_id;
    }

    // A blob of the device holding len bytes of data (zeros by default).
    static vmod::drm_kms_blob* uapi_blob(vmod::drm_dev* dev, vmod::usize len, const void* data = nullptr)
    {
        std::vector<vmod::u8> zeros(len);
        vmod::drm_kms_blob* blob = vmod::drm_property_blob_new(dev, len, data ? data : zeros.data());
        EXPECT_FALSE(vmod::IS_ERR(blob));
        return blob;
    }

    // The 68-byte user form of the 1024x768 DMT mode.
    static vmod::drm_kms_mode_info uapi_xga(vmod::drm_dev* dev)
    {
        vmod::drm_kms_mode* mode = vmod::drm_dmt_mode_find(dev, 1024, 768, 60, false);
        vmod::drm_kms_mode_info info{};
        vmod::drm_mode_to_user(&info, mode);
        vmod::drm_mode_free(dev, mode);
        return info;
    }

    uapi_display display;
};
