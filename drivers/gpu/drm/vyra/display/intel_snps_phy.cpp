// DG2's Synopsys PHYs: PLL settings from fixed tables, the PLL's enable,
// disable and readout, the calibration wait, TX equalisation and the lane
// power state during panel self refresh.
#include "drivers/gpu/drm/vyra/display/intel_snps_phy.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_snps_phy_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// Serves the whole life of a port's PLL: pick finds a row by exact clock and store keeps it in the
// crtc state, from where the enable path programs it. Readout goes the other way, from registers
// to settings to a port clock worked out from the divider fields, so the two directions must agree
// on field layout. The remaining functions act on the PHY itself: the calibration wait, the drive
// levels and the lane power state. Hardware timeouts are logged, not returned, so callers carry on
// after them.
constexpr u32 snps_lock_timeout_ms = 5;
// Allowed to each PHY in turn, not to the whole loop. The error text spells out 25ms, so change
// both together.
constexpr u32 snps_calibration_timeout_ms = 25;
constexpr u32 snps_max_phys = 9;
constexpr u32 snps_lanes = 4;

struct snps_mpllb_table {
    const mpllb_state* rows;
    u32 count;
};
// N is deduced from the array, so the count cannot drift from the table. Only a pointer is kept,
// so the array must outlive the result.
template <u32 N>
constexpr snps_mpllb_table snps_table_of(const mpllb_state (&rows)[N])
{
    return {rows, N};
}

// Every table is looked up by exact clock: a PLL at any other rate than the
// one the sink is set up for would not carry the link.
const mpllb_state* snps_find_row(snps_mpllb_table t, int clock)
{
    // A linear scan, since the HDMI rows are not sorted: 25200 comes after 594000.
    for (u32 i = 0; i < t.count; i++)
        if (static_cast<int>(t.rows[i].clock) == clock)
            return &t.rows[i];
    return nullptr;
}

// Last index of dg2_tx_eq, which has ten entries; a larger value would read past it.
constexpr int snps_max_level = 9;

u32 snps_encoder_phy(intel_encoder* encoder)
{
    return static_cast<u32>(intel_phy_of_port(encoder_device(encoder), encoder->port));
}

}  // namespace

mpllb_state intel_snps_mpllb_of(const crtc_state* state)
{
    mpllb_state s;
    // Keeps the copies here and in the store within the crtc state's storage.
    static_assert(sizeof(s) <= sizeof(state->dpll_hw_state));
    __builtin_memcpy(&s, &state->dpll_hw_state, sizeof s);
    return s;
}

int intel_snps_mpllb_pick(crtc_state* state, intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    if (intel_crtc_has_type(state, INTEL_OUTPUT_HDMI) && intel_snps_hdmi_rate_ok(state->port_clock) != MODE_OK) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Can't support HDMI link rate %d\n", state->port_clock);
        return -EINVAL;
    }
    snps_mpllb_table t;
    if (encoder->type == INTEL_OUTPUT_EDP)
        t = snps_table_of(dg2_edp_rows);
    else if (encoder->type == INTEL_OUTPUT_DP || encoder->type == INTEL_OUTPUT_DP_MST)
        t = snps_table_of(dg2_dp_rows);
    else if (encoder->type == INTEL_OUTPUT_HDMI)
        t = snps_table_of(dg2_hdmi_rows);
    else {
        VYRA_MISSING_CASE("encoder->type", encoder->type);
        return -EINVAL;
    }
    // An eDP encoder finds 216000, while DP, with only four of those rows, is refused it. On each
    // refusal the crtc state's settings are still untouched, as the store comes last.
    const mpllb_state* row = snps_find_row(t, state->port_clock);
    if (!row) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Can't support DP link rate %d\n", state->port_clock);
        return -EINVAL;
    }
    intel_snps_mpllb_store(state, row);
    return 0;
}

void intel_snps_mpllb_store(crtc_state* state, const mpllb_state* s)
{
    // Clears the whole storage first, so no bytes of earlier settings remain beyond the copied
    // ones. For that reason s must not point into this same storage.
    state->dpll_hw_state = {};
    __builtin_memcpy(&state->dpll_hw_state, s, sizeof *s);
}

int intel_snps_hdmi_rate_ok(int clock)
{
    return snps_find_row(snps_table_of(dg2_hdmi_rows), clock) ? MODE_OK : MODE_CLOCK_RANGE;
}

void intel_snps_mpllb_on(intel_encoder* encoder, const crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    const u32 phy = snps_encoder_phy(encoder);
    const mpllb_state s = intel_snps_mpllb_of(cstate);
    const snps_pll_enable_reg enable = DG2_PLL_ENABLE(phy);

    intel_de_write(dev, SNPS_PHY_MPLLB_CP(phy), s.mpllb_cp);
    // The table rows have bit 31 clear, so this write also drops a force enable left from before;
    // it is set again below.
    intel_de_write(dev, SNPS_PHY_MPLLB_DIV(phy), s.mpllb_div);
    intel_de_write(dev, SNPS_PHY_MPLLB_DIV2(phy), s.mpllb_div2);
    intel_de_write(dev, SNPS_PHY_MPLLB_SSCEN(phy), s.mpllb_sscen);
    intel_de_write(dev, SNPS_PHY_MPLLB_SSCSTEP(phy), s.mpllb_sscstep);
    intel_de_write(dev, SNPS_PHY_MPLLB_FRACN1(phy), s.mpllb_fracn1);
    intel_de_write(dev, SNPS_PHY_MPLLB_FRACN2(phy), s.mpllb_fracn2);

    const u32 e = intel_de_read(dev, enable);
    if (!(e & PLL_ENABLE))
        intel_de_write(dev, enable, e | PLL_ENABLE);
    // Only after the enable: the PLL samples its dividers then.
    intel_de_write(dev, SNPS_PHY_MPLLB_DIV(phy), s.mpllb_div | SNPS_PHY_MPLLB_FORCE_EN);

    // Failure to lock within 5 ms is only logged, and the caller gets no sign of it.
    if (intel_de_wait_for_set(dev, enable, PLL_LOCK, snps_lock_timeout_ms))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Port %c PLL not locked\n", static_cast<char>('A' + phy));
}

void intel_snps_mpllb_off(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    const u32 phy = snps_encoder_phy(encoder);
    const snps_pll_enable_reg enable = DG2_PLL_ENABLE(phy);

    const u32 e = intel_de_read(dev, enable);
    if (e & PLL_ENABLE)
        intel_de_write(dev, enable, e & ~PLL_ENABLE);
    // Read back rather than taken from a crtc state, so the dividers stay as programmed and only
    // the force bit goes.
    const u32 div = intel_de_read(dev, SNPS_PHY_MPLLB_DIV(phy));
    if (div & SNPS_PHY_MPLLB_FORCE_EN)
        intel_de_write(dev, SNPS_PHY_MPLLB_DIV(phy), div & ~SNPS_PHY_MPLLB_FORCE_EN);
    if (intel_de_wait_for_clear(dev, enable, PLL_LOCK, snps_lock_timeout_ms))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Port %c PLL not locked\n", static_cast<char>('A' + phy));
}

void intel_snps_mpllb_read_state(intel_encoder* encoder, mpllb_state* out)
{
    vyra_device* dev = encoder_device(encoder);
    const u32 phy = snps_encoder_phy(encoder);
    *out = {};
    out->mpllb_cp = intel_de_read(dev, SNPS_PHY_MPLLB_CP(phy));
    // The force bit is set by the enable path and is no part of a table row; left in, a running
    // PLL would never match its row.
    out->mpllb_div = intel_de_read(dev, SNPS_PHY_MPLLB_DIV(phy)) & ~SNPS_PHY_MPLLB_FORCE_EN;
    out->mpllb_div2 = intel_de_read(dev, SNPS_PHY_MPLLB_DIV2(phy));
    out->mpllb_sscen = intel_de_read(dev, SNPS_PHY_MPLLB_SSCEN(phy));
    out->mpllb_sscstep = intel_de_read(dev, SNPS_PHY_MPLLB_SSCSTEP(phy));
    out->mpllb_fracn1 = intel_de_read(dev, SNPS_PHY_MPLLB_FRACN1(phy));
    out->mpllb_fracn2 = intel_de_read(dev, SNPS_PHY_MPLLB_FRACN2(phy));
    out->ref_control = intel_de_read(dev, SNPS_PHY_REF_CONTROL(phy)) & SNPS_PHY_REF_CONTROL_MASK;
}

int intel_snps_mpllb_port_clock(intel_encoder*, const mpllb_state* s)
{
    const u32 ref_div = field_get(SNPS_PHY_MPLLB_REF_CLK_DIV, s->mpllb_div2);
    // Zero would make the shift below wrap to a huge count; 0 is reported as the clock instead.
    if (ref_div == 0)
        return 0;
    // Field value 1 gives 100000 kHz, 2 gives 50000 kHz.
    const u64 refclk = 100000u >> (ref_div - 1);
    u64 quot = 0, frac = 0;
    if (s->mpllb_fracn1 & SNPS_PHY_MPLLB_FRACN_EN) {
        const u64 den = field_get(SNPS_PHY_MPLLB_FRACN_DEN, s->mpllb_fracn1);
        const u64 rem = field_get(SNPS_PHY_MPLLB_FRACN_REM, s->mpllb_fracn2);
        quot = field_get(SNPS_PHY_MPLLB_FRACN_QUOT, s->mpllb_fracn2);
        // Rounded to nearest. A zero denominator leaves the remainder out instead of dividing by
        // it.
        if (den)
            frac = (den / 2 + refclk * rem) / den;
    }
    const u64 multiplier = field_get(SNPS_PHY_MPLLB_MULTIPLIER, s->mpllb_div2) + 16;
    // The 16 added to the shift cancels the 16 fraction bits of the multiplier; the rest is ten
    // times a power of two.
    const u64 divisor = 10ull << (field_get(SNPS_PHY_MPLLB_TX_CLK_DIV, s->mpllb_div) + 16);
    // For the 162000 row the reference is 50000, the multiplier 113 + 16 = 129, the quotient 39321
    // and the remainder 3/5, which makes 129.6. With a TX divider field of 2 that gives 50000 *
    // 129.6 / 40 = 162000. Half the divisor is added to round to nearest, and the product needs 64
    // bits.
    return static_cast<int>((refclk * ((multiplier << 16) + quot) + frac + divisor / 2) / divisor);
}

void intel_snps_mpllb_read_config(intel_encoder* encoder, crtc_state* cstate)
{
    mpllb_state s;
    intel_snps_mpllb_read_state(encoder, &s);
    // The stored clock field is 0 here, unlike after a pick; the rate goes to port_clock.
    intel_snps_mpllb_store(cstate, &s);
    cstate->port_clock = intel_snps_mpllb_port_clock(encoder, &s);
}

void intel_snps_phy_wait_calibration(vyra_device* dev)
{
    for (u32 phy = 0; phy < snps_max_phys; phy++) {
        if (!intel_phy_uses_snps(dev, static_cast<enum phy>(phy)))
            continue;
        // Done once all four bits read zero. A PHY that times out does not keep the later ones
        // from being waited for.
        if (intel_de_wait_for_clear(dev, SNPS_PHY_CALIBRATION(phy), DG2_PHY_DP_TX_ACK_MASK,
                                    snps_calibration_timeout_ms))
            dev_print_err(&dev->pdev->dev, "[drm] *ERROR* SNPS PHY %c failed to calibrate after 25ms.\n",
                          static_cast<char>('A' + phy));
    }
}

void intel_snps_phy_program_tx_eq(intel_encoder* encoder, const crtc_state*, int level)
{
    vyra_device* dev = encoder_device(encoder);
    const u32 phy = snps_encoder_phy(encoder);
    // HDMI asks for the strongest setting (-1) like any level past the table.
    if (level < 0 || level > snps_max_level)
        level = snps_max_level;
    // All four lanes get the same value; level 12, for example, writes entry 9, 0xf80000.
    for (u32 lane = 0; lane < snps_lanes; lane++)
        intel_de_write(dev, SNPS_PHY_TX_EQ(phy, lane), dg2_tx_eq[level]);
}

void intel_snps_phy_psr_power_state(vyra_device* dev, int phy, bool entering)
{
    if (!intel_phy_uses_snps(dev, static_cast<enum phy>(phy)))
        return;
    // Both values fit the two-bit field: entering puts 0x80000000 in the top bits, leaving
    // 0xc0000000.
    const u32 state = entering ? 2 : 3;
    const auto req = SNPS_PHY_TX_REQ(static_cast<u32>(phy));
    const u32 old = intel_de_read(dev, req);
    const u32 val = field_replace(SNPS_PHY_TX_REQ_LN_DIS_PWR_STATE_PSR, old, state);
    if (val != old)
        intel_de_write(dev, req, val);
}

}  // namespace vmod
