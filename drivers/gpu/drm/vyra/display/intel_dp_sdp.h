// DP secondary data packets: the VSC packet (pixel encoding, colorimetry,
// bit depth, dynamic range) and the HDR static-metadata packet, built into
// the crtc state, sent through the port's DIP hooks and read back.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct dp_vsc_sdp;
struct drm_kms_connector_state;
struct intel_dp;
struct intel_encoder;

// A packet as the DIP buffers take it: 4 header bytes, 32 data bytes.
struct dp_sdp {
    u8 hb[4];
    u8 db[32];
};
static_assert(sizeof(dp_sdp) == 36);

inline constexpr u8 DP_SDP_HDR_METADATA = 0x87;  // the HDR infoframe type

// VSC pixel formats and dynamic ranges.
inline constexpr u32 DP_PIXELFORMAT_RGB = 0;
inline constexpr u32 DP_PIXELFORMAT_YUV444 = 1;
inline constexpr u32 DP_PIXELFORMAT_YUV420 = 3;
inline constexpr u32 DP_DYNAMIC_RANGE_VESA = 0;
inline constexpr u32 DP_DYNAMIC_RANGE_CTA = 1;

void intel_dp_vsc_colorimetry_compute(const crtc_state* cs, u32 colorspace, dp_vsc_sdp* vsc);
bool intel_dp_needs_vsc_colorimetry(const crtc_state* cs, const drm_kms_connector_state* conn_state);
void intel_dp_psr_vsc_sdp_fill(intel_dp* dp, const crtc_state* cs, const drm_kms_connector_state* conn_state,
                               dp_vsc_sdp* vsc);
bool intel_dp_sink_has_vsc_colorimetry(intel_dp* dp);
// Fills DB16..DB18 of a revision 5 packet: 36, or a negative error.
int intel_dp_vsc_sdp_pack(const dp_vsc_sdp* vsc, dp_sdp* sdp);
void intel_dp_send_vsc_sdp(intel_encoder* encoder, const crtc_state* cs, const dp_vsc_sdp* vsc);
void intel_dp_write_sdp(intel_encoder* encoder, const crtc_state* cs, u32 type);
void intel_dp_program_sdps(intel_encoder* encoder, bool enable, const crtc_state* cs,
                           const drm_kms_connector_state* conn_state);
void intel_dp_readback_sdp(intel_encoder* encoder, crtc_state* cs, u32 type);

}  // namespace vmod
