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

// A LynxPoint or WildcatPoint low-power PCH, by the device's pch_id.
constexpr bool intel_pch_id_is_lpt_lp(u16 pch_id) { return (pch_id & 0xff7f) == 0x9c00; }
// A LynxPoint-H PCH, by the device's pch_id.
constexpr bool intel_pch_id_is_lpt_h(u16 pch_id) { return (pch_id & 0xff7f) == 0x8c00; }

}  // namespace vmod

namespace vmod {

struct vyra_device;

// The PCH type of a south bridge id (masked with 0xff80), with its "Found"
// message; warns when the platform cannot carry it. PCH_NONE for unknown ids.
intel_pch intel_pch_type_for_id(vyra_device* dev, u16 id);
// Finds the south bridge among the host's ISA bridges, with the fall-backs
// of virtual machines; fills pch_type and pch_id.
void intel_pch_probe(vyra_device* dev);

}  // namespace vmod
