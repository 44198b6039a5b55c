// Messages of the graphics core: "[drm:%ps] " lines, debug output chosen by
// category bits of the d option's mask, and errors.
#pragma once

#include <vantu/sprintf.h>
#include <vantu/types.h>

#include <stdarg.h>

namespace vmod {

struct drm_dev;

inline constexpr u32 DRM_DBG_CAT_CORE = 0x1;
inline constexpr u32 DRM_DBG_CAT_DRIVER = 0x2;
inline constexpr u32 DRM_DBG_CAT_KMS = 0x4;
inline constexpr u32 DRM_DBG_CAT_ATOMIC = 0x10;
inline constexpr u32 DRM_DBG_CAT_VBLANK = 0x20;
inline constexpr u32 DRM_DBG_CAT_LEASE = 0x80;
inline constexpr u32 DRM_DBG_CAT_DP = 0x100;
inline constexpr u32 DRM_DBG_CAT_MANAGED = 0x200;

// Printed at debug level only when the category's bit is in the mask.
void drm_debug_print(u32 category, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same as a message of the device (through the log when it is null).
void drm_device_debug(const drm_dev* dev, u32 category, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// ---------------------------------------------------------------------------
// Printer objects.

struct drm_print_sink {
    void (*printfn)(drm_print_sink* p, va_format* vaf);
    void (*puts)(drm_print_sink* p, const char* str);  // null: printfn with "%s"
    void* arg;
    const char* prefix;
};

void drm_printer_printf(drm_print_sink* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vmod
