// The DCS backlight: brightness, display control and the content-adaptive
// power save sent to the panel of each port the VBT names. Levels are one
// brightness byte (0-255); transfer results are not looked at, as a panel
// that missed a command is told again at the next change.
#include "drivers/gpu/drm/vyra/display/intel_dsi_dcs_backlight.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_dsi.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_mipi_dsi.h>
#include <vantu/errno.h>

namespace vmod {

namespace {

constexpr u32 PANEL_PWM_MAX_VALUE = 0xff;

// Control-display bits: dimming, backlight and brightness control.
constexpr u8 CONTROL_DISPLAY_DD_ON = 1u << 3;
constexpr u8 CONTROL_DISPLAY_BL_ON = 1u << 2;
constexpr u8 CONTROL_DISPLAY_BCTRL = 1u << 5;
constexpr u8 CONTROL_DISPLAY_ON = CONTROL_DISPLAY_DD_ON | CONTROL_DISPLAY_BL_ON | CONTROL_DISPLAY_BCTRL;

// Power-save (CABC) modes.
constexpr u8 CABC_OFF = 0;
constexpr u8 CABC_STILL_PICTURE = 2;

intel_dsi* connector_dsi(driver_connector* connector) { return enc_to_intel_dsi(connector->encoder); }

intel_dsi* state_dsi(const drm_kms_connector_state* conn_state)
{
    return connector_dsi(to_driver_connector(conn_state->connector));
}

// The panel behind a port, null when the output has no host there (the
// VBT may name ports the output does not drive).
mipi_dsi_peripheral* port_panel(const intel_dsi* intel_dsi, int port)
{
    const intel_dsi_host_port* host = intel_dsi->dsi_hosts[port];
    return host ? host->device : nullptr;
}

void dcs_write_u8(mipi_dsi_peripheral* dsi, u8 cmd, u8 value) { (void)mipi_dsi_dcs_send_cmd(dsi, cmd, &value, 1); }

u8 dcs_read_u8(mipi_dsi_peripheral* dsi, u8 cmd)
{
    u8 value = 0;
    (void)mipi_dsi_dcs_fetch(dsi, cmd, &value, 1);
    return value;
}

// Sets or clears the control-display bits on each backlight port.
void update_control_display(intel_dsi* intel_dsi, bool on)
{
    for_each_dsi_port(port, intel_dsi->bl_ports)
    {
        mipi_dsi_peripheral* dsi = port_panel(intel_dsi, port);
        if (!dsi)
            continue;
        u8 ctrl = dcs_read_u8(dsi, MIPI_DCS_GET_CONTROL_DISPLAY);
        ctrl = on ? static_cast<u8>(ctrl | CONTROL_DISPLAY_ON) : static_cast<u8>(ctrl & ~CONTROL_DISPLAY_ON);
        dcs_write_u8(dsi, MIPI_DCS_WRITE_CONTROL_DISPLAY, ctrl);
    }
}

void set_power_save(intel_dsi* intel_dsi, u8 mode)
{
    for_each_dsi_port(port, intel_dsi->cabc_ports)
    {
        if (mipi_dsi_peripheral* dsi = port_panel(intel_dsi, port))
            dcs_write_u8(dsi, MIPI_DCS_WRITE_POWER_SAVE, mode);
    }
}

int intel_dsi_dcs_bl_setup(driver_connector* connector, pipe)
{
    panel_backlight* bl = &connector->panel->backlight;
    bl->max = PANEL_PWM_MAX_VALUE;
    bl->level = PANEL_PWM_MAX_VALUE;
    return 0;
}

u32 intel_dsi_dcs_bl_read(driver_connector* connector, pipe)
{
    intel_dsi* intel_dsi = connector_dsi(connector);
    for_each_dsi_port(port, intel_dsi->bl_ports)
    {
        mipi_dsi_peripheral* dsi = port_panel(intel_dsi, port);
        return dsi ? dcs_read_u8(dsi, MIPI_DCS_GET_DISPLAY_BRIGHTNESS) : 0;
    }
    return 0;
}

void intel_dsi_dcs_bl_write(const drm_kms_connector_state* conn_state, u32 level)
{
    intel_dsi* intel_dsi = state_dsi(conn_state);
    for_each_dsi_port(port, intel_dsi->bl_ports)
    {
        if (mipi_dsi_peripheral* dsi = port_panel(intel_dsi, port))
            dcs_write_u8(dsi, MIPI_DCS_SET_DISPLAY_BRIGHTNESS, static_cast<u8>(level));
    }
}

void intel_dsi_dcs_bl_off(const drm_kms_connector_state* conn_state, u32)
{
    intel_dsi* intel_dsi = state_dsi(conn_state);
    intel_dsi_dcs_bl_write(conn_state, 0);
    set_power_save(intel_dsi, CABC_OFF);
    update_control_display(intel_dsi, false);
}

void intel_dsi_dcs_bl_on(const crtc_state*, const drm_kms_connector_state* conn_state, u32 level)
{
    intel_dsi* intel_dsi = state_dsi(conn_state);
    update_control_display(intel_dsi, true);
    set_power_save(intel_dsi, CABC_STILL_PICTURE);
    intel_dsi_dcs_bl_write(conn_state, level);
}

}  // namespace

const panel_backlight_funcs intel_dsi_dcs_backlight_funcs = {
    .bl_setup = intel_dsi_dcs_bl_setup,
    .bl_read = intel_dsi_dcs_bl_read,
    .bl_write = intel_dsi_dcs_bl_write,
    .bl_off = intel_dsi_dcs_bl_off,
    .bl_on = intel_dsi_dcs_bl_on,
    .bl_freq_to_pwm = nullptr,
};

int intel_dsi_dcs_backlight_install(driver_connector* connector)
{
    vyra_device* dev = to_vyra_device(connector->base.dev);
    if (dev->vbt.backlight.type != BACKLIGHT_TYPE_DSI_DCS)
        return -ENODEV;
    if (vyra_warn_on(dev, !connector->encoder || connector->encoder->type != INTEL_OUTPUT_DSI,
                     "drm_WARN_ON(encoder->type != INTEL_OUTPUT_DSI)"))
        return -EINVAL;
    connector->panel->backlight.funcs = &intel_dsi_dcs_backlight_funcs;
    return 0;
}

}  // namespace vmod
