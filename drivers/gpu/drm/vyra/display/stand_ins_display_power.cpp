// Temporary stand-ins for display power and clocks, which are not built
// yet. Each is replaced by its real implementation.
//
// The hook selectors fill the same slots per platform as the real ones
// will, with placeholder routines that do nothing.
#include "drivers/gpu/drm/vyra/display/intel_bw.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpio_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_snps_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_plane_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/errno.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

void stand_in_well_nop(vyra_device*, power_well*) {}
bool stand_in_well_on(vyra_device*, power_well*) { return true; }

}  // namespace

// CHERRYVIEW's PHY power gating: the override enable is kept and written,
// without the PHY status check.
bool chv_phy_powergate_channel(vyra_device* dev, u32 phy, u32 channel, bool override)
{
    const u32 bit = PHY_CH_POWER_DOWN_OVRD_EN(phy, channel);
    bool was = dev->chv_phy_control & bit;
    if (was == override)
        return was;
    dev->chv_phy_control = override ? dev->chv_phy_control | bit : dev->chv_phy_control & ~bit;
    intel_de_write(dev, DISPLAY_PHY_CONTROL, dev->chv_phy_control);
    return was;
}

// VALLEYVIEW and CHERRYVIEW: the Punit's wells stay as the firmware left
// them and count as on.
void chv_power_domains_init_hw(vyra_device*) {}
void vlv_power_domains_init_hw(vyra_device*) {}

const power_well_ops_table vlv_display_well_ops = {stand_in_well_nop, stand_in_well_nop, stand_in_well_nop,
                                                   stand_in_well_on};
const power_well_ops_table vlv_dpio_tx_well_ops = {stand_in_well_nop, stand_in_well_nop, stand_in_well_nop,
                                                   stand_in_well_on};
const power_well_ops_table vlv_dpio_common_well_ops = {stand_in_well_nop, stand_in_well_nop, stand_in_well_nop,
                                                       stand_in_well_on};
const power_well_ops_table chv_pipe_well_ops = {stand_in_well_nop, stand_in_well_nop, stand_in_well_nop,
                                                stand_in_well_on};
const power_well_ops_table chv_dpio_common_well_ops = {stand_in_well_nop, stand_in_well_nop, stand_in_well_nop,
                                                       stand_in_well_on};

// BROXTON/GEMINILAKE DDI PHYs: not powered by the driver yet.
void bxt_phy_power_on(vyra_device*, int) {}
void bxt_phy_power_off(vyra_device*, int) {}
bool bxt_phy_is_on(vyra_device*, int) { return false; }
bool bxt_phy_state_ok(vyra_device*, int) { return true; }
void bxt_phy_set_signal_levels(vyra_device*, int, u8, u8, bool, u8) {}
u8 bxt_phy_get_lane_optim(vyra_device*, int) { return 0; }

// VALLEYVIEW/CHERRYVIEW DPIO PHY lanes: not programmed yet; the ports'
// sequences call through these.
void chv_phy_set_signal_levels(intel_encoder*, const crtc_state*, u32, u32, bool) {}
void chv_phy_lane_soft_reset(intel_encoder*, const crtc_state*, bool) {}
void chv_phy_before_pll_on(intel_encoder*, const crtc_state*) {}
void chv_phy_before_port_on(intel_encoder*, const crtc_state*) {}
void chv_phy_drop_cl2_override(intel_encoder*) {}
void chv_phy_after_pll_off(intel_encoder*, const crtc_state*) {}
void vlv_phy_set_signal_levels(intel_encoder*, const crtc_state*, u32, u32, u32, u32) {}
void vlv_phy_before_pll_on(intel_encoder*, const crtc_state*) {}
void vlv_phy_before_port_on(intel_encoder*, const crtc_state*) {}
void vlv_phy_lanes_reset(intel_encoder*, const crtc_state*) {}

// DG2's Synopsys PHYs: nothing to wait for until they are driven.
void intel_snps_phy_wait_calibration(vyra_device*) {}

// The PLLs of BROXTON/GEMINILAKE and DG2: none can be
// reserved yet, and each reads back as off, so the load-time sanitising
// leaves them alone.
namespace {

void stand_in_pll_nop(vyra_device*, intel_shared_dpll*) {}
bool stand_in_pll_off(vyra_device*, intel_shared_dpll*, intel_dpll_hw_state*) { return false; }
int stand_in_pll_freq(vyra_device*, const intel_shared_dpll*, const intel_dpll_hw_state*) { return 0; }
bool stand_in_dpll_get(display_atomic_state*, intel_crtc*, intel_encoder*) { return false; }

}  // namespace

const shared_dpll_ops bxt_port_pll_ops = {nullptr, stand_in_pll_nop, stand_in_pll_nop, stand_in_pll_off,
                                          stand_in_pll_freq};

bool bxt_dpll_get(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder)
{
    return stand_in_dpll_get(state, crtc, encoder);
}

// DG2's PHY PLL table does not exist yet.
int intel_snps_mpllb_pick(crtc_state*, intel_encoder*) { return -EINVAL; }

}  // namespace vmod
