// CEA-861 and HDMI video formats: their timing tables, their second clocks,
// and matching a mode to a video identification code.
#include "drm_edid_internal.h"
#include "drm_mode_key_index.h"

#include <drm/drm_connector.h>
#include <drm/drm_edid.h>
#include <vantu/math64.h>

namespace vmod {

namespace {

using namespace drm_mode_table_flags;
constexpr u32 dc = DRM_MODE_FLAG_DBLCLK;  // pixel repetition: stored at half width and clock

constexpr int a4_3 = DRM_MODE_PICTURE_ASPECT_4_3;
constexpr int a16_9 = DRM_MODE_PICTURE_ASPECT_16_9;
constexpr int a64_27 = DRM_MODE_PICTURE_ASPECT_64_27;
constexpr int a256_135 = DRM_MODE_PICTURE_ASPECT_256_135;

// A clock in kHz becomes the pixel period in whole picoseconds, rounded down: 25175 gives 39721. A
// clock of 0 gives 0 instead of dividing by zero.
constexpr u32 period_ps(int clock) { return clock ? static_cast<u32>(1000000000 / clock) : 0; }

// The refresh as drm_mode_refresh_hz gives it, for the tables.
constexpr int table_refresh(const drm_kms_mode& m)
{
    // Done in 64 bits because clocks reach 5940000 kHz, which times 1000 no longer fits in 32. An
    // interlaced vtotal counts the lines of both fields, so the frame rate is doubled into a field
    // rate: VIC 5 gives 148500000 / (2200 * 1125) = 60.
    u64 num = static_cast<u64>(m.clock) * 1000 * ((m.flags & il) ? 2 : 1);
    u64 den = static_cast<u64>(m.htotal) * m.vtotal;
    // Half the divisor is added to round to the nearest whole number. VIC 1 runs at 59.94 Hz and
    // has to come out as 60: cut down to 59, it would fail the multiple-of-six test in
    // alternate_clock_at and lose its twin.
    return static_cast<int>((num + den / 2) / den);
}

// 59.94 Hz formats have a 60 Hz twin and the other way round; the 240- and
// 480-line formats are stored at the lower clock, all others at the higher.
constexpr int alternate_clock_at(int clock, int refresh, int vdisplay)
{
    // The rounded rates 24, 30, 48, 60, 120 and 240 are multiples of 6 and have a twin. The rates
    // 25, 50, 100 and 200 are not, and such a format gets its own clock back as the second one.
    if (refresh % 6 != 0)
        return clock;
    // Tells which of the pair is stored. VIC 2 keeps 27000 and its twin is 27000 * 1.001 = 27027;
    // VIC 16 keeps 148500 and its twin is 148500 / 1.001, about 148352.
    bool low = vdisplay == 240 || vdisplay == 480;
    // The added 500 rounds the quotient to the nearest kHz in both cases. VIC 8 has the exact twin
    // 13513.5, and (13500 * 1001 + 500) / 1000 gives 13514. The product needs 64 bits, as 5940000
    // * 1000 is past the 32-bit range.
    s64 num = static_cast<s64>(clock) * (low ? 1001 : 1000) + 500;
    // The table entries are computed while compiling and take the plain division below, while a
    // run-time call through drm_cea_alternate_clock goes to s64_div. Both have to give the same
    // quotient, or that function would not agree with alt_clock in the table.
    s64 den = low ? 1000 : 1001;
    // The i386 object has no 64-bit division of its own.
    return static_cast<int>(__builtin_is_constant_evaluated() ? num / den : s64_div(num, den));
}

// Builds one table entry in an order that matters: the refresh needs the finished mode, the second
// clock needs the refresh, and the second period needs the second clock. Horizontal values are in
// pixels, vertical ones in lines, clocks in kHz.
constexpr video_format format(u8 vic, int clock, u16 hdisplay, u16 hsync_start, u16 hsync_end, u16 htotal,
                              u16 vdisplay, u16 vsync_start, u16 vsync_end, u16 vtotal, u32 flags, int aspect)
{
    video_format f{};
    f.vic = vic;
    f.mode = drm_mode_table_entry(clock, hdisplay, hsync_start, hsync_end, htotal, vdisplay, vsync_start, vsync_end,
                                  vtotal, flags);
    // Set after the assignment above, which replaces the whole mode and would wipe an aspect
    // written earlier.
    f.mode.picture_aspect = aspect;
    f.alt_clock = alternate_clock_at(clock, table_refresh(f.mode), vdisplay);
    f.period_ps[0] = period_ps(clock);
    f.period_ps[1] = period_ps(f.alt_clock);
    return f;
}

constexpr video_format cea(int vic, int clock, u16 hdisplay, u16 hsync_start, u16 hsync_end, u16 htotal,
                           u16 vdisplay, u16 vsync_start, u16 vsync_end, u16 vtotal, u32 flags, int aspect)
{
    return format(static_cast<u8>(vic), clock, hdisplay, hsync_start, hsync_end, htotal, vdisplay, vsync_start,
                  vsync_end, vtotal, flags, aspect);
}

// VICs 1-127, then 193-219. Interlaced formats hold both fields' lines;
// the 240- and 288-line formats their shortest vertical front porch.
constexpr video_format cea_formats[] = {
    cea(1, 25175, 640, 656, 752, 800, 480, 490, 492, 525, nh | nv, a4_3),  // 59.940476 Hz
    cea(2, 27000, 720, 736, 798, 858, 480, 489, 495, 525, nh | nv, a4_3),  // 59.940060 Hz
    cea(3, 27000, 720, 736, 798, 858, 480, 489, 495, 525, nh | nv, a16_9),  // 59.940060 Hz
    cea(4, 74250, 1280, 1390, 1430, 1650, 720, 725, 730, 750, ph | pv, a16_9),  // 60.000000 Hz
    cea(5, 74250, 1920, 2008, 2052, 2200, 1080, 1084, 1094, 1125, ph | pv | il, a16_9),  // 60.000000 Hz
    cea(6, 13500, 720, 739, 801, 858, 480, 488, 494, 525, nh | nv | il | dc, a4_3),  // 59.940060 Hz
    cea(7, 13500, 720, 739, 801, 858, 480, 488, 494, 525, nh | nv | il | dc, a16_9),  // 59.940060 Hz
    cea(8, 13500, 720, 739, 801, 858, 240, 244, 247, 262, nh | nv | dc, a4_3),  // 60.054449 Hz
    cea(9, 13500, 720, 739, 801, 858, 240, 244, 247, 262, nh | nv | dc, a16_9),  // 60.054449 Hz
    cea(10, 54000, 2880, 2956, 3204, 3432, 480, 488, 494, 525, nh | nv | il, a4_3),  // 59.940060 Hz
    cea(11, 54000, 2880, 2956, 3204, 3432, 480, 488, 494, 525, nh | nv | il, a16_9),  // 59.940060 Hz
    cea(12, 54000, 2880, 2956, 3204, 3432, 240, 244, 247, 262, nh | nv, a4_3),  // 60.054449 Hz
    cea(13, 54000, 2880, 2956, 3204, 3432, 240, 244, 247, 262, nh | nv, a16_9),  // 60.054449 Hz
    cea(14, 54000, 1440, 1472, 1596, 1716, 480, 489, 495, 525, nh | nv, a4_3),  // 59.940060 Hz
    cea(15, 54000, 1440, 1472, 1596, 1716, 480, 489, 495, 525, nh | nv, a16_9),  // 59.940060 Hz
    cea(16, 148500, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125, ph | pv, a16_9),  // 60.000000 Hz
    cea(17, 27000, 720, 732, 796, 864, 576, 581, 586, 625, nh | nv, a4_3),  // 50.000000 Hz
    cea(18, 27000, 720, 732, 796, 864, 576, 581, 586, 625, nh | nv, a16_9),  // 50.000000 Hz
    cea(19, 74250, 1280, 1720, 1760, 1980, 720, 725, 730, 750, ph | pv, a16_9),  // 50.000000 Hz
    cea(20, 74250, 1920, 2448, 2492, 2640, 1080, 1084, 1094, 1125, ph | pv | il, a16_9),  // 50.000000 Hz
    cea(21, 13500, 720, 732, 795, 864, 576, 580, 586, 625, nh | nv | il | dc, a4_3),  // 50.000000 Hz
    cea(22, 13500, 720, 732, 795, 864, 576, 580, 586, 625, nh | nv | il | dc, a16_9),  // 50.000000 Hz
    cea(23, 13500, 720, 732, 795, 864, 288, 290, 293, 312, nh | nv | dc, a4_3),  // 50.080128 Hz
    cea(24, 13500, 720, 732, 795, 864, 288, 290, 293, 312, nh | nv | dc, a16_9),  // 50.080128 Hz
    cea(25, 54000, 2880, 2928, 3180, 3456, 576, 580, 586, 625, nh | nv | il, a4_3),  // 50.000000 Hz
    cea(26, 54000, 2880, 2928, 3180, 3456, 576, 580, 586, 625, nh | nv | il, a16_9),  // 50.000000 Hz
    cea(27, 54000, 2880, 2928, 3180, 3456, 288, 290, 293, 312, nh | nv, a4_3),  // 50.080128 Hz
    cea(28, 54000, 2880, 2928, 3180, 3456, 288, 290, 293, 312, nh | nv, a16_9),  // 50.080128 Hz
    cea(29, 54000, 1440, 1464, 1592, 1728, 576, 581, 586, 625, nh | nv, a4_3),  // 50.000000 Hz
    cea(30, 54000, 1440, 1464, 1592, 1728, 576, 581, 586, 625, nh | nv, a16_9),  // 50.000000 Hz
    cea(31, 148500, 1920, 2448, 2492, 2640, 1080, 1084, 1089, 1125, ph | pv, a16_9),  // 50.000000 Hz
    cea(32, 74250, 1920, 2558, 2602, 2750, 1080, 1084, 1089, 1125, ph | pv, a16_9),  // 24.000000 Hz
    cea(33, 74250, 1920, 2448, 2492, 2640, 1080, 1084, 1089, 1125, ph | pv, a16_9),  // 25.000000 Hz
    cea(34, 74250, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125, ph | pv, a16_9),  // 30.000000 Hz
    cea(35, 108000, 2880, 2944, 3192, 3432, 480, 489, 495, 525, nh | nv, a4_3),  // 59.940060 Hz
    cea(36, 108000, 2880, 2944, 3192, 3432, 480, 489, 495, 525, nh | nv, a16_9),  // 59.940060 Hz
    cea(37, 108000, 2880, 2928, 3184, 3456, 576, 581, 586, 625, nh | nv, a4_3),  // 50.000000 Hz
    cea(38, 108000, 2880, 2928, 3184, 3456, 576, 581, 586, 625, nh | nv, a16_9),  // 50.000000 Hz
    cea(39, 72000, 1920, 1952, 2120, 2304, 1080, 1126, 1136, 1250, ph | nv | il, a16_9),  // 50.000000 Hz
    cea(40, 148500, 1920, 2448, 2492, 2640, 1080, 1084, 1094, 1125, ph | pv | il, a16_9),  // 100.000000 Hz
    cea(41, 148500, 1280, 1720, 1760, 1980, 720, 725, 730, 750, ph | pv, a16_9),  // 100.000000 Hz
    cea(42, 54000, 720, 732, 796, 864, 576, 581, 586, 625, nh | nv, a4_3),  // 100.000000 Hz
    cea(43, 54000, 720, 732, 796, 864, 576, 581, 586, 625, nh | nv, a16_9),  // 100.000000 Hz
    cea(44, 27000, 720, 732, 795, 864, 576, 580, 586, 625, nh | nv | il | dc, a4_3),  // 100.000000 Hz
    cea(45, 27000, 720, 732, 795, 864, 576, 580, 586, 625, nh | nv | il | dc, a16_9),  // 100.000000 Hz
    cea(46, 148500, 1920, 2008, 2052, 2200, 1080, 1084, 1094, 1125, ph | pv | il, a16_9),  // 120.000000 Hz
    cea(47, 148500, 1280, 1390, 1430, 1650, 720, 725, 730, 750, ph | pv, a16_9),  // 120.000000 Hz
    cea(48, 54000, 720, 736, 798, 858, 480, 489, 495, 525, nh | nv, a4_3),  // 119.880120 Hz
    cea(49, 54000, 720, 736, 798, 858, 480, 489, 495, 525, nh | nv, a16_9),  // 119.880120 Hz
    cea(50, 27000, 720, 739, 801, 858, 480, 488, 494, 525, nh | nv | il | dc, a4_3),  // 119.880120 Hz
    cea(51, 27000, 720, 739, 801, 858, 480, 488, 494, 525, nh | nv | il | dc, a16_9),  // 119.880120 Hz
    cea(52, 108000, 720, 732, 796, 864, 576, 581, 586, 625, nh | nv, a4_3),  // 200.000000 Hz
    cea(53, 108000, 720, 732, 796, 864, 576, 581, 586, 625, nh | nv, a16_9),  // 200.000000 Hz
    cea(54, 54000, 720, 732, 795, 864, 576, 580, 586, 625, nh | nv | il | dc, a4_3),  // 200.000000 Hz
    cea(55, 54000, 720, 732, 795, 864, 576, 580, 586, 625, nh | nv | il | dc, a16_9),  // 200.000000 Hz
    cea(56, 108000, 720, 736, 798, 858, 480, 489, 495, 525, nh | nv, a4_3),  // 239.760240 Hz
    cea(57, 108000, 720, 736, 798, 858, 480, 489, 495, 525, nh | nv, a16_9),  // 239.760240 Hz
    cea(58, 54000, 720, 739, 801, 858, 480, 488, 494, 525, nh | nv | il | dc, a4_3),  // 239.760240 Hz
    cea(59, 54000, 720, 739, 801, 858, 480, 488, 494, 525, nh | nv | il | dc, a16_9),  // 239.760240 Hz
    cea(60, 59400, 1280, 3040, 3080, 3300, 720, 725, 730, 750, ph | pv, a16_9),  // 24.000000 Hz
    cea(61, 74250, 1280, 3700, 3740, 3960, 720, 725, 730, 750, ph | pv, a16_9),  // 25.000000 Hz
    cea(62, 74250, 1280, 3040, 3080, 3300, 720, 725, 730, 750, ph | pv, a16_9),  // 30.000000 Hz
    cea(63, 297000, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125, ph | pv, a16_9),  // 120.000000 Hz
    cea(64, 297000, 1920, 2448, 2492, 2640, 1080, 1084, 1089, 1125, ph | pv, a16_9),  // 100.000000 Hz
    cea(65, 59400, 1280, 3040, 3080, 3300, 720, 725, 730, 750, ph | pv, a64_27),  // 24.000000 Hz
    cea(66, 74250, 1280, 3700, 3740, 3960, 720, 725, 730, 750, ph | pv, a64_27),  // 25.000000 Hz
    cea(67, 74250, 1280, 3040, 3080, 3300, 720, 725, 730, 750, ph | pv, a64_27),  // 30.000000 Hz
    cea(68, 74250, 1280, 1720, 1760, 1980, 720, 725, 730, 750, ph | pv, a64_27),  // 50.000000 Hz
    cea(69, 74250, 1280, 1390, 1430, 1650, 720, 725, 730, 750, ph | pv, a64_27),  // 60.000000 Hz
    cea(70, 148500, 1280, 1720, 1760, 1980, 720, 725, 730, 750, ph | pv, a64_27),  // 100.000000 Hz
    cea(71, 148500, 1280, 1390, 1430, 1650, 720, 725, 730, 750, ph | pv, a64_27),  // 120.000000 Hz
    cea(72, 74250, 1920, 2558, 2602, 2750, 1080, 1084, 1089, 1125, ph | pv, a64_27),  // 24.000000 Hz
    cea(73, 74250, 1920, 2448, 2492, 2640, 1080, 1084, 1089, 1125, ph | pv, a64_27),  // 25.000000 Hz
    cea(74, 74250, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125, ph | pv, a64_27),  // 30.000000 Hz
    cea(75, 148500, 1920, 2448, 2492, 2640, 1080, 1084, 1089, 1125, ph | pv, a64_27),  // 50.000000 Hz
    cea(76, 148500, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125, ph | pv, a64_27),  // 60.000000 Hz
    cea(77, 297000, 1920, 2448, 2492, 2640, 1080, 1084, 1089, 1125, ph | pv, a64_27),  // 100.000000 Hz
    cea(78, 297000, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125, ph | pv, a64_27),  // 120.000000 Hz
    cea(79, 59400, 1680, 3040, 3080, 3300, 720, 725, 730, 750, ph | pv, a64_27),  // 24.000000 Hz
    cea(80, 59400, 1680, 2908, 2948, 3168, 720, 725, 730, 750, ph | pv, a64_27),  // 25.000000 Hz
    cea(81, 59400, 1680, 2380, 2420, 2640, 720, 725, 730, 750, ph | pv, a64_27),  // 30.000000 Hz
    cea(82, 82500, 1680, 1940, 1980, 2200, 720, 725, 730, 750, ph | pv, a64_27),  // 50.000000 Hz
    cea(83, 99000, 1680, 1940, 1980, 2200, 720, 725, 730, 750, ph | pv, a64_27),  // 60.000000 Hz
    cea(84, 165000, 1680, 1740, 1780, 2000, 720, 725, 730, 825, ph | pv, a64_27),  // 100.000000 Hz
    cea(85, 198000, 1680, 1740, 1780, 2000, 720, 725, 730, 825, ph | pv, a64_27),  // 120.000000 Hz
    cea(86, 99000, 2560, 3558, 3602, 3750, 1080, 1084, 1089, 1100, ph | pv, a64_27),  // 24.000000 Hz
    cea(87, 90000, 2560, 3008, 3052, 3200, 1080, 1084, 1089, 1125, ph | pv, a64_27),  // 25.000000 Hz
    cea(88, 118800, 2560, 3328, 3372, 3520, 1080, 1084, 1089, 1125, ph | pv, a64_27),  // 30.000000 Hz
    cea(89, 185625, 2560, 3108, 3152, 3300, 1080, 1084, 1089, 1125, ph | pv, a64_27),  // 50.000000 Hz
    cea(90, 198000, 2560, 2808, 2852, 3000, 1080, 1084, 1089, 1100, ph | pv, a64_27),  // 60.000000 Hz
    cea(91, 371250, 2560, 2778, 2822, 2970, 1080, 1084, 1089, 1250, ph | pv, a64_27),  // 100.000000 Hz
    cea(92, 495000, 2560, 3108, 3152, 3300, 1080, 1084, 1089, 1250, ph | pv, a64_27),  // 120.000000 Hz
    cea(93, 297000, 3840, 5116, 5204, 5500, 2160, 2168, 2178, 2250, ph | pv, a16_9),  // 24.000000 Hz
    cea(94, 297000, 3840, 4896, 4984, 5280, 2160, 2168, 2178, 2250, ph | pv, a16_9),  // 25.000000 Hz
    cea(95, 297000, 3840, 4016, 4104, 4400, 2160, 2168, 2178, 2250, ph | pv, a16_9),  // 30.000000 Hz
    cea(96, 594000, 3840, 4896, 4984, 5280, 2160, 2168, 2178, 2250, ph | pv, a16_9),  // 50.000000 Hz
    cea(97, 594000, 3840, 4016, 4104, 4400, 2160, 2168, 2178, 2250, ph | pv, a16_9),  // 60.000000 Hz
    cea(98, 297000, 4096, 5116, 5204, 5500, 2160, 2168, 2178, 2250, ph | pv, a256_135),  // 24.000000 Hz
    cea(99, 297000, 4096, 5064, 5152, 5280, 2160, 2168, 2178, 2250, ph | pv, a256_135),  // 25.000000 Hz
    cea(100, 297000, 4096, 4184, 4272, 4400, 2160, 2168, 2178, 2250, ph | pv, a256_135),  // 30.000000 Hz
    cea(101, 594000, 4096, 5064, 5152, 5280, 2160, 2168, 2178, 2250, ph | pv, a256_135),  // 50.000000 Hz
    cea(102, 594000, 4096, 4184, 4272, 4400, 2160, 2168, 2178, 2250, ph | pv, a256_135),  // 60.000000 Hz
    cea(103, 297000, 3840, 5116, 5204, 5500, 2160, 2168, 2178, 2250, ph | pv, a64_27),  // 24.000000 Hz
    cea(104, 297000, 3840, 4896, 4984, 5280, 2160, 2168, 2178, 2250, ph | pv, a64_27),  // 25.000000 Hz
    cea(105, 297000, 3840, 4016, 4104, 4400, 2160, 2168, 2178, 2250, ph | pv, a64_27),  // 30.000000 Hz
    cea(106, 594000, 3840, 4896, 4984, 5280, 2160, 2168, 2178, 2250, ph | pv, a64_27),  // 50.000000 Hz
    cea(107, 594000, 3840, 4016, 4104, 4400, 2160, 2168, 2178, 2250, ph | pv, a64_27),  // 60.000000 Hz
    cea(108, 90000, 1280, 2240, 2280, 2500, 720, 725, 730, 750, ph | pv, a16_9),  // 48.000000 Hz
    cea(109, 90000, 1280, 2240, 2280, 2500, 720, 725, 730, 750, ph | pv, a64_27),  // 48.000000 Hz
    cea(110, 99000, 1680, 2490, 2530, 2750, 720, 725, 730, 750, ph | pv, a64_27),  // 48.000000 Hz
    cea(111, 148500, 1920, 2558, 2602, 2750, 1080, 1084, 1089, 1125, ph | pv, a16_9),  // 48.000000 Hz
    cea(112, 148500, 1920, 2558, 2602, 2750, 1080, 1084, 1089, 1125, ph | pv, a64_27),  // 48.000000 Hz
    cea(113, 198000, 2560, 3558, 3602, 3750, 1080, 1084, 1089, 1100, ph | pv, a64_27),  // 48.000000 Hz
    cea(114, 594000, 3840, 5116, 5204, 5500, 2160, 2168, 2178, 2250, ph | pv, a16_9),  // 48.000000 Hz
    cea(115, 594000, 4096, 5116, 5204, 5500, 2160, 2168, 2178, 2250, ph | pv, a256_135),  // 48.000000 Hz
    cea(116, 594000, 3840, 5116, 5204, 5500, 2160, 2168, 2178, 2250, ph | pv, a64_27),  // 48.000000 Hz
    cea(117, 1188000, 3840, 4896, 4984, 5280, 2160, 2168, 2178, 2250, ph | pv, a16_9),  // 100.000000 Hz
    cea(118, 1188000, 3840, 4016, 4104, 4400, 2160, 2168, 2178, 2250, ph | pv, a16_9),  // 120.000000 Hz
    cea(119, 1188000, 3840, 4896, 4984, 5280, 2160, 2168, 2178, 2250, ph | pv, a64_27),  // 100.000000 Hz
    cea(120, 1188000, 3840, 4016, 4104, 4400, 2160, 2168, 2178, 2250, ph | pv, a64_27),  // 120.000000 Hz
    cea(121, 396000, 5120, 7116, 7204, 7500, 2160, 2168, 2178, 2200, ph | pv, a64_27),  // 24.000000 Hz
    cea(122, 396000, 5120, 6816, 6904, 7200, 2160, 2168, 2178, 2200, ph | pv, a64_27),  // 25.000000 Hz
    cea(123, 396000, 5120, 5784, 5872, 6000, 2160, 2168, 2178, 2200, ph | pv, a64_27),  // 30.000000 Hz
    cea(124, 742500, 5120, 5866, 5954, 6250, 2160, 2168, 2178, 2475, ph | pv, a64_27),  // 48.000000 Hz
    cea(125, 742500, 5120, 6216, 6304, 6600, 2160, 2168, 2178, 2250, ph | pv, a64_27),  // 50.000000 Hz
    cea(126, 742500, 5120, 5284, 5372, 5500, 2160, 2168, 2178, 2250, ph | pv, a64_27),  // 60.000000 Hz
    cea(127, 1485000, 5120, 6216, 6304, 6600, 2160, 2168, 2178, 2250, ph | pv, a64_27),  // 100.000000 Hz
    cea(193, 1485000, 5120, 5284, 5372, 5500, 2160, 2168, 2178, 2250, ph | pv, a64_27),  // 120.000000 Hz
    cea(194, 1188000, 7680, 10232, 10408, 11000, 4320, 4336, 4356, 4500, ph | pv, a16_9),  // 24.000000 Hz
    cea(195, 1188000, 7680, 10032, 10208, 10800, 4320, 4336, 4356, 4400, ph | pv, a16_9),  // 25.000000 Hz
    cea(196, 1188000, 7680, 8232, 8408, 9000, 4320, 4336, 4356, 4400, ph | pv, a16_9),  // 30.000000 Hz
    cea(197, 2376000, 7680, 10232, 10408, 11000, 4320, 4336, 4356, 4500, ph | pv, a16_9),  // 48.000000 Hz
    cea(198, 2376000, 7680, 10032, 10208, 10800, 4320, 4336, 4356, 4400, ph | pv, a16_9),  // 50.000000 Hz
    cea(199, 2376000, 7680, 8232, 8408, 9000, 4320, 4336, 4356, 4400, ph | pv, a16_9),  // 60.000000 Hz
    cea(200, 4752000, 7680, 9792, 9968, 10560, 4320, 4336, 4356, 4500, ph | pv, a16_9),  // 100.000000 Hz
    cea(201, 4752000, 7680, 8032, 8208, 8800, 4320, 4336, 4356, 4500, ph | pv, a16_9),  // 120.000000 Hz
    cea(202, 1188000, 7680, 10232, 10408, 11000, 4320, 4336, 4356, 4500, ph | pv, a64_27),  // 24.000000 Hz
    cea(203, 1188000, 7680, 10032, 10208, 10800, 4320, 4336, 4356, 4400, ph | pv, a64_27),  // 25.000000 Hz
    cea(204, 1188000, 7680, 8232, 8408, 9000, 4320, 4336, 4356, 4400, ph | pv, a64_27),  // 30.000000 Hz
    cea(205, 2376000, 7680, 10232, 10408, 11000, 4320, 4336, 4356, 4500, ph | pv, a64_27),  // 48.000000 Hz
    cea(206, 2376000, 7680, 10032, 10208, 10800, 4320, 4336, 4356, 4400, ph | pv, a64_27),  // 50.000000 Hz
    cea(207, 2376000, 7680, 8232, 8408, 9000, 4320, 4336, 4356, 4400, ph | pv, a64_27),  // 60.000000 Hz
    cea(208, 4752000, 7680, 9792, 9968, 10560, 4320, 4336, 4356, 4500, ph | pv, a64_27),  // 100.000000 Hz
    cea(209, 4752000, 7680, 8032, 8208, 8800, 4320, 4336, 4356, 4500, ph | pv, a64_27),  // 120.000000 Hz
    cea(210, 1485000, 10240, 11732, 11908, 12500, 4320, 4336, 4356, 4950, ph | pv, a64_27),  // 24.000000 Hz
    cea(211, 1485000, 10240, 12732, 12908, 13500, 4320, 4336, 4356, 4400, ph | pv, a64_27),  // 25.000000 Hz
    cea(212, 1485000, 10240, 10528, 10704, 11000, 4320, 4336, 4356, 4500, ph | pv, a64_27),  // 30.000000 Hz
    cea(213, 2970000, 10240, 11732, 11908, 12500, 4320, 4336, 4356, 4950, ph | pv, a64_27),  // 48.000000 Hz
    cea(214, 2970000, 10240, 12732, 12908, 13500, 4320, 4336, 4356, 4400, ph | pv, a64_27),  // 50.000000 Hz
    cea(215, 2970000, 10240, 10528, 10704, 11000, 4320, 4336, 4356, 4500, ph | pv, a64_27),  // 60.000000 Hz
    cea(216, 5940000, 10240, 12432, 12608, 13200, 4320, 4336, 4356, 4500, ph | pv, a64_27),  // 100.000000 Hz
    cea(217, 5940000, 10240, 10528, 10704, 11000, 4320, 4336, 4356, 4500, ph | pv, a64_27),  // 120.000000 Hz
    cea(218, 1188000, 4096, 4896, 4984, 5280, 2160, 2168, 2178, 2250, ph | pv, a256_135),  // 100.000000 Hz
    cea(219, 1188000, 4096, 4184, 4272, 4400, 2160, 2168, 2178, 2250, ph | pv, a256_135),  // 120.000000 Hz
};
// Number of entries ahead of the gap in the numbering: VICs 1 to 127 sit at places 0 to 126, and
// VIC 193 follows at once at place 127. The lookup by VIC, the order check and the size check all
// lean on this value.
constexpr u32 cea_low_count = 127;
// The 127 entries plus the 27 of VICs 193 to 219 make 154. A missing or extra row would shift the
// places of those after it, so it stops the build.
static_assert(sizeof(cea_formats) / sizeof(cea_formats[0]) == cea_low_count + 27);

// Proves while compiling that a VIC can be turned into a place by arithmetic alone, as
// cea_format_of_vic does without looking at the vic field. Place 126 must hold VIC 127, place 127
// VIC 193 and the last, 153, VIC 219.
constexpr bool cea_table_in_vic_order()
{
    for (u32 i = 0; i < sizeof(cea_formats) / sizeof(cea_formats[0]); i++) {
        if (cea_formats[i].vic != (i < cea_low_count ? i + 1 : i - cea_low_count + 193))
            return false;
    }
    return true;
}
static_assert(cea_table_in_vic_order());

// HDMI VICs 1-4.
constexpr video_format hdmi_formats[] = {
    format(1, 297000, 3840, 4016, 4104, 4400, 2160, 2168, 2178, 2250, ph | pv, a16_9),  // 30 Hz
    format(2, 297000, 3840, 4896, 4984, 5280, 2160, 2168, 2178, 2250, ph | pv, a16_9),  // 25 Hz
    format(3, 297000, 3840, 5116, 5204, 5500, 2160, 2168, 2178, 2250, ph | pv, a16_9),  // 24 Hz
    format(4, 297000, 4096, 5116, 5204, 5500, 2160, 2168, 2178, 2250, ph | pv, a256_135),  // 24 Hz
};

// The lines a 240- or 288-line format may run to: its front porch is one
// or two lines longer in some fields.
constexpr u16 longest_vtotal(u8 vic)
{
    // VICs 8, 9, 12 and 13 are stored with 262 lines and may run to 263; VICs 23, 24, 27 and 28
    // are stored with 312 and may run to 314. The 0 of all others tells timings_match to accept
    // the stored timing only.
    switch (vic) {
    case 8: case 9: case 12: case 13: return 263;
    case 23: case 24: case 27: case 28: return 314;
    default: return 0;
    }
}

// The clock is left out of the criteria because a mode may run at either of two; clock_matches
// settles that part.
bool timings_match(const drm_kms_mode* mode, const video_format& f)
{
    u32 criteria = DRM_MODE_MATCH_TIMINGS | DRM_MODE_MATCH_FLAGS;
    // Formats such as VICs 2 and 3 differ in nothing but the aspect. A mode that names one must
    // agree with it, while a mode without one fits both, and match_in then gives the earlier, VIC
    // 2.
    if (mode->picture_aspect != DRM_MODE_PICTURE_ASPECT_NONE)
        criteria |= DRM_MODE_MATCH_ASPECT_RATIO;
    if (drm_mode_equal_by_flags(mode, &f.mode, criteria))
        return true;
    u16 longest = longest_vtotal(f.vic);
    // Leaves before the copy when no longer field can fit. For VIC 8 only a vtotal of 263 gets
    // past this test, for VIC 23 only 313 and 314.
    if (!longest || mode->vtotal <= f.mode.vtotal || mode->vtotal > longest)
        return false;
    drm_kms_mode longer = f.mode;
    while (longer.vtotal < longest) {
        // Moving both sync edges and the total together lengthens only the front porch; sync width
        // and back porch keep their size. VIC 23 goes from 290, 293, 312 to 291, 294, 313 and then
        // to 292, 295, 314.
        longer.vsync_start++;
        longer.vsync_end++;
        longer.vtotal++;
        if (drm_mode_equal_by_flags(mode, &longer, criteria))
            return true;
    }
    return false;
}

// A negative tolerance asks for equal pixel periods in whole picoseconds, any other for a distance
// in kHz from one of the two clocks. mode_ps is read only in the first case and has to be
// period_ps of the mode's clock.
bool clock_matches(const drm_kms_mode* mode, u32 mode_ps, const video_format& f, int tolerance_khz)
{
    // Equal periods still leave some slack in kHz, since the division drops the fraction. The twin
    // of VIC 16 is 148352, with a period of 6740 ps; a mode at 148350 has 6740 too and matches,
    // though the clocks differ by 2.
    if (tolerance_khz < 0)
        return mode_ps == f.period_ps[0] || mode_ps == f.period_ps[1];
    // Both differences have to be within the limit, so it doesn't matter which clock is larger.
    // For VIC 16 and a tolerance of 5, a mode at 148350 is near 148352, while 148360 is 8 away
    // from it and is turned down.
    auto near = [&](int clock) { return mode->clock - clock <= tolerance_khz && clock - mode->clock <= tolerance_khz; };
    return near(f.mode.clock) || near(f.alt_clock);
}

// Every match shares the format's width, total width and height (a 240-
// or 288-line format's longer fields change only the vertical totals).
constexpr u64 format_key(u32 hdisplay, u32 htotal, u32 vdisplay)
{
    // The width starts at bit 32, the total fills bits 16 to 31 and the height bits 0 to 15, so
    // the total and the height must stay below 65536 to keep their fields apart. The casts come
    // before the shifts because shifting a 32-bit value by 32 is undefined.
    return static_cast<u64>(hdisplay) << 32 | static_cast<u64>(htotal) << 16 | vdisplay;
}

// A wrapper for the keys, because a function can't return a bare array.
template <usize N>
struct format_keys {
    u64 key[N];
};

// Makes the keys with the same format_key that match_in uses on a mode, and in table order, so
// that key i belongs to entry i. N is taken from the array itself.
template <usize N>
constexpr format_keys<N> format_keys_of(const video_format (&formats)[N])
{
    format_keys<N> k{};
    for (usize i = 0; i < N; i++)
        k.key[i] = format_key(formats[i].mode.hdisplay, formats[i].mode.htotal, formats[i].mode.vdisplay);
    return k;
}

constexpr u32 cea_format_count = sizeof(cea_formats) / sizeof(cea_formats[0]);
constexpr u32 hdmi_format_count = sizeof(hdmi_formats) / sizeof(hdmi_formats[0]);
// The index is built while compiling, so no set-up call is needed before the first match. Its
// places are places in one certain table, which is why each index has to be used with the array it
// was built from.
constexpr auto cea_index = mode_key_index_of<cea_format_count, 10>(format_keys_of(cea_formats).key);
constexpr auto hdmi_index = mode_key_index_of<hdmi_format_count, 5>(format_keys_of(hdmi_formats).key);
// match_in reaches entries through the index alone and never walks the table, so an entry the
// index did not hold could not be matched. The build stops if either check fails.
static_assert(mode_key_index_complete(cea_index) && mode_key_index_complete(hdmi_index));

// The first format of the table that the mode matches.
template <usize N, u32 Bits>
const video_format* match_in(const video_format (&formats)[N], const mode_key_index<N, Bits>& index,
                             const drm_kms_mode* mode, int tolerance_khz)
{
    // A mode without a clock can't be matched by rate. Turning it away here also leaves 0 free to
    // mean that mode_ps is not computed yet.
    if (!mode->clock)
        return nullptr;
    u32 mode_ps = 0;
    // The key only narrows the search: VICs 5, 16 and 34 all have 1920, 2200 and 1080. The test
    // passed in decides, and the clock can't do so alone, since VICs 5 and 34 both run at 74250
    // and differ in interlace and vsync_end.
    int place = index.find(format_key(mode->hdisplay, mode->htotal, mode->vdisplay), [&](u8 at) {
        // The division for the period is put off until a candidate turns up, and its result is
        // then kept for the next ones.
        if (!mode_ps)
            mode_ps = period_ps(mode->clock);
        return clock_matches(mode, mode_ps, formats[at], tolerance_khz) && timings_match(mode, formats[at]);
    });
    return place < 0 ? nullptr : &formats[place];
}

}  // namespace

// The result points into the constant table, so it stays valid and must not be freed. VIC 0, 128
// to 192 and 220 to 255 have no entry and give null.
const video_format* cea_format_of_vic(u8 vic)
{
    if (vic >= 1 && vic <= cea_low_count)
        return &cea_formats[vic - 1];
    if (vic >= 193 && vic <= 219)
        return &cea_formats[cea_low_count + vic - 193];
    return nullptr;
}

// HDMI VICs are a numbering of their own: 1 to 4 carry the timings of CEA VICs 95, 94, 93 and 98,
// so a number of one kind must not be looked up as the other.
const video_format* hdmi_format_of_vic(u8 vic)
{
    return vic >= 1 && vic <= 4 ? &hdmi_formats[vic - 1] : nullptr;
}

const video_format* cea_format_match(const drm_kms_mode* mode, int tolerance_khz)
{
    return match_in(cea_formats, cea_index, mode, tolerance_khz);
}

const video_format* hdmi_format_match(const drm_kms_mode* mode, int tolerance_khz)
{
    return match_in(hdmi_formats, hdmi_index, mode, tolerance_khz);
}

// The copy carries the clock stored in the table: for VIC 16 that is 148500, not the 148352 of its
// twin. A VIC without an entry gives null.
drm_kms_mode* drm_cea_mode_duplicate(drm_dev* dev, u8 vic)
{
    const video_format* f = cea_format_of_vic(vic);
    return f ? drm_mode_duplicate(dev, &f->mode) : nullptr;
}

// Asks for equal periods instead of a kHz tolerance, and answers 0, which is no VIC, when nothing
// matches. A mode with the timing of VIC 16 at 148350 kHz gives 16 if its aspect is 16:9 or not
// set.
u8 drm_mode_cea_vic_of(const drm_kms_mode* mode)
{
    const video_format* f = cea_format_match(mode, -1);
    return f ? f->vic : 0;
}

u8 drm_mode_hdmi_vic_of(const drm_kms_connector* connector, const drm_kms_mode* mode)
{
    // Without HDMI infoframes on the connector, or for a 3D mode, the answer is 0 before any
    // search, the same as for no match.
    if (!connector->display_info.hdmi_infoframes_ok || (mode->flags & DRM_MODE_FLAG_3D_MASK))
        return 0;
    const video_format* f = hdmi_format_match(mode, -1);
    return f ? f->vic : 0;
}

// Expects the clock the table stores, not the twin. For VIC 4 it turns 74250 into 74176, but given
// 74176 it would scale down once more to 74102, since 59.94 Hz also rounds to 60. A 50 Hz format
// gets its clock back unchanged.
int drm_cea_alternate_clock(const drm_kms_mode* format)
{
    return alternate_clock_at(format->clock, drm_mode_refresh_hz(format), format->vdisplay);
}

}  // namespace vmod
