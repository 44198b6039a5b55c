// What both DSI generations share: link rates, the per-port hosts, the
// panel's orientation, GPIOs and modes, and the panel-power wait rule.
#include "drivers/gpu/drm/vyra/display/intel_dsi.h"

#include "drivers/gpu/drm/vyra/display/icl_dsi.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_panel.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_connector.h>
#include <drm/drm_encoder.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Builds and tears down a DSI output and answers questions about its link and panel. A generation
// takes a zeroed record from intel_dsi_output_alloc, gives it ports and hosts through
// intel_dsi_hosts_from_vbt, and can undo both with intel_dsi_unwind. Bit rate and escape clock
// come from fields that the VBT set-up stores in the record, so they mean nothing before it has
// run. The connector helpers work from the panel's fixed mode instead, while orientation, waits
// and GPIO claims read the parsed VBT.
constexpr u8 MIPI_PANEL_PWM_SOC = 1u << 1;  // configuration byte 3: backlight PWM from the SoC

vyra_device* dsi_device(const intel_dsi* intel_dsi) { return encoder_device(&intel_dsi->base); }

// The host has no GPIO consumer service: every claim fails.
int gpio_claim_unavailable() { return -ENOSYS; }

}  // namespace

u32 intel_dsi_bpp(const intel_dsi* intel_dsi)
{
    // Indexed by the format value, so the order must follow the constants. RGB666 loose takes 24
    // bits on the link, the packed form 18.
    constexpr u32 bpp_of_format[] = {24, 24, 18, 16};  // PIXEL_FORMAT_* order
    // The bound keeps a bad format from reading past the table; the fallback is nonzero, so rates
    // derived from it stay nonzero too.
    if (WARN(intel_dsi->pixel_format >= sizeof(bpp_of_format) / sizeof(bpp_of_format[0]), "WARN_ON(bpp < 0)\n"))
        return 16;
    return bpp_of_format[intel_dsi->pixel_format];
}

u32 intel_dsi_lane_bitrate(const intel_dsi* intel_dsi)
{
    // Multiplying before dividing keeps the precision: 148500 kHz at 24 bpp on 4 lanes gives
    // 891000 kbit/s. lane_count must not be zero; the VBT set-up stores 1 to 4.
    return intel_dsi->pclk * intel_dsi_bpp(intel_dsi) / intel_dsi->lane_count;
}

int intel_dsi_escape_tlpx_ns(const intel_dsi* intel_dsi)
{
    switch (intel_dsi->escape_clock_select) {
    case 1:
        return 100;
    case 2:
        return 200;
    // Selector 0 lands here, and so does 3, which the two-bit VBT field can also hold.
    default:
        return 50;
    }
}

intel_dsi_host_port* intel_dsi_host_create(intel_dsi* intel_dsi, const mipi_dsi_host_operations* ops, int port)
{
    auto* host = static_cast<intel_dsi_host_port*>(kzalloc(sizeof(intel_dsi_host_port), ALLOC_KERNEL));
    if (!host)
        return nullptr;
    host->base.ops = ops;
    host->intel_dsi = intel_dsi;
    host->port = port;
    auto* device = static_cast<mipi_dsi_peripheral*>(kzalloc(sizeof(mipi_dsi_peripheral), ALLOC_KERNEL));
    if (!device) {
        kfree(host);
        return nullptr;
    }
    // The links run both ways: the peripheral points at the embedded bus host, and the host owns
    // the peripheral, which intel_dsi_host_destroy frees with it.
    device->host = &host->base;
    host->device = device;
    return host;
}

intel_dsi* intel_dsi_output_alloc(vyra_device* dev, port port, const drm_kms_encoder_funcs* funcs)
{
    auto* intel_dsi = static_cast<struct intel_dsi*>(kzalloc(sizeof(struct intel_dsi), ALLOC_KERNEL));
    if (!intel_dsi)
        return nullptr;
    driver_connector* connector = intel_connector_create();
    if (!connector) {
        kfree(intel_dsi);
        return nullptr;
    }
    intel_dsi->attached_connector = connector;
    // Nonzero means failure. The connector and record are undone by hand here, because
    // intel_dsi_unwind would tear down an encoder that was never set up.
    if (drm_encoder_setup(&dev->drm, &intel_dsi->base.base, funcs, DRM_MODE_ENCODER_DSI, "DSI %c", port_name(port))) {
        intel_connector_discard(connector);
        kfree(intel_dsi);
        return nullptr;
    }
    return intel_dsi;
}

bool intel_dsi_hosts_from_vbt(intel_dsi* intel_dsi, const mipi_dsi_host_operations* ops, int port, u16 dual_ports)
{
    vyra_device* dev = dsi_device(intel_dsi);
    const vbt_mipi_config* config = dev->vbt.dsi.config;
    // Without a configuration record the output counts as single link: port 1 gives the mask 0x2.
    if (config && (config->bytes[MIPI_CFG_LINK] & MIPI_LINK_DUAL))
        intel_dsi->ports = dual_ports;
    else
        intel_dsi->ports = static_cast<u16>(1u << port);
    intel_dsi->bl_ports = dev->vbt.dsi.bl_ports;
    intel_dsi->cabc_ports = dev->vbt.dsi.cabc_ports;
    for_each_dsi_port(p, intel_dsi->ports)
    {
        intel_dsi->dsi_hosts[p] = intel_dsi_host_create(intel_dsi, ops, p);
        // Hosts made for earlier ports stay in the array on failure, for intel_dsi_destroy_hosts
        // or intel_dsi_unwind to free.
        if (!intel_dsi->dsi_hosts[p])
            return false;
    }
    return true;
}

void intel_dsi_host_destroy(intel_dsi_host_port* host)
{
    if (!host)
        return;
    kfree(host->device);
    kfree(host);
}

void intel_dsi_destroy_hosts(intel_dsi* intel_dsi)
{
    // Walks the whole array, not the port mask, so it also works on a partly built output. Taking
    // each slot by reference lets it be cleared, which makes a second call harmless.
    for (intel_dsi_host_port*& host : intel_dsi->dsi_hosts) {
        intel_dsi_host_destroy(host);
        host = nullptr;
    }
}

void intel_dsi_unwind(intel_dsi* intel_dsi)
{
    intel_dsi_destroy_hosts(intel_dsi);
    drm_encoder_teardown(&intel_dsi->base.base);
    // The record goes last, since the encoder torn down above is embedded in it and the hosts are
    // reached through it.
    kfree(intel_dsi);
}

void intel_dsi_send_pps_and_compression_on(intel_encoder* encoder, const dsc_pps_payload* pps)
{
    intel_dsi* intel_dsi = enc_to_intel_dsi(encoder);
    for_each_dsi_port(port, intel_dsi->ports)
    {
        // Each port in the mask must have a host by now; there is no null check. A failed transfer
        // is only logged, so the remaining steps and ports still get their turn.
        mipi_dsi_peripheral* dsi = intel_dsi->dsi_hosts[port]->device;
        if (int ret = mipi_dsi_send_pps(dsi, pps); ret < 0)
            drm_error_print("failed to send PPS command to DSI port %c: %d\n", port_name(port), ret);
        if (int ret = mipi_dsi_compression_mode_set(dsi, true); ret < 0)
            drm_error_print("failed to enable compression on DSI port %c: %d\n", port_name(port), ret);
    }
}

int intel_dsi_panel_rotation(driver_connector* connector)
{
    // The orientation in the VBT's DSI data wins over the general one, which is consulted only
    // when the first is unknown.
    const parsed_vbt& vbt = to_vyra_device(connector->base.dev)->vbt;
    if (vbt.dsi.orientation != PANEL_ORIENTATION_UNKNOWN)
        return vbt.dsi.orientation;
    if (vbt.orientation != PANEL_ORIENTATION_UNKNOWN)
        return vbt.orientation;
    return PANEL_ORIENTATION_NORMAL;
}

void intel_dsi_wait_ms_unless_vbt_timed(const intel_dsi* intel_dsi, u32 ms)
{
    // Version 3 sequences of a video-mode panel carry their own delays.
    if (intel_dsi->cmd_mode == 0 && dsi_device(intel_dsi)->vbt.dsi.seq_version >= 3)
        return;
    // Reached by command-mode panels whatever their sequence version, and by video-mode panels
    // with versions below 3. It sleeps, so callers must not be in atomic context.
    msleep(ms);
}

void intel_dsi_claim_gpios(intel_dsi* intel_dsi)
{
    vyra_device* dev = dsi_device(intel_dsi);
    if (!IS_VLV_OR_CHV(dev) || !dev->vbt.dsi.config)
        return;
    bool soc_pwm = dev->vbt.dsi.config->bytes[MIPI_CFG_PANEL] & MIPI_PANEL_PWM_SOC;
    // VALLEYVIEW wants the panel GPIO in either case and the backlight GPIO only with SoC PWM.
    // CHERRYVIEW wants the panel GPIO only without SoC PWM, and never the backlight one.
    bool want_panel = !soc_pwm || IS_PLATFORM(dev, INTEL_VALLEYVIEW);
    bool want_backlight = soc_pwm && IS_PLATFORM(dev, INTEL_VALLEYVIEW);
    if (want_panel && gpio_claim_unavailable()) {
        drm_error_print("Failed to own gpio for panel control\n");
        intel_dsi->panel_gpio = nullptr;
    }
    if (want_backlight && gpio_claim_unavailable()) {
        drm_error_print("Failed to own gpio for backlight control\n");
        intel_dsi->backlight_gpio = nullptr;
    }
}

void intel_dsi_release_gpios(intel_dsi* intel_dsi)
{
    // No claim ever succeeds, so nothing is held to give back.
    WARN_ON(intel_dsi->panel_gpio);
    WARN_ON(intel_dsi->backlight_gpio);
    intel_dsi->panel_gpio = nullptr;
    intel_dsi->backlight_gpio = nullptr;
}

int intel_dsi_connector_modes(drm_kms_connector* connector)
{
    drm_dev* drm = connector->dev;
    drm_device_debug(drm, DRM_DBG_CAT_KMS, "\n");
    const connector_panel* panel = to_driver_connector(connector)->panel;
    if (!panel || !panel->fixed_mode) {
        drm_device_debug(drm, DRM_DBG_CAT_KMS, "no fixed mode\n");
        return 0;
    }
    // The connector's probed list takes over the mode it is given, so it gets a copy and the panel
    // keeps its own fixed mode.
    drm_kms_mode* mode = drm_mode_duplicate(drm, panel->fixed_mode);
    if (!mode) {
        drm_device_debug(drm, DRM_DBG_CAT_KMS, "drm_mode_duplicate failed\n");
        return 0;
    }
    drm_connector_add_probed_mode(connector, mode);
    return 1;
}

drm_mode_status intel_dsi_connector_check_mode(drm_kms_connector* connector, drm_kms_mode* mode)
{
    vyra_device* dev = to_vyra_device(connector->dev);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "\n");
    if (mode->flags & DRM_MODE_FLAG_DBLSCAN)
        return MODE_NO_DBLESCAN;
    const connector_panel* panel = to_driver_connector(connector)->panel;
    // The fixed mode is an upper bound, not an exact match: on a 1920x1200 panel, 1280x800 passes
    // this size test and 1920x1440 gives MODE_PANEL. A connector without a fixed mode skips both
    // panel tests.
    if (const drm_kms_mode* fixed = panel ? panel->fixed_mode : nullptr) {
        if (mode->hdisplay > fixed->hdisplay || mode->vdisplay > fixed->vdisplay)
            return MODE_PANEL;
        // The clock tested is the fixed mode's, not that of the requested mode, so a smaller mode
        // does not get round the limit.
        if (fixed->clock > static_cast<int>(dev->max_dotclock_khz))
            return MODE_CLOCK_HIGH;
    }
    return intel_mode_check_plane_size_limit(dev, mode, 0);
}

}  // namespace vmod
