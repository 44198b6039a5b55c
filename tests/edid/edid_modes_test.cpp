// Modes from EDID, kind by kind: detailed timings with their edges and the
// preferred-mode rules, standard timings by the monitor's timing standard,
// established timings and CVT codes, CEA and HDMI formats with their
// 4:2:0, stereo and second-clock forms, modes inferred from the range
// limits, and the quirks of known monitors.
#include "edid/edid_support.h"

#include "runtime/printk_file.h"

#include <drm/drm_print.h>

#include <algorithm>
#include <functional>

using namespace vmod;
using sim::gpu::edid_base;
using sim::gpu::vbt_timing;
// Timings from their porches, positive syncs unless said.
using sim::gpu::edid_timing;

namespace {

// The porches add up to the usual totals: 1920+88+44+148 is 2200 and 1080+4+5+36 is 1125, so
// 148500 kHz gives 60 Hz; t720 has totals of 1650 and 750, and 74250 kHz gives 60 Hz too. Both are
// CEA formats, so a parse with a CTA block also adds their 1000/1001 clocks, while a parse without
// one leaves a single mode for each.
const vbt_timing t1080 = edid_timing(148500, 1920, 88, 44, 148, 1080, 4, 5, 36);
const vbt_timing t720 = edid_timing(74250, 1280, 110, 40, 220, 720, 5, 5, 20);

// The default input byte 0xa5 has bit 7 set, so the monitor is digital, and on EDID 1.4 its depth
// bits say 8 bits per colour; a test about depth has to pass another byte. In `features`, bit 1
// (0x02) is the preferred timing and bit 0 (0x01) is GTF, or continuous frequencies on 1.4.
edid_base base(u8 revision, u8 features = 0x00, u8 input = 0xa5)
{
    edid_base b;
    b.revision = revision;
    b.features = features;
    b.input = input;
    return b;
}

std::vector<u8> edid_of(const edid_base& b, const std::vector<std::vector<u8>>& extensions = {})
{
    return sim::gpu::edid_join(sim::gpu::edid_base_block(b), extensions);
}

// Revision 3 is the default because earlier CTA blocks carry no data blocks for the parser to
// read. A test passes 1 or 2 to get the older behaviour, where detailed timings still count but
// video blocks do not.
std::vector<u8> cta(const std::vector<std::vector<u8>>& data_blocks, u8 revision = 3,
                    const std::vector<sim::gpu::edid_descriptor>& detailed = {})
{
    sim::gpu::cta_extension c;
    c.revision = revision;
    c.data_blocks = data_blocks;
    c.detailed = detailed;
    return sim::gpu::cta_block(c);
}

// An HDMI vendor block with HDMI video present; `tail` starts at the 3D
// byte (byte 9).
std::vector<u8> hdmi_block(const std::vector<u8>& tail)
{
    // The first three bytes are the HDMI identifier 00-0C-03, lowest byte first. With the data
    // block header as byte 0, the final 0x20 lands in byte 8, where it says that the HDMI video
    // fields follow; without that bit, the parser makes nothing of the tail.
    std::vector<u8> p = {0x03, 0x0c, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20};
    p.insert(p.end(), tail.begin(), tail.end());
    return sim::gpu::cta_data_block(3, p);
}

// The 3D bits hold one layout number rather than a flag for each layout, so the masked value is
// compared as a whole. A layout that the tests do not expect comes out as "other" and shows up in
// a failed comparison instead of vanishing.
std::string stereo_name(u32 flags)
{
    switch (flags & DRM_MODE_FLAG_3D_MASK) {
    case DRM_MODE_FLAG_3D_FRAME_PACKING: return "FP";
    case DRM_MODE_FLAG_3D_TOP_AND_BOTTOM: return "TB";
    case DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF: return "SbS";
    case 0: return "";
    default: return "other";
    }
}

// 640x480@60 with the border inside its porches: the descriptor's sync
// offsets count from the end of the border.
sim::gpu::edid_descriptor vga_with_border()
{
    sim::gpu::edid_descriptor d = sim::gpu::edid_detailed({.clock_khz = 25175, .hactive = 640, .hblank = 160,
                                                           .hsync_offset = 8, .hsync_width = 96, .vactive = 480,
                                                           .vblank = 45, .vsync_offset = 8, .vsync_width = 2});
    // Bytes 15 and 16 are the borders, across and down. The parser adds them to the sync offsets:
    // 640+8+8 starts the horizontal sync at 656 and 480+8+2 starts the vertical one at 490. The
    // totals stay 800 and 525, because the blanking already counts the border.
    d[15] = 8;
    d[16] = 2;
    return d;
}

}  // namespace

using EdidModes = EdidTest;

// ---------------------------------------------------------------------------
// Detailed timings.

// The first detailed mode that is made is preferred on EDID 1.4, or with
// the preferred-timing feature on older ones; no other is.
TEST_F(EdidModes, FirstDetailedModeIsPreferredByVersionAndFeature)
{
    sim::gpu::edid_descriptor stereo = sim::gpu::edid_detailed(t1080);
    // Bit 5 of byte 17 marks a stereo timing, which the parser skips. The last case puts it first
    // to show that the preference is not lost with the skipped descriptor but goes to the next
    // timing that does become a mode.
    stereo[17] |= 0x20;
    const struct {
        const char* what;
        u8 revision, features;
        bool stereo_first;
        std::vector<std::string> names;
    } cases[] = {
        {"1.3 without the feature", 3, 0x00, false, {"1920x1080@60", "1280x720@60"}},
        {"1.3 with the feature", 3, 0x02, false, {"1920x1080@60*", "1280x720@60"}},
        {"1.4 without the feature", 4, 0x00, false, {"1920x1080@60*", "1280x720@60"}},
        {"a skipped first timing", 4, 0x02, true, {"1280x720@60*"}},
    };
    run_edid([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            edid_base b = base(c.revision, c.features);
            b.descriptors = {c.stereo_first ? stereo : sim::gpu::edid_detailed(t1080), sim::gpu::edid_detailed(t720)};
            parse(edid_of(b));
            EXPECT_EQ(probed_names(), c.names);
        }
    });
}

TEST_F(EdidModes, DetailedTimingEdges)
{
    // Bits are set first and cleared after, so a bit named in both masks ends up clear. The cases
    // use 0x20 to set stereo and 0x18 to clear the sync type, which leaves composite sync; the
    // polarity bits 1 and 2 stay as the timing gave them.
    auto with = [](vbt_timing t, bool interlaced, u8 set17, u8 clear17) {
        sim::gpu::edid_descriptor d = sim::gpu::edid_detailed(t, interlaced);
        d[17] = static_cast<u8>((d[17] | set17) & ~clear17);
        return d;
    };
    const u32 pp = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC;
    // Interlaced 1080: the field's 540, 542, 547 and 562 lines double to 1080, 1084, 1094 and
    // 1124, and the total is then made odd, 1125. The 360-line field is in no list of known
    // frames, so it is not doubled. Syncs past the total: 1024+300+100 ends at 1424 but the total
    // is only 1224, so the total becomes 1425, one past the sync end; down the screen, 788 becomes
    // 809 in the same way.
    const struct {
        const char* what;
        sim::gpu::edid_descriptor descriptor;
        std::vector<timings> modes;
        // Null where no message is checked, as with the picture 63 pixels wide, which is refused
        // without one being expected here.
        const char* message;
    } cases[] = {
        {"a field of an interlaced 1080-line frame becomes the frame",
         with(edid_timing(74250, 1920, 88, 44, 148, 540, 2, 5, 15), true, 0, 0),
         {{74250, 1920, 2008, 2052, 2200, 1080, 1084, 1094, 1125, pp | DRM_MODE_FLAG_INTERLACE}},
         nullptr},
        {"an interlaced size outside the list keeps its lines",
         with(edid_timing(40000, 1280, 40, 40, 80, 360, 2, 5, 15), true, 0, 0),
         {{40000, 1280, 1320, 1360, 1440, 360, 362, 367, 382, pp | DRM_MODE_FLAG_INTERLACE}},
         nullptr},
        {"syncs ending past the total move the total",
         with({.clock_khz = 65000, .hactive = 1024, .hblank = 200, .hsync_offset = 300, .hsync_width = 100,
               .vactive = 768, .vblank = 20, .vsync_offset = 30, .vsync_width = 10, .hsync_positive = true,
               .vsync_positive = true},
              false, 0, 0),
         {{65000, 1024, 1324, 1424, 1425, 768, 798, 808, 809, pp}},
         nullptr},
        {"negative polarities", with(edid_timing(65000, 1024, 24, 136, 160, 768, 3, 6, 29, false, false), false, 0, 0),
         {{65000, 1024, 1048, 1184, 1344, 768, 771, 777, 806, DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_NVSYNC}},
         nullptr},
        {"composite sync is still made", with(edid_timing(65000, 1024, 24, 136, 160, 768, 3, 6, 29), false, 0, 0x18),
         {{65000, 1024, 1048, 1184, 1344, 768, 771, 777, 806, pp}},
         "composite sync not supported\n"},
        {"stereo", with(t1080, false, 0x20, 0), {}, "stereo mode not supported\n"},
        {"no sync width", with(edid_timing(65000, 1024, 24, 0, 296, 768, 3, 6, 29), false, 0, 0), {},
         "Incorrect Detailed timing. Wrong Hsync/Vsync pulse width\n"},
        {"too narrow", with(edid_timing(25000, 63, 8, 8, 8, 480, 3, 6, 29), false, 0, 0), {}, nullptr},
        {"the syncs follow the borders: VGA with an 8-pixel, 2-line border", vga_with_border(),
         {{25175, 640, 656, 752, 800, 480, 490, 492, 525, DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_NVSYNC}},
         nullptr},
    };
    run_edid([&] {
        zuv_log_set_level(7);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // The board keeps its text from one case to the next, so without this a message from
            // an earlier case could satisfy a later check.
            machine().debug_board().clear();
            edid_base b = base(4);
            b.descriptors = {c.descriptor};
            // The messages looked for are debug output of the KMS category, so it is switched on
            // for the parse alone and off again before the results are read.
            zuv515_debug = DRM_DBG_CAT_KMS;
            // The count returned and the list of probed modes must agree: a refused descriptor
            // adds to neither.
            EXPECT_EQ(parse(edid_of(b)), static_cast<int>(c.modes.size()));
            zuv515_debug = 0;
            std::vector<timings> got;
            for (drm_kms_mode* m : probed())
                got.push_back(timings_of(m));
            EXPECT_EQ(got, c.modes);
            if (c.message) {
                EXPECT_TRUE(board_has(c.message)) << board();
            }
        }
    });
}

// A detailed timing of a CEA format within 5 kHz of one of its clocks runs
// at the nearer one.
TEST_F(EdidModes, DetailedTimingTakesTheClockOfTheVideoFormatItIs)
{
    // Both conditions matter, nearest clock and at most 5 kHz away. 148350 is 2 kHz from 148352
    // and 150 from 148500, so it moves; 148490 is 10 kHz from the one and 138 from the other, so
    // it stays; 74180 is 4 kHz from 74176 and moves. A descriptor stores its clock in units of 10
    // kHz, so 148352 and 74176 cannot be written exactly, which is why the parser has to correct
    // them.
    const struct {
        u32 clock;
        int want;
        bool message;
    } cases[] = {
        {148350, 148352, true},   // 2 kHz from 59.94 Hz
        {148500, 148500, false},  // exact
        {148490, 148490, false},  // 10 kHz from 60 Hz, further from 59.94 Hz
        {74180, 74176, true},     // 720p at 59.94 Hz
    };
    run_edid([&] {
        zuv_log_set_level(7);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.clock);
            machine().debug_board().clear();
            // The clock alone picks the timing: above 100000 kHz it is the 1080-line format, VIC
            // 16, otherwise the 720-line one, VIC 4. The expected message below chooses its number
            // by the same limit, so a new case must keep to it.
            vbt_timing t = c.clock > 100000 ? t1080 : t720;
            t.clock_khz = c.clock;
            edid_base b = base(4);
            b.descriptors = {sim::gpu::edid_detailed(t)};
            zuv515_debug = DRM_DBG_CAT_KMS;
            parse(edid_of(b));
            zuv515_debug = 0;
            ASSERT_EQ(probed().size(), 1u);
            EXPECT_EQ(probed()[0]->clock, c.want);
            // The line is built for every case, including those that must not print it. For 148500
            // it would read "148500 -> 148500", and the check is that no such line appears when
            // the clock is left alone.
            std::string line = "detailed mode matches CEA VIC " + std::string(c.clock > 100000 ? "16" : "4") +
                               ", adjusting clock " + std::to_string(c.clock) + " -> " + std::to_string(c.want) + "\n";
            EXPECT_EQ(board_has(line), c.message) << board();
        }
    });
}

// Detailed timings of CTA-861 and video timing extensions count too; only
// the first of all is preferred.
TEST_F(EdidModes, DescriptorsOfExtensionsAreWalked)
{
    edid_base b = base(4);
    b.descriptors = {sim::gpu::edid_detailed(t1080)};
    std::vector<u8> vtb(128);
    vtb[0] = VTB_EXT;
    vtb[1] = 1;
    // Timings start at byte 5 and take 18 bytes each. Six end at byte 113, while a seventh would
    // end at 131, past the 128 bytes of the block, so the claimed count has to be cut.
    vtb[2] = 7;  // more than the block holds: six are read
    sim::gpu::edid_descriptor d = sim::gpu::edid_detailed(edid_timing(65000, 1024, 24, 136, 160, 768, 3, 6, 29));
    std::copy(d.begin(), d.end(), vtb.begin() + 5);
    sim::gpu::edid_set_checksum(vtb.data());
    std::vector<u8> bytes = edid_of(b, {cta({}, 1, {sim::gpu::edid_detailed(t720)}), vtb});
    run_edid([&] {
        // The detailed timings come first, in block order, and only the first carries the star.
        // The last two names are the 1000/1001 clocks of the two CEA formats, which round to the
        // same refresh rate and are not preferred; 1024x768 is no CEA format and gets no copy.
        parse(bytes);
        // The CTA block brings the second clocks of the CEA formats.
        EXPECT_EQ(probed_names(), (std::vector<std::string>{"1920x1080@60*", "1280x720@60", "1024x768@60",
                                                            "1920x1080@60", "1280x720@60"}));
        drm_edid* edid = drm_edid_alloc(bytes.data(), bytes.size());
        int walked = 0;
        drm_edid_walk_descriptors(
            edid, [](const u8*, void* count) { ++*static_cast<int*>(count); }, &walked);
        // The walk calls back for each slot, filled or not: 4 in the base block, 6 in the CTA
        // block because (127 - 4) / 18 is 6 with no data blocks before them, and 6 in the timing
        // block. That makes 16, though only three slots hold a timing.
        EXPECT_EQ(walked, 4 + (127 - 4) / 18 + 6);
        drm_edid_free(edid);
    });
}

// ---------------------------------------------------------------------------
// Standard timings, established timings, CVT codes.

TEST_F(EdidModes, StandardTimingFollowsTheMonitorsTimingStandard)
{
    // Secondary GTF from 20 kHz (byte 12 = 10) with M 500, 2C 60, K 100, 2J 30.
    sim::gpu::edid_descriptor gtf2 =
        sim::gpu::edid_range_descriptor(50, 90, 30, 120, 20, 0x02, {0x00, 10, 60, 0xf4, 0x01, 100, 30});
    // Byte 12 counts in steps of 2 kHz. A 1280x1280 picture at 60 Hz needs at least 1280 * 60, or
    // 76.8 kHz, which lies above the 20 kHz start of the first curve and far below 200 kHz. The
    // same code therefore uses the secondary curve with one descriptor and falls back to the
    // default one with the other.
    sim::gpu::edid_descriptor gtf2_high = gtf2;
    gtf2_high[12] = 100;  // from 200 kHz: never reached
    // Names the generator whose result the parsed mode must equal; the switch below calls it
    // directly for the comparison. `none` means that the standard code must give no mode at all.
    enum class made { none, dmt, dmt_reduced, gtf, gtf2, cvt, cvt_1366 };
    const struct {
        const char* what;
        u8 revision, features, input;
        std::vector<sim::gpu::edid_descriptor> descriptors;
        // The first byte is the width divided by 8, less 31: 0x81 is 129, and (129+31)*8 is 1280.
        // The top two bits of the second byte are the aspect and the rest is the refresh rate less
        // 60. Aspect 00 means 16:10 from EDID 1.3 on, giving 800 lines, but 1:1 before it, giving
        // 1280. For 0x8c 0xc0 the width is 171*8 = 1368, and 16:9 of that, rounded down, is 769.
        std::array<u8, 2> code;
        made kind;
        int width, height, refresh;
    } cases[] = {
        {"16:10 on a digital 1.3 monitor: DMT reduced blanking", 3, 0, 0x80, {}, {0x81, 0x00}, made::dmt_reduced, 1280, 800, 60},
        {"16:10 on an analog 1.3 monitor: DMT", 3, 0, 0x08, {}, {0x81, 0x00}, made::dmt, 1280, 800, 60},
        {"1:1 on a 1.2 GTF monitor", 2, 0x01, 0x08, {}, {0x81, 0x00}, made::gtf, 1280, 1280, 60},
        {"1:1 on a 1.2 monitor without GTF", 2, 0x00, 0x08, {}, {0x81, 0x00}, made::none, 0, 0, 0},
        {"1:1 beyond the secondary curve's start", 2, 0x00, 0x08, {gtf2}, {0x81, 0x00}, made::gtf2, 1280, 1280, 60},
        {"1:1 below the secondary curve's start", 2, 0x00, 0x08, {gtf2_high}, {0x81, 0x00}, made::gtf, 1280, 1280, 60},
        {"no DMT mode on a 1.1 monitor", 1, 0x01, 0x08, {}, {0x81, 0x00}, made::none, 0, 0, 0},
        {"no DMT mode on a continuous 1.4 monitor", 4, 0x01, 0xa5, {}, {0xa9, 0x00}, made::cvt, 1600, 1000, 60},
        {"1368x769 is 1366x768", 4, 0x00, 0xa5, {}, {0x8c, 0xc0}, made::cvt_1366, 1366, 768, 60},
        {"unused", 4, 0x01, 0xa5, {}, {0x01, 0x01}, made::none, 0, 0, 0},
        {"unused too", 4, 0x01, 0xa5, {}, {0x20, 0x20}, made::none, 0, 0, 0},
    };
    run_edid([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            edid_base b = base(c.revision, c.features, c.input);
            b.descriptors = c.descriptors;
            b.standard = {c.code, c.code};  // the second is a duplicate
            parse(edid_of(b));
            // Stays null for `none`. Otherwise it is a mode of the test's own, which is freed once
            // the comparison is done.
            drm_kms_mode* want = nullptr;
            switch (c.kind) {
            case made::none: break;
            case made::dmt: want = drm_dmt_mode_find(&dev, c.width, c.height, c.refresh, false); break;
            case made::dmt_reduced: want = drm_dmt_mode_find(&dev, c.width, c.height, c.refresh, true); break;
            case made::gtf: want = drm_mode_make_gtf(&dev, c.width, c.height, c.refresh, false, false); break;
            case made::gtf2:
                want = drm_mode_make_gtf_custom(&dev, c.width, c.height, c.refresh, false, false, 500, 60, 100, 30);
                break;
            case made::cvt: want = drm_mode_make_cvt(&dev, c.width, c.height, c.refresh, false, false, false); break;
            case made::cvt_1366:
                want = drm_mode_make_cvt(&dev, 1366, 768, 60, false, false, false);
                // 1366 is no multiple of CVT's 8-pixel cell, so the width is written in by hand.
                // The sync start and end both move one pixel earlier, which keeps the width of the
                // pulse and the total as they were.
                want->hdisplay = 1366;
                want->hsync_start--;
                want->hsync_end--;
                break;
            }
            if (!want) {
                EXPECT_EQ(probed().size(), 0u);
                continue;
            }
            // Both standard slots hold the same code, so one mode here also proves that the second
            // was dropped as a duplicate.
            ASSERT_EQ(probed().size(), 1u);
            EXPECT_EQ(timings_of(probed()[0]), timings_of(want));
            // The type is compared whole, so a standard timing must not be marked preferred, even
            // on the 1.4 monitors of the table.
            EXPECT_EQ(probed()[0]->type, DRM_MODE_TYPE_DRIVER);
            drm_mode_free(&dev, want);
        }
    });
}

TEST_F(EdidModes, EstablishedTimingsAndCvtCodes)
{
    // Established III: 640x350@85 (byte 6 bit 7), 1280x768@60 reduced
    // (byte 7 bit 7), 1920x1440@75 (the last entry, byte 11 bit 4).
    sim::gpu::edid_descriptor est3 =
        sim::gpu::edid_display_descriptor(0xf7, {0x0a, 0x80, 0x80, 0x00, 0x00, 0x00, 0x10});
    // 1080 lines at 16:9 at 60 and 50 Hz (and 60 Hz reduced, not taken).
    // A code of two lines (and so no pixels across) makes nothing.
    sim::gpu::edid_descriptor cvt =
        sim::gpu::edid_display_descriptor(0xf8, {0x01, 0x1b, 0x24, 0x19, 0x00, 0x00, 0x08});
    // The first CVT code is 0x1b 0x24 0x19. The line count is 0x21b, that is 539, plus 1 and
    // doubled: 1080. Bits 2 and 3 of 0x24 choose 16:9, which gives 1920 across, and 0x19 asks for
    // 50 Hz, 60 Hz and 60 Hz reduced. In the second code the stored count is 0, so it has 2 lines;
    // 4:3 of that is under 8 pixels and rounds down to a width of 0.
    edid_base b = base(4);
    b.established = {0x00, 0x00, 0x80};  // the manufacturer's 1152x870@75
    b.descriptors = {est3, cvt};
    run_edid([&] {
        parse(edid_of(b));
        // The order follows the kinds of timing, not the descriptors: the CVT codes come first
        // although their descriptor is second, then the established bits of the base block, then
        // Established III in bit order. The indexes used below depend on it.
        EXPECT_EQ(probed_names(), (std::vector<std::string>{"1920x1080@60", "1920x1080@50", "1152x870@75",
                                                            "640x350@85", "1280x768@60", "1920x1440@75"}));
        EXPECT_TRUE(drm_mode_is_reduced_shape(probed()[4]));
        // The manufacturer's timing as the monitors that set the bit run it.
        EXPECT_EQ(timings_of(probed()[2]), (timings{100000, 1152, 1184, 1312, 1456, 870, 873, 876, 915,
                                                    DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_NVSYNC}));
        // Before EDID 1.3 there are no CVT codes.
        b.revision = 2;
        parse(edid_of(b));
        // Only the CVT codes depend on the revision here; the Established III descriptor is still
        // read on 1.2.
        EXPECT_EQ(probed_names(),
                  (std::vector<std::string>{"1152x870@75", "640x350@85", "1280x768@60", "1920x1440@75"}));
    });
}

// ---------------------------------------------------------------------------
// CEA and HDMI formats.

TEST_F(EdidModes, ShortVideoDescriptorsNameTheirFormats)
{
    // 0x90: VIC 16 marked native; 65 and 193 are themselves; 128, 220
    // and 0 name nothing.
    std::vector<u8> vdb = sim::gpu::cta_data_block(2, {0x90, 65, 0x80, 193, 220, 0});
    run_edid([&] {
        // Bit 7 means native only for the values 129 to 192, so 0x90 is 16 but 193 keeps its full
        // value. 0x80 would be a native format 0, which does not exist, and 220 lies past the last
        // format. Six descriptors therefore give three formats.
        parse(edid_of(base(3), {cta({vdb})}));
        std::vector<std::string> names = probed_names();
        std::vector<int> clocks;
        for (drm_kms_mode* m : probed())
            clocks.push_back(m->clock);
        // Each format, then its second clock.
        EXPECT_EQ(names, (std::vector<std::string>{"1920x1080@60", "1280x720@24", "5120x2160@120", "1920x1080@60",
                                                   "1280x720@24", "5120x2160@120"}));
        // Each second clock is the first times 1000/1001, rounded to the nearest kHz: 148500 gives
        // 148352, 59400 gives 59341 and 1485000 gives 1483516.
        EXPECT_EQ(clocks, (std::vector<int>{148500, 59400, 1485000, 148352, 59341, 1483516}));
        // VIC 60 has the same timings with a 16:9 picture, so this match works only if the mode
        // kept the 64:27 aspect of the descriptor it came from.
        EXPECT_EQ(drm_mode_cea_vic_of(probed()[1]), 65);
        // A CTA block before revision 3 carries no video blocks.
        parse(edid_of(base(3), {cta({vdb}, 2)}));
        EXPECT_EQ(probed().size(), 0u);

        // Many formats (VICs 1-62 in two blocks): all of them in order,
        // then the second clock of each that has one, in the same order.
        std::vector<u8> first, second;
        // A data block's length field has 5 bits and so holds at most 31 descriptors, hence the
        // split after VIC 31.
        for (u8 vic = 1; vic <= 62; vic++)
            (vic <= 31 ? first : second).push_back(vic);
        parse(edid_of(base(3), {cta({sim::gpu::cta_data_block(2, first), sim::gpu::cta_data_block(2, second)})}));
        std::vector<std::pair<int, int>> want, got;  // VIC and clock
        // The first pass lists each format at its own clock and the second lists the other clocks,
        // which is the order the parser must add them in. A 50 Hz format's alternate clock equals
        // its own, so the second pass leaves it out.
        for (int pass = 0; pass < 2; pass++) {
            for (int vic = 1; vic <= 62; vic++) {
                drm_kms_mode* f = drm_cea_mode_duplicate(&dev, static_cast<u8>(vic));
                const int alternate = drm_cea_alternate_clock(f);
                if (pass == 0)
                    want.push_back({vic, f->clock});
                else if (alternate != f->clock)
                    want.push_back({vic, alternate});
                drm_mode_free(&dev, f);
            }
        }
        // The formats are recovered from the finished modes, so this also checks that a mode at
        // its second clock still matches the VIC it was copied from.
        for (drm_kms_mode* m : probed())
            got.push_back({drm_mode_cea_vic_of(m), m->clock});
        EXPECT_EQ(got, want);
    });
}

// The capability map marks formats also sent in 4:2:0; the 4:2:0 video
// block adds formats sent only so, which an output without 4:2:0 refuses.
TEST_F(EdidModes, YcbcrFourTwoZeroFormats)
{
    std::vector<u8> vdb = sim::gpu::cta_data_block(2, {97, 96});
    std::vector<u8> y420 = sim::gpu::cta_extended_block(CEA_EXT_TAG_Y420_VIDEO, {102});
    run_edid([&] {
        // Bit 0 of the map stands for the first descriptor of the video block, so 0x01 marks VIC
        // 97 and not 96. A map with no bytes at all marks every descriptor, which is why the
        // checks on `p50` expect map.empty().
        for (std::vector<u8> map : {std::vector<u8>{0x01}, std::vector<u8>{}}) {
            SCOPED_TRACE(map.empty() ? "every descriptor" : "the first descriptor");
            parse(edid_of(base(3), {cta({vdb, sim::gpu::cta_extended_block(CEA_EXT_TAG_Y420_CAPABILITY_MAP, map),
                                         y420})}));
            const drm_kms_display_info* info = &connector.display_info;
            // The video block's formats come first in its own order, then the one from the 4:2:0
            // video block; second clocks follow later. These fixed indexes rely on that, and the
            // assertion on VIC 102 catches a change of order.
            drm_kms_mode* p60 = probed()[0];
            drm_kms_mode* p50 = probed()[1];
            drm_kms_mode* dci = probed()[2];
            ASSERT_EQ(drm_mode_cea_vic_of(dci), 102);
            EXPECT_TRUE(drm_mode_ycbcr420_also(info, p60));
            EXPECT_EQ(drm_mode_ycbcr420_also(info, p50), map.empty());
            EXPECT_FALSE(drm_mode_ycbcr420_only(info, p60));
            EXPECT_TRUE(drm_mode_ycbcr420_only(info, dci));
            // Either kind counts as 4:2:0 at all; a format of neither does not.
            EXPECT_TRUE(drm_mode_ycbcr420_any(info, p60));
            EXPECT_TRUE(drm_mode_ycbcr420_any(info, dci));
            EXPECT_EQ(drm_mode_ycbcr420_any(info, p50), map.empty());
            EXPECT_TRUE(info->colour_formats & DRM_COLOR_FORMAT_YCBCR420);
            // The test sets this on the connector itself, once each way. `p60` passes even without
            // 4:2:0, because it can be sent in other formats as well, while `dci` has no other way
            // to be sent.
            connector.ycbcr_420_allowed = false;
            EXPECT_EQ(drm_mode_check_ycbcr420(dci, &connector), MODE_NO_420);
            EXPECT_EQ(drm_mode_check_ycbcr420(p60, &connector), MODE_OK);
            connector.ycbcr_420_allowed = true;
            EXPECT_EQ(drm_mode_check_ycbcr420(dci, &connector), MODE_OK);
        }
    });
}

TEST_F(EdidModes, HdmiVendorBlockVideoCodes)
{
    // HDMI VICs 1 and 5 (unknown), no 3D.
    std::vector<u8> hdmi = hdmi_block({0x00, 0x40, 0x01, 0x05});
    // In the tail, 0x00 says that there is no 3D and the top three bits of 0x40 give the number of
    // HDMI VICs, 2. The unknown code 5 is reported and skipped, and it does not cost the block its
    // valid first code.
    run_edid([&] {
        zuv_log_set_level(7);
        parse(edid_of(base(3), {cta({hdmi})}));
        EXPECT_TRUE(board_has("*ERROR* Unknown HDMI VIC: 5\n")) << board();
        // The format and its second clock.
        ASSERT_EQ(probed_names(), (std::vector<std::string>{"3840x2160@30", "3840x2160@30"}));
        EXPECT_EQ(probed()[1]->clock, 296703);
        EXPECT_TRUE(connector.display_info.hdmi_infoframes_ok);
        EXPECT_EQ(drm_mode_hdmi_vic_of(&connector, probed()[0]), 1);

        // Without HDMI video present the block gives nothing.
        std::vector<u8> plain = sim::gpu::cta_data_block(3, {0x03, 0x0c, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                              0x40, 0x01, 0x05});
        // The bytes match the first block except for byte 8, where the video-present bit is clear.
        // The same codes must then be ignored, and the infoframe flag left by the earlier parse
        // must be gone too.
        parse(edid_of(base(3), {cta({plain})}));
        EXPECT_EQ(probed().size(), 0u);
        EXPECT_FALSE(connector.display_info.hdmi_infoframes_ok);
    });
}

TEST_F(EdidModes, HdmiStereoFormats)
{
    // The order matters: the masks and single entries in the cases refer to these descriptors by
    // position, 0 for 1080p24, 1 for 720p60, 2 for 720p50 and 3 for 1080i60.
    std::vector<u8> vdb = sim::gpu::cta_data_block(2, {32, 4, 19, 5});  // 1080p24, 720p60, 720p50, 1080i60
    // Bit 7 of the first tail byte adds the mandatory formats, and bits 5 and 6 say what follows:
    // 0xa0 a structure word for all descriptors, 0xc0 a structure word and then a mask. In 0x0141,
    // bits 0, 6 and 8 are frame packing, top-and-bottom and side-by-side. In the masked case the
    // word 0x0040 is top-and-bottom and the mask 0x0002 picks descriptor 1, so just 1280x720@60
    // gains a mode. Repeats of mandatory formats stay in the list.
    const struct {
        const char* what;
        // In single entries the high four bits are the descriptor's position and the low four the
        // layout: 0x10 is position 1 with frame packing and 0x30 is position 3. Layout 8,
        // side-by-side, takes one more byte of detail; where the 3D part ends before it, that
        // entry is dropped but those before it stay. The low five bits of the second tail byte
        // give the length of the 3D part, and a length of 5 with one byte held gives nothing.
        std::vector<u8> tail;  // from the 3D byte
        std::vector<std::string> stereo;
    } cases[] = {
        {"the mandatory formats",
         {0x80, 0x00},
         {"1920x1080@24 TB", "1920x1080@24 FP", "1280x720@60 TB", "1280x720@60 FP", "1280x720@50 TB",
          "1280x720@50 FP", "1920x1080i@60 SbS"}},
        {"every layout of the structure word for all descriptors",
         {0xa0, 0x02, 0x01, 0x41},
         {"1920x1080@24 TB", "1920x1080@24 FP", "1280x720@60 TB", "1280x720@60 FP", "1280x720@50 TB",
          "1280x720@50 FP", "1920x1080i@60 SbS", "1920x1080@24 FP", "1920x1080@24 TB", "1920x1080@24 SbS", "1280x720@60 FP", "1280x720@60 TB",
          "1280x720@60 SbS", "1280x720@50 FP", "1280x720@50 TB", "1280x720@50 SbS", "1920x1080i@60 FP",
          "1920x1080i@60 TB", "1920x1080i@60 SbS"}},
        {"the masked descriptors only",
         {0xc0, 0x04, 0x00, 0x40, 0x00, 0x02},
         {"1920x1080@24 TB", "1920x1080@24 FP", "1280x720@60 TB", "1280x720@60 FP", "1280x720@50 TB",
          "1280x720@50 FP", "1920x1080i@60 SbS", "1280x720@60 TB"}},
        {"single entries: frame packing and side-by-side with its detail byte",
         {0x00, 0x03, 0x10, 0x08, 0x10},
         {"1280x720@60 FP", "1920x1080@24 SbS"}},
        {"side-by-side without its detail byte at the end",
         {0x00, 0x02, 0x30, 0x08},
         {"1920x1080i@60 FP"}},
        {"a 3D part longer than the block", {0x00, 0x05, 0x10}, {}},
    };
    run_edid([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            parse(edid_of(base(3), {cta({vdb, hdmi_block(c.tail)})}));
            std::vector<std::string> stereo;
            // 1080p24, 720p60 and 1080i60 all run at 74250 kHz, so their second clock is 74176 in
            // each case and one test removes all the copies. 720p50 has no second clock.
            for (drm_kms_mode* m : probed()) {
                // The second-clock copies repeat the list; count the first.
                if (m->clock == 74176)
                    continue;
                if (m->flags & DRM_MODE_FLAG_3D_MASK)
                    stereo.push_back(std::string(m->name) + "@" + std::to_string(drm_mode_refresh_hz(m)) + " " +
                                     stereo_name(m->flags));
            }
            EXPECT_EQ(stereo, c.stereo);
            // The HDMI block sets the flag only when it gave at least one mode, so the malformed
            // last case must leave it clear although the block names HDMI.
            EXPECT_EQ(connector.display_info.hdmi_infoframes_ok, !c.stereo.empty());
        }
    });
}

// ---------------------------------------------------------------------------
// Range limits.

TEST_F(EdidModes, RangeLimitsAddModesNoLargerThanTheMonitorsOwn)
{
    // 56-76 Hz, 30-83 kHz, 150 MHz, GTF.
    sim::gpu::edid_descriptor range = sim::gpu::edid_range_descriptor(56, 76, 30, 83, 15, 0x00);
    // The key has no star, so a preferred mode does not match it; the monitor's own mode is looked
    // up with the star written out.
    auto keyed = [](int w, int h, int r) { return std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(r); };
    run_edid([&] {
        edid_base b = base(4, 0x01);
        // This detailed timing sets the largest size that the range limits may add. Its totals are
        // 2240 and 1089, which at 146250 kHz is 59.95 Hz.
        b.descriptors = {sim::gpu::edid_detailed(edid_timing(146250, 1680, 104, 176, 280, 1050, 3, 6, 30, false, true)), range};
        parse(edid_of(b));
        std::vector<std::string> names = probed_names();
        // Reads `names` by reference, so it sees the new list after the second parse assigns to
        // it. It returns a count, and the checks for exactly 1 also catch a mode that was added
        // twice.
        auto has = [&](const std::string& name) { return std::count(names.begin(), names.end(), name); };
        for (const std::string& in : {keyed(640, 480, 60), keyed(1024, 768, 75), keyed(1280, 1024, 60),
                                      keyed(1440, 900, 60), keyed(1366, 768, 60), keyed(1680, 945, 60)})
            EXPECT_EQ(has(in), 1) << in;
        // Taller, too fast, out of the vertical range, or reduced blanking
        // the monitor does not take.
        for (const std::string& out : {keyed(1600, 1200, 60), keyed(1920, 1080, 60), keyed(1280, 1024, 85),
                                       keyed(720, 400, 85)})
            EXPECT_EQ(has(out), 0) << out;
        EXPECT_EQ(has("1680x1050@60*"), 1);
        for (drm_kms_mode* m : probed())
            EXPECT_FALSE(drm_mode_is_reduced_shape(m)) << m->name;

        // EDID 1.1: the table's modes only.
        b.revision = 1;
        parse(edid_of(b));
        names = probed_names();
        // 1024x768@75 comes from the table and stays. 1680x945@60 has to be calculated from a
        // timing formula, which is not done for a 1.1 monitor.
        EXPECT_EQ(has(keyed(1024, 768, 75)), 1);
        EXPECT_EQ(has(keyed(1680, 945, 60)), 0);

        // Nothing to be as large as: nothing.
        b.revision = 4;
        // With only the range descriptor there is no mode to take a largest size from, so even
        // sizes well within the frequency limits are not added.
        b.descriptors = {range};
        EXPECT_EQ(parse(edid_of(b)), 0);
    });
}

// ---------------------------------------------------------------------------
// Quirks.

// The quirks act on the modes made, never on the EDID: parsing the same
// bytes again gives the same modes.
TEST_F(EdidModes, QuirkedEdidParsesTheSameEveryTime)
{
    // The totals are 2592 and 1245, so 193250 kHz is about 59.9 Hz. The horizontal sync is
    // negative and the vertical one positive, so the case that forces both positive sees a real
    // change.
    const vbt_timing t1200 = edid_timing(193250, 1920, 136, 200, 336, 1200, 3, 6, 36, false, true);
    struct quirk_case {
        const char* vendor;
        u16 product;
        // Looks at the single mode after the quirk has acted, and runs on both passes. Each check
        // must therefore hold for a mode made afresh, not for one that was changed twice.
        std::function<void(drm_kms_mode*)> check;
    };
    const quirk_case cases[] = {
        {"EPI", 59264, [](drm_kms_mode* m) { EXPECT_EQ(m->clock, 108800); }},
        {"SAM", 541, [](drm_kms_mode* m) { EXPECT_EQ(m->flags, DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC); }},
        {"FCM", 13600, [](drm_kms_mode* m) { EXPECT_EQ(m->width_mm, 520); }},
        {"LPL", 10752, [](drm_kms_mode* m) { EXPECT_EQ(m->width_mm, 410); EXPECT_EQ(m->height_mm, 260); }},
        {"VSC", 5020,
         [this](drm_kms_mode* m) {
             drm_kms_mode* rb = drm_mode_make_cvt(&dev, 1920, 1200, 60, true, false, false);
             EXPECT_EQ(timings_of(m), timings_of(rb));
             drm_mode_free(&dev, rb);
         }},
    };
    run_edid([&] {
        for (const quirk_case& c : cases) {
            SCOPED_TRACE(c.vendor);
            edid_base b = base(4);
            b.vendor = c.vendor;
            b.product = c.product;
            b.width_cm = 41;
            b.height_cm = 26;
            vbt_timing t = t1200;
            // The sizes differ so that the checks can tell their source. A timing size read as
            // centimetres turns 52 into 520 mm, while the monitor's largest size of 41 by 26 cm
            // gives 410 by 260 mm.
            t.width_mm = 52;
            t.height_mm = 33;
            b.descriptors = {sim::gpu::edid_detailed(t)};
            const std::vector<u8> bytes = edid_of(b);
            drm_edid* edid = drm_edid_alloc(bytes.data(), bytes.size());
            std::vector<timings> first;
            for (int pass = 0; pass < 2; pass++) {
                // The second pass must start from an empty list, or the modes of the first would
                // be compared along with it. The modes are added directly here instead of through
                // parse(), so the test takes the mode_config mutex itself, for one pass at a time.
                free_list(&connector.probed_modes);
                mutex_guard guard(&dev.mode_config.mutex);
                ASSERT_EQ(drm_edid_add_connector_modes(&connector, edid), 1);
                std::vector<timings> got;
                for (drm_kms_mode* m : probed()) {
                    got.push_back(timings_of(m));
                    c.check(m);
                }
                if (pass == 0)
                    first = got;
                else
                    EXPECT_EQ(got, first);
            }
            // Catches a quirk that writes its correction into the EDID's own block, which could
            // make a later parse start from other bytes.
            EXPECT_EQ(std::vector<u8>(edid->blocks[0].bytes, edid->blocks[0].bytes + 128), bytes);
            drm_edid_free(edid);
        }
    });
}

TEST_F(EdidModes, QuirkedMonitorsPreferTheirLargestModeAndForcedDepths)
{
    // Without a quirk the 720p detailed timing is preferred, as the first row shows. Quirks for a
    // large mode move the star to 1280x1024, at 60 or 75 Hz, and the depth quirks leave the star
    // alone. A depth of 0 means that none is known.
    const struct {
        const char* vendor;
        u16 product;
        std::string preferred;
        u32 bits_per_colour;
    } cases[] = {
        {"QSM", 1, "1280x720@60*", 0},
        {"ACR", 44358, "1280x1024@60*", 0},
        {"MED", 1976, "1280x1024@75*", 0},
        {"FCM", 13600, "1280x1024@75*", 0},  // 75 Hz wins over 60
        {"AEO", 0, "1280x720@60*", 6},
        {"SEC", 53299, "1280x720@60*", 8},
        {"LGD", 764, "1280x720@60*", 10},
        {"SNY", 9537, "1280x720@60*", 12},
    };
    run_edid([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.vendor);
            // No depth in the EDID: only a quirk gives one.
            edid_base b = base(4, 0x00, 0x85);
            b.vendor = c.vendor;
            b.product = c.product;
            b.descriptors = {sim::gpu::edid_detailed(t720)};
            // Bit 0 of the second established byte is 1280x1024@75. In the standard code, 0x81 is
            // 1280 wide and the top bits of 0x80 choose 5:4, which gives 1024 lines at 60 Hz. Both
            // sizes are larger than the detailed timing, so a quirk has two refresh rates to
            // choose between.
            b.established = {0x00, 0x01, 0x00};    // 1280x1024@75
            b.standard = {{0x81, 0x80}};           // 1280x1024@60
            parse(edid_of(b));
            std::vector<std::string> preferred;
            for (const std::string& name : probed_names())
                if (name.back() == '*')
                    preferred.push_back(name);
            // Comparing the whole list shows that the star was moved and not copied: exactly one
            // mode may carry it.
            EXPECT_EQ(preferred, std::vector<std::string>{c.preferred});
            EXPECT_EQ(connector.display_info.bits_per_colour, c.bits_per_colour);
        }
    });
}

TEST_F(EdidModes, QuirkListIsFoundByVendorAndProduct)
{
    // The rows with 0 have a listed vendor but another product, so a match on the vendor alone
    // would fail here.
    const struct {
        const char* vendor;
        u16 product;
        u32 quirks;
    } cases[] = {
        {"VLV", 37288, EDID_QUIRK_NON_DESKTOP}, {"VLV", 37311, EDID_QUIRK_NON_DESKTOP}, {"VLV", 37295, 0},
        {"SVR", 4121, EDID_QUIRK_NON_DESKTOP},  {"LPL", 0, EDID_QUIRK_USE_MAXIMUM_SIZE}, {"LPL", 1, 0},
        {"MAX", 1918, EDID_QUIRK_PREFER_LARGE_60},
    };
    run_edid([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.vendor) + " " + std::to_string(c.product));
            edid_base b = base(4);
            b.vendor = c.vendor;
            b.product = c.product;
            std::vector<u8> bytes = edid_of(b);
            drm_edid* edid = drm_edid_alloc(bytes.data(), bytes.size());
            EXPECT_EQ(drm_edid_quirks_of(edid), c.quirks);
            drm_edid_free(edid);
        }
    });
}

// ---------------------------------------------------------------------------
// Video format matching.

TEST_F(EdidModes, ModesAreMatchedToTheirVideoFormats)
{
    // Returns a copy by value and frees the allocated mode, so the caller can change fields freely
    // and has nothing to release. The VIC must name a format, because the result of the lookup is
    // used without a null check.
    auto format = [&](u8 vic) {
        drm_kms_mode* m = drm_cea_mode_duplicate(&dev, vic);
        drm_kms_mode copy = *m;
        drm_mode_free(&dev, m);
        return copy;
    };
    run_edid([&] {
        drm_kms_mode m = format(16);
        EXPECT_EQ(drm_mode_cea_vic_of(&m), 16);
        m.clock = 148352;  // the 59.94 Hz clock
        EXPECT_EQ(drm_mode_cea_vic_of(&m), 16);
        // 148400 lies between the format's two clocks, 100 kHz from one and 48 from the other, and
        // must match neither.
        m.clock = 148400;
        EXPECT_EQ(drm_mode_cea_vic_of(&m), 0);
        m.clock = 0;
        EXPECT_EQ(drm_mode_cea_vic_of(&m), 0);
        // An aspect is matched when the mode has one.
        m = format(16);
        // VIC 76 has the same timings as 16 with a 64:27 picture. With no aspect set, the first
        // format with these timings wins, so 16 comes back; no format has them at 4:3.
        m.picture_aspect = DRM_MODE_PICTURE_ASPECT_64_27;
        EXPECT_EQ(drm_mode_cea_vic_of(&m), 76);
        m.picture_aspect = DRM_MODE_PICTURE_ASPECT_4_3;
        EXPECT_EQ(drm_mode_cea_vic_of(&m), 0);
        m.picture_aspect = DRM_MODE_PICTURE_ASPECT_NONE;
        EXPECT_EQ(drm_mode_cea_vic_of(&m), 16);

        // 240- and 288-line formats with their longer front porches.
        for (auto [vic, lines] : {std::pair{8, 262}, std::pair{23, 312}}) {
            SCOPED_TRACE(vic);
            drm_kms_mode f = format(static_cast<u8>(vic));
            for (int extra = 0; extra <= 3; extra++) {
                // The extra lines go in before the sync: its start, its end and the total all move
                // together, so its width and the lines after it stay the same.
                drm_kms_mode longer = f;
                longer.vsync_start = static_cast<u16>(longer.vsync_start + extra);
                longer.vsync_end = static_cast<u16>(longer.vsync_end + extra);
                longer.vtotal = static_cast<u16>(lines + extra);
                // VIC 8 may have 262 or 263 lines in total and VIC 23 may have 312, 313 or 314.
                // The loop runs to 3 extra lines so that each format also meets totals just past
                // its last valid one.
                bool matches = extra <= (vic == 8 ? 1 : 2);
                EXPECT_EQ(drm_mode_cea_vic_of(&longer), matches ? vic : 0) << "vtotal " << longer.vtotal;
            }
        }

        // HDMI formats: for sinks taking HDMI infoframes, without stereo.
        drm_kms_mode k4 = format(95);  // 3840x2160@30, as HDMI VIC 1
        k4.picture_aspect = DRM_MODE_PICTURE_ASPECT_NONE;
        // The flag is set by hand because no EDID is parsed in this test. The same mode must go
        // from no HDMI VIC to 1 on this flag alone.
        connector.display_info.hdmi_infoframes_ok = false;
        EXPECT_EQ(drm_mode_hdmi_vic_of(&connector, &k4), 0);
        connector.display_info.hdmi_infoframes_ok = true;
        EXPECT_EQ(drm_mode_hdmi_vic_of(&connector, &k4), 1);
        k4.flags |= DRM_MODE_FLAG_3D_TOP_AND_BOTTOM;
        EXPECT_EQ(drm_mode_hdmi_vic_of(&connector, &k4), 0);

        // The second clock: 1000/1001 of 60 Hz kin, 1001/1000 of the
        // 59.94 Hz 480-line formats, none for 50 Hz.
        for (auto [vic, other] : {std::pair{16, 148352}, std::pair{2, 27027}, std::pair{8, 13514}, std::pair{31, 148500},
                                  std::pair{93, 296703}, std::pair{1, 25200}}) {
            // The values are rounded to the nearest kHz: 27000 * 1001/1000 is 27027, 13500 gives
            // 13513.5 and so 13514, and 25175 gives 25200. For VIC 31 at 50 Hz the function
            // returns the format's own clock, which is how callers see that there is no second
            // one.
            drm_kms_mode f = format(static_cast<u8>(vic));
            EXPECT_EQ(drm_cea_alternate_clock(&f), other) << "VIC " << vic;
        }
        EXPECT_EQ(drm_cea_mode_duplicate(&dev, 0), nullptr);
        EXPECT_EQ(drm_cea_mode_duplicate(&dev, 128), nullptr);
        EXPECT_EQ(drm_cea_mode_duplicate(&dev, 220), nullptr);
    });
}

// The parser takes a format copied from a short video descriptor as that
// format when it adds the second clocks: every format's own timings, in
// any stereo layout, must match back to it and to no format before it.
TEST_F(EdidModes, EveryVideoFormatMatchesBackToItself)
{
    run_edid([&] {
        int formats = 0;
        // An int counter is needed, because a u8 could never pass 255 and the loop would not end.
        for (int vic = 1; vic <= 255; vic++) {
            drm_kms_mode* m = drm_cea_mode_duplicate(&dev, static_cast<u8>(vic));
            if (!m)
                continue;
            formats++;
            for (u32 stereo : {0u, DRM_MODE_FLAG_3D_FRAME_PACKING, DRM_MODE_FLAG_3D_TOP_AND_BOTTOM,
                               DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF}) {
                drm_kms_mode copy = *m;
                copy.flags |= stereo;
                // Unlike the HDMI VIC lookup, this match must ignore the 3D bits. Formats that
                // share their timings are told apart by the picture aspect, so the copy has to
                // keep it or an earlier VIC would be found.
                EXPECT_EQ(drm_mode_cea_vic_of(&copy), vic) << "stereo " << stereo_name(stereo);
            }
            drm_mode_free(&dev, m);
        }
        // The formats are 1 to 127 and 193 to 219, 154 in all. The count keeps the loop from
        // passing merely because the lookup returned null for too many numbers.
        EXPECT_EQ(formats, 127 + 27);
    });
}
