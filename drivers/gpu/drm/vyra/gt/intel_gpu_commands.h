// Command-streamer commands as the rings and batches carry them: MI
// commands, the pipe control and its flag bits, and the flush modes and
// dispatch flags the emitters take.
#pragma once

#include <vantu/types.h>

namespace vmod {

// Flush modes of an engine's emit_cache_flush hook.
inline constexpr u32 EMIT_INVALIDATE = 1u << 0;
inline constexpr u32 EMIT_FLUSH = 1u << 1;
inline constexpr u32 EMIT_BARRIER = EMIT_INVALIDATE | EMIT_FLUSH;

// Dispatch flags of a batch start: a privileged batch, a batch already at
// a stable GGTT address.
inline constexpr u32 VYRA_DISPATCH_SECURE = 1u << 0;
inline constexpr u32 VYRA_DISPATCH_PINNED = 1u << 1;

inline constexpr u32 MI_NOOP = 0;
inline constexpr u32 MI_USER_INTERRUPT = 0x01000000;
inline constexpr u32 MI_FLUSH = 0x02000000;
inline constexpr u32 MI_READ_FLUSH = 1u << 0;
inline constexpr u32 MI_EXE_FLUSH = 1u << 1;
inline constexpr u32 MI_NO_WRITE_FLUSH = 1u << 2;
inline constexpr u32 MI_INVALIDATE_ISP = 1u << 5;
inline constexpr u32 MI_ARB_CHECK = 0x02800000;
// On version 12, MI_ARB_CHECK with these bits turns the pre-parser off or on.
inline constexpr u32 MI_PRE_PARSER_DISABLE = MI_ARB_CHECK | 0x101;
inline constexpr u32 MI_PRE_PARSER_ENABLE = MI_ARB_CHECK | 0x100;
inline constexpr u32 MI_ARB_ON_OFF = 0x04000000;
inline constexpr u32 MI_ARB_ENABLE = 1u << 0;
inline constexpr u32 MI_STORE_DWORD_INDEX = 0x10800001;
inline constexpr u32 MI_STORE_DWORD_IMM_GGTT = 0x10400002;
inline constexpr u32 MI_FLUSH_DW = 0x13000001;
inline constexpr u32 MI_FLUSH_DW_STORE_DWORD = 1u << 14;
inline constexpr u32 MI_FLUSH_DW_STORE_INDEX = 1u << 21;
inline constexpr u32 MI_FLUSH_DW_INVALIDATE_TLB = 1u << 18;
inline constexpr u32 MI_FLUSH_DW_INVALIDATE_BSD = 1u << 7;
inline constexpr u32 MI_FLUSH_DW_USE_GTT = 1u << 2;  // in the address dword
inline constexpr u32 MI_BATCH_BUFFER_START = 0x18800000;
inline constexpr u32 MI_BATCH_GTT = 1u << 7;
inline constexpr u32 MI_BATCH_NON_SECURE = 1u;          // versions 2 and 3, in the address
inline constexpr u32 MI_BATCH_NON_SECURE_I965 = 1u << 8;
inline constexpr u32 MI_BATCH_PPGTT_HSW = 1u << 8;
inline constexpr u32 MI_BATCH_NON_SECURE_HSW = 1u << 13;
inline constexpr u32 MI_BATCH_BUFFER_START_GEN8 = MI_BATCH_BUFFER_START | 1;
inline constexpr u32 MI_SEMAPHORE_WAIT_GTT_POLL_EQ = 0x0E40C002;
inline constexpr u32 MI_SEMAPHORE_WAIT_GTT_POLL_GTE = 0x0E409002;
inline constexpr u32 MI_SEMAPHORE_TOKEN_LENGTH = 1;  // added from version 12

constexpr u32 MI_LOAD_REGISTER_IMM(u32 n) { return 0x11000000 | (2 * n - 1); }
inline constexpr u32 MI_LRI_FORCE_POSTED = 1u << 12;
inline constexpr u32 MI_LRI_LRM_CS_MMIO = 1u << 19;  // registers relative to the engine
inline constexpr u32 MI_BATCH_BUFFER_END = 0x05000000;
inline constexpr u32 MI_BATCH_BUFFER_END_RELATIVE = 1u << 0;  // version 11 on, in a context image
inline constexpr u32 MI_STORE_REGISTER_MEM_GEN8 = 0x12400002;
inline constexpr u32 MI_LOAD_REGISTER_MEM_GEN8 = 0x14c00002;
inline constexpr u32 MI_LOAD_REGISTER_MEM_CS_MMIO = MI_LOAD_REGISTER_MEM_GEN8 | MI_LRI_LRM_CS_MMIO;
inline constexpr u32 MI_LOAD_REGISTER_REG_CS_MMIO = 0x150c0001;
inline constexpr u32 MEDIA_POOL_STATE = 0x70050004;  // six dwords
constexpr u32 GFX_OP_PIPE_CONTROL(u32 len) { return 0x7A000000 | (len - 2); }
inline constexpr u32 PIPE_CONTROL_HDC_PIPELINE_FLUSH = 1u << 9;  // in the header, version 12

// Pipe-control flags.
inline constexpr u32 PIPE_CONTROL_DEPTH_CACHE_FLUSH = 1u << 0;
inline constexpr u32 PIPE_CONTROL_STALL_AT_SCOREBOARD = 1u << 1;
inline constexpr u32 PIPE_CONTROL_STATE_CACHE_INVALIDATE = 1u << 2;
inline constexpr u32 PIPE_CONTROL_CONST_CACHE_INVALIDATE = 1u << 3;
inline constexpr u32 PIPE_CONTROL_VF_CACHE_INVALIDATE = 1u << 4;
inline constexpr u32 PIPE_CONTROL_DC_FLUSH_ENABLE = 1u << 5;
inline constexpr u32 PIPE_CONTROL_FLUSH_ENABLE = 1u << 7;
inline constexpr u32 PIPE_CONTROL_TEXTURE_CACHE_INVALIDATE = 1u << 10;
inline constexpr u32 PIPE_CONTROL_INSTRUCTION_CACHE_INVALIDATE = 1u << 11;
inline constexpr u32 PIPE_CONTROL_RENDER_TARGET_CACHE_FLUSH = 1u << 12;
inline constexpr u32 PIPE_CONTROL_DEPTH_STALL = 1u << 13;
inline constexpr u32 PIPE_CONTROL_QW_WRITE = 1u << 14;
inline constexpr u32 PIPE_CONTROL_MEDIA_STATE_CLEAR = 1u << 16;
inline constexpr u32 PIPE_CONTROL_TLB_INVALIDATE = 1u << 18;
inline constexpr u32 PIPE_CONTROL_CS_STALL = 1u << 20;
inline constexpr u32 PIPE_CONTROL_STORE_DATA_INDEX = 1u << 21;
inline constexpr u32 PIPE_CONTROL_GLOBAL_GTT_IVB = 1u << 24;
inline constexpr u32 PIPE_CONTROL_L3_FLUSH = 1u << 27;
inline constexpr u32 PIPE_CONTROL_TILE_CACHE_FLUSH = 1u << 28;
inline constexpr u32 PIPE_CONTROL_COMMAND_CACHE_INVALIDATE = 1u << 29;
inline constexpr u32 PIPE_CONTROL_GLOBAL_GTT = 1u << 2;  // in the address, version 6

// Status-page slots of the legacy rings (dword indices), and the
// per-process status page's scratch slot from version 8 (bytes).
inline constexpr u32 VYRA_GEM_HWS_SEQNO = 0x40;
inline constexpr u32 VYRA_GEM_HWS_SCRATCH = 0x80;
inline constexpr u32 VYRA_GEM_HWS_SEQNO_ADDR = VYRA_GEM_HWS_SEQNO * 4;
inline constexpr u32 VYRA_GEM_HWS_SCRATCH_ADDR = VYRA_GEM_HWS_SCRATCH * 4;
inline constexpr u32 LRC_PPHWSP_SCRATCH_ADDR = 0xD0;
// The engine's preemption slot, polled at the end of each request.
inline constexpr u32 VYRA_GEM_HWS_PREEMPT_ADDR = 0xC8;

// GT scratch fields (bytes into the GT's scratch buffer).
inline constexpr u32 GT_SCRATCH_DEFAULT = 0;
inline constexpr u32 GT_SCRATCH_RENDER_FLUSH = 0x80;

}  // namespace vmod
