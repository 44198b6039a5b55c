// The display at the driver's load, resume and teardown: the set-up before
// interrupts (the VBT, the display's work queues, the mode configuration,
// its global state), the set-up before GEM (CRTCs, planes, PLLs, outputs,
// the hardware state read out and taken over), the final step (the initial
// commit of the inherited state), registration with the host, the deferred
// freeing of committed states, and each step's reverse.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_kms_atomic_state;
struct vyra_device;
struct work_item;

// Each stage succeeds without touching the display when the device has no
// pipes. init_noirq and init_nogem return 0 or a negative error and undo
// their own partial work on failure; init_final always succeeds.
[[nodiscard]] int intel_display_init_noirq(vyra_device* dev);
[[nodiscard]] int intel_display_init_nogem(vyra_device* dev);
[[nodiscard]] int intel_display_init_final(vyra_device* dev);
void intel_display_register(vyra_device* dev);
void intel_display_unregister(vyra_device* dev);
// The reverses, in teardown order: flush before the interrupts go, noirq
// after them, nogem after GEM (also for a device without a display).
void intel_display_remove_flush(vyra_device* dev);
void intel_display_remove_noirq(vyra_device* dev);
void intel_display_remove_nogem(vyra_device* dev);

// The commit queues: "vyra_modeset" runs the tails of modesets one at a
// time, "vyra_flip" those of flips. 0, or -ENOMEM with neither left.
[[nodiscard]] int intel_display_commit_queues_create(vyra_device* dev);
void intel_display_commit_queues_destroy(vyra_device* dev);

// The hardware's CD clock becomes the logical and actual clock of the CD
// clock state.
void intel_display_cdclk_state_from_hw(vyra_device* dev);
// Resume: the display's hardware set-up (nothing without a display), then,
// later, the state saved at suspend committed again.
void intel_display_hw_init_if_present(vyra_device* dev);
void intel_display_restore_after_resume(vyra_device* dev);

// Committed states wait on the device's free list until a free pass drops
// them: the commit-ready fence's release queues one, the commit paths run
// one directly.
void intel_atomic_state_defer_free(vyra_device* dev, drm_kms_atomic_state* state);
void intel_atomic_free_deferred_states(vyra_device* dev);
void intel_atomic_free_states_work(work_item* work);

// The mode configuration's size and cursor limits of the device.
struct intel_mode_config_limits {
    int max_width;  // also the maximum height
    u32 cursor_width;
    u32 cursor_height;
    bool async_page_flip;
};
intel_mode_config_limits intel_mode_config_limits_of(const vyra_device* dev);

// Shutdown: every DisplayPort MST topology stops.
void intel_dp_mst_topologies_suspend(vyra_device* dev);

}  // namespace vmod
