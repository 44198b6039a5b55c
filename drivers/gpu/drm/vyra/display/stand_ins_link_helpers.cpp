// Temporary stand-ins for the display link helpers that the display core
// calls and that are not built yet. Each is replaced by its real
// implementation.
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <vantu/device.h>

namespace vmod {

namespace {

// Turns the codes of a DisplayPort VSC SDP into names and prints them to the device log, one line
// per field. drm_dp_vsc_sdp_dump checks or delegates the check of each code before it indexes a
// table, so an out-of-range value prints as Invalid or Reserved. The colorimetry lookup needs the
// pixel format too, because the same code names different color spaces for RGB and YUV.
const char* vsc_pixel_format_name(u32 format)
{
    constexpr const char* names[] = {"RGB", "YUV444", "YUV422", "YUV420", "Y_ONLY", "RAW", "Reserved"};
    return format < sizeof(names) / sizeof(names[0]) ? names[format] : "Invalid";
}

const char* vsc_colorimetry_name(u32 colorimetry, u32 format)
{
    constexpr const char* rgb[] = {"sRGB",     "Wide Fixed",     "Wide Float", "OpRGB",
                                   "DCI-P3",   "Custom Profile", "BT.2020 RGB"};
    constexpr const char* yuv[] = {"BT.601",   "BT.709",    "xvYCC 601",    "xvYCC 709",
                                   "sYCC 601", "OpYCC 601", "BT.2020 CYCC", "BT.2020 YCC"};
    // This one check bounds the indexes of the yuv and other tables below: 8 colorimetries and 7
    // formats.
    if (format > 6 || colorimetry > 7)
        return "Invalid";
    bool is_yuv = format >= 1 && format <= 3;
    if (is_yuv)
        return yuv[colorimetry];
    // The empty slots 1 to 3 are the YUV formats, which have already returned, so no null name
    // reaches the log.
    if (colorimetry == 0) {
        constexpr const char* other[] = {"sRGB", nullptr, nullptr, nullptr, "DICOM PS3.14", "Custom Color Profile",
                                         "Reserved"};
        return other[format];
    }
    // RGB has names up to 6. Code 7 with RGB, or a non-zero code with Y_ONLY or RAW, is reserved.
    return format == 0 && colorimetry < 7 ? rgb[colorimetry] : "Reserved";
}

}  // namespace

void drm_dp_vsc_sdp_dump(const char* level, const zuv_device* dev, const dp_vsc_sdp* sdp)
{
    constexpr const char* ranges[] = {"VESA range", "CTA range"};
    constexpr const char* contents[] = {"Not defined", "Graphics", "Photo", "Video", "Game"};
    dev_print_level(level, dev, "DP SDP: %s, revision %u, length %u\n", "VSC", sdp->revision, sdp->length);
    dev_print_level(level, dev, "    pixelformat: %s\n", vsc_pixel_format_name(sdp->pixelformat));
    dev_print_level(level, dev, "    colorimetry: %s\n", vsc_colorimetry_name(sdp->colorimetry, sdp->pixelformat));
    dev_print_level(level, dev, "    bpc: %u\n", static_cast<u32>(sdp->bpc));
    dev_print_level(level, dev, "    dynamic range: %s\n", sdp->dynamic_range < 2 ? ranges[sdp->dynamic_range] : "Invalid");
    dev_print_level(level, dev, "    content type: %s\n",
                    sdp->content_type < 5 ? contents[sdp->content_type] : "Reserved");
}

}  // namespace vmod
