// Default reset, duplicate and destroy of the core states, and the pieces a
// driver calls when its own state records embed them: init (zero state of
// an object), attach (make it current), copy (from the current state, with
// references taken and per-update fields cleared), teardown (references
// dropped; the caller frees the record).
#pragma once

#include <drm/drm_atomic.h>
#include <drm/drm_bridge.h>
#include <vantu/types.h>

namespace vmod {

void drm_atomic_helper_crtc_state_init(drm_kms_crtc_state* state, drm_kms_crtc* crtc);
void drm_atomic_helper_crtc_state_attach(drm_kms_crtc* crtc, drm_kms_crtc_state* state);
void drm_atomic_helper_crtc_state_copy(drm_kms_crtc* crtc, drm_kms_crtc_state* state);
void drm_atomic_helper_crtc_state_teardown(drm_kms_crtc_state* state);

void drm_atomic_helper_plane_state_init(drm_kms_plane_state* state, drm_kms_plane* plane);
void drm_atomic_helper_plane_state_attach(drm_kms_plane* plane, drm_kms_plane_state* state);
void drm_atomic_helper_plane_state_copy(drm_kms_plane* plane, drm_kms_plane_state* state);
void drm_atomic_helper_plane_state_teardown(drm_kms_plane_state* state);

void drm_atomic_helper_connector_state_init(drm_kms_connector_state* state, drm_kms_connector* connector);
void drm_atomic_helper_connector_state_attach(drm_kms_connector* connector, drm_kms_connector_state* state);
void drm_atomic_helper_connector_state_copy(drm_kms_connector* connector, drm_kms_connector_state* state);
void drm_atomic_helper_connector_state_teardown(drm_kms_connector_state* state);
// The current state's TV margins from the command-line mode.
void drm_atomic_helper_connector_tv_margins_reset(drm_kms_connector* connector);

void drm_atomic_helper_private_state_copy(drm_kms_private_obj* obj, drm_kms_private_state* state);
void drm_atomic_helper_bridge_state_copy(drm_kms_bridge* bridge, drm_kms_bridge_state* state);
void drm_atomic_helper_bridge_state_init(drm_kms_bridge_state* state, drm_kms_bridge* bridge);

// Connector operation-table hooks. The duplicate hook returns null (with a
// warning when there is no current state) when it cannot copy.
void drm_atomic_helper_connector_reset_hook(drm_kms_connector* connector);
drm_kms_connector_state* drm_atomic_helper_connector_duplicate_hook(drm_kms_connector* connector);
void drm_atomic_helper_connector_destroy_hook(drm_kms_connector* connector, drm_kms_connector_state* state);

// Bridge operation-table hooks.
drm_kms_bridge_state* drm_atomic_helper_bridge_reset_hook(drm_kms_bridge* bridge);  // or an error pointer
drm_kms_bridge_state* drm_atomic_helper_bridge_duplicate_hook(drm_kms_bridge* bridge);
void drm_atomic_helper_bridge_destroy_hook(drm_kms_bridge* bridge, drm_kms_bridge_state* state);
// The output format as the only input format: a one-element array the
// caller frees, or null with *num_input_fmts 0 without memory.
u32* drm_atomic_helper_bridge_pass_bus_format(drm_kms_bridge* bridge, drm_kms_bridge_state* bridge_state,
                                              drm_kms_crtc_state* crtc_state, drm_kms_connector_state* conn_state,
                                              u32 output_fmt, u32* num_input_fmts);

}  // namespace vmod
