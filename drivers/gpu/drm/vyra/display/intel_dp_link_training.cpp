// DisplayPort link training over the AUX channel.
#include "drivers/gpu/drm/vyra/display/intel_dp_link_training.h"

#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/mutex.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>
#include <vantu/workqueue.h>

namespace vmod {

namespace {

constexpr u32 lt_max_downspread = 0x003;
constexpr u32 lt_dpcd_downspread_ctrl = 0x107;
constexpr u8 lt_msa_timing_par_ignore = 0x80;
constexpr u8 lt_ansi_8b10b = 0x01;
constexpr u32 lt_dpcd_link_rate_set = 0x115;
constexpr u32 lt_dpcd_supported_rates = 0x010;
constexpr u32 lt_dpcd_supported_rates_size = 16;
constexpr u32 lt_dpcd_lttpr_mode = 0xf0003;
constexpr u8 lt_lttpr_transparent = 0x55;
constexpr u8 lt_lttpr_non_transparent = 0xaa;
constexpr u32 lt_dpcd_lttpr_pattern = 0xf0010;
constexpr u32 lt_dpcd_lane0_set = 0x103;
constexpr u8 lt_lttpr_min_revision = 0x14;
constexpr u8 lt_enhanced_frame_cap = 0x80;  // receiver caps byte 2
constexpr u8 lt_tps3_supported = 0x40;       // byte 2
constexpr u8 lt_tps4_supported = 0x80;       // byte 3
constexpr u8 lt_lane_count_enhanced = 0x80;
constexpr u32 lt_port_enable = 1u << 31;
// Upper bounds on clock recovery rounds. In practice the same-voltage and maximum-swing checks in
// lt_clock_recovery usually end the loop sooner.
constexpr int lt_cr_tries_dp14 = 10;
constexpr int lt_cr_tries_old = 80;
constexpr int lt_same_voltage_limit = 5;
constexpr int lt_eq_tries = 5;
constexpr int lt_hbr3_khz = 810000;
constexpr int lt_hbr2_khz = 540000;

vyra_device* lt_dev(intel_dp* dp) { return dp_to_device(dp); }

void lt_dbg(intel_dp* dp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void lt_dbg(intel_dp* dp, const char* fmt, ...)
{
    // Longer messages are cut off by vsnprintf, which still terminates the string.
    char text[160];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    drm_device_debug(&lt_dev(dp)->drm, DRM_DBG_CAT_KMS, "%s", text);
}

void lt_err(intel_dp* dp, const char* text) { dev_print_err(&lt_dev(dp)->pdev->dev, "[drm] *ERROR* %s", text); }

// "DPRX" or "LTTPR n".
struct phy_label {
    // Returned by value, so each caller holds its own text and no shared buffer is needed. "LTTPR
    // 8" takes 8 bytes with its terminator.
    char text[10];
};

phy_label lt_phy_name(int phy)
{
    phy_label l{};
    if (phy == DP_PHY_DPRX)
        str_printf(l.text, sizeof(l.text), "DPRX");
    else
        str_printf(l.text, sizeof(l.text), "LTTPR %d", phy);
    return l;
}

u32 lt_pattern_address(int phy)
{
    if (phy == DP_PHY_DPRX)
        return DP_TRAINING_PATTERN_SET;
    // Repeaters are numbered from 1 and their register blocks lie DP_LTTPR_PHY_STRIDE apart, so
    // repeater 1 uses the base address and repeater 3 lies two strides above it.
    return lt_dpcd_lttpr_pattern + DP_LTTPR_PHY_STRIDE * static_cast<u32>(phy - 1);
}

// Lane settings follow the pattern byte on every PHY.
u32 lt_lane_set_address(int phy)
{
    if (phy == DP_PHY_DPRX)
        return lt_dpcd_lane0_set;
    return lt_pattern_address(phy) + 1;
}

const char* lt_connector_name(intel_dp* dp) { return dp->connector ? dp->connector->base.name : ""; }
int lt_connector_id(intel_dp* dp) { return dp->connector ? static_cast<int>(dp->connector->base.base.id) : 0; }

void lt_wait_cr(intel_dp* dp, int phy)
{
    // The sink's own capabilities set its wait time; repeaters use the fixed delay of the helper.
    if (phy == DP_PHY_DPRX)
        drm_dp_cr_phase_wait(&dp->aux, dp->dpcd);
    else
        drm_dp_lttpr_cr_phase_wait();
}

void lt_wait_eq(intel_dp* dp, int phy)
{
    if (phy == DP_PHY_DPRX)
        drm_dp_eq_phase_wait(&dp->aux, dp->dpcd);
    else
        drm_dp_lttpr_eq_phase_wait(&dp->aux, dp->lttpr_port_caps[phy - 1]);
}

bool lt_read_status(intel_dp* dp, int phy, u8* status)
{
    if (drm_dp_read_lane_status(&dp->aux, phy, status) < 0) {
        lt_err(dp, "failed to get link status\n");
        return false;
    }
    return true;
}

// True only if the max flag is set on each lane in use; one lane below the maximum is enough to go
// on trying.
bool lt_max_swing_on_all(intel_dp* dp, int lanes)
{
    for (int lane = 0; lane < lanes; lane++)
        if (!(dp->drive_settings[lane] & DP_TRAIN_MAX_SWING_REACHED))
            return false;
    return true;
}

// Repeats wait, status check and level adjustment until all lanes lock. It gives up when a status
// read or level update fails, when five rounds have used the same swing, or when a round already
// at maximum swing did not lock.
bool lt_clock_recovery(intel_dp* dp, const crtc_state* cstate, int phy)
{
    int lanes = cstate->lane_count;
    int tries = dp->dpcd[DP_DPCD_REV] >= 0x14 ? lt_cr_tries_dp14 : lt_cr_tries_old;
    // Starts at 1 to count the level already being sent. If the swing never changes, the count
    // reaches 5 on the fifth status read and training stops there.
    int same_voltage = 1;
    bool max_swing = false;
    u8 status[DP_LINK_STATUS_SIZE];
    for (int i = 0; i < tries; i++) {
        lt_wait_cr(dp, phy);
        if (!lt_read_status(dp, phy, status))
            return false;
        if (drm_dp_link_cr_done(status, lanes)) {
            lt_dbg(dp, "clock recovery OK\n");
            return true;
        }
        if (same_voltage == lt_same_voltage_limit) {
            lt_dbg(dp, "Same voltage tried 5 times\n");
            return false;
        }
        // Tested before max_swing is updated at the end of the round, so the maximum level gets
        // one full try before the loop gives up.
        if (max_swing) {
            lt_dbg(dp, "Max Voltage Swing reached\n");
            return false;
        }
        // Saved before the new levels are picked. Lane 0 is enough for the comparison, because
        // intel_dp_pick_train_levels gives all lanes the same value.
        u8 swing = dp->drive_settings[0] & DP_TRAIN_VOLTAGE_SWING_MASK;
        intel_dp_pick_train_levels(dp, cstate, phy, status);
        if (!intel_dp_update_train_levels(dp, cstate, phy)) {
            lt_err(dp, "failed to update link training\n");
            return false;
        }
        if ((dp->drive_settings[0] & DP_TRAIN_VOLTAGE_SWING_MASK) == swing)
            same_voltage++;
        else
            same_voltage = 1;
        max_swing = lt_max_swing_on_all(dp, lanes);
    }
    dev_print_err(&lt_dev(dp)->pdev->dev, "[drm] *ERROR* Failed clock recovery %d times, giving up!\n", tries);
    return false;
}

// Chooses the strongest pattern both ends support, falling from TPS4 over TPS3 to TPS2. Repeaters
// count as supporting TPS3 and TPS4, so for them only the source decides. A missing capability at
// a high rate is logged but does not stop training.
u8 lt_eq_pattern(intel_dp* dp, const crtc_state* cstate, int phy)
{
    bool source_tps4 = intel_dp_source_reaches_hbr3(dp);
    bool sink_tps4 = phy != DP_PHY_DPRX ||
                     (dp->dpcd[DP_DPCD_REV] >= 0x14 && (dp->dpcd[lt_max_downspread] & lt_tps4_supported));
    // TPS4 is sent scrambled, so unlike the other patterns it goes without the scrambling-disable
    // bit.
    if (source_tps4 && sink_tps4)
        return DP_TRAINING_PATTERN_4;
    if (sink_tps4 && cstate->port_clock == lt_hbr3_khz)
        lt_dbg(dp, "8.1 Gbps link rate without source HBR3/TPS4 support\n");
    else if (cstate->port_clock == lt_hbr3_khz) {
        if (!source_tps4)
            lt_dbg(dp, "8.1 Gbps link rate without source HBR3/TPS4 support\n");
        lt_dbg(dp, "8.1 Gbps link rate without sink TPS4 support\n");
    }
    bool source_tps3 = intel_dp_source_reaches_hbr2(dp);
    bool sink_tps3 = phy != DP_PHY_DPRX ||
                     (dp->dpcd[DP_DPCD_REV] >= 0x12 && (dp->dpcd[DP_MAX_LANE_COUNT] & lt_tps3_supported));
    if (source_tps3 && sink_tps3)
        return DP_TRAINING_PATTERN_3 | DP_LINK_SCRAMBLING_DISABLE;
    if (cstate->port_clock >= lt_hbr2_khz) {
        if (!source_tps3)
            lt_dbg(dp, ">=5.4/6.48 Gbps link rate without source HBR2/TPS3 support\n");
        if (!sink_tps3)
            lt_dbg(dp, ">=5.4/6.48 Gbps link rate without sink TPS3 support\n");
    }
    return DP_TRAINING_PATTERN_2 | DP_LINK_SCRAMBLING_DISABLE;
}

// Expects clock recovery to have just succeeded on the same PHY, since it continues from the
// levels left in drive_settings. It allows five rounds and fails at once if a lane loses its
// clock, because equalization cannot proceed without it.
bool lt_channel_equalization(intel_dp* dp, const crtc_state* cstate, int phy)
{
    int lanes = cstate->lane_count;
    u8 status[DP_LINK_STATUS_SIZE];
    if (!intel_dp_set_train_pattern(dp, cstate, phy, lt_eq_pattern(dp, cstate, phy))) {
        lt_err(dp, "failed to start channel equalization\n");
        return false;
    }
    for (int i = 0; i < lt_eq_tries; i++) {
        lt_wait_eq(dp, phy);
        if (!lt_read_status(dp, phy, status))
            return false;
        if (!drm_dp_link_cr_done(status, lanes)) {
            intel_dp_dump_link_status(dp, status);
            lt_dbg(dp, "Clock recovery check failed, cannot continue channel equalization\n");
            return false;
        }
        if (drm_dp_link_eq_done(status, lanes)) {
            lt_dbg(dp, "Channel EQ done. DP Training successful\n");
            return true;
        }
        intel_dp_pick_train_levels(dp, cstate, phy, status);
        if (!intel_dp_update_train_levels(dp, cstate, phy)) {
            lt_err(dp, "failed to update link training\n");
            return false;
        }
    }
    intel_dp_dump_link_status(dp, status);
    lt_dbg(dp, "Channel equalization failed 5 times\n");
    return false;
}

// Trains one PHY from scratch: levels back to zero, TPS1, clock recovery, then equalization. The
// && skips equalization if recovery failed. The training pattern is still on at return, and
// switching it off is up to the caller.
bool intel_dp_train_phy_cr_eq(intel_dp* dp, const crtc_state* cstate, int phy)
{
    bool ok = false;
    // The levels found for the previous PHY do not apply to this one, so they are cleared before
    // anything is sent.
    memset(dp->drive_settings, 0, sizeof(dp->drive_settings));
    intel_dp_apply_signal_levels(dp, cstate, phy);
    if (!intel_dp_set_train_pattern(dp, cstate, phy, DP_TRAINING_PATTERN_1 | DP_LINK_SCRAMBLING_DISABLE))
        lt_err(dp, "failed to enable link training\n");
    else
        ok = lt_clock_recovery(dp, cstate, phy) && lt_channel_equalization(dp, cstate, phy);
    phy_label name = lt_phy_name(phy);
    lt_dbg(dp, "[CONNECTOR:%d:%s] Link Training %s at link rate = %d, lane count = %d, at %s\n",
           lt_connector_id(dp), lt_connector_name(dp), ok ? "passed" : "failed", cstate->port_clock,
           cstate->lane_count, name.text);
    return ok;
}

void lt_write_link_config(intel_dp* dp, const crtc_state* cstate)
{
    // Tells the sink the rate, lane count and coding before any pattern is sent. The rate goes out
    // either as a bandwidth code or, if link_bw is 0, as an index into the sink's rate table.
    u8 link_bw = 0, rate_select = 0;
    intel_dp_link_rate_codes(dp, cstate->port_clock, &link_bw, &rate_select);
    if (link_bw) {
        lt_dbg(dp, "Using LINK_BW_SET value %02x\n", link_bw);
    } else {
        // Some eDP panels forget their rate table until it is read again.
        u8 rates[lt_dpcd_supported_rates_size];
        lt_dbg(dp, "[CONNECTOR:%d:%s] Reloading eDP link rates\n", lt_connector_id(dp), lt_connector_name(dp));
        (void)drm_dp_aux_read_dpcd(&dp->aux, lt_dpcd_supported_rates, rates, sizeof(rates));
        lt_dbg(dp, "Using LINK_RATE_SET value %02x\n", rate_select);
    }
    u8 config[2] = {link_bw, cstate->lane_count};
    if (dp->dpcd[DP_DPCD_REV] >= 0x11 && (dp->dpcd[DP_MAX_LANE_COUNT] & lt_enhanced_frame_cap))
        config[1] |= lt_lane_count_enhanced;
    (void)drm_dp_aux_write_dpcd(&dp->aux, DP_LINK_BW_SET, config, sizeof(config));
    // Written after LINK_BW_SET, which has just been set to 0 so that the index selects the rate.
    if (!link_bw)
        (void)drm_dp_aux_write_dpcd_byte(&dp->aux, lt_dpcd_link_rate_set, rate_select);
    u8 coding[2] = {static_cast<u8>(cstate->vrr.enable ? lt_msa_timing_par_ignore : 0), lt_ansi_8b10b};
    (void)drm_dp_aux_write_dpcd(&dp->aux, lt_dpcd_downspread_ctrl, coding, sizeof(coding));
    // Changes only the cached register value; no register is written at this point.
    dp->port_reg_value |= lt_port_enable;
}

// Repeaters from the source side (the highest number) towards the sink,
// each left with its pattern off; then the sink.
bool lt_train_all(intel_dp* dp, const crtc_state* cstate, int lttpr_count)
{
    // With two repeaters the order is 2, 1, sink, so each segment is trained over those already
    // working. The pattern is switched off even after a failure, before the method returns.
    for (int n = lttpr_count; n >= 1; n--) {
        bool ok = intel_dp_train_phy_cr_eq(dp, cstate, n);
        (void)drm_dp_aux_write_dpcd_byte(&dp->aux, lt_pattern_address(n), DP_TRAINING_PATTERN_DISABLE);
        if (!ok)
            return false;
    }
    return intel_dp_train_phy_cr_eq(dp, cstate, DP_PHY_DPRX);
}

void lt_schedule_retry(intel_dp* dp)
{
    if (dp->connector)
        queue_work_item(WORK_CPU_ANY, system_events_wq, &dp->connector->modeset_retry_work);
}

// Chooses what a later attempt should change. If HOBL was active it alone gets the blame and is
// disabled, leaving rate and lanes alone; otherwise the link parameters are lowered. If they
// cannot be lowered, no retry is queued.
void lt_handle_failure(intel_dp* dp, const crtc_state* cstate)
{
    if (dp->hobl_active) {
        lt_dbg(dp, "Link Training failed with HOBL active, not enabling it from now on");
        dp->hobl_disabled = true;
        lt_schedule_retry(dp);
        return;
    }
    if (intel_dp_lower_link_params(dp, cstate->port_clock, cstate->lane_count) == 0)
        lt_schedule_retry(dp);
}

}  // namespace

void intel_dp_dump_link_status(intel_dp* dp, const u8* s)
{
    lt_dbg(dp, "ln0_1:0x%x ln2_3:0x%x align:0x%x sink:0x%x adj_req0_1:0x%x adj_req2_3:0x%x\n", s[0], s[1], s[2], s[3],
           s[4], s[5]);
}

// Turns the adjustment requests in link_status into one level for all lanes. It takes the highest
// request of any lane, then limits it to what the transmitter in front of this PHY can do. The
// result goes only into drive_settings; sending it is left to intel_dp_update_train_levels.
void intel_dp_pick_train_levels(intel_dp* dp, const crtc_state* cstate, int phy, const u8* link_status)
{
    vyra_device* dev = lt_dev(dp);
    u8 v = 0, e = 0;
    for (int lane = 0; lane < cstate->lane_count; lane++) {
        u8 swing = drm_dp_lane_swing_request(link_status, lane);
        u8 pre = drm_dp_lane_preemph_request(link_status, lane);
        if (swing > v)
            v = swing;
        if (pre > e)
            e = pre;
    }
    bool source_driven = intel_dp_phy_after_source(dp, phy);
    // A PHY behind a repeater is driven by repeater phy + 1.
    const u8* caps = source_driven ? nullptr : dp->lttpr_port_caps[phy];
    u8 preemph_max;
    if (source_driven) {
        preemph_max = dp->preemph_max_level(dp);
        vyra_warn_on_once(dev, preemph_max != DP_TRAIN_PRE_EMPH_LEVEL_2 && preemph_max != DP_TRAIN_PRE_EMPH_LEVEL_3,
                          "drm_WARN_ON_ONCE(preemph_max != (2 << 3) && preemph_max != (3 << 3))");
    } else {
        preemph_max = drm_dp_lttpr_preemph3_ok(caps) ? DP_TRAIN_PRE_EMPH_LEVEL_3 : DP_TRAIN_PRE_EMPH_LEVEL_2;
    }
    // Reaching the limit also sets the max flag. The flag lies outside the pre-emphasis mask, so
    // it does not disturb the calculation below.
    if (e >= preemph_max)
        e = preemph_max | DP_TRAIN_MAX_PRE_EMPHASIS_REACHED;
    // Swing and pre-emphasis levels add up to at most 3.
    u8 swing_cap = static_cast<u8>(3 - ((e & DP_TRAIN_PRE_EMPHASIS_MASK) >> DP_TRAIN_PRE_EMPHASIS_SHIFT));
    if (v > swing_cap)
        v = swing_cap;
    u8 voltage_max;
    if (source_driven) {
        voltage_max = dp->voltage_max_level(dp, cstate);
        vyra_warn_on_once(dev, voltage_max != 2 && voltage_max != 3,
                          "drm_WARN_ON_ONCE(voltage_max != (2 << 0) && voltage_max != (3 << 0))");
    } else {
        voltage_max = drm_dp_lttpr_swing3_ok(caps) ? 3 : 2;
    }
    if (v >= voltage_max)
        v = voltage_max | DP_TRAIN_MAX_SWING_REACHED;
    memset(dp->drive_settings, v | e, sizeof(dp->drive_settings));
}

void intel_dp_apply_train_pattern(intel_dp* dp, const crtc_state* cstate, u8 pattern)
{
    // The scrambling bit is removed only for the log text; the hook receives the full pattern.
    u8 tp = pattern & ~DP_LINK_SCRAMBLING_DISABLE;
    if (tp != DP_TRAINING_PATTERN_DISABLE) {
        char c;
        switch (tp) {
        case DP_TRAINING_PATTERN_1:
        case DP_TRAINING_PATTERN_2:
        case DP_TRAINING_PATTERN_3:
            c = static_cast<char>('0' + tp);
            break;
        // TPS4 has a register value of 7, so the digit cannot be derived from it as for the other
        // three.
        case DP_TRAINING_PATTERN_4:
            c = '4';
            break;
        default:
            VYRA_MISSING_CASE("train_pat", tp);
            c = '?';
            break;
        }
        digital_port* port = dp_to_dig_port(dp);
        lt_dbg(dp, "[ENCODER:%d:%s] Using DP training pattern TPS%c\n", port->encoder.base.base.id,
               port->encoder.base.name, c);
    }
    dp->link_train_pattern_set(dp, cstate, pattern);
}

void intel_dp_apply_signal_levels(intel_dp* dp, const crtc_state* cstate, int phy)
{
    u8 v = dp->drive_settings[0];
    phy_label name = lt_phy_name(phy);
    lt_dbg(dp, "Using vswing level %d%s, pre-emphasis level %d%s, at %s\n", v & DP_TRAIN_VOLTAGE_SWING_MASK,
           (v & DP_TRAIN_MAX_SWING_REACHED) ? " (max)" : "",
           (v & DP_TRAIN_PRE_EMPHASIS_MASK) >> DP_TRAIN_PRE_EMPHASIS_SHIFT,
           (v & DP_TRAIN_MAX_PRE_EMPHASIS_REACHED) ? " (max)" : "", name.text);
    // Only the first PHY after the source sees the source's own signal. For PHYs further down the
    // levels travel over AUX alone, and the port is left as it is.
    if (intel_dp_phy_after_source(dp, phy))
        dp->signal_levels_set(dp, cstate);
}

// Switches the source to the pattern first, then sends the pattern and lane levels to the PHY in
// one AUX write. With 4 lanes that is 5 bytes, and anything other than a complete write counts as
// failure.
bool intel_dp_set_train_pattern(intel_dp* dp, const crtc_state* cstate, int phy, u8 pattern)
{
    u8 buf[1 + sizeof(dp->drive_settings)];
    int lanes = cstate->lane_count;
    intel_dp_apply_train_pattern(dp, cstate, pattern);
    buf[0] = pattern;
    memcpy(buf + 1, dp->drive_settings, static_cast<usize>(lanes));
    return drm_dp_aux_write_dpcd(&dp->aux, lt_pattern_address(phy), buf, static_cast<usize>(lanes + 1)) == lanes + 1;
}

// Changes the levels while the current pattern keeps running: first at the source, if it drives
// this PHY, then in the PHY's lane registers. A short write returns false and ends training.
bool intel_dp_update_train_levels(intel_dp* dp, const crtc_state* cstate, int phy)
{
    int lanes = cstate->lane_count;
    intel_dp_apply_signal_levels(dp, cstate, phy);
    return drm_dp_aux_write_dpcd(&dp->aux, lt_lane_set_address(phy), dp->drive_settings, static_cast<usize>(lanes)) ==
           lanes;
}

// Trains the whole path: probe for repeaters, prepare the port, write the link configuration,
// train each PHY, then go idle. It returns no result; on failure it queues a new mode set where
// one can help. Callers follow it with intel_dp_end_link_training in either case.
void intel_dp_train_link(intel_dp* dp, const crtc_state* cstate)
{
    int count = intel_dp_lttpr_probe(dp);
    // A failed probe is treated like a path without repeaters, so only the sink is trained.
    if (count < 0)
        count = 0;
    if (dp->link_retrain_prepare)
        dp->link_retrain_prepare(dp, cstate);
    lt_write_link_config(dp, cstate);
    bool ok = lt_train_all(dp, cstate, count);
    if (dp->link_train_idle)
        dp->link_train_idle(dp, cstate);
    if (!ok)
        lt_handle_failure(dp, cstate);
}

void intel_dp_end_link_training(intel_dp* dp, const crtc_state* cstate)
{
    // Set without regard to whether training passed. This lets intel_dp_link_needs_retrain check
    // the link again on a later pulse.
    dp->training_done = true;
    (void)drm_dp_aux_write_dpcd_byte(&dp->aux, DP_TRAINING_PATTERN_SET, DP_TRAINING_PATTERN_DISABLE);
    // The sink is told to leave training first, and only then does the source stop sending the
    // pattern.
    intel_dp_apply_train_pattern(dp, cstate, DP_TRAINING_PATTERN_DISABLE);
}

// Runs from the workqueue after a failed training. It marks the link as bad on the connector and
// notifies user space, which is expected to set the mode again, now with the changed parameters.
void intel_dp_modeset_retry_work_fn(work_item* work)
{
    driver_connector* connector = container_of(work, &driver_connector::modeset_retry_work);
    drm_dev* dev = connector->base.dev;
    drm_device_debug(dev, DRM_DBG_CAT_KMS, "[CONNECTOR:%d:%s]\n", connector->base.base.id, connector->base.name);
    {
        // The guard's scope ends before the notification, so listeners are not called with the
        // mode config mutex held by this method.
        mutex_guard guard(&dev->mode_config.mutex);
        drm_connector_store_link_status(&connector->base, DRM_MODE_LINK_STATUS_BAD);
    }
    drm_output_hotplug_notify(dev);
}

}  // namespace vmod
