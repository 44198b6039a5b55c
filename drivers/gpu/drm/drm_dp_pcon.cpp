// DP-to-HDMI 2.1 protocol converters (PCONs): training the HDMI link in
// fixed-rate link (FRL) mode, its status and error counts, and the DSC
// encoder the converter may compress with on the way.
#include <drm/drm_dp_helper.h>

#include "drm_dp_helper_internal.h"

#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_print.h>

namespace vmod {

namespace {

// FRL bandwidth codes and the Gbps they stand for; code 0 is none.
constexpr int frl_gbps_of_code[] = {0, 9, 18, 24, 32, 40, 48};

// The error classes a lane reports: more than this many errors.
struct lane_error_row {
    u8 code;
    int count;
};
constexpr lane_error_row lane_error_counts[] = {{1, 3}, {2, 10}, {4, 100}};

constexpr int pcon_pps_bytes = 128;
constexpr int pcon_pps_param_bytes = 2;
// In the order in which the two-byte fields follow each other in the caller's buffer.
constexpr u32 pcon_pps_params[] = {DP_PCON_HDMI_PPS_OVRD_SLICE_H, DP_PCON_HDMI_PPS_OVRD_SLICE_W,
                                   DP_PCON_HDMI_PPS_OVRD_BPP};

// Slice counts of the converter's encoder, first match wins.
struct pcon_slice_bit {
    u32 byte;
    u8 bit;
    u8 slices;
};
// Sorted from the most slices to the fewest, so the first bit found set gives the maximum, and a
// new row must keep that order. With 0x28 in CAP_1 and nothing in CAP_2, the 0x20 row matches
// before 0x08 and the answer is 8.
constexpr pcon_slice_bit pcon_slice_bits[] = {
    {DP_PCON_DSC_SLICE_CAP_2, 0x04, 24}, {DP_PCON_DSC_SLICE_CAP_2, 0x02, 20}, {DP_PCON_DSC_SLICE_CAP_2, 0x01, 16},
    {DP_PCON_DSC_SLICE_CAP_1, 0x80, 12}, {DP_PCON_DSC_SLICE_CAP_1, 0x40, 10}, {DP_PCON_DSC_SLICE_CAP_1, 0x20, 8},
    {DP_PCON_DSC_SLICE_CAP_1, 0x10, 6},  {DP_PCON_DSC_SLICE_CAP_1, 0x08, 4},  {DP_PCON_DSC_SLICE_CAP_1, 0x02, 2},
    {DP_PCON_DSC_SLICE_CAP_1, 0x01, 1},
};
constexpr int pcon_slice_width_unit = 320;
// Compared with the whole version byte, so a converter that reports any other value fails
// drm_dp_pcon_dsc_v12().
constexpr u8 pcon_dsc_version_1_2 = 0x21;
constexpr u8 pcon_bpp_incr_mask = 0x07;
// The increment is 1/step bits per pixel.
constexpr int pcon_bpp_steps[] = {16, 8, 4, 2, 1};

// A failed read counts as a clear bit, so callers can't tell an unreachable converter from one
// that isn't ready.
bool pcon_status_bit(dp_aux_channel* aux, u8 bit)
{
    u8 status;
    return dp_dpcd_readb(aux, DP_PCON_HDMI_TX_LINK_STATUS, &status) == 0 && (status & bit);
}

}  // namespace

// ---------------------------------------------------------------------------
// FRL.

int drm_dp_pcon_frl_bw_limit(const u8*, const u8* dfp)
{
    // The code in byte 2 of the port's capabilities indexes the table: 3 gives 24 Gbps. A code
    // past the end gives 0, the same as no FRL.
    u32 code = (dfp[2] & DP_DS_MAX_FRL_BW_MASK) >> DP_DS_MAX_FRL_BW_SHIFT;
    return code < array_count(frl_gbps_of_code) ? frl_gbps_of_code[code] : 0;
}

// Writes the register outright, which also drops any rate code and link enable left from earlier.
// It has to come before drm_dp_pcon_frl_set_rate(), whose bits it would wipe, and before
// drm_dp_pcon_frl_start(), which refuses to run without the source control bit.
int drm_dp_pcon_frl_arm(dp_aux_channel* aux, bool hpd_on_ready)
{
    u8 config = DP_PCON_ENABLE_SOURCE_CTL_MODE | DP_PCON_ENABLE_LINK_FRL_MODE;
    if (hpd_on_ready)
        config |= DP_PCON_ENABLE_HPD_READY;
    return drm_dp_aux_write_dpcd_byte(aux, DP_PCON_HDMI_LINK_CONFIG_1, config);
}

bool drm_dp_pcon_frl_ready(dp_aux_channel* aux) { return pcon_status_bit(aux, DP_PCON_FRL_READY); }

// The code is ORed into what the register holds: the caller clears it
// first when it lowers the rate.
int drm_dp_pcon_frl_set_rate(dp_aux_channel* aux, int max_gbps, u8 mode)
{
    u8 config;
    int ret = dp_dpcd_readb(aux, DP_PCON_HDMI_LINK_CONFIG_1, &config);
    if (ret)
        return ret;
    if (mode == DP_PCON_FRL_MODE_CONCURRENT)
        config |= DP_PCON_ENABLE_CONCURRENT_LINK;
    else
        config &= static_cast<u8>(~DP_PCON_ENABLE_CONCURRENT_LINK);
    // The rate must match a table entry exactly: 24 gives code 3, while 20 ends in -EINVAL before
    // anything is written. A rate of 0 is valid and adds no bits.
    int code = -1;
    for (u32 i = 0; i < array_count(frl_gbps_of_code); i++)
        if (frl_gbps_of_code[i] == max_gbps)
            code = static_cast<int>(i);
    if (code < 0)
        return -EINVAL;
    config |= static_cast<u8>(code);
    return dp_dpcd_writeb(aux, DP_PCON_HDMI_LINK_CONFIG_1, config);
}

// The extended training flag shares a byte with the lane mask. It is stripped from lane_mask, so
// that training_type alone decides it.
int drm_dp_pcon_frl_set_mask(dp_aux_channel* aux, u8 lane_mask, u8 training_type)
{
    u8 config = lane_mask & static_cast<u8>(~DP_PCON_FRL_LINK_TRAIN_EXTENDED);
    if (training_type == DP_PCON_FRL_TRAINING_EXTENDED)
        config |= DP_PCON_FRL_LINK_TRAIN_EXTENDED;
    return dp_dpcd_writeb(aux, DP_PCON_HDMI_LINK_CONFIG_2, config);
}

// This clears source control as well, so drm_dp_pcon_frl_arm() has to run again before the next
// start.
int drm_dp_pcon_frl_clear(dp_aux_channel* aux) { return dp_dpcd_writeb(aux, DP_PCON_HDMI_LINK_CONFIG_1, 0); }

// Only a converter under the source's control trains on request.
int drm_dp_pcon_frl_start(dp_aux_channel* aux)
{
    u8 config;
    int ret = dp_dpcd_readb(aux, DP_PCON_HDMI_LINK_CONFIG_1, &config);
    if (ret)
        return ret;
    if (!(config & DP_PCON_ENABLE_SOURCE_CTL_MODE)) {
        drm_device_debug(aux->owner_dev, DRM_DBG_CAT_KMS, "%s: PCON in Autonomous mode, can't enable FRL\n",
                         dp_aux_name(aux));
        return -EINVAL;
    }
    // The mode and rate chosen earlier are in config, so the link enable is added to them instead
    // of being written alone.
    return dp_dpcd_writeb(aux, DP_PCON_HDMI_LINK_CONFIG_1, config | DP_PCON_ENABLE_HDMI_LINK);
}

bool drm_dp_pcon_hdmi_tx_link_up(dp_aux_channel* aux) { return pcon_status_bit(aux, DP_PCON_HDMI_TX_LINK_ACTIVE); }

// Returns the read error, or else the link mode bit. trained_mask may be null, and it is left
// untouched when the mode is 0 or the read fails, so the caller should initialise it.
int drm_dp_pcon_hdmi_link_state(dp_aux_channel* aux, u8* trained_mask)
{
    u8 status;
    int ret = dp_dpcd_readb(aux, DP_PCON_HDMI_POST_FRL_STATUS, &status);
    if (ret)
        return ret;
    int mode = status & DP_PCON_HDMI_LINK_MODE;
    if (mode && trained_mask)
        *trained_mask = (status & DP_PCON_HDMI_FRL_TRAINED_MASK) >> DP_PCON_HDMI_FRL_TRAINED_SHIFT;
    return mode;
}

// Logs a line for each lane up to the sink's FRL lane count and stops at the first lane that can't
// be read.
void drm_dp_pcon_report_lane_errors(dp_aux_channel* aux, const drm_kms_connector* connector)
{
    int lanes = connector->display_info.frl_max_lanes;
    for (int lane = 0; lane < lanes; lane++) {
        u8 status;
        if (dp_dpcd_readb(aux, DP_PCON_HDMI_ERROR_STATUS_LN0 + static_cast<u32>(lane), &status))
            break;
        u8 code = status & DP_PCON_HDMI_ERROR_COUNT_MASK;
        int count = 0;
        for (const lane_error_row& row : lane_error_counts)
            if (row.code == code)
                count = row.count;
        dp_aux_error(aux, "%s: More than %d errors since the last read for lane %d", dp_aux_name(aux), count, lane);
    }
}

// ---------------------------------------------------------------------------
// DSC.

bool drm_dp_pcon_dsc_v12(const u8* pcon) { return pcon[DP_PCON_DSC_VERSION] == pcon_dsc_version_1_2; }

// The argument is the converter's DSC capability block, indexed by the DP_PCON_DSC_ offsets.
// Returns 0 when no slice bit is set.
int drm_dp_pcon_dsc_slice_limit(const u8* pcon)
{
    for (const pcon_slice_bit& row : pcon_slice_bits)
        if (pcon[row.byte] & row.bit)
            return row.slices;
    return 0;
}

int drm_dp_pcon_dsc_slice_width_limit(const u8* pcon)
{
    // The byte counts units of 320 pixels, so a value of 8 means 2560.
    return pcon[DP_PCON_DSC_MAX_SLICE_WIDTH] * pcon_slice_width_unit;
}

int drm_dp_pcon_dsc_bpp_step(const u8* pcon)
{
    // Code 0 gives 16, a step of a sixteenth of a bit, and code 4 gives whole bits. Codes 5 to 7
    // have no entry and give 0, which a caller must check before dividing by the result.
    u32 code = pcon[DP_PCON_DSC_BPP_INCR] & pcon_bpp_incr_mask;
    return code < array_count(pcon_bpp_steps) ? pcon_bpp_steps[code] : 0;
}

// Modes 0 to 2 say where the encoder takes its PPS from (built in, the
// override parameters, the override buffer); larger values leave that
// field as it is.
int drm_dp_pcon_dsc_encoder_set(dp_aux_channel* aux, u8 override_mode)
{
    u8 control;
    // The register also holds the colour conversion bits that drm_dp_pcon_colour_convert_set()
    // manages, so the new value is merged into the old one.
    int ret = dp_dpcd_readb(aux, DP_PROTOCOL_CONVERTER_CONTROL_2, &control);
    if (ret)
        return ret;
    if (override_mode <= DP_PCON_ENC_PPS_OVERRIDE_EN_BUFFER)
        control = static_cast<u8>((control & ~DP_PCON_ENCODER_PPS_OVERRIDE_MASK) | DP_PCON_ENABLE_DSC_ENCODER |
                                  (override_mode << DP_PCON_ENCODER_PPS_OVERRIDE_SHIFT));
    else
        control |= DP_PCON_ENABLE_DSC_ENCODER;
    return dp_dpcd_writeb(aux, DP_PROTOCOL_CONVERTER_CONTROL_2, control);
}

// Besides selecting the built-in PPS, this turns the encoder on.
int drm_dp_pcon_pps_builtin(dp_aux_channel* aux) { return drm_dp_pcon_dsc_encoder_set(aux, 0); }

// The buffer goes over in pieces an AUX transaction can carry.
int drm_dp_pcon_pps_load(dp_aux_channel* aux, const u8* pps)
{
    // The 128 bytes take eight writes of 16. The encoder is switched to the buffer only after the
    // last one succeeds, so a failed load leaves the control register as it was.
    for (int at = 0; at < pcon_pps_bytes; at += DP_AUX_MAX_PAYLOAD_BYTES) {
        int ret = drm_dp_aux_write_dpcd(aux, DP_PCON_HDMI_PPS_OVERRIDE_BASE + static_cast<u32>(at), pps + at,
                                        DP_AUX_MAX_PAYLOAD_BYTES);
        if (ret != static_cast<int>(DP_AUX_MAX_PAYLOAD_BYTES))
            return dp_short_transfer_error(ret);
    }
    return drm_dp_pcon_dsc_encoder_set(aux, DP_PCON_ENC_PPS_OVERRIDE_EN_BUFFER);
}

// Expects six bytes: two each for slice height, slice width and bits per pixel. If a write fails,
// the fields before it stay written and the encoder control isn't touched.
int drm_dp_pcon_pps_params_load(dp_aux_channel* aux, const u8* params)
{
    for (u32 i = 0; i < array_count(pcon_pps_params); i++) {
        int ret = drm_dp_aux_write_dpcd(aux, pcon_pps_params[i], params + pcon_pps_param_bytes * i,
                                        pcon_pps_param_bytes);
        if (ret != pcon_pps_param_bytes)
            return dp_short_transfer_error(ret);
    }
    return drm_dp_pcon_dsc_encoder_set(aux, DP_PCON_ENC_PPS_OVERRIDE_EN_BUFFER);
}

// Reads the register first because it also holds the DSC encoder enable and PPS source. When bits
// has nothing from the RGB to YCbCr mask, the conversion is switched off.
int drm_dp_pcon_colour_convert_set(dp_aux_channel* aux, u8 bits)
{
    u8 control;
    int ret = dp_dpcd_readb(aux, DP_PROTOCOL_CONVERTER_CONTROL_2, &control);
    if (ret)
        return ret;
    if (bits & DP_CONVERSION_RGB_YCBCR_MASK)
        control |= bits;
    else
        control &= static_cast<u8>(~DP_CONVERSION_RGB_YCBCR_MASK);
    return dp_dpcd_writeb(aux, DP_PROTOCOL_CONVERTER_CONTROL_2, control);
}

}  // namespace vmod
