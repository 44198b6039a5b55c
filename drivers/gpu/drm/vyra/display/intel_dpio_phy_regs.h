// Registers of the BROXTON/GEMINILAKE DDI PHYs (with the port PLLs in
// their lane channels) and the sideband words of the VALLEYVIEW and
// CHERRYVIEW DPIO PHYs.
//
// A BROXTON PHY's lane channel has per-lane copies of its registers (read
// from lane 0 or the lanes 0-1 copy) and a group register that writes all
// four lanes at once.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// ---------------------------------------------------------------------------
// BROXTON/GEMINILAKE.

struct bxt_phy_pwron_block;
inline constexpr hw_reg<bxt_phy_pwron_block> BXT_P_CR_GT_DISP_PWRON{0x138090};

struct bxt_phy_ctl_family_block;
using bxt_phy_ctl_family_reg = hw_reg<bxt_phy_ctl_family_block>;
// Indexed by PHY number, which must be 0, 1 or 2, the table's three entries. The offsets do not
// rise with the number (PHY 1 sits below PHY 0), so a base plus a stride could not replace the
// table.
constexpr bxt_phy_ctl_family_reg BXT_PHY_CTL_FAMILY(u32 phy)
{
    constexpr u32 offsets[] = {0x64c90, 0x64c80, 0x64ca0};
    return bxt_phy_ctl_family_reg(offsets[phy]);
}
inline constexpr u32 COMMON_RESET_DIS = 1u << 31;

// The PHY's own register space.
struct bxt_phy_block;
using bxt_phy_reg = hw_reg<bxt_phy_block>;
// The three register spaces are unevenly spaced, hence a table. phy must be below 3; in a constant
// expression a larger one does not compile, while at run time it reads past the array.
constexpr u32 bxt_phy_base(u32 phy)
{
    constexpr u32 bases[] = {0x6c000, 0x162000, 0x163000};
    return bases[phy];
}
// Every PHY-space register below resolves through here, so the offsets given are relative to the
// PHY: offset 0x24 of PHY 1 is 0x162024.
constexpr bxt_phy_reg bxt_phy_at(u32 phy, u32 offset) { return bxt_phy_reg(bxt_phy_base(phy) + offset); }

constexpr bxt_phy_reg BXT_PORT_CL1CM_DW0(u32 phy) { return bxt_phy_at(phy, 0x0); }
inline constexpr u32 PHY_POWER_GOOD = 1u << 16;
inline constexpr u32 PHY_RESERVED = 1u << 7;
constexpr bxt_phy_reg BXT_PORT_CL1CM_DW9(u32 phy) { return bxt_phy_at(phy, 0x24); }
constexpr bxt_phy_reg BXT_PORT_CL1CM_DW10(u32 phy) { return bxt_phy_at(phy, 0x28); }
inline constexpr hw_field<bxt_phy_block> IREF_CTRL_BYTE{0xff00};
// Given unshifted: it fits the eight bits of IREF_CTRL_BYTE, where it stands as 0xe400.
inline constexpr u32 IREF_CTRL_VALUE = 0xe4;
constexpr bxt_phy_reg BXT_PORT_CL1CM_DW28(u32 phy) { return bxt_phy_at(phy, 0x70); }
inline constexpr u32 OCL1_POWER_DOWN_EN = 1u << 23;
inline constexpr u32 DW28_OLDO_DYN_PWR_DOWN_EN = 1u << 22;
inline constexpr u32 SUS_CLK_CONFIG = 0x3;
// The three settings of DW28 as one mask, 0xc00003, so that they can be set or compared in one go.
inline constexpr u32 DW28_BITS = OCL1_POWER_DOWN_EN | DW28_OLDO_DYN_PWR_DOWN_EN | SUS_CLK_CONFIG;
constexpr bxt_phy_reg BXT_PORT_CL2CM_DW6(u32 phy) { return bxt_phy_at(phy, 0x358); }
inline constexpr u32 DW6_OLDO_DYN_PWR_DOWN_EN = 1u << 28;
constexpr bxt_phy_reg BXT_PORT_REF_DW3(u32 phy) { return bxt_phy_at(phy, 0x18c); }
inline constexpr u32 GRC_DONE = 1u << 22;
constexpr bxt_phy_reg BXT_PORT_REF_DW6(u32 phy) { return bxt_phy_at(phy, 0x198); }
// The code sits in the top byte of its word, while GRC_CODE_FIELDS spans the low three bytes, one
// for each of fast, slow and nominal.
inline constexpr hw_field<bxt_phy_block> GRC_CODE{0xff000000};
inline constexpr u32 GRC_CODE_FIELDS = 0xffffff;  // fast, slow and nominal
// Multiplying an eight-bit code by this copies it into three bytes: 0x5a * 0x10101 = 0x5a5a5a. The
// code must stay within eight bits, or the copies carry into one another.
inline constexpr u32 GRC_CODE_REPLICATE = 0x10101;
constexpr bxt_phy_reg BXT_PORT_REF_DW8(u32 phy) { return bxt_phy_at(phy, 0x1a0); }
inline constexpr u32 GRC_DIS = 1u << 15;
inline constexpr u32 GRC_RDY_OVRD = 1u << 1;

// Per lane channel: the lane copy that is read, the group that is written.
constexpr bxt_phy_reg bxt_phy_lane(u32 phy, u32 ch, u32 offset) { return bxt_phy_at(phy, offset + 0x400 * ch); }
// Group registers of the two channels are 0x200 apart, whereas the lane copies are 0x400 apart, so
// the two helpers cannot be swapped. For offset 0xd08, channel 1 lands at 0xf08; its lane 0 copy,
// from 0x508, is at 0x908.
constexpr bxt_phy_reg bxt_phy_grp(u32 phy, u32 ch, u32 offset) { return bxt_phy_at(phy, offset + 0x200 * ch); }

constexpr bxt_phy_reg BXT_PORT_PCS_DW10_LN01(u32 phy, u32 ch) { return bxt_phy_lane(phy, ch, 0x428); }
constexpr bxt_phy_reg BXT_PORT_PCS_DW10_GRP(u32 phy, u32 ch) { return bxt_phy_grp(phy, ch, 0xc28); }
// Covers bits 31 and 30 together; the unsigned literal keeps the shift into the top bit well
// defined.
inline constexpr u32 TX_SWING_CALC_INIT = 3u << 30;
constexpr bxt_phy_reg BXT_PORT_TX_DW2_LN0(u32 phy, u32 ch) { return bxt_phy_lane(phy, ch, 0x508); }
constexpr bxt_phy_reg BXT_PORT_TX_DW2_GRP(u32 phy, u32 ch) { return bxt_phy_grp(phy, ch, 0xd08); }
// The margin (bits 23:16) and the scale below it (bits 15:8) do not overlap, so one
// read-modify-write of the word can replace both and keep the rest.
inline constexpr hw_field<bxt_phy_block> MARGIN_000{0xff0000};
inline constexpr hw_field<bxt_phy_block> UNIQ_TRANS_SCALE{0xff00};
constexpr bxt_phy_reg BXT_PORT_TX_DW3_LN0(u32 phy, u32 ch) { return bxt_phy_lane(phy, ch, 0x50c); }
constexpr bxt_phy_reg BXT_PORT_TX_DW3_GRP(u32 phy, u32 ch) { return bxt_phy_grp(phy, ch, 0xd0c); }
inline constexpr u32 UNIQUE_TRANGE_EN_METHOD = 1u << 27;
inline constexpr u32 SCALE_DCOMP_METHOD = 1u << 26;
constexpr bxt_phy_reg BXT_PORT_TX_DW4_LN0(u32 phy, u32 ch) { return bxt_phy_lane(phy, ch, 0x510); }
constexpr bxt_phy_reg BXT_PORT_TX_DW4_GRP(u32 phy, u32 ch) { return bxt_phy_grp(phy, ch, 0xd10); }
inline constexpr hw_field<bxt_phy_block> DEEMPH{0xff000000};
constexpr bxt_phy_reg BXT_PORT_TX_DW5_LN0(u32 phy, u32 ch) { return bxt_phy_lane(phy, ch, 0x514); }
constexpr bxt_phy_reg BXT_PORT_TX_DW5_GRP(u32 phy, u32 ch) { return bxt_phy_grp(phy, ch, 0xd14); }
inline constexpr u32 DCC_DELAY_RANGE_2 = 1u << 8;
// Addresses one lane at a time, with no group counterpart here. Lanes of a pair are 0x80 apart and
// the pairs 0x200 apart, so the offsets are not a plain multiple of the lane. Lane 3 of channel 1
// is 0x538 + 0x280 + 0x400 = 0xbb8 within the PHY. lane must be 0 to 3.
constexpr bxt_phy_reg BXT_PORT_TX_DW14_LN(u32 phy, u32 ch, u32 lane)
{
    constexpr u32 lane_offsets[] = {0, 0x80, 0x200, 0x280};
    return bxt_phy_lane(phy, ch, 0x538 + lane_offsets[lane]);
}
inline constexpr u32 LATENCY_OPTIM = 1u << 30;

// The port PLL's words in the lane channel.
constexpr bxt_phy_reg BXT_PORT_PLL_EBB_0(u32 phy, u32 ch) { return bxt_phy_at(phy, 0x34 + 0x30c * ch); }
// Three bits for P1 and five for P2, which hold the largest values of intel_limits_bxt, 4 and 20.
inline constexpr hw_field<bxt_phy_block> PORT_PLL_P1{0xe000};
inline constexpr hw_field<bxt_phy_block> PORT_PLL_P2{0x1f00};
// The EBB words have a channel stride of their own, 0x30c: channel 1 of this word is at 0x344, so
// neither bxt_phy_lane nor bxt_phy_grp can address it.
constexpr bxt_phy_reg BXT_PORT_PLL_EBB_4(u32 phy, u32 ch) { return bxt_phy_at(phy, 0x38 + 0x30c * ch); }
inline constexpr u32 PORT_PLL_10BIT_CLK_ENABLE = 1u << 13;
inline constexpr u32 PORT_PLL_RECALIBRATE = 1u << 14;
// The numbered words are four bytes apart and the channels 0x280: word 3 of channel 1 is at 0x100
// + 0x280 + 0xc = 0x38c.
constexpr bxt_phy_reg BXT_PORT_PLL(u32 phy, u32 ch, u32 word) { return bxt_phy_at(phy, 0x100 + 0x280 * ch + 4 * word); }
// The masks of M2's integer, N and M2's fraction overlap, so they belong to different words; a
// mask applied to the wrong word would overwrite another field.
inline constexpr hw_field<bxt_phy_block> PORT_PLL_M2_INT{0xff};
inline constexpr hw_field<bxt_phy_block> PORT_PLL_N{0xf00};
inline constexpr hw_field<bxt_phy_block> PORT_PLL_M2_FRAC{0x3fffff};
// M2 as the divider search gives it: the integer above 22 fraction bits.
inline constexpr u32 PORT_PLL_M2_FRAC_BITS = 22;
// Gives the fraction num/den in units of 1/2^22, rounded to nearest: 2/5 becomes (8388608 + 2) / 5
// = 1677722. den must not be zero. The arithmetic is 32 bits wide, so num must stay below 1024 or
// the shift drops its top bits. num must also be below den for the result to fit a 22-bit field.
constexpr u32 bxt_m2_frac(u32 num, u32 den) { return ((num << PORT_PLL_M2_FRAC_BITS) + den / 2) / den; }
inline constexpr u32 PORT_PLL_M2_FRAC_ENABLE = 1u << 16;
// The proportional, integral and gain fields take bits 3:0, 12:8 and 18:16, so they can be
// combined into one value without clashing.
inline constexpr hw_field<bxt_phy_block> PORT_PLL_PROP_COEFF{0xf};
inline constexpr hw_field<bxt_phy_block> PORT_PLL_INT_COEFF{0x1f00};
inline constexpr hw_field<bxt_phy_block> PORT_PLL_GAIN_CTL{0x70000};
inline constexpr hw_field<bxt_phy_block> PORT_PLL_TARGET_CNT{0x3ff};
// This field starts at bit 1, not bit 0: a threshold of 5 is stored as 0xa.
inline constexpr hw_field<bxt_phy_block> PORT_PLL_LOCK_THRESHOLD{0xe};
// Bit 27 and bits 13:10. The default equals the mask because an amplitude of 15 fills all four
// bits; any other amplitude needs its own value while the mask stays.
inline constexpr u32 PORT_PLL_DCO_AMP_MASK = 0x8003c00;
inline constexpr u32 PORT_PLL_DCO_AMP_DEFAULT = 0x8003c00;  // override on, amplitude 15
constexpr bxt_phy_reg BXT_PORT_PCS_DW12_LN01(u32 phy, u32 ch) { return bxt_phy_lane(phy, ch, 0x430); }
// The lanes 2-3 copy lies 0x200 above the lanes 0-1 copy. Reading both shows whether the two pairs
// hold the same stagger, which a read of one copy cannot.
constexpr bxt_phy_reg BXT_PORT_PCS_DW12_LN23(u32 phy, u32 ch) { return bxt_phy_lane(phy, ch, 0x630); }
constexpr bxt_phy_reg BXT_PORT_PCS_DW12_GRP(u32 phy, u32 ch) { return bxt_phy_grp(phy, ch, 0xc30); }
inline constexpr u32 LANE_STAGGER_MASK = 0x1f;
inline constexpr u32 LANESTAGGER_STRAP_OVRD = 1u << 6;
// Stagger and override together, 0x5f. Clearing with this mask before setting new values leaves no
// bits of an old stagger behind.
inline constexpr u32 PCS_DW12_MASK = LANESTAGGER_STRAP_OVRD | LANE_STAGGER_MASK;

// The port PLL's control, by port.
struct bxt_port_pll_enable_block;
using bxt_port_pll_enable_reg = hw_reg<bxt_port_pll_enable_block>;
// One 32-bit register per port, indexed by port and not by PHY and channel as above: port 1 is at
// 0x46078.
constexpr bxt_port_pll_enable_reg BXT_PORT_PLL_ENABLE(u32 port) { return bxt_port_pll_enable_reg(0x46074 + 4 * port); }
inline constexpr u32 PORT_PLL_ENABLE = 1u << 31;
inline constexpr u32 PORT_PLL_LOCK = 1u << 30;
inline constexpr u32 PORT_PLL_REF_SEL = 1u << 27;
inline constexpr u32 PORT_PLL_POWER_ENABLE = 1u << 26;
inline constexpr u32 PORT_PLL_POWER_STATE = 1u << 25;

// ---------------------------------------------------------------------------
// VALLEYVIEW/CHERRYVIEW DPIO PHY words (sideband addresses, by channel).

// CHERRYVIEW: PCS01 and PCS23 copies of a channel's words.
constexpr u32 chv_pcs01(u32 ch, u32 offset) { return offset + 0x2400 * ch; }
// The PCS23 copy sits 0x200 above PCS01, and the channels are 0x2400 apart: CHV_PCS_DW0 for
// channel 1 is 0x2600 in PCS01 and 0x2800 in PCS23. A setting meant for all four lanes has to go
// to both copies.
constexpr u32 chv_pcs23(u32 ch, u32 offset) { return offset + 0x200 + 0x2400 * ch; }
inline constexpr u32 CHV_PCS_DW0 = 0x200;  // lane reset
inline constexpr u32 DPIO_PCS_TX_LANE2_RESET = 1u << 16;
inline constexpr u32 DPIO_PCS_TX_LANE1_RESET = 1u << 7;
inline constexpr u32 CHV_PCS_DW1 = 0x204;  // soft reset
inline constexpr u32 DPIO_PCS_CLK_SOFT_RESET = 1u << 5;
inline constexpr u32 CHV_PCS_REQ_SOFTRESET_EN = 1u << 23;
inline constexpr u32 CHV_PCS_DW8 = 0x220;  // clock channel
inline constexpr u32 CHV_PCS_USEDCLKCHANNEL_OVRRIDE = 1u << 20;
inline constexpr u32 CHV_PCS_USEDCLKCHANNEL = 1u << 21;
inline constexpr u32 CHV_PCS_DW9 = 0x224;  // margins
inline constexpr u32 DPIO_PCS_TX1MARGIN_MASK = 0x3fu << 10;
inline constexpr u32 CHV_PCS_DW10 = 0x228;  // swing and de-emphasis
// A PCS word serves two lanes, so the meaning of a bit depends on the copy it is written to: this
// one stands for lane 0 in PCS01 and lane 2 in PCS23, the next for lanes 1 and 3.
inline constexpr u32 DPIO_PCS_SWING_CALC_TX0_TX2 = 1u << 30;
inline constexpr u32 DPIO_PCS_SWING_CALC_TX1_TX3 = 1u << 31;
inline constexpr u32 DPIO_PCS_TX2DEEMP_MASK = 0xfu << 24;
inline constexpr u32 DPIO_PCS_TX1DEEMP_MASK = 0xfu << 16;
inline constexpr u32 CHV_PCS_DW11 = 0x22c;  // deskew and stagger mask
inline constexpr u32 DPIO_LANEDESKEW_STRAP_OVRD = 1u << 3;
inline constexpr u32 DPIO_TX_LANE_STAGGER_MASK_ALL = 0x1fu << 24;
inline constexpr u32 CHV_PCS_DW12 = 0x230;  // stagger
inline constexpr u32 CHV_PCS01_STAGGER_BASE = 0x61f40;
inline constexpr u32 CHV_PCS23_STAGGER_BASE = 0x571f40;

// Per lane.
constexpr u32 chv_tx_lane(u32 ch, u32 lane, u32 offset) { return offset + 0x2400 * ch + 0x200 * lane; }
// The CHV_TX offsets go through chv_tx_lane, which adds channel and lane: this word for lane 2 of
// channel 1 is 0x88 + 0x2400 + 0x400 = 0x2888.
inline constexpr u32 CHV_TX_DW2 = 0x88;  // margin 23:16, transition scale 15:8
inline constexpr u32 DPIO_SWING_MARGIN000_SHIFT = 16;
// Already in position, 0x9a in bits 15:8, so it is ORed in unshifted, unlike the margin, which is
// shifted up by 16.
inline constexpr u32 DPIO_UNIQ_TRANS_SCALE_DEFAULT = 0x9a00;
// The bits to preserve, that is the complement of the margin and scale fields. ANDing with it
// clears both before new values are ORed in.
inline constexpr u32 CHV_TX_DW2_KEEP = 0xff0000ff;
inline constexpr u32 CHV_TX_DW3 = 0x8c;
inline constexpr u32 DPIO_TX_UNIQ_TRANS_SCALE_EN = 1u << 27;
inline constexpr u32 CHV_TX_DW4 = 0x90;
inline constexpr u32 DPIO_SWING_DEEMPH9P5_SHIFT = 24;
// Clears just the top byte, where the de-emphasis goes after its shift by 24.
inline constexpr u32 CHV_TX_DW4_KEEP = 0x00ffffff;
inline constexpr u32 CHV_TX_DW14 = 0xb8;
inline constexpr u32 DPIO_UPAR_SHIFT = 30;

// Common words.
inline constexpr u32 CHV_CMN_DW5_CH0 = 0x8114;  // clock distribution, pipes A and C
inline constexpr u32 CHV_BUFLEFTENA1_MASK = 0x3u << 22;
// Equal to its mask, as forcing a buffer means setting both bits; clearing the mask removes the
// force. The same holds for the other three FORCE values.
inline constexpr u32 CHV_BUFLEFTENA1_FORCE = 0x3u << 22;
inline constexpr u32 CHV_BUFRIGHTENA1_MASK = 0x3u << 20;
inline constexpr u32 CHV_BUFRIGHTENA1_FORCE = 0x3u << 20;
// The same kind of two-bit fields as in CHV_CMN_DW5_CH0 but three bits lower, at 20:19 and 18:17,
// so the masks of one word must not be used on the other.
inline constexpr u32 CHV_CMN_DW1_CH1 = 0x8084;  // clock distribution, pipe B
inline constexpr u32 CHV_BUFLEFTENA2_MASK = 0x3u << 19;
inline constexpr u32 CHV_BUFLEFTENA2_FORCE = 0x3u << 19;
inline constexpr u32 CHV_BUFRIGHTENA2_MASK = 0x3u << 17;
inline constexpr u32 CHV_BUFRIGHTENA2_FORCE = 0x3u << 17;
inline constexpr u32 CHV_CMN_DW19_CH0 = 0x814c;  // clock channel use, channel 0
inline constexpr u32 CHV_CMN_DW6_CH1 = 0x8098;   // clock channel use, channel 1
inline constexpr u32 CHV_CMN_USEDCLKCHANNEL = 1u << 13;
inline constexpr u32 DPIO_DYNPWRDOWNEN_CH1 = 1u << 28;  // in CHV_CMN_DW6_CH1
// The two-bit field takes bits 30:29, directly above DPIO_DYNPWRDOWNEN_CH1 at bit 28.
inline constexpr u32 DPIO_ANYDL_POWERDOWN_SHIFT_CH1 = 29;
inline constexpr u32 CHV_CMN_DW0_CH0 = 0x8100;
// With this shift, DPIO_ALLDL_POWERDOWN becomes 0x80000 and DPIO_ANYDL_POWERDOWN 0x40000.
inline constexpr u32 DPIO_ANYDL_POWERDOWN_SHIFT_CH0 = 18;
inline constexpr u32 DPIO_ALLDL_POWERDOWN = 1u << 1;  // in the two-bit fields at those shifts
inline constexpr u32 DPIO_ANYDL_POWERDOWN = 1u << 0;
inline constexpr u32 CHV_CMN_DW28 = 0x8170;
inline constexpr u32 DPIO_CL1POWERDOWNEN = 1u << 23;
// Channel 0 has its dynamic power-down bit in this common word, channel 1 in CHV_CMN_DW6_CH1, so
// changing both channels takes two sideband words.
inline constexpr u32 DPIO_DYNPWRDOWNEN_CH0 = 1u << 22;
inline constexpr u32 DPIO_SUS_CLK_CONFIG_GATE_CLKREQ = 0x3;
inline constexpr u32 CHV_CMN_DW30 = 0x8178;
inline constexpr u32 DPIO_CL2_LDOFUSE_PWRENB = 1u << 6;

// VALLEYVIEW: channel 0 words; channel 1 adds 0x200 (lane-3 de-emphasis:
// 0x2400).
constexpr u32 vlv_ch(u32 ch, u32 offset) { return offset + 0x200 * ch; }
// The VLV_PCS and VLV_TX words are channel 0 addresses for vlv_ch: this one becomes 0x8400 on
// channel 1.
inline constexpr u32 VLV_PCS_DW0 = 0x8200;
inline constexpr u32 VLV_PCS_DW1 = 0x8204;
inline constexpr u32 VLV_PCS_DW8 = 0x8220;
inline constexpr u32 VLV_PCS_DW9 = 0x8224;
inline constexpr u32 VLV_PCS_DW11 = 0x822c;
inline constexpr u32 VLV_PCS_DW12 = 0x8230;
inline constexpr u32 VLV_PCS_DW14 = 0x8238;
inline constexpr u32 VLV_PCS_DW23 = 0x825c;
inline constexpr u32 VLV_TX_DW2 = 0x8288;
inline constexpr u32 VLV_TX_DW3 = 0x828c;
inline constexpr u32 VLV_TX_DW4 = 0x8290;
inline constexpr u32 VLV_TX_DW5 = 0x8294;
inline constexpr u32 VLV_TX_DW11 = 0x82ac;
inline constexpr u32 VLV_TX_DW14 = 0x82b8;
// Takes the channel itself and must not go through vlv_ch, whose stride is 0x200: channel 1 is at
// 0x2a90.
constexpr u32 VLV_TX3_DW4(u32 ch) { return 0x690 + 0x2400 * ch; }
inline constexpr u32 DPIO_TX_OCALINIT_EN = 1u << 31;

// ---------------------------------------------------------------------------
// VALLEYVIEW/CHERRYVIEW display registers (offsets from the display base).

struct vlv_dpio_ctl_block;
// Needs the device info because the display base is a per-platform value, so the address is known
// only at run time.
constexpr hw_reg<vlv_dpio_ctl_block> VLV_DPIO_CTL(const device_info_record& info)
{
    return hw_reg<vlv_dpio_ctl_block>(info.display_mmio_offset + 0x2110);
}
inline constexpr u32 DPIO_CMNRST = 1u << 0;
struct chv_phy_status_block;
inline constexpr hw_reg<chv_phy_status_block> CHV_PHY_STATUS{0x1e0104};  // absolute
// The bits run downwards, PHY 0 at bit 31 and PHY 1 at bit 30; every non-zero phy yields bit 30.
constexpr u32 PHY_POWERGOOD(u32 phy) { return phy == 0 ? 1u << 31 : 1u << 30; }
struct chv_port_d_lanes_block;
constexpr hw_reg<chv_port_d_lanes_block> CHV_PORT_D_LANES_READY(const device_info_record& info)
{
    return hw_reg<chv_port_d_lanes_block>(info.display_mmio_offset + 0x6600);
}
inline constexpr u32 CHV_PORT_D_READY_MASK = 0xf;

}  // namespace vmod
