// The preemption word of the one processor: softirq and hard-interrupt
// nesting, and the context tests every part of the system uses.
#pragma once

#include <vantu/types.h>

namespace vmod {

extern u32 zuv_preempt_count;

inline constexpr u32 SOFTIRQ_OFFSET = 0x100;           // serving softirq work
inline constexpr u32 SOFTIRQ_DISABLE_OFFSET = 0x200;   // one bottom-half disable
inline constexpr u32 HARDIRQ_OFFSET = 0x10000;         // one hard-interrupt level
inline constexpr u32 SOFTIRQ_MASK = 0xff00;
inline constexpr u32 HARDIRQ_MASK = 0xf0000;
inline constexpr u32 NMI_MASK = 0xf00000;

inline bool in_hardirq() { return (zuv_preempt_count & HARDIRQ_MASK) != 0; }
// Interrupt context, hard or soft (or a bottom-half disable).
inline bool in_interrupt() { return (zuv_preempt_count & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK)) != 0; }
inline bool in_softirq() { return (zuv_preempt_count & SOFTIRQ_MASK) != 0; }
inline bool in_serving_softirq() { return (zuv_preempt_count & SOFTIRQ_OFFSET) != 0; }
inline bool in_nmi() { return (zuv_preempt_count & NMI_MASK) != 0; }
inline bool in_atomic() { return zuv_preempt_count != 0; }

}  // namespace vmod
