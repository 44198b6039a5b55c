// A stand-in for the host's exports in the 32-bit test program, which has no
// simulated machine: SysMsgBoardStr collects the text for the tests, the
// interrupt flag is a plain word, the kernel heap is the process's, every
// call comes from one thread slot, the floating-point bracket and the
// streaming copies run the real instructions, and any other export or
// processor operation the linked code reaches aborts, so a test that
// strays into them fails loudly.
#include "host_stubs.h"

#include <quarnevel/host.h>
#include <vantu/cpu.h>

#include <cstdio>
#include <cstdlib>

using namespace vmod;

namespace {

[[noreturn]] void unexpected(const char* name)
{
    std::fprintf(stderr, "abi32: unexpected call of %s\n", name);
    std::abort();
}

constexpr u32 flags_reserved = 0x2;  // bit 1 of the flags word always reads 1

bool irqs_enabled = true;
u32 irq_disables;

}  // namespace

bool abi32_irqs_enabled() { return irqs_enabled; }
u32 abi32_irq_disables() { return irq_disables; }

std::string& abi32_board()
{
    static std::string board;
    return board;
}

#define ABORTING(ret, name, ...) \
    ret HOSTCALL name(__VA_ARGS__) { unexpected(#name); }

extern "C" {

void HOSTCALL SysMsgBoardStr(const char* text) { abi32_board() += text; }

ABORTING(u32, RegService, const char*, host_service_handler)
ABORTING(u32, GetService, const char*)
ABORTING(host_pci_entry*, GetPCIList)
ABORTING(u8, PciRead8, u32, u32, u32)
ABORTING(u16, PciRead16, u32, u32, u32)
ABORTING(u32, PciRead32, u32, u32, u32)
ABORTING(void, PciWrite8, u32, u32, u32, u8)
ABORTING(void, PciWrite16, u32, u32, u32, u16)
ABORTING(void, PciWrite32, u32, u32, u32, u32)
ABORTING(void*, MapIoMem, u32, u32, u32)
ABORTING(void*, AcpiGetRootPtr)
// The heap backs the allocator's page-sized class refills, so that the
// code under test may allocate small blocks.
void* HOSTCALL KernelAlloc(u32 size) { return std::aligned_alloc(4096, (size + 4095) & ~4095u); }
void HOSTCALL KernelFree(void* block) { std::free(block); }
ABORTING(u32, AllocPage)
ABORTING(u32, AllocPages, u32)
ABORTING(void, FreePage, u32)
ABORTING(void*, AllocKernelSpace, u32)
ABORTING(void, FreeKernelSpace, void*)
ABORTING(void, MapPage, void*, u32, u32)
ABORTING(u32, GetPgAddr, const void*)
ABORTING(void*, UserAlloc, u32)
ABORTING(u32, UserFree, void*)
ABORTING(u32, CreateThread, u32, host_thread_start)
// Every call comes from the one thread of slot 1 (the interrupt-off
// section asks for both).
u32 HOSTCALL GetCurrSlot() { return host_slot_record(1); }
u32 HOSTCALL GetPid() { return 1; }
ABORTING(void, ChangeTask)
ABORTING(void, Delay, u32)
ABORTING(u64, CreateEvent, const void*, u32)
ABORTING(u32, RaiseEvent, u32, u32, u32, const void*)
ABORTING(u32, WaitEventTimeout, u32, u32, u32)
ABORTING(u32, GetTimerTicks)
ABORTING(u64, GetClockNs)
ABORTING(u64, GetCpuFreq)
ABORTING(u32, AttachIntHandler, u32, host_irq_handler, void*)
ABORTING(u64, FS_Service, host_fs_info*)
ABORTING(u64, LoadFile, const char*)
ABORTING(host_display_record*, GetDisplay)
ABORTING(void, SetFramebuffer, host_framebuffer_record*)
ABORTING(void, SetScreen, u32, u32, u32)
ABORTING(void, GetWindowRect, host_rect*)
#undef ABORTING

void host_int40(host_regs*) { unexpected("host_int40"); }

// The processor layer: the time-stamp counter is real; the interrupt flag is
// a stand-in word, so that interrupts-off sections run and can be observed.
u64 cpu_rdtsc() { return __builtin_ia32_rdtsc(); }
u32 cpu_flags_save() { return flags_reserved | (irqs_enabled ? cpu_flag_if : 0); }
void cpu_flags_restore(u32 flags) { irqs_enabled = (flags & cpu_flag_if) != 0; }
void cpu_irq_disable()
{
    irqs_enabled = false;
    irq_disables++;
}
void cpu_irq_enable() { irqs_enabled = true; }
void cpu_cpuid(u32, u32, u32*) { unexpected("cpu_cpuid"); }
u32 cpu_read_cr3() { unexpected("cpu_read_cr3"); }
void cpu_pause() { unexpected("cpu_pause"); }
void cpu_clflush(const volatile void*) { unexpected("cpu_clflush"); }
void cpu_mfence() { unexpected("cpu_mfence"); }
void cpu_lfence() { unexpected("cpu_lfence"); }
void cpu_sfence() { unexpected("cpu_sfence"); }
void cpu_wbinvd() { unexpected("cpu_wbinvd"); }
void cpu_note_wait(const char*, const void*, u32) {}
void cpu_note_lock_name(const void*, const char*) {}
void cpu_tlb_invalidate(const volatile void*) { unexpected("cpu_tlb_invalidate"); }
// The floating-point bracket saves and restores the real unit.
bool cpu_has_fxsr() { return true; }
void cpu_fxsave(void* area) { asm volatile("fxsave (%0)" : : "r"(area) : "memory"); }
void cpu_fxrstor(const void* area) { asm volatile("fxrstor (%0)" : : "r"(area) : "memory"); }
void cpu_fnsave(void*) { unexpected("cpu_fnsave"); }
void cpu_frstor(const void*) { unexpected("cpu_frstor"); }
void cpu_fninit() { asm volatile("fninit" : : : "memory"); }
s32 cpu_call_on_stack(s32 (*)(void*), void*, void*, usize) { unexpected("cpu_call_on_stack"); }
u8 cpu_inb(u16) { unexpected("cpu_inb"); }
u16 cpu_inw(u16) { unexpected("cpu_inw"); }
u32 cpu_inl(u16) { unexpected("cpu_inl"); }
void cpu_outb(u16, u8) { unexpected("cpu_outb"); }
void cpu_outw(u16, u16) { unexpected("cpu_outw"); }
void cpu_outl(u16, u32) { unexpected("cpu_outl"); }
u8 cpu_mmio_read8(const volatile void*) { unexpected("cpu_mmio_read8"); }
u16 cpu_mmio_read16(const volatile void*) { unexpected("cpu_mmio_read16"); }
u32 cpu_mmio_read32(const volatile void*) { unexpected("cpu_mmio_read32"); }
u64 cpu_mmio_read64(const volatile void*) { unexpected("cpu_mmio_read64"); }
void cpu_mmio_write8(volatile void*, u8) { unexpected("cpu_mmio_write8"); }
void cpu_mmio_write16(volatile void*, u16) { unexpected("cpu_mmio_write16"); }
void cpu_mmio_write32(volatile void*, u32) { unexpected("cpu_mmio_write32"); }
void cpu_mmio_write64(volatile void*, u64) { unexpected("cpu_mmio_write64"); }
void cpu_mmio_copy_from(void*, const volatile void*, usize) { unexpected("cpu_mmio_copy_from"); }
void cpu_mmio_copy_to(volatile void*, const void*, usize) { unexpected("cpu_mmio_copy_to"); }
void cpu_mmio_set(volatile void*, u8, usize) { unexpected("cpu_mmio_set"); }
usize cpu_copy_from_user(void*, const void*, usize) { unexpected("cpu_copy_from_user"); }
usize cpu_copy_to_user(void*, const void*, usize) { unexpected("cpu_copy_to_user"); }

}  // extern "C"

// Streaming copies with the target's own instructions.
#include "arch/i386/stream_copy_asm.h"
