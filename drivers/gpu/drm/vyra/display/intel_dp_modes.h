// DisplayPort mode computation and detection: the connector's mode-valid,
// detect, get-modes and force hooks, the encoder's state computation with
// the link configuration and compression, and the sink capability reads
// detection refreshes.
#pragma once

#include <drm/drm_connector.h>
#include <drm/drm_modes.h>
#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct drm_kms_acquire_ctx;
struct drm_kms_connector_state;
struct intel_dp;
struct intel_encoder;
struct vyra_device;
enum intel_output_format : s32;

// Link configuration limits of one computation: common_rates indices and
// lane and bpp ranges.
struct link_config_limits {
    int min_rate_index;
    int max_rate_index;
    int min_lanes;
    int max_lanes;
    int min_bpp;
    int max_bpp;
};

// ---- Connector hooks (mode valid, detect with context, get modes, force).
drm_mode_status intel_dp_connector_check_mode(drm_kms_connector* connector, drm_kms_mode* mode);
// A connection status, or a negative error from retraining (-EDEADLK: back
// off and retry).
int intel_dp_connector_probe(drm_kms_connector* connector, drm_kms_acquire_ctx* ctx, bool force);
int intel_dp_connector_list_modes(drm_kms_connector* connector);
void intel_dp_connector_force(drm_kms_connector* connector);

// ---- Encoder hooks: the compute-state part of DP and eDP outputs, and
// the readout hooks for a DP output found running at load.
[[nodiscard]] int intel_dp_compute_output_state(intel_encoder* encoder, crtc_state* cstate,
                                                drm_kms_connector_state* conn_state);
void intel_dp_sync_link_state(intel_encoder* encoder, const crtc_state* cstate);
bool intel_dp_boot_state_fastset_check(intel_encoder* encoder, crtc_state* cstate);

intel_output_format intel_dp_pick_output_format(drm_kms_connector* connector, const drm_kms_mode* mode);
void intel_dp_apply_test_limits(intel_dp* dp, crtc_state* cstate, link_config_limits* limits);
bool intel_dp_wants_limited_range(const crtc_state* cstate, const drm_kms_connector_state* conn_state);

// ---- Compression limits of a link (compressed bpp in 1/16 units).
int intel_dp_dsc_input_bpp(intel_dp* dp, int max_req_bpc);
u16 intel_dp_dsc_output_bpp(vyra_device* dev, int link_rate, int lanes, int mode_clock, int mode_width,
                            bool bigjoiner, int pipe_bpp);
u8 intel_dp_dsc_slice_count(intel_dp* dp, int mode_clock, int mode_width, bool bigjoiner);
// Decompression on or off in the sink, when the state compresses.
void intel_dp_sink_dsc_switch(intel_dp* dp, const crtc_state* cstate, bool enable);

// ---- Sink capabilities (detection, short pulses).
// LTTPRs and receiver capabilities, identity, rates, sink count, branch
// ports: true when the sink answered.
bool intel_dp_read_sink_caps(intel_dp* dp);
void intel_dp_read_dsc_caps(intel_dp* dp);
// The connector's detected EDID with the downstream limits and 4:2:0
// flags derived from it; dropping clears them.
void intel_dp_take_edid(intel_dp* dp);
void intel_dp_drop_edid(intel_dp* dp);

}  // namespace vmod
