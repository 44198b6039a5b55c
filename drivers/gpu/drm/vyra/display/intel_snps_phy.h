// The Synopsys PHYs of DG2 and their PLLs (MPLLB): one PLL per PHY clocks
// its port, with settings taken from fixed tables per output kind.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct intel_encoder;
struct vyra_device;

// A PLL's settings; on DG2 the crtc state keeps them in the storage of its
// dpll_hw_state, in this order.
struct mpllb_state {
    u32 clock;  // kHz; the table key, not a register
    u32 ref_control;
    u32 mpllb_cp;
    u32 mpllb_div;
    u32 mpllb_div2;
    u32 mpllb_fracn1;
    u32 mpllb_fracn2;
    u32 mpllb_sscen;
    u32 mpllb_sscstep;
};
static_assert(sizeof(mpllb_state) == 9 * 4);

// The crtc state's PLL settings, and storing them there.
mpllb_state intel_snps_mpllb_of(const crtc_state* state);
void intel_snps_mpllb_store(crtc_state* state, const mpllb_state* s);

// The DG2 branch of the compute-clock hook: the PLL table row of the port
// clock (a rate without a row of its own is refused); 0 or -EINVAL.
[[nodiscard]] int intel_snps_mpllb_pick(crtc_state* state, intel_encoder* encoder);
// 0 (MODE_OK) when the HDMI table has a row for the TMDS clock, else
// MODE_CLOCK_RANGE.
int intel_snps_hdmi_rate_ok(int clock);
// The port's clock on and off (the DDI encoder's clock hooks on DG2).
void intel_snps_mpllb_on(intel_encoder* encoder, const crtc_state* cstate);
void intel_snps_mpllb_off(intel_encoder* encoder);
// Readout: the PLL's registers (clock left 0), and the port clock (kHz)
// they make.
void intel_snps_mpllb_read_state(intel_encoder* encoder, mpllb_state* out);
int intel_snps_mpllb_port_clock(intel_encoder* encoder, const mpllb_state* state);
// The DDI readout's clock part on DG2: the PLL's settings into the crtc
// state and the port clock they make.
void intel_snps_mpllb_read_config(intel_encoder* encoder, crtc_state* cstate);
// Display core initialisation: waits for the PHYs' calibration.
void intel_snps_phy_wait_calibration(vyra_device* dev);

// TX equalisation of the port's Synopsys PHY for a DP drive level (-1:
// the PHY's HDMI setting, the strongest level; levels above 9 use 9).
void intel_snps_phy_program_tx_eq(intel_encoder* encoder, const crtc_state* cstate, int level);
// Panel self refresh: the power state the PHY's lanes take while disabled.
void intel_snps_phy_psr_power_state(vyra_device* dev, int phy, bool entering);

}  // namespace vmod
