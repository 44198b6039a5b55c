// GPU frequency control (RPS) of graphics version 5 and later: limits read
// at set-up, hardware evaluation or the driver's own timer moving the clock
// with load, boosts for waiting clients, the idle clock while the GT parks.
// With the GuC's SLPC in charge, set-up, start, stop and the interrupt
// quieting do nothing and the limit accessors answer from SLPC.
#pragma once

#include "drivers/gpu/drm/vyra/gt/intel_rps_types.h"

#include <vantu/types.h>

namespace vmod {

struct vyra_device;
struct vyra_gt;
struct vyra_request;

// Life cycle, from GT power management.
void intel_rps_setup_early(intel_rps_state* rps);
void intel_rps_setup(intel_rps_state* rps);
void intel_rps_start(intel_rps_state* rps);
void intel_rps_stop(intel_rps_state* rps);
void intel_rps_quiet_irqs(intel_rps_state* rps);
void intel_rps_on_gt_awake(intel_rps_state* rps);
void intel_rps_on_gt_idle(intel_rps_state* rps);

// A client waits on the request: raise the clock to the boost frequency.
void intel_rps_boost_for_waiter(vyra_request* rq);
// The display's interactive hint (counted: true adds a user, false drops one).
void intel_rps_set_interactive_hint(intel_rps_state* rps, bool interactive);

// PM interrupt bits from the GT interrupt handlers: graphics versions 6 to
// 10, and 11 on.
void gen6_rps_handle_pm_iir(vyra_gt* gt, u32 pm_iir);
void gen11_rps_handle_pm_iir(vyra_gt* gt, u32 pm_iir);

// Frequency access. The request takes `lock` from its caller.
[[nodiscard]] int intel_rps_request_opcode(intel_rps_state* rps, u8 opcode);
int intel_rps_opcode_to_mhz(const intel_rps_state* rps, int opcode);
int intel_rps_mhz_to_opcode(const intel_rps_state* rps, int mhz);
u32 intel_rps_status_to_opcode(const intel_rps_state* rps, u32 status);
u32 intel_rps_actual_mhz(intel_rps_state* rps);
u32 intel_rps_read_sw_request(intel_rps_state* rps);
u32 intel_rps_sw_request_mhz(intel_rps_state* rps);

// Limits in MHz; the setters answer 0 or -EINVAL.
u32 intel_rps_requested_mhz(intel_rps_state* rps);
u32 intel_rps_soft_max_mhz(intel_rps_state* rps);
u32 intel_rps_rp0_mhz(intel_rps_state* rps);
u32 intel_rps_rp1_mhz(intel_rps_state* rps);
u32 intel_rps_rpn_mhz(intel_rps_state* rps);
u32 intel_rps_soft_min_mhz(intel_rps_state* rps);
[[nodiscard]] int intel_rps_set_soft_max_mhz(intel_rps_state* rps, u32 mhz);
[[nodiscard]] int intel_rps_set_soft_min_mhz(intel_rps_state* rps, u32 mhz);

// Whether frequency control is running (enabled and not under SLPC).
bool intel_rps_is_enabled(const intel_rps_state* rps);
bool intel_rps_is_active(const intel_rps_state* rps);

// The GT and device a state belongs to.
vyra_gt* rps_to_gt(intel_rps_state* rps);

}  // namespace vmod
