// DSC helpers: the PPS packet header, the rate-control buffer size, the
// rate-control values and PPS of a 1920x1080 stream at 8 bits per pixel
// (8 bpc RGB, one slice 108 lines high, the standard's 8 bpp rate-control
// set), the derived values' corner cases and the configurations refused.
#include <drm/drm_dsc.h>

#include <gtest/gtest.h>

#include <vantu/errno.h>

#include <cstring>
#include <vector>

using namespace vmod;

namespace {

// The standard's rate-control set for 8 bpc at 8 bpp; the range offsets
// as signed values, as the tables hold them.
dsc_stream_config dsc_1080p_8bpp()
{
    dsc_stream_config c = {};
    c.dsc_version_major = 1;
    c.dsc_version_minor = 1;
    c.line_buf_depth = 9;
    c.bits_per_component = 8;
    c.convert_rgb = true;
    c.block_pred_enable = true;
    c.slice_count = 1;
    c.pic_width = 1920;
    c.pic_height = 1080;
    c.slice_width = 1920;
    c.slice_height = 108;
    c.bits_per_pixel = 8 * 16;
    c.rc_model_size = 8192;
    c.initial_xmit_delay = 512;
    c.first_line_bpg_offset = 12;
    c.initial_offset = 6144;
    c.flatness_min_qp = 3;
    c.flatness_max_qp = 12;
    c.rc_quant_incr_limit0 = 11;
    c.rc_quant_incr_limit1 = 11;
    c.initial_scale_value = 32;
    c.mux_word_size = 48;
    const u16 thresholds[] = {896, 1792, 2688, 3584, 4480, 5376, 6272, 6720, 7168, 7616, 7744, 7872, 8000, 8064};
    for (u32 i = 0; i < DSC_NUM_BUF_THRESHOLDS; i++)
        c.rc_buf_thresh[i] = thresholds[i] >> 6;
    const struct {
        u8 min, max;
        s8 offset;
    } ranges[] = {{0, 4, 2},    {0, 4, 0},    {1, 5, 0},    {1, 6, -2},    {3, 7, -4},
                  {3, 7, -6},   {3, 7, -8},   {3, 8, -8},   {3, 9, -8},    {3, 10, -10},
                  {5, 11, -10}, {5, 12, -12}, {5, 13, -12}, {7, 13, -12},  {13, 15, -12}};
    for (u32 i = 0; i < DSC_NUM_BUF_RANGES; i++)
        c.rc_range_params[i] = {ranges[i].min, ranges[i].max, static_cast<u8>(ranges[i].offset)};
    return c;
}

}  // namespace

TEST(Dsc, ThePpsPacketHeaderAndTheBufferSize)
{
    dsc_pps_sdp_header header;
    std::memset(&header, 0xee, sizeof(header));
    drm_dsc_pps_sdp_header_fill(&header);
    const u8 expected[4] = {0x00, 0x10, 0x7f, 0x00};
    EXPECT_EQ(std::memcmp(&header, expected, 4), 0);

    struct {
        u8 code, size_minus_1;
        u32 bytes;
    } cases[] = {{0, 0, 1024}, {0, 7, 8192}, {1, 3, 16384}, {2, 0, 16384}, {3, 255, 256u * 65536}, {4, 3, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(drm_dsc_rc_buffer_bytes(c.code, c.size_minus_1), c.bytes)
            << static_cast<int>(c.code) << " " << static_cast<int>(c.size_minus_1);
}

// The derived values of the worked configuration, then its PPS byte for
// byte (multi-byte fields big-endian, range offsets in their 6 bits).
TEST(Dsc, A1080pStreamAt8BppPacksToItsPps)
{
    dsc_stream_config c = dsc_1080p_8bpp();
    ASSERT_EQ(drm_dsc_calc_rc_params(&c), 0);
    EXPECT_EQ(c.slice_chunk_size, 1920);
    EXPECT_EQ(c.initial_scale_value, 32);
    EXPECT_EQ(c.scale_decrement_interval, 26);
    EXPECT_EQ(c.final_offset, 4336);
    EXPECT_EQ(c.nfl_bpg_offset, 230);
    EXPECT_EQ(c.slice_bpg_offset, 68);
    EXPECT_EQ(c.scale_increment_interval, 4257);
    EXPECT_EQ(c.rc_bits, 13824);
    EXPECT_EQ(c.initial_dec_delay, 1216);

    dsc_pps_payload pps;
    std::memset(&pps, 0xee, sizeof(pps));
    drm_dsc_pps_pack(&pps, &c);
    const u8 expected[128] = {
        0x11, 0x00, 0x00, 0x89, 0x30, 0x80, 0x04, 0x38, 0x07, 0x80, 0x00, 0x6c, 0x07, 0x80, 0x07, 0x80,
        0x02, 0x00, 0x04, 0xc0, 0x00, 0x20, 0x10, 0xa1, 0x00, 0x1a, 0x00, 0x0c, 0x00, 0xe6, 0x00, 0x44,
        0x18, 0x00, 0x10, 0xf0, 0x03, 0x0c, 0x20, 0x00, 0x06, 0x0b, 0x0b, 0x33, 0x0e, 0x1c, 0x2a, 0x38,
        0x46, 0x54, 0x62, 0x69, 0x70, 0x77, 0x79, 0x7b, 0x7d, 0x7e, 0x01, 0x02, 0x01, 0x00, 0x09, 0x40,
        0x09, 0xbe, 0x19, 0xfc, 0x19, 0xfa, 0x19, 0xf8, 0x1a, 0x38, 0x1a, 0x78, 0x1a, 0xb6, 0x2a, 0xf6,
        0x2b, 0x34, 0x2b, 0x74, 0x3b, 0x74, 0x6b, 0xf4, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    for (u32 i = 0; i < 128; i++)
        EXPECT_EQ(pps.bytes[i], expected[i]) << "byte " << i;
}

// The fields the 1.2 standard added, flags, and the values wider than a
// byte that the PPS splits.
TEST(Dsc, TheOtherFieldsLandInTheirBits)
{
    dsc_stream_config c = {};
    c.dsc_version_major = 1;
    c.dsc_version_minor = 2;
    c.simple_422 = true;
    c.vbr_enable = true;
    c.bits_per_pixel = 0x3ff;
    c.initial_xmit_delay = 0x3ab;
    c.scale_decrement_interval = 0xabc;
    c.native_420 = true;
    c.native_422 = true;
    c.second_line_bpg_offset = 0x17;
    c.nsl_bpg_offset = 0x1234;
    c.second_line_offset_adj = 0x5678;
    c.rc_tgt_offset_high = 7;  // the PPS always carries 3 and 3
    c.rc_edge_factor = 9;      // and 6
    dsc_pps_payload pps;
    drm_dsc_pps_pack(&pps, &c);
    struct {
        u32 at;
        u8 value;
    } bytes[] = {{0, 0x12}, {4, 0x0f}, {5, 0xff}, {16, 0x03}, {17, 0xab}, {24, 0x0a}, {25, 0xbc}, {40, 6},
                 {43, 0x33}, {88, 0x03}, {89, 0x17}, {90, 0x12}, {91, 0x34}, {92, 0x56}, {93, 0x78}, {94, 0}};
    for (const auto& b : bytes)
        EXPECT_EQ(pps.bytes[b.at], b.value) << "byte " << b.at;
}

TEST(Dsc, DerivedValuesAtTheirEdges)
{
    // One line per slice: no non-first-line offset.
    dsc_stream_config c = dsc_1080p_8bpp();
    c.slice_height = 1;
    ASSERT_EQ(drm_dsc_calc_rc_params(&c), 0);
    EXPECT_EQ(c.nfl_bpg_offset, 0);

    // An initial scale value below 8 (or beyond the groups) becomes
    // groups per line + 8; exactly 8 leaves the decrement at its maximum.
    c = dsc_1080p_8bpp();
    c.initial_scale_value = 4;
    ASSERT_EQ(drm_dsc_calc_rc_params(&c), 0);
    EXPECT_EQ(c.initial_scale_value, static_cast<u8>(640 + 8));
    c = dsc_1080p_8bpp();
    c.slice_width = 30;  // 10 groups
    c.initial_scale_value = 40;
    ASSERT_EQ(drm_dsc_calc_rc_params(&c), 0);
    EXPECT_EQ(c.initial_scale_value, 18);
    EXPECT_EQ(c.scale_decrement_interval, 1);
    c = dsc_1080p_8bpp();
    c.initial_scale_value = 8;
    ASSERT_EQ(drm_dsc_calc_rc_params(&c), 0);
    EXPECT_EQ(c.scale_decrement_interval, 4095);

    // Native 4:2:0 counts half the width.
    c = dsc_1080p_8bpp();
    c.convert_rgb = false;
    c.native_420 = true;
    ASSERT_EQ(drm_dsc_calc_rc_params(&c), 0);
    EXPECT_EQ(c.slice_chunk_size, 960);
    EXPECT_EQ(c.scale_decrement_interval, 320 / 24);
}

// A configuration that would divide by zero is refused and left as it
// was; an initial transmission delay that leaves no room in the model
// gives -ERANGE with the fields set up to that point.
TEST(Dsc, ImpossibleConfigurationsAreRefused)
{
    struct {
        const char* what;
        void (*change)(dsc_stream_config*);
        int result;
    } cases[] = {
        {"zero slice width", [](dsc_stream_config* c) { c->slice_width = 0; }, -EINVAL},
        {"zero slice height", [](dsc_stream_config* c) { c->slice_height = 0; }, -EINVAL},
        {"zero bits per pixel", [](dsc_stream_config* c) { c->bits_per_pixel = 0; }, -EINVAL},
        {"zero mux word size", [](dsc_stream_config* c) { c->mux_word_size = 0; }, -EINVAL},
        {"one-pixel 4:2:0 slice",
         [](dsc_stream_config* c) {
             c->slice_width = 1;
             c->native_420 = true;
         },
         -EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dsc_stream_config config = dsc_1080p_8bpp();
        c.change(&config);
        dsc_stream_config before = config;
        EXPECT_EQ(drm_dsc_calc_rc_params(&config), c.result);
        EXPECT_EQ(std::memcmp(&config, &before, sizeof(config)), 0);
    }

    dsc_stream_config config = dsc_1080p_8bpp();
    config.initial_xmit_delay = 10;
    EXPECT_EQ(drm_dsc_calc_rc_params(&config), -ERANGE);
    EXPECT_EQ(config.slice_chunk_size, 1920);
    EXPECT_EQ(config.scale_decrement_interval, 26);
    EXPECT_EQ(config.rc_bits, 0);
}
