// The backlight of eDP panels over DPCD: the VESA eDP backlight registers
// and the vendor HDR backlight interface (brightness in nits, SDR either
// over AUX or from the PWM).
#include "drivers/gpu/drm/vyra/display/intel_backlight.h"

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_sink_power.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

// Controls an eDP panel's brightness over DPCD through one of two function tables, the VESA
// registers or a vendor HDR interface. Detection chooses a table from the enable_dpcd_backlight
// parameter, the VBT's backlight type and the panel's capability bytes, and installs it in the
// connector's panel. The table's setup then fills in the range, level and enabled state that the
// other hooks work with, so it has to run before them. For the vendor interface, detection also
// records whether SDR brightness goes over AUX or PWM, and each of its hooks branches on that
// flag.
#define auxbl_debug(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_KMS, __VA_ARGS__)
#define auxbl_err(d, fmt, ...) dev_print_err(&(d)->pdev->dev, "[drm] *ERROR* " fmt, ##__VA_ARGS__)

// The vendor interface's DPCD registers.
constexpr u32 HDR_BL_CAPS = 0x340;  // 4 bytes
constexpr u8 HDR_BL_CAP_NITS = 1u << 4;      // byte 1
constexpr u8 HDR_BL_CAP_SDR_AUX = 1u << 0;   // byte 2
constexpr u32 HDR_BL_CTRL = 0x344;
constexpr u8 HDR_BL_CTRL_AUX_BRIGHTNESS = 1u << 4;
constexpr u32 HDR_BL_BRIGHTNESS = 0x354;  // 4 bytes: low, high, 0, 0
// Top of the level range that the vendor hooks report, whether a level ends up in the DPCD or is
// converted to a PWM duty.
constexpr u32 HDR_BL_MAX = 512;

// What enable_dpcd_backlight asks for.
constexpr int DPCD_BL_AUTO = -1;
constexpr int DPCD_BL_OFF = 0;
constexpr int DPCD_BL_ON = 1;
constexpr int DPCD_BL_VESA = 2;
constexpr int DPCD_BL_VENDOR = 3;

vyra_device* auxbl_device(const driver_connector* connector) { return to_vyra_device(connector->base.dev); }
panel_backlight* auxbl(driver_connector* connector) { return &connector->panel->backlight; }
driver_connector* auxbl_connector(const drm_kms_connector_state* state) { return to_driver_connector(state->connector); }

// The DP state of the connector's port (an MST stream's primary port).
intel_dp* auxbl_dp(driver_connector* connector)
{
    // Null while the connector has no encoder; detection turns that into -ENODEV before it
    // installs a table.
    digital_port* port = connector->encoder ? intel_encoder_to_dig_port(connector->encoder) : nullptr;
    return port ? &port->dp : nullptr;
}

// ---------------------------------------------------------------------------
// VESA.

int vesa_aux_bl_setup(driver_connector* connector, pipe)
{
    vyra_device* dev = auxbl_device(connector);
    panel_backlight* bl = auxbl(connector);
    intel_dp* dp = auxbl_dp(connector);
    u16 level = 0;
    u8 mode = 0;
    // Besides filling the VESA record that the later calls use, the probe reports the panel's
    // current level and control mode.
    int ret = drm_edp_aux_backlight_probe(&dp->aux, &bl->edp.vesa, dev->vbt.backlight.pwm_freq_hz, dp->edp_caps,
                                          &level, &mode);
    if (ret < 0)
        return ret;
    bl->min = 0;
    bl->max = bl->edp.vesa.level_max;
    // The reported level means something only if the panel already takes its brightness from the
    // DPCD. In other modes the state starts as off at full level, so the first enable does not
    // bring up a dark panel.
    if (mode == DP_EDP_BACKLIGHT_CONTROL_MODE_DPCD) {
        bl->level = level;
        bl->is_enabled = level != 0;
    } else {
        bl->level = bl->max;
        bl->is_enabled = false;
    }
    return 0;
}

// Returns the stored level without touching the AUX channel.
u32 vesa_aux_bl_read(driver_connector* connector, pipe) { return auxbl(connector)->level; }

void vesa_aux_bl_write(const drm_kms_connector_state* state, u32 level)
{
    driver_connector* connector = auxbl_connector(state);
    (void)drm_edp_aux_backlight_level(&auxbl_dp(connector)->aux, &auxbl(connector)->edp.vesa,
                                      static_cast<u16>(level));
}

void vesa_aux_bl_on(const crtc_state*, const drm_kms_connector_state* state, u32 level)
{
    driver_connector* connector = auxbl_connector(state);
    (void)drm_edp_aux_backlight_on(&auxbl_dp(connector)->aux, &auxbl(connector)->edp.vesa, static_cast<u16>(level));
}

void vesa_aux_bl_off(const drm_kms_connector_state* state, u32)
{
    driver_connector* connector = auxbl_connector(state);
    (void)drm_edp_aux_backlight_off(&auxbl_dp(connector)->aux, &auxbl(connector)->edp.vesa);
}

// ---------------------------------------------------------------------------
// The vendor HDR interface (levels 0 to 512).

u32 hdr_aux_bl_read(driver_connector* connector, pipe pipe)
{
    vyra_device* dev = auxbl_device(connector);
    panel_backlight* bl = auxbl(connector);
    intel_dp* dp = auxbl_dp(connector);
    u8 ctrl = 0;
    if (drm_dp_aux_read_dpcd_byte(&dp->aux, HDR_BL_CTRL, &ctrl) != 1) {
        auxbl_err(dev, "Failed to read current backlight mode from DPCD\n");
        return 0;
    }
    // With the bit clear the panel is not following the DPCD brightness. If SDR is meant to use
    // AUX there is no level to read yet and the maximum is reported; otherwise the PWM duty is
    // read and converted to a level.
    if (!(ctrl & HDR_BL_CTRL_AUX_BRIGHTNESS)) {
        if (bl->edp.sdr_uses_aux)
            return bl->max;
        return intel_backlight_pwm_as_level(connector, bl->pwm_hw_funcs->bl_read(connector, pipe));
    }
    u8 buf[2] = {};
    // A short read counts as a failure too, and 0 is returned; during setup that makes the
    // backlight count as off.
    if (drm_dp_aux_read_dpcd(&dp->aux, HDR_BL_BRIGHTNESS, buf, sizeof buf) != static_cast<int>(sizeof buf)) {
        auxbl_err(dev, "Failed to read brightness from DPCD\n");
        return 0;
    }
    // Low byte first: 0x2c, 0x01 is 0x012c, or 300.
    return static_cast<u32>(buf[0]) | static_cast<u32>(buf[1]) << 8;
}

void hdr_aux_bl_write_nits(driver_connector* connector, u32 level)
{
    // The level goes out low byte first with two zero bytes after it, so 300 is sent as 0x2c,
    // 0x01, 0, 0.
    const u8 buf[4] = {static_cast<u8>(level & 0xff), static_cast<u8>(level >> 8 & 0xff), 0, 0};
    if (drm_dp_aux_write_dpcd(&auxbl_dp(connector)->aux, HDR_BL_BRIGHTNESS, buf, sizeof buf) !=
        static_cast<int>(sizeof buf))
        auxbl_err(auxbl_device(connector), "Failed to write brightness level to DPCD\n");
}

int hdr_aux_bl_setup(driver_connector* connector, pipe pipe)
{
    vyra_device* dev = auxbl_device(connector);
    panel_backlight* bl = auxbl(connector);
    if (bl->edp.sdr_uses_aux) {
        auxbl_debug(dev, "SDR backlight is controlled through DPCD\n");
    } else {
        auxbl_debug(dev, "SDR backlight is controlled through PWM\n");
        // The PWM has to be set up before the level is read below, as that read may go to the PWM
        // hardware.
        int ret = bl->pwm_hw_funcs->bl_setup(connector, pipe);
        if (ret < 0) {
            auxbl_err(dev, "Failed to setup SDR backlight controls through PWM: %d\n", ret);
            return ret;
        }
    }
    // Set before hdr_aux_bl_read, which returns bl->max when the panel is not yet in AUX mode.
    // Coming after the PWM setup, it also replaces any range stored there.
    bl->max = HDR_BL_MAX;
    bl->min = 0;
    bl->level = hdr_aux_bl_read(connector, pipe);
    bl->is_enabled = bl->level != 0;
    return 0;
}

void hdr_aux_bl_write(const drm_kms_connector_state* state, u32 level)
{
    driver_connector* connector = auxbl_connector(state);
    // One level range serves both paths: over AUX the level is sent as it is, while for PWM it is
    // first converted to a duty value.
    if (auxbl(connector)->edp.sdr_uses_aux)
        hdr_aux_bl_write_nits(connector, level);
    else
        intel_backlight_write_pwm(state, intel_backlight_level_as_pwm(connector, level));
}

void hdr_aux_bl_on(const crtc_state* cstate, const drm_kms_connector_state* state, u32 level)
{
    driver_connector* connector = auxbl_connector(state);
    vyra_device* dev = auxbl_device(connector);
    panel_backlight* bl = auxbl(connector);
    intel_dp* dp = auxbl_dp(connector);

    // The vendor registers depend on the source having identified itself by its OUI, and the panel
    // needs time after that before they can be used.
    intel_dp_oui_settle_wait(dp);
    u8 old_ctrl = 0;
    // The other bits of the control byte must survive, so it is read first and only the brightness
    // bit is changed. If the read fails, nothing is switched on.
    int ret = drm_dp_aux_read_dpcd_byte(&dp->aux, HDR_BL_CTRL, &old_ctrl);
    if (ret != 1) {
        auxbl_err(dev, "Failed to read current backlight control mode: %d\n", ret);
        return;
    }
    u8 ctrl = old_ctrl;
    if (bl->edp.sdr_uses_aux) {
        ctrl |= HDR_BL_CTRL_AUX_BRIGHTNESS;
        // The level is written before the control bit is set, so the panel does not switch over to
        // an old brightness value.
        hdr_aux_bl_write_nits(connector, level);
    } else {
        // The PWM is running before the panel is told to follow it, for the same reason as in the
        // AUX branch.
        bl->pwm_hw_funcs->bl_on(cstate, state, intel_backlight_level_as_pwm(connector, level));
        ctrl &= static_cast<u8>(~HDR_BL_CTRL_AUX_BRIGHTNESS);
    }
    // Skips the AUX write when the bit already had the wanted value.
    if (ctrl != old_ctrl && drm_dp_aux_write_dpcd_byte(&dp->aux, HDR_BL_CTRL, ctrl) != 1)
        auxbl_err(dev, "Failed to configure DPCD brightness controls\n");
}

void hdr_aux_bl_off(const drm_kms_connector_state* state, u32)
{
    driver_connector* connector = auxbl_connector(state);
    panel_backlight* bl = auxbl(connector);
    // With SDR over AUX there is no PWM to stop, and the control bit and level in the panel are
    // left as they are.
    if (bl->edp.sdr_uses_aux)
        return;
    // Zero goes through the polarity step because on an inverted PWM a raw 0 would mean full
    // brightness.
    bl->pwm_hw_funcs->bl_off(state, intel_backlight_apply_polarity(connector, 0));
}

// Whether the panel offers the vendor interface; installs it when so.
bool hdr_aux_bl_try(driver_connector* connector, intel_dp* dp, int param)
{
    vyra_device* dev = auxbl_device(connector);
    u8 caps[4] = {};
    intel_dp_oui_settle_wait(dp);
    // All four bytes have to arrive, and byte 1 has to say that brightness can be given in nits;
    // otherwise the caller may go on to the VESA interface.
    if (drm_dp_aux_read_dpcd(&dp->aux, HDR_BL_CAPS, caps, sizeof caps) != static_cast<int>(sizeof caps) ||
        !(caps[1] & HDR_BL_CAP_NITS))
        return false;
    // Byte 0 is the interface version, and 0 means there is no version this code can drive.
    if (caps[0] == 0) {
        auxbl_debug(dev, "Detected unsupported HDR backlight interface version %d\n", 0);
        return false;
    }
    auxbl_debug(dev, "Detected Intel HDR backlight interface version %d\n", caps[0]);
    // Bit 0 stands for static HDR metadata in the sink's EDID. A panel that offers the interface
    // without it is turned down with a hint to the user, unless the parameter asks for the vendor
    // interface by name.
    if (param != DPCD_BL_VENDOR && !(connector->base.hdr_sink_metadata_types & 0x1)) {
        dev_print_info(&dev->pdev->dev,
                       "[drm] Panel is missing HDR static metadata. Possible support for Intel HDR backlight "
                       "interface is not used. If your backlight controls don't work try booting with "
                       "vyra.enable_dpcd_backlight=%d. If it does, please report the panel as a bug to the "
                       "driver's maintainers, naming its EDID.\n",
                       DPCD_BL_VENDOR);
        return false;
    }
    // Stored only once the panel is accepted. All the vendor hooks read it, so it must be in place
    // before the table is used.
    connector->panel->backlight.edp.sdr_uses_aux = (caps[2] & HDR_BL_CAP_SDR_AUX) != 0;
    auxbl_debug(dev, "Using Intel proprietary eDP backlight controls\n");
    connector->panel->backlight.funcs = &hdr_aux_bl_table;
    return true;
}

// All three capabilities are needed: the backlight can be adjusted, it can be enabled over AUX,
// and its brightness can be set over AUX. It reads the cached edp_caps, so those must have been
// read from the panel beforehand.
bool vesa_aux_bl_supported(const intel_dp* dp)
{
    return (dp->edp_caps[1] & DP_EDP_TCON_BACKLIGHT_ADJUSTMENT_CAP) && (dp->edp_caps[1] & DP_EDP_BACKLIGHT_AUX_ENABLE_CAP) &&
           (dp->edp_caps[2] & DP_EDP_BACKLIGHT_BRIGHTNESS_AUX_SET_CAP);
}

}  // namespace

// The initialisers are positional and the off hook comes before the on hook. The two have
// different signatures, so swapping them does not compile.
const panel_backlight_funcs vesa_aux_bl_table = {vesa_aux_bl_setup, vesa_aux_bl_read, vesa_aux_bl_write,
                                                 vesa_aux_bl_off,   vesa_aux_bl_on,   nullptr};
const panel_backlight_funcs hdr_aux_bl_table = {hdr_aux_bl_setup, hdr_aux_bl_read, hdr_aux_bl_write,
                                                hdr_aux_bl_off,   hdr_aux_bl_on,   nullptr};

// Returns 0 once a table is installed. On -ENODEV the panel's funcs pointer is left untouched, so
// the caller can choose another kind of backlight.
int intel_dp_aux_backlight_detect(driver_connector* connector)
{
    vyra_device* dev = auxbl_device(connector);
    intel_dp* dp = auxbl_dp(connector);
    if (!dp)
        return -ENODEV;
    int param = dev->params.enable_dpcd_backlight;
    int vbt_type = dev->vbt.backlight.type;
    bool try_vendor = false;
    bool try_vesa = false;

    switch (param) {
    // Follows the VBT: a VESA AUX type tries only VESA, and a PWM type tries only the vendor
    // interface, which can itself drive SDR through the PWM. Any other type ends in -ENODEV.
    case DPCD_BL_AUTO:
        try_vesa = vbt_type == BACKLIGHT_TYPE_VESA_EDP_AUX;
        try_vendor = vbt_type == BACKLIGHT_TYPE_PWM;
        break;
    // Tries VESA whatever the VBT says, and the vendor interface before it unless the VBT names
    // VESA.
    case DPCD_BL_ON:
        try_vesa = true;
        try_vendor = vbt_type != BACKLIGHT_TYPE_VESA_EDP_AUX;
        break;
    case DPCD_BL_VESA:
        try_vesa = true;
        break;
    case DPCD_BL_VENDOR:
        try_vendor = true;
        break;
    // Values outside the known range count as off.
    case DPCD_BL_OFF:
    default:
        return -ENODEV;
    }

    // The vendor interface comes first when both are allowed, and a panel that fails its checks
    // falls through to the VESA test.
    if (try_vendor && hdr_aux_bl_try(connector, dp, param))
        return 0;
    if (try_vesa && vesa_aux_bl_supported(dp)) {
        auxbl_debug(dev, "AUX Backlight Control Supported!\n");
        auxbl_debug(dev, "Using VESA eDP backlight controls\n");
        connector->panel->backlight.funcs = &vesa_aux_bl_table;
        return 0;
    }
    return -ENODEV;
}

}  // namespace vmod

#undef auxbl_debug
#undef auxbl_err
