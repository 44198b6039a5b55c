// The modeset core's shared pieces: the state warnings of the display.
#include "drivers/gpu/drm/vyra/display/intel_display.h"

#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/printk.h>
#include <vantu/sprintf.h>

#include <stdarg.h>

namespace vmod {

void intel_state_warn(const vyra_device* dev, const char* file, int line, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    if (dev->params.verbose_state_checks)
        vyra_dev_warn(dev, file, line, "%pV", &vaf);
    else
        zuv_printk(KERN_ERR "[drm:%ps] *ERROR* %pV", __builtin_return_address(0), &vaf);
    va_end(args);
}

}  // namespace vmod
