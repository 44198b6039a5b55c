// Temporary stand-ins for services of the host runtime that are not built
// yet. Each is replaced by its real implementation; nothing else belongs here.
#include <runtime/printk_file.h>
#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/firmware.h>
#include <vantu/fpu.h>
#include <vantu/kthread.h>
#include <vantu/pci.h>
#include <vantu/random.h>
#include <vantu/runtime.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/string.h>

#include <quarnevel/host.h>

namespace vmod {

namespace {

char firmware_folder[256];

// Temporary, with vmalloc_pages below: the page in front of an area holds
// the area's page count, header page included.
constexpr u32 area_header_bytes = host_page_size;

void area_unmap(u8* base, u32 pages)
{
    for (u32 i = 0; i < pages; i++)
        FreePage(GetPgAddr(base + i * host_page_size) & ~(host_page_size - 1));
}

}  // namespace

int zuv_runtime_init(const char* log_file_path)
{
    if (log_file_path && log_file_path[0] && zuv_log_open_file(log_file_path)) {
        zuv_task* klog = kthread_spawn(zuv_log_thread, nullptr, -1, "klog");
        if (!IS_ERR(klog))
            wake_task(klog);
    }
    return 0;
}

// Temporary: host pages mapped into fresh kernel space, until the allocator
// lands.
void* vmalloc_pages(usize size)
{
    constexpr usize largest = 0x40000000u;
    if (size == 0 || size > largest)
        return nullptr;
    u32 pages = static_cast<u32>((size + host_page_size - 1) / host_page_size) + 1;
    u8* base = static_cast<u8*>(AllocKernelSpace(pages * host_page_size));
    if (!base)
        return nullptr;
    for (u32 i = 0; i < pages; i++) {
        u32 phys = AllocPage();
        if (!phys) {
            area_unmap(base, i);
            FreeKernelSpace(base);
            return nullptr;
        }
        MapPage(base + i * host_page_size, phys, host_pg_kernel_rw);
    }
    *reinterpret_cast<u32*>(base) = pages;
    return base + area_header_bytes;
}

// Temporary, with vmalloc_pages above.
void vmalloc_free(const void* area)
{
    if (!area)
        return;
    u8* base = const_cast<u8*>(static_cast<const u8*>(area)) - area_header_bytes;
    area_unmap(base, *reinterpret_cast<u32*>(base));
    FreeKernelSpace(base);
}

// Temporary: one host heap block per allocation, until the allocator lands.
void* kmalloc(usize size, alloc_flags flags)
{
    constexpr uptr zero_size_block = 16;
    if (size == 0)
        return reinterpret_cast<void*>(zero_size_block);
    if (size > 0xffffffffu)
        return nullptr;
    void* block = KernelAlloc(static_cast<u32>(size));
    if (block && (flags & ALLOC_ZERO))
        memset(block, 0, size);
    return block;
}

// Temporary, with kmalloc above.
void kfree(const void* block)
{
    if (reinterpret_cast<uptr>(block) <= 16)
        return;
    KernelFree(const_cast<void*>(block));
}

void kernel_fpu_enter() {}
void kernel_fpu_leave() {}

void zuv_firmware_set_folder(const char* folder) { string_copy_bounded(firmware_folder, folder, sizeof firmware_folder); }

zuv_pci_dev* pci_dev_find_by_id(u32, u32, zuv_pci_dev*) { return nullptr; }
u32 zuv_pci_dev_class(const zuv_pci_dev*) { return 0; }
void* zuv_pci_dev_drvdata(const zuv_pci_dev*) { return nullptr; }

// Bytes from the time-stamp counter, stirred, until the runtime's random
// generator exists. Different on every start, not unpredictable.
u32 zuv_random_fill_len(void* buffer, u32 length)
{
    u8* p = static_cast<u8*>(buffer);
    u64 state = cpu_rdtsc();
    for (u32 i = 0; i < length; i++) {
        state ^= cpu_rdtsc() + 0x9e3779b97f4a7c15ull;
        state ^= state >> 30;
        state *= 0xbf58476d1ce4e5b9ull;
        state ^= state >> 27;
        state *= 0x94d049bb133111ebull;
        state ^= state >> 31;
        p[i] = static_cast<u8>(state >> 56);
    }
    return length;
}

}  // namespace vmod
