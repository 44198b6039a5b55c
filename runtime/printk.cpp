// The log core: level markers and the level filter, the host's debug board,
// the ring that feeds the log file, warnings, fatal reports and the stack
// dump.
#include <runtime/printk_file.h>
#include <vantu/cpu.h>
#include <vantu/jiffies.h>
#include <vantu/printk.h>
#include <vantu/sprintf.h>

#include <quarnevel/host.h>

namespace vmod {

namespace {

constexpr usize format_buffer_size = 512;
constexpr int stack_dump_words = 24;

int log_level = 6;

// Scans the level markers at the start of a message: the last one wins, 'c'
// clears the level. Returns the text after them.
const char* scan_markers(const char* text, int* level)
{
    *level = -1;
    while (text[0] == '\001') {
        char c = text[1];
        if (c >= '0' && c <= '7')
            *level = c - '0';
        else if (c == 'c')
            *level = -1;
        else
            break;
        text += 2;
    }
    return text;
}

}  // namespace

void zuv_log_set_level(int level) { log_level = level; }

int zuv_log_get_level() { return log_level; }

int zuv_vprintk(const char* fmt, va_list args)
{
    char buf[format_buffer_size];
    int n = vsnprintf(buf, sizeof buf, fmt, args);
    int level;
    const char* text = scan_markers(buf, &level);
    if (level >= 0 && level > log_level)
        return 0;
    SysMsgBoardStr(text);
    zuv_log_ring_append(text);
    return n;
}

int zuv_printk(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = zuv_vprintk(fmt, ap);
    va_end(ap);
    return n;
}

void zuv_warn(const char* file, int line, u32 taint, const char* fmt, ...)
{
    (void)taint;
    zuv_printk(KERN_WARNING "------------[ cut here ]------------\n");
    zuv_printk(KERN_WARNING "WARNING: at %s:%d\n", file, line);
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        zuv_vprintk(fmt, ap);
        va_end(ap);
    }
}

namespace {

// Raw words of the stack, frames of other routines included: not a checked
// access in the sanitizer build.
__attribute__((no_sanitize("address"), noinline)) void read_stack_words(const u32* from, u32* out, int count)
{
    for (int i = 0; i < count; i++)
        out[i] = from[i];
}

}  // namespace

void zuv_dump_stack()
{
    // The words above this routine's own frame.
    u32 words[stack_dump_words];
    read_stack_words(reinterpret_cast<const u32*>(__builtin_frame_address(0)), words, stack_dump_words);
    zuv_printk(KERN_ERR "stack:");
    for (int i = 0; i < stack_dump_words; i++)
        zuv_printk(KERN_CONT " %08lx", static_cast<unsigned long>(words[i]));
    zuv_printk(KERN_CONT "\n");
}

[[noreturn]] static void sleep_for_ever()
{
    for (;;)
        Delay(zuv_hz);
}

void zuv_bug(const char* file, int line)
{
    zuv_printk(KERN_EMERG "zuv515: BUG at %s:%d\n", file, line);
    zuv_dump_stack();
    sleep_for_ever();
}

void zuv_panic(const char* fmt, ...)
{
    zuv_printk(KERN_EMERG "Kernel panic - not syncing: ");
    va_list ap;
    va_start(ap, fmt);
    zuv_vprintk(fmt, ap);
    va_end(ap);
    zuv_dump_stack();
    sleep_for_ever();
}

void zuv_taint_stub(u32 flag, int lockdep_ok) { (void)flag, (void)lockdep_ok; }

void zuv_hw_shutdown_stub(const char* reason, int ms)
{
    (void)reason, (void)ms;
    zuv_printk(KERN_EMERG "zuv515: GPU critical temperature, power off now\n");
}

void zuv_emergency_restart_stub() { zuv_printk(KERN_EMERG "zuv515: emergency_restart ignored\n"); }

}  // namespace vmod
