// DP secondary data packets through the transcoder's DIP unit.
#include "drivers/gpu/drm/vyra/display/intel_dp_sdp.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_print.h>
#include <vantu/hdmi.h>
#include <vantu/printk.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Builds the VSC and HDR static-metadata packets from the crtc state, hands them to the port's
// infoframe_write hook and decodes them again on readback. intel_dp_program_sdps first clears
// enable bits in the DIP control register, then sends through intel_dp_write_sdp, which skips a
// packet whose bit is missing from cs->infoframes.enable. Packing and unpacking share the
// constants below, so a layout change has to reach both directions. With has_psr set, programming
// and readback both leave VSC alone; intel_dp_psr_vsc_sdp_fill prepares that packet and
// intel_dp_send_vsc_sdp sends whatever its caller supplies.
constexpr u8 vsc_rev_psr1 = 0x2, vsc_len_psr1 = 0x8;
constexpr u8 vsc_rev_psr2 = 0x4, vsc_len_psr2 = 0xe;
// Revision and length are matched as a pair when packing and when unpacking. Of the three pairs,
// this is the one whose DB16 to DB18 are filled and decoded.
constexpr u8 vsc_rev_colorimetry = 0x5, vsc_len_colorimetry = 0x13;
constexpr u8 hdr_sdp_version = 0x1d;       // HB2
constexpr u8 hdr_sdp_length = 0x13;        // HB3 bits 7:2
constexpr u8 hdr_sdp_length_shift = 2;
constexpr usize hdr_packed_size = HDMI_INFOFRAME_HEADER_SIZE + HDMI_DRM_INFOFRAME_SIZE;  // 30
// 4 header bytes, the infoframe's version and length, then its 26 payload bytes: 4 + 2 + 26. That
// is 4 bytes short of a full dp_sdp.
constexpr usize hdr_sdp_bytes = 32;
constexpr u8 vsc_cta_range_bit = 0x80;

// DP colorimetry codes by the connector's colorspace; -1 for the default.
int dp_colorimetry_of(u32 colorspace)
{
    // Codes are reused across encodings: 4 means SYCC 601 but also both DCI-P3 RGB variants, and 6
    // serves BT.2020 cYCC and RGB. A code can therefore only be read together with the pixel
    // format.
    switch (colorspace) {
    case DRM_MODE_COLORIMETRY_BT709_YCC: return 1;
    case DRM_MODE_COLORIMETRY_XVYCC_601: return 2;
    case DRM_MODE_COLORIMETRY_XVYCC_709: return 3;
    case DRM_MODE_COLORIMETRY_SYCC_601: return 4;
    case DRM_MODE_COLORIMETRY_OPYCC_601: return 5;
    case DRM_MODE_COLORIMETRY_BT2020_CYCC:
    case DRM_MODE_COLORIMETRY_BT2020_RGB: return 6;
    case DRM_MODE_COLORIMETRY_BT2020_YCC: return 7;
    case DRM_MODE_COLORIMETRY_DCI_P3_RGB_D65:
    case DRM_MODE_COLORIMETRY_DCI_P3_RGB_THEATER: return 4;
    default: return -1;
    }
}

// DB17 bits 2:0 by bits per colour; -1 when there is none.
int bpc_code(int bpc)
{
    switch (bpc) {
    case 6: return 0;
    case 8: return 1;
    case 10: return 2;
    case 12: return 3;
    case 16: return 4;
    default: return -1;
    }
}

// Inverse of bpc_code, indexed by the code, so 2 gives 10. The order must follow that switch;
// codes 5 to 7 lie past the end and unpack_vsc rejects them.
constexpr int bpc_of_code[] = {6, 8, 10, 12, 16};

vyra_device* sdp_dev(intel_encoder* e) { return encoder_device(e); }

void vsc_header(const dp_vsc_sdp* vsc, dp_sdp* sdp)
{
    // The clearing matters for the PSR revisions: they get nothing but a header, so their data
    // bytes go out as 0.
    memset(sdp, 0, sizeof(*sdp));
    sdp->hb[1] = vsc->sdp_type;
    sdp->hb[2] = vsc->revision;
    sdp->hb[3] = vsc->length;
}

void write_vsc(intel_encoder* encoder, const crtc_state* cs, const dp_vsc_sdp* vsc)
{
    dp_sdp sdp;
    vsc_header(vsc, &sdp);
    // Revisions 2 and 4 skip the packing and are sent with the header alone.
    if (vsc->revision == vsc_rev_colorimetry && vsc->length == vsc_len_colorimetry) {
        int len = intel_dp_vsc_sdp_pack(vsc, &sdp);
        if (len < 0) {
            vyra_dev_warn(sdp_dev(encoder), VMOD_FILE_LABEL, __LINE__, "%s\n", "drm_WARN_ON(len < 0)");
            return;
        }
    }
    intel_encoder_to_dig_port(encoder)->infoframe_write(encoder, cs, DP_SDP_VSC, &sdp, sizeof(sdp));
}

void write_hdr(intel_encoder* encoder, const crtc_state* cs)
{
    vyra_device* dev = sdp_dev(encoder);
    u8 packed[hdr_packed_size];
    int len = hdmi_drm_frame_pack(&cs->infoframes.drm.drm, packed, sizeof(packed));
    if (len < 0) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "buffer size is smaller than hdr metadata infoframe\n");
        return;
    }
    // The copy below takes a fixed 26 bytes from offset 4, so a frame of any other length than 30
    // is dropped before it.
    if (len != static_cast<int>(hdr_packed_size)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "wrong static hdr metadata size\n");
        return;
    }
    dp_sdp sdp{};
    sdp.hb[1] = DP_SDP_HDR_METADATA;
    sdp.hb[2] = hdr_sdp_version;
    // 0x13 << 2 gives 0x4c. The two low bits stay 0, and unpack_hdr insists on that.
    sdp.hb[3] = static_cast<u8>(hdr_sdp_length << hdr_sdp_length_shift);
    // Of the four infoframe header bytes only version and length move into the data bytes. The
    // type is already in HB1, and the checksum in packed[3] is left out.
    sdp.db[0] = packed[1];  // infoframe version
    sdp.db[1] = packed[2];  // infoframe length
    memcpy(&sdp.db[2], packed + HDMI_INFOFRAME_HEADER_SIZE, HDMI_DRM_INFOFRAME_SIZE);
    intel_encoder_to_dig_port(encoder)->infoframe_write(encoder, cs, HDMI_INFOFRAME_TYPE_DRM, &sdp, hdr_sdp_bytes);
}

bool unpack_vsc(intel_encoder* encoder, const dp_sdp* sdp, dp_vsc_sdp* vsc)
{
    // Cleared first so that fields a PSR packet doesn't carry read as 0. The header values are
    // stored before they are judged, so a false return can leave vsc partly filled.
    memset(vsc, 0, sizeof(*vsc));
    if (sdp->hb[0] != 0 || sdp->hb[1] != DP_SDP_VSC)
        return false;
    vsc->sdp_type = sdp->hb[1];
    vsc->revision = sdp->hb[2];
    vsc->length = sdp->hb[3];
    if ((vsc->revision == vsc_rev_psr1 && vsc->length == vsc_len_psr1) ||
        (vsc->revision == vsc_rev_psr2 && vsc->length == vsc_len_psr2))
        return true;
    if (vsc->revision != vsc_rev_colorimetry || vsc->length != vsc_len_colorimetry)
        return false;
    // For example, DB16 = 0x36 gives pixel format 3 (YUV420) and colorimetry 6; DB17 = 0x82 gives
    // CTA range and code 2, which is 10 bits per colour.
    vsc->pixelformat = sdp->db[16] >> 4;
    vsc->colorimetry = sdp->db[16] & 0xf;
    vsc->dyn_range = (sdp->db[17] & vsc_cta_range_bit) ? DP_DYNAMIC_RANGE_CTA : DP_DYNAMIC_RANGE_VESA;
    u32 code = sdp->db[17] & 0x7;
    if (code >= sizeof(bpc_of_code) / sizeof(bpc_of_code[0])) {
        VYRA_MISSING_CASE("sdp->db[17] & 0x7", code);
        return false;
    }
    vsc->bpc = bpc_of_code[code];
    vsc->content_kind = sdp->db[18] & 0x7;
    return true;
}

bool unpack_hdr(const dp_sdp* sdp, hdmi_drm_frame* frame)
{
    // Mirrors what write_hdr puts in the header, and also requires infoframe version 1 and the
    // 26-byte length. The parser gets the payload only once all of these hold.
    if (sdp->hb[0] != 0 || sdp->hb[1] != DP_SDP_HDR_METADATA || sdp->hb[2] != hdr_sdp_version ||
        (sdp->hb[3] & 0x3) || (sdp->hb[3] >> hdr_sdp_length_shift) != hdr_sdp_length || sdp->db[0] != 1 ||
        sdp->db[1] != HDMI_DRM_INFOFRAME_SIZE)
        return false;
    return hdmi_drm_frame_parse(frame, &sdp->db[2], HDMI_DRM_INFOFRAME_SIZE) == 0;
}

}  // namespace

void intel_dp_vsc_colorimetry_compute(const crtc_state* cs, u32 colorspace, dp_vsc_sdp* vsc)
{
    vsc->sdp_type = DP_SDP_VSC;
    vsc->revision = vsc_rev_colorimetry;
    vsc->length = vsc_len_colorimetry;
    int colorimetry = dp_colorimetry_of(colorspace);
    // Without an explicit colorspace, 4:2:0 output is labelled with code 1, the BT.709 YCC one,
    // and other formats with 0.
    if (colorimetry < 0)
        colorimetry = cs->output_format == INTEL_OUTPUT_FORMAT_YCBCR420 ? 1 : 0;
    vsc->colorimetry = static_cast<u32>(colorimetry);
    if (cs->output_format == INTEL_OUTPUT_FORMAT_YCBCR420)
        vsc->pixelformat = DP_PIXELFORMAT_YUV420;
    else if (cs->output_format == INTEL_OUTPUT_FORMAT_YCBCR444)
        vsc->pixelformat = DP_PIXELFORMAT_YUV444;
    else
        vsc->pixelformat = DP_PIXELFORMAT_RGB;
    // pipe_bpp covers three components: 30 gives 10, which packs as code 2.
    vsc->bpc = cs->pipe_bpp / 3;
    if (vsc->bpc == 6 && vsc->pixelformat != DP_PIXELFORMAT_RGB)
        vyra_dev_warn(to_vyra_device(crtc_of_state(cs)->base.dev), VMOD_FILE_LABEL, __LINE__, "%s\n",
                      "drm_WARN_ON(vsc->bpc == 6 && vsc->pixelformat != DP_PIXELFORMAT_RGB)");
    // YCbCr goes out as CTA range whatever limited_color_range says; only RGB without that flag is
    // marked VESA.
    if (vsc->pixelformat != DP_PIXELFORMAT_RGB || cs->limited_color_range)
        vsc->dyn_range = DP_DYNAMIC_RANGE_CTA;
    else
        vsc->dyn_range = DP_DYNAMIC_RANGE_VESA;
    vsc->content_kind = 0;
}

bool intel_dp_needs_vsc_colorimetry(const crtc_state* cs, const drm_kms_connector_state* conn_state)
{
    // 4:2:0 needs the packet whatever the colorspace. Other formats need it only for the
    // colorspaces listed below.
    if (cs->output_format == INTEL_OUTPUT_FORMAT_YCBCR420)
        return true;
    switch (conn_state->colorspace) {
    case DRM_MODE_COLORIMETRY_SYCC_601:
    case DRM_MODE_COLORIMETRY_OPYCC_601:
    case DRM_MODE_COLORIMETRY_BT2020_CYCC:
    case DRM_MODE_COLORIMETRY_BT2020_RGB:
    case DRM_MODE_COLORIMETRY_BT2020_YCC:
        return true;
    default:
        return false;
    }
}

bool intel_dp_sink_has_vsc_colorimetry(intel_dp* dp)
{
    u8 caps = 0;
    // The helper returns the number of bytes read, so a failed read counts as a sink without
    // support.
    if (drm_dp_aux_read_dpcd_byte(&dp->aux, DP_DPRX_FEATURE_ENUMERATION_LIST, &caps) != 1)
        return false;
    return caps & DP_VSC_SDP_EXT_FOR_COLORIMETRY_SUPPORTED;
}

void intel_dp_psr_vsc_sdp_fill(intel_dp* dp, const crtc_state* cs, const drm_kms_connector_state* conn_state,
                               dp_vsc_sdp* vsc)
{
    // Revision follows the PSR mode: 2 for PSR1, 4 for PSR2, and 5 for PSR2 when the sink supports
    // colorimetry and the state needs it. The sink is asked over AUX on each PSR2 call.
    memset(vsc, 0, sizeof(*vsc));
    vsc->sdp_type = DP_SDP_VSC;
    if (cs->has_psr2) {
        if (intel_dp_sink_has_vsc_colorimetry(dp) && intel_dp_needs_vsc_colorimetry(cs, conn_state)) {
            intel_dp_vsc_colorimetry_compute(cs, conn_state->colorspace, vsc);
        } else {
            vsc->revision = vsc_rev_psr2;
            vsc->length = vsc_len_psr2;
        }
    } else {
        vsc->revision = vsc_rev_psr1;
        vsc->length = vsc_len_psr1;
    }
}

int intel_dp_vsc_sdp_pack(const dp_vsc_sdp* vsc, dp_sdp* sdp)
{
    // Writes DB16 to DB18 only; the header and the remaining bytes must already be set, as
    // vsc_header does for write_vsc.
    sdp->db[16] = static_cast<u8>((vsc->pixelformat & 0xf) << 4 | (vsc->colorimetry & 0xf));
    int code = bpc_code(vsc->bpc);
    if (code < 0)
        VYRA_MISSING_CASE("vsc->bpc", vsc->bpc);
    // An unlisted depth is reported and packed as code 0, which reads back as 6. This assignment
    // has to precede the range bit ORed in below, or it would wipe it.
    sdp->db[17] = static_cast<u8>(code < 0 ? 0 : code);
    if (vsc->dyn_range == DP_DYNAMIC_RANGE_CTA)
        sdp->db[17] |= vsc_cta_range_bit;
    sdp->db[18] = static_cast<u8>(vsc->content_kind & 0x7);
    return sizeof(dp_sdp);
}

void intel_dp_send_vsc_sdp(intel_encoder* encoder, const crtc_state* cs, const dp_vsc_sdp* vsc)
{
    // The infoframe enable mask isn't consulted on this path, unlike in intel_dp_write_sdp, so the
    // caller decides whether the packet is due.
    write_vsc(encoder, cs, vsc);
}

void intel_dp_write_sdp(intel_encoder* encoder, const crtc_state* cs, u32 type)
{
    if (!(cs->infoframes.enable & intel_hdmi_infoframe_type_bit(type)))
        return;
    switch (type) {
    case DP_SDP_VSC:
        write_vsc(encoder, cs, &cs->infoframes.vsc);
        break;
    case HDMI_INFOFRAME_TYPE_DRM:
        write_hdr(encoder, cs);
        break;
    default:
        VYRA_MISSING_CASE("type", type);
        break;
    }
}

void intel_dp_program_sdps(intel_encoder* encoder, bool enable, const crtc_state* cs,
                           const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = sdp_dev(encoder);
    dip_reg ctl = HSW_TVIDEO_DIP_CTL(*INTEL_INFO(dev), cs->cpu_transcoder);
    u32 val = intel_de_read(dev, ctl);
    // Packets enabled earlier are switched off before new ones are written. With enable false this
    // is the whole job.
    val &= ~(VIDEO_DIP_ENABLE_DRM_GLK | VIDEO_DIP_ENABLE_GCP_HSW | VIDEO_DIP_ENABLE_AVI_HSW |
             VIDEO_DIP_ENABLE_VS_HSW | VIDEO_DIP_ENABLE_GMP_HSW | VIDEO_DIP_ENABLE_SPD_HSW);
    // With PSR the PSR code owns the VSC packet.
    if (!cs->has_psr)
        val &= ~VIDEO_DIP_ENABLE_VSC_HSW;
    intel_de_write(dev, ctl, val);
    // Reading the register back flushes the write to the hardware before any packet follows.
    intel_de_posting_read(dev, ctl);
    if (!enable)
        return;
    if (!cs->has_psr)
        intel_dp_write_sdp(encoder, cs, DP_SDP_VSC);
    intel_dp_write_sdp(encoder, cs, HDMI_INFOFRAME_TYPE_DRM);
}

void intel_dp_readback_sdp(intel_encoder* encoder, crtc_state* cs, u32 type)
{
    vyra_device* dev = sdp_dev(encoder);
    digital_port* port = intel_encoder_to_dig_port(encoder);
    dp_sdp sdp;
    switch (type) {
    case DP_SDP_VSC:
        // Under PSR the packet isn't decoded here, matching intel_dp_program_sdps, which doesn't
        // write it then either.
        if (cs->has_psr || !(cs->infoframes.enable & intel_hdmi_infoframe_type_bit(type)))
            return;
        port->infoframe_read(encoder, cs, type, &sdp, sizeof(sdp));
        if (!unpack_vsc(encoder, &sdp, &cs->infoframes.vsc))
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Failed to unpack DP VSC SDP\n");
        break;
    case HDMI_INFOFRAME_TYPE_DRM:
        if (!(cs->infoframes.enable & intel_hdmi_infoframe_type_bit(type)))
            return;
        // The packet fills the 32-byte buffer; nothing is read past it.
        memset(&sdp, 0, sizeof(sdp));
        port->infoframe_read(encoder, cs, type, &sdp, hdr_sdp_bytes);
        if (!unpack_hdr(&sdp, &cs->infoframes.drm.drm))
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Failed to unpack DP HDR Metadata Infoframe SDP\n");
        break;
    default:
        VYRA_MISSING_CASE("type", type);
        break;
    }
}

}  // namespace vmod
