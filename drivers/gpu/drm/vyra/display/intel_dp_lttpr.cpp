// DisplayPort link-training repeaters (LTTPRs): detection, non-transparent
// mode and their capabilities; and the fallback to lower link parameters
// after a failed training.
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_link_training.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// The repeater probe is skipped for eDP, for display versions below 10 and for Gemini Lake;
// intel_dp_lttpr_probe then clears the cached capabilities, so the count reads as none.
bool lttpr_in_use(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    return !intel_dp_is_edp(dp) && DISPLAY_VER(dev) >= 10 && !IS_PLATFORM(dev, INTEL_GEMINILAKE);
}

// Steps 2 to 5 of the probe: the repeater count, 0 when none is used.
int lttpr_find_repeaters(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    if (drm_dp_read_lttpr_shared_caps(&dp->aux, dp->lttpr_caps)) {
        memset(dp->lttpr_caps, 0, sizeof(dp->lttpr_caps));
        return 0;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "LTTPR common capabilities: %*ph\n",
                     static_cast<int>(sizeof(dp->lttpr_caps)), dp->lttpr_caps);

    // A first byte below 0x14 is handled like a failed read: the whole cache is zeroed, so that
    // intel_dp_lttpr_count, which works from these bytes, agrees with the 0 returned here.
    if (dp->lttpr_caps[0] < 0x14) {
        memset(dp->lttpr_caps, 0, sizeof(dp->lttpr_caps));
        return 0;
    }
    const int count = drm_dp_phy_repeater_count(dp->lttpr_caps);
    if (count == 0)
        return 0;

    // Transparent first, always: repeaters start from a known mode.
    (void)drm_dp_aux_write_dpcd_byte(&dp->aux, DP_PHY_REPEATER_MODE, DP_PHY_REPEATER_MODE_TRANSPARENT);
    if (count < 0)
        return 0;
    // The helper returns the number of bytes written, so anything but 1 is a failure. The
    // repeaters are then put back into transparent mode and the cached count byte is cleared,
    // which makes training address the sink alone.
    if (drm_dp_aux_write_dpcd_byte(&dp->aux, DP_PHY_REPEATER_MODE, DP_PHY_REPEATER_MODE_NON_TRANSPARENT) != 1) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                         "Switching to LTTPR non-transparent LT mode failed, fall-back to transparent mode\n");
        (void)drm_dp_aux_write_dpcd_byte(&dp->aux, DP_PHY_REPEATER_MODE, DP_PHY_REPEATER_MODE_TRANSPARENT);
        dp->lttpr_caps[DP_LTTPR_PHY_REPEATER_CNT_INDEX] = 0;
        return 0;
    }

    // Repeaters are numbered from 1 while the capability array starts at 0, so LTTPR 1 is stored
    // in slot 0. A failed read is only logged and leaves the count as it is.
    for (int n = 1; n <= count; n++) {
        char name[INTEL_DP_PHY_NAME_SIZE];
        intel_dp_phy_name(n, name, sizeof(name));
        if (drm_dp_read_lttpr_repeater_caps(&dp->aux, n, dp->lttpr_port_caps[n - 1]))
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "failed to read the PHY caps for %s\n", name);
        else
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s PHY capabilities: %*ph\n", name,
                             static_cast<int>(sizeof(dp->lttpr_port_caps[0])), dp->lttpr_port_caps[n - 1]);
    }
    return count;
}

void link_training_failed(vyra_device* dev)
{
    dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Link Training Unsuccessful\n");
}

}  // namespace

int intel_dp_lttpr_probe(intel_dp* dp)
{
    int count = 0;
    if (lttpr_in_use(dp))
        count = lttpr_find_repeaters(dp);
    else
        memset(dp->lttpr_caps, 0, sizeof(dp->lttpr_caps));

    // The receiver capabilities are read after the repeater step. If the sink does not answer, the
    // repeater cache is wiped too, so no count outlives the failed probe.
    if (drm_dp_read_receiver_caps(&dp->aux, dp->dpcd)) {
        memset(dp->lttpr_caps, 0, sizeof(dp->lttpr_caps));
        return -EIO;
    }
    return count;
}

int intel_dp_lttpr_count(intel_dp* dp) { return drm_dp_phy_repeater_count(dp->lttpr_caps); }

bool intel_dp_phy_after_source(intel_dp* dp, int dp_phy)
{
    const int lttpr_count = intel_dp_lttpr_count(dp);
    vyra_warn_on_once(dp_to_device(dp), lttpr_count <= 0 && dp_phy != DP_PHY_DPRX,
                      "drm_WARN_ON_ONCE(lttpr_count <= 0 && dp_phy != DP_PHY_DPRX)");
    // The highest numbered repeater sits next to the source. With two repeaters only LTTPR 2 gives
    // true, while LTTPR 1 and the sink give false; with none, or a negative count, the sink itself
    // is driven directly.
    return lttpr_count <= 0 || dp_phy == lttpr_count;
}

const char* intel_dp_phy_name(int dp_phy, char* buf, usize size)
{
    if (dp_phy == DP_PHY_DPRX)
        str_printf_clamped(buf, size, "DPRX");
    else
        str_printf_clamped(buf, size, "LTTPR %d", dp_phy);
    return buf;
}

int intel_dp_lower_link_params(intel_dp* dp, int link_rate, int lane_count)
{
    vyra_device* dev = dp_to_device(dp);
    if (dp->mst_active) {
        link_training_failed(dev);
        return -1;
    }
    // The first eDP failure without maximum parameters only sets the flag and leaves the limits
    // alone; later failures go on to the reduction below.
    if (intel_dp_is_edp(dp) && !dp->edp_max_params) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Retrying Link training for eDP with max parameters\n");
        dp->edp_max_params = true;
        return 0;
    }

    // The search ends at -1 when the failed rate is not in the common list, and the code below
    // then treats it like the lowest rate.
    int index = dp->num_common_rates - 1;
    while (index >= 0 && dp->common_rates[index] != link_rate)
        index--;

    int new_rate, new_lanes;
    // Rate goes down before lanes. With common rates 162000, 270000 and 540000, a failure at
    // 540000 x 4 gives 270000 x 4, one at 162000 x 4 gives 540000 x 2, and one at 162000 x 1 gives
    // up.
    if (index > 0) {
        new_rate = dp->common_rates[index - 1];
        new_lanes = lane_count;
    } else if (lane_count > 1) {
        new_rate = dp->common_rates[dp->num_common_rates - 1];
        new_lanes = lane_count >> 1;
    } else {
        link_training_failed(dev);
        return -1;
    }

    // A panel must still show its fixed mode. If even 18 bpp would not fit the reduced link, the
    // limits stay unchanged and 0 asks for a retry with the same ones.
    if (intel_dp_is_edp(dp) && dp->connector) {
        const drm_kms_mode* fixed = intel_connector_panel_fixed_mode(&dp->connector->base);
        if (fixed && intel_dp_bandwidth_needed(fixed->clock, 18) > intel_dp_link_capacity(new_rate, new_lanes)) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Retrying Link training for eDP with same parameters\n");
            return 0;
        }
    }

    dp->rate_limit = new_rate;
    dp->lane_limit = new_lanes;
    return 0;
}

}  // namespace vmod
