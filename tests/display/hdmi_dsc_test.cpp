// DSC sizing for HDMI 2.1 protocol converters: slice height, slice count and
// compressed bpp, worked by hand from the sizing rules.
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace vmod;

TEST(HdmiConverterDsc, SliceHeight)
{
    struct row { int vactive; int height; };
    const row rows[] = {
        {95, 0},      // too few lines
        {96, 96},
        {4320, 96},   // 96 divides
        {1080, 108},  // first even from 98 that divides
        {2160, 108},
        {97, 0},      // nothing from 98 up to the line count
        {99, 0},      // odd line counts have no even divisor
    };
    for (const row& r : rows)
        EXPECT_EQ(intel_hdmi_dsc_pick_slice_height(r.vactive), r.height) << r.vactive;
}

TEST(HdmiConverterDsc, SliceCount)
{
    struct row {
        int clock;
        int hdisplay;
        intel_output_format format;
        int src_slices, src_width, sink_slices, throughput;
        int count;
    };
    const row rows[] = {
        {1188000, 3840, INTEL_OUTPUT_FORMAT_RGB, 8, 5120, 8, 400, 4},       // 1188000 / 340000 -> 4
        {1188000, 3840, INTEL_OUTPUT_FORMAT_RGB, 8, 5120, 8, 200, 8},       // limit lowered to 200000 -> 6 -> 8
        {1188000, 3840, INTEL_OUTPUT_FORMAT_RGB, 8, 5120, 4, 200, 0},       // the sink stops at 4
        {1188000, 3840, INTEL_OUTPUT_FORMAT_YCBCR420, 8, 5120, 8, 400, 2},  // 4:2:0 halves the target
        {340000, 5440, INTEL_OUTPUT_FORMAT_RGB, 8, 2720, 8, 400, 4},        // width 2720 is not below 2720
        {340000, 5440, INTEL_OUTPUT_FORMAT_RGB, 8, 4000, 8, 400, 4},        // source width capped at 2720
        {2970000, 7680, INTEL_OUTPUT_FORMAT_RGB, 16, 5120, 16, 1000, 8},    // above 2720000: 400000 per slice
        {594000, 3840, INTEL_OUTPUT_FORMAT_RGB, 8, 5120, 8, 0, 0},          // no throughput
    };
    for (const row& r : rows) {
        auto cs = std::make_unique<crtc_state>();
        cs->hw.adjusted_mode.crtc_clock = r.clock;
        cs->hw.adjusted_mode.hdisplay = static_cast<u16>(r.hdisplay);
        cs->output_format = r.format;
        EXPECT_EQ(intel_hdmi_dsc_pick_slice_count(cs.get(), r.src_slices, r.src_width, r.sink_slices, r.throughput),
                  r.count)
            << r.clock << " " << r.hdisplay << " throughput " << r.throughput;
    }
}

TEST(HdmiConverterDsc, BitsPerPixel)
{
    struct row {
        int src_frac, slice_width, slices, format;
        bool all_bpp;
        int max_chunk;
        int bpp;
    };
    const row rows[] = {
        {16, 960, 4, INTEL_OUTPUT_FORMAT_RGB, true, 11520, 383},  // 24 - 1/16 fits at once
        {16, 960, 4, INTEL_OUTPUT_FORMAT_RGB, true, 8000, 256},   // down in 1/16 steps to 16 bpp
        {0, 960, 4, INTEL_OUTPUT_FORMAT_RGB, false, 5280, 176},   // 11 bpp without fractions
        {0, 960, 4, INTEL_OUTPUT_FORMAT_RGB, false, 5279, 160},
        {2, 960, 4, INTEL_OUTPUT_FORMAT_RGB, false, 100000, 184}, // step 8 from 192
        {0, 960, 4, INTEL_OUTPUT_FORMAT_RGB, false, 100, 0},      // nothing above 8 bpp fits
        {0, 960, 4, INTEL_OUTPUT_FORMAT_YCBCR420, true, 100000, 176},
        {0, 960, 4, INTEL_OUTPUT_FORMAT_YCBCR420, true, 3360, 112},  // 96 is the minimum: never taken
        {0, 960, 4, INTEL_OUTPUT_FORMAT_YCBCR420, true, 3359, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(intel_hdmi_dsc_pick_bpp(r.src_frac, r.slice_width, r.slices, r.format, r.all_bpp, r.max_chunk), r.bpp)
            << r.src_frac << " " << r.max_chunk;
}

}  // namespace
