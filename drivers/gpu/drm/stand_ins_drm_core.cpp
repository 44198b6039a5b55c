// Temporary stand-ins for services of the DRM core that are not built yet.
// Each is replaced by its real implementation.
#include <drm/drm_drv.h>
#include <drm/drm_print.h>
#include <drm/gpu_scheduler.h>
#include <vantu/dma-buf.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/sprintf.h>

#include <stdarg.h>

namespace vmod {

// The d option's category mask, set by the command line.
extern u32 zuv515_debug;

// Buffer sharing has no file layer on this host: its init call always fails.
int dma_buf_subsystem_init() { return -ENOSYS; }
// No shared buffer is ever made here: nothing holds one to drop.
void dma_buf_drop(dma_buf_obj*) {}
int drm_subsystem_init() { return 0; }
int drm_sched_fence_cache_init() { return 0; }
const char* zuv_drm_driver_name(const drm_dev*) { return "vyra"; }

// Debug lines through the log; devices have no name to print yet.
static void drm_debug_vprint(u32 category, const void* caller, const char* fmt, va_list args)
{
    if (!(zuv515_debug & category))
        return;
    va_list nested;
    va_copy(nested, args);
    va_format vaf = {fmt, &nested};
    zuv_printk(KERN_DEBUG "[drm:%ps] %pV", caller, &vaf);
    va_end(nested);
}

void drm_debug_print(u32 category, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    drm_debug_vprint(category, __builtin_return_address(0), fmt, args);
    va_end(args);
}

void drm_device_debug(const drm_dev*, u32 category, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    drm_debug_vprint(category, __builtin_return_address(0), fmt, args);
    va_end(args);
}

void drm_printer_printf(drm_print_sink* p, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    p->printfn(p, &vaf);
    va_end(args);
}

void drm_printer_puts(drm_print_sink* p, const char* text)
{
    if (p->puts)
        p->puts(p, text);
    else
        drm_printer_printf(p, "%s", text);
}

}  // namespace vmod
