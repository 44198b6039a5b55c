// The enabling and disabling hooks of a DDI encoder: port power, clock,
// PHY drive levels, link training and the transcoder's DDI function on the
// way up; the same given back in reverse on the way down.
#include "drivers/gpu/drm/vyra/display/intel_audio.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc_state.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_buf_trans.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_dpio_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_link_training.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_sdp.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_sink_power.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_drrs.h"
#include "drivers/gpu/drm/vyra/display/intel_snps_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_fifo_underrun.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"
#include "drivers/gpu/drm/vyra/display/intel_link_m_n.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_enable.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pps.h"
#include "drivers/gpu/drm/vyra/display/intel_psr.h"
#include "drivers/gpu/drm/vyra/display/intel_tc.h"
#include "drivers/gpu/drm/vyra/display/intel_vdsc.h"
#include "drivers/gpu/drm/vyra/display/intel_vrr.h"
#include "drivers/gpu/drm/vyra/display/intel_backlight.h"
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/skl_scaler.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_print.h>
#include <runtime/printk_file.h>
#include <vantu/delay.h>

namespace vmod {

namespace {

// Both tests are needed: tc_mode counts only for a port on a Type-C PHY. The IO power reference is
// skipped on enable and on disable by this same test, so the mode has to stay the same between the
// two.
bool seq_tbt_mode(vyra_device* dev, digital_port* dig_port)
{
    return intel_phy_is_tc(dev, intel_phy_of_port(dev, dig_port->encoder.port)) &&
           dig_port->tc_mode == TC_PORT_TBT_ALT;
}

// AUX channel A uses the AUX_IO_A domain instead of the port's usual AUX domain. Acquire and
// release both compute the domain here, which keeps the reference balanced against the same
// domain.
power_domain seq_aux_domain(digital_port* dig_port)
{
    return dig_port->aux_channel == AUX_CH_A ? power_domain::AUX_IO_A : intel_dig_port_aux_power_domain(dig_port);
}

// The field holds a single handle, so the previous reference must be dropped before another is
// taken. The warning only reports a handle that is still there; the acquire goes ahead either way.
void seq_take_io(vyra_device* dev, digital_port* dig_port, bool warn)
{
    if (warn)
        vyra_warn_on(dev, dig_port->ddi_io_wakeref, "drm_WARN_ON(dig_port->ddi_io_wakeref)");
    dig_port->ddi_io_wakeref = intel_display_power_acquire(dev, dig_port->io_power_domain);
}

void seq_drop_io(vyra_device* dev, digital_port* dig_port)
{
    intel_wakeref_t ref = dig_port->ddi_io_wakeref;
    // Zero stands for no reference. The field is cleared before the release, so a second call, or
    // a call after an enable that took no IO power, releases nothing.
    dig_port->ddi_io_wakeref = 0;
    if (ref)
        intel_display_power_release(dev, dig_port->io_power_domain, ref);
}

void seq_clock_on(intel_encoder* encoder, const crtc_state* cs)
{
    // The clock hook is optional; an encoder without one skips the step. The same holds for
    // switching the clock off.
    if (encoder->clock_on)
        encoder->clock_on(encoder, cs);
}

void seq_clock_off(intel_encoder* encoder)
{
    if (encoder->clock_off)
        encoder->clock_off(encoder);
}

// True for an active LSPCON whose sink is HDMI. The port then runs the DP sequence but still has
// infoframes programmed at the end of it.
bool seq_lspcon_hdmi(digital_port* dig_port) { return dig_port->lspcon.active && dig_port->dp.sink_is_hdmi; }

// Steps every DP family starts with: link parameters, eDP panel power and
// the port clock, then the IO power reference outside Thunderbolt mode.
void dp_seq_start(vyra_device* dev, intel_encoder* encoder, digital_port* dig_port, const crtc_state* cs, bool warn_io)
{
    intel_dp* dp = &dig_port->dp;
    intel_dp_store_link_params(dp, cs->port_clock, cs->lane_count);
    // An eDP panel must have power before the sink writes and the link training that the callers
    // do next, since both need a panel that answers.
    if (encoder->type == INTEL_OUTPUT_EDP)
        intel_pps_edp_panel_on(dp);
    seq_clock_on(encoder, cs);
    // In Thunderbolt mode ddi_io_wakeref is left alone, and the disable path skips the matching
    // drop.
    if (!seq_tbt_mode(dev, dig_port))
        seq_take_io(dev, dig_port, warn_io);
}

// DP bring-up for display versions below 12. Unlike the two newer variants it does not configure
// the transcoder function here; that waits for intel_ddi_enable_output. The order is power and
// clock, drive levels, lanes and buffer, sink setup, training, then FEC and compression.
void hsw_dp_prepare_enable(vyra_device* dev, intel_encoder* encoder, digital_port* dig_port, const crtc_state* cs,
                           const drm_kms_connector_state* conn_state)
{
    intel_dp* dp = &dig_port->dp;
    bool is_mst = intel_crtc_has_type(cs, INTEL_OUTPUT_DP_MST);
    port port = encoder->port;
    if (DISPLAY_VER(dev) == 11)
        vyra_warn_on(dev, is_mst && port == PORT_A, "drm_WARN_ON(is_mst && port == PORT_A)");
    else
        vyra_warn_on(dev, is_mst && (port == PORT_A || port == PORT_E),
                     "drm_WARN_ON(is_mst && (port == PORT_A || port == PORT_E))");
    dp_seq_start(dev, encoder, dig_port, cs, true);
    intel_ddi_tc_dp_mode_program(dig_port, cs->lane_count);
    int level = intel_ddi_dp_level(dp);
    // The first two branches apply one chosen level. The last loads the port's translation table
    // instead and does not use the level computed above.
    if (DISPLAY_VER(dev) == 11)
        icl_ddi_mg_signal_levels_apply(encoder, cs, level);
    else if (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE))
        bxt_ddi_signal_levels_apply(encoder, cs, level);
    else
        hsw_ddi_load_buf_trans_table(encoder, cs);
    intel_ddi_combo_lanes_power_up(encoder, cs->lane_count);
    intel_ddi_dp_buf_ctl_prepare(encoder, cs->port_clock, cs->lane_count);
    // The sink has to be awake before the setup writes and the training below. For MST this
    // wake-up is not done here, as one link can carry several streams.
    if (!is_mst)
        intel_dp_sink_power_state_write(dp, DP_SET_POWER_D0);
    intel_dp_pcon_mode_setup(dp, cs);
    intel_dp_sink_dsc_switch(dp, cs, true);
    // The sink is told about FEC before training, while the source side is enabled only after
    // training has run; DisplayPort requires this order.
    intel_ddi_sink_fec_ready(dp, cs->fec_enable);
    intel_dp_train_link(dp, cs);
    // Ending training is put off in two cases. Port A before version 9 finishes in
    // dp_enable_output, and ports in port sync are finished together from the master's enable. For
    // example, port B on version 8 without sync ends training here, but port A on version 8 does
    // not.
    if ((port != PORT_A || DISPLAY_VER(dev) >= 9) && !intel_crtc_in_port_sync(cs))
        intel_dp_end_link_training(dp, cs);
    intel_ddi_fec_enable(encoder, cs);
    // On these versions the transcoder clock is selected here only for non-MST outputs, and the
    // disable path deselects it under the same condition.
    if (!is_mst)
        intel_ddi_transcoder_clock_select(encoder, cs);
    // Compression is not started here for a pipe that is part of a joined pair.
    if (!cs->bigjoiner)
        intel_vdsc_program_and_enable(encoder, cs);
    (void)conn_state;
}

// DP bring-up for display version 12 and up, except DG2. The transcoder clock and function are set
// up before the link is trained, for MST too. The function is only configured at this point;
// intel_ddi_enable_output turns it on later.
void tgl_dp_prepare_enable(vyra_device* dev, intel_encoder* encoder, digital_port* dig_port, const crtc_state* cs)
{
    intel_dp* dp = &dig_port->dp;
    bool is_mst = intel_crtc_has_type(cs, INTEL_OUTPUT_DP_MST);
    dp_seq_start(dev, encoder, dig_port, cs, true);
    intel_ddi_tc_dp_mode_program(dig_port, cs->lane_count);
    intel_ddi_transcoder_clock_select(encoder, cs);
    intel_ddi_transcoder_func_configure(encoder, cs);
    tgl_ddi_dkl_signal_levels_apply(encoder, cs, intel_ddi_dp_level(dp));
    intel_ddi_combo_lanes_power_up(encoder, cs->lane_count);
    if (GRAPHICS_VER(dev) >= 12)
        intel_ddi_mso_program(cs);
    intel_ddi_dp_buf_ctl_prepare(encoder, cs->port_clock, cs->lane_count);
    if (!is_mst)
        intel_dp_sink_power_state_write(dp, DP_SET_POWER_D0);
    intel_dp_pcon_mode_setup(dp, cs);
    intel_dp_sink_dsc_switch(dp, cs, true);
    intel_ddi_sink_fec_ready(dp, cs->fec_enable);
    // The converter's own FRL link and its DSC settings are handled before the DP link to it is
    // trained.
    intel_dp_pcon_frl_train(dp, cs);
    intel_dp_pcon_dsc_setup(dp, cs);
    intel_dp_train_link(dp, cs);
    // A port in port sync stays in training here, so that the master can release all the
    // synchronised links close together in dp_enable_output.
    if (!intel_crtc_in_port_sync(cs))
        intel_dp_end_link_training(dp, cs);
    intel_ddi_fec_enable(encoder, cs);
    if (!cs->bigjoiner)
        intel_vdsc_program_and_enable(encoder, cs);
}

// DP bring-up for DG2. It follows the version 12 order but sets the drive level through the SNPS
// PHY, and has no Type-C mode, combo lane or protocol converter steps. It passes false for the IO
// warning, so a handle still held is not reported.
void dg2_dp_prepare_enable(vyra_device* dev, intel_encoder* encoder, digital_port* dig_port, const crtc_state* cs)
{
    intel_dp* dp = &dig_port->dp;
    bool is_mst = intel_crtc_has_type(cs, INTEL_OUTPUT_DP_MST);
    dp_seq_start(dev, encoder, dig_port, cs, false);
    intel_ddi_transcoder_clock_select(encoder, cs);
    intel_ddi_transcoder_func_configure(encoder, cs);
    intel_snps_phy_program_tx_eq(encoder, cs, intel_ddi_dp_level(dp));
    intel_ddi_dp_buf_ctl_prepare(encoder, cs->port_clock, cs->lane_count);
    if (!is_mst)
        intel_dp_sink_power_state_write(dp, DP_SET_POWER_D0);
    intel_dp_sink_dsc_switch(dp, cs, true);
    intel_ddi_sink_fec_ready(dp, cs->fec_enable);
    intel_dp_train_link(dp, cs);
    if (!intel_crtc_in_port_sync(cs))
        intel_dp_end_link_training(dp, cs);
    intel_ddi_fec_enable(encoder, cs);
    intel_vdsc_program_and_enable(encoder, cs);
}

// The HDMI counterpart of the DP variants, with no training. The dual-mode adapter's TMDS output
// is switched on first and is the last thing switched off in intel_ddi_finish_disable. Drive
// levels and the port buffer wait for hdmi_enable_output.
void hdmi_prepare_enable(intel_encoder* encoder, digital_port* dig_port, const crtc_state* cs,
                         const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_hdmi_dual_mode_tmds_switch(&dig_port->hdmi, true);
    seq_clock_on(encoder, cs);
    seq_take_io(dev, dig_port, true);
    intel_ddi_tc_dp_mode_program(dig_port, cs->lane_count);
    intel_ddi_transcoder_clock_select(encoder, cs);
    if (dig_port->infoframes_program)
        dig_port->infoframes_program(encoder, cs->has_infoframe, cs, conn_state);
}

// The HDMI drive level of the port: the VBT's level shift, else the
// table's default row.
int hdmi_level(intel_encoder* encoder, const crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    int default_row = 0;
    int n = intel_ddi_hdmi_level_count(encoder, cs, &default_row);
    // With no rows to choose from, 0 is returned and the VBT is not consulted.
    if (n == 0)
        return 0;
    int level = intel_bios_hdmi_level_shift(dev, encoder->port);
    // A negative shift means the VBT gives no value. The default row then goes through the same
    // range check as a VBT value.
    if (level < 0)
        level = default_row;
    // The result must index an existing row, so a larger value falls back to the last one. With n
    // = 10, a shift of 12 gives level 9, a shift of 4 stays 4, and a shift of -1 gives
    // default_row. The flag is static, so the warning appears once for all ports together.
    if (level >= n) {
        static bool warned;
        if (!warned) {
            warned = true;
            vyra_warn_on(dev, true, "drm_WARN_ON_ONCE(level >= n_entries)");
        }
        level = n - 1;
    }
    return level;
}

// Before display version 9 other than BROXTON: the HDMI row goes into
// translation entry 9 of the port.
void hsw_hdmi_buf_trans_write(intel_encoder* encoder, const crtc_state* cs, int level)
{
    vyra_device* dev = encoder_device(encoder);
    int n = 0;
    const intel_ddi_buf_trans* table = encoder->buf_trans_table ? encoder->buf_trans_table(encoder, cs, &n) : nullptr;
    // The row is checked against this table's own count. Without a usable row nothing is written
    // and entry 9 keeps what it held.
    if (!table || level >= table->row_count) {
        static bool warned;
        if (!warned) {
            warned = true;
            vyra_warn_on(dev, true, "drm_WARN_ON_ONCE(!ddi_translations)");
        }
        return;
    }
    u32 port = static_cast<u32>(encoder->port);
    // The level picks the row to read, while the destination is fixed: level 3 reads entries[3]
    // and still writes entry 9.
    u32 trans1 = table->entries[level].hsw.trans1;
    // The balance leg is added only on version 9 parts other than BROXTON, and only when the VBT
    // gives a non-zero HDMI boost for this port.
    if (DISPLAY_VER(dev) == 9 && !IS_PLATFORM(dev, INTEL_BROXTON) &&
        intel_bios_hdmi_iboost_level(intel_bios_port_child_data(dev, encoder->port)))
        trans1 |= DDI_BUF_BALANCE_LEG_ENABLE;
    intel_de_write(dev, DDI_BUF_TRANS_LO(port, 9), trans1);
    intel_de_write(dev, DDI_BUF_TRANS_HI(port, 9), table->entries[level].hsw.trans2);
}

// SKYLAKE family: the training override of the transcoder paired with the
// port is pulsed for 1 us.
void skl_hdmi_training_override(vyra_device* dev, port port)
{
    transcoder t = TRANSCODER_EDP;
    switch (port) {
    case PORT_A: t = TRANSCODER_EDP; break;
    case PORT_B: t = TRANSCODER_A; break;
    case PORT_C: t = TRANSCODER_B; break;
    case PORT_D: t = TRANSCODER_C; break;
    // Port E shares transcoder A's register with port B, so it needs its own pair of bits, chosen
    // below.
    case PORT_E: t = TRANSCODER_A; break;
    default: vyra_warn_on(dev, true, "drm_WARN_ON(port < PORT_A || port > PORT_E)"); break;
    }
    // Port E uses bits 16 and 17 (0x30000), the other ports bits 18 and 19 (0xC0000). For port C
    // this sets bits 18 and 19 in the register of TRANSCODER_B.
    u32 bits = port == PORT_E ? (3u << 16) : (3u << 18);
    u32 val = intel_de_read(dev, CHICKEN_TRANS(t)) | bits;
    intel_de_write(dev, CHICKEN_TRANS(t), val);
    // The read back pushes the write out to the device, so the 1 us is counted from when the bits
    // are really set. Without it the set and clear writes could arrive closer together.
    intel_de_posting_read(dev, CHICKEN_TRANS(t));
    udelay_us(1);
    intel_de_write(dev, CHICKEN_TRANS(t), val & ~bits);
}

void hdmi_enable_output(intel_encoder* encoder, digital_port* dig_port, const crtc_state* cs,
                        const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    drm_kms_connector* connector = conn_state ? conn_state->connector : nullptr;
    int level = hdmi_level(encoder, cs);
    // The sink learns the scrambling and clock ratio before the port buffer starts to send. A
    // failure is only logged, and the output is enabled all the same.
    if (connector && !intel_hdmi_set_sink_scrambling(encoder, connector, cs->hdmi_high_tmds_clock_ratio,
                                                     cs->hdmi_scrambling))
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                         "[CONNECTOR:%d:%s] Failed to configure sink scrambling/TMDS bit clock ratio\n",
                         connector->base.id, connector->name);
    if (IS_PLATFORM(dev, INTEL_DG2))
        intel_snps_phy_program_tx_eq(encoder, cs, -1);
    else if (DISPLAY_VER(dev) >= 12)
        tgl_ddi_dkl_signal_levels_apply(encoder, cs, level);
    else if (DISPLAY_VER(dev) == 11)
        icl_ddi_mg_signal_levels_apply(encoder, cs, level);
    else if (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE))
        bxt_ddi_signal_levels_apply(encoder, cs, level);
    else
        hsw_hdmi_buf_trans_write(encoder, cs, level);
    // These steps apply to the same parts that get the balance leg, after the translation entry is
    // written and before the buffer is enabled.
    if (DISPLAY_VER(dev) == 9 && !IS_PLATFORM(dev, INTEL_BROXTON)) {
        skl_ddi_iboost_set(encoder, cs, level);
        skl_hdmi_training_override(dev, encoder->port);
    }
    intel_ddi_combo_lanes_power_up(encoder, cs->lane_count);
    // The buffer is enabled only after the drive levels and lanes are set, since this write starts
    // the output. HDMI has no link training, so the port's kept bits plus the enable bit are
    // enough. Audio follows once the port is running.
    intel_de_write(dev, DDI_BUF_CTL(encoder->port), dig_port->port_buf_bits | DDI_BUF_CTL_ENABLE);
    if (cs->has_audio)
        intel_audio_output_enable(encoder, cs, conn_state);
}

void dp_enable_output(display_atomic_state* state, intel_encoder* encoder, digital_port* dig_port,
                      const crtc_state* cs, const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dp* dp = &dig_port->dp;
    // This finishes the training that hsw_dp_prepare_enable left open for port A before version 9.
    if (encoder->port == PORT_A && DISPLAY_VER(dev) <= 8)
        intel_dp_end_link_training(dp, cs);
    intel_dp_edp_backlight_on(cs, conn_state);
    intel_psr_enable(dp, cs, conn_state);
    // SDPs are skipped only when an active LSPCON drives a sink that is not HDMI. A port without
    // LSPCON always programs them.
    if (!(dig_port->lspcon.active && !dp->sink_is_hdmi))
        intel_dp_program_sdps(encoder, true, cs, conn_state);
    intel_drrs_enable(dp, cs);
    if (cs->has_audio)
        intel_audio_output_enable(encoder, cs, conn_state);
    // Only a port sync master goes on from here. A slave has an empty mask and returns with its
    // training still open, so the slaves must be enabled before their master.
    if (!cs->sync_mode_slaves_mask || !state)
        return;
    // Port sync: the slaves end training first, then the master.
    for (int i = 0; i < state->base.num_connector; i++) {
        drm_kms_connector* c = state->base.connectors[i].ptr;
        drm_kms_connector_state* ncs = state->base.connectors[i].new_state;
        if (!c || !ncs || !ncs->crtc)
            continue;
        crtc_state* slave = intel_atomic_new_crtc_state(state, to_intel_crtc(ncs->crtc));
        // A slave is recognised by its master_transcoder naming this state's transcoder.
        // Connectors without a CRTC in the new state were passed over above.
        if (!slave || slave->master_transcoder != cs->cpu_transcoder)
            continue;
        intel_dp* slave_dp = intel_encoder_dp_output(ncs->routed_encoder);
        if (slave_dp)
            intel_dp_end_link_training(slave_dp, slave);
    }
    // The pause separates the slaves' end of training from the master's, which comes last.
    zuv_delay_us(200, 200);
    intel_dp_end_link_training(dp, cs);
}

}  // namespace

// ---------------------------------------------------------------------------
// Enabling.

void intel_ddi_tc_update_prepare(display_atomic_state* state, intel_encoder* encoder, intel_crtc* crtc)
{
    // The link reference taken here covers only the update and is given back by
    // intel_ddi_tc_update_finish. It is separate from the one intel_ddi_prepare_pll takes for as
    // long as the output is on.
    vyra_device* dev = encoder_device(encoder);
    const crtc_state* ncs = crtc && state ? intel_atomic_new_crtc_state(state, crtc) : nullptr;
    // With no CRTC or no new state, for instance when the port is being switched off, one lane is
    // asked for.
    int lanes = ncs ? ncs->lane_count : 1;
    if (crtc)
        vyra_warn_on(dev, crtc->active, "drm_WARN_ON(crtc && crtc->active)");
    intel_tc_link_acquire(intel_encoder_to_dig_port(encoder), lanes);
    // The PLL choice is refreshed after the link is acquired, because the port's Type-C mode can
    // decide which PLL applies. An inactive CRTC needs no PLL.
    if (ncs && ncs->hw.active)
        intel_dpll_update_active_for_crtc(state, crtc, encoder);
}

void intel_ddi_tc_update_finish(display_atomic_state*, intel_encoder* encoder, intel_crtc*)
{
    intel_tc_link_release(intel_encoder_to_dig_port(encoder));
}

void intel_ddi_prepare_pll(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                           const drm_kms_connector_state*)
{
    vyra_device* dev = encoder_device(encoder);
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    bool is_tc = intel_phy_is_tc(dev, intel_phy_of_port(dev, encoder->port));
    // The Type-C link is held before AUX power is requested, and on the way down it is released
    // after AUX power. This keeps the port's mode settled while the AUX domain is in use.
    if (is_tc)
        intel_tc_link_acquire(dig_port, cs->lane_count);
    // A Type-C port takes AUX power even for HDMI. intel_ddi_finish_disable repeats this condition
    // against the old state, so the two must be changed together.
    if (intel_crtc_has_dp_encoder(cs) || is_tc) {
        vyra_warn_on(dev, dig_port->aux_wakeref, "drm_WARN_ON(dig_port->aux_wakeref)");
        dig_port->aux_wakeref = intel_display_power_acquire(dev, seq_aux_domain(dig_port));
    }
    // The FIA lane count is set only outside Thunderbolt mode.
    if (is_tc && dig_port->tc_mode != TC_PORT_TBT_ALT)
        intel_tc_fia_lane_count_set(dig_port, cs->lane_count);
    else if (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE))
        bxt_phy_set_lane_optim(dev, encoder->port, cs->lane_lat_optim_mask);
}

void intel_ddi_prepare_enable(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                              const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    vyra_warn_on(dev, cs->has_pch_encoder, "drm_WARN_ON(crtc_state->has_pch_encoder)");
    // Underrun reporting is switched on before the pipe starts, so that errors from its first
    // frames are caught.
    intel_cpu_fifo_underrun_report_set(dev, crtc_of_state(cs)->pipe, true);
    if (intel_crtc_has_type(cs, INTEL_OUTPUT_HDMI)) {
        hdmi_prepare_enable(encoder, dig_port, cs, conn_state);
        return;
    }
    if (IS_PLATFORM(dev, INTEL_DG2))
        dg2_dp_prepare_enable(dev, encoder, dig_port, cs);
    else if (DISPLAY_VER(dev) >= 12)
        tgl_dp_prepare_enable(dev, encoder, dig_port, cs);
    else
        hsw_dp_prepare_enable(dev, encoder, dig_port, cs, conn_state);
    // For MST the main stream attributes and the M/N values are not programmed here, because they
    // belong to a stream and not to the shared link.
    if (!intel_crtc_has_type(cs, INTEL_OUTPUT_DP_MST)) {
        intel_ddi_dp_msa_program(cs, conn_state);
        intel_dp_program_m_n(cs, INTEL_DP_M_N_SET1);
    }
    if (seq_lspcon_hdmi(dig_port) && dig_port->infoframes_program)
        dig_port->infoframes_program(encoder, cs->has_infoframe, cs, conn_state);
}

void intel_ddi_enable_output(display_atomic_state* state, intel_encoder* encoder, const crtc_state* cs,
                             const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    vyra_warn_on(dev, cs->has_pch_encoder, "drm_WARN_ON(crtc_state->has_pch_encoder)");
    // The second pipe of a joined pair does not drive the port, so it skips the transcoder
    // function but still has its pipe and vblank enabled below.
    if (!cs->bigjoiner_slave)
        intel_ddi_transcoder_func_enable(encoder, cs);
    intel_vrr_enable(encoder, cs);
    // The pipe starts only after the transcoder function and variable refresh are set up. The
    // port-specific part follows, so PSR, audio and the backlight come on with the pipe already
    // running.
    intel_enable_pipe_transcoder(cs);
    intel_crtc_vblank_enable(cs);
    if (intel_crtc_has_type(cs, INTEL_OUTPUT_HDMI))
        hdmi_enable_output(encoder, dig_port, cs, conn_state);
    else
        dp_enable_output(state, encoder, dig_port, cs, conn_state);
}

void intel_ddi_update_active(display_atomic_state* state, intel_encoder* encoder, const crtc_state* cs,
                             const drm_kms_connector_state* conn_state)
{
    // An update without a full modeset touches DP state only. HDMI is recognised from the CRTC
    // state, MST from the encoder's type.
    if (intel_crtc_has_type(cs, INTEL_OUTPUT_HDMI) || encoder->type == INTEL_OUTPUT_DP_MST)
        return;
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    intel_ddi_dp_msa_program(cs, conn_state);
    intel_psr_update(&dig_port->dp, cs, conn_state);
    intel_dp_program_sdps(encoder, true, cs, conn_state);
    intel_drrs_update(&dig_port->dp, cs);
    intel_backlight_fastset_update(state, encoder, cs, conn_state);
}

// ---------------------------------------------------------------------------
// Disabling.

void intel_ddi_prepare_disable(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                               const drm_kms_connector_state* old_conn_state)
{
    // Audio stops first, while the stream that carries it is still running. This step also covers
    // HDMI, which needs nothing more here.
    if (old_cs->has_audio)
        intel_audio_output_disable(encoder, old_cs, old_conn_state);
    if (intel_crtc_has_type(old_cs, INTEL_OUTPUT_HDMI))
        return;
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    // DRRS and PSR are stopped in the reverse of the order in which dp_enable_output started them.
    intel_drrs_disable(&dig_port->dp, old_cs);
    intel_psr_disable(&dig_port->dp, old_cs);
}

void intel_ddi_disable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                              const drm_kms_connector_state* old_conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    if (intel_crtc_has_type(old_cs, INTEL_OUTPUT_HDMI)) {
        drm_kms_connector* connector = old_conn_state ? old_conn_state->connector : nullptr;
        // Scrambling and the high clock ratio are reset in the sink while the port is still up. As
        // on enable, a failure is only logged.
        if (connector && !intel_hdmi_set_sink_scrambling(encoder, connector, false, false))
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                             "[CONNECTOR:%d:%s] Failed to reset sink scrambling/TMDS bit clock ratio\n",
                             connector->base.id, connector->name);
        return;
    }
    intel_dp* dp = &dig_port->dp;
    // The link no longer counts as trained from here on. The backlight then goes off before the
    // sink's decompression, so the panel is dark while the stream is taken down.
    dp->training_done = false;
    intel_dp_edp_backlight_off(old_conn_state);
    intel_dp_sink_dsc_switch(dp, old_cs, false);
    // The write returns the number of bytes sent, so anything but 1 is a failure. Writing 0 clears
    // the whole register, not just the bit named in the message.
    if (old_cs->vrr.enable && drm_dp_aux_write_dpcd_byte(&dp->aux, DP_DOWNSPREAD_CTRL, 0) != 1)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Failed to %s MSA_TIMING_PAR_IGNORE in the sink\n", "disable");
}

void intel_ddi_finish_disable(display_atomic_state* state, intel_encoder* encoder, const crtc_state* old_cs,
                              const drm_kms_connector_state*)
{
    vyra_device* dev = encoder_device(encoder);
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    bool is_tc = intel_phy_is_tc(dev, intel_phy_of_port(dev, encoder->port));
    bool is_mst = intel_crtc_has_type(old_cs, INTEL_OUTPUT_DP_MST);

    // For MST the pipe and transcoder teardown is not done here. Otherwise vblanks stop first,
    // then the pipe, and only then the transcoder function that fed the port.
    if (!is_mst) {
        intel_crtc_vblank_disable(old_cs);
        intel_disable_pipe_transcoder(old_cs);
        intel_vrr_disable(old_cs);
        intel_ddi_transcoder_func_disable(old_cs);
        intel_vdsc_turn_off(old_cs);
        if (DISPLAY_VER(dev) >= 9)
            skl_pipe_scalers_detach_all(old_cs);
        else
            ilk_panel_fitter_off(old_cs);
    }
    // The main pipe of a joined pair also cleans up after its partner. The partner's old state is
    // used because it describes what was running, and without an atomic state it cannot be looked
    // up.
    if (old_cs->bigjoiner && !old_cs->bigjoiner_slave && old_cs->bigjoiner_linked_crtc && state) {
        const crtc_state* second = intel_atomic_old_crtc_state(state, old_cs->bigjoiner_linked_crtc);
        if (second) {
            intel_crtc_vblank_disable(second);
            intel_vdsc_turn_off(second);
            skl_pipe_scalers_detach_all(second);
        }
    }

    if (intel_crtc_has_type(old_cs, INTEL_OUTPUT_HDMI)) {
        if (dig_port->infoframes_program)
            dig_port->infoframes_program(encoder, false, old_cs, nullptr);
        // For HDMI the transcoder clock goes before the port buffer on every version, and the IO
        // power and port clock are dropped only after the buffer is off.
        intel_ddi_transcoder_clock_deselect(old_cs);
        intel_ddi_buf_disable(encoder, old_cs);
        seq_drop_io(dev, dig_port);
        seq_clock_off(encoder);
        intel_hdmi_dual_mode_tmds_switch(&dig_port->hdmi, false);
    } else {
        intel_dp* dp = &dig_port->dp;
        if (!is_mst)
            intel_dp_program_sdps(encoder, false, old_cs, nullptr);
        // The sink is powered down while the port is still up; otherwise it could see the link
        // vanish and raise interrupts. AUX power is still held at this point, which the write
        // needs.
        intel_dp_sink_power_state_write(dp, DP_SET_POWER_D3);
        if (DISPLAY_VER(dev) >= 12) {
            // The MST path skipped the transcoder teardown above, so the port selection and mode
            // are cleared here, before the buffer is disabled.
            if (is_mst)
                intel_de_rmw(dev, TRANS_DDI_FUNC_CTL(*INTEL_INFO(dev), old_cs->cpu_transcoder),
                             TRANS_DDI_PORT_SEL_TGL.mask | TRANS_DDI_MODE_SELECT.mask, 0);
        } else if (!is_mst) {
            intel_ddi_transcoder_clock_deselect(old_cs);
        }
        intel_ddi_buf_disable(encoder, old_cs);
        // From version 12 the transcoder clock is deselected after the buffer is off, for MST too.
        // Earlier versions do it before the buffer, in the branch above, and not for MST.
        if (DISPLAY_VER(dev) >= 12)
            intel_ddi_transcoder_clock_deselect(old_cs);
        if (encoder->type == INTEL_OUTPUT_EDP) {
            // VDD is forced on first so that the panel keeps its supply through the power-off
            // sequence.
            intel_pps_edp_vdd_on(dp);
            intel_pps_edp_panel_off(dp);
        }
        if (!seq_tbt_mode(dev, dig_port))
            seq_drop_io(dev, dig_port);
        seq_clock_off(encoder);
    }

    if (intel_crtc_has_dp_encoder(old_cs) || is_tc) {
        // The handle is cleared before the release, as in seq_drop_io, so AUX power is given back
        // at most once. It comes after all sink writes, which depend on it.
        intel_wakeref_t ref = dig_port->aux_wakeref;
        dig_port->aux_wakeref = 0;
        if (ref)
            intel_display_power_release(dev, seq_aux_domain(dig_port), ref);
    }
    // The link reference from intel_ddi_prepare_pll goes last. Until then tc_mode must hold, since
    // the IO and AUX releases above depend on it.
    if (is_tc)
        intel_tc_link_release(dig_port);
}

}  // namespace vmod
