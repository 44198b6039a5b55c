// Registers of the GuC: where its part of the WOPCM lies (as a previous
// load may have locked it), the firmware DMA, its status, scratch, send and
// doorbell registers, and its interrupt towards the host.
#pragma once

#include "drivers/gpu/drm/vyra/gt/intel_gt_irq_regs.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct guc_block;
using guc_reg = hw_reg<guc_block>;

inline constexpr guc_reg GUC_WOPCM_SIZE{0xc050};
inline constexpr u32 GUC_WOPCM_SIZE_LOCKED = 1u << 0;
inline constexpr u32 GUC_WOPCM_SIZE_MASK = 0xfffff000;

inline constexpr guc_reg DMA_GUC_WOPCM_OFFSET{0xc340};
inline constexpr u32 GUC_WOPCM_OFFSET_VALID = 1u << 0;
inline constexpr u32 GUC_WOPCM_OFFSET_MASK = 0xffffc000;

}  // namespace vmod

namespace vmod {

inline constexpr u32 GUC_WOPCM_OFFSET_HUC_AGENT = 1u << 1;
// What a read-back of the two registers is compared on.
inline constexpr u32 GUC_WOPCM_SIZE_CHECK_MASK = GUC_WOPCM_SIZE_MASK | GUC_WOPCM_SIZE_LOCKED;
inline constexpr u32 GUC_WOPCM_OFFSET_CHECK_MASK = GUC_WOPCM_OFFSET_MASK | GUC_WOPCM_OFFSET_VALID;

// Before early set-up chose the generation's registers.
inline constexpr guc_reg GUC_REG_NONE{0};

// The firmware DMA: source in the global GTT, destination in WOPCM.
inline constexpr guc_reg DMA_ADDR_0_LOW{0xc300};
inline constexpr guc_reg DMA_ADDR_0_HIGH{0xc304};
inline constexpr guc_reg DMA_ADDR_1_LOW{0xc308};
inline constexpr guc_reg DMA_ADDR_1_HIGH{0xc30c};
inline constexpr u32 DMA_ADDRESS_SPACE_WOPCM = 7u << 16;
inline constexpr guc_reg DMA_COPY_SIZE{0xc310};
inline constexpr guc_reg DMA_CTRL{0xc314};  // masked
inline constexpr u32 DMA_START = 1u << 0;

// GuC status: MIA reset, boot ROM, uKernel, MIA core and authentication.
inline constexpr guc_reg GUC_STATUS{0xc000};
inline constexpr u32 GS_MIA_IN_RESET = 1u << 0;
inline constexpr hw_field<guc_block> GS_BOOTROM{0x000000fe};
inline constexpr hw_field<guc_block> GS_UKERNEL{0x0000ff00};
inline constexpr hw_field<guc_block> GS_MIA{0x00070000};
inline constexpr hw_field<guc_block> GS_AUTH{0xc0000000};
inline constexpr u32 GS_MIA_CORE_STATE = 1u << 16;
inline constexpr u32 GS_BOOTROM_RSA_FAILED = 0x50;
inline constexpr u32 GS_UKERNEL_LAPIC_DONE = 0x30;  // ready while the MIA core idles
inline constexpr u32 GS_UKERNEL_EXCEPTION = 0x70;
inline constexpr u32 GS_UKERNEL_READY = 0xf0;

// Soft scratch 0-15: boot parameters in 1-14, the exception's instruction
// pointer in 13, GuC-to-host message bits in 15; 0-3 are the MMIO send
// registers before graphics version 11.
constexpr guc_reg SOFT_SCRATCH(u32 n) { return guc_reg(0xc180 + n * 4); }
inline constexpr u32 SOFT_SCRATCH_COUNT = 16;
inline constexpr guc_reg GUC_EXCEPTION_EIP = SOFT_SCRATCH(13);
inline constexpr guc_reg GUC_HOST_MESSAGE = SOFT_SCRATCH(15);
// Version 11 on: the MMIO send registers; send register 0 is also the CT
// write barrier of buffers in local memory.
constexpr guc_reg GEN11_SOFT_SCRATCH(u32 n) { return guc_reg(0x190240 + n * 4); }
inline constexpr u32 GUC_MMIO_SEND_REGS = 4;
// The doorbell that interrupts the GuC.
inline constexpr guc_reg GUC_SEND_INTERRUPT{0xc4c8};
inline constexpr guc_reg GEN11_GUC_HOST_INTERRUPT{0x1901f0};
inline constexpr u32 GUC_SEND_TRIGGER = 1u << 0;
// The image's signature.
constexpr guc_reg UOS_RSA_SCRATCH(u32 n) { return guc_reg(0xc200 + n * 4); }

// Written before each load, with values the firmware expects.
inline constexpr guc_reg GUC_SHIM_CONTROL{0xc064};
inline constexpr u32 GUC_SHIM_CONTROL_VALUE = 0x8607;
inline constexpr guc_reg GEN9LP_GT_PM_CONFIG{0x138140};
inline constexpr guc_reg GEN9_GT_PM_CONFIG{0x13816c};
inline constexpr u32 GT_DOORBELL_ENABLE = 1u << 0;
inline constexpr guc_reg GUC_MISCCPCTL{0x9424};
inline constexpr u32 GEN8_DOP_CLOCK_GATE_GUC_ENABLE = 1u << 4;
inline constexpr guc_reg GUC_ARAT_C6DIS{0xa178};
inline constexpr u32 GUC_ARAT_C6DIS_VALUE = 0x1ff;

// The GuC's interrupt towards the host: version 11 has its own enable and
// mask; before, it is bit 31 of the PM interrupt set (GT IIR bank 2).
// (GEN11_GUC_SG_INTR_ENABLE and _MASK are with the GT's interrupt registers.)
inline constexpr u32 GEN11_GUC_SG_INTR_GUC2HOST = 1u << 31;
inline constexpr u32 GEN11_GUC_INTR_BIT = 25;  // of GT identity bank 0
inline constexpr guc_reg GEN8_GT_IIR_PM{0x44328};
inline constexpr u32 GUC_INTR_GUC2HOST = 1u << 31;

// Where the GuC's image goes in its WOPCM region.
inline constexpr u32 GUC_WOPCM_IMAGE_OFFSET = 0x2000;

// Boot parameters (soft scratch 1-14): the log buffer's flags in the low
// 12 bits of its address (valid, notify at half, an 8K crash and a 64K
// debug area), the feature and debug flags, the ADS.
inline constexpr u32 GUC_CTL_LOG_PARAMS = 0;
inline constexpr u32 GUC_CTL_FEATURE = 2;
inline constexpr u32 GUC_CTL_DEBUG = 3;
inline constexpr u32 GUC_CTL_ADS = 4;
inline constexpr u32 GUC_LOG_PARAM_FLAGS = 0x3d3;
inline constexpr u32 GUC_LOG_ADDR_MASK = 0xfffff000;
inline constexpr u32 GUC_CTL_DISABLE_SCHEDULER = 1u << 14;
inline constexpr u32 GUC_CTL_ENABLE_SLPC = 1u << 2;
inline constexpr u32 GUC_LOG_DISABLED = 1u << 6;
inline constexpr u32 GUC_ADS_ADDR_SHIFT = 1;

// The GuC's part of the GT reset: its domain bit, self-clearing when done.
inline constexpr guc_reg GUC_GDRST{0x941c};

// The HuC's verdict after the GuC checked its image: version 11 on, and
// before.
inline constexpr guc_reg HUC_STATUS2{0xc1dc};
inline constexpr u32 HUC_FW_VERIFIED = 1u << 0;
inline constexpr guc_reg HUC_STATUS_GEN9{0xd3b0};
inline constexpr u32 HUC_LOAD_SUCCESSFUL_GEN9 = 1u << 7;

// Graphics version 12 on, integrated: the doorbells per SQIDI, told to the
// GuC through the ADS.
inline constexpr guc_reg GEN12_DOORBELLS_PER_SQIDI{0xd08};
inline constexpr hw_field<guc_block> GEN12_DOORBELLS_PER_SQIDI_COUNT{0x00ff0000};

}  // namespace vmod
