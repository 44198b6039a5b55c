// DisplayPort detection: whether a sink is there, the capability caches
// (receiver, repeaters, identity, rates, sink count, branch ports,
// compression and FEC, MST), the link limits, and the EDID with the
// downstream converter limits derived from it; the connector's mode list
// and its forced state.
#include "drivers/gpu/drm/vyra/display/intel_dp_modes.h"

#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_link_training.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_mst.h"
#include "drivers/gpu/drm/vyra/display/intel_lspcon.h"
#include "drivers/gpu/drm/vyra/display/intel_vrr.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_edid.h>
#include <drm/drm_edid_caps.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// The first downstream port's descriptor byte (DPCD 1.1 and up).
constexpr u8 DP_DS_PORT_TYPE_MASK = 0x07;
// Compared after masking with 0x07. A descriptor of 0x09 is therefore type 1, VGA, with the 0x08
// hot-plug bit set.
constexpr u8 DP_DS_PORT_TYPE_VGA = 1;
constexpr u8 DP_DS_PORT_TYPE_NON_EDID = 4;
constexpr u8 DP_DS_PORT_HPD = 0x08;
constexpr u8 DP_FORMAT_CONVERSION = 0x02;  // of DP_DOWNSTREAMPORT_PRESENT on DPCD 1.0
constexpr u8 DP_DPCD_REV_10 = 0x10;
constexpr u8 DP_DPCD_REV_11 = 0x11;
constexpr u8 DP_DPCD_REV_12 = 0x12;
constexpr u8 DP_DPCD_REV_14 = 0x14;
constexpr u8 DP_RGB_YCBCR_CONVERSIONS = 0xe0;  // BT.601, BT.709, BT.2020

intel_dp* dp_of(drm_kms_connector* connector)
{
    return &intel_encoder_to_dig_port(to_driver_connector(connector)->encoder)->dp;
}

const char* yes_or_no(bool v) { return v ? "yes" : "no"; }

bool dp_is_branch(intel_dp* dp) { return dp->dpcd[DP_DOWNSTREAMPORT_PRESENT] & DP_DWN_STRM_PORT_PRESENT; }

// Asks the sink over AUX on each call, so the channel must be usable. Revisions before 1.2 are
// answered without a read, and a failed read counts as no MST.
bool dp_sink_has_mst(intel_dp* dp)
{
    if (dp->dpcd[DP_DPCD_REV] < DP_DPCD_REV_12)
        return false;
    u8 cap = 0;
    return drm_dp_aux_read_dpcd_byte(&dp->aux, DP_MSTM_CAP, &cap) == 1 && (cap & DP_MST_CAP);
}

void dp_log_rates(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    // One buffer serves the three lists, so each must be logged before the next conversion
    // overwrites it.
    char text[INTEL_DP_RATES_TEXT_SIZE];
    intel_dp_rates_to_text(text, dp->source_rates, dp->num_source_rates);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "source rates: %s\n", text);
    intel_dp_rates_to_text(text, dp->sink_rates, dp->num_sink_rates);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "sink rates: %s\n", text);
    intel_dp_rates_to_text(text, dp->common_rates, dp->num_common_rates);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "common rates: %s\n", text);
}

// Goes from the strongest evidence to the weakest: readable capabilities, the branch device's sink
// count, MST, a DDC answer, and last the port type. Meant for external ports only; the caller
// handles eDP itself.
drm_connector_status intel_dp_sink_status(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    if (vyra_warn_on(dev, intel_dp_is_edp(dp), "drm_WARN_ON(intel_dp_is_edp(intel_dp))"))
        return connector_status_connected;

    intel_lspcon_on_resume(dp_to_dig_port(dp));
    // Also false when the sink count is 0, so a branch device with nothing plugged into it ends
    // here as disconnected.
    if (!intel_dp_read_sink_caps(dp))
        return connector_status_disconnected;
    // Without a branch device the thing that answered is the display itself, and no more proof is
    // needed.
    if (!dp_is_branch(dp))
        return connector_status_connected;

    if (dp->connector && drm_dp_sink_count_supported(&dp->connector->base, dp->dpcd, &dp->sink_identity) &&
        (dp->branch_port_caps[0] & DP_DS_PORT_HPD))
        return dp->sink_count ? connector_status_connected : connector_status_disconnected;

    // An MST branch counts as connected without a DDC answer, because the topology code looks for
    // the displays behind it.
    if (dev->params.enable_dp_mst && dp->mst_capable && dp_sink_has_mst(dp))
        return connector_status_connected;
    if (drm_ddc_probe(&dp->aux.ddc_adapter))
        return connector_status_connected;

    // A VGA or non-EDID port may have a display that cannot answer on DDC, so silence there gives
    // unknown and not disconnected. DPCD 1.0 has no port descriptor, so its format conversion bit
    // takes that role.
    if (dp->dpcd[DP_DPCD_REV] >= DP_DPCD_REV_11) {
        const u8 type = dp->branch_port_caps[0] & DP_DS_PORT_TYPE_MASK;
        if (type == DP_DS_PORT_TYPE_VGA || type == DP_DS_PORT_TYPE_NON_EDID)
            return connector_status_unknown;
    } else if (dp->dpcd[DP_DOWNSTREAMPORT_PRESENT] & DP_FORMAT_CONVERSION) {
        return connector_status_unknown;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Broken DP branch device, ignoring\n");
    return connector_status_disconnected;
}

void dp_read_pcon_dsc_caps(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    // Cleared first so that values from an earlier converter do not outlive a failed read.
    memset(dp->pcon_dsc_caps, 0, sizeof(dp->pcon_dsc_caps));
    if (drm_dp_aux_read_dpcd(&dp->aux, DP_PCON_DSC_ENCODER, dp->pcon_dsc_caps, sizeof(dp->pcon_dsc_caps)) < 0)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Failed to read DPCD register 0x%x\n", DP_PCON_DSC_ENCODER);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "PCON ENCODER DSC DPCD: %*ph\n",
                     static_cast<int>(sizeof(dp->pcon_dsc_caps)), dp->pcon_dsc_caps);
}

// Decides whether 4:2:0 output may be offered and which side does the conversion. The results land
// in downstream_limits and on the connector, which intel_dp_drop_edid has just reset, so the early
// return below leaves 4:2:0 off.
void dp_update_420(intel_dp* dp, const drm_edid* edid)
{
    vyra_device* dev = dp_to_device(dp);
    driver_connector* connector = dp->connector;
    if (INTEL_INFO(dev)->display.has_gmch || IS_PLATFORM(dev, INTEL_IRONLAKE))
        return;
    const u8* dfp = dp->branch_port_caps;
    const bool is_branch = dp_is_branch(dp);
    const bool converts_420 = dp_to_dig_port(dp)->lspcon.active || drm_dp_dfp_converts_444_to_420(dp->dpcd, dfp);
    const bool rgb_to_ycbcr = drm_dp_dfp_can_convert_rgb_to_ycbcr(dp->dpcd, dfp, DP_RGB_YCBCR_CONVERSIONS);
    const bool passes_420 = drm_dp_dfp_passes_ycbcr420(dp->dpcd, dfp);
    bool allowed;

    // Below version 11 an external converter is the sole route to 4:2:0, so permission and
    // conversion are the same answer.
    if (DISPLAY_VER(dev) < 11) {
        dp->downstream_limits.can_444_to_420 = converts_420;
        allowed = converts_420;
    } else if (is_branch && converts_420 && rgb_to_ycbcr) {
        // The converter can take RGB and do both steps itself, so both conversions are handed to
        // it.
        dp->downstream_limits.can_444_to_420 = true;
        dp->downstream_limits.can_rgb_to_ycbcr = true;
        allowed = true;
    } else {
        // Passing 4:2:0 through is preferred to converting. A branch device that can do both gets
        // can_444_to_420 false while 4:2:0 stays allowed. A directly attached display is allowed
        // too, since nothing between has to support it.
        dp->downstream_limits.can_444_to_420 = converts_420 && !passes_420;
        allowed = !is_branch || converts_420 || passes_420;
    }
    if (connector)
        connector->base.ycbcr_420_allowed = allowed;
    (void)edid;
    if (connector)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                         "[CONNECTOR:%d:%s] RGB->YcbCr conversion? %s, YCbCr 4:2:0 allowed? %s, YCbCr 4:4:4->4:2:0 "
                         "conversion? %s\n",
                         connector->base.base.id, connector->base.name,
                         yes_or_no(dp->downstream_limits.can_rgb_to_ycbcr), yes_or_no(allowed),
                         yes_or_no(dp->downstream_limits.can_444_to_420));
}

}  // namespace

// Refreshes the cached sink data that the status decision and the EDID limits use. False means the
// sink cannot be used now: a failed read or a sink count of 0. The repeater probe comes first, and
// its failure ends the refresh.
bool intel_dp_read_sink_caps(intel_dp* dp)
{
    if (intel_dp_lttpr_probe(dp) < 0)
        return false;
    // A panel keeps the identity and rates read at bring-up. For an external sink the common rates
    // are recomputed at once, because they depend on the new sink rates.
    if (!intel_dp_is_edp(dp)) {
        (void)drm_dp_read_device_descriptor(&dp->aux, &dp->sink_identity, dp_is_branch(dp));
        intel_dp_fill_sink_rates(dp);
        intel_dp_compute_common_rates(dp);
    }
    if (dp->connector && drm_dp_sink_count_supported(&dp->connector->base, dp->dpcd, &dp->sink_identity)) {
        // A count of 0 is kept too: the next short pulse compares with it.
        const int count = drm_dp_read_sink_count_value(&dp->aux);
        // A negative value is a read error and leaves the stored count as it was.
        if (count < 0)
            return false;
        dp->sink_count = static_cast<u8>(count);
        if (!count)
            return false;
    }
    // Read last, so branch_port_caps is not refreshed when one of the exits above is taken.
    return drm_dp_read_dfp_caps(&dp->aux, dp->dpcd, dp->branch_port_caps) == 0;
}

// Both caches are cleared before the revision test, so a sink too old for compression ends up with
// none instead of the previous sink's values. DPCD 1.4 qualifies, and so does a panel whose eDP
// revision byte is 3 or more.
void intel_dp_read_dsc_caps(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    memset(dp->dsc_caps, 0, sizeof(dp->dsc_caps));
    dp->fec_caps = 0;
    const bool edp = intel_dp_is_edp(dp);
    if (dp->dpcd[DP_DPCD_REV] < DP_DPCD_REV_14 && !(edp && dp->edp_caps[0] >= 3))
        return;
    if (drm_dp_aux_read_dpcd(&dp->aux, DP_DSC_SUPPORT, dp->dsc_caps, sizeof(dp->dsc_caps)) < 0)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Failed to read DPCD register 0x%x\n", DP_DSC_SUPPORT);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "DSC DPCD: %*ph\n", static_cast<int>(sizeof(dp->dsc_caps)),
                     dp->dsc_caps);
    // The FEC byte is read only for external sinks; for a panel fec_caps stays 0.
    if (!edp) {
        if (drm_dp_aux_read_dpcd_byte(&dp->aux, DP_FEC_CAPABILITY, &dp->fec_caps) < 0)
            dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Failed to read FEC DPCD register\n");
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FEC CAPABILITY: %x\n", dp->fec_caps);
    }
}

// Forgets whatever was derived from the last EDID along with the EDID itself. The pointer is
// cleared after the free, so a second call finds no stale one. The receiver and branch
// capabilities are kept.
void intel_dp_drop_edid(intel_dp* dp)
{
    driver_connector* connector = dp->connector;
    if (connector) {
        drm_edid_free(connector->detected_edid);
        connector->detected_edid = nullptr;
        connector->base.ycbcr_420_allowed = false;
    }
    dp->sink_is_hdmi = false;
    dp->sink_has_audio = false;
    memset(&dp->downstream_limits, 0, sizeof(dp->downstream_limits));
}

// Starts from a dropped state and fills in the EDID, the converter limits and the HDMI and audio
// flags. It needs dp->dpcd and branch_port_caps to be current, since the limits are computed from
// them.
void intel_dp_take_edid(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    driver_connector* connector = dp->connector;
    intel_dp_drop_edid(dp);
    if (!connector)
        return;

    drm_edid* edid;
    // A panel's EDID is kept for the connector's lifetime while detected_edid is freed at each
    // drop, so a copy is taken. A stored error value means there is no usable EDID, and the bus is
    // not asked again.
    if (connector->edid)
        edid = IS_ERR_OR_NULL(connector->edid) ? nullptr : drm_edid_clone(connector->edid);
    else
        edid = drm_edid_fetch_for_connector(&connector->base, &dp->aux.ddc_adapter);
    connector->detected_edid = edid;

    auto& lim = dp->downstream_limits;
    const u8* dfp = dp->branch_port_caps;
    // The EDID may be null here; these limits still come from the port descriptor.
    lim.bpc_max = static_cast<u8>(drm_dp_dfp_bpc_limit(dp->dpcd, dfp, edid));
    lim.dot_clock_max = drm_dp_dfp_dotclock_limit(dp->dpcd, dfp);
    lim.tmds_clock_min = drm_dp_dfp_tmds_clock_min(dp->dpcd, dfp, edid);
    lim.tmds_clock_max = drm_dp_dfp_tmds_clock_max(dp->dpcd, dfp, edid);
    lim.frl_bw_max = drm_dp_pcon_frl_bw_limit(dp->dpcd, dfp);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                     "[CONNECTOR:%d:%s] DFP max bpc %d, max dotclock %d, TMDS clock %d-%d, PCON Max FRL BW %dGbps\n",
                     connector->base.base.id, connector->base.name, lim.bpc_max, lim.dot_clock_max,
                     lim.tmds_clock_min, lim.tmds_clock_max, lim.frl_bw_max);

    dp_read_pcon_dsc_caps(dp);
    dp_update_420(dp, edid);

    const u8* base = edid ? drm_edid_block_data(edid, 0) : nullptr;
    // With no EDID, or one that describes an analog input, the flags keep the false values set by
    // the drop.
    if (base && (base[EDID_INPUT] & EDID_INPUT_DIGITAL)) {
        dp->sink_is_hdmi = drm_edid_is_hdmi_sink(edid);
        dp->sink_has_audio = drm_edid_has_audio(edid);
    }
}

// Decides presence first, then refreshes or clears the cached sink data, and last settles the
// status. The result is a connector status or a negative error from link retraining. The caller
// must hold connection_mutex.
int intel_dp_connector_probe(drm_kms_connector* connector, drm_kms_acquire_ctx* ctx, bool)
{
    vyra_device* dev = to_vyra_device(connector->dev);
    intel_dp* dp = dp_of(connector);
    intel_encoder* encoder = &dp_to_dig_port(dp)->encoder;
    drm_connector_status status;

    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[CONNECTOR:%d:%s]\n", connector->base.id, connector->name);
    vyra_warn_on(dev, !drm_modeset_is_locked(&dev->drm.mode_config.connection_mutex),
                 "drm_WARN_ON(!drm_modeset_is_locked(&dev_priv->drm.mode_config.connection_mutex))");

    const bool no_pipes = vyra_warn_on(dev, INTEL_INFO(dev)->pipe_mask == 0,
                                       "drm_WARN_ON(!((&(dev_priv)->__info)->pipe_mask != 0))");
    // Without pipes, or with the display disabled by parameter, nothing could be shown, so the
    // sink is not touched.
    if (no_pipes || dev->params.disable_display)
        return connector_status_disconnected;

    // A panel is built in and counts as connected. For other ports the cheap live-state test comes
    // first, which avoids AUX traffic on an empty port.
    if (intel_dp_is_edp(dp))
        status = connector_status_connected;
    else if (!intel_dig_port_is_connected(encoder))
        status = connector_status_disconnected;
    else
        status = intel_dp_sink_status(dp);

    if (status == connector_status_disconnected) {
        memset(&dp->test_request, 0, sizeof(dp->test_request));
        memset(dp->dsc_caps, 0, sizeof(dp->dsc_caps));
        // The sink went away while MST was running. The flag is cleared and the topology stopped,
        // so the old tree is not used for the next sink.
        if (dp->mst_active) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "MST device may have disappeared %d vs %d\n", 1,
                             intel_dp_mst_topology_active(dp) ? 1 : 0);
            dp->mst_active = false;
            intel_dp_mst_topology_switch(dp, false);
        }
        intel_dp_drop_edid(dp);
    } else {
        if (DISPLAY_VER(dev) >= 11)
            intel_dp_read_dsc_caps(dp);

        const bool sink_mst = dp_sink_has_mst(dp);
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[ENCODER:%d:%s] MST support: port: %s, sink: %s, modparam: %s\n",
                         encoder->base.base.id, encoder->base.name, yes_or_no(dp->mst_capable), yes_or_no(sink_mst),
                         yes_or_no(dev->params.enable_dp_mst));
        // The switch is called with false as well, which stops a topology left from an earlier
        // sink when the new one has no MST.
        if (dp->mst_capable) {
            dp->mst_active = sink_mst && dev->params.enable_dp_mst;
            intel_dp_mst_topology_switch(dp, dp->mst_active);
        }

        // A plain sink gets its limits reset only when they are marked stale, so limits lowered
        // after failed training survive an ordinary probe. With MST active they are reset each
        // time.
        if (dp->limits_stale || dp->mst_active) {
            intel_dp_reset_link_limits(dp);
            dp->limits_stale = false;
        }
        dp_log_rates(dp);

        // In MST mode the displays appear on connectors of their own, so this one reports
        // disconnected although a sink is present.
        if (dp->mst_active) {
            status = connector_status_disconnected;
        } else {
            // Retraining may need more locks through ctx. On an error such as a deadlock the probe
            // returns before the EDID is read, and the caller can run it again.
            if (!intel_dp_is_edp(dp)) {
                const int ret = intel_dp_retrain_active_link(encoder, ctx);
                if (ret)
                    return ret;
            }
            // Zeroed just before the EDID read, so the counts describe this attempt and not
            // earlier traffic.
            dp->aux.i2c_nacks = 0;
            dp->aux.i2c_defers = 0;
            intel_dp_take_edid(dp);
            // An EDID that was read proves a display is there and raises an unknown status to
            // connected.
            if (intel_dp_is_edp(dp) || to_driver_connector(connector)->detected_edid)
                status = connector_status_connected;
            intel_dp_service_irq_check(dp);
        }
    }

    // Catches a status that is still unknown, so limits derived without an EDID do not linger.
    if (status != connector_status_connected && !dp->mst_active)
        intel_dp_drop_edid(dp);
    intel_display_power_flush_deferred(dev);
    if (!intel_dp_is_edp(dp))
        drm_dp_update_subconnector_prop(connector, status, dp->dpcd, dp->branch_port_caps);
    return status;
}

// Collects modes from the EDID, then adds a panel's fixed mode, and falls back to the converter's
// fixed mode only when there is neither a mode nor an EDID. Returns how many were added.
int intel_dp_connector_list_modes(drm_kms_connector* connector)
{
    driver_connector* dc = to_driver_connector(connector);
    intel_dp* dp = dp_of(connector);
    vyra_device* dev = dp_to_device(dp);
    int count = 0;

    if (dc->detected_edid)
        count = intel_connector_apply_edid(dc, dc->detected_edid);
    drm_connector_set_vrr_capable(connector, intel_vrr_capable(connector));

    if (intel_dp_is_edp(dp)) {
        const drm_kms_mode* fixed = intel_connector_panel_fixed_mode(connector);
        if (fixed) {
            // The probed list takes ownership of what it is given, so it gets a copy and the panel
            // keeps its own mode. If the copy fails, the mode is left out of the count.
            drm_kms_mode* mode = drm_mode_duplicate(&dev->drm, fixed);
            if (mode) {
                drm_connector_add_probed_mode(connector, mode);
                count++;
            }
        }
    }
    // An EDID that yields no modes still ends here with 0, because the fallback is meant for sinks
    // without an EDID.
    if (count || dc->detected_edid)
        return count;

    drm_kms_mode* fallback = drm_dp_dfp_fixed_mode(&dev->drm, dp->dpcd, dp->branch_port_caps);
    if (fallback) {
        drm_connector_add_probed_mode(connector, fallback);
        count++;
    }
    return count;
}

// Refreshes the EDID data for a connector whose status was forced, without probing for the sink.
// Data from before is dropped first, so a connector forced off keeps none of it.
void intel_dp_connector_force(drm_kms_connector* connector)
{
    vyra_device* dev = to_vyra_device(connector->dev);
    intel_dp* dp = dp_of(connector);
    digital_port* port = dp_to_dig_port(dp);

    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[CONNECTOR:%d:%s]\n", connector->base.id, connector->name);
    intel_dp_drop_edid(dp);
    if (connector->status != connector_status_connected)
        return;
    // The EDID is read over AUX, so that channel's power domain is held across the read and
    // released after it.
    const power_domain aux_domain = intel_dig_port_aux_power_domain(port);
    intel_wakeref_t wakeref = intel_display_power_acquire(dev, aux_domain);
    intel_dp_take_edid(dp);
    intel_display_power_release(dev, aux_domain, wakeref);
}

}  // namespace vmod
