// Stand-in for the blending code until it exists: z-positions stay as set.
#include <drm/drm_atomic.h>

namespace vmod {

int drm_atomic_zpos_normalise(drm_dev*, drm_kms_atomic_state*) { return 0; }

}  // namespace vmod
