// Messages of the graphics core: "[drm:%ps] " lines naming the function
// that printed, debug output chosen by category bits of the d option's
// mask, errors, and printer objects that send state dumps to the log, a
// device's info messages, a sequence file or a window of a larger dump.
#pragma once

#include <vantu/sprintf.h>
#include <vantu/types.h>

#include <stdarg.h>

namespace vmod {

struct drm_dev;
struct seq_file;
struct zuv_device;

// The d option's category mask: 0 at start, written only by start-up.
extern u32 zuv515_debug;

inline constexpr u32 DRM_DBG_CAT_CORE = 0x1;
inline constexpr u32 DRM_DBG_CAT_DRIVER = 0x2;
inline constexpr u32 DRM_DBG_CAT_KMS = 0x4;
inline constexpr u32 DRM_DBG_CAT_ATOMIC = 0x10;
inline constexpr u32 DRM_DBG_CAT_VBLANK = 0x20;
inline constexpr u32 DRM_DBG_CAT_STATE = 0x40;
inline constexpr u32 DRM_DBG_CAT_LEASE = 0x80;
inline constexpr u32 DRM_DBG_CAT_DP = 0x100;
inline constexpr u32 DRM_DBG_CAT_MANAGED = 0x200;

inline bool drm_debug_enabled(u32 category) { return (zuv515_debug & category) != 0; }

// Printed at debug level only when the category's bit is in the mask.
void drm_debug_print(u32 category, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same as a message of the device's parent (through the log when dev is
// null).
void drm_device_debug(const drm_dev* dev, u32 category, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Always printed, at error level, marked "*ERROR* ".
void drm_error_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// At the given level (a KERN_ marker) as a device message, or with the
// level leading a log line when dev is null.
void drm_device_printk(const drm_dev* dev, const char* level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// ---------------------------------------------------------------------------
// Printer objects.

struct drm_print_sink {
    void (*printfn)(drm_print_sink* p, va_format* vaf);
    void (*puts)(drm_print_sink* p, const char* str);  // null: printfn with "%s"
    void* arg;
    const char* prefix;
};

void drm_printer_printf(drm_print_sink* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void drm_printer_puts(drm_print_sink* p, const char* str);

// Print functions to build printers with.
void drm_debug_sink_printf(drm_print_sink* p, va_format* vaf);  // debug level: prefix, text
void drm_error_sink_printf(drm_print_sink* p, va_format* vaf);  // error level: "*ERROR* ", prefix, text
void drm_info_sink_printf(drm_print_sink* p, va_format* vaf);   // info message "[drm] " of arg (a zuv_device)
void drm_seq_sink_printf(drm_print_sink* p, va_format* vaf);    // to arg, a sequence file
void drm_seq_sink_puts(drm_print_sink* p, const char* str);
void drm_dump_window_printf(drm_print_sink* p, va_format* vaf);  // into arg, a drm_dump_window
void drm_dump_window_puts(drm_print_sink* p, const char* str);

// The part [start, start + room) of a dump; buf may be null to only count.
struct drm_dump_window {
    char* buf;
    u32 start;      // where in the whole dump the window begins
    u32 remaining;  // bytes still free in the window
    u32 offset;     // bytes of the dump so far
};

inline drm_print_sink drm_debug_print_sink(const char* prefix) { return {drm_debug_sink_printf, nullptr, nullptr, prefix}; }
inline drm_print_sink drm_error_print_sink(const char* prefix) { return {drm_error_sink_printf, nullptr, nullptr, prefix}; }
inline drm_print_sink drm_info_print_sink(zuv_device* dev) { return {drm_info_sink_printf, nullptr, dev, nullptr}; }
inline drm_print_sink drm_seq_print_sink(seq_file* f) { return {drm_seq_sink_printf, drm_seq_sink_puts, f, nullptr}; }
inline drm_print_sink drm_dump_window_sink(drm_dump_window* w)
{
    return {drm_dump_window_printf, drm_dump_window_puts, w, nullptr};
}

// The names of the set bits below count (at most 32), comma-separated, or
// "(none)".
void drm_print_bit_names(drm_print_sink* p, u32 value, const char* const* names, u32 count);

struct drm_register_name {
    const char* name;
    u32 offset;
};

struct drm_register_set {
    const drm_register_name* regs;
    u32 count;
    const volatile void* base;  // the mapped registers
};

// One "name = 0x%08x" line per register, names right-aligned.
void drm_print_register_set(drm_print_sink* p, const drm_register_set* set);

}  // namespace vmod
