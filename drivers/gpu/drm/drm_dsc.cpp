// DSC helpers: the PPS secondary-data-packet header, the rate-control
// buffer size, packing a configuration into the 128-byte PPS and the
// rate-control values that follow from the rest of the configuration.
#include <drm/drm_dsc.h>

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Derives the rate-control values of a DSC configuration and packs the configuration into PPS
// bytes. drm_dsc_calc_rc_params writes its results back into the configuration and
// drm_dsc_pps_pack only copies and shifts fields, so the calculation has to come first if the
// packed values are to match. Bits per pixel are held in sixteenths, so 8 is stored as 128. The
// worked numbers below share one slice: 960 by 108 pixels, bits_per_pixel 128, 8 bits per
// component, convert_rgb set and 48-bit mux words.
constexpr u8 pps_payload_minus_1 = sizeof(dsc_pps_payload) - 1;

// Fixed values of the PPS: the edge factor and the target offsets (high 3,
// low 3) the rate control is specified with.
constexpr u8 pps_rc_edge_factor = 6;
constexpr u8 pps_rc_tgt_offsets = 0x33;
constexpr u8 pps_bpg_offset_mask = 0x3f;

// Byte positions in the PPS.
enum pps_byte : u32 {
    pps_version = 0,
    pps_bpc_line_buf = 3,
    pps_flags_bpp_high = 4,
    pps_bpp_low = 5,
    pps_pic_height = 6,
    pps_pic_width = 8,
    pps_slice_height = 10,
    pps_slice_width = 12,
    pps_chunk_size = 14,
    pps_xmit_delay_high = 16,
    pps_xmit_delay_low = 17,
    pps_dec_delay = 18,
    pps_scale_value = 21,
    pps_scale_incr = 22,
    pps_scale_decr_high = 24,
    pps_scale_decr_low = 25,
    pps_first_line_bpg = 27,
    pps_nfl_bpg = 28,
    pps_slice_bpg = 30,
    pps_initial_offset = 32,
    pps_final_offset = 34,
    pps_flatness_min = 36,
    pps_flatness_max = 37,
    pps_rc_model_size = 38,
    pps_edge_factor = 40,
    pps_quant_limit0 = 41,
    pps_quant_limit1 = 42,
    pps_tgt_offsets = 43,
    // Fourteen one-byte thresholds fill 44 to 57 and fifteen two-byte ranges fill 58 to 87, right
    // up to pps_native.
    pps_buf_thresh = 44,
    pps_range_params = 58,
    pps_native = 88,
    pps_second_line_bpg = 89,
    pps_nsl_bpg = 90,
    pps_second_line_adj = 92,
};

// Byte 4.
constexpr u8 pps_block_pred = 0x20;
constexpr u8 pps_convert_rgb = 0x10;
constexpr u8 pps_simple_422 = 0x08;
constexpr u8 pps_vbr = 0x04;

constexpr u32 rc_buffer_block_bytes[] = {1024, 4096, 16384, 65536};

// Stores the high byte first whatever the CPU's byte order: 1080, or 0x0438, becomes 0x04 and
// 0x38.
void pps_put16(u8* bytes, u32 at, u16 value)
{
    bytes[at] = static_cast<u8>(value >> 8);
    bytes[at + 1] = static_cast<u8>(value);
}

u32 ceil_div(u32 n, u32 d) { return (n + d - 1) / d; }

// The bits a slice's multiplexer holds beyond its chunks; the end of the
// slice must fall on a mux word, so they are trimmed until it does.
s32 extra_mux_bits(const dsc_stream_config* c, u32 chunk_size)
{
    s32 mux = c->mux_word_size;
    s32 bpc = c->bits_per_component;
    s32 extra;
    if (c->convert_rgb)
        extra = 3 * mux + 12 * bpc + 6;
    else if (c->native_422)
        extra = 4 * mux + 16 * bpc + 2;
    else
        extra = 3 * mux + 12 * bpc + 2;
    s32 slice_bits = static_cast<s32>(8 * chunk_size * c->slice_height);
    // In the shared slice extra starts at 3*48 + 12*8 + 6 = 246. The slice has 829440 bits, a
    // multiple of 48, so extra is cut to 240. The loop ends at 0 at the latest.
    while (extra > 0 && (slice_bits - extra) % mux)
        extra--;
    return extra;
}

}  // namespace

void drm_dsc_pps_sdp_header_fill(dsc_pps_sdp_header* header)
{
    *header = {0, DP_SDP_PPS, pps_payload_minus_1, 0};
}

// The size is stored less one, so 255 means 256 blocks. Block code 1 with size 3 gives 4 * 4096 =
// 16384 bytes; a block code above 3 gives 0.
u32 drm_dsc_rc_buffer_bytes(u8 block_size_code, u8 size_minus_1)
{
    if (block_size_code >= array_count(rc_buffer_block_bytes))
        return 0;
    return (size_minus_1 + 1u) * rc_buffer_block_bytes[block_size_code];
}

// The offsets of the range parameters are 6-bit two's complement: only
// those bits go in, so a sign-extended value cannot spill into max QP.
void drm_dsc_pps_pack(dsc_pps_payload* payload, const dsc_stream_config* c)
{
    u8* b = payload->bytes;
    // Positions that are not written below, namely 1, 2, 20, 26 and those from 94 on, stay 0.
    memset(b, 0, sizeof(payload->bytes));
    b[pps_version] = static_cast<u8>(c->dsc_version_major << 4 | c->dsc_version_minor);
    // Two values share the byte, four bits each: 8 bits per component with a line buffer depth of
    // 9 gives 0x89.
    b[pps_bpc_line_buf] = static_cast<u8>(c->bits_per_component << 4 | c->line_buf_depth);
    // bits_per_pixel takes ten bits: the top two share this byte with the flags and the other
    // eight fill the next byte.
    b[pps_flags_bpp_high] = static_cast<u8>((c->block_pred_enable ? pps_block_pred : 0) |
                                            (c->convert_rgb ? pps_convert_rgb : 0) |
                                            (c->simple_422 ? pps_simple_422 : 0) | (c->vbr_enable ? pps_vbr : 0) |
                                            ((c->bits_per_pixel >> 8) & 0x3));
    b[pps_bpp_low] = static_cast<u8>(c->bits_per_pixel);
    pps_put16(b, pps_pic_height, c->pic_height);
    pps_put16(b, pps_pic_width, c->pic_width);
    pps_put16(b, pps_slice_height, c->slice_height);
    pps_put16(b, pps_slice_width, c->slice_width);
    pps_put16(b, pps_chunk_size, c->slice_chunk_size);
    b[pps_xmit_delay_high] = static_cast<u8>((c->initial_xmit_delay >> 8) & 0x3);
    b[pps_xmit_delay_low] = static_cast<u8>(c->initial_xmit_delay);
    pps_put16(b, pps_dec_delay, c->initial_dec_delay);
    b[pps_scale_value] = c->initial_scale_value;
    pps_put16(b, pps_scale_incr, c->scale_increment_interval);
    b[pps_scale_decr_high] = static_cast<u8>((c->scale_decrement_interval >> 8) & 0xf);
    b[pps_scale_decr_low] = static_cast<u8>(c->scale_decrement_interval);
    b[pps_first_line_bpg] = c->first_line_bpg_offset;
    pps_put16(b, pps_nfl_bpg, c->nfl_bpg_offset);
    pps_put16(b, pps_slice_bpg, c->slice_bpg_offset);
    pps_put16(b, pps_initial_offset, c->initial_offset);
    pps_put16(b, pps_final_offset, c->final_offset);
    b[pps_flatness_min] = c->flatness_min_qp;
    b[pps_flatness_max] = c->flatness_max_qp;
    pps_put16(b, pps_rc_model_size, c->rc_model_size);
    b[pps_edge_factor] = pps_rc_edge_factor;
    b[pps_quant_limit0] = c->rc_quant_incr_limit0;
    b[pps_quant_limit1] = c->rc_quant_incr_limit1;
    b[pps_tgt_offsets] = pps_rc_tgt_offsets;
    for (u32 i = 0; i < DSC_NUM_BUF_THRESHOLDS; i++)
        b[pps_buf_thresh + i] = static_cast<u8>(c->rc_buf_thresh[i]);
    for (u32 i = 0; i < DSC_NUM_BUF_RANGES; i++) {
        const dsc_rc_range_parameters& r = c->rc_range_params[i];
        // Five bits of min QP, five of max QP and six of offset. Min 3, max 7 and offset -2 give
        // 0x1800 | 0x1c0 | 0x3e = 0x19fe.
        pps_put16(b, pps_range_params + 2 * i,
                  static_cast<u16>(r.range_min_qp << 11 | r.range_max_qp << 6 |
                                   (r.range_bpg_offset & pps_bpg_offset_mask)));
    }
    b[pps_native] = static_cast<u8>((c->native_420 ? 0x2 : 0) | (c->native_422 ? 0x1 : 0));
    b[pps_second_line_bpg] = c->second_line_bpg_offset;
    pps_put16(b, pps_nsl_bpg, c->nsl_bpg_offset);
    pps_put16(b, pps_second_line_adj, c->second_line_offset_adj);
}

// Everything divides by the slice's groups, its height, the bit rate or
// the mux word size: a configuration with any of them 0 is refused.
int drm_dsc_calc_rc_params(dsc_stream_config* c)
{
    u32 width = c->slice_width;
    u32 height = c->slice_height;
    u32 bpp = c->bits_per_pixel;
    if (!width || !height || !bpp || !c->mux_word_size)
        return -EINVAL;

    u32 groups_per_line, chunk_size;
    // The native formats work on half the width. A group is three pixels, rounded up, and dividing
    // by 128 turns sixteenths of a bit into bytes. The shared slice has 320 groups per line and
    // 960-byte chunks.
    if (c->native_420 || c->native_422) {
        groups_per_line = (width / 2 + 2) / 3;
        chunk_size = ceil_div(width / 2 * bpp, 128);
    } else {
        groups_per_line = (width + 2) / 3;
        chunk_size = ceil_div(width * bpp, 128);
    }
    // Catches a native format with a slice one pixel wide, where width / 2 is 0.
    if (!groups_per_line)
        return -EINVAL;
    // Results are stored as they are found, so a later error return leaves the configuration
    // partly updated.
    c->slice_chunk_size = static_cast<u16>(chunk_size);

    s32 extra = extra_mux_bits(c, chunk_size);

    // An initial scale value below 8 counts as too large as well.
    if (groups_per_line < static_cast<u32>(c->initial_scale_value) - 8u)
        c->initial_scale_value = static_cast<u8>(groups_per_line + 8);
    // With 320 groups and an initial scale of 32 the interval is 320 / 24 = 13. A scale of 8 would
    // divide by zero; it gets 4095, the largest value that fits the 12 bits the PPS has for this
    // field.
    if (c->initial_scale_value > 8)
        c->scale_decrement_interval = static_cast<u16>(groups_per_line / (c->initial_scale_value - 8u));
    else
        c->scale_decrement_interval = 4095;

    s32 model = c->rc_model_size;
    s32 xmit_delay = c->initial_xmit_delay;
    // With a model size of 8192 and a transmit delay of 512, this is 8192 - 4096 + 240 = 4336.
    c->final_offset = static_cast<u16>(model - (xmit_delay * static_cast<s32>(bpp) + 8) / 16 + extra);
    if (c->final_offset >= model) {
        drm_debug_print(DRM_DBG_CAT_KMS, "FinalOfs < RcModelSze for this InitialXmitDelay\n");
        return -ERANGE;
    }
    // The check above keeps the divisor positive. The scale is in eighths: 65536 / 3856 gives 16,
    // which stands for 2.0.
    s32 final_scale = model * 8 / (model - c->final_offset);

    // Spreads the first line's extra bits over the remaining lines, in units of 1/2048 and rounded
    // up: an offset of 12 gives 24576 / 107, so 230. A slice of one line has no remaining lines to
    // divide by.
    if (height > 1)
        c->nfl_bpg_offset = static_cast<u16>(ceil_div(c->first_line_bpg_offset * 2048u, height - 1));
    else
        c->nfl_bpg_offset = 0;

    // With an initial offset of 6144 this is (8192 - 6144 + 240) * 2048 = 4685824, spread over 320
    // * 108 = 34560 groups and rounded up to 136.
    s32 slice_bpg_bits = (model - c->initial_offset + extra) * 2048;
    s32 groups_total = static_cast<s32>(groups_per_line * height);
    c->slice_bpg_offset = static_cast<u16>((slice_bpg_bits + groups_total - 1) / groups_total);

    s32 bpg_sum = c->nfl_bpg_offset + c->slice_bpg_offset;
    if (final_scale > 9) {
        if (!bpg_sum)
            return -EINVAL;
        // The example gives 4336 * 2048 / (7 * 366) = 3466. A final scale of 9 or less skips this
        // division, since the factor final_scale - 9 would be zero or negative.
        c->scale_increment_interval = static_cast<u16>(c->final_offset * 2048 / ((final_scale - 9) * bpg_sum));
    } else {
        c->scale_increment_interval = 0;
    }

    // In the example 2048 + 4096 + 320 * 12 = 9984 bits.
    s32 min_buffer = model - c->initial_offset + static_cast<s32>(ceil_div(xmit_delay * bpp, 16)) +
                     static_cast<s32>(groups_per_line * c->first_line_bpg_offset);
    // Rounds the buffer up to whole units of delay: 9984 bits at 8 bits per pixel give 1248. That
    // makes rc_bits 9984 again, and the decoder delay is what remains after the transmit delay,
    // 1248 - 512 = 736.
    s32 hrd_delay = (min_buffer * 16 + static_cast<s32>(bpp) - 1) / static_cast<s32>(bpp);
    c->rc_bits = static_cast<u16>(hrd_delay * static_cast<s32>(bpp) / 16);
    c->initial_dec_delay = static_cast<u16>(hrd_delay - xmit_delay);
    return 0;
}

}  // namespace vmod
