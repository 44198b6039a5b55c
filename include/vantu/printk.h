// The log: every message of the system, warnings and fatal reports.
#pragma once

#include <vantu/types.h>

#include <stdarg.h>

// Level markers: the byte 0x01 and a level digit, or 'c' for a
// continuation without a level.
#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_CONT KERN_SOH "c"

namespace vmod {

int zuv_printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int zuv_vprintk(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

// The taint flag a warning sets.
inline constexpr u32 taint_warn = 9;

// The warning report; file is the source label (path without extension).
void zuv_warn(const char* file, int line, u32 taint, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// A warning without text printed the first time only; *warned remembers it.
inline void zuv_warn_once(bool* warned, const char* file, int line)
{
    if (*warned)
        return;
    *warned = true;
    zuv_warn(file, line, 9, nullptr);
}
// The fatal report; the calling thread sleeps for ever.
[[noreturn]] void zuv_bug(const char* file, int line);
[[noreturn]] void zuv_panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void zuv_dump_stack();

// The source label of a file: its path from the top of the tree without the
// extension ("lib/string"). The build maps the tree's path away from __FILE__.
template <usize N>
struct file_label {
    char text[N] = {};
    constexpr file_label(const char (&path)[N])
    {
        usize end = N - 1;
        for (usize i = N - 1; i > 0; i--) {
            if (path[i - 1] == '/')
                break;
            if (path[i - 1] == '.') {
                end = i - 1;
                break;
            }
        }
        for (usize i = 0; i < end; i++)
            text[i] = path[i];
    }
};

}  // namespace vmod

#define VMOD_FILE_LABEL                                                          \
    ([]() -> const char* {                                                      \
        static constexpr ::vmod::file_label<sizeof(__FILE__)> label_(__FILE__); \
        return label_.text;                                                     \
    }())

// Warnings name this file and line; a once-only warning has its own flag.
#define WARN(cond, ...)                                                     \
    ({                                                                      \
        bool warn_cond_ = !!(cond);                                         \
        if (__builtin_expect(warn_cond_, 0))                                \
            ::vmod::zuv_warn(VMOD_FILE_LABEL, __LINE__, 9, __VA_ARGS__);    \
        warn_cond_;                                                         \
    })
#define WARN_ON(cond)                                                       \
    ({                                                                      \
        bool warn_cond_ = !!(cond);                                         \
        if (__builtin_expect(warn_cond_, 0))                                \
            ::vmod::zuv_warn(VMOD_FILE_LABEL, __LINE__, 9, nullptr);        \
        warn_cond_;                                                         \
    })
#define WARN_ONCE(cond, ...)                                                \
    ({                                                                      \
        static bool warned_;                                                \
        bool warn_cond_ = !!(cond);                                         \
        if (__builtin_expect(warn_cond_ && !warned_, 0)) {                  \
            warned_ = true;                                                 \
            ::vmod::zuv_warn(VMOD_FILE_LABEL, __LINE__, 9, __VA_ARGS__);    \
        }                                                                   \
        warn_cond_;                                                         \
    })
#define WARN_ON_ONCE(cond)                                                  \
    ({                                                                      \
        static bool warned_;                                                \
        bool warn_cond_ = !!(cond);                                         \
        if (__builtin_expect(warn_cond_, 0))                                \
            ::vmod::zuv_warn_once(&warned_, VMOD_FILE_LABEL, __LINE__);     \
        warn_cond_;                                                         \
    })
#define BUG() ::vmod::zuv_bug(VMOD_FILE_LABEL, __LINE__)
#define BUG_ON(cond)                       \
    do {                                   \
        if (__builtin_expect(!!(cond), 0)) \
            BUG();                         \
    } while (0)
