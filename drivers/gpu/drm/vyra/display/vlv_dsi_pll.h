// The DSI PLL of the VALLEYVIEW/CHERRYVIEW/BROXTON/GEMINILAKE DSI outputs:
// its settings for a mode (crtc_state::dsi_pll), on and off, the escape
// clock dividers, the pixel clock read back, and the clock-control bits
// restored at disable. VALLEYVIEW and CHERRYVIEW program it through the
// CCK sideband, BROXTON and GEMINILAKE through display registers.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct intel_dsi;
struct vyra_device;

// The target DSI clock in kHz per lane of the output's mode.
u32 dsi_pll_target_khz(const intel_dsi* intel_dsi);

// 0, or -ECHRNG when no divider gives the clock.
[[nodiscard]] int vlv_dsi_pll_calc_dividers(intel_dsi* intel_dsi, crtc_state* cstate);
void vlv_dsi_pll_turn_on(intel_dsi* intel_dsi, const crtc_state* cstate);
void vlv_dsi_pll_turn_off(intel_dsi* intel_dsi);
// The pixel clock in kHz the PLL gives, or 0; fills cstate->dsi_pll.
u32 vlv_dsi_pll_read_pclk(intel_dsi* intel_dsi, crtc_state* cstate);
void vlv_dsi_reset_clocks_regs(intel_dsi* intel_dsi, int port);

[[nodiscard]] int bxt_dsi_pll_calc_ratio(intel_dsi* intel_dsi, crtc_state* cstate);
void bxt_dsi_pll_turn_on(intel_dsi* intel_dsi, const crtc_state* cstate);
void bxt_dsi_pll_turn_off(intel_dsi* intel_dsi);
// The PLL runs (enabled and locked) with a clock select for port A (and,
// on BROXTON, for port C); a missing select is reported as a bad divider.
bool bxt_dsi_pll_running(vyra_device* dev);
u32 bxt_dsi_pll_read_pclk(intel_dsi* intel_dsi, crtc_state* cstate);
void bxt_dsi_reset_clocks_regs(intel_dsi* intel_dsi, int port);

}  // namespace vmod
