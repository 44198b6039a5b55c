// Registers of DG2's Synopsys PHYs and their PLLs (MPLLB), and the PLL
// settings per output kind and link rate.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_snps_phy.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// Gives the addresses, bit fields and ready-made values from which a DG2 port clock is programmed
// and read back. Address helpers take a zero-based PHY index and do not check it, so callers must
// pass one that exists. The divider, multiplier and fraction fields are what the port clock
// calculation decodes, and the table rows hold whole register values in the same layout. A row is
// therefore consistent only if its fields work out to the clock in its first column.
struct snps_pll_block;
using snps_pll_reg = hw_reg<snps_pll_block>;
// PHYs lie 0x1000 apart: the divider register of PHY 1 is at 0x168000 + 0x1000 + 0x4 = 0x169004.
constexpr snps_pll_reg snps_pll(u32 phy, u32 offset) { return snps_pll_reg(0x168000 + 0x1000 * phy + offset); }
constexpr snps_pll_reg SNPS_PHY_MPLLB_CP(u32 phy) { return snps_pll(phy, 0x0); }
constexpr snps_pll_reg SNPS_PHY_MPLLB_DIV(u32 phy) { return snps_pll(phy, 0x4); }
constexpr snps_pll_reg SNPS_PHY_MPLLB_FRACN1(u32 phy) { return snps_pll(phy, 0x8); }
constexpr snps_pll_reg SNPS_PHY_MPLLB_FRACN2(u32 phy) { return snps_pll(phy, 0xc); }
constexpr snps_pll_reg SNPS_PHY_MPLLB_SSCEN(u32 phy) { return snps_pll(phy, 0x14); }
constexpr snps_pll_reg SNPS_PHY_MPLLB_SSCSTEP(u32 phy) { return snps_pll(phy, 0x18); }
constexpr snps_pll_reg SNPS_PHY_MPLLB_DIV2(u32 phy) { return snps_pll(phy, 0x1c); }
constexpr snps_pll_reg SNPS_PHY_REF_CONTROL(u32 phy) { return snps_pll(phy, 0x188); }
// Belongs to MPLLB_DIV. The rows leave it clear, the enable path sets it after the PLL enable, and
// readout masks it off.
inline constexpr u32 SNPS_PHY_MPLLB_FORCE_EN = 1u << 31;
// In MPLLB_DIV, a power-of-two exponent: 0x2a000440 holds 2, so the clock is divided by 4.
inline constexpr hw_field<snps_pll_block> SNPS_PHY_MPLLB_TX_CLK_DIV{0xe0};
// In MPLLB_DIV2, an exponent counted from one: 1 leaves the 100 MHz reference whole, 2 halves it.
// 0 yields no clock in the calculation.
inline constexpr hw_field<snps_pll_block> SNPS_PHY_MPLLB_REF_CLK_DIV{0x7000};
// In MPLLB_DIV2, stored less 16 and starting at bit 1: 0x20b8 holds 92, a multiplier of 108. With
// a 50 MHz reference and no TX division that makes 50000 * 108 / 10 = 540000 kHz.
inline constexpr hw_field<snps_pll_block> SNPS_PHY_MPLLB_MULTIPLIER{0xffe};
// In MPLLB_FRACN1. It has the same value as the force enable bit but belongs to another register.
// While clear, the quotient and remainder are ignored, as in rows with 0x4000ffff.
inline constexpr u32 SNPS_PHY_MPLLB_FRACN_EN = 1u << 31;
// In MPLLB_FRACN1, the divisor of the remainder below.
inline constexpr hw_field<snps_pll_block> SNPS_PHY_MPLLB_FRACN_DEN{0xffff};
// Upper half of MPLLB_FRACN2, with the quotient in the lower half. Together they add (quotient +
// remainder / denominator) / 65536 to the multiplier: 0x39999 over 5 is 39321.6 / 65536 = 0.6.
inline constexpr hw_field<snps_pll_block> SNPS_PHY_MPLLB_FRACN_REM{0xffff0000};
inline constexpr hw_field<snps_pll_block> SNPS_PHY_MPLLB_FRACN_QUOT{0xffff};
// The top five bits; the rows' value 0x18000000 lies within them, so masked readout can be
// compared with a row.
inline constexpr u32 SNPS_PHY_REF_CONTROL_MASK = 0xf8000000;

struct snps_pll_enable_block;
using snps_pll_enable_reg = hw_reg<snps_pll_enable_block>;
constexpr snps_pll_enable_reg DG2_PLL_ENABLE(u32 phy)
{
    constexpr u32 phy_e = 4;
    // PHY 4 breaks the 4-byte stride: PHY 3 is at 0x4601c, but PHY 4 is at 0x46030 instead of
    // 0x46020.
    return snps_pll_enable_reg(phy == phy_e ? 0x46030 : 0x46010 + 4 * phy);
}

struct snps_phy_misc_block;
constexpr hw_reg<snps_phy_misc_block> SNPS_PHY_CALIBRATION(u32 phy)
{
    // One register per PHY, 4 bytes apart, unlike the 0x1000 stride of the PLL registers.
    return hw_reg<snps_phy_misc_block>(0x64c00 + 4 * phy);
}
// Bits 20 to 23; the calibration wait ends when all of them are clear.
inline constexpr u32 DG2_PHY_DP_TX_ACK_MASK = 0xfu << 20;

struct snps_phy_tx_block;
constexpr hw_reg<snps_phy_tx_block> SNPS_PHY_TX_EQ(u32 phy, u32 lane)
{
    // One register per lane within the PHY's 0x1000 block: PHY 1, lane 2 is at 0x168300 + 0x1000 +
    // 0x20 = 0x169320.
    return hw_reg<snps_phy_tx_block>(0x168300 + 0x1000 * phy + 0x10 * lane);
}
constexpr hw_reg<snps_phy_tx_block> SNPS_PHY_TX_REQ(u32 phy) { return hw_reg<snps_phy_tx_block>(0x168200 + 0x1000 * phy); }
// Two bits, 30 and 31, so values 0 to 3; the rest of the register must be kept when it changes.
inline constexpr hw_field<snps_phy_tx_block> SNPS_PHY_TX_REQ_LN_DIS_PWR_STATE_PSR{0xc0000000};

// ---------------------------------------------------------------------------
// PLL settings, one row per link or TMDS rate.

inline constexpr u32 snps_ref = 0x18000000;  // the reference control of every row

// eDP; DP takes its 162000, 270000, 540000 and 810000 rows.
inline constexpr mpllb_state dg2_edp_rows[] = {
    {162000, snps_ref, 0x88228fe, 0x2a000440, 0x20e2, 0xc0000005, 0x39999, 0x0, 0x0},
    {216000, snps_ref, 0x88226fe, 0x28000440, 0x2138, 0xc0000005, 0x4cccc, 0x831c4400, 0x806c000},
    {243000, snps_ref, 0x88228fe, 0x28000440, 0x2164, 0xc0000005, 0x26666, 0x837fcc00, 0x9079800},
    {270000, snps_ref, 0x88228fe, 0x2b000020, 0x20b8, 0x40000001, 0x0, 0x0, 0x0},
    {324000, snps_ref, 0x88228fe, 0x2a000420, 0x20e2, 0xc0000005, 0x39999, 0x82553400, 0x6051000},
    {432000, snps_ref, 0x88226fe, 0x28000420, 0x2138, 0xc0000005, 0x4cccc, 0x831c4400, 0x806c000},
    {540000, snps_ref, 0x88228fe, 0x2b000000, 0x20b8, 0x40000001, 0x0, 0x0, 0x0},
    {810000, snps_ref, 0x88226fe, 0x28000000, 0x2124, 0x40000001, 0x0, 0x0, 0x0},
};
// Picked by position, so inserting or reordering eDP rows shifts these indices and silently
// changes the DP rates.
inline constexpr mpllb_state dg2_dp_rows[] = {dg2_edp_rows[0], dg2_edp_rows[3], dg2_edp_rows[6], dg2_edp_rows[7]};

// Goes into mpllb_sscen of every HDMI row, with a step of 0.
inline constexpr u32 snps_hdmi_ssc = 0x40000000;
// Columns follow the field order of mpllb_state. The row for 594000 has a 100 MHz reference,
// multiplier 43 + 16 = 59 and fraction 26214.4 / 65536 = 0.4, so 100000 * 59.4 / 10 = 594000. The
// 148500 and 74250 rows keep that multiplier and raise the TX divider exponent to 2 and 3. Order
// is free, but of two rows with the same clock only the first would be found.
inline constexpr mpllb_state dg2_hdmi_rows[] = {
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
// Catches a row lost or added by accident; a deliberate change must update the count too.
static_assert(sizeof dg2_hdmi_rows / sizeof dg2_hdmi_rows[0] == 44);

// TX equalisation by drive level 0 to 9.
inline constexpr u32 dg2_tx_eq[] = {0x680000, 0x841800, 0x983000, 0xac4c00, 0x9c0000,
                                    0xb02000, 0xbc3c00, 0xd00000, 0xcc2800, 0xf80000};

}  // namespace vmod
