// The simulated host's own definitions of the records it shares with a
// driver. Written from the host's side; never taken from the module.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

// Sizes in bytes; virtual time in nanoseconds.
constexpr u32 mb = 1u << 20;
constexpr u64 us = 1'000;
constexpr u64 ms = 1'000'000;

// One tick of the host's timer (GetTimerTicks, Delay, WaitEventTimeout).
constexpr u64 tick_ns = 10'000'000;
// WaitEventTimeout's time-out for a wait without one.
constexpr u32 wait_forever = 0xffffffffu;

// System calls: function numbers (eax) and their subfunctions (ebx).
namespace sys {
constexpr u32 end_thread = 0xffffffffu;
constexpr u32 system = 18;
constexpr u32 system_ram_kb = 17;
constexpr u32 system_slot_of_pid = 21;
constexpr u32 system_desktop_scale = 26;
constexpr u32 mouse = 37;
constexpr u32 mouse_position = 0;
constexpr u32 screen = 61;
constexpr u32 screen_size = 1;
constexpr u32 screen_pitch = 3;
constexpr u32 board = 63;
constexpr u32 board_read = 2;
constexpr u32 failed = 0xffffffffu;  // eax of an unknown call
}  // namespace sys

// Address layout (host addresses are 32-bit).
constexpr u32 page_size = 4096;
constexpr u32 user_base = 0x00010000;  // lowest user address handed out
constexpr u32 user_top = 0x80000000;
constexpr u32 kernel_base = 0x80000000;  // physical 0 maps here
constexpr u32 linear_size = 0x00800000;  // 8 MB linear window
constexpr u32 heap_base = 0x80800000;    // host kernel heap
constexpr u32 heap_end = 0x88000000;
constexpr u32 stacks_base = 0x88000000;  // host thread stacks (one per slot)
constexpr u32 stacks_end = 0x90000000;
constexpr u32 stack_size = 512 * 1024;
constexpr u32 space_base = 0x90000000;   // AllocKernelSpace
constexpr u32 space_end = 0xfdc00000;
constexpr u32 code_words_base = 0xfe000000;  // code words of functions
constexpr u32 slot_table_phys = 0x00090000;
constexpr u32 slot_table = kernel_base + slot_table_phys;
constexpr u32 slot_record_size = 256;
constexpr u32 slot_name_len = 12;
constexpr u32 max_slots = 256;

// Page bits.
constexpr u32 pg_present = 0x001;
constexpr u32 pg_write = 0x002;
constexpr u32 pg_user = 0x004;
constexpr u32 pg_write_through = 0x008;
constexpr u32 pg_cache_disable = 0x010;
constexpr u32 pg_large = 0x080;

struct pci_entry {
    u32 prev;
    u32 next;
    u32 vendor_device;
    u32 class_code;
    u8 devfn;
    u8 bus;
    u16 reserved;
    u32 owner;
};
static_assert(offsetof(pci_entry, next) == 4);
static_assert(offsetof(pci_entry, vendor_device) == 8);
static_assert(offsetof(pci_entry, class_code) == 12);
static_assert(offsetof(pci_entry, devfn) == 16);
static_assert(offsetof(pci_entry, bus) == 17);
static_assert(sizeof(pci_entry) == 24);

struct service_request {
    u32 handle;
    u32 io_code;
    u32 input;
    u32 inp_size;
    u32 output;
    u32 out_size;
};
static_assert(sizeof(service_request) == 24);

struct framebuffer_record {
    u32 reserved0[5];
    u32 width;
    u32 height;
    u32 pitch;
    u32 format;
    u32 reserved9;
    u32 pde[8];
};
static_assert(offsetof(framebuffer_record, width) == 20);
static_assert(offsetof(framebuffer_record, pde) == 40);
static_assert(sizeof(framebuffer_record) == 72);

struct cursor_record {
    u32 reserved0;
    u32 destroy;
    u32 reserved8[3];
    u32 image;
    s32 hot_x;
    s32 hot_y;
    u32 next;
    u32 prev;
    u32 driver_word;
};
static_assert(offsetof(cursor_record, destroy) == 4);
static_assert(offsetof(cursor_record, image) == 20);
static_assert(offsetof(cursor_record, next) == 32);
static_assert(offsetof(cursor_record, driver_word) == 40);
static_assert(sizeof(cursor_record) == 44);

struct display_record {
    u32 x;
    u32 y;
    u32 width;
    u32 height;
    u32 bpp;
    u32 vrefresh;
    u32 current_fb;
    u32 pitch;
    u32 reserved32[3];
    u32 win_map;
    u32 win_map_pitch;
    u32 win_map_size;
    u32 reserved56[4];
    u32 cursor_list_next;
    u32 cursor_list_prev;
    u32 cursor;
    u32 create_cursor;
    u32 select_cursor;
    u32 show_cursor;
    u32 move_cursor;
    u32 restore_cursor;
    u32 disable_mouse;
    u32 mask_seqno;
    u32 reserved112[11];
    u32 scale;
    u32 native_width;
    u32 native_height;
    u32 scale_hook;
};
static_assert(offsetof(display_record, current_fb) == 24);
static_assert(offsetof(display_record, win_map) == 44);
static_assert(offsetof(display_record, cursor_list_next) == 72);
static_assert(offsetof(display_record, cursor) == 80);
static_assert(offsetof(display_record, create_cursor) == 84);
static_assert(offsetof(display_record, mask_seqno) == 108);
static_assert(offsetof(display_record, scale) == 156);
static_assert(offsetof(display_record, scale_hook) == 168);
static_assert(sizeof(display_record) == 172);

struct __attribute__((packed)) fs_info {
    u32 subfunction;
    u32 offset;
    u32 offset_high;
    u32 count;
    u32 buffer;
    u8 zero;
    u32 path;
};
static_assert(offsetof(fs_info, path) == 21);
static_assert(sizeof(fs_info) == 25);

struct rect {
    s32 left;
    s32 top;
    s32 right;
    s32 bottom;
};

// Calling conventions of functions the host calls (the native build has one).
using service_handler = s32 (*)(service_request* req);
using thread_start = void (*)();
using irq_handler = u32 (*)(void* data);
using cursor_create_fn = s32 (*)(cursor_record* c);
using cursor_select_fn = cursor_record* (*)(cursor_record* c);
using cursor_move_fn = void (*)(cursor_record* c, s32 x, s32 y);
using cursor_destroy_fn = void (*)(cursor_record* c);
using restore_cursor_fn = void (*)(s32 a, s32 b);
using void_fn = void (*)();
using scale_hook_fn = s32 (*)(u32 scale);

}  // namespace sim
