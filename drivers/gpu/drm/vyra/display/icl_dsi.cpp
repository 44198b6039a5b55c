// The MIPI DSI output of display version 11 on: one encoder and connector
// for a panel on port A, B or both, through the combo PHYs and the two DSI
// transcoders, with the DSI layer's packets through the command header and
// payload registers.
#include "drivers/gpu/drm/vyra/display/icl_dsi.h"

#include "drivers/gpu/drm/vyra/display/icl_dsi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_backlight.h"
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_clock_gating_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_backlight_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_combo_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_dsi.h"
#include "drivers/gpu/drm/vyra/display/intel_panel.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_transcoder.h"
#include "drivers/gpu/drm/vyra/display/intel_vdsc.h"
#include "drivers/gpu/drm/vyra/display/skl_scaler.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_dsc.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mipi_dsi.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>
#include <vantu/mutex.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

#define idsi_debug(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_KMS, __VA_ARGS__)

// One payload credit is checked for every 4-byte write, so a queue of 64 credits holds 64 * 4 =
// 256 bytes. This limit and payload_credits_all describe the same queue and must change together.
constexpr u32 max_payload_bytes = 256;
constexpr u32 header_credits_all = 16, payload_credits_all = 64;
constexpr u32 packet_header_bytes = 4;
// Enabling and disabling a DDI buffer poll the same idle bit in opposite directions, each with its
// own limit: up to 500 us to leave idle, 8 us to return to it.
constexpr u32 ddi_buf_idle_timeout_us = 500, ddi_buf_disable_timeout_us = 8;
constexpr u32 link_ready_timeout_us = 2500;
constexpr u32 credits_timeout_us = 100, lptx_timeout_us = 20, ulps_timeout_us = 10;
constexpr u32 transcoder_on_timeout_ms = 10, transcoder_off_timeout_ms = 50;
// icl_dsi_poll compares the whole timeout with this limit. The 8 us buffer wait and the 10 us ULPS
// wait spin, because one 10-20 us sleep could use up all their time. The 20 us LPTX wait is not
// below the limit and sleeps.
constexpr u32 busy_wait_limit_us = 20;
// The rate-control model's size in bits, whatever the panel's buffer.
constexpr u16 dsi_dsc_rc_model_size = 8192;

vyra_device* idsi_device(const intel_dsi* intel_dsi) { return encoder_device(&intel_dsi->base); }

// Port A runs on DSI transcoder 0 and combo PHY A, port B on transcoder 1
// and PHY B.
u32 dsi_trans_index(int port) { return port == PORT_B ? 1 : 0; }
transcoder dsi_transcoder(int port) { return port == PORT_B ? TRANSCODER_DSI_C : TRANSCODER_DSI_A; }
u32 dsi_phy(int port) { return static_cast<u32>(port); }

bool is_adl(const vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_ALDERLAKE_S) || IS_PLATFORM(dev, INTEL_ALDERLAKE_P);
}
bool is_jsl_ehl(const vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_JASPERLAKE) || IS_PLATFORM(dev, INTEL_ELKHARTLAKE);
}

// Polls until (register & mask) == value: busy for short waits, sleeping
// 10-20 us between reads for longer ones. 0 or -ETIMEDOUT.
int icl_dsi_poll(vyra_device* dev, vyra_reg reg, u32 mask, u32 value, u32 timeout_us)
{
    // The deadline is absolute, so the time spent in register reads and oversleeping counts
    // against the timeout.
    u64 deadline = zuv_clock_boot_ns() + static_cast<u64>(timeout_us) * 1000;
    for (;;) {
        if ((intel_de_read(dev, reg) & mask) == value)
            return 0;
        // One last read after the deadline decides the result. A thread that was scheduled out
        // past its deadline still returns 0 if the hardware reached the value in the meantime.
        if (zuv_clock_boot_ns() >= deadline)
            return (intel_de_read(dev, reg) & mask) == value ? 0 : -ETIMEDOUT;
        if (timeout_us < busy_wait_limit_us)
            zuv_busy_wait_ns(1000);
        else
            zuv_delay_us(10, 20);
    }
}

// Polls a field until it is above a floor.
int icl_dsi_poll_above(vyra_device* dev, icl_dsi_reg reg, icl_dsi_field field, u32 floor, u32 timeout_us)
{
    // The comparison is strict, so callers pass one less than the level they need. With a floor of
    // 16 - 1 = 15 the wait ends only when all 16 header credits are free. The field is read at
    // least once, even when the timeout is 0.
    u64 deadline = zuv_clock_boot_ns() + static_cast<u64>(timeout_us) * 1000;
    for (;;) {
        if (field_get(field, intel_de_read(dev, reg)) > floor)
            return 0;
        if (zuv_clock_boot_ns() >= deadline)
            return -ETIMEDOUT;
        zuv_delay_us(10, 20);
    }
}

u32 format_bpp(const intel_dsi* intel_dsi) { return intel_dsi_bpp(intel_dsi); }

// The bits per pixel on the link: the compressed rate with DSC.
u32 link_bpp(const intel_dsi* intel_dsi, const crtc_state* cs)
{
    // A null state means no compression and gives the pixel format's own rate.
    if (cs && cs->dsc.compression_enable)
        return static_cast<u32>(cs->dsc.compressed_bpp);
    return format_bpp(intel_dsi);
}

// The AFE clock in kHz.
u32 icl_dsi_afe_clock(const intel_dsi* intel_dsi, const crtc_state* cs)
{
    // Link bits per second spread over the lanes, rounded to nearest, with the product in 64 bits.
    // A pclk of 148500 kHz at 24 bpp on 4 lanes gives 3564000 / 4 = 891000 kHz, and with DSC at 8
    // bpp it gives 297000 kHz. lane_count must not be 0. The escape divider, time-outs,
    // calibration choice and port clock all derive from this value, so they must see the same DSC
    // state.
    u64 bits = static_cast<u64>(link_bpp(intel_dsi, cs)) * intel_dsi->pclk;
    return static_cast<u32>((bits + intel_dsi->lane_count / 2) / intel_dsi->lane_count);
}

// A divisor of 0 gives 0 instead of a division fault. The sum a + b - 1 must stay within 64 bits.
u64 div_round_up_u64(u64 a, u64 b) { return b ? (a + b - 1) / b : 0; }

// Null before a connector is attached, before its panel is allocated, or while the panel has no
// fixed mode. icl_dsi_compute_state then keeps the requested mode as it is.
const drm_kms_mode* idsi_fixed_mode(intel_dsi* intel_dsi)
{
    const connector_panel* panel = intel_dsi->attached_connector ? intel_dsi->attached_connector->panel : nullptr;
    return panel ? panel->fixed_mode : nullptr;
}

bool port_b_unused(const intel_dsi* intel_dsi) { return !(intel_dsi->ports & (1u << PORT_B)); }

// ---------------------------------------------------------------------------
// Packets.

long icl_dsi_host_transfer(mipi_dsi_bus_host* h, const mipi_dsi_message* msg)
{
    // Queues one packet: the header with its flags goes in first, then the payload as dwords.
    // Credits are sampled and not waited for, so a full queue fails at once with -1. On success
    // the result is the bytes queued: 4 for a short packet, 4 + 5 = 9 for a long one with 5
    // payload bytes.
    intel_dsi_host_port* host = to_intel_dsi_host(h);
    vyra_device* dev = idsi_device(host->intel_dsi);
    u32 t = dsi_trans_index(host->port);
    mipi_dsi_wire_packet pkt;
    if (int err = mipi_dsi_build_packet(&pkt, msg))
        return err;

    if (!field_get(FREE_HEADER_CREDIT, intel_de_read(dev, DSI_CMD_TXCTL(t)))) {
        drm_error_print("send pkt header failed, not enough hdr credits\n");
        return -1;
    }
    // The size is tested before the header is written, because a header announcing a payload that
    // cannot follow would already be in the queue.
    if (pkt.payload_length > max_payload_bytes) {
        drm_error_print("payload size exceeds max queue limit\n");
        return -1;
    }
    u32 header = static_cast<u32>(pkt.header[0]) | static_cast<u32>(pkt.header[1]) << 8 |
                 static_cast<u32>(pkt.header[2]) << 16;
    // The register is read back and rewritten, so the flags and the three header bytes of the
    // previous packet are cleared first. Otherwise a short packet sent after a long one would
    // still claim a payload.
    u32 v = intel_de_read(dev, DSI_CMD_TXHDR(t)) & ~(PAYLOAD_PRESENT | VBLANK_FENCE | LP_DATA_TRANSFER | HEADER_BYTES_MASK);
    // The low six bits of the first header byte are the data type. The upper two carry the virtual
    // channel and must not take part in the test.
    if (mipi_dsi_type_is_long_packet(pkt.header[0] & 0x3f))
        v |= PAYLOAD_PRESENT;
    if (msg->flags & MIPI_DSI_MSG_USE_LPM)
        v |= LP_DATA_TRANSFER;
    intel_de_write(dev, DSI_CMD_TXHDR(t), v | header);

    // A credit is checked before every dword, since each write takes one. Bytes are packed with
    // the first one lowest and the last word is padded with zeros: 01 02 03 04 05 goes out as
    // 0x04030201 and then 0x00000005. A short packet has no payload and skips the loop.
    for (u32 at = 0; at < pkt.payload_length; at += 4) {
        if (!field_get(FREE_PLOAD_CREDIT, intel_de_read(dev, DSI_CMD_TXCTL(t)))) {
            drm_error_print("Payload credit not available\n");
            drm_error_print("adding payload to queue failed\n");
            return -1;
        }
        u32 word = 0;
        for (u32 i = 0; i < 4 && at + i < pkt.payload_length; i++)
            word |= static_cast<u32>(pkt.payload[at + i]) << (8 * i);
        intel_de_write(dev, DSI_CMD_TXPYLD(t), word);
    }
    // Nothing comes back through this path: a read asked for bytes it
    // cannot return.
    if (msg->rx_len)
        return -EOPNOTSUPP;
    return static_cast<long>(packet_header_bytes + pkt.payload_length);
}

int icl_dsi_host_attach_nop(mipi_dsi_bus_host*, mipi_dsi_peripheral*) { return 0; }
int icl_dsi_host_detach_nop(mipi_dsi_bus_host*, mipi_dsi_peripheral*) { return 0; }

const mipi_dsi_host_operations icl_dsi_host_ops = {icl_dsi_host_attach_nop, icl_dsi_host_detach_nop,
                                                   icl_dsi_host_transfer};

// Waits until all 16 header credits are back, which means no header is left in the queue. A
// timeout is only logged, so callers go on in either case.
void icl_dsi_wait_header_credits(vyra_device* dev, u32 t)
{
    if (icl_dsi_poll_above(dev, DSI_CMD_TXCTL(t), FREE_HEADER_CREDIT, header_credits_all - 1, credits_timeout_us))
        drm_error_print("DSI header credits not released\n");
}

// Drains the command queues of all ports in four passes: header and payload credits return, a NOP
// is sent, its header credit returns, and LP transmission ends. Free credits show only that the
// queue is empty, while the last check also covers the bits still on the wire. Failures are logged
// and do not stop the enable or disable sequence that called this.
void icl_dsi_wait_cmds_dispatched(intel_dsi* intel_dsi)
{
    vyra_device* dev = idsi_device(intel_dsi);
    for_each_dsi_port(port, intel_dsi->ports)
    {
        u32 t = dsi_trans_index(port);
        icl_dsi_wait_header_credits(dev, t);
        if (icl_dsi_poll_above(dev, DSI_CMD_TXCTL(t), FREE_PLOAD_CREDIT, payload_credits_all - 1, credits_timeout_us))
            drm_error_print("DSI payload credits not released\n");
    }
    // A no-op in LP behind the last command: once it has left, all have.
    for_each_dsi_port(port, intel_dsi->ports)
    {
        mipi_dsi_peripheral* dsi = intel_dsi->dsi_hosts[port]->device;
        // The low-power flag is set on the peripheral itself and is not taken back here, so later
        // DCS commands to this device go out in LP mode too.
        dsi->mode_flags |= MIPI_DSI_MODE_LPM;
        dsi->channel = 0;
        if (mipi_dsi_dcs_send_nop(dsi) < 0)
            drm_error_print("error sending DCS NOP command\n");
    }
    for_each_dsi_port(port, intel_dsi->ports) icl_dsi_wait_header_credits(dev, dsi_trans_index(port));
    for_each_dsi_port(port, intel_dsi->ports)
    {
        if (icl_dsi_poll(dev, DSI_LP_MSG(dsi_trans_index(port)), LPTX_IN_PROGRESS, 0, lptx_timeout_us))
            drm_error_print("LPTX bit not cleared\n");
    }
}

// ---------------------------------------------------------------------------
// Compute.

// Compression from the panel's VBT parameters; a panel without them runs
// uncompressed (0). The state changes only when the whole configuration
// holds: a failure leaves it uncompressed with the pipe bpp of its pixel
// format.
int icl_dsi_dsc_compute_config(intel_encoder* encoder, crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    // The deepest component the DSC engine is given: 10 bits on version 11, 12 bits from version
    // 12 on.
    const int max_bpc = DISPLAY_VER(dev) < 12 ? 10 : 12;
    vbt_dsi_dsc_config vbt;
    if (!intel_bios_fill_dsi_dsc_config(dev, encoder->port, cs->hw.adjusted_mode.crtc_hdisplay, &vbt, max_bpc))
        return 0;
    if (vbt.pipe_bpp < 24)
        return -EINVAL;

    // Kept for the failure path below, which must undo the fields written before the rate-control
    // parameters are known to work.
    const int old_pipe_bpp = cs->pipe_bpp;
    cs->pipe_bpp = vbt.pipe_bpp;
    cs->dsc.compressed_bpp = static_cast<u16>(vbt.compressed_bpp);
    cs->dsc.slice_count = vbt.slice_count;
    // More than one slice per line splits the picture over two DSC engines, and a single slice
    // uses one.
    cs->dsc.dsc_split = vbt.slice_count > 1;
    dsc_stream_config* c = &cs->dsc.config;
    *c = {};
    c->dsc_version_major = vbt.version_major;
    c->dsc_version_minor = vbt.version_minor;
    c->slice_count = vbt.slice_count;
    c->slice_height = vbt.slice_height;
    c->line_buf_depth = vbt.line_buf_depth;
    c->block_pred_enable = vbt.block_pred_enable;
    c->convert_rgb = true;
    c->rc_model_size = dsi_dsc_rc_model_size;

    // This step comes before the checks below, which read the slice and picture sizes, and before
    // drm_dsc_calc_rc_params, which derives the remaining values from the finished configuration.
    // The checks only warn. Their zero tests come first so that an empty slice size does not lead
    // to a modulo by 0.
    int ret = intel_vdsc_compute_rc_params(encoder, cs);
    if (!ret) {
        vyra_warn_on(dev, c->vbr_enable, "drm_WARN_ON(vdsc_cfg->vbr_enable)");
        vyra_warn_on(dev, c->simple_422, "drm_WARN_ON(vdsc_cfg->simple_422)");
        vyra_warn_on(dev, !c->slice_width || c->pic_width % c->slice_width,
                     "drm_WARN_ON(vdsc_cfg->pic_width % vdsc_cfg->slice_width)");
        vyra_warn_on(dev, c->slice_height < 8, "drm_WARN_ON(vdsc_cfg->slice_height < 8)");
        vyra_warn_on(dev, !c->slice_height || c->pic_height % c->slice_height,
                     "drm_WARN_ON(vdsc_cfg->pic_height % vdsc_cfg->slice_height)");
        ret = drm_dsc_calc_rc_params(c);
    }
    if (ret) {
        cs->pipe_bpp = old_pipe_bpp;
        cs->dsc = {};
        return ret;
    }
    // Set last, because link_bpp and the transcoder code switch to the compressed rate on this
    // flag alone.
    cs->dsc.compression_enable = true;
    return 0;
}

// Fills the state for a modeset. The panel's fixed mode replaces the requested timings before the
// panel fitter is computed, since the fitter scales to the adjusted mode. Only a fitter failure
// rejects the state. A DSC failure is logged and the mode goes on uncompressed.
int icl_dsi_compute_state(intel_encoder* encoder, crtc_state* cs, drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dsi* intel_dsi = enc_to_intel_dsi(encoder);
    drm_kms_mode* adjusted = &cs->hw.adjusted_mode;
    cs->output_format = INTEL_OUTPUT_FORMAT_RGB;
    if (const drm_kms_mode* fixed = idsi_fixed_mode(intel_dsi))
        intel_panel_apply_fixed_mode(fixed, adjusted);
    if (int ret = intel_panel_pch_pfit_compute(cs, conn_state))
        return ret;

    adjusted->flags = 0;
    // A dual link is described by port A's transcoder. Only a panel on port B alone is described
    // by the second one, and the code that programs the link walks the port mask to reach both.
    cs->cpu_transcoder = intel_dsi->ports == (1u << PORT_B) ? TRANSCODER_DSI_C : TRANSCODER_DSI_A;
    // Every format except RGB888 gets 18 bits in the pipe, RGB565 included. The DSC step below may
    // replace this with the VBT's pipe bpp, so it has to run afterwards.
    cs->pipe_bpp = intel_dsi->pixel_format == PIXEL_FORMAT_RGB888 ? 24 : 18;
    cs->clock_set = true;

    if (icl_dsi_dsc_compute_config(encoder, cs))
        idsi_debug(dev, "Attempting to use DSC failed\n");

    // Must follow the DSC decision, because the AFE clock depends on the compressed rate. An AFE
    // clock of 891000 kHz gives a port clock of 178200, and the same mode compressed from 24 to 8
    // bpp gives 297000 / 5 = 59400.
    cs->port_clock = static_cast<int>(icl_dsi_afe_clock(intel_dsi, cs) / 5);

    // These flags record which port's tearing-effect signal paces a command-mode panel, and
    // icl_dsi_request_frame_update picks its port from them. A dual link sets both.
    if (intel_dsi->cmd_mode) {
        if (intel_dsi->ports & (1u << PORT_A))
            cs->pipe_mode_flags |= INTEL_MODE_FLAG_DSI_USE_TE0;
        if (intel_dsi->ports & (1u << PORT_B))
            cs->pipe_mode_flags |= INTEL_MODE_FLAG_DSI_USE_TE1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Before the PLL.

void icl_dsi_grab_io_power(intel_dsi* intel_dsi)
{
    // Takes one IO power reference per port and stores it in io_wakeref, where
    // icl_dsi_disable_output finds it for release. A slot that is still filled draws a warning,
    // since overwriting it would lose the earlier reference.
    vyra_device* dev = idsi_device(intel_dsi);
    for_each_dsi_port(port, intel_dsi->ports)
    {
        vyra_warn_on(dev, intel_dsi->io_wakeref[port], "drm_WARN_ON(intel_dsi->io_wakeref[port])");
        intel_dsi->io_wakeref[port] = intel_display_power_acquire(
            dev, port == PORT_A ? power_domain::PORT_DDI_A_IO : power_domain::PORT_DDI_B_IO);
    }
}

void icl_dsi_prepare_pll(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                         const drm_kms_connector_state*)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dsi* intel_dsi = enc_to_intel_dsi(encoder);
    // The combo PHY is switched to DSI mode before its IO power is requested.
    // icl_dsi_disable_output undoes the two in reverse: power first, then the mode.
    for_each_dsi_port(port, intel_dsi->ports)
        intel_de_rmw(dev, ICL_DSI_IO_MODECTL(static_cast<u32>(port)), 0, COMBO_PHY_MODE_DSI);
    icl_dsi_grab_io_power(intel_dsi);

    u32 afe = icl_dsi_afe_clock(intel_dsi, cs);
    u32 divider;
    // The divider keeps the escape clock at or below 20 MHz. In general an AFE clock of 891000 kHz
    // gives 891000 / 20000, rounded up to 45. On Alder Lake the divider is 8 times an odd number
    // of at least 3: 891000 / 160000 rounds up to 6, becomes 7, and gives 56. Rounding upwards can
    // only slow the clock, so the ceiling holds.
    if (is_adl(dev)) {
        u32 w = static_cast<u32>(div_round_up_u64(afe, 160000));
        w += (w + 1) % 2;  // odd
        if (w < 3)
            w = 3;
        divider = 8 * w;
    } else {
        divider = static_cast<u32>(div_round_up_u64(afe, 20000));
    }
    divider &= ICL_ESC_CLK_DIV_MASK;
    // The divider exists twice, in the DSI controller and in the PHY, and both get the same value.
    // Each write is read back so that it has reached the hardware before the next step.
    for_each_dsi_port(port, intel_dsi->ports)
    {
        intel_de_write(dev, ICL_DSI_ESC_CLK_DIV(static_cast<u32>(port)), divider);
        intel_de_posting_read(dev, ICL_DSI_ESC_CLK_DIV(static_cast<u32>(port)));
    }
    for_each_dsi_port(port, intel_dsi->ports)
    {
        intel_de_write(dev, ICL_DPHY_ESC_CLK_DIV(dsi_phy(port)), divider);
        intel_de_posting_read(dev, ICL_DPHY_ESC_CLK_DIV(dsi_phy(port)));
    }
    if (is_adl(dev)) {
        for_each_dsi_port(port, intel_dsi->ports)
        {
            intel_de_write(dev, ADL_MIPIO_DW(dsi_phy(port)), 0);
            intel_de_posting_read(dev, ADL_MIPIO_DW(dsi_phy(port)));
        }
    }
}

// ---------------------------------------------------------------------------
// Before the pipe.

void icl_dsi_map_pll(intel_dsi* intel_dsi, const crtc_state* cs)
{
    vyra_device* dev = idsi_device(intel_dsi);
    intel_shared_dpll* pll = cs->shared_dpll;
    if (vyra_warn_on(dev, !pll, "drm_WARN_ON(!pll)"))
        return;
    // ICL_DPCLKA_CFGCR0 holds the clock selection and gate bits of several PHYs, so the
    // read-modify-write runs under the DPLL lock. Without it a change made for another port at the
    // same time could be lost.
    mutex_guard guard(&dev->dpll.lock);
    u32 v = intel_de_read(dev, ICL_DPCLKA_CFGCR0);
    for_each_dsi_port(port, intel_dsi->ports)
    {
        u32 shift = ICL_DPCLKA_CFGCR0_DDI_CLK_SEL_SHIFT(dsi_phy(port));
        v = (v & ~(DPCLKA_CFGCR0_DDI_CLK_SEL_BITS << shift)) | static_cast<u32>(pll->info->id) << shift;
    }
    // Two writes in this order: the first selects the PLL and leaves the gate bits as they were,
    // the second opens the gates. The clock source is therefore already chosen when the clock
    // starts to run.
    intel_de_write(dev, ICL_DPCLKA_CFGCR0, v);
    for_each_dsi_port(port, intel_dsi->ports) v &= ~ICL_DPCLKA_CFGCR0_DDI_CLK_OFF(dsi_phy(port));
    intel_de_write(dev, ICL_DPCLKA_CFGCR0, v);
    intel_de_posting_read(dev, ICL_DPCLKA_CFGCR0);
}

// Sets or clears the clock-off bits of all the encoder's ports in one update, under the same lock
// as icl_dsi_map_pll. Gated means the bits are set.
void icl_dsi_set_clocks_gated(intel_dsi* intel_dsi, bool gated)
{
    vyra_device* dev = idsi_device(intel_dsi);
    mutex_guard guard(&dev->dpll.lock);
    u32 off = 0;
    for_each_dsi_port(port, intel_dsi->ports) off |= ICL_DPCLKA_CFGCR0_DDI_CLK_OFF(dsi_phy(port));
    intel_de_rmw(dev, ICL_DPCLKA_CFGCR0, off, gated ? off : 0);
}

// Sets up how the PHY lanes drive the link. LOADGEN_SELECT ends up set on lanes 0, 1 and 3 and
// clear on lane 2 and the AUX lane, so it is written lane by lane. The latency fields are equal on
// all data lanes and go through the group register.
void icl_dsi_sequence_lanes(intel_dsi* intel_dsi)
{
    vyra_device* dev = idsi_device(intel_dsi);
    for_each_dsi_port(port, intel_dsi->ports)
    {
        u32 phy = dsi_phy(port);
        intel_de_rmw(dev, ICL_PORT_TX_DW4_AUX(phy), LOADGEN_SELECT, 0);
        for (u32 lane = 0; lane < 4; lane++)
            intel_de_rmw(dev, ICL_PORT_TX_DW4_LN(phy, lane), LOADGEN_SELECT, lane == 2 ? 0 : LOADGEN_SELECT);
        intel_de_rmw_field(dev, ICL_PORT_TX_DW2_AUX(phy), FRC_LATENCY_OPTIM, 5);
        // A group write gives all data lanes one value, so the rest of the word is taken from lane
        // 0. The AUX lane has its own register and is updated separately; the steps in
        // icl_dsi_program_voltage_swing follow the same pattern.
        u32 v = field_replace(FRC_LATENCY_OPTIM, intel_de_read(dev, ICL_PORT_TX_DW2_LN0(phy)), 5);
        intel_de_write(dev, ICL_PORT_TX_DW2_GRP(phy), v);
        if (is_jsl_ehl(dev) || DISPLAY_VER(dev) >= 12) {
            intel_de_rmw_field(dev, ICL_PORT_PCS_DW1_AUX(phy), PCS_LATENCY_OPTIM, 0);
            v = field_replace(PCS_LATENCY_OPTIM, intel_de_read(dev, ICL_PORT_PCS_DW1_LN0(phy)), 1);
            intel_de_write(dev, ICL_PORT_PCS_DW1_GRP(phy), v);
        }
    }
}

// The swing and coefficient values are written while TX_TRAINING_EN is clear, and setting the bit
// again at the end puts them into effect. Each pass covers all ports before the next begins, so
// both halves of a dual link move through the sequence together. Values written after the last
// pass would miss that edge.
void icl_dsi_program_voltage_swing(intel_dsi* intel_dsi)
{
    vyra_device* dev = idsi_device(intel_dsi);
    for_each_dsi_port(port, intel_dsi->ports)
    {
        u32 phy = dsi_phy(port);
        intel_de_write(dev, ICL_PORT_PCS_DW1_GRP(phy), intel_de_read(dev, ICL_PORT_PCS_DW1_LN0(phy)) & ~COMMON_KEEPER_EN);
        intel_de_rmw(dev, ICL_PORT_PCS_DW1_AUX(phy), COMMON_KEEPER_EN, 0);
    }
    for_each_dsi_port(port, intel_dsi->ports) intel_de_rmw_field(dev, ICL_PORT_CL_DW5(dsi_phy(port)), CL_DW5_SUS_CLOCK, 3);
    for_each_dsi_port(port, intel_dsi->ports)
    {
        u32 phy = dsi_phy(port);
        intel_de_write(dev, ICL_PORT_TX_DW5_GRP(phy), intel_de_read(dev, ICL_PORT_TX_DW5_LN0(phy)) & ~TX_TRAINING_EN);
        intel_de_rmw(dev, ICL_PORT_TX_DW5_AUX(phy), TX_TRAINING_EN, 0);
    }
    for_each_dsi_port(port, intel_dsi->ports)
    {
        u32 phy = dsi_phy(port);
        u32 v = (intel_de_read(dev, ICL_PORT_TX_DW5_LN0(phy)) & ~TX_DW5_SWING_CLEAR) | TX_DW5_SWING_DSI;
        intel_de_write(dev, ICL_PORT_TX_DW5_GRP(phy), v);
        intel_de_rmw(dev, ICL_PORT_TX_DW5_AUX(phy), TX_DW5_SWING_CLEAR, TX_DW5_SWING_DSI);
        v = (intel_de_read(dev, ICL_PORT_TX_DW2_LN0(phy)) & ~TX_DW2_SWING_CLEAR) | TX_DW2_SWING_DSI;
        intel_de_write(dev, ICL_PORT_TX_DW2_GRP(phy), v);
        intel_de_rmw(dev, ICL_PORT_TX_DW2_AUX(phy), TX_DW2_SWING_CLEAR, TX_DW2_SWING_DSI);
        intel_de_rmw(dev, ICL_PORT_TX_DW4_AUX(phy), TX_DW4_COEFF_MASK, TX_DW4_DSI_COEFF);
        // Per lane: the group register does not reach the coefficients.
        for (u32 lane = 0; lane < 4; lane++)
            intel_de_rmw(dev, ICL_PORT_TX_DW4_LN(phy, lane), TX_DW4_COEFF_MASK, TX_DW4_DSI_COEFF);
    }
    for_each_dsi_port(port, intel_dsi->ports)
    {
        u32 phy = dsi_phy(port);
        intel_de_write(dev, ICL_PORT_TX_DW5_GRP(phy), intel_de_read(dev, ICL_PORT_TX_DW5_LN0(phy)) | TX_TRAINING_EN);
        intel_de_rmw(dev, ICL_PORT_TX_DW5_AUX(phy), 0, TX_TRAINING_EN);
    }
}

void icl_dsi_enable_ddi_buffers(intel_dsi* intel_dsi)
{
    vyra_device* dev = idsi_device(intel_dsi);
    for_each_dsi_port(port, intel_dsi->ports)
    {
        intel_de_rmw(dev, DDI_BUF_CTL(static_cast<u32>(port)), 0, DDI_BUF_CTL_ENABLE);
        // Waits for the buffer to leave idle, up to 500 us. A timeout is logged for the port and
        // the sequence continues.
        if (icl_dsi_poll(dev, DDI_BUF_CTL(static_cast<u32>(port)), DDI_BUF_IS_IDLE, 0, ddi_buf_idle_timeout_us))
            drm_error_print("DDI port:%c buffer idle\n", port_name(port));
    }
}

// Loads the timings that icl_dphy_param_init worked out once at set-up. The clock, data and
// turn-around values exist both in the PHY and in the DSI controller, and each pair is written
// with the same value, so a change to one write needs the same change to the other.
void icl_dsi_setup_dphy_timings(intel_dsi* intel_dsi, const crtc_state* cs)
{
    vyra_device* dev = idsi_device(intel_dsi);
    for_each_dsi_port(port, intel_dsi->ports)
        intel_de_rmw_field(dev, DSI_T_INIT_MASTER(static_cast<u32>(port)), T_INIT_MASTER_VALUE, intel_dsi->init_count);
    for_each_dsi_port(port, intel_dsi->ports)
    {
        intel_de_write(dev, DPHY_CLK_TIMING_PARAM(dsi_phy(port)), intel_dsi->dphy_param_reg);
        intel_de_write(dev, DSI_CLK_TIMING_PARAM(static_cast<u32>(port)), intel_dsi->dphy_param_reg);
    }
    for_each_dsi_port(port, intel_dsi->ports)
    {
        intel_de_write(dev, DPHY_DATA_TIMING_PARAM(dsi_phy(port)), intel_dsi->dphy_data_lane_reg);
        intel_de_write(dev, DSI_DATA_TIMING_PARAM(static_cast<u32>(port)), intel_dsi->dphy_data_lane_reg);
    }
    // Slow links need the turn-around sure time overridden to 0.
    if (DISPLAY_VER(dev) == 11 && icl_dsi_afe_clock(intel_dsi, cs) <= 800000) {
        for_each_dsi_port(port, intel_dsi->ports)
        {
            intel_de_rmw(dev, DPHY_TA_TIMING_PARAM(dsi_phy(port)), TA_SURE_MASK, TA_SURE_OVERRIDE);
            intel_de_rmw(dev, DSI_TA_TIMING_PARAM(static_cast<u32>(port)), TA_SURE_MASK, TA_SURE_OVERRIDE);
        }
    }
    if (is_jsl_ehl(dev)) {
        for_each_dsi_port(port, intel_dsi->ports)
            intel_de_rmw(dev, ICL_DPHY_CHKN(dsi_phy(port)), 0, ICL_DPHY_CHKN_AFE_OVER_PPI_STRAP);
    }
}

void icl_dsi_config_util_pin(intel_dsi* intel_dsi, bool on)
{
    vyra_device* dev = idsi_device(intel_dsi);
    // The TE line of a command-mode panel on port A comes in on the pin.
    if (!intel_dsi->cmd_mode || !port_b_unused(intel_dsi))
        return;
    constexpr u32 util_pin_input = 1u << 19;
    if (on)
        intel_de_rmw(dev, UTIL_PIN_CTL, 0, UTIL_PIN_ENABLE | util_pin_input);
    else
        intel_de_rmw(dev, UTIL_PIN_CTL, UTIL_PIN_ENABLE, 0);
}

void icl_dsi_program_timeouts(intel_dsi* intel_dsi, const crtc_state* cs)
{
    vyra_device* dev = idsi_device(intel_dsi);
    // Escape-clock periods over the bit clock: 64 bits, the product of
    // the time-out, 8000000 and the divisor do not fit in 32.
    u64 divisor = static_cast<u64>(intel_dsi_escape_tlpx_ns(intel_dsi)) * icl_dsi_afe_clock(intel_dsi, cs) * 1000;
    // The time-outs are rounded up so that none becomes shorter than asked. With a TLPX of 50 ns
    // and an AFE clock of 891000 kHz the divisor is 44550000000, and a VBT time-out of 65535
    // becomes 524280000000 / 44550000000, rounded up to 12. A time-out of 0 stays 0.
    u64 hs = div_round_up_u64(static_cast<u64>(intel_dsi->hs_transmit_timeout) * 8000000, divisor);
    u64 lp = div_round_up_u64(static_cast<u64>(intel_dsi->lp_rx_timeout) * 8000000, divisor);
    u64 ta = div_round_up_u64(static_cast<u64>(intel_dsi->turnaround_timeout) * 8000000, divisor);
    for_each_dsi_port(port, intel_dsi->ports)
    {
        u32 t = dsi_trans_index(port);
        intel_de_rmw_field(dev, DSI_HSTX_TO(t), HSTX_TIMEOUT_VALUE, static_cast<u32>(hs));
        intel_de_rmw_field(dev, DSI_LPRX_HOST_TO(t), LPRX_TIMEOUT_VALUE, static_cast<u32>(lp));
        intel_de_rmw_field(dev, DSI_TA_TO(t), TA_TIMEOUT_VALUE, static_cast<u32>(ta));
    }
}

u32 icl_dsi_format_bits(intel_dsi* intel_dsi, const crtc_state* cs)
{
    // Compression overrides the panel's pixel format, since the link then carries DSC data and not
    // pixels. An unknown format is reported and sent as RGB565.
    if (cs->dsc.compression_enable)
        return PIX_FMT_COMPRESSED;
    switch (intel_dsi->pixel_format) {
    case PIXEL_FORMAT_RGB888:
        return PIX_FMT_RGB888;
    case PIXEL_FORMAT_RGB666_LOOSE:
        return PIX_FMT_RGB666_LOOSE;
    case PIXEL_FORMAT_RGB666:
        return PIX_FMT_RGB666_PACKED;
    case PIXEL_FORMAT_RGB565:
        return PIX_FMT_RGB565;
    default:
        VYRA_MISSING_CASE("intel_dsi->pixel_format", intel_dsi->pixel_format);
        return PIX_FMT_RGB565;
    }
}

// Only the two non-burst video formats have a mode here. Any other value is reported and runs with
// sync events.
u32 icl_dsi_op_mode(intel_dsi* intel_dsi)
{
    if (intel_dsi->cmd_mode)
        return CMD_MODE_NO_GATE;
    switch (intel_dsi->video_mode_format) {
    case VIDEO_MODE_NON_BURST_WITH_SYNC_PULSE:
        return VIDEO_MODE_SYNC_PULSE;
    case VIDEO_MODE_NON_BURST_WITH_SYNC_EVENTS:
        return VIDEO_MODE_SYNC_EVENT;
    default:
        VYRA_MISSING_CASE("intel_dsi->video_mode_format", intel_dsi->video_mode_format);
        return VIDEO_MODE_SYNC_EVENT;
    }
}

// Sets the packet format and operating mode per port, links the two transcoders for a dual link,
// then connects them to the pipe and enables the DDI function. The wait for LINK_READY comes last,
// because the panel commands that icl_dsi_prepare_enable sends next need a working link.
void icl_dsi_configure_transcoder(intel_dsi* intel_dsi, const crtc_state* cs)
{
    vyra_device* dev = idsi_device(intel_dsi);
    const device_info_record& info = *INTEL_INFO(dev);
    u32 afe = icl_dsi_afe_clock(intel_dsi, cs);
    for_each_dsi_port(port, intel_dsi->ports)
    {
        u32 t = dsi_trans_index(port);
        u32 v = intel_de_read(dev, ICL_DSI_TRANS_FUNC_CONF(t));
        v = intel_dsi->eot_enabled ? v & ~EOTP_DISABLED : v | EOTP_DISABLED;
        // Link calibration at start-up is requested from 1500000 kHz upwards. Below that the field
        // keeps the value read from the register.
        if (afe > 1499999)
            v = field_replace(LINK_CALIBRATION, v, CALIBRATION_ENABLED_INITIAL_ONLY);
        v = field_replace(CONTINUOUS_CLK, v, intel_dsi->clockstop ? 0 : CLK_HS_CONTINUOUS);
        v = field_replace(CLK_ENTER_LP_AFTER_DATA, v, 0);
        v = intel_dsi->bgr_order ? v | COLOR_IN_BGR : v & ~COLOR_IN_BGR;
        // The whole format field goes, the compressed code's third bit too.
        v = (v & ~PIX_FMT.mask) | icl_dsi_format_bits(intel_dsi, cs);
        if (DISPLAY_VER(dev) >= 12 && !intel_dsi->cmd_mode)
            v |= BLANKING_PACKET_ENABLE;
        v = field_replace(OP_MODE, v, icl_dsi_op_mode(intel_dsi));
        if (intel_dsi->cmd_mode)
            v |= TE_SOURCE_GPIO;
        intel_de_write(dev, ICL_DSI_TRANS_FUNC_CONF(t), v);
    }

    if (intel_dsi->dual_link) {
        // Port sync ties the two transcoders together so that both halves of the picture run in
        // step.
        for_each_dsi_port(port, intel_dsi->ports)
            intel_de_rmw(dev, TRANS_DDI_FUNC_CTL2(info, dsi_transcoder(port)), 0, PORT_SYNC_MODE_ENABLE);
        pipe p = crtc_of_state(cs)->pipe;
        icl_dsi_dss_reg ctl1 = ICL_DSI_DSS_CTL1(DISPLAY_VER(dev), static_cast<u32>(p));
        icl_dsi_dss_reg ctl2 = ICL_DSI_DSS_CTL2(DISPLAY_VER(dev), static_cast<u32>(p));
        u32 v = intel_de_read(dev, ctl1);
        v = (v & ~DSS_OVERLAP_MASK) | static_cast<u32>(intel_dsi->pixel_overlap) << DSS_OVERLAP_SHIFT | DSS_SPLITTER_ENABLE;
        if (intel_dsi->dual_link == DSI_DUAL_LINK_FRONT_BACK) {
            // In front/back mode each link carries half the line plus the overlap: 2560 pixels
            // with an overlap of 8 need 2560 / 2 + 8 = 1288. A depth above the maximum is logged
            // and then cut to the width of the field. Interleaved mode needs no depth.
            u32 depth = static_cast<u32>(cs->hw.adjusted_mode.crtc_hdisplay) / 2 + intel_dsi->pixel_overlap;
            if (depth > DSS_MAX_BUFFER_DEPTH)
                drm_error_print("DL buffer depth exceed max value\n");
            v = (v & ~(DSS_BUFFER_DEPTH_MASK | DSS_DUAL_LINK_INTERLEAVE)) | (depth & DSS_BUFFER_DEPTH_MASK);
            intel_de_rmw(dev, ctl2, DSS_BUFFER_DEPTH_MASK, depth & DSS_BUFFER_DEPTH_MASK);
        } else {
            v |= DSS_DUAL_LINK_INTERLEAVE;
        }
        intel_de_write(dev, ctl1, v);
    }

    pipe p = crtc_of_state(cs)->pipe;
    u32 input;
    // The codes for the pipes are not consecutive: A is 0, B to D are 5 to 7.
    // icl_dsi_read_hw_state decodes the same values and must be kept in line with this switch.
    switch (p) {
    case PIPE_A:
        input = 0;
        break;
    case PIPE_B:
        input = 5;
        break;
    case PIPE_C:
        input = 6;
        break;
    case PIPE_D:
        input = 7;
        break;
    default:
        VYRA_MISSING_CASE("pipe", p);
        input = 0;
        break;
    }
    for_each_dsi_port(port, intel_dsi->ports)
    {
        transcoder_reg ctl = TRANS_DDI_FUNC_CTL(info, dsi_transcoder(port));
        u32 v = intel_de_read(dev, ctl);
        // The field holds the lane count less one, so 4 lanes are written as 3.
        v = field_replace(TRANS_DDI_PORT_WIDTH, v, intel_dsi->lane_count - 1);
        v = field_replace(TRANS_DDI_EDP_INPUT, v, input);
        intel_de_write(dev, ctl, v | TRANS_DDI_FUNC_ENABLE);
    }
    for_each_dsi_port(port, intel_dsi->ports)
    {
        if (icl_dsi_poll(dev, ICL_DSI_TRANS_FUNC_CONF(dsi_trans_index(port)), LINK_READY, LINK_READY, link_ready_timeout_us))
            drm_error_print("DSI link not ready\n");
    }
}

void icl_dsi_set_max_return_size(intel_dsi* intel_dsi)
{
    vyra_device* dev = idsi_device(intel_dsi);
    for_each_dsi_port(port, intel_dsi->ports)
    {
        u32 dwords = field_get(NUMBER_RX_PLOAD_DW, intel_de_read(dev, DSI_CMD_RXCTL(dsi_trans_index(port))));
        // The host's receive queue is counted in dwords and the panel's limit in bytes, hence the
        // factor of 4: 16 dwords allow replies of 64 bytes. This is itself a packet on the link,
        // so it can only go out after icl_dsi_configure_transcoder.
        int ret = mipi_dsi_max_return_size_set(intel_dsi->dsi_hosts[port]->device, static_cast<u16>(dwords * 4));
        if (ret < 0)
            drm_error_print("error setting max return pkt size%d\n", static_cast<int>(dwords * 4));
    }
}

// Packs two timings into one register, each stored less one: 1920 and 2200 become 1919 | 2199 <<
// 16 = 0x0897077F. Both inputs must be at least 1, because 0 would wrap and spoil the other half.
u32 icl_timing_pair(u32 low, u32 high) { return (low - 1) | (high - 1) << 16; }

void icl_dsi_set_transcoder_timings(intel_dsi* intel_dsi, const crtc_state* cs)
{
    vyra_device* dev = idsi_device(intel_dsi);
    const device_info_record& info = *INTEL_INFO(dev);
    const drm_kms_mode* mode = &cs->hw.adjusted_mode;
    u64 mul = 1, div = 1;
    // With DSC the horizontal totals and sync positions shrink by the ratio of compressed to plain
    // bpp, rounded up, while the active width stays in pixels. At 8 of 24 bpp an htotal of 2200
    // becomes 2200 * 8 / 24, rounded up to 734.
    if (cs->dsc.compression_enable) {
        mul = static_cast<u64>(cs->dsc.compressed_bpp);
        div = format_bpp(intel_dsi);
    }
    u32 hactive = mode->crtc_hdisplay;
    // A command-mode panel refreshes itself, so the mode's blanking does not apply and a fixed 160
    // pixels follow the active ones: 1080 active pixels give 1240 before any compression.
    u32 htotal = intel_dsi->cmd_mode ? static_cast<u32>(div_round_up_u64((hactive + 160) * mul, div))
                                     : static_cast<u32>(div_round_up_u64(mode->crtc_htotal * mul, div));
    u32 hsync_start = static_cast<u32>(div_round_up_u64(mode->crtc_hsync_start * mul, div));
    u32 hsync_end = static_cast<u32>(div_round_up_u64(mode->crtc_hsync_end * mul, div));
    u32 hsync_size = hsync_end - hsync_start;
    u32 hback_porch = htotal - hsync_end;
    u32 vactive = mode->crtc_vdisplay;
    u32 vtotal;
    if (!intel_dsi->cmd_mode) {
        vtotal = mode->crtc_vtotal;
    } else {
        // The line time in 1/65536 us, at least 1: 400 us of lines after
        // the picture for the panel to take a frame.
        u32 afe = icl_dsi_afe_clock(intel_dsi, cs);
        u64 line_fp = afe ? (1000000ull << 16) * htotal * (link_bpp(intel_dsi, cs) / 8) /
                                (static_cast<u64>(afe) * intel_dsi->lane_count * 1000)
                          : 1;
        if (!line_fp)
            line_fp = 1;
        vtotal = vactive + static_cast<u32>(div_round_up_u64(400ull << 16, line_fp));
    }
    u32 vsync_start = mode->crtc_vsync_start, vsync_end = mode->crtc_vsync_end;
    // Taken from the full-line values, so it must stay ahead of the block that halves htotal for a
    // dual link.
    u32 vsync_shift = hsync_start - htotal / 2;

    if (intel_dsi->dual_link) {
        // Each port of a dual link carries half the line. A 2560 pixel line gives 1280 per port
        // when interleaved and 1288 in front/back mode with an overlap of 8.
        hactive /= 2;
        if (intel_dsi->dual_link == DSI_DUAL_LINK_FRONT_BACK)
            hactive += intel_dsi->pixel_overlap;
        htotal /= 2;
    }
    // The range checks in this method only log. The timings are programmed in any case.
    if (mode->crtc_hdisplay < 256)
        drm_error_print("hactive is less then 256 pixels\n");
    if (intel_dsi->pixel_format == PIXEL_FORMAT_RGB666_LOOSE && hactive % 4)
        drm_error_print("hactive pixels are not multiple of 4\n");

    for_each_dsi_port(port, intel_dsi->ports)
        intel_de_write(dev, TRANS_HTOTAL(info, dsi_transcoder(port)), icl_timing_pair(hactive, htotal));
    if (!intel_dsi->cmd_mode) {
        if (intel_dsi->video_mode_format == VIDEO_MODE_NON_BURST_WITH_SYNC_PULSE && hsync_size < 16)
            drm_error_print("hsync size < 16 pixels\n");
        if (hback_porch < 16)
            drm_error_print("hback porch < 16 pixels\n");
        // The sync positions are halved only here, after the shift and the back porch were taken
        // from their full-line values. Command mode programs no sync registers and does not need
        // them.
        if (intel_dsi->dual_link) {
            hsync_start /= 2;
            hsync_end /= 2;
        }
        for_each_dsi_port(port, intel_dsi->ports)
            intel_de_write(dev, TRANS_HSYNC(info, dsi_transcoder(port)), icl_timing_pair(hsync_start, hsync_end));
    }
    for_each_dsi_port(port, intel_dsi->ports)
        intel_de_write(dev, TRANS_VTOTAL(info, dsi_transcoder(port)), icl_timing_pair(vactive, vtotal));
    if (vsync_end < vsync_start || vsync_end > vtotal)
        drm_error_print("Invalid vsync_end value\n");
    if (vsync_start < vactive)
        drm_error_print("vsync_start less than vactive\n");
    if (!intel_dsi->cmd_mode) {
        for_each_dsi_port(port, intel_dsi->ports)
        {
            intel_de_write(dev, TRANS_VSYNC(info, dsi_transcoder(port)), icl_timing_pair(vsync_start, vsync_end));
            intel_de_write(dev, TRANS_VSYNCSHIFT(info, dsi_transcoder(port)), vsync_shift);
        }
    }
    // Version 12 on reads the vertical blank from its own register.
    if (DISPLAY_VER(dev) >= 12) {
        for_each_dsi_port(port, intel_dsi->ports)
            intel_de_write(dev, TRANS_VBLANK(info, dsi_transcoder(port)), icl_timing_pair(vactive, vtotal));
    }
}

// Brings the link up and then the panel: clock, PHY lanes, buffers, timings, transcoder function,
// and only then packets, since the VBT sequences may send commands over the link. DSC and the
// transcoder timings follow once those commands have left. The transcoder itself starts later, in
// icl_dsi_enable_output.
void icl_dsi_prepare_enable(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                            const drm_kms_connector_state*)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dsi* intel_dsi = enc_to_intel_dsi(encoder);

    icl_dsi_map_pll(intel_dsi, cs);
    for_each_dsi_port(port, intel_dsi->ports)
        intel_combo_phy_set_lane_power(dev, static_cast<phy>(dsi_phy(port)), true,
                                       static_cast<int>(intel_dsi->lane_count), false);
    icl_dsi_sequence_lanes(intel_dsi);
    icl_dsi_program_voltage_swing(intel_dsi);
    icl_dsi_enable_ddi_buffers(intel_dsi);
    icl_dsi_setup_dphy_timings(intel_dsi, cs);
    icl_dsi_config_util_pin(intel_dsi, true);
    icl_dsi_program_timeouts(intel_dsi, cs);
    icl_dsi_configure_transcoder(intel_dsi, cs);
    // The clocks opened by icl_dsi_map_pll are gated again once the transcoder function is
    // configured. The disable path opens them again for as long as it switches the buffers off.
    icl_dsi_set_clocks_gated(intel_dsi, true);
    icl_dsi_set_max_return_size(intel_dsi);

    intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_POWER_ON);
    // The panel's power-on delay sits between power and the release of reset, so the supply can
    // settle before the panel starts.
    intel_dsi_wait_ms_unless_vbt_timed(intel_dsi, intel_dsi->panel_on_delay_ms);
    intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_DEASSERT_RESET);
    intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_INIT_OTP);
    intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_DISPLAY_ON);
    icl_dsi_wait_cmds_dispatched(intel_dsi);

    intel_vdsc_program_and_enable(encoder, cs);
    icl_dsi_set_transcoder_timings(intel_dsi, cs);
}

// ---------------------------------------------------------------------------
// After the pipe.

void icl_dsi_enable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                           const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dsi* intel_dsi = enc_to_intel_dsi(encoder);
    const device_info_record& info = *INTEL_INFO(dev);
    vyra_warn_on(dev, cs->has_pch_encoder, "drm_WARN_ON(crtc_state->has_pch_encoder)");
    // On version 11 pipe B needs this chicken bit while it drives DSI. It is set before the
    // transcoder starts and cleared in icl_dsi_disable_output after the transcoder has stopped.
    // The register is written only when the bit has to change.
    if (DISPLAY_VER(dev) == 11 && crtc_of_state(cs)->pipe == PIPE_B) {
        u32 v = intel_de_read(dev, CHICKEN_PAR1_1);
        if (!(v & IGNORE_KVMR_PIPE_A))
            intel_de_write(dev, CHICKEN_PAR1_1, v | IGNORE_KVMR_PIPE_A);
    }
    for_each_dsi_port(port, intel_dsi->ports)
    {
        pipe_reg conf = PIPECONF(info, dsi_transcoder(port));
        intel_de_rmw(dev, conf, 0, PIPECONF_ENABLE);
        if (intel_de_wait_for_set(dev, conf, PIPECONF_STATE_ENABLE, transcoder_on_timeout_ms))
            drm_error_print("DSI transcoder not enabled\n");
    }
    // The backlight comes on only after the transcoders run, so that the panel does not light up
    // without a picture. The disable path starts by turning it off for the same reason.
    intel_backlight_turn_on(cs, conn_state);
    intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_BACKLIGHT_ON);
    intel_crtc_vblank_enable(cs);
}

// ---------------------------------------------------------------------------
// Disable.

void icl_dsi_disable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                            const drm_kms_connector_state* old_conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dsi* intel_dsi = enc_to_intel_dsi(encoder);
    const device_info_record& info = *INTEL_INFO(dev);

    // Takes the output down in the reverse of the enable order: backlight, transcoders, panel,
    // link, DDI function, buffers and finally power. Timeouts on the way are logged and do not
    // stop it, so the references and mode bits are given back in every case.
    intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_BACKLIGHT_OFF);
    intel_backlight_turn_off(old_conn_state);

    for_each_dsi_port(port, intel_dsi->ports)
    {
        pipe_reg conf = PIPECONF(info, dsi_transcoder(port));
        intel_de_rmw(dev, conf, PIPECONF_ENABLE, 0);
        if (intel_de_wait_for_clear(dev, conf, PIPECONF_STATE_ENABLE, transcoder_off_timeout_ms))
            drm_error_print("DSI trancoder not disabled\n");
    }
    if (DISPLAY_VER(dev) == 11 && crtc_of_state(old_cs)->pipe == PIPE_B) {
        u32 v = intel_de_read(dev, CHICKEN_PAR1_1);
        if (v & IGNORE_KVMR_PIPE_A)
            intel_de_write(dev, CHICKEN_PAR1_1, v & ~IGNORE_KVMR_PIPE_A);
    }

    intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_DISPLAY_OFF);
    intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_ASSERT_RESET);
    intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_POWER_OFF);
    // The queues must drain while the link still works, because the next steps put it into the
    // ultra-low-power state.
    icl_dsi_wait_cmds_dispatched(intel_dsi);

    if (intel_dsi->cmd_mode) {
        for_each_dsi_port(port, intel_dsi->ports)
            intel_de_rmw(dev, DSI_CMD_FRMCTL(static_cast<u32>(port)), DSI_PERIODIC_FRAME_UPDATE_ENABLE, 0);
    }
    for_each_dsi_port(port, intel_dsi->ports)
    {
        u32 t = dsi_trans_index(port);
        // Clears the LP-11 type bit and sets the request to enter ULPS in one write, then waits up
        // to 10 us for the link to report the state.
        intel_de_rmw(dev, DSI_LP_MSG(t), LINK_ULPS_TYPE_LP11, LINK_ENTER_ULPS);
        if (icl_dsi_poll(dev, DSI_LP_MSG(t), LINK_IN_ULPS, LINK_IN_ULPS, ulps_timeout_us))
            drm_error_print("DSI link not in ULPS\n");
    }
    for_each_dsi_port(port, intel_dsi->ports)
    {
        intel_de_rmw(dev, TRANS_DDI_FUNC_CTL(info, dsi_transcoder(port)), TRANS_DDI_FUNC_ENABLE, 0);
        if (intel_dsi->dual_link)
            intel_de_rmw(dev, TRANS_DDI_FUNC_CTL2(info, dsi_transcoder(port)), PORT_SYNC_MODE_ENABLE, 0);
    }

    // The port clocks were gated at the end of enabling. They run while the buffers are switched
    // off and report idle, and are gated again right after.
    icl_dsi_set_clocks_gated(intel_dsi, false);
    for_each_dsi_port(port, intel_dsi->ports)
    {
        intel_de_rmw(dev, DDI_BUF_CTL(static_cast<u32>(port)), DDI_BUF_CTL_ENABLE, 0);
        if (icl_dsi_poll(dev, DDI_BUF_CTL(static_cast<u32>(port)), DDI_BUF_IS_IDLE, DDI_BUF_IS_IDLE,
                         ddi_buf_disable_timeout_us))
            drm_error_print("DDI port:%c buffer not idle\n", port_name(port));
    }
    icl_dsi_set_clocks_gated(intel_dsi, true);

    icl_dsi_config_util_pin(intel_dsi, false);

    for_each_dsi_port(port, intel_dsi->ports)
    {
        // The slot is emptied before the reference is dropped, so the next enable finds it free
        // and does not warn. A slot of 0 holds no reference and is skipped.
        intel_wakeref_t wakeref = intel_dsi->io_wakeref[port];
        intel_dsi->io_wakeref[port] = 0;
        if (wakeref)
            intel_display_power_release(dev, port == PORT_A ? power_domain::PORT_DDI_A_IO : power_domain::PORT_DDI_B_IO,
                                        wakeref);
    }
    for_each_dsi_port(port, intel_dsi->ports)
        intel_de_rmw(dev, ICL_DSI_IO_MODECTL(static_cast<u32>(port)), COMBO_PHY_MODE_DSI, 0);
}

void icl_dsi_finish_disable(display_atomic_state*, intel_encoder*, const crtc_state* old_cs,
                            const drm_kms_connector_state*)
{
    intel_crtc_vblank_disable(old_cs);
    intel_vdsc_turn_off(old_cs);
    skl_pipe_scalers_detach_all(old_cs);
}

// ---------------------------------------------------------------------------
// Readout.

bool icl_dsi_read_hw_state(intel_encoder* encoder, pipe* out_pipe)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dsi* intel_dsi = enc_to_intel_dsi(encoder);
    const device_info_record& info = *INTEL_INFO(dev);
    // Reads the registers only if the power domain is already on, and holds it for as long as the
    // reads take. A powered-down output therefore reports off without being woken, and *out_pipe
    // is left untouched.
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, encoder->power_domain);
    if (!wakeref)
        return false;
    bool on = false;
    for_each_dsi_port(port, intel_dsi->ports)
    {
        u32 ctl = intel_de_read(dev, TRANS_DDI_FUNC_CTL(info, dsi_transcoder(port)));
        // The reverse of the input codes in icl_dsi_configure_transcoder. An unknown code ends the
        // readout but still goes through the release below. With two ports, the one visited last
        // supplies the pipe and the enable state.
        switch (field_get(TRANS_DDI_EDP_INPUT, ctl)) {
        case 0:
            *out_pipe = PIPE_A;
            break;
        case 5:
            *out_pipe = PIPE_B;
            break;
        case 6:
            *out_pipe = PIPE_C;
            break;
        case 7:
            *out_pipe = PIPE_D;
            break;
        default:
            drm_error_print("Invalid PIPE input\n");
            goto out;
        }
        on = intel_de_read(dev, PIPECONF(info, dsi_transcoder(port))) & PIPECONF_ENABLE;
    }
out:
    intel_display_power_release(dev, encoder->power_domain, wakeref);
    return on;
}

// Rebuilds the mode from the hardware state by undoing icl_dsi_set_transcoder_timings: the DSC
// scaling is reversed first, then the halving for a dual link. cs must already hold the timings
// and DSC state read from the registers.
void icl_dsi_read_config(intel_encoder* encoder, crtc_state* cs)
{
    intel_dsi* intel_dsi = enc_to_intel_dsi(encoder);
    vyra_device* dev = encoder_device(encoder);
    intel_ddi_read_pll_config(encoder, cs, icl_ddi_combo_pll_read(encoder));

    drm_kms_mode* mode = &cs->hw.adjusted_mode;
    // pclk is the rate of one link, so the pipe's clock is twice that for a dual link.
    mode->crtc_clock = static_cast<int>(intel_dsi->pclk);
    if (intel_dsi->dual_link)
        mode->crtc_clock *= 2;
    if (cs->dsc.compression_enable && cs->dsc.compressed_bpp) {
        u32 c = static_cast<u32>(cs->dsc.compressed_bpp), f = format_bpp(intel_dsi);
        // Both directions round up, so a value can come back slightly larger: 2200 is programmed
        // as 734 at 8 of 24 bpp, and 734 * 24 / 8 reads back as 2202.
        mode->crtc_htotal = static_cast<u16>(div_round_up_u64(static_cast<u64>(mode->crtc_htotal) * f, c));
        mode->crtc_hsync_start = static_cast<u16>(div_round_up_u64(static_cast<u64>(mode->crtc_hsync_start) * f, c));
        mode->crtc_hsync_end = static_cast<u16>(div_round_up_u64(static_cast<u64>(mode->crtc_hsync_end) * f, c));
    }
    if (intel_dsi->dual_link) {
        mode->crtc_hdisplay = static_cast<u16>(mode->crtc_hdisplay * 2);
        if (intel_dsi->dual_link == DSI_DUAL_LINK_FRONT_BACK)
            mode->crtc_hdisplay = static_cast<u16>(mode->crtc_hdisplay - intel_dsi->pixel_overlap);
        mode->crtc_htotal = static_cast<u16>(mode->crtc_htotal * 2);
        if (!intel_dsi->cmd_mode) {
            mode->crtc_hsync_start = static_cast<u16>(mode->crtc_hsync_start * 2);
            mode->crtc_hsync_end = static_cast<u16>(mode->crtc_hsync_end * 2);
        }
    }
    // The blanking limits are copied from the active and total sizes, so this has to follow all
    // the corrections above.
    mode->crtc_hblank_start = mode->crtc_hdisplay;
    mode->crtc_hblank_end = mode->crtc_htotal;
    mode->crtc_vblank_start = mode->crtc_vdisplay;
    mode->crtc_vblank_end = mode->crtc_vtotal;

    cs->output_types |= 1u << INTEL_OUTPUT_DSI;
    cs->pipe_bpp = intel_pipemisc_read_bpp(crtc_of_state(cs));
    if (intel_dsi->cmd_mode) {
        if (intel_dsi->ports & (1u << PORT_A))
            cs->pipe_mode_flags |= INTEL_MODE_FLAG_DSI_USE_TE0;
        if (intel_dsi->ports & (1u << PORT_B))
            cs->pipe_mode_flags |= INTEL_MODE_FLAG_DSI_USE_TE1;
    }
    // One transcoder is enough for this check: the second for a panel on port B alone, otherwise
    // the first.
    u32 t = intel_dsi->ports == (1u << PORT_B) ? 1 : 0;
    if (intel_de_read(dev, ICL_DSI_TRANS_FUNC_CONF(t)) & CMD_MODE_TE_GATE)
        cs->pipe_mode_flags |= INTEL_MODE_FLAG_DSI_PERIODIC_CMD_MODE;
}

void icl_dsi_sync_sw_state(intel_encoder* encoder, const crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    if (cs && DISPLAY_VER(dev) == 11 && crtc_of_state(cs)->pipe == PIPE_B &&
        !(intel_de_read(dev, CHICKEN_PAR1_1) & IGNORE_KVMR_PIPE_A))
        idsi_debug(dev, "[ENCODER:%d:%s] BIOS left IGNORE_KVMR_PIPE_A cleared with pipe B enabled\n",
                   encoder->base.base.id, encoder->base.name);
}

// With DSC active the first commit may not keep the running configuration. The mode is marked as
// changed and false is returned, which leads to a full modeset.
bool icl_dsi_check_initial_fastset(intel_encoder* encoder, crtc_state* cs)
{
    if (!cs->dsc.compression_enable)
        return true;
    idsi_debug(encoder_device(encoder), "Forcing full modeset due to DSC being enabled\n");
    cs->uapi.changed |= DRM_CRTC_MODE_CHANGED;
    return false;
}

// Takes the same references as icl_dsi_prepare_pll for an output that was found running, so that a
// later disable has something to release.
void icl_dsi_grab_power_domains(intel_encoder* encoder, const crtc_state*)
{
    icl_dsi_grab_io_power(enc_to_intel_dsi(encoder));
}

void icl_dsi_gate_clocks(intel_encoder* encoder) { icl_dsi_set_clocks_gated(enc_to_intel_dsi(encoder), true); }

bool icl_dsi_clock_is_on(intel_encoder* encoder)
{
    intel_dsi* intel_dsi = enc_to_intel_dsi(encoder);
    u32 v = intel_de_read(encoder_device(encoder), ICL_DPCLKA_CFGCR0);
    // One ungated port is enough for the clock to count as on.
    for_each_dsi_port(port, intel_dsi->ports)
    {
        if (!(v & ICL_DPCLKA_CFGCR0_DDI_CLK_OFF(dsi_phy(port))))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Set-up.

u32 dphy_count(u32 ns, u32 tlpx, u32 limit, const char* message, vyra_device* dev)
{
    // Converts a time to escape clocks, rounded up so that the timing is never shorter than asked,
    // and cuts it to the largest value its register field holds. With a TLPX of 50 ns, 280 ns
    // gives 6. tlpx must not be 0. The message has to take the count as its one argument.
    u32 count = (ns + tlpx - 1) / tlpx;
    if (count > limit) {
        idsi_debug(dev, message, count);
        count = limit;
    }
    return count;
}

// Turns the VBT's D-PHY times into the two register words that icl_dsi_setup_dphy_timings writes
// at each enable. It needs the VBT parameters and the escape clock, so icl_dsi_output_init calls
// it after intel_dsi_setup_from_vbt. Clock and data lanes share the prepare and trail counts,
// hence the longer of the two times is used for each.
void icl_dphy_param_init(intel_dsi* intel_dsi)
{
    vyra_device* dev = idsi_device(intel_dsi);
    intel_dsi_dphy_times t = intel_dsi_dphy_times_from_vbt(intel_dsi);
    u32 tlpx = static_cast<u32>(intel_dsi_escape_tlpx_ns(intel_dsi));
    u32 prepare_ns = t.clk_prepare > t.ths_prepare ? t.clk_prepare : t.ths_prepare;
    u32 trail_ns = t.clk_trail > t.ths_trail ? t.clk_trail : t.ths_trail;
    // The differences are unsigned: a zero time below the prepare time
    // wraps and ends at the limit.
    u32 prepare = dphy_count(4 * prepare_ns, tlpx, 7, "prepare_cnt out of range (%d)\n", dev);
    u32 clk_zero = dphy_count(t.clk_prepare_zero - prepare_ns, tlpx, 15, "clk_zero_cnt out of range (%d)\n", dev);
    u32 trail = dphy_count(trail_ns, tlpx, 7, "trail_cnt out of range (%d)\n", dev);
    u32 tclk_pre = dphy_count(t.clk_pre, tlpx, 3, "tclk_pre_cnt out of range (%d)\n", dev);
    u32 tclk_post = dphy_count(t.clk_post, tlpx, 7, "tclk_post_cnt out of range (%d)\n", dev);
    u32 hs_zero = dphy_count(t.ths_prepare_zero - prepare_ns, tlpx, 15, "hs_zero_cnt out of range (%d)\n", dev);
    u32 exit_zero = dphy_count(t.ths_exit, tlpx, 7, "exit_zero_cnt out of range (%d)\n", dev);

    // The limits above match the gaps between the constant's bits, so no count can run into its
    // neighbour. Counts of 5 for prepare, 6 for clk_zero, 1 for tclk_pre, 4 for tclk_post and 2
    // for trail give 0xD8698482.
    intel_dsi->dphy_param_reg =
        0x88088080u | prepare << 28 | clk_zero << 20 | tclk_pre << 16 | tclk_post << 8 | trail;
    intel_dsi->dphy_data_lane_reg = 0x80808080u | prepare << 24 | hs_zero << 16 | trail << 8 | exit_zero;
}

void icl_dsi_encoder_destroy(drm_kms_encoder* base)
{
    // The hosts are reached through the DSI structure around the encoder, so they are destroyed
    // before the encoder is torn down.
    intel_dsi* intel_dsi = enc_to_intel_dsi(to_intel_encoder(base));
    intel_dsi_destroy_hosts(intel_dsi);
    intel_encoder_teardown(base);
}

const drm_kms_encoder_funcs icl_dsi_encoder_funcs = {nullptr, icl_dsi_encoder_destroy, nullptr, nullptr};

drm_mode_status icl_dsi_connector_check_mode(drm_kms_connector* connector, drm_kms_mode* mode)
{
    return intel_dsi_connector_check_mode(connector, mode);
}

const drm_kms_connector_funcs icl_dsi_connector_funcs = intel_panel_connector_funcs();

const drm_kms_connector_helper_ops icl_dsi_connector_helper_funcs = [] {
    drm_kms_connector_helper_ops h{};
    h.get_modes = intel_dsi_connector_modes;
    h.mode_valid = icl_dsi_connector_check_mode;
    h.atomic_check = intel_digital_connector_check_state;
    return h;
}();

void icl_dsi_install_hooks(intel_encoder* encoder, port port)
{
    encoder->compute_state = icl_dsi_compute_state;
    encoder->prepare_pll = icl_dsi_prepare_pll;
    encoder->prepare_enable = icl_dsi_prepare_enable;
    encoder->enable_output = icl_dsi_enable_output;
    encoder->disable_output = icl_dsi_disable_output;
    encoder->finish_disable = icl_dsi_finish_disable;
    encoder->update_active = intel_backlight_fastset_update;
    encoder->read_hw_state = icl_dsi_read_hw_state;
    encoder->read_config = icl_dsi_read_config;
    encoder->sync_sw_state = icl_dsi_sync_sw_state;
    encoder->check_initial_fastset = icl_dsi_check_initial_fastset;
    encoder->grab_power_domains = icl_dsi_grab_power_domains;
    encoder->clock_off = icl_dsi_gate_clocks;
    encoder->clock_is_on = icl_dsi_clock_is_on;
    encoder->type = INTEL_OUTPUT_DSI;
    encoder->port = port;
    // The encoder cannot share a CRTC with another output, and the mask below lets it run on any
    // pipe.
    encoder->cloneable = 0;
    encoder->pipe_mask = 0xff;
    encoder->power_domain = power_domain::PORT_DSI;
}

}  // namespace

// Creates the output if the VBT describes a DSI port, and otherwise returns without registering
// anything. It returns no error: each failure undoes what was built and the device goes on without
// this output. The order matters, as the panel must exist before its modes and backlight, and the
// hosts before the VBT set-up that uses them.
void icl_dsi_output_init(vyra_device* dev)
{
    port port;
    if (!intel_bios_find_dsi_port(dev, &port))
        return;
    struct intel_dsi* intel_dsi = intel_dsi_output_alloc(dev, port, &icl_dsi_encoder_funcs);
    if (!intel_dsi)
        return;
    driver_connector* connector = intel_dsi->attached_connector;
    intel_encoder* encoder = &intel_dsi->base;
    icl_dsi_install_hooks(encoder, port);

    if (drm_connector_setup(&dev->drm, &connector->base, &icl_dsi_connector_funcs, DRM_MODE_CONNECTOR_DSI)) {
        // The connector is not registered yet at this point, so it is discarded here. Failures
        // further down go through err, which tears down a registered connector.
        intel_connector_discard(connector);
        intel_dsi_unwind(intel_dsi);
        return;
    }
    connector->base.helper_private = &icl_dsi_connector_helper_funcs;
    connector->base.display_info.subpixel_order = DRM_SUBPIXEL_HORIZONTAL_RGB;
    connector->base.interlace_allowed = false;
    connector->base.doublescan_allowed = false;
    (void)intel_connector_bind_encoder(connector, encoder);
    connector->panel = static_cast<connector_panel*>(kzalloc(sizeof(connector_panel), ALLOC_KERNEL));
    if (!connector->panel)
        goto err;

    {
        drm_kms_mode* fixed;
        {
            // The mode configuration lock is held only while the fixed mode is built from the VBT.
            mutex_guard guard(&dev->drm.mode_config.mutex);
            fixed = intel_panel_fixed_mode_from_vbt(connector);
        }
        if (!fixed) {
            drm_error_print("DSI fixed mode info missing\n");
            goto err;
        }
        (void)intel_panel_set_fixed_modes(connector, fixed, nullptr);
        (void)intel_backlight_connector_setup(connector, INVALID_PIPE);
    }

    if (!intel_dsi_hosts_from_vbt(intel_dsi, &icl_dsi_host_ops, port, (1u << PORT_A) | (1u << PORT_B)))
        goto err;
    if (!intel_dsi_setup_from_vbt(intel_dsi)) {
        idsi_debug(dev, "no device found\n");
        goto err;
    }
    icl_dphy_param_init(intel_dsi);
    intel_dsi_dump_vbt_params(intel_dsi);

    // The default is set only if the property was created and the connector has a state to hold
    // it. Aspect scaling keeps the picture's proportions on the fixed panel.
    if (!drm_connector_add_scaling_mode_prop(&connector->base, 1u << DRM_MODE_SCALE_FULLSCREEN |
                                                                   1u << DRM_MODE_SCALE_CENTER |
                                                                   1u << DRM_MODE_SCALE_ASPECT) &&
        connector->base.state)
        connector->base.state->scaling_mode = DRM_MODE_SCALE_ASPECT;
    (void)drm_connector_set_orientation_quirked(&connector->base, intel_dsi_panel_rotation(connector),
                                                connector->panel->fixed_mode->hdisplay,
                                                connector->panel->fixed_mode->vdisplay);
    return;

err:
    intel_connector_teardown(&connector->base);
    intel_dsi_unwind(intel_dsi);
}

// Asks a command-mode panel's transcoder to send one new frame. Video mode sets neither flag and
// returns without touching the hardware. A dual link carries both flags, and the request then goes
// to port A alone, whose flag is tested first.
void icl_dsi_request_frame_update(const crtc_state* cs)
{
    vyra_device* dev = to_vyra_device(cs->uapi.crtc->dev);
    u32 port;
    if (cs->pipe_mode_flags & INTEL_MODE_FLAG_DSI_USE_TE0)
        port = PORT_A;
    else if (cs->pipe_mode_flags & INTEL_MODE_FLAG_DSI_USE_TE1)
        port = PORT_B;
    else
        return;
    intel_de_rmw(dev, DSI_CMD_FRMCTL(port), 0, DSI_FRAME_UPDATE_REQUEST);
}

#undef idsi_debug

}  // namespace vmod
