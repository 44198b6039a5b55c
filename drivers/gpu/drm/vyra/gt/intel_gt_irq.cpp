// The GT's side of the device's interrupts: finding the engine, GuC or
// power-management source of each GT interrupt and calling its handler, per
// hardware scheme (the gen 11 banks with their identity handshake, the four
// gen 8 register sets, the gen 5 to 7 GT and PM sets), and the banks' reset
// and programming around the top half's installation.
#include "drivers/gpu/drm/vyra/gt/intel_gt_irq.h"

#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_irq_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_ct.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"

#include <drm/drm_print.h>
#include <vantu/cpu.h>
#include <vantu/ktime.h>
#include <vantu/printk.h>
#include <vantu/workqueue.h>

namespace vmod {

namespace {

intel_uncore_unit* gt_uc(vyra_gt* gt) { return intel_gt_uncore(gt); }

// An engine's 16 bits reach its back end only when some are set.
void engine_irq(gt_engine* engine, u32 bits)
{
    // The cast drops everything above bit 15, so callers may pass a shifted register without
    // masking it. An absent engine is skipped without a message.
    u16 iir = static_cast<u16>(bits);
    if (engine && iir)
        engine->irq_service(engine, iir);
}

gt_engine* engine_at(vyra_gt* gt, u32 engine_class, u32 instance)
{
    // Class and instance can come straight from an identity register, so both are checked before
    // they index the table. A slot without an engine also gives null.
    if (engine_class > MAX_ENGINE_CLASS || instance > MAX_ENGINE_INSTANCE)
        return nullptr;
    return gt->engine_by_class[engine_class][instance];
}

// ---------------------------------------------------------------------------
// Graphics version 11 on.

// The identity of the bank's source `bit`: 0 when it never became valid.
u32 gen11_fetch_identity(vyra_gt* gt, u32 bank, u32 bit)
{
    intel_uncore_unit* uc = gt_uc(gt);
    // The handshake: select one source by its bit, poll the bank's identity register until the
    // valid bit shows, then write that bit back. The bank has one identity register for its
    // sources, so the caller must keep others out meanwhile.
    intel_uncore_write_fw(uc, GEN11_IIR_REG_SELECTOR(bank), 1u << bit);
    // The shift by 10 makes units of 1024 ns, close to a microsecond, without a division. The
    // limit below is in the same units.
    u64 start = zuv_clock_ns() >> 10;
    u32 ident;
    for (;;) {
        ident = intel_uncore_read_fw(uc, GEN11_INTR_IDENTITY_REG(bank));
        if (ident & GEN11_INTR_DATA_VALID)
            break;
        // Checked after the read, so the register is read at least once however late the code
        // runs. On a timeout the valid bit is not written back, and the 0 returned makes
        // gen11_dispatch do nothing.
        if ((zuv_clock_ns() >> 10) - start > GEN11_IDENTITY_POLL_UNITS) {
            drm_error_print("INTR_IDENTITY_REG%u:%u 0x%08x not valid!\n", bank, bit, ident);
            return 0;
        }
        cpu_pause();
    }
    // Hands the identity register back, so that the next source of the bank can be selected.
    intel_uncore_write_fw(uc, GEN11_INTR_IDENTITY_REG(bank), GEN11_INTR_DATA_VALID);
    return ident;
}

void gen11_other_irq(vyra_gt* gt, u32 instance, u16 iir)
{
    if (instance == GEN11_GUC_INSTANCE) {
        // Other bits of the GuC's instance are dropped without a warning.
        if (iir & GEN11_GUC_INTR_GUC2HOST)
            intel_guc_ct_handle_event(&gt->microcontrollers.guc.ct);
        return;
    }
    if (instance == GEN11_GTPM_INSTANCE) {
        gen11_rps_handle_pm_iir(gt, iir);
        return;
    }
    WARN_ONCE(true, "unhandled other interrupt instance=0x%x, iir=0x%x\n", instance, iir);
}

void gen11_dispatch(vyra_gt* gt, u32 ident)
{
    u32 cls = field_get(GEN11_INTR_ENGINE_CLASS, ident);
    u32 instance = field_get(GEN11_INTR_ENGINE_INSTANCE, ident);
    u16 iir = static_cast<u16>(field_get(GEN11_INTR_ENGINE_INTR, ident));
    // Also catches the 0 of an identity that never became valid, which would otherwise look like
    // class 0, instance 0.
    if (!iir)
        return;
    // Relies on the engine classes being numbered up to COPY_ENGINE_CLASS, with OTHER_CLASS above
    // them.
    if (cls <= COPY_ENGINE_CLASS) {
        gt_engine* engine = engine_at(gt, cls, instance);
        if (engine)
            engine_irq(engine, iir);
        else
            WARN_ONCE(true, "unhandled engine interrupt class=0x%x, instance=0x%x\n", cls, instance);
        return;
    }
    if (cls == OTHER_CLASS) {
        gen11_other_irq(gt, instance, iir);
        return;
    }
    WARN_ONCE(true, "unknown interrupt class=0x%x, instance=0x%x, intr=0x%x\n", cls, instance, iir);
}

void gen11_bank_handler(vyra_gt* gt, u32 bank)
{
    intel_uncore_unit* uc = gt_uc(gt);
    u32 dw = intel_uncore_read_fw(uc, GEN11_GT_INTR_DW(bank));
    // Clears the lowest set bit each round, so sources are served in ascending order: 0b10100
    // serves bit 2, then bit 4.
    for (u32 rest = dw; rest; rest &= rest - 1) {
        u32 bit = static_cast<u32>(__builtin_ctz(rest));
        gen11_dispatch(gt, gen11_fetch_identity(gt, bank, bit));
    }
    // Acknowledges the bank once all its identities were served.
    intel_uncore_write_fw(uc, GEN11_GT_INTR_DW(bank), dw);
}

// The version 11 masks of the video engines: one register per pair, each
// written only when an engine of the pair is present.
struct gen11_pair_mask {
    gt_intr_reg reg;
    u32 engines;  // a bit per engine id; 0: always written
};
constexpr gen11_pair_mask gen11_video_masks[] = {
    {GEN11_VCS0_VCS1_INTR_MASK, 0},
    {GEN11_VCS2_VCS3_INTR_MASK, 0},
    {GEN12_VCS4_VCS5_INTR_MASK, 1u << VCS4 | 1u << VCS5},
    {GEN12_VCS6_VCS7_INTR_MASK, 1u << VCS6 | 1u << VCS7},
    {GEN11_VECS0_VECS1_INTR_MASK, 0},
    {GEN12_VECS2_VECS3_INTR_MASK, 1u << VECS2 | 1u << VECS3},
};

// Reset passes ~0u to mask everything, programming passes ~dmask to open both halves; sharing the
// table keeps the two on the same registers. One engine of a pair is enough: with VCS5 alone, the
// VCS4 and VCS5 register is still written.
void gen11_write_video_masks(vyra_gt* gt, u32 value)
{
    for (const gen11_pair_mask& m : gen11_video_masks)
        if (!m.engines || (gt->gt_info.present_engines & m.engines))
            intel_uncore_write(gt_uc(gt), m.reg, value);
}

// Used by reset and by programming alike, so power management and GuC interrupts are still off
// once the engines' are on and have to be enabled separately.
void gen11_quiet_pm_and_guc(vyra_gt* gt)
{
    intel_uncore_unit* uc = gt_uc(gt);
    intel_uncore_write(uc, GEN11_GPM_WGBOXPERF_INTR_ENABLE, 0);
    intel_uncore_write(uc, GEN11_GPM_WGBOXPERF_INTR_MASK, ~0u);
    intel_uncore_write(uc, GEN11_GUC_SG_INTR_ENABLE, 0);
    intel_uncore_write(uc, GEN11_GUC_SG_INTR_MASK, ~0u);
}

// ---------------------------------------------------------------------------
// Graphics versions 8 to 10.

// One set: its engines in the low and high halves (null: none).
void gen8_set_handler(vyra_gt* gt, u32 set, gt_engine* low, gt_engine* high)
{
    intel_uncore_unit* uc = gt_uc(gt);
    u32 iir = intel_uncore_read_fw(uc, GEN8_GT_IRQ_BANK(set).iir);
    if (!iir)
        return;
    engine_irq(low, iir & 0xffff);
    engine_irq(high, iir >> GEN8_ENGINE_HIGH_SHIFT);
    intel_uncore_write_fw(uc, GEN8_GT_IRQ_BANK(set).iir, iir);
}

void gen8_pm_handler(vyra_gt* gt)
{
    // Set 2 is shared by power management and the GuC, so either master bit leads here. The RPS
    // code gets the full value, the GuC's event is tested separately, and one write acknowledges
    // both.
    intel_uncore_unit* uc = gt_uc(gt);
    u32 iir = intel_uncore_read_fw(uc, GEN8_GT_IRQ_BANK(2).iir);
    if (!iir)
        return;
    gen6_rps_handle_pm_iir(gt, iir);
    if (iir & GEN8_GUC_TO_HOST_EVENT)
        intel_guc_ct_handle_event(&gt->microcontrollers.guc.ct);
    intel_uncore_write_fw(uc, GEN8_GT_IRQ_BANK(2).iir, iir);
}

}  // namespace

// ---------------------------------------------------------------------------
// Handlers.

void gen11_gt_handle_interrupts(vyra_gt* gt, u32 master_ctl)
{
    // Held over all banks, because selecting a source and reading its identity are separate
    // register accesses; gen11_gt_reset_one_iir running in between would mix up the identities.
    irq_lock_guard gt_irq;
    for (u32 bank = 0; bank < GEN11_GT_BANKS; bank++)
        if (master_ctl & (1u << bank))
            gen11_bank_handler(gt, bank);
}

bool gen11_gt_reset_one_iir(vyra_gt* gt, u32 bank, u32 bit)
{
    intel_uncore_unit* uc = gt_uc(gt);
    if (!(intel_uncore_read_fw(uc, GEN11_GT_INTR_DW(bank)) & (1u << bit)))
        return false;
    (void)gen11_fetch_identity(gt, bank, bit);
    // Same order as gen11_bank_handler, identity first and bank bit second, but only this source's
    // bit is written, so other pending sources stay for the handler.
    intel_uncore_write_fw(uc, GEN11_GT_INTR_DW(bank), 1u << bit);
    return true;
}

void gen8_gt_handle_interrupts(vyra_gt* gt, u32 master_ctl)
{
    // Either engine's master bit leads to one pass over the set, which serves both halves. Testing
    // the engines one by one would read and acknowledge the set twice.
    if (master_ctl & (GEN8_GT_RCS_IRQ | GEN8_GT_BCS_IRQ))
        gen8_set_handler(gt, 0, engine_at(gt, RENDER_CLASS, 0), engine_at(gt, COPY_ENGINE_CLASS, 0));
    if (master_ctl & (GEN8_GT_VCS0_IRQ | GEN8_GT_VCS1_IRQ))
        gen8_set_handler(gt, 1, engine_at(gt, VIDEO_DECODE_CLASS, 0), engine_at(gt, VIDEO_DECODE_CLASS, 1));
    if (master_ctl & GEN8_GT_VECS_IRQ)
        gen8_set_handler(gt, 3, engine_at(gt, VIDEO_ENHANCEMENT_CLASS, 0), nullptr);
    if (master_ctl & (GEN8_GT_PM_IRQ | GEN8_GT_GUC_IRQ))
        gen8_pm_handler(gt);
}

void gen6_gt_handle_interrupts(vyra_gt* gt, u32 gt_iir)
{
    vyra_device* dev = intel_gt_device(gt);
    // The three engines share one register, each with its own field. The shifts bring a field down
    // to bit 0, so every back end sees its bits in the same place.
    if (gt_iir & GT_RENDER_USER_IRQ)
        engine_irq(engine_at(gt, RENDER_CLASS, 0), gt_iir & 0xffff);
    if (gt_iir & GT_BSD_USER_IRQ)
        engine_irq(engine_at(gt, VIDEO_DECODE_CLASS, 0), (gt_iir >> GEN6_BSD_IIR_SHIFT) & 0xffff);
    if (gt_iir & GT_BLT_USER_IRQ)
        engine_irq(engine_at(gt, COPY_ENGINE_CLASS, 0), gt_iir >> GEN6_BLT_IIR_SHIFT);
    if (gt_iir & GT_CS_ERROR_IRQS)
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Command parser error, gt_iir 0x%08x\n", gt_iir);

    if (!INTEL_INFO(dev)->has_l3_dpf)
        return;
    // Must pick the same bits as gen5_gt_irq_regs_program, which opened them.
    u32 parity = IS_PLATFORM(dev, INTEL_HASWELL) ? GT_PARITY_ERROR_HSW : GT_PARITY_ERROR;
    if (!(gt_iir & parity))
        return;
    {
        // The parity interrupt is masked before the work is queued, so it cannot fire again until
        // gen5_gt_irq_unmask_bits opens it. The lock protects the software copy of the mask.
        irq_lock_guard gt_irq;
        gen5_gt_irq_mask_bits(gt, parity);
    }
    // Slices are added to the set, so one noted earlier and not yet handled by the work is kept.
    if (gt_iir & GT_PARITY_ERROR_SLICE1)
        dev->irq.l3_parity.which_slice |= 1u << 1;
    if (gt_iir & GT_PARITY_ERROR)
        dev->irq.l3_parity.which_slice |= 1u << 0;
    (void)queue_work_item(WORK_CPU_ANY, system_wq, &dev->irq.l3_parity.error_work);
}

void gen5_gt_handle_interrupts(vyra_gt* gt, u32 gt_iir)
{
    // Unlike version 6, nothing is shifted: both engines are handed the same low 16 bits, and the
    // bit tested here decides which of them is called.
    if (gt_iir & GT_RENDER_USER_IRQ)
        engine_irq(engine_at(gt, RENDER_CLASS, 0), gt_iir & 0xffff);
    if (gt_iir & ILK_BSD_USER_IRQ)
        engine_irq(engine_at(gt, VIDEO_DECODE_CLASS, 0), gt_iir & 0xffff);
}

// ---------------------------------------------------------------------------
// Reset and post-install.

void gen11_gt_irq_regs_clear(vyra_gt* gt)
{
    intel_uncore_unit* uc = gt_uc(gt);
    // The enables are cleared first, then every source is masked as well, so the engines stay
    // quiet until gen11_gt_irq_regs_program opens both levels.
    intel_uncore_write(uc, GEN11_RENDER_COPY_INTR_ENABLE, 0);
    intel_uncore_write(uc, GEN11_VCS_VECS_INTR_ENABLE, 0);
    intel_uncore_write(uc, GEN11_RCS0_RSVD_INTR_MASK, ~0u);
    intel_uncore_write(uc, GEN11_BCS_RSVD_INTR_MASK, ~0u);
    gen11_write_video_masks(gt, ~0u);
    gen11_quiet_pm_and_guc(gt);
}

void gen11_gt_irq_regs_program(vyra_gt* gt)
{
    intel_uncore_unit* uc = gt_uc(gt);
    // With GuC submission the engines raise only their user interrupt towards the driver;
    // otherwise the full engine set is enabled.
    u32 irqs = intel_uc_uses_guc_submission(&gt->microcontrollers) ? GT_RENDER_USER_INTERRUPT : GEN8_ENGINE_IRQS;
    // An enable register serves two engines, one in each half, so the bits are doubled: irqs of
    // 0x101 give dmask 0x01010101 and smask 0x01010000.
    u32 dmask = irqs | irqs << 16;
    u32 smask = irqs << 16;
    intel_uncore_write(uc, GEN11_RENDER_COPY_INTR_ENABLE, dmask);
    intel_uncore_write(uc, GEN11_VCS_VECS_INTR_ENABLE, dmask);
    // A set mask bit blocks, hence the inversion. The render and copy masks carry their engine in
    // the upper half only, so the lower half stays blocked; the video masks hold two engines and
    // open both.
    intel_uncore_write(uc, GEN11_RCS0_RSVD_INTR_MASK, ~smask);
    intel_uncore_write(uc, GEN11_BCS_RSVD_INTR_MASK, ~smask);
    gen11_write_video_masks(gt, ~dmask);
    // The software copies are set to what gen11_quiet_pm_and_guc writes next, as later changes
    // start from these copies.
    gt->pm_irq_enable_bits = 0;
    gt->pm_irq_mask_bits = ~0u;
    gen11_quiet_pm_and_guc(gt);
}

void gen8_gt_irq_regs_clear(vyra_gt* gt)
{
    for (u32 set = 0; set < 4; set++)
        gen3_irq_regs_reset(gt_uc(gt), GEN8_GT_IRQ_BANK(set));
}

void gen8_gt_irq_regs_program(vyra_gt* gt)
{
    intel_uncore_unit* uc = gt_uc(gt);
    gt->pm_irq_enable_bits = 0;
    gt->pm_irq_mask_bits = ~0u;
    // The third argument is the mask, the fourth the enable. Sets 0 and 1 hold two engines each
    // and open both halves.
    gen3_irq_regs_init(uc, GEN8_GT_IRQ_BANK(0), ~GEN8_ENGINE_PAIR_IRQS, GEN8_ENGINE_PAIR_IRQS);
    gen3_irq_regs_init(uc, GEN8_GT_IRQ_BANK(1), ~GEN8_ENGINE_PAIR_IRQS, GEN8_ENGINE_PAIR_IRQS);
    // Power management and GuC start masked and disabled, matching the software copies set above.
    gen3_irq_regs_init(uc, GEN8_GT_IRQ_BANK(2), ~0u, 0);
    // Set 3 has one engine, in its low half, so the single-engine bits are used and not the pair.
    gen3_irq_regs_init(uc, GEN8_GT_IRQ_BANK(3), ~GEN8_ENGINE_IRQS, GEN8_ENGINE_IRQS);
}

void gen5_gt_irq_regs_clear(vyra_gt* gt)
{
    gen3_irq_regs_reset(gt_uc(gt), GT_IRQ_BANK);
    // The PM set is touched from version 6 on only, as in gen5_gt_irq_regs_program.
    if (GRAPHICS_VER(intel_gt_device(gt)) >= 6)
        gen3_irq_regs_reset(gt_uc(gt), PM_IRQ_BANK);
}

void gen5_gt_irq_regs_program(vyra_gt* gt)
{
    vyra_device* dev = intel_gt_device(gt);
    intel_uncore_unit* uc = gt_uc(gt);
    u32 enabled = GT_RENDER_USER_IRQ;
    // Engine interrupts are enabled below but stay masked here until gen5_gt_enable_irq opens
    // them. Only the parity bits are opened right away.
    gt->gt_irq_mask_bits = ~0u;
    if (INTEL_INFO(dev)->has_l3_dpf) {
        u32 parity = IS_PLATFORM(dev, INTEL_HASWELL) ? GT_PARITY_ERROR_HSW : GT_PARITY_ERROR;
        gt->gt_irq_mask_bits &= ~parity;
        enabled |= parity;
    }
    // The conditional binds looser than |, so versions 6 and up get both the video and the copy
    // engine's bit.
    enabled |= GRAPHICS_VER(dev) == 5 ? ILK_BSD_USER_IRQ : GT_BSD_USER_IRQ | GT_BLT_USER_IRQ;
    gen3_irq_regs_init(uc, GT_IRQ_BANK, gt->gt_irq_mask_bits, enabled);

    if (GRAPHICS_VER(dev) < 6)
        return;
    u32 pm_enabled = 0;
    // The video enhancement engine's interrupt sits in the PM set. It is enabled only if that
    // engine exists and stays masked with the rest of the set.
    if (gt->engine[VECS0]) {
        pm_enabled |= PM_VEBOX_USER_IRQ;
        gt->pm_irq_enable_bits |= PM_VEBOX_USER_IRQ;
    }
    gt->pm_irq_mask_bits = ~0u;
    gen3_irq_regs_init(uc, PM_IRQ_BANK, ~0u, pm_enabled);
}

void gen5_gt_irq_unmask_bits(vyra_gt* gt, u32 bits)
{
    // The whole register is written from the software copy, so the copy must be updated first, and
    // an interruption between the two steps could lose a change. The read back afterwards makes
    // sure the write has reached the device.
    gt->gt_irq_mask_bits &= ~bits;
    intel_uncore_write(gt_uc(gt), GT_IRQ_BANK.imr, gt->gt_irq_mask_bits);
    (void)intel_uncore_read(gt_uc(gt), GT_IRQ_BANK.imr);
}

void gen5_gt_irq_mask_bits(vyra_gt* gt, u32 bits)
{
    gt->gt_irq_mask_bits |= bits;
    intel_uncore_write(gt_uc(gt), GT_IRQ_BANK.imr, gt->gt_irq_mask_bits);
}

void gen5_gt_enable_irq(vyra_gt* gt, u32 mask) { gen5_gt_irq_unmask_bits(gt, mask); }
void gen5_gt_disable_irq(vyra_gt* gt, u32 mask) { gen5_gt_irq_mask_bits(gt, mask); }

// ---------------------------------------------------------------------------
// Engines of graphics versions 2 to 4: the IIR value that carried their
// interrupt, its user bit at the engine's own bit 0.

void intel_engine_irq_hook(gt_engine* engine, u32 iir)
{
    (void)iir;
    // The IIR value is not looked at: the call itself says that the engine interrupted, so the
    // back end is given the user bit at the place it expects.
    engine_irq(engine, GT_RENDER_USER_INTERRUPT);
}

}  // namespace vmod
