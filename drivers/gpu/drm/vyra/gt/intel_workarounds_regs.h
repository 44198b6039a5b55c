// The workaround rows of each platform: the registers they touch and the
// rows as the hardware wants them applied. What each bit means is the
// hardware's; a row's kind says how it is written and checked:
//   wa_write     R := v           clear all, set v, check all
//   wa_or        R |= v           clear v, set v, check v
//   wa_rmw       R: clear c, set s (check c | s)
//   wa_masked_en / wa_masked_dis / wa_masked_field: masked registers, the
//                upper 16 bits select what the write changes
//   wa_nonpriv   a whitelist row: the register word with access flags
// unverified() drops a row from verification (registers that read back
// something else).
#pragma once

#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_workarounds.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

namespace vmod {

// With clr all ones nothing read back survives, so v must be the complete register value, and all
// 32 bits are compared at verification.
constexpr wa_entry wa_write(vyra_reg r, u32 v) { return {r.offset, ~0u, v, ~0u, 0}; }
// Putting v in clr as well keeps clr nonzero, which selects the read-modify-write; with clr 0 the
// row would be written unread and wipe the other bits. Adding 0x100 to a register holding 0x3
// gives 0x103. A v of 0 would lose this property.
constexpr wa_entry wa_or(vyra_reg r, u32 v) { return {r.offset, v, v, v, 0}; }
// Checking clr | set means that bits meant to end up zero are verified too, not just those set.
// With set 0 the row purely clears. clr must not be 0, or the row turns into a plain unread write.
constexpr wa_entry wa_rmw(vyra_reg r, u32 clr, u32 set) { return {r.offset, clr, set, clr | set, 0}; }
// clr stays 0 because the write itself names the bits it changes, so no read is needed: 0x40 goes
// out as 0x00400040. v has to fit in the lower 16 bits.
constexpr wa_entry wa_masked_en(vyra_reg r, u32 v) { return {r.offset, 0, masked_bit_enable(v), v, 1}; }
// The select half carries v while the value half stays zero, so 0x1 goes out as 0x00010000. read
// is still v, so verification expects those bits to be zero.
constexpr wa_entry wa_masked_dis(vyra_reg r, u32 v) { return {r.offset, 0, masked_bit_disable(v), v, 1}; }
// v must lie inside mask, and mask must fit in 16 bits. Mask 0x6 with v 0x4 gives 0x00060004,
// which sets bit 2 and clears bit 1. Only the lower half is checked, never the select bits.
constexpr wa_entry wa_masked_field(vyra_reg r, u32 mask, u32 v) { return {r.offset, 0, mask << 16 | v, mask, 1}; }
// The flags share a word with the offset without colliding: register offsets are multiples of 4,
// leaving bit 0 free, and lie far below bit 28. The other fields stay 0, so the row carries no
// value to write or check.
constexpr wa_entry wa_nonpriv(vyra_reg r, u32 flags = 0) { return {r.offset | flags, 0, 0, 0, 0}; }
// The register a row writes (a whitelist row's word is no register).
constexpr vyra_reg wa_register(const wa_entry& wa) { return vyra_reg(wa.reg); }
// Takes the row by value, so it can wrap any of the builders above inside a constant table.
constexpr wa_entry unverified(wa_entry e)
{
    // clr and set are kept, so the row is still written; only the check is dropped.
    e.read = 0;
    return e;
}

inline constexpr u32 NONPRIV_RD = RING_FORCE_TO_NONPRIV_ACCESS_RD;
inline constexpr u32 NONPRIV_RD_RANGE4 = RING_FORCE_TO_NONPRIV_ACCESS_RD | RING_FORCE_TO_NONPRIV_RANGE_4;

// ---------------------------------------------------------------------------
// Registers.

// Multicast steering and the engines' NONPRIV slots.
inline constexpr u32 GEN8_MCR_SLICE_SUBSLICE_MASK = 0x7f000000;
inline constexpr vyra_reg XEHP_SLICE_UNIT_LEVEL_STEER{0xfd0};
inline constexpr vyra_reg XEHP_SQCM_STEER{0xfd8};
inline constexpr u32 XEHP_STEER_TO_DEFAULT = 0x02000000;
// Slots are 4 bytes apart, and i must stay below RING_MAX_NONPRIV_SLOTS. For base 0x2000 the last
// slot, 11, is at 0x24fc; an i of 12 would address 0x2500, outside the slots.
constexpr vyra_reg RING_FORCE_TO_NONPRIV(u32 base, u32 i) { return vyra_reg(base + 0x4d0 + 4 * i); }
constexpr vyra_reg RING_NOPID(u32 base) { return vyra_reg(base + 0x94); }
// Engine-relative registers rows name.
constexpr vyra_reg RING_CMD_CCTL_24C(u32 base) { return vyra_reg(base + 0x24c); }
constexpr vyra_reg RING_CTX_TIMESTAMP(u32 base) { return vyra_reg(base + 0x3a8); }
constexpr vyra_reg RING_PERF_SEL(u32 base) { return vyra_reg(base + 0x8c); }
constexpr vyra_reg VDBOX_CGCTL3F10(u32 base) { return vyra_reg(base + 0x3f10); }
inline constexpr u32 IECPUNIT_CLKGATE_DIS = 1u << 22;
constexpr vyra_reg VD_HEVC_2000(u32 base) { return vyra_reg(base + 0x2000); }
constexpr vyra_reg VD_HEVC_2014(u32 base) { return vyra_reg(base + 0x2014); }
constexpr vyra_reg VD_HEVC_23B0(u32 base) { return vyra_reg(base + 0x23b0); }

// Render and GT registers.
inline constexpr vyra_reg MI_MODE_GEN4{0x209c};
inline constexpr vyra_reg RCS_INSTPM{0x20c0};
// The gen4 and gen6 rows use this address; the gen7 and gen8 rows use CACHE_MODE_0_GEN7 at 0x7000.
// Swapping the two names writes an unrelated register.
inline constexpr vyra_reg CACHE_MODE_0{0x2120};
inline constexpr vyra_reg RCS_ECOSKPD{0x208c};
inline constexpr vyra_reg GEN6_GFX_MODE_2084{0x2084};
inline constexpr vyra_reg GEN7_FF_SLICE_CS_CHICKEN2{0x2090};
inline constexpr vyra_reg RCS_FF_THREAD_MODE{0x20a0};
inline constexpr vyra_reg RCS_GT_MODE_GEN6{0x20d0};
inline constexpr vyra_reg GEN9_CSFE_CHICKEN1_RCS{0x20d4};
inline constexpr vyra_reg FF_SLICE_CS_CHICKEN1{0x20e0};
// Not the register of GEN7_FF_SLICE_CS_CHICKEN2, which is at 0x2090, despite the near-identical
// name.
inline constexpr vyra_reg FF_SLICE_CS_CHICKEN2{0x20e4};
inline constexpr vyra_reg GEN9_CS_DEBUG_MODE1{0x20ec};
inline constexpr vyra_reg GEN7_RC_CTRL_21D0{0x21d0};
inline constexpr vyra_reg GEN12_FF_MODE2_2050{0x2050};
inline constexpr vyra_reg GEN11_MISC_CHICKEN_2248{0x2248};
inline constexpr vyra_reg GEN7_GFX_MODE{0x229c};
inline constexpr vyra_reg PS_INVOCATION_COUNT{0x2348};
inline constexpr vyra_reg GEN6_GFX_MODE{0x2520};
inline constexpr vyra_reg GEN8_CS_CHICKEN1{0x2580};
inline constexpr vyra_reg GEN11_GAM_CHICKEN_4080{0x4080};
inline constexpr vyra_reg GAMT_ECO_REG_RW_IA{0x4ab0};
inline constexpr vyra_reg GAMT_CHKN_BIT_REG{0x4ab8};
inline constexpr vyra_reg GEN11_GACB_PERF_CTRL{0x4b80};
inline constexpr vyra_reg MMCD_MISC_CTRL{0x4ddc};
inline constexpr vyra_reg GEN9_WM_CHICKEN3{0x5588};
// Written by plain read-modify-write rows, whereas GEN12_FF_MODE2_2050 takes masked writes. A
// masked helper here would put its select bits into real register bits.
inline constexpr vyra_reg GEN12_FF_MODE2{0x6604};
inline constexpr vyra_reg CACHE_MODE_0_GEN7{0x7000};
inline constexpr vyra_reg CACHE_MODE_1{0x7004};
inline constexpr vyra_reg GEN7_GT_MODE{0x7008};
// The generation in a register name is no limit on where it is used: ivb_gt writes this one, and
// tgl_rcs_whitelist exposes it.
inline constexpr vyra_reg GEN7_COMMON_SLICE_CHICKEN1{0x7010};
inline constexpr vyra_reg HIZ_CHICKEN{0x7018};
inline constexpr vyra_reg GEN11_SLICE_ECO_CHICKEN_7020{0x7020};
inline constexpr vyra_reg GEN11_SLICE_ECO_CHICKEN_7024{0x7024};
inline constexpr vyra_reg GEN11_COMMON_SLICE_CHICKEN3{0x7034};
inline constexpr vyra_reg HDC_CHICKEN0{0x7300};
inline constexpr vyra_reg GEN8_HDC_CHICKEN1{0x7304};
inline constexpr vyra_reg GEN9_SLICE_COMMON_ECO_CHICKEN1{0x731c};
inline constexpr vyra_reg GT_UCGCTL4{0x940c};
inline constexpr vyra_reg GEN11_UNSLICE_CLKGATE_9434{0x9434};
inline constexpr vyra_reg GEN11_SUBSLICE_CLKGATE_94D4{0x94d4};
inline constexpr vyra_reg GEN11_UNSLCGCTL_94E4{0x94e4};
inline constexpr vyra_reg GEN11_SUBSLICE_CLKGATE_9524{0x9524};
inline constexpr vyra_reg GEN11_SUBSLICE_CLKGATE2_9528{0x9528};
inline constexpr vyra_reg GEN11_SCRATCH2{0x9550};
inline constexpr vyra_reg GEN8_L3CNTLREG_B000{0xb000};
inline constexpr vyra_reg GEN8_GARBCNTL{0xb004};
inline constexpr vyra_reg GEN9_LNCF_B008{0xb008};
inline constexpr vyra_reg GEN7_L3CNTLREG1{0xb010};
inline constexpr vyra_reg GEN7_L3SQCREG1{0xb01c};
inline constexpr vyra_reg GEN7_L3CNTLREG2{0xb030};
inline constexpr vyra_reg GEN7_L3CNTLREG3{0xb034};
inline constexpr vyra_reg HSW_SCRATCH1{0xb038};
// Distinct from GEN7_L3SQCREG1 at 0xb01c; ivb_gt writes that one, rcs_gen9_lp this one.
inline constexpr vyra_reg GT_L3SQCREG1{0xb100};
inline constexpr vyra_reg GEN9_SCRATCH1{0xb11c};
inline constexpr vyra_reg GEN8_LQSC_RO_PERF_DIS{0xb140};
inline constexpr vyra_reg GEN11_GLBLINVL{0xb404};
inline constexpr vyra_reg GEN11_LSN_UNSLCVC{0xb43c};
inline constexpr vyra_reg GEN7_HALF_SLICE_CHICKEN1{0xe100};
inline constexpr vyra_reg HALF_SLICE_CHICKEN2{0xe180};
inline constexpr vyra_reg HALF_SLICE_CHICKEN3{0xe184};
inline constexpr vyra_reg GEN9_HALF_SLICE_CHICKEN5{0xe188};
inline constexpr vyra_reg GEN10_SAMPLER_MODE{0xe18c};
inline constexpr vyra_reg GEN9_HALF_SLICE_CHICKEN7{0xe194};
inline constexpr vyra_reg GEN11_SAMPLER_E420{0xe420};
inline constexpr vyra_reg GEN9_ROW_CHICKEN4{0xe48c};
inline constexpr vyra_reg HSW_ROW_CHICKEN3{0xe49c};
inline constexpr vyra_reg GEN8_ROW_CHICKEN{0xe4f0};
inline constexpr vyra_reg RCS_ROW_CHICKEN2{0xe4f4};
inline constexpr vyra_reg GEN11_SCRATCH_E5F4{0xe5f4};

// Values the builders compute around.
inline constexpr u32 GEN11_STATE_CACHE_REDIRECT_TO_CS = 0x200;  // OR-ed into 0x7034's value read at build
inline constexpr u32 GEN9_IZ_HASHING_MASK = 0x3f;              // field of GEN7_GT_MODE
inline constexpr u32 BDW_HDC_BASE_BIT = 0x20;                  // HDC_CHICKEN0 bit of non-GT3 BROADWELL
// Already contains BDW_HDC_BASE_BIT (0x4000 | 0x20), so it is a complete value rather than an
// addition to it.
inline constexpr u32 BDW_HDC_GT3_BITS = 0x4020;

// ---------------------------------------------------------------------------
// GT lists.

inline constexpr wa_entry gen9_gt_ecochk_bypass[] = {wa_or(GAM_ECOCHK, 0x100)};
inline constexpr wa_entry gen9_gt_llc[] = {wa_or(MMCD_MISC_CTRL, 0x88000000)};
// Same register as gen9_gt_ecochk_bypass. When a list takes both, they merge into one row with
// clr, set and read all 0x2000100; the bits are disjoint, so neither overrides the other.
inline constexpr wa_entry gen9_gt_tail[] = {wa_or(GAM_ECOCHK, 0x2000000)};
// Both rows name one register and so merge into a single masked write, 0x01010100, which clears
// bit 0 and sets bit 8.
inline constexpr wa_entry gen4_gt[] = {wa_masked_dis(CACHE_MODE_0, 0x1), wa_masked_en(CACHE_MODE_0, 0x100)};
inline constexpr wa_entry gen12_gt_tail[] = {wa_or(GEN11_SCRATCH2, 0x200)};
// The mask covers bits 30:24, and the default lies inside it, so the old selection is fully
// replaced while bit 31 and the low 24 bits survive: 0x85000000 becomes 0x82000000.
inline constexpr wa_entry xehpsdv_gt[] = {
    wa_rmw(XEHP_SLICE_UNIT_LEVEL_STEER, GEN8_MCR_SLICE_SUBSLICE_MASK, XEHP_STEER_TO_DEFAULT),
    wa_rmw(XEHP_SQCM_STEER, GEN8_MCR_SLICE_SUBSLICE_MASK, XEHP_STEER_TO_DEFAULT),
};
inline constexpr wa_entry dg1_gt_early_step[] = {wa_or(GEN11_SUBSLICE_CLKGATE_94D4, 0x30000)};
inline constexpr wa_entry dg1_gt[] = {wa_or(GEN11_SUBSLICE_CLKGATE2_9528, 0x200), wa_or(GEN11_UNSLCGCTL_94E4, 0x80000)};
// Holds the same three settings as dg1_gt_early_step and dg1_gt together, so a change to one of
// them usually needs a look at the others.
inline constexpr wa_entry tgl_uy_gt_early_step[] = {
    wa_or(GEN11_SUBSLICE_CLKGATE2_9528, 0x200),
    wa_or(GEN11_SUBSLICE_CLKGATE_94D4, 0x30000),
    wa_or(GEN11_UNSLCGCTL_94E4, 0x80000),
};
// The first row replaces scattered bits of one register: 0xffff loses 0x300f, leaving 0xcff0, and
// gains 0x1001, giving 0xdff1. The remaining rows only add bits.
inline constexpr wa_entry icl_gt[] = {
    wa_rmw(GEN11_GACB_PERF_CTRL, 0x300f, 0x1001),
    wa_or(GEN11_LSN_UNSLCVC, 0x280),
    wa_or(GEN11_GAM_CHICKEN_4080, 0x80),
    wa_or(GAMT_CHKN_BIT_REG, 0x80000000),
    wa_or(GEN11_UNSLICE_CLKGATE_9434, 0x108),
    wa_or(GEN11_UNSLCGCTL_94E4, 0x20),
    wa_or(GEN11_SUBSLICE_CLKGATE_9524, 0x10000),
};
inline constexpr wa_entry icl_gt_subslice_clkgate[] = {wa_or(GEN11_SUBSLICE_CLKGATE_94D4, 0x30000)};
// Clears the very bit that gen12_gt_tail sets, and verification expects it to read zero. The two
// tails must not end up in the same list, where the later one would win.
inline constexpr wa_entry icl_gt_tail[] = {wa_rmw(GEN11_SCRATCH2, 0x200, 0)};
inline constexpr wa_entry skl_cfl_gt[] = {wa_or(GT_UCGCTL4, 0x4000), wa_or(GAMT_ECO_REG_RW_IA, 0x40000)};
inline constexpr wa_entry kbl_gt_early_step[] = {wa_or(GAMT_CHKN_BIT_REG, 0x10000000)};
// This and skl_gt_early_step are the two rows of skl_cfl_gt in separate arrays, so that one can be
// added without the other.
inline constexpr wa_entry skl_gt_ucgctl[] = {wa_or(GT_UCGCTL4, 0x4000)};
inline constexpr wa_entry skl_gt_early_step[] = {wa_or(GAMT_ECO_REG_RW_IA, 0x40000)};
// The first row replaces the whole register, zeroing every bit except 0x8000000. The second is
// written but not checked, and the last only clears a bit.
inline constexpr wa_entry hsw_gt[] = {
    wa_write(HSW_SCRATCH1, 0x8000000),
    unverified(wa_masked_en(HSW_ROW_CHICKEN3, 0x40)),
    wa_rmw(RCS_FF_THREAD_MODE, 0x8000, 0),
};
inline constexpr wa_entry vlv_gt[] = {wa_rmw(GEN7_L3CNTLREG3, 0x8000000, 0), wa_write(GEN7_L3CNTLREG1, 0xd30000)};
// The two wa_write rows carry full register values, so changing one bit means restating the entire
// word. The last row is shared with vlv_gt.
inline constexpr wa_entry ivb_gt[] = {
    wa_masked_dis(GEN7_COMMON_SLICE_CHICKEN1, 0x400),
    wa_write(GEN7_L3SQCREG1, 0x3c47ff8c),
    wa_write(GEN7_L3CNTLREG2, 0x20000000),
    wa_rmw(GEN7_L3CNTLREG3, 0x8000000, 0),
};
inline constexpr wa_entry ilk_gt_tail[] = {wa_masked_en(RCS_ECOSKPD, 0x4000)};
// The clearing row of gen4_gt on its own, without the 0x100 enable.
inline constexpr wa_entry gen4_only_gt[] = {wa_masked_dis(CACHE_MODE_0, 0x1)};

// ---------------------------------------------------------------------------
// Context lists (render engine).

inline constexpr wa_entry gen9_ctx_llc[] = {
    wa_masked_en(COMMON_SLICE_CHICKEN2, 0x2000),
    wa_masked_en(GEN9_HALF_SLICE_CHICKEN7, 0x100),
};
// The two HDC_CHICKEN0 rows merge into one write, 0x80308030. GEN9_HALF_SLICE_CHICKEN7 also
// appears in gen9_ctx_llc; with both arrays in a list its row becomes 0x01140114.
inline constexpr wa_entry gen9_ctx[] = {
    wa_masked_en(GEN8_ROW_CHICKEN, 0x8100),
    wa_masked_en(GEN9_HALF_SLICE_CHICKEN7, 0x14),
    wa_masked_en(CACHE_MODE_1, 0x42),
    wa_masked_dis(GEN9_HALF_SLICE_CHICKEN5, 0x8),
    wa_masked_en(HDC_CHICKEN0, 0x8020),
    wa_masked_en(HDC_CHICKEN0, 0x10),
};
inline constexpr wa_entry gen9_ctx_skl_family[] = {wa_masked_en(HALF_SLICE_CHICKEN3, 0x2)};
// The two GEN8_CS_CHICKEN1 rows cover different bits and merge to 0x00070004: bits 0 and 1
// cleared, bit 2 set. gen9_whitelist exposes this register to unprivileged batches, so the value
// here is a starting default.
inline constexpr wa_entry gen9_ctx_tail[] = {
    wa_masked_en(HALF_SLICE_CHICKEN2, 0x2000),
    wa_masked_dis(GEN8_CS_CHICKEN1, 0x1),
    wa_masked_field(GEN8_CS_CHICKEN1, 0x6, 0x4),
};
inline constexpr wa_entry gen9_ctx_lp[] = {wa_masked_en(GEN9_WM_CHICKEN3, 0x200)};
// The GEN7_GT_MODE row writes 0x02800200, setting bit 9 and clearing bit 7. HDC_CHICKEN0's 0x810
// shares no bits with the BROADWELL values above, so they can be merged into the same row.
inline constexpr wa_entry gen8_ctx[] = {
    wa_masked_en(RCS_INSTPM, 0x80),
    wa_masked_en(MI_MODE_GEN4, 0x4000),
    wa_masked_en(GEN8_ROW_CHICKEN, 0x100),
    wa_masked_en(HDC_CHICKEN0, 0x810),
    wa_masked_dis(CACHE_MODE_0_GEN7, 0x4),
    wa_masked_en(CACHE_MODE_1, 0x40),
    wa_masked_field(GEN7_GT_MODE, 0x280, 0x200),
};
// The two GEN12_FF_MODE2 rows own separate bytes and merge to clr 0xffff0000, set 0xe0040000,
// leaving the low 16 bits outside the change. Both must stay unverified, since merging in a
// checked row would bring the check back.
inline constexpr wa_entry gen12_ctx[] = {
    unverified(wa_rmw(GEN12_FF_MODE2, 0xff0000, 0x40000)),
    wa_masked_en(GEN8_HDC_CHICKEN1, 0x200),
    wa_masked_field(GEN8_CS_CHICKEN1, 0x6, 0x2),
    unverified(wa_rmw(GEN12_FF_MODE2, 0xff000000, 0xe0000000)),
};
// Merged with the GEN8_HDC_CHICKEN1 row of gen12_ctx, the first row gives 0x12000200: bit 12
// cleared, bit 9 set.
inline constexpr wa_entry dg1_ctx[] = {wa_masked_dis(GEN8_HDC_CHICKEN1, 0x1000), wa_masked_en(HIZ_CHICKEN, 0x4000)};
// The first row of the version-11 list is built from the register's value.
inline constexpr wa_entry icl_ctx[] = {
    wa_masked_en(GEN11_SCRATCH_E5F4, 0x10),
    unverified(wa_masked_en(GEN11_SAMPLER_E420, 0x10)),
    wa_masked_field(GEN8_CS_CHICKEN1, 0x6, 0x2),
    wa_masked_en(GEN10_SAMPLER_MODE, 0x20),
    wa_write(GEN11_SLICE_ECO_CHICKEN_7020, 0xfffffffe),
    {GEN11_SLICE_ECO_CHICKEN_7024.offset, 0, 0xffffffff, 0, 0},
    wa_masked_en(GEN9_ROW_CHICKEN4, 0x80),
};
inline constexpr wa_entry cfl_ctx[] = {wa_masked_en(COMMON_SLICE_CHICKEN2, 0x100), wa_masked_en(GEN7_HALF_SLICE_CHICKEN1, 0x10)};
inline constexpr wa_entry glk_ctx[] = {wa_masked_en(COMMON_SLICE_CHICKEN2, 0x100)};
inline constexpr wa_entry kbl_ctx_mid_step[] = {wa_masked_en(COMMON_SLICE_CHICKEN2, 0x100)};
// Together with kbl_ctx_mid_step this equals cfl_ctx; it is split so that the
// COMMON_SLICE_CHICKEN2 row can be left out.
inline constexpr wa_entry kbl_ctx[] = {wa_masked_en(GEN7_HALF_SLICE_CHICKEN1, 0x10)};
// Both registers also have rows in the shared gen9 arrays. Bit 0x20 joins the 0x8100 of gen9_ctx,
// making the GEN8_ROW_CHICKEN write 0x81208120.
inline constexpr wa_entry bxt_ctx[] = {wa_masked_en(GEN8_ROW_CHICKEN, 0x20), wa_masked_en(COMMON_SLICE_CHICKEN2, 0x100)};
inline constexpr wa_entry chv_ctx[] = {wa_masked_en(GEN8_ROW_CHICKEN, 0x20), wa_masked_en(HIZ_CHICKEN, 0x8000)};
inline constexpr wa_entry bdw_ctx[] = {
    wa_masked_en(GEN8_ROW_CHICKEN, 0x20),
    wa_masked_en(RCS_ROW_CHICKEN2, 0x1),
    wa_masked_en(HALF_SLICE_CHICKEN3, 0x2),
};
inline constexpr wa_entry gen6_gen7_ctx[] = {wa_masked_en(RCS_INSTPM, 0x80)};

// ---------------------------------------------------------------------------
// Engine lists (render engine; conditions in the builder).

inline constexpr wa_entry rcs_tgl_early_misc[] = {wa_or(GEN11_MISC_CHICKEN_2248, 0x800)};
inline constexpr wa_entry rcs_tgl_uy_early[] = {wa_or(GEN8_L3CNTLREG_B000, 0x40000000)};
// RCS_FF_THREAD_MODE is the one unmasked register here, hence wa_or between two masked rows.
inline constexpr wa_entry rcs_gen12_a[] = {
    wa_masked_en(RCS_ROW_CHICKEN2, 0x4000),
    wa_or(RCS_FF_THREAD_MODE, 0x80000),
    wa_masked_en(GEN9_CS_DEBUG_MODE1, 0x2),
};
// The RCS_ROW_CHICKEN2 bit merges with the one in rcs_gen12_a when both are added, giving
// 0x41004100.
inline constexpr wa_entry rcs_gen12_b[] = {wa_masked_en(RCS_ROW_CHICKEN2, 0x100), wa_masked_en(GEN9_ROW_CHICKEN4, 0x200)};
inline constexpr wa_entry rcs_gen12_c[] = {wa_masked_en(GEN12_FF_MODE2_2050, 0x1080)};
inline constexpr wa_entry rcs_gen12_d[] = {wa_masked_en(GEN10_SAMPLER_MODE, 0x8000)};
// The two GEN8_GARBCNTL rows merge to clr 0x0fc0007f, set 0x0fc00001: the upper field is filled
// with ones while the low seven bits are replaced by 1. The GEN11_GLBLINVL row likewise leaves
// only bit 5 set within 0xfe0.
inline constexpr wa_entry rcs_icl[] = {
    wa_masked_en(GEN7_FF_SLICE_CS_CHICKEN2, 0x20),
    wa_or(GEN8_GARBCNTL, 0xfc00000),
    wa_rmw(GEN8_GARBCNTL, 0x7f, 0x1),
    wa_rmw(GEN11_GLBLINVL, 0xfe0, 0x20),
    wa_or(GEN8_L3SQCREG4, 0x40),
    wa_or(GEN8_L3CNTLREG_B000, 0x40000000),
    wa_rmw(GEN8_LQSC_RO_PERF_DIS, 0x80000, 0),
    wa_masked_en(GEN9_CSFE_CHICKEN1_RCS, 0x80),
    wa_or(RCS_FF_THREAD_MODE, 0x80000),
    wa_masked_en(GEN9_CS_DEBUG_MODE1, 0x2),
};
inline constexpr wa_entry rcs_gen9_12[] = {wa_masked_en(FF_SLICE_CS_CHICKEN1, 0x4000)};
inline constexpr wa_entry rcs_skl_family[] = {wa_or(GEN8_GARBCNTL, 0x80)};
inline constexpr wa_entry rcs_bxt[] = {wa_masked_en(FF_SLICE_CS_CHICKEN2, 0x400)};
inline constexpr wa_entry rcs_gen9[] = {wa_masked_en(GEN9_CSFE_CHICKEN1_RCS, 0x4), wa_or(GEN9_SCRATCH1, 0x4)};
// Some registers get one bit set and another cleared. The GEN8_L3SQCREG4 rows merge to clr
// 0x600000, set 0x200000. GEN9_SCRATCH1 joins the rcs_gen9 row as clr 0x104, set 0x4, so both bits
// stay checked.
inline constexpr wa_entry rcs_gen9_lp[] = {
    wa_rmw(GT_L3SQCREG1, 0xffc000, 0xf84000),
    wa_or(GEN8_L3SQCREG4, 0x200000),
    wa_rmw(GEN9_LNCF_B008, 0x1, 0),
    wa_rmw(GEN8_L3SQCREG4, 0x400000, 0),
    wa_rmw(GEN9_SCRATCH1, 0x100, 0),
};
// rcs_gen7 clears bit 0 of the same CACHE_MODE_0_GEN7; merged with the 0x4 here, the write is
// 0x00050000.
inline constexpr wa_entry rcs_hsw[] = {wa_masked_en(HALF_SLICE_CHICKEN3, 0x200), wa_masked_dis(CACHE_MODE_0_GEN7, 0x4)};
// The second row forces three 3-bit groups to zero, at bits 4, 12 and 16 (0x70 | 0x7000 |
// 0x70000), and verification expects them to stay zero.
inline constexpr wa_entry rcs_vlv_ivb[] = {
    wa_masked_en(GEN7_FF_SLICE_CS_CHICKEN2, 0x400),
    wa_rmw(RCS_FF_THREAD_MODE, 0x77070, 0),
};
// Includes the 0x8 of rcs_ivb_gt1 and adds 0x8000, going out as 0x80088008.
inline constexpr wa_entry rcs_vlv[] = {wa_masked_en(GEN7_HALF_SLICE_CHICKEN1, 0x8008)};
inline constexpr wa_entry rcs_ivb_gt1[] = {wa_masked_en(GEN7_HALF_SLICE_CHICKEN1, 0x8)};
inline constexpr wa_entry rcs_gen7[] = {
    wa_masked_en(GEN7_GFX_MODE, 0x2800),
    wa_masked_dis(CACHE_MODE_0_GEN7, 0x1),
    wa_masked_en(CACHE_MODE_1, 0x40),
    wa_masked_field(GEN7_GT_MODE, 0x280, 0x200),
};
inline constexpr wa_entry rcs_gen6_7[] = {wa_masked_en(MI_MODE_GEN4, 0x4000)};
// Uses the older addresses of the mode registers, but RCS_GT_MODE_GEN6 takes the same field and
// value as GEN7_GT_MODE does in rcs_gen7. The two CACHE_MODE_0 rows merge to 0x00210000.
inline constexpr wa_entry rcs_gen6[] = {
    wa_masked_en(GEN6_GFX_MODE, 0x2000),
    wa_masked_en(GEN6_GFX_MODE_2084, 0x400),
    wa_masked_en(GEN7_FF_SLICE_CS_CHICKEN2, 0x22),
    wa_masked_field(RCS_GT_MODE_GEN6, 0x280, 0x200),
    wa_masked_dis(CACHE_MODE_0, 0x1),
    wa_masked_dis(CACHE_MODE_0, 0x20),
};
// Shares MI_MODE_GEN4 with rcs_gen6_7; a list holding both writes 0x40404040 once.
inline constexpr wa_entry rcs_gen4_6[] = {wa_masked_en(MI_MODE_GEN4, 0x40)};
inline constexpr wa_entry rcs_gen4[] = {unverified(wa_masked_en(GEN7_RC_CTRL_21D0, 0x10))};

// ---------------------------------------------------------------------------
// Whitelists.

inline constexpr wa_entry gen9_whitelist[] = {
    wa_nonpriv(GEN11_MISC_CHICKEN_2248),
    wa_nonpriv(GEN8_CS_CHICKEN1),
    wa_nonpriv(GEN8_HDC_CHICKEN1),
    wa_nonpriv(COMMON_SLICE_CHICKEN2),
};
// The first row's word is 0x2348 | 0x10000001 = 0x10002349, a read-only grant over a range of
// registers. The other two have no flags, so their words are the bare offsets.
inline constexpr wa_entry tgl_rcs_whitelist[] = {
    wa_nonpriv(PS_INVOCATION_COUNT, NONPRIV_RD_RANGE4),
    wa_nonpriv(GEN7_COMMON_SLICE_CHICKEN1),
    wa_nonpriv(HIZ_CHICKEN),
};
// Each row takes one NONPRIV slot, so these four and whatever else joins the list must fit in
// RING_MAX_NONPRIV_SLOTS.
inline constexpr wa_entry icl_rcs_whitelist[] = {
    wa_nonpriv(GEN9_HALF_SLICE_CHICKEN7),
    wa_nonpriv(GEN10_SAMPLER_MODE),
    wa_nonpriv(GEN9_SLICE_COMMON_ECO_CHICKEN1),
    wa_nonpriv(PS_INVOCATION_COUNT, NONPRIV_RD_RANGE4),
};
inline constexpr wa_entry cfl_rcs_whitelist[] = {wa_nonpriv(PS_INVOCATION_COUNT, NONPRIV_RD_RANGE4)};
inline constexpr wa_entry glk_rcs_whitelist[] = {wa_nonpriv(GEN9_SLICE_COMMON_ECO_CHICKEN1)};
// rcs_gen9_lp sets and clears bits in this same register, so on an engine with both lists
// unprivileged writes could change a value that its engine list established.
inline constexpr wa_entry skl_rcs_whitelist[] = {wa_nonpriv(GEN8_L3SQCREG4)};

}  // namespace vmod
