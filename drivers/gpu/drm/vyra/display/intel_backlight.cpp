// The panel backlight: function choice, set-up, level scaling, enable and
// disable, firmware requests and the host's backlight device.
#include "drivers/gpu/drm/vyra/display/intel_backlight.h"

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dsi_dcs_backlight.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_drv.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <vantu/backlight.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/kasprintf.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Drives a connector's backlight through two function tables: funcs takes levels in [min, max],
// and for PWM panels it passes them through the polarity rule to pwm_hw_funcs, which takes duty
// values. The tables are chosen first, then connector setup fills in the ranges and sets
// is_present, and only after that do enable, disable, firmware requests and device registration
// act. The level is kept in panel_backlight across a turn-off, so the next turn-on can restore it.
// backlight_lock covers setup and later level or enable changes; the host device callbacks take
// connection_mutex before it.
vyra_device* bl_connector_device(const driver_connector* connector) { return to_vyra_device(connector->base.dev); }

driver_connector* bl_state_connector(const drm_kms_connector_state* conn_state)
{
    return to_driver_connector(conn_state->connector);
}

#define bl_debug(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_KMS, __VA_ARGS__)

// Warns once when a conversion meets a backlight without a range.
void warn_no_range(vyra_device* dev, const panel_backlight* bl)
{
    // One flag serves all devices and both conversion directions, so the first hit silences later
    // ones.
    static bool warned;
    if (!warned && (bl->max == 0 || bl->pwm_level_max == 0)) {
        warned = true;
        vyra_warn_on(dev, true,
                     "drm_WARN_ON_ONCE(panel->backlight.max == 0 || panel->backlight.pwm_level_max == 0)");
    }
}

// The pipe of the connector's CRTC, or INVALID_PIPE.
pipe bl_connector_pipe(const driver_connector* connector)
{
    const drm_kms_connector_state* state = connector->base.state;
    // A connector without a CRTC has no pipe. The VALLEYVIEW/CHERRYVIEW read answers INVALID_PIPE
    // with a warning and 0; the other PWM families ignore the pipe.
    if (!state || !state->crtc)
        return INVALID_PIPE;
    return to_intel_crtc(state->crtc)->pipe;
}

// Turns the backlight on at its level; the caller holds the backlight lock.
void intel_backlight_enable_at_level(const crtc_state* cstate, const drm_kms_connector_state* conn_state)
{
    driver_connector* connector = bl_state_connector(conn_state);
    vyra_device* dev = bl_connector_device(connector);
    panel_backlight* bl = &connector->panel->backlight;

    vyra_warn_on(dev, bl->max == 0, "WARN_ON(panel->backlight.max == 0)");
    // A stored level at or below the minimum is replaced by full brightness, so an enable does not
    // come up at the bottom of the range. With min 10 and max 100, a level of 10 becomes 100 while
    // 11 is kept. The device's brightness is updated too, so the host sees the level really used.
    if (bl->level <= bl->min) {
        bl->level = bl->max;
        if (bl->device)
            bl->device->props.brightness = static_cast<s32>(intel_backlight_scale_range(
                bl->level, bl->min, bl->max, 0, static_cast<u32>(bl->device->props.max_brightness)));
    }
    // The hardware is switched on before is_enabled is set; from then on brightness requests are
    // written straight to it instead of only being stored.
    bl->funcs->bl_on(cstate, conn_state, bl->level);
    bl->is_enabled = true;
    if (bl->device)
        bl->device->props.power = BACKLIGHT_POWER_ON;
}

bool invert_quirk(const vyra_device* dev) { return (dev->quirks & QUIRK_INVERT_BRIGHTNESS) != 0; }

// PWM panels: the backlight level is the duty value, through the polarity
// rule.
int pwm_bl_setup(driver_connector* connector, pipe pipe)
{
    // Hardware setup must come first: it fills pwm_level_min, pwm_level_max and pwm_on, and the
    // polarity rule below needs both limits to mirror the duty it reads. Levels and duties then
    // share one range, so no scaling takes place in this table.
    panel_backlight* bl = &connector->panel->backlight;
    int ret = bl->pwm_hw_funcs->bl_setup(connector, pipe);
    if (ret)
        return ret;
    bl->min = bl->pwm_level_min;
    bl->max = bl->pwm_level_max;
    bl->level = intel_backlight_apply_polarity(connector, bl->pwm_hw_funcs->bl_read(connector, pipe));
    bl->is_enabled = bl->pwm_on;
    return 0;
}

u32 pwm_bl_read(driver_connector* connector, pipe pipe)
{
    // The hardware's duty is mirrored back when inversion is on, so callers see the same level
    // that pwm_bl_write was given.
    panel_backlight* bl = &connector->panel->backlight;
    return intel_backlight_apply_polarity(connector, bl->pwm_hw_funcs->bl_read(connector, pipe));
}

void pwm_bl_write(const drm_kms_connector_state* conn_state, u32 level)
{
    driver_connector* connector = bl_state_connector(conn_state);
    connector->panel->backlight.pwm_hw_funcs->bl_write(conn_state, intel_backlight_apply_polarity(connector, level));
}

void pwm_bl_off(const drm_kms_connector_state* conn_state, u32 level)
{
    // A level of 0 under inversion becomes pwm_level_max + pwm_level_min, which is above the
    // normal range, so the families' write functions must cope with it.
    driver_connector* connector = bl_state_connector(conn_state);
    connector->panel->backlight.pwm_hw_funcs->bl_off(conn_state, intel_backlight_apply_polarity(connector, level));
}

void pwm_bl_on(const crtc_state* cstate, const drm_kms_connector_state* conn_state, u32 level)
{
    driver_connector* connector = bl_state_connector(conn_state);
    connector->panel->backlight.pwm_hw_funcs->bl_on(cstate, conn_state,
                                                    intel_backlight_apply_polarity(connector, level));
}

// Declared ahead because the operations table below refers to both callbacks before they are
// defined.
int intel_backlight_dev_update(zuv_backlight_dev* bd);
int intel_backlight_dev_get(zuv_backlight_dev* bd);

constexpr zuv_backlight_ops intel_backlight_dev_ops = {
    .options = 0,
    .update_status = intel_backlight_dev_update,
    .get_brightness = intel_backlight_dev_get,
    .check_fb = nullptr,
};

// The host changed the brightness or power of the device.
int intel_backlight_dev_update(zuv_backlight_dev* bd)
{
    // The device's data pointer is the connector that intel_backlight_device_register passed at
    // creation.
    auto* connector = static_cast<driver_connector*>(backlight_get_data(bd));
    vyra_device* dev = bl_connector_device(connector);
    panel_backlight* bl = &connector->panel->backlight;
    // connection_mutex keeps connector->base.state steady while it is used below, and is taken
    // before backlight_lock here and in the read callback; keep that order.
    drm_kms_lock* lock = &dev->drm.mode_config.connection_mutex;

    (void)drm_modeset_take_lock(lock, nullptr);
    bl_debug(dev, "updating intel_backlight, brightness=%d/%d\n", bd->props.brightness, bd->props.max_brightness);
    if (bl->is_present) {
        mutex_guard guard(&dev->backlight_lock);
        vyra_warn_on(dev, bl->max == 0, "drm_WARN_ON(panel->backlight.max == 0)");
        // Negative values from the host count as 0, since the scaling works on unsigned numbers.
        u32 brightness = bd->props.brightness < 0 ? 0u : static_cast<u32>(bd->props.brightness);
        u32 dev_max = bd->props.max_brightness < 0 ? 0u : static_cast<u32>(bd->props.max_brightness);
        // The user's 0 maps to bl->min and not to 0. With min 10, max 100 and a device range of 0
        // to 100, brightness 50 gives level 55. The level is stored even while the backlight is
        // off, for the next enable.
        bl->level = intel_backlight_scale_range(brightness, 0, dev_max, bl->min, bl->max);
        if (bl->is_enabled)
            intel_backlight_write_level(connector->base.state, bl->level);
    }
    // The power hook gets true only when the device is powered on and its brightness is not 0, so
    // brightness 0 can cut the panel's backlight power although the level itself stays at bl->min.
    // A backlight that is off keeps its device marked off, whatever the host asked for.
    if (bl->is_enabled) {
        if (bl->power_hook)
            bl->power_hook(connector, bd->props.power == BACKLIGHT_POWER_ON && bd->props.brightness != 0);
    } else {
        bd->props.power = BACKLIGHT_POWER_OFF;
    }
    drm_modeset_release_lock(lock);
    return 0;
}

int intel_backlight_dev_get(zuv_backlight_dev* bd)
{
    auto* connector = static_cast<driver_connector*>(backlight_get_data(bd));
    vyra_device* dev = bl_connector_device(connector);
    panel_backlight* bl = &connector->panel->backlight;
    drm_kms_lock* lock = &dev->drm.mode_config.connection_mutex;
    u32 value = 0;

    // Reading the duty touches device registers, so the device is held awake for the whole read,
    // with the locks taken inside.
    with_intel_rpm(&dev->runtime_pm)
    {
        (void)drm_modeset_take_lock(lock, nullptr);
        {
            mutex_guard guard(&dev->backlight_lock);
            // An inactive backlight is not read and counts as 0. The scaling below raises that to
            // bl->min, which maps to brightness 0.
            u32 duty = bl->is_enabled ? bl->funcs->bl_read(connector, bl_connector_pipe(connector)) : 0;
            bl_debug(dev, "get backlight PWM = %d\n", duty);
            value = intel_backlight_scale_range(duty, bl->min, bl->max, 0,
                                                static_cast<u32>(bd->props.max_brightness));
        }
        drm_modeset_release_lock(lock);
    }
    return static_cast<int>(value);
}

}  // namespace

// Used when the PWM itself sets the brightness. It has no frequency conversion of its own, because
// the VBT helpers ask pwm_hw_funcs for that.
const panel_backlight_funcs pwm_level_table = {
    .bl_setup = pwm_bl_setup,
    .bl_read = pwm_bl_read,
    .bl_write = pwm_bl_write,
    .bl_off = pwm_bl_off,
    .bl_on = pwm_bl_on,
    .bl_freq_to_pwm = nullptr,
};

void intel_backlight_pick_funcs(driver_connector* connector)
{
    vyra_device* dev = bl_connector_device(connector);
    panel_backlight* bl = &connector->panel->backlight;
    bool dsi = connector->base.connector_type == DRM_MODE_CONNECTOR_DSI;

    // A DSI panel that takes its brightness by DCS commands returns here with no PWM table chosen.
    if (dsi && intel_dsi_dcs_backlight_install(connector) == 0)
        return;

    // The two platforms are tested before the PCH type, and the ordered comparison gives every PCH
    // type numbered from PCH_CANNONLAKE up the cnp table. A new PCH type placed above it in the
    // enum lands there without a change here.
    if (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE))
        bl->pwm_hw_funcs = &bxt_pwm_table;
    else if (dev->pch_type >= PCH_CANNONLAKE)
        bl->pwm_hw_funcs = &cnp_pwm_table;
    else if (dev->pch_type == PCH_LYNXPOINT)
        bl->pwm_hw_funcs = &lpt_pwm_table;
    else if (dev->pch_type == PCH_SUNRISEPOINT)
        bl->pwm_hw_funcs = &spt_pwm_table;
    else if (dev->pch_type == PCH_IBEXPEAK || dev->pch_type == PCH_COUGARPOINT)
        bl->pwm_hw_funcs = &pch_pwm_table;
    else if (IS_VLV_OR_CHV(dev))
        bl->pwm_hw_funcs = dsi ? &ext_pwm_table : &vlv_pwm_table;
    else if (DISPLAY_VER(dev) == 4)
        bl->pwm_hw_funcs = &i965_pwm_table;
    else
        bl->pwm_hw_funcs = &i9xx_pwm_table;

    // The PWM table is already set when the DPCD probe runs, so it is there for either outcome. If
    // the probe fails, the PWM level table takes over.
    if (connector->base.connector_type == DRM_MODE_CONNECTOR_eDP && intel_dp_aux_backlight_detect(connector) == 0)
        return;
    bl->funcs = &pwm_level_table;
}

int intel_backlight_connector_setup(driver_connector* connector, pipe pipe)
{
    vyra_device* dev = bl_connector_device(connector);
    panel_backlight* bl = &connector->panel->backlight;

    // Without a backlight in the VBT, and without the quirk, the result is 0 but is_present is not
    // set, so the enable, disable and register calls do nothing for this connector.
    if (!dev->vbt.backlight.present) {
        if (dev->quirks & QUIRK_BACKLIGHT_PRESENT) {
            bl_debug(dev, "no backlight present per VBT, but present per quirk\n");
        } else {
            bl_debug(dev, "no backlight present per VBT\n");
            return 0;
        }
    }
    if (vyra_warn_on(dev, !bl->funcs, "drm_WARN_ON(!panel->backlight.funcs)"))
        return -ENODEV;

    int ret;
    {
        mutex_guard guard(&dev->backlight_lock);
        ret = bl->funcs->bl_setup(connector, pipe);
    }
    if (ret) {
        bl_debug(dev, "failed to setup backlight for connector %s\n", connector->base.name);
        return ret;
    }
    // Set only after a successful setup, as the other entry points take it to mean that the range
    // and functions are usable.
    bl->is_present = true;
    bl_debug(dev, "Connector %s backlight initialized, %s, brightness %u/%u\n", connector->base.name,
             bl->is_enabled ? "enabled" : "disabled", bl->level, bl->max);
    return 0;
}

void intel_backlight_mark_absent(connector_panel* panel) { panel->backlight.is_present = false; }

// Maps linearly with rounding to nearest and clamps the input to the source range first. For
// example 50 from [0, 100] to [10, 210] gives (50 * 200 + 50) / 100 = 100, plus 10, so 110.
u32 intel_backlight_scale_range(u32 value, u32 source_min, u32 source_max, u32 target_min, u32 target_max)
{
    // An empty source range would divide by zero below, so it warns and gives target_min. An empty
    // target range is allowed and also yields target_min.
    if (WARN(source_min >= source_max, "WARN_ON(source_min >= source_max)\n"))
        return target_min;
    if (WARN(target_min > target_max, "WARN_ON(target_min > target_max)\n"))
        return target_min;
    if (value < source_min)
        value = source_min;
    if (value > source_max)
        value = source_max;
    u64 span = source_max - source_min;
    // The product of two 32-bit differences can pass 32 bits, hence the 64-bit arithmetic.
    u64 scaled = (static_cast<u64>(value - source_min) * (target_max - target_min) + span / 2) / span;
    return target_min + static_cast<u32>(scaled);
}

// Mirrors a value within the PWM range, and applying it twice gives the value back. With limits 10
// and 200, 50 becomes 160 and 160 becomes 50. A negative invert_brightness parameter forbids
// inversion even with the quirk, a positive one forces it, and 0 leaves it to the quirk.
u32 intel_backlight_apply_polarity(driver_connector* connector, u32 value)
{
    vyra_device* dev = bl_connector_device(connector);
    panel_backlight* bl = &connector->panel->backlight;

    vyra_warn_on(dev, bl->pwm_level_max == 0, "drm_WARN_ON(panel->backlight.pwm_level_max == 0)");
    if (dev->params.invert_brightness < 0)
        return value;
    if (dev->params.invert_brightness > 0 || invert_quirk(dev))
        return bl->pwm_level_max - value + bl->pwm_level_min;
    return value;
}

// Scales first and mirrors second, because the polarity rule works in duty units.
// intel_backlight_pwm_as_level undoes the steps in the reverse order.
u32 intel_backlight_level_as_pwm(driver_connector* connector, u32 level)
{
    vyra_device* dev = bl_connector_device(connector);
    panel_backlight* bl = &connector->panel->backlight;

    warn_no_range(dev, bl);
    level = intel_backlight_scale_range(level, bl->min, bl->max, bl->pwm_level_min, bl->pwm_level_max);
    return intel_backlight_apply_polarity(connector, level);
}

u32 intel_backlight_pwm_as_level(driver_connector* connector, u32 duty)
{
    vyra_device* dev = bl_connector_device(connector);
    panel_backlight* bl = &connector->panel->backlight;

    warn_no_range(dev, bl);
    // The same choice and mirror as in intel_backlight_apply_polarity, written out: max - (duty -
    // min) equals max - duty + min.
    if (dev->params.invert_brightness > 0 || (dev->params.invert_brightness == 0 && invert_quirk(dev)))
        duty = bl->pwm_level_max - (duty - bl->pwm_level_min);
    return intel_backlight_scale_range(duty, bl->pwm_level_min, bl->pwm_level_max, bl->min, bl->max);
}

// Takes a backlight level and goes through funcs, so PWM panels get the polarity rule. Callers
// here hold the backlight lock.
void intel_backlight_write_level(const drm_kms_connector_state* conn_state, u32 level)
{
    driver_connector* connector = bl_state_connector(conn_state);
    bl_debug(bl_connector_device(connector), "set backlight level = %d\n", level);
    connector->panel->backlight.funcs->bl_write(conn_state, level);
}

// Takes a finished duty value and goes straight to the hardware table, with no polarity step. The
// PWM families use it in their on and off sequences, whose level was already mirrored.
void intel_backlight_write_pwm(const drm_kms_connector_state* conn_state, u32 duty)
{
    driver_connector* connector = bl_state_connector(conn_state);
    bl_debug(bl_connector_device(connector), "set backlight PWM = %d\n", duty);
    connector->panel->backlight.pwm_hw_funcs->bl_write(conn_state, duty);
}

void intel_backlight_turn_on(const crtc_state* cstate, const drm_kms_connector_state* conn_state)
{
    driver_connector* connector = bl_state_connector(conn_state);
    if (!connector->panel || !connector->panel->backlight.is_present)
        return;
    vyra_device* dev = bl_connector_device(connector);
    pipe p = to_intel_crtc(cstate->uapi.crtc)->pipe;
    bl_debug(dev, "pipe %c\n", pipe_name(p));
    mutex_guard guard(&dev->backlight_lock);
    intel_backlight_enable_at_level(cstate, conn_state);
}

void intel_backlight_fastset_update(display_atomic_state*, intel_encoder*, const crtc_state* cstate,
                                    const drm_kms_connector_state* conn_state)
{
    driver_connector* connector = bl_state_connector(conn_state);
    if (!connector->panel || !connector->panel->backlight.is_present)
        return;
    vyra_device* dev = bl_connector_device(connector);
    mutex_guard guard(&dev->backlight_lock);
    // The enabled state is tested under the lock, so a backlight that is already on is left alone
    // and does not go through the enable sequence again.
    if (!connector->panel->backlight.is_enabled)
        intel_backlight_enable_at_level(cstate, conn_state);
}

void intel_backlight_turn_off(const drm_kms_connector_state* old_conn_state)
{
    driver_connector* connector = bl_state_connector(old_conn_state);
    if (!connector->panel || !connector->panel->backlight.is_present)
        return;
    vyra_device* dev = bl_connector_device(connector);
    panel_backlight* bl = &connector->panel->backlight;

    // A switch between graphics devices is in progress.
    if (dev->drm.switch_power_state == 2) {
        // Returning here leaves is_enabled and the device's power state as they were, along with
        // the lit panel.
        bl_debug(dev, "Skipping backlight disable on vga switch\n");
        return;
    }
    mutex_guard guard(&dev->backlight_lock);
    if (bl->device)
        bl->device->props.power = BACKLIGHT_POWER_OFF;
    // bl->level is not touched, so the next turn-on comes back at the old level. The 0 passed down
    // is an off value and not a new level.
    bl->is_enabled = false;
    bl->funcs->bl_off(old_conn_state, 0);
}

void intel_backlight_set_from_firmware(drm_kms_connector_state* conn_state, u32 user_level, u32 user_max)
{
    if (!conn_state)
        return;
    driver_connector* connector = bl_state_connector(conn_state);
    if (!connector->panel || !connector->panel->backlight.is_present || !conn_state->crtc)
        return;
    vyra_device* dev = bl_connector_device(connector);
    panel_backlight* bl = &connector->panel->backlight;

    mutex_guard guard(&dev->backlight_lock);
    vyra_warn_on(dev, bl->max == 0, "drm_WARN_ON(panel->backlight.max == 0)");
    // Unlike the host device's path, this scales onto [0, max] and then raises low results to the
    // minimum. With min 10 and max 100, a request of 5 out of 100 gives 5 and ends at 10, where
    // the device path would give 15.
    u32 level = intel_backlight_scale_range(user_level, 0, user_max, 0, bl->max);
    if (level < bl->min)
        level = bl->min;
    if (level > bl->max)
        level = bl->max;
    bl->level = level;
    if (bl->device)
        bl->device->props.brightness = static_cast<s32>(
            intel_backlight_scale_range(level, bl->min, bl->max, 0, static_cast<u32>(bl->device->props.max_brightness)));
    // While the backlight is off the level is only stored, and the next enable applies it.
    if (bl->is_enabled)
        intel_backlight_write_level(conn_state, level);
}

int intel_backlight_device_register(driver_connector* connector)
{
    if (!connector->panel)
        return 0;
    vyra_device* dev = bl_connector_device(connector);
    panel_backlight* bl = &connector->panel->backlight;

    if (vyra_warn_on(dev, bl->device != nullptr, "WARN_ON(panel->backlight.device)"))
        return -ENODEV;
    // No backlight is not an error: registration succeeds without creating a device.
    if (!bl->is_present)
        return 0;
    vyra_warn_on(dev, bl->max == 0, "WARN_ON(panel->backlight.max == 0)");

    backlight_properties props = {};
    props.type = BACKLIGHT_TYPE_RAW;
    // The device's range has as many steps as the backlight's top level, but starts at 0 where the
    // level starts at bl->min. With min 10 and max 100, level 55 is shown as 50.
    props.max_brightness = static_cast<s32>(bl->max);
    props.brightness = static_cast<s32>(intel_backlight_scale_range(bl->level, bl->min, bl->max, 0, bl->max));
    props.power = bl->is_enabled ? BACKLIGHT_POWER_ON : BACKLIGHT_POWER_OFF;

    // The host's look-up by name never finds another "intel_backlight",
    // so the first name is always used.
    char* name = kmalloc_strdup("intel_backlight", ALLOC_KERNEL);
    if (!name)
        return -ENOMEM;
    zuv_backlight_dev* bd =
        backlight_device_create(name, connector->base.kdev, connector, &intel_backlight_dev_ops, &props);
    if (IS_ERR(bd)) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* [CONNECTOR:%d:%s] backlight device %s register failed: %ld\n",
                      connector->base.base.id, connector->base.name, name, PTR_ERR(bd));
        kfree(name);
        return static_cast<int>(PTR_ERR(bd));
    }
    // Stored only on success, so a failed registration leaves the pointer null and unregistering
    // then does nothing.
    bl->device = bd;
    bl_debug(dev, "[CONNECTOR:%d:%s] backlight device %s registered\n", connector->base.base.id,
             connector->base.name, name);
    kfree(name);
    return 0;
}

void intel_backlight_device_unregister(driver_connector* connector)
{
    if (!connector->panel)
        return;
    panel_backlight* bl = &connector->panel->backlight;
    if (bl->device) {
        backlight_device_drop(bl->device);
        // Clearing the pointer makes a second call harmless and stops the enable and disable paths
        // from writing to the dropped device's properties.
        bl->device = nullptr;
    }
}

}  // namespace vmod

#undef bl_debug
