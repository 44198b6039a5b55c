// The logical ring context image as the hardware reads it: the dword slots
// of the register-state page the driver writes and the descriptor bits (the
// commands it carries are in intel_gpu_commands.h).
#pragma once

#include <vantu/types.h>

namespace vmod {

// Page 0 is the per-process status page, page 1 the register state.
inline constexpr u32 LRC_PPHWSP_PN = 0;
inline constexpr u32 LRC_STATE_PN = 1;
inline constexpr u32 LRC_STATE_OFFSET = LRC_STATE_PN * 4096;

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

}  // namespace vmod
