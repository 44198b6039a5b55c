// The display of the client mode-setting tests: CRTCs with primary
// planes, one encoder per connector, and connectors whose mode-filling
// hook reports a status and a mode list the test sets, as probing a
// monitor would. The states are the fake display's, so that an atomic
// commit of the test driver can install them and a test can read what was
// committed.
#pragma once

#include "client_support.h"
#include "support/fake_display.h"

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

inline const vmod::drm_kms_connector_funcs clientms_connector_funcs = [] {
    vmod::drm_kms_connector_funcs f = fake_connector_funcs;
    f.fill_modes = clientms_fill_modes;
    f.destroy = clientms_connector_destroy;
    return f;
}();

// The legacy slots note what a legacy commit does; the states are the fake
// display's.
inline const vmod::drm_kms_crtc_funcs clientms_crtc_funcs = fake_keeps_states(kmsfb_crtc_funcs);
inline const vmod::drm_kms_plane_funcs clientms_plane_funcs = fake_keeps_states(kmsfb_plane_funcs);

struct clientms_display : fake_display {
    std::vector<clientms_connector*> monitors;  // in the order they were added

    clientms_display()
    {
        crtc_funcs = &clientms_crtc_funcs;
        plane_funcs = &clientms_plane_funcs;
    }

    // Pipes, each a primary plane that any pipe may use and a CRTC.
    void add_crtcs(vmod::drm_dev* dev, int count)
    {
        pipes(dev, count, false);
        for (vmod::drm_kms_plane& p : planes)
            p.possible_crtcs = (1u << crtcs.size()) - 1;
    }

    // A connector of the type with its own encoder reaching the CRTCs of
    // the mask.
    clientms_connector* add_connector(vmod::drm_dev* dev, int type, vmod::u32 possible_crtcs)
    {
        auto* c = new clientms_connector{};
        EXPECT_EQ(vmod::drm_connector_setup(dev, &c->base, &clientms_connector_funcs, type), 0);
        adopt(&c->base);
        vmod::drm_kms_encoder* e = encoder(dev, vmod::DRM_MODE_ENCODER_TMDS, possible_crtcs);
        EXPECT_EQ(vmod::drm_connector_add_possible_encoder(&c->base, e), 0);
        monitors.push_back(c);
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
