// Exports for pages, the kernel heap, kernel space, mappings and user space.
#include "exports.h"

#include "machine.h"
#include "memory.h"
#include "sched.h"

using namespace sim;

namespace {


void* to_ptr(u32 addr) { return addr ? memory::ptr(addr) : nullptr; }

// A host address from a pointer the module passed; 0 (and an error) for a
// pointer outside the host's address space.
u32 from_ptr(machine& m, const void* p, const char* call)
{
    if (!p)
        return 0;
    if (!memory::in_window(p)) {
        m.host_error("%s(%p): not a host address", call, p);
        return 0;
    }
    return memory::addr(p);
}

}  // namespace

extern "C" {

void* MapIoMem(u32 phys, u32 size, u32 flags)
{
    machine& m = host::call();
    if (size == 0 || m.should_fail("MapIoMem"))
        return nullptr;
    return to_ptr(m.mem().map_io(phys, size, flags));
}

void* KernelAlloc(u32 size)
{
    machine& m = host::call();
    if (m.should_fail("KernelAlloc"))
        return nullptr;
    return to_ptr(m.mem().kernel_alloc(size));
}

void KernelFree(void* block)
{
    machine& m = host::call();
    u32 a = from_ptr(m, block, "KernelFree");
    if (a && !m.mem().kernel_free(a))
        m.host_error("KernelFree(%#x): not a kernel heap block", a);
}

u32 AllocPage()
{
    machine& m = host::call();
    if (m.should_fail("AllocPage"))
        return 0;
    return m.mem().alloc_page();
}

u32 AllocPages(u32 count)
{
    machine& m = host::call();
    if (m.should_fail("AllocPages"))
        return 0;
    return m.mem().alloc_pages(count);
}

void FreePage(u32 phys)
{
    machine& m = host::call();
    m.mem().free_page(phys & ~(page_size - 1));
}

void* AllocKernelSpace(u32 size)
{
    machine& m = host::call();
    if (m.should_fail("AllocKernelSpace"))
        return nullptr;
    return to_ptr(m.mem().alloc_kernel_space(size));
}

void FreeKernelSpace(void* base)
{
    machine& m = host::call();
    u32 a = from_ptr(m, base, "FreeKernelSpace");
    if (a && !m.mem().free_kernel_space(a))
        m.host_error("FreeKernelSpace(%#x): not a kernel space range", a);
}

void MapPage(void* virt, u32 phys, u32 flags)
{
    machine& m = host::call();
    u32 va = from_ptr(m, virt, "MapPage");
    if (!va)
        return;
    if (va < user_top) {
        // User pages only inside the calling process's reserved ranges.
        thread* t = m.current_thread();
        bool owned = false;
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

u32 GetPgAddr(const void* virt)
{
    machine& m = host::call();
    u32 va = from_ptr(m, virt, "GetPgAddr");
    return va ? m.mem().pte(va) : 0;
}

void* UserAlloc(u32 size)
{
    machine& m = host::call();
    thread* t = m.current_thread();
    if (!t || m.should_fail("UserAlloc"))
        return nullptr;
    return to_ptr(m.mem().user_reserve(*t->proc, size, false));
}

u32 UserFree(void* base)
{
    machine& m = host::call();
    thread* t = m.current_thread();
    u32 a = from_ptr(m, base, "UserFree");
    if (!t || !a)
        return 0;
    return m.mem().user_release(*t->proc, a) ? 1 : 0;
}

}  // extern "C"
