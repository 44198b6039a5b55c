// Interrupt lines: handlers attached to a host interrupt line and run every
// tick by a polling thread as well, threaded handlers, the enable depth,
// and the interrupt-domain services, which have no domains behind them.
#pragma once

#include <vantu/types.h>

namespace vmod {

// What a primary handler answers.
using irq_result = s32;
inline constexpr irq_result IRQ_NONE = 0;         // not this device's interrupt
inline constexpr irq_result IRQ_HANDLED = 1;
inline constexpr irq_result IRQ_WAKE_THREAD = 2;  // run the line's thread function

// A primary handler or a thread function: (line, the requester's cookie).
using irq_handler_fn = irq_result (*)(u32 irq, void* cookie);

// Request flags.
inline constexpr u32 IRQ_FLAG_SHARED = 0x80;            // accepted; every line may be shared
inline constexpr u32 IRQ_FLAG_NO_AUTO_ENABLE = 0x80000;  // served only after enable_irq_line

// Host lines that can be attached; any other number is served by polling.
inline constexpr u32 irq_line_first = 1;
inline constexpr u32 irq_line_last = 254;

// The private stack on which host interrupts run their handlers.
inline constexpr u32 irq_stack_size = 0x8000;

// Requests a line. Lines 1 to 254 are attached to the host's interrupt; a
// thread "irqpoll/<name>" runs the handler every tick in any case. With a
// thread function, a thread "irq/<line>" runs it whenever the primary
// handler answers IRQ_WAKE_THREAD (without a handler, on every call). The
// name is kept, not copied. 0; -22 without handler and thread function;
// -12 without memory or threads, or when nothing at all could serve the
// line (neither attached nor polled).
[[nodiscard]] int request_threaded_irq_line(u32 irq, irq_handler_fn handler, irq_handler_fn thread_fn, u32 flags,
                                            const char* name, void* cookie);

// Releases the first line with this number and cookie (any cookie when
// null): disables it, stops its threads and returns its name; null when
// there is no such line. The record stays, since the host may still call
// it; it answers IRQ_NONE from then on.
const char* free_irq_line(u32 irq, void* cookie);

// The depth of the first line with this number: served only at 0. An
// unknown line is ignored; enable stops at 0.
void disable_irq_line(u32 irq);
void disable_irq_line_nosync(u32 irq);
void enable_irq_line(u32 irq);

// Handlers run to completion with interrupts off on the one processor, so
// there is never a running handler to wait for.
void irq_sync_nop(u32 irq);
bool irq_sync_hard_stub(u32 irq);

// One hard-interrupt level in the preemption word.
void irq_hardirq_enter();
void irq_hardirq_exit();

// The primary handler of a request that gives only a thread function.
irq_result irq_default_primary_handler(u32 irq, void* cookie);

// Whether an address lies on the interrupt stack.
bool zuv_irq_stack_contains(const void* address);

// ---------------------------------------------------------------------------
// Interrupt domains and descriptors. The host has neither, so every service
// answers "none" and callers take their no-interrupt paths.

struct irq_map;  // never created
using irq_flow_fn = void (*)(void* desc);

// No domain: host notify stays unavailable.
irq_map* irq_map_create_stub(void* owner, u32 size, const void* ops, void* host_data);
void irq_map_remove_nop(irq_map* domain);
// 0: no interrupt for the hardware number.
u32 irq_mapping_create_stub(irq_map* domain, u32 hwirq);
// Stores 0 in *out_irq when given; returns 0.
int irq_mapping_lookup_stub(irq_map* domain, u32 hwirq, u32* out_irq);
void irq_mapping_dispose_nop(u32 irq);
u32 irq_mapping_find_stub(irq_map* domain, u32 hwirq);
void irq_chip_handler_set_nop(u32 irq, const void* chip, irq_flow_fn flow);
// -22: no descriptor to hand the interrupt to.
int irq_desc_dispatch_stub(u32 irq);
// -22: no descriptors to hand out.
int irq_desc_alloc_stub(u32 count);
void irq_desc_free_nop(u32 irq);

}  // namespace vmod
