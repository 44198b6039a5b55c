// The modeset core's pipe operations per platform family, which the
// display hook table carries, and the state warnings of the display.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <vantu/printk.h>

namespace vmod {

// Pipe enable and disable sequences: the DDI family, the PCH family,
// VALLEYVIEW and CHERRYVIEW, and the other GMCH displays.
void hsw_crtc_enable_hook(display_atomic_state* state, intel_crtc* crtc);
void ilk_crtc_enable_hook(display_atomic_state* state, intel_crtc* crtc);
void vlv_crtc_enable_hook(display_atomic_state* state, intel_crtc* crtc);
void i9xx_crtc_enable_hook(display_atomic_state* state, intel_crtc* crtc);
void hsw_crtc_disable_hook(display_atomic_state* state, intel_crtc* crtc);
void ilk_crtc_disable_hook(display_atomic_state* state, intel_crtc* crtc);
void i9xx_crtc_disable_hook(display_atomic_state* state, intel_crtc* crtc);

// Pipe configuration readout: true when the pipe runs.
bool hsw_pipe_config_read(intel_crtc* crtc, crtc_state* state);
bool ilk_pipe_config_read(intel_crtc* crtc, crtc_state* state);
bool i9xx_pipe_config_read(intel_crtc* crtc, crtc_state* state);

// The commit's pipe enables: in state order, or (display version 9 and
// later) in an order in which no pipe's DBUF share overlaps another's.
void intel_commit_enables_plain(display_atomic_state* state);
void skl_commit_enables_ordered(display_atomic_state* state);

// A state check of the display: a warning with its source location while
// the parameter verbose_state_checks is set, else an error line.
void intel_state_warn(const vyra_device* dev, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace vmod

// Reports a state check that failed; the value of cond.
#define INTEL_STATE_WARN(dev, cond, ...)                                                  \
    ({                                                                                    \
        bool intel_state_cond_ = !!(cond);                                                \
        if (__builtin_expect(intel_state_cond_, 0))                                       \
            ::vmod::intel_state_warn((dev), VMOD_FILE_LABEL, __LINE__, __VA_ARGS__);      \
        intel_state_cond_;                                                                \
    })
