// The modeset core's pipe operations per platform family, which the
// display hook table carries, and the state warnings of the display.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <vantu/printk.h>

namespace vmod {

struct digital_port;

struct drm_dev;
struct drm_kms_atomic_state;

// Pipe enable and disable sequences: the DDI family, the PCH family,
// VALLEYVIEW and CHERRYVIEW, and the other GMCH displays.
void hsw_crtc_enable_hook(display_atomic_state* state, intel_crtc* crtc);
void ilk_crtc_enable_hook(display_atomic_state* state, intel_crtc* crtc);
void vlv_crtc_enable_hook(display_atomic_state* state, intel_crtc* crtc);
void i9xx_crtc_enable_hook(display_atomic_state* state, intel_crtc* crtc);
void hsw_crtc_disable_hook(display_atomic_state* state, intel_crtc* crtc);
void ilk_crtc_disable_hook(display_atomic_state* state, intel_crtc* crtc);
void i9xx_crtc_disable_hook(display_atomic_state* state, intel_crtc* crtc);

// A plane switched off outside a commit (sanitising the inherited state).
void intel_plane_force_off(intel_crtc* crtc, intel_plane* plane);
// The PCH-style panel fitter off, when the state has it on.
void ilk_panel_fitter_off(const crtc_state* state);
// Every pipe off for a suspend; the state they ran is kept for the resume.
// 0 or the error of the all-off commit.
[[nodiscard]] int intel_display_suspend_crtcs(vyra_device* dev);

// Pipe configuration readout: true when the pipe runs.
bool hsw_pipe_config_read(intel_crtc* crtc, crtc_state* state);
bool ilk_pipe_config_read(intel_crtc* crtc, crtc_state* state);
bool i9xx_pipe_config_read(intel_crtc* crtc, crtc_state* state);

// The commit's pipe enables: in state order, or (display version 9 and
// later) in an order in which no pipe's DBUF share overlaps another's.
void intel_commit_enables_plain(display_atomic_state* state);
void skl_commit_enables_ordered(display_atomic_state* state);

// The encoder that drives the CRTC of the state in the update (through a
// connector of the update routed to it), or null.
intel_encoder* intel_crtc_new_encoder(display_atomic_state* state, const crtc_state* cstate);

// VALLEYVIEW/CHERRYVIEW: waits until the port's lanes report ready, but
// for those in expected_mask (which stay down).
void vlv_port_ready_wait(vyra_device* dev, digital_port* dig_port, u32 expected_mask);

// The atomic-check slot of the mode configuration: turns the request into
// a complete pipe configuration per CRTC. 0 or a negative error; -EDEADLK
// is returned for the caller to back off and retry.
[[nodiscard]] int intel_modeset_atomic_check(drm_dev* dev, drm_kms_atomic_state* state);
// Adds every plane whose id is in the CRTC's old or new enabled planes.
[[nodiscard]] int intel_atomic_add_affected_planes(display_atomic_state* state, intel_crtc* crtc);
// Every active CRTC of the device goes through a full modeset in the
// commit (for a global change that needs every pipe off).
[[nodiscard]] int intel_atomic_force_modeset_all_pipes(display_atomic_state* state);
// The mask with the bit of each CRTC of the commit set when its new state
// is active and cleared otherwise.
u8 intel_atomic_active_pipe_mask(const display_atomic_state* state, u8 mask);

// Whether found describes the pipe configuration current believes in: all
// of it, or (fastset) what an in-place update cannot change. Every
// difference is reported.
bool intel_pipe_config_match(const crtc_state* current, const crtc_state* found, bool fastset);
// The debug dump of a pipe configuration and, with an update, of its
// planes on the pipe; context is a word such as "[modeset]".
void intel_pipe_config_dump(const crtc_state* state, display_atomic_state* atomic_state, const char* context);
// Equal, or both non-zero and within about 5 % of their mean.
bool intel_clocks_roughly_equal(int a, int b);

// VALLEYVIEW and CHERRYVIEW clocks of the clock unit (CCK). The first two
// run with the sideband held: the HPLL VCO in kHz, and a clock divided from
// a reference by a CCK clock-control register (warning when a change is
// still in progress). The third takes the sideband itself and divides the
// HPLL VCO, which it reads once and keeps in cdclk.hpll_vco_khz.
u32 vlv_hpll_vco_khz(vyra_device* dev);
u32 vlv_cck_divided_clock(vyra_device* dev, const char* name, u32 reg, u32 ref_khz);
u32 vlv_cck_clock(vyra_device* dev, const char* name, u32 reg);

// A state check of the display: a warning with its source location while
// the parameter verbose_state_checks is set, else an error line.
void intel_state_warn(const vyra_device* dev, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace vmod

// Reports a state check that failed under the given source label; the
// value of cond.
#define INTEL_STATE_WARN_AT(dev, label, cond, ...)                                        \
    ({                                                                                    \
        bool intel_state_cond_ = !!(cond);                                                \
        if (__builtin_expect(intel_state_cond_, 0))                                       \
            ::vmod::intel_state_warn((dev), (label), __LINE__, __VA_ARGS__);              \
        intel_state_cond_;                                                                \
    })

// The same under this file's own label.
#define INTEL_STATE_WARN(dev, cond, ...) INTEL_STATE_WARN_AT(dev, VMOD_FILE_LABEL, cond, __VA_ARGS__)
