// Buffer translation tables: constant data, one table per PHY kind, output
// kind and link rate band, and the per-platform hooks that pick one.
//
// Rows are in drive-setting order (index_to_dp_signal_levels, intel_ddi.h)
// for DP tables. Where a platform variant's own tuning values are not in
// hand, the table is marked "stand-in rows": it reuses the rows of the
// nearest table of the same kind, keeping the row count, order and HDMI
// default row of the variant, so that every drive level maps to a valid
// PHY setting until the variant's values replace them.
#include "drivers/gpu/drm/vyra/display/intel_ddi_buf_trans.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

namespace vmod {

namespace {

using trans_row = intel_ddi_buf_trans_entry;

// These five builders each fill the one member of a row that belongs to their PHY kind and record
// nothing about which one it was. Whoever reads a row has to know the kind already from the
// platform and PHY, so rows of different kinds must not be mixed in one array.
constexpr trans_row hsw_row(u32 t1, u32 t2, u8 ib) { return trans_row{.hsw = {t1, t2, ib}}; }
// The parameters are u8, so a literal above 0xff would be cut to its low byte at the call, before
// the braces could reject it.
constexpr trans_row bxt_row(u8 margin, u8 scale, u8 enable, u8 deemph) { return trans_row{.bxt = {margin, scale, enable, deemph}}; }
constexpr trans_row icl_row(u8 sw, u8 ns, u8 cc, u8 pc2, u8 pc1) { return trans_row{.icl = {sw, ns, cc, pc2, pc1}}; }
constexpr trans_row mg_row(u32 a, u32 b, u32 c) { return trans_row{.mg = {a, b, c}}; }
constexpr trans_row dkl_row(u32 a, u32 b, u32 c) { return trans_row{.dkl = {a, b, c}}; }

// Deduces the row count from the array, so adding a row raises the table's count by itself. The
// table keeps a pointer to the rows and copies none of them, which is why each array has to be a
// namespace-scope constant. The HDMI default is a zero-based index that has to stay below N; DP
// tables leave it at 0.
template <usize N>
constexpr intel_ddi_buf_trans make_table(const trans_row (&rows)[N], u8 hdmi_default = 0)
{
    return {rows, static_cast<u8>(N), hdmi_default};
}
// A table of the first `count` rows of another table's rows.
template <usize N>
constexpr intel_ddi_buf_trans make_prefix(const trans_row (&rows)[N], u8 count, u8 hdmi_default = 0)
{
    static_assert(N > 0);
    // A count larger than the array is clamped to N, so the table cannot claim rows past the end
    // of its array.
    return {rows, count <= N ? count : static_cast<u8>(N), hdmi_default};
}

// ---------------------------------------------------------------------------
// HASWELL kind.

constexpr trans_row hsw_dp_rows[] = {
    hsw_row(0xffffff, 0x6000e, 0),   hsw_row(0xd75fff, 0x5000a, 0), hsw_row(0xc30fff, 0x40006, 0),
    hsw_row(0x80aaafff, 0xb0000, 0), hsw_row(0xffffff, 0x5000a, 0), hsw_row(0xd75fff, 0xc0004, 0),
    hsw_row(0x80c30fff, 0xb0000, 0), hsw_row(0xffffff, 0x40006, 0), hsw_row(0x80d75fff, 0xb0000, 0),
};
// Two tables share this array: HASWELL takes all twelve rows, BROADWELL only the first ten. Rows
// 10 and 11 are therefore HASWELL's alone, and a row inserted ahead of them would change
// BROADWELL's levels too.
constexpr trans_row hsw_hdmi_rows[] = {
    hsw_row(0xffffff, 0x6000e, 0),  hsw_row(0xe79fff, 0xe000c, 0),   hsw_row(0xd75fff, 0x5000a, 0),
    hsw_row(0xffffff, 0x5000a, 0),  hsw_row(0xe79fff, 0x1d0007, 0),  hsw_row(0xd75fff, 0xc0004, 0),
    hsw_row(0xffffff, 0x40006, 0),  hsw_row(0x80e79fff, 0x30002, 0), hsw_row(0xffffff, 0x140005, 0),
    hsw_row(0xffffff, 0xc0004, 0),  hsw_row(0xffffff, 0x1c0003, 0),  hsw_row(0x80ffffff, 0x30002, 0),
};
// Nine rows cover DP levels 0 to 8. The tenth entry of index_to_dp_signal_levels, 0x03 (swing 3,
// no pre-emphasis), has no row here, so a level must be checked against the count before it is
// used as an index.
constexpr trans_row skl_dp_rows[] = {
    hsw_row(0x2016, 0xa0, 0),     hsw_row(0x5012, 0x9b, 0), hsw_row(0x7011, 0x88, 0),
    hsw_row(0x80009010, 0xc0, 1), hsw_row(0x2016, 0x9b, 0), hsw_row(0x5012, 0x88, 0),
    hsw_row(0x80007011, 0xc0, 1), hsw_row(0x2016, 0xdf, 0), hsw_row(0x80005012, 0xc0, 1),
};
constexpr trans_row skl_hdmi_rows[] = {
    hsw_row(0x18, 0xac, 0),       hsw_row(0x5012, 0x9d, 0),     hsw_row(0x7011, 0x88, 0),
    hsw_row(0x18, 0xa1, 0),       hsw_row(0x18, 0x98, 0),       hsw_row(0x4013, 0x88, 0),
    hsw_row(0x80006012, 0xcd, 1), hsw_row(0x18, 0xdf, 0),       hsw_row(0x80003015, 0xcd, 1),
    hsw_row(0x80003015, 0xc0, 1), hsw_row(0x80000018, 0xc0, 1),
};
// Stand-in rows: the SKYLAKE DP rows, the last repeated for the tenth row
// that ports A and E use.
constexpr trans_row skl_edp_stand_in_rows[] = {
    hsw_row(0x2016, 0xa0, 0),     hsw_row(0x5012, 0x9b, 0), hsw_row(0x7011, 0x88, 0),
    hsw_row(0x80009010, 0xc0, 1), hsw_row(0x2016, 0x9b, 0), hsw_row(0x5012, 0x88, 0),
    hsw_row(0x80007011, 0xc0, 1), hsw_row(0x2016, 0xdf, 0), hsw_row(0x80005012, 0xc0, 1),
    hsw_row(0x80005012, 0xc0, 1),
};

// Tables are thin descriptors over shared arrays. Editing hsw_dp_rows changes five of them at
// once: the HASWELL DP and FDI tables and the BROADWELL DP, eDP and FDI tables.
constexpr intel_ddi_buf_trans hsw_trans_dp = make_table(hsw_dp_rows);
// Index 6 counts from zero and names the seventh row, {0xffffff, 0x40006, 0}. Inserting or
// removing a row before it means moving this index as well.
constexpr intel_ddi_buf_trans hsw_trans_hdmi = make_table(hsw_hdmi_rows, 6);
constexpr intel_ddi_buf_trans hsw_trans_fdi = make_table(hsw_dp_rows);  // stand-in rows: HASWELL DP
// Stand-in rows for BROADWELL: the HASWELL tables of the same output.
constexpr intel_ddi_buf_trans bdw_trans_dp = make_table(hsw_dp_rows);
constexpr intel_ddi_buf_trans bdw_trans_edp = make_table(hsw_dp_rows);
// The prefix keeps rows 0 to 9 and defaults to index 7, {0x80e79fff, 0x30002, 0}, one row later
// than HASWELL's default in the same array.
constexpr intel_ddi_buf_trans bdw_trans_hdmi = make_prefix(hsw_hdmi_rows, 10, 7);
constexpr intel_ddi_buf_trans bdw_trans_fdi = make_table(hsw_dp_rows);
// SKYLAKE family; the subplatform and KABYLAKE variants take stand-in rows
// (the SKYLAKE tables of the same output).
constexpr intel_ddi_buf_trans skl_trans_dp = make_table(skl_dp_rows);
constexpr intel_ddi_buf_trans skl_u_trans_dp = make_table(skl_dp_rows);
constexpr intel_ddi_buf_trans skl_y_trans_dp = make_table(skl_dp_rows);
constexpr intel_ddi_buf_trans kbl_trans_dp = make_table(skl_dp_rows);
constexpr intel_ddi_buf_trans kbl_u_trans_dp = make_table(skl_dp_rows);
constexpr intel_ddi_buf_trans kbl_y_trans_dp = make_table(skl_dp_rows);
constexpr intel_ddi_buf_trans skl_trans_edp = make_table(skl_edp_stand_in_rows);
constexpr intel_ddi_buf_trans skl_u_trans_edp = make_table(skl_edp_stand_in_rows);
constexpr intel_ddi_buf_trans skl_y_trans_edp = make_table(skl_edp_stand_in_rows);
// Eleven rows with index 8 as the default, {0x80003015, 0xcd, 1}, which is one of the four rows
// whose last value is 1.
constexpr intel_ddi_buf_trans skl_trans_hdmi = make_table(skl_hdmi_rows, 8);
constexpr intel_ddi_buf_trans skl_y_trans_hdmi = make_table(skl_hdmi_rows, 8);

// ---------------------------------------------------------------------------
// BROXTON kind.

constexpr trans_row bxt_dp_rows[] = {
    bxt_row(52, 154, 0, 128),  bxt_row(78, 154, 0, 85),   bxt_row(104, 154, 0, 64), bxt_row(154, 154, 0, 43),
    bxt_row(77, 154, 0, 128),  bxt_row(116, 154, 0, 85),  bxt_row(154, 154, 0, 64), bxt_row(102, 154, 0, 128),
    bxt_row(154, 154, 0, 85),  bxt_row(154, 154, 1, 128),
};
constexpr trans_row bxt_hdmi_rows[] = {
    bxt_row(52, 154, 0, 128),  bxt_row(52, 154, 0, 85),   bxt_row(52, 154, 0, 64),  bxt_row(42, 154, 0, 43),
    bxt_row(77, 154, 0, 128),  bxt_row(77, 154, 0, 85),   bxt_row(77, 154, 0, 64),  bxt_row(102, 154, 0, 128),
    bxt_row(102, 154, 0, 85),  bxt_row(154, 154, 1, 128),
};
constexpr intel_ddi_buf_trans bxt_trans_dp = make_table(bxt_dp_rows);
constexpr intel_ddi_buf_trans bxt_trans_edp = make_table(bxt_dp_rows);  // stand-in rows: BROXTON DP
// The default is the tenth and last row, {154, 154, 1, 128}, the only one in the array with its
// enable value set.
constexpr intel_ddi_buf_trans bxt_trans_hdmi = make_table(bxt_hdmi_rows, 9);

// ---------------------------------------------------------------------------
// Combo kind.

constexpr trans_row icl_combo_hdmi_rows[] = {
    icl_row(0xa, 0x60, 0x3f, 0, 0), icl_row(0xb, 0x73, 0x36, 0, 0x9), icl_row(0x6, 0x7f, 0x31, 0, 0xe),
    icl_row(0xb, 0x73, 0x3f, 0, 0), icl_row(0x6, 0x7f, 0x37, 0, 0x8), icl_row(0x6, 0x7f, 0x3f, 0, 0),
    icl_row(0x6, 0x7f, 0x35, 0, 0xa),
};
// In each combo row of this file the third and fifth values add up to 0x3f, for example 0x37 + 0x8
// in row 1 and 0x2b + 0x14 in row 3. A new or edited row that breaks the sum is worth checking for
// a typing slip. Many tables share this array, ALDERLAKE_P's HDMI table among them, so an edit
// reaches well beyond ICELAKE.
constexpr trans_row icl_combo_hbr2_rows[] = {
    icl_row(0xa, 0x35, 0x3f, 0, 0),    icl_row(0xa, 0x4f, 0x37, 0, 0x8), icl_row(0xc, 0x71, 0x2f, 0, 0x10),
    icl_row(0x6, 0x7f, 0x2b, 0, 0x14), icl_row(0xa, 0x4c, 0x3f, 0, 0),   icl_row(0xc, 0x73, 0x34, 0, 0xb),
    icl_row(0x6, 0x7f, 0x2f, 0, 0x10), icl_row(0xc, 0x6c, 0x3c, 0, 0x3), icl_row(0x6, 0x7f, 0x35, 0, 0xa),
    icl_row(0x6, 0x7f, 0x3f, 0, 0),
};
// Differs from icl_combo_hbr2_rows only in the second value of rows 0 and 3: 0x32 instead of 0x35,
// and 0x7d instead of 0x7f.
constexpr trans_row tgl_combo_hbr_rows[] = {
    icl_row(0xa, 0x32, 0x3f, 0, 0),    icl_row(0xa, 0x4f, 0x37, 0, 0x8), icl_row(0xc, 0x71, 0x2f, 0, 0x10),
    icl_row(0x6, 0x7d, 0x2b, 0, 0x14), icl_row(0xa, 0x4c, 0x3f, 0, 0),   icl_row(0xc, 0x73, 0x34, 0, 0xb),
    icl_row(0x6, 0x7f, 0x2f, 0, 0x10), icl_row(0xc, 0x6c, 0x3c, 0, 0x3), icl_row(0x6, 0x7f, 0x35, 0, 0xa),
    icl_row(0x6, 0x7f, 0x3f, 0, 0),
};
// Differs from icl_combo_hbr2_rows only in the second value of rows 2, 4, 5, 7 and 8, and each
// time it is the lower one, such as 0x63 against 0x71 in row 2.
constexpr trans_row tgl_combo_hbr2_rows[] = {
    icl_row(0xa, 0x35, 0x3f, 0, 0),    icl_row(0xa, 0x4f, 0x37, 0, 0x8), icl_row(0xc, 0x63, 0x2f, 0, 0x10),
    icl_row(0x6, 0x7f, 0x2b, 0, 0x14), icl_row(0xa, 0x47, 0x3f, 0, 0),   icl_row(0xc, 0x63, 0x34, 0, 0xb),
    icl_row(0x6, 0x7f, 0x2f, 0, 0x10), icl_row(0xc, 0x61, 0x3c, 0, 0x3), icl_row(0x6, 0x7b, 0x35, 0, 0xa),
    icl_row(0x6, 0x7f, 0x3f, 0, 0),
};
// All nine rows are equal, so each level from 0 to 8 gives the same PHY setting and the requested
// drive level has no effect while this table is in use.
constexpr trans_row tgl_hobl_rows[] = {
    icl_row(0x6, 0x7f, 0x3f, 0, 0), icl_row(0x6, 0x7f, 0x3f, 0, 0), icl_row(0x6, 0x7f, 0x3f, 0, 0),
    icl_row(0x6, 0x7f, 0x3f, 0, 0), icl_row(0x6, 0x7f, 0x3f, 0, 0), icl_row(0x6, 0x7f, 0x3f, 0, 0),
    icl_row(0x6, 0x7f, 0x3f, 0, 0), icl_row(0x6, 0x7f, 0x3f, 0, 0), icl_row(0x6, 0x7f, 0x3f, 0, 0),
};

// Seven levels with the last one, index 6, as the default. Every combo hook in this file except
// ALDERLAKE_P's returns this table for HDMI.
constexpr intel_ddi_buf_trans icl_combo_trans_hdmi = make_table(icl_combo_hdmi_rows, 6);
constexpr intel_ddi_buf_trans icl_combo_trans_dp_hbr2_edp_hbr3 = make_table(icl_combo_hbr2_rows);
// Stand-in rows for the low-swing and per-platform combo tables: the
// high-rate rows (DP above 270000) or TIGERLAKE's (up to 270000).
constexpr intel_ddi_buf_trans icl_combo_trans_edp_hbr2 = make_table(icl_combo_hbr2_rows);
constexpr intel_ddi_buf_trans ehl_combo_trans_dp = make_table(icl_combo_hbr2_rows);
constexpr intel_ddi_buf_trans ehl_combo_trans_edp_hbr2 = make_table(icl_combo_hbr2_rows);
constexpr intel_ddi_buf_trans jsl_combo_trans_edp_hbr = make_table(tgl_combo_hbr_rows);
constexpr intel_ddi_buf_trans jsl_combo_trans_edp_hbr2 = make_table(icl_combo_hbr2_rows);
constexpr intel_ddi_buf_trans tgl_combo_trans_dp_hbr = make_table(tgl_combo_hbr_rows);
constexpr intel_ddi_buf_trans tgl_combo_trans_dp_hbr2 = make_table(tgl_combo_hbr2_rows);
constexpr intel_ddi_buf_trans tgl_uy_combo_trans_dp_hbr2 = make_table(tgl_combo_hbr2_rows);
constexpr intel_ddi_buf_trans dg1_combo_trans_dp_hbr = make_table(tgl_combo_hbr_rows);
constexpr intel_ddi_buf_trans dg1_combo_trans_dp_hbr2 = make_table(tgl_combo_hbr2_rows);
constexpr intel_ddi_buf_trans rkl_combo_trans_dp_hbr = make_table(tgl_combo_hbr_rows);
constexpr intel_ddi_buf_trans rkl_combo_trans_dp_hbr2 = make_table(tgl_combo_hbr2_rows);
constexpr intel_ddi_buf_trans adls_combo_trans_dp_hbr2_hbr3 = make_table(tgl_combo_hbr2_rows);
constexpr intel_ddi_buf_trans adls_combo_trans_edp_hbr2 = make_table(icl_combo_hbr2_rows);
constexpr intel_ddi_buf_trans adls_combo_trans_edp_hbr3 = make_table(icl_combo_hbr2_rows);
constexpr intel_ddi_buf_trans adlp_combo_trans_dp_hbr = make_table(tgl_combo_hbr_rows);
constexpr intel_ddi_buf_trans adlp_combo_trans_dp_hbr2_hbr3 = make_table(tgl_combo_hbr2_rows);
// ALDERLAKE_P takes the rows of the combo eDP low-swing and high-rate tables.
constexpr intel_ddi_buf_trans adlp_combo_trans_edp_hbr2 = make_table(icl_combo_hbr2_rows);
constexpr intel_ddi_buf_trans adlp_combo_trans_edp_hbr3 = make_table(icl_combo_hbr2_rows);
// Stand-in rows: ALDERLAKE_P's ten HDMI levels, the high-rate rows (their
// last, the strongest swing, the default).
constexpr intel_ddi_buf_trans adlp_combo_trans_hdmi = make_table(icl_combo_hbr2_rows, 9);
// This object also serves as a marker: intel_buf_trans_is_hobl_table recognises it by address.
// Hooks must return a pointer to this very object, since a copy with the same rows would not be
// recognised.
constexpr intel_ddi_buf_trans tgl_combo_trans_edp_hobl = make_table(tgl_hobl_rows);

// ---------------------------------------------------------------------------
// MG kind (ICELAKE Type-C).

constexpr trans_row icl_mg_hbr2_rows[] = {
    mg_row(0x18, 0, 0), mg_row(0x1d, 0, 0x5), mg_row(0x24, 0, 0xc), mg_row(0x2b, 0, 0x14), mg_row(0x26, 0, 0),
    mg_row(0x2c, 0, 0x7), mg_row(0x33, 0, 0xc), mg_row(0x2e, 0, 0), mg_row(0x36, 0, 0x9), mg_row(0x3f, 0, 0),
};
// From row 4 on, the first and third values add up to 0x3f: 0x3f + 0, then 0x3a + 0x5, down to
// 0x36 + 0x9 in row 9, the default.
constexpr trans_row icl_mg_hdmi_rows[] = {
    mg_row(0x1a, 0, 0), mg_row(0x20, 0, 0), mg_row(0x29, 0, 0), mg_row(0x32, 0, 0), mg_row(0x3f, 0, 0),
    mg_row(0x3a, 0, 0x5), mg_row(0x39, 0, 0x6), mg_row(0x38, 0, 0x7), mg_row(0x37, 0, 0x8), mg_row(0x36, 0, 0x9),
};
constexpr intel_ddi_buf_trans icl_mg_trans_hbr2_hbr3 = make_table(icl_mg_hbr2_rows);
constexpr intel_ddi_buf_trans icl_mg_trans_rbr_hbr = make_table(icl_mg_hbr2_rows);  // stand-in rows
constexpr intel_ddi_buf_trans icl_mg_trans_hdmi = make_table(icl_mg_hdmi_rows, 9);

// ---------------------------------------------------------------------------
// Dekel kind.

constexpr trans_row tgl_dkl_hbr2_rows[] = {
    dkl_row(0x7, 0, 0), dkl_row(0x5, 0, 0x5), dkl_row(0x2, 0, 0xb), dkl_row(0, 0, 0x19), dkl_row(0x5, 0, 0),
    dkl_row(0x2, 0, 0x8), dkl_row(0, 0, 0x14), dkl_row(0x2, 0, 0), dkl_row(0, 0, 0xb), dkl_row(0, 0, 0),
};
constexpr trans_row dkl_hdmi_rows[] = {
    dkl_row(0x7, 0, 0), dkl_row(0x6, 0, 0), dkl_row(0x4, 0, 0), dkl_row(0x2, 0, 0), dkl_row(0, 0, 0),
    dkl_row(0, 0, 0x5), dkl_row(0, 0, 0x6), dkl_row(0, 0, 0x7), dkl_row(0, 0, 0x8), dkl_row(0, 0, 0xa),
};
constexpr intel_ddi_buf_trans tgl_dkl_trans_dp_hbr2 = make_table(tgl_dkl_hbr2_rows);
// Stand-in rows: the TIGERLAKE DP above 270000 rows.
constexpr intel_ddi_buf_trans tgl_dkl_trans_dp_hbr = make_table(tgl_dkl_hbr2_rows);
constexpr intel_ddi_buf_trans adlp_dkl_trans_dp_hbr = make_table(tgl_dkl_hbr2_rows);
constexpr intel_ddi_buf_trans adlp_dkl_trans_dp_hbr2_hbr3 = make_table(tgl_dkl_hbr2_rows);
// Used by both Dekel hooks, so TIGERLAKE and ALDERLAKE_P Type-C ports share one set of HDMI
// levels, with the last of ten rows as the default.
constexpr intel_ddi_buf_trans tgl_dkl_trans_hdmi = make_table(dkl_hdmi_rows, 9);

// ---------------------------------------------------------------------------
// The hooks.

vyra_device* buf_trans_device(intel_encoder* encoder) { return encoder_device(encoder); }

// Both conditions are needed: the VBT flag is held per device, not per output, so without the type
// test it would also push external DP outputs onto the low-swing tables.
bool use_edp_low_vswing(intel_encoder* encoder, const crtc_state* cstate)
{
    return intel_crtc_has_type(cstate, INTEL_OUTPUT_EDP) && buf_trans_device(encoder)->vbt.edp.low_vswing;
}

// Sets the count from the same table that is returned, so the two cannot disagree. Neither pointer
// may be null.
const intel_ddi_buf_trans* with_count(const intel_ddi_buf_trans* table, int* count)
{
    *count = table->row_count;
    return table;
}

// An analog output is reached over the FDI link, hence its own table. There is no low-swing case
// here: an eDP state gets the DP table whatever the VBT says. The unnamed encoder parameter only
// keeps the signature that all hooks share.
const intel_ddi_buf_trans* hsw_get_buf_trans(intel_encoder*, const crtc_state* cstate, int* count)
{
    if (intel_crtc_has_type(cstate, INTEL_OUTPUT_ANALOG))
        return with_count(&hsw_trans_fdi, count);
    if (intel_crtc_has_type(cstate, INTEL_OUTPUT_HDMI))
        return with_count(&hsw_trans_hdmi, count);
    return with_count(&hsw_trans_dp, count);
}

// Adds the low-swing case to the HASWELL order. The test comes ahead of the final return because
// an eDP state that fails it, with the VBT flag clear, is meant to end up with the ordinary DP
// table.
const intel_ddi_buf_trans* bdw_get_buf_trans(intel_encoder* encoder, const crtc_state* cstate, int* count)
{
    if (intel_crtc_has_type(cstate, INTEL_OUTPUT_ANALOG))
        return with_count(&bdw_trans_fdi, count);
    if (intel_crtc_has_type(cstate, INTEL_OUTPUT_HDMI))
        return with_count(&bdw_trans_hdmi, count);
    if (use_edp_low_vswing(encoder, cstate))
        return with_count(&bdw_trans_edp, count);
    return with_count(&bdw_trans_dp, count);
}

// The SKYLAKE family: eDP low swing has a tenth row on ports A and E only.
const intel_ddi_buf_trans* skl_family_buf_trans(intel_encoder* encoder, const crtc_state* cstate, int* count,
                                                const intel_ddi_buf_trans* hdmi, const intel_ddi_buf_trans* edp,
                                                const intel_ddi_buf_trans* dp)
{
    if (intel_crtc_has_type(cstate, INTEL_OUTPUT_HDMI))
        return with_count(hdmi, count);
    // The table object always reports ten rows, but port B, for example, gets a count of 9.
    // Callers therefore have to bound the level by the returned count and not by the table's own
    // row_count, or they would reach the tenth row on ports that must not use it.
    if (use_edp_low_vswing(encoder, cstate)) {
        *count = encoder->port == PORT_A || encoder->port == PORT_E ? edp->row_count : edp->row_count - 1;
        return edp;
    }
    return with_count(dp, count);
}

// Stamps out hooks with the signature that encoder->buf_trans_table expects, each binding three
// tables to the shared function. The U variants share the plain HDMI table and the Y variants have
// their own; the KABYLAKE hooks reuse the SKYLAKE HDMI and eDP tables and differ only in DP.
#define SKL_FAMILY_HOOK(name, hdmi, edp, dp)                                                               \
    const intel_ddi_buf_trans* name(intel_encoder* encoder, const crtc_state* cstate, int* count)          \
    {                                                                                                       \
        return skl_family_buf_trans(encoder, cstate, count, hdmi, edp, dp);                                \
    }
SKL_FAMILY_HOOK(skl_get_buf_trans, &skl_trans_hdmi, &skl_trans_edp, &skl_trans_dp)
SKL_FAMILY_HOOK(skl_u_get_buf_trans, &skl_trans_hdmi, &skl_u_trans_edp, &skl_u_trans_dp)
SKL_FAMILY_HOOK(skl_y_get_buf_trans, &skl_y_trans_hdmi, &skl_y_trans_edp, &skl_y_trans_dp)
SKL_FAMILY_HOOK(kbl_get_buf_trans, &skl_trans_hdmi, &skl_trans_edp, &kbl_trans_dp)
SKL_FAMILY_HOOK(kbl_u_get_buf_trans, &skl_trans_hdmi, &skl_u_trans_edp, &kbl_u_trans_dp)
SKL_FAMILY_HOOK(kbl_y_get_buf_trans, &skl_y_trans_hdmi, &skl_y_trans_edp, &kbl_y_trans_dp)
#undef SKL_FAMILY_HOOK

const intel_ddi_buf_trans* bxt_get_buf_trans(intel_encoder* encoder, const crtc_state* cstate, int* count)
{
    if (intel_crtc_has_type(cstate, INTEL_OUTPUT_HDMI))
        return with_count(&bxt_trans_hdmi, count);
    if (use_edp_low_vswing(encoder, cstate))
        return with_count(&bxt_trans_edp, count);
    return with_count(&bxt_trans_dp, count);
}

// The rate matters only for low-swing eDP: 540000 still takes the low-swing table, while 810000
// falls through to the table that also serves DP at every rate and eDP without low swing.
const intel_ddi_buf_trans* icl_combo_get_buf_trans(intel_encoder* encoder, const crtc_state* cstate, int* count)
{
    if (intel_crtc_has_type(cstate, INTEL_OUTPUT_HDMI))
        return with_count(&icl_combo_trans_hdmi, count);
    if (use_edp_low_vswing(encoder, cstate) && cstate->port_clock <= 540000)
        return with_count(&icl_combo_trans_edp_hbr2, count);
    return with_count(&icl_combo_trans_dp_hbr2_edp_hbr3, count);
}

const intel_ddi_buf_trans* icl_mg_get_buf_trans(intel_encoder*, const crtc_state* cstate, int* count)
{
    if (intel_crtc_has_type(cstate, INTEL_OUTPUT_HDMI))
        return with_count(&icl_mg_trans_hdmi, count);
    // The comparison is strict, so a 270000 link belongs to the lower band and 540000 to the upper
    // one. The same boundary is used wherever this file splits at 270000.
    if (cstate->port_clock > 270000)
        return with_count(&icl_mg_trans_hbr2_hbr3, count);
    return with_count(&icl_mg_trans_rbr_hbr, count);
}

// Low-swing eDP splits at 270000 with no upper limit, so unlike ICELAKE's hook it stays on a
// low-swing table above 540000 too. The lower band borrows ICELAKE's eDP table, and DP has one
// table for all rates.
const intel_ddi_buf_trans* ehl_get_buf_trans(intel_encoder* encoder, const crtc_state* cstate, int* count)
{
    if (intel_crtc_has_type(cstate, INTEL_OUTPUT_HDMI))
        return with_count(&icl_combo_trans_hdmi, count);
    if (use_edp_low_vswing(encoder, cstate))
        return with_count(cstate->port_clock > 270000 ? &ehl_combo_trans_edp_hbr2 : &icl_combo_trans_edp_hbr2, count);
    return with_count(&ehl_combo_trans_dp, count);
}

// Same shape as the ELKHARTLAKE hook, but both eDP bands have JASPERLAKE tables, and DP takes
// ICELAKE's table at all rates.
const intel_ddi_buf_trans* jsl_get_buf_trans(intel_encoder* encoder, const crtc_state* cstate, int* count)
{
    if (intel_crtc_has_type(cstate, INTEL_OUTPUT_HDMI))
        return with_count(&icl_combo_trans_hdmi, count);
    if (use_edp_low_vswing(encoder, cstate))
        return with_count(cstate->port_clock > 270000 ? &jsl_combo_trans_edp_hbr2 : &jsl_combo_trans_edp_hbr, count);
    return with_count(&icl_combo_trans_dp_hbr2_edp_hbr3, count);
}

// The tables of one platform under the common combo rule of display
// version 12 on.
struct combo_table_set {
    // The hooks fill this struct by position and all five members have the same type, so two
    // swapped tables would still compile. Keep the order here and in each initialiser in step.
    const intel_ddi_buf_trans* hdmi;
    const intel_ddi_buf_trans* edp_high;  // eDP above 540000
    const intel_ddi_buf_trans* edp_low_swing;
    const intel_ddi_buf_trans* dp_high;  // DP above 270000
    const intel_ddi_buf_trans* dp_low;
};

// Picks from the set in order of precedence: HDMI, then eDP above 540000, then HOBL, then low
// swing, then DP by rate. The set may be a temporary, because what is returned is a pointer to a
// static table and not to the set.
const intel_ddi_buf_trans* combo_rule(intel_encoder* encoder, const crtc_state* cstate, int* count,
                                      const combo_table_set& set)
{
    vyra_device* dev = buf_trans_device(encoder);
    if (intel_crtc_has_type(cstate, INTEL_OUTPUT_HDMI))
        return with_count(set.hdmi, count);
    if (intel_crtc_has_type(cstate, INTEL_OUTPUT_EDP)) {
        // Tested before the VBT flags, so a faster eDP link takes edp_high even when HOBL or low
        // swing is configured.
        if (cstate->port_clock > 540000)
            return with_count(set.edp_high, count);
        digital_port* dig_port = intel_encoder_to_dig_port(encoder);
        // The port's hobl_disabled flag is read on every call. Once it is set, the next call for
        // the same state moves on to the low-swing or DP table, so a table or count kept from an
        // earlier call can be stale: HOBL has nine rows, the low-swing tables ten. Without a
        // digital port HOBL is skipped.
        if (dev->vbt.edp.hobl && dig_port && !dig_port->dp.hobl_disabled)
            return with_count(&tgl_combo_trans_edp_hobl, count);
        if (dev->vbt.edp.low_vswing)
            return with_count(set.edp_low_swing, count);
    }
    // Also reached by eDP at 540000 or below when neither VBT flag applies: 540000 then takes
    // dp_high and 270000 takes dp_low.
    return with_count(cstate->port_clock > 270000 ? set.dp_high : set.dp_low, count);
}

const intel_ddi_buf_trans* tgl_combo_get_buf_trans(intel_encoder* encoder, const crtc_state* cstate, int* count)
{
    vyra_device* dev = buf_trans_device(encoder);
    // Subplatforms 0 and 1 change only the DP table above 270000; HDMI, eDP and slower DP are the
    // same for every TIGERLAKE.
    bool uy = IS_SUBPLATFORM(dev, INTEL_TIGERLAKE, 0) || IS_SUBPLATFORM(dev, INTEL_TIGERLAKE, 1);
    return combo_rule(encoder, cstate, count,
                      {&icl_combo_trans_hdmi, &icl_combo_trans_dp_hbr2_edp_hbr3, &icl_combo_trans_edp_hbr2,
                       uy ? &tgl_uy_combo_trans_dp_hbr2 : &tgl_combo_trans_dp_hbr2, &tgl_combo_trans_dp_hbr});
}

const intel_ddi_buf_trans* dg1_get_buf_trans(intel_encoder* encoder, const crtc_state* cstate, int* count)
{
    return combo_rule(encoder, cstate, count,
                      {&icl_combo_trans_hdmi, &icl_combo_trans_dp_hbr2_edp_hbr3, &icl_combo_trans_edp_hbr2,
                       &dg1_combo_trans_dp_hbr2, &dg1_combo_trans_dp_hbr});
}

const intel_ddi_buf_trans* rkl_get_buf_trans(intel_encoder* encoder, const crtc_state* cstate, int* count)
{
    return combo_rule(encoder, cstate, count,
                      {&icl_combo_trans_hdmi, &icl_combo_trans_dp_hbr2_edp_hbr3, &icl_combo_trans_edp_hbr2,
                       &rkl_combo_trans_dp_hbr2, &rkl_combo_trans_dp_hbr});
}

// Both eDP tables and the fast DP table are ALDERLAKE_S's own, while HDMI comes from ICELAKE and
// DP up to 270000 from TIGERLAKE.
const intel_ddi_buf_trans* adls_get_buf_trans(intel_encoder* encoder, const crtc_state* cstate, int* count)
{
    return combo_rule(encoder, cstate, count,
                      {&icl_combo_trans_hdmi, &adls_combo_trans_edp_hbr3, &adls_combo_trans_edp_hbr2,
                       &adls_combo_trans_dp_hbr2_hbr3, &tgl_combo_trans_dp_hbr});
}

// The one combo hook with a different HDMI table: ten levels with default 9, against seven with
// default 6 elsewhere. An HDMI level number therefore does not carry over between platforms.
const intel_ddi_buf_trans* adlp_combo_get_buf_trans(intel_encoder* encoder, const crtc_state* cstate, int* count)
{
    return combo_rule(encoder, cstate, count,
                      {&adlp_combo_trans_hdmi, &adlp_combo_trans_edp_hbr3, &adlp_combo_trans_edp_hbr2,
                       &adlp_combo_trans_dp_hbr2_hbr3, &adlp_combo_trans_dp_hbr});
}

// Has no eDP case, so an eDP state would be treated as DP and the VBT's low-swing and HOBL flags
// are not looked at.
const intel_ddi_buf_trans* tgl_dkl_get_buf_trans(intel_encoder*, const crtc_state* cstate, int* count)
{
    if (intel_crtc_has_type(cstate, INTEL_OUTPUT_HDMI))
        return with_count(&tgl_dkl_trans_hdmi, count);
    return with_count(cstate->port_clock > 270000 ? &tgl_dkl_trans_dp_hbr2 : &tgl_dkl_trans_dp_hbr, count);
}

const intel_ddi_buf_trans* adlp_dkl_get_buf_trans(intel_encoder*, const crtc_state* cstate, int* count)
{
    if (intel_crtc_has_type(cstate, INTEL_OUTPUT_HDMI))
        return with_count(&tgl_dkl_trans_hdmi, count);
    return with_count(cstate->port_clock > 270000 ? &adlp_dkl_trans_dp_hbr2_hbr3 : &adlp_dkl_trans_dp_hbr, count);
}

// Goes from port to PHY before asking for the kind, because the kind is a property of the PHY.
bool buf_trans_phy_is_combo(intel_encoder* encoder)
{
    vyra_device* dev = buf_trans_device(encoder);
    return intel_phy_uses_combo(dev, intel_phy_of_port(dev, encoder->port));
}

}  // namespace

// Installs the hook that later table lookups go through. It reads the encoder's device and port,
// so both must be set first. Each path assigns a hook, and the last branch gives HASWELL's to any
// platform not matched earlier.
void intel_ddi_pick_buf_trans_hook(intel_encoder* encoder)
{
    vyra_device* dev = buf_trans_device(encoder);
    bool combo = buf_trans_phy_is_combo(encoder);
    auto& hook = encoder->buf_trans_table;
    // The named platforms are tested before the DISPLAY_VER check below, which would otherwise
    // claim them and hand them TIGERLAKE's tables.
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_P)) {
        hook = combo ? adlp_combo_get_buf_trans : adlp_dkl_get_buf_trans;
    } else if (IS_PLATFORM(dev, INTEL_ALDERLAKE_S)) {
        hook = adls_get_buf_trans;
    } else if (IS_PLATFORM(dev, INTEL_ROCKETLAKE)) {
        hook = rkl_get_buf_trans;
    } else if (IS_PLATFORM(dev, INTEL_DG1)) {
        hook = dg1_get_buf_trans;
    } else if (DISPLAY_VER(dev) >= 12) {
        hook = combo ? tgl_combo_get_buf_trans : tgl_dkl_get_buf_trans;
    } else if (DISPLAY_VER(dev) == 11) {
        if (IS_PLATFORM(dev, INTEL_JASPERLAKE))
            hook = jsl_get_buf_trans;
        else if (IS_PLATFORM(dev, INTEL_ELKHARTLAKE))
            hook = ehl_get_buf_trans;
        else
            hook = combo ? icl_combo_get_buf_trans : icl_mg_get_buf_trans;
    } else if (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE)) {
        hook = bxt_get_buf_trans;
    } else if (IS_PLATFORM(dev, INTEL_COFFEELAKE) || IS_PLATFORM(dev, INTEL_COMETLAKE) ||
               IS_PLATFORM(dev, INTEL_KABYLAKE)) {
        // The subplatform test needs the exact platform, so the one that matched is worked out
        // first. All three then share the KABYLAKE hooks: subplatform 1 selects the Y tables, 0
        // the U tables, and anything else the plain ones.
        intel_platform p = IS_PLATFORM(dev, INTEL_KABYLAKE)    ? INTEL_KABYLAKE
                           : IS_PLATFORM(dev, INTEL_COFFEELAKE) ? INTEL_COFFEELAKE
                                                                : INTEL_COMETLAKE;
        if (IS_SUBPLATFORM(dev, p, 1))
            hook = kbl_y_get_buf_trans;
        else if (IS_SUBPLATFORM(dev, p, 0))
            hook = kbl_u_get_buf_trans;
        else
            hook = kbl_get_buf_trans;
    } else if (IS_PLATFORM(dev, INTEL_SKYLAKE)) {
        if (IS_SUBPLATFORM(dev, INTEL_SKYLAKE, 1))
            hook = skl_y_get_buf_trans;
        else if (IS_SUBPLATFORM(dev, INTEL_SKYLAKE, 0))
            hook = skl_u_get_buf_trans;
        else
            hook = skl_get_buf_trans;
    } else if (IS_PLATFORM(dev, INTEL_BROADWELL)) {
        hook = bdw_get_buf_trans;
    } else {
        hook = hsw_get_buf_trans;
    }
}

// Returns how many levels the state has and stores the default one: a SKYLAKE HDMI state gives 11
// and 8, a BROADWELL one 10 and 7. The output type is not checked here, so a DP state would yield
// the size of its DP table and default 0.
int intel_ddi_hdmi_level_count(intel_encoder* encoder, const crtc_state* cstate, int* default_row)
{
    vyra_device* dev = buf_trans_device(encoder);
    int count = 0;
    const intel_ddi_buf_trans* table = encoder->buf_trans_table ? encoder->buf_trans_table(encoder, cstate, &count)
                                                                : nullptr;
    // Covers both an encoder with no hook and a hook that returned null. A result of 0 means there
    // are no rows at all, so the default of 0 stored with it must not be used as an index.
    if (vyra_warn_on(dev, !table, "drm_WARN_ON(!ddi_translations)")) {
        *default_row = 0;
        return 0;
    }
    *default_row = table->hdmi_default_row;
    return count;
}

// Compares identity, not content, and is false for null.
bool intel_buf_trans_is_hobl_table(const intel_ddi_buf_trans* table) { return table == &tgl_combo_trans_edp_hobl; }

}  // namespace vmod
