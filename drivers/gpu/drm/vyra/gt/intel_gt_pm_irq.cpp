// The PM (frequency-control and GuC) interrupt registers of every
// generation and their software copies. Callers hold the GT interrupt lock.
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_irq.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_irq_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/printk.h>

namespace vmod {

namespace {

// The registers of one generation; version 11 on takes the value in the
// upper half.
struct pm_irq_regs {
    vyra_reg mask;
    vyra_reg enable;
    // Applied to both software copies as they are written out; with a shift of 16 only their low
    // 16 bits reach the register.
    u32 shift;
};

pm_irq_regs pm_regs_of(vyra_gt* gt)
{
    u32 ver = GRAPHICS_VER(intel_gt_device(gt));
    if (ver >= 11)
        return {GEN11_GPM_WGBOXPERF_INTR_MASK, GEN11_GPM_WGBOXPERF_INTR_ENABLE, GEN11_PM_SHIFT};
    if (ver >= 8)
        return {GEN8_GT_IRQ_BANK(2).imr, GEN8_GT_IRQ_BANK(2).ier, 0};
    return {PM_IRQ_BANK.imr, PM_IRQ_BANK.ier, 0};
}

// A set mask bit blocks its interrupt. Bits outside interrupt_mask keep their state; inside it,
// those in enabled_irq_mask are cleared and the rest set. From 0xffffffff, unmasking 0x30 gives
// 0xffffffcf, and masking 0x10 then gives 0xffffffdf.
void pm_irq_update(vyra_gt* gt, u32 interrupt_mask, u32 enabled_irq_mask)
{
    WARN_ONCE(enabled_irq_mask & ~interrupt_mask, "%s\n", "WARN_ON(enabled_irq_mask & ~interrupt_mask)");
    u32 updated = (gt->pm_irq_mask_bits & ~interrupt_mask) | (~enabled_irq_mask & interrupt_mask);
    // Skipping the write relies on the software copy matching the register, so code that changes
    // one must change the other.
    if (updated == gt->pm_irq_mask_bits)
        return;
    gt->pm_irq_mask_bits = updated;
    pm_irq_regs r = pm_regs_of(gt);
    intel_uncore_write(intel_gt_uncore(gt), r.mask, updated << r.shift);
}

void pm_irq_write_enable(vyra_gt* gt)
{
    pm_irq_regs r = pm_regs_of(gt);
    intel_uncore_write(intel_gt_uncore(gt), r.enable, gt->pm_irq_enable_bits << r.shift);
}

}  // namespace

void gt_pm_irq_unmask(vyra_gt* gt, u32 mask) { pm_irq_update(gt, mask, mask); }
void gt_pm_irq_mask(vyra_gt* gt, u32 mask) { pm_irq_update(gt, mask, 0); }

void gt_pm_irq_clear_identity(vyra_gt* gt, u32 mask)
{
    irq_bank_reg iir = GRAPHICS_VER(intel_gt_device(gt)) >= 8 ? GEN8_GT_IRQ_BANK(2).iir : PM_IRQ_BANK.iir;
    // Written twice because the identity register can queue a second event behind the first; the
    // read back posts the writes.
    intel_uncore_write(intel_gt_uncore(gt), iir, mask);
    intel_uncore_write(intel_gt_uncore(gt), iir, mask);
    (void)intel_uncore_read(intel_gt_uncore(gt), iir);
}

void gt_pm_irq_enable(vyra_gt* gt, u32 mask)
{
    // Enables first and unmasks last, so the mask holds interrupts back until the enable is
    // written.
    gt->pm_irq_enable_bits |= mask;
    pm_irq_write_enable(gt);
    gt_pm_irq_unmask(gt, mask);
}

void gt_pm_irq_disable(vyra_gt* gt, u32 mask)
{
    // The reverse order of enabling: the mask blocks the sources before their enable bits are
    // dropped in hardware.
    gt->pm_irq_enable_bits &= ~mask;
    gt_pm_irq_mask(gt, mask);
    pm_irq_write_enable(gt);
}

}  // namespace vmod
