// Display stream compression: which pipes may compress, the rate-control
// part of a stream's configuration, the engines' PPS and rate-control
// registers, the PPS sent to the sink, the joiner controls and their
// readout.
#include "drivers/gpu/drm/vyra/display/intel_vdsc.h"

#include "drivers/gpu/drm/vyra/display/icl_dsi.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"
#include "drivers/gpu/drm/vyra/display/intel_qp_tables.h"
#include "drivers/gpu/drm/vyra/display/intel_vdsc_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_dsc.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Rate-control values of one compressed bpp and bits per component.
struct rc_range_rec {
    // Lowest quantiser the rate control may pick while the buffer is in this range; it must not
    // exceed max_qp.
    u8 min_qp;
    u8 max_qp;
    // Signed bit budget adjustment: positive in the emptier ranges, negative in the fuller ones.
    // It is cut to six bits when copied into the stream configuration.
    s8 bpg_offset;
};
// The result both sources of rate control share: the constant table up to display version 12 and
// vdsc_calc_rc_params from 13 on. intel_vdsc_compute_rc_params copies it field by field into the
// stream configuration, so a new field needs a line there as well.
struct rc_param_set {
    u16 initial_xmit_delay;
    u8 first_line_bpg_offset;
    u16 initial_offset;
    u8 flatness_min_qp;
    u8 flatness_max_qp;
    u8 rc_quant_incr_limit0;
    u8 rc_quant_incr_limit1;
    rc_range_rec ranges[DSC_NUM_BUF_RANGES];
};

// Fullness limits in bits of an 8192-bit rate-control model, in rising order; 14 limits separate
// the 15 ranges. The configuration holds them divided by 64, so 896 becomes 14 and 8064 becomes
// 126, which fits the byte each gets in the registers.
constexpr u16 rc_buf_thresh[DSC_NUM_BUF_THRESHOLDS] = {896,  1792, 2688, 3584, 4480, 5376, 6272,
                                                       6720, 7168, 7616, 7744, 7872, 8000, 8064};

// BPG offsets of the ranges at 6, 8 (and 12) and 15 bpp.
constexpr s8 bpg_ofs_6[DSC_NUM_BUF_RANGES] = {0, -2, -2, -4, -6, -6, -8, -8, -8, -10, -10, -12, -12, -12, -12};
// Used by the table rows for 10 and 12 bpp and by the computed path. The 8 bpp table row has its
// own rc8_ofs, which differs at range 11 alone: -12 there, -10 here.
constexpr s8 bpg_ofs_8[DSC_NUM_BUF_RANGES] = {2, 0, 0, -2, -4, -6, -8, -8, -8, -10, -10, -10, -12, -12, -12};
constexpr s8 bpg_ofs_15[DSC_NUM_BUF_RANGES] = {10, 8, 6, 4, 2, 0, -2, -4, -6, -8, -10, -10, -12, -12, -12};

// The built-in rate-control table (display versions up to 12), by row bpp
// 6, 8, 10, 12, 15 and column bpc 8, 10, 12, 14, 16. Scalars as the
// hardware documentation gives them; the ranges are the public DSC
// standard's recommended 4:4:4 values at 8 bpc (8 and 15 bpp verbatim, the
// other rows from the standard's QP anchors), 2 QP higher per extra bit of
// the deeper components, range 0's minimum staying 0.
struct rc_row_8bpc {
    u16 xmit_delay;
    u8 first_line_bpg;
    u16 initial_offset;
    rc_range_rec ranges[DSC_NUM_BUF_RANGES];
};

// Taking the arrays by reference with their length makes a list that does not have exactly 15
// entries a compile error.
constexpr rc_range_rec rc_ranges_of(const u8 (&mn)[15], const u8 (&mx)[15], const s8 (&ofs)[15], int i)
{
    return {mn[i], mx[i], ofs[i]};
}

// Zips three parallel lists into one record per range, so entry i of each list has to describe the
// same range.
constexpr rc_row_8bpc rc_row(u16 delay, u8 flbpg, u16 offset, const u8 (&mn)[15], const u8 (&mx)[15],
                             const s8 (&ofs)[15])
{
    rc_row_8bpc r{delay, flbpg, offset, {}};
    for (int i = 0; i < 15; i++)
        r.ranges[i] = rc_ranges_of(mn, mx, ofs, i);
    return r;
}

// Lists for 8 bpc, from the emptiest range to the fullest. rc_param_entry raises them for deeper
// components, so a change here moves all five columns of the row.
constexpr u8 rc6_min[15] = {0, 1, 3, 4, 5, 5, 5, 5, 5, 6, 7, 7, 7, 9, 13};
constexpr u8 rc6_max[15] = {4, 6, 8, 8, 9, 9, 9, 10, 11, 12, 12, 13, 13, 14, 15};
constexpr u8 rc8_min[15] = {0, 0, 1, 1, 3, 3, 3, 3, 3, 3, 5, 5, 5, 7, 13};
constexpr u8 rc8_max[15] = {4, 4, 5, 6, 7, 7, 7, 8, 9, 10, 11, 12, 13, 13, 15};
constexpr s8 rc8_ofs[15] = {2, 0, 0, -2, -4, -6, -8, -8, -8, -10, -10, -12, -12, -12, -12};
constexpr u8 rc10_min[15] = {0, 0, 1, 1, 3, 3, 3, 3, 3, 4, 5, 5, 5, 8, 11};
constexpr u8 rc10_max[15] = {3, 4, 5, 6, 7, 7, 7, 8, 9, 10, 10, 10, 10, 11, 12};
constexpr u8 rc12_min[15] = {0, 0, 1, 1, 3, 3, 3, 3, 3, 3, 5, 5, 5, 7, 10};
constexpr u8 rc12_max[15] = {2, 3, 4, 5, 6, 6, 7, 8, 8, 9, 9, 9, 9, 10, 11};
constexpr u8 rc15_min[15] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 3, 4, 4, 5, 7, 8};
constexpr u8 rc15_max[15] = {0, 1, 1, 2, 2, 3, 3, 4, 5, 5, 6, 7, 7, 8, 9};

// Indexed by the result of rc_row_of_bpp, so the order has to stay 6, 8, 10, 12, 15 bpp.
constexpr rc_row_8bpc rc_rows[5] = {
    rc_row(768, 15, 6144, rc6_min, rc6_max, bpg_ofs_6),
    rc_row(512, 12, 6144, rc8_min, rc8_max, rc8_ofs),
    rc_row(410, 15, 5632, rc10_min, rc10_max, bpg_ofs_8),
    rc_row(341, 15, 2048, rc12_min, rc12_max, bpg_ofs_8),
    rc_row(273, 15, 2048, rc15_min, rc15_max, bpg_ofs_15),
};

// Derives one table cell from the 8 bpc row. For 8 bpp at 10 bpc (row 1, column 1) shift is 4:
// flatness becomes 7 to 16, both limits 15, range 14 goes from 13..15 to 17..19, and range 0 from
// 0..4 to 0..8.
constexpr rc_param_set rc_param_entry(int row, int column)
{
    const rc_row_8bpc& r = rc_rows[row];
    const u8 shift = static_cast<u8>(4 * column);  // 2 QP per extra bit, columns 2 bits apart
    rc_param_set s{};
    s.initial_xmit_delay = r.xmit_delay;
    s.first_line_bpg_offset = r.first_line_bpg;
    s.initial_offset = r.initial_offset;
    s.flatness_min_qp = static_cast<u8>(3 + shift);
    // Row 0 (6 bpp) starts from 13 instead of 12, so at 10 bpc it reaches 17.
    s.flatness_max_qp = static_cast<u8>((row == 0 ? 13 : 12) + shift);
    s.rc_quant_incr_limit0 = static_cast<u8>(11 + shift);
    s.rc_quant_incr_limit1 = static_cast<u8>(11 + shift);
    for (int i = 0; i < 15; i++) {
        s.ranges[i] = r.ranges[i];
        // Range 0 keeps a minimum of 0 at every depth, so a nearly empty buffer may still use the
        // finest quantiser.
        if (i)
            s.ranges[i].min_qp = static_cast<u8>(s.ranges[i].min_qp + shift);
        s.ranges[i].max_qp = static_cast<u8>(s.ranges[i].max_qp + shift);
    }
    // 6 bpp at 14 bpc: the hardware documentation's limit 1 is 27.
    if (row == 0 && column == 3)
        s.rc_quant_incr_limit1 = 27;
    return s;
}


// Built at compile time, first index from rc_row_of_bpp, second from rc_column_of_bpc. Both can
// return -1, so they have to be checked before indexing.
constexpr rc_param_set rc_param_table[5][5] = {
    {rc_param_entry(0, 0), rc_param_entry(0, 1), rc_param_entry(0, 2), rc_param_entry(0, 3), rc_param_entry(0, 4)},
    {rc_param_entry(1, 0), rc_param_entry(1, 1), rc_param_entry(1, 2), rc_param_entry(1, 3), rc_param_entry(1, 4)},
    {rc_param_entry(2, 0), rc_param_entry(2, 1), rc_param_entry(2, 2), rc_param_entry(2, 3), rc_param_entry(2, 4)},
    {rc_param_entry(3, 0), rc_param_entry(3, 1), rc_param_entry(3, 2), rc_param_entry(3, 3), rc_param_entry(3, 4)},
    {rc_param_entry(4, 0), rc_param_entry(4, 1), rc_param_entry(4, 2), rc_param_entry(4, 3), rc_param_entry(4, 4)},
};
// Pins 3 + 4 and 13 + 4, which proves both the shift per column and the special start value of row
// 0.
static_assert(rc_param_table[0][1].flatness_min_qp == 7 && rc_param_table[0][1].flatness_max_qp == 17);
static_assert(rc_param_table[1][0].flatness_max_qp == 12 && rc_param_table[4][4].rc_quant_incr_limit1 == 27);
// Pins the one exception: limit 0 follows the rule with 11 + 12 = 23, while limit 1 is raised to
// 27.
static_assert(rc_param_table[0][3].rc_quant_incr_limit1 == 27 && rc_param_table[0][3].rc_quant_incr_limit0 == 23);

// Exact matches only, with no rounding to a neighbour: 9 bpp gives -1, which the caller turns into
// -EINVAL.
int rc_row_of_bpp(int bpp)
{
    switch (bpp) {
    case 6:
        return 0;
    case 8:
        return 1;
    case 10:
        return 2;
    case 12:
        return 3;
    case 15:
        return 4;
    default:
        return -1;
    }
}

// Neighbouring columns are two bits apart, which rc_param_entry relies on for its shift of 4 per
// column.
int rc_column_of_bpc(int bpc)
{
    switch (bpc) {
    case 8:
        return 0;
    case 10:
        return 1;
    case 12:
        return 2;
    case 14:
        return 3;
    case 16:
        return 4;
    default:
        return -1;
    }
}

// Rounds up for a >= 0 and b > 0, e.g. ceil_div(7, 2) is 4. Negative numerators may come out
// wrong; the offset tables used below never produce one, as each offset list is at or above the
// one for the lower bpp.
int ceil_div(int a, int b) { return (a + b - 1) / b; }

// Display version 13: rate control computed from the slice height, bpp and
// bpc.
void vdsc_calc_rc_params(rc_param_set* rc, const dsc_stream_config* config)
{
    const int bpc = config->bits_per_component;
    // bits_per_pixel counts sixteenths, so 128 means 8 bpp and a fraction is dropped. The value
    // has to be at least 1, since it is a divisor further down.
    const int bpp = config->bits_per_pixel / 16;
    const int slice_height = config->slice_height;
    // Two QP per bit above 8, the same rule the table uses: 0 at 8 bpc, 4 at 10, 8 at 12.
    const int m = (bpc - 8) * 2;

    // The budget grows with the slice height and stops at 42 lines: 8 lines give 12, and 42 or
    // more give 12 + ceil(306 / 100) = 16. The short-slice formula meets it, as 7 lines also give
    // 12.
    if (slice_height >= 8) {
        const int lines = slice_height - 8 < 34 ? slice_height - 8 : 34;
        rc->first_line_bpg_offset = static_cast<u8>(12 + ceil_div(9 * lines, 100));
    } else {
        rc->first_line_bpg_offset = static_cast<u8>(2 * (slice_height - 1));
    }

    // Linear between the anchors 6144 at 8 bpp, 5632 at 10 and 2048 at 12, and flat outside them.
    // 9 bpp gives 6144 - 256 = 5888 and 11 bpp gives 5632 - 1792 = 3840.
    if (bpp >= 12)
        rc->initial_offset = 2048;
    else if (bpp >= 10)
        rc->initial_offset = static_cast<u16>(5632 - ceil_div((bpp - 10) * 3584, 2));
    else if (bpp >= 8)
        rc->initial_offset = static_cast<u16>(6144 - ceil_div((bpp - 8) * 512, 2));
    else
        rc->initial_offset = 6144;

    // Half of the 8192-bit model divided by the bpp, rounded up: 512 at 8 bpp, 410 at 10.
    rc->initial_xmit_delay = static_cast<u16>(ceil_div(8192, 2 * bpp));
    rc->flatness_min_qp = static_cast<u8>(3 + m);
    rc->flatness_max_qp = static_cast<u8>(12 + m);
    rc->rc_quant_incr_limit0 = static_cast<u8>(11 + m);
    rc->rc_quant_incr_limit1 = static_cast<u8>(11 + m);

    for (int i = 0; i < static_cast<int>(DSC_NUM_BUF_RANGES); i++) {
        rc->ranges[i].min_qp = dsc_qp_table_min(bpc, i, bpp);
        rc->ranges[i].max_qp = dsc_qp_table_max(bpc, i, bpp);
        // Interpolates each range between the offset lists for 6, 8 and 15 bpp, flat from 8 to 12.
        // For range 0, 7 bpp gives 0 + 1 = 1 and 13 bpp gives 2 + ceil(8 / 3) = 5.
        int ofs;
        if (bpp <= 6)
            ofs = bpg_ofs_6[i];
        else if (bpp <= 8)
            ofs = bpg_ofs_6[i] + ceil_div((bpp - 6) * (bpg_ofs_8[i] - bpg_ofs_6[i]), 2);
        else if (bpp <= 12)
            ofs = bpg_ofs_8[i];
        else if (bpp <= 15)
            ofs = bpg_ofs_8[i] + ceil_div((bpp - 12) * (bpg_ofs_15[i] - bpg_ofs_8[i]), 3);
        else
            ofs = bpg_ofs_15[i];
        rc->ranges[i].bpg_offset = static_cast<s8>(ofs);
    }
}

// Tells whether compression runs in the engines belonging to the pipe or in the fixed pair.
// Register bases, joiner controls and the power domain all follow from this answer, so they have
// to agree on it. Versions below 12 use the fixed pair for the eDP and DSI transcoders.
bool intel_vdsc_is_pipe_engine(const crtc_state* state)
{
    vyra_device* dev = crtc_device(crtc_of_state(state));
    if (DISPLAY_VER(dev) >= 12)
        return true;
    const transcoder t = state->cpu_transcoder;
    if (t == TRANSCODER_EDP || t == TRANSCODER_DSI_A || t == TRANSCODER_DSI_C)
        return false;
    // Before version 12, pipe A can compress only through the eDP and DSI transcoders handled
    // above, as intel_vdsc_usable_on_crtc also demands. Arriving here with pipe A means that check
    // was skipped; the warning does not stop the call.
    vyra_warn_on(dev, crtc_of_state(state)->pipe == PIPE_A, "drm_WARN_ON(crtc->pipe == PIPE_A)");
    return true;
}

// engine is 0 for the left half and 1 for the right, in both layouts.
vdsc_engine_base vdsc_engine(const crtc_state* state, u32 engine)
{
    if (intel_vdsc_is_pipe_engine(state))
        return vdsc_pipe_engine(static_cast<u32>(crtc_of_state(state)->pipe), engine);
    return vdsc_fixed_engine(engine);
}

vdsc_ctl_reg intel_vdsc_dss_ctl1_reg(const crtc_state* state)
{
    return intel_vdsc_is_pipe_engine(state) ? ICL_PIPE_DSS_CTL1(static_cast<u32>(crtc_of_state(state)->pipe))
                                            : DSS_CTL1_FIXED;
}

vdsc_ctl_reg intel_vdsc_dss_ctl2_reg(const crtc_state* state)
{
    return intel_vdsc_is_pipe_engine(state) ? ICL_PIPE_DSS_CTL2(static_cast<u32>(crtc_of_state(state)->pipe))
                                            : DSS_CTL2_FIXED;
}

// The engine registers the PPS programming writes.
enum class vdsc_word { pps, pps16, buf_thresh, range };

// Maps a kind of word and its index to a register of one engine, so that vdsc_write_both can
// repeat a write without knowing the layout. n is ignored for pps16, which is a single register.
vdsc_reg vdsc_word_reg(vdsc_engine_base e, vdsc_word w, u32 n)
{
    switch (w) {
    case vdsc_word::pps:
        return DSCE_PPS(e, n);
    case vdsc_word::pps16:
        return DSCE_PPS16(e);
    case vdsc_word::buf_thresh:
        return DSCE_RC_BUF_THRESH(e, n);
    case vdsc_word::range:
    default:
        return DSCE_RC_RANGE_PARAM(e, n);
    }
}

// Written to engine 0 and, split, engine 1.
void vdsc_write_both(vyra_device* dev, const crtc_state* state, vdsc_word w, u32 n, u32 value)
{
    // Both engines get identical values; that works because the picture width in the PPS is
    // already one engine's share.
    intel_de_write(dev, vdsc_word_reg(vdsc_engine(state, 0), w, n), value);
    if (state->dsc.dsc_split)
        intel_de_write(dev, vdsc_word_reg(vdsc_engine(state, 1), w, n), value);
}

// Packs the finished stream configuration into register words and writes them to this pipe's
// engines. intel_vdsc_compute_rc_params has to have filled in the rate-control part before. The
// encoder is not used.
void vdsc_program_pps(intel_encoder*, const crtc_state* state)
{
    vyra_device* dev = crtc_device(crtc_of_state(state));
    const dsc_stream_config* c = &state->dsc.config;
    const zuv_device* kdev = &dev->pdev->dev;
    // Number of engines sharing a line: a split doubles it, and so does a second joined pipe. A
    // 7680-pixel picture with both runs on four engines, each programmed for 1920.
    int n = state->dsc.dsc_split ? 2 : 1;
    if (state->bigjoiner)
        n *= 2;
    const u32 width = c->pic_width / static_cast<u32>(n);

    u32 pps[DSC_PPS_MAX_WORD + 1];
    pps[0] = field_prep(DSC_VER_MAJOR, 1) | field_prep(DSC_VER_MINOR, c->dsc_version_minor) |
             field_prep(DSC_BPC, c->bits_per_component) | field_prep(DSC_LINE_BUF_DEPTH, c->line_buf_depth) |
             (c->block_pred_enable ? DSC_BLOCK_PREDICTION : 0) | (c->convert_rgb ? DSC_COLOR_SPACE_CONVERSION : 0) |
             (c->simple_422 ? DSC_422_ENABLE : 0) | (c->vbr_enable ? DSC_VBR_ENABLE : 0);
    // Stored in sixteenths of a bit; intel_vdsc_read_dsc_state reads this same word back to
    // recover the bpp.
    pps[1] = c->bits_per_pixel;
    pps[2] = field_prep(DSC_HIGH_HALF, width) | field_prep(DSC_LOW_HALF, c->pic_height);
    pps[3] = field_prep(DSC_HIGH_HALF, c->slice_width) | field_prep(DSC_LOW_HALF, c->slice_height);
    pps[4] = field_prep(DSC_HIGH_HALF, c->initial_dec_delay) | field_prep(DSC_LOW_HALF, c->initial_xmit_delay);
    pps[5] = field_prep(DSC_HIGH_HALF, c->scale_decrement_interval) |
             field_prep(DSC_LOW_HALF, c->scale_increment_interval);
    pps[6] = field_prep(DSC_FLATNESS_MAX_QP, c->flatness_max_qp) | field_prep(DSC_FLATNESS_MIN_QP, c->flatness_min_qp) |
             field_prep(DSC_FIRST_LINE_BPG_OFFSET, c->first_line_bpg_offset) |
             field_prep(DSC_INITIAL_SCALE_VALUE, c->initial_scale_value);
    pps[7] = field_prep(DSC_HIGH_HALF, c->nfl_bpg_offset) | field_prep(DSC_LOW_HALF, c->slice_bpg_offset);
    pps[8] = field_prep(DSC_HIGH_HALF, c->initial_offset) | field_prep(DSC_LOW_HALF, c->final_offset);
    pps[9] = field_prep(DSC_RC_EDGE_FACTOR, 6) | field_prep(DSC_LOW_HALF, c->rc_model_size);
    pps[10] = field_prep(DSC_RC_TGT_OFFSET_LO, 3) | field_prep(DSC_RC_TGT_OFFSET_HI, 3) |
              field_prep(DSC_RC_QUANT_INC_LIMIT1, c->rc_quant_incr_limit1) |
              field_prep(DSC_RC_QUANT_INC_LIMIT0, c->rc_quant_incr_limit0);
    for (u32 i = 0; i <= DSC_PPS_MAX_WORD; i++) {
        dev_print_info(kdev, "[drm] PPS%u = 0x%08x\n", i, pps[i]);
        vdsc_write_both(dev, state, vdsc_word::pps, i, pps[i]);
    }

    const u32 slices_per_line = c->slice_width ? width / c->slice_width : 0;
    const u32 slice_rows = c->slice_height ? c->pic_height / c->slice_height : 0;
    const u32 pps16 = field_prep(DSC_SLICE_ROW_PER_FRAME, slice_rows - 1) |
                      field_prep(DSC_SLICE_PER_LINE, slices_per_line - 1) |
                      field_prep(DSC_SLICE_CHUNK_SIZE, c->slice_chunk_size);
    dev_print_info(kdev, "[drm] PPS16 = 0x%08x\n", pps16);
    vdsc_write_both(dev, state, vdsc_word::pps16, 0, pps16);

    // Fourteen one-byte thresholds, four to a word, lowest index in the lowest byte. Threshold 13
    // goes to bits 15:8 of word 3, whose upper half stays zero. A value above 255 would spill into
    // its neighbour.
    u32 thresh[4] = {};
    for (u32 i = 0; i < DSC_NUM_BUF_THRESHOLDS; i++) {
        thresh[i / 4] |= static_cast<u32>(c->rc_buf_thresh[i]) << (8 * (i % 4));
        // Prints the word as filled so far, so only the last line of each group of four shows what
        // is written.
        dev_print_info(kdev, "[drm]  RC_BUF_THRESH%u = 0x%08x\n", i, thresh[i / 4]);
    }
    for (u32 d = 0; d < 4; d++)
        vdsc_write_both(dev, state, vdsc_word::buf_thresh, d, thresh[d]);

    // Fifteen ranges of 16 bits, two to a word with the even index in the low half; the upper half
    // of the last word stays zero.
    u32 range[8] = {};
    for (u32 i = 0; i < DSC_NUM_BUF_RANGES; i++) {
        const dsc_rc_range_parameters& r = c->rc_range_params[i];
        // The offset has to arrive already cut to its six-bit form; sign bits above that would run
        // out of the range's 16 bits and into the next one.
        const u32 v = static_cast<u32>(r.range_bpg_offset) << DSC_RC_BPG_OFFSET_SHIFT |
                      static_cast<u32>(r.range_max_qp) << DSC_RC_MAX_QP_SHIFT | r.range_min_qp;
        range[i / 2] |= v << (16 * (i % 2));
        dev_print_info(kdev, "[drm]  RC_RANGE_PARAM_%u = 0x%08x\n", i, range[i / 2]);
    }
    for (u32 d = 0; d < 8; d++)
        vdsc_write_both(dev, state, vdsc_word::range, d, range[d]);
}

// Hands the sink the parameters its decoder needs, packed from the same configuration the engines
// were programmed with. DSI panels get them through the DSI code, other outputs as a secondary
// data packet.
void vdsc_send_pps(intel_encoder* encoder, const crtc_state* state)
{
    dsc_pps_payload payload;
    drm_dsc_pps_pack(&payload, &state->dsc.config);
    if (encoder->type == INTEL_OUTPUT_DSI) {
        intel_dsi_send_pps_and_compression_on(encoder, &payload);
        return;
    }
    digital_port* port = intel_encoder_to_dig_port(encoder);
    // An encoder without a digital port or without a packet writer sends nothing, and the caller
    // is not told.
    if (!port || !port->infoframe_write)
        return;
    struct {
        dsc_pps_sdp_header header;
        dsc_pps_payload payload;
    } sdp;
    // Header and payload go out as one block, so there must be no padding between or after them.
    static_assert(sizeof(sdp) == VIDEO_DIP_PPS_DATA_SIZE);
    drm_dsc_pps_sdp_header_fill(&sdp.header);
    sdp.payload = payload;
    port->infoframe_write(encoder, state, DP_SDP_PPS, &sdp, sizeof(sdp));
}

// Returns null for an index off either end or a pipe this device lacks, so callers may pass pipe -
// 1 or pipe + 1 without checking first.
intel_crtc* intel_vdsc_crtc_for_pipe(vyra_device* dev, int p)
{
    if (p < 0 || p >= VYRA_MAX_PIPES || !(INTEL_INFO(dev)->pipe_mask & (1u << p)))
        return nullptr;
    return intel_crtc_for_pipe(dev, static_cast<pipe>(p));
}

}  // namespace

// Version 11 is the restricted case: pipe A qualifies only with the eDP or a DSI transcoder, other
// pipes with any transcoder. Versions below 11 are refused even if has_dsc is set.
bool intel_vdsc_usable_on_crtc(const crtc_state* state)
{
    vyra_device* dev = crtc_device(crtc_of_state(state));
    if (!INTEL_INFO(dev)->display.has_dsc)
        return false;
    if (DISPLAY_VER(dev) >= 12)
        return true;
    if (DISPLAY_VER(dev) == 11) {
        const transcoder t = state->cpu_transcoder;
        return crtc_of_state(state)->pipe != PIPE_A || t == TRANSCODER_EDP || t == TRANSCODER_DSI_A ||
               t == TRANSCODER_DSI_C;
    }
    return false;
}

// The domain that has to be powered before the compression registers are touched. The readout uses
// it for exactly that.
power_domain intel_vdsc_needed_power_domain(const crtc_state* state)
{
    vyra_device* dev = crtc_device(crtc_of_state(state));
    const pipe p = crtc_of_state(state)->pipe;
    // Must be tested before the engine question: pipe A on version 12 does have pipe engines, so
    // the next check would name the pipe's own domain instead.
    if (DISPLAY_VER(dev) == 12 && !IS_PLATFORM(dev, INTEL_ROCKETLAKE) && p == PIPE_A)
        return power_domain::TRANSCODER_VDSC_PW2;
    if (intel_vdsc_is_pipe_engine(state))
        return power_domain_after(power_domain::PIPE_A, static_cast<int>(p));
    return power_domain::TRANSCODER_VDSC_PW2;
}

// Completes state->dsc.config from the mode and the chosen compressed bpp. The caller has to have
// set compressed_bpp, pipe_bpp, slice_count, slice_height and rc_model_size. Returns -EINVAL for a
// bpp or bpc outside the table and -ENOMEM when the allocation fails; by then some fields are
// already overwritten.
int intel_vdsc_compute_rc_params(intel_encoder* encoder, crtc_state* state)
{
    vyra_device* dev = encoder_device(encoder);
    dsc_stream_config* c = &state->dsc.config;
    const drm_kms_mode* mode = &state->hw.adjusted_mode;

    c->pic_width = mode->crtc_hdisplay;
    c->pic_height = mode->crtc_vdisplay;
    // Rounds up so the slices cover the whole line: 1366 pixels in 4 slices give 342, not 341. A
    // slice count of 0 gives width 0.
    c->slice_width = static_cast<u16>(c->slice_count ? (c->pic_width + c->slice_count - 1) / c->slice_count : 0);
    c->simple_422 = false;
    c->vbr_enable = false;
    c->bits_per_pixel = static_cast<u16>(state->dsc.compressed_bpp * 16);
    // pipe_bpp covers three components, so 24 gives 8 and 30 gives 10.
    c->bits_per_component = static_cast<u8>(state->pipe_bpp / 3);

    for (u32 i = 0; i < DSC_NUM_BUF_THRESHOLDS; i++)
        c->rc_buf_thresh[i] = static_cast<u16>(rc_buf_thresh[i] >> 6);
    // At 6 bpp the last two thresholds sit one lower.
    if (state->dsc.compressed_bpp == 6) {
        // Overrides the 0x7d and 0x7e the shift has just produced, so this has to come after the
        // loop.
        c->rc_buf_thresh[12] = 0x7c;
        c->rc_buf_thresh[13] = 0x7d;
    }

    rc_param_set computed;
    const rc_param_set* rc;
    rc_param_set* temp = nullptr;
    // Up to version 12 only the tabulated pairs work; later versions compute a set from the bpp,
    // bpc and slice height stored above, which is why those come first.
    if (DISPLAY_VER(dev) <= 12) {
        const int row = rc_row_of_bpp(state->dsc.compressed_bpp);
        const int column = rc_column_of_bpc(c->bits_per_component);
        if (row < 0 || column < 0)
            return -EINVAL;
        rc = &rc_param_table[row][column];
    } else {
        temp = static_cast<rc_param_set*>(kzalloc(sizeof(*temp), ALLOC_KERNEL));
        if (!temp)
            return -ENOMEM;
        vdsc_calc_rc_params(temp, c);
        // rc points at the local copy, not into the allocation, so freeing temp at the end leaves
        // nothing dangling.
        computed = *temp;
        rc = &computed;
    }

    c->first_line_bpg_offset = rc->first_line_bpg_offset;
    c->initial_xmit_delay = rc->initial_xmit_delay;
    c->initial_offset = rc->initial_offset;
    c->flatness_min_qp = rc->flatness_min_qp;
    c->flatness_max_qp = rc->flatness_max_qp;
    c->rc_quant_incr_limit0 = rc->rc_quant_incr_limit0;
    c->rc_quant_incr_limit1 = rc->rc_quant_incr_limit1;
    for (u32 i = 0; i < DSC_NUM_BUF_RANGES; i++) {
        c->rc_range_params[i].range_min_qp = rc->ranges[i].min_qp;
        c->rc_range_params[i].range_max_qp = rc->ranges[i].max_qp;
        // Keeps the low six bits of the two's complement value: -2 becomes 0x3e and -12 becomes
        // 0x34. vdsc_program_pps relies on this width when it packs the ranges.
        c->rc_range_params[i].range_bpg_offset = static_cast<u8>(rc->ranges[i].bpg_offset & 0x3f);
    }

    // The DSC standard's substream word size: 48 bits up to 10 bpc, 64 above.
    c->mux_word_size = c->bits_per_component <= 10 ? 48 : 64;
    // The scale is a fraction in eighths: a model size of 8192 with an initial offset of 6144
    // gives 65536 / 2048 = 32, which means 4.0. An offset at or above the model size yields 0
    // instead of a division by zero or a negative scale.
    const int room = c->rc_model_size - c->initial_offset;
    c->initial_scale_value = static_cast<u8>(room > 0 ? c->rc_model_size * 8 / room : 0);
    kfree(temp);
    return 0;
}

// Runs once per pipe. Parameters go to the engines and the sink first and the enable bits last, so
// compression does not start on stale settings.
void intel_vdsc_program_and_enable(intel_encoder* encoder, const crtc_state* state)
{
    if (!state->dsc.compression_enable)
        return;
    vyra_device* dev = crtc_device(crtc_of_state(state));

    vdsc_program_pps(encoder, state);
    // The joined pair drives a single sink, so only the master sends the PPS; the slave still
    // programs its own engines above.
    if (!state->bigjoiner_slave && encoder)
        vdsc_send_pps(encoder, state);

    u32 ctl1 = 0;
    // The left engine runs in every compressed setup; the right one and the joiner that merges the
    // halves come only with a split.
    u32 ctl2 = LEFT_BRANCH_VDSC_ENABLE;
    if (state->dsc.dsc_split) {
        ctl2 |= RIGHT_BRANCH_VDSC_ENABLE;
        ctl1 |= JOINER_ENABLE;
    }
    if (state->bigjoiner) {
        ctl1 |= BIG_JOINER_ENABLE;
        // The readout tells master from slave by this bit alone, so the slave must leave it clear.
        if (!state->bigjoiner_slave)
            ctl1 |= MASTER_BIG_JOINER_ENABLE;
    }
    intel_de_write(dev, intel_vdsc_dss_ctl1_reg(state), ctl1);
    intel_de_write(dev, intel_vdsc_dss_ctl2_reg(state), ctl2);
}

// Counterpart for two joined pipes without compression; with compression on,
// intel_vdsc_program_and_enable sets the joiner bits instead, and this call returns without
// writing.
void intel_vdsc_joiner_without_dsc_enable(const crtc_state* state)
{
    if (!state->bigjoiner || state->dsc.compression_enable)
        return;
    vyra_device* dev = crtc_device(crtc_of_state(state));
    intel_de_write(dev, intel_vdsc_dss_ctl1_reg(state),
                   state->bigjoiner_slave ? UNCOMPRESSED_JOINER_SLAVE : UNCOMPRESSED_JOINER_MASTER);
}

// Undoes either enable path, which is why it takes the old state: that state names the registers
// that were written.
void intel_vdsc_turn_off(const crtc_state* old_state)
{
    // An uncompressed joiner also lives in these registers, so a state with bigjoiner alone still
    // has to be cleared.
    if (!old_state->dsc.compression_enable && !old_state->bigjoiner)
        return;
    vyra_device* dev = crtc_device(crtc_of_state(old_state));
    intel_de_write(dev, intel_vdsc_dss_ctl1_reg(old_state), 0);
    intel_de_write(dev, intel_vdsc_dss_ctl2_reg(old_state), 0);
}

// Rebuilds the compression part of the state from the registers, the reverse of
// intel_vdsc_program_and_enable. Only the enables, joiner roles and bpp are recovered, not the
// rest of the PPS. cpu_transcoder has to be known already, since it selects the registers.
void intel_vdsc_read_dsc_state(crtc_state* state)
{
    if (!intel_vdsc_usable_on_crtc(state))
        return;
    intel_crtc* crtc = crtc_of_state(state);
    vyra_device* dev = crtc_device(crtc);
    const power_domain domain = intel_vdsc_needed_power_domain(state);
    // Takes a reference only if the domain is already on, so reading never powers it up. If it is
    // off, the state is left as it was.
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, domain);
    if (!wakeref)
        return;

    const u32 ctl1 = intel_de_read(dev, intel_vdsc_dss_ctl1_reg(state));
    const u32 ctl2 = intel_de_read(dev, intel_vdsc_dss_ctl2_reg(state));
    state->dsc.compression_enable = ctl2 & LEFT_BRANCH_VDSC_ENABLE;
    if (state->dsc.compression_enable) {
        // A split counts only if both the right engine and the joiner are on, the pair that the
        // enable path sets together.
        state->dsc.dsc_split = (ctl2 & RIGHT_BRANCH_VDSC_ENABLE) && (ctl1 & JOINER_ENABLE);
        if (ctl1 & BIG_JOINER_ENABLE) {
            state->bigjoiner = true;
            if (!(ctl1 & MASTER_BIG_JOINER_ENABLE)) {
                state->bigjoiner_slave = true;
                // The slave is always the pipe right after its master, so pipe B as slave links to
                // A, and as master it links to C.
                state->bigjoiner_linked_crtc = intel_vdsc_crtc_for_pipe(dev, crtc->pipe - 1);
            } else {
                state->bigjoiner_linked_crtc = intel_vdsc_crtc_for_pipe(dev, crtc->pipe + 1);
            }
            vyra_warn_on(dev, !state->bigjoiner_linked_crtc, "drm_WARN_ON(!crtc_state->bigjoiner_linked_crtc)");
        }
        const u32 bpp16 = intel_de_read(dev, DSCE_PPS(vdsc_engine(state, 0), 1));
        state->dsc.config.bits_per_pixel = static_cast<u16>(bpp16);
        // Back from sixteenths to whole bits: 128 reads as 8.
        state->dsc.compressed_bpp = static_cast<u16>(bpp16 / 16);
    }
    intel_display_power_release(dev, domain, wakeref);
}

// Reads the joiner without compression, the state intel_vdsc_joiner_without_dsc_enable leaves
// behind. If neither bit is set, the state stays untouched, so a joiner found by
// intel_vdsc_read_dsc_state survives this call.
void intel_vdsc_read_joiner_state(crtc_state* state)
{
    intel_crtc* crtc = crtc_of_state(state);
    vyra_device* dev = crtc_device(crtc);
    const u32 ctl1 = intel_de_read(dev, intel_vdsc_dss_ctl1_reg(state));
    if (ctl1 & UNCOMPRESSED_JOINER_MASTER) {
        state->bigjoiner = true;
        state->bigjoiner_linked_crtc = intel_vdsc_crtc_for_pipe(dev, crtc->pipe + 1);
        vyra_warn_on(dev, !state->bigjoiner_linked_crtc, "drm_WARN_ON(!crtc_state->bigjoiner_linked_crtc)");
    } else if (ctl1 & UNCOMPRESSED_JOINER_SLAVE) {
        state->bigjoiner = true;
        state->bigjoiner_slave = true;
        state->bigjoiner_linked_crtc = intel_vdsc_crtc_for_pipe(dev, crtc->pipe - 1);
        vyra_warn_on(dev, !state->bigjoiner_linked_crtc, "drm_WARN_ON(!crtc_state->bigjoiner_linked_crtc)");
    }
}

// The pipe that would act as slave if this one were master; null when this is the last pipe or the
// next one does not exist on the device.
intel_crtc* intel_vdsc_bigjoiner_next_crtc(const intel_crtc* crtc)
{
    return intel_vdsc_crtc_for_pipe(crtc_device(crtc), crtc->pipe + 1);
}

}  // namespace vmod
