// Clock gating and chicken-bit settings per platform, chosen once into the
// display hook table and applied at load, on resume and after a reset.
#include "drivers/gpu/drm/vyra/display/intel_clock_gating_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_plane_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/intel_step.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/pci.h>
#include <vantu/delay.h>

namespace vmod {

namespace {

// Applies fixed register settings per platform, mostly by ORing single bits into chicken and clock
// gating registers. intel_pick_clock_gating_hook chooses one function by platform and graphics
// version and stores it in dev->display.setup_clock_gating. Each hook takes just the device and
// looks up the pipe mask, PCH type or stepping where it needs them. Shared groups, such as the
// gen9 baseline, the PCH settings and the L3 credits, are helpers that several hooks call. Bits
// are ORed in or whole values written, so a hook can be run again after the registers lost their
// contents.
bool cg_is(const vyra_device* dev, intel_platform p) { return IS_PLATFORM(dev, p); }

// "set": read, OR, write back even when nothing changes.
void cg_set(vyra_device* dev, vyra_reg reg, u32 bits) { intel_de_write(dev, reg, intel_de_read(dev, reg) | bits); }
// Like cg_set, this is two separate accesses, so a change made to the register by someone else
// between the read and the write is lost.
void cg_clear(vyra_device* dev, vyra_reg reg, u32 bits) { intel_de_write(dev, reg, intel_de_read(dev, reg) & ~bits); }
// "update": written only when the value differs.
void cg_update(vyra_device* dev, vyra_reg reg, u32 clear, u32 set) { intel_de_rmw_if_changed(dev, reg, clear, set); }

constexpr u32 cg_bit(u32 n) { return 1u << n; }

// Baseline shared by the SKYLAKE, KABYLAKE, COFFEELAKE, BROXTON and GEMINILAKE hooks. It only sets
// bits, so a hook may add its own before or after the call.
void gen9_clock_gating(vyra_device* dev)
{
    if (INTEL_INFO(dev)->has_llc)
        cg_set(dev, CHICKEN_PAR1_1, cg_bit(15));
    cg_set(dev, CHICKEN_PAR1_1, cg_bit(3));
    cg_set(dev, GEN8_CHICKEN_DCPR_1, cg_bit(13));
    cg_set(dev, DISP_ARB_CTL, cg_bit(31));
}

void g4x_trickle_feed_disable(vyra_device* dev)
{
    const device_info_record* info = INTEL_INFO(dev);
    for (u32 p = 0; p < VYRA_MAX_PIPES; p++) {
        if (!(info->pipe_mask & (1u << p)))
            continue;
        // The surface register is written back with its own value because that write is what makes
        // the plane take up the changed control register. The posting read pushes it out before
        // the next pipe.
        cg_set(dev, DSPCNTR(*info, p), DISP_TRICKLE_FEED_DISABLE);
        intel_de_write(dev, DSPSURF(*info, p), intel_de_read(dev, DSPSURF(*info, p)));
        intel_de_posting_read(dev, DSPSURF(*info, p));
    }
}

void cpt_pch_clock_gating(vyra_device* dev)
{
    // A whole-register write that drops earlier bits, whereas SOUTH_CHICKEN2 below keeps its other
    // bits.
    intel_de_write(dev, SOUTH_DSPCLK_GATE_D, CG_CPT_SOUTH_GATE_VALUE);
    cg_set(dev, SOUTH_CHICKEN2, cg_bit(0));
    u32 mask = INTEL_INFO(dev)->pipe_mask;
    for (u32 p = 0; p < VYRA_MAX_PIPES; p++) {
        if (!(mask & (1u << p)))
            continue;
        u32 v = intel_de_read(dev, TRANS_CHICKEN2(static_cast<pipe>(p)));
        v |= cg_bit(31);
        // Bit 29 is cleared first and set again only if the VBT reports inverted polarity, so the
        // result does not depend on the old contents. A value of 0x26000000 without inversion ends
        // as 0x80000000.
        v &= ~cg_bit(29);
        if (dev->vbt.fdi_rx_polarity_inverted)
            v |= cg_bit(29);
        v &= ~(cg_bit(26) | cg_bit(25));
        intel_de_write(dev, TRANS_CHICKEN2(static_cast<pipe>(p)), v);
    }
    for (u32 p = 0; p < VYRA_MAX_PIPES; p++)
        if (mask & (1u << p))
            intel_de_write(dev, PCH_TRANS_WORKAROUND(p), CG_CPT_TRANS_CHICKEN1_VALUE);
}

void lpt_pch_clock_gating(vyra_device* dev)
{
    // Only the LP variant, told apart by the masked PCH id, needs bit 12; the transcoder bit below
    // is set for both.
    if ((dev->pch_id & CG_PCH_ID_LP_MASK) == CG_LPT_LP_PCH_ID)
        cg_set(dev, SOUTH_DSPCLK_GATE_D, cg_bit(12));
    cg_set(dev, PCH_TRANS_WORKAROUND(0), cg_bit(4));
}

// Rewrites the credit fields of the L3 queue register with bit 0 of GEN7_MISCCPCTL cleared
// meanwhile. The general credits are given as a count and stored halved, so an odd count would
// lose one.
void gen8_l3sqc_credits(vyra_device* dev, u32 general)
{
    u32 misccpctl = intel_de_read(dev, GEN7_MISCCPCTL);
    intel_de_write(dev, GEN7_MISCCPCTL, misccpctl & ~cg_bit(0));
    u32 v = intel_de_read(dev, GEN8_L3SQCREG1);
    // 30 credits become 15 << 19, or 0x780000, and 38 become 19 << 19, or 0x980000. Bits outside
    // CG_L3SQC_KEEP are replaced, so old credits cannot mix with new ones.
    v = (v & CG_L3SQC_KEEP) | (general / 2) << 19 | 1u << 14;
    intel_de_write(dev, GEN8_L3SQCREG1, v);
    // The read makes sure the write has reached the hardware, and the delay lets it settle before
    // bit 0 may come back.
    intel_de_posting_read(dev, GEN8_L3SQCREG1);
    udelay_us(1);
    // Puts back the saved word instead of setting bit 0, so gating that was off before stays off.
    intel_de_write(dev, GEN7_MISCCPCTL, misccpctl);
}

// Only reports: the low six bits are compared and a mismatch is logged, with nothing written.
void snb_check_mch_sskpd(vyra_device* dev)
{
    u32 v = intel_de_read(dev, MCH_SSKPD);
    if ((v & 0x3f) != CG_SSKPD_EXPECTED)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Wrong MCH_SSKPD value: 0x%08x This can cause underruns.\n",
                         v);
}

// Returns whether the step is unknown, after warning about it. Callers choose what that means:
// KABYLAKE then applies its settings, while TIGERLAKE and DG1 skip theirs.
bool cg_step_warn_none(vyra_device* dev, u8 step, const char* text)
{
    return vyra_warn_on(dev, step == STEP_NONE, text);
}

void skl_clock_gating(vyra_device* dev)
{
    gen9_clock_gating(dev);
    // This hook leaves bit 0 off for good, unlike gen8_l3sqc_credits, which clears it only for the
    // length of an update.
    cg_clear(dev, GEN7_MISCCPCTL, cg_bit(0));
    cg_set(dev, GEN9_GAMT_ECO_REG_RW_IA, cg_bit(30));
    cg_set(dev, DISP_ARB_CTL, cg_bit(15));
    cg_set(dev, SKL_DE_CLKGATE_DIS, cg_bit(23));
    cg_set(dev, SKL_DE_CLKGATE_DIS, cg_bit(8));
}

void kbl_clock_gating(vyra_device* dev)
{
    gen9_clock_gating(dev);
    cg_set(dev, GEN9_GAMT_ECO_REG_RW_IA, cg_bit(30));
    if (cg_is(dev, INTEL_KABYLAKE)) {
        const char* none = "drm_WARN_ON(((&(dev_priv)->__runtime)->step.gt_step) == STEP_NONE)";
        u8 step = RUNTIME_INFO(dev)->step.gt_step;
        // An unknown step counts as an early one, so the bits are set for it too. Step 6 is the
        // last that gets them; 7 does not. The check below repeats the test and so warns again.
        if (cg_step_warn_none(dev, step, none) || step <= 6)
            cg_set(dev, GEN8_UCGCTL6, cg_bit(14));
        if (cg_step_warn_none(dev, step, none) || step <= 6)
            cg_set(dev, GEN6_UCGCTL1, cg_bit(22));
    }
    cg_set(dev, DISP_ARB_CTL, cg_bit(15));
    cg_set(dev, SKL_DE_CLKGATE_DIS, cg_bit(23));
}

void cfl_clock_gating(vyra_device* dev)
{
    // Depends on the PCH and not on the graphics platform, so the same GPU with another PCH type
    // skips it.
    if (dev->pch_type == PCH_CANNONLAKE)
        cg_set(dev, SOUTH_DSPCLK_GATE_D, cg_bit(13));
    gen9_clock_gating(dev);
    cg_set(dev, GEN9_GAMT_ECO_REG_RW_IA, cg_bit(30));
    cg_set(dev, DISP_ARB_CTL, cg_bit(15));
    cg_set(dev, SKL_DE_CLKGATE_DIS, cg_bit(23));
}

void bxt_clock_gating(vyra_device* dev)
{
    gen9_clock_gating(dev);
    cg_set(dev, GEN8_UCGCTL6, cg_bit(14));
    cg_set(dev, GEN8_UCGCTL6, cg_bit(28));
    cg_set(dev, GEN9_CLKGATE_DIS_0, cg_bit(14) | cg_bit(13));
    // A full value with no read before it, while the settings around it keep the other bits of
    // their registers.
    intel_de_write(dev, BXT_DE_PLL_GATE, CG_BXT_DE_PLL_GATE_VALUE);
    cg_set(dev, DISP_ARB_CTL, cg_bit(15));
    cg_set(dev, SKL_DE_CLKGATE_DIS, cg_bit(8));
}

void glk_clock_gating(vyra_device* dev)
{
    gen9_clock_gating(dev);
    // The same two bits as in the BROXTON hook, without its UCGCTL6 and PLL gate settings.
    cg_set(dev, GEN9_CLKGATE_DIS_0, cg_bit(14) | cg_bit(13));
}

void icl_clock_gating(vyra_device* dev)
{
    // Overwrites the register instead of ORing into it, so gating bits set earlier do not survive.
    // The gen9 baseline is not applied here.
    intel_de_write(dev, SKL_DE_CLKGATE_DIS, CG_SKL_DE_CLKGATE_ICL);
    cg_update(dev, GEN8_CHICKEN_DCPR_1, 0, cg_bit(22));
}

void gen12lp_clock_gating(vyra_device* dev)
{
    // The list is needed because other platforms reach this function too, for one ALDERLAKE_P
    // through adlp_clock_gating, and they must keep their own value.
    if (cg_is(dev, INTEL_TIGERLAKE) || cg_is(dev, INTEL_ROCKETLAKE) || cg_is(dev, INTEL_DG1) ||
        cg_is(dev, INTEL_ALDERLAKE_S))
        intel_de_write(dev, SKL_DE_CLKGATE_DIS, CG_SKL_DE_CLKGATE_ICL);
    if (cg_is(dev, INTEL_TIGERLAKE)) {
        u8 step = RUNTIME_INFO(dev)->step.display_step;
        // Steps 1 to 6 get the bit; an unknown step warns and is left alone.
        if (!cg_step_warn_none(dev, step, "drm_WARN_ON(((&(dev_priv)->__runtime)->step.display_step) == STEP_NONE)") &&
            step >= 1 && step <= 6)
            cg_set(dev, GEN9_CLKGATE_DIS_3, cg_bit(31));
    }
    // The hook is picked by graphics version, so the display version needs a test of its own
    // before bit 1 is cleared.
    if (DISPLAY_VER(dev) == 12)
        cg_update(dev, GEN12_RENDER_PWRGATE, cg_bit(1), 0);
}

void dg1_clock_gating(vyra_device* dev)
{
    gen12lp_clock_gating(dev);
    if (cg_is(dev, INTEL_DG1)) {
        // Looks at the GT step, where the TIGERLAKE check in the shared part uses the display
        // step. Only steps 1 to 3 get the bit.
        u8 step = RUNTIME_INFO(dev)->step.gt_step;
        if (!cg_step_warn_none(dev, step, "drm_WARN_ON(((&(dev_priv)->__runtime)->step.gt_step) == STEP_NONE)") &&
            step >= 1 && step <= 3)
            cg_set(dev, GEN9_CLKGATE_DIS_3, cg_bit(22));
    }
}

void adlp_clock_gating(vyra_device* dev)
{
    gen12lp_clock_gating(dev);
    // Written only if bit 17 is still clear, so a repeated run costs just the read.
    cg_update(dev, GEN9_CLKGATE_DIS_5, 0, cg_bit(17));
}

void bdw_clock_gating(vyra_device* dev)
{
    cg_set(dev, GEN8_CHICKEN_PIPESL_1_BASE, cg_bit(22));
    cg_set(dev, GAM_ECOCHK, cg_bit(6));
    cg_set(dev, CHICKEN_PAR1_1, cg_bit(15));
    // Walks the pipe mask so that registers of absent pipes are not touched.
    for (u32 p = 0; p < VYRA_MAX_PIPES; p++)
        if (INTEL_INFO(dev)->pipe_mask & (1u << p))
            cg_set(dev, GEN8_CHICKEN_PIPESL_1(p), cg_bit(0));
    cg_clear(dev, GEN7_FF_THREAD_MODE, cg_bit(19) | cg_bit(15));
    intel_de_write(dev, GEN6_GT_MODE, CG_GT_MODE_VALUE);
    cg_set(dev, GEN8_UCGCTL6, cg_bit(14));
    // 30 general credits here against 38 on CHERRYVIEW; the helper is otherwise the same.
    gen8_l3sqc_credits(dev, 30);
    cg_set(dev, BDW_CHICKEN_PAR2, cg_bit(14));
    lpt_pch_clock_gating(dev);
    cg_set(dev, GEN6_UCGCTL1, cg_bit(16));
}

void chv_clock_gating(vyra_device* dev)
{
    cg_clear(dev, GEN7_FF_THREAD_MODE, cg_bit(19) | cg_bit(15));
    intel_de_write(dev, GEN6_GT_MODE, CG_GT_MODE_VALUE);
    cg_set(dev, GEN6_UCGCTL1, cg_bit(7));
    cg_set(dev, GEN8_UCGCTL6, cg_bit(14));
    gen8_l3sqc_credits(dev, 38);
}

void hsw_clock_gating(vyra_device* dev)
{
    cg_set(dev, GEN8_CHICKEN_PIPESL_1_BASE, cg_bit(22));
    cg_set(dev, HSW_GAB_CTL, cg_bit(11));
    cg_set(dev, GAM_ECOCHK, cg_bit(6));
    // Shared with BROADWELL, which calls it for the same PCH settings.
    lpt_pch_clock_gating(dev);
}

void ivb_clock_gating(vyra_device* dev)
{
    intel_de_write(dev, ILK_DSPCLK_GATE_D, CG_DSPCLK_GATE_IVB);
    cg_set(dev, ILK_DISPLAY_CHICKEN1, cg_bit(22));
    intel_de_write(dev, IVB_CHICKEN3, CG_IVB_CHICKEN3_VALUE);
    intel_de_write(dev, GEN7_ROW_CHICKEN2, CG_ROW_CHICKEN_DOP_DISABLE);
    // The second row register is skipped only on an IVYBRIDGE whose gt is 1; the first one is
    // written in either case.
    if (!(cg_is(dev, INTEL_IVYBRIDGE) && INTEL_INFO(dev)->gt == 1))
        intel_de_write(dev, GEN7_ROW_CHICKEN2_GT2, CG_ROW_CHICKEN_DOP_DISABLE);
    intel_de_write(dev, GEN6_UCGCTL2, CG_UCGCTL2_IVB);
    cg_set(dev, HSW_GAB_CTL, cg_bit(11));
    g4x_trickle_feed_disable(dev);
    u32 v = intel_de_read(dev, GEN6_MBCUNIT_SNPCR);
    // Bits 22:21 form one field, so both are cleared before 01 is put in. ORing alone would turn
    // an old 10 into 11.
    v = (v & ~(cg_bit(22) | cg_bit(21))) | cg_bit(21);
    intel_de_write(dev, GEN6_MBCUNIT_SNPCR, v);
    // With PCH_NOP there is no south display to program, so its registers are left alone.
    if (dev->pch_type != PCH_NOP)
        cpt_pch_clock_gating(dev);
    snb_check_mch_sskpd(dev);
}

void vlv_clock_gating(vyra_device* dev)
{
    intel_de_write(dev, IVB_CHICKEN3, CG_IVB_CHICKEN3_VALUE);
    intel_de_write(dev, GEN7_ROW_CHICKEN2, CG_ROW_CHICKEN_DOP_DISABLE);
    cg_set(dev, HSW_GAB_CTL, cg_bit(11));
    intel_de_write(dev, GEN6_UCGCTL2, CG_UCGCTL2_IVB);
    cg_set(dev, GEN7_UCGCTL4, cg_bit(25));
    // The display gate value goes to a register of this platform's own, and neither the PCH
    // settings nor the trickle feed helper is called.
    intel_de_write(dev, VLV_CLKGATE_DISPLAY, CG_VLV_DISPLAY_VALUE);
}

void snb_clock_gating(vyra_device* dev)
{
    // Has to come before the OR of bits 7 and 5 into the same register further down, which this
    // full write could otherwise undo.
    intel_de_write(dev, ILK_DSPCLK_GATE_D, CG_DSPCLK_GATE_IVB);
    cg_set(dev, ILK_DISPLAY_CHICKEN2, cg_bit(25));
    cg_set(dev, GEN6_UCGCTL1, cg_bit(7) | cg_bit(5));
    intel_de_write(dev, GEN6_UCGCTL2, CG_UCGCTL2_SNB);
    cg_set(dev, ILK_DISPLAY_CHICKEN1, cg_bit(22) | cg_bit(21));
    cg_set(dev, ILK_DISPLAY_CHICKEN2, cg_bit(22) | cg_bit(21));
    cg_set(dev, ILK_DSPCLK_GATE_D, cg_bit(7) | cg_bit(5));
    g4x_trickle_feed_disable(dev);
    // Called without the PCH_NOP test that the IVYBRIDGE hook makes.
    cpt_pch_clock_gating(dev);
    snb_check_mch_sskpd(dev);
}

void ilk_clock_gating(vyra_device* dev)
{
    intel_de_write(dev, ILK_DISPLAY_CHICKEN_46020, CG_ILK_46020_VALUE);
    intel_de_write(dev, ILK_DISPLAY_CHICKEN_46024, CG_ILK_46024_VALUE);
    cg_set(dev, ILK_DISPLAY_CHICKEN2, cg_bit(22) | cg_bit(21));
    cg_set(dev, DISP_ARB_CTL, cg_bit(15));
    // Mobile IRONLAKE only; the whole block adds bits and leaves the common settings above in
    // place.
    if (cg_is(dev, INTEL_IRONLAKE) && INTEL_INFO(dev)->is_mobile) {
        cg_set(dev, ILK_DISPLAY_CHICKEN1, cg_bit(22));
        cg_set(dev, ILK_DISPLAY_CHICKEN2, cg_bit(22));
    }
    intel_de_write(dev, ILK_DSPCLK_GATE_D, CG_DSPCLK_GATE_ILK);
    cg_set(dev, ILK_DISPLAY_CHICKEN2, cg_bit(25));
    g4x_trickle_feed_disable(dev);
    // The south gate gets one value and nothing per transcoder, unlike cpt_pch_clock_gating.
    intel_de_write(dev, SOUTH_DSPCLK_GATE_D, CG_ILK_SOUTH_GATE_VALUE);
}

void g4x_clock_gating(vyra_device* dev)
{
    intel_de_write(dev, RENCLK_GATE_D1, 0);
    intel_de_write(dev, RENCLK_GATE_D2, CG_G4X_RENCLK_D2);
    intel_de_write(dev, RAMCLK_GATE_D, 0);
    // The two G4X chipsets differ only in this value; the zero writes around it clear their
    // registers whole.
    intel_de_write(dev, DSPCLK_GATE_D(0), cg_is(dev, INTEL_GM45) ? CG_GM45_DSPCLK : CG_G4X_DSPCLK);
    g4x_trickle_feed_disable(dev);
}

void i965gm_clock_gating(vyra_device* dev)
{
    intel_de_write(dev, RENCLK_GATE_D1, CG_I965GM_RENCLK_D1);
    intel_de_write(dev, RENCLK_GATE_D2, 0);
    intel_de_write(dev, DSPCLK_GATE_D(0), 0);
    intel_de_write(dev, RAMCLK_GATE_D, 0);
    // A 16-bit register, so it goes through the uncore accessor of that width instead of
    // intel_de_write.
    intel_uncore_write16(&dev->uncore, DEUC, 0);
    intel_de_write(dev, MI_ARB_STATE, CG_MI_ARB_I965);
}

void i965g_clock_gating(vyra_device* dev)
{
    intel_de_write(dev, RENCLK_GATE_D1, CG_I965G_RENCLK_D1);
    intel_de_write(dev, RENCLK_GATE_D2, 0);
    intel_de_write(dev, MI_ARB_STATE, CG_MI_ARB_I965);
}

void gen3_clock_gating(vyra_device* dev)
{
    cg_set(dev, D_STATE, cg_bit(3) | cg_bit(1) | cg_bit(0));
    // PINEVIEW gets both ECOSKPD writes, this one first; other platforms with this hook get only
    // the second.
    if (cg_is(dev, INTEL_PINEVIEW))
        intel_de_write(dev, ECOSKPD, CG_PNV_ECOSKPD_1);
    intel_de_write(dev, ECOSKPD, CG_PNV_ECOSKPD_2);
    intel_de_write(dev, INSTPM, CG_GEN3_INSTPM);
    // The upper half of a word written to this register selects the bits that change, so the
    // second write adds to the first instead of replacing it.
    intel_de_write(dev, MI_ARB_STATE, CG_GEN3_MI_ARB_1);
    intel_de_write(dev, MI_ARB_STATE, CG_GEN3_MI_ARB_2);
}

void i85x_clock_gating(vyra_device* dev)
{
    // Writes the plain value 1, so bit 0 is set and the rest of the register is cleared.
    intel_de_write(dev, RENCLK_GATE_D1, 1);
    intel_de_write(dev, MI_ARB_STATE, CG_I85X_MI_ARB);
    intel_de_write(dev, MEM_MODE, CG_I85X_MEM_MODE);
    intel_de_write(dev, SCPD0, CG_I85X_SCPD0);
}

void i830_clock_gating(vyra_device* dev) { intel_de_write(dev, MEM_MODE, CG_I830_MEM_MODE); }

// Keeps the hook callable on a device that no test recognised, and leaves its registers untouched.
void nop_clock_gating(vyra_device* dev)
{
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "No clock gating settings or workarounds applied.\n");
}

}  // namespace

void intel_pick_clock_gating_hook(vyra_device* dev)
{
    // Order decides the outcome. ALDERLAKE_P and DG1 come before the test for graphics version 12,
    // which would otherwise take them, and I85X and I865G come before the one for version 2. The
    // version tests act as the catch-all for their generation.
    void (*fn)(vyra_device*) = nullptr;
    if (cg_is(dev, INTEL_ALDERLAKE_P))
        fn = adlp_clock_gating;
    else if (cg_is(dev, INTEL_DG1))
        fn = dg1_clock_gating;
    else if (GRAPHICS_VER(dev) == 12)
        fn = gen12lp_clock_gating;
    else if (GRAPHICS_VER(dev) == 11)
        fn = icl_clock_gating;
    else if (cg_is(dev, INTEL_COFFEELAKE) || cg_is(dev, INTEL_COMETLAKE))
        fn = cfl_clock_gating;
    else if (cg_is(dev, INTEL_SKYLAKE))
        fn = skl_clock_gating;
    else if (cg_is(dev, INTEL_KABYLAKE))
        fn = kbl_clock_gating;
    else if (cg_is(dev, INTEL_BROXTON))
        fn = bxt_clock_gating;
    else if (cg_is(dev, INTEL_GEMINILAKE))
        fn = glk_clock_gating;
    else if (cg_is(dev, INTEL_BROADWELL))
        fn = bdw_clock_gating;
    else if (cg_is(dev, INTEL_CHERRYVIEW))
        fn = chv_clock_gating;
    else if (cg_is(dev, INTEL_HASWELL))
        fn = hsw_clock_gating;
    else if (cg_is(dev, INTEL_IVYBRIDGE))
        fn = ivb_clock_gating;
    else if (cg_is(dev, INTEL_VALLEYVIEW))
        fn = vlv_clock_gating;
    else if (GRAPHICS_VER(dev) == 6)
        fn = snb_clock_gating;
    else if (GRAPHICS_VER(dev) == 5)
        fn = ilk_clock_gating;
    else if (IS_G4X(dev))
        fn = g4x_clock_gating;
    else if (cg_is(dev, INTEL_I965GM))
        fn = i965gm_clock_gating;
    else if (cg_is(dev, INTEL_I965G))
        fn = i965g_clock_gating;
    else if (GRAPHICS_VER(dev) == 3)
        fn = gen3_clock_gating;
    else if (cg_is(dev, INTEL_I85X) || cg_is(dev, INTEL_I865G))
        fn = i85x_clock_gating;
    else if (GRAPHICS_VER(dev) == 2)
        fn = i830_clock_gating;
    // An unmatched device is reported with its id and gets the logging stub, so the stored pointer
    // is never null.
    if (!fn) {
        VYRA_MISSING_CASE("((&(dev_priv)->__runtime)->device_id)", RUNTIME_INFO(dev)->device_id);
        fn = nop_clock_gating;
    }
    // Only stores the choice; no clock gating register is written until the hook is called.
    dev->display.setup_clock_gating = fn;
}

}  // namespace vmod
