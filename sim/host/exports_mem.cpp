// Exports for pages, the kernel heap, kernel space, mappings and user space.
#include "exports.h"

#include "machine.h"
#include "memory.h"
#include "sched.h"
#include "sim_cpu.h"

using namespace sim;

extern "C" {

void* MapIoMem(u32 phys, u32 size, u32 flags)
{
    machine& m = host::call();
    sim_cpu::scope busy;
    // The size is tested first, so a call with size 0 does not use up an armed fault.
    if (size == 0 || m.should_fail("MapIoMem"))
        return nullptr;
    return host::to_ptr(m.mem().map_io(phys, size, flags));
}

void* KernelAlloc(u32 size)
{
    machine& m = host::call();
    sim_cpu::scope busy;
    if (m.should_fail("KernelAlloc"))
        return nullptr;
    // to_ptr turns address 0 into a null pointer, so a failed allocation reaches the caller as
    // null and not as a pointer to the start of the window.
    return host::to_ptr(m.mem().kernel_alloc(size));
}

void KernelFree(void* block)
{
    machine& m = host::call();
    sim_cpu::scope busy;
    // A pointer outside the window becomes 0 here, after from_ptr has logged it; the test for 0
    // then keeps it from being reported a second time as a bad block.
    u32 a = host::from_ptr(m, block, "KernelFree").value_or(0);
    if (a && !m.mem().kernel_free(a))
        m.host_error("KernelFree(%#x): not a kernel heap block", a);
}

u32 AllocPage()
{
    machine& m = host::call();
    sim_cpu::scope busy;
    if (m.should_fail("AllocPage"))
        return 0;
    return m.mem().alloc_page();
}

u32 AllocPages(u32 count)
{
    machine& m = host::call();
    sim_cpu::scope busy;
    // The general fault is asked first, and a call it fails leaves the count of "AllocPages/N"
    // untouched. Arming "AllocPages/4" once lets AllocPages(1) through and fails the next run of
    // 4.
    if (m.should_fail("AllocPages"))
        return 0;
    // "AllocPages/N" fails only runs of N pages.
    if (m.should_fail(("AllocPages/" + std::to_string(count)).c_str()))
        return 0;
    return m.mem().alloc_pages(count);
}

void FreePage(u32 phys)
{
    machine& m = host::call();
    sim_cpu::scope busy;
    // The offset bits are dropped, so an address with flags in it, such as 0x5007, frees page
    // 0x5000.
    m.mem().free_page(phys & ~(page_size - 1));
}

void* AllocKernelSpace(u32 size)
{
    machine& m = host::call();
    sim_cpu::scope busy;
    if (m.should_fail("AllocKernelSpace"))
        return nullptr;
    return host::to_ptr(m.mem().alloc_kernel_space(size));
}

void FreeKernelSpace(void* base)
{
    machine& m = host::call();
    sim_cpu::scope busy;
    u32 a = host::from_ptr(m, base, "FreeKernelSpace").value_or(0);
    if (a && !m.mem().free_kernel_space(a))
        m.host_error("FreeKernelSpace(%#x): not a kernel space range", a);
}

void MapPage(void* virt, u32 phys, u32 flags)
{
    machine& m = host::call();
    sim_cpu::scope busy;
    u32 va = host::from_ptr(m, virt, "MapPage").value_or(0);
    if (!va)
        return;
    if (va < user_top) {
        // User pages only inside the calling process's reserved ranges.
        thread* t = m.current_thread();
        bool owned = false;
        // Comparing va - r.base with the size avoids an overflow in base + size, and the test
        // before it keeps the subtraction from wrapping. A range at 0x400000 of 0x3000 bytes owns
        // 0x402fff but not 0x403000. Without a current thread nothing is owned and the mapping is
        // refused.
        if (t)
            for (auto& r : t->proc->regions)
                if (va >= r.base && va - r.base < r.size)
                    owned = true;
        if (!owned) {
            m.host_error("MapPage(%#x): not in a user range of the calling process", va);
            return;
        }
    }
    m.mem().map(va, phys, flags);
}

// The page part of the answer is the physical page (0: none mapped); the
// low 12 bits mean nothing, and the host leaves whatever it has there.
u32 GetPgAddr(const void* virt)
{
    machine& m = host::call();
    sim_cpu::scope busy;
    u32 va = host::from_ptr(m, virt, "GetPgAddr").value_or(0);
    u32 junk = static_cast<u32>(m.random()) & (page_size - 1);
    // Callers must mask the answer before testing it: an entry of 0x12345007 with junk 0xabc
    // returns 0x12345abc, and an unmapped page returns 0xabc rather than 0.
    return ((va ? m.mem().pte(va) : 0) & ~(page_size - 1)) | junk;
}

void* UserAlloc(u32 size)
{
    machine& m = host::call();
    sim_cpu::scope busy;
    thread* t = m.current_thread();
    if (!t || m.should_fail("UserAlloc"))
        return nullptr;
    // The range is recorded with the calling thread's process, whose ranges MapPage checks and
    // UserFree releases from.
    return host::to_ptr(m.mem().user_reserve(*t->proc, size, false));
}

u32 UserFree(void* base)
{
    machine& m = host::call();
    sim_cpu::scope busy;
    thread* t = m.current_thread();
    u32 a = host::from_ptr(m, base, "UserFree").value_or(0);
    if (!t || !a)
        return 0;
    return m.mem().user_release(*t->proc, a) ? 1 : 0;
}

}  // extern "C"
