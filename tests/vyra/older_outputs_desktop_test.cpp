// The DisplayPort, HDMI, VGA, LVDS and DVO outputs of the families before
// DDI carry the host's desktop: each machine is booted with one monitor left plugged in
// (the desktop goes to the first connected output), and that monitor's
// capture is what the host draws.
#include "road_support.h"

#include "support/module_loader.h"
#include "support/text_helpers.h"

#include "gpu/gpu.h"
#include "gpu/monitors.h"
#include "host/display.h"
#include "host/machines.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned long long olderdesk_run_ns = 2'000'000'000ull;

struct olderdesk_case {
    const char* machine;
    const char* output;  // the one monitor left plugged in
};

void PrintTo(const olderdesk_case& c, std::ostream* os) { *os << c.machine << " " << c.output; }

struct olderdesk_outcome {
    std::string board;
    std::vector<std::string> host_errors;
    sim::gpu::monitor_view view;
    sim::image capture;
    vmod::u32 mouse = 0;
};

class OlderOutputsDesktop : public ::testing::TestWithParam<olderdesk_case> {};

// Boots the machine as the host's loader does and lets it run; what the
// monitor shows at the end.
olderdesk_outcome olderdesk_drive(const olderdesk_case& c)
{
    olderdesk_outcome out;
    sim::machine m(machine_with_one_monitor(c.machine, c.output));
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
    EXPECT_NE(gpu, nullptr);
    if (!gpu)
        return out;
    auto r = m.run([&] { (void)call_module_entry(nullptr); }, "loader");
    EXPECT_TRUE(r.ok) << r.failure;
    auto idle = m.run_for(olderdesk_run_ns);
    EXPECT_TRUE(idle.ok) << idle.failure;
    out.board = m.debug_board().text();
    out.host_errors = m.host_errors();
    out.view = gpu->monitors()->view(c.output);
    out.capture = gpu->monitors()->capture(c.output);
    out.mouse = m.screen().mouse_word();
    m.clear_host_errors();
    return out;
}

TEST_P(OlderOutputsDesktop, TheMonitorShowsTheHostsDesktop)
{
    const olderdesk_outcome o = olderdesk_drive(GetParam());
    for (const std::string& e : o.host_errors)
        ADD_FAILURE() << "host error: " << e;
    EXPECT_TRUE(only_expected_errors(o.board)) << o.board;
    EXPECT_FALSE(contains(o.board, "WARNING: at")) << o.board;
    ASSERT_TRUE(o.view.picture) << o.view.dark << "\n" << o.board;
    cursor_box cursor{o.mouse >> 16, o.mouse & 0xffff, 64};
    sim::image want = sim::render_desktop(o.capture.width, o.capture.height);
    EXPECT_EQ(first_difference(o.capture, want, cursor), "") << "the capture against the host's drawing";
}

INSTANTIATE_TEST_SUITE_P(Machines, OlderOutputsDesktop,
                         ::testing::Values(olderdesk_case{"g45", "C"}, olderdesk_case{"g45", "D"}, olderdesk_case{"laptop-ilk", "D"},
                                           olderdesk_case{"laptop-snb", "A"}, olderdesk_case{"laptop-snb", "C"},
                                           olderdesk_case{"desktop-ivb", "B"}, olderdesk_case{"desktop-ivb", "D"},
                                           olderdesk_case{"g45", "VGA"}, olderdesk_case{"laptop-945gm", "LVDS"},
                                           olderdesk_case{"laptop-ilk", "LVDS"}, olderdesk_case{"i830-dvo", "C"},
                                           olderdesk_case{"desktop-hsw", "VGA"}),
                         [](const ::testing::TestParamInfo<olderdesk_case>& info) {
                             std::string n = std::string(info.param.machine) + "_" + info.param.output;
                             for (char& ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });

}  // namespace
