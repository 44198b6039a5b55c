// The processor layer: everything the module does with the processor
// directly. The i386 target implements it with real instructions
// (arch/i386); the native build gets it from the simulated machine, which
// routes device memory and port accesses to its device models.
#pragma once

#include <vantu/types.h>

extern "C" {

// Interrupt flag. The flags word is EFLAGS; bit 9 is IF.
vmod::u32 cpu_flags_save();
void cpu_flags_restore(vmod::u32 flags);
void cpu_irq_disable();
void cpu_irq_enable();

void cpu_cpuid(vmod::u32 leaf, vmod::u32 subleaf, vmod::u32 out[4]);
vmod::u64 cpu_rdtsc();
vmod::u32 cpu_read_cr3();  // address-space key of the running process
void cpu_pause();

// Caches and ordering.
void cpu_clflush(const volatile void* line);
void cpu_mfence();
void cpu_lfence();
void cpu_sfence();
void cpu_wbinvd();
// Drops the processor's cached translation of the page holding addr.
void cpu_tlb_invalidate(const volatile void* addr);

// Copies out of write-combined memory with streaming loads (SSE4.1): one
// 64-byte block as four 16-byte loads and four aligned 16-byte stores, or
// one 16-byte unit. Both addresses are aligned to 16; callers run inside
// the floating-point bracket.
void cpu_stream_copy64(void* dst, const void* src);
void cpu_stream_copy16(void* dst, const void* src);
// The same with unaligned stores: the source is aligned to 16, the
// destination may have any alignment.
void cpu_stream_copy64_unaligned(void* dst, const void* src);
void cpu_stream_copy16_unaligned(void* dst, const void* src);

// Floating-point state. The save areas: 512 bytes aligned to 16 for
// FXSAVE, 108 bytes for FNSAVE.
bool cpu_has_fxsr();
void cpu_fxsave(void* area);
void cpu_fxrstor(const void* area);
void cpu_fnsave(void* area);
void cpu_frstor(const void* area);
void cpu_fninit();

// Runs fn(arg) on the stack [stack_base, stack_base + stack_size), the stack
// pointer starting at its top rounded down to 16, and returns its result on
// the caller's stack.
vmod::s32 cpu_call_on_stack(vmod::s32 (*fn)(void*), void* arg, void* stack_base, vmod::usize stack_size);

// Port I/O.
vmod::u8 cpu_inb(vmod::u16 port);
vmod::u16 cpu_inw(vmod::u16 port);
vmod::u32 cpu_inl(vmod::u16 port);
void cpu_outb(vmod::u16 port, vmod::u8 value);
void cpu_outw(vmod::u16 port, vmod::u16 value);
void cpu_outl(vmod::u16 port, vmod::u32 value);

// Device memory: every register access and every GTT entry write.
// A 64-bit access is two 32-bit accesses, low half first.
vmod::u8 cpu_mmio_read8(const volatile void* addr);
vmod::u16 cpu_mmio_read16(const volatile void* addr);
vmod::u32 cpu_mmio_read32(const volatile void* addr);
vmod::u64 cpu_mmio_read64(const volatile void* addr);
void cpu_mmio_write8(volatile void* addr, vmod::u8 value);
void cpu_mmio_write16(volatile void* addr, vmod::u16 value);
void cpu_mmio_write32(volatile void* addr, vmod::u32 value);
void cpu_mmio_write64(volatile void* addr, vmod::u64 value);
void cpu_mmio_copy_from(void* dst, const volatile void* src, vmod::usize len);
void cpu_mmio_copy_to(volatile void* dst, const void* src, vmod::usize len);
void cpu_mmio_set(volatile void* dst, vmod::u8 value, vmod::usize len);

// What the calling thread is about to wait for, until it calls this again
// with a null what: a lock (with the host thread id of its holder, 0 when
// none is known) or a queue. The simulated machine's hang reports name it;
// the real processor has no use for it.
void cpu_note_wait(const char* what, const void* object, vmod::u32 holder_pid);
// The name a lock at this address was set up with (null: none), for those
// reports; a lock's record has no room for it.
void cpu_note_lock_name(const void* lock, const char* name);

// Caller memory: copies between the kernel and the calling process's user
// space. The result is the number of bytes not copied (0 on success). The
// simulated processor checks the whole range against the caller's mappings
// (and, for a copy to the caller, that they are writable) and copies nothing
// when it fails; the real processor copies without looking, and a fault on
// a page the caller has not mapped is the host's to handle.
vmod::usize cpu_copy_from_user(void* dst, const void* user_src, vmod::usize len);
vmod::usize cpu_copy_to_user(void* user_dst, const void* src, vmod::usize len);

}  // extern "C"

namespace vmod {

inline constexpr u32 cpu_flag_if = 0x200;

inline u32 cpu_irq_save()
{
    u32 f = cpu_flags_save();
    cpu_irq_disable();
    return f;
}

inline bool cpu_irqs_enabled() { return (cpu_flags_save() & cpu_flag_if) != 0; }

// An interrupt-off section on the processor's flag word alone, for short
// steps that take no lock, never sleep and look at no per-thread state
// (the allocator's lists, counters): it needs no section record, whose
// lookup costs host calls. Nested in a lock's section it changes nothing.
class cpu_irq_off_guard {
public:
    cpu_irq_off_guard() : flags_(cpu_irq_save()) {}
    ~cpu_irq_off_guard() { cpu_flags_restore(flags_); }
    cpu_irq_off_guard(const cpu_irq_off_guard&) = delete;
    cpu_irq_off_guard& operator=(const cpu_irq_off_guard&) = delete;

private:
    u32 flags_;
};

}  // namespace vmod
