// Registers of the GT: engines, forcewake requests and acknowledgements, GT power.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// The GT's registers lie below this offset of the window: the part that
// may need forcewake on the platforms without a range table for the whole
// window.
inline constexpr u32 GT_RANGE_END = 0x40000;

// ---------------------------------------------------------------------------
// The render engine.

struct render_engine_block;
using render_engine_reg = hw_reg<render_engine_block>;
// The ring's mode register: the target of the gen 5 dummy write.
inline constexpr render_engine_reg RENDER_MI_MODE{0x209c};
// The same register on the mobile parts of graphics version 3: a masked
// register whose bit keeps render clock gating off in C states.
inline constexpr render_engine_reg SCPD0{0x209c};
inline constexpr u32 CSTATE_RENDER_CLOCK_GATE_DISABLE = 1u << 5;
// The engine's 64-bit timestamp, in two halves.
inline constexpr render_engine_reg RENDER_RING_TIMESTAMP{0x2358};
inline constexpr render_engine_reg RENDER_RING_TIMESTAMP_UDW{0x235c};

// ---------------------------------------------------------------------------
// Forcewake. Request registers are masked registers (masked_bit_enable);
// the acknowledge register shows the request's bits once the domain
// follows them.

struct forcewake_block;
using forcewake_reg = hw_reg<forcewake_block>;
inline constexpr forcewake_reg FORCEWAKE{0xa18c};
inline constexpr forcewake_reg FORCEWAKE_ACK{0x130090};
inline constexpr forcewake_reg FORCEWAKE_MT{0xa188};
inline constexpr forcewake_reg FORCEWAKE_MT_ACK{0x130040};
inline constexpr forcewake_reg FORCEWAKE_ACK_HSW{0x130044};
inline constexpr forcewake_reg FORCEWAKE_VLV{0x1300b0};
inline constexpr forcewake_reg FORCEWAKE_ACK_VLV{0x1300b4};
inline constexpr forcewake_reg FORCEWAKE_MEDIA_VLV{0x1300b8};
inline constexpr forcewake_reg FORCEWAKE_ACK_MEDIA_VLV{0x1300bc};
inline constexpr forcewake_reg FORCEWAKE_RENDER_GEN9{0xa278};
inline constexpr forcewake_reg FORCEWAKE_ACK_RENDER_GEN9{0xd84};
inline constexpr forcewake_reg FORCEWAKE_BLITTER_GEN9{0xa188};
inline constexpr forcewake_reg FORCEWAKE_ACK_BLITTER_GEN9{0x130044};
inline constexpr forcewake_reg FORCEWAKE_MEDIA_GEN9{0xa270};
inline constexpr forcewake_reg FORCEWAKE_ACK_MEDIA_GEN9{0xd88};
constexpr forcewake_reg FORCEWAKE_MEDIA_VDBOX_GEN11(u32 n) { return forcewake_reg(0xa540 + 4 * n); }
constexpr forcewake_reg FORCEWAKE_ACK_MEDIA_VDBOX_GEN11(u32 n) { return forcewake_reg(0xd50 + 4 * n); }
constexpr forcewake_reg FORCEWAKE_MEDIA_VEBOX_GEN11(u32 n) { return forcewake_reg(0xa560 + 4 * n); }
constexpr forcewake_reg FORCEWAKE_ACK_MEDIA_VEBOX_GEN11(u32 n) { return forcewake_reg(0xd70 + 4 * n); }
// The driver's request bit, and the fallback bit that kicks a stuck
// acknowledgement.
inline constexpr u32 FORCEWAKE_KERNEL = 1u << 0;
inline constexpr u32 FORCEWAKE_KERNEL_FALLBACK = 1u << 15;
// All request bits: what a reset clears.
inline constexpr u32 FORCEWAKE_REQUEST_BITS = 0xffff;

// IVYBRIDGE: whether the multi-threaded request register answers.
struct gt_misc_block;
using gt_misc_reg = hw_reg<gt_misc_block>;
inline constexpr gt_misc_reg ECOBUS{0xa180};
inline constexpr u32 FORCEWAKE_MT_ENABLE = 1u << 5;
// Graphics versions 6 to 8: threads still running in the GT's cores.
inline constexpr gt_misc_reg GEN6_GT_THREAD_STATUS_REG{0x13805c};
inline constexpr hw_field<gt_misc_block> GEN6_GT_THREAD_STATUS_CORE{0x7};

// ---------------------------------------------------------------------------
// The GT write FIFO of graphics versions 6 and 7.

struct gt_fifo_block;
using gt_fifo_reg = hw_reg<gt_fifo_block>;
inline constexpr gt_fifo_reg GTFIFODBG{0x120000};
inline constexpr gt_fifo_reg GTFIFOCTL{0x120008};
inline constexpr hw_field<gt_fifo_block> GT_FIFO_FREE_ENTRIES{0x7f};
// CHERRYVIEW: writes stall in the FIFO instead of being dropped while the
// GT sleeps.
inline constexpr u32 GT_FIFO_CTL_BLOCK_ALL_POLICY_STALL = 1u << 11;
inline constexpr u32 GT_FIFO_CTL_RC6_POLICY_STALL = 1u << 12;
// Entries the hardware keeps for itself.
inline constexpr u32 GT_FIFO_NUM_RESERVED_ENTRIES = 20;

// ---------------------------------------------------------------------------
// Which slice and subslice answer a replicated register.

struct gt_mcr_block;
using gt_mcr_reg = hw_reg<gt_mcr_block>;
inline constexpr gt_mcr_reg GEN8_MCR_SELECTOR{0xfdc};
inline constexpr hw_field<gt_mcr_block> GEN8_MCR_SLICE{0x3u << 26};
inline constexpr hw_field<gt_mcr_block> GEN8_MCR_SUBSLICE{0x3u << 24};
inline constexpr hw_field<gt_mcr_block> GEN11_MCR_SLICE{0xfu << 27};
inline constexpr hw_field<gt_mcr_block> GEN11_MCR_SUBSLICE{0x7u << 24};

// ---------------------------------------------------------------------------
// The pcode mailbox: a command with the ready bit starts it; when the
// firmware clears the bit, the low byte holds its status.

struct pcode_block;
using pcode_reg = hw_reg<pcode_block>;
inline constexpr pcode_reg GEN6_PCODE_MAILBOX{0x138124};
inline constexpr u32 GEN6_PCODE_READY = 1u << 31;
inline constexpr hw_field<pcode_block> GEN6_PCODE_ERROR{0xff};
inline constexpr pcode_reg GEN6_PCODE_DATA{0x138128};
inline constexpr pcode_reg GEN6_PCODE_DATA1{0x13812c};
// The memory subsystem's report in the data register.
inline constexpr hw_field<pcode_block> SKL_MEM_INFO_DRAM_TYPE{0xf};
inline constexpr hw_field<pcode_block> SKL_MEM_INFO_NUM_CHANNELS{0xf0};
inline constexpr hw_field<pcode_block> SKL_MEM_INFO_NUM_QGV_POINTS{0xf00};
inline constexpr hw_field<pcode_block> SKL_MEM_INFO_NUM_PSF_GV_POINTS{0x3000};

// ---------------------------------------------------------------------------
// The IOSF sideband of VALLEYVIEW and CHERRYVIEW: the doorbell starts a
// transfer through the address and data registers and clears its busy bit
// when the unit answered.

struct iosf_sb_block;
using iosf_sb_reg = hw_reg<iosf_sb_block>;
inline constexpr iosf_sb_reg VLV_IOSF_DOORBELL_REQ{0x182100};
inline constexpr u32 IOSF_SB_BUSY = 1u << 0;
inline constexpr hw_field<iosf_sb_block> IOSF_BYTE_ENABLES{0xf0};
inline constexpr hw_field<iosf_sb_block> IOSF_PORT{0xff00};
inline constexpr hw_field<iosf_sb_block> IOSF_OPCODE{0xff0000};
inline constexpr iosf_sb_reg VLV_IOSF_DATA{0x182104};
inline constexpr iosf_sb_reg VLV_IOSF_ADDR{0x182108};
// Opcodes: DPIO read and write, register read and write.
inline constexpr u32 SB_MRD_NP = 0x00;
inline constexpr u32 SB_MWR_NP = 0x01;
inline constexpr u32 SB_CRRDDA_NP = 0x06;
inline constexpr u32 SB_CRWRDA_NP = 0x07;

// ---------------------------------------------------------------------------
// The PCH sideband interface (SBI) to the south bridge's clock and PHY
// units.

struct sbi_block;
using sbi_reg = hw_reg<sbi_block>;
inline constexpr sbi_reg SBI_ADDR{0xc6000};
inline constexpr hw_field<sbi_block> SBI_ADDR_OFFSET{0xffff0000};
inline constexpr sbi_reg SBI_DATA{0xc6004};
inline constexpr sbi_reg SBI_CTL_STAT{0xc6008};
inline constexpr u32 SBI_BUSY = 1u << 0;
inline constexpr u32 SBI_RESPONSE_FAIL = 1u << 1;
inline constexpr hw_field<sbi_block> SBI_CTL_OP{0xff00};
inline constexpr hw_field<sbi_block> SBI_CTL_DEST{0xf0000};
// Operations: the clock unit's read, the PHY unit's read; a write adds
// SBI_CTL_OP_WR to either.
inline constexpr u32 SBI_CTL_OP_CRRD = 0x6;
inline constexpr u32 SBI_CTL_OP_IORD = 0x2;
inline constexpr u32 SBI_CTL_OP_WR = 1u << 8;
inline constexpr u32 SBI_CTL_DEST_ICLK = 0x0;
inline constexpr u32 SBI_CTL_DEST_MPHY = 0x1;

// ---------------------------------------------------------------------------
// The GTT: the L3 arbitration workaround, the 64 KiB page enable of the
// memory arbiter, the GTT cache, and the private page attribute table.

struct gtt_block;
using gtt_reg = hw_reg<gtt_block>;
inline constexpr gtt_reg GEN8_L3_LRA_1_GPGPU{0x4dd4};
inline constexpr u32 GEN8_L3_LRA_1_GPGPU_DEFAULT_VALUE_BDW = 0x67f1427f;
inline constexpr u32 GEN8_L3_LRA_1_GPGPU_DEFAULT_VALUE_CHV = 0x5ff101ff;
inline constexpr u32 GEN9_L3_LRA_1_GPGPU_DEFAULT_VALUE_SKL = 0x67f1427f;
inline constexpr u32 GEN9_L3_LRA_1_GPGPU_DEFAULT_VALUE_BXT = 0x5ff101ff;
inline constexpr gtt_reg GEN8_GAMW_ECO_DEV_RW_IA{0x4080};
inline constexpr u32 GAMW_ECO_ENABLE_64K_IPS_FIELD = 0xf;
inline constexpr gtt_reg HSW_GTT_CACHE_EN{0x4024};
inline constexpr u32 GTT_CACHE_EN_ALL = 0xf0007fff;
// Graphics versions 8 to 10: eight entries in two registers, a byte each.
inline constexpr gtt_reg GEN8_PRIVATE_PAT_LO{0x40e0};
inline constexpr gtt_reg GEN8_PRIVATE_PAT_HI{0x40e4};
// Version 11: a register per entry over the same range; version 12 on:
// elsewhere.
constexpr gtt_reg GEN10_PAT_INDEX(u32 index) { return gtt_reg(0x40e0 + 4 * index); }
constexpr gtt_reg GEN12_PAT_INDEX(u32 index) { return gtt_reg(0x4800 + 4 * index); }
inline constexpr u32 VYRA_PAT_ENTRIES = 8;
// Writing the enable flushes the GTT's TLBs after entries changed (a read
// back posts the write).
inline constexpr gtt_reg GFX_FLSH_CNTL_GEN6{0x101008};
inline constexpr u32 GFX_FLSH_CNTL_EN = 1u << 0;
// TLB invalidation the GuC sees too: before graphics version 12 the GT's
// TLB control, from 12 on the GuC's own register.
inline constexpr gtt_reg GEN8_GTCR{0x4274};
inline constexpr u32 GEN8_GTCR_INVALIDATE = 1u << 0;
inline constexpr gtt_reg GEN12_GUC_TLB_INV_CR{0xcee8};
inline constexpr u32 GEN12_GUC_TLB_INV_CR_INVALIDATE = 1u << 0;

// The per-process GTT enables of graphics versions 6 and 7: the arbiters'
// ECO bits (64-byte page-table cache lines, the platform's caching of page
// tables), the page-fault behaviour of the GAB, and the mode switch.
inline constexpr gtt_reg GAC_ECO_BITS{0x14090};
inline constexpr u32 ECOBITS_SNB_BIT = 1u << 13;
inline constexpr u32 ECOBITS_PPGTT_CACHE64B = 3u << 8;
inline constexpr gtt_reg GAB_CTL{0x24000};
inline constexpr u32 GAB_CTL_CONT_AFTER_PAGEFAULT = 1u << 8;
inline constexpr gtt_reg GAM_ECOCHK{0x4090};
inline constexpr u32 ECOCHK_SNB_BIT = 1u << 10;
inline constexpr u32 ECOCHK_PPGTT_CACHE64B = 3u << 3;
inline constexpr u32 ECOCHK_PPGTT_WB_HSW = 3u << 3;
inline constexpr u32 ECOCHK_PPGTT_LLC_IVB = 1u << 3;
inline constexpr u32 ECOCHK_PPGTT_GFDT_IVB = 1u << 4;
// A masked register.
inline constexpr gtt_reg GFX_MODE{0x2520};
inline constexpr u32 GFX_PPGTT_ENABLE = 1u << 9;

// ---------------------------------------------------------------------------
// Stolen memory: the area at its top the hardware reserves for itself.

struct stolen_block;
using stolen_reg = hw_reg<stolen_block>;
// GM45 (CTG) and G45/graphics version 5 (ELK): bit 0 enable, bits 15:4 the
// reserved base's address bits 31:20.
inline constexpr stolen_reg CTG_STOLEN_RESERVED{0x10034};
inline constexpr stolen_reg ELK_STOLEN_RESERVED{0x10048};
inline constexpr u32 G4X_STOLEN_RESERVED_ENABLE = 1u << 0;
inline constexpr u32 G4X_STOLEN_RESERVED_ADDR1_MASK = 0xffffu << 16;
inline constexpr u32 G4X_STOLEN_RESERVED_ADDR2_MASK = 0xfff0u;
// Graphics versions 6 to 12 (a 64-bit read on 11 and 12): bit 0 enable,
// the base and the size code per version.
inline constexpr stolen_reg GEN6_STOLEN_RESERVED{0x1082c0};
inline constexpr u32 GEN6_STOLEN_RESERVED_ENABLE = 1u << 0;
inline constexpr u32 GEN6_STOLEN_RESERVED_ADDR_MASK = 0xfffu << 20;
inline constexpr hw_field<stolen_block> GEN6_STOLEN_RESERVED_SIZE{0x3u << 4};
inline constexpr u32 GEN7_STOLEN_RESERVED_ADDR_MASK = 0x3fffu << 18;
inline constexpr u32 GEN7_STOLEN_RESERVED_SIZE_256K = 1u << 5;
inline constexpr hw_field<stolen_block> GEN8_STOLEN_RESERVED_SIZE{0x3u << 7};
// The stolen area's offset inside local memory.
inline constexpr stolen_reg GEN12_DSMBASE{0x1080c0};

// The GMCH control word in the GPU's PCI configuration space: the size of
// the GTT's page-table array (GGMS) at bits 8-9 on graphics versions 6 and
// 7, at bits 6-7 from version 8 on (CHERRYVIEW: bits 8-9, as a power of
// two of MiB).
inline constexpr u32 SNB_GMCH_CTRL = 0x50;
inline constexpr u32 SNB_GMCH_GGMS_SHIFT = 8;
inline constexpr u32 SNB_GMCH_GGMS_MASK = 0x3;
inline constexpr u32 BDW_GMCH_GGMS_SHIFT = 6;
inline constexpr u32 BDW_GMCH_GGMS_MASK = 0x3;

}  // namespace vmod
