// The device's interrupts: the choice of top half per platform family, its
// attachment to the PCI interrupt line, the reset and post-install
// programming of every interrupt bank, the mask updaters of run time and the
// switch that turns the whole device's interrupts off and on around
// suspend, reset and shutdown.
//
// Contract:
// - The host runs the attached top half for the line and, every tick, from
//   its polling thread: with nothing pending it reads its status registers
//   and writes nothing.
// - Top halves, mask updaters and PIPESTAT changes run inside the runtime's
//   interrupt-off section (the driver's interrupt lock); the mask updaters
//   and PIPESTAT changes are called with it held and never write while
//   interrupts are off (they warn instead).
// - intel_irq_setup runs once at load before any other call here;
//   intel_irq_attach and intel_irq_detach pair up; intel_irq_suspend_all and
//   intel_irq_resume_all pair up while attached.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"

#include <vantu/interrupt.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct intel_uncore_unit;
struct vyra_device;

// The source label the interrupt code's warnings name.
inline constexpr char vyra_irq_source_label[] = "drivers/gpu/drm/vyra/vyra_irq";

// A platform family's interrupt operations, chosen once by intel_irq_setup.
struct vyra_irq_family {
    const char* name;
    irq_handler_fn top_half;
    void (*hw_reset)(vyra_device* dev);
    void (*hw_postinstall)(vyra_device* dev);
};

// The device's `irq`.
struct vyra_irq_state {
    const vyra_irq_family* family;
    // Software copies: the main (GMCH, VALLEYVIEW) or DE IMR, all ones while
    // reset; the DE pipe IMRs (versions 8 on); the PIPESTAT status bits each
    // pipe wants (GMCH family).
    u32 irq_mask;
    u32 pipe_irq_mask[VYRA_MAX_PIPES];
    u32 pipestat_status_bits[VYRA_MAX_PIPES];
    bool interrupts_on;    // from installation on, but between suspend and resume
    bool irq_attached;     // the top half is attached to the line
    bool display_irqs_on;  // VALLEYVIEW/CHERRYVIEW: the display well is on
    u32 vblank_users;      // mobile version 3: pipes with vblank interrupts on
    struct l3_parity_state {
        u32 which_slice;  // bit per slice with a pending parity error
        u32* remap_info[2];
        work_item error_work;
    } l3_parity;
    u32 pm_guc_events;  // the PM bit of GuC-to-host events before version 11
    u32 irq_count;      // top-half passes that handled something
};

// Load-time software set-up: the family, the pin tables, the hot-plug works
// and set-up hook.
void intel_irq_setup(vyra_device* dev);
// Frees the L3 remap tables.
void intel_irq_teardown(vyra_device* dev);
// Resets the hardware, attaches the top half to the line ("vyra", shared)
// and programs the banks: 0 or the runtime's error (the hardware stays
// reset, everything masked).
[[nodiscard]] int intel_irq_attach(vyra_device* dev);
void intel_irq_detach(vyra_device* dev);
void intel_irq_suspend_all(vyra_device* dev);
void intel_irq_resume_all(vyra_device* dev);
bool intel_irqs_enabled(const vyra_device* dev);
// Wait until no handler of the device runs: nothing to wait for, handlers
// run to completion with interrupts off on the one processor.
void intel_irq_sync(vyra_device* dev);
void intel_irq_sync_hard(vyra_device* dev);
void intel_irq_hw_reset(vyra_device* dev);
void intel_irq_hw_postinstall(vyra_device* dev);

// Register banks: everything masked, enables off, the identity cleared
// twice (it can hold a second queued event); and the programming of a bank
// whose identity must be clear (a set one is reported and cleared).
void gen3_irq_regs_reset(intel_uncore_unit* uncore, irq_bank bank);
void gen3_irq_regs_init(intel_uncore_unit* uncore, irq_bank bank, u32 imr_val, u32 ier_val);
void gen3_irq_assert_clear(intel_uncore_unit* uncore, vyra_reg reg);
// The 16-bit forms of the GMCH bank of version 2.
void gen2_irq_regs_reset(intel_uncore_unit* uncore);
void gen2_irq_regs_init(intel_uncore_unit* uncore, u16 imr_val, u16 ier_val);

// Mask updaters: the bits of interrupt_mask become unmasked where set in
// enabled_irq_mask, masked elsewhere. Interrupt-off section held.
void ilk_display_irq_mask_update(vyra_device* dev, u32 interrupt_mask, u32 enabled_irq_mask);
void bdw_pipe_irq_mask_update(vyra_device* dev, pipe pipe, u32 interrupt_mask, u32 enabled_irq_mask);
void bdw_port_irq_mask_update(vyra_device* dev, u32 interrupt_mask, u32 enabled_irq_mask);
void pch_irq_mask_update(vyra_device* dev, u32 interrupt_mask, u32 enabled_irq_mask);
// PORT_HOTPLUG_EN := (old & ~mask) | bits; takes the section itself.
void i9xx_hotplug_enable_update(vyra_device* dev, u32 mask, u32 bits);

// Called by the display power wells: re-arm or quiesce the DE pipe banks of
// the pipes a well feeds; the VALLEYVIEW/CHERRYVIEW display interrupts with
// the display well.
void gen8_pipe_irqs_restore(vyra_device* dev, u8 pipe_mask);
void gen8_pipe_irqs_quiesce(vyra_device* dev, u8 pipe_mask);
void vlv_display_irqs_on(vyra_device* dev);
void vlv_display_irqs_off(vyra_device* dev);

// The top halves, one per family (line, device record) -> handled.
irq_result gen2_irq_top_half(u32 irq, void* arg);
irq_result gen3_irq_top_half(u32 irq, void* arg);
irq_result gen4_irq_top_half(u32 irq, void* arg);
irq_result vlv_irq_top_half(u32 irq, void* arg);
irq_result chv_irq_top_half(u32 irq, void* arg);
irq_result ilk_irq_top_half(u32 irq, void* arg);
irq_result gen8_irq_top_half(u32 irq, void* arg);
irq_result gen11_irq_top_half(u32 irq, void* arg);
irq_result dg1_irq_top_half(u32 irq, void* arg);

// The L3 parity work, queued by the GT's parity interrupt.
void ivb_l3_parity_work(work_item* work);

// The AUX, GMBUS and hot-plug bits of the DE port bank per display version
// (shared by the post-install and the dispatch).
u32 gen8_de_port_aux_mask(const vyra_device* dev);
u32 gen8_de_pipe_fault_mask(const vyra_device* dev);

}  // namespace vmod
