// DisplayPort port state: the port behind a DP record, its panel kind, and
// the link rates and lane counts source, repeaters and sink share.
#include "drivers/gpu/drm/vyra/display/intel_dp.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/display/intel_tc.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_print.h>
#include <vantu/printk.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Works out which link rates and lane counts a DisplayPort link may use. The source's rates come
// from a platform table cut to a limit, the sink's from its DPCD or an eDP rate table, and
// intel_dp_compute_common_rates merges the two into common_rates. intel_dp_reset_link_limits then
// sets the limits that the later queries read. Source and sink rates must therefore be filled
// before the merge, and the merge must run before the limits are reset. Rates are in kHz, so
// 162000 stands for 1.62 Gbit/s per lane.
constexpr int dp_lowest_rate = 162000;

constexpr int icl_source_rates[] = {162000, 216000, 270000, 324000, 432000, 540000, 648000, 810000};
constexpr int bxt_source_rates[] = {162000, 216000, 243000, 270000, 324000, 432000, 540000};
constexpr int skl_source_rates[] = {162000, 216000, 270000, 324000, 432000, 540000};
constexpr int hsw_source_rates[] = {162000, 270000, 540000};
constexpr int g4x_source_rates[] = {162000, 270000};

// The rates a sink without a rate table may run, by DPCD maximum.
constexpr int dp_sink_rate_steps[] = {162000, 270000, 540000, 810000};
constexpr int dp_quirk_324_rates[] = {162000, 270000, 324000};

// Strict: an equal neighbour fails too. The limit search and the common-rate merge both depend on
// this order, so a table entry in the wrong place stops the build.
template <usize N>
constexpr bool dp_rates_ascending(const int (&t)[N])
{
    for (usize i = 1; i < N; i++)
        if (t[i - 1] >= t[i])
            return false;
    return true;
}
static_assert(dp_rates_ascending(icl_source_rates) && dp_rates_ascending(bxt_source_rates) &&
              dp_rates_ascending(skl_source_rates) && dp_rates_ascending(hsw_source_rates) &&
              dp_rates_ascending(g4x_source_rates) && dp_rates_ascending(dp_sink_rate_steps));

// Returns 0 for no platform limit, which applies below display version 11. On Elkhart Lake and
// Jasper Lake eDP is the slower case, while on the other platforms it is external DP on a combo
// PHY.
int dp_platform_max_rate(vyra_device* dev, intel_dp* dp)
{
    if (DISPLAY_VER(dev) < 11)
        return 0;
    const port p = dp_to_dig_port(dp)->encoder.port;
    if (IS_PLATFORM(dev, INTEL_ELKHARTLAKE) || IS_PLATFORM(dev, INTEL_JASPERLAKE))
        return intel_dp_is_edp(dp) ? 540000 : 810000;
    if (intel_phy_uses_combo(dev, intel_phy_of_port(dev, p)) && !intel_dp_is_edp(dp))
        return 540000;
    return 810000;
}

// The highest common rate not above the limit: its index, or -1.
int dp_rate_limit_len(const int* rates, int count, int limit)
{
    // Callers add 1 to turn the index into a count. With a limit of 400000 the display version 11
    // table stops at 324000, index 3, so 4 rates remain; a limit below the first rate gives -1 and
    // a count of 0.
    int i = count - 1;
    while (i >= 0 && rates[i] > limit)
        i--;
    return i;
}

// Sorts the first n entries of an eDP rate table ascending, drops repeats,
// and keeps each rate's position in the sink's own table.
int dp_sort_rate_table(int* rates, u8* index, int n)
{
    // Insertion sort that moves only larger rates, so equal rates keep their table order and the
    // pass below keeps the earliest position. Rates {270000, 162000, 270000} at positions {0, 1,
    // 2} become {162000, 270000} at {1, 0}.
    for (int i = 1; i < n; i++) {
        const int r = rates[i];
        const u8 ix = index[i];
        int j = i - 1;
        while (j >= 0 && rates[j] > r) {
            rates[j + 1] = rates[j];
            index[j + 1] = index[j];
            j--;
        }
        rates[j + 1] = r;
        index[j + 1] = ix;
    }
    int k = 0;
    for (int i = 0; i < n; i++) {
        if (k > 0 && rates[k - 1] == rates[i])
            continue;
        rates[k] = rates[i];
        index[k] = index[i];
        k++;
    }
    return k;
}

}  // namespace

digital_port* dp_to_dig_port(intel_dp* dp) { return container_of(dp, &digital_port::dp); }

vyra_device* dp_to_device(intel_dp* dp) { return encoder_device(&dp_to_dig_port(dp)->encoder); }

bool intel_dp_is_edp(intel_dp* dp) { return dp_to_dig_port(dp)->encoder.type == INTEL_OUTPUT_EDP; }

// Points source_rates at a static table and shortens only the count, so the table itself is shared
// and never changed. Meant to run once per port; a second call warns.
void intel_dp_set_source_rates(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    vyra_warn_on(dev, dp->source_rates || dp->num_source_rates,
                 "drm_WARN_ON(intel_dp->source_rates || intel_dp->num_source_rates)");

    const int* table;
    int size;
    if (DISPLAY_VER(dev) >= 11) {
        table = icl_source_rates;
        size = static_cast<int>(array_count(icl_source_rates));
    } else if (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE)) {
        table = bxt_source_rates;
        size = static_cast<int>(array_count(bxt_source_rates));
    } else if (DISPLAY_VER(dev) == 9) {
        table = skl_source_rates;
        size = static_cast<int>(array_count(skl_source_rates));
    } else if ((IS_PLATFORM(dev, INTEL_HASWELL) && !IS_SUBPLATFORM(dev, INTEL_HASWELL, INTEL_SUBPLATFORM_ULX)) ||
               IS_PLATFORM(dev, INTEL_BROADWELL)) {
        table = hsw_source_rates;
        size = static_cast<int>(array_count(hsw_source_rates));
    } else {
        table = g4x_source_rates;
        size = static_cast<int>(array_count(g4x_source_rates));
    }

    int max_rate = dp_platform_max_rate(dev, dp);
    const int vbt_max = intel_bios_dp_max_link_rate_khz(dev, dp_to_dig_port(dp)->encoder.port);
    // The VBT can lower the platform's limit or supply one where there is none, but cannot raise
    // it. A limit of 540000 leaves the first 6 of the 8 rates for display version 11.
    if (vbt_max > 0 && (max_rate == 0 || vbt_max < max_rate))
        max_rate = vbt_max;
    if (max_rate)
        size = dp_rate_limit_len(table, size, max_rate) + 1;

    dp->source_rates = table;
    dp->num_source_rates = size;
}

void intel_dp_set_default_sink_rates(intel_dp* dp)
{
    dp->sink_rates[0] = dp_lowest_rate;
    dp->sink_rate_index[0] = 0;
    dp->num_sink_rates = 1;
    dp->sink_uses_rate_table = false;
}

// Fills the list from the DPCD maximum, lowered to what the repeaters support: a 540000 sink
// behind a 270000 repeater gets {162000, 270000}. The quirk list bypasses both values. The common
// rates are not updated here, so the caller has to recompute them.
void intel_dp_fill_sink_rates(intel_dp* dp)
{
    dp->sink_uses_rate_table = false;
    if (dp->sink_identity.quirks & DPCD_QUIRK_RATE_3_24_GBPS) {
        for (int i = 0; i < static_cast<int>(array_count(dp_quirk_324_rates)); i++) {
            dp->sink_rates[i] = dp_quirk_324_rates[i];
            dp->sink_rate_index[i] = 0;
        }
        dp->num_sink_rates = static_cast<int>(array_count(dp_quirk_324_rates));
        return;
    }

    int max_rate = drm_dp_rate_from_bw_code(dp->dpcd[DP_MAX_LINK_RATE]);
    const int lttpr_max = drm_dp_lttpr_rate_limit(dp->lttpr_caps);
    if (lttpr_max > 0 && lttpr_max < max_rate)
        max_rate = lttpr_max;

    int n = 0;
    for (int rate : dp_sink_rate_steps) {
        if (rate > max_rate)
            break;
        dp->sink_rates[n] = rate;
        dp->sink_rate_index[n] = 0;
        n++;
    }
    dp->num_sink_rates = n;
}

void intel_edp_set_sink_rates(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    dp->num_sink_rates = 0;
    dp->sink_uses_rate_table = false;

    if (dp->edp_caps[0] >= 3) {
        u8 table[2 * DP_MAX_SUPPORTED_RATES] = {};
        const int ret = drm_dp_aux_read_dpcd(&dp->aux, DP_SUPPORTED_LINK_RATES, table, sizeof(table));
        int n = 0;
        // A failed or short read leaves n at 0, and the panel then falls back to the DPCD maximum
        // below.
        if (ret == static_cast<int>(sizeof(table))) {
            for (int i = 0; i < DP_MAX_SUPPORTED_RATES; i++) {
                // Two bytes, low one first, and a zero entry ends the list. Bytes 0xa4 0x1f give
                // 8100, and 8100 * 20 = 162000.
                const int v = table[2 * i] | table[2 * i + 1] << 8;
                if (v == 0)
                    break;
                dp->sink_rates[n] = v * 20;  // 200 kHz units of the bit rate
                dp->sink_rate_index[n] = static_cast<u8>(i);
                n++;
            }
        }
        // Panels list their rates in any order and may repeat one; the
        // common-rate merge needs a strictly ascending list.
        dp->num_sink_rates = dp_sort_rate_table(dp->sink_rates, dp->sink_rate_index, n);
        // True if a repeat was dropped or a rate no longer sits at its original position; it only
        // decides whether the debug line is printed.
        bool reordered = dp->num_sink_rates != n;
        for (int i = 0; i < dp->num_sink_rates; i++)
            reordered |= dp->sink_rate_index[i] != i;
        if (reordered)
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "eDP rate table reordered: %d entries, %d distinct\n", n,
                             dp->num_sink_rates);
    }

    if (dp->num_sink_rates)
        dp->sink_uses_rate_table = true;
    else
        intel_dp_fill_sink_rates(dp);

    // In this order, because the rate limit is read from the top of the new common list.
    intel_dp_compute_common_rates(dp);
    intel_dp_reset_link_limits(dp);
}

void intel_dp_compute_common_rates(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    vyra_warn_on(dev, !dp->num_source_rates || !dp->num_sink_rates,
                 "drm_WARN_ON(!intel_dp->num_source_rates || !intel_dp->num_sink_rates)");

    // Walks both ascending lists at once and always steps past the smaller rate. Source {162000,
    // 216000, 270000, 540000} and sink {162000, 270000, 810000} give {162000, 270000}. On an
    // unsorted list it would skip rates that match.
    int i = 0, j = 0, k = 0;
    while (i < dp->num_source_rates && j < dp->num_sink_rates) {
        if (dp->source_rates[i] == dp->sink_rates[j]) {
            if (WARN_ON(k >= static_cast<int>(array_count(dp->common_rates))))
                break;
            dp->common_rates[k++] = dp->source_rates[i];
            i++;
            j++;
        } else if (dp->source_rates[i] < dp->sink_rates[j]) {
            i++;
        } else {
            j++;
        }
    }
    dp->num_common_rates = k;

    // Falls back to the lowest rate, so later code finds at least one entry in the list.
    if (vyra_warn_on(dev, dp->num_common_rates == 0, "drm_WARN_ON(intel_dp->num_common_rates == 0)")) {
        dp->common_rates[0] = dp_lowest_rate;
        dp->num_common_rates = 1;
    }
}

// Takes the smallest of four limits: port, Type-C FIA, sink and repeaters, where 0 from the
// repeaters means no limit. A 4-lane port and sink with 2 FIA lanes share 2.
int intel_dp_shared_lane_count(intel_dp* dp)
{
    digital_port* dig_port = dp_to_dig_port(dp);
    const int source_max = dig_port->max_lane_count;
    const int fia_max = intel_tc_port_fia_max_lane_count(dig_port);
    int sink_max = dp->dpcd[DP_MAX_LANE_COUNT] & DP_MAX_LANE_COUNT_MASK;
    const int lttpr_max = drm_dp_lttpr_lane_limit(dp->lttpr_caps);
    if (lttpr_max && lttpr_max < sink_max)
        sink_max = lttpr_max;

    int lanes = source_max < fia_max ? source_max : fia_max;
    return lanes < sink_max ? lanes : sink_max;
}

void intel_dp_reset_link_limits(intel_dp* dp)
{
    dp->lane_limit = intel_dp_shared_lane_count(dp);
    dp->rate_limit = dp->num_common_rates ? dp->common_rates[dp->num_common_rates - 1] : dp_lowest_rate;
}

int intel_dp_max_lanes_allowed(intel_dp* dp) { return dp->lane_limit; }

// Picks the highest common rate within rate_limit, which need not be in the list itself: {162000,
// 270000, 540000} under a limit of 300000 gives 270000.
int intel_dp_highest_usable_rate(intel_dp* dp)
{
    const int len = dp_rate_limit_len(dp->common_rates, dp->num_common_rates, dp->rate_limit) + 1;
    if (vyra_warn_on(dp_to_device(dp), len <= 0, "drm_WARN_ON(len <= 0)"))
        return dp_lowest_rate;
    return dp->common_rates[len - 1];
}

// Clears training_done as well, so a result from earlier parameters does not count for the new
// ones.
void intel_dp_store_link_params(intel_dp* dp, int link_rate, u8 lane_count)
{
    dp->train_rate = link_rate;
    dp->train_lanes = lane_count;
    dp->training_done = false;
}

// Kilobytes per second, rounded up so that a fraction still counts: 25175 kHz at 18 bpp is
// 56643.75 and gives 56644.
int intel_dp_bandwidth_needed(int pixel_clock, int bpp) { return (pixel_clock * bpp + 7) / 8; }

// Same unit as intel_dp_bandwidth_needed, as each lane carries one data byte per link clock under
// 8b/10b coding. 148500 kHz at 24 bpp needs 445500, which two lanes at 270000 (540000) can carry.
int intel_dp_link_capacity(int link_rate, int lanes) { return link_rate * lanes; }

int intel_dp_lowest_bpp(intel_output_format format) { return format == INTEL_OUTPUT_FORMAT_RGB ? 18 : 24; }

// The list is ascending, so its last entry is the maximum, with the platform and VBT limits
// already applied.
bool intel_dp_source_reaches_hbr2(intel_dp* dp)
{
    return dp->num_source_rates > 0 && dp->source_rates[dp->num_source_rates - 1] >= 540000;
}

bool intel_dp_source_reaches_hbr3(intel_dp* dp)
{
    return dp->num_source_rates > 0 && dp->source_rates[dp->num_source_rates - 1] >= 810000;
}

int intel_dp_fec_adjusted_clock(int clock)
{
    // Raises the clock by about 2.9 percent for FEC overhead: 540000 becomes 555406, rounded down.
    // The product needs 64 bits, since it passes the 32-bit range for clocks above 4294.
    return static_cast<int>(static_cast<u64>(clock) * 1000000u / 972261u);
}

void intel_dp_link_rate_codes(intel_dp* dp, int rate, u8* link_bw, u8* rate_select)
{
    if (dp->sink_uses_rate_table) {
        // Such a sink is told a position in its own table, with link_bw at 0. sink_rates was
        // sorted, so the position must come from sink_rate_index and not from i.
        int i = dp->num_sink_rates - 1;
        while (i >= 0 && dp->sink_rates[i] != rate)
            i--;
        *link_bw = 0;
        if (vyra_warn_on(dp_to_device(dp), i < 0, "drm_WARN_ON(i < 0)"))
            *rate_select = 0;
        else
            *rate_select = dp->sink_rate_index[i];
        return;
    }
    *link_bw = drm_dp_bw_code_from_rate(rate);
    *rate_select = 0;
}

// buf must hold INTEL_DP_RATES_TEXT_SIZE bytes. It is terminated first, so a count of 0 yields an
// empty string, and a list that is too long is cut off.
void intel_dp_rates_to_text(char* buf, const int* rates, int count)
{
    usize at = 0;
    buf[0] = '\0';
    for (int i = 0; i < count && at < INTEL_DP_RATES_TEXT_SIZE; i++)
        at += static_cast<usize>(str_printf_clamped(buf + at, INTEL_DP_RATES_TEXT_SIZE - at, "%s%d",
                                                    i ? ", " : "", rates[i]));
}

}  // namespace vmod
