// Steppings of the GT and the display, as workaround code compares them.
#pragma once

#include <vantu/types.h>

namespace vmod {

enum intel_step : u8 {
    STEP_NONE = 0,
    STEP_A0,
    STEP_A1,
    STEP_A2,
    STEP_B0,
    STEP_B1,
    STEP_B2,
    STEP_C0,
    STEP_C1,
    STEP_D0,
    STEP_D1,
    STEP_E0,
    STEP_F0,
    STEP_G0,
    STEP_H0,
    STEP_I0,
    STEP_I1,
    STEP_J0,
    STEP_FUTURE,  // a revision newer than the table
};

}  // namespace vmod
