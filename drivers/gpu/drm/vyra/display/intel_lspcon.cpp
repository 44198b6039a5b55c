// LSPCON: the level shifter and protocol converter of a DDI DP port that
// drives HDMI. The driver keeps it in PCON mode (DP in, HDMI out) and drives
// it as a DP sink; its mode is read and switched through its DP dual-mode
// registers over the port's AUX channel (I2C over AUX).
#include "drivers/gpu/drm/vyra/display/intel_lspcon.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_dual_mode_helper.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_edid_caps.h>
#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/hdmi.h>
#include <vantu/ktime.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Vendor ids in the form lspcon_detect_vendor builds them, first OUI byte highest: bytes 00, 1c,
// f8 give 0x001cf8.
constexpr u32 lspcon_oui_parade = 0x001cf8;
constexpr u32 lspcon_oui_mca = 0x0060ad;
// HDR capability (bit 0) per vendor.
constexpr u32 lspcon_mca_hdr_cap = 0x70003;
constexpr u32 lspcon_parade_hdr_cap = 0x511;
constexpr u8 lspcon_hdr_capable = 0x01;

// The AVI frame: Mega Chips takes it byte by byte from 0x5c0 and is told
// through its control byte; Parade takes 8-byte blocks through a buffer
// and a control byte whose bit 7 hands a block over (busy until taken).
constexpr u32 lspcon_mca_avi_if_write_offset = 0x5c0;
// Lies 31 bytes above the frame's start at 0x5c0, so a frame of more than 31 bytes would run into
// this control byte.
constexpr u32 lspcon_mca_avi_if_ctrl = 0x5df;
constexpr u8 lspcon_mca_avi_if_kickoff = 0x01;
constexpr u8 lspcon_mca_avi_if_handled = 0x02;
// Five attempts have four pauses of 50 ms between them, so one stubborn byte can hold the caller
// for about 200 ms.
constexpr int lspcon_mca_write_attempts = 5;
constexpr u32 lspcon_mca_write_retry_ms = 50;
constexpr u32 lspcon_parade_avi_if_write_offset = 0x516;
constexpr u32 lspcon_parade_avi_if_ctrl = 0x51e;
constexpr u8 lspcon_parade_avi_if_kickoff = 0x80;
// Four blocks of 8 bytes; the leading marker byte leaves room for 31 bytes of frame.
constexpr usize lspcon_parade_avi_if_data_size = 32;
constexpr usize lspcon_parade_block_size = 8;
// Five reads with four pauses of 200 us give the firmware about 800 us to take a block.
constexpr int lspcon_parade_ready_reads = 5;
constexpr u32 lspcon_parade_ready_wait_us = 200;

constexpr u64 lspcon_settle_ns = 400'000'000;
constexpr u32 lspcon_poll_first_us = 10;
// The sleeps run 10, 20, 40 and so on to 640, then 1280 us; 1280 is no longer below the limit, so
// it repeats until the deadline.
constexpr u32 lspcon_poll_double_below_us = 1000;
// Six attempts with five pauses of 500 us, about 2.5 ms plus the time of the transfers.
constexpr int lspcon_probe_attempts = 6;
constexpr u32 lspcon_probe_retry_us = 500;
// Together with the 10 ms sleep this bounds the wait for the sink on resume to about one second.
constexpr int lspcon_resume_polls = 100;
constexpr u32 lspcon_resume_poll_ms = 10;

// Valid only for a state embedded in a digital_port; a standalone copy would yield a bogus port
// pointer.
digital_port* lspcon_port(lspcon_state* lspcon) { return container_of(lspcon, &digital_port::lspcon); }
vyra_device* lspcon_dev(digital_port* port) { return encoder_device(&port->encoder); }
i2c_bus_adapter* lspcon_i2c(digital_port* port) { return &port->dp.aux.ddc_adapter; }

void lspcon_debug(digital_port* port, const char* text) { drm_device_debug(&lspcon_dev(port)->drm, DRM_DBG_CAT_KMS, "%s", text); }
void lspcon_error(digital_port* port, const char* text)
{
    dev_print_err(&lspcon_dev(port)->pdev->dev, "[drm] *ERROR* %s", text);
}
void lspcon_dpcd_error(digital_port* port, bool read, u32 address)
{
    zuv_device* dev = &lspcon_dev(port)->pdev->dev;
    if (read)
        dev_print_err(dev, "[drm] *ERROR* DPCD read failed, address 0x%x\n", address);
    else
        dev_print_err(dev, "[drm] *ERROR* DPCD write failed, address 0x%x\n", address);
}

// Tests the channel by reading the one-byte DPCD revision. Anything but exactly one byte, an error
// code included, counts as down. A revision of 0x12 is logged as 1.2.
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

// A failed read is reported as the invalid mode, so a polling caller sees a mismatch and tries
// again instead of stopping on the error.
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
// it is below 1 ms; the last mode read, which the state keeps.
s32 intel_lspcon_wait_mode(digital_port* port, s32 wanted)
{
    vyra_device* dev = lspcon_dev(port);
    s32 mode = intel_lspcon_current_mode(port);
    if (mode != wanted) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Waiting for LSPCON mode %s to settle\n",
                         intel_lspcon_mode_name(wanted));
        // The deadline is taken after the first read, so a converter already in the wanted mode
        // costs one transfer and no sleep.
        u64 deadline = zuv_clock_monotonic_ns() + lspcon_settle_ns;
        u32 pause = lspcon_poll_first_us;
        while (mode != wanted && zuv_clock_monotonic_ns() <= deadline) {
            zuv_delay_us(pause, pause);
            if (pause < lspcon_poll_double_below_us)
                pause *= 2;
            mode = intel_lspcon_current_mode(port);
        }
        if (mode != wanted) {
            // One more read after the deadline: the last sleep may have overrun it while the
            // converter settled, and that should not be logged as a failure.
            mode = intel_lspcon_current_mode(port);
            if (mode != wanted)
                lspcon_error(port, "LSPCON mode hasn't settled\n");
        }
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Current LSPCON mode %s\n", intel_lspcon_mode_name(mode));
    // Stored even when it is not the wanted mode or the read failed, so callers must compare the
    // return value with what they asked for.
    port->lspcon.mode = mode;
    return mode;
}

// Reads the mode first and writes only when a switch is needed. Returns 0 when the converter is in
// PCON mode, else the helper's error. A failure leaves the stored mode untouched.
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
    // Recorded only once the helper has reported success.
    port->lspcon.mode = DRM_LSPCON_MODE_PCON;
    lspcon_debug(port, "LSPCON mode changed done\n");
    return 0;
}

bool lspcon_probe(digital_port* port)
{
    vyra_device* dev = lspcon_dev(port);
    // Native AUX answers in PCON mode, whereas in LS mode the converter is reached over I2C alone.
    // Whether it answers thus tells which mode to wait for.
    const s32 expected = intel_lspcon_native_aux_up(port) ? DRM_LSPCON_MODE_PCON : DRM_LSPCON_MODE_LS;
    drm_dp_dual_mode_type type = DRM_DP_DUAL_MODE_NONE;
    // The adaptor may not answer right after power-up, so identification is repeated; the first
    // attempt has no pause, and a match ends the loop early.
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
    // The switch is attempted only if the settled mode is not PCON, and its nonzero return means
    // failure. A true result from this function therefore implies PCON mode, which the native DPCD
    // reads that follow depend on.
    if (port->lspcon.mode != DRM_LSPCON_MODE_PCON && intel_lspcon_to_pcon(port)) {
        lspcon_error(port, "LSPCON mode change to PCON failed\n");
        return false;
    }
    return true;
}

// Needs the receiver capabilities already in dp->dpcd: the downstream-port bit there decides
// whether the sink or the branch descriptor is read.
bool lspcon_detect_vendor(digital_port* port)
{
    intel_dp* dp = &port->dp;
    dp_sink_descriptor desc = {};
    if (drm_dp_read_device_descriptor(&dp->aux, &desc, dp->dpcd[DP_DOWNSTREAMPORT_PRESENT] & DP_DWN_STRM_PORT_PRESENT)) {
        lspcon_error(port, "Can't read description\n");
        return false;
    }
    // Assembles the bytes most significant first: 00, 60, ad become 0x0060ad, the Mega Chips id.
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
    // An unknown vendor has to fail the set-up because the infoframe and HDR registers are chosen
    // by vendor.
    default:
        lspcon_error(port, "Invalid/Unknown vendor OUI\n");
        return false;
    }
}


// Mega Chips: the frame byte by byte, each write tried up to 5 times, then
// the AVI enable set in the control byte.
bool lspcon_mca_write_avi(digital_port* port, const u8* frame, usize len)
{
    dp_aux_channel* aux = &port->dp.aux;
    for (usize i = 0; i < len; i++) {
        // A 17-byte AVI frame occupies 0x5c0 to 0x5d0.
        const u32 at = lspcon_mca_avi_if_write_offset + static_cast<u32>(i);
        int attempt = 1;
        // The attempt count restarts for each byte. Giving up partway leaves the new bytes already
        // written in the converter, but the control byte is not touched.
        while (drm_dp_aux_write_dpcd_byte(aux, at, frame[i]) != 1) {
            if (attempt == lspcon_mca_write_attempts) {
                dev_print_err(&lspcon_dev(port)->pdev->dev, "[drm] *ERROR* DPCD write failed at:0x%x\n", at);
                return false;
            }
            msleep(lspcon_mca_write_retry_ms);
            attempt++;
        }
    }
    u8 ctrl = 0;
    if (drm_dp_aux_read_dpcd_byte(aux, lspcon_mca_avi_if_ctrl, &ctrl) != 1) {
        lspcon_dpcd_error(port, true, lspcon_mca_avi_if_ctrl);
        return false;
    }
    // Requests the new frame and drops the old acknowledgement while keeping the other bits: 0x02
    // becomes 0x01.
    ctrl = static_cast<u8>((ctrl | lspcon_mca_avi_if_kickoff) & ~lspcon_mca_avi_if_handled);
    if (drm_dp_aux_write_dpcd_byte(aux, lspcon_mca_avi_if_ctrl, ctrl) != 1) {
        lspcon_dpcd_error(port, false, lspcon_mca_avi_if_ctrl);
        return false;
    }
    if (drm_dp_aux_read_dpcd_byte(aux, lspcon_mca_avi_if_ctrl, &ctrl) != 1) {
        lspcon_dpcd_error(port, true, lspcon_mca_avi_if_ctrl);
        return false;
    }
    // The whole byte must equal 0x02, so a kickoff bit still set does not match. This affects
    // logging alone; a frame not yet acknowledged still counts as written.
    if (ctrl == lspcon_mca_avi_if_handled)
        lspcon_debug(port, "AVI IF handled by FW\n");
    return true;
}

// Parade: waits for the firmware to take the last block.
bool lspcon_parade_fw_ready(digital_port* port)
{
    for (int read = 1; read <= lspcon_parade_ready_reads; read++) {
        u8 ctrl = 0;
        if (drm_dp_aux_read_dpcd_byte(&port->dp.aux, lspcon_parade_avi_if_ctrl, &ctrl) != 1) {
            lspcon_error(port, "Failed to read AVI IF control\n");
            return false;
        }
        // A clear bit 7 means the buffer is free, which also lets the first block of a frame
        // through at once.
        if (!(ctrl & lspcon_parade_avi_if_kickoff))
            return true;
        // No pause after the last read, since nothing would look at the result.
        if (read < lspcon_parade_ready_reads)
            zuv_delay_us(lspcon_parade_ready_wait_us, lspcon_parade_ready_wait_us);
    }
    lspcon_error(port, "Parade FW not ready to accept AVI IF\n");
    return false;
}

// Every block goes through the same 8-byte buffer, so the order is fixed: wait until the previous
// block is taken, fill the buffer, then hand it over. Writing earlier would overwrite data the
// firmware has yet to read.
bool lspcon_parade_write_block(digital_port* port, const u8* block, int n)
{
    dp_aux_channel* aux = &port->dp.aux;
    vyra_device* dev = lspcon_dev(port);
    if (!lspcon_parade_fw_ready(port)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "LSPCON FW not ready, block %d\n", n);
        return false;
    }
    // Fills 0x516 to 0x51d, ending just below the control byte at 0x51e. A short write counts as a
    // failure, so a partial block is not handed over.
    if (drm_dp_aux_write_dpcd(aux, lspcon_parade_avi_if_write_offset, block, lspcon_parade_block_size) !=
        static_cast<int>(lspcon_parade_block_size)) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Failed to write AVI IF block %d\n", n);
        return false;
    }
    // Block number in the low bits, handover flag in bit 7: block 2 is written as 0x82.
    const u8 kick = static_cast<u8>(n | lspcon_parade_avi_if_kickoff);
    if (drm_dp_aux_write_dpcd_byte(aux, lspcon_parade_avi_if_ctrl, kick) != 1) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Failed to update (0x%x), block %d\n",
                      lspcon_parade_avi_if_ctrl, n);
        return false;
    }
    return true;
}

// Parade: byte 0 is 1, the frame after it, in four 8-byte blocks.
bool lspcon_parade_write_avi(digital_port* port, const u8* frame, usize len)
{
    // One byte of the 32 is taken by the marker; without this check the copy below could overrun
    // data.
    if (len > lspcon_parade_avi_if_data_size - 1) {
        lspcon_error(port, "Invalid length of infoframes\n");
        return false;
    }
    // Zero-filled because all four blocks are sent whatever the length. A 17-byte frame ends at
    // index 17, in block 2, and block 3 goes out as zeros.
    u8 data[lspcon_parade_avi_if_data_size] = {};
    data[0] = 1;
    memcpy(data + 1, frame, len);
    for (int n = 0; n < static_cast<int>(lspcon_parade_avi_if_data_size / lspcon_parade_block_size); n++) {
        // Stops at the first failure; blocks already handed over are not taken back.
        if (!lspcon_parade_write_block(port, data + n * lspcon_parade_block_size, n)) {
            lspcon_debug(port, "Failed to write infoframe blocks\n");
            return false;
        }
    }
    lspcon_debug(port, "Wrote AVI IF blocks successfully\n");
    return true;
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
        // Reports an unexpected value, then still returns a printable string so that log calls
        // need no null check.
        VYRA_MISSING_CASE("mode", mode);
        return "INVALID";
    }
}

// Each step relies on the one before: probing puts the converter in PCON mode, the capabilities
// can then be read over native AUX, and vendor detection uses them. The active flag is cleared
// first and set last, so any early return leaves the converter marked inactive.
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
    // The connector may not exist yet when this runs; the rest of the set-up does not depend on
    // it.
    if (port->dp.connector)
        port->dp.connector->base.ycbcr_420_allowed = true;
    lspcon->active = true;
    lspcon_debug(port, "Success: LSPCON init\n");
    return true;
}

void intel_lspcon_probe_hdr(digital_port* port)
{
    lspcon_state* lspcon = &port->lspcon;
    // Any vendor other than Mega Chips takes the Parade register, so vendor detection has to have
    // succeeded first.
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

// The wait comes first because a converter that is still settling may reach PCON by itself; a
// switch is forced only if it does not. The result is dropped, so callers cannot learn of a
// failure here.
void intel_lspcon_back_to_pcon(lspcon_state* lspcon)
{
    digital_port* port = lspcon_port(lspcon);
    if (intel_lspcon_wait_mode(port, DRM_LSPCON_MODE_PCON) != DRM_LSPCON_MODE_PCON)
        (void)intel_lspcon_to_pcon(port);
}

void intel_lspcon_on_resume(digital_port* port)
{
    vyra_device* dev = lspcon_dev(port);
    // Makes the call harmless on ports for which the firmware tables list no converter.
    if (!intel_bios_port_has_lspcon(dev, port->encoder.port))
        return;
    // A converter that was not found earlier gets another chance here; one already active skips
    // the full probe.
    if (!port->lspcon.active && !intel_lspcon_probe_and_init(port)) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* LSPCON init failed on port %c\n", port_name(port->encoder.port));
        return;
    }
    // LS is the assumption unless native AUX answers below.
    s32 expected = DRM_LSPCON_MODE_LS;
    if (intel_lspcon_native_aux_up(port)) {
        expected = DRM_LSPCON_MODE_PCON;
        int polls = 0;
        // The poll count is tested first, so after 100 sleeps the loop ends without asking again.
        // Running out is only logged; the mode is still checked and corrected below.
        while (polls < lspcon_resume_polls && !intel_dig_port_is_connected(&port->encoder)) {
            msleep(lspcon_resume_poll_ms);
            polls++;
        }
        // A count below the limit means the port reported connected: 7 polls are logged as 70 ms.
        if (polls < lspcon_resume_polls)
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "LSPCON recovering in PCON mode after %u ms\n",
                             static_cast<u32>(polls) * lspcon_resume_poll_ms);
        else
            lspcon_debug(port, "LSPCON DP descriptor mismatch after resume\n");
    }
    // When LS was expected and has settled, the comparison fails on purpose and the code goes on
    // to switch to PCON. Only a converter found in PCON mode returns here.
    if (intel_lspcon_wait_mode(port, expected) == DRM_LSPCON_MODE_PCON)
        return;
    if (intel_lspcon_to_pcon(port))
        lspcon_error(port, "LSPCON resume failed\n");
    else
        lspcon_debug(port, "LSPCON resume success\n");
}

void intel_lspcon_write_dip(intel_encoder* encoder, const crtc_state* cstate, unsigned int type, const void* frame,
                            usize len)
{
    digital_port* port = intel_encoder_to_dig_port(encoder);
    // HDR metadata bypasses the vendor registers and takes the ordinary transcoder path, so AUX is
    // not involved.
    if (type == HDMI_PACKET_TYPE_GAMUT) {
        lspcon_debug(port, "Update HDR metadata for lspcon\n");
        hsw_hdmi_write_dip(encoder, cstate, type, frame, len);
        return;
    }
    // Other frame types are dropped without a message; the vendor paths below handle the AVI frame
    // only.
    if (type != HDMI_INFOFRAME_TYPE_AVI)
        return;
    const u8* bytes = static_cast<const u8*>(frame);
    bool ok = port->lspcon.vendor == LSPCON_VENDOR_MCA ? lspcon_mca_write_avi(port, bytes, len)
                                                       : lspcon_parade_write_avi(port, bytes, len);
    // The hook returns nothing, so a failed transfer is logged and the modeset goes on.
    if (!ok)
        lspcon_error(port, "Failed to write infoframes\n");
}

// Only the gamut packets are kept where they can be read; other buffers
// read as zeros.
void intel_lspcon_read_dip(intel_encoder* encoder, const crtc_state* cstate, unsigned int type, void* frame, usize len)
{
    if (type == HDMI_PACKET_TYPE_GAMUT)
        hsw_hdmi_read_dip(encoder, cstate, type, frame, len);
    else
        memset(frame, 0, len);
}

void intel_lspcon_program_infoframes(intel_encoder* encoder, bool, const crtc_state* cstate,
                                     const drm_kms_connector_state* conn_state)
{
    digital_port* port = intel_encoder_to_dig_port(encoder);
    vyra_device* dev = lspcon_dev(port);
    // An inactive converter may have no valid vendor, and the write path would then pick registers
    // by a meaningless value.
    if (!port->lspcon.active) {
        lspcon_error(port, "Writing infoframes while LSPCON disabled ?\n");
        return;
    }
    hdmi_infoframe_data frame = {};
    if (drm_avi_infoframe_from_mode(&frame.avi, conn_state->connector, &cstate->hw.adjusted_mode)) {
        lspcon_error(port, "couldn't fill AVI infoframe\n");
        return;
    }
    // The converter makes 4:2:0 of the 4:4:4 it is sent.
    frame.avi.colorspace =
        cstate->output_format == INTEL_OUTPUT_FORMAT_YCBCR444 ? HDMI_COLORSPACE_YUV420 : HDMI_COLORSPACE_RGB;
    intel_hdmi_avi_set_ranges(dev, &frame.avi, cstate, conn_state);
    u8 buf[VIDEO_DIP_DATA_SIZE] = {};
    // The buffer size bounds the packing; a negative result is an error and must not reach the
    // cast to usize below, where it would become a huge length.
    int len = hdmi_infoframe_pack_checked(&frame, buf, sizeof(buf));
    if (len < 0) {
        lspcon_error(port, "Failed to pack AVI IF\n");
        return;
    }
    // Uses the port's hook instead of calling a vendor writer directly, so the choice of path
    // stays in one place.
    port->infoframe_write(encoder, cstate, HDMI_INFOFRAME_TYPE_AVI, buf, static_cast<usize>(len));
}

u32 intel_lspcon_dip_active(intel_encoder* encoder, const crtc_state* cstate)
{
    digital_port* port = intel_encoder_to_dig_port(encoder);
    // Register and bit must come from the same vendor: bit 0 of 0x5df for Mega Chips, bit 7 of
    // 0x51e for Parade.
    const bool mca = port->lspcon.vendor == LSPCON_VENDOR_MCA;
    const u32 reg = mca ? lspcon_mca_avi_if_ctrl : lspcon_parade_avi_if_ctrl;
    const u8 bit = mca ? lspcon_mca_avi_if_kickoff : lspcon_parade_avi_if_kickoff;
    u32 active = 0;
    u8 ctrl = 0;
    // An AUX failure is logged and the AVI frame reported as not running; the HDR check below is
    // still made.
    if (drm_dp_aux_read_dpcd_byte(&port->dp.aux, reg, &ctrl) != 1)
        lspcon_dpcd_error(port, true, reg);
    else if (ctrl & bit)
        active |= intel_hdmi_infoframe_type_bit(HDMI_INFOFRAME_TYPE_AVI);
    // Read from the transcoder, not the converter, because that is where the gamut packet was
    // written.
    if (port->lspcon.hdr_capable && hsw_hdmi_dip_enabled(encoder, cstate, HDMI_PACKET_TYPE_GAMUT))
        active |= intel_hdmi_infoframe_type_bit(HDMI_PACKET_TYPE_GAMUT);
    return active;
}

// Goes through the hook, so it also works for a port whose infoframes are not handled by a
// converter.
u32 intel_lspcon_infoframes_active(intel_encoder* encoder, const crtc_state* cstate)
{
    digital_port* port = intel_encoder_to_dig_port(encoder);
    return port->infoframes_active(encoder, cstate);
}

}  // namespace vmod
