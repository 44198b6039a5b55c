// Pipe clocks: the compute-clock hook of each platform, the PLL divider
// searches of the older platforms (display versions 2 to 4, G4X,
// VALLEYVIEW, CHERRYVIEW and the PCH platforms) and the PLL words they
// turn the dividers into.
//
// A search walks the divider ranges of a limit table and keeps the
// candidate that brings the reference closest to the target dot clock
// (kHz); only candidates within every range of the table count. The DDI
// platforms reserve a shared PLL instead (intel_dpll_mgr.h).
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

struct dpll_range {
    s32 min;
    s32 max;
};

// The hardware's limits for one platform and output kind.
struct dpll_limit {
    dpll_range dot;
    dpll_range vco;
    dpll_range n;
    dpll_range m;
    dpll_range m1;
    dpll_range m2;
    dpll_range p;
    dpll_range p1;
    struct {
        s32 dot_limit;  // fast at or above it
        s32 p2_slow;
        s32 p2_fast;
    } p2;
};

extern const dpll_limit intel_limits_i8xx_dac;
extern const dpll_limit intel_limits_i8xx_dvo;
extern const dpll_limit intel_limits_i8xx_lvds;
extern const dpll_limit intel_limits_i9xx_sdvo;
extern const dpll_limit intel_limits_i9xx_lvds;
extern const dpll_limit intel_limits_g4x_sdvo;
extern const dpll_limit intel_limits_g4x_hdmi;
extern const dpll_limit intel_limits_g4x_single_channel_lvds;
extern const dpll_limit intel_limits_g4x_dual_channel_lvds;
extern const dpll_limit pnv_limits_sdvo;
extern const dpll_limit pnv_limits_lvds;
extern const dpll_limit ilk_limits_dac;
extern const dpll_limit ilk_limits_single_lvds;
extern const dpll_limit ilk_limits_dual_lvds;
extern const dpll_limit ilk_limits_single_lvds_100m;
extern const dpll_limit ilk_limits_dual_lvds_100m;
// VALLEYVIEW, CHERRYVIEW and BROXTON limit the fast clock (5 x the pixel
// clock).
extern const dpll_limit intel_limits_vlv;
extern const dpll_limit intel_limits_chv;
extern const dpll_limit intel_limits_bxt;

// The divider arithmetic: fills m, p, vco and dot; the dot clock (the
// pixel clock on VALLEYVIEW and CHERRYVIEW), 0 with a warning for a zero
// divisor.
int i9xx_calc_dpll_params(int refclk, dpll_dividers* clock);
int pnv_calc_dpll_params(int refclk, dpll_dividers* clock);
int vlv_calc_dpll_params(int refclk, dpll_dividers* clock);
int chv_calc_dpll_params(int refclk, dpll_dividers* clock);

bool intel_dpll_dividers_valid(const vyra_device* dev, const dpll_limit* limit, const dpll_dividers* clock);
int i9xx_pick_p2(const dpll_limit* limit, const crtc_state* state, int target);

// Searches for the pipe's target dot clock (kHz); each zeroes *best first.
bool pnv_search_dividers(const dpll_limit* limit, const crtc_state* state, int target, int refclk,
                         dpll_dividers* best);
bool i9xx_search_dividers(const dpll_limit* limit, const crtc_state* state, int target, int refclk,
                          dpll_dividers* best);
bool g4x_search_dividers(const dpll_limit* limit, const crtc_state* state, int target, int refclk,
                         dpll_dividers* best);
// Whether the candidate beats the best so far (error in parts per million
// of the target, updated when it does). CHERRYVIEW takes the largest post
// divider whatever the error; elsewhere a target of 0 warns once and
// rejects.
bool vlv_dividers_better(const vyra_device* dev, int target, const dpll_dividers* calculated,
                         const dpll_dividers* best, u32* best_error_ppm);
bool vlv_search_dividers(const dpll_limit* limit, const crtc_state* state, int target, dpll_dividers* best);
bool chv_search_dividers(const dpll_limit* limit, const crtc_state* state, int target, dpll_dividers* best);

// Compute-clock hooks: 0 or -EINVAL.
[[nodiscard]] int ddi_compute_clock(crtc_state* state);
[[nodiscard]] int ilk_compute_clock(crtc_state* state);
[[nodiscard]] int chv_compute_clock(crtc_state* state);
[[nodiscard]] int vlv_compute_clock(crtc_state* state);
[[nodiscard]] int g4x_compute_clock(crtc_state* state);
[[nodiscard]] int pnv_compute_clock(crtc_state* state);
[[nodiscard]] int i8xx_compute_clock(crtc_state* state);
[[nodiscard]] int i9xx_compute_clock(crtc_state* state);

// Fills the pipe clock computation slot of the display hook table.
void intel_dpll_select_compute_hook(vyra_device* dev);

// The PLL words of the crtc state from the dividers.
void i9xx_fill_fp(crtc_state* state, const dpll_dividers* clock);
void i9xx_fill_dpll_state(crtc_state* state);
void vlv_fill_dpll_state(crtc_state* state);
void chv_fill_dpll_state(crtc_state* state);

// Whether LVDS runs on the spread-spectrum reference.
bool intel_panel_use_ssc(const vyra_device* dev);

// The pipe PLLs before DDI: programmed from the crtc state's PLL words and
// started, and stopped. VALLEYVIEW and CHERRYVIEW keep the dividers in the
// DPIO PHY (prepare), the rest in the display registers.
void i9xx_pll_enable(intel_crtc* crtc, const crtc_state* state);
void i9xx_pll_disable(const crtc_state* state);
void vlv_pll_prepare(intel_crtc* crtc, const crtc_state* state);
void vlv_pll_enable(intel_crtc* crtc, const crtc_state* state);
void vlv_pll_disable(vyra_device* dev, pipe pipe);
void chv_pll_prepare(intel_crtc* crtc, const crtc_state* state);
void chv_pll_enable(intel_crtc* crtc, const crtc_state* state);
void chv_pll_disable(vyra_device* dev, pipe pipe);
// VALLEYVIEW/CHERRYVIEW: starts a pipe's PLL on the given dividers without
// a mode set (a panel power sequencer needs a running clock to lock onto a
// port): 0, or -ENOMEM with the hardware untouched.
[[nodiscard]] int vlv_pll_force_on(vyra_device* dev, pipe pipe, const dpll_dividers* dividers);
void vlv_pll_force_off(vyra_device* dev, pipe pipe);

}  // namespace vmod
