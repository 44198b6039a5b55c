// Command-line mode strings and the modes made from them.
#include "drm/modes_support.h"

#include <cstring>
#include <functional>

using namespace vmod;

namespace {

using record_change = std::function<void(drm_kms_cmdline_mode&)>;

// Builds the record a string should give: everything zero, the orientation unknown, then the row's
// changes. The null-string case at the end of GrammarTable holds the parser to this same starting
// state, so a default changed there has to change here too.
drm_kms_cmdline_mode parsed(const record_change& change)
{
    drm_kms_cmdline_mode r;
    std::memset(&r, 0, sizeof(r));
    r.orientation = DRM_MODE_PANEL_ORIENTATION_UNKNOWN;
    change(r);
    return r;
}

// Makes the change for a string with a size. The lambda copies w, h and more, since the temporary
// behind the reference is gone by the time the table's loop runs it; more goes last, so it can
// override what is set here.
record_change size(int w, int h, const record_change& more = [](drm_kms_cmdline_mode&) {})
{
    return [=](drm_kms_cmdline_mode& r) {
        r.specified = true;
        r.width = w;
        r.height = h;
        more(r);
    };
}

// Two records count as equal when this text is equal, so a field missing from the format is a
// field the tests don't compare. It also makes a mismatch readable, and ignores padding and bytes
// after the name's terminator.
std::string dump(const drm_kms_cmdline_mode& r)
{
    char buf[512];
    std::snprintf(buf, sizeof(buf),
                  "name '%s' specified %d refresh %d/%d depth %d/%d size %dx%d rb %d il %d cvt %d margins %d force %d "
                  "rotation 0x%x orientation %d margins %d %d %d %d",
                  r.name, r.specified, r.refresh_specified, r.refresh_hz, r.depth_specified, r.depth, r.width,
                  r.height, r.reduced_blanking, r.interlaced, r.use_cvt, r.with_margins, r.force_state, r.rotation,
                  r.orientation, r.margin_left, r.margin_right, r.margin_top, r.margin_bottom);
    return buf;
}

}  // namespace

TEST(CommandLineMode, GrammarTable)
{
    const auto none = [](drm_kms_cmdline_mode&) {};
    const struct {
        const char* option;
        // Decides what a final D means: forced on digitally for DVI-I and HDMI-B, plainly forced
        // on for HDMI-A.
        int connector_type;
        bool ok;
        // Applied to the cleared record, and only for rows with ok true; refused strings carry
        // none as a filler.
        record_change want;
    } cases[] = {
        {"1024x768", DRM_MODE_CONNECTOR_VGA, true, size(1024, 768)},
        {"1024x768@60", DRM_MODE_CONNECTOR_VGA, true,
         size(1024, 768, [](auto& r) { r.refresh_specified = true; r.refresh_hz = 60; })},
        {"1024x768-24@75", DRM_MODE_CONNECTOR_VGA, true, size(1024, 768, [](auto& r) {
             // Depth comes before refresh: -24@75 gives both, while the reverse order in the next
             // row is refused.
             r.depth_specified = true; r.depth = 24; r.refresh_specified = true; r.refresh_hz = 75; })},
        // The mode part ends at the depth mark, so the refresh is inside it.
        {"1024x768@60-24", DRM_MODE_CONNECTOR_VGA, false, none},
        {"1920x1080M", DRM_MODE_CONNECTOR_VGA, true, size(1920, 1080, [](auto& r) { r.use_cvt = true; })},
        {"1920x1080MR@60", DRM_MODE_CONNECTOR_VGA, true, size(1920, 1080, [](auto& r) {
             r.use_cvt = r.reduced_blanking = true; r.refresh_specified = true; r.refresh_hz = 60; })},
        {"1920x1080i", DRM_MODE_CONNECTOR_VGA, true, size(1920, 1080, [](auto& r) { r.interlaced = true; })},
        {"1920x1080Mie", DRM_MODE_CONNECTOR_VGA, true, size(1920, 1080, [](auto& r) {
             // Extras may be run together: M asks for CVT, i for interlace and e forces the output
             // on.
             r.use_cvt = r.interlaced = true; r.force_state = DRM_FORCE_ON; })},
        {"1920x1080@60me", DRM_MODE_CONNECTOR_VGA, true, size(1920, 1080, [](auto& r) {
             r.refresh_specified = true; r.refresh_hz = 60; r.with_margins = true; r.force_state = DRM_FORCE_ON; })},
        {"1920x1080ed", DRM_MODE_CONNECTOR_VGA, false, none},
        {"1920x1080@60D", DRM_MODE_CONNECTOR_DVII, true, size(1920, 1080, [](auto& r) {
             r.refresh_specified = true; r.refresh_hz = 60; r.force_state = DRM_FORCE_ON_DIGITAL; })},
        {"1920x1080D", DRM_MODE_CONNECTOR_HDMIB, true,
         size(1920, 1080, [](auto& r) { r.force_state = DRM_FORCE_ON_DIGITAL; })},
        {"1920x1080D", DRM_MODE_CONNECTOR_HDMIA, true, size(1920, 1080, [](auto& r) { r.force_state = DRM_FORCE_ON; })},
        {"1920x1080x", DRM_MODE_CONNECTOR_VGA, false, none},
        {"1920x1080@60x", DRM_MODE_CONNECTOR_VGA, false, none},
        {"1920x1080@", DRM_MODE_CONNECTOR_VGA, false, none},
        {"1920x1080-", DRM_MODE_CONNECTOR_VGA, false, none},
        {"1024", DRM_MODE_CONNECTOR_VGA, false, none},
        {"NTSC", DRM_MODE_CONNECTOR_TV, true, [](auto& r) { std::strcpy(r.name, "NTSC"); r.specified = true; }},
        {"PAL-24", DRM_MODE_CONNECTOR_TV, true, [](auto& r) {
             // A named mode takes a depth but no refresh, as the refusal of PAL@50 below shows.
             std::strcpy(r.name, "PAL"); r.specified = true; r.depth_specified = true; r.depth = 24; }},
        {"PAL@50", DRM_MODE_CONNECTOR_TV, false, none},
        {"PALx", DRM_MODE_CONNECTOR_TV, false, none},
        // Extras and options alone.
        {"e", DRM_MODE_CONNECTOR_VGA, true, [](auto& r) { r.force_state = DRM_FORCE_ON; }},
        {"d", DRM_MODE_CONNECTOR_VGA, true, [](auto& r) { r.force_state = DRM_FORCE_OFF; }},
        {"i", DRM_MODE_CONNECTOR_VGA, false, none},
        {"@60", DRM_MODE_CONNECTOR_VGA, false, none},
        {"x768", DRM_MODE_CONNECTOR_VGA, false, none},
        {"e,rotate=90", DRM_MODE_CONNECTOR_VGA, false, none},
        {"d,margin_left=10", DRM_MODE_CONNECTOR_VGA, true, [](auto& r) {
             // specified stays false without a size or a name, yet the string is accepted. Having
             // options sets rotation to ROTATE_0 even when none of them names a rotation; the lone
             // e and d above leave it at zero.
             r.force_state = DRM_FORCE_OFF; r.margin_left = 10; r.rotation = DRM_MODE_ROTATE_0; }},
        {"margin_right=14,margin_left=24,margin_bottom=36,margin_top=42", DRM_MODE_CONNECTOR_VGA, true, [](auto& r) {
             // Four different values in a shuffled order, so a margin stored in its neighbour's
             // field would show.
             r.margin_right = 14; r.margin_left = 24; r.margin_bottom = 36; r.margin_top = 42;
             r.rotation = DRM_MODE_ROTATE_0; }},
        {"panel_orientation=upside_down", DRM_MODE_CONNECTOR_eDP, true, [](auto& r) {
             r.orientation = DRM_MODE_PANEL_ORIENTATION_BOTTOM_UP; r.rotation = DRM_MODE_ROTATE_0; }},
        {"panel_orientation=right_side_up,margin_top=3", DRM_MODE_CONNECTOR_eDP, true, [](auto& r) {
             r.orientation = DRM_MODE_PANEL_ORIENTATION_RIGHT_UP; r.margin_top = 3; r.rotation = DRM_MODE_ROTATE_0; }},
        {"panel_orientation=upside", DRM_MODE_CONNECTOR_eDP, false, none},
        {"panel_orientation", DRM_MODE_CONNECTOR_eDP, false, none},
        // Options after a size.
        {"1920x1080,rotate=180", DRM_MODE_CONNECTOR_VGA, true,
         size(1920, 1080, [](auto& r) { r.rotation = DRM_MODE_ROTATE_180; })},
        {"1920x1080,rotate=270,reflect_y", DRM_MODE_CONNECTOR_VGA, true,
         size(1920, 1080, [](auto& r) { r.rotation = DRM_MODE_ROTATE_270 | DRM_MODE_REFLECT_Y; })},
        {"1920x1080,reflect_x", DRM_MODE_CONNECTOR_VGA, true,
         size(1920, 1080, [](auto& r) { r.rotation = DRM_MODE_ROTATE_0 | DRM_MODE_REFLECT_X; })},
        {"1920x1080,rot=90", DRM_MODE_CONNECTOR_VGA, true,
         size(1920, 1080, [](auto& r) { r.rotation = DRM_MODE_ROTATE_90; })},
        {"1920x1080,rotate=45", DRM_MODE_CONNECTOR_VGA, false, none},
        {"1920x1080,rotate=90,rotate=180", DRM_MODE_CONNECTOR_VGA, false, none},
        {"1920x1080,rotate=x", DRM_MODE_CONNECTOR_VGA, false, none},
        {"1920x1080,margin_top=", DRM_MODE_CONNECTOR_VGA, false, none},
        {"1920x1080,bogus", DRM_MODE_CONNECTOR_VGA, false, none},
        // An empty name begins every keyword; "rotate" wants a value.
        {"1920x1080,", DRM_MODE_CONNECTOR_VGA, false, none},
        // A name runs to the first '=' anywhere after it.
        {"1920x1080,reflect_x,rotate=90", DRM_MODE_CONNECTOR_VGA, false, none},
        {"1920x1080@60e,rotate=90", DRM_MODE_CONNECTOR_VGA, true, size(1920, 1080, [](auto& r) {
             r.refresh_specified = true; r.refresh_hz = 60; r.force_state = DRM_FORCE_ON; r.rotation = DRM_MODE_ROTATE_90; })},
        // Numbers after the options mark: nothing is read as extras.
        {"1920x1080-24,rotate=90@60", DRM_MODE_CONNECTOR_VGA, true, size(1920, 1080, [](auto& r) {
             // The refresh is found even behind the comma: rotate takes 90 up to the @, and the 60
             // still becomes the refresh rate.
             r.depth_specified = true; r.depth = 24; r.refresh_specified = true; r.refresh_hz = 60;
             r.rotation = DRM_MODE_ROTATE_90; })},
    };
    for (const auto& c : cases) {
        drm_kms_connector connector = {};
        connector.connector_type = c.connector_type;
        drm_kms_cmdline_mode got;
        // Filled with junk first, so a field the parser forgets to write shows up in the dump
        // instead of passing as a lucky zero.
        std::memset(&got, 0x5a, sizeof(got));
        bool ok = drm_cmdline_mode_parse(c.option, &connector, &got);
        EXPECT_EQ(ok, c.ok) << c.option << ": " << dump(got);
        // After a refusal the record's contents are not compared, and a row that already failed on
        // ok adds no second failure.
        if (ok && c.ok) {
            EXPECT_EQ(dump(got), dump(parsed(c.want))) << c.option;
        }
    }
    drm_kms_cmdline_mode got;
    std::memset(&got, 0x5a, sizeof(got));
    // Neither pointer may be followed here; the call has to refuse, but only after resetting the
    // record, which the next check reads.
    EXPECT_FALSE(drm_cmdline_mode_parse(nullptr, nullptr, &got));
    EXPECT_EQ(dump(got), dump(parsed([](auto&) {}))) << "cleared even without a string";
}

using ModeFromCommandLine = ModesTest;

TEST_F(ModeFromCommandLine, SizesBecomeUserModes)
{
    const struct {
        const char* option;
        // Pixel clock in kHz, then four horizontal numbers, four vertical ones and the flags. In
        // the first row, 173000 kHz over 2576 x 1120 total pixels is about 59.96 Hz, close to the
        // 60 asked for.
        timings want;  // clock 0: no mode
        const char* name;
        // Lines per field for an interlaced mode: 1080 / 2 = 540 in the Mi row. In the other rows
        // that give a mode it equals the height.
        int crtc_vdisplay;
    } cases[] = {
        {"1920x1080M@60", {173000, 1920, 2048, 2248, 2576, 1080, 1083, 1088, 1120, 0x6}, "1920x1080", 1080},
        {"1920x1080MR", {138500, 1920, 1968, 2000, 2080, 1080, 1083, 1088, 1111, 0x9}, "1920x1080", 1080},
        {"1920x1080@60", {172780, 1920, 2040, 2248, 2576, 1080, 1081, 1084, 1118, 0x6}, "1920x1080", 1080},
        {"1920x1080Mi", {179750, 1920, 2048, 2248, 2576, 1080, 1083, 1088, 1164, 0x16}, "1920x1080i", 540},
        // GTF rounds 1366 to 1368; the mode is then narrowed back.
        {"1366x768", {85885, 1366, 1439, 1583, 1800, 768, 769, 772, 795, 0x6}, "1366x768", 768},
        {"PAL", {}, "", 0},
        {"1920x0", {}, "", 0},
    };
    run_modes([&] {
        for (const auto& c : cases) {
            drm_kms_cmdline_mode cmd;
            // ASSERT leaves only the lambda, which also skips the remaining rows. PAL and 1920x0
            // must pass here as well: they parse, and it is the next call that makes no mode of
            // them.
            ASSERT_TRUE(drm_cmdline_mode_parse(c.option, &connector, &cmd)) << c.option;
            drm_kms_mode* m = drm_mode_from_cmdline(&dev, &cmd);
            if (!c.want.clock) {
                EXPECT_EQ(m, nullptr) << c.option;
                continue;
            }
            ASSERT_NE(m, nullptr) << c.option;
            EXPECT_EQ(timings_of(m), c.want) << c.option;
            EXPECT_STREQ(m->name, c.name) << c.option;
            EXPECT_EQ(m->type, DRM_MODE_TYPE_USERDEF) << c.option;
            EXPECT_EQ(m->crtc_vdisplay, c.crtc_vdisplay) << c.option;
            // The test owns the mode it was given and frees it before the next row.
            drm_mode_free(&dev, m);
        }
    });
}
