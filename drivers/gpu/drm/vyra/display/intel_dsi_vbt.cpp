// A DSI output's set-up from the VBT's MIPI configuration record and panel
// power sequence, and its debug dump.
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_dsi.h"
#include "drivers/gpu/drm/vyra/display/vlv_dsi_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <vantu/printk.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Turns the VBT's packed MIPI record into the fields of a DSI output. intel_dsi_setup_from_vbt
// first decodes the raw bytes, then derives the per-port pixel clock from the panel mode, raises
// it for burst mode, converts the power delays and finally attaches the panels. The order matters,
// because each clock step uses the fields and the clock left by the one before. The D-PHY times
// are not stored in the record but decoded afresh on each request. The dump only reads the record,
// so it shows final values once set-up has succeeded.
#define dsi_kms_debug(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_KMS, __VA_ARGS__)

// Fields of the configuration record that this file reads beyond the
// shared offsets.
constexpr u8 MIPI_MODE_VIDEO_TRANSFER_SHIFT = 6;
constexpr u8 MIPI_PANEL_FORMAT_MASK = 0xf << 2;
// Moves the code from bits 2-5 of the byte to bits 7-10 without decoding it: byte value 0x04
// becomes 0x80, ready to compare with the VID_MODE_FORMAT_* values.
constexpr u32 MIPI_PANEL_FORMAT_TO_REG_SHIFT = 7 - 2;  // the code's place in the DSI function register
constexpr u8 MIPI_BTA_DISABLED = 1u << 0;
constexpr u8 MIPI_LINK_LANES_SHIFT = 2, MIPI_LINK_LANES_MASK = 0x3;
constexpr u8 MIPI_LINK_OVERLAP_SHIFT = 4, MIPI_LINK_OVERLAP_MASK = 0x7;
constexpr u8 MIPI_LINK_RGB_FLIP = 1u << 7;
constexpr u8 MIPI_ESCAPE_CLOCK_MASK = 0x3;
constexpr u8 MIPI_EOT_DISABLED = 1u << 1, MIPI_CLOCK_STOP = 1u << 2;

u32 config_u32(const vbt_mipi_config* config, u32 at)
{
    u32 v;
    // Copied bytewise because the offset into the byte array need not be aligned for a u32.
    memcpy(&v, config->bytes + at, sizeof(v));
    return v;
}

// Changes the parsed VBT record itself, so later readers of the field see the new value.
void config_put_u32(vbt_mipi_config* config, u32 at, u32 v) { memcpy(config->bytes + at, &v, sizeof(v)); }

void fill_from_config(intel_dsi* intel_dsi, const vbt_mipi_config* config)
{
    const u8* b = config->bytes;
    intel_dsi->cmd_mode = (b[MIPI_CFG_MODE] & MIPI_MODE_COMMAND) ? 1 : 0;
    // The top two bits, 0 to 3. The value 3 is burst mode; 0 has no name and shows as unknown in
    // the dump.
    intel_dsi->video_mode_format = b[MIPI_CFG_MODE] >> MIPI_MODE_VIDEO_TRANSFER_SHIFT;
    intel_dsi->pixel_format =
        vlv_dsi_pixel_format_from_reg(static_cast<u32>(b[MIPI_CFG_PANEL] & MIPI_PANEL_FORMAT_MASK)
                                      << MIPI_PANEL_FORMAT_TO_REG_SHIFT);
    // Only ever sets the flag; a clear one relies on the record having been allocated zeroed.
    if (b[MIPI_CFG_BTA] & MIPI_BTA_DISABLED)
        intel_dsi->video_format_flags |= DSI_VIDEO_BTA_DISABLED;
    u8 link = b[MIPI_CFG_LINK];
    // Kept without a shift, as it is compared directly with the DSI_DUAL_LINK_* values.
    intel_dsi->dual_link = link & MIPI_LINK_DUAL;
    // The field holds the lane count minus one: a link byte of 0x0c gives 3 + 1 = 4 lanes. The
    // result is thus never zero, which the division in intel_dsi_lane_bitrate depends on.
    intel_dsi->lane_count = (link >> MIPI_LINK_LANES_SHIFT & MIPI_LINK_LANES_MASK) + 1u;
    intel_dsi->pixel_overlap = link >> MIPI_LINK_OVERLAP_SHIFT & MIPI_LINK_OVERLAP_MASK;
    intel_dsi->bgr_order = (link & MIPI_LINK_RGB_FLIP) ? 1 : 0;
    intel_dsi->escape_clock_select = b[MIPI_CFG_ESCAPE_CLOCK] & MIPI_ESCAPE_CLOCK_MASK;
    // The VBT bit means disabled, so it is inverted here.
    intel_dsi->eot_enabled = (b[MIPI_CFG_EOT_CLOCK_STOP] & MIPI_EOT_DISABLED) ? 0 : 1;
    intel_dsi->clockstop = (b[MIPI_CFG_EOT_CLOCK_STOP] & MIPI_CLOCK_STOP) ? 1 : 0;
    // The timeouts and counters are 32 bits wide in the VBT but u16 in the record, so just their
    // low halves are kept; dbi_bw_timer keeps the full width.
    intel_dsi->hs_transmit_timeout = static_cast<u16>(config_u32(config, MIPI_CFG_HS_TX_TIMEOUT));
    intel_dsi->lp_rx_timeout = static_cast<u16>(config_u32(config, MIPI_CFG_LP_RX_TIMEOUT));
    intel_dsi->turnaround_timeout = static_cast<u16>(config_u32(config, MIPI_CFG_TURN_AROUND_TIMEOUT));
    intel_dsi->reset_timer = static_cast<u16>(config_u32(config, MIPI_CFG_DEVICE_RESET_TIMER));
    intel_dsi->init_count = static_cast<u16>(config_u32(config, MIPI_CFG_MASTER_INIT_TIMER));
    intel_dsi->dbi_bw_timer = config_u32(config, MIPI_CFG_DBI_BW_TIMER);
}

// The burst ratio in percent, pclk raised by it; false when the VBT's
// target cannot carry the link.
bool apply_burst(intel_dsi* intel_dsi, vbt_mipi_config* config)
{
    // Compared below with the lane bit rate, so it is taken in the same unit, kbit/s per lane.
    u32 target = config_u32(config, MIPI_CFG_BURST_FREQ);
    if (!target) {
        drm_error_print("Burst mode target is not set\n");
        return false;
    }
    // Computed from pclk before the burst raise, so pclk, pixel_format and lane_count must already
    // be set.
    u32 bitrate = intel_dsi_lane_bitrate(intel_dsi);
    // A target just short of the rate is a rounding in the VBT: take the rate.
    if (target < bitrate && intel_clocks_roughly_equal(static_cast<int>(target), static_cast<int>(bitrate))) {
        target = bitrate;
        // Written back so that the record agrees with the rate in use. With target and rate equal,
        // the ratio comes out at 100 and pclk stays as it is.
        config_put_u32(config, MIPI_CFG_BURST_FREQ, target);
    }
    // What is still short after the rounding above is a real shortfall. The zero test protects the
    // division by bitrate that follows.
    if (target < bitrate || bitrate == 0) {
        drm_error_print("Burst mode freq is less than computed\n");
        return false;
    }
    // Both divisions round up, so the raised clock does not fall short of the target, and the
    // 64-bit products cannot overflow. A rate of 891000 with a target of 1000000 gives 113
    // percent, and a pclk of 148500 becomes 167805 kHz.
    auto ratio = static_cast<u16>((static_cast<u64>(target) * 100 + bitrate - 1) / bitrate);
    intel_dsi->pclk = static_cast<u32>((static_cast<u64>(intel_dsi->pclk) * ratio + 99) / 100);
    intel_dsi->burst_mode_ratio = ratio;
    return true;
}

const char* video_mode_name(u32 format)
{
    switch (format) {
    case VIDEO_MODE_NON_BURST_WITH_SYNC_PULSE:
        return "non-burst with sync pulse";
    case VIDEO_MODE_NON_BURST_WITH_SYNC_EVENTS:
        return "non-burst with sync events";
    case VIDEO_MODE_BURST:
        return "burst";
    default:
        return "<unknown>";
    }
}

}  // namespace

u32 vlv_dsi_pixel_format_from_reg(u32 fmt)
{
    // The cases are codes in their register position, so a caller holding a bare code must shift
    // it first, as fill_from_config does.
    switch (fmt) {
    case VID_MODE_FORMAT_RGB565:
        return PIXEL_FORMAT_RGB565;
    case VID_MODE_FORMAT_RGB666_PACKED:
        return PIXEL_FORMAT_RGB666;
    case VID_MODE_FORMAT_RGB666_LOOSE:
        return PIXEL_FORMAT_RGB666_LOOSE;
    case VID_MODE_FORMAT_RGB888:
        return PIXEL_FORMAT_RGB888;
    default:
        VYRA_MISSING_CASE("fmt", fmt);
        return PIXEL_FORMAT_RGB666_LOOSE;
    }
}

intel_dsi_dphy_times intel_dsi_dphy_times_from_vbt(const intel_dsi* intel_dsi)
{
    // Zero-initialised, so without a configuration record the caller gets all times as 0 rather
    // than garbage.
    intel_dsi_dphy_times t{};
    const vbt_mipi_config* config = encoder_device(&intel_dsi->base)->vbt.dsi.config;
    if (!config)
        return t;
    const u8* b = config->bytes;
    // Puts together a little-endian pair, low byte first: 0x2c followed by 0x01 reads as 300. The
    // single-byte times cannot exceed 255.
    auto u16_at = [b](u32 at) { return static_cast<u32>(b[at] | b[at + 1] << 8); };
    t.clk_post = b[MIPI_CFG_CLK_LANE_POST];
    t.clk_pre = b[MIPI_CFG_CLK_LANE_PRE];
    t.clk_prepare = b[MIPI_CFG_CLK_LANE_PREPARE];
    t.clk_trail = b[MIPI_CFG_CLK_LANE_TRAIL];
    t.clk_prepare_zero = u16_at(MIPI_CFG_CLK_PREPARE_ZERO);
    t.ths_exit = b[MIPI_CFG_DATA_LANE_EXIT];
    t.ths_prepare = b[MIPI_CFG_DATA_LANE_PREPARE];
    t.ths_prepare_zero = u16_at(MIPI_CFG_DATA_PREPARE_ZERO);
    t.ths_trail = b[MIPI_CFG_DATA_LANE_TRAIL];
    return t;
}

bool intel_dsi_setup_from_vbt(intel_dsi* intel_dsi)
{
    vyra_device* dev = encoder_device(&intel_dsi->base);
    auto& dsi = dev->vbt.dsi;
    const drm_kms_mode* mode = dev->vbt.lfp_lvds_vbt_mode;
    dsi_kms_debug(dev, "\n");
    // Without the configuration, the power sequence or the panel's mode the
    // output has nothing to run on.
    if (!dsi.config || !dsi.pps || !mode)
        return false;

    // Must come first: the clock steps below read dual_link, pixel_overlap, lane_count and
    // pixel_format from the record.
    fill_from_config(intel_dsi, dsi.config);

    intel_dsi->pclk = static_cast<u32>(mode->clock);
    if (intel_dsi->dual_link) {
        // Each port of a dual link carries half of the pixels. Front-back halves also share
        // overlap columns, whose cost is added in kHz for 60 frames a second, rounded up: a 148500
        // kHz mode with vtotal 1125 and overlap 4 gives 74250 + 270 = 74520.
        intel_dsi->pclk /= 2;
        if (intel_dsi->dual_link == DSI_DUAL_LINK_FRONT_BACK)
            intel_dsi->pclk += (static_cast<u32>(mode->vtotal) * intel_dsi->pixel_overlap * 60 + 999) / 1000;
    }

    // 100 percent means no raise and is what non-burst modes keep. Burst is applied after the
    // dual-link split because its target is compared with the rate of one port's lanes.
    intel_dsi->burst_mode_ratio = 100;
    if (intel_dsi->video_mode_format == VIDEO_MODE_BURST && !apply_burst(intel_dsi, dsi.config))
        return false;

    // The VBT's delays are in 100 us.
    const vbt_panel_pps& pps = *dsi.pps;
    // Division truncates to whole milliseconds: 2005 becomes 200, and anything below 10 becomes no
    // delay.
    intel_dsi->panel_on_delay_ms = pps.t1_t3 / 10;
    intel_dsi->bl_on_delay_ms = pps.t8 / 10;
    intel_dsi->bl_off_delay_ms = pps.t9 / 10;
    intel_dsi->panel_off_delay_ms = pps.t10 / 10;
    intel_dsi->panel_cycle_delay_ms = pps.t11_t12 / 10;

    // Zero, the value left by allocation, would read as a bus number, so the "none yet" mark has
    // to be set explicitly.
    intel_dsi->vbt_i2c_bus = -1;

    // Needs the port mask and hosts from intel_dsi_hosts_from_vbt. It comes after the failure
    // returns, so a rejected configuration attaches no panel. Ports without a host are skipped,
    // and a failed attach does not fail the set-up.
    for_each_dsi_port(port, intel_dsi->ports)
    {
        intel_dsi_host_port* host = intel_dsi->dsi_hosts[port];
        if (host)
            (void)mipi_dsi_attach_to_host(host->device);
    }
    return true;
}

void intel_dsi_dump_vbt_params(const intel_dsi* intel_dsi)
{
    vyra_device* dev = encoder_device(&intel_dsi->base);
    dsi_kms_debug(dev, "Pclk %d\n", intel_dsi->pclk);
    dsi_kms_debug(dev, "Pixel overlap %d\n", intel_dsi->pixel_overlap);
    dsi_kms_debug(dev, "Lane count %d\n", intel_dsi->lane_count);
    // The set-up above does not fill this field, the LP byte clock or the HS/LP switch counts;
    // they print as zero until other code stores them.
    dsi_kms_debug(dev, "DPHY param reg 0x%x\n", intel_dsi->dphy_param_reg);
    dsi_kms_debug(dev, "Video mode format %s\n", video_mode_name(intel_dsi->video_mode_format));
    dsi_kms_debug(dev, "Burst mode ratio %d\n", intel_dsi->burst_mode_ratio);
    dsi_kms_debug(dev, "Reset timer %d\n", intel_dsi->reset_timer);
    dsi_kms_debug(dev, "Eot %s\n", intel_dsi->eot_enabled ? "enabled" : "disabled");
    dsi_kms_debug(dev, "Clockstop %s\n", intel_dsi->clockstop ? "disabled" : "enabled");
    dsi_kms_debug(dev, "Mode %s\n", intel_dsi->cmd_mode ? "command" : "video");
    if (intel_dsi->dual_link == DSI_DUAL_LINK_FRONT_BACK)
        dsi_kms_debug(dev, "Dual link: DSI_DUAL_LINK_FRONT_BACK\n");
    else if (intel_dsi->dual_link == DSI_DUAL_LINK_PIXEL_ALT)
        dsi_kms_debug(dev, "Dual link: DSI_DUAL_LINK_PIXEL_ALT\n");
    else
        dsi_kms_debug(dev, "Dual link: NONE\n");
    dsi_kms_debug(dev, "Pixel Format %d\n", intel_dsi->pixel_format);
    // Prints the selector, not a time: 2 stands for the 200 ns that intel_dsi_escape_tlpx_ns
    // returns.
    dsi_kms_debug(dev, "TLPX %d\n", intel_dsi->escape_clock_select);
    dsi_kms_debug(dev, "LP RX Timeout 0x%x\n", intel_dsi->lp_rx_timeout);
    dsi_kms_debug(dev, "Turnaround Timeout 0x%x\n", intel_dsi->turnaround_timeout);
    dsi_kms_debug(dev, "Init Count 0x%x\n", intel_dsi->init_count);
    dsi_kms_debug(dev, "HS to LP Count 0x%x\n", intel_dsi->hs_to_lp_count);
    dsi_kms_debug(dev, "LP Byte Clock %d\n", intel_dsi->lp_byte_clock);
    dsi_kms_debug(dev, "DBI BW Timer 0x%x\n", intel_dsi->dbi_bw_timer);
    dsi_kms_debug(dev, "LP to HS Clock Count 0x%x\n", intel_dsi->lp_to_hs_clock_count);
    dsi_kms_debug(dev, "HS to LP Clock Count 0x%x\n", intel_dsi->hs_to_lp_clock_count);
    dsi_kms_debug(dev, "BTA %s\n", (intel_dsi->video_format_flags & DSI_VIDEO_BTA_DISABLED) ? "disabled" : "enabled");
}

#undef dsi_kms_debug

}  // namespace vmod
