// The display around a GPU reset that also resets the display engine: the
// pipes go off before the reset with every modeset lock held, and the
// saved state is committed again afterwards.
#pragma once

namespace vmod {

struct drm_kms_acquire_ctx;
struct drm_kms_atomic_state;
struct vyra_device;

// Called by the GT reset before and after a full reset. Between the two
// the device's reset context holds the mode-config mutex and every modeset
// lock, so no other commit starts; queued commit tails stop waiting for
// their fences.
void intel_display_gpu_reset_prepare(vyra_device* dev);
void intel_display_gpu_reset_finish(vyra_device* dev);

// Reads the hardware state back, then commits saved (may be null) over it
// with every CRTC recomputed. The caller holds every modeset lock through
// ctx. 0 or the commit's error.
[[nodiscard]] int intel_display_restore_state(vyra_device* dev, drm_kms_atomic_state* saved,
                                              drm_kms_acquire_ctx* ctx);

}  // namespace vmod
