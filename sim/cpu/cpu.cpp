// The processor layer on the simulated machine: the interrupt flag of the
// running thread, CPUID and the time-stamp counter from the machine's
// description and virtual clock, device memory and ports routed to the device
// models, user copies checked against the calling process's mappings, and
// stack switching with the sanitizer told about every switch. Every
// operation is a check point where time passes, interrupts are delivered and
// a thread whose slice has run out is preempted; of the interrupt-flag
// operations only the enabling ones are (a flag and a look at what waits).
#include "../host/machine.h"
#include "../host/memory.h"
#include "../host/sched.h"

#include <algorithm>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define SIM_ASAN 1
#endif

using namespace sim;

namespace {

constexpr u32 flag_if = 0x200;
constexpr u32 flag_reserved = 0x002;

machine& op(u64 cost = 0, const char* kind = __builtin_FUNCTION())
{
    machine& m = machine::current();
    m.sched().checkpoint(cost ? cost : m.config().op_cost_ns, kind);
    return m;
}

thread* cur() { return scheduler::running(); }

u32 va_of(const volatile void* p)
{
    if (!memory::in_window(const_cast<const void*>(p))) {
        machine::current().host_error("device access at %p, outside the host's address space", const_cast<const void*>(p));
        return 0;
    }
    return memory::addr(const_cast<const void*>(p));
}

u64 mmio_read(const volatile void* p, unsigned size)
{
    machine& m = op(machine::current().config().mmio_cost_ns);
    m.mem().wc_open_line = ~0u;
    u32 va = va_of(p);
    return va ? m.mem().read(va, size) : ~0ull;
}

// A store through a write-combining mapping (write-through without cache
// disable, the host's encoding) is posted into the processor's line
// buffers, not a round trip to the device: a store that opens a new
// 64-byte line costs the burst that sends a line, one into the open line an
// issue slot. Any other device access drains the buffer.
u64 store_cost(const volatile void* p, const char** kind)
{
    *kind = "wc_store";
    machine& m = machine::current();
    if (memory::in_window(const_cast<const void*>(p))) {
        u32 va = memory::addr(const_cast<const void*>(p));
        u32 pte = m.mem().pte(va);
        if ((pte & (pg_write_through | pg_cache_disable)) == pg_write_through) {
            u32 line = va >> 6;
            if (line == m.mem().wc_open_line)
                return m.config().wc_store_cost_ns;
            m.mem().wc_open_line = line;
            return m.config().wc_line_cost_ns;
        }
    }
    m.mem().wc_open_line = ~0u;
    *kind = "mmio_write";
    return m.config().mmio_cost_ns;
}

void mmio_write(volatile void* p, unsigned size, u64 v)
{
    const char* kind;
    u64 cost = store_cost(p, &kind);
    machine& m = op(cost, kind);
    if (u32 va = va_of(p))
        m.mem().write(va, size, v);
}

// Whether the calling process may read (or write) all of [user, user + len).
// A copy checks the whole range before it moves a byte, so a bad range
// leaves both sides as they were.
bool user_range_accessible(const void* user, size_t len, bool write)
{
    machine& m = machine::current();
    thread* t = m.current_thread();
    if (!t || !memory::in_window(user) || len > 0xffffffffu)
        return false;
    return m.mem().user_range_mapped(*t->proc, memory::addr(user), static_cast<u32>(len), write);
}

}  // namespace

extern "C" {

u32 cpu_flags_save()
{
    thread* t = cur();
    return flag_reserved | (t && !t->irq_enabled ? 0 : flag_if);
}

void cpu_irq_disable()
{
    if (thread* t = scheduler::running(); t && t->irq_enabled) {
        scheduler* s = scheduler::live();
        t->irq_enabled = false;
        t->irq_off_since = s->now();
        s->irqs_disabled();
    }
}

void cpu_irq_enable()
{
    machine& m = machine::current();
    scheduler& s = m.sched();
    if (thread* t = s.current()) {
        t->irq_enabled = true;
        // A pending interrupt, or a slice that ran out while they were off
        // with another thread waiting for the processor.
        if (m.irq_pending() || (s.now() >= t->slice_end && s.others_waiting()))
            s.poke();
    }
    s.checkpoint(m.config().op_cost_ns, "cpu_irq_enable");
}

void cpu_flags_restore(u32 flags)
{
    if (flags & flag_if)
        cpu_irq_enable();
    else
        cpu_irq_disable();
}

void cpu_note_lock_name(const void* lock, const char* name)
{
    machine::current().sched().note_lock_name(lock, name);
}

void cpu_note_wait(const char* what, const void* object, u32 holder_pid)
{
    machine::current().sched().note_wait(what, object, holder_pid);
}

void cpu_cpuid(u32 leaf, u32 subleaf, u32 out[4])
{
    machine& m = op();
    cpuid_leaf r = m.cpuid(leaf, subleaf);
    out[0] = r.eax;
    out[1] = r.ebx;
    out[2] = r.ecx;
    out[3] = r.edx;
}

u64 cpu_rdtsc()
{
    machine& m = op();
    return m.tsc();
}

u32 cpu_read_cr3()
{
    op();
    thread* t = cur();
    return t ? t->proc->cr3 : 0;
}

void cpu_pause() { op(machine::current().config().pause_cost_ns); }

// A flush acts on the whole line around the address, of the size CPUID
// reports.
void cpu_clflush(const volatile void* addr)
{
    machine& m = op();
    uintptr_t size = ((m.cpuid(1, 0).ebx >> 8) & 0xff) * 8;
    auto a = reinterpret_cast<uintptr_t>(addr);
    auto& ops = m.cache_ops();
    if (ops.line_flushes.size() < m.config().line_flush_limit)
        ops.line_flushes.push_back(size ? a - a % size : a);
    else
        ops.line_flushes_dropped++;
}

void cpu_mfence() { op(); }
void cpu_lfence() { op(); }
void cpu_sfence() { op(); }
void cpu_wbinvd() { op().cache_ops().write_backs++; }

// Streaming loads read through the machine's memory, so that a device's
// window answers as it would to the processor; each 16-byte load counts.
// The load takes an aligned source only, as the aligned store takes an
// aligned destination: anything else faults on the processor.
void cpu_stream_copy16_unaligned(void* dst, const void* src)
{
    machine& m = op();
    m.cache_ops().streaming_loads++;
    if (reinterpret_cast<uintptr_t>(src) & 15)
        m.host_error("streaming load from %p: not aligned to 16 bytes", src);
    u64 v[2];
    if (memory::in_window(src)) {
        u32 va = memory::addr(src);
        v[0] = m.mem().read(va, 8);
        v[1] = m.mem().read(va + 8, 8);
    } else {
        std::memcpy(v, src, sizeof v);
    }
    if (memory::in_window(dst)) {
        u32 va = memory::addr(dst);
        m.mem().write(va, 8, v[0]);
        m.mem().write(va + 8, 8, v[1]);
    } else {
        std::memcpy(dst, v, sizeof v);
    }
}

void cpu_stream_copy16(void* dst, const void* src)
{
    if (reinterpret_cast<uintptr_t>(dst) & 15)
        machine::current().host_error("aligned store to %p: not aligned to 16 bytes", dst);
    cpu_stream_copy16_unaligned(dst, src);
}

void cpu_stream_copy64(void* dst, const void* src)
{
    for (int i = 0; i < 64; i += 16)
        cpu_stream_copy16(static_cast<u8*>(dst) + i, static_cast<const u8*>(src) + i);
}

void cpu_stream_copy64_unaligned(void* dst, const void* src)
{
    for (int i = 0; i < 64; i += 16)
        cpu_stream_copy16_unaligned(static_cast<u8*>(dst) + i, static_cast<const u8*>(src) + i);
}

void cpu_tlb_invalidate(const volatile void* addr)
{
    machine& m = op();
    const void* p = const_cast<const void*>(addr);
    if (memory::in_window(p))
        m.mem().note_tlb_invalidation(memory::addr(p));
}

bool cpu_has_fxsr()
{
    u32 r[4];
    cpu_cpuid(1, 0, r);
    return (r[3] >> 24) & 1;
}

// The native build keeps its floating-point state in the real unit, so the
// save instructions run for real.
void cpu_fxsave(void* area)
{
    op();
    asm volatile("fxsave (%0)" : : "r"(area) : "memory");
}

void cpu_fxrstor(const void* area)
{
    op();
    asm volatile("fxrstor (%0)" : : "r"(area) : "memory");
}

void cpu_fnsave(void* area)
{
    op();
    asm volatile("fnsave (%0)" : : "r"(area) : "memory");
}

void cpu_frstor(const void* area)
{
    op();
    asm volatile("frstor (%0)" : : "r"(area) : "memory");
}

void cpu_fninit()
{
    op();
    asm volatile("fninit" : : : "memory");
}

u8 cpu_inb(u16 port) { return static_cast<u8>(op(machine::current().config().mmio_cost_ns).port_read(port, 1)); }
u16 cpu_inw(u16 port) { return static_cast<u16>(op(machine::current().config().mmio_cost_ns).port_read(port, 2)); }
u32 cpu_inl(u16 port) { return op(machine::current().config().mmio_cost_ns).port_read(port, 4); }
void cpu_outb(u16 port, u8 v) { op(machine::current().config().mmio_cost_ns).port_write(port, 1, v); }
void cpu_outw(u16 port, u16 v) { op(machine::current().config().mmio_cost_ns).port_write(port, 2, v); }
void cpu_outl(u16 port, u32 v) { op(machine::current().config().mmio_cost_ns).port_write(port, 4, v); }

u8 cpu_mmio_read8(const volatile void* a) { return static_cast<u8>(mmio_read(a, 1)); }
u16 cpu_mmio_read16(const volatile void* a) { return static_cast<u16>(mmio_read(a, 2)); }
u32 cpu_mmio_read32(const volatile void* a) { return static_cast<u32>(mmio_read(a, 4)); }

u64 cpu_mmio_read64(const volatile void* a)
{
    auto p = static_cast<const volatile u8*>(a);
    u64 lo = mmio_read(p, 4);
    u64 hi = mmio_read(p + 4, 4);
    return (hi << 32) | lo;
}

void cpu_mmio_write8(volatile void* a, u8 v) { mmio_write(a, 1, v); }
void cpu_mmio_write16(volatile void* a, u16 v) { mmio_write(a, 2, v); }
void cpu_mmio_write32(volatile void* a, u32 v) { mmio_write(a, 4, v); }

void cpu_mmio_write64(volatile void* a, u64 v)
{
    auto p = static_cast<volatile u8*>(a);
    mmio_write(p, 4, static_cast<u32>(v));
    mmio_write(p + 4, 4, v >> 32);
}

void cpu_mmio_copy_from(void* dst, const volatile void* src, size_t len)
{
    auto d = static_cast<u8*>(dst);
    auto s = static_cast<const volatile u8*>(src);
    while (len && (reinterpret_cast<uintptr_t>(s) & 3)) {
        *d++ = static_cast<u8>(mmio_read(s++, 1));
        len--;
    }
    while (len >= 4) {
        u32 v = static_cast<u32>(mmio_read(s, 4));
        std::memcpy(d, &v, 4);
        d += 4, s += 4, len -= 4;
    }
    while (len--)
        *d++ = static_cast<u8>(mmio_read(s++, 1));
}

void cpu_mmio_copy_to(volatile void* dst, const void* src, size_t len)
{
    auto d = static_cast<volatile u8*>(dst);
    auto s = static_cast<const u8*>(src);
    while (len && (reinterpret_cast<uintptr_t>(d) & 3)) {
        mmio_write(d++, 1, *s++);
        len--;
    }
    while (len >= 4) {
        u32 v;
        std::memcpy(&v, s, 4);
        mmio_write(d, 4, v);
        d += 4, s += 4, len -= 4;
    }
    while (len--)
        mmio_write(d++, 1, *s++);
}

void cpu_mmio_set(volatile void* dst, u8 value, size_t len)
{
    auto d = static_cast<volatile u8*>(dst);
    while (len--)
        mmio_write(d++, 1, value);
}

size_t cpu_copy_from_user(void* dst, const void* user_src, size_t len)
{
    op();
    if (!user_range_accessible(user_src, len, false))
        return len;
    // A user mapping of device memory (a fenced aperture page) goes
    // through the device.
    machine& m = machine::current();
    u32 va = memory::addr(user_src);
    if (m.mem().native_range(va, static_cast<u32>(len)))
        std::memcpy(dst, user_src, len);
    else
        m.mem().read_bytes(va, dst, static_cast<u32>(len));
    return 0;
}

size_t cpu_copy_to_user(void* user_dst, const void* src, size_t len)
{
    op();
    if (!user_range_accessible(user_dst, len, true))
        return len;
    machine& m = machine::current();
    u32 va = memory::addr(user_dst);
    if (m.mem().native_range(va, static_cast<u32>(len)))
        std::memcpy(user_dst, src, len);
    else
        m.mem().write_bytes(va, src, static_cast<u32>(len));
    return 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Stack switching.

namespace {

struct on_stack {
    s32 (*fn)(void*);
    void* arg;
    s32 result;
    const void* base;
    size_t bytes;
    const void* old_base;
    size_t old_bytes;
};

}  // namespace

extern "C" void sim_run_on_stack(on_stack* c);
extern "C" void sim_switch_stack_and_call(on_stack* c, void* top);

asm(R"(
    .text
    .globl sim_switch_stack_and_call
    .type sim_switch_stack_and_call, @function
sim_switch_stack_and_call:
    pushq %rbp
    movq %rsp, %rbp
    movq %rsi, %rsp
    andq $-16, %rsp
    call sim_run_on_stack
    movq %rbp, %rsp
    popq %rbp
    ret
    .size sim_switch_stack_and_call, .-sim_switch_stack_and_call
)");

extern "C" void sim_run_on_stack(on_stack* c)
{
#ifdef SIM_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &c->old_base, &c->old_bytes);
#endif
    machine::current().sched().note_stack(c->base, c->bytes);
    c->result = c->fn(c->arg);
    machine::current().sched().note_stack(c->old_base, c->old_bytes);
#ifdef SIM_ASAN
    __sanitizer_start_switch_fiber(nullptr, c->old_base, c->old_bytes);
#endif
}

extern "C" s32 cpu_call_on_stack(s32 (*fn)(void*), void* arg, void* stack_base, size_t stack_size)
{
    op();
    thread* t = cur();
    on_stack c{fn, arg, 0, stack_base, stack_size, t ? t->cur_stack_base : nullptr, t ? t->cur_stack_bytes : 0};
#ifdef SIM_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, stack_base, stack_size);
#endif
    sim_switch_stack_and_call(&c, static_cast<u8*>(stack_base) + stack_size);
#ifdef SIM_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
    // The stack's frames are gone; its memory may be reused for anything.
    __asan_unpoison_memory_region(stack_base, stack_size);
#endif
    return c.result;
}

#undef SIM_ASAN
