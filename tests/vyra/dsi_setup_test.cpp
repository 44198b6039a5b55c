// A DSI output's set-up from the VBT's MIPI configuration: the fields of
// the record, the pixel clock of dual links and burst mode, the panel's
// delays, modes, orientation and GPIOs; and the DCS backlight's commands
// as the panel receives them.
#include "dsi_support.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_dsi_dcs_backlight.h"

#include <drm/drm_modes.h>
#include <vantu/errno.h>

using namespace vmod;
using namespace vyra_test;

namespace {

// The MIPI configuration a case gives, as the VBT's record holds it.
struct mipi_config {
    // The top two bits hold the video mode format: 1 here, 2 for sync events and 3 for burst in
    // the tests below. Bit 5 asks for command mode.
    u8 mode = 1u << 6;  // byte 2: non-burst with sync pulses, video mode
    // The colour format code starts at bit 2. The low two bits name the PWM source, 0 for the PMIC
    // and 2 for the SoC.
    u8 panel = 4u << 2;  // byte 3: RGB888, PWM from the PMIC
    u8 bta = 0;
    // Bits 0-1 hold the dual-link mode, bits 2-3 the lane count less one (so 3 means 4 lanes), the
    // overlap starts at bit 4, and bit 7 asks for BGR order.
    u8 link = 3u << 2;  // byte 6: 4 lanes
    // In kHz per lane. Burst mode refuses 0 as not set; the other formats are set up with it at 0.
    u32 burst_khz = 0;
    u8 escape = 0;
    u8 eot_clock = 0;
    // Six different values, so that two swapped timers show. The first needs 17 bits: 0x1ffff has
    // to come out as 0xffff in its 16-bit field.
    u32 timers[6] = {0x1ffff, 0x2222, 0x33, 0x44, 0x55, 0x66};  // bytes 26 to 46
};

// A test calls start(), then give_vbt(), and only then builds a dsi_output and runs the code under
// test on it, since the set-up reads the VBT record that give_vbt() fills. Tests that need just a
// field or two of the VBT set them directly.
class DsiSetup : public DsiTest {
protected:
    void start()
    {
        DsiTest::start();
        // Sets the limit the mode check compares with: a fixed mode of 69000 kHz passes under it,
        // one of 400000 kHz does not.
        dev()->max_dotclock_khz = 300'000;
    }

    // The device's VBT as the parser leaves it for a MIPI panel.
    void give_vbt(const mipi_config& c, int clock_khz = 100'000, u16 vtotal = 1000)
    {
        // Drops what an earlier call left, because tests call this once per case and the pointers
        // to the configuration, the delays and the mode are all replaced below.
        intel_bios_release_parsed_data(dev());
        auto& dsi = dev()->vbt.dsi;
        // Zeroed, so each configuration byte that is not written below reads as 0.
        dsi.config = static_cast<vbt_mipi_config*>(kzalloc(sizeof(vbt_mipi_config), ALLOC_KERNEL));
        dsi.pps = static_cast<vbt_panel_pps*>(kzalloc(sizeof(vbt_panel_pps), ALLOC_KERNEL));
        u8* b = dsi.config->bytes;
        b[2] = c.mode;
        b[3] = c.panel;
        b[4] = c.bta;
        b[6] = c.link;
        // Copied bytewise because the field starts at byte 11, which is no multiple of four;
        // vbt_burst_khz() reads it back in the same way.
        std::memcpy(b + 11, &c.burst_khz, 4);
        b[23] = c.escape;
        b[24] = c.eot_clock;
        for (int i = 0; i < 6; i++)
            std::memcpy(b + 26 + 4 * i, &c.timers[i], 4);
        *dsi.pps = {.t1_t3 = 2009, .t8 = 1500, .t9 = 99, .t10 = 500, .t11_t12 = 5001};
        // Only the clock, the active size and vtotal are filled in. The clock is the base of the
        // link's pixel clock, and vtotal enters it through the overlap of a dual link.
        drm_kms_mode* mode = drm_mode_alloc(&dev()->drm);
        mode->clock = clock_khz;
        mode->hdisplay = 800;
        mode->vdisplay = 1280;
        mode->vtotal = vtotal;
        // The VBT record holds the mode from here on. A test that frees it by hand must also clear
        // this pointer.
        dev()->vbt.lfp_lvds_vbt_mode = mode;
    }

    // Reads the target from the VBT's bytes and not from the output, because the set-up may
    // rewrite it there: 599999 becomes 600000 in the burst test.
    u32 vbt_burst_khz()
    {
        u32 v;
        std::memcpy(&v, dev()->vbt.dsi.config->bytes + 11, 4);
        return v;
    }
};

}  // namespace

// Nearly every input differs from mipi_config's default, so a field that is skipped or taken from
// the wrong bits gives a wrong value here.
TEST_F(DsiSetup, TheRecordTakesTheConfigurationsFields)
{
    run([&] {
        start();
        mipi_config c;
        c.mode = 2u << 6 | 1u << 5;  // command mode, sync events
        c.panel = 2u << 2;           // RGB666 packed
        c.bta = 1;
        c.link = 1u << 2 | 5u << 4 | 1u << 7;  // 2 lanes, overlap 5, BGR
        c.escape = 2;
        c.eot_clock = 0x06;  // EOT disabled, clock stop
        give_vbt(c);
        dsi_output out(dev(), 1u << PORT_A);
        ASSERT_TRUE(intel_dsi_setup_from_vbt(out.dsi));
        const intel_dsi& d = *out.dsi;
        EXPECT_EQ(d.cmd_mode, 1);
        EXPECT_EQ(d.video_mode_format, 2u);
        EXPECT_EQ(d.pixel_format, PIXEL_FORMAT_RGB666);
        EXPECT_EQ(d.video_format_flags, DSI_VIDEO_BTA_DISABLED);
        EXPECT_EQ(d.lane_count, 2u);
        EXPECT_EQ(d.pixel_overlap, 5);
        EXPECT_EQ(d.bgr_order, 1);
        EXPECT_EQ(d.escape_clock_select, 2);
        EXPECT_EQ(intel_dsi_escape_tlpx_ns(&d), 200);
        EXPECT_EQ(d.eot_enabled, 0);
        EXPECT_EQ(d.clockstop, 1);
        EXPECT_EQ(d.hs_transmit_timeout, 0xffff) << "the low 16 bits";
        EXPECT_EQ(d.lp_rx_timeout, 0x2222);
        EXPECT_EQ(d.turnaround_timeout, 0x33);
        EXPECT_EQ(d.reset_timer, 0x44);
        EXPECT_EQ(d.init_count, 0x55);
        EXPECT_EQ(d.dbi_bw_timer, 0x66u);
        // The ratio is in per cent. Outside burst mode it stays at 100, which leaves the pixel
        // clock at the mode's own 100000 kHz.
        EXPECT_EQ(d.burst_mode_ratio, 100);
        EXPECT_EQ(d.pclk, 100'000u);
        // The VBT's delays are in 100 us.
        EXPECT_EQ(d.panel_on_delay_ms, 200);
        // The division by ten drops the remainder: 2009 becomes 200, 99 becomes 9 and 5001 becomes
        // 500. The uneven inputs in give_vbt() are there to catch rounding up.
        EXPECT_EQ(d.bl_on_delay_ms, 150);
        EXPECT_EQ(d.bl_off_delay_ms, 9);
        EXPECT_EQ(d.panel_off_delay_ms, 50);
        EXPECT_EQ(d.panel_cycle_delay_ms, 500);
        // No bus is chosen yet; -1 lets the first I2C element of a sequence name it.
        EXPECT_EQ(d.vbt_i2c_bus, -1);
        EXPECT_EQ(out.peripheral(PORT_A)->attached, 1) << "the port's panel is attached to its host";

        size_t mark = board().size();
        intel_dsi_dump_vbt_params(&d);
        std::string dump = since(mark);
        // Each text ends in its newline, so that a longer number cannot match: "TLPX 2" would also
        // be found in "TLPX 20". TLPX is printed as the select code 2, not as its 200 ns.
        for (const char* line : {"Pclk 100000\n", "Video mode format non-burst with sync events\n", "Eot disabled\n",
                                 "Clockstop disabled\n", "Mode command\n", "Dual link: NONE\n", "TLPX 2\n",
                                 "BTA disabled\n", "Pixel Format 2\n"})
            EXPECT_TRUE(contains(dump, line)) << line << dump;
        intel_bios_release_parsed_data(dev());
    });
}

// The lane bitrate is clock x bits per pixel / lanes: 100000 x 18 / 4 = 450000 kbit/s for packed
// RGB666. The loose form takes 24 bits on the link, hence the same 600000 as RGB888.
TEST_F(DsiSetup, ColourFormatCodesMapToPixelFormatsAndLaneBitrates)
{
    struct format_case {
        u8 code;
        u32 format;
        u32 bitrate;  // 100 MHz over 4 lanes
        // A code without a format, such as 0 or 9, does not fail the set-up: it falls back to
        // loose RGB666 and reports a missing case.
        bool warns;
    } cases[] = {
        {1, PIXEL_FORMAT_RGB565, 400'000, false},       {2, PIXEL_FORMAT_RGB666, 450'000, false},
        {3, PIXEL_FORMAT_RGB666_LOOSE, 600'000, false}, {4, PIXEL_FORMAT_RGB888, 600'000, false},
        {0, PIXEL_FORMAT_RGB666_LOOSE, 600'000, true},  {9, PIXEL_FORMAT_RGB666_LOOSE, 600'000, true},
    };
    run([&] {
        start();
        for (const format_case& c : cases) {
            mipi_config m;
            m.panel = static_cast<u8>(c.code << 2);
            give_vbt(m);
            // A new output for each case, so that a value left by the case before cannot pass for
            // one the set-up should have written.
            dsi_output out(dev(), 1u << PORT_A);
            size_t mark = board().size();
            ASSERT_TRUE(intel_dsi_setup_from_vbt(out.dsi));
            EXPECT_EQ(out.dsi->pixel_format, c.format) << int(c.code);
            EXPECT_EQ(intel_dsi_lane_bitrate(out.dsi), c.bitrate) << int(c.code);
            // Compared in both directions: the four known codes must also stay silent.
            EXPECT_EQ(contains(since(mark), "Missing case (fmt =="), c.warns) << since(mark);
        }
        intel_bios_release_parsed_data(dev());
    });
}

// Both dual modes halve 200000 kHz to 100000. Only mode 1 then adds the overlap: 1000 lines x 4
// pixels x 60 Hz is 240000 pixels a second, or 240 kHz. The single link and mode 2 are given an
// overlap too, to show that it leaves their clock alone.
TEST_F(DsiSetup, DualLinksHalveTheClockFrontBackAddsTheOverlap)
{
    struct dual_case {
        u8 dual, overlap;
        u32 pclk;
    } cases[] = {
        {0, 4, 200'000},
        {1, 0, 100'000},
        {1, 4, 100'240},  // vtotal 1000 x 4 pixels x 60 Hz
        {2, 4, 100'000},
    };
    run([&] {
        start();
        for (const dual_case& c : cases) {
            mipi_config m;
            m.link = static_cast<u8>(c.dual | 3u << 2 | c.overlap << 4);
            give_vbt(m, 200'000, 1000);
            dsi_output out(dev(), 1u << PORT_A | 1u << PORT_C);
            ASSERT_TRUE(intel_dsi_setup_from_vbt(out.dsi));
            EXPECT_EQ(out.dsi->pclk, c.pclk) << int(c.dual) << " " << int(c.overlap);
            EXPECT_EQ(out.dsi->dual_link, c.dual);
            // The second panel is attached in the single-link case as well: the ports come from
            // the output, not from the VBT's dual-link bits.
            EXPECT_EQ(out.peripheral(PORT_C)->attached, 1);
        }
        intel_bios_release_parsed_data(dev());
    });
}

// 100 MHz at 24 bits over 4 lanes is 600 Mbit/s a lane.
TEST_F(DsiSetup, BurstModeRatioFromTheVbtsTarget)
{
    // The ratio is the target over the computed rate in per cent, rounded up: 720000 / 600000
    // gives 120, and 600001 gives 101, not 100. The pixel clock is scaled by it, 100000 x 101 /
    // 100 = 101000. A target a hair below the rate counts as the rate, while one 10 % below is
    // refused; where the limit lies between them is not tested.
    struct burst_case {
        const char* what;
        u32 target;
        // Where this is false, ratio and pclk are not compared and their zeros mean nothing.
        bool ok;
        u16 ratio;
        u32 pclk;
        // The target in the VBT after the set-up. Only the near miss is rewritten, to the computed
        // rate; a refused target stays as it was.
        u32 vbt_after;
        const char* message;
    } cases[] = {
        {"1.2 x the rate", 720'000, true, 120, 120'000, 720'000, nullptr},
        {"just above", 600'001, true, 101, 101'000, 600'001, nullptr},
        {"1 kHz below: taken as the rate", 599'999, true, 100, 100'000, 600'000, nullptr},
        {"10 % below", 540'000, false, 0, 0, 540'000, "Burst mode freq is less than computed"},
        {"not set", 0, false, 0, 0, 0, "Burst mode target is not set"},
    };
    run([&] {
        start();
        for (const burst_case& c : cases) {
            mipi_config m;
            m.mode = 3u << 6;
            m.burst_khz = c.target;
            give_vbt(m);
            dsi_output out(dev(), 1u << PORT_A);
            size_t mark = board().size();
            EXPECT_EQ(intel_dsi_setup_from_vbt(out.dsi), c.ok) << c.what;
            EXPECT_EQ(vbt_burst_khz(), c.vbt_after) << c.what;
            if (c.ok) {
                EXPECT_EQ(out.dsi->burst_mode_ratio, c.ratio) << c.what;
                EXPECT_EQ(out.dsi->pclk, c.pclk) << c.what;
            } else {
                EXPECT_TRUE(contains(since(mark), c.message)) << c.what << ": " << since(mark);
                // A refused set-up must not leave a panel attached to its host.
                EXPECT_EQ(out.peripheral(PORT_A)->attached, 0) << c.what;
            }
        }
        // Without the panel's mode there is no clock to set the link from.
        give_vbt({});
        // The pointer is cleared along with the free, so that neither the set-up nor the release
        // at the end meets a freed mode. The configuration is the default non-burst one, so the
        // missing mode is what makes the set-up fail.
        drm_mode_free(&dev()->drm, dev()->vbt.lfp_lvds_vbt_mode);
        dev()->vbt.lfp_lvds_vbt_mode = nullptr;
        dsi_output out(dev(), 1u << PORT_A);
        EXPECT_FALSE(intel_dsi_setup_from_vbt(out.dsi));
        intel_bios_release_parsed_data(dev());
    });
}

// The wait is skipped only when both conditions hold, video mode and version 3 sequences. The
// second and third rows each change one of them and must sleep.
TEST_F(DsiSetup, VideoModeVersion3SequencesCarryTheirOwnDelays)
{
    struct wait_case {
        u8 seq_version;
        u16 cmd_mode;
        bool sleeps;
    } cases[] = {{3, 0, false}, {2, 0, true}, {3, 1, true}};
    run([&] {
        start();
        for (const wait_case& c : cases) {
            dsi_output out(dev(), 1u << PORT_A);
            out.dsi->cmd_mode = c.cmd_mode;
            dev()->vbt.dsi.seq_version = c.seq_version;
            // Time is read from the simulated machine. 50 ms are 50000000 ns, and the test is for
            // at least that much, since a sleep may run over.
            u64 before = machine().now_ns();
            intel_dsi_wait_ms_unless_vbt_timed(out.dsi, 50);
            EXPECT_EQ(machine().now_ns() - before >= 50'000'000, c.sleeps)
                << int(c.seq_version) << " " << c.cmd_mode;
        }
    });
}

// The order of the checks matters: the wider mode comes with a fixed clock that is too high as
// well, and must still be refused for its size. Modes smaller than the panel are accepted.
TEST_F(DsiSetup, ModesAndTheModeCheckFollowTheFixedMode)
{
    run([&] {
        start();
        dsi_output out(dev(), 1u << PORT_A);
        drm_kms_connector* conn = &out.connector->base;
        drm_kms_mode fixed = {};
        fixed.clock = 69'000;
        fixed.hdisplay = 800;
        fixed.vdisplay = 1280;
        struct check_case {
            const char* what;
            u16 hdisplay, vdisplay;
            u32 flags;
            int fixed_clock;
            drm_mode_status status;
        } cases[] = {
            {"the fixed mode", 800, 1280, 0, 69'000, MODE_OK},
            {"smaller", 640, 480, 0, 69'000, MODE_OK},
            {"double scan", 800, 1280, DRM_MODE_FLAG_DBLSCAN, 69'000, MODE_NO_DBLESCAN},
            {"one pixel wider, before the clock", 801, 1280, 0, 400'000, MODE_PANEL},
            {"taller", 800, 1281, 0, 69'000, MODE_PANEL},
            {"a panel too fast for the device", 800, 1280, 0, 400'000, MODE_CLOCK_HIGH},
        };
        out.panel.fixed_mode = &fixed;
        for (const check_case& c : cases) {
            // Copied before the fixed clock is changed below, so in the last row the mode asked
            // for still has 69000 kHz. It is refused because the fixed mode's 400000 kHz exceeds
            // the device's 300000.
            drm_kms_mode m = fixed;
            m.hdisplay = c.hdisplay;
            m.vdisplay = c.vdisplay;
            m.flags = c.flags;
            fixed.clock = c.fixed_clock;
            EXPECT_EQ(intel_dsi_connector_check_mode(conn, &m), c.status) << c.what;
        }
        fixed.clock = 69'000;
        // The mode is a local declared after the output and so is destroyed before it; the output
        // must not keep the pointer. Null is also the next case: no modes are added and a message
        // says why.
        out.panel.fixed_mode = nullptr;
        size_t mark = board().size();
        EXPECT_EQ(intel_dsi_connector_modes(conn), 0);
        EXPECT_TRUE(contains(since(mark), "no fixed mode")) << since(mark);
    });
}

// UNKNOWN is what passes the choice on, first to the panel's orientation and then to NORMAL. The
// first row gives two different known values, so the order of preference shows.
TEST_F(DsiSetup, TheDsiOrientationBeforeThePanelsThenNormal)
{
    struct rotation_case {
        int dsi, panel, result;
    } cases[] = {
        {PANEL_ORIENTATION_LEFT_UP, PANEL_ORIENTATION_RIGHT_UP, PANEL_ORIENTATION_LEFT_UP},
        {PANEL_ORIENTATION_UNKNOWN, PANEL_ORIENTATION_RIGHT_UP, PANEL_ORIENTATION_RIGHT_UP},
        {PANEL_ORIENTATION_UNKNOWN, PANEL_ORIENTATION_UNKNOWN, PANEL_ORIENTATION_NORMAL},
    };
    run([&] {
        start();
        dsi_output out(dev(), 1u << PORT_A);
        for (const rotation_case& c : cases) {
            dev()->vbt.dsi.orientation = c.dsi;
            dev()->vbt.orientation = c.panel;
            EXPECT_EQ(intel_dsi_panel_rotation(out.connector), c.result);
        }
    });
}

// No GPIO service: each claim the PWM source wants fails with its message,
// and the output goes on without it.
TEST_F(DsiSetup, GpioClaimsOnValleyviewFailWithTheirMessages)
{
    struct claim_case {
        u8 panel_byte;
        bool panel, backlight;
    } cases[] = {
        {0x00, true, false},  // PWM from the PMIC: the panel's GPIO
        {0x02, true, true},   // from the SoC: both
    };
    run([&] {
        start();
        for (const claim_case& c : cases) {
            mipi_config m;
            // This replaces the whole byte, so the colour code becomes 0 too. That has no effect
            // here, as the claims are made without running the set-up.
            m.panel = c.panel_byte;
            give_vbt(m);
            dsi_output out(dev(), 1u << PORT_A);
            size_t mark = board().size();
            intel_dsi_claim_gpios(out.dsi);
            EXPECT_EQ(contains(since(mark), "Failed to own gpio for panel control"), c.panel) << since(mark);
            EXPECT_EQ(contains(since(mark), "Failed to own gpio for backlight control"), c.backlight) << since(mark);
            EXPECT_EQ(out.dsi->panel_gpio, nullptr);
            EXPECT_EQ(out.dsi->backlight_gpio, nullptr);
            // Both GPIOs are null at this point, so the release has to accept an output that owns
            // none.
            intel_dsi_release_gpios(out.dsi);
        }
        intel_bios_release_parsed_data(dev());
    });
}

// ---------------------------------------------------------------------------
// The DCS backlight, on the simulated panel.

using DsiDcsBacklight = DsiSetup;

// The VBT's backlight type is checked first and gives -ENODEV, an ordinary refusal. A DCS
// backlight on an output of another type gives -EINVAL with a warning. Neither may leave functions
// installed.
TEST_F(DsiDcsBacklight, InstalledOnlyForADcsVbtOnADsiOutput)
{
    run([&] {
        start();
        dsi_output out(dev(), 1u << PORT_A);
        dev()->vbt.backlight.type = BACKLIGHT_TYPE_PWM;
        EXPECT_EQ(intel_dsi_dcs_backlight_install(out.connector), -ENODEV);
        dev()->vbt.backlight.type = BACKLIGHT_TYPE_DSI_DCS;
        out.dsi->base.type = INTEL_OUTPUT_EDP;
        size_t mark = board().size();
        EXPECT_EQ(intel_dsi_dcs_backlight_install(out.connector), -EINVAL);
        EXPECT_TRUE(contains(since(mark), "drm_WARN_ON(encoder->type != INTEL_OUTPUT_DSI)")) << since(mark);
        EXPECT_EQ(out.panel.backlight.funcs, nullptr);
        // Put back so that the same output can go through the accepted case.
        out.dsi->base.type = INTEL_OUTPUT_DSI;
        EXPECT_EQ(intel_dsi_dcs_backlight_install(out.connector), 0);
        EXPECT_EQ(out.panel.backlight.funcs, &intel_dsi_dcs_backlight_funcs);
        EXPECT_EQ(out.panel.backlight.funcs->bl_setup(out.connector, PIPE_A), 0);
        // The level is sent as one byte, so 255 is the top of the range, and the set-up starts at
        // full brightness.
        EXPECT_EQ(out.panel.backlight.max, 255u);
        EXPECT_EQ(out.panel.backlight.level, 255u);
    });
}

// On: display control (read, bits set, written), CABC, then the level's low
// byte; off: brightness 0, CABC off, the control bits cleared.
TEST_F(DsiDcsBacklight, OnAndOffCommandStreamsReachThePanel)
{
    using cmd = sim::dsi_command;
    struct stream_case {
        const char* what;
        u16 cabc_ports;
        std::vector<cmd> on, off;
    } cases[] = {
        {"with CABC", 1u << PORT_A,
         {{0x06, {0x54, 0}}, {0x15, {0x53, 0x2c}}, {0x15, {0x55, 0x02}}, {0x15, {0x51, 44}}},
         {{0x15, {0x51, 0}}, {0x15, {0x55, 0}}, {0x06, {0x54, 0}}, {0x15, {0x53, 0x00}}}},
        {"without CABC", 0,
         {{0x06, {0x54, 0}}, {0x15, {0x53, 0x2c}}, {0x15, {0x51, 44}}},
         {{0x15, {0x51, 0}}, {0x06, {0x54, 0}}, {0x15, {0x53, 0x00}}}},
    };
    run([&] {
        start();
        for (const stream_case& c : cases) {
            // A new panel for each case starts with no packets received, so the list after bl_on
            // can be compared as a whole.
            bench_panel a(PORT_A, {.dcs_backlight = true});
            dsi_output out(dev(), 1u << PORT_A);
            out.dsi->bl_ports = 1u << PORT_A;
            out.dsi->cabc_ports = c.cabc_ports;
            const panel_backlight_funcs& f = intel_dsi_dcs_backlight_funcs;
            // 300 is 0x12c, and its low byte 0x2c is 44. That it equals the display control value
            // 0x2c is chance; the two are checked separately. The first argument is null, so bl_on
            // has to work without it.
            f.bl_on(nullptr, &out.conn_state, 300);
            EXPECT_EQ(packets_of(a.panel), c.on) << c.what;
            EXPECT_EQ(a.panel.brightness(), 44) << c.what << ": 300's low byte";
            EXPECT_EQ(a.panel.control_display(), 0x2c) << c.what;
            EXPECT_EQ(f.bl_read(out.connector, PIPE_A), 44u) << c.what;

            // Taken after bl_read, whose request also counts as a received packet. Everything up
            // to here is then cut from the list, which leaves the packets of bl_off alone.
            size_t before = a.panel.received().size();
            f.bl_off(&out.conn_state, 0);
            std::vector<cmd> off = packets_of(a.panel);
            off.erase(off.begin(), off.begin() + static_cast<long>(before));
            EXPECT_EQ(off, c.off) << c.what;
            EXPECT_EQ(a.panel.brightness(), 0) << c.what;
            EXPECT_EQ(a.panel.control_display(), 0) << c.what;
        }
    });
}

TEST_F(DsiDcsBacklight, EveryBacklightPortGetsItAndMissingHostsAreSkipped)
{
    run([&] {
        start();
        bench_panel a(PORT_A), cp(PORT_C);
        // A dual-link VBT on an output that drives port A only.
        dsi_output single(dev(), 1u << PORT_A);
        // Port C is named in both masks but the output has no host for it, so the write must pass
        // over it and still reach port A.
        single.dsi->bl_ports = single.dsi->cabc_ports = 1u << PORT_A | 1u << PORT_C;
        intel_dsi_dcs_backlight_funcs.bl_write(&single.conn_state, 0x80);
        EXPECT_EQ(a.panel.brightness(), 0x80);
        EXPECT_TRUE(cp.panel.received().empty());

        dsi_output dual(dev(), 1u << PORT_A | 1u << PORT_C);
        dual.dsi->bl_ports = 1u << PORT_A | 1u << PORT_C;
        // Differs from the 0x80 written before, so panel A's new value proves that this second
        // write arrived. Only the low byte of 0x1ff is sent, 0xff.
        intel_dsi_dcs_backlight_funcs.bl_write(&dual.conn_state, 0x1ff);
        EXPECT_EQ(a.panel.brightness(), 0xff);
        EXPECT_EQ(cp.panel.brightness(), 0xff);

        // Reading asks the first backlight port only; with none, nothing.
        size_t a_before = a.panel.received().size(), c_before = cp.panel.received().size();
        EXPECT_EQ(intel_dsi_dcs_backlight_funcs.bl_read(dual.connector, PIPE_A), 0xffu);
        // One read costs one packet on port A; port C would answer with the same value, so only
        // the counts show which panel was asked.
        EXPECT_EQ(a.panel.received().size(), a_before + 1);
        EXPECT_EQ(cp.panel.received().size(), c_before);
        dual.dsi->bl_ports = 0;
        EXPECT_EQ(intel_dsi_dcs_backlight_funcs.bl_read(dual.connector, PIPE_A), 0u);
        // The count has not moved since the last read: with no backlight port the 0 is returned
        // without a packet being sent.
        EXPECT_EQ(a.panel.received().size(), a_before + 1);
    });
}
