// The laptop panel on whole boots: a desktop smaller than the panel keeps
// its aspect, pillar-boxed by the pipe's panel fitter; the panel the
// firmware lit keeps its link while the driver loads, its CD clock left as
// the firmware set it.
#include "road_support.h"
#include "support/module_loader.h"
#include "support/user_memory.h"

#include "gpu/gpu.h"
#include "gpu/monitors.h"
#include "gpu/regfile.h"

#include <vyra515/zuv_service.h>

#include <string>

namespace {

constexpr unsigned long long settle_ns = 3'000'000'000ull;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class RoadPanel : public ModuleTest {
protected:
    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }
};

class RoadPanelFirmwareLit : public RoadPanel {
protected:
    const char* machine_name() override { return "laptop-fwlit"; }
};

}  // namespace

// A 1024x768 desktop on the 1920x1080 panel: the scaling mode starts at
// aspect, so the picture is 1440 pixels wide at (240, 0), with black bars
// on either side and no warning on the way.
TEST_F(RoadPanel, ASmallerDesktopIsPillarBoxedOnThePanelWithoutAWarning)
{
    vmod::u32 handle = load(nullptr);
    ASSERT_NE(handle, 0u) << machine().debug_board().text();
    ASSERT_TRUE(machine().run_for(settle_ns).ok);
    gpu().regs().record_trace(true, true);
    vmod::s32 result = -2;
    run([&] {
        auto* mode = reinterpret_cast<vmod::zuv_display_mode_record*>(user_buffer(machine(), 16));
        *mode = {1024, 768, 32, 0};
        result = machine().call_service(handle, 2, vmod::host_addr(mode), 16, 0, 0);
    }, "program");
    ASSERT_EQ(result, 0) << machine().debug_board().text();
    ASSERT_TRUE(machine().run_for(settle_ns).ok);

    std::string board = machine().debug_board().text();
    EXPECT_FALSE(has(board, "WARNING: at")) << board;
    sim::gpu::monitor_view v = gpu().monitors()->view("A");
    ASSERT_TRUE(v.picture) << v.dark;
    sim::image got = gpu().monitors()->capture("A");
    ASSERT_EQ(got.width, 1920u);
    ASSERT_EQ(got.height, 1080u);
    sim::image desk = machine().screen().capture();
    ASSERT_EQ(desk.width, 1024u);
    ASSERT_EQ(desk.height, 768u);
    // The hardware cursor's square, as the fitter stretches it.
    vmod::u32 mouse = machine().screen().mouse_word();
    cursor_box cursor{240 + (mouse >> 16) * 1440 / 1024, (mouse & 0xffff) * 1080 / 768, 64 * 1440 / 1024 + 2};
    std::string wrong;
    for (vmod::u32 y = 0; y < 1080 && wrong.empty(); y++)
        for (vmod::u32 x = 0; x < 1920 && wrong.empty(); x++) {
            if (cursor.holds(x, y))
                continue;
            bool bar = x < 240 || x >= 1680;
            vmod::u32 want = bar ? 0 : desk.at((x - 240) * 1024 / 1440, y * 768 / 1080);
            if (got.at(x, y) != want)
                wrong = "pixel (" + std::to_string(x) + "," + std::to_string(y) + ")";
        }
    EXPECT_EQ(wrong, "") << (wrong.empty() ? "" : "the panel against the pillar-boxed desktop");
    machine().clear_host_errors();
}

// The firmware's scratch register says it set the display up, so the CD
// clock it left is taken as it is: DPLL 0, which also clocks the lit
// panel's link, is never switched off, and the panel shows the desktop.
TEST_F(RoadPanelFirmwareLit, TheLitPanelKeepsItsLinkWhileTheDriverLoads)
{
    gpu().regs().record_trace(true, true);
    vmod::u32 handle = load(nullptr);
    ASSERT_NE(handle, 0u) << machine().debug_board().text();
    ASSERT_TRUE(machine().run_for(settle_ns).ok);
    constexpr vmod::u32 lcpll1_ctl = 0x46010, lcpll_enable = 1u << 31;
    for (const sim::gpu::reg_access& a : gpu().regs().trace())
        EXPECT_FALSE(a.write && a.offset == lcpll1_ctl && !(a.value & lcpll_enable))
            << "DPLL 0 switched off at " << a.time_ns << " ns";
    sim::gpu::monitor_view v = gpu().monitors()->view("A");
    EXPECT_TRUE(v.picture) << v.dark;
    machine().clear_host_errors();
}
