// What the ICELAKE+ PLL kinds share: the PLL ids, the divider set of the
// combo and Thunderbolt PLLs, the enable-register sequences every ICELAKE+
// PLL goes through, and the Type-C PLL computation the reservation calls.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"

#include <vantu/types.h>

namespace vmod {

// PLL ids of the ICELAKE+ managers (the row indexes of their tables).
enum icl_dpll_id : int {
    DPLL_ID_ICL_DPLL0 = 0,
    DPLL_ID_ICL_DPLL1 = 1,
    DPLL_ID_EHL_DPLL4 = 2,
    DPLL_ID_ICL_TBTPLL = 2,
    DPLL_ID_ICL_MGPLL1 = 3,
};

// The entries of crtc_state::icl_port_dplls: the combo or Thunderbolt PLL,
// and the Type-C PHY's own PLL.
inline constexpr int ICL_PORT_DPLL_DEFAULT = 0;
inline constexpr int ICL_PORT_DPLL_MG_PHY = 1;

// A computed divider set of a combo or Thunderbolt PLL (codes as CFGCR1
// holds them).
struct wrpll_params {
    u32 dco_fraction;
    u32 dco_integer;
    u32 qdiv_ratio;
    u32 qdiv_mode;
    u32 kdiv;
    u32 pdiv;
    u32 central_freq;  // not used: 0
};

// Where the device keeps its combo PLLs' registers.
icl_dpll_layout icl_dpll_layout_of(const vyra_device* dev);
// The DCO fraction is written halved (38.4 MHz reference on the parts that
// count it in halves).
bool icl_combo_frac_halving_needed(const vyra_device* dev);
// The whole state is zeroed, then cfgcr0 and cfgcr1 are set.
void icl_wrpll_params_to_state(const vyra_device* dev, const wrpll_params* params, intel_dpll_hw_state* hw_state);

// The enable register's power and lock handshakes; time-outs are error
// messages and the sequence goes on.
void icl_pll_power_on(vyra_device* dev, const intel_shared_dpll* pll, icl_dpll_reg enable);
void icl_pll_turn_on(vyra_device* dev, const intel_shared_dpll* pll, icl_dpll_reg enable);
void icl_pll_turn_off(vyra_device* dev, const intel_shared_dpll* pll, icl_dpll_reg enable);

// The Type-C PHY PLL's state for the pipe (MG before display version 12,
// DKL from it); false with a debug line when no setting fits.
bool icl_tc_pll_compute(const crtc_state* cstate, intel_dpll_hw_state* hw_state);

}  // namespace vmod
