// Interrupt installation: the family chosen at load, attaching its top half
// to the line, the hardware reset and post-install of every bank per
// family, the mask updaters, the power wells' hooks and the L3 parity work.
#include "drivers/gpu/drm/vyra/vyra_irq.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_hotplug.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_irq.h"
#include "drivers/gpu/drm/vyra/vyra_display_irq.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/bitops.h>
#include <vantu/kasprintf.h>
#include <vantu/mutex.h>
#include <vantu/pci.h>
#include <vantu/sched.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Where the bank assertions and the hot-plug enable warning point.
constexpr int irq_assert_clear_line = 273;
constexpr int irq_assert_clear16_line = 289;
constexpr int irq_hotplug_enable_line = 327;
constexpr int irq_l3_no_slice_line = 1026;
constexpr int irq_l3_bad_slice_line = 1038;
constexpr int irq_l3_slices_left_line = 1075;

// The PM bit that carries GuC-to-host events before graphics version 11.
constexpr u32 irq_guc_to_host_event = 1u << 31;
// Stored as the hot-plug storm threshold by intel_irq_setup; nothing else in the interrupt code
// reads it.
constexpr int irq_storm_threshold = 50;

intel_uncore_unit* irq_uncore(vyra_device* dev) { return &dev->uncore; }

// Bit p of the mask stands for pipe p. Loops run up to VYRA_MAX_PIPES and use this to skip pipes
// the device lacks.
bool irq_has_pipe(const vyra_device* dev, int p) { return INTEL_INFO(dev)->pipe_mask & (1u << p); }

// Reaches the pipe's power domain by counting p places on from PIPE_A, so the pipe domains must
// stay consecutive. Reset and post-install skip the bank of an unpowered pipe;
// gen8_pipe_irqs_restore programs it later from the cached mask.
bool irq_pipe_powered(vyra_device* dev, int p)
{
    return intel_display_power_domain_is_on(dev, power_domain_after(power_domain::PIPE_A, p));
}

// As for pipes: the transcoder domains must follow TRANSCODER_A in order for the offset to land on
// the right one.
bool irq_transcoder_powered(vyra_device* dev, int t)
{
    return intel_display_power_domain_is_on(dev, power_domain_after(power_domain::TRANSCODER_A, t));
}

// PCH_NOP counts as no PCH, so both the gen8 reset and its post-install leave the south display
// registers alone for it.
bool irq_has_pch(const vyra_device* dev) { return dev->pch_type != PCH_NONE && dev->pch_type != PCH_NOP; }

// Transcoders A to D that the device has.
bool irq_has_transcoder(const vyra_device* dev, int t)
{
    return t <= TRANSCODER_D && (INTEL_INFO(dev)->transcoder_mask & (1u << t));
}

void irq_clear_twice(intel_uncore_unit* uncore, vyra_reg iir)
{
    // An identity register can hold a second queued event behind the first.
    intel_uncore_write(uncore, iir, ~0u);
    // Reading the register back pushes the first write out to the device, so the second write acts
    // on whatever event moved up after it.
    intel_uncore_read(uncore, iir);
    intel_uncore_write(uncore, iir, ~0u);
    intel_uncore_read(uncore, iir);
}

// ---------------------------------------------------------------------------
// Resets.

void i9xx_pipestat_hw_reset(vyra_device* dev)
{
    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        if (!irq_has_pipe(dev, p))
            continue;
        intel_de_write(dev, PIPESTAT(dev->__info, static_cast<pipe>(p)), PIPESTAT_CLEAR_ALL);
        // The cached enables must go together with the register, or a later vyra_pipestat_set_bits
        // would build on bits that the hardware no longer has.
        dev->irq.pipestat_status_bits[p] = 0;
    }
}

void i9xx_hotplug_status_clear(vyra_device* dev)
{
    // The status bits are cleared by writing ones, so writing back the value just read
    // acknowledges exactly the events seen. An event that arrives between the read and the write
    // keeps its bit.
    const gmch_hotplug_reg stat = PORT_HOTPLUG_STAT(dev->__info);
    intel_de_write(dev, stat, intel_de_read(dev, stat));
}

// Silences the display side alone. Callers hold the interrupt lock, and
// vlv_display_irq_hw_postinstall expects the fully masked state that this leaves behind.
void vlv_display_irq_hw_reset(vyra_device* dev)
{
    intel_de_write(dev, DPINVGTT,
                   IS_PLATFORM(dev, INTEL_CHERRYVIEW) ? DPINVGTT_STATUS_MASK_CHV : DPINVGTT_STATUS_MASK_VLV);
    // The register is changed directly here because i9xx_hotplug_enable_update takes the interrupt
    // lock itself, and the callers already hold it.
    intel_de_rmw(dev, PORT_HOTPLUG_EN(dev->__info), ~0u, 0);
    i9xx_hotplug_status_clear(dev);
    i9xx_pipestat_hw_reset(dev);
    gen3_irq_regs_reset(irq_uncore(dev), VLV_DISPLAY_IRQ_BANK);
    // The cached mask follows the bank, whose mask register has just been set to all ones.
    dev->irq.irq_mask = ~0u;
}

void pch_irq_hw_reset(vyra_device* dev)
{
    if (dev->pch_type == PCH_NOP)
        return;
    gen3_irq_regs_reset(irq_uncore(dev), SDE_IRQ_BANK);
    // Of the PCH types that get this far, these two also have their south error register cleared.
    if (dev->pch_type == PCH_COUGARPOINT || dev->pch_type == PCH_LYNXPOINT)
        intel_de_write(dev, SERR_INT, ~0u);
}

// Touches only pipes that exist and have power; a pipe that is powered down is left for the power
// well's hook.
void gen8_de_pipe_banks_reset(vyra_device* dev)
{
    for (int p = 0; p < VYRA_MAX_PIPES; p++)
        if (irq_has_pipe(dev, p) && irq_pipe_powered(dev, p))
            gen3_irq_regs_reset(irq_uncore(dev), GEN8_DE_PIPE_IRQ_BANK(static_cast<pipe>(p)));
}

void gen11_display_irq_hw_reset(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return;
    intel_uncore_unit* uncore = irq_uncore(dev);
    // The display master goes off first, so the banks below can be cleared without raising new
    // interrupts on the way.
    intel_uncore_write_fw(uncore, GEN8_MASTER_IRQ, 0);
    // From display version 12 each transcoder has its own PSR registers and needs its own power
    // check; before that one eDP pair serves the device.
    if (DISPLAY_VER(dev) >= 12) {
        for (int t = TRANSCODER_A; t <= TRANSCODER_D; t++) {
            if (!irq_has_transcoder(dev, t) || !irq_transcoder_powered(dev, t))
                continue;
            intel_de_write(dev, TRANS_PSR_IMR(dev->__info, static_cast<transcoder>(t)), ~0u);
            intel_de_write(dev, TRANS_PSR_IIR(dev->__info, static_cast<transcoder>(t)), ~0u);
        }
    } else {
        intel_de_write(dev, EDP_PSR_IMR, ~0u);
        intel_de_write(dev, EDP_PSR_IIR, ~0u);
    }
    gen8_de_pipe_banks_reset(dev);
    gen3_irq_regs_reset(uncore, GEN8_DE_PORT_IRQ_BANK);
    gen3_irq_regs_reset(uncore, GEN8_DE_MISC_IRQ_BANK);
    gen3_irq_regs_reset(uncore, GEN11_DE_HPD_IRQ_BANK);
    if (dev->pch_type >= PCH_ICELAKE)
        gen3_irq_regs_reset(uncore, SDE_IRQ_BANK);
}

// Turns the master off, then clears the GT, PCU and display banks. The lock covers the display
// part only, where display_irqs_on can be changed by the power well hooks.
void chv_irq_reset(vyra_device* dev)
{
    intel_de_write(dev, GEN8_MASTER_IRQ, 0);
    // The read makes sure the master is really off before the banks are cleared.
    intel_de_posting_read(dev, GEN8_MASTER_IRQ);
    gen8_gt_irq_regs_clear(to_gt(dev));
    gen3_irq_regs_reset(irq_uncore(dev), GEN8_PCU_IRQ_BANK);
    irq_lock_guard section;
    // While the display power well is down its registers are left alone; vlv_display_irqs_on
    // resets them when the well returns.
    if (dev->irq.display_irqs_on)
        vlv_display_irq_hw_reset(dev);
}

// The same steps as for CHERRYVIEW, but the master switch is an enable register of its own and
// there is no PCU bank to clear.
void vlv_irq_reset(vyra_device* dev)
{
    intel_de_write(dev, VLV_MASTER_IER, 0);
    intel_de_posting_read(dev, VLV_MASTER_IER);
    gen5_gt_irq_regs_clear(to_gt(dev));
    irq_lock_guard section;
    if (dev->irq.display_irqs_on)
        vlv_display_irq_hw_reset(dev);
}

void gen4_irq_reset(vyra_device* dev)
{
    // With a mask of all ones and no bits, the update switches off hot-plug detection on each port
    // before the stale status is cleared.
    i9xx_hotplug_enable_update(dev, ~0u, 0);
    i9xx_hotplug_status_clear(dev);
    i9xx_pipestat_hw_reset(dev);
    gen3_irq_regs_reset(irq_uncore(dev), GMCH_IRQ_BANK);
    dev->irq.irq_mask = ~0u;
}

void gen3_irq_reset(vyra_device* dev)
{
    // Version 3 has devices without hot-plug, so the port registers are touched only where the
    // device information reports it.
    if (INTEL_INFO(dev)->display.has_hotplug) {
        i9xx_hotplug_enable_update(dev, ~0u, 0);
        i9xx_hotplug_status_clear(dev);
    }
    i9xx_pipestat_hw_reset(dev);
    gen3_irq_regs_reset(irq_uncore(dev), GMCH_IRQ_BANK);
    dev->irq.irq_mask = ~0u;
}

// Version 2 goes through the 16-bit bank helpers and has no hot-plug step. The cached mask is
// still 32 bits wide and is cut down when it is written.
void gen2_irq_reset(vyra_device* dev)
{
    i9xx_pipestat_hw_reset(dev);
    gen2_irq_regs_reset(irq_uncore(dev));
    dev->irq.irq_mask = ~0u;
}

// The part shared by gen11 and dg1. The caller must have turned off its own top-level register
// first, as only the levels below it are handled here.
void gen11_irq_reset_from_gt(vyra_device* dev)
{
    gen11_gt_irq_regs_clear(to_gt(dev));
    gen11_display_irq_hw_reset(dev);
    gen3_irq_regs_reset(irq_uncore(dev), GEN11_GU_MISC_IRQ_BANK);
    gen3_irq_regs_reset(irq_uncore(dev), GEN8_PCU_IRQ_BANK);
}

void gen11_irq_reset(vyra_device* dev)
{
    intel_uncore_unit* uncore = irq_uncore(dev);
    intel_uncore_write_fw(uncore, GEN11_GFX_MSTR_IRQ, 0);
    // Flushes the write, so the top level is off before the lower banks are cleared.
    intel_uncore_read_fw(uncore, GEN11_GFX_MSTR_IRQ);
    gen11_irq_reset_from_gt(dev);
}

void dg1_irq_reset(vyra_device* dev)
{
    intel_uncore_unit* uncore = irq_uncore(dev);
    intel_uncore_write_fw(uncore, DG1_MSTR_TILE_INTR, 0);
    // Tile bits still pending after the master is off are written back to acknowledge them; with
    // none pending the write is skipped.
    if (u32 tiles = intel_uncore_read_fw(uncore, DG1_MSTR_TILE_INTR))
        intel_uncore_write_fw(uncore, DG1_MSTR_TILE_INTR, tiles);
    gen11_irq_reset_from_gt(dev);
}

void gen8_irq_reset(vyra_device* dev)
{
    intel_uncore_unit* uncore = irq_uncore(dev);
    intel_uncore_write_fw(uncore, GEN8_MASTER_IRQ, 0);
    intel_uncore_read_fw(uncore, GEN8_MASTER_IRQ);
    gen8_gt_irq_regs_clear(to_gt(dev));
    // The PSR, pipe, port and misc banks belong to the display engine, so a device without one
    // goes straight on to the PCU bank.
    if (HAS_DISPLAY(dev)) {
        intel_de_write(dev, EDP_PSR_IMR, ~0u);
        intel_de_write(dev, EDP_PSR_IIR, ~0u);
        gen8_de_pipe_banks_reset(dev);
        gen3_irq_regs_reset(uncore, GEN8_DE_PORT_IRQ_BANK);
        gen3_irq_regs_reset(uncore, GEN8_DE_MISC_IRQ_BANK);
    }
    gen3_irq_regs_reset(uncore, GEN8_PCU_IRQ_BANK);
    if (irq_has_pch(dev))
        pch_irq_hw_reset(dev);
}

void ilk_irq_reset(vyra_device* dev)
{
    // The master control bit of this family sits in this bank's enable register, as
    // ilk_irq_postinstall shows. Resetting the bank first therefore stops delivery before the
    // error, GT and PCH registers are cleared.
    gen3_irq_regs_reset(irq_uncore(dev), DE_IRQ_BANK);
    dev->irq.irq_mask = ~0u;
    if (GRAPHICS_VER(dev) == 7)
        intel_de_write(dev, GEN7_ERR_INT, ~0u);
    if (IS_PLATFORM(dev, INTEL_HASWELL)) {
        intel_de_write(dev, EDP_PSR_IMR, ~0u);
        intel_de_write(dev, EDP_PSR_IIR, ~0u);
    }
    gen5_gt_irq_regs_clear(to_gt(dev));
    pch_irq_hw_reset(dev);
}

// ---------------------------------------------------------------------------
// Post-installs.

void vlv_display_irq_hw_postinstall(vyra_device* dev)
{
    // GMBUS events are reported through pipe A alone, while the CRC events below are set up for
    // each pipe present.
    vyra_pipestat_set_bits(dev, PIPE_A, PIPE_GMBUS_EVENT_STATUS);
    for (int p = 0; p < VYRA_MAX_PIPES; p++)
        if (irq_has_pipe(dev, p))
            vyra_pipestat_set_bits(dev, static_cast<pipe>(p), PIPE_CRC_DONE_INTERRUPT_STATUS);
    // A mask that is not all ones means no reset came before this call. The warning does not stop
    // the programming.
    vyra_warn_on(dev, dev->irq.irq_mask != ~0u, "drm_WARN_ON(dev_priv->irq_mask != ~0u)");
    u32 enable = GEN3_DISPLAY_PORT_INTERRUPT | GEN3_DISPLAY_PIPE_A_EVENT_INTERRUPT |
                 GEN3_DISPLAY_PIPE_B_EVENT_INTERRUPT | GEN3_LPE_PIPE_A_INTERRUPT | GEN3_LPE_PIPE_B_INTERRUPT;
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        enable |= GEN3_DISPLAY_PIPE_C_EVENT_INTERRUPT | GEN3_LPE_PIPE_C_INTERRUPT;
    // Mask and enable are exact complements here: an enabled source starts unmasked, and no source
    // is enabled but held back.
    dev->irq.irq_mask = ~enable;
    gen3_irq_regs_init(irq_uncore(dev), VLV_DISPLAY_IRQ_BANK, dev->irq.irq_mask, enable);
}

void icp_irq_hw_postinstall(vyra_device* dev)
{
    // Only GMBUS starts unmasked, but the enable register is opened completely, so another south
    // event can be let through later by changing the mask alone, as pch_irq_mask_update does.
    gen3_irq_regs_init(irq_uncore(dev), SDE_IRQ_BANK, ~SDE_GMBUS_ICP, ~0u);
}

void pch_irq_hw_postinstall(vyra_device* dev)
{
    if (dev->pch_type == PCH_NOP)
        return;
    u32 mask;
    // The south bits differ per PCH: IBEXPEAK adds the poison bit, the next two types use the CPT
    // layout with AUX, and the remaining types start with GMBUS only.
    if (dev->pch_type == PCH_IBEXPEAK)
        mask = SDE_GMBUS | SDE_AUX_MASK | SDE_POISON;
    else if (dev->pch_type == PCH_COUGARPOINT || dev->pch_type == PCH_LYNXPOINT)
        mask = SDE_GMBUS_CPT | SDE_AUX_MASK_CPT;
    else
        mask = SDE_GMBUS_CPT;
    gen3_irq_regs_init(irq_uncore(dev), SDE_IRQ_BANK, ~mask, ~0u);
}

// Programs each display bank from two sets: bits that start unmasked, and a wider enable set. A
// bit in the second set only stays silent until a mask updater opens it, with no need to touch the
// enable register again.
void gen8_display_irq_hw_postinstall(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return;
    intel_uncore_unit* uncore = irq_uncore(dev);
    const bool bxt = IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE);
    port dsi_port;

    // These are the bits that start unmasked, since the mask register receives their complement.
    u32 pipe_masked = gen8_de_pipe_fault_mask(dev) | GEN8_PIPE_CDCLK_CRC_DONE;
    u32 port_bits = gen8_de_port_aux_mask(dev);
    if (bxt)
        port_bits |= BXT_DE_PORT_GMBUS;
    // The port found is not needed; only whether a DSI port exists decides if the tearing events
    // are unmasked.
    if (DISPLAY_VER(dev) >= 11 && intel_bios_find_dsi_port(dev, &dsi_port))
        port_bits |= DSI_TE_EVENTS;
    u32 misc_bits = GEN8_DE_EDP_PSR;
    // Up to display version 10 the GSE event arrives in this bank. The gen11 and dg1 families take
    // theirs from the GU misc bank, set up in gen11_gu_misc_postinstall.
    if (DISPLAY_VER(dev) <= 10)
        misc_bits |= GEN8_DE_MISC_GSE;

    // Vblank, underrun and flip-done are enabled but remain masked; bdw_pipe_irq_mask_update lets
    // them through when they are wanted.
    u32 pipe_enables = pipe_masked | GEN8_PIPE_VBLANK | gen8_pipe_underrun_bits(dev) |
                       (DISPLAY_VER(dev) >= 9 ? GEN9_PIPE_PLANE1_FLIP_DONE : GEN8_PIPE_PRIMARY_FLIP_DONE);
    // The hot-plug bits added below get the same treatment: enabled in the bank, masked until
    // bdw_port_irq_mask_update opens them.
    u32 port_enables = port_bits;
    if (bxt)
        port_enables |= BXT_DE_PORT_HOTPLUG_MASK;
    else if (IS_PLATFORM(dev, INTEL_BROADWELL))
        port_enables |= GEN8_PORT_DP_A_HOTPLUG;

    // No PSR mask is written here. The step only checks that the identity registers are empty, and
    // clears them with a warning if they are not.
    if (DISPLAY_VER(dev) >= 12) {
        for (int t = TRANSCODER_A; t <= TRANSCODER_D; t++)
            if (irq_has_transcoder(dev, t) && irq_transcoder_powered(dev, t))
                gen3_irq_assert_clear(uncore, TRANS_PSR_IIR(dev->__info, static_cast<transcoder>(t)));
    } else {
        gen3_irq_assert_clear(uncore, EDP_PSR_IIR);
    }

    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        if (!irq_has_pipe(dev, p))
            continue;
        // Recorded even for a pipe without power, because gen8_pipe_irqs_restore programs the bank
        // from this copy once the power well is up.
        dev->irq.pipe_irq_mask[p] = ~pipe_masked;
        if (irq_pipe_powered(dev, p))
            gen3_irq_regs_init(uncore, GEN8_DE_PIPE_IRQ_BANK(static_cast<pipe>(p)), dev->irq.pipe_irq_mask[p],
                               pipe_enables);
    }
    gen3_irq_regs_init(uncore, GEN8_DE_PORT_IRQ_BANK, ~port_bits, port_enables);
    gen3_irq_regs_init(uncore, GEN8_DE_MISC_IRQ_BANK, ~misc_bits, misc_bits);
    // The hot-plug bank is enabled but left completely masked, so no hot-plug interrupt comes from
    // it yet.
    if (DISPLAY_VER(dev) >= 11)
        gen3_irq_regs_init(uncore, GEN11_DE_HPD_IRQ_BANK, ~0u, GEN11_DE_HPD_ENABLES);
}

// Brings up the GT first, then the display under the lock, and opens the master last, so no
// interrupt is delivered from a half-programmed bank.
void chv_irq_postinstall(vyra_device* dev)
{
    gen8_gt_irq_regs_program(to_gt(dev));
    {
        irq_lock_guard section;
        // If the well is down the display part is skipped without loss, because
        // vlv_display_irqs_on does the same programming later.
        if (dev->irq.display_irqs_on)
            vlv_display_irq_hw_postinstall(dev);
    }
    intel_de_write(dev, GEN8_MASTER_IRQ, MASTER_IRQ);
    intel_de_posting_read(dev, GEN8_MASTER_IRQ);
}

// Follows the same order as chv_irq_postinstall, with the older GT registers and the separate
// master enable.
void vlv_irq_postinstall(vyra_device* dev)
{
    gen5_gt_irq_regs_program(to_gt(dev));
    {
        irq_lock_guard section;
        if (dev->irq.display_irqs_on)
            vlv_display_irq_hw_postinstall(dev);
    }
    intel_de_write(dev, VLV_MASTER_IER, MASTER_IRQ);
    intel_de_posting_read(dev, VLV_MASTER_IER);
}

// Sources unmasked by the version 2, 3 and 4 post-installs alike; each adds its own to them.
constexpr u32 gmch_display_sources =
    GEN3_DISPLAY_PIPE_A_EVENT_INTERRUPT | GEN3_DISPLAY_PIPE_B_EVENT_INTERRUPT | GEN3_MASTER_ERROR_INTERRUPT;

// Takes the interrupt lock itself, so callers must not hold it; gen4_irq_postinstall closes its
// own locked section before calling.
void i9xx_crc_pipestat_enable(vyra_device* dev)
{
    irq_lock_guard section;
    vyra_pipestat_set_bits(dev, PIPE_A, PIPE_CRC_DONE_INTERRUPT_STATUS);
    vyra_pipestat_set_bits(dev, PIPE_B, PIPE_CRC_DONE_INTERRUPT_STATUS);
}

void gen4_irq_postinstall(vyra_device* dev)
{
    const bool g4x = IS_G4X(dev);
    // In the error mask register a set bit suppresses the error, hence the complement of the
    // errors to report.
    intel_de_write(dev, GMCH_EMR, g4x ? ~G4X_EMR_ERRORS_REPORTED : ~GMCH_EMR_ERRORS_REPORTED);
    u32 unmasked = gmch_display_sources | GEN3_ASLE_INTERRUPT | GEN3_DISPLAY_PORT_INTERRUPT;
    // User interrupts are enabled here but left out of the unmasked set, so they stay silent until
    // the mask is changed.
    u32 enable = unmasked | GEN3_USER_INTERRUPT;
    if (g4x)
        enable |= GEN3_BSD_USER_INTERRUPT;
    dev->irq.irq_mask = ~unmasked;
    gen3_irq_regs_init(irq_uncore(dev), GMCH_IRQ_BANK, dev->irq.irq_mask, enable);
    {
        irq_lock_guard section;
        vyra_pipestat_set_bits(dev, PIPE_A, PIPE_GMBUS_EVENT_STATUS);
    }
    i9xx_crc_pipestat_enable(dev);
    i9xx_asle_pipestat_enable(dev);
}

void gen3_irq_postinstall(vyra_device* dev)
{
    intel_de_write(dev, GMCH_EMR, ~GMCH_EMR_ERRORS_REPORTED);
    u32 unmasked = gmch_display_sources | GEN3_ASLE_INTERRUPT;
    // The port interrupt joins the unmasked set only where hot-plug exists, matching the check in
    // gen3_irq_reset.
    if (INTEL_INFO(dev)->display.has_hotplug)
        unmasked |= GEN3_DISPLAY_PORT_INTERRUPT;
    dev->irq.irq_mask = ~unmasked;
    gen3_irq_regs_init(irq_uncore(dev), GMCH_IRQ_BANK, dev->irq.irq_mask, unmasked | GEN3_USER_INTERRUPT);
    i9xx_crc_pipestat_enable(dev);
    i9xx_asle_pipestat_enable(dev);
}

void gen2_irq_postinstall(vyra_device* dev)
{
    intel_uncore_write16(irq_uncore(dev), GMCH_EMR, static_cast<u16>(~GMCH_EMR_ERRORS_REPORTED));
    // The upper half of the complement is all ones; the casts below keep the low 16 bits, which is
    // the width of the registers.
    dev->irq.irq_mask = ~gmch_display_sources;
    gen2_irq_regs_init(irq_uncore(dev), static_cast<u16>(dev->irq.irq_mask),
                       static_cast<u16>(gmch_display_sources | GEN3_USER_INTERRUPT));
    i9xx_crc_pipestat_enable(dev);
}

void gen11_gu_misc_postinstall(vyra_device* dev)
{
    gen3_irq_regs_init(irq_uncore(dev), GEN11_GU_MISC_IRQ_BANK, ~GEN11_GU_MISC_GSE, GEN11_GU_MISC_GSE);
}

// Works from the bottom up: GT, GU misc, south and north display, the display master, and the tile
// master last. Opening the tile master earlier would let interrupts through while banks were still
// being written.
void dg1_irq_postinstall(vyra_device* dev)
{
    intel_uncore_unit* uncore = irq_uncore(dev);
    gen11_gt_irq_regs_program(to_gt(dev));
    gen11_gu_misc_postinstall(dev);
    if (HAS_DISPLAY(dev)) {
        icp_irq_hw_postinstall(dev);
        gen8_display_irq_hw_postinstall(dev);
        intel_uncore_write_fw(uncore, GEN8_MASTER_IRQ, MASTER_IRQ);
    }
    intel_uncore_write_fw(uncore, DG1_MSTR_TILE_INTR, MASTER_IRQ);
    // The read-back pushes the enable out to the device before the function returns.
    intel_uncore_read_fw(uncore, DG1_MSTR_TILE_INTR);
}

void gen11_irq_postinstall(vyra_device* dev)
{
    intel_uncore_unit* uncore = irq_uncore(dev);
    // The choice goes by PCH type, not by HAS_DISPLAY as on dg1, so an older or absent PCH gets no
    // south programming here.
    if (dev->pch_type >= PCH_ICELAKE)
        icp_irq_hw_postinstall(dev);
    gen11_gt_irq_regs_program(to_gt(dev));
    if (HAS_DISPLAY(dev)) {
        gen8_display_irq_hw_postinstall(dev);
        intel_uncore_write_fw(uncore, GEN8_MASTER_IRQ, MASTER_IRQ);
    }
    gen11_gu_misc_postinstall(dev);
    // The top level is opened last, when both the GT and the display below it are ready.
    intel_uncore_write_fw(uncore, GEN11_GFX_MSTR_IRQ, MASTER_IRQ);
    intel_uncore_read_fw(uncore, GEN11_GFX_MSTR_IRQ);
}

void gen8_irq_postinstall(vyra_device* dev)
{
    // The newer PCH types use a different GMBUS bit, so they are sorted out before the general
    // test for a PCH.
    if (dev->pch_type >= PCH_ICELAKE)
        icp_irq_hw_postinstall(dev);
    else if (irq_has_pch(dev))
        pch_irq_hw_postinstall(dev);
    gen8_gt_irq_regs_program(to_gt(dev));
    gen8_display_irq_hw_postinstall(dev);
    intel_uncore_write_fw(irq_uncore(dev), GEN8_MASTER_IRQ, MASTER_IRQ);
}

void ilk_irq_postinstall(vyra_device* dev)
{
    // display_mask holds the bits that start unmasked; extra holds bits that are enabled but
    // masked until ilk_display_irq_mask_update opens them.
    u32 display_mask, extra;
    if (GRAPHICS_VER(dev) == 7) {
        display_mask = DE_MASTER_IRQ_CONTROL | DE_GSE_IVB | DE_PCH_EVENT_IVB | DE_AUX_CHANNEL_A_IVB;
        extra = DE_ERR_INT_IVB | DE_DP_A_HOTPLUG_IVB;
        // Version 7 covers pipes A to C with its own bit layout, while the older layout below
        // covers A and B and has a separate underrun bit per pipe.
        for (int p = PIPE_A; p <= PIPE_C; p++)
            extra |= DE_PIPE_VBLANK_IVB(static_cast<pipe>(p)) | DE_PLANE_FLIP_DONE_IVB(static_cast<pipe>(p));
    } else {
        display_mask = DE_MASTER_IRQ_CONTROL | DE_POISON | DE_PCH_EVENT | DE_AUX_CHANNEL_A | DE_GSE |
                       DE_PIPE_CRC_DONE(PIPE_B) | DE_PIPE_CRC_DONE(PIPE_A);
        extra = DE_DP_A_HOTPLUG;
        for (int p = PIPE_A; p <= PIPE_B; p++)
            extra |= DE_PLANE_FLIP_DONE(static_cast<pipe>(p)) | DE_PIPE_VBLANK(static_cast<pipe>(p)) |
                     DE_PIPE_FIFO_UNDERRUN(static_cast<pipe>(p));
    }
    if (IS_PLATFORM(dev, INTEL_HASWELL)) {
        // The PSR identity register must be empty before its summary bit is unmasked in the
        // display bank.
        gen3_irq_assert_clear(irq_uncore(dev), EDP_PSR_IIR);
        display_mask |= DE_EDP_PSR_INT_HSW;
    }
    if (IS_PLATFORM(dev, INTEL_IRONLAKE) && INTEL_INFO(dev)->is_mobile)
        extra |= DE_PCU_EVENT;
    dev->irq.irq_mask = ~display_mask;
    pch_irq_hw_postinstall(dev);
    gen5_gt_irq_regs_program(to_gt(dev));
    // This bank comes last because display_mask includes the master control bit: enabling it
    // earlier would open delivery before the PCH and GT were set up.
    gen3_irq_regs_init(irq_uncore(dev), DE_IRQ_BANK, dev->irq.irq_mask, display_mask | extra);
}

// ---------------------------------------------------------------------------
// The families. First matching row wins: CHERRYVIEW and VALLEYVIEW before
// the GMCH versions, the newer non-GMCH families before the older.

bool irq_is_chv(const vyra_device* dev) { return IS_PLATFORM(dev, INTEL_CHERRYVIEW); }
bool irq_is_vlv(const vyra_device* dev) { return IS_PLATFORM(dev, INTEL_VALLEYVIEW); }
// Also serves as the catch-all of the GMCH group: with the rows for 4 and 3 tried first, what
// remains takes the gen2 row.
bool irq_is_gmch(const vyra_device* dev) { return INTEL_INFO(dev)->display.has_gmch; }
bool irq_is_gmch4(const vyra_device* dev) { return irq_is_gmch(dev) && GRAPHICS_VER(dev) == 4; }
bool irq_is_gmch3(const vyra_device* dev) { return irq_is_gmch(dev) && GRAPHICS_VER(dev) == 3; }
// The comparison is strict: release 12.10 matches, while 12.0 falls through to the gen11 row.
bool irq_is_dg1(const vyra_device* dev) { return GRAPHICS_VER_FULL(dev) > IP_VER(12, 9); }
bool irq_is_gen11(const vyra_device* dev) { return GRAPHICS_VER(dev) > 10; }
bool irq_is_gen8(const vyra_device* dev) { return GRAPHICS_VER(dev) > 7; }
// Matches unconditionally and so must stay in the last row; a row placed after it could never be
// reached.
bool irq_is_any(const vyra_device*) { return true; }

// The family is stored by value, so the pointer that irq_family_of returns leads into this
// constant table and must not be freed.
struct irq_family_row {
    bool (*matches)(const vyra_device* dev);
    vyra_irq_family family;
};

// The version tests are open-ended, so order matters: a version 12.10 device also satisfies the
// gen11 and gen8 tests and gets its own handlers only because the dg1 row is tried first.
constexpr irq_family_row irq_family_rows[] = {
    {irq_is_chv, {"chv", chv_irq_top_half, chv_irq_reset, chv_irq_postinstall}},
    {irq_is_vlv, {"vlv", vlv_irq_top_half, vlv_irq_reset, vlv_irq_postinstall}},
    {irq_is_gmch4, {"gen4", gen4_irq_top_half, gen4_irq_reset, gen4_irq_postinstall}},
    {irq_is_gmch3, {"gen3", gen3_irq_top_half, gen3_irq_reset, gen3_irq_postinstall}},
    {irq_is_gmch, {"gen2", gen2_irq_top_half, gen2_irq_reset, gen2_irq_postinstall}},
    {irq_is_dg1, {"dg1", dg1_irq_top_half, dg1_irq_reset, dg1_irq_postinstall}},
    {irq_is_gen11, {"gen11", gen11_irq_top_half, gen11_irq_reset, gen11_irq_postinstall}},
    {irq_is_gen8, {"gen8", gen8_irq_top_half, gen8_irq_reset, gen8_irq_postinstall}},
    {irq_is_any, {"ilk", ilk_irq_top_half, ilk_irq_reset, ilk_irq_postinstall}},
};

// Walks the rows in order and returns the first match. The last row accepts any device, so the
// null at the end is not reached with the table as it stands.
const vyra_irq_family* irq_family_of(const vyra_device* dev)
{
    for (const irq_family_row& row : irq_family_rows)
        if (row.matches(dev))
            return &row.family;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Hot-plug: the pin tables and the set-up hook per platform and PCH.

const u32* irq_cpu_hpd_table(const vyra_device* dev)
{
    // GMCH devices are settled first, by table layout and not by version. The version checks after
    // this then concern the other devices only.
    if (INTEL_INFO(dev)->display.has_gmch)
        return IS_G4X(dev) || IS_VLV_OR_CHV(dev) ? hpd_status_g4x : hpd_status_gen3;
    if (DISPLAY_VER(dev) >= 11)
        return hpd_gen11;
    // BROXTON and GEMINILAKE are tested by name ahead of the version 8 check, which would
    // otherwise give them the BROADWELL table.
    if (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE))
        return hpd_bxt;
    if (DISPLAY_VER(dev) >= 8)
        return hpd_bdw;
    if (DISPLAY_VER(dev) == 7)
        return hpd_ivb;
    return hpd_ilk;
}

// Null means there are no south hot-plug pins to decode, as on GMCH devices and without a real
// PCH. An unknown type is reported and treated the same way.
const u32* irq_pch_hpd_table(const vyra_device* dev)
{
    if (INTEL_INFO(dev)->display.has_gmch)
        return nullptr;
    switch (dev->pch_type) {
    case PCH_DG1:
        return hpd_sde_dg1;
    case PCH_NONE:
    case PCH_NOP:
        return nullptr;
    case PCH_SUNRISEPOINT:
    case PCH_CANNONLAKE:
        return hpd_spt;
    case PCH_COUGARPOINT:
    case PCH_LYNXPOINT:
        return hpd_cpt;
    case PCH_IBEXPEAK:
        return hpd_ibx;
    default:
        // Types with a case of their own never reach this range test, so PCH_DG1 keeps its table
        // whatever its place in the order.
        if (dev->pch_type >= PCH_ICELAKE)
            return hpd_icp;
        VYRA_MISSING_CASE("((dev_priv)->pch_type)", dev->pch_type);
        return nullptr;
    }
}

// Returns a pointer to the set-up function, or null for a GMCH device without hot-plug. The checks
// mix PCH type and display version, so their order decides: PCH_DG1 comes before the version 11
// test, and that comes before the test for newer PCH types.
void (*irq_hpd_setup_hook(const vyra_device* dev))(vyra_device*)
{
    if (INTEL_INFO(dev)->display.has_gmch)
        return INTEL_INFO(dev)->display.has_hotplug ? i9xx_hpd_setup : nullptr;
    if (dev->pch_type == PCH_DG1)
        return dg1_hpd_setup;
    if (DISPLAY_VER(dev) >= 11)
        return gen11_hpd_setup;
    if (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE))
        return bxt_hpd_setup;
    if (dev->pch_type >= PCH_ICELAKE)
        return icp_hpd_setup;
    if (dev->pch_type == PCH_SUNRISEPOINT || dev->pch_type == PCH_CANNONLAKE)
        return spt_hpd_setup;
    return ilk_hpd_setup;
}

// The mask updaters' common checks: false when nothing may be written.
bool irq_mask_update_allowed(vyra_device* dev, u32 interrupt_mask, u32 enabled_irq_mask)
{
    // This first check only reports. Enabled bits outside interrupt_mask are dropped later by
    // irq_masked_value, so the update still goes ahead.
    vyra_warn_on(dev, enabled_irq_mask & ~interrupt_mask, "drm_WARN_ON(enabled_irq_mask & ~interrupt_mask)");
    return !vyra_warn_on(dev, !intel_irqs_enabled(dev), "drm_WARN_ON(!intel_irqs_enabled(dev_priv))");
}

// A set bit means masked. Bits outside interrupt_mask keep their old value, and inside it a bit is
// set unless it is to be enabled. With old 1111, interrupt_mask 0110 and enabled 0010, the parts
// are 1001 and 0100, giving 1101: only bit 1 is opened.
constexpr u32 irq_masked_value(u32 old, u32 interrupt_mask, u32 enabled_irq_mask)
{
    return (old & ~interrupt_mask) | (~enabled_irq_mask & interrupt_mask);
}

// ---------------------------------------------------------------------------
// L3 parity.

vyra_device* irq_device_of_l3_work(work_item* work)
{
    vyra_irq_state::l3_parity_state* l3 = container_of(work, &vyra_irq_state::l3_parity_state::error_work);
    vyra_irq_state* irq = container_of(l3, &vyra_irq_state::l3_parity);
    return container_of(irq, &vyra_device::irq);
}

// HASWELL with gt 3 has two slices. Elsewhere the has_l3_dpf flag serves as the count, so it is
// one slice or none.
u32 irq_l3_slice_count(const vyra_device* dev)
{
    if (IS_PLATFORM(dev, INTEL_HASWELL) && INTEL_INFO(dev)->gt == 3)
        return 2;
    return INTEL_INFO(dev)->has_l3_dpf;
}

// Reads the slice's error record, re-arms the register and writes the position to the debug log.
void irq_l3_report_slice(vyra_device* dev, u32 slice)
{
    const l3_parity_reg reg = GEN7_L3CDERRST1(slice);
    // The status is taken before the write below, which acknowledges the valid bit and could let a
    // new error replace the record.
    u32 status = intel_uncore_read(irq_uncore(dev), reg);
    intel_uncore_write(irq_uncore(dev), reg, GEN7_PARITY_ERROR_VALID | GEN7_L3CDERRST1_ENABLE);
    intel_uncore_read(irq_uncore(dev), reg);
    u32 row = field_get(GEN7_PARITY_ERROR_ROW, status);
    u32 bank = field_get(GEN7_PARITY_ERROR_BANK, status);
    u32 subbank = field_get(GEN7_PARITY_ERROR_SUBBANK, status);
    // The event strings a user event would carry; no such event reaches
    // anyone here.
    char* parity_event[6] = {
        alloc_printf(ALLOC_KERNEL, "%s", "L3_PARITY_ERROR=1"),
        alloc_printf(ALLOC_KERNEL, "ROW=%d", static_cast<int>(row)),
        alloc_printf(ALLOC_KERNEL, "BANK=%d", static_cast<int>(bank)),
        alloc_printf(ALLOC_KERNEL, "SUBBANK=%d", static_cast<int>(subbank)),
        alloc_printf(ALLOC_KERNEL, "SLICE=%d", static_cast<int>(slice)),
        nullptr,
    };
    drm_device_debug(&dev->drm, DRM_DBG_CAT_CORE, "Parity error: Slice = %d, Row = %d, Bank = %d, Sub bank = %d.\n",
                     static_cast<int>(slice), static_cast<int>(row), static_cast<int>(bank),
                     static_cast<int>(subbank));
    for (char* s : parity_event)
        kfree(s);
}

// Handles the slices recorded in which_slice, lowest first. Its caller holds struct_mutex and has
// checked that at least one bit is set.
void irq_l3_parity_scan(vyra_device* dev)
{
    // Static, so the warning appears once for the whole driver and not once per device.
    static bool bad_slice_warned;
    // The full value is kept, so the write at the end restores the clock gating as it was and does
    // not simply force it on.
    const u32 misccpctl = intel_uncore_read(irq_uncore(dev), GEN7_MISCCPCTL);
    // The DOP clock gating must be off while the error registers are read.
    intel_uncore_write(irq_uncore(dev), GEN7_MISCCPCTL, misccpctl & ~GEN7_DOP_CLOCK_GATE_ENABLE);
    intel_uncore_read(irq_uncore(dev), GEN7_MISCCPCTL);
    // A reference, so clearing a bit in the loop updates the device's own record.
    u32& which = dev->irq.l3_parity.which_slice;
    while (which) {
        // The lowest set bit names the slice: 0b10 gives slice 1. That is valid where the count is
        // 2; with a count of 1 the loop stops and leaves the bit set.
        u32 slice = static_cast<u32>(__builtin_ctz(which));
        if (slice >= irq_l3_slice_count(dev)) {
            if (!bad_slice_warned) {
                bad_slice_warned = true;
                vyra_dev_warn(dev, vyra_irq_source_label, irq_l3_bad_slice_line, "%s\n",
                              "drm_WARN_ON_ONCE(slice >= ((IS_PLATFORM(dev_priv, INTEL_HASWELL) && "
                              "(&(dev_priv)->__info)->gt == 3) ? 2 : ((&(dev_priv)->__info)->has_l3_dpf)))");
            }
            break;
        }
        which &= ~(1u << slice);
        irq_l3_report_slice(dev, slice);
    }
    intel_uncore_write(irq_uncore(dev), GEN7_MISCCPCTL, misccpctl);
    // Bits remain here when the loop stopped at a slice number out of range.
    if (which)
        vyra_dev_warn(dev, vyra_irq_source_label, irq_l3_slices_left_line, "%s\n",
                      "drm_WARN_ON(dev_priv->l3_parity.which_slice)");
}

}  // namespace

// ---------------------------------------------------------------------------
// Register banks.

void gen3_irq_regs_reset(intel_uncore_unit* uncore, irq_bank bank)
{
    intel_uncore_write(uncore, bank.imr, ~0u);
    intel_uncore_read(uncore, bank.imr);
    intel_uncore_write(uncore, bank.ier, 0);
    irq_clear_twice(uncore, bank.iir);
}

// A leftover event points to a missing or incomplete reset. It is reported and then cleared, so
// the caller can carry on programming either way.
void gen3_irq_assert_clear(intel_uncore_unit* uncore, vyra_reg reg)
{
    u32 val = intel_uncore_read(uncore, reg);
    if (!val)
        return;
    vyra_dev_warn(uncore->dev, vyra_irq_source_label, irq_assert_clear_line, "Interrupt register 0x%x is not zero: 0x%08x\n",
                  vyra_reg_offset(reg), val);
    irq_clear_twice(uncore, reg);
}

// Expects a bank that has been reset. The mask is written last, so nothing is let through until
// the identity register is empty and the enables are in place; the final read flushes it.
void gen3_irq_regs_init(intel_uncore_unit* uncore, irq_bank bank, u32 imr_val, u32 ier_val)
{
    gen3_irq_assert_clear(uncore, bank.iir);
    intel_uncore_write(uncore, bank.ier, ier_val);
    intel_uncore_write(uncore, bank.imr, imr_val);
    intel_uncore_read(uncore, bank.imr);
}

// The 16-bit counterpart of gen3_irq_regs_reset, with the same order and the same double clear of
// the identity register.
void gen2_irq_regs_reset(intel_uncore_unit* uncore)
{
    const irq_bank bank = GMCH_IRQ_BANK;
    intel_uncore_write16(uncore, bank.imr, 0xffff);
    intel_uncore_read16(uncore, bank.imr);
    intel_uncore_write16(uncore, bank.ier, 0);
    for (int round = 0; round < 2; round++) {
        intel_uncore_write16(uncore, bank.iir, 0xffff);
        intel_uncore_read16(uncore, bank.iir);
    }
}

void gen2_irq_regs_init(intel_uncore_unit* uncore, u16 imr_val, u16 ier_val)
{
    const irq_bank bank = GMCH_IRQ_BANK;
    // Does the work of gen3_irq_assert_clear at 16 bits: warns about a leftover event and clears
    // it twice before anything is enabled.
    if (u16 val = intel_uncore_read16(uncore, bank.iir)) {
        vyra_dev_warn(uncore->dev, vyra_irq_source_label, irq_assert_clear16_line,
                      "Interrupt register 0x%x is not zero: 0x%08x\n", vyra_reg_offset(bank.iir), val);
        for (int round = 0; round < 2; round++) {
            intel_uncore_write16(uncore, bank.iir, 0xffff);
            intel_uncore_read16(uncore, bank.iir);
        }
    }
    intel_uncore_write16(uncore, bank.ier, ier_val);
    intel_uncore_write16(uncore, bank.imr, imr_val);
    intel_uncore_read16(uncore, bank.imr);
}

// ---------------------------------------------------------------------------
// Life cycle.

void intel_irq_setup(vyra_device* dev)
{
    work_item_setup(&dev->irq.l3_parity.error_work, ivb_l3_parity_work);
    dev->irq.l3_parity.remap_info[0] = nullptr;
    dev->irq.l3_parity.remap_info[1] = nullptr;
    if (INTEL_INFO(dev)->has_gt_uc && GRAPHICS_VER(dev) <= 10)
        dev->irq.pm_guc_events = irq_guc_to_host_event;
    dev->irq.family = irq_family_of(dev);
    wait_queue_head_setup(&dev->gmbus_wait_queue, "gmbus", nullptr);
    // Without a display, the hot-plug tables, the set-up hook and the vblank settings below are
    // left untouched.
    if (!HAS_DISPLAY(dev))
        return;

    dev->hotplug.cpu_hpd_bits = irq_cpu_hpd_table(dev);
    dev->hotplug.pch_hpd_bits = irq_pch_hpd_table(dev);
    intel_hpd_setup_works(dev);
    dev->drm.vblank_disable_immediate = true;
    // The display interrupts of these two follow the display power well.
    dev->irq.display_irqs_on = !IS_VLV_OR_CHV(dev);
    dev->hotplug.storm_threshold = irq_storm_threshold;
    dev->hotplug.short_storm_detection = !INTEL_INFO(dev)->display.has_dp_mst;
    // May be null for a GMCH device without hot-plug, so users of the hook have to check it.
    dev->display.hotplug_irq_setup = irq_hpd_setup_hook(dev);
}

void intel_irq_teardown(vyra_device* dev)
{
    // The loop variable refers to the array slot itself, so the slot is nulled as well and no
    // stale pointer survives the free.
    for (u32*& table : dev->irq.l3_parity.remap_info) {
        kfree(table);
        table = nullptr;
    }
}

// Resets the hardware, takes the line, then programs the banks. Returns 0 or the negative error of
// the request, in which case the post-install is not run.
int intel_irq_attach(vyra_device* dev)
{
    // The flags are set before the line is requested, because on a shared line the top half can
    // run as soon as it is registered.
    dev->irq.interrupts_on = true;
    dev->irq.irq_attached = true;
    // The device must be quiet before its handler goes in, so that no earlier event fires into it.
    intel_irq_hw_reset(dev);
    int ret = request_threaded_irq_line(dev->pdev->irq, dev->irq.family->top_half, nullptr, IRQ_FLAG_SHARED, "vyra",
                                        dev);
    if (ret < 0) {
        dev->irq.irq_attached = false;
        return ret;
    }
    intel_irq_hw_postinstall(dev);
    return 0;
}

// Undoes intel_irq_attach; without an attached line it returns at once, so a second call does
// nothing.
void intel_irq_detach(vyra_device* dev)
{
    if (!dev->irq.irq_attached)
        return;
    dev->irq.irq_attached = false;
    // The device is silenced while the handler is still registered. Freeing the shared line first
    // could leave an interrupt raised with no handler to acknowledge it.
    intel_irq_hw_reset(dev);
    // The same dev pointer as in the request, since it identifies this handler among those sharing
    // the line.
    free_irq_line(dev->pdev->irq, dev);
    // The works are cancelled after the line is gone, so the top half can no longer queue new ones
    // behind the cancel.
    intel_hotplug_cancel_works(dev);
    dev->irq.interrupts_on = false;
}

// Quiets the device but keeps the line and irq_attached, so intel_irq_resume_all needs only to
// program the hardware again.
void intel_irq_suspend_all(vyra_device* dev)
{
    intel_irq_hw_reset(dev);
    dev->irq.interrupts_on = false;
    intel_irq_sync(dev);
}

void intel_irq_resume_all(vyra_device* dev)
{
    // Set before the hardware is programmed, since the mask updaters refuse to write while this is
    // false.
    dev->irq.interrupts_on = true;
    intel_irq_hw_reset(dev);
    intel_irq_hw_postinstall(dev);
}

bool intel_irqs_enabled(const vyra_device* dev) { return dev->irq.interrupts_on; }

void intel_irq_sync(vyra_device* dev) { irq_sync_nop(dev->pdev->irq); }

void intel_irq_sync_hard(vyra_device* dev) { (void)irq_sync_hard_stub(dev->pdev->irq); }

void intel_irq_hw_reset(vyra_device* dev)
{
    // Before intel_irq_setup has chosen a family there are no banks to address, and the call does
    // nothing.
    if (dev->irq.family)
        dev->irq.family->hw_reset(dev);
}

void intel_irq_hw_postinstall(vyra_device* dev)
{
    if (dev->irq.family)
        dev->irq.family->hw_postinstall(dev);
}

// ---------------------------------------------------------------------------
// Mask updaters.

void ilk_display_irq_mask_update(vyra_device* dev, u32 interrupt_mask, u32 enabled_irq_mask)
{
    if (!irq_mask_update_allowed(dev, interrupt_mask, enabled_irq_mask))
        return;
    u32 new_val = irq_masked_value(dev->irq.irq_mask, interrupt_mask, enabled_irq_mask);
    if (new_val == dev->irq.irq_mask)
        return;
    dev->irq.irq_mask = new_val;
    intel_de_write(dev, DE_IRQ_BANK.imr, new_val);
    intel_de_posting_read(dev, DE_IRQ_BANK.imr);
}

// Keeps one cached mask per pipe. The copy also outlives a power-down of the pipe, when
// gen8_pipe_irqs_restore reads it to program the bank afresh.
void bdw_pipe_irq_mask_update(vyra_device* dev, pipe pipe, u32 interrupt_mask, u32 enabled_irq_mask)
{
    if (!irq_mask_update_allowed(dev, interrupt_mask, enabled_irq_mask))
        return;
    u32& copy = dev->irq.pipe_irq_mask[pipe];
    u32 new_val = irq_masked_value(copy, interrupt_mask, enabled_irq_mask);
    if (new_val == copy)
        return;
    copy = new_val;
    intel_de_write(dev, GEN8_DE_PIPE_IRQ_BANK(pipe).imr, new_val);
    intel_de_posting_read(dev, GEN8_DE_PIPE_IRQ_BANK(pipe).imr);
}

// The port bank has no cached copy, so the current mask is read from the register itself.
void bdw_port_irq_mask_update(vyra_device* dev, u32 interrupt_mask, u32 enabled_irq_mask)
{
    if (!irq_mask_update_allowed(dev, interrupt_mask, enabled_irq_mask))
        return;
    const irq_bank_reg imr = GEN8_DE_PORT_IRQ_BANK.imr;
    u32 old = intel_de_read(dev, imr);
    u32 new_val = irq_masked_value(old, interrupt_mask, enabled_irq_mask);
    if (new_val == old)
        return;
    intel_de_write(dev, imr, new_val);
    intel_de_posting_read(dev, imr);
}

// Also starts from the register, but writes the result back even when it is unchanged.
void pch_irq_mask_update(vyra_device* dev, u32 interrupt_mask, u32 enabled_irq_mask)
{
    if (!irq_mask_update_allowed(dev, interrupt_mask, enabled_irq_mask))
        return;
    const irq_bank_reg imr = SDE_IRQ_BANK.imr;
    u32 new_val = irq_masked_value(intel_de_read(dev, imr), interrupt_mask, enabled_irq_mask);
    intel_de_write(dev, imr, new_val);
    intel_de_posting_read(dev, imr);
}

// Replaces the bits under mask with those in bits, holding the lock so that two read-modify-write
// cycles cannot lose each other's change. Bits outside the mask only raise a warning.
void i9xx_hotplug_enable_update(vyra_device* dev, u32 mask, u32 bits)
{
    irq_lock_guard section;
    if (bits & ~mask)
        vyra_dev_warn(dev, vyra_irq_source_label, irq_hotplug_enable_line, "%s\n", "drm_WARN_ON(bits & ~mask)");
    intel_de_rmw(dev, PORT_HOTPLUG_EN(dev->__info), mask, bits);
}

// ---------------------------------------------------------------------------
// Power wells.

void gen8_pipe_irqs_restore(vyra_device* dev, u8 pipe_mask)
{
    u32 extra = DISPLAY_VER(dev) < 9    ? GEN8_PIPE_RESTORE_EXTRA
                : DISPLAY_VER(dev) < 13 ? GEN9_PIPE_RESTORE_EXTRA
                                        : XELPD_PIPE_RESTORE_EXTRA;
    irq_lock_guard section;
    // With interrupts off the banks stay as they are; resuming runs the full post-install, which
    // covers powered pipes.
    if (!dev->irq.interrupts_on)
        return;
    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        if (!irq_has_pipe(dev, p) || !(pipe_mask & (1u << p)))
            continue;
        u32 mask = dev->irq.pipe_irq_mask[p];
        // What the mask lets through is also enabled: a mask of 0xfffffffe gives an enable of 0x1,
        // to which extra adds bits that stay masked for now.
        gen3_irq_regs_init(irq_uncore(dev), GEN8_DE_PIPE_IRQ_BANK(static_cast<pipe>(p)), mask, ~mask | extra);
    }
}

// The counterpart, run for pipes about to lose power. It leaves pipe_irq_mask alone, as the
// restore depends on it, and releases the lock before the sync.
void gen8_pipe_irqs_quiesce(vyra_device* dev, u8 pipe_mask)
{
    {
        irq_lock_guard section;
        for (int p = 0; p < VYRA_MAX_PIPES; p++)
            if (irq_has_pipe(dev, p) && (pipe_mask & (1u << p)))
                gen3_irq_regs_reset(irq_uncore(dev), GEN8_DE_PIPE_IRQ_BANK(static_cast<pipe>(p)));
    }
    intel_irq_sync(dev);
}

// Records that the display registers may be used and programs them if interrupts are on. If they
// are off, the flag alone is enough, since the family's reset and post-install look at it later.
void vlv_display_irqs_on(vyra_device* dev)
{
    irq_lock_guard section;
    if (dev->irq.display_irqs_on)
        return;
    dev->irq.display_irqs_on = true;
    if (dev->irq.interrupts_on) {
        // The reset has to come first: it sets irq_mask to all ones, which the post-install checks
        // for.
        vlv_display_irq_hw_reset(dev);
        vlv_display_irq_hw_postinstall(dev);
    }
}

void vlv_display_irqs_off(vyra_device* dev)
{
    irq_lock_guard section;
    if (!dev->irq.display_irqs_on)
        return;
    dev->irq.display_irqs_on = false;
    // With interrupts off the bank was already silenced, and only the flag needs to change.
    if (dev->irq.interrupts_on)
        vlv_display_irq_hw_reset(dev);
}

// ---------------------------------------------------------------------------
// Shared bit sets.

u32 gen8_de_port_aux_mask(const vyra_device* dev)
{
    if (DISPLAY_VER(dev) >= 12)
        return TGL_AUX_CHANNEL_MASK;
    if (DISPLAY_VER(dev) >= 11)
        return CNL_AUX_CHANNEL_MASK;
    if (DISPLAY_VER(dev) >= 9)
        return GEN9_AUX_CHANNEL_MASK;
    return GEN8_AUX_CHANNEL_A;
}

u32 gen8_de_pipe_fault_mask(const vyra_device* dev)
{
    // These two platforms are picked by name before the plain version checks, so they share the
    // version 13 fault bits.
    if (DISPLAY_VER(dev) >= 13 || IS_PLATFORM(dev, INTEL_ROCKETLAKE) || IS_PLATFORM(dev, INTEL_ALDERLAKE_S))
        return RKL_DE_PIPE_IRQ_FAULT_ERRORS;
    if (DISPLAY_VER(dev) >= 11)
        return GEN11_DE_PIPE_IRQ_FAULT_ERRORS;
    if (DISPLAY_VER(dev) >= 9)
        return GEN9_DE_PIPE_IRQ_FAULT_ERRORS;
    return GEN8_DE_PIPE_IRQ_FAULT_ERRORS;
}

// ---------------------------------------------------------------------------
// L3 parity.

void ivb_l3_parity_work(work_item* work)
{
    vyra_device* dev = irq_device_of_l3_work(work);
    mutex_guard guard(&dev->drm.struct_mutex);
    // With nothing recorded the tracking went wrong: the interrupt is simply
    // let fire again.
    if (dev->irq.l3_parity.which_slice)
        irq_l3_parity_scan(dev);
    else
        vyra_dev_warn(dev, vyra_irq_source_label, irq_l3_no_slice_line, "%s\n",
                      "drm_WARN_ON(!dev_priv->l3_parity.which_slice)");
    // Taken inside struct_mutex and released before it, as the guards unwind in reverse. The
    // enable below runs on both paths, or one bad record would leave parity reporting off.
    irq_lock_guard section;
    gen5_gt_enable_irq(to_gt(dev), IS_PLATFORM(dev, INTEL_HASWELL) ? GT_PARITY_ERROR_HSW : GT_PARITY_ERROR);
}

}  // namespace vmod
