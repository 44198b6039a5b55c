// Temporary stand-ins for parts of the mode-setting core that are not built
// yet. Each is replaced by its real implementation.
#include <drm/drm_edid.h>

namespace vmod {

// No CEA format table yet: no mode has a video format code.
u8 drm_mode_cea_vic_of(const drm_kms_mode*) { return 0; }

}  // namespace vmod
