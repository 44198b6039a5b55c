// What both MIPI DSI output generations share: the output's record, a DSI
// host per port, the set-up from the VBT's MIPI configuration, the link's
// bit rate and escape clock, the panel's GPIOs, modes and orientation, and
// the VBT's MIPI sequences that power, reset and switch the panel.
//
// Each generation allocates the record zeroed, creates the hosts of its
// ports with its host operations, then runs intel_dsi_setup_from_vbt once.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <drm/drm_mipi_dsi.h>
#include <vantu/types.h>

namespace vmod {

struct drm_kms_connector;
struct drm_kms_encoder_funcs;
struct drm_kms_mode;
struct gpio_desc;
struct intel_dsi;

// A port's DSI host: the bus's host (no device) with the generation's
// operations, and the panel behind it.
struct intel_dsi_host_port {
    mipi_dsi_bus_host base;  // first
    ::vmod::intel_dsi* intel_dsi;
    int port;
    mipi_dsi_peripheral* device;
};

inline intel_dsi_host_port* to_intel_dsi_host(mipi_dsi_bus_host* host)
{
    return container_of(host, &intel_dsi_host_port::base);
}

inline constexpr u32 PIXEL_FORMAT_RGB888 = 0;
inline constexpr u32 PIXEL_FORMAT_RGB666_LOOSE = 1;
inline constexpr u32 PIXEL_FORMAT_RGB666 = 2;
inline constexpr u32 PIXEL_FORMAT_RGB565 = 3;

inline constexpr u32 VIDEO_MODE_NON_BURST_WITH_SYNC_PULSE = 1;
inline constexpr u32 VIDEO_MODE_NON_BURST_WITH_SYNC_EVENTS = 2;
inline constexpr u32 VIDEO_MODE_BURST = 3;

inline constexpr u8 DSI_DUAL_LINK_NONE = 0;
inline constexpr u8 DSI_DUAL_LINK_FRONT_BACK = 1;
inline constexpr u8 DSI_DUAL_LINK_PIXEL_ALT = 2;

inline constexpr u32 DSI_VIDEO_BTA_DISABLED = 1u << 3;  // video_format_flags

struct intel_dsi {
    intel_encoder base;  // first
    intel_dsi_host_port* dsi_hosts[VYRA_MAX_PORTS];
    intel_wakeref_t io_wakeref[VYRA_MAX_PORTS];
    gpio_desc* panel_gpio;
    gpio_desc* backlight_gpio;
    driver_connector* attached_connector;
    u16 ports;     // bit n: port n
    u16 cmd_mode;  // 0 video, 1 command
    u32 lane_count;
    int vbt_i2c_bus;  // -1: none opened yet
    u32 pixel_format;       // PIXEL_FORMAT_*
    u32 video_mode_format;  // VIDEO_MODE_*
    u8 eot_enabled;
    u8 clockstop;
    u8 escape_clock_select;  // 0-2: TLPX 50, 100, 200 ns
    u8 dual_link;            // DSI_DUAL_LINK_*
    u16 bl_ports;
    u16 cabc_ports;
    u8 bgr_order;
    u8 pixel_overlap;
    u32 dbi_bw_timer;
    u32 dphy_param_reg;
    u32 dphy_data_lane_reg;
    u32 video_format_flags;
    u16 lp_byte_clock;
    u16 hs_transmit_timeout;
    u16 lp_rx_timeout;
    u16 turnaround_timeout;
    u16 reset_timer;
    u16 hs_to_lp_count;
    u16 lp_to_hs_clock_count;
    u16 hs_to_lp_clock_count;
    u16 init_count;
    u32 pclk;  // kHz per port, after the dual-link and burst changes
    u16 burst_mode_ratio;  // percent
    u16 bl_off_delay_ms;
    u16 bl_on_delay_ms;
    u16 panel_on_delay_ms;
    u16 panel_off_delay_ms;
    u16 panel_cycle_delay_ms;
    u64 panel_off_stamp_ns;
};

inline intel_dsi* enc_to_intel_dsi(intel_encoder* encoder) { return container_of(encoder, &intel_dsi::base); }

// Ports of a set, in port order.
#define for_each_dsi_port(port, mask)                              \
    for (int port = PORT_A; port < VYRA_MAX_PORTS; port++)        \
        if ((mask) & (1u << port))

// The PIXEL_FORMAT_* of a DSI function register's format field (in place);
// an unknown code warns and reads as RGB666 loose.
u32 vlv_dsi_pixel_format_from_reg(u32 fmt);
// Bits per pixel on the link of the output's pixel format.
u32 intel_dsi_bpp(const intel_dsi* intel_dsi);
// kbit/s per lane: pclk x bpp / lanes.
u32 intel_dsi_lane_bitrate(const intel_dsi* intel_dsi);
// The escape clock's period (TLPX) in ns.
int intel_dsi_escape_tlpx_ns(const intel_dsi* intel_dsi);
// A zeroed host of the port with its panel peripheral, or null. Neither is
// put on the bus.
[[nodiscard]] intel_dsi_host_port* intel_dsi_host_create(intel_dsi* intel_dsi, const mipi_dsi_host_operations* ops,
                                                         int port);
// A zeroed output record with its connector made and its encoder set up
// with funcs as "DSI <port>", or null (nothing is left behind).
[[nodiscard]] intel_dsi* intel_dsi_output_alloc(vyra_device* dev, port port, const drm_kms_encoder_funcs* funcs);
// The output's ports (dual_ports for a dual link in the VBT, else port
// alone), its backlight and CABC ports from the VBT, and a host with ops on
// each port. False when a host cannot be made.
[[nodiscard]] bool intel_dsi_hosts_from_vbt(intel_dsi* intel_dsi, const mipi_dsi_host_operations* ops, int port,
                                            u16 dual_ports);
// Frees a host made by intel_dsi_host_create, and its peripheral.
void intel_dsi_host_destroy(intel_dsi_host_port* host);
// Frees every host of the output.
void intel_dsi_destroy_hosts(intel_dsi* intel_dsi);
// Undoes a half-built output: its hosts, the encoder's core part, the
// record itself.
void intel_dsi_unwind(intel_dsi* intel_dsi);
// The panel's orientation from the VBT (PANEL_ORIENTATION_*), normal when
// it gives none.
int intel_dsi_panel_rotation(driver_connector* connector);

// The D-PHY times (ns) of the VBT's MIPI configuration.
struct intel_dsi_dphy_times {
    u32 clk_post, clk_pre, clk_prepare, clk_trail, clk_prepare_zero;
    u32 ths_exit, ths_prepare, ths_prepare_zero, ths_trail;
};
intel_dsi_dphy_times intel_dsi_dphy_times_from_vbt(const intel_dsi* intel_dsi);

// Fills the record from the VBT's MIPI configuration and power sequence,
// then attaches each port's panel. False when burst mode cannot be met;
// the fields set so far stay.
[[nodiscard]] bool intel_dsi_setup_from_vbt(intel_dsi* intel_dsi);
void intel_dsi_dump_vbt_params(const intel_dsi* intel_dsi);

// Sleeps ms unless a video-mode panel's sequences (version 3 on) carry
// their own delays.
void intel_dsi_wait_ms_unless_vbt_timed(const intel_dsi* intel_dsi, u32 ms);

// VALLEYVIEW, CHERRYVIEW: the panel and backlight GPIOs the VBT's PWM
// source wants. No GPIO service exists, so claims fail with a message and
// the output works without them.
void intel_dsi_claim_gpios(intel_dsi* intel_dsi);
void intel_dsi_release_gpios(intel_dsi* intel_dsi);

// The connector helpers of both generations.
int intel_dsi_connector_modes(drm_kms_connector* connector);
drm_mode_status intel_dsi_connector_check_mode(drm_kms_connector* connector, drm_kms_mode* mode);

// Runs one VBT MIPI sequence (MIPI_SEQ_*). A malformed sequence stops at
// its first bad element with a message; what ran stays done.
void intel_dsi_run_vbt_sequence(intel_dsi* intel_dsi, u8 seq_id);

// The port's DPI FIFOs drain (VALLEYVIEW to GEMINILAKE).
void vlv_dsi_wait_dpi_fifos_empty(intel_dsi* intel_dsi, int port);

}  // namespace vmod
