// Pixel formats and rectangles: the table's facts that checks rely on, the
// pitch arithmetic, the legacy depth mapping, clipping with scaling,
// scale limits, rotation and the debug lines.
#include "drm-core/drm_core_support.h"

#include <drm/drm_fourcc.h>
#include <drm/drm_rect.h>

using namespace vmod;

using PixelFormats = DrmCoreTest;
using Rects = DrmCoreTest;

namespace {

// Takes an array of exactly five characters, four and the terminator, so a literal of another
// length does not compile.
constexpr u32 fmttest_fourcc(const char (&s)[5]) { return drm_fourcc_code(s[0], s[1], s[2], s[3]); }

}  // namespace

// Pins numeric codes and table rows, because other checks compute sizes from these values.
TEST(PixelFormatTable, CodesAndRowsAsClientsKnowThem)
{
    // The first character is the lowest byte: X is 0x58, R 0x52, 2 0x32 and 4 0x34. Shorter names
    // are filled up with spaces, which is why C8 begins with 0x2020.
    EXPECT_EQ(fmttest_fourcc("XR24"), 0x34325258u);
    EXPECT_EQ(DRM_FORMAT_C8, 0x20203843u);
    EXPECT_EQ(DRM_FORMAT_NV12, 0x3231564eu);
    EXPECT_EQ(DRM_FORMAT_ARGB8888, 0x34325241u);

    // Depth 0 marks formats without a legacy depth, even RGB ones such as AR12. b0 to b2 are bytes
    // per block in each plane, not per pixel: NV15 has 5 bytes for a block of 4 pixels. YU10 has
    // 0, as no linear size fits it.
    struct {
        const char* code;
        u8 depth, planes, b0, b1, b2, hsub, vsub;
        bool alpha, yuv;
    } const rows[] = {
        {"C8  ", 8, 1, 1, 0, 0, 1, 1, false, false},  {"AR12", 0, 1, 2, 0, 0, 1, 1, true, false},
        {"XR15", 15, 1, 2, 0, 0, 1, 1, false, false}, {"RG24", 24, 1, 3, 0, 0, 1, 1, false, false},
        {"R5A8", 24, 2, 2, 1, 0, 1, 1, true, false},  {"BA30", 30, 1, 4, 0, 0, 1, 1, true, false},
        {"AR24", 32, 1, 4, 0, 0, 1, 1, true, false},  {"AB10", 0, 1, 8, 0, 0, 1, 1, true, false},
        {"XBA8", 32, 2, 4, 1, 0, 1, 1, true, false},  {"YUV9", 0, 3, 1, 1, 1, 4, 4, false, true},
        {"YV11", 0, 3, 1, 1, 1, 4, 1, false, true},   {"NV61", 0, 2, 1, 2, 0, 2, 1, false, true},
        {"Y410", 0, 1, 4, 0, 0, 1, 1, true, true},    {"Y216", 0, 1, 4, 0, 0, 2, 1, false, true},
        {"Y0L2", 0, 1, 8, 0, 0, 2, 2, true, true},    {"P210", 0, 2, 2, 4, 0, 2, 1, false, true},
        {"YU10", 0, 1, 0, 0, 0, 2, 2, false, true},   {"NV15", 0, 2, 5, 5, 0, 2, 2, false, true},
        {"Q401", 0, 3, 2, 2, 2, 1, 1, false, true},   {"P030", 0, 2, 4, 8, 0, 2, 2, false, true},
    };
    for (const auto& r : rows) {
        // The table stores plain pointers, while the helper wants an array of five. The cast holds
        // because each code is a four-character literal with its terminator; a shorter one would
        // be read past its end.
        const drm_kms_format_info* info = drm_fourcc_lookup(fmttest_fourcc(*reinterpret_cast<const char(*)[5]>(r.code)));
        ASSERT_NE(info, nullptr) << r.code;
        EXPECT_EQ(info->depth, r.depth) << r.code;
        EXPECT_EQ(info->plane_count, r.planes) << r.code;
        EXPECT_EQ(info->block_bytes[0], r.b0) << r.code;
        EXPECT_EQ(info->block_bytes[1], r.b1) << r.code;
        EXPECT_EQ(info->block_bytes[2], r.b2) << r.code;
        EXPECT_EQ(info->h_subsample, r.hsub) << r.code;
        EXPECT_EQ(info->v_subsample, r.vsub) << r.code;
        EXPECT_EQ(info->alpha, r.alpha) << r.code;
        EXPECT_EQ(info->yuv, r.yuv) << r.code;
    }
    EXPECT_EQ(drm_fourcc_lookup(0), nullptr);
    EXPECT_EQ(drm_fourcc_lookup(fmttest_fourcc("XR25")), nullptr);
}

// The pitch is width times block bytes divided by the pixels in a block, rounded up. The rows
// cover plain, packed and tiled formats as well as plane numbers out of range.
TEST(PixelFormatTable, BlockSizesAndMinimumPitches)
{
    struct {
        const char* code;
        int plane;
        u32 width;
        u32 block_w, block_h;
        // The width is taken as that of the plane itself. For a 1920-wide NV12 image a caller
        // passes 960 for plane 1 and gets 1920; passing 1920, as in the table, gives 3840.
        u64 pitch;
    } const cases[] = {
        {"XR24", 0, 1920, 1, 1, 7680},
        {"NV12", 0, 1920, 1, 1, 1920},
        {"NV12", 1, 1920, 1, 1, 3840},  // the layer's own width is what callers pass
        {"RG24", 0, 3, 1, 1, 9},
        {"VU30", 0, 1920, 1, 1, 0},     // usable only tiled
        {"NV15", 0, 7, 4, 1, 9},        // ceil(7 x 5 / 4)
        {"NV15", 1, 7, 2, 1, 18},       // ceil(7 x 5 / 2)
        {"P030", 1, 4, 3, 1, 11},       // ceil(4 x 8 / 3)
        {"X0L0", 0, 3, 2, 2, 6},        // ceil(3 x 8 / 4)
        {"XR24", 0, 0xffffffff, 1, 1, 0x3fffffffcull},  // 64-bit: no wrap
        {"XR24", 1, 64, 0, 0, 0},       // no such plane
        {"NV12", -1, 64, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const drm_kms_format_info* info = drm_fourcc_lookup(fmttest_fourcc(*reinterpret_cast<const char(*)[5]>(c.code)));
        EXPECT_EQ(drm_format_block_width(info, c.plane), c.block_w) << c.code << " plane " << c.plane;
        EXPECT_EQ(drm_format_block_height(info, c.plane), c.block_h) << c.code << " plane " << c.plane;
        EXPECT_EQ(drm_format_min_pitch(info, c.plane, c.width), c.pitch) << c.code << " plane " << c.plane;
    }
    // A null format gives 0 instead of a crash, so a caller may pass on a failed lookup, but must
    // then treat 0 as no answer.
    EXPECT_EQ(drm_format_min_pitch(nullptr, 0, 64), 0u);
    EXPECT_EQ(drm_format_block_width(nullptr, 0), 0u);
}

// Both numbers have to match: 32 bits per pixel stands for three formats told apart by depth, and
// 16 for two.
TEST(PixelFormatTable, LegacyDepthsMapToTheirCodes)
{
    struct {
        u32 bpp, depth;
        const char* code;  // null: none
    } const cases[] = {
        {8, 8, "C8  "},  {16, 15, "XR15"}, {16, 16, "RG16"}, {24, 24, "RG24"}, {32, 24, "XR24"},
        {32, 30, "XR30"}, {32, 32, "AR24"}, {32, 8, nullptr}, {16, 24, nullptr}, {0, 0, nullptr},
    };
    for (const auto& c : cases) {
        // The mapping reports an unknown pair as code 0, which the lookup in turn does not find.
        u32 want = c.code ? fmttest_fourcc(*reinterpret_cast<const char(*)[5]>(c.code)) : 0;
        EXPECT_EQ(drm_legacy_bpp_depth_to_fourcc(c.bpp, c.depth), want) << c.bpp << "/" << c.depth;
    }
}

// Two ways to find a format that differ on failure: the lookup returns null quietly, while the
// other call returns null and warns.
TEST_F(PixelFormats, UnknownCodesWarnOnEveryConversionButNotOnLookup)
{
    run_core([&] {
        EXPECT_EQ(drm_fourcc_lookup(0), nullptr);
        EXPECT_FALSE(board_has("WARNING"));
        EXPECT_EQ(drm_fourcc_to_format_info(0), nullptr);
        // Repeated on purpose: the count of 2 below shows that the warning is not limited to the
        // first failure.
        EXPECT_EQ(drm_fourcc_to_format_info(0), nullptr);
        EXPECT_EQ(count_of(board(), "WARNING: at drivers/gpu/drm/drm_fourcc:304"), 2u) << board();
        EXPECT_NE(drm_fourcc_to_format_info(DRM_FORMAT_XRGB8888), nullptr);
        // Still 2, so converting a known code adds no warning.
        EXPECT_EQ(count_of(board(), "WARNING"), 2u);

        // The device's preference turns depth 30 into XBGR.
        drm_dev* dev = new_device();
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(drm_device_legacy_fourcc(dev, 32, 30), DRM_FORMAT_XRGB2101010);
        // The preference swaps the red and blue order for depth 30 and leaves depth 24 alone, as
        // the next two checks show.
        dev->mode_config.prefer_xbgr_30bpp = true;
        EXPECT_EQ(drm_device_legacy_fourcc(dev, 32, 30), DRM_FORMAT_XBGR2101010);
        EXPECT_EQ(drm_device_legacy_fourcc(dev, 32, 24), DRM_FORMAT_XRGB8888);
        release_gpu_resources();
    });
}

namespace {

// Joins all four edges into one string, so a failed comparison shows the whole rectangle at once.
std::string fmttest_rect_text(const drm_kms_rect& r)
{
    return std::to_string(r.x1) + "," + std::to_string(r.y1) + "," + std::to_string(r.x2) + "," + std::to_string(r.y2);
}

}  // namespace

// Source rectangles are in 16.16 fixed point and destinations in whole pixels. Whatever the clip
// cuts from the destination is taken from the source in proportion.
TEST(RectClip, SourceShrinksWithTheDestination)
{
    // One source pixel in 16.16 fixed point.
    constexpr int one = 1 << 16;
    struct {
        const char* what;
        // For all four edges, the destination -10,-20 to 90,80 loses 10 left, 20 at the top and 10
        // each right and bottom, and at 1:1 the source loses the same. In the upscale row 29/30 of
        // 655360 is 633514.67, rounded up to 633515.
        drm_kms_rect src, dst, clip;
        bool visible;
        drm_kms_rect want_src, want_dst;
    } const cases[] = {
        {"inside: unchanged", {0, 0, 100 * one, 50 * one}, {10, 10, 110, 60}, {0, 0, 200, 200}, true,
         {0, 0, 100 * one, 50 * one}, {10, 10, 110, 60}},
        // 2:1 downscale: 100 destination pixels cut on the left remove 200 source pixels.
        {"left cut at 2:1", {0, 0, 400 * one, 100 * one}, {-100, 0, 100, 50}, {0, 0, 1920, 1080}, true,
         {200 * one, 0, 400 * one, 100 * one}, {0, 0, 100, 50}},
        {"all four edges", {0, 0, 100 * one, 100 * one}, {-10, -20, 90, 80}, {0, 0, 80, 70}, true,
         {10 * one, 20 * one, 90 * one, 90 * one}, {0, 0, 80, 70}},
        // 1:3 upscale: the source is rounded up so the scale stays an upscale.
        {"upscale rounds up", {0, 0, 10 * one, 10 * one}, {0, 0, 30, 30}, {0, 0, 29, 30}, true,
         {0, 0, 633515, 10 * one}, {0, 0, 29, 30}},
        {"clipped away", {0, 0, 10 * one, 10 * one}, {100, 100, 110, 110}, {0, 0, 50, 50}, false,
         {0, 0, 0, 0}, {100, 100, 50, 50}},
    };
    for (const auto& c : cases) {
        // Clipping changes both rectangles in place, so it works on copies of the constant row.
        drm_kms_rect src = c.src;
        drm_kms_rect dst = c.dst;
        // The return value has to be checked before the rectangles are used. When nothing is
        // visible the source is zeroed, but the destination is left inverted, as 100,100 to 50,50.
        EXPECT_EQ(drm_rect_clip_src_dst(&src, &dst, &c.clip), c.visible) << c.what;
        EXPECT_EQ(fmttest_rect_text(src), fmttest_rect_text(c.want_src)) << c.what;
        EXPECT_EQ(fmttest_rect_text(dst), fmttest_rect_text(c.want_dst)) << c.what;
    }

    // The intersection also works in place, so the second call starts from 5,5,10,10 and not from
    // the original square.
    drm_kms_rect r = {0, 0, 10, 10};
    const drm_kms_rect clip = {5, 5, 20, 20};
    EXPECT_TRUE(drm_rect_intersect_with(&r, &clip));
    EXPECT_EQ(fmttest_rect_text(r), "5,5,10,10");
    const drm_kms_rect far = {10, 0, 20, 20};
    EXPECT_FALSE(drm_rect_intersect_with(&r, &far));  // touching edges do not overlap
}

// The factor is source size over destination size in 16.16, so values above 65536 shrink the image
// and values below enlarge it.
TEST_F(Rects, ScaleFactorsWithLimits)
{
    run_core([&] {
        constexpr int one = 1 << 16;
        struct {
            // Source sizes are fixed point and destination sizes whole pixels. 1921/960 gives
            // 131140.27 and becomes 131141; 961/1921 gives 32785.06 and becomes 32785. Rounding
            // thus goes away from 1:1 in both directions. An empty destination gives 0 even where
            // the minimum is 1:1.
            int src_w, dst_w;
            int min, max;
            int want;
        } const cases[] = {
            {1920 * one, 960, 0, 4 * one, 2 * one},
            {1921 * one, 960, 0, 4 * one, 131141},  // 2.0010416 rounded up
            {960 * one, 1920, 0, 4 * one, one / 2},
            {961 * one, 1921, 0, 4 * one, 32785},   // upscaling rounds down
            {5 * 1920 * one, 1920, 0, 4 * one, -ERANGE},
            {one, 4, one, 4 * one, -ERANGE},
            {100 * one, 0, one, one, 0},  // nothing shown: no range check
        };
        for (const auto& c : cases) {
            drm_kms_rect src = {0, 0, c.src_w, one};
            drm_kms_rect dst = {0, 0, c.dst_w, 1};
            EXPECT_EQ(drm_rect_hscale_checked(&src, &dst, c.min, c.max), c.want) << c.src_w << "/" << c.dst_w;
            // The same numbers as heights, with the width held at one pixel, so the vertical call
            // must agree and has to ignore the other axis.
            drm_kms_rect vsrc = {0, 0, one, c.src_w};
            drm_kms_rect vdst = {0, 0, 1, c.dst_w};
            EXPECT_EQ(drm_rect_vscale_checked(&vsrc, &vdst, c.min, c.max), c.want) << c.src_w << "/" << c.dst_w;
        }
        // A factor out of range is an ordinary refusal without a warning. A negative size, tried
        // next, does warn.
        EXPECT_FALSE(board_has("WARNING"));
        // The right edge lies left of the left edge, so the width is -10. The wide limits passed
        // below keep the range check from being what refuses it.
        drm_kms_rect bad = {10, 0, 0, 1};
        drm_kms_rect dst = {0, 0, 10, 1};
        EXPECT_EQ(drm_rect_hscale_checked(&bad, &dst, 0, 1 << 20), -EINVAL);
        EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/drm_rect:138")) << board();
    });
}

// Applies a rotation, compares the result, then undoes it and expects the starting rectangle. An
// off-centre, non-square rectangle in a non-square area gives a different result for each case.
TEST(RectRotation, RotationsAndReflectionsUndo)
{
    // A 10x4 rectangle at 2,1 in a 100x50 area.
    const drm_kms_rect start = {2, 1, 12, 5};
    // At 90 degrees the old y range 1 to 5 becomes x, and y runs from 100 - 12 = 88 to 100 - 2 =
    // 98. In the last row the reflection comes first: x 2 to 12 becomes 88 to 98, and rotating
    // that gives y 2 to 12.
    struct {
        u32 rotation;
        const char* rotated;
    } const cases[] = {
        {DRM_MODE_ROTATE_0, "2,1,12,5"},
        {DRM_MODE_ROTATE_90, "1,88,5,98"},
        {DRM_MODE_ROTATE_180, "88,45,98,49"},
        {DRM_MODE_ROTATE_270, "45,2,49,12"},
        {DRM_MODE_ROTATE_0 | DRM_MODE_REFLECT_X, "88,1,98,5"},
        {DRM_MODE_ROTATE_0 | DRM_MODE_REFLECT_Y, "2,45,12,49"},
        {DRM_MODE_ROTATE_90 | DRM_MODE_REFLECT_X, "1,2,5,12"},
    };
    for (const auto& c : cases) {
        drm_kms_rect r = start;
        drm_rect_apply_rotation(&r, 100, 50, c.rotation);
        EXPECT_EQ(fmttest_rect_text(r), c.rotated) << c.rotation;
        // Undoing takes the size of the area before rotation, 100x50, although the rotated
        // rectangle lies in a 50x100 area.
        drm_rect_undo_rotation(&r, 100, 50, c.rotation);
        EXPECT_EQ(fmttest_rect_text(r), fmttest_rect_text(start)) << c.rotation;
    }
}

// Lines read width x height, then the signed position. The test runs with the KMS debug category
// passed to run_core, since these are debug messages.
TEST_F(Rects, DebugLinesInPixelsAndFixedPoint)
{
    run_core(
        [&] {
            // From -5 to 95 is a width of 100, and the negative x supplies its own sign, giving
            // 100x50-5+7.
            drm_kms_rect px = {-5, 7, 95, 57};
            drm_rect_log("dst: ", &px, false);
            // 1 << 15 is half a pixel. It is added to both x edges, so the width stays 100 and the
            // half shows up in the position as 0.500000.
            drm_kms_rect fx = {1 << 15, 0, (1 << 15) + (100 << 16), 3 << 16};
            drm_rect_log("src: ", &fx, true);
        },
        DRM_DBG_CAT_KMS);
    EXPECT_TRUE(board_has("dst: 100x50-5+7\n")) << board();
    EXPECT_TRUE(board_has("src: 100.000000x3.000000+0.500000+0.000000\n")) << board();
}
