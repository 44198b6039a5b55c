// Output probing and polling: connector detection with the epoch counter,
// the fill-modes operation that builds and validates a connector's mode
// list, the output poll work, and the hot-plug notification that tells user
// space, the driver and the in-kernel clients that outputs changed.
//
// Fill modes runs under mode_config.mutex (held by its caller) and takes
// connection_mutex itself. The notification must run without modeset
// locks, so a probe that sees a change leaves it to the poll work.
#pragma once

#include <drm/drm_connector.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_kms_acquire_ctx;

// Poll periods in ticks: the regular one, and the first run after an
// enable with a notification owed.
inline constexpr u32 DRM_OUTPUT_POLL_PERIOD = 1000;
inline constexpr u32 DRM_OUTPUT_POLL_OWED_DELAY = 100;

// The connector's status as its hooks see it now (the caller stores it);
// a result different from the stored status raises the epoch counter.
// Without a context: under a context of its own, retrying on lock
// contention, a negative hook result warns and reads as unknown. With one:
// a lock or hook error (-EDEADLK) is returned as is.
int drm_connector_detect_status(drm_kms_connector* connector, drm_kms_acquire_ctx* ctx, bool force);

// Rebuilds the connector's mode list: detection, the modes of its hooks
// (the standard ones up to 1024x768 when it has none), the command-line
// mode, validation against the size limits and every encoder and CRTC it
// can reach, pruning and sorting. The number of modes found, 0 when the
// list ends empty. The caller holds mode_config.mutex.
int drm_connector_probe_modes(drm_kms_connector* connector, u32 max_width, u32 max_height);

// Output polling: set up at registration, paused around suspend, ended at
// unregistration. Runs on the system queue.
void drm_output_poll_setup(drm_dev* dev);
void drm_output_poll_teardown(drm_dev* dev);
void drm_output_poll_enable(drm_dev* dev);
void drm_output_poll_disable(drm_dev* dev);
// Whether the calling thread runs the output poll work now.
bool drm_output_poll_is_current_work();

// Tells the device's clients that outputs changed: the hot-plug event, the
// driver's output-poll-changed hook and the in-kernel clients' hooks.
void drm_output_hotplug_notify(drm_dev* dev);

// After a hot-plug interrupt: detect again and notify when something
// changed (status or EDID). Whether it did.
bool drm_connector_hpd_recheck(drm_kms_connector* connector);
// The same for every connector with a hot-plug interrupt, one notification
// for all; nothing before polling is set up.
bool drm_output_hpd_recheck_all(drm_dev* dev);

}  // namespace vmod
