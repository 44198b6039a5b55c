// The panel backlight on the Kaby Lake laptop (Sunrise Point PCH PWM) and
// its eDP panel's DPCD backlight: the duty range from the VBT, the enable
// and disable register order, polarity, firmware requests, the host's
// backlight device, and the choice of the VESA and vendor AUX interfaces.
#include "sink_support.h"

#include "devices/edp_panel.h"
#include "gpu/display_ports.h"
#include "gpu/outputs.h"

#include "drivers/gpu/drm/vyra/display/intel_backlight.h"

#include <vantu/backlight.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace sink_test;

constexpr u32 bl_pch_ctl1 = 0xc8250;  // enable bit 31, polarity bit 29
constexpr u32 bl_pch_ctl2 = 0xc8254;  // period 31:16, duty 15:0
constexpr u32 bl_enable = 1u << 31;
constexpr u32 bl_polarity = 1u << 29;

// A panel connector on the eDP port, bound to pipe A, with its states.
struct panel_rig {
    vmod::digital_port* port = nullptr;
    vmod::intel_crtc crtc{};
    vmod::crtc_state cstate{};
    vmod::drm_kms_connector_state conn_state{};
    vmod::connector_panel panel{};
    std::unique_ptr<vmod::driver_connector> connector = std::make_unique<vmod::driver_connector>();
    char name[8] = "eDP-1";

    explicit panel_rig(vmod::vyra_device* dev)
    {
        port = new_port(dev, vmod::INTEL_OUTPUT_EDP, vmod::PORT_A, vmod::AUX_CH_A);
        crtc.pipe = vmod::PIPE_A;
        cstate.uapi.crtc = &crtc.base;
        cstate.cpu_transcoder = vmod::TRANSCODER_EDP;
        connector->base.dev = &dev->drm;
        connector->base.name = name;
        connector->base.connector_type = vmod::DRM_MODE_CONNECTOR_eDP;
        connector->base.state = &conn_state;
        connector->encoder = &port->encoder;
        connector->panel = &panel;
        conn_state.connector = &connector->base;
        conn_state.crtc = &crtc.base;
    }
    ~panel_rig()
    {
        if (port)
            release_port(port);
    }
    vmod::panel_backlight& bl() { return panel.backlight; }
};

class BacklightTest : public SinkTest {
protected:
    // A sink config for the eDP panel, applied by config().
    std::optional<sim::dp_sink_config> edp_sink;

    sim::machine_config config() override
    {
        sim::machine_config c = SinkTest::config();
        if (!edp_sink)
            return c;
        for (auto& fn : c.pci) {
            auto* g = dynamic_cast<sim::gpu::intel_gpu*>(fn.get());
            if (!g)
                continue;
            sim::gpu::gpu_config gc = g->config();
            for (auto& o : gc.outputs)
                if (o.kind == sim::gpu::output_kind::edp)
                    o.sink = *edp_sink;
            fn = std::make_shared<sim::gpu::intel_gpu>(gc);
        }
        return c;
    }

    // The device with a PWM backlight per the VBT (200 Hz by default).
    void run_backlight(std::function<void(vmod::vyra_device*, panel_rig&)> body)
    {
        run_sinks([&](vmod::vyra_device* dev) {
            vmod::mutex_setup(&dev->backlight_lock, "&dev_priv->backlight_lock", nullptr);
            dev->vbt.backlight.present = 1;
            dev->vbt.backlight.type = vmod::BACKLIGHT_TYPE_PWM;
            dev->vbt.backlight.pwm_freq_hz = 0;
            dev->vbt.backlight.min_brightness = 0;
            dev->params.invert_brightness = 0;
            dev->params.enable_dpcd_backlight = 0;
            panel_rig rig(dev);
            ASSERT_NE(rig.port, nullptr);
            body(dev, rig);
        });
    }

    // The writes to the PCH PWM registers from `from` on: (offset, value).
    std::vector<std::pair<u32, u32>> pwm_writes(size_t from = 0)
    {
        std::vector<std::pair<u32, u32>> w;
        const auto& t = gpu().regs().trace();
        for (size_t i = from; i < t.size(); i++)
            if (t[i].write && (t[i].offset == bl_pch_ctl1 || t[i].offset == bl_pch_ctl2))
                w.emplace_back(t[i].offset, t[i].value);
        return w;
    }

    sim::edp_panel* panel() { return gpu().outputs().panel(0); }
};

// Sunrise Point at the default 200 Hz: 24 MHz / (200 x 16) = 7500. The
// backlight found off starts at its maximum: period, control without and
// then with the enable bit, then the duty; off writes duty 0 and clears
// the enable.
TEST_F(BacklightTest, SunrisePointPwmFromDefaultFrequencyAndEnableDisableOrder)
{
    run_backlight([&](vmod::vyra_device*, panel_rig& rig) {
        gpu().regs().set(bl_pch_ctl1, 0);
        gpu().regs().set(bl_pch_ctl2, 0);
        vmod::intel_backlight_pick_funcs(rig.connector.get());
        EXPECT_EQ(rig.bl().pwm_hw_funcs, &vmod::spt_pwm_table);
        EXPECT_EQ(rig.bl().funcs, &vmod::pwm_level_table);
        ASSERT_EQ(vmod::intel_backlight_connector_setup(rig.connector.get(), vmod::PIPE_A), 0);
        EXPECT_TRUE(board_has("default backlight frequency 200 Hz")) << board();
        EXPECT_TRUE(rig.bl().is_present);
        EXPECT_EQ(rig.bl().pwm_level_max, 7500u);
        EXPECT_EQ(rig.bl().max, 7500u);
        EXPECT_EQ(rig.bl().min, 0u);
        EXPECT_FALSE(rig.bl().is_enabled);

        gpu().regs().record_trace(true, true);
        vmod::intel_backlight_turn_on(&rig.cstate, &rig.conn_state);
        std::vector<std::pair<u32, u32>> on = {
            {bl_pch_ctl2, 7500u << 16}, {bl_pch_ctl1, 0}, {bl_pch_ctl1, bl_enable}, {bl_pch_ctl2, 7500u << 16 | 7500}};
        EXPECT_EQ(pwm_writes(), on);
        EXPECT_TRUE(rig.bl().is_enabled);
        EXPECT_EQ(rig.bl().level, 7500u);
        EXPECT_TRUE(gpu().ports()->backlight_pwm_on());

        size_t mark = gpu().regs().trace().size();
        vmod::intel_backlight_turn_off(&rig.conn_state);
        std::vector<std::pair<u32, u32>> off = {{bl_pch_ctl2, 7500u << 16}, {bl_pch_ctl1, 0}};
        EXPECT_EQ(pwm_writes(mark), off);
        EXPECT_FALSE(rig.bl().is_enabled);
        EXPECT_FALSE(gpu().ports()->backlight_pwm_on());
    });
}

// The VBT's frequency and minimum: 1000 Hz gives 1500; a minimum of 255/255
// is clamped to 64/255 of the range; the polarity bit is read back.
TEST_F(BacklightTest, VbtFrequencyAndClampedMinimum)
{
    run_backlight([&](vmod::vyra_device* dev, panel_rig& rig) {
        gpu().regs().set(bl_pch_ctl1, bl_polarity);
        gpu().regs().set(bl_pch_ctl2, 0);
        dev->vbt.backlight.pwm_freq_hz = 1000;
        dev->vbt.backlight.min_brightness = 255;
        vmod::intel_backlight_pick_funcs(rig.connector.get());
        ASSERT_EQ(vmod::intel_backlight_connector_setup(rig.connector.get(), vmod::PIPE_A), 0);
        EXPECT_EQ(rig.bl().pwm_level_max, 1500u);
        EXPECT_EQ(rig.bl().pwm_level_min, (64u * 1500 + 127) / 255);
        EXPECT_TRUE(rig.bl().pwm_inverted);
        EXPECT_TRUE(board_has("clamping VBT min backlight 255/255 to 64/255")) << board();

        // A period already in the register wins over the VBT.
        gpu().regs().set(bl_pch_ctl2, 3000u << 16);
        vmod::intel_backlight_mark_absent(&rig.panel);
        ASSERT_EQ(vmod::intel_backlight_connector_setup(rig.connector.get(), vmod::PIPE_A), 0);
        EXPECT_EQ(rig.bl().pwm_level_max, 3000u);
    });
}

// invert_brightness = 1: the minimum duty goes out as the maximum, and the
// duty read back converts to the level it stands for.
TEST_F(BacklightTest, InvertedBrightnessWritesMinimumAsMaximum)
{
    run_backlight([&](vmod::vyra_device* dev, panel_rig& rig) {
        gpu().regs().set(bl_pch_ctl1, 0);
        gpu().regs().set(bl_pch_ctl2, 1000u << 16);
        dev->vbt.backlight.min_brightness = 51;  // 200/1000
        dev->params.invert_brightness = 1;
        vmod::intel_backlight_pick_funcs(rig.connector.get());
        ASSERT_EQ(vmod::intel_backlight_connector_setup(rig.connector.get(), vmod::PIPE_A), 0);
        ASSERT_EQ(rig.bl().pwm_level_min, 200u);
        vmod::intel_backlight_set_from_firmware(&rig.conn_state, 100, 100);
        vmod::intel_backlight_turn_on(&rig.cstate, &rig.conn_state);
        // Level max goes out as duty min.
        EXPECT_EQ(reg(bl_pch_ctl2) & 0xffff, 200u);

        vmod::intel_backlight_set_from_firmware(&rig.conn_state, 0, 100);
        EXPECT_EQ(rig.bl().level, 200u);
        EXPECT_EQ(reg(bl_pch_ctl2) & 0xffff, 1000u);
        EXPECT_EQ(vmod::intel_backlight_pwm_as_level(rig.connector.get(), 1000), 200u);
        EXPECT_EQ(vmod::intel_backlight_level_as_pwm(rig.connector.get(), 1000), 200u);

        dev->params.invert_brightness = -1;  // never inverted, quirk or not
        dev->quirks |= vmod::QUIRK_INVERT_BRIGHTNESS;
        EXPECT_EQ(vmod::intel_backlight_apply_polarity(rig.connector.get(), 300), 300u);
        dev->params.invert_brightness = 0;
        EXPECT_EQ(vmod::intel_backlight_apply_polarity(rig.connector.get(), 300), 900u);
    });
}

// Firmware requests scale into [min, max]; while off only the level
// changes, while on the duty follows. Connectors without a panel, or
// without a CRTC, are left alone.
TEST_F(BacklightTest, FirmwareRequestsScaleAndClamp)
{
    run_backlight([&](vmod::vyra_device*, panel_rig& rig) {
        gpu().regs().set(bl_pch_ctl1, 0);
        gpu().regs().set(bl_pch_ctl2, 1000u << 16);
        vmod::intel_backlight_pick_funcs(rig.connector.get());
        ASSERT_EQ(vmod::intel_backlight_connector_setup(rig.connector.get(), vmod::PIPE_A), 0);
        rig.bl().min = 10;  // a panel whose range is 10..1000

        vmod::intel_backlight_set_from_firmware(&rig.conn_state, 50, 100);
        EXPECT_EQ(rig.bl().level, 500u);
        EXPECT_EQ(reg(bl_pch_ctl2) & 0xffff, 0u);  // off: nothing written
        vmod::intel_backlight_turn_on(&rig.cstate, &rig.conn_state);
        EXPECT_EQ(reg(bl_pch_ctl2) & 0xffff, 500u);
        vmod::intel_backlight_set_from_firmware(&rig.conn_state, 0, 100);
        EXPECT_EQ(rig.bl().level, 10u);
        EXPECT_EQ(reg(bl_pch_ctl2) & 0xffff, 10u);
        vmod::intel_backlight_set_from_firmware(&rig.conn_state, 255, 255);
        EXPECT_EQ(reg(bl_pch_ctl2) & 0xffff, 1000u);

        rig.conn_state.crtc = nullptr;
        vmod::intel_backlight_set_from_firmware(&rig.conn_state, 0, 100);
        EXPECT_EQ(rig.bl().level, 1000u);
        rig.connector->panel = nullptr;
        vmod::intel_backlight_set_from_firmware(&rig.conn_state, 0, 100);
        vmod::intel_backlight_set_from_firmware(nullptr, 0, 100);
    });
}

// No backlight per VBT: nothing is set up and every path does nothing; a
// period and VBT frequency both missing leave it absent too.
TEST_F(BacklightTest, AbsentBacklightDoesNothing)
{
    run_backlight([&](vmod::vyra_device* dev, panel_rig& rig) {
        gpu().regs().set(bl_pch_ctl1, 0);
        gpu().regs().set(bl_pch_ctl2, 0);
        dev->vbt.backlight.present = 0;
        vmod::intel_backlight_pick_funcs(rig.connector.get());
        EXPECT_EQ(vmod::intel_backlight_connector_setup(rig.connector.get(), vmod::PIPE_A), 0);
        EXPECT_TRUE(board_has("no backlight present per VBT")) << board();
        EXPECT_FALSE(rig.bl().is_present);
        gpu().regs().record_trace(true, true);
        vmod::intel_backlight_turn_on(&rig.cstate, &rig.conn_state);
        vmod::intel_backlight_turn_off(&rig.conn_state);
        EXPECT_TRUE(pwm_writes().empty());
        EXPECT_EQ(vmod::intel_backlight_device_register(rig.connector.get()), 0);
        EXPECT_EQ(rig.bl().device, nullptr);
    });
}

// The host's backlight device: its range is the panel's, a brightness set
// by the host reaches the duty while on, and reads come back scaled.
TEST_F(BacklightTest, BacklightDeviceSetsAndReadsBrightness)
{
    run_backlight([&](vmod::vyra_device*, panel_rig& rig) {
        gpu().regs().set(bl_pch_ctl1, 0);
        gpu().regs().set(bl_pch_ctl2, 1000u << 16);
        vmod::intel_backlight_pick_funcs(rig.connector.get());
        ASSERT_EQ(vmod::intel_backlight_connector_setup(rig.connector.get(), vmod::PIPE_A), 0);
        ASSERT_EQ(vmod::intel_backlight_device_register(rig.connector.get()), 0);
        vmod::zuv_backlight_dev* bd = rig.bl().device;
        ASSERT_NE(bd, nullptr);
        EXPECT_EQ(bd->props.max_brightness, 1000);
        EXPECT_EQ(bd->props.power, vmod::BACKLIGHT_POWER_OFF);
        EXPECT_EQ(bd->props.type, vmod::BACKLIGHT_TYPE_RAW);

        vmod::intel_backlight_turn_on(&rig.cstate, &rig.conn_state);
        EXPECT_EQ(bd->props.power, vmod::BACKLIGHT_POWER_ON);
        EXPECT_EQ(bd->props.brightness, 1000);
        bd->props.brightness = 250;
        EXPECT_EQ(bd->ops->update_status(bd), 0);
        EXPECT_EQ(reg(bl_pch_ctl2) & 0xffff, 250u);
        EXPECT_EQ(bd->ops->get_brightness(bd), 250);

        vmod::intel_backlight_turn_off(&rig.conn_state);
        EXPECT_EQ(bd->props.power, vmod::BACKLIGHT_POWER_OFF);
        EXPECT_EQ(bd->ops->get_brightness(bd), 0);
        vmod::intel_backlight_device_unregister(rig.connector.get());
        EXPECT_EQ(rig.bl().device, nullptr);
    });
}

// The eDP panel's capability bytes, as the DP port state caches them.
void read_edp_caps(vmod::digital_port* port)
{
    ASSERT_EQ(vmod::drm_dp_aux_read_dpcd(&port->dp.aux, 0x700, port->dp.edp_caps, 3), 3);
}

// VBT control type 5 with the automatic setting picks the VESA interface on
// a panel that offers it; the backlight then runs over DPCD.
TEST_F(BacklightTest, VesaAuxBacklightForVbtType5)
{
    run_backlight([&](vmod::vyra_device* dev, panel_rig& rig) {
        dev->vbt.backlight.type = vmod::BACKLIGHT_TYPE_VESA_EDP_AUX;
        dev->params.enable_dpcd_backlight = -1;
        read_edp_caps(rig.port);
        vmod::intel_backlight_pick_funcs(rig.connector.get());
        ASSERT_EQ(rig.bl().funcs, &vmod::vesa_aux_bl_table);
        EXPECT_TRUE(board_has("Using VESA eDP backlight controls")) << board();
        ASSERT_EQ(vmod::intel_backlight_connector_setup(rig.connector.get(), vmod::PIPE_A), 0);
        EXPECT_EQ(rig.bl().max, 0xffffu);  // 16-bit PWM generator
        EXPECT_EQ(rig.bl().level, 0xffffu);
        EXPECT_FALSE(rig.bl().is_enabled);

        vmod::intel_backlight_turn_on(&rig.cstate, &rig.conn_state);
        EXPECT_TRUE(panel()->backlight_enabled());
        EXPECT_EQ(panel()->brightness(), 0xffff);
        vmod::intel_backlight_set_from_firmware(&rig.conn_state, 50, 100);
        EXPECT_EQ(panel()->brightness(), 0x8000);
        vmod::intel_backlight_turn_off(&rig.conn_state);
        EXPECT_FALSE(panel()->backlight_enabled());
    });
}

// The eDP panel offers the vendor interface too (version 1, SDR over AUX).
class VendorBacklightTest : public BacklightTest {
protected:
    VendorBacklightTest()
    {
        edp_sink = sim::dp_sink_config{};
        edp_sink->hdr_backlight = 1;
        edp_sink->hdr_sdr_over_aux = true;
    }
};

// The panel reports the vendor interface at version 0.
class VendorV0BacklightTest : public BacklightTest {
protected:
    VendorV0BacklightTest()
    {
        edp_sink = sim::dp_sink_config{};
        edp_sink->dpcd[0x340] = {0x00, 0x10, 0x01, 0x00};
    }
};

// Which interface each setting tries on a panel offering both.
TEST_F(VendorBacklightTest, DpcdBacklightChoiceBySettingAndVbtType)
{
    struct choice {
        int param;
        int vbt_type;
        const vmod::panel_backlight_funcs* funcs;
    };
    const choice cases[] = {
        {0, vmod::BACKLIGHT_TYPE_VESA_EDP_AUX, &vmod::pwm_level_table},
        {-1, 7, &vmod::pwm_level_table},
        {-1, vmod::BACKLIGHT_TYPE_VESA_EDP_AUX, &vmod::vesa_aux_bl_table},
        {-1, vmod::BACKLIGHT_TYPE_PWM, &vmod::hdr_aux_bl_table},
        {1, vmod::BACKLIGHT_TYPE_VESA_EDP_AUX, &vmod::vesa_aux_bl_table},
        {1, vmod::BACKLIGHT_TYPE_PWM, &vmod::hdr_aux_bl_table},
        {2, vmod::BACKLIGHT_TYPE_PWM, &vmod::vesa_aux_bl_table},
        {3, vmod::BACKLIGHT_TYPE_VESA_EDP_AUX, &vmod::hdr_aux_bl_table},
        {4, vmod::BACKLIGHT_TYPE_PWM, &vmod::pwm_level_table},
    };
    run_backlight([&](vmod::vyra_device* dev, panel_rig& rig) {
        read_edp_caps(rig.port);
        rig.connector->base.hdr_sink_metadata_types = 0x1;
        for (const choice& c : cases) {
            dev->params.enable_dpcd_backlight = c.param;
            dev->vbt.backlight.type = c.vbt_type;
            rig.bl().funcs = nullptr;
            gpu().traffic().clear();
            vmod::intel_backlight_pick_funcs(rig.connector.get());
            EXPECT_EQ(rig.bl().funcs, c.funcs) << "setting " << c.param << ", VBT type " << c.vbt_type;
            if (c.param == 0)
                EXPECT_TRUE(gpu().traffic().entries().empty());
        }
    });
}

// The vendor interface on the panel: without HDR static metadata it is only
// used with setting 3; with SDR over AUX it starts at 512 before the AUX
// control bit is set, and switching it on twice writes the control once.
TEST_F(VendorBacklightTest, VendorHdrInterfaceProbedAndDrivenOverAux)
{
    run_backlight([&](vmod::vyra_device* dev, panel_rig& rig) {
        read_edp_caps(rig.port);
        dev->params.enable_dpcd_backlight = 1;
        vmod::intel_backlight_pick_funcs(rig.connector.get());
        EXPECT_TRUE(board_has("Detected Intel HDR backlight interface version 1")) << board();
        EXPECT_TRUE(board_has("Panel is missing HDR static metadata")) << board();
        EXPECT_EQ(rig.bl().funcs, &vmod::vesa_aux_bl_table);  // the VESA fallback

        rig.connector->base.hdr_sink_metadata_types = 0x1;
        vmod::intel_backlight_pick_funcs(rig.connector.get());
        ASSERT_EQ(rig.bl().funcs, &vmod::hdr_aux_bl_table);
        EXPECT_TRUE(rig.bl().edp.sdr_uses_aux);
        ASSERT_EQ(vmod::intel_backlight_connector_setup(rig.connector.get(), vmod::PIPE_A), 0);
        EXPECT_EQ(rig.bl().max, 512u);
        EXPECT_EQ(rig.bl().level, 512u);
        EXPECT_EQ(panel()->hdr_brightness(), -1);

        auto control_writes = [&] {
            int n = 0;
            for (const auto& e : gpu().traffic().entries())
                if (e.request.size() >= 4 && (e.request[0] >> 4) == 0x8 &&
                    ((e.request[0] & 0xf) << 16 | e.request[1] << 8 | e.request[2]) == 0x344)
                    n++;
            return n;
        };
        gpu().traffic().clear();
        rig.bl().level = 300;
        vmod::intel_backlight_turn_on(&rig.cstate, &rig.conn_state);
        EXPECT_EQ(panel()->hdr_brightness(), 300);
        vmod::intel_backlight_turn_on(&rig.cstate, &rig.conn_state);
        EXPECT_EQ(control_writes(), 1);
        u8 ctrl = 0;
        ASSERT_EQ(dpcd_read(rig.port, 0x344, &ctrl, 1), 1);
        EXPECT_EQ(ctrl & 0x10, 0x10);
        vmod::intel_backlight_set_from_firmware(&rig.conn_state, 1, 2);
        EXPECT_EQ(panel()->hdr_brightness(), 256);
    });
}

// Version 0 of the vendor interface is not used: the VESA one is when it
// may be tried, else the PWM stays.
TEST_F(VendorV0BacklightTest, VendorInterfaceVersionZeroFallsBack)
{
    run_backlight([&](vmod::vyra_device* dev, panel_rig& rig) {
        read_edp_caps(rig.port);
        rig.connector->base.hdr_sink_metadata_types = 0x1;
        dev->params.enable_dpcd_backlight = 1;
        dev->vbt.backlight.type = vmod::BACKLIGHT_TYPE_PWM;
        vmod::intel_backlight_pick_funcs(rig.connector.get());
        EXPECT_EQ(rig.bl().funcs, &vmod::vesa_aux_bl_table);
        EXPECT_TRUE(board_has("Detected unsupported HDR backlight interface version 0")) << board();
        dev->params.enable_dpcd_backlight = 3;
        vmod::intel_backlight_pick_funcs(rig.connector.get());
        EXPECT_EQ(rig.bl().funcs, &vmod::pwm_level_table);
    });
}

// The scaling helper: rounding to nearest, clamping into the source range.
TEST(BacklightScale, RoundsAndClamps)
{
    struct row {
        u32 v, smin, smax, tmin, tmax, want;
    };
    const row rows[] = {
        {50, 0, 100, 0, 1000, 500},    {1, 0, 3, 0, 10, 3},        {2, 0, 3, 0, 10, 7},
        {0, 10, 20, 100, 200, 100},    {99, 10, 20, 100, 200, 200}, {64, 0, 255, 0, 7500, 1882},
    };
    for (const row& r : rows)
        EXPECT_EQ(vmod::intel_backlight_scale_range(r.v, r.smin, r.smax, r.tmin, r.tmax), r.want)
            << r.v << " in " << r.smin << ".." << r.smax << " to " << r.tmin << ".." << r.tmax;
}

}  // namespace
