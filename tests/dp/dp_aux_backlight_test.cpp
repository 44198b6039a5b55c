// The eDP backlight over DPCD against the simulated eDP panel: what the
// probe finds, the PWM exponent and pre-divider for a driver frequency,
// switching on, levels and switching off as the panel shows them, and the
// backlight device of a panel.
#include "tests/dp/dp_aux_fixture.h"

#include "devices/edp_panel.h"
#include "support/class_drain.h"

#include <vantu/backlight.h>
#include <vantu/device.h>
#include <vantu/devres.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// The simulated panel's capabilities: TCON brightness, enable over AUX,
// 16-bit brightness, frequency settable; PWM bit count 16 (8 to 16).
sim::dp_sink_config panel_config(std::map<u32, std::vector<u8>> dpcd = {})
{
    sim::dp_sink_config c;
    c.revision = 0x14;
    c.edp = true;
    // Each map entry is a start address and the bytes that follow from it: {0x701, {0x01, 0x02}}
    // replaces 0x701 and 0x702. Addresses a test leaves out keep the simulated panel's own values.
    c.dpcd = std::move(dpcd);
    return c;
}

struct probe_result {
    int ret;
    edp_aux_backlight_info info;
    u16 level;
    u8 mode;
};

class AuxBacklight : public DpAuxTest {
protected:
    void plug(sim::dp_sink_config c)
    {
        // The lambda reads `powered` at call time, so a test can cut power to a panel already
        // plugged. Assigning `panel` destroys the previous one, so `link.device`, a raw pointer,
        // must be set again straight after.
        panel = std::make_unique<sim::edp_panel>(c, [this] { return powered; });
        link.device = panel.get();
    }

    probe_result probe(u16 freq_hz = 0)
    {
        // Zeroed first, so fields that a failing probe leaves unset read as 0 rather than as stack
        // contents.
        probe_result r = {};
        u8 caps[3];
        // The capability bytes come over AUX, so this helper needs a powered panel; the unpowered
        // case below passes its bytes by hand instead.
        EXPECT_EQ(drm_dp_aux_read_dpcd(&link.aux, DP_EDP_DPCD_REV, caps, 3), 3);
        r.ret = drm_edp_aux_backlight_probe(&link.aux, &r.info, freq_hz, caps, &r.level, &r.mode);
        return r;
    }

    // Asks the panel directly instead of going through the channel, so it adds nothing to the
    // link's log and checks on `link.lines()` stay exact.
    u8 dpcd(u32 address) { return panel->dpcd_read(address, 0); }

    // Declared before `panel`, whose lambda reads it, and `panel` before `link`, which points at
    // it: destruction runs in reverse, so neither is left pointing at a dead member.
    bool powered = true;
    std::unique_ptr<sim::edp_panel> panel;
    aux_link link;
};

}  // namespace

TEST_F(AuxBacklight, TheProbeFindsTheLevelAndItsRange)
{
    // In DPCD mode the level comes from the two bytes after the mode register, high byte first:
    // 0x12, 0x34 gives 0x1234. An 8-bit panel uses only the first, so 0x34 is ignored. In PWM mode
    // those bytes don't count and the level is reported as the maximum. The maximum is 2^bits - 1
    // from register 0x724: 8 gives 0xff, 0x0a gives 0x3ff.
    struct {
        const char* what;
        std::map<u32, std::vector<u8>> dpcd;
        u16 level, level_max;
        u8 mode;
        bool lsb, aux_enable;
    } cases[] = {
        {"16-bit brightness in DPCD mode", {{DP_EDP_BACKLIGHT_MODE_SET_REGISTER, {0x02, 0x12, 0x34}}}, 0x1234, 0xffff,
         2, true, true},
        {"8-bit brightness in DPCD mode",
         {{0x701, {0x01, 0x02}}, {DP_EDP_BACKLIGHT_MODE_SET_REGISTER, {0x02, 0x80, 0x34}}, {0x724, {0x08}}}, 0x80,
         0xff, 2, false, false},
        {"PWM mode", {{DP_EDP_BACKLIGHT_MODE_SET_REGISTER, {0x00, 0x12, 0x34}}, {0x724, {0x0a}}}, 0x3ff, 0x3ff, 0,
         true, true},
    };
    run_dp([&] {
        debug_on(DRM_DBG_CAT_KMS);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            plug(panel_config(c.dpcd));
            drm_dp_aux_setup(&link.aux);
            probe_result r = probe();
            EXPECT_EQ(r.ret, 0);
            EXPECT_EQ(r.level, c.level);
            EXPECT_EQ(r.info.level_max, c.level_max);
            EXPECT_EQ(r.mode, c.mode);
            EXPECT_EQ(r.info.lsb_reg_used, c.lsb);
            EXPECT_EQ(r.info.aux_enable, c.aux_enable);
            // No driver frequency was passed, so the probe picks no bit count of its own and
            // leaves this at 0.
            EXPECT_EQ(r.info.pwmgen_bit_count, 0);
        }
        // With the capabilities supplied by hand, the first AUX access that fails is the probe's
        // own read of the bit count. Its time-out (-110) appears only in the debug line; the
        // caller gets -ENODEV.
        powered = false;
        const u8 caps[3] = {0x03, 0x05, 0x26};
        edp_aux_backlight_info info = {};
        u16 level;
        u8 mode;
        EXPECT_EQ(drm_edp_aux_backlight_probe(&link.aux, &info, 0, caps, &level, &mode), -ENODEV);
    });
    EXPECT_TRUE(board_has("AUX A/test: Found backlight level=4660/65535 pwm_freq_pre_divider=0 mode=2\n")) << board();
    EXPECT_TRUE(board_has("AUX A/test: Backlight caps: pwmgen_bit_count=0 lsb_reg_used=1 aux_enable=1\n")) << board();
    EXPECT_TRUE(board_has("AUX A/test: Failed to read pwmgen bit count cap: -110\n")) << board();
}

// The panel's PWM runs at 27 MHz / (pre-divider x 2^pn); the highest pn
// whose rounded pre-divider lands within 25 % of the driver's frequency is
// taken. A frequency no pn in the panel's range reaches changes nothing.
TEST_F(AuxBacklight, ADriverFrequencyPicksTheExponentAndPreDivider)
{
    // The target is 27 MHz / frequency. 200 Hz gives 135000: at pn 16 the divider rounds to 2, and
    // 2 x 65536 = 131072 fits. 20 kHz gives 1350: 2048 at pn 11 is too high, 1024 at pn 10 is just
    // within 25 %. 1 Hz needs 27000000, but 255 x 65536 is only 16711680. 38571 Hz gives 700: with
    // pn fixed at 9, the choices 512 and 1024 both miss 525 to 875.
    struct {
        const char* what;
        u16 freq_hz;
        std::map<u32, std::vector<u8>> dpcd;
        u8 pn_written;  // DPCD 0x724 afterwards
        u8 bit_count, pre_divider;
        u16 level_max;
        bool out_of_range;
    } cases[] = {
        {"200 Hz", 200, {}, 16, 16, 2, 0xffff, false},
        {"20 kHz", 20000, {}, 10, 10, 1, 0x3ff, false},
        {"20 kHz, frequency not settable", 20000, {{0x702, {0x06}}}, 10, 10, 0, 0x3ff, false},
        {"1 Hz, beyond the pre-divider", 1, {}, 12, 0, 0, 0xfff, true},
        {"38571 Hz, between the exponents", 38571, {{0x725, {9, 9}}}, 12, 0, 0, 0xfff, true},
    };
    run_dp([&] {
        debug_on(DRM_DBG_CAT_KMS);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::map<u32, std::vector<u8>> bytes = c.dpcd;
            // Starts from 12, a count that no case picks, so a register still at 12 with a maximum
            // of 0xfff shows that the probe wrote nothing.
            bytes[DP_EDP_PWMGEN_BIT_COUNT] = {12};
            plug(panel_config(bytes));
            drm_dp_aux_setup(&link.aux);
            probe_result r = probe(c.freq_hz);
            EXPECT_EQ(r.ret, 0);
            EXPECT_EQ(dpcd(DP_EDP_PWMGEN_BIT_COUNT), c.pn_written);
            EXPECT_EQ(r.info.pwmgen_bit_count, c.bit_count);
            EXPECT_EQ(r.info.pwm_freq_pre_divider, c.pre_divider);
            EXPECT_EQ(r.info.level_max, c.level_max);
            // The board keeps lines from earlier cases, so the frequency in the text is what ties
            // a line to its case.
            std::string line = "Driver defined backlight frequency (" + std::to_string(c.freq_hz) + ") out of range\n";
            EXPECT_EQ(board_has(line), c.out_of_range) << board();
        }
    });
    EXPECT_TRUE(board_has("AUX A/test: Using backlight frequency from driver (200Hz)\n")) << board();
}

// Switching on sets the bit count, the pre-divider with the frequency
// bit of the mode, DPCD mode, the level and the enable bit; switching off
// clears the enable bit only.
TEST_F(AuxBacklight, OnLevelAndOffShowOnThePanel)
{
    run_dp([&] {
        plug(panel_config({{DP_EDP_PWMGEN_BIT_COUNT, {12}}}));
        drm_dp_aux_setup(&link.aux);
        probe_result r = probe(200);
        ASSERT_EQ(r.ret, 0);
        ASSERT_EQ(drm_edp_aux_backlight_on(&link.aux, &r.info, 0x4000), 0);
        EXPECT_EQ(dpcd(DP_EDP_PWMGEN_BIT_COUNT), 16);
        EXPECT_EQ(dpcd(DP_EDP_BACKLIGHT_FREQ_SET), 2);
        // 0x02 is DPCD mode and 0x08 the frequency bit, set because the probe chose a pre-divider.
        EXPECT_EQ(dpcd(DP_EDP_BACKLIGHT_MODE_SET_REGISTER), 0x0a);
        EXPECT_TRUE(panel->backlight_enabled());
        EXPECT_EQ(panel->brightness(), 0x4000);

        ASSERT_EQ(drm_edp_aux_backlight_level(&link.aux, &r.info, 0x1234), 0);
        EXPECT_EQ(panel->brightness(), 0x1234);
        ASSERT_EQ(drm_edp_aux_backlight_off(&link.aux, &r.info), 0);
        EXPECT_FALSE(panel->backlight_enabled());
        EXPECT_EQ(dpcd(DP_EDP_BACKLIGHT_MODE_SET_REGISTER), 0x0a);

        // An 8-bit panel without the enable bit: the level in the first
        // register, the display-control register left alone.
        plug(panel_config({{0x701, {0x01, 0x02}}}));
        r = probe();
        ASSERT_EQ(r.ret, 0);
        ASSERT_EQ(drm_edp_aux_backlight_on(&link.aux, &r.info, 0xc8), 0);
        EXPECT_EQ(panel->brightness(), 0xc8);
        EXPECT_EQ(dpcd(DP_EDP_BACKLIGHT_MODE_SET_REGISTER), 0x02);
        EXPECT_FALSE(panel->backlight_enabled());
        // The write still carries two bytes, with the level in the first and 0 in the second.
        // Being the last transaction, it also shows that no enable write followed.
        EXPECT_EQ(link.lines().back(), "native write 0x00722 [2] c8 00 -> ACK");
    });
}

TEST_F(AuxBacklight, APanelWithoutPowerFailsEachStepWithItsMessage)
{
    run_dp([&] {
        debug_on(DRM_DBG_CAT_KMS);
        plug(panel_config());
        drm_dp_aux_setup(&link.aux);
        probe_result r = probe();
        ASSERT_EQ(r.ret, 0);
        // Power goes only after the probe, because the steps below need a filled-in `info`.
        powered = false;
        EXPECT_EQ(drm_edp_aux_backlight_on(&link.aux, &r.info, 0x100), -ETIMEDOUT);
        EXPECT_EQ(drm_edp_aux_backlight_level(&link.aux, &r.info, 0x100), -ETIMEDOUT);
        EXPECT_EQ(drm_edp_display_ctl_backlight(&link.aux, true), -ETIMEDOUT);
    });
    EXPECT_TRUE(board_has("AUX A/test: Failed to write aux backlight mode: -110\n")) << board();
    EXPECT_TRUE(board_has("[drm] *ERROR* AUX A/test: Failed to write aux backlight level: -110\n")) << board();
    EXPECT_TRUE(board_has("[drm] *ERROR* AUX A/test: Failed to read eDP display control register: -110\n"))
        << board();
}

// The panel's backlight device starts off; unblanking it switches the
// panel's backlight on at the device's brightness, later updates only set
// the level, and blanking switches it off again.
TEST_F(AuxBacklight, APanelsBacklightDeviceDrivesThePanel)
{
    run_dp([&] {
        plug(panel_config({{DP_EDP_BACKLIGHT_MODE_SET_REGISTER, {0x02, 0x12, 0x34}}}));
        drm_dp_aux_setup(&link.aux);
        zuv_device* dev = new_device();
        ASSERT_EQ(device_name_set(dev, "edp-panel"), 0);
        drm_kms_panel p = {dev, nullptr};
        ASSERT_EQ(drm_panel_aux_backlight_attach(&p, &link.aux), 0);
        zuv_backlight_dev* bd = p.backlight;
        ASSERT_NE(bd, nullptr);
        EXPECT_STREQ(device_name(&bd->dev), "dp_aux_backlight");
        EXPECT_EQ(bd->props.type, BACKLIGHT_TYPE_RAW);
        EXPECT_EQ(bd->props.brightness, 0x1234);
        EXPECT_EQ(bd->props.max_brightness, 0xffff);
        EXPECT_EQ(bd->props.power, BACKLIGHT_POWER_OFF);
        EXPECT_FALSE(panel->backlight_enabled());

        // Calls the driver's hook directly, so the lambda itself must hold `update_lock` around
        // it.
        auto update = [bd] {
            mutex_guard guard(&bd->update_lock);
            EXPECT_EQ(bd->ops->update_status(bd), 0);
        };
        bd->props.power = BACKLIGHT_POWER_ON;
        bd->props.fb_blank = BACKLIGHT_POWER_ON;
        bd->props.state &= ~BACKLIGHT_STATE_FB_BLANK;
        bd->props.brightness = 0x2000;
        update();
        EXPECT_TRUE(panel->backlight_enabled());
        EXPECT_EQ(panel->brightness(), 0x2000);
        // No 0x08 here, unlike a probe given a driver frequency: the attached device leaves the
        // panel's PWM frequency alone.
        EXPECT_EQ(dpcd(DP_EDP_BACKLIGHT_MODE_SET_REGISTER), 0x02);

        // Drops the switch-on traffic, so the comparison below proves that a second update sends
        // the level and nothing else.
        link.forget();
        bd->props.brightness = 0x3000;
        update();
        EXPECT_EQ(panel->brightness(), 0x3000);
        EXPECT_EQ(link.lines(), (std::vector<std::string>{"native write 0x00722 [2] 30 00 -> ACK"}));

        // `power` stays on; the suspended bit alone is enough to blank.
        bd->props.state |= BACKLIGHT_STATE_SUSPENDED;
        update();
        EXPECT_FALSE(panel->backlight_enabled());
        // Must come before `kfree`, since the managed resources are recorded in `dev` itself. `bd`
        // must not be used afterwards.
        devres_release_all(dev);
        kfree(dev);
    });
}

TEST_F(AuxBacklight, OnlyAPanelWithAuxBrightnessGetsADevice)
{
    run_dp([&] {
        plug(panel_config({{0x701, {0x01, 0x01}}}));  // TCON adjustment, brightness by PWM only
        drm_dp_aux_setup(&link.aux);
        zuv_device* dev = new_device();
        ASSERT_EQ(device_name_set(dev, "edp-panel"), 0);
        drm_kms_panel p = {dev, nullptr};
        // A panel without AUX brightness is not an error: the call returns 0 and `p.backlight`
        // stays null, so callers must check the pointer as well as the result.
        EXPECT_EQ(drm_panel_aux_backlight_attach(&p, &link.aux), 0);
        EXPECT_EQ(p.backlight, nullptr);
        EXPECT_EQ(drm_panel_aux_backlight_attach(&p, nullptr), -EINVAL);
        drm_kms_panel no_device = {};
        EXPECT_EQ(drm_panel_aux_backlight_attach(&no_device, &link.aux), -EINVAL);
        powered = false;
        // Unlike missing support, a failed capability read is passed on as an error.
        EXPECT_EQ(drm_panel_aux_backlight_attach(&p, &link.aux), -ETIMEDOUT);
        devres_release_all(dev);
        kfree(dev);
    });
    EXPECT_TRUE(board_has("DP AUX backlight is not supported\n")) << board();
}
