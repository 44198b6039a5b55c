// DDI outputs end to end on the simulated Kaby Lake laptop (eDP panel on
// A, a DP monitor on B, an HDMI monitor on C): the outputs and connectors
// the VBT names, the HDMI sink read over GMBUS, and a commit through the
// driver's check and commit that lights the DP monitor with its preferred
// mode, in the order the hardware needs, and gives everything back when
// the pipe goes off.
#include "ddi_outputs_rig.h"

#include "devices/ddc_sink_devices.h"
#include "gpu/display.h"
#include "gpu/display_hotplug.h"
#include "gpu/edid.h"
#include "gpu/gpu.h"
#include "gpu/monitors.h"
#include "gpu/outputs.h"
#include "host/machines.h"
#include "host/memory.h"
#include "host/pci.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_commit.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_aux.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion.h"
#include "drivers/gpu/drm/vyra/display/intel_pps.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"
#include <drm/drm_modeset_helper_vtables.h>

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_dp_dual_mode_helper.h>
#include <drm/drm_encoder.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_modes.h>
#include <vantu/delay.h>
#include <vantu/i2c.h>
#include <vantu/mutex.h>
#include <vantu/workqueue.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace display_test;
using namespace vmod;

class DdiOutputsKbl : public DdiOutputsOn<kbl_gpu, 0x9d58> {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop"); }
};

// Load creates what the VBT names: eDP on A (no HDMI connector, even where
// the VBT would allow TMDS), DP on B, HDMI on C; the encoders carry the
// DDI names; the panel's fixed mode comes from its EDID over AUX, the HDMI
// monitor is read over GMBUS on the platform's default pin.
TEST_F(DdiOutputsKbl, LoadCreatesTheOutputsAndConnectorsTheVbtNames)
{
    run_outputs([&](vyra_device* dev) {
        std::vector<std::string> encoders;
        for (drm_kms_encoder* e : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head))
            encoders.push_back(e->name);
        // The DP port also gets a stream encoder per pipe for MST.
        EXPECT_EQ(encoders, (std::vector<std::string>{"DDI A/PHY A", "DDI B/PHY B", "DP-MST A", "DP-MST B", "DP-MST C",
                                                      "DDI C/PHY C"}));

        struct conn_case {
            const char* name;
            int type;
            vmod::port port_id;
            intel_output_type encoder_type;
        };
        const conn_case cases[] = {
            {"eDP-1", DRM_MODE_CONNECTOR_eDP, PORT_A, INTEL_OUTPUT_EDP},
            {"DP-1", DRM_MODE_CONNECTOR_DisplayPort, PORT_B, INTEL_OUTPUT_DDI},
            {"HDMI-A-1", DRM_MODE_CONNECTOR_HDMIA, PORT_C, INTEL_OUTPUT_DDI},
        };
        int count = 0;
        for (drm_kms_connector* c : drm_list_entries(&dev->drm.mode_config.connector_list, &drm_kms_connector::head)) {
            (void)c;
            count++;
        }
        EXPECT_EQ(count, 3);
        for (const conn_case& k : cases) {
            drm_kms_connector* c = ddo_connector(dev, k.name);
            ASSERT_NE(c, nullptr) << k.name;
            EXPECT_EQ(c->connector_type, k.type) << k.name;
            intel_encoder* e = to_driver_connector(c)->encoder;
            ASSERT_NE(e, nullptr) << k.name;
            EXPECT_EQ(e->port, k.port_id) << k.name;
            EXPECT_EQ(e->type, k.encoder_type) << k.name;
        }

        // The panel: its fixed mode is the EDID's preferred one.
        const drm_kms_mode* fixed = intel_connector_panel_fixed_mode(ddo_connector(dev, "eDP-1"));
        ASSERT_NE(fixed, nullptr);
        EXPECT_EQ(fixed->hdisplay, 1920);
        EXPECT_EQ(fixed->vdisplay, 1080);
        EXPECT_EQ(fixed->clock, 138650);

        // The HDMI monitor over GMBUS pin 4 (port C of the Sunrise Point
        // PCH): connected, its 1080p mode preferred.
        drm_kms_connector* hdmi = ddo_connector(dev, "HDMI-A-1");
        digital_port* port_c = intel_encoder_to_dig_port(to_driver_connector(hdmi)->encoder);
        EXPECT_EQ(port_c->hdmi.ddc_pin, 4u);
        EXPECT_EQ(probe(dev, hdmi), connector_status_connected);
        const drm_kms_mode* m = ddo_preferred(hdmi);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->hdisplay, 1920);
        EXPECT_EQ(m->clock, 148500);

        // The DP monitor answers over AUX: its 1440p mode.
        drm_kms_connector* dp = ddo_connector(dev, "DP-1");
        EXPECT_EQ(probe(dev, dp), connector_status_connected);
        m = ddo_preferred(dp);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->hdisplay, 2560);
        EXPECT_EQ(m->clock, 241500);
    });
}

// A VBT that has the panel mounted upside down: the eDP connector says so
// through "panel orientation" (1, "Upside Down"); the DP monitor's
// connector has no orientation.
class DdiOutputsKblUpsideDown : public DdiOutputsKbl {
protected:
    void before_outputs(vyra_device* dev) override { dev->vbt.orientation = PANEL_ORIENTATION_BOTTOM_UP; }
};

TEST_F(DdiOutputsKblUpsideDown, ThePanelConnectorTakesTheVbtOrientation)
{
    run_outputs([&](vyra_device* dev) {
        drm_kms_connector* edp = ddo_connector(dev, "eDP-1");
        drm_kms_connector* dp = ddo_connector(dev, "DP-1");
        ASSERT_NE(edp, nullptr);
        ASSERT_NE(dp, nullptr);
        EXPECT_EQ(edp->display_info.panel_orientation, 1);
        const drm_kms_property* prop = dev->drm.mode_config.panel_orientation_property;
        ASSERT_NE(prop, nullptr);
        auto value_on = [&](drm_kms_connector* c) -> s64 {
            for (s32 i = 0; i < c->properties.count; i++)
                if (c->properties.properties[i] == prop)
                    return static_cast<s64>(c->properties.values[i]);
            return -1;
        };
        EXPECT_EQ(value_on(edp), 1);
        EXPECT_EQ(dp->display_info.panel_orientation, -1);
        EXPECT_EQ(value_on(dp), -1) << "no orientation on a monitor's connector";
    });
}

// A DP connector that leaves its pipe takes the pipe's port sync partners
// through the modeset: DP-1 was on pipe A, the sync master of pipe B
// (enabled, transcoder B); an update that only takes DP-1 off pipe A
// brings pipe B into the update with its mode changed.
TEST_F(DdiOutputsKbl, ADpConnectorLeavingASyncedPipeTakesItsSyncPartnerAlong)
{
    run_outputs([&](vyra_device* dev) {
        drm_kms_connector* dp = ddo_connector(dev, "DP-1");
        ASSERT_NE(dp, nullptr);
        ASSERT_NE(dp->state, nullptr);
        intel_crtc* a = crtc_of(dev, PIPE_A);
        intel_crtc* b = crtc_of(dev, PIPE_B);
        crtc_state* now_a = to_crtc_state(a->base.state);
        crtc_state* now_b = to_crtc_state(b->base.state);
        dp->state->crtc = &a->base;
        now_a->uapi.enable = now_a->uapi.active = true;
        now_a->hw.enable = now_a->hw.active = true;
        now_a->cpu_transcoder = TRANSCODER_A;
        now_a->sync_mode_slaves_mask = 1u << TRANSCODER_B;
        now_b->uapi.enable = now_b->uapi.active = true;
        now_b->hw.enable = now_b->hw.active = true;
        now_b->cpu_transcoder = TRANSCODER_B;

        with_connection_locked_update(dev, [&](display_atomic_state* s) {
            drm_kms_connector_state* cs = drm_atomic_fetch_connector_state(&s->base, dp);
            ASSERT_FALSE(IS_ERR(cs));
            ASSERT_EQ(drm_atomic_connector_state_link_crtc(cs, nullptr), 0);
            ASSERT_EQ(drm_atomic_get_new_crtc_state(&s->base, &b->base), nullptr) << "not in the update yet";
            const auto* helpers = static_cast<const drm_kms_connector_helper_ops*>(dp->helper_private);
            ASSERT_EQ(helpers->atomic_check(dp, &s->base), 0);
            drm_kms_crtc_state* new_b = drm_atomic_get_new_crtc_state(&s->base, &b->base);
            ASSERT_NE(new_b, nullptr) << "pipe B joins the update";
            EXPECT_TRUE(new_b->changed & DRM_CRTC_MODE_CHANGED);
        });

        dp->state->crtc = nullptr;
        now_a->uapi.enable = now_a->uapi.active = false;
        now_a->hw.enable = now_a->hw.active = false;
        now_a->sync_mode_slaves_mask = 0;
        now_b->uapi.enable = now_b->uapi.active = false;
        now_b->hw.enable = now_b->hw.active = false;
    });
}

// A commit lights the DP monitor on B with its preferred mode: the port's
// power well and the PLL before the port's buffer translations, the
// link trained before the transcoder's DDI function is enabled, and the
// monitor shows the framebuffer. Switching the pipe off gives back the
// port's IO and AUX references, idles the buffer and turns the PLL off.
TEST_F(DdiOutputsKbl, ACommitLightsTheDpMonitorInOrderAndTheDisableGivesEverythingBack)
{
    run_outputs([&](vyra_device* dev) {
        drm_kms_connector* dp = ddo_connector(dev, "DP-1");
        ASSERT_NE(dp, nullptr);
        ASSERT_EQ(probe(dev, dp), connector_status_connected);
        const drm_kms_mode* mode = ddo_preferred(dp);
        ASSERT_NE(mode, nullptr);
        const ddo_surface surf = {0x01000000, 0x08000000, 2560, 1440, 1};
        drm_kms_framebuffer* fb = surface_fb(dev, surf, 0);
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        digital_port* port_b = intel_encoder_to_dig_port(to_driver_connector(dp)->encoder);

        size_t from = start_recording();
        ASSERT_EQ(light(dev, crtc, dp, mode, fb), 0);
        ddo_flush();
        msleep(40);
        EXPECT_TRUE(crtc->active);
        sim::gpu::monitor_view view = gpu().monitors()->view("B");
        EXPECT_EQ(view.pipe, 0) << view.dark;
        EXPECT_TRUE(view.picture) << view.dark;
        EXPECT_EQ(wrong_pixels("B", surf), 0u);

        // The order the hardware needs.
        size_t wells = first_write(from, [](u32 o, u32) { return o == 0x45404; });
        size_t pll = first_write(from, [](u32 o, u32 v) {
            return (o == 0x46014 || o == 0x46040 || o == 0x46060) && (v & 0x80000000);
        });
        size_t trans = first_write(from, [](u32 o, u32) { return o >= 0x64e60 && o < 0x64ec0; });
        size_t training = first_write(from, [](u32 o, u32 v) { return o == 0x64140 && (v & 0x80000000); });
        size_t normal = first_write(from, [](u32 o, u32 v) { return o == 0x64140 && (v & 0x700) == 0x300; });
        size_t func = first_write(from, [](u32 o, u32 v) { return o == 0x60400 && (v & 0x80000000); });
        size_t pipeconf = first_write(from, [](u32 o, u32 v) { return o == 0x70008 && (v & 0x80000000); });
        ASSERT_NE(wells, std::string::npos);
        ASSERT_NE(pll, std::string::npos);
        ASSERT_NE(trans, std::string::npos);
        ASSERT_NE(training, std::string::npos);
        ASSERT_NE(normal, std::string::npos);
        ASSERT_NE(func, std::string::npos);
        ASSERT_NE(pipeconf, std::string::npos);
        EXPECT_LT(wells, trans);
        EXPECT_LT(pll, trans);
        EXPECT_LT(trans, training);
        EXPECT_LT(training, normal);
        EXPECT_LT(normal, func);
        EXPECT_LT(func, pipeconf);
        EXPECT_NE(port_b->ddi_io_wakeref, 0u);
        EXPECT_NE(port_b->aux_wakeref, 0u);
        intel_shared_dpll* pll_used = crtc->current_state->shared_dpll;
        ASSERT_NE(pll_used, nullptr);
        EXPECT_TRUE(pll_used->on);

        // Off again: up to display version 11 the transcoder's clock goes
        // before the port's buffer.
        size_t off_from = gpu().regs().trace().size();
        ASSERT_EQ(darken(dev, crtc, dp), 0);
        ddo_flush();
        size_t deselect = first_write(off_from, [](u32 o, u32 v) { return o == 0x46140 && v == 0; });
        size_t buf_off = first_write(off_from, [](u32 o, u32 v) { return o == 0x64100 && !(v & 0x80000000); });
        ASSERT_NE(deselect, std::string::npos);
        ASSERT_NE(buf_off, std::string::npos);
        EXPECT_LT(deselect, buf_off);
        EXPECT_FALSE(crtc->active);
        EXPECT_EQ(port_b->ddi_io_wakeref, 0u);
        EXPECT_EQ(port_b->aux_wakeref, 0u);
        EXPECT_EQ(dev->power_domains.domain_use_count[power_domain_index(power_domain::PORT_DDI_B_IO)], 0);
        EXPECT_EQ(dev->power_domains.domain_use_count[power_domain_index(power_domain::AUX_B)], 0);
        EXPECT_FALSE(pll_used->on);
        EXPECT_EQ(reg(0x64100) & 0x80000000, 0u) << "DDI B's buffer is off";
        EXPECT_EQ(reg(0x60400) & 0x80000000, 0u) << "transcoder A's DDI function is off";
        EXPECT_FALSE(gpu().monitors()->view("B").picture);
        drop_fbs(dev);
        expect_quiet_verification();
    });
}

// One commit lights all three: the panel on A at its fixed mode (through
// the eDP transcoder, its panel powered before the link trains and its
// backlight on after the transcoder's function), the DP monitor on B and
// the HDMI monitor on C at their preferred modes; each monitor shows its
// pipe's framebuffer.
TEST_F(DdiOutputsKbl, ACommitLightsThePanelAndBothMonitors)
{
    run_outputs([&](vyra_device* dev) {
        struct lit {
            const char* connector;
            const char* output;
            vmod::pipe pipe_id;
            ddo_surface surf;
        };
        const lit outs[] = {
            {"eDP-1", "A", PIPE_A, {0x01000000, 0x08000000, 1920, 1080, 1}},
            {"DP-1", "B", PIPE_B, {0x02000000, 0x0a000000, 2560, 1440, 2}},
            {"HDMI-A-1", "C", PIPE_C, {0x03000000, 0x0c000000, 1920, 1080, 3}},
        };
        drm_kms_framebuffer* fbs[3];
        const drm_kms_mode* modes[3];
        for (int i = 0; i < 3; i++) {
            drm_kms_connector* c = ddo_connector(dev, outs[i].connector);
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(probe(dev, c), connector_status_connected) << outs[i].connector;
            modes[i] = ddo_preferred(c);
            ASSERT_NE(modes[i], nullptr) << outs[i].connector;
            EXPECT_EQ(static_cast<u32>(modes[i]->hdisplay), outs[i].surf.width) << outs[i].connector;
            fbs[i] = surface_fb(dev, outs[i].surf, i);
        }
        size_t from = start_recording();
        int err = commit(dev, [&](display_atomic_state* s) {
            for (int i = 0; i < 3; i++) {
                intel_crtc* crtc = crtc_of(dev, outs[i].pipe_id);
                int e = request_pipe(s, crtc, ddo_connector(dev, outs[i].connector), *modes[i]);
                if (!e)
                    e = request_plane(s, crtc->base.primary, crtc, fbs[i]);
                if (e)
                    return e;
            }
            return 0;
        });
        ASSERT_EQ(err, 0);
        ddo_flush();
        msleep(40);
        for (const lit& o : outs) {
            sim::gpu::monitor_view view = gpu().monitors()->view(o.output);
            EXPECT_EQ(view.pipe, o.pipe_id) << o.output << ": " << view.dark;
            EXPECT_TRUE(view.picture) << o.output << ": " << view.dark;
            EXPECT_EQ(wrong_pixels(o.output, o.surf), 0u) << o.output;
        }

        // The panel's order: power, training on port A, the eDP
        // transcoder's function, the backlight.
        size_t power = first_write(from, [](u32 o, u32 v) { return o == 0xc7204 && (v & 1); });
        size_t training = first_write(from, [](u32 o, u32 v) { return o == 0x64040 && (v & 0x80000000); });
        size_t func = first_write(from, [](u32 o, u32 v) { return o == 0x6f400 && (v & 0x80000000); });
        size_t backlight = first_write(from, [](u32 o, u32 v) { return o == 0xc7204 && (v & 4); });
        ASSERT_NE(power, std::string::npos);
        ASSERT_NE(training, std::string::npos);
        ASSERT_NE(func, std::string::npos);
        ASSERT_NE(backlight, std::string::npos);
        EXPECT_LT(power, training);
        EXPECT_LT(training, func);
        EXPECT_LT(func, backlight);

        // HDMI on port C of the SKYLAKE family: the training override of
        // transcoder B's chicken register is set, then cleared.
        std::vector<u32> chicken = writes_of(gpu().regs(), 0x420c4, from);
        ASSERT_GE(chicken.size(), 2u);
        EXPECT_EQ(chicken[chicken.size() - 2] & (3u << 18), 3u << 18);
        EXPECT_EQ(chicken.back() & (3u << 18), 0u);
        drop_fbs(dev);
        expect_quiet_verification();
    });
}

// A machine file of the folder with one piece of its text replaced; `files`
// are written beside it (an EDID the text names).
sim::machine_config ddo_machine_variant(const char* name, const std::string& from, const std::string& to,
                                        const std::vector<std::pair<std::string, std::vector<u8>>>& files = {})
{
    std::ifstream in(sim::machines_folder() / (std::string(name) + ".toml"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    const auto dir = std::filesystem::temp_directory_path() /
                     ("ddo-" + std::string(name) + "-" + std::to_string(getpid()) + "-" +
                      std::to_string(std::hash<std::string>{}(text)));
    std::filesystem::create_directories(dir);
    for (const auto& [file_name, bytes] : files)
        std::ofstream(dir / file_name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(dir / "machine.toml") << text;
    auto cfg = *sim::named_machine((dir / "machine.toml").string());
    std::filesystem::remove_all(dir);
    return cfg;
}

// Display version 12 and later: a monitor on a port lights with its
// preferred mode on pipe A and goes off again; the verification after both
// commits finds nothing.
template <u16 Device, u16 IsaBridge>
class DdiOutputsGen12 : public DdiOutputsOn<Device, IsaBridge> {
protected:
    using Base = DdiOutputsOn<Device, IsaBridge>;
    using Base::board;
    using Base::darken;
    using Base::drop_fbs;
    using Base::expect_quiet_verification;
    using Base::first_write;
    using Base::gpu;
    using Base::light;
    using Base::probe;
    using Base::reg;
    using Base::run_outputs;
    using Base::start_recording;
    using Base::surface_fb;
    using Base::wrong_pixels;

    // The connector of the type on the port.
    drm_kms_connector* connector_on(vyra_device* dev, vmod::port p, int connector_type)
    {
        for (drm_kms_connector* k : drm_list_entries(&dev->drm.mode_config.connector_list, &drm_kms_connector::head))
            if (to_driver_connector(k)->encoder->port == p && k->connector_type == connector_type)
                return k;
        return nullptr;
    }

    // Lights the output on the port, runs `lit` while it shows the
    // framebuffer (the trace recorded from before the commit), and switches
    // it off again: the buffer idles, the PLL goes off and every reference
    // goes back.
    void light_and_darken(vmod::port p, const char* output, int connector_type, u32 width, u32 height,
                          const std::function<void(vyra_device*, size_t from, crtc_state*)>& lit = {})
    {
        run_outputs([&](vyra_device* dev) {
            drm_kms_connector* c = connector_on(dev, p, connector_type);
            ASSERT_NE(c, nullptr) << board();
            ASSERT_EQ(probe(dev, c), connector_status_connected) << board();
            const drm_kms_mode* mode = ddo_preferred(c);
            ASSERT_NE(mode, nullptr);
            EXPECT_EQ(static_cast<u32>(mode->hdisplay), width);
            EXPECT_EQ(static_cast<u32>(mode->vdisplay), height);
            const ddo_surface surf = {0x01000000, 0x08000000, width, height, 4};
            drm_kms_framebuffer* fb = surface_fb(dev, surf, 0);
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            digital_port* dig = intel_encoder_to_dig_port(to_driver_connector(c)->encoder);
            size_t from = start_recording();
            ASSERT_EQ(light(dev, crtc, c, mode, fb), 0);
            ddo_flush();
            msleep(40);
            sim::gpu::monitor_view view = gpu().monitors()->view(output);
            EXPECT_EQ(view.pipe, 0) << view.dark;
            EXPECT_TRUE(view.picture) << view.dark;
            EXPECT_EQ(wrong_pixels(output, surf), 0u);
            if (lit)
                lit(dev, from, crtc->current_state);

            intel_shared_dpll* pll = crtc->current_state->shared_dpll;
            size_t off_from = gpu().regs().trace().size();
            ASSERT_EQ(darken(dev, crtc, c), 0);
            ddo_flush();
            const u32 buf = 0x64000 + 0x100 * p;
            size_t deselect = first_write(off_from, [](u32 o, u32 v) { return o == 0x46140 && v == 0; });
            size_t buf_off = first_write(off_from, [&](u32 o, u32 v) { return o == buf && !(v & 0x80000000); });
            ASSERT_NE(deselect, std::string::npos);
            ASSERT_NE(buf_off, std::string::npos);
            // HDMI deselects the transcoder's clock before the buffer goes
            // off, DP after it.
            if (connector_type == DRM_MODE_CONNECTOR_HDMIA)
                EXPECT_LT(deselect, buf_off);
            else
                EXPECT_GT(deselect, buf_off);
            EXPECT_EQ(reg(buf) & 0x80000000, 0u);
            EXPECT_EQ(reg(0x60400) & 0x80000000, 0u);
            EXPECT_EQ(dig->ddi_io_wakeref, 0u);
            EXPECT_EQ(dig->aux_wakeref, 0u);
            if (pll)
                EXPECT_FALSE(pll->on);
            EXPECT_FALSE(gpu().monitors()->view(output).picture);
            drop_fbs(dev);
            expect_quiet_verification();
        });
    }

    // The DP monitor's order on a combo port of display version 12: the
    // PLL routed to the port and its clock ungated, the transcoder's clock
    // selected, its DDI function configured without the enable bit, the PHY
    // driven, the link trained through the transcoder's transport control,
    // the MSA set, then function control 2 and the enabled function before
    // the transcoder itself.
    void expect_dp_combo_order(size_t from, vmod::port p, const crtc_state* cs)
    {
        const u32 buf = 0x64000 + 0x100 * p;
        const u32 clock_off = p == PORT_A ? 1u << 10 : 1u << 11;
        size_t route = first_write(from, [&](u32 o, u32 v) { return o == 0x164280 && !(v & clock_off); });
        size_t select = first_write(from, [&](u32 o, u32 v) { return o == 0x46140 && v == (p + 1u) << 28; });
        size_t configure = first_write(from, [&](u32 o, u32 v) {
            return o == 0x60400 && v != 0 && !(v & 0x80000000);
        });
        size_t tp_on = first_write(from, [](u32 o, u32 v) { return o == 0x60540 && (v & 0x80000700) == 0x80000000; });
        size_t buf_on = first_write(from, [&](u32 o, u32 v) { return o == buf && (v & 0x80000000); });
        size_t normal = first_write(from, [](u32 o, u32 v) { return o == 0x60540 && (v & 0x700) == 0x300; });
        size_t msa = first_write(from, [](u32 o, u32) { return o == 0x60410; });
        size_t func2 = first_write(from, [](u32 o, u32) { return o == 0x60404; });
        size_t func = first_write(from, [](u32 o, u32 v) { return o == 0x60400 && (v & 0x80000000); });
        size_t transconf = first_write(from, [](u32 o, u32 v) { return o == 0x70008 && (v & 0x80000000); });
        // The combo PHY's drive (group writes of PHY A at 0x162000, B at
        // 0x6c000): training disabled in TX DW5, the first level's swing in
        // TX DW2 (row 0 of the DP tables: swing select 0xa), training
        // enabled again.
        const u32 phy = p == PORT_A ? 0x162000 : 0x6c000;
        size_t dw5_off = first_write(from, [&](u32 o, u32 v) { return o == phy + 0x694 && !(v & 0x80000000); });
        size_t dw2 = first_write(from, [&](u32 o, u32) { return o == phy + 0x688; });
        size_t dw5_on = first_write(from, [&](u32 o, u32 v) { return o == phy + 0x694 && (v & 0x80000000); });
        for (size_t at : {route, select, configure, dw5_off, dw2, dw5_on, tp_on, buf_on, normal, msa, func2, func,
                          transconf})
            ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(gpu().regs().trace()[dw2].value & 0xb8ff, 0x8000u | 2u << 11 | 0x98u);
        EXPECT_LT(route, select);
        EXPECT_LT(select, configure);
        EXPECT_LT(configure, dw5_off);
        EXPECT_LT(dw5_off, dw2);
        EXPECT_LT(dw2, dw5_on);
        EXPECT_LT(dw5_on, tp_on);
        EXPECT_LT(tp_on, buf_on);
        EXPECT_LT(buf_on, normal);
        EXPECT_LT(normal, msa);
        EXPECT_LT(msa, func2);
        EXPECT_LT(func2, func);
        EXPECT_LT(func, transconf);

        // The enabled function: port B selected in bits 30..27 as port + 1,
        // DP SST, the lanes the link trained with.
        const u32 f = reg(0x60400);
        EXPECT_EQ((f >> 27) & 0xf, p + 1u);
        EXPECT_EQ((f >> 24) & 0x7, 2u);
        EXPECT_EQ(((f >> 1) & 0x7) + 1, static_cast<u32>(cs->lane_count));
        EXPECT_EQ(reg(buf) & 0x80000000, 0x80000000u);
        EXPECT_EQ((reg(buf) >> 1) & 0x7, static_cast<u32>(cs->lane_count - 1));
    }
};

// Tiger Lake: the HDMI monitor on combo port B; with a DP monitor there
// instead, the link trains on the combo PHY through the transcoder's
// transport control.
class DdiOutputsTgl : public DdiOutputsGen12<0x9a49, 0xa082> {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop-tgl"); }
};

class DdiOutputsTglDp : public DdiOutputsGen12<0x9a49, 0xa082> {
protected:
    sim::machine_config config() override
    {
        return ddo_machine_variant("laptop-tgl", "port = \"B\"\nkind = \"hdmi\"\nname = \"QSIM HDMI\"",
                                   "port = \"B\"\nkind = \"dp\"\nname = \"QSIM DP\"");
    }
};

TEST_F(DdiOutputsTgl, AnHdmiMonitorOnTheComboPortLightsAndGoesOff)
{
    light_and_darken(PORT_B, "B", DRM_MODE_CONNECTOR_HDMIA, 1920, 1080);
}

TEST_F(DdiOutputsTglDp, ADpMonitorOnTheComboPortTrainsLightsAndGoesOff)
{
    light_and_darken(PORT_B, "B", DRM_MODE_CONNECTOR_DisplayPort, 1920, 1080,
                     [&](vyra_device*, size_t from, crtc_state* cs) { expect_dp_combo_order(from, PORT_B, cs); });
}

// Above 340 MHz: a 4K HDMI 2.0 monitor with SCDC on Tiger Lake's combo port
// B takes its 594 MHz mode scrambled at the 1/40 clock ratio, told so over
// SCDC, with the AVI and SPD infoframes of the mode.
class DdiOutputsTgl4k : public DdiOutputsGen12<0x9a49, 0xa082> {
protected:
    sim::machine_config config() override
    {
        return ddo_machine_variant("laptop-tgl", "port = \"B\"\nkind = \"hdmi\"\nname = \"QSIM HDMI\"",
                                   "port = \"B\"\nkind = \"hdmi\"\nscdc = true\nedid = \"hdmi-4k.bin\"\nname = \"QSIM HDMI\"",
                                   {{"hdmi-4k.bin", sim::gpu::sample_hdmi_4k_monitor_edid()}});
    }
};

TEST_F(DdiOutputsTgl4k, The594MhzModeScramblesThroughScdcAndSendsItsInfoframes)
{
    light_and_darken(PORT_B, "B", DRM_MODE_CONNECTOR_HDMIA, 3840, 2160, [&](vyra_device*, size_t, crtc_state* cs) {
        EXPECT_EQ(cs->port_clock, 594000);
        EXPECT_TRUE(cs->hdmi_scrambling);
        EXPECT_TRUE(cs->hdmi_high_tmds_clock_ratio);
        // HDMI mode with scrambling (bit 0) and the high TMDS character
        // rate (bit 4) in the transcoder's function.
        const u32 f = reg(0x60400);
        EXPECT_EQ((f >> 24) & 0x7, 0u);
        EXPECT_EQ(f & 0x11, 0x11u);

        // The sink was told over SCDC and has locked onto the scrambled
        // signal.
        sim::scdc_sink* scdc = gpu().outputs().scdc(PORT_B);
        ASSERT_NE(scdc, nullptr);
        EXPECT_EQ(scdc->reg(sim::scdc_sink::tmds_config), 0x03);
        EXPECT_EQ(scdc->scrambler_status_now() & 1, 1);

        // AVI names the mode's VIC (97: 2160p60), SPD the source.
        std::vector<sim::gpu::received_infoframe> frames = gpu().monitors()->infoframes("B");
        const sim::gpu::received_infoframe* avi = nullptr;
        const sim::gpu::received_infoframe* spd = nullptr;
        for (const auto& fr : frames) {
            EXPECT_TRUE(fr.checksum_ok) << "type " << int(fr.type);
            if (fr.type == 0x82)
                avi = &fr;
            if (fr.type == 0x83)
                spd = &fr;
        }
        ASSERT_NE(avi, nullptr);
        ASSERT_NE(spd, nullptr);
        ASSERT_GE(avi->body.size(), 5u);
        EXPECT_EQ(avi->body[4] & 0x7f, 97);
        ASSERT_GE(spd->body.size(), 6u);
        EXPECT_EQ(std::string(spd->body.begin() + 1, spd->body.begin() + 6), "Intel");
    });
    EXPECT_EQ(gpu().outputs().scdc(PORT_B)->reg(sim::scdc_sink::tmds_config), 0x00) << "reset when it went off";
}

// The 4K monitor unplugged and plugged back forgets the scrambling and
// clock ratio it was told and stays dark while the pipe still sends them;
// the hot-plug re-check reads its SCDC configuration and sets the pipe up
// again with a full modeset. A monitor that still knows is left alone.
TEST_F(DdiOutputsTgl4k, TheHotplugRecheckTellsAReplugged4kMonitorItsScramblingAgain)
{
    run_outputs([&](vyra_device* dev) {
        drm_kms_connector* c = connector_on(dev, PORT_B, DRM_MODE_CONNECTOR_HDMIA);
        ASSERT_NE(c, nullptr) << board();
        ASSERT_EQ(probe(dev, c), connector_status_connected) << board();
        const drm_kms_mode* mode = ddo_preferred(c);
        ASSERT_NE(mode, nullptr);
        const ddo_surface surf = {0x01000000, 0x08000000, 3840, 2160, 4};
        drm_kms_framebuffer* fb = surface_fb(dev, surf, 0);
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        ASSERT_EQ(light(dev, crtc, c, mode, fb), 0);
        ddo_flush();
        msleep(40);
        ASSERT_TRUE(gpu().monitors()->view("B").picture) << gpu().monitors()->view("B").dark;
        sim::scdc_sink* scdc = gpu().outputs().scdc(PORT_B);
        ASSERT_NE(scdc, nullptr);
        driver_connector* connector = to_driver_connector(c);
        intel_encoder* encoder = connector->encoder;
        auto recheck = [&] {
            zuv_mutex_acquire(&dev->drm.mode_config.mutex);
            encoder->hotplug_recheck(encoder, connector);
            zuv_mutex_release(&dev->drm.mode_config.mutex);
            ddo_flush();
            msleep(40);
        };

        // Still told: no modeset, the sink is not written to again.
        unsigned writes = scdc->tmds_config_writes();
        size_t from = start_recording();
        recheck();
        EXPECT_EQ(scdc->tmds_config_writes(), writes);
        EXPECT_EQ(first_write(from, [](u32 o, u32) { return o == 0x60400; }), std::string::npos) << "no modeset";

        ASSERT_TRUE(gpu().hotplug()->plug("B", false));
        msleep(100);
        ASSERT_TRUE(gpu().hotplug()->plug("B", true));
        msleep(100);
        EXPECT_EQ(scdc->reg(sim::scdc_sink::tmds_config), 0x00);
        EXPECT_FALSE(gpu().monitors()->view("B").picture) << "the sink expects no scrambling";

        recheck();
        EXPECT_EQ(scdc->reg(sim::scdc_sink::tmds_config), 0x03);
        sim::gpu::monitor_view view = gpu().monitors()->view("B");
        EXPECT_TRUE(view.picture) << view.dark;
        EXPECT_EQ(wrong_pixels("B", surf), 0u);

        ASSERT_EQ(darken(dev, crtc, c), 0);
        ddo_flush();
        drop_fbs(dev);
        expect_quiet_verification();
    });
}

// A DP++ port B whose adaptor leaves its registers unanswered: the probe
// cannot tell the adaptor from none, so the HDMI connector takes a type 1
// DVI adaptor on the VBT's word, unless the connector's EDID is an override.
class DdiOutputsTglDpp : public DdiOutputsGen12<0x9a49, 0xa082> {
protected:
    sim::machine_config config() override
    {
        return ddo_machine_variant("laptop-tgl", "port = \"B\"\nkind = \"hdmi\"\nname = \"QSIM HDMI\"",
                                   "port = \"B\"\nkind = \"dp++\"\nadaptor = \"type1\"\nname = \"QSIM HDMI\"");
    }
};

TEST_F(DdiOutputsTglDpp, ASilentAdaptorIsAssumedFromTheVbtOnlyWithoutAnEdidOverride)
{
    run_outputs([&](vyra_device* dev) {
        sim::dp_dual_mode_adaptor* adaptor = gpu().outputs().adaptor(PORT_B);
        ASSERT_NE(adaptor, nullptr);
        adaptor->set_silent(true);
        drm_kms_connector* c = connector_on(dev, PORT_B, DRM_MODE_CONNECTOR_HDMIA);
        ASSERT_NE(c, nullptr) << board();
        digital_port* port = intel_encoder_to_dig_port(to_driver_connector(c)->encoder);
        const char* assumed = "Assuming DP dual mode adaptor presence based on VBT";
        struct override_case {
            bool edid_override;
            drm_dp_dual_mode_type type;
        };
        for (const override_case& k : {override_case{false, DRM_DP_DUAL_MODE_TYPE1_DVI},
                                       override_case{true, DRM_DP_DUAL_MODE_NONE}}) {
            const size_t from = board().size();
            c->edid_override = k.edid_override;
            EXPECT_EQ(probe(dev, c), connector_status_connected) << board();
            EXPECT_EQ(port->hdmi.adaptor_type, k.type) << k.edid_override;
            EXPECT_EQ(board().find(assumed, from) != std::string::npos, !k.edid_override) << board().substr(from);
        }
        c->edid_override = false;
    });
}

// Alder Lake-P: the DP monitor on combo port B, then the HDMI monitor on
// the legacy Type-C port D.
class DdiOutputsAdlp : public DdiOutputsGen12<0x46a6, 0x5182> {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop-adlp"); }
};

TEST_F(DdiOutputsAdlp, ADpMonitorOnComboPortBLightsAndGoesOff)
{
    light_and_darken(PORT_B, "B", DRM_MODE_CONNECTOR_DisplayPort, 2560, 1440,
                     [&](vyra_device*, size_t from, crtc_state* cs) { expect_dp_combo_order(from, PORT_B, cs); });
}

TEST_F(DdiOutputsAdlp, AnHdmiMonitorOnTypeCPortDLightsAndGoesOff)
{
    light_and_darken(PORT_D, "D", DRM_MODE_CONNECTOR_HDMIA, 1920, 1080);
}

}  // namespace
