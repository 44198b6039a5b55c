// Temporary stand-ins for the driver's description record and its hooks
// until the driver's load code exists. Each is replaced by its real
// implementation.
#include <drivers/gpu/drm/vyra/vyra_drm_desc.h>

#include <drm/drm_file.h>

namespace vmod {

// No per-client state yet: no contexts to open or close.
int vyra_client_open(drm_dev*, drm_file_priv*) { return 0; }
void vyra_client_close(drm_dev*, drm_file_priv*) {}
void vyra_last_client_closed(drm_dev*) {}
// Nothing of the driver's device is set up yet, so nothing is torn down.
void vyra_driver_final_release(drm_dev*) {}

// The PRIME, dumb-buffer and ioctl entries join with their own code.
const drm_driver_desc vyra_drm_driver_desc = {
    .load = nullptr,
    .open = vyra_client_open,
    .postclose = vyra_client_close,
    .lastclose = vyra_last_client_closed,
    .unload = nullptr,
    .release = vyra_driver_final_release,
    .master_set = nullptr,
    .master_drop = nullptr,
    .reserved_hook_9 = nullptr,
    .reserved_hook_10 = nullptr,
    .prime_handle_to_fd = nullptr,
    .prime_fd_to_handle = nullptr,
    .gem_prime_import = nullptr,
    .gem_prime_import_sg_table = nullptr,
    .gem_prime_mmap = nullptr,
    .dumb_create = nullptr,
    .dumb_map_offset = nullptr,
    .dumb_destroy = nullptr,
    .major = 1,
    .minor = 6,
    .patchlevel = 0,
    .name = "vyra",
    .desc = "Intel Graphics",
    .date = "20201103",
    .driver_features = DRIVER_GEM | DRIVER_MODESET | DRIVER_RENDER | DRIVER_ATOMIC | DRIVER_SYNCOBJ |
                       DRIVER_SYNCOBJ_TIMELINE,
    .ioctls = nullptr,
    .num_ioctls = 0,
    .fops = &drm_core_file_ops,
};

}  // namespace vmod
