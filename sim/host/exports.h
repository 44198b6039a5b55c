// The host's exports and system-call entry, as the simulated host defines
// them (the native build has one calling convention).
#pragma once

#include "records.h"

extern "C" {
// The handle is the host address of a block holding the name; 0 means a null or empty name, one
// over 15 characters, a null handler, a duplicate or no memory.
sim::u32 RegService(const char* name, sim::service_handler handler);
sim::u32 GetService(const char* name);
sim::pci_entry* GetPCIList();
sim::u8 PciRead8(sim::u32 bus, sim::u32 devfn, sim::u32 reg);
sim::u16 PciRead16(sim::u32 bus, sim::u32 devfn, sim::u32 reg);
sim::u32 PciRead32(sim::u32 bus, sim::u32 devfn, sim::u32 reg);
void PciWrite8(sim::u32 bus, sim::u32 devfn, sim::u32 reg, sim::u8 value);
void PciWrite16(sim::u32 bus, sim::u32 devfn, sim::u32 reg, sim::u16 value);
void PciWrite32(sim::u32 bus, sim::u32 devfn, sim::u32 reg, sim::u32 value);
void* MapIoMem(sim::u32 phys, sim::u32 size, sim::u32 flags);
void* AcpiGetRootPtr();
void* KernelAlloc(sim::u32 size);
void KernelFree(void* block);
sim::u32 AllocPage();
sim::u32 AllocPages(sim::u32 count);
void FreePage(sim::u32 phys);
void* AllocKernelSpace(sim::u32 size);
void FreeKernelSpace(void* base);
void MapPage(void* virt, sim::u32 phys, sim::u32 flags);
sim::u32 GetPgAddr(const void* virt);
void* UserAlloc(sim::u32 size);
sim::u32 UserFree(void* base);
sim::u32 CreateThread(sim::u32 kind, sim::thread_start start);
sim::u32 GetCurrSlot();
sim::u32 GetPid();
void ChangeTask();
void Delay(sim::u32 ticks);
// The handle is in the low 32 bits and the id in the high 32; RaiseEvent and WaitEventTimeout take
// both back. Both arguments are ignored.
sim::u64 CreateEvent(const void* data, sim::u32 flags);
sim::u32 RaiseEvent(sim::u32 handle, sim::u32 id, sim::u32 flags, const void* data);
sim::u32 WaitEventTimeout(sim::u32 handle, sim::u32 id, sim::u32 ticks);
sim::u32 GetTimerTicks();
sim::u64 GetClockNs();
sim::u64 GetCpuFreq();
sim::u32 AttachIntHandler(sim::u32 line, sim::irq_handler handler, void* data);
void SysMsgBoardStr(const char* text);
sim::u64 FS_Service(sim::fs_info* info);
sim::u64 LoadFile(const char* path);
sim::display_record* GetDisplay();
void SetFramebuffer(sim::framebuffer_record* fb);
void SetScreen(sim::u32 width_minus_1, sim::u32 height_minus_1, sim::u32 pitch);
void GetWindowRect(sim::rect* r);

struct sim_regs {
    sim::u32 eax, ebx, ecx, edx, esi, edi;
};
// eax selects the call and ebx the function within it; answers overwrite the registers. An unknown
// pair puts sys::failed in eax.
void host_int40(sim_regs* regs);

sim::u32 HostCodeWord(void* fn);
// Aborts the process when the word was not handed out by the machine, so callers get no null to
// test.
void* HostCodeFunction(sim::u32 word);
void HostBadAddress(const void* p);
}
