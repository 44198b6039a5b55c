// Messages of the graphics core and the printer objects of state dumps.
#include <drm/drm_print.h>

#include <drm/drm_device.h>
#include <vantu/cpu.h>
#include <vantu/device.h>
#include <vantu/kasprintf.h>
#include <vantu/printk.h>
#include <vantu/shims.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Formats kernel log messages for the graphics core and writes state dumps through interchangeable
// sinks. The logging entry points wrap their arguments in a va_format and print them with the
// caller's name, the debug ones only when their category is enabled. Dump code calls
// drm_printer_printf or drm_printer_puts, which pass the text to the sink's function pointers and
// so to the log, a seq_file or a window of a memory buffer. The window sink keeps its position
// between calls, so one dump can be read in pieces.
constexpr const char* print_warn_label = "drm_print";
constexpr int warn_line_bit_count = 226;
constexpr int warn_line_bit_name = 230;
constexpr u32 bit_names_max = 32;

// The temporary copy of a line too long for the window's room: failing is
// quiet (no retry, no warning) and drops the text.
constexpr alloc_flags alloc_no_retry = 0x10000;
constexpr alloc_flags dump_copy_flags = ALLOC_KERNEL | ALLOC_NOWARN | alloc_no_retry;

// "%ps" names the function that called the printing entry point.
void debug_vprint(const drm_dev* dev, const void* caller, const char* fmt, va_list args)
{
    // A va_list parameter may have decayed to a pointer, so its address is not portably a va_list
    // pointer. The copy is a real object that va_format can point to.
    va_list nested;
    va_copy(nested, args);
    va_format vaf = {fmt, &nested};
    if (dev)
        dev_print_level(KERN_DEBUG, dev->dev, "[drm:%ps] %pV", caller, &vaf);
    else
        zuv_printk(KERN_DEBUG "[drm:%ps] %pV", caller, &vaf);
    va_end(nested);
}

}  // namespace

void drm_debug_print(u32 category, const char* fmt, ...)
{
    if (!drm_debug_enabled(category))
        return;
    va_list args;
    va_start(args, fmt);
    // The return address is read here and not in debug_vprint, where it would name this function
    // instead of its caller.
    debug_vprint(nullptr, __builtin_return_address(0), fmt, args);
    va_end(args);
}

void drm_device_debug(const drm_dev* dev, u32 category, const char* fmt, ...)
{
    if (!drm_debug_enabled(category))
        return;
    va_list args;
    va_start(args, fmt);
    debug_vprint(dev, __builtin_return_address(0), fmt, args);
    va_end(args);
}

void drm_error_print(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    zuv_printk(KERN_ERR "[drm:%ps] *ERROR* %pV", __builtin_return_address(0), &vaf);
    va_end(args);
}

void drm_device_printk(const drm_dev* dev, const char* level, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    const void* caller = __builtin_return_address(0);
    // The level is a run-time string, so without a device it goes through %s and cannot be joined
    // to the format literal.
    if (dev)
        dev_print_level(level, dev->dev, "[drm:%ps] %pV", caller, &vaf);
    else
        zuv_printk("%s[drm:%ps] %pV", level, caller, &vaf);
    va_end(args);
}

// ---------------------------------------------------------------------------
// Printer objects.

void drm_printer_printf(drm_print_sink* p, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    // The sink has to finish with vaf before it returns, because vaf points at args, which ends on
    // the next line.
    p->printfn(p, &vaf);
    va_end(args);
}

void drm_printer_puts(drm_print_sink* p, const char* str)
{
    // puts is optional, and a sink without it gets the string through printfn.
    if (p->puts)
        p->puts(p, str);
    else
        drm_printer_printf(p, "%s", str);
}

void drm_debug_sink_printf(drm_print_sink* p, va_format* vaf) { zuv_printk(KERN_DEBUG "%s %pV", p->prefix, vaf); }

void drm_error_sink_printf(drm_print_sink* p, va_format* vaf)
{
    zuv_printk(KERN_ERR "*ERROR* %s %pV", p->prefix, vaf);
}

void drm_info_sink_printf(drm_print_sink* p, va_format* vaf)
{
    dev_print_info(static_cast<const zuv_device*>(p->arg), "[drm] %pV", vaf);
}

void drm_seq_sink_printf(drm_print_sink* p, va_format* vaf) { seq_print_nop(static_cast<seq_file*>(p->arg), "%pV", vaf); }

void drm_seq_sink_puts(drm_print_sink* p, const char* str) { seq_print_nop(static_cast<seq_file*>(p->arg), "%s", str); }

// offset counts the text of the whole dump, start is where the window begins and remaining is the
// room left. Text before the window only moves offset. A null buf advances the counters without
// storing anything.
void drm_dump_window_puts(drm_print_sink* p, const char* str)
{
    auto* w = static_cast<drm_dump_window*>(p->arg);
    if (!w->remaining)
        return;
    u32 n = static_cast<u32>(strlen(str));
    if (w->offset < w->start) {
        // Only the part of the string from the window's start is kept.
        if (n <= w->start - w->offset) {
            w->offset += n;
            return;
        }
        // With start 10, offset 6, remaining 5 and a string of 12 characters, 4 are skipped and 5
        // copied, which leaves offset 15 and remaining 0.
        u32 skip = w->start - w->offset;
        u32 copy = n - skip < w->remaining ? n - skip : w->remaining;
        if (w->buf)
            memcpy(w->buf, str + skip, copy);
        w->offset = w->start + copy;
        w->remaining -= copy;
        return;
    }
    u32 copy = n < w->remaining ? n : w->remaining;
    if (w->buf)
        memcpy(w->buf + (w->offset - w->start), str, copy);
    w->offset += copy;
    w->remaining -= copy;
}

void drm_dump_window_printf(drm_print_sink* p, va_format* vaf)
{
    auto* w = static_cast<drm_dump_window*>(p->arg);
    if (!w->remaining)
        return;
    // A formatting pass without a buffer gives the length, which decides whether the text lies
    // before the window, fits whole or has to be cut.
    u32 n = static_cast<u32>(str_printf(nullptr, 0, "%pV", vaf));
    if (static_cast<u64>(w->offset) + n <= w->start) {
        w->offset += n;
        return;
    }
    // Strictly less, because str_printf also writes a terminator: 8 characters need 9 bytes, so
    // with remaining 8 the text takes the temporary copy instead.
    if (w->offset >= w->start && n < w->remaining) {
        if (w->buf)
            str_printf(w->buf + (w->offset - w->start), w->remaining, "%pV", vaf);
        w->offset += n;
        w->remaining -= n;
        return;
    }
    char* text = static_cast<char*>(kmalloc(n + 1, dump_copy_flags));
    if (!text)
        return;
    str_printf(text, n + 1, "%pV", vaf);
    drm_dump_window_puts(p, text);
    kfree(text);
}

void drm_print_bit_names(drm_print_sink* p, u32 value, const char* const* names, u32 count)
{
    static bool warned_count, warned_name;
    // value has 32 bits, and shifting 1u by 32 or more is undefined.
    if (count > bit_names_max) {
        zuv_warn_once(&warned_count, print_warn_label, warn_line_bit_count);
        count = bit_names_max;
    }
    const char* sep = "";
    for (u32 bit = 0; bit < count; bit++) {
        if (!(value & (1u << bit)))
            continue;
        if (!names[bit]) {
            zuv_warn_once(&warned_name, print_warn_label, warn_line_bit_name);
            continue;
        }
        drm_printer_printf(p, "%s%s", sep, names[bit]);
        sep = ",";
    }
    // sep changes with the first printed name. With names a, b and c, value 5 prints "a,c"; a
    // value whose set bits all lack names prints "(none)".
    if (!*sep)
        drm_printer_puts(p, "(none)");
}

void drm_print_register_set(drm_print_sink* p, const drm_register_set* set)
{
    int width = 0;
    // A first pass finds the longest name, so that %*s can align every name to the right in one
    // column.
    for (u32 i = 0; i < set->count; i++) {
        int len = static_cast<int>(strlen(set->regs[i].name));
        if (len > width)
            width = len;
    }
    for (u32 i = 0; i < set->count; i++) {
        // Offsets are in bytes from the base, hence the u8 pointer.
        const volatile void* reg = static_cast<const volatile u8*>(set->base) + set->regs[i].offset;
        drm_printer_printf(p, "%*s = 0x%08x\n", width, set->regs[i].name, cpu_mmio_read32(reg));
    }
}

}  // namespace vmod
