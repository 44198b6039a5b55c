// What the probe tests share: connectors of a test driver whose hooks the
// test scripts (detection result, EDID, mode checks), a device whose
// output-poll-changed hook counts the notifications with their virtual
// time, and the laptop's monitors as the machine describes them.
#pragma once

#include "drm-core/kms_support.h"
#include "support/fake_display.h"

#include "gpu/display_hotplug.h"
#include "gpu/gpu.h"

#include <drm/drm_connector.h>
#include <drm/drm_edid.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_probe_helper.h>
#include <vantu/delay.h>
#include <vantu/jiffies.h>
#include <vantu/mutex.h>

#include <functional>
#include <string>
#include <vector>

// A connector of the test driver. Without a detect function, detection
// answers `status`.
struct probe_conn {
    vmod::drm_kms_connector base{};
    int status = vmod::connector_status_connected;
    std::function<int(probe_conn*)> detect;
    std::vector<vmod::u8> edid;  // get modes: its modes, and the EDID property
    std::vector<vmod::drm_kms_mode> modes;  // get modes: these too
    int detect_calls = 0;
    int force_calls = 0;
    int detect_in_poll_work = 0;  // detections that ran inside the poll work
    std::function<vmod::drm_mode_status(const vmod::drm_kms_mode*)> mode_valid;
    // With a context: the hook's result for each call in turn, then 0.
    std::vector<int> mode_valid_ctx_results;
};

inline probe_conn* probe_conn_of(vmod::drm_kms_connector* connector)
{
    return vmod::container_of(connector, &probe_conn::base);
}

inline vmod::drm_connector_status probe_conn_detect(vmod::drm_kms_connector* connector, bool)
{
    probe_conn* c = probe_conn_of(connector);
    c->detect_calls++;
    if (vmod::drm_output_poll_is_current_work())
        c->detect_in_poll_work++;
    return static_cast<vmod::drm_connector_status>(c->detect ? c->detect(c) : c->status);
}

inline void probe_conn_force(vmod::drm_kms_connector* connector) { probe_conn_of(connector)->force_calls++; }

inline void probe_conn_destroy(vmod::drm_kms_connector* connector)
{
    vmod::drm_connector_teardown(connector);
    delete probe_conn_of(connector);
}

inline const vmod::drm_kms_connector_funcs probe_conn_funcs = [] {
    vmod::drm_kms_connector_funcs f{};
    f.detect = probe_conn_detect;
    f.force = probe_conn_force;
    f.fill_modes = vmod::drm_connector_probe_modes;
    f.destroy = probe_conn_destroy;
    return fake_without_states(f);
}();

inline int probe_conn_get_modes(vmod::drm_kms_connector* connector)
{
    using namespace vmod;
    probe_conn* c = probe_conn_of(connector);
    int count = 0;
    if (!c->edid.empty()) {
        drm_edid* edid = drm_edid_alloc(c->edid.data(), c->edid.size());
        drm_connector_set_edid_blob(connector, edid);
        count += drm_edid_add_connector_modes(connector, edid);
        drm_edid_free(edid);
    }
    for (const drm_kms_mode& m : c->modes) {
        drm_kms_mode* mode = drm_mode_duplicate(connector->dev, &m);
        drm_connector_add_probed_mode(connector, mode);
        count++;
    }
    return count;
}

inline vmod::drm_mode_status probe_conn_mode_valid(vmod::drm_kms_connector* connector, vmod::drm_kms_mode* mode)
{
    probe_conn* c = probe_conn_of(connector);
    return c->mode_valid ? c->mode_valid(mode) : vmod::MODE_OK;
}

inline int probe_conn_mode_valid_ctx(vmod::drm_kms_connector* connector, vmod::drm_kms_mode* mode,
                                     vmod::drm_kms_acquire_ctx*, vmod::drm_mode_status* status)
{
    probe_conn* c = probe_conn_of(connector);
    *status = probe_conn_mode_valid(connector, mode);
    if (c->mode_valid_ctx_results.empty())
        return 0;
    int ret = c->mode_valid_ctx_results.front();
    c->mode_valid_ctx_results.erase(c->mode_valid_ctx_results.begin());
    return ret;
}

inline const vmod::drm_kms_connector_helper_ops probe_conn_helper = [] {
    vmod::drm_kms_connector_helper_ops h{};
    h.get_modes = probe_conn_get_modes;
    h.mode_valid = probe_conn_mode_valid;
    return h;
}();
inline const vmod::drm_kms_connector_helper_ops probe_conn_helper_ctx = [] {
    vmod::drm_kms_connector_helper_ops h{};
    h.get_modes = probe_conn_get_modes;
    h.mode_valid_ctx = probe_conn_mode_valid_ctx;
    return h;
}();

// Notifications the driver's output-poll-changed hook saw, by tick, and
// how many of them the poll work sent.
inline std::vector<vmod::u32> probe_notified_at;
inline int probe_notified_by_poll_work;
inline void probe_output_poll_changed(vmod::drm_dev*)
{
    vmod::zuv_jiffies_update();
    probe_notified_at.push_back(vmod::zuv_jiffies);
    if (vmod::drm_output_poll_is_current_work())
        probe_notified_by_poll_work++;
}
inline const vmod::drm_kms_config_funcs probe_config_funcs = [] {
    vmod::drm_kms_config_funcs f{};
    f.output_poll_changed = probe_output_poll_changed;
    return f;
}();

// The laptop's monitor on a port ("A" the panel, "B" DP, "C" HDMI).
inline const sim::gpu::output_config* probe_monitor(sim::gpu::intel_gpu& gpu, const std::string& port)
{
    for (const auto& o : gpu.config().outputs)
        if (o.port == port)
            return &o;
    return nullptr;
}

class ProbeTest : public KmsTest {
protected:
    void SetUp() override
    {
        KmsTest::SetUp();
        probe_notified_at.clear();
        probe_notified_by_poll_work = 0;
    }

    sim::gpu::intel_gpu& sim_gpu() { return *sim::gpu::find_gpu(machine()); }

    // body runs with a device of the test driver whose configuration hooks
    // count notifications; polling is torn down before the device goes.
    void run_probe(std::function<void(vmod::drm_dev*)> body, vmod::u32 mask = 0)
    {
        run_kms(
            [&](vmod::drm_dev* dev) {
                dev->mode_config.funcs = &probe_config_funcs;
                body(dev);
                vmod::drm_output_poll_teardown(dev);
            },
            mask);
    }

    // A connector of the type with the plain or the context helper table.
    static probe_conn* add_conn(vmod::drm_dev* dev, int type, vmod::u8 polled = 0, bool ctx_helper = false)
    {
        auto* c = new probe_conn;
        EXPECT_EQ(vmod::drm_connector_setup(dev, &c->base, &probe_conn_funcs, type), 0);
        c->base.helper_private = ctx_helper ? &probe_conn_helper_ctx : &probe_conn_helper;
        c->base.polled = polled;
        return c;
    }

    // Fill modes as a client probe runs it, under mode_config.mutex.
    static int fill(probe_conn* c, vmod::u32 max_w = 8192, vmod::u32 max_h = 8192)
    {
        vmod::mutex_guard lock(&c->base.dev->mode_config.mutex);
        return c->base.funcs->fill_modes(&c->base, max_w, max_h);
    }

    // The connector's mode list: "WxH@Hz" with " P" for preferred, in order.
    static std::vector<std::string> mode_names(probe_conn* c)
    {
        std::vector<std::string> names;
        for (vmod::list_head* p = c->base.modes.next; p != &c->base.modes; p = p->next) {
            auto* m = vmod::container_of(p, &vmod::drm_kms_mode::head);
            std::string n = std::to_string(m->hdisplay) + "x" + std::to_string(m->vdisplay) + "@" +
                            std::to_string(vmod::drm_mode_refresh_hz(m));
            if (m->flags & vmod::DRM_MODE_FLAG_INTERLACE)
                n += "i";
            if (m->type & vmod::DRM_MODE_TYPE_PREFERRED)
                n += " P";
            names.push_back(n);
        }
        return names;
    }
};
