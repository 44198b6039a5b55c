// Temporary stand-ins for display power and clocks, which are not built
// yet. Each is replaced by its real implementation.
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

namespace vmod {

// The raw clock is read from the PCH or the display's clock straps; until
// that code exists nothing is known about it.
u32 intel_read_rawclk(vyra_device*) { return 0; }

// DC states: none is allowed until the DMC code exists, so the DC-off
// well has nothing to switch; its state is what the hardware shows.
void intel_dc_states_init(vyra_device*) {}

namespace {

void stand_in_well_nop(vyra_device*, power_well*) {}
bool stand_in_well_on(vyra_device*, power_well*) { return true; }

bool stand_in_dc_off_enabled(vyra_device* dev, power_well*)
{
    return !(intel_de_read(dev, DC_STATE_EN) & (DC_STATE_EN_DC3CO | DC_STATE_EN_UPTO_DC5 | DC_STATE_EN_UPTO_DC6));
}

}  // namespace

const power_well_ops_table dc_off_well_ops = {
    .sync_hw = stand_in_well_nop,
    .enable = stand_in_well_nop,
    .disable = stand_in_well_nop,
    .is_enabled = stand_in_dc_off_enabled,
};

// The display core's initialisation per platform (PCH handshake, combo
// PHYs, power well 1, CD clock, DBUF): the firmware's set-up stays.
void icl_display_core_init(vyra_device*, bool) {}
void bxt_display_core_init(vyra_device*, bool) {}
void skl_display_core_init(vyra_device*, bool) {}
void intel_pch_reset_handshake(vyra_device*, bool) {}
void hsw_assert_cdclk(vyra_device*) {}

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

// The AUX channel's digital port comes from the encoder list, which does
// not exist yet.
digital_port* intel_aux_ch_to_digital_port(vyra_device*, int) { return nullptr; }

// Type-C ports: whether TC cold needs the AUX well; no port exists yet.
bool tc_cold_requires_aux_power(digital_port*) { return false; }

}  // namespace vmod
