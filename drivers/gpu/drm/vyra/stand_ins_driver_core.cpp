// Temporary stand-ins for services of the driver core that are not built
// yet: the VLV/CHV suspend state (nothing to save on any device until it
// exists) and the fast copy from write-combined memory (never switched on,
// so copies take the plain path). Each is replaced by its real
// implementation.
#include "drivers/gpu/drm/vyra/stand_ins_driver_core.h"

namespace vmod {

int vlv_suspend_setup(vyra_device*) { return 0; }
void vlv_suspend_teardown(vyra_device*) {}
void vyra_memcpy_setup_early(vyra_device*) {}

}  // namespace vmod
