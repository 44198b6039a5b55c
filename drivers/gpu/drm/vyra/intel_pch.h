// The south bridge (PCH) generations the driver tells apart.
#pragma once

#include <vantu/types.h>

namespace vmod {

enum intel_pch : s32 {
    PCH_NOP = -1,  // a PCH exists but the device has no display
    PCH_NONE = 0,
    PCH_IBEXPEAK,
    PCH_COUGARPOINT,  // also Panther Point
    PCH_LYNXPOINT,
    PCH_SUNRISEPOINT,
    PCH_CANNONLAKE,
    PCH_ICELAKE,
    PCH_JASPERLAKE,
    PCH_MULECREEK,
    PCH_TIGERLAKE,
    PCH_ALDERLAKE,
    PCH_DG1 = 1024,
    PCH_DG2,
};

}  // namespace vmod
