// Seamless refresh-rate switching of eDP panels (DRRS): the pipe drops to
// the panel's downclock mode through its second link M/N set one second
// after the last screen write was flushed, and returns to the fixed mode
// at the next write.
#pragma once

#include <vantu/mutex.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct crtc_state;
struct driver_connector;
struct drm_kms_mode;
struct intel_crtc;
struct intel_dp;
struct vyra_device;

enum drrs_support_type : u8 { DRRS_NOT_SUPPORTED = 0, DRRS_STATIC = 1, DRRS_SEAMLESS = 2 };
enum drrs_refresh_rate : u8 { DRRS_HIGH_RR = 0, DRRS_LOW_RR = 1 };

// The device's DRRS state, under `mutex`.
struct intel_drrs_state {
    vmod::mutex mutex;
    intel_dp* dp;        // the output that uses DRRS, or null
    intel_crtc* crtc;    // its CRTC while `dp` is set
    drrs_support_type support;
    drrs_refresh_rate low_rate_active;
    u32 write_busy_bits;
    delayed_work_item downclock_work;
};

// eDP set-up: the panel's downclock mode when the output can switch, else
// null.
drm_kms_mode* intel_drrs_init(driver_connector* connector, const drm_kms_mode* fixed_mode);
// State computation of a DP output, after PSR's.
void intel_drrs_compute_config(intel_dp* dp, crtc_state* state, int output_bpp, bool constant_n);
// Around an output's enable, fast update and disable.
void intel_drrs_enable(intel_dp* dp, const crtc_state* state);
void intel_drrs_update(intel_dp* dp, const crtc_state* state);
void intel_drrs_disable(intel_dp* dp, const crtc_state* old_state);

}  // namespace vmod
