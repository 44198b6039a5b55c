// Exports for threads, events, time, services, interrupts and the debug
// board, and the system-call entry.
#include "exports.h"

#include "board.h"
#include "display.h"
#include "machine.h"
#include "memory.h"
#include "sched.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

using namespace sim;

namespace {

// The fault "CreateThreadStall": the host answers with a thread id, but the
// thread's start routine runs only this long afterwards, later than any
// creator waits for it.
constexpr u64 stalled_start_ns = 8'000'000'000ull;

// The tick deadline of a wait of `ticks` ticks: the tick boundary that many
// ticks after the current tick.
u64 tick_deadline(machine& m, u32 ticks)
{
    u64 tick = m.now_ns() / tick_ns;
    return (tick + ticks) * tick_ns;
}

// A call that can give the processor to another thread, made with
// interrupts disabled: the other thread would run in the caller's
// interrupt-off section (or in its interrupt handler). A thread that
// printed a fatal report sleeps for good wherever it stopped.
void check_may_switch(machine& m, const char* call)
{
    thread* t = m.current_thread();
    if (t && !t->irq_enabled && !t->fatal)
        m.host_error("%s with interrupts disabled (thread \"%s\")", call, t->name.c_str());
}

}  // namespace

extern "C" {

u32 RegService(const char* name, service_handler handler)
{
    machine& m = host::call();
    if (!name)
        return 0;
    return m.register_service(name, handler);
}

u32 GetService(const char* name)
{
    machine& m = host::call();
    return name ? m.find_service(name) : 0;
}

u32 CreateThread(u32 kind, thread_start start)
{
    machine& m = host::call();
    if (kind != 1 || !start || m.should_fail("CreateThread"))
        return 0;
    bool stall = m.should_fail("CreateThreadStall");
    auto began = std::make_shared<machine::thread_start>();
    thread* t = m.sched().spawn(m.kernel_process(), "kthread", [start, stall, began] {
        machine& host = machine::current();
        if (stall)
            host.sched().sleep_until(host.now_ns() + stalled_start_ns, "stalled start");
        *began = {true, host.now_ns()};
        start();
    });
    if (t && m.current_thread())
        m.note_thread_created(m.current_thread()->tid, began, t->tid);
    return t ? t->tid : 0;
}

// The running thread's own slot and number are a couple of loads on the
// host: no check point, no time (every nesting interrupt-off section asks
// for them).
u32 GetCurrSlot()
{
    if (machine* m = machine::current_or_null())
        m->note_thread_query();
    thread* t = scheduler::running();
    return t ? slot_table + t->slot * slot_record_size : 0;
}

u32 GetPid()
{
    if (machine* m = machine::current_or_null())
        m->note_thread_query();
    thread* t = scheduler::running();
    return t ? t->tid : 0;
}

void ChangeTask()
{
    machine& m = host::call();
    check_may_switch(m, "ChangeTask");
    m.sched().yield();
}

void Delay(u32 ticks)
{
    machine& m = host::call();
    check_may_switch(m, "Delay");
    if (ticks == 0) {
        m.sched().yield();
        return;
    }
    u64 began = m.now_ns();
    m.sched().sleep_until(tick_deadline(m, ticks), "Delay");
    if (thread* t = m.current_thread()) {
        m.note_delay_done(t->tid, began);
        m.note_sleep(t->tid, began, true);
    }
}

u64 CreateEvent(const void* data, u32 flags)
{
    (void)data, (void)flags;
    machine& m = host::call();
    thread* t = m.current_thread();
    if (!t || m.should_fail("CreateEvent"))
        return 0;
    event* e = m.sched().create_event(t);
    if (!e)
        return 0;
    return e->handle | (static_cast<u64>(e->id) << 32);
}

u32 RaiseEvent(u32 handle, u32 id, u32 flags, const void* data)
{
    (void)flags, (void)data;
    machine& m = host::call();
    event* e = m.sched().find_event(handle, id);
    if (!e)
        return 0;
    m.sched().raise(e);
    return 1;
}

u32 WaitEventTimeout(u32 handle, u32 id, u32 ticks)
{
    machine& m = host::call();
    event* e = m.sched().find_event(handle, id);
    if (!e) {
        m.host_error("WaitEventTimeout on an unknown event %#x/%u", handle, id);
        return 0;
    }
    if (e->owner != m.current_thread()) {
        m.host_error("WaitEventTimeout on an event of another thread");
        return 0;
    }
    if (ticks)
        check_may_switch(m, "WaitEventTimeout");
    if (ticks == 0)
        return m.sched().wait_event(e, m.now_ns()) ? 1 : 0;
    u64 deadline = ticks == wait_forever ? 0 : tick_deadline(m, ticks);
    u64 began = m.now_ns();
    bool signalled = m.sched().wait_event(e, deadline);
    m.note_sleep(e->owner->tid, began, !signalled && deadline, signalled ? e->owner->woken_by : 0);
    return signalled ? 1 : 0;
}

u32 GetTimerTicks()
{
    machine& m = host::call();
    return m.ticks();
}

u64 GetClockNs()
{
    machine& m = host::call();
    return m.now_ns();
}

u64 GetCpuFreq()
{
    machine& m = host::call();
    return m.config().cpu_hz;
}

u32 AttachIntHandler(u32 line, irq_handler handler, void* data)
{
    machine& m = host::call();
    if (m.should_fail("AttachIntHandler"))
        return 0;
    return m.attach_irq(line, handler, data);
}

void SysMsgBoardStr(const char* text)
{
    machine& m = host::call();
    if (text)
        m.debug_board().write(text);
}

void host_int40(sim_regs* r)
{
    machine& m = host::call();
    switch (r->eax) {
    case sys::end_thread:
        m.sched().exit_thread();
    case sys::system:
        switch (r->ebx) {
        case sys::system_ram_kb:
            r->eax = static_cast<u32>(m.mem().ram_bytes() / 1024);
            return;
        case sys::system_slot_of_pid: {
            thread* t = m.sched().by_tid(r->ecx);
            r->eax = t ? t->slot : 0;
            return;
        }
        case sys::system_desktop_scale:
            r->eax = static_cast<u32>(m.screen().scale_query(r->ecx));
            return;
        }
        break;
    case sys::mouse:
        if (r->ebx == sys::mouse_position) {
            r->eax = m.screen().mouse_word();
            return;
        }
        break;
    case sys::screen:
        if (r->ebx == sys::screen_size) {
            r->eax = m.screen().screen_size_word();
            return;
        }
        if (r->ebx == sys::screen_pitch) {
            r->eax = m.screen().screen_pitch();
            return;
        }
        break;
    case sys::board:
        if (r->ebx == sys::board_read) {
            u8 b = 0;
            bool got = m.debug_board().read_byte(&b);
            r->eax = b;
            r->ebx = got ? 1 : 0;
            return;
        }
        break;
    }
    m.host_error("unknown system call %u/%u", r->eax, r->ebx);
    r->eax = sys::failed;
}

u32 HostCodeWord(void* fn) { return machine::current().code_word(fn); }

void* HostCodeFunction(u32 word)
{
    void* fn = machine::current().code_function(word);
    if (!fn) {
        std::fprintf(stderr, "sim: %#x is not a code word of the host\n", word);
#if defined(__SANITIZE_ADDRESS__)
        __sanitizer_print_stack_trace();
#endif
        std::abort();
    }
    return fn;
}

void HostBadAddress(const void* p)
{
    std::fprintf(stderr, "sim: the module handed the host %p, which is outside the host's address space\n", p);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_print_stack_trace();
#endif
    std::abort();
}

}  // extern "C"
