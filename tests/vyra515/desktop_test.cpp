// The desktop: parking the host's screen, the takeover by the client
// "zuv" on the test driver, desktop mode sets within the limits, mode sets
// that fail before their commit, and desktop scaling by stretching or by a
// smaller mode.
#include "desktop_support.h"

#include "support/host_threads.h"

#include <drm/drm_connector.h>
#include <drm/drm_modes.h>
#include <vantu/errno.h>

using namespace vmod;

using Desktop = DesktopTest;

namespace {

// The eDP panel of most tests: 1920x1080 with two smaller modes.
void desk_laptop(drm_dev* dev, desk_display& d)
{
    // The pipes have to come first: add_output builds the encoder's mask from the number of CRTCs
    // so far, (1 << 2) - 1 = 3 here. With no pipes yet the mask would be 0 and the output could
    // reach none of them.
    d.add_pipes(dev, 2);
    d.add_output(dev, DRM_MODE_CONNECTOR_eDP, desk_modes(dev, {{1920, 1080}, {1280, 720}, {1024, 768}}));
    // A second connected output, so that the tests can see it switched off when the panel becomes
    // the desktop.
    d.add_output(dev, DRM_MODE_CONNECTOR_DisplayPort, desk_modes(dev, {{2560, 1440}}));
}

// The window entry of page n of a framebuffer record (the current one by
// default).
u32 desk_window_entry(sim::machine& m, u32 n, u32 record = 0)
{
    // Record 0 follows whatever framebuffer the host has switched to, so the same call reads
    // another window before and after a takeover. A test that wants the boot window passes its
    // record.
    const auto* rec = sim::host::as<sim::framebuffer_record>(record ? record : GetDisplay()->current_fb);
    u32 entry;
    // Two-level lookup: each directory entry covers 1024 pages, and its low 12 bits are masked off
    // to get the page table's address. Page 2024 is directory entry 1, table entry 1000; page 8191
    // is directory entry 7, table entry 1023.
    std::memcpy(&entry, m.mem().ram((rec->pde[n / 1024] & ~0xfffu) + (n % 1024) * 4), 4);
    return entry;
}

}  // namespace

TEST_F(Desktop, TakeoverShowsTheHostsDrawingInTheDriversFramebuffer)
{
    run_desktop(desk_laptop, [&](drm_dev*, desk_display& d) {
        // A failed ASSERT leaves the body lambda alone. run_desktop still calls release_desktop
        // after it, so the cursor, framebuffer and client are taken down either way.
        ASSERT_EQ(takeover_result, 0) << board();
        EXPECT_TRUE(kd.ready);
        EXPECT_EQ(desk_primary(&d.crtcs[0]), "1920x1080 fb 1920x1080 at 1920x1080");
        // Bit 0 is the first output added, the eDP panel.
        EXPECT_EQ(d.crtcs[0].state->connector_mask, 1u) << "the panel drives pipe A";
        EXPECT_FALSE(d.crtcs[1].state->active) << "the monitor is switched off";

        host_display_record* display = GetDisplay();
        EXPECT_EQ(display->current_fb, host_addr(kd.host_fb));
        EXPECT_EQ(display->width, 1920u);
        EXPECT_EQ(display->height, 1080u);
        // Four bytes for each of the 1920 pixels in a row, without padding.
        EXPECT_EQ(display->pitch, 7680u);
        EXPECT_EQ(kd.host_fb->format, sim::fourcc_xrgb8888);

        // The host drew its desktop through the window into the driver's
        // framebuffer.
        sim::image img = screen();
        // The expected picture is rendered apart from the window. The capture must equal it, and
        // the framebuffer's memory must equal the capture; together they show that the window maps
        // the driver's buffer and not a copy elsewhere.
        sim::image want = sim::render_desktop(1920, 1080);
        ASSERT_EQ(img.pixels, want.pixels);
        EXPECT_TRUE(framebuffer_holds(img));
        // 2025 pages of framebuffer; the window's rest is the dummy page.
        EXPECT_EQ(desk_window_entry(machine(), 2024) & 0xfffu, 7u);
        // 1920 * 1080 * 4 = 8294400 bytes are exactly 2025 pages, so entry 2024 is the last one of
        // the framebuffer and 2025 the first behind it.
        EXPECT_EQ(desk_window_entry(machine(), 2025), kd.dummy_page | 7);
        // The last entry of the window: 8192 pages of 4 KB are 32 MB.
        EXPECT_EQ(desk_window_entry(machine(), 8191), kd.dummy_page | 7);

        EXPECT_EQ(kd.parked_pages, nullptr) << "the parked pages went with the switch";
        // The boot record is passed on explicitly, since current_fb now names the driver's record
        // and the default would read the wrong window.
        u32 boot = machine().screen().boot_framebuffer();
        EXPECT_EQ(kd_boot_framebuffer_phys(), desk_window_entry(machine(), 0, boot) & ~0xfffu)
            << "the host's own record is kept";
        EXPECT_TRUE(board_has("zuv: commit 1920x1080\n")) << board();
        EXPECT_TRUE(board_has("zuv: switching the kernel to the new buffer\n"));
        // The refresh is taken from kd.refresh, so the line only proves that message and state
        // agree; the check for 60 below fixes the number itself.
        std::string desktop = "[drm] zuv: desktop 1920x1080@" + std::to_string(kd.refresh) + " on eDP-1, pitch 7680\n";
        EXPECT_TRUE(board_has(desktop)) << board();
        EXPECT_EQ(kd.refresh, 60);
    });
}

TEST_F(Desktop, ModeSetsTakeTheRequestedModeWithinTheLimits)
{
    // The cases run on one device and build on each other: a refused request must still show what
    // the last accepted one set. 1280x720 at 75 Hz, for example, leaves the 1024x768 of the case
    // before it.
    run_desktop(desk_laptop, [&](drm_dev* dev, desk_display& d) {
        ASSERT_EQ(takeover_result, 0) << board();
        clientms_connector* edp = d.monitors[0];
        const std::vector<std::pair<int, int>> laptop = {{1920, 1080}, {1280, 720}, {1024, 768}};
        // desk_modes marks the first size as preferred, so 5120x2880 is the preferred mode here
        // and the default request has to pass it over for 3840x2160.
        const std::vector<std::pair<int, int>> big = {{5120, 2880}, {3840, 2160}, {2560, 1440}};
        const struct {
            const char* what;
            std::vector<std::pair<int, int>> modes;
            int w, h, r;
            int result;
            const char* shown;
        } cases[] = {
            {"a listed mode", laptop, 1280, 720, 0, 0, "1280x720 fb 1280x720 at 1280x720"},
            {"at its refresh", laptop, 1024, 768, 60, 0, "1024x768 fb 1024x768 at 1024x768"},
            {"at a refresh it lacks", laptop, 1280, 720, 75, -EINVAL, "1024x768 fb 1024x768 at 1024x768"},
            {"a size not listed", laptop, 1920, 1200, 0, -EINVAL, "1024x768 fb 1024x768 at 1024x768"},
            {"the default", laptop, 0, 0, 0, 0, "1920x1080 fb 1920x1080 at 1920x1080"},
            {"a preferred mode beyond 3840x2160", big, 0, 0, 0, 0, "3840x2160 fb 3840x2160 at 3840x2160"},
            {"a listed mode beyond 3840x2160", big, 5120, 2880, 0, -EINVAL, "3840x2160 fb 3840x2160 at 3840x2160"},
        };
        for (const auto& c : cases) {
            // The list is replaced before each request, so a mode set has to look at the output's
            // current modes, not at those of the takeover.
            edp->modes = desk_modes(dev, c.modes);
            // Cleared for each case, so that a "not offered" line found below belongs to this
            // request.
            machine().debug_board().clear();
            EXPECT_EQ(set_mode(c.w, c.h, c.r), c.result) << c.what << "\n" << board();
            EXPECT_EQ(desk_primary(&d.crtcs[0]), c.shown) << c.what;
            // Checked after refusals too: the host must go on drawing into the framebuffer that is
            // still shown, at its size.
            sim::image img = screen();
            EXPECT_EQ(img.width, static_cast<u32>(kd.fb_width)) << c.what;
            EXPECT_TRUE(framebuffer_holds(img)) << c.what;
            // The line repeats the request as given, so a refresh left open appears as 0:
            // "1920x1200@0 not offered by eDP-1".
            if (c.result == -EINVAL)
                EXPECT_TRUE(board_has("zuv: " + std::to_string(c.w) + "x" + std::to_string(c.h) + "@" +
                                      std::to_string(c.r) + " not offered by eDP-1\n"))
                    << c.what << "\n" << board();
        }
    });
}

TEST_F(Desktop, ACommandLineModeTheOutputLacksFallsBackToTheDefault)
{
    // Set before run_desktop, because the takeover that reads them happens before the body runs.
    // The refresh stays 0 and shows up as "@0" in the line checked below.
    zuv_options.mode_width = 1920;
    zuv_options.mode_height = 1080;
    run_desktop(
        [](drm_dev* dev, desk_display& d) {
            d.add_pipes(dev, 1);
            d.add_output(dev, DRM_MODE_CONNECTOR_eDP, desk_modes(dev, {{1920, 1200}}));
        },
        [&](drm_dev*, desk_display& d) {
            // Unlike a mode set at run time, which returns -EINVAL for a mode the output lacks,
            // the takeover logs the refusal and goes on with the default mode.
            EXPECT_EQ(takeover_result, 0) << board();
            EXPECT_TRUE(board_has("zuv: 1920x1080@0 not offered by eDP-1\n")) << board();
            EXPECT_EQ(desk_primary(&d.crtcs[0]), "1920x1200 fb 1920x1200 at 1920x1200");
        });
}

TEST_F(Desktop, APanelWinsAndOnlyTheDesktopOutputStaysLit)
{
    run_desktop(
        [](drm_dev* dev, desk_display& d) {
            // One pipe for each output, so an output that stays dark does so by choice and not for
            // want of a pipe.
            d.add_pipes(dev, 3);
            d.add_output(dev, DRM_MODE_CONNECTOR_DisplayPort, desk_modes(dev, {{2560, 1440}}));
            d.add_output(dev, DRM_MODE_CONNECTOR_HDMIA, desk_modes(dev, {{1920, 1080}}));
            // add_output makes the panel connected; it is unplugged here but keeps its modes, so
            // the body can plug it in later by changing the status alone.
            d.add_output(dev, DRM_MODE_CONNECTOR_eDP, desk_modes(dev, {{1280, 800}}))->status =
                connector_status_disconnected;
        },
        [&](drm_dev*, desk_display& d) {
            ASSERT_EQ(takeover_result, 0) << board();
            // Two monitors: the first with a mode keeps it, the other goes off.
            EXPECT_EQ(desk_primary(&d.crtcs[0]), "2560x1440 fb 2560x1440 at 2560x1440");
            EXPECT_FALSE(d.crtcs[1].state->active);
            // Neither output is a panel, so the order of the list decides and the DisplayPort
            // monitor wins.
            EXPECT_EQ(kd.connector, &d.monitors[0]->base);

            d.monitors[2]->status = connector_status_connected;
            // A request for the default mode chooses the output anew: the panel, added last, now
            // goes before the monitor that held the desktop.
            ASSERT_EQ(set_mode(0, 0), 0) << board();
            EXPECT_EQ(kd.connector, &d.monitors[2]->base);
            EXPECT_EQ(screen().width, 1280u);
            // The active pipes are counted instead of naming one, as the test does not depend on
            // which pipe serves the panel.
            int lit = 0;
            for (drm_kms_crtc& crtc : d.crtcs)
                lit += crtc.state->active;
            EXPECT_EQ(lit, 1);
            // The pitch follows the new width: 1280 * 4 = 5120.
            EXPECT_TRUE(board_has("[drm] zuv: desktop 1280x800@60 on eDP-1, pitch 5120\n")) << board();
        });
}

TEST_F(Desktop, NoConnectedOutputFailsTheTakeover)
{
    run_desktop(
        [](drm_dev* dev, desk_display& d) {
            d.add_pipes(dev, 1);
            d.add_output(dev, DRM_MODE_CONNECTOR_eDP, {})->status = connector_status_disconnected;
        },
        [&](drm_dev*, desk_display&) {
            // run_desktop calls the body although the takeover failed, and the host's screen is
            // still parked at this point.
            EXPECT_EQ(takeover_result, -ENODEV);
            EXPECT_FALSE(kd.ready);
            EXPECT_TRUE(board_has("zuv: no connected output\n")) << board();
            // Start-up gives the host its screen back.
            kd_restore_desktop();
            // After the restore the host is back on its boot record with the size it had, and the
            // parked pages are gone.
            EXPECT_EQ(GetDisplay()->current_fb, machine().screen().boot_framebuffer());
            EXPECT_EQ(GetDisplay()->width, 1920u);
            EXPECT_EQ(kd.parked_pages, nullptr);
            // Without a takeover there is no desktop to change, so a mode set is refused with the
            // same error.
            EXPECT_EQ(kd_mode_test(0, 0, 0), -ENODEV);
        });
}

// A mode set that fails before its commit, or in it, leaves the outputs,
// the window and the host's switch as they were.
TEST_F(Desktop, AFailedModeSetChangesNothing)
{
    run_desktop(desk_laptop, [&](drm_dev* dev, desk_display& d) {
        ASSERT_EQ(takeover_result, 0) << board();
        clientms_connector* edp = d.monitors[0];
        // Client buffer, plane framebuffer and first window entry are noted before the attempts. A
        // mode set that swaps just one of them before failing is caught by the comparisons in the
        // loop.
        drm_kms_client_buffer* shown = kd.fb;
        const drm_kms_framebuffer* scanned = d.crtcs[0].primary->state->fb;
        u32 first_page = desk_window_entry(machine(), 0);
        // Each arrange builds on the one before, so the order matters. The first case asks for
        // 5120 * 2880 * 4 bytes = 57600 KB against a window of 32768 KB. The checked field tells
        // whether the attempt got as far as the driver's atomic check.
        const struct {
            const char* what;
            std::function<void()> arrange;
            int result;
            std::vector<std::string> lines;
            bool checked;
        } cases[] = {
            {"a framebuffer beyond the window",
             [&] { edp->modes = desk_modes(dev, {{5120, 2880}}); },
             -E2BIG,
             {"*ERROR* zuv: framebuffer 57600 KB exceeds the 32 MB window\n",
              "*ERROR* zuv: framebuffer mapping: -7\n"},
             false},
            {"pages the driver cannot list",
             [&] {
                 // This list stays for the third case and for the final mode set, which both go
                 // for 1280x720.
                 edp->modes = desk_modes(dev, {{1280, 720}});
                 // Lets the listing of the framebuffer's pages fail, after the size was accepted
                 // and before a commit. The hook stays set until the next case clears it.
                 zuv_fb_pages_hook = [](drm_gem_obj*, u32*, u32, u32*) { return -EIO; };
             },
             -EIO,
             {"*ERROR* zuv: framebuffer mapping: -5\n"},
             false},
            {"a commit the display refuses",
             [&] {
                 // The pages can be listed again, so that this attempt reaches the commit.
                 zuv_fb_pages_hook = nullptr;
                 // desk_check returns this value before it runs the default check, so the commit
                 // is turned down with -28 and no state is applied.
                 desk_check_result = -ENOSPC;
             },
             -ENOSPC,
             {"zuv: commit 1280x720\n", "zuv: commit returned -28\n", "*ERROR* zuv: modeset 1280x720 failed: -28\n"},
             true},
        };
        for (const auto& c : cases) {
            machine().debug_board().clear();
            c.arrange();
            // Taken after arrange and before the attempt; a difference afterwards means that the
            // atomic check ran.
            int checks = desk_checks;
            EXPECT_EQ(set_mode(0, 0), c.result) << c.what;
            for (const std::string& line : c.lines)
                EXPECT_TRUE(board_has(line)) << c.what << ": " << line << "\n" << board();
            EXPECT_EQ(desk_checks != checks, c.checked) << c.what;
            EXPECT_EQ(kd.fb, shown) << c.what;
            EXPECT_EQ(d.crtcs[0].primary->state->fb, scanned) << c.what;
            EXPECT_EQ(desk_window_entry(machine(), 0), first_page) << c.what;
            EXPECT_TRUE(framebuffer_holds(screen())) << c.what;
            EXPECT_EQ(GetDisplay()->width, 1920u) << c.what;
        }
        // The one left is the framebuffer on screen. An attempt that kept its buffer would raise
        // the count.
        EXPECT_EQ(dev->mode_config.num_fb, 1) << "the failed attempts' framebuffers are gone";
        // The refusal ends, and the same request that failed last now succeeds: the failures left
        // nothing behind that blocks a later mode set.
        desk_check_result = 0;
        ASSERT_EQ(set_mode(0, 0), 0) << board();
        EXPECT_EQ(desk_primary(&d.crtcs[0]), "1280x720 fb 1280x720 at 1280x720");
    });
}

// A screen of about 31.6 MB: nearly the whole window.
class DesktopLargeScreen : public DesktopTest {
protected:
    DesktopLargeScreen()
    {
        // These replace the 1920x1080 of the base class before config() hands the screen to the
        // machine. 3840 * 2160 * 4 = 33177600 bytes, just under the 33554432 of the window.
        screen_width = 3840;
        screen_height = 2160;
    }
};

TEST_F(DesktopLargeScreen, ParkingMovesTheHostIntoFreshMemoryUntilRestored)
{
    // Parking and restoring alone, with no takeover between them.
    run_core([&] {
        host_display_record* display = GetDisplay();
        u32 boot = machine().screen().boot_framebuffer();
        u32 boot_phys = kd_boot_framebuffer_phys();
        ASSERT_NE(boot_phys, 0u);

        // A page of the parked screen cannot be had: nothing changes.
        machine().fail_calls("AllocPage", 1, 100);
        // The failed attempt has to leave the host on its boot record, as the parking below starts
        // again from there.
        EXPECT_EQ(kd_park_desktop(), -ENOMEM);
        EXPECT_EQ(display->current_fb, boot);

        ASSERT_EQ(kd_park_desktop(), 0);
        EXPECT_EQ(display->current_fb, host_addr(kd.host_fb));
        // 33177600 bytes / 4096 = 8100 pages.
        EXPECT_EQ(kd.parked_count, 8100u);
        EXPECT_EQ(screen().pixels, sim::render_desktop(3840, 2160).pixels) << "the host draws on, unseen";
        EXPECT_EQ(kd_boot_framebuffer_phys(), boot_phys) << "the boot framebuffer is the saved record's";

        // Both the record and the size, pitch included, must come back; 15360 is 3840 * 4.
        kd_restore_desktop();
        EXPECT_EQ(display->current_fb, boot);
        EXPECT_EQ(display->width, 3840u);
        EXPECT_EQ(display->height, 2160u);
        EXPECT_EQ(display->pitch, 15360u);
        EXPECT_EQ(kd.parked_pages, nullptr);
        // Read through current_fb, which is the boot record again, so its first page must be the
        // one noted at the start.
        EXPECT_EQ(desk_window_entry(machine(), 0), boot_phys | 7) << "the host's own window again";
    });
}

// ---------------------------------------------------------------------------
// Desktop scaling.

class DesktopScaled : public DesktopTest {
protected:
    DesktopScaled() { screen_scale = 150; }

    // A 2560x1440 panel with the smaller modes a scale may choose.
    static void panel(drm_dev* dev, desk_display& d)
    {
        // The first four modes are 16:9 like the panel. 1280x1024 is 5:4 and stands for a mode
        // that a scale must not choose.
        d.add_pipes(dev, 1);
        d.add_output(dev, DRM_MODE_CONNECTOR_eDP,
                     desk_modes(dev, {{2560, 1440}, {1920, 1080}, {1600, 900}, {1280, 720}, {1280, 1024}}));
    }

    s32 change_scale(u32 scale) { return machine().screen().change_scale(scale); }
};

TEST_F(DesktopScaled, TheScaleStretchesASmallerFramebufferOverTheMode)
{
    run_desktop(panel, [&](drm_dev*, desk_display& d) {
        ASSERT_EQ(takeover_result, 0) << board();
        // The framebuffer is the mode divided by the scale and rounded down: 2560 * 100 / 150 =
        // 1706, 1440 * 100 / 150 = 960. The mode stays the panel's.
        EXPECT_EQ(desk_primary(&d.crtcs[0]), "2560x1440 fb 1706x960 at 1706x960");
        // desk_primary prints the source size but not the size on screen; 1706 source pixels over
        // 2560 is what makes it a stretch.
        EXPECT_EQ(d.crtcs[0].primary->state->crtc_w, 2560u);
        EXPECT_TRUE(board_has("zuv: commit 2560x1440, 1706x960 stretched\n")) << board();
        EXPECT_TRUE(board_has("[drm] zuv: stretched to 2560x1440 (150%)\n"));
        host_display_record* display = GetDisplay();
        // The host draws at the framebuffer's size, while the native fields keep the size of the
        // mode.
        EXPECT_EQ(display->width, 1706u);
        EXPECT_EQ(display->native_width, 2560u);
        EXPECT_EQ(display->native_height, 1440u);
        EXPECT_EQ(display->scale, 150u);
        EXPECT_TRUE(framebuffer_holds(screen()));

        // The steps run in order, and the refused one expects the result of the step before.
        // Scales of 100 and 90 both give an unscaled desktop, recorded as 0 in kd.scale, although
        // the call succeeds.
        const struct {
            u32 scale;
            s32 result;
            const char* shown;
            u32 kd_scale;
        } steps[] = {
            {300, 0, "2560x1440 fb 853x480 at 853x480", 300},
            // 2560 / 4.01 is below 640 wide: refused before anything runs.
            {401, -1, "2560x1440 fb 853x480 at 853x480", 300},
            {100, 0, "2560x1440 fb 2560x1440 at 2560x1440", 0},
            {125, 0, "2560x1440 fb 2048x1152 at 2048x1152", 125},
            {90, 0, "2560x1440 fb 2560x1440 at 2560x1440", 0},
        };
        for (const auto& s : steps) {
            EXPECT_EQ(change_scale(s.scale), s.result) << s.scale;
            EXPECT_EQ(desk_primary(&d.crtcs[0]), s.shown) << s.scale;
            EXPECT_EQ(kd.scale, s.kd_scale) << s.scale;
            EXPECT_TRUE(framebuffer_holds(screen())) << s.scale;
        }
        // One commit of the takeover and one for each of the four accepted scales; 401 adds none.
        EXPECT_EQ(desk_commits, 5) << "a scale refused at once commits nothing";
    });
}

TEST_F(DesktopScaled, ADisplayThatRefusesStretchingGetsSmallerModesForGood)
{
    // Set before the takeover, so that desk_check turns down its first stretched commit: 1706
    // source pixels against 2560 on screen give -EINVAL.
    desk_refuse_scaling = true;
    run_desktop(panel, [&](drm_dev*, desk_display& d) {
        ASSERT_EQ(takeover_result, 0) << board();
        // 2560 / 1.5 = 1706: 1600x900 is nearest; 1280x1024 has another shape.
        EXPECT_EQ(desk_primary(&d.crtcs[0]), "1600x900 fb 1600x900 at 1600x900");
        EXPECT_TRUE(kd.stretch_refused);
        // The three lines tell the path: the stretch is tried, the display returns -22, and a
        // smaller mode is looked for.
        EXPECT_TRUE(board_has("zuv: commit 2560x1440, 1706x960 stretched\n")) << board();
        EXPECT_TRUE(board_has("zuv: commit returned -22\n"));
        EXPECT_TRUE(board_has("zuv: 1600x900 for 2560x1440 at 150%\n"));
        EXPECT_EQ(kd.mode_width, 2560) << "the native size stays the panel's";
        EXPECT_TRUE(framebuffer_holds(screen()));

        // The takeover left a "stretched" line. It has to go, or the check below could not tell
        // that this change never tries a stretch.
        machine().debug_board().clear();
        // The width is worked out from the native 2560, not from the 1600 now shown: 2560 / 1.25 =
        // 2048, from which 1920 is 128 away.
        EXPECT_EQ(change_scale(125), 0);  // 2048 wide: 1920x1080
        EXPECT_EQ(desk_primary(&d.crtcs[0]), "1920x1080 fb 1920x1080 at 1920x1080");
        EXPECT_FALSE(board_has("stretched")) << board();
        // 300: 853 wide, and no mode within 15 % of it.
        EXPECT_EQ(change_scale(300), -1);
        // The nearest width is 1280, 427 away from 853, where 15 % allow about 128. The refusal
        // keeps both the mode and the scale of 125.
        EXPECT_EQ(desk_primary(&d.crtcs[0]), "1920x1080 fb 1920x1080 at 1920x1080");
        EXPECT_EQ(kd.scale, 125u);
    });
}

TEST_F(DesktopScaled, AScaleTooLargeToStretchSearchesASmallerMode)
{
    // The host's scale before the driver starts.
    run([&] { EXPECT_EQ(change_scale(301), 0); }, "host");
    // The scale of 301 is in place before the takeover, which therefore cannot refuse it as a
    // change and has to find a mode that suits it.
    run_desktop(
        [](drm_dev* dev, desk_display& d) {
            // 640x360 and 640x480 are equally near to 637 in width, so the shape has to decide
            // between them: 16:9 like the panel against 4:3.
            d.add_pipes(dev, 1);
            d.add_output(dev, DRM_MODE_CONNECTOR_eDP,
                         desk_modes(dev, {{1920, 1080}, {1280, 720}, {720, 400}, {640, 360}, {640, 480}}));
        },
        [&](drm_dev*, desk_display& d) {
            ASSERT_EQ(takeover_result, 0) << board();
            // 1920 / 3.01 = 637, below the 640 a stretch may leave: the
            // nearest mode of the panel's shape instead.
            EXPECT_EQ(desk_primary(&d.crtcs[0]), "640x360 fb 640x360 at 640x360");
            // Scaled here means by a smaller mode: no stretched commit was tried, and the native
            // width is still the 1920 of the panel.
            EXPECT_TRUE(kd.scaled);
            EXPECT_FALSE(board_has("stretched")) << board();
            EXPECT_EQ(GetDisplay()->native_width, 1920u);
        });
}
