// The pipe scalers: one serving the pipe stretches its whole picture onto
// a window of the active area with black around it; one bound to a plane
// stretches that plane's rectangle; the window takes effect at the next
// vertical blank; a window the scaler cannot serve makes the pipe underrun.
#include "display_support.h"

#include "gpu/hw_faults.h"
#include "gpu/monitors.h"

using namespace gpu_test;

namespace {

// Scalers 0 and 1 of pipe A.
constexpr u32 ps_ctrl = 0x68180, ps_win_pos = 0x68170, ps_win_sz = 0x68174, ps_next = 0x100;
constexpr u32 ps_enable = 1u << 31, ps_plane_1 = 1u << 25;
constexpr u32 pipesrc_a = 0x6001c;

}  // namespace

class Scalers : public DisplayTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop"); }

    // Pipe A at 1080p to the HDMI monitor on port C, showing fb.
    void light(const framebuffer& fb)
    {
        power_wells_on();
        wr(0x45008, 1u << 31);  // DBUF slice 1
        modeset_1080p("laptop");
        wr(0x64f08, 0x80003015);  // port C's HDMI drive level (translation entry 9)
        wr(0x64f0c, 0xcd);
        wr(0x64200, 1u << 31);
        wr(0x7027c, 799u << 16);  // plane 1's DDB share
        show(fb, true);
        wait_ns(frame_ns);
    }
    void scaler(u32 index, u32 ctl, u32 x, u32 y, u32 w, u32 h)
    {
        u32 at = ps_next * index;
        wr(ps_ctrl + at, ctl);
        wr(ps_win_pos + at, x << 16 | y);
        wr(ps_win_sz + at, w << 16 | h);
    }
    sim::gpu::monitor_view monitor() { return gpu().monitors()->view("C"); }
};

// A 1024x768 picture on a 1920x1080 mode, pillar-boxed at (240, 0) to
// (1680, 1080): black bars, the picture stretched between them (the model
// takes the nearest source pixel), on the monitor too.
TEST_F(Scalers, APipeScalerPillarBoxesThePipesPicture)
{
    run([&] {
        map_all();
        framebuffer fb = make_fb(0, 1024, 768, false);
        fill(fb);
        light(fb);
        wr(pipesrc_a, 1023u << 16 | 767);
        scaler(0, ps_enable, 240, 0, 1440, 1080);
        wait_ns(frame_ns);
        ASSERT_TRUE(monitor().picture) << monitor().dark;
        sim::image img = gpu().monitors()->capture("C");
        ASSERT_EQ(img.width, mode_w);
        ASSERT_EQ(img.height, mode_h);
        const struct {
            u32 x, y, want;
        } pixels[] = {
            {0, 0, 0}, {239, 540, 0}, {1680, 540, 0}, {1919, 1079, 0},
            {240, 0, pattern(0, 0)}, {960, 540, pattern(512, 384)}, {1679, 1079, pattern(1023, 767)},
            {241, 1, pattern(0, 0)}, {245, 3, pattern(3, 2)},
        };
        for (const auto& p : pixels)
            EXPECT_EQ(img.at(p.x, p.y), p.want) << p.x << "," << p.y;
    });
}

// The window is double buffered: switched off while the pipe runs, the
// picture stays stretched until the next vertical blank.
TEST_F(Scalers, TheWindowTakesEffectAtTheNextVerticalBlank)
{
    run([&] {
        map_all();
        framebuffer fb = make_fb(0, 960, 540, false);
        fill(fb);
        light(fb);
        wr(pipesrc_a, 959u << 16 | 539);
        scaler(0, ps_enable, 0, 0, 1920, 1080);
        EXPECT_EQ(engine().capture(0).width, 960u) << "armed, not latched";
        wait_ns(frame_ns);
        EXPECT_EQ(engine().capture(0).at(1919, 1079), pattern(959, 539)) << "doubled";
        scaler(0, 0, 0, 0, 0, 0);
        EXPECT_EQ(engine().capture(0).width, 1920u) << "still stretched";
        wait_ns(frame_ns);
        sim::image img = engine().capture(0);
        EXPECT_EQ(img.width, 960u) << "the pipe's own size again";
        EXPECT_EQ(img.at(959, 539), pattern(959, 539));
    });
}

// A scaler bound to plane 1 stretches the plane's 256x128 rectangle to a
// 512x256 window at (100, 50) of the pipe.
TEST_F(Scalers, APlaneScalerStretchesItsPlane)
{
    run([&] {
        map_all();
        framebuffer fb = make_fb(0, 256, 128, false);
        fill(fb);
        light(fb);
        scaler(1, ps_enable | ps_plane_1, 100, 50, 512, 256);
        wait_ns(frame_ns);
        ASSERT_TRUE(monitor().picture) << monitor().dark;
        sim::image img = engine().capture(0);
        ASSERT_EQ(img.width, mode_w) << "the pipe keeps its size";
        EXPECT_EQ(img.at(0, 0), 0u) << "the plane moved to the window";
        EXPECT_EQ(img.at(99, 50), 0u);
        EXPECT_EQ(img.at(100, 50), pattern(0, 0));
        EXPECT_EQ(img.at(120, 60), pattern(10, 5));
        EXPECT_EQ(img.at(611, 305), pattern(255, 127));
        EXPECT_EQ(img.at(612, 305), 0u);
    });
}

// What a scaler cannot serve makes the pipe underrun: the monitor goes dark
// and the underrun is on record with the reason.
TEST_F(Scalers, AWindowTheScalerCannotServeUnderruns)
{
    const struct {
        const char* what;
        u32 x, y, w, h;
        const char* reason;
    } cases[] = {
        {"past the active area's right edge", 1000, 0, 1000, 1080, "does not fit 1920x1080"},
        {"smaller than 8 pixels", 0, 0, 1920, 4, "smaller than 8"},
        {"three to one down", 0, 0, 640, 360, "three to one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        machine_.reset();
        machine_ = std::make_unique<sim::machine>(config());
        run([&] {
            map_all();
            framebuffer fb = make_fb(0, 1920, 1080, false);
            light(fb);
            scaler(0, ps_enable, c.x, c.y, c.w, c.h);
            wait_ns(2 * frame_ns);
            sim::gpu::monitor_view v = monitor();
            EXPECT_FALSE(v.picture);
            EXPECT_NE(v.dark.find(c.reason), std::string::npos) << v.dark;
            EXPECT_GT(gpu().faults().count(sim::gpu::fault_kind::fifo_underrun), 0u);
        });
    }
}

// The panel fitters before display version 9.
class FitterTest : public DisplayTest {
protected:
    // A 960x540 pipe letter-boxed to 1920x960 at (0, 60) of the 1080p mode.
    void expect_letterboxed(const sim::image& img)
    {
        ASSERT_EQ(img.width, mode_w);
        ASSERT_EQ(img.height, mode_h);
        EXPECT_EQ(img.at(960, 59), 0u);
        EXPECT_EQ(img.at(0, 60), pattern(0, 0));
        EXPECT_EQ(img.at(1919, 1019), pattern(959, 539));
        EXPECT_EQ(img.at(960, 1020), 0u);
    }
};

class HswPanelFitter : public FitterTest {
protected:
    sim::machine_config config() override
    {
        sim::gpu::gpu_config g;
        g.device = 0x0412;
        return pc_with(g);
    }
};

// HASWELL's panel fitter, given to pipe A by its control: a 960x540 pipe
// letter-boxed to 1920x960 at (0, 60) of the 1080p mode.
TEST_F(HswPanelFitter, ThePanelFitterStretchesThePipeItServes)
{
    constexpr u32 pf_ctl = 0x68080, pf_win_pos = 0x68070, pf_win_sz = 0x68074;
    run([&] {
        map_all();
        power_wells_on();
        wr(0x46040, 0xb0000000 | 44 << 16 | 4 << 8 | 40);  // WRPLL 1: 148.5 MHz
        wr(0x46104, 0x80000000);                            // to port B
        wr(0x46140, 2u << 29);                              // transcoder A clocked by port B
        wait_ns(20'000);                                    // WRPLL 1 locks
        program_timings();
        wr(0x6001c, 959u << 16 | 539);
        wr(0x60400, 0x80000000 | 1u << 28);  // DDI function: port B, HDMI
        wr(0x70008, 0x80000000);
        ASSERT_TRUE(engine().pipe_running(0));
        framebuffer fb = make_fb(0, 960, 540, false);
        fill(fb);
        show(fb, false);
        wr(pf_ctl, 1u << 31 | 1u << 29);  // pipe B's: not this pipe's picture
        wr(pf_win_pos, 0 << 16 | 60);
        wr(pf_win_sz, 1920u << 16 | 960);
        wait_ns(frame_ns);
        EXPECT_EQ(engine().capture(0).width, 960u);
        wr(pf_ctl, 1u << 31);
        wr(pf_win_sz, 1920u << 16 | 960);
        wait_ns(frame_ns);
        expect_letterboxed(engine().capture(0));
    });
}

struct pch_fitter_case {
    const char* machine;
    u32 ctl;      // PF_CTL of pipe A's fitter
    bool scaled;  // pipe A's picture is stretched
};

class PchPanelFitter : public FitterTest, public ::testing::WithParamInterface<pch_fitter_case> {
protected:
    sim::machine_config config() override { return *sim::named_machine(GetParam().machine); }
};

// The fitter of pipe A before DDI: a 960x540 pipe letter-boxed to 1920x960
// at (0, 60). IRONLAKE's fitter serves its own pipe whatever bits 30:29
// hold; IVYBRIDGE's serves the pipe they name.
TEST_P(PchPanelFitter, TheFitterStretchesThePipeItServes)
{
    constexpr u32 pf_ctl = 0x68080, pf_win_pos = 0x68070, pf_win_sz = 0x68074;
    const pch_fitter_case& c = GetParam();
    run([&] {
        map_all();
        // Pipe A from PCH PLL A: 120 MHz x 54 / 3 / 20 = 108 MHz.
        wr(0xc6200, 2 << 9);
        wr(0xc6040, 1 << 16 | 8 << 8 | 2);
        wr(0xc6014, 0x80000000 | 1 << 26 | 1 << 17);
        if (gpu().hw().kind == sim::gpu::platform_kind::ivybridge)
            wr(0xc7000, 1 << 3);  // transcoder A: PLL A
        wait_ns(20'000);
        program_timings();
        wr(0x6001c, 959u << 16 | 539);
        wr(0x70008, 0x80000000);
        ASSERT_TRUE(engine().pipe_running(0));
        framebuffer fb = make_fb(0, 960, 540, false);
        fill(fb);
        show(fb, false);
        wr(pf_ctl, c.ctl);
        wr(pf_win_pos, 0 << 16 | 60);
        wr(pf_win_sz, 1920u << 16 | 960);
        wait_ns(2 * frame_ns);  // a frame at 108 MHz is longer
        if (!c.scaled) {
            sim::image img = engine().capture(0);
            EXPECT_EQ(img.width, 960u);
            EXPECT_EQ(img.at(0, 0), pattern(0, 0));
            return;
        }
        expect_letterboxed(engine().capture(0));
    });
}

const pch_fitter_case pch_fitter_cases[] = {
    {"laptop-ilk", 1u << 31 | 1u << 29, true},
    {"desktop-ivb", 1u << 31, true},
    {"desktop-ivb", 1u << 31 | 1u << 29, false},
};

INSTANTIATE_TEST_SUITE_P(Platforms, PchPanelFitter, ::testing::ValuesIn(pch_fitter_cases), [](const auto& info) {
    std::string n = std::string(info.param.machine) + (info.param.scaled ? "_scaled" : "_other_pipe");
    for (char& ch : n)
        if (ch == '-')
            ch = '_';
    return n;
});
