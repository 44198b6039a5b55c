// Registers of the driver core: the unclaimed-access debug registers of
// register access, fuses and straps, local memory, the memory controller's
// DRAM registers and the eDRAM capabilities. Each register is a typed
// constant (vyra_reg_types.h); per-instance registers are constexpr
// functions of the instance; multi-bit fields are hw_field of the
// register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// Unclaimed accesses: the FPGA debug register (display versions that have
// it) and the claim register of VALLEYVIEW and CHERRYVIEW.
struct mmio_debug_block;
using mmio_debug_reg = hw_reg<mmio_debug_block>;
inline constexpr mmio_debug_reg FPGA_DBG{0x42300};
inline constexpr u32 FPGA_DBG_RM_NOCLAIM = 1u << 31;
inline constexpr mmio_debug_reg CLAIM_ER{0x182028};
inline constexpr u32 CLAIM_ER_CLR = 1u << 31;
inline constexpr u32 CLAIM_ER_OVERFLOW = 1u << 16;
inline constexpr hw_field<mmio_debug_block> CLAIM_ER_CTR{0xffff};

// Local memory of a discrete part.
struct gunit_block;
using gunit_reg = hw_reg<gunit_block>;
inline constexpr gunit_reg GU_CNTL{0x101010};
inline constexpr u32 LMEM_INIT = 1u << 7;

// Display fuses and straps.
struct display_fuse_block;
using display_fuse_reg = hw_reg<display_fuse_block>;
inline constexpr display_fuse_reg FUSE_STRAP{0x42014};
inline constexpr u32 ILK_INTERNAL_DISPLAY_DISABLE = 1u << 30;
inline constexpr u32 ILK_EDP_A_DISABLE = 1u << 24;
inline constexpr u32 IVB_PIPE_C_DISABLE = 1u << 28;
inline constexpr u32 HSW_CDCLK_LIMIT = 1u << 24;
inline constexpr u32 HSW_CPU_SSC_ENABLE = 1u << 21;
inline constexpr display_fuse_reg SFUSE_STRAP{0xc2014};
inline constexpr u32 SFUSE_STRAP_FUSE_LOCK = 1u << 13;
inline constexpr u32 SFUSE_STRAP_DISPLAY_DISABLED = 1u << 7;
inline constexpr u32 SFUSE_STRAP_RAW_FREQUENCY = 1u << 8;
// DDI platforms: ports the board wires, and the analog port fused off.
inline constexpr u32 SFUSE_STRAP_CRT_DISABLED = 1u << 6;
inline constexpr u32 SFUSE_STRAP_DDIF_DETECTED = 1u << 3;
inline constexpr u32 SFUSE_STRAP_DDIB_DETECTED = 1u << 2;
inline constexpr u32 SFUSE_STRAP_DDIC_DETECTED = 1u << 1;
inline constexpr u32 SFUSE_STRAP_DDID_DETECTED = 1u << 0;
inline constexpr display_fuse_reg SKL_DFSM{0x51000};
inline constexpr u32 SKL_DFSM_PIPE_A_DISABLE = 1u << 30;
inline constexpr u32 SKL_DFSM_PIPE_B_DISABLE = 1u << 21;
inline constexpr u32 SKL_DFSM_PIPE_C_DISABLE = 1u << 28;
inline constexpr u32 TGL_DFSM_PIPE_D_DISABLE = 1u << 22;
inline constexpr u32 SKL_DFSM_DISPLAY_FBC_DISABLE = 1u << 27;
inline constexpr u32 ICL_DFSM_DMC_DISABLE = 1u << 23;
inline constexpr u32 GLK_DFSM_DISPLAY_DSC_DISABLE = 1u << 7;
// The highest CD clock the part allows: 0 617 (or 675) MHz, 1 540, 2 432
// (450), 3 308 (337.5).
inline constexpr hw_field<display_fuse_block> SKL_DFSM_CDCLK_LIMIT{0x3u << 23};
// Display straps of display version 11 on: the reference clock, 0 24 MHz,
// 1 19.2 MHz, 2 38.4 MHz.
inline constexpr display_fuse_reg SKL_DSSM{0x51004};
inline constexpr hw_field<display_fuse_block> ICL_DSSM_CDCLK_PLL_REFCLK{0x7u << 29};

// The memory controller's configuration as the GPU mirrors it (SKYLAKE to
// ICELAKE): the DDR type, and per channel two DIMMs, L in the low half of
// the register and S in the high half, each decoded by the DIMM fields.
struct mchbar_block;
using mchbar_reg = hw_reg<mchbar_block>;
inline constexpr mchbar_reg SKL_MAD_INTER_CHANNEL_0_0_0_MCHBAR_MCMAIN{0x145000};
inline constexpr hw_field<mchbar_block> SKL_DRAM_DDR_TYPE{0x3};
inline constexpr mchbar_reg SKL_MAD_DIMM_CH0_0_0_0_MCHBAR_MCMAIN{0x14500c};
inline constexpr mchbar_reg SKL_MAD_DIMM_CH1_0_0_0_MCHBAR_MCMAIN{0x145010};
// DG1: the memory controller's QGV point as it runs (clock, timings).
inline constexpr mchbar_reg SA_PERF_STATUS_0_0_0_MCHBAR_PC{0x145918};
inline constexpr hw_field<mchbar_block> DG1_QCLK_RATIO{0xffu << 2};
inline constexpr u32 DG1_QCLK_REFERENCE = 1u << 10;
inline constexpr mchbar_reg MCHBAR_CH0_CR_TC_PRE_0_0_0_MCHBAR{0x144000};
inline constexpr mchbar_reg MCHBAR_CH0_CR_TC_PRE_0_0_0_MCHBAR_HIGH{0x144004};
inline constexpr hw_field<mchbar_block> DG1_DRAM_T_RP{0x7f};
inline constexpr hw_field<mchbar_block> DG1_DRAM_T_RDPRE{0x1f800};
inline constexpr hw_field<mchbar_block> DG1_DRAM_T_RAS{0x1fe};
inline constexpr hw_field<mchbar_block> DG1_DRAM_T_RCD{0xfe00};
inline constexpr mchbar_reg SKL_MC_BIOS_DATA_0_0_0_MCHBAR_PCU{0x145e04};
inline constexpr u32 DG1_GEAR_TYPE = 1u << 16;
inline constexpr hw_field<mchbar_block> SKL_DRAM_DIMM_L{0xffff};
inline constexpr hw_field<mchbar_block> SKL_DRAM_DIMM_S{0xffff0000};
// Of one DIMM's half: size in units of 8 Gb (4 Gb from ICELAKE), device
// width 0 X8, 1 X16, 2 X32, ranks less one.
inline constexpr hw_field<mchbar_block> SKL_DRAM_SIZE{0x3f};
inline constexpr hw_field<mchbar_block> SKL_DRAM_WIDTH{0x300};
inline constexpr u32 SKL_DRAM_RANK_2 = 1u << 10;
inline constexpr hw_field<mchbar_block> ICL_DRAM_SIZE{0x7f};
inline constexpr hw_field<mchbar_block> ICL_DRAM_WIDTH{0x180};
inline constexpr hw_field<mchbar_block> ICL_DRAM_RANK{0x600};

// The memory units of BROXTON and GEMINILAKE, one per channel.
struct bxt_dunit_block;
using bxt_dunit_reg = hw_reg<bxt_dunit_block>;
inline constexpr u32 BXT_D_CR_DRP0_DUNIT_COUNT = 4;
constexpr bxt_dunit_reg BXT_D_CR_DRP0_DUNIT8(u32 unit) { return bxt_dunit_reg(0x141000 + unit * 0x200); }
// Ranks 1 one, 3 two; width X8 << value; device size 0-4: 4, 6, 8, 12,
// 16 Gb; type 0 DDR3, 1 LPDDR3, 2 LPDDR4, 4 DDR4.
inline constexpr hw_field<bxt_dunit_block> BXT_DRAM_RANK{0x3};
inline constexpr hw_field<bxt_dunit_block> BXT_DRAM_WIDTH{0x30};
inline constexpr hw_field<bxt_dunit_block> BXT_DRAM_SIZE{0x1c0};
inline constexpr hw_field<bxt_dunit_block> BXT_DRAM_TYPE{0x1c00000};

// eDRAM capabilities: banks, and indices into the ways and sets lists.
struct edram_block;
using edram_reg = hw_reg<edram_block>;
inline constexpr edram_reg HSW_EDRAM_CAP{0x120010};
inline constexpr u32 EDRAM_ENABLED = 1u << 0;
inline constexpr hw_field<edram_block> EDRAM_NUM_BANKS{0x1e};
inline constexpr hw_field<edram_block> EDRAM_WAYS_IDX{0xe0};
inline constexpr hw_field<edram_block> EDRAM_SETS_IDX{0x300};

// The para-virtual information page of a hypervisor's mediated GPU: 4 KiB
// of the register window (BAR 0) that a guest reads its host's offer from.
struct vgt_pvinfo_block;
using vgt_pvinfo_reg = hw_reg<vgt_pvinfo_block>;
inline constexpr u32 VGT_PVINFO_PAGE = 0x78000;
inline constexpr u32 VGT_PVINFO_SIZE = 0x1000;
// Offsets in the page: the magic "vGTvGTvG" as two words, the interface's
// major version (u16), the capability word.
inline constexpr u32 VGT_MAGIC_LO = 0x000;
inline constexpr u32 VGT_MAGIC_HI = 0x004;
inline constexpr u32 VGT_VERSION_MAJOR = 0x008;
inline constexpr u32 VGT_CAPS = 0x010;
inline constexpr u32 VGT_MAGIC_LO_VALUE = 0x76544776;
inline constexpr u32 VGT_MAGIC_HI_VALUE = 0x47765447;
inline constexpr u32 VGT_CAPS_FULL_PPGTT = 1u << 2;
inline constexpr u32 VGT_CAPS_HWSP_EMULATION = 1u << 3;
inline constexpr u32 VGT_CAPS_HUGE_GTT = 1u << 4;
// The GTT ranges this guest was given, and the display-ready word it writes.
inline constexpr vgt_pvinfo_reg VGT_AVAIL_MAPPABLE_BASE{VGT_PVINFO_PAGE + 0x040};
inline constexpr vgt_pvinfo_reg VGT_AVAIL_MAPPABLE_SIZE{VGT_PVINFO_PAGE + 0x044};
inline constexpr vgt_pvinfo_reg VGT_AVAIL_UNMAPPABLE_BASE{VGT_PVINFO_PAGE + 0x048};
inline constexpr vgt_pvinfo_reg VGT_AVAIL_UNMAPPABLE_SIZE{VGT_PVINFO_PAGE + 0x04c};
inline constexpr vgt_pvinfo_reg VGT_DISPLAY_READY{VGT_PVINFO_PAGE + 0x804};
// The fence registers the host lets this guest use.
inline constexpr vgt_pvinfo_reg VGT_AVAIL_RS_FENCE{VGT_PVINFO_PAGE + 0x050};
inline constexpr u32 VGT_DRV_DISPLAY_READY = 1;
// A guest's notices to its host: the directory pointers of a per-process
// GTT (low and high halves), then the message that consumes them.
constexpr vgt_pvinfo_reg VGT_PDP_LO(u32 i) { return vgt_pvinfo_reg(VGT_PVINFO_PAGE + 0x838 + 8 * i); }
constexpr vgt_pvinfo_reg VGT_PDP_HI(u32 i) { return vgt_pvinfo_reg(VGT_PVINFO_PAGE + 0x83c + 8 * i); }
inline constexpr vgt_pvinfo_reg VGT_G2V_NOTIFY{VGT_PVINFO_PAGE + 0x818};
inline constexpr u32 VGT_G2V_PPGTT_L3_CREATE = 2;
inline constexpr u32 VGT_G2V_PPGTT_L3_DESTROY = 3;
inline constexpr u32 VGT_G2V_PPGTT_L4_CREATE = 4;
inline constexpr u32 VGT_G2V_PPGTT_L4_DESTROY = 5;

// The host bridge's configuration space: the MCHBAR window of the memory
// controller (its register, before and from graphics version 4), and the
// device-enable register whose bit 28 enables it on VYRAG and VYRAGM.
inline constexpr u32 MCHBAR_GEN3 = 0x44;
inline constexpr u32 MCHBAR_I965 = 0x48;
inline constexpr u32 MCHBAR_SIZE = 4 * 4096;
inline constexpr u32 MCHBAR_ENABLE = 1u << 0;
inline constexpr u32 DEVEN = 0x54;
inline constexpr u32 DEVEN_MCHBAR_EN = 1u << 28;
// Where the window may be placed when the host bus hands one out.
inline constexpr u32 MCHBAR_MIN_ADDRESS = 0x10000000;

}  // namespace vmod
