// DDI outputs end to end on the simulated Kaby Lake laptop (eDP panel on
// A, a DP monitor on B, an HDMI monitor on C): the outputs and connectors
// the VBT names, the HDMI sink read over GMBUS, and a commit through the
// driver's check and commit that lights the DP monitor with its preferred
// mode, in the order the hardware needs, and gives everything back when
// the pipe goes off.
#include "pipe_support.h"

#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/monitors.h"
#include "host/machines.h"
#include "host/memory.h"
#include "host/pci.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_commit.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_aux.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion.h"
#include "drivers/gpu/drm/vyra/display/intel_pps.h"
#include "drivers/gpu/drm/vyra/display/stand_ins_display.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"
#include <drm/drm_modeset_helper_vtables.h>

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_encoder.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_modes.h>
#include <vantu/delay.h>
#include <vantu/i2c.h>
#include <vantu/mutex.h>
#include <vantu/workqueue.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace display_test;
using namespace vmod;

const drm_kms_config_funcs ddo_config_funcs = [] {
    drm_kms_config_funcs f = check_config_funcs;
    f.atomic_commit = intel_modeset_atomic_commit;
    return f;
}();

void ddo_flush()
{
    workqueue_wait_idle(system_unbound_wq);
    workqueue_wait_idle(system_highpri_wq);
}

// The connectors of the device, by name.
drm_kms_connector* ddo_connector(vyra_device* dev, const char* name)
{
    for (drm_kms_connector* c : drm_list_entries(&dev->drm.mode_config.connector_list, &drm_kms_connector::head))
        if (std::string(c->name) == name)
            return c;
    return nullptr;
}

// The preferred mode the connector's probe found.
const drm_kms_mode* ddo_preferred(drm_kms_connector* c)
{
    for (drm_kms_mode* m : drm_list_entries(&c->modes, &drm_kms_mode::head))
        if (m->type & DRM_MODE_TYPE_PREFERRED)
            return m;
    return nullptr;
}

// A linear XRGB surface for a framebuffer: its GGTT address, where it lies
// in RAM (below the top) and its pixel pattern.
// The scan-out bindings the test places for its framebuffers: the planes'
// prepare and clean-up hand them out and take them back.
struct ddo_scanout_record {
    const drm_kms_framebuffer* fb[4];
    vyra_vma vma[4];
};
ddo_scanout_record ddo_scanout;

int ddo_prepare_fb(drm_kms_plane*, drm_kms_plane_state* state)
{
    for (int i = 0; i < 4; i++)
        if (state->fb && ddo_scanout.fb[i] == state->fb)
            to_plane_state(state)->ggtt_vma = &ddo_scanout.vma[i];
    return 0;
}

void ddo_cleanup_fb(drm_kms_plane*, drm_kms_plane_state* state) { to_plane_state(state)->ggtt_vma = nullptr; }

const drm_kms_plane_helper_ops ddo_plane_helper_ops = [] {
    drm_kms_plane_helper_ops ops{};
    ops.prepare_fb = ddo_prepare_fb;
    ops.cleanup_fb = ddo_cleanup_fb;
    return ops;
}();

struct ddo_surface {
    u32 ggtt;
    u64 below_top;
    u32 width, height;
    u32 seed;
};

u32 ddo_pixel(const ddo_surface& s, u32 x, u32 y)
{
    return ((x * 7 + y * 13 * s.seed) & 0xff) | ((x ^ (y * s.seed)) & 0xff) << 8 | ((y + 40 * s.seed) & 0xff) << 16;
}

template <u16 Device, u16 IsaBridge>
class DdiOutputsOn : public PipeTestOn<Device, IsaBridge> {
protected:
    using PipeTestOn<Device, IsaBridge>::gpu;
    using PipeTestOn<Device, IsaBridge>::machine;
    using PipeTestOn<Device, IsaBridge>::board;
    using PipeTestOn<Device, IsaBridge>::run_pipes;
    using PipeTestOn<Device, IsaBridge>::start_recording;

    // body runs on the device as the display's initialisation leaves it:
    // the VBT read from the OpRegion, the GMBUS adapters, the panel power
    // sequencer's base, and the outputs of ports A to E created.
    void run_outputs(const std::function<void(vyra_device*)>& body)
    {
        run_pipes(
            [&](vyra_device* dev) {
                dev->drm.mode_config.funcs = &ddo_config_funcs;
                ASSERT_EQ(intel_opregion_map_and_parse(dev), 0);
                intel_bios_load_and_parse(dev);
                ASSERT_EQ(i2c_subsystem_init(), 0);
                ASSERT_EQ(intel_gmbus_create_adapters(dev), 0);
                mutex_setup(&dev->pps_mutex, "&dev_priv->pps_mutex", nullptr);
                mutex_setup(&dev->backlight_lock, "&dev_priv->backlight_lock", nullptr);
                intel_pps_select_mmio_base(dev);
                // The load creates the outputs with every well on.
                intel_wakeref_t init = intel_display_power_acquire(dev, power_domain::INIT);
                for (int p = PORT_A; p < VYRA_MAX_PORTS; p++)
                    intel_ddi_output_init(dev, static_cast<port>(p));
                intel_display_power_release(dev, power_domain::INIT, init);
                body(dev);
                ddo_flush();
                intel_display_power_flush_deferred(dev);
                intel_gmbus_remove_adapters(dev);
                intel_bios_release_parsed_data(dev);
                intel_opregion_teardown(dev);
            },
            {}, pipe_env::irqs);
    }

    // A framebuffer on the surface, its pages in the GGTT and its pixels in
    // RAM; the test's binding hands its GGTT address to the plane.
    drm_kms_framebuffer* surface_fb(vyra_device* dev, const ddo_surface& s, int slot)
    {
        sim::memory& mem = machine().mem();
        u64 ram = mem.ram_bytes() - s.below_top;
        u32 pitch = s.width * 4;
        for (u32 pg = 0; pg < (pitch * s.height + 4095) / 4096; pg++)
            gpu().gtt().write((s.ggtt / 4096 + pg) * 8, 8, (ram + pg * 4096ull) | 1);
        std::vector<u32> pixels(static_cast<size_t>(s.width) * s.height);
        for (u32 y = 0; y < s.height; y++)
            for (u32 x = 0; x < s.width; x++)
                pixels[y * s.width + x] = ddo_pixel(s, x, y);
        mem.write_ram(ram, pixels.data(), pixels.size() * 4);
        drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, s.width, s.height, 0, pitch);
        ddo_scanout.vma[slot] = {};
        ddo_scanout.vma[slot].node.start = s.ggtt;
        ddo_scanout.fb[slot] = fb;
        for (drm_kms_plane* p : drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head))
            p->helper_private = &ddo_plane_helper_ops;
        fbs_.push_back(fb);
        return fb;
    }

    void drop_fbs(vyra_device* dev)
    {
        for (drm_kms_plane* p : drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head))
            to_plane_state(p->state)->ggtt_vma = nullptr;
        for (drm_kms_framebuffer* fb : fbs_)
            drm_framebuffer_unref(fb);
        fbs_.clear();
        ddo_scanout = {};
    }

    int commit(vyra_device* dev, const std::function<int(display_atomic_state*)>& edit)
    {
        return drm_atomic_run_with_backoff(&dev->drm, 0, [&](drm_kms_atomic_state* base) {
            int err = edit(to_display_atomic_state(base));
            return err ? err : drm_atomic_commit_blocking(base);
        });
    }

    // How many pixels of what the monitor shows differ from the surface.
    u32 wrong_pixels(const char* output, const ddo_surface& s)
    {
        sim::image img = gpu().monitors()->capture(output);
        if (img.width != s.width || img.height != s.height)
            return s.width * s.height;
        u32 wrong = 0;
        for (u32 y = 0; y < s.height; y++)
            for (u32 x = 0; x < s.width; x++)
                wrong += img.at(x, y) != ddo_pixel(s, x, y);
        return wrong;
    }

    // The index of the first write in the trace from `from` on that
    // `match` accepts, or npos.
    size_t first_write(size_t from, const std::function<bool(u32, u32)>& match)
    {
        const auto& t = gpu().regs().trace();
        for (size_t i = from; i < t.size(); i++)
            if (t[i].write && match(t[i].offset, static_cast<u32>(t[i].value)))
                return i;
        return std::string::npos;
    }

    std::vector<drm_kms_framebuffer*> fbs_;

    // The state checks found nothing but what the pipe readout, which is
    // not there yet, cannot give them: the pipe's two warnings and
    // mismatches of the pipe's fields; `also` names one more error line
    // the test accepts.
    void expect_only_readout_mismatches(const char* also = nullptr)
    {
        const std::string& text = board();
        size_t at = 0;
        while ((at = text.find("WARNING: at ", at)) != std::string::npos) {
            size_t line = text.find('\n', at);
            size_t next = text.find('\n', line + 1);
            std::string what = text.substr(line + 1, next - line - 1);
            EXPECT_TRUE(what.find("crtc active state doesn't match with hw state (expected 1, found 0)") !=
                            std::string::npos ||
                        what.find("pipe state doesn't match!") != std::string::npos)
                << what;
            at = next;
        }
        at = 0;
        while ((at = text.find("*ERROR* ", at)) != std::string::npos) {
            size_t end = text.find('\n', at);
            std::string what = text.substr(at, end - at);
            bool accepted = what.find("[CRTC:") != std::string::npos && what.find("] mismatch in ") != std::string::npos;
            EXPECT_TRUE(accepted || (also && what.find(also) != std::string::npos)) << what;
            at = end;
        }
    }

    // A commit that lights the pipe with the connector's mode and the
    // framebuffer; 0 or the commit's error.
    int light(vyra_device* dev, intel_crtc* crtc, drm_kms_connector* c, const drm_kms_mode* mode,
              drm_kms_framebuffer* fb)
    {
        return commit(dev, [&](display_atomic_state* s) {
            int e = request_pipe(s, crtc, c, *mode);
            return e ? e : request_plane(s, crtc->base.primary, crtc, fb);
        });
    }

    int darken(vyra_device* dev, intel_crtc* crtc, drm_kms_connector* c)
    {
        return commit(dev, [&](display_atomic_state* s) {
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
        });
    }

    // The connector's probe under the mode configuration's lock: its status.
    drm_connector_status probe(vyra_device* dev, drm_kms_connector* c)
    {
        zuv_mutex_acquire(&dev->drm.mode_config.mutex);
        c->funcs->fill_modes(c, 8192, 8192);
        zuv_mutex_release(&dev->drm.mode_config.mutex);
        return c->status;
    }
};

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

// A commit lights the DP monitor on B with its preferred mode: the port's
// power well and the PLL before the port's buffer translations, the
// link trained before the transcoder's DDI function is enabled, and the
// monitor shows the framebuffer. Switching the pipe off gives back the
// port's IO and AUX references, idles the buffer and turns the PLL off.
TEST_F(DdiOutputsKbl, ACommitLightsTheDpMonitorInOrderAndTheDisableGivesEverythingBack)
{
    warnings_expected = true;  // checked below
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
        expect_only_readout_mismatches();
    });
}

// One commit lights all three: the panel on A at its fixed mode (through
// the eDP transcoder, its panel powered before the link trains and its
// backlight on after the transcoder's function), the DP monitor on B and
// the HDMI monitor on C at their preferred modes; each monitor shows its
// pipe's framebuffer.
TEST_F(DdiOutputsKbl, ACommitLightsThePanelAndBothMonitors)
{
    warnings_expected = true;  // the pipe readout's mismatches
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
    });
}

// Tiger Lake: the HDMI monitor on combo port B lights with its preferred
// mode and goes off again, the transcoder's clock deselected before the
// port's buffer (HDMI does so on every display version).
class DdiOutputsTgl : public DdiOutputsOn<0x9a49, 0xa082> {
protected:
    sim::machine_config config() override
    {
        return *sim::named_machine("laptop-tgl");
    }

    void light_b(int connector_type, u32 width, u32 height)
    {
        warnings_expected = true;  // the pipe readout's mismatches
        run_outputs([&](vyra_device* dev) {
            start_recording();
            drm_kms_connector* c = nullptr;
            for (drm_kms_connector* k :
                 drm_list_entries(&dev->drm.mode_config.connector_list, &drm_kms_connector::head))
                if (to_driver_connector(k)->encoder->port == PORT_B && k->connector_type == connector_type)
                    c = k;
            std::string names;
            for (drm_kms_connector* k :
                 drm_list_entries(&dev->drm.mode_config.connector_list, &drm_kms_connector::head))
                names += std::string(k->name) + "@" + port_name(to_driver_connector(k)->encoder->port) + " ";
            ASSERT_NE(c, nullptr) << names;
            ASSERT_EQ(probe(dev, c), connector_status_connected);
            const drm_kms_mode* mode = ddo_preferred(c);
            ASSERT_NE(mode, nullptr);
            EXPECT_EQ(static_cast<u32>(mode->hdisplay), width);
            const ddo_surface surf = {0x01000000, 0x08000000, width, height, 4};
            drm_kms_framebuffer* fb = surface_fb(dev, surf, 0);
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            digital_port* port_b = intel_encoder_to_dig_port(to_driver_connector(c)->encoder);
            ASSERT_EQ(light(dev, crtc, c, mode, fb), 0);
            ddo_flush();
            msleep(40);
            sim::gpu::monitor_view view = gpu().monitors()->view("B");
            EXPECT_TRUE(view.picture) << view.dark;
            EXPECT_EQ(wrong_pixels("B", surf), 0u);

            size_t off_from = gpu().regs().trace().size();
            ASSERT_EQ(darken(dev, crtc, c), 0);
            ddo_flush();
            size_t deselect = first_write(off_from, [](u32 o, u32 v) { return o == 0x46140 && v == 0; });
            size_t buf_off = first_write(off_from, [](u32 o, u32 v) { return o == 0x64100 && !(v & 0x80000000); });
            ASSERT_NE(deselect, std::string::npos);
            ASSERT_NE(buf_off, std::string::npos);
            EXPECT_LT(deselect, buf_off) << "HDMI deselects the transcoder's clock before the buffer";
            EXPECT_EQ(port_b->ddi_io_wakeref, 0u);
            EXPECT_EQ(port_b->aux_wakeref, 0u);
            EXPECT_FALSE(gpu().monitors()->view("B").picture);
            drop_fbs(dev);
            expect_only_readout_mismatches();
        });
    }
};

TEST_F(DdiOutputsTgl, AnHdmiMonitorOnTheComboPortLightsAndGoesOff) { light_b(DRM_MODE_CONNECTOR_HDMIA, 1920, 1080); }

}  // namespace
