// Temporary stand-ins for the steps of the power-management operations
// whose subsystems are not built yet (stand_ins_pm.cpp). Each is defined
// weak, so that the real one replaces it as soon as it is linked in.
#pragma once

namespace vmod {

struct vyra_device;

// GEM and the GTT.
void vyra_gem_freeze(vyra_device* dev);

}  // namespace vmod
