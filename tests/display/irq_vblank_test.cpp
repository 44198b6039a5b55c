// Vblank counting on a running pipe of the simulated machines with the
// driver's interrupts installed: the count advances 60 times a virtual
// second, the time stamps one frame apart, and the scanout position follows
// the scan line, negative inside the vertical blank and counting up to 0
// at its end, read from the scan-line counter (KABYLAKE) or from the pixel
// counter (I965).
#include "irq_support.h"
#include "running_pipe.h"

#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/vyra_display_irq.h"

#include <drm/drm_modes.h>
#include <drm/drm_vblank.h>
#include <vantu/delay.h>

#include <functional>
#include <string>

using namespace vmod;
using namespace irq_test;

namespace {

// I965: pipe A's DPLL from 96 MHz, m 124 n 4 p 2 x 10 (148.8 MHz), the
// 1080p timings on transcoder A.
void start_i965_pipe(vyra_device* dev)
{
    auto wr = [dev](u32 offset, u32 value) { display_test::running_pipe_write(dev, offset, value); };
    constexpr u32 dpll = 0x80000000 | 1 << 28 | 1 << 26 | 1 << 17;
    wr(0x6040, 2 << 16 | 20 << 8 | 12);  // FPA0
    wr(0x6014, dpll & ~(1u << 28));      // DPLL A: the post dividers through VGA mode
    wr(0x6014, dpll);
    udelay_us(150);
    wr(0x60000, (2200 - 1) << 16 | (1920 - 1));
    wr(0x60004, (2200 - 1) << 16 | (1920 - 1));
    wr(0x60008, (2052 - 1) << 16 | (2008 - 1));
    wr(0x6000c, (1125 - 1) << 16 | (1080 - 1));
    wr(0x60010, (1125 - 1) << 16 | (1080 - 1));
    wr(0x60014, (1089 - 1) << 16 | (1084 - 1));
    wr(0x6001c, (1920 - 1) << 16 | (1080 - 1));
    wr(0x70008, 0x80000000);
    ASSERT_EQ(intel_de_wait_for_set(dev, vyra_reg(0x70008), 1u << 30, 50), 0) << "pipe A running";
}

struct running_case {
    const char* name;
    std::function<sim::machine_config()> machine;
    void (*start)(vyra_device* dev);
    int clock_khz;
};

const running_case running_cases[] = {
    {"KabyLakeScanlineCounter", [] { return named("laptop"); }, display_test::start_running_pipe, 148500},
    {"I965PixelCounter", [] { return pc_with_pch(0x29a2, 0); }, start_i965_pipe, 148800},
};

constexpr int vblank_start = 1080;
constexpr int vtotal = 1125;

}  // namespace

class IrqVblank : public IrqTest, public testing::WithParamInterface<size_t> {
protected:
    const running_case& c() { return running_cases[GetParam()]; }
    sim::machine_config config() override { return c().machine(); }

    // body runs with pipe A running, the interrupts installed and a vblank
    // reference held.
    void run_running(const std::function<void(vyra_device*, intel_crtc*)>& body)
    {
        run_with_crtcs([&](vyra_device* dev) {
            intel_crtc* crtc = display_test::crtc_of(dev, PIPE_A);
            crtc_state* state = crtc->current_state;
            state->hw.adjusted_mode = display_test::running_pipe_mode();
            state->hw.adjusted_mode.crtc_clock = state->hw.adjusted_mode.clock = c().clock_khz;
            c().start(dev);
            if (HasFatalFailure())
                return;
            irq_install(dev);
            intel_crtc_latch_timings(state);
            crtc->active = true;
            intel_crtc_vblank_enable(state);
            ASSERT_EQ(drm_crtc_vblank_get(&crtc->base), 0);

            body(dev, crtc);

            drm_crtc_vblank_unref(&crtc->base);
            intel_crtc_vblank_disable(state);
            crtc->active = false;
            irq_uninstall(dev);
        });
    }

    // Spins (register reads move the machine's time on) until the scan line
    // is within [lo, hi]; then the scanout position.
    static int vpos_at(intel_crtc* crtc, int lo, int hi, int* line)
    {
        const drm_kms_mode* mode = &drm_crtc_vblank_record(&crtc->base)->hwmode;
        for (;;) {
            *line = intel_crtc_current_scanline(crtc);
            if (*line < lo || *line > hi)
                continue;
            int vpos = 0, hpos = 0;
            EXPECT_TRUE(intel_crtc_scanout_position(&crtc->base, false, &vpos, &hpos, nullptr, nullptr, mode));
            return vpos;
        }
    }
};

TEST_P(IrqVblank, TheCountAdvancesSixtyTimesASecondWithTimeStampsAFrameApart)
{
    run_running([&](vyra_device*, intel_crtc* crtc) {
        const s64 frame_ns = 2200ll * vtotal * 1'000'000 / c().clock_khz;
        msleep(50);
        ktime_t t0, t1;
        u64 c0 = drm_crtc_vblank_read_count_and_time(&crtc->base, &t0);
        msleep(1000);
        u64 c1 = drm_crtc_vblank_read_count_and_time(&crtc->base, &t1);
        EXPECT_GE(c1 - c0, 59u);
        EXPECT_LE(c1 - c0, 61u);
        ASSERT_GT(c1, c0);
        // Each count's time stamp is where its frame's scanout began: whole
        // frames apart, to within the reading's microseconds.
        s64 per_frame = (t1 - t0) / static_cast<s64>(c1 - c0);
        EXPECT_NEAR(static_cast<double>(per_frame), static_cast<double>(frame_ns), 5'000.0);
        EXPECT_NEAR(static_cast<double>(t1 - t0), static_cast<double>(frame_ns) * static_cast<double>(c1 - c0),
                    20'000.0);
    });
}

TEST_P(IrqVblank, TheScanoutPositionFollowsTheScanLineAndIsNegativeInsideVblank)
{
    run_running([&](vyra_device*, intel_crtc* crtc) {
        int line;
        // In the active area the position is the line.
        int vpos = vpos_at(crtc, 500, 510, &line);
        EXPECT_GE(vpos, line - 2);
        EXPECT_LE(vpos, line + 3);
        // Inside the vertical blank it counts up from -(vtotal - vblank
        // start) towards 0.
        int first = vpos_at(crtc, vblank_start + 2, vblank_start + 6, &line);
        EXPECT_LT(first, 0);
        EXPECT_GE(first, line - vtotal - 3);
        EXPECT_LE(first, line - vtotal + 3);
        int later = vpos_at(crtc, vtotal - 8, vtotal - 4, &line);
        EXPECT_LT(later, 0);
        EXPECT_GT(later, first);
        EXPECT_GE(later, -12);
    });
}

INSTANTIATE_TEST_SUITE_P(Pipes, IrqVblank, testing::Range<size_t>(0, std::size(running_cases)),
                         [](const auto& info) { return std::string(running_cases[info.param].name); });
