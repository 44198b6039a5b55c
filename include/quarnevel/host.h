// The host kernel as the module sees it: the 41 exports, the system calls
// made directly, and every host record the module reads or writes.
//
// Address words inside host records are 32-bit host addresses in both builds.
// host_ptr()/host_addr() are the one place where such a word and a pointer
// meet: the identity on i386; in the native build the host's 4 GB address
// space lives in one window at HOST_WINDOW_BASE.
#pragma once

#include <vantu/types.h>

#if defined(__i386__)
#define HOSTCALL __attribute__((stdcall))
#else
#define HOSTCALL
#endif

namespace vmod {

// ---------------------------------------------------------------------------
// Address layout of the host (low 32 bits).

inline constexpr u32 host_user_top = 0x80000000u;     // user space below this
inline constexpr u32 host_kernel_base = 0x80000000u;  // physical 0 maps here
inline constexpr u32 host_linear_size = 0x00800000u;  // 8 MB linear window
inline constexpr u32 host_kernel_end = 0xfdc00000u;   // end of the kernel window
inline constexpr u32 host_slot_table = 0x80090000u;   // thread slot records
inline constexpr u32 host_slot_record_size = 256;
inline constexpr u32 host_slot_name_len = 12;
inline constexpr u32 host_page_size = 4096;

// Page bits for MapPage and MapIoMem.
inline constexpr u32 host_pg_present = 0x001;
inline constexpr u32 host_pg_write = 0x002;
inline constexpr u32 host_pg_user = 0x004;
inline constexpr u32 host_pg_write_through = 0x008;
inline constexpr u32 host_pg_cache_disable = 0x010;
inline constexpr u32 host_pg_large = 0x080;  // PAT bit in a PTE, 4 MB page in a PDE
inline constexpr u32 host_pg_shared = 0x200;
inline constexpr u32 host_pg_kernel_rw = host_pg_present | host_pg_write;
inline constexpr u32 host_pg_user_rw = 0x207;

#if defined(__i386__)
inline void* host_ptr(host_addr_t a) { return reinterpret_cast<void*>(a); }
inline host_addr_t host_addr(const void* p) { return reinterpret_cast<uptr>(p); }
inline bool host_addr_try(const void* p, host_addr_t* out)
{
    *out = reinterpret_cast<uptr>(p);
    return true;
}
#else
}  // namespace vmod
extern "C" void HostBadAddress(const void* p);
namespace vmod {
inline constexpr uptr host_window_base = HOST_WINDOW_BASE;
inline void* host_ptr(host_addr_t a) { return reinterpret_cast<void*>(host_window_base + a); }
inline host_addr_t host_addr(const void* p)
{
    uptr v = reinterpret_cast<uptr>(p);
    if (v == 0)
        return 0;
    if (v - host_window_base > 0xffffffffu)
        HostBadAddress(p);
    return static_cast<host_addr_t>(v - host_window_base);
}
// The host address of a pointer, or false when it points outside the host's
// address space (natively: the module's own static data).
inline bool host_addr_try(const void* p, host_addr_t* out)
{
    uptr v = reinterpret_cast<uptr>(p);
    if (v - host_window_base > 0xffffffffu)
        return false;
    *out = static_cast<host_addr_t>(v - host_window_base);
    return true;
}
#endif

template <typename T>
inline T* host_ptr_as(host_addr_t a) { return a ? static_cast<T*>(host_ptr(a)) : nullptr; }

// ---------------------------------------------------------------------------
// Host records.

// One element of the circular list that GetPCIList returns (the head has the
// same link words).
struct host_pci_entry {
    host_addr_t prev;
    host_addr_t next;
    u32 vendor_device;  // vendor in the low 16 bits, device id in the high 16
    u32 class_code;     // 24-bit class; the 16-bit word at byte 14 is the base class
    u8 devfn;
    u8 bus;
    u16 reserved;
    u32 owner;
};
VMOD_CHECK_OFFSET(host_pci_entry, next, 4);
VMOD_CHECK_OFFSET(host_pci_entry, vendor_device, 8);
VMOD_CHECK_OFFSET(host_pci_entry, class_code, 12);
VMOD_CHECK_OFFSET(host_pci_entry, devfn, 16);
VMOD_CHECK_OFFSET(host_pci_entry, bus, 17);
VMOD_CHECK_SIZE(host_pci_entry, 24);

inline u16 host_pci_vendor(const host_pci_entry* e) { return static_cast<u16>(e->vendor_device); }
inline u16 host_pci_device(const host_pci_entry* e) { return static_cast<u16>(e->vendor_device >> 16); }
inline u16 host_pci_base_class(const host_pci_entry* e) { return static_cast<u16>(e->class_code >> 16); }

// The list's walk: from the head's next element up to a null link or the
// head again. A list that never comes back to its head still ends, after as
// many entries as PCI can address.
inline constexpr u32 host_pci_list_limit = 256 * 256;
// The entry after `from` (the head to begin), or null at the end; *seen
// counts the entries walked.
inline host_pci_entry* host_pci_step(const host_pci_entry* head, const host_pci_entry* from, u32* seen)
{
    host_pci_entry* next = host_ptr_as<host_pci_entry>(from->next);
    if (!next || next == head || ++*seen > host_pci_list_limit)
        return nullptr;
    return next;
}

// The request record the host hands to a service handler.
struct zuv_service_request {
    u32 handle;
    u32 io_code;
    host_addr_t input;
    u32 inp_size;
    host_addr_t output;
    u32 out_size;
};
VMOD_CHECK_OFFSET(zuv_service_request, io_code, 4);
VMOD_CHECK_OFFSET(zuv_service_request, input, 8);
VMOD_CHECK_OFFSET(zuv_service_request, inp_size, 12);
VMOD_CHECK_OFFSET(zuv_service_request, output, 16);
VMOD_CHECK_OFFSET(zuv_service_request, out_size, 20);
VMOD_CHECK_SIZE(zuv_service_request, 24);

// The framebuffer record handed to SetFramebuffer: the host reaches the
// pixels through eight page-directory entries (a 32 MB window).
struct host_framebuffer_record {
    u32 reserved0[5];
    u32 width;
    u32 height;
    u32 pitch;
    u32 format;  // fourcc
    u32 reserved9;
    u32 pde[8];  // page-table address | 7, or a 4 MB page | 0x87
};
VMOD_CHECK_OFFSET(host_framebuffer_record, width, 20);
VMOD_CHECK_OFFSET(host_framebuffer_record, height, 24);
VMOD_CHECK_OFFSET(host_framebuffer_record, pitch, 28);
VMOD_CHECK_OFFSET(host_framebuffer_record, format, 32);
VMOD_CHECK_OFFSET(host_framebuffer_record, pde, 40);
VMOD_CHECK_SIZE(host_framebuffer_record, 72);

// A host mouse cursor: 32 by 32 ARGB with a hot spot.
struct host_cursor_record {
    u32 reserved0;
    u32 destroy;  // code word: void (host_cursor_record*)
    u32 reserved8[3];
    host_addr_t image;
    s32 hot_x;
    s32 hot_y;
    host_addr_t next;  // link in the display record's cursor list
    host_addr_t prev;
    u32 driver_word;   // left to the driver
};
VMOD_CHECK_OFFSET(host_cursor_record, destroy, 4);
VMOD_CHECK_OFFSET(host_cursor_record, image, 20);
VMOD_CHECK_OFFSET(host_cursor_record, hot_x, 24);
VMOD_CHECK_OFFSET(host_cursor_record, hot_y, 28);
VMOD_CHECK_OFFSET(host_cursor_record, next, 32);
VMOD_CHECK_OFFSET(host_cursor_record, driver_word, 40);
VMOD_CHECK_SIZE(host_cursor_record, 44);

// The host's display record (GetDisplay). Hook slots hold code words.
struct host_display_record {
    u32 x;
    u32 y;
    u32 width;
    u32 height;
    u32 bpp;
    u32 vrefresh;
    host_addr_t current_fb;  // host_framebuffer_record
    u32 pitch;
    u32 reserved32[3];
    host_addr_t win_map;     // one byte per pixel: owner slot
    u32 win_map_pitch;       // 0 means the screen width
    u32 win_map_size;
    u32 reserved56[4];
    host_addr_t cursor_list_next;
    host_addr_t cursor_list_prev;
    host_addr_t cursor;      // current cursor
    u32 create_cursor;       // int (host_cursor_record*)
    u32 select_cursor;       // host_cursor_record* (host_cursor_record*)
    u32 show_cursor;
    u32 move_cursor;         // void (host_cursor_record*, int x, int y)
    u32 restore_cursor;      // void (int, int)
    u32 disable_mouse;       // void ()
    u32 mask_seqno;          // window-map change counter
    u32 reserved112[11];
    u32 scale;               // desktop scale in percent
    u32 native_width;
    u32 native_height;
    u32 scale_hook;          // int (u32 scale)
};
VMOD_CHECK_OFFSET(host_display_record, width, 8);
VMOD_CHECK_OFFSET(host_display_record, height, 12);
VMOD_CHECK_OFFSET(host_display_record, vrefresh, 20);
VMOD_CHECK_OFFSET(host_display_record, current_fb, 24);
VMOD_CHECK_OFFSET(host_display_record, win_map, 44);
VMOD_CHECK_OFFSET(host_display_record, win_map_pitch, 48);
VMOD_CHECK_OFFSET(host_display_record, cursor_list_next, 72);
VMOD_CHECK_OFFSET(host_display_record, cursor, 80);
VMOD_CHECK_OFFSET(host_display_record, create_cursor, 84);
VMOD_CHECK_OFFSET(host_display_record, select_cursor, 88);
VMOD_CHECK_OFFSET(host_display_record, show_cursor, 92);
VMOD_CHECK_OFFSET(host_display_record, move_cursor, 96);
VMOD_CHECK_OFFSET(host_display_record, restore_cursor, 100);
VMOD_CHECK_OFFSET(host_display_record, disable_mouse, 104);
VMOD_CHECK_OFFSET(host_display_record, mask_seqno, 108);
VMOD_CHECK_OFFSET(host_display_record, scale, 156);
VMOD_CHECK_OFFSET(host_display_record, native_width, 160);
VMOD_CHECK_OFFSET(host_display_record, native_height, 164);
VMOD_CHECK_OFFSET(host_display_record, scale_hook, 168);
VMOD_CHECK_SIZE(host_display_record, 172);

// The file-service info block (packed: the path word sits at byte 21).
struct __attribute__((packed)) host_fs_info {
    u32 subfunction;  // 2 create or rewrite, 3 write, 4 set size
    u32 offset;       // write offset or new size
    u32 offset_high;
    u32 count;
    host_addr_t buffer;
    u8 zero;
    host_addr_t path;
};
VMOD_CHECK_OFFSET(host_fs_info, offset, 4);
VMOD_CHECK_OFFSET(host_fs_info, count, 12);
VMOD_CHECK_OFFSET(host_fs_info, buffer, 16);
VMOD_CHECK_OFFSET(host_fs_info, zero, 20);
VMOD_CHECK_OFFSET(host_fs_info, path, 21);
VMOD_CHECK_SIZE(host_fs_info, 25);

inline constexpr u32 host_fs_create = 2;
inline constexpr u32 host_fs_write = 3;
inline constexpr u32 host_fs_set_size = 4;

// A window rectangle; right and bottom are inclusive.
struct host_rect {
    s32 left;
    s32 top;
    s32 right;
    s32 bottom;
};
VMOD_CHECK_SIZE(host_rect, 16);

// One image entry of the ACPI "VFCT" table (the image follows the header).
struct acpi_vfct_image_header {
    u32 bus;
    u32 device;
    u32 function;
    u16 vendor;
    u16 device_id;
    u16 subsystem_vendor;
    u16 subsystem_id;
    u32 revision;
    u32 image_length;
};
VMOD_CHECK_OFFSET(acpi_vfct_image_header, vendor, 12);
VMOD_CHECK_OFFSET(acpi_vfct_image_header, subsystem_vendor, 16);
VMOD_CHECK_OFFSET(acpi_vfct_image_header, revision, 20);
VMOD_CHECK_OFFSET(acpi_vfct_image_header, image_length, 24);
VMOD_CHECK_SIZE(acpi_vfct_image_header, 28);

// Handlers the host calls.
using host_service_handler = s32 HOSTCALL (*)(zuv_service_request* req);
using host_thread_start = void HOSTCALL (*)();
using host_irq_handler = u32 HOSTCALL (*)(void* data);
using host_cursor_create_fn = s32 HOSTCALL (*)(host_cursor_record* c);
using host_cursor_select_fn = host_cursor_record* HOSTCALL (*)(host_cursor_record* c);
using host_cursor_move_fn = void HOSTCALL (*)(host_cursor_record* c, s32 x, s32 y);
using host_cursor_destroy_fn = void HOSTCALL (*)(host_cursor_record* c);
using host_restore_cursor_fn = void HOSTCALL (*)(s32 a, s32 b);
using host_void_fn = void HOSTCALL (*)();
using host_scale_hook_fn = s32 HOSTCALL (*)(u32 scale);

} // namespace vmod

// ---------------------------------------------------------------------------
// The host's exports. Two results come back as one 64-bit value (low word in
// EAX, high word in EDX on the host).

extern "C" {
vmod::u32 HOSTCALL RegService(const char* name, vmod::host_service_handler handler);
vmod::u32 HOSTCALL GetService(const char* name);
vmod::host_pci_entry* HOSTCALL GetPCIList();
vmod::u8 HOSTCALL PciRead8(vmod::u32 bus, vmod::u32 devfn, vmod::u32 reg);
vmod::u16 HOSTCALL PciRead16(vmod::u32 bus, vmod::u32 devfn, vmod::u32 reg);
vmod::u32 HOSTCALL PciRead32(vmod::u32 bus, vmod::u32 devfn, vmod::u32 reg);
void HOSTCALL PciWrite8(vmod::u32 bus, vmod::u32 devfn, vmod::u32 reg, vmod::u8 value);
void HOSTCALL PciWrite16(vmod::u32 bus, vmod::u32 devfn, vmod::u32 reg, vmod::u16 value);
void HOSTCALL PciWrite32(vmod::u32 bus, vmod::u32 devfn, vmod::u32 reg, vmod::u32 value);
void* HOSTCALL MapIoMem(vmod::u32 phys, vmod::u32 size, vmod::u32 flags);
void* HOSTCALL AcpiGetRootPtr();
void* HOSTCALL KernelAlloc(vmod::u32 size);
void HOSTCALL KernelFree(void* block);
vmod::u32 HOSTCALL AllocPage();
vmod::u32 HOSTCALL AllocPages(vmod::u32 count);
void HOSTCALL FreePage(vmod::u32 phys);
void* HOSTCALL AllocKernelSpace(vmod::u32 size);
void HOSTCALL FreeKernelSpace(void* base);
void HOSTCALL MapPage(void* virt, vmod::u32 phys, vmod::u32 flags);
vmod::u32 HOSTCALL GetPgAddr(const void* virt);
void* HOSTCALL UserAlloc(vmod::u32 size);
vmod::u32 HOSTCALL UserFree(void* base);
vmod::u32 HOSTCALL CreateThread(vmod::u32 kind, vmod::host_thread_start start);
vmod::u32 HOSTCALL GetCurrSlot();
vmod::u32 HOSTCALL GetPid();
void HOSTCALL ChangeTask();
void HOSTCALL Delay(vmod::u32 ticks);
vmod::u64 HOSTCALL CreateEvent(const void* data, vmod::u32 flags);  // handle | id << 32
vmod::u32 HOSTCALL RaiseEvent(vmod::u32 handle, vmod::u32 id, vmod::u32 flags, const void* data);
vmod::u32 HOSTCALL WaitEventTimeout(vmod::u32 handle, vmod::u32 id, vmod::u32 ticks);
vmod::u32 HOSTCALL GetTimerTicks();
vmod::u64 HOSTCALL GetClockNs();
vmod::u64 HOSTCALL GetCpuFreq();
vmod::u32 HOSTCALL AttachIntHandler(vmod::u32 line, vmod::host_irq_handler handler, void* data);
void HOSTCALL SysMsgBoardStr(const char* text);
vmod::u64 HOSTCALL FS_Service(vmod::host_fs_info* info);  // status | bytes << 32
vmod::u64 HOSTCALL LoadFile(const char* path);            // block address | size << 32
vmod::host_display_record* HOSTCALL GetDisplay();
void HOSTCALL SetFramebuffer(vmod::host_framebuffer_record* fb);
void HOSTCALL SetScreen(vmod::u32 width_minus_1, vmod::u32 height_minus_1, vmod::u32 pitch);
void HOSTCALL GetWindowRect(vmod::host_rect* rect);
}

// ---------------------------------------------------------------------------
// System calls made directly (interrupt 0x40 on the host).

namespace vmod {

struct host_regs {
    u32 eax;
    u32 ebx;
    u32 ecx;
    u32 edx;
    u32 esi;
    u32 edi;
};

// Function numbers (eax) and their subfunctions (ebx).
inline constexpr u32 host_sys_end_thread = 0xffffffffu;
inline constexpr u32 host_sys_system = 18;
inline constexpr u32 host_sys_system_ram_kb = 17;
inline constexpr u32 host_sys_system_slot_of_pid = 21;
inline constexpr u32 host_sys_system_desktop_scale = 26;
inline constexpr u32 host_sys_mouse = 37;
inline constexpr u32 host_sys_mouse_position = 0;
inline constexpr u32 host_sys_screen = 61;
inline constexpr u32 host_sys_screen_size = 1;
inline constexpr u32 host_sys_screen_pitch = 3;
inline constexpr u32 host_sys_board = 63;
inline constexpr u32 host_sys_board_read = 2;

// One tick of the host's timer (GetTimerTicks, Delay, WaitEventTimeout).
inline constexpr u32 host_tick_ns = 10'000'000;

}  // namespace vmod

extern "C" void host_int40(vmod::host_regs* regs);

#if !defined(__i386__)
// Native only: the host's code words. Hook slots of host records are 32-bit
// words; natively a function pointer does not fit, so the simulated host
// hands out a word for each function that crosses the boundary.
extern "C" vmod::u32 HostCodeWord(void* fn);
extern "C" void* HostCodeFunction(vmod::u32 word);
#endif

namespace vmod {

// A function as a 32-bit word of a host record, and back.
template <typename F>
inline u32 host_code_word(F fn)
{
#if defined(__i386__)
    return reinterpret_cast<uptr>(fn);
#else
    return fn ? HostCodeWord(reinterpret_cast<void*>(fn)) : 0;
#endif
}

template <typename F>
inline F host_code_fn(u32 word)
{
#if defined(__i386__)
    return reinterpret_cast<F>(static_cast<uptr>(word));
#else
    return word ? reinterpret_cast<F>(HostCodeFunction(word)) : nullptr;
#endif
}

inline u32 host_syscall(u32 eax, u32 ebx = 0, u32 ecx = 0)
{
    host_regs r = {eax, ebx, ecx, 0, 0, 0};
    host_int40(&r);
    return r.eax;
}

// Ends the calling thread; never returns.
[[noreturn]] inline void host_end_thread()
{
    host_syscall(host_sys_end_thread);
    __builtin_unreachable();
}

// RAM size in KB.
inline u32 host_ram_kb() { return host_syscall(host_sys_system, host_sys_system_ram_kb); }
// The slot number of the thread with this process id, 0 when none.
inline u32 host_slot_of_pid(u32 pid) { return host_syscall(host_sys_system, host_sys_system_slot_of_pid, pid); }
// The desktop scale: host_scale_supported asks whether scaling exists
// (negative: no), host_scale_percent reads the current scale in percent.
inline constexpr u32 host_scale_percent = 0;
inline constexpr u32 host_scale_supported = 4;
inline s32 host_desktop_scale(u32 arg)
{
    return static_cast<s32>(host_syscall(host_sys_system, host_sys_system_desktop_scale, arg));
}
// The mouse position: x in the upper 16 bits, y in the lower.
inline u32 host_mouse_position() { return host_syscall(host_sys_mouse, host_sys_mouse_position); }
// The screen size: width in the upper 16 bits, height in the lower.
inline u32 host_screen_size() { return host_syscall(host_sys_screen, host_sys_screen_size); }
// Bytes per screen line.
inline u32 host_screen_pitch() { return host_syscall(host_sys_screen, host_sys_screen_pitch); }

// One byte of the debug board; false when the board is empty.
inline bool host_board_read(u8* byte)
{
    host_regs r = {host_sys_board, host_sys_board_read, 0, 0, 0, 0};
    host_int40(&r);
    *byte = static_cast<u8>(r.eax);
    return r.ebx != 0;
}

inline host_addr_t host_slot_record(u32 slot) { return host_slot_table + slot * host_slot_record_size; }

}  // namespace vmod
