// Monitor descriptions (EDID) and the modes and formats they name.
#pragma once

#include <drm/drm_modes.h>

namespace vmod {

// The CEA video format code of a mode, or 0 when it matches none.
u8 drm_mode_cea_vic_of(const drm_kms_mode* mode);

}  // namespace vmod
