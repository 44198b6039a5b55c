// What the MST manager tests share: the dock machine, whose port B has a
// hub with a monitor and a daisy chain of two, reached through a test AUX
// channel (tests/dp/dp_aux_link.h) whose device is the machine's hub; a
// manager on that channel whose connectors are small test connectors that
// keep their path; and the interrupt service a driver would run on a short
// HPD pulse (event status read, service, acknowledge).
#pragma once

#include "drm-core/kms_support.h"
#include "support/fake_display.h"
#include "tests/dp/dp_aux_link.h"

#include "gpu/gpu.h"
#include "gpu/outputs.h"
#include "host/machines.h"

#include <drm/drm_connector.h>
#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_dp_mst_helper.h>
#include <drm/drm_edid.h>
#include <drm/drm_edid_caps.h>
#include <drm/drm_print.h>
#include <vantu/i2c.h>
#include <vantu/workqueue.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A connector the manager asked for, with the path it was given.
struct mst_conn {
    vmod::drm_kms_connector base{};
    std::string path;
    vmod::mst_port* port = nullptr;
};

// Live connectors in creation order, and the paths of destroyed ones.
inline std::vector<mst_conn*> mst_live_conns;
inline std::vector<std::string> mst_destroyed_conns;

inline void mst_conn_destroy(vmod::drm_kms_connector* connector)
{
    auto* c = vmod::container_of(connector, &mst_conn::base);
    mst_destroyed_conns.push_back(c->path);
    mst_live_conns.erase(std::remove(mst_live_conns.begin(), mst_live_conns.end(), c), mst_live_conns.end());
    vmod::drm_connector_teardown(connector);
    delete c;
}

inline const vmod::drm_kms_connector_funcs mst_conn_funcs = [] {
    vmod::drm_kms_connector_funcs f{};
    f.destroy = mst_conn_destroy;
    return fake_without_states(f);
}();

inline vmod::drm_kms_connector* mst_connector_for_port(vmod::mst_manager* mgr, vmod::mst_port* port, const char* path)
{
    auto* c = new mst_conn;
    if (vmod::drm_connector_setup(mgr->drm, &c->base, &mst_conn_funcs, vmod::DRM_MODE_CONNECTOR_DisplayPort)) {
        delete c;
        return nullptr;
    }
    c->path = path;
    c->port = port;
    mst_live_conns.push_back(c);
    return &c->base;
}

// The driver's short-pulse handling: the event status bytes, the service,
// then the handled bits written back.
inline int mst_service_calls;
inline void mst_service_once(vmod::mst_manager* mgr)
{
    using namespace vmod;
    mst_service_calls++;
    u8 esi[4] = {};
    if (drm_dp_aux_read_dpcd(mgr->channel, DP_SINK_COUNT_ESI, esi, sizeof(esi)) != static_cast<int>(sizeof(esi)))
        return;
    bool handled = false;
    (void)drm_dp_mst_service_irq(mgr, esi, &handled);
    u8 ack = esi[1] & (DP_DOWN_REP_MSG_RDY | DP_UP_REQ_MSG_RDY);
    if (ack)
        (void)drm_dp_aux_write_dpcd(mgr->channel, DP_DEVICE_SERVICE_IRQ_VECTOR_ESI0, &ack, 1);
}

inline const vmod::mst_manager_callbacks mst_test_callbacks = {mst_connector_for_port, mst_service_once};

// What the branch model noted (sideband requests and replies), in order.
inline std::vector<std::string> mst_notes;
inline void mst_collect_notes(sim::dp_sink* branch)
{
    branch->set_note([](sim::u64, const std::string& text) { mst_notes.push_back(text); });
}
inline bool mst_noted(const std::string& text)
{
    for (const auto& n : mst_notes)
        if (n.find(text) != std::string::npos)
            return true;
    return false;
}

inline constexpr int mst_conn_base_id = 7;
inline constexpr int mst_test_max_payloads = 4;

// The manager and its channel; big, so it lives on the heap.
struct mst_rig {
    aux_link link{"AUX B/test"};
    vmod::mst_manager mgr{};
};

class MstTest : public KmsTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("dock"); }

    void SetUp() override
    {
        KmsTest::SetUp();
        mst_live_conns.clear();
        mst_destroyed_conns.clear();
        mst_service_calls = 0;
        mst_notes.clear();
    }

    sim::mst_branch* hub() { return sim::gpu::find_gpu(machine())->outputs().branch(1); }
    static sim::u64 now() { return sim::machine::current().now_ns(); }

    // body runs with a manager on the hub (MST still off), on a device of
    // the test driver; the manager goes after it.
    void run_mst(std::function<void(vmod::drm_dev*, mst_rig*)> body, vmod::u32 mask = vmod::DRM_DBG_CAT_KMS,
                 int max_payloads = mst_test_max_payloads)
    {
        run_kms(
            [&](vmod::drm_dev* dev) {
                ASSERT_EQ(vmod::i2c_subsystem_init(), 0);
                auto rig = std::make_unique<mst_rig>();
                rig->link.device = hub();
                mst_collect_notes(hub());
                vmod::drm_dp_aux_setup(&rig->link.aux);
                rig->mgr.callbacks = &mst_test_callbacks;
                ASSERT_EQ(vmod::drm_dp_mst_manager_init(&rig->mgr, dev, &rig->link.aux, 16, max_payloads, 4, 540000,
                                                        mst_conn_base_id),
                          0);
                body(dev, rig.get());
                vmod::drm_dp_mst_manager_fini(&rig->mgr);
            },
            mask);
    }

    // MST on, and the probe the manager starts run to its end.
    static void enable(vmod::mst_manager* mgr)
    {
        ASSERT_EQ(vmod::drm_dp_mst_set_enabled(mgr, true), 0);
        vmod::flush_work(&mgr->probe_work);
    }

    // What an interrupt would start: the service, then the notification
    // and probe works and the delayed destruction, until all is quiet.
    static void settle(vmod::mst_manager* mgr, int pulses = 1)
    {
        for (int i = 0; i < pulses; i++) {
            vmod::zuv_delay_us(1000, 1000);
            mst_service_once(mgr);
        }
        for (int i = 0; i < 3; i++) {
            vmod::flush_work(&mgr->notify_work);
            vmod::flush_work(&mgr->probe_work);
            vmod::workqueue_wait_idle(mgr->reaper_queue);
        }
    }

    static std::vector<std::string> paths()
    {
        std::vector<std::string> p;
        for (mst_conn* c : mst_live_conns)
            p.push_back(c->path);
        std::sort(p.begin(), p.end());
        return p;
    }
    static mst_conn* conn(const std::string& path)
    {
        for (mst_conn* c : mst_live_conns)
            if (c->path == path)
                return c;
        return nullptr;
    }
};
