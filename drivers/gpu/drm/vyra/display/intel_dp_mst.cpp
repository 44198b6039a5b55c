// DisplayPort multi-stream transport: the driver's side of an MST port.
// The topology (sideband messages, ports, the sink's payload table) is the
// port's mst_manager; here are the stream encoders (one per pipe), the
// streams' crtc state, the enable and disable sequences around the shared
// link, and the connectors the manager asks for when ports appear.
//
// The first stream brings the link up through the primary port's hooks and
// the last one takes it down; from display version 12 the stream on the
// lowest transcoder is the master that owns the link's transport, enabled
// first and disabled last.
#include "drivers/gpu/drm/vyra/display/intel_dp_mst.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_audio.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_dpio_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_modes.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_sdp.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_sink_power.h"
#include "drivers/gpu/drm/vyra/display/intel_link_m_n.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_enable.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/skl_scaler.h"
#include "drivers/gpu/drm/vyra/display/intel_hotplug.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_property.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_dp_mst_helper.h>
#include <drm/drm_edid.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// The sideband window of one DPCD transaction, and the payloads a port
// carries at most.
constexpr int mst_sb_io_limit = 16;
constexpr int mst_max_payloads = 3;
// A stream's highest and lowest bits per pixel, and the step between.
constexpr int mst_max_bpp = 24;
// Starting from 24, the search tries 24, then 18, and so on down to the lower limit.
constexpr int mst_bpp_step = 6;
// What mode validation assumes a stream needs at least.
constexpr int mst_min_mode_bpp = 18;
// Modes with a pixel clock below this, 10 MHz, are rejected as too slow by the connector's mode
// validation.
constexpr int mst_min_clock_khz = 10000;
// This bounds only the wait for the source's status bit; the sink's acknowledgement is waited for
// separately through the manager.
constexpr u32 mst_act_timeout_ms = 1;

// The encoder passed in must be the one embedded in an intel_dp_mst_encoder. Passing the primary
// port's own encoder would yield a pointer to unrelated memory.
intel_dp_mst_encoder* mst_enc(intel_encoder* encoder) { return container_of(encoder, &intel_dp_mst_encoder::base); }
intel_dp* mst_enc_dp(intel_encoder* encoder) { return &mst_enc(encoder)->primary->dp; }
intel_dp* mst_conn_dp(drm_kms_connector* connector) { return to_driver_connector(connector)->mst_primary; }

// A connector object can outlive its place in the topology while user space still holds it. The
// probe hooks test this first and answer without asking the manager about the port.
bool mst_conn_unregistered(const drm_kms_connector* connector)
{
    return connector->registration_state == DRM_CONNECTOR_UNREGISTERED;
}

void mst_debug_links(vyra_device* dev, intel_dp* dp)
{
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "active links %d\n", dp->active_mst_links);
}

// ---- Stream state.

int mst_rate_index(intel_dp* dp, int rate)
{
    for (int i = 0; i < dp->num_common_rates; i++)
        if (dp->common_rates[i] == rate)
            return i;
    // A rate that is not in the common list falls back to the highest entry. With an empty list
    // the result is -1, which the caller turns into -EINVAL before it indexes the array.
    return dp->num_common_rates - 1;
}

// The highest bpp from the limits down whose time slots the manager can
// give the stream: the slot count, -EDEADLK to back off, or the last error.
int mst_find_slots(vyra_device* dev, intel_dp* dp, crtc_state* cs, drm_kms_connector_state* conn_state,
                   const link_config_limits* limits)
{
    driver_connector* connector = to_driver_connector(conn_state->connector);
    const drm_kms_mode* adjusted = &cs->hw.adjusted_mode;
    // The bandwidth of one time slot depends on link rate and lane count, which are fixed before
    // this call, so one value serves each bpp tried.
    int pbn_per_slot = drm_dp_mst_pbn_divider(&dp->mst_mgr, cs->port_clock, cs->lane_count);
    // This value is what the caller gets when the bpp range is empty and the loop body does not
    // run.
    int slots = -EINVAL;
    for (int bpp = limits->max_bpp; bpp >= limits->min_bpp; bpp -= mst_bpp_step) {
        // The bpp and the PBN derived from it are written into the state on each try, so after the
        // break they describe the accepted attempt. If 24 bpp gets no slots and 18 does, the state
        // is left with 18 and its PBN.
        cs->pipe_bpp = bpp;
        cs->pbn = drm_dp_mode_to_pbn(adjusted->crtc_clock, bpp, false);
        slots = drm_dp_mst_state_claim_slots(conn_state->owner_state, &dp->mst_mgr, connector->port, cs->pbn,
                                             pbn_per_slot);
        // A lock conflict must go up at once so that the caller can back off and restart; trying a
        // lower bpp would not resolve it. Other errors just move on to the next bpp.
        if (slots == -EDEADLK || slots >= 0)
            break;
    }
    if (slots < 0 && slots != -EDEADLK)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "failed finding vcpi slots:%d\n", slots);
    return slots;
}

// Computes one stream's state on a link it shares with others. Rate and lane count are pinned to
// the port's maximum, and only the bpp is searched, by mst_find_slots. The order matters: the link
// values go in first, the slot search picks the bpp, and the M/N values are derived from the
// result.
int intel_dp_mst_compute_state(intel_encoder* encoder, crtc_state* cs, drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dp* dp = mst_enc_dp(encoder);
    driver_connector* connector = to_driver_connector(conn_state->connector);
    const digital_connector_state* dcs = to_digital_connector_state(conn_state);
    drm_kms_mode* adjusted = &cs->hw.adjusted_mode;

    if (adjusted->flags & DRM_MODE_FLAG_DBLSCAN)
        return -EINVAL;
    cs->output_format = INTEL_OUTPUT_FORMAT_RGB;
    cs->has_pch_encoder = false;
    // In automatic mode audio follows what the topology port reports and is off when the connector
    // has no port; otherwise the user's setting decides alone.
    if (dcs->force_audio == HDMI_AUDIO_AUTO)
        cs->has_audio = connector->port && connector->port->audio;
    else
        cs->has_audio = dcs->force_audio == HDMI_AUDIO_ON;

    link_config_limits limits = {};
    // Minimum and maximum are equal because the streams share one trained link. Picking a lower
    // rate or fewer lanes for one stream would not match the link that others are already running
    // on.
    limits.min_rate_index = limits.max_rate_index = mst_rate_index(dp, intel_dp_highest_usable_rate(dp));
    limits.min_lanes = limits.max_lanes = intel_dp_max_lanes_allowed(dp);
    limits.min_bpp = intel_dp_lowest_bpp(cs->output_format);
    // The bpp already in the state acts as a ceiling: 30 is cut to 24, while 18 stays 18.
    limits.max_bpp = cs->pipe_bpp < mst_max_bpp ? cs->pipe_bpp : mst_max_bpp;
    intel_dp_apply_test_limits(dp, cs, &limits);
    // Catches the -1 that mst_rate_index gives for an empty rate list, before it is used as an
    // array index below.
    if (limits.max_rate_index < 0)
        return -EINVAL;
    cs->lane_count = static_cast<u8>(limits.max_lanes);
    cs->port_clock = dp->common_rates[limits.max_rate_index];

    // Lane count and port clock must already be in the state here, since the slot search reads
    // both to work out what one slot carries.
    int slots = mst_find_slots(dev, dp, cs, conn_state, &limits);
    if (slots < 0)
        return slots;

    // Uses the bpp the slot search settled on, so this cannot move above it.
    intel_compute_link_m_n_values(static_cast<u32>(cs->pipe_bpp), cs->lane_count,
                                  static_cast<u32>(adjusted->crtc_clock), static_cast<u32>(cs->port_clock),
                                  &cs->dp_m_n, dp->sink_identity.quirks & DPCD_QUIRK_FIXED_N_VALUE, cs->fec_enable);
    // Must follow the call above, which fills in dp_m_n. For a stream, tu holds the number of time
    // slots, and intel_dp_mst_prepare_enable later hands it to the manager as the slot count.
    cs->dp_m_n.tu = static_cast<u32>(slots);

    cs->limited_color_range = intel_dp_wants_limited_range(cs, conn_state);
    if (IS_PLATFORM(dev, INTEL_GEMINILAKE) || IS_PLATFORM(dev, INTEL_BROXTON))
        cs->lane_lat_optim_mask = bxt_phy_lane_optim_mask(cs->lane_count);
    intel_ddi_min_voltage_for_clock(dev, cs);
    return 0;
}

// From display version 12 the lowest transcoder among the active streams
// of the link in the update is the master.
int intel_dp_mst_compute_state_late(intel_encoder* encoder, crtc_state* cs, drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dp* dp = mst_enc_dp(encoder);
    // Below display version 12 the field stays invalid, so both the master and the slave test
    // answer false there.
    cs->mst_master_transcoder = INVALID_TRANSCODER;
    if (DISPLAY_VER(dev) < 12)
        return 0;
    display_atomic_state* state = to_display_atomic_state(conn_state->owner_state);
    // The walk covers only connectors that are part of this update. That is enough when a modeset
    // is needed, because intel_dp_mst_connector_check has then pulled in the link's other streams.
    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(&state->base)) {
        if (to_driver_connector(e->ptr)->mst_primary != dp || !e->new_state->crtc)
            continue;
        const crtc_state* other = intel_atomic_new_crtc_state(state, to_intel_crtc(e->new_state->crtc));
        if (!other || !other->hw.active)
            continue;
        // The lowest transcoder wins whatever the walk order: with active streams on 2, 1 and 3,
        // the value goes 2, then 1, and stays 1. Each stream of the link runs the same walk and so
        // arrives at the same master.
        if (cs->mst_master_transcoder == INVALID_TRANSCODER || other->cpu_transcoder < cs->mst_master_transcoder)
            cs->mst_master_transcoder = other->cpu_transcoder;
    }
    return 0;
}

// ---- Link transport: ACT.

vyra_reg mst_tp_status(vyra_device* dev, const crtc_state* cs, port port)
{
    // From display version 12 the status belongs to the master's transcoder, so the streams of a
    // link share one register chosen by mst_master_transcoder; earlier versions have it per port.
    if (DISPLAY_VER(dev) >= 12)
        return TGL_DP_TP_STATUS(*INTEL_INFO(dev), cs->mst_master_transcoder);
    return DP_TP_STATUS(port);
}

// Writing the bit clears it. This has to happen before the payload allocation bit is changed, or
// intel_dp_mst_wait_act could take the event of an earlier change for the new one.
void intel_dp_mst_clear_act(intel_encoder* encoder, const crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    vyra_reg reg = mst_tp_status(dev, cs, encoder->port);
    intel_de_write(dev, reg, DP_TP_STATUS_ACT_SENT);
}

// Waits first for the source to report the allocation change trigger as sent, then for the sink to
// have handled it. A timeout on the source side is logged and the sequence goes on, so callers get
// no failure.
void intel_dp_mst_wait_act(intel_encoder* encoder, const crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dp* dp = mst_enc_dp(encoder);
    if (intel_de_wait_for_set(dev, mst_tp_status(dev, cs, encoder->port), DP_TP_STATUS_ACT_SENT, mst_act_timeout_ms))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Timed out waiting for ACT sent\n");
    (void)drm_dp_mst_wait_act_handled(&dp->mst_mgr);
}

// Adds the stream's transcoder to the link's payload allocation or removes it, and skips the write
// if the bit already has the wanted value. Both callers clear the ACT status before this and wait
// for it after.
void mst_payload_alloc_switch(vyra_device* dev, const crtc_state* cs, bool on)
{
    transcoder_reg reg = TRANS_DDI_FUNC_CTL(*INTEL_INFO(dev), cs->cpu_transcoder);
    u32 old = intel_de_read(dev, reg);
    u32 val = on ? old | TRANS_DDI_DP_VC_PAYLOAD_ALLOC : old & ~TRANS_DDI_DP_VC_PAYLOAD_ALLOC;
    if (val != old)
        intel_de_write(dev, reg, val);
}

// ---- Enable.

void intel_dp_mst_prepare_pll(display_atomic_state* state, intel_encoder* encoder, const crtc_state* cs,
                              const drm_kms_connector_state*)
{
    digital_port* primary = mst_enc(encoder)->primary;
    // The counter is raised only later, in intel_dp_mst_prepare_enable, so 0 still identifies the
    // first stream here. The primary's hook is given no connector state, and must not need one.
    if (primary->dp.active_mst_links == 0 && primary->encoder.prepare_pll)
        primary->encoder.prepare_pll(state, &primary->encoder, cs, nullptr);
}

// Prepares one stream up to the point where its transcoder can be switched on. The first stream
// also wakes the sink and brings up the link through the primary's hook; later ones join the
// running link. Payload allocation comes after that, since it needs a working link.
void intel_dp_mst_prepare_enable(display_atomic_state* state, intel_encoder* encoder, const crtc_state* cs,
                                 const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dp_mst_encoder* me = mst_enc(encoder);
    digital_port* primary = me->primary;
    intel_dp* dp = &primary->dp;
    driver_connector* connector = to_driver_connector(conn_state->connector);
    // Sampled once, before the counter is raised below, because the clock selection at the end
    // still needs the answer.
    const bool first = dp->active_mst_links == 0;

    // These two links mark the stream as in use: the readout hooks find the encoder through the
    // connector and report it active while me->connector is set.
    me->connector = connector;
    connector->encoder = encoder;
    // The link's transport belongs to the master, so a slave coming first would have nothing to
    // attach to.
    vyra_warn_on(dev, DISPLAY_VER(dev) >= 12 && first && !intel_dp_mst_is_master_trans(cs),
                 "drm_WARN_ON(((&(dev_priv)->__info)->display.ver) >= 12 && first_mst_stream && "
                 "!intel_dp_mst_is_master_trans(pipe_config))");
    mst_debug_links(dev, dp);
    // The sink has to be awake before the manager sends it the power-up request for the path to
    // this port.
    if (first)
        intel_dp_sink_power_state_write(dp, DP_SET_POWER_D0);
    (void)drm_dp_mst_send_phy_power_request(&dp->mst_mgr, connector->port, true);
    if (first && primary->encoder.prepare_enable)
        primary->encoder.prepare_enable(state, &primary->encoder, cs, nullptr);

    // Claims the PBN and slot count that the compute step stored. A failure is logged only, and
    // the enable sequence continues.
    if (!drm_dp_mst_vcpi_assign(&dp->mst_mgr, connector->port, cs->pbn, static_cast<int>(cs->dp_m_n.tu)))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* failed to allocate vcpi\n");
    // Raised even when the allocation above failed, which keeps it balanced with the unconditional
    // decrement in intel_dp_mst_finish_disable.
    dp->active_mst_links++;
    (void)drm_dp_mst_update_payloads_local(&dp->mst_mgr);
    // From display version 12 the master's clock was routed with the link.
    if (DISPLAY_VER(dev) < 12 || !first)
        intel_ddi_transcoder_clock_select(encoder, cs);
    // Stream attributes and M/N values are programmed while the transcoder is still off;
    // intel_dp_mst_enable_output starts it afterwards.
    intel_ddi_dp_msa_program(cs, conn_state);
    intel_dp_program_m_n(cs, INTEL_DP_M_N_SET1);
}

void intel_dp_mst_enable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state* cs,
                                const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dp* dp = mst_enc_dp(encoder);

    vyra_warn_on(dev, cs->has_pch_encoder, "drm_WARN_ON(pipe_config->has_pch_encoder)");
    // Cleared before the transcoder function is enabled, so that the wait below sees only the
    // event caused by this stream's allocation.
    intel_dp_mst_clear_act(encoder, cs);
    intel_ddi_transcoder_func_enable(encoder, cs);
    mst_payload_alloc_switch(dev, cs, true);
    mst_debug_links(dev, dp);
    // The source's new allocation must have taken effect before the remote payload update that
    // follows, and before the pipe starts sending pixels.
    intel_dp_mst_wait_act(encoder, cs);
    (void)drm_dp_mst_update_payloads_remote(&dp->mst_mgr);
    // With FEC in use the stall-disable bit is set while the pipe is still off. It is added by
    // read and write so that the register's other bits are kept.
    if (DISPLAY_VER(dev) >= 12 && cs->fec_enable) {
        chicken_trans_reg reg = CHICKEN_TRANS(cs->cpu_transcoder);
        u32 old = intel_de_read(dev, reg);
        if (!(old & FECSTALL_DIS_DPTSTREAM_DPTTG))
            intel_de_write(dev, reg, old | FECSTALL_DIS_DPTSTREAM_DPTTG);
    }
    // The pipe starts only once the payload is in place. Vblank handling needs a running pipe, and
    // audio comes last because it travels with the stream.
    intel_enable_pipe_transcoder(cs);
    intel_crtc_vblank_enable(cs);
    if (cs->has_audio)
        intel_audio_output_enable(encoder, cs, conn_state);
}

// ---- Disable.

void intel_dp_mst_prepare_disable(display_atomic_state*, intel_encoder* encoder, const crtc_state* old_cs,
                                  const drm_kms_connector_state* old_conn_state)
{
    // Audio is the last thing enabled and so the first to go, while the stream that carries it is
    // still running.
    if (old_cs->has_audio)
        intel_audio_output_disable(encoder, old_cs, old_conn_state);
}

// First half of giving up the payload: the port's slots are zeroed and the local table is updated
// while the pipe still runs. The remote update and the release of the allocation wait for
// intel_dp_mst_finish_disable.
void intel_dp_mst_disable_output(display_atomic_state*, intel_encoder* encoder, const crtc_state*,
                                 const drm_kms_connector_state* old_conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dp* dp = mst_enc_dp(encoder);
    driver_connector* connector = to_driver_connector(old_conn_state->connector);
    mst_debug_links(dev, dp);
    drm_dp_mst_vcpi_slots_clear(&dp->mst_mgr, connector->port);
    int ret = drm_dp_mst_update_payloads_local(&dp->mst_mgr);
    if (ret)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "failed to update payload %d\n", ret);
}

// Stops the pipe, takes the payload off the link and, for the last stream, shuts the link down
// through the primary's hook. The sideband messages here need a live link, so the primary's hook
// must come at the very end.
void intel_dp_mst_finish_disable(display_atomic_state* state, intel_encoder* encoder, const crtc_state* old_cs,
                                 const drm_kms_connector_state* old_conn_state)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dp_mst_encoder* me = mst_enc(encoder);
    digital_port* primary = me->primary;
    intel_dp* dp = &primary->dp;
    driver_connector* connector = to_driver_connector(old_conn_state->connector);

    // Lowered before the test, so 0 means that this stream was the last: going from 2 to 1 keeps
    // the link, going from 1 to 0 takes it down.
    dp->active_mst_links--;
    const bool last = dp->active_mst_links == 0;
    // Mirrors the check on enable: slaves depend on the master's transport, so the master has to
    // be the last one out.
    vyra_warn_on(dev, DISPLAY_VER(dev) >= 12 && last && !intel_dp_mst_is_master_trans(old_cs),
                 "drm_WARN_ON(((&(dev_priv)->__info)->display.ver) >= 12 && last_mst_stream && "
                 "!intel_dp_mst_is_master_trans(old_crtc_state))");

    // The pipe has to stop before its payload is removed; otherwise it would still be sending into
    // slots that are being given up.
    intel_crtc_vblank_disable(old_cs);
    intel_disable_pipe_transcoder(old_cs);
    (void)drm_dp_mst_update_payloads_remote(&dp->mst_mgr);
    // Same clear, switch and wait pattern as on enable, this time with the allocation bit going
    // off.
    intel_dp_mst_clear_act(encoder, old_cs);
    mst_payload_alloc_switch(dev, old_cs, false);
    intel_dp_mst_wait_act(encoder, old_cs);
    // The allocation is handed back only after the wait for the removal, so that its slots are not
    // reused while the link may still carry them.
    drm_dp_mst_vcpi_release(&dp->mst_mgr, connector->port);
    intel_ddi_transcoder_func_disable(old_cs);
    if (DISPLAY_VER(dev) >= 9)
        skl_pipe_scalers_detach_all(old_cs);
    else
        ilk_panel_fitter_off(old_cs);
    (void)drm_dp_mst_send_phy_power_request(&dp->mst_mgr, connector->port, false);

    // While other streams remain, only this transcoder loses its clock; the link and the primary
    // encoder are left untouched.
    if (!last) {
        intel_ddi_transcoder_clock_deselect(old_cs);
        me->connector = nullptr;
    } else {
        // Secondary data packets are switched off through the primary encoder before the clock is
        // removed and the port is shut down.
        intel_dp_program_sdps(&primary->encoder, false, old_cs, nullptr);
        // From display version 12 the master's clock came with the link, so it is left in place
        // here for the primary's shutdown that follows.
        if (DISPLAY_VER(dev) < 12)
            intel_ddi_transcoder_clock_deselect(old_cs);
        me->connector = nullptr;
        if (primary->encoder.finish_disable)
            primary->encoder.finish_disable(state, &primary->encoder, old_cs, nullptr);
    }
    mst_debug_links(dev, dp);
}

// ---- Readout.

bool intel_dp_mst_read_hw_state(intel_encoder* encoder, pipe* pipe)
{
    intel_dp_mst_encoder* me = mst_enc(encoder);
    *pipe = me->pipe;
    // The answer comes from driver bookkeeping, not from a register: the pointer is set in
    // intel_dp_mst_prepare_enable and cleared in intel_dp_mst_finish_disable. The pipe is filled
    // in even when the result is false.
    return me->connector != nullptr;
}

// The link configuration is read through the primary port's encoder, which drives the shared
// hardware; the state is left unchanged if that encoder has no such hook.
void intel_dp_mst_read_config(intel_encoder* encoder, crtc_state* cs)
{
    digital_port* primary = mst_enc(encoder)->primary;
    if (primary->encoder.read_config)
        primary->encoder.read_config(&primary->encoder, cs);
}

bool intel_dp_mst_initial_fastset_check(intel_encoder* encoder, crtc_state* cs)
{
    digital_port* primary = mst_enc(encoder)->primary;
    // A primary encoder without this hook does not stand in the way of a fastset and counts as a
    // pass.
    return !primary->encoder.check_initial_fastset || primary->encoder.check_initial_fastset(&primary->encoder, cs);
}

// The DRM encoder is embedded in the allocation, so it must be detached from the device before the
// memory is freed.
void intel_dp_mst_encoder_destroy(drm_kms_encoder* encoder)
{
    intel_dp_mst_encoder* me = mst_enc(to_intel_encoder(encoder));
    drm_encoder_teardown(encoder);
    kfree(me);
}

const drm_kms_encoder_funcs intel_dp_mst_encoder_funcs = [] {
    drm_kms_encoder_funcs f{};
    f.destroy = intel_dp_mst_encoder_destroy;
    return f;
}();

// Creates the stream encoder for one pipe of the port. It returns null if memory or the DRM set-up
// fails; the slot in mst_encoders then stays empty, and its users skip it.
intel_dp_mst_encoder* mst_encoder_create(digital_port* dig_port, pipe pipe)
{
    vyra_device* dev = encoder_device(&dig_port->encoder);
    auto* me = static_cast<intel_dp_mst_encoder*>(kzalloc(sizeof(intel_dp_mst_encoder), ALLOC_KERNEL));
    if (!me)
        return nullptr;
    me->pipe = pipe;
    me->primary = dig_port;
    intel_encoder* encoder = &me->base;
    if (drm_encoder_setup(&dev->drm, &encoder->base, &intel_dp_mst_encoder_funcs, DRM_MODE_ENCODER_DPMST,
                          "DP-MST %c", pipe_name(pipe))) {
        // Set-up failed, so there is no DRM encoder to tear down and the destroy hook must not be
        // used; freeing the memory is enough.
        kfree(me);
        return nullptr;
    }
    encoder->type = INTEL_OUTPUT_DP_MST;
    // Power domain and port are copied from the primary because the stream uses the same physical
    // port; mst_tp_status, for example, picks its register by this port number.
    encoder->power_domain = dig_port->encoder.power_domain;
    encoder->port = dig_port->encoder.port;
    encoder->cloneable = 0;
    encoder->pipe_mask = 0xff;
    // The mask admits each pipe the device has, although the encoder is tied to one. The actual
    // match is made by intel_dp_mst_pick_encoder, which selects by the pipe of the CRTC.
    encoder->base.possible_crtcs = INTEL_INFO(dev)->pipe_mask;
    encoder->compute_state = intel_dp_mst_compute_state;
    encoder->compute_state_late = intel_dp_mst_compute_state_late;
    encoder->prepare_pll = intel_dp_mst_prepare_pll;
    encoder->prepare_enable = intel_dp_mst_prepare_enable;
    encoder->enable_output = intel_dp_mst_enable_output;
    encoder->prepare_disable = intel_dp_mst_prepare_disable;
    encoder->disable_output = intel_dp_mst_disable_output;
    encoder->finish_disable = intel_dp_mst_finish_disable;
    encoder->update_active = intel_ddi_update_active;
    encoder->read_hw_state = intel_dp_mst_read_hw_state;
    encoder->read_config = intel_dp_mst_read_config;
    encoder->check_initial_fastset = intel_dp_mst_initial_fastset_check;
    return me;
}

// ---- Connectors.

bool intel_dp_mst_connector_get_hw_state(driver_connector* connector)
{
    intel_encoder* encoder = connector->encoder;
    // A connector that has not been enabled yet has no encoder, and one without a CRTC in its
    // state cannot be active, so both count as off.
    if (!encoder || !connector->base.state || !connector->base.state->crtc)
        return false;
    pipe pipe;
    return encoder->read_hw_state(encoder, &pipe);
}

int intel_dp_mst_connector_get_modes(drm_kms_connector* base)
{
    driver_connector* connector = to_driver_connector(base);
    intel_dp* dp = mst_conn_dp(base);
    if (mst_conn_unregistered(base))
        return 0;
    // The EDID is fetched over the topology for this port. This function owns the returned copy
    // and frees it once the connector has taken its modes from it.
    drm_edid* edid = drm_dp_mst_port_edid(base, &dp->mst_mgr, connector->port);
    int count = intel_connector_apply_edid(connector, edid);
    drm_edid_free(edid);
    return count;
}

int intel_dp_mst_connector_detect(drm_kms_connector* base, drm_kms_acquire_ctx* ctx, bool)
{
    vyra_device* dev = to_vyra_device(base->dev);
    intel_dp* dp = mst_conn_dp(base);
    vyra_warn_on(dev, INTEL_INFO(dev)->pipe_mask == 0, "drm_WARN_ON(!((&(vyra)->__info)->pipe_mask != 0))");
    // Both cases are settled before the manager is asked, so no sideband traffic is started for a
    // disabled display or a removed port.
    if (dev->params.disable_display || mst_conn_unregistered(base))
        return connector_status_disconnected;
    return drm_dp_mst_port_detect(base, ctx, &dp->mst_mgr, to_driver_connector(base)->port);
}

// The verdict on the mode goes into status, and the return value is nonzero only when taking the
// lock fails. On such an error status is not written, so callers must look at the return value
// first.
int intel_dp_mst_connector_mode_valid(drm_kms_connector* base, drm_kms_mode* mode, drm_kms_acquire_ctx* ctx,
                                      drm_mode_status* status)
{
    vyra_device* dev = to_vyra_device(base->dev);
    intel_dp* dp = mst_conn_dp(base);
    mst_port* port = to_driver_connector(base)->port;
    if (mst_conn_unregistered(base)) {
        *status = MODE_ERROR;
        return 0;
    }
    if (mode->flags & DRM_MODE_FLAG_DBLSCAN) {
        *status = MODE_NO_DBLESCAN;
        return 0;
    }
    // Holds the topology lock while the port's bandwidth is read below. An error, such as a
    // deadlock that needs a back-off, is passed up unchanged.
    int ret = drm_modeset_take_lock(&dp->mst_mgr.base.lock, ctx);
    if (ret)
        return ret;
    // The mode is measured at 18 bpp, the least a stream is assumed to need, and must pass two
    // limits: the port's own link, and the path to this monitor, which can be narrower behind a
    // branch device.
    const int capacity = intel_dp_link_capacity(intel_dp_highest_usable_rate(dp), intel_dp_max_lanes_allowed(dp));
    const int need = intel_dp_bandwidth_needed(mode->clock, mst_min_mode_bpp);
    if (need > capacity || mode->clock > static_cast<int>(dev->max_dotclock_khz))
        *status = MODE_CLOCK_HIGH;
    else if (drm_dp_mode_to_pbn(mode->clock, mst_min_mode_bpp, false) > port->path_pbn)
        *status = MODE_CLOCK_HIGH;
    else if (mode->clock < mst_min_clock_khz)
        *status = MODE_CLOCK_LOW;
    else if (mode->flags & DRM_MODE_FLAG_DBLCLK)
        *status = MODE_H_ILLEGAL;
    else
        *status = intel_mode_check_plane_size_limit(dev, mode, 0);
    return 0;
}

drm_kms_encoder* intel_dp_mst_pick_encoder(drm_kms_connector* base, drm_kms_atomic_state* state)
{
    intel_dp* dp = mst_conn_dp(base);
    drm_kms_connector_state* conn_state = drm_atomic_get_new_connector_state(state, base);
    if (!conn_state || !conn_state->crtc)
        return nullptr;
    pipe pipe = to_intel_crtc(conn_state->crtc)->pipe;
    // The array has one slot per pipe, and a slot is empty when the device lacks that pipe or the
    // encoder could not be created. Null tells the atomic core that no encoder fits.
    if (pipe < 0 || pipe >= static_cast<int>(array_count(dp->mst_encoders)) || !dp->mst_encoders[pipe])
        return nullptr;
    return &dp->mst_encoders[pipe]->base.base;
}

// From display version 12 every stream of the link goes through a modeset
// with this one: the master may change.
int mst_add_link_streams(drm_kms_connector* base, drm_kms_atomic_state* state)
{
    intel_dp* dp = mst_conn_dp(base);
    drm_kms_connector* other;
    drm_connector_iter iter;
    int err = 0;
    drm_connector_iter_start(base->dev, &iter);
    // Errors leave the loop by a break or the loop condition, not by a return, so that the
    // iterator is finished below in either case.
    while (!err && (other = drm_connector_iter_advance(&iter))) {
        if (other == base || to_driver_connector(other)->mst_primary != dp)
            continue;
        // Fetching adds the connector to the update and may need its lock, so the error can be a
        // request to back off; it is returned as it is.
        drm_kms_connector_state* cs = drm_atomic_fetch_connector_state(state, other);
        if (IS_ERR(cs)) {
            err = static_cast<int>(PTR_ERR(cs));
            break;
        }
        if (!cs->crtc)
            continue;
        drm_kms_crtc_state* crs = drm_atomic_fetch_crtc_state(state, cs->crtc);
        if (IS_ERR(crs)) {
            err = static_cast<int>(PTR_ERR(crs));
            break;
        }
        // Forces a full modeset on a stream that did not change itself, so that it is disabled and
        // enabled again around the new master. Its planes are added as well, to be programmed
        // along with it.
        crs->changed |= DRM_CRTC_MODE_CHANGED;
        err = drm_atomic_add_crtc_planes(state, cs->crtc);
    }
    drm_connector_iter_finish(&iter);
    return err;
}

// Runs the common connector checks, widens the update to the link's other streams where needed,
// and gives back the time slots when this connector stops driving a display.
int intel_dp_mst_connector_check(drm_kms_connector* base, drm_kms_atomic_state* state)
{
    vyra_device* dev = to_vyra_device(base->dev);
    intel_dp* dp = mst_conn_dp(base);
    int ret = intel_digital_connector_check_state(base, state);
    if (ret)
        return ret;
    // Limited to connectors that need a modeset, so that a simple update on one stream does not
    // disturb the others.
    if (DISPLAY_VER(dev) >= 12 && intel_connector_requires_modeset(to_display_atomic_state(state), base)) {
        ret = mst_add_link_streams(base, state);
        if (ret)
            return ret;
    }
    drm_kms_connector_state* old_conn = drm_atomic_get_old_connector_state(state, base);
    drm_kms_connector_state* new_conn = drm_atomic_get_new_connector_state(state, base);
    // Without an old CRTC the connector held no slots, so there is nothing to release.
    if (!old_conn || !old_conn->crtc)
        return 0;
    // If the connector keeps a CRTC, its slots are released only when that CRTC needs a modeset
    // and ends up disabled. If it stays enabled, the compute step claims slots again itself, so
    // they are left alone here.
    if (new_conn && new_conn->crtc) {
        drm_kms_crtc_state* crs = drm_atomic_get_new_crtc_state(state, new_conn->crtc);
        if (!crs || !drm_crtc_state_needs_modeset(crs) || crs->enable)
            return 0;
    }
    return drm_dp_mst_state_release_slots(state, &dp->mst_mgr, to_driver_connector(base)->port);
}

int intel_dp_mst_connector_late_register(drm_kms_connector* base)
{
    mst_port* port = to_driver_connector(base)->port;
    // The remote AUX channel is registered first and taken back if the connector's own
    // registration fails, so a failure leaves nothing half registered.
    int ret = drm_dp_mst_remote_aux_register(base, port);
    if (ret)
        return ret;
    ret = intel_connector_late_register(base);
    if (ret)
        drm_dp_mst_remote_aux_unregister(base, port);
    return ret;
}

// Undoes the registration in reverse order, so the AUX channel goes away after the connector's
// part that was registered on top of it.
void intel_dp_mst_connector_early_unregister(drm_kms_connector* base)
{
    intel_connector_early_unregister(base);
    drm_dp_mst_remote_aux_unregister(base, to_driver_connector(base)->port);
}

int mst_conn_fill_modes(drm_kms_connector* connector, u32 max_width, u32 max_height)
{
    return drm_connector_probe_modes(connector, max_width, max_height);
}

// The helper drops what the base state refers to; the memory is then freed through the enclosing
// digital connector state, which is the real allocation.
void mst_conn_destroy_state(drm_kms_connector*, drm_kms_connector_state* state)
{
    drm_atomic_helper_connector_state_teardown(state);
    kfree(to_digital_connector_state(state));
}

const drm_kms_connector_funcs intel_dp_mst_connector_funcs = [] {
    drm_kms_connector_funcs f{};
    f.fill_modes = mst_conn_fill_modes;
    f.late_register = intel_dp_mst_connector_late_register;
    f.early_unregister = intel_dp_mst_connector_early_unregister;
    f.destroy = intel_connector_teardown;
    f.atomic_duplicate_state = intel_digital_connector_dup_state;
    f.atomic_destroy_state = mst_conn_destroy_state;
    f.atomic_get_property = intel_digital_connector_get_property;
    f.atomic_set_property = intel_digital_connector_set_property;
    return f;
}();

const drm_kms_connector_helper_ops intel_dp_mst_connector_helpers = [] {
    drm_kms_connector_helper_ops h{};
    h.get_modes = intel_dp_mst_connector_get_modes;
    h.detect_ctx = intel_dp_mst_connector_detect;
    h.mode_valid_ctx = intel_dp_mst_connector_mode_valid;
    h.atomic_best_encoder = intel_dp_mst_pick_encoder;
    h.atomic_check = intel_dp_mst_connector_check;
    return h;
}();

int mst_conn_attach(vyra_device* dev, intel_dp* dp, driver_connector* connector, const char* path)
{
    drm_kms_connector* base = &connector->base;
    // The connector can be driven from any pipe that has a stream encoder, so each existing one is
    // listed as possible; empty slots are passed over.
    for (intel_dp_mst_encoder* me : dp->mst_encoders) {
        if (!me)
            continue;
        int ret = drm_connector_add_possible_encoder(base, &me->base.base);
        if (ret)
            return ret;
    }
    // The path property has to be attached before drm_connector_set_path_prop gives it a value.
    drm_object_add_property(&base->base, dev->drm.mode_config.path_property, 0);
    drm_object_add_property(&base->base, dev->drm.mode_config.tile_property, 0);
    int ret = drm_connector_set_path_prop(base, path);
    if (ret)
        return ret;
    intel_connector_add_audio_property(connector);
    intel_connector_add_broadcast_rgb_property(connector);
    // The bpc limit is offered only if the port's own connector has one. The device-wide property
    // is assigned first, so the helper attaches that shared object instead of creating another for
    // each new connector.
    if (dp->connector && dp->connector->base.max_bpc_property) {
        base->max_bpc_property = dev->display_core.mst_max_bpc_property;
        (void)drm_connector_add_max_bpc_prop(base, 6, 12);
    }
    return 0;
}

// Called by the manager when a port appears. Null reports failure, and what was built up to then
// is undone first.
drm_kms_connector* intel_dp_mst_connector_create(mst_manager* mgr, mst_port* port, const char* path)
{
    intel_dp* dp = container_of(mgr, &intel_dp::mst_mgr);
    vyra_device* dev = dp_to_device(dp);
    driver_connector* connector = intel_connector_create();
    if (!connector)
        return nullptr;
    connector->get_hw_state = intel_dp_mst_connector_get_hw_state;
    connector->mst_primary = dp;
    connector->port = port;
    // Keeps the port's memory valid for as long as the connector points to it, even if the port
    // leaves the topology.
    mst_port_memref_get(port);
    if (drm_connector_setup(&dev->drm, &connector->base, &intel_dp_mst_connector_funcs,
                            DRM_MODE_CONNECTOR_DisplayPort)) {
        // The connector was not set up in DRM, so the port reference is dropped by hand and the
        // bare object discarded. A failure after set-up goes through the full teardown instead.
        drm_dp_mst_port_memref_put(port);
        intel_connector_discard(connector);
        return nullptr;
    }
    connector->base.helper_private = &intel_dp_mst_connector_helpers;
    if (mst_conn_attach(dev, dp, connector, path)) {
        intel_connector_teardown(&connector->base);
        return nullptr;
    }
    return &connector->base;
}

// The manager waits for a sideband reply whose interrupt may have been
// missed: a short pulse of the port gets the sink serviced.
void intel_dp_mst_poll_hpd(mst_manager* mgr)
{
    intel_dp* dp = container_of(mgr, &intel_dp::mst_mgr);
    intel_hpd_fake_short_pulse(dp_to_dig_port(dp));
}

const mst_manager_callbacks intel_dp_mst_callbacks = {intel_dp_mst_connector_create, intel_dp_mst_poll_hpd};

}  // namespace

// ---- Port set-up and teardown.

int intel_dp_mst_stream_encoder_create(digital_port* dig_port, int conn_base_id)
{
    // Ports that cannot carry streams return 0, not an error, and leave mst_capable false. The
    // other entry points test that flag, so such a port simply works as a single-stream one.
    vyra_device* dev = encoder_device(&dig_port->encoder);
    intel_dp* dp = &dig_port->dp;
    port port = dig_port->encoder.port;
    if (!INTEL_INFO(dev)->display.has_dp_mst || intel_dp_is_edp(dp))
        return 0;
    // Port A is left out up to display version 11 and port E up to version 10; on version 11, port
    // E is therefore set up but port A is not.
    if (DISPLAY_VER(dev) <= 11 && port == PORT_A)
        return 0;
    if (DISPLAY_VER(dev) <= 10 && port == PORT_E)
        return 0;

    // The callbacks and the stream encoders are in place before the manager is initialised, since
    // connectors it asks for attach to those encoders.
    dp->mst_mgr.callbacks = &intel_dp_mst_callbacks;
    for (int p = PIPE_A; p < static_cast<int>(array_count(dp->mst_encoders)); p++)
        if (INTEL_INFO(dev)->pipe_mask & (1u << p))
            dp->mst_encoders[p] = mst_encoder_create(dig_port, static_cast<pipe>(p));
    // The last source rate is taken as the highest, which relies on the list being in ascending
    // order; an empty list gives 0.
    const int max_rate = dp->num_source_rates ? dp->source_rates[dp->num_source_rates - 1] : 0;
    int ret = drm_dp_mst_manager_init(&dp->mst_mgr, &dev->drm, &dp->aux, mst_sb_io_limit, mst_max_payloads,
                                      dig_port->max_lane_count, max_rate, conn_base_id);
    if (ret)
        return ret;
    // One property serves all ports of the device, so only the first port to get this far creates
    // it.
    if (!dev->display_core.mst_max_bpc_property)
        dev->display_core.mst_max_bpc_property = drm_property_new_range(&dev->drm, 0, "max bpc", 6, 12);
    // Set last, once the manager is initialised, because the functions below use it as the sign
    // that the manager may be touched.
    dp->mst_capable = true;
    return 0;
}

void intel_dp_mst_encoder_teardown(digital_port* dig_port)
{
    intel_dp* dp = &dig_port->dp;
    // The flag guards against finishing a manager that was not initialised, and clearing it
    // afterwards makes a second call do nothing.
    if (!dp->mst_capable)
        return;
    drm_dp_mst_manager_fini(&dp->mst_mgr);
    dp->mst_capable = false;
}

int intel_dp_mst_active_link_count(const digital_port* dig_port) { return dig_port->dp.active_mst_links; }

bool intel_dp_mst_is_master_trans(const crtc_state* state)
{
    // On display versions below 12 the master is left invalid, so no stream counts as master;
    // callers in this file check the version before relying on the answer.
    return state->mst_master_transcoder == state->cpu_transcoder;
}

bool intel_dp_mst_is_slave_transcoder(const crtc_state* state)
{
    // With master transcoder 1, a stream on 2 is a slave and the one on 1 is not. A state without
    // a master is neither.
    return state->mst_master_transcoder != INVALID_TRANSCODER &&
           state->mst_master_transcoder != state->cpu_transcoder;
}

void intel_dp_mst_topology_switch(intel_dp* dp, bool on)
{
    if (!dp->mst_capable)
        return;
    // A failed switch is only logged; callers that need the outcome can ask
    // intel_dp_mst_topology_active afterwards.
    int ret = drm_dp_mst_set_enabled(&dp->mst_mgr, on);
    if (ret)
        drm_device_debug(&dp_to_device(dp)->drm, DRM_DBG_CAT_KMS, "MST %s failed: %d\n", on ? "enable" : "disable",
                         ret);
}

// The capability is tested first because the manager's state means nothing on a port where it was
// not initialised.
bool intel_dp_mst_topology_active(intel_dp* dp) { return dp->mst_capable && dp->mst_mgr.mst_on; }

// Callers have to handle null, which stands for a port without multi-stream support.
mst_manager* intel_dp_mst_manager(intel_dp* dp) { return dp->mst_capable ? &dp->mst_mgr : nullptr; }

}  // namespace vmod
