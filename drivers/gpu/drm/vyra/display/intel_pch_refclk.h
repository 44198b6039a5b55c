// The PCH's display reference clocks (IBX/CPT: the reference control
// register; LPT: CLKOUT_DP, its spread and the FDI mPHY) and iCLKIP, the
// LPT pixel clock of the DDI family's analog output.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct vyra_device;

// Sets the reference clocks up for the current users; nothing without an
// IBX, CPT or LPT PCH. Runs at display init, on resume and when the DDI
// PLLs' use of the PCH spread clock changes.
void intel_pch_reference_clock_setup(vyra_device* dev);
// LPT: CLKOUT_DP and the iCLK spread off.
void lpt_clkout_dp_disable(vyra_device* dev);

// The iCLKIP settings of a pixel clock.
struct lpt_iclkip_params {
    u32 divsel;    // 7-bit divisor select
    u32 phaseinc;  // phase increment
    u32 auxdiv;    // 1: the final divide by two
};
// 0 with the settings of clock_khz, or -EINVAL for a clock iCLKIP cannot
// make (too low even with the final divider, or not positive).
[[nodiscard]] int lpt_iclkip_compute(int clock_khz, lpt_iclkip_params* out);

// The analog output of the DDI family: iCLKIP at the state's clock and the
// LPT transcoder on.
void lpt_pch_enable_for_crt(const crtc_state* state);

// iCLKIP: gated and stopped; its frequency in kHz (0 while stopped).
void lpt_pixel_clock_stop(vyra_device* dev);
int lpt_pixel_clock_khz(vyra_device* dev);

// HASWELL/BROADWELL: whether the WRPLL (0 or 1) runs on the PCH spread
// clock.
bool hsw_wrpll_on_pch_ssc(vyra_device* dev, u32 pll_id);

}  // namespace vmod
