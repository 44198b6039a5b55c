// Memory bandwidth of the display: the global state that sums the pipes'
// data rates and the bandwidth check of a commit.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_global_state.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"

#include <vantu/types.h>

namespace vmod {

struct display_atomic_state;
struct vyra_device;

struct intel_bw_global_state {
    intel_global_state_head base;
    u32 dbuf_bw[VYRA_MAX_PIPES][4];  // per pipe and DBUF slice
    u8 pipe_sagv_reject;
    u8 active_pipes;
    u16 qgv_points_mask;  // points that must be disabled
    u32 data_rate[VYRA_MAX_PIPES];
    u8 num_active_planes[VYRA_MAX_PIPES];
    int min_cdclk;  // kHz the memory traffic needs
};

// Load: reads what the memory offers the display (the QGV points).
void intel_bw_hw_setup(vyra_device* dev);

// The commit's new bandwidth state, or null when it is not in the commit.
intel_bw_global_state* intel_bw_new_state(const display_atomic_state* state);
// The bandwidth check of a commit: 0, -EINVAL or another error.
[[nodiscard]] int intel_bw_atomic_check(display_atomic_state* state);

}  // namespace vmod
