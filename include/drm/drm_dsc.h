// Display Stream Compression (VESA DSC 1.1 and 1.2): the configuration of
// one compressed stream, the rate-control values that follow from it, the
// 128-byte picture parameter set (PPS) it packs into, and the header of the
// secondary data packet that carries a PPS over DisplayPort.
#pragma once

#include <vantu/types.h>

namespace vmod {

inline constexpr u32 DSC_NUM_BUF_RANGES = 15;
inline constexpr u32 DSC_NUM_BUF_THRESHOLDS = DSC_NUM_BUF_RANGES - 1;

// One rate-control range.
struct dsc_rc_range_parameters {
    u8 range_min_qp;
    u8 range_max_qp;
    u8 range_bpg_offset;  // 6-bit two's complement
};

// Parameter names are those of the PPS. bits_per_pixel is in 1/16 bit.
struct dsc_stream_config {
    u8 line_buf_depth;
    u8 bits_per_component;
    bool convert_rgb;
    u8 slice_count;
    u16 slice_width;
    u16 slice_height;
    bool simple_422;
    u16 pic_width;
    u16 pic_height;
    u8 rc_tgt_offset_high;
    u8 rc_tgt_offset_low;
    u16 bits_per_pixel;
    u8 rc_edge_factor;
    u8 rc_quant_incr_limit1;
    u8 rc_quant_incr_limit0;
    u16 initial_xmit_delay;
    u16 initial_dec_delay;
    bool block_pred_enable;
    u8 first_line_bpg_offset;
    u16 initial_offset;
    u16 rc_buf_thresh[DSC_NUM_BUF_THRESHOLDS];
    dsc_rc_range_parameters rc_range_params[DSC_NUM_BUF_RANGES];
    u16 rc_model_size;
    u8 flatness_min_qp;
    u8 flatness_max_qp;
    u8 initial_scale_value;
    u16 scale_decrement_interval;
    u16 scale_increment_interval;
    u16 nfl_bpg_offset;
    u16 slice_bpg_offset;
    u16 final_offset;
    bool vbr_enable;
    u8 mux_word_size;
    u16 slice_chunk_size;
    u16 rc_bits;
    u8 dsc_version_minor;
    u8 dsc_version_major;
    bool native_422;
    bool native_420;
    u8 second_line_bpg_offset;
    u16 nsl_bpg_offset;
    u16 second_line_offset_adj;
};

// Sent ahead of the PPS in a secondary data packet.
struct dsc_pps_sdp_header {
    u8 id;
    u8 type;
    u8 payload_bytes_minus_1;
    u8 reserved;
};
VMOD_CHECK_SIZE(dsc_pps_sdp_header, 4);

inline constexpr u8 DP_SDP_PPS = 0x10;

struct dsc_pps_payload {
    u8 bytes[128];
};
VMOD_CHECK_SIZE(dsc_pps_payload, 128);

void drm_dsc_pps_sdp_header_fill(dsc_pps_sdp_header* header);

// The rate-control buffer size of a VBT or DPCD field pair in bytes (0 for
// an unknown block-size code).
u32 drm_dsc_rc_buffer_bytes(u8 block_size_code, u8 size_minus_1);

// Clears the payload and packs the configuration into it.
void drm_dsc_pps_pack(dsc_pps_payload* payload, const dsc_stream_config* config);

// Derives chunk size, scale intervals, offsets, rc bits and the initial
// decode delay: 0; -EINVAL for a zero slice size or bit rate; -ERANGE when
// the initial transmission delay leaves no room in the rate-control model
// (the fields set so far stay).
[[nodiscard]] int drm_dsc_calc_rc_params(dsc_stream_config* config);

}  // namespace vmod
