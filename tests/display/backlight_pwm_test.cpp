// The backlight PWM families other than Sunrise Point's, on their
// machines: the GMCH PWM of G45 (its control register, pipe select,
// polarity and combination mode with the PCI byte), the Ironlake CPU and
// PCH pair, Lynx Point's period, the Broxton controllers with the utility
// pin, the per-pipe PWMs of CHERRYVIEW and the external PWM of DSI
// panels. Each checks the register writes of enable, level change and
// disable, as the simulated hardware sees them.
#include "sink_support.h"

#include "gpu/display_ports.h"

#include "drivers/gpu/drm/vyra/display/intel_backlight.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_vbt_defs.h"

#include <drm/drm_probe_helper.h>

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace backlight_pwm_test {

using namespace sink_test;
using write_list = std::vector<std::pair<u32, u32>>;

constexpr u32 enable = 1u << 31;

// A panel connector without an output behind it, bound to a CRTC of pipe
// `p`: the PWM operations need the connector, its panel and the states.
struct pwm_rig {
    vmod::intel_crtc crtc{};
    vmod::crtc_state cstate{};
    vmod::drm_kms_connector_state conn_state{};
    vmod::connector_panel panel{};
    std::unique_ptr<vmod::driver_connector> connector = std::make_unique<vmod::driver_connector>();
    char name[8] = "LVDS-1";

    pwm_rig(vmod::vyra_device* dev, vmod::pipe p, int type = vmod::DRM_MODE_CONNECTOR_LVDS)
    {
        crtc.pipe = p;
        cstate.uapi.crtc = &crtc.base;
        cstate.cpu_transcoder = static_cast<vmod::transcoder>(p);
        connector->base.dev = &dev->drm;
        connector->base.name = name;
        connector->base.connector_type = type;
        connector->base.state = &conn_state;
        connector->panel = &panel;
        conn_state.connector = &connector->base;
        conn_state.crtc = &crtc.base;
    }
    vmod::panel_backlight& bl() { return panel.backlight; }
};

class PwmBacklightTest : public SinkTest {
protected:
    // The device with a PWM backlight per the VBT (200 Hz by default).
    void run_backlight(std::function<void(vmod::vyra_device*)> body)
    {
        run_sinks([&](vmod::vyra_device* dev) {
            vmod::mutex_setup(&dev->backlight_lock, "&dev_priv->backlight_lock", nullptr);
            dev->vbt.backlight.present = 1;
            dev->vbt.backlight.type = vmod::BACKLIGHT_TYPE_PWM;
            dev->vbt.backlight.pwm_freq_hz = 0;
            dev->vbt.backlight.min_brightness = 0;
            dev->vbt.backlight.controller = 0;
            dev->params.invert_brightness = 0;
            dev->params.enable_dpcd_backlight = 0;
            body(dev);
        });
    }

    // Picks the functions and sets the backlight up.
    static int setup(pwm_rig& rig)
    {
        vmod::intel_backlight_pick_funcs(rig.connector.get());
        return vmod::intel_backlight_connector_setup(rig.connector.get(), rig.crtc.pipe);
    }

    size_t mark()
    {
        gpu().regs().record_trace(true, true);
        return gpu().regs().trace().size();
    }

    // The writes to `offsets` from `from` on: (offset, value).
    write_list writes(std::initializer_list<u32> offsets, size_t from)
    {
        write_list w;
        const auto& t = gpu().regs().trace();
        for (size_t i = from; i < t.size(); i++)
            for (u32 o : offsets)
                if (t[i].write && t[i].offset == o)
                    w.emplace_back(o, static_cast<u32>(t[i].value));
        return w;
    }

    // The legacy backlight control byte in PCI configuration space.
    u8 lbpc() { return static_cast<u8>(gpu().config_read(0xf4, 1)); }
};

// G45: the GMCH PWM with its control register.
class G45BacklightTest : public PwmBacklightTest {
protected:
    sim::machine_config config() override { return irq_test::named("g45"); }
};

constexpr u32 g4x_ctl2 = 0x61250;  // enable 31, combination 30, pipe 29, polarity 28
constexpr u32 g4x_ctl = 0x61254;   // period 31:16, duty 15:0

// A PWM found on, inverted, on pipe B: set-up reads polarity, period and
// state; enable first drops the running PWM, writes the period, the
// control without and then with the enable bit, and the duty last; a level
// change writes the duty alone; disable writes duty 0 and then clears the
// enable bit, keeping pipe and polarity.
TEST_F(G45BacklightTest, ControlRegisterOrderOnEnableLevelAndDisable)
{
    run_backlight([&](vmod::vyra_device* dev) {
        pwm_rig rig(dev, vmod::PIPE_B);
        gpu().regs().set(g4x_ctl2, enable | 1u << 28);
        gpu().regs().set(g4x_ctl, 0x1000u << 16 | 0x800);
        ASSERT_EQ(setup(rig), 0);
        EXPECT_EQ(rig.bl().pwm_hw_funcs, &vmod::i965_pwm_table);
        EXPECT_TRUE(rig.bl().pwm_inverted);
        EXPECT_FALSE(rig.bl().combined_lbpc);
        EXPECT_EQ(rig.bl().pwm_level_max, 0x1000u);
        EXPECT_TRUE(rig.bl().pwm_on);
        EXPECT_EQ(rig.bl().level, 0x800u) << "the running duty";

        size_t from = mark();
        vmod::intel_backlight_turn_on(&rig.cstate, &rig.conn_state);
        const u32 ctl2 = 1u << 29 | 1u << 28;
        write_list on = {{g4x_ctl2, 1u << 28},      {g4x_ctl, 0x1000u << 16},         {g4x_ctl2, ctl2},
                         {g4x_ctl2, ctl2 | enable}, {g4x_ctl, 0x1000u << 16 | 0x800}};
        EXPECT_EQ(writes({g4x_ctl2, g4x_ctl}, from), on);
        EXPECT_TRUE(board_has("backlight already enabled")) << board();
        EXPECT_TRUE(gpu().ports()->backlight_pwm_on());

        from = mark();
        vmod::intel_backlight_set_from_firmware(&rig.conn_state, 25, 100);
        write_list level = {{g4x_ctl, 0x1000u << 16 | 0x400}};
        EXPECT_EQ(writes({g4x_ctl2, g4x_ctl}, from), level);

        from = mark();
        vmod::intel_backlight_turn_off(&rig.conn_state);
        write_list off = {{g4x_ctl, 0x1000u << 16}, {g4x_ctl2, ctl2}};
        EXPECT_EQ(writes({g4x_ctl2, g4x_ctl}, from), off);
        EXPECT_FALSE(gpu().ports()->backlight_pwm_on());
    });
}

// Combination mode: the period field counts in 255ths of the range; a duty
// of 1000 out of 255 x 255 goes out as the PCI multiplier 4 and duty 250,
// and reads back as 1000. Enable keeps the mode bit in the control.
TEST_F(G45BacklightTest, CombinationModeSplitsTheDutyIntoThePciByte)
{
    run_backlight([&](vmod::vyra_device* dev) {
        pwm_rig rig(dev, vmod::PIPE_A);
        gpu().regs().set(g4x_ctl2, 1u << 30);
        gpu().regs().set(g4x_ctl, 255u << 16);
        ASSERT_EQ(setup(rig), 0);
        EXPECT_TRUE(rig.bl().combined_lbpc);
        EXPECT_FALSE(rig.bl().pwm_on);
        ASSERT_EQ(rig.bl().pwm_level_max, 255u * 255);

        size_t from = mark();
        rig.bl().level = 1000;
        vmod::intel_backlight_turn_on(&rig.cstate, &rig.conn_state);
        write_list on = {{g4x_ctl, 255u << 16}, {g4x_ctl2, 1u << 30}, {g4x_ctl2, 1u << 30 | enable},
                         {g4x_ctl, 255u << 16 | 250}};
        EXPECT_EQ(writes({g4x_ctl2, g4x_ctl}, from), on);
        EXPECT_EQ(lbpc(), 4);
        EXPECT_EQ(rig.bl().pwm_hw_funcs->bl_read(rig.connector.get(), vmod::PIPE_A), 1000u);
    });
}

// Inverted brightness with a VBT minimum: the off level 0 becomes max +
// min, above the range. The PCI multiplier stays within its byte (255, not
// 318 cut to 62) and the duty at the full period, so the inverted panel
// goes dark instead of staying lit at a quarter of the range.
TEST_F(G45BacklightTest, CombinationModeInvertedOffKeepsTheMultiplierInItsByte)
{
    run_backlight([&](vmod::vyra_device* dev) {
        dev->params.invert_brightness = 1;
        dev->vbt.backlight.min_brightness = 64;
        pwm_rig rig(dev, vmod::PIPE_A);
        gpu().regs().set(g4x_ctl2, 1u << 30);
        gpu().regs().set(g4x_ctl, 255u << 16);
        ASSERT_EQ(setup(rig), 0);
        ASSERT_TRUE(rig.bl().combined_lbpc);
        ASSERT_EQ(rig.bl().pwm_level_max, 255u * 255);
        ASSERT_EQ(rig.bl().pwm_level_min, 16320u);  // 64 x 65025 / 255

        vmod::intel_backlight_turn_on(&rig.cstate, &rig.conn_state);
        size_t from = mark();
        vmod::intel_backlight_turn_off(&rig.conn_state);
        write_list off = {{g4x_ctl, 255u << 16 | 255}, {g4x_ctl2, 1u << 30}};
        EXPECT_EQ(writes({g4x_ctl2, g4x_ctl}, from), off);
        EXPECT_EQ(lbpc(), 255);
    });
}

// Without a period in the register the VBT frequency gives it: G45 counts
// the raw clock in steps of 128, not the CD clock.
TEST_F(G45BacklightTest, PeriodFromVbtFrequencyUsesTheRawClock)
{
    run_backlight([&](vmod::vyra_device* dev) {
        pwm_rig rig(dev, vmod::PIPE_A);
        gpu().regs().set(g4x_ctl2, 0);
        gpu().regs().set(g4x_ctl, 0);
        dev->__runtime.rawclk_freq = 100000;  // kHz
        dev->cdclk.hw.cdclk = 320000;
        dev->vbt.backlight.pwm_freq_hz = 300;
        ASSERT_EQ(setup(rig), 0);
        // 100 MHz / (300 x 128) = 2604.2
        EXPECT_EQ(rig.bl().pwm_level_max, 2604u);
        dev->vbt.backlight.pwm_freq_hz = 0;  // default 200 Hz: 3906.25
        EXPECT_EQ(vmod::intel_backlight_max_from_vbt(rig.connector.get()), 3906u);
    });
}

// Ironlake: the CPU PWM carries the duty, the PCH PWM the period.
class IlkBacklightTest : public PwmBacklightTest {
protected:
    sim::machine_config config() override { return irq_test::named("laptop-ilk"); }
};

constexpr u32 cpu_ctl2 = 0x48250, cpu_ctl = 0x48254, pch_ctl1 = 0xc8250, pch_ctl2 = 0xc8254;

// Both PWMs found on: enable switches each off first, then the CPU control
// with the transcoder (without, then with the enable), the duty, the PCH
// period and the PCH control with its polarity (without, then with the
// enable). Disable: duty 0, the CPU enable cleared, then the PCH's. The
// eDP transcoder selects with 3.
TEST_F(IlkBacklightTest, CpuAndPchPwmOrderOnEnableAndDisable)
{
    run_backlight([&](vmod::vyra_device* dev) {
        pwm_rig rig(dev, vmod::PIPE_B);
        gpu().regs().set(pch_ctl1, enable | 1u << 29);
        gpu().regs().set(pch_ctl2, 0x2000u << 16);
        gpu().regs().set(cpu_ctl2, enable);
        gpu().regs().set(cpu_ctl, 0x1000);
        ASSERT_EQ(setup(rig), 0);
        EXPECT_EQ(rig.bl().pwm_hw_funcs, &vmod::pch_pwm_table);
        EXPECT_TRUE(rig.bl().pwm_on);
        EXPECT_TRUE(rig.bl().pwm_inverted);
        EXPECT_EQ(rig.bl().pwm_level_max, 0x2000u);

        const std::initializer_list<u32> regs = {cpu_ctl2, cpu_ctl, pch_ctl1, pch_ctl2};
        size_t from = mark();
        vmod::intel_backlight_turn_on(&rig.cstate, &rig.conn_state);
        write_list on = {{cpu_ctl2, 0},
                         {pch_ctl1, 1u << 29},
                         {cpu_ctl2, 1u << 29},
                         {cpu_ctl2, 1u << 29 | enable},
                         {cpu_ctl, 0x1000},
                         {pch_ctl2, 0x2000u << 16},
                         {pch_ctl1, 1u << 29},
                         {pch_ctl1, 1u << 29 | enable}};
        EXPECT_EQ(writes(regs, from), on);
        EXPECT_TRUE(board_has("cpu backlight already enabled")) << board();
        EXPECT_TRUE(board_has("pch backlight already enabled")) << board();
        EXPECT_TRUE(gpu().ports()->backlight_pwm_on());

        from = mark();
        vmod::intel_backlight_turn_off(&rig.conn_state);
        write_list off = {{cpu_ctl, 0}, {cpu_ctl2, 1u << 29}, {pch_ctl1, 1u << 29}};
        EXPECT_EQ(writes(regs, from), off);
        EXPECT_FALSE(gpu().ports()->backlight_pwm_on());

        rig.cstate.cpu_transcoder = vmod::TRANSCODER_EDP;
        vmod::intel_backlight_turn_on(&rig.cstate, &rig.conn_state);
        EXPECT_EQ(reg(cpu_ctl2), 0xe0000000u);
    });
}

// Lynx Point: the period counts a 135 MHz clock on the LPT-H PCH (device id
// 0x8c00 with bit 7 ignored), 24 MHz on the others, in steps of 128, or of
// 16 with the alternate increment.
class HswBacklightTest : public PwmBacklightTest {
protected:
    sim::machine_config config() override { return irq_test::named("desktop-hsw"); }
};

TEST_F(HswBacklightTest, LynxPointPeriodByPchAndIncrement)
{
    struct row {
        u16 pch_id;
        bool alt;
        u32 hz;
        u32 period;
    };
    const row rows[] = {
        {0x8c00, false, 200, 5273},  // 135 MHz / 25600 = 5273.4
        {0x8c80, false, 200, 5273},  // bit 7 is ignored
        {0x8c00, true, 200, 42188},  // 135 MHz / 3200 = 42187.5
        {0x9c00, false, 200, 938},   // LPT-LP: 24 MHz / 25600 = 937.5
        {0x9c00, true, 1000, 1500},  // 24 MHz / 16000
    };
    run_backlight([&](vmod::vyra_device* dev) {
        pwm_rig rig(dev, vmod::PIPE_A);
        vmod::intel_backlight_pick_funcs(rig.connector.get());
        ASSERT_EQ(rig.bl().pwm_hw_funcs, &vmod::lpt_pwm_table);
        u16 pch_id = dev->pch_id;
        for (const row& r : rows) {
            dev->pch_id = r.pch_id;
            rig.bl().alt_increment = r.alt;
            EXPECT_EQ(rig.bl().pwm_hw_funcs->bl_freq_to_pwm(rig.connector.get(), r.hz), r.period)
                << "PCH 0x" << std::hex << r.pch_id << std::dec << (r.alt ? " alternate" : "") << " at " << r.hz;
        }
        dev->pch_id = pch_id;

        // Set-up takes the increment from the south chicken register; the
        // desktop's PCH (0x8c44) is an LPT-H.
        gpu().regs().set(pch_ctl1, 0);
        gpu().regs().set(pch_ctl2, 0);
        gpu().regs().set(0xc2004, 1u << 5);
        ASSERT_EQ(setup(rig), 0);
        EXPECT_TRUE(rig.bl().alt_increment);
        EXPECT_EQ(rig.bl().pwm_level_max, 42188u);
    });
}

// Broxton: controller 1 drives the panel through the utility pin.
class BxtBacklightTest : public PwmBacklightTest {
protected:
    sim::machine_config config() override { return irq_test::named("laptop-bxt"); }
};

constexpr u32 util_pin = 0x48400;  // enable 31, pipe 30:29, PWM mode 24, polarity 22
constexpr u32 bxt_ctl(u32 c) { return 0xc8250 + 0x100 * c; }
constexpr u32 bxt_freq(u32 c) { return 0xc8254 + 0x100 * c; }
constexpr u32 bxt_duty(u32 c) { return 0xc8258 + 0x100 * c; }

// Controller 1 on pipe B with an inverted utility pin: enable programs the
// pin (pipe, PWM mode, polarity, enable), then period, duty and the
// control without and with its enable; disable writes duty 0, clears the
// control's enable and then the pin's. Controller 0 leaves the pin alone.
TEST_F(BxtBacklightTest, ControllerOneUsesTheUtilityPin)
{
    run_backlight([&](vmod::vyra_device* dev) {
        dev->vbt.backlight.controller = 1;
        pwm_rig rig(dev, vmod::PIPE_B);
        gpu().regs().set(util_pin, 1u << 22);
        gpu().regs().set(bxt_ctl(1), 0);
        gpu().regs().set(bxt_freq(1), 5000);
        ASSERT_EQ(setup(rig), 0);
        EXPECT_EQ(rig.bl().pwm_hw_funcs, &vmod::bxt_pwm_table);
        EXPECT_EQ(rig.bl().controller_index, 1u);
        EXPECT_TRUE(rig.bl().util_pin_inverted);
        EXPECT_EQ(rig.bl().pwm_level_max, 5000u);

        const std::initializer_list<u32> regs = {util_pin, bxt_ctl(1), bxt_freq(1), bxt_duty(1),
                                                 bxt_ctl(0), bxt_freq(0), bxt_duty(0)};
        const u32 pin = 1u << 22 | 1u << 29 | 1u << 24;
        size_t from = mark();
        vmod::intel_backlight_turn_on(&rig.cstate, &rig.conn_state);
        write_list on = {{util_pin, pin | enable}, {bxt_freq(1), 5000}, {bxt_duty(1), 5000},
                         {bxt_ctl(1), 0},          {bxt_ctl(1), enable}};
        EXPECT_EQ(writes(regs, from), on);

        from = mark();
        vmod::intel_backlight_turn_off(&rig.conn_state);
        write_list off = {{bxt_duty(1), 0}, {bxt_ctl(1), 0}, {util_pin, pin}};
        EXPECT_EQ(writes(regs, from), off);

        // Controller 0: the same without the pin.
        dev->vbt.backlight.controller = 0;
        gpu().regs().set(bxt_ctl(0), 0);
        gpu().regs().set(bxt_freq(0), 4000);
        vmod::intel_backlight_mark_absent(&rig.panel);
        ASSERT_EQ(setup(rig), 0);
        vmod::intel_backlight_turn_on(&rig.cstate, &rig.conn_state);
        from = mark();
        vmod::intel_backlight_turn_off(&rig.conn_state);
        write_list off0 = {{bxt_duty(0), 0}, {bxt_ctl(0), 0}};
        EXPECT_EQ(writes(regs, from), off0);
    });
}

// CHERRYVIEW: one PWM per pipe at the display base.
class ChvBacklightTest : public PwmBacklightTest {
protected:
    sim::machine_config config() override { return irq_test::named("laptop-chv"); }

    // The pipe's display power is on while the backlight is driven; the
    // hot-plug fallback to polling, when the display well went off before,
    // finds the outputs polled.
    void run_chv(std::function<void(vmod::vyra_device*)> body)
    {
        run_backlight([&](vmod::vyra_device* dev) {
            vmod::drm_output_poll_setup(&dev->drm);
            auto ref = vmod::intel_display_power_acquire(dev, vmod::power_domain::PIPE_B);
            body(dev);
            vmod::intel_display_power_release(dev, vmod::power_domain::PIPE_B, ref);
            vmod::intel_display_power_flush_deferred(dev);
            vmod::flush_work(&dev->hotplug.poll_mode_work);
            vmod::drm_output_poll_teardown(&dev->drm);
        });
    }
};

constexpr u32 vlv_ctl2(u32 p) { return 0x180000 + 0x61250 + 0x100 * p; }  // enable 31, polarity 28
constexpr u32 vlv_ctl(u32 p) { return 0x180000 + 0x61254 + 0x100 * p; }   // period 31:16, duty 15:0

// Pipe B's PWM: enable writes period, duty, then the control with its
// polarity without and with the enable; disable writes duty 0 and clears
// the enable. Pipe A's PWM is not touched.
TEST_F(ChvBacklightTest, PerPipePwmOrderOnEnableAndDisable)
{
    run_chv([&](vmod::vyra_device* dev) {
        pwm_rig rig(dev, vmod::PIPE_B);
        gpu().regs().set(vlv_ctl2(1), 1u << 28);
        gpu().regs().set(vlv_ctl(1), 0x800u << 16);
        ASSERT_EQ(setup(rig), 0);
        EXPECT_EQ(rig.bl().pwm_hw_funcs, &vmod::vlv_pwm_table);
        EXPECT_TRUE(rig.bl().pwm_inverted);
        EXPECT_EQ(rig.bl().pwm_level_max, 0x800u);

        const std::initializer_list<u32> regs = {vlv_ctl2(0), vlv_ctl(0), vlv_ctl2(1), vlv_ctl(1)};
        size_t from = mark();
        vmod::intel_backlight_turn_on(&rig.cstate, &rig.conn_state);
        write_list on = {{vlv_ctl(1), 0x800u << 16},
                         {vlv_ctl(1), 0x800u << 16 | 0x800},
                         {vlv_ctl2(1), 1u << 28},
                         {vlv_ctl2(1), 1u << 28 | enable}};
        EXPECT_EQ(writes(regs, from), on);

        from = mark();
        vmod::intel_backlight_set_from_firmware(&rig.conn_state, 1, 2);
        vmod::intel_backlight_turn_off(&rig.conn_state);
        write_list off = {{vlv_ctl(1), 0x800u << 16 | 0x400}, {vlv_ctl(1), 0x800u << 16}, {vlv_ctl2(1), 1u << 28}};
        EXPECT_EQ(writes(regs, from), off);
    });
}

// A DSI panel with a PWM backlight asks for the external PWM, which this
// system does not have: the error names the PWM chip the VBT's DSI
// configuration selects, and the backlight stays absent.
TEST_F(ChvBacklightTest, DsiPanelExternalPwmIsAbsent)
{
    run_chv([&](vmod::vyra_device* dev) {
        vmod::vbt_mipi_config cfg{};
        vmod::vbt_mipi_config* saved = dev->vbt.dsi.config;
        dev->vbt.dsi.config = &cfg;
        for (bool soc : {false, true}) {
            cfg.bytes[vmod::MIPI_CFG_PANEL] = soc ? 0x2 : 0x1;
            pwm_rig rig(dev, vmod::PIPE_A, vmod::DRM_MODE_CONNECTOR_DSI);
            EXPECT_EQ(setup(rig), -ENODEV);
            EXPECT_EQ(rig.bl().pwm_hw_funcs, &vmod::ext_pwm_table);
            EXPECT_FALSE(rig.bl().is_present);
            EXPECT_TRUE(board_has(soc ? "Failed to get the SoC PWM chip" : "Failed to get the PMIC PWM chip"))
                << board();
            size_t from = mark();
            vmod::intel_backlight_turn_on(&rig.cstate, &rig.conn_state);
            vmod::intel_backlight_turn_off(&rig.conn_state);
            EXPECT_TRUE(writes({vlv_ctl2(0), vlv_ctl(0)}, from).empty());
        }
        dev->vbt.dsi.config = saved;
    });
}

// The external PWM's operations in percent of its period: levels above 100
// are ignored, reads round, a zero period reads 0.
TEST_F(ChvBacklightTest, ExternalPwmLevelsArePercentOfThePeriod)
{
    run_chv([&](vmod::vyra_device* dev) {
        pwm_rig rig(dev, vmod::PIPE_A, vmod::DRM_MODE_CONNECTOR_DSI);
        const vmod::panel_backlight_funcs& ext = vmod::ext_pwm_table;
        vmod::ext_pwm_state_rec& s = rig.bl().ext_pwm_state;
        s.period_ns = 333333;
        ext.bl_on(&rig.cstate, &rig.conn_state, 50);
        EXPECT_TRUE(s.enabled);
        EXPECT_EQ(s.duty_ns, 166667u);  // 166666.5 rounds up
        EXPECT_EQ(ext.bl_read(rig.connector.get(), vmod::PIPE_A), 50u);
        ext.bl_write(&rig.conn_state, 101);
        EXPECT_EQ(s.duty_ns, 166667u) << "a level above 100 is not a percentage";
        ext.bl_write(&rig.conn_state, 100);
        EXPECT_EQ(s.duty_ns, 333333u);
        s.duty_ns = 1000;  // 0.3 %
        EXPECT_EQ(ext.bl_read(rig.connector.get(), vmod::PIPE_A), 0u);
        s.duty_ns = 2000;  // 0.6 %
        EXPECT_EQ(ext.bl_read(rig.connector.get(), vmod::PIPE_A), 1u);
        ext.bl_off(&rig.conn_state, 0);
        EXPECT_FALSE(s.enabled);
        s.period_ns = 0;
        EXPECT_EQ(ext.bl_read(rig.connector.get(), vmod::PIPE_A), 0u);
    });
}

}  // namespace backlight_pwm_test
