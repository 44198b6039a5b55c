// Generated timings against independent generators of the same standards:
// CVT against the `cvt` program, GTF against the `gtf` program and the DMT
// table against the DMT list of `edid-decode`. scripts/install-deps.sh
// installs all three.
#include "drm/oracle_programs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

using namespace vmod;

namespace {

// The timings of the first "Modeline" line: the clock in MHz with two
// decimals, eight timings, then "interlace" and the sync polarities in
// either case.
bool parse_modeline(const std::string& text, timings* t)
{
    size_t at = text.find("Modeline");
    if (at == std::string::npos)
        return false;
    std::istringstream in(text.substr(at, text.find('\n', at) - at));
    std::string word, name;
    double mhz;
    in >> word >> name >> mhz >> t->hdisplay >> t->hsync_start >> t->hsync_end >> t->htotal >> t->vdisplay >>
        t->vsync_start >> t->vsync_end >> t->vtotal;
    if (!in)
        return false;
    t->clock = static_cast<int>(std::lround(mhz * 1000));
    t->flags = 0;
    while (in >> word) {
        for (char& c : word)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (word == "interlace")
            t->flags |= DRM_MODE_FLAG_INTERLACE;
        else if (word == "+hsync")
            t->flags |= DRM_MODE_FLAG_PHSYNC;
        else if (word == "-hsync")
            t->flags |= DRM_MODE_FLAG_NHSYNC;
        else if (word == "+vsync")
            t->flags |= DRM_MODE_FLAG_PVSYNC;
        else if (word == "-vsync")
            t->flags |= DRM_MODE_FLAG_NVSYNC;
    }
    return true;
}

// The timings each command prints; on a failure, fewer, and what went wrong.
std::vector<timings> modelines_of(const std::vector<std::string>& commands, std::string* failure)
{
    std::vector<std::string> outputs = outputs_of(commands);
    std::vector<timings> modelines;
    for (size_t i = 0; i < commands.size(); i++) {
        timings t = {};
        if (i >= outputs.size() || !parse_modeline(outputs[i], &t)) {
            *failure = commands[i] + " printed: " + (i < outputs.size() ? outputs[i] : "nothing");
            break;
        }
        modelines.push_back(t);
    }
    return modelines;
}

struct size_case {
    int width, height, refresh;
    bool reduced = false, interlaced = false;
};

std::string describe(const size_case& c)
{
    return std::to_string(c.width) + "x" + std::to_string(c.height) + (c.interlaced ? "i" : "") + "@" +
           std::to_string(c.refresh) + (c.reduced ? " reduced" : "");
}

// Where the integer CVT here and the cvt program part ways, and why.
enum class cvt_oracle {
    same,
    // The line period is kept to a picosecond and truncated, so the clock
    // rounds down to the 250 kHz step above the one the exact period gives
    // (the standard's own DMT entry for 1024x768@120 reduced has that
    // clock, 115.5 MHz).
    clock_step_above,
    // The truncated period gives one line more of vertical blanking.
    line_more,
    // cvt shows a 1360x768 timing as 1366 wide with the syncs one pixel
    // earlier, as this system's EDID code does with its standard timings.
    shown_1366_wide,
};

}  // namespace

using CvtTimings = ModesTest;

// Sizes of every vertical sync class (4:3, 16:9, 16:10, 5:4, 15:9 and
// others), widths that are no multiple of 8, refresh rates from 24 to 120
// Hz, both blankings and interlaced frames. The standard rounds a width down
// to a multiple of 8; cvt rounds it up, so it is given the rounded-down width.
TEST_F(CvtTimings, EqualThoseOfTheCvtProgram)
{
    ASSERT_TRUE(have_program("cvt")) << "the cvt program is missing: run scripts/install-deps.sh";
    const struct {
        size_case size;
        cvt_oracle oracle;
    } cases[] = {
        {{1920, 1080, 60}, cvt_oracle::same},
        {{1920, 1080, 60, true}, cvt_oracle::same},
        {{2560, 1440, 60, true}, cvt_oracle::same},
        {{2560, 1440, 60}, cvt_oracle::same},
        {{3840, 2160, 30}, cvt_oracle::same},
        {{3840, 2160, 60, true}, cvt_oracle::same},
        {{1366, 768, 60}, cvt_oracle::shown_1366_wide},
        {{1366, 768, 60, true}, cvt_oracle::shown_1366_wide},
        {{1280, 720, 50}, cvt_oracle::same},
        {{1280, 720, 60}, cvt_oracle::same},
        {{1024, 768, 60}, cvt_oracle::same},
        {{1024, 768, 85}, cvt_oracle::same},
        {{1024, 768, 120, true}, cvt_oracle::clock_step_above},
        {{800, 600, 72}, cvt_oracle::same},
        {{640, 480, 60}, cvt_oracle::same},
        {{1280, 1024, 75}, cvt_oracle::same},
        {{1280, 768, 60}, cvt_oracle::same},
        {{1440, 900, 60, true}, cvt_oracle::same},
        {{1680, 1050, 60}, cvt_oracle::same},
        {{1920, 1200, 60, true}, cvt_oracle::same},
        {{1600, 1200, 85}, cvt_oracle::line_more},
        {{1023, 767, 60}, cvt_oracle::same},
        {{1111, 555, 75}, cvt_oracle::same},
        {{1921, 1081, 60}, cvt_oracle::same},
        {{1850, 1000, 120, true}, cvt_oracle::same},
        {{720, 400, 70}, cvt_oracle::same},
        {{1920, 1080, 24}, cvt_oracle::same},
        {{4096, 2160, 60, true}, cvt_oracle::same},
        {{1920, 1080, 60, false, true}, cvt_oracle::same},
        {{1920, 1080, 50, false, true}, cvt_oracle::same},
        {{720, 576, 50, false, true}, cvt_oracle::same},
        {{1024, 768, 43, false, true}, cvt_oracle::same},
    };
    std::vector<std::string> commands;
    for (const auto& [c, oracle] : cases)
        commands.push_back(std::string("cvt") + (c.reduced ? " -r" : "") + (c.interlaced ? " -i" : "") + " " +
                           std::to_string(c.width / 8 * 8) + " " + std::to_string(c.height) + " " +
                           std::to_string(c.refresh));
    std::string failure;
    std::vector<timings> expected = modelines_of(commands, &failure);
    ASSERT_EQ(expected.size(), std::size(cases)) << failure;
    for (size_t i = 0; i < std::size(cases); i++) {
        const std::string& command = commands[i];
        timings& t = expected[i];
        switch (cases[i].oracle) {
        case cvt_oracle::same: break;
        case cvt_oracle::clock_step_above: t.clock += 250; break;
        case cvt_oracle::line_more: t.vtotal += 1; break;
        case cvt_oracle::shown_1366_wide:
            ASSERT_EQ(t.hdisplay, 1366) << command;
            t.hdisplay = 1360;
            t.hsync_start += 1;
            t.hsync_end += 1;
            break;
        }
    }
    run_modes([&] {
        for (size_t i = 0; i < std::size(cases); i++) {
            const size_case& c = cases[i].size;
            drm_kms_mode* mode = drm_mode_make_cvt(&dev, c.width, c.height, c.refresh, c.reduced, c.interlaced, false);
            ASSERT_NE(mode, nullptr) << describe(c);
            EXPECT_EQ(timings_of(mode), expected[i]) << describe(c);
            drm_mode_free(&dev, mode);
        }
    });
}

using GtfTimings = ModesTest;

// The gtf program corrects the line period once more after rounding the
// line count, as the standard's last steps do; the integer form here keeps
// the first estimate. The timings are the same; the clocks differ by that
// correction, less than one line's share of the frame, plus the program's
// rounding to 10 kHz. The standard rounds a width to the nearest multiple
// of 8, halves up; gtf rounds halves to even (1364 to 1360), so it is given
// the rounded width.
TEST_F(GtfTimings, EqualThoseOfTheGtfProgram)
{
    ASSERT_TRUE(have_program("gtf")) << "the gtf program is missing: run scripts/install-deps.sh";
    const size_case cases[] = {
        {1920, 1080, 60}, {1366, 768, 60}, {3840, 2160, 30}, {2560, 1440, 60}, {1024, 768, 60}, {1024, 768, 75},
        {1024, 768, 85},  {800, 600, 56},  {800, 600, 72},   {640, 480, 60},   {1280, 1024, 60}, {1280, 1024, 75},
        {1600, 1200, 60}, {1280, 720, 50}, {1920, 1200, 60}, {1440, 900, 75},  {1023, 767, 60},  {1111, 555, 60},
        {720, 480, 60},   {1680, 1050, 60}, {2048, 1536, 60}, {1921, 1081, 24}, {3840, 2160, 60}, {1364, 768, 120},
    };
    std::vector<std::string> commands;
    for (const auto& c : cases)
        commands.push_back("gtf " + std::to_string((c.width + 4) / 8 * 8) + " " + std::to_string(c.height) + " " +
                           std::to_string(c.refresh));
    std::string failure;
    std::vector<timings> expected = modelines_of(commands, &failure);
    ASSERT_EQ(expected.size(), std::size(cases)) << failure;
    run_modes([&] {
        for (size_t i = 0; i < std::size(cases); i++) {
            const auto& c = cases[i];
            drm_kms_mode* mode = drm_mode_make_gtf(&dev, c.width, c.height, c.refresh, false, false);
            ASSERT_NE(mode, nullptr) << describe(c);
            timings got = timings_of(mode);
            timings want = expected[i];
            EXPECT_NEAR(got.clock, want.clock, want.clock / want.vtotal + 5) << describe(c);
            got.clock = want.clock;
            EXPECT_EQ(got, want) << describe(c);
            drm_mode_free(&dev, mode);
        }
    });
}

using DmtTable = ModesTest;

// Every row against the standard's own list: size, clock and timings, the
// borders of 640x480@60 folded into its porches, the interlaced row as a
// frame of two fields. Sync polarities follow the table's own rule
// (1920x1080@60 positive, as the standard has it).
TEST_F(DmtTable, RowsAreTheStandardTimingsInOrder)
{
    ASSERT_TRUE(have_program("edid-decode")) << "edid-decode is missing: run scripts/install-deps.sh";
    std::vector<std::string> commands;
    std::istringstream list(output_of("edid-decode --list-dmts"));
    for (std::string line; std::getline(list, line);)
        if (line.rfind("DMT ", 0) == 0)
            commands.push_back("edid-decode --dmt " + line.substr(4, line.find(':') - 4));
    std::vector<std::string> outputs = outputs_of(commands);
    std::vector<timings> expected;
    for (const std::string& detail : outputs) {
        decoded_timing d;
        ASSERT_TRUE(parse_decoded_timing(detail.substr(0, detail.find('\n')), detail, &d)) << detail;
        // The polarities are checked against the stored ones below.
        timings t = d.t;
        t.flags &= DRM_MODE_FLAG_INTERLACE;
        expected.push_back(t);
    }
    ASSERT_EQ(expected.size(), drm_dmt_mode_count);

    // Polarities by size (and refresh where rows of a size differ).
    auto polarity = [](const drm_kms_mode& m) {
        int hz = drm_mode_refresh_hz(&m);
        bool rb = drm_mode_is_reduced_shape(&m) || hz == 120;
        std::pair<int, int> size = {m.hdisplay, m.vdisplay};
        u32 both_negative = DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_NVSYNC;
        u32 h_positive = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_NVSYNC;
        u32 v_positive = DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_PVSYNC;
        if ((size == std::pair{640, 480}) || (size == std::pair{1024, 768} && (hz == 60 || hz == 70)))
            return both_negative;
        if (rb || size == std::pair{640, 350} || size.first == 4096)
            return h_positive;
        const std::pair<int, int> v_positive_sizes[] = {{640, 400},   {720, 400},   {1280, 768},  {1280, 800},
                                                        {1400, 1050}, {1440, 900},  {1680, 1050}, {1792, 1344},
                                                        {1856, 1392}, {1920, 1200}, {1920, 1440}, {2560, 1600}};
        for (auto s : v_positive_sizes)
            if (s == size)
                return v_positive;
        return DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC;
    };
    run_modes([&] {
        for (u32 i = 0; i < drm_dmt_mode_count; i++) {
            const drm_kms_mode& m = drm_dmt_modes[i];
            timings want = expected[i];
            want.flags |= polarity(m);
            EXPECT_EQ(timings_of(&m), want) << "row " << i << " " << m.name;
            EXPECT_EQ(m.type, DRM_MODE_TYPE_DRIVER) << m.name;
            drm_kms_mode named = m;
            drm_mode_make_name(&named);
            EXPECT_STREQ(m.name, named.name);
        }
    });
}
