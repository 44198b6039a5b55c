// The atomic helpers: the steps a driver's check and commit are built from.
// They reach the driver through the helper operation tables of
// drm_modeset_helper_vtables.h.
#pragma once

#include <drm/drm_atomic.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_kms_atomic_state;
struct drm_kms_crtc;
struct drm_kms_crtc_commit;
struct drm_kms_crtc_state;
struct drm_kms_plane;
struct drm_kms_plane_state;
struct work_item;

// ---------------------------------------------------------------------------
// Commit helpers: tracking, stalls, framebuffers, installing the new states
// and the completions after it.
//
// A commit runs: prepare framebuffers, track, install (with stall); then
// its tail: wait for the prior commits and the plane fences, program,
// signal hardware done, wait for the flips; then release the old
// framebuffers and signal cleanup done. Up to installation a step may fail
// and leave the old states current; after it nothing fails.

// Count 1, completions not signalled, off every list.
void drm_crtc_commit_setup(drm_kms_crtc_commit* commit, drm_kms_crtc* crtc);
// The update's record for planes and connectors without a CRTC, made on
// first use; null without memory.
drm_kms_crtc_commit* drm_atomic_state_placeholder_commit(drm_kms_atomic_state* state);

// A commit record per CRTC and the flip event that completes it: 0,
// -ENOMEM, -EBUSY (nonblocking behind a commit that has not flipped),
// -EINTR from the stall on the commit two back, or the commit-setup hook's
// result.
[[nodiscard]] int drm_atomic_helper_track_commits(drm_kms_atomic_state* state, bool nonblock);

// Each plane's prepare-fb hook (or the fence default), and the writeback
// jobs: 0 or the first error, with the earlier planes cleaned up again.
[[nodiscard]] int drm_atomic_helper_prepare_plane_fbs(drm_dev* dev, drm_kms_atomic_state* state);
// Cleans up the old states' framebuffers, or the new ones' when the update
// was never installed.
void drm_atomic_helper_release_plane_fbs(drm_dev* dev, drm_kms_atomic_state* state);
// The default preparation: the exclusive fence of the framebuffer's first
// buffer becomes the state's in-fence. Always 0.
int drm_plane_prepare_fb_fence(drm_kms_plane* plane, drm_kms_plane_state* state);
// Waits for every new plane state's in-fence: 0 or the wait's error.
[[nodiscard]] int drm_atomic_helper_await_plane_fences(drm_dev* dev, drm_kms_atomic_state* state, bool intr);

// Makes the new states current (after waiting, with stall, for the prior
// commits' hardware done): 0 or -EINTR.
[[nodiscard]] int drm_atomic_helper_install_state(drm_kms_atomic_state* state, bool stall);
// Waits for the hardware and flip of the commits the old states belong to.
void drm_atomic_helper_await_prior_commits(drm_kms_atomic_state* state);
void drm_atomic_helper_signal_hw_done(drm_kms_atomic_state* state);
// Waits up to 10 s per CRTC for the flip.
void drm_atomic_helper_await_flips(drm_dev* dev, drm_kms_atomic_state* state);
void drm_atomic_helper_signal_cleanup_done(drm_kms_atomic_state* state);

// ---------------------------------------------------------------------------
// Commit programming: the steps of a commit tail through the helper tables,
// the default tails and the generic commit.

inline constexpr u32 DRM_PLANES_ACTIVE_ONLY = 1;
inline constexpr u32 DRM_PLANES_SKIP_DISABLE_ON_MODESET = 2;

// Whether a CRTC must be switched off going from old to new (null: the
// CRTC leaves the update's view).
bool drm_atomic_helper_crtc_must_disable(const drm_kms_crtc_state* old_state, const drm_kms_crtc_state* new_state);
void drm_atomic_helper_apply_disables(drm_dev* dev, drm_kms_atomic_state* state);
void drm_atomic_helper_apply_enables(drm_dev* dev, drm_kms_atomic_state* state);
// The legacy links, DPMS, mode and position from the installed states.
void drm_atomic_helper_sync_legacy_state(drm_dev* dev, drm_kms_atomic_state* state);
void drm_atomic_helper_set_vblank_timings(drm_kms_atomic_state* state);
void drm_atomic_helper_update_planes(drm_dev* dev, drm_kms_atomic_state* state, u32 flags);
void drm_atomic_helper_update_crtc_planes(drm_kms_crtc_state* old_crtc_state);
void drm_atomic_helper_disable_crtc_planes(drm_kms_crtc_state* old_crtc_state, bool atomic);
// Sends now the events of CRTCs without vblank interrupts.
void drm_atomic_helper_send_vblankless_events(drm_kms_atomic_state* state);
// One vblank on every active CRTC (none for a cursor update).
void drm_atomic_helper_await_vblanks(drm_dev* dev, drm_kms_atomic_state* state);
void drm_atomic_helper_default_commit_tail(drm_kms_atomic_state* state);
void drm_atomic_helper_commit_tail_enables_first(drm_kms_atomic_state* state);
// The tail of an installed update; drops the update's reference.
void drm_atomic_helper_run_commit_tail(drm_kms_atomic_state* state);
void drm_atomic_helper_commit_work_fn(work_item* work);
// The whole commit; a nonblocking one finishes on system_unbound_wq.
[[nodiscard]] int drm_atomic_helper_run_commit(drm_dev* dev, drm_kms_atomic_state* state, bool nonblock);
void drm_atomic_helper_async_update_planes(drm_dev* dev, drm_kms_atomic_state* state);

}  // namespace vmod
