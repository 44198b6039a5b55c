// Temporary stand-ins for the colour properties, which are not built yet:
// the names the plane-state print shows.
#include <drm/drm_atomic.h>
#include <vantu/printk.h>

namespace vmod {

const char* drm_color_encoding_name(u32 encoding)
{
    static const char* const names[] = {"ITU-R BT.601 YCbCr", "ITU-R BT.709 YCbCr", "ITU-R BT.2020 YCbCr"};
    if (WARN_ON(encoding >= sizeof names / sizeof names[0]))
        return "unknown";
    return names[encoding];
}

const char* drm_color_range_name(u32 range)
{
    static const char* const names[] = {"YCbCr limited range", "YCbCr full range"};
    if (WARN_ON(range >= sizeof names / sizeof names[0]))
        return "unknown";
    return names[range];
}

}  // namespace vmod
