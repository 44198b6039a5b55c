// The mode record: refresh rates, CRTC timings, comparison, validation and
// its status names, the 68-byte user record, generated timings at their
// edges and DMT lookups.
#include "drm/modes_support.h"

#include <drm/drm_print.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

#include <climits>
#include <cstring>

using namespace vmod;

namespace vmod {
extern u32 zuv515_debug;
}

// Refresh is clock x 1000 / (htotal x vtotal), rounded to the nearest Hz. For 1080p that is
// 148500000 / (2200 x 1125) = 60. Interlace doubles the result, double scan halves it, and a vscan
// above 1 divides by it. A zero total must give 0 rather than divide.
TEST(ModeRecord, RefreshRoundsTheFieldRate)
{
    // Traced rows: interlaced, 74250000 / 2475000 = 30 frames, so 60 fields; double scan, 25175000
    // / (400 x 262) = 240.2, halved to 120; largest clock, 2147483647000 / (65535 x 65535) =
    // 500.02, so 500.
    const struct {
        const char* what;
        timings t;
        u16 vscan;
        int refresh;
    } cases[] = {
        {"1080p", t1080p, 0, 60},
        {"1080p at 59.94 Hz rounds up", {148352, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125, 0}, 0, 60},
        {"interlaced counts fields", {74250, 1920, 2008, 2052, 2200, 1080, 1084, 1094, 1125, DRM_MODE_FLAG_INTERLACE}, 0, 60},
        {"double scan counts each line twice", {25175, 320, 328, 376, 400, 240, 245, 246, 262, DRM_MODE_FLAG_DBLSCAN}, 0, 120},
        {"vscan 2 halves", t1080p, 2, 30},
        {"vscan 1 is no repeat", t1080p, 1, 60},
        {"vtotal 0", {148500, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 0, 0}, 0, 0},
        {"htotal 0", {148500, 1920, 2008, 2052, 0, 1080, 1084, 1089, 1125, 0}, 0, 0},
        // 4 GHz x 1000 overflows 32 bits.
        {"largest clock", {2147483647, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 0}, 0, 500},
    };
    for (const auto& c : cases) {
        drm_kms_mode m = mode_with(c.t);
        // vscan is not part of timings, so mode_with leaves it 0 and each row sets it here.
        m.vscan = c.vscan;
        EXPECT_EQ(drm_mode_refresh_hz(&m), c.refresh) << c.what;
    }
}

TEST(ModeRecord, NamesAreSizeAndInterlace)
{
    drm_kms_mode m = mode_with(t1080p);
    EXPECT_STREQ(m.name, "1920x1080");
    // Changing the flags does not touch the stored name; the "i" appears once drm_mode_make_name
    // runs again.
    m.flags |= DRM_MODE_FLAG_INTERLACE;
    drm_mode_make_name(&m);
    EXPECT_STREQ(m.name, "1920x1080i");
    // The mode becomes 1368 wide by hand, with its name still reading 1920x1080i. The fix has to
    // narrow it to 1366, move both sync edges back by one (1440 to 1439, 1576 to 1575) and rebuild
    // the name. Clearing the flags is what drops the "i".
    m.hdisplay = 1368;
    m.vdisplay = 768;
    m.flags = 0;
    m.hsync_start = 1440;
    m.hsync_end = 1576;
    drm_mode_fix_1366(&m);
    EXPECT_STREQ(m.name, "1366x768");
    EXPECT_EQ(m.hsync_start, 1439);
    EXPECT_EQ(m.hsync_end, 1575);
    drm_mode_fix_1366(&m);  // only 1368 wide modes change
    EXPECT_EQ(m.hsync_start, 1439);
}

// Checks how the stored timings turn into the crtc_ fields under each adjustment flag. The table
// covers the vertical side and the clock, which the adjustments change; the horizontal side is
// compared with the input in the loop, because none of these rows scales it.
TEST(ModeRecord, CrtcTimingsFollowTheAdjustments)
{
    // The defaulted comparison lets one EXPECT_EQ cover the clock and six vertical values
    // together.
    struct vertical {
        int clock, vdisplay, vsync_start, vsync_end, vtotal, vblank_start, vblank_end;
        bool operator==(const vertical&) const = default;
    };
    const timings interlaced = {74250, 1920, 2008, 2052, 2200, 1080, 1084, 1094, 1125, DRM_MODE_FLAG_INTERLACE};
    const timings dblscan = {25175, 320, 328, 376, 400, 240, 245, 246, 262, DRM_MODE_FLAG_DBLSCAN};
    timings packed = t1080p;
    packed.flags |= DRM_MODE_FLAG_3D_FRAME_PACKING;
    timings top_bottom = t1080p;
    top_bottom.flags |= DRM_MODE_FLAG_3D_TOP_AND_BOTTOM;
    // Halving drops the remainder: 1125 / 2 = 562. vscan 3 multiplies each line number, so 245
    // becomes 735. Frame packing adds one vtotal to each vertical value, 1080 + 1125 = 2205, and
    // doubles the clock to 297000. In the last row blanking starts at the smaller of 100 and 95
    // and ends at the larger of 120 and 130.
    const struct {
        const char* what;
        timings t;
        u16 vscan;
        u32 adjust;
        vertical crtc;
    } cases[] = {
        {"progressive", t1080p, 0, 0, {148500, 1080, 1084, 1089, 1125, 1080, 1125}},
        {"interlaced, not halved", interlaced, 0, 0, {74250, 1080, 1084, 1094, 1125, 1080, 1125}},
        {"interlaced, halved", interlaced, 0, CRTC_INTERLACE_HALVE_V, {74250, 540, 542, 547, 562, 540, 562}},
        {"double scan doubles", dblscan, 0, 0, {25175, 480, 490, 492, 524, 480, 524}},
        {"double scan ignored", dblscan, 0, CRTC_NO_DBLSCAN, {25175, 240, 245, 246, 262, 240, 262}},
        {"vscan multiplies", dblscan, 3, CRTC_NO_DBLSCAN, {25175, 720, 735, 738, 786, 720, 786}},
        {"vscan ignored", dblscan, 3, CRTC_NO_DBLSCAN | CRTC_NO_VSCAN, {25175, 240, 245, 246, 262, 240, 262}},
        {"frame packing, no stereo adjustment", packed, 0, 0, {148500, 1080, 1084, 1089, 1125, 1080, 1125}},
        {"frame packing doubled", packed, 0, CRTC_STEREO_DOUBLE, {297000, 2205, 2209, 2214, 2250, 2205, 2250}},
        {"other stereo layouts are not doubled", top_bottom, 0, CRTC_STEREO_DOUBLE,
         {148500, 1080, 1084, 1089, 1125, 1080, 1125}},
        // Blanking spans sync that lies outside the active area or the total.
        {"sync outside the frame", {1000, 100, 90, 120, 110, 100, 95, 130, 120, 0}, 0, 0, {1000, 100, 95, 130, 120, 95, 130}},
    };
    for (const auto& c : cases) {
        drm_kms_mode m = mode_with(c.t);
        m.vscan = c.vscan;
        // A skew that is not zero shows that the value is carried over to the crtc_ fields; with 0
        // a forgotten copy would pass unnoticed.
        m.hskew = 7;
        drm_mode_compute_crtc_timings(&m, c.adjust);
        vertical got = {m.crtc_clock,        m.crtc_vdisplay,     m.crtc_vsync_start, m.crtc_vsync_end,
                        m.crtc_vtotal,       m.crtc_vblank_start, m.crtc_vblank_end};
        EXPECT_EQ(got, c.crtc) << c.what;
        EXPECT_EQ(m.crtc_hdisplay, c.t.hdisplay) << c.what;
        // The horizontal blanking follows the same rule as the vertical: it starts at the earlier
        // of sync start and active end, and ends at the later of sync end and total. In the last
        // row that is 90 and 120.
        EXPECT_EQ(m.crtc_hblank_start, std::min(c.t.hsync_start, c.t.hdisplay)) << c.what;
        EXPECT_EQ(m.crtc_hblank_end, std::max(c.t.hsync_end, c.t.htotal)) << c.what;
        EXPECT_EQ(m.crtc_hskew, 7) << c.what;
    }
    // A null mode has to be accepted. There is nothing to compare afterwards; returning at all is
    // the result.
    drm_mode_compute_crtc_timings(nullptr, 0);

    // The active size counts both eyes of a packed frame, one scan of each line.
    drm_kms_mode m = mode_with(packed);
    int w = 0, h = 0;
    drm_mode_active_size(&m, &w, &h);
    EXPECT_EQ(w, 1920);
    // One eye's 1080 lines plus the 1125 line offset to the second eye.
    EXPECT_EQ(h, 2205);
    m = mode_with(dblscan);
    // Both repeats are now present, double scan in the flags and vscan 2, and neither may enlarge
    // the reported height of 240.
    m.vscan = 2;
    drm_mode_active_size(&m, &w, &h);
    EXPECT_EQ(h, 240);
    // mode_with never computes CRTC timings, so this field starts at 0. Any other value would mean
    // that the query had written its working results into the caller's mode.
    EXPECT_EQ(m.crtc_vdisplay, 0) << "the mode itself is left alone";
}

// Three comparisons of decreasing strictness. The identical one looks at timings, clock, flags and
// picture aspect; the second leaves out clock and aspect; the third also leaves out the stereo
// bits. Name and type count in none of them.
TEST(ModeRecord, ComparisonByCriteria)
{
    const drm_kms_mode base = mode_with(t1080p);
    // Clocks are compared as whole picoseconds per pixel with the fraction dropped. 148500 kHz
    // gives 6734.007, so 6734, while 148501 gives 6733.96, so 6733: the two differ although they
    // are less than a picosecond apart. The polarity row toggles two bits, which swaps positive
    // sync for negative.
    const struct {
        const char* what;
        drm_kms_mode other;
        bool identical, same_no_clock, same_no_clock_no_stereo;
    } cases[] = {
        {"a copy", base, true, true, true},
        {"another name and type", changed(base, [](drm_kms_mode& m) { std::strcpy(m.name, "x"); m.type = 0x48; }), true,
         true, true},
        {"hskew", changed(base, [](drm_kms_mode& m) { m.hskew = 1; }), false, false, false},
        {"vscan", changed(base, [](drm_kms_mode& m) { m.vscan = 2; }), false, false, false},
        {"vtotal", changed(base, [](drm_kms_mode& m) { m.vtotal++; }), false, false, false},
        // 594000 and 594001 kHz both give a 1683 ps pixel.
        {"clock within a picosecond", changed(base, [](drm_kms_mode& m) { m.clock = 148501; }), false, true, true},
        {"clock a picosecond apart", changed(base, [](drm_kms_mode& m) { m.clock = 148600; }), false, true, true},
        {"clock 0", changed(base, [](drm_kms_mode& m) { m.clock = 0; }), false, true, true},
        {"polarity", changed(base, [](drm_kms_mode& m) { m.flags ^= DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_NHSYNC; }), false,
         false, false},
        {"stereo layout", changed(base, [](drm_kms_mode& m) { m.flags |= DRM_MODE_FLAG_3D_TOP_AND_BOTTOM; }), false, false,
         true},
        {"picture aspect", changed(base, [](drm_kms_mode& m) { m.picture_aspect = DRM_MODE_PICTURE_ASPECT_16_9; }), false,
         true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(drm_mode_identical(&base, &c.other), c.identical) << c.what;
        EXPECT_EQ(drm_mode_same_no_clock(&base, &c.other), c.same_no_clock) << c.what;
        EXPECT_EQ(drm_mode_same_no_clock_no_stereo(&base, &c.other), c.same_no_clock_no_stereo) << c.what;
    }
    // The same truncation seen from the other side, with only the clock compared: 594000 and
    // 594001 both give 1683, whereas 594500 gives 1682.
    drm_kms_mode fast = base, faster = base;
    fast.clock = 594000;
    faster.clock = 594001;
    EXPECT_TRUE(drm_mode_equal_by_flags(&fast, &faster, DRM_MODE_MATCH_CLOCK)) << "same pixel period";
    faster.clock = 594500;
    EXPECT_FALSE(drm_mode_equal_by_flags(&fast, &faster, DRM_MODE_MATCH_CLOCK));
    // A clock of 0 has no pixel period to divide out, so it must match another 0 and, as the table
    // shows, nothing like 148500.
    fast.clock = faster.clock = 0;
    EXPECT_TRUE(drm_mode_equal_by_flags(&fast, &faster, DRM_MODE_MATCH_CLOCK));
    // Two null modes count as identical, and a null on either side alone does not, so both
    // argument orders are tried.
    EXPECT_TRUE(drm_mode_identical(nullptr, nullptr));
    EXPECT_FALSE(drm_mode_identical(&base, nullptr));
    EXPECT_FALSE(drm_mode_identical(nullptr, &base));
}

namespace {

// A stand-alone hook for the mode_valid slot of the configuration. The limit itself passes: 200000
// kHz is accepted and 200001 refused. The 148500 of 1080p stays below it, so in the table the hook
// decides only the rows that raise the clock to 297000.
drm_mode_status reject_fast_clocks(drm_dev*, const drm_kms_mode* mode)
{
    return mode->clock > 200000 ? MODE_CLOCK_HIGH : MODE_OK;
}

}  // namespace

using ModeValidation = ModesTest;

// The first failing test decides, in the order type and flags, clock,
// horizontal order, vertical order, then the configuration's hook.
TEST_F(ModeValidation, FirstFailureWins)
{
    const drm_kms_mode base = mode_with(t1080p);
    // Each row starts from a fresh copy of the sound 1080p mode, so a failure comes from that
    // row's change alone.
    auto with = [&](auto change) { return changed(base, change); };
    // Rows with two faults fix the order of the checks: the status expected is that of the earlier
    // one. The limits are inclusive, so an edge may equal its neighbour, as in the row where sync
    // start, sync end and total are all 1920. The order of rows matters too, because one is picked
    // by index at the end of the test.
    const struct {
        const char* what;
        drm_kms_mode mode;
        drm_mode_status status;
    } cases[] = {
        {"1080p", with([](drm_kms_mode&) {}), MODE_OK},
        {"preferred, user and driver types", with([](drm_kms_mode& m) { m.type = 0x68; }), MODE_OK},
        {"type 0x10 before a missing clock", with([](drm_kms_mode& m) { m.type = 0x10; m.clock = 0; }), MODE_BAD},
        {"broadcast", with([](drm_kms_mode& m) { m.flags |= DRM_MODE_FLAG_BCAST; }), MODE_BAD},
        {"pixel multiplex", with([](drm_kms_mode& m) { m.flags |= DRM_MODE_FLAG_PIXMUX; }), MODE_BAD},
        {"aspect bits in the mode flags", with([](drm_kms_mode& m) { m.flags |= 1u << 19; }), MODE_BAD},
        {"last stereo layout", with([](drm_kms_mode& m) { m.flags |= DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF; }), MODE_OK},
        {"stereo layout 9", with([](drm_kms_mode& m) { m.flags |= 9u << 14; }), MODE_BAD},
        {"clock 0 before bad timings", with([](drm_kms_mode& m) { m.clock = 0; m.htotal = 0; m.vdisplay = 0; }),
         MODE_CLOCK_LOW},
        {"hdisplay 0", with([](drm_kms_mode& m) { m.hdisplay = 0; }), MODE_H_ILLEGAL},
        {"hsync before the picture ends", with([](drm_kms_mode& m) { m.hsync_start = 1919; }), MODE_H_ILLEGAL},
        {"hsync ends before it starts", with([](drm_kms_mode& m) { m.hsync_end = 2007; }), MODE_H_ILLEGAL},
        {"htotal inside the sync", with([](drm_kms_mode& m) { m.htotal = 2051; }), MODE_H_ILLEGAL},
        {"zero-width syncs and porches", with([](drm_kms_mode& m) { m.hsync_start = m.hsync_end = m.htotal = 1920; }),
         MODE_OK},
        {"horizontal before vertical", with([](drm_kms_mode& m) { m.hdisplay = 0; m.vdisplay = 0; }), MODE_H_ILLEGAL},
        {"vdisplay 0", with([](drm_kms_mode& m) { m.vdisplay = 0; }), MODE_V_ILLEGAL},
        {"vsync before the picture ends", with([](drm_kms_mode& m) { m.vsync_start = 1079; }), MODE_V_ILLEGAL},
        {"vsync ends before it starts", with([](drm_kms_mode& m) { m.vsync_end = 1083; }), MODE_V_ILLEGAL},
        {"vtotal inside the sync", with([](drm_kms_mode& m) { m.vtotal = 1088; }), MODE_V_ILLEGAL},
        {"the hook refuses", with([](drm_kms_mode& m) { m.clock = 297000; }), MODE_CLOCK_HIGH},
        {"the hook is not asked after a failure", with([](drm_kms_mode& m) { m.clock = 297000; m.vtotal = 1; }),
         MODE_V_ILLEGAL},
    };
    // Zeroed so that mode_valid is the one hook set. The device keeps only a pointer to this
    // local, which therefore has to outlive the run below.
    drm_kms_config_funcs funcs = {};
    funcs.mode_valid = reject_fast_clocks;
    run_modes([&] {
        dev.mode_config.funcs = &funcs;
        for (const auto& c : cases)
            EXPECT_EQ(drm_mode_check(&dev, &c.mode), c.status) << c.what;
        // Without the hook a sound mode is fine at any clock.
        dev.mode_config.funcs = nullptr;
        // Index 19 is the row "the hook refuses", at 297000 kHz. Adding or removing a row above it
        // shifts the index, and this line would then test some other mode.
        EXPECT_EQ(drm_mode_check(&dev, &cases[19].mode), MODE_OK);
    });
}

// A limit applies only when it is positive; 0 or a negative number leaves that direction
// unbounded. The two directions are independent, so {0, 1079} still fails on height. A size equal
// to the limit fits, and when both are exceeded the width is reported.
TEST(ModeSizeLimits, WidthIsCheckedFirst)
{
    const drm_kms_mode m = mode_with(t1080p);
    const struct {
        int max_width, max_height;
        drm_mode_status status;
    } cases[] = {
        {1920, 1080, MODE_OK}, {1919, 1080, MODE_VIRTUAL_X}, {1920, 1079, MODE_VIRTUAL_Y}, {1000, 1000, MODE_VIRTUAL_X},
        {0, 1079, MODE_VIRTUAL_Y}, {1919, 0, MODE_VIRTUAL_X}, {0, 0, MODE_OK}, {-1, -1, MODE_OK},
    };
    for (const auto& c : cases)
        EXPECT_EQ(drm_mode_check_size(&m, c.max_width, c.max_height), c.status) << c.max_width << "x" << c.max_height;
}

using ModeStatusText = SimTest;

TEST_F(ModeStatusText, NamesEveryStatusAndWarnsOutside)
{
    // Samples from both ends of the range, -3 to 36, and from between. The negative statuses are
    // the reason the lookup cannot use the status directly as an index.
    const std::pair<int, const char*> cases[] = {
        {-3, "STALE"}, {-2, "BAD"},        {-1, "ERROR"},        {0, "OK"},          {3, "H_ILLEGAL"},
        {11, "VIRTUAL_X"}, {16, "CLOCK_LOW"}, {29, "PANEL"}, {35, "NO_STEREO"}, {36, "NO_420"},
    };
    run([&] {
        for (const auto& [status, name] : cases)
            EXPECT_STREQ(drm_mode_status_text(status), name) << status;
        // An empty log at this point means the valid statuses warned about nothing, so the two
        // warnings counted below belong to the two calls just outside the range, 37 and -4.
        EXPECT_EQ(board(), "");
        EXPECT_STREQ(drm_mode_status_text(37), "");
        EXPECT_STREQ(drm_mode_status_text(-4), "");
        EXPECT_EQ(count_of(board(), "WARNING: at drivers/gpu/drm/drm_modes:1241"), 2u) << board();
    });
}

// ---------------------------------------------------------------------------
// The user record.

using UserModeRecord = ModesTest;

// Sends a record in through drm_mode_from_user and back out through drm_mode_to_user, then
// compares bytes. Two fields change on the way: the aspect moves from the flags into its own field
// and back, and the refresh is calculated afresh.
TEST_F(UserModeRecord, RoundTripKeepsEveryField)
{
    // Distinct values in every field, in a mode that passes validation.
    drm_kms_mode_info in = {};
    in.clock = 0x7fffffff;
    // Filled in the record's own order: hdisplay, hsync_start, hsync_end, htotal, hskew, then the
    // vertical four and vscan. The copy relies on these ten 16-bit fields lying next to each
    // other. The values rise within each direction, as validation demands, and differ so that
    // swapped fields would show.
    u16 timings[10] = {1000, 1001, 1002, 1003, 7, 2000, 2001, 2002, 2003, 3};
    std::memcpy(&in.hdisplay, timings, sizeof(timings));
    // Deliberately not the real rate. The value is accepted but not kept, which is why the
    // expected record below gets a calculated one.
    in.vrefresh = 12345;
    in.flags = DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_PVSYNC | DRM_MODE_FLAG_HSKEW | DRM_MODE_FLAG_DBLCLK |
               DRM_MODE_FLAG_3D_L_DEPTH | (DRM_MODE_PICTURE_ASPECT_64_27 << 19);
    in.type = DRM_MODE_TYPE_PREFERRED | DRM_MODE_TYPE_DRIVER;
    // Fills 31 of the 32 name bytes, 'A' up to '_'. The last stays 0 from the initializer and ends
    // the string.
    for (int i = 0; i < 31; i++)
        in.name[i] = static_cast<char>('A' + i);

    run_modes([&] {
        drm_kms_mode mode = {};
        ASSERT_EQ(drm_mode_from_user(&dev, &mode, &in), 0);
        EXPECT_EQ(mode.picture_aspect, DRM_MODE_PICTURE_ASPECT_64_27);
        EXPECT_EQ(mode.flags & DRM_MODE_FLAG_PIC_AR_MASK, 0u) << "the aspect leaves the mode flags";
        EXPECT_EQ(mode.status, MODE_OK);
        // vscan is 3, so the total of 2003 lines becomes 6009. A 0 here would mean the conversion
        // had skipped the CRTC step.
        EXPECT_EQ(mode.crtc_vtotal, 2003 * 3) << "CRTC timings are computed";

        drm_kms_mode_info out;
        // The pattern makes any byte that drm_mode_to_user fails to write visible to the memcmp,
        // padding included.
        std::memset(&out, 0xa5, sizeof(out));
        drm_mode_to_user(&out, &mode);
        drm_kms_mode_info want = in;
        want.vrefresh = static_cast<u32>(drm_mode_refresh_hz(&mode));
        EXPECT_EQ(std::memcmp(&out, &want, sizeof(out)), 0) << "every byte but the refresh comes back";

        // Every aspect value and none.
        for (u32 aspect = 0; aspect <= 4; aspect++) {
            drm_kms_mode_info rec = in;
            // The old aspect has to be cleared first, since the record already carries 64:27 and
            // OR-ing another value over it would mix the two.
            rec.flags = (rec.flags & ~DRM_MODE_FLAG_PIC_AR_MASK) | aspect << 19;
            drm_kms_mode m = {};
            ASSERT_EQ(drm_mode_from_user(&dev, &m, &rec), 0) << aspect;
            EXPECT_EQ(m.picture_aspect, static_cast<int>(aspect));
            drm_mode_to_user(&out, &m);
            EXPECT_EQ(out.flags, rec.flags) << aspect;
        }
        EXPECT_EQ(board(), "");
    });
}

TEST_F(UserModeRecord, FromUserRefusesWhatNoModeCanBe)
{
    // The good record is itself produced by drm_mode_to_user, so each refusal comes from the one
    // field that its row changes.
    const drm_kms_mode reference = mode_with(t1080p);
    drm_kms_mode_info good = {};
    drm_mode_to_user(&good, &reference);
    auto with = [&](auto change) { return changed(good, change); };
    // Numbers that do not fit a signed int give -ERANGE; bad flags, aspects or timings give
    // -EINVAL. The aspect takes the four bits from 19 to 22, with 4 the highest value accepted,
    // and bit 23 lies just above it.
    const struct {
        const char* what;
        drm_kms_mode_info rec;
        int result;
    } cases[] = {
        {"1080p", good, 0},
        {"largest clock", with([](drm_kms_mode_info& r) { r.clock = 0x7fffffff; }), 0},
        {"clock above the largest int", with([](drm_kms_mode_info& r) { r.clock = 0x80000000u; }), -ERANGE},
        {"refresh above the largest int", with([](drm_kms_mode_info& r) { r.vrefresh = 0xffffffffu; }), -ERANGE},
        {"aspect value 5", with([](drm_kms_mode_info& r) { r.flags |= 5u << 19; }), -EINVAL},
        {"aspect value 15", with([](drm_kms_mode_info& r) { r.flags |= 15u << 19; }), -EINVAL},
        {"broadcast", with([](drm_kms_mode_info& r) { r.flags |= DRM_MODE_FLAG_BCAST; }), -EINVAL},
        {"flags above the aspect", with([](drm_kms_mode_info& r) { r.flags |= 1u << 23; }), -EINVAL},
        {"no clock", with([](drm_kms_mode_info& r) { r.clock = 0; }), -EINVAL},
        {"vertical order", with([](drm_kms_mode_info& r) { r.vtotal = 1; }), -EINVAL},
        {"unknown type bits are dropped", with([](drm_kms_mode_info& r) { r.type = 0xff; }), 0},
    };
    run_modes([&] {
        for (const auto& c : cases) {
            drm_kms_mode m = {};
            EXPECT_EQ(drm_mode_from_user(&dev, &m, &c.rec), c.result) << c.what;
            // Type bits are masked before validation. Otherwise 0xff would be refused, as
            // drm_mode_check does with type 0x10 on its own.
            if (c.result == 0) {
                EXPECT_EQ(m.type & ~DRM_MODE_TYPE_ALL, 0) << c.what;
            }
        }
    });
}

TEST_F(UserModeRecord, NamesAreBoundedBothWays)
{
    run_modes([&] {
        const drm_kms_mode reference = mode_with(t1080p);
        drm_kms_mode_info rec = {};
        drm_mode_to_user(&rec, &reference);
        // All 32 bytes are filled, so the incoming name has no terminator. The mode must keep 31
        // characters and end the string itself.
        std::memset(rec.name, 'N', sizeof(rec.name));
        drm_kms_mode m;
        std::memset(&m, 0, sizeof(m));
        ASSERT_EQ(drm_mode_from_user(&dev, &m, &rec), 0);
        EXPECT_EQ(std::string(m.name), std::string(31, 'N'));

        // A kernel name without its terminator stops at 31 bytes; the rest
        // of the user's field is zero, never left-over bytes.
        std::memset(m.name, 'K', sizeof(m.name));
        drm_kms_mode_info out;
        std::memset(&out, 0xa5, sizeof(out));
        drm_mode_to_user(&out, &m);
        EXPECT_EQ(std::string(out.name), std::string(31, 'K'));
        // out still holds the 31 K's of the previous call, so a copy that stopped after "short"
        // would leave them behind from byte 6 on.
        std::strcpy(m.name, "short");
        drm_mode_to_user(&out, &m);
        for (size_t i = 5; i < sizeof(out.name); i++)
            EXPECT_EQ(out.name[i], 0) << i;
    });
}

TEST_F(UserModeRecord, AnUnknownAspectWarnsAndIsLeftOut)
{
    run_modes([&] {
        drm_kms_mode m = mode_with(t1080p);
        // 9 is above the highest aspect, 4. The conversion has no way to report failure, so it
        // warns and writes the flags without any aspect bits; the rest of the record is still
        // filled.
        m.picture_aspect = 9;
        drm_kms_mode_info out = {};
        drm_mode_to_user(&out, &m);
        EXPECT_EQ(out.flags, t1080p.flags);
        EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/drm_modes:1934")) << board();
        EXPECT_TRUE(board_has("Invalid aspect ratio (09) on mode")) << board();
    });
}

// ---------------------------------------------------------------------------
// Generated timings at their edges (the oracles check the common ground).

using GeneratedModes = ModesTest;

TEST_F(GeneratedModes, CvtOfTheReferenceSizes)
{
    run_modes([&] {
        // A refresh of 0 stands for 60, so the second row repeats the first. Reduced blanking
        // shortens htotal from 2576 to 2080, which lowers the clock from 173000 to 138500 kHz at
        // nearly the same rate, and it reverses both sync polarities.
        struct {
            int refresh;
            bool reduced;
            timings want;
        } cases[] = {
            {60, false, {173000, 1920, 2048, 2248, 2576, 1080, 1083, 1088, 1120, DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_PVSYNC}},
            {0, false, {173000, 1920, 2048, 2248, 2576, 1080, 1083, 1088, 1120, DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_PVSYNC}},
            {60, true, {138500, 1920, 1968, 2000, 2080, 1080, 1083, 1088, 1111, DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_NVSYNC}},
        };
        for (const auto& c : cases) {
            drm_kms_mode* m = drm_mode_make_cvt(&dev, 1920, 1080, c.refresh, c.reduced, false, false);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(timings_of(m), c.want) << c.refresh << (c.reduced ? " reduced" : "");
            EXPECT_STREQ(m->name, "1920x1080");
            drm_mode_free(&dev, m);
        }
        // Margins: 1.8% of each side, the horizontal one a multiple of 8.
        drm_kms_mode* m = drm_mode_make_cvt(&dev, 1920, 1080, 60, false, false, true);
        // 1920 x 1.8% = 34.56, rounded down to a multiple of 8, is 32; 1080 x 1.8% = 19.44 gives
        // 19. Both sides are added to the active size, so the name shows the enlarged picture.
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->hdisplay, 1920 + 2 * 32);
        EXPECT_EQ(m->vdisplay, 1080 + 2 * 19);
        EXPECT_STREQ(m->name, "1984x1118");
        drm_mode_free(&dev, m);
    });
}

TEST_F(GeneratedModes, InterlacedGtfIsAWholeFrame)
{
    run_modes([&] {
        // The progressive twin is made with the same request, to show that the interlace flag
        // comes from the argument alone.
        drm_kms_mode* p = drm_mode_make_gtf(&dev, 1920, 1080, 60, false, false);
        drm_kms_mode* i = drm_mode_make_gtf(&dev, 1920, 1080, 60, true, false);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(i, nullptr);
        EXPECT_TRUE(i->flags & DRM_MODE_FLAG_INTERLACE);
        EXPECT_STREQ(i->name, "1920x1080i");
        EXPECT_EQ(i->vdisplay, 1080);
        EXPECT_EQ(i->vsync_start, 1081);
        EXPECT_EQ(i->vsync_end, 1084);
        EXPECT_EQ(i->vtotal % 2, 0) << "two fields of whole lines";
        EXPECT_GT(i->vtotal, i->vsync_end);
        EXPECT_EQ(drm_mode_refresh_hz(i), 120) << "the request is the frame rate; the refresh counts fields";
        EXPECT_EQ(drm_mode_check(&dev, i), MODE_OK);
        // Ties the generator to the CRTC step: the mode stores whole-frame lines, and the halving
        // flag turns 1080 into 540 per field.
        drm_mode_compute_crtc_timings(i, CRTC_INTERLACE_HALVE_V);
        EXPECT_EQ(i->crtc_vdisplay, 540) << "each field carries half the picture";
        EXPECT_EQ(p->flags & DRM_MODE_FLAG_INTERLACE, 0u);
        EXPECT_EQ(p->flags, DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_PVSYNC);
        drm_mode_free(&dev, p);
        drm_mode_free(&dev, i);
    });
}

TEST_F(GeneratedModes, CustomGtfParametersTurnThePolarity)
{
    run_modes([&] {
        drm_kms_mode* d = drm_mode_make_gtf(&dev, 1280, 1024, 60, false, false);
        // The four trailing numbers shape the horizontal blanking only. So htotal has to differ
        // from the default mode while vtotal stays equal, and both sync polarities are the reverse
        // of default GTF's.
        drm_kms_mode* c = drm_mode_make_gtf_custom(&dev, 1280, 1024, 60, false, false, 3000, 140, 128, 40);
        ASSERT_NE(d, nullptr);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->flags, DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_NVSYNC);
        EXPECT_EQ(c->vtotal, d->vtotal) << "the vertical timing does not depend on them";
        EXPECT_NE(c->htotal, d->htotal);
        drm_mode_free(&dev, d);
        drm_mode_free(&dev, c);
    });
}

// Sizes of 0 give no mode; rates that leave no time for a line, and monitor
// parameters that leave no room for the picture, give none either instead
// of a division by zero.
TEST_F(GeneratedModes, ImpossibleRequestsGiveNoMode)
{
    run_modes([&] {
        EXPECT_EQ(drm_mode_make_cvt(&dev, 0, 1080, 60, false, false, false), nullptr);
        EXPECT_EQ(drm_mode_make_cvt(&dev, 1920, 0, 60, true, false, false), nullptr);
        EXPECT_EQ(drm_mode_make_gtf(&dev, 0, 1080, 60, false, false), nullptr);
        EXPECT_EQ(drm_mode_make_gtf(&dev, 1920, 0, 60, false, false), nullptr);
        // At 2000 Hz a frame lasts 500 us, less than the 550 us that CVT and GTF reserve for
        // vertical sync and back porch. Reduced blanking needs 460 us, so it takes 2200 Hz, or
        // 454.5 us, to run out.
        EXPECT_EQ(drm_mode_make_cvt(&dev, 1920, 1080, 2000, false, false, false), nullptr);
        EXPECT_EQ(drm_mode_make_cvt(&dev, 1920, 1080, 2200, true, false, false), nullptr);
        EXPECT_EQ(drm_mode_make_cvt(&dev, 1920, 1080, -60, false, false, false), nullptr);
        EXPECT_EQ(drm_mode_make_cvt(&dev, 1920, -3, 60, false, false, false), nullptr);
        // Unlike CVT, GTF has no default rate: 0 is refused here, whereas drm_mode_make_cvt reads
        // it as 60.
        EXPECT_EQ(drm_mode_make_gtf(&dev, 1920, 1080, 0, false, false), nullptr);
        EXPECT_EQ(drm_mode_make_gtf(&dev, 1920, 1080, 2000, false, false), nullptr);
        EXPECT_EQ(drm_mode_make_gtf_custom(&dev, 1920, 1080, 60, false, false, 0, 255, 255, 255), nullptr);
        EXPECT_EQ(drm_mode_make_gtf_custom(&dev, 1920, 1080, 60, false, false, 0, 200, 255, 200), nullptr);

        // Out of memory.
        kfree(kmalloc(sizeof(drm_kms_mode), ALLOC_KERNEL));
        // From here on the allocator cannot get new memory from the system, but it can still hand
        // out what it already holds. That remainder has to be used up before a mode allocation
        // fails.
        machine().fail_calls("AllocPages", 1000000);
        machine().fail_calls("KernelAlloc", 1000000);
        drm_kms_mode* hold[256];
        size_t held = 0;
        // The slot that receives the null is not counted, so held is the number of modes that must
        // be freed.
        while (held < 256 && (hold[held] = drm_mode_alloc(&dev)))
            held++;
        // Stopping below 256 proves that an allocation really failed. Had the array filled up
        // first, the null checks below would say nothing.
        ASSERT_LT(held, 256u);
        EXPECT_EQ(drm_mode_make_cvt(&dev, 1920, 1080, 60, false, false, false), nullptr);
        EXPECT_EQ(drm_mode_make_gtf(&dev, 1920, 1080, 60, false, false), nullptr);
        EXPECT_EQ(drm_mode_duplicate(&dev, hold[0]), nullptr);
        while (held)
            drm_mode_free(&dev, hold[--held]);
    });
}

// ---------------------------------------------------------------------------
// DMT lookups.

using DmtModes = ModesTest;

TEST_F(DmtModes, FindMatchesSizeRefreshAndBlanking)
{
    // Size, rate and blanking must all match. 1280x800 at 60 Hz exists in both blankings and the
    // flag chooses between 71000 and 83500 kHz, while 1920x1080 has no reduced entry. The 87 Hz of
    // 1024x768 is a field rate, as drm_mode_refresh_hz counts interlaced modes.
    const struct {
        int width, height, refresh;
        bool reduced;
        int clock;  // 0: none
    } cases[] = {
        {1024, 768, 60, false, 65000}, {1280, 800, 60, true, 71000},  {1280, 800, 60, false, 83500},
        {1366, 768, 60, false, 85500}, {1024, 768, 87, false, 44900}, {1920, 1200, 120, true, 317000},
        {800, 600, 120, false, 0},     {1280, 1280, 60, false, 0},    {1920, 1080, 60, true, 0},
    };
    run_modes([&] {
        for (const auto& c : cases) {
            drm_kms_mode* m = drm_dmt_mode_find(&dev, c.width, c.height, c.refresh, c.reduced);
            std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + "@" +
                               std::to_string(c.refresh) + (c.reduced ? "R" : "");
            if (!c.clock) {
                EXPECT_EQ(m, nullptr) << what;
                continue;
            }
            ASSERT_NE(m, nullptr) << what;
            EXPECT_EQ(m->clock, c.clock) << what;
            EXPECT_EQ(m->type, DRM_MODE_TYPE_DRIVER) << what;
            // The result is a separate mode on no list. It belongs to the caller, who frees it.
            EXPECT_TRUE(list_unlinked(&m->head)) << what;
            drm_mode_free(&dev, m);
        }
    });
}

TEST_F(DmtModes, ConnectorsGetTheModesUpTo61HzThatFit)
{
    // Counts straight from the DMT table with the same rule the connector should apply: at most 61
    // Hz, and a size limit that works only when both numbers are positive. That is why {-5, 768}
    // expects the full count.
    auto expected_count = [](int max_w, int max_h) {
        int n = 0;
        for (const auto& m : drm_dmt_modes)
            if (drm_mode_refresh_hz(&m) <= 61 && (!(max_w > 0 && max_h > 0) || (m.hdisplay <= max_w && m.vdisplay <= max_h)))
                n++;
        return n;
    };
    const struct {
        int max_width, max_height, count;
    } cases[] = {
        {1024, 768, 5},  // 640x480, 800x600@56 and @60, 848x480, 1024x768
        {0, 0, expected_count(0, 0)},
        {-5, 768, expected_count(0, 0)},
        {1920, 1200, expected_count(1920, 1200)},
    };
    // Anchors the calculated counts to a fixed number, so a mistake shared by the lambda and the
    // driver, or a shortened table, does not go unnoticed.
    EXPECT_EQ(cases[1].count, 34);
    run_modes([&] {
        for (const auto& c : cases) {
            // The probed list is changed under the mode_config mutex, which run_modes has set up.
            zuv_mutex_acquire(&dev.mode_config.mutex);
            EXPECT_EQ(drm_connector_add_dmt_modes(&connector, c.max_width, c.max_height), c.count);
            zuv_mutex_release(&dev.mode_config.mutex);
            auto modes = modes_in(&connector.probed_modes);
            ASSERT_EQ(static_cast<int>(modes.size()), c.count);
            for (drm_kms_mode* m : modes) {
                EXPECT_LE(drm_mode_refresh_hz(m), 61) << m->name;
                if (c.max_width > 0 && c.max_height > 0) {
                    EXPECT_LE(m->hdisplay, c.max_width) << m->name;
                    EXPECT_LE(m->vdisplay, c.max_height) << m->name;
                }
            }
            // Emptied after each row, as the call adds to the list and the next count must start
            // from nothing.
            free_list(&connector.probed_modes);
        }
        EXPECT_EQ(board(), "");
    });
}
