// What a DisplayPort sink, branch device or link-training repeater declares
// in its DPCD, read and interpreted: receiver capabilities, downstream-facing
// ports, descriptors with the quirk table, sink count, link status and the
// waits between training steps, repeater capabilities, DSC decoder and PSR
// capabilities and the compliance-test requests.
#include <drm/drm_dp_helper.h>

#include "drm_dp_helper_internal.h"

#include <drm/drm_connector.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_device.h>
#include <drm/drm_edid.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/printk.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Reads blocks of DPCD registers into buffers the caller owns and turns their bits into clocks,
// depths, counts and yes-or-no answers. The receiver capabilities come first, since their revision
// and presence bits decide how long the downstream-port block is and what its bytes mean. Link
// training follows a similar path: wait, read the lane status, then test it or take the requested
// drive levels from it. Nothing is kept between calls, so a caller must read again when the sink
// changes. Among the capability limits, 0 means that the port sets none or that the question does
// not apply.
constexpr int short_lane_status_warn_line = 431;
constexpr int short_lttpr_lane_status_warn_line = 444;
constexpr int short_lttpr_shared_caps_warn_line = 2190;
constexpr int short_lttpr_repeater_caps_warn_line = 2218;

// The major revision is in the high nibble and the minor one in the low nibble, so revisions can
// be compared as plain numbers.
constexpr u8 dpcd_rev_1_0 = 0x10;
constexpr u8 dpcd_rev_1_1 = 0x11;
constexpr u8 dpcd_rev_1_2 = 0x12;
constexpr u8 dpcd_rev_1_4 = 0x14;

// A link has at most four lanes, each with its own test-pattern register.
constexpr u32 lane_pattern_registers = 4;

// Training waits, in microseconds.
constexpr u8 aux_interval_max = 4;
// Both ends scale with the interval: an interval of 2 waits 8000 to 16000 us.
constexpr u32 interval_unit_min_us = 4000;
constexpr u32 interval_unit_max_us = 8000;
constexpr u32 interval_zero_min_us = 400;
constexpr u32 interval_zero_max_us = 800;
constexpr u32 cr_short_min_us = 100;
constexpr u32 cr_short_max_us = 200;

// Downstream-port clocks in kHz.
constexpr int vga_clock_unit_khz = 8000;
constexpr int tmds_clock_unit_khz = 2500;
// The DVI and HDMI maxima stand in where a port gives no detailed capabilities of its own.
constexpr int dvi_tmds_max_khz = 165000;
constexpr int hdmi_tmds_max_khz = 300000;
constexpr int tmds_min_khz = 25000;
constexpr int default_bpc = 8;

constexpr u8 edid_revision_1_4 = 4;
constexpr u8 edid_interface_mask = 0x0f;
constexpr u8 edid_interface_dp = 0x05;

// The quirk table: the first matching row does not end the search, every
// match adds its bits. A device id of zeros matches any device.
struct dpcd_quirk_row {
    u8 oui[3];
    u8 device_id[6];
    // A row applies either to branch devices or to sinks, never to both. A device that needs the
    // same quirk in both roles needs two rows.
    u8 is_branch;
    u32 quirks;
};

constexpr dpcd_quirk_row dp_dpcd_quirk_table[] = {
    {{0x00, 0x22, 0xb9}, {}, 1, DPCD_QUIRK_FIXED_N_VALUE},
    {{0x00, 0x22, 0xb9}, {'s', 'i', 'v', 'a', 'r', 'T'}, 0, DPCD_QUIRK_FIXED_N_VALUE},
    {{0x00, 0x10, 0xfa}, {}, 0, DPCD_QUIRK_PSR_UNSUPPORTED},
    {{0x00, 0x00, 0x00}, {'C', 'H', '7', '5', '1', '1'}, 0, DPCD_QUIRK_SINK_COUNT_UNRELIABLE},
    {{0x90, 0xcc, 0x24}, {}, 1, DPCD_QUIRK_DSC_NO_VIRTUAL_DPCD},
    {{0x00, 0x10, 0xfa}, {0x65, 0x44, 0x15, 0x65, 0x62, 0x61}, 0, DPCD_QUIRK_RATE_3_24_GBPS},
};

bool device_id_is_any(const u8 (&id)[6])
{
    // One non-zero byte is enough to make the row specific to a device.
    for (u8 b : id)
        if (b)
            return false;
    return true;
}

// Collects the bits of the rows that match role, OUI and device id. A sink with OUI 00-10-fa and
// the id in the last row also matches the row without an id, and so gets both quirks. Only the
// device id has a wildcard; the OUI is compared as it stands.
u32 dpcd_quirks_of(const dp_descriptor_ident* ident, bool is_branch)
{
    u32 quirks = 0;
    for (const dpcd_quirk_row& row : dp_dpcd_quirk_table) {
        if (row.is_branch != is_branch || memcmp(row.oui, ident->oui, sizeof(row.oui)) != 0)
            continue;
        if (!device_id_is_any(row.device_id) && memcmp(row.device_id, ident->device_id, sizeof(row.device_id)) != 0)
            continue;
        quirks |= row.quirks;
    }
    return quirks;
}

void sleep_us_range(u32 min_us, u32 max_us) { zuv_delay_us(min_us, max_us); }

// Only logs. The waits still use the reported interval unclamped, so a large value really does
// wait that long.
void interval_out_of_range(const dp_aux_channel* aux, u8 interval)
{
    if (interval > aux_interval_max)
        drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: AUX interval %lu, out of range (max 4)\n",
                         dp_aux_name(aux), static_cast<unsigned long>(interval));
}

// Two lanes share a status byte, the even one in the low nibble. Lane 3 is the high nibble of
// status[1].
u8 lane_nibble(const u8* status, int lane) { return (status[lane / 2] >> (4 * (lane & 1))) & 0xf; }

// ---------------------------------------------------------------------------
// Downstream ports.

bool dfp_present(const u8* caps) { return caps[DP_DOWNSTREAMPORT_PRESENT] & DP_DWN_STRM_PORT_PRESENT; }
// Decides the layout of the port block: four bytes per port with detailed information, one
// without. Bytes 1 to 3 of a port may only be interpreted when this is true.
bool dfp_detailed(const u8* caps) { return caps[DP_DOWNSTREAMPORT_PRESENT] & DP_DETAILED_CAP_INFO_AVAILABLE; }
u8 dfp_type(const u8* dfp) { return dfp[0] & DP_DS_PORT_TYPE_MASK; }
// The port type field of a DPCD 1.0 sink.
u8 dfp_type_10(const u8* caps) { return (caps[DP_DOWNSTREAMPORT_PRESENT] & DP_DWN_STRM_PORT_TYPE_MASK) >> 1; }

// A DP++ port whose sink's EDID (1.4 or later, digital) says its input is
// DisplayPort carries DisplayPort, not TMDS.
bool edid_input_is_dp(const drm_edid* edid)
{
    // A missing EDID or base block counts as not DisplayPort, so a DP++ port is then treated as
    // carrying TMDS.
    const u8* base = edid ? drm_edid_block_data(edid, 0) : nullptr;
    if (!base || base[EDID_REVISION] < edid_revision_1_4 || !(base[EDID_INPUT] & EDID_INPUT_DIGITAL))
        return false;
    return (base[EDID_INPUT] & edid_interface_mask) == edid_interface_dp;
}

bool dual_mode_on_dp(u8 type, const drm_edid* edid) { return type == DP_DS_PORT_TYPE_DP_DUALMODE && edid_input_is_dp(edid); }

// The formats a port without EDID names (bits 7:4 of its first byte).
struct fixed_mode_row {
    u8 code;
    u8 vic;
};
// Pairs the port's format code with a CEA video code, for example 5 with VIC 4, which is 720p at
// 60 Hz. Codes without a row yield no mode.
constexpr fixed_mode_row dfp_fixed_modes[] = {{1, 6}, {2, 21}, {3, 5}, {4, 20}, {5, 4}, {7, 19}};

// Indexed by the masked port type without a bounds check, so each value the mask lets through
// needs an entry. The type names for the description below depend on the same order.
constexpr int subconnector_of_type[] = {
    DRM_MODE_SUBCONNECTOR_DisplayPort, DRM_MODE_SUBCONNECTOR_VGA,         DRM_MODE_SUBCONNECTOR_DVID,
    DRM_MODE_SUBCONNECTOR_HDMIA,       DRM_MODE_SUBCONNECTOR_Unknown,     DRM_MODE_SUBCONNECTOR_DisplayPort,
    DRM_MODE_SUBCONNECTOR_Wireless,    DRM_MODE_SUBCONNECTOR_Unknown,
};
// The DPCD 1.0 type field has two bits, hence four entries.
constexpr int subconnector_of_type_10[] = {
    DRM_MODE_SUBCONNECTOR_DisplayPort, DRM_MODE_SUBCONNECTOR_VGA, DRM_MODE_SUBCONNECTOR_DVID,
    DRM_MODE_SUBCONNECTOR_Unknown,
};

constexpr const char* dfp_type_lines[] = {
    "\t\tType: DisplayPort\n",          "\t\tType: VGA\n", "\t\tType: DVI\n",      "\t\tType: HDMI\n",
    "\t\tType: others without EDID support\n", "\t\tType: DP++\n", "\t\tType: Wireless\n", "\t\tType: N/A\n",
};

// ---------------------------------------------------------------------------
// DSC decoder.

struct slice_bit {
    // Index into the DSC capability block, not a DPCD address.
    u32 byte;
    // A mask, not a bit number.
    u8 bit;
    u8 slices;
};
// First match wins: the largest count the decoder takes.
constexpr slice_bit dsc_dp_slices[] = {
    {DP_DSC_SLICE_CAP_2, 0x04, 24}, {DP_DSC_SLICE_CAP_2, 0x02, 20}, {DP_DSC_SLICE_CAP_2, 0x01, 16},
    {DP_DSC_SLICE_CAP_1, 0x80, 12}, {DP_DSC_SLICE_CAP_1, 0x40, 10}, {DP_DSC_SLICE_CAP_1, 0x20, 8},
    {DP_DSC_SLICE_CAP_1, 0x10, 6},
};
// Kept apart from the larger counts because an eDP sink is matched against these rows alone.
constexpr slice_bit dsc_common_slices[] = {
    {DP_DSC_SLICE_CAP_1, 0x08, 4}, {DP_DSC_SLICE_CAP_1, 0x02, 2}, {DP_DSC_SLICE_CAP_1, 0x01, 1},
};

template <usize N>
u8 first_slice_count(const u8* dsc, const slice_bit (&rows)[N])
{
    // Row order decides the result, so a new row must keep the counts descending.
    for (const slice_bit& row : rows)
        if (dsc[row.byte] & row.bit)
            return row.slices;
    return 0;
}

// Indexed by the setup-time field: each step takes off 55 us, from 330 us at index 0 to 0 at index
// 6.
constexpr int psr_setup_times_us[] = {330, 275, 220, 165, 110, 55, 0};

}  // namespace

// ---------------------------------------------------------------------------
// Receiver capabilities.

int drm_dp_read_receiver_caps(dp_aux_channel* aux, u8* caps)
{
    // Fills caps from the base block, then lets the extended block override its start where the
    // sink has one. An error from the second read leaves the base values in caps, so their
    // presence does not show that the call succeeded.
    const char* name = dp_aux_name(aux);
    int ret = drm_dp_aux_read_dpcd(aux, DP_DPCD_REV, caps, DP_RECEIVER_CAP_SIZE);
    if (ret < 0)
        return ret;
    // Revision 0 is no valid DPCD revision, so a block that starts with it is refused even though
    // the transfer itself succeeded.
    if (ret != static_cast<int>(DP_RECEIVER_CAP_SIZE) || caps[DP_DPCD_REV] == 0)
        return -EIO;

    if (caps[DP_TRAINING_AUX_RD_INTERVAL] & DP_EXTENDED_RECEIVER_CAP_FIELD_PRESENT) {
        u8 extended[DP_EXTENDED_CAP_COMPARED];
        ret = drm_dp_aux_read_dpcd(aux, DP_DP13_DPCD_REV, extended, sizeof(extended));
        if (ret < 0)
            return ret;
        if (ret != static_cast<int>(sizeof(extended)))
            return -EIO;
        // An extended block with a lower revision than the base is not believed, and the base
        // values stay. This is logged but is no error.
        if (extended[DP_DPCD_REV] < caps[DP_DPCD_REV]) {
            drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS,
                             "%s: Extended DPCD rev less than base DPCD rev (%d > %d)\n", name, caps[DP_DPCD_REV],
                             extended[DP_DPCD_REV]);
        } else if (memcmp(extended, caps, sizeof(extended)) != 0) {
            // Logged before the copy, because the base values are gone afterwards.
            drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: Base DPCD: %*ph\n", name,
                             static_cast<int>(DP_RECEIVER_CAP_SIZE), caps);
            // Only the compared part is replaced; the bytes after it still come from the base
            // block. Later revision checks on caps therefore see the extended revision.
            memcpy(caps, extended, sizeof(extended));
        }
    }
    drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: DPCD: %*ph\n", name, static_cast<int>(DP_RECEIVER_CAP_SIZE),
                     caps);
    return 0;
}

int drm_dp_read_dfp_caps(dp_aux_channel* aux, const u8* caps, u8* dfp)
{
    // Cleared first, so that a caller gets a defined block even when there is no port to read or
    // the revision is 1.0. Both cases return 0 and not an error.
    memset(dfp, 0, DP_MAX_DOWNSTREAM_PORTS);
    if (!dfp_present(caps) || caps[DP_DPCD_REV] == dpcd_rev_1_0)
        return 0;
    u32 count = caps[DP_DOWN_STREAM_PORT_COUNT] & DP_PORT_COUNT_MASK;
    // Two ports take 8 bytes with detailed information and 2 without.
    u32 len = dfp_detailed(caps) ? 4 * count : count;
    // The count comes from the sink and may ask for more than the buffer holds, so ports beyond
    // the limit are left out.
    if (len > DP_MAX_DOWNSTREAM_PORTS)
        len = DP_MAX_DOWNSTREAM_PORTS;
    // A branch device may declare itself present with a port count of zero, which leaves nothing
    // to read.
    if (len == 0)
        return 0;
    int ret = drm_dp_aux_read_dpcd(aux, DP_DOWNSTREAM_PORT_0, dfp, len);
    if (ret < 0)
        return ret;
    if (ret != static_cast<int>(len))
        return -EIO;
    drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: DPCD DFP: %*ph\n", dp_aux_name(aux), static_cast<int>(len),
                     dfp);
    return 0;
}

// ---------------------------------------------------------------------------
// Descriptors and sink count.

int drm_dp_read_device_descriptor(dp_aux_channel* aux, dp_sink_descriptor* desc, bool is_branch)
{
    dp_descriptor_ident* ident = &desc->ident;
    // Branch and sink descriptors share one layout at two addresses. The same flag must select the
    // quirk rows, or the ident would be matched against the wrong role.
    int ret = drm_dp_aux_read_dpcd(aux, is_branch ? DP_BRANCH_OUI : DP_SINK_OUI, ident, sizeof(*ident));
    if (ret < 0)
        return ret;
    desc->quirks = dpcd_quirks_of(ident, is_branch);

    // The id has no terminating zero when all six bytes are used, so its length is counted here,
    // bounded by the field's size, and given to the print as a width.
    int id_len = 0;
    while (id_len < static_cast<int>(sizeof(ident->device_id)) && ident->device_id[id_len])
        id_len++;
    drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS,
                     "%s: DP %s: OUI %*phD dev-ID %*pE HW-rev %d.%d SW-rev %d.%d quirks 0x%04x\n", dp_aux_name(aux),
                     is_branch ? "branch" : "sink", static_cast<int>(sizeof(ident->oui)), ident->oui, id_len,
                     ident->device_id, ident->hw_rev >> 4, ident->hw_rev & 0xf, ident->sw_major_rev,
                     ident->sw_minor_rev, desc->quirks);
    return 0;
}

int drm_dp_read_sink_count_value(dp_aux_channel* aux)
{
    u8 count;
    int ret = dp_dpcd_readb(aux, DP_SINK_COUNT, &count);
    if (ret)
        return ret;
    // The count is split in the register: its top bit sits in bit 7, with an unrelated bit between
    // it and the low six. Shifting it down by one closes the gap, so 0x81 gives 64 + 1 = 65.
    return (count & DP_SINK_COUNT_LOW_MASK) | ((count & DP_SINK_COUNT_HIGH_BIT) >> 1);
}

bool drm_dp_sink_count_supported(const drm_kms_connector* connector, const u8* caps,
                                 const dp_sink_descriptor* desc)
{
    // The count is used only for external sinks from DPCD 1.1 on with a branch device. The quirk
    // test needs a descriptor that has been read before.
    return connector->connector_type != DRM_MODE_CONNECTOR_eDP && caps[DP_DPCD_REV] >= dpcd_rev_1_1 &&
           dfp_present(caps) && !(desc->quirks & DPCD_QUIRK_SINK_COUNT_UNRELIABLE);
}

int drm_dp_read_branch_id(dp_aux_channel* aux, u8* id)
{
    // Returns the number of bytes read or a negative error, unlike the reads that return 0. The
    // caller must check for a short read itself.
    return drm_dp_aux_read_dpcd(aux, DP_BRANCH_ID, id, DP_BRANCH_ID_SIZE);
}

// ---------------------------------------------------------------------------
// Link status.

// A repeater's block lacks the sink-status byte: its adjust requests move
// up by one, so bytes 3 and 4 go to 4 and 5.
int drm_dp_read_lane_status(dp_aux_channel* aux, int phy, u8* status)
{
    // phy 0 is the sink itself, and 1 upwards are the repeaters. Both paths leave the same layout
    // in status, so the status tests below need not know which one was read.
    if (phy == 0) {
        int ret = drm_dp_aux_read_dpcd(aux, DP_LANE0_1_STATUS, status, DP_LINK_STATUS_SIZE);
        if (ret < 0)
            return ret;
        if (ret != static_cast<int>(DP_LINK_STATUS_SIZE)) {
            zuv_warn(dp_helper_label, short_lane_status_warn_line, taint_warn, nullptr);
            return -EIO;
        }
        return 0;
    }
    // Repeater blocks lie at a fixed stride: phy 3 is two strides above the first repeater.
    u32 address = DP_LANE0_1_STATUS_PHY_REPEATER1 + DP_LTTPR_PHY_STRIDE * static_cast<u32>(phy - 1);
    int ret = drm_dp_aux_read_dpcd(aux, address, status, DP_LTTPR_LINK_STATUS_SIZE);
    if (ret < 0)
        return ret;
    if (ret != static_cast<int>(DP_LTTPR_LINK_STATUS_SIZE)) {
        zuv_warn(dp_helper_label, short_lttpr_lane_status_warn_line, taint_warn, nullptr);
        return -EIO;
    }
    // Byte 4 must move before byte 3 is copied over it. The buffer must hold the sink's full
    // status size, since byte 5 is written although the repeater's block is shorter.
    status[5] = status[4];
    status[4] = status[3];
    status[3] = 0;
    return 0;
}

int drm_dp_read_sink_lane_status(dp_aux_channel* aux, u8* status)
{
    // Passes on the raw byte count or error, without the warning and the -EIO that the read above
    // gives for a short transfer.
    return drm_dp_aux_read_dpcd(aux, DP_LANE0_1_STATUS, status, DP_LINK_STATUS_SIZE);
}

bool drm_dp_link_eq_done(const u8* status, int lanes)
{
    // The alignment bit covers the whole link, so it is tested once, before the lanes.
    if (!(status[DP_LANE_ALIGN_STATUS_INDEX] & DP_INTERLANE_ALIGN_DONE))
        return false;
    // A lane passes only with the full set of equalisation bits; a subset means that training has
    // to go on.
    for (int lane = 0; lane < lanes; lane++)
        if ((lane_nibble(status, lane) & DP_CHANNEL_EQ_BITS) != DP_CHANNEL_EQ_BITS)
            return false;
    return true;
}

bool drm_dp_link_cr_done(const u8* status, int lanes)
{
    // Looks at clock recovery alone. Alignment between lanes comes with the later equalisation
    // phase and is not required here.
    for (int lane = 0; lane < lanes; lane++)
        if (!(lane_nibble(status, lane) & DP_LANE_CR_DONE))
            return false;
    return true;
}

u8 drm_dp_lane_swing_request(const u8* status, int lane)
{
    // Within the lane's nibble the low two bits are the swing and the high two the pre-emphasis.
    // The swing is returned unshifted.
    return (status[DP_ADJUST_REQUEST_INDEX + lane / 2] >> (4 * (lane & 1))) & DP_ADJUST_VOLTAGE_SWING_MASK;
}

u8 drm_dp_lane_preemph_request(const u8* status, int lane)
{
    // The pre-emphasis is bits 3:2 for an even lane and 7:6 for an odd one. A byte of 0x90 gives
    // lane 1 level 2, which is then shifted to where the training lane registers expect it.
    u8 level = (status[DP_ADJUST_REQUEST_INDEX + lane / 2] >> ((lane & 1) ? 6 : 2)) & 3;
    return static_cast<u8>(level << DP_TRAIN_PRE_EMPHASIS_SHIFT);
}

u8 drm_dp_lane_post_cursor_request(const u8* status, int lane)
{
    // All four lanes share this byte with two bits each, so lane 3 is in bits 7:6.
    return (status[DP_POST_CURSOR2_INDEX] >> (2 * lane)) & 3;
}

// ---------------------------------------------------------------------------
// Training waits.

void drm_dp_aux_interval_wait(dp_aux_channel* aux, u8 interval)
{
    interval_out_of_range(aux, interval);
    // An interval of 0 is a code of its own, not a zero-length wait: it means 400 to 800 us.
    if (interval == 0)
        sleep_us_range(interval_zero_min_us, interval_zero_max_us);
    else
        sleep_us_range(interval * interval_unit_min_us, interval * interval_unit_max_us);
}

// From DPCD 1.4 on, clock recovery always takes 100 us: the interval
// field then only applies to equalisation.
void drm_dp_cr_phase_wait(dp_aux_channel* aux, const u8* caps)
{
    u8 interval = caps[DP_TRAINING_AUX_RD_INTERVAL] & DP_TRAINING_AUX_RD_MASK;
    interval_out_of_range(aux, interval);
    // The range check above still runs for DPCD 1.4 sinks, although their interval does not affect
    // this wait.
    if (interval == 0 || caps[DP_DPCD_REV] >= dpcd_rev_1_4)
        sleep_us_range(cr_short_min_us, cr_short_max_us);
    else
        sleep_us_range(interval * interval_unit_min_us, interval * interval_unit_max_us);
}

void drm_dp_eq_phase_wait(dp_aux_channel* aux, const u8* caps)
{
    // Uses the interval at every revision, and 0 means a longer wait here than in clock recovery:
    // 400 to 800 us against 100 to 200.
    drm_dp_aux_interval_wait(aux, caps[DP_TRAINING_AUX_RD_INTERVAL] & DP_TRAINING_AUX_RD_MASK);
}

// Needs no capabilities: clock recovery on a repeater gets the short wait whatever interval it
// declares.
void drm_dp_lttpr_cr_phase_wait() { sleep_us_range(cr_short_min_us, cr_short_max_us); }

void drm_dp_lttpr_eq_phase_wait(dp_aux_channel* aux, const u8* repeater_caps)
{
    // The repeater's block starts with its own interval byte, so index 0 is right here where the
    // receiver capabilities need a named offset.
    drm_dp_aux_interval_wait(aux, repeater_caps[0] & DP_TRAINING_AUX_RD_MASK);
}

// ---------------------------------------------------------------------------
// Link-training repeaters.

int drm_dp_read_lttpr_shared_caps(dp_aux_channel* aux, u8* caps)
{
    // These capabilities describe the whole chain of repeaters. Their count tells how many
    // per-repeater blocks can then be read.
    int ret = drm_dp_aux_read_dpcd(aux, DP_LT_TUNABLE_PHY_REPEATER_FIELD_DATA_STRUCTURE_REV, caps,
                                   DP_LTTPR_COMMON_CAP_SIZE);
    if (ret < 0)
        return ret;
    if (ret != static_cast<int>(DP_LTTPR_COMMON_CAP_SIZE)) {
        zuv_warn(dp_helper_label, short_lttpr_shared_caps_warn_line, taint_warn, nullptr);
        return -EIO;
    }
    return 0;
}

int drm_dp_read_lttpr_repeater_caps(dp_aux_channel* aux, int n, u8* caps)
{
    // Repeaters are numbered from 1. An n of 0 would wrap the unsigned offset and give a wrong
    // address.
    u32 address = DP_TRAINING_AUX_RD_INTERVAL_PHY_REPEATER1 + DP_LTTPR_PHY_STRIDE * static_cast<u32>(n - 1);
    int ret = drm_dp_aux_read_dpcd(aux, address, caps, DP_LTTPR_PHY_CAP_SIZE);
    if (ret < 0)
        return ret;
    if (ret != static_cast<int>(DP_LTTPR_PHY_CAP_SIZE)) {
        zuv_warn(dp_helper_label, short_lttpr_repeater_caps_warn_line, taint_warn, nullptr);
        return -EIO;
    }
    return 0;
}

// One bit per count, 0x80 for one repeater down to 0x01 for eight.
int drm_dp_phy_repeater_count(const u8* shared_caps)
{
    u8 bits = shared_caps[DP_LTTPR_PHY_REPEATER_CNT_INDEX];
    if (bits == 0)
        return 0;
    // All ones is told apart from other malformed values: it gives -ERANGE, while several bits set
    // give -EINVAL.
    if (bits == 0xff)
        return -ERANGE;
    // Needs exactly one bit: 0x20 is 0x80 >> 2 and so means three repeaters, while 0x60 matches no
    // count.
    for (int count = 1; count <= DP_MAX_LTTPR_COUNT; count++)
        if (bits == (0x80 >> (count - 1)))
            return count;
    return -EINVAL;
}

int drm_dp_lttpr_rate_limit(const u8* shared_caps)
{
    return drm_dp_rate_from_bw_code(shared_caps[DP_LTTPR_MAX_LINK_RATE_INDEX]);
}

int drm_dp_lttpr_lane_limit(const u8* shared_caps)
{
    // The mask drops the bits that share the byte with the lane count.
    return shared_caps[DP_LTTPR_MAX_LANE_COUNT_INDEX] & DP_MAX_LANE_COUNT_MASK;
}

// Byte 1 of the repeater's block holds its swing and pre-emphasis support bits.
bool drm_dp_lttpr_swing3_ok(const u8* repeater_caps) { return repeater_caps[1] & DP_VOLTAGE_SWING_LEVEL_3_SUPPORTED; }

bool drm_dp_lttpr_preemph3_ok(const u8* repeater_caps) { return repeater_caps[1] & DP_PRE_EMPHASIS_LEVEL_3_SUPPORTED; }

// ---------------------------------------------------------------------------
// Downstream-facing ports.

bool drm_dp_dfp_type_is(const u8* caps, const u8* dfp, u8 type)
{
    // The revision test matters because the port block stays zeroed for DPCD 1.0, and its zeros
    // would otherwise pass for a real port type.
    return dfp_present(caps) && caps[DP_DPCD_REV] > dpcd_rev_1_0 && dfp_type(dfp) == type;
}

bool drm_dp_dfp_carries_tmds(const u8* caps, const u8* dfp, const drm_edid* edid)
{
    if (caps[DP_DPCD_REV] <= dpcd_rev_1_0)
        return dfp_type_10(caps) == DP_DWN_STRM_PORT_TYPE_TMDS;
    switch (dfp_type(dfp)) {
    case DP_DS_PORT_TYPE_DVI:
    case DP_DS_PORT_TYPE_HDMI:
        return true;
    case DP_DS_PORT_TYPE_DP_DUALMODE:
        // Without an EDID a DP++ port counts as TMDS, since nothing shows that its input is
        // DisplayPort.
        return !edid_input_is_dp(edid);
    default:
        return false;
    }
}

int drm_dp_dfp_dotclock_limit(const u8* caps, const u8* dfp)
{
    // Only a VGA port with detailed information declares a dot clock. In other cases byte 1 has
    // another meaning or belongs to another port.
    if (!dfp_present(caps) || caps[DP_DPCD_REV] <= dpcd_rev_1_0 || dfp_type(dfp) != DP_DS_PORT_TYPE_VGA ||
        !dfp_detailed(caps))
        return 0;
    // A value of 30 gives 30 * 8000 = 240000 kHz.
    return dfp[1] * vga_clock_unit_khz;
}

int drm_dp_dfp_tmds_clock_max(const u8* caps, const u8* dfp, const drm_edid* edid)
{
    if (!dfp_present(caps))
        return 0;
    // A DPCD 1.0 sink has no port block to consult, so a TMDS port gets the lower, DVI maximum.
    if (caps[DP_DPCD_REV] <= dpcd_rev_1_0)
        return dfp_type_10(caps) == DP_DWN_STRM_PORT_TYPE_TMDS ? dvi_tmds_max_khz : 0;
    u8 type = dfp_type(dfp);
    switch (type) {
    case DP_DS_PORT_TYPE_HDMI:
    case DP_DS_PORT_TYPE_DP_DUALMODE:
        // DisplayPort behind a DP++ connector has no TMDS clock to limit. For an HDMI port this
        // test is false whatever the EDID says.
        if (dual_mode_on_dp(type, edid))
            return 0;
        // A detailed value of 136 gives 136 * 2500 = 340000 kHz, so a port may declare more than
        // the fallback.
        return dfp_detailed(caps) ? dfp[1] * tmds_clock_unit_khz : hdmi_tmds_max_khz;
    case DP_DS_PORT_TYPE_DVI:
        return dfp_detailed(caps) ? dfp[1] * tmds_clock_unit_khz : dvi_tmds_max_khz;
    default:
        return 0;
    }
}

int drm_dp_dfp_tmds_clock_min(const u8* caps, const u8* dfp, const drm_edid* edid)
{
    if (!dfp_present(caps))
        return 0;
    // The minimum must apply to the same ports as the maximum above. A change to the conditions of
    // one belongs in the other as well.
    if (caps[DP_DPCD_REV] <= dpcd_rev_1_0)
        return dfp_type_10(caps) == DP_DWN_STRM_PORT_TYPE_TMDS ? tmds_min_khz : 0;
    u8 type = dfp_type(dfp);
    switch (type) {
    case DP_DS_PORT_TYPE_DVI:
    case DP_DS_PORT_TYPE_HDMI:
        return tmds_min_khz;
    case DP_DS_PORT_TYPE_DP_DUALMODE:
        return dual_mode_on_dp(type, edid) ? 0 : tmds_min_khz;
    default:
        return 0;
    }
}

int drm_dp_dfp_bpc_limit(const u8* caps, const u8* dfp, const drm_edid* edid)
{
    // Entry 0 only keeps the codes aligned with their index: code 0 is turned into the default
    // before the lookup.
    static constexpr int bpc_of_code[] = {0, 10, 12, 16};
    if (!dfp_present(caps))
        return 0;
    // In DPCD 1.0 only the port type is known, so anything other than DisplayPort is held to 8
    // bits.
    if (caps[DP_DPCD_REV] <= dpcd_rev_1_0)
        return dfp_type_10(caps) != DP_DWN_STRM_PORT_TYPE_DP ? default_bpc : 0;
    u8 type = dfp_type(dfp);
    switch (type) {
    case DP_DS_PORT_TYPE_DP:
        return 0;
    case DP_DS_PORT_TYPE_VGA:
    case DP_DS_PORT_TYPE_DVI:
    case DP_DS_PORT_TYPE_HDMI:
    case DP_DS_PORT_TYPE_DP_DUALMODE: {
        if (dual_mode_on_dp(type, edid))
            return 0;
        u8 code = dfp[2] & DP_DS_MAX_BPC_MASK;
        // Code 2 gives 12 bits. Code 0, or a port without detailed information, gives 8, because
        // byte 2 then carries no depth.
        return dfp_detailed(caps) && code ? bpc_of_code[code] : default_bpc;
    }
    default:
        // Ports without EDID support and wireless ones land here and get the cautious 8 bits.
        return default_bpc;
    }
}

bool drm_dp_dfp_passes_ycbcr420(const u8* caps, const u8* dfp)
{
    // Requires a revision above 1.2. Older sinks are refused even if the bit in byte 3 happens to
    // be set.
    if (!dfp_present(caps) || caps[DP_DPCD_REV] <= dpcd_rev_1_2)
        return false;
    u8 type = dfp_type(dfp);
    // A DisplayPort port needs no declaration of its own, whereas an HDMI port must announce the
    // pass-through in its detailed information.
    return type == DP_DS_PORT_TYPE_DP ||
           (type == DP_DS_PORT_TYPE_HDMI && dfp_detailed(caps) && (dfp[3] & DP_DS_HDMI_YCBCR420_PASS_THROUGH));
}

bool drm_dp_dfp_converts_444_to_420(const u8* caps, const u8* dfp)
{
    return drm_dp_dfp_can_convert_rgb_to_ycbcr(caps, dfp, DP_DS_HDMI_YCBCR444_TO_420_CONV);
}

bool drm_dp_dfp_can_convert_rgb_to_ycbcr(const u8* caps, const u8* dfp, u8 colorimetry)
{
    // colorimetry is a mask of conversion bits, and one common bit is enough. A caller that needs
    // several conversions must ask for each separately.
    return dfp_present(caps) && caps[DP_DPCD_REV] > dpcd_rev_1_2 && dfp_type(dfp) == DP_DS_PORT_TYPE_HDMI &&
           dfp_detailed(caps) && (dfp[3] & colorimetry);
}

drm_kms_mode* drm_dp_dfp_fixed_mode(drm_dev* dev, const u8* caps, const u8* dfp)
{
    // The same bits of byte 0 mean something else for other port types, so the type is checked
    // before the code is taken out.
    if (!drm_dp_dfp_type_is(caps, dfp, DP_DS_PORT_TYPE_NON_EDID))
        return nullptr;
    u8 code = (dfp[0] & DP_DS_NON_EDID_MASK) >> DP_DS_NON_EDID_SHIFT;
    for (const fixed_mode_row& row : dfp_fixed_modes)
        if (row.code == code)
            return drm_cea_mode_duplicate(dev, row.vic);
    return nullptr;
}

int drm_dp_dfp_subconnector(const u8* caps, const u8* dfp)
{
    if (!dfp_present(caps))
        return DRM_MODE_SUBCONNECTOR_Native;
    // The port block holds nothing for DPCD 1.0, so the type has to come from the receiver
    // capabilities, through the shorter table.
    if (caps[DP_DPCD_REV] == dpcd_rev_1_0)
        return subconnector_of_type_10[dfp_type_10(caps)];
    return subconnector_of_type[dfp_type(dfp)];
}

void drm_dp_update_subconnector_prop(drm_kms_connector* connector, int status, const u8* caps, const u8* dfp)
{
    // A disconnected connector is set to unknown, so that the property does not keep the type of
    // the last device and caps need not be valid.
    int value = status == connector_status_connected ? drm_dp_dfp_subconnector(caps, dfp)
                                                     : DRM_MODE_SUBCONNECTOR_Unknown;
    (void)drm_object_store_property_value(&connector->base, connector->dev->mode_config.dp_subconnector_property,
                                          static_cast<u64>(value));
}

void drm_dp_dfp_describe(drm_print_sink* p, const u8* caps, const u8* dfp, const drm_edid* edid,
                         dp_aux_channel* aux)
{
    bool present = dfp_present(caps);
    drm_printer_printf(p, "\tDP branch device present: %s\n", present ? "yes" : "no");
    if (!present)
        return;
    drm_printer_puts(p, dfp_type_lines[dfp_type(dfp)]);

    // The extra byte stays zero and ends the string when the device fills the whole id.
    char id[DP_BRANCH_ID_SIZE + 1] = {};
    // The three identity reads are optional: one that fails or falls short leaves out its line,
    // and the description goes on.
    if (drm_dp_aux_read_dpcd(aux, DP_BRANCH_ID, id, DP_BRANCH_ID_SIZE) == static_cast<int>(DP_BRANCH_ID_SIZE))
        drm_printer_printf(p, "\t\tID: %s\n", id);
    u8 hw_rev;
    if (drm_dp_aux_read_dpcd_byte(aux, DP_BRANCH_HW_REV, &hw_rev) == 1)
        drm_printer_printf(p, "\t\tHW: %d.%d\n", hw_rev >> 4, hw_rev & 0xf);
    u8 sw_rev[2];
    if (drm_dp_aux_read_dpcd(aux, DP_BRANCH_SW_REV, sw_rev, sizeof(sw_rev)) == static_cast<int>(sizeof(sw_rev)))
        drm_printer_printf(p, "\t\tSW: %d.%d\n", sw_rev[0], sw_rev[1]);

    // A result of 0 means that the port has no such limit, so its line is left out instead of
    // showing 0 kHz.
    int clock = drm_dp_dfp_dotclock_limit(caps, dfp);
    if (clock > 0)
        drm_printer_printf(p, "\t\tMax dot clock: %d kHz\n", clock);
    clock = drm_dp_dfp_tmds_clock_max(caps, dfp, edid);
    if (clock > 0)
        drm_printer_printf(p, "\t\tMax TMDS clock: %d kHz\n", clock);
    clock = drm_dp_dfp_tmds_clock_min(caps, dfp, edid);
    if (clock > 0)
        drm_printer_printf(p, "\t\tMin TMDS clock: %d kHz\n", clock);
    int bpc = drm_dp_dfp_bpc_limit(caps, dfp, edid);
    if (bpc > 0)
        drm_printer_printf(p, "\t\tMax bpc: %d\n", bpc);
}

// ---------------------------------------------------------------------------
// DSC decoder and PSR.

u8 drm_dp_dsc_max_slices_supported(const u8* dsc, bool is_edp)
{
    // An eDP sink never gets more than 4 slices, even if its larger bits are set. Other sinks come
    // to the common rows only if no larger bit is set.
    if (!is_edp) {
        u8 slices = first_slice_count(dsc, dsc_dp_slices);
        if (slices)
            return slices;
    }
    return first_slice_count(dsc, dsc_common_slices);
}

// Codes 0 to 7 are 9 to 16 bits, 8 is 8 bits.
u8 drm_dp_dsc_line_buffer_bits(const u8* dsc)
{
    u8 code = dsc[DP_DSC_LINE_BUF_BIT_DEPTH] & 0x0f;
    // Code 3 gives 3 + 9 = 12 bits. Code 8 breaks the sequence, and higher codes return 0.
    if (code <= 7)
        return static_cast<u8>(code + 9);
    return code == 8 ? 8 : 0;
}

int drm_dp_dsc_input_bpc_list(const u8* dsc, u8* out)
{
    static constexpr struct {
        u8 bit;
        u8 bpc;
    } depths[] = {{0x08, 12}, {0x04, 10}, {0x02, 8}};
    // Depths are listed from the largest down, so out[0] is the best one when the count is not 0.
    // A byte of 0x06 gives 10 and 8. The caller's array needs room for three entries.
    int count = 0;
    for (const auto& d : depths)
        if (dsc[DP_DSC_DEC_COLOR_DEPTH_CAP] & d.bit)
            out[count++] = d.bpc;
    return count;
}

int drm_dp_psr_setup_us(const u8* psr_caps)
{
    u32 index = (psr_caps[1] & DP_PSR_SETUP_TIME_MASK) >> DP_PSR_SETUP_TIME_SHIFT;
    // The field can hold a value one past the table, which gives -EINVAL. A result of 0 is a valid
    // setup time, so only negative values are errors.
    return index < array_count(psr_setup_times_us) ? psr_setup_times_us[index] : -EINVAL;
}

// ---------------------------------------------------------------------------
// Compliance tests.

int drm_dp_read_phy_test_request(dp_aux_channel* aux, dp_phy_test_request* request)
{
    u8 rate, lanes;
    int ret = dp_dpcd_readb(aux, DP_TEST_LINK_RATE, &rate);
    if (ret)
        return ret;
    // Fields are stored as they are read, so an error further down leaves the request partly
    // filled. Use it only after a result of 0.
    request->rate = drm_dp_rate_from_bw_code(rate);
    ret = dp_dpcd_readb(aux, DP_TEST_LANE_COUNT, &lanes);
    if (ret)
        return ret;
    // One register carries both the lane count and the framing flag. The count is stored as the
    // sink sent it and may exceed four.
    request->lanes = lanes & DP_TEST_LANE_COUNT_MASK;
    request->enhanced_framing = lanes & DP_TEST_ENHANCED_FRAMING;
    ret = dp_dpcd_readb(aux, DP_TEST_PHY_PATTERN, &request->pattern);
    if (ret)
        return ret;
    // Only these two patterns come with data of their own. For the others the two arrays keep what
    // they held.
    if (request->pattern == DP_PHY_TEST_PATTERN_80BIT_CUSTOM) {
        ret = drm_dp_aux_read_dpcd(aux, DP_TEST_80BIT_CUSTOM_PATTERN, request->custom_pattern,
                                   sizeof(request->custom_pattern));
    } else if (request->pattern == DP_PHY_TEST_PATTERN_CP2520) {
        ret = drm_dp_aux_read_dpcd(aux, DP_TEST_HBR2_SCRAMBLER_RESET, request->hbr2_scrambler_reset,
                                   sizeof(request->hbr2_scrambler_reset));
    }
    // A successful block read leaves a byte count in ret, which becomes 0 here to match the other
    // reads.
    return ret < 0 ? ret : 0;
}

// Before DPCD 1.2 the pattern goes in bits 3:2 of the training-pattern
// register; later sinks take it per lane. The lane count is the sink's
// (five bits): past the fourth lane's register lie others, MST control
// among them, which a test pattern must not reach.
int drm_dp_write_phy_test_pattern(dp_aux_channel* aux, const dp_phy_test_request* request, u8 dpcd_revision)
{
    if (dpcd_revision < dpcd_rev_1_2) {
        // Pattern 2 becomes 0x08. The write replaces the whole register, so the training-pattern
        // bits below the field become 0.
        u8 value = static_cast<u8>(request->pattern << 2) & DP_LINK_QUAL_PATTERN_11_MASK;
        int ret = drm_dp_aux_write_dpcd_byte(aux, DP_TRAINING_PATTERN_SET, value);
        return ret < 0 ? ret : 0;
    }
    // A request for 31 lanes, the most five bits can hold, still writes only four registers.
    u32 lanes = request->lanes < lane_pattern_registers ? request->lanes : lane_pattern_registers;
    for (u32 lane = 0; lane < lanes; lane++) {
        int ret = drm_dp_aux_write_dpcd_byte(aux, DP_LINK_QUAL_LANE0_SET + lane, request->pattern);
        // Lanes already written keep the pattern when a later write fails; nothing is rolled back.
        if (ret < 0)
            return ret;
    }
    return 0;
}

bool drm_dp_report_edid_checksum(dp_aux_channel* aux, u8 checksum)
{
    const char* name = dp_aux_name(aux);
    u8 irq_vector, test_request;
    if (drm_dp_aux_read_dpcd_byte(aux, DP_DEVICE_SERVICE_IRQ_VECTOR, &irq_vector) < 1) {
        dp_aux_error(aux, "%s: DPCD failed read at register 0x%x\n", name, DP_DEVICE_SERVICE_IRQ_VECTOR);
        return false;
    }
    if (drm_dp_aux_read_dpcd_byte(aux, DP_TEST_REQUEST, &test_request) < 1) {
        dp_aux_error(aux, "%s: DPCD failed read at register 0x%x\n", name, DP_TEST_REQUEST);
        return false;
    }
    // Both bits are needed: the interrupt vector says that a test was requested, and the request
    // register says that it is the EDID read.
    if (!(irq_vector & DP_AUTOMATED_TEST_REQUEST) || !(test_request & DP_TEST_LINK_EDID_READ)) {
        drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: Source DUT does not support TEST_EDID_READ\n", name);
        return false;
    }
    // The order matters: the request is acknowledged first, and the response comes last because it
    // tells the sink that the checksum is already in place.
    static constexpr struct {
        u32 address;
        // True where the caller's checksum is written in place of value, which is then ignored.
        bool checksum;
        u8 value;
    } writes[] = {
        {DP_DEVICE_SERVICE_IRQ_VECTOR, false, DP_AUTOMATED_TEST_REQUEST},
        {DP_TEST_EDID_CHECKSUM, true, 0},
        {DP_TEST_RESPONSE, false, DP_TEST_EDID_CHECKSUM_WRITE},
    };
    for (const auto& w : writes) {
        // A failure stops the sequence. Since the acknowledgement goes first, the request bit may
        // already be cleared when this returns false.
        if (drm_dp_aux_write_dpcd_byte(aux, w.address, w.checksum ? checksum : w.value) < 1) {
            dp_aux_error(aux, "%s: DPCD failed write at register 0x%x\n", name, w.address);
            return false;
        }
    }
    return true;
}

}  // namespace vmod
