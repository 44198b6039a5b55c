// Simple display pipes: one CRTC, one primary plane, one encoder and an
// optional connector wired to a single operations table, for drivers of
// fixed single-output hardware; and planes with shadow (kernel-mapped)
// buffers.
#pragma once

#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_encoder.h>
#include <drm/drm_kernel_map.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <drm/drm_atomic.h>
#include <vantu/types.h>

namespace vmod {

struct drm_kms_bridge;
struct drm_kms_simple_pipe;

// The pipe's operations, in their fixed slot order; every slot may be null.
struct drm_kms_simple_pipe_funcs {
    drm_mode_status (*mode_valid)(drm_kms_simple_pipe* pipe, const drm_kms_mode* mode);
    void (*enable)(drm_kms_simple_pipe* pipe, drm_kms_crtc_state* crtc_state, drm_kms_plane_state* plane_state);
    void (*disable)(drm_kms_simple_pipe* pipe);
    int (*check)(drm_kms_simple_pipe* pipe, drm_kms_plane_state* plane_state, drm_kms_crtc_state* crtc_state);
    void (*update)(drm_kms_simple_pipe* pipe, drm_kms_plane_state* old_plane_state);
    int (*prepare_fb)(drm_kms_simple_pipe* pipe, drm_kms_plane_state* plane_state);
    void (*cleanup_fb)(drm_kms_simple_pipe* pipe, drm_kms_plane_state* plane_state);
    int (*enable_vblank)(drm_kms_simple_pipe* pipe);
    void (*disable_vblank)(drm_kms_simple_pipe* pipe);
    void (*reset_crtc)(drm_kms_simple_pipe* pipe);
    drm_kms_crtc_state* (*duplicate_crtc_state)(drm_kms_simple_pipe* pipe);
    void (*destroy_crtc_state)(drm_kms_simple_pipe* pipe, drm_kms_crtc_state* crtc_state);
    void (*reset_plane)(drm_kms_simple_pipe* pipe);
    drm_kms_plane_state* (*duplicate_plane_state)(drm_kms_simple_pipe* pipe);
    void (*destroy_plane_state)(drm_kms_simple_pipe* pipe, drm_kms_plane_state* plane_state);
};

struct drm_kms_simple_pipe {
    drm_kms_crtc crtc;
    drm_kms_plane plane;
    drm_kms_encoder encoder;
    drm_kms_connector* connector;
    const drm_kms_simple_pipe_funcs* funcs;
};

// Sets up the plane (primary, with the formats and modifiers), the CRTC on
// it, the encoder (type none) that drives only this CRTC, and links the
// connector when given: 0, -EINVAL (with a warning) for a connector already
// linked to an encoder, or a set-up error.
[[nodiscard]] int drm_simple_pipe_setup(drm_dev* dev, drm_kms_simple_pipe* pipe,
                                        const drm_kms_simple_pipe_funcs* funcs, const u32* formats,
                                        u32 format_count, const u64* modifiers, drm_kms_connector* connector);
// An encoder whose only operation is its teardown.
[[nodiscard]] int drm_simple_encoder_setup(drm_dev* dev, drm_kms_encoder* encoder, int encoder_type);
// The same inside a device-lifetime container of size bytes at offset; the
// container or an error pointer.
void* drm_simple_encoder_alloc_managed(drm_dev* dev, usize size, usize offset, int encoder_type);
// Attaches a bridge chain to the pipe's encoder.
[[nodiscard]] int drm_simple_pipe_attach_bridge_chain(drm_kms_simple_pipe* pipe, drm_kms_bridge* bridge);

// ---------------------------------------------------------------------------
// Shadow planes: the plane state keeps a kernel mapping of each buffer
// object of its framebuffer while it is in use.

struct drm_shadow_plane_state {
    drm_kms_plane_state base;
    drm_kernel_map map[4];   // each object
    drm_kernel_map data[4];  // each plane's first byte
};
inline drm_shadow_plane_state* to_drm_shadow_plane_state(drm_kms_plane_state* state)
{
    return container_of(state, &drm_shadow_plane_state::base);
}

void drm_gem_shadow_plane_reset(drm_kms_plane* plane);
drm_kms_plane_state* drm_gem_shadow_plane_duplicate(drm_kms_plane* plane);
void drm_gem_shadow_plane_destroy(drm_kms_plane* plane, drm_kms_plane_state* state);
[[nodiscard]] int drm_gem_shadow_fb_prepare(drm_kms_plane* plane, drm_kms_plane_state* state);
void drm_gem_shadow_fb_cleanup(drm_kms_plane* plane, drm_kms_plane_state* state);
// The same for a simple pipe's plane.
void drm_gem_simple_shadow_plane_reset(drm_kms_simple_pipe* pipe);
drm_kms_plane_state* drm_gem_simple_shadow_plane_duplicate(drm_kms_simple_pipe* pipe);
void drm_gem_simple_shadow_plane_destroy(drm_kms_simple_pipe* pipe, drm_kms_plane_state* state);
[[nodiscard]] int drm_gem_simple_shadow_fb_prepare(drm_kms_simple_pipe* pipe, drm_kms_plane_state* state);
void drm_gem_simple_shadow_fb_cleanup(drm_kms_simple_pipe* pipe, drm_kms_plane_state* state);

}  // namespace vmod
