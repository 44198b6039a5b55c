// Load detection: an analog output borrows a running pipe at a fixed
// 640x480 mode so that its encoder can drive a signal and sense the load,
// then gives the pipe back in the state it had.
#pragma once

namespace vmod {

struct display_atomic_state;
struct drm_kms_acquire_ctx;
struct drm_kms_connector;

// Owned by the caller between acquire and release: the state that release
// commits back (null when nothing was borrowed).
struct intel_load_detect_pipe {
    display_atomic_state* restore_state;
};

// Lights the load-detect mode on a CRTC feeding the connector, with every
// plane off. 1 when a pipe now runs it, 0 when none could be had, -EDEADLK
// when a modeset lock was contended (back off and retry). The caller holds
// the connection mutex.
[[nodiscard]] int intel_load_detect_pipe_acquire(drm_kms_connector* connector, intel_load_detect_pipe* old,
                                                 drm_kms_acquire_ctx* ctx);
// Commits the state saved by a successful acquire back; nothing otherwise.
void intel_load_detect_pipe_release(drm_kms_connector* connector, intel_load_detect_pipe* old,
                                    drm_kms_acquire_ctx* ctx);

}  // namespace vmod
