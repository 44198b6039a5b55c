// Temporary stand-in handlers for driver ioctl rows whose subsystems are
// not built yet (GEM tiling, execution, contexts and
// address spaces, queries, the overlay and sprite
// colour keys): each answers -ENODEV, as a device without the feature.
// The rows point at their real handlers as these land.
#include "drivers/gpu/drm/vyra/stand_ins_driver_ioctls.h"

#include <vantu/errno.h>

namespace vmod {

int vyra_ioctl_stand_in(drm_dev*, void*, drm_file_priv*) { return -ENODEV; }

}  // namespace vmod
