// DisplayPort outputs: what other display areas ask of a DP port, and the
// link parameters derived from the port's state.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct digital_port;
struct drm_kms_connector_state;
struct drm_kms_encoder;
struct intel_dp;
struct mutex;
struct vyra_device;
enum intel_output_format : s32;

// The port a DP state belongs to, and its device.
digital_port* dp_to_dig_port(intel_dp* dp);
vyra_device* dp_to_device(intel_dp* dp);
// Whether the port drives an eDP panel.
bool intel_dp_is_edp(intel_dp* dp);

// The DP state of an encoder that drives DisplayPort (a DP or eDP encoder,
// or a DDI encoder whose DP part has an output register); null for any
// other encoder.
intel_dp* intel_encoder_dp_output(drm_kms_encoder* encoder);
// The lock that serialises the hardware of the port's AUX channel.
mutex* intel_dp_aux_hw_mutex(intel_dp* dp);

// The pipe sends its colorimetry in a VSC SDP (4:2:0 output, or a
// colorspace the MSA cannot name).
bool intel_dp_needs_vsc_colorimetry(const crtc_state* cstate, const drm_kms_connector_state* conn_state);
// ---------------------------------------------------------------------------
// Link rates (kHz) and lane counts.

// The source's rates, chosen once at connector creation by platform, port
// and the VBT's maximum.
void intel_dp_set_source_rates(intel_dp* dp);
// Before any DPCD is read: the single rate 162000.
void intel_dp_set_default_sink_rates(intel_dp* dp);
// Sink rates from the DPCD maximum (and the repeaters' maximum).
void intel_dp_fill_sink_rates(intel_dp* dp);
// eDP: the rate table at DPCD 0x010 when the panel's eDP revision (edp_caps
// byte 0) is 3 or more and the table is not empty, else the DPCD maximum;
// then the common rates and the limits. dpcd and edp_caps must be read.
void intel_edp_set_sink_rates(intel_dp* dp);
void intel_dp_compute_common_rates(intel_dp* dp);
// The lane count the port, its Type-C lanes, the repeaters and the sink
// all support.
int intel_dp_shared_lane_count(intel_dp* dp);
// lane_limit = the shared lane count, rate_limit = the highest common rate.
void intel_dp_reset_link_limits(intel_dp* dp);

int intel_dp_max_lanes_allowed(intel_dp* dp);
// The highest common rate not above rate_limit (162000 with a warning when
// there is none).
int intel_dp_highest_usable_rate(intel_dp* dp);
// Stores the parameters of the next training and clears training_done.
void intel_dp_store_link_params(intel_dp* dp, int link_rate, u8 lane_count);

// What a mode needs ((clock x bpp + 7) / 8) and what a link carries.
int intel_dp_bandwidth_needed(int pixel_clock, int bpp);
int intel_dp_link_capacity(int link_rate, int lanes);
int intel_dp_lowest_bpp(intel_output_format format);
bool intel_dp_source_reaches_hbr2(intel_dp* dp);
bool intel_dp_source_reaches_hbr3(intel_dp* dp);
// The clock a stream needs with FEC overhead.
int intel_dp_fec_adjusted_clock(int clock);
// LINK_BW_SET code and LINK_RATE_SET index of a rate.
void intel_dp_link_rate_codes(intel_dp* dp, int rate, u8* link_bw, u8* rate_select);

// ---------------------------------------------------------------------------
// Hot-plug pulses and sink requests.

struct drm_kms_acquire_ctx;
struct intel_encoder;
// The port's live hot-plug status, read under a display-core power
// reference (false when none could be taken).
bool intel_dig_port_is_connected(intel_encoder* encoder);
// Retrains a connected port's degraded link: 0, or a lock error (-EDEADLK:
// back off and retry).
[[nodiscard]] int intel_dp_retrain_active_link(intel_encoder* encoder, drm_kms_acquire_ctx* ctx);
// Reads and acknowledges the sink's device service interrupt vector,
// answering an automated test request in it.
void intel_dp_service_irq_check(intel_dp* dp);
// A trained link whose channel equalisation failed on a lane in use, with
// its stored parameters still within the limits.
bool intel_dp_link_needs_retrain(intel_dp* dp);
// Drives the PHY test pattern the sink asked for (the hot-plug re-check
// runs it while such a request is active).
void intel_dp_run_phy_compliance(intel_encoder* encoder);
// The MST topologies of the device's ports around suspend (and shutdown)
// and resume; a topology that does not come back leaves MST mode.
void intel_dp_mst_topologies_suspend(vyra_device* dev);
void intel_dp_mst_topologies_resume(vyra_device* dev);

inline constexpr usize INTEL_DP_RATES_TEXT_SIZE = 128;
// "a, b, c" into a buffer of INTEL_DP_RATES_TEXT_SIZE bytes.
void intel_dp_rates_to_text(char* buf, const int* rates, int count);

}  // namespace vmod
