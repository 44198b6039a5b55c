// The driver's atomic commit and commit tail.
#pragma once

namespace vmod {

struct display_atomic_state;
struct drm_dev;
struct drm_kms_atomic_state;
struct intel_crtc;
struct vyra_device;
struct work_item;

// The atomic-commit slot of the mode configuration: prepares the planes,
// installs the new states and runs the tail at once (blocking) or from a
// work item. 0, or the error of plane preparation, commit tracking or the
// installation, with everything undone.
[[nodiscard]] int intel_modeset_atomic_commit(drm_dev* dev, drm_kms_atomic_state* state, bool nonblock);
// The commit work: runs the tail of the state that holds the work item.
void intel_commit_work_fn(work_item* work);
// The commit tail: the hardware part of a commit.
void intel_commit_tail(display_atomic_state* state);
// A CRTC's work before its planes are reprogrammed (IPS off, compression,
// workarounds, self-refresh and low-power watermarks, underrun reporting,
// asynchronous flips off).
void intel_crtc_pre_plane_update(display_atomic_state* state, intel_crtc* crtc);
// Some CRTC has a commit whose cleanup is not done: waits for that CRTC's
// next vblank and returns true.
bool intel_pending_fb_unpin_wait(vyra_device* dev);

}  // namespace vmod
