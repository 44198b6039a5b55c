// The display engine as a driver sees it: a pipe programmed for 1080p at
// 60 Hz scans out, in virtual time, the planes and the cursor from pages
// bound through the GGTT; double-buffered registers change at the vertical
// blank; the frame counter, the scan line and the vertical-blank interrupt
// follow the programmed clock.
#include "display_support.h"

using namespace gpu_test;

namespace {

struct scanout_case {
    const char* machine;
    bool universal;  // universal planes (display version 9 on)
};

}  // namespace

class ScanOut : public DisplayTest, public testing::WithParamInterface<scanout_case> {
protected:
    sim::machine_config config() override { return *sim::named_machine(GetParam().machine); }

    // Every pixel of the picture against the pattern at an offset.
    void expect_pattern(const sim::image& img, u32 dx = 0, u32 dy = 0)
    {
        ASSERT_EQ(img.width, mode_w);
        ASSERT_EQ(img.height, mode_h);
        size_t bad = 0;
        for (u32 y = 0; y < img.height; y++)
            for (u32 x = 0; x < img.width; x++)
                if (img.at(x, y) != pattern(x + dx, y + dy) && bad++ < 3)
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << img.at(x, y) << ", not "
                                  << pattern(x + dx, y + dy);
        EXPECT_EQ(bad, 0u);
    }
};

// The picture a linear and an X-tiled XRGB8888 surface give is the pattern,
// pixel for pixel; the cursor shows at its position over it.
TEST_P(ScanOut, LinearAndXTiledSurfacesAndTheCursor)
{
    const auto& c = GetParam();
    run([&] {
        map_all();
        EXPECT_FALSE(engine().taken_over());
        modeset_1080p(c.machine);
        ASSERT_TRUE(engine().pipe_running(0));
        EXPECT_TRUE(rd(0x70008) & (1u << 30)) << "the state bit";

        framebuffer linear = make_fb(0, mode_w, mode_h, false);
        fill(linear);
        show(linear, c.universal);
        wait_ns(frame_ns);
        expect_pattern(engine().capture(0));

        framebuffer tiled = make_fb(4096, mode_w, mode_h, true);
        fill(tiled);
        show(tiled, c.universal);
        wait_ns(frame_ns);
        expect_pattern(engine().capture(0));

        // A 64x64 cursor: its left half opaque magenta, its right half clear.
        framebuffer cur = make_fb(8192, 64, 64, false);
        for (u32 y = 0; y < 64; y++)
            for (u32 x = 0; x < 64; x++)
                put(cur, x, y, x < 32 ? 0xffff00ff : 0);
        wr(0x70080, 0x27);
        wr(0x70088, 200u << 16 | 100);
        wr(0x70084, cur.address());
        wait_ns(frame_ns);
        sim::image img = engine().capture(0);
        EXPECT_EQ(img.at(100, 200), 0xff00ffu);
        EXPECT_EQ(img.at(131, 263), 0xff00ffu);
        EXPECT_EQ(img.at(132, 200), pattern(132, 200)) << "the clear half shows the plane";
        EXPECT_EQ(img.at(99, 200), pattern(99, 200));
        EXPECT_EQ(img.at(100, 264), pattern(100, 264));
        // Negative positions are sign and magnitude.
        wr(0x70088, 0x8000u << 16 | 10u << 16 | 0x8000 | 20);
        wr(0x70084, cur.address());
        wait_ns(frame_ns);
        img = engine().capture(0);
        EXPECT_EQ(img.at(0, 0), 0xff00ffu);
        EXPECT_EQ(img.at(11, 53), 0xff00ffu);
        EXPECT_EQ(img.at(12, 0), pattern(12, 0));
    });
}

INSTANTIATE_TEST_SUITE_P(Machines, ScanOut,
                         testing::Values(scanout_case{"laptop", true}, scanout_case{"laptop-tgl", true},
                                         scanout_case{"g45", false}),
                         [](const auto& info) {
                             std::string n = info.param.machine;
                             return n == "laptop-tgl" ? std::string("tgl") : n;
                         });

class Pipe : public DisplayTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop"); }
};

// Sixty frames a virtual second: the frame counter counts them, the scan
// line stays inside the frame and moves.
TEST_F(Pipe, CountsSixtyFramesASecond)
{
    run([&] {
        map_all();
        modeset_1080p("laptop");
        EXPECT_EQ(engine().pipe_clock_khz(0), 148500u);
        u64 t0 = GetClockNs();
        u32 first = rd(0x70040);
        Delay(99);
        wait_ns(t0 + 1'000'000'000 - GetClockNs());  // one second
        EXPECT_EQ(rd(0x70040) - first, 60u);
        u32 a = rd(0x70000), b = rd(0x70000);
        EXPECT_LT(a, mode_vtotal);
        wait_ns(frame_ns / 3);
        EXPECT_NE(rd(0x70000), b) << "the scan line stands still";
        // Pipe B was never enabled.
        EXPECT_EQ(rd(0x71040), 0u);
        EXPECT_EQ(rd(0x71000), 0u);
    });
}

namespace {

// A top half for pipe A's bank: acknowledge and count.
struct vblank_counter {
    volatile u8* regs = nullptr;
    int count = 0;
};

u32 HOSTCALL ack_vblank(void* data)
{
    auto* c = static_cast<vblank_counter*>(data);
    u32 iir = cpu_mmio_read32(c->regs + 0x44408);
    cpu_mmio_write32(c->regs + 0x44408, iir);
    c->count += iir & 1;
    return iir ? 1 : 0;
}

}  // namespace

// With pipe A's vertical blank unmasked and enabled, one interrupt comes
// per frame; masked, none.
TEST_F(Pipe, RaisesTheVerticalBlankOncePerFrame)
{
    vblank_counter state;
    run([&] {
        map_all();
        state.regs = regs_;
        ASSERT_NE(AttachIntHandler(gpu_line, ack_vblank, &state), 0u);
        modeset_1080p("laptop");
        Delay(10);
        EXPECT_EQ(state.count, 0) << "masked";
        wr(0x44404, ~1u);
        wr(0x4440c, 1);
        wr(0x44200, 0x80000000);
        Delay(100);
        EXPECT_GE(state.count, 59);
        EXPECT_LE(state.count, 61);
    });
}

// A surface address takes effect at the next vertical blank and not
// before; so do the other plane registers it arms, and the plane's
// flip-done interrupt fires then.
TEST_F(Pipe, SurfaceWriteTakesEffectAtTheNextVerticalBlank)
{
    run([&] {
        map_all();
        modeset_1080p("laptop");
        framebuffer a = make_fb(0, mode_w, mode_h, false), b = make_fb(4096, mode_w, mode_h, false);
        put(a, 5, 5, 0xaaaaaa);
        put(b, 5, 5, 0xbbbbbb);
        show(a, true);
        wait_ns(frame_ns);
        ASSERT_EQ(engine().capture(0).at(5, 5), 0xaaaaaau);
        wr(0x44404, ~(1u << 3));  // plane 1's flip done

        // Wait for the start of a frame, then flip.
        while (rd(0x70000) != 0)
            wait_ns(10'000);
        EXPECT_TRUE(engine().armed_planes_latched(0));
        wr(0x7019c, b.address());
        EXPECT_EQ(rd(0x7019c), b.address()) << "the register reads the armed value";
        EXPECT_EQ(rd(0x701ac), a.address()) << "the live surface is still the old one";
        EXPECT_FALSE(engine().armed_planes_latched(0)) << "armed, not latched";
        wait_ns(frame_ns / 2);
        EXPECT_EQ(engine().capture(0).at(5, 5), 0xaaaaaau) << "took effect before the vertical blank";
        EXPECT_EQ(rd(0x44408) & (1u << 3), 0u) << "flip done too early";
        while (rd(0x70000) < mode_h)
            wait_ns(10'000);
        wait_ns(10'000);
        EXPECT_EQ(engine().capture(0).at(5, 5), 0xbbbbbbu);
        EXPECT_EQ(rd(0x701ac), b.address());
        EXPECT_EQ(rd(0x44408) & (1u << 3), 1u << 3);
        EXPECT_TRUE(engine().armed_planes_latched(0));

        // A control change alone waits for a surface write to arm it.
        wr(0x70180, 0);
        Delay(5);
        EXPECT_EQ(engine().capture(0).at(5, 5), 0xbbbbbbu) << "unarmed control took effect";
        wr(0x7019c, b.address());
        Delay(5);
        EXPECT_EQ(engine().capture(0).at(5, 5), 0u) << "the disabled plane still shows";
        EXPECT_FALSE(engine().armed_planes_latched(0)) << "no plane shows";
    });
}

// The transcoder's state bit follows its enable bit: on while the pipe
// runs, off only once the frame in progress has ended.
TEST_F(Pipe, StateBitClearsAtTheEndOfTheFrame)
{
    run([&] {
        map_all();
        modeset_1080p("laptop");
        while (rd(0x70000) != 100)
            wait_ns(5'000);
        wr(0x70008, 0);
        EXPECT_TRUE(rd(0x70008) & (1u << 30)) << "off before the frame ended";
        EXPECT_TRUE(wait_for(0x70008, 1u << 30, 0, frame_ns)) << "still on a frame later";
        u32 count = rd(0x70040);
        EXPECT_EQ(rd(0x70000), 0u);
        Delay(10);
        EXPECT_EQ(rd(0x70040), count) << "a stopped pipe counts frames";
        EXPECT_FALSE(engine().taken_over());
    });
}

// Without a clock the pipe never starts; it starts once the PLL that feeds
// it locks. A pipe whose PLL goes away stalls with its state bit set.
TEST_F(Pipe, RunsOnlyOnALockedClock)
{
    run([&] {
        map_all();
        program_timings();
        wr(0x60400, 0x80000000 | 2u << 28);
        wr(0x70008, 0x80000000);
        Delay(2);
        EXPECT_FALSE(rd(0x70008) & (1u << 30)) << "ran without a clock";
        EXPECT_EQ(rd(0x70040), 0u);
        modeset_1080p("laptop");
        EXPECT_TRUE(engine().pipe_running(0));
        wr(0x46014, 0);  // DPLL 1 off under the running pipe
        u32 line = rd(0x70000);
        Delay(2);
        EXPECT_TRUE(rd(0x70008) & (1u << 30));
        EXPECT_EQ(rd(0x70000), line) << "a stalled pipe scans";
        wr(0x70008, 0);
        Delay(2);
        EXPECT_TRUE(rd(0x70008) & (1u << 30)) << "a stalled pipe cannot finish its frame";
    });
}

// Plane formats: RGB565 and XRGB2101010 decode to the same picture as
// XRGB8888 at their precision; an unbound page shows the scratch page.
TEST_F(Pipe, FormatsAndUnboundPages)
{
    run([&] {
        map_all();
        modeset_1080p("laptop");
        struct fmt_case {
            u32 field;  // PLANE_CTL format field
            u32 cpp;
            u32 stored;  // one pixel as stored
            u32 shown;   // as the pipe shows it
        };
        const fmt_case cases[] = {
            {0x04000000, 4, 0x00123456, 0x123456},
            {0x0e000000, 2, 0xf81f, 0xff00ff},               // RGB565 magenta
            {0x02000000, 4, 0x3ff << 20 | 0x200 << 10 | 0x004, 0xff8001},  // 10:10:10
            {0x04000000 | 1u << 20, 4, 0x00123456, 0x563412},  // XBGR8888
        };
        u32 first = 0;
        for (const fmt_case& f : cases) {
            framebuffer fb = make_fb(first, 64, 64, false, f.cpp);
            first += 64;
            put(fb, 3, 2, f.stored);
            wr(0x70188, fb.stride / 64);
            wr(0x70190, 63u << 16 | 63);
            wr(0x70180, 0x80000000 | f.field);
            wr(0x7019c, fb.address());
            wait_ns(frame_ns);
            EXPECT_EQ(engine().capture(0).at(3, 2), f.shown) << std::hex << f.field;
        }
        // GGTT pages 3000.. were never bound.
        std::memset(machine().mem().ram(gpu().scratch_phys()), 0x5a, 4096);
        wr(0x70180, 0x80000000 | 0x04000000);
        wr(0x7019c, 3000 * 4096);
        wait_ns(frame_ns);
        EXPECT_EQ(engine().capture(0).at(10, 10), 0x5a5a5au);
    });
}

// Planes stack in id order, an alpha plane blending over the one below; a
// second pipe scans out on its own.
TEST_F(Pipe, PlanesStackInOrderWithAlpha)
{
    run([&] {
        map_all();
        modeset_1080p("laptop");
        framebuffer base = make_fb(0, mode_w, mode_h, false);
        fill(base);
        show(base, true);
        // Plane 2: 16x16 at (40, 30), half-transparent white (pre-multiplied).
        framebuffer top = make_fb(4096, 16, 16, false);
        for (u32 y = 0; y < 16; y++)
            for (u32 x = 0; x < 16; x++)
                put(top, x, y, 0x80808080);
        wr(0x70288, top.stride / 64);
        wr(0x7028c, 30u << 16 | 40);
        wr(0x70290, 15u << 16 | 15);
        wr(0x70280, 0x80000000 | 0x04000000 | 2u << 4);  // alpha pre-multiplied
        wr(0x7029c, top.address());
        wait_ns(frame_ns);
        sim::image img = engine().capture(0);
        u32 under = pattern(40, 30);
        auto half = [](u32 dst) { return 0x80 + dst * 0x7f / 255; };
        EXPECT_EQ(img.at(40, 30), half(under >> 16) << 16 | half((under >> 8) & 0xff) << 8 | half(under & 0xff));
        EXPECT_EQ(img.at(39, 30), pattern(39, 30));
        EXPECT_EQ(img.at(56, 46), pattern(56, 46));
        EXPECT_TRUE(engine().capture(1).pixels.empty()) << "pipe B does not run";
    });
}
