// The DDI PHYs of BROXTON/GEMINILAKE (their power and drive levels are
// declared with the power wells, intel_display_power_well.h), and the lanes
// of the VALLEYVIEW/CHERRYVIEW DPIO PHYs behind the DP and HDMI ports:
// set-up around the PLL and the port, drive levels, and lane resets. Each
// lane step takes the lock of the sideband's DPIO unit itself, except
// chv_phy_lane_soft_reset, whose caller holds it.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct intel_encoder;
struct vyra_device;

// BROXTON/GEMINILAKE: the PHY and lane channel of a DDI port (an unknown
// port warns and gives PHY 0, channel 0).
void bxt_phy_channel_of_port(vyra_device* dev, int port, int* phy, int* ch);
// The lanes whose latency optimisation a link of lane_count lanes uses.
u8 bxt_phy_lane_optim_mask(u8 lane_count);
void bxt_phy_set_lane_optim(vyra_device* dev, int port, u8 mask);

// CHERRYVIEW.
void chv_phy_set_signal_levels(intel_encoder* encoder, const crtc_state* cstate, u32 deemph, u32 margin,
                               bool uniq_trans_scale);
void chv_phy_lane_soft_reset(intel_encoder* encoder, const crtc_state* cstate, bool reset);
void chv_phy_before_pll_on(intel_encoder* encoder, const crtc_state* cstate);
void chv_phy_before_port_on(intel_encoder* encoder, const crtc_state* cstate);
void chv_phy_drop_cl2_override(intel_encoder* encoder);
void chv_phy_after_pll_off(intel_encoder* encoder, const crtc_state* old_cstate);

// VALLEYVIEW; tx3_demph 0 leaves lane 3 as the others.
void vlv_phy_set_signal_levels(intel_encoder* encoder, const crtc_state* cstate, u32 demph, u32 preemph,
                               u32 uniqtranscale, u32 tx3_demph);
void vlv_phy_before_pll_on(intel_encoder* encoder, const crtc_state* cstate);
void vlv_phy_before_port_on(intel_encoder* encoder, const crtc_state* cstate);
void vlv_phy_lanes_reset(intel_encoder* encoder, const crtc_state* old_cstate);

}  // namespace vmod
