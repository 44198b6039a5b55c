// Helper operation tables: each CRTC, encoder, plane and connector may carry
// one beside its core operations table (its `helper_private`), and the mode
// configuration one more. The slot order is fixed; an empty slot skips the
// step unless the helper says otherwise.
#pragma once

#include <drm/drm_connector.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_lock.h>
#include <vantu/ktime.h>
#include <vantu/types.h>

namespace vmod {

// Tables of callbacks through which shared mode-setting code reaches a driver's own steps; nothing
// here has behaviour of its own. Two styles sit side by side: older slots such as prepare,
// mode_set and commit receive modes and positions directly, while the atomic slots mostly receive
// a whole proposed state. In the atomic style the check slots return int and can refuse a
// configuration, whereas the begin, update, flush, enable and disable slots return void, so
// whatever can fail must be settled before they run.
struct drm_kms_atomic_state;
struct drm_kms_connector;
struct drm_kms_connector_state;
struct drm_kms_crtc;
struct drm_kms_crtc_state;
struct drm_kms_encoder;
struct drm_kms_framebuffer;
struct drm_kms_plane;
struct drm_kms_plane_state;
struct drm_kms_writeback_connector;
struct drm_kms_writeback_job;

struct drm_kms_crtc_helper_ops {
    void (*dpms)(drm_kms_crtc* crtc, int mode);
    void (*prepare)(drm_kms_crtc* crtc);
    void (*commit)(drm_kms_crtc* crtc);
    drm_mode_status (*mode_valid)(drm_kms_crtc* crtc, const drm_kms_mode* mode);
    // The requested mode is const and stays as asked; changes the hardware needs go into
    // adjusted_mode. Returning false rejects the configuration.
    bool (*mode_fixup)(drm_kms_crtc* crtc, const drm_kms_mode* mode, drm_kms_mode* adjusted_mode);
    int (*mode_set)(drm_kms_crtc* crtc, drm_kms_mode* mode, drm_kms_mode* adjusted_mode, int x, int y,
                    drm_kms_framebuffer* old_fb);
    // Gets neither mode nor framebuffer, so an implementation has to take the timings from the
    // CRTC itself, and it cannot report failure.
    void (*mode_set_nofb)(drm_kms_crtc* crtc);
    int (*mode_set_base)(drm_kms_crtc* crtc, int x, int y, drm_kms_framebuffer* old_fb);
    // Here fb is the framebuffer to show, unlike old_fb in the two slots above, which is the one
    // being replaced.
    int (*mode_set_base_atomic)(drm_kms_crtc* crtc, drm_kms_framebuffer* fb, int x, int y, int enter);
    void (*disable)(drm_kms_crtc* crtc);
    int (*atomic_check)(drm_kms_crtc* crtc, drm_kms_atomic_state* state);
    // Together with atomic_flush this brackets the plane updates of one CRTC, letting a driver
    // hold back register changes and release them at once.
    void (*atomic_begin)(drm_kms_crtc* crtc, drm_kms_atomic_state* state);
    void (*atomic_flush)(drm_kms_crtc* crtc, drm_kms_atomic_state* state);
    void (*atomic_enable)(drm_kms_crtc* crtc, drm_kms_atomic_state* state);
    void (*atomic_disable)(drm_kms_crtc* crtc, drm_kms_atomic_state* state);
    // Scanout position for vblank timestamps: whether the position is
    // accurate; *vpos, *hpos and the system times around the read.
    bool (*get_scanout_position)(drm_kms_crtc* crtc, bool in_vblank_irq, int* vpos, int* hpos, ktime_t* stime,
                                 ktime_t* etime, const drm_kms_mode* mode);
};

struct drm_kms_encoder_helper_ops {
    void (*dpms)(drm_kms_encoder* encoder, int mode);
    drm_mode_status (*mode_valid)(drm_kms_encoder* encoder, const drm_kms_mode* mode);
    bool (*mode_fixup)(drm_kms_encoder* encoder, const drm_kms_mode* mode, drm_kms_mode* adjusted_mode);
    void (*prepare)(drm_kms_encoder* encoder);
    void (*commit)(drm_kms_encoder* encoder);
    void (*mode_set)(drm_kms_encoder* encoder, drm_kms_mode* mode, drm_kms_mode* adjusted_mode);
    // Takes the CRTC and connector states directly, as atomic_check does, so the encoder need not
    // search the whole state for its partners.
    void (*atomic_mode_set)(drm_kms_encoder* encoder, drm_kms_crtc_state* crtc_state,
                            drm_kms_connector_state* conn_state);
    drm_connector_status (*detect)(drm_kms_encoder* encoder, drm_kms_connector* connector);
    void (*atomic_disable)(drm_kms_encoder* encoder, drm_kms_atomic_state* state);
    void (*atomic_enable)(drm_kms_encoder* encoder, drm_kms_atomic_state* state);
    void (*disable)(drm_kms_encoder* encoder);
    void (*enable)(drm_kms_encoder* encoder);
    int (*atomic_check)(drm_kms_encoder* encoder, drm_kms_crtc_state* crtc_state,
                        drm_kms_connector_state* conn_state);
};

struct drm_kms_plane_helper_ops {
    // Acquiring what the framebuffer needs can fail, hence the int; it belongs before the void
    // update slots. cleanup_fb releases what was acquired here.
    int (*prepare_fb)(drm_kms_plane* plane, drm_kms_plane_state* new_state);
    void (*cleanup_fb)(drm_kms_plane* plane, drm_kms_plane_state* old_state);
    int (*atomic_check)(drm_kms_plane* plane, drm_kms_atomic_state* state);
    void (*atomic_update)(drm_kms_plane* plane, drm_kms_atomic_state* state);
    void (*atomic_disable)(drm_kms_plane* plane, drm_kms_atomic_state* state);
    // Decides whether a change may take the asynchronous path; atomic_async_update returns
    // nothing, so it relies on this answer.
    int (*atomic_async_check)(drm_kms_plane* plane, drm_kms_atomic_state* state);
    void (*atomic_async_update)(drm_kms_plane* plane, drm_kms_atomic_state* state);
};

struct drm_kms_connector_helper_ops {
    int (*get_modes)(drm_kms_connector* connector);
    // One int carries either a connection status or a negative error. -EDEADLK must be passed on
    // unchanged, so that the owner of ctx can back off and retry.
    int (*detect_ctx)(drm_kms_connector* connector, drm_kms_acquire_ctx* ctx, bool force);
    drm_mode_status (*mode_valid)(drm_kms_connector* connector, drm_kms_mode* mode);
    // The verdict goes to *status and the return value reports only whether the check ran: 0 with
    // a bad status rejects the mode, while -EDEADLK means no verdict yet.
    int (*mode_valid_ctx)(drm_kms_connector* connector, drm_kms_mode* mode, drm_kms_acquire_ctx* ctx,
                          drm_mode_status* status);
    drm_kms_encoder* (*best_encoder)(drm_kms_connector* connector);
    // Unlike best_encoder, this sees the proposed state, so the choice can depend on the
    // configuration being checked.
    drm_kms_encoder* (*atomic_best_encoder)(drm_kms_connector* connector, drm_kms_atomic_state* state);
    int (*atomic_check)(drm_kms_connector* connector, drm_kms_atomic_state* state);
    void (*atomic_commit)(drm_kms_connector* connector, drm_kms_atomic_state* state);
    int (*prepare_writeback_job)(drm_kms_writeback_connector* connector, drm_kms_writeback_job* job);
    void (*cleanup_writeback_job)(drm_kms_writeback_connector* connector, drm_kms_writeback_job* job);
};

struct drm_kms_config_helper_ops {
    void (*atomic_commit_tail)(drm_kms_atomic_state* state);
    // The int result lets setup still stop a commit; atomic_commit_tail has no such way out.
    int (*atomic_commit_setup)(drm_kms_atomic_state* state);
};

}  // namespace vmod
