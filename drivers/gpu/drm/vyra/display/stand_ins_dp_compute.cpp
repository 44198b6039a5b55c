// Temporary stand-ins for DP mode validation, link configuration,
// detection, compression and the panel modes, until their real code
// lands: a link at the highest common rate and lane count, a detection
// that reads the receiver capabilities and the EDID over AUX, an eDP
// panel whose fixed mode is the EDID's preferred one.
#include "drivers/gpu/drm/vyra/display/intel_backlight.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_link_m_n.h"
#include "drivers/gpu/drm/vyra/display/intel_panel.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_connector.h>
#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_edid.h>
#include <drm/drm_edid_caps.h>
#include <drm/drm_modes.h>
#include <vantu/errno.h>
#include <vantu/list.h>

namespace vmod {

namespace {

// The fixed modes of the panels, by connector.
struct sdc_panel_modes {
    const driver_connector* connector;
    drm_kms_mode* fixed;
    drm_kms_mode* downclock;
};
// Four slots for all panels. Static storage starts zeroed, and a null connector marks a slot as
// free.
sdc_panel_modes sdc_panels[4];

// Linear search by pointer. Passing nullptr returns the first free slot, since free slots hold a
// null connector.
sdc_panel_modes* sdc_panel_of(const driver_connector* connector)
{
    for (sdc_panel_modes& p : sdc_panels)
        if (p.connector == connector)
            return &p;
    return nullptr;
}

// Goes through the connector's encoder, which must be set, to the intel_dp embedded in its digital
// port.
intel_dp* sdc_dp(drm_kms_connector* connector)
{
    return &intel_encoder_to_dig_port(to_driver_connector(connector)->encoder)->dp;
}

}  // namespace

// ---- Panel modes.

drm_kms_mode* intel_panel_pick_edid_fixed_mode(driver_connector* connector)
{
    // The list is circular: the walk ends when it is back at the head, and an empty list yields
    // nullptr. The result is a duplicate, so the caller owns it independently of the probed list.
    list_head* head = &connector->base.probed_modes;
    drm_kms_mode* first = nullptr;
    for (list_head* l = head->next; l != head; l = l->next) {
        drm_kms_mode* m = list_entry(l, &drm_kms_mode::head);
        if (m->type & DRM_MODE_TYPE_PREFERRED)
            return drm_mode_duplicate(connector->base.dev, m);
        // Remembered as the fallback when no mode carries the preferred flag.
        if (!first)
            first = m;
    }
    return first ? drm_mode_duplicate(connector->base.dev, first) : nullptr;
}

drm_kms_mode* intel_panel_fixed_mode_from_vbt(driver_connector*) { return nullptr; }
drm_kms_mode* intel_panel_pick_downclock_mode(driver_connector*, const drm_kms_mode*) { return nullptr; }

// Takes ownership of both modes: they end up in the table or are freed here.
int intel_panel_set_fixed_modes(driver_connector* connector, drm_kms_mode* fixed_mode, drm_kms_mode* downclock_mode)
{
    intel_backlight_pick_funcs(connector);
    // The connector's own slot is tried before a free one, so a connector never occupies two.
    sdc_panel_modes* p = sdc_panel_of(connector);
    if (!p)
        p = sdc_panel_of(nullptr);
    if (!p) {
        drm_mode_free(nullptr, fixed_mode);
        drm_mode_free(nullptr, downclock_mode);
        return 0;
    }
    *p = {connector, fixed_mode, downclock_mode};
    return 0;
}

// Matches by panel, not by connector, and frees the modes the table owns.
void intel_panel_release_modes(connector_panel* panel)
{
    for (sdc_panel_modes& p : sdc_panels) {
        // The null test comes first because a free slot has no connector to dereference.
        if (!p.connector || p.connector->panel != panel)
            continue;
        drm_mode_free(nullptr, p.fixed);
        drm_mode_free(nullptr, p.downclock);
        // Clearing the slot makes it free again and drops the pointers just freed.
        p = {};
    }
}

// The table keeps ownership of the returned mode, so callers copy or duplicate it. Without an
// entry the result is nullptr.
const drm_kms_mode* intel_connector_panel_fixed_mode(drm_kms_connector* connector)
{
    sdc_panel_modes* p = sdc_panel_of(to_driver_connector(connector));
    return p ? p->fixed : nullptr;
}

// ---- Detection and modes.

bool intel_dp_read_sink_caps(intel_dp* dp)
{
    if (drm_dp_read_receiver_caps(&dp->aux, dp->dpcd) < 0)
        return false;
    // Reached only after a successful read, so a failed one leaves rates, limits and the stale
    // flag as they were.
    intel_dp_fill_sink_rates(dp);
    intel_dp_compute_common_rates(dp);
    intel_dp_reset_link_limits(dp);
    dp->limits_stale = false;
    return true;
}

void intel_dp_read_dsc_caps(intel_dp*) {}
void intel_dp_sink_dsc_switch(intel_dp*, const crtc_state*, bool) {}

int intel_dp_connector_probe(drm_kms_connector* connector, drm_kms_acquire_ctx*, bool)
{
    driver_connector* dc = to_driver_connector(connector);
    intel_dp* dp = sdc_dp(connector);
    // A panel counts as connected without any AUX traffic; its modes come from the table, not from
    // detected_edid.
    if (connector->connector_type == DRM_MODE_CONNECTOR_eDP)
        return connector_status_connected;
    // Dropped before the receiver is read, so a disconnected result leaves no old EDID for the
    // mode list to use.
    drm_edid_free(dc->detected_edid);
    dc->detected_edid = nullptr;
    if (!intel_dp_read_sink_caps(dp))
        return connector_status_disconnected;
    // A missing EDID still reports connected, but without audio and with no modes to list.
    dc->detected_edid = drm_edid_fetch_for_connector(connector, &dp->aux.ddc_adapter);
    dp->sink_has_audio = dc->detected_edid && drm_edid_has_audio(dc->detected_edid);
    return connector_status_connected;
}

int intel_dp_connector_list_modes(drm_kms_connector* connector)
{
    driver_connector* dc = to_driver_connector(connector);
    if (connector->connector_type == DRM_MODE_CONNECTOR_eDP) {
        const drm_kms_mode* fixed = intel_connector_panel_fixed_mode(connector);
        // The connector's list takes over the mode it is given, so it gets a duplicate and the
        // table keeps its own.
        drm_kms_mode* m = fixed ? drm_mode_duplicate(connector->dev, fixed) : nullptr;
        if (!m)
            return 0;
        drm_connector_add_probed_mode(connector, m);
        return 1;
    }
    return dc->detected_edid ? intel_connector_apply_edid(dc, dc->detected_edid) : 0;
}

void intel_dp_connector_force(drm_kms_connector*) {}

drm_mode_status intel_dp_connector_check_mode(drm_kms_connector* connector, drm_kms_mode* mode)
{
    intel_dp* dp = sdc_dp(connector);
    if (mode->flags & DRM_MODE_FLAG_DBLSCAN)
        return MODE_NO_DBLESCAN;
    // The last common rate is used; with none known, the check assumes 162000 kHz, DisplayPort's
    // lowest link rate (1.62 Gbit/s per lane).
    int rate = dp->num_common_rates ? dp->common_rates[dp->num_common_rates - 1] : 162000;
    int lanes = intel_dp_max_lanes_allowed(dp);
    // Tested at 18 bits per pixel, the lowest depth the link configuration falls back to, so a
    // mode that only fits at 6 bits per colour is still accepted.
    if (intel_dp_bandwidth_needed(mode->clock, 18) > intel_dp_link_capacity(rate, lanes))
        return MODE_CLOCK_HIGH;
    return MODE_OK;
}

// ---- Link configuration: the highest rate and lane count, 8 bits per
// colour when they carry it, else 6.
int intel_dp_compute_output_state(intel_encoder* encoder, crtc_state* cs, drm_kms_connector_state* conn_state)
{
    intel_dp* dp = &intel_encoder_to_dig_port(encoder)->dp;
    drm_kms_mode* mode = &cs->hw.adjusted_mode;
    if (mode->flags & DRM_MODE_FLAG_DBLSCAN)
        return -EINVAL;
    if (encoder->type == INTEL_OUTPUT_EDP) {
        // The panel's fixed mode replaces the requested timings before any bandwidth is computed,
        // so the clock used below is the panel's. The crtc timings are derived again from the
        // copied mode.
        const drm_kms_mode* fixed = intel_connector_panel_fixed_mode(conn_state->connector);
        if (fixed) {
            drm_mode_copy_keep_head(mode, fixed);
            drm_mode_compute_crtc_timings(mode, 0);
        }
    }
    cs->output_format = INTEL_OUTPUT_FORMAT_RGB;
    int rate = intel_dp_highest_usable_rate(dp);
    int lanes = intel_dp_max_lanes_allowed(dp);
    int bpp = 24;
    // For example, a 119000 kHz mode carries 2.856 Gbit/s at 24 bits and 2.142 at 18. Two lanes at
    // 1.62 Gbit/s deliver 2.592 after 8b/10b coding, so bpp drops to 18.
    if (intel_dp_bandwidth_needed(mode->clock, bpp) > intel_dp_link_capacity(rate, lanes))
        bpp = 18;
    // Repeated because bpp may have changed; a mode too fast even at 18 is refused before the link
    // fields are written.
    if (intel_dp_bandwidth_needed(mode->clock, bpp) > intel_dp_link_capacity(rate, lanes))
        return -EINVAL;
    cs->pipe_bpp = bpp;
    cs->port_clock = rate;
    cs->lane_count = static_cast<u8>(lanes);
    cs->has_audio = encoder->type != INTEL_OUTPUT_EDP && dp->sink_has_audio;
    // Runs last because the ratios depend on the final bpp, lane count and rate.
    intel_compute_link_m_n_values(static_cast<u32>(bpp), static_cast<u32>(lanes), static_cast<u32>(mode->clock),
                                  static_cast<u32>(rate), &cs->dp_m_n, false, false);
    return 0;
}

}  // namespace vmod
