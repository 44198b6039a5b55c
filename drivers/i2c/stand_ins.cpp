// Temporary stand-ins for the display link helpers that are not built yet.
#include <vantu/i2c.h>

namespace vmod {

int i2c_subsystem_init() { return 0; }

}  // namespace vmod
