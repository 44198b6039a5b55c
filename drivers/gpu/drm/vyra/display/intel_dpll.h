// Pipe clocks: the PLL dividers of the older platforms and the selection of
// the clock computation of each platform.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct intel_crtc;
struct vyra_device;

// One divider set with what it yields (kHz). On CHERRYVIEW and BROXTON m2
// is fixed point with 22 fraction bits.
struct dpll_dividers {
    s32 n;
    s32 m1;
    s32 m2;
    s32 p1;
    s32 p2;
    // Derived.
    s32 dot;
    s32 vco;
    s32 m;
    s32 p;
};
static_assert(sizeof(dpll_dividers) == 9 * 4);

// Fills the pipe clock computation slot of the display hook table.
void intel_dpll_select_compute_hook(vyra_device* dev);

// The divider arithmetic: fills m, p, vco and dot; the dot clock (kHz).
int i9xx_calc_dpll_params(int refclk, dpll_dividers* clock);
int pnv_calc_dpll_params(int refclk, dpll_dividers* clock);

// The pipe PLLs of the GMCH displays: programmed and started, and stopped.
void gmch_dpll_enable(intel_crtc* crtc, const crtc_state* state);
void gmch_dpll_disable(const crtc_state* state);
void vlv_dpll_prepare(intel_crtc* crtc, const crtc_state* state);
void vlv_dpll_enable(intel_crtc* crtc, const crtc_state* state);
void vlv_dpll_disable(vyra_device* dev, pipe pipe);
void chv_dpll_prepare(intel_crtc* crtc, const crtc_state* state);
void chv_dpll_enable(intel_crtc* crtc, const crtc_state* state);
void chv_dpll_disable(vyra_device* dev, pipe pipe);

}  // namespace vmod
