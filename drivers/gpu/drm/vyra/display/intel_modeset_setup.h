// The display state as the hardware holds it: read back into the current
// software states at load, after a display reset and on resume, and
// repaired where the driver cannot keep it.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_device;
struct drm_kms_acquire_ctx;
struct drm_kms_mode;
struct intel_encoder;

// Reads every CRTC, plane, encoder, connector, PLL and watermark back and
// sanitises the result. The caller holds all modeset locks through ctx.
void intel_modeset_setup_hw_state(vyra_device* dev, drm_kms_acquire_ctx* ctx);

// The mode the encoder's pipe runs, newly allocated (drm_mode_alloc), or
// null when the encoder or its pipe is off or memory
// is short.
drm_kms_mode* intel_encoder_read_active_mode(intel_encoder* encoder);

}  // namespace vmod
