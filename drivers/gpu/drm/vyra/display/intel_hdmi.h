// HDMI outputs: the output state and TMDS clock limits, the sink's SCDC
// set-up and DP dual-mode adaptors, and the infoframes the DIP units send
// (also the DP secondary data packets on DDI platforms).
#pragma once

#include <drm/drm_dsc.h>
#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct digital_port;
struct driver_connector;
struct drm_kms_connector;
struct drm_kms_connector_state;
struct intel_encoder;
struct hdmi_avi_frame;
struct intel_hdmi_port;
union hdmi_infoframe_data;
struct vyra_device;

// Packet types besides the infoframes' own.
inline constexpr u32 HDMI_PACKET_TYPE_GCP = 0x03;
inline constexpr u32 HDMI_PACKET_TYPE_GAMUT = 0x0a;
inline constexpr u32 DP_SDP_VSC = 0x07;

// DIP buffer sizes in bytes.
inline constexpr usize VIDEO_DIP_DATA_SIZE = 32;
inline constexpr usize VIDEO_DIP_VSC_DATA_SIZE = 36;
inline constexpr usize VIDEO_DIP_GMP_DATA_SIZE = 36;  // display version 11 on
inline constexpr usize VIDEO_DIP_PPS_DATA_SIZE = 132;

// The bit of an infoframe or packet type in crtc_state::infoframes.enable;
// 0 for a type the outputs do not send.
u32 intel_hdmi_infoframe_type_bit(u32 type);

// Infoframe hooks of a digital port, by platform family.
void intel_hdmi_pick_infoframe_hooks(vyra_device* dev, digital_port* port);
// The DDI transcoder's DIP buffer of a type (also an LSPCON port's gamut
// packets).
void hsw_hdmi_write_dip(intel_encoder* encoder, const crtc_state* cs, unsigned int type, const void* frame, usize len);
void hsw_hdmi_read_dip(intel_encoder* encoder, const crtc_state* cs, unsigned int type, void* frame, usize len);
// Whether the transcoder's DIP sends the type.
bool hsw_hdmi_dip_enabled(intel_encoder* encoder, const crtc_state* cs, unsigned int type);
// An AVI frame's colorimetry, quantisation ranges and content type for
// the state's output format and the connector state.
void intel_hdmi_avi_set_ranges(vyra_device* dev, hdmi_avi_frame* avi, const crtc_state* cs,
                               const drm_kms_connector_state* conn_state);
// Packs and writes one frame when its type is enabled in the state.
void intel_hdmi_write_one_infoframe(intel_encoder* encoder, const crtc_state* cs, u32 type,
                                    const hdmi_infoframe_data* frame);
// Reads one enabled frame back from the hardware into frame.
void intel_hdmi_readback_infoframe(intel_encoder* encoder, const crtc_state* cs, u32 type, hdmi_infoframe_data* frame);
// The state mask of the frames the hardware sends.
u32 intel_hdmi_read_enabled_infoframes(intel_encoder* encoder, const crtc_state* cs);
// Writes the GCP register when GCP is enabled and the platform has one.
bool intel_hdmi_write_gcp(vyra_device* dev, const crtc_state* cs);
void intel_hdmi_readback_gcp(intel_encoder* encoder, crtc_state* cs);

// Mode status of a TMDS clock (kHz) on the port.
int intel_hdmi_tmds_clock_check(intel_hdmi_port* hdmi, int clock, bool respect_downstream_limits,
                                bool has_hdmi_sink);
bool intel_hdmi_sink_bpc_ok(const drm_kms_connector* connector, int bpc, bool has_hdmi_sink, bool ycbcr420);
bool intel_hdmi_bpc_usable(const crtc_state* cs, int bpc, bool has_hdmi_sink, bool ycbcr420);
int intel_hdmi_mode_clock_ok(drm_kms_connector* connector, int clock, bool has_hdmi_sink, bool ycbcr420);
bool intel_hdmi_wants_limited_range(const crtc_state* cs, const drm_kms_connector_state* conn_state);
// The HDMI part of an output's state computation: 0 or -EINVAL.
[[nodiscard]] int intel_hdmi_compute_output_state(intel_encoder* encoder, crtc_state* cs,
                                                  drm_kms_connector_state* conn_state);
// SCDC TMDS bit clock ratio and scrambling of the sink; true when done.
bool intel_hdmi_set_sink_scrambling(intel_encoder* encoder, drm_kms_connector* connector, bool high_tmds_clock_ratio,
                                    bool scrambling);
void intel_hdmi_dual_mode_tmds_switch(intel_hdmi_port* hdmi, bool enable);
void intel_hdmi_output_shutdown(intel_encoder* encoder);

// DSC for HDMI 2.1 protocol converters: the slice height (0: none fits),
// the slice count (0: none fits) and the compressed bpp in 1/16 units
// (0: none fits the sink's chunk size).
int intel_hdmi_dsc_pick_slice_height(int vactive);
int intel_hdmi_dsc_pick_slice_count(const crtc_state* cs, int src_max_slices, int src_max_slice_width,
                                    int sink_max_slices, int sink_throughput_mhz);
int intel_hdmi_dsc_pick_bpp(int src_fractional_bpp, int slice_width, int num_slices, int output_format,
                            bool hdmi_all_bpp, int hdmi_max_chunk_bytes);

}  // namespace vmod
