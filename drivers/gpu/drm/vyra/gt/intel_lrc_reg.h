// The logical ring context image as the hardware reads it: the dword slots
// of the register-state page the driver writes, the descriptor bits, and
// the commands the image and its workaround batches carry.
#pragma once

#include <vantu/types.h>

namespace vmod {

// Page 0 is the per-process status page, page 1 the register state.
inline constexpr u32 LRC_PPHWSP_PN = 0;
inline constexpr u32 LRC_STATE_PN = 1;
inline constexpr u32 LRC_STATE_OFFSET = LRC_STATE_PN * 4096;
// The status-page dword the workaround batches store into.
inline constexpr u32 LRC_PPHWSP_SCRATCH_ADDR = 0xd0;

// Register-state slots: the index holds the value.
inline constexpr u32 CTX_CONTEXT_CONTROL = 0x02 + 1;
inline constexpr u32 CTX_RING_HEAD = 0x04 + 1;
inline constexpr u32 CTX_RING_TAIL = 0x06 + 1;
inline constexpr u32 CTX_RING_START = 0x08 + 1;
inline constexpr u32 CTX_RING_CTL = 0x0a + 1;
inline constexpr u32 CTX_TIMESTAMP = 0x22 + 1;
inline constexpr u32 CTX_PDP3_UDW = 0x24 + 1;
inline constexpr u32 CTX_PDP3_LDW = 0x26 + 1;
inline constexpr u32 CTX_PDP0_UDW = 0x30 + 1;
inline constexpr u32 CTX_PDP0_LDW = 0x32 + 1;
inline constexpr u32 CTX_R_PWR_CLK_STATE = 0x42 + 1;
// PDP n: upper dword at CTX_PDP3_UDW + 4 * (3 - n), lower two after.
constexpr u32 ctx_pdp_udw(u32 n) { return CTX_PDP3_UDW + 4 * (3 - n); }
constexpr u32 ctx_pdp_ldw(u32 n) { return CTX_PDP3_LDW + 4 * (3 - n); }

// CONTEXT_CONTROL (a masked register).
inline constexpr u32 CTX_CTRL_INHIBIT_SYN_CTX_SWITCH = 1u << 3;
inline constexpr u32 CTX_CTRL_ENGINE_CTX_RESTORE_INHIBIT = 1u << 0;
inline constexpr u32 CTX_CTRL_RS_CTX_ENABLE = 1u << 1;
inline constexpr u32 CTX_CTRL_ENGINE_CTX_SAVE_INHIBIT = 1u << 2;

// RING_CTL.
inline constexpr u32 RING_CTL_VALID = 1u << 0;

// Context descriptor bits.
inline constexpr u32 CTX_DESC_VALID = 1u << 0;
inline constexpr u32 CTX_DESC_FORCE_RESTORE = 1u << 2;
inline constexpr u32 CTX_DESC_ADDRESSING_SHIFT = 3;
inline constexpr u32 CTX_DESC_LEGACY_32B = 1u << CTX_DESC_ADDRESSING_SHIFT;
inline constexpr u32 CTX_DESC_LEGACY_64B = 3u << CTX_DESC_ADDRESSING_SHIFT;
inline constexpr u32 CTX_DESC_L3LLC_COHERENT = 1u << 5;
inline constexpr u32 CTX_DESC_PRIVILEGE = 1u << 8;

// Commands.
inline constexpr u32 MI_NOOP = 0;
inline constexpr u32 MI_ARB_ON_OFF = 0x04000000;
inline constexpr u32 MI_ARB_ENABLE = 1u << 0;
inline constexpr u32 MI_BATCH_BUFFER_END = 0x05000000;
inline constexpr u32 MI_BATCH_BUFFER_END_RELATIVE = 1u << 0;  // version 11 on, in the image
inline constexpr u32 MI_LOAD_REGISTER_IMM = 0x11000000;        // | (2 * count - 1)
inline constexpr u32 MI_LRI_FORCE_POSTED = 1u << 12;
inline constexpr u32 MI_LRI_LRM_CS_MMIO = 1u << 19;
constexpr u32 mi_load_register_imm(u32 count) { return MI_LOAD_REGISTER_IMM | (2 * count - 1); }
inline constexpr u32 MI_STORE_REGISTER_MEM_GEN8 = 0x12400002;
inline constexpr u32 MI_LOAD_REGISTER_MEM_GEN8 = 0x14c00002;
inline constexpr u32 MI_LOAD_REGISTER_MEM_CS_MMIO = 0x14c80002;
inline constexpr u32 MI_LOAD_REGISTER_REG_CS_MMIO = 0x150c0001;
inline constexpr u32 PIPE_CONTROL_GEN8 = 0x7a000004;  // six dwords
inline constexpr u32 MEDIA_POOL_STATE = 0x70050004;    // six dwords

}  // namespace vmod
