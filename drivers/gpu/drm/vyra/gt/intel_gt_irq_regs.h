// The GT's interrupt registers: the two banks of interrupt dwords with
// their identity handshake (graphics version 11 on), the four GT register
// sets under the master control (versions 8 to 10), the GT and PM sets of
// versions 5 to 7, and the PM interrupt mask and enable per generation.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// ---------------------------------------------------------------------------
// Graphics version 11 on.

struct gt_intr_block;
using gt_intr_reg = hw_reg<gt_intr_block>;

inline constexpr u32 GEN11_GT_BANKS = 2;
// A bit per source of the bank; written back to acknowledge the bank.
constexpr gt_intr_reg GEN11_GT_INTR_DW(u32 bank) { return gt_intr_reg(0x190018 + 4 * bank); }
// The identity of the source selected by the selector, valid once bit 31
// is set; writing bit 31 acknowledges it.
constexpr gt_intr_reg GEN11_INTR_IDENTITY_REG(u32 bank) { return gt_intr_reg(0x190060 + 4 * bank); }
constexpr gt_intr_reg GEN11_IIR_REG_SELECTOR(u32 bank) { return gt_intr_reg(0x190070 + 4 * bank); }

inline constexpr gt_intr_reg GEN11_RENDER_COPY_INTR_ENABLE{0x190030};
inline constexpr gt_intr_reg GEN11_VCS_VECS_INTR_ENABLE{0x190034};
inline constexpr gt_intr_reg GEN11_GUC_SG_INTR_ENABLE{0x190038};
inline constexpr gt_intr_reg GEN11_GPM_WGBOXPERF_INTR_ENABLE{0x19003c};
inline constexpr gt_intr_reg GEN11_RCS0_RSVD_INTR_MASK{0x190090};
inline constexpr gt_intr_reg GEN11_BCS_RSVD_INTR_MASK{0x1900a0};
inline constexpr gt_intr_reg GEN11_VCS0_VCS1_INTR_MASK{0x1900a8};
inline constexpr gt_intr_reg GEN11_VCS2_VCS3_INTR_MASK{0x1900ac};
inline constexpr gt_intr_reg GEN12_VCS4_VCS5_INTR_MASK{0x1900b0};
inline constexpr gt_intr_reg GEN12_VCS6_VCS7_INTR_MASK{0x1900b4};
inline constexpr gt_intr_reg GEN11_VECS0_VECS1_INTR_MASK{0x1900d0};
inline constexpr gt_intr_reg GEN12_VECS2_VECS3_INTR_MASK{0x1900d4};
inline constexpr gt_intr_reg GEN11_GUC_SG_INTR_MASK{0x1900e8};
inline constexpr gt_intr_reg GEN11_GPM_WGBOXPERF_INTR_MASK{0x1900ec};

// The identity word.
inline constexpr u32 GEN11_INTR_DATA_VALID = 1u << 31;
inline constexpr hw_field<gt_intr_block> GEN11_INTR_ENGINE_CLASS{0x7u << 16};
inline constexpr hw_field<gt_intr_block> GEN11_INTR_ENGINE_INSTANCE{0x3fu << 20};
inline constexpr hw_field<gt_intr_block> GEN11_INTR_ENGINE_INTR{0xffffu};
// Other class: the GuC (instance 0, its event in bit 15) and GT power
// management (instance 1).
inline constexpr u32 GEN11_GUC_INSTANCE = 0;
inline constexpr u32 GEN11_GTPM_INSTANCE = 1;
inline constexpr u32 GEN11_GUC_INTR_GUC2HOST = 1u << 15;
// Polling a selected identity: (local clock ns >> 10) may advance this much.
inline constexpr u64 GEN11_IDENTITY_POLL_UNITS = 100;

// ---------------------------------------------------------------------------
// Graphics versions 8 to 10: set 0 render and copy, set 1 VCS0 and VCS1,
// set 2 PM (and the GuC's event in bit 31), set 3 VECS0.

constexpr irq_bank GEN8_GT_IRQ_BANK(u32 n) { return irq_bank_from_imr(0x44304 + 0x10 * n); }
inline constexpr u32 GEN8_GT_RCS_IRQ = 1u << 0;
inline constexpr u32 GEN8_GT_BCS_IRQ = 1u << 1;
inline constexpr u32 GEN8_GT_VCS0_IRQ = 1u << 2;
inline constexpr u32 GEN8_GT_VCS1_IRQ = 1u << 3;
inline constexpr u32 GEN8_GT_PM_IRQ = 1u << 4;
inline constexpr u32 GEN8_GT_GUC_IRQ = 1u << 5;
inline constexpr u32 GEN8_GT_VECS_IRQ = 1u << 6;
inline constexpr u32 GEN8_GUC_TO_HOST_EVENT = 1u << 31;
// An engine's 16 bits: the low or the high half of its set.
inline constexpr u32 GEN8_ENGINE_HIGH_SHIFT = 16;
// The engine interrupts the sets enable: user, error, context switch and
// semaphore wait in each half.
inline constexpr u32 GEN8_ENGINE_IRQS = 0x0909;
inline constexpr u32 GEN8_ENGINE_PAIR_IRQS = GEN8_ENGINE_IRQS | GEN8_ENGINE_IRQS << 16;

// ---------------------------------------------------------------------------
// Versions 5 to 7: the GT set (GT_IRQ_BANK) and, from version 6, the PM set
// (PM_IRQ_BANK).

inline constexpr u32 GT_RENDER_USER_IRQ = 1u << 0;
inline constexpr u32 ILK_BSD_USER_IRQ = 1u << 5;
inline constexpr u32 GT_BSD_USER_IRQ = 1u << 12;
inline constexpr u32 GT_BLT_USER_IRQ = 1u << 22;
inline constexpr u32 GT_RENDER_CS_ERROR_IRQ = 1u << 3;
inline constexpr u32 GT_BSD_CS_ERROR_IRQ = 1u << 15;
inline constexpr u32 GT_BLT_CS_ERROR_IRQ = 1u << 25;
inline constexpr u32 GT_CS_ERROR_IRQS = GT_RENDER_CS_ERROR_IRQ | GT_BSD_CS_ERROR_IRQ | GT_BLT_CS_ERROR_IRQ;
// The slices the parity bits name: bit 11 slice 1, bit 5 slice 0.
inline constexpr u32 GT_PARITY_ERROR_SLICE1 = 1u << 11;
inline constexpr u32 PM_VEBOX_USER_IRQ = 1u << 10;
// Where each engine's bits start in the GT IIR of versions 6 and 7.
inline constexpr u32 GEN6_BSD_IIR_SHIFT = 12;
inline constexpr u32 GEN6_BLT_IIR_SHIFT = 22;

// ---------------------------------------------------------------------------
// The PM interrupt mask, enable and identity: version 11 on (value << 16),
// versions 8 to 10 (set 2), below 8 (the PM set).

inline constexpr u32 GEN11_PM_SHIFT = 16;

}  // namespace vmod
