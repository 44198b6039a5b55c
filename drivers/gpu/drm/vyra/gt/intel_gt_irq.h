// The GT's side of the device's interrupts, which the GT code provides:
// its interrupt banks' reset and post-install per generation, the handlers
// the top halves pass the GT's identity bits to, and the engines' own
// interrupt hooks.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct intel_engine_cs;
struct vyra_device;
struct vyra_gt;

// Reset (everything masked, identities cleared) and post-install of the
// GT banks: gen5 style (GT IMR/IER, and PM IMR/IER from version 6), gen8
// style (the four GT banks under the master), gen11 style (GT and GuC).
void gen5_gt_irq_reset(vyra_gt* gt);
void gen5_gt_irq_postinstall(vyra_gt* gt);
void gen8_gt_irq_reset(vyra_gt* gt);
void gen8_gt_irq_postinstall(vyra_gt* gt);
void gen11_gt_irq_reset(vyra_gt* gt);
void gen11_gt_irq_postinstall(vyra_gt* gt);
// Unmasks GT interrupt bits (the L3 parity interrupt); interrupt-off
// section held.
void gen5_gt_enable_irq(vyra_gt* gt, u32 mask);
void gen5_gt_disable_irq(vyra_gt* gt, u32 mask);
// Unmasks and masks power-management interrupt bits (the Haswell video
// enhancement engine's user interrupt); interrupt-off section held.
void gen6_gt_pm_unmask_irq(vyra_gt* gt, u32 mask);
void gen6_gt_pm_mask_irq(vyra_gt* gt, u32 mask);
// Version 11: clears one bit of an identity bank when it is pending;
// whether it was. The caller holds the GT interrupt lock.
bool gen11_gt_reset_one_iir(vyra_gt* gt, u32 bank, u32 bit);

// Handlers, from the top halves: the GT IIR of versions 5 (gen5) and 6 to 7
// (gen6), the master control's value (gen8, gen11); the power management
// IIR (gen6 on) and the PCU event of IRONLAKE (gen5).
void gen5_gt_handle_interrupts(vyra_gt* gt, u32 gt_iir);
void gen6_gt_handle_interrupts(vyra_gt* gt, u32 gt_iir);
void gen8_gt_handle_interrupts(vyra_gt* gt, u32 master_ctl);
void gen11_gt_handle_interrupts(vyra_gt* gt, u32 master_ctl);
void gen6_rps_handle_pm_iir(vyra_gt* gt, u32 pm_iir);
void gen5_rps_handle_irq(vyra_gt* gt);

// Engines by their user-visible class and instance (class 0 render, 1
// video decode), or null; an engine's interrupt hook with the IIR value
// that carried its interrupt (graphics versions 2 to 4).
inline constexpr u8 ENGINE_CLASS_RENDER = 0;
inline constexpr u8 ENGINE_CLASS_VIDEO = 1;
intel_engine_cs* intel_engine_find_uabi(vyra_device* dev, u8 engine_class, u8 instance);
void intel_engine_irq_hook(intel_engine_cs* engine, u32 iir);

}  // namespace vmod
