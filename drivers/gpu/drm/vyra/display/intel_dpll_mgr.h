// Display PLLs that pipes share: the register image of any display PLL.
// The manager itself (reservation, enabling, readout) comes with its
// implementation.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct display_atomic_state;
struct intel_crtc;
struct intel_shared_dpll;
struct vyra_device;

// The registers of one PLL as the hardware holds them; each PLL family uses
// its own words. The MPLLB family keeps its clock in word 0, its reference
// control in word 1 and its seven MPLLB words in words 2 to 8.
struct intel_dpll_hw_state {
    // Pipe PLLs of the GMCH and PCH families.
    u32 dpll;
    u32 dpll_md;
    u32 fp0;
    u32 fp1;
    // HASWELL and BROADWELL.
    u32 wrpll;
    u32 spll;
    // The SKYLAKE family and the ICELAKE combo PLLs.
    u32 ctrl1;
    u32 cfgcr1;
    u32 cfgcr2;
    u32 cfgcr0;
    // BROXTON and GEMINILAKE port PLLs.
    u32 ebb0;
    u32 ebb4;
    u32 pll0;
    u32 pll1;
    u32 pll2;
    u32 pll3;
    u32 pll6;
    u32 pll8;
    u32 pll9;
    u32 pll10;
    u32 pcsdw12;
    // Type-C PLLs.
    u32 mg_refclkin_ctl;
    u32 mg_clktop2_coreclkctl1;
    u32 mg_clktop2_hsclkctl;
    u32 mg_pll_div0;
    u32 mg_pll_div1;
    u32 mg_pll_lf;
    u32 mg_pll_frac_lock;
    u32 mg_pll_ssc;
    u32 mg_pll_bias;
    u32 mg_pll_tdc_coldst_bias;
};
static_assert(sizeof(intel_dpll_hw_state) == 31 * 4);

// Whether the platform's pipes take their clocks from the shared-PLL pool.
bool intel_dpll_has_mgr(const vyra_device* dev);
// Drops the CRTC's reservation in the commit (nothing without a manager).
void intel_dpll_release_for_crtc(display_atomic_state* state, intel_crtc* crtc);

// The state's shared PLL in the pipe sequences: its dividers written
// before use; the pipe counted as a user (the PLL on with its first); the
// pipe no longer a user (off with its last).
void intel_shared_dpll_prepare(const crtc_state* cstate);
void intel_shared_dpll_enable(const crtc_state* cstate);
void intel_shared_dpll_disable(const crtc_state* cstate);
// Reports when the hardware's on/off state differs from expected.
void intel_assert_shared_dpll_state(vyra_device* dev, intel_shared_dpll* pll, bool expected);
// The PLL's id on its device; -1 for one that is not the device's.
int intel_shared_dpll_id_of(vyra_device* dev, const intel_shared_dpll* pll);
// The platform's debug line of a PLL register image.
void intel_dpll_dump_state(const vyra_device* dev, const intel_dpll_hw_state* hw_state);

}  // namespace vmod
