// Temporary stand-in for the printer objects of the DRM core's debug
// printing, until the core's own printing replaces it.
#include <drm/drm_print.h>

namespace vmod {

void drm_printer_printf(drm_print_sink* p, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    p->printfn(p, &vaf);
    va_end(args);
}

}  // namespace vmod
