// The LVDS output's set-up on the i945GM and Ironlake laptops: single or
// dual channel by the parameter, the panel's clock or the firmware's
// register (its VBT copy when the register is blank), and the panel power
// timings the firmware left, with defaults where it left none on the
// older displays.
#include "sink_support.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_lvds.h"

#include <drm/drm_connector.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <vantu/errno.h>

#include <cstdlib>
#include <string>

namespace {

using namespace sink_test;

constexpr u32 lvds_gmch = 0x61180;
constexpr u32 lvds_channel_b = 0x30;  // clock B powered
constexpr u32 lvds_pps_gmch = 0x61200, lvds_pps_pch = 0xc7200;

class LvdsOutput : public SinkTest {
protected:
    std::string machine_name_ = "laptop-945gm";

    sim::machine_config config() override { return irq_test::named(machine_name_.c_str()); }

    void remake(const std::string& name)
    {
        TearDown();
        machine_name_ = name;
        SetUp();
    }

    // before runs on the device ahead of the output's creation.
    void run_lvds(std::function<void(vmod::vyra_device*)> before, std::function<void(vmod::vyra_device*)> body)
    {
        run_sinks([&](vmod::vyra_device* dev) {
            ASSERT_EQ(vmod::i2c_subsystem_init(), 0);
            ASSERT_EQ(vmod::intel_gmbus_create_adapters(dev), 0);
            vmod::intel_bios_load_and_parse(dev);
            // The panel's EDID is read under the mode configuration's mutex;
            // its backlight is set up under the backlight lock.
            vmod::mutex_setup(&dev->drm.mode_config.mutex, "&dev->mode_config.mutex", nullptr);
            vmod::mutex_setup(&dev->backlight_lock, "&dev_priv->backlight_lock", nullptr);
            before(dev);
            // The CD clock's limit is above the panel's clock here.
            dev->max_dotclock_khz = 1000000;
            vmod::intel_lvds_output_init(dev);
            ASSERT_NE(vmod::intel_lvds_find_encoder(dev), nullptr) << board();
            body(dev);
            outputs_teardown(dev);
            vmod::intel_bios_release_parsed_data(dev);
            vmod::intel_gmbus_remove_adapters(dev);
        }, vmod::DRM_DBG_CAT_KMS | vmod::DRM_DBG_CAT_DRIVER);
    }
};

TEST_F(LvdsOutput, TheChannelModeFollowsTheParameterThenTheFirmware)
{
    // The panel's 71 MHz fits one channel, so below the parameter the
    // firmware's register (or its VBT copy) decides.
    struct {
        const char* name;
        int channel_mode;
        bool blank_register;
        u32 register_bits;  // or'ed into the firmware's register
        u32 bios_lvds_val;
        bool dual;
    } cases[] = {
        {"firmware single", 0, false, 0, 0, false},
        {"firmware dual", 0, false, lvds_channel_b, 0, true},
        {"parameter dual", 2, false, 0, 0, true},
        {"parameter single", 1, false, lvds_channel_b, 0, false},
        {"blank register, VBT dual", 0, true, 0, lvds_channel_b | 0x300, true},
        {"blank register, VBT single", 0, true, 0, 0x300, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remake("laptop-945gm");
        run_lvds(
            [&](vmod::vyra_device* dev) {
                dev->params.lvds_channel_mode = c.channel_mode;
                dev->vbt.bios_lvds_val = c.bios_lvds_val;
                u32 v = c.blank_register ? 0 : reg(lvds_gmch) | c.register_bits;
                gpu().regs().set(lvds_gmch, v);
            },
            [&](vmod::vyra_device* dev) {
                EXPECT_EQ(vmod::intel_lvds_dual_link_in_use(dev), c.dual);
                EXPECT_TRUE(board_has(c.dual ? "detected dual-link lvds configuration"
                                             : "detected single-link lvds configuration"))
                    << board();
            });
    }
}

// Firmware that left the sequencer blank: display version 3 gets the
// defaults, Ironlake keeps the zeros.
TEST_F(LvdsOutput, BlankPanelPowerTimingsGetDefaultsOnlyOnTheOlderDisplays)
{
    struct {
        const char* machine;
        u32 pps_base;
        const char* line;
    } cases[] = {
        {"laptop-945gm", lvds_pps_gmch, "LVDS PPS:t1+t2 400 t3 350 t4 0 t5 2000 tx 2000"},
        {"laptop-ilk", lvds_pps_pch, "LVDS PPS:t1+t2 0 t3 0 t4 0 t5 0 tx 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machine);
        remake(c.machine);
        run_lvds(
            [&](vmod::vyra_device*) {
                gpu().regs().set(c.pps_base + 8, 0);
                gpu().regs().set(c.pps_base + 12, 0);
            },
            [&](vmod::vyra_device*) { EXPECT_TRUE(board_has(c.line)) << board(); });
    }
}

// A mode larger than the panel in either direction cannot be shown on it.
TEST_F(LvdsOutput, ModesLargerThanThePanelAreRefused)
{
    run_lvds([](vmod::vyra_device*) {},
             [&](vmod::vyra_device* dev) {
                 vmod::drm_kms_connector* lvds = nullptr;
                 for (vmod::drm_kms_connector* c :
                      vmod::drm_list_entries(&dev->drm.mode_config.connector_list, &vmod::drm_kms_connector::head))
                     lvds = c;
                 ASSERT_NE(lvds, nullptr);
                 auto* helpers = static_cast<const vmod::drm_kms_connector_helper_ops*>(lvds->helper_private);
                 struct {
                     int w, h;
                     vmod::drm_mode_status status;
                 } cases[] = {{1280, 800, vmod::MODE_OK}, {1024, 768, vmod::MODE_OK},
                              {1281, 800, vmod::MODE_PANEL}, {1280, 801, vmod::MODE_PANEL}};
                 for (const auto& c : cases) {
                     vmod::drm_kms_mode mode{};
                     mode.hdisplay = static_cast<vmod::u16>(c.w);
                     mode.vdisplay = static_cast<vmod::u16>(c.h);
                     mode.clock = 71000;
                     EXPECT_EQ(helpers->mode_valid(lvds, &mode), c.status) << c.w << "x" << c.h;
                 }
             });
}

// The output's failures are the device's "[drm] *ERROR*" lines: a pipe A
// it cannot drive below display version 4, and a panel power sequencer
// that never reaches the state asked of it (the status register held).
TEST_F(LvdsOutput, ItsFailuresAreTheDevicesErrorLines)
{
    enum class step { compute, enable, disable, shutdown };
    struct {
        const char* name;
        step run;
        u32 status;  // PP_STATUS as the stuck sequencer shows it; ~0: not held
        const char* line;
    } cases[] = {
        {"pipe A", step::compute, ~0u, "[drm] *ERROR* Can't support LVDS on pipe A\n"},
        {"never on", step::enable, 0, "[drm] *ERROR* timed out waiting for panel to power on\n"},
        {"never off", step::disable, 1u << 31, "[drm] *ERROR* timed out waiting for panel to power off\n"},
        {"cycle delay", step::shutdown, 1u << 27, "[drm] *ERROR* timed out waiting for panel power cycle delay\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remake("laptop-945gm");
        run_lvds([](vmod::vyra_device*) {},
                 [&](vmod::vyra_device* dev) {
                     vmod::intel_encoder* encoder = vmod::intel_lvds_find_encoder(dev);
                     vmod::drm_kms_connector* lvds = nullptr;
                     for (vmod::drm_kms_connector* k :
                          vmod::drm_list_entries(&dev->drm.mode_config.connector_list, &vmod::drm_kms_connector::head))
                         lvds = k;
                     ASSERT_NE(lvds, nullptr);
                     if (c.status != ~0u)
                         gpu().regs().on_read(lvds_pps_gmch, [this, &c](u32) { gpu().regs().set(lvds_pps_gmch, c.status); });
                     auto* crtc = static_cast<vmod::intel_crtc*>(calloc(1, sizeof(vmod::intel_crtc)));
                     auto* cs = static_cast<vmod::crtc_state*>(calloc(1, sizeof(vmod::crtc_state)));
                     crtc->pipe = vmod::PIPE_A;
                     cs->uapi.crtc = &crtc->base;
                     cs->pipe_bpp = 24;
                     switch (c.run) {
                     case step::compute:
                         EXPECT_EQ(encoder->compute_state(encoder, cs, lvds->state), -EINVAL);
                         break;
                     case step::enable:
                         encoder->enable_output(nullptr, encoder, cs, lvds->state);
                         break;
                     case step::disable:
                         encoder->disable_output(nullptr, encoder, cs, lvds->state);
                         break;
                     case step::shutdown:
                         encoder->shutdown_output(encoder);
                         break;
                     }
                     EXPECT_TRUE(board_has(c.line)) << board();
                     free(cs);
                     free(crtc);
                 });
    }
}

}  // namespace
