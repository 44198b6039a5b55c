// DSC sizing for HDMI 2.1 protocol converters behind a DP port: slice
// height, slice count and compressed bits per pixel the converter's
// throughput and chunk size allow.
#include "intel_display_types.h"
#include "intel_hdmi.h"

namespace vmod {

namespace {

u32 hdmi_dsc_div_up(u32 n, u32 d) { return (n + d - 1) / d; }

// Must stay in ascending order: intel_hdmi_dsc_pick_slice_count returns the first count that fits,
// and that has to be the smallest.
constexpr int hdmi_dsc_slice_counts[] = {1, 2, 4, 8, 12, 16};

}  // namespace

// Finds the smallest even height of at least 96 lines that divides the picture exactly. 4320 lines
// give 96; 2160 lines give 108, as 98 to 106 leave a remainder. An odd vactive has no even divisor
// and ends in 0.
int intel_hdmi_dsc_pick_slice_height(int vactive)
{
    if (vactive < 96)
        return 0;
    if (vactive % 96 == 0)
        return 96;
    for (int h = 98; h <= vactive; h += 2) {
        if (vactive % h == 0)
            return h;
    }
    return 0;
}

int intel_hdmi_dsc_pick_slice_count(const crtc_state* cs, int src_max_slices, int src_max_slice_width,
                                    int sink_max_slices, int sink_throughput_mhz)
{
    if (sink_throughput_mhz <= 0)
        return 0;
    const drm_kms_mode& mode = cs->hw.adjusted_mode;
    // For RGB at 1188000 kHz and a sink throughput of 400 MHz or more, the per-slice limit is
    // 340000, so at least 4 slices are needed. With 3840 pixels across, each is 960 wide and 4 is
    // returned if source and sink allow it.
    u32 clock = mode.crtc_clock > 0 ? static_cast<u32>(mode.crtc_clock) : 0;
    u32 k = cs->output_format == INTEL_OUTPUT_FORMAT_YCBCR420 ? 5 : 10;
    u32 target = (clock * k + 9) / 10;
    u32 limit = target <= 2720000 ? 340000 : 400000;
    if (static_cast<u64>(limit) > static_cast<u64>(sink_throughput_mhz) * 1000)
        limit = static_cast<u32>(sink_throughput_mhz) * 1000;
    int min_slices = static_cast<int>(hdmi_dsc_div_up(target, limit));
    int max_slice_width = src_max_slice_width < 2720 ? src_max_slice_width : 2720;

    for (int count : hdmi_dsc_slice_counts) {
        if (count > src_max_slices || count > sink_max_slices || count < min_slices)
            continue;
        // A slice exactly as wide as the limit is refused too, and the next larger count is tried.
        if (static_cast<int>(hdmi_dsc_div_up(mode.hdisplay, static_cast<u32>(count))) < max_slice_width)
            return count;
        min_slices = count + 1;
    }
    return 0;
}

int intel_hdmi_dsc_pick_bpp(int src_fractional_bpp, int slice_width, int num_slices, int output_format,
                            bool hdmi_all_bpp, int hdmi_max_chunk_bytes)
{
    int min_bpp;
    int max_bpp;
    if (output_format == INTEL_OUTPUT_FORMAT_YCBCR420) {
        min_bpp = 6 * 16;
        max_bpp = 12 * 16;
    } else if (output_format == INTEL_OUTPUT_FORMAT_RGB || output_format == INTEL_OUTPUT_FORMAT_YCBCR444) {
        min_bpp = 8 * 16;
        max_bpp = 24 * 16;
    } else {  // 4:2:2
        min_bpp = 7 * 16;
        max_bpp = 16 * 16;
    }
    // A source that does 1/8 bpp steps gives 16 / 8 = 2 units; one without fractional bpp moves by
    // a whole bpp, 16 units.
    int step = src_fractional_bpp > 0 ? static_cast<int>(hdmi_dsc_div_up(16, static_cast<u32>(src_fractional_bpp))) : 16;
    int bpp;
    if (hdmi_all_bpp) {
        bpp = max_bpp - step;
    } else {
        // Without the sink's all-bpp flag, 12 bpp is the highest the converter takes.
        bpp = src_fractional_bpp > 0 ? 192 - step : 176;
    }
    // Walks down and stops before min_bpp, which is never returned. With RGB, whole steps and no
    // all-bpp flag, it starts at 176 (11 bpp): four slices of 960 pixels take 5280 bytes. Against
    // a limit of 5000 that fails, and 160 (10 bpp) fits with 4800.
    for (; bpp > min_bpp; bpp -= step) {
        s64 bits = static_cast<s64>(slice_width) * num_slices * static_cast<s64>(hdmi_dsc_div_up(static_cast<u32>(bpp), 16));
        if ((bits + 7) >> 3 <= hdmi_max_chunk_bytes)
            return bpp;
    }
    return 0;
}

}  // namespace vmod
