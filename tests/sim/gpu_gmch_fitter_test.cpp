// The GMCH panel fitter from the hardware's side: the window each mode
// gives, the pipe it serves, and the windows it cannot serve.
#include "gpu/display_layout.h"
#include "gpu/gmch_fitter.h"
#include "gpu/platform.h"
#include "gpu/regfile.h"

#include <gtest/gtest.h>

namespace gmch_fitter_test {

using u32 = unsigned;

constexpr u32 pfit_control = 0x61230, pfit_pgm_ratios = 0x61234;
constexpr u32 enable = 1u << 31;
constexpr u32 gm45 = 0x2a42, i945gm = 0x27a2;

struct fitter_case {
    const char* name;
    unsigned short device;
    u32 control, ratios;
    u32 pipe, src_w, src_h;
    bool serves;
    u32 x, y, w, h;
};

// On a 1280x800 active area.
constexpr fitter_case cases[] = {
    // Display version 4: the mode field (27:26) and the pipe (30:29).
    {"auto", gm45, enable | 1u << 29, 0, 1, 1024, 768, true, 0, 0, 1280, 800},
    {"pillar", gm45, enable | 2u << 26, 0, 0, 1024, 768, true, 107, 0, 1066, 800},
    {"letter on a wide source", gm45, enable | 3u << 26, 0, 0, 1280, 720, true, 0, 40, 1280, 720},
    {"programmed", gm45, enable | 1u << 26, 2048u << 20 | 2048u << 4, 0, 640, 400, true, 0, 0, 1280, 800},
    {"other pipe", gm45, enable | 1u << 29, 0, 0, 1024, 768, false, 0, 0, 0, 0},
    {"off", gm45, 0, 0, 0, 1024, 768, false, 0, 0, 0, 0},
    // Before: pipe B only, auto bits per direction, else the ratios.
    {"auto both", i945gm, enable | 1u << 9 | 1u << 5, 0, 1, 1024, 768, true, 0, 0, 1280, 800},
    {"ratios", i945gm, enable, 3932u << 20 | 3932u << 4, 1, 1024, 768, true, 107, 0, 1066, 800},
    {"ratio 0 is one to one", i945gm, enable | 1u << 9, 0, 1, 1024, 768, true, 128, 0, 1024, 800},
    {"pipe A", i945gm, enable | 1u << 9 | 1u << 5, 0, 0, 1024, 768, false, 0, 0, 0, 0},
};

}  // namespace gmch_fitter_test

using namespace gmch_fitter_test;

TEST(GmchFitter, EachModeGivesItsWindow)
{
    for (const fitter_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::gpu::regfile regs([] { return 0ull; });
        const sim::gpu::platform* p = sim::gpu::find_platform(c.device);
        ASSERT_NE(p, nullptr);
        auto l = sim::gpu::find_display_layout(*p);
        ASSERT_TRUE(l);
        sim::gpu::gmch_fitter f(regs, *l);
        regs.write(pfit_pgm_ratios, 4, c.ratios);
        regs.write(pfit_control, 4, c.control);
        auto w = f.window(c.pipe, 1280, 800, c.src_w, c.src_h);
        ASSERT_EQ(w.has_value(), c.serves);
        if (!w)
            continue;
        EXPECT_EQ(w->x, c.x);
        EXPECT_EQ(w->y, c.y);
        EXPECT_EQ(w->width, c.w);
        EXPECT_EQ(w->height, c.h);
    }
}

// The fitter scales up only, inside the active area.
TEST(GmchFitter, WindowsItCannotServeAreFaults)
{
    sim::gpu::regfile regs([] { return 0ull; });
    auto l = sim::gpu::find_display_layout(*sim::gpu::find_platform(gm45));
    ASSERT_TRUE(l);
    sim::gpu::gmch_fitter f(regs, *l);
    regs.write(pfit_control, 4, enable);  // auto, pipe A
    EXPECT_EQ(f.fault(0, 1280, 800, 1024, 768), "");
    EXPECT_EQ(f.fault(0, 1280, 800, 1920, 1080), "the panel fitter cannot scale 1920x1080 down to 1280x800");
    regs.write(pfit_pgm_ratios, 4, 2048u << 20 | 2048u << 4);
    regs.write(pfit_control, 4, enable | 1u << 26);  // programmed: twice the source
    EXPECT_EQ(f.fault(0, 1280, 800, 1024, 768), "the panel fitter's window 2048x1536 does not fit 1280x800");
    EXPECT_EQ(f.fault(1, 1280, 800, 1920, 1080), "") << "it does not serve pipe B";
}
