// DG2's Synopsys PHYs: PLL settings from fixed tables, the PLL's enable,
// disable and readout, the calibration wait, TX equalisation and the lane
// power state during panel self refresh.
#include "drivers/gpu/drm/vyra/display/intel_snps_phy.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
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

// ---------------------------------------------------------------------------
// Registers.

struct snps_pll_block;
using snps_pll_reg = hw_reg<snps_pll_block>;
constexpr snps_pll_reg snps_pll(u32 phy, u32 offset) { return snps_pll_reg(0x168000 + 0x1000 * phy + offset); }
constexpr snps_pll_reg SNPS_PHY_MPLLB_CP(u32 phy) { return snps_pll(phy, 0x0); }
constexpr snps_pll_reg SNPS_PHY_MPLLB_DIV(u32 phy) { return snps_pll(phy, 0x4); }
constexpr snps_pll_reg SNPS_PHY_MPLLB_FRACN1(u32 phy) { return snps_pll(phy, 0x8); }
constexpr snps_pll_reg SNPS_PHY_MPLLB_FRACN2(u32 phy) { return snps_pll(phy, 0xc); }
constexpr snps_pll_reg SNPS_PHY_MPLLB_SSCEN(u32 phy) { return snps_pll(phy, 0x14); }
constexpr snps_pll_reg SNPS_PHY_MPLLB_SSCSTEP(u32 phy) { return snps_pll(phy, 0x18); }
constexpr snps_pll_reg SNPS_PHY_MPLLB_DIV2(u32 phy) { return snps_pll(phy, 0x1c); }
constexpr snps_pll_reg SNPS_PHY_REF_CONTROL(u32 phy) { return snps_pll(phy, 0x188); }
inline constexpr u32 SNPS_PHY_MPLLB_FORCE_EN = 1u << 31;
inline constexpr hw_field<snps_pll_block> SNPS_PHY_MPLLB_TX_CLK_DIV{0xe0};
inline constexpr hw_field<snps_pll_block> SNPS_PHY_MPLLB_REF_CLK_DIV{0x7000};
inline constexpr hw_field<snps_pll_block> SNPS_PHY_MPLLB_MULTIPLIER{0xffe};
inline constexpr u32 SNPS_PHY_MPLLB_FRACN_EN = 1u << 31;
inline constexpr hw_field<snps_pll_block> SNPS_PHY_MPLLB_FRACN_DEN{0xffff};
inline constexpr hw_field<snps_pll_block> SNPS_PHY_MPLLB_FRACN_REM{0xffff0000};
inline constexpr hw_field<snps_pll_block> SNPS_PHY_MPLLB_FRACN_QUOT{0xffff};
inline constexpr u32 SNPS_PHY_REF_CONTROL_MASK = 0xf8000000;

struct snps_pll_enable_block;
using snps_pll_enable_reg = hw_reg<snps_pll_enable_block>;
constexpr snps_pll_enable_reg DG2_PLL_ENABLE(u32 phy)
{
    constexpr u32 phy_e = 4;
    return snps_pll_enable_reg(phy == phy_e ? 0x46030 : 0x46010 + 4 * phy);
}

struct snps_phy_misc_block;
constexpr hw_reg<snps_phy_misc_block> SNPS_PHY_CALIBRATION(u32 phy)
{
    return hw_reg<snps_phy_misc_block>(0x64c00 + 4 * phy);
}
inline constexpr u32 DG2_PHY_DP_TX_ACK_MASK = 0xfu << 20;

struct snps_phy_tx_block;
constexpr hw_reg<snps_phy_tx_block> SNPS_PHY_TX_EQ(u32 phy, u32 lane)
{
    return hw_reg<snps_phy_tx_block>(0x168300 + 0x1000 * phy + 0x10 * lane);
}
constexpr hw_reg<snps_phy_tx_block> SNPS_PHY_TX_REQ(u32 phy) { return hw_reg<snps_phy_tx_block>(0x168200 + 0x1000 * phy); }
inline constexpr hw_field<snps_phy_tx_block> SNPS_PHY_TX_REQ_LN_DIS_PWR_STATE_PSR{0xc0000000};

constexpr u32 snps_lock_timeout_ms = 5;
constexpr u32 snps_calibration_timeout_ms = 25;
constexpr u32 snps_max_phys = 9;
constexpr u32 snps_lanes = 4;

// ---------------------------------------------------------------------------
// Tables.

constexpr u32 snps_ref = 0x18000000;  // the reference control of every row

// eDP; DP takes its 162000, 270000, 540000 and 810000 rows.
constexpr mpllb_state dg2_edp_rows[] = {
    {162000, snps_ref, 0x88228fe, 0x2a000440, 0x20e2, 0xc0000005, 0x39999, 0x0, 0x0},
    {216000, snps_ref, 0x88226fe, 0x28000440, 0x2138, 0xc0000005, 0x4cccc, 0x831c4400, 0x806c000},
    {243000, snps_ref, 0x88228fe, 0x28000440, 0x2164, 0xc0000005, 0x26666, 0x837fcc00, 0x9079800},
    {270000, snps_ref, 0x88228fe, 0x2b000020, 0x20b8, 0x40000001, 0x0, 0x0, 0x0},
    {324000, snps_ref, 0x88228fe, 0x2a000420, 0x20e2, 0xc0000005, 0x39999, 0x82553400, 0x6051000},
    {432000, snps_ref, 0x88226fe, 0x28000420, 0x2138, 0xc0000005, 0x4cccc, 0x831c4400, 0x806c000},
    {540000, snps_ref, 0x88228fe, 0x2b000000, 0x20b8, 0x40000001, 0x0, 0x0, 0x0},
    {810000, snps_ref, 0x88226fe, 0x28000000, 0x2124, 0x40000001, 0x0, 0x0, 0x0},
};
constexpr mpllb_state dg2_dp_rows[] = {dg2_edp_rows[0], dg2_edp_rows[3], dg2_edp_rows[6], dg2_edp_rows[7]};

constexpr u32 snps_hdmi_ssc = 0x40000000;
constexpr mpllb_state dg2_hdmi_rows[] = {
    {25175, snps_ref, 0xa801ef8, 0x280004a0, 0x9080, 0xc000008f, 0x478f37, snps_hdmi_ssc, 0},
    {27000, snps_ref, 0xa801ef8, 0x280004a0, 0x908c, 0xc0000005, 0x26666, snps_hdmi_ssc, 0},
    {74250, snps_ref, 0x8801ef8, 0x2b000460, 0x9056, 0xc0000005, 0x26666, snps_hdmi_ssc, 0},
    {148500, snps_ref, 0x8801ef8, 0x2b000440, 0x9056, 0xc0000005, 0x26666, snps_hdmi_ssc, 0},
    {297000, snps_ref, 0xc801cf8, 0x2b000420, 0x9056, 0xc000ffff, 0x66666666, snps_hdmi_ssc, 0},
    {594000, snps_ref, 0x8801ef8, 0x2b000400, 0x9056, 0xc0000005, 0x26666, snps_hdmi_ssc, 0},
    {25200, snps_ref, 0xe801cf8, 0x280004a0, 0x9080, 0xc000ffff, 0xa3da3d7, snps_hdmi_ssc, 0},
    {27027, snps_ref, 0xc801cf8, 0x280004a0, 0x908c, 0xc000ffff, 0xb5db7c84, snps_hdmi_ssc, 0},
    {28320, snps_ref, 0xc801cf8, 0x280004a0, 0x9094, 0xc000ffff, 0x76c89fbe, snps_hdmi_ssc, 0},
    {30240, snps_ref, 0xc801cf8, 0x280004a0, 0x90a0, 0xc000ffff, 0xa5e2c49b, snps_hdmi_ssc, 0},
    {31500, snps_ref, 0xe801cf8, 0x2b000480, 0x9044, 0xc000ffff, 0x66666666, snps_hdmi_ssc, 0},
    {36000, snps_ref, 0xc801cf8, 0x2b000480, 0x9052, 0xc000ffff, 0x99989999, snps_hdmi_ssc, 0},
    {40000, snps_ref, 0xc801cf8, 0x2a000080, 0x9060, 0x4000ffff, 0x0, snps_hdmi_ssc, 0},
    {49500, snps_ref, 0xc801cf8, 0x29000480, 0x907e, 0xc000ffff, 0x33333333, snps_hdmi_ssc, 0},
    {50000, snps_ref, 0xc801cf8, 0x29000080, 0x9080, 0x4000ffff, 0x0, snps_hdmi_ssc, 0},
    {57284, snps_ref, 0xc801cf8, 0x28000480, 0x9096, 0xc000ffff, 0xc225a786, snps_hdmi_ssc, 0},
    {58000, snps_ref, 0xc801cf8, 0x28000480, 0x9098, 0xc000ffff, 0xcccbcccc, snps_hdmi_ssc, 0},
    {65000, snps_ref, 0xe801cf8, 0x2b000060, 0x9048, 0x4000ffff, 0x0, snps_hdmi_ssc, 0},
    {71000, snps_ref, 0xc801cf8, 0x2b000460, 0x9050, 0xc000ffff, 0xcccbcccc, snps_hdmi_ssc, 0},
    {74176, snps_ref, 0xc801cf8, 0x2b000460, 0x9056, 0xc000ffff, 0xab35573e, snps_hdmi_ssc, 0},
    {75000, snps_ref, 0xc801cf8, 0x2b000060, 0x9058, 0x4000ffff, 0x0, snps_hdmi_ssc, 0},
    {78750, snps_ref, 0xc801cf8, 0x2a000060, 0x905e, 0x4000ffff, 0x0, snps_hdmi_ssc, 0},
    {85500, snps_ref, 0xc801cf8, 0x2a000460, 0x9068, 0xc000ffff, 0x66666666, snps_hdmi_ssc, 0},
    {88750, snps_ref, 0xe801ef8, 0x29000060, 0x906e, 0x4000ffff, 0x0, snps_hdmi_ssc, 0},
    {106500, snps_ref, 0xc801cf8, 0x28000460, 0x908a, 0xc000ffff, 0x33333333, snps_hdmi_ssc, 0},
    {108000, snps_ref, 0xc801cf8, 0x28000460, 0x908c, 0xc000ffff, 0x66666666, snps_hdmi_ssc, 0},
    {115500, snps_ref, 0xc801cf8, 0x28000460, 0x9098, 0xc000ffff, 0x66666666, snps_hdmi_ssc, 0},
    {119000, snps_ref, 0xc801cf8, 0x28000460, 0x909e, 0xc000ffff, 0x33333333, snps_hdmi_ssc, 0},
    {135000, snps_ref, 0xe801ef8, 0x2b000040, 0x904c, 0x4000ffff, 0x0, snps_hdmi_ssc, 0},
    {138500, snps_ref, 0xc801cf8, 0x2b000440, 0x904e, 0xc000ffff, 0x66666666, snps_hdmi_ssc, 0},
    {147160, snps_ref, 0xc801cf8, 0x2b000440, 0x9054, 0xc000ffff, 0x1a9fdd2f, snps_hdmi_ssc, 0},
    {148352, snps_ref, 0xc801cf8, 0x2b000440, 0x9056, 0xc000ffff, 0xab35573e, snps_hdmi_ssc, 0},
    {154000, snps_ref, 0xc801af8, 0x2a000440, 0x905a, 0xc000ffff, 0x99989999, snps_hdmi_ssc, 0},
    {162000, snps_ref, 0xc801cf8, 0x2a000440, 0x9060, 0xc000ffff, 0xcccbcccc, snps_hdmi_ssc, 0},
    {209800, snps_ref, 0xe801cf8, 0x28000440, 0x9086, 0xc000ffff, 0x1eb8eb85, snps_hdmi_ssc, 0},
    {241500, snps_ref, 0xc801cf8, 0x28000440, 0x90a0, 0xc000ffff, 0x99989999, snps_hdmi_ssc, 0},
    {262750, snps_ref, 0xe801cf8, 0x2b000420, 0x9048, 0xc000ffff, 0xcccb8ccc, snps_hdmi_ssc, 0},
    {267300, snps_ref, 0xe801cf8, 0x2b000420, 0x904a, 0xc000ffff, 0x8f5b75c2, snps_hdmi_ssc, 0},
    {268500, snps_ref, 0xe801cf8, 0x2b000420, 0x904a, 0xc000ffff, 0x3333b333, snps_hdmi_ssc, 0},
    {296703, snps_ref, 0xc801cf8, 0x2b000420, 0x9056, 0xc000ffff, 0x8fc45731, snps_hdmi_ssc, 0},
    {319890, snps_ref, 0xc801cf8, 0x2a000420, 0x905e, 0xc000ffff, 0x353ffa5e, snps_hdmi_ssc, 0},
    {497750, snps_ref, 0xc801ef8, 0x28000420, 0x90a6, 0xc000ffff, 0xcccb8ccc, snps_hdmi_ssc, 0},
    {592000, snps_ref, 0xc801cf8, 0x2b000400, 0x9056, 0xc000ffff, 0x33333333, snps_hdmi_ssc, 0},
    {593407, snps_ref, 0xc801cf8, 0x2b000400, 0x9056, 0xc000ffff, 0x1d7d5738, snps_hdmi_ssc, 0},
};
static_assert(sizeof dg2_hdmi_rows / sizeof dg2_hdmi_rows[0] == 44);

struct snps_mpllb_table {
    const mpllb_state* rows;
    u32 count;
};
template <u32 N>
constexpr snps_mpllb_table snps_table_of(const mpllb_state (&rows)[N])
{
    return {rows, N};
}

// Every table is looked up by exact clock: a PLL at any other rate than the
// one the sink is set up for would not carry the link.
const mpllb_state* snps_find_row(snps_mpllb_table t, int clock)
{
    for (u32 i = 0; i < t.count; i++)
        if (static_cast<int>(t.rows[i].clock) == clock)
            return &t.rows[i];
    return nullptr;
}

// Levels 0 to 9.
constexpr u32 dg2_tx_eq[] = {0x680000, 0x841800, 0x983000, 0xac4c00, 0x9c0000,
                             0xb02000, 0xbc3c00, 0xd00000, 0xcc2800, 0xf80000};
constexpr int snps_max_level = 9;

u32 snps_encoder_phy(intel_encoder* encoder)
{
    return static_cast<u32>(intel_phy_of_port(encoder_device(encoder), encoder->port));
}

}  // namespace

mpllb_state intel_snps_mpllb_of(const crtc_state* state)
{
    mpllb_state s;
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
    const mpllb_state* row = snps_find_row(t, state->port_clock);
    if (!row) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Can't support DP link rate %d\n", state->port_clock);
        return -EINVAL;
    }
    state->dpll_hw_state = {};
    __builtin_memcpy(&state->dpll_hw_state, row, sizeof *row);
    return 0;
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
    if (ref_div == 0)
        return 0;
    const u64 refclk = 100000u >> (ref_div - 1);
    u64 quot = 0, frac = 0;
    if (s->mpllb_fracn1 & SNPS_PHY_MPLLB_FRACN_EN) {
        const u64 den = field_get(SNPS_PHY_MPLLB_FRACN_DEN, s->mpllb_fracn1);
        const u64 rem = field_get(SNPS_PHY_MPLLB_FRACN_REM, s->mpllb_fracn2);
        quot = field_get(SNPS_PHY_MPLLB_FRACN_QUOT, s->mpllb_fracn2);
        if (den)
            frac = (den / 2 + refclk * rem) / den;
    }
    const u64 multiplier = field_get(SNPS_PHY_MPLLB_MULTIPLIER, s->mpllb_div2) + 16;
    const u64 divisor = 10ull << (field_get(SNPS_PHY_MPLLB_TX_CLK_DIV, s->mpllb_div) + 16);
    return static_cast<int>((refclk * ((multiplier << 16) + quot) + frac + divisor / 2) / divisor);
}

void intel_snps_phy_wait_calibration(vyra_device* dev)
{
    for (u32 phy = 0; phy < snps_max_phys; phy++) {
        if (!intel_phy_uses_snps(dev, static_cast<enum phy>(phy)))
            continue;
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
    for (u32 lane = 0; lane < snps_lanes; lane++)
        intel_de_write(dev, SNPS_PHY_TX_EQ(phy, lane), dg2_tx_eq[level]);
}

void intel_snps_phy_psr_power_state(vyra_device* dev, int phy, bool entering)
{
    if (!intel_phy_uses_snps(dev, static_cast<enum phy>(phy)))
        return;
    const u32 state = entering ? 2 : 3;
    const auto req = SNPS_PHY_TX_REQ(static_cast<u32>(phy));
    const u32 old = intel_de_read(dev, req);
    const u32 val = field_replace(SNPS_PHY_TX_REQ_LN_DIS_PWR_STATE_PSR, old, state);
    if (val != old)
        intel_de_write(dev, req, val);
}

}  // namespace vmod
