// Display clocks: the raw clock, the CD clock hooks, and the CD clock's
// global state that the atomic check carries through a commit.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_global_state.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"

#include <vantu/types.h>

namespace vmod {

struct display_atomic_state;
struct vyra_device;

// The raw clock in kHz.
u32 intel_read_rawclk(vyra_device* dev);

// Fills the CD clock slots of the display hook table and the CD clock
// frequency table.
void intel_cdclk_select_hooks(vyra_device* dev);

// One CD clock configuration; frequencies in kHz.
struct cdclk_config {
    u32 cdclk;
    u32 vco;  // 0: the bypass path
    u32 ref;
    u32 bypass;
    u8 voltage_level;
};

// The CD clock all pipes share, as one commit sees it.
struct intel_cdclk_global_state {
    intel_global_state_head base;
    cdclk_config logical;  // what the enabled pipes need
    cdclk_config actual;   // what is programmed
    int min_cdclk[VYRA_MAX_PIPES];
    u8 pipe_min_voltage[VYRA_MAX_PIPES];
    int update_pipe;  // the pipe whose vblank paces a divider-only change, -1 none
    int force_min_cdclk;
    u8 active_pipes;
    u8 full_modeset;
};

// The CD clock's records in the device.
struct intel_cdclk_device_state {
    cdclk_config hw;  // what the hardware runs
    intel_global_object obj;
};

// Registers the CD clock's global object with a zeroed first state: 0 or
// -ENOMEM.
[[nodiscard]] int intel_cdclk_state_init(vyra_device* dev);
// The commit's CD clock state, duplicated on first use, or an error
// pointer.
intel_cdclk_global_state* intel_atomic_cdclk_state_get(display_atomic_state* state);
// The new CD clock for the commit, forcing pipes into it when needed.
[[nodiscard]] int intel_cdclk_atomic_calc(display_atomic_state* state);

}  // namespace vmod
