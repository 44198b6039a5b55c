// The VSC secondary data packet, printed for state dumps.
#include <drm/drm_dp_helper.h>

#include <vantu/device.h>

namespace vmod {

namespace {

// Prints a VSC packet as readable text, turning its format, colorimetry, range and content codes
// into names through tables. The dump routine reads the caller's packet and changes nothing in it.
// A code past the end of its table is printed as "Invalid" or "Reserved" and is never used as an
// index. The same colorimetry number means different things for different pixel formats, so that
// lookup needs both values.
constexpr u32 vsc_pixelformat_rgb = 0;
constexpr u32 vsc_pixelformat_yuv444 = 1;
constexpr u32 vsc_pixelformat_yuv420 = 3;
constexpr u32 vsc_pixelformat_reserved = 6;
constexpr u32 vsc_colorimetry_bt2020_ycc = 7;

constexpr const char* vsc_pixelformat_names[] = {"RGB", "YUV444", "YUV422", "YUV420", "Y_ONLY", "RAW", "Reserved"};

// Colorimetry 0, by pixel format.
constexpr const char* vsc_default_colorimetry[] = {"sRGB",         "BT.601",   "BT.601", "BT.601",
                                                   "DICOM PS3.14", "Custom Color Profile", "Reserved"};
// Colorimetry 1 to 6.
constexpr const char* vsc_rgb_colorimetry[] = {"Wide Fixed", "Wide Float",    "OpRGB",
                                               "DCI-P3",     "Custom Profile", "BT.2020 RGB"};
constexpr const char* vsc_yuv_colorimetry[] = {"BT.709",   "xvYCC 601", "xvYCC 709",
                                               "sYCC 601", "OpYCC 601", "BT.2020 CYCC"};

constexpr const char* vsc_dynamic_ranges[] = {"VESA range", "CTA range"};
constexpr const char* vsc_content_kinds[] = {"Not defined", "Graphics", "Photo", "Video", "Game"};

// Covers codes 1 to 3. Code 2, YUV422, has no constant of its own but lies between the two bounds.
bool vsc_format_is_yuv(u32 format) { return format >= vsc_pixelformat_yuv444 && format <= vsc_pixelformat_yuv420; }

const char* vsc_pixelformat_name(u32 format)
{
    return format < array_count(vsc_pixelformat_names) ? vsc_pixelformat_names[format] : "Invalid";
}

// The format is checked first because it indexes the default table. Colorimetry 0 is handled
// before the subtraction that maps codes 1 to 6 onto slots 0 to 5. For example, colorimetry 4
// picks slot 3, which is "DCI-P3" for format 0 and "sYCC 601" for format 3.
const char* vsc_colorimetry_name(u32 format, u32 colorimetry)
{
    if (format > vsc_pixelformat_reserved)
        return "Invalid";
    if (colorimetry == 0)
        return vsc_default_colorimetry[format];
    if (colorimetry < vsc_colorimetry_bt2020_ycc) {
        if (format == vsc_pixelformat_rgb)
            return vsc_rgb_colorimetry[colorimetry - 1];
        // Formats 4 to 6 have no table for these codes, so Y_ONLY with colorimetry 1 prints
        // "Reserved".
        return vsc_format_is_yuv(format) ? vsc_yuv_colorimetry[colorimetry - 1] : "Reserved";
    }
    if (colorimetry == vsc_colorimetry_bt2020_ycc)
        return vsc_format_is_yuv(format) ? "BT.2020 YCC" : "Reserved";
    return "Invalid";
}

}  // namespace

void drm_dp_vsc_sdp_dump(const char* level, const zuv_device* dev, const dp_vsc_sdp* vsc)
{
    dev_print_level(level, dev, "DP SDP: %s, revision %u, length %u\n", "VSC", vsc->revision, vsc->length);
    dev_print_level(level, dev, "    pixelformat: %s\n", vsc_pixelformat_name(vsc->pixelformat));
    dev_print_level(level, dev, "    colorimetry: %s\n", vsc_colorimetry_name(vsc->pixelformat, vsc->colorimetry));
    dev_print_level(level, dev, "    bpc: %u\n", static_cast<unsigned>(vsc->bpc));
    dev_print_level(level, dev, "    dynamic range: %s\n",
                    vsc->dyn_range < array_count(vsc_dynamic_ranges) ? vsc_dynamic_ranges[vsc->dyn_range] : "Invalid");
    dev_print_level(level, dev, "    content type: %s\n",
                    vsc->content_kind < array_count(vsc_content_kinds) ? vsc_content_kinds[vsc->content_kind]
                                                                       : "Reserved");
}

}  // namespace vmod
