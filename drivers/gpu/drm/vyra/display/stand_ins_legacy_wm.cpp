// Temporary stand-ins for the watermark families before display version 9
// (the PCH platforms, VALLEYVIEW/CHERRYVIEW, G4X, graphics versions 2 to 4
// and PINEVIEW), which are not built yet. Each is replaced by its real
// implementation.
//
// The hooks compute nothing and write nothing; no self-refresh and no
// low-power watermark is ever on; the readouts leave the firmware's
// watermarks as they are.
#include "drivers/gpu/drm/vyra/display/intel_pm.h"

#include <vantu/types.h>

namespace vmod {

void g4x_wm_readout(vyra_device*) {}
void g4x_wm_sanitize(vyra_device*) {}
void vlv_wm_readout(vyra_device*) {}
void vlv_wm_sanitize(vyra_device*) {}

}  // namespace vmod
