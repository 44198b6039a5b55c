// The i945GM laptop's LVDS panel with a desktop smaller than the panel:
// the fitter keeps the desktop's aspect, stretching it to the panel's
// height, and the LVDS border fills the sides with the black border
// colour.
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

class GmchPanelFitter : public ModuleTest {
protected:
    const char* machine_name() override { return "laptop-945gm"; }
    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }
};

}  // namespace

// 1024x768 on 1280x800: 1066 pixels wide (768 lines stretched to 800),
// with 106 border pixels on the left and 108 on the right.
TEST_F(GmchPanelFitter, ASmallerDesktopKeepsItsAspectOnTheLvdsPanel)
{
    vmod::u32 handle = load(nullptr);
    ASSERT_NE(handle, 0u) << machine().debug_board().text();
    ASSERT_TRUE(machine().run_for(settle_ns).ok);
    vmod::s32 result = -2;
    run([&] {
        auto* mode = reinterpret_cast<vmod::zuv_display_mode_record*>(user_buffer(machine(), 16));
        *mode = {1024, 768, 32, 0};
        result = machine().call_service(handle, 2, vmod::host_addr(mode), 16, 0, 0);
    }, "program");
    ASSERT_EQ(result, 0) << machine().debug_board().text();
    ASSERT_TRUE(machine().run_for(settle_ns).ok);

    sim::gpu::monitor_view v = gpu().monitors()->view("LVDS");
    ASSERT_TRUE(v.picture) << v.dark;
    // The fitter on pipe B with bilinear filtering and the programmed
    // ratio 768/800 in 0.12 fixed point both ways; the port's border on.
    constexpr vmod::u32 pfit_control = 0x61230, pfit_pgm_ratios = 0x61234, lvds = 0x61180;
    EXPECT_EQ(gpu().regs().get(pfit_control) & 0xe0000ff0, 0x80000440u);
    EXPECT_EQ(gpu().regs().get(pfit_pgm_ratios), 3932u << 20 | 3932u << 4);
    EXPECT_TRUE(gpu().regs().get(lvds) & 1u << 15);

    sim::image got = gpu().monitors()->capture("LVDS");
    ASSERT_EQ(got.width, 1280u);
    ASSERT_EQ(got.height, 800u);
    sim::image desk = machine().screen().capture();
    ASSERT_EQ(desk.width, 1024u);
    vmod::u32 mouse = machine().screen().mouse_word();
    cursor_box cursor{106 + (mouse >> 16) * 1066 / 1024, (mouse & 0xffff) * 800 / 768, 64 * 1066 / 1024 + 2};
    std::string wrong;
    for (vmod::u32 y = 0; y < 800 && wrong.empty(); y++)
        for (vmod::u32 x = 0; x < 1280 && wrong.empty(); x++) {
            if (cursor.holds(x, y))
                continue;
            bool border = x < 106 || x >= 1172;
            vmod::u32 want = border ? 0 : desk.at((x - 106) * 1024 / 1066, y * 768 / 800);
            if (got.at(x, y) != want)
                wrong = "pixel (" + std::to_string(x) + "," + std::to_string(y) + ")";
        }
    EXPECT_EQ(wrong, "") << "the panel against the fitted desktop";
    machine().clear_host_errors();
}
