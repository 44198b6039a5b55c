// The eDP backlight over DPCD: brightness in DPCD mode, the PWM frequency
// the driver asks for, the enable bit of the display-control register, and
// a backlight device for a panel whose brightness goes over AUX.
#include <drm/drm_dp_helper.h>

#include "drm_dp_helper_internal.h"

#include <drm/drm_device.h>
#include <drm/drm_print.h>
#include <vantu/backlight.h>
#include <vantu/devres.h>
#include <vantu/errno.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// The panel's PWM frequency is its 27 MHz clock over the pre-divider and
// 2^pn; a driver frequency is met within 25 % either way.
constexpr u32 edp_pwm_clock_hz = 27000000;
// The pre-divider is sent as a single byte.
constexpr u32 pre_divider_max = 255;

// Driver data of the backlight device, allocated zeroed so that enabled starts out false. The flag
// records whether the switch-on sequence has been run, which decides what the next update has to
// send.
struct dp_aux_backlight_record {
    zuv_backlight_dev* base;
    dp_aux_channel* aux;
    edp_aux_backlight_info info;
    bool enabled;
};

constexpr zuv_backlight_ops dp_aux_backlight_ops = {0, drm_edp_aux_backlight_update, nullptr, nullptr};

bool backlight_is_blank(const zuv_backlight_dev* bd)
{
    // Any one of the conditions is enough to blank, so power, fb_blank and the state bits must all
    // be clear before the panel is lit.
    return bd->props.power != BACKLIGHT_POWER_ON || bd->props.fb_blank != BACKLIGHT_POWER_ON ||
           (bd->props.state & (BACKLIGHT_STATE_SUSPENDED | BACKLIGHT_STATE_FB_BLANK));
}

// Rounds to the nearest whole number; d must not be zero.
u32 rounded_div(u32 n, u32 d) { return (n + d / 2) / d; }

// The exponent that brings the driver's frequency within the window, with
// its pre-divider: false when none in the panel's range does.
bool pick_pwm_exponent(u32 fxp, u32 fxp_min, u32 fxp_max, u8 pn_min, u8 pn_max, u8* pn_out, u8* f_out)
{
    // Counting down from the largest exponent favours the finest brightness scale. The counter is
    // a signed int so that the loop also ends when pn_min is 0.
    for (int pn = pn_max; pn >= pn_min; pn--) {
        u64 step = 1ull << pn;
        // For 200 Hz fxp is 135000, with a window of 101250 to 168750. At pn 12 the nearest
        // divider is 33, and 33 * 4096 = 135168 lies inside, so 12 and 33 are returned.
        u64 f = (fxp + step / 2) >> pn;
        // A large step can round the divider down to 0, and a small one can push it past a byte.
        // The clamped value is still tested against the window, so a poor fit only moves on to the
        // next exponent.
        if (f < 1)
            f = 1;
        if (f > pre_divider_max)
            f = pre_divider_max;
        if (fxp_min <= (f << pn) && (f << pn) <= fxp_max) {
            *pn_out = static_cast<u8>(pn);
            *f_out = static_cast<u8>(f);
            return true;
        }
    }
    return false;
}

// Sets the PWM bit count (and, where the panel takes it, the pre-divider)
// for the driver's frequency. Any failure leaves the panel's own setting.
void apply_driver_frequency(dp_aux_channel* aux, edp_aux_backlight_info* info, u32 freq_hz, const u8* edp_caps)
{
    const char* name = dp_aux_name(aux);
    u8 pn_min, pn_max;
    int ret = drm_dp_aux_read_dpcd_byte(aux, DP_EDP_PWMGEN_BIT_COUNT_CAP_MIN, &pn_min);
    if (ret != 1) {
        drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: Failed to read pwmgen bit count cap min: %d\n", name,
                         ret);
        return;
    }
    ret = drm_dp_aux_read_dpcd_byte(aux, DP_EDP_PWMGEN_BIT_COUNT_CAP_MAX, &pn_max);
    if (ret != 1) {
        drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: Failed to read pwmgen bit count cap max: %d\n", name,
                         ret);
        return;
    }
    pn_min &= DP_EDP_PWMGEN_BIT_COUNT_MASK;
    pn_max &= DP_EDP_PWMGEN_BIT_COUNT_MASK;

    // freq_hz must not be zero; the probe calls this only for a nonzero frequency.
    u32 fxp = rounded_div(edp_pwm_clock_hz, freq_hz);
    u32 fxp_min = (fxp * 3 + 2) / 4;
    u32 fxp_max = (fxp * 5 + 2) / 4;
    u8 pn = 0, f = 0;
    // The products the panel can form run from 2^pn_min to 255 * 2^pn_max. The window has to lie
    // wholly within that span before any exponent is tried, and the shifts are done in 64 bits so
    // that large exponents do not overflow.
    if (fxp_min < (1ull << pn_min) || (static_cast<u64>(pre_divider_max) << pn_max) < fxp_max ||
        !pick_pwm_exponent(fxp, fxp_min, fxp_max, pn_min, pn_max, &pn, &f)) {
        drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: Driver defined backlight frequency (%d) out of range\n",
                         name, static_cast<int>(freq_hz));
        return;
    }
    ret = drm_dp_aux_write_dpcd_byte(aux, DP_EDP_PWMGEN_BIT_COUNT, pn);
    if (ret < 0) {
        drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: Failed to write aux pwmgen bit count: %d\n", name, ret);
        return;
    }
    // Recorded only after the write, so a failure leaves info describing the panel's own setting.
    // The brightness range follows the bit count: 12 bits give a maximum of 4095.
    info->pwmgen_bit_count = pn;
    info->level_max = static_cast<u16>((1u << pn) - 1);
    // Without this capability the pre-divider is not recorded, so switching on will not try to set
    // it, though the new bit count still applies.
    if (edp_caps[2] & DP_EDP_BACKLIGHT_FREQ_AUX_SET_CAP) {
        info->pwm_freq_pre_divider = f;
        drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: Using backlight frequency from driver (%dHz)\n", name,
                         static_cast<int>(freq_hz));
    }
}

}  // namespace

int drm_edp_display_ctl_backlight(dp_aux_channel* aux, bool on)
{
    const char* name = dp_aux_name(aux);
    u8 control;
    // The register holds other control bits as well, so it is read, changed in one bit and written
    // back.
    int ret = drm_dp_aux_read_dpcd_byte(aux, DP_EDP_DISPLAY_CONTROL_REGISTER, &control);
    if (ret != 1) {
        dp_aux_error(aux, "%s: Failed to read eDP display control register: %d\n", name, ret);
        return dp_short_transfer_error(ret);
    }
    if (on)
        control |= DP_EDP_BACKLIGHT_ENABLE;
    else
        control &= static_cast<u8>(~DP_EDP_BACKLIGHT_ENABLE);
    ret = drm_dp_aux_write_dpcd_byte(aux, DP_EDP_DISPLAY_CONTROL_REGISTER, control);
    if (ret != 1) {
        dp_aux_error(aux, "%s: Failed to write eDP display control register: %d\n", name, ret);
        return dp_short_transfer_error(ret);
    }
    return 0;
}

// The brightness is always written as both registers, most significant
// byte first; an 8-bit panel reads only the first.
int drm_edp_aux_backlight_level(dp_aux_channel* aux, const edp_aux_backlight_info* info, u16 level)
{
    u8 bytes[2];
    // With both registers in use level 0x0123 goes out as 01 23. With one, level 0x7f goes out as
    // 7f 00, and only the low eight bits of level are sent.
    if (info->lsb_reg_used) {
        bytes[0] = static_cast<u8>(level >> 8);
        bytes[1] = static_cast<u8>(level);
    } else {
        bytes[0] = static_cast<u8>(level);
        bytes[1] = 0;
    }
    int ret = drm_dp_aux_write_dpcd(aux, DP_EDP_BACKLIGHT_BRIGHTNESS_MSB, bytes, sizeof(bytes));
    if (ret != static_cast<int>(sizeof(bytes))) {
        dp_aux_error(aux, "%s: Failed to write aux backlight level: %d\n", dp_aux_name(aux), ret);
        return dp_short_transfer_error(ret);
    }
    return 0;
}

int drm_edp_aux_backlight_on(dp_aux_channel* aux, const edp_aux_backlight_info* info, u16 level)
{
    const char* name = dp_aux_name(aux);
    // Zero means that no driver frequency was applied, and the panel's bit count is left alone. A
    // failure here or with the pre-divider is only logged, since the backlight can work without
    // them.
    if (info->pwmgen_bit_count) {
        int ret = drm_dp_aux_write_dpcd_byte(aux, DP_EDP_PWMGEN_BIT_COUNT, info->pwmgen_bit_count);
        if (ret < 0)
            drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: Failed to write aux pwmgen bit count: %d\n", name,
                             ret);
    }
    u8 mode = DP_EDP_BACKLIGHT_CONTROL_MODE_DPCD;
    if (info->pwm_freq_pre_divider) {
        int ret = drm_dp_aux_write_dpcd_byte(aux, DP_EDP_BACKLIGHT_FREQ_SET, info->pwm_freq_pre_divider);
        // The mode asks for the driver's frequency only if the pre-divider really reached the
        // panel.
        if (ret == 1)
            mode |= DP_EDP_BACKLIGHT_FREQ_AUX_SET_ENABLE;
        else
            drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: Failed to write aux backlight frequency: %d\n",
                             name, ret);
    }
    // DPCD mode is selected before the level is written and the enable bit comes last, so the
    // backlight is lit with its mode and brightness already in place. An error in the mode or
    // level stops the sequence before the enable.
    int ret = drm_dp_aux_write_dpcd_byte(aux, DP_EDP_BACKLIGHT_MODE_SET_REGISTER, mode);
    if (ret != 1) {
        drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: Failed to write aux backlight mode: %d\n", name, ret);
        return dp_short_transfer_error(ret);
    }
    ret = drm_edp_aux_backlight_level(aux, info, level);
    if (ret)
        return ret;
    // A panel that is not enabled over AUX gets mode and level only; its enable bit is left
    // untouched.
    return info->aux_enable ? drm_edp_display_ctl_backlight(aux, true) : 0;
}

int drm_edp_aux_backlight_off(dp_aux_channel* aux, const edp_aux_backlight_info* info)
{
    // Only the enable bit is cleared. Mode and level stay as they are, and for a panel without AUX
    // enable there is nothing to send.
    return info->aux_enable ? drm_edp_display_ctl_backlight(aux, false) : 0;
}

// Fills in info and reports the present level and mode, which are valid only when 0 is returned.
// The caller must pass a zeroed info, because the bit count and pre-divider are written only when
// a driver frequency is accepted.
int drm_edp_aux_backlight_probe(dp_aux_channel* aux, edp_aux_backlight_info* info, u16 driver_pwm_freq_hz,
                                const u8* edp_caps, u16* level, u8* mode)
{
    const char* name = dp_aux_name(aux);
    info->aux_enable = (edp_caps[1] & DP_EDP_BACKLIGHT_AUX_ENABLE_CAP) != 0;
    info->lsb_reg_used = (edp_caps[2] & DP_EDP_BACKLIGHT_BRIGHTNESS_BYTE_COUNT) != 0;

    u8 pn;
    int ret = drm_dp_aux_read_dpcd_byte(aux, DP_EDP_PWMGEN_BIT_COUNT, &pn);
    if (ret != 1) {
        drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: Failed to read pwmgen bit count cap: %d\n", name, ret);
        return -ENODEV;
    }
    pn &= DP_EDP_PWMGEN_BIT_COUNT_MASK;
    // The range of the panel's own setting, 255 for 8 bits. It is worked out before the driver's
    // frequency is tried, which replaces it on success.
    info->level_max = static_cast<u16>((1u << pn) - 1);

    if (driver_pwm_freq_hz)
        apply_driver_frequency(aux, info, driver_pwm_freq_hz, edp_caps);

    u8 mode_reg;
    ret = drm_dp_aux_read_dpcd_byte(aux, DP_EDP_BACKLIGHT_MODE_SET_REGISTER, &mode_reg);
    if (ret != 1) {
        drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: Failed to read backlight mode: %d\n", name, ret);
        return dp_short_transfer_error(ret);
    }
    *mode = mode_reg & DP_EDP_BACKLIGHT_CONTROL_MODE_MASK;

    // The brightness registers tell the current level only while they control the backlight. In
    // other modes full brightness is reported.
    if (*mode == DP_EDP_BACKLIGHT_CONTROL_MODE_DPCD) {
        u8 bytes[2];
        // The number of bytes read matches the registers in use: 0f ff gives 4095 with two, a
        // single byte is the level itself.
        int size = info->lsb_reg_used ? 2 : 1;
        ret = drm_dp_aux_read_dpcd(aux, DP_EDP_BACKLIGHT_BRIGHTNESS_MSB, bytes, static_cast<usize>(size));
        if (ret != size) {
            drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: Failed to read backlight level: %d\n", name, ret);
            return dp_short_transfer_error(ret);
        }
        *level = info->lsb_reg_used ? static_cast<u16>(bytes[0] << 8 | bytes[1]) : bytes[0];
    } else {
        *level = info->level_max;
    }

    drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS,
                     "%s: Found backlight level=%d/%d pwm_freq_pre_divider=%d mode=%x\n", name, *level,
                     info->level_max, info->pwm_freq_pre_divider, *mode);
    drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS,
                     "%s: Backlight caps: pwmgen_bit_count=%d lsb_reg_used=%d aux_enable=%d\n", name,
                     info->pwmgen_bit_count, info->lsb_reg_used, info->aux_enable);
    return 0;
}

// ---------------------------------------------------------------------------
// The backlight device of a panel.

int drm_edp_aux_backlight_update(zuv_backlight_dev* bd)
{
    auto* bl = static_cast<dp_aux_backlight_record*>(backlight_get_data(bd));
    if (!backlight_is_blank(bd)) {
        u16 level = static_cast<u16>(bd->props.brightness);
        // A lit panel needs just the new level. One that was off goes through the full sequence,
        // as mode and frequency may have to be set again.
        if (bl->enabled) {
            (void)drm_edp_aux_backlight_level(bl->aux, &bl->info, level);
        } else {
            (void)drm_edp_aux_backlight_on(bl->aux, &bl->info, level);
            bl->enabled = true;
        }
    } else if (bl->enabled) {
        if (bl->info.aux_enable)
            (void)drm_edp_display_ctl_backlight(bl->aux, false);
        bl->enabled = false;
    }
    return 0;
}

int drm_panel_aux_backlight_attach(drm_kms_panel* panel, dp_aux_channel* aux)
{
    if (!panel || !panel->dev || !aux)
        return -EINVAL;
    u8 caps[EDP_DISPLAY_CTL_CAP_SIZE];
    int ret = drm_dp_aux_read_dpcd(aux, DP_EDP_DPCD_REV, caps, sizeof(caps));
    if (ret < 0)
        return ret;
    // Both capabilities are needed. A panel without them is not an error: the result is 0 and
    // panel->backlight is left as it was.
    if (!(caps[1] & DP_EDP_TCON_BACKLIGHT_ADJUSTMENT_CAP) || !(caps[2] & DP_EDP_BACKLIGHT_BRIGHTNESS_AUX_SET_CAP)) {
        dev_print_info(panel->dev, "DP AUX backlight is not supported\n");
        return 0;
    }

    // The memory belongs to panel->dev and is released with it, so the error paths below free
    // nothing. Zeroed memory is also what the probe expects of info.
    auto* bl = static_cast<dp_aux_backlight_record*>(
        devm_memory_zalloc(panel->dev, sizeof(dp_aux_backlight_record), ALLOC_KERNEL));
    if (!bl)
        return -ENOMEM;
    bl->aux = aux;
    u16 level;
    u8 mode;
    // A frequency of 0 keeps the PWM setting the panel came with.
    ret = drm_edp_aux_backlight_probe(aux, &bl->info, 0, caps, &level, &mode);
    if (ret)
        return ret;

    backlight_properties props = {};
    props.type = BACKLIGHT_TYPE_RAW;
    props.brightness = level;
    props.max_brightness = bl->info.level_max;
    zuv_backlight_dev* bd = devm_backlight_device_create(panel->dev, "dp_aux_backlight", panel->dev, bl,
                                                         &dp_aux_backlight_ops, &props);
    if (IS_ERR(bd))
        return PTR_ERR(bd);
    bl->base = bd;

    // The device starts blanked. As enabled is still false, the update below sends nothing over
    // AUX, and the panel stays as it was found until someone unblanks it.
    bd->props.power = BACKLIGHT_POWER_OFF;
    bd->props.fb_blank = BACKLIGHT_POWER_OFF;
    bd->props.state |= BACKLIGHT_STATE_FB_BLANK;
    {
        // The update callback reads the properties and changes enabled, so it runs under the
        // device's update lock.
        mutex_guard guard(&bd->update_lock);
        bd->ops->update_status(bd);
    }
    // Set last, so the panel refers to a backlight only when all the steps have succeeded.
    panel->backlight = bd;
    return 0;
}

}  // namespace vmod
