// The integrated TV encoder's fifteen formats: timing generator, burst
// and subcarrier settings, video levels and colour conversions, and the
// scaler's filter coefficients that every format shares.
#include "drivers/gpu/drm/vyra/display/intel_tv_internal.h"

namespace vmod {

namespace {

// Horizontal filter bank (luma, and the same for chroma).
constexpr u32 tv_filter_h[TV_H_FILTER_WORDS] = {
    0xb1403000, 0x2e203500, 0x35002e20, 0x3000b140, 0x35a0b160, 0x2dc02e80,
    0xb1403480, 0xb1603000, 0x2ea03640, 0x34002d80, 0x3000b120, 0x36e0b160,
    0x2d202ef0, 0xb1203380, 0xb1603000, 0x2f303780, 0x33002cc0, 0x3000b100,
    0x3820b160, 0x2c802f50, 0xb10032a0, 0xb1603000, 0x2f9038c0, 0x32202c20,
    0x3000b0e0, 0x3980b160, 0x2bc02fc0, 0xb0e031c0, 0xb1603000, 0x2ff03a20,
    0x31602b60, 0xb020b0c0, 0x3ae0b160, 0x2b001810, 0xb0c03120, 0xb140b020,
    0x18283ba0, 0x30c02a80, 0xb020b0a0, 0x3c60b140, 0x2a201838, 0xb0a03080,
    0xb120b020, 0x18383d20, 0x304029c0, 0xb040b080, 0x3de0b100, 0x29601848,
    0xb0803000, 0xb100b040, 0x18483ec0, 0xb0402900, 0xb040b060, 0x3f80b0c0,
    0x28801858, 0xb060b080, 0xb0a0b060, 0x18602820, 0xb0a02820, 0x0000b060,
};
// Vertical filter bank (luma, and the same for chroma).
constexpr u32 tv_filter_v[TV_V_FILTER_WORDS] = {
    0x36403000, 0x2d002cc0, 0x30003640, 0x2d0036c0, 0x35c02cc0, 0x37403000,
    0x2c802d40, 0x30003540, 0x2d8037c0, 0x34c02c40, 0x38403000, 0x2bc02e00,
    0x30003440, 0x2e2038c0, 0x34002b80, 0x39803000, 0x2b402e40, 0x30003380,
    0x2e603a00, 0x33402b00, 0x3a803040, 0x2a802ea0, 0x30403300, 0x2ec03b40,
    0x32802a40, 0x3c003040, 0x2a002ec0, 0x30803240, 0x2ec03c80, 0x320029c0,
    0x3d403080, 0x29402f00, 0x308031c0, 0x2f203dc0, 0x31802900, 0x3e8030c0,
    0x28802f40, 0x30c03140, 0x2f203f40, 0x31402840, 0x28003100, 0x28002f00,
    0x00003100,
};

// A plain array cannot be returned from a function, so this wrapper lets tv_filter_build hand the
// finished table back by value.
struct tv_filter_words {
    // Four banks back to back: words 0 to 59 horizontal luma, 60 to 119 horizontal chroma, 120 to
    // 162 vertical luma, 163 to 205 vertical chroma. A format row carries only a bare pointer to
    // the first word, with no length, so its reader has to step through the banks in this order
    // and with these sizes.
    u32 w[TV_FILTER_WORDS];
};
// Copies each source bank twice, since luma and chroma use the same coefficients, while n runs on
// across both loops: 2 * 60 + 2 * 43 = 206 words, which fills w exactly. The call initialises a
// constexpr object, so a write past the end of w would stop the build.
constexpr tv_filter_words tv_filter_build()
{
    // Starts zeroed; a bank that came out short would leave zeros at the end of the table.
    tv_filter_words t{};
    u32 n = 0;
    for (u32 bank = 0; bank < 2; bank++)
        for (u32 v : tv_filter_h)
            t.w[n++] = v;
    // n stands at 120 here, so the two vertical copies start at words 120 and 163.
    for (u32 bank = 0; bank < 2; bank++)
        for (u32 v : tv_filter_v)
            t.w[n++] = v;
    return t;
}
// The rows of the format table all point at this one copy, so changing a coefficient changes every
// format. It has static storage, which keeps those pointers valid for the whole run.
constexpr tv_filter_words tv_filter_table = tv_filter_build();
// Ties the bank sizes to the table size. The loops alone would not notice a total that is too
// small.
static_assert(2 * (TV_H_FILTER_WORDS + TV_V_FILTER_WORDS) == TV_FILTER_WORDS);

// Levels: blank, black, burst.
constexpr tv_video_levels ntsc_m_levels_composite = {225, 267, 113};
// Black sits 50 above blank here and 42 above it in the composite set (267 - 225); this gap is the
// setup of the NTSC-M signal.
constexpr tv_video_levels ntsc_m_levels_svideo = {266, 316, 133};
// NTSC-J has no setup, so black equals blank; blank and burst are those of NTSC-M.
constexpr tv_video_levels ntsc_j_levels_composite = {225, 225, 113};
constexpr tv_video_levels ntsc_j_levels_svideo = {266, 266, 133};
// The same numbers as NTSC-M, kept apart so that either format can be tuned alone.
constexpr tv_video_levels pal_m_levels_composite = {225, 267, 113};
constexpr tv_video_levels pal_m_levels_svideo = {266, 316, 133};
// Blank and black as in NTSC-M, but with the burst level of the PAL set below (118, and 139 for
// S-video).
constexpr tv_video_levels pal_n_levels_composite = {225, 267, 118};
constexpr tv_video_levels pal_n_levels_svideo = {266, 316, 139};
// No setup here either: black equals blank, at a higher level than in the NTSC sets.
constexpr tv_video_levels pal_levels_composite = {237, 237, 118};
constexpr tv_video_levels pal_levels_svideo = {280, 280, 139};

// Coefficients are stored as register halves, so the first pair here becomes the word 0x0332012d.
// The first three coefficients and the two 0x0200 entries are the same in all six composite and
// S-video sets. PAL-M and PAL-N use the NTSC-M sets too, so an edit here reaches four formats
// (NTSC-M, NTSC-443, PAL-M and PAL-N).
constexpr tv_color_conversion ntsc_m_csc_composite = {
    {0x0332, 0x012d, 0x07d3, 0x0104, 0x0733, 0x052d, 0x05c7, 0x0200, 0x0340, 0x030c, 0x06d0, 0x0200}};
constexpr tv_color_conversion ntsc_m_csc_svideo = {
    {0x0332, 0x012d, 0x07d3, 0x0133, 0x076a, 0x0564, 0x030d, 0x0200, 0x037a, 0x033d, 0x06f6, 0x0200}};
constexpr tv_color_conversion ntsc_j_csc_composite = {
    {0x0332, 0x012d, 0x07d3, 0x0119, 0x074c, 0x0546, 0x05ec, 0x0200, 0x035a, 0x0322, 0x06e1, 0x0200}};
constexpr tv_color_conversion ntsc_j_csc_svideo = {
    {0x0332, 0x012d, 0x07d3, 0x014c, 0x0788, 0x0581, 0x0322, 0x0200, 0x0399, 0x0356, 0x070a, 0x0200}};
// Used by the PAL row alone; PAL-M and PAL-N point at the NTSC-M conversions.
constexpr tv_color_conversion pal_csc_composite = {
    {0x0332, 0x012d, 0x07d3, 0x0113, 0x0745, 0x053f, 0x05e1, 0x0200, 0x0353, 0x031c, 0x06dc, 0x0200}};
constexpr tv_color_conversion pal_csc_svideo = {
    {0x0332, 0x012d, 0x07d3, 0x0145, 0x0780, 0x0579, 0x031c, 0x0200, 0x0390, 0x034f, 0x0705, 0x0200}};

constexpr u8 I = 0, P = TV_FORMAT_PROGRESSIVE, T = TV_FORMAT_TRILEVEL, C = TV_FORMAT_COMPONENT_ONLY;

}  // namespace

// The component-only rows hold null level and conversion pointers, so the levels for them have to
// come from here. Black equals blank, and burst is 0 because component video carries no colour
// burst. The extern declaration in the header gives this and the two conversions external linkage,
// which a namespace-scope const would otherwise lack.
const tv_video_levels tv_component_levels = {279, 279, 0};
// Shares its first three coefficients with the composite and S-video sets; the high definition set
// below does not.
const tv_color_conversion tv_sdtv_csc_yprpb = {
    {0x0332, 0x012d, 0x07d3, 0x0145, 0x0559, 0x0353, 0x0100, 0x0200, 0x0100, 0x03ad, 0x074d, 0x0200}};
const tv_color_conversion tv_hdtv_csc_yprpb = {
    {0x05b3, 0x016e, 0x0728, 0x0145, 0x07d5, 0x038b, 0x0100, 0x0200, 0x0100, 0x03d1, 0x06bc, 0x0200}};

// Row order is the "mode" property's value.
const intel_tv_format intel_tv_format_table[TV_FORMAT_COUNT] = {
    // name, clock, refresh, oversample, hsync_end, hblank start/end, htotal, flags,
    // vsync start f1/f2/len, veq on, veq start f1/f2/len, vi_end f1/f2, nbr_end,
    // burst on, hburst start/len, vburst f1-f4, dda2/dda3 size, dda1/dda2/dda3 inc,
    // sc_reset, PAL burst, levels, conversions, filters
    {"NTSC-M", 108000, 59940, 8, 64, 836, 124, 857, I, 6, 7, 6, true, 0, 1, 18, 20, 21, 240,
     true, 72, 34, {{9, 240}, {10, 240}, {9, 240}, {10, 240}}, 27456, 0, 135, 20800, 0,
     0x1000000, false, &ntsc_m_levels_composite, &ntsc_m_levels_svideo, &ntsc_m_csc_composite, &ntsc_m_csc_svideo,
     tv_filter_table.w},
    {"NTSC-443", 108000, 59940, 8, 64, 836, 124, 857, I, 6, 7, 6, true, 0, 1, 18, 20, 21, 240,
     true, 72, 34, {{9, 240}, {10, 240}, {9, 240}, {10, 240}}, 27456, 525, 168, 4093, 310,
     0x3000000, false, &ntsc_m_levels_composite, &ntsc_m_levels_svideo, &ntsc_m_csc_composite, &ntsc_m_csc_svideo,
     tv_filter_table.w},
    {"NTSC-J", 108000, 59940, 8, 64, 836, 124, 857, I, 6, 7, 6, true, 0, 1, 18, 20, 21, 240,
     true, 72, 34, {{9, 240}, {10, 240}, {9, 240}, {10, 240}}, 27456, 0, 135, 20800, 0,
     0x1000000, false, &ntsc_j_levels_composite, &ntsc_j_levels_svideo, &ntsc_j_csc_composite, &ntsc_j_csc_svideo,
     tv_filter_table.w},
    {"PAL-M", 108000, 59940, 8, 64, 836, 124, 857, I, 6, 7, 6, true, 0, 1, 18, 20, 21, 240,
     true, 72, 34, {{9, 240}, {10, 240}, {9, 240}, {10, 240}}, 27456, 0, 135, 16704, 0,
     0x2000000, true, &pal_m_levels_composite, &pal_m_levels_svideo, &ntsc_m_csc_composite, &ntsc_m_csc_svideo,
     tv_filter_table.w},
    {"PAL-N", 108000, 50000, 8, 64, 844, 128, 863, I, 6, 7, 6, true, 0, 1, 18, 24, 25, 286,
     true, 73, 34, {{8, 285}, {8, 286}, {9, 286}, {9, 285}}, 27648, 625, 135, 23578, 134,
     0x2000000, true, &pal_n_levels_composite, &pal_n_levels_svideo, &ntsc_m_csc_composite, &ntsc_m_csc_svideo,
     tv_filter_table.w},
    {"PAL", 108000, 50000, 8, 64, 844, 142, 863, I, 5, 6, 5, true, 0, 1, 15, 24, 25, 286,
     true, 73, 32, {{8, 285}, {8, 286}, {9, 286}, {9, 285}}, 27648, 625, 168, 4122, 67,
     0x2000000, true, &pal_levels_composite, &pal_levels_svideo, &pal_csc_composite, &pal_csc_svideo,
     tv_filter_table.w},
    {"480p", 108000, 59940, 4, 64, 842, 122, 857, P | C, 12, 12, 12, false, 0, 0, 0, 44, 44, 479,
     false, 0, 0, {}, 0, 0, 0, 0, 0, 0, false, nullptr, nullptr, nullptr, nullptr, tv_filter_table.w},
    {"576p", 108000, 50000, 4, 64, 859, 139, 863, P | C, 10, 10, 10, false, 0, 0, 0, 48, 48, 575,
     false, 0, 0, {}, 0, 0, 0, 0, 0, 0, false, nullptr, nullptr, nullptr, nullptr, tv_filter_table.w},
    {"720p@60Hz", 148500, 60000, 2, 80, 1580, 300, 1649, P | T | C, 10, 10, 10, false, 0, 0, 0, 29, 29, 719,
     false, 0, 0, {}, 0, 0, 0, 0, 0, 0, false, nullptr, nullptr, nullptr, nullptr, tv_filter_table.w},
    {"720p@50Hz", 148500, 50000, 2, 80, 1580, 300, 1979, P | T | C, 10, 10, 10, false, 0, 0, 0, 29, 29, 719,
     false, 0, 0, {}, 0, 0, 0, 0, 0, 0, false, nullptr, nullptr, nullptr, nullptr, tv_filter_table.w},
    {"1080i@50Hz", 148500, 50000, 2, 88, 2155, 235, 2639, I | T | C, 4, 5, 10, true, 4, 4, 10, 21, 22, 539,
     false, 0, 0, {}, 0, 0, 0, 0, 0, 0, false, nullptr, nullptr, nullptr, nullptr, tv_filter_table.w},
    {"1080i@60Hz", 148500, 60000, 2, 88, 2155, 235, 2199, I | T | C, 4, 5, 10, true, 4, 4, 10, 21, 22, 539,
     false, 0, 0, {}, 0, 0, 0, 0, 0, 0, false, nullptr, nullptr, nullptr, nullptr, tv_filter_table.w},
    {"1080p@30Hz", 148500, 30000, 2, 88, 2155, 235, 2199, P | T | C, 8, 8, 10, false, 0, 0, 0, 44, 44, 1079,
     false, 0, 0, {}, 0, 0, 0, 0, 0, 0, false, nullptr, nullptr, nullptr, nullptr, tv_filter_table.w},
    {"1080p@50Hz", 148500, 50000, 1, 88, 2155, 235, 2639, P | T | C, 8, 8, 10, false, 0, 0, 0, 44, 44, 1079,
     false, 0, 0, {}, 0, 0, 0, 0, 0, 0, false, nullptr, nullptr, nullptr, nullptr, tv_filter_table.w},
    {"1080p@60Hz", 148500, 60000, 1, 88, 2155, 235, 2199, P | T | C, 8, 8, 10, false, 0, 0, 0, 44, 44, 1079,
     false, 0, 0, {}, 0, 0, 0, 0, 0, 0, false, nullptr, nullptr, nullptr, nullptr, tv_filter_table.w},
};

}  // namespace vmod
