// Drivers that leave out a step get what the hardware gives them: writes to
// a unit whose power well is off go nowhere and are on record, a sink whose
// source does not send at the trained rate and pattern never locks, a pipe
// the display engine cannot feed underruns, a transcoder enabled before its
// timings does not start; each monitor shows its pipe's picture only when
// everything on the way to it is right. And the firmware's lit display at
// power-on, as a driver's readout finds it.
#include "link_support.h"

#include "gpu/monitors.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

using namespace gpu_test;

namespace {

using sim::gpu::fault_kind;

// The KABYLAKE laptop's registers of port B, transcoder and pipe B.
constexpr u32 pw_driver = 0x45404, pw2 = 1u << 31, ddi_b_io = 1u << 5, ddi_c_io = 1u << 7;
constexpr u32 dbuf_s1 = 0x45008, dbuf_request = 1u << 31;
constexpr u32 dpll_ctrl1 = 0x6c058, dpll_ctrl2 = 0x6c05c, dpll_status = 0x6c060, lcpll1 = 0x46010, lcpll2 = 0x46014;
constexpr u32 trans_clk_sel_b = 0x46144;
constexpr u32 buf_b = 0x64100, tp_ctl_b = 0x64140, buf_c = 0x64200;
constexpr u32 tp_enable = 1u << 31, tp_tps1 = 0 << 8, tp_idle = 2u << 8, tp_normal = 3u << 8, tp_tps3 = 4u << 8;
constexpr u32 trans_b = 0x61000, pipesrc_b = 0x6101c, data_m_b = 0x61030, data_n_b = 0x61034;
constexpr u32 link_m_b = 0x61040, link_n_b = 0x61044, func_b = 0x61400, func_a = 0x60400;
constexpr u32 transconf_b = 0x71008, frame_count_b = 0x71040;
constexpr u32 plane_b = 0x71180, plane_buf_cfg = 0xfc;
constexpr u32 de_pipe_b_imr = 0x44414, de_pipe_b_iir = 0x44418, underrun_bit = 1u << 31;
constexpr u32 fpga_dbg = 0x42300;

// Monitor B's mode (the laptop's 1440p DisplayPort monitor).
constexpr u32 dp_w = 2560, dp_h = 1440, dp_htotal = 2720, dp_vtotal = 1481;
constexpr u32 link_khz = 270000, mn_n = 0x80000;

// What a driver does to light monitor B from pipe B; each wrong driver
// leaves one step out or gets it wrong.
struct dp_steps {
    bool power_well_2 = true;
    bool io_well = true;
    bool pll = true;
    bool buffer_for_training = true;  // else enabled only after training
    bool buf_trans = true;            // the buffer translations loaded
    bool transport = true;            // the training patterns on the port
    bool eq_pattern_on_port = true;   // the equalisation pattern on the port too
    u8 dpcd_rate = 0x0a;              // what the sink is trained for (the port runs at 2.7 Gb/s)
    u8 dpcd_lanes = 4;                // the lanes it is trained for (the port sends four)
    bool timings = true;
    bool link_mn = true;
    bool dbuf = true;
    bool ddb = true;
    u32 pixel_khz = 241500;
};

// What the sink's lane status showed in each phase of training.
struct dp_training {
    bool cr = false, eq = false;
};

struct wrong_driver {
    const char* name;
    void (*wrong)(dp_steps&);
    bool cr, eq;      // the sink recovered the clock, equalised
    bool runs;        // pipe B's timing generator runs
    bool underruns;   // pipe B's FIFO underrun interrupt
    std::optional<fault_kind> fault;
};

const wrong_driver wrong_drivers[] = {
    {"PipeAndPortWithoutPowerWell2", [](dp_steps& s) { s.power_well_2 = false; }, false, false, false, false,
     fault_kind::unpowered_access},
    {"BufferWithoutItsIoWell", [](dp_steps& s) { s.io_well = false; }, false, false, true, false, {}},
    {"PortPllOff", [](dp_steps& s) { s.pll = false; }, false, false, false, false, {}},
    {"TrainedFor5_4WhileClockedFor2_7", [](dp_steps& s) { s.dpcd_rate = 0x14; }, false, false, true, false, {}},
    {"BufferOffWhileTraining", [](dp_steps& s) { s.buffer_for_training = false; }, false, false, true, false, {}},
    {"BufferTranslationsNeverWritten", [](dp_steps& s) { s.buf_trans = false; }, false, false, true, false, {}},
    // Lane 0 trains; the other three are not the sink's.
    {"FourLanesToASinkTrainedForOne", [](dp_steps& s) { s.dpcd_lanes = 1; }, false, false, true, false, {}},
    {"NoTrainingPatternOnThePort", [](dp_steps& s) { s.transport = false; }, false, false, true, false, {}},
    {"EqualisationWithThePortOnPattern1", [](dp_steps& s) { s.eq_pattern_on_port = false; }, true, false, true,
     false, {}},
    {"TranscoderEnabledBeforeItsTimings", [](dp_steps& s) { s.timings = false; }, true, true, false, false,
     fault_kind::pipe_without_timings},
    {"NoLinkMN", [](dp_steps& s) { s.link_mn = false; }, true, true, true, true, fault_kind::fifo_underrun},
    {"DbufSliceOff", [](dp_steps& s) { s.dbuf = false; }, true, true, true, true, fault_kind::fifo_underrun},
    {"PlaneWithoutDdbShare", [](dp_steps& s) { s.ddb = false; }, true, true, true, true, fault_kind::fifo_underrun},
    // 345 MHz still fits four 2.7 Gb/s lanes, not the 337.5 MHz CD clock.
    {"PixelRateAboveTheCdClock", [](dp_steps& s) { s.pixel_khz = 345000; }, true, true, true, true,
     fault_kind::fifo_underrun},
};

}  // namespace

class Lighting : public LinkTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop"); }

    sim::gpu::fault_log& faults() { return gpu().faults(); }
    sim::gpu::monitor_view monitor(const char* output) { return gpu().monitors()->view(output); }
    sim::image monitor_picture(const char* output) { return gpu().monitors()->capture(output); }

    bool lanes_show(u8 bits, bool aligned)
    {
        auto s = dpcd_read(aux_b, 0x202, 3);
        if (!s)
            return false;
        for (u32 lane = 0; lane < 4; lane++)
            if ((((*s)[lane / 2] >> (4 * (lane & 1))) & bits) != bits)
                return false;
        return !aligned || ((*s)[2] & 1);
    }

    // Link training of port B (buffer translation entry 0, four lanes):
    // clock recovery with pattern 1, equalisation with pattern 3, then the
    // idle pattern with training off at the sink.
    dp_training train(const dp_steps& s)
    {
        dp_training t;
        if (s.buffer_for_training)
            wr(buf_b, 1u << 31 | 3u << 1);
        if (s.transport)
            wr(tp_ctl_b, tp_enable | tp_tps1);
        wait_ns(10'000);
        dpcd_write(aux_b, 0x100, {s.dpcd_rate, static_cast<u8>(0x80 | s.dpcd_lanes)});
        dpcd_write(aux_b, 0x102, {0x21, 0, 0, 0, 0});
        wait_ns(200'000);
        t.cr = lanes_show(0x1, false);
        if (s.transport && s.eq_pattern_on_port)
            wr(tp_ctl_b, tp_enable | tp_tps3);
        dpcd_write(aux_b, 0x102, {0x23, 0, 0, 0, 0});
        wait_ns(500'000);
        t.eq = lanes_show(0x7, true);
        if (s.transport)
            wr(tp_ctl_b, tp_enable | tp_idle);
        dpcd_write(aux_b, 0x102, {0x00});
        return t;
    }

    // Monitor B lit from pipe B at its mode as a driver does it, but for
    // what `s` leaves out; `fb` on plane 1.
    dp_training light_dp(const dp_steps& s, const framebuffer& fb)
    {
        wr(pw_driver, (s.power_well_2 ? pw2 : 0) | (s.io_well ? ddi_b_io : 0));
        if (s.dbuf)
            wr(dbuf_s1, dbuf_request);
        wait_ns(50'000);
        wr(dpll_ctrl1, (rd(dpll_ctrl1) & ~(0x3fu << 6)) | (1 | 1 << 1) << 6);  // DPLL 1: DisplayPort 2.7 Gb/s
        if (s.pll) {
            wr(lcpll2, 1u << 31);
            EXPECT_TRUE(wait_for(dpll_status, 1u << 8, 1u << 8)) << "DPLL 1 locked";
        }
        wr(dpll_ctrl2, (rd(dpll_ctrl2) & ~(7u << 3 | 1u << 16)) | (1 | 1 << 1) << 3);
        wr(trans_clk_sel_b, 2u << 29);
        if (s.buf_trans)
            load_dp_levels(1);

        dp_training t = train(s);
        if (!s.buffer_for_training)
            wr(buf_b, 1u << 31 | 3u << 1);

        if (s.timings) {
            wr(trans_b + 0x00, (dp_htotal - 1) << 16 | (dp_w - 1));
            wr(trans_b + 0x04, (dp_htotal - 1) << 16 | (dp_w - 1));
            wr(trans_b + 0x08, (dp_w + 48 + 32 - 1) << 16 | (dp_w + 48 - 1));
            wr(trans_b + 0x0c, (dp_vtotal - 1) << 16 | (dp_h - 1));
            wr(trans_b + 0x10, (dp_vtotal - 1) << 16 | (dp_h - 1));
            wr(trans_b + 0x14, (dp_h + 3 + 5 - 1) << 16 | (dp_h + 3 - 1));
            wr(pipesrc_b, (dp_w - 1) << 16 | (dp_h - 1));
        }
        if (s.link_mn) {
            wr(data_m_b, 63u << 25 | static_cast<u32>(u64{s.pixel_khz} * 24 * 0x800000 / (link_khz * 8 * 4)));
            wr(data_n_b, 0x800000);
            wr(link_m_b, static_cast<u32>(u64{s.pixel_khz} * mn_n / link_khz));
            wr(link_n_b, mn_n);
        }
        wr(func_b, 1u << 31 | 1u << 28 | 2u << 24 | 3u << 1);  // port B, DisplayPort SST, 8 bpc, 4 lanes
        wr(plane_b + 0x08, fb.stride / 64);
        wr(plane_b + 0x0c, 0);
        wr(plane_b + 0x10, (fb.height - 1) << 16 | (fb.width - 1));
        wr(plane_b + 0x24, 0);
        if (s.ddb)
            wr(plane_b + plane_buf_cfg, 799u << 16 | 0);
        wr(plane_b, 0x80000000 | 0x04000000);
        wr(plane_b + 0x1c, fb.address());
        wr(transconf_b, 1u << 31);
        if (s.transport)
            wr(tp_ctl_b, tp_enable | tp_normal);
        Delay(5);
        return t;
    }

    framebuffer picture()
    {
        framebuffer fb = make_fb(0, 256, 128, false);
        fill(fb);
        return fb;
    }

    void expect_shows(const sim::image& img, const framebuffer& fb)
    {
        ASSERT_GE(img.width, fb.width);
        ASSERT_GE(img.height, fb.height);
        for (auto [x, y] : {std::pair<u32, u32>{0, 0}, {17, 5}, {255, 127}, {100, 64}})
            EXPECT_EQ(img.at(x, y), pattern(x, y)) << x << "," << y;
    }
    static bool dark(const sim::image& img)
    {
        for (u32 p : img.pixels)
            if (p)
                return false;
        return !img.pixels.empty();
    }
};

class WrongDriver : public Lighting, public testing::WithParamInterface<wrong_driver> {};

TEST_P(WrongDriver, GetsWhatTheHardwareGives)
{
    const wrong_driver& c = GetParam();
    dp_steps s;
    c.wrong(s);
    run([&] {
        map_all();
        wr(de_pipe_b_imr, ~underrun_bit);
        framebuffer fb = picture();
        dp_training t = light_dp(s, fb);
        EXPECT_EQ(t.cr, c.cr) << "clock recovery";
        EXPECT_EQ(t.eq, c.eq) << "channel equalisation";
        EXPECT_EQ(engine().pipe_running(1), c.runs);
        EXPECT_EQ((rd(de_pipe_b_iir) & underrun_bit) != 0, c.underruns) << "the FIFO underrun interrupt";
        sim::gpu::monitor_view v = monitor("B");
        EXPECT_FALSE(v.picture) << "monitor B shows pipe B";
        EXPECT_TRUE(dark(monitor_picture("B")));
        EXPECT_EQ(monitor_picture("B").width, dp_w) << "the monitor's own size";
        if (c.fault) {
            EXPECT_GT(faults().count(*c.fault), 0u) << sim::gpu::fault_log::name(*c.fault);
        } else {
            EXPECT_EQ(faults().total(), 0u) << (faults().entries().empty() ? "" : faults().entries()[0].what);
        }
        if (!c.runs)
            EXPECT_EQ(rd(frame_count_b), 0u) << "frames counted";
    });
}

INSTANTIATE_TEST_SUITE_P(DisplayPort, WrongDriver, testing::ValuesIn(wrong_drivers),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole sequence gives monitor B pipe B's picture, with no fault on
// record and no underrun.
TEST_F(Lighting, TheRightSequenceShowsThePictureOnItsMonitor)
{
    run([&] {
        map_all();
        wr(de_pipe_b_imr, ~underrun_bit);
        framebuffer fb = picture();
        dp_training t = light_dp({}, fb);
        EXPECT_TRUE(t.cr && t.eq);
        ASSERT_TRUE(engine().pipe_running(1));
        EXPECT_NEAR(static_cast<double>(engine().pipe_clock_khz(1)), 241500, 1) << "through the link M/N";
        EXPECT_EQ(rd(de_pipe_b_iir) & underrun_bit, 0u);
        sim::gpu::monitor_view v = monitor("B");
        EXPECT_TRUE(v.picture) << v.dark;
        EXPECT_EQ(v.pipe, 1);
        sim::image img = monitor_picture("B");
        EXPECT_EQ(img.width, dp_w);
        expect_shows(img, fb);
        EXPECT_EQ(img.at(300, 300), 0u) << "outside the plane";
        EXPECT_FALSE(monitor("A").picture) << "the panel";
        EXPECT_FALSE(monitor("C").picture);
        EXPECT_EQ(faults().total(), 0u) << (faults().entries().empty() ? "" : faults().entries()[0].what);
    });
}

// An access to a unit whose well is off reads 0, goes nowhere, sets the
// unclaimed flag and is on record with the unit and the well.
TEST_F(Lighting, AnUnpoweredUnitDropsAccessesOnRecord)
{
    run([&] {
        map_all();
        wr(trans_b, 0x1234);
        EXPECT_EQ(rd(trans_b), 0u);
        EXPECT_TRUE(rd(fpga_dbg) & (1u << 31)) << "the unclaimed flag";
        ASSERT_EQ(faults().count(fault_kind::unpowered_access), 2u);
        const std::string& what = faults().entries()[0].what;
        EXPECT_NE(what.find("write of 0x00001234 to 0x61000 (transcoder B"), std::string::npos) << what;
        EXPECT_NE(what.find("with power well 2 off"), std::string::npos) << what;
        wr(pw_driver, pw2);
        wait_ns(50'000);
        EXPECT_EQ(rd(trans_b), 0u) << "the write went nowhere";
        wr(trans_b, 0x1234);
        EXPECT_EQ(rd(trans_b), 0x1234u);
        EXPECT_EQ(faults().count(fault_kind::unpowered_access), 2u);
    });
}

// A running pipe whose well goes off stops there, and its units come back
// with the values of power-on.
TEST_F(Lighting, APipeWhoseWellGoesOffStops)
{
    run([&] {
        map_all();
        framebuffer fb = picture();
        light_dp({}, fb);
        ASSERT_TRUE(monitor("B").picture);
        wr(pw_driver, ddi_b_io);
        Delay(2);
        EXPECT_FALSE(engine().pipe_running(1));
        EXPECT_FALSE(monitor("B").picture);
        EXPECT_EQ(faults().count(fault_kind::lost_power), 1u);
        wr(pw_driver, pw2 | ddi_b_io);
        wait_ns(50'000);
        EXPECT_EQ(rd(transconf_b), 0u) << "the transcoder's configuration survived";
        EXPECT_EQ(rd(plane_b), 0u) << "the plane's control survived";
        EXPECT_EQ(rd(buf_b) & 0x80, 0x80u) << "the buffer is idle";
        Delay(2);
        EXPECT_FALSE(engine().pipe_running(1));
    });
}

// Without the CD clock's PLL the display engine stops: no frame counts, the
// monitor goes dark.
TEST_F(Lighting, TheCdClockPllOffStopsTheDisplay)
{
    run([&] {
        map_all();
        framebuffer fb = picture();
        light_dp({}, fb);
        ASSERT_TRUE(monitor("B").picture);
        wr(lcpll1, rd(lcpll1) & ~(1u << 31));
        u32 frames = rd(frame_count_b);
        Delay(5);
        EXPECT_EQ(rd(frame_count_b), frames);
        EXPECT_FALSE(monitor("B").picture);
    });
}

// The link's clock stops under a lit monitor and comes back: the sink's
// lanes lost their lock and the monitor stays dark until the link is
// trained again.
TEST_F(Lighting, ALinkWhoseClockWentAwayStaysDarkUntilItIsTrainedAgain)
{
    run([&] {
        map_all();
        framebuffer fb = picture();
        light_dp({}, fb);
        ASSERT_TRUE(monitor("B").picture) << monitor("B").dark;
        wr(lcpll2, 0);
        wait_ns(20'000);
        wr(lcpll2, 1u << 31);
        ASSERT_TRUE(wait_for(dpll_status, 1u << 8, 1u << 8)) << "DPLL 1 locked again";
        Delay(2);
        ASSERT_TRUE(engine().pipe_running(1)) << "the pipe runs from the clock again";
        sim::gpu::monitor_view v = monitor("B");
        EXPECT_FALSE(v.picture);
        EXPECT_NE(v.dark.find("link is not up"), std::string::npos) << v.dark;
        EXPECT_FALSE(lanes_show(0x7, true)) << "the sink reports its lanes unlocked";

        wr(tp_ctl_b, tp_enable | tp_tps1);
        dp_training t = train({});
        EXPECT_TRUE(t.cr && t.eq);
        wr(tp_ctl_b, tp_enable | tp_normal);
        EXPECT_TRUE(monitor("B").picture) << monitor("B").dark;
        expect_shows(monitor_picture("B"), fb);
    });
}

// HDMI on port C from pipe A: the picture needs the port's buffer with its
// drive level (translation entry 9), and the scrambling the sink was told
// of.
TEST_F(Lighting, AnHdmiSinkSeesASignalOnlyWhenBothEndsAgree)
{
    run([&] {
        map_all();
        wr(pw_driver, pw2 | ddi_c_io);
        wr(dbuf_s1, dbuf_request);
        wait_ns(50'000);
        modeset_1080p("laptop");
        framebuffer fb = make_fb(0, 256, 128, false);
        fill(fb);
        wr(0x7027c, 799u << 16);  // plane 1 of pipe A: its DDB share
        show(fb, true);
        Delay(3);
        EXPECT_FALSE(monitor("C").picture) << "without the port's buffer";
        wr(buf_c, 1u << 31);
        wait_ns(10'000);
        sim::gpu::monitor_view v = monitor("C");
        EXPECT_FALSE(v.picture) << "without the drive level of entry 9";
        EXPECT_NE(v.dark.find("translation entry 9"), std::string::npos) << v.dark;
        load_hdmi_level(2);
        ASSERT_TRUE(monitor("C").picture) << monitor("C").dark;
        expect_shows(monitor_picture("C"), fb);
        wr(func_a, rd(func_a) | 1u);  // scrambling the sink was not told of
        EXPECT_FALSE(monitor("C").picture);
        wr(func_a, rd(func_a) & ~1u);
        EXPECT_TRUE(monitor("C").picture);
        wr(pw_driver, pw2);  // the port's IO well
        wait_ns(50'000);
        EXPECT_FALSE(monitor("C").picture) << "a buffer without its IO well";
    });
}

// ---------------------------------------------------------------------------
// The firmware's lit display.

namespace {

struct boot_case {
    const char* machine;
    u32 transconf;           // of the transcoder the firmware used
    u32 func;                // its DDI function
    u32 pll_reg, pll_lock;   // the port's PLL and its lock bit
    u32 cdclk_khz;
};

const boot_case boot_cases[] = {
    // KABYLAKE: the panel on the eDP transcoder from DPLL 0.
    {"laptop", 0x7f008, 0x6f400, 0x46010, 1u << 30, 337500},
    // TIGERLAKE: transcoder A from combo DPLL 0; the CD clock at 307.2 MHz.
    {"laptop-tgl", 0x70008, 0x60400, 0x46010, 1u << 30, 307200},
};

}  // namespace

class BootDisplay : public Lighting, public testing::WithParamInterface<boot_case> {
protected:
    sim::machine_config config() override
    {
        return named_with(GetParam().machine, [](sim::gpu::gpu_config& g) { g.boot_display = "A"; });
    }
};

// Pipe A runs the panel's mode from its transcoder, PLL and port, plane 1
// scans out the framebuffer at the start of stolen memory, and the panel
// shows it; the registers say so as the hardware would.
TEST_P(BootDisplay, TheFirmwareLeavesPipeAItsPortAndAPlaneLit)
{
    const boot_case& c = GetParam();
    run([&] {
        map_all();
        EXPECT_TRUE(engine().pipe_running(0));
        EXPECT_EQ(rd(c.transconf), 0xc0000000u) << "enabled, running";
        EXPECT_EQ(rd(c.func) & 0x80000000u, 0x80000000u);
        EXPECT_EQ(rd(c.pll_reg) & c.pll_lock, c.pll_lock);
        EXPECT_EQ(rd(0x64000) & 0x80000080u, 0x80000000u) << "port A's buffer enabled and active";
        EXPECT_EQ(rd(0x70180) & 0x80000000u, 0x80000000u) << "plane 1";
        EXPECT_EQ(rd(0x701ac), 0u) << "the live surface: GGTT address 0";
        EXPECT_EQ(rd(0xc7200) & 0x80000000u, 0x80000000u) << "the panel is powered";
        EXPECT_EQ(gpu().clocks()->cdclk_khz(), c.cdclk_khz);
        u64 pte = cpu_mmio_read64(gtt_);
        EXPECT_EQ(pte & 1, 1u);
        Delay(3);
        sim::gpu::monitor_view v = monitor("A");
        ASSERT_TRUE(v.picture) << v.dark;
        sim::image img = monitor_picture("A");
        EXPECT_EQ(img.width, 1920u);
        EXPECT_EQ(img.at(0, 0), 0xd0d0d0u) << "the frame";
        EXPECT_EQ(img.at(960, 540), 0x203050u) << "the field";
        EXPECT_EQ(faults().total(), 0u) << (faults().entries().empty() ? "" : faults().entries()[0].what);
    });
}

INSTANTIATE_TEST_SUITE_P(Machines, BootDisplay, testing::ValuesIn(boot_cases),
                         [](const auto& info) { return info.param.machine == std::string("laptop") ? "kbl" : "tgl"; });

// The panel shows nothing without its backlight (in the sequencer or the
// PWM) or its power.
TEST_P(BootDisplay, ThePanelNeedsItsPowerAndBacklight)
{
    constexpr u32 pp_control = 0xc7204, backlight = 1u << 2, power = 1u << 0, pwm_ctl1 = 0xc8250;
    run([&] {
        map_all();
        ASSERT_TRUE(monitor("A").picture) << monitor("A").dark;
        wr(pp_control, rd(pp_control) & ~backlight);
        EXPECT_FALSE(monitor("A").picture);
        EXPECT_TRUE(dark(monitor_picture("A")));
        wr(pp_control, rd(pp_control) | backlight);
        EXPECT_TRUE(monitor("A").picture);
        wr(pwm_ctl1, rd(pwm_ctl1) & ~(1u << 31));
        EXPECT_FALSE(monitor("A").picture) << "the PWM off";
        wr(pwm_ctl1, rd(pwm_ctl1) | 1u << 31);
        wr(pp_control, rd(pp_control) & ~power);
        Delay(60);
        EXPECT_FALSE(monitor("A").picture) << "the panel without power";
    });
}

// The firmware lights what its platform's firmware would: anything else is
// refused with the reason, in a machine file with its key.
TEST(BootDisplayChoice, WhatTheFirmwareCannotLightIsRefused)
{
    auto with = [](const char* machine, const char* port) {
        sim::gpu::gpu_config g;
        sim::machine_config m = *sim::named_machine(machine);
        for (auto& f : m.pci)
            if (auto* gpu = dynamic_cast<sim::gpu::intel_gpu*>(f.get()))
                g = gpu->config();
        g.boot_display = port;
        return g;
    };
    struct {
        sim::gpu::gpu_config config;
        const char* refusal;  // empty: lit
    } cases[] = {
        {with("laptop", "A"), ""},
        {with("laptop", "C"), ""},
        {with("laptop-tgl", "B"), ""},
        {with("laptop", "D"), "no output on port"},
        {with("laptop-tgl", "D"), "only combo PHY ports"},
        {with("laptop-tgl", "E"), "nothing is plugged into port E"},
        {with("g45", "VGA"), "no output on port"},
        {with("dock", "B"), "behind an MST hub"},
    };
    for (auto& c : cases) {
        std::string why = sim::gpu::boot_display_refusal(c.config);
        if (!*c.refusal)
            EXPECT_EQ(why, "") << c.config.boot_display;
        else
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
    auto file = std::filesystem::path(::testing::TempDir()) / ("boot_display_" + std::to_string(getpid()) + ".toml");
    std::ofstream(file) << "[pci]\nhost_bridge = 0x5904\n[gpu]\ndevice = 0x5916\nboot_display = \"B\"\n";
    try {
        sim::named_machine(file.string());
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("gpu.boot_display"), std::string::npos) << e.what();
    }
    std::filesystem::remove(file);
}

// ---------------------------------------------------------------------------
// Which unit sits in which well, per family.

namespace {

struct unit_case {
    const char* name;
    u16 device;
    u32 offset;  // a plain register of the unit
    u32 wells;   // the driver's requests that power it (0: power well 1 alone)
};

const unit_case unit_cases[] = {
    {"hsw_transcoder_a", 0x0412, 0x60000, 1u << 31},
    {"bdw_transcoder_a", 0x1616, 0x60000, 0},
    {"bdw_transcoder_b", 0x1616, 0x61000, 1u << 31},
    {"skl_pipe_a_plane", 0x1912, 0x70180, 0},
    {"skl_ddi_e_transport", 0x1912, 0x64440, 1u << 31},
    {"glk_pipe_c_plane", 0x3185, 0x72180, 1u << 31},
    {"icl_pipe_c_plane", 0x8a52, 0x72180, 1u << 3 | 1u << 5 | 1u << 7},
    {"icl_transcoder_c", 0x8a52, 0x62000, 1u << 3 | 1u << 5},
    {"rkl_pipe_b_plane", 0x4c8a, 0x71180, 1u << 5},
    {"tgl_ddi_a", 0x9a49, 0x64040, 0},
    {"tgl_ddi_d", 0x9a49, 0x64340, 1u << 3 | 1u << 5},
    {"tgl_pipe_d_plane", 0x9a49, 0x73180, 1u << 3 | 1u << 5 | 1u << 7 | 1u << 9},
    {"adlp_pipe_a_plane", 0x46a6, 0x70180, 1u << 11},
    {"adlp_transcoder_a", 0x46a6, 0x60000, 0},
};

}  // namespace

class UnitPower : public DisplayTest, public testing::WithParamInterface<unit_case> {
protected:
    sim::machine_config config() override
    {
        sim::gpu::gpu_config g;
        g.device = GetParam().device;
        return pc_with(g);
    }
};

// With its wells off a unit's register reads 0 and keeps nothing, on
// record; with them on it keeps what is written.
TEST_P(UnitPower, RegistersAnswerOnlyWithTheirWellsOn)
{
    const unit_case& c = GetParam();
    constexpr u32 value = 0x12340678;
    run([&] {
        map_all();
        if (c.wells) {
            wr(c.offset, value);
            EXPECT_EQ(rd(c.offset), 0u);
            EXPECT_EQ(gpu().faults().count(fault_kind::unpowered_access), 2u);
            wr(pw_driver, c.wells);
            wait_ns(50'000);
            EXPECT_EQ(rd(c.offset), 0u) << "the write went nowhere";
        }
        wr(c.offset, value);
        EXPECT_EQ(rd(c.offset), value);
        if (!c.wells)
            EXPECT_EQ(gpu().faults().total(), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Families, UnitPower, testing::ValuesIn(unit_cases),
                         [](const auto& info) { return std::string(info.param.name); });
