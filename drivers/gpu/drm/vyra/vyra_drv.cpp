// Messages led by the device.
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/pci.h>
#include <vantu/sprintf.h>

#include <stdarg.h>

namespace vmod {

const char* vyra_dev_label(const vyra_device* dev) { return device_driver_label(&dev->pdev->dev); }

const char* vyra_dev_name(const vyra_device* dev) { return pci_name(dev->pdev); }

void vyra_dev_warn(const vyra_device* dev, const char* file, int line, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // %pV expands the caller's format and arguments inside the single zuv_warn call, so prefix and
    // text form one message.
    va_format vaf = {fmt, &args};
    zuv_warn(file, line, taint_warn, "%s %s: %pV", vyra_dev_label(dev), vyra_dev_name(dev), &vaf);
    // vaf holds a pointer to args, not a copy, so args must stay open until zuv_warn has returned.
    va_end(args);
}

}  // namespace vmod
