// Memory bandwidth: the display's share of the memory traffic as a global
// state object, and the minimum CD clock that traffic needs.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_global_state.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct display_atomic_state;
struct vyra_device;

inline constexpr u32 VYRA_MAX_DBUF_SLICES = 4;

struct intel_bw_global_state {
    intel_global_state_head base;
    u32 dbuf_bw[VYRA_MAX_PIPES][VYRA_MAX_DBUF_SLICES];  // data rate per pipe and DBUF slice
    u8 pipe_sagv_reject;                                // a bit per pipe that forbids SAGV
    u8 active_pipes;
    u16 qgv_points_mask;  // points to disable: QGV in bits 7:0, PSF in 10:8
    u32 data_rate[VYRA_MAX_PIPES];
    u8 num_active_planes[VYRA_MAX_PIPES];
    int min_cdclk;  // kHz the memory traffic needs
};

// Usable bandwidth of a group of planes per QGV and PSF point (MB/s);
// num_planes is the smallest plane count the group applies to.
struct intel_bw_group {
    u32 deratedbw[8];
    u32 psf_max_bw[3];
    u8 num_qgv_points;
    u8 num_psf_gv_points;
    u8 num_planes;
};
inline constexpr int VYRA_BW_GROUPS = 6;

// The memory bandwidth of the device: the groups and the state object.
struct intel_bw_device_state {
    intel_bw_group bw_groups[VYRA_BW_GROUPS];
    intel_global_object obj;
};

// Load: reads what the memory offers the display (the QGV points).
void intel_bw_hw_setup(vyra_device* dev);
inline void intel_bw_init_hw(vyra_device* dev) { intel_bw_hw_setup(dev); }
// Registers the bandwidth state object: 0 or -ENOMEM.
[[nodiscard]] int intel_bw_state_init(vyra_device* dev);
// The object's old state in the commit, or null.
intel_bw_global_state* intel_bw_old_state(const display_atomic_state* state);
// The pipe's data rate and plane count from a CRTC state (readout).
void intel_bw_crtc_update(intel_bw_global_state* bw, const crtc_state* cstate);
// Asks the power controller to avoid the QGV/PSF points of the mask: 0 or
// an error.
[[nodiscard]] int intel_bw_restrict_qgv(vyra_device* dev, u32 points_mask);

// The commit's bandwidth state, duplicated on first use; an error pointer
// on failure.
intel_bw_global_state* intel_atomic_bw_state_get(display_atomic_state* state);

// The bandwidth minimum of the CD clock (slot bw_min_cdclk of the display
// hook table): from the DBUF traffic on display version 9 and later, from
// the pipes' own minimums before. 0 or an error.
[[nodiscard]] int intel_bw_dbuf_min_cdclk(display_atomic_state* state);
[[nodiscard]] int intel_bw_pipe_min_cdclk(display_atomic_state* state);
// The commit's new bandwidth state, or null when it is not in the commit.
intel_bw_global_state* intel_bw_new_state(const display_atomic_state* state);
// The bandwidth check of a commit: 0, -EINVAL or another error.
[[nodiscard]] int intel_bw_atomic_check(display_atomic_state* state);

}  // namespace vmod
