// The mode configuration of a DRM device: the root of its mode-setting state.
//
// Only what display modes use is here so far (the configuration mutex, the
// operations table and the framebuffer limits); the object lists, locks and
// standard properties join it with the rest of the mode-setting core.
#pragma once

#include <drm/drm_modes.h>
#include <vantu/mutex.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_kms_atomic_state;
struct drm_kms_fb_cmd;
struct drm_kms_format_info;
struct drm_kms_framebuffer;

// The driver's configuration hooks, in their fixed slot order.
struct drm_kms_config_funcs {
    drm_kms_framebuffer* (*fb_create)(drm_dev* dev, drm_file_priv* file, const drm_kms_fb_cmd* cmd);
    const drm_kms_format_info* (*get_format_info)(const drm_kms_fb_cmd* cmd);
    void (*output_poll_changed)(drm_dev* dev);
    drm_mode_status (*mode_valid)(drm_dev* dev, const drm_kms_mode* mode);
    int (*atomic_check)(drm_dev* dev, drm_kms_atomic_state* state);
    int (*atomic_commit)(drm_dev* dev, drm_kms_atomic_state* state, bool nonblock);
    drm_kms_atomic_state* (*atomic_state_alloc)(drm_dev* dev);
    void (*atomic_state_clear)(drm_kms_atomic_state* state);
    void (*atomic_state_free)(drm_kms_atomic_state* state);
};

struct mode_config {
    // Probing, legacy paths and connector mode lists.
    vmod::mutex mutex;
    int min_width;
    int min_height;
    int max_width;
    int max_height;
    const drm_kms_config_funcs* funcs;
};

// Before registration: warns about an inconsistent configuration, changes
// nothing else.
void drm_mode_config_check(drm_dev* dev);
// Publishes planes, CRTCs, encoders, then connectors; a failure undoes the
// published ones and is returned.
[[nodiscard]] int drm_mode_config_publish_all(drm_dev* dev);
void drm_mode_config_unpublish_all(drm_dev* dev);

}  // namespace vmod
