// The GT's side of the device's interrupts, which the GT code provides:
// its interrupt banks' reset and post-install per generation, the handlers
// the top halves pass the GT's identity bits to, and the engines' own
// interrupt hooks.
#pragma once

#include "drivers/gpu/drm/vyra/gt/intel_engine_user.h"

#include <vantu/types.h>

namespace vmod {

struct gt_engine;
struct vyra_device;
struct vyra_gt;

// Reset (everything masked, identities cleared) and post-install of the
// GT banks: gen5 style (GT IMR/IER, and PM IMR/IER from version 6), gen8
// style (the four GT banks under the master), gen11 style (GT and GuC).
void gen5_gt_irq_regs_clear(vyra_gt* gt);
void gen5_gt_irq_regs_program(vyra_gt* gt);
void gen8_gt_irq_regs_clear(vyra_gt* gt);
void gen8_gt_irq_regs_program(vyra_gt* gt);
void gen11_gt_irq_regs_clear(vyra_gt* gt);
void gen11_gt_irq_regs_program(vyra_gt* gt);
// Unmasks and masks GT interrupt bits of versions 5 to 7 (the software
// copy and the GT IMR); the GT interrupt lock (an interrupt-off section)
// held. The enable and disable forms are what the engines and the parity
// code call.
void gen5_gt_irq_unmask_bits(vyra_gt* gt, u32 bits);
void gen5_gt_irq_mask_bits(vyra_gt* gt, u32 bits);
void gen5_gt_enable_irq(vyra_gt* gt, u32 mask);
void gen5_gt_disable_irq(vyra_gt* gt, u32 mask);
// The PM interrupt registers of every generation (mask, enable, identity),
// with their software copies; the GT interrupt lock held.
void gt_pm_irq_unmask(vyra_gt* gt, u32 mask);
void gt_pm_irq_mask(vyra_gt* gt, u32 mask);
void gt_pm_irq_clear_identity(vyra_gt* gt, u32 mask);
void gt_pm_irq_enable(vyra_gt* gt, u32 mask);
void gt_pm_irq_disable(vyra_gt* gt, u32 mask);

// Handlers, from the top halves: the GT IIR of versions 5 (gen5) and 6 to 7
// (gen6), the master control's value (gen8, gen11); the power management
// IIR (gen6 on) and the PCU event of IRONLAKE (gen5).
void gen5_gt_handle_interrupts(vyra_gt* gt, u32 gt_iir);
void gen6_gt_handle_interrupts(vyra_gt* gt, u32 gt_iir);
void gen8_gt_handle_interrupts(vyra_gt* gt, u32 master_ctl);
void gen11_gt_handle_interrupts(vyra_gt* gt, u32 master_ctl);
// Version 11 on: acknowledges one source of a bank (its identity fetched
// and dropped) if it is pending; the GT interrupt lock held.
bool gen11_gt_reset_one_iir(vyra_gt* gt, u32 bank, u32 bit);

// Engines by their user-visible class and instance (user class 0 render,
// 2 video decode), or null; an engine's interrupt hook with the IIR value
// that carried its interrupt (graphics versions 2 to 4).
inline constexpr u8 ENGINE_CLASS_RENDER = 0;
inline constexpr u8 ENGINE_CLASS_VIDEO = 2;
void intel_engine_irq_hook(gt_engine* engine, u32 iir);

}  // namespace vmod
