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
// The four stream-output write offsets of graphics version 7.
inline constexpr u32 GEN7_SO_WRITE_OFFSET_COUNT = 4;
constexpr render_engine_reg GEN7_SO_WRITE_OFFSET(u32 n) { return render_engine_reg{0x5280 + 4 * n}; }
// What the context-switch workaround batches of versions 8 and 9 save,
// flush and load: the L3 coherence control and three chicken registers
// (masked), with the values they take.
inline constexpr render_engine_reg GEN8_L3SQCREG4{0xb118};
inline constexpr u32 L3SQCREG4_COHERENT_FLUSH = 0x40600000;
inline constexpr render_engine_reg COMMON_SLICE_CHICKEN2{0x7014};
inline constexpr u32 COMMON_SLICE_CHICKEN2_WA_BB = 0x10000000;
inline constexpr render_engine_reg FF_SLICE_CHICKEN{0x2088};
inline constexpr u32 FF_SLICE_CHICKEN_WA_BB = 0x00020002;
inline constexpr render_engine_reg CS_DEBUG_MODE2{0x2090};
inline constexpr u32 CS_DEBUG_MODE2_WA_BB = 0x10001000;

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
// Discrete parts: the start of the GTT's stolen area in local memory, i.e.
// the size of the local memory before it (64 bits).
inline constexpr gt_misc_reg GEN12_GSMBASE{0x108100};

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

// ---------------------------------------------------------------------------
// Fuses of the GT: engines and the slice/subslice/EU topology.

struct gt_fuse_block;
using gt_fuse_reg = hw_reg<gt_fuse_block>;
// Graphics version 11 on: media engines, disable bits below IP 12.50 and
// enable bits from it.
inline constexpr gt_fuse_reg GEN11_GT_VEBOX_VDBOX_DISABLE{0x9140};
inline constexpr hw_field<gt_fuse_block> GEN11_GT_VDBOX_DISABLE_MASK{0xff};
inline constexpr hw_field<gt_fuse_block> GEN11_GT_VEBOX_DISABLE_MASK{0xfu << 16};
// HASWELL: the EU configuration.
inline constexpr gt_fuse_reg HSW_PAVP_FUSE1{0x911c};
inline constexpr hw_field<gt_fuse_block> HSW_F1_EU_DIS{0x3u << 16};
// Versions 8 and 9: enabled slices and disabled subslices.
inline constexpr gt_fuse_reg GEN8_FUSE2{0x9120};
inline constexpr hw_field<gt_fuse_block> GEN8_F2_S_ENA{0x7u << 25};
inline constexpr hw_field<gt_fuse_block> GEN8_F2_SS_DIS{0x7u << 21};
inline constexpr hw_field<gt_fuse_block> GEN9_F2_SS_DIS{0xfu << 20};
// Versions 8 and 9: EU disable bits per slice; version 11 on: the first is
// the EU disable (enable from IP 12.50) byte, then slice enable and
// subslice disable (dual-subslice enable from version 12).
constexpr gt_fuse_reg GEN8_EU_DISABLE(u32 slice) { return gt_fuse_reg(0x9134 + 4 * slice); }
inline constexpr gt_fuse_reg GEN11_EU_DISABLE{0x9134};
inline constexpr gt_fuse_reg GEN11_GT_SLICE_ENABLE{0x9138};
inline constexpr gt_fuse_reg GEN11_GT_SUBSLICE_DISABLE{0x913c};
inline constexpr gt_fuse_reg GEN12_GT_DSS_ENABLE{0x913c};
// Versions 11 to 12: L3 banks and memory slices, disable bits.
inline constexpr gt_fuse_reg GEN10_MIRROR_FUSE3{0x9118};
inline constexpr u32 GEN10_L3BANK_MASK = 0xf;
inline constexpr u32 GEN12_MEML3_EN_MASK = 0xf;
// CHERRYVIEW: subslice and EU fuses.
inline constexpr gt_fuse_reg CHV_FUSE_GT{0x182168};
inline constexpr u32 CHV_FGT_DISABLE_SS0 = 1u << 10;
inline constexpr u32 CHV_FGT_DISABLE_SS1 = 1u << 11;
inline constexpr hw_field<gt_fuse_block> CHV_FGT_EU_DIS_SS0{0xffu << 16};
inline constexpr hw_field<gt_fuse_block> CHV_FGT_EU_DIS_SS1{0xffu << 24};

// ---------------------------------------------------------------------------
// Clocks of the GT: the command streamers' timestamp.

struct gt_clock_block;
using gt_clock_reg = hw_reg<gt_clock_block>;
// Versions 9 to 12: bit 0 selects the reference clock over the crystal;
// bits 2:1 the crystal's divider (version 9).
inline constexpr gt_clock_reg RPM_CONFIG0_CTC{0xa26c};
inline constexpr u32 CTC_SOURCE_DIVIDE_LOGIC = 1u << 0;
inline constexpr hw_field<gt_clock_block> CTC_SHIFT_PARAMETER{0x3u << 1};
// The reference clock: whole MHz less one and the fraction's denominator
// less one.
inline constexpr gt_clock_reg RPM_REF_FREQ{0x44b4};
inline constexpr hw_field<gt_clock_block> REF_FREQ_MHZ_MINUS_ONE{0x3ff};
inline constexpr hw_field<gt_clock_block> REF_FREQ_FRACTION_MINUS_ONE{0xfu << 12};
// Versions 10 to 12: the crystal (bit 3 on 10, bits 5:3 from 11) and the
// divider (bits 2:1).
inline constexpr gt_clock_reg RPM_CONFIG0{0xd00};
inline constexpr u32 GEN10_RPM_CONFIG0_CRYSTAL_24_MHZ = 1u << 3;
inline constexpr hw_field<gt_clock_block> GEN11_RPM_CONFIG0_CRYSTAL{0x7u << 3};
inline constexpr hw_field<gt_clock_block> RPM_CONFIG0_CTC_SHIFT{0x3u << 1};

// ---------------------------------------------------------------------------
// Memory object control state: the global table, the per-engine tables and
// the render engine's L3 table.

struct mocs_block;
using mocs_reg = hw_reg<mocs_block>;
constexpr mocs_reg GEN12_GLOBAL_MOCS(u32 index) { return mocs_reg(0x4000 + 4 * index); }
constexpr mocs_reg GEN9_MOCS(u32 base, u32 index) { return mocs_reg(base + 4 * index); }
constexpr mocs_reg GEN9_LNCFCMOCS(u32 index) { return mocs_reg(0xb020 + 4 * index); }
// The per-engine tables' bases.
inline constexpr u32 GEN9_GFX_MOCS_BASE = 0xc800;
inline constexpr u32 GEN9_MFX0_MOCS_BASE = 0xc900;
inline constexpr u32 GEN9_MFX1_MOCS_BASE = 0xca00;
inline constexpr u32 GEN9_VEBOX_MOCS_BASE = 0xcb00;
inline constexpr u32 GEN9_BLT_MOCS_BASE = 0xcc00;
inline constexpr u32 GEN11_MFX2_MOCS_BASE = 0x10000;

// ---------------------------------------------------------------------------
// Multicast register ranges per steering type, {first, last} pairs ended
// by {0, 0}: L3 banks (versions 11 to 12), memory slices and LNCF units.

inline constexpr u32 ICL_L3BANK_RANGES[][2] = {{0x00b100, 0x00b3ff}, {0, 0}};
inline constexpr u32 XEHPSDV_MSLICE_RANGES[][2] = {
    {0x004000, 0x004aff}, {0x00c800, 0x00cfff}, {0x00dd00, 0x00ddff}, {0x00e900, 0x00ffff}, {0, 0}};
inline constexpr u32 XEHPSDV_LNCF_RANGES[][2] = {{0x00b000, 0x00b0ff}, {0x00d800, 0x00d8ff}, {0, 0}};
inline constexpr u32 DG2_LNCF_RANGES[][2] = {{0x00b000, 0x00b0ff}, {0x00d880, 0x00d8ff}, {0, 0}};
inline constexpr u32 GEN9_LNCFCMOCS_REG_COUNT = 32;

// ---------------------------------------------------------------------------
// Legacy context image size (graphics versions 4 to 7).

struct cxt_size_block;
using cxt_size_reg = hw_reg<cxt_size_block>;
inline constexpr cxt_size_reg CXT_SIZE{0x21a0};
inline constexpr cxt_size_reg GEN7_CXT_SIZE{0x21a8};

// ---------------------------------------------------------------------------
// Engine MMIO bases, by the graphics version that moved them there.

inline constexpr u32 RENDER_RING_BASE = 0x02000;
inline constexpr u32 BLT_RING_BASE = 0x22000;
inline constexpr u32 BSD_RING_BASE = 0x04000;
inline constexpr u32 GEN6_BSD_RING_BASE = 0x12000;
inline constexpr u32 GEN8_BSD2_RING_BASE = 0x1c000;
inline constexpr u32 VEBOX_RING_BASE = 0x1a000;
inline constexpr u32 GEN11_BSD_RING_BASE = 0x1c0000;
inline constexpr u32 GEN11_BSD2_RING_BASE = 0x1c4000;
inline constexpr u32 GEN11_BSD3_RING_BASE = 0x1d0000;
inline constexpr u32 GEN11_BSD4_RING_BASE = 0x1d4000;
inline constexpr u32 XEHP_BSD5_RING_BASE = 0x1e0000;
inline constexpr u32 XEHP_BSD6_RING_BASE = 0x1e4000;
inline constexpr u32 XEHP_BSD7_RING_BASE = 0x1f0000;
inline constexpr u32 XEHP_BSD8_RING_BASE = 0x1f4000;
inline constexpr u32 GEN11_VEBOX_RING_BASE = 0x1c8000;
inline constexpr u32 GEN11_VEBOX2_RING_BASE = 0x1d8000;
inline constexpr u32 XEHP_VEBOX3_RING_BASE = 0x1e8000;
inline constexpr u32 XEHP_VEBOX4_RING_BASE = 0x1f8000;
// Legacy rings that nothing uses: I830, other version 2, version 3.
inline constexpr u32 I830_UNUSED_RING_BASES[] = {0x2010, 0x20d0, 0x20e0, 0x20f0, 0x2100};
inline constexpr u32 GEN2_UNUSED_RING_BASES[] = {0x20d0, 0x20e0};
inline constexpr u32 GEN3_UNUSED_RING_BASES[] = {0x2010, 0x2020};

// ---------------------------------------------------------------------------
// Engine registers, relative to the engine's MMIO base.

struct engine_ring_block;
using engine_ring_reg = hw_reg<engine_ring_block>;
constexpr engine_ring_reg RING_TAIL(u32 base) { return engine_ring_reg(base + 0x30); }
constexpr engine_ring_reg RING_HEAD(u32 base) { return engine_ring_reg(base + 0x34); }
constexpr engine_ring_reg RING_START(u32 base) { return engine_ring_reg(base + 0x38); }
constexpr engine_ring_reg RING_CTL(u32 base) { return engine_ring_reg(base + 0x3c); }
constexpr engine_ring_reg RING_HWSTAM(u32 base) { return engine_ring_reg(base + 0x98); }
constexpr engine_ring_reg RING_MI_MODE(u32 base) { return engine_ring_reg(base + 0x9c); }
constexpr engine_ring_reg RING_IMR(u32 base) { return engine_ring_reg(base + 0xa8); }
inline constexpr u32 HEAD_ADDR = 0x1ffffc;
inline constexpr u32 TAIL_ADDR = 0x1ffff8;
inline constexpr u32 STOP_RING = 1u << 8;
inline constexpr u32 MODE_IDLE = 1u << 9;
// Graphics versions 2 to 3: the render engine's status-page write mask.
inline constexpr engine_ring_reg HWSTAM{0x2098};

// Execlists (version 8 on): the status page, errors, the submit port or
// queue, the context status buffer and its pointer, the run-list mode.
constexpr engine_ring_reg RING_HWS_PGA(u32 base) { return engine_ring_reg(base + 0x80); }
constexpr engine_ring_reg RING_EIR(u32 base) { return engine_ring_reg(base + 0xb0); }
constexpr engine_ring_reg RING_EMR(u32 base) { return engine_ring_reg(base + 0xb4); }
constexpr engine_ring_reg RING_ESR(u32 base) { return engine_ring_reg(base + 0xb8); }
constexpr engine_ring_reg RING_EXECLIST_SUBMIT_PORT(u32 base) { return engine_ring_reg(base + 0x230); }
constexpr engine_ring_reg RING_EXECLIST_STATUS_HI(u32 base) { return engine_ring_reg(base + 0x238); }
constexpr engine_ring_reg RING_PDP_LDW(u32 base, u32 n) { return engine_ring_reg(base + 0x270 + 8 * n); }
constexpr engine_ring_reg RING_PDP_UDW(u32 base, u32 n) { return engine_ring_reg(base + 0x274 + 8 * n); }
constexpr engine_ring_reg RING_MODE_GEN7(u32 base) { return engine_ring_reg(base + 0x29c); }
constexpr engine_ring_reg RING_CONTEXT_STATUS_PTR(u32 base) { return engine_ring_reg(base + 0x3a0); }
// CSB entry i as a 64-bit register: six at 0x370, the rest at 0x3c0.
constexpr engine_ring_reg RING_CONTEXT_STATUS_BUF(u32 base, u32 i)
{
    return engine_ring_reg(i < 6 ? base + 0x370 + 8 * i : base + 0x3c0 + 8 * (i - 6));
}
constexpr engine_ring_reg RING_EXECLIST_SQ_CONTENTS(u32 base) { return engine_ring_reg(base + 0x510); }
constexpr engine_ring_reg RING_EXECLIST_CONTROL(u32 base) { return engine_ring_reg(base + 0x550); }
inline constexpr u32 EL_CTRL_LOAD = 1u << 0;
inline constexpr u32 GFX_RUN_LIST_ENABLE = 1u << 15;
inline constexpr u32 GEN11_GFX_DISABLE_LEGACY_MODE = 1u << 3;
// Engine interrupt bits (the engine's own IIR/IMR layout).
inline constexpr u32 GT_RENDER_USER_INTERRUPT = 1u << 0;
inline constexpr u32 GT_CS_MASTER_ERROR_INTERRUPT = 1u << 3;
inline constexpr u32 GT_CONTEXT_SWITCH_INTERRUPT = 1u << 8;
inline constexpr u32 GT_WAIT_SEMAPHORE_INTERRUPT = 1u << 11;
// Only the instruction error raises the error interrupt.
inline constexpr u32 ERROR_INSTRUCTION = 1u << 0;

// ---------------------------------------------------------------------------
// Faults and errors of the GT.

struct gt_error_block;
using gt_error_reg = hw_reg<gt_error_block>;
inline constexpr gt_error_reg RING_FAULT_REG_RCS{0x4094};
inline constexpr gt_error_reg RING_FAULT_REG_VCS{0x4194};
inline constexpr gt_error_reg RING_FAULT_REG_BCS{0x4294};
inline constexpr gt_error_reg RING_FAULT_REG_VECS{0x4394};
inline constexpr gt_error_reg GEN8_RING_FAULT_REG{0x4094};
inline constexpr gt_error_reg GEN12_RING_FAULT_REG{0xcec4};
inline constexpr u32 RING_FAULT_VALID = 1u << 0;
inline constexpr u32 RING_FAULT_GTTSEL = 1u << 11;
inline constexpr gt_error_reg GEN8_FAULT_TLB_DATA0{0x4b10};
inline constexpr gt_error_reg GEN8_FAULT_TLB_DATA1{0x4b14};
inline constexpr gt_error_reg GEN12_FAULT_TLB_DATA0{0xceb8};
inline constexpr gt_error_reg GEN12_FAULT_TLB_DATA1{0xcebc};
inline constexpr u32 FAULT_VA_HIGH_BITS = 0xf;
inline constexpr u32 FAULT_GTT_SEL = 1u << 4;
inline constexpr gt_error_reg PGTBL_ER{0x2024};
inline constexpr gt_error_reg IPEIR_I965{0x2064};
inline constexpr gt_error_reg IPEIR{0x2088};
// The error identity, mask and master interrupt are the main interrupt
// bank's (vyra_irq_regs.h).
// Drains GGTT writes: any register of the render ring will do.
inline constexpr gt_error_reg RING_TAIL_RCS{0x2030};
inline constexpr gt_error_reg RING_HEAD_RCS{0x2034};

// ---------------------------------------------------------------------------
// TLB invalidation per engine class.

struct gt_tlb_block;
using gt_tlb_reg = hw_reg<gt_tlb_block>;
inline constexpr gt_tlb_reg GEN8_RTCR{0x4260};
inline constexpr gt_tlb_reg GEN8_M1TCR{0x4264};
// Before version 12 each video decoder has its own register from M1TCR on.
constexpr gt_tlb_reg GEN8_VDBOX_TCR(u32 instance) { return gt_tlb_reg(0x4264 + 4 * instance); }
inline constexpr gt_tlb_reg GEN8_BTCR{0x426c};
inline constexpr gt_tlb_reg GEN8_VTCR{0x4270};
inline constexpr gt_tlb_reg GEN12_GFX_TLB_INV_CR{0xced8};
inline constexpr gt_tlb_reg GEN12_VD_TLB_INV_CR{0xcedc};
inline constexpr gt_tlb_reg GEN12_VE_TLB_INV_CR{0xcee0};
inline constexpr gt_tlb_reg GEN12_BLT_TLB_INV_CR{0xcee4};

// ---------------------------------------------------------------------------
// Odds and ends of hardware initialisation.

struct gt_init_block;
using gt_init_reg = hw_reg<gt_init_block>;
// eDRAM parts up to version 8: the LLC's eDRAM use.
inline constexpr gt_init_reg HSW_IDICR{0x9008};
inline constexpr u32 IDIHASHMSK_ALL = 0xf << 16;
// HASWELL: the GT3 memory-interface mode.
inline constexpr gt_init_reg HSW_MI_PREDICATE_RESULT_2{0x2214};
inline constexpr u32 LOWER_SLICE_ENABLED = 1u << 0;
inline constexpr u32 LOWER_SLICE_DISABLED = 0;
// The PCU's minimum ring frequency (versions 6 to 8).
inline constexpr gt_init_reg DCLK{0x145e04};

}  // namespace vmod
