// Exports for the screen: the display record, the framebuffer the host draws
// into, the screen size and the calling thread's window.
#include "exports.h"

#include "display.h"
#include "machine.h"
#include "memory.h"
#include "sched.h"
#include "sim_cpu.h"

using namespace sim;

namespace {

// The host address of a record the module passed, checked to be `len` bytes
// of memory the host may write natively; 0 (and an error) otherwise.
u32 record_addr(machine& m, const void* p, u32 len, const char* call)
{
    if (!p) {
        m.host_error("%s(null)", call);
        return 0;
    }
    auto at = host::from_ptr(m, p, call);
    if (!at)
        return 0;
    u32 a = *at;
    if (a > 0xffffffffu - (len - 1)) {
        m.host_error("%s(%#x): the record runs past the address space", call, a);
        return 0;
    }
    if (!m.mem().ram_backed(a, len)) {
        m.host_error("%s(%#x): the record is not mapped", call, a);
        return 0;
    }
    return a;
}

}  // namespace

extern "C" {

display_record* GetDisplay()
{
    machine& m = host::call();
    if (m.should_fail("GetDisplay"))
        return nullptr;
    return m.screen().rec();
}

void SetFramebuffer(framebuffer_record* fb)
{
    machine& m = host::call();
    sim_cpu::scope busy;  // the host redraws its desktop
    if (u32 a = record_addr(m, fb, sizeof(framebuffer_record), "SetFramebuffer"))
        m.screen().set_framebuffer(a);
}

void SetScreen(u32 width_minus_1, u32 height_minus_1, u32 pitch)
{
    machine& m = host::call();
    sim_cpu::scope busy;  // the host redraws its desktop
    m.screen().set_screen(width_minus_1, height_minus_1, pitch);
}

void GetWindowRect(rect* r)
{
    machine& m = host::call();
    if (record_addr(m, r, sizeof(rect), "GetWindowRect"))
        *r = m.screen().window_rect(m.current_thread());
}

}  // extern "C"
