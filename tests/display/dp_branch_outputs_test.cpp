// What sits behind a DDI DisplayPort port beyond a plain sink, end to end
// on the simulated machines. An MST hub (the dock's, on port B): the port's
// DP connector finds it, the topology manager's probe makes one connector
// per output port, and commits light streams on several pipes over the one
// link, each monitor showing its own pipe; unplugging a monitor behind the
// hub takes its connector away. On display version 12 the same hub sits on
// a Type-C port, where the stream on the lowest transcoder is the master:
// enabled first, disabled last. A DP-to-HDMI 2.1 converter trains FRL or
// falls back to TMDS; an LSPCON is switched from LS to PCON mode and takes
// the AVI infoframe through its vendor's registers.
#include "output_rig.h"
#include "pipe_support.h"

#include "devices/mst_sideband.h"
#include "gpu/edid.h"
#include "gpu/gpu.h"
#include "gpu/monitors.h"
#include "gpu/outputs.h"
#include "host/machines.h"
#include "host/memory.h"
#include "support/machine_variants.h"

#include "drivers/gpu/drm/vyra/display/intel_audio.h"
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_commit.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_mst.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_lspcon.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion.h"
#include "drivers/gpu/drm/vyra/display/intel_pps.h"
#include "drivers/gpu/drm/vyra/display/intel_hotplug.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_dp_dual_mode_helper.h>
#include <drm/drm_dp_mst_helper.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <vantu/delay.h>
#include <vantu/hdmi.h>
#include <vantu/errno.h>
#include <vantu/i2c.h>
#include <vantu/mutex.h>
#include <vantu/workqueue.h>

#include <gtest/gtest.h>


#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace display_test;
using namespace vmod;

const drm_kms_config_funcs& mstt_config_funcs = output_rig_config_funcs;

using mstt_surface = output_rig_surface;

u32 mstt_pixel(const mstt_surface& s, u32 x, u32 y) { return (x * 3 + y * 5 * s.seed + s.seed * 77) & 0xffffff; }

void mstt_flush() { output_rig_flush(); }

// The monitor a connector of the hub's tree reaches, written as the
// simulated machine names it ("B.2.1" for the hub on B), from the
// connector's path property ("mst:<id>-2-1").
std::string mstt_monitor_of(drm_kms_connector* c, char hub)
{
    if (!c->path_blob_ptr)
        return {};
    std::string path(static_cast<const char*>(c->path_blob_ptr->data), c->path_blob_ptr->length);
    path = path.c_str();
    size_t dash = path.find('-');
    if (path.rfind("mst:", 0) != 0 || dash == std::string::npos)
        return {};
    std::string out(1, hub);
    for (size_t i = dash; i < path.size(); i++)
        out += path[i] == '-' ? '.' : path[i];
    return out;
}

template <u16 Device, u16 IsaBridge>
class MstStreamsOn : public PipeTestOn<Device, IsaBridge> {
protected:
    using PipeTestOn<Device, IsaBridge>::gpu;
    using PipeTestOn<Device, IsaBridge>::machine;
    using PipeTestOn<Device, IsaBridge>::run_pipes;
    using PipeTestOn<Device, IsaBridge>::start_recording;
    using PipeTestOn<Device, IsaBridge>::reg;

    // The hub's port letter in the machine.
    virtual char hub_port() const { return 'B'; }

    // body runs on the device as the display's initialisation leaves it,
    // the hub's topology probed and its connectors made.
    void run_dock(const std::function<void(vyra_device*)>& body)
    {
        run_outputs([&](vyra_device* dev) {
            hub_dp_ = hub_primary(dev);
            ASSERT_NE(hub_dp_, nullptr);
            ASSERT_EQ(probe(dev, hub_connector(dev)), connector_status_disconnected)
                << "the port itself shows nothing while it runs MST";
            settle();
            body(dev);
        });
    }

    // body runs on the device as the display's initialisation leaves it:
    // the VBT, the GMBUS adapters and the outputs of every port.
    void run_outputs(const std::function<void(vyra_device*)>& body, u32 debug = DRM_DBG_CAT_KMS)
    {
        run_pipes(
            [&](vyra_device* dev) {
                dev->drm.mode_config.funcs = &mstt_config_funcs;
                ASSERT_EQ(intel_opregion_map_and_parse(dev), 0);
                intel_bios_load_and_parse(dev);
                ASSERT_EQ(i2c_subsystem_init(), 0);
                ASSERT_EQ(intel_gmbus_create_adapters(dev), 0);
                mutex_setup(&dev->pps_mutex, "&dev_priv->pps_mutex", nullptr);
                mutex_setup(&dev->backlight_lock, "&dev_priv->backlight_lock", nullptr);
                intel_pps_select_mmio_base(dev);
                intel_audio_init(dev);  // monitors with audio get it on
                intel_wakeref_t init = intel_display_power_acquire(dev, power_domain::INIT);
                for (int p = PORT_A; p < VYRA_MAX_PORTS; p++)
                    intel_ddi_output_init(dev, static_cast<port>(p));
                intel_display_power_release(dev, power_domain::INIT, init);
                body(dev);
                mstt_flush();
                intel_display_power_flush_deferred(dev);
                intel_gmbus_remove_adapters(dev);
                intel_bios_release_parsed_data(dev);
                intel_opregion_teardown(dev);
            },
            {}, pipe_env::irqs, debug);
    }

    drm_kms_connector* hub_connector(vyra_device* dev)
    {
        for (drm_kms_connector* c : drm_list_entries(&dev->drm.mode_config.connector_list, &drm_kms_connector::head)) {
            driver_connector* dc = to_driver_connector(c);
            if (!dc->port && dc->encoder && dc->encoder->port == hub_port() - 'A' &&
                c->connector_type == DRM_MODE_CONNECTOR_DisplayPort)
                return c;
        }
        return nullptr;
    }

    intel_dp* hub_primary(vyra_device* dev)
    {
        drm_kms_connector* c = hub_connector(dev);
        return c ? &intel_encoder_to_dig_port(to_driver_connector(c)->encoder)->dp : nullptr;
    }

    // The manager's probe and what the hub's messages start, run out; the
    // hub's short pulses are serviced as the port's pulse handling would.
    void settle()
    {
        for (int i = 0; i < 3; i++) {
            msleep(5);
            intel_hpd_fake_short_pulse(dp_to_dig_port(hub_dp_));
            flush_work(&hub_dp_->mst_mgr.probe_work);
            flush_work(&hub_dp_->mst_mgr.notify_work);
            if (hub_dp_->mst_mgr.reaper_queue)
                workqueue_wait_idle(hub_dp_->mst_mgr.reaper_queue);
        }
    }

    // The connectors of the hub's tree, by the monitor they reach.
    drm_kms_connector* stream_connector(vyra_device* dev, const std::string& monitor)
    {
        for (drm_kms_connector* c : drm_list_entries(&dev->drm.mode_config.connector_list, &drm_kms_connector::head))
            if (to_driver_connector(c)->port && mstt_monitor_of(c, hub_port()) == monitor)
                return c;
        return nullptr;
    }
    std::vector<std::string> stream_monitors(vyra_device* dev)
    {
        std::vector<std::string> out;
        for (drm_kms_connector* c : drm_list_entries(&dev->drm.mode_config.connector_list, &drm_kms_connector::head))
            if (to_driver_connector(c)->port)
                out.push_back(mstt_monitor_of(c, hub_port()));
        std::sort(out.begin(), out.end());
        return out;
    }

    drm_connector_status probe(vyra_device* dev, drm_kms_connector* c)
    {
        zuv_mutex_acquire(&dev->drm.mode_config.mutex);
        c->funcs->fill_modes(c, 8192, 8192);
        zuv_mutex_release(&dev->drm.mode_config.mutex);
        return c->status;
    }

    const drm_kms_mode* preferred(drm_kms_connector* c)
    {
        for (drm_kms_mode* m : drm_list_entries(&c->modes, &drm_kms_mode::head))
            if (m->type & DRM_MODE_TYPE_PREFERRED)
                return m;
        return nullptr;
    }

    drm_kms_framebuffer* surface_fb(vyra_device* dev, const mstt_surface& s, int slot)
    {
        drm_kms_framebuffer* fb = output_rig_surface_fb(machine(), gpu(), dev, s, slot, mstt_pixel);
        fbs_.push_back(fb);
        return fb;
    }

    void drop_fbs(vyra_device* dev) { output_rig_drop_fbs(dev, fbs_); }

    u32 wrong_pixels(const std::string& monitor, const mstt_surface& s)
    {
        sim::image img = gpu().monitors()->capture(monitor);
        if (img.width != s.width || img.height != s.height)
            return s.width * s.height;
        u32 wrong = 0;
        for (u32 y = 0; y < s.height; y++)
            for (u32 x = 0; x < s.width; x++)
                wrong += img.at(x, y) != mstt_pixel(s, x, y);
        return wrong;
    }

    int commit(vyra_device* dev, const std::function<int(display_atomic_state*)>& edit)
    {
        return drm_atomic_run_with_backoff(&dev->drm, 0, [&](drm_kms_atomic_state* base) {
            int err = edit(to_display_atomic_state(base));
            return err ? err : drm_atomic_commit_blocking(base);
        });
    }

    int darken(display_atomic_state* s, intel_crtc* crtc, drm_kms_connector* c)
    {
        drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(&s->base, &crtc->base);
        if (IS_ERR(cs))
            return static_cast<int>(PTR_ERR(cs));
        int e = drm_atomic_set_mode_for_crtc(cs, nullptr);
        if (e)
            return e;
        cs->enable = cs->active = 0;
        drm_kms_connector_state* conn = drm_atomic_fetch_connector_state(&s->base, c);
        if (IS_ERR(conn))
            return static_cast<int>(PTR_ERR(conn));
        e = drm_atomic_connector_state_link_crtc(conn, nullptr);
        return e ? e : request_plane(s, crtc->base.primary, crtc, nullptr);
    }

    // One stream: a monitor of the hub, its pipe and its picture.
    struct stream {
        std::string monitor;
        vmod::pipe pipe;
        mstt_surface surf;
        drm_kms_connector* connector = nullptr;
        const drm_kms_mode* mode = nullptr;
        drm_kms_framebuffer* fb = nullptr;
    };

    // Probes each stream's connector and lights them all in one commit.
    void light(vyra_device* dev, std::vector<stream>& streams)
    {
        for (size_t i = 0; i < streams.size(); i++) {
            stream& st = streams[i];
            st.connector = stream_connector(dev, st.monitor);
            ASSERT_NE(st.connector, nullptr) << st.monitor;
            ASSERT_EQ(probe(dev, st.connector), connector_status_connected) << st.monitor;
            st.mode = preferred(st.connector);
            ASSERT_NE(st.mode, nullptr) << st.monitor;
            st.surf.width = static_cast<u32>(st.mode->hdisplay);
            st.surf.height = static_cast<u32>(st.mode->vdisplay);
            st.fb = surface_fb(dev, st.surf, static_cast<int>(i));
        }
        int err = commit(dev, [&](display_atomic_state* s) {
            for (stream& st : streams) {
                intel_crtc* crtc = crtc_of(dev, st.pipe);
                int e = request_pipe(s, crtc, st.connector, *st.mode);
                if (!e)
                    e = request_plane(s, crtc->base.primary, crtc, st.fb);
                if (e)
                    return e;
            }
            return 0;
        });
        ASSERT_EQ(err, 0) << this->board();
        mstt_flush();
        msleep(40);
    }

    void expect_showing(const std::vector<stream>& streams)
    {
        for (const stream& st : streams) {
            sim::gpu::monitor_view view = gpu().monitors()->view(st.monitor);
            EXPECT_TRUE(view.picture) << st.monitor << ": " << view.dark;
            EXPECT_EQ(view.pipe, st.pipe) << st.monitor;
            EXPECT_EQ(wrong_pixels(st.monitor, st.surf), 0u) << st.monitor;
        }
    }

    // Every stream's pipe off in one commit.
    int darken_all(vyra_device* dev, std::vector<stream>& streams)
    {
        return commit(dev, [&](display_atomic_state* s) {
            for (stream& st : streams)
                if (int e = darken(s, crtc_of(dev, st.pipe), st.connector))
                    return e;
            return 0;
        });
    }

    // The index of the first write from `from` on that `match` accepts.
    size_t first_write(size_t from, const std::function<bool(u32, u32)>& match)
    {
        const auto& t = gpu().regs().trace();
        for (size_t i = from; i < t.size(); i++)
            if (t[i].write && match(t[i].offset, static_cast<u32>(t[i].value)))
                return i;
        return std::string::npos;
    }

    sim::mst_branch* hub() { return gpu().outputs().branch(static_cast<u32>(hub_port() - 'A')); }

    intel_dp* hub_dp_ = nullptr;
    std::vector<drm_kms_framebuffer*> fbs_;
};

// ---- Kaby Lake (display version 9): the dock as its machine file has it.

class MstStreamsKbl : public MstStreamsOn<0x5916, 0x9d58> {
protected:
    sim::machine_config config() override { return *sim::named_machine("dock"); }
};

// The port's connector hands over to the hub's tree: one connector per
// monitor behind the hub, with stream encoders for every pipe.
TEST_F(MstStreamsKbl, TheHubsMonitorsGetConnectorsWithAStreamEncoderPerPipe)
{
    run_dock([&](vyra_device* dev) {
        EXPECT_TRUE(hub_dp_->mst_active);
        // One per output port of the tree: the branch's and the empty one too.
        EXPECT_EQ(stream_monitors(dev), (std::vector<std::string>{"B.1", "B.2", "B.2.1", "B.2.2", "B.3"}));
        std::vector<std::string> names;
        for (drm_kms_encoder* e : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head))
            if (to_intel_encoder(e)->type == INTEL_OUTPUT_DP_MST)
                names.push_back(e->name);
        EXPECT_EQ(names, (std::vector<std::string>{"DP-MST A", "DP-MST B", "DP-MST C"}));
        drm_kms_connector* c = stream_connector(dev, "B.1");
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(probe(dev, c), connector_status_connected);
        const drm_kms_mode* m = preferred(c);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->hdisplay, 2560);
        EXPECT_EQ(m->clock, 241500);
    });
}

// What a monitor behind the hub may be offered: the link's capacity at 18
// bpp and the dot clock above, the 10 MHz floor below, no double scan or
// double clock. A stream's state takes at most 24 bpp, with its PBN and
// time slots from that.
TEST_F(MstStreamsKbl, ModesAreValidatedAtEighteenBppAndStreamsComputedAtTwentyFour)
{
    run_dock([&](vyra_device* dev) {
        drm_kms_connector* c = stream_connector(dev, "B.1");
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(probe(dev, c), connector_status_connected);
        struct mode_case {
            int clock;
            u32 flags;
            drm_mode_status want;
        };
        const mode_case cases[] = {
            {9999, 0, MODE_CLOCK_LOW},
            {10000, 0, MODE_OK},
            {241500, DRM_MODE_FLAG_DBLSCAN, MODE_NO_DBLESCAN},
            {241500, DRM_MODE_FLAG_DBLCLK, MODE_H_ILLEGAL},
            {static_cast<int>(dev->max_dotclock_khz) + 1, 0, MODE_CLOCK_HIGH},
        };
        drm_kms_mode m = *preferred(c);
        for (const mode_case& k : cases) {
            m.clock = k.clock;
            m.flags = k.flags;
            drm_kms_acquire_ctx ctx;
            drm_modeset_acquire_ctx_init(&ctx, 0);
            drm_mode_status status = MODE_OK;
            EXPECT_EQ(c->helper_private->mode_valid_ctx(c, &m, &ctx, &status), 0);
            drm_modeset_unlock_ctx_locks(&ctx);
            drm_modeset_acquire_ctx_fini(&ctx);
            EXPECT_EQ(status, k.want) << k.clock << " flags " << k.flags;
        }

        const drm_kms_mode* mode = preferred(c);
        int err = check_update(
            dev, [&](display_atomic_state* s) { return request_pipe(s, crtc_of(dev, PIPE_A), c, *mode); },
            [&](display_atomic_state* s) {
                const crtc_state* cs = intel_atomic_new_crtc_state(s, crtc_of(dev, PIPE_A));
                EXPECT_EQ(cs->pipe_bpp, 24);
                EXPECT_EQ(cs->pbn, drm_dp_mode_to_pbn(mode->clock, 24, false));
                int per_slot = cs->port_clock * cs->lane_count / 54000;
                EXPECT_EQ(cs->dp_m_n.tu, static_cast<u32>((cs->pbn + per_slot - 1) / per_slot));
                EXPECT_TRUE(intel_crtc_has_type(cs, INTEL_OUTPUT_DP_MST));
                EXPECT_EQ(cs->mst_master_transcoder, INVALID_TRANSCODER) << "no master before version 12";
            });
        EXPECT_EQ(err, 0);
    });
}

// Two streams over the one link, each monitor showing its pipe; both go
// off again, giving the hub's time slots back.
TEST_F(MstStreamsKbl, TwoStreamsLightOverOneLinkAndGoOff)
{
    run_dock([&](vyra_device* dev) {
        std::vector<stream> streams = {
            {"B.1", PIPE_A, {0x01000000, 0x08000000, 0, 0, 1}},
            {"B.2.1", PIPE_B, {0x03000000, 0x0c000000, 0, 0, 2}},
        };
        size_t from = start_recording();
        light(dev, streams);
        expect_showing(streams);
        EXPECT_EQ(hub_dp_->active_mst_links, 2);
        // The port's transport runs MST; each transcoder allocated its VC
        // payload after its DDI function was on.
        EXPECT_NE(first_write(from, [](u32 o, u32 v) { return o == 0x64140 && (v & (1u << 27)); }),
                  std::string::npos);
        for (u32 trans : {0x60400u, 0x61400u}) {
            size_t on = first_write(from, [&](u32 o, u32 v) { return o == trans && (v & 0x80000000); });
            size_t vc = first_write(from, [&](u32 o, u32 v) { return o == trans && (v & 0x100); });
            ASSERT_NE(vc, std::string::npos);
            EXPECT_LE(on, vc);
        }

        ASSERT_EQ(darken_all(dev, streams), 0);
        mstt_flush();
        EXPECT_EQ(hub_dp_->active_mst_links, 0);
        for (const stream& st : streams)
            EXPECT_FALSE(gpu().monitors()->view(st.monitor).picture) << st.monitor;
        for (u8 slot = 1; slot < 64; slot++)
            EXPECT_EQ(hub()->payload_slot(slot), 0) << "slot " << int(slot);
        EXPECT_EQ(reg(0x64100) & 0x80000000, 0u) << "the port's buffer is off with the last stream";
        drop_fbs(dev);
    });
}

// The daisy-chained monitor unplugged from the hub: its branch and both
// its ports leave the tree; the connector of the stream on it reports
// disconnected and is freed once its pipe is off (the sanitiser reports
// what leaks), while the other stream goes on showing.
TEST_F(MstStreamsKbl, UnpluggingAMonitorRemovesItsStreamAndConnector)
{
    run_dock([&](vyra_device* dev) {
        std::vector<stream> streams = {
            {"B.1", PIPE_A, {0x01000000, 0x08000000, 0, 0, 1}},
            {"B.2.1", PIPE_B, {0x03000000, 0x0c000000, 0, 0, 3}},
        };
        light(dev, streams);
        expect_showing(streams);

        ASSERT_TRUE(gpu().outputs().set_downstream("B.2", false, machine().now_ns()));
        settle();
        EXPECT_EQ(stream_monitors(dev), (std::vector<std::string>{"B.1", "B.2", "B.2.1", "B.3"}))
            << "the stream's pipe still holds its connector";
        EXPECT_EQ(probe(dev, streams[1].connector), connector_status_disconnected);

        // The desktop reacts by switching the gone monitor's pipe off.
        ASSERT_EQ(commit(dev, [&](display_atomic_state* s) {
                      return darken(s, crtc_of(dev, PIPE_B), streams[1].connector);
                  }),
                  0);
        mstt_flush();
        settle();
        EXPECT_EQ(stream_monitors(dev), (std::vector<std::string>{"B.1", "B.2", "B.3"}));
        EXPECT_EQ(hub_dp_->active_mst_links, 1);
        EXPECT_TRUE(gpu().monitors()->view("B.1").picture) << gpu().monitors()->view("B.1").dark;
        EXPECT_EQ(wrong_pixels("B.1", streams[0].surf), 0u);

        ASSERT_EQ(commit(dev, [&](display_atomic_state* s) {
                      return darken(s, crtc_of(dev, PIPE_A), streams[0].connector);
                  }),
                  0);
        mstt_flush();
        drop_fbs(dev);
    });
}

// Two streams whose time slots add up to more than the 63 of the link:
// the driver's check refuses the commit with -28 before a register is
// written, whatever bandwidth the hub claims for its ports (a hub that
// says every port has 0xffff PBN included). The same monitors at their
// own modes then light: the refused claims left nothing behind.
class MstOversubscribedKbl : public MstStreamsKbl {
protected:
    // Probes the hub's tree with a hub that may lie about its ports'
    // bandwidth, then runs body.
    void run_dock_lying(bool claims_unlimited_pbn, const std::function<void(vyra_device*)>& body)
    {
        run_outputs([&](vyra_device* dev) {
            if (claims_unlimited_pbn)
                hub()->reply_filter = [](sim::u8 type, std::vector<sim::u8>& reply) {
                    if (type == sim::sideband::req::enum_path_resources && reply.size() >= 6)
                        reply[2] = reply[3] = reply[4] = reply[5] = 0xff;
                };
            hub_dp_ = hub_primary(dev);
            ASSERT_NE(hub_dp_, nullptr);
            ASSERT_EQ(probe(dev, hub_connector(dev)), connector_status_disconnected);
            settle();
            body(dev);
            hub()->reply_filter = nullptr;
        });
    }

    void refuse_then_light(vyra_device* dev)
    {
        std::vector<stream> streams = {
            {"B.1", PIPE_A, {0x01000000, 0x08000000, 0, 0, 1}},
            {"B.2.1", PIPE_B, {0x03000000, 0x0c000000, 0, 0, 2}},
        };
        // 500 MHz at 24 bpp: 1789 PBN, 45 slots of 40 PBN on the dock's
        // HBR2 x4 link; two of them need 90.
        constexpr int clock = 500000;
        ASSERT_LE(clock, static_cast<int>(dev->max_dotclock_khz));
        std::vector<drm_kms_mode> fast;
        for (stream& st : streams) {
            st.connector = stream_connector(dev, st.monitor);
            ASSERT_NE(st.connector, nullptr) << st.monitor;
            ASSERT_EQ(probe(dev, st.connector), connector_status_connected) << st.monitor;
            drm_kms_mode m = *preferred(st.connector);
            m.clock = clock;
            fast.push_back(m);
        }
        zuv515_debug |= DRM_DBG_CAT_ATOMIC;
        size_t from = start_recording();
        int err = commit(dev, [&](display_atomic_state* s) {
            for (size_t i = 0; i < streams.size(); i++)
                if (int e = request_pipe(s, crtc_of(dev, streams[i].pipe), streams[i].connector, fast[i]))
                    return e;
            return 0;
        });
        EXPECT_EQ(err, -ENOSPC);
        EXPECT_TRUE(board_has("not enough VCPI slots")) << this->board();
        EXPECT_EQ(first_write(from, [](u32, u32) { return true; }), std::string::npos) << "nothing written";
        EXPECT_EQ(hub_dp_->active_mst_links, 0);
        for (u8 slot = 1; slot < 64; slot++)
            EXPECT_EQ(hub()->payload_slot(slot), 0) << "slot " << int(slot);
        for (const stream& st : streams)
            EXPECT_FALSE(gpu().monitors()->view(st.monitor).picture) << st.monitor;

        light(dev, streams);
        expect_showing(streams);
        ASSERT_EQ(darken_all(dev, streams), 0);
        mstt_flush();
        drop_fbs(dev);
    }
};

TEST_F(MstOversubscribedKbl, TwoStreamsBeyondSixtyThreeSlotsAreRefusedBeforeAnyWrite)
{
    run_dock_lying(false, [&](vyra_device* dev) { refuse_then_light(dev); });
}

TEST_F(MstOversubscribedKbl, AHubClaimingUnlimitedBandwidthStillGetsNoMoreThanSixtyThreeSlots)
{
    run_dock_lying(true, [&](vyra_device* dev) { refuse_then_light(dev); });
}

// ---- Tiger Lake (display version 12): the dock's hub on Type-C port D.

class MstStreamsTgl : public MstStreamsOn<0x9a49, 0xa082> {
protected:
    char hub_port() const override { return 'D'; }
    sim::machine_config config() override
    {
        sim::machine_config dock = *sim::named_machine("dock");
        std::optional<sim::mst_branch_config> hub;
        for (auto& f : dock.pci)
            if (auto* g = dynamic_cast<sim::gpu::intel_gpu*>(f.get()))
                for (const auto& o : g->config().outputs)
                    if (o.branch)
                        hub = o.branch;
        return named_machine_with_gpu("laptop-tgl", [&](sim::gpu::gpu_config& gc) {
            for (auto& o : gc.outputs)
                if (o.port == "D") {
                    o.branch = hub;
                    o.edid.clear();
                }
        });
    }
};

// The stream on the lowest transcoder is the link's master: both
// transcoders select it as their MST transport, its DDI function comes on
// first and goes off last, and the ACT handshakes run on its transport.
TEST_F(MstStreamsTgl, TwoStreamsLightMasterFirstAndGoOffMasterLast)
{
    run_dock([&](vyra_device* dev) {
        std::vector<stream> streams = {
            {"D.2.1", PIPE_B, {0x03000000, 0x0c000000, 0, 0, 2}},
            {"D.1", PIPE_A, {0x01000000, 0x08000000, 0, 0, 1}},
        };
        size_t from = start_recording();
        light(dev, streams);
        expect_showing(streams);
        EXPECT_EQ(hub_dp_->active_mst_links, 2);

        constexpr u32 func_a = 0x60400, func_b = 0x61400, tp_status_a = 0x60544;
        size_t on_a = first_write(from, [](u32 o, u32 v) { return o == func_a && (v & 0x80000000); });
        size_t on_b = first_write(from, [](u32 o, u32 v) { return o == func_b && (v & 0x80000000); });
        ASSERT_NE(on_a, std::string::npos);
        ASSERT_NE(on_b, std::string::npos);
        EXPECT_LT(on_a, on_b) << "the master's function comes on first";
        EXPECT_EQ((reg(func_a) >> 10) & 3, 0u) << "transcoder A is its own master";
        EXPECT_EQ((reg(func_b) >> 10) & 3, 0u) << "transcoder B's master is A";
        EXPECT_NE(reg(0x60540) & (1u << 27), 0u) << "the master's transport runs MST";
        // One ACT handshake per stream, each cleared before it is awaited.
        EXPECT_EQ(writes_of(gpu().regs(), tp_status_a, from).size(), 2u);

        size_t off_from = gpu().regs().trace().size();
        ASSERT_EQ(darken_all(dev, streams), 0);
        mstt_flush();
        size_t off_a = first_write(off_from, [](u32 o, u32 v) { return o == func_a && !(v & 0x80000000); });
        size_t off_b = first_write(off_from, [](u32 o, u32 v) { return o == func_b && !(v & 0x80000000); });
        ASSERT_NE(off_a, std::string::npos);
        ASSERT_NE(off_b, std::string::npos);
        EXPECT_LT(off_b, off_a) << "the master's function goes off last";
        EXPECT_EQ(hub_dp_->active_mst_links, 0);
        for (const stream& st : streams)
            EXPECT_FALSE(gpu().monitors()->view(st.monitor).picture) << st.monitor;
        drop_fbs(dev);
        EXPECT_FALSE(board_has("drm_WARN_ON(((&(dev_priv)->__info)->display.ver) >= 12"));
    });
}

// The hooks of the link's digital port, wrapped to note the pipe each call
// names (-1: none) before the port's own hook runs.
struct mstt_port_hooks {
    using hook = void (*)(display_atomic_state*, intel_encoder*, intel_crtc*);
    static inline hook prepare = nullptr, finish = nullptr;
    static inline intel_encoder* port = nullptr;
    static inline std::vector<int> prepared, finished;

    static int pipe_of(intel_crtc* crtc) { return crtc ? static_cast<int>(crtc->pipe) : -1; }
    static void on_prepare(display_atomic_state* s, intel_encoder* e, intel_crtc* c)
    {
        prepared.push_back(e == port ? pipe_of(c) : -2);
        prepare(s, e, c);
    }
    static void on_finish(display_atomic_state* s, intel_encoder* e, intel_crtc* c)
    {
        finished.push_back(e == port ? pipe_of(c) : -2);
        finish(s, e, c);
    }
    static std::vector<int> sorted(std::vector<int> v)
    {
        std::sort(v.begin(), v.end());
        return v;
    }
};

// A stream's modeset goes through the link's Type-C port: its update hooks
// (which hold the port's mode and pick the PLL of that mode while the pipes
// change) run once per stream, with the stream's new pipe when it lights
// and with none when it goes off, not through the stream encoders, which
// have no such hooks.
TEST_F(MstStreamsTgl, AStreamModesetRunsTheLinkPortsUpdateHooksWithItsPipe)
{
    run_dock([&](vyra_device* dev) {
        using hooks = mstt_port_hooks;
        intel_encoder* port = &dp_to_dig_port(hub_dp_)->encoder;
        ASSERT_NE(port->prepare_update, nullptr) << "port D is a Type-C port";
        ASSERT_NE(port->finish_update, nullptr);
        hooks::port = port;
        hooks::prepare = port->prepare_update;
        hooks::finish = port->finish_update;
        hooks::prepared.clear();
        hooks::finished.clear();
        port->prepare_update = hooks::on_prepare;
        port->finish_update = hooks::on_finish;

        std::vector<stream> streams = {
            {"D.2.1", PIPE_B, {0x03000000, 0x0c000000, 0, 0, 2}},
            {"D.1", PIPE_A, {0x01000000, 0x08000000, 0, 0, 1}},
        };
        light(dev, streams);
        expect_showing(streams);
        const std::vector<int> lit = {PIPE_A, PIPE_B};
        EXPECT_EQ(hooks::sorted(hooks::prepared), lit);
        EXPECT_EQ(hooks::sorted(hooks::finished), lit);

        hooks::prepared.clear();
        hooks::finished.clear();
        ASSERT_EQ(darken_all(dev, streams), 0);
        mstt_flush();
        EXPECT_EQ(hooks::prepared, (std::vector<int>{-1, -1}));
        EXPECT_EQ(hooks::finished, (std::vector<int>{-1, -1}));
        EXPECT_EQ(dp_to_dig_port(hub_dp_)->tc_link_refcount, 0) << "every hold on the port was given back";

        port->prepare_update = hooks::prepare;
        port->finish_update = hooks::finish;
        drop_fbs(dev);
        EXPECT_FALSE(board_has("drm_WARN_ON(crtc && crtc->active)")) << this->board();
    });
}

// ---- A DP-to-HDMI 2.1 converter on Tiger Lake's Type-C port D, in front
// of an HDMI 2.1 monitor that takes FRL up to 12 Gbps on four lanes.

// The 4K HDMI monitor's EDID with the FRL rate of its HDMI Forum block set.
std::vector<u8> mstt_hdmi21_edid(u8 frl_code)
{
    std::vector<u8> e = sim::gpu::sample_hdmi_4k_monitor_edid();
    for (size_t i = 128; i + 7 < e.size(); i++) {
        if (e[i] == 0xd8 && e[i + 1] == 0x5d && e[i + 2] == 0xc4) {
            e[i + 6] = static_cast<u8>(frl_code << 4);
            u8 sum = 0;
            for (size_t k = 128; k < 255; k++)
                sum = static_cast<u8>(sum + e[k]);
            e[255] = static_cast<u8>(0x100 - sum);
            break;
        }
    }
    return e;
}

template <bool Refuse>
class PconOnTgl : public MstStreamsOn<0x9a49, 0xa082> {
protected:
    char hub_port() const override { return 'D'; }
    sim::machine_config config() override
    {
        return named_machine_with_gpu("laptop-tgl", [&](sim::gpu::gpu_config& gc) {
            for (auto& o : gc.outputs)
                if (o.port == "D") {
                    o.edid = mstt_hdmi21_edid(6);
                    sim::dp_pcon_config pc;
                    pc.refuse_frl = Refuse;
                    o.pcon = pc;
                }
        });
    }

    sim::dp_pcon* converter() { return dynamic_cast<sim::dp_pcon*>(gpu().outputs().sink(3)); }

    // Lights the converter's monitor at 1080p on pipe A.
    void light_1080p(vyra_device* dev, intel_dp** dp_out)
    {
        drm_kms_connector* c = hub_connector(dev);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(probe(dev, c), connector_status_connected);
        intel_dp* dp = &intel_encoder_to_dig_port(to_driver_connector(c)->encoder)->dp;
        *dp_out = dp;
        EXPECT_TRUE(dp->sink_is_hdmi);
        EXPECT_TRUE(intel_dp_sink_is_hdmi21(dp));
        const drm_kms_mode* mode = nullptr;
        for (drm_kms_mode* m : drm_list_entries(&c->modes, &drm_kms_mode::head))
            if (m->hdisplay == 1920 && m->vdisplay == 1080 && m->clock == 148500)
                mode = m;
        ASSERT_NE(mode, nullptr);
        std::vector<stream> one = {{"D", PIPE_A, {0x01000000, 0x08000000, 1920, 1080, 5}}};
        one[0].connector = c;
        one[0].mode = mode;
        one[0].fb = surface_fb(dev, one[0].surf, 0);
        ASSERT_EQ(commit(dev, [&](display_atomic_state* s) {
                      intel_crtc* crtc = crtc_of(dev, PIPE_A);
                      int e = request_pipe(s, crtc, c, *mode);
                      return e ? e : request_plane(s, crtc->base.primary, crtc, one[0].fb);
                  }),
                  0)
            << board();
        mstt_flush();
        msleep(40);
        expect_showing(one);
        // The converter runs HDMI with no colour conversion for RGB.
        EXPECT_EQ(converter()->reg(0x3050), 1);
        EXPECT_EQ(converter()->reg(0x3051), 0);
        EXPECT_EQ(converter()->reg(0x3052) & 0x70, 0x10) << "BT.601 for the default colorimetry";
    }
};

class PconTrainsFrl : public PconOnTgl<false> {};
class PconRefusesFrl : public PconOnTgl<true> {};

// The converter trains FRL at 48 Gbps (the sink's 4 x 12 Gbps, the
// converter's maximum); a second enable does not train again.
TEST_F(PconTrainsFrl, TheLinkTrainsFrlAtTheRateBothEndsTake)
{
    run_outputs(
        [&](vyra_device* dev) {
            intel_dp* dp = nullptr;
            light_1080p(dev, &dp);
            ASSERT_NE(dp, nullptr);
            EXPECT_TRUE(converter()->frl_trained());
            EXPECT_EQ(converter()->trained_mask(), 0x20);
            EXPECT_TRUE(dp->pcon_frl.is_trained);
            EXPECT_EQ(dp->pcon_frl.trained_rate_gbps, 48);
            EXPECT_TRUE(board_has("FRL training Completed")) << board();
            EXPECT_EQ(converter()->frl_starts(), 1u);
            ASSERT_EQ(commit(dev, [&](display_atomic_state* s) {
                          return darken(s, crtc_of(dev, PIPE_A), hub_connector(dev));
                      }),
                      0);
            mstt_flush();
            drop_fbs(dev);
        },
        DRM_DBG_CAT_KMS | DRM_DBG_CAT_DRIVER);
}

// A converter that will not train FRL: the output goes on in TMDS, the
// configuration cleared, and the port is not recorded as trained.
TEST_F(PconRefusesFrl, TheOutputFallsBackToTmds)
{
    run_outputs(
        [&](vyra_device* dev) {
            intel_dp* dp = nullptr;
            light_1080p(dev, &dp);
            ASSERT_NE(dp, nullptr);
            EXPECT_FALSE(converter()->frl_trained());
            EXPECT_FALSE(dp->pcon_frl.is_trained);
            EXPECT_TRUE(board_has("HDMI couldn't be trained in FRL Mode"));
            EXPECT_TRUE(board_has("Couldn't set FRL mode, continuing with TMDS mode"));
            EXPECT_FALSE(board_has("Issue with PCON, cannot set TMDS mode"));
            EXPECT_EQ(converter()->reg(0x305a), 0) << "the FRL configuration is cleared";
            ASSERT_EQ(commit(dev, [&](display_atomic_state* s) {
                          return darken(s, crtc_of(dev, PIPE_A), hub_connector(dev));
                      }),
                      0);
            mstt_flush();
            drop_fbs(dev);
        },
        DRM_DBG_CAT_KMS | DRM_DBG_CAT_DRIVER);
}

// ---- An LSPCON on the Kaby Lake laptop's port B, found in level-shifter
// mode.

template <u32 Oui>
class LspconOnKbl : public MstStreamsOn<0x5916, 0x9d58> {
protected:
    sim::machine_config config() override
    {
        return named_machine_with_gpu("laptop", [&](sim::gpu::gpu_config& gc) {
            for (auto& o : gc.outputs)
                if (o.port == "B") {
                    o.kind = sim::gpu::output_kind::dp_dual_mode;
                    o.adaptor = sim::gpu::adaptor_kind::lspcon;
                    sim::dp_sink_config sc;
                    sc.oui = Oui;
                    o.sink = sc;
                }
        });
    }
    digital_port* port_b(vyra_device* dev)
    {
        for (drm_kms_encoder* e : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head))
            if (to_intel_encoder(e)->port == PORT_B && intel_encoder_is_dig_port(to_intel_encoder(e)))
                return intel_encoder_to_dig_port(to_intel_encoder(e));
        return nullptr;
    }
    sim::dp_dual_mode_adaptor* adaptor() { return gpu().outputs().adaptor(1); }
};

class LspconParade : public LspconOnKbl<0x001cf8> {};
class LspconUnknownVendor : public LspconOnKbl<0x123456> {};

// The converter is found over the AUX channel, switched from LS to PCON
// mode and recognised by its vendor OUI; then it is active.
TEST_F(LspconParade, ProbeSwitchesFromLsToPconMode)
{
    run_outputs([&](vyra_device* dev) {
        digital_port* port = port_b(dev);
        ASSERT_NE(port, nullptr);
        ASSERT_NE(adaptor(), nullptr);
        EXPECT_FALSE(adaptor()->pcon()) << "the converter starts as a level shifter";
        EXPECT_TRUE(intel_lspcon_probe_and_init(port)) << board();
        EXPECT_TRUE(adaptor()->pcon());
        EXPECT_TRUE(port->lspcon.active);
        EXPECT_EQ(port->lspcon.mode, DRM_LSPCON_MODE_PCON);
        EXPECT_EQ(port->lspcon.vendor, LSPCON_VENDOR_PARADE);
        EXPECT_TRUE(board_has("LSPCON detected"));
        EXPECT_TRUE(board_has("LSPCON mode changed done"));
        EXPECT_STREQ(intel_lspcon_mode_name(port->lspcon.mode), "PCON");
    });
}

// A converter of an unknown vendor stays inactive (in PCON mode by then).
TEST_F(LspconUnknownVendor, AnUnknownVendorLeavesTheConverterInactive)
{
    run_outputs([&](vyra_device* dev) {
        digital_port* port = port_b(dev);
        ASSERT_NE(port, nullptr);
        EXPECT_FALSE(intel_lspcon_probe_and_init(port));
        EXPECT_FALSE(port->lspcon.active);
        EXPECT_TRUE(board_has("Invalid/Unknown vendor OUI"));
        EXPECT_TRUE(board_has("LSPCON vendor detection failed"));
        // Nothing goes to a converter that is not known.
        intel_lspcon_program_infoframes(&port->encoder, true, nullptr, nullptr);
        EXPECT_TRUE(board_has("Writing infoframes while LSPCON disabled ?"));
    });
}

// ---- An LSPCON the VBT declares on port B of the Kaby Lake laptop, in
// front of an HDMI monitor: a modeset sends the AVI infoframe through the
// converter's vendor registers.

// The laptop's machine file with port B a DP++ port with an LSPCON of the
// vendor `oui`, in front of the 4K HDMI monitor.
sim::machine_config laptop_with_lspcon(u32 oui)
{
    sim::machine_config text_cfg = named_machine_with_text("laptop", [oui](std::string& t) {
        const std::string dp_b = "port = \"B\"\nkind = \"dp\"\n";
        size_t at = t.find(dp_b);
        EXPECT_NE(at, std::string::npos);
        t.replace(at, dp_b.size(), "port = \"B\"\nkind = \"dp++\"\nadaptor = \"lspcon\"\n");
        size_t next = t.find("[[output]]", at);
        char sink[64];
        snprintf(sink, sizeof sink, "[output.sink]\noui = 0x%06x\n\n", oui);
        t.insert(next == std::string::npos ? t.size() : next, sink);
    });
    return machine_with_gpu(std::move(text_cfg), [](sim::gpu::gpu_config& gc) {
        for (auto& o : gc.outputs)
            if (o.port == "B") {
                o.edid = sim::gpu::sample_hdmi_4k_monitor_edid();
                o.sink->edid.clear();
            }
    });
}

template <u32 Oui>
class LspconModeset : public MstStreamsOn<0x5916, 0x9d58> {
protected:
    sim::machine_config config() override { return laptop_with_lspcon(Oui); }

    sim::lspcon_sink* converter() { return gpu().outputs().lspcon(1); }

    // Finds the converter through detection and lights its monitor at
    // 1080p60 on pipe A.
    void light_1080p(vyra_device* dev)
    {
        drm_kms_connector* c = hub_connector(dev);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(probe(dev, c), connector_status_connected) << board();
        digital_port* port = intel_encoder_to_dig_port(to_driver_connector(c)->encoder);
        ASSERT_TRUE(port->lspcon.active) << board();
        ASSERT_TRUE(port->dp.sink_is_hdmi);
        const drm_kms_mode* mode = nullptr;
        for (drm_kms_mode* m : drm_list_entries(&c->modes, &drm_kms_mode::head))
            if (m->hdisplay == 1920 && m->vdisplay == 1080 && m->clock == 148500 && m->htotal == 2200 &&
                !(m->flags & DRM_MODE_FLAG_INTERLACE))
                mode = m;
        ASSERT_NE(mode, nullptr);
        drm_kms_framebuffer* fb = surface_fb(dev, {0x01000000, 0x08000000, 1920, 1080, 5}, 0);
        ASSERT_EQ(commit(dev, [&](display_atomic_state* s) {
                      intel_crtc* crtc = crtc_of(dev, PIPE_A);
                      int e = request_pipe(s, crtc, c, *mode);
                      return e ? e : request_plane(s, crtc->base.primary, crtc, fb);
                  }),
                  0)
            << board();
        mstt_flush();
    }

    void darken_b(vyra_device* dev)
    {
        ASSERT_EQ(commit(dev, [&](display_atomic_state* s) {
                      return darken(s, crtc_of(dev, PIPE_A), hub_connector(dev));
                  }),
                  0);
        mstt_flush();
        drop_fbs(dev);
    }

    intel_encoder* encoder_b(vyra_device* dev) { return to_driver_connector(hub_connector(dev))->encoder; }
};

class LspconMegaChips : public LspconModeset<0x0060ad> {};
class LspconParadeModeset : public LspconModeset<0x001cf8> {};

// The AVI infoframe of a 1080p60 RGB picture, from the HDMI and CTA-861
// layouts: type 0x82, version 2, 13 bytes; Y = RGB with the active format
// present (A0) and the picture composed for an underscanned display (S = 2),
// 16:9 picture with the active format as the picture, RGB
// limited range (Q = 1, YQ = 0 for limited RGB as CTA-861-F asks), VIC 16.
// The checksum makes the 17 bytes sum to 0.
std::vector<u8> avi_1080p60_limited()
{
    std::vector<u8> f = {0x82, 0x02, 0x0d, 0x00, 0x12, 0x28, 0x04, 16, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    u8 sum = 0;
    for (u8 b : f)
        sum = static_cast<u8>(sum + b);
    f[3] = static_cast<u8>(0x100 - sum);
    return f;
}

// Mega Chips: the frame lands byte by byte at 0x5c0 and the AVI enable is
// set in the control byte, where the firmware leaves 2 once it took the
// frame; nothing is left pending, so the port reports no frame waiting. The
// hooks are the converter's: the transcoder's AVI DIP stays off.
TEST_F(LspconMegaChips, AModesetSendsTheAviFrameThroughTheVendorRegisters)
{
    run_outputs([&](vyra_device* dev) {
        light_1080p(dev);
        ASSERT_NE(converter(), nullptr);
        ASSERT_TRUE(converter()->mca());
        std::vector<u8> want = avi_1080p60_limited();
        want.resize(31, 0);
        EXPECT_EQ(converter()->avi_sent(), want) << board();
        EXPECT_EQ(converter()->control(), 0x02);
        EXPECT_TRUE(board_has("VBT says port B has lspcon"));
        EXPECT_TRUE(board_has("AVI IF handled by FW"));
        EXPECT_FALSE(board_has("Failed to write infoframes"));
        EXPECT_EQ(reg(0x60200) & (1u << 12), 0u) << "the transcoder's AVI DIP stays off";
        crtc_state* cs = to_crtc_state(crtc_of(dev, PIPE_A)->base.state);
        EXPECT_EQ(intel_lspcon_dip_active(encoder_b(dev), cs), 0u);
        darken_b(dev);
    });
}

// Frame writes the converter NACKs: each byte is tried 5 times, 50 ms
// apart, and the frame is given up at its first byte.
TEST_F(LspconMegaChips, AByteTheConverterRefusesIsTriedFiveTimesThenGivenUp)
{
    run_outputs([&](vyra_device* dev) {
        ASSERT_NE(converter(), nullptr);
        converter()->set_refuse_frame_writes(true);
        u64 before = machine().now_ns();
        light_1080p(dev);
        EXPECT_EQ(converter()->refused_writes(), 5u * 32u) << "5 byte writes, each 32 AUX transfers";
        EXPECT_GE(machine().now_ns() - before, 200'000'000u) << "four 50 ms pauses";
        EXPECT_TRUE(converter()->avi_sent().empty());
        EXPECT_TRUE(board_has("DPCD write failed at:0x5c0"));
        EXPECT_TRUE(board_has("Failed to write infoframes"));
        EXPECT_FALSE(board_has("DPCD write failed at:0x5c1"));
        darken_b(dev);
    });
}

// Parade: four 8-byte blocks through the buffer at 0x516, each handed over
// with (block | 0x80) once the firmware took the previous one; byte 0 of
// the 32-byte buffer is 1, the frame follows.
TEST_F(LspconParadeModeset, AModesetSendsTheAviFrameInFourBlocks)
{
    run_outputs([&](vyra_device* dev) {
        light_1080p(dev);
        ASSERT_NE(converter(), nullptr);
        ASSERT_TRUE(converter()->parade());
        std::vector<u8> want = {0x01};
        for (u8 b : avi_1080p60_limited())
            want.push_back(b);
        want.resize(32, 0);
        EXPECT_EQ(converter()->avi_sent(), want) << board();
        EXPECT_EQ(converter()->parade_blocks(), 0xfu);
        EXPECT_EQ(converter()->control(), 3) << "block 3 was the last handed over, and taken";
        crtc_state* cs = to_crtc_state(crtc_of(dev, PIPE_A)->base.state);
        EXPECT_EQ(intel_lspcon_dip_active(encoder_b(dev), cs), 0u) << "nothing left pending";
        EXPECT_TRUE(board_has("Wrote AVI IF blocks successfully"));
        EXPECT_FALSE(board_has("Failed to write infoframes"));
        darken_b(dev);
    });
}

// The 32-byte buffer holds the version byte and 31 frame bytes: a 31-byte
// frame fills all four blocks, a 32-byte one is refused before any block.
TEST_F(LspconParadeModeset, AFrameLongerThan31BytesIsRefused)
{
    run_outputs([&](vyra_device* dev) {
        ASSERT_EQ(probe(dev, hub_connector(dev)), connector_status_connected);
        intel_encoder* enc = encoder_b(dev);
        ASSERT_TRUE(intel_encoder_to_dig_port(enc)->lspcon.active);
        std::vector<u8> frame(32);
        for (size_t i = 0; i < frame.size(); i++)
            frame[i] = static_cast<u8>(0xa0 + i);
        intel_lspcon_write_dip(enc, nullptr, HDMI_INFOFRAME_TYPE_AVI, frame.data(), 32);
        EXPECT_EQ(converter()->parade_blocks(), 0u);
        EXPECT_TRUE(board_has("Invalid length of infoframes"));
        EXPECT_TRUE(board_has("Failed to write infoframes"));
        intel_lspcon_write_dip(enc, nullptr, HDMI_INFOFRAME_TYPE_AVI, frame.data(), 31);
        EXPECT_EQ(converter()->parade_blocks(), 0xfu);
        std::vector<u8> want = {0x01};
        want.insert(want.end(), frame.begin(), frame.begin() + 31);
        EXPECT_EQ(converter()->avi_sent(), want);
    });
}

// A firmware that never takes a block: block 0 goes over, block 1 finds the
// firmware still busy after five reads and the frame is given up.
TEST_F(LspconParadeModeset, AFirmwareThatStaysBusyStopsTheFrame)
{
    run_outputs([&](vyra_device* dev) {
        ASSERT_NE(converter(), nullptr);
        converter()->set_parade_stuck(true);
        light_1080p(dev);
        EXPECT_EQ(converter()->parade_blocks(), 0x1u);
        EXPECT_TRUE(board_has("Parade FW not ready to accept AVI IF"));
        EXPECT_TRUE(board_has("LSPCON FW not ready, block 1"));
        EXPECT_TRUE(board_has("Failed to write infoframe blocks"));
        EXPECT_TRUE(board_has("Failed to write infoframes"));
        EXPECT_FALSE(board_has("Wrote AVI IF blocks successfully"));
        // The block held is what the port reports running (the AVI state
        // bit); the state check finds it against the computed state.
        crtc_state* cs = to_crtc_state(crtc_of(dev, PIPE_A)->base.state);
        EXPECT_EQ(intel_lspcon_dip_active(encoder_b(dev), cs), 1u << 3);
        EXPECT_EQ(intel_lspcon_infoframes_active(encoder_b(dev), cs), 1u << 3);
        EXPECT_TRUE(board_has("mismatch in infoframes.enable (expected 0x00000000, found 0x00000008)"));
        warnings_expected = true;
        darken_b(dev);
    });
}

// A converter found back in LS mode on resume that refuses to go to PCON:
// the wait gives up, the switch fails, and the state holds the mode the
// converter is really in.
TEST_F(LspconParadeModeset, AResumeLeftInLsModeKeepsThatModeInTheState)
{
    run_outputs([&](vyra_device* dev) {
        ASSERT_EQ(probe(dev, hub_connector(dev)), connector_status_connected);
        digital_port* port = intel_encoder_to_dig_port(encoder_b(dev));
        ASSERT_TRUE(port->lspcon.active);
        ASSERT_EQ(port->lspcon.mode, DRM_LSPCON_MODE_PCON);
        sim::dp_dual_mode_adaptor* a = gpu().outputs().adaptor(1);
        ASSERT_NE(a, nullptr);
        a->fall_back_to(false);
        a->set_refuse_mode_change(true);
        intel_lspcon_on_resume(port);
        EXPECT_FALSE(a->pcon());
        EXPECT_TRUE(board_has("LSPCON mode hasn't settled")) << board();
        EXPECT_TRUE(board_has("LSPCON mode change failed"));
        EXPECT_TRUE(board_has("LSPCON resume failed"));
        EXPECT_EQ(port->lspcon.mode, DRM_LSPCON_MODE_LS);
        EXPECT_TRUE(port->lspcon.active) << "an active converter stays so";
    });
}

}  // namespace
