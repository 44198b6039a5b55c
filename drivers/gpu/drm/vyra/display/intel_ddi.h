// DDI ports: the transcoder's DDI function, the port's buffer and DP
// transport, drive levels per PHY, clock routing from the shared PLLs to the
// ports, and the hardware readout of a port.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct digital_port;
struct driver_connector;
struct drm_kms_connector;
struct drm_kms_connector_state;
struct intel_dp;
struct intel_encoder;
struct intel_shared_dpll;
struct vyra_device;

// The DP drive setting of each buffer translation row: voltage swing in
// bits 1..0, pre-emphasis in bits 4..3 (DPCD TRAINING_LANEx_SET layout).
inline constexpr u8 index_to_dp_signal_levels[10] = {0x00, 0x08, 0x10, 0x18, 0x01, 0x09, 0x11, 0x02, 0x0a, 0x03};

// ---------------------------------------------------------------------------
// Transcoder function, port buffer and DP transport.

u32 intel_ddi_transcoder_func_value(intel_encoder* encoder, const crtc_state* cstate);
void intel_ddi_transcoder_func_configure(intel_encoder* encoder, const crtc_state* cstate);
void intel_ddi_transcoder_func_enable(intel_encoder* encoder, const crtc_state* cstate);
void intel_ddi_transcoder_func_disable(const crtc_state* cstate);
void intel_ddi_transcoder_clock_select(intel_encoder* encoder, const crtc_state* cstate);
void intel_ddi_transcoder_clock_deselect(const crtc_state* cstate);
// The DP transport registers of a state: the port's below display version
// 12, else the (MST master) transcoder's.
vyra_reg intel_ddi_dp_tp_ctl_reg(intel_encoder* encoder, const crtc_state* cstate);
vyra_reg intel_ddi_dp_tp_status_reg(intel_encoder* encoder, const crtc_state* cstate);
// Sets the DP state's port_reg_value; writes nothing.
void intel_ddi_dp_buf_ctl_prepare(intel_encoder* encoder, int port_clock, int lane_count);
void intel_ddi_buf_disable(intel_encoder* encoder, const crtc_state* cstate);
void intel_ddi_wait_buf_idle(vyra_device* dev, port port);
// DP link hooks of DDI ports.
void intel_ddi_link_retrain_prepare(intel_dp* dp, const crtc_state* cstate);
void intel_ddi_link_train_pattern_set(intel_dp* dp, const crtc_state* cstate, u8 pattern);
void intel_ddi_link_train_idle(intel_dp* dp, const crtc_state* cstate);
void intel_ddi_sink_fec_ready(intel_dp* dp, bool fec);
void intel_ddi_fec_enable(intel_encoder* encoder, const crtc_state* cstate);
void intel_ddi_dp_msa_program(const crtc_state* cstate, const drm_kms_connector_state* conn_state);
void intel_ddi_mso_program(const crtc_state* cstate);
void intel_ddi_tc_dp_mode_program(digital_port* dig_port, int lane_count);
void intel_ddi_combo_lanes_power_up(intel_encoder* encoder, int lane_count);

// ---------------------------------------------------------------------------
// Drive levels.

// The buffer translation row of lane 0's requested drive setting.
int intel_ddi_dp_level(intel_dp* dp);
u8 intel_ddi_preemph_max_level(intel_dp* dp);
u8 intel_ddi_voltage_max_level(intel_dp* dp, const crtc_state* cstate);
// signal_levels_set hooks.
void snps_ddi_signal_levels_apply(intel_dp* dp, const crtc_state* cstate);
void tgl_ddi_signal_levels_set(intel_dp* dp, const crtc_state* cstate);
void icl_ddi_signal_levels_set(intel_dp* dp, const crtc_state* cstate);
void bxt_ddi_signal_levels_set(intel_dp* dp, const crtc_state* cstate);
void hsw_ddi_signal_levels_apply(intel_dp* dp, const crtc_state* cstate);
// PHY routines.
void icl_ddi_combo_signal_levels_apply(intel_encoder* encoder, const crtc_state* cstate, int level);
void icl_ddi_mg_signal_levels_apply(intel_encoder* encoder, const crtc_state* cstate, int level);
void tgl_ddi_dkl_signal_levels_apply(intel_encoder* encoder, const crtc_state* cstate, int level);
void bxt_ddi_signal_levels_apply(intel_encoder* encoder, const crtc_state* cstate, int level);
void hsw_ddi_load_buf_trans_table(intel_encoder* encoder, const crtc_state* cstate);
void skl_ddi_iboost_set(intel_encoder* encoder, const crtc_state* cstate, int level);
void skl_ddi_iboost_write(vyra_device* dev, port port, u8 iboost);
// Installs the DP link hooks of a DDI port in its DP state.
void intel_ddi_set_dp_link_hooks(digital_port* dig_port);

// ---------------------------------------------------------------------------
// Port clock routing: clock_on / clock_off / clock_is_on hooks per family.

void hsw_ddi_clock_on(intel_encoder* encoder, const crtc_state* cstate);
void hsw_ddi_clock_off(intel_encoder* encoder);
bool hsw_ddi_clock_is_on(intel_encoder* encoder);
void skl_ddi_clock_on(intel_encoder* encoder, const crtc_state* cstate);
void skl_ddi_clock_off(intel_encoder* encoder);
bool skl_ddi_clock_is_on(intel_encoder* encoder);
void icl_ddi_combo_clock_on(intel_encoder* encoder, const crtc_state* cstate);
void icl_ddi_combo_clock_off(intel_encoder* encoder);
bool icl_ddi_combo_clock_is_on(intel_encoder* encoder);
void icl_ddi_tc_clock_on(intel_encoder* encoder, const crtc_state* cstate);
void icl_ddi_tc_clock_off(intel_encoder* encoder);
bool icl_ddi_tc_clock_is_on(intel_encoder* encoder);
void jsl_ddi_tc_clock_on(intel_encoder* encoder, const crtc_state* cstate);
void jsl_ddi_tc_clock_off(intel_encoder* encoder);
bool jsl_ddi_tc_clock_is_on(intel_encoder* encoder);
void dg1_ddi_clock_on(intel_encoder* encoder, const crtc_state* cstate);
void dg1_ddi_clock_off(intel_encoder* encoder);
bool dg1_ddi_clock_is_on(intel_encoder* encoder);
void rkl_ddi_clock_on(intel_encoder* encoder, const crtc_state* cstate);
void rkl_ddi_clock_off(intel_encoder* encoder);
bool rkl_ddi_clock_is_on(intel_encoder* encoder);
void adls_ddi_clock_on(intel_encoder* encoder, const crtc_state* cstate);
void adls_ddi_clock_off(intel_encoder* encoder);
bool adls_ddi_clock_is_on(intel_encoder* encoder);
// Installs the family's trio of clock hooks in the encoder (DG2 excepted:
// its Synopsys PLL hooks belong to the PHY code).
void intel_ddi_pick_clock_hooks(intel_encoder* encoder);
// For the FDI link: clock_on when the encoder has one.
void intel_ddi_encoder_enable_clock(intel_encoder* encoder, const crtc_state* cstate);
// Readout sanitiser: gates the clock of a port found disabled.
void intel_ddi_gate_unused_clocks(intel_encoder* encoder);

// ---------------------------------------------------------------------------
// Hardware readout.

void intel_ddi_find_pipes(intel_encoder* encoder, u8* pipe_mask, bool* is_mst);
bool intel_ddi_read_hw_state(intel_encoder* encoder, pipe* pipe);
bool intel_ddi_connector_read_hw_state(driver_connector* connector);
void hsw_ddi_read_clock_config(intel_encoder* encoder, crtc_state* cstate);
void skl_ddi_read_config(intel_encoder* encoder, crtc_state* cstate);
void bxt_ddi_read_config(intel_encoder* encoder, crtc_state* cstate);
void dg2_ddi_read_config(intel_encoder* encoder, crtc_state* cstate);
void icl_ddi_combo_read_config(intel_encoder* encoder, crtc_state* cstate);
void icl_ddi_tc_read_config(intel_encoder* encoder, crtc_state* cstate);
void dg1_ddi_read_config(intel_encoder* encoder, crtc_state* cstate);
void rkl_ddi_read_config(intel_encoder* encoder, crtc_state* cstate);
void adls_ddi_read_config(intel_encoder* encoder, crtc_state* cstate);
void intel_ddi_read_pll_config(intel_encoder* encoder, crtc_state* cstate, intel_shared_dpll* pll);
// The shared PLL that the encoder's combo PHY selects in the DDI clock
// configuration (display version 11).
intel_shared_dpll* icl_ddi_combo_pll_read(intel_encoder* encoder);
void intel_ddi_read_common_config(intel_encoder* encoder, crtc_state* cstate);
// The port-sync master of a transcoder, INVALID_TRANSCODER when none.
transcoder intel_ddi_port_sync_master_read(vyra_device* dev, transcoder cpu_transcoder);
// The pipes the pipe splitter serves.
u8 intel_ddi_splitter_pipe_mask(const vyra_device* dev);
// The lowest voltage level the port clock needs (display version 11 on).
void intel_ddi_min_voltage_for_clock(vyra_device* dev, crtc_state* cstate);

}  // namespace vmod
