// Dumb buffers: the geometry checks in front of the driver's hooks.
#include <drm/drm_drv.h>
#include <drm/drm_dumb_buffers.h>
#include <drm/drm_gem.h>
#include <vantu/errno.h>

namespace vmod {

// Refuses dumb buffer requests whose size cannot be expressed in 32 bits before the driver's
// create hook runs, and routes map and destroy requests to the driver. A driver without a
// dumb_create hook gets -ENOSYS on all three paths. For map and destroy, a driver that lacks the
// specific hook falls back to the generic GEM helper.
int drm_dumb_buffer_create(drm_dev* dev, drm_dumb_create_args* args, drm_file_priv* file)
{
    constexpr u32 page_mask = 4095;
    if (!dev->driver->dumb_create)
        return -ENOSYS;
    if (!args->width || !args->height || !args->bpp || args->bpp > 0xfffffff7u)
        return -EINVAL;

    // Bits round up to whole bytes, so 15 bpp takes 2 bytes. The bound on bpp above keeps the + 7
    // from wrapping.
    u32 cpp = (args->bpp + 7) / 8;
    if (cpp > 0xffffffffu / args->width)
        return -EINVAL;
    u32 stride = cpp * args->width;
    // The stride is at least 1 here, since cpp and width are both nonzero, so the division is
    // defined.
    if (args->height > 0xffffffffu / stride)
        return -EINVAL;
    // Rounded in 32 bits: a size just below 4 GiB wraps to 0.
    u32 size = (stride * args->height + page_mask) & ~page_mask;
    if (!size)
        return -EINVAL;

    // Clears the output fields so the hook does not start from values the caller left there.
    args->handle = 0;
    args->pitch = 0;
    args->size = 0;
    return dev->driver->dumb_create(file, dev, args);
}

int drm_mode_create_dumb_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    return drm_dumb_buffer_create(dev, static_cast<drm_dumb_create_args*>(data), file);
}

int drm_mode_map_dumb_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* args = static_cast<drm_dumb_map_args*>(data);
    if (!dev->driver->dumb_create)
        return -ENOSYS;
    if (dev->driver->dumb_map_offset)
        return dev->driver->dumb_map_offset(file, dev, args->handle, &args->offset);
    return drm_gem_dumb_offset_generic(file, dev, args->handle, &args->offset);
}

int drm_dumb_buffer_destroy(drm_dev* dev, u32 handle, drm_file_priv* file)
{
    if (!dev->driver->dumb_create)
        return -ENOSYS;
    if (dev->driver->dumb_destroy)
        return dev->driver->dumb_destroy(file, dev, handle);
    return drm_gem_dumb_destroy_generic(file, dev, handle);
}

int drm_mode_destroy_dumb_ioctl(drm_dev* dev, void* data, drm_file_priv* file)
{
    return drm_dumb_buffer_destroy(dev, static_cast<drm_dumb_destroy_args*>(data)->handle, file);
}

}  // namespace vmod
