// Drive levels of the DDI ports: a DP drive setting turned into a row of the
// port's buffer translation table, and each PHY family's programming of a
// row; the source limits link training asks for.
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_combo_phy_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_buf_trans.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dkl_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_snps_phy.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <runtime/printk_file.h>
#include <vantu/device.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

// Turns the drive setting that link training requests into a row number and programs that row into
// the port's PHY. Training calls the signal_levels_set hook chosen in intel_ddi_set_dp_link_hooks;
// the hook gets the row number from intel_ddi_dp_level and passes it to the routine of its PHY
// family. Most of these look the row up through ddi_level_row, which asks the encoder's
// buf_trans_table hook for the table matching the state. HASWELL-style ports differ:
// hsw_ddi_load_buf_trans_table has to put the whole table into registers beforehand, and a level
// change then only selects a row.
constexpr u8 dp_train_level_mask = 0x1b;  // voltage swing bits 1..0, pre-emphasis bits 4..3
constexpr u8 dp_train_swing_mask = 0x03;
// Level 3 in bits 4..3, that is 3 << 3, already in the position used by a drive setting byte.
constexpr u8 dp_train_preemph_level_3 = 0x18;

// These two flags are shared by all encoders and are not reset, so each warning appears once for
// the driver and not once per port. The null table flag also serves hsw_ddi_load_buf_trans_table.
bool levels_null_table_warned;
bool levels_row_warned;

// The encoder's table for the state and the row of `level`: null (with a
// warning, once) when there is no table; a level past the table takes its
// last row (with a warning, once).
const intel_ddi_buf_trans_entry* ddi_level_row(intel_encoder* encoder, const crtc_state* cstate, int level,
                                               const intel_ddi_buf_trans** table_out = nullptr)
{
    vyra_device* dev = encoder_device(encoder);
    int n_entries = 0;
    const intel_ddi_buf_trans* table =
        encoder->buf_trans_table ? encoder->buf_trans_table(encoder, cstate, &n_entries) : nullptr;
    // An empty table is treated like a missing one; otherwise the clamp below would produce row
    // -1.
    if (!table || n_entries < 1) {
        if (!levels_null_table_warned) {
            levels_null_table_warned = true;
            vyra_warn_on(dev, true, "drm_WARN_ON_ONCE(!ddi_translations)");
        }
        return nullptr;
    }
    // With 10 rows, levels 0 to 9 pass unchanged, while 12 and -1 both become 9. Callers therefore
    // get a valid row whenever the result is not null.
    if (level < 0 || level >= n_entries) {
        if (!levels_row_warned) {
            levels_row_warned = true;
            vyra_warn_on(dev, true, "drm_WARN_ON_ONCE(level >= n_entries)");
        }
        level = n_entries - 1;
    }
    // Written only on success, so a caller must check the returned row before it uses the table.
    if (table_out)
        *table_out = table;
    return &table->entries[level];
}

bool ddi_phy_is_combo(vyra_device* dev, port port) { return intel_phy_uses_combo(dev, intel_phy_of_port(dev, port)); }

// BROXTON is excluded although it is display version 9, because its levels go through
// bxt_phy_set_signal_levels and not through the balance leg register.
bool ddi_is_skl_family_iboost(vyra_device* dev) { return DISPLAY_VER(dev) == 9 && !IS_PLATFORM(dev, INTEL_BROXTON); }

}  // namespace

// ---------------------------------------------------------------------------
// DP drive settings.

int intel_ddi_dp_level(intel_dp* dp)
{
    // Only lane 0 is read, and its level is applied to the whole port. The mask drops the "maximum
    // reached" flags in bits 2 and 5: 0x2e becomes 0x0a, which is swing 2 with pre-emphasis 1.
    u8 setting = dp->drive_settings[0] & dp_train_level_mask;
    if (!setting)
        return 0;
    // The index of the matching entry is the row number, so index_to_dp_signal_levels and the DP
    // translation tables must keep the same order. Entry 0 is skipped because a zero setting has
    // already returned. Using sizeof as the count holds only while the entries are single bytes.
    for (int i = 1; i < static_cast<int>(sizeof(index_to_dp_signal_levels)); i++)
        if (index_to_dp_signal_levels[i] == setting)
            return i;
    vyra_device* dev = dp_to_device(dp);
    // An unsupported combination is logged and falls back to row 0, so training goes on with a
    // valid level.
    vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Unsupported voltage swing/pre-emphasis level: 0x%x\n", setting);
    return 0;
}

// The same limit for every port and state; the result is in the bit position of the drive setting
// byte, not a plain 3.
u8 intel_ddi_preemph_max_level(intel_dp*) { return dp_train_preemph_level_3; }

u8 intel_ddi_voltage_max_level(intel_dp* dp, const crtc_state* cstate)
{
    intel_encoder* encoder = &dp_to_dig_port(dp)->encoder;
    vyra_device* dev = encoder_device(encoder);
    int n_entries = 0;
    // Only the row count is wanted here, so the returned table is ignored. Without a hook the
    // count stays 0 and is caught by the next check.
    if (encoder->buf_trans_table)
        encoder->buf_trans_table(encoder, cstate, &n_entries);
    if (vyra_warn_on(dev, n_entries < 1, "drm_WARN_ON(n_entries < 1)"))
        return 0;
    // A table longer than the level list would index past its end below. The fallback of 3 is the
    // highest swing that the two-bit field can express.
    if (vyra_warn_on(dev, n_entries > static_cast<int>(sizeof(index_to_dp_signal_levels)),
                     "drm_WARN_ON(n_entries > ARRAY_SIZE(index_to_dp_signal_levels))"))
        return 3;
    // The last usable row decides the limit: its entry in the level list is reduced to the swing
    // bits. A table with fewer rows can thus lower the swing that training may ask for.
    return index_to_dp_signal_levels[n_entries - 1] & dp_train_swing_mask;
}

// ---------------------------------------------------------------------------
// HASWELL to COFFEELAKE.

void skl_ddi_iboost_write(vyra_device* dev, port port, u8 iboost)
{
    u32 p = static_cast<u32>(port);
    // One register holds the balance leg fields of several ports, so only this port's field and
    // disable bit are changed. Both are cleared first, so a disable bit left from an earlier call
    // cannot survive beside a new boost value.
    u32 value = intel_de_read(dev, DISPIO_CR_TX_BMU_CR0);
    value &= ~(BALANCE_LEG_FIELD(p).mask | BALANCE_LEG_DISABLE(p));
    if (iboost)
        value |= field_prep(BALANCE_LEG_FIELD(p), iboost);
    else
        value |= BALANCE_LEG_DISABLE(p);
    intel_de_write(dev, DISPIO_CR_TX_BMU_CR0, value);
}

void skl_ddi_iboost_set(intel_encoder* encoder, const crtc_state* cstate, int level)
{
    vyra_device* dev = encoder_device(encoder);
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    const vbt_port_child* child = intel_bios_port_child_data(dev, encoder->port);
    // The VBT value for the output kind takes precedence, and HDMI and DP have separate ones. Zero
    // means that the VBT gives none, and the row of the translation table decides instead.
    int iboost = intel_crtc_has_type(cstate, INTEL_OUTPUT_HDMI) ? intel_bios_hdmi_iboost_level(child)
                                                                : intel_bios_dp_iboost_level(child);
    if (!iboost) {
        const intel_ddi_buf_trans_entry* row = ddi_level_row(encoder, cstate, level);
        if (!row)
            return;
        iboost = row->hsw.i_boost;
    }
    // Only 0, 1, 3 and 7 are accepted; anything else is logged and the register keeps its old
    // value. Zero is valid and makes skl_ddi_iboost_write set the disable bit.
    if (iboost != 0 && iboost != 1 && iboost != 3 && iboost != 7) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Invalid I_boost value %u\n", static_cast<u32>(iboost));
        return;
    }
    skl_ddi_iboost_write(dev, encoder->port, static_cast<u8>(iboost));
    // A four-lane port A also uses the lanes that otherwise belong to port E, so the balance leg
    // of port E needs the same boost.
    if (encoder->port == PORT_A && dig_port && dig_port->max_lane_count == 4)
        skl_ddi_iboost_write(dev, PORT_E, static_cast<u8>(iboost));
}

void hsw_ddi_load_buf_trans_table(intel_encoder* encoder, const crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    int n_entries = 0;
    const intel_ddi_buf_trans* table =
        encoder->buf_trans_table ? encoder->buf_trans_table(encoder, cstate, &n_entries) : nullptr;
    // Shares its warn-once flag with ddi_level_row, so whichever of the two meets a missing table
    // first gives the only warning.
    if (!table) {
        if (!levels_null_table_warned) {
            levels_null_table_warned = true;
            vyra_warn_on(dev, true, "drm_WARN_ON_ONCE(!ddi_translations)");
        }
        return;
    }
    u32 balance_leg = 0;
    // The enable bit depends on the VBT's DP boost level alone and is then or-ed into the first
    // word of every row written below. A boost that comes only from a table row does not set it
    // here.
    if (ddi_is_skl_family_iboost(dev) &&
        intel_bios_dp_iboost_level(intel_bios_port_child_data(dev, encoder->port)))
        balance_leg = DDI_BUF_BALANCE_LEG_ENABLE;
    u32 port = static_cast<u32>(encoder->port);
    // Bounded by both the count reported by the hook and the table's own row count, so the smaller
    // one wins and entries are not read past their end.
    for (int i = 0; i < n_entries && i < table->row_count; i++) {
        intel_de_write(dev, DDI_BUF_TRANS_LO(port, static_cast<u32>(i)), table->entries[i].hsw.trans1 | balance_leg);
        intel_de_write(dev, DDI_BUF_TRANS_HI(port, static_cast<u32>(i)), table->entries[i].hsw.trans2);
    }
}

void hsw_ddi_signal_levels_apply(intel_dp* dp, const crtc_state* cstate)
{
    digital_port* dig_port = dp_to_dig_port(dp);
    intel_encoder* encoder = &dig_port->encoder;
    vyra_device* dev = encoder_device(encoder);
    int level = intel_ddi_dp_level(dp);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Using signal levels %08x\n", static_cast<u32>(level) << 24);
    // The level is a row number into the table already loaded in the port's registers. It replaces
    // only the select field of the cached port_reg_value, so the other buffer control bits are
    // written back as they were.
    dp->port_reg_value = field_replace(DDI_BUF_EMP_SEL, dp->port_reg_value, static_cast<u32>(level));
    // The boost is set before the buffer control write below, so it is in place when the new row
    // is selected.
    if (ddi_is_skl_family_iboost(dev))
        skl_ddi_iboost_set(encoder, cstate, level);
    intel_de_write(dev, DDI_BUF_CTL(encoder->port), dp->port_reg_value);
    // Reading the register back flushes the write, so the new level has reached the hardware
    // before training continues.
    intel_de_posting_read(dev, DDI_BUF_CTL(encoder->port));
}

// ---------------------------------------------------------------------------
// BROXTON/GEMINILAKE.

void bxt_ddi_signal_levels_apply(intel_encoder* encoder, const crtc_state* cstate, int level)
{
    // All four PHY values come from the one row. Without a table the PHY keeps its previous
    // levels.
    const intel_ddi_buf_trans_entry* row = ddi_level_row(encoder, cstate, level);
    if (!row)
        return;
    bxt_phy_set_signal_levels(encoder_device(encoder), encoder->port, row->bxt.margin, row->bxt.scale,
                              row->bxt.enable, row->bxt.deemphasis);
}

void bxt_ddi_signal_levels_set(intel_dp* dp, const crtc_state* cstate)
{
    bxt_ddi_signal_levels_apply(&dp_to_dig_port(dp)->encoder, cstate, intel_ddi_dp_level(dp));
}

// ---------------------------------------------------------------------------
// Combo PHYs.

namespace {

// Whether lane `lane` takes the load generator.
bool combo_lane_loadgen(int port_clock, int lane_count, u32 lane)
{
    // In kHz and inclusive: a port clock of exactly 600000 still uses the load generator. Below
    // the limit, four lanes give lanes 1, 2 and 3, while one or two lanes give lanes 1 and 2, so
    // the answer is not limited to lanes in use.
    constexpr int loadgen_max_clock = 600000;
    if (port_clock > loadgen_max_clock)
        return false;
    if (lane_count == 4)
        return lane > 0;
    return lane == 1 || lane == 2;
}

}  // namespace

// The steps must stay in this order, since the coefficients may change only between step 4, which
// turns training off, and step 10, which turns it on again. Registers common to all lanes are read
// from lane 0 and written through the group address, which gives every lane lane 0's value; the
// DW4 registers differ between lanes and are handled one by one.
void icl_ddi_combo_signal_levels_apply(intel_encoder* encoder, const crtc_state* cstate, int level)
{
    vyra_device* dev = encoder_device(encoder);
    u32 phy = static_cast<u32>(intel_phy_of_port(dev, encoder->port));
    const intel_ddi_buf_trans* table = nullptr;
    const intel_ddi_buf_trans_entry* row = ddi_level_row(encoder, cstate, level, &table);
    if (!row)
        return;

    // 1. Common keeper: off for HDMI.
    u32 value = intel_de_read(dev, ICL_PORT_PCS_DW1_LN0(phy));
    if (intel_crtc_has_type(cstate, INTEL_OUTPUT_HDMI))
        value &= ~COMMON_KEEPER_EN;
    else
        value |= COMMON_KEEPER_EN;
    intel_de_write(dev, ICL_PORT_PCS_DW1_GRP(phy), value);

    // 2. Load generator per lane.
    for (u32 lane = 0; lane < 4; lane++) {
        // The bit is cleared first and set again only for the chosen lanes, so a lane chosen for
        // an earlier lane count does not keep it.
        value = intel_de_read(dev, ICL_PORT_TX_DW4_LN(phy, lane)) & ~LOADGEN_SELECT;
        if (combo_lane_loadgen(cstate->port_clock, cstate->lane_count, lane))
            value |= LOADGEN_SELECT;
        intel_de_write(dev, ICL_PORT_TX_DW4_LN(phy, lane), value);
    }

    // 3. Suspend clock.
    intel_de_rmw(dev, ICL_PORT_CL_DW5(phy), 0, SUS_CLOCK_CONFIG);

    // 4. Training off while the coefficients change.
    value = intel_de_read(dev, ICL_PORT_TX_DW5_LN0(phy)) & ~TX_TRAINING_EN;
    intel_de_write(dev, ICL_PORT_TX_DW5_GRP(phy), value);

    // 5. HOBL on eDP.
    if (intel_crtc_has_type(cstate, INTEL_OUTPUT_EDP)) {
        digital_port* dig_port = intel_encoder_to_dig_port(encoder);
        // The table itself tells whether HOBL applies. The result is also kept in the DP state,
        // and the power-down bit is written only if it changes. Outputs other than eDP leave both
        // untouched.
        dig_port->dp.hobl_active = intel_buf_trans_is_hobl_table(table);
        u32 old = intel_de_read(dev, ICL_PORT_CL_DW10(phy));
        u32 updated = dig_port->dp.hobl_active ? old | PWR_DOWN_LN_HOBL : old & ~PWR_DOWN_LN_HOBL;
        if (updated != old)
            intel_de_write(dev, ICL_PORT_CL_DW10(phy), updated);
    }

    // 6. Scaling mode and termination.
    value = intel_de_read(dev, ICL_PORT_TX_DW5_LN0(phy));
    // TAP2_DISABLE is cleared and stays clear, while TAP3_DISABLE is set again in the next
    // statement. The register was read after step 4, so this write keeps training off.
    value &= ~(TAP2_DISABLE | TAP3_DISABLE | SCALING_MODE_SEL.mask | RTERM_SELECT.mask);
    value |= TAP3_DISABLE | field_prep(SCALING_MODE_SEL, SCALING_MODE_SEL_VALUE) |
             field_prep(RTERM_SELECT, RTERM_SELECT_VALUE);
    intel_de_write(dev, ICL_PORT_TX_DW5_GRP(phy), value);

    // 7. Swing select and the resistance compensation scalar.
    const icl_ddi_buf_trans& t = row->icl;
    value = intel_de_read(dev, ICL_PORT_TX_DW2_LN0(phy));
    value &= ~(SWING_SEL_UPPER_BIT | SWING_SEL_LOWER.mask | RCOMP_SCALAR.mask);
    // The four-bit swing value is split over two fields: bit 3 goes to the upper bit and bits 2..0
    // to the lower field. A value of 0xA sets the upper bit and writes 2 below it.
    if (t.swing_select & 0x8)
        value |= SWING_SEL_UPPER_BIT;
    value |= field_prep(SWING_SEL_LOWER, t.swing_select & 0x7u) | field_prep(RCOMP_SCALAR, RCOMP_SCALAR_VALUE);
    intel_de_write(dev, ICL_PORT_TX_DW2_GRP(phy), value);

    // 8. Cursor coefficients per lane.
    for (u32 lane = 0; lane < 4; lane++) {
        // Limited to the coefficient bits, because step 2 has put the load generator choice for
        // this lane into the same register.
        value = intel_de_read(dev, ICL_PORT_TX_DW4_LN(phy, lane)) & ~TX_DW4_COEFF_MASK;
        value |= field_prep(POST_CURSOR_1, t.post_cursor_1) | field_prep(POST_CURSOR_2, t.post_cursor_2) |
                 field_prep(CURSOR_COEFF, t.cursor_coeff);
        intel_de_write(dev, ICL_PORT_TX_DW4_LN(phy, lane), value);
    }

    // 9. N scalar.
    value = field_replace(N_SCALAR, intel_de_read(dev, ICL_PORT_TX_DW7_LN0(phy)), t.n_scalar);
    intel_de_write(dev, ICL_PORT_TX_DW7_GRP(phy), value);

    // 10. Training on.
    value = intel_de_read(dev, ICL_PORT_TX_DW5_LN0(phy)) | TX_TRAINING_EN;
    // Turning training on again is what makes the PHY take over the values written since step 4,
    // so it has to come last.
    intel_de_write(dev, ICL_PORT_TX_DW5_GRP(phy), value);
}

// ---------------------------------------------------------------------------
// ICELAKE MG PHYs.

void icl_ddi_mg_signal_levels_apply(intel_encoder* encoder, const crtc_state* cstate, int level)
{
    vyra_device* dev = encoder_device(encoder);
    // The version 11 hook is installed for every port of the platform, so ports on a combo PHY are
    // passed on here, before any Type-C number is worked out or the mg member of the row is read.
    if (ddi_phy_is_combo(dev, encoder->port)) {
        icl_ddi_combo_signal_levels_apply(encoder, cstate, level);
        return;
    }
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    // In Thunderbolt mode the display driver does not control the PHY's levels, so no PHY register
    // is touched.
    if (dig_port->tc_mode == TC_PORT_TBT_ALT)
        return;
    const intel_ddi_buf_trans_entry* row = ddi_level_row(encoder, cstate, level);
    if (!row)
        return;
    u32 tc = static_cast<u32>(intel_tc_port_of_port(dev, encoder->port));
    const icl_mg_phy_ddi_buf_trans& t = row->mg;
    // Applies one edit to TX1 and TX2 of both lanes, four registers in all. Each register is read
    // afresh and passed to the edit, so bits outside the edited fields keep their own value per
    // register.
    auto both = [&](u32 offset, auto&& edit) {
        for (u32 n = 0; n < 2; n++) {
            const hw_reg<mg_tx_block> regs[] = {MG_TX1(tc, n, offset), MG_TX2(tc, n, offset)};
            for (auto reg : regs)
                intel_de_write(dev, reg, edit(intel_de_read(dev, reg)));
        }
    };
    both(MG_TX_LINK_PARAMS, [](u32 v) { return v & ~CRI_USE_FS32; });
    both(MG_TX_SWINGCTRL, [&](u32 v) { return field_replace(CRI_TXDEEMPH_OVERRIDE_17_12, v, t.cri_txdeemph_override_17_12); });
    // The enable bit goes in with the last two override fields. The third field, bits 17..12, sits
    // in another register and has already been written by the call above.
    both(MG_TX_DRVCTRL, [&](u32 v) {
        v = field_replace(CRI_TXDEEMPH_OVERRIDE_11_6, v, t.cri_txdeemph_override_11_6);
        v = field_replace(CRI_TXDEEMPH_OVERRIDE_5_0, v, t.cri_txdeemph_override_5_0);
        return v | CRI_TXDEEMPH_OVERRIDE_EN;
    });
    // Both limits are in kHz and the comparisons are strict. A port clock of 270000 gets the low
    // rate bit and no divider override, 540000 gets the override and no low rate bit, and a clock
    // from 300000 to 500000 gets neither.
    constexpr int low_rate_max = 300000;
    constexpr int dcc_min_clock = 500000;
    for (u32 n = 0; n < 2; n++) {
        // Only the TX1 address is used, once per lane, which is why this does not go through the
        // helper above.
        auto hub = MG_TX1(tc, n, MG_CLKHUB);
        u32 v = intel_de_read(dev, hub);
        v = cstate->port_clock < low_rate_max ? v | CFG_LOW_RATE_LKREN_EN : v & ~CFG_LOW_RATE_LKREN_EN;
        intel_de_write(dev, hub, v);
    }
    both(MG_TX_DCC, [&](u32 v) {
        // The field is cleared at every rate, so an override from an earlier, faster link does not
        // remain after a drop to a lower clock.
        v &= ~CFG_AMI_CK_DIV_OVERRIDE.mask;
        if (cstate->port_clock > dcc_min_clock)
            v |= field_prep(CFG_AMI_CK_DIV_OVERRIDE, CFG_AMI_CK_DIV_OVERRIDE_EN);
        return v;
    });
    both(MG_TX_PISO_READLOAD, [](u32 v) { return v | CRI_CALCINIT; });
}

void icl_ddi_signal_levels_set(intel_dp* dp, const crtc_state* cstate)
{
    icl_ddi_mg_signal_levels_apply(&dp_to_dig_port(dp)->encoder, cstate, intel_ddi_dp_level(dp));
}

// ---------------------------------------------------------------------------
// Dekel PHYs.

void tgl_ddi_dkl_signal_levels_apply(intel_encoder* encoder, const crtc_state* cstate, int level)
{
    vyra_device* dev = encoder_device(encoder);
    // As on version 11, one hook serves both PHY kinds, and combo ports branch off before the row
    // is read as a Dekel one.
    if (ddi_phy_is_combo(dev, encoder->port)) {
        icl_ddi_combo_signal_levels_apply(encoder, cstate, level);
        return;
    }
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    if (dig_port->tc_mode == TC_PORT_TBT_ALT)
        return;
    const intel_ddi_buf_trans_entry* row = ddi_level_row(encoder, cstate, level);
    if (!row)
        return;
    u32 tc = static_cast<u32>(intel_tc_port_of_port(dev, encoder->port));
    const tgl_dkl_phy_ddi_buf_trans& t = row->dkl;
    // The three settings are packed into one word that goes unchanged into both DPCNTL0 and
    // DPCNTL1. Swing occupies the lowest bits and needs no shift.
    u32 value = t.vswing | t.de_emphasis << DKL_TX_DE_EMPHASIS_SHIFT | t.preshoot << DKL_TX_PRESHOOT_SHIFT;
    for (u32 n = 0; n < 2; n++) {
        // A new window object is made for each of the two lanes and ends with the loop body, so
        // the writes below must stay inside its scope.
        dkl_phy_window w(dev, tc, n);
        w.write(DKL_TX_PMD_LANE_SUS(tc), 0);
        w.rmw_keep(DKL_TX_DPCNTL0(tc), ~DKL_TX_DPCNTL_CLEAR, value);
        w.rmw_keep(DKL_TX_DPCNTL1(tc), ~DKL_TX_DPCNTL_CLEAR, value);
        w.rmw_keep(DKL_TX_DPCNTL2(tc), ~DKL_TX_DP20BITMODE, 0);
    }
}

void tgl_ddi_signal_levels_set(intel_dp* dp, const crtc_state* cstate)
{
    tgl_ddi_dkl_signal_levels_apply(&dp_to_dig_port(dp)->encoder, cstate, intel_ddi_dp_level(dp));
}

// ---------------------------------------------------------------------------
// Synopsys PHYs (DG2).

void snps_ddi_signal_levels_apply(intel_dp* dp, const crtc_state* cstate)
{
    // The row lookup is left to the Synopsys PHY code; only the level number is worked out here.
    intel_snps_phy_program_tx_eq(&dp_to_dig_port(dp)->encoder, cstate, intel_ddi_dp_level(dp));
}

void intel_ddi_set_dp_link_hooks(digital_port* dig_port)
{
    vyra_device* dev = encoder_device(&dig_port->encoder);
    intel_dp* dp = &dig_port->dp;
    dp->link_retrain_prepare = intel_ddi_link_retrain_prepare;
    dp->link_train_pattern_set = intel_ddi_link_train_pattern_set;
    dp->link_train_idle = intel_ddi_link_train_idle;
    dp->preemph_max_level = intel_ddi_preemph_max_level;
    dp->voltage_max_level = intel_ddi_voltage_max_level;
    // The order of the tests matters: DG2 has a display version above 12 and would otherwise get
    // the Dekel and combo routine. Whatever matches no test falls to the HASWELL-style hook, which
    // includes the SKYLAKE family.
    if (IS_PLATFORM(dev, INTEL_DG2))
        dp->signal_levels_set = snps_ddi_signal_levels_apply;
    else if (DISPLAY_VER(dev) >= 12)
        dp->signal_levels_set = tgl_ddi_signal_levels_set;
    else if (DISPLAY_VER(dev) == 11)
        dp->signal_levels_set = icl_ddi_signal_levels_set;
    else if (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE))
        dp->signal_levels_set = bxt_ddi_signal_levels_set;
    else
        dp->signal_levels_set = hsw_ddi_signal_levels_apply;
}

}  // namespace vmod
