// The display microcontroller's firmware as the driver's teardown sees it.
#pragma once

namespace vmod {

struct vyra_device;

// Before the display powers down for good: the firmware's pending work.
void intel_dmc_suspend_flush(vyra_device* dev);

}  // namespace vmod
