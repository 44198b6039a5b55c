// The MIPI DSI output of VALLEYVIEW, CHERRYVIEW, BROXTON and GEMINILAKE:
// one encoder and connector for a panel on MIPI port A, C or both, the
// MIPI register block of each port clocked by the DSI PLL, the packets of
// the DSI layer through the generic FIFOs, and the panel's VBT sequences
// around the port's enable and disable.
#include "drivers/gpu/drm/vyra/display/icl_dsi.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_backlight.h"
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_dpio_phy_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_dsi.h"
#include "drivers/gpu/drm/vyra/display/intel_fifo_underrun.h"
#include "drivers/gpu/drm/vyra/display/intel_modeset_setup.h"
#include "drivers/gpu/drm/vyra/display/intel_panel.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_transcoder.h"
#include "drivers/gpu/drm/vyra/display/skl_scaler.h"
#include "drivers/gpu/drm/vyra/display/vlv_dsi_pll.h"
#include "drivers/gpu/drm/vyra/display/vlv_dsi_regs.h"
#include "drivers/gpu/drm/vyra/intel_sideband.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_connector_props.h>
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
#include <vantu/string.h>

namespace vmod {

namespace {

// Runs a DSI panel through the encoder hooks. vlv_dsi_output_init loads the VBT settings into
// intel_dsi, derives the D-PHY counts and registers the connector. On a modeset, compute_state
// picks the clocks, then prepare_enable powers the panel, programs each port in intel_dsi->ports
// and starts video or command mode. disable_output and finish_disable take this down and stamp the
// power-off time, from which the next enable keeps the panel's power-cycle delay. The readout
// hooks rebuild pipe, timings and clock from the registers. GEMINILAKE, BROXTON and the VALLEYVIEW
// family differ in how a port becomes ready.
#define vdsi_debug(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_KMS, __VA_ARGS__)

// These limits bound register polls. A poll that runs out is logged and the sequence carries on,
// so a stuck panel does not block a modeset for good.
constexpr u32 dsi_fifo_timeout_ms = 50;
constexpr u32 dpi_fifo_drain_timeout_ms = 100;
constexpr u32 special_packet_timeout_ms = 100;
constexpr u32 glk_phy_timeout_ms = 20;
constexpr u32 lp_low_timeout_ms = 30;
constexpr u32 init_count_fixed = 2000;
constexpr u32 max_return_packet_size = 32;
constexpr u32 packet_header_bytes = 4;
// The sideband unit mask for the FLISDSI block; acquire and release must be given the same mask.
constexpr u32 flis_units = 1u << VLV_IOSF_SB_FLISDSI;

vyra_device* vdsi_device(const intel_dsi* intel_dsi) { return encoder_device(&intel_dsi->base); }
bool is_bxt_glk(const vyra_device* dev) { return IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE); }
bool is_glk(const vyra_device* dev) { return IS_PLATFORM(dev, INTEL_GEMINILAKE); }
// The per-port registers have the same accessors on both families and differ in this base, which
// the MIPI macro passes in.
u32 mipi_base(const vyra_device* dev) { return IS_VLV_OR_CHV(dev) ? VLV_MIPI_BASE : BXT_MIPI_BASE; }
enum port as_port(int port) { return static_cast<enum port>(port); }

mipi_reg port_ctrl(const vyra_device* dev, int port)
{
    return IS_VLV_OR_CHV(dev) ? VLV_MIPI_PORT_CTRL(as_port(port)) : BXT_MIPI_PORT_CTRL(as_port(port));
}

// The register accessors of one port's MIPI block.
#define MIPI(reg, dev, port) reg(mipi_base(dev), as_port(port))

// Byte clocks of pixels on the link: the pixels' bits raised by the burst
// ratio, spread over the lanes.
u16 vlv_dsi_txbyteclkhs(u16 pixels, u32 bpp, u32 lanes, u32 ratio)
{
    // 800 is 8 bits per byte times a ratio of 100 percent, and 799 rounds up. 100 pixels at 24 bpp
    // and ratio 100 make 300 bytes.
    u32 bytes = (static_cast<u32>(pixels) * bpp * ratio + 799) / 800;
    // Rounded up a second time, since a clock moves one byte on each lane: 300 bytes on 4 lanes
    // take 75 clocks, 301 take 76.
    return static_cast<u16>((bytes + lanes - 1) / lanes);
}

// The inverse for readout: pixels of byte clocks.
u32 pixels_from_txbyteclkhs(u32 clocks, u32 bpp, u32 lanes, u32 ratio)
{
    // A zero bpp or ratio gives 0 pixels instead of a division by zero. Otherwise 75 clocks on 4
    // lanes at 24 bpp and ratio 100 return 100 pixels; counts that were rounded up can come back
    // larger than they went in.
    u32 div = bpp * ratio;
    return div ? (clocks * lanes * 800 + div - 1) / div : 0;
}

const drm_kms_mode* vdsi_fixed_mode(intel_dsi* intel_dsi)
{
    // The connector gets its panel late in vlv_dsi_output_init, so either pointer can still be
    // null; callers then see no fixed mode.
    const connector_panel* panel = intel_dsi->attached_connector ? intel_dsi->attached_connector->panel : nullptr;
    return panel ? panel->fixed_mode : nullptr;
}

// ---------------------------------------------------------------------------
// Packets.

long vlv_dsi_host_transfer(mipi_dsi_bus_host* h, const mipi_dsi_message* msg)
{
    intel_dsi_host_port* host = to_intel_dsi_host(h);
    vyra_device* dev = vdsi_device(host->intel_dsi);
    int port = host->port;
    mipi_dsi_wire_packet pkt;
    // A message that cannot be built is the one error the caller gets; the timeouts below are only
    // logged.
    if (int err = mipi_dsi_build_packet(&pkt, msg))
        return err;

    // The message picks low-power or high-speed transmission, and data register, control register
    // and both full bits must come from the same choice.
    bool lp = msg->flags & MIPI_DSI_MSG_USE_LPM;
    mipi_reg data_reg = lp ? MIPI(MIPI_LP_GEN_DATA, dev, port) : MIPI(MIPI_HS_GEN_DATA, dev, port);
    mipi_reg ctrl_reg = lp ? MIPI(MIPI_LP_GEN_CTRL, dev, port) : MIPI(MIPI_HS_GEN_CTRL, dev, port);
    u32 data_full = lp ? LP_DATA_FIFO_FULL : HS_DATA_FIFO_FULL;
    u32 ctrl_full = lp ? LP_CTRL_FIFO_FULL : HS_CTRL_FIFO_FULL;
    mipi_reg fifo = MIPI(MIPI_GEN_FIFO_STAT, dev, port);

    if (pkt.payload_length) {
        // The payload is queued before the header, so that the packet is complete by the time the
        // control register is written.
        if (intel_de_wait_for_clear(dev, fifo, data_full, dsi_fifo_timeout_ms))
            drm_error_print("Timeout waiting for HS/LP DATA FIFO !full\n");
        for (u32 at = 0; at < pkt.payload_length; at += 4) {
            u32 word = 0;
            // Bytes are packed lowest first and a short tail is padded with zeros: 6 bytes make
            // two words, the second with its upper half 0.
            for (u32 i = 0; i < 4 && at + i < pkt.payload_length; i++)
                word |= static_cast<u32>(pkt.payload[at + i]) << (8 * i);
            intel_de_write(dev, data_reg, word);
        }
    }
    // Clears a read flag left by an earlier reply before the request goes out; otherwise the wait
    // below could end at once and read stale data.
    if (msg->rx_len)
        intel_de_write(dev, MIPI(MIPI_INTR_STAT, dev, port), RX_DATA_AVAILABLE);
    if (intel_de_wait_for_clear(dev, fifo, ctrl_full, dsi_fifo_timeout_ms))
        drm_error_print("Timeout waiting for HS/LP CTRL FIFO !full\n");
    // Data type in the low byte, then the two parameter or word-count bytes. The fourth header
    // byte, the ECC, is not written.
    intel_de_write(dev, ctrl_reg, static_cast<u32>(pkt.header[2]) << 16 | static_cast<u32>(pkt.header[1]) << 8 |
                                      pkt.header[0]);

    if (msg->rx_len) {
        if (intel_de_wait_for_set(dev, MIPI(MIPI_INTR_STAT, dev, port), RX_DATA_AVAILABLE, dsi_fifo_timeout_ms))
            drm_error_print("Timeout waiting for read data.\n");
        // Whole words come out of the FIFO; only the bytes asked for go
        // into the caller's buffer.
        auto* rx = static_cast<u8*>(msg->rx_buf);
        // For rx_len 6 two words are read and the last two bytes of the second are dropped, so
        // rx_buf needs no more than rx_len bytes.
        for (u32 at = 0; at < msg->rx_len; at += 4) {
            u32 word = intel_de_read(dev, data_reg);
            for (u32 i = 0; i < 4 && at + i < msg->rx_len; i++)
                rx[at + i] = static_cast<u8>(word >> (8 * i));
        }
    }
    // Counts what was sent, also for a read: the received bytes are not added.
    return static_cast<long>(packet_header_bytes + pkt.payload_length);
}

// Attach and detach have nothing to do, as the panel's settings come from the VBT in
// vlv_dsi_output_init and not from a peripheral driver.
int vlv_dsi_host_attach_nop(mipi_dsi_bus_host*, mipi_dsi_peripheral*) { return 0; }
int vlv_dsi_host_detach_nop(mipi_dsi_bus_host*, mipi_dsi_peripheral*) { return 0; }

const mipi_dsi_host_operations vlv_dsi_host_ops = {vlv_dsi_host_attach_nop, vlv_dsi_host_detach_nop,
                                                   vlv_dsi_host_transfer};

// A special packet (shut down, turn on) over the DPI control, in LP.
void vlv_dsi_send_dpi_cmd(intel_dsi* intel_dsi, u32 cmd, int port)
{
    vyra_device* dev = vdsi_device(intel_dsi);
    cmd |= DPI_LP_MODE;
    // The sent flag is cleared before the command is written, so that the wait below can only be
    // satisfied by this packet.
    intel_de_write(dev, MIPI(MIPI_INTR_STAT, dev, port), SPL_PKT_SENT_INTERRUPT);
    // A repeated command is worth a debug line but is still written.
    if (intel_de_read(dev, MIPI(MIPI_DPI_CONTROL, dev, port)) == cmd)
        vdsi_debug(dev, "Same special packet %02x twice in a row.\n", cmd);
    intel_de_write(dev, MIPI(MIPI_DPI_CONTROL, dev, port), cmd);
    if (intel_de_wait_for_set(dev, MIPI(MIPI_INTR_STAT, dev, port), SPL_PKT_SENT_INTERRUPT,
                              special_packet_timeout_ms))
        drm_error_print("Video mode command 0x%08x send failed.\n", cmd);
}

// ---------------------------------------------------------------------------
// Compute.

int vlv_dsi_compute_state(intel_encoder* encoder, crtc_state* cs, drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dsi* intel_dsi = enc_to_intel_dsi(encoder);
    drm_kms_mode* adjusted = &cs->hw.adjusted_mode;
    vdsi_debug(dev, "\n");
    cs->output_format = INTEL_OUTPUT_FORMAT_RGB;
    if (const drm_kms_mode* fixed = vdsi_fixed_mode(intel_dsi)) {
        // The mode sent to the panel is replaced by its fixed mode first; the panel fitter then
        // scales the requested picture to it. Platforms with a GMCH have a different fitter and so
        // another helper.
        intel_panel_apply_fixed_mode(fixed, adjusted);
        int ret = INTEL_INFO(dev)->display.has_gmch ? intel_panel_gmch_pfit_compute(cs, conn_state)
                                                    : intel_panel_pch_pfit_compute(cs, conn_state);
        if (ret)
            return ret;
    }
    // Has to be checked before the flags are cleared below, which would lose the double-scan bit.
    if (adjusted->flags & DRM_MODE_FLAG_DBLSCAN)
        return -EINVAL;
    // DSI has no sync polarities.
    adjusted->flags = 0;
    // Formats other than RGB888 run the pipe at 18 bpp, RGB565 included; vlv_dsi_port_enable turns
    // on dithering for the same formats.
    cs->pipe_bpp = intel_dsi->pixel_format == PIXEL_FORMAT_RGB888 ? 24 : 18;

    int ret;
    if (is_bxt_glk(dev)) {
        cs->pipe_mode_flags |= INTEL_MODE_FLAG_SCANLINE_FROM_TIMESTAMP;
        // DSI transcoder C is used when port C is the sole port. Port A alone and a dual link both
        // run from transcoder A.
        cs->cpu_transcoder = intel_dsi->ports == (1u << PORT_C) ? TRANSCODER_DSI_C : TRANSCODER_DSI_A;
        ret = bxt_dsi_pll_calc_ratio(intel_dsi, cs);
    } else {
        ret = vlv_dsi_pll_calc_dividers(intel_dsi, cs);
    }
    // Whatever error the PLL computation gave, the modeset is refused with -EINVAL.
    if (ret)
        return -EINVAL;
    // The DSI PLL clocks the pipe at the link's pixel rate (raised by the
    // burst ratio): the clock the readout finds.
    adjusted->crtc_clock = static_cast<int>(intel_dsi->pclk);
    cs->port_clock = static_cast<int>(intel_dsi->pclk);
    cs->clock_set = true;
    return 0;
}

// ---------------------------------------------------------------------------
// Port programming.

// The port's timings from the adjusted mode, in byte clocks and lines.
struct vdsi_timings {
    // Horizontal values are byte clocks of one link, so in dual-link mode they cover half of the
    // line; vertical values are lines of the whole picture.
    u16 hactive, hfp, hsync, hbp;
    u16 vfp, vsync, vbp;
};

// hdisplay comes in separately because the caller has already halved it and added the overlap,
// while the blanking is still taken whole from the mode.
vdsi_timings vdsi_timings_of(const intel_dsi* intel_dsi, const drm_kms_mode* mode, u16 hdisplay)
{
    u32 bpp = intel_dsi_bpp(intel_dsi), lanes = intel_dsi->lane_count, ratio = intel_dsi->burst_mode_ratio;
    u32 hfp = static_cast<u32>(mode->crtc_hsync_start - mode->crtc_hdisplay);
    u32 hsync = static_cast<u32>(mode->crtc_hsync_end - mode->crtc_hsync_start);
    u32 hbp = static_cast<u32>(mode->crtc_htotal - mode->crtc_hsync_end);
    // Each link carries half of the blanking. A front porch of 60 pixels becomes 30, which at 24
    // bpp, 4 lanes and ratio 100 is 90 bytes or 23 clocks.
    if (intel_dsi->dual_link) {
        hfp /= 2;
        hsync /= 2;
        hbp /= 2;
    }
    vdsi_timings t{};
    t.hactive = vlv_dsi_txbyteclkhs(hdisplay, bpp, lanes, ratio);
    t.hfp = vlv_dsi_txbyteclkhs(static_cast<u16>(hfp), bpp, lanes, ratio);
    t.hsync = vlv_dsi_txbyteclkhs(static_cast<u16>(hsync), bpp, lanes, ratio);
    t.hbp = vlv_dsi_txbyteclkhs(static_cast<u16>(hbp), bpp, lanes, ratio);
    t.vfp = static_cast<u16>(mode->crtc_vsync_start - mode->crtc_vdisplay);
    t.vsync = static_cast<u16>(mode->crtc_vsync_end - mode->crtc_vsync_start);
    t.vbp = static_cast<u16>(mode->crtc_vtotal - mode->crtc_vsync_end);
    return t;
}

// Both ports of a dual link get identical counts. hdisplay is one link's width in pixels, as
// vlv_dsi_prepare_port worked it out.
void vlv_dsi_set_timings(intel_dsi* intel_dsi, const drm_kms_mode* mode, u16 hdisplay)
{
    vyra_device* dev = vdsi_device(intel_dsi);
    vdsi_timings t = vdsi_timings_of(intel_dsi, mode, hdisplay);
    for_each_dsi_port(port, intel_dsi->ports)
    {
        if (is_bxt_glk(dev)) {
            // The transcoder sizes are the whole picture's, dual link or not.
            intel_de_write(dev, BXT_MIPI_TRANS_HACTIVE(as_port(port)), mode->crtc_hdisplay);
            intel_de_write(dev, BXT_MIPI_TRANS_VACTIVE(as_port(port)), mode->crtc_vdisplay);
            intel_de_write(dev, BXT_MIPI_TRANS_VTOTAL(as_port(port)), mode->crtc_vtotal);
        }
        intel_de_write(dev, MIPI(MIPI_HACTIVE_AREA_COUNT, dev, port), t.hactive);
        intel_de_write(dev, MIPI(MIPI_HFP_COUNT, dev, port), t.hfp);
        intel_de_write(dev, MIPI(MIPI_HSYNC_PADDING_COUNT, dev, port), t.hsync);
        intel_de_write(dev, MIPI(MIPI_HBP_COUNT, dev, port), t.hbp);
        intel_de_write(dev, MIPI(MIPI_VFP_COUNT, dev, port), t.vfp);
        intel_de_write(dev, MIPI(MIPI_VSYNC_PADDING_COUNT, dev, port), t.vsync);
        intel_de_write(dev, MIPI(MIPI_VBP_COUNT, dev, port), t.vbp);
    }
}

u32 vdsi_function_value(intel_dsi* intel_dsi)
{
    // The lane count sits in the low bits and the format or command-mode width is OR-ed in above
    // it.
    u32 v = intel_dsi->lane_count;
    // A command-mode port has no video format. The non-zero data width set here is also how
    // vlv_dsi_read_hw_state recognises such a port as on.
    if (intel_dsi->cmd_mode)
        return v | CMD_MODE_DATA_WIDTH_8_BIT;  // virtual channel 0 in bits 6:5
    switch (intel_dsi->pixel_format) {
    case PIXEL_FORMAT_RGB888:
        return v | VID_MODE_FORMAT_RGB888;
    case PIXEL_FORMAT_RGB666_LOOSE:
        return v | VID_MODE_FORMAT_RGB666_LOOSE;
    case PIXEL_FORMAT_RGB666:
        return v | VID_MODE_FORMAT_RGB666_PACKED;
    case PIXEL_FORMAT_RGB565:
        return v | VID_MODE_FORMAT_RGB565;
    default:
        VYRA_MISSING_CASE("intel_dsi->pixel_format", intel_dsi->pixel_format);
        // An unknown format is reported and then treated as loose RGB666, so the port still gets a
        // valid value.
        return v | VID_MODE_FORMAT_RGB666_LOOSE;
    }
}

// Programs the port registers but starts nothing; vlv_dsi_prepare_enable decides when it may run,
// which on GEMINILAKE depends on whether the IO was already up.
void vlv_dsi_prepare_port(intel_encoder* encoder, const crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dsi* intel_dsi = enc_to_intel_dsi(encoder);
    pipe p = crtc_of_state(cs)->pipe;
    const drm_kms_mode* mode = &cs->hw.adjusted_mode;
    vdsi_debug(dev, "pipe %c\n", pipe_name(p));

    u16 hdisplay = mode->crtc_hdisplay;
    if (intel_dsi->dual_link) {
        // Each link drives half of the line, and front-back mode adds the columns that both halves
        // share: 1920 pixels with an overlap of 8 give 968.
        hdisplay /= 2;
        if (intel_dsi->dual_link == DSI_DUAL_LINK_FRONT_BACK)
            hdisplay += intel_dsi->pixel_overlap;
    }

    for_each_dsi_port(port, intel_dsi->ports)
    {
        if (IS_VLV_OR_CHV(dev)) {
            // Port A's escape clock serves both ports.
            intel_de_rmw_field(dev, MIPI(MIPI_CTRL, dev, PORT_A), ESCAPE_CLOCK_DIVIDER, 0);
            intel_de_rmw_field(dev, MIPI(MIPI_CTRL, dev, port), READ_REQUEST_PRIORITY, READ_REQUEST_PRIORITY_HIGH);
        } else {
            // Ties the port to its pipe; vlv_dsi_read_hw_state reads this field back to find the
            // pipe.
            intel_de_rmw_field(dev, MIPI(MIPI_CTRL, dev, port), BXT_PIPE_SELECT, static_cast<u32>(p));
        }
        // Writing ones clears what is pending, before the next line enables the interrupts.
        intel_de_write(dev, MIPI(MIPI_INTR_STAT, dev, port), 0xffffffff);
        intel_de_write(dev, MIPI(MIPI_INTR_EN, dev, port), 0xffffffff);
        intel_de_write(dev, MIPI(MIPI_DPHY_PARAM, dev, port), intel_dsi->dphy_param_reg);
        // Lines go in the upper part, the pixels of one link in the lower.
        intel_de_write(dev, MIPI(MIPI_DPI_RESOLUTION, dev, port),
                       static_cast<u32>(mode->crtc_vdisplay) << VERTICAL_ADDRESS_SHIFT | hdisplay);
    }

    vlv_dsi_set_timings(intel_dsi, mode, hdisplay);

    u32 func = vdsi_function_value(intel_dsi);
    // The register disables end-of-transmission packets, so the bit is set when the panel does not
    // want them.
    u32 eot = 0;
    if (!intel_dsi->eot_enabled)
        eot |= EOT_DISABLE;
    if (intel_dsi->clockstop)
        eot |= CLOCKSTOP;
    if (is_bxt_glk(dev)) {
        eot |= DPHY_DEFEATURE_EN;
        if (!intel_dsi->cmd_mode)
            eot |= DPI_FIFO_COUNTER_DEFEATURE;
    }

    for_each_dsi_port(port, intel_dsi->ports)
    {
        intel_de_write(dev, MIPI(MIPI_DSI_FUNC_PRG, dev, port), func);
        u32 hs_timeout;
        // In burst mode the timeout spans one line: an htotal of 1000 at 24 bpp, 4 lanes and ratio
        // 120 is 3600 bytes or 900 clocks, plus 1.
        if (intel_dsi->video_mode_format == VIDEO_MODE_BURST)
            hs_timeout = vlv_dsi_txbyteclkhs(mode->crtc_htotal, intel_dsi_bpp(intel_dsi), intel_dsi->lane_count,
                                             intel_dsi->burst_mode_ratio) + 1u;
        else
            hs_timeout = vlv_dsi_txbyteclkhs(static_cast<u16>(mode->crtc_vtotal * mode->crtc_htotal),
                                             intel_dsi_bpp(intel_dsi), intel_dsi->lane_count,
                                             intel_dsi->burst_mode_ratio) + 1u;
        intel_de_write(dev, MIPI(MIPI_HS_TX_TIMEOUT, dev, port), hs_timeout);
        intel_de_write(dev, MIPI(MIPI_LP_RX_TIMEOUT, dev, port), intel_dsi->lp_rx_timeout);
        intel_de_write(dev, MIPI(MIPI_TURN_AROUND_TIMEOUT, dev, port), intel_dsi->turnaround_timeout);
        intel_de_write(dev, MIPI(MIPI_DEVICE_RESET_TIMER, dev, port), intel_dsi->reset_timer);
        // The fixed init count first, so that the D-PHY leaves LP-11 with
        // the VBT's only once the EoT setting is in.
        intel_de_write(dev, MIPI(MIPI_INIT_COUNT, dev, port), init_count_fixed);
        // With a single link the unused port gets the VBT's init count as well: port C when A is
        // in use, and the other way round.
        if (is_bxt_glk(dev) && !intel_dsi->dual_link)
            intel_de_write(dev, MIPI(MIPI_INIT_COUNT, dev, port == PORT_A ? PORT_C : PORT_A), intel_dsi->init_count);
        intel_de_write(dev, MIPI(MIPI_EOT_DISABLE, dev, port), eot);
        intel_de_write(dev, MIPI(MIPI_INIT_COUNT, dev, port), intel_dsi->init_count);
        intel_de_write(dev, MIPI(MIPI_HIGH_LOW_SWITCH_COUNT, dev, port), intel_dsi->hs_to_lp_count);
        intel_de_write(dev, MIPI(MIPI_LP_BYTECLK, dev, port), intel_dsi->lp_byte_clock);
        // GEMINILAKE takes the TLPX count and the D-PHY timings in registers of its own, with the
        // values already used for LP_BYTECLK and DPHY_PARAM.
        if (is_glk(dev)) {
            intel_de_write(dev, MIPI(MIPI_TLPX_TIME_COUNT, dev, port), intel_dsi->lp_byte_clock);
            intel_de_write(dev, MIPI(MIPI_CLK_LANE_TIMING, dev, port), intel_dsi->dphy_param_reg);
        }
        intel_de_write(dev, MIPI(MIPI_DBI_BW_CTRL, dev, port), intel_dsi->dbi_bw_timer);
        // Two counts share this register: entering high speed on the clock lane in the upper part,
        // leaving it in the lower.
        intel_de_write(dev, MIPI(MIPI_CLK_LANE_SWITCH_TIME_CNT, dev, port),
                       static_cast<u32>(intel_dsi->lp_to_hs_clock_count) << LP_HS_SSW_CNT_SHIFT |
                           intel_dsi->hs_to_lp_clock_count);
        // Video format has no use in command mode, where no pixel stream is sent.
        if (!intel_dsi->cmd_mode)
            intel_de_write(dev, MIPI(MIPI_VIDEO_MODE_FORMAT, dev, port),
                           intel_dsi->video_format_flags | intel_dsi->video_mode_format | VIDEO_MODE_FORMAT_FIXED_BITS);
    }
}

// ---------------------------------------------------------------------------
// Enable.

void vlv_dsi_wait_power_cycle(intel_dsi* intel_dsi)
{
    // Elapsed time is cut to whole milliseconds, so the sleep is never too short: with a delay of
    // 500 ms and 120 ms gone it asks for 380. Once the delay has passed there is no sleep.
    u64 since_ms = (zuv_clock_boot_ns() - intel_dsi->panel_off_stamp_ns) / 1000000;
    if (since_ms < intel_dsi->panel_cycle_delay_ms)
        msleep(static_cast<u32>(intel_dsi->panel_cycle_delay_ms - since_ms));
}

// Powers the IO of the ports and reports through cold_boot whether they must be set up from
// scratch. The answer tells vlv_dsi_prepare_enable if the port registers are programmed before or
// after glk_dsi_device_ready.
void glk_dsi_io_enable(intel_dsi* intel_dsi, bool* cold_boot)
{
    vyra_device* dev = vdsi_device(intel_dsi);
    for_each_dsi_port(port, intel_dsi->ports) intel_de_rmw(dev, MIPI(MIPI_CTRL, dev, port), 0, GLK_MIPIIO_ENABLE);
    // The reset bit for both ports lives in port A's control register, so it is used even when the
    // panel is on port C. It stays asserted until glk_dsi_device_ready releases it.
    intel_de_rmw(dev, MIPI(MIPI_CTRL, dev, PORT_A), GLK_MIPIIO_RESET_RELEASED, 0);
    // A port that stayed ready across the reset must wake from ULPS with
    // its IO powered.
    for_each_dsi_port(port, intel_dsi->ports)
    {
        bool ready = intel_de_read(dev, MIPI(MIPI_DEVICE_READY, dev, port)) & DEVICE_READY;
        intel_de_rmw(dev, MIPI(MIPI_CTRL, dev, port), GLK_LP_WAKE, ready ? GLK_LP_WAKE : 0);
    }
    for_each_dsi_port(port, intel_dsi->ports)
    {
        // Polled in a loop of its own, after the wake bits of both ports are set.
        if (intel_de_wait_for_set(dev, MIPI(MIPI_CTRL, dev, port), GLK_MIPIIO_PORT_POWERED, glk_phy_timeout_ms))
            drm_error_print("MIPIO port is powergated\n");
    }
    *cold_boot = false;
    // One port that is not ready is enough to make the whole start a cold one; a warm start needs
    // each port to have stayed ready.
    for_each_dsi_port(port, intel_dsi->ports)
    {
        if (!(intel_de_read(dev, MIPI(MIPI_DEVICE_READY, dev, port)) & DEVICE_READY))
            *cold_boot = true;
    }
}

// Brings the ports from powered IO to idle lanes. glk_dsi_io_enable must have run, since the PHY
// waits here depend on its IO enable.
void glk_dsi_device_ready(intel_dsi* intel_dsi)
{
    vyra_device* dev = vdsi_device(intel_dsi);
    for_each_dsi_port(port, intel_dsi->ports)
    {
        if (intel_de_wait_for_set(dev, MIPI(MIPI_CTRL, dev, port), GLK_PHY_STATUS_PORT_READY, glk_phy_timeout_ms))
            drm_error_print("PHY is not ON\n");
    }
    // The reset is released only after the PHY of each port was polled for ready.
    intel_de_rmw(dev, MIPI(MIPI_CTRL, dev, PORT_A), 0, GLK_MIPIIO_RESET_RELEASED);
    for_each_dsi_port(port, intel_dsi->ports)
    {
        mipi_reg dr = MIPI(MIPI_DEVICE_READY, dev, port);
        u32 v = intel_de_read(dev, dr);
        if (!(v & DEVICE_READY)) {
            // A cold port was not in ULPS, so it becomes ready directly and skips the exit steps
            // below.
            intel_de_write(dev, dr, (v & ~ULPS_STATE.mask) | DEVICE_READY);
            zuv_delay_us(10, 15);
            continue;
        }
        // Ready from before: out of ULPS through its exit state.
        intel_de_write(dev, dr, (v & ~ULPS_STATE.mask) | field_prep(ULPS_STATE, ULPS_STATE_ENTER) | DEVICE_READY);
        // The walk through ULPS is enter, wait, exit, normal. Each write is built from the value
        // read at the start, so the other bits of the register keep their state.
        if (intel_de_wait_for_clear(dev, MIPI(MIPI_CTRL, dev, port), GLK_ULPS_NOT_ACTIVE, glk_phy_timeout_ms))
            drm_error_print("ULPS not active\n");
        intel_de_write(dev, dr, (v & ~ULPS_STATE.mask) | field_prep(ULPS_STATE, ULPS_STATE_EXIT) | DEVICE_READY);
        intel_de_write(dev, dr, (v & ~ULPS_STATE.mask) | DEVICE_READY);
        // Drops the wake request that glk_dsi_io_enable made for ports that were already ready.
        intel_de_rmw(dev, MIPI(MIPI_CTRL, dev, port), GLK_LP_WAKE, 0);
    }
    for_each_dsi_port(port, intel_dsi->ports)
    {
        // The data lanes must reach their stop state before the LP-11 check below means anything;
        // both are polled for each port.
        if (intel_de_wait_for_set(dev, MIPI(MIPI_CTRL, dev, port), GLK_DATA_LANE_STOP_STATE, glk_phy_timeout_ms))
            drm_error_print("Date lane not in STOP state\n");
    }
    for_each_dsi_port(port, intel_dsi->ports)
    {
        if (intel_de_wait_for_set(dev, BXT_MIPI_PORT_CTRL(as_port(port)), AFE_LATCHOUT, glk_phy_timeout_ms))
            drm_error_print("D-PHY not entering LP-11 state\n");
    }
}

void bxt_dsi_device_ready(intel_dsi* intel_dsi)
{
    vyra_device* dev = vdsi_device(intel_dsi);
    vdsi_debug(dev, "\n");
    for_each_dsi_port(port, intel_dsi->ports)
    {
        // The LP outputs of the ports are held before any port is made ready, so the lanes do not
        // float while the controller starts.
        intel_de_rmw(dev, BXT_MIPI_PORT_CTRL(as_port(port)), 0, LP_OUTPUT_HOLD);
        zuv_delay_us(2000, 2500);
    }
    for_each_dsi_port(port, intel_dsi->ports)
    {
        mipi_reg dr = MIPI(MIPI_DEVICE_READY, dev, port);
        // ULPS is cleared and given time to settle before DEVICE_READY is set. Joining the two
        // writes would lose that delay.
        intel_de_rmw(dev, dr, ULPS_STATE.mask, 0);
        zuv_delay_us(2000, 2500);
        intel_de_rmw(dev, dr, 0, DEVICE_READY);
    }
}

void vlv_dsi_device_ready(intel_dsi* intel_dsi)
{
    vyra_device* dev = vdsi_device(intel_dsi);
    vdsi_debug(dev, "\n");
    vlv_iosf_sb_acquire(dev, flis_units);
    // FLISDSI registers sit behind the sideband, so each group of writes is wrapped in acquire and
    // release.
    vlv_flisdsi_reg_write(dev, FLISDSI_DSI_CONTROL, FLISDSI_DSI_CONTROL_VALUE);
    vlv_iosf_sb_release(dev, flis_units);

    // The band-gap reset of the D-PHY's analog front end.
    vlv_iosf_sb_acquire(dev, flis_units);
    vlv_flisdsi_reg_write(dev, FLISDSI_BANDGAP_CTL, 1);
    vlv_flisdsi_reg_write(dev, FLISDSI_BANDGAP_RESET, FLISDSI_BANDGAP_STEP1);
    vlv_flisdsi_reg_write(dev, FLISDSI_BANDGAP_RESET, FLISDSI_BANDGAP_STEP2);
    // The second reset step stands for at least 150 microseconds before both registers return to
    // 0.
    udelay_us(150);
    vlv_flisdsi_reg_write(dev, FLISDSI_BANDGAP_RESET, 0);
    vlv_flisdsi_reg_write(dev, FLISDSI_BANDGAP_CTL, 0);
    vlv_iosf_sb_release(dev, flis_units);

    for_each_dsi_port(port, intel_dsi->ports)
    {
        mipi_reg dr = MIPI(MIPI_DEVICE_READY, dev, port);
        // Each port enters ULPS, has its LP outputs held, leaves ULPS and only then turns ready,
        // with a settling delay after each step. vlv_dsi_clear_device_ready goes the opposite way.
        intel_de_write(dev, dr, field_prep(ULPS_STATE, ULPS_STATE_ENTER));
        zuv_delay_us(2500, 3000);
        // Port A's AFE holds the LP outputs of both ports.
        intel_de_rmw(dev, VLV_MIPI_PORT_CTRL(PORT_A), 0, LP_OUTPUT_HOLD);
        zuv_delay_us(1000, 1500);
        intel_de_write(dev, dr, field_prep(ULPS_STATE, ULPS_STATE_EXIT));
        zuv_delay_us(2500, 3000);
        intel_de_write(dev, dr, DEVICE_READY);
        zuv_delay_us(2500, 3000);
    }
}

// Starts the pixel stream, so it runs for video mode only and comes after the panel has been
// initialised.
void vlv_dsi_port_enable(intel_dsi* intel_dsi, const crtc_state* cs)
{
    vyra_device* dev = vdsi_device(intel_dsi);
    pipe p = crtc_of_state(cs)->pipe;
    // The overlap must match the columns that vlv_dsi_prepare_port added to each link. BROXTON and
    // GEMINILAKE keep it per port, the others in one shared register.
    if (intel_dsi->dual_link == DSI_DUAL_LINK_FRONT_BACK) {
        if (is_bxt_glk(dev)) {
            for_each_dsi_port(port, intel_dsi->ports)
                intel_de_rmw_field(dev, MIPI(MIPI_CTRL, dev, port), BXT_PIXEL_OVERLAP_CNT, intel_dsi->pixel_overlap);
        } else {
            intel_de_rmw_field(dev, VLV_CHICKEN_3, PIXEL_OVERLAP_CNT, intel_dsi->pixel_overlap);
        }
    }
    for_each_dsi_port(port, intel_dsi->ports)
    {
        mipi_reg ctrl = port_ctrl(dev, port);
        // The rest of the register is kept because it also holds LP_OUTPUT_HOLD, set while the
        // port was made ready.
        u32 v = intel_de_read(dev, ctrl) & ~(DUAL_LINK_MODE_PIXEL_ALTERNATIVE | LANE_CONFIGURATION.mask);
        if (intel_dsi->ports == ((1u << PORT_A) | (1u << PORT_C))) {
            // dual_link counts the modes from 1 and the field from 0, hence the minus 1; with both
            // ports in use dual_link must not be 0.
            v |= field_prep(DUAL_LINK_MODE_FIELD, static_cast<u32>(intel_dsi->dual_link) - 1u);
            u32 lanes = LANE_CONFIGURATION_DUAL_LINK_A;
            // BROXTON uses the first lane configuration for any pipe; elsewhere a pipe other than
            // A needs the second.
            if (!IS_PLATFORM(dev, INTEL_BROXTON) && p != PIPE_A)
                lanes = LANE_CONFIGURATION_DUAL_LINK_B;
            v |= field_prep(LANE_CONFIGURATION, lanes);
        }
        // The pipe runs at 18 bpp for these formats, so dithering hides the lost color depth.
        if (intel_dsi->pixel_format != PIXEL_FORMAT_RGB888)
            v |= DITHERING_ENABLE;
        intel_de_write(dev, ctrl, v | DPI_ENABLE);
        // The read makes sure that the enable has reached the hardware before the next port is
        // handled.
        intel_de_posting_read(dev, ctrl);
    }
}

void vlv_dsi_prepare_enable(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                            const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dsi* intel_dsi = enc_to_intel_dsi(encoder);
    pipe p = crtc_of_state(cs)->pipe;
    vdsi_debug(dev, "\n");
    // Comes before anything that could power the panel, which must have been off for its full
    // cycle delay.
    vlv_dsi_wait_power_cycle(intel_dsi);
    (void)intel_cpu_fifo_underrun_report_set(dev, p, true);

    if (is_bxt_glk(dev)) {
        // The PLL is turned off first in case it still runs, so that it starts with the ratio or
        // dividers of this state.
        bxt_dsi_pll_turn_off(intel_dsi);
        bxt_dsi_pll_turn_on(intel_dsi, cs);
    } else {
        vlv_dsi_pll_turn_off(intel_dsi);
        vlv_dsi_pll_turn_on(intel_dsi, cs);
    }
    if (IS_PLATFORM(dev, INTEL_BROXTON)) {
        // BROXTON's MIPI IO leaves reset and its regulator is set up before a port register is
        // written; vlv_dsi_finish_disable reverts this.
        intel_de_rmw(dev, BXT_P_CR_GT_DISP_PWRON, 0, MIPIO_RST_CTRL);
        intel_de_write(dev, BXT_DSI_REGULATOR_CFG, 1);
        intel_de_write(dev, BXT_DSI_REGULATOR_TX_CTRL, 0);
    } else if (IS_VLV_OR_CHV(dev)) {
        // The clock gate stays disabled for as long as the output is on and is given back in
        // vlv_dsi_finish_disable.
        intel_de_rmw(dev, VLV_DSPCLK_GATE_D, 0, DPOUNIT_CLOCK_GATE_DISABLE);
    }
    // GEMINILAKE has to wait, as its ports are not powered until glk_dsi_io_enable.
    if (!is_glk(dev))
        vlv_dsi_prepare_port(encoder, cs);

    intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_POWER_ON);
    // With a reset sequence in the VBT the power-on delay lies between power and the end of reset,
    // and is skipped if the VBT times its own steps. Without one, the panel just gets the full
    // delay.
    if (dev->vbt.dsi.sequence[MIPI_SEQ_DEASSERT_RESET]) {
        intel_dsi_wait_ms_unless_vbt_timed(intel_dsi, intel_dsi->panel_on_delay_ms);
        intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_DEASSERT_RESET);
    } else {
        msleep(intel_dsi->panel_on_delay_ms);
    }

    bool cold_boot = false;
    if (is_glk(dev)) {
        glk_dsi_io_enable(intel_dsi, &cold_boot);
        // A cold GEMINILAKE port is programmed before it becomes ready. A port that stayed ready
        // is first taken out of ULPS and then programmed below, so exactly one of the two calls
        // runs.
        if (cold_boot)
            vlv_dsi_prepare_port(encoder, cs);
        glk_dsi_device_ready(intel_dsi);
    } else if (IS_PLATFORM(dev, INTEL_BROXTON)) {
        bxt_dsi_device_ready(intel_dsi);
    } else {
        vlv_dsi_device_ready(intel_dsi);
    }
    if (is_glk(dev) && !cold_boot)
        vlv_dsi_prepare_port(encoder, cs);

    intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_INIT_OTP);

    if (intel_dsi->cmd_mode) {
        // Command mode uses neither the special packets nor the DPI stream; the read size limit is
        // set before the VBT sequences, which may send packets.
        for_each_dsi_port(port, intel_dsi->ports)
            intel_de_write(dev, MIPI(MIPI_MAX_RETURN_PKT_SIZE, dev, port), max_return_packet_size);
        intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_TEAR_ON);
        intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_DISPLAY_ON);
    } else {
        msleep(20);  // the panel settles before the first special packet
        // The order matters: the turn-on packet goes out in low-power mode, the panel gets its
        // display-on commands, and only then do pixels start to flow.
        for_each_dsi_port(port, intel_dsi->ports) vlv_dsi_send_dpi_cmd(intel_dsi, DPI_TURN_ON, port);
        intel_dsi_wait_ms_unless_vbt_timed(intel_dsi, 100);
        intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_DISPLAY_ON);
        vlv_dsi_port_enable(intel_dsi, cs);
    }

    // The backlight comes last, when the panel already has a picture, and vlv_dsi_disable_output
    // turns it off first.
    intel_backlight_turn_on(cs, conn_state);
    intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_BACKLIGHT_ON);
}

void bxt_dsi_enable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                           const drm_kms_connector_state*)
{
    vyra_warn_on(encoder_device(encoder), cs->has_pch_encoder, "drm_WARN_ON(crtc_state->has_pch_encoder)");
    // Only BROXTON and GEMINILAKE install this hook; the matching disable is in
    // vlv_dsi_finish_disable.
    intel_crtc_vblank_enable(cs);
}

// ---------------------------------------------------------------------------
// Disable.

void vlv_dsi_disable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state*,
                            const drm_kms_connector_state* old_conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dsi* intel_dsi = enc_to_intel_dsi(encoder);
    vdsi_debug(dev, "\n");
    // The reverse of the end of vlv_dsi_prepare_enable: the VBT sequence first, then the backlight
    // itself.
    intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_BACKLIGHT_OFF);
    intel_backlight_turn_off(old_conn_state);
    if (!intel_dsi->cmd_mode) {
        // The shutdown packet is sent while the port is still streaming; DPI_ENABLE is cleared
        // later, in vlv_dsi_finish_disable.
        for_each_dsi_port(port, intel_dsi->ports) vlv_dsi_send_dpi_cmd(intel_dsi, DPI_SHUTDOWN, port);
        msleep(10);
    }
}

// Undoes glk_dsi_device_ready and glk_dsi_io_enable: lanes into ULPS, PHY off, IO power gone,
// reset asserted, and the ready bit last.
void glk_dsi_clear_device_ready(intel_dsi* intel_dsi)
{
    vyra_device* dev = vdsi_device(intel_dsi);
    for_each_dsi_port(port, intel_dsi->ports)
    {
        mipi_reg dr = MIPI(MIPI_DEVICE_READY, dev, port);
        u32 v = intel_de_read(dev, dr);
        // DEVICE_READY stays set while the port enters ULPS, and is cleared only at the end of
        // this function.
        intel_de_write(dev, dr, (v & ~ULPS_STATE.mask) | field_prep(ULPS_STATE, ULPS_STATE_ENTER) | DEVICE_READY);
    }
    for_each_dsi_port(port, intel_dsi->ports)
    {
        if (intel_de_wait_for_clear(dev, MIPI(MIPI_CTRL, dev, port), GLK_PHY_STATUS_PORT_READY, glk_phy_timeout_ms))
            drm_error_print("PHY is not turning OFF\n");
    }
    for_each_dsi_port(port, intel_dsi->ports)
    {
        // The IO loses power after the PHY is down, so this wait follows the one above and
        // precedes the reset.
        if (intel_de_wait_for_clear(dev, MIPI(MIPI_CTRL, dev, port), GLK_MIPIIO_PORT_POWERED, glk_phy_timeout_ms))
            drm_error_print("MIPI IO Port is not powergated\n");
    }
    intel_de_rmw(dev, MIPI(MIPI_CTRL, dev, PORT_A), GLK_MIPIIO_RESET_RELEASED, 0);
    for_each_dsi_port(port, intel_dsi->ports)
    {
        // Checked again, as the reset just asserted in port A's register affects the PHY of both
        // ports.
        if (intel_de_wait_for_clear(dev, MIPI(MIPI_CTRL, dev, port), GLK_PHY_STATUS_PORT_READY, glk_phy_timeout_ms))
            drm_error_print("PHY is not turning OFF\n");
    }
    for_each_dsi_port(port, intel_dsi->ports) intel_de_rmw(dev, MIPI(MIPI_DEVICE_READY, dev, port), DEVICE_READY, 0);
}

void vlv_dsi_clear_device_ready(intel_dsi* intel_dsi)
{
    vyra_device* dev = vdsi_device(intel_dsi);
    vdsi_debug(dev, "\n");
    for_each_dsi_port(port, intel_dsi->ports)
    {
        mipi_reg dr = MIPI(MIPI_DEVICE_READY, dev, port);
        // ULPS is entered, left and entered again while the port is still ready, with at least 2
        // ms for each state to settle.
        intel_de_write(dev, dr, field_prep(ULPS_STATE, ULPS_STATE_ENTER) | DEVICE_READY);
        zuv_delay_us(2000, 2500);
        intel_de_write(dev, dr, field_prep(ULPS_STATE, ULPS_STATE_EXIT) | DEVICE_READY);
        zuv_delay_us(2000, 2500);
        intel_de_write(dev, dr, field_prep(ULPS_STATE, ULPS_STATE_ENTER) | DEVICE_READY);
        zuv_delay_us(2000, 2500);
        // VALLEYVIEW and CHERRYVIEW hold both ports' LP outputs in port A's
        // AFE.
        int ctrl_port = IS_VLV_OR_CHV(dev) ? PORT_A : port;
        // On VALLEYVIEW and CHERRYVIEW the latch is polled for port A alone, so a panel on port C
        // only goes on without this wait. BROXTON polls each port's own register.
        if ((is_bxt_glk(dev) || port == PORT_A) &&
            intel_de_wait_for_clear(dev, port_ctrl(dev, ctrl_port), AFE_LATCHOUT, lp_low_timeout_ms))
            drm_error_print("DSI LP not going Low\n");
        // The hold is lifted before the port stops being ready, the mirror of the order in which
        // it was taken.
        intel_de_rmw(dev, port_ctrl(dev, ctrl_port), LP_OUTPUT_HOLD, 0);
        zuv_delay_us(1000, 1500);
        intel_de_write(dev, dr, 0);
        zuv_delay_us(2000, 2500);
    }
}

void vlv_dsi_finish_disable(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                            const drm_kms_connector_state*)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dsi* intel_dsi = enc_to_intel_dsi(encoder);
    vdsi_debug(dev, "\n");
    if (is_bxt_glk(dev)) {
        // Vblank and the pipe scalers are shut down here, while the pipe's old state is at hand;
        // bxt_dsi_enable_output turned vblank on.
        intel_crtc_vblank_disable(old_cs);
        skl_pipe_scalers_detach_all(old_cs);
    }
    if (!intel_dsi->cmd_mode) {
        // The FIFOs of both ports are drained before DPI is cut on either, so no half-sent line is
        // left on a link.
        for_each_dsi_port(port, intel_dsi->ports) vlv_dsi_wait_dpi_fifos_empty(intel_dsi, port);
        for_each_dsi_port(port, intel_dsi->ports)
        {
            intel_de_rmw(dev, port_ctrl(dev, port), DPI_ENABLE, 0);
            intel_de_posting_read(dev, port_ctrl(dev, port));
        }
        zuv_delay_us(2000, 5000);
    }
    // The clock registers are reset while the port is not ready. It is made ready again
    // afterwards, because the VBT sequences below may still send packets to the panel.
    if (!is_glk(dev)) {
        for_each_dsi_port(port, intel_dsi->ports)
        {
            intel_de_write(dev, MIPI(MIPI_DEVICE_READY, dev, port), 0);
            if (is_bxt_glk(dev))
                bxt_dsi_reset_clocks_regs(intel_dsi, port);
            else
                vlv_dsi_reset_clocks_regs(intel_dsi, port);
            intel_de_write(dev, MIPI(MIPI_EOT_DISABLE, dev, port), CLOCKSTOP);
            // The video format is removed, while the lane count in the same register stays for
            // those packets.
            intel_de_rmw(dev, MIPI(MIPI_DSI_FUNC_PRG, dev, port), VID_MODE_FORMAT_FIELD.mask, 0);
            intel_de_write(dev, MIPI(MIPI_DEVICE_READY, dev, port), DEVICE_READY);
        }
    }
    if (intel_dsi->cmd_mode)
        intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_TEAR_OFF);
    // Has to run before the ports lose their ready state, as the display-off commands travel over
    // the link.
    intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_DISPLAY_OFF);

    if (is_glk(dev))
        glk_dsi_clear_device_ready(intel_dsi);
    else
        vlv_dsi_clear_device_ready(intel_dsi);

    // The regulator and the IO reset go down after the lanes have been parked and before the PLL
    // stops.
    if (IS_PLATFORM(dev, INTEL_BROXTON)) {
        intel_de_write(dev, BXT_DSI_REGULATOR_CFG, 1);
        intel_de_write(dev, BXT_DSI_REGULATOR_TX_CTRL, 1);
        intel_de_rmw(dev, BXT_P_CR_GT_DISP_PWRON, MIPIO_RST_CTRL, 0);
    }
    if (is_bxt_glk(dev)) {
        // The PLL clocks the port registers, so it is stopped only after the last write to them.
        bxt_dsi_pll_turn_off(intel_dsi);
    } else {
        vlv_dsi_pll_turn_off(intel_dsi);
        intel_de_rmw(dev, VLV_DSPCLK_GATE_D, DPOUNIT_CLOCK_GATE_DISABLE, 0);
    }

    // Reset is asserted, the off delay passes, and then power is removed; the delay is left out
    // when the VBT's own sequences carry their timing.
    intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_ASSERT_RESET);
    intel_dsi_wait_ms_unless_vbt_timed(intel_dsi, intel_dsi->panel_off_delay_ms);
    intel_dsi_run_vbt_sequence(intel_dsi, MIPI_SEQ_POWER_OFF);
    // Taken right after power-off, as vlv_dsi_wait_power_cycle measures the panel's off time from
    // here.
    intel_dsi->panel_off_stamp_ns = zuv_clock_boot_ns();
}

// Waits out what is left of the power cycle, so that whatever runs after the shutdown cannot power
// the panel too soon.
void vlv_dsi_shutdown_output(intel_encoder* encoder) { vlv_dsi_wait_power_cycle(enc_to_intel_dsi(encoder)); }

// ---------------------------------------------------------------------------
// Readout.

bool vlv_dsi_read_hw_state(intel_encoder* encoder, pipe* out_pipe)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dsi* intel_dsi = enc_to_intel_dsi(encoder);
    vdsi_debug(dev, "\n");
    // Registers may be read only while the power domain is on; a domain that is off means an
    // output that is off. The reference is dropped at the common exit.
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, encoder->power_domain);
    if (!wakeref)
        return false;
    bool active = false;
    // With the PLL stopped the port registers have no clock, so the output is reported off without
    // reading them.
    if (is_bxt_glk(dev) && !bxt_dsi_pll_running(dev))
        goto out;

    for_each_dsi_port(port, intel_dsi->ports)
    {
        bool on = intel_de_read(dev, port_ctrl(dev, port)) & DPI_ENABLE;
        // For port C on VALLEYVIEW and CHERRYVIEW the enable bit of pipe B replaces the port's own
        // DPI bit, as that port is wired to pipe B.
        if (IS_VLV_OR_CHV(dev) && port == PORT_C)
            on = intel_de_read(dev, PIPECONF(*INTEL_INFO(dev), PIPE_B)) & PIPECONF_ENABLE;
        // A command-mode port has no DPI to enable.
        if (!on)
            on = field_get(CMD_MODE_DATA_WIDTH, intel_de_read(dev, MIPI(MIPI_DSI_FUNC_PRG, dev, port))) != 0;
        // A port that is not ready is passed over; the first ready one decides both the pipe and
        // the result.
        if (!(intel_de_read(dev, MIPI(MIPI_DEVICE_READY, dev, port)) & DEVICE_READY))
            continue;
        if (is_bxt_glk(dev)) {
            u32 tmp = field_get(BXT_PIPE_SELECT, intel_de_read(dev, MIPI(MIPI_CTRL, dev, port)));
            // A pipe select beyond C names no pipe, so it is warned about and the port is not
            // used.
            if (vyra_warn_on(dev, tmp > PIPE_C, "drm_WARN_ON(tmp > PIPE_C)"))
                continue;
            *out_pipe = static_cast<pipe>(tmp);
        } else {
            *out_pipe = port == PORT_A ? PIPE_A : PIPE_B;
        }
        // Can still be false although out_pipe has been set, so callers must look at the return
        // value first.
        active = on;
        break;
    }
out:
    intel_display_power_release(dev, encoder->power_domain, wakeref);
    return active;
}

// A horizontal value read back in pixels: the software state's own when
// it makes the same byte clocks, so that the round trip's rounding does
// not count as a difference.
u16 vdsi_keep_sw_value(u32 hw, u32 sw, u32 bpp, u32 lanes, u32 ratio)
{
    // 50 pixels at 18 bpp, 4 lanes and ratio 100 are 113 bytes or 29 clocks, which read back as
    // 52. A hardware value of 52 therefore counts as the software's 50; any other value is kept as
    // read.
    u32 trip =
        pixels_from_txbyteclkhs(vlv_dsi_txbyteclkhs(static_cast<u16>(sw), bpp, lanes, ratio), bpp, lanes, ratio);
    return static_cast<u16>(hw == trip ? sw : hw);
}

void bxt_dsi_read_timings(intel_encoder* encoder, crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dsi* intel_dsi = enc_to_intel_dsi(encoder);
    // The first port with DPI enabled is read; port C is the fallback when none has it, as in
    // command mode.
    int port = PORT_C;
    for_each_dsi_port(p, intel_dsi->ports)
    {
        if (intel_de_read(dev, BXT_MIPI_PORT_CTRL(as_port(p))) & DPI_ENABLE) {
            port = p;
            break;
        }
    }
    u32 func = intel_de_read(dev, MIPI(MIPI_DSI_FUNC_PRG, dev, port));
    u32 format = vlv_dsi_pixel_format_from_reg(func & VID_MODE_FORMAT_FIELD.mask);
    // Bits per pixel on the link, which need not equal pipe_bpp: loosely packed RGB666 takes 24
    // bits on the wire from an 18 bpp pipe. The mask keeps the index inside the four entries.
    constexpr u32 bpp_of_format[] = {24, 24, 18, 16};
    u32 bpp = bpp_of_format[format & 3];
    u32 lanes = intel_dsi->lane_count, ratio = intel_dsi->burst_mode_ratio;
    cs->pipe_bpp = intel_pipemisc_read_bpp(crtc_of_state(cs));
    cs->pipe_mode_flags |= INTEL_MODE_FLAG_SCANLINE_FROM_TIMESTAMP;

    drm_kms_mode* mode = &cs->hw.adjusted_mode;
    u32 width = intel_de_read(dev, BXT_MIPI_TRANS_HACTIVE(as_port(port)));
    u32 height = intel_de_read(dev, BXT_MIPI_TRANS_VACTIVE(as_port(port)));
    u32 vtotal = intel_de_read(dev, BXT_MIPI_TRANS_VTOTAL(as_port(port)));
    u32 hfp = pixels_from_txbyteclkhs(intel_de_read(dev, MIPI(MIPI_HFP_COUNT, dev, port)), bpp, lanes, ratio);
    u32 hsync = pixels_from_txbyteclkhs(intel_de_read(dev, MIPI(MIPI_HSYNC_PADDING_COUNT, dev, port)), bpp, lanes, ratio);
    u32 hbp = pixels_from_txbyteclkhs(intel_de_read(dev, MIPI(MIPI_HBP_COUNT, dev, port)), bpp, lanes, ratio);
    // The counts are those of one link and the mode describes the whole line.
    if (intel_dsi->dual_link) {
        hfp *= 2;
        hsync *= 2;
        hbp *= 2;
    }
    u32 vfp = intel_de_read(dev, MIPI(MIPI_VFP_COUNT, dev, port));
    u32 vsync = intel_de_read(dev, MIPI(MIPI_VSYNC_PADDING_COUNT, dev, port));
    u32 vbp = intel_de_read(dev, MIPI(MIPI_VBP_COUNT, dev, port));

    // The committed state's values where the registers round-trip to them.
    if (const drm_kms_crtc_state* cur = crtc_of_state(cs)->base.state) {
        const drm_kms_mode* sw = &to_crtc_state(cur)->hw.adjusted_mode;
        // The committed mode is a useful reference only if it has the width just read and has been
        // filled in at all.
        if (sw->crtc_hdisplay == width && sw->crtc_htotal) {
            u32 half = intel_dsi->dual_link ? 2 : 1;
            u32 sw_hfp = static_cast<u32>(sw->crtc_hsync_start - sw->crtc_hdisplay) / half;
            u32 sw_hsync = static_cast<u32>(sw->crtc_hsync_end - sw->crtc_hsync_start) / half;
            u32 sw_hbp = static_cast<u32>(sw->crtc_htotal - sw->crtc_hsync_end) / half;
            // The comparison is made per link, because that is where the rounding happened, and
            // the result is scaled back afterwards.
            hfp = vdsi_keep_sw_value(hfp / half, sw_hfp, bpp, lanes, ratio) * half;
            hsync = vdsi_keep_sw_value(hsync / half, sw_hsync, bpp, lanes, ratio) * half;
            hbp = vdsi_keep_sw_value(hbp / half, sw_hbp, bpp, lanes, ratio) * half;
        }
    }

    mode->crtc_hdisplay = static_cast<u16>(width);
    // Each edge is the active size plus the blanking parts before it: width 1200 with 60, 20 and
    // 40 gives 1260, 1280 and 1320.
    mode->crtc_hsync_start = static_cast<u16>(width + hfp);
    mode->crtc_hsync_end = static_cast<u16>(width + hfp + hsync);
    mode->crtc_htotal = static_cast<u16>(width + hfp + hsync + hbp);
    mode->crtc_hblank_start = mode->crtc_hdisplay;
    mode->crtc_hblank_end = mode->crtc_htotal;
    mode->crtc_vdisplay = static_cast<u16>(height);
    mode->crtc_vsync_start = static_cast<u16>(height + vfp);
    mode->crtc_vsync_end = static_cast<u16>(height + vfp + vsync);
    mode->crtc_vtotal = static_cast<u16>(height + vfp + vsync + vbp);
    // The sum of the counts is what goes into the mode; the transcoder's own total is only
    // compared and logged.
    if (mode->crtc_vtotal != vtotal)
        vdsi_debug(dev, "vtotal %u against the counts' %u\n", vtotal, mode->crtc_vtotal);
    mode->crtc_vblank_start = mode->crtc_vdisplay;
    mode->crtc_vblank_end = mode->crtc_vtotal;
    // The plain timings follow the crtc ones, so that both sets of the mode agree.
    mode->hdisplay = mode->crtc_hdisplay;
    mode->hsync_start = mode->crtc_hsync_start;
    mode->hsync_end = mode->crtc_hsync_end;
    mode->htotal = mode->crtc_htotal;
    mode->vdisplay = mode->crtc_vdisplay;
    mode->vsync_start = mode->crtc_vsync_start;
    mode->vsync_end = mode->crtc_vsync_end;
    mode->vtotal = mode->crtc_vtotal;
}

void vlv_dsi_read_config(intel_encoder* encoder, crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dsi* intel_dsi = enc_to_intel_dsi(encoder);
    vdsi_debug(dev, "\n");
    cs->output_types |= 1u << INTEL_OUTPUT_DSI;
    u32 pclk;
    if (is_bxt_glk(dev)) {
        bxt_dsi_read_timings(encoder, cs);
        pclk = bxt_dsi_pll_read_pclk(intel_dsi, cs);
    } else {
        pclk = vlv_dsi_pll_read_pclk(intel_dsi, cs);
    }
    // An unreadable PLL gives 0, in which case the clocks already in the state are left alone.
    if (pclk) {
        cs->hw.adjusted_mode.crtc_clock = static_cast<int>(pclk);
        cs->port_clock = static_cast<int>(pclk);
    }
}

// ---------------------------------------------------------------------------
// Set-up.

// The D-PHY counts from the VBT's times in the link's UI.
void vlv_dphy_param_init(intel_dsi* intel_dsi)
{
    vyra_device* dev = vdsi_device(intel_dsi);
    intel_dsi_dphy_times t = intel_dsi_dphy_times_from_vbt(intel_dsi);
    u32 tlpx_ns = static_cast<u32>(intel_dsi_escape_tlpx_ns(intel_dsi));
    u32 bitrate = intel_dsi_lane_bitrate(intel_dsi);
    // One count stands for 8 UI on GEMINILAKE and for 2 UI elsewhere.
    u32 mul = is_glk(dev) ? 8 : 2;
    u64 div = 1000000ull * mul;
    // Rounds up, so that a minimum time is never cut short. 60 ns at a bitrate of 800000 are 48
    // UI: 24 counts of 2 UI, or 6 of 8 UI.
    auto ui_count = [bitrate, div](u64 ns) { return static_cast<u32>((ns * bitrate + div - 1) / div); };
    // Extra byte clocks added to the switch counts below, chosen by lane count: 2 for one or two
    // lanes, 4 for three, 3 for four.
    u32 extra = intel_dsi->lane_count <= 2 ? 2 : intel_dsi->lane_count == 3 ? 4 : 3;

    // TLPX in byte clocks, rounded up: 50 ns at a bitrate of 800000 are 40 UI, or 5 bytes.
    intel_dsi->lp_byte_clock = static_cast<u16>((static_cast<u64>(tlpx_ns) * bitrate + 7999999) / 8000000);

    // Clock and data lanes share one prepare count, so the longer of the two times is used.
    u32 prepare_ns = t.clk_prepare > t.ths_prepare ? t.clk_prepare : t.ths_prepare;
    u32 prepare = ui_count(prepare_ns);
    // Each count is capped before packing: 63 for prepare and exit zero, 31 for trail, 255 for
    // clock zero. A larger one would spill into the neighbouring field of dphy_param_reg.
    if (prepare > 63) {
        vdsi_debug(dev, "prepare count too high %u\n", prepare);
        prepare = 63;
    }
    // The unsigned differences wrap for a VBT whose zero time is below its
    // prepare time; the limits catch that.
    u32 exit_zero = ui_count(static_cast<u32>(t.ths_prepare_zero - prepare_ns));
    u64 ths_zero_min = 55ull * bitrate;
    // 55 ns expressed in UI. At a bitrate of 500000 that is 27.5, so a count below 27 is raised by
    // one; if 55 ns is a whole number of UI nothing is added.
    if (exit_zero < ths_zero_min / 1000000 && ths_zero_min % 1000000)
        exit_zero += 1;
    if (exit_zero > 63) {
        vdsi_debug(dev, "exit zero count too high %u\n", exit_zero);
        exit_zero = 63;
    }
    u32 clk_zero = ui_count(static_cast<u32>(t.clk_prepare_zero - prepare_ns));
    if (clk_zero > 255) {
        vdsi_debug(dev, "clock zero count too high %u\n", clk_zero);
        clk_zero = 255;
    }
    u32 trail = ui_count(t.clk_trail > t.ths_trail ? t.clk_trail : t.ths_trail);
    if (trail > 31) {
        vdsi_debug(dev, "trail count too high %u\n", trail);
        trail = 31;
    }
    intel_dsi->dphy_param_reg = exit_zero << 24 | trail << 16 | clk_zero << 8 | prepare;

    u32 tlpx_ui = static_cast<u32>((static_cast<u64>(tlpx_ns) * bitrate + 999999) / 1000000);
    // Four TLPX, prepare and zero, all in UI, plus 10, rounded up to bytes. TLPX 40, prepare 24
    // and zero 30 at 2 UI per count give 278 UI, or 35 byte clocks.
    u32 lp_to_hs = (4 * tlpx_ui + prepare * mul + exit_zero * mul + 10 + 7) / 8;
    u32 hs_to_lp = (t.ths_trail + 2 * tlpx_ui + 7) / 8;
    // One register serves both directions of the switch, so the slower one sets the count.
    intel_dsi->hs_to_lp_count = static_cast<u16>((lp_to_hs > hs_to_lp ? lp_to_hs : hs_to_lp) + extra);
    intel_dsi->lp_to_hs_clock_count = static_cast<u16>((4 * tlpx_ui + 2 * prepare + 2 * clk_zero + 7) / 8 + extra);
    intel_dsi->hs_to_lp_clock_count = static_cast<u16>((2 * tlpx_ui + 2 * trail + 8 + 7) / 8 + extra);
}

void vlv_dsi_encoder_destroy(drm_kms_encoder* base)
{
    intel_dsi* intel_dsi = enc_to_intel_dsi(to_intel_encoder(base));
    // GPIOs and hosts hang off intel_dsi, which contains the encoder, so they are released before
    // the encoder itself is torn down.
    intel_dsi_release_gpios(intel_dsi);
    intel_dsi_destroy_hosts(intel_dsi);
    intel_encoder_teardown(base);
}

const drm_kms_encoder_funcs vlv_dsi_encoder_funcs = {nullptr, vlv_dsi_encoder_destroy, nullptr, nullptr};

const drm_kms_connector_funcs vlv_dsi_connector_funcs = intel_panel_connector_funcs();

const drm_kms_connector_helper_ops vlv_dsi_connector_helper_funcs = [] {
    // Value-initialised, so that the helpers not assigned here stay null.
    drm_kms_connector_helper_ops h{};
    h.get_modes = intel_dsi_connector_modes;
    h.mode_valid = intel_dsi_connector_check_mode;
    h.atomic_check = intel_digital_connector_check_state;
    return h;
}();

void vlv_dsi_install_hooks(vyra_device* dev, intel_encoder* encoder, port port)
{
    encoder->compute_state = vlv_dsi_compute_state;
    encoder->prepare_enable = vlv_dsi_prepare_enable;
    // On VALLEYVIEW and CHERRYVIEW the hook stays unset, since vlv_dsi_prepare_enable already
    // completes the enable.
    if (is_bxt_glk(dev))
        encoder->enable_output = bxt_dsi_enable_output;
    encoder->disable_output = vlv_dsi_disable_output;
    encoder->finish_disable = vlv_dsi_finish_disable;
    encoder->update_active = intel_backlight_fastset_update;
    encoder->read_hw_state = vlv_dsi_read_hw_state;
    encoder->read_config = vlv_dsi_read_config;
    encoder->shutdown_output = vlv_dsi_shutdown_output;
    encoder->type = INTEL_OUTPUT_DSI;
    encoder->power_domain = power_domain::PORT_DSI;
    encoder->port = port;
    encoder->cloneable = 0;
    // BROXTON and GEMINILAKE select the pipe through a register and accept any; on the others port
    // A is fixed to pipe A and port C to pipe B, as the readout assumes.
    if (is_bxt_glk(dev))
        encoder->pipe_mask = 0xff;
    else
        encoder->pipe_mask = port == PORT_A ? 1u << PIPE_A : 1u << PIPE_B;
}

// The panel's clock as the firmware set it, when it lit the pipe with a
// clock close to the VBT's.
void vlv_dsi_take_gop_pclk(intel_dsi* intel_dsi)
{
    vyra_device* dev = vdsi_device(intel_dsi);
    drm_kms_mode* active = intel_encoder_read_active_mode(&intel_dsi->base);
    // No lit pipe to learn from, so the clock from the VBT stays.
    if (!active)
        return;
    vdsi_debug(dev, "Calculated pclk %d GOP %d\n", intel_dsi->pclk, active->clock);
    // A small difference is taken as rounding and the firmware's clock wins; a large one means
    // another mode, and the VBT's value is kept.
    if (intel_clocks_roughly_equal(static_cast<int>(intel_dsi->pclk), active->clock)) {
        vdsi_debug(dev, "Using GOP pclk\n");
        intel_dsi->pclk = static_cast<u32>(active->clock);
    }
    // The mode that was read belongs to this function and is freed whether or not its clock was
    // used.
    drm_mode_free(&dev->drm, active);
}

}  // namespace

void vlv_dsi_wait_dpi_fifos_empty(intel_dsi* intel_dsi, int port)
{
    vyra_device* dev = vdsi_device(intel_dsi);
    // Waits until each bit of the mask is set, that is, until all the DPI FIFOs report empty at
    // the same time. vlv_dsi_finish_disable needs this before it stops the stream.
    if (intel_de_wait_for_register(dev, MIPI(MIPI_GEN_FIFO_STAT, dev, port), DPI_FIFOS_EMPTY, DPI_FIFOS_EMPTY,
                                   dpi_fifo_drain_timeout_ms))
        drm_error_print("DPI FIFOs are not empty\n");
}

void vlv_dsi_output_init(vyra_device* dev)
{
    vdsi_debug(dev, "\n");
    port port;
    // A platform whose VBT names no DSI port is normal, so this returns quietly with nothing
    // allocated.
    if (!intel_bios_find_dsi_port(dev, &port))
        return;

    struct intel_dsi* intel_dsi = intel_dsi_output_alloc(dev, port, &vlv_dsi_encoder_funcs);
    if (!intel_dsi)
        return;
    driver_connector* connector = intel_dsi->attached_connector;
    intel_encoder* encoder = &intel_dsi->base;
    vlv_dsi_install_hooks(dev, encoder, port);
    // When the panel was last switched off is unknown at load, so the delay is counted from now;
    // the first enable then waits at most one full cycle.
    intel_dsi->panel_off_stamp_ns = zuv_clock_boot_ns();

    // The port mask limits the hosts to A and C, the ports this block has.
    if (!intel_dsi_hosts_from_vbt(intel_dsi, &vlv_dsi_host_ops, port, (1u << PORT_A) | (1u << PORT_C)))
        goto err_connector;
    if (!intel_dsi_setup_from_vbt(intel_dsi)) {
        vdsi_debug(dev, "no device found\n");
        goto err_connector;
    }

    // May change pclk, so it comes before the D-PHY counts and the parameter dump.
    vlv_dsi_take_gop_pclk(intel_dsi);
    vlv_dphy_param_init(intel_dsi);
    intel_dsi_dump_vbt_params(intel_dsi);

    {
        pipe lit_pipe = INVALID_PIPE;
        (void)vlv_dsi_read_hw_state(encoder, &lit_pipe);
        intel_dsi_claim_gpios(intel_dsi);
    }

    // From here on a failure has to take the registered-connector path, because the connector is
    // then known to the DRM core.
    if (drm_connector_setup(&dev->drm, &connector->base, &vlv_dsi_connector_funcs, DRM_MODE_CONNECTOR_DSI))
        goto err_connector;
    connector->base.helper_private = &vlv_dsi_connector_helper_funcs;
    connector->base.display_info.subpixel_order = DRM_SUBPIXEL_HORIZONTAL_RGB;
    connector->base.interlace_allowed = false;
    connector->base.doublescan_allowed = false;
    (void)intel_connector_bind_encoder(connector, encoder);
    // Zeroed, so that vdsi_fixed_mode finds no fixed mode until one has been set.
    connector->panel = static_cast<connector_panel*>(kzalloc(sizeof(connector_panel), ALLOC_KERNEL));
    if (!connector->panel)
        goto err_registered_connector;

    {
        drm_kms_mode* fixed;
        {
            // The lock covers just the building of the fixed mode and is released before the error
            // path can run.
            mutex_guard guard(&dev->drm.mode_config.mutex);
            fixed = intel_panel_fixed_mode_from_vbt(connector);
        }
        if (!fixed) {
            vdsi_debug(dev, "no fixed mode\n");
            goto err_registered_connector;
        }
        (void)intel_panel_set_fixed_modes(connector, fixed, nullptr);
        (void)intel_backlight_connector_setup(connector, INVALID_PIPE);

        u32 scaling = 1u << DRM_MODE_SCALE_FULLSCREEN | 1u << DRM_MODE_SCALE_ASPECT;
        // Centered scaling is offered only on platforms without a GMCH.
        if (!INTEL_INFO(dev)->display.has_gmch)
            scaling |= 1u << DRM_MODE_SCALE_CENTER;
        // The default is set only when the property exists and the connector already has a state
        // to hold it.
        if (!drm_connector_add_scaling_mode_prop(&connector->base, scaling) && connector->base.state)
            connector->base.state->scaling_mode = DRM_MODE_SCALE_ASPECT;
        (void)drm_connector_set_orientation_quirked(&connector->base, intel_dsi_panel_rotation(connector),
                                                    fixed->hdisplay, fixed->vdisplay);
    }
    return;

err_registered_connector:
    // A registered connector needs the full teardown, one that never got that far is just
    // discarded below. In both cases the connector goes first and the DSI output after it.
    intel_connector_teardown(&connector->base);
    intel_dsi_unwind(intel_dsi);
    return;
err_connector:
    intel_connector_discard(connector);
    intel_dsi_unwind(intel_dsi);
}

#undef MIPI
#undef vdsi_debug

}  // namespace vmod
