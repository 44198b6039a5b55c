// Combo PHYs (display version 11 on): their compensation set up with the
// display core and shut down with it, their state checks, and the lanes an
// output leaves idle powered down.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_port.h"

#include <vantu/types.h>

namespace vmod {

struct vyra_device;

// The reference values of a PHY's process and voltage, for COMP_DW1 (the
// masked bits), COMP_DW9 and COMP_DW10.
struct icl_procmon {
    u32 dw1;
    u32 dw9;
    u32 dw10;
};

// Sets up every combo PHY that the firmware did not leave set up correctly.
void intel_combo_phy_init(vyra_device* dev);
void icl_combo_phys_uninit(vyra_device* dev);
// Powers down the lanes an output of lane_count lanes leaves idle.
void intel_combo_phy_set_lane_power(vyra_device* dev, phy phy, bool is_dsi, int lane_count, bool lane_reversal);

bool icl_combo_phy_is_on(vyra_device* dev, phy phy);
bool icl_combo_phy_state_ok(vyra_device* dev, phy phy);
icl_procmon icl_combo_phy_reference_values(vyra_device* dev, phy phy);
bool icl_combo_phy_is_master(const vyra_device* dev, phy phy);
bool ehl_phy_a_drives_ddi_d(vyra_device* dev);

}  // namespace vmod
