// The GT power hand-over of VALLEYVIEW and CHERRYVIEW around the device's
// low-power state: the graphics clock forced on while the driver works, GT
// wake forbidden and allowed again, the GT wells waited for, and on
// VALLEYVIEW the G-unit registers the hardware loses saved and written
// back. Every other platform returns 0 at once.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_device;

// VALLEYVIEW's save area; valid between a suspend finish and the next
// resume start.
struct vlv_s0ix_save {
    u32 regs[65];
};

// At probe and at early release: the save area (VALLEYVIEW only).
[[nodiscard]] int vlv_suspend_setup(vyra_device* dev);  // 0 or -ENOMEM
void vlv_suspend_teardown(vyra_device* dev);

// The late system-suspend and runtime-suspend step: 0, or the error after
// undoing its own steps.
[[nodiscard]] int vlv_s0ix_suspend_finish(vyra_device* dev);
// The early system-resume and runtime-resume step: every step is tried; the
// first error.
[[nodiscard]] int vlv_s0ix_resume_start(vyra_device* dev, bool rpm_resume);

// The steps themselves.
[[nodiscard]] int vlv_wait_pw_status(vyra_device* dev, u32 mask, u32 value);  // 0 or -ETIMEDOUT
[[nodiscard]] int vlv_gt_wake_allow(vyra_device* dev, bool allow);
[[nodiscard]] int vlv_gfx_clock_force(vyra_device* dev, bool on);
void vlv_gt_access_error_check(vyra_device* dev);

}  // namespace vmod
