// Helpers for drivers that program the display without atomic updates:
// through the CRTC and encoder helper tables and the legacy fields of
// CRTCs, encoders and connectors; and a default primary plane for them.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_kms_acquire_ctx;
struct drm_kms_connector;
struct drm_kms_crtc;
struct drm_kms_crtc_funcs;
struct drm_kms_framebuffer;
struct drm_kms_mode;
struct drm_kms_mode_set;
struct drm_kms_plane;
struct drm_kms_plane_funcs;

// Sets up the CRTC with a default primary plane (XRGB8888 and ARGB8888, no
// scaling or positioning, refusing to be disabled); without memory for the
// plane, or when it cannot be set up, the CRTC goes on without one.
[[nodiscard]] int drm_crtc_setup_with_default_primary(drm_dev* dev, drm_kms_crtc* crtc,
                                                      const drm_kms_crtc_funcs* funcs);
// The default primary plane's operations.
extern const drm_kms_plane_funcs drm_primary_plane_legacy_funcs;
[[nodiscard]] int drm_primary_plane_legacy_update(drm_kms_plane* plane, drm_kms_crtc* crtc, drm_kms_framebuffer* fb,
                                                  int crtc_x, int crtc_y, u32 crtc_w, u32 crtc_h, u32 src_x,
                                                  u32 src_y, u32 src_w, u32 src_h, drm_kms_acquire_ctx* ctx);
[[nodiscard]] int drm_primary_plane_disable_refuse(drm_kms_plane* plane, drm_kms_acquire_ctx* ctx);
void drm_primary_plane_destroy(drm_kms_plane* plane);

// The set-config hook of non-atomic drivers: routes the requested
// connectors to the CRTC and sets the mode or just moves the base; on
// failure the previous routing and mode come back. 0, -EINVAL or -ENOMEM.
[[nodiscard]] int drm_crtc_legacy_set_config(drm_kms_mode_set* set, drm_kms_acquire_ctx* ctx);
// Sets the mode on one CRTC through the fix-up, prepare, mode-set and
// commit hooks of it and its encoders; false (the old values back) on
// failure.
bool drm_crtc_legacy_set_mode(drm_kms_crtc* crtc, drm_kms_mode* mode, int x, int y, drm_kms_framebuffer* old_fb);

// The connector dpms hook: the encoder and CRTC follow the lowest value of
// their connectors. 0.
int drm_connector_legacy_dpms(drm_kms_connector* connector, int mode);
// Switches off encoders without connector and CRTCs without encoder.
void drm_helper_disable_unused(drm_dev* dev);
// Sets every enabled CRTC's mode again (after resume), with its power
// state.
void drm_helper_restore_modes(drm_dev* dev);
// An empty configuration for every enabled CRTC: 0 or the first error.
[[nodiscard]] int drm_helper_disable_all_crtcs(drm_dev* dev);

}  // namespace vmod
