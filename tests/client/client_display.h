// The display of the client mode-setting tests: CRTCs with primary
// planes, one encoder per connector, and connectors whose mode-filling
// hook reports a status and a mode list the test sets, as probing a
// monitor would. States are plain copies, so that an atomic commit of the
// test driver can install them and a test can read what was committed.
#pragma once

#include "client_support.h"

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_encoder.h>
#include <drm/drm_property.h>

#include <deque>
#include <string>
#include <vector>

// A connector whose probe reports what the test set.
struct clientms_connector {
    vmod::drm_kms_connector base;
    vmod::drm_connector_status status = vmod::connector_status_disconnected;
    std::vector<vmod::drm_kms_mode> modes;  // listed in this order
};

inline clientms_connector* clientms_of(vmod::drm_kms_connector* c)
{
    return vmod::container_of(c, &clientms_connector::base);
}

inline int clientms_fill_modes(vmod::drm_kms_connector* c, vmod::u32, vmod::u32)
{
    using namespace vmod;
    clientms_connector* t = clientms_of(c);
    list_head *pos, *n;
    list_for_each_safe(pos, n, &c->modes)
    {
        drm_kms_mode* mode = list_entry(pos, &drm_kms_mode::head);
        list_del(&mode->head);
        drm_mode_free(c->dev, mode);
    }
    c->status = t->status;
    if (t->status == connector_status_disconnected)
        return 0;
    for (const drm_kms_mode& spec : t->modes) {
        drm_kms_mode* mode = drm_mode_duplicate(c->dev, &spec);
        list_add_tail(&mode->head, &c->modes);
    }
    return static_cast<int>(t->modes.size());
}

inline void clientms_connector_destroy(vmod::drm_kms_connector* c)
{
    vmod::drm_connector_teardown(c);
    delete clientms_of(c);
}

// States are plain copies; the references they hold are taken again.
template <typename S>
inline S* clientms_copy_state(const S* s)
{
    auto* copy = static_cast<S*>(vmod::kmalloc(sizeof(S), vmod::ALLOC_KERNEL));
    *copy = *s;
    copy->owner_state = nullptr;
    copy->commit = nullptr;
    return copy;
}

inline vmod::drm_kms_connector_state* clientms_connector_dup(vmod::drm_kms_connector* c)
{
    return clientms_copy_state(c->state);
}
inline void clientms_connector_destroy_state(vmod::drm_kms_connector*, vmod::drm_kms_connector_state* s)
{
    vmod::kfree(s);
}

inline vmod::drm_kms_crtc_state* clientms_crtc_dup(vmod::drm_kms_crtc* crtc)
{
    vmod::drm_kms_crtc_state* s = clientms_copy_state(crtc->state);
    s->changed = 0;
    s->pending_vblank_event = nullptr;
    if (s->mode_id_blob)
        vmod::drm_property_blob_ref(s->mode_id_blob);
    return s;
}
inline void clientms_crtc_destroy_state(vmod::drm_kms_crtc*, vmod::drm_kms_crtc_state* s)
{
    vmod::drm_property_blob_unref(s->mode_id_blob);
    vmod::kfree(s);
}

inline vmod::drm_kms_plane_state* clientms_plane_dup(vmod::drm_kms_plane* plane)
{
    vmod::drm_kms_plane_state* s = clientms_copy_state(plane->state);
    if (s->fb)
        vmod::drm_framebuffer_ref(s->fb);
    return s;
}
inline void clientms_plane_destroy_state(vmod::drm_kms_plane*, vmod::drm_kms_plane_state* s)
{
    if (s->fb)
        vmod::drm_framebuffer_unref(s->fb);
    vmod::kfree(s);
}

inline const vmod::drm_kms_connector_funcs clientms_connector_funcs = [] {
    vmod::drm_kms_connector_funcs f{};
    f.fill_modes = clientms_fill_modes;
    f.destroy = clientms_connector_destroy;
    f.atomic_duplicate_state = clientms_connector_dup;
    f.atomic_destroy_state = clientms_connector_destroy_state;
    return f;
}();

inline const vmod::drm_kms_crtc_funcs clientms_crtc_funcs = [] {
    vmod::drm_kms_crtc_funcs f = kmsfb_crtc_funcs;
    f.atomic_duplicate_state = clientms_crtc_dup;
    f.atomic_destroy_state = clientms_crtc_destroy_state;
    return f;
}();

inline const vmod::drm_kms_plane_funcs clientms_plane_funcs = [] {
    vmod::drm_kms_plane_funcs f = kmsfb_plane_funcs;
    f.atomic_duplicate_state = clientms_plane_dup;
    f.atomic_destroy_state = clientms_plane_destroy_state;
    return f;
}();

inline void clientms_encoder_destroy(vmod::drm_kms_encoder* encoder) { vmod::drm_encoder_teardown(encoder); }
inline const vmod::drm_kms_encoder_funcs clientms_encoder_funcs = {nullptr, clientms_encoder_destroy, nullptr, nullptr};

struct clientms_display {
    std::deque<vmod::drm_kms_crtc> crtcs;
    std::deque<vmod::drm_kms_plane> planes;
    std::deque<vmod::drm_kms_encoder> encoders;
    std::vector<clientms_connector*> connectors;  // freed by their destroy slot

    // Pipes, each a primary plane and a CRTC with empty current states.
    void add_crtcs(vmod::drm_dev* dev, int count)
    {
        using namespace vmod;
        for (int i = 0; i < count; i++) {
            drm_kms_plane* primary = &planes.emplace_back();
            EXPECT_EQ(drm_plane_setup_universal(dev, primary, 0, &clientms_plane_funcs, kmsfb_formats, 3,
                                                kmsfb_modifiers, DRM_PLANE_TYPE_PRIMARY, nullptr),
                      0);
            primary->state = static_cast<drm_kms_plane_state*>(kzalloc(sizeof(drm_kms_plane_state), ALLOC_KERNEL));
            primary->state->plane = primary;
            primary->state->rotation = DRM_MODE_ROTATE_0;
            drm_kms_crtc* crtc = &crtcs.emplace_back();
            EXPECT_EQ(drm_crtc_setup_with_planes(dev, crtc, primary, nullptr, &clientms_crtc_funcs, nullptr), 0);
            crtc->state = static_cast<drm_kms_crtc_state*>(kzalloc(sizeof(drm_kms_crtc_state), ALLOC_KERNEL));
            crtc->state->crtc = crtc;
        }
        for (drm_kms_plane& p : planes)
            p.possible_crtcs = (1u << crtcs.size()) - 1;
    }

    // A connector of the type with its own encoder reaching the CRTCs of
    // the mask.
    clientms_connector* add_connector(vmod::drm_dev* dev, int type, vmod::u32 possible_crtcs)
    {
        using namespace vmod;
        auto* c = new clientms_connector{};
        EXPECT_EQ(drm_connector_setup(dev, &c->base, &clientms_connector_funcs, type), 0);
        c->base.state = static_cast<drm_kms_connector_state*>(kzalloc(sizeof(drm_kms_connector_state), ALLOC_KERNEL));
        c->base.state->connector = &c->base;
        drm_kms_encoder* encoder = &encoders.emplace_back();
        EXPECT_EQ(drm_encoder_setup(dev, encoder, &clientms_encoder_funcs, DRM_MODE_ENCODER_TMDS, nullptr), 0);
        encoder->possible_crtcs = possible_crtcs;
        EXPECT_EQ(drm_connector_add_possible_encoder(&c->base, encoder), 0);
        connectors.push_back(c);
        return c;
    }

    // The encoder of the connector made n-th.
    vmod::drm_kms_encoder* encoder_of(size_t n) { return &encoders[n]; }
};

// Modes as a monitor lists them: a copy of m (which goes), preferred or not.
inline vmod::drm_kms_mode clientms_listed(vmod::drm_dev* dev, vmod::drm_kms_mode* m, bool preferred)
{
    EXPECT_NE(m, nullptr);
    vmod::drm_kms_mode copy = *m;
    vmod::drm_mode_free(dev, m);
    if (preferred)
        copy.type |= vmod::DRM_MODE_TYPE_PREFERRED;
    vmod::list_init(&copy.head);
    return copy;
}
inline vmod::drm_kms_mode clientms_cvt(vmod::drm_dev* dev, int w, int h, bool preferred = false)
{
    return clientms_listed(dev, vmod::drm_mode_make_cvt(dev, w, h, 60, false, false, false), preferred);
}
inline vmod::drm_kms_mode clientms_dmt(vmod::drm_dev* dev, int w, int h, bool preferred = false)
{
    return clientms_listed(dev, vmod::drm_dmt_mode_find(dev, w, h, 60, false), preferred);
}

// What a mode set holds, as text: "crtc-0: 1920x1080 @0,0 eDP-1" or
// "crtc-1: off".
inline std::string clientms_describe(const vmod::drm_kms_client_modeset* set)
{
    std::string s = std::string(set->crtc->name) + ": ";
    if (!set->mode)
        return s + "off" + (set->num_connectors ? " with connectors" : "");
    s += std::string(set->mode->name) + " @" + std::to_string(set->x) + "," + std::to_string(set->y);
    for (vmod::usize i = 0; i < set->num_connectors; i++)
        s += std::string(" ") + set->connectors[i]->name;
    return s;
}

inline std::vector<std::string> clientms_modesets(const vmod::drm_kms_client* client)
{
    std::vector<std::string> out;
    for (const vmod::drm_kms_client_modeset* set = client->modesets; set->crtc; set++)
        out.push_back(clientms_describe(set));
    return out;
}

class ClientModesetTest : public ClientTest {
protected:
    // body runs with a device of the test driver (atomic, framebuffers up
    // to 8192x8192), its display built by build, and a client "zuv" on it.
    void run_display(std::function<void(vmod::drm_dev*, clientms_display&)> build,
                     std::function<void(vmod::drm_dev*, clientms_display&, vmod::drm_kms_client*)> body,
                     vmod::u32 mask = vmod::DRM_DBG_CAT_KMS)
    {
        clientms_display d;
        run_fb(
            [&](vmod::drm_dev* dev, vmod::drm_file_priv*, vmod::drm_file_priv*) {
                build(dev, d);
                vmod::drm_kms_client client{};
                ASSERT_EQ(vmod::drm_client_init(dev, &client, "zuv", nullptr), 0);
                body(dev, d, &client);
                vmod::drm_client_teardown(&client);
            },
            mask);
    }
};
