// The atomic helpers: the steps a driver's check and commit are built from.
// They reach the driver through the helper operation tables of
// drm_modeset_helper_vtables.h.
#pragma once

#include <drm/drm_atomic.h>
#include <drm/drm_device.h>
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

// ---------------------------------------------------------------------------
// The objects an update holds, in index order, for range-for:
// `for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state))`. Entries
// are looked up by index at each step, so the connector array may grow
// while it is walked.

template <typename Entry, Entry* drm_kms_atomic_state::*Array, int (*Count)(const drm_kms_atomic_state*)>
class drm_atomic_entries {
public:
    explicit drm_atomic_entries(const drm_kms_atomic_state* state) : state_(state) {}
    class iterator {
    public:
        iterator(const drm_kms_atomic_state* state, int i) : state_(state), i_(i) { skip_empty(); }
        Entry* operator*() const { return &(state_->*Array)[i_]; }
        iterator& operator++()
        {
            i_++;
            skip_empty();
            return *this;
        }
        bool operator!=(const iterator&) const { return i_ < Count(state_); }

    private:
        void skip_empty()
        {
            while (i_ < Count(state_) && !(state_->*Array)[i_].ptr)
                i_++;
        }
        const drm_kms_atomic_state* state_;
        int i_;
    };
    iterator begin() const { return {state_, 0}; }
    iterator end() const { return {state_, 0}; }

private:
    const drm_kms_atomic_state* state_;
};

inline int drm_atomic_crtc_count(const drm_kms_atomic_state* state) { return state->dev->mode_config.num_crtc; }
inline int drm_atomic_plane_count(const drm_kms_atomic_state* state)
{
    return state->dev->mode_config.num_total_plane;
}
inline int drm_atomic_connector_count(const drm_kms_atomic_state* state) { return state->num_connector; }

inline auto drm_atomic_crtc_entries(const drm_kms_atomic_state* state)
{
    return drm_atomic_entries<drm_kms_crtc_entry, &drm_kms_atomic_state::crtcs, drm_atomic_crtc_count>(state);
}
inline auto drm_atomic_plane_entries(const drm_kms_atomic_state* state)
{
    return drm_atomic_entries<drm_kms_plane_entry, &drm_kms_atomic_state::planes, drm_atomic_plane_count>(state);
}
inline auto drm_atomic_connector_entries(const drm_kms_atomic_state* state)
{
    return drm_atomic_entries<drm_kms_connector_entry, &drm_kms_atomic_state::connectors, drm_atomic_connector_count>(
        state);
}

// ---------------------------------------------------------------------------
// Check helpers: output routing, plane checks, clipping. Every refusal is
// -EINVAL (or what a hook or a state lookup returned) with a debug line of
// the atomic category; warnings (locks not held, missing CRTC states) do
// not stop a check.

// Routing of connectors to encoders on CRTCs, modeset flags, clones, mode
// validation and fix-up along the output path.
[[nodiscard]] int drm_atomic_helper_check_outputs(drm_dev* dev, drm_kms_atomic_state* state);
// planes_changed on the planes' CRTCs, then the plane and CRTC check hooks.
[[nodiscard]] int drm_atomic_helper_run_plane_checks(drm_dev* dev, drm_kms_atomic_state* state);
// Outputs, zpos normalisation when asked for, planes, the async decision of
// a legacy cursor update, the self-refresh adjustment.
[[nodiscard]] int drm_atomic_helper_check_default(drm_dev* dev, drm_kms_atomic_state* state);
// 0 when the update (one plane, no modeset) may be applied asynchronously;
// -EBUSY while that plane's previous commit has not reached hw_done.
[[nodiscard]] int drm_atomic_helper_async_allowed(drm_dev* dev, drm_kms_atomic_state* state);
// Clips the plane's rectangles to the CRTC's active area and checks the
// scale factors (16.16) against [min_scale, max_scale]: 0, -EINVAL or
// -ERANGE; sets src, dst and visible.
[[nodiscard]] int drm_atomic_helper_clip_plane_state(drm_kms_plane_state* plane_state,
                                                     const drm_kms_crtc_state* crtc_state, int min_scale,
                                                     int max_scale, bool can_position, bool can_update_disabled);
// Sets the connector state's routed encoder, moving its bit between the
// encoder masks of the new CRTC states.
void drm_atomic_helper_assign_encoder(drm_kms_atomic_state* state, drm_kms_connector_state* conn_state,
                                      drm_kms_encoder* encoder);
// Refuses (or, when disable_conflicting, detaches) connectors outside the
// update whose encoder a connector of the update picks.
[[nodiscard]] int drm_atomic_helper_resolve_encoder_conflicts(drm_kms_atomic_state* state,
                                                              bool disable_conflicting);
// The first encoder of the device in the connector's possible mask.
drm_kms_encoder* drm_connector_first_possible_encoder(drm_kms_connector* connector);
// The helper table's mode-valid hook, MODE_OK without one.
drm_mode_status drm_crtc_mode_valid_hook(drm_kms_crtc* crtc, const drm_kms_mode* mode);
drm_mode_status drm_encoder_mode_valid_hook(drm_kms_encoder* encoder, const drm_kms_mode* mode);

// ---------------------------------------------------------------------------
// Legacy entry points as one-shot atomic updates, for the core operation
// tables. -EDEADLK from a lookup is returned for the caller to back off.

[[nodiscard]] int drm_atomic_helper_legacy_update_plane(drm_kms_plane* plane, drm_kms_crtc* crtc,
                                                        drm_kms_framebuffer* fb, int crtc_x, int crtc_y, u32 crtc_w,
                                                        u32 crtc_h, u32 src_x, u32 src_y, u32 src_w, u32 src_h,
                                                        drm_kms_acquire_ctx* ctx);
[[nodiscard]] int drm_atomic_helper_legacy_disable_plane(drm_kms_plane* plane, drm_kms_acquire_ctx* ctx);
[[nodiscard]] int drm_atomic_helper_legacy_set_config(drm_kms_mode_set* set, drm_kms_acquire_ctx* ctx);
[[nodiscard]] int drm_atomic_helper_legacy_page_flip(drm_kms_crtc* crtc, drm_kms_framebuffer* fb,
                                                     drm_kms_vblank_event* event, u32 flags,
                                                     drm_kms_acquire_ctx* ctx);
[[nodiscard]] int drm_atomic_helper_legacy_page_flip_target(drm_kms_crtc* crtc, drm_kms_framebuffer* fb,
                                                            drm_kms_vblank_event* event, u32 flags, u32 target,
                                                            drm_kms_acquire_ctx* ctx);

// ---------------------------------------------------------------------------
// The whole display: turning it off, snapshots, suspend and resume.

// Every CRTC off with its planes and connectors detached, one blocking
// commit under the caller's locks.
[[nodiscard]] int drm_atomic_helper_disable_every_crtc(drm_dev* dev, drm_kms_acquire_ctx* ctx);
// The same under all locks, for unload and shutdown; failures are logged.
void drm_atomic_helper_disable_all_on_unload(drm_dev* dev);
// A copy of every CRTC, plane and connector state (is_duplicate set, no
// acquire context), or an error pointer.
drm_kms_atomic_state* drm_atomic_helper_snapshot_state(drm_dev* dev, drm_kms_acquire_ctx* ctx);
// Snapshot, then every CRTC off; the snapshot or an error pointer.
drm_kms_atomic_state* drm_atomic_helper_suspend_all(drm_dev* dev);
// Commits a saved update again over whatever is current now.
[[nodiscard]] int drm_atomic_helper_recommit_saved_state(drm_kms_atomic_state* state, drm_kms_acquire_ctx* ctx);
// Resets every object, re-commits the saved update and drops it.
[[nodiscard]] int drm_atomic_helper_resume_all(drm_dev* dev, drm_kms_atomic_state* state);
// Suspend (polling off, snapshot kept in the configuration) and resume of
// the device's outputs; a null device is 0.
[[nodiscard]] int drm_mode_config_suspend_outputs(drm_dev* dev);
[[nodiscard]] int drm_mode_config_resume_outputs(drm_dev* dev);

}  // namespace vmod
