// The display state buffer: a pipe's register writes queued in a command
// buffer in GPU memory and run by the pipe's DSB engine. Every write helper
// writes the register itself when the CRTC state has no buffer; whatever
// the engine cannot run (full buffer, busy engine, time-out) is written by
// the CPU instead, in order, so no queued write is lost.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct drm_vyra_gem_object;
struct vyra_vma;

inline constexpr u32 DSB_BUF_SIZE = 8192;
inline constexpr u32 DSB_BUF_DWORDS = DSB_BUF_SIZE / 4;

// Instruction words: dword 1 of each pair.
inline constexpr u32 DSB_OPCODE_SHIFT = 24;
inline constexpr u32 DSB_OPCODE_MMIO_WRITE = 0x1;
inline constexpr u32 DSB_OPCODE_INDEXED_WRITE = 0x9;
inline constexpr u32 DSB_BYTE_EN = 0xfu << 20;
inline constexpr u32 DSB_REG_VALUE_MASK = 0xfffff;

struct display_state_buffer {
    int id;               // engine of the pipe (always the first)
    u32* cmd_buf;         // write-combined mapping of the buffer
    vyra_vma* vma;        // the buffer's binding in the global GTT
    u32 ggtt_offset;      // its address there
    u32 free_pos;         // next free dword
    u32 ins_start_offset; // dword of the instruction started last
};

// Allocates and attaches a buffer (nothing without has_dsb, or when any
// step fails: the state then writes through the CPU).
void dsb_buffer_attach(crtc_state* state);
// Releases the state's buffer, if any, and clears the pointer.
void dsb_buffer_release(crtc_state* state);
// A register write: queued, or done at once without a buffer.
void dsb_queue_write(const crtc_state* state, vyra_reg reg, u32 value);
// Consecutive calls on one register (a data port) build one indexed write.
void dsb_queue_indexed_write(const crtc_state* state, vyra_reg reg, u32 value);
// Runs the queued writes and waits for them; the buffer is empty after.
void dsb_execute(const crtc_state* state);

}  // namespace vmod
