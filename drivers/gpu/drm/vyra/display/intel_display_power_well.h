// Power wells: the read-only description of each well of a platform, the
// operations tables that switch them, and the per-platform tables the
// power-domain code builds its well array from.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_regs.h"

#include <vantu/types.h>

namespace vmod {

struct digital_port;

// The four request registers of a set of wells (an offset of 0: absent);
// the state bits are read from `driver`.
struct power_well_register_set {
    pwr_well_ctl_reg bios;
    pwr_well_ctl_reg driver;
    pwr_well_ctl_reg kvmr;
    pwr_well_ctl_reg debug;
};

extern const power_well_register_set hsw_power_well_regs;  // main
extern const power_well_register_set icl_ddi_power_well_regs;
extern const power_well_register_set icl_aux_power_well_regs;

// Operations of a family of wells, each called with the power-domain lock
// held or during initialisation.
struct power_well_ops_table {
    void (*sync_hw)(vyra_device* dev, power_well* well);
    void (*enable)(vyra_device* dev, power_well* well);
    void (*disable)(vyra_device* dev, power_well* well);
    bool (*is_enabled)(vyra_device* dev, power_well* well);
};

struct power_well_description {
    const char* name;
    bool always_on;  // never switched here, always counts as on
    u64 domains;
    int id;
    // Request-bit and AUX wells.
    const power_well_register_set* regs;
    u8 ctl_idx;                // request bit 2 << 2i, state bit 1 << 2i
    u8 irq_pipe_mask;          // pipes whose interrupts follow the well
    u16 fixed_enable_delay_us; // DG2: sleep instead of polling the state
    u8 vga_redisable : 1;      // rewrite the VGA MSR after enabling
    u8 wait_fuses : 1;         // wait for the power gate's fuse distribution
    u8 tbt_aux : 1;            // the Thunderbolt AUX well of its channel
    // DPIO-common wells of BROXTON/GEMINILAKE.
    u8 phy;
    // VALLEYVIEW/CHERRYVIEW wells: index in the Punit's power-gate registers.
    u8 punit_idx;
    const power_well_ops_table* ops;
};

extern const power_well_ops_table always_on_well_ops;
extern const power_well_ops_table request_bit_well_ops;
extern const power_well_ops_table aux_well_ops;
extern const power_well_ops_table tc_cold_off_well_ops;
extern const power_well_ops_table dpio_common_well_ops;
extern const power_well_ops_table i830_pipes_well_ops;
// With the DC states.
extern const power_well_ops_table dc_off_well_ops;
// VALLEYVIEW and CHERRYVIEW.
extern const power_well_ops_table vlv_display_well_ops;
extern const power_well_ops_table vlv_dpio_tx_well_ops;
extern const power_well_ops_table vlv_dpio_common_well_ops;
extern const power_well_ops_table chv_pipe_well_ops;
extern const power_well_ops_table chv_dpio_common_well_ops;

// One platform's wells in switch-on order.
struct power_well_table {
    const power_well_description* wells;
    int count;
    u64 skip_ids;  // ids left out on this platform (bit per id)
};

// The device's table (no wells without display).
power_well_table intel_power_well_table_of(const vyra_device* dev);

// Fills power_domains::wells from the table, leaving out the skipped ids:
// 0 or -12.
[[nodiscard]] int intel_power_wells_build(vyra_device* dev, const power_well_description* table, int count,
                                          u64 skip_mask);

// ---------------------------------------------------------------------------
// What the well operations use of other areas, declared here until their
// own headers exist.

// Display core.
void i830_pipe_force_on(vyra_device* dev, int pipe);
void i830_pipe_force_off(vyra_device* dev, int pipe);

// Outputs and Type-C ports.
digital_port* intel_aux_ch_to_digital_port(vyra_device* dev, int aux_ch);
int intel_dig_port_port(const digital_port* dig_port);
bool intel_dig_port_tc_legacy(const digital_port* dig_port);
bool tc_cold_requires_aux_power(digital_port* dig_port);

// BROXTON/GEMINILAKE DDI PHYs.
void bxt_phy_power_on(vyra_device* dev, int phy);
void bxt_phy_power_off(vyra_device* dev, int phy);
bool bxt_phy_is_on(vyra_device* dev, int phy);
bool bxt_phy_state_ok(vyra_device* dev, int phy);
// A port's drive level: voltage swing margin, transition scale (and its
// enable) and de-emphasis.
void bxt_phy_set_signal_levels(vyra_device* dev, int port, u8 margin, u8 scale, bool scale_enable, u8 deemphasis);
// The lane latency optimisation mask the port's PHY lanes run with.
u8 bxt_phy_get_lane_optim(vyra_device* dev, int port);

// Panel power sequencers: forget their state (DC9 without a PCH), unlock
// their registers (leaving DC9).
void intel_pps_forget_all_states(vyra_device* dev);
void intel_pps_unlock_all_regs(vyra_device* dev);

// DC states and the display core's initialisation per platform.
void intel_dc_states_init(vyra_device* dev);
void icl_display_core_init(vyra_device* dev, bool resume);
void bxt_display_core_init(vyra_device* dev, bool resume);
void skl_display_core_init(vyra_device* dev, bool resume);
void intel_pch_reset_handshake(vyra_device* dev, bool enable);
void hsw_assert_cdclk(vyra_device* dev);
void chv_power_domains_init_hw(vyra_device* dev);
void vlv_power_domains_init_hw(vyra_device* dev);

}  // namespace vmod
