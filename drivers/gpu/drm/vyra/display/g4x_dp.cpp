// DisplayPort ports before DDI: G4X, the CPU eDP port A of IRONLAKE to
// IVYBRIDGE, the PCH ports, VALLEYVIEW and CHERRYVIEW. The port register
// carries the link: its value, training patterns and signal levels, the
// enable and disable around training, the CPU eDP PLL, the readout, and
// the fixed PLL dividers of the two link rates.
#include "drivers/gpu/drm/vyra/display/g4x_dp.h"

#include "drivers/gpu/drm/vyra/display/intel_audio.h"
#include "drivers/gpu/drm/vyra/display/intel_backlight.h"
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_link_training.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_modes.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_sink_power.h"
#include "drivers/gpu/drm/vyra/display/intel_dpio_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll.h"
#include "drivers/gpu/drm/vyra/display/intel_fifo_underrun.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"
#include "drivers/gpu/drm/vyra/display/intel_hotplug.h"
#include "drivers/gpu/drm/vyra/display/intel_link_m_n.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_asserts.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_enable.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/display/intel_pps.h"
#include "drivers/gpu/drm/vyra/intel_sideband.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"

#include <drm/drm_dp_dpcd.h>
#include <drm/drm_encoder.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Runs DisplayPort outputs through one port register whose value is kept in port_reg_value.
// Prepare builds that value, the pattern, level and PLL steps change their fields in it and write
// it whole, and link down stores it back disabled. g4x_dp_output_init picks the hooks by platform
// and port: older ports go on in enable_output, VALLEYVIEW and CHERRYVIEW already in
// prepare_enable. Disable hooks end audio, backlight and panel power; finish hooks then drop the
// link and port A's PLL. CougarPoint's PCH ports have their pipe in the transcoder's DP control,
// the others in the port register.
struct g4x_dp_fixed_dpll {
    int clock;
    dpll_dividers dividers;  // n, m1, m2, p1, p2; dot = the clock
};

// Each of the four tables has the 162000 entry first and the 270000 entry second.
// g4x_dp_pick_fixed_dpll loops over exactly two entries and vlv_dp_fixed_dpll_dividers takes entry
// 0, so keep both the size and the order.
constexpr g4x_dp_fixed_dpll g4x_dp_fixed_g4x[] = {
    {162000, {2, 23, 8, 2, 10, 162000, 0, 0, 0}},
    {270000, {1, 14, 2, 1, 10, 270000, 0, 0, 0}},
};
constexpr g4x_dp_fixed_dpll g4x_dp_fixed_pch[] = {
    {162000, {1, 12, 9, 2, 10, 162000, 0, 0, 0}},
    {270000, {2, 14, 8, 1, 10, 270000, 0, 0, 0}},
};
constexpr g4x_dp_fixed_dpll g4x_dp_fixed_chv[] = {
    {162000, {1, 2, 0x819999a, 4, 2, 162000, 0, 0, 0}},
    {270000, {1, 2, 0x6c00000, 4, 1, 270000, 0, 0, 0}},
};
constexpr g4x_dp_fixed_dpll g4x_dp_fixed_vlv[] = {
    {162000, {5, 3, 81, 3, 2, 162000, 0, 0, 0}},
    {270000, {1, 2, 27, 2, 2, 270000, 0, 0, 0}},
};

// The platform's table (two entries), or none.
const g4x_dp_fixed_dpll* g4x_dp_fixed_table(const vyra_device* dev)
{
    if (IS_G4X(dev))
        return g4x_dp_fixed_g4x;
    if (dev->pch_type != PCH_NONE)
        return g4x_dp_fixed_pch;
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        return g4x_dp_fixed_chv;
    if (IS_PLATFORM(dev, INTEL_VALLEYVIEW))
        return g4x_dp_fixed_vlv;
    return nullptr;
}

// Wait after the PLL enable bit is switched on or off.
constexpr u32 g4x_edp_pll_settle_us = 200;
// Wait after the PLL frequency is written, before the PLL is enabled.
constexpr u32 g4x_edp_pll_freq_settle_us = 500;

bool dp_vlv_chv(const vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_VALLEYVIEW) || IS_PLATFORM(dev, INTEL_CHERRYVIEW);
}

// These ports leave pipe, sync and framing to TRANS_DP_CTL, so both prepare and readout have to
// treat them apart. Port A is on the CPU and is left out.
bool dp_cpt_pch_port(const vyra_device* dev, port port)
{
    return dev->pch_type == PCH_COUGARPOINT && port != PORT_A;
}

// Ports whose pattern field is in bits 10:8: IVYBRIDGE's CPU eDP and
// CougarPoint's PCH ports.
bool dp_cpt_style(const vyra_device* dev, port port)
{
    return (IS_PLATFORM(dev, INTEL_IVYBRIDGE) && port == PORT_A) || dp_cpt_pch_port(dev, port);
}

bool dp_ivb_port_a(const vyra_device* dev, port port) { return IS_PLATFORM(dev, INTEL_IVYBRIDGE) && port == PORT_A; }

intel_dp* enc_to_dp(intel_encoder* encoder) { return &intel_encoder_to_dig_port(encoder)->dp; }

// output_reg holds a bare offset; this turns it back into the typed register the access functions
// take.
output_port_reg dp_reg(const intel_dp* dp)
{
    const output_port_reg reg(dp->output_reg);
    return reg;
}

void dp_missing_case(const char* what, long value, int line)
{
    zuv_warn(VMOD_FILE_LABEL, line, taint_warn, "Missing case (%s == %ld)\n", what, value);
}

bool dp_enhanced_framing(const intel_dp* dp)
{
    // A sink of revision 0x10 is refused even if it sets the capability bit; from 0x11 on the bit
    // decides.
    return dp->dpcd[DP_DPCD_REV] > 0x10 && (dp->dpcd[DP_MAX_LANE_COUNT] & DP_ENHANCED_FRAME_CAP);
}

// A bit left clear stands for negative polarity, which is how g4x_dp_read_config reads it back.
u32 dp_sync_bits(const crtc_state* cs)
{
    u32 v = 0;
    if (cs->hw.adjusted_mode.flags & DRM_MODE_FLAG_PHSYNC)
        v |= DP_SYNC_HS_HIGH;
    if (cs->hw.adjusted_mode.flags & DRM_MODE_FLAG_PVSYNC)
        v |= DP_SYNC_VS_HIGH;
    return v;
}

// ---------------------------------------------------------------------------
// The port value.

void g4x_dp_prepare_port(intel_encoder* encoder, const crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dp* dp = enc_to_dp(encoder);
    const port port = encoder->port;
    const pipe p = crtc_of_state(cs)->pipe;
    const bool enh = dp_enhanced_framing(dp);

    // Kept in dp because training runs later from the link values rather than from this call.
    intel_dp_store_link_params(dp, cs->port_clock, cs->lane_count);
    // Bit 2 (the strap that says something is attached) is kept as read.
    u32 v = (intel_de_read(dev, dp_reg(dp)) & PORT_DETECTED) |
            field_prep(DP_PORT_WIDTH, static_cast<u32>(cs->lane_count - 1));

    if (dp_ivb_port_a(dev, port)) {
        // The value starts with training off; enabling the port puts pattern 1 in later.
        v |= dp_sync_bits(cs) | field_prep(DP_LINK_TRAIN_CPT, DP_LINK_TRAIN_OFF);
        if (enh)
            v |= DP_ENHANCED_FRAMING;
        // IVYBRIDGE's CPU port has its own pipe field, which g4x_dp_reg_port_enabled must read
        // with the same mask.
        v |= field_prep(DP_PIPE_SEL_IVB, static_cast<u32>(p));
    } else if (dp_cpt_pch_port(dev, port)) {
        // The transcoder's DP control routes the port and holds its sync
        // and framing.
        v |= field_prep(DP_LINK_TRAIN_CPT, DP_LINK_TRAIN_OFF);
        // Written at once, unlike the port value, which is only kept here. Passing 0 clears
        // framing left by an earlier sink.
        intel_de_rmw(dev, TRANS_DP_CTL(p), TRANS_DP_ENH_FRAMING, enh ? TRANS_DP_ENH_FRAMING : 0);
    } else {
        // Only G4X takes the limited range from the port register, and the readout checks the bit
        // only there.
        if (IS_G4X(dev) && cs->limited_color_range)
            v |= DP_COLOR_RANGE_16_235;
        v |= dp_sync_bits(cs) | field_prep(DP_LINK_TRAIN, DP_LINK_TRAIN_OFF);
        if (enh)
            v |= DP_ENHANCED_FRAMING;
        v |= IS_PLATFORM(dev, INTEL_CHERRYVIEW) ? field_prep(DP_PIPE_SEL_CHV, static_cast<u32>(p))
                                                : field_prep(DP_PIPE_SEL, static_cast<u32>(p));
    }
    // No write to the port yet. The value has neither the port enable nor the PLL bits, so
    // ilk_edp_pll_on and g4x_dp_enable_port must come after this call and add them.
    dp->port_reg_value = v;
}

// ---------------------------------------------------------------------------
// Training patterns and signal levels.

// The pattern field's value for a training pattern byte; false for one
// these ports cannot send.
bool dp_pattern_field(u8 pattern, u32* field)
{
    // The scrambling flag shares the byte with the pattern but has no part in the choice, so
    // pattern 1 with and without it gives the same field.
    switch (pattern & ~DP_LINK_SCRAMBLING_DISABLE) {
    case DP_TRAINING_PATTERN_DISABLE:
        *field = DP_LINK_TRAIN_OFF;
        return true;
    case DP_TRAINING_PATTERN_1:
        *field = DP_LINK_TRAIN_PAT_1;
        return true;
    case DP_TRAINING_PATTERN_2:
        *field = DP_LINK_TRAIN_PAT_2;
        return true;
    default:
        dp_missing_case("intel_dp_training_pattern_symbol(dp_train_pat)",
                        static_cast<long>(pattern & ~DP_LINK_SCRAMBLING_DISABLE), __LINE__);
        return false;
    }
}

void dp_write_kept_value(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    // The whole kept value goes out, so a change made to the register behind it would be lost. The
    // posting read pushes the write to the hardware before the caller starts a delay or the next
    // step.
    intel_de_write(dev, dp_reg(dp), dp->port_reg_value);
    intel_de_posting_read(dev, dp_reg(dp));
}

void g4x_dp_set_train_pattern(intel_dp* dp, const crtc_state*, u8 pattern)
{
    // Cleared before the pattern is checked: for a pattern these ports cannot send, the kept value
    // stays with field 0 while the register is not written.
    dp->port_reg_value = field_replace(DP_LINK_TRAIN, dp->port_reg_value, 0);
    u32 field;
    if (!dp_pattern_field(pattern, &field))
        return;
    dp->port_reg_value = field_replace(DP_LINK_TRAIN, dp->port_reg_value, field);
    dp_write_kept_value(dp);
}

void cpt_dp_set_train_pattern(intel_dp* dp, const crtc_state*, u8 pattern)
{
    // Same steps as g4x_dp_set_train_pattern, on the field in bits 10:8. Using the wrong one of
    // the two would change unrelated bits, so dp_cpt_style makes the choice.
    dp->port_reg_value = field_replace(DP_LINK_TRAIN_CPT, dp->port_reg_value, 0);
    u32 field;
    if (!dp_pattern_field(pattern, &field))
        return;
    dp->port_reg_value = field_replace(DP_LINK_TRAIN_CPT, dp->port_reg_value, field);
    dp_write_kept_value(dp);
}

// Lane 0's drive as an index: pre-emphasis << 3 | swing.
u32 dp_level_index(const intel_dp* dp)
{
    // Only lane 0 is read, because the port has one level setting for all lanes. The masks drop
    // the "maximum reached" flags: swing 1 with pre-emphasis 1 gives 1 << 3 | 1 = 9.
    const u8 ts = dp->drive_settings[0];
    return (ts & DP_TRAIN_PRE_EMPHASIS_MASK) | (ts & DP_TRAIN_VOLTAGE_SWING_MASK);
}

void dp_write_signal_levels(intel_dp* dp, u32 levels)
{
    vyra_device* dev = dp_to_device(dp);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Using signal levels %08x\n", levels);
    // Only the level bits change; pattern, enable and pipe stay as they are, so levels can be
    // changed during training.
    dp->port_reg_value = (dp->port_reg_value & ~DP_SIGNAL_LEVELS.mask) | levels;
    dp_write_kept_value(dp);
}

void g4x_dp_set_signal_levels(intel_dp* dp, const crtc_state*)
{
    const u8 ts = dp->drive_settings[0];
    // Swing is already in the low bits; pre-emphasis has to be shifted down before it goes into
    // its own field.
    u32 swing = ts & DP_TRAIN_VOLTAGE_SWING_MASK;
    u32 pre = (ts & DP_TRAIN_PRE_EMPHASIS_MASK) >> DP_TRAIN_PRE_EMPHASIS_SHIFT;
    dp_write_signal_levels(dp, field_prep(DP_VOLTAGE, swing) | field_prep(DP_PRE_EMPHASIS, pre));
}

struct dp_level_entry {
    u8 index;
    u32 levels;
};

// SANDYBRIDGE's and IVYBRIDGE's CPU eDP: the levels of each drive index
// they support.
constexpr dp_level_entry snb_edp_levels[] = {
    {0, 0},          {1, 0},          {2, 0x0e000000}, {3, 0x0e000000}, {8, 0x00400000},
    {9, 0x0e400000}, {10, 0x0e400000}, {16, 0x0e800000}, {17, 0x0e800000},
};
// Swing 3 has no entry here, unlike in the table above. ivb_edp_set_signal_levels goes with
// g4x_dp_voltage_max_2, so training is told to stay below it.
constexpr dp_level_entry ivb_edp_levels[] = {
    {0, 0x09000000}, {1, 0x0c000000}, {2, 0x0e000000},  {8, 0x0a800000},
    {9, 0x0d800000}, {10, 0x0f800000}, {16, 0x0bc00000}, {17, 0x0bc00000},
};

// The array size is deduced, so both tables can gain or lose entries without a change here. Index
// 9 finds 0x0e400000 for SANDYBRIDGE and 0x0d800000 for IVYBRIDGE.
template <usize N>
void dp_set_levels_from(intel_dp* dp, const dp_level_entry (&table)[N])
{
    const u32 index = dp_level_index(dp);
    for (const dp_level_entry& e : table) {
        if (e.index == index) {
            dp_write_signal_levels(dp, e.levels);
            return;
        }
    }
    // An index without an entry is reported and then still written as level 0, so the port does
    // not keep the levels of an earlier step.
    dp_missing_case("signal_levels", static_cast<long>(index), __LINE__);
    dp_write_signal_levels(dp, 0);
}

void snb_edp_set_signal_levels(intel_dp* dp, const crtc_state*) { dp_set_levels_from(dp, snb_edp_levels); }
void ivb_edp_set_signal_levels(intel_dp* dp, const crtc_state*) { dp_set_levels_from(dp, ivb_edp_levels); }

// VALLEYVIEW's PHY words per drive (pre-emphasis, swing); the
// pre-emphasis word's levels.
constexpr u32 vlv_preemph_0db = 1u << 14, vlv_preemph_3_5db = 1u << 13, vlv_preemph_6db = 0,
              vlv_preemph_9_5db = 3u << 13;
// The PHY words for one pair of pre-emphasis and swing. Only pairs whose sum is at most 3 are
// listed.
struct vlv_dp_level {
    u8 pre, swing;
    u32 demph, preemph, uniqtranscale;
};
constexpr vlv_dp_level vlv_dp_levels[] = {
    {0, 0, 0x2b405555, vlv_preemph_0db, 0x552ab83a},   {0, 1, 0x2b404040, vlv_preemph_0db, 0x5548b83a},
    {0, 2, 0x2b245555, vlv_preemph_0db, 0x5560b83a},   {0, 3, 0x2b405555, vlv_preemph_0db, 0x5598da3a},
    {1, 0, 0x2b404040, vlv_preemph_3_5db, 0x5552b83a}, {1, 1, 0x2b404848, vlv_preemph_3_5db, 0x5580b83a},
    {1, 2, 0x2b404040, vlv_preemph_3_5db, 0x55adda3a}, {2, 0, 0x2b305555, vlv_preemph_6db, 0x5570b83a},
    {2, 1, 0x2b2b4040, vlv_preemph_6db, 0x55adda3a},   {3, 0, 0x1b405555, vlv_preemph_9_5db, 0x55adda3a},
};

void vlv_dp_set_signal_levels(intel_dp* dp, const crtc_state* cs)
{
    const u8 ts = dp->drive_settings[0];
    const u32 swing = ts & DP_TRAIN_VOLTAGE_SWING_MASK;
    const u32 pre = (ts & DP_TRAIN_PRE_EMPHASIS_MASK) >> DP_TRAIN_PRE_EMPHASIS_SHIFT;
    // A pair that is not listed leaves the PHY as it was, without a message.
    for (const vlv_dp_level& l : vlv_dp_levels)
        if (l.pre == pre && l.swing == swing) {
            vlv_phy_set_signal_levels(&dp_to_dig_port(dp)->encoder, cs, l.demph, l.preemph, l.uniqtranscale, 0);
            return;
        }
}

// CHERRYVIEW's de-emphasis per pre-emphasis and margin per swing (0: not
// supported); swing 3 without pre-emphasis uses the unique transition
// scale.
constexpr u32 chv_dp_demph[4] = {128, 85, 64, 43};
// First index pre-emphasis, second swing. Pre-emphasis 1 with swing 2 gives margin 154 and
// de-emphasis 85; pre-emphasis 1 with swing 3 gives 0.
constexpr u32 chv_dp_margin[4][4] = {{52, 77, 102, 154}, {78, 116, 154, 0}, {104, 154, 0, 0}, {154, 0, 0, 0}};

void chv_dp_set_signal_levels(intel_dp* dp, const crtc_state* cs)
{
    const u8 ts = dp->drive_settings[0];
    const u32 swing = ts & DP_TRAIN_VOLTAGE_SWING_MASK;
    const u32 pre = (ts & DP_TRAIN_PRE_EMPHASIS_MASK) >> DP_TRAIN_PRE_EMPHASIS_SHIFT;
    // Both indexes come from two-bit fields, so they stay within the 4x4 table.
    const u32 margin = chv_dp_margin[pre][swing];
    // For an unsupported pair the PHY keeps its present levels.
    if (!margin)
        return;
    chv_phy_set_signal_levels(&dp_to_dig_port(dp)->encoder, cs, chv_dp_demph[pre], margin, pre == 0 && swing == 3);
}

// The limits training may ask for. They must fit the level setter chosen with them in
// g4x_dp_pick_link_hooks.
u8 g4x_dp_voltage_max_2(intel_dp*, const crtc_state*) { return 2; }
u8 g4x_dp_voltage_max_3(intel_dp*, const crtc_state*) { return 3; }
// Pre-emphasis limits are returned in their place in the DPCD lane byte, not as plain numbers like
// the swing limits above.
u8 g4x_dp_preemph_max_2(intel_dp*) { return DP_TRAIN_PRE_EMPH_LEVEL_2; }
u8 g4x_dp_preemph_max_3(intel_dp*) { return DP_TRAIN_PRE_EMPH_LEVEL_3; }

// ---------------------------------------------------------------------------
// State checks.

void g4x_dp_assert_port_off(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    intel_encoder* encoder = &dp_to_dig_port(dp)->encoder;
    // Reads the register and not the kept value, so it sees what the hardware has.
    bool cur = intel_de_read(dev, dp_reg(dp)) & PORT_ENABLE;
    INTEL_STATE_WARN(dev, cur, "[ENCODER:%d:%s] state assertion failure (expected %s, current %s)\n",
                     encoder->base.base.id, encoder->base.name, str_on_off(false), str_on_off(cur));
}

void ilk_edp_pll_assert(vyra_device* dev, bool state)
{
    // Reads CPU_EDP_PORT directly, as the PLL enable bit exists on port A only.
    bool cur = intel_de_read(dev, CPU_EDP_PORT) & EDP_PLL_ENABLE;
    INTEL_STATE_WARN(dev, cur != state, "eDP PLL state assertion failure (expected %s, current %s)\n",
                     str_on_off(state), str_on_off(cur));
}

// ---------------------------------------------------------------------------
// The CPU eDP PLL of port A.

void ilk_edp_pll_on(intel_dp* dp, const crtc_state* cs)
{
    vyra_device* dev = dp_to_device(dp);
    const pipe p = crtc_of_state(cs)->pipe;
    // The PLL may change only while transcoder and port are off, and it must not be running yet.
    // The checks warn but do not stop the sequence.
    intel_assert_transcoder_state(dev, cs->cpu_transcoder, false);
    g4x_dp_assert_port_off(dp);
    ilk_edp_pll_assert(dev, false);

    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "enabling eDP PLL for clock %d\n", cs->port_clock);
    // Any clock other than 162000 gets the 270 MHz setting.
    u32 freq = cs->port_clock == 162000 ? EDP_PLL_FREQ_162MHZ : EDP_PLL_FREQ_270MHZ;
    dp->port_reg_value = field_replace(EDP_PLL_FREQ, dp->port_reg_value, freq);
    // The frequency goes out on its own and settles before the enable bit follows in a second
    // write.
    dp_write_kept_value(dp);
    udelay_us(g4x_edp_pll_freq_settle_us);

    // IRONLAKE: the PLL starts only after a vblank of the other pipe.
    if (IS_PLATFORM(dev, INTEL_IRONLAKE))
        g4x_port_wait_vblank_if_active(dev, p == PIPE_A ? PIPE_B : PIPE_A);

    // The bit stays in the kept value, so later pattern, level and enable writes leave the PLL
    // running.
    dp->port_reg_value |= EDP_PLL_ENABLE;
    dp_write_kept_value(dp);
    udelay_us(g4x_edp_pll_settle_us);
}

void ilk_edp_pll_off(intel_dp* dp, const crtc_state* old_cs)
{
    vyra_device* dev = dp_to_device(dp);
    intel_assert_transcoder_state(dev, old_cs->cpu_transcoder, false);
    g4x_dp_assert_port_off(dp);
    // The PLL should still be on here: g4x_dp_link_down clears the port enable but keeps the PLL
    // bit. That is why the link has to go down first.
    ilk_edp_pll_assert(dev, true);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "disabling eDP PLL\n");
    // The frequency field is left alone; the next enable sets it anew.
    dp->port_reg_value &= ~EDP_PLL_ENABLE;
    dp_write_kept_value(dp);
    udelay_us(g4x_edp_pll_settle_us);
}

// ---------------------------------------------------------------------------
// Enable.

void g4x_dp_enable_port(intel_encoder* encoder, const crtc_state* cs, const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dp* dp = enc_to_dp(encoder);
    u32 cur = intel_de_read(dev, dp_reg(dp));
    // An enabled port means the sequence is out of step, so it warns and leaves before any power
    // step or training.
    if (vyra_warn_on(dev, cur & PORT_ENABLE, "drm_WARN_ON(dp_reg & (1 << 31))"))
        return;

    {
        // The panel power sequencer is held from the pipe binding to the VDD release, so no other
        // user gets between these steps.
        intel_wakeref_t wakeref = intel_pps_lock_acquire(dp);
        // On these platforms a power sequencer belongs to a pipe, so one has to be bound to this
        // port before the panel steps below use it. g4x_dp_link_down clears the binding again.
        if (dp_vlv_chv(dev))
            vlv_pps_bind_to_pipe(encoder, cs);
        // The pattern is put in place before the enable bit is added, so the port comes up sending
        // pattern 1 and not a normal stream.
        intel_dp_apply_train_pattern(dp, cs, DP_TRAINING_PATTERN_1);
        dp->port_reg_value |= PORT_ENABLE;
        if (cs->has_audio)
            dp->port_reg_value |= DP_AUDIO_OUTPUT_ENABLE;
        dp_write_kept_value(dp);
        (void)intel_pps_vdd_request_on(dp);
        // VDD is requested just before the panel is powered and let go right after, still under
        // the lock.
        intel_pps_panel_power_on(dp);
        intel_pps_vdd_release(dp, true);
        intel_pps_lock_release(dp, wakeref);
    }

    if (dp_vlv_chv(dev)) {
        // CHERRYVIEW: the lanes above the lane count stay down.
        u32 unused = IS_PLATFORM(dev, INTEL_CHERRYVIEW) ? (0xfu << cs->lane_count) & 0xf : 0;
        // For two lanes on CHERRYVIEW the mask is (0xf << 2) & 0xf = 0xc, so lanes 2 and 3 are not
        // waited for. With four lanes it is 0.
        vlv_port_ready_wait(dev, intel_encoder_to_dig_port(encoder), unused);
    }

    // The sink has to leave its low-power state before it can take part in training, and the
    // converter setup also comes before the link is trained.
    intel_dp_sink_power_state_write(dp, DP_SET_POWER_D0);
    intel_dp_pcon_mode_setup(dp, cs);
    intel_dp_pcon_frl_train(dp, cs);
    intel_dp_pcon_dsc_setup(dp, cs);
    intel_dp_train_link(dp, cs);
    intel_dp_end_link_training(dp, cs);

    // Audio needs a running stream, so it starts after training has ended.
    if (cs->has_audio) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Enabling DP audio on pipe %c\n",
                         pipe_name(crtc_of_state(cs)->pipe));
        intel_audio_output_enable(encoder, cs, conn_state);
    }
}

void ilk_dp_prepare_enable(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                           const drm_kms_connector_state*)
{
    // Prepare must come first: it builds the kept value afresh and would drop the PLL bits that
    // ilk_edp_pll_on adds.
    g4x_dp_prepare_port(encoder, cs);
    if (encoder->port == PORT_A)
        ilk_edp_pll_on(enc_to_dp(encoder), cs);
}

// The port value is only computed here; the port goes on in vlv_dp_prepare_enable, once the PHY
// and the PLL are ready.
void vlv_dp_prepare_pll(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                        const drm_kms_connector_state*)
{
    g4x_dp_prepare_port(encoder, cs);
    vlv_phy_before_pll_on(encoder, cs);
}

void chv_dp_prepare_pll(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                        const drm_kms_connector_state*)
{
    g4x_dp_prepare_port(encoder, cs);
    chv_phy_before_pll_on(encoder, cs);
}

void vlv_dp_prepare_enable(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                           const drm_kms_connector_state* conn_state)
{
    // The PHY lanes are set up first, because g4x_dp_enable_port waits for them to become ready.
    vlv_phy_before_port_on(encoder, cs);
    g4x_dp_enable_port(encoder, cs, conn_state);
}

void chv_dp_prepare_enable(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                           const drm_kms_connector_state* conn_state)
{
    chv_phy_before_port_on(encoder, cs);
    g4x_dp_enable_port(encoder, cs, conn_state);
    // The override is dropped only after the port is up and the link has been trained.
    chv_phy_drop_cl2_override(encoder);
}

void g4x_dp_enable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                          const drm_kms_connector_state* conn_state)
{
    g4x_dp_enable_port(encoder, cs, conn_state);
    intel_dp_edp_backlight_on(cs, conn_state);
}

// The port has been running since prepare_enable, so only the backlight is left.
void vlv_dp_enable_output(display_atomic_state*, intel_encoder*, const crtc_state* cs,
                          const drm_kms_connector_state* conn_state)
{
    intel_dp_edp_backlight_on(cs, conn_state);
}

// ---------------------------------------------------------------------------
// Disable.

void g4x_dp_disable_port(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                         const drm_kms_connector_state* old_conn_state)
{
    intel_dp* dp = enc_to_dp(encoder);
    // Cleared first, so the link no longer counts as trained while it is being taken down.
    dp->training_done = false;
    if (old_cs->has_audio)
        intel_audio_output_disable(encoder, old_cs, old_conn_state);
    // The order matters: VDD is held so the sink can still be reached, the backlight goes off
    // before the picture, and the D3 write has to arrive before the panel loses its power.
    intel_pps_edp_vdd_on(dp);
    intel_dp_edp_backlight_off(old_conn_state);
    intel_dp_sink_power_state_write(dp, DP_SET_POWER_D3);
    intel_pps_edp_panel_off(dp);
}

void g4x_dp_disable_output(display_atomic_state* state, intel_encoder* encoder, const crtc_state* old_cs,
                           const drm_kms_connector_state* old_conn_state)
{
    g4x_dp_disable_port(state, encoder, old_cs, old_conn_state);
}

void vlv_dp_disable_output(display_atomic_state* state, intel_encoder* encoder, const crtc_state* old_cs,
                           const drm_kms_connector_state* old_conn_state)
{
    g4x_dp_disable_port(state, encoder, old_cs, old_conn_state);
}

// IBX: a port left selecting transcoder B keeps transcoder A's port
// select from working, so the disabled port is moved to transcoder A.
void ibx_dp_move_to_transcoder_a(vyra_device* dev, intel_dp* dp, u32 v)
{
    // Enabling the port on transcoder A for a moment can raise false underruns there, so reports
    // are off until the vblank wait is over.
    g4x_port_pipe_a_underruns_report(dev, false);
    v &= ~(PORT_ENABLE | DP_PIPE_SEL.mask | DP_LINK_TRAIN.mask | DP_AUDIO_OUTPUT_ENABLE);
    // The pipe field was cleared to 0, which selects transcoder A. The select takes effect through
    // a short enable with pattern 1, followed by a disable.
    v |= PORT_ENABLE | field_prep(DP_LINK_TRAIN, DP_LINK_TRAIN_PAT_1);
    intel_de_write(dev, dp_reg(dp), v);
    intel_de_posting_read(dev, dp_reg(dp));
    v &= ~PORT_ENABLE;
    intel_de_write(dev, dp_reg(dp), v);
    intel_de_posting_read(dev, dp_reg(dp));
    // Waits only if pipe A is active; otherwise there is no vblank to wait for.
    g4x_port_wait_vblank_if_active(dev, PIPE_A);
    g4x_port_pipe_a_underruns_report(dev, true);
}

void g4x_dp_link_down(intel_encoder* encoder, const crtc_state* old_cs)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dp* dp = enc_to_dp(encoder);
    const port port = encoder->port;
    // Starts from the kept value, so the PLL bit and the pipe select survive the writes below.
    u32 v = dp->port_reg_value;
    if (vyra_warn_on(dev, !(intel_de_read(dev, dp_reg(dp)) & PORT_ENABLE),
                     "drm_WARN_ON((intel_de_read(dev_priv, intel_dp->output_reg) & (1 << 31)) == 0)"))
        return;

    // The idle pattern goes out while the port is still enabled, and only the next write turns the
    // port off. The field's place depends on the port, as for training.
    v = dp_cpt_style(dev, port) ? field_replace(DP_LINK_TRAIN_CPT, v, DP_LINK_TRAIN_PAT_IDLE)
                                : field_replace(DP_LINK_TRAIN, v, DP_LINK_TRAIN_PAT_IDLE);
    intel_de_write(dev, dp_reg(dp), v);
    intel_de_posting_read(dev, dp_reg(dp));
    v &= ~(PORT_ENABLE | DP_AUDIO_OUTPUT_ENABLE);
    intel_de_write(dev, dp_reg(dp), v);
    intel_de_posting_read(dev, dp_reg(dp));

    // Only a PCH port that was on pipe B needs this; port A hangs on the CPU and is not affected.
    if (dev->pch_type == PCH_IBEXPEAK && port != PORT_A && crtc_of_state(old_cs)->pipe == PIPE_B)
        ibx_dp_move_to_transcoder_a(dev, dp, v);

    // Gives the panel its power-down time before the finish hooks go on to the PLL or the lanes.
    msleep(static_cast<u32>(dp->pps.power_down_ms));
    dp->port_reg_value = v;

    if (dp_vlv_chv(dev)) {
        intel_wakeref_t wakeref = intel_pps_lock_acquire(dp);
        // The port no longer owns a power sequencer; the next enable binds one again.
        dp->pps.active_pipe = INVALID_PIPE;
        intel_pps_lock_release(dp, wakeref);
    }
}

void g4x_dp_finish_disable(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                           const drm_kms_connector_state*)
{
    // The port must be off before the PLL, which ilk_edp_pll_off checks.
    g4x_dp_link_down(encoder, old_cs);
    if (encoder->port == PORT_A)
        ilk_edp_pll_off(enc_to_dp(encoder), old_cs);
}

void vlv_dp_finish_disable(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                           const drm_kms_connector_state*)
{
    g4x_dp_link_down(encoder, old_cs);
}

void chv_dp_finish_disable(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                           const drm_kms_connector_state*)
{
    g4x_dp_link_down(encoder, old_cs);
    // The lanes are reset only after the port has stopped driving them.
    chv_port_lanes_soft_reset(encoder, old_cs);
}

void chv_dp_finish_pll_disable(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                               const drm_kms_connector_state*)
{
    // A hook of its own, because this PHY step has to wait until the PLL is off.
    chv_phy_after_pll_off(encoder, old_cs);
}

// ---------------------------------------------------------------------------
// Readout.

bool g4x_dp_read_hw_state(intel_encoder* encoder, pipe* pipe)
{
    vyra_device* dev = encoder_device(encoder);
    // The domain is taken only if it is already powered, so a state check does not switch hardware
    // on. An unpowered port counts as off and its register is not read.
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, encoder->power_domain);
    if (!wakeref)
        return false;
    bool on = g4x_dp_reg_port_enabled(dev, dp_reg(enc_to_dp(encoder)), encoder->port, pipe);
    intel_display_power_release(dev, encoder->power_domain, wakeref);
    return on;
}

void g4x_dp_read_config(intel_encoder* encoder, crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dp* dp = enc_to_dp(encoder);
    intel_crtc* crtc = crtc_of_state(cs);
    const port port = encoder->port;
    u32 v = intel_de_read(dev, dp_reg(dp));

    // An encoder of a type other than eDP is recorded as plain DP.
    cs->output_types |= 1u << (encoder->type == INTEL_OUTPUT_EDP ? INTEL_OUTPUT_EDP : INTEL_OUTPUT_DP);
    // Audio is never reported for port A, whatever the bit reads.
    cs->has_audio = (v & DP_AUDIO_OUTPUT_ENABLE) && port != PORT_A;

    u32 sync = v;
    // For these ports the polarity is in the transcoder's control. It is translated to the port
    // register's bits so that the code below serves both cases.
    if (dp_cpt_pch_port(dev, port)) {
        u32 t = intel_de_read(dev, TRANS_DP_CTL(crtc->pipe));
        sync = (t & TRANS_DP_HSYNC_ACTIVE_HIGH ? DP_SYNC_HS_HIGH : 0) |
               (t & TRANS_DP_VSYNC_ACTIVE_HIGH ? DP_SYNC_VS_HIGH : 0);
    }
    u32 flags = sync & DP_SYNC_HS_HIGH ? DRM_MODE_FLAG_PHSYNC : DRM_MODE_FLAG_NHSYNC;
    flags |= sync & DP_SYNC_VS_HIGH ? DRM_MODE_FLAG_PVSYNC : DRM_MODE_FLAG_NVSYNC;
    // Exactly one flag per sync direction is added, positive or negative; flags already set stay.
    cs->hw.adjusted_mode.flags |= flags;

    if (IS_G4X(dev) && (v & DP_COLOR_RANGE_16_235))
        cs->limited_color_range = true;
    // The field holds the lane count less one, so a value of 3 means four lanes.
    cs->lane_count = static_cast<u8>(field_get(DP_PORT_WIDTH, v) + 1);
    intel_dp_read_m_n(crtc, cs);

    // Port A's rate can be read from its PLL field. For other ports port_clock must already be
    // set, as the dot clock below is computed from it.
    if (port == PORT_A)
        cs->port_clock = field_get(EDP_PLL_FREQ, v) == EDP_PLL_FREQ_162MHZ ? 162000 : 270000;
    cs->hw.adjusted_mode.crtc_clock = intel_dotclock_from_m_n(cs->port_clock, &cs->dp_m_n);

    // If the VBT says 18 and the running pipe uses 24, the stored limit is raised to 24. A VBT
    // value of 0 means none was given and is left alone.
    if (intel_dp_is_edp(dp) && dev->vbt.edp.bpp && dev->vbt.edp.bpp < cs->pipe_bpp) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                         "pipe has %d bpp for eDP panel, overriding BIOS-provided max %d bpp\n", cs->pipe_bpp,
                         dev->vbt.edp.bpp);
        dev->vbt.edp.bpp = cs->pipe_bpp;
    }
}

// ---------------------------------------------------------------------------
// Live status.

bool dp_live_bit(vyra_device* dev, vyra_reg reg, const u32* table, int pin)
{
    // The table is indexed by pin, so the range is checked first. A missing table or an empty
    // entry counts as not connected, without a register read.
    if (!table || pin <= 0 || pin >= HPD_NUM_PINS || !table[pin])
        return false;
    return intel_de_read(dev, reg) & table[pin];
}

bool g4x_dp_port_connected(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    u32 bit;
    switch (static_cast<u32>(encoder->hpd_pin)) {
    // The bits run opposite to the port order here: B has 29 and D has 27.
    case HPD_PIN_PORT_A + PORT_B: bit = 1u << 29; break;
    case HPD_PIN_PORT_A + PORT_C: bit = 1u << 28; break;
    case HPD_PIN_PORT_A + PORT_D: bit = 1u << 27; break;
    default:
        dp_missing_case("encoder->hpd_pin", static_cast<long>(encoder->hpd_pin), __LINE__);
        return false;
    }
    return intel_de_read(dev, PORT_HOTPLUG_STAT(*INTEL_INFO(dev))) & bit;
}

bool gm45_dp_port_connected(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    u32 bit;
    switch (static_cast<u32>(encoder->hpd_pin)) {
    // Same register as above, with the bits of ports B and D swapped; port C has bit 28 in both.
    case HPD_PIN_PORT_A + PORT_B: bit = 1u << 27; break;
    case HPD_PIN_PORT_A + PORT_C: bit = 1u << 28; break;
    case HPD_PIN_PORT_A + PORT_D: bit = 1u << 29; break;
    default:
        dp_missing_case("encoder->hpd_pin", static_cast<long>(encoder->hpd_pin), __LINE__);
        return false;
    }
    return intel_de_read(dev, PORT_HOTPLUG_STAT(*INTEL_INFO(dev))) & bit;
}

bool ilk_dp_port_connected(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    // Port A is on the CPU, so its live bit is in the display engine's status register; the PCH
    // ports use SDEISR.
    return dp_live_bit(dev, DEISR, dev->hotplug.cpu_hpd_bits, encoder->hpd_pin);
}

bool ibx_dp_port_connected(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    return dp_live_bit(dev, SDEISR, dev->hotplug.pch_hpd_bits, encoder->hpd_pin);
}

// ---------------------------------------------------------------------------
// Hot-plug re-check, reset and teardown.

void dp_retrain_if_needed(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    drm_kms_acquire_ctx ctx;
    drm_modeset_acquire_ctx_init(&ctx, 0);
    int ret;
    // A lock deadlock is no failure: the backoff drops the held locks and waits for the contended
    // one, then the whole attempt runs again with the same context.
    while ((ret = intel_dp_retrain_active_link(encoder, &ctx)) == -EDEADLK)
        drm_modeset_acquire_backoff(&ctx);
    // Reached on success and on error alike, so the locks are always given back before the
    // warning.
    drm_modeset_unlock_ctx_locks(&ctx);
    drm_modeset_acquire_ctx_fini(&ctx);
    if (ret)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Acquiring modeset locks failed with %i\n", ret);
}

intel_hotplug_result g4x_dp_hotplug_recheck(intel_encoder* encoder, driver_connector* connector)
{
    const dp_test_request& test = enc_to_dp(encoder)->test_request;
    // During a PHY compliance test the link must keep sending the test pattern, so neither
    // detection nor retraining runs.
    if (test.test_active && test.test_type == DP_TEST_TYPE_PHY_PATTERN) {
        intel_dp_run_phy_compliance(encoder);
        return INTEL_HOTPLUG_UNCHANGED;
    }
    intel_hotplug_result state = intel_encoder_hotplug_redetect(encoder, connector);
    // Runs even when detection found no change, since a link can be lost with the same sink still
    // attached.
    dp_retrain_if_needed(encoder);
    return g4x_port_retry_unchanged(state, connector);
}

void g4x_dp_encoder_reset(drm_kms_encoder* base)
{
    intel_encoder* encoder = to_intel_encoder(base);
    vyra_device* dev = encoder_device(encoder);
    intel_dp* dp = enc_to_dp(encoder);
    // The hardware may have changed since the value was last kept, for instance over a suspend, so
    // it is read again.
    dp->port_reg_value = intel_de_read(dev, dp_reg(dp));
    dp->limits_stale = true;
    if (dp_vlv_chv(dev)) {
        intel_wakeref_t wakeref = intel_pps_lock_acquire(dp);
        // The helper gives -1 when the port is off, so no pipe is recorded as the owner of the
        // sequencer.
        dp->pps.active_pipe = static_cast<pipe>(g4x_dp_port_pipe_if_on(dp));
        intel_pps_lock_release(dp, wakeref);
    }
    intel_pps_sync_boot_state(dp);
}

void g4x_dp_encoder_destroy(drm_kms_encoder* base)
{
    intel_encoder* encoder = to_intel_encoder(base);
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    // Pending work uses the encoder, so it is ended before the teardown. The encoder and its
    // intel_dp are members of the port, which is why the port is freed last and in one piece.
    intel_dp_encoder_release_work(encoder);
    drm_encoder_teardown(base);
    kfree(dig_port);
}

const drm_kms_encoder_funcs g4x_dp_encoder_funcs = {g4x_dp_encoder_reset, g4x_dp_encoder_destroy, nullptr, nullptr};

// The platform's enable and disable hooks.
void g4x_dp_pick_sequence_hooks(vyra_device* dev, intel_encoder* encoder)
{
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW)) {
        encoder->prepare_pll = chv_dp_prepare_pll;
        encoder->prepare_enable = chv_dp_prepare_enable;
        // Shared with VALLEYVIEW: both platforms have the port running by this time.
        encoder->enable_output = vlv_dp_enable_output;
        encoder->disable_output = vlv_dp_disable_output;
        encoder->finish_disable = chv_dp_finish_disable;
        encoder->finish_pll_disable = chv_dp_finish_pll_disable;
    } else if (IS_PLATFORM(dev, INTEL_VALLEYVIEW)) {
        encoder->prepare_pll = vlv_dp_prepare_pll;
        encoder->prepare_enable = vlv_dp_prepare_enable;
        encoder->enable_output = vlv_dp_enable_output;
        encoder->disable_output = vlv_dp_disable_output;
        encoder->finish_disable = vlv_dp_finish_disable;
    } else {
        // These platforms get no prepare_pll hook: the port value is built in prepare_enable,
        // where port A's PLL is also started.
        encoder->prepare_enable = ilk_dp_prepare_enable;
        encoder->enable_output = g4x_dp_enable_output;
        encoder->disable_output = g4x_dp_disable_output;
        encoder->finish_disable = g4x_dp_finish_disable;
    }
}

void g4x_dp_pick_link_hooks(vyra_device* dev, intel_dp* dp, port port)
{
    // Must agree with the choice in g4x_dp_link_down, which uses the same test for the pattern
    // field.
    dp->link_train_pattern_set = dp_cpt_style(dev, port) ? cpt_dp_set_train_pattern : g4x_dp_set_train_pattern;
    // CHERRYVIEW and VALLEYVIEW set levels in the PHY, the others in the port register. The CPU
    // eDP ports with their own tables have to be asked before the general case.
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        dp->signal_levels_set = chv_dp_set_signal_levels;
    else if (IS_PLATFORM(dev, INTEL_VALLEYVIEW))
        dp->signal_levels_set = vlv_dp_set_signal_levels;
    else if (dp_ivb_port_a(dev, port))
        dp->signal_levels_set = ivb_edp_set_signal_levels;
    else if (IS_PLATFORM(dev, INTEL_SANDYBRIDGE) && port == PORT_A)
        dp->signal_levels_set = snb_edp_set_signal_levels;
    else
        dp->signal_levels_set = g4x_dp_set_signal_levels;
    // Level 3 is offered on VALLEYVIEW, CHERRYVIEW and the PCH ports; G4X and the CPU port A stop
    // at level 2.
    if (dp_vlv_chv(dev) || (dev->pch_type != PCH_NONE && port != PORT_A)) {
        dp->voltage_max_level = g4x_dp_voltage_max_3;
        dp->preemph_max_level = g4x_dp_preemph_max_3;
    } else {
        dp->voltage_max_level = g4x_dp_voltage_max_2;
        dp->preemph_max_level = g4x_dp_preemph_max_2;
    }
}

void g4x_dp_pick_port_connected(vyra_device* dev, digital_port* dig_port)
{
    // With a GMCH the live bits are in the hotplug status register, in an order that differs
    // between GM45 and the rest. Without one, port A and the PCH ports read different registers.
    if (INTEL_INFO(dev)->display.has_gmch)
        dig_port->port_connected = IS_PLATFORM(dev, INTEL_GM45) ? gm45_dp_port_connected : g4x_dp_port_connected;
    else
        dig_port->port_connected = dig_port->encoder.port == PORT_A ? ilk_dp_port_connected : ibx_dp_port_connected;
}

}  // namespace

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Shared with the HDMI ports.

u8 g4x_port_pipe_mask(const vyra_device* dev, port port)
{
    // CHERRYVIEW's port D reaches pipe C only, its ports B and C pipes A
    // and B.
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        return port == PORT_D ? 1u << PIPE_C : (1u << PIPE_A | 1u << PIPE_B);
    // No limit by port: g4x_dp_output_init masks this with the pipes the device has.
    return 0xff;
}

void g4x_port_wait_vblank_if_active(vyra_device* dev, pipe p)
{
    // A pipe the device lacks warns and returns before it is looked up.
    if (vyra_warn_on(dev, !(INTEL_INFO(dev)->pipe_mask & (1u << p)),
                     "drm_WARN_ON(!((&(dev_priv)->__info)->pipe_mask & ((((1UL))) << (pipe))))"))
        return;
    intel_crtc* crtc = intel_crtc_for_pipe(dev, p);
    // An inactive pipe has no vblanks, so waiting for one would only run into a timeout.
    if (crtc && crtc->active)
        intel_pipe_wait_for_vblank(dev, p);
}

void g4x_port_pipe_a_underruns_report(vyra_device* dev, bool on)
{
    (void)intel_cpu_fifo_underrun_report_set(dev, PIPE_A, on);
    (void)intel_pch_fifo_underrun_report_set(dev, PIPE_A, on);
}

void chv_port_lanes_soft_reset(intel_encoder* encoder, const crtc_state* old_cs)
{
    vyra_device* dev = encoder_device(encoder);
    // The PHY registers are reached over the sideband, which must be held around the reset.
    vlv_iosf_sb_acquire(dev, 1u << VLV_IOSF_SB_DPIO);
    chv_phy_lane_soft_reset(encoder, old_cs, true);
    vlv_iosf_sb_release(dev, 1u << VLV_IOSF_SB_DPIO);
}

intel_hotplug_result g4x_port_retry_unchanged(intel_hotplug_result result, const driver_connector* connector)
{
    // Asks for one more look when nothing changed and no retry has been made yet, as a sink may
    // answer late. With hotplug_retries above 0 the result stands, so this does not go on forever.
    if (result == INTEL_HOTPLUG_UNCHANGED && !connector->hotplug_retries)
        return INTEL_HOTPLUG_RETRY;
    return result;
}

void g4x_dp_pick_fixed_dpll(intel_encoder* encoder, crtc_state* cstate)
{
    const g4x_dp_fixed_dpll* table = g4x_dp_fixed_table(to_vyra_device(encoder->base.dev));
    if (!table)
        return;
    // Only exact matches count. For any other rate dpll and clock_set stay as they were, and the
    // caller has to find dividers another way.
    for (int i = 0; i < 2; i++) {
        if (table[i].clock != cstate->port_clock)
            continue;
        cstate->dpll = table[i].dividers;
        cstate->clock_set = true;
        return;
    }
}

dpll_dividers vlv_dp_fixed_dpll_dividers(const vyra_device* dev)
{
    // Entry 0 is the 162000 rate. A device that is not CHERRYVIEW gets the VALLEYVIEW values, so
    // call this for these two platforms only.
    return IS_PLATFORM(dev, INTEL_CHERRYVIEW) ? g4x_dp_fixed_chv[0].dividers : g4x_dp_fixed_vlv[0].dividers;
}

bool g4x_dp_reg_port_enabled(vyra_device* dev, output_port_reg port_reg, port port, pipe* pipe)
{
    // The parameter named pipe hides the type of that name, hence the vmod::pipe casts below.
    u32 v = intel_de_read(dev, port_reg);
    bool on = v & PORT_ENABLE;
    if (dp_ivb_port_a(dev, port)) {
        *pipe = static_cast<vmod::pipe>(field_get(DP_PIPE_SEL_IVB, v));
    } else if (dp_cpt_pch_port(dev, port)) {
        // The transcoder whose DP control names the port drives it.
        for (int p = PIPE_A; p < VYRA_MAX_PIPES; p++) {
            if (!(INTEL_INFO(dev)->pipe_mask & (1u << p)))
                continue;
            u32 ctl = intel_de_read(dev, TRANS_DP_CTL(static_cast<vmod::pipe>(p)));
            // The select field counts from port B: port B is 0 and port C is 1.
            if (field_get(TRANS_DP_PORT_SEL, ctl) == static_cast<u32>(port - PORT_B)) {
                *pipe = static_cast<vmod::pipe>(p);
                // A transcoder can still name a port that is off, so the result is the port's
                // enable bit and not the match itself.
                return on;
            }
        }
        // No transcoder names the port, so it counts as off even if its enable bit is set; the
        // pipe is filled in only to give the caller a valid value.
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "No pipe for DP port %c found\n", port_name(port));
        *pipe = PIPE_A;
        return false;
    } else if (IS_PLATFORM(dev, INTEL_CHERRYVIEW)) {
        *pipe = static_cast<vmod::pipe>(field_get(DP_PIPE_SEL_CHV, v));
    } else {
        *pipe = static_cast<vmod::pipe>(field_get(DP_PIPE_SEL, v));
    }
    return on;
}

int g4x_dp_port_pipe_if_on(intel_dp* dp)
{
    digital_port* dig_port = dp_to_dig_port(dp);
    pipe p = INVALID_PIPE;
    // When the port is off the pipe field may hold an old selection, so it is not used.
    if (!g4x_dp_reg_port_enabled(dp_to_device(dp), dp_reg(dp), dig_port->encoder.port, &p))
        return -1;
    return static_cast<int>(p);
}

bool g4x_dp_output_init(vyra_device* dev, output_port_reg port_reg, port port)
{
    // Zeroed memory, so hooks not assigned below stay null. Encoder and dp are part of this one
    // allocation.
    auto* dig_port = static_cast<digital_port*>(kzalloc(sizeof(digital_port), ALLOC_KERNEL));
    if (!dig_port)
        return false;
    driver_connector* connector = intel_connector_create();
    if (!connector) {
        kfree(dig_port);
        return false;
    }
    intel_encoder* encoder = &dig_port->encoder;
    intel_dp* dp = &dig_port->dp;
    encoder->port = port;
    // A nonzero result is an error. Nothing is registered yet, so freeing the connector and the
    // port is enough.
    if (drm_encoder_setup(&dev->drm, &encoder->base, &g4x_dp_encoder_funcs, DRM_MODE_ENCODER_TMDS, "DP %c",
                          port_name(port))) {
        intel_connector_discard(connector);
        kfree(dig_port);
        return false;
    }

    encoder->hotplug_recheck = g4x_dp_hotplug_recheck;
    encoder->compute_state = intel_dp_compute_output_state;
    encoder->read_config = g4x_dp_read_config;
    encoder->sync_sw_state = intel_dp_sync_link_state;
    encoder->check_initial_fastset = intel_dp_boot_state_fastset_check;
    encoder->update_active = intel_backlight_fastset_update;
    encoder->suspend_output = intel_dp_output_suspend;
    encoder->shutdown_output = intel_dp_output_shutdown;
    encoder->read_hw_state = g4x_dp_read_hw_state;
    g4x_dp_pick_sequence_hooks(dev, encoder);

    // dp_reg builds the typed register from this offset, so it has to be set before any hook runs.
    dp->output_reg = vyra_reg_offset(port_reg);
    // The kept value starts as what the hardware holds, so a port already running at load can be
    // taken down correctly.
    dp->port_reg_value = intel_de_read(dev, port_reg);
    g4x_dp_pick_link_hooks(dev, dp, port);

    dig_port->max_lane_count = 4;
    encoder->type = INTEL_OUTPUT_DP;
    encoder->power_domain = intel_port_lanes_power_domain(port);
    encoder->pipe_mask = g4x_port_pipe_mask(dev, port);
    encoder->base.possible_crtcs = INTEL_INFO(dev)->pipe_mask & encoder->pipe_mask;
    encoder->cloneable = 0;

    encoder->hpd_pin = intel_hpd_pin_of_port(dev, port);
    dig_port->hpd_pulse_handler = intel_dp_hpd_pulse_handler;
    g4x_dp_pick_port_connected(dev, dig_port);
    if (port != PORT_A)
        intel_hdmi_pick_infoframe_hooks(dev, dig_port);
    dig_port->aux_channel = intel_bios_aux_ch_of_port(dev, port);

    if (!intel_dp_connector_create(dig_port, connector)) {
        // The encoder was set up by now, so it is torn down before the memory that contains it is
        // freed.
        drm_encoder_teardown(&encoder->base);
        intel_connector_discard(connector);
        kfree(dig_port);
        return false;
    }
    return true;
}

}  // namespace vmod
