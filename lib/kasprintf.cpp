// Allocated printing: measure, allocate, format.
#include <vantu/kasprintf.h>

#include <vantu/printk.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

namespace vmod {

namespace {

constexpr const char* kasprintf_label = "lib/kasprintf";
constexpr int length_mismatch_line = 31;

}  // namespace

char* alloc_vprintf(alloc_flags flags, const char* fmt, va_list args)
{
    // Formatting uses up the va_list it is given, so the measuring pass walks a copy and args
    // stays unread for the second pass.
    va_list measure;
    va_copy(measure, args);
    int first = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);

    // The measured length leaves out the terminator: text of 2 characters needs 3 bytes.
    usize size = static_cast<usize>(first) + 1;
    char* text = static_cast<char*>(kmalloc(size, flags));
    if (!text)
        return nullptr;

    // An argument that changed between the two passes (a string another
    // thread writes) gives a cut text: still terminated, but worth a report.
    int second = vsnprintf(text, size, fmt, args);
    // The buffer is sized from the first count, so a longer second result was cut to fit. The text
    // is returned either way; only a failed allocation gives null.
    if (second != first)
        zuv_warn(kasprintf_label, length_mismatch_line, taint_warn,
                 "different return values (%u and %u) from vsnprintf(\"%s\", ...)", static_cast<u32>(first),
                 static_cast<u32>(second), fmt);
    return text;
}

char* alloc_printf(alloc_flags flags, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char* text = alloc_vprintf(flags, fmt, args);
    va_end(args);
    return text;
}

const char* alloc_vprintf_const(alloc_flags flags, const char* fmt, va_list args)
{
    // Without a '%' the format is already the final text, so args is not read.
    if (!strchr(fmt, '%'))
        return kmalloc_strdup_maybe_const(fmt, flags);
    // Only the exact format matches; "%s\n" still takes the measured path.
    if (strcmp(fmt, "%s") == 0) {
        va_list copy;
        va_copy(copy, args);
        const char* s = va_arg(copy, const char*);
        va_end(copy);
        return kmalloc_strdup_maybe_const(s, flags);
    }
    return alloc_vprintf(flags, fmt, args);
}

}  // namespace vmod
