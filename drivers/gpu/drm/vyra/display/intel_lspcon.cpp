// LSPCON: the level shifter and protocol converter of a DDI DP port that
// drives HDMI. The driver keeps it in PCON mode (DP in, HDMI out) and drives
// it as a DP sink; its mode is read and switched through its DP dual-mode
// registers over the port's AUX channel (I2C over AUX).
#include "drivers/gpu/drm/vyra/display/intel_lspcon.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_dual_mode_helper.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/ktime.h>

namespace vmod {

namespace {

constexpr u32 lspcon_oui_parade = 0x001cf8;
constexpr u32 lspcon_oui_mca = 0x0060ad;
// HDR capability (bit 0) per vendor.
constexpr u32 lspcon_mca_hdr_cap = 0x70003;
constexpr u32 lspcon_parade_hdr_cap = 0x511;
constexpr u8 lspcon_hdr_capable = 0x01;

constexpr u64 lspcon_settle_ns = 400'000'000;
constexpr u32 lspcon_poll_first_us = 10;
constexpr u32 lspcon_poll_double_below_us = 1000;
constexpr int lspcon_probe_attempts = 6;
constexpr u32 lspcon_probe_retry_us = 500;
constexpr int lspcon_resume_polls = 100;
constexpr u32 lspcon_resume_poll_ms = 10;

digital_port* lspcon_port(lspcon_state* lspcon) { return container_of(lspcon, &digital_port::lspcon); }
vyra_device* lspcon_dev(digital_port* port) { return encoder_device(&port->encoder); }
i2c_bus_adapter* lspcon_i2c(digital_port* port) { return &port->dp.aux.ddc_adapter; }

void lspcon_debug(digital_port* port, const char* text) { drm_device_debug(&lspcon_dev(port)->drm, DRM_DBG_CAT_KMS, "%s", text); }
void lspcon_error(digital_port* port, const char* text)
{
    dev_print_err(&lspcon_dev(port)->pdev->dev, "[drm] *ERROR* %s", text);
}

bool intel_lspcon_native_aux_up(digital_port* port)
{
    u8 rev = 0;
    if (drm_dp_aux_read_dpcd(&port->dp.aux, DP_DPCD_REV, &rev, 1) != 1) {
        lspcon_debug(port, "Native AUX CH down\n");
        return false;
    }
    drm_device_debug(&lspcon_dev(port)->drm, DRM_DBG_CAT_KMS, "Native AUX CH up, DPCD version: %d.%d\n", rev >> 4,
                     rev & 0xf);
    return true;
}

s32 intel_lspcon_current_mode(digital_port* port)
{
    drm_lspcon_mode mode = DRM_LSPCON_MODE_INVALID;
    if (drm_lspcon_read_mode(&lspcon_dev(port)->drm, lspcon_i2c(port), &mode)) {
        lspcon_debug(port, "Error reading LSPCON mode\n");
        return DRM_LSPCON_MODE_INVALID;
    }
    return mode;
}

// Polls for the mode for up to 400 ms, the sleep doubling from 10 us while
// it is below 1 ms; the last mode read.
s32 intel_lspcon_wait_mode(digital_port* port, s32 wanted)
{
    vyra_device* dev = lspcon_dev(port);
    s32 mode = intel_lspcon_current_mode(port);
    if (mode != wanted) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Waiting for LSPCON mode %s to settle\n",
                         intel_lspcon_mode_name(wanted));
        u64 deadline = zuv_clock_monotonic_ns() + lspcon_settle_ns;
        u32 pause = lspcon_poll_first_us;
        while (mode != wanted && zuv_clock_monotonic_ns() <= deadline) {
            zuv_delay_us(pause, pause);
            if (pause < lspcon_poll_double_below_us)
                pause *= 2;
            mode = intel_lspcon_current_mode(port);
        }
        if (mode != wanted) {
            mode = intel_lspcon_current_mode(port);
            if (mode != wanted)
                lspcon_error(port, "LSPCON mode hasn't settled\n");
        }
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Current LSPCON mode %s\n", intel_lspcon_mode_name(mode));
    return mode;
}

int intel_lspcon_to_pcon(digital_port* port)
{
    vyra_device* dev = lspcon_dev(port);
    drm_lspcon_mode current = DRM_LSPCON_MODE_INVALID;
    int ret = drm_lspcon_read_mode(&dev->drm, lspcon_i2c(port), &current);
    if (ret) {
        lspcon_error(port, "Error reading LSPCON mode\n");
        return ret;
    }
    if (current == DRM_LSPCON_MODE_PCON) {
        lspcon_debug(port, "Current mode = desired LSPCON mode\n");
        return 0;
    }
    ret = drm_lspcon_change_mode(&dev->drm, lspcon_i2c(port), DRM_LSPCON_MODE_PCON);
    if (ret) {
        lspcon_error(port, "LSPCON mode change failed\n");
        return ret;
    }
    port->lspcon.mode = DRM_LSPCON_MODE_PCON;
    lspcon_debug(port, "LSPCON mode changed done\n");
    return 0;
}

bool lspcon_probe(digital_port* port)
{
    vyra_device* dev = lspcon_dev(port);
    const s32 expected = intel_lspcon_native_aux_up(port) ? DRM_LSPCON_MODE_PCON : DRM_LSPCON_MODE_LS;
    drm_dp_dual_mode_type type = DRM_DP_DUAL_MODE_NONE;
    for (int attempt = 0; attempt < lspcon_probe_attempts; attempt++) {
        if (attempt)
            zuv_delay_us(lspcon_probe_retry_us, lspcon_probe_retry_us);
        type = drm_dp_dual_mode_probe_type(&dev->drm, lspcon_i2c(port));
        if (type == DRM_DP_DUAL_MODE_LSPCON)
            break;
    }
    if (type != DRM_DP_DUAL_MODE_LSPCON) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "No LSPCON detected, found %s\n",
                         drm_dp_dual_mode_type_to_string(type));
        return false;
    }
    lspcon_debug(port, "LSPCON detected\n");
    port->lspcon.mode = intel_lspcon_wait_mode(port, expected);
    if (port->lspcon.mode != DRM_LSPCON_MODE_PCON && intel_lspcon_to_pcon(port)) {
        lspcon_error(port, "LSPCON mode change to PCON failed\n");
        return false;
    }
    return true;
}

bool lspcon_detect_vendor(digital_port* port)
{
    intel_dp* dp = &port->dp;
    dp_sink_descriptor desc = {};
    if (drm_dp_read_device_descriptor(&dp->aux, &desc, dp->dpcd[DP_DOWNSTREAMPORT_PRESENT] & DP_DWN_STRM_PORT_PRESENT)) {
        lspcon_error(port, "Can't read description\n");
        return false;
    }
    const u32 oui = static_cast<u32>(desc.ident.oui[0]) << 16 | static_cast<u32>(desc.ident.oui[1]) << 8 |
                    desc.ident.oui[2];
    switch (oui) {
    case lspcon_oui_parade:
        port->lspcon.vendor = LSPCON_VENDOR_PARADE;
        lspcon_debug(port, "Vendor: Parade Tech\n");
        return true;
    case lspcon_oui_mca:
        port->lspcon.vendor = LSPCON_VENDOR_MCA;
        lspcon_debug(port, "Vendor: Mega Chips\n");
        return true;
    default:
        lspcon_error(port, "Invalid/Unknown vendor OUI\n");
        return false;
    }
}

}  // namespace

const char* intel_lspcon_mode_name(s32 mode)
{
    switch (mode) {
    case DRM_LSPCON_MODE_INVALID:
        return "INVALID";
    case DRM_LSPCON_MODE_LS:
        return "LS";
    case DRM_LSPCON_MODE_PCON:
        return "PCON";
    default:
        VYRA_MISSING_CASE("mode", mode);
        return "INVALID";
    }
}

bool intel_lspcon_probe_and_init(digital_port* port)
{
    lspcon_state* lspcon = &port->lspcon;
    lspcon->active = false;
    lspcon->mode = DRM_LSPCON_MODE_INVALID;
    if (!lspcon_probe(port)) {
        lspcon_error(port, "Failed to probe lspcon\n");
        return false;
    }
    if (drm_dp_read_receiver_caps(&port->dp.aux, port->dp.dpcd)) {
        lspcon_error(port, "LSPCON DPCD read failed\n");
        return false;
    }
    if (!lspcon_detect_vendor(port)) {
        lspcon_error(port, "LSPCON vendor detection failed\n");
        return false;
    }
    if (port->dp.connector)
        port->dp.connector->base.ycbcr_420_allowed = true;
    lspcon->active = true;
    lspcon_debug(port, "Success: LSPCON init\n");
    return true;
}

void intel_lspcon_probe_hdr(digital_port* port)
{
    lspcon_state* lspcon = &port->lspcon;
    u32 reg = lspcon->vendor == LSPCON_VENDOR_MCA ? lspcon_mca_hdr_cap : lspcon_parade_hdr_cap;
    u8 caps = 0;
    if (drm_dp_aux_read_dpcd(&port->dp.aux, reg, &caps, 1) != 1) {
        lspcon_debug(port, "HDR capability detection failed\n");
        lspcon->hdr_capable = false;
    } else if (caps & lspcon_hdr_capable) {
        lspcon_debug(port, "LSPCON capable of HDR\n");
        lspcon->hdr_capable = true;
    }
}

void intel_lspcon_back_to_pcon(lspcon_state* lspcon)
{
    digital_port* port = lspcon_port(lspcon);
    if (intel_lspcon_wait_mode(port, DRM_LSPCON_MODE_PCON) != DRM_LSPCON_MODE_PCON)
        (void)intel_lspcon_to_pcon(port);
}

void intel_lspcon_on_resume(digital_port* port)
{
    vyra_device* dev = lspcon_dev(port);
    if (!intel_bios_port_has_lspcon(dev, port->encoder.port))
        return;
    if (!port->lspcon.active && !intel_lspcon_probe_and_init(port)) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* LSPCON init failed on port %c\n", port_name(port->encoder.port));
        return;
    }
    s32 expected = DRM_LSPCON_MODE_LS;
    if (intel_lspcon_native_aux_up(port)) {
        expected = DRM_LSPCON_MODE_PCON;
        int polls = 0;
        while (polls < lspcon_resume_polls && !intel_dig_port_is_connected(&port->encoder)) {
            msleep(lspcon_resume_poll_ms);
            polls++;
        }
        if (polls < lspcon_resume_polls)
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "LSPCON recovering in PCON mode after %u ms\n",
                             static_cast<u32>(polls) * lspcon_resume_poll_ms);
        else
            lspcon_debug(port, "LSPCON DP descriptor mismatch after resume\n");
    }
    if (intel_lspcon_wait_mode(port, expected) == DRM_LSPCON_MODE_PCON)
        return;
    if (intel_lspcon_to_pcon(port))
        lspcon_error(port, "LSPCON resume failed\n");
    else
        lspcon_debug(port, "LSPCON resume success\n");
}

u32 intel_lspcon_infoframes_active(intel_encoder* encoder, const crtc_state* cstate)
{
    digital_port* port = intel_encoder_to_dig_port(encoder);
    return port->infoframes_active(encoder, cstate);
}

}  // namespace vmod
