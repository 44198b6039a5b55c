// The DSI panels of the Bay Trail tablet, the Gemini Lake laptop and the Ice
// Lake laptop (also with a compressed stream) carry the host's desktop: the machine boots as the host's
// loader starts the module, the panel is lit through its VBT sequences, and
// its capture is what the host draws.
#include "dsi_dsc_machine.h"
#include "road_support.h"

#include "support/module_loader.h"
#include "support/text_helpers.h"

#include "gpu/dsi.h"
#include "gpu/gpu.h"
#include "host/display.h"
#include "host/machines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr unsigned long long dsidesk_run_ns = 2'000'000'000ull;

struct dsidesk_case {
    const char* machine;  // a name or a machine file
    const char* label;
};

void PrintTo(const dsidesk_case& c, std::ostream* os) { *os << c.label; }

class DsiDesktop : public ::testing::TestWithParam<dsidesk_case> {};

const sim::gpu::output_config* dsidesk_panel_output(sim::gpu::intel_gpu& gpu)
{
    for (const auto& o : gpu.config().outputs)
        if (o.kind == sim::gpu::output_kind::dsi)
            return &o;
    return nullptr;
}

TEST_P(DsiDesktop, ThePanelShowsTheHostsDesktop)
{
    auto cfg = sim::named_machine(GetParam().machine);
    ASSERT_TRUE(cfg.has_value());
    sim::machine m(*cfg);
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
    ASSERT_NE(gpu, nullptr);
    auto r = m.run([&] { (void)call_module_entry(nullptr); }, "loader");
    ASSERT_TRUE(r.ok) << r.failure;
    ASSERT_TRUE(m.run_for(dsidesk_run_ns).ok);
    for (const std::string& e : m.host_errors())
        ADD_FAILURE() << "host error: " << e;
    m.clear_host_errors();

    const std::string board = m.debug_board().text();
    EXPECT_FALSE(contains(board, "WARNING: at")) << board;
    EXPECT_TRUE(only_expected_errors(board)) << board;
    const sim::gpu::output_config* o = dsidesk_panel_output(*gpu);
    ASSERT_NE(o, nullptr);
    ASSERT_NE(gpu->dsi(), nullptr);
    sim::gpu::monitor_view v = gpu->dsi()->view(*o);
    ASSERT_TRUE(v.picture) << v.dark << "\n" << board;
    sim::image got = gpu->dsi()->capture(*o);
    u32 mouse = m.screen().mouse_word();
    cursor_box cursor{mouse >> 16, mouse & 0xffff, 64};
    sim::image want = sim::render_desktop(got.width, got.height);
    EXPECT_EQ(first_difference(got, want, cursor), "") << "the capture against the host's drawing";
}

INSTANTIATE_TEST_SUITE_P(Machines, DsiDesktop,
                         ::testing::Values(dsidesk_case{"tablet-vlv", "tablet_vlv"}, dsidesk_case{"laptop-glk", "laptop_glk"},
                                           dsidesk_case{"laptop-icl", "laptop_icl"},
                                           dsidesk_case{icl_dsc_machine(), "laptop_icl_with_dsc"}),
                         [](const ::testing::TestParamInfo<dsidesk_case>& info) { return std::string(info.param.label); });

}  // namespace
