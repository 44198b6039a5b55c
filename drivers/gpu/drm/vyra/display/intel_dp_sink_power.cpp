// DP sink power, the source OUI and the DP side of the port's enable,
// disable, suspend and teardown steps.
#include "drivers/gpu/drm/vyra/display/intel_dp_sink_power.h"

#include "drivers/gpu/drm/vyra/display/intel_backlight.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_aux.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_mst.h"
#include "drivers/gpu/drm/vyra/display/intel_lspcon.h"
#include "drivers/gpu/drm/vyra/display/intel_pps.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/jiffies.h>
#include <vantu/pci.h>
#include <vantu/sched.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Moves a DP sink between power states over AUX, writes the source OUI and orders the eDP
// backlight against the panel power sequencer. On the way to D0 an eDP sink gets the OUI first,
// then up to three SET_POWER attempts. intel_dp_source_oui_write stamps oui_written_at, and
// intel_dp_oui_settle_wait sleeps until enough ticks have passed since that stamp. The backlight
// steps do nothing for connectors that aren't eDP.
constexpr u32 sp_dpcd_set_power = 0x600;
constexpr u32 sp_dpcd_source_oui = 0x300;
constexpr u32 sp_dpcd_downstream_present = 0x005;
constexpr u8 sp_branch_present = 0x01;
constexpr u8 sp_dfp_hpd_aware = 0x08;  // branch_port_caps byte 0
constexpr u8 sp_dpcd_rev_10 = 0x10;
constexpr u8 sp_dpcd_rev_11 = 0x11;
constexpr int sp_d0_tries = 3;
constexpr u32 sp_oui_settle_ticks = 4;  // 30 ms rounded up to ticks, plus one

constexpr u8 source_oui[3] = {0x00, 0xaa, 0x01};

vyra_device* sp_dev(intel_dp* dp) { return dp_to_device(dp); }

void sp_power_failed(intel_dp* dp, const char* state)
{
    digital_port* port = dp_to_dig_port(dp);
    drm_device_debug(&sp_dev(dp)->drm, DRM_DBG_CAT_KMS, "[ENCODER:%d:%s] Set power to %s failed\n",
                     port->encoder.base.base.id, port->encoder.base.name, state);
}

// A DPCD 1.1 branch device that reports hot-plug on its downstream port
// would lose it in D3.
bool sp_keep_branch_awake(intel_dp* dp)
{
    return dp->dpcd[DP_DPCD_REV] == sp_dpcd_rev_11 && (dp->dpcd[sp_dpcd_downstream_present] & sp_branch_present) &&
           (dp->branch_port_caps[0] & sp_dfp_hpd_aware);
}

intel_dp* sp_dp_of_state(const drm_kms_connector_state* conn_state)
{
    // Gives null for a connector without an encoder or with a non-eDP output, which makes the
    // backlight steps no-ops. The type is checked before the encoder is treated as a digital port.
    drm_kms_encoder* encoder = conn_state->routed_encoder;
    if (!encoder)
        return nullptr;
    intel_encoder* e = to_intel_encoder(encoder);
    if (e->type != INTEL_OUTPUT_EDP && e->type != INTEL_OUTPUT_DDI)
        return nullptr;
    intel_dp* dp = &intel_encoder_to_dig_port(e)->dp;
    return intel_dp_is_edp(dp) ? dp : nullptr;
}

}  // namespace

void intel_dp_sink_power_state_write(intel_dp* dp, u8 mode)
{
    digital_port* port = dp_to_dig_port(dp);
    // A DPCD 1.0 sink gets no power write in either direction.
    if (dp->dpcd[DP_DPCD_REV] == sp_dpcd_rev_10)
        return;
    if (mode != DP_SET_POWER_D0) {
        if (sp_keep_branch_awake(dp))
            return;
        // Powering down gets a single attempt; a failure is logged and the caller isn't told.
        if (drm_dp_aux_write_dpcd_byte(&dp->aux, sp_dpcd_set_power, mode) != 1)
            sp_power_failed(dp, "D3");
        return;
    }
    intel_lspcon_on_resume(port);
    // An eDP panel wants the OUI before anything else.
    if (intel_dp_is_edp(dp))
        intel_dp_source_oui_write(dp, false);
    // A sleeping sink may miss the first AUX writes, so D0 is retried with 1 ms sleeps between
    // attempts and none after the last. The LSPCON goes back to PCON mode only once the sink has
    // taken D0.
    for (int i = 0; i < sp_d0_tries; i++) {
        if (drm_dp_aux_write_dpcd_byte(&dp->aux, sp_dpcd_set_power, mode) == 1) {
            if (port->lspcon.active)
                intel_lspcon_back_to_pcon(&port->lspcon);
            return;
        }
        if (i + 1 < sp_d0_tries)
            msleep(1);
    }
    sp_power_failed(dp, "D0");
}

void intel_dp_source_oui_write(intel_dp* dp, bool compare)
{
    vyra_device* dev = sp_dev(dp);
    // A match returns without a write and without a new timestamp, so no fresh settling time
    // begins. A failed read is logged and falls through to the write.
    if (compare) {
        u8 buf[sizeof(source_oui)];
        if (drm_dp_aux_read_dpcd(&dp->aux, sp_dpcd_source_oui, buf, sizeof(buf)) < 0)
            dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Failed to read source OUI\n");
        else if (memcmp(buf, source_oui, sizeof(source_oui)) == 0)
            return;
    }
    if (drm_dp_aux_write_dpcd(&dp->aux, sp_dpcd_source_oui, source_oui, sizeof(source_oui)) < 0)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Failed to write source OUI\n");
    // Stamped even if the write failed, so the settle wait counts from the last attempt.
    dp->oui_written_at = zuv_jiffies;
}

void intel_dp_oui_settle_wait(intel_dp* dp)
{
    drm_device_debug(&sp_dev(dp)->drm, DRM_DBG_CAT_KMS, "Performing OUI wait\n");
    // Ticks since the write, unsigned: a write older than half the
    // counter's range has settled too.
    u32 elapsed = zuv_jiffies - dp->oui_written_at;
    // With 1 tick gone it sleeps for 3 more, then measures again, since the loop trusts the
    // counter and not the sleep's length.
    while (elapsed < sp_oui_settle_ticks) {
        zuv_sleep_ticks_uninterruptible(static_cast<s32>(sp_oui_settle_ticks - elapsed));
        elapsed = zuv_jiffies - dp->oui_written_at;
    }
}

void intel_dp_edp_backlight_on(const crtc_state* cs, const drm_kms_connector_state* conn_state)
{
    intel_dp* dp = sp_dp_of_state(conn_state);
    if (!dp)
        return;
    drm_device_debug(&sp_dev(dp)->drm, DRM_DBG_CAT_KMS, "\n");
    // The backlight is set up before the power sequencer lets it light the panel; the off path
    // runs the two steps the other way round.
    intel_backlight_turn_on(cs, conn_state);
    intel_pps_backlight_power_on(dp);
}

void intel_dp_edp_backlight_off(const drm_kms_connector_state* old_conn_state)
{
    intel_dp* dp = sp_dp_of_state(old_conn_state);
    if (!dp)
        return;
    drm_device_debug(&sp_dev(dp)->drm, DRM_DBG_CAT_KMS, "\n");
    intel_pps_backlight_power_off(dp);
    intel_backlight_turn_off(old_conn_state);
}

void intel_dp_output_suspend(intel_encoder* encoder)
{
    // The pending VDD release is carried out now rather than left to run during the suspend.
    intel_pps_vdd_off_sync_now(&intel_encoder_to_dig_port(encoder)->dp);
}

void intel_dp_output_shutdown(intel_encoder* encoder)
{
    intel_dp* dp = &intel_encoder_to_dig_port(encoder)->dp;
    // Only an eDP panel has a power cycle to wait out; other outputs return at once.
    if (intel_dp_is_edp(dp))
        intel_pps_wait_cycle_locked(dp);
}

void intel_dp_encoder_release_work(intel_encoder* encoder)
{
    digital_port* port = intel_encoder_to_dig_port(encoder);
    // The order matters: MST teardown and the VDD step come while the AUX channel still exists,
    // and the channel is released last.
    intel_dp_mst_encoder_teardown(port);
    intel_pps_vdd_off_sync_now(&port->dp);
    intel_dp_aux_channel_release(&port->dp);
}

}  // namespace vmod
