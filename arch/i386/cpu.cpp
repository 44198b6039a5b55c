// The processor layer on real i386 instructions (target build only).
#include <quarnevel/host.h>
#include <vantu/cpu.h>

using namespace vmod;

extern "C" {

// Saves EFLAGS, including the interrupt flag, without changing it. Pair with cpu_flags_restore so
// that a nested section returns to whatever interrupt state it was entered with.
u32 cpu_flags_save()
{
    u32 f;
    asm volatile("pushfl; popl %0" : "=r"(f) : : "memory");
    return f;
}

void cpu_flags_restore(u32 flags)
{
    // popfl puts back the whole saved word, so interrupts come on again only if they were on at
    // the save. The memory clobber keeps the compiler from moving protected accesses past this
    // point.
    asm volatile("pushl %0; popfl" : : "g"(flags) : "memory", "cc");
}

void cpu_irq_disable() { asm volatile("cli" : : : "memory"); }
// Turns interrupts on unconditionally; code that may run with them already off needs the save and
// restore pair instead.
void cpu_irq_enable() { asm volatile("sti" : : : "memory"); }

void cpu_cpuid(u32 leaf, u32 subleaf, u32 out[4])
{
    // ECX is loaded even for leaves without subleaves, so the result never depends on a leftover
    // register value. The output order is EAX, EBX, ECX, EDX.
    asm volatile("cpuid"
                 : "=a"(out[0]), "=b"(out[1]), "=c"(out[2]), "=d"(out[3])
                 : "a"(leaf), "c"(subleaf));
}

u64 cpu_rdtsc()
{
    u32 lo, hi;
    // rdtsc does not serialize, so earlier instructions may still be in flight when the counter is
    // read; a caller timing a short stretch has to add its own fence.
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (static_cast<u64>(hi) << 32) | lo;
}

u32 cpu_read_cr3()
{
    u32 v;
    asm volatile("movl %%cr3, %0" : "=r"(v));
    return v;
}

void cpu_pause() { asm volatile("pause" : : : "memory"); }

void cpu_clflush(const volatile void* line)
{
    asm volatile("clflush (%0)" : : "r"(line) : "memory");
}

void cpu_mfence() { asm volatile("mfence" : : : "memory"); }
void cpu_lfence() { asm volatile("lfence" : : : "memory"); }
void cpu_sfence() { asm volatile("sfence" : : : "memory"); }
void cpu_wbinvd() { asm volatile("wbinvd" : : : "memory"); }

void cpu_note_wait(const char*, const void*, u32) {}
void cpu_note_lock_name(const void*, const char*) {}

void cpu_tlb_invalidate(const volatile void* addr)
{
    // Drops the translation of the one page holding addr, on the executing CPU only.
    asm volatile("invlpg (%0)" : : "r"(addr) : "memory");
}

bool cpu_has_fxsr()
{
    u32 r[4];
    cpu_cpuid(1, 0, r);
    // r[3] is EDX of leaf 1, whose bit 24 reports fxsave and fxrstor.
    return (r[3] >> 24) & 1;
}

// The area must be 512 bytes and 16-byte aligned, or the instruction faults.
void cpu_fxsave(void* area) { asm volatile("fxsave (%0)" : : "r"(area) : "memory"); }
void cpu_fxrstor(const void* area) { asm volatile("fxrstor (%0)" : : "r"(area) : "memory"); }
// Unlike fxsave, fnsave also reinitializes the FPU after storing, so the live state is gone until
// cpu_frstor loads it back.
void cpu_fnsave(void* area) { asm volatile("fnsave (%0)" : : "r"(area) : "memory"); }
void cpu_frstor(const void* area) { asm volatile("frstor (%0)" : : "r"(area) : "memory"); }
void cpu_fninit() { asm volatile("fninit" : : : "memory"); }

u8 cpu_inb(u16 port)
{
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

u16 cpu_inw(u16 port)
{
    u16 v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

u32 cpu_inl(u16 port)
{
    u32 v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void cpu_outb(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
void cpu_outw(u16 port, u16 value) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
void cpu_outl(u16 port, u32 value) { asm volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }

u8 cpu_mmio_read8(const volatile void* addr) { return *static_cast<const volatile u8*>(addr); }
u16 cpu_mmio_read16(const volatile void* addr) { return *static_cast<const volatile u16*>(addr); }
u32 cpu_mmio_read32(const volatile void* addr) { return *static_cast<const volatile u32*>(addr); }

// Two 32-bit reads, low half first, not one 64-bit access: the device can change the value between
// them.
u64 cpu_mmio_read64(const volatile void* addr)
{
    const volatile u32* p = static_cast<const volatile u32*>(addr);
    u32 lo = p[0];
    u32 hi = p[1];
    return (static_cast<u64>(hi) << 32) | lo;
}

void cpu_mmio_write8(volatile void* addr, u8 value) { *static_cast<volatile u8*>(addr) = value; }
void cpu_mmio_write16(volatile void* addr, u16 value) { *static_cast<volatile u16*>(addr) = value; }
void cpu_mmio_write32(volatile void* addr, u32 value) { *static_cast<volatile u32*>(addr) = value; }

void cpu_mmio_write64(volatile void* addr, u64 value)
{
    volatile u32* p = static_cast<volatile u32*>(addr);
    // The low half reaches the device before the high half, so a register that acts on its low
    // half would see the old high half.
    p[0] = static_cast<u32>(value);
    p[1] = static_cast<u32>(value >> 32);
}

void cpu_mmio_copy_from(void* dst, const volatile void* src, usize len)
{
    u8* d = static_cast<u8*>(dst);
    const volatile u8* s = static_cast<const volatile u8*>(src);
    // Byte steps until the device side is 4-byte aligned. With src ending in 1 and len 10, this
    // copies 3 bytes, the loop below one word, and the tail the last 3.
    while (len && (reinterpret_cast<uptr>(s) & 3)) {
        *d++ = *s++;
        len--;
    }
    while (len >= 4) {
        u32 v = *reinterpret_cast<const volatile u32*>(s);
        // Only the source was aligned, so d may be at any address; memcpy makes the unaligned
        // store legal.
        __builtin_memcpy(d, &v, 4);
        d += 4;
        s += 4;
        len -= 4;
    }
    while (len--)
        *d++ = *s++;
}

void cpu_mmio_copy_to(volatile void* dst, const void* src, usize len)
{
    volatile u8* d = static_cast<volatile u8*>(dst);
    const u8* s = static_cast<const u8*>(src);
    // Here the destination is the device side, so it is the one aligned; src is read through
    // memcpy instead.
    while (len && (reinterpret_cast<uptr>(d) & 3)) {
        *d++ = *s++;
        len--;
    }
    while (len >= 4) {
        u32 v;
        __builtin_memcpy(&v, s, 4);
        *reinterpret_cast<volatile u32*>(d) = v;
        d += 4;
        s += 4;
        len -= 4;
    }
    while (len--)
        *d++ = *s++;
}

void cpu_mmio_set(volatile void* dst, u8 value, usize len)
{
    volatile u8* d = static_cast<volatile u8*>(dst);
    // Stores single bytes throughout, so neither dst nor len needs alignment, and a zero len
    // writes nothing.
    while (len--)
        *d++ = value;
}

// The module has checked the range already; a fault on the host is the
// host's business.
usize cpu_copy_from_user(void* dst, const void* user_src, usize len)
{
    // rep movsb advances both pointers and counts ECX down to zero, hence the read-write operands;
    // they change only the local parameters.
    asm volatile("rep movsb" : "+D"(dst), "+S"(user_src), "+c"(len) : : "memory");
    return 0;
}

usize cpu_copy_to_user(void* user_dst, const void* src, usize len)
{
    asm volatile("rep movsb" : "+D"(user_dst), "+S"(src), "+c"(len) : : "memory");
    return 0;
}

void host_int40(host_regs* r)
{
    // Six registers go in from r and their values after the interrupt come back into it, so r
    // holds the request before the call and the reply after it.
    asm volatile("int $0x40"
                 : "+a"(r->eax), "+b"(r->ebx), "+c"(r->ecx), "+d"(r->edx), "+S"(r->esi), "+D"(r->edi)
                 :
                 : "memory");
}

}  // extern "C"

// cpu_call_on_stack(fn, arg, stack_base, stack_size): cdecl.
asm(R"(
    .text
    .globl cpu_call_on_stack
    .type cpu_call_on_stack, @function
cpu_call_on_stack:
    pushl %ebp
    movl %esp, %ebp
    movl 16(%ebp), %eax
    addl 20(%ebp), %eax
    andl $-16, %eax
    movl 8(%ebp), %ecx
    movl 12(%ebp), %edx
    movl %eax, %esp
    subl $12, %esp
    pushl %edx
    call *%ecx
    movl %ebp, %esp
    popl %ebp
    ret
    .size cpu_call_on_stack, .-cpu_call_on_stack
)");

#include "arch/i386/stream_copy_asm.h"
